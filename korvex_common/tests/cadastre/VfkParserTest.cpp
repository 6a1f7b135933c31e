/*
 * Feeds VFK texts to VfkParser and checks the resulting VfkData, the printed warnings and the SVG.
 * Most texts are put together from definition lines ("&B") and rows ("&D") and go through
 * ParseBytes; Parse is used where reading from disk matters. Rows are collected first, and
 * references between blocks are resolved and the data finalized after the last line, so a run that
 * fails or is stopped leaves the data unfinalized. Several tests recognise this by the missing
 * default building types. Drawings are compared byte for byte to show that two texts mean the same
 * map.
 */
#include "cadastre/VfkParser.h"
#include "CadastreTestSupport.h"
#include "cadastre/VfkData.h"
#include "ui/MKXProgressListener.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace CadastreTest;
using KorvexTest::W;

namespace
{
// Parses text and returns what the reader printed.
std::string ParsePrinting(const std::string& text, VfkData& data, bool& parsed)
{
    // The null listener means that no progress is reported and nothing can stop the run. The
    // result comes back through the reference, as the return value is taken by the printed text.
    testing::internal::CaptureStdout();
    parsed = VfkParser::ParseBytes(text, data, nullptr);
    return testing::internal::GetCapturedStdout();
}

// For tests that do not care about warnings: they are captured and dropped.
bool Parse(const std::string& text, VfkData& data)
{
    bool parsed = false;
    ParsePrinting(text, data, parsed);
    return parsed;
}

// One point, and a parcel boundary "L" between parcels A and B over the given SBP rows.
std::string OneBoundary(const std::vector<std::string>& sbpRows)
{
    // P1, P2 and P3 get the point indexes 0, 1 and 2, which the tests compare with. The text ends
    // in a line break, so a caller can append further lines to it.
    std::vector<std::string> lines = {SobrDefinition, "&DSOBR;P1;10;20", "&DSOBR;P2;11;21", "&DSOBR;P3;12;22",
                                      SbpDefinition};
    lines.insert(lines.end(), sbpRows.begin(), sbpRows.end());
    lines.push_back(HpDefinition);
    lines.push_back("&DHP;L;A;B;21900");
    return Vfk(lines);
}

// Asks for a stop at its first call by returning false, and keeps the last values it was given so
// that the test can check how progress is measured.
class StoppingListener : public MKXProgressListener
{
public:
    bool SetProgressValue(double value, double max, double) override
    {
        ++calls;
        lastValue = value;
        lastMax = max;
        return false;
    }
    double GetCurrentProgressPercentage() const override { return 0.0; }

    int calls = 0;
    double lastValue = 0.0;
    double lastMax = 0.0;
};
} // namespace

