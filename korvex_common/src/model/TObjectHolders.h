#pragma once
// Attributes, placement and quantities of library-part objects and lamps; lamps share the
// object quantities.

#include "KXExport.h"
#include "geometry/Point3DKX.h"
#include "model/TElementHolders.h"
#include "model/TParametersStorage.h"
#include "text/TStringId.h"

#include <cstddef>
#include <cstdint>

struct KX_EXPORT TLightColour
{
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;

    Json::Value ToJson() const;
};

struct KX_EXPORT TObjectAttributes
{
    // Bytes of document_name, its terminating NUL included.
    static constexpr size_t DocumentNameSize = 256;

    TStringId material;
    TStringId pen;
    TStringId line;
    TLongStringId object;
    TLongStringId object_type;
    char document_name[DocumentNameSize] = {}; // UTF-8
    int32_t is_placeable = 2;       // 0 no, 1 yes, 2 not known
    int32_t is_template = 2;        // as is_placeable
    int32_t missing_definition = 2; // as is_placeable
    TParametersStorage* parameters = nullptr;
};

class KX_EXPORT TObjectAttributesHolder : public IJsonDeSerializable, public TObjectAttributes, private NonCopyable
{
public:
    TParametersStorage storage;

    TObjectAttributesHolder() { parameters = &storage; }
    // Also "par" when there are parameters.
    void ToJson(Json::Value& target) const override;
    // "document_name" longer than its buffer throws "Too long document name" and leaves
    // it unchanged. "is_placeable" reads as 1 or 0 (absent or no bool: unchanged);
    // is_template and missing_definition are the host's and not read.
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TLampAttributes : TObjectAttributes
{
    TLightColour light_colour;
};

class KX_EXPORT TLampAttributesHolder : public IJsonDeSerializable, public TLampAttributes, private NonCopyable
{
public:
    TParametersStorage storage;

    TLampAttributesHolder() { parameters = &storage; }
    void ToJson(Json::Value& target) const override;
    // A present "light_colour" sets all three components (an absent one to 0).
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TObjectPlacement
{
    Point3DKX position;
    Point3DKX offset;
    double angle = 0.0;
    bool fixed_angle = false;
    bool reflected = false;
    double x_ratio = 1.0;
    double y_ratio = 1.0;
    TElementPlacement* element_placement = nullptr;
};

class KX_EXPORT TObjectPlacementHolder : public TElementPlacement, public TObjectPlacement
{
public:
    TObjectPlacementHolder() { element_placement = this; }
    // Also the relations.
    void ToJson(Json::Value& target) const override;
    // The relations are the host's and not read.
    void FromJson(const Json::Value& source) override;
};

struct KX_EXPORT TLampPlacement
{
    TElementPlacement* element_placement = nullptr;
};
using TLampPlacementHolder = TRelationsPlacementHolder<TLampPlacement>;

struct KX_EXPORT TObjectQuantities
{
    double surface = 0.0;
    double volume = 0.0;
    TCompositeQuantities* composite_quantities = nullptr;
};

class KX_EXPORT TObjectQuantitiesHolder : public TCompositeQuantities, public TObjectQuantities
{
public:
    TObjectQuantitiesHolder() { composite_quantities = this; }
    // Also the layers.
    void ToJson(Json::Value& target) const override;
};
