/*
 * Keeps walls, slabs, doors, windows and zones in the "elements" array of the JSON model and
 * lists, reads, writes and deletes them there. Reads go through an index by type, built in one
 * pass, whose entries hold decoded values and a pointer to their element in the array. A getter
 * has Fetch fill the header and user data, then copies the entry's values into the record. A
 * setter checks the pen, has Store find or create the element, writes the type's own members and
 * must end with Refresh, or later reads return the old values. Deleting replaces the array, so it
 * also drops the index.
 */
#include "StandinElementHandler.h"

#include "Exceptions.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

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

// The header members an element of the model keeps under their header names; the
// storey is its "story".
const char* const HeaderMembers[] = {"group",             "hotlink",    "layer",     "renovation",
                                     "renovation_filter", "team_owner", "team_lock", "design_option"};

// Starts from a default header, so nothing of the caller's earlier header survives. The element's
// id and type are not passed on, which is why Fetch puts them back itself.
void ReadHeader(const Json::Value& element, TElementInfoHeader& header)
{
    header = TElementInfoHeader();
    header.floor = element["story"].asInt();
    Json::Value members(Json::objectValue);
    for (const char* name : HeaderMembers)
    {
        // Only members the element really has are handed to FromJson; looking up a missing one
        // would hand over a null value instead.
        if (element.isMember(name))
            members[name] = element[name];
    }
    header.FromJson(members);
}

void WriteHeader(const TElementInfoHeader& header, Json::Value& element)
{
    // A header without a floor leaves the storey as stored: an element on storey 2 stays there,
    // and one Store has just created keeps its 0.
    if (header.floor != TElementInfoHeader::NoFloor)
        element["story"] = header.floor;
    Json::Value members;
    header.ToJson(members);
    for (const char* name : HeaderMembers)
    {
        if (members.isMember(name))
            element[name] = members[name];
        else
            element.removeMember(name); // an identifier the page cleared
    }
}

bool IsOfType(const Json::Value& element, TElementType type)
{
    return element["type"].asString() == ElementTypeToString(type);
}

// The point is const, so a coordinate that is missing reads as null and becomes 0 instead of being
// added to the model. A value that is no number makes asDouble throw, which Refresh catches.
void ReadPoint(const Json::Value& point, double (&xy)[2])
{
    xy[0] = point[0].asDouble();
    xy[1] = point[1].asDouble();
}

// The form ReadPoint takes back: Point(1.5, 2) gives the array [1.5, 2.0].
Json::Value Point(double x, double y)
{
    Json::Value point(Json::arrayValue);
    point.append(x);
    point.append(y);
    return point;
}

// Openings (door and window records): pen, size and owner as the attributes, the place
// along the owner as the placement.
template <class Info, class Entry> void ReadOpening(const Entry& element, Info& info)
{
    info.attributes.pen = element.pen;
    info.attributes.width = element.width;
    info.attributes.height = element.height;
    info.attributes.parent = element.owner.c_str();
    info.attributes.object = element.name.c_str();
    info.placement.location = element.position;
    info.placement.lower = element.sill;
}

// The counterpart of ReadOpening, shared by doors and windows because both records name these
// members alike. It writes to the model only; the entry that ReadOpening reads from follows with
// the setter's Refresh.
template <class Info> void WriteOpening(const Info& info, Json::Value& element)
{
    element["pen"] = static_cast<int>(info.attributes.pen);
    element["width"] = info.attributes.width;
    element["height"] = info.attributes.height;
    element["owner"] = static_cast<const char*>(info.attributes.parent);
    // A record without an object name leaves the element's stored name in place.
    if (info.attributes.object)
        element["name"] = static_cast<const char*>(info.attributes.object);
    element["position"] = info.placement.location;
    element["sill"] = info.placement.lower;
}
} // namespace

// One call serves all types, since Index fills every slot in the same pass and its argument only
// picks the slot it returns.
StandinElementHandler::StandinElementHandler(Json::Value& model) : m_model(model)
{
    // Indexed while the host starts rather than inside the first read of the web UI.
    Index(ElementTypeWall);
}

int StandinElementHandler::GetFeatures(TElementType /*type*/)
{
    return Features;
}