// Expected values are written out from the real file, so this test ties the reader to real data
// where the others use small made-up texts.
TEST(VfkParserBylanyTest, ReadsTheRealFileIntoItsMap)
{
    VfkData data;
    testing::internal::CaptureStdout();
    const bool parsed = VfkParser::Parse(W(BylanyPath), data, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no warnings for a complete file";
    ASSERT_TRUE(parsed);

    ASSERT_EQ(data.GetPoints().size(), 13u);
    // Point 313775708: SOURADNICE_Y 651225.68, SOURADNICE_X 1069521.5.
    EXPECT_DOUBLE_EQ(data.GetPoints()[0].x, -651225.68);
    // The columns are crossed and negated: SOURADNICE_Y becomes x and SOURADNICE_X becomes y, both
    // with the sign turned.
    EXPECT_DOUBLE_EQ(data.GetPoints()[0].y, -1069521.5);
    ASSERT_EQ(data.GetParcelBoundaries().size(), 13u);
    // HP 156008708 runs from point 313791708 (index 2) to 313813708 (index 9) between
    // parcels 92341708 and 92340708.
    const VfkBoundary& first = data.GetParcelBoundaries()[0];
    // Vertices hold positions in the point list, which follows the order of the SOBR rows; the ids
    // of the file are not kept in them.
    ASSERT_EQ(first.vertices.size(), 2u);
    EXPECT_EQ(first.vertices[0].pointIndex, 2);
    EXPECT_EQ(first.vertices[1].pointIndex, 9);
    EXPECT_EQ(first.vertices[0].code, VfkConnection_Line4);
    EXPECT_EQ(first.side1, "92341708");
    EXPECT_EQ(first.side2, "92340708");
    EXPECT_EQ(first.type, 21900);

    ASSERT_EQ(data.GetParcels().size(), 6u);
    const VfkParcel& parcel = data.GetParcels().at("92340708");
    EXPECT_EQ(parcel.boundaryIndexes.size(), 13u) << "it borders every boundary of the file";
    EXPECT_EQ(parcel.number.text, "") << "the file has no OP rows";
    // A neighbour that touches the building plot along a single boundary, the eleventh HP row.
    EXPECT_EQ(data.GetParcels().at("93243708").boundaryIndexes, std::vector<int32_t>{10});

    ASSERT_EQ(data.GetBuildings().size(), 1u);
    const VfkBuilding& building = data.GetBuildings().at("288172306");
    EXPECT_EQ(building.typeCode, 1);
    EXPECT_EQ(building.number.text, "4");
    EXPECT_EQ(building.outlineIndexes.size(), 13u);
    EXPECT_FALSE(building.chainBroken);
    // Building lines are stored apart from the parcel boundaries, so the same 13 stretches appear
    // in both lists.
    EXPECT_EQ(data.GetPolylines().size(), 13u);
    // Its outline closes on itself: 13 parts of 2 points give 14 points, first = last.
    VfkOutline outline;
    ASSERT_EQ(building.BuildOutline(data.GetPolylines(), data.GetPoints(), outline), 14);
    // These are pointers, so the outline returns to the very same point and not just to equal
    // coordinates.
    EXPECT_EQ(outline.points.front(), outline.points.back());

    EXPECT_EQ(data.GetBuildingTypes().size(), 6u) << "TYPBUD is defined without rows: the defaults";
    // The left and lower edges of the drawing: with y negated, the greatest y belongs to the
    // smallest SOURADNICE_X.
    EXPECT_DOUBLE_EQ(data.GetBoundingBox().minX, -651253.82);
    EXPECT_DOUBLE_EQ(data.GetBoundingBox().maxY, -1069515.68);
}

// A VFK text as its parts: the header lines, the blocks (a definition with the lines after
// it) and the end line.
struct VfkParts
{
    // Every line before the first definition; it has to stay in front when the blocks are moved.
    std::string header;
    std::vector<std::pair<std::string, std::string>> blocks; // name, text
    std::string end;
};

// Cuts a text at its definition lines and keeps each line whole, break included, so JoinBlocks can
// restore it byte for byte. Lines go to whichever part is current: the header at first, then the
// latest block, and the end part from "&K" on.
VfkParts SplitIntoBlocks(const std::string& text)
{
    VfkParts parts;
    std::string* current = &parts.header;
    for (size_t start = 0; start < text.size();)
    {
        // Includes the line break. For a last line without one, find gives npos and the minimum
        // picks size - 1: "ab" has size 2, so next is min(npos, 1) + 1 = 2, the end of the text.
        const size_t next = std::min(text.find('\n', start), text.size() - 1) + 1;
        const std::string line = text.substr(start, next - start);
        if (line.rfind("&B", 0) == 0)
        {
            // The name lies between "&B" and the first semicolon: in "&BSOBR;ID N30" that is at 6,
            // so 6 - 2 = 4 characters from position 2 give "SOBR".
            parts.blocks.emplace_back(line.substr(2, line.find(';') - 2), "");
            // Taken anew after each emplace_back, because a growing vector moves its blocks and
            // would leave an older pointer dangling.
            current = &parts.blocks.back().second;
        }
        else if (line.rfind("&K", 0) == 0)
            current = &parts.end;
        *current += line;
        start = next;
    }
    return parts;
}

// The inverse of SplitIntoBlocks as long as the blocks keep their order. Header and end line stay
// at their places whatever is moved between them.
std::string JoinBlocks(const VfkParts& parts)
{
    std::string text = parts.header;
    for (const auto& block : parts.blocks)
        text += block.second;
    return text + parts.end;
}

// The block of that name moved to the front or to the back.
void MoveBlock(VfkParts& parts, const std::string& name, bool toFront)
{
    // Finds the first block of that name; a second one with the same name would stay where it is.
    const auto found = std::find_if(parts.blocks.begin(), parts.blocks.end(),
                                    [&name](const auto& block) { return block.first == name; });
    ASSERT_NE(found, parts.blocks.end()) << name;
    // Copied before the erase, which makes the iterator invalid.
    const auto block = *found;
    parts.blocks.erase(found);
    // begin() and end() are asked for after the erase, so they are valid for the shortened list.
    parts.blocks.insert(toFront ? parts.blocks.begin() : parts.blocks.end(), block);
}

// Parses the text, requires a run without warnings and with at least one parcel, and returns the
// bytes of the SVG written to path. An empty string stands for a failure.
std::string Drawing(const std::string& text, const std::string& path)
{
    VfkData data;
    bool parsed = false;
    const std::string printed = ParsePrinting(text, data, parsed);
    // EXPECT and an early return, since the ASSERT macros need a function returning void.
    EXPECT_TRUE(parsed);
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(data.GetParcels().empty());
    if (!parsed || !VfkParser::WriteSvg(data, W(path), 1, false, 0.0, 0.0))
        return "";
    return KorvexTest::ReadFileBytes(path);
}

// Rows refer to points, lines and parcels of other blocks; the references are resolved
// once the whole file is read, so the order of the blocks does not change the drawing.
TEST(VfkParserTest, AnyBlockOrderGivesTheSameDrawing)
{
    // The real file has two blocks moved; the hand-made one is turned round completely, which also
    // puts labels ahead of the shapes they belong to.
    const struct
    {
        const char* name;
        std::string text;
        bool reverse; // all blocks in reverse order
        std::vector<const char*> toFront, toBack;
    } cases[] = {
        {"real file: HP first, SOBR last", KorvexTest::ReadFileBytes(BylanyPath), false, {"HP"}, {"SOBR"}},
        {"every block reversed: OP before HP, OB before SBP",
         KorvexTest::ReadFileBytes(KorvexTest::DataFile("cadastre/two_parcels_and_a_house.vfk")),
         true,
         {},
         {}},
    };
    KorvexTest::TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        VfkParts parts = SplitIntoBlocks(c.text);
        // Proves that splitting loses nothing, so a later difference can come from the new order
        // alone.
        ASSERT_EQ(JoinBlocks(parts), c.text);
        if (c.reverse)
            std::reverse(parts.blocks.begin(), parts.blocks.end());
        for (const char* name : c.toFront)
            MoveBlock(parts, name, true);
        for (const char* name : c.toBack)
            MoveBlock(parts, name, false);
        const std::string reordered = JoinBlocks(parts);
        // Guards the test itself: if a fixture changed so that these blocks were no longer out of
        // order, the comparison below would prove nothing.
        ASSERT_GT(reordered.find("&BSOBR"), reordered.find("&BSBP")) << "points after the lines naming them";
        ASSERT_GT(reordered.find("&BSBP"), reordered.find("&BHP"))
            << "lines after the boundaries naming them";
        const std::string original = Drawing(c.text, dir.File("original.svg"));
        // Two failed drawings would both be empty and so equal; a path in the original rules that
        // out.
        ASSERT_NE(original.find("<path"), std::string::npos);
        EXPECT_EQ(Drawing(reordered, dir.File("reordered.svg")), original);
    }
}

