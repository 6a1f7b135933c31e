// The element routes over curl: one route per type the host serves with its feature
// list, reads turned into request flags and element JSON, posts turned into one undoable
// operation of deletions, creations and modifications, and the errors of both.
#include "Addon/ElementHandlerBase.h"
#include "Addon/UndoableOperation.h"
#include "Exceptions.h"
#include "Network/URI.h"
#include "json/JsonUtils.h"

#include "AddonTestFixture.h"
#include "JsonTestSupport.h"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>

namespace
{
using KorvexTest::JsonText;
using KorvexTest::ParseJson;
using KorvexTest::TestAddon;
using ServerTest::HttpAnswer;

const TElementType AllServedTypes[] = {
    ElementTypeWall,   ElementTypeSlab,     ElementTypeDoor, ElementTypeWindow, ElementTypeColumn,
    ElementTypeBeam,   ElementTypeRoof,     ElementTypeShell, ElementTypeSkylight, ElementTypeLamp,
    ElementTypeObject, ElementTypeOpening,  ElementTypeZone};

// One typed interface of the recording host: each operation goes to the host's one
// recorder with the type.
#define RECORDING_TYPE(Type, Name, Plural, Info)                                                                \
    I##Name##Handler* Get##Name##Handler() override { return Serves(Type) ? this : nullptr; }                  \
    void List##Plural(std::vector<std::string>& ids) override { List(Type, ids); }                             \
    void Delete##Plural(const std::vector<std::string>& ids) override { Delete(Type, ids); }                   \
    void Get##Name(int flags, Info& info) override { Get(flags, info); }                                       \
    std::string Set##Name(int flags, Info& info) override { return Set(flags, info); }

// A host serving every element type: its operations note each call and answer from what
// the test set.
class RecordingElements : public ElementHandlerBase,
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
                          public IOpeningHandler,
                          public IZoneHandler
{
public:
    struct Call
    {
        std::string operation; // "list", "delete", "get" or "set"
        TElementType type = ElementTypeUnknown;
        std::string id; // of the record (get, set)
        int flags = -1;
        std::vector<std::string> ids; // deleted
        double minOpeningSize = -1.0; // of a wall record
        Json::Value header;           // of the record given to set
        uint64_t thread = 0;

        Call(const char* operation, TElementType type, const char* id = "", int flags = -1)
            : operation(operation), type(type), id(id), flags(flags)
        {
        }

        // "list", "set|W1|16000", "delete|a,7": what the tables compare.
        std::string Text() const
        {
            std::ostringstream text;
            text << operation;
            if (operation == "delete")
            {
                for (size_t i = 0; i < ids.size(); ++i)
                    text << (i == 0 ? "|" : ",") << ids[i];
            }
            else if (operation != "list")
                text << "|" << id << "|" << std::hex << flags;
            return text.str();
        }
    };

    std::set<TElementType> served{std::begin(AllServedTypes), std::end(AllServedTypes)};
    std::map<TElementType, int> features; // 0x1F when the type is not named
    std::map<TElementType, std::vector<std::string>> elements;
    // Sets return "" instead of the id.
    bool emptySetAnswers = false;
    // The operation that throws KXException(throwCode, "Host refused"), if any: for every
    // element, or as "operation:id" for that element's only.
    std::string throwOn;
    int throwCode = 0;
    // Runs at every get, with the element's id, after the call is noted.
    std::function<void(const std::string& id)> onGet;
    // Runs at every list, after the call is noted.
    std::function<void()> onList;

    int GetFeatures(TElementType type) override
    {
        const auto found = features.find(type);
        return found != features.end() ? found->second : 0x1F;
    }

    RECORDING_TYPE(ElementTypeWall, Wall, Walls, TWallInfo)
    RECORDING_TYPE(ElementTypeSlab, Slab, Slabs, TSlabInfo)
    RECORDING_TYPE(ElementTypeColumn, Column, Columns, TColumnInfo)
    RECORDING_TYPE(ElementTypeBeam, Beam, Beams, TBeamInfo)
    RECORDING_TYPE(ElementTypeRoof, Roof, Roofs, TRoofInfo)
    RECORDING_TYPE(ElementTypeShell, Shell, Shells, TShellInfo)
    RECORDING_TYPE(ElementTypeDoor, Door, Doors, TDoorInfo)
    RECORDING_TYPE(ElementTypeWindow, Window, Windows, TWindowInfo)
    RECORDING_TYPE(ElementTypeSkylight, Skylight, Skylights, TSkylightInfo)
    RECORDING_TYPE(ElementTypeLamp, Lamp, Lamps, TLampInfo)
    RECORDING_TYPE(ElementTypeObject, Object, Objects, TObjectInfo)
    RECORDING_TYPE(ElementTypeOpening, Opening, Openings, TOpeningInfo)
    RECORDING_TYPE(ElementTypeZone, Zone, Zones, TZoneInfo)

    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> CallTexts()
    {
        std::vector<std::string> texts;
        for (const Call& call : Calls())
            texts.push_back(call.Text());
        return texts;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
        m_created = 0;
    }

private:
    bool Serves(TElementType type) const { return served.count(type) != 0; }

    void Note(Call call)
    {
        call.thread = CUtils::GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    void ThrowIfAsked(const char* operation, const std::string& id = std::string()) const
    {
        if (throwOn == operation || throwOn == std::string(operation) + ":" + id)
            throw KXException(throwCode, "Host refused");
    }

    void List(TElementType type, std::vector<std::string>& ids)
    {
        Note(Call("list", type));
        if (onList)
            onList();
        ThrowIfAsked("list");
        ids.insert(ids.end(), elements[type].begin(), elements[type].end());
    }

    void Delete(TElementType type, const std::vector<std::string>& ids)
    {
        Call call("delete", type);
        call.ids = ids;
        Note(call);
        ThrowIfAsked("delete");
    }

    void Get(int flags, TElementInfo& info)
    {
        Call call("get", info.header.type, info.header.id, flags);
        if (const auto* wall = dynamic_cast<const TWallInfo*>(&info))
            call.minOpeningSize = wall->quantities.min_opening_size;
        Note(call);
        if (onGet)
            onGet(call.id);
        ThrowIfAsked("get", call.id);
        info.header.floor = 1;
        info.header.layer = 5;
        info.geometry.outside_normal.z = 1.0;
        info.geometry.shapes.emplace_back();
    }

    std::string Set(int flags, TElementInfo& info)
    {
        Call call("set", info.header.type, info.header.id, flags);
        info.header.ToJson(call.header);
        Note(call);
        ThrowIfAsked("set", call.id);
        if (emptySetAnswers)
            return std::string();
        if (info.header.id)
            return call.id;
        std::lock_guard<std::mutex> lock(m_mutex);
        return "new-" + std::to_string(++m_created);
    }

    std::mutex m_mutex;
    std::vector<Call> m_calls;
    int m_created = 0;
};

// A host that serves walls with only what it must provide: the library's list and
// delete operations are the ones that run.
class WallsOnly : public ElementHandlerBase, public IWallHandler
{
public:
    int GetFeatures(TElementType) override { return FeatureGet; }
    IWallHandler* GetWallHandler() override { return this; }
    void GetWall(int, TWallInfo&) override {}
    std::string SetWall(int, TWallInfo&) override { return std::string(); }
};

class ElementHandlerTest : public ServerTest::AddonTest
{
protected:
    // Starts an add-on with the host's element handler, configured before the server
    // starts (its routes are fixed then).
    void Start(bool runHostCallsOnMainThread, const std::function<void(RecordingElements&)>& configure = nullptr)
    {
        StartWith(runHostCallsOnMainThread,
                  [this, configure]
                  {
                      m_host = new RecordingElements();
                      if (configure)
                          configure(*m_host);
                      return m_host;
                  });
    }

    void StartWith(bool runHostCallsOnMainThread, const std::function<ElementHandlerBase*()>& handler)
    {
        m_addon = MakeAddon(runHostCallsOnMainThread);
        m_addon->elementHandler = handler;
        m_base = Serve(*m_addon);
        m_header = std::string(AddonBase::AccessTokenHeader) + ": " + m_addon->GenerateCEFAccessToken();
    }

    void TearDown() override
    {
        m_addon.reset();
        AddonTest::TearDown();
    }

    // One request while the test thread runs the host's main loop.
    HttpAnswer Send(const std::string& method, const std::string& route, const std::string* body = nullptr)
    {
        std::vector<std::string> arguments = {"-i", "-H", m_header, "-X", method, m_base + route};
        if (body != nullptr)
            arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        return ServerTest::ParseHttpAnswer(CurlPumping(*m_addon, arguments).output);
    }

    HttpAnswer Post(const std::string& route, const std::string& body) { return Send("POST", route, &body); }

    // The answer's object without "exception" and "message" when the expected value has
    // no such member; each must then be a text that says something.
    static Json::Value WithoutReportTexts(Json::Value answer, const Json::Value& expected)
    {
        if (!answer.isObject() || !expected.isObject())
            return answer;
        for (const char* key : {"exception", "message"})
        {
            if (expected.isMember(key) || !answer.isMember(key))
                continue;
            EXPECT_TRUE(answer[key].isString() && !answer[key].asString().empty()) << key;
            answer.removeMember(key);
        }
        return answer;
    }

    std::unique_ptr<TestAddon> m_addon;
    RecordingElements* m_host = nullptr; // owned by the add-on
    std::string m_base;
    std::string m_header;
};

std::vector<std::string> ElementRoutes(const std::string& indexPage)
{
    std::vector<std::string> routes;
    const Json::Value page = ParseJson(indexPage);
    for (const Json::Value& route : page["handlers"])
    {
        if (route.asString().rfind("element", 0) == 0)
            routes.push_back(route.asString());
    }
    return routes;
}

TEST(ElementFeatures, WordsOfTheSetBitsInTheirOrder)
{
    struct Case
    {
        int features;
        const char* text;
    };
    const Case cases[] = {{0, ""},
                          {0x3, "[list,get]"},
                          {0x11, "[list,delete]"},
                          {0x3F, "[list,get,modify,create,delete,sync-position]"},
                          {0x40, ""},
                          {0x24, "[modify,sync-position]"}};
    for (const Case& c : cases)
        EXPECT_EQ(ElementHandlerBase::FeatureListText(c.features), c.text) << c.features;
}

TEST_F(ElementHandlerTest, RoutesOfTheServedTypesCarryTheirFeatures)
{
    Start(true,
          [](RecordingElements& host)
          {
              host.served.erase(ElementTypeColumn);
              host.features = {{ElementTypeWall, 0x3},
                               {ElementTypeSlab, 0},
                               {ElementTypeDoor, 0x3F},
                               {ElementTypeOpening, 0x11},
                               {ElementTypeZone, 0x20}};
          });
    const HttpAnswer index = Send("GET", "?format=json");
    ASSERT_EQ(index.status, 200) << index.head << index.body;
    EXPECT_EQ(ElementRoutes(index.body),
              (std::vector<std::string>{"element/wall/(id)[list,get]", "element/slab/(id)",
                                        "element/door/(id)[list,get,modify,create,delete,sync-position]",
                                        "element/window/(id)[list,get,modify,create,delete]",
                                        "element/beam/(id)[list,get,modify,create,delete]",
                                        "element/roof/(id)[list,get,modify,create,delete]",
                                        "element/shell/(id)[list,get,modify,create,delete]",
                                        "element/skylight/(id)[list,get,modify,create,delete]",
                                        "element/lamp/(id)[list,get,modify,create,delete]",
                                        "element/object/(id)[list,get,modify,create,delete]",
                                        "element/opening/(id)[list,delete]", "element/zone/(id)[sync-position]"}));
    for (const char* route : {"element/column", "element/column/C1", "element/stair"})
    {
        const HttpAnswer answer = Send("GET", route);
        EXPECT_EQ(answer.status, 404) << route;
        EXPECT_EQ(answer.reason, "Not Found") << route;
    }
    EXPECT_TRUE(m_host->Calls().empty());
    EXPECT_EQ(static_cast<ElementHandlerBase*>(m_host)->ElementHandlerBase::GetFeatures(ElementTypeColumn), 0);
    EXPECT_EQ(static_cast<ElementHandlerBase*>(m_host)->ElementHandlerBase::GetFeatures(ElementTypeMesh), 0);
}

TEST_F(ElementHandlerTest, ReadsOfOneElementAnswerThePartsTheQueryAsksFor)
{
    Start(true);
    struct Case
    {
        const char* method;
        const char* route;
        TElementType type;
        const char* id;
        int flags;
        std::vector<std::string> members;
    };
    const Case cases[] = {
        {"GET", "element/wall/W1", ElementTypeWall, "W1", 0x16014, {"attributes", "header", "user_data"}},
        {"GET", "element/wall/W1?attributes=0", ElementTypeWall, "W1", 0x16010, {"header", "user_data"}},
        {"GET", "element/wall/W1?attributes=true", ElementTypeWall, "W1", 0x16010, {"header", "user_data"}},
        {"GET", "element/wall/W1?geometry=1&placement=1", ElementTypeWall, "W1", 0x16017,
         {"attributes", "geometry", "header", "placement", "user_data"}},
        {"GET", "element/wall/W1?quantities=2&ifc=1&solid_operations=1&attributes=0&user_data=0", ElementTypeWall,
         "W1", 0x16068, {"header", "ifc", "quantities", "solid_operations"}},
        {"PUT", "element/slab/S%201", ElementTypeSlab, "S 1", 0x16014, {"attributes", "header", "user_data"}},
        {"DELETE", "element/zone/Z1?user_data=0", ElementTypeZone, "Z1", 0x16004, {"attributes", "header"}},
        {"GET", "element/door/%2323?array=1", ElementTypeDoor, "#23", 0x17014, {"attributes", "header", "user_data"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + c.route);
        m_host->Clear();
        const HttpAnswer answer = Send(c.method, c.route);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos) << answer.head;
        const Json::Value element = ParseJson(answer.body);
        EXPECT_EQ(element.getMemberNames(), c.members);
        EXPECT_EQ(element["header"]["id"].asString(), c.id);
        EXPECT_EQ(element["header"]["type"].asString(), ElementTypeToString(c.type));
        EXPECT_EQ(element["header"]["layer"].asInt(), 5) << "the host's values";
        const std::vector<RecordingElements::Call> calls = m_host->Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].operation, "get");
        EXPECT_EQ(calls[0].type, c.type);
        EXPECT_EQ(calls[0].id, c.id);
        EXPECT_EQ(calls[0].flags, c.flags);
        EXPECT_EQ(calls[0].thread, CUtils::GetCurrentThreadId()) << "the host is called on its main thread";
        if (element.isMember("geometry"))
        {
            EXPECT_EQ(element["geometry"]["outside_normal"]["z"].asDouble(), 1.0);
            EXPECT_EQ(element["geometry"]["shapes"].size(), 1u);
            EXPECT_FALSE(element["geometry"].isMember("materials")) << "an empty list writes no key";
        }
    }
}

