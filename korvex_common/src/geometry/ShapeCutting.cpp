/*
 * Divides a shape by a plane one face at a time and rebuilds separate closed pieces from the
 * resulting polygons. CutShape hands each face to CutFace, which splits the outline with
 * SplitPathByPlane and takes parts that run back along themselves apart with
 * SplitAtOverlappingEdges. Hole parts come after that, because they look up their owner among the
 * new outline polygons. GroupConnectedFaces then gathers the polygons of a side into shapes by
 * their shared edges, and CloseAndNormalize adds the missing caps. Nothing is kept between calls:
 * results travel through the output lists, of which some are cleared first and others appended to.
 */
#include "geometry/ShapeCutting.h"

#include "geometry/ShapeClosing.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

using namespace Vec3;

namespace
{
// Segments farther apart than this never count as lying along each other; closer ones
// are moved onto each other first.
constexpr double SegmentGap = 0.01;

// Fewer points enclose no area: such a part of a face gives no polygon.
constexpr size_t MinPolygonPoints = 3;

AABB PathBox(const Path3D& path)
{
    AABB box;
    for (const Point3DKX& point : path)
        box.Extend(point, 0.0);
    return box;
}

// True when the segment q0 -> q1 lies wholly before s0 or wholly past s1, measured along
// s0 -> s1, or likewise measured back from s1.
bool OutsideSegment(const Point3DKX& s0, const Point3DKX& s1, const Point3DKX& q0, const Point3DKX& q1)
{
    const double length = Length(Sub(s1, s0));
    // Equality counts as outside, so segments that only touch end to end do not overlap. With
    // length 10, distances 10 and 14 are outside, while 6 and 14 are not.
    const auto outside = [length](double v, double w) { return (v <= 0 && w <= 0) || (v >= length && w >= length); };
    return outside(SignedDistanceAlong(s0, s1, q0), SignedDistanceAlong(s0, s1, q1)) ||
           outside(SignedDistanceAlong(s1, s0, q0), SignedDistanceAlong(s1, s0, q1));
}

// Takes only the normal from templateFace; the holes are left to CutFace, which copies or places
// them afterwards.
Poly3D PolygonFrom(const Path3D& path, const Poly3D& templateFace)
{
    Poly3D polygon;
    polygon.normal = templateFace.normal;
    polygon.outline = path;
    return polygon;
}

// A concave outline can fall into several pieces on one side, so one call may append more than one
// polygon, each with the normal of the face.
void AppendParts(const Path3D& side, const Poly3D& face, std::vector<Poly3D>& out)
{
    if (side.size() < MinPolygonPoints)
        return;
    std::vector<Path3D> parts;
    SplitAtOverlappingEdges(side, parts);
    for (const Path3D& part : parts)
        if (part.size() >= MinPolygonPoints)
            out.push_back(PolygonFrom(part, face));
}

// A hole part goes to the polygon of its side that contains it: spliced into its
// outline when the plane cut the hole open, kept as a hole otherwise.
void PlaceHolePart(const Path3D& part, bool cutOpen, std::vector<Poly3D>& side)
{
    if (part.empty())
        return;
    // owner points into side, so side must not grow while it is used; both branches below change
    // only the polygon itself.
    Poly3D* owner = FindContainingFace(side, part);
    if (owner == nullptr)
        return;
    if (cutOpen)
        SpliceAtSharedEdge(owner->outline, part);
    else
        owner->holes.push_back(part);
}

// Holes are compared as well as outlines, because the inner walls of a tunnel meet its end faces
// along hole edges only.
bool SharesAnyEdge(const Poly3D& a, const Poly3D& b)
{
    const auto sharesWithB = [&b](const Path3D& path) {
        if (SharesEdge(path, b.outline))
            return true;
        return std::any_of(b.holes.begin(), b.holes.end(), [&path](const Path3D& hole) { return SharesEdge(path, hole); });
    };
    return sharesWithB(a.outline) || std::any_of(a.holes.begin(), a.holes.end(), sharesWithB);
}

// The points of path from index first + 1 up to and including last, modulo its size.
Path3D PointsAfter(const Path3D& path, size_t first, size_t last)
{
    const size_t n = path.size();
    Path3D part;
    // The end test comes after the point is added, so last must be a valid index or the loop never
    // stops. With 8 points, first 5 and last 1 give 6, 7, 0, 1.
    for (size_t i = (first + 1) % n;; i = (i + 1) % n)
    {
        part.push_back(path[i]);
        if (i == last)
            break;
    }
    return part;
}
} // namespace

