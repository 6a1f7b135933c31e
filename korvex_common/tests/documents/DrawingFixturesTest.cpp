// Drawings read from files: the small fixtures of data/documents, and the drawing that the
// cadastre conversion writes for a real VFK file, read back as the directory preprocessing
// reads it.

#include "DrawingTestSupport.h"
#include "TestSupport.h"

#include "cadastre/VfkData.h"
#include "cadastre/VfkParser.h"
#include "ui/PNGImage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using DrawingTest::RecordingListener;
using KorvexTest::DataFile;
using KorvexTest::TempDir;
using KorvexTest::W;

// Downcasts by the run-time type and records a test failure when it differs, so callers can go
// straight on to fields of the expected class. The reference is to the element itself, not a copy,
// so it holds only while that element lives.
template <typename Element> Element& As(CACDocumentElement* element)
{
    auto* typed = dynamic_cast<Element*>(element);
    EXPECT_NE(typed, nullptr);
    return *typed;
}

TEST(DrawingFixtures, LayersSymbolsAndPatterns)
{
    RecordingListener listener;
    CDocumentXMLParser parser(W(DataFile("documents/layers_symbols_and_patterns.svg")), listener);
    ASSERT_EQ(parser.GetDocuments().size(), 1u);
    CACDocument& document = *parser.GetDocuments()[0];
    EXPECT_EQ(document.offsetX, -745000.5);
    EXPECT_EQ(document.offsetY, -1045000.25);
    EXPECT_EQ(document.scale, 0.001);

    // The fatal checks come before the lookups they protect: at() throws for a missing key, and
    // the element indices below need both entries to exist.
    ASSERT_EQ(document.blocks.count("tree"), 1u);
    const CACBlock& tree = *document.blocks.at("tree");
    EXPECT_EQ(tree.description, "Deciduous tree");
    ASSERT_EQ(tree.elements.size(), 2u);
    EXPECT_EQ(tree.elements[0]->drawAttributes->color, 0x008000);
    EXPECT_EQ(tree.elements[0]->drawAttributes->pen, 4);
    ASSERT_EQ(document.patterns.size(), 1u);
    EXPECT_EQ(document.patterns[0]->width, 2.0);

    // The pattern's line, then the two layers with their end markers.
    const auto& elements = document.elements;
    // The list is flat: a group is a start element, then its content, then an end marker. The
    // count is 1 line + (1 + 3 + 1) + (1 + 2 + 1) = 10, and the indices below rely on that order.
    ASSERT_EQ(elements.size(), 10u);
    // Compares pointers, so the line must refer to the document's own pattern object and not to an
    // equal copy.
    EXPECT_EQ(As<CACLine>(elements[0]).GetPattern(), document.patterns[0]);
    const CACGroup& parcels = As<CACGroup>(elements[1]);
    EXPECT_EQ(parcels.label, "Parcels");
    EXPECT_EQ(parcels.groupColor, 0xFF8000);
    const CACPath& parcel = As<CACPath>(elements[2]);
    ASSERT_EQ(parcel.subpaths.size(), 2u);
    EXPECT_EQ(parcel.segmentCount, 9);
    // Closing a subpath is kept as a segment of its own at the end, not as a flag on the subpath.
    EXPECT_EQ(parcel.subpaths[0].segments.back().type, ACPathSegmentClose);
    EXPECT_EQ(parcel.drawAttributes->lineType, 2);
    EXPECT_EQ(parcel.drawAttributes->strokeWidth, 0.35);
    EXPECT_EQ(parcel.GetAttribute("id"), "parcel-1");
    EXPECT_EQ(As<CACPolyline>(elements[3]).points.size(), 3u);
    EXPECT_EQ(As<CACPolyline>(elements[3]).drawAttributes->color, 0xFF0000);
    const CACText& label = As<CACText>(elements[4]);
    EXPECT_EQ(label.text, L"1234/5");
    EXPECT_EQ(label.alignment, 5);
    EXPECT_NE(dynamic_cast<CACGroupEnd*>(elements[5]), nullptr);
    EXPECT_EQ(As<CACGroup>(elements[6]).layer, "trees");
    const CACUse& rotated = As<CACUse>(elements[7]);
    EXPECT_EQ(rotated.blockName, "tree");
    ASSERT_NE(rotated.GetTranformation(), nullptr);
    // A quarter turn that maps x to -y + e leaves (10, 35) in place when e = 10 + 35 = 45. The
    // tolerance is there because the cosine of a right angle does not come out as exactly zero.
    EXPECT_NEAR(rotated.GetTranformation()->e, 45.0, 1e-9); // about (10, 35)
    // A use without a transformation gives null rather than an identity, so callers have to test
    // the pointer.
    EXPECT_EQ(As<CACUse>(elements[8]).GetTranformation(), nullptr);
    EXPECT_NE(dynamic_cast<CACGroupEnd*>(elements[9]), nullptr);

    const TACBoundingBox clip = parser.ParseClip();
    EXPECT_EQ(clip.max.x, 50.0);
    EXPECT_EQ(clip.max.y, 50.0);
    const TACTransformation base = parser.ParseTransformation();
    EXPECT_EQ(base.e, 100.0);
    EXPECT_EQ(base.f, 200.0);
}

