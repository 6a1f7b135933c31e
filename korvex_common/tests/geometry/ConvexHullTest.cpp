// The plane triangulation: small cases with known answers, scipy as the oracle on random
// points, degenerate input, and runs in parallel threads.

#include "geometry/ConvexHull.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    double x;
    double y;
};

ConvexHullResult Triangulate(const std::vector<Plane>& points, int orientation = 1,
                             bool searchHistoryOnly = false)
{
    ConvexHullSettings settings;
    settings.coordinates = points.empty() ? nullptr : &points[0].x;
    settings.count = points.size();
    settings.orientation = orientation;
    settings.searchHistoryOnly = searchHistoryOnly;
    return BuildConvexHull(settings);
}

// The triangles as vertex cycles started at their lowest index (orientation kept).
std::set<std::array<int32_t, 3>> Cycles(const std::vector<int32_t>& vertices)
{
    std::set<std::array<int32_t, 3>> cycles;
    for (std::size_t i = 0; i + 2 < vertices.size(); i += 3)
    {
        const int32_t* v = &vertices[i];
        const int first = static_cast<int>(std::min_element(v, v + 3) - v);
        cycles.insert({v[first], v[(first + 1) % 3], v[(first + 2) % 3]});
    }
    return cycles;
}

// The orientation sum of a triangle on the input coordinates: positive when clockwise.
double OrientationSum(const std::vector<Plane>& p, const int32_t* v)
{
    const Plane& a = p[v[0]];
    const Plane& b = p[v[1]];
    const Plane& c = p[v[2]];
    return double(b.x - a.x) * (a.y + b.y) + double(c.x - b.x) * (b.y + c.y) +
           double(a.x - c.x) * (c.y + a.y);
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
    std::uniform_real_distribution<double> coordinate(-50.0, 50.0);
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
        SmallCase{"Empty", {}, {}}, SmallCase{"OnePoint", {{1, 1}}, {}},
        SmallCase{"TwoPoints", {{0, 0}, {1, 1}}, {}},
        SmallCase{"Triangle", {{0, 0}, {2, 0}, {0, 3}}, {{0, 1, 2}}},
        // Cocircular: either diagonal would do; the insertion order picks 0-2.
        SmallCase{"UnitSquare", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 1, 2}, {0, 2, 3}}},
        // 1.00001 and 1.00004 fall on lattice value 10000: only the first is a vertex.
        SmallCase{"RepeatedLatticePoint", {{0, 0}, {1.00001, 0}, {0, 1}, {1.00004, 0}}, {{0, 1, 2}}},
        SmallCase{"CentreOfTriangle", {{0, 0}, {4, 0}, {0, 4}, {1, 1}}, {{0, 1, 3}, {0, 2, 3}, {1, 2, 3}}},
        SmallCase{"Collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 5}}, {}},
        // Points 5, 6 and 3 lie on the bottom edge of the hull in this order of insertion:
        // the hull has a facet over the three of them, which is no triangle (scipy's
        // triangles).
        SmallCase{"CollinearPointsOnTheHull",
                  {{4, 14}, {19, 0}, {13, 3}, {11, 0}, {8, 7}, {0, 0}, {3, 0}, {9, 10}, {6, 10}, {6, 4}},
                  {{0, 5, 8},
                   {0, 7, 8},
                   {1, 2, 3},
                   {1, 2, 7},
                   {2, 3, 9},
                   {2, 4, 7},
                   {2, 4, 9},
                   {3, 6, 9},
                   {4, 7, 8},
                   {4, 8, 9},
                   {5, 6, 9},
                   {5, 8, 9}}}),
    [](const ::testing::TestParamInfo<SmallCase>& info) { return info.param.name; });