// The shape is read to its end before behind or front grows, so it may be an element of either
// list. Grouping comes before closing so that each separate piece gets its own caps.
bool CutShape(const Shape3D& shape, const Point3DKX& planePoint, const Point3DKX& planeNormal,
              std::vector<Shape3D>& behind, std::vector<Shape3D>* front)
{
    std::vector<Poly3D> behindFaces, frontFaces;
    for (const Poly3D& face : shape.faces)
    {
        // Fresh lists for each face: CutFace clears behind but appends to front, and PlaceHolePart
        // searches the whole list, so polygons of earlier faces must not be in it.
        std::vector<Poly3D> faceBehind, faceFront;
        if (!CutFace(face, planePoint, planeNormal, faceBehind, front ? &faceFront : nullptr))
            continue;
        std::move(faceBehind.begin(), faceBehind.end(), std::back_inserter(behindFaces));
        std::move(faceFront.begin(), faceFront.end(), std::back_inserter(frontFaces));
    }
    GroupConnectedFaces(behindFaces, behind);
    CloseAndNormalize(behind);
    if (front)
    {
        GroupConnectedFaces(frontFaces, *front);
        CloseAndNormalize(*front);
    }
    return true;
}

bool CutFace(const Poly3D& face, const Point3DKX& planePoint, const Point3DKX& planeNormal,
             std::vector<Poly3D>& behind, std::vector<Poly3D>* front)
{
    behind.clear();
    // One outline point and the angle between the normals decide whether a flat face lies in the
    // plane. Dividing by the normal's length gives a true distance. A face that merely has its
    // first point on the plane passes neither angle test and is split below.
    if (!face.outline.empty() &&
        std::fabs(Dot(Sub(face.outline[0], planePoint), planeNormal)) / Length(planeNormal) <= ThermalEpsilon)
    {
        // A face in the plane facing the plane's way bounds a part behind, whose cap
        // replaces it; one facing the other way bounds a part in front and goes there
        // whole (on both sides it would leave a flat sliver behind).
        const double angle = AngleBetween(face.normal, planeNormal);
        if (angle <= ThermalAlpha)
            return false;
        if (angle >= Pi - ThermalAlpha)
        {
            if (front)
            {
                front->push_back(PolygonFrom(face.outline, face));
                front->back().holes = face.holes;
            }
            return true;
        }
    }

    Path3D behindPath, frontPath;
    SplitPathByPlane(face.outline, planePoint, planeNormal, behindPath, frontPath);
    AppendParts(behindPath, face, behind);
    if (front)
        AppendParts(frontPath, face, *front);

    for (const Path3D& hole : face.holes)
    {
        // behindPath and frontPath are reused for each hole, which works because SplitPathByPlane
        // clears both first.
        const bool cutOpen = SplitPathByPlane(hole, planePoint, planeNormal, behindPath, frontPath);
        PlaceHolePart(behindPath, cutOpen, behind);
        if (front)
            PlaceHolePart(frontPath, cutOpen, *front);
    }
    return true;
}

bool SplitPathByPlane(const Path3D& path, const Point3DKX& planePoint, const Point3DKX& planeNormal,
                      Path3D& behind, Path3D& front)
{
    behind.clear();
    front.clear();
    const auto distance = [&](const Point3DKX& q) { return Dot(Sub(q, planePoint), planeNormal); };
    const auto side = [](double d) { return std::fabs(d) < ThermalEpsilon ? 0 : (d < 0 ? -1 : 1); };
    if (path.empty())
        return false;

    // Starting from the last point includes the closing edge in the walk. For the square (-1,0),
    // (1,0), (1,1), (-1,1) and the plane x = 0, the crossings (0,0) and (0,1) go to both sides,
    // and each side ends up with four points.
    Point3DKX previous = path.back();
    int previousSide = side(distance(previous));
    for (const Point3DKX& q : path)
    {
        const double d = distance(q);
        // A point without a distance (NaN) lies on no side: it is dropped.
        if (std::isnan(d))
            continue;
        const int s = side(d);
        if (s == 0)
        {
            // Both sides receive the same point, so their paths each contain the complete cut
            // edge.
            behind.push_back(q);
            front.push_back(q);
        }
        else
        {
            Point3DKX crossing;
            // No crossing is needed after a point on the plane, since that point already went to
            // both sides. A result of 1 is accepted too, because the ends are known to lie on
            // different sides.
            if (previousSide != s && previousSide != 0 &&
                IntersectSegmentWithPlane(planePoint, planeNormal, q, previous, crossing) != 0)
            {
                behind.push_back(crossing);
                front.push_back(crossing);
            }
            (d < 0 ? behind : front).push_back(q);
        }
        previous = q;
        previousSide = s;
    }
    // Taken before cleaning, so points that CleanPath removes still count.
    const bool both = !behind.empty() && !front.empty();
    CleanPath(front);
    CleanPath(behind);
    return both;
}

