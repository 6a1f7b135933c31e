// The status routes over curl: cached pieces and their counters, the two long polls
// (parked with the server, with a deadline the tests shorten), the settings, the
// language, the project properties, message boxes, and the add-on's description as the
// server name.
#include "Addon/StatusHandlerBase.h"
#include "Config.h"
#include "Network/URI.h"
#include "model/ProjectSettings.h"
#include "text/LocalizationManager.h"

#include "ConfigTestHelpers.h"
#include "AddonTestFixture.h"
#include "JsonTestSupport.h"
#include "Patience.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <json/value.h>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace
{
using KorvexTest::ParseJson;
using KorvexTest::TestAddon;
using ServerTest::CurlAnswer;
using ServerTest::HttpAnswer;

// A long poll's deadline past the clients' patience: a poll whose wake-up was lost then
// fails as such, instead of being answered the change at its deadline.
constexpr int PastThePatienceMs = 10 * 60 * 1000;

// The clients' patience with an answer: a poll not answered within it lost its wake-up.
constexpr int PatienceMs = 20000;

// The content of a chunked body (a JSON route's answer to an HTTP/1.1 client); what breaks
// off is marked, so that it never matches an expected body.
std::string Dechunked(const std::string& body)
{
    std::string content;
    for (size_t at = 0;;)
    {
        const size_t line = body.find("\r\n", at);
        char* end = nullptr;
        const unsigned long size = line == std::string::npos ? 0 : std::strtoul(body.c_str() + at, &end, 16);
        if (line == std::string::npos || end == body.c_str() + at || line + 2 + size > body.size())
            return content + "<cut off>";
        if (size == 0)
            return content;
        content.append(body, line + 2, size);
        at = line + 2 + size + 2;
    }
}

// Project settings kept for the process, as a host keeps them with its project.
class StoredSettings : public ProjectSettingsImpl
{
public:
    static Json::Value& Store()
    {
        static Json::Value store(Json::objectValue);
        return store;
    }
    static ProjectSettingsImpl* Create() { return new StoredSettings(); }
    // How often the store was written.
    static std::atomic<int>& Saves()
    {
        static std::atomic<int> saves{0};
        return saves;
    }

    // A read the test holds: once a read has loaded the store, it waits until let go (as a
    // host's storage may take its time).
    struct Hold
    {
        std::mutex lock;
        std::condition_variable changed;
        bool holding = false;
        bool held = false; // a read waits
    };
    static Hold& ReadHold()
    {
        static Hold hold;
        return hold;
    }

    void Refresh() override
    {
        if (m_loaded)
            return;
        m_loaded = true;
        Hold& hold = ReadHold();
        std::unique_lock<std::mutex> locked(hold.lock);
        LoadPropertiesFromJSON(Store());
        m_dirty = false; // loading is no change
        hold.held = hold.holding;
        hold.changed.notify_all();
        // Bounded: a failing test ends.
        hold.changed.wait_for(locked, std::chrono::seconds(60), [&] { return !hold.holding; });
        hold.held = false;
    }
    void SetDirty() override { m_dirty = true; }
    bool GetBasePoint(double& x, double& y, double& z) override
    {
        x = y = z = 0;
        return true;
    }
    void Invalidate() override { m_loaded = false; }

protected:
    ~StoredSettings() override
    {
        if (!m_dirty)
            return;
        DumpPropertiesToJSON(Store());
        ++Saves();
    }

private:
    bool m_loaded = false;
    bool m_dirty = false;
};

// A host whose selection and pens the test controls; its pens may fail.
class HostStatus : public StatusHandlerBase
{
public:
    explicit HostStatus(AddonBase& addon) : StatusHandlerBase(addon) { RegisterSelectionAndPens(); }

    std::atomic<bool> pensFail{false};
    std::atomic<bool> addonFails{false};
    std::atomic<bool> reloadFails{false};
    std::atomic<int> pensFetched{0};
    std::atomic<int> reloads{0};
    std::string serverVersion = "7.0";

protected:
    bool DoGetAddonInfo(Json::Value& info) override
    {
        StatusHandlerBase::DoGetAddonInfo(info);
        info["SERVER"] = "Test host";
        info["SERVER_VERSION"] = serverVersion;
        return !addonFails;
    }
    void ReloadLocalizations() override
    {
        ++reloads;
        if (reloadFails)
            throw std::runtime_error("The texts did not load");
        StatusHandlerBase::ReloadLocalizations();
    }
    bool DoGetSelection(Json::Value& selection, bool /*reserved*/) override
    {
        selection = m_selection;
        return true;
    }
    void DoSetSelection(const Json::Value& selection) override
    {
        m_selection = selection;
        SelectionChanged();
    }
    bool DoGetPens(Json::Value& pens) override
    {
        ++pensFetched;
        if (pensFail)
            return false;
        pens = ParseJson(R"([{"index":1},{"index":2},{"index":3}])");
        return true;
    }

private:
    Json::Value m_selection = ParseJson(R"(["W1"])");
};

class StatusHandlerTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        ProjectSettingsImpl::RegisterFactory(&StoredSettings::Create);
        StoredSettings::Store() = Json::Value(Json::objectValue);
        StoredSettings::Saves() = 0;
        m_settings = std::make_unique<KorvexTest::ServedSettings>(m_dir.File("config.ini"), "[Korvex]\n");
    }

    void TearDown() override
    {
        m_addon.reset();
        m_settings.reset();
        ProjectSettingsImpl::RegisterFactory(&CreateProjectSettingsDummy);
        AddonTest::TearDown();
    }

    // The add-on, with the test's host or the base handler, serving; host calls run on
    // the workers, so no main loop is needed.
    void Start(bool withHost = true)
    {
        m_addon = std::make_unique<TestAddon>(false);
        if (withHost)
            m_addon->statusHandler = [](AddonBase& addon) { return new HostStatus(addon); };
        m_mainWindow = WindowSystem::Create(0, nullptr, L"Host", true);
        m_addon->InitAddon(m_mainWindow, "archicad", "b1", "", false);
        m_base = Serve(*m_addon);
        m_header = std::string(AddonBase::AccessTokenHeader) + ": " + m_addon->GenerateCEFAccessToken();
    }

    HostStatus& Host() { return static_cast<HostStatus&>(*m_addon->GetStatusHandler()); }

    // One request: the method, the route with its query, and the body when not null.
    HttpAnswer Send(const std::string& method, const std::string& route, const char* body = nullptr)
    {
        std::vector<std::string> arguments = {"-H", m_header, "-X", method, m_base + route};
        if (body != nullptr)
            arguments.insert(arguments.end(), {"--data-binary", body});
        return CurlAnswer(arguments);
    }

    std::future<HttpAnswer> SendLater(const std::string& method, const std::string& route, const char* body)
    {
        return std::async(std::launch::async, [=] { return Send(method, route, body); });
    }

    // Whether a waiting answer is still outstanding after a while.
    static bool StillWaiting(std::future<HttpAnswer>& answer)
    {
        return answer.wait_for(std::chrono::milliseconds(700)) == std::future_status::timeout;
    }

    // One exchange on a connection of its own from this process, as a page's HTTP/1.1 client
    // makes it (closing after the answer), for tests of many small requests that would each
    // start a program otherwise. Status 0 when no whole answer came within the patience.
    HttpAnswer Exchange(const std::string& method, const std::string& target, const std::string& body = "")
    {
        const std::string request =
            method + " /" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + m_header +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const ServerTest::RawAnswer raw =
            ServerTest::RawExchange(m_addon->GetPorts().front(), request, PatienceMs);
        HttpAnswer answer = ServerTest::ParseHttpAnswer(raw.bytes);
        if (!raw.closed)
            answer.status = 0;
        if (answer.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos)
            answer.body = Dechunked(answer.body);
        return answer;
    }

    // The change counters of the keys as the server has them, each of which has one: a page
    // that knows none of them is answered them all at once.
    Json::Value Counters(const std::vector<std::string>& keys)
    {
        Json::Value unknown(Json::objectValue);
        for (const std::string& key : keys)
            unknown[key] = std::numeric_limits<int>::max();
        const HttpAnswer answer = Exchange("POST", "event", KorvexTest::JsonText(unknown));
        EXPECT_EQ(answer.status, 200);
        const Json::Value counters = ParseJson(answer.body);
        for (const std::string& key : keys)
            EXPECT_TRUE(counters[key].isInt()) << key << " has no counter: " << answer.body;
        return counters;
    }

    // A long poll sent once the polls before it are done with (one counts as parked until
    // its worker lets it go, which may be after its client has the answer), back once the
    // server holds it parked: a change from then on is one it waits for. Fails the test when
    // the poll is answered instead.
    std::future<HttpAnswer> Parked(std::function<HttpAnswer()> poll)
    {
        EXPECT_TRUE(ServerTest::ParkedCountReaches(*m_addon, 0)) << "an earlier poll is still parked";
        std::future<HttpAnswer> answer = std::async(std::launch::async, std::move(poll));
        EXPECT_TRUE(ServerTest::ParkedCountReaches(
            *m_addon, 1,
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer;
    }

    std::future<HttpAnswer> SendParked(const std::string& method, const std::string& route, const char* body)
    {
        const std::string text = body != nullptr ? body : "";
        return Parked([=] { return Send(method, route, body != nullptr ? text.c_str() : nullptr); });
    }

    std::unique_ptr<KorvexTest::ServedSettings> m_settings;
    std::unique_ptr<TestAddon> m_addon;
    std::string m_base;
    std::string m_header;
};

using HostStatusTest = StatusHandlerTest;

TEST_F(HostStatusTest, EventWaitAnswersTheChangedCountersOnly)
{
    Start();
    auto waiting = SendParked("POST", "event", R"({"selection":0,"properties":0})");
    EXPECT_EQ(Send("POST", "selection", R"(["W2"])").status, 200);
    HttpAnswer changed = waiting.get();
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(ParseJson(changed.body), ParseJson(R"({"selection":1})"));
    EXPECT_EQ(ParseJson(Send("GET", "selection").body), ParseJson(R"(["W2"])"));

    // A page that knows an older counter hears of the newer one at once.
    Host().SelectionChanged();
    changed = Send("POST", "event", R"({"selection":1,"pens":"x"})");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(ParseJson(changed.body), ParseJson(R"({"selection":2})"));

    // 0 for a key that has a counter follows the current one: it waits.
    auto current = SendParked("POST", "event", R"({"selection":0})");
    Host().ProjectSettingsChanged(true);
    EXPECT_TRUE(StillWaiting(current)) << "woken by a key it does not follow";
    Host().SelectionChanged();
    EXPECT_EQ(ParseJson(current.get().body), ParseJson(R"({"selection":3})"));
}

TEST_F(HostStatusTest, LongPollsWithoutChangeEndWith204AfterTheDeadline)
{
    Start();
    Host().SetWaitDeadlineMs(1500);
    EXPECT_EQ(Send("GET", "selection").status, 200) << "caches the selection";
    struct Case
    {
        const char* method;
        const char* route;
        const char* body;
    };
    const Case cases[] = {
        {"POST", "event", "{}"},
        {"POST", "event", R"({"unknown":5})"},
        {"GET", "selection?listen=1", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.route + std::string(" ") + (c.body ? c.body : ""));
        auto waiting = SendLater(c.method, c.route, c.body);
        ASSERT_TRUE(StillWaiting(waiting));
        const HttpAnswer answer = waiting.get();
        EXPECT_EQ(answer.status, 204);
        EXPECT_EQ(answer.reason, "Listen timed out");
        EXPECT_EQ(answer.body, "");
    }
}

TEST_F(HostStatusTest, AThousandWaitingPollsHoldNoWorkerAndAllHearTheChange)
{
    Start();
    m_addon->SetMaxWorkers(4);
    EXPECT_EQ(Send("GET", "selection").status, 200) << "caches the selection";
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + m_header + "\r\n";
    const std::string event = R"({"selection":0})";
    const std::vector<std::string> polls = {
        "POST /event" + head + "Content-Length: " + std::to_string(event.size()) + "\r\n\r\n" + event,
        "GET /selection?listen=1" + head + "\r\n",
    };
    KorvexTest::TempDir logs;
    auto clients = ServerTest::ParkClients(m_addon->GetPorts().front(), 1000, polls, "answers",
                                           "GET /addon" + head + "\r\n", logs.File("park.log"));
    ASSERT_TRUE(ServerTest::ParkedCountReaches(*m_addon, 1000));
    // Every other route is served while they wait.
    EXPECT_EQ(Send("GET", "addon").status, 200);
    EXPECT_EQ(Send("GET", "info").status, 200);

    EXPECT_EQ(Send("POST", "selection", R"(["W9"])").status, 200);
    EXPECT_EQ(clients->Wait(), 0) << clients->Output();
    // Each connection then serves its next request.
    Json::Value expected = ParseJson(R"({"HTTP/1.1 200 OK {\"selection\":1}": 500, "HTTP/1.1 200 OK [\"W9\"]": 500})");
    expected["after HTTP/1.1 200 OK " + Send("GET", "addon").body] = 1000;
    EXPECT_EQ(ParseJson(ServerTest::ParkedAnswers(*clients)), expected) << clients->Output();
    EXPECT_EQ(m_addon->GetParkedCount(), 0);
}

TEST_F(HostStatusTest, APollTheServerCannotParkIsRefusedAndOneThatNeedNotWaitIsAnswered)
{
    Start();
    m_addon->SetParkedLimits(0, HTTPServer::DefaultMaxParkedBytes);
    EXPECT_EQ(Send("GET", "selection").status, 200);
    for (const HttpAnswer& refused : {Send("POST", "event", R"({"selection":0})"), Send("GET", "selection?listen=1")})
    {
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.reason, "Too many waiting requests");
        EXPECT_EQ(refused.body, "");
    }
    Host().SelectionChanged();
    const HttpAnswer changed = Send("POST", "event", R"({"selection":5})");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(ParseJson(changed.body), ParseJson(R"({"selection":1})"));
}