TEST(DrawingFixtures, CroppedCopyOfAFixturePassesXmllint)
{
    TempDir dir;
    RecordingListener listener;
    CDocumentXMLParser parser(W(DataFile("documents/layers_symbols_and_patterns.svg")), listener);
    ASSERT_EQ(parser.GetDocuments().size(), 1u);
    const auto& elements = parser.GetDocuments()[0]->elements;
    ASSERT_EQ(elements.size(), 10u);
    // The two entries show both forms of removal. "1;" takes the subpath with zero-based index 1
    // out of a path and keeps the rest, while an empty list takes out the whole node.
    std::vector<TXMLRemoveInfo> list = {{elements[2]->GetParsedXMLNode(), "1;", true},
                                        {elements[8]->GetParsedXMLNode(), "", true}};
    const std::string copy = dir.File("cropped.svg");
    ASSERT_TRUE(parser.SaveCopyWithoutNodes(parser.GetDocuments()[0]->xmlDocument, list, W(copy)));
    // With --noout xmllint prints only its complaints, so the output attached to a failure is the
    // reason for it.
    const auto lint = KorvexTest::RunCommand({"xmllint", "--noout", copy});
    EXPECT_EQ(lint.exitCode, 0) << lint.output;

    CDocumentXMLParser again(W(copy), listener);
    ASSERT_EQ(again.GetDocuments().size(), 1u);
    const auto& kept = again.GetDocuments()[0]->elements;
    // Only the use at index 8 goes as a whole, so 10 elements become 9. Everything before it keeps
    // its index, which is why 2 is still the path, now with one subpath of its two, and 4 is still
    // the text.
    ASSERT_EQ(kept.size(), 9u);
    EXPECT_EQ(As<CACPath>(kept[2]).subpaths.size(), 1u);
    EXPECT_EQ(As<CACText>(kept[4]).text, L"1234/5");
}

// Checks the removal by its effect on pixels, drawing the original and the cropped copy with the
// same program and sampling the same points in both.
TEST(DrawingFixtures, RenderedCopyLacksTheRemovedSubpath)
{
    if (!KorvexTest::HaveProgram("rsvg-convert"))
        GTEST_SKIP() << "rsvg-convert is not installed (librsvg2-bin)";
    TempDir dir;
    const std::string drawing = DataFile("documents/three_stroked_subpaths.svg");
    RecordingListener listener;
    CDocumentXMLParser parser(W(drawing), listener);
    ASSERT_EQ(parser.GetDocuments().size(), 1u);
    const auto& elements = parser.GetDocuments()[0]->elements;
    ASSERT_EQ(elements.size(), 1u);
    std::vector<TXMLRemoveInfo> list = {{elements[0]->GetParsedXMLNode(), "1;", true}};
    const std::string copy = dir.File("cropped.svg");
    ASSERT_TRUE(parser.SaveCopyWithoutNodes(parser.GetDocuments()[0]->xmlDocument, list, W(copy)));

    // Uses EXPECT because the fatal ASSERT macros return without a value and so cannot stand in a
    // lambda that returns an image.
    auto render = [&](const std::string& svg, const std::string& png) {
        const auto result = KorvexTest::RunCommand({"rsvg-convert", "-o", png, svg});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return PNGImage::Read(W(png));
    };
    // Averages the first three bytes of a pixel, so the image needs at least three one-byte
    // channels; a fourth is ignored. In an image 40 wide, (20, 5) is pixel 5 * 40 + 20 = 220, and
    // its bytes start at 220 times the channel count.
    auto grey = [](const PNGImage::Image& image, int x, int y) {
        const uint8_t* p = &image.data[(static_cast<size_t>(y) * image.width + x) * image.channels];
        return (p[0] + p[1] + p[2]) / 3;
    };
    const PNGImage::Image before = render(drawing, dir.File("before.png"));
    const PNGImage::Image after = render(copy, dir.File("after.png"));
    ASSERT_EQ(before.width, 40);
    ASSERT_EQ(after.width, 40);
    // The dark pixel in the original proves that the sample point lies on the stroke; without it,
    // a light pixel in the copy would prove nothing. The wide gap between 64 and 192 leaves room
    // for smoothed edges.
    EXPECT_LT(grey(before, 20, 20), 64); // the middle subpath drawn
    EXPECT_GT(grey(after, 20, 20), 192); // background where it was
    EXPECT_LT(grey(after, 20, 5), 64);   // the others still drawn
    EXPECT_LT(grey(after, 20, 35), 64);
}

