// The attribute routes over curl: one route per type the host serves, the query turned
// into request flags, the host's operations called on the main thread, and their results
// turned into answers.
#include "Addon/AttributeHandlerBase.h"

#include "AddonTestFixture.h"
#include "JsonTestSupport.h"

#include <mutex>
#include <set>

namespace
{
using KorvexTest::ParseJson;
using KorvexTest::TestAddon;
using ServerTest::HttpAnswer;

// A host whose operations note their call and answer what the test set.
class NotingAttributes : public AttributeHandlerBase
{
public:
    // One noted operation. The defaults are also what LastCall returns when nothing has been
    // called yet.
    struct Call
    {
        std::string operation;
        TAttributeType type = AttributeType_Unknown;
        std::string id;
        // Stays -1 for set operations, which get no flags, so it cannot be mistaken for a request
        // with flags 0.
        int flags = -1;
        Json::Value data;
        uint64_t thread = 0;
    };

    // What get, set and list return: 0 for success, and any other value turns into an error answer
    // with status 500.
    int result = 0;
    Json::Value answer;
    std::string createdId;

    int GetAttribute(TAttributeType type, const std::string& id, int flags, Json::Value& out) override
    {
        Note({"get", type, id, flags, Json::Value()});
        // The answer is filled in even when the result is an error, because the handler puts it
        // into the error answer as well.
        out = answer;
        return result;
    }
    int SetAttribute(TAttributeType type, std::string& id, Json::Value& data) override
    {
        Note({"set", type, id, -1, data});
        // The id goes in and out: an empty one asks for a new attribute, and the host writes back
        // the id it gave. A given id is left alone, so createdId has no effect on updates.
        if (id.empty())
            id = createdId;
        return result;
    }
    int ListAttributes(TAttributeType type, int flags, Json::Value& out) override
    {
        Note({"list", type, "", flags, Json::Value()});
        out = answer;
        return result;
    }
    void GetSupportedTypes(std::set<TAttributeType>& types) override
    {
        // 0 and values outside the table get no route.
        types = {AttributeType_Unknown,      AttributeType_Pen,     AttributeType_Line,
                 AttributeType_PenTable,     AttributeType_Texture, AttributeType_Story,
                 AttributeType_LayerCombination, static_cast<TAttributeType>(21)};
    }
    // The user data operations succeed without being noted, so they do not show in CallCount.
    int GetAttributeUserData(TAttributeType, const std::string&, KorvexUserData&) override { return 0; }
    int SetAttributeUserData(TAttributeType, const std::string&, const KorvexUserData&) override { return 0; }

