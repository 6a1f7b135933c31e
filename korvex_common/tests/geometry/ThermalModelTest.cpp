/*
 * Exercises the fixed-point boxes, the JSON reading and writing of the thermal model, and the
 * cutting of flat boundaries at block edges. The JSON tests call FromJson on parsed text, check
 * the fields, then write the object out; round trips read that output into a fresh object and
 * compare a second write with the first. The splitting tests bypass JSON: MakeBlock and
 * MakeBoundary take fixed units and Extents prints the same units, so a 10 there is 0.001 in model
 * coordinates. They build up from one cut coordinate, to one boundary against one block, to a list
 * against several blocks, and the order of the resulting list is part of what they check.
 */
#include "geometry/BoundarySplitting.h"
#include "geometry/GeometryConvertorContext.h"

#include "JsonTestSupport.h"
#include "ThermalTestBoxes.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using KorvexTest::JsonEquivalent;
using KorvexTest::JsonText;
using KorvexTest::ParseJson;

// Compares numbers by value: a written 0.0 equals an expected 0.
#define EXPECT_JSON(expectedText, actual) EXPECT_TRUE(JsonEquivalent(actual, ParseJson(expectedText)))

using ThermalTest::MakeBlock;
using ThermalTest::MakeBoundary;
using ThermalTest::Extent;
using ThermalTest::Extents;

namespace
{

// The same coordinate gives different fixed values depending on its source: JSON reading truncates
// toward zero, while building from an AABB rounds to nearest with halves away from zero. For
// 1.23456 the scaled value is 12345.6, so JSON gives 12345 and the AABB gives 12346.
TEST(FixedAABB, ModelCoordinatesBecomeTenThousandths)
{
    constexpr double Inf = std::numeric_limits<double>::infinity();
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double coordinate;
        int64_t truncated; // as read from JSON
        int64_t rounded;   // as built from an AABB
    };
    // The signed pairs show that both modes are symmetric around zero: -0.00005 scales to -0.5,
    // which truncates to 0 and rounds to -1. Values beyond the int64_t range, infinities included,
    // saturate at its limits, and NaN becomes 0.
    const Case cases[] = {
        {0.00019, 1, 2},
        {-0.00019, -1, -2},
        {0.00005, 0, 1},
        {-0.00005, 0, -1},
        {1.23456, 12345, 12346},
        {-0.0, 0, 0},
        {1e300, INT64_MAX, INT64_MAX},
        {-1e300, INT64_MIN, INT64_MIN},
        {Inf, INT64_MAX, INT64_MAX},
        {-Inf, INT64_MIN, INT64_MIN},
        {NaN, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.coordinate);
        EXPECT_EQ(c.truncated, FixedAABB::ToFixed(c.coordinate, false));
        EXPECT_EQ(c.rounded, FixedAABB::ToFixed(c.coordinate, true));

        // Infinity and NaN have no standard JSON spelling, so the coordinate is put into a
        // Json::Value directly instead of being parsed from text.
        Boundary3D read;
        read.FromJson(ParseJson(R"({"min": {}, "max": {}})"));
        Json::Value json;
        json["min"]["x"] = c.coordinate;
        json["max"]["z"] = c.coordinate;
        read.FromJson(json);
        EXPECT_EQ(c.truncated, read.min[0]);
        EXPECT_EQ(c.truncated, read.max[2]);
        EXPECT_EQ(0, read.min[1]); // missing coordinates read as 0

        // Each corner coordinate is converted on its own, even if the box ends up inverted: with
        // 1e300, min x saturates at INT64_MAX while max x is just 10000.
        AABB box;
        box.min = Point3DKX{c.coordinate, -1, -1};
        box.max = Point3DKX{1, 1, c.coordinate};
        const FixedAABB built(box);
        EXPECT_EQ(c.rounded, built.min[0]);
        EXPECT_EQ(c.rounded, built.max[2]);
        EXPECT_EQ(-10000, built.min[1]);
    }
}

