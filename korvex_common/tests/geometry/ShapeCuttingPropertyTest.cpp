// Random convex prisms cut by random planes: both sides must come back closed, with
// volumes that add up to the whole and that match scipy's convex hulls of their points.

#include "ShapeTestSupport.h"
#include "TestSupport.h"
#include "geometry/ShapeClosing.h"
#include "geometry/ShapeCutting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace ShapeTest;
using namespace Vec3;

namespace
{
// Counts accepted cases, not draws: rejected planes are drawn again, so the volume script always
// receives three lines for each of the 300 cases.
constexpr int CaseCount = 300;
// Well-conditioned cuts: every vertex lies clearly off the plane, and no edge runs
// nearly along it (its crossing points would crowd into spikes and straight points).
constexpr double MinVertexDistance = 10 * ThermalEpsilon;
constexpr double MinEdgeSlope = 10 * ThermalAlpha;

// Debian's python3 carries python3-scipy (the PATH may name another interpreter).
const char* const ScipyPython = "/usr/bin/python3";
// Reads one solid per line as flat x y z triples and prints one volume per line in the same order.
// repr keeps every digit a double needs to read back unchanged.
const char* const HullVolumes = R"(
import sys
from scipy.spatial import ConvexHull
# All input first: the caller writes it whole before it reads the answer.
volumes = []
for line in sys.stdin.read().splitlines():
    values = [float(v) for v in line.split()]
    points = [values[i:i + 3] for i in range(0, len(values), 3)]
    volumes.append(repr(ConvexHull(points).volume))
print("\n".join(volumes))
)";

// The edges are held apart from the faces so that WellConditioned can test each one once, though
// two faces share it.
struct Prism
{
    Shape3D shape;
    std::vector<Point3DKX> vertices;
    std::vector<std::pair<Point3DKX, Point3DKX>> edges;
};

// A convex polygon on a circle, extruded along a slanted direction, turned and moved.
Prism RandomPrism(std::mt19937& random)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Gives 3 to 9 sides: a draw of 0.5 makes 3 + 3 = 6.
    const int sides = 3 + static_cast<int>(unit(random) * 7);
    std::vector<double> angles;
    // Draws all angles again until each gap lies between 0.1 and Pi - 0.1. The lower bound avoids
    // tiny sides. The upper one keeps the circle's centre inside the polygon, which the outward
    // test for the side normals below relies on.
    for (bool spread = false; !spread;)
    {
        angles.clear();
        for (int i = 0; i < sides; ++i)
            angles.push_back(unit(random) * 2 * Pi);
        std::sort(angles.begin(), angles.end());
        spread = true;
        for (int i = 0; i < sides; ++i)
        {
            // The last gap wraps round: for angles 1, 3 and 5 it is 1 + 6.283 - 5 = 2.283.
            const double gap = i + 1 < sides ? angles[i + 1] - angles[i] : angles[0] + 2 * Pi - angles[i];
            spread = spread && gap > 0.1 && gap < Pi - 0.1;
        }
    }
    const double radius = 0.5 + 1.5 * unit(random);
    // The z part is at least 0.3, so the prism never becomes flat however far it slants.
    const Point3DKX along{unit(random) - 0.5, unit(random) - 0.5, 0.3 + 1.7 * unit(random)};

    // A random rotation from a random unit quaternion, and a random offset.
    std::normal_distribution<double> gauss;
    double q[4] = {gauss(random), gauss(random), gauss(random), gauss(random)};
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // The matrix below is a rotation only for a unit quaternion; otherwise it would distort the
    // prism.
    for (double& v : q)
        v /= norm;
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                         2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                         2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    const Point3DKX offset{4 * unit(random) - 2, 4 * unit(random) - 2, 4 * unit(random) - 2};
    const auto turn = [&m](const Point3DKX& p) {
        return Point3DKX{m[0] * p.x + m[1] * p.y + m[2] * p.z, m[3] * p.x + m[4] * p.y + m[5] * p.z,
                         m[6] * p.x + m[7] * p.y + m[8] * p.z};
    };
    const auto place = [&](const Point3DKX& p) { return Add(turn(p), offset); };

    Prism prism;
    std::vector<Point3DKX> bottom, top;
    for (double angle : angles)
    {
        const Point3DKX p{radius * std::cos(angle), radius * std::sin(angle), 0};
        bottom.push_back(place(p));
        top.push_back(place(Add(p, along)));
    }
    prism.vertices = bottom;
    prism.vertices.insert(prism.vertices.end(), top.begin(), top.end());

    // Directions are only turned, while points are also moved by the offset. Up stays
    // perpendicular to the base even when the axis slants.
    const Point3DKX axis = turn(along), up = turn({0, 0, 1});
    Poly3D bottomFace, topFace;
    bottomFace.normal = Scale(up, -1);
    topFace.normal = up;
    for (int i = 0; i < sides; ++i)
    {
        const int next = (i + 1) % sides;
        // The angles rise, so the top runs counterclockwise seen from above. The bottom is listed
        // backwards to run counterclockwise seen from below, the side its normal faces.
        bottomFace.outline.push_back(bottom[sides - 1 - i]);
        topFace.outline.push_back(top[i]);
        // The side normal is perpendicular to the base edge and the extrusion, facing out.
        Point3DKX normal = Cross(Sub(bottom[next], bottom[i]), axis);
        // Runs from the base centre to a corner. The centre lies inside the polygon, so this has a
        // positive part along the outward normal of each side that meets the corner.
        const Point3DKX outwards = Sub(bottom[i], place({0, 0, 0}));
        if (Dot(normal, outwards) < 0)
            normal = Scale(normal, -1);
        prism.shape.faces.push_back(MakeFace(normal, {bottom[i], bottom[next], top[next], top[i]}));
        prism.edges.push_back({bottom[i], bottom[next]});
        prism.edges.push_back({top[i], top[next]});
        prism.edges.push_back({bottom[i], top[i]});
    }
    prism.shape.faces.push_back(bottomFace);
    prism.shape.faces.push_back(topFace);
    return prism;
}