TEST_F(HostStatusTest, ListenWaitsForTheChangeOnlyWhileTheEntryIsCached)
{
    Start();
    EXPECT_EQ(Send("GET", "selection").status, 200);
    auto waiting = SendParked("GET", "selection?listen=1", nullptr);
    EXPECT_EQ(Send("POST", "selection", R"(["W3","W4"])").status, 200);
    const HttpAnswer changed = waiting.get();
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(ParseJson(changed.body), ParseJson(R"(["W3","W4"])"));

    // Made stale and not read since: answered at once.
    Host().SelectionChanged();
    const HttpAnswer fresh = Send("GET", "selection?listen=1");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(ParseJson(fresh.body), ParseJson(R"(["W3","W4"])"));
}

TEST_F(HostStatusTest, RefusedRequestsGetTheirStatusTextsAndChangeNothing)
{
    Start();
    struct Case
    {
        const char* method;
        const char* route;
        const char* body;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"POST", "config", "", 400, "Missing request body"},
        {"POST", "localization", "", 400, "Missing request body"},
        {"POST", "properties", "", 400, "Missing request body"},
        {"POST", "selection", "", 400, "Missing request body"},
        {"POST", "config", "{lang:", 400, "Invalid properties data sent. Data must be valid JSON"},
        {"POST", "properties", "not json", 400, "Invalid properties data sent. Data must be valid JSON"},
        {"POST", "selection", "[\"W9\"", 400, "Invalid selection data sent. Data must be valid JSON"},
        {"POST", "event", "", 400, "Invalid event data sent. Data must be valid JSON"},
        {"POST", "event", "{\"selection\":", 400, "Invalid event data sent. Data must be valid JSON"},
        {"POST", "event", "[1,2]", 400, "Invalid event data sent. Data must be valid JSON"},
        {"GET", "dialog?type=x&message=m", nullptr, 400, "Invalid type"},
    };
    const std::string settingsBefore = KorvexTest::ReadFileBytes(m_dir.File("config.ini"));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + c.route + " " + (c.body ? c.body : "(none)"));
        const HttpAnswer answer = Send(c.method, c.route, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.body, "");
    }
    // A body of tiny values, whose parse would take fifty times its size, is refused
    // before it is parsed by every route that reads JSON.
    std::string tiny = "[";
    for (int i = 0; i < 1500 * 1024; ++i)
        tiny += "1,";
    tiny += "1]";
    KorvexTest::WriteFileBytes(m_dir.File("tiny.json"), tiny);
    const std::string tinyBody = "@" + m_dir.File("tiny.json");
    for (const char* route : {"config", "properties", "selection", "event"})
        EXPECT_EQ(CurlAnswer({"-H", m_header, "-H", "Expect:", "--data-binary", tinyBody, m_base + route}).status, 413)
            << route;
    // A selection whose parse fits the bound, but not with the copy the host keeps of it.
    std::string ids = "[";
    for (int i = 0; i < 330000; ++i)
        ids += "\"W1\",";
    KorvexTest::WriteFileBytes(m_dir.File("ids.json"), ids + "\"W1\"]");
    const HttpAnswer copied =
        CurlAnswer({"-H", m_header, "-H", "Expect:", "--data-binary", "@" + m_dir.File("ids.json"), m_base + "selection"});
    EXPECT_EQ(copied.status, 413);
    EXPECT_EQ(copied.reason, "Request takes too much memory");
    EXPECT_EQ(ParseJson(Send("GET", "selection").body), ParseJson(R"(["W1"])"));
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_dir.File("config.ini")), settingsBefore);
    EXPECT_EQ(ParseJson(Send("GET", "properties").body), Json::Value(Json::objectValue));
    EXPECT_TRUE(UserInterface::GetShownRequests().empty());
}

