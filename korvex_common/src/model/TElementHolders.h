#pragma once
// What the holders of element records share: the structure of an element (a building
// material, a composite or a profile), its relations to other elements, gross/net and
// min/max pairs and the per-layer quantities of composite structures.
//
// A holder joins a plain struct that the host fills (and the flat interface copies byte
// for byte) with its JSON form. Structs that carry lists keep a pointer back to the
// holder's list, so that a host holding a copy of the struct still reaches the list;
// holders are therefore not copied.

#include "KXExport.h"
#include "NonCopyable.h"
#include "model/IJsonSerializable.h"
#include "text/TStringId.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct KX_EXPORT TElementStructure
{
    static constexpr int32_t Basic = 0; // a building material
    static constexpr int32_t Composite = 1;
    static constexpr int32_t Profile = 2;

    int32_t structure_type = Basic;
    TStringId structure_id;

    // "structure_type" ("basic" for any value but composite and profile) and the
    // identifier under "building_material", "composite" or "profile", also when empty.
    void ToJson(Json::Value& target) const;
    // Nothing without "structure_type"; another word than the three throws
    // "Invalid structure type: " and the word. The identifier member of the type's key
    // is read as text (absent: empty).
    void FromJson(const Json::Value& source);
};

struct KX_EXPORT TElementRelation
{
    static constexpr int32_t Begin = 0;
    static constexpr int32_t End = 1;
    static constexpr int32_t ReferenceLine = 2;
    static constexpr int32_t ReferenceLineEndpoints = 3;
    static constexpr int32_t Intersection = 4;

    int32_t type = Begin;
    TStringId id; // the related element
};

// The relations of an element, written as "relations" (absent when there are none) and
// never read back: the host decides them.
class KX_EXPORT TElementPlacement : public IJsonDeSerializable, private NonCopyable
{
public:
    std::vector<TElementRelation> relations;

    TElementPlacement() = default;
    void ToJson(Json::Value& target) const override;
    void FromJson(const Json::Value& source) override;

protected:
    ~TElementPlacement() = default;
};

struct KX_EXPORT TLayerQuantity
{
    double volume = 0.0;
    double surface = 0.0;
    TStringId building_material;
    int32_t component = 0; // negative: no component

    // "volume" always; "surface" when not 0, "building_material" when set, "component"
    // when 0 or more.
    Json::Value ToJson() const;
};

// The per-layer amounts of a composite structure, written as "layers" (absent when there
// are none).
class KX_EXPORT TCompositeQuantities : public IJsonSerializable, private NonCopyable
{
public:
    std::vector<TLayerQuantity> layers;

    TCompositeQuantities() = default;
    // Appends a zero layer and returns it for filling.
    TLayerQuantity& AddLayer();
    // Throws std::out_of_range for an index beyond the layers.
    TLayerQuantity& GetLayer(size_t index);
    size_t GetLayersCount() const { return layers.size(); }
    bool HasLayers() const { return !layers.empty(); }

    void ToJson(Json::Value& target) const override;

protected:
    ~TCompositeQuantities() = default;
};

struct KX_EXPORT TGrossNet
{
    double net = 0.0;
    double gross = 0.0;

    // Gross first, as quantities are usually named.
    void Set(double grossValue, double netValue)
    {
        gross = grossValue;
        net = netValue;
    }
    void Swap(TGrossNet& other);
    // {"gross", "net"}
    Json::Value ToJson() const;
};

struct KX_EXPORT TMinMax
{
    double min = 0.0;
    double max = 0.0;

    // {"min", "max"}
    Json::Value ToJson() const;
};

// The placement holder of elements whose placement is only their relations (slabs,
// roofs, shells, beams, columns, lamps): Plain holds the pointer to them alone.
template <class Plain> class KX_EXPORT TRelationsPlacementHolder : public TElementPlacement, public Plain
{
public:
    TRelationsPlacementHolder() { this->element_placement = this; }
};
