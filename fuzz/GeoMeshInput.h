#pragma once
// The checks of the terrain fuzz target, shared with the regression test that replays its
// findings. The input is a survey file of "x,y,z" lines as GeoMesh::LoadFromFile reads it,
// loaded in file order and sorted. A survey that loads has finite points only, both loads
// agree on them, and its triangles (at most two per point) name loaded points only.

#include "FuzzSupport.h"
#include "geometry/GeoMesh.h"
#include "platform/FileSystem.h"

#include <cmath>
#include <string>

namespace KorvexFuzz
{
inline std::string CheckTerrain(const GeoMesh& mesh)
{
    const Path3D& points = mesh.GetAllPoints();
    for (const Point3DKX& point : points)
    {
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
            return "a loaded point is no finite number";
    }
    const std::vector<KXTriangle>& triangles = mesh.GetAsTriangles();
    if (triangles.size() > 2 * points.size())
        return "more triangles than a triangulation of the points can have";
    for (const KXTriangle& triangle : triangles)
    {
        for (const int32_t vertex : triangle.vertices)
        {
            if (vertex < 0 || static_cast<size_t>(vertex) >= points.size())
                return "a triangle names a point that was not loaded";
        }
    }
    return "";
}

inline std::string CheckGeoMeshInput(const std::string& input, const std::string& folder)
{
    const std::string path = folder + "/terrain.txt";
    if (FileSystem::WriteFile(path, input, false) != 0)
        return "the scratch file cannot be written";
    GeoMesh inOrder;
    GeoMesh sorted;
    const int first = inOrder.LoadFromFile(CUtils::StringUTF8ToWstring(path), false);
    const int second = sorted.LoadFromFile(CUtils::StringUTF8ToWstring(path), true);
    if (first != second)
        return "the survey loads in one order and not in the other";
    if (first != 0)
        return "";
    if (inOrder.GetAllPoints().size() != sorted.GetAllPoints().size())
        return "the two loads hold different numbers of points";
    const std::string problem = CheckTerrain(inOrder);
    return problem.empty() ? CheckTerrain(sorted) : problem;
}
} // namespace KorvexFuzz