// ---- The model --------------------------------------------------------------------------

StandinElementHandler::TypeIndex& StandinElementHandler::Index(TElementType type)
{
    // Built on the first call and again on the first call after a Delete. In between, Store adds
    // new elements to it by hand.
    if (!m_indexed)
    {
        for (Json::Value& element : m_model["elements"])
        {
            const TElementType elementType = ElementTypeFromString(element["type"].asString());
            // Elements whose type is unknown or has no slot stay in the model but are left out of
            // the index, so they can be neither listed nor found.
            if (static_cast<size_t>(elementType) >= TypeSlots || elementType == ElementTypeUnknown)
                continue;
            TypeIndex& index = m_types[elementType];
            const std::string id = element["id"].asString();
            index.order.push_back(id);
            Entry& entry = index.byId[id];
            if (entry.element != nullptr)
                continue; // a second element with the id is listed, never found
            entry.element = &element;
            entry.type = elementType;
            // Refresh rather than Reread, so that one element with a malformed value does not stop
            // the rest from being indexed.
            Refresh(entry);
        }
        m_indexed = true;
    }
    // A type outside the slots gets the slot of the unknown type, which the pass above never
    // fills, instead of an index past the end of the array.
    return m_types[static_cast<size_t>(type) < TypeSlots ? type : ElementTypeUnknown];
}

// Used where a failed read must not fail the caller: while indexing, and after a setter has
// already written the model. Fetch calls Reread directly instead, so there the error reaches
// whoever asked for the element.
void StandinElementHandler::Refresh(Entry& entry)
{
    try
    {
        Reread(entry);
    }
    catch (const std::exception&)
    {
        // Read again, and failing again, when the element is asked for.
        entry.read = false;
    }
}

// Decodes the element into its entry. The flag is cleared first and set last, so a conversion that
// throws midway leaves the entry marked as unread even though some of its values are already new.
void StandinElementHandler::Reread(Entry& entry)
{
    entry.read = false;
    // Const matters here: looking up a missing member then yields null without adding it to the
    // model. Null converts to 0 or an empty text, so a wall without a "height" reads as 0 high.
    const Json::Value& element = *entry.element;
    ReadHeader(element, entry.header);
    entry.pen = element["pen"].asInt();
    entry.hasUserData = element.isMember("user_data");
    switch (entry.type)
    {
    case ElementTypeWall:
        ReadPoint(element["start"], entry.start);
        ReadPoint(element["end"], entry.end);
        entry.height = element["height"].asDouble();
        entry.thickness = element["thickness"].asDouble();
        break;
    case ElementTypeSlab:
        entry.thickness = element["thickness"].asDouble();
        break;
    case ElementTypeDoor:
    case ElementTypeWindow:
        entry.width = element["width"].asDouble();
        entry.height = element["height"].asDouble();
        entry.owner = element["owner"].asString();
        entry.name = element["name"].asString();
        entry.position = element["position"].asDouble();
        entry.sill = element["sill"].asDouble();
        break;
    default:
        entry.name = element["name"].asString();
        entry.number = element["number"].asString();
        break;
    }
    entry.read = true;
}

// Returns null for an unknown id. The pointer lasts only until the next Delete, which clears the
// index.
StandinElementHandler::Entry* StandinElementHandler::Find(TElementType type, const std::string& id)
{
    TypeIndex& index = Index(type);
    const auto found = index.byId.find(id);
    return found != index.byId.end() ? &found->second : nullptr;
}

// Ids are the type's prefix and a running number. With walls "W2" and "W5" in the model, next goes
// from 1 to 3 to 6; the call returns "W6" and leaves the counter at 7. From then on the counter
// only rises, so deleting "W6" does not free its id. A suffix that is no number counts as 0.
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

// Appends to whatever the caller's list already holds, in model order with newly created elements
// last.
void StandinElementHandler::List(TElementType type, std::vector<std::string>& ids)
{
    const TypeIndex& index = Index(type);
    ids.insert(ids.end(), index.order.begin(), index.order.end());
}

