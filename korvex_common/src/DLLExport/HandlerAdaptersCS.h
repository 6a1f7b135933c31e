#pragma once
// The route handlers of a managed host's add-on: each implements a handler's operations
// by calling the host's registered functions.

#include "Addon/AttributeHandlerBase.h"
#include "Addon/CustomDataHandler.h"
#include "Addon/ElementHandlerBase.h"
#include "Addon/StatusHandlerBase.h"
#include "DLLExport/AddonCS.h"
#include "KXExport.h"

#include <mutex>

class KX_EXPORT StatusHandlerCS : public StatusHandlerBase
{
public:
    // Serves "selection" and "pens" when the host has registered their functions.
    explicit StatusHandlerCS(AddonCS& addon);

protected:
    bool DoGetSelection(Json::Value& selection, bool reserved) override;
    void DoSetSelection(const Json::Value& selection) override;
    bool DoGetPens(Json::Value& pens) override;
    bool DoGetAddonInfo(Json::Value& info) override;
    bool DoGetLocalizationInfo(Json::Value& info) override;
    void ReloadLocalizations() override;

private:
    AddonCS& m_addonCS;
};

// Made only when the host tells its attribute types. An operation without its function
// answers ErrorNoCallback.
class KX_EXPORT AttributeHandlerCS : public AttributeHandlerBase
{
public:
    static constexpr int ErrorNoCallback = -5;

    explicit AttributeHandlerCS(const AddonCS::AttributeCallbacks& callbacks);

    int GetAttribute(TAttributeType type, const std::string& id, int flags, Json::Value& out) override;
    // The host cannot hand back a new id: id stays as it was.
    int SetAttribute(TAttributeType type, std::string& id, Json::Value& data) override;
    int ListAttributes(TAttributeType type, int flags, Json::Value& out) override;
    void GetSupportedTypes(std::set<TAttributeType>& types) override;
    int GetAttributeUserData(TAttributeType type, const std::string& id, KorvexUserData& userData) override;
    int SetAttributeUserData(TAttributeType type, const std::string& id, const KorvexUserData& userData) override;

private:
    const AddonCS::AttributeCallbacks m_callbacks;
};

