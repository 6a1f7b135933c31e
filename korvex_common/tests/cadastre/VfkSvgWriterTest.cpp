/*
 * Builds small cadastre models in memory, writes them as SVG drawings and checks the result as raw
 * text and through XPath queries. The fixture's write helper finalizes the model, writes it to one
 * fixed path, has xmllint check the file and returns its bytes. The XPath queries read that same
 * path, so they see whatever was written last. The tests cover the view box and origin, text
 * alignment and rotation, layer selection by type code, ring and arc geometry, and escaping. The
 * last test makes writes fail and checks that the previous drawing survives.
 */
#include "CadastreTestSupport.h"
#include "cadastre/VfkData.h"
#include "cadastre/VfkParser.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace CadastreTest;
using KorvexTest::W;

namespace
{
// Every vertex gets the same connection code and a third value of 0.0. Tests that need a mixed
// polyline build it here and then overwrite single vertices, as the arc and radius circle cases
// do.
std::vector<VfkVertex> Line(std::initializer_list<int32_t> points, int32_t code = VfkConnection_Line4)
{
    std::vector<VfkVertex> vertices;
    for (const int32_t point : points)
        vertices.push_back({point, code, 0.0});
    return vertices;
}

// The defaults describe a plain text: no rotation, reference point 1 (start and baseline) and code
// 0. The symbol cases pass an empty text together with a non-zero code.
VfkLabel Label(const std::string& text, double x, double y, float angle = 0.0f, int32_t referencePoint = 1,
               int32_t code = 0)
{
    VfkLabel label;
    label.text = text;
    label.x = x;
    label.y = y;
    label.angle = angle;
    label.referencePoint = referencePoint;
    label.code = code;
    return label;
}

class VfkSvgWriterTest : public testing::Test
{
protected:
    void SetUp() override { CADASTRE_REQUIRE_XMLLINT(); }

    // Finalizes the model, writes it and checks it with xmllint; returns the document.
    std::string Write(VfkData& data, bool originAtCentre = false)
    {
        // Finalize may print, and the capture keeps that out of the test log. The capture has to
        // be ended before the next one starts, so both calls stay paired around Finalize.
        testing::internal::CaptureStdout();
        data.Finalize();
        testing::internal::GetCapturedStdout();
        // The fixed arguments can be recognised in the output: 7 comes back as units="7", and 1.5
        // and -2.25 as the origin, unless the caller asks for the centre.
        EXPECT_TRUE(VfkParser::WriteSvg(data, W(Path()), 7, originAtCentre, 1.5, -2.25));
        EXPECT_EQ(XmlLintComplaint(Path()), "");
        return KorvexTest::ReadFileBytes(Path());
    }

    // Each Write in a test replaces this one file. A test that writes twice must finish its XPath
    // queries on the first drawing before the second Write.
    std::string Path() const { return m_dir.File("map.svg"); }

    KorvexTest::TempDir m_dir;
};
} // namespace

TEST_F(VfkSvgWriterTest, AModelWithoutPointsGetsAnEmptyBoxAndOnlySymbols)
{
    VfkData data;
    // Centring is requested, so the origin is the centre of an empty box, 0.00 0.00, and not the
    // 1.50 -2.25 that Write passes.
    const std::string svg = Write(data, true);
    EXPECT_NE(svg.find("viewBox=\"0.00 0.00 0.00 0.00\""), std::string::npos) << svg.substr(0, 400);
    EXPECT_NE(svg.find("units=\"7\" origin=\"0.00 0.00\""), std::string::npos);
    EXPECT_EQ(XPath(Path(), "count(//*[local-name()='g'])"), "9");
    EXPECT_EQ(XPath(Path(), "count(//*[local-name()='symbol'])"), "22");
    EXPECT_EQ(XPath(Path(), "count(//*[local-name()='path' or local-name()='text' or local-name()='use'])"),
              "11")
        << "only the symbols' own paths";
    // The document ends directly with the closing tag, with no newline after it.
    EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
    EXPECT_EQ(svg.find('\r'), std::string::npos);
}