void StandinElementHandler::Delete(TElementType type, const std::vector<std::string>& ids)
{
    // All or nothing: an unknown id deletes none.
    for (const std::string& id : ids)
    {
        // The whole list is checked before anything changes, so the exception leaves the model and
        // the index untouched.
        if (Find(type, id) == nullptr)
            throw KXException("No " + std::string(ElementTypeToString(type)) + " with the id " + id);
    }
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& element : m_model["elements"])
    {
        // Both type and id must match for an element to go; one of another type with the same id
        // is kept.
        if (!IsOfType(element, type) ||
            std::find(ids.begin(), ids.end(), element["id"].asString()) == ids.end())
            kept.append(element);
    }
    m_model["elements"].swap(kept);
    // The entries point into the old array, which is now in the local value and ends with this
    // method. They have to go with it; the next call to Index builds them anew.
    m_types = {};
    m_indexed = false;
}

// Fills the parts common to all types, header and user data, and returns the entry for the getter
// to take the rest from. Throws for an unknown id.
const StandinElementHandler::Entry& StandinElementHandler::Fetch(TElementInfo& info)
{
    const std::string id = static_cast<const char*>(info.header.id);
    Entry* entry = Find(info.header.type, id);
    if (entry == nullptr)
        throw KXException("No " + std::string(ElementTypeToString(info.header.type)) + " with the id " + id);
    // The element could not be decoded earlier. It is tried again here, and this time a failure is
    // thrown to the caller.
    if (!entry->read)
        Reread(*entry);
    // The stored header replaces the caller's whole header but carries neither id nor type, so
    // both are saved first and put back afterwards.
    const TStringId askedId = info.header.id;
    const TElementType type = info.header.type;
    info.header = entry->header;
    info.header.id = askedId;
    info.header.type = type;
    // What the model keeps is the data's own form: names an earlier release stored are
    // taken as they stand, as a host reading its own XML takes them.
    if (entry->hasUserData)
        info.user_data.RestoreFromJson((*entry->element)["user_data"]);
    return *entry;
}

// Finds the element the header's id names, or creates one when it has no id, and writes header and
// user data. The returned entry still holds the old decoded values until the setter calls Refresh.
// The new id is not put into the record; setters return it from the element.
StandinElementHandler::Entry& StandinElementHandler::Store(TElementInfo& info)
{
    Entry* entry = nullptr;
    if (!info.header.id)
    {
        Json::Value created(Json::objectValue);
        created["type"] = ElementTypeToString(info.header.type);
        created["id"] = NextId(info.header.type);
        created["story"] = 0;
        // The index has to exist before the element is appended. Built afterwards, say on the
        // first call after a Delete, it would pick the element up itself, and the lines below
        // would list its id a second time.
        TypeIndex& index = Index(info.header.type);
        const std::string id = created["id"].asString();
        entry = &index.byId[id];
        // The pointer must be to the array's own copy, not to the local value. It stays valid
        // through later appends because jsoncpp keeps array items in a map and does not move them.
        entry->element = &m_model["elements"].append(created);
        entry->type = info.header.type;
        index.order.push_back(id);
    }
    else
    {
        const std::string id = static_cast<const char*>(info.header.id);
        entry = Find(info.header.type, id);
        if (entry == nullptr)
            throw KXException("No " + std::string(ElementTypeToString(info.header.type)) + " with the id " + id);
    }
    Json::Value& element = *entry->element;
    WriteHeader(info.header, element);
    // The user data as the record holds it now, written whole: the JSON writer leaves a member
    // already there as it is, so writing over the stored form would keep an old value.
    if (info.user_data.IsDefault())
    {
        element.removeMember("user_data");
    }
    else
    {
        Json::Value userData;
        info.user_data.ToJson(userData);
        element["user_data"] = std::move(userData);
    }
    return *entry;
}

