#include "StandinAttributeHandler.h"

#include "model/KorvexUserData.h"

#include <algorithm>

StandinAttributeHandler::StandinAttributeHandler(Json::Value& model) : m_model(model) {}

void StandinAttributeHandler::GetSupportedTypes(std::set<TAttributeType>& types)
{
    types = {AttributeType_Pen, AttributeType_BuildingMaterial, AttributeType_Story};
}

Json::Value& StandinAttributeHandler::Collection(TAttributeType type)
{
    switch (type)
    {
    case AttributeType_Pen:
        return m_model["pens"];
    case AttributeType_BuildingMaterial:
        return m_model["building_materials"];
    default:
        return m_model["stories"];
    }
}

// Attributes are named by their index, as text.
Json::Value* StandinAttributeHandler::Find(TAttributeType type, const std::string& id)
{
    for (Json::Value& attribute : Collection(type))
    {
        if (attribute["index"].asString() == id)
            return &attribute;
    }
    return nullptr;
}

int StandinAttributeHandler::GetAttribute(TAttributeType type, const std::string& id, int /*flags*/,
                                          Json::Value& out)
{
    const Json::Value* attribute = Find(type, id);
    if (attribute == nullptr)
    {
        out = Json::Value();
        return ErrorNoSuchAttribute;
    }
    out = *attribute;
    return 0;
}

int StandinAttributeHandler::ListAttributes(TAttributeType type, int flags, Json::Value& out)
{
    const Json::Value& attributes = Collection(type);
    if (type == AttributeType_BuildingMaterial)
    {
        // Building materials come under "attributes", each with its id (its index as text):
        // keyed by the id, or as an array with the array flag.
        const bool array = (flags & FlagArray) != 0;
        Json::Value listed(array ? Json::arrayValue : Json::objectValue);
        for (const Json::Value& attribute : attributes)
        {
            Json::Value entry = attribute;
            const std::string id = attribute["index"].asString();
            entry["id"] = id;
            if (array)
                listed.append(entry);
            else
                listed[id] = entry;
        }
        out = Json::Value(Json::objectValue);
        out["attributes"] = listed;
        return 0;
    }
    if ((flags & FlagArray) != 0)
    {
        out = attributes;
        return 0;
    }
    // Without the array form the attributes come keyed by their id.
    out = Json::Value(Json::objectValue);
    for (const Json::Value& attribute : attributes)
        out[attribute["index"].asString()] = attribute;
    return 0;
}

int StandinAttributeHandler::SetAttribute(TAttributeType type, std::string& id, Json::Value& data)
{
    if (!data.isObject())
        return ErrorInvalidData;
    if (!id.empty())
    {
        Json::Value* attribute = Find(type, id);
        if (attribute == nullptr)
            return ErrorNoSuchAttribute;
        // The posted value is taken, not copied: a copy would cost the post's parse again.
        const Json::Value index = (*attribute)["index"];
        attribute->swap(data);
        (*attribute)["index"] = index;
        return 0;
    }
    Json::Value& attributes = Collection(type);
    int next = type == AttributeType_Pen ? 1 : 0;
    for (const Json::Value& attribute : attributes)
        next = std::max(next, attribute["index"].asInt() + 1);
    data["index"] = next;
    attributes.append(std::move(data));
    id = std::to_string(next);
    return 0;
}

int StandinAttributeHandler::GetAttributeUserData(TAttributeType type, const std::string& id,
                                                  KorvexUserData& userData)
{
    if (Find(type, id) == nullptr)
        return ErrorNoSuchAttribute;
    const auto stored = m_userData.find({type, id});
    if (stored != m_userData.end())
        return userData.ReadFromMemory(stored->second.c_str());
    return 0;
}

int StandinAttributeHandler::SetAttributeUserData(TAttributeType type, const std::string& id,
                                                  const KorvexUserData& userData)
{
    if (Find(type, id) == nullptr)
        return ErrorNoSuchAttribute;
    userData.Serialize(m_userData[{type, id}]);
    return 0;
}
