/*
 * Tests how SVG markup becomes the objects of a drawing, and what happens when a file cannot be
 * read. Most tests put a fragment into an in-memory drawing and compare the first element of a
 * kind, or the flat element list, with a table. The later ones write files, load them through
 * CDocumentXMLParser and check the documents, the error and the captured log text. Many rows fix
 * what odd input gives, such as 0 for a value that is no number, so a change in the reader's
 * leniency shows up here. The last test calls the static lookups of CXMLParser on parsed
 * documents.
 */
#include "DrawingTestSupport.h"
#include "TestSupport.h"

#include "CKXLogger.h"
#include "LoggerTestAccess.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace
{
using DrawingTest::InMemoryDrawing;
using DrawingTest::Svg;
using KorvexTest::TempDir;
using KorvexTest::W;

constexpr double kPi = 3.141592653589793;

// The offset is the negated origin: "10.5 -20.25" gives -10.5 and 20.25. Exponents are not read,
// so "1e5 7" gives -5 and -7. Units that are missing or empty leave the scale at 1, but text that
// is no number makes it 0. The attribute name is found in any case.
TEST(DrawingReader, OriginAndUnits)
{
    struct Case
    {
        const char* svgAttributes;
        double offsetX;
        double offsetY;
        double scale;
    };
    const Case cases[] = {
        {"origin='10.5 -20.25'", -10.5, 20.25, 1.0},
        {"origin='10 2'", -10, -2, 1.0},
        {"origin='10 25'", -10, -25, 1.0},
        {"origin='3,4'", -3, -4, 1.0},
        {"origin='1e5 7'", -5, -7, 1.0},
        {"units='0.01'", 0, 0, 0.01},
        {"units='abc'", 0, 0, 0.0},
        {"units=''", 0, 0, 1.0},
        {"UNITS='2'", 0, 0, 2.0},
        {"", 0, 0, 1.0},
    };
    for (const Case& c : cases)
    {
        InMemoryDrawing drawing(Svg("", c.svgAttributes));
        const CACDocument& document = drawing.Document();
        EXPECT_EQ(document.offsetX, c.offsetX) << c.svgAttributes;
        EXPECT_EQ(document.offsetY, c.offsetY) << c.svgAttributes;
        EXPECT_EQ(document.scale, c.scale) << c.svgAttributes;
        // The path that an in-memory drawing has when the test gives none.
        EXPECT_EQ(document.name, L"/drawings/plan.svg");
    }
}

// Each svg element makes its own document. The second has no origin and takes over the offsets of
// the one before it, -1 and -2, instead of starting again at 0.
TEST(DrawingReader, LaterDrawingsInheritTheOrigin)
{
    InMemoryDrawing drawing("<root><svg origin='1 2'/><svg/></root>");
    ASSERT_EQ(drawing.GetDocuments().size(), 2u);
    EXPECT_EQ(drawing.GetDocuments()[1]->offsetX, -1.0);
    EXPECT_EQ(drawing.GetDocuments()[1]->offsetY, -2.0);
}

// The colour comes from stroke where that names one, else from fill, while fillText keeps the text
// of the fill alone: "fill:red;stroke:blue" gives blue and "red". Unknown colours give 0, the same
// as black. A fill of none leaves the text empty. Blanks after the colon belong to the value, so "
// red" is no colour. A stroke width of -1 means that none was given; "nan" was given and counts as
// 0.
TEST(DrawingReader, CommonAttributes)
{
    struct Case
    {
        const char* attributes;
        int32_t colour;
        const char* fillText;
        double strokeWidth;
    };
    const Case cases[] = {
        // "stroke" is also found inside "stroke-width": its value is "2", no colour.
        {"style='stroke-width:2;stroke:red'", 0, "", 2.0},
        {"style='fill: red'", 0, " red", -1.0},
        {"style='fill:red'", 0xFF0000, "red", -1.0},
        {"style='fill:red;stroke:blue'", 0x0000FF, "red", -1.0},
        {"fill='none' stroke='blue'", 0x0000FF, "", -1.0},
        {"fill='#FF8000'", 0xFF8000, "#FF8000", -1.0},
        {"fill='Teal' stroke-width='0.5'", 0x008080, "Teal", 0.5},
        {"stroke='rebeccapurple'", 0, "", -1.0},
        {"stroke-width='nan'", 0, "", 0.0},
    };
    for (const Case& c : cases)
    {
        InMemoryDrawing drawing(Svg(std::string("<line ") + c.attributes + "/>"));
        const CACLine& line = drawing.First<CACLine>();
        // The attributes are made on demand, so the pointer has to be checked before use; a plain
        // line has none.
        ASSERT_NE(line.drawAttributes, nullptr) << c.attributes;
        EXPECT_EQ(line.drawAttributes->color, c.colour) << c.attributes;
        EXPECT_EQ(line.fillText, c.fillText) << c.attributes;
        EXPECT_EQ(line.drawAttributes->strokeWidth, c.strokeWidth) << c.attributes;
    }
}

TEST(DrawingReader, PensLineTypesFontsAndKeptAttributes)
{
    InMemoryDrawing drawing(Svg("<text ACpen='12' ACline='65537' font-size='2.5' font-family='Arial' id='t1' "
                                "layer='A' d='x' transform='scale(2)'>label</text>"));
    const CACText& text = drawing.First<CACText>();
    ASSERT_NE(text.drawAttributes, nullptr);
    EXPECT_EQ(text.drawAttributes->pen, 12);
    // 65537 is 0x10001, of which the low 16 bits are kept.
    EXPECT_EQ(text.drawAttributes->lineType, 1);
    EXPECT_EQ(text.drawAttributes->size, 2.5);
    EXPECT_EQ(text.drawAttributes->fontFamily, "Arial");
    // Neither stroke nor fill was given, which leaves the colour at 0 although the object exists.
    EXPECT_EQ(text.drawAttributes->color, 0);
    // Consumed attributes are not kept; the rest are.
    EXPECT_EQ(text.attributes, (std::map<std::string, std::string>{{"id", "t1"}, {"layer", "A"}}));
    // Positions count from 1. The fragment has no line break, so the text is on row 1, and the svg
    // tag in front of it puts its column past 1.
    EXPECT_EQ(text.GetParsedPositionRow(), 1);
    EXPECT_GT(text.GetParsedPositionColumn(), 1);

    InMemoryDrawing plain(Svg("<line x1='1'/>"));
    EXPECT_EQ(plain.First<CACLine>().drawAttributes, nullptr);
}

// Components run from 0 to 1, and names and hex digits match in any case. Each pair of hex digits
// is read by itself: "#zz8000" loses its red but keeps 0x80 as green. A sign does not make a
// negative component. The short form "#fff", like an unknown name, gives black.
TEST(DrawingReader, ColourNames)
{
    struct Case
    {
        const char* name;
        double r, g, b;
    };
    const Case cases[] = {
        {"Teal", 0, 128 / 255.0, 128 / 255.0},
        {"#00ff00", 0, 1, 0},
        {"#00FF00", 0, 1, 0},
        {"rebeccapurple", 0, 0, 0},
        {"ORCHID", 0xDA / 255.0, 0x70 / 255.0, 0xD6 / 255.0},
        {"#zz8000", 0, 128 / 255.0, 0},
        {"#-10000", 0, 0, 0},
        {"#fff", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        // The table divides by 255.0 in the same way, which is why the results can be compared
        // exactly.
        const ColorStruct rgb = CDocumentXMLParser::RGBFromColorName(c.name);
        EXPECT_EQ(rgb.r, c.r) << c.name;
        EXPECT_EQ(rgb.g, c.g) << c.name;
        EXPECT_EQ(rgb.b, c.b) << c.name;
    }
}

// A value runs from the colon to the next semicolon or the end. A name that is missing and a name
// without a colon both give an empty string, so callers cannot tell the two apart.
TEST(DrawingReader, StyleValues)
{
    InMemoryDrawing drawing(Svg(""));
    EXPECT_EQ(drawing.GetStyleParam("fill:red;stroke:blue", "stroke"), "blue");
    EXPECT_EQ(drawing.GetStyleParam("fill:red", "fill"), "red");
    EXPECT_EQ(drawing.GetStyleParam("fill red", "fill"), "");
    EXPECT_EQ(drawing.GetStyleParam("fill:red", "stroke"), "");
}

// Each row sends one point through the matrix. The rightmost entry acts first: "translate(10 20)
// rotate(90)" turns (1,0) into (0,1) and then moves it to (10,21). With a centre, "rotate(90 5 5)"
// takes (6,5) to (5,6). One number for scale serves both axes, one for translate moves x alone. A
// pair joined by a comma moves nothing, and skewX leaves the point where it was, yet both still
// give a transformation.
TEST(DrawingReader, TransformLists)
{
    struct Case
    {
        const char* transform;
        // False means that no transformation object is expected, as for a lone entry that is not
        // closed or has no numbers. An unclosed entry after a good one does not take the good one
        // away.
        bool transformed;
        double fromX, fromY, toX, toY;
    };
    const Case cases[] = {
        {"translate(10 20) rotate(90)", true, 1, 0, 10, 21},
        {"rotate(90 5 5)", true, 5, 5, 5, 5},
        {"rotate(90 5 5)", true, 6, 5, 5, 6},
        {"translate(10,20)", true, 1, 1, 1, 1},
        {"translate(3)", true, 1, 1, 4, 1},
        {"scale(2)", true, 1, 1, 2, 2},
        {"scale(2 3)", true, 1, 1, 2, 3},
        {" scale( 2 )  translate(1 1) ", true, 0, 0, 2, 2},
        {"skewX(30)", true, 1, 1, 1, 1},
        {"translate(1 0) rotate(30", true, 0, 0, 1, 0},
        {"rotate(30", false, 0, 0, 0, 0},
        {"rotate()", false, 0, 0, 0, 0},
        {")rotate(30)", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        InMemoryDrawing drawing(Svg(std::string("<circle transform='") + c.transform + "'/>"));
        const TACTransformation* t = drawing.First<CACCircle>().GetTranformation();
        ASSERT_EQ(t != nullptr, c.transformed) << c.transform;
        if (t == nullptr)
            continue;
        // The matrix maps x to a*x + c*y + e and, in the next check, y to b*x + d*y + f. The
        // tolerance is for sines and cosines, which give no exact 0 at 90 degrees.
        EXPECT_NEAR(t->a * c.fromX + t->c * c.fromY + t->e, c.toX, 1e-9) << c.transform;
        EXPECT_NEAR(t->b * c.fromX + t->d * c.fromY + t->f, c.toY, 1e-9) << c.transform;
    }
}

// A use keeps its transform in ownTransformation and leaves the common transformation null, so
// code that looks at the common one alone misses it. Its x and y stay apart from the matrix, whose
// e is 4 and not 5. The # of the reference is cut off.
TEST(DrawingReader, UseTransformsItself)
{
    InMemoryDrawing drawing(Svg("<use xlink:href='#sym' x='1' y='2' transform='translate(4 5)'/>"));
    const CACUse& use = drawing.First<CACUse>();
    EXPECT_EQ(use.blockName, "sym");
    EXPECT_EQ(use.x, 1.0);
    EXPECT_EQ(use.y, 2.0);
    ASSERT_NE(use.ownTransformation, nullptr);
    EXPECT_EQ(use.transformation, nullptr);
    EXPECT_EQ(use.ownTransformation->e, 4.0);
}

// White space parts the words. A word with commas is a point by itself, made of its first and last
// number, so "1,2,3,4" is the one point (1,4). Words without commas are paired up, and a single
// one left over becomes a y with x 0. Words that are no numbers count as 0 but still give points.
TEST(DrawingReader, PolylinePoints)
{
    struct Case
    {
        const char* points;
        std::vector<std::pair<double, double>> expected;
    };
    const Case cases[] = {
        {"0,0 10,0 10,10", {{0, 0}, {10, 0}, {10, 10}}},
        {"0 0 10 0", {{0, 0}, {10, 0}}},
        {"1,2,3,4", {{1, 4}}},
        {"  1,2   3,4  ", {{1, 2}, {3, 4}}},
        {"1\n2\t3\r4", {{1, 2}, {3, 4}}},
        {"5", {{0, 5}}},
        {"", {}},
        {"a,b c,d", {{0, 0}, {0, 0}}},
    };
    for (const Case& c : cases)
    {
        InMemoryDrawing drawing(Svg(std::string("<polyline points='") + c.points + "'/>"));
        const CACPolyline& polyline = drawing.First<CACPolyline>();
        // Fatal, since the loop below indexes the points by the expected size.
        ASSERT_EQ(polyline.points.size(), c.expected.size()) << c.points;
        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            EXPECT_EQ(polyline.points[i].x, c.expected[i].first) << c.points;
            EXPECT_EQ(polyline.points[i].y, c.expected[i].second) << c.points;
            EXPECT_EQ(polyline.points[i].z, 0.0);
        }
    }
}

// The result is a place in a grid of three rows from the top, counted from 1: the anchor gives the
// column and the baseline the row. "end" with "center" is column 3 of the second row, 3 + 3 = 6.
// Without either the text is at the bottom left, 7. Attribute names match in any case, values do
// not, so "End" counts as no anchor.
TEST(DrawingReader, TextAlignment)
{
    struct Case
    {
        const char* attributes;
        int alignment;
    };
    const Case cases[] = {
        {"text-anchor='end' alignment-baseline='hanging'", 3},
        {"", 7},
        {"text-anchor='middle' alignment-baseline='middle'", 5},
        {"text-anchor='start' alignment-baseline='top'", 1},
        {"text-anchor='end' alignment-baseline='center'", 6},
        {"text-anchor='middle' alignment-baseline='baseline'", 8},
        {"TEXT-ANCHOR='end'", 9},
        {"text-anchor='End'", 7},
    };
    for (const Case& c : cases)
    {
        InMemoryDrawing drawing(Svg(std::string("<text ") + c.attributes + ">a</text>"));
        EXPECT_EQ(drawing.First<CACText>().alignment, c.alignment) << c.attributes;
    }
}

// A text shows its white space as the drawing shows it: runs of it as one blank and none
// at either end, unless xml:space="preserve" holds for the text (the nearest element that
// says decides).
TEST(DrawingReader, TextsShowTheirWhiteSpaceAsTheDrawingDoes)
{
    // The second column goes onto the svg element, so the text inherits what it says.
    const struct
    {
        const char* text;
        const char* svgAttributes;
        const wchar_t* shown;
    } cases[] = {
        {"<text>  F  G  </text>", "", L"F G"},
        {"<text>\n    Label\r\n  </text>", "", L"Label"},
        {"<text>A\t\tB</text>", "", L"A B"},
        {"<text xml:space='preserve'>  F  G  </text>", "", L"  F  G  "},
        {"<text>A\tB\n</text>", "xml:space='preserve'", L"A\tB\n"},
        {"<text xml:space='default'> A  B </text>", "xml:space='preserve'", L"A B"},
    };
    for (const auto& c : cases)
    {
        InMemoryDrawing drawing(Svg(c.text, c.svgAttributes));
        EXPECT_EQ(drawing.First<CACText>().text, c.shown) << c.text;
    }
}

TEST(DrawingReader, ShapesAndTheirNumbers)
{
    // Mixes in a Y2 in upper case, which is read like y2, and a radius that is no number, which
    // gives 0.
    InMemoryDrawing drawing(Svg("<line x1='1' y1='2' x2='3' Y2='4'/><circle cx='5' cy='6' r='bad'/>"
                                "<text x='7' y='8'>first<tspan>inner</tspan>last \xC5\xBE</text>"
                                "<image x='1' y='2' width='3' height='4' xlink:href='pic.png'/>"));
    const auto& elements = drawing.Document().elements;
    ASSERT_EQ(elements.size(), 4u);
    const auto& line = dynamic_cast<const CACLine&>(*elements[0]);
    EXPECT_EQ(line.x1, 1.0);
    EXPECT_EQ(line.y1, 2.0);
    EXPECT_EQ(line.x2, 3.0);
    EXPECT_EQ(line.y2, 4.0);
    const auto& circle = dynamic_cast<const CACCircle&>(*elements[1]);
    EXPECT_EQ(circle.cx, 5.0);
    EXPECT_EQ(circle.cy, 6.0);
    EXPECT_EQ(circle.radius, 0.0);
    const auto& text = dynamic_cast<const CACText&>(*elements[2]);
    EXPECT_EQ(text.x, 7.0);
    // Of the text's own pieces the last one stays: neither "first" nor the content of the tspan is
    // part of it. The bytes C5 BE are U+017E in UTF-8.
    EXPECT_EQ(text.text, L"last \u017E");
    const auto& image = dynamic_cast<const CACImage&>(*elements[3]);
    EXPECT_EQ(image.width, 3.0);
    EXPECT_EQ(image.height, 4.0);
    // No such file stands beside the drawing, so the reference stays as written.
    EXPECT_EQ(image.imagePath, L"pic.png");
    for (const CACDocumentElement* element : elements)
        EXPECT_NE(element->GetParsedXMLNode(), nullptr);
}

// A reference to a file that exists in the folder of the drawing becomes its full path, one to a
// missing file stays as written. The content "x" is no picture, so being there is enough.
TEST(DrawingReader, ImagesBesideTheDrawingAreFound)
{
    TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("pic.png"), "x");
    // The second argument sets the path that references are looked up from; the test writes no
    // plan.svg there.
    InMemoryDrawing drawing(Svg("<image xlink:href='pic.png'/><image xlink:href='gone.png'/>"),
                            W(dir.File("plan.svg")));
    const auto& elements = drawing.Document().elements;
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(dynamic_cast<const CACImage&>(*elements[0]).imagePath, W(dir.File("pic.png")));
    EXPECT_EQ(dynamic_cast<const CACImage&>(*elements[1]).imagePath, L"gone.png");
}

// Nesting is kept as pairs of start and end markers in one flat list: group, line, group, circle,
// end, end, line, seven in all. Code that walks the list has to match the ends to the starts
// itself.
TEST(DrawingReader, GroupsEncloseTheirContent)
{
    InMemoryDrawing drawing(Svg("<g id='A' inkscape:groupmode='layer' inkscape:label='Walls' layer='W' "
                                "inkscape:color='255' ACColor='1,2,3'><line/><g><circle/></g></g><line/>"));
    const auto& elements = drawing.Document().elements;
    ASSERT_EQ(elements.size(), 7u);
    const auto* group = dynamic_cast<const CACGroup*>(elements[0]);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->groupId, "A");
    EXPECT_EQ(group->GetAttribute("id"), "A");
    EXPECT_EQ(group->groupMode, "layer");
    EXPECT_EQ(group->label, "Walls");
    EXPECT_EQ(group->layer, "W");
    // ACColor wins over the inkscape colour 255 here: the parts 1,2,3 become one byte each.
    EXPECT_EQ(group->groupColor, 0x010203);
    // The start marker has no XML node. The end marker does have one, the g element itself, which
    // is also the parent of the line in it.
    EXPECT_EQ(group->GetParsedXMLNode(), nullptr);
    EXPECT_NE(dynamic_cast<const CACLine*>(elements[1]), nullptr);
    EXPECT_NE(dynamic_cast<const CACGroup*>(elements[2]), nullptr);
    EXPECT_NE(dynamic_cast<const CACCircle*>(elements[3]), nullptr);
    EXPECT_NE(dynamic_cast<const CACGroupEnd*>(elements[4]), nullptr);
    ASSERT_NE(dynamic_cast<const CACGroupEnd*>(elements[5]), nullptr);
    EXPECT_EQ(elements[5]->GetParsedXMLNode(), elements[1]->GetParsedXMLNode()->Parent());
    EXPECT_NE(dynamic_cast<const CACLine*>(elements[6]), nullptr);
}

