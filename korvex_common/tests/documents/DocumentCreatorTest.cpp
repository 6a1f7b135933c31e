// The document creator: cropping against the clip box and what it records for cropped
// copies, the hooks it calls with which attributes, layers and transformations, its
// measuring, its failures, and a drawing file cropped end to end.

#include "DrawingTestSupport.h"
#include "LoggerTestAccess.h"
#include "RecordingCreator.h"
#include "TestSupport.h"

#include "CUtils.h"
#include "documents/DocumentCreatorBase.h"
#include "model/ProjectSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>
#include <sstream>
#include <utility>

namespace
{
using DrawingTest::CancellingListener;
using DrawingTest::Clip;
using DrawingTest::InMemoryDrawing;
using DrawingTest::RecordingCreator;
using DrawingTest::Svg;

// Passed to Svg by the drawings that write xlink:href, because a prefix must be declared before a
// namespace-aware XML reader accepts it.
constexpr const char* kXlink = "xmlns:xlink=\"http://www.w3.org/1999/xlink\"";

// The ids of the recorded nodes, with their subpath lists, in record order.
std::vector<std::string> Recorded(CDocumentCreatorBase& creator)
{
    // An entry is the bare id when the whole element was recorded, or the id, a space and the
    // subpath list when only parts of a path were. Subpath 1 of the path "rows" therefore reads
    // "rows 1;". Comparing whole vectors makes the tests sensitive to order and to duplicates as
    // well as to content.
    std::vector<std::string> recorded;
    for (const TXMLRemoveInfo& info : creator.GetXMLNodesOutsideCrop())
    {
        EXPECT_TRUE(info.creatorFlag);
        // The result of ToElement is used unchecked, so a recorded node has to be an XML element.
        // One without an id shows up as "?" instead of passing a null pointer to std::string.
        const char* id = info.node->ToElement()->Attribute("id");
        recorded.push_back(std::string(id ? id : "?") +
                           (info.subpathIndices.empty() ? "" : " " + info.subpathIndices));
    }
    return recorded;
}

// Compares x and y only, so a box that differs in z alone still passes.
void ExpectBox(const TACBoundingBox& box, double minX, double minY, double maxX, double maxY)
{
    EXPECT_NEAR(box.min.x, minX, 1e-9);
    EXPECT_NEAR(box.min.y, minY, 1e-9);
    EXPECT_NEAR(box.max.x, maxX, 1e-9);
    EXPECT_NEAR(box.max.y, maxY, 1e-9);
}

// The list holds pointers, so the returned reference stays valid while more elements are appended
// and the vector reallocates. The element is allocated with new and nothing in the tests deletes
// it, so do not pass in an object with automatic lifetime.
template <typename Element> Element& Add(CACDocument& document, std::vector<CACDocumentElement*>& list)
{
    auto* element = new Element(document);
    list.push_back(element);
    return *element;
}

CACLine& AddLine(CACDocument& document, std::vector<CACDocumentElement*>& list, double x1, double y1,
                 double x2, double y2)
{
    CACLine& line = Add<CACLine>(document, list);
    line.x1 = x1;
    line.y1 = y1;
    line.x2 = x2;
    line.y2 = y2;
    return line;
}

// Each drawn element lies at 100 or beyond in both axes, outside the clip box of 0 to 50. The
// circle of the symbol sits at the origin, which would be inside, but it is drawn only through its
// two uses, which move it to 500 and 600.
const std::string kAllOutside =
    "<defs><symbol id=\"tree\"><circle cx=\"0\" cy=\"0\" r=\"1\"/></symbol></defs>"
    "<line id=\"line\" x1=\"100\" y1=\"100\" x2=\"110\" y2=\"110\"/>"
    "<circle id=\"circle\" cx=\"200\" cy=\"200\" r=\"5\"/>"
    "<polyline id=\"polyline\" points=\"100,100 120,120\"/>"
    "<path id=\"path\" d=\"M100 100L120 100M130 130L140 140\"/>"
    "<text id=\"text\" x=\"300\" y=\"300\">far</text>"
    "<image id=\"image\" x=\"400\" y=\"400\" width=\"10\" height=\"10\" xlink:href=\"a.png\"/>"
    "<use id=\"use-1\" xlink:href=\"#tree\" x=\"500\" y=\"500\"/>"
    "<use id=\"use-2\" xlink:href=\"#tree\" x=\"600\" y=\"600\"/>";

// Cropping everything must leave two traces only: the list of records, in drawing order, and an
// unchanged created box. The box is compared with the one from an earlier creation, because a
// fresh creator could not show whether the box was kept or reset.
TEST(DocumentCreator, ElementsOutsideTheClipBoxAreRecordedOnceAndNotCreated)
{
    InMemoryDrawing drawing(Svg(kAllOutside, kXlink));
    RecordingCreator creator;
    // An earlier creation gives the creator a box of its own.
    CACDocument earlier(L"earlier");
    AddLine(earlier, earlier.elements, -1, -1, 1, 1);
    ASSERT_EQ(creator.Create(earlier, TACBoundingBox()), 0);
    const TACBoundingBox before = creator.GetCreatedDocumentAABB();
    // The hooks of the earlier creation are still in the recorder, and its line would make the
    // check for no element hooks fail.
    creator.calls.clear();

    ASSERT_EQ(creator.Create(drawing.Document(), Clip(0, 0, 50, 50)), 0);
    EXPECT_TRUE(creator.ElementHooks().empty());
    EXPECT_EQ(Recorded(creator), (std::vector<std::string>{"line", "circle", "polyline", "path", "text",
                                                           "image", "use-1", "use-2"}));
    ExpectBox(creator.GetCreatedDocumentAABB(), before.min.x, before.min.y, before.max.x, before.max.y);

    // A second document starts its own records.
    ASSERT_EQ(creator.Create(earlier, Clip(0, 0, 50, 50)), 0);
    // The line of the earlier document runs from -1 to 1 and so reaches into the clip box. It adds
    // no record, and the eight records of the previous document must be gone.
    EXPECT_TRUE(creator.GetXMLNodesOutsideCrop().empty());
}

// A box without extent means that there is no clipping, not that everything is outside. Both forms
// are tried: the default-constructed box, and one whose minimum x of 50 exceeds its maximum x of 0
// while its y range is valid.
TEST(DocumentCreator, AnEmptyClipBoxCropsNothing)
{
    InMemoryDrawing drawing(Svg(kAllOutside, kXlink));
    RecordingCreator creator;
    TACBoundingBox inverted = Clip(50, 0, 0, 50);
    for (const TACBoundingBox& clip : {TACBoundingBox(), inverted})
    {
        creator.calls.clear();
        ASSERT_EQ(creator.Create(drawing.Document(), clip), 0);
        EXPECT_TRUE(creator.GetXMLNodesOutsideCrop().empty());
        // Two circles come from the two uses of the tree.
        EXPECT_EQ(creator.ElementHooks(), (std::vector<std::string>{"Line", "Circle", "Polyline", "Path",
                                                                    "Text", "Image", "Circle", "Circle"}));
    }
}

// The three subpaths lie at y = 5, at y = 100 and from y = 35 to 36, so only index 1 misses the
// clip box. A path that is partly inside is still created, and its record names the zero-based
// indices of the lost subpaths, each ended by a semicolon.
TEST(DocumentCreator, APathKeepsItsInsideSubpathsAndRecordsTheOthers)
{
    InMemoryDrawing drawing(Svg("<path id=\"rows\" d=\"M0 5L40 5M0 100L40 100M0 35L30 36\"/>"));
    // Switching path elements off suppresses the Path hook only. The box, the inside flags and the
    // records must come out the same, so cropping cannot depend on the hook being called.
    for (bool pathElements : {true, false})
    {
        RecordingCreator creator;
        ASSERT_EQ(creator.Create(drawing.Document(), Clip(0, 0, 50, 50), pathElements), 0);
        EXPECT_EQ(creator.Calls("Path").size(), pathElements ? 1u : 0u);
        // The union of subpaths 0 and 2: x from 0 to 40, y from 5 to 36. Had the outside row
        // counted, the maximum y would be 100.
        ExpectBox(creator.GetCreatedDocumentAABB(), 0, 5, 40, 36);
        // The flags are written to the subpaths of the drawing itself, although the creator is a
        // new one in each pass. The second pass therefore starts with the flags the first one
        // left.
        const auto& subpaths = drawing.First<CACPath>().subpaths;
        ASSERT_EQ(subpaths.size(), 3u);
        EXPECT_TRUE(subpaths[0].insideClip);
        EXPECT_FALSE(subpaths[1].insideClip);
        EXPECT_TRUE(subpaths[2].insideClip);
        EXPECT_EQ(Recorded(creator), std::vector<std::string>{"rows 1;"});
    }
}

// The wing of a gate used at x = 5 lies from 65 to 75, outside the box, while its post from 5 to 6
// is inside. One outside element is enough to record the use, yet the post is still created. For
// nested uses the outermost one is recorded: the far circle at x = 95 yields "outer-use", neither
// "nested" nor "far".
TEST(DocumentCreator, UsesOfABlockWithAnOutsideElementAreRecordedInsteadOfTheElement)
{
    InMemoryDrawing drawing(
        Svg("<defs><symbol id=\"gate\"><line id=\"post\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"0\"/>"
            "<line id=\"wing\" x1=\"60\" y1=\"0\" x2=\"70\" y2=\"0\"/></symbol>"
            "<symbol id=\"inner\"><circle id=\"far\" cx=\"90\" cy=\"0\" r=\"1\"/></symbol>"
            "<symbol id=\"outer\"><use id=\"nested\" xlink:href=\"#inner\"/>"
            "<circle id=\"near\" cx=\"1\" cy=\"1\" r=\"1\"/></symbol>"
            "<symbol id=\"empty\"></symbol></defs>"
            "<use id=\"gate-1\" xlink:href=\"#gate\" x=\"5\" y=\"5\"/>"
            "<use id=\"gate-2\" xlink:href=\"#gate\" x=\"5\" y=\"10\"/>"
            "<use id=\"gate-1-again\" xlink:href=\"#gate\" x=\"5\" y=\"20\"/>"
            "<use id=\"outer-use\" xlink:href=\"#outer\" x=\"5\" y=\"5\"/>"
            "<use id=\"empty-use\" xlink:href=\"#empty\" x=\"5\" y=\"5\"/>"
            "<use id=\"missing\" xlink:href=\"#nothing\" x=\"5\" y=\"5\"/>"
            "<line id=\"after\" x1=\"90\" y1=\"0\" x2=\"95\" y2=\"0\"/>",
            kXlink));
    RecordingCreator creator;
    // A use of an empty block is recorded although nothing in it lies outside, whereas a use of an
    // unknown block is neither recorded nor treated as a failure.
    ASSERT_EQ(creator.Create(drawing.Document(), Clip(0, 0, 50, 50)), 0);
    // Each use node once; the block's own elements never; an outside element after a use
    // is recorded by its own node.
    EXPECT_EQ(Recorded(creator), (std::vector<std::string>{"gate-1", "gate-2", "gate-1-again", "outer-use",
                                                           "empty-use", "after"}));
    // The posts of the three gates and the near circle are created.
    EXPECT_EQ(creator.ElementHooks(), (std::vector<std::string>{"Line", "Line", "Line", "Circle"}));
    ASSERT_EQ(creator.Calls("Line").size(), 3u);
    // The second gate is used at y = 10 and its post lies at y = 0 in the block, so the position
    // of each use is applied to its own copy and does not add up from one use to the next.
    EXPECT_EQ(creator.Calls("Line")[1]->point.y, 10.0);
}

// Builds the blocks in memory to exercise two separate guards: one against a block that is already
// being expanded, the other against sheer nesting depth. Neither guard makes the creation fail;
// the offending use is skipped with a log message and the rest continues.
TEST(DocumentCreator, BlocksThatUseThemselvesOrNestTooDeepEnd)
{
    // Capturing has to start before the creation, since the messages checked at the end are
    // written while the uses are expanded.
    LoggerTestAccess::CaptureConsole();
    CACDocument document(L"loops");
    // "self" uses itself; "a" and "b" use each other.
    for (const char* name : {"self", "a", "b"})
    {
        // The name is set both on the block and as the key of the map, so the two must agree.
        auto* block = new CACBlock(document, false);
        block->blockName = name;
        document.blocks[name] = block;
    }
    auto blockUse = [&](std::vector<CACDocumentElement*>& list, const std::string& name)
    { Add<CACUse>(document, list).blockName = name; };
    AddLine(document, document.blocks["self"]->elements, 0, 0, 1, 1);
    blockUse(document.blocks["self"]->elements, "self");
    // Using "a" leads to "b", whose first element uses "a" again. That use is skipped and the line
    // of "b" after it is still created, which is why the message names block "a" and not "b".
    blockUse(document.blocks["a"]->elements, "b");
    blockUse(document.blocks["b"]->elements, "a");
    AddLine(document, document.blocks["b"]->elements, 0, 0, 2, 2);
    // A chain deeper than the limit, each block using the next.
    const int chain = CDocumentCreatorBase::kMaxUseDepth + 6;
    for (int i = 0; i <= chain; ++i)
    {
        auto* block = new CACBlock(document, false);
        block->blockName = "chain" + std::to_string(i);
        document.blocks[block->blockName] = block;
        if (i < chain)
            blockUse(block->elements, "chain" + std::to_string(i + 1));
        else
            AddLine(document, block->elements, 0, 0, 3, 3);
    }
    blockUse(document.elements, "self");
    blockUse(document.elements, "a");
    blockUse(document.elements, "chain0");

    RecordingCreator creator;
    ASSERT_EQ(creator.Create(document, TACBoundingBox()), 0);
    // Each block of a loop is expanded once; the end of the chain is never reached.
    const auto lines = creator.Calls("Line");
    ASSERT_EQ(lines.size(), 2u);
    // The arguments begin with the end point of the line, which tells the blocks apart: the line
    // to (1, 1) belongs to "self" and the line to (2, 2) to "b".
    EXPECT_EQ(lines[0]->arguments, "1 1 42");
    EXPECT_EQ(lines[1]->arguments, "2 2 42");
    const std::string log = LoggerTestAccess::Console();
    EXPECT_NE(log.find("Use of block self skipped: the block uses itself"), std::string::npos) << log;
    EXPECT_NE(log.find("Use of block a skipped: the block uses itself"), std::string::npos) << log;
    EXPECT_NE(log.find("skipped: uses nested deeper than 64"), std::string::npos) << log;
    LoggerTestAccess::Drop();
}

TEST(DocumentCreator, BlocksThatMultiplyEachOtherStopAtTheElementLimit)
{
    LoggerTestAccess::CaptureConsole();
    // Each block uses the next twice: unbounded, the last block's line would be created
    // 2^39 times.
    CACDocument document(L"doubling");
    // Forty levels stay below the nesting limit of 64, and no block uses itself, so neither of the
    // other two guards can stop the expansion. Only the element limit is left to end it.
    const int blocks = 40;
    for (int i = 0; i < blocks; ++i)
    {
        auto* block = new CACBlock(document, false);
        block->blockName = "b" + std::to_string(i);
        document.blocks[block->blockName] = block;
        if (i + 1 == blocks)
        {
            AddLine(document, block->elements, 0, 0, 1, 1);
            continue;
        }
        for (int copy = 0; copy < 2; ++copy)
            Add<CACUse>(document, block->elements).blockName = "b" + std::to_string(i + 1);
    }
    Add<CACUse>(document, document.elements).blockName = "b0";
    // Placed after the use and at a position of its own, so the last check can tell that an
    // exhausted limit ends the expansion of uses but not the creation of the remaining document.
    AddLine(document, document.elements, 5, 5, 6, 6);

    RecordingCreator creator;
    // A small limit keeps the test fast and makes the number in the log message predictable. It
    // has to be set before the creation.
    creator.SetMaxUseElements(1000);
    ASSERT_EQ(creator.Create(document, TACBoundingBox()), 0);
    const auto lines = creator.Calls("Line");
    ASSERT_FALSE(lines.empty());
    // At most 1000 elements come from the uses, and one more is the document's own line, which
    // does not count against the limit.
    EXPECT_LE(lines.size(), 1001u);
    // The document's own elements after the uses are still created.
    EXPECT_EQ(lines.back()->point.x, 5.0);
    const std::string log = LoggerTestAccess::Console();
    EXPECT_NE(log.find("skipped: the document's uses expand more than 1000 elements"), std::string::npos);
    LoggerTestAccess::Drop();
}

// Arcs and circles are cropped by different rules. An arc is kept when at least one of its end
// points lies in the clip box, whatever its curve does in between, while a circle is kept when its
// extent reaches into the box.
TEST(DocumentCreator, ArcsWithOneEndInsideAndCirclesReachingInAreCreated)
{
    CACDocument document(L"curves");
    struct ArcCase
    {
        double cx, cy, radius, start, end;
        bool created;
    };
    // Angles are in degrees, counter-clockwise from the positive x axis. The last arc has its ends
    // at (65, 25) and (-15, 25), both outside the box.
    const ArcCase arcs[] = {
        {10, 10, 5, 0, 90, true},    // both ends inside
        {45, 10, 10, 180, 0, true},  // start (35, 10) inside, end (55, 10) outside
        {80, 10, 5, 0, 180, false},  // both ends outside
        {25, 25, 40, 0, 180, false}, // ends outside though the arc crosses the box
    };
    for (const ArcCase& arc : arcs)
    {
        CACArc& element = Add<CACArc>(document, document.elements);
        element.cx = arc.cx;
        element.cy = arc.cy;
        element.radius = arc.radius;
        element.startAngle = arc.start;
        element.endAngle = arc.end;
    }
    struct CircleCase
    {
        double cx, cy, radius;
        bool created;
    };
    // The left edge of the first circle is at 55 - 8 = 47, inside the limit of 50. That of the
    // second is at 60 - 5 = 55, which misses it.
    const CircleCase circles[] = {
        {55, 10, 8, true},  // centre outside, the radius reaches in
        {60, 10, 5, false}, // centre and circle outside
    };
    for (const CircleCase& circle : circles)
    {
        CACCircle& element = Add<CACCircle>(document, document.elements);
        element.cx = circle.cx;
        element.cy = circle.cy;
        element.radius = circle.radius;
    }
    RecordingCreator creator;
    ASSERT_EQ(creator.Create(document, Clip(0, 0, 50, 50)), 0);
    // The centres identify which arcs were created; a count alone would also pass if the wrong two
    // had been kept.
    std::vector<double> arcCentres;
    for (const auto* call : creator.Calls("Arc"))
        arcCentres.push_back(call->point.x);
    EXPECT_EQ(arcCentres, (std::vector<double>{10, 45}));
    ASSERT_EQ(creator.Calls("Arc").size(), 2u);
    // The angles arrive as 180 and 0, in the order given. Sorting them would turn the arc into its
    // other half.
    EXPECT_EQ(creator.Calls("Arc")[1]->arguments, "10 180 0 1");
    // The expected box below is the union of what was created, not cut at the clip box. The arc
    // ends are (15, 10), (10, 15), (35, 10) and (55, 10), and the circle spans 47 to 63 by 2 to
    // 18, which gives 10 to 63 by 2 to 18.
    ASSERT_EQ(creator.Calls("Circle").size(), 1u);
    EXPECT_EQ(creator.Calls("Circle")[0]->point.x, 55.0);
    EXPECT_EQ(creator.Calls("Circle")[0]->arguments, "8 0 1 42");
    // The arcs add their end points, the circle its box.
    ExpectBox(creator.GetCreatedDocumentAABB(), 10, 2, 63, 18);
}

// Reads numbers separated by white space and stops at the first thing that is not one, so an empty
// text gives an empty vector. Callers use at() for the first access, which throws if a figure is
// absent.
std::vector<double> Numbers(const std::string& text)
{
    std::istringstream in(text);
    std::vector<double> numbers;
    for (double number; in >> number;)
        numbers.push_back(number);
    return numbers;
}

// Under a transformation that turns or mirrors the drawing, circles, texts and the crop
// keep their size (the scale is the square root of the absolute determinant: a circle of
// radius 10 was made 7.07 at 45 degrees and 8.66 at 30), and an arc's angles turn with
// the drawing, its ends swapped under a mirror (an arc of 0..90 turned by 90 degrees
// stayed 0..90). Expected ends are the transformed ends of the drawn arc.
TEST(DocumentCreator, TurnedAndMirroredDrawingsKeepSizesAndTurnArcs)
{
    struct Case
    {
        const char* name;
        double degrees; // counter-clockwise
        bool mirror;    // about the x axis, before the turn
        double start, end;
    };
    // The angles are compared as they stand, not modulo 360, so the mirrored quarter arc must come
    // out as -90 to 0 and not as 270 to 360. When mirrored and turned by 90 degrees, x and y
    // simply change places, which maps the arc from 0 to 90 onto itself with its ends exchanged.
    const Case cases[] = {
        {"unturned", 0, false, 0, 90},        {"30 degrees", 30, false, 30, 120},
        {"45 degrees", 45, false, 45, 135},   {"90 degrees", 90, false, 90, 180},
        {"mirrored", 0, true, -90, 0},        {"mirrored and turned 90", 90, true, 0, 90},
        {"mirrored and turned 180", 180, true, 90, 180},
    };
    for (const Case& c : cases)
        for (const double scale : {1.0, 2.0})
        {
            SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
            const double angle = c.degrees * M_PI / 180.0;
            // A point maps to (a·x + c·y, b·x + d·y). Mirroring about the x axis first negates y,
            // so only c and d change sign. The determinant is 1 or -1 in every case, so sizes may
            // change by the separate scale factor only.
            TACTransformation t;
            t.a = std::cos(angle);
            t.b = std::sin(angle);
            t.c = -std::sin(angle) * (c.mirror ? -1 : 1);
            t.d = std::cos(angle) * (c.mirror ? -1 : 1);
            InMemoryDrawing drawing(Svg("<circle id=\"circle\" cx=\"0\" cy=\"0\" r=\"10\"/>"
                                        "<text id=\"text\" x=\"0\" y=\"0\" font-size=\"2.5\">t</text>"));
            // The arc is added to the parsed document by hand. Its centre is not set, and the
            // comparisons below rely on it being the origin.
            CACArc& arc = Add<CACArc>(drawing.Document(), drawing.Document().elements);
            arc.radius = 10;
            arc.startAngle = 0;
            arc.endAngle = 90;

            RecordingCreator creator;
            std::string name;
            CKXDummyProgressListener listener;
            std::vector<TTextureImageInfo> textures;
            double height = 0.0;
            ASSERT_EQ(creator.CreateDocument(drawing.Document(), name, scale, t, false, true, height, textures,
                                             listener, 0, TACBoundingBox()),
                      0);
            ASSERT_EQ(creator.Calls("Circle").size(), 1u);
            EXPECT_NEAR(Numbers(creator.Calls("Circle")[0]->arguments).at(0), 10 * scale, 1e-9);
            ASSERT_EQ(creator.Calls("Text").size(), 1u);
            const std::vector<double> text = Numbers(creator.Calls("Text")[0]->arguments);
            EXPECT_NEAR(text.at(0), 2.5 * scale, 1e-9) << "height";
            EXPECT_NEAR(text.at(1), scale, 1e-9) << "scale";
            EXPECT_NEAR(creator.Calls("Circle")[0]->attributes.extra, scale, 1e-9);

            ASSERT_EQ(creator.Calls("Arc").size(), 1u);
            const std::vector<double> drawn = Numbers(creator.Calls("Arc")[0]->arguments);
            EXPECT_NEAR(drawn.at(0), 10 * scale, 1e-9) << "radius";
            EXPECT_NEAR(drawn.at(1), c.start, 1e-4) << "start";
            EXPECT_NEAR(drawn.at(2), c.end, 1e-4) << "end";
            // Counter-clockwise from start to end, the drawn arc runs over the transformed
            // drawing's arc: its ends are the transformed ends, in the other order under
            // a mirror.
            const auto transformed = [&](double degrees) {
                const double x = 10 * std::cos(degrees * M_PI / 180), y = 10 * std::sin(degrees * M_PI / 180);
                return std::make_pair(scale * (t.a * x + t.c * y), scale * (t.b * x + t.d * y));
            };
            const auto drawnEnd = [&](double degrees) {
                return std::make_pair(drawn[0] * std::cos(degrees * M_PI / 180), drawn[0] * std::sin(degrees * M_PI / 180));
            };
            // Swapping the two ends under a mirror mirrors what the creator has to do, because
            // reflection reverses the sense of rotation while arcs are still drawn
            // counter-clockwise.
            const auto first = transformed(c.mirror ? 90 : 0);
            const auto last = transformed(c.mirror ? 0 : 90);
            EXPECT_NEAR(drawnEnd(drawn[1]).first, first.first, 1e-3);
            EXPECT_NEAR(drawnEnd(drawn[1]).second, first.second, 1e-3);
            EXPECT_NEAR(drawnEnd(drawn[2]).first, last.first, 1e-3);
            EXPECT_NEAR(drawnEnd(drawn[2]).second, last.second, 1e-3);
            // Without the swap a mirrored arc would run counter-clockwise from 0 to -90 degrees,
            // covering the remaining 270 degrees although both of its ends are in the right place.
            EXPECT_NEAR(drawn[2] - drawn[1], 90, 1e-9) << "the arc keeps its sweep";

            // Cropped by their true size: the circle of radius 10 and the text's square of
            // 10 reach into a clip box from 9.5 to 20 (scaled); the arc is kept when one of
            // its transformed ends lies in it.
            RecordingCreator cropping;
            // The clip box is multiplied by the scale but is not turned or mirrored with the
            // elements, so its limits stay the same for every case at one scale.
            ASSERT_EQ(cropping.CreateDocument(drawing.Document(), name, scale, t, false, true, height, textures,
                                              listener, 0, Clip(9.5, -1, 20, 1)),
                      0);
            EXPECT_EQ(cropping.Calls("Circle").size(), 1u);
            EXPECT_EQ(cropping.Calls("Text").size(), 1u);
            // Nothing is recorded even when the arc is cropped, as at 30 degrees, where its ends
            // (8.66, 5) and (-5, 8.66) miss the box. The test gives that arc no node of the
            // drawing that could be removed.
            EXPECT_EQ(Recorded(cropping), std::vector<std::string>{});
            // Works out the expectation from the transformed ends, with inclusive limits, so the
            // cases need no column of their own for cropping.
            const auto inside = [&](const std::pair<double, double>& p) {
                return 9.5 * scale <= p.first && p.first <= 20 * scale && -scale <= p.second && p.second <= scale;
            };
            EXPECT_EQ(cropping.Calls("Arc").size(), inside(first) || inside(last) ? 1u : 0u);
        }
}

TEST(DocumentCreator, TextCodesBecomeTheirCharacters)
{
    struct Case
    {
        std::wstring text;
        std::wstring expected;
    };
    // Codes are case-sensitive, so %%c20 stays as it is, and every occurrence in a text is
    // replaced. In %%%CC the code starts at the second percent sign, which leaves the first sign
    // and the last C in place.
    const Case cases[] = {
        {L"%%C20", L"\u00D820"},
        {L"%%c20", L"%%c20"},
        {L"%%P0.5 %%P1", L"\u00B10.5 \u00B11"},
        {L"45%%D", L"45\u00B0"},
        {L"x \u00C3\u00A2 1", L"x \u2248 1"},
        {L"m\u00C3\u201A\u00C2\u00B2 m\u00C3\u201A\u00C2\u00B3", L"m\u00B2 m\u00B3"},
        {L"\u00C3\u017D\u00C2\u201Dh", L"\u0394h"},
        {L"%%%CC", L"%\u00D8C"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDocumentCreatorBase::ReplaceTextCodes(c.text), c.expected) << KorvexTest::N(c.text);

    // The same replacement must also take place on the way from a drawing to the Text hook, not
    // only when the function is called directly.
    InMemoryDrawing drawing(Svg("<text x=\"1\" y=\"2\" font-size=\"2.5\">%%C20</text>"));
    RecordingCreator creator;
    ASSERT_EQ(creator.Create(drawing.Document(), TACBoundingBox()), 0);
    ASSERT_EQ(creator.Calls("Text").size(), 1u);
    EXPECT_EQ(creator.Calls("Text")[0]->text, L"\u00D820");
    // Height: size × 1000 / the host's factor × scale.
    EXPECT_EQ(creator.Calls("Text")[0]->arguments, "2.5 1 0");
    EXPECT_EQ(creator.maxTextHeight, 2.5);
}

// Whether the hook is asked depends on the exact spelling for HIDDEN, which is built in only in
// capitals, while "byblock" is recognised in small letters. A name that needs no question leaves
// the size at -1.
TEST(DocumentCreator, LineTypesAreAskedForOnlyWhenNotBuiltIn)
{
    struct Case
    {
        std::wstring name;
        bool measureOnly;
        bool asked;
        int16_t lineType;
        double size;
    };
    const Case cases[] = {
        {L"HIDDEN", false, false, 8, -1.0},      {L"hidden", false, true, 5, 3.0},
        {L"CONTINUOUS", false, false, -1, -1.0}, {L"byblock", false, false, -1, -1.0},
        {L"DASHED", false, true, 5, 3.0},        {L"", false, false, -1, -1.0},
        {L"DASHED", true, false, -1, -1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(KorvexTest::N(c.name) + (c.measureOnly ? " measured" : ""));
        CACDocument document(L"lines");
        CACLine& line = AddLine(document, document.elements, 0, 0, 1, 1);
        line.lineTypeName = c.name;
        // A fractional weight shows that it reaches the hook unrounded, as "2 3.7": the line type
        // scale first, then the weight.
        line.lineWeight = 3.7;
        line.lineTypeScale = 2.0;
        RecordingCreator creator;
        if (c.measureOnly)
        {
            double height = 0.0;
            TACTransformation identity;
            // Measuring needs coordinates only, so it must neither ask for line types nor apply
            // attributes.
            creator.GetDocumentAABB(document, 1.0, identity, height, TACBoundingBox());
        }
        else
        {
            ASSERT_EQ(creator.Create(document, TACBoundingBox()), 0);
        }
        const auto asked = creator.Calls("GetLineType");
        ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
        if (c.asked)
        {
            EXPECT_EQ(asked[0]->text, c.name);
            EXPECT_EQ(asked[0]->arguments, "2 3.7");
        }
        EXPECT_EQ(creator.Calls("ApplyElementAttributes").size(), c.measureOnly ? 0u : 1u);
        if (!c.measureOnly)
        {
            ASSERT_EQ(creator.Calls("Line").size(), 1u);
            EXPECT_EQ(creator.Calls("Line")[0]->attributes.lineType, c.lineType);
            EXPECT_EQ(creator.Calls("Line")[0]->attributes.size, c.size);
        }
    }
}

// The element list is flat: a group begins with a CACGroup entry and covers what follows up to the
// matching CACGroupEnd. The creator therefore has to keep the enclosing state while it walks the
// list and bring it back at each end entry.
TEST(DocumentCreator, GroupsGiveTheirAttributesLayersAndTransformationsToTheirElements)
{
    CACDocument document(L"groups");
    auto& list = document.elements;
    auto group = [&](int colour, double dx, double dy, const std::string& label)
    {
        CACGroup& g = Add<CACGroup>(document, list);
        g.groupColor = colour;
        g.label = label;
        g.SetTranformation(new TACTransformation(TACTransformation::Translation(dx, dy)));
    };
    // A negative colour leaves the line without draw attributes of its own, which is different
    // from giving it attributes with colour 0.
    auto line = [&](int ownColour)
    {
        CACLine& l = AddLine(document, list, 1, 1, 2, 2);
        if (ownColour >= 0)
        {
            l.drawAttributes = new TACDrawAttributes();
            l.drawAttributes->color = ownColour;
        }
    };
    line(-1);                        // 0: document attributes
    group(0x112233, 10, 0, "Walls"); //    outer group
    line(-1);                        // 1: the outer group's colour (its low 16 bits)
    line(0xFFFFFF);                  // 2: white keeps it
    line(0x0000FF);                  // 3: its own colour
    group(0x00FF00, 0, 5, "");       //    inner group
    line(-1);                        // 4: the inner group's colour, sign-extended, and only
                                     //    its own translation: the host nests groups itself
    Add<CACGroupEnd>(document, list);
    line(-1); // 5: the outer group's again
    Add<CACGroupEnd>(document, list);
    Add<CACGroupEnd>(document, list); //    unmatched: changes nothing
    line(-1);                         // 6

    RecordingCreator creator;
    // The layer the recorder hands out for a group, chosen to differ from the 1 that lines carry
    // before any group.
    creator.groupLayer = 7;
    ASSERT_EQ(creator.Create(document, TACBoundingBox(), true, nullptr, 2.0), 0);
    const auto lines = creator.Calls("Line");
    ASSERT_EQ(lines.size(), 7u);
    // The low 16 bits of 0x112233 are 0x2233. Those of 0x00FF00 are 0xFF00, which read as a signed
    // 16-bit number is 65280 - 65536 = -256.
    const int colours[] = {0, 0x2233, 0x2233, 0x0000FF, -256, 0x2233, 0};
    // Translations act before the base scale of 2: the outer group gives x = (1 + 10) · 2 = 22,
    // the inner one y = (1 + 5) · 2 = 12. The x of the inner line is 2, not 22, since the outer
    // translation is not added.
    const double xs[] = {2, 22, 22, 22, 2, 22, 2};
    const double ys[] = {2, 2, 2, 2, 12, 2, 2};
    for (size_t i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i]->attributes.color, colours[i]);
        EXPECT_EQ(lines[i]->point.x, xs[i]);
        EXPECT_EQ(lines[i]->point.y, ys[i]);
        // The mean scale of the document's base transformation.
        EXPECT_EQ(lines[i]->attributes.extra, 2.0);
        // Unlike colour and translation, the layer is not taken back when groups end: the last
        // line, outside every group, still has layer 7.
        EXPECT_EQ(lines[i]->layer, i == 0 ? 1 : 7);
    }
    // The inner group has an empty label, so it asks for no layer of its own, and its line keeps
    // the layer of "Walls".
    ASSERT_EQ(creator.Calls("GroupLayer").size(), 1u);
    EXPECT_EQ(creator.Calls("GroupLayer")[0]->text, L"Walls");
    // One call for each group opened; the unmatched end entry adds none.
    EXPECT_EQ(creator.Calls("NewGroupForAllplan").size(), 2u);
}

// The colour a group gives its elements, from its draw attributes and groupColor.
TEST(DocumentCreator, GroupColourComesFromItsAttributesOrItsColourIndex)
{
    struct Case
    {
        const char* name;
        bool hasAttributes;
        int pen;         // of the group's attributes
        int groupColour; // groupColor, -1 for none
        int expected;
    };
    const int attributeColour = 0x0A0B0C;
    // Two things decide the result: whether groupColor is set, and whether the group has
    // attributes with a pen. A set groupColor always wins, but it is taken whole only with a pen
    // and is otherwise cut to a signed 16-bit value. With neither attributes nor a colour the
    // group passes on the enclosing one.
    const Case cases[] = {
        {"no attributes, no colour: the enclosing colour", false, -1, -1, 0x445566},
        {"no attributes: low 16 bits", false, -1, 0x123456, 0x3456},
        {"no attributes: sign-extended", false, -1, 0x00FF00, -256},
        {"attributes with a pen: the whole colour", true, 3, 0x00FF00, 0x00FF00},
        {"attributes with a pen, no colour: theirs", true, 3, -1, attributeColour},
        {"attributes without a pen: the colour index", true, -1, 0x00FF00, -256},
        {"attributes without a pen, no colour: theirs", true, -1, -1, attributeColour},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CACDocument document(L"group colours");
        auto& list = document.elements;
        // The outer group has a pen, so its colour reaches the inner group whole. This makes
        // 0x445566 recognisable as inherited, as no other case can yield it.
        CACGroup& outer = Add<CACGroup>(document, list);
        outer.drawAttributes = new TACDrawAttributes();
        outer.drawAttributes->pen = 1;
        outer.drawAttributes->color = 0x445566;
        CACGroup& group = Add<CACGroup>(document, list);
        group.groupColor = c.groupColour;
        if (c.hasAttributes)
        {
            group.drawAttributes = new TACDrawAttributes();
            group.drawAttributes->pen = c.pen;
            group.drawAttributes->color = attributeColour;
        }
        AddLine(document, list, 0, 0, 1, 1);
        Add<CACGroupEnd>(document, list);
        Add<CACGroupEnd>(document, list);
        RecordingCreator creator;
        ASSERT_EQ(creator.Create(document, TACBoundingBox()), 0);
        ASSERT_EQ(creator.Calls("Line").size(), 1u);
        EXPECT_EQ(creator.Calls("Line")[0]->attributes.color, c.expected);
    }
}

// Measuring walks the same elements as a creation but must leave no trace in the creator: no
// element hooks, no records, and the created box of the earlier document untouched.
TEST(DocumentCreator, MeasuringGivesTheUnionOfTheBoxesAndKeepsTheCreatedBox)
{
    CACDocument document(L"measured");
    AddLine(document, document.elements, 0, 0, 10, 0);
    CACCircle& circle = Add<CACCircle>(document, document.elements);
    circle.cx = 20;
    circle.cy = 20;
    circle.radius = 2;
    CACText& text = Add<CACText>(document, document.elements);
    text.x = -5;
    text.y = 3;
    text.text = L"T";
    // Placed far away on purpose: if multileaders counted towards the box, its maximum would jump
    // to 1000.
    CACMultiLeader& leader = Add<CACMultiLeader>(document, document.elements);
    leader.x = 1000;
    leader.y = 1000;
    CACDimension& dimension = Add<CACDimension>(document, document.elements);
    dimension.p1 = {0, -20, 0};
    dimension.p2 = {4, -20, 0};

    RecordingCreator creator;
    CACDocument earlier(L"earlier");
    AddLine(earlier, earlier.elements, 100, 100, 101, 101);
    ASSERT_EQ(creator.Create(earlier, TACBoundingBox()), 0);
    creator.calls.clear();

    double maxTextHeight = 0.0;
    TACTransformation identity;
    // The tiny clip box does not shrink the result, as the circle around (20, 20) still counts.
    // The expected box takes its left edge from the text (-5 - 10), its lower edge from the
    // dimension and its upper right corner from the circle (20 + 2).
    const TACBoundingBox measured =
        creator.GetDocumentAABB(document, 1.0, identity, maxTextHeight, Clip(0, 0, 1, 1));
    // The text counts as a square of 10 around its position.
    ExpectBox(measured, -15, -20, 22, 22);
    ExpectBox(creator.GetCreatedDocumentAABB(), 100, 100, 101, 101);
    EXPECT_TRUE(creator.ElementHooks().empty());
    EXPECT_TRUE(creator.Calls("CreateGroups").empty());
    // The group opened for the measuring is finished as in a creation, though no groups are
    // created.
    EXPECT_EQ(creator.Calls("FinishGroup").size(), 1u);
    EXPECT_TRUE(creator.GetXMLNodesOutsideCrop().empty());
}

// Three sources can set the returned code. A failing dimension or multileader gives 1 whatever its
// hook returned, cancelling gives 1 too, and a non-zero result from creating the groups replaces
// either. Failures of other elements are dropped, but a failed line adds nothing to the created
// box.
TEST(DocumentCreator, HookFailuresAndCancelling)
{
    struct Case
    {
        const char* failing;
        int cancelAfter; // progress answers before cancelling, -1 never
        int groupsResult;
        int expected;
        bool lineBoxAdded;
    };
    const Case cases[] = {
        {"", -1, 0, 0, true},
        {"Line", -1, 0, 0, false}, // dropped: only annotations reach the caller
        {"Circle", -1, 0, 0, true},
        {"MultiLeader", -1, 0, 1, true}, // the last annotation
        {"Dimension", -1, 0, 1, true},   // stands though the multileader after it succeeds
        {"", -1, 9, 9, true},
        {"Dimension", -1, 9, 9, true},
        {"", 1, 0, 1, true},  // cancelled after the line
        {"", 0, 9, 9, false}, // cancelled at once: the groups' code wins
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.failing) + " " + std::to_string(c.cancelAfter));
        CACDocument document(L"failing");
        AddLine(document, document.elements, 100, 100, 101, 101);
        CACCircle& circle = Add<CACCircle>(document, document.elements);
        circle.radius = 1;
        Add<CACDimension>(document, document.elements).p2 = {1, 0, 0};
        Add<CACMultiLeader>(document, document.elements);
        RecordingCreator creator;
        // The empty name matches no hook, so in those cases the entry has no effect and no hook
        // fails.
        creator.results[c.failing] = 7;
        creator.groupsResult = c.groupsResult;
        // The document has four elements, so 1000 answers are never used up and stand for no
        // cancelling.
        CancellingListener listener(c.cancelAfter < 0 ? 1000 : c.cancelAfter);
        EXPECT_EQ(creator.Create(document, TACBoundingBox(), true, &listener), c.expected);
        // Only the line reaches x = 101, so the maximum of the box tells whether the line was
        // added, without looking at the other elements.
        EXPECT_EQ(creator.GetCreatedDocumentAABB().max.x == 101.0, c.lineBoxAdded);
        // The groups are created and finished exactly once, even after a failure or when the
        // creation was cancelled before the first element.
        EXPECT_EQ(creator.Calls("CreateGroups").size(), 1u);
        EXPECT_EQ(creator.Calls("FinishGroup").size(), 1u);
        if (c.cancelAfter >= 0)
        {
            // The listener is asked before each element, so the number of its positive answers
            // equals the number of elements created.
            EXPECT_EQ(creator.ElementHooks().size(), size_t(c.cancelAfter));
        }
    }
}

