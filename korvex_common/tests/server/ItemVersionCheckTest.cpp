// The item-version checks: the project's composite structures and building materials
// (from a fake attribute handler) sent to the python3 fake of the add-on service, the
// details of reported items and their stored versions, the user's question, and when
// checks run (forced, by period while the host is active and the browser hidden). The
// checker's clock is the test's, so a quarter of an hour passes at once.
#include "Addon/AddOnLogic.h"
#include "Addon/AttributeHandlerBase.h"
#include "Addon/PeriodicDataChecker.h"
#include "Addon/VersionedItemsHandler.h"
#include "CUtils.h"
#include "KorvexBuiltPaths.h"
#include "TFormatPackage.h"
#include "model/KorvexUserData.h"
#include "text/LocalizationManager.h"

#include "AddonTestFixture.h"
#include "BackgroundProcess.h"
#include "ConfigTestHelpers.h"
#include "JsonTestSupport.h"
#include "LoggerTestAccess.h"
#include "Patience.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using KorvexTest::JsonText;
using KorvexTest::ParseJson;
using KorvexTest::ReadFileBytes;
using KorvexTest::WriteFileBytes;

constexpr int64_t QuarterHour = PeriodicDataChecker::ForcedCheckIntervalMicro;

std::atomic<int64_t> g_now{0};
int64_t TestClock()
{
    return g_now;
}

int ThreadCount()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (const dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The host's attributes: listed per type with their user data, details by id (none:
// the host fails), user data stored by id. Notes the calls and their threads.
class FakeAttributes : public AttributeHandlerBase
{
public:
    std::map<TAttributeType, Json::Value> listed;
    std::map<std::string, Json::Value> details;
    std::map<std::string, std::string> userData;
    std::vector<std::pair<TAttributeType, int>> listCalls;
    std::vector<int> detailsFlags;
    std::set<uint64_t> threads;
    std::mutex lock;

    int GetAttribute(TAttributeType, const std::string& id, int flags, Json::Value& out) override
    {
        std::lock_guard<std::mutex> guard(lock);
        Note();
        detailsFlags.push_back(flags);
        const auto found = details.find(id);
        if (found == details.end())
            return 1;
        out = found->second;
        return 0;
    }
    int SetAttribute(TAttributeType, std::string&, Json::Value&) override { return 1; }
    int ListAttributes(TAttributeType type, int flags, Json::Value& out) override
    {
        std::lock_guard<std::mutex> guard(lock);
        Note();
        listCalls.emplace_back(type, flags);
        out["attributes"] = listed.count(type) ? listed[type] : Json::Value(Json::objectValue);
        return 0;
    }
    void GetSupportedTypes(std::set<TAttributeType>& types) override
    {
        types = {AttributeType_Pen, AttributeType_Sandwich, AttributeType_BuildingMaterial};
    }
    int GetAttributeUserData(TAttributeType, const std::string& id, KorvexUserData& data) override
    {
        std::lock_guard<std::mutex> guard(lock);
        Note();
        const auto found = userData.find(id);
        return found == userData.end() ? 1 : data.ReadFromMemory(found->second.c_str());
    }
    int SetAttributeUserData(TAttributeType, const std::string& id, const KorvexUserData& data) override
    {
        std::lock_guard<std::mutex> guard(lock);
        Note();
        data.Serialize(userData[id]);
        return 0;
    }

    std::string CheckedVersion(const std::string& id)
    {
        std::lock_guard<std::mutex> guard(lock);
        KorvexUserData data;
        data.ReadFromMemory(userData[id].c_str());
        return data.GetProperties().GetUniquePropertyValue("checked_version", std::string("<none>"));
    }

private:
    void Note() { threads.insert(CUtils::GetCurrentThreadId()); }
};

// Two composite structures (one excluded from versioning) and two building materials.
void FillSampleProject(FakeAttributes& host)
{
    host.listed[AttributeType_Sandwich] = ParseJson(R"({
        "11": {"header": {"name": "Wall A"}, "name": "not this",
               "user_data": {"properties": {"unique": {"guid": "g-11", "version": "2", "checked_version": "3"}}}},
        "12": {"name": "Excluded", "user_data": {"properties": {"unique": {"VersionedItem": "1", "guid": "g-12"}}}}})");
    host.listed[AttributeType_BuildingMaterial] = ParseJson(R"({
        "21": {"name": "Brick \u010d", "user_data": {"properties": {"unique": {"VersionedItem": "0", "guid": "g-21",
                                                                              "version": "5"}}}},
        "22": {"name": "Plain"}})");
    host.listed[AttributeType_Pen] = ParseJson(R"({"1": {"name": "Pen"}})");
    host.details["11"] = ParseJson(R"({"id": "11", "layers": [1, 2]})");
    host.userData["11"] = "<KorvexUserData><Properties/><CustomProperties/></KorvexUserData>";
    host.userData["1"] = "<KorvexUserData><Properties/><CustomProperties/></KorvexUserData>";
}

class ItemVersionCheckTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        m_settings = std::make_unique<KorvexTest::ServedSettings>(m_dir.File("config.ini"), "[Korvex]\nlang=cs\n");
        LoggerTestAccess::CaptureConsole();
        fs::create_symlink(KORVEX_STANDIN_BRIDGE, m_dir.File("module/Korvex Tools.exe"));
        // The bridge without its browser: these tests need no display.
        KorvexTest::WriteFileBytes(m_dir.File("module/standin_bridge.json"), "{\"browser\": false}");
        g_now = 1000000000000; // far from 0, so that the first check is due
        m_log = m_dir.File("requests.log");
        m_scenario = m_dir.File("scenario.json");
        m_service = std::make_unique<KorvexTest::BackgroundProcess>(
            std::vector<std::string>{"python3", KorvexTest::DataFile("server/fake_items_service.py"),
                                     m_dir.File("port"), m_scenario, m_log},
            m_dir.File("service.out"));
        const std::string port = KorvexTest::WaitForFile(m_dir.File("port"));
        ASSERT_FALSE(port.empty()) << m_service->Output();
        m_serviceUrl = "http://127.0.0.1:" + port + "/api";
    }

    void TearDown() override
    {
        m_addon.reset();
        m_service.reset();
        m_settings.reset();
        LoggerTestAccess::Drop();
        AddonTest::TearDown();
    }

    // The add-on serving, its checks against the fake (or the server given).
    void Start(bool mainThread = false, const char* brand = "b1", bool attributes = true, int period = 0,
               const std::string& server = "")
    {
        m_addon = std::make_unique<KorvexTest::TestAddon>(mainThread, period);
        m_addon->SetItemsCheckClock(&TestClock);
        if (attributes)
            m_addon->attributeHandler = []
            {
                auto* host = new FakeAttributes();
                FillSampleProject(*host);
                return host;
            };
        m_mainWindow = WindowSystem::Create(0, nullptr, L"Host", true);
        WindowSystem::SetActive(m_mainWindow);
        const std::string address = server.empty() ? m_serviceUrl : server;
        m_addon->InitAddon(m_mainWindow, "archicad", brand, address.c_str(), false);
        Serve(*m_addon);
    }

    FakeAttributes& Host() { return static_cast<FakeAttributes&>(*m_addon->GetAttributeHandler()); }
    void SetScenario(const std::string& json) { WriteFileBytes(m_scenario, json); }

    std::vector<Json::Value> Requests() const
    {
        std::vector<Json::Value> requests;
        std::istringstream lines(ReadFileBytes(m_log));
        for (std::string line; std::getline(lines, line);)
            requests.push_back(ParseJson(line));
        return requests;
    }

    // Pumps the host's main loop until the service saw that many requests.
    bool PumpUntilRequests(size_t count)
    {
        return PumpUntil(*m_addon, [&] { return Requests().size() >= count; });
    }

    // Pumps until the checker ended a check after the given one.
    bool PumpUntilCheckEnded(int64_t after = 0)
    {
        return PumpUntil(*m_addon,
                         [&]
                         {
                             PeriodicDataChecker* checker = m_addon->GetPeriodicDataChecker();
                             return checker != nullptr && checker->GetLastCheckTime() > after;
                         });
    }

    // Pumps the host's main loop for a while (to see that nothing comes).
    void Settle(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        PumpUntil(*m_addon, [&] { return std::chrono::steady_clock::now() >= end; });
    }

    void ForceCheck() { m_addon->CheckForNewItemsVersion(m_addon->GetVersionedItemsHandler()); }

    std::unique_ptr<KorvexTest::ServedSettings> m_settings;
    std::unique_ptr<KorvexTest::BackgroundProcess> m_service;
    std::unique_ptr<KorvexTest::TestAddon> m_addon;
    std::string m_log;
    std::string m_scenario;
    std::string m_serviceUrl;
};