TEST_F(VfkSvgWriterTest, TheGivenOriginIsWrittenUnlessCentred)
{
    VfkData data;
    data.AddPoint(-10, 20);
    data.AddPoint(30, 21);
    const std::string svg = Write(data);
    // The box is minimum x, minimum y, width and height: the points (-10, 20) and (30, 21) give a
    // width of 30 - (-10) = 40 and a height of 21 - 20 = 1.
    EXPECT_NE(svg.find("viewBox=\"-10.00 20.00 40.00 1.00\""), std::string::npos);
    EXPECT_NE(svg.find("units=\"7\" origin=\"1.50 -2.25\""), std::string::npos);
    // The centre is ((-10 + 30) / 2, (20 + 21) / 2) = (10, 20.5). This second Write finalizes the
    // same model again, which must leave its extent unchanged.
    EXPECT_NE(Write(data, true).find("origin=\"10.00 20.50\""), std::string::npos);
}

TEST_F(VfkSvgWriterTest, ReferencePointsAlignTexts)
{
    // Points 1 to 9 form a grid: the anchor runs start, middle, end within each group of three,
    // and the baseline changes from group to group. Values outside 1 to 9, such as 0, 10 and -1,
    // fall back to middle and middle.
    const struct
    {
        int32_t referencePoint;
        const char* anchor;
        const char* baseline;
    } cases[] = {
        {1, "start", "baseline"}, {2, "middle", "baseline"}, {3, "end", "baseline"},
        {4, "start", "hanging"},  {5, "middle", "hanging"},  {6, "end", "hanging"},
        {7, "start", "middle"},   {8, "middle", "middle"},   {9, "end", "middle"},
        {0, "middle", "middle"},  {10, "middle", "middle"},  {-1, "middle", "middle"},
    };
    VfkData data;
    for (const auto& c : cases)
        data.AddMapLabel(Label("r" + std::to_string(c.referencePoint), 1, 2, 0.0f, c.referencePoint));
    Write(data);
    for (const auto& c : cases)
    {
        // The label text contains its reference point, so selecting by exact text finds the right
        // element without relying on the order in which labels are written.
        const std::string text = "//*[local-name()='text'][.='r" + std::to_string(c.referencePoint) + "']";
        EXPECT_EQ(XPath(Path(), "string(" + text + "/@text-anchor)"), c.anchor) << c.referencePoint;
        EXPECT_EQ(XPath(Path(), "string(" + text + "/@alignment-baseline)"), c.baseline) << c.referencePoint;
    }
}

TEST_F(VfkSvgWriterTest, OnlyPositiveAnglesRotateTextsButAnyAngleRotatesSymbols)
{
    VfkData data;
    data.AddMapLabel(Label("minus", 1, 2, -30.0f));
    data.AddMapLabel(Label("plus", 1, 2, 30.0f));
    data.AddMapLabel(Label("", 3, 4, -30.0f, 1, 599));
    data.AddMapLabel(Label("", 5, 6, 0.0f, 1, 304));
    const std::string svg = Write(data);
    // There is no transform between the baseline and the fill attribute, which shows that the
    // negative angle was dropped for a text.
    EXPECT_NE(svg.find("alignment-baseline=\"baseline\" fill=\"black\" font-size=\"1.00\">minus</text>"),
              std::string::npos);
    EXPECT_NE(
        svg.find("alignment-baseline=\"baseline\" transform=\"rotate(30.00 1.00 2.00)\" fill=\"black\""),
        std::string::npos);
    EXPECT_NE(svg.find("<use x=\"3.00\" y=\"4.00\" xlink:href=\"#KX_symbol_599\" transform=\"rotate(-30.00 "
                       "3.00 4.00)\"/>"),
              std::string::npos)
        << "symbol 599 has no definition and is used all the same";
    // An angle of 0 leaves the transform out for symbols too, while the -30 above is written as it
    // is.
    EXPECT_NE(svg.find("<use x=\"5.00\" y=\"6.00\" xlink:href=\"#KX_symbol_304\"/>"), std::string::npos);
}

