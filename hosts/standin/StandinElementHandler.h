#pragma once
// The stand-in host's elements: the walls, slabs, doors, windows and zones of its model,
// listed, read, created, modified and deleted by the web UI. Changes stay in the model
// in memory until the host ends. Runs on the host's main thread, as the model's other
// users do.

#include "Addon/ElementHandlerBase.h"

#include <array>
#include <json/value.h>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class StandinElementHandler : public ElementHandlerBase,
                              public IWallHandler,
                              public ISlabHandler,
                              public IDoorHandler,
                              public IWindowHandler,
                              public IZoneHandler
{
public:
    // Everything but keeping positions in step.
    static constexpr int Features = IElementHandler::FeatureList | IElementHandler::FeatureGet |
                                    IElementHandler::FeatureModify | IElementHandler::FeatureCreate |
                                    IElementHandler::FeatureDelete;

    // The model outlives the handler.
    explicit StandinElementHandler(Json::Value& model);

    int GetFeatures(TElementType type) override;

    IWallHandler* GetWallHandler() override { return this; }
    ISlabHandler* GetSlabHandler() override { return this; }
    IDoorHandler* GetDoorHandler() override { return this; }
    IWindowHandler* GetWindowHandler() override { return this; }
    IZoneHandler* GetZoneHandler() override { return this; }

    void ListWalls(std::vector<std::string>& ids) override;
    void DeleteWalls(const std::vector<std::string>& ids) override;
    void GetWall(int flags, TWallInfo& info) override;
    std::string SetWall(int flags, TWallInfo& info) override;

    void ListSlabs(std::vector<std::string>& ids) override;
    void DeleteSlabs(const std::vector<std::string>& ids) override;
    void GetSlab(int flags, TSlabInfo& info) override;
    std::string SetSlab(int flags, TSlabInfo& info) override;

    void ListDoors(std::vector<std::string>& ids) override;
    void DeleteDoors(const std::vector<std::string>& ids) override;
    void GetDoor(int flags, TDoorInfo& info) override;
    std::string SetDoor(int flags, TDoorInfo& info) override;

    void ListWindows(std::vector<std::string>& ids) override;
    void DeleteWindows(const std::vector<std::string>& ids) override;
    void GetWindow(int flags, TWindowInfo& info) override;
    std::string SetWindow(int flags, TWindowInfo& info) override;

    void ListZones(std::vector<std::string>& ids) override;
    void DeleteZones(const std::vector<std::string>& ids) override;
    void GetZone(int flags, TZoneInfo& info) override;
    std::string SetZone(int flags, TZoneInfo& info) override;

private:
    // One element of the model with the members the host reads parsed once, as a host
    // keeps its elements: a read costs a lookup and a few copies.
    struct Entry
    {
        Json::Value* element = nullptr;
        TElementType type = ElementTypeUnknown;
        bool read = false; // the members below hold the element's
        bool hasUserData = false;
        // Every header member but the id and the type (the storey is the element's "story").
        TElementInfoHeader header;
        int pen = 0;
        double start[2] = {};
        double end[2] = {};
        double height = 0.0;
        double thickness = 0.0;
        double width = 0.0;
        double position = 0.0;
        double sill = 0.0;
        std::string owner;
        std::string name;
        std::string number;
    };
    // The elements of one type: by id, and their ids in model order.
    struct TypeIndex
    {
        std::unordered_map<std::string, Entry> byId;
        std::vector<std::string> order;
    };
    static constexpr size_t TypeSlots = ElementTypeZone + 1;

    void List(TElementType type, std::vector<std::string>& ids);
    void Delete(TElementType type, const std::vector<std::string>& ids);
    // The record's element, with the header and user data copied into the record; throws
    // KXException when the model has no such element.
    const Entry& Fetch(TElementInfo& info);
    // The element a set writes: a new one with the type's next id when the record has
    // none, else the record's; the header and user data are copied from the record. The
    // caller writes the rest into its JSON and then calls Refresh.
    Entry& Store(TElementInfo& info);
    // A pen the record names must be one of the model's (or the element's own, kept as it
    // is; a new element may name none): the host draws with no other. Throws KXException
    // before anything is stored.
    void RequireKnownPen(const TElementInfo& info, const char* pen);
    // The entry's members from its JSON; Reread throws what the JSON library throws for a
    // member of the wrong kind, Refresh leaves the entry to be read (and fail) when asked for.
    static void Reread(Entry& entry);
    static void Refresh(Entry& entry);
    Entry* Find(TElementType type, const std::string& id);
    TypeIndex& Index(TElementType type);
    // The type's next free id; a host gives no id twice, also after a deletion.
    std::string NextId(TElementType type);

    Json::Value& m_model;
    // The model's elements by type, made with the handler (and again on first use after a
    // deletion). The model's array keeps its entries
    // in place when one is appended; a deletion, which rebuilds the array, drops the index.
    bool m_indexed = false;
    std::array<TypeIndex, TypeSlots> m_types;
    // The next id number of each type that has made one.
    std::map<TElementType, long> m_nextIds;
};
