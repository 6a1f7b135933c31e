/*
 * Follows a composite's descriptive data between a material library, a CompositeStruct record and
 * the user-data document. GetUserData copies a library element chosen by path into the document,
 * FillCompositeStructUserData writes a record there, and ReadCompositeStructUserData and
 * ProcessEtics read records back. Results are checked through single properties, through the
 * serialized text, or by xmllint as a reader independent of the code under test. Several tests
 * fill the target first, because what is replaced, merged or left alone matters as much as what is
 * written. Numbers are also checked in a process that uses a decimal comma.
 */
#include "MaterialTestSupport.h"
#include "TestSupport.h"
#include "XmlLayouts.h"

#include "Exceptions.h"
#include "model/KorvexUserData.h"
#include "model/KorvexXMLProperties.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace
{
using MaterialTest::InMemoryLibrary;
using MaterialTest::Library;

// The whole document as text, which lets a test prove that a refused operation changed nothing by
// comparing it before and after.
std::string Text(const KorvexUserData& userData)
{
    std::string text;
    userData.Serialize(text);
    return text;
}

// What xmllint reads from the user data at the XPath expression (it must also find the
// XML well-formed).
std::string XPath(const KorvexUserData& userData, const std::string& expression)
{
    // The directory object has to live until both commands have run, since each of them opens the
    // file in it.
    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("data.xml"), Text(userData));
    const KorvexTest::CommandResult wellFormed = KorvexTest::RunCommand({"xmllint", "--noout", dir.File("data.xml")});
    EXPECT_EQ(wellFormed.exitCode, 0) << wellFormed.output;
    // Well-formedness is checked in a run of its own, so a broken document is reported as such and
    // not as an expression without a result.
    const KorvexTest::CommandResult result =
        KorvexTest::RunCommand({"xmllint", "--xpath", expression, dir.File("data.xml")});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // One trailing line break is taken off, as xmllint ends its output with one; further line
    // breaks belong to the value and stay. The test for empty output comes first because back() on
    // an empty string is undefined.
    return result.output.empty() || result.output.back() != '\n' ? result.output
                                                                  : result.output.substr(0, result.output.size() - 1);
}

std::string Unique(KorvexUserData& userData, const char* name)
{
    // The fallback text tells an absent property from one that is present but empty; a record
    // without a version, for instance, gives an empty text and not this one.
    return userData.GetProperties().GetUniquePropertyValue(name, std::string("<none>"));
}

TEST(MaterialUserData, PathsToLibraryElements)
{
    // Two Composites elements stand side by side, so a case can tell an index among the walls of
    // one parent from an index among the parents.
    InMemoryLibrary library("<Root><Comments>root</Comments>"
                            "<Composites><CompositeWall><Comments>w0</Comments></CompositeWall>"
                            "<CompositeWall><Comments>w1</Comments></CompositeWall></Composites>"
                            "<Composites><CompositeWall><Comments>x0</Comments></CompositeWall></Composites></Root>");
    struct Case
    {
        const wchar_t* path;
        const char* description; // null: the path leads nowhere
    };
    // Indices count from 0 among siblings of the same name, and a step without an index, or with
    // an unclosed bracket, takes the first. Blanks around a step and empty steps between slashes
    // are ignored, and an empty path means the root. CompositeWall[2] leads nowhere although the
    // library has three walls: the first Composites holds two, and the search does not run on into
    // the second. Negative and overflowing indices find nothing instead of falling back to the
    // first.
    const Case cases[] = {
        {L"Composites/CompositeWall[1]", "w1"},
        {L"Composites/CompositeWall[0]", "w0"},
        {L"Composites/CompositeWall", "w0"},
        {L" Composites /\tCompositeWall[1]\r\n", "w1"},
        {L"//Composites//CompositeWall[1]/", "w1"},
        {L"Composites[1]/CompositeWall", "x0"},
        {L"Composites/CompositeWall[1", "w0"},
        {L"", "root"},
        {L"Composites/CompositeWall[2]", nullptr},
        {L"Composites[1]/CompositeWall[1]", nullptr},
        {L"Missing", nullptr},
        {L"Composites/Missing/CompositeWall", nullptr},
        {L"Composites/CompositeWall[99999999999]", nullptr},
        {L"Composites/CompositeWall[-1]", nullptr},
        {L"Composites[-2]/CompositeWall", nullptr},
    };
    for (const Case& c : cases)
    {
        KorvexUserData userData;
        // The seeded description serves both outcomes: a path that is found must overwrite it, and
        // a path that leads nowhere must leave the document exactly as it was.
        userData.GetProperties().SetUniquePropertyValue("full_description", std::string("before"));
        const std::string before = Text(userData);
        const bool found = library.GetUserData(c.path, userData);
        EXPECT_EQ(found, c.description != nullptr) << KorvexTest::N(c.path);
        if (c.description != nullptr)
            EXPECT_EQ(Unique(userData, "full_description"), c.description) << KorvexTest::N(c.path);
        else
            EXPECT_EQ(Text(userData), before) << KorvexTest::N(c.path);
    }
}