// Throws unless the pen may be used: it is in the model's pen table, it is the one the element
// already has, or a new element names none.
void StandinElementHandler::RequireKnownPen(const TElementInfo& info, const char* pen)
{
    const std::string text = pen != nullptr ? pen : "";
    if (!info.header.id)
    {
        // A new element the page gives no pen takes the host's.
        if (text.empty())
            return;
    }
    else
    {
        // The element's own pen, kept as it is, whatever the table holds now.
        const Entry* entry = Find(info.header.type, static_cast<const char*>(info.header.id));
        // An element with pen 3 may keep "3" after that pen has left the table, and one stored
        // with 0 may keep an empty text. Changing from 3 to no pen passes neither this test nor
        // the table and is refused as "0". An entry that could not be read has no pen to compare
        // with, so the table decides.
        if (entry != nullptr && entry->read && text == (entry->pen == 0 ? std::string() : std::to_string(entry->pen)))
            return;
    }
    // Named as the attribute routes name them; no pen at all ("0") is none of them.
    for (const Json::Value& known : m_model["pens"])
    {
        // An item that is no object would throw on a lookup by name, so it counts as having no
        // index. An index of 2 and one of "2" both match the text "2".
        const Json::Value& index = known.isObject() ? known["index"] : Json::Value::nullSingleton();
        if (!text.empty() && (index.isString() || index.isNumeric()) && text == index.asString())
            return;
    }
    throw KXException("No pen with the index " + (text.empty() ? std::string("0") : text));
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
    const Entry& wall = Fetch(info);
    info.attributes.contour_pen = wall.pen;
    info.placement.beg_x = wall.start[0];
    info.placement.beg_y = wall.start[1];
    info.placement.end_x = wall.end[0];
    info.placement.end_y = wall.end[1];
    info.placement.height = wall.height;
    info.placement.thickness = wall.thickness;
    // The model holds a single thickness for a wall, so both ends report the same one.
    info.placement.thicknes_end = info.placement.thickness;
}

std::string StandinElementHandler::SetWall(int /*flags*/, TWallInfo& info)
{
    // Checked before Store, which may already append a new element; a refused pen thus leaves the
    // model unchanged.
    RequireKnownPen(info, info.attributes.contour_pen);
    Entry& entry = Store(info);
    Json::Value& wall = *entry.element;
    wall["pen"] = static_cast<int>(info.attributes.contour_pen);
    wall["start"] = Point(info.placement.beg_x, info.placement.beg_y);
    wall["end"] = Point(info.placement.end_x, info.placement.end_y);
    wall["height"] = info.placement.height;
    wall["thickness"] = info.placement.thickness;
    // Decodes the element again from what was just written, so the next GetWall returns it.
    Refresh(entry);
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
    const Entry& slab = Fetch(info);
    info.attributes.contour_pen = slab.pen;
    info.quantities.thickness = slab.thickness;
}

std::string StandinElementHandler::SetSlab(int /*flags*/, TSlabInfo& info)
{
    RequireKnownPen(info, info.attributes.contour_pen);
    Entry& entry = Store(info);
    Json::Value& slab = *entry.element;
    // The pen is the only member of a slab's own written here. Its thickness stays as stored, and
    // a slab created here has none, so it reads as 0.
    slab["pen"] = static_cast<int>(info.attributes.contour_pen);
    Refresh(entry);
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
    RequireKnownPen(info, info.attributes.pen);
    // When the door has no id, Store creates it with only type, id and storey besides header and
    // user data; WriteOpening then adds the members a door needs.
    Entry& entry = Store(info);
    Json::Value& door = *entry.element;
    WriteOpening(info, door);
    Refresh(entry);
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
    RequireKnownPen(info, info.attributes.pen);
    Entry& entry = Store(info);
    Json::Value& window = *entry.element;
    WriteOpening(info, window);
    Refresh(entry);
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
    const Entry& zone = Fetch(info);
    info.attributes.pen = zone.pen;
    info.attributes.name = zone.name.c_str();
    info.attributes.room_nr = zone.number.c_str();
}

std::string StandinElementHandler::SetZone(int /*flags*/, TZoneInfo& info)
{
    RequireKnownPen(info, info.attributes.pen);
    Entry& entry = Store(info);
    Json::Value& zone = *entry.element;
    // Pen, name and number are the members Reread decodes for a zone, in its default case; a
    // member added here has to be read there as well to reach GetZone.
    zone["pen"] = static_cast<int>(info.attributes.pen);
    zone["name"] = static_cast<const char*>(info.attributes.name);
    zone["number"] = static_cast<const char*>(info.attributes.room_nr);
    Refresh(entry);
    return zone["id"].asString();
}
