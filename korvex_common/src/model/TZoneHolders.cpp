/*
 * Converts zone attributes and placement to and from JSON and writes zone quantities. Placement
 * writes far more than it reads: the position and reference position go both ways, while related
 * elements, beam parts, wall parts and niches only go out. Those three part lists share one
 * template that builds the array and leaves the members of an entry to a callable.
 */
#include "model/TZoneHolders.h"

#include "model/ElementJson.h"
#include "model/KorvexUserData.h"

#include <utility>

namespace
{
// The callable gets a part and a new empty object to fill, so nothing carries over between
// entries. An empty list adds no key at all.
template <class Part, class Write> void WriteList(const std::vector<Part>& parts, const char* key, Json::Value& target, Write write)
{
    if (parts.empty())
        return;
    Json::Value list(Json::arrayValue);
    for (const Part& part : parts)
    {
        Json::Value entry(Json::objectValue);
        write(part, entry);
        list.append(std::move(entry));
    }
    target[key] = std::move(list);
}
} // namespace

// Ids go through WriteId here, not the WriteIdIfSet that walls and openings use. The numbers are
// written even at 0.
void TZoneAttributesHolder::ToJson(Json::Value& target) const
{
    ElementJson::WriteId(target, "pen", pen);
    target["is_manual"] = is_manual;
    ElementJson::WriteId(target, "name", name);
    ElementJson::WriteId(target, "room_nr", room_nr);
    ElementJson::WriteId(target, "zone_category", zone_category);
    target["room_base_level"] = room_base_level;
    target["room_height"] = room_height;
    target["room_top_offset"] = room_top_offset;
    target["room_floor_thickness"] = room_floor_thickness;
    target["reduce_percent"] = reduce_percent;
    ElementJson::WriteId(target, "material", material);
    ElementJson::WriteId(target, "floor_pen", floor_pen);
    ElementJson::WriteId(target, "floor_bg_pen", floor_bg_pen);
    ElementJson::WriteId(target, "floor_fill", floor_fill);
    ElementJson::WriteId(target, "floor_contour_pen", floor_contour_pen);
    ElementJson::WriteId(target, "floor_contour_line", floor_contour_line);
    ElementJson::WriteId(target, "stamp", stamp);
}

// is_manual is written but not taken back, so the record keeps its own flag whatever the source
// says.
void TZoneAttributesHolder::FromJson(const Json::Value& source)
{
    JsonUtils::ReadMember(source, "pen", pen);
    JsonUtils::ReadMember(source, "name", name);
    JsonUtils::ReadMember(source, "room_nr", room_nr);
    JsonUtils::ReadMember(source, "zone_category", zone_category);
    ElementJson::ReadDouble(source, "room_base_level", room_base_level);
    ElementJson::ReadDouble(source, "room_height", room_height);
    ElementJson::ReadDouble(source, "room_top_offset", room_top_offset);
    ElementJson::ReadDouble(source, "room_floor_thickness", room_floor_thickness);
    ElementJson::ReadDouble(source, "reduce_percent", reduce_percent);
    JsonUtils::ReadMember(source, "material", material);
    JsonUtils::ReadMember(source, "floor_pen", floor_pen);
    JsonUtils::ReadMember(source, "floor_bg_pen", floor_bg_pen);
    JsonUtils::ReadMember(source, "floor_fill", floor_fill);
    JsonUtils::ReadMember(source, "floor_contour_pen", floor_contour_pen);
    JsonUtils::ReadMember(source, "floor_contour_line", floor_contour_line);
    JsonUtils::ReadMember(source, "stamp", stamp);
}

void TZonePlacementHolder::ToJson(Json::Value& target) const
{
    // Indexing creates the member when it is missing and returns a reference into the target, so
    // the coordinates land there directly, with no assignment afterwards.
    Json::Value& pos = target["pos"];
    pos["x"] = pos_x;
    pos["y"] = pos_y;
    Json::Value& refPos = target["refPos"];
    refPos["x"] = ref_pos_x;
    refPos["Y"] = ref_pos_y; // the web UI knows it by the capital
    // Each group of related ids becomes an array under a key made from its element type, on the
    // same level as "pos" and the part lists.
    for (const auto& related : related_elements)
    {
        // A type with no ids leaves no key rather than an empty array.
        if (related.second.empty())
            continue;
        Json::Value ids(Json::arrayValue);
        for (const TStringId& id : related.second)
            ids.append(static_cast<Json::Value>(id));
        target[KorvexUserData::ToJsonName(ElementTypeToString(related.first), true)] = std::move(ids);
    }
    WriteList(beam_parts, "beam_parts", target, [](const TZoneBeamPart& part, Json::Value& entry) {
        ElementJson::WriteId(entry, "guid", part.guid);
        entry["a"] = part.a;
        entry["b"] = part.b;
    });
    WriteList(wall_parts, "wall_parts", target, [](const TZoneWallPart& part, Json::Value& entry) {
        ElementJson::WriteId(entry, "guid", part.guid);
        entry["edge"] = part.edge;
        entry["a"] = part.a;
        entry["b"] = part.b;
    });
    // Niches carry no guid, unlike the beam and wall parts.
    WriteList(niches, "niches", target, [](const TZoneNiche& niche, Json::Value& entry) {
        entry["height"] = niche.height;
        entry["polygons"] = niche.polygons;
    });
}

void TZonePlacementHolder::FromJson(const Json::Value& source)
{
    if (source.isMember("pos"))
    {
        const Json::Value& pos = source["pos"];
        // Each coordinate is read by itself: a "pos" holding only "x" keeps pos_y, where the
        // points of a wall's reference line would set the missing one to 0.
        ElementJson::ReadDouble(pos, "x", pos_x);
        ElementJson::ReadDouble(pos, "y", pos_y);
    }
    if (source.isMember("refPos"))
    {
        const Json::Value& refPos = source["refPos"];
        ElementJson::ReadDouble(refPos, "x", ref_pos_x);
        // The capital key wins when both are there: {"Y": 3, "y": 2} gives 3, and {"y": 2} alone
        // gives 2. With neither, the lookup of "y" finds nothing and ref_pos_y stays.
        ElementJson::ReadDouble(refPos, refPos.isMember("Y") ? "Y" : "y", ref_pos_y);
    }
}

// Groups the figures in nested objects by subject, with volume alone at the top level. No figure
// is left out at zero, unlike the perimeter and area of walls.
void TZoneQuantitiesHolder::ToJson(Json::Value& target) const
{
    Json::Value& area = target["area"];
    area["gross"] = area_gross;
    area["net"] = area_net;
    area["calculated"] = area_calculated;
    Json::Value& perimeter = target["perimeter"];
    perimeter["gross"] = perimeter_gross;
    perimeter["holes"] = perimeter_holes;
    perimeter["walls"] = perimeter_walls;
    perimeter["net"] = perimeter_net;
    Json::Value& corners = target["corners"];
    corners["total"] = corners_total;
    corners["concave"] = corners_concave;
    // The first index creates "walls" if needed and the second sets one member in it, so other
    // members already under "walls" are kept.
    target["walls"]["surface"] = walls_surface;
    Json::Value& doors = target["doors"];
    doors["width"] = doors_width;
    doors["surface"] = doors_surface;
    Json::Value& windows = target["windows"];
    windows["width"] = windows_width;
    windows["surface"] = windows_surface;
    target["volume"] = volume;
}