// Cutting the legs off a U gives a path such as (0,0), (3,0), (3,1), (2,1), (2,0), (1,0), (1,1),
// (0,1). Edges 0 and 4 overlap, so points 1 to 4 become one leg and points 5, 6, 7, 0 the other.
// Each part has fewer points than the path, so the recursion ends.
void SplitAtOverlappingEdges(const Path3D& path, std::vector<Path3D>& out)
{
    const size_t n = path.size();
    std::vector<EdgeOverlap> hits;
    for (size_t i = 0; i + 1 < n; ++i)
    {
        const Point3DKX& s0 = path[i];
        const Point3DKX& s1 = path[(i + 1) % n];
        if (!FindOverlappingEdges(path, i + 1, s0, s1, hits))
            continue;
        hits.push_back(EdgeOverlap{s0, s1, static_cast<int32_t>(i), Length(Sub(s1, s0))});
        // The two longest edges are the ones dropped, and edge i need not be among them. Among
        // equal lengths the stable sort keeps the found edges ahead of edge i, which was added
        // last.
        std::stable_sort(hits.begin(), hits.end(),
                         [](const EdgeOverlap& a, const EdgeOverlap& b) { return a.length > b.length; });
        const size_t g = static_cast<size_t>(hits[0].index);
        const size_t k = static_cast<size_t>(hits[1].index);
        // The two overlapping edges are dropped; each side of them is a path of its own.
        SplitAtOverlappingEdges(PointsAfter(path, g, k), out);
        SplitAtOverlappingEdges(PointsAfter(path, k, g), out);
        return;
    }
    out.push_back(path);
}

bool FindOverlappingEdges(const Path3D& path, size_t first, const Point3DKX& s0, const Point3DKX& s1,
                          std::vector<EdgeOverlap>& hits)
{
    hits.clear();
    const size_t n = path.size();
    const Point3DKX along = Sub(s1, s0);
    for (size_t d = first; d < n; ++d)
    {
        const Point3DKX& from = path[d];
        const Point3DKX& to = path[(d + 1) % n];
        // The negated comparison also rejects a NaN distance, which a plain greater-than test
        // would let through.
        if (!Parallel(Sub(to, from), along) || !(LineDistance(s0, along, from) <= ThermalEpsilon))
            continue;
        const double v = SegmentParameter(s0, s1, from), w = SegmentParameter(s0, s1, to);
        // Requires a real overlap, not a shared end: an edge running from 1 to 1.5 is rejected,
        // one from 0.5 to 1.5 is kept.
        if (!(std::max(v, w) > ThermalEpsilon && std::min(v, w) < 1 - ThermalEpsilon))
            continue;
        hits.push_back(EdgeOverlap{from, to, static_cast<int32_t>(d), Length(Sub(to, from))});
    }
    return !hits.empty();
}

// Dividing by the largest difference keeps the quotient steady. From (0,0,0) to (4,0,1), the point
// (1,0,0.25) is read on x and gives 0.25. A segment with no extent beyond ThermalEpsilon on the y
// branch gives 0 instead of a division by zero.
double SegmentParameter(const Point3DKX& s0, const Point3DKX& s1, const Point3DKX& q)
{
    const double dx = s1.x - s0.x, dy = s1.y - s0.y, dz = s1.z - s0.z;
    if (std::fabs(dx) > std::fabs(dy))
        return std::fabs(dx) < std::fabs(dz) ? (q.z - s0.z) / dz : (q.x - s0.x) / dx;
    if (std::fabs(dy) < std::fabs(dz))
        return (q.z - s0.z) / dz;
    if (std::fabs(dy) <= ThermalEpsilon)
        return 0.0;
    return (q.y - s0.y) / dy;
}

Poly3D* FindContainingFace(std::vector<Poly3D>& polygons, const Path3D& path)
{
    const Point3DKX centre = Centre(PathBox(path));
    for (Poly3D& polygon : polygons)
        if (ContainsPoint(polygon.outline, centre))
            return &polygon;
    return nullptr;
}

