/*
 * Pins the JSON form, boxes, axis operations and text dumps of polygons, and of the shapes that
 * hold them as faces. Writing and reading are not mirror images: flags, materials, colours and
 * edges are written, but reading takes back just normals, outlines and holes. The tests start from
 * one small square with a hole and flatten polygons into plain lists of numbers to compare them.
 * The shape tests then check that a shape hands the work on to its faces.
 */
#include "JsonTestSupport.h"
#include "geometry/Shape3D.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cmath>
#include <initializer_list>
#include <sstream>
#include <vector>

using KorvexTest::JsonText;
using KorvexTest::ParseJson;

namespace
{
Path3D MakePath(std::initializer_list<Point3DKX> points)
{
    Path3D path;
    path.assign(points);
    return path;
}

// A unit square in the plane z = 1 with one hole.
Poly3D MakeSquare()
{
    Poly3D poly;
    poly.normal = Point3DKX{0, 0, 1};
    poly.outline = MakePath({{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}});
    // The hole's second point has unequal x and y (0.5 and 0.25), so an axis that is swapped or
    // turned wrongly shows up in the checks on holes[0][1].
    poly.holes.push_back(MakePath({{0.25, 0.25, 1}, {0.5, 0.25, 1}, {0.5, 0.5, 1}}));
    return poly;
}

// Every coordinate of the polygon: normal first, then outline, then holes.
std::vector<double> Coordinates(const Poly3D& poly)
{
    // Nothing marks where one path ends and the next begins: a point moved from the end of the
    // outline to the start of the first hole gives the same list. Tests that depend on the split
    // check the sizes as well.
    std::vector<double> values = {poly.normal.x, poly.normal.y, poly.normal.z};
    auto add = [&values](const Path3D& path) {
        for (const Point3DKX& p : path)
            values.insert(values.end(), {p.x, p.y, p.z});
    };
    add(poly.outline);
    for (const Path3D& hole : poly.holes)
        add(hole);
    return values;
}

TEST(Poly3D, WritesTheFlagWordItsBitsAndTheMaterialOnlyWhenSet)
{
    struct Case
    {
        uint32_t flags;
        int32_t material;
        const char* expected; // the keys other than "normal" and "outline"
    };
    // Bit 2 is is_concave, as the second row shows by setting it alone, and the other three named
    // bits are set together in the first. Higher bits have no named member but stay in the number:
    // 0xF0000000 is written unsigned, as 4026531840. Material -1 means none and is left out, while
    // 0 is a real material and is written.
    const Case cases[] = {
        {0b1011, -1,
         R"({"flags":11,"is_concave":false,"is_curved":true,"is_holes_concave":true,"is_invisible":true})"},
        {0b0100, 0,
         R"({"flags":4,"is_concave":true,"is_curved":false,"is_holes_concave":false,"is_invisible":false,"material":0})"},
        {0xF0000000u, 12,
         R"({"flags":4026531840,"is_concave":false,"is_curved":false,"is_holes_concave":false,"is_invisible":false,"material":12})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        Poly3D poly;
        poly.flags = c.flags;
        poly.material = c.material;
        Json::Value written(Json::objectValue);
        poly.ToJson(written);
        EXPECT_TRUE(written["outline"].isNull()) << "an empty outline is written as null";
        EXPECT_EQ(JsonText(written["normal"]), R"({"x":0.0,"y":0.0,"z":0.0})");
        // The members checked above are taken out so that the rest can be compared as one text.
        written.removeMember("normal");
        written.removeMember("outline");
        EXPECT_EQ(JsonText(written), c.expected);

        // Reading takes back the geometry only.
        Poly3D target;
        // Material 5 occurs in none of the cases and flags 4 differ from two of them, so a read
        // that took these members over would be noticed.
        target.flags = 0b0100;
        target.material = 5;
        target.outline.push_back(Point3DKX{1, 1, 1});
        Json::Value full(Json::objectValue);
        poly.ToJson(full);
        target.FromJson(full);
        EXPECT_EQ(target.flags, 0b0100u);
        EXPECT_EQ(target.material, 5);
        EXPECT_TRUE(target.outline.empty()) << "a null outline reads as empty";
    }
}

TEST(Poly3D, GeometryRoundTripsThroughJson)
{
    Poly3D poly = MakeSquare();
    poly.holes.emplace_back(); // a hole without points is written as null
    Json::Value written(Json::objectValue);
    poly.ToJson(written);
    ASSERT_TRUE(written["holes"].isArray());
    ASSERT_EQ(written["holes"].size(), 2u);
    EXPECT_TRUE(written["holes"][1].isNull());
    EXPECT_EQ(JsonText(written["outline"][2]), R"({"x":1.0,"y":1.0,"z":1.0})");

    Poly3D read;
    // Five holes stand in the target beforehand. Reading replaces the list, so two remain; the
    // faces of a shape are appended instead.
    read.holes.resize(5);
    read.FromJson(written);
    EXPECT_EQ(Coordinates(read), Coordinates(poly));
    ASSERT_EQ(read.holes.size(), 2u);
    EXPECT_TRUE(read.holes[1].empty());
    EXPECT_FALSE(read.holes[0].box.IsComputed()) << "holes read start with an empty box";
}

TEST(Poly3D, ReadingMissingAndOddMembers)
{
    struct Case
    {
        const char* json;
        size_t outline;
        size_t holes;
        double normalZ; // the target starts as the square with normal z = 1
    };
    // A missing normal keeps the current one, but a missing outline or holes member empties its
    // list, and so does a number or text in its place. In the last row [] and null each still
    // count as a hole, one without points, which gives three.
    const Case cases[] = {
        {"{}", 0, 0, 1},
        {"null", 0, 0, 1},
        {R"({"normal":{"z":-1},"outline":3,"holes":"x"})", 0, 0, -1},
        {R"({"outline":[{}],"holes":[[],null,[{}]]})", 1, 3, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        Poly3D poly = MakeSquare();
        poly.FromJson(ParseJson(c.json));
        EXPECT_EQ(poly.outline.size(), c.outline);
        EXPECT_EQ(poly.holes.size(), c.holes);
        EXPECT_EQ(poly.normal.z, c.normalZ);
    }
    for (const char* json : {"[1]", "3", R"("poly")", R"({"outline":[[1,2,3]]})"})
    {
        SCOPED_TRACE(json);
        Poly3D poly;
        EXPECT_THROW(poly.FromJson(ParseJson(json)), Json::LogicError);
    }
    Poly3D partly;
    // The second hole joins the list before its bad point is read, so a caught error leaves a
    // partly filled polygon behind.
    EXPECT_THROW(partly.FromJson(ParseJson(R"({"holes":[[{"x":1}],[{"x":"bad"}]]})")), Json::LogicError);
    EXPECT_EQ(partly.holes.size(), 2u) << "holes read before the error stay";
}

TEST(Poly3D, GetAABBFollowsTheOutlineAndIgnoresHoles)
{
    Poly3D poly = MakeSquare();
    // This point would pull min.x down to -10 if holes took part in the box.
    poly.holes[0].push_back(Point3DKX{-10, -10, -10});
    AABB box = poly.GetAABB();
    EXPECT_EQ(box.min.x, 0.0);
    EXPECT_EQ(box.max.y, 1.0);
    // The added point shows at once in the next call, unlike Path3D::GetAABB(false), which would
    // return the older box.
    poly.outline.push_back(Point3DKX{3, 0, 1});
    EXPECT_EQ(poly.GetAABB().max.x, 3.0);
    EXPECT_FALSE(Poly3D().GetAABB().IsComputed());
}

TEST(Poly3D, AxisOperations)
{
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Each row is the image of one axis: x goes to (0, 1, 0) and y to (-1, 0, 0), a quarter turn
    // about z. The hole point (0.5, 0.25, 1) therefore becomes (-0.25, 0.5, 1).
    const double rotateZ[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};

    Poly3D poly = MakeSquare();
    const std::vector<double> before = Coordinates(poly);
    // Products with 0 and 1 are exact for these values, so the lists can be compared without a
    // tolerance.
    poly.Transform(identity);
    EXPECT_EQ(Coordinates(poly), before);

    poly.outline[0] = Point3DKX{1, 0, 0};
    poly.normal = Point3DKX{2, 0, 0};
    poly.Transform(rotateZ);
    EXPECT_EQ(poly.outline[0].x, 0.0);
    EXPECT_EQ(poly.outline[0].y, 1.0);
    EXPECT_EQ(poly.normal.y, 2.0) << "the normal is turned and not renormalised";
    EXPECT_EQ(poly.holes[0][1].x, -0.25);
    EXPECT_EQ(poly.holes[0][1].y, 0.5);

    poly = MakeSquare();
    // Negating 0.0 gives -0.0, which compares equal to 0.0, so signbit is needed to see the
    // change. Subtracting from zero instead of flipping the sign would give 0.0 and fail here.
    poly.outline[0].z = 0.0;
    poly.NegateAxis(2);
    EXPECT_TRUE(std::signbit(poly.outline[0].z));
    EXPECT_EQ(poly.normal.z, -1.0);
    EXPECT_EQ(poly.holes[0][2].z, -1.0);
    poly.NegateAxis(2);
    EXPECT_FALSE(std::signbit(poly.outline[0].z)) << "-0.0 comes back as 0.0";
    // Index 11 is the z of outline[2]: three values for the normal, six for the first two points,
    // then x, y and z.
    EXPECT_EQ(Coordinates(poly)[11], 1.0);

    poly = MakeSquare();
    // Axes are numbered from 0, so x and z change places: the hole point (0.5, 0.25, 1) becomes
    // (1, 0.25, 0.5).
    poly.SwapAxes(0, 2);
    EXPECT_EQ(poly.normal.x, 1.0);
    EXPECT_EQ(poly.normal.z, 0.0);
    EXPECT_EQ(poly.outline[1].x, 1.0);
    EXPECT_EQ(poly.outline[1].z, 1.0);
    EXPECT_EQ(poly.holes[0][1].x, 1.0);
    EXPECT_EQ(poly.holes[0][1].z, 0.5);
}

TEST(Poly3D, DumpListsNormalOutlineAndHoles)
{
    Poly3D poly;
    poly.normal = Point3DKX{0, 0, 1};
    poly.outline = MakePath({{0, 0, 0}, {1.5, 0, 0}});
    poly.holes.push_back(MakePath({{0.5, 0.5, 0}}));
    // The flags are set to show that the dump leaves them out.
    poly.flags = 3;
    std::ostringstream stream;
    poly.Dump(stream, "# ");
    EXPECT_EQ(stream.str(), "# normal vector:\n"
                            "#   [0;0;1]\n"
                            "# outline:\n"
                            "#   Outline point 0: [0;0;0]\n"
                            "#   Outline point 1: [1.5;0;0]\n"
                            "# holes:\n"
                            "#   Hole 0:\n"
                            "#     Hole point 0: [0.5;0.5;0]\n");
}

TEST(Shape3D, WritesFacesEdgesAndTheColourRules)
{
    Shape3D shape;
    EXPECT_EQ(shape.color, -1);
    EXPECT_EQ(shape.material, -1);
    Json::Value empty(Json::objectValue);
    // Empty lists of faces and edges are left out altogether, as are a colour and a material of
    // -1, whereas the flag word and its named bits are written even when zero.
    shape.ToJson(empty);
    EXPECT_EQ(JsonText(empty), R"({"flags":0,"is_curved":false,"is_opened":false})");

    struct Case
    {
        int32_t shapeColor;
        int32_t edgeColor;
        bool shapeColorWritten;
        bool edgeColorWritten;
    };
    // The two colours follow different rules. 0 counts as no colour for a shape but is a colour
    // like others for an edge; -1 is left out for both.
    const Case cases[] = {{0, 0, false, true}, {-1, -1, false, false}, {3, 7, true, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shapeColor);
        Shape3D shape;
        shape.faces.push_back(MakeSquare());
        shape.edges.push_back(Edge3D{{0, 0, 0}, {1, 0, 0}, c.edgeColor});
        shape.flags = 0b11;
        shape.material = 2;
        shape.color = c.shapeColor;
        Json::Value written(Json::objectValue);
        shape.ToJson(written);
        EXPECT_EQ(written.isMember("color"), c.shapeColorWritten);
        if (c.shapeColorWritten)
        {
            EXPECT_EQ(written["color"].asInt(), c.shapeColor);
        }
        ASSERT_EQ(written["edges"].size(), 1u);
        const Json::Value& edge = written["edges"][0];
        EXPECT_EQ(edge.isMember("color"), c.edgeColorWritten);
        if (c.edgeColorWritten)
        {
            EXPECT_EQ(edge["color"].asInt(), c.edgeColor);
        }
        EXPECT_EQ(JsonText(edge["end"]), R"({"x":1.0,"y":0.0,"z":0.0})");
        EXPECT_EQ(written["flags"].asUInt(), 3u);
        EXPECT_TRUE(written["is_curved"].asBool());
        EXPECT_TRUE(written["is_opened"].asBool());
        EXPECT_EQ(written["material"].asInt(), 2);
        ASSERT_EQ(written["faces"].size(), 1u);
        EXPECT_EQ(written["faces"][0]["outline"].size(), 4u);
    }
}

TEST(Shape3D, ReadingAppendsFacesAndTakesBackTheirGeometryOnly)
{
    Shape3D source;
    source.faces.push_back(MakeSquare());
    source.faces.push_back(MakeSquare());
    // A different normal and a material on the second face let the checks below tell the order of
    // the faces and see that the material is not read back.
    source.faces[1].normal = Point3DKX{0, 0, -1};
    source.faces[1].material = 4;
    source.edges.push_back(Edge3D{});
    source.color = 9;
    source.material = 3;
    source.flags = 1;
    Json::Value written(Json::objectValue);
    source.ToJson(written);

    Shape3D read;
    // The two empty faces keep places 0 and 1, and those read land at 2 and 3. Reading into a
    // shape that is already filled thus adds to it, so start from a fresh one to replace its
    // faces.
    read.faces.resize(2);
    read.FromJson(written);
    ASSERT_EQ(read.faces.size(), 4u) << "faces read are added after the existing ones";
    EXPECT_EQ(Coordinates(read.faces[2]), Coordinates(source.faces[0]));
    EXPECT_EQ(Coordinates(read.faces[3]), Coordinates(source.faces[1]));
    EXPECT_EQ(read.faces[3].material, -1);
    EXPECT_TRUE(read.edges.empty());
    EXPECT_EQ(read.color, -1);
    EXPECT_EQ(read.material, -1);
    EXPECT_EQ(read.flags, 0u);

    Shape3D other;
    // Text in place of the list reads as no faces, but the shape itself has to be an object: even
    // an empty array throws, though a path accepts one.
    other.FromJson(ParseJson(R"({"faces":"none"})"));
    EXPECT_TRUE(other.faces.empty());
    EXPECT_THROW(other.FromJson(ParseJson("[]")), Json::LogicError);
}

TEST(Shape3D, AxisOperationsReachEveryFaceAndNothingElse)
{
    const double rotateZ[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    Shape3D shape;
    shape.faces.push_back(MakeSquare());
    shape.faces.push_back(MakeSquare());
    shape.edges.push_back(Edge3D{{1, 0, 0}, {2, 0, 0}, 1});

    // The copy is treated face by face in the same order as the shape below. The order matters,
    // since turning, negating and swapping axes give different results when exchanged.
    Shape3D expected = shape;
    for (Poly3D& face : expected.faces)
    {
        face.Transform(rotateZ);
        face.NegateAxis(1);
        face.SwapAxes(0, 2);
    }
    shape.Transform(rotateZ);
    shape.NegateAxis(1);
    shape.SwapAxes(0, 2);
    for (size_t i = 0; i < shape.faces.size(); ++i)
        EXPECT_EQ(Coordinates(shape.faces[i]), Coordinates(expected.faces[i]));
    // Without this check the comparison above would also pass if the operations did nothing at
    // all.
    EXPECT_NE(Coordinates(shape.faces[1]), Coordinates(MakeSquare()));
    // Edges keep their old coordinates when the faces are turned, so code that uses both has to
    // move the edges itself.
    EXPECT_EQ(shape.edges[0].beg.x, 1.0);
    EXPECT_EQ(shape.edges[0].end.x, 2.0);
}

TEST(Shape3D, CopiesOwnTheirFaces)
{
    Shape3D shape;
    shape.faces.push_back(MakeSquare());
    Shape3D copy = shape;
    // Both the outline and the nested hole are changed through the copy. If the two shapes shared
    // their faces, the original would show x = 42 and an empty hole.
    copy.faces[0].outline[0].x = 42;
    copy.faces[0].holes[0].clear();
    EXPECT_EQ(shape.faces[0].outline[0].x, 0.0);
    EXPECT_EQ(shape.faces[0].holes[0].size(), 3u);
}
} // namespace