TEST_F(ElementHandlerTest, ListsAnswerEveryElementWithItsPlaceInTheList)
{
    Start(true,
          [](RecordingElements& host)
          {
              host.elements[ElementTypeWall] = {"W1", "W2", "W3"};
              host.elements[ElementTypeSlab] = {"S1", "S2", "S3", "S4", "S5"};
              host.elements[ElementTypeDoor] = {"D1"};
          });
    const HttpAnswer keyed = Send("GET", "element/wall?min_opening_size=0.25");
    ASSERT_EQ(keyed.status, 200) << keyed.body;
    const Json::Value walls = ParseJson(keyed.body);
    EXPECT_EQ(walls.getMemberNames(), std::vector<std::string>{"elements"});
    EXPECT_EQ(walls["elements"].getMemberNames(), (std::vector<std::string>{"W1", "W2", "W3"}));
    for (const std::string& id : walls["elements"].getMemberNames())
    {
        EXPECT_EQ(walls["elements"][id].getMemberNames(), std::vector<std::string>{"header"}) << id;
        EXPECT_EQ(walls["elements"][id]["header"]["id"].asString(), id);
    }
    EXPECT_EQ(m_host->CallTexts(), (std::vector<std::string>{"list", "get|W1|34000", "get|W2|30000",
                                                             "get|W3|32000"}));
    for (const RecordingElements::Call& call : m_host->Calls())
    {
        if (call.operation == "get")
        {
            EXPECT_EQ(call.minOpeningSize, 0.25) << call.id;
        }
    }

    m_host->Clear();
    const Json::Value array = ParseJson(Send("GET", "element/wall?array=1&placement=1").body);
    ASSERT_TRUE(array["elements"].isArray()) << KorvexTest::JsonText(array);
    ASSERT_EQ(array["elements"].size(), 3u);
    for (Json::ArrayIndex i = 0; i < 3; ++i)
    {
        EXPECT_EQ(array["elements"][i]["header"]["id"].asString(), "W" + std::to_string(i + 1));
        EXPECT_TRUE(array["elements"][i].isMember("placement"));
    }
    EXPECT_EQ(m_host->Calls()[1].flags, 0x35002);

    m_host->Clear();
    Send("GET", "element/slab");
    ASSERT_EQ(m_host->Calls().size(), 6u);
    EXPECT_EQ(m_host->Calls()[3].flags, 5 << 16) << "the third of five: neither first nor last";
    m_host->Clear();
    Send("GET", "element/door");
    EXPECT_EQ(m_host->CallTexts(), (std::vector<std::string>{"list", "get|D1|16000"}));

    EXPECT_EQ(ParseJson(Send("GET", "element/zone").body), ParseJson(R"({"elements":null})"));
}

