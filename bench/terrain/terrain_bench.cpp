// Times the plane triangulation of the terrain mesh on random points:
//   terrain_bench <points> <runs> [lattice file]
// prints the median seconds of the runs (triangulation only) and the triangle count;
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
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: terrain_bench <points> <runs> [lattice file]\n");
        return 2;
    }
    const std::size_t count = std::strtoull(argv[1], nullptr, 10);
    const int runs = std::max(1, std::atoi(argv[2]));
    std::mt19937 random(36);
    // A survey of 1 km square in metres: the lattice (0.1 mm) keeps points apart.
    std::uniform_real_distribution<float> coordinate(0.0f, 1000.0f);
    std::vector<float> plan(2 * count);
    for (float& value : plan)
        value = coordinate(random);

    ConvexHullSettings settings;
    settings.coordinates = plan.data();
    settings.count = count;
    if (argc > 3)
    {
        FILE* out = std::fopen(argv[3], "w");
        if (!out)
            return 1;
        for (std::size_t i = 0; i < count; ++i)
            std::fprintf(out, "%.0f %.0f\n", std::floor(double(settings.multiplier * plan[2 * i]) + 0.5),
                         std::floor(double(settings.multiplier * plan[2 * i + 1]) + 0.5));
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
