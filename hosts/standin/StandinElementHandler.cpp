#include "StandinElementHandler.h"

#include "Exceptions.h"

#include <algorithm>
#include <cstdlib>

namespace
{
// The first letters of the ids the host gives each type ("W5", "#24").
const char* IdPrefix(TElementType type)
{
    switch (type)
    {
    case ElementTypeWall:
        return "W";
    case ElementTypeSlab:
        return "S";
    case ElementTypeDoor:
        return "#";
    case ElementTypeWindow:
        return "N";
    default:
        return "Z";
    }
}

bool IsOfType(const Json::Value& element, TElementType type)
{
    return element["type"].asString() == ElementTypeToString(type);
}

void ReadPoint(const Json::Value& point, double& x, double& y)
{
    x = point[0].asDouble();
    y = point[1].asDouble();
}

Json::Value Point(double x, double y)
{
    Json::Value point(Json::arrayValue);
    point.append(x);
    point.append(y);
    return point;
}

// Openings (door and window records): pen, size and owner as the attributes, the place
// along the owner as the placement.
template <class Info> void ReadOpening(const Json::Value& element, Info& info)
{
    info.attributes.pen = element["pen"].asInt();
    info.attributes.width = element["width"].asDouble();
    info.attributes.height = element["height"].asDouble();
    info.attributes.parent = element["owner"].asString();
    info.attributes.object = element["name"].asString();
    info.placement.location = element["position"].asDouble();
    info.placement.lower = element["sill"].asDouble();
}

template <class Info> void WriteOpening(const Info& info, Json::Value& element)
{
    element["pen"] = static_cast<int>(info.attributes.pen);
    element["width"] = info.attributes.width;
    element["height"] = info.attributes.height;
    element["owner"] = static_cast<const char*>(info.attributes.parent);
    if (info.attributes.object)
        element["name"] = static_cast<const char*>(info.attributes.object);
    element["position"] = info.placement.location;
    element["sill"] = info.placement.lower;
}
} // namespace

StandinElementHandler::StandinElementHandler(Json::Value& model) : m_model(model) {}

int StandinElementHandler::GetFeatures(TElementType /*type*/)
{
    return Features;
}

// ---- The model --------------------------------------------------------------------------

std::string StandinElementHandler::IndexKey(TElementType type, const std::string& id)
{
    return std::to_string(static_cast<int>(type)) + ":" + id;
}

Json::Value* StandinElementHandler::Find(TElementType type, const std::string& id)
{
    if (m_index.empty())
    {
        for (Json::Value& element : m_model["elements"])
        {
            const TElementType elementType = ElementTypeFromString(element["type"].asString());
            m_index.emplace(IndexKey(elementType, element["id"].asString()), &element);
        }
    }
    const auto found = m_index.find(IndexKey(type, id));
    return found != m_index.end() ? found->second : nullptr;
}

std::string StandinElementHandler::NextId(TElementType type)
{
    const std::string prefix = IdPrefix(type);
    auto counter = m_nextIds.find(type);
    if (counter == m_nextIds.end())
    {
        // Once per type: past the highest id the model was read with.
        long next = 1;
        for (const Json::Value& element : m_model["elements"])
        {
            const std::string id = element["id"].asString();
            if (IsOfType(element, type) && id.compare(0, prefix.size(), prefix) == 0)
                next = std::max(next, std::strtol(id.c_str() + prefix.size(), nullptr, 10) + 1);
        }
        counter = m_nextIds.emplace(type, next).first;
    }
    return prefix + std::to_string(counter->second++);
}

void StandinElementHandler::List(TElementType type, std::vector<std::string>& ids) const
{
    for (const Json::Value& element : m_model["elements"])
    {
        if (IsOfType(element, type))
            ids.push_back(element["id"].asString());
    }
}

void StandinElementHandler::Delete(TElementType type, const std::vector<std::string>& ids)
{
    // All or nothing: an unknown id deletes none.
    for (const std::string& id : ids)
    {
        if (Find(type, id) == nullptr)
            throw KXException("No " + std::string(ElementTypeToString(type)) + " with the id " + id);
    }
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& element : m_model["elements"])
    {
        if (!IsOfType(element, type) ||
            std::find(ids.begin(), ids.end(), element["id"].asString()) == ids.end())
            kept.append(element);
    }
    m_model["elements"].swap(kept);
    m_index.clear();
}

const Json::Value& StandinElementHandler::Fetch(TElementInfo& info)
{
    const std::string id = static_cast<const char*>(info.header.id);
    const Json::Value* element = Find(info.header.type, id);
    if (element == nullptr)
        throw KXException("No " + std::string(ElementTypeToString(info.header.type)) + " with the id " + id);
    info.header.floor = (*element)["story"].asInt();
    if (element->isMember("user_data"))
        info.user_data.SetFromJson((*element)["user_data"]);
    return *element;
}