// Sets how long one main-thread step collects a list, for its scope.
class ListStepTime
{
public:
    explicit ListStepTime(std::chrono::microseconds time) { ElementHandlerBase::SetListStepTime(time); }
    ~ListStepTime() { ElementHandlerBase::SetListStepTime(std::chrono::milliseconds(1)); }
};

TEST_F(ElementHandlerTest, LongListsAreCollectedInStepsWithOtherRequestsRunningBetween)
{
    std::vector<std::string> walls;
    for (int i = 1; i <= 20; ++i)
        walls.push_back("W" + std::to_string(i));
    Start(true,
          [&](RecordingElements& host)
          {
              host.elements[ElementTypeWall] = walls;
              host.elements[ElementTypeSlab] = {"S1"};
          });
    const std::string route = "element/wall?placement=1";
    const HttpAnswer whole = Send("GET", route);
    ASSERT_EQ(whole.status, 200) << whole.body;

    // Steps of the fewest elements: 8 each. While the first step runs, a read of a slab
    // is queued; it runs before the list goes on.
    const ListStepTime fewest(std::chrono::microseconds(0));
    std::future<ServerTest::CurlResult> slab;
    m_host->onGet = [&](const std::string& id)
    {
        if (id != "W2")
            return;
        slab = std::async(std::launch::async, [&]
                          { return ServerTest::Curl({"-H", m_header, m_base + "element/slab/S1"}); });
        pollfd queued = {m_addon->GetMessageWindowDescriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&queued, 1, 60000), 1) << "the slab's read was not queued";
    };
    m_host->Clear();
    const HttpAnswer stepped = Send("GET", route);
    m_host->onGet = nullptr;
    ASSERT_TRUE(slab.valid());
    EXPECT_EQ(slab.get().status, 200);
    EXPECT_EQ(stepped.status, 200);
    EXPECT_EQ(stepped.body, whole.body);
    std::vector<std::string> order;
    for (const RecordingElements::Call& call : m_host->Calls())
        order.push_back(call.operation == "list" ? "list" : call.id);
    std::vector<std::string> expected = {"list"};
    expected.insert(expected.end(), walls.begin(), walls.begin() + 8);
    expected.push_back("S1");
    expected.insert(expected.end(), walls.begin() + 8, walls.end());
    EXPECT_EQ(order, expected);

    // The step that takes a list in only lists it: a read queued meanwhile runs before
    // the first element is collected, however long the steps may be.
    ElementHandlerBase::SetListStepTime(std::chrono::seconds(10));
    m_host->onGet = nullptr;
    m_host->onList = [&]
    {
        slab = std::async(std::launch::async, [&]
                          { return ServerTest::Curl({"-H", m_header, m_base + "element/slab/S1"}); });
        pollfd queued = {m_addon->GetMessageWindowDescriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&queued, 1, 60000), 1) << "the slab's read was not queued";
    };
    m_host->Clear();
    const HttpAnswer listedFirst = Send("GET", route);
    m_host->onList = nullptr;
    EXPECT_EQ(slab.get().status, 200);
    EXPECT_EQ(listedFirst.body, whole.body);
    order.clear();
    for (const RecordingElements::Call& call : m_host->Calls())
        order.push_back(call.operation == "list" ? "list" : call.id);
    expected = {"list", "S1"};
    expected.insert(expected.end(), walls.begin(), walls.end());
    EXPECT_EQ(order, expected);

    // A host error in a later step answers as it does in one step.
    m_host->onGet = [](const std::string& id)
    {
        if (id == "W12")
            throw KXException(15, "Host refused");
    };
    for (const std::chrono::microseconds stepTime : {std::chrono::microseconds(0), std::chrono::microseconds(10000000)})
    {
        SCOPED_TRACE(stepTime.count());
        ElementHandlerBase::SetListStepTime(stepTime);
        const HttpAnswer failed = Send("GET", route);
        EXPECT_EQ(failed.status, 500);
        const Json::Value error = ParseJson(failed.body);
        EXPECT_EQ(error["error"], 15) << failed.body;
        EXPECT_NE(error["exception"].asString().find("Host refused"), std::string::npos) << failed.body;
    }

    // A wall deleted in the host between the steps of a list fails its read there: the
    // list is read again, whole, and answers the model as it is now.
    ElementHandlerBase::SetListStepTime(std::chrono::microseconds(0));
    std::vector<std::string>& model = m_host->elements[ElementTypeWall];
    m_host->onGet = [&](const std::string& id)
    {
        if (id == "W2")
            model.erase(std::remove(model.begin(), model.end(), "W15"), model.end());
        if (std::find(model.begin(), model.end(), id) == model.end())
            throw KXException(15, ("No wall " + id).c_str());
    };
    const HttpAnswer reread = Send("GET", route);
    m_host->onGet = nullptr;
    EXPECT_EQ(reread.status, 200) << reread.body;
    EXPECT_FALSE(ParseJson(reread.body)["elements"].isMember("W15")) << reread.body;
    EXPECT_EQ(ParseJson(reread.body)["elements"].size(), 19u) << reread.body;
    EXPECT_EQ(reread.body, Send("GET", route).body);
}

// A host whose walls and zones are a table of records with every kind of member: the
// answers of the read routes must be the bytes of the element values written whole.
class TableElements : public ElementHandlerBase, public IWallHandler, public IZoneHandler
{
public:
    std::vector<std::string> walls;
    std::vector<std::string> zones;

    int GetFeatures(TElementType) override { return FeatureList | FeatureGet; }
    IWallHandler* GetWallHandler() override { return this; }
    IZoneHandler* GetZoneHandler() override { return this; }
    void ListWalls(std::vector<std::string>& ids) override { ids.insert(ids.end(), walls.begin(), walls.end()); }
    void ListZones(std::vector<std::string>& ids) override { ids.insert(ids.end(), zones.begin(), zones.end()); }
    std::string SetWall(int, TWallInfo&) override { return std::string(); }
    std::string SetZone(int, TZoneInfo&) override { return std::string(); }

    void GetWall(int flags, TWallInfo& info) override
    {
        const int n = Fill(flags, info);
        info.attributes.contour_pen = n;
        info.attributes.has_doors = n % 3;
        info.placement.beg_x = 0.1 * n;
        info.placement.end_y = n % 2 == 0 ? -0.0 : 1e300;
        info.placement.thickness = 1.0 / (n + 3);
        info.placement.mirrored = n % 2 == 1;
    }

    void GetZone(int flags, TZoneInfo& info) override
    {
        const int n = Fill(flags, info);
        info.attributes.name = n % 2 == 0 ? "Kuchyň \"A\"" : "tab\there";
        info.attributes.pen = n;
    }

private:
    // Varies the header and the common parts by the element's place in the table.
    static int Fill(int flags, TElementInfo& info)
    {
        const int n = static_cast<int>(std::hash<std::string>()(static_cast<const char*>(info.header.id)) % 7);
        TElementInfoHeader& header = info.header;
        header.floor = n == 0 ? TElementInfoHeader::NoFloor : n - 3;
        header.layer = n * 1000003;
        header.renovation = n - 2; // undefined ... and past the known states
        if (n % 2 == 0)
        {
            header.group = "G\xC3\xBC" + std::to_string(n);
            header.hotlink = "{5A}";
            header.team_owner = "owner\\1";
        }
        if (n % 3 == 0)
        {
            header.renovation_filter = "RF";
            header.team_lock = "\x01lock\x7F";
            header.design_option = "option \xF0\x9F\x98\x80 " + std::string(60, 'o');
        }
        if ((flags & IElementHandler::FlagGeometry) != 0)
        {
            info.geometry.outside_normal.z = n;
            if (n > 2)
                info.geometry.shapes.emplace_back();
        }
        if (n % 2 == 1)
            info.user_data.GetProperties().SetUniquePropertyValue("note", std::string("\xC3\xA9t\xC3\xA9 ") + std::to_string(n));
        return n;
    }
};

// Handlers that write elements themselves, before or instead of the library's records.
class WritingElements : public TableElements
{
public:
    void HandleElement(TElementType type, const std::string& id, int flags, double minOpeningSize,
                       Json::Value& out) override
    {
        if (id == "own")
        {
            out["mine"] = id;
            return;
        }
        TableElements::HandleElement(type, id, flags, minOpeningSize, out);
        if (id.size() > 1 && id[1] == '2')
            out["extra"] = flags;
    }
};

class ListWritingElements : public TableElements
{
public:
    void HandleElements(TElementType type, int flags, double minOpeningSize, Json::Value& out) override
    {
        TableElements::HandleElements(type, flags, minOpeningSize, out);
        if (type == ElementTypeZone && (flags & IElementHandler::FlagArray) == 0)
            out["added"] = true;
    }
};