TEST(DocumentCreator, ImagesAreDescribedForTheirTextures)
{
    CACDocument document(L"images");
    CACImage& image = Add<CACImage>(document, document.elements);
    image.x = 1;
    image.y = 2;
    image.width = 4;
    image.height = 3;
    image.imagePath = L"roof.png";
    CACText& text = Add<CACText>(document, document.elements);
    // Rotated a quarter turn: the image's width edge points up.
    image.SetTranformation(new TACTransformation(TACTransformation::Rotation(std::acos(-1.0) / 2)));
    text.SetTranformation(new TACTransformation(TACTransformation::Rotation(std::acos(-1.0) / 2)));
    RecordingCreator creator;
    ASSERT_EQ(creator.Create(document, TACBoundingBox(), true, nullptr, 2.0), 0);
    ASSERT_EQ(creator.textures.size(), 1u);
    const TTextureImageInfo& info = creator.textures[0];
    // The quarter turn maps (x, y) to (-y, x), and the scale of 2 follows. The origin (1, 2)
    // becomes (-4, 2), the corner at the far end of the height, (1, 5), becomes (-10, 2), and the
    // centre (3, 3.5) becomes (-7, 6).
    EXPECT_NEAR(info.originX, -4, 1e-12);
    EXPECT_NEAR(info.originY, 2, 1e-12);
    EXPECT_NEAR(info.cornerX, -10, 1e-12);
    EXPECT_NEAR(info.cornerY, 2, 1e-12);
    EXPECT_NEAR(info.centerX, -7, 1e-12);
    EXPECT_NEAR(info.centerY, 6, 1e-12);
    // Width and height are scaled but stay those of the unrotated image, 4 · 2 and 3 · 2; the
    // rotation is carried by the angle alone.
    EXPECT_NEAR(info.width, 8, 1e-12);
    EXPECT_NEAR(info.height, 6, 1e-12);
    EXPECT_NEAR(info.angle, std::acos(-1.0) / 2, 1e-12);
    EXPECT_EQ(info.imagePath, L"roof.png");
    ASSERT_EQ(creator.Calls("Image").size(), 1u);
    EXPECT_EQ(creator.Calls("Image")[0]->text, L"roof.png");
    // The hook receives the centre of the image, not its origin.
    EXPECT_NEAR(creator.Calls("Image")[0]->point.x, -7, 1e-12);
    ASSERT_EQ(creator.Calls("Text").size(), 1u);
    // No size: height 1; the mean scale and the angle of the rotation.
    const std::string& arguments = creator.Calls("Text")[0]->arguments;
    EXPECT_EQ(arguments.substr(0, 4), "1 2 ") << arguments;
    EXPECT_NEAR(std::stod(arguments.substr(4)), std::acos(-1.0) / 2, 1e-4);
}

