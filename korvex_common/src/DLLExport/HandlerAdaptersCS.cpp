/*
 * Passes an add-on's status, attribute, element and custom data calls on to functions the host
 * registered, and turns what they leave or return back into results. Where a function is absent,
 * the call falls back to the base class, returns false or an error code, or throws, depending on
 * the operation. JSON travels as system strings, documents, lists and element records as handles
 * lent for one call, and requests as a pending record whose id the host gets. The typed element
 * operations read function tables that the matching getter must have fetched first; a lock guards
 * those tables, since several threads may use them.
 */
#include "DLLExport/HandlerAdaptersCS.h"

#include "Addon/CompletableBase.h"
#include "CUtils.h"
#include "DLLExport/AddonCS.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatHandles.h"
#include "DLLExport/HandedRequest.h"
#include "DLLExport/HostText.h"
#include "DLLExport/RecordHandles.h"
#include "Exceptions.h"
#include "model/KorvexUserData.h"
#include "platform/SystemStrings.h"

#include <json/writer.h>

#include <memory>

using namespace FlatInterface;

namespace
{
// A system string the host may replace while it holds its address; whatever it holds
// at the end is freed.
class HostJson
{
public:
    // This object owns the string made here until the host swaps it through Address(). From then
    // on it owns the replacement, and the string swapped out is no longer freed here.
    explicit HostJson(const Json::Value& value) : m_text(JsonToHostString(value)) {}
    // SysFreeString does nothing on null, so a host may leave the slot null.
    ~HostJson() { SysFreeString(m_text); }
    // A copy would hold the same pointer, and the string would be freed twice.
    HostJson(const HostJson&) = delete;
    HostJson& operator=(const HostJson&) = delete;

    // An empty system string for the host to replace.
    HostJson() : m_text(ToSystemString(std::wstring())) {}

    // The address points into this object, so the object must outlive the host call that writes
    // through it.
    char16_t** Address() { return &m_text; }
    // Reads what the slot holds at that moment, so it has to come after the host call.
    bool ParseInto(Json::Value& target) const { return ParseHostJson(m_text, target); }

private:
    char16_t* m_text;
};

// Hands the value to the host function and takes back what it left; the function's
// answer and-ed with whether that parsed.
template <typename Function, typename... Args>
bool ExchangeJson(Function function, Json::Value& value, Args... args)
{
    // If the host call throws, the value stays as it was and the destructor still frees the
    // string.
    HostJson json(value);
    const bool answer = CallHost(function, json.Address(), args...);
    // Parsed before the answer is looked at: a host that answers false may still have changed the
    // value, so callers can't take false to mean untouched. An answer of true with text that
    // doesn't parse also gives false.
    const bool parsed = json.ParseInto(value);
    return answer && parsed;
}
} // namespace

// What gets registered is settled here, from the callbacks set at construction. The Do methods
// below read the callbacks again at each call, so a function set later is called by them but isn't
// registered by this constructor.
StatusHandlerCS::StatusHandlerCS(AddonCS& addon) : StatusHandlerBase(addon), m_addonCS(addon)
{
    const AddonCS::StatusCallbacks callbacks = addon.GetStatusCallbacks();
    if (callbacks.getSelection != nullptr)
        RegisterSelection();
    if (callbacks.getPens != nullptr)
        RegisterPens();
}

bool StatusHandlerCS::DoGetSelection(Json::Value& selection, bool reserved)
{
    // Kept in a local so that the test and the call use the same pointer, even if the callbacks
    // are replaced in between. Without a function the selection is left alone and the answer is
    // false.
    const auto function = m_addonCS.GetStatusCallbacks().getSelection;
    return function != nullptr && ExchangeJson(function, selection, reserved);
}

void StatusHandlerCS::DoSetSelection(const Json::Value& selection)
{
    const auto function = m_addonCS.GetStatusCallbacks().setSelection;
    if (function == nullptr)
    {
        StatusHandlerBase::DoSetSelection(selection);
        return;
    }
    // What the host leaves is not read back.
    HostJson json(selection);
    // The host works on a string made from the selection, so whatever it writes there leaves the
    // caller's value unchanged.
    CallHost(function, json.Address());
}

