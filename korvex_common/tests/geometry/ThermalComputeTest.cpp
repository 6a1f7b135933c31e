/*
 * Checks the conversion of walls, slabs and prisms into integer boxes with flat boundary patches
 * on their faces. The helpers build shapes with z up, and ContextWith adds two materials and one
 * complete climate. Compute then turns the shapes into blocks, inside and outside patches and one
 * report entry for each shape, in input order. Its results are y-up, counted in ten-thousandths of
 * the input unit and centred on 0, which is why a 0.3 thick wall reads -1500..1500. Further tests
 * call single steps such as splitting, merging and patch removal directly, and there the boxes
 * stay where they were put.
 */
#include "geometry/GeometryConvertorContext.h"
#include "geometry/ThermalBlocks.h"
#include "geometry/ThermalPipeline.h"

#include "JsonTestSupport.h"
#include "ShapeTestSupport.h"
#include "TestSupport.h"
#include "ThermalTestBoxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using ShapeTest::MakeBox;
using ThermalTest::Extent;
using ThermalTest::Extents;
using ThermalTest::MakeBlock;
using ThermalTest::MakeBoundary;

namespace
{
// A wall of the input frame (z up) from lo to hi.
Shape3DP Wall(const Point3DKX& lo, const Point3DKX& hi, const Point3DKX& outsideNormal,
              std::vector<ShapeLayer> layers = {{0.3, 1}})
{
    Shape3DP wall;
    // The box replaces just the base part of the shape; normal and layers are set after it.
    // MakeBox puts the face at lo.x at index 0 and the one at hi.x at index 1, and later tests
    // address faces by these numbers.
    static_cast<Shape3D&>(wall) = MakeBox(lo, hi);
    wall.outside_normal = outsideNormal;
    wall.layers = std::move(layers);
    return wall;
}

// The shape turned by degrees about the vertical axis through the origin.
Shape3DP Turned(Shape3DP shape, double degrees)
{
    // Transform changes the shape in place, but the shape was passed by value, so the caller's
    // wall stays as it was.
    double matrix[9];
    RotationMatrix(-degrees, matrix);
    shape.Transform(matrix);
    return shape;
}

// A prism over a plan polygon (counter-clockwise seen from above) from z0 to z1.
Shape3DP Prism(const std::vector<Point3DKX>& plan, double z0, double z1, const Point3DKX& outsideNormal)
{
    Shape3DP prism;
    prism.outside_normal = outsideNormal;
    prism.layers = {{0.3, 1}};
    Poly3D bottom, top;
    bottom.normal = {0, 0, -1};
    top.normal = {0, 0, 1};
    for (size_t i = 0; i < plan.size(); ++i)
    {
        const Point3DKX& a = plan[i];
        const Point3DKX& b = plan[(i + 1) % plan.size()];
        // Neighbouring plan points must differ, the last and the first too: a side of length 0
        // would divide by zero and give a normal that is no number.
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        // The normal is the edge turned to its right, which is outwards when the plan runs
        // counter-clockwise: the edge from (0,0) to (2,0) gives (0,-1,0). A clockwise plan would
        // turn all side normals inwards.
        prism.faces.push_back(ShapeTest::MakeFace({(b.y - a.y) / length, -(b.x - a.x) / length, 0},
                                                  {{a.x, a.y, z0}, {b.x, b.y, z0}, {b.x, b.y, z1}, {a.x, a.y, z1}}));
        top.outline.push_back({a.x, a.y, z1});
        // Adding at the front reverses the order, so the bottom outline turns counter-clockwise
        // seen from below, where its normal points.
        bottom.outline.insert(bottom.outline.begin(), Point3DKX{a.x, a.y, z0});
    }
    // The sides come first, in plan order, so face i belongs to the plan edge starting at point i.
    // Bottom and top take the last two indices.
    prism.faces.push_back(bottom);
    prism.faces.push_back(top);
    return prism;
}

SandwichProperties CompleteClimate(bool withU = true)
{
    // A side counts as complete with the projected state, the twelve months and "U". Without withU
    // just "U" is left out, the smallest gap that makes the climate incomplete. The period is
    // turned into a string because comparing two char pointers would compare addresses.
    SandwichSideConditions side;
    for (const char* period : {"Projected", "January", "February", "March", "April", "May", "June", "July",
                               "August", "September", "October", "November", "December", "U"})
        if (withU || std::string(period) != "U")
            side.conditions[period]["Te"] = 20.0;
    SandwichProperties properties;
    properties.internal = side;
    properties.external = side;
    return properties;
}

ThermalMaterial Material(int32_t id, const std::string& name)
{
    // Conductivity and colour depend on the id, so a block shows which material it took: id 2
    // gives 2.5 and 0x102032. The emissivities are the same for all ids and differ from the 0.9 of
    // a block without a material.
    ThermalMaterial material;
    material.id = id;
    material.name = name;
    material.thermal_conductivity = 0.5 + id;
    material.emissivity1 = 0.8;
    material.emissivity2 = 0.7;
    material.material_color = 0x102030 + id;
    return material;
}

GeometryConvertorContext ContextWith(std::vector<Shape3DP> shapes)
{
    // The one climate sits at index 0, so a shape with conditions_id 0 finds complete conditions.
    // Layers may name material 1 or 2; another id has no material here.
    GeometryConvertorContext context;
    context.shapes = std::move(shapes);
    context.materials = {Material(1, "Brick"), Material(2, "Wool")};
    context.sandwich_properties = {CompleteClimate()};
    return context;
}

std::vector<std::string> MaterialNames(const std::vector<Block3D>& blocks)
{
    std::vector<std::string> names;
    for (const Block3D& block : blocks)
        names.push_back(block.material_name);
    return names;
}

// A 0.3 thick wall facing +x, 5 long and 3 high: x 0..3000, y 0..30000, z -50000..0
// once y-up, so centred on x -1500..1500, y -15000..15000, z -25000..25000.
const Point3DKX WallLo{0, 0, 0};
const Point3DKX WallHi{0.3, 5, 3};
const Point3DKX FacingX{1, 0, 0};

TEST(ThermalCompute, NoShapesGiveAnEmptyReportAndNoBlocks)
{
    GeometryConvertorContext context;
    // Two entries are put in beforehand to show that Compute clears an old report even when there
    // is no shape to convert.
    context.report.resize(2);
    context.Compute();
    EXPECT_TRUE(context.report.empty());
    EXPECT_TRUE(context.blocks.empty());
    EXPECT_TRUE(context.inside_boundaries.empty());
    EXPECT_TRUE(context.outside_boundaries.empty());
}

TEST(ThermalCompute, OneLayerWallGivesABlockAndPatchesOnItsInnerAndOuterFaces)
{
    for (bool inverted : {false, true})
    {
        // The wall faces +x, so its inner face is the one at x = -1500 and its outer one at x =
        // 1500. Inverted conditions leave the block alone and swap the lists in which the two
        // patches end up.
        Shape3DP wall = Wall(WallLo, WallHi, FacingX, {{0.3, 2}});
        wall.has_conditions = true;
        wall.inverted_conditions = inverted;
        wall.conditions_id = 0;
        GeometryConvertorContext context = ContextWith({wall});
        context.Compute();

        ASSERT_EQ(1u, context.blocks.size());
        const Block3D& block = context.blocks[0];
        EXPECT_EQ("x-1500..1500 y-15000..15000 z-25000..25000", Extent(block));
        EXPECT_EQ(2, block.material_id);
        EXPECT_EQ("Wool", block.material_name);
        EXPECT_DOUBLE_EQ(2.5, block.lambda);
        EXPECT_DOUBLE_EQ(0.8, block.emissivity1);
        EXPECT_EQ(0x102032, block.color);
        // A patch is a box of no thickness: on the axis it faces, min and max are equal. Along the
        // other two it covers the whole face of the block.
        const std::vector<std::string> inner{"x-1500..-1500 y-15000..15000 z-25000..25000"};
        const std::vector<std::string> outer{"x1500..1500 y-15000..15000 z-25000..25000"};
        EXPECT_EQ(inverted ? outer : inner, Extents(context.inside_boundaries));
        EXPECT_EQ(inverted ? inner : outer, Extents(context.outside_boundaries));
        for (const auto* list : {&context.inside_boundaries, &context.outside_boundaries})
            for (const Boundary3D& boundary : *list)
                EXPECT_EQ(0, boundary.material);
        ASSERT_EQ(1u, context.report.size());
        EXPECT_EQ(ConversionOk, context.report[0].conversion_result);
        EXPECT_EQ(PerpendicularAsWall, context.report[0].perpendicular);
    }
}

// The last layer listed is the innermost and is cut first, and layer 0 gets what remains at the
// outer side. In the first case 0.1 of material 2 takes x -1500..-500 and material 1 the rest. The
// blocks come out in this order, from inside to outside.
TEST(ThermalCompute, LayersAreCutFromTheInnerSideOutwards)
{
    struct Case
    {
        const char* name;
        std::vector<ShapeLayer> layers;
        std::vector<std::string> extents;
        std::vector<std::string> materials;
        ConversionResult result;
    };
    const Case cases[] = {
        {"two layers filling the wall",
         {{0.2, 1}, {0.1, 2}},
         {"x-1500..-500 y-15000..15000 z-25000..25000", "x-500..1500 y-15000..15000 z-25000..25000"},
         {"Wool", "Brick"},
         ConversionOk},
        // The middle layer's cut lies beyond the wall: it takes the rest, layer 0 nothing.
        {"layers thicker than the wall",
         {{0.1, 2}, {0.25, 2}, {0.1, 1}},
         {"x-1500..-500 y-15000..15000 z-25000..25000", "x-500..1500 y-15000..15000 z-25000..25000"},
         {"Brick", "Wool"},
         ConversionOk},
        // A thickness that is no number cuts at no place: the wall is refused (it gave no
        // block and was reported converted); a huge one puts the whole wall into the
        // innermost layer.
        {"not finite", {{0.1, 1}, {NAN, 2}}, {}, {}, ConversionNotPerpendicular},
        {"huge", {{0.1, 1}, {1e308, 2}}, {"x-1500..1500 y-15000..15000 z-25000..25000"}, {"Wool"}, ConversionOk},
    };
    for (const Case& c : cases)
    {
        GeometryConvertorContext context = ContextWith({Wall(WallLo, WallHi, FacingX, c.layers)});
        context.Compute();
        EXPECT_EQ(c.extents, Extents(context.blocks)) << c.name;
        EXPECT_EQ(c.materials, MaterialNames(context.blocks)) << c.name;
        ASSERT_EQ(1u, context.report.size()) << c.name;
        EXPECT_EQ(c.result, context.report[0].conversion_result) << c.name;
    }
}

// A layer whose material id is not in the list still gives a block. It carries id -1, an empty
// name and emissivities of 0.9, so the wall does not vanish from the model.
TEST(ThermalCompute, UnknownLayerMaterialGivesDefaultBlock)
{
    GeometryConvertorContext context = ContextWith({Wall(WallLo, WallHi, FacingX, {{0.3, 7}})});
    context.Compute();
    ASSERT_EQ(1u, context.blocks.size());
    EXPECT_EQ(-1, context.blocks[0].material_id);
    EXPECT_EQ("", context.blocks[0].material_name);
    EXPECT_DOUBLE_EQ(0.9, context.blocks[0].emissivity1);
    EXPECT_DOUBLE_EQ(0.9, context.blocks[0].emissivity2);
}

TEST(ThermalBlocks, LargestLayerCountsLayerZeroOnlyWithFaceConditions)
{
    for (bool conditions : {false, true})
    {
        GeometryConvertorContext context = ContextWith({});
        // AppendShapeBlocks is called directly here, so nothing has turned the shape from z-up to
        // y-up or will centre the result. The shape must be given y-up, and the extents start at
        // 0.
        Shape3DPAux shape;
        // Already y-up: x 0..0.3, y 0..3, z -5..0, facing +x.
        static_cast<Shape3DP&>(shape) = Wall({0, 0, -5}, {0.3, 3, 0}, FacingX, {{0.2, 1}, {0.1, 2}});
        shape.has_conditions = conditions;
        // The call can raise this running maximum. Layer 0 is 0.2 thick and layer 1 is 0.1, so the
        // result tells whether layer 0 was counted: 0.2 with face conditions, 0.1 without.
        double largest = 0.0;
        AppendShapeBlocks(shape, GetShapeAABB(shape), 0.0, context, largest);
        EXPECT_DOUBLE_EQ(conditions ? 0.2 : 0.1, largest);
        EXPECT_EQ((std::vector<std::string>{"x0..1000 y0..30000 z-50000..0", "x1000..3000 y0..30000 z-50000..0"}),
                  Extents(context.blocks));
    }
}

TEST(ThermalCompute, ShapesOutOfTheCommonRotationAreRemoved)
{
    struct Case
    {
        std::vector<double> rotations;
        std::vector<ConversionResult> results;
        std::vector<double> deviations;
    };
    const Case cases[] = {
        {{10, 10, 30}, {ConversionOk, ConversionOk, ConversionNotPerpendicularWithScene}, {0, 0, 20}},
        {{10, 30}, {ConversionOk, ConversionNotPerpendicularWithScene}, {0, 20}},
        {{89.9995, 0}, {ConversionOk, ConversionOk}, {0, 0}},
    };
    for (const Case& c : cases)
    {
        std::vector<Shape3DP> shapes;
        // The walls are 5 long and start every 10, so gaps stay between them. Without the gaps,
        // walls of one rotation would share a full face and merge, and the number of blocks would
        // no longer be the number of kept walls.
        for (size_t i = 0; i < c.rotations.size(); ++i)
            shapes.push_back(Turned(Wall({0, 10.0 * i, 0}, {0.3, 10.0 * i + 5, 3}, FacingX), c.rotations[i]));
        GeometryConvertorContext context = ContextWith(shapes);
        context.Compute();
        ASSERT_EQ(c.rotations.size(), context.report.size());
        size_t kept = 0;
        for (size_t i = 0; i < c.rotations.size(); ++i)
        {
            EXPECT_EQ(c.results[i], context.report[i].conversion_result) << c.rotations[0] << " shape " << i;
            EXPECT_NEAR(c.deviations[i], context.report[i].deviation, 1e-6) << c.rotations[0] << " shape " << i;
            kept += c.results[i] == ConversionOk ? 1 : 0;
        }
        // The kept walls are turned back onto the axes: each stays one block.
        EXPECT_EQ(kept, context.blocks.size()) << c.rotations[0];
    }
}

// A tie goes to the smaller value whatever the order, as {30, 10} shows, but a higher count beats
// a smaller value: 30 wins in {30, 10, 30}. An empty list gives 0, and so does a single 120.
TEST(ThermalPipeline, DominantRotationIsTheMostFrequentSmallestValue)
{
    struct Case
    {
        std::vector<double> rotations;
        double dominant;
    };
    const Case cases[] = {
        {{}, 0.0}, {{10, 10, 30}, 10.0}, {{30, 10}, 10.0}, {{30, 10, 30}, 30.0}, {{5, 7, 7, 5, 5}, 5.0}, {{120}, 0.0},
    };
    for (const Case& c : cases)
    {
        std::vector<Shape3DPAux> shapes(c.rotations.size());
        for (size_t i = 0; i < shapes.size(); ++i)
            shapes[i].rotation = c.rotations[i];
        EXPECT_DOUBLE_EQ(c.dominant, FindDominantRotation(shapes)) << c.rotations.size();
    }
}

// The difference is reduced to the period and the shorter way round is taken. For 5 and 135 the
// difference is 130, which leaves 40 after taking off 90; the other way would be 50, so 40 stands.
TEST(ThermalPipeline, AngularDistanceFoldsOntoThePeriod)
{
    EXPECT_NEAR(0.0005, AngularDistance(89.9995, 0, 90), 1e-9);
    EXPECT_NEAR(20.0, AngularDistance(10, 30, 90), 1e-9);
    EXPECT_NEAR(10.0, AngularDistance(-5, 5, 90), 1e-9);
    EXPECT_NEAR(40.0, AngularDistance(5, 45 + 90, 90), 1e-9);
}

TEST(ThermalCompute, ShapesOutsideTheOrthogonalSystemAreMarkedInTheirOwnEntry)
{
    Shape3DP slanted = Wall(WallLo, WallHi, FacingX);
    // Just the stored normal is changed and the outline stays that of a box, so the test shows
    // that the angle between faces is judged by their normals. The vector need not have length 1.
    slanted.faces[0].normal = {1, 1, 0}; // 45 degrees from the next face
    struct Case
    {
        const char* name;
        Shape3DP shape;
        PerpendicularState perpendicular;
        double deviation;
    };
    // The deviation of a shape with slanted faces is an angle in radians, 0.785398 for 45 degrees,
    // while a shape that is off the common rotation reports degrees. A shape whose outside normal
    // fits no axis reports 0.
    const Case cases[] = {
        {"tilted normal", Wall(WallLo, WallHi, {1, 0, 0.5}), NotInPerpendicularSystem, 0.0},
        {"zero normal", Wall(WallLo, WallHi, {0, 0, 0}), NotInPerpendicularSystem, 0.0},
        {"nan normal", Wall(WallLo, WallHi, {NAN, 0, 0}), NotInPerpendicularSystem, 0.0},
        {"faces at 45 degrees", slanted, NotPerpendicular, 0.785398},
    };
    for (const Case& c : cases)
    {
        // The second wall is a good one placed apart. It must convert and keep entry 1, so a
        // refused shape neither stops the others nor moves their entries.
        GeometryConvertorContext context = ContextWith({c.shape, Wall({1, 0, 0}, {1.3, 5, 3}, FacingX)});
        context.Compute();
        ASSERT_EQ(2u, context.report.size()) << c.name;
        EXPECT_EQ(c.perpendicular, context.report[0].perpendicular) << c.name;
        EXPECT_EQ(ConversionNotPerpendicular, context.report[0].conversion_result) << c.name;
        EXPECT_NEAR(c.deviation, context.report[0].deviation, 1e-6) << c.name;
        EXPECT_EQ(ConversionOk, context.report[1].conversion_result) << c.name;
        EXPECT_EQ(PerpendicularAsWall, context.report[1].perpendicular) << c.name;
        EXPECT_EQ(0.0, context.report[1].deviation) << c.name;
        EXPECT_EQ(1u, context.blocks.size()) << c.name;
    }
}

// Values the integer boxes cannot hold (bounds are 64-bit counts of ten-thousandths, about
// ±9.22e14 units) or that are no numbers at all: the shape is refused in its own entry
// instead of vanishing or coming out clamped while reported converted.
TEST(ThermalCompute, ShapesTheBoxesCannotHoldAreRefused)
{
    // Replaces one corner of the face at the high x side. For the standard wall that corner is
    // (0.3, 5, 3), so each point case changes a single coordinate and the rest of the shape stays
    // valid.
    const auto withPoint = [](Point3DKX point) {
        Shape3DP wall = Wall(WallLo, WallHi, FacingX);
        wall.faces[1].outline[2] = point;
        return wall;
    };
    Shape3DP holed = Wall(WallLo, WallHi, FacingX);
    holed.faces[1].holes.push_back(ShapeTest::MakePath({{0.3, 1, 1}, {0.3, 2, 1}, {0.3, 2, INFINITY}}));
    Shape3DP nanFaceNormal = Wall(WallLo, WallHi, FacingX);
    nanFaceNormal.faces[2].normal.y = NAN;
    struct Case
    {
        const char* name;
        Shape3DP shape;
    };
    // Lengths are multiplied by 10000 before they go into the boxes. The last case gives
    // 9.2233720368548e18, just above the largest 64-bit value of about 9.22337203685477e18, and so
    // tests the limit from close by.
    const Case cases[] = {
        {"layer NaN", Wall(WallLo, WallHi, FacingX, {{0.1, 1}, {NAN, 2}})},
        {"layer infinite", Wall(WallLo, WallHi, FacingX, {{INFINITY, 1}, {0.1, 2}})},
        {"layer minus infinite", Wall(WallLo, WallHi, FacingX, {{0.1, 1}, {-INFINITY, 2}})},
        {"point NaN", withPoint({0.3, 5, NAN})},
        {"point infinite", withPoint({0.3, INFINITY, 3})},
        {"hole point infinite", holed},
        {"face normal NaN", nanFaceNormal},
        {"wall 5e15 long", Wall(WallLo, {0.3, 5e15, 3}, FacingX)},
        {"wall from -5e15", Wall({0, -5e15, 0}, WallHi, FacingX)},
        {"wall across 1e300", Wall({0, -1e300, 0}, {0.3, 1e300, 3}, FacingX)},
        {"just beyond the boxes", Wall(WallLo, {0.3, 9.2233720368548e14, 3}, FacingX)},
    };
    for (const Case& c : cases)
    {
        // The good wall also guards the centring: if the refused shape still counted towards the
        // common box, this wall would not come out symmetric around 0.
        GeometryConvertorContext context = ContextWith({c.shape, Wall({1, 0, 0}, {1.3, 5, 3}, FacingX)});
        context.Compute();
        ASSERT_EQ(2u, context.report.size()) << c.name;
        EXPECT_EQ(NotInPerpendicularSystem, context.report[0].perpendicular) << c.name;
        EXPECT_EQ(ConversionNotPerpendicular, context.report[0].conversion_result) << c.name;
        EXPECT_EQ(ConversionOk, context.report[1].conversion_result) << c.name;
        EXPECT_EQ(PerpendicularAsWall, context.report[1].perpendicular) << c.name;
        EXPECT_EQ((std::vector<std::string>{"x-1500..1500 y-15000..15000 z-25000..25000"}), Extents(context.blocks))
            << c.name << ": only the other wall's block";
    }

    // The longest wall the boxes hold comes out whole: z from -9e18 to 0, centred.
    GeometryConvertorContext longest = ContextWith({Wall(WallLo, {0.3, 9e14, 3}, FacingX)});
    // 9e14 times 10000 is 9e18, which still fits. Centring halves the distance from 0 and gives
    // 4.5e18 on either side.
    longest.Compute();
    ASSERT_EQ(1u, longest.report.size());
    EXPECT_EQ(ConversionOk, longest.report[0].conversion_result);
    EXPECT_EQ((std::vector<std::string>{"x-1500..1500 y-15000..15000 z-4500000000000000000..4500000000000000000"}),
              Extents(longest.blocks));

    // Turned back onto the axes, a wall held by the boxes as given reaches beyond them
    // (9.3e14 long at 45 degrees lies within 6.6e14 on each axis): refused, also when a
    // cut plane made it a piece.
    for (double length : {9.3e14, 5.0})
    {
        // Both walls are turned by 45 degrees, so this is the common rotation and neither is
        // refused for being off it. The long wall fails for its size alone, once it lies along an
        // axis again.
        GeometryConvertorContext turned = ContextWith(
            {Turned(Wall(WallLo, {0.3, length, 3}, FacingX), 45), Turned(Wall({1, 0, 0}, {1.3, 5, 3}, FacingX), 45)});
        // The normal points down, so the part above z = 1.5 is kept. Both walls are 3 high and are
        // really cut, which sends them through the later steps as pieces.
        turned.cut_planes.push_back(CutPlane{{0, 0, 1.5}, {0, 0, -1}});
        turned.Compute();
        ASSERT_EQ(2u, turned.report.size());
        // The bound merely tells the two lengths of the loop apart: 5 is held, 9.3e14 is not.
        const bool held = length < 9e14;
        EXPECT_EQ(held ? ConversionOk : ConversionNotPerpendicular, turned.report[0].conversion_result) << length;
        EXPECT_EQ(ConversionOk, turned.report[1].conversion_result) << length;
        EXPECT_EQ(held ? 2u : 1u, turned.blocks.size()) << length;
    }
}

// A cut plane without a place or a direction cut every wall away (NaN) or left it on both
// sides (zero normal), and the walls were reported converted: every shape is refused.
// A normal of any length but zero is a direction, a denormal or a huge one too.
TEST(ThermalCompute, DegenerateCutPlanesRefuseEveryShape)
{
    // Each plane lacks a usable place or direction in one way: a NaN or infinite point, or a
    // normal that is NaN, infinite or zero. Minus zero counts as zero.
    const CutPlane degenerate[] = {
        {{NAN, 0, 0}, {1, 0, 0}},      {{1, INFINITY, 0}, {1, 0, 0}}, {{1, 0, 0}, {NAN, 0, 0}},
        {{1, 0, 0}, {0, 0, 0}},        {{1, 0, 0}, {INFINITY, 0, 0}}, {{1, 0, 0}, {-0.0, 0, 0}},
    };
    for (const CutPlane& plane : degenerate)
    {
        GeometryConvertorContext context =
            ContextWith({Wall(WallLo, WallHi, FacingX), Wall({2, 0, 0}, {2.3, 5, 3}, FacingX)});
        // A good plane comes before the degenerate one. One bad plane in the list is enough to
        // refuse all shapes, including those the good plane could have cut.
        context.cut_planes.push_back(CutPlane{{0, 4, 0}, {0, 1, 0}});
        context.cut_planes.push_back(plane);
        context.Compute();
        const std::string name = std::to_string(plane.a.x) + " " + std::to_string(plane.normal.x);
        ASSERT_EQ(2u, context.report.size()) << name;
        for (const ConversionReport& entry : context.report)
        {
            EXPECT_EQ(ConversionNotPerpendicular, entry.conversion_result) << name;
            EXPECT_EQ(NotInPerpendicularSystem, entry.perpendicular) << name;
        }
        EXPECT_TRUE(context.blocks.empty()) << name;
    }

    // Squaring 1e-200 gives 0 and squaring 1e200 overflows, so a direction test based on the
    // squared length would refuse both. 1e-320 is a denormal and 1.7e308 lies close to the largest
    // double. The plane x = 1 must keep the wall at 0..0.3 and remove the one at 2..2.3 for each
    // of these lengths.
    for (const double length : {1.0, 5.0, 1e-200, 1e200, 1e-320, 1.7e308})
    {
        GeometryConvertorContext context =
            ContextWith({Wall(WallLo, WallHi, FacingX), Wall({2, 0, 0}, {2.3, 5, 3}, FacingX)});
        context.cut_planes.push_back(CutPlane{{1, 0, 0}, {length, 0, 0}});
        context.Compute();
        ASSERT_EQ(2u, context.report.size()) << length;
        EXPECT_EQ(ConversionOk, context.report[0].conversion_result) << length;
        EXPECT_EQ(ConversionOkCutOut, context.report[1].conversion_result) << length;
        EXPECT_EQ((std::vector<std::string>{"x-1500..1500 y-15000..15000 z-25000..25000"}), Extents(context.blocks))
            << length;
    }
}

TEST(ThermalCompute, SlabFacingUpIsPerpendicularAsSlab)
{
    // The thickness of 0.2 runs along z, which becomes y, hence y -1000..1000. The plan's 5 along
    // y ends up on z.
    GeometryConvertorContext context = ContextWith({Wall({0, 0, 0}, {4, 5, 0.2}, {0, 0, 1})});
    context.Compute();
    ASSERT_EQ(1u, context.report.size());
    EXPECT_EQ(PerpendicularAsSlab, context.report[0].perpendicular);
    EXPECT_EQ((std::vector<std::string>{"x-20000..20000 y-1000..1000 z-25000..25000"}), Extents(context.blocks));
}

TEST(ThermalCompute, CutPlanesKeepWhatLiesBehindThem)
{
    GeometryConvertorContext context =
        ContextWith({Wall(WallLo, WallHi, FacingX), Wall({2, 0, 0}, {2.3, 5, 3}, FacingX),
                     Wall({0.5, 0, 0}, {0.8, 5, 3}, FacingX)});
    context.cut_planes.push_back(CutPlane{{1, 0, 0}, {1, 0, 0}});
    context.cut_planes.push_back(CutPlane{{0, 4, 0}, {0, 1, 0}});
    context.Compute();
    ASSERT_EQ(3u, context.report.size());
    EXPECT_EQ(CutPartially, context.report[0].cut_state);
    EXPECT_EQ(ConversionOk, context.report[0].conversion_result);
    EXPECT_EQ(CutOut, context.report[1].cut_state);
    EXPECT_EQ(ConversionOkCutOut, context.report[1].conversion_result);
    EXPECT_EQ(CutPartially, context.report[2].cut_state);
    // Walls x 0..0.3 and 0.5..0.8, 4 long after the second plane.
    EXPECT_EQ((std::vector<std::string>{"x-4000..-1000 y-15000..15000 z-20000..20000",
                                        "x1000..4000 y-15000..15000 z-20000..20000"}),
              Extents(context.blocks));
}

TEST(ThermalCompute, OverlappingShapesAreMarkedColliding)
{
    // The first three cubes overlap each other, so each has two partners. The last two share the
    // plane x = 6 and nothing more, and touching is no collision.
    GeometryConvertorContext context =
        ContextWith({Wall({0, 0, 0}, {1, 1, 1}, FacingX), Wall({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}, FacingX),
                     Wall({0.2, 0.2, 0.2}, {1.2, 1.2, 1.2}, FacingX), Wall({5, 0, 0}, {6, 1, 1}, FacingX),
                     Wall({6, 0, 0}, {7, 1, 1}, FacingX)});
    context.Compute();
    ASSERT_EQ(5u, context.report.size());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(CollidingMultiple, context.report[i].collision) << i;
    EXPECT_EQ(NotColliding, context.report[3].collision);
    EXPECT_EQ(NotColliding, context.report[4].collision);
}

TEST(ThermalCompute, BlocksAreCentredAndEmptyBoxesLeftAlone)
{
    struct Case
    {
        double x0, x1;
        bool withEmptyBlock;
        const char* centred;
    };
    // The box is 5 units wide and cannot be centred exactly. Its middle of 2.5 is cut towards
    // zero, so 0..5 moves by -2 to -2..3, and -5..0 moves by 2 to -3..2.
    const Case cases[] = {
        {0, 0.0005, false, "x-2..3"},
        {-0.0005, 0, false, "x-3..2"},
        {0, 0.0005, true, "x-2..3"},
    };
    for (const Case& c : cases)
    {
        GeometryConvertorContext context = ContextWith({Wall({c.x0, 0, 0}, {c.x1, 1, 1}, FacingX)});
        // A default block is empty and is put in before Compute, which adds its own blocks behind
        // it. The empty one must neither shift the common centre nor be moved, since that could
        // make it look filled.
        if (c.withEmptyBlock)
            context.blocks.emplace_back();
        context.Compute();
        ASSERT_EQ(c.withEmptyBlock ? 2u : 1u, context.blocks.size());
        const Block3D& computed = context.blocks.back();
        // The extent text lists the axes with blanks between them, so cutting at the first blank
        // leaves the x part.
        EXPECT_EQ(c.centred, Extent(computed).substr(0, Extent(computed).find(' '))) << c.x0;
        if (c.withEmptyBlock)
        {
            EXPECT_TRUE(context.blocks.front().IsEmpty());
        }
    }
}

TEST(ThermalCompute, LShapedWallSplitsIntoBoxesThatMergeBack)
{
    const std::vector<Point3DKX> plan{{0, 0, 0}, {2, 0, 0}, {2, 0.3, 0}, {0.3, 0.3, 0}, {0.3, 2, 0}, {0, 2, 0}};
    // The plan is 2 by 2, so x and z run from -10000 to 10000. The leg along x fills y 0..0.3 of
    // the plan, which is -3000..0 on z and 7000..10000 after centring.
    GeometryConvertorContext context = ContextWith({Prism(plan, 0, 3, {0, -1, 0})});
    context.Compute();
    ASSERT_EQ(1u, context.report.size());
    EXPECT_EQ(ConversionOk, context.report[0].conversion_result);
    // Three boxes: the corner and the two legs. The corner merges with the leg along x
    // (the first full face found); the leg along y stays apart. y-up: the plan's y
    // becomes -z, and the whole is centred.
    ASSERT_EQ(2u, context.blocks.size()) << ::testing::PrintToString(Extents(context.blocks));
    std::vector<std::string> extents = Extents(context.blocks);
    // Sorted because the test is about which boxes come out and not about their order.
    std::sort(extents.begin(), extents.end());
    EXPECT_EQ((std::vector<std::string>{"x-10000..-7000 y-15000..15000 z-10000..7000",
                                        "x-10000..10000 y-15000..15000 z7000..10000"}),
              extents);
}

// A face with a hole asks for splitting, but the split refuses it and leaves the list of pieces
// empty. Compute copes with that: the shape yields no block and nothing is thrown.
TEST(ThermalBlocks, ShapeWithAHoledFaceYieldsNoBlock)
{
    Shape3DP shape = Wall(WallLo, WallHi, FacingX);
    shape.faces[1].holes.push_back(ShapeTest::MakePath({{0.3, 1, 1}, {0.3, 2, 1}, {0.3, 2, 2}, {0.3, 1, 2}}));
    EXPECT_TRUE(NeedsSplitting(shape));
    std::vector<Shape3D> pieces;
    EXPECT_FALSE(SplitAtInnerFaces(shape, pieces));
    EXPECT_TRUE(pieces.empty());
    GeometryConvertorContext context = ContextWith({shape});
    context.Compute();
    EXPECT_TRUE(context.blocks.empty());
}

TEST(ThermalCompute, ListedBoundaryFacesYieldPatchesAlsoWhenTurned)
{
    struct Case
    {
        double rotation;
        int32_t faceIndex;
        size_t outside;
    };
    // Index 1 is the face at the high x side and gives one outside patch. Indices 99 and -1 name
    // no face and are passed over: no patch is made, but the block is still there. The single wall
    // sets the common rotation itself, so at 10 degrees it is turned back and gives the same
    // extents as at 0.
    const Case cases[] = {{0, 1, 1}, {10, 1, 1}, {10, 99, 0}, {0, -1, 0}};
    for (const Case& c : cases)
    {
        Shape3DP wall = Turned(Wall(WallLo, WallHi, FacingX), c.rotation);
        wall.has_conditions = true;
        wall.boundary_faces = {{c.faceIndex, false}};
        GeometryConvertorContext context = ContextWith({wall});
        context.Compute();
        ASSERT_EQ(1u, context.blocks.size()) << c.rotation << " " << c.faceIndex;
        EXPECT_TRUE(context.inside_boundaries.empty()) << c.rotation << " " << c.faceIndex;
        ASSERT_EQ(c.outside, context.outside_boundaries.size()) << c.rotation << " " << c.faceIndex;
        if (c.outside == 1)
        {
            EXPECT_EQ("x1500..1500 y-15000..15000 z-25000..25000", Extent(context.outside_boundaries[0]));
        }
    }
}

// Merging as plainly described: after every merge the scan starts again from the first
// block. The library resumes later; both must give the same blocks in the same order.
void MergeBlocksPlain(std::vector<Block3D>& blocks)
{
    // The inner loop starts at 0 and not behind i, so a block can also take in one that stands
    // before it. The scan ends when a whole pass finds no pair, and each merge removes a block, so
    // it must come to an end.
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = 0; j < blocks.size(); ++j)
        {
            if (j == i || blocks[j].material_id != blocks[i].material_id ||
                !(SharesFullFace(0, blocks[i], blocks[j]) || SharesFullFace(1, blocks[i], blocks[j]) ||
                  SharesFullFace(2, blocks[i], blocks[j])))
                continue;
            for (int axis = 0; axis < 3; ++axis)
            {
                // The two boxes share a full face, so the box around both holds exactly their two
                // volumes and no extra space. Block i keeps its place, name and material.
                blocks[i].min[axis] = std::min(blocks[i].min[axis], blocks[j].min[axis]);
                blocks[i].max[axis] = std::max(blocks[i].max[axis], blocks[j].max[axis]);
            }
            blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(j));
            // The largest size_t wraps to 0 at the loop's ++i, so the scan starts again from the
            // first block. Setting i to 0 would go on with block 1 and skip the first.
            i = static_cast<size_t>(-1);
            break;
        }
}

