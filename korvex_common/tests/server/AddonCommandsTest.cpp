// The host's commands and events on the add-on: tool pages opened in the stand-in
// bridge ("Korvex Tools.exe" beside the module), the settings reload and the plug-in
// restart, the browser window brought forward and closed, project and selection events
// waking the status long polls, and the user asked for credentials on the main thread.
#include "Addon/AddOnLogic.h"
#include "Addon/AddonCommand.h"
#include "Addon/PluginManager.h"
#include "CUtils.h"
#include "KorvexBuiltPaths.h"
#include "text/LocalizationManager.h"

#include "AddonTestFixture.h"
#include "ConfigTestHelpers.h"
#include "JsonTestSupport.h"
#include "LocalizationTestAccess.h"
#include "LoggerTestAccess.h"

#include <cerrno>
#include <csignal>
#include <sqlite3.h>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace
{
namespace fs = std::filesystem;
using KorvexTest::ParseJson;
using KorvexTest::ReadFileBytes;
using ServerTest::Curl;

// Signal 0 delivers nothing and only makes the system check the target. ESRCH is the one error
// that means the process is gone; EPERM, for example, comes from a process that exists but may not
// be signalled.
bool ProcessExists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Waits (bounded) until the predicate holds.
template <typename Done> bool Eventually(Done done)
{
    // At most 1000 rounds of 20 ms, about 20 seconds. The predicate is tried before each sleep, so
    // a condition that already holds costs no wait.
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The predicate runs once more here, also after it has ended the loop, so it must be
    // repeatable and its condition must last. A predicate that sends a request sends one more.
    return done();
}

// The texts of the credentials question in a localisation database (Czech first).
void WriteCredentialTexts(const std::string& path)
{
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper; the calling SetUp goes on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The single language row gets id 1 from AUTOINCREMENT, and each string row refers to it by
    // that 1. The proxy text holds {0} twice, so the tests see that each occurrence is replaced.
    const char* const sql =
        "CREATE TABLE language (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, full_code TEXT, short_code TEXT, "
        "display_name TEXT, windows_id integer, osx_id TEXT);"
        "CREATE TABLE string (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, language integer, "
        "value TEXT NOT NULL, approved integer);"
        "INSERT INTO language (full_code, short_code, display_name, windows_id, osx_id) VALUES "
        "('cs-CZ', 'cs', 'Cestina', 5, 'cs');"
        "INSERT INTO string (key, language, value, approved) VALUES "
        "('PROXY_AUTHENTIZATION_REQUIRED', 1, 'Proxy {0} asks ({0}).', 1),"
        "('SERVER_AUTHENTICATION_REQUIRED', 1, 'Server {0} asks.', 1),"
        "('STR_REALM', 1, 'Realm: {0}', 1), ('INVALID_CREDENTIALS', 1, 'Refused.', 1),"
        "('ILLEGAL_USERNAME', 1, 'Bad name.', 1), ('ILLEGAL_PASSWORD', 1, 'Bad password.', 1),"
        "('STR_LOGIN_TITLE', 1, 'Login', 1);";
    char* error = nullptr;
    // The message is null when the script succeeds, and a null char pointer must not be streamed,
    // hence the empty text instead.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error != nullptr ? error : "");
    // The message was allocated by sqlite3_exec and belongs to the caller; freeing null does
    // nothing.
    sqlite3_free(error);
    sqlite3_close(db);
}

// Puts a bridge, its settings and the helper programs beside the module before a test calls Start.
// Logic, Request, Poll and PluginNames need the add-on that Start makes, while BridgeLog just
// reads a file.
class AddonCommandsTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        // Must come first: it creates the module folder that the links and files below go into.
        AddonTest::SetUp();
        m_settings = std::make_unique<KorvexTest::ServedSettings>(m_dir.File("config.ini"), "[Korvex]\nlang=cs\n");
        // After the settings, which set the logger up as they say.
        LoggerTestAccess::CaptureConsole();
        fs::create_symlink(KORVEX_STANDIN_BRIDGE, Module("Korvex Tools.exe"));
        // The bridge without its browser: these tests need no display.
        KorvexTest::WriteFileBytes(Module("standin_bridge.json"), "{\"browser\": false}");
        fs::create_symlink(KORVEX_CRADLERUN, Module("Cradlerun"));
        fs::create_symlink(KORVEX_PLUGIN_PROBE, Module("PluginProbe"));
    }

    void TearDown() override
    {
        // The add-on ends first, while the settings and the log capture it ran with are still in
        // place. The base then resets the user interface.
        m_addon.reset();
        m_settings.reset();
        LoggerTestAccess::Drop();
        AddonTest::TearDown();
    }

    std::string Module(const std::string& name) const { return m_dir.File("module/" + name); }

    // The add-on serving; host calls on the workers unless asked.
    void Start(bool runHostCallsOnMainThread = false)
    {
        // The thread that calls this becomes the add-on's main thread, so Start belongs on the
        // test thread.
        m_addon = MakeAddon(runHostCallsOnMainThread);
        // The address ends with a slash, so request paths are given without a leading one.
        m_base = Serve(*m_addon);
    }

    CAddOnLogic& Logic() { return *m_addon->GetAddOnLogic(); }
    std::string BridgeLog() const { return ReadFileBytes(Module("standin_bridge.log")); }
    bool BridgeLogHas(const std::string& text) const
    {
        // The bridge is a process of its own and may write its line after the command has
        // returned, so the log is read again until the text shows up.
        return Eventually([&] { return BridgeLog().find(text) != std::string::npos; });
    }

    // One request with the token (made once: a new browser token ends the old one).
    ServerTest::CurlResult Request(const std::vector<std::string>& arguments, const std::string& path)
    {
        // Nothing guards the token, because the tests have no more than one Request under way at a
        // time, even when it runs on another thread.
        if (m_token.empty())
            m_token = m_addon->GenerateCEFAccessToken();
        std::vector<std::string> argv = {"-H", std::string(AddonBase::AccessTokenHeader) + ": " + m_token};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The address goes last, after the caller's own curl options.
        argv.push_back(m_base + path);
        return Curl(argv);
    }

    // The browser's next event ("KeepAlive" when none comes).
    std::string Poll()
    {
        // The short timeout keeps a poll without an event from holding the test up: it comes back
        // with "KeepAlive" after about 300 ms.
        Logic().SetListenTimeoutMs(300);
        return Request({"-H", std::string(CAddOnLogic::CommandHeader) + ": IPC_LISTEN"}, "cef").output;
    }

    // The answer is a JSON object keyed by plug-in name. JsonCpp returns member names sorted, so
    // the tests can compare whole lists without caring about the order in which plug-ins were
    // found.
    std::vector<std::string> PluginNames() { return ParseJson(Request({}, "plugin").output).getMemberNames(); }

    std::unique_ptr<KorvexTest::ServedSettings> m_settings;
    // Declared after the settings, so it is also destroyed before them, the same order as in
    // TearDown.
    std::unique_ptr<KorvexTest::TestAddon> m_addon;
    std::string m_base;
    std::string m_token;
};

