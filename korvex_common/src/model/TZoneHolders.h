#pragma once
// Attributes, placement and quantities of zones (rooms): the zone's parts of walls and
// beams, its niches and the elements related to it.

#include "KXExport.h"
#include "model/IJsonSerializable.h"
#include "model/TElementType.h"
#include "text/TStringId.h"

#include <json/value.h>

#include <cstdint>
#include <map>
#include <vector>

struct KX_EXPORT TZoneWallPart
{
    TStringId guid;
    int32_t edge = 0;
    double a = 0.0;
    double b = 0.0;
};

struct KX_EXPORT TZoneBeamPart
{
    TStringId guid;
    double a = 0.0;
    double b = 0.0;
};

struct KX_EXPORT TZoneNiche
{
    double height = 0.0;
    Json::Value polygons; // the host's, kept and written unchanged
};

// Every key is written, identifiers also when empty.
struct KX_EXPORT TZoneAttributes
{
    TStringId pen;
    TLongStringId name;
    TStringId room_nr;
    TStringId zone_category;
    double room_base_level = 0.0;
    double room_height = 0.0;
    double room_top_offset = 0.0;
    double room_floor_thickness = 0.0;
    double reduce_percent = 0.0;
    TStringId material;
    TStringId floor_pen;
    TStringId floor_bg_pen;
    TStringId floor_fill;
    TStringId floor_contour_pen;
    TStringId floor_contour_line;
    TStringId stamp;
    bool is_manual = false; // the host's: written, never read
};

class KX_EXPORT TZoneAttributesHolder : public IJsonDeSerializable, public TZoneAttributes
{
public:
    void ToJson(Json::Value& target) const override;
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TZonePlacement
{
    // The record's own placement, kept in copies handed to the host so that it can add
    // parts and related elements to the record.
    TZonePlacement* zone_placement = nullptr;
    double pos_x = 0.0; // "pos"
    double pos_y = 0.0;
    double ref_pos_x = 0.0; // "refPos"
    double ref_pos_y = 0.0;
    std::vector<TZoneWallPart> wall_parts;
    std::vector<TZoneBeamPart> beam_parts;
    std::vector<TZoneNiche> niches;
    std::map<TElementType, std::vector<TStringId>> related_elements;
};

class KX_EXPORT TZonePlacementHolder : public IJsonDeSerializable, public TZonePlacement
{
public:
    TZonePlacementHolder() { zone_placement = this; }
    TZonePlacementHolder(const TZonePlacementHolder&) = delete;
    TZonePlacementHolder& operator=(const TZonePlacementHolder&) = delete;

    // "pos", "refPos" ({"x", "Y"}), one list of ids per related element type under its
    // plural name ("walls", "slabs"), "beam_parts", "wall_parts", "niches"; lists
    // without entries are left out.
    void ToJson(Json::Value& target) const override;
    // Only the two positions, each coordinate keeping its value when absent; "refPos"
    // takes "Y" and also "y".
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TZoneQuantities
{
    double area_gross = 0.0;      // "area"."gross"
    double perimeter_gross = 0.0; // "perimeter"."gross"
    double perimeter_holes = 0.0; // "perimeter"."holes"
    double perimeter_walls = 0.0; // "perimeter"."walls"
    int32_t corners_total = 0;    // "corners"."total"
    int32_t corners_concave = 0;  // "corners"."concave"
    double walls_surface = 0.0;   // "walls"."surface"
    double doors_width = 0.0;     // "doors"."width"
    double doors_surface = 0.0;   // "doors"."surface"
    double windows_width = 0.0;   // "windows"."width"
    double windows_surface = 0.0; // "windows"."surface"
    double area_net = 0.0;        // "area"."net"
    double perimeter_net = 0.0;   // "perimeter"."net"
    double volume = 0.0;          // "volume"
    double area_calculated = 0.0; // "area"."calculated"
};

class KX_EXPORT TZoneQuantitiesHolder : public IJsonSerializable, public TZoneQuantities
{
public:
    void ToJson(Json::Value& target) const override;
};