TEST(DocumentCreator, TheBasePointAndTheDocumentOriginPlaceElementsAndTheClipBox)
{
    // The drawing's origin moves elements and clip box alike; the given transformation
    // moves only the elements.
    InMemoryDrawing drawing(Svg("<line id=\"a\" x1=\"1000\" y1=\"1000\" x2=\"1001\" y2=\"1001\"/>"
                                "<line id=\"b\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"/>",
                                "origin=\"1000 1000\""));
    RecordingCreator creator;
    std::string name;
    TACTransformation shift = TACTransformation::Translation(0, 3);
    CKXDummyProgressListener listener;
    std::vector<TTextureImageInfo> textures;
    double height = 0.0;
    // With the origin taken off, the clip box runs from -1 to 10 and, scaled, from -2 to 20. Line
    // "a" starts at (0, 0), is shifted to (0, 3) and scaled to (0, 6). Line "b" ends up near -2000
    // and is cropped.
    ASSERT_EQ(creator.CreateDocument(drawing.Document(), name, 2.0, shift, false, true, height, textures,
                                     listener, 0, Clip(999, 999, 1010, 1010)),
              0);
    EXPECT_EQ(Recorded(creator), std::vector<std::string>{"b"});
    ASSERT_EQ(creator.Calls("Line").size(), 1u);
    EXPECT_EQ(creator.Calls("Line")[0]->point.x, 0.0);
    EXPECT_EQ(creator.Calls("Line")[0]->point.y, 6.0);
    // A mirroring transformation still crops.
    creator.calls.clear();
    // A scale of -2 turns the limits -1 and 10 into 2 and -20, so minimum and maximum have to be
    // put back in order. Left inverted, the box would count as empty and crop nothing, and "b"
    // would not be recorded.
    ASSERT_EQ(creator.CreateDocument(drawing.Document(), name, -2.0, shift, false, true, height, textures,
                                     listener, 0, Clip(999, 999, 1010, 1010)),
              0);
    EXPECT_EQ(Recorded(creator), std::vector<std::string>{"b"});
}

