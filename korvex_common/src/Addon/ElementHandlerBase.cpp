#include "Addon/ElementHandlerBase.h"

#include "Addon/AddonBase.h"
#include "Addon/ModifyOperation.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "JsonUtils.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPRoute.h"
#include "Network/URI.h"

#include <memory>
#include <utility>

namespace
{
const std::string RoutePrefix = "element/";
const char* const HtmlContentType = "text/html; charset=utf-8";

// What the element handler does with one type, whatever the type's interface: the getter
// that finds the host's handler, and the four operations on it.
struct TypeBinding
{
    TElementType type;
    IElementHandler* (*find)(ElementHandlerBase& base);
    void (*list)(IElementHandler& handler, std::vector<std::string>& ids);
    void (*remove)(IElementHandler& handler, const std::vector<std::string>& ids);
    void (*get)(IElementHandler& handler, int flags, TElementInfo& info);
    std::string (*set)(IElementHandler& handler, int flags, TElementInfo& info);
};

// The binding of one typed interface. The handler reaches the operations as the
// IElementHandler its getter gave, and the record is of the type's class (made by
// CreateElementInfo for that type), so both casts go back to what they were.
template <class Handler, class Info, Handler* (ElementHandlerBase::*Getter)(),
          void (Handler::*List)(std::vector<std::string>&), void (Handler::*Delete)(const std::vector<std::string>&),
          void (Handler::*Get)(int, Info&), std::string (Handler::*Set)(int, Info&)>
struct Typed
{
    static TypeBinding Bind(TElementType type)
    {
        return {type,
                [](ElementHandlerBase& base) -> IElementHandler* { return (base.*Getter)(); },
                [](IElementHandler& handler, std::vector<std::string>& ids) { (static_cast<Handler&>(handler).*List)(ids); },
                [](IElementHandler& handler, const std::vector<std::string>& ids)
                { (static_cast<Handler&>(handler).*Delete)(ids); },
                [](IElementHandler& handler, int flags, TElementInfo& info)
                { (static_cast<Handler&>(handler).*Get)(flags, static_cast<Info&>(info)); },
                [](IElementHandler& handler, int flags, TElementInfo& info)
                { return (static_cast<Handler&>(handler).*Set)(flags, static_cast<Info&>(info)); }};
    }
};

using Base = ElementHandlerBase;

// In the order the routes are registered.
const TypeBinding Bindings[ElementHandlerBase::ServedTypeCount] = {
    Typed<IWallHandler, TWallInfo, &Base::GetWallHandler, &IWallHandler::ListWalls, &IWallHandler::DeleteWalls,
          &IWallHandler::GetWall, &IWallHandler::SetWall>::Bind(ElementTypeWall),
    Typed<ISlabHandler, TSlabInfo, &Base::GetSlabHandler, &ISlabHandler::ListSlabs, &ISlabHandler::DeleteSlabs,
          &ISlabHandler::GetSlab, &ISlabHandler::SetSlab>::Bind(ElementTypeSlab),
    Typed<IDoorHandler, TDoorInfo, &Base::GetDoorHandler, &IDoorHandler::ListDoors, &IDoorHandler::DeleteDoors,
          &IDoorHandler::GetDoor, &IDoorHandler::SetDoor>::Bind(ElementTypeDoor),
    Typed<IWindowHandler, TWindowInfo, &Base::GetWindowHandler, &IWindowHandler::ListWindows,
          &IWindowHandler::DeleteWindows, &IWindowHandler::GetWindow, &IWindowHandler::SetWindow>::Bind(ElementTypeWindow),
    Typed<IColumnHandler, TColumnInfo, &Base::GetColumnHandler, &IColumnHandler::ListColumns,
          &IColumnHandler::DeleteColumns, &IColumnHandler::GetColumn, &IColumnHandler::SetColumn>::Bind(ElementTypeColumn),
    Typed<IBeamHandler, TBeamInfo, &Base::GetBeamHandler, &IBeamHandler::ListBeams, &IBeamHandler::DeleteBeams,
          &IBeamHandler::GetBeam, &IBeamHandler::SetBeam>::Bind(ElementTypeBeam),
    Typed<IRoofHandler, TRoofInfo, &Base::GetRoofHandler, &IRoofHandler::ListRoofs, &IRoofHandler::DeleteRoofs,
          &IRoofHandler::GetRoof, &IRoofHandler::SetRoof>::Bind(ElementTypeRoof),
    Typed<IShellHandler, TShellInfo, &Base::GetShellHandler, &IShellHandler::ListShells, &IShellHandler::DeleteShells,
          &IShellHandler::GetShell, &IShellHandler::SetShell>::Bind(ElementTypeShell),
    Typed<ISkylightHandler, TSkylightInfo, &Base::GetSkylightHandler, &ISkylightHandler::ListSkylights,
          &ISkylightHandler::DeleteSkylights, &ISkylightHandler::GetSkylight,
          &ISkylightHandler::SetSkylight>::Bind(ElementTypeSkylight),
    Typed<ILampHandler, TLampInfo, &Base::GetLampHandler, &ILampHandler::ListLamps, &ILampHandler::DeleteLamps,
          &ILampHandler::GetLamp, &ILampHandler::SetLamp>::Bind(ElementTypeLamp),
    Typed<IObjectHandler, TObjectInfo, &Base::GetObjectHandler, &IObjectHandler::ListObjects,
          &IObjectHandler::DeleteObjects, &IObjectHandler::GetObject, &IObjectHandler::SetObject>::Bind(ElementTypeObject),
    Typed<IOpeningHandler, TOpeningInfo, &Base::GetOpeningHandler, &IOpeningHandler::ListOpenings,
          &IOpeningHandler::DeleteOpenings, &IOpeningHandler::GetOpening,
          &IOpeningHandler::SetOpening>::Bind(ElementTypeOpening),
    Typed<IZoneHandler, TZoneInfo, &Base::GetZoneHandler, &IZoneHandler::ListZones, &IZoneHandler::DeleteZones,
          &IZoneHandler::GetZone, &IZoneHandler::SetZone>::Bind(ElementTypeZone),
};

// The binding's position, or ServedTypeCount for a type that has none.
size_t BindingIndex(TElementType type)
{
    size_t index = 0;
    while (index < ElementHandlerBase::ServedTypeCount && Bindings[index].type != type)
        ++index;
    return index;
}

// The words of the Feature bits, lowest bit first.
const char* const FeatureWords[] = {"list", "get", "modify", "create", "delete", "sync-position"};

// The query switches of a read and their request flags.
struct ReadSwitch
{
    const wchar_t* name;
    int flag;
    bool onForOneElement; // on by default when one element is asked for
};
const ReadSwitch ReadSwitches[] = {
    {L"geometry", IElementHandler::FlagGeometry, false},
    {L"placement", IElementHandler::FlagPlacement, false},
    {L"attributes", IElementHandler::FlagAttributes, true},
    {L"quantities", IElementHandler::FlagQuantities, false},
    {L"user_data", IElementHandler::FlagUserData, true},
    {L"ifc", IElementHandler::FlagIfc, false},
    {L"array", IElementHandler::FlagArray, false},
    {L"solid_operations", IElementHandler::FlagSolidOperations, false},
};

// The members of a posted element that are read back, with the flags they add.
struct WrittenPart
{
    const char* member;
    int flag;
};
const WrittenPart WrittenParts[] = {
    {"placement", IElementHandler::FlagPlacement},
    {"attributes", IElementHandler::FlagAttributes},
    {"user_data", IElementHandler::FlagUserData},
    {"ifc", IElementHandler::FlagIfc},
    {"solid_operations", IElementHandler::FlagSolidOperations},
};

[[noreturn]] void ThrowUnsupportedType()
{
    throw KXException("Unsupported element type");
}

// One id of "delete_elements": a text, or an integer as its decimal text.
bool DeletedId(const Json::Value& value, std::string& id)
{
    if (value.isString())
        id = value.asString();
    else if (value.type() == Json::intValue)
        id = std::to_string(value.asLargestInt());
    else if (value.type() == Json::uintValue)
        id = std::to_string(value.asLargestUInt());
    else
        return false;
    return true;
}
} // namespace