TEST_F(ElementHandlerTest, ReadAnswersAreTheBytesOfTheElementValues)
{
    const std::vector<std::string> walls = {"W1", "W2", "\xC5\xBE\x65\xC4\x8F", "q\"uo\\te", "W2", "", "W10",
                                            "W3", "own", "{5A}"};
    // Zones in no order, two sharing their first eight bytes.
    const std::vector<std::string> zones = {"Z2", "zone-long-b", "Z1", "\xC5\xBEz", "Z10", "zone-long-a", "Z3"};
    struct Variant
    {
        const char* name;
        std::function<TableElements*()> make;
    };
    const Variant variants[] = {
        {"records", [] { return new TableElements(); }},
        {"writing elements", [] { return new WritingElements(); }},
        {"writing the list", [] { return new ListWritingElements(); }},
    };
    const char* const queries[] = {"", "?array=1", "?geometry=1&placement=1&attributes=1&quantities=1&user_data=1&ifc=1&"
                                   "solid_operations=1",
                                   "?array=1&attributes=1&user_data=1"};
    for (const Variant& variant : variants)
    {
        SCOPED_TRACE(variant.name);
        TableElements* host = nullptr;
        StartWith(true,
                  [&]
                  {
                      host = variant.make();
                      host->walls = walls;
                      host->zones = zones;
                      return host;
                  });
        for (const char* query : queries)
        {
            for (const std::pair<TElementType, std::vector<std::string>>& type :
                 {std::make_pair(ElementTypeWall, walls), std::make_pair(ElementTypeZone, zones)})
            {
                const std::string route = std::string("element/") + ElementTypeToString(type.first);
                SCOPED_TRACE(route + query);
                // The element values, written whole on this thread.
                const URI uri(CUtils::StringUTF8ToWstring("http://h/" + route + query));
                int flags = 0;
                for (const auto& flag : std::map<std::wstring, int>{{L"geometry", 1}, {L"placement", 2},
                                                                     {L"attributes", 4}, {L"quantities", 8},
                                                                     {L"user_data", 0x10}, {L"ifc", 0x20},
                                                                     {L"solid_operations", 0x40}, {L"array", 0x1000}})
                {
                    if (uri.GetFlagParameter(flag.first, false))
                        flags |= flag.second;
                }
                Json::Value list(Json::objectValue);
                host->HandleElements(type.first, flags, 0.0, list["elements"]);
                std::string expected;
                JsonUtils::WriteCompact(list, expected);

                const HttpAnswer answer = Send("GET", route + query);
                ASSERT_EQ(answer.status, 200) << answer.body;
                EXPECT_EQ(answer.body, expected);

                // One element by its own path: with the default parts and with every part (the
                // list's own handler writes no single element).
                const bool everyPart = std::string(query).find("ifc") != std::string::npos;
                if ((query[0] != '\0' && !everyPart) || &variant == &variants[2] || (everyPart && &variant != &variants[0]))
                    continue;
                for (const std::string& id : type.second)
                {
                    if (id.empty() || id.find_first_of("\"\\{") != std::string::npos || id == "W10" || id == "W3")
                        continue; // not a path of its own, or nothing new
                    Json::Value element(Json::objectValue);
                    // Attributes and user data are on by default for one element.
                    host->HandleElement(type.first, id,
                                        flags | ElementHandlerBase::SingleElementFlags |
                                            IElementHandler::FlagAttributes | IElementHandler::FlagUserData,
                                        0.0, element);
                    std::string one;
                    JsonUtils::WriteCompact(element, one);
                    const HttpAnswer single = Send("GET", route + "/" + URI::UrlEncode(id, true) + query);
                    ASSERT_EQ(single.status, 200) << id << single.body;
                    EXPECT_EQ(single.body, one) << id;
                }
            }
        }
        m_addon.reset();
    }
}

TEST_F(ElementHandlerTest, LongListsAnswerTheirMembersInKeyOrder)
{
    // Hundreds of ids in no order: numbered ones that differ in a few bytes, ids sharing
    // their first eight bytes (and one a prefix of another), non-ASCII bytes, the empty id;
    // then the same with one id twice (the later merges into the earlier's member).
    std::vector<std::string> zones;
    uint32_t state = 12345;
    const auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (int n = 0; n < 150; ++n)
        zones.push_back("Z" + std::to_string(next() % 100000));
    for (int n = 0; n < 100; ++n)
        zones.push_back("zone-long-" + std::to_string(next() % 1000));
    for (int n = 0; n < 50; ++n)
        zones.push_back(std::string(1, static_cast<char>(0x80 + next() % 0x40)) + std::to_string(n));
    zones.insert(zones.end(), {"zone-lon", "zone-long", "", "\xFF"});
    std::sort(zones.begin(), zones.end());
    zones.erase(std::unique(zones.begin(), zones.end()), zones.end());
    for (size_t n = zones.size(); n > 1; --n)
        std::swap(zones[n - 1], zones[next() % n]);

    TableElements* host = nullptr;
    StartWith(true,
              [&]
              {
                  host = new TableElements();
                  return host;
              });
    for (const bool duplicate : {false, true})
    {
        SCOPED_TRACE(duplicate ? "an id twice" : "ids once");
        host->zones = zones;
        if (duplicate)
            host->zones.push_back(zones[7]);
        Json::Value list(Json::objectValue);
        host->HandleElements(ElementTypeZone, 0, 0.0, list["elements"]);
        std::string expected;
        JsonUtils::WriteCompact(list, expected);
        const HttpAnswer answer = Send("GET", "element/zone");
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, expected);
    }
}