// Expects a unit normal: only then is d a distance and the edge product the sine of the angle
// between edge and plane. Vertices must lie on both sides, because the test demands one solid from
// each.
bool WellConditioned(const Prism& prism, const Point3DKX& point, const Point3DKX& normal)
{
    bool behind = false, front = false;
    for (const Point3DKX& v : prism.vertices)
    {
        const double d = Dot(Sub(v, point), normal);
        if (std::fabs(d) < MinVertexDistance)
            return false;
        (d < 0 ? behind : front) = true;
    }
    for (const auto& [from, to] : prism.edges)
        if (std::fabs(Dot(Normalize(Sub(to, from)), normal)) < MinEdgeSlope)
            return false;
    return behind && front;
}

// Writes a solid as one line for HullVolumes. Corners repeat once for every face that meets there,
// which leaves the hull unchanged. 17 significant digits bring each double back exactly.
std::string PointsLine(const Shape3D& shape)
{
    std::ostringstream line;
    line.precision(17);
    for (const Poly3D& face : shape.faces)
        for (const Point3DKX& p : face.outline)
            line << p.x << ' ' << p.y << ' ' << p.z << ' ';
    line << '\n';
    return line.str();
}

// Holds the measured volumes until the hulls of all cases are computed together after the loop.
struct CutCase
{
    double whole;
    double behind;
    double front;
};

TEST(ShapeCuttingPropertyTest, ConvexPrismsCutByPlanesKeepTheirVolume)
{
    // The fixed seed repeats the same cases on each run with the same standard library, so a case
    // number in a failure can be found again.
    std::mt19937 random(35);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> gauss;
    std::vector<CutCase> cases;
    std::string hullInput;

    while (cases.size() < CaseCount)
    {
        const Prism prism = RandomPrism(random);
        Point3DKX point, normal;
        // Keeps the prism and redraws only the plane until it cuts cleanly.
        do
        {
            // A point inside the prism: a random mixture of its vertices.
            point = Point3DKX{};
            double weights = 0;
            for (const Point3DKX& v : prism.vertices)
            {
                const double weight = unit(random);
                point = Add(point, Scale(v, weight));
                weights += weight;
            }
            // Dividing by the sum of the weights makes this a weighted mean of the vertices, which
            // cannot leave a convex solid.
            point = Scale(point, 1.0 / weights);
            normal = Normalize({gauss(random), gauss(random), gauss(random)});
        } while (!WellConditioned(prism, point, normal));

        std::vector<Shape3D> behind, front;
        // The normal is stretched to a length between 0.5 and 1.5, so the cut must not depend on a
        // unit normal.
        ASSERT_TRUE(CutShape(prism.shape, point, Scale(normal, 0.5 + unit(random)), behind, &front));
        const std::string where = "case " + std::to_string(cases.size());
        ASSERT_EQ(behind.size(), 1u) << where;
        ASSERT_EQ(front.size(), 1u) << where;
        EXPECT_TRUE(IsClosed(behind[0])) << where;
        EXPECT_TRUE(IsClosed(front[0])) << where;

        const CutCase cut{ShapeVolume(prism.shape), ShapeVolume(behind[0]), ShapeVolume(front[0])};
        EXPECT_GT(cut.behind, 0) << where;
        EXPECT_GT(cut.front, 0) << where;
        // The tolerance grows with the prism, since rounding errors grow with the volume too.
        EXPECT_NEAR(cut.behind + cut.front, cut.whole, 1e-9 * cut.whole) << where;
        cases.push_back(cut);
        // The order whole, behind, front must match the order in which the answers are read below.
        hullInput += PointsLine(prism.shape) + PointsLine(behind[0]) + PointsLine(front[0]);
    }

    // One interpreter run serves all cases, which saves starting Python and loading scipy 300
    // times.
    const KorvexTest::CommandResult hulls = KorvexTest::RunCommand({ScipyPython, "-c", HullVolumes}, hullInput);
    ASSERT_EQ(hulls.exitCode, 0) << hulls.output;
    std::istringstream volumes(hulls.output);
    for (size_t i = 0; i < cases.size(); ++i)
    {
        double whole = 0, behind = 0, front = 0;
        ASSERT_TRUE(volumes >> whole >> behind >> front) << "scipy gave too few volumes";
        // Hulls use points alone, so they check the volumes independently of face normals and
        // outline order. The parts are also held to the tolerance of the whole, which a thin slice
        // could hardly meet by its own volume.
        EXPECT_NEAR(cases[i].whole, whole, 1e-9 * whole) << "case " << i;
        EXPECT_NEAR(cases[i].behind, behind, 1e-9 * whole) << "case " << i;
        EXPECT_NEAR(cases[i].front, front, 1e-9 * whole) << "case " << i;
    }
}
} // namespace
