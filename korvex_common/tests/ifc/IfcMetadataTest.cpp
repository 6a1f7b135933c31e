// The model's property sets, quantities and material links extracted into an XML document;
// every saved document is read back by xmllint.

#include "IfcTestSupport.h"
#include "XmlLayouts.h"
#include "xml/KXXMLUtils.h"

#include <filesystem>

using namespace IfcTest;
using KorvexTest::DataFile;
using KorvexTest::ReadFileBytes;
using KorvexTest::W;
using KorvexTest::XPath;
using StepTest::FailureOf;

namespace
{
// xlink:href without binding the prefix in every expression.
std::string Href(const std::string& path)
{
    // Matching on local-name() finds the attribute whatever prefix it carries. In XPath, string()
    // of an empty node set is "", so a missing link fails a comparison as an empty text, and of
    // several matches the first in document order is taken.
    return "string(" + path + "/@*[local-name()='href'])";
}

// Used to nest elements: Repeated("<a>", 300) opens 300 elements inside one another. A count of
// zero gives an empty string.
std::string Repeated(const std::string& text, int times)
{
    std::string repeated;
    for (int i = 0; i < times; ++i)
        repeated += text;
    return repeated;
}

// The result is compared as text, so the tests expect "4" and not 4. A path that matches nothing
// counts as "0", which also holds when a parent on the path is missing.
std::string Count(const std::string& path)
{
    return "count(" + path + ")";
}

// Base of the tests that extract into a file. GoogleTest builds a new fixture object per test, so
// a name such as model.xml can be used in several of them without one seeing the other's file.
class IfcMetadata : public ::testing::Test
{
protected:
    // A skip raised in SetUp keeps the test body from running. IfcMetadataSample inherits this, so
    // its tests are skipped as well where xmllint is missing.
    void SetUp() override
    {
        if (!KorvexTest::HaveProgram("xmllint"))
            GTEST_SKIP() << "xmllint (libxml2-utils) is not installed; ./scripts/setup installs it";
    }

    // Extracts the model into the document at xml and checks that xmllint reads it.
    void Extract(IfcStepFile& model, const std::string& xml)
    {
        model.ExtractMetadataFromFile(W(xml));
        // ASSERT_EQ needs a function that returns void, and it leaves just this helper. After a
        // complaint the calling test goes on with its own checks.
        ASSERT_EQ(KorvexTest::XmlLintComplaint(xml), "");
    }

