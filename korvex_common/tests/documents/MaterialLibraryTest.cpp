/*
 * Feeds small library texts to the material reader and compares the structures it fills: building
 * materials, composites, fills, surface materials and profiles. Most tests parse from memory, with
 * a helper that puts the elements under the library's root, and look at one list of results. The
 * tests on the file fixture write real files and call Parse, because they check what a parser
 * keeps between loads, what it reports on failure and which values other XML tools read from the
 * same file. A parser adds to its lists with each load, so tests that need a clean state create a
 * new one.
 */
#include "MaterialTestSupport.h"
#include "TestSupport.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "LoggerTestAccess.h"
#include "documents/CACDocument.h"
#include "model/KorvexUserData.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using MaterialTest::InMemoryLibrary;
using MaterialTest::Library;
using KorvexTest::TempDir;
using KorvexTest::W;

// The result refers into the library, which must outlive it. A wrong count is reported without
// stopping, and at() then throws on an empty list instead of reading past its end.
const BuildingMaterialStruct& OnlyBuildingMaterial(const InMemoryLibrary& library)
{
    EXPECT_EQ(library.GetBuildingMaterials().size(), 1u);
    return library.GetBuildingMaterials().at(0);
}

// Guards the premise of the tests below: if a tag constant or the hash function changed, they
// would no longer reach the branches they are meant for.
TEST(CXMLParserHash, TestTagsHaveTheHashesTheReaderKnows)
{
    // The reader must know these hashes; the tests use tags of ours that have them.
    const std::pair<const char*, int32_t> tags[] = {
        {MaterialTest::kManufacturerHashTag, -1740383215}, {MaterialTest::kIgnoredHashTag, -1937913686},
        {MaterialTest::kFlagAHashTag, -1533393345},        {MaterialTest::kFlagBHashTag, 1506775771},
        {MaterialTest::kValueAHashTag, -1541143626},       {MaterialTest::kTextAHashTag, -858993460},
    };
    // The cast gives the hash the same signed 32-bit form as the expected values, several of which
    // are negative.
    for (const auto& tag : tags)
        EXPECT_EQ(static_cast<int32_t>(CUtils::JavaHash(tag.first)), tag.second) << tag.first;
    // The twin is spelled differently from Density but hashes alike, so a reader that compared
    // hashes alone would take one for the other.
    EXPECT_EQ(CUtils::JavaHash(MaterialTest::kDensityHashTwin), CUtils::JavaHash("Density"));
}

// Each row parses one building material and checks one number, covering conversion, narrowing,
// defaults and layout of the text.
TEST(MaterialLibrary, BuildingMaterialNumbers)
{
    using Field = std::function<double(const BuildingMaterialStruct&)>;
    // The children go inside a single BuildingMaterial element. The field function turns the
    // chosen member into a double, so integers, flags and real numbers fit one table.
    struct Case
    {
        const char* children;
        Field field;
        double expected;
    };
    const Field id = [](const BuildingMaterialStruct& m) { return m.id; };
    const Field index = [](const BuildingMaterialStruct& m) { return m.index; };
    const Field flags = [](const BuildingMaterialStruct& m) { return m.flags; };
    const Field density = [](const BuildingMaterialStruct& m) { return m.density; };
    const Field energy = [](const BuildingMaterialStruct& m) { return m.embodiedEnergy; };
    const Field carbon = [](const BuildingMaterialStruct& m) { return m.embodiedCarbon; };
    const Field uncut = [](const BuildingMaterialStruct& m) { return m.showUncutLines; };
    const Field collision = [](const BuildingMaterialStruct& m) { return m.collisionDetection; };
    const Field pen = [](const BuildingMaterialStruct& m) { return m.cutFillPen; };
    const Field cutFill = [](const BuildingMaterialStruct& m) { return m.cutFill; };
    const Field lineType = [](const BuildingMaterialStruct& m) { return m.cutFillPenLineType; };
    const Field thickness = [](const BuildingMaterialStruct& m) { return m.cutFillPenLineThickness; };
    // ID and CutFill keep the low 16 bits: 70000 - 65536 = 4464, 40000 - 65536 = -25536 and 65537
    // - 65536 = 1, while Index keeps 70000 whole. An integer stops at the first character that
    // does not fit, so 12abc gives 12, but a real number must fill its whole text, so "1.5 kg"
    // gives 0. Rows without the element or attribute show the defaults, such as 0.25 for the line
    // thickness; one that is present but unreadable gives 0 instead.
    const Case cases[] = {
        {"<ID>70000</ID>", id, 4464},
        {"<ID>40000</ID>", id, -25536},
        {"<ID>12abc</ID>", id, 12},
        {"<ID></ID>", id, 0},
        {"<ID>99999999999999999999</ID>", id, 0},
        {"", id, 1},
        {"<Index>70000</Index>", index, 70000},
        {"<flags>5</flags>", flags, 5},
        {"<Density>1.5</Density>", density, 1.5},
        {"<Density>2,5</Density>", density, 0},
        {"<Density>1.5 kg</Density>", density, 0},
        {"<Density>nan</Density>", density, 0},
        {"<Density>1e999</Density>", density, 0},
        // Embodied energy is a number like embodied carbon: no 16-bit integer (40000 read
        // as -25536, 417960.5 as 24744, 1.9 as 1).
        {"<EmbodiedEnergy>12.7</EmbodiedEnergy>", energy, 12.7},
        {"<EmbodiedEnergy>40000</EmbodiedEnergy>", energy, 40000},
        {"<EmbodiedEnergy>417960.5</EmbodiedEnergy>", energy, 417960.5},
        {"<EmbodiedEnergy>1.9</EmbodiedEnergy>", energy, 1.9},
        {"<EmbodiedEnergy>-3.25e6</EmbodiedEnergy>", energy, -3.25e6},
        {"<EmbodiedEnergy>1,9</EmbodiedEnergy>", energy, 0},
        {"<EmbodiedEnergy>nan</EmbodiedEnergy>", energy, 0},
        {"<EmbodiedCarbon>12.7</EmbodiedCarbon>", carbon, 12.7},
        {"<EmbodiedCarbon>40000</EmbodiedCarbon>", carbon, 40000},
        {"<EmbodiedCarbon>417960.5</EmbodiedCarbon>", carbon, 417960.5},
        {"<EmbodiedCarbon>1.9</EmbodiedCarbon>", carbon, 1.9},
        {"<ShowUncutLines>True</ShowUncutLines>", uncut, 0},
        {"<ShowUncutLines>true</ShowUncutLines>", uncut, 1},
        {"<CollisionDetection>false</CollisionDetection>", collision, 0},
        {"", collision, 1},
        {"<CutFill>65537</CutFill>", cutFill, 1},
        {"<CutFillPen>7</CutFillPen>", pen, 7},
        {"<CutFillPen>7</CutFillPen>", lineType, 1},
        {"<CutFillPen>7</CutFillPen>", thickness, 0.25},
        {"<CutFillPen lineType='3' LINETHICKNESS='0.5'>7</CutFillPen>", lineType, 3},
        {"<CutFillPen lineType='3' LINETHICKNESS='0.5'>7</CutFillPen>", thickness, 0.5},
        {"<CutFillPen LineThickness='0,5'/>", thickness, 0},
        // A comment does not hide or end the text, as XML readers read it.
        {"<Density><!--c-->1.5</Density>", density, 1.5},
        {"<Density>1<!--c-->8<?pi?>00</Density>", density, 1800},
        // Values laid out by other tools read as compact ones; a unit is still no number.
        {"<Density>\r\n        1800\r\n      </Density>", density, 1800},
        {"<Density>\n  1.5 kg\n</Density>", density, 0},
        {"<ID>\n\t70000\n</ID>", id, 4464},
        {"<ShowUncutLines>\n  true\n</ShowUncutLines>", uncut, 1},
        {"<CutFillPen LineThickness=' 0.5\n'/>", thickness, 0.5},
    };
    // A new library for each row keeps values from one row out of the next. The children are
    // printed on failure because they identify the row.
    for (const Case& c : cases)
    {
        InMemoryLibrary library(Library(std::string("<BuildingMaterial>") + c.children + "</BuildingMaterial>"));
        EXPECT_EQ(c.field(OnlyBuildingMaterial(library)), c.expected) << c.children;
    }
}