TEST_F(HostStatusTest, FailedPensAnswerNullUntilTheProjectSettingsChange)
{
    Start();
    Host().pensFail = true;
    const Json::Value info = ParseJson(Send("GET", "info").body);
    EXPECT_TRUE(info.isMember("addon"));
    EXPECT_TRUE(info.isMember("selection"));
    EXPECT_FALSE(info.isMember("pens")) << "a failed piece is left out of the state";
    EXPECT_EQ(Send("GET", "pens").body, "null");
    Host().pensFail = false;
    const int fetched = Host().pensFetched;
    EXPECT_EQ(Send("GET", "pens").body, "null") << "the null stays cached";
    EXPECT_EQ(Host().pensFetched, fetched);
    Host().ProjectSettingsChanged(false);
    EXPECT_EQ(ParseJson(Send("GET", "pens").body).size(), 3u);
    EXPECT_TRUE(ParseJson(Send("GET", "info").body).isMember("pens"));
}

TEST_F(HostStatusTest, TheHostsDescriptionNamesTheServerAndFollowsTheSoftwareVersion)
{
    Start();
    EXPECT_EQ(m_addon->GetServerName(), "Korvex Tools 1.2.3 - Test host 7.0");
    EXPECT_EQ(m_addon->GetAddonName(), L"Korvex Tools");
    EXPECT_EQ(m_addon->GetApplicationVersion(), L"7.0");
    const Json::Value addon = ParseJson(Send("GET", "addon").body);
    EXPECT_EQ(addon["VERSION"].asString(), "1.2.3");
    EXPECT_EQ(addon["BUILD"].asString(), "01.02.2026");

    Host().serverVersion = "8.0";
    m_addon->SetSoftwareVersion(L"8.0");
    EXPECT_EQ(m_addon->GetServerName(), "Korvex Tools 1.2.3 - Test host 8.0");
    EXPECT_EQ(ParseJson(Send("GET", "addon").body)["SERVER_VERSION"].asString(), "8.0");
    EXPECT_EQ(m_addon->GetApplicationVersion(), L"7.0") << "kept for the process once known";

    // A description the host could not give keeps the last name and marks the entry.
    Host().addonFails = true;
    m_addon->SetSoftwareVersion(L"9.0");
    EXPECT_EQ(m_addon->GetServerName(), "Korvex Tools 1.2.3 - Test host 8.0");
    EXPECT_TRUE(ParseJson(Send("GET", "addon").body)["partial"].asBool());
    Json::Value copy;
    EXPECT_FALSE(Host().GetAddonInfo(copy));
}