    // Holds the documents and models a test writes; the paths come from File(), which creates no
    // file by itself, as the tests for a missing document rely on.
    KorvexTest::TempDir m_folder;
};

TEST_F(IfcMetadata, AMissingFileStartsEmpty)
{
    // Nothing is written at new.xml beforehand, so extraction has to build the whole document. The
    // comparison is byte for byte, so layout and declaration count as well as the values.
    IfcStepFile model(W(DataFile("ifc/metadata-material-only.ifc")));
    const std::string xml = m_folder.File("new.xml");
    Extract(model, xml);
    EXPECT_EQ(ReadFileBytes(xml), ReadFileBytes(DataFile("ifc/metadata-material-only.xml")));

    // A model without records still gives the four sections under ifc, with nothing inside
    // IfcProject.
    IfcStepFile empty;
    const std::string bare = m_folder.File("bare.xml");
    Extract(empty, bare);
    EXPECT_EQ(XPath(bare, Count("/ifc/*")), "4");
    EXPECT_EQ(XPath(bare, Count("/ifc/decomposition/IfcProject/node()")), "0");
    // The namespace declaration is looked for in the raw bytes, because XPath does not list
    // declarations among an element's attributes.
    EXPECT_NE(ReadFileBytes(bare).find("xmlns:xlink=\"http://www.w3.org/1999/xlink\""), std::string::npos);
}

TEST_F(IfcMetadata, LinksValuesAndMaterialsThroughTypes)
{
    IfcStepFile model(W(DataFile("ifc/metadata-links-values-and-type-materials.ifc")));
    const std::string xml = m_folder.File("model.xml");
    // The spatial tree has to be there before the extraction: the links are hung on the wall and
    // door elements found in it by their id, and a document started empty has an IfcProject
    // without children.
    KorvexTest::WriteFileBytes(xml, ReadFileBytes(DataFile("ifc/metadata-spatial-tree.xml")));
    Extract(model, xml);

    // The paths follow the nesting of the spatial tree. Definitions are addressed by GlobalId,
    // while materials are linked by element name and record number, as in IfcMaterialLayerSet_57
    // for record #57.
    const std::string storey = "/ifc/decomposition/IfcProject/IfcSite/IfcBuilding/IfcBuildingStorey";
    const std::string wall1 = storey + "/IfcWall[@id='wall-guid-1']";
    const std::string wall2 = storey + "/IfcWall[@id='wall-guid-2']";
    const std::string door = wall1 + "/IfcOpeningElement/IfcDoor";
    const std::string pset = "/ifc/properties/IfcPropertySet[@id='pset-guid-1']";
    const std::string qto = "/ifc/quantities/IfcElementQuantity[@id='qto-guid-1']";
    // Pairs of an XPath expression and the text it must give. The counts close the gaps the single
    // values leave: wall 1 has 4 children, its three links and the opening element, so a stray or
    // doubled link shows. Where an attribute must be absent, count() is used, because string()
    // gives "" for a missing attribute and for an empty one alike.
    const std::pair<std::string, std::string> expectations[] = {
        // Spatial links; the orphan set and the broken relations add nothing.
        {Href(wall1 + "/IfcPropertySet"), "#pset-guid-1"},
        {Href(wall1 + "/IfcElementQuantity"), "#qto-guid-1"},
        {Href(wall1 + "/IfcMaterialLayerSet"), "#IfcMaterialLayerSet_57"},
        {Count(wall1 + "/*"), "4"},
        {Href(door + "/IfcPropertySet"), "#pset-guid-1"},
        {Href(door + "/IfcMaterialLayerSetUsage"), "#IfcMaterialLayerSetUsage_61"},
        {Count(door + "/*"), "2"},
        {Href(wall2 + "/IfcPropertySet[1]"), "#pset-guid-1"},
        {Href(wall2 + "/IfcPropertySet[2]"), "#pset-guid-3"},
        {Count(wall2 + "/*"), "2"},
        {Count("/ifc/properties/*"), "2"},
        {Count("/ifc/properties/IfcPropertySet[@id='pset-guid-2']"), "0"},
        {Href("/ifc/materials/IfcMaterial[@Name='Beton']/IfcPropertySet"), "#pset-guid-3"},
        {Count("/ifc/materials/*"), "1"},
        // Single values; other property kinds are left out.
        {"string(" + pset + "/@Name)", "Pset_WallCommon"},
        {Count(pset + "/*"), "7"},
        {"string(" + pset + "/IfcPropertySingleValue[@Name='IsExternal']/@NominalValue)", "true"},
        {"string(" + pset + "/IfcPropertySingleValue[@Name='LoadBearing']/@NominalValue)", "false"},
        {"string(" + pset + "/IfcPropertySingleValue[@Name='LoadBearing']/@Description)", "Carries"},
        {"string(" + pset + "/IfcPropertySingleValue[@Name='Count']/@NominalValue)", "3"},
        {"string(" + pset + "/IfcPropertySingleValue[@Name='Width']/@NominalValue)", "2.5"},
        {"string(" + pset + "/IfcPropertySingleValue[@Name='Label']/@NominalValue)", "Bet\xC3\xB3n"},
        {"string(" + pset + "/IfcPropertySingleValue[@Name='Status']/@NominalValue)", "a\uFFFDb"},
        {Count(pset + "/IfcPropertySingleValue[@Name='Unset']/@NominalValue"), "0"},
        {Count(pset + "/IfcPropertySingleValue[@Name='IsExternal']/@Description"), "0"},
        // Quantities; the short one is skipped, self-containing complexes are cut.
        {"string(" + qto + "/@MethodOfMeasurement)", "Gross"},
        {"string(" + qto + "/@Name)", "Qto_WallBaseQuantities"},
        {Count(qto + "/*"), "5"},
        {"string(" + qto + "/IfcQuantityLength/@LengthValue)", "2.5"},
        {"string(" + qto + "/IfcQuantityCount/@CountValue)", "3"},
        {"string(" + qto + "/IfcQuantityWeight/@WeightValue)", "0"},
        {"string(" + qto + "/IfcPhysicalComplexQuantity[@Name='Layer']/@Discrimination)", "layer"},
        {Count(qto + "/IfcPhysicalComplexQuantity[@Name='Layer']/*"), "1"},
        {"string(" + qto + "/IfcPhysicalComplexQuantity[@Name='Layer']/IfcQuantityArea/@AreaValue)", "4"},
        {Count(qto + "/IfcPhysicalComplexQuantity[@Name='Outer']/IfcPhysicalComplexQuantity[@Name='Inner']/*"), "1"},
        {"name(" + qto + "/IfcPhysicalComplexQuantity[@Name='Outer']/*/*)", "IfcQuantityLength"},
    };
    // The expression is printed with a failure, since the rows share this one line.
    for (const auto& [expression, expected] : expectations)
        EXPECT_EQ(XPath(xml, expression), expected) << expression;

    // Again: definitions and spatial links are found, material links come once more.
    Extract(model, xml);
    // The second run starts from the document the first one saved. Property sets and quantities
    // are recognised by what is already there, so their numbers stay at 2 and 1.
    EXPECT_EQ(XPath(xml, Count("/ifc/properties/*")), "2");
    EXPECT_EQ(XPath(xml, Count("/ifc/quantities/*")), "1");
    // Still the three links and the opening element; a link added twice would make it more than 4.
    EXPECT_EQ(XPath(xml, Count(wall1 + "/*")), "4");
    EXPECT_EQ(XPath(xml, Count(door + "/*")), "2");
    // Unlike the spatial links, this one is added without looking for an earlier one, so two runs
    // leave two.
    EXPECT_EQ(XPath(xml, Count("/ifc/materials/IfcMaterial[@Name='Beton']/IfcPropertySet")), "2");
}

// Every number keeps its digits in the document: the shortest text that reads back as the
// same double (whole numbers without a decimal part), read by xmllint and by Python.
TEST_F(IfcMetadata, NumbersKeepEveryDigit)
{
    // Values chosen at the edges of number formatting: more digits than six, whole numbers,
    // exponents, an integer beyond 32 bits and the smallest positive double. For that last one
    // 4.9E-324 and 5e-324 read back as the same double, so the shorter text is expected. Likewise
    // the 17 digits of 1.2345678901234561E-12 come out as 16.
    const struct
    {
        const char* value; // as the model holds it
        const char* text;  // as the document holds it
        double number;
    } values[] = {
        {"IFCLENGTHMEASURE(12345.6789)", "12345.6789", 12345.6789},
        {"IFCREAL(9876543210.5)", "9876543210.5", 9876543210.5},
        {"IFCAREAMEASURE(1234567.89)", "1234567.89", 1234567.89},
        {"IFCREAL(100.0625)", "100.0625", 100.0625},
        {"IFCREAL(100.)", "100", 100},
        {"IFCREAL(-3.)", "-3", -3},
        {"IFCREAL(1.E20)", "1e+20", 1e20},
        {"IFCREAL(0.1)", "0.1", 0.1},
        {"IFCREAL(1.2345678901234561E-12)", "1.234567890123456e-12", 1.2345678901234561e-12},
        {"IFCREAL(4.9E-324)", "5e-324", 4.9e-324},
        {"IFCINTEGER(123456789012)", "123456789012", 123456789012.0},
    };
    // The same check for quantities, where the attribute's name depends on the kind of quantity.
    // The count 12345678901 does not fit in 32 bits.
    const struct
    {
        const char* entity;
        const char* element;
        const char* attribute;
        const char* value;
        const char* text;
        double number;
    } quantities[] = {
        {"IFCQUANTITYAREA", "IfcQuantityArea", "AreaValue", "1234567.89", "1234567.89", 1234567.89},
        {"IFCQUANTITYLENGTH", "IfcQuantityLength", "LengthValue", "98765.4321", "98765.4321", 98765.4321},
        {"IFCQUANTITYVOLUME", "IfcQuantityVolume", "VolumeValue", "2.", "2", 2},
        {"IFCQUANTITYCOUNT", "IfcQuantityCount", "CountValue", "12345678901", "12345678901", 12345678901.0},
    };
    // The two relations tie the property set #20 and the quantities #40 to the wall. Without them
    // the sets would be orphans and would not reach the document. The records they name follow
    // further down, which STEP allows.
    std::string records = "#10=IFCWALL('wall-guid-1',$,$,$,$,$,$,$);\n"
                          "#11=IFCRELDEFINESBYPROPERTIES('r1',$,$,$,(#10),#20);\n"
                          "#12=IFCRELDEFINESBYPROPERTIES('r2',$,$,$,(#10),#40);\n";
    std::string members;
    // Value i becomes record #(100 + i) named 'v' and i, so the first is #100 with the name 'v0'.
    // The members string grows alongside as "#100,#101", with the comma left out before the first.
    for (size_t i = 0; i < std::size(values); ++i)
    {
        const std::string id = std::to_string(100 + i);
        records += "#" + id + "=IFCPROPERTYSINGLEVALUE('v" + std::to_string(i) + "',$," + values[i].value + ",$);\n";
        members += (i == 0 ? "#" : ",#") + id;
    }
    records += "#20=IFCPROPERTYSET('pset-numbers',$,'Numbers',$,(" + members + "));\n";
    // Emptied for reuse; otherwise the quantity set would list the property records too.
    members.clear();
    // Quantities are numbered from 200, clear of the property records, which end at #110.
    for (size_t i = 0; i < std::size(quantities); ++i)
    {
        const std::string id = std::to_string(200 + i);
        records += "#" + id + "=" + quantities[i].entity + "('q" + std::to_string(i) + "',$,$," + quantities[i].value +
                   ");\n";
        members += (i == 0 ? "#" : ",#") + id;
    }
    records += "#40=IFCELEMENTQUANTITY('qto-numbers',$,'Quantities',$,'M',(" + members + "));";
    // IFC2X3 quantities have four arguments, without the formula of later schemas, and the records
    // above are written that way.
    const std::unique_ptr<IfcStepFile> model = OpenText(WithSchema("IFC2X3", records));
    const std::string xml = m_folder.File("numbers.xml");
    KorvexTest::WriteFileBytes(xml, ReadFileBytes(DataFile("ifc/metadata-spatial-tree.xml")));
    Extract(*model, xml);

    // Filled in step: texts[i] is what the document holds and numbers[i] the double it must read
    // back as. The property values come first, then the quantities.
    std::vector<std::string> texts;
    std::vector<double> numbers;
    for (size_t i = 0; i < std::size(values); ++i)
    {
        texts.push_back(XPath(xml, "string(/ifc/properties/IfcPropertySet/IfcPropertySingleValue[@Name='v" +
                                       std::to_string(i) + "']/@NominalValue)"));
        // The text itself is compared first, which catches a longer spelling that would still read
        // back as the same number.
        EXPECT_EQ(texts.back(), values[i].text) << values[i].value;
        numbers.push_back(values[i].number);
    }
    for (size_t i = 0; i < std::size(quantities); ++i)
    {
        // The table has one quantity of each kind, so the element name is enough to find it and no
        // name predicate is needed.
        texts.push_back(XPath(xml, "string(/ifc/quantities/IfcElementQuantity/" + std::string(quantities[i].element) +
                                       "/@" + quantities[i].attribute + ")"));
        EXPECT_EQ(texts.back(), quantities[i].text) << quantities[i].entity;
        numbers.push_back(quantities[i].number);
    }
    // The texts go to Python in one call, which gives one bit pattern per text.
    const std::vector<std::string> bits = KorvexTest::PythonDoubleBits(texts);
    // Must hold before the loop, which indexes bits by the size of texts.
    ASSERT_EQ(bits.size(), texts.size());
    // Comparing bit patterns and not rounded output shows a difference in the last binary digit.
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(bits[i], KorvexTest::DoubleBits(numbers[i])) << texts[i];
}

// The sample given a property set and a quantity on its slab, written back and read again.
class IfcMetadataSample : public IfcMetadata
{
protected:
    // Writes the sample text to a file, adds the two sets to record #302, writes the model back,
    // reopens it and extracts into a small hand-written tree. Returns the path of the saved
    // document for the tests to query.
    std::string ExtractSample(const std::string& sampleText)
    {
        const std::string ifc = m_folder.File("sample.ifc");
        KorvexTest::WriteFileBytes(ifc, sampleText);
        {
            // The block ends the first model's life before the file is opened again, so the second
            // one reads what was written to disk.
            IfcStepFile model(W(ifc));
            IfcStepFile::IfcRecordSet properties = model.AddRecordSet("IFCPROPERTYSET", L"Pset_Test", nullptr);
            properties.AddPropertySingleRecord(L"Mark", std::wstring(L"S-1"), "IfcLabel", L"");
            // Assigning stores the set and its relation in the model, so both sets are complete
            // before Write is called. Left to their destructors, they would be stored after it and
            // be missing from the file.
            properties.AssignToRef(int64_t{302});
            IfcStepFile::IfcRecordSet quantities = model.AddRecordSet("IFCELEMENTQUANTITY", L"Qto_Test", nullptr);
            quantities.AddQuantityLength(L"Length", 2.5);
            quantities.AssignToRef(int64_t{302});
            model.Write(nullptr);
        }
        IfcStepFile again(W(ifc));
        const std::string xml = m_folder.File("sample.xml");
        // The tree holds just the way down to the slab. The slab's id is its GlobalId in the
        // sample, by which the links find it.
        KorvexTest::WriteFileBytes(xml, "<ifc><decomposition><IfcProject id='3IU0sKDyX2mAWXvsGInP94'>"
                                        "<IfcSite><IfcBuilding id='385$tKiSf6rQEPOC3cePN3'><IfcBuildingStorey>"
                                        "<IfcSlabStandardCase id='1uKP3mPKPDSxR9_M8BpQJz'/>"
                                        "</IfcBuildingStorey></IfcBuilding></IfcSite></IfcProject>"
                                        "</decomposition></ifc>");
        Extract(again, xml);
        return xml;
    }