ElementHandlerBase::~ElementHandlerBase()
{
    if (m_addon != nullptr)
        m_addon->UnregisterRequestHandler(this, L"");
}

// ---- Routes ----------------------------------------------------------------------------

void ElementHandlerBase::RegisterRoutes(AddonBase& addon)
{
    m_addon = &addon;
    for (size_t index = 0; index < ServedTypeCount; ++index)
        m_handlers[index] = Bindings[index].find(*this);
    for (size_t index = 0; index < ServedTypeCount; ++index)
    {
        IElementHandler* handler = m_handlers[index];
        if (handler == nullptr)
            continue;
        const TElementType type = Bindings[index].type;
        const std::string route = RoutePrefix + ElementTypeToString(type) + "/(id)" +
                                  FeatureListText(handler->GetFeatures(type));
        addon.RegisterRequestHandler(*this, CUtils::StringUTF8ToWstring(route), HTTPRoute::FlagFilter);
    }
}

std::string ElementHandlerBase::FeatureListText(int features)
{
    std::string words;
    for (size_t bit = 0; bit < sizeof FeatureWords / sizeof FeatureWords[0]; ++bit)
    {
        if ((features & (1 << bit)) == 0)
            continue;
        words += words.empty() ? "[" : ",";
        words += FeatureWords[bit];
    }
    return words.empty() ? words : words + "]";
}