// Follows an element's text to its field or, when the reader has no field for the tag, to the list
// of free attributes.
TEST(MaterialLibrary, BuildingMaterialTextsAndFreeAttributes)
{
    using namespace MaterialTest;
    // The input mixes known tags, two tags recognised by hash, the hash twin of Density, unknown
    // tags with and without text, and a Properties block that is kept as XML.
    InMemoryLibrary library(Library(std::string("<BuildingMaterial Category='Masonry'>"
                                                "<Name>Brick</Name><Description>Solid</Description>"
                                                "<Manufacturer>A</Manufacturer><") +
                                    kManufacturerHashTag + ">B</" + kManufacturerHashTag + "><" + kIgnoredHashTag +
                                    ">x</" + kIgnoredHashTag + "><" + kDensityHashTwin + ">2</" + kDensityHashTwin +
                                    ">"
                                    "<Version>3</Version><CutFillOrientation>Global</CutFillOrientation>"
                                    "<Flags>9</Flags><Colour Guid='g'>red</Colour><Empty/><ModiTime>1</ModiTime>"
                                    "<Properties><Pset Guid='p'/></Properties>"
                                    "<CutFillPen ColorRGB='(255,128,0)'/></BuildingMaterial>"));
    const BuildingMaterialStruct& material = OnlyBuildingMaterial(library);
    EXPECT_EQ(material.name, "Brick");
    EXPECT_EQ(material.category, "Masonry");
    EXPECT_EQ(material.description, "Solid");
    EXPECT_EQ(material.manufacturer, "B"); // both tags write the field; the last wins
    EXPECT_EQ(material.version, "3");
    EXPECT_EQ(material.cutFillOrientation, "Global");
    EXPECT_EQ(material.density, 0.0); // a tag with the hash of Density is not Density
    // Tag names are case sensitive here: the table above reads lower-case flags as a number, while
    // Flags is unknown and ends up among the free attributes.
    EXPECT_EQ(material.flags, 0);
    // The block is written out again from the parsed tree, hence the double quotes and the space
    // before the closing slash, neither of which the input has.
    EXPECT_EQ(material.freeAttributes.psetsXml, "<Properties><Pset Guid=\"p\" /></Properties>");
    EXPECT_DOUBLE_EQ(material.cutFillPenColor.g, 128.0 / 255.0);

    const std::vector<FreeAttributeValue>& free = material.freeAttributes.attributes;
    // The three are the hash twin, Flags and Colour, in document order. Empty has no text and is
    // left out; ModiTime and the ignored hash tag are left out although they have some.
    ASSERT_EQ(free.size(), 3u);
    EXPECT_EQ(free[0].name, W(kDensityHashTwin));
    EXPECT_EQ(free[0].value, L"2");
    EXPECT_EQ(free[1].name, L"Flags");
    EXPECT_EQ(free[1].value, L"9");
    EXPECT_EQ(free[1].guid, "");
    EXPECT_EQ(free[2].name, L"Colour");
    EXPECT_EQ(free[2].value, L"red");
    EXPECT_EQ(free[2].guid, "g");
    // Free attributes read from a library get the same type and the same "-1" placeholders for
    // both foreign ids, whatever their tag.
    for (const FreeAttributeValue& attribute : free)
    {
        EXPECT_EQ(attribute.type, 2);
        EXPECT_EQ(attribute.archicadId, "-1");
        EXPECT_EQ(attribute.allplanId, "-1");
    }

    // Without a Name element the material gets a fixed name rather than an empty one.
    InMemoryLibrary unnamed(Library("<BuildingMaterial/>"));
    EXPECT_EQ(OnlyBuildingMaterial(unnamed).name, "BuildMaterial");
}

