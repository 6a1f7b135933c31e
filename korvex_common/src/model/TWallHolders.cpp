/*
 * Converts wall attributes and placement to and from JSON and writes wall quantities. Attributes
 * pass the same JSON object on to the structure, so its members are handled together with the
 * wall's own. Placement nests the two ends of the reference line under "ref_line" and keeps its
 * other numbers beside it. Placement and quantities finish by calling their base class, which adds
 * the relations or the layers.
 */
#include "model/TWallHolders.h"

#include "model/ElementJson.h"

#include <utility>

namespace
{
// Indexed by wall_type: 0 Normal, 1 Poly, 2 Trapezoid. The reader uses the same table, so the
// order must match the constants.
const char* const WallTypeWords[] = {"normal", "poly", "trapezoid"};

Json::Value PointJson(double x, double y)
{
    Json::Value point(Json::objectValue);
    point["x"] = x;
    point["y"] = y;
    return point;
}

// A present point sets both coordinates; an absent coordinate becomes 0.
void ReadPoint(const Json::Value& line, const char* key, double& x, double& y)
{
    if (!line.isMember(key))
        return;
    const Json::Value& point = line[key];
    x = JsonUtils::GetMemberDoubleValue(point, "x", 0.0);
    y = JsonUtils::GetMemberDoubleValue(point, "y", 0.0);
}
} // namespace

void TWallAttributesHolder::ToJson(Json::Value& target) const
{
    ElementJson::WriteIdIfSet(target, "contour_pen", contour_pen);
    ElementJson::WriteIdIfSet(target, "contour_line", contour_line);
    ElementJson::WriteIdIfSet(target, "contour_pen_3d", contour_pen_3d);
    ElementJson::WriteIdIfSet(target, "below_view_line", below_view_line);
    structure.ToJson(target);
    // A number outside the table is written as a text that matches none of its words.
    target["wall_type"] = ElementJson::EnumText(WallTypeWords, wall_type, "invalid wall type");
    ElementJson::WriteTriState(target, "has_doors", has_doors);
    ElementJson::WriteTriState(target, "has_windows", has_windows);
}

void TWallAttributesHolder::FromJson(const Json::Value& source)
{
    JsonUtils::ReadMember(source, "contour_pen", contour_pen);
    JsonUtils::ReadMember(source, "contour_line", contour_line);
    JsonUtils::ReadMember(source, "contour_pen_3d", contour_pen_3d);
    JsonUtils::ReadMember(source, "below_view_line", below_view_line);
    structure.FromJson(source);
    ElementJson::ReadEnum(source, "wall_type", WallTypeWords, wall_type);
}

// Both ends of the line are written even when they were never set, as points at 0, 0.
void TWallPlacementHolder::ToJson(Json::Value& target) const
{
    Json::Value line(Json::objectValue);
    line["beg"] = PointJson(beg_x, beg_y);
    line["end"] = PointJson(end_x, end_y);
    target["ref_line"] = std::move(line);
    target["height"] = height;
    target["offset_from_outside"] = offset_from_outside;
    target["offset"] = offset;
    target["bottom_offset"] = bottom_offset;
    target["top_offset"] = top_offset;
    // Every member the reader takes back is written, also at its plain value (no slant,
    // an even thickness): a reader keeps its own value for an absent key, so a left-out
    // key came back as whatever the reading record held.
    target["slant_alpha"] = slant_alpha;
    target["slant_beta"] = slant_beta;
    target["thickness"] = thickness;
    target["thicknes_end"] = thicknes_end;
    target["mirrored"] = mirrored;
    // The base is named explicitly because an unqualified call would come back to this override
    // and never end.
    TElementPlacement::ToJson(target);
}

void TWallPlacementHolder::FromJson(const Json::Value& source)
{
    // Without "ref_line" both ends stay. With {"end": {"x": 5}} the beginning stays and the end
    // becomes 5, 0, since ReadPoint fills in the missing coordinate instead of keeping the old
    // one.
    if (source.isMember("ref_line"))
    {
        const Json::Value& line = source["ref_line"];
        ReadPoint(line, "beg", beg_x, beg_y);
        ReadPoint(line, "end", end_x, end_y);
    }
    ElementJson::ReadDouble(source, "height", height);
    ElementJson::ReadDouble(source, "offset", offset);
    ElementJson::ReadDouble(source, "bottom_offset", bottom_offset);
    ElementJson::ReadDouble(source, "top_offset", top_offset);
    ElementJson::ReadDouble(source, "slant_alpha", slant_alpha);
    ElementJson::ReadDouble(source, "slant_beta", slant_beta);
    ElementJson::ReadDouble(source, "thickness", thickness);
    ElementJson::ReadDouble(source, "thicknes_end", thicknes_end);
    ElementJson::ReadBool(source, "mirrored", mirrored);
}

// min_opening_size is not among the written members; it stays with the record.
void TWallQuantitiesHolder::ToJson(Json::Value& target) const
{
    target["volume"] = volume.ToJson();
    // Perimeter and area appear only when above zero, so a consumer must be ready for either key
    // to be missing. edge_surface has no such condition and is written at 0 too.
    if (perimeter > 0.0)
        target["perimeter"] = perimeter;
    if (area > 0.0)
        target["area"] = area;
    target["length"] = length.ToJson();
    target["height"] = height.ToJson();
    target["thickness"] = thickness.ToJson();
    target["interior_surface"] = interior_surface.ToJson();
    target["exterior_surface"] = exterior_surface.ToJson();
    target["edge_surface"] = edge_surface;
    TCompositeQuantities::ToJson(target);
}