bool StatusHandlerCS::DoGetPens(Json::Value& pens)
{
    const auto function = m_addonCS.GetStatusCallbacks().getPens;
    return function != nullptr && ExchangeJson(function, pens);
}

bool StatusHandlerCS::DoGetAddonInfo(Json::Value& info)
{
    // The base class fills the value first, so the host receives those entries as its starting
    // text and can amend them. With a host function the base's own answer is dropped: if the base
    // says false and the host says true with text that parses, the result is true.
    const bool filled = StatusHandlerBase::DoGetAddonInfo(info);
    const auto function = m_addonCS.GetStatusCallbacks().getAddonInfo;
    return function != nullptr ? ExchangeJson(function, info) : filled;
}

bool StatusHandlerCS::DoGetLocalizationInfo(Json::Value& info)
{
    // Same order as in DoGetAddonInfo: the host edits what the base class filled in, and its
    // answer replaces the base's.
    const bool filled = StatusHandlerBase::DoGetLocalizationInfo(info);
    const auto function = m_addonCS.GetStatusCallbacks().getLocalizationInfo;
    return function != nullptr ? ExchangeJson(function, info) : filled;
}

void StatusHandlerCS::ReloadLocalizations()
{
    // The base class reloads before the host is told, so the host's function runs after that
    // reload has returned.
    StatusHandlerBase::ReloadLocalizations();
    if (const auto function = m_addonCS.GetStatusCallbacks().reloadLocalizations)
        CallHost(function);
}

// ---- Attributes ------------------------------------------------------------------------

namespace
{
// The JSON text handed to the host for it to read: compact, UTF-16.
std::u16string JsonText(const Json::Value& value)
{
    // An empty indentation makes the JsonCpp writer leave out line breaks and padding.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::wstring text = CUtils::StringUTF8ToWstring(Json::writeString(builder, value));
    return std::u16string(text.begin(), text.end());
}

// The host's answer in out: whatever it left parses into the value (a failure clears it
// and is not the host's code's business).
template <typename Function, typename... Args> int32_t AskForJson(Function function, Json::Value& out, Args... args)
{
    HostJson json;
    // The address of the answer goes last here, after the other arguments, whereas ExchangeJson
    // passes it first. The host's function signatures depend on both orders.
    const int32_t code = CallHost(function, args..., json.Address());
    json.ParseInto(out);
    return code;
}
} // namespace

AttributeHandlerCS::AttributeHandlerCS(const AddonCS::AttributeCallbacks& callbacks) : m_callbacks(callbacks) {}

int AttributeHandlerCS::GetAttribute(TAttributeType type, const std::string& id, int flags, Json::Value& out)
{
    // Returns before anything is written, so the caller's output value stays as it was when there
    // is no function.
    if (m_callbacks.getAttribute == nullptr)
        return ErrorNoCallback;
    return AskForJson(m_callbacks.getAttribute, out, static_cast<int32_t>(type), id.c_str(),
                      static_cast<int32_t>(flags));
}

int AttributeHandlerCS::SetAttribute(TAttributeType type, std::string& id, Json::Value& data)
{
    if (m_callbacks.setAttribute == nullptr)
        return ErrorNoCallback;
    // The text has to be made before the swap below, which leaves the caller's data a JSON null.
    // The id is passed as read-only text, so it comes back unchanged although the parameter would
    // allow a new one.
    const std::u16string json = JsonText(data);
    // The host gets the text alone: the parsed value goes before the host runs.
    Json::Value().swap(data);
    return CallHost(m_callbacks.setAttribute, static_cast<int32_t>(type), id.c_str(), json.c_str());
}

