// A thermal export of 10,000 shapes from JSON to XML: two-layer walls with boundary
// conditions on a grid, every twentieth one L-shaped, all cut by one horizontal plane.
// Reports the time of GeometryConvertor::Run and the process's peak memory.

#include "geometry/GeometryConvertor.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <sys/resource.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace
{
constexpr int ShapeCount = 10000;
// Shapes per row of the grid: 10,000 shapes make 100 rows.
constexpr int Columns = 100;

using Plan = std::vector<std::array<double, 2>>;

Json::Value Point(double x, double y, double z)
{
    Json::Value point;
    point["x"] = x;
    point["y"] = y;
    point["z"] = z;
    return point;
}

// The outline keeps the order given, so the caller must list the points to suit the normal:
// counter-clockwise as seen from the side it points to.
Json::Value Face(double nx, double ny, double nz, const std::vector<std::array<double, 3>>& outline)
{
    Json::Value face;
    face["normal"] = Point(nx, ny, nz);
    for (const auto& p : outline)
        face["outline"].append(Point(p[0], p[1], p[2]));
    return face;
}

// A prism over a counter-clockwise plan from height 0 to 3, moved by (dx, dy).
Json::Value Prism(const Plan& plan, double dx, double dy)
{
    Json::Value faces(Json::arrayValue);
    std::vector<std::array<double, 3>> bottom, top;
    for (size_t i = 0; i < plan.size(); ++i)
    {
        const auto& a = plan[i];
        // The modulo joins the last point back to the first and closes the plan.
        const auto& b = plan[(i + 1) % plan.size()];
        const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
        const double ax = a[0] + dx, ay = a[1] + dy, bx = b[0] + dx, by = b[1] + dy;
        // The edge turned a quarter clockwise and scaled to length 1, which points outwards only
        // for a counter-clockwise plan. The edge (0.3, 0) to (0.3, 5) gives (1, 0). Two equal
        // neighbouring points would divide by zero.
        faces.append(Face((b[1] - a[1]) / length, -(b[0] - a[0]) / length, 0,
                          {{ax, ay, 0}, {bx, by, 0}, {bx, by, 3}, {ax, ay, 3}}));
        top.push_back({ax, ay, 3});
        // Inserting at the front reverses the order, so the bottom runs counter-clockwise when
        // seen from below, as its downward normal asks.
        bottom.insert(bottom.begin(), {ax, ay, 0});
    }
    faces.append(Face(0, 0, -1, bottom));
    faces.append(Face(0, 0, 1, top));
    return faces;
}

Json::Value Material(int id, const char* name, double lambda)
{
    Json::Value material;
    material["id"] = id;
    material["name"] = name;
    material["thermal_conductivity"] = lambda;
    material["density"] = 1000.0;
    material["heat_capacity"] = 900.0;
    return material;
}

Json::Value MakeInput()
{
    Json::Value input;
    input["generate_xml"] = true;
    input["export_boundary_conditions"] = true;
    input["project_name"] = "Benchmark";
    // The ids 1 and 2 are what the layers below name as material_index.
    input["materials"].append(Material(1, "Brick", 0.8));
    input["materials"].append(Material(2, "Wool", 0.04));
    Json::Value side;
    for (const char* period : {"Projected", "January", "February", "March", "April", "May", "June", "July",
                               "August", "September", "October", "November", "December", "U"})
        side["conditions"][period]["T"] = 20.0;
    // Entry 0 is the one every shape picks with its conditions_id.
    input["sandwich_properties"][0]["internal"] = side;
    input["sandwich_properties"][0]["external"] = side;
    Json::Value plane;
    // Height 2.5 lies between 0 and 3, so the plane cuts every prism.
    plane["a"] = Point(0, 0, 2.5);
    plane["normal"] = Point(0, 0, 1);
    input["cut_planes"].append(plane);

    // The wall is 0.3 thick, the sum of its layers of 0.2 and 0.1; both legs of the L below are as
    // thick.
    const Plan box{{0, 0}, {0.3, 0}, {0.3, 5}, {0, 5}};
    const Plan ell{{0, 0}, {1.5, 0}, {1.5, 0.3}, {0.3, 0.3}, {0.3, 5}, {0, 5}};
    for (int i = 0; i < ShapeCount; ++i)
    {
        Json::Value shape;
        // Cells are 2 by 6 and the plans at most 1.5 by 5, so shapes never touch. Shape 205 is a
        // box in column 5 of row 2, moved by (10, 12).
        shape["faces"] = Prism(i % 20 == 0 ? ell : box, (i % Columns) * 2.0, (i / Columns) * 6.0);
        shape["outside_normal"] = i % 20 == 0 ? Point(0, -1, 0) : Point(1, 0, 0);
        Json::Value outer, inner;
        outer["thickness"] = 0.2;
        outer["material_index"] = 1;
        inner["thickness"] = 0.1;
        inner["material_index"] = 2;
        shape["layers"].append(outer);
        shape["layers"].append(inner);
        shape["has_conditions"] = true;
        shape["conditions_id"] = 0;
        shape["wall_id"] = i;
        input["shapes"].append(shape);
    }
    return input;
}

void ThermalExportRun(benchmark::State& state)
{
    const Json::Value input = MakeInput();
    size_t blocks = 0, xmlBytes = 0;
    for (auto _ : state)
    {
        Json::Value out;
        GeometryConvertor().Run(input, out);
        // Kept for the counters, where a run that exports less than before would show.
        blocks = out["blocks"].size();
        xmlBytes = out["xml"].asString().size();
        benchmark::DoNotOptimize(out);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["xml_bytes"] = static_cast<double>(xmlBytes);
    // Linux gives ru_maxrss in kilobytes. It is the peak of the whole process, the building of the
    // input included.
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(ThermalExportRun)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace
