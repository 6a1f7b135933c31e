#pragma once
// Delaunay triangulation of plane points through the convex hull of the points lifted
// onto a paraboloid, built one point at a time. Coordinates are rounded to a lattice and
// every visibility decision goes through a basis reduction with error bounds, so that
// degenerate input (repeated, collinear or cocircular points) cannot corrupt the hull.
// All working state lives in one run: separate runs may go on in parallel threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ConvexHullSettings
{
    // Coordinates per point; 1 to 3 (the terrain mesh uses 2).
    int dimension = 2;
    // count points of dimension coordinates each, point after point.
    const float* coordinates = nullptr;
    std::size_t count = 0;
    // Coordinates are multiplied by this and rounded to the lattice before use.
    float multiplier = 10000.0f;
    // 1: every triangle clockwise in plan, -1: counter-clockwise, 0: as found.
    int orientation = 1;
};

struct ConvexHullResult
{
    // Three input indices per triangle.
    std::vector<int32_t> vertices;
    // An orderly failure: no triangles, and why.
    bool failed = false;
    std::string failure;
};

// Runs one triangulation; never throws (storage exhaustion is a failure like any other).
ConvexHullResult BuildConvexHull(const ConvexHullSettings& settings);