TEST_F(VfkSvgWriterTest, TerritoryBoundariesAreTheTypesFrom20100To20899)
{
    VfkData data;
    data.AddPoint(0, 0);
    data.AddPoint(1, 2);
    // The values sit on both sides of each limit: 20099 and 20900 fall outside, 20100 and 20899
    // are the first and last inside, and 20500 lies between. That makes the three paths counted
    // below.
    for (const int32_t type : {20099, 20100, 20500, 20899, 20900})
        data.AddParcelBoundary(Line({0, 1}), "P" + std::to_string(type), "", type);
    Write(data);
    EXPECT_EQ(XPath(Path(), "count(" + LayerElements("KX_hranice_KU", "path") + ")"), "3");
    EXPECT_EQ(XPath(Path(), "string(" + LayerElements("KX_hranice_KU", "path") + "[1]/@d)"),
              "M0.00,0.00 1.00,2.00 ");
    EXPECT_EQ(XPath(Path(), "count(" + LayerElements("KX_hranice_parcel", "path") + ")"), "0")
        << "parcels without a number are not outlined";
}

TEST_F(VfkSvgWriterTest, BuildingNumbersTakeTheTypeAbbreviation)
{
    VfkData data;
    const struct
    {
        const char* id;
        int32_t type;
        const char* number;
    } buildings[] = {{"B1", 1, "123"}, {"B2", 2, "7"}, {"B3", 3, "5"}, {"B4", 0, "9"}, {"B5", 42, "1"}};
    // The building with type 3 has the number 5, yet its text is only the abbreviation, so for
    // that type the number is not shown. No building here is given a position, hence x is 0.00.
    for (const auto& b : buildings)
    {
        VfkBuilding& building = data.GetOrAddBuilding(b.id);
        building.typeCode = b.type;
        building.number.text = b.number;
    }
    Write(data);
    const std::string texts = LayerElements("KX_cisla_budov", "text");
    EXPECT_EQ(XPath(Path(), "count(" + texts + ")"), "3") << "types 0 and 42 have no abbreviation";
    EXPECT_EQ(XPath(Path(), "string(" + texts + "[1])"), "č.p. 123");
    EXPECT_EQ(XPath(Path(), "string(" + texts + "[2])"), "č.e. 7");
    EXPECT_EQ(XPath(Path(), "string(" + texts + "[3])"), "bez čp/če");
    EXPECT_EQ(XPath(Path(), "string(" + texts + "[1]/@x)"), "0.00");
    EXPECT_EQ(XPath(Path(), "string(" + texts + "[1]/@font-size)"), "1.00");
}

