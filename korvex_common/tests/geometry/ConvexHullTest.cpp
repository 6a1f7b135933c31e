// The plane triangulation: small cases with known answers, scipy as the oracle on random
// points, degenerate input, and runs in parallel threads.

#include "geometry/ConvexHull.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace
{
using Triple = std::array<int32_t, 3>;

struct Plane
{
    float x;
    float y;
};

ConvexHullResult Triangulate(const std::vector<Plane>& points, int orientation = 1)
{
    ConvexHullSettings settings;
    settings.coordinates = points.empty() ? nullptr : &points[0].x;
    settings.count = points.size();
    settings.orientation = orientation;
    return BuildConvexHull(settings);
}

// The orientation sum of a triangle on the input coordinates: positive when clockwise.
double OrientationSum(const std::vector<Plane>& p, const int32_t* v)
{
    const Plane& a = p[v[0]];
    const Plane& b = p[v[1]];
    const Plane& c = p[v[2]];
    return double(b.x - a.x) * (a.y + b.y) + double(c.x - b.x) * (b.y + c.y) + double(a.x - c.x) * (c.y + a.y);
}

std::set<Triple> SortedTriples(const std::vector<int32_t>& vertices)
{
    std::set<Triple> triples;
    for (std::size_t i = 0; i + 2 < vertices.size(); i += 3)
    {
        Triple t{vertices[i], vertices[i + 1], vertices[i + 2]};
        std::sort(t.begin(), t.end());
        triples.insert(t);
    }
    return triples;
}

std::vector<Plane> RandomPoints(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-50.0f, 50.0f);
    std::vector<Plane> points(count);
    for (Plane& p : points)
        p = {coordinate(random), coordinate(random)};
    return points;
}

struct SmallCase
{
    const char* name;
    std::vector<Plane> points;
    std::set<Triple> triangles;
};

// Test output names a case by its name, never by the bytes of its fields.
void PrintTo(const SmallCase& c, std::ostream* out)
{
    *out << c.name;
}

class SmallInputs : public ::testing::TestWithParam<SmallCase>
{
};

