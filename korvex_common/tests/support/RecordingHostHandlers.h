/*
 * Stands in for a host: a test fills public maps and sets, hands the handler to the code under
 * test, then checks the answers and the recorded calls. The element handler is its own handler for
 * the twelve kinds, and their getters all pass through Fill, which records, then fails or fills.
 * The attribute handler looks names and user data up under a joined type and id key. Both append
 * to calls before deciding on an answer, so refused requests are recorded too.
 */
#pragma once
// A host's element and attribute handlers for tests: they answer from what a test sets
// (listed ids, a filler per element, attribute names, user data) and record every call.

#include "Addon/AttributeHandlerBase.h"
#include "Addon/ElementHandlerBase.h"
#include "Exceptions.h"
#include "model/KorvexUserData.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace KorvexTest
{
// Serves the element types of served: lists listed[type] and fills a record through
// fillers[id] (nothing when there is none); ids in failing throw KXException instead.
class RecordingElementHandler : public ElementHandlerBase,
                                public IWallHandler,
                                public ISlabHandler,
                                public IColumnHandler,
                                public IBeamHandler,
                                public IRoofHandler,
                                public IShellHandler,
                                public IDoorHandler,
                                public IWindowHandler,
                                public ISkylightHandler,
                                public ILampHandler,
                                public IObjectHandler,
                                public IOpeningHandler
{
public:
    // Types missing here get a null handler from the matching getter below; ListElements does not
    // consult this set.
    std::set<TElementType> served;
    std::map<TElementType, std::vector<std::string>> listed;
    // Keyed by id alone, not by kind, so a wall and a slab with the same id share a filler. The
    // filler receives the common base and must cast to the record's real kind before it sets
    // fields of that kind.
    std::map<std::string, std::function<void(TElementInfo&)>> fillers;
    // Checked before fillers: an id in both throws and its filler does not run.
    std::set<std::string> failing;
    // "wall 101 60": the getter's kind, the record's id and the flags.
    std::vector<std::string> calls;

    // The answer is the same for any type, so a type that is not served shows itself only by its
    // null handler.
    int GetFeatures(TElementType) override { return FeatureList | FeatureGet; }

    // The class implements the kind interfaces itself, so the pointer handed out is this object
    // and stays valid only as long as the test keeps it.
    IWallHandler* GetWallHandler() override { return Serves(ElementTypeWall) ? this : nullptr; }
    ISlabHandler* GetSlabHandler() override { return Serves(ElementTypeSlab) ? this : nullptr; }
    IShellHandler* GetShellHandler() override { return Serves(ElementTypeShell) ? this : nullptr; }
    IRoofHandler* GetRoofHandler() override { return Serves(ElementTypeRoof) ? this : nullptr; }
    IColumnHandler* GetColumnHandler() override { return Serves(ElementTypeColumn) ? this : nullptr; }
    IBeamHandler* GetBeamHandler() override { return Serves(ElementTypeBeam) ? this : nullptr; }
    IDoorHandler* GetDoorHandler() override { return Serves(ElementTypeDoor) ? this : nullptr; }
    IWindowHandler* GetWindowHandler() override { return Serves(ElementTypeWindow) ? this : nullptr; }
    ISkylightHandler* GetSkylightHandler() override { return Serves(ElementTypeSkylight) ? this : nullptr; }
    ILampHandler* GetLampHandler() override { return Serves(ElementTypeLamp) ? this : nullptr; }
    IObjectHandler* GetObjectHandler() override { return Serves(ElementTypeObject) ? this : nullptr; }
    IOpeningHandler* GetOpeningHandler() override { return Serves(ElementTypeOpening) ? this : nullptr; }

    void ListElements(TElementType type, std::vector<std::string>& ids) override
    {
        calls.push_back("list " + std::to_string(type));
        // Replaces what ids held. A type that was never set gets an empty entry through
        // operator[], so the caller sees an empty list and no error.
        ids = listed[type];
    }

    // The twelve getters differ only in the word they record; Fill takes the records by their
    // common base.
    void GetWall(int flags, TWallInfo& info) override { Fill("wall", flags, info); }
    void GetSlab(int flags, TSlabInfo& info) override { Fill("slab", flags, info); }
    void GetColumn(int flags, TColumnInfo& info) override { Fill("column", flags, info); }
    void GetBeam(int flags, TBeamInfo& info) override { Fill("beam", flags, info); }
    void GetRoof(int flags, TRoofInfo& info) override { Fill("roof", flags, info); }
    void GetShell(int flags, TShellInfo& info) override { Fill("shell", flags, info); }
    void GetDoor(int flags, TDoorInfo& info) override { Fill("door", flags, info); }
    void GetWindow(int flags, TWindowInfo& info) override { Fill("window", flags, info); }
    void GetSkylight(int flags, TSkylightInfo& info) override { Fill("skylight", flags, info); }
    void GetLamp(int flags, TLampInfo& info) override { Fill("lamp", flags, info); }
    void GetObject(int flags, TObjectInfo& info) override { Fill("object", flags, info); }
    void GetOpening(int flags, TOpeningInfo& info) override { Fill("opening", flags, info); }

    // The setters ignore the record, return an empty string and leave no trace in calls, so a test
    // cannot see writes through this handler.
    std::string SetWall(int, TWallInfo&) override { return {}; }
    std::string SetSlab(int, TSlabInfo&) override { return {}; }
    std::string SetColumn(int, TColumnInfo&) override { return {}; }
    std::string SetBeam(int, TBeamInfo&) override { return {}; }
    std::string SetRoof(int, TRoofInfo&) override { return {}; }
    std::string SetShell(int, TShellInfo&) override { return {}; }
    std::string SetDoor(int, TDoorInfo&) override { return {}; }
    std::string SetWindow(int, TWindowInfo&) override { return {}; }
    std::string SetSkylight(int, TSkylightInfo&) override { return {}; }
    std::string SetLamp(int, TLampInfo&) override { return {}; }
    std::string SetObject(int, TObjectInfo&) override { return {}; }
    std::string SetOpening(int, TOpeningInfo&) override { return {}; }

private:
    bool Serves(TElementType type) const { return served.count(type) != 0; }

    void Fill(const char* kind, int flags, TElementInfo& info)
    {
        // The caller must have put the wanted id into the header before the call; it is the only
        // input that selects the answer.
        const std::string id = static_cast<const char*>(info.header.id);
        // A wall with id "101" asked for with flags 60 gives "wall 101 60". Recording comes before
        // the throw below, so a failing element still shows that it was asked for.
        calls.push_back(std::string(kind) + " " + id + " " + std::to_string(flags));
        if (failing.count(id) != 0)
            throw KXException("The host could not read the element");
        const auto filler = fillers.find(id);
        // Without a filler the record goes back as the caller passed it, which is not an error.
        if (filler != fillers.end())
            filler->second(info);
    }
};

// Names building materials (and any other attribute) from names["TYPE_ID"], lists the
// building materials of materials, and gives the user data userData["TYPE_ID"] (XML);
// anything else is answered with error code 1.
class RecordingAttributeHandler : public AttributeHandlerBase
{
public:
    struct Listed
    {
        // A Json::Value rather than a string, so that a test can check how the reader copes with
        // either form of id.
        Json::Value id; // as the host writes it: text or number
        std::string name;
    };

    std::map<std::string, std::string> names;
    std::vector<Listed> materials;
    // Returned by ListAttributes after the list is written, so a nonzero value gives an error code
    // together with a filled list.
    int listResult = 0;
    std::map<std::string, std::string> userData;
    // "get 14 7 0", "list 14 0", "userdata 5 C1".
    std::vector<std::string> calls;

    int GetAttribute(TAttributeType type, const std::string& id, int flags, Json::Value& out) override
    {
        calls.push_back("get " + std::to_string(type) + " " + id + " " + std::to_string(flags));
        const auto name = names.find(Key(type, id));
        // An unknown attribute leaves out untouched and is told apart by the code 1 alone.
        if (name == names.end())
            return 1;
        out["name"] = name->second;
        return 0;
    }
    int SetAttribute(TAttributeType, std::string&, Json::Value&) override { return 1; }
    int ListAttributes(TAttributeType type, int flags, Json::Value& out) override
    {
        calls.push_back("list " + std::to_string(type) + " " + std::to_string(flags));
        out["attributes"] = Json::Value(Json::arrayValue);
        // The type is recorded but does not filter: whichever type is asked for, the same
        // materials are listed in the order the test gave them. With none, "attributes" is still
        // present as an empty array.
        for (const Listed& material : materials)
        {
            Json::Value entry;
            entry["id"] = material.id;
            entry["name"] = material.name;
            out["attributes"].append(entry);
        }
        return listResult;
    }
    void GetSupportedTypes(std::set<TAttributeType>&) override {}
    int GetAttributeUserData(TAttributeType type, const std::string& id, KorvexUserData& data) override
    {
        calls.push_back("userdata " + std::to_string(type) + " " + id);
        const auto xml = userData.find(Key(type, id));
        if (xml == userData.end())
            return 1;
        // The reader's own result is passed on, so XML that it rejects reaches the caller as that
        // code and not as this handler's 1.
        return data.ReadFromMemory(xml->second.c_str());
    }
    int SetAttributeUserData(TAttributeType, const std::string&, const KorvexUserData&) override { return 1; }

    // Type 14 with id "7" gives "14_7"; tests build the keys of names and userData in the same
    // form.
    static std::string Key(int type, const std::string& id) { return std::to_string(type) + "_" + id; }
};
} // namespace KorvexTest
