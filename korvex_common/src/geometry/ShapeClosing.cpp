#include "geometry/ShapeClosing.h"

#include "geometry/ShapeCutting.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <utility>

using namespace Vec3;

namespace
{
// Marks of MarkSharedEdges: the edge ending at a point lies along the other path, or
// not; a used point.
constexpr int32_t MarkUsed = 0;
constexpr int32_t MarkOwn = 1;
constexpr int32_t MarkShared = 2;

bool SameEdge(const Edge3D& a, const Edge3D& b)
{
    return (Equal(a.beg, b.beg) && Equal(a.end, b.end)) || (Equal(a.beg, b.end) && Equal(a.end, b.beg));
}

// One edge per point of the path: last point to point 0, then each point to the next.
void CollectEdges(const Path3D& path, std::vector<Edge3D>& edges)
{
    for (size_t i = 0; i < path.size(); ++i)
        edges.push_back(Edge3D{path[i == 0 ? path.size() - 1 : i - 1], path[i], -1});
}

// Edges used by two faces cancel out; what is left borders the open part of the shape.
void RemoveSharedEdges(std::vector<Edge3D>& edges)
{
    size_t i = 0;
    while (i + 1 < edges.size())
    {
        size_t k = i + 1;
        while (k < edges.size() && !SameEdge(edges[i], edges[k]))
            ++k;
        if (k < edges.size())
        {
            edges.erase(edges.begin() + static_cast<std::ptrdiff_t>(k));
            edges.erase(edges.begin() + static_cast<std::ptrdiff_t>(i));
        }
        else
            ++i;
    }
}

// The sum over all edges of the cross products of their end points (Newell): twice the
// area vector of the path, pointing to where it turns counter-clockwise, whichever
// three points are in line.
Point3DKX NewellNormal(const Path3D& path)
{
    Point3DKX normal;
    for (size_t i = 0; i < path.size(); ++i)
        normal = Add(normal, Cross(path[i], path[(i + 1) % path.size()]));
    return normal;
}

// Normal from the first three points; from all points when those three are in line.
Point3DKX LoopNormal(const Path3D& loop)
{
    const Point3DKX normal = Cross(Sub(loop[1], loop[0]), Sub(loop[2], loop[1]));
    return Length(normal) > ThermalEpsilon ? normal : NewellNormal(loop);
}

// Within the face's plane, the direction from the edge from -> to into the face's
// inside, for an edge of its outline (or, reversed, of a hole).
Point3DKX InsideOfEdge(const Point3DKX& normal, const Path3D& path, bool hole, const Point3DKX& from,
                       const Point3DKX& to)
{
    const double turn = Dot(NewellNormal(path), normal) >= 0 ? 1.0 : -1.0;
    return Scale(Cross(normal, Sub(to, from)), hole ? -turn : turn);
}

// Whether a new face of the loop with normal m faces outwards, judged at an edge it
// shares with an existing face F: on a closed surface, m . (F's inside) and F's normal .
// (the new face's inside) have one sign (both negative at a convex edge, both positive
// at a reflex one). +1: m is right; -1: m must turn; 0: no edge could tell.
int OrientationAtNeighbour(const Shape3D& shape, const Path3D& loop, const Point3DKX& m)
{
    for (size_t k = 0; k < loop.size(); ++k)
    {
        const Edge3D edge{loop[k], loop[(k + 1) % loop.size()], -1};
        const Point3DKX capInside = InsideOfEdge(m, loop, false, edge.beg, edge.end);
        for (const Poly3D& face : shape.faces)
        {
            const auto judge = [&](const Path3D& path, bool hole) {
                for (size_t i = 0; i < path.size(); ++i)
                {
                    const Point3DKX& from = path[i == 0 ? path.size() - 1 : i - 1];
                    if (!SameEdge(edge, Edge3D{from, path[i], -1}))
                        continue;
                    const Point3DKX faceInside = InsideOfEdge(face.normal, path, hole, from, path[i]);
                    const double lean = Dot(Normalize(m), Normalize(faceInside)) *
                                        Dot(Normalize(face.normal), Normalize(capInside));
                    // Faces in one plane (or without a normal) cannot tell.
                    if (std::fabs(lean) > ThermalAlpha * ThermalAlpha)
                        return lean > 0 ? 1 : -1;
                }
                return 0;
            };
            int verdict = judge(face.outline, false);
            for (size_t h = 0; verdict == 0 && h < face.holes.size(); ++h)
                verdict = judge(face.holes[h], true);
            if (verdict != 0)
                return verdict;
        }
    }
    return 0;
}

// Loops of one plane: the normals of the faces built on them agree up to their sign (a
// hole loop, judged by the faces around it, faces the other way than its outline).
bool SamePlane(const Poly3D& a, const Poly3D& b)
{
    if (!Equal(a.normal, b.normal) && !Equal(a.normal, Scale(b.normal, -1.0)))
        return false;
    return std::fabs(Dot(a.normal, Sub(b.outline[0], a.outline[0]))) / Length(a.normal) <= ThermalEpsilon;
}

// A loop inside another loop of the same plane becomes its hole.
void NestCoplanarLoops(std::vector<Poly3D>& faces)
{
    for (size_t j = 0; j + 1 < faces.size(); ++j)
    {
        size_t i = j + 1;
        while (i < faces.size() && j < faces.size())
        {
            if (!SamePlane(faces[j], faces[i]))
                ++i;
            else if (ContainsPoint(faces[j].outline, faces[i].outline[0]))
            {
                faces[j].holes.push_back(std::move(faces[i].outline));
                faces.erase(faces.begin() + static_cast<std::ptrdiff_t>(i));
            }
            else if (ContainsPoint(faces[i].outline, faces[j].outline[0]))
            {
                faces[i].holes.push_back(std::move(faces[j].outline));
                faces.erase(faces.begin() + static_cast<std::ptrdiff_t>(j));
                i = j + 1;
            }
            else
                ++i;
        }
    }
}

// The measure by which the outer path of a united outline is chosen: it grows with the
// box, whichever plane the path lies in.
double BoxExtent(const AABB& box)
{
    const double dx = box.max.x - box.min.x, dy = box.max.y - box.min.y, dz = box.max.z - box.min.z;
    return dx * dy + dy * dz + dz * dx;
}

// Walks one path of the union from the end of a shared part; false when it does not
// close into a path of at least three points.
bool WalkUnitedPath(const Path3D& p, std::vector<int32_t>& pMarks, const Path3D& q, std::vector<int32_t>& qMarks,
                    size_t start, Path3D& path)
{
    const size_t n = p.size();
    path.push_back(p[(start + n - 1) % n]);
    for (size_t step = 0; step < n; ++step)
    {
        const size_t j = (start + step) % n;
        if (pMarks[j] == MarkUsed)
            return false;
        if (pMarks[j] == MarkOwn)
        {
            path.push_back(p[j]);
            pMarks[j] = MarkUsed;
            continue;
        }
        Point3DKX s, e;
        int32_t index = 0, direction = 0;
        if (!FindOverlap(path.back(), p[j], q, s, e, index, direction))
            return false;
        const int64_t k = static_cast<int64_t>(q.size());
        for (int64_t passed = 1; passed <= k; ++passed)
        {
            const size_t x = static_cast<size_t>((((index + direction * passed) % k) + k) % k);
            if (qMarks[x] != MarkOwn)
                break;
            path.push_back(q[x]);
            qMarks[x] = MarkUsed;
        }
        CleanPath(path);
        return path.size() >= 3;
    }
    return false;
}
} // namespace

