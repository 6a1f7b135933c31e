/*
 * Checks how paths are cleaned, how open or cut shapes get the faces they lack, and how faces are
 * normalised and merged. Two tables drive CleanPath and NormalizeFaces case by case, and the other
 * tests build a cube, a box, a slab or loose faces. Results are largely judged by area, volume,
 * closedness and the presence of corners, so that a ring may start at a different point without
 * failing. The slab runs through the whole chain: it is built closed, cut in two, and both pieces
 * must come out closed again.
 */
#include "ShapeTestSupport.h"
#include "geometry/ShapeClosing.h"
#include "geometry/ShapeCutting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace ShapeTest;

namespace
{
void ExpectSamePath(const Path3D& actual, const Path3D& expected)
{
    // Sizes have to agree before the loop, which would otherwise index past a shorter path. The
    // assertion leaves just this helper, and the calling test goes on. Points are compared in
    // order, so the same ring started at another corner counts as different.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_DOUBLE_EQ(actual[i].x, expected[i].x) << "point " << i;
        EXPECT_DOUBLE_EQ(actual[i].y, expected[i].y) << "point " << i;
        EXPECT_DOUBLE_EQ(actual[i].z, expected[i].z) << "point " << i;
    }
}

struct CleanCase
{
    std::string name;
    Path3D input;
    Path3D expected;
};

// Test output names a case by its name, never by the bytes of its fields.
void PrintTo(const CleanCase& c, std::ostream* out)
{
    *out << c.name;
}

// A, C, D and E are the corners of a unit square, in order around it, and B lies outside as the
// tip of the spikes.
const Point3DKX A{0, 0, 0}, B{5, 5, 0}, C{1, 0, 0}, D{1, 1, 0}, E{0, 1, 0};

const std::vector<CleanCase>& CleanCases()
{
    // Paths are rings, so a spike may span the end: in the third row the last A, B and the first A
    // lie next to each other, and one A remains. A point 0.0002 off a side of length 1 counts as
    // straight and goes, while 0.0003 keeps it. Of D and the point 0.000001 above it the later one
    // stays. Paths that shrink to one or two points are kept, not emptied.
    static const std::vector<CleanCase> cases = {
        {"SpikeAtStart", MakePath({A, B, A, C, D, E}), MakePath({A, C, D, E})},
        {"SpikeAtStartThenStraightPoint", MakePath({A, B, A, C, {1, 0.5, 0}, D, E}), MakePath({A, C, D, E})},
        {"SpikeAcrossTheEnd", MakePath({B, A, C, D, E, A}), MakePath({C, D, E, A})},
        {"PointOnSide", MakePath({A, {0.5, 0, 0}, C, D, E}), MakePath({A, C, D, E})},
        {"PointJustOffSide", MakePath({A, {0.5, -0.0002, 0}, C, D, E}), MakePath({A, C, D, E})},
        {"PointOffSideKept", MakePath({A, {0.5, -0.0003, 0}, C, D, E}), MakePath({A, {0.5, -0.0003, 0}, C, D, E})},
        {"RepeatedPoints", MakePath({A, A, C, D, {1, 1, 0.000001}, E, A}), MakePath({A, C, {1, 1, 0.000001}, E})},
        {"Empty", Path3D(), Path3D()},
        {"SamePointThrice", MakePath({A, A, A}), MakePath({A})},
        {"TwoPoints", MakePath({A, C}), MakePath({A, C})},
        {"BackAndForth", MakePath({A, C, A}), MakePath({A, C})},
    };
    return cases;
}

class CleanPathTest : public ::testing::TestWithParam<CleanCase>
{
};

TEST_P(CleanPathTest, RemovesRepeatsSpikesAndStraightPoints)
{
    Path3D path = GetParam().input;
    CleanPath(path);
    ExpectSamePath(path, GetParam().expected);
}

// The case names become part of the test names, for which GoogleTest requires unique names of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, CleanPathTest, ::testing::ValuesIn(CleanCases()),
                         [](const ::testing::TestParamInfo<CleanCase>& info) { return info.param.name; });