std::vector<std::string> Described(const std::vector<Block3D>& blocks)
{
    // The material name is part of the text because a merged block keeps the name of the one that
    // took the other in. With different names on the cells, two results of equal extents still
    // show which block did the merging.
    std::vector<std::string> texts;
    for (const Block3D& block : blocks)
        texts.push_back(Extent(block) + " m" + std::to_string(block.material_id) + " " + block.material_name);
    return texts;
}

void ExpectMergeLikePlain(const std::vector<Block3D>& blocks, const std::string& name)
{
    // Both ways need a copy of their own because they change the list in place. The lists are
    // compared in order, not as sets.
    std::vector<Block3D> fast = blocks, plain = blocks;
    MergeBlocks(fast);
    MergeBlocksPlain(plain);
    EXPECT_EQ(Described(plain), Described(fast)) << name;
}

TEST(ThermalBlocks, MergeJoinsOnlyFullFacesOfOneMaterial)
{
    struct Case
    {
        const char* name;
        std::vector<Block3D> blocks;
        std::vector<std::string> merged;
    };
    // In the chain, the first block has no common face with the second until the third, which lies
    // between them, has been taken in: y 0..10 grows to 0..20 and then to 0..30. The second case
    // has a matching face and differs in material alone, the third has one material but a face
    // half as large.
    const Case cases[] = {
        {"same material, full face",
         {MakeBlock({0, 0, 0}, {10, 10, 10}), MakeBlock({10, 0, 0}, {20, 10, 10})},
         {"x0..20 y0..10 z0..10"}},
        {"other material",
         {MakeBlock({0, 0, 0}, {10, 10, 10}), [] { Block3D b = MakeBlock({10, 0, 0}, {20, 10, 10}); b.material_id = 3; return b; }()},
         {"x0..10 y0..10 z0..10", "x10..20 y0..10 z0..10"}},
        {"faces of different size",
         {MakeBlock({0, 0, 0}, {10, 10, 10}), MakeBlock({10, 0, 0}, {20, 5, 10})},
         {"x0..10 y0..10 z0..10", "x10..20 y0..5 z0..10"}},
        {"chain of three", 
         {MakeBlock({0, 0, 0}, {10, 10, 10}), MakeBlock({0, 20, 0}, {10, 30, 10}), MakeBlock({0, 10, 0}, {10, 20, 10})},
         {"x0..10 y0..30 z0..10"}},
    };
    for (const Case& c : cases)
    {
        std::vector<Block3D> blocks = c.blocks;
        MergeBlocks(blocks);
        EXPECT_EQ(c.merged, Extents(blocks)) << c.name;
        ExpectMergeLikePlain(c.blocks, c.name);
    }
}

