#pragma once
// Cutting shapes by a plane: every face is cut, the parts on each side are grouped
// into connected shapes and closed with cap faces. A plane is a point on it and a
// normal (of any length); behind is where (q - point) . normal is negative.

#include "KXExport.h"
#include "geometry/CutPlane.h"
#include "geometry/Path3D.h"
#include "geometry/Point3DKX.h"
#include "geometry/Poly3D.h"
#include "geometry/Shape3D.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// An edge of a path that lies along a given segment (FindOverlappingEdges).
struct EdgeOverlap
{
    Point3DKX start;
    Point3DKX end;
    int32_t index = 0; // index of the edge's start point in its path
    double length = 0.0;
};

// Appends the closed shapes behind the plane to behind and, when front is given, those
// in front to front (front may be &behind). Closes and normalises every shape of both
// lists. Always true.
KX_EXPORT bool CutShape(const Shape3D& shape, const Point3DKX& planePoint, const Point3DKX& planeNormal,
                        std::vector<Shape3D>& behind, std::vector<Shape3D>* front);
inline bool CutShape(const Shape3D& shape, const CutPlane& plane, std::vector<Shape3D>& behind,
                     std::vector<Shape3D>* front)
{
    return CutShape(shape, plane.a, plane.normal, behind, front);
}
// Replaces behind by the parts of face behind the plane and appends to front those in
// front; false when the face lies in the plane facing the plane's way (it belongs to
// neither side). A face in the plane facing the other way goes whole to front.
KX_EXPORT bool CutFace(const Poly3D& face, const Point3DKX& planePoint, const Point3DKX& planeNormal,
                       std::vector<Poly3D>& behind, std::vector<Poly3D>* front);
// The parts of a closed path on each side, points on the plane going to both; true when
// both sides hold points.
KX_EXPORT bool SplitPathByPlane(const Path3D& path, const Point3DKX& planePoint, const Point3DKX& planeNormal,
                                Path3D& behind, Path3D& front);
// Takes a path that runs back along itself apart into paths that do not.
KX_EXPORT void SplitAtOverlappingEdges(const Path3D& path, std::vector<Path3D>& out);
// The edges of path from index first on that lie along the segment s0 -> s1.
KX_EXPORT bool FindOverlappingEdges(const Path3D& path, size_t first, const Point3DKX& s0, const Point3DKX& s1,
                                    std::vector<EdgeOverlap>& hits);
// Where q lies along the segment s0 -> s1 (0 at s0, 1 at s1), read on its longest axis.
KX_EXPORT double SegmentParameter(const Point3DKX& s0, const Point3DKX& s1, const Point3DKX& q);
// The first polygon whose outline contains the centre of the path's box, or none.
KX_EXPORT Poly3D* FindContainingFace(std::vector<Poly3D>& polygons, const Path3D& path);
// True when q lies inside the closed planar path.
KX_EXPORT bool ContainsPoint(const Path3D& path, const Point3DKX& q);
// 0: the segment is parallel to the plane (out unchanged); 1: the crossing lies outside
// the segment; 2: on it.
KX_EXPORT int IntersectSegmentWithPlane(const Point3DKX& planePoint, const Point3DKX& planeNormal,
                                        const Point3DKX& start, const Point3DKX& end, Point3DKX& out);
// Appends one shape per group of polygons connected through shared edges.
KX_EXPORT void GroupConnectedFaces(const std::vector<Poly3D>& polygons, std::vector<Shape3D>& out);
// True when an edge of P and an edge of Q overlap.
KX_EXPORT bool SharesEdge(const Path3D& p, const Path3D& q);
// True when segment B lies along segment A (within 0.01) and overlaps it; outStart and
// outEnd, when given, receive the overlap.
KX_EXPORT bool OverlapSegments(const Point3DKX& a0, const Point3DKX& a1, Point3DKX b0, Point3DKX b1,
                               Point3DKX* outStart, Point3DKX* outEnd);
// Distance of q from s0, negative unless q lies in the direction of s1.
KX_EXPORT double SignedDistanceAlong(const Point3DKX& s0, const Point3DKX& s1, const Point3DKX& q);
// Splices the points of H into P at the first edge of H lying along an edge of P (a cut
// hole becomes a notch of its outline).
KX_EXPORT bool SpliceAtSharedEdge(Path3D& p, const Path3D& h);