// The key comes from korvexID in any letter case. For building materials RefID steps in when there
// is no korvexID element; composites do not use it.
TEST(MaterialLibrary, Keys)
{
    struct Case
    {
        const char* children;
        const char* buildingMaterialKey;
        const char* compositeKey;
    };
    // Neither order nor emptiness decides between the two tags. With refid first and korvexid
    // second the key is "k", but an empty korvexID followed by RefID still gives an empty key, so
    // the mere presence of korvexID rules RefID out.
    const Case cases[] = {
        {"<korvexID>ab</korvexID>", "ab", "ab"},
        {"<KORVEXID>ab</KORVEXID>", "ab", "ab"},
        {"<RefID>x</RefID>", "x", ""},
        {"<refid>x</refid><korvexid>k</korvexid>", "k", "k"},
        {"<korvexID/><RefID>x</RefID>", "", ""},
        {"", "", ""},
    };
    // The composite needs a skin and a positive thickness, or the reader leaves it out and the
    // size check below fails.
    const std::string skin = "<Skin/><TotalThickness>1</TotalThickness>";
    for (const Case& c : cases)
    {
        InMemoryLibrary library(Library(std::string("<BuildingMaterial>") + c.children + "</BuildingMaterial>" +
                                        "<CompositeWall>" + c.children + skin + "</CompositeWall>"));
        EXPECT_EQ(OnlyBuildingMaterial(library).korvexId, c.buildingMaterialKey) << c.children;
        ASSERT_EQ(library.GetComposites().size(), 1u);
        EXPECT_EQ(library.GetComposites()[0].korvexId, c.compositeKey) << c.children;
    }
}