TEST(MaterialUserData, ChildrenOfALibraryElement)
{
    using namespace MaterialTest;
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    // The wall mixes children that get a property name of their own, children that keep their tag,
    // children that are left out and subtrees that are copied as XML. KORVEXID beside korvexID
    // shows that tags are matched with regard to case: only the latter becomes guid, the former
    // stays a property under its own tag.
    InMemoryLibrary library(
        std::string("<Root><CompositeWall><Comments>Outer &amp; warm</Comments><korvexID>k-1</korvexID>"
                    "<Version>4</Version><WindLoad>1</WindLoad><Colour Guid='g'>red</Colour><Empty/>"
                    "<Name>n</Name><Flags>CompositeWall</Flags><TotalThickness>1</TotalThickness><") +
        kFlagBHashTag + ">1</" + kFlagBHashTag + "><" + kDensityHashTwin + ">7</" + kDensityHashTwin +
        "><KORVEXID>upper</KORVEXID>"
        "<Etics><UsageCategory>B</UsageCategory><Anchors><Anchor Name='a'/></Anchors></Etics>"
        "<Properties><Pset Guid='p'><Property Guid='q'>1</Property></Pset></Properties>"
        "<IFCProperties><Set Name='A'/></IFCProperties>"
        "<ThermalProperties U='0,3'><BoundaryCondition IsInternal='False' Rhsicr='0,8'><Winter Te='-15'/>"
        "</BoundaryCondition></ThermalProperties></CompositeWall></Root>");
    KorvexUserData userData;
    ASSERT_TRUE(library.GetUserData(L"CompositeWall", userData));
    EXPECT_EQ(Unique(userData, "full_description"), "Outer & warm");
    EXPECT_EQ(Unique(userData, "guid"), "k-1");
    EXPECT_EQ(Unique(userData, "version"), "4");
    EXPECT_EQ(Unique(userData, "wind_load"), "1");
    EXPECT_EQ(Unique(userData, "Colour"), "red");
    // A tag that merely shares its hash with Density is passed on under its own name.
    EXPECT_EQ(Unique(userData, kDensityHashTwin), "7");
    EXPECT_EQ(Unique(userData, "KORVEXID"), "upper");
    // An element without text gives no property. Name, Flags and TotalThickness are left out too,
    // and so is the tag that shares its hash with a composite flag.
    for (const char* absent : {"Empty", "Name", "Flags", "TotalThickness", kFlagBHashTag})
        EXPECT_EQ(Unique(userData, absent), "<none>") << absent;
    // Colour alone keeps its Guid. The property sets move below Psets, whereas IFCProperties is
    // kept whole as a child of IFC. The condition marked IsInternal='False' becomes
    // ExteriorCondition, and its Rhsicr is read as a number, so 0,8 comes out as 0.8, while U is
    // copied as text and stays 0,3. InteriorCondition is written with 0 although the library gives
    // none.
    EXPECT_EQ(XPath(userData, "concat(//Unique/Colour/@Guid, '|', count(//Unique/*[@Guid]), '|', "
                              "//Etics/UsageCategory, '|', //Etics/Anchors/Anchor/@Name, '|', "
                              "//Psets/Pset/Property/@Guid, '|', name(//IFC/*), '|', //IFC/IFCProperties/Set/@Name, '|', "
                              "//ThermalProperties/@U, '|', //ThermalProperties/ExteriorCondition/@Rhsicr, '|', "
                              "//ThermalProperties/ExteriorCondition/Winter/@Te, '|', "
                              "//ThermalProperties/InteriorCondition/@Rhsicr)"),
              "g|1|B|a|q|IFCProperties|A|0,3|0.8|-15|0");
}

TEST(MaterialUserData, ASecondReadGivesTheSameData)
{
    InMemoryLibrary library("<Root><Wall><Etics><UsageCategory>B</UsageCategory></Etics>"
                            "<Properties><Pset Guid='p'/></Properties><IFCProperties><Set/></IFCProperties>"
                            "</Wall></Root>");
    // Taken before the first read, this text shows whether reading moves nodes out of the library
    // or only copies them. Moved nodes would be missing from the second read.
    const std::string libraryBefore = KXXMLUtils::CompactText(library.Document());
    KorvexUserData first;
    ASSERT_TRUE(library.GetUserData(L"Wall", first));
    KorvexUserData second;
    ASSERT_TRUE(library.GetUserData(L"Wall", second));
    EXPECT_EQ(Text(second), Text(first));
    EXPECT_NE(Text(first).find("<Etics><UsageCategory>B</UsageCategory></Etics>"), std::string::npos) << Text(first);
    EXPECT_EQ(KXXMLUtils::CompactText(library.Document()), libraryBefore);
    // Into the same user data: Etics and Psets are replaced, IFC gains one more copy.
    ASSERT_TRUE(library.GetUserData(L"Wall", first));
    EXPECT_NE(Text(first).find("<Etics><UsageCategory>B</UsageCategory></Etics>"), std::string::npos) << Text(first);
    // The digits are three counts in a row: one child below Etics, one below Psets and two below
    // IFC after two reads into the same document.
    EXPECT_EQ(XPath(first, "concat(count(//Etics/*), count(//Psets/*), count(//IFC/*))"), "112");
}

