#pragma once
// Attributes, placement and quantities of beams, for the whole beam and per segment.

#include "KXExport.h"
#include "model/TElementHolders.h"
#include "text/TStringId.h"

#include <cstdint>
#include <vector>

struct KX_EXPORT TBeamSegmentAttributes
{
    static constexpr int32_t Rectangle = 0;
    static constexpr int32_t Circle = 1;
    static constexpr int32_t ProfileShape = 2;

    TStringId id;
    TElementStructure structure;
    int32_t beam_type = Rectangle;
    TStringId left_building_material;
    TStringId right_building_material;
    TStringId top_building_material;
    TStringId bottom_building_material;
    TStringId ends_building_material;

    Json::Value ToJson() const;
    void FromJson(const Json::Value& source);
};

struct KX_EXPORT TBeamAttributes
{
    TStringId pen;
    TStringId line;
    TStringId ref_pen;
    TStringId ref_line;
    std::vector<TBeamSegmentAttributes>* segment_list = nullptr;
};

class KX_EXPORT TBeamAttributesHolder : public IJsonDeSerializable, public TBeamAttributes, private NonCopyable
{
public:
    std::vector<TBeamSegmentAttributes> segments;

    TBeamAttributesHolder() { segment_list = &segments; }
    // Appends a segment with empty identifiers and zero types and returns it.
    TBeamSegmentAttributes& AddSegment();

    // "segments" always, also when empty.
    void ToJson(Json::Value& target) const override;
    // Each entry of "segments" appends a new segment; the segments held stay.
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TBeamPlacement
{
    TElementPlacement* element_placement = nullptr;
};
using TBeamPlacementHolder = TRelationsPlacementHolder<TBeamPlacement>;

struct KX_EXPORT TBeamSegmentQuantity
{
    TGrossNet volume;
    TMinMax length;
    // Surfaces.
    double top = 0.0;
    double bottom = 0.0;
    double left = 0.0;
    double right = 0.0;
    double ends = 0.0;

    // "volume", "length" and "surface" with the five surfaces and their sum as "net".
    void ToJson(Json::Value& target) const;
};

// The whole beam.
struct KX_EXPORT TBeamQuantities : TBeamSegmentQuantity
{
    std::vector<TBeamSegmentQuantity>* segment_list = nullptr;
    TCompositeQuantities* composite_quantities = nullptr;
};

class KX_EXPORT TBeamQuantitiesHolder : public TCompositeQuantities, public TBeamQuantities
{
public:
    std::vector<TBeamSegmentQuantity> segments;

    TBeamQuantitiesHolder()
    {
        segment_list = &segments;
        composite_quantities = this;
    }
    // Appends a zero segment quantity and returns it.
    TBeamSegmentQuantity& AddSegment();

    // The whole beam, "segments" (always) and the layers.
    void ToJson(Json::Value& target) const override;
};