TEST(VfkParserTest, SoilUnitLabelsMayComeBeforeTheirBoundaries)
{
    // Two points of the soil-unit boundary "S". The SBM rows carry their own coordinates, so no
    // SOBR block is needed.
    const std::vector<std::string> points = {
        "&BSBM;SOURADNICE_Y N10.2;SOURADNICE_X N10.2;PORADOVE_CISLO_BODU "
        "N38;HBPEJ_ID N30",
        "&DSBM;1;2;1;S", "&DSBM;3;4;2;S"};
    const std::vector<std::string> boundary = {"&BHBPEJ;ID N30;BPEJ_KOD_HRANICE_1 T5;BPEJ_KOD_HRANICE_2 T5",
                                               "&DHBPEJ;S;\"53800\";\"53801\""};
    const std::vector<std::string> label = {"&BOBPEJ;BPEJ_KOD T5;TEXT T255", "&DOBPEJ;\"53801\";\"5.38.01\""};
    // The same three blocks forwards and backwards; in the second order the label names a unit
    // that no boundary has introduced yet.
    for (const auto& order : {std::vector<std::vector<std::string>>{points, boundary, label},
                              std::vector<std::vector<std::string>>{label, boundary, points}})
    {
        std::vector<std::string> lines;
        for (const auto& block : order)
            lines.insert(lines.end(), block.begin(), block.end());
        VfkData data;
        ASSERT_TRUE(Parse(Vfk(lines), data));
        ASSERT_EQ(data.GetBpejBoundaries().size(), 1u);
        EXPECT_EQ(data.GetBpejBoundaries()[0].vertices.size(), 2u);
        // "53801" is the second side of the boundary. Boundary and label must end up in one entry,
        // whichever was read first.
        ASSERT_EQ(data.GetBpejs().count("53801"), 1u);
        ASSERT_EQ(data.GetBpejs().at("53801").labels.size(), 1u);
        EXPECT_EQ(data.GetBpejs().at("53801").labels[0].text, "5.38.01");
    }
}