// An empty box is stored inverted, with min at the largest and max at the smallest value. It must
// not count as flat, since flat means zero extent along an axis.
TEST(FixedAABB, EmptyBoxesStayEmpty)
{
    const FixedAABB fromEmptyAABB{AABB()};
    EXPECT_TRUE(fromEmptyAABB.IsEmpty());
    EXPECT_FALSE(fromEmptyAABB.IsFlat());
    for (int axis = 0; axis < 3; ++axis)
    {
        EXPECT_EQ(INT64_MAX, fromEmptyAABB.min[axis]);
        EXPECT_EQ(INT64_MIN, fromEmptyAABB.max[axis]);
    }
    // The x extent runs from 0 to 0, which is enough to be flat; one fixed unit of thickness in
    // the next line already is not.
    EXPECT_TRUE(MakeBlock({0, 0, 0}, {0, 5, 5}).IsFlat());
    EXPECT_FALSE(MakeBlock({0, 0, 0}, {1, 5, 5}).IsFlat());
}

// Block3D reads its material fields from JSON but not its corners: min and max are present in the
// input, yet the box stays empty. Code that needs a block's extent cannot get it by reading the
// block back.
TEST(Block3D, ReadFromJsonKeepsTheEmptyBoxAndWritesItBack)
{
    Block3D block;
    EXPECT_EQ(-1, block.thermal_properties_id);
    EXPECT_EQ(-1, block.material_id);
    block.FromJson(ParseJson(R"({"min": {"x": 1, "y": 1, "z": 1}, "max": {"x": 2, "y": 2, "z": 2},
        "material_name": "Beton", "lambda": 1.5, "mju": 2, "emissivity1": 0.5, "emissivity2": 0.6,
        "density": 2400, "sd": 3, "r": 4, "cp": 1000, "color": 255, "material_id": 7,
        "thermal_properties_id": 2, "other": "ignored"})"));
    EXPECT_TRUE(block.IsEmpty());
    Json::Value written;
    block.ToJson(written);
    // The expected corners repeat the conversion from fixed units in double arithmetic, because
    // INT64_MAX has no exact double and the comparison below is exact.
    const double largest = static_cast<double>(INT64_MAX) / 10000.0;
    const double smallest = static_cast<double>(INT64_MIN) / 10000.0;
    // The corners are removed from a copy so that the other fields can be compared as a whole,
    // which also shows that the unknown key "other" is not written back. The original keeps its
    // corners for the loop below.
    Json::Value fields = written;
    fields.removeMember("min");
    fields.removeMember("max");
    EXPECT_JSON(R"({"material_name": "Beton", "lambda": 1.5, "mju": 2, "emissivity1": 0.5,
        "emissivity2": 0.6, "density": 2400, "sd": 3, "r": 4, "cp": 1000, "color": 255, "material_id": 7,
        "thermal_properties_id": 2})",
                fields);
    for (const char* axis : {"x", "y", "z"})
    {
        EXPECT_EQ(largest, written["min"][axis].asDouble());
        EXPECT_EQ(smallest, written["max"][axis].asDouble());
    }
    // The huge written corners are ignored on reading just as the ordinary ones were, so the
    // second block is empty too and writes the same values.
    Block3D reread;
    reread.FromJson(written);
    Json::Value rewritten;
    reread.ToJson(rewritten);
    EXPECT_EQ(written, rewritten);
}

// A missing material leaves the field as it was, here the default -1, whereas a missing coordinate
// is overwritten with 0.
TEST(Boundary3D, MaterialIsReadOnlyWhenPresent)
{
    Boundary3D boundary;
    boundary.FromJson(ParseJson(R"({"min": {"x": 1.5, "y": 0, "z": 0}, "max": {"x": 1.5, "y": 2, "z": 3}})"));
    EXPECT_EQ(-1, boundary.material);
    EXPECT_EQ("x15000..15000 y0..20000 z0..30000", Extent(boundary));
    // Reuses the object on purpose: max y was 20000 and max z 30000 after the first read, and both
    // drop to 0 because this input names only x.
    boundary.FromJson(ParseJson(R"({"min": {"x": 1}, "max": {"x": 1}, "material": 3})"));
    EXPECT_EQ(3, boundary.material);
    Json::Value written;
    boundary.ToJson(written);
    EXPECT_JSON(R"({"min": {"x": 1, "y": 0, "z": 0}, "max": {"x": 1, "y": 0, "z": 0}, "material": 3})",
                written);
}