// -1 stands for a group without a colour, so it must not be used as one. A fraction is cut off,
// not rounded. Parts outside a byte are held to its limits: 300,-5,1e300 gives FF, 00, FF. In the
// row with both attributes ADColor wins. "nan" gives 0 and not -1, because a colour was given.
TEST(DrawingReader, GroupColours)
{
    struct Case
    {
        const char* attributes;
        int32_t colour;
    };
    const Case cases[] = {
        {"", -1},
        {"inkscape:color='4210752.9'", 4210752},
        {"ACColor='255,128,0'", 0xFF8000},
        {"ADColor='0,0,255' ACColor='255,0,0'", 0x0000FF},
        {"ACColor='300,-5,1e300'", 0xFF00FF},
        {"inkscape:color='nan'", 0},
    };
    for (const Case& c : cases)
    {
        InMemoryDrawing drawing(Svg(std::string("<g ") + c.attributes + "/>"));
        EXPECT_EQ(drawing.First<CACGroup>().groupColor, c.colour) << c.attributes;
    }
}

TEST(DrawingReader, SymbolsPatternsAndNestedDrawings)
{
    InMemoryDrawing drawing(Svg("<symbol id='sym' description='door'><line/><symbol id='inner'/></symbol>"
                                "<symbol id='sym'><circle/></symbol>"
                                "<pattern id='p' patternUnits='userSpaceOnUse' width='4' height='5'><line/></pattern>"
                                "<defs><line/></defs><use xlink:href='other'/>"));
    CACDocument& document = drawing.Document();
    // Two blocks from three symbols: the second "sym" does not replace the first, whose one
    // element is still the line. The inner symbol becomes a block of its own and is not counted in
    // the outer one.
    ASSERT_EQ(document.blocks.size(), 2u);
    CACBlock* block = document.blocks.at("sym");
    EXPECT_EQ(block->description, "door");
    EXPECT_FALSE(block->ownsElements);
    ASSERT_EQ(block->elements.size(), 1u);
    EXPECT_NE(dynamic_cast<CACLine*>(block->elements[0]), nullptr);
    EXPECT_EQ(document.blocks.count("inner"), 1u);
    ASSERT_EQ(document.patterns.size(), 1u);
    const TACPattern* pattern = document.patterns[0];
    EXPECT_EQ(pattern->id, "p");
    EXPECT_EQ(pattern->patternUnits, "userSpaceOnUse");
    EXPECT_EQ(pattern->width, 4.0);
    EXPECT_EQ(pattern->height, 5.0);
    // The lines of the pattern and of the defs and the use. What stands in a symbol goes to its
    // block and not into this list.
    ASSERT_EQ(document.elements.size(), 3u);
    EXPECT_EQ(document.elements[0]->GetPattern(), pattern);
    EXPECT_EQ(document.elements[1]->GetPattern(), nullptr);
    EXPECT_EQ(dynamic_cast<CACUse&>(*document.elements[2]).blockName, "other");

    InMemoryDrawing nested(Svg("<line/><svg origin='5 5'><circle/></svg>"));
    ASSERT_EQ(nested.GetDocuments().size(), 2u);
    // The outer drawing has two elements for its single own line, while the inner document lists
    // its circle by itself.
    EXPECT_EQ(nested.GetDocuments()[0]->elements.size(), 2u);
    ASSERT_EQ(nested.GetDocuments()[1]->elements.size(), 1u);
    EXPECT_EQ(nested.GetDocuments()[1]->offsetX, -5.0);
}