TEST(VfkParserTest, BlockCodesAreTheKnownNamesExactly)
{
    // Code 0 stands for a block the reader does not know. The last entries show that a match needs
    // the same case and length: "sobr", "SOBRX" and "SBP " with its trailing blank all give 0.
    const std::pair<const char*, int> cases[] = {
        {"KATUZE", 10},  {"SOBR", 101}, {"SBP", 102},   {"SBM", 103},   {"HP", 113},     {"OP", 114},
        {"OB", 125},     {"DPM", 136},  {"HBPEJ", 157}, {"OBPEJ", 158}, {"TYPBUD", 200}, {"BUD", 210},
        {"OBDEBO", 230}, {"", 0},       {"sobr", 0},    {"SOBRX", 0},   {"SBP ", 0},     {"PAR", 0},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(VfkParser::GetBlockCode(name), code) << name;
}

TEST(VfkParserTest, IdHashIsTheFnvLikeHashOfTheBytes)
{
    // With no bytes to mix in, the start value comes back unchanged.
    EXPECT_EQ(VfkParser::HashId(""), 2166136261u);
    // One step by hand: 2166136261 * 16777619 mod 2^64, xor 'A'.
    EXPECT_EQ(VfkParser::HashId("A"), (uint64_t(2166136261u) * 16777619u) ^ uint64_t('A'));
    // A byte from 0x80 up enters sign-extended.
    EXPECT_EQ(VfkParser::HashId("\xE1"), (uint64_t(2166136261u) * 16777619u) ^ uint64_t(int64_t(-31)));
    // The multiplication before each xor makes the hash depend on the order of the bytes, not just
    // on which ones occur.
    EXPECT_NE(VfkParser::HashId("12"), VfkParser::HashId("21"));
}

// One value of the PARAMETRY_SPOJENI column, quotes included where the file would have them, with
// the vertex code and parameter expected from it. The name becomes part of the test's name.
struct ConnectionCase
{
    const char* name;
    const char* value;
    int32_t code;
    double parameter;
};

// GoogleTest finds this overload by its name and argument type; without it a failing case would be
// shown as raw bytes.
void PrintTo(const ConnectionCase& c, std::ostream* out)
{
    *out << "PARAMETRY_SPOJENI [" << c.value << "]";
}

class VfkConnectionTest : public testing::TestWithParam<ConnectionCase>
{
};

TEST_P(VfkConnectionTest, ParametersGiveTheVertexCode)
{
    const ConnectionCase& c = GetParam();
    VfkData data;
    // The two empty fields are OB_ID and DPM_ID, so the value lands in the sixth column and the
    // row belongs to line "L" alone.
    ASSERT_TRUE(Parse(OneBoundary({std::string("&DSBP;P1;1;L;;;") + c.value}), data));
    ASSERT_EQ(data.GetParcelBoundaries().size(), 1u);
    const VfkVertex& vertex = data.GetParcelBoundaries()[0].vertices.at(0);
    EXPECT_EQ(vertex.code, c.code);
    EXPECT_DOUBLE_EQ(vertex.parameter, c.parameter);
}

// A 15 followed by a parameter becomes 152, while a bare 15 stays 15. Missing, unknown and
// oversized codes all become 17, with parameter 0. In "15.5" the fraction is not a parameter: the
// code is 15 and the parameter stays 0.
const ConnectionCase ConnectionCases[] = {
    {"QuotedCodeAndParameter", "\"15 12.5\"", 152, 12.5},
    {"UnquotedCodeAndParameter", "15 12.5", 152, 12.5},
    {"CodeWithoutParameter", "\"15\"", 15, 0.0},
    {"FractionalCode", "\"15.5\"", 15, 0.0},
    {"EmptyQuotes", "\"\"", 17, 0.0},
    {"NoValue", "", 17, 0.0},
    {"UnknownCode", "\"7\"", 17, 0.0},
    {"KnownSmallCode", "\"3\"", 3, 0.0},
    {"LeadingBlank", "\" 16\"", 16, 0.0},
    {"CodeEleven", "\"11\"", 11, 0.0},
    {"CodeBeyondInt32", "\"99999999999\"", 17, 0.0},
};

// Test names may hold letters and digits and must differ from each other, so new cases need names
// without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Values, VfkConnectionTest, testing::ValuesIn(ConnectionCases),
                         [](const testing::TestParamInfo<ConnectionCase>& info) { return info.param.name; });

TEST(VfkParserTest, MissingOrdinalsBecomeFillersThatFinalizeDropsWithAWarning)
{
    // Ordinals 1, 2 and 4: the gap at 3 becomes a filler at position 2, counted from 0.
    const std::vector<std::string> rows = {"&DSBP;P1;1;L;;;", "&DSBP;P2;2;L;;;", "&DSBP;P3;4;L;;;"};
    {
        // A broken definition after the HP row ends the run before its references are
        // resolved: no boundary is stored.
        VfkData data;
        // The appended definition lacks the coordinate columns. OneBoundary ends in a line break,
        // so it starts a line of its own.
        ASSERT_FALSE(Parse(OneBoundary(rows) + "&BSOBR;ID N30\n", data));
        EXPECT_TRUE(data.GetParcelBoundaries().empty());
    }
    VfkData data;
    bool parsed = false;
    const std::string printed = ParsePrinting(OneBoundary(rows), data, parsed);
    ASSERT_TRUE(parsed);
    // The position and both parcel ids are reported, so the gap can be found in the file.
    EXPECT_EQ(printed, "[Warning]: Parcel border polyline point missing (point index = 2, parcel ID1 = A, "
                       "parcel ID2 = B)\n");
    const std::vector<VfkVertex>& vertices = data.GetParcelBoundaries()[0].vertices;
    ASSERT_EQ(vertices.size(), 3u);
    // P3 moved from position 3 to 2 when the filler went; its point index is 2 because it is the
    // third SOBR row.
    EXPECT_EQ(vertices[2].pointIndex, 2);
}