TEST_F(HostStatusTest, SettingsLanguageAndProjectPropertiesAreReadAndWritten)
{
    Start();
    EXPECT_EQ(Send("POST", "config", R"({"build_type":"beta"})").status, 200);
    EXPECT_EQ(ParseJson(Send("GET", "config").body)["build_type"].asString(), "beta");
    EXPECT_NE(KorvexTest::ReadFileBytes(m_dir.File("config.ini")).find("build_type=beta"), std::string::npos);

    const Json::Value localization = ParseJson(Send("GET", "localization").body);
    ASSERT_FALSE(localization["LANGUAGES"].empty()) << KorvexTest::JsonText(localization);
    const std::string code = localization["CURRENT_LANGUAGE"].asString();
    EXPECT_EQ(localization["LANGUAGES"][0]["code"].asString(), code);
    const std::string shortCode = LocalizationManager::GetLang(nullptr).short_code;
    // Stored, then already stored: both accepted.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(Send("POST", "localization", shortCode.c_str()).status, 200) << attempt;
    EXPECT_NE(KorvexTest::ReadFileBytes(m_dir.File("config.ini")).find("lang=" + shortCode), std::string::npos);

    auto waiting = SendParked("POST", "event", R"({"properties":0})");
    EXPECT_EQ(Send("POST", "properties", R"({"storey_height":"3.2","name":"Hall"})").status, 200);
    EXPECT_EQ(ParseJson(waiting.get().body), ParseJson(R"({"properties":1})"));
    EXPECT_EQ(ParseJson(Send("GET", "properties").body), ParseJson(R"({"storey_height":"3.2","name":"Hall"})"));

    // A post the settings cannot hold as it stands is the page's to mend: refused 400 with
    // its reason, in the status line (as ASCII text) and whole in the body, and nothing of
    // it is stored, the members beside the refused one neither.
    struct Refusal
    {
        const char* body;
        std::string text;   // the body of the answer
        std::string reason; // the status line's text
    };
    const std::string holds = "; a property holds a text, a number, true, false or null";
    const Refusal refusals[] = {
        {R"({"t":"kept","layers":["A","B"],"opts":{"unit":"mm"}})",
         "Invalid property \"layers\": its value is a list" + holds, ""},
        {R"({"t":"kept","opts":{"unit":"mm"}})", "Invalid property \"opts\": its value is an object" + holds,
         ""},
        {R"({"t":"kept","\u017e\n":[]})", "Invalid property \"\xC5\xBE\n\": its value is a list" + holds,
         "Invalid property \"? \": its value is a list" + holds},
        {R"({"t":"kept","a b":"1"})", "Invalid XML name: a b", ""},
        {R"({"t":"kept","1x":"1"})", "Invalid XML name: 1x", ""},
        {R"({"t":"kept","a\u00D7b":"1"})", "Invalid XML name: a\xC3\x97" "b (U+00D7 is no XML name character)",
         "Invalid XML name: a?b (U+00D7 is no XML name character)"},
        {R"({"t":"kept","a\u2028b":"1"})", "Invalid XML name: a\xE2\x80\xA8" "b (U+2028 is no XML name character)",
         "Invalid XML name: a?b (U+2028 is no XML name character)"},
        {R"({"t":"kept","":"x"})", "XML Element with empty name is invalid", ""},
        {R"(["t","kept"])", "Invalid properties data sent. Data must be a JSON object", ""},
    };
    for (const Refusal& refused : refusals)
    {
        SCOPED_TRACE(refused.body);
        const HttpAnswer answer = Send("POST", "properties", refused.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, refused.text);
        EXPECT_EQ(answer.reason, refused.reason.empty() ? refused.text : refused.reason);
        EXPECT_NE(answer.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer.head;
    }
    EXPECT_EQ(ParseJson(Send("GET", "properties").body), ParseJson(R"({"storey_height":"3.2","name":"Hall"})"));
    // Every other value is kept as text, null as an empty one.
    EXPECT_EQ(Send("POST", "properties", R"({"n":2,"b":true,"z":null,"s":"\u017e"})").status, 200);
    EXPECT_EQ(ParseJson(Send("GET", "properties").body),
              ParseJson(R"({"storey_height":"3.2","name":"Hall","n":"2","b":"true","z":"","s":"\u017e"})"));
    // A name that would not read back as posted (one beginning with U+FEFF, U+FFFE or U+FFFF,
    // which XML readers skip there) is refused the same way; a mark inside or at the end of a
    // name reads back, and is taken.
    for (const char* refused :
         {R"({"\uFEFFa":"1"})", R"({"\uFFFEa":"1"})", R"({"\uFFFFa":"1"})", R"({"ok":"1","\uFEFFa":"1"})"})
    {
        SCOPED_TRACE(refused);
        const HttpAnswer answer = Send("POST", "properties", refused);
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(answer.body.find("Invalid XML name"), std::string::npos) << answer.body;
    }
    EXPECT_NE(Send("POST", "properties", R"({"\uFEFFa":"1"})").body.find("begins with U+FEFF"), std::string::npos);
    EXPECT_EQ(Send("POST", "properties", R"({"a\uFEFF":"1"})").status, 200);
    EXPECT_EQ(ParseJson(Send("GET", "properties").body),
              ParseJson(R"({"storey_height":"3.2","name":"Hall","n":"2","b":"true","z":"","s":"\u017e","a\uFEFF":"1"})"));
}

// A post of many properties is taken in one store of the settings, however many members it
// holds, and merges with what was stored (a later member of a name wins). One whose
// settings would take more than its body's JSON bound is refused and stores nothing.
TEST_F(HostStatusTest, ManyPropertiesAreStoredAtOnceAndTooManyAreRefused)
{
    Start();
    const auto post = [this](const std::string& body)
    {
        KorvexTest::WriteFileBytes(m_dir.File("post.json"), body);
        return CurlAnswer({"-H", m_header, "-H", "Expect:", "--data-binary", "@" + m_dir.File("post.json"),
                           m_base + "properties"});
    };
    const auto members = [](int from, int to, const char* value)
    {
        std::string body;
        for (int i = from; i < to; ++i)
            body += (body.empty() ? "{" : ",") + std::string("\"p") + std::to_string(i) + "\":\"" + value + "\"";
        return body + "}";
    };
    ASSERT_EQ(post(members(0, 20000, "a")).status, 200);
    EXPECT_EQ(StoredSettings::Saves(), 1);
    ASSERT_EQ(post(members(10000, 30000, "b")).status, 200);
    EXPECT_EQ(StoredSettings::Saves(), 2);
    const Json::Value stored = ParseJson(Send("GET", "properties").body);
    ASSERT_EQ(stored.size(), 30000u);
    EXPECT_EQ(stored["p9999"].asString(), "a");
    EXPECT_EQ(stored["p10000"].asString(), "b");
    EXPECT_EQ(stored["p29999"].asString(), "b");
    EXPECT_EQ(post(R"({"p1":"c","q":"1","p1":"d"})").status, 200);
    EXPECT_EQ(ParseJson(Send("GET", "properties").body)["p1"].asString(), "d");

    const int saves = StoredSettings::Saves();
    const HttpAnswer refused = post(members(0, 200000, ""));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.reason, "Request takes too much memory");
    EXPECT_EQ(StoredSettings::Saves(), saves);
    EXPECT_EQ(ParseJson(Send("GET", "properties").body)["p1"].asString(), "d");
}