// The command that stands for none returns -1 and leaves its log scope without a finishing line,
// which tells it apart from a command that ran and returned 0.
TEST_F(AddonCommandsTest, NoCommandLogsOnlyItsStartAndOpensNothing)
{
    Start();
    EXPECT_EQ(m_addon->ExecuteAddonCommand(Korvec::CommandNone), -1);
    const std::string log = LoggerTestAccess::Console();
    EXPECT_NE(log.find("SCOPE Started ExecuteAddonCommand 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("SCOPE FINISHED ExecuteAddonCommand 0"), std::string::npos) << log;
    EXPECT_EQ(BridgeLog(), "");
    // A queued event would come out of this poll, so "KeepAlive" shows that the browser was told
    // nothing.
    EXPECT_EQ(Poll(), "KeepAlive");
}

TEST_F(AddonCommandsTest, CommandsOpenTheirToolPagesInTheBridge)
{
    Start();
    // Without a bridge the command starts one on its page.
    ASSERT_EQ(m_addon->ExecuteAddonCommand(Korvec::CommandPalette), 0);
    // The log is read without waiting: the test counts on the started bridge having written its
    // line by the time the command returns.
    EXPECT_NE(BridgeLog().find(" tool=[palette] "), std::string::npos) << BridgeLog();
    EXPECT_TRUE(m_addon->IsAddonRunning());

    struct Case
    {
        // A plain number cast to the command type below, so that values without an entry can be
        // passed too.
        int32_t id;
        std::string tool;
    };
    // Each id must arrive as its tool path: 841541, for example, gives the line "event
    // tool=[ravelcourt/settings] event=[open tool]", and 12345 gives the same line with empty
    // brackets, still with result 0.
    const Case cases[] = {
        {841541, "ravelcourt/settings"},
        {7456785, "client://setting/offline"},
        {45849363, "tools/wind-load"},
        {12345, ""}, // outside the table: the empty path
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(m_addon->ExecuteAddonCommand(static_cast<Korvec::AddonCommand>(c.id)), 0);
        // From the second command on the running bridge is sent an event instead of being started,
        // so its line has to be waited for.
        EXPECT_TRUE(BridgeLogHas("event tool=[" + c.tool + "] event=[open tool]\n"));
        EXPECT_NE(LoggerTestAccess::Console().find("SCOPE FINISHED ExecuteAddonCommand " + std::to_string(c.id)),
                  std::string::npos);
    }
    // A custom command carries the tool path itself, which also takes the place of the number in
    // the log scope.
    EXPECT_EQ(m_addon->ExecuteAddonCustomCommand("tools/x"), 0);
    EXPECT_TRUE(BridgeLogHas("event tool=[tools/x] event=[open tool]\n"));
    EXPECT_NE(LoggerTestAccess::Console().find("SCOPE Started ExecuteAddonCommand tools/x"), std::string::npos);
    // One bridge served them all.
    const std::string log = BridgeLog();
    // The first and the last match share a position when the text occurs no more than once; a
    // second bridge would have added a start line and set them apart.
    EXPECT_EQ(log.find("started "), log.rfind("started "));
}

TEST_F(AddonCommandsTest, SettingsReloadReachesTheBrowserWithoutStartingIt)
{
    Start();
    EXPECT_EQ(m_addon->ExecuteAddonCommand(Korvec::CommandReloadConfig), 0);
    // The command ran before this poll began, so the event has to be kept until the browser
    // listens. The next poll gets "KeepAlive", because taking the event removes it.
    EXPECT_EQ(Poll(), "tool=reload&event=config");
    EXPECT_EQ(Poll(), "KeepAlive");
    EXPECT_EQ(BridgeLog(), "") << "no browser was started";

    // A new language reloads the texts, and the browser its settings.
    const std::string other = LocalizationManager::GetLang(nullptr).short_code == "de" ? "en" : "de";
    // The body is the bare language code. It was picked to differ from the current one, since
    // posting the current language is the case without an event checked below.
    EXPECT_EQ(Request({"--data-binary", other}, "localization").status, 200);
    EXPECT_EQ(Poll(), "tool=reload&event=config");
    // The same language again changes nothing.
    EXPECT_EQ(Request({"--data-binary", other}, "localization").status, 200);
    EXPECT_EQ(Poll(), "KeepAlive");
}

TEST_F(AddonCommandsTest, PluginRestartScansTheFoldersAgain)
{
    Start();
    // The PluginProbe link is already in the folder, but it is not listed as a plug-in.
    ASSERT_EQ(PluginNames(), std::vector<std::string>{});
    const auto copyPlugin = [&](const std::string& name)
    {
        // One library is copied under different names. The listed name comes from the file name,
        // so Plugin_Early.so shows up as "Early".
        fs::copy_file(std::string(KORVEX_TEST_PLUGIN_DIR) + "/Plugin_VersionsOld.so", Module("Plugin_" + name + ".so"));
    };
    copyPlugin("Early");
    EXPECT_EQ(m_addon->ExecuteAddonCommand(Korvec::CommandRestartPlugins), 0);
    // The scan may still be running when the command returns, so the list is requested until it
    // fits.
    EXPECT_TRUE(Eventually([&] { return PluginNames() == std::vector<std::string>{"Early"}; }));

    // Settings that need a restart restart the scan too; others do not.
    copyPlugin("Late");
    EXPECT_EQ(Request({"--data-binary", R"({"clientdownload":"0"})"}, "config").status, 200);
    // That something does not happen cannot be waited for, so an unwanted scan is given 300 ms to
    // show itself. Plugin_Late.so is already in the folder and would be found by one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(PluginNames(), std::vector<std::string>{"Early"});
    EXPECT_EQ(Request({"--data-binary", R"({"build_type":"beta"})"}, "config").status, 200);
    // This change does cause a scan, which finds the file that has been there since before the
    // previous request.
    EXPECT_TRUE(Eventually([&] { return PluginNames() == std::vector<std::string>{"Early", "Late"}; }));
}

TEST_F(AddonCommandsTest, BrowserWindowIsBroughtForwardOnTheMainThreadAndClosed)
{
    Start();
    // A window the bridge reported, behind another program's.
    void* bridgeWindow = WindowSystem::Create(CUtils::GetCurrentProcessID() + 100000, nullptr, L"Tools", true);
    // The offsets from the test's own process id make both windows belong to other processes, and
    // to two different ones.
    void* other = WindowSystem::Create(CUtils::GetCurrentProcessID() + 100001, nullptr, L"Other", true);
    WindowSystem::SetForeground(other);
    // Runs what is already queued for the main thread, so the change of foreground seen later
    // comes from ShowCefWindow.
    m_addon->DispatchWindowMessages();
    Logic().CEFWindowHandleObtained(bridgeWindow);

    // Called from another thread and joined before the check: the call returns without having
    // moved the window, and the work waits until the test thread pumps messages.
    std::thread([&] { m_addon->ShowCefWindow(); }).join();
    EXPECT_EQ(WindowSystem::GetForeground(), other) << "only the main thread brings it forward";
    ASSERT_TRUE(PumpUntil(*m_addon, [&] { return WindowSystem::GetForeground() == bridgeWindow; }));

    // A running bridge is asked to exit and ends.
    m_addon->CloseCefWindow(); // none runs yet: nothing happens
    ASSERT_EQ(m_addon->ExecuteAddonCommand(Korvec::CommandSetting), 0);
    const std::string log = BridgeLog();
    // Adding 4 skips the text "pid ", and atoi stops at the first character that is not a digit.
    const pid_t pid = std::atoi(log.c_str() + log.find("pid ") + 4);
    // A pid of 0 must not go further: kill would take it as the test's own process group, which
    // exists throughout the wait below.
    ASSERT_GT(pid, 0);
    m_addon->CloseCefWindow();
    EXPECT_NE(BridgeLog().find("event event=[exit] code=[0]"), std::string::npos);
    // The exit line is logged before the process is really gone, so its end is waited for
    // separately.
    EXPECT_TRUE(Eventually([&] { return !ProcessExists(pid); }));
    EXPECT_FALSE(m_addon->IsAddonRunning());
}

TEST_F(AddonCommandsTest, ProjectAndSelectionEventsWakeTheLongPolls)
{
    Start();
    struct Case
    {
        const char* name;
        std::function<void(AddonBase&)> event;
        const char* changed; // the counters the waiting poll is answered
    };
    // The cases build on one another and their order matters, as the counters keep rising: the
    // settings event takes pens and properties to 1, opening to 2 and closing to 3, while
    // selection stays at 1 until the last case.
    const Case cases[] = {
        {"selection", [](AddonBase& a) { a.SelectionChanged(nullptr); }, R"({"selection":1})"},
        {"settings", [](AddonBase& a) { a.ProjectSettingsChanged(true); }, R"({"pens":1,"properties":1})"},
        {"opened", [](AddonBase& a) { a.ProjectOpened(); }, R"({"pens":2,"properties":2})"},
        {"closed", [](AddonBase& a) { a.ProjectClosed(); }, R"({"pens":3,"properties":3})"},
        {"selection again", [](AddonBase& a) { a.SelectionChanged(&a); }, R"({"selection":2})"},
    };
    Json::Value known = ParseJson(R"({"selection":0,"properties":0,"pens":0})");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The poll before is done with first: it counts as parked until its worker lets it go,
        // which may be after curl has its answer.
        ASSERT_TRUE(ServerTest::ParkedCountReaches(*m_addon, 0));
        const std::string body = KorvexTest::JsonText(known);
        // The request blocks until an event answers it, so it runs on another thread while the
        // test thread raises the event.
        auto waiting = std::async(std::launch::async, [&] { return Request({"--data-binary", body}, "event"); });
        // The event comes once the poll waits: one that came before would be a change it
        // knows (a 0 it sends follows the current counter).
        ASSERT_TRUE(ServerTest::ParkedCountReaches(
            *m_addon, 1,
            [&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        c.event(*m_addon);
        const Json::Value changed = ParseJson(waiting.get().output);
        EXPECT_EQ(changed, ParseJson(c.changed));
        // The answer holds just the counters that changed. They are merged into the known ones, so
        // the next poll sends current values and waits instead of being answered at once: after
        // the first case it sends selection 1 with the other two still 0.
        for (const std::string& key : changed.getMemberNames())
            known[key] = changed[key];
    }
}

TEST_F(AddonCommandsTest, EventsWithoutAStatusHandlerDoNothing)
{
    auto addon = std::make_unique<KorvexTest::TestAddon>(false);
    // Has to be set before InitAddon, which asks the host for its status handler.
    addon->statusHandler = [](AddonBase&) -> StatusHandlerBase* { return nullptr; };
    addon->InitAddon(nullptr, "archicad", "b1", "", false);
    // Without this precondition the calls below would not exercise the case of a missing handler.
    ASSERT_EQ(addon->GetStatusHandler(), nullptr);
    EXPECT_NO_THROW(addon->SelectionChanged(nullptr));
    EXPECT_NO_THROW(addon->ProjectSettingsChanged(false));
    EXPECT_NO_THROW(addon->ProjectOpened());
    EXPECT_NO_THROW(addon->ProjectClosed());
}

// ---- Credentials --------------------------------------------------------------------------

class CredentialsTest : public AddonCommandsTest
{
protected:
    // The texts are loaded before the add-on starts, and the add-on is told to make its host calls
    // on the main thread, which the worker test below depends on.
    void SetUp() override
    {
        AddonCommandsTest::SetUp();
        WriteCredentialTexts(Module("zentrak_loc.db"));
        // Takes the folder, not the database file written just above.
        LocalizationManagerTestAccess::LoadFrom(m_dir.File("module"));
        Start(true);
    }

    // Answers every question with jan's credentials, noting the message and the thread.
    void AnswerAsJan()
    {
        m_addon->credentials = [this](const std::wstring& message, WebAuthenticator::TLastError lastError,
                                      std::wstring& user, std::wstring& password)
        {
            // The question may be asked on one thread while the list is read on another.
            std::lock_guard<std::mutex> lock(m_askedLock);
            m_asked.push_back({message, lastError, CUtils::GetCurrentThreadId()});
            // The question is noted before it is refused, so refusals count in Asked() as well.
            if (message.find(L"refused.test") != std::wstring::npos)
                return false;
            user = L"jan";
            password = L"p\u00e1ss";
            return true;
        };
    }

    struct Question
    {
        std::wstring message;
        WebAuthenticator::TLastError lastError;
        uint64_t thread;
    };

    // Returns a copy made under the lock, so callers can look through it without holding the lock.
    std::vector<Question> Asked()
    {
        std::lock_guard<std::mutex> lock(m_askedLock);
        return m_asked;
    }

    // The tests ask through the authenticator interface that the add-on itself implements.
    WebAuthenticator& Authenticator() { return *m_addon; }

    std::mutex m_askedLock;
    std::vector<Question> m_asked;
};

TEST_F(CredentialsTest, TheQuestionNamesTargetRealmAndThePreviousFailure)
{
    AnswerAsJan();
    using E = WebAuthenticator::TLastError;
    struct Case
    {
        bool proxy;
        std::wstring realm;
        E lastError;
        std::wstring message;
    };
    // The message is the target line, then the realm line if there is a realm, then a blank line
    // and the text for the last failure. A first request has no failure text and ends after the
    // blank line. The braces in the realm "Intranet {0}" must come through untouched, not be
    // filled in a second time.
    const Case cases[] = {
        {true, L"", E::FirstRequest, L"Proxy gate:3128 asks (gate:3128).\n\n"},
        {false, L"R", E::RefusedByServer, L"Server gate:3128 asks.\nRealm: R\n\nRefused."},
        {false, L"", E::UserRejected, L"Server gate:3128 asks.\n\nBad name."},
        {true, L"Intranet {0}", E::PasswordRejected, L"Proxy gate:3128 asks (gate:3128).\nRealm: Intranet {0}\n\nBad password."},
    };
    for (const Case& c : cases)
    {
        std::wstring user, password;
        EXPECT_TRUE(Authenticator().GetCredentialsForRealm(L"gate:3128", c.proxy, c.realm, c.lastError, user, password));
        // Fatal on purpose: back() on an empty list would be undefined.
        ASSERT_FALSE(Asked().empty());
        EXPECT_EQ(Asked().back().message, c.message);
        EXPECT_EQ(Asked().back().lastError, c.lastError);
        EXPECT_EQ(user, L"jan");
        EXPECT_EQ(password, L"p\u00e1ss");
    }
}

TEST_F(CredentialsTest, WorkersAskOnTheMainThreadAndTheBrowserGetsTheAnswer)
{
    AnswerAsJan();
    std::wstring user, password;
    auto answer = std::async(std::launch::async, [&]
                             { return Authenticator().GetCredentialsForRealm(L"site.test", false, L"", {}, user, password); });
    // The worker waits for an answer that this thread has to give, so messages are pumped until
    // the future is ready. Calling get() straight away would leave both waiting for each other.
    // User and password are read only after get(), when the worker has finished writing them.
    ASSERT_TRUE(PumpUntil(*m_addon, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(user, L"jan");
    ASSERT_EQ(Asked().size(), 1u);
    EXPECT_EQ(Asked()[0].thread, CUtils::GetCurrentThreadId());

    // The browser's question comes in on a worker.
    const std::string command = std::string(CAddOnLogic::CommandHeader) + ": IPC_AUTHENTICATE";
    // Runs the request on another thread and pumps meanwhile, for the same reason. The -i option
    // keeps the response head in the output, from which the status is parsed.
    const auto authenticate = [&](const std::string& resource)
    {
        auto result = std::async(std::launch::async, [&]
                                 { return Request({"-i", "-H", command, "-F", "resource=" + resource}, "cef"); });
        EXPECT_TRUE(PumpUntil(*m_addon, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return ServerTest::ParseHttpAnswer(result.get().output);
    };
    const ServerTest::HttpAnswer granted = authenticate("http://intranet.test/");
    EXPECT_EQ(granted.status, 200);
    // Values are percent-encoded as UTF-8: U+00E1 in the password becomes the bytes C3 A1.
    EXPECT_EQ(granted.body, "username=jan&password=p%C3%A1ss");
    // A refusal by the host becomes an answer without content, not an error.
    EXPECT_EQ(authenticate("http://refused.test/").status, 204);
    // One question each for site.test, intranet.test and refused.test.
    EXPECT_EQ(Asked().size(), 3u);

    // A stopping add-on asks nobody.
    m_addon->StopConcurrentServices();
    auto stopped = std::async(std::launch::async, [&]
                              { return Authenticator().GetCredentialsForRealm(L"late.test", false, L"", {}, user, password); });
    // Nobody pumps here: the call has to come back on its own, without waiting for the main
    // thread.
    EXPECT_FALSE(stopped.get());
    EXPECT_EQ(Asked().size(), 3u);
}

TEST_F(CredentialsTest, WithoutAHostAnswerTheLibrarysDialogAsks)
{
    // No credentials callback is set in this test. The tab in the scripted entry separates the
    // user name from the password.
    UserInterface::ScriptCredentials({L"anna\tsecret", UserInterface::Ending::OkButton});
    UserInterface::ScriptCredentials({L"bob", UserInterface::Ending::CancelButton});
    std::wstring user, password;
    EXPECT_TRUE(Authenticator().GetCredentialsForRealm(L"site.test", false, L"R", {}, user, password));
    EXPECT_EQ(user, L"anna");
    EXPECT_EQ(password, L"secret");
    // A cancelled dialog counts as no answer even though a name had been typed.
    EXPECT_FALSE(Authenticator().GetCredentialsForRealm(L"site.test", false, L"R", {}, user, password));
    const std::vector<UserInterface::CredentialsRequest> requests = UserInterface::GetCredentialsRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].title, L"Login");
    EXPECT_EQ(requests[0].message, L"Server site.test asks.\nRealm: R\n\n");
    // The dialog belongs to the host window that MakeAddon created and passed to InitAddon.
    EXPECT_EQ(requests[0].parent, m_mainWindow);
}
} // namespace