// The four states are written as fixed phrases and matched exactly on reading, so the spelling is
// part of the data format.
TEST(ConversionReport, StatesTravelAsWords)
{
    struct Case
    {
        const char* name;
        const char* input;
        const char* written;
    };
    // In the second case "Cut out" fails on its capital letter and "ok, cut out" fails because the
    // accepted phrase is "ok, cutted out". Neither throws; the fields keep their defaults, which
    // the expected output spells out in full.
    const Case cases[] = {
        {"every state", R"({"conversion_result": "not perpendicular with scene", "cut_state": "cut partially",
            "perpendicular": "perpendicular as slab", "collision": "colliding multiple", "deviation": 1.5,
            "shape_id": 4})",
         R"({"conversion_result": "not perpendicular with scene", "cut_state": "cut partially",
            "perpendicular": "perpendicular as slab", "collision": "colliding multiple", "deviation": 1.5,
            "shape_id": 4})"},
        {"unknown words keep the fields", R"({"collision": "colliding twice", "cut_state": "Cut out",
            "conversion_result": "ok, cut out", "unknown": 1})",
         R"({"conversion_result": "ok", "cut_state": "none", "perpendicular": "not perpendicular",
            "collision": "not colliding", "deviation": 0, "shape_id": 0})"},
        {"ok, cutted out", R"({"conversion_result": "ok, cutted out", "cut_state": "cut out"})",
         R"({"conversion_result": "ok, cutted out", "cut_state": "cut out", "perpendicular": "not perpendicular",
            "collision": "not colliding", "deviation": 0, "shape_id": 0})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConversionReport report;
        report.FromJson(ParseJson(c.input));
        Json::Value written;
        report.ToJson(written);
        EXPECT_JSON(c.written, written);
    }
}

// A state value with no matching phrase, negative or too large, makes ToJson omit that key instead
// of writing a number or throwing. The plain numeric fields are still written.
TEST(ConversionReport, StatesOutsideTheirWordsAreLeftOut)
{
    ConversionReport report;
    report.collision = static_cast<CollisionState>(7);
    report.conversion_result = static_cast<ConversionResult>(-1);
    report.cut_state = static_cast<CutState>(3);
    report.perpendicular = static_cast<PerpendicularState>(4);
    Json::Value written;
    report.ToJson(written);
    EXPECT_JSON(R"({"deviation": 0, "shape_id": 0})", written);
}

// The normal and the outline point start with equal coordinates, so after each operation they must
// still agree; a step applied to just one of them would show up.
TEST(Shape3DP, AxisOperationsMoveTheOutsideNormalWithTheFaces)
{
    Shape3DP shape;
    shape.FromJson(ParseJson(R"({"faces": [{"outline": [{"x": 1, "y": 2, "z": 3}]}],
        "outside_normal": {"x": 1, "y": 2, "z": 3}})"));
    ASSERT_EQ(1u, shape.faces.size());
    ASSERT_EQ(1u, shape.faces[0].outline.size());
    // Swapping x and z turns (1, 2, 3) into (3, 2, 1), and negating y then gives (3, -2, 1), the
    // input to the matrix step.
    shape.SwapAxes(0, 2);
    EXPECT_EQ(3.0, shape.outside_normal.x);
    EXPECT_EQ(1.0, shape.outside_normal.z);
    EXPECT_EQ(3.0, shape.faces[0].outline[0].x);
    shape.NegateAxis(1);
    EXPECT_EQ(-2.0, shape.outside_normal.y);
    EXPECT_EQ(-2.0, shape.faces[0].outline[0].y);
    // Rows (0,1,0), (2,0,0), (0,0,1): n' = (2·ny, nx, nz), not renormalised.
    const double matrix[9] = {0, 1, 0, 2, 0, 0, 0, 0, 1};
    // The vector multiplies the matrix from the left, as a row. From (3, -2, 1) that gives x = 2 *
    // -2 = -4 and y = 3; treating it as a column would give (-2, 6, 1) instead.
    shape.Transform(matrix);
    EXPECT_EQ(-4.0, shape.outside_normal.x);
    EXPECT_EQ(3.0, shape.outside_normal.y);
    EXPECT_EQ(1.0, shape.outside_normal.z);
    EXPECT_EQ(-4.0, shape.faces[0].outline[0].x);
}