TEST_F(HostStatusTest, SettingsThatChangeTheLanguageMakeTheLanguagesStale)
{
    Start();
    EXPECT_EQ(Send("GET", "localization").status, 200);
    auto waiting = SendParked("POST", "event", R"({"config":0,"localization":0})");
    EXPECT_EQ(Send("POST", "config", R"({"build_type":"beta"})").status, 200);
    EXPECT_EQ(ParseJson(waiting.get().body), ParseJson(R"({"config":1})"));
    EXPECT_EQ(Host().reloads, 0);

    waiting = SendParked("POST", "event", R"({"config":1,"localization":0})");
    EXPECT_EQ(Send("POST", "config", R"({"lang":"de"})").status, 200);
    EXPECT_EQ(ParseJson(waiting.get().body), ParseJson(R"({"config":2,"localization":1})"));
    EXPECT_EQ(Host().reloads, 1);
    EXPECT_EQ(ParseJson(Send("GET", "config").body)["lang"].asString(), "de");
}

TEST_F(HostStatusTest, ALanguageTheSettingsCannotStoreIsRefused)
{
    Start();
    m_settings.reset(); // settings without a file: every change fails
    const std::string shortCode = LocalizationManager::GetLang(nullptr).short_code;
    const HttpAnswer answer = Send("POST", "localization", shortCode.c_str());
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.reason, "Unable to modify config file");
}

// A setting past its bound (one value of 2 MiB), or a post whose settings together would
// grow the file past its bound, is answered 413 with its reason and stores nothing, the
// settings file as it was; a post whose write fails is answered 500, never 200.
TEST_F(HostStatusTest, SettingsPastTheirBoundsOrUnwrittenAreRefused)
{
    Start();
    const std::string settings = m_dir.File("config.ini");
    const std::string before = KorvexTest::ReadFileBytes(settings);
    Json::Value large;
    large["lang"] = "de";
    large["p"] = std::string(2 * 1024 * 1024, 'x');
    Json::Value many;
    for (int i = 0; i < 40; ++i)
        many["k" + std::to_string(i)] = std::string(30000, 'x');
    const struct
    {
        const Json::Value& body;
        const char* reason;
    } cases[] = {
        {large, "Invalid configuration entry: keys and values must not be longer than 32768 bytes"},
        {many, "The settings file must not grow past 1048576 bytes"},
    };
    for (const auto& c : cases)
    {
        KorvexTest::WriteFileBytes(m_dir.File("post.json"), KorvexTest::JsonText(c.body));
        const HttpAnswer answer = CurlAnswer({"-H", m_header, "-H", "Expect:", "--data-binary",
                                              "@" + m_dir.File("post.json"), m_base + "config"});
        EXPECT_EQ(answer.status, 413);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.body, c.reason);
        EXPECT_EQ(KorvexTest::ReadFileBytes(settings), before);
    }
    const Json::Value config = ParseJson(Send("GET", "config").body);
    EXPECT_FALSE(config.isMember("p"));
    EXPECT_FALSE(config.isMember("k0"));
    EXPECT_NE(config["lang"].asString(), "de");

    m_settings.reset(); // settings without a file: every change fails
    const HttpAnswer unwritten = Send("POST", "config", R"({"proxy":"direct","build_type":"beta"})");
    EXPECT_EQ(unwritten.status, 500);
    EXPECT_EQ(unwritten.reason, "Unable to modify config file");
}

