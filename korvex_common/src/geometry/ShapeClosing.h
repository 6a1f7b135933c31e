#pragma once
// Closing shapes whose faces were cut open, and bringing faces into one standard form
// (unit normal, clean outline, holes turning with the outline, coplanar neighbours
// merged). The thermal computation runs them after every cut; the path and vector
// operations here are shared by the cutting operations.

#include "KXExport.h"
#include "geometry/AABB.h"
#include "geometry/Edge3D.h"
#include "geometry/Path3D.h"
#include "geometry/Point3DKX.h"
#include "geometry/Poly3D.h"
#include "geometry/Shape3D.h"

#include <cmath>
#include <cstdint>
#include <vector>

// Tolerances of the thermal computation: coordinates compared one by one, vector
// components and point-to-plane distances...
constexpr double ThermalEpsilon = 0.00001;
// ...and angles in radians (and, where an operation says so, plane distances).
constexpr double ThermalAlpha = 0.001;

// Small vector arithmetic on points taken as vectors.
namespace Vec3
{
constexpr double Pi = 3.14159265358979323846;

inline Point3DKX Add(const Point3DKX& a, const Point3DKX& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Point3DKX Sub(const Point3DKX& a, const Point3DKX& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Point3DKX Scale(const Point3DKX& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double Dot(const Point3DKX& a, const Point3DKX& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Point3DKX Cross(const Point3DKX& a, const Point3DKX& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Length(const Point3DKX& a) { return std::sqrt(Dot(a, a)); }
// Each coordinate within ThermalEpsilon.
inline bool Equal(const Point3DKX& a, const Point3DKX& b)
{
    return std::fabs(a.x - b.x) <= ThermalEpsilon && std::fabs(a.y - b.y) <= ThermalEpsilon &&
           std::fabs(a.z - b.z) <= ThermalEpsilon;
}
inline Point3DKX Centre(const AABB& box)
{
    return {(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2, (box.min.z + box.max.z) / 2};
}
} // namespace Vec3

// Closes every shape of the list, then normalises its faces.
KX_EXPORT void CloseAndNormalize(std::vector<Shape3D>& shapes);

// Adds a face for every loop of edges that belong to one face only; a loop inside
// another loop of the same plane becomes that face's hole.
KX_EXPORT void CloseShape(Shape3D& shape);
// Chains edges into paths by their end points (a closed loop ends on its first point).
KX_EXPORT void ChainEdges(const std::vector<Edge3D>& edges, std::vector<Path3D>& out);

// Normalises every face, drops faces left without points and merges faces of the same
// orientation that share an edge.
KX_EXPORT void NormalizeFaces(Shape3D& shape);
// Unites B into A when both have the same normal and their outlines share an edge.
KX_EXPORT bool MergeCoplanarFace(Poly3D& a, const Poly3D& b);
// The outlines of the union of P and Q along their shared edges, the largest first;
// false when they share no edge.
KX_EXPORT bool UniteOutlines(const Path3D& p, const Path3D& q, std::vector<Path3D>& out);
// Marks each edge of path (by its end point) 2 when it lies along other, 1 otherwise;
// points where a shared part begins or ends are inserted into path.
KX_EXPORT bool MarkSharedEdges(Path3D& path, std::vector<int32_t>& marks, const Path3D& other);
// The part of segment a -> b lying along an edge of path that ends nearest to a.
KX_EXPORT bool FindOverlap(const Point3DKX& a, const Point3DKX& b, const Path3D& path, Point3DKX& start,
                           Point3DKX& end, int32_t& index, int32_t& direction);

// Unit normal, clean outline and holes, all turning clockwise seen from the normal.
KX_EXPORT void NormalizePolygon(Poly3D& polygon);
// Removes points without coordinates (NaN), repeated points, spikes and straight
// points; a path of fewer than three points keeps its distinct points.
KX_EXPORT void CleanPath(Path3D& path);
// True when the path turns, on balance, counter-clockwise seen from where normal points.
KX_EXPORT bool TurnsWithNormal(const Path3D& path, const Point3DKX& normal);

// The box of all faces' outlines.
KX_EXPORT AABB GetShapeAABB(const Shape3D& shape);
KX_EXPORT Point3DKX Normalize(const Point3DKX& vector);
// Angle between two vectors in radians, 0..pi.
KX_EXPORT double AngleBetween(const Point3DKX& a, const Point3DKX& b);

namespace Vec3
{
// Within ThermalAlpha of the same or the opposite direction.
inline bool Parallel(const Point3DKX& a, const Point3DKX& b)
{
    const double angle = AngleBetween(a, b);
    return angle < ThermalAlpha || angle > Pi - ThermalAlpha;
}
// Distance of q from the line through linePoint in direction along.
inline double LineDistance(const Point3DKX& linePoint, const Point3DKX& along, const Point3DKX& q)
{
    return Length(Cross(Sub(linePoint, q), along)) / Length(along);
}
} // namespace Vec3