// Counts the edges crossed by a line through q on each of its two halves; an odd count on one half
// means inside. q is expected in the plane of the path, as its height above it is not checked.
bool ContainsPoint(const Path3D& path, const Point3DKX& q)
{
    const size_t n = path.size();
    if (n <= 2)
        return false;

    // The plane's normal from the first three points that are not in line.
    Point3DKX normal;
    for (size_t j = 0; j + 2 < n; ++j)
    {
        // The sign of this normal does not matter: it only decides which half of the line counts
        // as ahead.
        normal = Cross(Sub(path[j + 2], path[j + 1]), Sub(path[j + 1], path[j]));
        if (!(std::fabs(normal.x) <= ThermalEpsilon && std::fabs(normal.y) <= ThermalEpsilon &&
              std::fabs(normal.z) <= ThermalEpsilon))
            break;
    }

    Point3DKX ray = Normalize(Sub(path[1], path[0]));
    for (size_t attempt = 1; attempt <= n; ++attempt)
    {
        // A line through a vertex counts it twice or not at all: try the next direction.
        if (attempt > 1)
        {
            for (size_t j = 0; j + 1 < n; ++j)
            {
                const Point3DKX direction = Normalize(Sub(path[j + 1], path[j]));
                if (!Equal(direction, ray))
                {
                    ray = direction;
                    break;
                }
            }
        }
        const Point3DKX across = Normalize(Cross(normal, ray));
        int ahead = 0, behind = 0;
        for (size_t i = 0; i < n; ++i)
        {
            Point3DKX crossing;
            // The plane through q at right angles to ray meets the path's plane in the test line,
            // so a result of 2 is an edge that the line crosses.
            if (IntersectSegmentWithPlane(q, ray, path[i == 0 ? n - 1 : i - 1], path[i], crossing) != 2)
                continue;
            const double h = Dot(across, Sub(crossing, q));
            if (std::fabs(h) < ThermalEpsilon || h > 0)
                ++ahead;
            else
                ++behind;
        }
        // A closed path crosses a line an even number of times, so an odd total means a vertex was
        // hit and another direction is tried. At the centre of a square there is one crossing on
        // each half: the total is 2, ahead is 1, and q is inside.
        if ((ahead + behind) % 2 == 0)
            return ahead % 2 == 1;
    }
    return false;
}

int IntersectSegmentWithPlane(const Point3DKX& planePoint, const Point3DKX& planeNormal, const Point3DKX& start,
                              const Point3DKX& end, Point3DKX& out)
{
    const Point3DKX along = Sub(end, start);
    const double m = Dot(along, planeNormal);
    if (m == 0.0 || std::isnan(m))
        return 0;
    // The normal's length cancels out here. A start 3 above and an end 1 below the plane give m =
    // -4 and h = 0.75. The tolerance on h is therefore a fraction of the segment, not a distance.
    const double h = -Dot(Sub(start, planePoint), planeNormal) / m;
    out = Add(start, Scale(along, h));
    return (h < -ThermalEpsilon || h > 1 + ThermalEpsilon) ? 1 : 2;
}

// Grows one shape at a time from the first remaining polygon, working on a copy so that the input
// stays unchanged.
void GroupConnectedFaces(const std::vector<Poly3D>& polygons, std::vector<Shape3D>& out)
{
    std::vector<Poly3D> rest(polygons);
    while (!rest.empty())
    {
        Shape3D shape;
        shape.faces.push_back(std::move(rest.front()));
        rest.erase(rest.begin());
        for (size_t d = 0; d < rest.size();)
        {
            const bool joins = std::any_of(shape.faces.begin(), shape.faces.end(),
                                           [&](const Poly3D& face) { return SharesAnyEdge(rest[d], face); });
            if (!joins)
            {
                ++d;
                continue;
            }
            shape.faces.push_back(std::move(rest[d]));
            rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(d));
            // Start over, because a polygon passed over earlier may touch the one just added.
            d = 0;
        }
        out.push_back(std::move(shape));
    }
}