TEST(MaterialUserData, ThermalPropertiesNeedAttributes)
{
    // Element A has a boundary condition but no attribute on ThermalProperties itself, and that
    // alone keeps the data out. Element B has an attribute and no conditions, and gets both
    // conditions with zeros.
    InMemoryLibrary library("<Root><A><ThermalProperties><BoundaryCondition Rhsicr='1'/></ThermalProperties></A>"
                            "<B><ThermalProperties X='1'/></B></Root>");
    KorvexUserData without;
    ASSERT_TRUE(library.GetUserData(L"A", without));
    EXPECT_FALSE(without.HasData("ThermalProperties"));
    KorvexUserData with;
    ASSERT_TRUE(library.GetUserData(L"B", with));
    EXPECT_EQ(XPath(with, "concat(//ThermalProperties/@X, '|', //InteriorCondition/@Rhsicr, '|', "
                          "//ExteriorCondition/@safetyRhMargin)"),
              "1|0|0");
}

// A composite with one anchor and every ETICS field set. The panel width is a parameter because a
// width of 0 is left out of the document, while any other width used here is written.
CompositeStruct CompositeWithEtics(double panelWidth)
{
    CompositeStruct composite;
    composite.korvexId = "cw-1";
    composite.version = "7";
    composite.windLoad = true;
    composite.etics.usageCategory = L"C";
    composite.etics.insulationType = L"EPS \u00e9";
    composite.etics.montageType = L"B";
    composite.etics.selectedAnchor = 1;
    composite.etics.panelWidth = panelWidth;
    composite.etics.panelHeight = 0.5;
    SandwichAnchor anchor;
    anchor.name = L"Screw \u00e9";
    anchor.guid = "a-1";
    anchor.montage = "flush";
    anchor.rPanel = 0.15;
    anchor.rJoint = 0.1;
    anchor.inSituForce = 1234567.0;
    // The extra attribute Rpanel has the same name as the one written for rPanel. The extra one
    // wins: the document holds 0.3 and not 0.15, and reading it back puts 0.3 into rPanel and
    // leaves only Colour among the extras.
    anchor.extraAttributes = {{"Colour", L"grey"}, {"Rpanel", L"0.3"}};
    composite.etics.anchors.push_back(anchor);
    return composite;
}

TEST(MaterialUserData, CompositeWithoutThermalDataOrAnchors)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    KorvexUserData userData;
    // The document starts with data from an earlier state, so the test sees which parts a fill
    // removes, which it overwrites and which it keeps.
    userData.GetProperties().SetUniquePropertyValue("checked_version", std::string("3"));
    userData.GetProperties().SetUniquePropertyValue("Keep", std::string("k"));
    userData.GetProperties().SetUniquePropertyValue("Gone", std::string("g"));
    userData.GetData("Etics").SetAttribute("old", "1");
    userData.GetData("IFC").SetAttribute("kept", "1");

    CompositeStruct composite;
    composite.korvexId = "cw-1";
    FreeAttributeValue colour;
    colour.name = L"Colour";
    colour.value = L"r\u00e9d";
    // The attribute's guid does not reach the document: the count of Guid on the Colour property
    // is expected to be 0 further down.
    colour.guid = "ignored";
    colour.type = 2;
    FreeAttributeValue gone;
    // An attribute of type 3 without a value takes the property of the same name out of the
    // document. Keep, which the record does not mention at all, stays.
    gone.name = L"Gone";
    gone.type = 3;
    composite.freeAttributes.attributes = {colour, gone};
    composite.freeAttributes.psetsXml = "<Psets><Pset Guid='p'/></Psets>";
    composite.ifcXml = "<IFC><IFCProperties><Set Name='A'/></IFCProperties></IFC>";
    CMaterialXMLParser::FillCompositeStructUserData(composite, userData);

    EXPECT_EQ(Unique(userData, "checked_version"), "<none>");
    EXPECT_EQ(Unique(userData, "Gone"), "<none>");
    EXPECT_EQ(Unique(userData, "Keep"), "k");
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, so
    // the d would otherwise become part of the second byte.
    EXPECT_EQ(Unique(userData, "Colour"), "r\xC3\xA9" "d");
    EXPECT_EQ(Unique(userData, "guid"), "cw-1");
    // An empty version is written as an empty property, not skipped.
    EXPECT_EQ(Unique(userData, "version"), "");
    EXPECT_EQ(Unique(userData, "wind_load"), "0");
    // Without anchors the Etics data goes altogether, including the attribute set above, even
    // though the record's ETICS part has default texts such as its usage category.
    EXPECT_FALSE(userData.HasData("Etics"));
    // Both boundary conditions are written with zeros even when the record has no thermal data.
    // The IFC element keeps its own attribute and takes in the children of the record's text.
    EXPECT_EQ(XPath(userData, "concat(string(//ThermalProperties/InteriorCondition/@Rhsicr), '|', "
                              "//ThermalProperties/InteriorCondition/@safetyRhMargin, '|', "
                              "//ThermalProperties/ExteriorCondition/@Rhsicr, '|', "
                              "//ThermalProperties/ExteriorCondition/@safetyRhMargin, '|', count(//Etics), '|', "
                              "count(//Unique/Colour/@Guid), '|', //Psets/Pset/@Guid, '|', //IFC/@kept, '|', "
                              "//IFC/IFCProperties/Set/@Name)"),
              "0|0|0|0|0|0|p|1|A");
}