TEST_F(ItemVersionCheckTest, FirstCheckIsForcedAndTheNextOnlyAQuarterHourLater)
{
    Start();
    m_addon->ProjectOpened();
    ASSERT_TRUE(PumpUntilRequests(1));
    ASSERT_TRUE(PumpUntilCheckEnded());
    EXPECT_EQ(m_addon->GetPeriodicDataChecker()->GetLastCheckTime(), g_now);

    ForceCheck();
    Settle(500);
    EXPECT_EQ(Requests().size(), 1u) << "a quarter of an hour has not passed";

    // The items stay as collected until a file-processing run ends.
    Host().listed[AttributeType_BuildingMaterial]["23"] = ParseJson(R"({"name": "New"})");
    g_now += QuarterHour;
    ForceCheck();
    ASSERT_TRUE(PumpUntilRequests(2));
    EXPECT_EQ(Requests()[1]["parts"].size(), 15u);
    ASSERT_TRUE(PumpUntilCheckEnded(g_now - 1));
    m_addon->ProcessCompleted();
    g_now += QuarterHour;
    ForceCheck();
    ASSERT_TRUE(PumpUntilRequests(3));
    EXPECT_EQ(Requests()[2]["parts"].size(), 20u);

    // Without an attribute handler there is nothing to check.
    m_addon.reset();
    Start(false, "b1", false);
    m_addon->ProjectOpened();
    EXPECT_EQ(m_addon->GetVersionedItemsHandler(), nullptr);
    EXPECT_EQ(m_addon->GetPeriodicDataChecker(), nullptr);
    Settle(300);
    EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(ItemVersionCheckTest, ItemsGoOutInOrderOnTheMainThreadWithTheirVersions)
{
    Start(true, "A&B");
    m_addon->ProjectOpened();
    ASSERT_TRUE(PumpUntilRequests(1));
    const Json::Value request = Requests()[0];
    EXPECT_EQ(request["path"].asString(),
              "/api/" + LocalizationManager::GetLang(nullptr).short_code + "/tools/check-items-version");
    const std::string version = CUtils::WstringToStringUTF8(m_addon->GetApplicationVersion());
    // Each value whole, in whatever order the address keeps its query.
    std::map<std::string, std::string> query;
    for (const Json::Value& pair : request["query"])
        query[pair[0].asString()] = pair[1].asString();
    EXPECT_EQ(request["query"].size(), 5u);
    const std::map<std::string, std::string> expected = {
        {"software", "archicad"}, {"brand", "a&b"}, {"plugin", "1.2.3"}, {"version", version}, {"platform", "linux"}};
    EXPECT_EQ(query, expected);
    EXPECT_EQ(JsonText(request["parts"]), JsonText(ParseJson(R"([
        ["items[0][name]", "Wall A"], ["items[0][internal_id]", "11"], ["items[0][guid]", "g-11"],
        ["items[0][type]", "sandwich"], ["items[0][version]", "3"],
        ["items[1][name]", "Brick \u010d"], ["items[1][internal_id]", "21"], ["items[1][guid]", "g-21"],
        ["items[1][type]", "building_material"], ["items[1][version]", "5"],
        ["items[2][name]", "Plain"], ["items[2][internal_id]", "22"], ["items[2][guid]", ""],
        ["items[2][type]", "building_material"], ["items[2][version]", ""]])")));
    std::lock_guard<std::mutex> lock(Host().lock);
    const std::vector<std::pair<TAttributeType, int>> listed = {{AttributeType_Sandwich, 0x8000},
                                                                {AttributeType_BuildingMaterial, 0x8000}};
    EXPECT_EQ(Host().listCalls, listed);
    EXPECT_EQ(Host().threads, std::set<uint64_t>{CUtils::GetCurrentThreadId()});
}

TEST_F(ItemVersionCheckTest, ReportedItemsAreDetailedStoredAndOfferedToTheUser)
{
    SetScenario(R"({
        "versions": {"body": {"items": [
            {"type": "sandwich", "internal_id": "11", "guid": "g-11", "name": "Wall A", "version": "9"},
            {"type": "pen", "internal_id": "1", "guid": "p-1", "name": "Pen", "version": "4"},
            {"type": "nothing", "internal_id": "x", "name": "X"}]}},
        "details": {"body": {"items": [
            {"type": "sandwich", "internal_id": "11", "guid": "g-11", "name": "Wall \u010d", "version": "9"}]}}})");
    for (const bool mainThread : {false, true})
    {
        SCOPED_TRACE(mainThread ? "host calls on the main thread" : "host calls on the checker's thread");
        fs::remove(m_log);
        fs::remove(m_dir.File("module/standin_bridge.log"));
        UserInterface::Reset();
        UserInterface::ScriptAnswer({true, L""});
        Start(mainThread);
        // Once the pen's stored user data does not read (a cut copy): the version checked is
        // not stored over it as a document of that version alone.
        const std::string cut = "<KorvexUserData><Properties><Unique><checked_version>1</checked_version>";
        if (mainThread)
        {
            std::lock_guard<std::mutex> guard(Host().lock);
            Host().userData["1"] = cut;
        }
        m_addon->ProjectOpened();
        ASSERT_TRUE(PumpUntilCheckEnded());

        const std::vector<Json::Value> requests = Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1]["phase"].asString(), "details");
        // Only the item with details goes out; the pen's are null.
        EXPECT_EQ(JsonText(requests[1]["parts"]), JsonText(ParseJson(R"([
            ["items[0][details]", "{\"id\":\"11\",\"layers\":[1,2]}\n"], ["items[0][internal_id]", "11"],
            ["items[0][name]", "Wall A"], ["items[0][guid]", "g-11"], ["items[0][type]", "sandwich"]])")));
        EXPECT_EQ(Host().CheckedVersion("11"), "9");
        if (mainThread)
        {
            std::lock_guard<std::mutex> guard(Host().lock);
            EXPECT_EQ(Host().userData["1"], cut);
        }
        else
        {
            EXPECT_EQ(Host().CheckedVersion("1"), "4");
        }
        EXPECT_EQ(Host().detailsFlags, (std::vector<int>{7, 7}));

        const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, UserInterface::Kind::YesNoBox);
        EXPECT_EQ(shown[0].text, StringUtils::FormatWString(
                                     LocalizationManager::GetW(LocalizedStringCode::STR_NEW_VERSIONED_ITEMS_AVAILABLE),
                                     std::wstring(L"Wall \u010d")));
        EXPECT_EQ(shown[0].title, LocalizationManager::GetW(LocalizedStringCode::STR_MATERIAL_DIALOG_TITLE));
        // Yes opened the data-verification tool.
        EXPECT_NE(ReadFileBytes(m_dir.File("module/standin_bridge.log")).find(" tool=[tools/data-verification] "),
                  std::string::npos);
        const bool onMain = Host().threads == std::set<uint64_t>{CUtils::GetCurrentThreadId()};
        EXPECT_EQ(onMain, mainThread);
        m_addon.reset();
    }
}