TEST(VfkParserTest, RowsAreSortedByOrdinalAndTheLaterRowWins)
{
    VfkData data;
    // P3 takes ordinal 2 first and P2 replaces it there, so the line runs from P1 to P2. The rows
    // with ordinals 0 and -5 are read without ending the run.
    ASSERT_TRUE(Parse(OneBoundary({"&DSBP;P3;2;L;;;", "&DSBP;P1;1;L;;;", "&DSBP;P2;2;L;;;", "&DSBP;P1;0;L;;;",
                                   "&DSBP;P1;-5;L;;;"}),
                      data));
    const std::vector<VfkVertex>& vertices = data.GetParcelBoundaries()[0].vertices;
    ASSERT_EQ(vertices.size(), 2u) << "ordinals below 1 place nothing";
    EXPECT_EQ(vertices[0].pointIndex, 0);
    EXPECT_EQ(vertices[1].pointIndex, 1);
}

TEST(VfkParserTest, OneRowCanBelongToParcelBuildingAndMapLines)
{
    VfkData data;
    // The SBP row names the boundary L, the building line O and the map line M at once, and each
    // of them gets a vertex at P1. The two DPM rows differ in their code alone.
    ASSERT_TRUE(Parse(
        Vfk({SobrDefinition, "&DSOBR;P1;1;2", SbpDefinition, "&DSBP;P1;1;L;O;M;\"4\"", HpDefinition,
             "&DHP;L;A;A;21900", "&BOB;ID N30;BUD_ID N30;OBRBUD_TYPE T10;TYPPPD_KOD N10", "&DOB;O;B;\"OB\";0",
             "&BDPM;ID N30;DPM_TYPE T10;TYPPPD_KOD N10", "&DDPM;M;\"X\";21800", "&DDPM;M;\"X\";21801"}),
        data));
    EXPECT_EQ(data.GetParcels().at("A").boundaryIndexes, (std::vector<int32_t>{0, 0})) << "both sides name A";
    // The index counts building polylines, not parcel boundaries: each kind of line has a list of
    // its own, and all three start at 0.
    EXPECT_EQ(data.GetBuildings().at("B").outlineIndexes, std::vector<int32_t>{0});
    ASSERT_EQ(data.GetMapLines().size(), 1u) << "only code 21800 is an inner-drawing line";
    EXPECT_EQ(data.GetMapLines()[0].type, 21800);
    EXPECT_EQ(data.GetMapLines()[0].vertices.at(0).pointIndex, 0);
}