// The listener hears from the reader at every 300th element, so 600 lines give two calls. The
// three elements after them, the symbol and its lines, do not reach 900 and cause no further call,
// though they do count in the maximum: 600 + 1 + 2 = 603.
TEST(DrawingReader, ProgressEveryThreeHundredElements)
{
    std::string content;
    for (int i = 0; i < 600; ++i)
        content += "<line/>";
    content += "<symbol id='s'><line/><line/></symbol>";
    InMemoryDrawing drawing(Svg(content));
    const auto& calls = drawing.listener.calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].value, 300);
    EXPECT_EQ(calls[1].value, 600);
    for (const auto& call : calls)
    {
        EXPECT_EQ(call.maximum, 603); // the symbol and its two lines are below the svg too
        EXPECT_EQ(call.minimum, 0.0);
    }
}

// The elements, a group, a line, a path and the group's end, go into the vector of the caller,
// while allElements of the owner records them as well. The owner's own elements list stays empty,
// so a caller has to use its vector to reach them in order.
TEST(DrawingReader, ParseNodeReadsOneSubtreeIntoGivenContainers)
{
    // Declared first and so destroyed last: the elements made below can point to its nodes.
    TiXmlDocument xml;
    ASSERT_TRUE(KXXMLUtils::ParseDocument(xml, "<g><line x1='2'/><path d='M0 0L1 1'/></g>"));
    CACDocument owner(L"VectorImage");
    CDocumentXMLParser parser;
    DrawingTest::RecordingListener listener;
    std::vector<CACDocumentElement*> elements;
    parser.ParseNode(*xml.RootElement(), owner.blocks, elements, owner.patterns, listener, owner);
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(owner.allElements.size(), 4u);
    EXPECT_EQ(dynamic_cast<CACLine&>(*elements[1]).x1, 2.0);
    EXPECT_TRUE(owner.elements.empty());
}

