#include "StandinAttributeHandler.h"

#include "Addon/AddonBase.h"
#include "CUtils.h"
#include "Network/HTTPRequest.h"
#include "Network/URI.h"
#include "json/JsonUtils.h"
#include "model/KorvexUserData.h"

#include <algorithm>
#include <cmath>

namespace
{
// The routes' first part, before the type.
const std::string RoutePrefix = "attribute/";

// An attribute's index as a list item gives it (a number or its text); empty for none.
std::string IndexText(const Json::Value& item)
{
    const Json::Value& index = item["index"];
    return index.isString() || index.isIntegral() ? index.asString() : std::string();
}

// A list keyed by index, as the list route gives one without the array flag.
bool IsKeyedList(const Json::Value& data)
{
    if (!data.isObject() || data.empty())
        return false;
    for (auto member = data.begin(); member != data.end(); ++member)
    {
        if (!member->isObject() || IndexText(*member) != member.name())
            return false;
    }
    return true;
}

// The items when the data is a list as the list route gives one (an array, an object keyed
// by index, building materials under "attributes"); null for one attribute.
template <typename Value> Value* ListOf(TAttributeType type, Value& data)
{
    if (type == AttributeType_BuildingMaterial && data.isObject() && data.size() == 1 && data.isMember("attributes"))
        return data["attributes"].isArray() || IsKeyedList(data["attributes"]) ? &data["attributes"] : nullptr;
    return data.isArray() || IsKeyedList(data) ? &data : nullptr;
}

std::string Compact(const Json::Value& value)
{
    std::string text;
    JsonUtils::WriteCompact(value, text);
    return text;
}

// A colour as the host keeps a pen's: "R,G,B", each a decimal from 0 to 255.
bool IsPenColour(const Json::Value& colour)
{
    if (!colour.isString())
        return false;
    const std::string text = colour.asString();
    int parts = 0;
    for (size_t at = 0; at <= text.size(); ++parts)
    {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(at, end - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        at = end + 1;
    }
    return parts == 3;
}

// Why the host cannot hold the pen as posted (a new one, or the members a change gives);
// empty when it can. A pen has its index, a colour and a width in millimetres, nothing else.
std::string PenRefusal(const Json::Value& pen, bool isNew)
{
    for (const std::string& name : pen.getMemberNames())
    {
        if (name != "index" && name != "color" && name != "width")
            return "A pen has no member \"" + name + "\" (a pen has \"index\", \"color\" and \"width\")";
    }
    if (pen.isMember("width"))
    {
        const Json::Value& width = pen["width"];
        if (!width.isNumeric() || !std::isfinite(width.asDouble()) || width.asDouble() <= 0)
            return "A pen's \"width\" is a number of millimetres greater than 0, not " + Compact(width);
    }
    if (pen.isMember("color") && !IsPenColour(pen["color"]))
        return "A pen's \"color\" is \"R,G,B\", each from 0 to 255, not " + Compact(pen["color"]);
    if (isNew && (!pen.isMember("color") || !pen.isMember("width")))
        return "A new pen needs a \"color\" and a \"width\"";
    return std::string();
}
} // namespace

StandinAttributeHandler::StandinAttributeHandler(Json::Value& model, AddonBase* addon) : m_addon(addon), m_model(model)
{
}

void StandinAttributeHandler::HandleRequest(HTTPRequest& request)
{
    // On the main thread (the base moves the request there first): a post the host cannot
    // take is the page's to mend, told why with 400 (the base would answer its code alone).
    if (request.GetMethod() == "POST" && m_addon != nullptr && m_addon->IsCurrentThreadMain())
    {
        const URI& uri = request.GetURI();
        const std::string path = CUtils::WstringToStringUTF8(uri.GetLocalPart());
        const TAttributeType type =
            path.compare(0, RoutePrefix.size(), RoutePrefix) == 0 ? AttributeTypeFromString(path.substr(RoutePrefix.size()))
                                                                  : AttributeType_Unknown;
        std::wstring id;
        uri.GetParameter(L"id", id);
        Json::Value data;
        std::set<TAttributeType> supported;
        GetSupportedTypes(supported);
        if (supported.count(type) != 0 && JsonUtils::Parse(request.GetBody(), data))
        {
            std::string target = CUtils::WstringToStringUTF8(id);
            const std::string refusal = Refusal(type, target, data);
            if (!refusal.empty())
            {
                Json::Value answer(Json::objectValue);
                answer["error"] = ErrorInvalidData;
                answer["message"] = refusal;
                request.RespondJson(std::move(answer), 400, "");
                return;
            }
            // A post without an id that only changes attributes the host has is an update,
            // and says so (the base would call it created).
            if (target.empty() && ChangesOnly(type, data) && SetAttribute(type, target, data) == 0)
            {
                Json::Value answer(Json::objectValue);
                answer["message"] = std::string(AttributeTypeToString(type)) + " was updated";
                request.RespondJson(std::move(answer), 200, "");
                return;
            }
        }
    }
    AttributeHandlerBase::HandleRequest(request);
}

bool StandinAttributeHandler::ChangesOnly(TAttributeType type, const Json::Value& data)
{
    const Json::Value* list = ListOf(type, data);
    if (list == nullptr)
        return data.isObject() && data.isMember("index");
    if (list->empty())
        return false;
    for (const Json::Value& item : *list)
    {
        if (!item.isMember("index"))
            return false;
    }
    return true;
}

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

std::map<std::string, Json::Value*> StandinAttributeHandler::ByIndex(TAttributeType type)
{
    std::map<std::string, Json::Value*> indexed;
    for (Json::Value& attribute : Collection(type))
        indexed.emplace(attribute["index"].asString(), &attribute);
    return indexed;
}

std::string StandinAttributeHandler::Refusal(TAttributeType type, const std::string& id, const Json::Value& data)
{
    const std::string name = AttributeTypeToString(type);
    if (!id.empty() ? !data.isObject() : !data.isObject() && !data.isArray())
        return "A " + name + " is posted as a JSON object" + (id.empty() ? " (a list of them as the list gives it)" : "");
    const bool pen = type == AttributeType_Pen;
    if (!id.empty())
    {
        if (Find(type, id) == nullptr)
            return "No " + name + " with the index " + id;
        return pen ? PenRefusal(data, false) : std::string();
    }
    const Json::Value* list = ListOf(type, data);
    if (list == nullptr)
    {
        // One attribute that names its index is that attribute, changed.
        if (data.isMember("index") && Find(type, IndexText(data)) == nullptr)
            return "No " + name + " with the index " + Compact(data["index"]);
        return pen ? PenRefusal(data, !data.isMember("index")) : std::string();
    }
    const std::map<std::string, Json::Value*> indexed = ByIndex(type);
    for (auto item = list->begin(); item != list->end(); ++item)
    {
        const std::string where = "Item " + (list->isArray() ? std::to_string(item.index()) : item.name()) + " of the list";
        if (!item->isObject())
            return where + " is no JSON object";
        if (item->isMember("index") && indexed.count(IndexText(*item)) == 0)
            return where + " names no " + name + " of the host (\"index\": " + Compact((*item)["index"]) + ")";
        const std::string refusal = pen ? PenRefusal(*item, !item->isMember("index")) : std::string();
        if (!refusal.empty())
            return where + ": " + refusal;
    }
    return std::string();
}

std::string StandinAttributeHandler::Create(TAttributeType type, Json::Value& data)
{
    Json::Value& attributes = Collection(type);
    int next = type == AttributeType_Pen ? 1 : 0;
    for (const Json::Value& attribute : attributes)
        next = std::max(next, attribute["index"].asInt() + 1);
    data["index"] = next;
    attributes.append(std::move(data));
    return std::to_string(next);
}

int StandinAttributeHandler::SetAttribute(TAttributeType type, std::string& id, Json::Value& data)
{
    if (!Refusal(type, id, data).empty())
        return !id.empty() && data.isObject() ? ErrorNoSuchAttribute : ErrorInvalidData;
    // The posted values are taken, not copied: a copy would cost the post's parse again. A
    // pen keeps the members the post leaves out (it has all three, always).
    const auto change = [type](Json::Value& attribute, Json::Value& posted)
    {
        const Json::Value index = attribute["index"];
        if (type == AttributeType_Pen)
        {
            for (const std::string& member : attribute.getMemberNames())
            {
                if (!posted.isMember(member))
                    posted[member] = attribute[member];
            }
        }
        attribute.swap(posted);
        attribute["index"] = index;
    };
    if (!id.empty())
    {
        change(*Find(type, id), data);
        return 0;
    }
    Json::Value* list = ListOf(type, data);
    if (list == nullptr)
    {
        if (data.isMember("index"))
            change(*Find(type, IndexText(data)), data);
        else
            id = Create(type, data);
        return 0;
    }
    // The list: the attributes it names change, then the new ones follow in its order.
    const std::map<std::string, Json::Value*> indexed = ByIndex(type);
    std::vector<Json::Value*> added;
    for (Json::Value& item : *list)
    {
        // The id the list gives each building material beside its index is the list's own.
        if (type == AttributeType_BuildingMaterial)
            item.removeMember("id");
        if (item.isMember("index"))
            change(*indexed.at(IndexText(item)), item);
        else
            added.push_back(&item);
    }
    for (Json::Value* item : added)
        Create(type, *item);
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