// A colour is up to three numbers from 0 to 255 separated by commas, each divided by 255, with or
// without brackets.
TEST(MaterialLibrary, ColourTexts)
{
    struct Case
    {
        const char* text;
        double r, g, b;
    };
    // Missing channels stay 0: "(51,102" gives 51 / 255 = 0.2 and 102 / 255 = 0.4, and blue
    // remains 0. Text that is no number also gives 0.
    const Case cases[] = {
        {"(255,128,0)", 1.0, 128 / 255.0, 0.0},
        {"255,128,0", 1.0, 128 / 255.0, 0.0},
        {"(255,0,128)", 1.0, 0.0, 128 / 255.0},
        {"(255", 1.0, 0.0, 0.0},
        {"(51,102", 0.2, 0.4, 0.0},
        {"", 0.0, 0.0, 0.0},
        {"(x,y,z)", 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases)
    {
        InMemoryLibrary library(
            Library(std::string("<BuildingMaterial><CutFillPen ColorRGB='") + c.text + "'/></BuildingMaterial>"));
        const MaterialColor& color = OnlyBuildingMaterial(library).cutFillPenColor;
        EXPECT_DOUBLE_EQ(color.r, c.r) << c.text;
        EXPECT_DOUBLE_EQ(color.g, c.g) << c.text;
        EXPECT_DOUBLE_EQ(color.b, c.b) << c.text;
    }
}

// First the words that make up a composite's type, then the fields of a composite with its skins
// and face lines, including the values of a skin that states nothing.
TEST(MaterialLibrary, CompositeKindsAndSkins)
{
    struct Case
    {
        const char* flags;
        int type;
    };
    // Each known word sets a bit of its own and the bits are combined: the first pair gives 4 + 2
    // = 6, the second 8 + 1 = 9. Both a space and a vertical bar separate words; unknown words add
    // nothing.
    const Case kinds[] = {
        {"<Flags>CompositeSlab CompositeRoof</Flags>", 6},
        {"<Flags>CompositeWall|CompositeShell</Flags>", 9},
        {"<Flags/>", 0},
        {"<Flags>Other</Flags>", 0},
    };
    for (const Case& c : kinds)
    {
        InMemoryLibrary library(Library(std::string("<CompositeWall>") + c.flags +
                                        "<Skin/><TotalThickness>0.3</TotalThickness></CompositeWall>"));
        ASSERT_EQ(library.GetComposites().size(), 1u) << c.flags;
        EXPECT_EQ(library.GetComposites()[0].type, c.type) << c.flags;
        // The rows give no Name, so this is the default name of a composite.
        EXPECT_EQ(library.GetComposites()[0].name, "Sandwich");
    }

    InMemoryLibrary library(Library(
        "<CompositeWall Name='Wall 30' category='Outer'><Index>70000</Index><TotalThickness>0.3</TotalThickness>"
        "<Skin><BuildingMaterialIndex>4</BuildingMaterialIndex><FlagBits>SkinIsCore SkinIsFinish</FlagBits>"
        "<FillThickness>0.25</FillThickness><AllpLayer>7</AllpLayer></Skin>"
        "<Skin><FlagBits/><FillThickness>1e300</FillThickness></Skin>"
        "<Skin/>"
        "<SkinFaceLine><LineType>70001</LineType><Pen>3</Pen></SkinFaceLine><SkinFaceLine/>"
        "<WindLoad>1</WindLoad><Version>v2</Version></CompositeWall>"));
    ASSERT_EQ(library.GetComposites().size(), 1u);
    const CompositeStruct& composite = library.GetComposites()[0];
    EXPECT_EQ(composite.name, "Wall 30");
    EXPECT_EQ(composite.category, "Outer");
    // Unlike a building material's ID, the index is not cut to 16 bits.
    EXPECT_EQ(composite.index, 70000);
    EXPECT_TRUE(composite.windLoad);
    EXPECT_EQ(composite.version, "v2");
    ASSERT_EQ(composite.skins.size(), 3u);
    EXPECT_EQ(composite.skins[0].buildingMaterialIndex, 4);
    // Two words combine their bits here too: 32 + 2 = 34.
    EXPECT_EQ(composite.skins[0].flagBits, 34);
    EXPECT_EQ(composite.skins[0].fillThickness, 0.25f);
    EXPECT_EQ(composite.skins[0].allpLayer, 7);
    // An empty FlagBits element means no flags, which differs from a missing one: the third skin
    // keeps -1.
    EXPECT_EQ(composite.skins[1].flagBits, 0);
    EXPECT_EQ(composite.skins[1].fillThickness, 0.0f); // beyond a float's range
    // A skin without children is still kept and shows the defaults. The -1 values mark what was
    // not given, so code that uses the material index must check for it first.
    const SkinStruct& plain = composite.skins[2];
    EXPECT_EQ(plain.id, 0);
    EXPECT_EQ(plain.buildingMaterialIndex, -1);
    EXPECT_EQ(plain.endFacePen, -1);
    EXPECT_EQ(plain.fillThickness, -1.0f);
    EXPECT_EQ(plain.flagBits, -1);
    EXPECT_EQ(plain.allpTrade, 0);
    EXPECT_EQ(plain.allpUnit, 0);
    EXPECT_EQ(plain.allpLayer, 3879);
    ASSERT_EQ(composite.skinLines.size(), 2u);
    // 70001 - 65536 = 4465.
    EXPECT_EQ(composite.skinLines[0].lineType, 4465); // the low 16 bits
    EXPECT_EQ(composite.skinLines[0].pen, 3);
    EXPECT_EQ(composite.skinLines[1].lineType, 0);
}

// A composite is kept only with at least one skin and a thickness above zero: a fails with
// thickness 0, b has no skin and c has a negative thickness.
TEST(MaterialLibrary, CompositesWithoutSkinsOrThicknessAreLeftOut)
{
    InMemoryLibrary library(Library("<CompositeWall Name='a'><Skin/><TotalThickness>0</TotalThickness></CompositeWall>"
                                    "<CompositeWall Name='b'><TotalThickness>1</TotalThickness></CompositeWall>"
                                    "<CompositeWall Name='c'><Skin/><TotalThickness>-1</TotalThickness></CompositeWall>"
                                    "<CompositeWall Name='d'><Skin/><TotalThickness>1</TotalThickness>"
                                    "<CompositeWall Name='nested'><Skin/><TotalThickness>2</TotalThickness>"
                                    "</CompositeWall></CompositeWall>"));
    // The reader also finds composites inside other composites and lists the outer one first, so
    // the order is that of the start tags.
    ASSERT_EQ(library.GetComposites().size(), 2u);
    EXPECT_EQ(library.GetComposites()[0].name, "d");
    EXPECT_EQ(library.GetComposites()[1].name, "nested");
    // The nested one is no child the outer composite knows: without text it is skipped.
    EXPECT_TRUE(library.GetComposites()[0].freeAttributes.attributes.empty());
}

// Covers the blocks inside a composite that have a structure of their own: IFC properties,
// property sets, thermal data and Etics data, along with the two flag tags recognised by hash.
TEST(MaterialLibrary, CompositeDataBlocks)
{
    using namespace MaterialTest;
    InMemoryLibrary library(Library(
        std::string("<CompositeWall><Skin/><TotalThickness>1</TotalThickness>"
                    "<IFCProperties>\n  <Set Name='A'>\n    <P>1</P>\n  </Set>\n</IFCProperties>"
                    "<Properties><Pset/></Properties>"
                    "<ThermalProperties U='0,3' Name='x'>"
                    "<BoundaryCondition IsInternal='false' safetyRhMargin='0,5' Rhsicr='0.8'>"
                    "<Winter Ti='20' Rh='bad'/><Summer Ti='25'/></BoundaryCondition>"
                    "<BoundaryCondition IsInternal='False' Rhsicr='0.6'><Winter Te='-15'/></BoundaryCondition>"
                    "<BoundaryCondition><Winter Ti='21'/></BoundaryCondition>"
                    "<Other/></ThermalProperties>"
                    "<Etics><UsageCategory>B</UsageCategory><PanelWidth>0,5</PanelWidth>"
                    "<Anchors><Anchor Name='A1' Rpanel='0.2'/></Anchors></Etics><") +
        kFlagAHashTag + ">1</" + kFlagAHashTag + "><" + kFlagBHashTag + " k='v' k2='w'>1</" + kFlagBHashTag +
        "><Note>n</Note></CompositeWall><CompositeWall><Skin/><TotalThickness>1</TotalThickness></CompositeWall>"));
    ASSERT_EQ(library.GetComposites().size(), 2u);
    const CompositeStruct& composite = library.GetComposites()[0];
    // The block is wrapped in an IFC element, and the line breaks and indentation between its
    // elements are gone.
    EXPECT_EQ(composite.ifcXml, "<IFC><IFCProperties><Set Name=\"A\"><P>1</P></Set></IFCProperties></IFC>");
    // The second composite has no such block and gets an empty string, not an empty wrapper.
    EXPECT_EQ(library.GetComposites()[1].ifcXml, "");
    EXPECT_EQ(composite.freeAttributes.psetsXml, "<Properties><Pset /></Properties>");
    EXPECT_TRUE(composite.flagA);
    EXPECT_TRUE(composite.flagB);
    EXPECT_EQ(composite.flagBAttributes, (std::map<std::string, std::wstring>{{"k", L"v"}, {"k2", L"w"}}));

    const ThermalPropertiesStruct& thermal = composite.thermalProperties;
    // The attributes of ThermalProperties are kept as text, so "0,3" keeps its comma and is not
    // turned into a number.
    EXPECT_EQ(thermal.attributes, (std::map<std::string, std::wstring>{{"Name", L"x"}, {"U", L"0,3"}}));
    // "false" in lower case is not "False": interior, as are the elements without the attribute.
    EXPECT_EQ(thermal.interior.safetyRhMargin, 0.0);
    // The first and third conditions both count as interior. The third has neither number and
    // resets them to 0, so the 0.8 and 0,5 of the first are lost. The periods are merged instead:
    // Winter Ti goes from 20 to 21, while Winter Rh and Summer Ti remain from the first.
    EXPECT_EQ(thermal.interior.rhsicr, 0.0);
    EXPECT_EQ(thermal.interior.periods.at("Winter").at("Ti"), 21.0);
    // The text "bad" is no number and is stored as 0. The key exists all the same, otherwise at()
    // would throw.
    EXPECT_EQ(thermal.interior.periods.at("Winter").at("Rh"), 0.0);
    EXPECT_EQ(thermal.interior.periods.at("Summer").at("Ti"), 25.0);
    EXPECT_EQ(thermal.exterior.rhsicr, 0.6);
    EXPECT_EQ(thermal.exterior.periods.at("Winter").at("Te"), -15.0);
    EXPECT_EQ(thermal.exterior.periods.size(), 1u);

    EXPECT_EQ(composite.etics.usageCategory, L"B");
    // A decimal comma is accepted here, whereas Density and LineThickness give 0 for one.
    EXPECT_EQ(composite.etics.panelWidth, 0.5);
    ASSERT_EQ(composite.etics.anchors.size(), 1u);
    EXPECT_EQ(composite.etics.anchors[0].rPanel, 0.2);

    // Only Note is left over; the blocks and flag tags above are consumed by their own fields and
    // must not show up a second time.
    ASSERT_EQ(composite.freeAttributes.attributes.size(), 1u);
    EXPECT_EQ(composite.freeAttributes.attributes[0].name, L"Note");
}

// In the test above a later interior condition overwrites the number of the lower-case "false"
// one. Here that condition stands alone, so its 1,5 can be seen to arrive on the interior side.
TEST(MaterialLibrary, InteriorSideWithLowerCaseFalse)
{
    InMemoryLibrary library(Library("<CompositeWall><Skin/><TotalThickness>1</TotalThickness>"
                                    "<ThermalProperties><BoundaryCondition IsInternal='false' Rhsicr='1,5'/>"
                                    "</ThermalProperties></CompositeWall>"));
    ASSERT_EQ(library.GetComposites().size(), 1u);
    EXPECT_EQ(library.GetComposites()[0].thermalProperties.interior.rhsicr, 1.5);
    EXPECT_EQ(library.GetComposites()[0].thermalProperties.exterior.rhsicr, 0.0);
}

// Reads three fills: one with line hatching, one made of symbol items and one with nothing in it.
TEST(MaterialLibrary, Fills)
{
    using namespace MaterialTest;
    InMemoryLibrary library(Library(
        std::string("<Fill Name='Solid_Fill_7' CATEGORY='Cut'><Index>3</Index><Flags>SectionFill SurfaceFill</Flags>"
                    "<C1><X>1.5</X><Y>2</Y></C1><C2><Y>4</Y></C2><Angle>45</Angle><Pattern>p</Pattern><") +
        kValueAHashTag + ">40000</" + kValueAHashTag + "><" + kTextAHashTag + ">t</" + kTextAHashTag +
        ">"
        "<VectorFillData><OffsetedFillLine><Frequency>2</Frequency><Offset><X>1</X></Offset>"
        "<LinePartLen>1</LinePartLen><LinePartLen>0.5</LinePartLen></OffsetedFillLine><Other/>"
        "<OffsetedFillLine/></VectorFillData></Fill>"
        "<Fill Name='Plain'><SymbolFillData><SFLine><BeginCoord><X>1</X></BeginCoord><EndCoord><Y>2</Y></EndCoord>"
        "</SFLine><SFArc><OrigoCoord><X>3</X></OrigoCoord><Angle>90</Angle></SFArc><SFOther/></SymbolFillData>"
        "<" +
        kTextAHashTag + "/></Fill><Fill/>"));
    ASSERT_EQ(library.GetFills().size(), 3u);
    const FillStruct& hatch = *library.GetFills()[0];
    // The leading "Solid_Fill_" is dropped from the name, while a name without it, such as Plain
    // below, stays as it is.
    EXPECT_EQ(hatch.name, "7");
    EXPECT_EQ(hatch.category, "Cut");
    EXPECT_EQ(hatch.index, 3);
    // The two flag words are combined: 8 + 2 = 10.
    EXPECT_EQ(hatch.kind, 10);
    EXPECT_EQ(hatch.c1.x, 1.5);
    EXPECT_EQ(hatch.c1.y, 2.0);
    // C2 has no X element, so that coordinate stays 0 while Y is read.
    EXPECT_EQ(hatch.c2.x, 0.0);
    EXPECT_EQ(hatch.c2.y, 4.0);
    EXPECT_EQ(hatch.angle, 45.0);
    EXPECT_EQ(hatch.pattern, "p");
    // Cut to 16 bits: 40000 - 65536 = -25536.
    EXPECT_EQ(hatch.valueA, -25536);
    EXPECT_EQ(hatch.textA, "t");
    EXPECT_EQ(hatch.isSymbolFill, 0);
    // The Other element is skipped, but the empty OffsetedFillLine counts as a line and has no
    // part lengths.
    ASSERT_EQ(hatch.fillLines.size(), 2u);
    EXPECT_EQ(hatch.fillLines[0].frequency, 2.0);
    EXPECT_EQ(hatch.fillLines[0].offset.x, 1.0);
    EXPECT_EQ(hatch.fillLines[0].linePartLengths, (std::vector<double>{1.0, 0.5}));
    EXPECT_TRUE(hatch.fillLines[1].linePartLengths.empty());

    const FillStruct& symbol = *library.GetFills()[1];
    EXPECT_EQ(symbol.name, "Plain");
    EXPECT_EQ(symbol.isSymbolFill, 1);
    // This fill lacks the tag, so the default of 1 remains. Its text tag is present but empty and
    // gives an empty string.
    EXPECT_EQ(symbol.valueA, 1);
    EXPECT_EQ(symbol.textA, "");
    // The unknown SFOther adds no item, not even a null one, and the items keep document order.
    ASSERT_EQ(symbol.symbolItems.size(), 2u);
    ASSERT_EQ(symbol.symbolItems[0]->type, SymbolFillItem::TypeLine);
    const auto* line = static_cast<const SymbolFillLine*>(symbol.symbolItems[0]);
    EXPECT_EQ(line->begin.x, 1.0);
    EXPECT_EQ(line->end.y, 2.0);
    ASSERT_EQ(symbol.symbolItems[1]->type, SymbolFillItem::TypeArc);
    const auto* arc = static_cast<const SymbolFillArc*>(symbol.symbolItems[1]);
    EXPECT_EQ(arc->origin.x, 3.0);
    EXPECT_EQ(arc->angle, 90.0);

    EXPECT_EQ(library.GetFills()[2]->name, "Fill");
}

// Surface materials take their colours from numbers up to 65535, not 255 as in the ColorRGB
// attribute.
TEST(MaterialLibrary, SurfaceMaterials)
{
    InMemoryLibrary library(Library(
        "<Material Name='Glass' Category='c'><Index>2</Index><Name>glass.png</Name><FillIndex>5</FillIndex>"
        "<XSize>1.5</XSize><ImageAttributes><Type>1</Type><Shine>9000</Shine>"
        "<SurfaceColor><Red>65535</Red><Blue>32767.5</Blue></SurfaceColor><EmissionColor><Green>x</Green>"
        "</EmissionColor></ImageAttributes></Material><Material/>"));
    ASSERT_EQ(library.GetMaterials().size(), 2u);
    const MaterialStruct& glass = library.GetMaterials()[0];
    EXPECT_EQ(glass.name, "Glass");
    EXPECT_EQ(glass.category, "c");
    EXPECT_EQ(glass.index, 2);
    // The Name attribute names the material, while the Name child element holds the texture's file
    // name. Mixing them up would swap these two fields.
    EXPECT_EQ(glass.textureName, "glass.png");
    EXPECT_EQ(glass.fillIndex, 5);
    EXPECT_EQ(glass.xSize, 1.5);
    EXPECT_EQ(glass.imageAttributes.type, 1);
    EXPECT_EQ(glass.imageAttributes.shine, 9000);
    // Channels are divided by 65535, so 65535 gives 1 and 32767.5 gives exactly 0.5. The missing
    // green channel gives 0, as does the text "x" in the emission colour.
    EXPECT_EQ(glass.imageAttributes.surfaceColor.r, 1.0);
    EXPECT_EQ(glass.imageAttributes.surfaceColor.g, 0.0);
    EXPECT_EQ(glass.imageAttributes.surfaceColor.b, 0.5);
    EXPECT_EQ(glass.imageAttributes.emissionColor.g, 0.0);
    // An unnamed surface material gets the same default name as an unnamed fill.
    EXPECT_EQ(library.GetMaterials()[1].name, "Fill");
}

// A profile carries a drawing built from its VectorImage elements, which makes this test depend on
// the drawing reader as well.
TEST(MaterialLibrary, ProfilesWithTheirDrawings)
{
    InMemoryLibrary library(Library(
        "<Profile Name='L'><Index>4</Index><Flags>Skin_Finish Skin_Core</Flags><ProfileType>6</ProfileType>"
        "<VectorImage><line x1='0' y1='0' x2='1' y2='1' HotspotCount='2'/></VectorImage>"
        "<VectorImage><circle cx='1' cy='1' r='2'/></VectorImage></Profile>"
        "<Profile><Index>5</Index></Profile><Profile><VectorImage/></Profile>"));
    // Of the three profiles the second is left out because it has no VectorImage. An empty
    // VectorImage is enough to keep the third.
    ASSERT_EQ(library.GetProfiles().size(), 2u);
    const ProfileStruct& profile = library.GetProfiles()[0];
    EXPECT_EQ(profile.name, "L");
    EXPECT_EQ(profile.index, 4);
    EXPECT_EQ(profile.flags, 2); // the first word in the reader's order, not or-ed
    // ProfileType 6 is binary 110: bit 0 is clear, bits 1 and 2 are set.
    EXPECT_FALSE(profile.typeBit0);
    EXPECT_TRUE(profile.typeBit1);
    EXPECT_TRUE(profile.typeBit2);
    ASSERT_NE(profile.drawing, nullptr);
    EXPECT_EQ(profile.drawing->name, L"VectorImage");
    // The two images end up in one drawing, in document order: the line of the first, then the
    // circle of the second.
    ASSERT_EQ(profile.drawing->elements.size(), 2u);
    EXPECT_NE(dynamic_cast<CACLine*>(profile.drawing->elements[0]), nullptr);
    EXPECT_NE(dynamic_cast<CACCircle*>(profile.drawing->elements[1]), nullptr);
    // Both images' first elements were copied; the later one's attributes are added.
    EXPECT_EQ(profile.attributes.at("HotspotCount"), "2");
    EXPECT_EQ(profile.attributes.at("r"), "2");
    EXPECT_EQ(library.GetProfiles()[1].name, "Profile");
    EXPECT_TRUE(library.GetProfiles()[1].drawing->elements.empty());
}

// Gives each test its own temporary directory and captures the console, so that the messages about
// failed loads can be read back.
class MaterialLibraryFiles : public ::testing::Test
{
protected:
    void SetUp() override { LoggerTestAccess::CaptureConsole(); }
    void TearDown() override { LoggerTestAccess::Drop(); }

    // Returns the path as the wide string Parse takes, so a file can be written and parsed in one
    // expression.
    std::wstring Write(const std::string& name, const std::string& text)
    {
        KorvexTest::WriteFileBytes(m_dir.File(name), text);
        return W(m_dir.File(name));
    }

    TempDir m_dir;
    DrawingTest::RecordingListener m_listener;
};

// HasData depends on what the parser holds, not on whether the last file contributed anything.
TEST_F(MaterialLibraryFiles, WhatMakesData)
{
    CMaterialXMLParser parser;
    EXPECT_FALSE(parser.HasData());
    EXPECT_NE(parser.Parse(Write("fill.xml", Library("<Fill/>")), m_listener), nullptr);
    EXPECT_TRUE(parser.HasData());
    // The lists keep what earlier files gave.
    EXPECT_NE(parser.Parse(Write("empty.xml", Library("<Other/>")), m_listener), nullptr);
    EXPECT_TRUE(parser.HasData());
    EXPECT_EQ(parser.GetFills().size(), 1u);

    // The same file that left HasData true above leaves it false for a new parser. Loading still
    // succeeds: the document is returned, with its root, though nothing in it was recognised.
    CMaterialXMLParser fresh;
    TiXmlDocument* empty = fresh.Parse(W(m_dir.File("empty.xml")), m_listener);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty->RootElement()->Value(), "AttributeSet");
    EXPECT_FALSE(fresh.HasData());
}