    Call LastCall()
    {
        // Returned by value under the lock, so the caller's copy stays as it is when further calls
        // are noted.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.empty() ? Call() : m_calls.back();
    }
    size_t CallCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }

private:
    void Note(Call call)
    {
        // Taken here, inside the operation, so it is the thread on which the handler called the
        // host.
        call.thread = CUtils::GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

class AttributeHandlerTest : public ServerTest::AddonTest
{
protected:
    // Builds the add-on itself instead of using MakeAddon, because the attribute handler's factory
    // has to be in place before InitAddon runs.
    void SetUp() override
    {
        AddonTest::SetUp();
        m_addon = std::make_unique<TestAddon>(true);
        // The add-on takes over the new object; the fixture keeps a plain pointer for setting
        // answers and reading calls.
        m_addon->attributeHandler = [this] { return m_host = new NotingAttributes(); };
        m_mainWindow = WindowSystem::Create(0, nullptr, L"Host", true);
        m_addon->InitAddon(m_mainWindow, "archicad", "", "", false);
        m_base = Serve(*m_addon);
        // The token is made once here and sent with every request of the test.
        m_header = std::string(AddonBase::AccessTokenHeader) + ": " + m_addon->GenerateCEFAccessToken();
    }

    void TearDown() override
    {
        // Deletes the host object too, so m_host must not be used from here on.
        m_addon.reset();
        AddonTest::TearDown();
    }

    // One request while the test thread runs the host's main loop.
    HttpAnswer Send(const std::string& method, const std::string& route, const char* body = nullptr)
    {
        // The method is always given with -X, since curl would otherwise choose POST as soon as
        // there is a body.
        std::vector<std::string> arguments = {"-i", "-H", m_header, "-X", method, m_base + route};
        if (body != nullptr)
            arguments.insert(arguments.end(), {"--data-binary", body});
        // The host's operations run on the test thread, so it has to pump while curl runs
        // elsewhere. A plain Curl call here would block the thread that the request is waiting
        // for.
        return ServerTest::ParseHttpAnswer(CurlPumping(*m_addon, arguments).output);
    }

    std::unique_ptr<TestAddon> m_addon;
    // Valid from InitAddon until the add-on is reset.
    NotingAttributes* m_host = nullptr; // owned by the add-on
    std::string m_base;
    std::string m_header;
};

TEST_F(AttributeHandlerTest, TypeTextsMatchWholeAndInAnyCase)
{
    struct Case
    {
        const char* text;
        TAttributeType type;
    };
    // "pens" is longer and "pe" shorter than a known text, so neither a matching start nor a part
    // of the text is enough.
    const Case cases[] = {{"pen", AttributeType_Pen},
                          {"PEN", AttributeType_Pen},
                          {"Story", AttributeType_Story},
                          {"design_option_set", AttributeType_DesignOptionSet},
                          {"pens", AttributeType_Unknown},
                          {"pe", AttributeType_Unknown},
                          {"", AttributeType_Unknown}};
    for (const Case& c : cases)
        EXPECT_EQ(AttributeTypeFromString(c.text), c.type) << c.text;
    EXPECT_STREQ(AttributeTypeToString(AttributeType_SurfaceMaterial), "surface_material");
    EXPECT_STREQ(AttributeTypeToString(AttributeType_Unknown), "unknown");
    // Values on either side of the table give "error", which keeps them apart from the real entry
    // "unknown".
    EXPECT_STREQ(AttributeTypeToString(static_cast<TAttributeType>(21)), "error");
    EXPECT_STREQ(AttributeTypeToString(static_cast<TAttributeType>(-1)), "error");
}

TEST_F(AttributeHandlerTest, RoutesOfTheHostsTypesOnly)
{
    const HttpAnswer index = Send("GET", "?format=json");
    ASSERT_EQ(index.status, 200) << index.head << index.body;
    const Json::Value page = ParseJson(index.body);
    std::vector<std::string> attributeRoutes;
    for (const Json::Value& route : page["handlers"])
    {
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        if (route.asString().rfind("attribute/", 0) == 0)
            attributeRoutes.push_back(route.asString());
    }
    // The std::set sorts the types by value, so the order differs from the list in
    // GetSupportedTypes. The unknown type and 21 leave no route, and story is the one without an
    // id part.
    EXPECT_EQ(attributeRoutes,
              (std::vector<std::string>{"attribute/pen/(id)", "attribute/line/(id)", "attribute/layer_combination/(id)",
                                        "attribute/pen_table/(id)", "attribute/texture/(id)", "attribute/story"}));
    const HttpAnswer layer = Send("GET", "attribute/layer");
    // The type exists but the host does not serve it, so there is no route at all and the answer
    // is 404, not the handler's own 400.
    EXPECT_EQ(layer.status, 404);
    EXPECT_EQ(m_host->CallCount(), 0u);
}

TEST_F(AttributeHandlerTest, QueriesBecomeRequestFlags)
{
    struct Case
    {
        const char* route;
        const char* operation;
        TAttributeType type;
        const char* id;
        int flags;
    };
    // Pen requests start with 0x1000 unless array is 0 or not a number; story needs array=1 for
    // it. With details=1&user_data=2 the flags are 0x1000 + 0x3 = 0x1003. A filter has three
    // states: absent sets nothing, while 1 and 0 set different bits, as 0x2000 and 0x4000 for
    // missing_picture. The bit 0x4 is shared by pens, layers and definitions, each counting for
    // its own type: line ignores pens and layers.
    const Case cases[] = {
        {"attribute/pen", "list", AttributeType_Pen, "", 0x1000},
        {"attribute/pen?array=0", "list", AttributeType_Pen, "", 0},
        {"attribute/pen?array=x", "list", AttributeType_Pen, "", 0},
        {"attribute/pen?details=1&user_data=2", "list", AttributeType_Pen, "", 0x1003},
        {"attribute/pen/5", "get", AttributeType_Pen, "5", 0x1000},
        {"attribute/pen/5?details=0", "get", AttributeType_Pen, "5", 0x1000},
        {"attribute/story?array=1", "list", AttributeType_Story, "", 0x1000},
        {"attribute/story?filter_user_data=1", "list", AttributeType_Story, "", 0x8000},
        {"attribute/story?filter_user_data=0", "list", AttributeType_Story, "", 0x10000},
        {"attribute/texture?missing_picture=1", "list", AttributeType_Texture, "", 0x2000},
        {"attribute/texture?missing_picture=0", "list", AttributeType_Texture, "", 0x4000},
        {"attribute/texture?filter_user_data=1", "list", AttributeType_Texture, "", 0},
        {"attribute/texture", "list", AttributeType_Texture, "", 0},
        {"attribute/pen_table?pens=1", "list", AttributeType_PenTable, "", 0x4},
        {"attribute/layer_combination?layers=1", "list", AttributeType_LayerCombination, "", 0x4},
        {"attribute/line?definitions=1", "list", AttributeType_Line, "", 0x4},
        {"attribute/line?pens=1&layers=1", "list", AttributeType_Line, "", 0},
    };
    // The same answer serves lists and single attributes, since the handler passes on what the
    // host returned unchanged.
    m_host->answer = ParseJson(R"([{"index":1}])");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.route);
        const HttpAnswer answer = Send("GET", c.route);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(ParseJson(answer.body), m_host->answer);
        const NotingAttributes::Call call = m_host->LastCall();
        EXPECT_EQ(call.operation, c.operation);
        EXPECT_EQ(call.type, c.type);
        EXPECT_EQ(call.id, c.id);
        EXPECT_EQ(call.flags, c.flags);
        EXPECT_EQ(call.thread, CUtils::GetCurrentThreadId()) << "the host is called on its main thread";
    }
}