TEST_F(VfkSvgWriterTest, RingClosingSeparatesRingsWithZAndM)
{
    VfkData data;
    for (const auto& [x, y] :
         {std::pair{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {5.0, 5.0}, {6.0, 5.0}, {6.0, 6.0}})
        data.AddPoint(x, y);
    // Coming back to index 0 closes the first ring, and the next index, 4, opens a second one that
    // ends when 4 recurs. The line of type 21801 below must not reach this layer, which holds a
    // single path.
    data.AddMapLine(Line({0, 1, 2, 3, 0, 4, 5, 6, 4}), 21800);
    data.AddMapLine(Line({0, 1}), 21801);
    Write(data);
    const std::string paths = LayerElements("KX_vnitrni_kresby", "path");
    EXPECT_EQ(XPath(Path(), "count(" + paths + ")"), "1");
    EXPECT_EQ(
        XPath(Path(), "string(" + paths + "/@d)"),
        "M0.00,0.00  1.00,0.00 1.00,1.00 0.00,1.00 0.00,0.00Z M 5.00,5.00  6.00,5.00 6.00,6.00 5.00,5.00Z");
    EXPECT_EQ(XPath(Path(), "string(" + paths + "/@id)"), "InnerDrawing\t");
}

TEST_F(VfkSvgWriterTest, ConnectionCodesChooseCirclesArcsAndLines)
{
    VfkData data;
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {1.0, 1.0}, {2.0, 0.0}, {3.0, 0.0}, {4.0, 0.0}})
        data.AddPoint(x, y);
    // The outline is added to the model as a polyline first, and the building refers to it by the
    // returned index. The id becomes the path's id, which the searches below look for.
    const auto building = [&](const std::string& id, std::vector<VfkVertex> vertices)
    { data.GetOrAddBuilding(id).outlineIndexes.push_back(data.AddPolyline(vertices)); };
    // The circle through (0,0), (1,1) and (2,0) has its centre at (1,0) and radius 1. With two
    // points a plain line is written, and three points on one straight line give the "Invalid
    // Points" text.
    building("A_circle", Line({0, 1, 2}, VfkConnection_Circle));
    building("B_short_circle", Line({0, 1}, VfkConnection_Circle));
    building("C_no_circle", Line({2, 3, 4}, VfkConnection_Circle));
    std::vector<VfkVertex> radius = Line({1});
    // One vertex is enough here, as it is the centre and the third value is the radius. Around
    // (1,1) with 2.5 the circle runs from x = 3.5 to x = -1.5 and back, written as two half arcs.
    radius[0] = {1, VfkConnection_RadiusCircle, 2.5};
    building("D_radius", radius);
    std::vector<VfkVertex> arc = Line({0, 1, 2, 3});
    arc[1].code = VfkConnection_Arc;
    building("E_arc", arc);
    // The points (2,0), (3,0) and (4,0) lie on one line, so no arc passes through them and a
    // straight segment to the arc's end point is written instead.
    std::vector<VfkVertex> flatArc = Line({2, 3, 4});
    flatArc[1].code = VfkConnection_Arc;
    building("F_flat_arc", flatArc);
    const std::string svg = Write(data);
    EXPECT_NE(svg.find("        <circle  style=\"fill:none;stroke:black;stroke-width:1\" cx = \"1.000000\" "
                       "cy=\"0.000000\" r=\"1.000000\" />\n"),
              std::string::npos);
    EXPECT_NE(svg.find("<path id=\"B_short_circle\" style=\"fill:none;stroke:black;stroke-width:1\" "
                       "d=\"M0.00,0.00  1.00,1.00\"/>"),
              std::string::npos);
    EXPECT_NE(svg.find("        Invalid Points for Circle\n"), std::string::npos);
    EXPECT_NE(svg.find("d=\"M 3.500000 1.000000 A 2.500000 2.500000 0 1 0 -1.500000 1.000000 A 2.500000 "
                       "2.500000 0 1 0 3.500000 1.000000\""),
              std::string::npos);
    // Through (0,0), (1,1) to (2,0): half the unit circle around (1,0), clockwise in SVG's
    // y-down frame; then a straight segment to (3,0).
    EXPECT_NE(svg.find("id=\"E_arc\" style=\"fill:none;stroke:black;stroke-width:1\" d=\"M0.00,0.00  A "
                       "1.000000 1.000000 0 1 0 2.000000 0.000000  L 3.00,0.00\"/>"),
              std::string::npos)
        << svg.substr(svg.find("E_arc"), 200);
    EXPECT_NE(svg.find("id=\"F_flat_arc\" style=\"fill:none;stroke:black;stroke-width:1\" d=\"M2.00,0.00 L "
                       "4.00,0.00 \"/>"),
              std::string::npos)
        << svg.substr(svg.find("F_flat_arc"), 200);
}