// Captures the log for the length of a test, so that tests can compare its text. gtest runs
// TearDown even after a fatal failure in the test body, so the capture does not reach into later
// tests.
class DrawingFiles : public ::testing::Test
{
protected:
    void SetUp() override { LoggerTestAccess::CaptureConsole(); }
    void TearDown() override { LoggerTestAccess::Drop(); }

    static std::string Console() { return KorvexTest::N(CKXLoggerTestAccess::ConsoleBuffer()); }

    TempDir m_dir;
};

TEST_F(DrawingFiles, ReadsAFileAndItsDocuments)
{
    const std::string file = m_dir.File("plan.svg");
    KorvexTest::WriteFileBytes(file, "<?xml version='1.0'?>\n<svg units='2'><line x1='1'/></svg>");
    DrawingTest::RecordingListener listener;
    CDocumentXMLParser parser(W(file), listener);
    ASSERT_EQ(parser.GetDocuments().size(), 1u);
    EXPECT_EQ(parser.GetDocuments()[0]->scale, 2.0);
    EXPECT_EQ(parser.GetDocuments()[0]->name, W(file));
    EXPECT_NE(parser.GetDocuments()[0]->xmlDocument, nullptr);
    // A drawing that loads writes nothing to the log.
    EXPECT_EQ(Console(), "");
}