// The directory preprocessing reads the drawings the cadastre conversion writes.
TEST(DrawingFixtures, CadastreDrawingOfARealVfkFileReadsBack)
{
    TempDir dir;
    VfkData data;
    ASSERT_TRUE(VfkParser::Parse(W(DataFile("real/vfk/bylany.vfk")), data, nullptr));
    const std::string drawing = dir.File("bylany.svg");
    ASSERT_TRUE(VfkParser::WriteSvg(data, W(drawing), 1, false, 0.0, 0.0));
    // The file is also read as plain XML, to get counts of its tags that do not depend on the
    // drawing parser under test.
    TiXmlDocument xml;
    ASSERT_TRUE(KXXMLUtils::ParseDocument(xml, KorvexTest::ReadFileBytes(drawing)));
    std::vector<TiXmlNode*> paths;
    CXMLParser::FindNodesByTagName(&xml, "path", paths);
    std::vector<TiXmlNode*> groups;
    CXMLParser::FindNodesByTagName(&xml, "g", groups);
    // Without any path the comparison of counts at the end would hold as 0 == 0 and show nothing.
    ASSERT_FALSE(paths.empty());

    RecordingListener listener;
    CDocumentXMLParser parser(W(drawing), listener);
    ASSERT_EQ(parser.GetDocuments().size(), 1u);
    CACDocument& document = *parser.GetDocuments()[0];
    int pathCount = 0;
    int groupDepth = 0;
    int groupCount = 0;
    // Paths are counted over allElements, where elements register on construction, so one that is
    // not in the drawing list counts too.
    for (CACDocumentElement* element : document.allElements)
    {
        if (auto* path = dynamic_cast<CACPath*>(element))
        {
            ++pathCount;
            // An empty path would pass the loop below without a single check.
            EXPECT_FALSE(path->subpaths.empty());
            for (const TACSubpath& subpath : path->subpaths)
                for (const TACPathSegment& segment : subpath.segments)
                    EXPECT_TRUE(std::isfinite(segment.x) && std::isfinite(segment.y));
        }
    }
    // Groups are followed in elements instead, because there the order of start and end markers
    // expresses the nesting.
    for (CACDocumentElement* element : document.elements)
    {
        if (dynamic_cast<CACGroup*>(element) != nullptr)
        {
            ++groupDepth;
            ++groupCount;
        }
        else if (dynamic_cast<CACGroupEnd*>(element) != nullptr)
        {
            // Compares the depth before lowering it: a marker that closes an open group sees at
            // least 1, while one with no open group sees 0 and fails.
            EXPECT_GT(groupDepth--, 0);
        }
    }
    // Every path of the drawing is read, with all of its data; groups close in order.
    EXPECT_EQ(pathCount, static_cast<int>(paths.size()));
    // A depth above zero here would mean a group that was opened and never closed.
    EXPECT_EQ(groupDepth, 0);
    EXPECT_EQ(groupCount, static_cast<int>(groups.size()));
}
} // namespace