// A setting the file would not read back as posted (blanks or a tab around it) is refused
// with its reason, the other members of the post with it, and the settings file stays as it
// was; the same value without them is stored and reads back.
TEST_F(HostStatusTest, ASettingThatWouldNotReadBackOrIsNoTextIsRefused)
{
    Start();
    const std::string settings = m_dir.File("config.ini");
    const std::string before = KorvexTest::ReadFileBytes(settings);
    for (const char* body : {R"({"lang":"de","note":"  a  b  "})", R"({"note":"\t"})"})
    {
        SCOPED_TRACE(body);
        const HttpAnswer answer = Send("POST", "config", body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body,
                  "Invalid configuration entry: values must not begin or end with a blank or a tab, "
                  "which the settings file does not keep");
        EXPECT_EQ(KorvexTest::ReadFileBytes(settings), before);
    }
    // A list or an object has no text a setting can hold: refused with what it is.
    const std::string holds = "; a setting holds a text, a number, true, false or null";
    const std::pair<const char*, std::string> shapes[] = {
        {R"({"build_type":"beta","layers":["A"]})",
         "Invalid configuration entry: the value of \"layers\" is a list" + holds},
        {R"({"build_type":"beta","opts":{"unit":"mm"}})",
         "Invalid configuration entry: the value of \"opts\" is an object" + holds},
        {R"({"a=b":"1"})",
         "Invalid configuration entry: keys and values must not contain line breaks, and keys must "
         "not be empty or contain '=', '[' or ';'"},
        // A key with a control character, named with it escaped (a status line holds none).
        {R"({"build_type":"beta","a\u0000b":"1"})",
         "Invalid configuration entry: the key \"a\\u0000b\" holds a control character"},
        {R"({"\u001bx":"1"})", "Invalid configuration entry: the key \"\\u001Bx\" holds a control character"},
        // Settings are named entries: a list or a single value holds none.
        {R"([1])", "Invalid configuration sent: it is a list; the settings are a JSON object of entries"},
        {R"([{"build_type":"beta"}])",
         "Invalid configuration sent: it is a list; the settings are a JSON object of entries"},
        {"5", "Invalid configuration sent: it is a value; the settings are a JSON object of entries"},
        {R"("build_type")", "Invalid configuration sent: it is a value; the settings are a JSON object of entries"},
        {"null", "Invalid configuration sent: it is a value; the settings are a JSON object of entries"},
    };
    for (const auto& [body, text] : shapes)
    {
        SCOPED_TRACE(body);
        const HttpAnswer answer = Send("POST", "config", body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, text);
        EXPECT_EQ(answer.reason, text);
        EXPECT_EQ(KorvexTest::ReadFileBytes(settings), before);
    }
    // An empty object changes nothing and is no mistake.
    EXPECT_EQ(Send("POST", "config", "{}").status, 200);
    EXPECT_EQ(KorvexTest::ReadFileBytes(settings), before);
    EXPECT_EQ(Send("POST", "config", R"({"note":"a  b"})").status, 200);
    EXPECT_EQ(ParseJson(Send("GET", "config").body)["note"].asString(), "a  b");
}

// Settings stored before there were bounds or refusals (a value of 40,003 bytes; a key holding
// U+0000, which the previous release took) read back whole, and the page's ordinary save (GET
// config, one member changed, the whole object posted back) stores the change and keeps the
// earlier setting as it was. A value past the bound is still refused; a key the file already
// holds takes a new value, whatever it holds.
TEST_F(HostStatusTest, SettingsStoredEarlierSurviveThePagesSave)
{
    Start();
    struct Case
    {
        std::string key, value;
        int status;
        std::string refusal;
    };
    const Case cases[] = {
        {"notes", std::string(40003, 'e'), 413,
         "Invalid configuration entry: keys and values must not be longer than 32768 bytes"},
        {std::string("a\0b", 3), "1", 200, ""},
    };
    const std::string settings = m_dir.File("config.ini");
    const auto post = [&](const Json::Value& body)
    {
        KorvexTest::WriteFileBytes(m_dir.File("post.json"), KorvexTest::JsonText(body));
        return CurlAnswer({"-H", m_header, "-H", "Expect:", "--data-binary", "@" + m_dir.File("post.json"),
                           m_base + "config"});
    };
    std::string earlier = "[Zentrak]\n";
    for (const Case& c : cases)
        earlier += c.key + "=" + c.value + "\n";
    KorvexTest::WriteFileBytes(settings, earlier + "proxy=direct\n");
    Json::Value config = ParseJson(Send("GET", "config").body);
    for (const Case& c : cases)
        ASSERT_EQ(config[c.key].asString(), c.value);
    config["proxy"] = "none";
    EXPECT_EQ(post(config).status, 200);
    const Json::Value saved = ParseJson(Send("GET", "config").body);
    EXPECT_EQ(saved["proxy"].asString(), "none");
    for (const Case& c : cases)
        EXPECT_EQ(saved[c.key].asString(), c.value);
    const std::string text = KorvexTest::ReadFileBytes(settings);
    EXPECT_EQ(text, earlier + "proxy=none\n");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key.substr(0, 5));
        Json::Value changed = config;
        changed[c.key] = c.value + "!";
        const HttpAnswer answer = post(changed);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.refusal);
        if (c.status != 200)
            EXPECT_EQ(KorvexTest::ReadFileBytes(settings), text);
        else
            EXPECT_EQ(ParseJson(Send("GET", "config").body)[c.key].asString(), c.value + "!");
    }
}

TEST_F(HostStatusTest, DialogsShowTheirBoxAndAnswerTheButton)
{
    Start();
    struct Case
    {
        const char* query;
        bool approve;
        const char* button;
        UserInterface::Icon icon;
    };
    const Case cases[] = {
        {"type=approval&message=Replace%3F&title=Files", true, "yes", UserInterface::Icon::Question},
        {"type=approval&message=Replace%3F&title=Files", false, "no", UserInterface::Icon::Question},
        {"type=warning&message=Replace%3F", false, "ok", UserInterface::Icon::Warning},
        {"type=alert&message=Replace%3F&title=Files", false, "ok", UserInterface::Icon::None},
        {"message=Replace%3F&title=Files", false, "ok", UserInterface::Icon::None},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.query);
        UserInterface::Reset();
        if (c.approve)
            UserInterface::ScriptAnswer({true, L""});
        const HttpAnswer answer = Send("GET", std::string("dialog?") + c.query);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(ParseJson(answer.body)["clicked_button"].asString(), c.button);
        const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, L"Replace?");
        EXPECT_EQ(shown[0].icon, c.icon);
    }
}