int AttributeHandlerCS::ListAttributes(TAttributeType type, int flags, Json::Value& out)
{
    if (m_callbacks.listAttributes == nullptr)
        return ErrorNoCallback;
    return AskForJson(m_callbacks.listAttributes, out, static_cast<int32_t>(type), static_cast<int32_t>(flags));
}

void AttributeHandlerCS::GetSupportedTypes(std::set<TAttributeType>& types)
{
    // Cleared first, so that a host without the function ends up with no types instead of the
    // caller's old ones.
    types.clear();
    // Made unsigned so that the top bit of the host's signed answer is tested like the others.
    const uint32_t mask =
        m_callbacks.supportedTypes != nullptr ? static_cast<uint32_t>(CallHost(m_callbacks.supportedTypes)) : 0;
    // The type with value n has bit n - 1. A mask of 5 has bits 0 and 2 set and so admits the
    // types with values 1 and 3, if they lie in this range. The shift is defined for values 1 to
    // 32, which a new attribute type must respect.
    for (int type = AttributeType_Pen; type <= AttributeType_DesignOptionSet; ++type)
    {
        if ((mask & (1u << (type - 1))) != 0)
            types.insert(static_cast<TAttributeType>(type));
    }
}

int AttributeHandlerCS::GetAttributeUserData(TAttributeType type, const std::string& id, KorvexUserData& userData)
{
    if (m_callbacks.getUserData == nullptr)
        return ErrorNoCallback;
    // The loan must last until the host function has returned, so it is a named local and not a
    // temporary.
    const FlatInterface::Lent<KorvexUserData> lent(userData);
    return CallHost(m_callbacks.getUserData, static_cast<int32_t>(type), id.c_str(), lent.Handle());
}

int AttributeHandlerCS::SetAttributeUserData(TAttributeType type, const std::string& id,
                                             const KorvexUserData& userData)
{
    if (m_callbacks.setUserData == nullptr)
        return ErrorNoCallback;
    // The host only reads the document; its handle type has no const.
    const FlatInterface::Lent<KorvexUserData> lent(const_cast<KorvexUserData&>(userData));
    return CallHost(m_callbacks.setUserData, static_cast<int32_t>(type), id.c_str(), lent.Handle());
}

// ---- Elements --------------------------------------------------------------------------

namespace
{
// The host's getters in their order, and their types.
constexpr size_t GetterCount = AddonCS::ElementCallbacks::GetterCount;
// The position in this table is the slot number used throughout: in the host's getters, in
// m_records, in WantedGetters and as the last argument of KX_ELEMENT_HANDLER_CS. Lamps, for
// example, are slot 7 in each. Reordering one means reordering all of them.
const TElementType GetterTypes[GetterCount] = {
    ElementTypeWall,  ElementTypeSlab,     ElementTypeRoof,     ElementTypeShell,  ElementTypeDoor,
    ElementTypeWindow, ElementTypeSkylight, ElementTypeLamp,    ElementTypeBeam,   ElementTypeColumn,
    ElementTypeObject, ElementTypeOpening,  ElementTypeZone,
};
// Slots of the getters that make an element handler by themselves.
const size_t WantedGetters[] = {0, 1, 2, 3, 8, 9, 10, 12};

[[noreturn]] void ThrowNotSupported()
{
    throw KXException("Operation is not supported");
}
} // namespace

ElementHandlerCS::ElementHandlerCS(const AddonCS::ElementCallbacks& callbacks) : m_callbacks(callbacks) {}

// Decides from the callbacks alone whether they call for an element handler. A wall getter (slot
// 0) is enough, while a host that sets just the door getter (slot 4) gets false; windows,
// skylights, lamps and openings are left out in the same way. A handleRequest function alone
// doesn't count either.
bool ElementHandlerCS::IsWanted(const AddonCS::ElementCallbacks& callbacks)
{
    if (callbacks.list != nullptr || callbacks.remove != nullptr)
        return true;
    for (size_t slot : WantedGetters)
    {
        if (callbacks.getters[slot] != nullptr)
            return true;
    }
    return false;
}