// Shape numbers may arrive as text, with a decimal point or a decimal comma, and anything
// unreadable becomes 0. ThermalMaterial treats unreadable numbers differently.
TEST(Shape3DP, FullJsonRoundTripAndLenientNumbers)
{
    Shape3DP shape;
    // A layer that exists before reading shows that FromJson adds to the list instead of replacing
    // it.
    shape.layers.push_back({0.1, 9});
    shape.FromJson(ParseJson(R"({"outside_normal": {"x": 0, "y": -1, "z": 0},
        "layers": [{"thickness": "0,25", "material_index": "3"}, {"thickness": {}, "material_index": []}],
        "boundary_faces": [{"face_index": 2, "is_internal": true}, {}],
        "rotation": "12.5", "has_conditions": true, "inverted_conditions": false, "wall_id": 17,
        "conditions_id": "x"})"));
    ASSERT_EQ(3u, shape.layers.size()); // appended to
    EXPECT_EQ(0.25, shape.layers[1].thickness);
    EXPECT_EQ(3, shape.layers[1].material_index);
    EXPECT_EQ(0.0, shape.layers[2].thickness);
    EXPECT_EQ(0, shape.layers[2].material_index);
    EXPECT_EQ(12.5, shape.rotation);
    EXPECT_EQ(0, shape.conditions_id);

    // ToJson leaves the layers out, so only the output of ToJsonFull can restore a complete shape.
    Json::Value plain;
    shape.ToJson(plain);
    EXPECT_FALSE(plain.isMember("layers"));
    Json::Value full;
    shape.ToJsonFull(full);
    for (const char* key : {"flags", "is_curved", "is_opened"})
        EXPECT_EQ(plain[key], full[key]) << key;
    EXPECT_JSON(R"([{"thickness": 0.1, "material_index": 9}, {"thickness": 0.25, "material_index": 3},
        {"thickness": 0, "material_index": 0}])",
                full["layers"]);
    // The second face was read from an empty object, so its defaults, false and 0, are written
    // explicitly.
    EXPECT_JSON(R"([{"is_internal": true, "face_index": 2}, {"is_internal": false, "face_index": 0}])",
                full["boundary_faces"]);
    EXPECT_JSON(R"({"x": 0, "y": -1, "z": 0})", full["outside_normal"]);
    EXPECT_EQ(17, full["wall_id"].asInt());
    EXPECT_TRUE(full["has_conditions"].asBool());

    // Needs a new shape: reading into the old one would append the three layers again and the
    // outputs would differ.
    Shape3DP reread;
    reread.FromJson(full);
    Json::Value rewritten;
    reread.ToJsonFull(rewritten);
    EXPECT_EQ(full, rewritten);
}

// Numbers given as text are accepted here too, but an unreadable one keeps the current value
// instead of becoming 0. The id is an exception when it is missing.
TEST(ThermalMaterial, DefaultsFallbacksAndRoundTrip)
{
    ThermalMaterial material;
    // Values other than the defaults are set first, so that a kept value can be told apart from a
    // reset one.
    material.sd = 5.0;
    material.material_color = 42;
    material.FromJson(ParseJson(R"({"id": "12", "name": "Cihla", "density": "1800,5", "sd": {},
        "thermal_conductivity": 0.8, "material_color": "none"})"));
    EXPECT_EQ(12, material.id);
    EXPECT_EQ(1800.5, material.density);
    EXPECT_EQ(5.0, material.sd);            // unreadable: current value kept
    EXPECT_EQ(42, material.material_color); // likewise
    EXPECT_EQ(0.9, material.emissivity1);
    Json::Value written;
    material.ToJson(written);
    EXPECT_JSON(R"({"id": 12, "name": "Cihla", "thermal_conductivity": 0.8, "density": 1800.5,
        "heat_capacity": 0, "embodied_energy": 0, "vapour_resistance": 0, "sd": 5, "r": 0, "emissivity1": 0.9,
        "emissivity2": 0.9, "material_color": 42})",
                written);
    // Reading a partial record into an existing material therefore loses its id, although the
    // other fields can survive.
    material.FromJson(ParseJson(R"({"name": "Jiná"})"));
    EXPECT_EQ(0, material.id); // "id" falls back to 0, not to the current value
}