// Covers five ways to fail: nesting too deep, tags that do not match, an empty file, no file, and
// a folder in place of a file. Each has to leave an error, two log entries and no document.
TEST_F(DrawingFiles, FilesThatDoNotLoadAreLoggedAndReadNothing)
{
    const std::string deep = m_dir.File("deep.svg");
    {
        std::string text = "<svg>";
        // The tags are left open on purpose. A reader that called itself once for each level
        // without a bound could run out of stack here.
        for (int i = 0; i < 100000; ++i)
            text += "<g>";
        KorvexTest::WriteFileBytes(deep, text);
    }
    const std::string broken = m_dir.File("broken.svg");
    KorvexTest::WriteFileBytes(broken, "<svg><line></svg>");
    const std::string empty = m_dir.File("empty.svg");
    KorvexTest::WriteFileBytes(empty, "");
    for (const std::string& file : {deep, broken, empty, m_dir.File("missing.svg"), m_dir.Path()})
    {
        LoggerTestAccess::CaptureConsole();
        DrawingTest::RecordingListener listener;
        CDocumentXMLParser parser;
        // The failed XML document is returned for its error, so a result that is not null does not
        // mean success. The plain CXMLParser, further down, returns null for the same files.
        TiXmlDocument* failed = parser.Parse(W(file), listener);
        ASSERT_NE(failed, nullptr) << file;
        EXPECT_TRUE(failed->Error()) << file;
        EXPECT_TRUE(parser.GetDocuments().empty()) << file;
        const std::string console = Console();
        EXPECT_NE(console.find("Failed to load file \"" + file + "\""), std::string::npos) << console;
        // The log has to carry the same error number as the returned document. The message after
        // it differs with the cause and is left open here.
        EXPECT_NE(console.find("ERROR CXMLParser::Parse failed to load file: \"" + file + "\", err: " +
                               std::to_string(failed->ErrorId()) + ", msg: "),
                  std::string::npos)
            << console;
        CXMLParser plain;
        EXPECT_EQ(plain.Parse(W(file)), nullptr);
    }
}