TEST_F(ElementHandlerTest, FailedReadsAnswerTheErrorTheTypeTextOrNotFound)
{
    Start(true);
    m_addon->RegisterRequestHandler(*m_host, L"element/foo/(id)");
    m_addon->RegisterRequestHandler(*m_host, L"element");

    const HttpAnswer tooLong = Send("GET", "element/wall/" + std::string(40, 'a'));
    EXPECT_EQ(tooLong.status, 500);
    const Json::Value error = ParseJson(tooLong.body);
    EXPECT_EQ(error["error"], 0);
    EXPECT_EQ(error["error_message"], "");
    EXPECT_NE(error["exception"].asString().find("Too long string ID"), std::string::npos) << tooLong.body;
    // The backtrace names the functions and their lines, never where the code is loaded.
    const std::string report = error["exception"].asString();
    EXPECT_NE(report.find(" [Backtrace]\n  1 "), std::string::npos) << report;
    EXPECT_NE(report.find("TStringIdBase<40ul>::Set"), std::string::npos) << report;
    EXPECT_FALSE(std::regex_search(report, std::regex("0x[0-9A-Fa-f]{4,}"))) << report;
    EXPECT_TRUE(m_host->Calls().empty());

    m_host->throwOn = "get";
    m_host->throwCode = 15;
    const HttpAnswer refused = Send("GET", "element/window/N1");
    EXPECT_EQ(refused.status, 500);
    const Json::Value hostError = ParseJson(refused.body);
    EXPECT_EQ(hostError["error"], 15);
    EXPECT_EQ(hostError["error_message"].asString(),
              CUtils::WstringToStringUTF8(KXException(15, "Host refused").GetError()));
    EXPECT_NE(hostError["exception"].asString().find("Host refused"), std::string::npos);

    for (const char* route : {"element/foo", "element/foo/x", "element"})
    {
        SCOPED_TRACE(route);
        const HttpAnswer unknown = Send("GET", route);
        EXPECT_EQ(unknown.status, 400);
        EXPECT_NE(unknown.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << unknown.head;
        EXPECT_EQ(unknown.body, std::string(route == std::string("element") ? "" : "foo") +
                                    " is not supported element type");
    }
    EXPECT_EQ(m_host->Calls().size(), 1u);
}

TEST_F(ElementHandlerTest, TheLibrarysListAndDeleteRefuse)
{
    StartWith(true, [] { return new WallsOnly(); });
    const HttpAnswer list = Send("GET", "element/wall");
    EXPECT_EQ(list.status, 500);
    const Json::Value listError = ParseJson(list.body);
    EXPECT_EQ(listError["error"], 0);
    EXPECT_EQ(listError["error_message"], "");
    EXPECT_NE(listError["exception"].asString().find("Operation is not supported"), std::string::npos);

    const HttpAnswer deletion = Post("element/wall", R"({"delete_elements":"W1"})");
    EXPECT_EQ(deletion.status, 500);
    const Json::Value deleteError = ParseJson(deletion.body);
    EXPECT_EQ(deleteError["error"], 0);
    EXPECT_EQ(deleteError["error_message"], "Operation is not supported");
}

TEST_F(ElementHandlerTest, PostsDeleteThenSetAndAnswerTheNewIds)
{
    Start(true);
    struct Case
    {
        const char* route;
        const char* body;
        const char* throwOn;
        bool emptySetAnswers;
        int status;
        const char* answer; // "" for an empty body
        std::vector<std::string> calls;
    };
    const char* const syntax =
        R"({"error":0,"error_message":"Invalid elements_delete syntax. It must be either id directly or an array of ids"})";
    const char* const elementsSyntax =
        R"({"code":15,"message":"Invalid elements syntax. It must be an array of elements or an object of elements keyed by id"})";
    // Nested deeper than the JSON reader's stack limit: bad JSON like any other.
    const std::string deep = "{\"elements\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    const Case cases[] = {
        {"element/wall", R"({"elements":[{"header":{}},{"header":{}},{"header":{}}]})", "", false, 200,
         R"(["new-1","new-2","new-3"])", {"set||34000", "set||30000", "set||32000"}},
        {"element/wall", R"({"elements":[{"header":{}},{"header":{}}]})", "", true, 200, "[false,false]",
         {"set||24000", "set||22000"}},
        {"element/wall", R"({"elements":{"k1":{"header":{}}}})", "", false, 200, R"({"k1":false})",
         {"get|k1|16000", "set|k1|16000"}},
        {"element/wall", R"({"elements":[{"header":{"id":"W7"}}]})", "", false, 200, R"(["W7"])",
         {"get|W7|16000", "set|W7|16000"}},
        {"element/wall/W1", R"({"header":{"layer":3}})", "", false, 200, "", {"get|W1|16000", "set|W1|16000"}},
        {"element/wall/W1", R"({"header":{},"attributes":{},"user_data":{},"quantities":{}})", "", false, 200, "",
         {"get|W1|16014", "set|W1|16014"}},
        {"element/wall/W1", R"({"header":{"id":"X9"}})", "", false, 200, "", {"get|W1|16000", "set|W1|16000"}},
        {"element/wall/W1", R"({"header":{}})", "", true, 200, "", {"get|W1|16000", "set|W1|16000"}},
        {"element/wall", R"({"header":{}})", "", false, 200, R"({"id":"new-1"})", {"set||16000"}},
        {"element/wall", R"({"delete_elements":42})", "", false, 200, "", {"delete|42"}},
        {"element/wall", R"({"delete_elements":["a",7],"operation_name":"Tidy"})", "", false, 200, "",
         {"delete|a,7"}},
        {"element/wall/W1", R"({"delete_elements":"W2"})", "", false, 200, "", {"delete|W2"}},
        {"element/wall", R"({"delete_elements":"W2","elements":[{"header":{}}]})", "", false, 200, R"(["new-1"])",
         {"delete|W2", "set||16000"}},
        {"element/wall", R"({"delete_elements":true})", "", false, 500, syntax, {}},
        {"element/wall", R"({"delete_elements":[{}]})", "", false, 500, syntax, {}},
        {"element/wall", R"({"delete_elements":"W2","elements":[{"header":{}}]})", "delete", false, 500,
         R"({"error":15,"error_message":"Host refused"})", {"delete|W2"}},
        {"element/wall", R"({"elements":[{"header":{}}]})", "set", false, 500,
         R"({"error":15,"error_message":"Host refused"})", {"set||16000"}},
        {"element/wall", R"({"header":{"type":"slab"}})", "", false, 500,
         R"({"error":0,"error_message":"Type of the object doesn't match handler type"})", {}},
        {"element/wall", R"({"header":{"type":7}})", "", false, 500,
         R"({"error":0,"error_message":"Type of the object doesn't match handler type"})", {}},
        {"element/wall", R"({"elements":[{"nothing":1}]})", "", false, 500,
         R"({"error":0,"error_message":"Missing header info"})", {}},
        {"element/wall", R"([{"header":{}}])", "", false, 500, R"({"error":0,"error_message":"Missing header info"})",
         {}},
        // An id names the element a post modifies, also one that reduces to no id (a null
        // GUID, "0", "{}", "-"): such an id names no element, and nothing is created.
        {"element/wall/%7B00000000-0000-0000-0000-000000000000%7D", R"({"header":{}})", "", false, 500,
         R"({"error":0,"error_message":"No wall with the id {00000000-0000-0000-0000-000000000000}"})", {}},
        {"element/wall/0", R"({"header":{}})", "", false, 500, R"({"error":0,"error_message":"No wall with the id 0"})",
         {}},
        {"element/wall/%7B%7D", R"({"header":{}})", "", false, 500,
         R"({"error":0,"error_message":"No wall with the id {}"})", {}},
        {"element/wall/-", R"({"header":{}})", "", false, 500, R"({"error":0,"error_message":"No wall with the id -"})",
         {}},
        {"element/wall", R"({"elements":{"{00000000-0000-0000-0000-000000000000}":{"header":{}}}})", "", false, 500,
         R"({"error":0,"error_message":"No wall with the id {00000000-0000-0000-0000-000000000000}"})", {}},
        {"element/wall", R"({"elements":[{"header":{"id":"0"}}]})", "", false, 500,
         R"({"error":0,"error_message":"No wall with the id 0"})", {}},
        {"element/wall", R"({"header":{"id":0}})", "", false, 500, R"({"error":0,"error_message":"No wall with the id 0"})",
         {}},
        // Without an id, or with an empty one, a post creates.
        {"element/wall", R"({"elements":[{"header":{"id":""}},{"header":{"id":null}}]})", "", false, 200,
         R"(["new-1","new-2"])", {"set||24000", "set||22000"}},
        // "elements" that are no list of elements: the post is refused before anything runs.
        {"element/wall", R"({"elements":5})", "", false, 400, elementsSyntax, {}},
        {"element/wall", R"({"elements":"W9"})", "", false, 400, elementsSyntax, {}},
        {"element/wall", R"({"elements":null,"delete_elements":"W2"})", "", false, 400, elementsSyntax, {}},
        // A value the host cannot take is refused, naming the member, before the host is asked anything.
        {"element/wall/W1", R"({"header":{"layer":2147483648}})", "", false, 500,
         R"({"error":0,"error_message":"Invalid element data: The member \"layer\" takes a whole number from -2147483648 to 2147483647, not 2147483648"})",
         {}},
        {"element/wall", R"({"elements":{"W2":{"header":{"layer":"abc"}}}})", "", false, 500,
         R"({"error":0,"error_message":"Invalid element data: The member \"layer\" takes a whole number from -2147483648 to 2147483647, not \"abc\""})",
         {}},
        {"element/wall/W1", R"({"header":{"floor":1.5}})", "", false, 500,
         R"({"error":0,"error_message":"Invalid element data: The member \"floor\" takes a whole number from -2147483648 to 2147483647, not 1.5"})",
         {}},
        {"element/wall/W1", R"({"header":{},"attributes":{"contour_pen":1.5}})", "", false, 500,
         R"({"error":0,"error_message":"Invalid element data: The member \"contour_pen\" takes a text or a whole number from -2147483648 to 2147483647, not 1.5"})",
         {}},
        // The whole post's shape is checked first: an element of the wrong shape anywhere
        // fails the post before anything is deleted or set.
        {"element/wall", R"({"elements":[{"header":{}},{"header":{"type":"slab"}},{"header":{}}]})", "", false, 500,
         R"({"error":0,"error_message":"Type of the object doesn't match handler type"})", {}},
        {"element/wall", R"({"elements":{"W1":{"header":{}},"W2":{"nothing":1}}})", "", false, 500,
         R"({"error":0,"error_message":"Missing header info"})", {}},
        {"element/wall", R"({"delete_elements":["W4"],"elements":[{"no_header":1}]})", "", false, 500,
         R"({"error":0,"error_message":"Missing header info"})", {}},
        {"element/wall", R"({"delete_elements":["W4"],"elements":{"W1":{"header":{}},"0":{"header":{}}}})", "", false,
         500, R"({"error":0,"error_message":"No wall with the id 0"})", {}},
        {"element/wall", R"({"delete_elements":["W4",{}],"elements":[{"header":{}}]})", "", false, 500, syntax, {}},
        // A host failing part-way after all: the answer names what was deleted and set before.
        {"element/wall", R"({"delete_elements":"W4","elements":{"W1":{"header":{}},"W2":{"header":{}}}})", "get:W2",
         false, 500,
         R"({"error":15,"error_message":"Host refused","delete_elements":["W4"],"elements":{"W1":false}})",
         {"delete|W4", "get|W1|24000", "set|W1|24000", "get|W2|22000"}},
        {"element/wall", R"({"elements":[{"header":{}},{"header":{"id":"W2"}},{"header":{}}]})", "set:W2", false, 500,
         R"({"error":15,"error_message":"Host refused","elements":["new-1"]})",
         {"set||34000", "get|W2|30000", "set|W2|30000"}},
        {"element/wall/W1", R"({"delete_elements":[4,"W5"],"header":{}})", "set:W1", false, 500,
         R"({"error":15,"error_message":"Host refused","delete_elements":["4","W5"]})",
         {"delete|4,W5", "get|W1|16000", "set|W1|16000"}},
        {"element/wall", R"({"elements":[{"header":{}}])", "", false, 400, R"({"code":15})", {}},
        {"element/wall", "", "", false, 400, R"({"code":15})", {}},
        {"element/wall", deep.c_str(), "", false, 400, R"({"code":15})",
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.route) + " " + c.body + " " + c.throwOn);
        m_host->Clear();
        m_host->throwOn = c.throwOn;
        m_host->throwCode = 15;
        m_host->emptySetAnswers = c.emptySetAnswers;
        const HttpAnswer answer = Post(c.route, c.body);
        EXPECT_EQ(answer.status, c.status);
        if (*c.answer == '\0')
            EXPECT_EQ(answer.body, "");
        else
        {
            const Json::Value expected = ParseJson(c.answer);
            EXPECT_EQ(WithoutReportTexts(ParseJson(answer.body), expected), expected) << answer.body;
        }
        EXPECT_EQ(m_host->CallTexts(), c.calls);
        for (const RecordingElements::Call& call : m_host->Calls())
            EXPECT_EQ(call.thread, CUtils::GetCurrentThreadId()) << "the host is called on its main thread";
    }
}

