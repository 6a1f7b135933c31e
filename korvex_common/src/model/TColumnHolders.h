#pragma once
// Attributes, placement and quantities of columns, for the whole column and per segment;
// a segment has a core and may have a veneer.

#include "KXExport.h"
#include "model/TElementHolders.h"
#include "text/TStringId.h"

#include <cstdint>
#include <vector>

struct KX_EXPORT TColumnSegmentAttributes
{
    static constexpr int32_t Rectangle = 0;
    static constexpr int32_t Circle = 1;
    static constexpr int32_t ProfileShape = 2;

    TStringId id;
    TElementStructure structure;
    int32_t column_type = Rectangle;
    TStringId ends_material;
    TStringId veneer_building_material; // only meant for a basic structure

    Json::Value ToJson() const;
    void FromJson(const Json::Value& source);
};

struct KX_EXPORT TColumnAttributes
{
    TStringId core_pen;
    TStringId veneer_line_pen;
    std::vector<TColumnSegmentAttributes>* segment_list = nullptr;
};

class KX_EXPORT TColumnAttributesHolder : public IJsonDeSerializable, public TColumnAttributes, private NonCopyable
{
public:
    std::vector<TColumnSegmentAttributes> segments;

    TColumnAttributesHolder() { segment_list = &segments; }
    // Appends a segment with empty identifiers and zero types and returns it.
    TColumnSegmentAttributes& AddSegment();

    // Both pens always, also when empty; "segments" always.
    void ToJson(Json::Value& target) const override;
    // Each entry of "segments" appends a new segment; the segments held stay.
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TColumnPlacement
{
    TElementPlacement* element_placement = nullptr;
};
using TColumnPlacementHolder = TRelationsPlacementHolder<TColumnPlacement>;

struct KX_EXPORT TColumnSegmentQuantity
{
    TGrossNet core_volume;
    TGrossNet core_surface;
    TGrossNet core_top_surface;
    TGrossNet core_bottom_surface;
    TGrossNet veneer_volume;
    TGrossNet veneer_surface;
    TGrossNet veneer_top_surface;
    TGrossNet veneer_bottom_surface;
    double area = 0.0;
    double reserved = 0.0; // the host's; copied, never written
    double height = 0.0;   // read by the IFC decoration, not written

    // "core" and, when there is a veneer volume, "veneer".
    void ToJson(Json::Value& target) const;
};

// The whole column.
struct KX_EXPORT TColumnQuantities : TColumnSegmentQuantity
{
    double perimeter = 0.0;
    std::vector<TColumnSegmentQuantity>* segment_list = nullptr;
    TCompositeQuantities* composite_quantities = nullptr;
};

class KX_EXPORT TColumnQuantitiesHolder : public TCompositeQuantities, public TColumnQuantities
{
public:
    std::vector<TColumnSegmentQuantity> segments;

    TColumnQuantitiesHolder()
    {
        segment_list = &segments;
        composite_quantities = this;
    }
    // Appends a zero segment quantity and returns it.
    TColumnSegmentQuantity& AddSegment();

    // "area", "perimeter", "segments" (always), the whole column's core and veneer, the layers.
    void ToJson(Json::Value& target) const override;
};
