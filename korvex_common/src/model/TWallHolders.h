#pragma once
// Attributes, placement and quantities of walls.

#include "KXExport.h"
#include "model/TElementHolders.h"
#include "text/TStringId.h"

#include <cstdint>

struct KX_EXPORT TWallAttributes
{
    static constexpr int32_t Normal = 0;
    static constexpr int32_t Poly = 1;
    static constexpr int32_t Trapezoid = 2;

    TStringId contour_pen;
    TStringId contour_line;
    TStringId contour_pen_3d;
    TStringId below_view_line;
    TElementStructure structure;
    int32_t wall_type = Normal;
    int32_t has_doors = 2;   // 0 no, 1 yes, 2 not known
    int32_t has_windows = 2; // as has_doors
};

class KX_EXPORT TWallAttributesHolder : public IJsonDeSerializable, public TWallAttributes
{
public:
    void ToJson(Json::Value& target) const override;
    // has_doors and has_windows are the host's to tell: never read.
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TWallPlacement
{
    TElementPlacement* element_placement = nullptr;
    // The reference line, "ref_line" {"beg", "end"}.
    double beg_x = 0.0;
    double beg_y = 0.0;
    double end_x = 0.0;
    double end_y = 0.0;
    double height = 0.0;
    double offset_from_outside = 0.0;
    double offset = 0.0;
    double bottom_offset = 0.0;
    double top_offset = 0.0;
    double slant_alpha = 0.0;
    double slant_beta = 0.0;
    double thickness = 0.0;
    double thicknes_end = 0.0; // spelled as the web UI knows it
    bool mirrored = false;
};

class KX_EXPORT TWallPlacementHolder : public TElementPlacement, public TWallPlacement
{
public:
    TWallPlacementHolder() { element_placement = this; }
    // Also the relations.
    void ToJson(Json::Value& target) const override;
    // A present "beg" or "end" sets both its coordinates (an absent one to 0); the other
    // numbers keep their values when absent. "offset_from_outside" and the relations are
    // the host's and not read.
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TWallQuantities
{
    TGrossNet volume;
    double perimeter = 0.0;
    double area = 0.0;
    TMinMax length;
    TMinMax height;
    TMinMax thickness;
    TGrossNet interior_surface;
    TGrossNet exterior_surface;
    double edge_surface = 0.0;
    double min_opening_size = 0.0; // openings smaller than this are not deducted
    TCompositeQuantities* composite_quantities = nullptr;
};

class KX_EXPORT TWallQuantitiesHolder : public TCompositeQuantities, public TWallQuantities
{
public:
    TWallQuantitiesHolder() { composite_quantities = this; }
    // Also the layers.
    void ToJson(Json::Value& target) const override;
};
