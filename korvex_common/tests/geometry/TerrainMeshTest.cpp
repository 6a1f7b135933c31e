// Terrain point files, their triangles and placement, and the placement's XML record.

#include "geometry/GeoMesh.h"
#include "geometry/TerrainPosition.h"

#include "Exceptions.h"
#include "TestSupport.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <array>
#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace
{
using KorvexTest::TempDir;
using KorvexTest::W;

// Writes text to a fresh file and loads it into mesh.
int LoadText(GeoMesh& mesh, const TempDir& dir, const std::string& text, bool sort = false)
{
    // Each call writes the same file name, so a second call with the same dir overwrites the first
    // file. That lets a test load new text into a mesh that already holds points.
    const std::string path = dir.File("points.txt");
    KorvexTest::WriteFileBytes(path, text);
    return mesh.LoadFromFile(W(path), sort);
}

// One row of the file test: result is what LoadFromFile must return, 0 for a file that is taken
// and 1 for one that is refused.
struct LoadCase
{
    const char* name;
    std::string text;
    bool sort;
    int result;
    std::vector<double> xs; // x of every loaded point in load order (when result is 0)
};

// Test output names a case by its name, never by the bytes of its fields.
void PrintTo(const LoadCase& c, std::ostream* out)
{
    *out << c.name;
}

// The fixture holds nothing and just names the parameter type. Folder and mesh are made inside the
// test body, so no case can see what another one loaded.
class PointFiles : public ::testing::TestWithParam<LoadCase>
{
};

// The mesh gets two good points before the file under test. If that file is refused, x must still
// read 7 and 8, which tells a mesh left as it was from one that was emptied or half filled.
TEST_P(PointFiles, LoadOrLeaveTheMeshAsItWas)
{
    const LoadCase& c = GetParam();
    TempDir dir;
    GeoMesh mesh;
    ASSERT_EQ(LoadText(mesh, dir, "7,7,7\n8,8,8\n"), 0);
    EXPECT_EQ(LoadText(mesh, dir, c.text, c.sort), c.result);
    EXPECT_EQ(mesh.GetFilename(), W(dir.File("points.txt")));
    std::vector<double> xs;
    for (const Point3DKX& p : mesh.GetAllPoints())
        xs.push_back(p.x);
    // A refused file is compared with the points of the first load, whatever the case lists in xs,
    // so the refused rows can leave xs empty.
    const std::vector<double> before{7, 8};
    EXPECT_EQ(xs, c.result == 0 ? c.xs : before);
    EXPECT_EQ(mesh.GetInnerPoints().size(), xs.size());
    // The outline is the four corners of the plan box, so even the one-point file gives four.
    // After a refusal the four corners come from the first load.
    EXPECT_EQ(mesh.GetOutline().size(), 4u);
}

// Sorting compares lines as text: "10,0,0" comes before "9,0,0" because '1' sorts before '9',
// hence {10, 9}. The spread cases lie on both sides of the limit: 7000 by 7000 has a diagonal of
// about 9899, 6700 by 6700 one of about 9475. The byte-order mark is a string literal of its own
// because a hex escape would swallow the digits that follow it. The last argument turns the case
// names into test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    GeoMesh, PointFiles,
    ::testing::Values(LoadCase{"TwoLines", "1,2,3\n4,5,6\n", false, 0, {1, 4}},
                      LoadCase{"LastLineWithoutFeed", "1,2,3\n4,5,6", false, 0, {1, 4}},
                      // Blank lines at the end and a byte-order mark first, as editors
                      // leave them, are no lines (they refused the whole survey); a blank
                      // line between points is still no point.
                      LoadCase{"EmptyLastLine", "1,2,3\n4,5,6\n\n", false, 0, {1, 4}},
                      LoadCase{"BlankLastLineCrLf", "1,2,3\r\n4,5,6\r\n\r\n", false, 0, {1, 4}},
                      LoadCase{"BlankLastLinesSorted", "9,0,0\n10,0,0\n \t\r\n\n", true, 0, {10, 9}},
                      LoadCase{"ByteOrderMark", "\xef\xbb\xbf" "1,2,3\n4,5,6\n", false, 0, {1, 4}},
                      LoadCase{"ByteOrderMarkSorted", "\xef\xbb\xbf" "9,0,0\n10,0,0\n", true, 0, {10, 9}},
                      LoadCase{"ByteOrderMarkAndBlankLastLine", "\xef\xbb\xbf" "1,2,3\r\n4,5,6\r\n\r\n", false, 0, {1, 4}},
                      LoadCase{"OnlyByteOrderMarkAndBlankLines", "\xef\xbb\xbf\n\n", false, 1, {}},
                      LoadCase{"BlankLineBetweenPoints", "1,2,3\n\n4,5,6\n", false, 1, {}},
                      LoadCase{"ByteOrderMarkOnSecondLine", "1,2,3\n\xef\xbb\xbf" "4,5,6\n", false, 1, {}},
                      // Beyond what the triangulation computes exactly: a plan box whose
                      // diagonal is over about 9490 units on the 0.0001 lattice.
                      LoadCase{"SpreadTooFar", "0,0,0\n7000,7000,0\n", false, 1, {}},
                      LoadCase{"SpreadWithin", "0,0,0\n6700,6700,0\n", false, 0, {0, 6700}},
                      LoadCase{"BeyondTheLattice", "1e12,0,0\n1e12,1,0\n", false, 1, {}},
                      LoadCase{"BlanksAfterCommas", "1, 2, 3\n", false, 0, {1}},
                      LoadCase{"BlanksBeforeFirstNumberAndTextAfterLast", "  -1.5e1,2,3 m\r\n", false, 0, {-15}},
                      LoadCase{"BlankBeforeComma", "1 ,2,3\n", false, 1, {}},
                      LoadCase{"TwoNumbers", "1,2\n", false, 1, {}},
                      LoadCase{"DecimalComma", "1,5;2,5;3,5\n", false, 1, {}},
                      LoadCase{"NotANumber", "nan,1,2\n", false, 1, {}},
                      LoadCase{"Infinite", "1,inf,2\n", false, 1, {}},
                      LoadCase{"TooLarge", "1,2,1e999\n", false, 1, {}},
                      LoadCase{"BadLineAfterGoodOnes", "1,2,3\nx\n", false, 1, {}},
                      LoadCase{"Empty", "", false, 1, {}},
                      LoadCase{"TextOrderWhenSorted", "9,0,0\n10,0,0\n", true, 0, {10, 9}},
                      LoadCase{"FileOrderUnsorted", "9,0,0\n10,0,0\n", false, 0, {9, 10}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// A file that cannot be opened returns 1, the same code as a file with bad content. The mesh stays
// invalid, yet it takes over the name it was asked to load.
TEST(GeoMesh, NewMeshIsEmptyAndMissingFileKeepsItInvalid)
{
    GeoMesh mesh;
    EXPECT_FALSE(mesh.IsValid());
    EXPECT_FALSE(mesh.GetAABB().IsComputed());
    EXPECT_TRUE(mesh.GetAsTriangles().empty());
    EXPECT_EQ(mesh.LoadFromFile(L"/nonexistent/korvex/points.txt", false), 1);
    EXPECT_FALSE(mesh.IsValid());
    EXPECT_EQ(mesh.GetFilename(), L"/nonexistent/korvex/points.txt");
    EXPECT_EQ(mesh.GetBaseX(), 0.0);
}

TEST(GeoMesh, LoadKeepsBoxAndOutlineAndReloadStartsAfresh)
{
    TempDir dir;
    GeoMesh mesh;
    ASSERT_EQ(LoadText(mesh, dir, "0,0,1\n0,1,2\n1,1,3\n1,0,4\n"), 0);
    // The triangles are asked for before the second load so that there is something old to drop.
    // Two triangles now against one later shows whether the reload threw them away.
    ASSERT_EQ(mesh.GetAsTriangles().size(), 2u);
    ASSERT_EQ(LoadText(mesh, dir, "2,3,-1\n5,3,0\n2,7,9\n"), 0);
    EXPECT_TRUE(mesh.IsValid());
    EXPECT_EQ(mesh.GetAABB().min.x, 2);
    EXPECT_EQ(mesh.GetAABB().min.y, 3);
    EXPECT_EQ(mesh.GetAABB().min.z, -1);
    EXPECT_EQ(mesh.GetAABB().max.x, 5);
    EXPECT_EQ(mesh.GetAABB().max.y, 7);
    EXPECT_EQ(mesh.GetAABB().max.z, 9);
    const Path3D& outline = mesh.GetOutline();
    ASSERT_EQ(outline.size(), 4u);
    // The corners run from the lowest one up along y first, so the outline turns clockwise seen
    // from above. They belong to the box and need not be points: no point was loaded at (5, 7).
    // Their z is 0 although the heights run from -1 to 9.
    const double corners[4][2] = {{2, 3}, {2, 7}, {5, 7}, {5, 3}};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(outline[i].x, corners[i][0]) << i;
        EXPECT_EQ(outline[i].y, corners[i][1]) << i;
        EXPECT_EQ(outline[i].z, 0) << i;
    }
    // Loading fills the mesh's own box, read through GetAABB, but leaves the box inside the point
    // path uncomputed. Code that wants that one has to compute it on the path first.
    EXPECT_FALSE(mesh.GetAllPoints().box.IsComputed());
    const std::vector<KXTriangle>& triangles = mesh.GetAsTriangles();
    ASSERT_EQ(triangles.size(), 1u) << "the old triangles were kept";
    // Compared as a set, because the test does not fix at which vertex the triangle starts.
    EXPECT_EQ(std::set<int32_t>(triangles[0].vertices, triangles[0].vertices + 3), (std::set<int32_t>{0, 1, 2}));
}

TEST(GeoMesh, UnitSquareGivesTwoClockwiseTrianglesInLoadOrder)
{
    TempDir dir;
    GeoMesh mesh;
    ASSERT_EQ(LoadText(mesh, dir, "0,0,0\n1,0,0\n1,1,0\n0,1,0\n"), 0);
    const std::vector<KXTriangle>& triangles = mesh.GetAsTriangles();
    ASSERT_EQ(triangles.size(), 2u);
    const Path3D& points = mesh.GetAllPoints();
    std::set<int32_t> used;
    for (int32_t i = 0; i < 2; ++i)
    {
        const KXTriangle& t = triangles[i];
        EXPECT_EQ(t.triangleIndex, i);
        for (int e = 0; e < 3; ++e)
        {
            // Edge e runs from vertex e to the next one and wraps at the end, so edge 2 goes from
            // vertex 2 back to vertex 0.
            EXPECT_EQ(t.edges[e].from, t.vertices[e]);
            EXPECT_EQ(t.edges[e].to, t.vertices[(e + 1) % 3]);
            EXPECT_EQ(t.edges[e].extra, 0);
            // Edge ids count on through all triangles, three to each: the last edge of the second
            // triangle has id 3 * 1 + 2 = 5. The diagonal shared by both triangles therefore has
            // two ids, one from each side.
            EXPECT_EQ(t.edgeIds[e], 3 * i + e);
            EXPECT_EQ(t.edgeFlags[e], 1);
            used.insert(t.vertices[e]);
        }
        const Point3DKX& a = points[t.vertices[0]];
        const Point3DKX& b = points[t.vertices[1]];
        const Point3DKX& c = points[t.vertices[2]];
        // Twice the signed area by trapezoids, positive when the corners turn clockwise with y up.
        // For (0,0), (0,1), (1,0) the terms are 0 + 1 + 0 = 1.
        EXPECT_GT((b.x - a.x) * (a.y + b.y) + (c.x - b.x) * (b.y + c.y) + (a.x - c.x) * (c.y + a.y), 0.0);
    }
    EXPECT_EQ(used, (std::set<int32_t>{0, 1, 2, 3}));
}

TEST(GeoMesh, SortDecidesWhichOfTwoLatticeTwinsIsTheVertex)
{
    // 1.00001 and 1.00004 share a lattice point: only the first in load order is used.
    const std::string text = "1.00004,0,0\n0,0,0\n0,1,0\n1.00001,0,0\n";
    // The text lists the larger twin first. Unsorted it is point 0 and becomes the vertex; sorted,
    // the smaller twin moves ahead of it and takes its place. Four points give one triangle either
    // way, since the second twin is left out.
    for (bool sort : {false, true})
    {
        TempDir dir;
        GeoMesh mesh;
        ASSERT_EQ(LoadText(mesh, dir, text, sort), 0);
        const std::vector<KXTriangle>& triangles = mesh.GetAsTriangles();
        ASSERT_EQ(triangles.size(), 1u);
        const Path3D& points = mesh.GetAllPoints();
        // The other two vertices have x = 0, so an x above 0.5 picks out the twin. It stays 0, and
        // fails the check, if neither twin was used.
        double twinX = 0;
        for (int32_t v : triangles[0].vertices)
            if (points[v].x > 0.5)
                twinX = points[v].x;
        // Sorted, "1.00001" comes before "1.00004".
        EXPECT_EQ(twinX, sort ? 1.00001 : 1.00004);
    }
}

// Too few points for a triangle is no error: the file is taken and the mesh is valid, just with an
// empty triangle list.
TEST(GeoMesh, FewerThanThreePointsGiveNoTriangles)
{
    TempDir dir;
    GeoMesh mesh;
    ASSERT_EQ(LoadText(mesh, dir, "0,0,0\n1,0,0\n"), 0);
    EXPECT_TRUE(mesh.GetAsTriangles().empty());
    EXPECT_TRUE(mesh.IsValid());
}

// A four-point survey as an editor saves it: a byte-order mark first and a blank line
// last (CR LF); it loads and gives the square's two triangles.
TEST(GeoMesh, SurveyWithByteOrderMarkAndBlankLastLineTriangulates)
{
    TempDir dir;
    GeoMesh mesh;
    ASSERT_EQ(LoadText(mesh, dir, "\xef\xbb\xbf" "0,0,1\r\n10,0,2\r\n10,10,3\r\n0,10,4\r\n\r\n"), 0);
    ASSERT_EQ(mesh.GetAllPoints().size(), 4u);
    // First and last point are checked because the two oddities sit at the ends: the mark stands
    // before the first number, the blank line after the last point.
    EXPECT_EQ(mesh.GetAllPoints()[0].x, 0.0);
    EXPECT_EQ(mesh.GetAllPoints()[3].z, 4.0);
    EXPECT_EQ(mesh.GetAsTriangles().size(), 2u);
}

// Points the triangulation cannot take are refused when set, and the mesh keeps its own.
TEST(GeoMesh, SetAllPointsRefusesWhatCannotBeTriangulated)
{
    // The limits on lattice range and spread hold for x and y; a height has to be finite and no
    // more, so 1e300 is taken. The spread is measured between the points and not from the origin,
    // which is why the grid case with x near -740000 passes: its points lie within 1000 of each
    // other.
    const struct
    {
        const char* name;
        std::vector<Point3DKX> points;
        const char* message; // null: taken
    } cases[] = {
        {"infinite x", {{0, 0, 0}, {HUGE_VAL, 5, 0}, {0, 1, 0}}, "Terrain points refused: a coordinate is no finite number"},
        {"NaN y", {{0, 0, 0}, {1, std::nan(""), 0}}, "Terrain points refused: a coordinate is no finite number"},
        {"infinite height", {{0, 0, 0}, {1, 0, -HUGE_VAL}}, "Terrain points refused: a coordinate is no finite number"},
        {"1e60", {{0, 0, 0}, {1e60, 5, 0}, {0, 1, 0}},
         "Terrain points refused: a coordinate lies beyond the lattice's exact range"},
        {"spread too far", {{0, 0, 0}, {7000, 7000, 0}, {0, 7000, 0}},
         "Terrain points refused: the points spread too far to be triangulated exactly"},
        {"spread within", {{0, 0, 0}, {6700, 6700, 0}, {0, 6700, 1e300}}, nullptr},
        {"national grid", {{-740000, -1040000, 300}, {-739000, -1040000, 301}, {-740000, -1039000, 302}}, nullptr},
    };
    for (const auto& c : cases)
    {
        TempDir dir;
        GeoMesh mesh;
        ASSERT_EQ(LoadText(mesh, dir, "0,0,0\n1,0,0\n0,1,0\n"), 0);
        Path3D points;
        points.assign(c.points.begin(), c.points.end());
        if (c.message == nullptr)
        {
            mesh.SetAllPoints(points);
            EXPECT_EQ(mesh.GetAllPoints().size(), c.points.size()) << c.name;
            // Setting points does not drop triangles a mesh already has, so the new points are
            // triangulated in a mesh that has none. The count then surely belongs to them.
            GeoMesh fresh;
            fresh.SetAllPoints(points);
            EXPECT_EQ(fresh.GetAsTriangles().size(), 1u) << c.name;
            continue;
        }
        // The failure is added after the call, so it is reached when nothing was thrown. An
        // exception of another type is not caught here and fails the test by itself.
        try
        {
            mesh.SetAllPoints(points);
            ADD_FAILURE() << c.name << " was taken";
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        // The mesh must still hold the three loaded points after the exception. Point 1 had x = 1,
        // and the triangle count shows that the old points can still be triangulated.
        ASSERT_EQ(mesh.GetAllPoints().size(), 3u) << c.name;
        EXPECT_EQ(mesh.GetAllPoints()[1].x, 1.0) << c.name;
        EXPECT_EQ(mesh.GetAsTriangles().size(), 1u) << c.name;
    }
}

TEST(GeoMesh, SettersReplacePointsButNotTriangles)
{
    TempDir dir;
    GeoMesh mesh;
    ASSERT_EQ(LoadText(mesh, dir, "0,0,0\n1,0,0\n0,1,0\n"), 0);
    ASSERT_EQ(mesh.GetAsTriangles().size(), 1u);
    Path3D points;
    points.push_back({5, 5, 5});
    // The box is computed on the path before it is handed over. Both setters carry it along with
    // the points, as the box checks below show.
    points.GetAABB(true);
    mesh.SetAllPoints(points);
    mesh.SetOutline(points);
    EXPECT_EQ(mesh.GetAllPoints().size(), 1u);
    EXPECT_EQ(mesh.GetAllPoints().box.max.x, 5);
    EXPECT_EQ(mesh.GetOutline().size(), 1u);
    EXPECT_EQ(mesh.GetOutline().box.min.y, 5);
    // One point cannot form a triangle, so this one is left from the loaded points. Whoever
    // replaces the points must not take the triangle indices as referring to the new ones.
    EXPECT_EQ(mesh.GetAsTriangles().size(), 1u);
}

TEST(GeoMesh, BaseOffsetCountsOnlyInPlanAndCopiesDoNotKeepIt)
{
    TempDir dir;
    GeoMesh mesh;
    ASSERT_EQ(LoadText(mesh, dir, "0,0,0\n2,0,0\n0,2,0\n2,2,1\n"), 0);
    // Height 5 and rotation 1.2 are stored but do not count as an offset; x or y has to differ
    // from 0, in either direction.
    mesh.SetBase(0, 0, 5, 1.2);
    EXPECT_FALSE(mesh.HasBaseOffset());
    EXPECT_EQ(mesh.GetBaseZ(), 5);
    EXPECT_EQ(mesh.GetBaseRotationZ(), 1.2);
    mesh.SetBase(0.1, 0, 0, 0);
    EXPECT_TRUE(mesh.HasBaseOffset());
    mesh.SetBase(0, -3, 0, 0);
    EXPECT_TRUE(mesh.HasBaseOffset());

    // The copy is taken while the base is at y = -3, so a base of 0 in the copy shows that it was
    // left behind. File name, points, outline and box do come along.
    const std::unique_ptr<GeoMesh> copy = mesh.Copy();
    EXPECT_FALSE(copy->HasBaseOffset());
    EXPECT_EQ(copy->GetBaseY(), 0);
    EXPECT_EQ(copy->GetFilename(), mesh.GetFilename());
    EXPECT_EQ(copy->GetAllPoints().size(), 4u);
    EXPECT_EQ(copy->GetOutline().size(), 4u);
    EXPECT_EQ(copy->GetAABB().max.z, 1);
    ASSERT_EQ(mesh.GetAsTriangles().size(), 2u) << "the copy triangulated this mesh first";
    ASSERT_EQ(copy->GetAsTriangles().size(), 2u);
    // Compared index by index, so both meshes must list the same triangles in the same order and
    // start each at the same vertex.
    for (int i = 0; i < 2; ++i)
        for (int v = 0; v < 3; ++v)
            EXPECT_EQ(copy->GetAsTriangles()[i].vertices[v], mesh.GetAsTriangles()[i].vertices[v]);
}

TEST(GeoMesh, MeshesTriangulateInParallelThreads)
{
    TempDir dir;
    std::string first, second;
    for (int i = 0; i < 3000; ++i)
    {
        // The factors scatter the points, and because 1013 and 997 are different primes no plan
        // position repeats within 3000 steps. The largest product, 2999 * 104729, is about 3.1e8
        // and still fits an int.
        first += std::to_string((i * 7919) % 1013) + "," + std::to_string((i * 104729) % 997) + ",0\n";
        second += std::to_string(i % 61) + ".25," + std::to_string((i * 31) % 89) + ".5,1\n";
    }
    GeoMesh meshes[2];
    GeoMesh alone[2];
    const std::string texts[2] = {first, second};
    for (int i = 0; i < 2; ++i)
    {
        const std::string path = dir.File("points" + std::to_string(i) + ".txt");
        KorvexTest::WriteFileBytes(path, texts[i]);
        ASSERT_EQ(meshes[i].LoadFromFile(W(path), false), 0);
        ASSERT_EQ(alone[i].LoadFromFile(W(path), false), 0);
        // The reference meshes are triangulated here, one after the other, before any thread runs.
        // The meshes used by the threads are merely loaded, so their triangles are first asked for
        // inside the threads.
        ASSERT_FALSE(alone[i].GetAsTriangles().empty());
    }
    // Each thread works on a mesh of its own; the test does not cover two threads sharing one
    // mesh. Both are joined before the results are read.
    std::thread one([&] { meshes[0].GetAsTriangles(); });
    std::thread two([&] { meshes[1].GetAsTriangles(); });
    one.join();
    two.join();
    for (int i = 0; i < 2; ++i)
    {
        const std::vector<KXTriangle>& together = meshes[i].GetAsTriangles();
        const std::vector<KXTriangle>& single = alone[i].GetAsTriangles();
        ASSERT_EQ(together.size(), single.size());
        for (std::size_t t = 0; t < single.size(); ++t)
            for (int v = 0; v < 3; ++v)
                ASSERT_EQ(together[t].vertices[v], single[t].vertices[v]);
    }
}

// Millimetres as survey files write metres: a sign, the metres, three decimals.
std::string Metres(int64_t millimetres)
{
    // Dividing the magnitude keeps the digits free of signs, and the sign is written apart so that
    // it survives when the metres are 0: -5 gives "-0.005" and -1050 gives "-1.050".
    const int64_t magnitude = millimetres < 0 ? -millimetres : millimetres;
    std::ostringstream text;
    text << (millimetres < 0 ? "-" : "") << magnitude / 1000 << '.' << magnitude % 1000 / 100
         << magnitude % 100 / 10 << magnitude % 10;
    return text.str();
}

// A survey of 40,600 points in row order, as instruments give them: 20,300 shots about
// 10 m apart over 1.4 km, each with a second shot 3 cm away (the two edges of a curb);
// x and y in millimetres, offset from the origin given.
std::string Survey(int64_t originX, int64_t originY)
{
    // A fixed seed makes each call draw the same numbers, so two surveys differ in nothing but
    // their origin. The test that compares them rests on this.
    std::mt19937 random(46);
    std::uniform_int_distribution<int64_t> jitter(-4000, 4000);
    std::uniform_real_distribution<double> direction(0.0, 2 * M_PI);
    std::uniform_int_distribution<int64_t> height(300000, 320000);
    std::string text;
    for (int64_t row = 0; row < 145; ++row)
        for (int64_t column = 0; column < 140; ++column)
        {
            // Shots stand 10000 mm apart and move by at most 4000 each, so neighbours stay at
            // least 2000 mm apart. The 30 mm pairs are thus the closest points. Each draw is a
            // statement of its own, which fixes the order of the draws.
            const int64_t x = column * 10000 + jitter(random);
            const int64_t y = row * 10000 + jitter(random);
            const double angle = direction(random);
            const int64_t z = height(random);
            const int64_t shots[2][2] = {
                {x, y}, {x + std::llround(30 * std::cos(angle)), y + std::llround(30 * std::sin(angle))}};
            for (const auto& shot : shots)
                text += Metres(originX - shot[0]) + "," + Metres(originY - shot[1]) + "," + Metres(z) + "\n";
        }
    return text;
}

// The triangles as vertex cycles started at their lowest index (orientation kept).
std::set<std::array<int32_t, 3>> Cycles(const std::vector<KXTriangle>& triangles)
{
    std::set<std::array<int32_t, 3>> cycles;
    for (const KXTriangle& t : triangles)
    {
        // Starting at the lowest index makes equal triangles equal arrays without losing the
        // direction: 5, 2, 9 becomes 2, 9, 5, while the reverse turn 5, 9, 2 becomes 2, 5, 9.
        const int first = static_cast<int>(std::min_element(t.vertices, t.vertices + 3) - t.vertices);
        cycles.insert({t.vertices[first], t.vertices[(first + 1) % 3], t.vertices[(first + 2) % 3]});
    }
    return cycles;
}

// National-grid coordinates (millions of metres) triangulate exactly as the same survey
// moved near the origin: every point kept apart, every triangle clockwise and Delaunay.
TEST(GeoMesh, NationalGridSurveyTriangulatesAsInLocalCoordinates)
{
    TempDir dir;
    const std::string national = Survey(-651000000, -1069000000);
    const std::string local = Survey(0, 0);
    GeoMesh nationalMesh;
    GeoMesh localMesh;
    ASSERT_EQ(LoadText(nationalMesh, dir, national), 0);
    ASSERT_EQ(LoadText(localMesh, dir, local), 0);
    ASSERT_EQ(nationalMesh.GetAllPoints().size(), 40600u);
    EXPECT_LT(nationalMesh.GetAllPoints()[0].x, -650000.0);

    const std::vector<KXTriangle>& triangles = nationalMesh.GetAsTriangles();
    // A triangulation of n points with h on the hull has 2n - 2 - h triangles, here 81198 - h, so
    // a count above 80000 leaves room for the hull but not for many lost points.
    ASSERT_GT(triangles.size(), 80000u);
    EXPECT_EQ(Cycles(triangles), Cycles(localMesh.GetAsTriangles()));

    // The triangles of the national mesh are checked on the local points. Both files list the
    // shots in the same order, so the indices match, and the small coordinates keep the sign of
    // the cross product exact enough to trust.
    const Path3D& points = localMesh.GetAllPoints();
    std::set<int32_t> used;
    std::string triangleLines;
    for (const KXTriangle& t : triangles)
    {
        const Point3DKX& a = points[t.vertices[0]];
        const Point3DKX& b = points[t.vertices[1]];
        const Point3DKX& c = points[t.vertices[2]];
        EXPECT_LT((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x), 0.0) << "clockwise";
        used.insert(t.vertices, t.vertices + 3);
        triangleLines += std::to_string(t.vertices[0]) + " " + std::to_string(t.vertices[1]) + " " +
                         std::to_string(t.vertices[2]) + "\n";
    }
    EXPECT_EQ(used.size(), points.size()) << "no two points merged";

    std::string lattice;
    // The points go to the script as whole lattice steps of 0.0001, so 12.345 becomes 123450 and
    // the check can work on integers.
    for (const Point3DKX& p : points)
        lattice += std::to_string(std::llround(p.x * 10000)) + " " + std::to_string(std::llround(p.y * 10000)) + "\n";
    KorvexTest::WriteFileBytes(dir.File("lattice.txt"), lattice);
    KorvexTest::WriteFileBytes(dir.File("triangles.txt"), triangleLines);
    // Needs Python at this fixed path. The script gets the points first and the triangles second,
    // and the triangle lines refer to the points by position, so neither list may be reordered.
    const KorvexTest::CommandResult check =
        KorvexTest::RunCommand({"/usr/bin/python3", KorvexTest::DataFile("geometry/delaunay_violations.py"),
                                dir.File("lattice.txt"), dir.File("triangles.txt")});
    ASSERT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(check.output, "0 " + std::to_string(triangles.size()) + " 0\n") << "violations, triangles, flat";
}

TEST(TerrainPosition, ReadsDecimalCommaAndDefaultsMissingChildren)
{
    TiXmlDocument document;
    // Each child stands for one way of reading: "2,5" is read as 2.5, "x" is no number and gives
    // 0, and the two that are missing give 0 as well.
    ASSERT_TRUE(KXXMLUtils::ParseDocument(document, "<Terrain><OffsetY>2,5</OffsetY><OffsetZ>x</OffsetZ></Terrain>"));
    const TerrainPosition position(document.RootElement());
    EXPECT_EQ(position.offsetX, 0);
    EXPECT_EQ(position.offsetY, 2.5);
    EXPECT_EQ(position.offsetZ, 0);
    EXPECT_EQ(position.rotationZ, 0);
}

TEST(TerrainPosition, WritesFourChildrenInOrderAndReadsThemBack)
{
    TiXmlDocument document;
    // The element already has a RotationZ of 9. Writing changes it in place, so it stays first,
    // and the three missing children are added behind it.
    ASSERT_TRUE(KXXMLUtils::ParseDocument(document, "<Terrain><RotationZ>9</RotationZ></Terrain>"));
    TerrainPosition position;
    position.offsetX = 1.0 / 3.0;
    position.offsetY = -2.5;
    position.offsetZ = 1234567.125;
    position.rotationZ = 0.5;
    position.ToXml(document.RootElement());
    TiXmlPrinter printer;
    // Stream printing leaves out line breaks and indentation, so the whole document can be
    // compared as one string.
    printer.SetStreamPrinting();
    document.Accept(&printer);
    EXPECT_EQ(std::string(printer.CStr()), "<Terrain><RotationZ>0.5</RotationZ><OffsetX>0.333333333333333</OffsetX>"
                                           "<OffsetY>-2.5</OffsetY><OffsetZ>1234567.125</OffsetZ></Terrain>");

    // Numbers are written with 15 significant digits, so 1/3 does not come back as the same
    // double. It is compared with the written decimal; the other three values have few digits and
    // return unchanged.
    const TerrainPosition back(document.RootElement());
    EXPECT_EQ(back.offsetX, 0.333333333333333);
    EXPECT_EQ(back.offsetY, -2.5);
    EXPECT_EQ(back.offsetZ, 1234567.125);
    EXPECT_EQ(back.rotationZ, 0.5);
}
} // namespace
