/*
 * Keeps the data in plain structs and puts the JSON conversion in holder classes derived from
 * them, so a holder can be passed wherever its plain struct is expected. The plain structs refer
 * to placement relations and composite quantities through pointers that start as null. The
 * quantities holder inherits both parts and points the one at the other when it is constructed.
 */
#pragma once
// Attributes, placement and quantities of slabs, roofs and shells. The three share their
// quantities; their placement is only their relations.

#include "KXExport.h"
#include "model/TElementHolders.h"
#include "text/TStringId.h"

#include <cstdint>

struct KX_EXPORT TSlabAttributes
{
    TStringId contour_pen;
    TStringId contour_line;
    TStringId contour_section_pen;
    TStringId floor_fill_pen;
    TStringId floor_fill_bg_pen;
    TStringId floor_fill;
    TElementStructure structure;
};

class KX_EXPORT TSlabAttributesHolder : public IJsonDeSerializable, public TSlabAttributes
{
public:
    void ToJson(Json::Value& target) const override;
    void FromJson(const Json::Value& source) override;
};

// Common base of roofs and shells, which lets one writer and one reader in the source file serve
// both.
struct KX_EXPORT TShellBaseAttributes
{
    TStringId pen;
    TStringId line;
    TStringId contour_pen;
    TStringId contour_line;
    TElementStructure structure;
};

struct KX_EXPORT TRoofAttributes : TShellBaseAttributes
{
    // The values index the word table in the source file, so both change together.
    static constexpr int32_t Plane = 0;
    static constexpr int32_t Poly = 1;

    int32_t roof_type = Plane;
};

class KX_EXPORT TRoofAttributesHolder : public IJsonDeSerializable, public TRoofAttributes
{
public:
    void ToJson(Json::Value& target) const override;
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TShellAttributes : TShellBaseAttributes
{
    // Also positions in a word table: 0 "extruded", 1 "revolved", 2 "ruled".
    static constexpr int32_t Extruded = 0;
    static constexpr int32_t Revolved = 1;
    static constexpr int32_t Ruled = 2;

    int32_t shell_type = Extruded;
};

class KX_EXPORT TShellAttributesHolder : public IJsonDeSerializable, public TShellAttributes
{
public:
    void ToJson(Json::Value& target) const override;
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TSlabPlacement
{
    TElementPlacement* element_placement = nullptr;
};
struct KX_EXPORT TRoofPlacement
{
    TElementPlacement* element_placement = nullptr;
};
struct KX_EXPORT TShellPlacement
{
    TElementPlacement* element_placement = nullptr;
};
using TSlabPlacementHolder = TRelationsPlacementHolder<TSlabPlacement>;
using TRoofPlacementHolder = TRelationsPlacementHolder<TRoofPlacement>;
using TShellPlacementHolder = TRelationsPlacementHolder<TShellPlacement>;

struct KX_EXPORT THorizontalStructureQuantities
{
    TGrossNet volume;
    // Left out of the JSON unless above zero, as is area.
    double perimeter = 0.0;
    double area = 0.0;
    double thickness = 0.0;
    TGrossNet interior_surface;
    TGrossNet exterior_surface;
    TGrossNet edge_surface;
    double min_opening_size = 0.0; // openings smaller than this are not deducted
    // Does not own its target; in the holder it leads back to the holder itself and is valid only
    // as long as that lives.
    TCompositeQuantities* composite_quantities = nullptr;
};

class KX_EXPORT THorizontalStructureQuantitiesHolder : public TCompositeQuantities,
                                                        public THorizontalStructureQuantities
{
public:
    // Runs after the member initialisers, so it replaces the null; the conversion from this
    // selects the TCompositeQuantities base.
    THorizontalStructureQuantitiesHolder() { composite_quantities = this; }
    // Also the layers.
    void ToJson(Json::Value& target) const override;
};