Json::Value& StandinElementHandler::Store(TElementInfo& info)
{
    Json::Value* element = nullptr;
    if (!info.header.id)
    {
        Json::Value created(Json::objectValue);
        created["type"] = ElementTypeToString(info.header.type);
        created["id"] = NextId(info.header.type);
        created["story"] = 0;
        element = &m_model["elements"].append(created);
        if (!m_index.empty())
            m_index.emplace(IndexKey(info.header.type, created["id"].asString()), element);
    }
    else
    {
        const std::string id = static_cast<const char*>(info.header.id);
        element = Find(info.header.type, id);
        if (element == nullptr)
            throw KXException("No " + std::string(ElementTypeToString(info.header.type)) + " with the id " + id);
    }
    if (info.header.floor != TElementInfoHeader::NoFloor)
        (*element)["story"] = info.header.floor;
    if (!info.user_data.IsDefault())
        info.user_data.ToJson((*element)["user_data"]);
    return *element;
}

// ---- Walls -----------------------------------------------------------------------------

void StandinElementHandler::ListWalls(std::vector<std::string>& ids)
{
    List(ElementTypeWall, ids);
}

void StandinElementHandler::DeleteWalls(const std::vector<std::string>& ids)
{
    Delete(ElementTypeWall, ids);
}

void StandinElementHandler::GetWall(int /*flags*/, TWallInfo& info)
{
    const Json::Value& wall = Fetch(info);
    info.attributes.contour_pen = wall["pen"].asInt();
    ReadPoint(wall["start"], info.placement.beg_x, info.placement.beg_y);
    ReadPoint(wall["end"], info.placement.end_x, info.placement.end_y);
    info.placement.height = wall["height"].asDouble();
    info.placement.thickness = wall["thickness"].asDouble();
    info.placement.thicknes_end = info.placement.thickness;
}

std::string StandinElementHandler::SetWall(int /*flags*/, TWallInfo& info)
{
    Json::Value& wall = Store(info);
    wall["pen"] = static_cast<int>(info.attributes.contour_pen);
    wall["start"] = Point(info.placement.beg_x, info.placement.beg_y);
    wall["end"] = Point(info.placement.end_x, info.placement.end_y);
    wall["height"] = info.placement.height;
    wall["thickness"] = info.placement.thickness;
    return wall["id"].asString();
}

// ---- Slabs -----------------------------------------------------------------------------

void StandinElementHandler::ListSlabs(std::vector<std::string>& ids)
{
    List(ElementTypeSlab, ids);
}

void StandinElementHandler::DeleteSlabs(const std::vector<std::string>& ids)
{
    Delete(ElementTypeSlab, ids);
}

void StandinElementHandler::GetSlab(int /*flags*/, TSlabInfo& info)
{
    const Json::Value& slab = Fetch(info);
    info.attributes.contour_pen = slab["pen"].asInt();
    info.quantities.thickness = slab["thickness"].asDouble();
}

std::string StandinElementHandler::SetSlab(int /*flags*/, TSlabInfo& info)
{
    Json::Value& slab = Store(info);
    slab["pen"] = static_cast<int>(info.attributes.contour_pen);
    return slab["id"].asString();
}

// ---- Doors and windows -----------------------------------------------------------------

void StandinElementHandler::ListDoors(std::vector<std::string>& ids)
{
    List(ElementTypeDoor, ids);
}

void StandinElementHandler::DeleteDoors(const std::vector<std::string>& ids)
{
    Delete(ElementTypeDoor, ids);
}

void StandinElementHandler::GetDoor(int /*flags*/, TDoorInfo& info)
{
    ReadOpening(Fetch(info), info);
}

std::string StandinElementHandler::SetDoor(int /*flags*/, TDoorInfo& info)
{
    Json::Value& door = Store(info);
    WriteOpening(info, door);
    return door["id"].asString();
}

void StandinElementHandler::ListWindows(std::vector<std::string>& ids)
{
    List(ElementTypeWindow, ids);
}

void StandinElementHandler::DeleteWindows(const std::vector<std::string>& ids)
{
    Delete(ElementTypeWindow, ids);
}

void StandinElementHandler::GetWindow(int /*flags*/, TWindowInfo& info)
{
    ReadOpening(Fetch(info), info);
}

std::string StandinElementHandler::SetWindow(int /*flags*/, TWindowInfo& info)
{
    Json::Value& window = Store(info);
    WriteOpening(info, window);
    return window["id"].asString();
}

// ---- Zones -----------------------------------------------------------------------------

void StandinElementHandler::ListZones(std::vector<std::string>& ids)
{
    List(ElementTypeZone, ids);
}

void StandinElementHandler::DeleteZones(const std::vector<std::string>& ids)
{
    Delete(ElementTypeZone, ids);
}

void StandinElementHandler::GetZone(int /*flags*/, TZoneInfo& info)
{
    const Json::Value& zone = Fetch(info);
    info.attributes.pen = zone["pen"].asInt();
    info.attributes.name = zone["name"].asString();
    info.attributes.room_nr = zone["number"].asString();
}

std::string StandinElementHandler::SetZone(int /*flags*/, TZoneInfo& info)
{
    Json::Value& zone = Store(info);
    zone["pen"] = static_cast<int>(info.attributes.pen);
    zone["name"] = static_cast<const char*>(info.attributes.name);
    zone["number"] = static_cast<const char*>(info.attributes.room_nr);
    return zone["id"].asString();
}