// The project's base point, as a host keeps it.
class BasePointSettings : public ProjectSettingsImpl
{
public:
    void Refresh() override {}
    void SetDirty() override {}
    // Three different values make a mix-up of the coordinates visible. Only x and y enter the
    // expected transformation.
    bool GetBasePoint(double& x, double& y, double& z) override
    {
        x = 3;
        y = 4;
        z = 5;
        return true;
    }
    void Invalidate() override {}

protected:
    // The protected destructor prevents objects on the stack and deletion through this class, so
    // instances have to come from new, as in the factory below.
    ~BasePointSettings() override = default;
};

TEST(DocumentCreator, TheProjectBasePointIsTheOriginOfTheCreatedElements)
{
    // The factory is shared by the whole program, so the dummy is registered again right after the
    // one call that needs the base point and before any check, keeping the other tests independent
    // of it.
    ProjectSettingsImpl::RegisterFactory([]() -> ProjectSettingsImpl* { return new BasePointSettings(); });
    RecordingCreator creator;
    const TACTransformation base = creator.PrepareBaseTransformation(2.0, 10.0, 20.0);
    ProjectSettingsImpl::RegisterFactory(&CreateProjectSettingsDummy);
    // (scale·(x + offsetX) − px, scale·(y + offsetY) − py)
    const double expected[] = {2, 0, 0, 2, 17, 36};
    // The offsets are scaled but the base point is not: 2 · 10 - 3 = 17 and 2 · 20 - 4 = 36.
    EXPECT_EQ((std::vector<double>{base.a, base.b, base.c, base.d, base.e, base.f}),
              std::vector<double>(std::begin(expected), std::end(expected)));
}

