#pragma once
// Shapes and measures shared by the closing and cutting tests.

#include "geometry/ShapeClosing.h"

#include <cmath>
#include <initializer_list>
#include <vector>

namespace ShapeTest
{
inline Path3D MakePath(std::initializer_list<Point3DKX> points)
{
    Path3D path;
    path.assign(points);
    return path;
}

inline Poly3D MakeFace(const Point3DKX& normal, std::initializer_list<Point3DKX> outline)
{
    Poly3D face;
    face.normal = normal;
    face.outline = MakePath(outline);
    return face;
}

// The box from lo to hi as six faces with outward normals, outlines turning
// counter-clockwise seen from outside.
inline Shape3D MakeBox(const Point3DKX& lo, const Point3DKX& hi)
{
    const double x0 = lo.x, y0 = lo.y, z0 = lo.z, x1 = hi.x, y1 = hi.y, z1 = hi.z;
    Shape3D box;
    box.faces = {
        MakeFace({-1, 0, 0}, {{x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {x0, y1, z0}}),
        MakeFace({1, 0, 0}, {{x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}}),
        MakeFace({0, -1, 0}, {{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}}),
        MakeFace({0, 1, 0}, {{x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0}}),
        MakeFace({0, 0, -1}, {{x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0}}),
        MakeFace({0, 0, 1}, {{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}}),
    };
    return box;
}

inline Shape3D UnitCube()
{
    return MakeBox({0, 0, 0}, {1, 1, 1});
}

// Twice the area vector of a closed path (Newell's sum).
inline Point3DKX AreaVector(const Path3D& path)
{
    Point3DKX sum;
    for (size_t i = 0; i < path.size(); ++i)
        sum = Vec3::Add(sum, Vec3::Cross(path[i], path[(i + 1) % path.size()]));
    return Vec3::Scale(sum, 0.5);
}

// Area of a face: its outline less its holes.
inline double FaceArea(const Poly3D& face)
{
    double area = Vec3::Length(AreaVector(face.outline));
    for (const Path3D& hole : face.holes)
        area -= Vec3::Length(AreaVector(hole));
    return area;
}

// Volume enclosed by a closed shape whose face normals point outwards (divergence
// theorem: a third of the sum of area times the distance of each face plane from 0).
inline double ShapeVolume(const Shape3D& shape)
{
    double volume = 0.0;
    for (const Poly3D& face : shape.faces)
    {
        const Point3DKX unit = Normalize(face.normal);
        volume += FaceArea(face) * Vec3::Dot(unit, face.outline.front()) / 3.0;
    }
    return volume;
}

// A shape is closed when closing it finds no open edge left.
inline bool IsClosed(const Shape3D& shape)
{
    Shape3D copy = shape;
    CloseShape(copy);
    return copy.faces.size() == shape.faces.size();
}

inline bool HasPoint(const Path3D& path, const Point3DKX& point)
{
    for (const Point3DKX& p : path)
        if (Vec3::Equal(p, point))
            return true;
    return false;
}
} // namespace ShapeTest