// The element routes parse their bodies as JSON, whole: a body of tiny values, whose parse
// would take fifty times its size, is refused before the host hears of it.
TEST_F(ElementHandlerTest, APostWhoseParseWouldTakeTooMuchMemoryIsRefused)
{
    Start(true);
    std::string body = "{\"delete_elements\":[";
    for (int i = 0; i < 1500 * 1024; ++i)
        body += "1,";
    body += "1]}";
    const std::string file = m_dir.File("tiny.json");
    KorvexTest::WriteFileBytes(file, body);
    const HttpAnswer answer = ServerTest::ParseHttpAnswer(
        CurlPumping(*m_addon, {"-i", "-H", m_header, "-H", "Expect:", "--data-binary", "@" + file, m_base + "element/wall"})
            .output);
    EXPECT_EQ(answer.status, 413) << answer.head;
    EXPECT_NE(answer.head.find("Connection: close\r\n"), std::string::npos) << answer.head;
    EXPECT_TRUE(m_host->Calls().empty());
}

TEST_F(ElementHandlerTest, APostedElementKeepsTheHostsValuesAndItsOwnId)
{
    Start(true);
    EXPECT_EQ(Post("element/wall/W1", R"({"header":{"id":"X9","layer":3,"type":"Wall"}})").status, 200);
    const std::vector<RecordingElements::Call> calls = m_host->Calls();
    ASSERT_EQ(calls.size(), 2u);
    const Json::Value& header = calls[1].header;
    EXPECT_EQ(header["id"], "W1") << "the route names the element, not the header";
    EXPECT_EQ(header["type"], "wall");
    EXPECT_EQ(header["layer"], 3) << "what the page sent";
    EXPECT_EQ(header["floor"], 1) << "what the page left out keeps the host's value";

    // A member of the wrong kind is the page's error, answered as the others.
    m_host->Clear();
    const HttpAnswer wrongKind = Post("element/wall", R"({"elements":[{"header":{"id":{"a":1}}}]})");
    EXPECT_EQ(wrongKind.status, 500);
    const Json::Value error = ParseJson(wrongKind.body);
    EXPECT_EQ(error["error"], 0);
    EXPECT_EQ(error["error_message"].asString().rfind("Invalid element data: ", 0), 0u) << wrongKind.body;
    EXPECT_FALSE(error.isMember("elements")) << "nothing was set";
    EXPECT_TRUE(m_host->Calls().empty());
    // The same for a later element: its shape refuses the whole post before the first is set.
    const HttpAnswer secondWrong = Post("element/wall", R"({"elements":[{"header":{}},{"header":{"id":[1]}}]})");
    EXPECT_EQ(secondWrong.status, 500);
    const Json::Value refused = ParseJson(secondWrong.body);
    EXPECT_EQ(refused["error_message"].asString().rfind("Invalid element data: ", 0), 0u) << secondWrong.body;
    EXPECT_FALSE(refused.isMember("elements")) << secondWrong.body;
    const HttpAnswer deepWrong =
        Post("element/wall", R"({"delete_elements":"W4","elements":[{"header":{}},{"header":{"id":{"a":1}}}]})");
    EXPECT_EQ(deepWrong.status, 500);
    EXPECT_FALSE(ParseJson(deepWrong.body).isMember("delete_elements")) << deepWrong.body;
    EXPECT_TRUE(m_host->Calls().empty());
}

TEST_F(ElementHandlerTest, EveryTypeReachesItsOwnOperationsAndRecord)
{
    Start(true);
    for (const TElementType type : AllServedTypes)
    {
        const std::string word = ElementTypeToString(type);
        SCOPED_TRACE(word);
        m_host->Clear();
        m_host->elements[type] = {"X1"};
        const Json::Value listed = ParseJson(Send("GET", "element/" + word).body);
        EXPECT_EQ(listed["elements"]["X1"]["header"]["type"], word);
        const HttpAnswer created =
            Post("element/" + word, R"({"elements":[{"header":{"type":")" + word + R"("}}]})");
        EXPECT_EQ(ParseJson(created.body), ParseJson(R"(["new-1"])"));
        const std::vector<RecordingElements::Call> calls = m_host->Calls();
        ASSERT_EQ(calls.size(), 3u);
        for (const RecordingElements::Call& call : calls)
            EXPECT_EQ(call.type, type) << call.operation;
    }
}

TEST_F(ElementHandlerTest, PostsAreOneUndoStepNamedByThePage)
{
    Start(true);
    std::vector<std::wstring> names;
    m_addon->beforeUndoable = [&](UndoableOperation& operation) { names.push_back(operation.GetName()); };
    Post("element/wall", R"({"delete_elements":"W1"})");
    Post("element/wall", R"({"delete_elements":"W1","operation_name":"Tidy the walls"})");
    Post("element/wall", "not json");
    Post("element/wall", R"({"elements":5})");
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Modify elements", L"Tidy the walls"}));
}

// A host that keeps each wall's user data as the XML text hosts store, and its own IFC data
// as the JSON form it was given (restored on every read).
class UserDataWalls : public ElementHandlerBase, public IWallHandler
{
public:
    std::map<std::string, std::string> stored; // by id
    std::map<std::string, Json::Value> ifc;    // by id
    std::vector<std::string> sets;             // the ids set, in order

    int GetFeatures(TElementType) override { return FeatureGet | FeatureModify | FeatureCreate; }
    IWallHandler* GetWallHandler() override { return this; }
    void GetWall(int, TWallInfo& info) override
    {
        const auto found = stored.find(static_cast<const char*>(info.header.id));
        if (found == stored.end())
            throw KXException("No such wall");
        if (info.user_data.ReadFromMemory(found->second.c_str()) != 0)
            throw KXException("Stored user data does not read");
        info.ifc.SetFromJson(ifc[found->first]);
    }
    std::string SetWall(int, TWallInfo& info) override
    {
        std::string id = static_cast<const char*>(info.header.id);
        if (id.empty())
            id = "W" + std::to_string(stored.size() + 1);
        sets.push_back(id);
        info.user_data.Serialize(stored[id]);
        info.ifc.ToJSON(ifc[id]);
        return id;
    }
};