    // The leading // finds the slab at whatever depth it stands.
    const std::string slab = "//IfcSlabStandardCase";
};

TEST_F(IfcMetadataSample, TheSlabGetsItsDefinitions)
{
    const std::string xml = ExtractSample(ReadFileBytes(StepTest::SamplePath));
    // The two children are the links to the property set and the quantities.
    EXPECT_EQ(XPath(xml, Count(slab + "/*")), "2") << "#312 associates the slab's material directly";
    // The GlobalId of an added set is generated, so the link cannot be compared with a fixed text.
    // It is compared with the id of the definition in the same document.
    EXPECT_EQ(XPath(xml, Href(slab + "/IfcPropertySet")),
              "#" + XPath(xml, "string(/ifc/properties/IfcPropertySet/@id)"));
    EXPECT_EQ(XPath(xml, Href(slab + "/IfcElementQuantity")),
              "#" + XPath(xml, "string(/ifc/quantities/IfcElementQuantity/@id)"));
    EXPECT_EQ(XPath(xml, "string(/ifc/properties/IfcPropertySet/IfcPropertySingleValue/@NominalValue)"), "S-1");
    // 2.5 was passed in and is stored as 2500, because AddQuantityLength converts to the length
    // unit of the file.
    EXPECT_EQ(XPath(xml, "string(/ifc/quantities/IfcElementQuantity/IfcQuantityLength/@LengthValue)"), "2500");
}

TEST_F(IfcMetadataSample, WithoutItsOwnAssociationTheSlabGetsTheTypesLayerSet)
{
    std::string text = ReadFileBytes(StepTest::SamplePath);
    // Cuts the whole record out of the text, from "#312=" through the line break. The position is
    // checked first, as erasing from npos would throw.
    const size_t own = text.find("#312=");
    ASSERT_NE(own, std::string::npos);
    text.erase(own, text.find('\n', own) + 1 - own);
    const std::string xml = ExtractSample(text);
    // Three children now: the two definitions as before and the layer set that comes from the
    // type.
    EXPECT_EQ(XPath(xml, Count(slab + "/*")), "3");
    EXPECT_EQ(XPath(xml, Href(slab + "/IfcMaterialLayerSet")), "#IfcMaterialLayerSet_205");
}

TEST_F(IfcMetadata, DocumentsThatCannotBeReadStayUnchanged)
{
    IfcStepFile model(W(DataFile("ifc/metadata-material-only.ifc")));
    // Each case holds a name for the failure trace, the document's bytes and the full error
    // message. The 300 open elements are never closed, yet the depth limit of 256 is what gets
    // reported, so it is checked while reading.
    const struct
    {
        const char* name;
        std::string content;
        std::string message;
    } cases[] = {
        {"malformed", "<ifc><properties></ifc>", "Invalid metadata XML: Error reading end tag."},
        {"too deep", Repeated("<a>", 300), "Invalid metadata XML: XML document nested deeper than 256 levels"},
        {"another root", "<other/>", "Invalid metadata XML: the root element is not ifc"},
        // TinyXML takes these; xmllint does not.
        {"unknown markup", "<ifc><\x16></ifc>", "Invalid metadata XML: line 1: StartTag: invalid element name"},
        {"text beside the root", "<ifc/>.),$);",
         "Invalid metadata XML: line 1: Extra content at the end of the document"},
    };
    for (const auto& bad : cases)
    {
        SCOPED_TRACE(bad.name);
        // The same path is used for each case; the write replaces what the one before left.
        const std::string xml = m_folder.File("bad.xml");
        KorvexTest::WriteFileBytes(xml, bad.content);
        EXPECT_EQ(FailureOf([&] { model.ExtractMetadataFromFile(W(xml)); }), bad.message);
        // The failure has to come before anything is written, so the bytes must be those put there
        // above.
        EXPECT_EQ(ReadFileBytes(xml), bad.content);
    }

    // A folder in the file's place cannot be read; a file in a missing folder cannot be saved.
    int code = 0;
    // FailureOf gives the message of the exception and, through the second argument, its error
    // code, here the system's own.
    EXPECT_EQ(FailureOf([&] { model.ExtractMetadataFromFile(W(m_folder.Path())); }, &code),
              "Invalid metadata XML: Is a directory");
    EXPECT_EQ(code, EISDIR);
    // The folder "missing" is not created. A document that does not exist counts as empty, so
    // reading passes and the failure comes from saving, with the other message.
    const std::string lost = m_folder.File("missing/metadata.xml");
    EXPECT_EQ(FailureOf([&] { model.ExtractMetadataFromFile(W(lost)); }, &code),
              "Failed to save metadata XML " + lost + ": No such file or directory");
    EXPECT_EQ(code, ENOENT);
}

// What XML cannot carry becomes U+FFFD, as the XML writer makes it, and the rest stays:
// control characters, U+FFFE, and an escape that decodes to a lone surrogate.
TEST_F(IfcMetadata, TextsXmlCannotCarryKeepEverythingElse)
{
    const auto model = OpenText(StepTest::WithData(
        "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);#2=IFCMATERIAL('M\\X\\01\\X\\09x',$,$);"
        "#3=IFCPROPERTYSET('p\\X\\02',#1,'N\\X2\\D800\\X0\\s',$,(#4,#6));"
        "#4=IFCPROPERTYSINGLEVALUE('V',$,IFCTEXT('a\\X\\01b\\X\\1Fc\\X\\0Ad\\X\\7F'),$);"
        "#6=IFCPROPERTYSINGLEVALUE('W\\X2\\FFFE\\X0\\',$,IFCTEXT('\\X2\\DE00\\X0\\\\X4\\0001F600\\X0\\'),$);"
        "#5=IFCRELDEFINESBYPROPERTIES('r',#1,$,$,(#2),#3);"));
    const std::string xml = m_folder.File("controls.xml");
    const std::string before = "<ifc><materials/></ifc>";
    // The document has no properties section to begin with; the extraction adds it.
    KorvexTest::WriteFileBytes(xml, before);
    Extract(*model, xml);
    ASSERT_EQ(KorvexTest::RunCommand({"xmllint", "--noout", xml}).exitCode, 0);
    // The tab survives. XML readers turn a plain tab in an attribute into a space, so this also
    // shows that it was written as a character reference.
    EXPECT_EQ(XPath(xml, "string(/ifc/materials/IfcMaterial/@Name)"), "M\uFFFD\tx");
    EXPECT_EQ(XPath(xml, "string(/ifc/properties/IfcPropertySet/@Name)"), "N\uFFFDs");
    // GlobalIds are taken as stored, escapes included.
    EXPECT_EQ(XPath(xml, Href("/ifc/materials/IfcMaterial/IfcPropertySet")), "#p\\X\\02");
    // 01 and 1F are replaced, while the line feed 0A and 7F are characters XML allows and stay.
    EXPECT_EQ(XPath(xml, "string(//IfcPropertySingleValue[1]/@NominalValue)"), "a\uFFFDb\uFFFDc\nd\x7F");
    EXPECT_EQ(XPath(xml, "string(//IfcPropertySingleValue[2]/@Name)"), "W\uFFFD");
    EXPECT_EQ(XPath(xml, "string(//IfcPropertySingleValue[2]/@NominalValue)"), "\uFFFD\U0001F600");
}

// A document in another encoding is read in it and saved in UTF-8, as the values the model
// adds are, and declared so: xmllint reads what it held and what was added. One whose bytes
// are not in the encoding it names, or that names none known, is refused and stays.
TEST_F(IfcMetadata, ADocumentInAnotherEncodingIsSavedInUtf8)
{
    // The plus signs matter for the UTF-7 case: there a plus opens an encoded run, so model values
    // taken for UTF-7 would come out changed.
    const auto model = OpenText(StepTest::WithData(
        "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);#2=IFCMATERIAL('Caf\\X2\\00E9\\X0\\ +1',$,$);"
        "#3=IFCPROPERTYSET('p',#1,'S',$,(#4));#4=IFCPROPERTYSINGLEVALUE('V',$,IFCTEXT('a+b \\X\\E9'),$);"
        "#5=IFCRELDEFINESBYPROPERTIES('r',#1,$,$,(#2),#3);"));
    // The same letters in different bytes: é is E9 in ISO-8859-1, +AOk- in UTF-7 and C3 A9 in
    // UTF-8, and 8A in windows-1250 is Š, C5 A0 in UTF-8.
    const struct
    {
        const char* encoding;
        std::string held; // the name of a material in the document, in that encoding
        std::string read; // and in UTF-8
    } cases[] = {
        {"ISO-8859-1", "M\xE9t\xE1l", "M\xC3\xA9t\xC3\xA1l"},
        {"windows-1250", "\x8Aroub", "\xC5\xA0roub"},
        {"UTF-7", "M+AOk-tal", "M\xC3\xA9tal"},
        {"utf-8", "M\xC3\xA9tal", "M\xC3\xA9tal"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.encoding);
        const std::string xml = m_folder.File("encoded.xml");
        KorvexTest::WriteFileBytes(xml, std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
                                            "\"?>\n<ifc><materials><IfcMaterial Name=\"" + c.held +
                                            "\"/></materials></ifc>");
        Extract(*model, xml);
        // An empty name is ruled out separately, since the saved document must state its encoding
        // and not leave it to the default.
        const std::string declared = KXXMLUtils::DeclaredEncoding(ReadFileBytes(xml));
        EXPECT_TRUE(!declared.empty() && KXXMLUtils::IsUtf8EncodingName(declared)) << ReadFileBytes(xml);
        // The material that was there stays first and the one from the model is added after it, so
        // the two positions tell converted text from added text.
        EXPECT_EQ(XPath(xml, "string(/ifc/materials/IfcMaterial[1]/@Name)"), c.read);
        EXPECT_EQ(XPath(xml, "string(/ifc/materials/IfcMaterial[2]/@Name)"), "Caf\xC3\xA9 +1");
        EXPECT_EQ(XPath(xml, "string(//IfcPropertySingleValue/@NominalValue)"), "a+b \xC3\xA9");
    }

    // In the first document the byte E9 lies above 7F and so outside US-ASCII; in the second the
    // content is plain ASCII, and the unknown name alone is the reason.
    const struct
    {
        std::string content;
        std::string message;
    } refused[] = {
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><ifc a=\"\xE9\"/>",
         "Invalid metadata XML: no text in the encoding US-ASCII"},
        {"<?xml version=\"1.0\" encoding=\"no-such-encoding\"?><ifc/>",
         "Invalid metadata XML: no text in the encoding no-such-encoding"},
    };
    for (const auto& bad : refused)
    {
        const std::string xml = m_folder.File("refused.xml");
        KorvexTest::WriteFileBytes(xml, bad.content);
        EXPECT_EQ(FailureOf([&] { model->ExtractMetadataFromFile(W(xml)); }), bad.message);
        EXPECT_EQ(ReadFileBytes(xml), bad.content);
    }
}