TEST(VfkParserTest, LineBreaksDoNotChangeTheModel)
{
    const std::string lf =
        KorvexTest::ReadFileBytes(KorvexTest::DataFile("cadastre/two_parcels_and_a_house.vfk"));
    ASSERT_NE(lf.find('\n'), std::string::npos);
    std::string crlf;
    // Every LF becomes CR LF, so the two texts differ in their breaks and in nothing else.
    for (const char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Cuts the last character, which relies on the fixture ending in a line break.
    const std::string noFinalBreak = lf.substr(0, lf.size() - 1);

    KorvexTest::TempDir dir;
    std::vector<std::string> drawings;
    // LF and CR LF, each with and without a break after the last line.
    for (const std::string& text : {lf, crlf, noFinalBreak, crlf.substr(0, crlf.size() - 2)})
    {
        VfkData data;
        ASSERT_TRUE(Parse(text, data));
        EXPECT_EQ(data.GetParcels().size(), 2u);
        EXPECT_EQ(data.GetMapLabels().size(), 1u);
        // Numbered by the drawings made so far, 0 to 3, so that no variant overwrites another's
        // file.
        const std::string path = dir.File("map" + std::to_string(drawings.size()) + ".svg");
        ASSERT_TRUE(VfkParser::WriteSvg(data, W(path), 1, false, 0.0, 0.0));
        drawings.push_back(KorvexTest::ReadFileBytes(path));
    }
    for (size_t i = 1; i < drawings.size(); ++i)
        EXPECT_EQ(drawings[i], drawings[0]) << "variant " << i;
}

TEST(VfkParserTest, TheCodePageConvertsEveryText)
{
    // The byte E1 is used both as a parcel id and as a text, which lets the test tell apart what
    // is converted and what is kept.
    const std::vector<std::string> body = {SobrDefinition,
                                           "&DSOBR;P1;1;2",
                                           SbpDefinition,
                                           "&DSBP;P1;1;L;;;",
                                           HpDefinition,
                                           "&DHP;L;\xE1;;0",
                                           "&BOP;PAR_ID N30;OPAR_TYPE T10;TYPPPD_KOD N10;TEXT T255",
                                           "&DOP;\xE1;\"PC\";0;\"\xE1\"",
                                           "&BDPM;ID N30;DPM_TYPE T10;TYPPPD_KOD N10;TEXT T255",
                                           "&DDPM;D;\"TPP\";0;\"\xE1\"",
                                           "&BTYPBUD;KOD N1;NAZEV T60;ZKRATKA T9",
                                           "&DTYPBUD;7;\"\xBE\";\"\xF8\""};
    // In ISO 8859-2 the byte E1 is "á" (C3 A1 in UTF-8) and BE is "ž" (C5 BE). With a UTF-8
    // header, or none that names a code page, the bytes are taken as they stand, even where they
    // are not valid UTF-8.
    const struct
    {
        const char* header;
        const char* mapText;
        const char* typeName;
    } cases[] = {
        {"&HCODEPAGE;\"WE8ISO8859P2\"", "\xC3\xA1", "\xC5\xBE"},
        {"&HCODEPAGE;\"UTF-8\"", "\xE1", "\xBE"},
        {"&HVERZE;\"3.0\"", "\xE1", "\xBE"},
    };
    for (const auto& c : cases)
    {
        // The code page line goes first, ahead of every text it applies to.
        std::vector<std::string> lines = {c.header};
        lines.insert(lines.end(), body.begin(), body.end());
        VfkData data;
        ASSERT_TRUE(Parse(Vfk(lines), data)) << c.header;
        ASSERT_EQ(data.GetMapLabels().size(), 1u);
        EXPECT_EQ(data.GetMapLabels()[0].text, c.mapText) << c.header;
        EXPECT_EQ(data.GetBuildingTypes().at(7).name, c.typeName) << c.header;
        EXPECT_EQ(data.GetBuildingTypes().size(), 1u) << "rows of TYPBUD replace the defaults";
        // The key is the unconverted byte in all three cases: ids are compared as the file has
        // them, and just the texts are converted.
        EXPECT_EQ(data.GetParcels().at("\xE1").number.text, c.mapText) << "the parcel number as the map text";
    }
}

// Parcel numbers and soil-unit labels carry letters in the file's code page as the map
// texts do ("12/1\u010d"): converted alike from ISO 8859-2 and from Windows-1250, whose
// bytes differ for most of them, and drawn as read (xmllint reads the drawing).
TEST(VfkParserTest, ParcelNumbersAndSoilUnitsConvertFromTheFilesCodePage)
{
    KorvexTest::TempDir dir;
    // The letter "š", for one, is B9 in ISO 8859-2 and 9A in Windows-1250, yet both files must
    // give C5 A1. Reading one code page as the other would fail here.
    for (const char* fixture : {"parcel_numbers_in_latin2.vfk", "parcel_numbers_in_cp1250.vfk"})
    {
        SCOPED_TRACE(fixture);
        VfkData data;
        testing::internal::CaptureStdout();
        const bool parsed = VfkParser::Parse(W(KorvexTest::DataFile(std::string("cadastre/") + fixture)), data, nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(parsed);
        const VfkParcel& parcel = data.GetParcels().at("501");
        EXPECT_EQ(parcel.number.text, "12/1\xC4\x8D");
        // The parcel has a second number, which is kept apart from the main one and converted as
        // well.
        ASSERT_EQ(parcel.furtherNumbers.size(), 1u);
        EXPECT_EQ(parcel.furtherNumbers[0].text, "\xC5\xA0\xC5\xBE");
        ASSERT_EQ(data.GetBpejs().at("53801").labels.size(), 1u);
        EXPECT_EQ(data.GetBpejs().at("53801").labels[0].text, "5.38.01 \xC5\xA1\xC3\xA1");
        ASSERT_EQ(data.GetMapLabels().size(), 1u);
        EXPECT_EQ(data.GetMapLabels()[0].text, "Ba\xC5\xA1ta");

        const std::string svg = dir.File("drawing.svg");
        ASSERT_TRUE(VfkParser::WriteSvg(data, W(svg), 1, false, 0, 0));
        ASSERT_EQ(XmlLintComplaint(svg), "");
        for (const char* text : {"12/1\xC4\x8D", "\xC5\xA0\xC5\xBE", "5.38.01 \xC5\xA1\xC3\xA1"})
            EXPECT_EQ(XPath(svg, std::string("count(//*[local-name()='text'][normalize-space(.)='") + text + "'])"), "1")
                << text;
    }
}

TEST(VfkParserTest, RowsFollowTheLatestDefinition)
{
    VfkData data;
    // The columns of a row come from the last "&B" line, and the name in the row itself is not
    // looked at. PAR is a block the reader does not use, so the first row is passed over although
    // it is called SOBR.
    ASSERT_TRUE(Parse(Vfk({"&BPAR;ID N30", "&DSOBR;P1;1;2", SobrDefinition, "&DSOBR;P2;3;4",
                           "&BSBP;BP_ID N30;PORADOVE_CISLO_BODU N38;HP_ID N30", "&DSOBR;P2;1;L", HpDefinition,
                           "&DHP;L;A;;0", "&DUNKNOWN;x"}),
                      data));
    ASSERT_EQ(data.GetPoints().size(), 1u) << "the SOBR row under PAR is read over";
    EXPECT_DOUBLE_EQ(data.GetPoints()[0].x, -3.0);
    // Read with the SBP columns, "&DSOBR;P2;1;L" means point P2 at ordinal 1 of line L, which the
    // HP row then turns into a boundary of A. The closing UNKNOWN row adds none.
    ASSERT_EQ(data.GetParcelBoundaries().size(), 1u) << "the row named SOBR under SBP is an SBP row";
}

TEST(VfkParserTest, LabelsAndNumbersNeedWhatTheyReferTo)
{
    // Used twice below, since the blocks in between replace the current definition and further OP
    // rows need their own again.
    const std::string op = "&BOP;PAR_ID N30;OPAR_TYPE T10;TYPPPD_KOD N10;TEXT T255;UHEL N10.4;SOURADNICE_Y "
                           "N10.2;SOURADNICE_X N10.2";
    VfkData data;
    // The first number comes before the boundary that makes the parcel, and is replaced by
    // the later one.
    ASSERT_TRUE(Parse(Vfk({op, "&DOP;A;\"PC\";0;\"early\";0;0;0", SobrDefinition, "&DSOBR;P1;1;2",
                           SbpDefinition, "&DSBP;P1;1;L;;;", HpDefinition, "&DHP;L;A;;0", op,
                           "&DOP;A;\"PC\";0;\"1/2\";100;5;6", "&DOP;A;\"PPC\";0;\"3\";0;0;0",
                           "&DOP;A;\"SPC\";1033;\"\";50;7;8", "&DOP;A;\"SPC\";1034;\"\";50;7;8",
                           "&DOP;A;\"ZDP\";304;\"\";0;9;10", "&DOP;Z;\"PC\";0;\"none\";0;0;0"}),
                      data));
    // The number for Z does not create a parcel: that takes a boundary naming it.
    ASSERT_EQ(data.GetParcels().size(), 1u);
    const VfkParcel& parcel = data.GetParcels().at("A");
    EXPECT_EQ(parcel.number.text, "1/2");
    // A full turn is 400 gons or 360 degrees, so 100 gons * 0.9 = 90.
    EXPECT_FLOAT_EQ(parcel.number.angle, 90.0f) << "gons to degrees";
    // Label positions are crossed and negated as points are: SOURADNICE_Y 5 gives x = -5 and
    // SOURADNICE_X 6 gives y = -6.
    EXPECT_DOUBLE_EQ(parcel.number.x, -5.0);
    EXPECT_DOUBLE_EQ(parcel.number.y, -6.0);
    ASSERT_EQ(parcel.furtherNumbers.size(), 1u);
    EXPECT_EQ(parcel.furtherNumbers[0].text, "3");
    ASSERT_EQ(parcel.arrows.size(), 1u) << "only code 1033 is an arrow";
    // Arrows turn by the same rule: 50 gons * 0.9 = 45 degrees.
    EXPECT_FLOAT_EQ(parcel.arrows[0].angle, 45.0f);
    EXPECT_DOUBLE_EQ(parcel.arrows[0].x, -7.0);
    EXPECT_EQ(parcel.landUseSymbol.code, 304);
}

TEST(VfkParserTest, ShortRowsReadMissingColumnsAsEmpty)
{
    // The second SBP row is cut before its HP_ID: it belongs to no line (it would take
    // "L" again from the row before if fields were left over).
    VfkData data;
    ASSERT_TRUE(Parse(OneBoundary({"&DSBP;P1;1;L;;;", "&DSBP;P2;2"}), data));
    EXPECT_EQ(data.GetParcelBoundaries()[0].vertices.size(), 1u);
    // Fields past 64 are dropped, not crashed on.
    std::string longRow = "&DSBP;P2;2;L";
    // With the three fields before them the row has 203. The columns needed here stand at its
    // start, so dropping the tail costs nothing.
    for (int i = 0; i < 200; ++i)
        longRow += ";x";
    VfkData longData;
    ASSERT_TRUE(Parse(OneBoundary({"&DSBP;P1;1;L;;;", longRow}), longData));
    // The overlong row still counts: P2 is placed at ordinal 2.
    EXPECT_EQ(longData.GetParcelBoundaries()[0].vertices.size(), 2u);
}

TEST(VfkParserTest, BadInputEndsTheRunWithFalse)
{
    // The first group of cases lacks a needed column or spells it in another case; the last two
    // are well-formed rows with a reference or an ordinal that cannot be met. Gaps between
    // ordinals are filled up, so 2000000000 would ask for some two billion fillers if it were
    // accepted.
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty file", ""},
        {"SOBR without SOURADNICE_X", Vfk({"&BSOBR;ID N30;SOURADNICE_Y N10.2"})},
        {"SBP without PORADOVE_CISLO_BODU", Vfk({"&BSBP;BP_ID N30;HP_ID N30"})},
        {"HP without PAR_ID_2", Vfk({"&BHP;ID N30;PAR_ID_1 N30;TYPPPD_KOD N10"})},
        {"BUD without TYPBUD_KOD", Vfk({"&BBUD;ID N30"})},
        {"column name differs in case", Vfk({"&BOBDEBO;bud_id N30"})},
        {"unknown point", OneBoundary({"&DSBP;P9;1;L;;;"})},
        {"ordinal beyond what the file can hold", OneBoundary({"&DSBP;P1;2000000000;L;;;"})},
    };
    for (const auto& c : cases)
    {
        VfkData data;
        EXPECT_FALSE(Parse(c.text, data)) << c.what;
        // Finalize adds six default types when there are none, so an empty list shows that it did
        // not run.
        EXPECT_TRUE(data.GetBuildingTypes().empty()) << c.what << ": not finalized";
    }
}

TEST(VfkParserTest, AFileReferredToOverAndOverIsRefused)
{
    // One line of 50 points copied by every HP row: the copies would outgrow the file
    // many times over.
    std::vector<std::string> lines = {SobrDefinition, "&DSOBR;P;1;2", SbpDefinition};
    for (int i = 1; i <= 50; ++i)
        lines.push_back("&DSBP;P;" + std::to_string(i) + ";L;;;");
    lines.push_back(HpDefinition);
    // 2000 rows of 12 bytes would copy the 50 points to 100,000 vertices out of a text of roughly
    // 25 KB. Each row is valid by itself; it is their sum that is refused.
    for (int i = 0; i < 2000; ++i)
        lines.push_back("&DHP;L;A;;0");
    VfkData data;
    EXPECT_FALSE(Parse(Vfk(lines), data));
}

TEST(VfkParserTest, FilesReadInChunksGiveTheModelOfTheirBytes)
{
    // Files are read 16 MiB at a time: a CR LF split between two chunks (after lines
    // that end in CR alone) must stay one line break, and a line longer than a chunk
    // one line.
    constexpr size_t Chunk = size_t(16) * 1024 * 1024;
    const std::string definition = SobrDefinition;
    // The parts add up to Chunk - 1 bytes with the definition behind them: 4 for "&HA;", the
    // filling, 1 for CR and the definition. The next CR is then the last byte of the first chunk,
    // and its LF the first byte of the second.
    std::string text = "&HA;" + std::string(Chunk - 1 - definition.size() - 1 - 4, 'x') + "\r";
    text += definition + "\r\n";
    ASSERT_EQ(text[Chunk - 1], '\r');
    // The "&HB" line is longer than a whole chunk, so it spans at least one chunk border wherever
    // it starts. The row after it shows that reading goes on at the right place.
    text += "&DSOBR;P1;1;2\r\n&HB;" + std::string(Chunk + 100, 'y') + "\r\n&DSOBR;P2;3;4\r\n&K";

    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("chunks.vfk"), text);
    VfkData fromFile;
    ASSERT_TRUE(VfkParser::Parse(W(dir.File("chunks.vfk")), fromFile, nullptr));
    // The same bytes parsed from memory, without any chunks, as the measure for the file.
    VfkData fromBytes;
    ASSERT_TRUE(Parse(text, fromBytes));
    // The second point would be missing if the split break or the long line had upset the reading.
    ASSERT_EQ(fromFile.GetPoints().size(), 2u) << "no empty row between CR and LF";
    ASSERT_EQ(fromBytes.GetPoints().size(), 2u);
    EXPECT_DOUBLE_EQ(fromFile.GetPoints()[1].x, -3.0);
}