TEST_P(SmallInputs, GiveTheKnownTrianglesInBothOrientations)
{
    const SmallCase& c = GetParam();
    for (int orientation : {1, -1})
    {
        const ConvexHullResult result = Triangulate(c.points, orientation);
        ASSERT_FALSE(result.failed) << result.failure;
        ASSERT_EQ(result.vertices.size() % 3, 0u);
        EXPECT_EQ(SortedTriples(result.vertices), c.triangles);
        EXPECT_EQ(result.vertices.size(), 3 * c.triangles.size()) << "a triangle came twice";
        for (std::size_t i = 0; i < result.vertices.size(); i += 3)
        {
            const double sum = OrientationSum(c.points, &result.vertices[i]);
            if (orientation == 1)
                EXPECT_GT(sum, 0.0);
            else
                EXPECT_LT(sum, 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ConvexHull, SmallInputs,
    ::testing::Values(
        SmallCase{"Empty", {}, {}},
        SmallCase{"OnePoint", {{1, 1}}, {}},
        SmallCase{"TwoPoints", {{0, 0}, {1, 1}}, {}},
        SmallCase{"Triangle", {{0, 0}, {2, 0}, {0, 3}}, {{0, 1, 2}}},
        // Cocircular: either diagonal would do; the insertion order picks 0-2.
        SmallCase{"UnitSquare", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 1, 2}, {0, 2, 3}}},
        // 1.00001 and 1.00004 fall on lattice value 10000: only the first is a vertex.
        SmallCase{"RepeatedLatticePoint", {{0, 0}, {1.00001f, 0}, {0, 1}, {1.00004f, 0}}, {{0, 1, 2}}},
        SmallCase{"CentreOfTriangle", {{0, 0}, {4, 0}, {0, 4}, {1, 1}}, {{0, 1, 3}, {0, 2, 3}, {1, 2, 3}}},
        SmallCase{"Collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 5}}, {}}),
    [](const ::testing::TestParamInfo<SmallCase>& info) { return info.param.name; });

TEST(ConvexHull, RefusesDimensionsItCannotLift)
{
    const float coordinates[8] = {0, 0, 0, 0, 1, 1, 1, 1};
    for (int dimension : {0, 4})
    {
        ConvexHullSettings settings;
        settings.dimension = dimension;
        settings.coordinates = coordinates;
        settings.count = 2;
        const ConvexHullResult result = BuildConvexHull(settings);
        EXPECT_TRUE(result.failed) << dimension;
        EXPECT_FALSE(result.failure.empty());
        EXPECT_TRUE(result.vertices.empty());
    }
}

// Lattice coordinates as the triangulation sees them, for scipy.
void WriteLattice(const std::vector<Plane>& points, const std::string& path)
{
    std::ofstream out(path);
    for (const Plane& p : points)
        out << std::floor(double(10000.0f * p.x) + 0.5) << ' ' << std::floor(double(10000.0f * p.y) + 0.5) << '\n';
}

TEST(ConvexHull, RandomPointsGiveScipysDelaunayTriangles)
{
    const std::vector<Plane> points = RandomPoints(2000, 36);
    const ConvexHullResult result = Triangulate(points);
    ASSERT_FALSE(result.failed) << result.failure;

    KorvexTest::TempDir dir;
    WriteLattice(points, dir.File("points.txt"));
    const KorvexTest::CommandResult scipy = KorvexTest::RunCommand(
        {"/usr/bin/python3", KorvexTest::DataFile("geometry/scipy_delaunay.py"), dir.File("points.txt")});
    ASSERT_EQ(scipy.exitCode, 0) << scipy.output;

    std::set<Triple> expected;
    std::size_t hull = 0;
    std::istringstream lines(scipy.output);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        if (line.rfind("hull ", 0) == 0)
        {
            fields.ignore(5);
            fields >> hull;
            continue;
        }
        Triple t{};
        fields >> t[0] >> t[1] >> t[2];
        expected.insert(t);
    }
    ASSERT_GT(hull, 2u);
    EXPECT_EQ(SortedTriples(result.vertices), expected);
    EXPECT_EQ(result.vertices.size() / 3, 2 * points.size() - 2 - hull);
    for (std::size_t i = 0; i < result.vertices.size(); i += 3)
        EXPECT_GT(OrientationSum(points, &result.vertices[i]), 0.0);
}

TEST(ConvexHull, DegenerateInputGivesNoFlatTriangle)
{
    // A grid (many cocircular quadruples), points on one line, and repeats.
    std::vector<Plane> points;
    for (int i = 0; i < 30; ++i)
        for (int j = 0; j < 30; ++j)
            points.push_back({float(i), float(j)});
    for (int i = 0; i < 200; ++i)
        points.push_back({0.5f + i * 0.125f, 0.5f + i * 0.125f});
    const std::size_t distinct = points.size();
    for (std::size_t i = 0; i < 100; ++i)
        points.push_back(points[i * 7]);

    const ConvexHullResult result = Triangulate(points);
    ASSERT_FALSE(result.failed) << result.failure;
    ASSERT_FALSE(result.vertices.empty());
    std::set<int32_t> used;
    for (std::size_t i = 0; i < result.vertices.size(); i += 3)
    {
        EXPECT_GT(OrientationSum(points, &result.vertices[i]), 0.0) << "triangle " << i / 3;
        used.insert(result.vertices.begin() + i, result.vertices.begin() + i + 3);
    }
    EXPECT_LT(*used.rbegin(), int32_t(distinct)) << "a repeat became a vertex";
    // Euler on a triangulated square region: the area of the triangles is the square's.
    double area = 0;
    for (std::size_t i = 0; i < result.vertices.size(); i += 3)
        area += OrientationSum(points, &result.vertices[i]) / 2;
    EXPECT_NEAR(area, 29.0 * 29.0, 1e-6);

    std::vector<Plane> line;
    for (int i = 0; i < 500; ++i)
        line.push_back({float(i), float(2 * i)});
    const ConvexHullResult collinear = Triangulate(line);
    EXPECT_FALSE(collinear.failed) << collinear.failure;
    EXPECT_TRUE(collinear.vertices.empty());
}

TEST(ConvexHull, ParallelRunsMatchSingleRuns)
{
    const std::vector<Plane> first = RandomPoints(20000, 1);
    const std::vector<Plane> second = RandomPoints(20000, 2);
    const ConvexHullResult alone1 = Triangulate(first);
    const ConvexHullResult alone2 = Triangulate(second);
    ConvexHullResult together1, together2;
    std::thread one([&] { together1 = Triangulate(first); });
    std::thread two([&] { together2 = Triangulate(second); });
    one.join();
    two.join();
    ASSERT_FALSE(alone1.vertices.empty());
    ASSERT_FALSE(alone2.vertices.empty());
    EXPECT_EQ(together1.vertices, alone1.vertices);
    EXPECT_EQ(together2.vertices, alone2.vertices);
}
} // namespace