// TinyXML takes markup that is no XML (it keeps "<\x1a>" as an unknown node); a copy of it
// would be no XML either. Such a drawing is refused with the error xmllint gives too.
TEST_F(DrawingFiles, DrawingsThatAreNoXmlAreRefusedWithTheirError)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    // In order: a control character as a tag name, at the root and inside it, a value without
    // quotes, an entity that is not declared, two roots, and a byte that is no UTF-8 in a file
    // that names no encoding.
    const std::string cases[] = {"<\x1a><svg/>", "<svg><\x16></svg>", "<svg><line x1=1/></svg>",
                                 "<svg>&nbsp;</svg>", "<svg/><svg/>", "<svg>caf\xE9</svg>"};
    for (const std::string& bytes : cases)
    {
        const std::string file = m_dir.File("plan.svg");
        KorvexTest::WriteFileBytes(file, bytes);
        // Makes sure that xmllint objects to the row too, so the table cannot drift into refusing
        // real XML.
        ASSERT_NE(KorvexTest::XmlLintComplaint(file), "");
        LoggerTestAccess::CaptureConsole();
        DrawingTest::RecordingListener listener;
        CDocumentXMLParser parser(W(file), listener);
        EXPECT_TRUE(parser.GetDocuments().empty());
        const std::string console = Console();
        EXPECT_NE(console.find("ERROR CXMLParser::Parse failed to load file: \"" + file + "\", err: 1, msg: Not well-formed XML: line 1: "),
                  std::string::npos)
            << console;
    }
    // The same file in its declared legacy encoding is XML, and read.
    const std::string file = m_dir.File("legacy.svg");
    // The byte 8A is no UTF-8 by itself; the declared encoding is what makes it a letter.
    KorvexTest::WriteFileBytes(file, "<?xml version=\"1.0\" encoding=\"windows-1250\"?><svg><text>\x8A</text></svg>");
    DrawingTest::RecordingListener listener;
    EXPECT_EQ(CDocumentXMLParser(W(file), listener).GetDocuments().size(), 1u);
}