void CloseAndNormalize(std::vector<Shape3D>& shapes)
{
    for (Shape3D& shape : shapes)
    {
        CloseShape(shape);
        NormalizeFaces(shape);
    }
}

void CloseShape(Shape3D& shape)
{
    std::vector<Edge3D> edges;
    for (const Poly3D& face : shape.faces)
    {
        CollectEdges(face.outline, edges);
        for (const Path3D& hole : face.holes)
            CollectEdges(hole, edges);
    }
    RemoveSharedEdges(edges);
    if (edges.empty())
        return;

    std::vector<Path3D> loops;
    ChainEdges(edges, loops);
    const Point3DKX centre = Centre(GetShapeAABB(shape));

    std::vector<Poly3D> caps;
    for (Path3D& loop : loops)
    {
        // Fewer than three points enclose nothing.
        if (loop.size() < 3)
            continue;
        Poly3D face;
        face.normal = LoopNormal(loop);
        // The faces around the loop tell which way is out; the shape's centre is only a
        // fallback, since it may lie outside a slanted piece.
        int orientation = OrientationAtNeighbour(shape, loop, face.normal);
        if (orientation == 0)
            orientation = Dot(Normalize(face.normal), Sub(centre, loop[0])) >= 0 ? -1 : 1;
        if (orientation < 0)
            face.normal = Scale(face.normal, -1.0);
        face.outline = std::move(loop);
        NormalizePolygon(face);
        if (face.outline.size() >= 3)
            caps.push_back(std::move(face));
    }
    NestCoplanarLoops(caps);
    for (Poly3D& face : caps)
        shape.faces.push_back(std::move(face));
}