// The addresses of local integers serve as handles, and the release function only counts. The map
// of counts is declared before the creator and outlives it, because the creator still calls the
// release functions when it is destroyed at the end of the inner block.
TEST(DocumentCreator, StoredHandlesAreReleasedOnce)
{
    std::map<void*, int> released;
    auto release = [&released](void* handle) { ++released[handle]; };
    int dc = 0, font1 = 0, font2 = 0, font3 = 0;
    {
        RecordingCreator creator;
        creator.SetScreenDC(&dc, release);
        creator.CacheFont(L"Arial 10", &font1, release);
        creator.CacheFont(L"Arial 12", &font2, release);
        // Replacing a cached font releases the old one at once.
        creator.CacheFont(L"Arial 10", &font3, release);
        EXPECT_EQ(released, (std::map<void*, int>{{&font1, 1}}));
        EXPECT_EQ(creator.GetCachedFont(L"Arial 10"), &font3);
        EXPECT_EQ(creator.GetCachedFont(L"Arial 14"), nullptr);
        EXPECT_EQ(creator.GetScreenDC(), &dc);
        // A handle stored without a release function is only forgotten.
        creator.CacheFont(L"Arial 14", &font1, nullptr);
    }
    // Every count must be exactly 1. The first font was released when it was replaced and then
    // stored again without a release function; had the destructor released it anyway, its count
    // would be 2.
    EXPECT_EQ(released, (std::map<void*, int>{{&dc, 1}, {&font1, 1}, {&font2, 1}, {&font3, 1}}));
}