// Reading costs time in proportion to the drawing: one past the parser's length bound, or
// with an element of more attributes than a parser looks up in proportion, is refused with
// its reason before either parser reads it.
TEST_F(DrawingFiles, DrawingsPastTheBoundsAreRefusedWithTheirReason)
{
    std::string attributes;
    // Runs up to and including the bound, so the element has one attribute more than allowed. The
    // number in each name keeps them distinct, since a repeated name would be an error of its own.
    for (int i = 0; i <= CDocumentXMLParser::MaxDrawingAttributes; ++i)
        attributes += " a" + std::to_string(i) + "=\"1\"";
    const struct
    {
        std::string bytes;
        int64_t maxFileSize;
        std::string reason;
    } cases[] = {
        {"<svg><line x1=\"1\"/></svg>", 24, "File longer than 24 bytes"},
        {"<svg>\n\n<line" + attributes + "/></svg>", CXMLParser::DefaultMaxFileSize,
         "Not well-formed XML: line 3: more than 256 attributes in one element"},
    };
    for (const auto& c : cases)
    {
        const std::string file = m_dir.File("plan.svg");
        KorvexTest::WriteFileBytes(file, c.bytes);
        LoggerTestAccess::CaptureConsole();
        DrawingTest::RecordingListener listener;
        // Made without a file, because the limit has to be set before anything is read.
        CDocumentXMLParser parser;
        parser.SetMaxFileSize(c.maxFileSize);
        TiXmlDocument* failed = parser.Parse(W(file), listener);
        ASSERT_NE(failed, nullptr);
        EXPECT_TRUE(failed->Error());
        EXPECT_TRUE(parser.GetDocuments().empty());
        const std::string console = Console();
        EXPECT_NE(console.find("ERROR CXMLParser::Parse failed to load file: \"" + file + "\", err: 1, msg: " +
                               c.reason),
                  std::string::npos)
            << console;
    }
    // At the bounds the drawing is read.
    const std::string file = m_dir.File("plan.svg");
    KorvexTest::WriteFileBytes(file, "<svg><line x1=\"1\"/></svg>");
    DrawingTest::RecordingListener listener;
    CDocumentXMLParser parser;
    // The text has exactly 25 bytes, so the limit itself is still allowed.
    parser.SetMaxFileSize(25);
    parser.Parse(W(file), listener);
    EXPECT_EQ(parser.GetDocuments().size(), 1u);
}

TEST_F(DrawingFiles, AFailedLoadKeepsTheDocumentsAndPathReadBefore)
{
    const std::string file = m_dir.File("plan.svg");
    KorvexTest::WriteFileBytes(file, "<svg><line/></svg>");
    DrawingTest::RecordingListener listener;
    CDocumentXMLParser parser(W(file), listener);
    parser.Parse(W(m_dir.File("missing.svg")), listener);
    ASSERT_EQ(parser.GetDocuments().size(), 1u);
    // The side files are still looked for beside the drawing read last.
    KorvexTest::WriteFileBytes(m_dir.File("plan.transform"), "5,6");
    // Had the failed load changed the path, the parser would look for missing.transform, find
    // nothing and give 0.
    EXPECT_EQ(parser.ParseTransformation().e, 5.0);
}

