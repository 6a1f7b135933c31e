/*
 * Tests how path data becomes subpaths and segments, how the clip and transform files beside a
 * drawing are found and read, and how a copy of a drawing is saved with nodes or subpaths taken
 * out. The path tests read drawings held in memory and compare them with tables. The others mostly
 * write small files into a temporary folder, let CDocumentXMLParser read the drawing, and then ask
 * it for the side files or a copy. A save with removals changes the XML document the parser holds,
 * so a test that needs the full drawing again has to read it again and fetch its node pointers
 * anew.
 */
#include "DrawingTestSupport.h"
#include "TestSupport.h"

#include "CUtils.h"
#include "ui/PNGImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

namespace
{
using DrawingTest::InMemoryDrawing;
using DrawingTest::Svg;
using KorvexTest::TempDir;
using KorvexTest::W;

// Arc angles are in radians, so a half circle is plus or minus this value.
constexpr double kPi = 3.141592653589793;

// One expected segment: its type, its end point in absolute coordinates even where the data is
// relative, and the signed sweep of an arc, 0 for what is no arc. Control points of curves are not
// compared.
struct Segment
{
    int32_t type;
    double x;
    double y;
    double arcAngle;
};

constexpr int32_t Close = ACPathSegmentClose;
constexpr int32_t Move = ACPathSegmentMove;
constexpr int32_t Line = ACPathSegmentLine;
constexpr int32_t Cubic = ACPathSegmentCubic;
constexpr int32_t Quadratic = ACPathSegmentQuadratic;
constexpr int32_t Arc = ACPathSegmentArc;

TEST(DrawingPathData, SubpathsAndSegments)
{
    struct Case
    {
        const char* d;
        std::vector<std::vector<Segment>> subpaths;
        // Counts the segments of all subpaths together, moves and closes included: two subpaths of
        // a move and a line each give 4.
        int segmentCount;
        // An arc that ends on the start of its subpath has the type Close but still counts here,
        // so the row with two half circles gives 2.
        int arcCount;
    };
    // A segment that ends where its subpath began is expected as Close even without a z, as in "M
    // 0 0 L 10 0 L 0 0"; a lone move, "M 5 5", is one Close too. Data without a first move begins
    // at 0 0. Relative commands count from the end of the segment before: after s ends at 2 2, "q
    // 1 1 2 2" ends at 4 4 and "t 1 1" at 5 5. The sweep flag sets the sign of an arc's angle: 1
    // gives plus pi, 0 gives minus pi.
    const Case cases[] = {
        {"M 0 0 L 10 0 L 10 10 Z", {{{Move, 0, 0, 0}, {Line, 10, 0, 0}, {Line, 10, 10, 0}, {Close, 0, 0, 0}}}, 4, 0},
        {"M0 0 10 0 10 10", {{{Move, 0, 0, 0}, {Line, 10, 0, 0}, {Line, 10, 10, 0}}}, 3, 0},
        {"m 1 1 h 5 v 5", {{{Move, 1, 1, 0}, {Line, 6, 1, 0}, {Line, 6, 6, 0}}}, 3, 0},
        {"M 1 1 H 5 V 7", {{{Move, 1, 1, 0}, {Line, 5, 1, 0}, {Line, 5, 7, 0}}}, 3, 0},
        {"M 0 0 L 5 5 M 10 10 L 20 20",
         {{{Move, 0, 0, 0}, {Line, 5, 5, 0}}, {{Move, 10, 10, 0}, {Line, 20, 20, 0}}},
         4,
         0},
        {"L 5 5", {{{Move, 0, 0, 0}, {Line, 5, 5, 0}}}, 2, 0},
        {"M 0 0 L 10 0 L 0 0", {{{Move, 0, 0, 0}, {Line, 10, 0, 0}, {Close, 0, 0, 0}}}, 3, 0},
        {"M 5 5", {{{Close, 5, 5, 0}}}, 1, 0},
        {"M 0 0 A 5 5 0 0 1 10 0", {{{Move, 0, 0, 0}, {Arc, 10, 0, kPi}}}, 2, 1},
        {"M 0 0 A 5 5 0 0 0 10 0", {{{Move, 0, 0, 0}, {Arc, 10, 0, -kPi}}}, 2, 1},
        {"M 0 0 a 5 5 0 0 1 10 0 a 5 5 0 0 1 -10 0",
         {{{Move, 0, 0, 0}, {Arc, 10, 0, kPi}, {Close, 0, 0, kPi}}},
         3,
         2},
        {"M 0 0 C 1 1 2 2 3 3", {{{Move, 0, 0, 0}, {Cubic, 3, 3, 0}}}, 2, 0},
        {"M 0 0 s 1 1 2 2 q 1 1 2 2 t 1 1", {{{Move, 0, 0, 0}, {Cubic, 2, 2, 0}, {Quadratic, 4, 4, 0},
                                              {Quadratic, 5, 5, 0}}}, 4, 0},
        // Numbers run together and comments between them.
        {"M10-5L/* c */1e1,2.5.5 1", {{{Move, 10, -5, 0}, {Line, 10, 2.5, 0}, {Line, 0.5, 1, 0}}}, 3, 0},
        // A close goes on from the subpath start in the same subpath; numbers after it draw lines.
        {"M 1 1 L 2 2 z 3 3", {{{Move, 1, 1, 0}, {Line, 2, 2, 0}, {Close, 1, 1, 0}, {Line, 4, 4, 0}}}, 4, 0},
        {"m 1 1 2 2 m 1 1", {{{Move, 1, 1, 0}, {Line, 3, 3, 0}}, {{Close, 4, 4, 0}}}, 3, 0},
        {"", {}, 0, 0},
        {"  ", {}, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Names the row for checks that print no message of their own, such as the one on
        // insideClip.
        SCOPED_TRACE(c.d);
        // The data lands in an attribute in single quotes, so no row may hold an apostrophe.
        InMemoryDrawing drawing(Svg(std::string("<path d='") + c.d + "'/>"));
        const CACPath& path = drawing.First<CACPath>();
        EXPECT_EQ(path.segmentCount, c.segmentCount) << c.d;
        EXPECT_EQ(path.arcCount, c.arcCount) << c.d;
        // Fatal, because the loop below indexes both lists by the expected size. It ends the whole
        // test, so the rows after a failing one are not run.
        ASSERT_EQ(path.subpaths.size(), c.subpaths.size()) << c.d;
        for (size_t s = 0; s < c.subpaths.size(); ++s)
        {
            const auto& segments = path.subpaths[s].segments;
            EXPECT_FALSE(path.subpaths[s].insideClip);
            ASSERT_EQ(segments.size(), c.subpaths[s].size()) << c.d << " subpath " << s;
            for (size_t i = 0; i < segments.size(); ++i)
            {
                const Segment& expected = c.subpaths[s][i];
                EXPECT_EQ(segments[i].type, expected.type) << c.d << " segment " << i;
                EXPECT_DOUBLE_EQ(segments[i].x, expected.x) << c.d << " segment " << i;
                EXPECT_DOUBLE_EQ(segments[i].y, expected.y) << c.d << " segment " << i;
                EXPECT_EQ(segments[i].z, 0.0);
                // The expected angle is a rounded constant, hence an absolute tolerance here,
                // while the end points have to agree to within a few units in the last place.
                EXPECT_NEAR(segments[i].arcAngle, expected.arcAngle, 1e-9)
                    << c.d << " segment " << i;
            }
        }
    }
}

// Data that breaks off or goes wrong anywhere costs the whole path, not just the segments after
// the error, and reading goes on with the next element.
TEST(DrawingPathData, BrokenDataLeavesThePathOut)
{
    // The rows in order: a line without its y, numbers before any command, an unknown command, two
    // values that are not finite, a move without numbers, and a single number after a close. In
    // the last row each number fits a double, but the relative sum 2e308 lies above the largest
    // double, about 1.8e308.
    for (const char* d : {"M 0 0 L 10", "10 10", "M 0 0 X 1 1", "M 0 0 L 1 nan", "M 0 0 L 1 1e999", "M", "M 1 1 z 2",
                          "m 1e308 0 1e308 0"})
    {
        // The line after the path shows that the reader goes on; it has to be the one element
        // left.
        InMemoryDrawing drawing(Svg(std::string("<path d='") + d + "' stroke='red'/><line/>"));
        CACDocument& document = drawing.Document();
        ASSERT_EQ(document.elements.size(), 1u) << d;
        EXPECT_NE(dynamic_cast<CACLine*>(document.elements[0]), nullptr) << d;
        // Still the document's, and freed with it.
        EXPECT_EQ(document.allElements.size(), 2u) << d;
    }
    // Without a d attribute no path object is made at all, so even allElements stays empty. That
    // differs from broken data, where the object exists but is not listed, and from an empty d,
    // which gives a listed path without subpaths.
    InMemoryDrawing withoutData(Svg("<path stroke='red'/>"));
    EXPECT_TRUE(withoutData.Document().elements.empty());
    EXPECT_TRUE(withoutData.Document().allElements.empty());
}

TEST(DrawingPathData, PathsKeepTheirPatternNodeAndAttributes)
{
    // The first d holds the data; the attribute D, which differs from it just in case, must not
    // replace it. Both paths stand in a pattern and still count among the elements of the
    // document.
    InMemoryDrawing drawing(Svg("<pattern id='p'><path d='M0 0L1 1' D='ignored' ACpen='3'/><path d=''/></pattern>"));
    CACDocument& document = drawing.Document();
    ASSERT_EQ(document.elements.size(), 2u);
    const auto& path = dynamic_cast<const CACPath&>(*document.elements[0]);
    EXPECT_EQ(path.GetPattern(), document.patterns.at(0));
    EXPECT_NE(path.GetParsedXMLNode(), nullptr);
    EXPECT_EQ(path.drawAttributes->pen, 3);
    // Empty data gives a path without subpaths, and so without the pattern.
    EXPECT_EQ(document.elements[1]->GetPattern(), nullptr);
}

// Gives each test its own folder, since gtest builds a new fixture object per test. A side file
// written by one test is therefore not found by another, which the test of missing side files
// relies on.
class SideFiles : public ::testing::Test
{
protected:
    // A parser that read the drawing plan.svg of the folder.
    std::unique_ptr<CDocumentXMLParser> ReadPlan(const std::string& clip, const std::string& transform)
    {
        KorvexTest::WriteFileBytes(m_dir.File("plan.svg"), "<svg/>");
        // An empty string means "write no file", not "write an empty one". A clip file the test
        // wrote before is left as it is, and the table tests below use that: they write the row's
        // text themselves and then call this with two empty strings.
        if (!clip.empty())
            KorvexTest::WriteFileBytes(m_dir.File("plan.clip"), clip);
        if (!transform.empty())
            KorvexTest::WriteFileBytes(m_dir.File("plan.transform"), transform);
        auto parser = std::make_unique<CDocumentXMLParser>(W(m_dir.File("plan.svg")), m_listener);
        // Not an ASSERT, since gtest allows those just in functions that return void.
        EXPECT_EQ(parser->GetDocuments().size(), 1u);
        return parser;
    }

    TempDir m_dir;
    DrawingTest::RecordingListener m_listener;
};

// The fields come as min x, min y, max x, max y, then min z and max z: "1,2,3,4,5,6" gives a z
// range of 5 to 6. Four fields are the least; a fifth without a sixth is dropped and z stays 0. A
// field that is no number counts as 0, but an empty field is skipped, so "1,,2,3,4" reads as 1, 2,
// 3, 4.
TEST_F(SideFiles, ClipBoxes)
{
    struct Case
    {
        const char* text;
        bool empty;
        double minX, minY, minZ, maxX, maxY, maxZ;
    };
    const Case cases[] = {
        {"0,0,100,50", false, 0, 0, 0, 100, 50, 0},
        {" 1 , 2 ,3,4,5,6\n", false, 1, 2, 5, 3, 4, 6},
        {"1,2,x,4,5", false, 1, 2, 0, 0, 4, 0},
        {"1,,2,3,4", false, 1, 2, 0, 3, 4, 0},
        {"1,2,3", true, 0, 0, 0, 0, 0, 0},
        {"", true, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        KorvexTest::WriteFileBytes(m_dir.File("plan.clip"), c.text);
        const TACBoundingBox box = ReadPlan("", "")->ParseClip();
        if (c.empty)
        {
            EXPECT_FALSE(box.IsComputed()) << c.text;
            // Too few numbers must leave the box as a new one is, not half filled: the 1 of
            // "1,2,3" may not show up in min.x.
            EXPECT_EQ(box.min.x, TACBoundingBox().min.x) << c.text;
            // The zeros in such a row are fillers, not what an empty box holds.
            continue;
        }
        EXPECT_EQ(box.min.x, c.minX) << c.text;
        EXPECT_EQ(box.min.y, c.minY) << c.text;
        EXPECT_EQ(box.min.z, c.minZ) << c.text;
        EXPECT_EQ(box.max.x, c.maxX) << c.text;
        EXPECT_EQ(box.max.y, c.maxY) << c.text;
        EXPECT_EQ(box.max.z, c.maxZ) << c.text;
    }
}

// The count of numbers decides: two are a shift, put into e and f, and six are the full matrix
// from a to f. Three or seven give the default transformation. A field that is no number counts as
// 0 and keeps its place, so "a,7" shifts by 0 and 7.
TEST_F(SideFiles, BaseTransformations)
{
    struct Case
    {
        const char* text;
        TACTransformation expected;
    };
    const Case cases[] = {
        {"5,6", {1, 0, 0, 1, 5, 6}},
        {"1,2,3,4,5,6", {1, 2, 3, 4, 5, 6}},
        {"1,2,3", {}},
        {"1,2,3,4,5,6,7", {}},
        {"a,7", {1, 0, 0, 1, 0, 7}},
        {"", {}},
    };
    for (const Case& c : cases)
    {
        KorvexTest::WriteFileBytes(m_dir.File("plan.transform"), c.text);
        const TACTransformation t = ReadPlan("", "")->ParseTransformation();
        EXPECT_EQ(t.a, c.expected.a) << c.text;
        EXPECT_EQ(t.b, c.expected.b) << c.text;
        EXPECT_EQ(t.c, c.expected.c) << c.text;
        EXPECT_EQ(t.d, c.expected.d) << c.text;
        EXPECT_EQ(t.e, c.expected.e) << c.text;
        EXPECT_EQ(t.f, c.expected.f) << c.text;
    }
}

TEST_F(SideFiles, MissingSideFilesGiveAnEmptyBoxAndTheIdentity)
{
    auto parser = ReadPlan("", "");
    EXPECT_FALSE(parser->ParseClip().IsComputed());
    const TACTransformation t = parser->ParseTransformation();
    EXPECT_EQ(t.a, 1.0);
    EXPECT_EQ(t.e, 0.0);
    // A parser that never read a drawing looks for nothing.
    CDocumentXMLParser empty;
    EXPECT_FALSE(empty.ParseClip().IsComputed());
}

// The new extension replaces what follows the last dot of the file name, and the dot itself is
// kept. A name without a dot gets the extension joined on directly, so "plan" becomes "planclip".
// Dots in folder names do not count, and both slash and backslash end a folder name.
TEST(SideFileNames, AreCutAtTheLastDotOfTheFileName)
{
    struct Case
    {
        const wchar_t* drawing;
        const wchar_t* clip;
    };
    const Case cases[] = {
        {L"plan.svg", L"plan.clip"},
        {L"dir/plan.svg", L"dir/plan.clip"},
        {L"dir.v2/plan", L"dir.v2/planclip"},
        {L"dir.v2\\plan", L"dir.v2\\planclip"},
        {L"plan.v1.svg", L"plan.v1.clip"},
        {L"plan", L"planclip"},
        {L"dir/.svg", L"dir/.clip"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDocumentXMLParser::SideFilePath(c.drawing, L"clip"), c.clip) << KorvexTest::N(c.drawing);
}

// A drawing with one path of three subpaths and a circle, loaded from a file.
class CroppedCopies : public ::testing::Test
{
protected:
    // Runs before each test and is also called by tests that need an untouched drawing. It
    // replaces the parser, so the three node pointers have to be fetched again here.
    void SetUp() override
    {
        m_source = m_dir.File("plan.svg");
        KorvexTest::WriteFileBytes(m_source, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\">"
                                             "<g><path id=\"p\" d=\"M0 0L1 1M5 5L6 6M9 9L8 8\"/>"
                                             "<circle cx=\"3\" cy=\"3\" r=\"1\"/></g></svg>");
        m_parser = std::make_unique<CDocumentXMLParser>(W(m_source), m_listener);
        ASSERT_EQ(m_parser->GetDocuments().size(), 1u);
        const auto& elements = m_parser->GetDocuments()[0]->elements;
        // The list is flat: the group, the path, the circle and the end of the group.
        ASSERT_EQ(elements.size(), 4u);
        m_path = elements[1]->GetParsedXMLNode();
        m_circle = elements[2]->GetParsedXMLNode();
        // Taken by way of the path because the element of a group carries no XML node itself;
        // DrawingReaderTest checks that.
        m_group = m_path->Parent();
    }

    // The document the parser works on, not a copy, so changes made through it show up in later
    // saves.
    TiXmlDocument* Xml() { return m_parser->GetDocuments()[0]->xmlDocument; }

    // Saves the copy and reads it back with TinyXML.
    bool Save(std::vector<TXMLRemoveInfo> list, TiXmlDocument& copy)
    {
        const std::string target = m_dir.File("copy.svg");
        if (!m_parser->SaveCopyWithoutNodes(Xml(), list, W(target)))
            return false;
        // TinyXML accepts text that is no XML, so reading the copy back with it would not be
        // enough.
        const auto lint = KorvexTest::RunCommand({"xmllint", "--noout", target});
        EXPECT_EQ(lint.exitCode, 0) << lint.output;
        EXPECT_TRUE(KXXMLUtils::ParseDocument(copy, KorvexTest::ReadFileBytes(target)));
        // True means that the library reported a save. A complaint of xmllint or a failed reading
        // back is recorded as a test failure but does not change the result.
        return true;
    }

    // Null when no g stands directly below the root. The copy must have a root element.
    static const TiXmlElement* Group(const TiXmlDocument& copy)
    {
        return copy.RootElement()->FirstChildElement("g");
    }

    TempDir m_dir;
    std::string m_source;
    // Declared before the parser that is given it, and so destroyed after it.
    DrawingTest::RecordingListener m_listener;
    std::unique_ptr<CDocumentXMLParser> m_parser;
    // These three point into the XML document of the current m_parser and are not freed here.
    TiXmlNode* m_path = nullptr;
    TiXmlNode* m_circle = nullptr;
    TiXmlNode* m_group = nullptr;
};

TEST_F(CroppedCopies, SubpathsAreRemovedByIndex)
{
    struct Case
    {
        const char* indices;
        const char* d;
    };
    // Indices count from 0 and refer to the path as it was: "0;2;" takes out the first and the
    // third subpath, where counting anew after the first removal would leave "M9 9L8 8" behind.
    // Text that is no number counts as 0, and an index past the end removes nothing. With all
    // subpaths gone the path element stays, with an empty d.
    const Case cases[] = {
        {"1;", "M0 0L1 1M9 9L8 8"},
        {"0;2;", "M5 5L6 6"},
        {"x;", "M5 5L6 6M9 9L8 8"},
        {"7;", "M0 0L1 1M5 5L6 6M9 9L8 8"},
        {"0;1;2;", ""},
    };
    for (const Case& c : cases)
    {
        SetUp(); // a fresh drawing for every case
        TiXmlDocument copy;
        ASSERT_TRUE(Save({TXMLRemoveInfo{m_path, c.indices, true}}, copy)) << c.indices;
        const TiXmlElement* path = Group(copy)->FirstChildElement("path");
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path->Attribute("d"), c.d) << c.indices;
        EXPECT_NE(Group(copy)->FirstChildElement("circle"), nullptr);
    }
}

// An entry with empty indices takes out its whole node. Entries that no longer apply, or never
// did, have to be passed over without spoiling the save.
TEST_F(CroppedCopies, WholeNodesAreRemovedOnceAndOnlyFromTheirDocument)
{
    TiXmlDocument other;
    ASSERT_TRUE(KXXMLUtils::ParseDocument(other, "<svg><circle/></svg>"));
    // Lives on the stack, so a save that freed the nodes of its list would break here.
    TiXmlElement stray("circle");
    std::vector<TXMLRemoveInfo> list = {
        {m_circle, "", true},
        {m_circle, "", true},                    // listed twice
        {nullptr, "", true},
        {other.RootElement()->FirstChild(), "", true}, // another document's
        {&stray, "", true},                      // in no document
        {m_group, "", true},
        {m_path, "0;", true},                    // inside a node removed before
    };
    TiXmlDocument copy;
    ASSERT_TRUE(Save(list, copy));
    EXPECT_EQ(Group(copy), nullptr);
    EXPECT_NE(copy.RootElement(), nullptr);
    EXPECT_NE(other.RootElement()->FirstChild(), nullptr);
    // The reduced document is what a later copy starts from.
    TiXmlDocument again;
    ASSERT_TRUE(Save({}, again));
    EXPECT_EQ(Group(again), nullptr);
}

// Attribute names that differ only in bytes that are no UTF-8 (a fuzzing finding) repair to
// one name: the copy keeps them apart, so that it reads again with every attribute. The
// reader refuses such a file; a document read otherwise still gets its copy.
TEST_F(CroppedCopies, NamesAlikeAfterRepairStayApart)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    const std::string source = KorvexTest::DataFile("fuzz/drawing/attribute_names_alike_after_repair.bin");
    const std::string bytes = KorvexTest::ReadFileBytes(source);
    // Makes sure that the data file still holds the two names this test is about.
    ASSERT_NE(bytes.find("stro\xEB=\"\"stro\xEF=\"\""), std::string::npos);
    EXPECT_TRUE(CDocumentXMLParser(W(source), m_listener).GetDocuments().empty());
    TiXmlDocument damaged;
    // This call takes the bytes that CDocumentXMLParser has just refused.
    ASSERT_TRUE(KXXMLUtils::ParseDocument(damaged, bytes));
    const std::string target = m_dir.File("damaged.svg");
    std::vector<TXMLRemoveInfo> none;
    ASSERT_TRUE(m_parser->SaveCopyWithoutNodes(&damaged, none, W(target)));
    // Counts the attributes of the root and names the second and third. Both bad bytes become
    // U+FFFD, written EF BF BD in UTF-8, and the later name gets "-2" added.
    const auto read = KorvexTest::RunCommand(
        {"xmllint", "--xpath", "concat(count(/*/@*), '|', name(/*/@*[2]), '|', name(/*/@*[3]))", target});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(read.output, "3|stro\xEF\xBF\xBD|stro\xEF\xBF\xBD-2\n");
}

TEST_F(CroppedCopies, AFailedSaveLeavesNoFileAndAnEarlierOneWhole)
{
    // A document changed by hand into what no XML can hold is not written.
    {
        // The parent takes ownership of the new node. Its value, set next, is a control character
        // that XML 1.0 does not allow.
        Xml()->RootElement()->LinkEndChild(new TiXmlUnknown());
        Xml()->RootElement()->LastChild()->SetValue("\x1a");
        std::vector<TXMLRemoveInfo> list;
        EXPECT_FALSE(m_parser->SaveCopyWithoutNodes(Xml(), list, W(m_dir.File("unknown.svg"))));
        EXPECT_FALSE(CUtils::FileExists(W(m_dir.File("unknown.svg"))));
        SetUp(); // the drawing as read
    }
    std::vector<TXMLRemoveInfo> none;
    // A missing target folder makes the save fail and must not be created on the way.
    EXPECT_FALSE(m_parser->SaveCopyWithoutNodes(Xml(), none, W(m_dir.File("missing/copy.svg"))));
    EXPECT_FALSE(CUtils::FileExists(W(m_dir.File("missing"))));
    EXPECT_FALSE(m_parser->SaveCopyWithoutNodes(nullptr, none, W(m_dir.File("copy.svg"))));
    EXPECT_FALSE(CUtils::FileExists(W(m_dir.File("copy.svg"))));

    // A folder that refuses new entries: the file there stays as it was.
    const std::string locked = m_dir.File("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    KorvexTest::WriteFileBytes(locked + "/copy.svg", "earlier");
    // The folder can now be read but takes no new entries, while the file in it may still be
    // written to. A save that wrote straight into that file would succeed and lose "earlier"; the
    // test asks for one that needs a new entry and so fails with the old file whole.
    ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
    const bool saved = m_parser->SaveCopyWithoutNodes(Xml(), none, W(locked + "/copy.svg"));
    // Comes before the checks, so that the folder can be cleared away whatever they find.
    chmod(locked.c_str(), 0700);
    if (geteuid() != 0) // root writes anywhere
    {
        EXPECT_FALSE(saved);
        EXPECT_EQ(KorvexTest::ReadFileBytes(locked + "/copy.svg"), "earlier");
    }
}

// A copy keeps what the drawing holds beside its shapes: its processing instructions as they
// were written, and text whose spaces count as it was; xmllint and rsvg-convert read it.
TEST(CroppedCopyContent, KeepsInstructionsAndPreservedSpaces)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    ASSERT_TRUE(KorvexTest::HaveProgram("rsvg-convert"));
    TempDir dir;
    const std::string source = dir.File("plan.svg");
    KorvexTest::WriteFileBytes(dir.File("plan.css"), "text { fill: black; }\n");
    // The instruction with "a > b" holds a character that needs no escape there. One text has
    // xml:space itself, one gets it from its group and one has none. The line end \r\n in the
    // second text reaches any XML reader as \n.
    KorvexTest::WriteFileBytes(
        source, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<?xml-stylesheet type=\"text/css\" href=\"plan.css\"?>\n"
                "<?page-note a > b?>\n"
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"60\" height=\"30\">\n"
                "  <text x=\"1\" y=\"10\" xml:space=\"preserve\">A  B</text>\n"
                "  <g xml:space=\"preserve\">\n"
                "    <text x=\"1\" y=\"20\"><tspan> </tspan>C  <tspan>D</tspan>\tE\r\n  </text>\n"
                "  </g>\n"
                "  <text x=\"1\" y=\"28\">  F  G  </text>\n"
                "  <path d=\"M0 0L1 1M5 5L6 6\"/>\n"
                "</svg>\n");
    DrawingTest::RecordingListener listener;
    CDocumentXMLParser parser(W(source), listener);
    ASSERT_EQ(parser.GetDocuments().size(), 1u);
    const std::string copy = dir.File("copy.svg");
    std::vector<TXMLRemoveInfo> none;
    ASSERT_TRUE(parser.SaveCopyWithoutNodes(parser.GetDocuments()[0]->xmlDocument, none, W(copy)));
    ASSERT_EQ(KorvexTest::XmlLintComplaint(copy), "") << KorvexTest::ReadFileBytes(copy);

    // The elements are in the SVG namespace, where a plain name in XPath 1.0 would find nothing,
    // so the expressions compare local-name(). The XML declaration is no processing instruction,
    // which leaves two to count.
    const struct
    {
        const char* expression;
        const char* value;
    } cases[] = {
        {"string(/processing-instruction('xml-stylesheet'))", "type=\"text/css\" href=\"plan.css\""},
        {"string(/processing-instruction('page-note'))", "a > b"},
        {"count(/processing-instruction())", "2"},
        {"string((//*[local-name()='text'])[1])", "A  B"},
        {"string(//*[local-name()='g']/*[local-name()='text'])", " C  D\tE\n  "},
        // Text whose spaces do not count for the drawing is copied as it was written too.
        {"string((//*[local-name()='text'])[3])", "  F  G  "},
        {"string(//*[local-name()='path']/@d)", "M0 0L1 1M5 5L6 6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KorvexTest::XPath(copy, c.expression), c.value) << c.expression;

    const auto render = KorvexTest::RunCommand({"rsvg-convert", "-o", dir.File("copy.png"), copy});
    EXPECT_EQ(render.exitCode, 0) << render.output;
    EXPECT_GT(KorvexTest::ReadFileBytes(dir.File("copy.png")).size(), 0u);

    // Read again by the library, the copy is the same drawing.
    CDocumentXMLParser again(W(copy), listener);
    ASSERT_EQ(again.GetDocuments().size(), 1u);
    const std::string second = dir.File("second.svg");
    ASSERT_TRUE(again.SaveCopyWithoutNodes(again.GetDocuments()[0]->xmlDocument, none, W(second)));
    // Compared with the first copy, not with the source, whose line ends are written otherwise:
    // saving a copy again has to change no byte.
    EXPECT_EQ(KorvexTest::ReadFileBytes(second), KorvexTest::ReadFileBytes(copy));
}
} // namespace