TEST(ThermalBlocks, MergeGivesTheBlocksOfThePlainRestartingScan)
{
    // Random grids of unit cells of two materials, in random order: many merges, chains
    // and merged blocks that become partners of earlier ones.
    std::mt19937 random(40);
    for (int round = 0; round < 200; ++round)
    {
        std::vector<Block3D> blocks;
        // The grid is 2 to 5 cells wide in x and y and 2 high, up to 50 cells, small enough for
        // the plain scan to be repeated 200 times.
        const int size = 2 + static_cast<int>(random() % 4);
        for (int x = 0; x < size; ++x)
            for (int y = 0; y < size; ++y)
                for (int z = 0; z < 2; ++z)
                {
                    // About one cell in five is left out, so the grids have gaps and not all
                    // neighbours can join.
                    if (random() % 5 == 0)
                        continue;
                    // The name is the running number of the cell before shuffling, so it differs
                    // for each cell and shows in the result which cell a merged block started
                    // from.
                    Block3D cell = MakeBlock({x, y, z}, {x + 1, y + 1, z + 1}, std::to_string(blocks.size()));
                    cell.material_id = static_cast<int32_t>(random() % 2);
                    blocks.push_back(cell);
                }
        std::shuffle(blocks.begin(), blocks.end(), random);
        ExpectMergeLikePlain(blocks, "round " + std::to_string(round));
    }
    // The blocks of the stored models and of the merge cases, each cut in two along
    // every axis in turn.
    for (const char* file : {"geometry/thermal_wall_on_slab.json", "geometry/thermal_turned_walls.json"})
    {
        GeometryConvertorContext context;
        context.ParseInput(KorvexTest::ParseJson(KorvexTest::ReadFileBytes(KorvexTest::DataFile(file))));
        context.Compute();
        std::vector<Block3D> halves;
        for (int axis = 0; axis < 3; ++axis)
            for (const Block3D& block : context.blocks)
            {
                Block3D low = block, high = block;
                // Each block gives six halves, two for each axis. Halves cut along different axes
                // overlap, so the merge also has to agree with the plain scan on boxes that are
                // not neatly side by side.
                low.max[axis] = high.min[axis] = (block.min[axis] + block.max[axis]) / 2;
                halves.push_back(low);
                halves.push_back(high);
            }
        ExpectMergeLikePlain(halves, file);
    }
}