// A quantity whose entity name is no STEP keyword is malformed: it is left out, as a
// name that would make the document no XML.
TEST_F(IfcMetadata, AQuantityNamedByNoKeywordIsLeftOut)
{
    // With the C++ escape undone, the entity of #41 contains a backslash. The model still opens,
    // and both quantities are members of the set.
    const auto model = OpenText(StepTest::WithData(
        "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);#2=IFCMATERIAL('M',$,$);"
        "#40=IFCQUANTITYLENGTH('Length',$,$,2.5,$);#41=IFCQUANTI\\YCOUNT('Count',$,$,3,$);"
        "#48=IFCELEMENTQUANTITY('qto',#1,'Q',$,'Gross',(#40,#41));"
        "#49=IFCRELDEFINESBYPROPERTIES('r',#1,$,$,(#2),#48);"));
    const std::string xml = m_folder.File("quantities.xml");
    Extract(*model, xml);
    // One of the two members is left; the malformed one does not take the set or its neighbour
    // with it.
    EXPECT_EQ(XPath(xml, Count("/ifc/quantities/IfcElementQuantity/*")), "1");
    EXPECT_EQ(XPath(xml, "string(//IfcQuantityLength/@LengthValue)"), "2.5");
}

// The narrow forms take the path as the system spells it (UTF-8), letters outside the
// user's code page included.
TEST_F(IfcMetadata, NarrowPathForm)
{
    // The folder's name mixes an accented Latin letter, a Chinese character and one beyond U+FFFF,
    // which takes two units in UTF-16.
    const std::string folder = m_folder.File("V\u00fdkresy \u56fe\U0001F4D0");
    // u8path reads the bytes as UTF-8 on every system, where a path built from a plain string on
    // Windows would go by the code page.
    std::filesystem::create_directory(std::filesystem::u8path(folder));
    const std::string ifc = folder + "/model.ifc";
    std::filesystem::copy_file(DataFile("ifc/metadata-material-only.ifc"), std::filesystem::u8path(ifc));
    IfcStepFile model(ifc);
    const std::string xml = folder + "/narrow.xml";
    // Called directly, because the Extract helper converts the path with W() and would test the
    // wide form.
    model.ExtractMetadataFromFile(xml);
    EXPECT_EQ(ReadFileBytes(xml), ReadFileBytes(DataFile("ifc/metadata-material-only.xml")));
}
} // namespace