// Reading conditions merges value by value: a period already present gets the new values and keeps
// those the input does not mention.
TEST(SandwichSideConditions, PeriodsMergeAndEmptyPeriodsAddNothing)
{
    SandwichSideConditions side;
    side.conditions["January"]["Te"] = -13.0;
    side.conditions["January"]["Rh"] = 80.0;
    // January replaces Te, keeps Rh and gains "days". An array serves as a period whose value
    // names are its indices, so [1, 2] stores 2 under "1". An empty object or a plain number
    // creates no period at all.
    side.FromJson(ParseJson(R"({"conditions": {"January": {"Te": -15, "days": 31}, "period1": [1, 2],
        "Empty": {}, "Scalar": 5}, "safety_rh_margin": "5,5"})"));
    EXPECT_EQ(-15.0, side.conditions["January"]["Te"]);
    EXPECT_EQ(80.0, side.conditions["January"]["Rh"]);
    EXPECT_EQ(2.0, side.conditions["period1"]["1"]);
    // Uses count because indexing a map with a missing key would create the very entry that must
    // be absent.
    EXPECT_EQ(0u, side.conditions.count("Empty"));
    EXPECT_EQ(0u, side.conditions.count("Scalar"));
    EXPECT_EQ(5.5, side.safety_rh_margin);
    EXPECT_EQ(31.0, SandwichSideConditions::GetConditionValue(side.conditions["January"], "days", 0.0));
    // "Sd" is not among January's values, so the fallback passed as the last argument comes back.
    EXPECT_EQ(-1.0, SandwichSideConditions::GetConditionValue(side.conditions["January"], "Sd", -1.0));

    // Conditions given as an array are skipped as a whole, but the fields beside them are still
    // read.
    SandwichSideConditions notAnObject;
    notAnObject.FromJson(ParseJson(R"({"conditions": [{"Te": 1}], "rhsicr": 0.7})"));
    EXPECT_TRUE(notAnObject.conditions.empty());
    EXPECT_EQ(0.7, notAnObject.rhsicr);
}

// Empty lists and maps leave no key in the output, and the signer has a default, so a context that
// has read nothing still writes these two entries.
TEST(GeometryConvertorContext, InitialContextWritesOnlyNameAndSigner)
{
    GeometryConvertorContext context;
    Json::Value out;
    context.WriteOutput(out);
    EXPECT_JSON(R"({"project_name": "", "signer": "Korvex"})", out);
}

// Compares the first output with a second one, not with the input, because reading normalises: the
// altitude 235 becomes the text "235", omitted fields gain defaults, and boundaries given as an
// object become a list.
TEST(GeometryConvertorContext, InputReadsBackAsWritten)
{
    const Json::Value input = ParseJson(R"({
        "shapes": [{"faces": [{"outline": [{"x": 0, "y": 0, "z": 0}, {"x": 1, "y": 0, "z": 0},
            {"x": 1, "y": 1, "z": 0}]}], "outside_normal": {"x": 1, "y": 0, "z": 0},
            "layers": [{"thickness": 0.3, "material_index": 1}], "wall_id": 5}],
        "materials": [{"id": 1, "name": "Beton", "density": 2400}],
        "cut_planes": [{"a": {"x": 1, "y": 2, "z": 3}, "normal": {"x": 0, "y": 0, "z": 1}}],
        "thermal_properties": {"City": "Praha", "Altitude": 235},
        "sandwich_properties": [{"internal": {"conditions": {"Projected": {"Te": 20}}, "rhsicr": 0.5},
            "external": {"safety_rh_margin": 5}}],
        "blocks": [{"material_name": "Beton", "lambda": 1.3}],
        "outside_boundaries": [{"min": {"x": 0, "y": 0, "z": 0}, "max": {"x": 0, "y": 1, "z": 1}, "material": 0}],
        "inside_boundaries": {"b": {"min": {"x": 1}, "max": {"x": 1, "y": 1}}, "a": {"material": 2}},
        "report": [{"conversion_result": "not perpendicular", "shape_id": 0}],
        "project_name": "Dům", "signer": "Tester"})");
    GeometryConvertorContext context;
    context.ParseInput(input);
    EXPECT_EQ("235", context.thermal_properties["Altitude"]);
    ASSERT_EQ(2u, context.inside_boundaries.size());
    // "b" stands first in the text, but the position in the list follows the sorted keys, so the
    // input order of such an object is lost.
    EXPECT_EQ(2, context.inside_boundaries[0].material); // object members in key order: "a" first
    EXPECT_EQ(-1, context.inside_boundaries[1].material);

    Json::Value out;
    context.WriteOutput(out);
    GeometryConvertorContext reread;
    reread.ParseInput(out);
    Json::Value rewritten;
    reread.WriteOutput(rewritten);
    EXPECT_EQ(JsonText(out), JsonText(rewritten));

    EXPECT_JSON(R"([{"a": {"x": 1, "y": 2, "z": 3}, "normal": {"x": 0, "y": 0, "z": 1}}])",
                out["cut_planes"]);
    EXPECT_JSON(R"({"Altitude": "235", "City": "Praha"})", out["thermal_properties"]);
    // The external side had no conditions, and its output has no "conditions" key, while the
    // numeric fields left out of the input appear as 0.
    EXPECT_JSON(R"([{"internal": {"rhsicr": 0.5, "safety_rh_margin": 0, "conditions": {"Projected":
        {"Te": 20}}}, "external": {"rhsicr": 0, "safety_rh_margin": 5}}])",
                out["sandwich_properties"]);
    EXPECT_EQ("Dům", out["project_name"].asString());
    EXPECT_EQ("Tester", out["signer"].asString());
    EXPECT_EQ(1.3, out["blocks"][0]["lambda"].asDouble());
    EXPECT_EQ(0.3, out["shapes"][0]["layers"][0]["thickness"].asDouble());
    EXPECT_EQ(2400.0, out["materials"][0]["density"].asDouble());
    EXPECT_EQ("not perpendicular", out["report"][0]["conversion_result"].asString());
}