void ElementHandlerBase::HandleRequest(HTTPRequest& request)
{
    const URI& uri = request.GetURI();
    // The dispatcher leaves the route's path here ("element/wall") and the id among the
    // parameters.
    const std::string path = CUtils::WstringToStringUTF8(uri.GetLocalPart());
    const std::string typeText = path.size() > RoutePrefix.size() ? path.substr(RoutePrefix.size()) : std::string();
    const TElementType type = ElementTypeFromString(typeText);
    if (type == ElementTypeUnknown)
    {
        request.RespondHttp(typeText + " is not supported element type", 400, HtmlContentType, "");
        return;
    }
    std::wstring id;
    uri.GetParameter(L"id", id);
    if (request.GetMethod() == "POST")
        ModifyElements(request, type, CUtils::WstringToStringUTF8(id));
    else
        ReadElements(request, type, CUtils::WstringToStringUTF8(id));
}

void ElementHandlerBase::ReadElements(HTTPRequest& request, TElementType type, const std::string& id)
{
    const URI& uri = request.GetURI();
    int flags = 0;
    for (const ReadSwitch& entry : ReadSwitches)
    {
        if (uri.GetFlagParameter(entry.name, entry.onForOneElement && !id.empty()))
            flags |= entry.flag;
    }
    double minOpeningSize = 0.0;
    uri.GetParameter(L"min_opening_size", minOpeningSize);

    Json::Value answer(Json::objectValue);
    try
    {
        if (id.empty())
            HandleElements(type, flags, minOpeningSize, answer["elements"]);
        else
            HandleElement(type, id, flags | SingleElementFlags, minOpeningSize, answer);
    }
    catch (const KXException& e)
    {
        request.RespondJson(ErrorAnswer(e, true), 500, "");
        return;
    }
    request.RespondJson(std::move(answer), 200, "");
}

void ElementHandlerBase::ModifyElements(HTTPRequest& request, TElementType type, const std::string& id)
{
    Json::Value body;
    std::string errors;
    if (!JsonUtils::Parse(request.GetBody(), body, &errors))
    {
        Json::Value answer(Json::objectValue);
        answer["message"] = errors;
        answer["code"] = InvalidJsonCode;
        request.RespondJson(answer, 400, "");
        return;
    }
    std::unique_ptr<ModifyOperation> operation(
        new ModifyOperation(*this, request, type, std::move(body), id, L"Modify elements"));
    // The add-on owns it from here; whoever performs it answers the request.
    if (m_addon != nullptr)
        m_addon->ExecuteUndoableOperation(operation.release());
    else
        operation->Perform();
}

Json::Value ElementHandlerBase::ErrorAnswer(const KXException& exception, bool errorText)
{
    Json::Value answer(Json::objectValue);
    answer["error"] = exception.GetErrorCode();
    answer["error_message"] = errorText ? CUtils::WstringToStringUTF8(exception.GetError()) : exception.what();
    answer["exception"] = exception.ToString(0, true);
    return answer;
}

// ---- Reading ---------------------------------------------------------------------------

void ElementHandlerBase::HandleElements(TElementType type, int flags, double minOpeningSize, Json::Value& out)
{
    std::vector<std::string> ids;
    ListElements(type, ids);
    const int countFlags = IElementHandler::CountFlags(ids.size());
    for (size_t index = 0; index < ids.size(); ++index)
    {
        int elementFlags = flags | countFlags;
        if (index == 0)
            elementFlags |= IElementHandler::FlagFirst;
        if (index + 1 == ids.size())
            elementFlags |= IElementHandler::FlagLast;
        Json::Value& target = (flags & IElementHandler::FlagArray) != 0
                                  ? out[static_cast<Json::ArrayIndex>(index)]
                                  : out[ids[index]];
        HandleElement(type, ids[index], elementFlags, minOpeningSize, target);
    }
}

void ElementHandlerBase::HandleElement(TElementType type, const std::string& id, int flags, double minOpeningSize,
                                       Json::Value& out)
{
    const std::unique_ptr<TElementInfo> info = CreateElementInfo(type, TStringId(id), minOpeningSize);
    FetchElement(*info, flags);
    info->header.ToJson(out["header"]);
    if ((flags & IElementHandler::FlagGeometry) != 0)
        info->geometry.ToJson(out["geometry"]);
    if ((flags & IElementHandler::FlagPlacement) != 0)
        info->GetPlacement().ToJson(out["placement"]);
    if ((flags & IElementHandler::FlagAttributes) != 0)
        info->GetAttributes().ToJson(out["attributes"]);
    if ((flags & IElementHandler::FlagQuantities) != 0)
        info->GetQuantities().ToJson(out["quantities"]);
    if ((flags & IElementHandler::FlagUserData) != 0)
        info->user_data.ToJson(out["user_data"]);
    if ((flags & IElementHandler::FlagIfc) != 0)
        info->ifc.ToJSON(out["ifc"]);
    if ((flags & IElementHandler::FlagSolidOperations) != 0)
        info->solid_operations.ToJson(out["solid_operations"]);
}

IElementHandler* ElementHandlerBase::ServedHandler(TElementType type, size_t& index) const
{
    index = BindingIndex(type);
    return index != ServedTypeCount ? m_handlers[index] : nullptr;
}

void ElementHandlerBase::FetchElement(TElementInfo& info, int flags)
{
    size_t index = 0;
    IElementHandler* handler = ServedHandler(info.header.type, index);
    if (handler == nullptr)
        ThrowUnsupportedType();
    Bindings[index].get(*handler, flags, info);
}

void ElementHandlerBase::ListElements(TElementType type, std::vector<std::string>& ids)
{
    ids.clear();
    size_t index = 0;
    if (IElementHandler* handler = ServedHandler(type, index))
        Bindings[index].list(*handler, ids);
}

int ElementHandlerBase::GetFeatures(TElementType type)
{
    size_t index = 0;
    IElementHandler* handler = ServedHandler(type, index);
    return handler != nullptr ? handler->GetFeatures(type) : 0;
}

// ---- Writing ---------------------------------------------------------------------------