// Serves the types whose getters the host registered. Each getter fills the type's
// record of functions, which the typed operations then call.
class KX_EXPORT ElementHandlerCS : public ElementHandlerBase,
                                   public IWallHandler,
                                   public ISlabHandler,
                                   public IShellHandler,
                                   public IRoofHandler,
                                   public IColumnHandler,
                                   public IBeamHandler,
                                   public IDoorHandler,
                                   public IWindowHandler,
                                   public ISkylightHandler,
                                   public ILampHandler,
                                   public IObjectHandler,
                                   public IOpeningHandler,
                                   public IZoneHandler
{
public:
    explicit ElementHandlerCS(const AddonCS::ElementCallbacks& callbacks);

    // Whether the callbacks make an element handler: the list or delete function, or a
    // getter of a type other than the openings, lamps and door-like ones.
    static bool IsWanted(const AddonCS::ElementCallbacks& callbacks);

    // The host's request function first; when it declines, the library's own handling.
    void HandleRequest(HTTPRequest& request) override;
    // The type's record's features function; 0 for a type that has no record.
    int GetFeatures(TElementType type) override;

    IWallHandler* GetWallHandler() override;
    ISlabHandler* GetSlabHandler() override;
    IShellHandler* GetShellHandler() override;
    IRoofHandler* GetRoofHandler() override;
    IColumnHandler* GetColumnHandler() override;
    IBeamHandler* GetBeamHandler() override;
    IDoorHandler* GetDoorHandler() override;
    IWindowHandler* GetWindowHandler() override;
    ISkylightHandler* GetSkylightHandler() override;
    ILampHandler* GetLampHandler() override;
    IObjectHandler* GetObjectHandler() override;
    IOpeningHandler* GetOpeningHandler() override;
    IZoneHandler* GetZoneHandler() override;

    // The host's list and delete functions when given; else through the typed records.
    void ListElements(TElementType type, std::vector<std::string>& ids) override;
    void DeleteElements(TElementType type, const std::vector<std::string>& ids) override;

    void ListWalls(std::vector<std::string>& ids) override;
    void DeleteWalls(const std::vector<std::string>& ids) override;
    void GetWall(int flags, TWallInfo& info) override;
    std::string SetWall(int flags, TWallInfo& info) override;
    void ListSlabs(std::vector<std::string>& ids) override;
    void DeleteSlabs(const std::vector<std::string>& ids) override;
    void GetSlab(int flags, TSlabInfo& info) override;
    std::string SetSlab(int flags, TSlabInfo& info) override;
    void ListShells(std::vector<std::string>& ids) override;
    void DeleteShells(const std::vector<std::string>& ids) override;
    void GetShell(int flags, TShellInfo& info) override;
    std::string SetShell(int flags, TShellInfo& info) override;
    void ListRoofs(std::vector<std::string>& ids) override;
    void DeleteRoofs(const std::vector<std::string>& ids) override;
    void GetRoof(int flags, TRoofInfo& info) override;
    std::string SetRoof(int flags, TRoofInfo& info) override;
    void ListColumns(std::vector<std::string>& ids) override;
    void DeleteColumns(const std::vector<std::string>& ids) override;
    void GetColumn(int flags, TColumnInfo& info) override;
    std::string SetColumn(int flags, TColumnInfo& info) override;
    void ListBeams(std::vector<std::string>& ids) override;
    void DeleteBeams(const std::vector<std::string>& ids) override;
    void GetBeam(int flags, TBeamInfo& info) override;
    std::string SetBeam(int flags, TBeamInfo& info) override;
    void ListDoors(std::vector<std::string>& ids) override;
    void DeleteDoors(const std::vector<std::string>& ids) override;
    void GetDoor(int flags, TDoorInfo& info) override;
    std::string SetDoor(int flags, TDoorInfo& info) override;
    void ListWindows(std::vector<std::string>& ids) override;
    void DeleteWindows(const std::vector<std::string>& ids) override;
    void GetWindow(int flags, TWindowInfo& info) override;
    std::string SetWindow(int flags, TWindowInfo& info) override;
    void ListSkylights(std::vector<std::string>& ids) override;
    void DeleteSkylights(const std::vector<std::string>& ids) override;
    void GetSkylight(int flags, TSkylightInfo& info) override;
    std::string SetSkylight(int flags, TSkylightInfo& info) override;
    void ListLamps(std::vector<std::string>& ids) override;
    void DeleteLamps(const std::vector<std::string>& ids) override;
    void GetLamp(int flags, TLampInfo& info) override;
    std::string SetLamp(int flags, TLampInfo& info) override;
    void ListObjects(std::vector<std::string>& ids) override;
    void DeleteObjects(const std::vector<std::string>& ids) override;
    void GetObject(int flags, TObjectInfo& info) override;
    std::string SetObject(int flags, TObjectInfo& info) override;
    void ListOpenings(std::vector<std::string>& ids) override;
    void DeleteOpenings(const std::vector<std::string>& ids) override;
    void GetOpening(int flags, TOpeningInfo& info) override;
    std::string SetOpening(int flags, TOpeningInfo& info) override;
    void ListZones(std::vector<std::string>& ids) override;
    void DeleteZones(const std::vector<std::string>& ids) override;
    void GetZone(int flags, TZoneInfo& info) override;
    std::string SetZone(int flags, TZoneInfo& info) override;

private:
    using Getter = AddonCS::ElementCallbacks::Getter;
    using TypedRecord = AddonCS::TypedRecord;

    // The type's place among the getters and records (GetterCount for none).
    static size_t SlotOf(TElementType type);
    // Asks the host's getter of the slot for its record; whether it has a getter.
    bool FetchRecord(size_t slot);
    TypedRecord RecordOf(size_t slot) const;

    void List(size_t slot, std::vector<std::string>& ids);
    void Delete(size_t slot, const std::vector<std::string>& ids);
    void Get(size_t slot, int flags, TElementInfo& info);
    std::string Set(size_t slot, int flags, TElementInfo& info);

    const AddonCS::ElementCallbacks m_callbacks;
    // Rewritten by every getter call, possibly while another thread reads one.
    mutable std::mutex m_recordsLock;
    TypedRecord m_records[AddonCS::ElementCallbacks::GetterCount];
};

// Hands the host the project-data and add-on-data requests it wants; the others, and
// every request without its function, go the base's way.
class KX_EXPORT CustomDataHandlerCS : public CustomDataHandler
{
public:
    CustomDataHandlerCS(AddonBase& addon, const std::string& addonId, const AddonCS::CustomDataCallbacks& callbacks);

    void HandleProjectData(HTTPRequest& request, const std::wstring& type, const std::wstring& module,
                           const std::string* data) override;
    void HandleAddonData(HTTPRequest& request, const std::wstring& type, const std::wstring& module,
                         const std::string* data) override;

private:
    // True when the host took the request and it has been answered or timed out.
    static bool OfferToHost(AddonCS::CustomDataCallback callback, HTTPRequest& request, const std::wstring& type,
                            const std::wstring& module, const std::string* data);

    const AddonCS::CustomDataCallbacks m_callbacks;
};