TEST(ThermalBlocks, CleanUpRemovesPatchesInsideBlocksAndRepeated)
{
    const std::vector<Block3D> blocks{MakeBlock({0, 0, 0}, {10, 10, 10}), MakeBlock({10, 0, 0}, {20, 10, 10})};
    std::vector<Boundary3D> list{MakeBoundary({10, 0, 0}, {10, 10, 10}), // between both blocks
                                 MakeBoundary({5, 0, 0}, {5, 10, 10}),   // inside the first
                                 MakeBoundary({0, 0, 0}, {0, 10, 10}),   // on one block's face
                                 MakeBoundary({20, 2, 2}, {20, 5, 5}),   // within the next one
                                 MakeBoundary({20, 0, 0}, {20, 10, 10})};
    // The patch at x = 10 is covered by the two blocks together, although each has it on its
    // surface, and the one at x = 5 lies inside a block. Patches on a face with a block on one
    // side stay, even if they cover just part of it.
    RemoveCoveredBoundaries(blocks, list);
    EXPECT_EQ((std::vector<std::string>{"x0..0 y0..10 z0..10", "x20..20 y2..5 z2..5", "x20..20 y0..10 z0..10"}),
              Extents(list));
    // This step compares patches with each other and no longer with blocks: y 2..5 at x = 20 lies
    // within the full patch there and goes.
    RemoveContainedBoundaries(list);
    EXPECT_EQ((std::vector<std::string>{"x0..0 y0..10 z0..10", "x20..20 y0..10 z0..10"}), Extents(list));

    // Each of two equal patches contains the other, yet one has to remain. It is the later one, so
    // the order of the list decides which conditions survive.
    std::vector<Boundary3D> twins{MakeBoundary({0, 0, 0}, {0, 10, 10}, 1), MakeBoundary({0, 0, 0}, {0, 10, 10}, 2)};
    RemoveContainedBoundaries(twins);
    ASSERT_EQ(1u, twins.size());
    EXPECT_EQ(2, twins[0].material);
}