TEST(ConvexHull, RefusesDimensionsItCannotLift)
{
    const double coordinates[8] = {0, 0, 0, 0, 1, 1, 1, 1};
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

// Exact predicates on whole lattice coordinates (below 2^31 here), independent of the
// triangulation's own arithmetic.
using Wide = __int128;

Wide Orient(const Plane& a, const Plane& b, const Plane& c)
{
    return Wide(int64_t(b.x - a.x)) * int64_t(c.y - a.y) - Wide(int64_t(b.y - a.y)) * int64_t(c.x - a.x);
}

// Positive when d lies inside the circle through a, b, c (counter-clockwise).
Wide InCircle(const Plane& a, const Plane& b, const Plane& c, const Plane& d)
{
    const Plane p[3] = {a, b, c};
    Wide m[3][3];
    for (int i = 0; i < 3; ++i)
    {
        const Wide x = int64_t(p[i].x - d.x);
        const Wide y = int64_t(p[i].y - d.y);
        m[i][0] = x;
        m[i][1] = y;
        m[i][2] = x * x + y * y;
    }
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Twice the area of the convex hull of the points (monotone chain).
Wide HullArea(std::vector<Plane> points)
{
    std::sort(points.begin(), points.end(),
              [](const Plane& a, const Plane& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    std::vector<Plane> hull;
    for (int pass = 0; pass < 2; ++pass)
    {
        const std::size_t start = hull.size();
        for (const Plane& p : points)
        {
            while (hull.size() >= start + 2 && Orient(hull[hull.size() - 2], hull.back(), p) <= 0)
                hull.pop_back();
            hull.push_back(p);
        }
        hull.pop_back();
        std::reverse(points.begin(), points.end());
    }
    Wide area = 0;
    for (std::size_t i = 0; i < hull.size(); ++i)
    {
        const Plane& a = hull[i];
        const Plane& b = hull[(i + 1) % hull.size()];
        area += Wide(int64_t(a.x)) * int64_t(b.y) - Wide(int64_t(b.x)) * int64_t(a.y);
    }
    return area;
}

// Empty when the triangles (on whole coordinates, multiplier 1) are a Delaunay
// triangulation of the points' hull: none flat, none with a point inside its circle, and
// together as large as the hull.
std::string DelaunayFault(const std::vector<Plane>& points, const std::vector<int32_t>& vertices)
{
    Wide area = 0;
    for (std::size_t i = 0; i + 2 < vertices.size(); i += 3)
    {
        Plane a = points[vertices[i]], b = points[vertices[i + 1]], c = points[vertices[i + 2]];
        Wide o = Orient(a, b, c);
        if (o == 0)
            return "a flat triangle";
        if (o < 0)
        {
            std::swap(a, b);
            o = -o;
        }
        area += o;
        for (const Plane& d : points)
            if (InCircle(a, b, c, d) > 0)
                return "a point inside the circle of triangle " + std::to_string(i / 3);
    }
    if (area != HullArea(points))
        return "the triangles do not cover the hull";
    return "";
}

// Beyond the range the triangulation computes exactly it refuses the points, instead of
// answering triangles that are wrong (a square with an edge's midpoint gave 3, then 2,
// then 1 triangle as it grew, without failing): coordinates that are no numbers,
// lattice values no double holds, and a spread whose lifted coordinate (the sum of the
// squared differences) reaches 2^53.
TEST(ConvexHull, RefusesWhatItCannotComputeExactly)
{
    const double e26 = 67108864.0; // 2^26
    struct Case
    {
        const char* name;
        std::vector<Plane> points;
        double multiplier;
        const char* failure; // null: triangulated
    };
    const auto squareWithMidpoint = [](double side, double x, double y) {
        return std::vector<Plane>{
            {x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}, {x + side / 2, y}};
    };
    const Case cases[] = {
        {"infinite", {{0, 0}, {1, 0}, {HUGE_VAL, 1}}, 10000, "a coordinate is no finite number"},
        {"minus infinite", {{0, 0}, {1, -HUGE_VAL}, {0, 1}}, 10000, "a coordinate is no finite number"},
        {"NaN", {{0, 0}, {1, 0}, {0, std::nan("")}}, 10000, "a coordinate is no finite number"},
        {"square at 1e300", squareWithMidpoint(1e300, 0, 0), 10000,
         "a coordinate lies beyond the lattice's exact range"},
        {"far from the origin", squareWithMidpoint(1, 1e12, 0), 10000,
         "a coordinate lies beyond the lattice's exact range"},
        {"square of side 2^26", squareWithMidpoint(e26, 0, 0), 1,
         "the points spread too far to be triangulated exactly"},
        {"long strip",
         {{0, 0}, {95e6, 0}, {95e6, 1}, {0, 1}},
         1,
         "the points spread too far to be triangulated exactly"},
        {"square of side 2^26 - 2", squareWithMidpoint(e26 - 2, 0, 0), 1, nullptr},
        {"square of 6710 units on the lattice", squareWithMidpoint(6710, 0, 0), 10000, nullptr},
        {"square of 6711 units on the lattice", squareWithMidpoint(6711, 0, 0), 10000,
         "the points spread too far to be triangulated exactly"},
        {"national grid coordinates", squareWithMidpoint(10, -740000.5, -1040000.25), 10000, nullptr},
    };
    const Plane nationalGridOrigin{-740000.5, -1040000.25};
    for (const Case& c : cases)
    {
        ConvexHullSettings settings;
        settings.coordinates = &c.points[0].x;
        settings.count = c.points.size();
        settings.multiplier = c.multiplier;
        if (c.points[0].x == nationalGridOrigin.x)
        {
            settings.origin[0] = nationalGridOrigin.x;
            settings.origin[1] = nationalGridOrigin.y;
        }
        const ConvexHullResult result = BuildConvexHull(settings);
        const char* problem = ConvexHullInputProblem(settings);
        if (c.failure != nullptr)
        {
            EXPECT_TRUE(result.failed) << c.name;
            EXPECT_EQ(result.failure, c.failure) << c.name;
            EXPECT_STREQ(problem, c.failure) << c.name;
            EXPECT_TRUE(result.vertices.empty()) << c.name;
        }
        else
        {
            EXPECT_FALSE(result.failed) << c.name << ": " << result.failure;
            EXPECT_EQ(problem, nullptr) << c.name;
            EXPECT_EQ(result.vertices.size(), 9u) << c.name << ": the midpoint's three triangles";
        }
    }
    ConvexHullSettings noOrigin;
    noOrigin.origin[1] = HUGE_VAL;
    EXPECT_TRUE(BuildConvexHull(noOrigin).failed);
}

// At the largest spread it takes, cocircular input (lattice points of one circle and a
// grid of odd spacing) still gives exact Delaunay triangles, checked with whole-number
// predicates.
TEST(ConvexHull, CocircularInputAtTheLargestSpreadIsExact)
{
    // Every lattice point of the circle of radius 5525 (5^2 * 13 * 17), spread to a box
    // just within the limit, and a 6 x 6 grid as wide.
    std::vector<Plane> circle;
    const int64_t r = 5525;
    for (int64_t x = -r; x <= r; ++x)
    {
        const int64_t y2 = r * r - x * x;
        const int64_t y = static_cast<int64_t>(std::llround(std::sqrt(double(y2))));
        if (y * y == y2)
        {
            circle.push_back({double(x), double(y)});
            if (y != 0)
                circle.push_back({double(x), double(-y)});
        }
    }
    ASSERT_GT(circle.size(), 100u);
    const double largest = 67108863.0; // 2^26 - 1: twice its square stays below 2^53
    const double spread = std::floor(largest / (2 * r));
    for (Plane& p : circle)
        p = {p.x * spread + 12345, p.y * spread - 777};
    std::vector<Plane> grid;
    const double step = std::floor(largest / 5);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            grid.push_back({i * step + 3, j * step - 5});
    for (const std::vector<Plane>* points : {&circle, &grid})
    {
        ConvexHullSettings settings;
        settings.coordinates = &(*points)[0].x;
        settings.count = points->size();
        settings.multiplier = 1;
        const ConvexHullResult result = BuildConvexHull(settings);
        ASSERT_FALSE(result.failed) << result.failure;
        EXPECT_EQ(DelaunayFault(*points, result.vertices), "") << points->size() << " points";
    }
}

// Lattice coordinates as the triangulation sees them, for scipy.
void WriteLattice(const std::vector<Plane>& points, const std::string& path)
{
    std::ofstream out(path);
    for (const Plane& p : points)
        out << std::floor(10000.0 * p.x + 0.5) << ' ' << std::floor(10000.0 * p.y + 0.5) << '\n';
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
            points.push_back({double(i), double(j)});
    for (int i = 0; i < 200; ++i)
        points.push_back({0.5 + i * 0.125, 0.5 + i * 0.125});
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
        line.push_back({double(i), double(2 * i)});
    const ConvexHullResult collinear = Triangulate(line);
    EXPECT_FALSE(collinear.failed) << collinear.failure;
    EXPECT_TRUE(collinear.vertices.empty());
}

// Points are located by a walk from a point inserted near them; the triangles are those
// of the search through the hull's history, on orders that make that search slow and on
// cocircular grids, whose diagonals the insertion order decides. (Each order is a test of its
// own: the search is slow by design, under the sanitizers most of all.)
enum class WalkOrder
{
    JitteredGridInRows,
    GridInRows,
    GridInASnake,
    GridInColumns,
    JitteredGridShuffled,
    GridWithRepeats,
    Random,
};

std::vector<Plane> PointsInOrder(WalkOrder order)
{
    std::mt19937 random(46);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::vector<Plane> jittered, grid, snake, columns;
    for (int i = 0; i < 60; ++i)
        for (int j = 0; j < 60; ++j)
        {
            jittered.push_back({j + jitter(random), i + jitter(random)});
            grid.push_back({double(j), double(i)});
            snake.push_back({double(i % 2 ? 59 - j : j), double(i)});
            columns.push_back({double(i), double(j) * 0.5});
        }
    switch (order)
    {
    case WalkOrder::JitteredGridInRows:
        return jittered;
    case WalkOrder::GridInRows:
        return grid;
    case WalkOrder::GridInASnake:
        return snake;
    case WalkOrder::GridInColumns:
        return columns;
    case WalkOrder::JitteredGridShuffled:
        std::shuffle(jittered.begin(), jittered.end(), random);
        return jittered;
    case WalkOrder::GridWithRepeats:
        for (int i = 0; i < 300; ++i)
            grid.push_back(grid[static_cast<std::size_t>(i * 11) % 3600]);
        return grid;
    case WalkOrder::Random:
        return RandomPoints(5000, 46);
    }
    return {};
}

class TheWalk : public ::testing::TestWithParam<WalkOrder>
{
};

TEST_P(TheWalk, GivesTheHistorySearchsTriangles)
{
    const std::vector<Plane> points = PointsInOrder(GetParam());
    const ConvexHullResult walked = Triangulate(points);
    const ConvexHullResult searched = Triangulate(points, 1, true);
    ASSERT_FALSE(walked.failed) << walked.failure;
    ASSERT_FALSE(searched.failed) << searched.failure;
    ASSERT_GT(walked.vertices.size(), 3 * points.size());
    EXPECT_EQ(Cycles(walked.vertices), Cycles(searched.vertices));
    EXPECT_EQ(walked.vertices.size(), searched.vertices.size());
}

const char* NameOf(WalkOrder order)
{
    static const char* const names[] = {
        "JitteredGridInRows",   "GridInRows",      "GridInASnake", "GridInColumns",
        "JitteredGridShuffled", "GridWithRepeats", "Random"};
    return names[static_cast<int>(order)];
}

void PrintTo(WalkOrder order, std::ostream* out)
{
    *out << NameOf(order);
}

std::string WalkOrderName(const ::testing::TestParamInfo<WalkOrder>& info)
{
    return NameOf(info.param);
}

INSTANTIATE_TEST_SUITE_P(ConvexHull, TheWalk,
                         ::testing::Values(WalkOrder::JitteredGridInRows, WalkOrder::GridInRows,
                                           WalkOrder::GridInASnake, WalkOrder::GridInColumns,
                                           WalkOrder::JitteredGridShuffled, WalkOrder::GridWithRepeats,
                                           WalkOrder::Random),
                         WalkOrderName);

// A million random points (those of the terrain benchmark): every triangle clockwise,
// none flat.
TEST(ConvexHull, AMillionRandomPointsGiveNoFlatTriangle)
{
    std::mt19937 random(36);
    std::uniform_real_distribution<float> coordinate(0.0f, 1000.0f);
    std::vector<Plane> points(1000000);
    for (Plane& p : points)
        p = {coordinate(random), coordinate(random)};
    const ConvexHullResult result = Triangulate(points);
    ASSERT_FALSE(result.failed) << result.failure;
    ASSERT_GT(result.vertices.size(), 3u * 1999000u);
    std::size_t flat = 0, counterClockwise = 0;
    for (std::size_t i = 0; i < result.vertices.size(); i += 3)
    {
        const Plane& a = points[result.vertices[i]];
        const Plane& b = points[result.vertices[i + 1]];
        const Plane& c = points[result.vertices[i + 2]];
        const auto lattice = [](double v) { return std::floor(10000.0 * v + 0.5); };
        const double area = (lattice(b.x) - lattice(a.x)) * (lattice(c.y) - lattice(a.y)) -
                            (lattice(b.y) - lattice(a.y)) * (lattice(c.x) - lattice(a.x));
        flat += area == 0;
        counterClockwise += area > 0;
    }
    EXPECT_EQ(flat, 0u);
    EXPECT_EQ(counterClockwise, 0u);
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
