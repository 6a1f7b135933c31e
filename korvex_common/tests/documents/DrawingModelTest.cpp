/*
 * Exercises the drawing model on its own, with elements built by hand instead of parsed from a
 * file. An element registers with the document passed to its constructor, and that document
 * deletes it, so the tests create elements with plain new and seldom delete one. Being drawn or
 * belonging to a block is separate: the tests push the pointer into those lists themselves. The
 * later tests compare transformations, the empty bounding box and arcs with values worked out by
 * hand.
 */
#include "documents/CACDocument.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace
{
constexpr double kPi = 3.141592653589793;

// Counts its destructions, so ownership shows without the sanitizers too.
class CountedElement : public CACDocumentElement
{
public:
    CountedElement(CACDocument& document, int& destroyed) : CACDocumentElement(document), m_destroyed(destroyed) {}
    ~CountedElement() override { ++m_destroyed; }

private:
    // Refers to a counter in the test, which must be declared outside the document's scope because
    // the destructor still writes to it.
    int& m_destroyed;
};

// Applies the matrix to a point independently of the class under test: a and b are the image of
// the x axis, c and d that of the y axis, and e and f the shift.
void Map(const TACTransformation& t, double x, double y, double& outX, double& outY)
{
    outX = t.a * x + t.c * y + t.e;
    outY = t.b * x + t.d * y + t.f;
}

TEST(DrawingModel, NewDocumentRegistersItsElementsInOrder)
{
    CACDocument document(L"plan.svg");
    EXPECT_EQ(document.name, L"plan.svg");
    EXPECT_EQ(document.scale, 1.0);
    EXPECT_EQ(document.offsetX, 0.0);
    EXPECT_EQ(document.offsetY, 0.0);
    EXPECT_EQ(document.xmlDocument, nullptr);
    EXPECT_GE(document.allElements.capacity(), CACDocument::kReservedElements);
    auto* line = new CACLine(document);
    auto* circle = new CACCircle(document);
    auto* path = new CACPath(document);
    ASSERT_EQ(document.allElements.size(), 3u);
    EXPECT_EQ(document.allElements[0], line);
    EXPECT_EQ(document.allElements[1], circle);
    EXPECT_EQ(document.allElements[2], path);
    // Construction only registers an element; it joins the drawing order when someone adds it to
    // elements.
    EXPECT_TRUE(document.elements.empty());
    EXPECT_EQ(line->document, &document);
    EXPECT_EQ(line->transformation, nullptr);
    EXPECT_EQ(line->drawAttributes, nullptr);
    EXPECT_EQ(line->GetParsedPositionRow(), -1);
    EXPECT_EQ(line->GetParsedPositionColumn(), 0);
    EXPECT_FALSE(line->IsColorSet());
    EXPECT_EQ(line->GetColor(), -1);
}

TEST(DrawingModel, DocumentDeletesEachElementOnceAndBlocksOnlyAsElements)
{
    int destroyed = 0;
    {
        CACDocument document(L"d");
        new CountedElement(document, destroyed);
        auto* block = new CACBlock(document, false);
        // This element ends up in three lists: allElements, the block's and the document's. Only
        // the first may delete it, so the total is 1 + 1 = 2; a delete through each list would
        // count it three times.
        block->elements.push_back(new CountedElement(document, destroyed));
        document.blocks["sym"] = block;
        document.elements.push_back(block->elements[0]);
        document.patterns.push_back(new TACPattern());
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(DrawingModel, BlockDeletesItsElementsOnlyWhenItOwnsThem)
{
    for (const bool owns : {true, false})
    {
        int destroyed = 0;
        CACDocument elementsHome(L"elements");
        auto* element = new CountedElement(elementsHome, destroyed);
        // Handed over to the block alone.
        elementsHome.allElements.clear();
        {
            CACDocument document(L"blocks");
            // The block is not entered in document.blocks, yet it still goes with the document,
            // and its destructor is what the count measures.
            auto* block = new CACBlock(document, owns);
            block->elements.push_back(element);
            block->patterns.push_back(new TACPattern());
        }
        EXPECT_EQ(destroyed, owns ? 1 : 0) << "owns " << owns;
        // With owns false nothing else holds the element any more. The delete has to follow the
        // check, since it raises the count to 1 itself.
        if (!owns)
            delete element;
    }
}

TEST(DrawingModel, AttributesAreKeptByExactName)
{
    CACDocument document(L"d");
    auto* group = new CACGroup(document);
    group->attributes["layer"] = "walls";
    EXPECT_EQ(group->GetAttribute("layer"), "walls");
    // Names are case-sensitive, and a missing one reads as an empty string, so this getter cannot
    // tell absent from empty.
    EXPECT_EQ(group->GetAttribute("Layer"), "");
    EXPECT_EQ(group->GetAttribute("missing"), "");
}

TEST(DrawingModel, IntAttributesReadTheLeadingNumber)
{
    struct Case
    {
        const char* value; // null: attribute absent
        int expected;
    };
    // Text after the number is ignored, and no number at all gives the default. 4294967297 is 2^32
    // + 1 and wraps to 1 in a 32-bit int, while the twenty-digit value exceeds even 64 bits and
    // falls back to 99.
    const Case cases[] = {
        {"12px", 12}, {"  7", 7},   {"-3", -3},         {"abc", 99}, {"", 99}, {nullptr, 99},
        {"4294967297", 1},          {"99999999999999999999", 99}, {"0", 0},
    };
    for (const Case& c : cases)
    {
        CACDocument document(L"d");
        auto* line = new CACLine(document);
        if (c.value != nullptr)
            line->attributes["n"] = c.value;
        EXPECT_EQ(line->GetIntAttribute("n", 99), c.expected) << (c.value ? c.value : "(absent)");
    }
}

TEST(DrawingModel, ColoursAndTexts)
{
    CACDocument document(L"d");
    auto* line = new CACLine(document);
    // Zero is a real colour, so it must count as set; -1 is the value of an unset one.
    line->SetColor(0);
    EXPECT_TRUE(line->IsColorSet());
    EXPECT_EQ(line->GetColor(), 0);
    auto* text = new CACText(document);
    // Unlike a line, a new text reports its colour as set although the value is still -1.
    EXPECT_TRUE(text->IsColorSet());
    EXPECT_EQ(text->GetColor(), -1);
    EXPECT_EQ(text->alignment, 7);
    EXPECT_TRUE(text->hostFlags[3]);
    EXPECT_EQ(text->hostInteger, 1);
}

TEST(DrawingModel, UseHasItsOwnTransformationOnceSet)
{
    CACDocument document(L"d");
    auto* use = new CACUse(document);
    auto* base = new TACTransformation(TACTransformation::Translation(1, 2));
    // The qualified call reaches the base class setter and fills the inherited field. The getter
    // returns that one until the use gets its own, which then takes precedence without replacing
    // it.
    use->CACDocumentElement::SetTranformation(base);
    EXPECT_EQ(use->GetTranformation(), base);
    auto* own = new TACTransformation(TACTransformation::Translation(3, 4));
    use->SetTranformation(own);
    EXPECT_EQ(use->GetTranformation(), own);
    EXPECT_EQ(use->transformation, base);
}

TEST(DrawingModel, ComposeAppliesTheOtherTransformationFirst)
{
    TACTransformation identity;
    identity.Compose(TACTransformation::Translation(5, 6));
    EXPECT_EQ(identity.a, 1.0);
    EXPECT_EQ(identity.b, 0.0);
    EXPECT_EQ(identity.c, 0.0);
    EXPECT_EQ(identity.d, 1.0);
    EXPECT_EQ(identity.e, 5.0);
    EXPECT_EQ(identity.f, 6.0);

    TACTransformation t = TACTransformation::Translation(5, 6);
    t.Compose(TACTransformation::Scaling(2, 2));
    EXPECT_EQ(t.a, 2.0);
    EXPECT_EQ(t.d, 2.0);
    EXPECT_EQ(t.e, 5.0);
    EXPECT_EQ(t.f, 6.0);
    double x = 0;
    double y = 0;
    // Scaling comes first: (1, 1) becomes (2, 2), then moves by (5, 6) to (7, 8). The other order
    // would give (12, 14).
    Map(t, 1, 1, x, y);
    EXPECT_EQ(x, 7.0);
    EXPECT_EQ(y, 8.0);

    TACTransformation rotation;
    rotation.SetRotation(kPi / 2);
    // The angle is in radians, and a positive one turns the x axis towards the y axis.
    Map(rotation, 1, 0, x, y);
    EXPECT_NEAR(x, 0.0, 1e-12);
    EXPECT_NEAR(y, 1.0, 1e-12);
}

// The limits start inverted, so the first point compared replaces both. The upper one is -DBL_MAX
// because DBL_MIN is a tiny positive number.
TEST(DrawingModel, BoundingBoxStartsEmpty)
{
    const TACBoundingBox box;
    EXPECT_EQ(box.min.x, DBL_MAX);
    EXPECT_EQ(box.min.z, DBL_MAX);
    EXPECT_EQ(box.max.y, -DBL_MAX);
    EXPECT_EQ(box.reserved, 0.0);
}

TEST(DrawingModel, EllipticArcs)
{
    struct Case
    {
        const char* what;
        TEllypticArc arc;
        double radius;
        bool largeArc;
        bool sweep;
        double angle;
    };
    // A chord c spanning an angle t has radius c / (2 sin(t / 2)). For c = 10 both 90 and 270
    // degrees give 10 / (2 * 0.7071), about 7.071.
    const double r = 5 * std::sqrt(2.0);
    // The large-arc flag tells the 270 degree case from the quarter, and sweep follows the sign of
    // the angle. Radii of 1 cannot span a chord of 10, which needs 5; they stay as given and the
    // angle becomes a half turn.
    const Case cases[] = {
        {"quarter", TEllypticArc(0, 0, 10, 0, kPi / 2), r, false, true, kPi / 2},
        {"three quarters back", TEllypticArc(0, 0, 10, 0, -3 * kPi / 2), r, true, false, -3 * kPi / 2},
        {"radii too small, sweep", TEllypticArc(0, 0, 10, 0, 1, 1, 0, false, true), 1, false, true, kPi},
        {"radii too small, no sweep", TEllypticArc(0, 0, 10, 0, 1, 1, 0, false, false), 1, false, false, -kPi},
        {"negative radii kept absolute", TEllypticArc(0, 0, 10, 0, -5, -5, 0, false, true), 5, false, true, kPi},
        {"no radii, no chord", TEllypticArc(3, 3, 3, 3, 0, 0, 0, false, true), 0, false, true, 0.0},
    };
    for (const Case& c : cases)
    {
        EXPECT_NEAR(c.arc.rx, c.radius, 1e-9) << c.what;
        EXPECT_NEAR(c.arc.ry, c.radius, 1e-9) << c.what;
        EXPECT_EQ(c.arc.largeArc, c.largeArc) << c.what;
        EXPECT_EQ(c.arc.sweep, c.sweep) << c.what;
        EXPECT_NEAR(c.arc.GetArcAngle(), c.angle, 1e-9) << c.what;
    }
    // Starts at (10, 0) and turns a quarter about the origin, so it ends at (0, 10) with radius
    // 10.
    const TEllypticArc centred = TEllypticArc::FromCenterNotation(10, 0, 0, 0, kPi / 2);
    EXPECT_NEAR(centred.x2, 0.0, 1e-9);
    EXPECT_NEAR(centred.y2, 10.0, 1e-9);
    EXPECT_NEAR(centred.rx, 10.0, 1e-9);
}
} // namespace
