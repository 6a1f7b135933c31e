/*
 * Prints, serialises, bounds and moves one polygon. The axis operations share ForEachPoint, so
 * normal, outline and holes change together in one pass. JSON output carries the flags and
 * material as well, while input restores just the geometry, so a round trip into a fresh polygon
 * leaves those two at their defaults.
 */
#include "geometry/Poly3D.h"

#include <json/value.h>

#include <ostream>
#include <utility>

namespace
{
// Calls operation on the normal, then every outline point, then every hole point.
template <typename Operation> void ForEachPoint(Poly3D& poly, Operation operation)
{
    // The normal can pass through the same operation as the points because none of the operations
    // here includes a translation.
    operation(poly.normal);
    for (Point3DKX& point : poly.outline)
        operation(point);
    for (Path3D& hole : poly.holes)
        for (Point3DKX& point : hole)
            operation(point);
}

// A path as an array of point objects; null for a path without points.
Json::Value PathToJson(const Path3D& path)
{
    Json::Value value;
    path.ToJson(value);
    return value;
}
} // namespace

void Poly3D::Dump(std::ostream& stream, const std::string& prefix) const
{
    const std::string indent2 = prefix + "  ";
    const std::string indent4 = prefix + "    ";
    stream << prefix << "normal vector:\n";
    normal.Dump(stream, indent2);
    stream << prefix << "outline:\n";
    for (size_t i = 0; i < outline.size(); ++i)
    {
        stream << indent2 << "Outline point " << i << ": ";
        outline[i].Dump(stream, "");
    }
    stream << prefix << "holes:\n";
    for (size_t h = 0; h < holes.size(); ++h)
    {
        stream << indent2 << "Hole " << h << ":\n";
        for (size_t k = 0; k < holes[h].size(); ++k)
        {
            stream << indent4 << "Hole point " << k << ": ";
            holes[h][k].Dump(stream, "");
        }
    }
}

AABB Poly3D::GetAABB() const
{
    AABB box;
    // GetShapeAABB skips a face whose box has min.x above max.x, so a box must keep that meaning
    // for a polygon without extent.
    for (const Point3DKX& point : outline)
        box.Extend(point, 0.0);
    return box;
}

void Poly3D::ToJson(Json::Value& target) const
{
    Json::Value normalValue(Json::objectValue);
    normal.ToJson(normalValue);
    target["normal"] = std::move(normalValue);
    target["outline"] = PathToJson(outline);
    // Without holes the key is not touched; a "holes" member already in target would survive.
    if (!holes.empty())
    {
        Json::Value holesValue(Json::arrayValue);
        for (const Path3D& hole : holes)
            holesValue.append(PathToJson(hole));
        target["holes"] = std::move(holesValue);
    }
    // The number keeps the unnamed bits too; the bools are derived from it. Flags 5 (1 + 4) writes
    // is_invisible and is_concave as true, the other two as false.
    target["flags"] = Json::Value(flags);
    target["is_concave"] = (flags & FlagConcave) != 0;
    target["is_curved"] = (flags & FlagCurved) != 0;
    target["is_holes_concave"] = (flags & FlagHolesConcave) != 0;
    target["is_invisible"] = (flags & FlagInvisible) != 0;
    // Index 0 is a real material, hence >= 0.
    if (material >= 0)
        target["material"] = material;
}

void Poly3D::FromJson(const Json::Value& source)
{
    // A missing member reads as null, which has no members to visit, so the normal then keeps its
    // values.
    normal.FromJson(source["normal"]);
    outline.FromJson(source["outline"]);
    // Holes are replaced, not appended: without this a second read would pile them up.
    holes.clear();
    for (const Json::Value& element : source["holes"])
    {
        holes.emplace_back();
        holes.back().FromJson(element);
    }
}

void Poly3D::SwapAxes(int first, int second)
{
    // Exchanging two different axes is a reflection: the outline then turns the other way about
    // the normal, as the point order stays. NormalizePolygon restores the turning sense.
    ForEachPoint(*this, [first, second](Point3DKX& point) {
        std::swap(point.Coordinate(first), point.Coordinate(second));
    });
}

void Poly3D::NegateAxis(int axis)
{
    ForEachPoint(*this, [axis](Point3DKX& point) {
        double& coordinate = point.Coordinate(axis);
        coordinate = -coordinate;
    });
}

void Poly3D::Transform(const double* m)
{
    // Transformed returns a new point, so all three coordinates are computed from the old ones
    // before p is overwritten.
    ForEachPoint(*this, [m](Point3DKX& p) { p = p.Transformed(m); });
}