// A message box waits for its user as long as the user likes: meanwhile the page's events
// and long polls are answered or parked as at any other time (more of them than the
// server has workers), and the other routes go on.
TEST_F(HostStatusTest, AnOpenDialogLeavesEventsAndOtherRoutesServed)
{
    Start();
    std::mutex lock;
    std::condition_variable changed;
    bool shown = false;
    bool answered = false;
    UserInterface::SetAnswerer(
        [&](const UserInterface::Request&)
        {
            std::unique_lock<std::mutex> held(lock);
            shown = true;
            changed.notify_all();
            // The user answers when the test says so (bounded: a failing test ends).
            changed.wait_for(held, KorvexTest::Patient(std::chrono::seconds(60)), [&] { return answered; });
            return UserInterface::Answer{true, L""};
        });
    const auto answer = [&]
    {
        {
            std::lock_guard<std::mutex> held(lock);
            answered = true;
        }
        changed.notify_all();
    };
    // However the test ends, the user answers.
    const std::unique_ptr<void, std::function<void(void*)>> user(&answered, [&](void*) { answer(); });
    // Its curl waits as long as the test holds the box (curl takes the last --max-time).
    auto dialog = std::async(std::launch::async,
                             [&] {
                                 return CurlAnswer({"-H", m_header, "--max-time", KorvexTest::PatientSeconds(300),
                                                    m_base + "dialog?type=approval&message=Go%3F"});
                             });
    {
        std::unique_lock<std::mutex> held(lock);
        ASSERT_TRUE(changed.wait_for(held, KorvexTest::Patient(std::chrono::seconds(30)), [&] { return shown; }));
    }

    Host().SelectionChanged(); // counter 1: an event that knows 7 needs no wait
    ASSERT_EQ(Send("POST", "event", R"({"selection":7})").status, 200);
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + m_header + "\r\n";
    const auto eventRequest = [&](const std::string& known)
    {
        return "POST /event" + head + "Content-Length: " + std::to_string(known.size()) + "\r\n\r\n" + known;
    };
    KorvexTest::TempDir logs;
    const int port = m_addon->GetPorts().front();
    auto atOnce = ServerTest::ParkClients(port, 70, {eventRequest(R"({"selection":7})")}, "answers", "GET /addon" + head + "\r\n",
                                          logs.File("at-once.log"));
    EXPECT_EQ(atOnce->Wait(), 0) << atOnce->Output();
    Json::Value expected = ParseJson(R"({"HTTP/1.1 200 OK {\"selection\":1}": 70})");
    expected["after HTTP/1.1 200 OK " + Send("GET", "addon").body] = 70;
    EXPECT_EQ(ParseJson(ServerTest::ParkedAnswers(*atOnce)), expected) << atOnce->Output();
    EXPECT_EQ(Send("GET", "?format=json").status, 200);
    EXPECT_EQ(Send("GET", "selection").status, 200);

    // Those that must wait are parked meanwhile, and hear the change after the dialog.
    auto waiting = ServerTest::ParkClients(port, 5, {eventRequest(R"({"selection":1})")}, "answers", "GET /addon" + head + "\r\n",
                                           logs.File("waiting.log"));
    ASSERT_TRUE(ServerTest::ParkedCountReaches(*m_addon, 5));
    answer();
    const HttpAnswer clicked = dialog.get();
    EXPECT_EQ(clicked.status, 200);
    EXPECT_EQ(ParseJson(clicked.body)["clicked_button"].asString(), "yes");
    Host().SelectionChanged();
    EXPECT_EQ(waiting->Wait(), 0) << waiting->Output();
    Json::Value heard = ParseJson(R"({"HTTP/1.1 200 OK {\"selection\":2}": 5})");
    heard["after HTTP/1.1 200 OK " + Send("GET", "addon").body] = 5;
    EXPECT_EQ(ParseJson(ServerTest::ParkedAnswers(*waiting)), heard) << waiting->Output();
    UserInterface::SetAnswerer(nullptr);
}