TEST(VfkParserTest, MissingAndUnreadableFilesGiveFalse)
{
    KorvexTest::TempDir dir;
    VfkData data;
    // None of the three runs finds a line to read, so one VfkData can serve them all.
    EXPECT_FALSE(VfkParser::Parse(W(dir.File("missing.vfk")), data, nullptr));
    KorvexTest::WriteFileBytes(dir.File("empty.vfk"), "");
    EXPECT_FALSE(VfkParser::Parse(W(dir.File("empty.vfk")), data, nullptr));
    EXPECT_FALSE(VfkParser::Parse(W(dir.Path()), data, nullptr)) << "a folder";
}

TEST(VfkParserTest, AListenerThatStopsEndsTheRunUnfinalized)
{
    std::vector<std::string> lines = {SobrDefinition};
    for (int i = 0; i < 1500; ++i)
        lines.push_back("&DSOBR;P" + std::to_string(i) + ";1;2");
    const std::string text = Vfk(lines);
    StoppingListener listener;
    VfkData data;
    EXPECT_FALSE(VfkParser::ParseBytes(text, data, &listener));
    // A single call: once the listener has returned false it is not asked again.
    EXPECT_EQ(listener.calls, 1);
    EXPECT_GT(listener.lastValue, 0.0);
    // Progress is counted in bytes, with the size of the text as its maximum.
    EXPECT_DOUBLE_EQ(listener.lastMax, static_cast<double>(text.size()));
    EXPECT_EQ(data.GetPoints().size(), 998u) << "lines 2 to 999 are read; the run stops at line 1000";
    EXPECT_TRUE(data.GetBuildingTypes().empty());
    // The points read so far stay in the data, but the box is computed by Finalize, which a
    // stopped run does not reach.
    EXPECT_TRUE(data.GetBoundingBox().IsEmpty());
}
