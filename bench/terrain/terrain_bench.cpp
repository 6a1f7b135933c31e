// Times the plane triangulation of the terrain mesh:
//   terrain_bench <kind> <points> <runs> [lattice file]
// kind: "random" (uniform over a 1 km square, in random order), "rows" (a square grid of
// points 1 m apart, each moved by up to 0.3 m, in row order as instruments give them) or
// "survey" (shots about 10 m apart in rows, each with a second shot 3 cm away, in
// national-grid coordinates of about -651,000 and -1,069,000 m).
// Prints the median seconds of the runs (triangulation only) and the triangle count;
// with a file, first writes the lattice coordinates the triangulation works on, so that
// a peer triangulates exactly the same points.

#include "BenchClock.h"
#include "geometry/ConvexHull.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{
std::vector<double> MakePoints(const std::string& kind, std::size_t count, double origin[2])
{
    std::mt19937 random(36);
    std::vector<double> plan;
    plan.reserve(2 * count);
    origin[0] = origin[1] = 0.0;
    if (kind == "random")
    {
        std::uniform_real_distribution<float> coordinate(0.0f, 1000.0f);
        for (std::size_t i = 0; i < 2 * count; ++i)
            plan.push_back(coordinate(random));
        return plan;
    }
    if (kind == "rows")
    {
        const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(double(count))));
        std::uniform_real_distribution<double> jitter(-0.3, 0.3);
        for (std::size_t i = 0; i < count; ++i)
        {
            plan.push_back(double(i % side) + jitter(random));
            plan.push_back(double(i / side) + jitter(random));
        }
        return plan;
    }
    // Survey shots in millimetres, each with its curb partner 3 cm away.
    const std::size_t shots = (count + 1) / 2;
    const auto perRow = static_cast<std::size_t>(std::ceil(std::sqrt(double(shots))));
    std::uniform_int_distribution<int64_t> jitter(-4000, 4000);
    std::uniform_real_distribution<double> direction(0.0, 2 * M_PI);
    for (std::size_t i = 0; i < shots && plan.size() < 2 * count; ++i)
    {
        const int64_t x = int64_t(i % perRow) * 10000 + jitter(random);
        const int64_t y = int64_t(i / perRow) * 10000 + jitter(random);
        const double angle = direction(random);
        const int64_t partner[2] = {x + std::llround(30 * std::cos(angle)), y + std::llround(30 * std::sin(angle))};
        plan.push_back(double(-651000000 - x) / 1000);
        plan.push_back(double(-1069000000 - y) / 1000);
        if (plan.size() < 2 * count)
        {
            plan.push_back(double(-651000000 - partner[0]) / 1000);
            plan.push_back(double(-1069000000 - partner[1]) / 1000);
        }
    }
    origin[0] = -651000.0 - double(perRow) * 5;
    origin[1] = -1069000.0 - double(shots / perRow) * 5;
    return plan;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: terrain_bench random|rows|survey <points> <runs> [lattice file]\n");
        return 2;
    }
    const std::string kind = argv[1];
    if (kind != "random" && kind != "rows" && kind != "survey")
    {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    const std::size_t count = std::strtoull(argv[2], nullptr, 10);
    const int runs = std::max(1, std::atoi(argv[3]));
    ConvexHullSettings settings;
    std::vector<double> plan = MakePoints(kind, count, settings.origin);
    settings.coordinates = plan.data();
    settings.count = count;
    if (argc > 4)
    {
        FILE* out = std::fopen(argv[4], "w");
        if (!out)
            return 1;
        const auto lattice = [&settings](double value, int k) {
            return std::floor(settings.multiplier * value + 0.5) -
                   std::floor(settings.multiplier * settings.origin[k] + 0.5);
        };
        for (std::size_t i = 0; i < count; ++i)
            std::fprintf(out, "%.0f %.0f\n", lattice(plan[2 * i], 0), lattice(plan[2 * i + 1], 1));
        std::fclose(out);
    }

    std::vector<double> seconds;
    std::size_t triangles = 0;
    for (int run = 0; run < runs; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        const ConvexHullResult result = BuildConvexHull(settings);
        seconds.push_back(SecondsSince(start));
        if (result.failed)
        {
            std::fprintf(stderr, "triangulation failed: %s\n", result.failure.c_str());
            return 1;
        }
        triangles = result.vertices.size() / 3;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%.6f %zu\n", seconds[seconds.size() / 2], triangles);
    return 0;
}