TEST(ThermalBlocks, PatchesWithoutCompleteConditionsAreRemoved)
{
    const std::vector<SandwichProperties> properties{CompleteClimate(), CompleteClimate(false)};
    struct Case
    {
        int32_t material;
        bool kept;
    };
    // The material of a patch is an index into the climates. Index 0 is complete and 1 lacks "U";
    // -1 and 2 lie outside the list, which must lead to removal and not to a read beyond its ends.
    // Both sides are filled alike, so the results are the same for inside and outside.
    const Case cases[] = {{0, true}, {1, false}, {-1, false}, {2, false}};
    for (bool internal : {true, false})
        for (const Case& c : cases)
        {
            std::vector<Boundary3D> list{MakeBoundary({0, 0, 0}, {0, 10, 10}, c.material)};
            RemoveBoundariesWithoutConditions(properties, list, internal);
            EXPECT_EQ(c.kept ? 1u : 0u, list.size()) << c.material;
        }
    EXPECT_FALSE(HasCompleteClimate({}));
}

TEST(ThermalBlocks, PatchesOnCutPlanesAreRemoved)
{
    // The plane x = 1 of the input frame, seen from a scene turned by 0 and by 90 degrees.
    const BoundaryPlane straight = ToBoundaryFrame({1, 0, 0}, {2, 0, 0}, 0.0);
    EXPECT_NEAR(10000.0, straight.point.x, 1e-9);
    EXPECT_NEAR(1.0, straight.normal.x, 1e-12);
    // The second patch is one unit off the plane and stays, so the match is closer than a
    // ten-thousandth. The third has the right number on the wrong axis: it lies at y = 10000 and
    // crosses the plane instead of lying on it.
    std::vector<Boundary3D> list{MakeBoundary({10000, 0, 0}, {10000, 5, 5}), MakeBoundary({10001, 0, 0}, {10001, 5, 5}),
                                 MakeBoundary({0, 10000, 0}, {5, 10000, 5})};
    RemoveBoundariesOnCutPlanes({straight}, list);
    EXPECT_EQ((std::vector<std::string>{"x10001..10001 y0..5 z0..5", "x0..5 y10000..10000 z0..5"}), Extents(list));

    // Turned by 90 degrees: x of the input becomes -y, so the plane is z = 10000 once y-up.
    const BoundaryPlane turned = ToBoundaryFrame({1, 0, 0}, {1, 0, 0}, 90.0);
    // The same plane now lies across z, so the patch at z = 10000 is on it and the one at x =
    // 10000, which matched without the turn, is not.
    EXPECT_TRUE(BoundaryLiesOnPlane(MakeBoundary({0, 0, 10000}, {5, 5, 10000}), turned));
    EXPECT_FALSE(BoundaryLiesOnPlane(MakeBoundary({10000, 0, 0}, {10000, 5, 5}), turned));
}