// IFC properties of an element's user data, and its own IFC data, posted against the element
// change what the page changed and keep everything else the host holds (a description, the
// definitions of enumeration items, the time of the update): for one element named by the
// route and for a list. A change that cannot be made without losing what the JSON leaves out
// is refused with 400, naming the part and without a backtrace, before the host stores any
// element of the post. A new element, as a copy of one read makes it, takes them as the page
// shows them.
TEST_F(ElementHandlerTest, PostedIfcDataChangeWhatThePageChangedAndKeepTheRest)
{
    UserDataWalls* host = nullptr;
    StartWith(true,
              [&]
              {
                  host = new UserDataWalls();
                  return host;
              });
    const auto ifc = [](const char* rating)
    {
        return std::string(
                   "<IfcProperties><IFCPropertySet><Name>Pset_WallCommon</Name><IFCProperty><Name>FireRating"
                   "</Name><Description>REI class</Description><IFCValueType "
                   "PrimitiveType=\"string\">IfcLabel"
                   "</IFCValueType><NominalValue>") +
               rating +
               "</NominalValue></IFCProperty><IFCProperty "
               "Type=\"EnumeratedValue\"><Name>Status</Name><IFCValueType "
               "PrimitiveType=\"string\">IfcLabel</IFCValueType><EnumerationValue "
               "Referenced=\"1\">NEW<Definition>"
               "Newly "
               "built</Definition></EnumerationValue></IFCProperty></IFCPropertySet><Updated>2024-05-01 "
               "10:00:00</Updated></IfcProperties>";
    };
    const auto document = [&](const char* note, const char* rating)
    {
        return std::string("<KorvexUserData version=\"1.0\"><Properties><Unique><note>") + note +
               "</note></Unique></Properties><CustomProperties>" + ifc(rating) +
               "</CustomProperties></KorvexUserData>";
    };
    host->stored["W1"] = document("old", "EI 60");
    host->stored["W2"] = document("second", "EI 60");

    Json::Value wall = ParseJson(Send("GET", "element/wall/W1").body);
    const auto rating = [](Json::Value& element) -> Json::Value& {
        return element["user_data"]["ifc_properties"]["psets"]["Pset_WallCommon"]["properties"]["FireRating"];
    };
    ASSERT_EQ("EI 60", rating(wall)["nominal_value"].asString()) << JsonText(wall);
    wall["user_data"]["properties"]["unique"]["note"] = "new";
    const HttpAnswer taken = Post("element/wall/W1", JsonText(wall));
    EXPECT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(host->stored["W1"], document("new", "EI 60"));

    // Changed: taken for one element named by the route, and for a list keyed by id, the
    // description kept.
    Json::Value changed = wall;
    rating(changed)["nominal_value"] = "EI 90";
    changed["user_data"]["properties"]["unique"]["note"] = "changed";
    Json::Value list;
    list["elements"]["W1"] = changed;
    for (const auto& [route, body] :
         std::vector<std::pair<std::string, Json::Value>>{{"element/wall/W1", changed}, {"element/wall", list}})
    {
        SCOPED_TRACE(route);
        host->stored["W1"] = document("new", "EI 60");
        const HttpAnswer answer = Post(route, JsonText(body));
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(host->stored["W1"], document("changed", "EI 90"));
    }

    // A change that would lose what the JSON leaves out (the enumeration item's definition):
    // refused for a list whose refused element comes after one it would set, before any of
    // it is set.
    Json::Value lossy = wall;
    Json::Value& status =
        lossy["user_data"]["ifc_properties"]["psets"]["Pset_WallCommon"]["properties"]["Status"];
    status["type"] = "ListValue";
    status.removeMember("enumeration_value");
    status["list_value"].append("NEW");
    host->stored["W1"] = document("new", "EI 60");
    host->sets.clear();
    list["elements"]["W2"] = lossy;
    list["elements"]["W1"] = wall;
    list["elements"]["W1"]["user_data"]["properties"]["unique"]["note"] = "other";
    const HttpAnswer partWay = Post("element/wall", JsonText(list));
    EXPECT_EQ(partWay.status, 400) << partWay.body;
    const Json::Value refusal = ParseJson(partWay.body);
    EXPECT_EQ(
        refusal["error_message"].asString(),
        "The user data member \"ifc_properties\" is not taken: psets/Pset_WallCommon/properties/Status/type "
        "cannot change the kind of a property whose values hold what the JSON leaves out (a definition or a "
        "name of an item)")
        << partWay.body;
    EXPECT_EQ(refusal["exception"].asString().find("[Backtrace]"), std::string::npos) << partWay.body;
    EXPECT_FALSE(refusal.isMember("elements")) << partWay.body;
    EXPECT_TRUE(host->sets.empty());
    EXPECT_EQ(host->stored["W1"], document("new", "EI 60"));
    EXPECT_EQ(host->stored["W2"], document("second", "EI 60"));

    // So is the element's own IFC data: taken back as read, and a change taken.
    IFCUserData held;
    ASSERT_EQ(0, held.Parse("<IFC><IFCPropertySet><Name>P</Name><IFCProperty><Name>A</Name><IFCValueType "
                            "PrimitiveType=\"string\">IfcLabel</IFCValueType><NominalValue>a</NominalValue>"
                            "</IFCProperty></IFCPropertySet></IFC>"));
    held.ToJSON(host->ifc["W1"]);
    Json::Value withIfc = ParseJson(Send("GET", "element/wall/W1?ifc=1").body);
    ASSERT_TRUE(withIfc.isMember("ifc")) << JsonText(withIfc);
    EXPECT_EQ(Post("element/wall/W1", JsonText(withIfc)).status, 200);
    withIfc["ifc"]["psets"]["P"]["properties"]["A"]["nominal_value"] = "x";
    const HttpAnswer ifcTaken = Post("element/wall/W1", JsonText(withIfc));
    EXPECT_EQ(ifcTaken.status, 200) << ifcTaken.body;
    EXPECT_EQ(host->ifc["W1"]["psets"]["P"]["properties"]["A"]["nominal_value"], "x")
        << JsonText(host->ifc["W1"]);
    EXPECT_EQ(host->sets, (std::vector<std::string>{"W1", "W1"}));

    // A copy: the wall read, posted as a new one (its header without id), is created with the
    // IFC properties and IFC data it shows, and reads back as read.
    IFCUserData own;
    ASSERT_EQ(0, own.Parse("<IFC><IFCPropertySet><Name>Pset_WallCommon</Name><IFCProperty><Name>Reference</Name>"
                           "<IFCValueType PrimitiveType=\"string\">IfcIdentifier</IFCValueType><NominalValue>EW-02"
                           "</NominalValue></IFCProperty><IFCProperty><Name>Width</Name><IFCValueType "
                           "PrimitiveType=\"real\">IfcLengthMeasure</IFCValueType><NominalValue>0.25000000000000000"
                           "</NominalValue></IFCProperty></IFCPropertySet></IFC>"));
    own.ToJSON(host->ifc["W2"]);
    Json::Value copy = ParseJson(Send("GET", "element/wall/W2?ifc=1").body);
    ASSERT_EQ(copy["ifc"], host->ifc["W2"]) << JsonText(copy);
    copy["header"].removeMember("id");
    const HttpAnswer created = Post("element/wall", JsonText(copy));
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(ParseJson(created.body)["id"], "W3") << created.body;
    const Json::Value copied = ParseJson(Send("GET", "element/wall/W3?ifc=1").body);
    EXPECT_EQ(copied["user_data"], copy["user_data"]) << JsonText(copied);
    EXPECT_EQ(copied["ifc"], copy["ifc"]) << JsonText(copied);
    // A copy whose IFC data is not of the form is refused before anything is set.
    rating(copy)["type"] = "Other";
    const HttpAnswer malformed = Post("element/wall", JsonText(copy));
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(ParseJson(malformed.body)["error_message"].asString(),
              "The user data member \"ifc_properties\" is not taken: "
              "psets/Pset_WallCommon/properties/FireRating/type is no property kind")
        << malformed.body;
    EXPECT_EQ(host->sets, (std::vector<std::string>{"W1", "W1", "W3"}));
}

// The sets and their properties' texts of a stored user-data document's IFC properties.
std::string IfcOutline(const std::string& document)
{
    KorvexUserData user;
    EXPECT_EQ(user.ReadFromMemory(document.c_str()), 0) << document;
    IFCUserData ifc(user.GetIfcPropertiesData());
    std::string outline;
    for (IFCUserDataPropertySet& set : ifc.ListPropertySets())
    {
        outline += KXXMLUtils::WcharToUtf8(set.GetPropertySetName()) + "{";
        for (IFCUserDataProperty& property : set.ListProperties())
            outline += KXXMLUtils::WcharToUtf8(property.GetPropertyName() + L"=" + property.GetValueAsString()) + ";";
        outline += "}";
    }
    return outline;
}

