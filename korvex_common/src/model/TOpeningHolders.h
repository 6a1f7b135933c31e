#pragma once
// Attributes, placement and quantities of doors, windows, openings and skylights. Doors
// and windows share their holders; openings share the door quantities.

#include "KXExport.h"
#include "model/TElementHolders.h"
#include "model/TParametersStorage.h"
#include "text/TStringId.h"

#include <cstdint>

struct KX_EXPORT THeightWidth
{
    double height = 0.0;
    double width = 0.0;

    Json::Value ToJson() const;
};

struct KX_EXPORT TSideHeights
{
    double nominal = 0.0;
    double reveal = 0.0;
    double opposite = 0.0;

    Json::Value ToJson() const;
};

struct KX_EXPORT TOpeningAttributes
{
    TStringId pen;
    TStringId material;
    double width = 0.0;
    double height = 0.0;
    TLongStringId object;
    TLongStringId object_type;
    TStringId parent;
    TStringId label;
    TLongStringId name; // the host's: written, never read
    TParametersStorage* parameters = nullptr; // the holder's library-part parameters, if it has any
};

struct KX_EXPORT TDoorAttributes : TOpeningAttributes
{
    bool has_reveal = false;
};

class KX_EXPORT TDoorAttributesHolder : public IJsonDeSerializable, public TDoorAttributes, private NonCopyable
{
public:
    TParametersStorage storage;

    TDoorAttributesHolder() { parameters = &storage; }
    // Also "par" when there are parameters.
    void ToJson(Json::Value& target) const override;
    // Parameters from "par" when present.
    void FromJson(const Json::Value& source) override;
};

class KX_EXPORT TOpeningAttributesHolder : public IJsonDeSerializable, public TOpeningAttributes
{
public:
    void ToJson(Json::Value& target) const override;
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TSkylightAttributes : TOpeningAttributes
{
    double azimuth_angle = 0.0;
    double elevation_angle = 0.0;
};

// The parameters are kept for the host and the IFC decoration; the web UI never sees them.
class KX_EXPORT TSkylightAttributesHolder : public IJsonDeSerializable, public TSkylightAttributes, private NonCopyable
{
public:
    TParametersStorage storage;

    TSkylightAttributesHolder() { parameters = &storage; }
    void ToJson(Json::Value& target) const override;
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TDoorPlacement
{
    static constexpr int32_t FixBegin = 0;
    static constexpr int32_t FixCenter = 1;
    static constexpr int32_t FixEnd = 2;

    double lower = 0.0;
    int32_t fix_point = FixCenter;
    double location = 0.0;
    double direction_x = 0.0;
    double direction_y = 0.0;
    double reveal_offset = 0.0;
    bool direction_z = false; // placed as the wall is ("as wall"), not upright ("vertical")
};

class KX_EXPORT TDoorPlacementHolder : public IJsonDeSerializable, public TDoorPlacement
{
public:
    void ToJson(Json::Value& target) const override;
    // "fix_point" and "direction_z" are always read: a missing one means begin and
    // vertical.
    void FromJson(const Json::Value& source) override;
};

// The door placement is a member, not a base: as a base its tail padding would take
// shape_type, and hosts lay the structure out with shape_type after the whole of it.
struct KX_EXPORT TOpeningPlacement
{
    static constexpr int32_t Rectangular = 0;
    static constexpr int32_t Circular = 1;
    static constexpr int32_t Polygon = 2;

    TDoorPlacement door_placement;
    int32_t shape_type = Rectangular;
    bool vertical = false;
};

class KX_EXPORT TOpeningPlacementHolder : public IJsonDeSerializable, public TOpeningPlacement
{
public:
    void ToJson(Json::Value& target) const override;
    // An unknown "shape_type" word keeps the shape type.
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TSkylightPlacement
{
};

// Skylights are placed by their roof: nothing to write or read.
class KX_EXPORT TSkylightPlacementHolder : public IJsonDeSerializable, public TSkylightPlacement
{
public:
    void ToJson(Json::Value& target) const override;
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TDoorQuantities
{
    TGrossNet surface;
    TGrossNet volume;
    THeightWidth reveal;
    THeightWidth opposite;
    THeightWidth nominal_reveal;
    THeightWidth nominal_opposite;
    TSideHeights sill_height;
    TSideHeights head_height;
    TCompositeQuantities* composite_quantities = nullptr;
};

class KX_EXPORT TDoorQuantitiesHolder : public TCompositeQuantities, public TDoorQuantities
{
public:
    TDoorQuantitiesHolder() { composite_quantities = this; }
    // Also the layers.
    void ToJson(Json::Value& target) const override;
};

struct KX_EXPORT TSkylightQuantities
{
    double width = 0.0;
    double height = 0.0;
    double surface = 0.0;
    double volume = 0.0;
    double sill_height = 0.0;
    double header_height = 0.0;
    TCompositeQuantities* composite_quantities = nullptr;
};

class KX_EXPORT TSkylightQuantitiesHolder : public TCompositeQuantities, public TSkylightQuantities
{
public:
    TSkylightQuantitiesHolder() { composite_quantities = this; }
    // Also the layers.
    void ToJson(Json::Value& target) const override;
};