TEST(MaterialUserData, CompositeThermalDataAndIfcText)
{
    struct Case
    {
        const char* ifcXml;
        const char* ifc; // the IFC data element as written
    };
    // The root of the record's IFC text is not copied as an element: its attributes are added to
    // those of the existing IFC element and its children replace the old ones. Text that is empty
    // or only blanks therefore still removes the Old child but leaves the kept attribute.
    const Case cases[] = {
        {"<IFC><IFCProperties><A/></IFCProperties></IFC>",
         "<IFC kept=\"1\"><IFCProperties><A /></IFCProperties></IFC>"},
        // The data element keeps its name, so it is found again.
        {"<Other x='1'><B/></Other>", "<IFC kept=\"1\" x=\"1\"><B /></IFC>"},
        {"", "<IFC kept=\"1\" />"},
        {" \n", "<IFC kept=\"1\" />"},
    };
    for (const Case& c : cases)
    {
        CompositeStruct composite;
        composite.ifcXml = c.ifcXml;
        // The expected text has A before U because the attributes are written in the sorted order
        // of their keys and not in the order given here. The same goes for RHi before Ti.
        composite.thermalProperties.attributes = {{"U", L"0,3"}, {"A", L"\u00e9"}};
        composite.thermalProperties.interior.rhsicr = 0.8;
        composite.thermalProperties.interior.periods["Winter"] = {{"Ti", 20.5}, {"RHi", 50}};
        // A small value is written in exponent form, here as 1e-07, so anything that reads the
        // document has to accept exponents.
        composite.thermalProperties.exterior.safetyRhMargin = 1e-7;
        KorvexUserData userData;
        userData.GetData("IFC").SetAttribute("kept", "1");
        userData.GetData("IFC").LinkEndChild(new TiXmlElement("Old"));
        CMaterialXMLParser::FillCompositeStructUserData(composite, userData);
        const std::string text = Text(userData);
        EXPECT_NE(text.find("<ThermalProperties A=\"\xC3\xA9\" U=\"0,3\"><InteriorCondition safetyRhMargin=\"0\" "
                            "Rhsicr=\"0.8\"><Winter RHi=\"50\" Ti=\"20.5\" /></InteriorCondition>"
                            "<ExteriorCondition safetyRhMargin=\"1e-07\" Rhsicr=\"0\" /></ThermalProperties>"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.ifc), std::string::npos) << text;
    }
    // IFC properties or property sets that do not read are refused, never written as none:
    // the document stays as it was.
    for (const bool sets : {false, true})
    {
        // The text breaks off inside its first tag, so the parser's own message can be expected
        // after the prefix that names the part concerned.
        CompositeStruct composite;
        (sets ? composite.freeAttributes.psetsXml : composite.ifcXml) = "<IFC";
        KorvexUserData userData;
        userData.GetData("IFC").SetAttribute("kept", "1");
        userData.GetData("Psets").SetAttribute("kept", "1");
        const std::string before = Text(userData);
        try
        {
            CMaterialXMLParser::FillCompositeStructUserData(composite, userData);
            // Reached only when the fill accepts the text; without this line a missing exception
            // would let the test pass.
            ADD_FAILURE() << "taken";
        }
        catch (const KXException& refusal)
        {
            EXPECT_STREQ(refusal.what(), sets ? "Invalid property sets XML: Failed to read Element name"
                                              : "Invalid IFC properties XML: Failed to read Element name");
        }
        if (!sets)
        {
            EXPECT_EQ(before, Text(userData));
        }
    }
}

// Also where the host's process writes numbers with a decimal comma: the document is read
// the same everywhere.
TEST(MaterialUserData, EticsWrittenAndReadBack)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    for (const bool decimalComma : {false, true})
    {
        SCOPED_TRACE(decimalComma ? "decimal comma" : "C locale");
        // The optional stays empty in the first pass and holds the decimal-comma process only for
        // the second, ending with that turn of the loop. Where such a process cannot be set up,
        // Active is false and the pass is skipped.
        std::optional<KorvexTest::DecimalCommaProcess> german;
        if (decimalComma && !german.emplace().Active())
            continue;
        // Width 0 leaves PanelWidth out and has to come back as the default 0; width 1.25 has to
        // survive the round trip exactly.
        for (double width : {0.0, 1.25})
        {
            KorvexUserData userData;
            CMaterialXMLParser::FillCompositeStructUserData(CompositeWithEtics(width), userData);
            // The expected numbers have a decimal point in both passes. Anchor numbers carry six
            // significant digits, so 1234567 becomes 1.23457e+06 and would not read back exactly.
            EXPECT_EQ(
                XPath(userData,
                      "concat(//Etics/UsageCategory, '|', //Etics/InsulationType, '|', "
                      "//Etics/MontageType, '|', //Etics/SelectedAnchor, '|', count(//Etics/PanelWidth), "
                      "'|', //Etics/PanelWidth, '|', //Etics/PanelHeight, '|', "
                      "count(//Etics/Anchors/Anchor), '|', //Anchor/@Name, '|', //Anchor/@guid, '|', "
                      "//Anchor/@Rpanel, '|', //Anchor/@Rjoint, '|', //Anchor/@InSituForce, '|', "
                      "//Anchor/@Colour, '|', //Unique/guid, '|', //Unique/version, '|', "
                      "//Unique/wind_load)"),
                std::string("C|EPS \xC3\xA9|B|1|") + (width == 0.0 ? "0||" : "1|1.25|") +
                    "0.5|1|Screw \xC3\xA9|a-1|0.3|0.1|1.23457e+06|grey|cw-1|7|1");

            // Read back by the library's own reader of the same element.
            EticsStruct read;
            CMaterialXMLParser::ProcessEtics(&userData.GetData("Etics"), read);
            EXPECT_EQ(read.usageCategory, L"C");
            EXPECT_EQ(read.insulationType, L"EPS \u00e9");
            EXPECT_EQ(read.selectedAnchor, 1);
            EXPECT_EQ(read.panelWidth, width);
            EXPECT_EQ(read.panelHeight, 0.5);
            ASSERT_EQ(read.anchors.size(), 1u);
            EXPECT_EQ(read.anchors[0].name, L"Screw \u00e9");
            EXPECT_EQ(read.anchors[0].guid, "a-1");
            EXPECT_EQ(read.anchors[0].montage, "flush");
            EXPECT_EQ(read.anchors[0].rPanel, 0.3);
            EXPECT_EQ(read.anchors[0].extraAttributes,
                      (std::map<std::string, std::wstring>{{"Colour", L"grey"}}));
        }
    }
}