TEST_F(AttributeHandlerTest, ResultsBecomeAnswers)
{
    struct Case
    {
        const char* method;
        const char* route;
        const char* body;
        int result;
        const char* hostAnswer;
        const char* createdId;
        int status;
        const char* expected;
    };
    // Any result but 0 gives status 500. An object from the host gets the result added as "error"
    // unless it has its own, so 4 leaves {"error":"own"} as it is; null or an array is wrapped
    // under "res" instead. A POST without an id creates and reports the new id if the host set
    // one, and with an id it updates, where the "12" offered by the host is not used.
    const Case cases[] = {
        {"GET", "attribute/pen/99", nullptr, 7, "null", "", 500, R"({"error":7,"res":null})"},
        {"GET", "attribute/pen", nullptr, 3, "[1]", "", 500, R"({"error":3,"res":[1]})"},
        {"GET", "attribute/pen/1", nullptr, 4, R"({"why":"locked"})", "", 500, R"({"why":"locked","error":4})"},
        {"GET", "attribute/pen/1", nullptr, 4, R"({"error":"own"})", "", 500, R"({"error":"own"})"},
        {"POST", "attribute/pen", R"({"color":"1,1,1"})", 0, "null", "12", 200,
         R"({"message":"penItem created","id":"12"})"},
        {"POST", "attribute/pen", R"({"color":"1,1,1"})", 0, "null", "", 200, R"({"message":"penItem created"})"},
        {"POST", "attribute/pen/3", R"({"color":"1,1,1"})", 0, "null", "12", 200, R"({"message":"pen was updated"})"},
        {"POST", "attribute/pen/3", R"({"color":"1,1,1"})", 7, "null", "", 500, R"({"error":7,"res":null})"},
        {"POST", "attribute/story", "{not json", 0, "null", "", 400,
         R"({"error":-2,"message":"Invalid data format. Must be well formatted JSON."})"},
        {"PUT", "attribute/pen/3", R"({})", 0, "null", "", 400, R"({"error":-1,"message":"Unsupported method"})"},
        {"DELETE", "attribute/pen", nullptr, 0, "null", "", 400, R"({"error":-1,"message":"Unsupported method"})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + c.route);
        // Set before the request is sent, on the same thread that runs the host's operations while
        // pumping, so these fields need no lock.
        m_host->result = c.result;
        m_host->answer = ParseJson(c.hostAnswer);
        m_host->createdId = c.createdId;
        // Taken for each case, as the calls of earlier cases stay in the list.
        const size_t callsBefore = m_host->CallCount();
        const HttpAnswer answer = Send(c.method, c.route, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos) << answer.head;
        EXPECT_EQ(ParseJson(answer.body), ParseJson(c.expected)) << answer.body;
        // Broken JSON and unsupported methods are turned away before the host is asked.
        if (c.status == 400)
        {
            EXPECT_EQ(m_host->CallCount(), callsBefore) << "a refused request reaches the host";
        }
        else if (std::string(c.method) == "POST")
        {
            // The host gets the posted JSON as it was sent, also when it then reports an error.
            EXPECT_EQ(m_host->LastCall().data, ParseJson(c.body));
        }
    }
}

TEST_F(AttributeHandlerTest, PathsOutsideTheHandlersTypesAreRefusedAsText)
{
    // Another route leading to the same handler: the handler checks the path itself.
    m_addon->RegisterRequestHandler(*m_host, L"attributes/pen");
    // This path has the right form, but layer is missing from the types the host reported, which
    // leads to the second refusal below.
    m_addon->RegisterRequestHandler(*m_host, L"attribute/layer");
    const HttpAnswer outside = Send("GET", "attributes/pen");
    EXPECT_EQ(outside.status, 400);
    EXPECT_NE(outside.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    // The first refusal quotes the whole path, since no type could be read from it; the second
    // names just the type.
    EXPECT_EQ(outside.body, "attributes/pen is not valid attribute type");
    const HttpAnswer unsupported = Send("GET", "attribute/layer");
    EXPECT_EQ(unsupported.status, 400);
    EXPECT_EQ(unsupported.body, "layer is not supported attribute type");
    // Both refusals come from the handler itself, before any host operation.
    EXPECT_EQ(m_host->CallCount(), 0u);
}
} // namespace