std::string ElementHandlerBase::HandleElementSet(TElementType type, int flags, const std::string& id,
                                                 const Json::Value& element)
{
    if (!element.isObject() || !element["header"].isObject())
        throw KXException("Missing header info");
    const Json::Value& header = element["header"];
    if (header.isMember("type") &&
        (!header["type"].isString() || ElementTypeFromString(header["type"].asString()) != type))
        throw KXException("Type of the object doesn't match handler type");

    TStringId recordId;
    if (!id.empty())
        recordId.Set(id);
    else
        JsonUtils::ReadMember(header, "id", recordId);
    const std::unique_ptr<TElementInfo> info = CreateElementInfo(type, recordId, 0.0);
    for (const WrittenPart& part : WrittenParts)
    {
        if (element.isMember(part.member))
            flags |= part.flag;
    }
    // Members the page left out keep the host's values.
    if (recordId)
        FetchElement(*info, flags);

    info->header.FromJson(header);
    // The element stays the one the request named, whatever id the header carries.
    info->header.id = recordId;
    info->header.type = type;
    if ((flags & IElementHandler::FlagPlacement) != 0)
        info->GetPlacement().FromJson(element["placement"]);
    if ((flags & IElementHandler::FlagAttributes) != 0)
        info->GetAttributes().FromJson(element["attributes"]);
    if ((flags & IElementHandler::FlagUserData) != 0)
        info->user_data.SetFromJson(element["user_data"]);
    if ((flags & IElementHandler::FlagIfc) != 0)
        info->ifc.SetFromJson(element["ifc"]);
    if ((flags & IElementHandler::FlagSolidOperations) != 0)
        info->solid_operations.FromJson(element["solid_operations"]);

    const std::string storedId = StoreElement(*info, flags);
    return !storedId.empty() && storedId != id ? storedId : std::string();
}

std::string ElementHandlerBase::StoreElement(TElementInfo& info, int flags)
{
    size_t index = 0;
    IElementHandler* handler = ServedHandler(info.header.type, index);
    if (handler == nullptr)
        ThrowUnsupportedType();
    return Bindings[index].set(*handler, flags, info);
}

void ElementHandlerBase::HandleElementsDelete(TElementType type, const Json::Value& ids)
{
    static const char* const SyntaxError =
        "Invalid elements_delete syntax. It must be either id directly or an array of ids";
    std::vector<std::string> deleted;
    std::string id;
    if (ids.isArray())
    {
        for (const Json::Value& item : ids)
        {
            if (!DeletedId(item, id))
                throw KXException(SyntaxError);
            deleted.push_back(id);
        }
    }
    else if (DeletedId(ids, id))
        deleted.push_back(id);
    else
        throw KXException(SyntaxError);
    DeleteElements(type, deleted);
}

void ElementHandlerBase::DeleteElements(TElementType type, const std::vector<std::string>& ids)
{
    size_t index = 0;
    if (IElementHandler* handler = ServedHandler(type, index))
        Bindings[index].remove(*handler, ids);
}

// ---- The host's handlers (none by default) -------------------------------------------

IWallHandler* ElementHandlerBase::GetWallHandler()
{
    return nullptr;
}

ISlabHandler* ElementHandlerBase::GetSlabHandler()
{
    return nullptr;
}

IShellHandler* ElementHandlerBase::GetShellHandler()
{
    return nullptr;
}

IRoofHandler* ElementHandlerBase::GetRoofHandler()
{
    return nullptr;
}

IColumnHandler* ElementHandlerBase::GetColumnHandler()
{
    return nullptr;
}

IBeamHandler* ElementHandlerBase::GetBeamHandler()
{
    return nullptr;
}

IDoorHandler* ElementHandlerBase::GetDoorHandler()
{
    return nullptr;
}

IWindowHandler* ElementHandlerBase::GetWindowHandler()
{
    return nullptr;
}

ISkylightHandler* ElementHandlerBase::GetSkylightHandler()
{
    return nullptr;
}

ILampHandler* ElementHandlerBase::GetLampHandler()
{
    return nullptr;
}

IObjectHandler* ElementHandlerBase::GetObjectHandler()
{
    return nullptr;
}

IOpeningHandler* ElementHandlerBase::GetOpeningHandler()
{
    return nullptr;
}

IZoneHandler* ElementHandlerBase::GetZoneHandler()
{
    return nullptr;
}