// Attribute names that differ only in bytes that are no UTF-8 (a fuzzing finding) repair to
// one name: the user data of the library's root element keeps them apart and reads again
// with both values.
namespace
{
// The numbers of a composite's ETICS and thermal data, one line.
std::string Numbers(const CompositeStruct& composite)
{
    std::ostringstream out;
    // A new stream takes the global C++ locale, which could bring in a decimal comma or digit
    // grouping. The classic locale keeps the line the same in every process.
    out.imbue(std::locale::classic());
    // Seventeen significant digits tell any two doubles apart, which is why 0.3 appears as
    // 0.29999999999999999 in the expected line.
    out.precision(17);
    for (const SandwichAnchor& anchor : composite.etics.anchors)
        out << anchor.rPanel << " " << anchor.rJoint << " " << anchor.inSituForce << "|";
    out << composite.etics.panelWidth << "|" << composite.thermalProperties.exterior.safetyRhMargin << "|";
    for (const auto& [period, quantities] : composite.thermalProperties.interior.periods)
    {
        for (const auto& [name, value] : quantities)
            out << period << "." << name << "=" << value;
    }
    return out.str();
}
} // namespace

// The user data the previous release wrote in a German process (earlier/
// composite_user_data_decimal_comma.xml: its XML library wrote the ETICS anchors' and the
// thermal conditions' numbers with the process's decimal comma) read as they were meant, in
// every locale the process runs in and in every layout other tools give the document; so do
// the same numbers in a library's composite, and those the XML library writes in such a
// process today. A number whose comma and point could each be the separator is refused
// naming the value, never read as one of the guesses.
TEST(MaterialUserData, NumbersThePreviousReleaseWroteWithADecimalCommaReadAsMeant)
{
    const std::string fixture =
        KorvexTest::ReadFileBytes(KorvexTest::DataFile("earlier/composite_user_data_decimal_comma.xml"));
    // Makes sure the stored document still holds decimal commas; with points in it the test would
    // pass without checking anything.
    ASSERT_NE(fixture.find("Rpanel=\"0,3\" Rjoint=\"0,15\" InSituForce=\"2,5\""), std::string::npos);
    // Two anchors come first, each as panel, joint and force, then the panel width, the exterior
    // safety margin and the interior periods. The 0,3 of the document thus appears as the first
    // number.
    const std::string meant =
        "0.29999999999999999 0.14999999999999999 2.5|1234570 -0.25 0|0.59999999999999998|"
        "0.050000000000000003|Winter.Ti=20.5";
    // The same checks run once in the ordinary process and once with the decimal comma. A failing
    // ASSERT inside the lambda leaves only the lambda, so the later parts of the test still run.
    const auto check = [&]
    {
        for (const KorvexTest::XmlLayout& layout :
             KorvexTest::XmlLayouts(fixture, KorvexTest::ValueLines::Numbers))
        {
            SCOPED_TRACE(layout.name);
            KorvexUserData userData;
            // A stored user-data document is UTF-8 without a document type: those forms are
            // refused as documents (the user-data reader's tests say so).
            if (userData.ReadFromMemory(layout.text.c_str()) != 0)
            {
                // Skipping is accepted only for the two kinds of layout that may be refused, so a
                // parse failure in any other layout fails the test.
                EXPECT_TRUE(layout.declaredEncoding == "utf-16" || layout.documentType)
                    << userData.GetLastParseErrorMsg();
                continue;
            }
            CompositeStruct composite;
            CMaterialXMLParser::ReadCompositeStructUserData(userData, composite);
            EXPECT_EQ(Numbers(composite), meant);
        }
        // A library's composite with such anchors.
        InMemoryLibrary library(
            Library("<CompositeWall><Skin/><TotalThickness>1</TotalThickness><Etics>"
                    "<Anchors><Anchor Name='A' Rpanel='0,3' Rjoint='0,15' InSituForce='2,5'/>"
                    "</Anchors></Etics></CompositeWall>"));
        ASSERT_EQ(library.GetComposites().size(), 1u);
        ASSERT_EQ(library.GetComposites()[0].etics.anchors.size(), 1u);
        const SandwichAnchor& anchor = library.GetComposites()[0].etics.anchors[0];
        EXPECT_EQ(anchor.rPanel, 0.3);
        EXPECT_EQ(anchor.rJoint, 0.15);
        EXPECT_EQ(anchor.inSituForce, 2.5);
    };
    check();
    {
        // The block limits the decimal-comma process to the checks that need it; it ends before
        // the refusals below are tested.
        KorvexTest::DecimalCommaProcess german;
        if (german.Active())
        {
            check();
            // The XML library's own writer follows the process's locale: what it writes now
            // reads as meant too.
            TiXmlElement written("Anchors");
            // InsertEndChild stores a copy and returns it, so the attribute has to be set on the
            // returned element. For the same reason written is complete before it is inserted into
            // etics.
            TiXmlElement* added = written.InsertEndChild(TiXmlElement("Anchor"))->ToElement();
            added->SetDoubleAttribute("Rpanel", 0.3);
            // Confirms that the XML library really wrote a comma, without which the reading below
            // would show nothing about decimal commas.
            ASSERT_STREQ(added->Attribute("Rpanel"), "0,3");
            TiXmlElement etics("Etics");
            etics.InsertEndChild(written);
            EticsStruct read;
            CMaterialXMLParser::ProcessEtics(&etics, read);
            ASSERT_EQ(read.anchors.size(), 1u);
            EXPECT_EQ(read.anchors[0].rPanel, 0.3);
        }
    }

    // Refused, naming the value; an attribute that is no number is read as before.
    for (const char* text : {"1,5.3", "1.234,5", "1,5,3"})
    {
        SCOPED_TRACE(text);
        TiXmlElement etics("Etics");
        TiXmlElement* anchors = etics.InsertEndChild(TiXmlElement("Anchors"))->ToElement();
        TiXmlElement* anchor = anchors->InsertEndChild(TiXmlElement("Anchor"))->ToElement();
        // The name holds one of the ambiguous texts on purpose: names are not read as numbers, so
        // it must neither be refused nor changed.
        anchor->SetAttribute("Name", "1,5.3");
        anchor->SetAttribute("Rjoint", text);
        EticsStruct read;
        std::string refusal;
        try
        {
            CMaterialXMLParser::ProcessEtics(&etics, read);
        }
        catch (const KXException& e)
        {
            refusal = e.what();
        }
        EXPECT_EQ(refusal,
                  std::string("The ETICS anchor's Rjoint \"") + text +
                      "\" holds no number that can be told: it reads as another with a decimal point than "
                      "with a decimal comma");
        anchor->SetAttribute("Rjoint", "none");
        // The record that met the refusal is used again and must end with exactly one anchor, so
        // nothing from the earlier attempt may remain. The text none holds no digits and reads as
        // 0.
        CMaterialXMLParser::ProcessEtics(&etics, read);
        ASSERT_EQ(read.anchors.size(), 1u);
        EXPECT_EQ(read.anchors[0].rJoint, 0.0);
        EXPECT_EQ(read.anchors[0].name, L"1,5.3");
    }
}

