/*
 * Cuts small solids and flat faces whose results can be worked out by hand, then checks the
 * geometry helpers for splitting, containment, overlap, splicing and grouping on their own.
 * Throughout, behind is the side the plane normal points away from and front the side it points
 * to. Cases that differ only in their numbers sit in small structs, which pass through a
 * parameterised fixture to one test body and lend their name to the test and to its output. The
 * tests keep no shared state and can run in any order. Faces without area or with NaN values come
 * last.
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
// Compares only the bounding box, so a solid with a dent would pass; the tests that call this
// check the volume as well.
void ExpectBox(const Shape3D& shape, const Point3DKX& lo, const Point3DKX& hi)
{
    const AABB box = GetShapeAABB(shape);
    EXPECT_NEAR(box.min.x, lo.x, 1e-12);
    EXPECT_NEAR(box.min.y, lo.y, 1e-12);
    EXPECT_NEAR(box.min.z, lo.z, 1e-12);
    EXPECT_NEAR(box.max.x, hi.x, 1e-12);
    EXPECT_NEAR(box.max.y, hi.y, 1e-12);
    EXPECT_NEAR(box.max.z, hi.z, 1e-12);
}

// The face of the shape lying in the plane x = at, or none.
const Poly3D* FaceAtX(const Shape3D& shape, double at)
{
    // Returns the first match, as a pointer into the given shape that is valid only while its face
    // list stays unchanged. An outline without points would match any x.
    for (const Poly3D& face : shape.faces)
    {
        bool inPlane = true;
        for (const Point3DKX& p : face.outline)
            inPlane = inPlane && std::fabs(p.x - at) < 1e-12;
        if (inPlane)
            return &face;
    }
    return nullptr;
}

TEST(ShapeCuttingTest, CubeCutInHalvesGivesTwoClosedBoxesWithCaps)
{
    std::vector<Shape3D> behind, front;
    // The normal points to +x, so behind receives x from 0 to 0.5 and front the rest.
    EXPECT_TRUE(CutShape(UnitCube(), {0.5, 0, 0}, {1, 0, 0}, behind, &front));
    ASSERT_EQ(behind.size(), 1u);
    ASSERT_EQ(front.size(), 1u);
    // Each cap faces out of its own half: +x for the half that ends at 0.5, -x for the half that
    // starts there.
    for (const auto& [shape, capNormal, lo] :
         {std::tuple{&behind[0], 1.0, 0.0}, std::tuple{&front[0], -1.0, 0.5}})
    {
        // One face of the cube survives whole, four are cut in half, and the cap is the sixth.
        EXPECT_EQ(shape->faces.size(), 6u);
        ExpectBox(*shape, {lo, 0, 0}, {lo + 0.5, 1, 1});
        const Poly3D* cap = FaceAtX(*shape, 0.5);
        ASSERT_NE(cap, nullptr);
        EXPECT_DOUBLE_EQ(cap->normal.x, capNormal);
        EXPECT_EQ(cap->outline.size(), 4u);
        EXPECT_TRUE(IsClosed(*shape));
        EXPECT_NEAR(ShapeVolume(*shape), 0.5, 1e-12);
        for (const Poly3D& face : shape->faces)
        {
            // Four corners each shows that the cut left no extra points along the edges.
            EXPECT_EQ(face.outline.size(), 4u);
            EXPECT_TRUE(face.holes.empty());
        }
    }
}

struct WholeCase
{
    // Becomes part of the test name, so it must be unique within the suite and hold only letters,
    // digits or underscores, as GoogleTest requires.
    std::string name;
    Point3DKX planePoint;
    Point3DKX planeNormal;
    size_t behindShapes;
    size_t frontShapes;
};

// Test output names a case by its name, never by the bytes of its fields.
void PrintTo(const WholeCase& c, std::ostream* out)
{
    *out << c.name;
}

// Empty on purpose: it only ties the parameter type to a suite name of its own.
class WholeCubeTest : public ::testing::TestWithParam<WholeCase>
{
};

TEST_P(WholeCubeTest, CubeOnOneSideStaysWhole)
{
    const WholeCase& c = GetParam();
    std::vector<Shape3D> behind, front;
    // The cases differ in which list is filled, so the counts in both lists are checked and the
    // return value is left aside.
    CutShape(UnitCube(), c.planePoint, c.planeNormal, behind, &front);
    ASSERT_EQ(behind.size(), c.behindShapes);
    ASSERT_EQ(front.size(), c.frontShapes);
    for (const std::vector<Shape3D>* side : {&behind, &front})
        for (const Shape3D& shape : *side)
        {
            EXPECT_EQ(shape.faces.size(), 6u);
            ExpectBox(shape, {0, 0, 0}, {1, 1, 1});
            EXPECT_NEAR(ShapeVolume(shape), 1.0, 1e-12);
        }

    // Without a front list, behind alone is filled the same way.
    std::vector<Shape3D> behindOnly;
    // Also goes through the overload that takes a CutPlane instead of a separate point and normal.
    CutShape(UnitCube(), CutPlane{c.planePoint, c.planeNormal}, behindOnly, nullptr);
    EXPECT_EQ(behindOnly.size(), c.behindShapes);
}

// The normals have lengths 1, 3, 2 and 1, so the outcome must not depend on their length. In the
// last two cases the plane is the same, and only the direction of the normal decides the side.
INSTANTIATE_TEST_SUITE_P(Planes, WholeCubeTest,
                         ::testing::Values(WholeCase{"WhollyBehind", {2, 0, 0}, {1, 0, 0}, 1, 0},
                                           WholeCase{"WhollyInFront", {-1, 0, 0}, {3, 0, 0}, 0, 1},
                                           // The top face lies in the plane and faces its way: it
                                           // is dropped and rebuilt as a cap.
                                           WholeCase{"ThroughFaceWithItsNormal", {0, 0, 1}, {0, 0, 2}, 1, 0},
                                           WholeCase{"ThroughFaceFacingAway", {0, 0, 1}, {0, 0, -1}, 0, 1}),
                         [](const ::testing::TestParamInfo<WholeCase>& info) { return info.param.name; });

TEST(ShapeCuttingTest, OneListTakesBothSides)
{
    std::vector<Shape3D> both;
    // The same vector is passed for both sides, so filling one side must not clear what the other
    // has already put there.
    CutShape(UnitCube(), {0, 0.25, 0}, {0, 1, 0}, both, &both);
    ASSERT_EQ(both.size(), 2u);
    // The parts are 0.25 and 0.75; checking their sum leaves the order in the list open.
    EXPECT_NEAR(ShapeVolume(both[0]) + ShapeVolume(both[1]), 1.0, 1e-12);
    EXPECT_TRUE(IsClosed(both[0]));
    EXPECT_TRUE(IsClosed(both[1]));
}

// A 3 x 3 square in z = 0 with a 1 x 1 hole in its middle.
Poly3D SquareWithHole()
{
    // The area is 9 - 1 = 8. Outline and hole are both given counterclockwise, so the cut gets no
    // hint from a reversed hole.
    Poly3D face = MakeFace({0, 0, 1}, {{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {0, 3, 0}});
    face.holes.push_back(MakePath({{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}}));
    return face;
}

// The plane is x = cutX with its normal towards +x. The hole spans x from 1 to 2, so only a cut
// strictly between those values opens it.
struct HoleCase
{
    std::string name;
    double cutX;
    size_t behindHoles;
    size_t frontHoles;
};

// GoogleTest finds this through the namespace of its argument, so it has to stay in the same
// namespace as the struct.
void PrintTo(const HoleCase& c, std::ostream* out)
{
    *out << c.name;
}

class FaceWithHoleTest : public ::testing::TestWithParam<HoleCase>
{
};

TEST_P(FaceWithHoleTest, HoleBecomesNotchOrStaysWithItsSide)
{
    const HoleCase& c = GetParam();
    std::vector<Poly3D> behind, front;
    ASSERT_TRUE(CutFace(SquareWithHole(), {c.cutX, 0, 0}, {1, 0, 0}, behind, &front));
    ASSERT_EQ(behind.size(), 1u);
    ASSERT_EQ(front.size(), 1u);
    EXPECT_EQ(behind[0].holes.size(), c.behindHoles);
    EXPECT_EQ(front[0].holes.size(), c.frontHoles);
    // The hole's area leaves exactly one side, whichever way it went.
    const double behindArea = FaceArea(behind[0]), frontArea = FaceArea(front[0]);
    // Width of the hole behind the cut, held between 0 and 1; its height is 1, so this is also its
    // area. A cut at 1.25 gives 0.25, hence areas of 3.75 - 0.25 = 3.5 behind and 5.25 - 0.75 =
    // 4.5 in front, together 8.
    const double holeBehind = std::fmax(0.0, std::fmin(c.cutX, 2.0) - 1.0);
    EXPECT_NEAR(behindArea, 3.0 * c.cutX - holeBehind, 1e-12);
    EXPECT_NEAR(frontArea, 3.0 * (3.0 - c.cutX) - (1.0 - holeBehind), 1e-12);
    // Points in the hole are outside both parts, points beside it inside.
    for (const Poly3D* part : {&behind[0], &front[0]})
    {
        // A part that still has its hole is skipped: ContainsPoint is given the outline only, and
        // that encloses the hole.
        if (!part->holes.empty())
            continue;
        EXPECT_FALSE(ContainsPoint(part->outline, {1.5, 1.5, 0}));
    }
    // The probe lies halfway between the outer edge and the cut. For a cut at 2.5 that is x =
    // 1.25, within the hole, yet it counts as inside because only the outline is asked.
    EXPECT_TRUE(ContainsPoint(behind[0].outline, {c.cutX / 2, 1.5, 0}));
    EXPECT_TRUE(ContainsPoint(front[0].outline, {(c.cutX + 3) / 2, 1.5, 0}));
}

INSTANTIATE_TEST_SUITE_P(Cuts, FaceWithHoleTest,
                         ::testing::Values(HoleCase{"ThroughHole", 1.5, 0, 0}, HoleCase{"ThroughHoleOffCentre", 1.25, 0, 0},
                                           HoleCase{"BesideHoleHoleBehind", 2.5, 1, 0},
                                           HoleCase{"BesideHoleHoleInFront", 0.5, 0, 1}),
                         [](const ::testing::TestParamInfo<HoleCase>& info) { return info.param.name; });

TEST(ShapeCuttingTest, CutThroughHoleLeavesNotchInOutline)
{
    std::vector<Poly3D> behind, front;
    CutFace(SquareWithHole(), {1.5, 0, 0}, {1, 0, 0}, behind, &front);
    ASSERT_EQ(behind.size(), 1u);
    const Path3D& outline = behind[0].outline;
    // Four corners of the 1.5 x 3 half plus four points of the notch: (1.5, 1), (1, 1), (1, 2) and
    // (1.5, 2).
    EXPECT_EQ(outline.size(), 8u);
    for (const Point3DKX& corner :
         {Point3DKX{1, 1, 0}, Point3DKX{1, 2, 0}, Point3DKX{1.5, 1, 0}, Point3DKX{1.5, 2, 0}, Point3DKX{1.5, 0, 0}})
        EXPECT_TRUE(HasPoint(outline, corner)) << corner.x << "," << corner.y;
}

TEST(ShapeCuttingTest, FaceInPlaneFacingThePlaneWayBelongsToNeitherSide)
{
    // Behind starts with a polygon in it, so the check for an empty list proves that CutFace
    // discards old contents even when it returns false.
    std::vector<Poly3D> behind{Poly3D()}, front;
    const Poly3D face = MakeFace({0, 0, 1}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}});
    // The plane point lies far from the triangle; only its height z = 1 matters. The normal has
    // length 3 and the same direction as the face.
    EXPECT_FALSE(CutFace(face, {5, 5, 1}, {0, 0, 3}, behind, &front));
    EXPECT_TRUE(behind.empty());
    EXPECT_TRUE(front.empty());
}

TEST(ShapeCuttingTest, PathWithEdgeInPlaneGivesThatEdgeToBothSides)
{
    const Path3D square = MakePath({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    Path3D behind, front;
    EXPECT_TRUE(SplitPathByPlane(square, {1, 0, 0}, {1, 0, 0}, behind, front));
    // The whole square is behind, while front gets just the two ends of the edge in the plane.
    // Callers must therefore expect paths too short to be a polygon.
    EXPECT_EQ(behind.size(), 4u);
    EXPECT_EQ(front.size(), 2u);
    for (const Path3D* side : {&behind, &front})
    {
        EXPECT_TRUE(HasPoint(*side, {1, 0, 0}));
        EXPECT_TRUE(HasPoint(*side, {1, 1, 0}));
    }

    // Crossing edges get their crossing point on both sides.
    EXPECT_TRUE(SplitPathByPlane(square, {0.25, 0, 0}, {1, 0, 0}, behind, front));
    EXPECT_EQ(behind.size(), 4u);
    EXPECT_EQ(front.size(), 4u);
    EXPECT_TRUE(HasPoint(behind, {0.25, 1, 0}));
    EXPECT_TRUE(HasPoint(front, {0.25, 0, 0}));
}

// The plane comes first as point and normal, then the two segment ends. The result is 0 for a
// segment parallel to the plane, 2 for a hit within the segment and 1 for a hit on its extension.
TEST(ShapeCuttingTest, SegmentMeetsPlaneOnOrOffOrNever)
{
    Point3DKX out{7, 7, 7};
    EXPECT_EQ(IntersectSegmentWithPlane({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 2, 0}, out), 0);
    // Without a hit the output keeps its old value.
    EXPECT_DOUBLE_EQ(out.x, 7);
    EXPECT_EQ(IntersectSegmentWithPlane({0.5, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, out), 2);
    EXPECT_DOUBLE_EQ(out.x, 0.5);
    EXPECT_EQ(IntersectSegmentWithPlane({3, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, out), 1);
    EXPECT_DOUBLE_EQ(out.x, 3);
}

struct ContainsCase
{
    std::string name;
    Point3DKX point;
    bool inside;
};

void PrintTo(const ContainsCase& c, std::ostream* out)
{
    *out << c.name;
}

class ContainsPointTest : public ::testing::TestWithParam<ContainsCase>
{
};

TEST_P(ContainsPointTest, LShapedOutline)
{
    // A 2 x 2 square without its upper right quarter, with the inner corner at (1, 1).
    const Path3D outline = MakePath({{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}});
    EXPECT_EQ(ContainsPoint(outline, GetParam().point), GetParam().inside);
}

// A line that runs exactly through a corner or along an edge is easily counted twice or not at
// all. The one going up from (1, 0.5) meets the inner corner and then follows the edge above it.
INSTANTIATE_TEST_SUITE_P(Points, ContainsPointTest,
                         ::testing::Values(ContainsCase{"NotchCentre", {1.5, 1.5, 0}, false},
                                           ContainsCase{"LowerArm", {1.5, 0.5, 0}, true},
                                           ContainsCase{"UpperArm", {0.5, 1.5, 0}, true},
                                           // Lines through the inner corner, along both directions.
                                           ContainsCase{"BelowInnerCorner", {1, 0.5, 0}, true},
                                           ContainsCase{"LeftOfInnerCorner", {0.5, 1, 0}, true},
                                           ContainsCase{"BeyondTheEnd", {3, 0.5, 0}, false}),
                         [](const ::testing::TestParamInfo<ContainsCase>& info) { return info.param.name; });

TEST(ShapeCuttingTest, ContainingFaceIsFoundByTheCentreOfThePath)
{
    std::vector<Poly3D> faces = {MakeFace({0, 0, 1}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}),
                                 MakeFace({0, 0, 1}, {{2, 0, 0}, {3, 0, 0}, {3, 1, 0}, {2, 1, 0}})};
    // The result is compared by address: it must point at the element in the caller's vector, so
    // it is valid only while that vector stays unchanged.
    EXPECT_EQ(FindContainingFace(faces, MakePath({{2.2, 0.2, 0}, {2.4, 0.2, 0}, {2.4, 0.4, 0}})), &faces[1]);
    // This path lies in the gap between the two squares, from x = 1 to 2.
    EXPECT_EQ(FindContainingFace(faces, MakePath({{1.2, 0.2, 0}, {1.4, 0.2, 0}, {1.4, 0.4, 0}})), nullptr);
}

struct GroupCase
{
    std::string name;
    Poly3D second;
    size_t shapes;
};

void PrintTo(const GroupCase& c, std::ostream* out)
{
    *out << c.name;
}

class GroupFacesTest : public ::testing::TestWithParam<GroupCase>
{
};

TEST_P(GroupFacesTest, FacesSharingEdgesFormOneShape)
{
    // The unit square is always the first face; each case supplies the second.
    const std::vector<Poly3D> faces = {MakeFace({0, 0, 1}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}),
                                       GetParam().second};
    std::vector<Shape3D> shapes;
    GroupConnectedFaces(faces, shapes);
    ASSERT_EQ(shapes.size(), GetParam().shapes);
    // Two faces in one shape give 3 - 1 = 2; in two shapes the first holds 3 - 2 = 1.
    EXPECT_EQ(shapes[0].faces.size(), 3u - GetParam().shapes);
    // The first input face must stay first: the second point of the unit square has x = 1, while
    // that of the triangle in Apart has x = 6.
    EXPECT_EQ(shapes[0].faces[0].outline[1].x, 1.0);
}

// Touching at a point does not connect faces, but part of an edge does: PartOfEdge shares only y
// from 0.5 to 1 on the line x = 1. The angle between the faces does not matter.
INSTANTIATE_TEST_SUITE_P(
    Faces, GroupFacesTest,
    ::testing::Values(GroupCase{"CornerOnly", MakeFace({0, 0, 1}, {{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}}), 2},
                      GroupCase{"PartOfEdge", MakeFace({0, 0, 1}, {{1, 0.5, 0}, {2, 0.5, 0}, {2, 1.5, 0}, {1, 1.5, 0}}), 1},
                      GroupCase{"EdgeAtRightAngle", MakeFace({1, 0, 0}, {{1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}}), 1},
                      GroupCase{"Apart", MakeFace({0, 0, 1}, {{5, 5, 0}, {6, 5, 0}, {6, 6, 0}}), 2}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return info.param.name; });

// Start and end are the expected overlap along the fixed first segment; they stay unset where no
// overlap is expected.
struct OverlapCase
{
    std::string name;
    Point3DKX b0, b1;
    bool overlaps;
    Point3DKX start, end;
};

void PrintTo(const OverlapCase& c, std::ostream* out)
{
    *out << c.name;
}

class OverlapSegmentsTest : public ::testing::TestWithParam<OverlapCase>
{
};

TEST_P(OverlapSegmentsTest, ParallelSegmentsNearEachOther)
{
    const OverlapCase& c = GetParam();
    Point3DKX start{9, 9, 9}, end{9, 9, 9};
    ASSERT_EQ(OverlapSegments({0, 0, 0}, {2, 0, 0}, c.b0, c.b1, &start, &end), c.overlaps);
    // Callers that need only the answer may pass null for both ends, and the answer must be the
    // same.
    EXPECT_EQ(OverlapSegments({0, 0, 0}, {2, 0, 0}, c.b0, c.b1, nullptr, nullptr), c.overlaps);
    if (!c.overlaps)
        return;
    EXPECT_NEAR(start.x, c.start.x, 1e-12);
    EXPECT_NEAR(start.y, c.start.y, 1e-12);
    EXPECT_NEAR(end.x, c.end.x, 1e-12);
    EXPECT_NEAR(end.y, c.end.y, 1e-12);
}

// An offset of 0.005 still counts as one line and 0.02 does not. The overlap is reported on the
// first segment and in its direction: Inside is given from 1.5 to 0.5 but comes back from 0.5 to
// 1.5, and MovedOntoTheLine comes back with y = 0. Sharing a single point is no overlap.
INSTANTIATE_TEST_SUITE_P(
    Segments, OverlapSegmentsTest,
    ::testing::Values(OverlapCase{"MovedOntoTheLine", {1, 0.005, 0}, {3, 0.005, 0}, true, {1, 0, 0}, {2, 0, 0}},
                      OverlapCase{"TooFarApart", {1, 0.02, 0}, {3, 0.02, 0}, false, {}, {}},
                      OverlapCase{"Inside", {1.5, 0, 0}, {0.5, 0, 0}, true, {0.5, 0, 0}, {1.5, 0, 0}},
                      OverlapCase{"Covering", {-1, 0, 0}, {3, 0, 0}, true, {0, 0, 0}, {2, 0, 0}},
                      OverlapCase{"TouchingEnds", {2, 0, 0}, {3, 0, 0}, false, {}, {}},
                      OverlapCase{"Crossing", {1, -1, 0}, {1, 1, 0}, false, {}, {}}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return info.param.name; });

TEST(ShapeCuttingTest, UShapedFaceCutAcrossBothArmsFallsApart)
{
    // A U open towards +y, cut along y = 2: behind the plane (y < 2) the arms' feet and
    // the base stay one part, in front the two arm tips are separate polygons.
    const Poly3D u = MakeFace({0, 0, 1}, {{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {2, 3, 0}, {2, 1, 0}, {1, 1, 0},
                                          {1, 3, 0}, {0, 3, 0}});
    std::vector<Poly3D> behind, front;
    CutFace(u, {0, 2, 0}, {0, 1, 0}, behind, &front);
    ASSERT_EQ(behind.size(), 1u);
    ASSERT_EQ(front.size(), 2u);
    // The U covers 9 - 2 = 7, and the two tips of 1 x 1 in front leave 5 behind.
    EXPECT_NEAR(FaceArea(behind[0]), 7.0 - 2.0, 1e-12);
    EXPECT_NEAR(FaceArea(front[0]), 1.0, 1e-12);
    EXPECT_NEAR(FaceArea(front[1]), 1.0, 1e-12);
}

TEST(ShapeCuttingTest, SpliceNeedsAnEdgeAlongTheOutline)
{
    Path3D outline = MakePath({{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}});
    // This triangle lies inside without touching the outline, so the splice is refused and the
    // outline keeps its four points.
    EXPECT_FALSE(SpliceAtSharedEdge(outline, MakePath({{0.5, 0.5, 0}, {1, 0.5, 0}, {1, 1, 0}})));
    EXPECT_EQ(outline.size(), 4u);
    // The shared edge is the one that closes the path, from (2, 1) back to (2, 0.5). It lies
    // within the right side of the square, and the path's four points join the outline's four as a
    // notch.
    EXPECT_TRUE(SpliceAtSharedEdge(outline, MakePath({{2, 0.5, 0}, {1.5, 0.5, 0}, {1.5, 1, 0}, {2, 1, 0}})));
    EXPECT_EQ(outline.size(), 8u);
    // One probe lies in the notch, the other above it, so the splice must remove just that piece.
    EXPECT_FALSE(ContainsPoint(outline, {1.75, 0.75, 0}));
    EXPECT_TRUE(ContainsPoint(outline, {1.75, 1.5, 0}));
}

struct DegenerateCase
{
    std::string name;
    Poly3D face;
};

void PrintTo(const DegenerateCase& c, std::ostream* out)
{
    *out << c.name;
}

class DegenerateFaceTest : public ::testing::TestWithParam<DegenerateCase>
{
};

// Faces without area or with points lacking coordinates give no polygon with such points.
TEST_P(DegenerateFaceTest, CutGivesNoPolygonWithoutArea)
{
    std::vector<Poly3D> behind, front;
    // Either outcome is accepted, no polygon or a sound one, so the return value is not checked.
    CutFace(GetParam().face, {0.5, 0, 0}, {1, 0, 0}, behind, &front);
    for (const std::vector<Poly3D>* side : {&behind, &front})
        for (const Poly3D& part : *side)
        {
            EXPECT_GE(part.outline.size(), 3u);
            for (const Point3DKX& p : part.outline)
                EXPECT_FALSE(std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z));
        }

    // The same face added to a sound cube must neither form a shape of its own nor spoil the cut:
    // exactly the two halves remain.
    Shape3D shape = UnitCube();
    shape.faces.push_back(GetParam().face);
    std::vector<Shape3D> shapes;
    CutShape(shape, {0.5, 0, 0}, {1, 0, 0}, shapes, &shapes);
    EXPECT_EQ(shapes.size(), 2u);
}

const double NaN = std::nan("");
// NaN makes every ordered comparison false, so a check such as a distance below a limit quietly
// fails for it. NaNPoint spoils one corner, while NaNNormal has sound corners and spoils only the
// normal.
INSTANTIATE_TEST_SUITE_P(
    Faces, DegenerateFaceTest,
    ::testing::Values(DegenerateCase{"NoPoints", MakeFace({0, 0, 1}, {})},
                      DegenerateCase{"OnePoint", MakeFace({0, 0, 1}, {{0, 0, 0}})},
                      DegenerateCase{"TwoPoints", MakeFace({0, 0, 1}, {{0, 0, 0}, {1, 0, 0}})},
                      DegenerateCase{"ZeroLengthEdges", MakeFace({0, 0, 1}, {{0.2, 0, 0}, {0.2, 0, 0}, {0.2, 0, 0}})},
                      DegenerateCase{"NaNPoint", MakeFace({0, 0, 1}, {{0, 0, 0}, {NaN, 0, 0}, {1, 1, 0}, {0, 1, 0}})},
                      DegenerateCase{"NaNNormal", MakeFace({NaN, 0, 1}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}})}),
    [](const ::testing::TestParamInfo<DegenerateCase>& info) { return info.param.name; });
} // namespace
