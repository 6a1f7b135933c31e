#pragma once
// Delaunay triangulation of plane points through the convex hull of the points lifted
// onto a paraboloid, built one point at a time in input order. Coordinates are rounded
// to a lattice and every visibility decision goes through a basis reduction with error
// bounds, so that degenerate input (repeated, collinear or cocircular points) cannot
// corrupt the hull. Each new point finds a facet it sees by a walk over the triangles
// from a point inserted near it (found through a grid), so that ordered input, as
// surveys give it, costs no more than shuffled input; the walk only finds where the
// point goes, so the triangles are those of a search through the hull's history.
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
    const double* coordinates = nullptr;
    std::size_t count = 0;
    // Coordinates are multiplied by this and rounded to the lattice before use.
    double multiplier = 10000.0;
    // The lattice point nearest to this one becomes the lattice's origin: with it near
    // the points (the centre of their box), large coordinates such as those of a national
    // grid keep every digit in the computation.
    double origin[3] = {0.0, 0.0, 0.0};
    // 1: every triangle clockwise in plan, -1: counter-clockwise, 0: as found.
    int orientation = 1;
    // Locate every point by a search through the hull's history instead of the walk
    // (slow on ordered input; the triangles are the same).
    bool searchHistoryOnly = false;
};

struct ConvexHullResult
{
    // Three input indices per triangle; no triangle has zero area on the lattice.
    std::vector<int32_t> vertices;
    // An orderly failure: no triangles, and why.
    bool failed = false;
    std::string failure;
};

// Why the settings' points cannot be triangulated exactly, or null when they can. Every
// coordinate (and the origin) must be a finite number; its lattice value, also taken
// from the origin's, must be a whole number a double holds (below 2^53); and the
// points' lattice extents must keep the lifted coordinate, the sum of the squared
// differences of two points, below 2^53 too (on the terrain's lattice of 10000 steps a
// unit: a plan box whose diagonal is at most about 9490 units). Beyond, the lifted
// points are rounded and the triangles go wrong where points lie on one circle.
const char* ConvexHullInputProblem(const ConvexHullSettings& settings);

// Runs one triangulation; never throws (storage exhaustion is a failure like any other).
// Settings with an input problem fail with it.
ConvexHullResult BuildConvexHull(const ConvexHullSettings& settings);