TEST(ShapeClosingTest, AngleBetweenClampsAndMeasuresInRadians)
{
    // The lengths 2, 3 and 4 show that the vectors need not be normalised first.
    EXPECT_DOUBLE_EQ(AngleBetween({1, 0, 0}, {2, 0, 0}), 0.0);
    EXPECT_DOUBLE_EQ(AngleBetween({1, 0, 0}, {-3, 0, 0}), Vec3::Pi);
    EXPECT_NEAR(AngleBetween({1, 0, 0}, {0, 0, 4}), Vec3::Pi / 2, 1e-15);
    // The length is 5, so the result is 3/5 and 4/5.
    const Point3DKX unit = Normalize({0, 3, 4});
    EXPECT_DOUBLE_EQ(unit.y, 0.6);
    EXPECT_DOUBLE_EQ(unit.z, 0.8);
    // A zero vector has no direction and stays zero.
    const Point3DKX zero = Normalize({0, 0, 0});
    EXPECT_EQ(zero.x, 0.0);
    EXPECT_FALSE(std::isnan(zero.y));
}

TEST(ShapeClosingTest, CounterClockwiseSquareTurnsWithItsNormalAndIsReversed)
{
    const Path3D square = MakePath({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    EXPECT_TRUE(TurnsWithNormal(square, {0, 0, 1}));
    EXPECT_FALSE(TurnsWithNormal(square, {0, 0, -1}));

    Poly3D face;
    face.normal = {0, 0, 5};
    face.outline = square;
    face.holes.push_back(MakePath({{0.2, 0.2, 0}, {0.4, 0.2, 0}, {0.4, 0.4, 0}}));
    // The normal {0, 0, 5} is scaled to length 1, and the outline and the hole, which both turned
    // with it, are reversed. In a normalised polygon TurnsWithNormal is therefore false for both,
    // which code working on the result has to expect.
    NormalizePolygon(face);
    EXPECT_DOUBLE_EQ(face.normal.z, 1.0);
    ExpectSamePath(face.outline, MakePath({{0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}}));
    EXPECT_FALSE(TurnsWithNormal(face.outline, face.normal));
    EXPECT_FALSE(TurnsWithNormal(face.holes[0], face.normal));
}

TEST(ShapeClosingTest, ClosedCubeGetsNoFace)
{
    Shape3D cube = UnitCube();
    CloseShape(cube);
    EXPECT_EQ(cube.faces.size(), 6u);
}

TEST(ShapeClosingTest, CubeWithoutTopGetsATopFacingUp)
{
    Shape3D cube = UnitCube();
    // The last face of UnitCube has to be its top for this test to hold. CloseShape appends what
    // it adds, so the new face is found at the back again.
    cube.faces.pop_back();
    CloseShape(cube);
    ASSERT_EQ(cube.faces.size(), 6u);
    const Poly3D& top = cube.faces.back();
    EXPECT_NEAR(top.normal.x, 0.0, 1e-12);
    EXPECT_NEAR(top.normal.y, 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(top.normal.z, 1.0);
    ASSERT_EQ(top.outline.size(), 4u);
    for (const Point3DKX& p : top.outline)
        EXPECT_DOUBLE_EQ(p.z, 1.0);
    EXPECT_DOUBLE_EQ(FaceArea(top), 1.0);
    EXPECT_TRUE(IsClosed(cube));
}

// A 3 x 3 x 1 slab with a 1 x 1 hole through its middle.
Shape3D SlabWithHole()
{
    Shape3D slab;
    const Path3D outer = MakePath({{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {0, 3, 0}});
    const Path3D inner = MakePath({{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}});
    for (double z : {0.0, 1.0})
    {
        Poly3D face;
        // The bottom faces down and the top up, but both list their points in the same order, so
        // the order agrees with the normal on one of them and opposes it on the other.
        face.normal = {0, 0, z == 0.0 ? -1.0 : 1.0};
        for (const Point3DKX& p : outer)
            face.outline.push_back({p.x, p.y, z});
        face.holes.emplace_back();
        for (const Point3DKX& p : inner)
            face.holes.back().push_back({p.x, p.y, z});
        slab.faces.push_back(face);
    }
    // Sides of the outer square face outwards, those of the hole face into the hole.
    const auto addSides = [&slab](const Path3D& ring, double sign) {
        for (size_t i = 0; i < ring.size(); ++i)
        {
            const Point3DKX& p = ring[i];
            // The remainder joins the last corner to the first; without it the ring would lack its
            // closing side.
            const Point3DKX& q = ring[(i + 1) % ring.size()];
            // Turning the side's direction to {y, -x} points out of a counter-clockwise ring: from
            // (0, 0) to (3, 0) it is (3, 0), which gives (0, -3), away from the slab. For the
            // inner ring the sign -1 flips this, so the side from (1, 1) to (2, 1) gets (0, 1),
            // into the hole.
            const Point3DKX along = Vec3::Sub(q, p);
            slab.faces.push_back(MakeFace(Vec3::Scale(Point3DKX{along.y, -along.x, 0}, sign),
                                          {{p.x, p.y, 0}, {q.x, q.y, 0}, {q.x, q.y, 1}, {p.x, p.y, 1}}));
        }
    };
    addSides(outer, 1.0);
    addSides(inner, -1.0);
    return slab;
}

TEST(ShapeClosingTest, SlabWithHoleCutAcrossGetsCapsWithHoles)
{
    const Shape3D slab = SlabWithHole();
    ASSERT_TRUE(IsClosed(slab));
    // 3 x 3 x 1 less the 1 x 1 x 1 hole leaves 8.
    ASSERT_DOUBLE_EQ(ShapeVolume(slab), 8.0);

    std::vector<Shape3D> below, above;
    // The plane lies at z = 0.25 with its normal up. The piece on the side the normal points to
    // goes into above, so its cap faces down, and the cap of the lower piece faces up.
    CutShape(slab, {0, 0, 0.25}, {0, 0, 1}, below, &above);
    ASSERT_EQ(below.size(), 1u);
    ASSERT_EQ(above.size(), 1u);
    for (const auto& [shape, capNormal] : {std::pair{&below[0], 1.0}, std::pair{&above[0], -1.0}})
    {
        // The cap is found by its height and normal. Comparing exactly with 0.25 works because
        // that number has an exact binary form.
        const Poly3D* cap = nullptr;
        for (const Poly3D& face : shape->faces)
            if (face.outline[0].z == 0.25 && face.normal.z == capNormal)
                cap = &face;
        ASSERT_NE(cap, nullptr);
        ASSERT_EQ(cap->holes.size(), 1u);
        // GetAABB stores the box in the path it is called on, so it runs on temporary copies while
        // the cap stays const.
        AABB outline = Path3D(cap->outline).GetAABB(true), hole = Path3D(cap->holes[0]).GetAABB(true);
        EXPECT_DOUBLE_EQ(outline.min.x, 0.0);
        EXPECT_DOUBLE_EQ(outline.max.y, 3.0);
        EXPECT_DOUBLE_EQ(hole.min.x, 1.0);
        EXPECT_DOUBLE_EQ(hole.max.y, 2.0);
        EXPECT_DOUBLE_EQ(FaceArea(*cap), 8.0);
        EXPECT_TRUE(IsClosed(*shape));
    }
    // The cut at a quarter of the height divides the volume of 8 into 2 and 6.
    EXPECT_DOUBLE_EQ(ShapeVolume(below[0]), 2.0);
    EXPECT_DOUBLE_EQ(ShapeVolume(above[0]), 6.0);
}

struct MergeCase
{
    std::string name;
    Poly3D second;
    size_t facesAfter;
    double areaOfFirst;
};

void PrintTo(const MergeCase& c, std::ostream* out)
{
    *out << c.name;
}

const Point3DKX Up{0, 0, 1};

const std::vector<MergeCase>& MergeCases()
{
    // The second faces are unit squares like the first, so a merge shows as one face of area 2.
    // Sharing the side x = 1 just from y = 0.5 to 1 is enough to merge. A single common corner is
    // not, nor is a full common edge when the normals are opposite.
    static const std::vector<MergeCase> cases = {
        {"FullEdge", MakeFace(Up, {{1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}}), 1, 2.0},
        {"PartOfEdge", MakeFace(Up, {{1, 0.5, 0}, {2, 0.5, 0}, {2, 1.5, 0}, {1, 1.5, 0}}), 1, 2.0},
        {"CornerOnly", MakeFace(Up, {{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}}), 2, 1.0},
        {"OtherNormal", MakeFace({0, 0, -1}, {{1, 0, 0}, {1, 1, 0}, {2, 1, 0}, {2, 0, 0}}), 2, 1.0},
    };
    return cases;
}

class MergeFacesTest : public ::testing::TestWithParam<MergeCase>
{
};

TEST_P(MergeFacesTest, MergesCoplanarFacesSharingAnEdge)
{
    Shape3D shape;
    shape.faces.push_back(MakeFace(Up, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
    shape.faces.push_back(GetParam().second);
    NormalizeFaces(shape);
    ASSERT_EQ(shape.faces.size(), GetParam().facesAfter);
    EXPECT_DOUBLE_EQ(FaceArea(shape.faces[0]), GetParam().areaOfFirst);
    EXPECT_TRUE(shape.faces[0].holes.empty());
}

INSTANTIATE_TEST_SUITE_P(Faces, MergeFacesTest, ::testing::ValuesIn(MergeCases()),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(ShapeClosingTest, RectanglesSharingAFullEdgeBecomeOneRectangle)
{
    // Area alone would not show leftover points. After the merge (1, 0) and (1, 1) lie in the
    // middle of straight sides and must be gone, which leaves four corners.
    Shape3D shape;
    shape.faces.push_back(MakeFace(Up, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
    shape.faces.push_back(MakeFace(Up, {{1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}}));
    NormalizeFaces(shape);
    ASSERT_EQ(shape.faces.size(), 1u);
    const Path3D& outline = shape.faces[0].outline;
    ASSERT_EQ(outline.size(), 4u);
    for (const Point3DKX& corner : {Point3DKX{0, 0, 0}, Point3DKX{2, 0, 0}, Point3DKX{2, 1, 0}, Point3DKX{0, 1, 0}})
        EXPECT_TRUE(HasPoint(outline, corner)) << corner.x << "," << corner.y;
}

TEST(ShapeClosingTest, FourQuartersAroundAHoleMergeIntoAFaceWithAHole)
{
    // Four L-free frames around (1..2, 1..2): the union is a ring.
    Shape3D shape;
    // Two strips of 3 x 1 and two unit squares give 3 + 3 + 1 + 1 = 8, the full square of 9 less
    // its middle. The inner boundary has to become a hole of its own, and seam points on the outer
    // sides, such as (0, 1), have to go so that the outline keeps four corners.
    shape.faces.push_back(MakeFace(Up, {{0, 0, 0}, {3, 0, 0}, {3, 1, 0}, {0, 1, 0}}));
    shape.faces.push_back(MakeFace(Up, {{0, 2, 0}, {3, 2, 0}, {3, 3, 0}, {0, 3, 0}}));
    shape.faces.push_back(MakeFace(Up, {{0, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}}));
    shape.faces.push_back(MakeFace(Up, {{2, 1, 0}, {3, 1, 0}, {3, 2, 0}, {2, 2, 0}}));
    NormalizeFaces(shape);
    ASSERT_EQ(shape.faces.size(), 1u);
    const Poly3D& ring = shape.faces[0];
    ASSERT_EQ(ring.holes.size(), 1u);
    EXPECT_EQ(ring.outline.size(), 4u);
    EXPECT_EQ(ring.holes[0].size(), 4u);
    EXPECT_TRUE(HasPoint(ring.outline, {3, 3, 0}));
    EXPECT_TRUE(HasPoint(ring.holes[0], {2, 2, 0}));
    EXPECT_DOUBLE_EQ(FaceArea(ring), 8.0);
}

TEST(ShapeClosingTest, ShapeBoxSkipsFacesWithoutPoints)
{
    Shape3D shape = MakeBox({-1, 2, 3}, {4, 5, 6});
    // A face without points has no computed box of its own and must leave the box of the shape as
    // it was.
    shape.faces.emplace_back();
    const AABB box = GetShapeAABB(shape);
    EXPECT_DOUBLE_EQ(box.min.x, -1);
    EXPECT_DOUBLE_EQ(box.min.y, 2);
    EXPECT_DOUBLE_EQ(box.max.z, 6);
    EXPECT_FALSE(GetShapeAABB(Shape3D()).IsComputed());
}

TEST(ShapeClosingTest, DegenerateFacesAreDroppedWithoutFault)
{
    Shape3D shape = UnitCube();
    // Three faces without a usable area: one whose corners coincide, one with neither points nor a
    // normal, and one with NaN coordinates. Ordered comparisons with NaN are false, so ordinary
    // distance tests cannot sort out the last one.
    shape.faces.push_back(MakeFace(Up, {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}}));
    shape.faces.push_back(MakeFace({0, 0, 0}, {}));
    shape.faces.push_back(MakeFace(Up, {{std::nan(""), 0, 0}, {1, std::nan(""), 0}, {0, 0, std::nan("")}}));
    std::vector<Shape3D> shapes{shape};
    CloseAndNormalize(shapes);
    ASSERT_EQ(shapes.size(), 1u);
    for (const Poly3D& face : shapes[0].faces)
        EXPECT_EQ(face.outline.size(), 4u);
    // The cube's six faces stay; the point face and the face of NaN points go.
    EXPECT_EQ(shapes[0].faces.size(), 6u);
    // A volume of 1 shows that dropping the bad faces left the cube itself unharmed.
    EXPECT_DOUBLE_EQ(ShapeVolume(shapes[0]), 1.0);
}
} // namespace