// The embodied energy a library file holds is the one xmllint reads from it, as the
// embodied carbon beside it (it was read as a 16-bit integer: 40000 became -25536).
TEST_F(MaterialLibraryFiles, EmbodiedEnergyReadsAsXmllintReadsIt)
{
    // Without xmllint the test fails instead of being skipped, since it would otherwise pass
    // without comparing anything.
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    const char* const values[] = {"40000", "417960.5", "1.9", "-3.25e6", "0.000125"};
    std::string entries;
    // Each value is written to both fields, so the carbon beside it serves as a second reference
    // for the energy.
    for (const char* value : values)
        entries += std::string("<BuildingMaterial><EmbodiedEnergy>") + value + "</EmbodiedEnergy><EmbodiedCarbon>" +
                   value + "</EmbodiedCarbon></BuildingMaterial>";
    CMaterialXMLParser parser;
    ASSERT_NE(parser.Parse(Write("energy.xml", Library(entries)), m_listener), nullptr);
    ASSERT_EQ(parser.GetBuildingMaterials().size(), std::size(values));
    std::vector<std::string> texts;
    // XPath counts positions from 1, the array from 0.
    for (std::size_t i = 0; i < std::size(values); ++i)
        texts.push_back(KorvexTest::XPath(m_dir.File("energy.xml"),
                                          "string(/AttributeSet/BuildingMaterial[" + std::to_string(i + 1) +
                                              "]/EmbodiedEnergy)"));
    // Python turns the texts xmllint found into doubles, independently of the reader. Comparing
    // bit patterns leaves no room for a tolerance or for rounding in print.
    const std::vector<std::string> bits = KorvexTest::PythonDoubleBits(texts);
    ASSERT_EQ(bits.size(), std::size(values));
    for (std::size_t i = 0; i < std::size(values); ++i)
    {
        const BuildingMaterialStruct& material = parser.GetBuildingMaterials()[i];
        EXPECT_EQ(KorvexTest::DoubleBits(material.embodiedEnergy), bits[i]) << values[i];
        EXPECT_EQ(material.embodiedEnergy, material.embodiedCarbon) << values[i];
    }
}