void ElementHandlerCS::HandleRequest(HTTPRequest& request)
{
    if (m_callbacks.handleRequest == nullptr)
    {
        ElementHandlerBase::HandleRequest(request);
        return;
    }
    // The host has the handler for this request: a handle that ends with its handling; a use
    // on another thread (a task answering it) keeps the handler in call until it returns.
    const FlatInterface::LentHandler handler(*this, RoutesAddon());
    // From here each path must settle the record once: cancelled if the host throws or declines,
    // waited on if it takes the request. A new early return in between would leave it pending.
    auto* record = new HTTPRequestCallback(request);
    bool taken = false;
    try
    {
        taken = CallHost(m_callbacks.handleRequest, handler.Handle(), HandOut(request),
                         static_cast<int32_t>(record->GetId()));
    }
    catch (...)
    {
        CancelPendingRequest(record);
        throw;
    }
    if (taken)
    {
        record->WaitForHost();
        return;
    }
    // The host declined, so the record is withdrawn before the base class serves the same request.
    CancelPendingRequest(record);
    ElementHandlerBase::HandleRequest(request);
}

// Gives GetterCount for a type without a slot, which is one past the end of the tables; callers
// must check for it before indexing. A beam gives 8.
size_t ElementHandlerCS::SlotOf(TElementType type)
{
    size_t slot = 0;
    while (slot < GetterCount && GetterTypes[slot] != type)
        ++slot;
    return slot;
}

bool ElementHandlerCS::FetchRecord(size_t slot)
{
    const Getter getter = m_callbacks.getters[slot];
    if (getter == nullptr)
        return false;
    // Filled apart and then put in place, so that a thread calling through the record
    // meanwhile never sees it half written.
    TypedRecord record;
    // The host runs without the lock held, so it may call back into this handler without a
    // deadlock. The lock covers just the copy into the table.
    CallHost(getter, &record);
    std::lock_guard<std::mutex> lock(m_recordsLock);
    m_records[slot] = record;
    return true;
}

// Returns a copy, so the host functions in it are called after the lock is released, and a fetch
// on another thread can't change them halfway.
ElementHandlerCS::TypedRecord ElementHandlerCS::RecordOf(size_t slot) const
{
    std::lock_guard<std::mutex> lock(m_recordsLock);
    return m_records[slot];
}

int ElementHandlerCS::GetFeatures(TElementType type)
{
    const size_t slot = SlotOf(type);
    if (slot == GetterCount)
        return 0;
    // Uses the record from the last fetch and doesn't fetch one itself. A type without a slot, or
    // a record without this function, reports 0.
    const auto features = RecordOf(slot).features;
    return features != nullptr ? CallHost(features, static_cast<int32_t>(type)) : 0;
}

void ElementHandlerCS::ListElements(TElementType type, std::vector<std::string>& ids)
{
    if (m_callbacks.list == nullptr)
    {
        ElementHandlerBase::ListElements(type, ids);
        return;
    }
    const FlatInterface::LentStrings lent(ids);
    CallHost(m_callbacks.list, static_cast<int32_t>(type), lent.Handle());
}

void ElementHandlerCS::DeleteElements(TElementType type, const std::vector<std::string>& ids)
{
    if (m_callbacks.remove == nullptr)
    {
        ElementHandlerBase::DeleteElements(type, ids);
        return;
    }
    // The loan needs a list that may be changed, and the caller's is const. Whatever the host does
    // to the list stays in this copy.
    StringVector copy(ids);
    const FlatInterface::LentStrings lent(copy);
    CallHost(m_callbacks.remove, static_cast<int32_t>(type), lent.Handle());
}

void ElementHandlerCS::List(size_t slot, std::vector<std::string>& ids)
{
    const auto list = RecordOf(slot).list;
    // Unlike ListElements, the typed operations have no base class version to fall back on, so a
    // missing function is an error.
    if (list == nullptr)
        ThrowNotSupported();
    const FlatInterface::LentStrings lent(ids);
    CallHost(list, lent.Handle());
}