TEST_F(VfkSvgWriterTest, TextsAndIdsAreEscaped)
{
    VfkData data;
    data.AddPoint(0, 0);
    data.AddPoint(1, 0);
    data.AddPoint(1, 1);
    data.AddParcelBoundary(Line({0, 1, 2, 0}), "id\"&<>", "", 0);
    data.FindParcel("id\"&<>")->number.text = "a&b<c";
    // The byte 0xFF never occurs in UTF-8 and the control character 0x01 is not allowed in XML
    // 1.0. Each is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD, so the document stays well
    // formed.
    data.AddMapLabel(Label("bad \xFF byte \x01 end", 0, 0));
    const std::string svg = Write(data);
    EXPECT_NE(svg.find(">a&amp;b&lt;c</text>"), std::string::npos);
    EXPECT_NE(svg.find("id=\"id&quot;&amp;&lt;&gt;\""), std::string::npos);
    // The XML parser undoes the escaping, so the query returns the original text where the raw
    // search above finds the entities.
    EXPECT_EQ(XPath(Path(), "string(" + LayerElements("KX_text_parcel", "text") + ")"), "a&b<c");
    EXPECT_EQ(XPath(Path(), "string(" + LayerElements("KX_prvky_mapy", "text") + ")"),
              "bad \xEF\xBF\xBD byte \xEF\xBF\xBD end");
}

TEST_F(VfkSvgWriterTest, AFailedWriteLeavesTheOlderDrawing)
{
    VfkData data;
    for (int i = 0; i < 2000; ++i)
        data.AddMapLabel(Label("text " + std::to_string(i), i, i));
    testing::internal::CaptureStdout();
    data.Finalize();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(VfkParser::WriteSvg(data, W(Path()), 1, false, 0, 0));
    // The size of a complete drawing is measured first, so that the second limit can stop the
    // write 100 bytes before its end.
    const auto fullSize = static_cast<rlim_t>(KorvexTest::ReadFileBytes(Path()).size());
    const std::string older(100000, 'x');
    KorvexTest::WriteFileBytes(Path(), older);

    // A file-size limit makes the drawing's writes fail as a full disk would: part-way,
    // and in the last bytes, which reach the file only when it is closed.
    for (const rlim_t limit : {rlim_t(20000), fullSize - 100})
    {
        const KorvexTest::ChildResult child = KorvexTest::RunInChildProcess(
            [&]
            {
                // Exceeding the file size limit raises SIGXFSZ, which would end the process. With
                // the signal ignored the write call returns an error, which is the case to be
                // tested.
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit fileSize{limit, limit};
                // The hard limit is lowered along with the soft one, and an ordinary process
                // cannot raise it again. That is why this runs in a child process.
                setrlimit(RLIMIT_FSIZE, &fileSize);
                return std::string(VfkParser::WriteSvg(data, W(Path()), 1, false, 0, 0) ? "true" : "false");
            });
        EXPECT_EQ(child.text, "false") << limit;
        EXPECT_TRUE(KorvexTest::ReadFileBytes(Path()) == older)
            << "the older drawing is kept; limit " << limit;
    }
    // The -A option also lists names that start with a dot, so a hidden temporary file left behind
    // would show up here.
    const KorvexTest::CommandResult listing = KorvexTest::RunCommand({"ls", "-A", m_dir.Path()});
    EXPECT_EQ(listing.output, "map.svg\n") << "the temporary file is removed";

    EXPECT_FALSE(VfkParser::WriteSvg(data, W(m_dir.File("missing/map.svg")), 1, false, 0, 0));

    // A disk that takes nothing more: the write fails, and the older drawing stays whole.
    const KorvexTest::ChildResult full = KorvexTest::RunOnSmallFileSystem(
        1024 * 1024,
        [&](const std::string& folder) -> std::string
        {
            const std::string drawing = folder + "/map.svg";
            KorvexTest::WriteFileBytes(drawing, older);
            if (!KorvexTest::FillFileSystem(folder))
                return "the file system could not be filled";
            const bool written = VfkParser::WriteSvg(data, W(drawing), 1, false, 0, 0);
            std::string names;
            for (const std::string& name : KorvexTest::FileNames(folder))
                names += " " + name;
            return std::string(written ? "written" : "refused") +
                   (KorvexTest::ReadFileBytes(drawing) == older ? ", older kept" : ", older lost") + ";" + names;
        });
    // Where the small file system cannot be provided, the test is skipped at this point. The
    // checks above have already run by then.
    if (full.text.rfind(KorvexTest::SmallFileSystemUnavailable, 0) == 0)
        GTEST_SKIP() << full.text;
    EXPECT_EQ(full.text, "refused, older kept; filler map.svg");
}