TEST(MaterialUserData, NamesAlikeAfterRepairStayApart)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    CMaterialXMLParser parser;
    DrawingTest::RecordingListener listener;
    const std::string library = KorvexTest::DataFile("fuzz/material/attribute_names_alike_after_repair.bin");
    // Checks that the stored file still has both raw bytes, since the clash of names arises only
    // from repairing them.
    ASSERT_NE(KorvexTest::ReadFileBytes(library).find("<r \xB1guid=\"a\"\xEFguid=\"ry\"/>"),
              std::string::npos);
    ASSERT_NE(parser.Parse(KorvexTest::W(library), listener), nullptr);
    KorvexUserData userData;
    // The empty path selects the root element, which is how the odd attributes reach the user
    // data.
    ASSERT_TRUE(parser.GetUserData(L"", userData));
    const std::string name = "\xEF\xBF\xBDguid"; // U+FFFD in place of 0xB1, then of 0xEF
    // Both names repair to the same text, and XML forbids two attributes of one name on an
    // element. The second therefore gets the suffix -2, and each keeps its own value: a for the
    // first, ry for the second.
    EXPECT_EQ(XPath(userData, "concat(count(//Etics/Anchors/r/@*), '|', //r/@*[name()='" + name + "'], '|', //r/@*[name()='" +
                                  name + "-2'])"),
              "2|a|ry");
}

TEST(MaterialUserData, DumpEticsKeepsAnchorsAlreadyThere)
{
    TiXmlElement element("Etics");
    // With true as its last argument the lookup creates the missing Anchors element, so the result
    // can be dereferenced here. The lookup after the dump passes no such flag.
    KXXMLUtils::NewChildElementByName(*KXXMLUtils::FindChildElementByName(&element, "Anchors", 0, true), "Anchor");
    CMaterialXMLParser::DumpEtics(CompositeWithEtics(0).etics, element);
    // One anchor was there and one comes from the record. DumpEtics appends, so a caller that
    // wants only the record's anchors must hand it an element without any.
    EXPECT_EQ(KXXMLUtils::CountChildElementsByName(KXXMLUtils::FindChildElementByName(&element, "Anchors", 0), "Anchor"),
              2);
}