// A failed load makes Parse return null and HasData false, yet the results of the earlier files
// stay in the lists.
TEST_F(MaterialLibraryFiles, TwoFilesThenAMissingOne)
{
    CMaterialXMLParser parser;
    ASSERT_NE(parser.Parse(Write("a.xml", Library("<Fill Name='a'/><Profile Name='pa'><VectorImage>"
                                                  "<line id='first'/></VectorImage></Profile>")),
                           m_listener),
              nullptr);
    ASSERT_NE(parser.Parse(Write("b.xml", Library("<Fill Name='b'/><BuildingMaterial/>")), m_listener), nullptr);
    EXPECT_EQ(parser.Parse(W(m_dir.File("missing.xml")), m_listener), nullptr);
    // HasData is false here although two fills are still listed, so it cannot be used to tell
    // whether the lists are empty.
    EXPECT_FALSE(parser.HasData());
    ASSERT_EQ(parser.GetFills().size(), 2u);
    EXPECT_EQ(parser.GetFills()[0]->name, "a");
    EXPECT_EQ(parser.GetFills()[1]->name, "b");
    EXPECT_EQ(parser.GetBuildingMaterials().size(), 1u);
    // The profile's drawing still points into the first file's document.
    ASSERT_EQ(parser.GetProfiles().size(), 1u);
    const CACDocumentElement& line = *parser.GetProfiles()[0].drawing->elements.at(0);
    // Reading the id goes through the node of the first file's document, which must therefore
    // survive the second load and the failed third one.
    EXPECT_STREQ(line.GetParsedXMLNode()->ToElement()->Attribute("id"), "first");
    const std::string console = KorvexTest::N(CKXLoggerTestAccess::ConsoleBuffer());
    EXPECT_NE(console.find("Failed to load file \"" + m_dir.File("missing.xml") + "\""), std::string::npos)
        << console;
}