// A drawing and its clip box as the directory preprocessing crops it: measured, created
// with the library's own creator, saved without the outside nodes.
TEST(DocumentCreator, ACroppedCopyLacksExactlyTheOutsideNodes)
{
    // The saved copy is examined by a separate program, so the test does not depend on the
    // library's own parser to judge what the library wrote.
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    DrawingTest::RecordingListener listener;
    CDocumentXMLParser parser(KorvexTest::W(KorvexTest::DataFile("documents/crop_outside_nodes.svg")),
                              listener);
    ASSERT_EQ(parser.GetDocuments().size(), 1u);
    const CACDocument& document = *parser.GetDocuments()[0];
    // The clip box comes from the drawing file. Checking one limit first makes sure a box was
    // really read, since an empty one would crop nothing and the later checks would fail less
    // clearly.
    const TACBoundingBox clip = parser.ParseClip();
    ASSERT_EQ(clip.max.x, 50.0);

    CCommonDocumentProcessor processor;
    TACTransformation identity;
    double maxTextHeight = 0.0;
    const TACBoundingBox measured = processor.GetDocumentAABB(document, 1.0, identity, maxTextHeight, clip);
    // The whole drawing but the outside row of the path; the far text reaches 100.
    ExpectBox(measured, 0, 1, 100, 100);

    std::string name;
    std::vector<TTextureImageInfo> textures;
    CKXDummyProgressListener progress;
    ASSERT_EQ(processor.CreateDocument(document, name, 1.0, identity, false, true, maxTextHeight, textures,
                                       progress, 0, clip),
              0);
    EXPECT_EQ(Recorded(processor), (std::vector<std::string>{"far-line", "far-circle", "far-text", "rows 1;",
                                                             "far-post", "gate-1", "gate-2"}));

    KorvexTest::TempDir dir;
    const std::string copy = dir.File("cropped.svg");
    // The records point to nodes of this XML document, so parser and processor must both still
    // exist, and the records must be those of the latest creation.
    ASSERT_TRUE(parser.SaveCopyWithoutNodes(document.xmlDocument, processor.GetXMLNodesOutsideCrop(),
                                            KorvexTest::W(copy)));
    const auto lint = KorvexTest::RunCommand({"xmllint", "--noout", copy});
    EXPECT_EQ(lint.exitCode, 0) << lint.output;
    auto xpath = [&](const std::string& expression)
    {
        const auto result = KorvexTest::RunCommand({"xmllint", "--xpath", expression, copy});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return CUtils::Trim(result.output, "\n");
    };
    // Seven ids are left, the same seven listed as kept below. The block "gate" stays defined even
    // though both of its uses are removed.
    EXPECT_EQ(xpath("count(//*[@id])"), "7");
    for (const char* kept : {"post", "gate", "site", "kept-line", "reaching-circle", "rows", "kept-post"})
        EXPECT_EQ(xpath(std::string("count(//*[@id='") + kept + "'])"), "1") << kept;
    for (const char* removed : {"far-line", "far-circle", "far-text", "far-post", "gate-1", "gate-2"})
        EXPECT_EQ(xpath(std::string("count(//*[@id='") + removed + "'])"), "0") << removed;
    // A path that is partly outside is rewritten, not removed: the subpath with index 1 disappears
    // and the other two keep their order.
    EXPECT_EQ(xpath("string(//*[@id='rows']/@d)"), "M0 5L40 5M0 35L40 35");
}

