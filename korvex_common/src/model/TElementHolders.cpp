/*
 * Holds the JSON forms shared by the element holders: structure, relations, layers and number
 * pairs. The word tables turn stored integers into text by index, and the structure words are also
 * looked up the other way when reading. The list writers leave the target untouched when their
 * list is empty, so the member is then absent and not an empty array.
 */
#include "model/TElementHolders.h"

#include "Exceptions.h"
#include "model/ElementJson.h"

#include <string>
#include <utility>

namespace
{
// Both structure tables are indexed by structure_type, so their entries must stay in the order
// Basic, Composite, Profile.
const char* const StructureWords[] = {"basic", "composite", "profile"};
// The key of the identifier for each structure type.
const char* const StructureIdKeys[] = {"building_material", "composite", "profile"};
// Indexed by TElementRelation::type; 3 gives "reference line endpoints".
const char* const RelationWords[] = {"begin", "end", "reference line", "reference line endpoints",
                                     "intersection"};
} // namespace

void TElementStructure::ToJson(Json::Value& target) const
{
    // Any other value, such as 7, becomes Basic, which keeps the index inside both tables.
    const int32_t type = structure_type == Composite || structure_type == Profile ? structure_type : Basic;
    target["structure_type"] = StructureWords[type];
    ElementJson::WriteId(target, StructureIdKeys[type], structure_id);
}

void TElementStructure::FromJson(const Json::Value& source)
{
    if (!source.isMember("structure_type"))
        return;
    const std::string word = source["structure_type"].asString();
    // The fallback is -1 because 0 is a real match, "basic". The check comes before the
    // assignments, so an unknown word leaves the structure as it was.
    const int32_t type = ElementJson::EnumValue(StructureWords, word, -1);
    if (type < 0)
        throw KXException("Invalid structure type: " + word);
    structure_type = type;
    // A missing key reads as null and then as empty text, which clears an earlier identifier.
    structure_id.Set(source[StructureIdKeys[type]].asString());
}

void TElementPlacement::ToJson(Json::Value& target) const
{
    if (relations.empty())
        return;
    Json::Value list(Json::arrayValue);
    for (const TElementRelation& relation : relations)
    {
        Json::Value entry(Json::objectValue);
        entry["type"] = ElementJson::EnumText(RelationWords, relation.type, "unknown");
        ElementJson::WriteId(entry, "id", relation.id);
        list.append(std::move(entry));
    }
    target["relations"] = std::move(list);
}

void TElementPlacement::FromJson(const Json::Value&)
{
}

// A layer as AddLayer makes it gives "volume" 0 and "component" 0, since 0 counts as a component
// and only negative values are left out.
Json::Value TLayerQuantity::ToJson() const
{
    Json::Value layer(Json::objectValue);
    layer["volume"] = volume;
    if (surface != 0.0)
        layer["surface"] = surface;
    ElementJson::WriteIdIfSet(layer, "building_material", building_material);
    if (component >= 0)
        layer["component"] = component;
    return layer;
}

// The reference holds until the next AddLayer, which may move the layers.
TLayerQuantity& TCompositeQuantities::AddLayer()
{
    layers.emplace_back();
    return layers.back();
}

TLayerQuantity& TCompositeQuantities::GetLayer(size_t index)
{
    return layers.at(index);
}

void TCompositeQuantities::ToJson(Json::Value& target) const
{
    if (layers.empty())
        return;
    Json::Value list(Json::arrayValue);
    for (const TLayerQuantity& layer : layers)
        list.append(layer.ToJson());
    target["layers"] = std::move(list);
}

void TGrossNet::Swap(TGrossNet& other)
{
    std::swap(net, other.net);
    std::swap(gross, other.gross);
}

Json::Value TGrossNet::ToJson() const
{
    Json::Value pair(Json::objectValue);
    pair["gross"] = gross;
    pair["net"] = net;
    return pair;
}

Json::Value TMinMax::ToJson() const
{
    Json::Value pair(Json::objectValue);
    pair["min"] = min;
    pair["max"] = max;
    return pair;
}