void ElementHandlerCS::Delete(size_t slot, const std::vector<std::string>& ids)
{
    const auto remove = RecordOf(slot).remove;
    if (remove == nullptr)
        ThrowNotSupported();
    StringVector copy(ids);
    const FlatInterface::LentStrings lent(copy);
    CallHost(remove, lent.Handle());
}

void ElementHandlerCS::Get(size_t slot, int flags, TElementInfo& info)
{
    const auto get = RecordOf(slot).get;
    if (get == nullptr)
        ThrowNotSupported();
    // The host's result is the read's: a record it did not fill holds defaults, which a
    // page would read, and a set would write over the element.
    int32_t result = 0;
    {
        // The inner block ends the loan before the result is judged and the record is read for the
        // message.
        const FlatInterface::LentRecord lent(info);
        result = CallHost(get, static_cast<int32_t>(flags), lent.Handle());
    }
    // Every value but 0 is a failure, positive ones included. A result of 5 for element abc throws
    // "The host could not read the element abc (5)", with 5 as the exception's code too.
    if (result != 0)
    {
        const std::string message = "The host could not read the element " + std::string(info.header.id) + " (" +
                                    std::to_string(result) + ")";
        throw KXException(result, message.c_str());
    }
}

std::string ElementHandlerCS::Set(size_t slot, int flags, TElementInfo& info)
{
    const auto set = RecordOf(slot).set;
    if (set == nullptr)
        ThrowNotSupported();
    const FlatInterface::LentRecord lent(info);
    // Failure is told by a null id here, not by a result code as in Get.
    const char16_t* id = CallHost(set, static_cast<int32_t>(flags), lent.Handle());
    if (id == nullptr)
        throw KXException("The host returned no element id");
    return Utf8FromHost(id, "element id");
}

// One getter and the four operations of a typed interface, all through the type's slot.
#define KX_ELEMENT_HANDLER_CS(Interface, Info, Getter, ListName, DeleteName, GetName, SetName, slot)                \
    Interface* ElementHandlerCS::Getter() { return FetchRecord(slot) ? this : nullptr; }                           \
    void ElementHandlerCS::ListName(std::vector<std::string>& ids) { List(slot, ids); }                           \
    void ElementHandlerCS::DeleteName(const std::vector<std::string>& ids) { Delete(slot, ids); }                 \
    void ElementHandlerCS::GetName(int flags, Info& info) { Get(slot, flags, info); }                              \
    std::string ElementHandlerCS::SetName(int flags, Info& info) { return Set(slot, flags, info); }

// GetWallHandler fetches the record for slot 0 and returns this same object, or null if the host
// has no wall getter. ListWalls, DeleteWalls, GetWall and SetWall then work from that record, so
// callers must go through the getter first. Each further getter call fetches the record anew. The
// pointer isn't a new object, so the caller must not delete it.
KX_ELEMENT_HANDLER_CS(IWallHandler, TWallInfo, GetWallHandler, ListWalls, DeleteWalls, GetWall, SetWall, 0)
KX_ELEMENT_HANDLER_CS(ISlabHandler, TSlabInfo, GetSlabHandler, ListSlabs, DeleteSlabs, GetSlab, SetSlab, 1)
KX_ELEMENT_HANDLER_CS(IRoofHandler, TRoofInfo, GetRoofHandler, ListRoofs, DeleteRoofs, GetRoof, SetRoof, 2)
KX_ELEMENT_HANDLER_CS(IShellHandler, TShellInfo, GetShellHandler, ListShells, DeleteShells, GetShell, SetShell, 3)
KX_ELEMENT_HANDLER_CS(IDoorHandler, TDoorInfo, GetDoorHandler, ListDoors, DeleteDoors, GetDoor, SetDoor, 4)
KX_ELEMENT_HANDLER_CS(IWindowHandler, TWindowInfo, GetWindowHandler, ListWindows, DeleteWindows, GetWindow,
                      SetWindow, 5)