TEST_F(ItemVersionCheckTest, FailedOrEmptyAnswersReportNothing)
{
    struct Case
    {
        const char* name;
        std::string scenario;
        bool refused;   // the service's address refuses connections
        size_t requests; // seen by the service
    };
    const Case cases[] = {
        {"status 500", R"({"versions": {"status": 500, "body": {"items": [{"type": "sandwich", "internal_id": "11"}]}}})",
         false, 1},
        {"not JSON", R"({"versions": {"body": "{\"items\": ["}})", false, 1},
        {"no item with details", R"({"versions": {"body": {"items": [{"type": "pen", "internal_id": "404"}]}}})",
         false, 1},
        {"refused", "{}", true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_log);
        SetScenario(c.scenario);
        UserInterface::Reset();
        LoggerTestAccess::CaptureConsole();
        Start(false, "b1", true, 0, c.refused ? KorvexTest::ClosedLoopbackAddress() : "");
        m_addon->ProjectOpened();
        ASSERT_TRUE(PumpUntilCheckEnded());
        EXPECT_EQ(Requests().size(), c.requests);
        EXPECT_TRUE(UserInterface::GetShownRequests().empty());
        EXPECT_EQ(Count(LoggerTestAccess::Console(), "Periodic data checker network failure"), c.refused ? 1u : 0u);
        m_addon.reset();
    }
}

TEST_F(ItemVersionCheckTest, PeriodicChecksRunWhileTheHostIsActiveAndTheBrowserHidden)
{
    Start(false, "b1", true, 1);
    m_addon->ProjectOpened();
    ASSERT_TRUE(PumpUntilRequests(1));
    ASSERT_TRUE(PumpUntilCheckEnded());

    // A period later, with the host's window active.
    g_now += 1500000;
    ASSERT_TRUE(PumpUntilRequests(2));
    ASSERT_TRUE(PumpUntilCheckEnded(g_now - 1));

    // Another window active: nothing, until the host's is again.
    void* other = WindowSystem::Create(0, nullptr, L"Other", true);
    WindowSystem::SetActive(other);
    g_now += 1500000;
    Settle(2500);
    EXPECT_EQ(Requests().size(), 2u);
    WindowSystem::SetActive(m_mainWindow);
    ASSERT_TRUE(PumpUntilRequests(3));
    ASSERT_TRUE(PumpUntilCheckEnded(g_now - 1));

    // The browser shown: no periodic check, but a forced one.
    ASSERT_EQ(m_addon->ExecuteAddonCommand(Korvec::CommandPalette), 0);
    ASSERT_TRUE(m_addon->IsAddonRunning());
    g_now += 1500000;
    Settle(2500);
    EXPECT_EQ(Requests().size(), 3u);
    g_now += QuarterHour;
    ForceCheck();
    EXPECT_TRUE(PumpUntilRequests(4));
}