// Documents pile up over several loads of one parser: two good files give two documents in the
// order they were read, and the failed third load adds none and removes none.
TEST_F(DrawingFiles, EarlierDrawingsStayValidAfterLaterLoads)
{
    const std::string first = m_dir.File("first.svg");
    KorvexTest::WriteFileBytes(first, "<svg><line id='a'/></svg>");
    const std::string second = m_dir.File("second.svg");
    KorvexTest::WriteFileBytes(second, "<svg><circle id='b'/></svg>");
    DrawingTest::RecordingListener listener;
    CDocumentXMLParser parser(W(first), listener);
    parser.Parse(W(second), listener);
    parser.Parse(W(m_dir.File("missing.svg")), listener);
    ASSERT_EQ(parser.GetDocuments().size(), 2u);
    // Each drawing's XML document and nodes are still those of its own file.
    const char* expected[] = {"a", "b"};
    for (size_t i = 0; i < 2; ++i)
    {
        const CACDocument& drawing = *parser.GetDocuments()[i];
        // Each document needs its own XML document, because its elements point at nodes in there;
        // one shared by all loads would leave those of the first drawing dangling or showing the
        // second file.
        ASSERT_NE(drawing.xmlDocument, nullptr);
        EXPECT_STREQ(drawing.xmlDocument->RootElement()->Value(), "svg");
        ASSERT_FALSE(drawing.elements.empty());
        const TiXmlElement* node = drawing.elements[0]->GetParsedXMLNode()->ToElement();
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->Attribute("id"), expected[i]);
    }
}

TEST(XMLLookups, FindNodesSiblingsChildrenAndAttributes)
{
    TiXmlDocument xml;
    ASSERT_TRUE(KXXMLUtils::ParseDocument(
        xml, "<a><b n='1'/><c><b n='2'><b n='3'/></b></c><B/><b FOO='x'/>text<!--b--></a>"));
    std::vector<TiXmlNode*> found;
    // The result is 0 although four nodes are found, so it is no count. The search goes down
    // through all levels in document order and finds a b inside another b too. It minds case and
    // leaves out B.
    EXPECT_EQ(CXMLParser::FindNodesByTagName(&xml, "b", found), 0);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_STREQ(found[1]->ToElement()->Attribute("n"), "2");
    EXPECT_STREQ(found[2]->ToElement()->Attribute("n"), "3");
    // Emptied first, so the check shows that a search from null adds nothing.
    found.clear();
    CXMLParser::FindNodesByTagName(nullptr, "b", found);
    EXPECT_TRUE(found.empty());

    TiXmlElement* root = xml.RootElement();
    TiXmlNode* first = root->FirstChildElement("b");
    CXMLParser::FindSiblingElementsByTagName(first, "b", found);
    // The siblings after the first b hold just one more: those inside c are no siblings, and B
    // differs in case.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(CXMLParser::FindFirstSiblingByTagName(first, "b"), found[0]);
    EXPECT_EQ(CXMLParser::FindFirstSiblingByTagName(root, "b"), nullptr);
    EXPECT_EQ(CXMLParser::FindChildByTagName(*root, "B", false), root->FirstChildElement("B"));
    EXPECT_EQ(CXMLParser::FindChildByTagName(*root, "c", true), root->FirstChildElement("c"));
    EXPECT_EQ(CXMLParser::FindChildByTagName(*root, "x", true), nullptr);

    TiXmlElement* withFoo = found[0]->ToElement();
    // The last argument says whether case is ignored: the attribute is written FOO, so "foo" finds
    // it just with true.
    EXPECT_EQ(CXMLParser::GetNamedAttribute(withFoo, "foo", false), nullptr);
    ASSERT_NE(CXMLParser::GetNamedAttribute(withFoo, "foo", true), nullptr);
    EXPECT_EQ(CXMLParser::GetNamedAttribute(nullptr, "foo", true), nullptr);

    TiXmlDocument texts;
    ASSERT_TRUE(KXXMLUtils::ParseDocument(texts, "<r><t>hi</t><e/><m><x/>y</m></r>"));
    const TiXmlElement* r = texts.RootElement();
    EXPECT_STREQ(CXMLParser::GetNodeTextValue(r->FirstChildElement("t"), "d"), "hi");
    EXPECT_STREQ(CXMLParser::GetNodeTextValue(r->FirstChildElement("e"), "d"), "d");
    // The text "y" comes after an element and is not taken. A default of null comes back as an
    // empty string, so the result can be compared right away.
    EXPECT_STREQ(CXMLParser::GetNodeTextValue(r->FirstChildElement("m"), nullptr), "");
    EXPECT_STREQ(CXMLParser::GetNodeTextValue(nullptr, "d"), "d");
    EXPECT_TRUE(CXMLParser::IsBlankChar('\r'));
    // A vertical tab is no white space in XML, which has just blank, tab, carriage return and line
    // feed.
    EXPECT_FALSE(CXMLParser::IsBlankChar('\v'));
}
} // namespace