namespace
{
// The elements of a saved document with their attributes and texts, comments aside.
std::string SavedValues(const std::string& xml)
{
    // Flattens a document to one string with a line per element, such as "IfcPropertySet
    // xlink:href=#pset-guid-1", so that two documents can be compared whatever their layout.
    // Comments match neither branch below and drop out; CDATA sections are text nodes in TinyXML
    // and read like plain text.
    TiXmlDocument document;
    // EXPECT_TRUE and not ASSERT_TRUE, because the function returns a value.
    EXPECT_TRUE(KXXMLUtils::ParseDocument(document, xml)) << document.ErrorDesc();
    std::string values;
    KXXMLUtils::ForEachNode(document,
                            [&values](TiXmlNode& node)
                            {
                                if (const TiXmlElement* element = node.ToElement())
                                {
                                    values += "\n" + element->ValueStr();
                                    // Namespace declarations are no attributes to XML readers.
                                    for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr;
                                         a = a->Next())
                                        if (a->NameTStr() != "xmlns" && a->NameTStr().rfind("xmlns:", 0) != 0)
                                            values += " " + a->NameTStr() + "=" + a->ValueStr();
                                }
                                else if (node.ToText() != nullptr)
                                    values += " [" + node.ValueStr() + "]";
                            });
    return values;
}
} // namespace