TEST(MaterialUserData, ProcessEtics)
{
    struct Case
    {
        const char* xml;
        std::function<void(const EticsStruct&)> check;
    };
    // An empty element and an absent one differ: an empty UsageCategory gives an empty text, an
    // absent one the default A. Numbers are read as far as they go, so 0.5mm gives 0.5, 2x gives 2
    // and x gives 0. Both guid and Guid are accepted for the anchor's guid, but GUID and rpanel
    // match no known name and land among the extra attributes with their case kept.
    const Case cases[] = {
        {"<Etics><UsageCategory/></Etics>",
         [](const EticsStruct& e) {
             EXPECT_EQ(e.usageCategory, L"");
             EXPECT_EQ(e.montageType, L"A");
             EXPECT_EQ(e.insulationType, L"");
         }},
        {"<Etics/>",
         [](const EticsStruct& e) {
             EXPECT_EQ(e.usageCategory, L"A");
             EXPECT_EQ(e.selectedAnchor, 0);
             EXPECT_EQ(e.panelWidth, 0.0);
             EXPECT_TRUE(e.anchors.empty());
         }},
        {"<Etics><PanelWidth>1,5</PanelWidth><PanelHeight>x</PanelHeight><SelectedAnchor>2x</SelectedAnchor></Etics>",
         [](const EticsStruct& e) {
             EXPECT_EQ(e.panelWidth, 1.5);
             EXPECT_EQ(e.panelHeight, 0.0);
             EXPECT_EQ(e.selectedAnchor, 2);
         }},
        {"<Etics><Anchors><Anchor guid='a' Rjoint='0.5mm' Rpanel='x'/><Other/><Anchor Guid='b' Name='\xC3\xA9'/>"
         "</Anchors></Etics>",
         [](const EticsStruct& e) {
             ASSERT_EQ(e.anchors.size(), 2u);
             EXPECT_EQ(e.anchors[0].guid, "a");
             EXPECT_EQ(e.anchors[0].rJoint, 0.5);
             EXPECT_EQ(e.anchors[0].rPanel, 0.0);
             EXPECT_EQ(e.anchors[1].guid, "b");
             EXPECT_EQ(e.anchors[1].name, L"\u00e9");
             EXPECT_EQ(e.anchors[1].rJoint, 0.0);
             EXPECT_TRUE(e.anchors[1].extraAttributes.empty());
         }},
        {"<Etics><Anchors><Anchor GUID='c' rpanel='1'/></Anchors></Etics>",
         [](const EticsStruct& e) {
             ASSERT_EQ(e.anchors.size(), 1u);
             EXPECT_EQ(e.anchors[0].guid, "");
             EXPECT_EQ(e.anchors[0].extraAttributes,
                       (std::map<std::string, std::wstring>{{"GUID", L"c"}, {"rpanel", L"1"}}));
         }},
    };
    for (const Case& c : cases)
    {
        TiXmlDocument document;
        ASSERT_TRUE(KXXMLUtils::ParseDocument(document, c.xml));
        EticsStruct etics;
        // The record starts with three anchors and a foreign category, so the cases also prove
        // that ProcessEtics resets it. For the bare Etics element the category must be A again and
        // the anchors gone.
        etics.anchors.resize(3);
        etics.usageCategory = L"Z";
        CMaterialXMLParser::ProcessEtics(document.RootElement(), etics);
        SCOPED_TRACE(c.xml);
        c.check(etics);
    }
}

TEST(MaterialUserData, SetPropertiesUserDataReplacesThePropertySets)
{
    KorvexUserData userData;
    // A return value of 0 means the text was read; the old property set is in place before the
    // holder's sets are written.
    ASSERT_EQ(userData.ReadFromMemory("<KorvexUserData><CustomProperties><Psets><Pset Guid='old'/></Psets>"
                                      "</CustomProperties></KorvexUserData>"),
              0);
    KXFreeAttributeHolder holder;
    holder.psetsXml = "<Psets><Pset Guid='new'/></Psets>";
    FreeAttributeValue value;
    value.name = L"Fire";
    value.value = L"EI 30";
    value.guid = "g";
    holder.attributes.push_back(value);
    CMaterialXMLParser::SetPropertiesUserData(holder, userData);
    EXPECT_EQ(Unique(userData, "Fire"), "EI 30");
    // Three results in a row: one Pset in all, the Guid new, and 0 for the attribute's guid, which
    // is not written.
    EXPECT_EQ(XPath(userData, "concat(count(//Pset), //Pset/@Guid, count(//Unique/Fire/@Guid))"), "1new0");
}

TEST(MaterialUserData, BoundaryConditionsReplaceTheElementsChildren)
{
    TiXmlElement element("InteriorCondition");
    element.SetAttribute("kept", "1");
    // TinyXML takes ownership of a linked child, so the element frees it when the child is removed
    // or the element ends.
    element.LinkEndChild(new TiXmlElement("Old"));
    BoundaryCondition condition;
    condition.safetyRhMargin = 0.05;
    condition.periods["Winter"] = {{"b", 2}, {"a", 1}};
    condition.periods["Autumn"] = {{"c", 3}};
    CMaterialXMLParser::DumpBoundaryConditions(condition, element);
    // The children are replaced but the element's own attribute stays. Periods and quantities come
    // out in key order, so Autumn stands before Winter and a before b, whatever the order in which
    // they were added.
    EXPECT_EQ(KXXMLUtils::CompactText(element),
              "<InteriorCondition kept=\"1\" safetyRhMargin=\"0.05\" Rhsicr=\"0\"><Autumn c=\"3\" />"
              "<Winter a=\"1\" b=\"2\" /></InteriorCondition>");
}