// A wall whose IFC properties hold three sets of one name, read and posted back by a page
// that keeps the "repeated" marks and by one that does not (built before them, or typed).
// Posted back against the wall, alone or in a list with another wall, each edit is taken
// exactly: with the marks, and without them where the host's sets tell what the page
// changed (the order, or the merged member: a value only one set holds); a set renamed in the
// order alone cannot be told from one dropped without its mark and is refused with 400,
// nothing of the list set. A copy of it (posted as a new element in a list) takes each edit
// exactly with the marks; without them, and with nothing held to tell by, it takes the order
// as written where the merged member is derived from it (as the writer merges it, or the
// later set's own, as pages wrote it before the marks), and refuses with 400 a member that
// shows what the order does not.
TEST_F(ElementHandlerTest, RepeatedSetsPostedWithAndWithoutTheirMarks)
{
    UserDataWalls* host = nullptr;
    StartWith(true,
              [&]
              {
                  host = new UserDataWalls();
                  return host;
              });
    std::string sets;
    for (int i = 0; i < 3; ++i)
        sets += "<IFCPropertySet><Name>Pset_WallCommon</Name><IFCProperty><Name>FireRating</Name><NominalValue>EI" +
                std::to_string(30 * (i + 1)) + "</NominalValue></IFCProperty><IFCProperty><Name>Own" +
                std::to_string(i) + "</Name><NominalValue>v" + std::to_string(i) +
                "</NominalValue></IFCProperty></IFCPropertySet>";
    const auto document = [&](const char* note, bool ifc)
    {
        return std::string("<KorvexUserData version=\"1.0\"><Properties><Unique><note>") + note +
               "</note></Unique></Properties>" +
               (ifc ? "<CustomProperties><IfcProperties>" + sets +
                          "<Updated>2024-05-01 10:00:00</Updated></IfcProperties></CustomProperties>"
                    : "<CustomProperties />") +
               "</KorvexUserData>";
    };
    const std::string original = "Pset_WallCommon{FireRating=EI30;Own0=v0;}Pset_WallCommon{FireRating=EI60;Own1=v1;}"
                                 "Pset_WallCommon{FireRating=EI90;Own2=v2;}";
    const auto ifcOf = [](Json::Value& wall) -> Json::Value& { return wall["user_data"]["ifc_properties"]; };
    const auto value = [](Json::Value& property, const char* text)
    {
        for (const char* key : {"value", "nominal_value", "display_value"})
            property[key] = text;
    };
    // How a post without the marks fares.
    enum Unmarked
    {
        Taken,          // exactly, against the wall and as a copy
        TakenOnTheWall, // exactly against the wall; a copy is refused
        Refused,        // against the wall and as a copy
    };
    const struct
    {
        const char* what;
        std::function<void(Json::Value& ifc)> edit;
        std::string outline; // what the wall holds after
        Unmarked unmarked;
    } cases[] = {
        {"unchanged", [](Json::Value&) {}, original, Taken},
        {"set 0 dropped", [](Json::Value& ifc) { ifc["psets_in_order"].removeIndex(0, nullptr); },
         "Pset_WallCommon{FireRating=EI60;Own1=v1;}Pset_WallCommon{FireRating=EI90;Own2=v2;}",
         TakenOnTheWall},
        {"a value of set 1 changed in the member",
         [&](Json::Value& ifc) { value(ifc["psets"]["Pset_WallCommon"]["properties"]["Own1"], "x"); },
         "Pset_WallCommon{FireRating=EI30;Own0=v0;}Pset_WallCommon{FireRating=EI60;Own1=x;}"
         "Pset_WallCommon{FireRating=EI90;Own2=v2;}",
         TakenOnTheWall},
        {"a value of set 2 changed in the order",
         [&](Json::Value& ifc) { value(ifc["psets_in_order"][2]["properties"]["Own2"], "x"); },
         "Pset_WallCommon{FireRating=EI30;Own0=v0;}Pset_WallCommon{FireRating=EI60;Own1=v1;}"
         "Pset_WallCommon{FireRating=EI90;Own2=x;}",
         TakenOnTheWall},
        {"set 1 renamed in the order alone",
         [](Json::Value& ifc) { ifc["psets_in_order"][1]["name"] = "Pset_New"; },
         "Pset_WallCommon{FireRating=EI30;Own0=v0;}Pset_New{FireRating=EI60;Own1=v1;}"
         "Pset_WallCommon{FireRating=EI90;Own2=v2;}",
         Refused},
        {"the merged member the later set's own, as pages wrote it before the marks",
         [](Json::Value& ifc) { ifc["psets"]["Pset_WallCommon"] = ifc["psets_in_order"][2]; }, original,
         Taken},
    };
    for (const auto& c : cases)
    {
        for (const bool marks : {true, false})
        {
            SCOPED_TRACE(std::string(c.what) + (marks ? ", marked" : ", unmarked"));
            // With the marks, a member so changed is the page's change of it.
            if (marks && std::string(c.what).find("before the marks") != std::string::npos)
                continue;
            host->stored.clear();
            host->stored["W1"] = document("old", true);
            host->stored["W2"] = document("second", false);
            host->sets.clear();
            Json::Value wall = ParseJson(Send("GET", "element/wall/W1").body);
            ASSERT_TRUE(ifcOf(wall).isMember("psets_in_order")) << JsonText(wall);
            c.edit(ifcOf(wall));
            if (!marks)
            {
                for (Json::Value& whole : ifcOf(wall)["psets_in_order"])
                    whole.removeMember("repeated");
                ifcOf(wall)["psets"]["Pset_WallCommon"].removeMember("repeated");
            }
            wall["user_data"]["properties"]["unique"]["note"] = "new";
            Json::Value second = ParseJson(Send("GET", "element/wall/W2").body);
            second["user_data"]["properties"]["unique"]["note"] = "new second";

            // The wall itself, by its route and in a list beside another.
            const bool onTheWall = marks || c.unmarked != Refused;
            Json::Value list;
            list["elements"]["W1"] = wall;
            list["elements"]["W2"] = second;
            for (const auto& [route, body] :
                 std::vector<std::pair<std::string, Json::Value>>{{"element/wall/W1", wall}, {"element/wall", list}})
            {
                SCOPED_TRACE(route);
                host->stored["W1"] = document("old", true);
                host->stored["W2"] = document("second", false);
                host->sets.clear();
                const HttpAnswer answer = Post(route, JsonText(body));
                EXPECT_EQ(answer.status, onTheWall ? 200 : 400) << answer.body;
                if (onTheWall)
                {
                    EXPECT_EQ(IfcOutline(host->stored["W1"]), c.outline);
                    EXPECT_NE(host->stored["W1"].find("<note>new</note>"), std::string::npos)
                        << host->stored["W1"];
                    EXPECT_EQ(host->stored["W2"],
                              document(route == "element/wall" ? "new second" : "second", false));
                    continue;
                }
                const Json::Value refusal = ParseJson(answer.body);
                EXPECT_NE(refusal["error_message"].asString().find("\"Pset_New\""), std::string::npos)
                    << answer.body;
                EXPECT_EQ(refusal["exception"].asString().find("[Backtrace]"), std::string::npos)
                    << answer.body;
                EXPECT_EQ(host->stored["W1"], document("old", true));
                EXPECT_EQ(host->stored["W2"], document("second", false));
                EXPECT_TRUE(host->sets.empty());
            }

            // A copy of it, in a list with the other wall.
            host->stored["W2"] = document("second", false);
            host->sets.clear();
            Json::Value copy = wall;
            copy["header"].removeMember("id");
            Json::Value copies;
            copies["elements"].append(copy);
            copies["elements"].append(second);
            const bool taken = marks || c.unmarked == Taken;
            const HttpAnswer created = Post("element/wall", JsonText(copies));
            EXPECT_EQ(created.status, taken ? 200 : 400) << created.body;
            if (taken)
            {
                ASSERT_EQ(host->sets.size(), 2u);
                EXPECT_EQ(IfcOutline(host->stored[host->sets[0]]), c.outline);
                EXPECT_EQ(host->stored["W2"], document("new second", false));
                continue;
            }
            const Json::Value refusal = ParseJson(created.body);
            const std::string message = refusal["error_message"].asString();
            EXPECT_NE(message.find(std::string(c.what).find("renamed") != std::string::npos ? "\"Pset_New\""
                                                                                             : "\"Pset_WallCommon\""),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("\"repeated\" marks"), std::string::npos) << message;
            EXPECT_EQ(refusal["exception"].asString().find("[Backtrace]"), std::string::npos) << created.body;
            EXPECT_TRUE(host->sets.empty());
            EXPECT_EQ(host->stored["W2"], document("second", false));
        }
    }
}

// With host calls left on the server's workers, reads run there, while a post's
// operation still runs on the main thread and answers the waiting request.
TEST_F(ElementHandlerTest, WithoutTheMainThreadFlagPostsStillRunOnTheMainThread)
{
    Start(false);
    EXPECT_EQ(Send("GET", "element/wall/W1").status, 200);
    ASSERT_EQ(m_host->Calls().size(), 1u);
    EXPECT_NE(m_host->Calls()[0].thread, CUtils::GetCurrentThreadId());

    m_host->Clear();
    const HttpAnswer created = Post("element/wall", R"({"elements":[{"header":{}}]})");
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(ParseJson(created.body), ParseJson(R"(["new-1"])"));
    ASSERT_EQ(m_host->Calls().size(), 1u);
    EXPECT_EQ(m_host->Calls()[0].thread, CUtils::GetCurrentThreadId());

    // Once the add-on stops, the operation is dropped unperformed and the request is
    // answered as one nobody handled.
    m_host->Clear();
    m_addon->StopConcurrentServices();
    EXPECT_EQ(Post("element/wall", R"({"elements":[{"header":{}}]})").status, 500);
    EXPECT_TRUE(m_host->Calls().empty());
}
} // namespace