// A section of the wrong type, null included, is ignored without an exception, and the rest of the
// input, here the signer, is still read. The leniency covers only the section itself, not its
// elements.
TEST(GeometryConvertorContext, ListsOfOtherTypesContributeNothing)
{
    GeometryConvertorContext context;
    context.ParseInput(ParseJson(R"({"shapes": 5, "materials": "x", "blocks": true, "thermal_properties": 1,
        "report": null, "signer": "S"})"));
    Json::Value out;
    context.WriteOutput(out);
    EXPECT_JSON(R"({"project_name": "", "signer": "S"})", out);
}

// Inside a section of the right type, a value that cannot be converted throws Json::LogicError
// through ParseInput. So "shapes": 5 is ignored but "shapes": [7] throws.
TEST(GeometryConvertorContext, TypeErrorsReachTheCaller)
{
    // Text is not accepted as a number everywhere: a block's lambda and a condition value throw on
    // words, while an unreadable material number just keeps its old value.
    const char* const inputs[] = {
        R"({"project_name": {}})",
        R"({"materials": [{"name": []}]})",
        R"({"blocks": [{"lambda": "fast"}]})",
        R"({"thermal_properties": {"City": {"name": "Praha"}}})",
        R"({"sandwich_properties": [{"internal": {"conditions": {"May": {"Te": "warm"}}}}]})",
        R"({"shapes": [7]})",
    };
    for (const char* input : inputs)
    {
        // A new context for each input keeps anything read before an exception out of the next
        // case.
        GeometryConvertorContext context;
        EXPECT_THROW(context.ParseInput(ParseJson(input)), Json::LogicError) << input;
    }
}

// A cut shortens the entry in place to its lower part and appends the upper part at the end, so
// existing indices stay valid and the appended parts are not visited in the same call.
TEST(BoundarySplitting, SplitAtCutsOnlyTheEntriesPresentOnEntry)
{
    std::vector<Boundary3D> list = {MakeBoundary({0, 0, 0}, {0, 10, 10}, 4),
                                    MakeBoundary({0, 0, 0}, {0, 3, 10})};
    // Cuts at y = 5. The first boundary spans 0..10 and is divided; the second ends at 3 and is
    // left alone.
    SplitBoundaryAt(list, 5, 1);
    EXPECT_EQ((std::vector<std::string>{"x0..0 y0..5 z0..10", "x0..0 y0..3 z0..10", "x0..0 y5..10 z0..10"}),
              Extents(list));
    // The appended part inherits the material of the boundary it was cut from.
    EXPECT_EQ(4, list[2].material);
    // A cut must lie strictly inside the extent; otherwise it would leave a piece with no width.
    SplitBoundaryAt(list, 10, 2); // on a bound: nothing
    EXPECT_EQ(3u, list.size());
}