TEST(MaterialUserData, TheLibraryFixtureThroughUserData)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    CMaterialXMLParser parser;
    DrawingTest::RecordingListener listener;
    ASSERT_NE(parser.Parse(KorvexTest::W(KorvexTest::DataFile("documents/material_library.xml")), listener), nullptr);
    ASSERT_FALSE(parser.GetComposites().empty());
    // The same wall reaches the document in two ways, once by way of the parsed record and once
    // copied from the library's XML. Both are held to one expected text, so a change to either
    // path that drops or reshapes a part shows up here.
    KorvexUserData fromRecord;
    CMaterialXMLParser::FillCompositeStructUserData(parser.GetComposites()[0], fromRecord);
    KorvexUserData fromLibrary;
    ASSERT_TRUE(parser.GetUserData(L"Composites/CompositeWall[0]", fromLibrary));
    const std::string expression =
        "concat(//Unique/guid, '|', //Unique/wind_load, '|', //Unique/FireRating, '|', //ThermalProperties/@Rsi, '|', "
        "//InteriorCondition/@Rhsicr, '|', //ExteriorCondition/Winter/@Te, '|', count(//Etics/Anchors/Anchor), '|', "
        "//Etics/Anchors/Anchor[2]/@Colour, '|', //Psets/Pset/Property/@Guid, '|', "
        "//IFC/IFCProperties/PropertySet/@Name)";
    // Rsi stays the text 0,13 on both ways because thermal attributes are carried as text, whereas
    // Rhsicr is a number and is written with a point.
    const std::string expected = "cw-etics-300|1|REI 90|0,13|0.8|-15|2|grey|q-1|Pset_WallCommon";
    EXPECT_EQ(XPath(fromRecord, expression), expected);
    EXPECT_EQ(XPath(fromLibrary, expression), expected);
}

// A record's key that XML cannot carry as a name is refused before anything is written;
// texts that XML cannot carry are repaired (U+FFFD), as the library reader repairs them, so
// that the document always reads back.
FreeAttributeValue Attribute(const std::wstring& name, const std::string& guid, const std::wstring& value)
{
    FreeAttributeValue attribute;
    attribute.name = name;
    // This is the type whose value is written as a property; the tests above use type 3 for an
    // attribute that removes one.
    attribute.type = 2;
    attribute.guid = guid;
    attribute.value = value;
    return attribute;
}

TEST(MaterialUserData, RecordKeysXmlCannotCarryAreRefused)
{
    // Each entry spoils one key in an otherwise default record, by a blank, by being empty or by
    // starting with a digit, none of which an XML name allows. Together they cover thermal
    // attributes, periods, quantities, anchor extras and free attributes.
    const std::function<void(CompositeStruct&)> damages[] = {
        [](CompositeStruct& c) { c.thermalProperties.attributes["u value"] = L"1"; },
        [](CompositeStruct& c) { c.thermalProperties.attributes[""] = L"1"; },
        [](CompositeStruct& c) { c.thermalProperties.interior.periods["1st"]["Te"] = 1; },
        [](CompositeStruct& c) { c.thermalProperties.exterior.periods["Winter"]["t e"] = 1; },
        [](CompositeStruct& c)
        {
            // The extra attribute needs an anchor to belong to, and a default record has none.
            c.etics.anchors.emplace_back();
            c.etics.anchors.back().extraAttributes["bad key"] = L"x";
        },
        [](CompositeStruct& c)
        { c.freeAttributes.attributes.push_back(Attribute(L"Fire class", "", L"A1")); },
    };
    for (const auto& damage : damages)
    {
        CompositeStruct composite;
        damage(composite);
        KorvexUserData userData;
        userData.GetProperties().SetUniquePropertyValue("kept", std::string("yes"));
        EXPECT_THROW(CMaterialXMLParser::FillCompositeStructUserData(composite, userData), KXException);
    }

    CompositeStruct composite;
    // The control characters U+0001 to U+0006 used from here on cannot appear in XML 1.0, not even
    // as character references, so replacing them is the only way to keep the surrounding text.
    composite.korvexId = "id\x01";
    composite.thermalProperties.attributes["u_value"] = L"0,25\x0002";
    // Without an anchor no Etics element would be written, and the repaired usage category could
    // not be checked.
    composite.etics.anchors.emplace_back();
    composite.etics.anchors.back().name = L"Anchor\x0003";
    composite.etics.usageCategory = L"B\x0004";
    composite.freeAttributes.attributes.push_back(Attribute(L"Fire", "g\x05", L"EI\x0006"));
    KorvexUserData userData;
    CMaterialXMLParser::FillCompositeStructUserData(composite, userData);
    // An empty text here means that the document holds nothing that would stop it from being
    // written.
    EXPECT_EQ("", userData.WritingProblem());
    // Each control character becomes one U+FFFD and the rest of the text stays, so the value 0,25
    // keeps its comma and its place.
    EXPECT_EQ(XPath(userData,
                    "concat(//Unique/guid, '|', //ThermalProperties/@u_value, '|', //Anchor/@Name, '|', "
                    "//Etics/UsageCategory, '|', //Unique/Fire)"),
              "id\xEF\xBF\xBD|0,25\xEF\xBF\xBD|Anchor\xEF\xBF\xBD|B\xEF\xBF\xBD|EI\xEF\xBF\xBD");
}
} // namespace