bool SharesEdge(const Path3D& p, const Path3D& q)
{
    const AABB a = PathBox(p), b = PathBox(q);
    if (a.min.x > a.max.x || b.min.x > b.max.x)
        return false;
    // Boxes that lie apart rule out a shared edge without comparing every pair of edges.
    if (b.max.x < a.min.x - ThermalEpsilon || b.max.y < a.min.y - ThermalEpsilon ||
        b.max.z < a.min.z - ThermalEpsilon || b.min.x > a.max.x + ThermalEpsilon ||
        b.min.y > a.max.y + ThermalEpsilon || b.min.z > a.max.z + ThermalEpsilon)
        return false;
    for (size_t i = 0; i < p.size(); ++i)
    {
        const Point3DKX& p0 = p[i == 0 ? p.size() - 1 : i - 1];
        for (size_t k = 0; k < q.size(); ++k)
            if (OverlapSegments(p0, p[i], q[k == 0 ? q.size() - 1 : k - 1], q[k], nullptr, nullptr))
                return true;
    }
    return false;
}

// b0 and b1 are passed by value because they may be shifted onto A's line. With A from 0 to 10 and
// B from 6 to 14, the overlap runs from b0 at 6 to a1 at 10.
bool OverlapSegments(const Point3DKX& a0, const Point3DKX& a1, Point3DKX b0, Point3DKX b1, Point3DKX* outStart,
                     Point3DKX* outEnd)
{
    const Point3DKX along = Sub(a1, a0);
    if (!Parallel(along, Sub(b1, b0)))
        return false;
    const double gap = LineDistance(a0, along, b0);
    if (!(gap <= SegmentGap))
        return false;
    if (gap > ThermalEpsilon)
    {
        // Onto A's line: b0 goes to its foot on the line, b1 along with it.
        const Point3DKX foot = Add(a0, Scale(along, Dot(Sub(b0, a0), along) / Dot(along, along)));
        const Point3DKX shift = Sub(foot, b0);
        b0 = Add(b0, shift);
        b1 = Add(b1, shift);
    }
    if (OutsideSegment(a0, a1, b0, b1))
        return false;
    const double t = SignedDistanceAlong(a0, a1, b0), w = SignedDistanceAlong(a0, a1, b1);
    const double tr = SignedDistanceAlong(a1, a0, b0), wr = SignedDistanceAlong(a1, a0, b1);
    // A negative distance means B reaches back past a0, so the overlap starts at a0; otherwise it
    // starts at the nearer end of B. The end is found the same way, measured from a1.
    if (outStart)
        *outStart = (t < 0 || w < 0) ? a0 : (t < w ? b0 : b1);
    if (outEnd)
        *outEnd = (tr < 0 || wr < 0) ? a1 : (tr < wr ? b0 : b1);
    return true;
}

double SignedDistanceAlong(const Point3DKX& s0, const Point3DKX& s1, const Point3DKX& q)
{
    const Point3DKX offset = Sub(q, s0);
    const double distance = Length(offset);
    // A zero offset has no direction to take an angle from.
    if (distance == 0.0)
        return 0.0;
    // Meant for points on the line: one off to the side also reads as negative. From 0 towards 10,
    // a point at 14 gives 14 and one at -3 gives -3.
    return AngleBetween(offset, Sub(s1, s0)) <= ThermalEpsilon ? distance : -distance;
}

bool SpliceAtSharedEdge(Path3D& p, const Path3D& h)
{
    const size_t n = p.size(), k = h.size();
    if (n < 2 || k < 2)
        return false;
    for (size_t i = 0; i < n; ++i)
    {
        const Point3DKX& s0 = p[i];
        const Point3DKX& s1 = p[(i + 1) % n];
        const Point3DKX along = Sub(s1, s0);
        for (size_t c = 0; c < k; ++c)
        {
            const Point3DKX& h0 = h[c];
            const Point3DKX& h1 = h[(c + 1) % k];
            if (!Parallel(Sub(h1, h0), along) || !(LineDistance(s0, along, h0) <= ThermalEpsilon) ||
                OutsideSegment(s0, s1, h0, h1))
                continue;
            const double angle = AngleBetween(Sub(h1, h0), along);
            // The hole part runs into the outline so that the notch keeps the outline's turn.
            Path3D notch;
            // Either way the notch enters at the end of the shared edge nearer s0 and leaves at
            // the other, going round the hole and leaving the shared edge out. For s0 -> s1 from 0
            // to 10 and h0 -> h1 from 7 to 3, it starts at h1 and ends at h0.
            for (size_t step = 0; step < k; ++step)
                notch.push_back(angle <= ThermalEpsilon ? h[(c + k - step % k) % k] : h[(c + 1 + step) % k]);
            // Inserting invalidates s0, s1 and n, so the search must end here.
            p.insert(p.begin() + static_cast<std::ptrdiff_t>(i + 1), notch.begin(), notch.end());
            CleanPath(p);
            return true;
        }
    }
    return false;
}