// The result has three outcomes: true with several pieces, false with the whole boundary as one
// piece when the block overlaps but no edge falls inside, and false with no pieces when they do
// not meet. A false result alone does not tell the last two apart.
TEST(BoundarySplitting, SplitByBlock)
{
    const Boundary3D boundary = MakeBoundary({5, 0, 0}, {5, 10, 10}, 2);
    struct Case
    {
        const char* name;
        Block3D block;
        bool split;
        std::vector<std::string> pieces;
    };
    // In the first case the block ends at x = 5, exactly on the boundary's plane, and that contact
    // counts. In the last, y = 20 lies outside, so the cuts are y = 2, z = 4 and z = 6. Each one
    // appends its upper parts, giving 2, then 4, then 6 pieces in the order listed.
    const Case cases[] = {
        {"touching block cuts y twice",
         MakeBlock({0, 3, -5}, {5, 7, 20}),
         true,
         {"x5..5 y0..3 z0..10", "x5..5 y3..7 z0..10", "x5..5 y7..10 z0..10"}},
        {"plane beside the block", MakeBlock({6, 3, -5}, {9, 7, 20}), false, {}},
        {"no overlap on z", MakeBlock({0, 3, 11}, {9, 7, 20}), false, {}},
        {"covering block overlaps without a cut",
         MakeBlock({0, -1, -1}, {9, 11, 11}),
         false,
         {"x5..5 y0..10 z0..10"}},
        {"cuts on both axes",
         MakeBlock({4, 2, 4}, {6, 20, 6}),
         true,
         {"x5..5 y0..2 z0..4", "x5..5 y2..10 z0..4", "x5..5 y0..2 z4..6", "x5..5 y2..10 z4..6",
          "x5..5 y0..2 z6..10", "x5..5 y2..10 z6..10"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Boundary3D> pieces = {MakeBoundary({0, 0, 0}, {1, 1, 1})}; // cleared first
        EXPECT_EQ(c.split, SplitBoundaryByBlock(boundary, c.block, pieces));
        EXPECT_EQ(c.pieces, Extents(pieces));
        for (const Boundary3D& piece : pieces)
            EXPECT_EQ(2, piece.material);
    }
}

TEST(BoundarySplitting, HorizontalPatchesSplitOnXAndY)
{
    // Flat in z: u = x, v = y.
    std::vector<Boundary3D> pieces;
    // The block's top at z = 5 touches the patch. Of its edges only x = 4 lies strictly inside
    // 0..10; y = 0 is on a bound and 20 is beyond it, so there is one cut.
    EXPECT_TRUE(SplitBoundaryByBlock(MakeBoundary({0, 0, 5}, {10, 10, 5}), MakeBlock({4, 0, 0}, {20, 20, 5}),
                                     pieces));
    EXPECT_EQ((std::vector<std::string>{"x0..4 y0..10 z5..5", "x4..10 y0..10 z5..5"}), Extents(pieces));
}

// A boundary that gets split is removed and its pieces go to the end of the list, so the order
// changes and indices into the list do not survive the call.
TEST(BoundarySplitting, SplitAtBlockEdgesReplacesSplitBoundariesByTheirPieces)
{
    const std::vector<Block3D> blocks = {MakeBlock({0, 3, 0}, {5, 7, 10}), MakeBlock({0, 0, 0}, {5, 10, 4})};
    std::vector<Boundary3D> list;
    SplitBoundariesAtBlockEdges(blocks, list);
    EXPECT_TRUE(list.empty());

    // Neither block reaches x = 20, so splitting yields no pieces. The boundary must then stay in
    // the list, not be replaced by nothing.
    list = {MakeBoundary({20, 0, 0}, {20, 10, 10}, 1)};
    SplitBoundariesAtBlockEdges(blocks, list);
    EXPECT_EQ((std::vector<std::string>{"x20..20 y0..10 z0..10"}), Extents(list));

    // The untouched boundary comes second here but first in the result, because the one before it
    // is replaced by appended pieces. Those are examined again, and this ends because edges that
    // now lie on a piece's bounds cut nothing: 3 pieces times 2 parts, plus the untouched one,
    // makes 7.
    list = {MakeBoundary({5, 0, 0}, {5, 10, 10}, 1), MakeBoundary({20, 0, 0}, {20, 10, 10}, 1)};
    SplitBoundariesAtBlockEdges(blocks, list);
    // The first boundary gives three pieces at the first block's y edges, appended after the
    // second; each piece in turn is then cut at the second block's z edge and its two parts
    // appended.
    EXPECT_EQ((std::vector<std::string>{"x20..20 y0..10 z0..10", "x5..5 y0..3 z0..4", "x5..5 y0..3 z4..10",
                                        "x5..5 y3..7 z0..4", "x5..5 y3..7 z4..10", "x5..5 y7..10 z0..4",
                                        "x5..5 y7..10 z4..10"}),
              Extents(list));
    // The material has to survive both rounds of cutting.
    for (const Boundary3D& boundary : list)
        EXPECT_EQ(1, boundary.material);
}
} // namespace