// A document to extract into, laid out by other tools (indented, with CR LF, a byte-order
// mark, comments between its elements, a document type with an entity for a value,
// namespaces, CDATA sections), is read as the compact one: the links go to the same elements
// and the saved document holds the same. It is read in the encoding it declares: one that
// declares "utf-16" over UTF-8 bytes is refused, and stays as it was.
TEST_F(IfcMetadata, ADocumentReadsAlikeInEveryForm)
{
    // Values of the first layout that was read; the later ones are measured against it.
    std::string compact;
    for (const KorvexTest::XmlLayout& layout :
         KorvexTest::XmlLayouts(ReadFileBytes(DataFile("ifc/metadata-spatial-tree.xml")), KorvexTest::ValueLines::All))
    {
        SCOPED_TRACE(layout.name);
        IfcStepFile model(W(DataFile("ifc/metadata-links-values-and-type-materials.ifc")));
        const std::string xml = m_folder.File("model.xml");
        KorvexTest::WriteFileBytes(xml, layout.text);
        // The text is UTF-8 while the declaration says otherwise. The refusal is checked here, and
        // the rest of the loop, which needs a saved document, is skipped.
        if (layout.declaredEncoding == "utf-16")
        {
            EXPECT_THROW(model.ExtractMetadataFromFile(W(xml)), KXException);
            EXPECT_EQ(ReadFileBytes(xml), layout.text);
            continue;
        }
        Extract(model, xml);
        const std::string values = SavedValues(ReadFileBytes(xml));
        // The first layout read sets the measure and is then equal to itself; the comparison tells
        // something from the second one on.
        if (compact.empty())
            compact = values;
        EXPECT_EQ(values, compact);
    }
    // Equality alone would also hold if no layout had received a link, so one expected link is
    // looked for.
    EXPECT_NE(compact.find("IfcPropertySet xlink:href=#pset-guid-1"), std::string::npos) << compact;
}