// A page's poll hears of every change it follows, wherever it is when the change comes: not
// yet read, being handled, parking, parked, or woken by the change's first mark and parking
// again. Each kind of change a page follows is fired over rounds, the first as soon as the
// polls are sent, each next one once one more of them is parked. A listen poll of a route
// the change makes stale waits beside them; it waits for a change after it looked, so it is
// parked first (a host may fill the route again right after the change, as the software
// version's does, and a listen poll that looks only then rightly waits for the next one).
TEST_F(HostStatusTest, EveryChangeReachesEveryPollWhereverItIsInItsParking)
{
    Start();
    Host().SetWaitDeadlineMs(PastThePatienceMs);
    const std::vector<std::string> followed = {"addon", "config",     "localization",
                                               "pens",  "properties", "selection"};
    const std::string language =
        ParseJson(Exchange("GET", "localization").body)["LANGUAGES"][0]["code"].asString();
    ASSERT_FALSE(language.empty());
    int round = 0;
    const auto number = [&] { return std::to_string(round); };
    const auto post = [&](const char* route, const std::string& body)
    { EXPECT_EQ(Exchange("POST", route, body).status, 200) << route << " " << body; };
    struct Kind
    {
        const char* name;
        std::vector<std::string> raised; // the counters the change raises
        const char* listened;            // a route the change makes stale
        std::function<void()> fire;
        std::function<void()> prepare; // before the polls: leaves the change something to change
    };
    const Kind kinds[] = {
        {"host's selection",
         {"selection"},
         "selection",
         [&] { m_addon->SelectionChanged(nullptr); },
         nullptr},
        {"page's selection",
         {"selection"},
         "selection",
         [&] { post("selection", R"(["W)" + number() + R"("])"); },
         nullptr},
        {"project settings",
         {"pens", "properties"},
         "pens",
         [&] { m_addon->ProjectSettingsChanged(true); },
         nullptr},
        {"project opened", {"pens", "properties"}, "properties", [&] { m_addon->ProjectOpened(); }, nullptr},
        {"project closed", {"pens", "properties"}, "pens", [&] { m_addon->ProjectClosed(); }, nullptr},
        {"page's properties",
         {"properties"},
         "properties",
         [&] { post("properties", R"({"round":")" + number() + R"("})"); },
         nullptr},
        {"software version",
         {"addon"},
         "addon",
         [&] { m_addon->SetSoftwareVersion(L"8." + KorvexTest::W(number())); },
         nullptr},
        {"settings",
         {"config"},
         "config",
         [&] { post("config", R"({"note":"round )" + number() + R"("})"); },
         nullptr},
        {"settings' language",
         {"config", "localization"},
         "localization",
         [&] { post("config", std::string(R"({"lang":")") + (round % 2 == 0 ? "de" : "en") + R"("})"); },
         nullptr},
        {"page's language",
         {"localization"},
         "localization",
         [&] { post("localization", language); },
         [&] { post("config", R"({"lang":"xx"})"); }},
    };
    // Each once first, so that every key followed has a counter to read.
    for (const Kind& kind : kinds)
    {
        if (kind.prepare)
            kind.prepare();
        kind.fire();
        ++round;
    }

    constexpr int Polls = 6;
    for (const Kind& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        for (int parked = 0; parked <= Polls; ++parked, ++round)
        {
            SCOPED_TRACE("fired with " + std::to_string(parked) + " of the page's polls parked at least");
            if (kind.prepare)
                kind.prepare();
            ASSERT_EQ(Exchange("GET", kind.listened).status, 200) << "cached, so that its listen poll waits";
            auto listening =
                Parked([&] { return Exchange("GET", std::string(kind.listened) + "?listen=1"); });
            const Json::Value known = Counters(followed);
            const std::string knownText = KorvexTest::JsonText(known);
            std::vector<std::future<HttpAnswer>> polls;
            for (int i = 0; i < Polls; ++i)
                polls.push_back(
                    std::async(std::launch::async, [&] { return Exchange("POST", "event", knownText); }));
            ASSERT_TRUE(ServerTest::ParkedCountComes(
                *m_addon, [&](int count) { return count >= 1 + parked; },
                "at least " + std::to_string(1 + parked)));
            kind.fire();

            Json::Value changed(Json::objectValue);
            for (const std::string& key : kind.raised)
                changed[key] = known[key].asInt() + 1;
            for (std::future<HttpAnswer>& poll : polls)
            {
                const HttpAnswer answer = poll.get();
                ASSERT_EQ(answer.status, 200) << answer.statusLine << " (0: not answered)";
                EXPECT_TRUE(KorvexTest::JsonEquivalent(ParseJson(answer.body), changed));
            }
            const HttpAnswer listened = listening.get();
            ASSERT_EQ(listened.status, 200) << listened.statusLine << " (0: not answered)";
            EXPECT_TRUE(KorvexTest::JsonEquivalent(ParseJson(listened.body),
                                                   ParseJson(Exchange("GET", kind.listened).body)));
        }
    }
}

// A change the host reports while a read of the project properties is under way (the read
// lets the state go while the host's storage takes its time) is not hidden by that read:
// the read, begun before the change, answers what it read, and the next read the change.
TEST_F(HostStatusTest, APropertiesReadOverlappingAChangeIsNotKeptAsTheChangedOne)
{
    Start();
    StoredSettings::Store() = ParseJson(R"({"name":"Hall"})");
    StoredSettings::Hold& hold = StoredSettings::ReadHold();
    const auto holdReads = [&](bool holding)
    {
        {
            std::lock_guard<std::mutex> locked(hold.lock);
            hold.holding = holding;
        }
        hold.changed.notify_all();
    };
    holdReads(true);
    auto reading = SendLater("GET", "properties", nullptr);
    // However the test ends, the read goes on (before its answer is waited for).
    const std::unique_ptr<void, std::function<void(void*)>> release(&hold, [&](void*) { holdReads(false); });
    {
        std::unique_lock<std::mutex> locked(hold.lock);
        ASSERT_TRUE(hold.changed.wait_for(locked, std::chrono::seconds(30), [&] { return hold.held; }));
        StoredSettings::Store() = ParseJson(R"({"name":"Gallery"})");
    }
    m_addon->ProjectSettingsChanged(true);
    holdReads(false);
    const HttpAnswer read = reading.get();
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(KorvexTest::JsonEquivalent(ParseJson(read.body), ParseJson(R"({"name":"Hall"})")));
    EXPECT_TRUE(KorvexTest::JsonEquivalent(ParseJson(Send("GET", "properties").body),
                                           ParseJson(R"({"name":"Gallery"})")))
        << "the read from before the change was kept as the changed one";
}

// A language a post stored is a change even when the host's reload of the texts then fails:
// the post answers the failure, and the polls waiting for the language hear of it at once.
TEST_F(HostStatusTest, ALanguageStoredWhoseReloadFailsStillReachesThePolls)
{
    Start();
    Host().SetWaitDeadlineMs(PastThePatienceMs);
    Host().reloadFails = true;
    const std::string language = LocalizationManager::GetLang(nullptr).short_code;
    struct Case
    {
        const char* route;
        std::string body;
        std::string stored; // the settings file's line
        const char* known;
        const char* changed;
    };
    const Case cases[] = {
        {"localization", language, "lang=" + language, R"({"config":0,"localization":0})",
         R"({"localization":1})"},
        {"config", R"({"lang":"de"})", "lang=de", R"({"config":0,"localization":1})",
         R"({"config":1,"localization":2})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.route);
        auto waiting = SendParked("POST", "event", c.known);
        const HttpAnswer post = Send("POST", c.route, c.body.c_str());
        EXPECT_EQ(post.status, 500);
        EXPECT_EQ(post.reason, "The texts did not load");
        EXPECT_NE(KorvexTest::ReadFileBytes(m_dir.File("config.ini")).find(c.stored), std::string::npos);
        const HttpAnswer heard = waiting.get();
        EXPECT_EQ(heard.status, 200);
        EXPECT_TRUE(KorvexTest::JsonEquivalent(ParseJson(heard.body), ParseJson(c.changed)));
    }
}

TEST_F(StatusHandlerTest, TheBaseServesNoSelectionAndNeverWaitsPastTheAddon)
{
    Start(false);
    // The base registers neither "selection" nor "pens".
    EXPECT_EQ(Send("GET", "selection").status, 404);
    const Json::Value info = ParseJson(Send("GET", "info").body);
    EXPECT_EQ(info["addon"]["NAME"].asString(), "Korvex Tools");
    EXPECT_FALSE(info.isMember("pens"));
    EXPECT_FALSE(info.isMember("selection"));

    // Deleting the add-on ends a waiting poll at once, not after its deadline.
    auto waiting = SendParked("POST", "event", R"({"selection":0})");
    m_addon.reset();
    EXPECT_NE(waiting.get().status, 204);
}
} // namespace