// Covers four ways for a load to fail: deep nesting, a missing end tag, an empty file and no file.
// Each must give a null document and leave the parser empty.
TEST_F(MaterialLibraryFiles, FilesThatDoNotLoad)
{
    // Builds 300 nested Fill elements and closes none of them.
    std::string deep = "<a>";
    for (int i = 0; i < 300; ++i)
        deep += "<Fill>";
    const std::wstring files[] = {
        Write("deep.xml", deep),
        Write("broken.xml", Library("<Fill>")),
        Write("empty.xml", ""),
        W(m_dir.File("missing.xml")),
    };
    // A new parser for each file makes sure the empty lists are the result of this load alone.
    for (const std::wstring& file : files)
    {
        CMaterialXMLParser parser;
        EXPECT_EQ(parser.Parse(file, m_listener), nullptr) << KorvexTest::N(file);
        EXPECT_FALSE(parser.HasData());
        EXPECT_TRUE(parser.GetFills().empty());
        KorvexUserData userData;
        EXPECT_FALSE(parser.GetUserData(L"", userData));
    }
}

// Reads a complete library from the test data, where the kinds of entries occur together and refer
// to one another.
TEST_F(MaterialLibraryFiles, TheLibraryFixture)
{
    CMaterialXMLParser parser;
    ASSERT_NE(parser.Parse(W(KorvexTest::DataFile("documents/material_library.xml")), m_listener), nullptr);
    EXPECT_TRUE(parser.HasData());
    EXPECT_EQ(parser.GetFills().size(), 2u);
    EXPECT_EQ(parser.GetMaterials().size(), 1u);
    ASSERT_EQ(parser.GetBuildingMaterials().size(), 2u);
    EXPECT_EQ(parser.GetBuildingMaterials()[1].name, "Mineral wool");
    // Exact comparison works because the text and the literal both round to the nearest double.
    EXPECT_EQ(parser.GetBuildingMaterials()[1].thermalConductivity, 0.039);
    ASSERT_EQ(parser.GetComposites().size(), 2u);
    const CompositeStruct& wall = parser.GetComposites()[0];
    EXPECT_EQ(wall.name, "ETICS wall 300");
    EXPECT_EQ(wall.type, 1);
    ASSERT_EQ(wall.skins.size(), 2u);
    // A skin names its material by the material's Index value, not by its position in the list.
    EXPECT_EQ(wall.skins[0].buildingMaterialIndex, parser.GetBuildingMaterials()[0].index);
    // One flag word alone: this is the 32 that is part of the 34 in the test of composite skins.
    EXPECT_EQ(wall.skins[1].flagBits, 32);
    EXPECT_EQ(wall.etics.anchors.size(), 2u);
    EXPECT_EQ(parser.GetProfiles().size(), 1u);
}
} // namespace