void ChainEdges(const std::vector<Edge3D>& edges, std::vector<Path3D>& out)
{
    std::vector<Edge3D> rest(edges);
    while (!rest.empty())
    {
        Path3D path;
        path.push_back(rest.front().beg);
        path.push_back(rest.front().end);
        rest.erase(rest.begin());
        Point3DKX start = path.front(), end = path.back();
        Point3DKX planeNormal, planePoint;
        bool planeSet = false;

        for (size_t e = 0; e < rest.size();)
        {
            const Edge3D& edge = rest[e];
            if (planeSet && (std::fabs(Dot(planeNormal, Sub(edge.beg, planePoint))) >= ThermalAlpha ||
                             std::fabs(Dot(planeNormal, Sub(edge.end, planePoint))) >= ThermalAlpha))
            {
                ++e;
                continue;
            }
            if (Equal(edge.beg, end))
                path.push_back(end = edge.end);
            else if (Equal(edge.end, end))
                path.push_back(end = edge.beg);
            else if (Equal(edge.end, start))
                path.insert(path.begin(), start = edge.beg);
            else if (Equal(edge.beg, start))
                path.insert(path.begin(), start = edge.end);
            else
            {
                ++e;
                continue;
            }
            rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(e));
            if (!planeSet && path.size() >= 3)
            {
                planePoint = path[0];
                planeNormal = Cross(Sub(path[1], path[0]), Sub(path[2], path[1]));
                planeSet = Length(planeNormal) > ThermalEpsilon;
            }
            e = 0;
        }

        // Straight and back-tracking points; the ends stay.
        for (size_t i = 1; i + 1 < path.size();)
        {
            const double angle = AngleBetween(Sub(path[i - 1], path[i]), Sub(path[i], path[i + 1]));
            if (angle <= ThermalAlpha || std::fabs(angle - Pi) <= ThermalEpsilon)
                path.erase(path.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
        out.push_back(std::move(path));
    }
}

void NormalizeFaces(Shape3D& shape)
{
    std::vector<Poly3D>& faces = shape.faces;
    for (size_t i = 0; i < faces.size();)
    {
        NormalizePolygon(faces[i]);
        // Fewer than three points enclose no area.
        if (faces[i].outline.size() < 3)
            faces.erase(faces.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
    for (size_t i = 0; i < faces.size(); ++i)
    {
        for (size_t j = 0; j < faces.size(); ++j)
        {
            if (j == i || !MergeCoplanarFace(faces[i], faces[j]))
                continue;
            faces.erase(faces.begin() + static_cast<std::ptrdiff_t>(j));
            // The united face may now meet faces it did not meet before: scan it again.
            if (j < i)
                --i;
            j = static_cast<size_t>(-1);
        }
    }
}

bool MergeCoplanarFace(Poly3D& a, const Poly3D& b)
{
    if (AngleBetween(a.normal, b.normal) * 180.0 / Pi > 0.0)
        return false;
    std::vector<Path3D> paths;
    if (!UniteOutlines(a.outline, b.outline, paths))
        return false;
    a.outline = std::move(paths[0]);
    for (size_t i = 1; i < paths.size(); ++i)
        a.holes.push_back(std::move(paths[i]));
    for (const Path3D& hole : b.holes)
        a.holes.push_back(hole);
    return true;
}

bool UniteOutlines(const Path3D& p, const Path3D& q, std::vector<Path3D>& out)
{
    Path3D pCopy(p), qCopy(q);
    std::vector<int32_t> pMarks, qMarks;
    if (!MarkSharedEdges(pCopy, pMarks, qCopy))
        return false;
    MarkSharedEdges(qCopy, qMarks, pCopy);

    const size_t n = pCopy.size();
    const size_t firstOut = out.size();
    for (;;)
    {
        size_t start = 0;
        while (start < n && !(pMarks[start] == MarkOwn && pMarks[(start + n - 1) % n] == MarkShared))
            ++start;
        if (start == n)
            break;
        Path3D path;
        if (WalkUnitedPath(pCopy, pMarks, qCopy, qMarks, start, path))
            out.push_back(std::move(path));
        // A walk that failed at once leaves its start unused: use it up so that the
        // search moves on.
        pMarks[start] = MarkUsed;
    }

    if (out.size() == firstOut)
        out.push_back(p);
    else if (out.size() - firstOut > 1)
    {
        size_t largest = firstOut;
        double largestExtent = -1.0;
        for (size_t i = firstOut; i < out.size(); ++i)
        {
            const double extent = BoxExtent(out[i].GetAABB(true));
            if (extent > largestExtent)
            {
                largestExtent = extent;
                largest = i;
            }
        }
        std::swap(out[firstOut], out[largest]);
    }
    return true;
}

bool MarkSharedEdges(Path3D& path, std::vector<int32_t>& marks, const Path3D& other)
{
    marks.clear();
    if (path.empty())
        return false;
    bool found = false;
    Point3DKX prev = path.back();
    for (size_t i = 0; i < path.size(); ++i)
    {
        Point3DKX s, e;
        int32_t index = 0, direction = 0;
        // An edge can be split at most once per edge of the other path.
        size_t splits = 0;
        while (splits++ <= other.size() && FindOverlap(prev, path[i], other, s, e, index, direction))
        {
            found = true;
            if (!Equal(s, prev))
            {
                path.insert(path.begin() + static_cast<std::ptrdiff_t>(i), s);
                marks.push_back(MarkOwn);
                ++i;
            }
            marks.push_back(MarkShared);
            if (Equal(e, path[i]))
                break;
            path.insert(path.begin() + static_cast<std::ptrdiff_t>(i), e);
            prev = e;
            ++i;
        }
        if (marks.size() == i)
            marks.push_back(MarkOwn);
        prev = path[i];
    }
    return found;
}

bool FindOverlap(const Point3DKX& a, const Point3DKX& b, const Path3D& path, Point3DKX& start, Point3DKX& end,
                 int32_t& index, int32_t& direction)
{
    const size_t n = path.size();
    if (n == 0)
        return false;
    const Point3DKX along = Sub(b, a);
    double best = DBL_MAX;
    bool taken = false;
    for (size_t d = 0; d < n; ++d)
    {
        const Point3DKX& from = path[d];
        const Point3DKX& to = path[(d + 1) % n];
        if (!Parallel(Sub(to, from), along) || !(LineDistance(a, along, from) <= ThermalEpsilon))
            continue;
        const double v = SegmentParameter(a, b, from), w = SegmentParameter(a, b, to);
        const double low = std::min(v, w), high = std::max(v, w);
        const bool reversed = v > w;
        if (!(high > ThermalEpsilon && low < 1 - ThermalEpsilon && high < best))
            continue;
        start = low <= 0 ? a : (reversed ? to : from);
        end = high >= 1 ? b : (reversed ? from : to);
        index = static_cast<int32_t>(reversed ? (d + 1) % n : d);
        direction = reversed ? 1 : -1;
        best = high;
        taken = true;
    }
    return taken;
}

void NormalizePolygon(Poly3D& polygon)
{
    polygon.normal = Normalize(polygon.normal);
    CleanPath(polygon.outline);
    if (TurnsWithNormal(polygon.outline, polygon.normal))
        polygon.outline.Reverse();
    for (Path3D& hole : polygon.holes)
    {
        CleanPath(hole);
        if (TurnsWithNormal(hole, polygon.normal))
            hole.Reverse();
    }
}

void CleanPath(Path3D& path)
{
    const auto erase = [&path](size_t position) { path.erase(path.begin() + static_cast<std::ptrdiff_t>(position)); };

    // A point without coordinates (NaN) has no place on the path.
    path.erase(std::remove_if(path.begin(), path.end(),
                              [](const Point3DKX& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }),
               path.end());
    for (size_t i = 0; path.size() >= 2 && i < path.size();)
    {
        if (Equal(path[(i + 1) % path.size()], path[i]))
            erase(i);
        else
            ++i;
    }

    // Fewer than three points make no turn to judge.
    for (size_t off = 0; path.size() >= 3 && off < path.size();)
    {
        const size_t n = path.size();
        const size_t next = (off + 1) % n, after = (off + 2) % n;
        if (Equal(path[after], path[off]))
        {
            // A spike off -> next -> back: its tip and the point that returns go.
            erase(std::max(next, after));
            erase(std::min(next, after));
            off = off >= 2 ? off - 2 : 0;
            continue;
        }
        const double angle = AngleBetween(Sub(path[off], path[next]), Sub(path[next], path[after]));
        if (angle <= ThermalAlpha || std::fabs(angle - Pi) <= ThermalEpsilon)
            erase(next);
        else
            ++off;
    }
}

bool TurnsWithNormal(const Path3D& path, const Point3DKX& normal)
{
    const size_t n = path.size();
    if (n < 2)
        return true;
    const auto component = [](const Point3DKX& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; };
    int axis = std::fabs(normal.y) > std::fabs(normal.x) ? 1 : 0;
    if (std::fabs(normal.z) > std::max(std::fabs(normal.x), std::fabs(normal.y)))
        axis = 2;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const Point3DKX& a = path[i];
        const Point3DKX& b = path[(i + 1) % n];
        const Point3DKX& c = path[(i + 2) % n];
        const Point3DKX turn = Cross(Normalize(Sub(b, a)), Normalize(Sub(c, b)));
        if ((component(normal, axis) < 0) != (component(turn, axis) >= 0))
            sum += Length(turn);
        else
            sum -= Length(turn);
    }
    return sum >= 0;
}

AABB GetShapeAABB(const Shape3D& shape)
{
    AABB box;
    for (const Poly3D& face : shape.faces)
    {
        const AABB faceBox = face.GetAABB();
        if (faceBox.min.x > faceBox.max.x)
            continue;
        box.Extend(faceBox.min, 0.0);
        box.Extend(faceBox.max, 0.0);
    }
    return box;
}

Point3DKX Normalize(const Point3DKX& vector)
{
    const double length = Length(vector);
    // A zero vector has no direction: it stays zero rather than turning into NaN.
    if (length == 0.0)
        return vector;
    return Scale(vector, 1.0 / length);
}

double AngleBetween(const Point3DKX& a, const Point3DKX& b)
{
    const double c = Dot(a, b) / (Length(a) * Length(b));
    if (c <= -1.0)
        return Pi;
    if (c >= 1.0)
        return 0.0;
    return std::acos(c);
}