KX_ELEMENT_HANDLER_CS(ISkylightHandler, TSkylightInfo, GetSkylightHandler, ListSkylights, DeleteSkylights,
                      GetSkylight, SetSkylight, 6)
KX_ELEMENT_HANDLER_CS(ILampHandler, TLampInfo, GetLampHandler, ListLamps, DeleteLamps, GetLamp, SetLamp, 7)
KX_ELEMENT_HANDLER_CS(IBeamHandler, TBeamInfo, GetBeamHandler, ListBeams, DeleteBeams, GetBeam, SetBeam, 8)
KX_ELEMENT_HANDLER_CS(IColumnHandler, TColumnInfo, GetColumnHandler, ListColumns, DeleteColumns, GetColumn,
                      SetColumn, 9)
KX_ELEMENT_HANDLER_CS(IObjectHandler, TObjectInfo, GetObjectHandler, ListObjects, DeleteObjects, GetObject,
                      SetObject, 10)
KX_ELEMENT_HANDLER_CS(IOpeningHandler, TOpeningInfo, GetOpeningHandler, ListOpenings, DeleteOpenings, GetOpening,
                      SetOpening, 11)
KX_ELEMENT_HANDLER_CS(IZoneHandler, TZoneInfo, GetZoneHandler, ListZones, DeleteZones, GetZone, SetZone, 12)

#undef KX_ELEMENT_HANDLER_CS

// ---- Custom data -----------------------------------------------------------------------

CustomDataHandlerCS::CustomDataHandlerCS(AddonBase& addon, const std::string& addonId,
                                         const AddonCS::CustomDataCallbacks& callbacks)
    : CustomDataHandler(addon, addonId), m_callbacks(callbacks)
{
}

// True means the host took the request and this call waited on its record. False means the caller
// still has to serve the request.
bool CustomDataHandlerCS::OfferToHost(AddonCS::CustomDataCallback callback, HTTPRequest& request,
                                      const std::wstring& type, const std::wstring& module, const std::string* data)
{
    if (callback == nullptr)
        return false;
    // The length goes to the host as an int32_t, which a larger size would not fit. Checked before
    // the record exists, so there is nothing to cancel when this throws.
    if (data != nullptr && data->size() > static_cast<size_t>(INT32_MAX))
        throw KXException("Request body too large");
    // These copies back the pointers passed below and last until this function returns.
    const std::u16string typeText(type.begin(), type.end());
    const std::u16string moduleText(module.begin(), module.end());
    auto* record = new HTTPRequestCallback(request);
    bool taken = false;
    try
    {
        // No body is passed as null with length 0, while an empty body is a non-null pointer with
        // length 0, so the host can tell the two apart.
        taken = CallHost(callback, static_cast<int32_t>(record->GetId()), typeText.c_str(), moduleText.c_str(),
                         data != nullptr ? data->data() : nullptr,
                         data != nullptr ? static_cast<int32_t>(data->size()) : 0);
    }
    catch (...)
    {
        CancelPendingRequest(record);
        throw;
    }
    if (!taken)
    {
        CancelPendingRequest(record);
        return false;
    }
    record->WaitForHost();
    return true;
}

void CustomDataHandlerCS::HandleProjectData(HTTPRequest& request, const std::wstring& type,
                                            const std::wstring& module, const std::string* data)
{
    // The base class serves the request if there is no function or the host declined it. An
    // exception from the host passes through without that fallback.
    if (!OfferToHost(m_callbacks.projectData, request, type, module, data))
        CustomDataHandler::HandleProjectData(request, type, module, data);
}

void CustomDataHandlerCS::HandleAddonData(HTTPRequest& request, const std::wstring& type, const std::wstring& module,
                                          const std::string* data)
{
    if (!OfferToHost(m_callbacks.addonData, request, type, module, data))
        CustomDataHandler::HandleAddonData(request, type, module, data);
}