// The cropped copy of a drawing turned by 45 degrees keeps the circle and the text whose
// true size reaches into the clip box (at the mean scale of 0.707 they fell short and
// were removed from the copy); xmllint finds them in the copy and rsvg-convert draws it.
TEST(DocumentCreator, ACroppedCopyOfATurnedDrawingKeepsWhatReachesIn)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    ASSERT_TRUE(KorvexTest::HaveProgram("rsvg-convert"));
    KorvexTest::TempDir dir;
    const std::string source = dir.File("turned.svg");
    // The circle and the label sit at the origin, where turning does not move them, so only their
    // size decides. The far circle turns from (0, 100) to about (-70.7, 70.7), well outside the
    // clip box.
    KorvexTest::WriteFileBytes(source, "<?xml version=\"1.0\"?>\n"
                                       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"40\">"
                                       "<circle id=\"circle\" cx=\"0\" cy=\"0\" r=\"10\"/>"
                                       "<text id=\"label\" x=\"0\" y=\"0\">t</text>"
                                       "<circle id=\"far-circle\" cx=\"0\" cy=\"100\" r=\"10\"/>"
                                       "</svg>\n");
    DrawingTest::RecordingListener listener;
    CDocumentXMLParser parser(KorvexTest::W(source), listener);
    ASSERT_EQ(parser.GetDocuments().size(), 1u);
    const CACDocument& document = *parser.GetDocuments()[0];
    // Both the sine and the cosine of 45 degrees, about 0.707.
    const double half = std::sqrt(0.5);
    TACTransformation turned;
    turned.a = half;
    turned.b = half;
    turned.c = -half;
    turned.d = half;

    CCommonDocumentProcessor processor;
    std::string name;
    std::vector<TTextureImageInfo> textures;
    CKXDummyProgressListener progress;
    double maxTextHeight = 0.0;
    // The left limit of 7.5 lies between the wrong radius of 7.07 and the true one of 10, so a
    // size taken at the wrong scale would crop the circle and the label.
    ASSERT_EQ(processor.CreateDocument(document, name, 1.0, turned, false, true, maxTextHeight, textures, progress,
                                       0, Clip(7.5, -1, 20, 1)),
              0);
    EXPECT_EQ(Recorded(processor), std::vector<std::string>{"far-circle"});

    const std::string copy = dir.File("cropped.svg");
    ASSERT_TRUE(parser.SaveCopyWithoutNodes(document.xmlDocument, processor.GetXMLNodesOutsideCrop(),
                                            KorvexTest::W(copy)));
    ASSERT_EQ(KorvexTest::XmlLintComplaint(copy), "");
    EXPECT_EQ(KorvexTest::XPath(copy, "count(//*[@id='circle'])"), "1");
    EXPECT_EQ(KorvexTest::XPath(copy, "count(//*[@id='label'])"), "1");
    EXPECT_EQ(KorvexTest::XPath(copy, "count(//*[@id='far-circle'])"), "0");
    // Checks that the copy can be drawn at all: a clean exit and a file that is not empty. The
    // picture itself is not compared.
    const auto render = KorvexTest::RunCommand({"rsvg-convert", "-o", dir.File("cropped.png"), copy});
    EXPECT_EQ(render.exitCode, 0) << render.output;
    EXPECT_GT(KorvexTest::ReadFileBytes(dir.File("cropped.png")).size(), 0u);
}
} // namespace