TEST_F(ItemVersionCheckTest, PendingForcedCheckIsForgottenWhenTheProjectGoesAway)
{
    struct Case
    {
        const char* name;
        std::function<void(AddonBase&)> action;
        size_t collections; // runs of the listener's collection on the main thread
    };
    const Case cases[] = {
        {"kept", [](AddonBase&) {}, 2},
        {"no listener", [](AddonBase& addon) { addon.CheckForNewItemsVersion(nullptr); }, 1},
        {"project closed", [](AddonBase& addon) { addon.ProjectClosed(); }, 1},
        {"focus lost", [](AddonBase& addon) { addon.ProjectLostFocus(); }, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoggerTestAccess::CaptureConsole();
        Start(true);
        // The first check waits for the main thread to collect the items...
        m_addon->ProjectOpened();
        pollfd entry = {m_addon->GetMessageWindowDescriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 60000), 1);
        // ...while a second one is forced and perhaps forgotten.
        ForceCheck();
        c.action(*m_addon);
        const auto collections = [] { return Count(LoggerTestAccess::Console(), "HandleUserMessage command: 14 res: 0"); };
        ASSERT_TRUE(PumpUntilCheckEnded());
        ASSERT_TRUE(PumpUntil(*m_addon, [&] { return collections() >= c.collections; }));
        Settle(500);
        EXPECT_EQ(collections(), c.collections);
        m_addon.reset();
    }
}

TEST_F(ItemVersionCheckTest, DeletingTheAddonEndsARequestTheServiceHolds)
{
    SetScenario(R"({"hold": true})");
    const int threadsBefore = ThreadCount();
    Start();
    m_addon->ProjectOpened();
    ASSERT_TRUE(PumpUntilRequests(1));
    // The request's own time-out is a minute: a deletion that waited it out takes that long,
    // one that ended the request takes no time a loaded machine could stretch to half of it.
    {
        auto deleted = std::async(std::launch::async, [this] { m_addon.reset(); });
        EXPECT_EQ(deleted.wait_for(KorvexTest::Patient(std::chrono::seconds(30))), std::future_status::ready)
            << "deleting the add-on waits for the request the service holds";
    }
    // A joined thread leaves the process's task list a moment after its join returns.
    int threads = ThreadCount();
    for (int attempt = 0; attempt < 3000 && threads > threadsBefore; ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threads = ThreadCount();
    }
    EXPECT_EQ(threads, threadsBefore);
}
// After StopServices no listener call of the checker is under way: a collection the host
// is still in when the stop comes ends before the stop returns.
TEST_F(ItemVersionCheckTest, StopServicesWaitsForAListenerCallUnderWay)
{
    class HeldListener : public MProjectItemsVersionListener
    {
    public:
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::atomic<bool> stopReturned{false};
        std::atomic<bool> endedAfterStop{false};

        void GetProjectItems(std::vector<TProjectItem>&) override
        {
            std::unique_lock<std::mutex> guard(lock);
            entered = true;
            changed.notify_all();
            changed.wait(guard, [this] { return released; });
            endedAfterStop = stopReturned.load();
        }
        int GetItemsDetails(std::vector<TProjectItemUpdate>&) override { return 1; }
        void NewItemsVersionsAvailable(std::vector<TProjectItemUpdate>&) override {}
    } listener;

    Start(false);
    m_addon->CheckForNewItemsVersion(&listener);
    {
        std::unique_lock<std::mutex> guard(listener.lock);
        ASSERT_TRUE(listener.changed.wait_for(guard, KorvexTest::Patient(std::chrono::seconds(60)), [&] { return listener.entered; }));
    }
    auto stop = std::async(std::launch::async,
                           [&]
                           {
                               m_addon->StopServices();
                               listener.stopReturned = true;
                           });
    // A stop that does not wait for the call returns at once; one that waits is still
    // waiting when the host lets the call go.
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "StopServices returned while the checker's listener call was under way";
    {
        std::lock_guard<std::mutex> guard(listener.lock);
        listener.released = true;
    }
    listener.changed.notify_all();
    stop.get();
    EXPECT_FALSE(listener.endedAfterStop);
    m_addon.reset();
}
} // namespace