TEST(ThermalBlocks, VerticalPatchesGrowToACrossingPatchWithinTheTolerance)
{
    std::vector<Boundary3D> list{MakeBoundary({0, 0, 100}, {0, 10, 200}), MakeBoundary({0, 0, 95}, {50, 10, 95}),
                                 MakeBoundary({0, 5, 0}, {50, 5, 300})};
    // The first patch ends at z = 100 and the crossing one lies at 95. The gap of 5 is within the
    // tolerance of 10, so the end is pulled to 95 while the far end at 200 does not move.
    ExtendBoundaryEnds(list, 10);
    // The x patch reaches down to the z patch 5 before its end; the horizontal one stays.
    EXPECT_EQ("x0..0 y0..10 z95..200", Extent(list[0]));
    EXPECT_EQ("x0..50 y5..5 z0..300", Extent(list[2]));
    // Here the gap is 100 - 80 = 20, twice the tolerance, and the patch must keep its end.
    std::vector<Boundary3D> far{MakeBoundary({0, 0, 100}, {0, 10, 200}), MakeBoundary({0, 0, 80}, {50, 10, 80})};
    ExtendBoundaryEnds(far, 10);
    EXPECT_EQ("x0..0 y0..10 z100..200", Extent(far[0]));
}
} // namespace
