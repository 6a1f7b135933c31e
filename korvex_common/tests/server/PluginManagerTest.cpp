// The plug-in manager: the scan of the module folder and the shared plug-in folder
// (through PluginProbe), pending updates, the plug-in routes, and runs in the real
// Cradlerun over its pipes, with relaunches, start-up failures, the up-to-date gate and
// the plug-in server's fallback (a python3 fake on 127.0.0.1).
#include "Addon/AddOnLogic.h"
#include "Addon/LauncherProtocol.h"
#include "Addon/PluginManager.h"
#include "Addon/PluginPackage.h"
#include "CUtils.h"
#include "DLLExport/AddonExports.h"
#include "DLLExport/HTTPServerExports.h"
#include "KorvexBuiltPaths.h"
#include "Network/HTTPRequest.h"
#include "Network/MHTTPRequestHandler.h"
#include "Network/Socket.h"
#include "crypto/Sha.h"
#include "platform/FileSystem.h"
#include "platform/LibraryImports.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/SystemStrings.h"
#include "platform/UserInterface.h"

#include "HandedObjects.h"
#include "AddonTestFixture.h"
#include "HandMadeLibrary.h"
#include "BackgroundProcess.h"
#include "JsonTestSupport.h"
#include "LoggerTestAccess.h"
#include "NetworkTestSupport.h"
#include "ServerTestSupport.h"
#include "TestAccounts.h"
#include "TestSupport.h"
#include "Patience.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <json/value.h>
#include <json/writer.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Sets what the update check would (a friend of the manager).
class PluginManagerTestAccess
{
public:
    static void SetUpdatesChecked(PluginManager& manager, bool checked) { manager.m_updatesChecked = checked; }
    static bool UpdatesChecked(PluginManager& manager) { return manager.m_updatesChecked; }
    static bool UpToDate(PluginManager& manager, const std::wstring& name)
    {
        std::lock_guard<std::mutex> lock(manager.m_lock);
        return manager.m_plugins.at(name)->upToDate;
    }
    // One download of the record, as a run or the update check makes it.
    static bool Download(PluginManager& manager, const std::wstring& name, bool revert)
    {
        std::shared_ptr<PluginManager::PluginModule> record;
        {
            std::lock_guard<std::mutex> lock(manager.m_lock);
            record = manager.m_plugins.at(name);
        }
        std::lock_guard<std::timed_mutex> lock(record->lock);
        return record->DownloadPlugin(*manager.m_addon, manager.m_downloadUntested, revert);
    }
    static void SetUpToDate(PluginManager& manager, const std::wstring& name, bool upToDate)
    {
        std::lock_guard<std::mutex> lock(manager.m_lock);
        manager.m_plugins.at(name)->upToDate = upToDate;
    }
    // The state of a start-up thread made but not yet run (a loaded machine runs it late).
    static void HoldStartup(PluginManager& manager)
    {
        std::lock_guard<std::mutex> lock(manager.m_startupLock);
        manager.m_startupPending = true;
    }
    // The held start-up work runs.
    static void RunHeldStartup(PluginManager& manager) { manager.RestartStartupThread(); }
};

namespace
{
namespace fs = std::filesystem;
using KorvexTest::ParseJson;
using KorvexTest::N;
using KorvexTest::W;
using NetworkTest::WaitUntil;
using ServerTest::Curl;

std::string CompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string BuiltPlugin(const std::string& name)
{
    return std::string(KORVEX_TEST_PLUGIN_DIR) + "/Plugin_" + name + ".so";
}

// A copy of a built library that the loader reads the same but that has no section table.
std::string WithoutSections(const std::string& library)
{
    std::string bytes = KorvexTest::ReadFileBytes(library);
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    header.e_shoff = 0;
    header.e_shnum = 0;
    header.e_shstrndx = 0;
    std::memcpy(&bytes[0], &header, sizeof header);
    return bytes;
}

// The plug-in that needs its helper by "$ORIGIN/libhalfhelper.so", as the loader reads it.
std::string HalfOriginLibrary()
{
    std::string bytes =
        KorvexTest::ReadFileBytes(std::string(KORVEX_TEST_PLUGIN_DIR) + "/half_origin/Plugin_HalfOrigin.so");
    const std::string built = "@ORIGIN/libhalfhelper.so";
    const size_t at = bytes.find(built);
    if (at != std::string::npos)
        bytes[at] = '$';
    return bytes;
}

// An archive written by python's zipfile, of entries {name, bytes} or, fromFiles, {name,
// file whose bytes it holds}, in that order.
KorvexTest::CommandResult WriteArchive(const std::string& zip,
                                       const std::vector<std::pair<std::string, std::string>>& entries, bool fromFiles)
{
    std::vector<std::string> command = {"python3", "-c",
                                        "import sys, zipfile\n"
                                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                        "    for i in range(3, len(sys.argv), 2):\n"
                                        "        if sys.argv[2] == 'files': z.write(sys.argv[i + 1], sys.argv[i])\n"
                                        "        else: z.writestr(sys.argv[i], sys.argv[i + 1])",
                                        zip, fromFiles ? "files" : "bytes"};
    for (const auto& entry : entries)
        command.insert(command.end(), {entry.first, entry.second});
    return KorvexTest::RunCommand(command);
}

class PluginManagerTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        LoggerTestAccess::CaptureConsole();
        // The module folder holds the launcher and the probe, as the library's folder does.
        fs::create_symlink(KORVEX_CRADLERUN, Module("Cradlerun"));
        fs::create_symlink(KORVEX_PLUGIN_PROBE, Module("PluginProbe"));
        fs::create_directories(Shared(""));
    }

    void TearDown() override
    {
        m_addon.reset();
        LoggerTestAccess::Drop();
        AddonTest::TearDown();
    }

    std::string Module(const std::string& name) const { return m_dir.File("module/" + name); }
    std::string Shared(const std::string& name) const { return m_dir.File("root/Korvex/Plugin/" + name); }

    // A copy of a built plug-in under another name.
    static void Install(const std::string& built, const std::string& target)
    {
        fs::copy_file(built, target, fs::copy_options::overwrite_existing);
    }

    // The add-on with its server; its start-up work has ended when this returns. Without
    // an address the plug-in server is a closed loopback port.
    void Start(const std::string& serverAddress = "")
    {
        Launch(serverAddress);
        // The list waits for the start-up work.
        ASSERT_EQ(Get("plugin").status, 200);
    }

    // The same with its start-up work under way.
    void Launch(const std::string& serverAddress)
    {
        m_addon = std::make_unique<KorvexTest::TestAddon>();
        if (!serverAddress.empty())
            m_addon->pluginServer = serverAddress + "plugin/";
        m_mainWindow = WindowSystem::Create(0, nullptr, L"Host", true);
        m_addon->InitAddon(m_mainWindow, "archicad", "b1",
                           serverAddress.empty() ? "https://services.example/api/" : serverAddress.c_str(), false);
        m_base = Serve(*m_addon);
        m_token = {"-H", std::string(AddonBase::AccessTokenHeader) + ": " + m_addon->GenerateCEFAccessToken()};
    }

    PluginManager& Manager() { return *m_addon->GetPluginManager(); }

    // Another add-on on the same root (as in another host), its start-up work under way.
    std::unique_ptr<KorvexTest::TestAddon> AnotherAddon(const std::string& serverAddress)
    {
        auto addon = std::make_unique<KorvexTest::TestAddon>();
        addon->pluginServer = serverAddress + "plugin/";
        addon->InitAddon(WindowSystem::Create(0, nullptr, L"Other host", true), "archicad", "b1",
                         serverAddress.c_str(), false);
        return addon;
    }

    ServerTest::CurlResult Get(const std::string& path)
    {
        std::vector<std::string> arguments = m_token;
        arguments.push_back(m_base + path);
        return Curl(arguments);
    }

    // With options, curl's own come first (a later "--max-time" holds).
    ServerTest::CurlResult Post(const std::string& path, const std::string& body,
                                const std::vector<std::string>& options = {})
    {
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), m_token.begin(), m_token.end());
        arguments.insert(arguments.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                           body, m_base + path});
        return Curl(arguments);
    }

    Json::Value List() { return ParseJson(Get("plugin").output); }

    // A plug-in package of several entries, each {entry name, file whose bytes it holds}, in that order.
    std::string PackageOf(const std::vector<std::pair<std::string, std::string>>& entries)
    {
        const std::string zip = m_dir.File("pkg-" + std::to_string(++m_packages) + ".zip");
        const KorvexTest::CommandResult made = WriteArchive(zip, entries, true);
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return zip;
    }

    // A file of the test's own with these bytes.
    std::string Bytes(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_dir.File("bytes-" + name);
        KorvexTest::WriteFileBytes(path, bytes);
        return path;
    }

    std::unique_ptr<KorvexTest::TestAddon> m_addon;
    std::string m_base;
    std::vector<std::string> m_token;
    int m_packages = 0;
};

TEST_F(PluginManagerTest, WithNoPluginsTheListIsEmptyAndAnUnknownNameIsNotFound)
{
    Start();
    EXPECT_EQ(Get("plugin").output, "{}");
    const ServerTest::CurlResult unknown = Get("plugin/x");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.output, "");
}

TEST_F(PluginManagerTest, TheScanTakesPluginFilesByNameAndPrefersTheModuleFolder)
{
    Install(BuiltPlugin("VersionsOld"), Module("Plugin_A.so"));
    Install(BuiltPlugin("VersionsNew"), Module("Plugin_A.B.so"));
    Install(BuiltPlugin("VersionsNew"), Module("MyPlugin_A.so"));
    // Never probed: were they, a later "A" would replace the module folder's first one.
    Install(BuiltPlugin("VersionsNew"), Module("Plugin_A.log"));
    Install(BuiltPlugin("VersionsNew"), Module("Plugin_A.zip"));
    Install(BuiltPlugin("VersionsNew"), Module("Other.so"));
    Install(BuiltPlugin("VersionsNoEntry"), Module("Plugin_NoEntry.so"));
    KorvexTest::WriteFileBytes(Module("Plugin_Garbage.so"), "no library");
    Install(BuiltPlugin("VersionsNew"), Shared("Plugin_A.so"));
    Install(BuiltPlugin("VersionsNone"), Shared("Plugin_Shared.so"));
    Start();

    const Json::Value list = List();
    EXPECT_EQ(list.getMemberNames(), (std::vector<std::string>{"A", "A.B", "MyPlugin_A", "Shared"}));
    const Json::Value& a = list["A"];
    EXPECT_EQ(a["file"].asString(), Module("Plugin_A.so"));
    EXPECT_EQ(a["name"].asString(), "A");
    EXPECT_EQ(a["product_version"]["major"].asInt(), 1);
    EXPECT_EQ(a["revision"].asString(), "r1");
    EXPECT_EQ(a["status"].asString(), "not yet started");
    EXPECT_FALSE(a.isMember("pid"));
    EXPECT_TRUE(a["hello"].isNull());
    EXPECT_EQ(list["Shared"]["file"].asString(), Shared("Plugin_Shared.so"));

    const std::string log = LoggerTestAccess::Console();
    EXPECT_NE(log.find("Plugin available A 1.2.3 file " + Module("Plugin_A.so")), std::string::npos) << log;
    EXPECT_NE(log.find("Shared plugin available Shared 0.0.0 file " + Shared("Plugin_Shared.so")), std::string::npos);
    EXPECT_EQ(log.find("Shared plugin available A "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to open library (" + Module("Plugin_Garbage.so") + ") err "), std::string::npos);
    for (const char* never : {"Plugin_A.log", "Plugin_A.zip", "Other.so", "Plugin_NoEntry"})
        EXPECT_EQ(log.find(never), std::string::npos) << never;
    // The single plug-in's route answers its status.
    const ServerTest::CurlResult single = Get("plugin/A.B");
    ASSERT_EQ(single.status, 200);
    EXPECT_EQ(ParseJson(single.output)["product_version"]["major"].asInt(), 2);
}

TEST_F(PluginManagerTest, VersionsComeFromTheVersionFunctionOrAreZero)
{
    struct Case
    {
        const char* built;
        const char* name;
        int major, minor, build;
        const char* revision;
    };
    const Case cases[] = {
        {"VersionsOld", "Old", 1, 2, 3, "r1"},
        {"VersionsNone", "None", 0, 0, 0, nullptr},
        // A fault inside the version function keeps what it wrote before.
        {"VersionsFault", "Fault", 7, 0, 0, nullptr},
    };
    for (const Case& c : cases)
        Install(BuiltPlugin(c.built), Module(std::string("Plugin_") + c.name + ".so"));
    Start();
    const Json::Value list = List();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const char* which : {"product_version", "file_version"})
        {
            const Json::Value& version = list[c.name][which];
            EXPECT_EQ(version["major"].asInt(), c.major);
            EXPECT_EQ(version["minor"].asInt(), c.minor);
            EXPECT_EQ(version["build"].asInt(), c.build);
        }
        EXPECT_EQ(list[c.name].isMember("revision"), c.revision != nullptr);
    }
    EXPECT_NE(LoggerTestAccess::Console().find("Failed to get version of plugin Fault"), std::string::npos);
}

TEST_F(PluginManagerTest, LibrariesThatFaultOrHangWhileLoadingAreSkippedAndTheHostLivesOn)
{
    // The probe's time bound applies to the hanging one.
    for (const char* name : {"LoadCrash", "LoadHang"})
        Install(BuiltPlugin(name), Module(std::string("Plugin_") + name + ".so"));
    Install(BuiltPlugin("VersionsOld"), Module("Plugin_Fine.so"));
    Start();
    EXPECT_EQ(List().getMemberNames(), std::vector<std::string>{"Fine"});
    const std::string log = LoggerTestAccess::Console();
    for (const char* name : {"LoadCrash", "LoadHang"})
        EXPECT_NE(log.find("Failed to CheckPlugin of plugin " + Module(std::string("Plugin_") + name + ".so")),
                  std::string::npos)
            << log;
}

TEST_F(PluginManagerTest, ARestartScansTheFoldersAgain)
{
    Install(BuiltPlugin("VersionsOld"), Module("Plugin_Early.so"));
    Start();
    ASSERT_EQ(List().getMemberNames(), std::vector<std::string>{"Early"});
    fs::remove(Module("Plugin_Early.so"));
    Install(BuiltPlugin("VersionsOld"), Shared("Plugin_Late.so"));
    Manager().RestartStartupThread();
    std::vector<std::string> names;
    for (int i = 0; i < 3000 && names != std::vector<std::string>{"Late"}; ++i)
    {
        names = List().getMemberNames();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(names, std::vector<std::string>{"Late"});
}

TEST_F(PluginManagerTest, RequestsBeforeTheStartUpWorkBeginsWaitForIt)
{
    Start();
    Install(BuiltPlugin("Console"), Module("Plugin_Late.so"));
    PluginManagerTestAccess::HoldStartup(Manager());
    auto list = std::async(std::launch::async, [this] { return List(); });
    auto run = std::async(std::launch::async, [this] { return Post("plugin/Late", "{}"); });
    // Neither is answered from the table as it was before the start-up work.
    EXPECT_EQ(list.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    PluginManagerTestAccess::RunHeldStartup(Manager());
    EXPECT_EQ(list.get().getMemberNames(), std::vector<std::string>{"Late"});
    const ServerTest::CurlResult answered = run.get();
    EXPECT_EQ(ParseJson(answered.output)["result"].asInt(), 1) << answered.output;
    EXPECT_EQ(ParseJson(Get("plugin/Late").output)["file"].asString(), Module("Plugin_Late.so"));
}

TEST_F(PluginManagerTest, PendingUpdatesInTheSharedFolderAreFinishedOrRemoved)
{
    struct Case
    {
        const char* update;
        bool replaces;
        int majorAfter;
    };
    for (const Case& c : {Case{"VersionsNew", true, 2}, Case{"VersionsOld", false, 1}})
    {
        SCOPED_TRACE(c.update);
        const std::string plugin = Shared("Plugin_P.so");
        const std::string update = plugin + ".update";
        Install(BuiltPlugin("VersionsOld"), plugin);
        Install(BuiltPlugin(c.update), update);
        Start();
        EXPECT_FALSE(fs::exists(update));
        EXPECT_EQ(KorvexTest::ReadFileBytes(plugin), KorvexTest::ReadFileBytes(BuiltPlugin(c.update)));
        EXPECT_EQ(List()["P"]["product_version"]["major"].asInt(), c.majorAfter);
        EXPECT_EQ(List()["P"]["file_version"]["major"].asInt(), c.majorAfter);
        const std::string log = LoggerTestAccess::Console();
        const std::string completed = "Completed previous plugin update: " + plugin + ", 1.2.3 => 2.0.0";
        EXPECT_EQ(log.find(completed) != std::string::npos, c.replaces) << log;
        EXPECT_EQ(log.find("Removed obsolette plugin update: " + update) != std::string::npos, !c.replaces) << log;
        // The run answers from the file now in place.
        EXPECT_EQ(ParseJson(Post("plugin/P", "{}").output)["major"].asInt(), c.majorAfter);
        m_addon.reset();
        LoggerTestAccess::CaptureConsole();
    }
}

TEST_F(PluginManagerTest, AnswersCarryTheConsoleTextEscaped)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    Start();
    struct Case
    {
        const char* print;
        const char* console; // as it stands in the answer
    };
    const Case cases[] = {
        {"hi", "hi"},
        {"say \"a\\b\"\r\n", "say \\\"a\\\\b\\\"\\r\\n"},
        {"tab\tbell\x07", "tab\\u0009bell\\u0007"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.print);
        Json::Value request;
        request["print"] = c.print;
        const ServerTest::CurlResult answer = Post("plugin/Console", CompactJson(request));
        ASSERT_EQ(answer.status, 200);
        // The member comes last, after the plug-in's own and the launcher's time.
        const std::string tail = std::string(",\"console\":\"") + c.console + "\"}";
        ASSERT_GE(answer.output.size(), tail.size());
        EXPECT_EQ(answer.output.substr(answer.output.size() - tail.size()), tail) << answer.output;
        const Json::Value parsed = ParseJson(answer.output);
        EXPECT_EQ(parsed["result"].asInt(), 1);
        EXPECT_TRUE(parsed["exec_time_ms"].isDouble());
        EXPECT_EQ(parsed["console"].asString(), c.print);
    }
    const std::string log = LoggerTestAccess::Console();
    // Found by the scan: the first request starts the launcher.
    EXPECT_NE(log.find("PluginModule::Execute - Invalid hStdWrite Handle"), std::string::npos);
    EXPECT_NE(log.find("Plugin relanuched successfully"), std::string::npos);
    const Json::Value status = ParseJson(Get("plugin/Console").output);
    EXPECT_TRUE(status["pid"].isIntegral());
    EXPECT_FALSE(status.isMember("status"));
    EXPECT_EQ(status["hello"]["status"].asString(), "running");
}

TEST_F(PluginManagerTest, FailedRunsAreRelaunchedOnceAndAnsweredWithJson)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    Install(BuiltPlugin("Crash"), Module("Plugin_Crash.so"));
    Start();
    // The launcher is up before the cases.
    ASSERT_EQ(ParseJson(Post("plugin/Console", "{}").output)["result"].asInt(), 1);

    // An empty request is never sent.
    EXPECT_EQ(Post("plugin/Console", "").output, "{\"code\":-2,\"error\":\"Plugin execution error\"}");
    // A plug-in error ends the launcher; the second launcher gets the request again.
    LoggerTestAccess::CaptureConsole();
    const Json::Value error = ParseJson(Post("plugin/Console", "{\"error_code\":5}").output);
    EXPECT_EQ(error["error"].asString(), "failed as asked");
    EXPECT_EQ(error["console"].asString(), "");
    std::string log = LoggerTestAccess::Console();
    EXPECT_NE(log.find("Plugin relanuched successfully"), std::string::npos);
    EXPECT_NE(log.find("Plugin Console failed (err 5), request of 16 bytes: "), std::string::npos) << log;
    // The launcher started for the retry serves the next request.
    EXPECT_EQ(ParseJson(Post("plugin/Console", "{\"print\":\"again\"}").output)["console"].asString(), "again");

    // A crash: the launcher's report is the answer.
    LoggerTestAccess::CaptureConsole();
    const Json::Value crash = ParseJson(Post("plugin/Crash", "{}").output);
    EXPECT_EQ(crash["error"].asString(), "Plugin crashed.");
    EXPECT_EQ(crash["code"].asUInt(), 3221225477u); // the access-violation code
    log = LoggerTestAccess::Console();
    EXPECT_NE(log.find("Plugin Crash failed (err " + std::to_string(LauncherProtocol::PluginCrashed) + ")"),
              std::string::npos)
        << log;
}

// Waits (bounded) until the plug-in's launcher runs with a process forked by its plug-in;
// the launcher's id, or 0.
pid_t LauncherWithChild(const std::function<Json::Value()>& status)
{
    for (int attempt = 0; attempt < 500; ++attempt)
    {
        const Json::Value current = status();
        const pid_t launcher = static_cast<pid_t>(current["pid"].asInt64());
        if (launcher > 0 && ServerTest::ProcessGroupMembers(launcher).size() >= 2)
            return launcher;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

TEST_F(PluginManagerTest, AHungPluginIsAnsweredAtItsTimeLimitAndEndedWithWhatItForked)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    Start();
    // The plug-in forks its child in a first call that answers: the launcher and the child
    // are there before any call limit matters.
    ASSERT_EQ(ParseJson(Post("plugin/Console", R"({"fork":true})").output)["result"].asInt(), 1);
    const pid_t launcher = LauncherWithChild([&] { return ParseJson(Get("plugin/Console").output); });
    ASSERT_GT(launcher, 0);
    Manager().SetCallTimeoutMs(4000);
    const std::string mark = m_dir.File("hanging");
    auto hung = std::async(std::launch::async, [&] {
        return Post("plugin/Console", R"({"hang":true,"mark":")" + mark + R"("})");
    });
    // Under way with its limit taken (or, on a machine too loaded to let the plug-in run
    // before its limit, already answered).
    for (int attempt = 0; attempt < 3000 && !fs::exists(mark) &&
                          hung.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
         ++attempt)
    {
    }
    // The call made meanwhile waits for the busy plug-in however long the hung call takes
    // to be ended; the hung call ends first (it came first), and this one runs in a new
    // launcher.
    Manager().SetCallTimeoutMs(3600 * 1000);
    const ServerTest::CurlResult waited = Post("plugin/Console", R"({"print":"later"})");
    EXPECT_EQ(ParseJson(waited.output)["console"].asString(), "later") << waited.output;
    const ServerTest::CurlResult answered = hung.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.output, "{\"code\":-16,\"error\":\"Plugin execution error\"}");
    EXPECT_TRUE(ServerTest::ProcessGroupEnds(launcher)) << "the launcher and its plug-in's child are gone";
    EXPECT_NE(ParseJson(Get("plugin/Console").output)["pid"].asInt64(), launcher);
}

TEST_F(PluginManagerTest, HungRunsLeaveTheServerAnsweringAndDeletingTheAddonEndsThem)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    Start();
    // A call limit no run of this test reaches: what ends the calls is the deletion.
    Manager().SetCallTimeoutMs(3600 * 1000);
    // 70 calls to a plug-in that hangs: one runs, the others wait for it.
    std::vector<std::future<ServerTest::CurlResult>> calls;
    for (int i = 0; i < 70; ++i)
        calls.push_back(std::async(std::launch::async,
                                   [&] { return Post("plugin/Console", R"({"hang":true,"fork":true})"); }));
    const pid_t launcher = LauncherWithChild([&] { return ParseJson(Get("plugin/Console").output); });
    ASSERT_GT(launcher, 0);
    // Workers beyond the waiting calls still serve: the plug-in list answers.
    EXPECT_EQ(Get("plugin").status, 200);

    // Deleting the add-on ends the launchers at once (not at the call limit): every call is
    // answered, no process of the launcher's group stays.
    m_addon.reset();
    for (auto& call : calls)
        call.wait();
    EXPECT_TRUE(ServerTest::ProcessGroupEnds(launcher));
}

// A route of the test's own whose handler runs a request of the plug-in "Console" on the
// worker that serves it (the first request starts the launcher there), tells the worker's
// thread and the answer, and then keeps the worker until it is released.
class WorkerHoldingHandler : public MHTTPRequestHandler
{
public:
    explicit WorkerHoldingHandler(PluginManager& manager) : m_manager(manager) {}

    void HandleRequest(HTTPRequest& request) override
    {
        worker = static_cast<pid_t>(syscall(SYS_gettid));
        const std::string answer = m_manager.ExecutePlugin(L"Console", request.GetBody(), false);
        answered.set_value(answer);
        released.get_future().wait();
        request.RespondHttp(answer, 200, "application/json", "");
    }

    std::atomic<pid_t> worker{0};
    std::promise<std::string> answered;
    std::promise<void> released;

private:
    PluginManager& m_manager;
};

// A launcher lives as long as the manager, not as the server worker that started it:
// workers end when idle, and a call under way meanwhile (on another worker) goes on in
// the same launcher; no call runs twice, and the plug-in keeps its state between calls.
TEST_F(PluginManagerTest, ALauncherOutlivesTheWorkerThatStartedItAndNoCallRunsTwice)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    Start();
    m_addon->SetWorkerIdleMs(50);
    WorkerHoldingHandler holding(Manager());
    m_addon->RegisterRequestHandler(holding, L"test/hold");
    const std::string trace = m_dir.File("trace");
    const std::string release = m_dir.File("release");
    const auto call = [&](const std::string& id, bool wait) {
        return "{\"trace\":\"" + trace + "\",\"id\":\"" + id + "\"" +
               (wait ? ",\"wait_for\":\"" + release + "\"" : std::string()) + "}";
    };

    auto first = std::async(std::launch::async, [&] { return Post("test/hold", call("a", false)); });
    EXPECT_EQ(ParseJson(holding.answered.get_future().get())["calls"].asInt(), 1);
    const pid_t starter = holding.worker;
    // The second call, on another worker, is under way in the plug-in when the first
    // worker answers and ends.
    auto second = std::async(std::launch::async, [&] { return Post("plugin/Console", call("b", true)); });
    ASSERT_TRUE(WaitUntil([&] { return KorvexTest::ReadFileBytes(trace).find("start b") != std::string::npos; }));
    holding.released.set_value();
    EXPECT_EQ(first.get().status, 200);
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists("/proc/self/task/" + std::to_string(starter)); }))
        << "the worker never ended";
    KorvexTest::WriteFileBytes(release, "");
    EXPECT_EQ(ParseJson(second.get().output)["calls"].asInt(), 2);
    // A later call finds the same launcher, with its state.
    EXPECT_EQ(ParseJson(Post("plugin/Console", call("c", false)).output)["calls"].asInt(), 3);

    const std::string pid = std::to_string(ParseJson(Get("plugin/Console").output)["pid"].asInt64());
    EXPECT_EQ(KorvexTest::ReadFileBytes(trace), "start a " + pid + "\nend a " + pid + "\nstart b " + pid +
                                                    "\nend b " + pid + "\nstart c " + pid + "\nend c " + pid +
                                                    "\n");
    m_addon->UnregisterRequestHandler(&holding, L"");
    m_addon->WaitForHandlerCalls(holding);
}

TEST_F(PluginManagerTest, ConsoleTextIsKeptUpToItsLimitAndTheAnswerSaysItWasCut)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    Start();
    for (const long bytes : {1000L, static_cast<long>(PluginManager::MaxConsoleBytes), 3L * 1024 * 1024})
    {
        SCOPED_TRACE(bytes);
        const Json::Value answer =
            ParseJson(Post("plugin/Console", "{\"print_bytes\":" + std::to_string(bytes) + "}").output);
        EXPECT_EQ(answer["result"].asInt(), 1);
        const bool cut = static_cast<size_t>(bytes) > PluginManager::MaxConsoleBytes;
        EXPECT_EQ(answer["console"].asString().size(), cut ? PluginManager::MaxConsoleBytes : static_cast<size_t>(bytes));
        EXPECT_EQ(answer.isMember("console_truncated"), cut);
        EXPECT_EQ(answer["console"].asString().find_first_not_of('x'), std::string::npos);
    }
}

TEST_F(PluginManagerTest, APluginPrintingWhileItLoadsStartsAndAnswers)
{
    Install(BuiltPlugin("LoadPrint"), Module("Plugin_Printing.so"));
    Start();
    EXPECT_EQ(ParseJson(Post("plugin/Printing", "{}").output)["major"].asInt(), 3);
    const Json::Value hello = ParseJson(Get("plugin/Printing").output)["hello"];
    EXPECT_EQ(hello["status"].asString(), "running");
    EXPECT_EQ(hello["console"].asString(), "loading\n");
}

TEST_F(PluginManagerTest, UnknownNamesAreStartedByNameAndNeverLeadElsewhere)
{
    Start();
    const ServerTest::CurlResult missing = Post("plugin/Nope", "{}");
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.output, "{\"error\":\"Exception thrown: Failed to load library Plugin_Nope.so\"}");
    // Nothing is kept of a name without a library, however many a page sends.
    EXPECT_EQ(Get("plugin/Nope").status, 404);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Post("plugin/Nope" + std::to_string(i), "{}").status, 200);
    EXPECT_EQ(List(), Json::Value(Json::objectValue));

    // The log names the plug-in on one line and keeps no request body.
    LoggerTestAccess::CaptureConsole();
    EXPECT_EQ(Post("plugin/a%0A12:00:00%20forged", "{\"secret\":\"body\"}").status, 200);
    const std::string log = LoggerTestAccess::Console();
    EXPECT_NE(log.find("Plugin a\\n12:00:00 forged failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;

    for (const wchar_t* name : {L"../x", L"a/b", L"a\\b", L"..", L""})
    {
        EXPECT_EQ(m_addon->ExecutePlugin(name, "{}"), "{\"error\":\"Exception thrown: Invalid plugin name\"}");
        EXPECT_EQ(PluginManager::ExecutePluginStandalone(*m_addon, name, "{}"),
                  "{\"error\":\"Exception thrown: Invalid plugin name\"}");
    }
}

TEST_F(PluginManagerTest, ALauncherThatStaysSilentIsEndedAfterTheStartTime)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    Start();
    fs::remove(Module("Cradlerun"));
    KorvexTest::WriteFileBytes(Module("Cradlerun"), "#!/bin/sh\nexec sleep 60\n");
    ::chmod(Module("Cradlerun").c_str(), 0755);
    Manager().SetLauncherStartTimeoutMs(500);
    EXPECT_EQ(Post("plugin/Console", "{}").output, "{\"error\":\"Exception thrown: Plugin start timedout.\"}");
}

TEST_F(PluginManagerTest, ALauncherKeptWaitingByAnUpdateFailsTheRun)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    Start();
    // Another process holds the update lock past the launcher's wait.
    const std::string lockFile = NamedMutex::LockFilePath(LauncherProtocol::UpdateMutexName);
    ASSERT_TRUE(fs::exists(lockFile)) << lockFile;
    ServerTest::Peer holder(ServerTest::ClientsCommand({"lock", lockFile}), m_dir.File("holder.out"));
    ASSERT_TRUE(holder.WaitForOutput("locked")) << holder.Output();
    const std::string pending = "{\"error\":\"Exception thrown: Plugin not started, update is pending.\"}";
    // Past a start's bound that ends before the launcher's own wait, as a loaded machine's
    // slow start makes it, the launcher is still waiting for the update.
    Manager().SetLauncherStartTimeoutMs(1000);
    EXPECT_EQ(m_addon->ExecutePlugin(L"Console", "{}"), pending);
    Manager().SetLauncherStartTimeoutMs(PluginManager::DefaultLauncherStartTimeoutMs);
    // Called directly: the launcher's wait is longer than a client's patience.
    EXPECT_EQ(m_addon->ExecutePlugin(L"Console", "{}"), pending);
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    // Released: the next run starts it.
    EXPECT_EQ(ParseJson(Post("plugin/Console", "{}").output)["result"].asInt(), 1);
}

TEST_F(PluginManagerTest, AnAddonDeletedWhileTheStartUpWorkAwaitsTheUpdateLockGoesAtOnce)
{
    Install(BuiltPlugin("VersionsOld"), Module("Plugin_A.so"));
    const std::string lockFile = NamedMutex::LockFilePath(LauncherProtocol::UpdateMutexName);
    fs::create_directories(fs::path(lockFile).parent_path());
    ServerTest::Peer holder(ServerTest::ClientsCommand({"lock", lockFile}), m_dir.File("holder.out"));
    ASSERT_TRUE(holder.WaitForOutput("locked")) << holder.Output();
    m_addon = MakeAddon();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Far less than the start-up work's wait for the lock.
    auto deleted = std::async(std::launch::async, [&] { m_addon.reset(); });
    EXPECT_EQ(deleted.wait_for(KorvexTest::Patient(std::chrono::seconds(60))), std::future_status::ready);
    deleted.get();
    EXPECT_EQ(LoggerTestAccess::Console().find("Plugin available"), std::string::npos);
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
}

// A restart of the start-up work asks the running work to stop and returns at once,
// whatever that work waits for: a plug-in server that never answers, or never finishes its
// answer, or the update lock another process holds. The new work begins once the old has
// ended, and deleting the add-on ends it at once too.
TEST_F(PluginManagerTest, ARestartStopsTheRunningStartUpWorkAndTheNextBeginsOnceItHasEnded)
{
    Install(BuiltPlugin("VersionsOld"), Module("Plugin_A.so"));
    for (const char* mode : {"silent", "drip"})
    {
        SCOPED_TRACE(mode);
        const std::string log = m_dir.File(std::string(mode) + ".log");
        const std::string port = m_dir.File(std::string(mode) + ".port");
        KorvexTest::BackgroundProcess server(
            {"python3", KorvexTest::DataFile("server/silent_server.py"), port, log, mode}, m_dir.File("server.out"));
        const std::string address = "http://127.0.0.1:" + KorvexTest::WaitForFile(port) + "/";
        const auto logged = [&](const std::string& events) { return KorvexTest::ReadFileBytes(log) == events; };
        Launch(address);
        ASSERT_TRUE(WaitUntil([&] { return logged("open 1\n"); })) << KorvexTest::ReadFileBytes(log);
        Manager().RestartStartupThread();
        ASSERT_TRUE(WaitUntil([&] { return logged("open 1\nclosed 1\nopen 2\n"); }))
            << KorvexTest::ReadFileBytes(log);
        m_addon.reset();
        EXPECT_TRUE(WaitUntil([&] { return logged("open 1\nclosed 1\nopen 2\nclosed 2\n"); }))
            << KorvexTest::ReadFileBytes(log);
    }

    // The update lock is held by another process for longer than this test lasts.
    const std::string lockFile = NamedMutex::LockFilePath(LauncherProtocol::UpdateMutexName);
    fs::create_directories(fs::path(lockFile).parent_path());
    ServerTest::Peer holder(ServerTest::ClientsCommand({"lock", lockFile}), m_dir.File("holder.out"));
    ASSERT_TRUE(holder.WaitForOutput("locked")) << holder.Output();
    const std::string log = m_dir.File("lock.log");
    const std::string port = m_dir.File("lock.port");
    KorvexTest::BackgroundProcess server({"python3", KorvexTest::DataFile("server/silent_server.py"), port, log},
                                         m_dir.File("server.out"));
    const std::string address = "http://127.0.0.1:" + KorvexTest::WaitForFile(port) + "/";
    LoggerTestAccess::CaptureConsole();
    Launch(address);
    Manager().RestartStartupThread();
    Manager().RestartStartupThread();
    // Released: the one work left scans and asks the plug-in server once.
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    ASSERT_TRUE(WaitUntil([&] { return KorvexTest::ReadFileBytes(log) == "open 1\n"; }))
        << KorvexTest::ReadFileBytes(log);
    m_addon.reset();
    // The server notes the close once it has seen it.
    EXPECT_TRUE(WaitUntil([&] { return KorvexTest::ReadFileBytes(log) == "open 1\nclosed 1\n"; }))
        << KorvexTest::ReadFileBytes(log);
    EXPECT_EQ(LoggerTestAccess::Console().find("Failed to lock global plugin mutex"), std::string::npos);
    EXPECT_EQ(LoggerTestAccess::Console().find("Failed to check plugin updates"), std::string::npos);
}

class PluginServerTest : public PluginManagerTest
{
protected:
    void SetUp() override
    {
        PluginManagerTest::SetUp();
        m_log = m_dir.File("server.log");
        KorvexTest::WriteFileBytes(m_log, "");
        std::vector<std::string> command = {"python3", KorvexTest::DataFile("server/fake_plugin_server.py"),
                                            m_dir.File("port"), m_log, Scenario()};
        command.insert(command.end(), m_tlsFiles.begin(), m_tlsFiles.end());
        m_server.reset(new KorvexTest::BackgroundProcess(command, m_dir.File("server.out")));
        const std::string port = KorvexTest::WaitForFile(m_dir.File("port"));
        ASSERT_FALSE(port.empty()) << m_server->Output();
        // Over TLS by the name the certificate carries (the name resolves to the loopback).
        m_address = (m_tlsFiles.empty() ? "http://127.0.0.1:" : "https://localhost:") + port + "/";
        StartServing();
    }

    // The fake's scenario file (see fake_plugin_server.py).
    std::string Scenario() const { return m_dir.File("scenario.json"); }

    // The start-up work has asked the fake (its check list fails); only later requests are kept.
    virtual void StartServing()
    {
        Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
        Start(m_address);
        PluginManagerTestAccess::SetUpdatesChecked(Manager(), true);
        KorvexTest::WriteFileBytes(m_log, "");
    }

    // The requests the fake saw, one JSON value each.
    std::vector<Json::Value> Requests() const
    {
        std::vector<Json::Value> requests;
        std::istringstream lines(KorvexTest::ReadFileBytes(m_log));
        for (std::string line; std::getline(lines, line);)
            requests.push_back(ParseJson(line));
        return requests;
    }

    std::string m_log;
    std::string m_address;
    // The fake's certificate and key: it serves HTTPS when they are set before SetUp.
    std::vector<std::string> m_tlsFiles;
    std::unique_ptr<KorvexTest::BackgroundProcess> m_server;
};

TEST_F(PluginServerTest, APluginNotUpToDateIsNotRunButTheServerMayRunIt)
{
    // The route runs without the fallback: the plug-in is not contacted.
    EXPECT_EQ(Post("plugin/Console", "{}").output,
              "{\"code\":40,\"error\":\"Plugin is not up to date. Not executing.\"}");
    EXPECT_EQ(ParseJson(Get("plugin/Console").output)["status"].asString(), "not yet started");
    EXPECT_TRUE(Requests().empty());

    // The add-on's runs fall back to the server.
    EXPECT_EQ(m_addon->ExecutePlugin(L"Console", "{\"print\":\"x\"}"), "{\"from\": \"server\", \"plugin\": \"Console\"}");
    Json::Value answer;
    Json::Value request;
    request["n"] = 1;
    m_addon->ExecutePlugin(L"Console", request, answer);
    EXPECT_EQ(answer["from"].asString(), "server");
    const std::vector<Json::Value> seen = Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["path"].asString(), "/plugin/exec/Console");
    EXPECT_EQ(seen[0]["content_type"].asString(), "application/json");
    EXPECT_EQ(seen[0]["body"].asString(), "{\"print\":\"x\"}");
    EXPECT_EQ(seen[1]["body"].asString(), "{\"n\":1}\n");
    const Json::Value& query = seen[0]["query"];
    EXPECT_EQ(query["platform"].asString(), "linux");
    EXPECT_EQ(query["architecture"].asString(), "x64");
    EXPECT_EQ(query["software"].asString(), "archicad");
    EXPECT_EQ(query["addon"].asString(), "Korvex Tools");
    EXPECT_EQ(query["build_type"].asString(), "release");
    EXPECT_EQ(query["configuration"], "b1"); // the brand the add-on was made with
    EXPECT_NE(LoggerTestAccess::Console().find("Plugin executed on server as fallback"), std::string::npos);
}

TEST_F(PluginServerTest, OnlyAJsonAnswerOfTheServerReplacesTheLocalOne)
{
    struct Case
    {
        const wchar_t* name;
        const char* answer;
    };
    const Case cases[] = {
        {L"TextOnly", "{\"error\":\"Exception thrown: Failed to load library Plugin_TextOnly.so\"}"},
        {L"Missing", "{\"error\":\"Exception thrown: Failed to load library Plugin_Missing.so\"}"},
        {L"Elsewhere", "{\"from\": \"server\", \"plugin\": \"Elsewhere\"}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_addon->ExecutePlugin(c.name, "{}"), c.answer);
    // Each missing library was asked for once (the fake has none), then the run went to the server.
    std::vector<std::string> paths;
    for (const Json::Value& request : Requests())
        paths.push_back(request["path"].asString() + "?" + request["query"]["plugin"].asString());
    EXPECT_EQ(paths, (std::vector<std::string>{"/plugin/get?TextOnly", "/plugin/exec/TextOnly?",
                                               "/plugin/get?Missing", "/plugin/exec/Missing?",
                                               "/plugin/get?Elsewhere", "/plugin/exec/Elsewhere?"}));
}

TEST_F(PluginServerTest, APluginUpToDateRunsHere)
{
    PluginManagerTestAccess::SetUpToDate(Manager(), L"Console", true);
    const Json::Value answer = ParseJson(m_addon->ExecutePlugin(L"Console", "{\"print\":\"here\"}"));
    EXPECT_EQ(answer["console"].asString(), "here");
    EXPECT_TRUE(Requests().empty());
}

// A managed host runs a plug-in through its add-on's export and gets the plug-in's answer
// as a system string; before the add-on is initialised there is none to run it.
TEST_F(PluginManagerTest, AManagedHostsAddonRunsAPluginAndGetsItsAnswer)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    const KXVersion version(1, 2, 3, "01.02.2026");
    const std::unique_ptr<AddonCS, void (*)(AddonCS*)> owned(
        AddonBase_Create(true, false, 0, &version, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr),
        &AddonBase_Delete);
    AddonCS* addon = owned.get();
    ASSERT_NE(addon, nullptr);
    EXPECT_EQ(AddonBase_ExecutePlugin(addon, u"Console", u"{}"), nullptr);
    m_mainWindow = WindowSystem::Create(0, nullptr, L"Host", true);
    const std::string services = KorvexTest::ClosedLoopbackUrl();
    AddonBase_InitAddon(addon, m_mainWindow, "archicad", "b1", services.c_str(), false);
    AddonBase_InitServer(addon, 0, 0);
    m_base = "http://127.0.0.1:" + std::to_string(HTTPServer_GetPort(addon)) + "/";
    m_token = {"-H", std::string(AddonBase::AccessTokenHeader) + ": " +
                         KorvexTest::HandedObject<AddonCS>(addon).GenerateCEFAccessToken()};
    // The list waits for the start-up work, which finds the plug-in.
    ASSERT_EQ(Get("plugin").status, 200);
    char16_t* answer = AddonBase_ExecutePlugin(addon, u"Console", u"{\"print\":\"h\u00e9re\"}");
    ASSERT_NE(answer, nullptr);
    const std::wstring text(answer, answer + SysStringLen(answer));
    SysFreeString(answer);
    const Json::Value parsed = ParseJson(CUtils::WstringToStringUTF8(text));
    EXPECT_EQ(parsed["result"].asInt(), 1) << N(text);
    EXPECT_EQ(parsed["console"].asString(), "h\xC3\xA9re");
}

TEST_F(PluginManagerTest, StandaloneRunsUseTheSharedFolderAndNoTable)
{
    Install(BuiltPlugin("Console"), Shared("Plugin_Console.so"));
    Start();
    const Json::Value answer =
        ParseJson(PluginManager::ExecutePluginStandalone(*m_addon, L"Console", "{\"print\":\"alone\"}"));
    EXPECT_EQ(answer["console"].asString(), "alone");
    // An answer that is no JSON once the console is added.
    Json::Value request, response;
    request["answer"] = "x}y";
    PluginManager::ExecutePluginStandalone(*m_addon, L"Console", request, response);
    EXPECT_EQ(response["error"].asString(), "Failed to parse response data");
    EXPECT_EQ(response["response"].asString(), "x,\"console\":\"\"}");
    // The table knows it from the scan only: it was never started through it.
    EXPECT_EQ(List()["Console"]["status"].asString(), "not yet started");
}

// ---- Updates from the plug-in server ------------------------------------------------------

// Plug-in names carry a random suffix: installing an update ends the launchers of every
// process on the machine that hold a library of that name.
class PluginUpdateTest : public PluginServerTest
{
protected:
    void StartServing() override
    {
        m_a = "Upd" + N(CUtils::GetRandomASCIIWString(8, 62));
        m_b = m_a + "B";
    }

    // The scenario's check-list answer and packages: {name: [status, file or null, body]}.
    void SetScenario(int checkStatus, const std::string& checkBody, const Json::Value& get = Json::Value())
    {
        Json::Value scenario;
        scenario["check-list"]["status"] = checkStatus;
        scenario["check-list"]["body"] = checkBody;
        if (!get.isNull())
            scenario["get"] = get;
        KorvexTest::WriteFileBytes(Scenario(), CompactJson(scenario));
    }

    // A package holding the built plug-in under the record's library name (or another entry name).
    std::string Package(const std::string& built, const std::string& entry)
    {
        const std::string zip = m_dir.File("pkg-" + std::to_string(++m_packages) + ".zip");
        const std::string staged = m_dir.File("stage-" + std::to_string(m_packages));
        fs::create_directories(staged);
        Install(BuiltPlugin(built), staged + "/lib.so");
        const KorvexTest::CommandResult made = KorvexTest::RunCommand(
            {"python3", "-c",
             "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.write(sys.argv[2], sys.argv[3])",
             zip, staged + "/lib.so", entry});
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return zip;
    }

    static Json::Value Offer(const std::string& package, int status = 200)
    {
        Json::Value offer;
        offer["status"] = status;
        offer["package"] = package;
        return offer;
    }

    std::string Library(const std::string& name) const { return "Plugin_" + name + ".so"; }
    std::string Log() const { return LoggerTestAccess::Console(); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    std::vector<Json::Value> RequestsTo(const std::string& suffix) const
    {
        std::vector<Json::Value> found;
        for (const Json::Value& request : Requests())
            if (request["path"].asString().size() >= suffix.size() &&
                request["path"].asString().compare(request["path"].asString().size() - suffix.size(), suffix.size(),
                                                   suffix) == 0)
                found.push_back(request);
        return found;
    }

    // Runs the start-up work again and waits for it.
    void CheckAgain()
    {
        KorvexTest::WriteFileBytes(m_log, "");
        LoggerTestAccess::CaptureConsole();
        Manager().RestartStartupThread();
        // The list waits for the start-up work, begun or not.
        ASSERT_EQ(Get("plugin").status, 200);
    }

    std::string m_a, m_b;
};

TEST_F(PluginUpdateTest, WithoutPluginsTheCheckListGetsNullAndAnObjectOpensTheGate)
{
    SetScenario(200, "{}");
    Start(m_address);
    const std::vector<Json::Value> checks = RequestsTo("/plugin/check-list");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["method"].asString(), "POST");
    EXPECT_EQ(checks[0]["content_type"].asString(), "application/json");
    EXPECT_EQ(checks[0]["body"].asString(), "null\n");
    const Json::Value& query = checks[0]["query"];
    for (const char* name : {"platform", "architecture", "software", "build_type", "tested_only", "configuration", "addon"})
        EXPECT_TRUE(query.isMember(name)) << name;
    EXPECT_EQ(query["platform"].asString(), "linux");
    EXPECT_EQ(query["architecture"].asString(), "x64");
    EXPECT_EQ(query["software"].asString(), "archicad");
    EXPECT_EQ(query["build_type"].asString(), "release");
    EXPECT_EQ(query["tested_only"].asString(), "1");
    EXPECT_EQ(query["configuration"].asString(), "b1");
    EXPECT_EQ(query["addon"].asString(), "Korvex Tools");
    EXPECT_TRUE(PluginManagerTestAccess::UpdatesChecked(Manager()));
    EXPECT_EQ(RequestsTo("/plugin/get").size(), 0u);
}

TEST_F(PluginUpdateTest, DownloadAddressesKeepEveryValueWhole)
{
    SetScenario(404, "");
    Start(m_address);
    PluginManager::PluginModule record;
    record.name = L"A&B=C";
    EXPECT_EQ(N(record.GetDownloadUrl(*m_addon, true)),
              m_address + "plugin/get?plugin=A%26B%3DC&platform=linux&build_type=release&architecture=x64"
                          "&configuration=b1&addon=Korvex%20Tools&tested_only=0");
}

TEST_F(PluginUpdateTest, AFailedCheckIsOneErrorLineAndLeavesTheGateOpen)
{
    struct Case
    {
        int status;
        const char* body;
        const char* line;
    };
    const Case cases[] = {
        {500, "{}", "Failed to check plugin updates, server error: 500"},
        {200, "x", "Failed to check plugin updates, unexpected non Json response: x"},
        {200, "[1]", "Failed to check plugin updates, received json is not object: [1]"},
        {200, "{\"code\":500}", "Failed to check plugin updates, json code: 500\n{\"code\":500}"},
        {200, "{\"error\":\"down\"}", "Failed to check plugin updates, json error: down"},
    };
    SetScenario(500, "");
    Start(m_address);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body);
        SetScenario(c.status, c.body);
        CheckAgain();
        EXPECT_TRUE(Logged(c.line)) << Log();
        EXPECT_FALSE(PluginManagerTestAccess::UpdatesChecked(Manager()));
    }
    // Code 200 is processed; unknown names and members that are no objects are ignored.
    SetScenario(200, "{\"code\":200,\"Nobody\":{\"update_available\":true},\"x\":1}");
    CheckAgain();
    EXPECT_TRUE(PluginManagerTestAccess::UpdatesChecked(Manager()));
    EXPECT_EQ(RequestsTo("/plugin/get").size(), 0u);
}

TEST_F(PluginUpdateTest, AnOfferedUpdateIsDownloadedCheckedAndInstalled)
{
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_a)));
    Json::Value get;
    get[m_a] = Offer(Package("VersionsNew", Library(m_a)));
    SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true}}", get);
    Start(m_address);

    const std::vector<Json::Value> downloads = RequestsTo("/plugin/get");
    ASSERT_EQ(downloads.size(), 1u);
    const Json::Value& query = downloads[0]["query"];
    EXPECT_EQ(query["plugin"].asString(), m_a);
    EXPECT_EQ(query["platform"].asString(), "linux");
    EXPECT_EQ(query["build_type"].asString(), "release");
    EXPECT_EQ(query["architecture"].asString(), "x64");
    EXPECT_EQ(query["tested_only"].asString(), "1");
    EXPECT_EQ(query["configuration"].asString(), "b1");
    EXPECT_EQ(query["addon"].asString(), "Korvex Tools");
    // The check list carried the installed plug-in's status.
    const Json::Value sent = ParseJson(RequestsTo("/plugin/check-list")[0]["body"].asString());
    EXPECT_EQ(sent[m_a]["product_version"]["major"].asInt(), 1);

    EXPECT_TRUE(Logged("Plugin update " + m_a + " has no digest to verify")) << Log();
    EXPECT_TRUE(PluginManagerTestAccess::UpToDate(Manager(), W(m_a)));
    EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), 2);
    EXPECT_EQ(ParseJson(Get("plugin/" + m_a).output)["file"].asString(), Shared(Library(m_a)));
}

// A product folder on a drive without modes or links (exFAT, FAT, as on a USB disk): an
// offered update of a plug-in in its shared plug-in folder is downloaded and unpacked in the
// user's own temporary folder elsewhere and installed there. Where the user has no temporary
// folder either (no runtime folder, a read-only /tmp), the plug-in stays as it is and its
// status says why ("update_error"). Each in a child with a mount namespace of its own.
TEST_F(PluginUpdateTest, AnUpdateOnADriveWithoutModesOrLinksIsInstalled)
{
    struct Drive
    {
        const char* kind;
        std::vector<std::string> make;  // the image's path follows
        std::vector<std::string> mount; // the image and the folder follow
        const char* needs;
        bool noTemporaryFolder;
    };
    const Drive drives[] = {
        {"exfat-fuse",
         {"mkfs.exfat"},
         {"mount", "-o", "loop,umask=0022,nonempty", "-t", "exfat-fuse"},
         "mount.exfat-fuse",
         false},
        {"fusefat", {"mkfs.vfat"}, {"fusefat", "-o", "rw+,nonempty"}, "fusefat", false},
        {"exfat-fuse",
         {"mkfs.exfat"},
         {"mount", "-o", "loop,umask=0022,nonempty", "-t", "exfat-fuse"},
         "mount.exfat-fuse",
         true},
    };
    if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control"))
        GTEST_SKIP() << "a drive of its own needs root, loop devices and /dev/fuse";
    Json::Value get;
    get[m_a] = Offer(Package("VersionsNew", Library(m_a)));
    SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true}}", get);
    // The drive is mounted over the root the fixture made (the child alone sees it there).
    const std::string root = m_dir.File("root");
    std::string skipped;
    for (const Drive& drive : drives)
    {
        SCOPED_TRACE(std::string(drive.kind) + (drive.noTemporaryFolder ? ", no temporary folder" : ""));
        if (!KorvexTest::HaveProgram(drive.make[0]) || !KorvexTest::HaveProgram(drive.needs))
        {
            skipped +=
                std::string(drive.kind) + ": " + drive.needs + " is not installed (scripts/packages.txt); ";
            continue;
        }
        const std::string image = m_dir.File(std::string(drive.kind) + ".img");
        KorvexTest::WriteFileBytes(image, "");
        fs::resize_file(image, 64 << 20);
        std::vector<std::string> make = drive.make;
        make.push_back(image);
        const KorvexTest::CommandResult made = KorvexTest::RunCommand(make);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const KorvexTest::ChildResult result = KorvexTest::RunInChildProcess(
            [&]() -> std::string
            {
                // The user's runtime folder is one of this child's own, which goes with it; without
                // a temporary folder there is none, and /tmp is read-only but for the test's folder
                // and the project's (a clone may lie in /tmp).
                const std::string runtime = "/run/user/" + std::to_string(::geteuid());
                if (::unshare(CLONE_NEWNS) != 0 ||
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount("korvex-test", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                    ::mkdir("/run/user", 0755) != 0)
                    return std::string("unavailable: ") + std::strerror(errno);
                if (!drive.noTemporaryFolder && ::mkdir(runtime.c_str(), 0700) != 0)
                    return std::string("unavailable: ") + std::strerror(errno);
                if (drive.noTemporaryFolder)
                {
                    std::vector<std::string> keep;
                    for (const std::string& folder : {m_dir.Path(), std::string(KORVEX_SOURCE_DIR),
                                                      std::string(KORVEX_BINARY_DIR)})
                        if (folder.rfind("/tmp/", 0) == 0)
                            keep.push_back(folder);
                    for (size_t i = 0; i < keep.size(); ++i)
                    {
                        const std::string aside = "/run/korvex-test-" + std::to_string(i);
                        if (::mkdir(aside.c_str(), 0700) != 0 ||
                            ::mount(keep[i].c_str(), aside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                            return std::string("unavailable: ") + std::strerror(errno);
                    }
                    if (::mount("korvex-test", "/tmp", "tmpfs", 0, "mode=1777") != 0)
                        return std::string("unavailable: ") + std::strerror(errno);
                    for (size_t i = 0; i < keep.size(); ++i)
                    {
                        const std::string aside = "/run/korvex-test-" + std::to_string(i);
                        std::error_code error;
                        fs::create_directories(keep[i], error);
                        if (::mount(aside.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                            return std::string("unavailable: ") + std::strerror(errno);
                    }
                    if (::mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                        return std::string("unavailable: ") + std::strerror(errno);
                }
                std::vector<std::string> mount = drive.mount;
                mount.insert(mount.end(), {image, root});
                const KorvexTest::CommandResult mounted = KorvexTest::RunCommand(mount);
                if (mounted.exitCode != 0)
                    return "unavailable: " + mounted.output;
                std::string text;
                {
                    std::error_code error;
                    fs::create_directories(Shared(""), error);
                    // Written, not copied: the drives take no copy_file_range.
                    KorvexTest::WriteFileBytes(Shared(Library(m_a)),
                                               KorvexTest::ReadFileBytes(BuiltPlugin("VersionsOld")));
                    Start(m_address);
                    // Parts apart by a record separator, which none of them holds.
                    text = Get("plugin/" + m_a).output + "\x1e" + Post("plugin/" + m_a, "{}").output +
                           "\x1e" + Log();
                    m_addon.reset();
                }
                if (KorvexTest::RunCommand({"umount", root}).exitCode != 0)
                    ::umount2(root.c_str(), MNT_DETACH);
                return text;
            });
        ASSERT_TRUE(result.exited) << result.text;
        if (result.text.rfind("unavailable: ", 0) == 0)
        {
            skipped += std::string(drive.kind) + ": " + result.text + "; ";
            continue;
        }
        std::istringstream parts(result.text);
        std::string status, run;
        std::getline(parts, status, '\x1e');
        std::getline(parts, run, '\x1e');
        if (drive.noTemporaryFolder)
        {
            EXPECT_EQ(ParseJson(status)["product_version"]["major"].asInt(), 1) << result.text;
            EXPECT_EQ(ParseJson(status)["update_error"].asString(),
                      "Failed to download plugin update " + m_a +
                          ": No temporary folder for the plugin download")
                << result.text;
        }
        else
        {
            EXPECT_EQ(ParseJson(status)["product_version"]["major"].asInt(), 2) << result.text;
            EXPECT_FALSE(ParseJson(status).isMember("update_error")) << result.text;
            EXPECT_EQ(ParseJson(run)["major"].asInt(), 2) << result.text;
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// The plug-in server over TLS, its certificate issued by the test authority, which the
// machine's "CA" store holds only when a case trusts it.
class PluginUpdateOverTlsTest : public PluginUpdateTest
{
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir.File("certificates"));
        m_certificates = std::make_unique<NetworkTest::TestCertificates>(m_dir.File("certificates"));
        ASSERT_TRUE(m_certificates->ok) << m_certificates->log;
        m_tlsFiles = {m_certificates->serverCert, m_certificates->serverKey};
        PluginUpdateTest::SetUp();
    }

    void TearDown() override
    {
        PluginUpdateTest::TearDown();
        Network::Socket::Cleanup();
    }

    void TrustAuthority(bool trust)
    {
        const std::string store = m_dir.File("root/CertificateStores/CA");
        fs::remove_all(store);
        if (trust)
        {
            fs::create_directories(store);
            fs::copy_file(m_certificates->caCert, store + "/test-ca.pem");
        }
        // The next connection reads the stores again.
        Network::Socket::Cleanup();
    }

    std::unique_ptr<NetworkTest::TestCertificates> m_certificates;
};

TEST_F(PluginUpdateOverTlsTest, AnUpdateComesOverVerifiedTlsOnly)
{
    ASSERT_EQ(m_address.rfind("https://", 0), 0u) << m_address;
    for (const bool trusted : {false, true})
    {
        SCOPED_TRACE(trusted ? "trusted server" : "server of an unknown authority");
        Install(BuiltPlugin("VersionsOld"), Shared(Library(m_a)));
        Json::Value get;
        get[m_a] = Offer(Package("VersionsNew", Library(m_a)));
        SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true}}", get);
        KorvexTest::WriteFileBytes(m_log, "");
        TrustAuthority(trusted);
        Start(m_address);
        // A server the client cannot verify hears no request: the handshake fails first.
        EXPECT_EQ(RequestsTo("/plugin/check-list").size(), trusted ? 1u : 0u) << Log();
        EXPECT_EQ(RequestsTo("/plugin/get").size(), trusted ? 1u : 0u);
        EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), trusted ? 2 : 1);
        m_addon.reset();
    }
}

TEST_F(PluginUpdateTest, AnOlderDownloadIsRefusedUnlessItIsARevert)
{
    Install(BuiltPlugin("VersionsNew"), Shared(Library(m_a)));
    Json::Value get;
    get[m_a] = Offer(Package("VersionsOld", Library(m_a)));
    SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true}}", get);
    Start(m_address);
    EXPECT_TRUE(Logged("Downloaded plugin update is older than present one. 1.2.3 < 2.0.0 " + m_a + " - " +
                       Shared(Library(m_a))))
        << Log();
    EXPECT_TRUE(PluginManagerTestAccess::UpToDate(Manager(), W(m_a)));
    EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), 2);

    SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true,\"is_revert\":true}}", get);
    CheckAgain();
    EXPECT_EQ(ParseJson(Get("plugin/" + m_a).output)["product_version"]["major"].asInt(), 1);
    EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), 1);
}

TEST_F(PluginUpdateTest, ABadPackageIsRefusedOnceAndForAndNothingLeavesTheTemporaryFolder)
{
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_a)));
    const std::string garbage = m_dir.File("garbage.zip");
    KorvexTest::WriteFileBytes(garbage, "not a package");
    struct Case
    {
        const char* what;
        Json::Value offer;
        std::string line;
    };
    Json::Value gone;
    gone["status"] = 200;
    gone["body"] = "{\"error\":\"gone\"}";
    const Case cases[] = {
        {"server error text", gone, "Failed to download plugin update: {\"error\":\"gone\"}"},
        {"other bytes", Offer(garbage), "Unable to verify downloaded plugin update: "},
        {"a library that faults when loaded", Offer(Package("LoadCrash", Library(m_a))),
         "Unable to verify downloaded plugin update: "},
        {"an entry outside the folder", Offer(Package("VersionsNew", "../" + Library(m_a))),
         "Unable to verify downloaded plugin update: "},
    };
    SetScenario(200, "{}");
    Start(m_address);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Json::Value get;
        get[m_a] = c.offer;
        SetScenario(200, "{}", get);
        CheckAgain(); // a new record, which may try again
        EXPECT_FALSE(PluginManagerTestAccess::Download(Manager(), W(m_a), false));
        EXPECT_TRUE(Logged(c.line)) << Log();
        EXPECT_FALSE(fs::exists(m_dir.File("root/Korvex/" + Library(m_a))));
        // The record gives up on downloads.
        KorvexTest::WriteFileBytes(m_log, "");
        EXPECT_FALSE(PluginManagerTestAccess::Download(Manager(), W(m_a), false));
        EXPECT_TRUE(Logged("Download failed previously, not attempting again"));
        EXPECT_TRUE(Requests().empty());
        EXPECT_EQ(ParseJson(Get("plugin/" + m_a).output)["product_version"]["major"].asInt(), 1);
    }

    // A failed transfer is not a bad package: the next call asks again.
    SetScenario(200, "{}");
    CheckAgain();
    EXPECT_FALSE(PluginManagerTestAccess::Download(Manager(), W(m_a), false));
    EXPECT_TRUE(Logged(m_a + " plugin download failed")) << Log();
    EXPECT_FALSE(PluginManagerTestAccess::Download(Manager(), W(m_a), false));
    EXPECT_EQ(RequestsTo("/plugin/get").size(), 2u);
}

TEST_F(PluginUpdateTest, APackageIsCheckedAgainstItsDigestBeforeAnythingInItRuns)
{
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_a)));
    const std::string package = Package("LoadMarker", Library(m_a));
    const std::string digest = CUtils::StringToHex(Sha256::DigestOfFile(W(package)));
    const std::string marker = m_dir.File("loaded");
    ::setenv("KORVEX_TEST_LOAD_MARKER", marker.c_str(), 1);
    Json::Value get;
    get[m_a] = Offer(package);

    std::string wrong = digest;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    for (const std::string& bad : {wrong, std::string("12ab")})
    {
        SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true,\"sha256\":\"" + bad + "\"}}", get);
        Start(m_address);
        EXPECT_TRUE(Logged("Downloaded plugin update does not match its digest: " + m_a)) << Log();
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(ParseJson(Get("plugin/" + m_a).output)["product_version"]["major"].asInt(), 1);
        // The installed plug-in goes on serving.
        const std::string answer = Post("plugin/" + m_a, "{}").output;
        EXPECT_EQ(ParseJson(answer)["major"].asInt(), 1) << answer;
        m_addon.reset();
    }

    SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true,\"sha256\":\"" + digest + "\"}}", get);
    Start(m_address);
    ::unsetenv("KORVEX_TEST_LOAD_MARKER");
    EXPECT_EQ(ParseJson(Get("plugin/" + m_a).output)["product_version"]["major"].asInt(), 3);
    EXPECT_FALSE(Logged("has no digest to verify"));
}

// A package the browser downloaded and the bridge hands over: installed only when it is one
// plug-in's package and the user wants it, never over a newer plug-in; the download goes
// whatever becomes of it.
TEST_F(PluginUpdateTest, APackageTheBrowserDownloadedIsInstalledWhenItIsOnePluginTheUserWants)
{
    Install(BuiltPlugin("VersionsNew"), Shared(Library(m_a)));
    SetScenario(200, "{}");
    Start(m_address);
    const std::string garbage = m_dir.File("garbage.zip");
    KorvexTest::WriteFileBytes(garbage, "not a package");
    const std::string two = m_dir.File("two.zip");
    const KorvexTest::CommandResult made = KorvexTest::RunCommand(
        {"python3", "-c",
         "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         " z.writestr('Plugin_A.so', 'a')\n z.writestr('Plugin_B.so', 'b')",
         two});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    using Outcome = PluginManager::PackageOutcome;
    struct Case
    {
        const char* what;
        std::string package;
        bool agreed;
        Outcome outcome;
        std::string name;
        int major; // of the plug-in of that name afterwards; 0: none
    };
    const Case cases[] = {
        {"no archive", garbage, true, Outcome::NotAPackage, "", 0},
        {"two plug-ins", two, true, Outcome::NotAPackage, "", 0},
        {"a library in a folder", Package("VersionsOld", "sub/" + Library(m_b)), true, Outcome::NotAPackage, "", 0},
        {"declined", Package("VersionsOld", Library(m_b)), false, Outcome::Declined, m_b, 0},
        {"older than the installed", Package("VersionsOld", Library(m_a)), true, Outcome::NotInstalled, m_a, 2},
        {"a new plug-in", Package("VersionsOld", Library(m_b)), true, Outcome::Installed, m_b, 1},
        {"a newer one", Package("VersionsNew", Library(m_b)), true, Outcome::Installed, m_b, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        UserInterface::Reset();
        UserInterface::Answer answer;
        answer.accepted = c.agreed;
        UserInterface::ScriptAnswer(answer);
        const std::string downloaded = N(CUtils::GetTempPathKX()) + "download.zip";
        fs::copy_file(c.package, downloaded, fs::copy_options::overwrite_existing);
        std::wstring name;
        EXPECT_EQ(Manager().InstallDownloadedPackage(W(downloaded), name), c.outcome);
        EXPECT_EQ(N(name), c.name);
        EXPECT_FALSE(fs::exists(downloaded));
        const std::vector<UserInterface::Request> asked = UserInterface::GetShownRequests();
        EXPECT_EQ(asked.size(), c.name.empty() ? 0u : 1u) << "asked before anything in it runs";
        if (!asked.empty())
        {
            EXPECT_NE(asked[0].text.find(W(c.name)), std::wstring::npos) << N(asked[0].text);
        }
        if (c.major == 0)
        {
            EXPECT_EQ(Get("plugin/" + m_b).status, 404);
        }
        else
        {
            EXPECT_EQ(ParseJson(Post("plugin/" + c.name, "{}").output)["major"].asInt(), c.major);
        }
    }

    // Handed over on the browser's route: a file outside the browser's own temporary folder
    // (where it stores its downloads) is none of its downloads and stays, also one in the
    // add-on's folder, and so is any file while no browser runs. (The bridge tests hand over
    // the browser's own downloads.)
    const std::vector<std::string> command = {"-H", std::string(CAddOnLogic::CommandHeader) + ": IPC_PLUGIN", "-i",
                                              "--data-binary"};
    const std::string inAddonsFolder = N(CUtils::GetTempPathKX()) + "download.zip";
    fs::copy_file(garbage, inAddonsFolder);
    for (const std::string& file : {garbage, inAddonsFolder})
    {
        std::vector<std::string> arguments = m_token;
        arguments.insert(arguments.end(), command.begin(), command.end());
        arguments.insert(arguments.end(), {file, m_base + "cef"});
        const ServerTest::CurlResult refused = Curl(arguments);
        EXPECT_EQ(refused.status, 400);
        EXPECT_NE(refused.output.find("400 Not a download of the browser"), std::string::npos) << refused.output;
        EXPECT_TRUE(fs::exists(file));
    }
}

TEST_F(PluginUpdateTest, AnUpdateEndsTheLaunchersHoldingThatLibraryOnly)
{
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_a)));
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_b)));
    // Another host's launcher, under another root folder, with a library of the same name.
    const std::string foreignFolder = m_dir.File("foreign");
    fs::create_directories(foreignFolder + "/root");
    Install(BuiltPlugin("VersionsOld"), foreignFolder + "/" + Library(m_a));
    KorvexTest::BackgroundProcess foreign({KORVEX_CRADLERUN, "-plugin", foreignFolder + "/" + Library(m_a), "-root",
                                           foreignFolder + "/root"},
                                          m_dir.File("foreign.out"), true);
    ASSERT_TRUE(foreign.WaitForOutput("running")) << foreign.Output();
    // Both up to date, so both run.
    SetScenario(200, "{\"" + m_a + "\":{},\"" + m_b + "\":{}}");
    Start(m_address);
    ASSERT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), 1);
    ASSERT_EQ(ParseJson(Post("plugin/" + m_b, "{}").output)["major"].asInt(), 1);
    const int64_t holderA = ParseJson(Get("plugin/" + m_a).output)["pid"].asInt64();
    const int64_t holderB = ParseJson(Get("plugin/" + m_b).output)["pid"].asInt64();
    ASSERT_GT(holderA, 0);

    Json::Value get;
    get[m_a] = Offer(Package("VersionsNew", Library(m_a)));
    SetScenario(200, "{}", get);
    ASSERT_TRUE(PluginManagerTestAccess::Download(Manager(), W(m_a), false));
    EXPECT_TRUE(Logged("Terminate of process (" + std::to_string(holderA) + ") holding updated plugin: " +
                       Library(m_a) + " => "))
        << Log();
    EXPECT_FALSE(Logged("Terminate of process (" + std::to_string(holderB) + ")"));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(holderB)));
    // The foreign launcher still runs, holding its own library.
    FileSystem::FileIdentity foreignLibrary;
    ASSERT_EQ(FileSystem::GetIdentity(foreignFolder + "/" + Library(m_a), foreignLibrary), 0);
    bool foreignHeld = false;
    for (const Process::Info& process : Process::Snapshot())
        foreignHeld = foreignHeld || Process::HoldsFile(process.id, foreignLibrary);
    EXPECT_TRUE(foreignHeld) << Log();
    // The next run gets a new launcher with the new library.
    const std::string answer = Post("plugin/" + m_a, "{}").output;
    EXPECT_EQ(ParseJson(answer)["major"].asInt(), 2) << answer;
    EXPECT_EQ(ParseJson(Post("plugin/" + m_b, "{}").output)["major"].asInt(), 1);
}

// An update the check offers but that cannot be had (the download fails, or is no package)
// leaves the plug-in running as installed rather than refused as not up to date, and the
// failure in the log; the next check offers it again, and then it comes in.
TEST_F(PluginUpdateTest, APluginWhoseUpdateCannotBeHadRunsAsInstalledUntilTheNextCheck)
{
    const std::string garbage = Bytes("garbage", "not a package");
    Json::Value missing; // 404
    Json::Value error;
    error["status"] = 200;
    error["body"] = "{\"error\":\"gone\"}";
    struct Case
    {
        const char* what;
        Json::Value offer;
    };
    const Case cases[] = {{"not found", missing}, {"an error text", error}, {"other bytes", Offer(garbage)}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Install(BuiltPlugin("VersionsOld"), Shared(Library(m_a)));
        Json::Value get;
        if (!c.offer.isNull())
            get[m_a] = c.offer;
        SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true}}", get);
        Start(m_address);
        EXPECT_TRUE(PluginManagerTestAccess::UpdatesChecked(Manager()));
        EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), 1) << Log();
        EXPECT_TRUE(Logged("Plugin " + m_a + " update could not be installed: it keeps running as installed")) << Log();

        get[m_a] = Offer(Package("VersionsNew", Library(m_a)));
        SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true}}", get);
        CheckAgain();
        EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), 2) << Log();
        m_addon.reset();
        LoggerTestAccess::CaptureConsole();
    }
}

// Two add-ons on one root (as two hosts) call a plug-in neither has, at once, while its
// package comes slowly: one call downloads and installs it, the other waits for that install
// and runs what it installed; nothing is left pending.
TEST_F(PluginUpdateTest, TwoAddonsCallingOneMissingPluginAtOnceShareItsInstall)
{
    Json::Value get;
    get[m_a] = Offer(Package("VersionsNew", Library(m_a)));
    get[m_a]["rate"] = 64000;
    SetScenario(200, "{}", get);
    Start(m_address);
    const std::unique_ptr<KorvexTest::TestAddon> other = AnotherAddon(m_address);
    auto first = std::async(std::launch::async, [&] { return m_addon->ExecutePlugin(W(m_a), "{}"); });
    auto second = std::async(std::launch::async, [&] { return other->ExecutePlugin(W(m_a), "{}"); });
    for (auto* call : {&first, &second})
    {
        const std::string answer = call->get();
        EXPECT_EQ(ParseJson(answer)["major"].asInt(), 2) << answer << Log();
    }
    EXPECT_EQ(RequestsTo("/plugin/get").size(), 1u);
    EXPECT_FALSE(fs::exists(Shared(".Plugin_" + m_a + ".update")));
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared(Library(m_a))), KorvexTest::ReadFileBytes(BuiltPlugin("VersionsNew")));
}

// An update left pending beside a plug-in (its files were held when it came) is taken when
// the plug-in's launcher next starts, not only at the next start-up.
TEST_F(PluginUpdateTest, APendingUpdateIsTakenWhenThePluginNextStarts)
{
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_a)));
    SetScenario(200, "{\"" + m_a + "\":{}}");
    Start(m_address);
    const std::string pending = Shared(".Plugin_" + m_a + ".update/");
    fs::create_directories(pending);
    Install(BuiltPlugin("VersionsNew"), pending + Library(m_a));
    EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), 2) << Log();
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(ParseJson(Get("plugin/" + m_a).output)["product_version"]["major"].asInt(), 2);
    EXPECT_TRUE(Logged("Completed previous plugin update: " + Shared(Library(m_a)) + ", 1.2.3 => 2.0.0")) << Log();
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared(".Plugin_" + m_a + ".files")), Library(m_a) + "\n");
}

// A page that restarts the start-up work again and again while an update comes slowly
// keeps no call waiting for more than the one run under way: the calls are answered while
// the restarts go on.
TEST_F(PluginUpdateTest, RestartsOfTheStartUpWorkNeverKeepACallWaiting)
{
    Install(BuiltPlugin("Console"), Module("Plugin_Console.so"));
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_a)));
    Json::Value get;
    get[m_a] = Offer(Package("VersionsNew", Library(m_a)));
    get[m_a]["rate"] = 2000;
    SetScenario(200, "{\"Console\":{},\"" + m_a + "\":{\"update_available\":true}}", get);
    Launch(m_address);
    ASSERT_TRUE(WaitUntil([&] { return !RequestsTo("/plugin/get").empty(); })) << Log();
    std::atomic<bool> answered{false};
    auto calls = std::async(std::launch::async, [&] {
        std::vector<std::string> answers;
        // Patient as for a loaded machine, where one run of the start-up work is slow too; the
        // restarts below go on far longer.
        for (int i = 0; i < 4; ++i)
            answers.push_back(Post("plugin/Console", "{\"print\":\"x\"}", {"--max-time", KorvexTest::PatientSeconds(60)}).output);
        answered = true;
        return answers;
    });
    // A restart every half second, far longer than the calls take once none waits for more
    // than one run.
    for (int i = 0; i < 240 && !answered; ++i)
    {
        Manager().RestartStartupThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(answered) << "the calls waited while the restarts went on";
    for (const std::string& answer : calls.get())
        EXPECT_EQ(ParseJson(answer)["console"].asString(), "x") << answer;
}

// What a folder holds, every entry with its kind, mode and bytes (a link's target), hidden
// ones included; the bytes of a file longer than a line by their size and digest.
std::map<std::string, std::string> FolderState(const std::string& folder)
{
    constexpr size_t ShownBytes = 64;
    const auto bytesOf = [](const std::string& path) {
        const std::string bytes = KorvexTest::ReadFileBytes(path);
        if (bytes.size() <= ShownBytes)
            return bytes;
        std::string digest;
        for (const unsigned char byte : Sha256::DigestOfFile(W(path)))
        {
            static const char digits[] = "0123456789abcdef";
            digest += digits[byte >> 4];
            digest += digits[byte & 15];
        }
        return std::to_string(bytes.size()) + " bytes, SHA-256 " + digest;
    };
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        const fs::file_status status = fs::symlink_status(entry.path());
        std::string& described = state[entry.path().filename().string()];
        described = std::to_string(static_cast<int>(status.type())) + " " +
                    std::to_string(static_cast<int>(status.permissions())) + " ";
        if (fs::is_symlink(status))
            described += fs::read_symlink(entry.path()).string();
        else if (fs::is_regular_file(status))
            described += bytesOf(entry.path().string());
    }
    return state;
}

// A package holds its own plug-in's files only, for its own folder: one that would replace
// the launcher, the probe, another plug-in's library or a file another plug-in installed,
// or that holds a hidden file or a pending update, is refused whole before anything is
// written, and the installed plug-in serves on. Files of its own (new ones, and those its
// earlier packages installed) it may replace.
TEST_F(PluginUpdateTest, APackageInstallsOnlyItsOwnPluginsFilesIntoItsOwnFolder)
{
    // A in the library's own folder beside the launcher; B and C in the shared folder, C with
    // a helper its package installed.
    Install(BuiltPlugin("VersionsOld"), Module(Library(m_a)));
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_b)));
    const std::string c = m_a + "C";
    Install(BuiltPlugin("VersionsOld"), Shared(Library(c)));
    KorvexTest::WriteFileBytes(Shared("libc-helper.so"), "helper of C");
    KorvexTest::WriteFileBytes(Shared(".Plugin_" + c + ".files"), Library(c) + "\nlibc-helper.so\n");
    // Every one up to date, so every one runs; the packages come from the downloads of the test.
    const std::string upToDate = "{\"" + m_a + "\":{},\"" + m_b + "\":{},\"" + c + "\":{}}";
    SetScenario(200, upToDate);
    Start(m_address);
    const std::string script = Bytes("script", "#!/bin/sh\necho replaced launcher\nexit 0\n");
    const std::string newer = BuiltPlugin("VersionsNew");
    struct Case
    {
        const char* what;
        std::string plugin;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string line;
    };
    const Case refused[] = {
        {"the launcher", m_a, {{"Cradlerun", script}, {Library(m_a), newer}},
         "Plugin package " + m_a + " refused: it would replace \"" + Module("Cradlerun") +
             "\", which is not the plugin's own"},
        {"the probe", m_a, {{Library(m_a), newer}, {"PluginProbe", script}},
         "it would replace \"" + Module("PluginProbe") + "\""},
        {"another plug-in's library", m_a, {{Library(m_a), newer}, {Library(m_b), newer}},
         "Plugin package " + m_a + " refused: it holds the file \"" + Library(m_b) + "\" of another plugin"},
        {"another plug-in's pending update", m_b, {{Library(m_b), newer}, {Library(c) + ".update", newer}},
         "Plugin package " + m_b + " refused: it holds the file \"" + Library(c) + ".update\""},
        {"its own pending update", m_b, {{Library(m_b) + ".update", newer}, {Library(m_b), newer}},
         "which would be taken for a pending update"},
        {"a hidden file", m_b, {{Library(m_b), newer}, {".Plugin_" + m_b + ".files", script}},
         "Plugin package " + m_b + " refused: it holds the file \".Plugin_" + m_b + ".files\", which no plugin installs"},
        // Listed as its own, the name would split at the line break into "x" and the launcher.
        {"a name holding a line break", m_a, {{Library(m_a), newer}, {"x\nCradlerun", script}},
         "Plugin package " + m_a + " refused: it holds the file \"x\\nCradlerun\", which no plugin installs"},
        {"a helper another plug-in installed", m_b, {{"libc-helper.so", script}, {Library(m_b), newer}},
         "it would replace \"" + Shared("libc-helper.so") + "\", which the plugin " + c + " uses"},
    };
    for (const Case& test : refused)
    {
        SCOPED_TRACE(test.what);
        const std::map<std::string, std::string> module = FolderState(Module(""));
        const std::map<std::string, std::string> shared = FolderState(Shared(""));
        Json::Value get;
        get[test.plugin] = Offer(PackageOf(test.entries));
        SetScenario(200, upToDate, get);
        CheckAgain(); // new records, which may download
        EXPECT_FALSE(PluginManagerTestAccess::Download(Manager(), W(test.plugin), false));
        EXPECT_TRUE(Logged(test.line)) << Log();
        EXPECT_EQ(FolderState(Module("")), module);
        EXPECT_EQ(FolderState(Shared("")), shared);
        EXPECT_EQ(ParseJson(Post("plugin/" + test.plugin, "{}").output)["major"].asInt(), 1);
    }
    for (const auto& entry : fs::directory_iterator(N(CUtils::GetTempPathKX())))
        EXPECT_EQ(entry.path().filename().string().rfind("plg_", 0), std::string::npos) << entry.path();

    // New files of its own go in beside the library, which comes last, and are listed as its
    // own; its next package may replace them.
    struct Installed
    {
        const char* what;
        std::string plugin;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string folder;
        std::string list;
    };
    const std::string dataV1 = Bytes("data1", "data of version 1");
    const std::string dataV2 = Bytes("data2", "data of version 2");
    const Installed installed[] = {
        {"a new file beside the launcher", m_a, {{Library(m_a), newer}, {"a-data.bin", dataV1}}, Module(""),
         "a-data.bin\n" + Library(m_a) + "\n"},
        {"that file again", m_a, {{"a-data.bin", dataV2}, {Library(m_a), newer}}, Module(""),
         "a-data.bin\n" + Library(m_a) + "\n"},
        {"a file of the shared folder that no plug-in lists", m_b,
         {{Library(m_b), newer}, {"legacy.bin", dataV2}}, Shared(""), "legacy.bin\n" + Library(m_b) + "\n"},
    };
    KorvexTest::WriteFileBytes(Shared("legacy.bin"), "installed before the lists");
    for (const Installed& test : installed)
    {
        SCOPED_TRACE(test.what);
        Json::Value get;
        get[test.plugin] = Offer(PackageOf(test.entries));
        SetScenario(200, upToDate, get);
        CheckAgain();
        ASSERT_TRUE(PluginManagerTestAccess::Download(Manager(), W(test.plugin), false)) << Log();
        for (const auto& entry : test.entries)
            EXPECT_EQ(KorvexTest::ReadFileBytes(test.folder + entry.first), KorvexTest::ReadFileBytes(entry.second))
                << entry.first;
        EXPECT_EQ(KorvexTest::ReadFileBytes(test.folder + ".Plugin_" + test.plugin + ".files"), test.list);
        EXPECT_EQ(ParseJson(Post("plugin/" + test.plugin, "{}").output)["major"].asInt(), 2);
        // Nothing staged is left beside the plug-in.
        for (const auto& entry : FolderState(test.folder))
            EXPECT_EQ(entry.first.rfind(".plg-stage-", 0), std::string::npos) << entry.first;
    }
    EXPECT_EQ(fs::read_symlink(Module("Cradlerun")).string(), KORVEX_CRADLERUN);
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared("libc-helper.so")), "helper of C");
}

// A file of the shared folder that another plug-in's library loads is that plug-in's, though
// no list names it (plug-ins placed by hand): the helper its library needs as the loader
// finds it (a bare name, "$ORIGIN/", a library without a section table), what that helper
// needs in turn, a link on the way and what it leads to, a link to it, and a helper it
// needs that is not there yet. A package that would replace or add one, from the plug-in
// server or from the browser, is refused naming the file, and nothing of it is installed.
TEST_F(PluginUpdateTest, AFileAnotherPluginOfTheSharedFolderLoadsIsNeverReplaced)
{
    const std::string half1 = std::string(KORVEX_TEST_PLUGIN_DIR) + "/half1/";
    const std::string half = m_a + "Half";
    const std::string text = Bytes("text", "13 bytes text");
    const std::string helper = KorvexTest::ReadFileBytes(half1 + "libhalfhelper.so");
    const std::string library = KorvexTest::ReadFileBytes(half1 + "Plugin_Half1.so");
    KorvexTest::HandMadeLibrary needingBeside;
    needingBeside.needed = {"libhalfneed.so"};
    needingBeside.runPath = "$ORIGIN";
    const std::string helperNeedingBeside = KorvexTest::MakeLibrary(needingBeside);
    struct Case
    {
        const char* what;
        std::string library;                                     // Half's
        std::vector<std::pair<std::string, std::string>> placed; // by hand: name, bytes ("->x": a link to x)
        std::string file;                                        // the file the package holds
        const char* refused;                                     // what it would do to it
        bool halfRuns;
    };
    const Case cases[] = {
        {"the helper its library needs", library, {{"libhalfhelper.so", helper}}, "libhalfhelper.so", "replace", true},
        // That helper (here a library that needs another where its search path leads, beside
        // it) and what it needs in turn.
        {"what its helper needs",
         library,
         {{"libhalfhelper.so", helperNeedingBeside}, {"libhalfneed.so", "placed by hand"}},
         "libhalfneed.so",
         "replace",
         false},
        {"its helper behind the link its library needs",
         library,
         {{"libhalfhelper.so", "->libhalfhelper.so.1.0"}, {"libhalfhelper.so.1.0", helper}},
         "libhalfhelper.so.1.0",
         "replace",
         true},
        {"a link to its helper",
         library,
         {{"libhalfhelper.so", helper}, {"helper-link.so", "->libhalfhelper.so"}},
         "helper-link.so",
         "replace",
         true},
        {"the helper it needs by \"$ORIGIN/\"", HalfOriginLibrary(), {{"libhalfhelper.so", helper}}, "libhalfhelper.so",
         "replace", true},
        {"the helper of a library without a section table", WithoutSections(half1 + "Plugin_Half1.so"),
         {{"libhalfhelper.so", helper}}, "libhalfhelper.so", "replace", true},
        {"a helper it needs that is not there yet", HalfOriginLibrary(), {}, "libhalfhelper.so", "add", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(Shared(""));
        fs::create_directories(Shared(""));
        KorvexTest::WriteFileBytes(Shared(Library(half)), c.library);
        for (const auto& file : c.placed)
        {
            if (file.second.rfind("->", 0) == 0)
                fs::create_symlink(file.second.substr(2), Shared(file.first));
            else
                KorvexTest::WriteFileBytes(Shared(file.first), file.second);
        }
        Install(BuiltPlugin("VersionsOld"), Shared(Library(m_b)));
        const std::string package = PackageOf({{c.file, text}, {Library(m_b), BuiltPlugin("VersionsNew")}});
        const std::map<std::string, std::string> before = FolderState(Shared(""));
        Json::Value get;
        get[m_b] = Offer(package);
        KorvexTest::WriteFileBytes(m_log, "");
        SetScenario(200, "{\"" + half + "\":{},\"" + m_b + "\":{\"update_available\":true}}", get);
        LoggerTestAccess::CaptureConsole();
        Start(m_address);
        ASSERT_EQ(RequestsTo("/plugin/get").size(), 1u);
        EXPECT_TRUE(Logged("Plugin package " + m_b + " refused: it would " + c.refused + " \"" + Shared(c.file) +
                           "\", which the plugin " + half + " uses"))
            << Log();
        EXPECT_EQ(FolderState(Shared("")), before);
        EXPECT_EQ(ParseJson(Post("plugin/" + m_b, "{}").output)["major"].asInt(), 1);
        if (c.halfRuns)
        {
            const Json::Value answer = ParseJson(Post("plugin/" + half, "{}").output);
            EXPECT_EQ(answer["helper"].asInt(), 1) << CompactJson(answer);
        }

        // The same package from the browser.
        UserInterface::Reset();
        UserInterface::Answer agreed;
        agreed.accepted = true;
        UserInterface::ScriptAnswer(agreed);
        const std::string downloaded = N(CUtils::GetTempPathKX()) + "download.zip";
        fs::copy_file(package, downloaded);
        std::wstring name;
        EXPECT_EQ(Manager().InstallDownloadedPackage(W(downloaded), name), PluginManager::PackageOutcome::NotInstalled);
        EXPECT_EQ(FolderState(Shared("")), before);
        m_addon.reset();
    }
}

// A file a plug-in's library loads is that plug-in's to update, whatever list names it (an
// earlier package of another plug-in may have taken it into its list), and that list lets
// go of it at its next package. A helper two plug-ins load changes for neither: a package
// may bring it only as it is, and then leaves it as it was and out of its list; one that
// would change it is refused, and the page learns which file and which plug-in from the
// plug-in's status, or from the answer of the run that needed the package.
TEST_F(PluginUpdateTest, AHelperIsItsLoadersToUpdateAndOneThatTwoLoadChangesForNeither)
{
    const std::string half1 = std::string(KORVEX_TEST_PLUGIN_DIR) + "/half1/";
    const std::string half2 = std::string(KORVEX_TEST_PLUGIN_DIR) + "/half2/";
    Install(half1 + "Plugin_Half1.so", Shared(Library(m_a)));
    Install(half1 + "libhalfhelper.so", Shared("libhalfhelper.so"));
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_b)));
    KorvexTest::WriteFileBytes(Shared(".Plugin_" + m_b + ".files"), "libhalfhelper.so\n" + Library(m_b) + "\n");
    Json::Value get;
    get[m_a] = Offer(PackageOf({{"libhalfhelper.so", half2 + "libhalfhelper.so"}, {Library(m_a), half2 + "Plugin_Half2.so"}}));
    get[m_b] = Offer(PackageOf({{Library(m_b), BuiltPlugin("VersionsNew")}}));
    // In key order: Half's update, then the other's.
    SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true},\"" + m_b + "\":{\"update_available\":true}}", get);
    Start(m_address);
    const Json::Value updated = ParseJson(Post("plugin/" + m_a, "{}").output);
    EXPECT_EQ(updated["major"].asInt(), 2) << CompactJson(updated) << Log();
    EXPECT_EQ(updated["helper"].asInt(), 2) << CompactJson(updated);
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared(".Plugin_" + m_a + ".files")), "libhalfhelper.so\n" + Library(m_a) + "\n");
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared(".Plugin_" + m_b + ".files")), Library(m_b) + "\n");
    EXPECT_EQ(ParseJson(Post("plugin/" + m_b, "{}").output)["major"].asInt(), 2);
    m_addon.reset();

    // Twin loads Half's helper too.
    const std::string twin = m_a + "Twin";
    Install(half1 + "Plugin_Half1.so", Shared(Library(m_a)));
    Install(half1 + "libhalfhelper.so", Shared("libhalfhelper.so"));
    Install(half1 + "Plugin_Half1.so", Shared(Library(twin)));
    fs::remove(Shared(".Plugin_" + m_a + ".files"));
    FileSystem::FileIdentity helper;
    ASSERT_EQ(FileSystem::GetIdentity(Shared("libhalfhelper.so"), helper), 0);
    const std::string refusal = "Plugin package " + m_a + " refused: it would replace \"" + Shared("libhalfhelper.so") +
                                "\", which the plugin " + twin + " uses";
    struct Case
    {
        const char* what;
        std::string half; // the version the package holds
        std::string line; // of the log, and of Half's status
        int majorAfter;
    };
    const Case cases[] = {
        {"the helper changed", half2, refusal, 1},
        {"the helper as it is", half1, "", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int version = c.half == half2 ? 2 : 1;
        get[m_a] = Offer(PackageOf({{"libhalfhelper.so", c.half + "libhalfhelper.so"},
                                    {Library(m_a), c.half + "Plugin_Half" + std::to_string(version) + ".so"}}));
        SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true},\"" + twin + "\":{}}", get);
        LoggerTestAccess::CaptureConsole();
        Start(m_address);
        EXPECT_EQ(Logged(refusal), !c.line.empty()) << Log();
        const Json::Value status = ParseJson(Get("plugin/" + m_a).output);
        EXPECT_EQ(status["update_error"].asString(), c.line);
        EXPECT_EQ(status.isMember("update_error"), !c.line.empty());
        FileSystem::FileIdentity after;
        ASSERT_EQ(FileSystem::GetIdentity(Shared("libhalfhelper.so"), after), 0);
        EXPECT_TRUE(after == helper) << "the helper stays as it was";
        EXPECT_EQ(ParseJson(Post("plugin/" + twin, "{}").output)["helper"].asInt(), 1);
        EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), c.majorAfter);
        m_addon.reset();
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared(".Plugin_" + m_a + ".files")), Library(m_a) + "\n");

    // A plug-in missing here whose package would change that helper: the run's answer says why.
    const std::string missing = m_a + "New";
    get[missing] = Offer(PackageOf({{"libhalfhelper.so", half2 + "libhalfhelper.so"}, {Library(missing), half2 + "Plugin_Half2.so"}}));
    SetScenario(200, "{}", get);
    Start(m_address);
    EXPECT_EQ(ParseJson(Post("plugin/" + missing, "{}").output)["error"].asString(),
              "Exception thrown: Plugin package " + missing + " refused: it would replace \"" +
                  Shared("libhalfhelper.so") + "\", which the plugin " + m_a + " uses");
}

// A plug-in that brings a library of the system's name beside it (found through its DT_RUNPATH
// "$ORIGIN") updates it, though another plug-in of the shared folder needs a library of that
// name by the bare name too: that one has no search path leading to the folder, so the
// launcher loads the system's for it, before the update and after. Once the launchers'
// LD_LIBRARY_PATH leads to the folder, the other plug-in loads the bundled one, and a package
// that would change it is refused.
TEST_F(PluginUpdateTest, ALibraryAnotherPluginTakesFromTheSystemStaysThePluginsToUpdate)
{
    const std::string plugins = KORVEX_TEST_PLUGIN_DIR;
    const std::string half = m_a + "Half";
    Install(plugins + "/sqlite/Plugin_SystemSqlite.so", Shared(Library(half)));
    Install(plugins + "/bundled1/Plugin_BundledSqlite1.so", Shared(Library(m_b)));
    Install(plugins + "/bundled1/libsqlite3.so.0", Shared("libsqlite3.so.0"));
    KorvexTest::WriteFileBytes(Shared(".Plugin_" + m_b + ".files"), "libsqlite3.so.0\n" + Library(m_b) + "\n");
    Json::Value get;
    get[m_b] = Offer(PackageOf({{"libsqlite3.so.0", plugins + "/bundled2/libsqlite3.so.0"},
                                {Library(m_b), plugins + "/bundled2/Plugin_BundledSqlite2.so"}}));
    const std::string check = "{\"" + half + "\":{},\"" + m_b + "\":{\"update_available\":true}}";
    SetScenario(200, check, get);
    Start(m_address);
    const Json::Value updated = ParseJson(Post("plugin/" + m_b, "{}").output);
    EXPECT_EQ(updated["major"].asInt(), 2) << CompactJson(updated) << Log();
    EXPECT_EQ(updated["sqlite"].asString(), "bundled 2");
    EXPECT_FALSE(ParseJson(Get("plugin/" + m_b).output).isMember("update_error"));
    const Json::Value system = ParseJson(Post("plugin/" + half, "{}").output);
    ASSERT_TRUE(system["sqlite_file"].isString()) << CompactJson(system);
    EXPECT_FALSE(fs::equivalent(fs::path(system["sqlite_file"].asString()).parent_path(), Shared("")))
        << CompactJson(system);
    EXPECT_EQ(system["sqlite"].asString().rfind("3.", 0), 0u) << CompactJson(system);
    m_addon.reset();

    // Launchers get the host's environment.
    struct LibraryPath
    {
        explicit LibraryPath(const std::string& path) { ::setenv("LD_LIBRARY_PATH", path.c_str(), 1); }
        ~LibraryPath() { ::unsetenv("LD_LIBRARY_PATH"); }
    } libraryPath(Shared(""));
    get[m_b] = Offer(PackageOf({{"libsqlite3.so.0", plugins + "/bundled1/libsqlite3.so.0"},
                                {Library(m_b), plugins + "/bundled2/Plugin_BundledSqlite2.so"}}));
    SetScenario(200, check, get);
    LoggerTestAccess::CaptureConsole();
    Start(m_address);
    const std::string refusal = "Plugin package " + m_b + " refused: it would replace \"" + Shared("libsqlite3.so.0") +
                                "\", which the plugin " + half + " uses";
    EXPECT_TRUE(Logged(refusal)) << Log();
    EXPECT_EQ(ParseJson(Get("plugin/" + m_b).output)["update_error"].asString(), refusal);
    EXPECT_EQ(ParseJson(Post("plugin/" + half, "{}").output)["sqlite"].asString(), "bundled 2");
    EXPECT_EQ(ParseJson(Post("plugin/" + m_b, "{}").output)["sqlite"].asString(), "bundled 2");
}

// While the shared folder holds another plug-in's library, or list, that cannot be read,
// what that plug-in uses is not known: a package may still replace its own plug-in's files,
// but no file that no plug-in claims, and the refusal names what cannot be read.
TEST_F(PluginUpdateTest, WhatAnUnreadableLibraryOrListUsesIsNeverTakenForNothing)
{
    KorvexTest::HandMadeLibrary pastBound;
    pastBound.ignored = LibraryImports::MaxDynamicBytes / sizeof(Elf64_Dyn) + 1;
    KorvexTest::HandMadeLibrary endless;
    endless.ended = false;
    KorvexTest::HandMadeLibrary needingBad;
    needingBad.needed = {"libbad.so"};
    needingBad.runPath = "$ORIGIN";
    std::string longList;
    for (size_t i = 0; i <= PluginPackage::DefaultMaxListedFiles; ++i)
        longList += "f" + std::to_string(i) + "\n";
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> placed;
        std::string unreadable;
    };
    const Case cases[] = {
        {"a library whose entries pass the bound", {{"Plugin_U.so", KorvexTest::MakeLibrary(pastBound)}}, "Plugin_U.so"},
        {"a helper whose entries have no end",
         {{"Plugin_U.so", KorvexTest::MakeLibrary(needingBad)}, {"libbad.so", KorvexTest::MakeLibrary(endless)}},
         "libbad.so"},
        {"a list past the bound", {{".Plugin_U.files", longList}}, ".Plugin_U.files"},
        {"a list that is no text", {{".Plugin_U.files", "a\n\xff\xfe\n"}}, ".Plugin_U.files"},
    };
    Install(BuiltPlugin("VersionsOld"), Shared(Library(m_b)));
    SetScenario(200, "{\"" + m_b + "\":{}}");
    Start(m_address);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (const auto& file : c.placed)
            KorvexTest::WriteFileBytes(Shared(file.first), file.second);
        KorvexTest::WriteFileBytes(Shared("legacy.bin"), "placed by hand");
        KorvexTest::WriteFileBytes(Shared("own.bin"), "installed before");
        KorvexTest::WriteFileBytes(Shared(".Plugin_" + m_b + ".files"), "own.bin\n" + Library(m_b) + "\n");
        for (const char* file : {"legacy.bin", "own.bin"})
        {
            const bool own = std::string(file) == "own.bin";
            Json::Value get;
            get[m_b] = Offer(PackageOf({{file, Bytes("new", "new bytes")}, {Library(m_b), BuiltPlugin("VersionsNew")}}));
            SetScenario(200, "{\"" + m_b + "\":{}}", get);
            CheckAgain();
            EXPECT_EQ(PluginManagerTestAccess::Download(Manager(), W(m_b), false), own) << file << Log();
            EXPECT_EQ(KorvexTest::ReadFileBytes(Shared(file)) == "new bytes", own) << file;
            if (!own)
            {
                EXPECT_TRUE(Logged("Plugin package " + m_b + " refused: it would replace \"" + Shared(file) +
                                   "\", which the plugin U may use: \"" + Shared(c.unreadable) + "\" cannot be read"))
                    << Log();
            }
        }
        Install(BuiltPlugin("VersionsOld"), Shared(Library(m_b)));
        for (const auto& file : c.placed)
            fs::remove(Shared(file.first));
    }
}

// A plug-in of two files (its library and the helper library it is linked with) is
// updated whole: both files come in, and it runs with both. An update left pending beside
// it is completed by the next scan as a whole, or dropped as a whole when it is not newer.
TEST_F(PluginUpdateTest, AnUpdateOfALibraryAndItsHelperReplacesBoth)
{
    const std::string half1 = std::string(KORVEX_TEST_PLUGIN_DIR) + "/half1/";
    const std::string half2 = std::string(KORVEX_TEST_PLUGIN_DIR) + "/half2/";
    Install(half1 + "Plugin_Half1.so", Shared(Library(m_a)));
    Install(half1 + "libhalfhelper.so", Shared("libhalfhelper.so"));
    Json::Value get;
    get[m_a] = Offer(PackageOf({{"libhalfhelper.so", half2 + "libhalfhelper.so"}, {Library(m_a), half2 + "Plugin_Half2.so"}}));
    SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true}}", get);
    Start(m_address);
    const Json::Value updated = ParseJson(Post("plugin/" + m_a, "{}").output);
    EXPECT_EQ(updated["major"].asInt(), 2) << CompactJson(updated) << Log();
    EXPECT_EQ(updated["helper"].asInt(), 2) << CompactJson(updated);
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared("libhalfhelper.so")), KorvexTest::ReadFileBytes(half2 + "libhalfhelper.so"));
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared(".Plugin_" + m_a + ".files")), "libhalfhelper.so\n" + Library(m_a) + "\n");
    m_addon.reset();

    struct Case
    {
        const char* what;
        std::string pendingHalf; // the version pending
        int majorAfter;
        std::string line;
    };
    const Case cases[] = {
        {"newer", half2, 2, "Completed previous plugin update: " + Shared(Library(m_a)) + ", 1.0.0 => 2.0.0"},
        {"not newer", half1, 1, "Removed obsolette plugin update: " + Shared(".Plugin_" + m_a + ".update")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Install(half1 + "Plugin_Half1.so", Shared(Library(m_a)));
        Install(half1 + "libhalfhelper.so", Shared("libhalfhelper.so"));
        const std::string pending = Shared(".Plugin_" + m_a + ".update/");
        fs::create_directories(pending);
        Install(c.pendingHalf + "libhalfhelper.so", pending + "libhalfhelper.so");
        Install(c.pendingHalf + "Plugin_Half" + std::to_string(c.majorAfter) + ".so", pending + Library(m_a));
        SetScenario(200, "{\"" + m_a + "\":{}}");
        LoggerTestAccess::CaptureConsole();
        Start(m_address);
        EXPECT_TRUE(Logged(c.line)) << Log();
        EXPECT_FALSE(fs::exists(pending));
        const Json::Value answer = ParseJson(Post("plugin/" + m_a, "{}").output);
        EXPECT_EQ(answer["major"].asInt(), c.majorAfter) << CompactJson(answer);
        EXPECT_EQ(answer["helper"].asInt(), c.majorAfter) << CompactJson(answer);
        m_addon.reset();
    }
}

// The digests of files of the folder as sha256sum writes them, made by python.
std::string Sums(const std::string& folder, const std::vector<std::string>& names)
{
    std::vector<std::string> command = {
        "python3", "-c",
        "import hashlib, sys\n"
        "for n in sys.argv[2:]:\n"
        "    data = open(sys.argv[1] + '/' + n, 'rb').read()\n"
        "    sys.stdout.write(hashlib.sha256(data).hexdigest() + '  ' + n + '\\n')",
        folder};
    command.insert(command.end(), names.begin(), names.end());
    return KorvexTest::RunCommand(command).output;
}

// What sha256sum says of the digests beside a plug-in's list: "" when every file has its digest.
std::string CheckedBySha256sum(const std::string& folder, const std::string& sums)
{
    const KorvexTest::CommandResult checked = KorvexTest::RunCommand(
        {"sh", "-c", "cd \"$0\" && sha256sum --check --quiet --strict \"$1\"", folder, sums});
    return checked.exitCode == 0 ? std::string() : "sha256sum: " + checked.output;
}

// An update keeps what the plug-in's user made of its files and what another plug-in may open
// by its path. A plug-in the previous release installed (its list names its files, without
// digests) whose seed database the user filled and whose helper the next package drops keeps
// both, out of its list, and the log says why; the package after it drops a file of its own
// still as installed, which goes. A library its package brought and the next one drops stays
// while another plug-in beside it opens that library by its path (dlopen), and that plug-in
// still opens it after the update.
TEST_F(PluginUpdateTest, AnUpdateKeepsWhatTheUserFilledAndWhatAnotherPluginOpensByPath)
{
    const std::string library = Library(m_a);
    const std::string list = Shared(".Plugin_" + m_a + ".files");
    Install(BuiltPlugin("VersionsOld"), Shared(library));
    KorvexTest::WriteFileBytes(Shared("data.db"), "seed and the user's rows");
    KorvexTest::WriteFileBytes(Shared("helper1.bin"), "helper one");
    // As the previous release wrote it: one name a line, nothing more.
    KorvexTest::WriteFileBytes(list, "data.db\nhelper1.bin\n" + library + "\n");
    const std::string newer = BuiltPlugin("VersionsNew");
    const auto offer = [&](const std::vector<std::pair<std::string, std::string>>& entries)
    {
        Json::Value get;
        get[m_a] = Offer(PackageOf(entries));
        SetScenario(200, "{\"" + m_a + "\":{\"update_available\":true},\"" + m_b + "\":{}}", get);
    };
    offer({{"helper2.bin", Bytes("helper2", "helper two")}, {library, newer}});
    Start(m_address);
    EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), 2) << Log();
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared("data.db")), "seed and the user's rows");
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared("helper1.bin")), "helper one");
    for (const char* kept : {"data.db", "helper1.bin"})
        EXPECT_TRUE(Logged("Plugin " + m_a + ": \"" + Shared(kept) +
                           "\" stays, no longer listed: what its package installed is not known"))
            << Log();
    EXPECT_EQ(KorvexTest::ReadFileBytes(list), "helper2.bin\n" + library + "\n");
    EXPECT_EQ(CheckedBySha256sum(Shared(""), ".Plugin_" + m_a + ".sums"), "");

    // The next package no longer holds helper2.bin, which is as it was installed: it goes.
    offer({{"helper3.bin", Bytes("helper3", "helper three")}, {library, newer}});
    CheckAgain();
    EXPECT_FALSE(fs::exists(Shared("helper2.bin"))) << Log();
    EXPECT_EQ(KorvexTest::ReadFileBytes(list), "helper3.bin\n" + library + "\n");
    EXPECT_EQ(KorvexTest::ReadFileBytes(Shared("data.db")), "seed and the user's rows");

    // Another plug-in beside it opens a library of its package by that library's path.
    Install(BuiltPlugin("Console"), Shared(Library(m_b)));
    offer({{"libshared.so", std::string(KORVEX_TEST_PLUGIN_DIR) + "/half1/libhalfhelper.so"},
           {library, newer}});
    CheckAgain();
    const std::string open = "{\"open_beside\":\"libshared.so\"}";
    EXPECT_EQ(ParseJson(Post("plugin/" + m_b, open).output)["opened"], true) << Log();
    offer({{library, newer}});
    CheckAgain();
    EXPECT_EQ(KorvexTest::ReadFileBytes(list), library + "\n") << Log();
    EXPECT_TRUE(Logged("Plugin " + m_a + ": \"" + Shared("libshared.so") +
                       "\" stays, no longer listed: the plugin " + m_b + " in its folder may open it"))
        << Log();
    EXPECT_EQ(ParseJson(Post("plugin/" + m_b, open).output)["opened"], true);
    EXPECT_EQ(ParseJson(Post("plugin/" + m_a, "{}").output)["major"].asInt(), 2);
}

// Installs a package of these entries (name, bytes) for the plug-in (P unless named) into
// the folder (the shared plug-in folder, or one as the library's) as the manager does; "" or
// why it was refused.
std::string InstallInto(const KorvexTest::TempDir& dir, const std::string& folder,
                        const std::vector<std::pair<std::string, std::string>>& entries, size_t maxListed,
                        bool sharedFolder = true, const std::wstring& plugin = L"P")
{
    const std::string zip = dir.File("package.zip");
    const std::string unpacked = dir.File("unpacked");
    fs::remove_all(unpacked);
    const KorvexTest::CommandResult made = WriteArchive(zip, entries, false);
    if (made.exitCode != 0)
        return "no package: " + made.output;
    PluginPackage package(plugin, W(folder) + L"/", sharedFolder);
    package.SetMaxListedFiles(maxListed);
    if (!package.ReadNames(W(zip)))
        return "no archive";
    if (!package.CheckNames() || !CUtils::UnzipFile(W(zip), W(unpacked), true) || !package.CheckTargets() ||
        !package.CheckSharedFiles(W(unpacked)) || !package.Stage(W(unpacked)) || !package.PutInPlace())
        return package.Error().empty() ? "failed without a reason" : package.Error();
    return "";
}

// The files a plug-in's record names as having stayed (not those it names as listed).
std::vector<std::string> StayedNames(const std::string& record)
{
    std::vector<std::string> names;
    const Json::Value stayed = ParseJson(KorvexTest::ReadFileBytes(record));
    for (const std::string& name : stayed.getMemberNames())
        if (!stayed[name]["listed"].asBool())
            names.push_back(name);
    return names;
}

// The names of a folder's entries.
std::set<std::string> EntryNames(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A plug-in's file list names the files of its installed package: the files of an earlier
// package that the next one no longer holds, still as it installed them, leave the folder with
// it, so that packages of ever new names install one after the other within the list's bound,
// also after a list of earlier versions that named every file its packages had installed (whose
// files, of bytes not known, stay). A package that would list more than the bound is refused.
// What the list names that is not the plug-in's to remove stays, out of the list: a file of a
// folder another plug-in is in, a link, a folder, a name no package may hold, the launcher and
// the probe beside the library. A list of the longest names, as many as the bound allows,
// reads back whole, with the product's reader (the next package may replace them as its own)
// and with python.
TEST(PluginFileList, NamesTheInstalledPackageAndReadsBackWhatItsWriterWrote)
{
    KorvexTest::TempDir dir;
    const std::string folder = dir.File("plugins");
    fs::create_directories(folder);
    const std::string list = folder + "/.Plugin_P.files";
    const std::string library = "Plugin_P.so";
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        const std::string a = "a" + std::to_string(round) + ".bin";
        const std::string b = "b" + std::to_string(round) + ".bin";
        ASSERT_EQ(InstallInto(dir, folder, {{a, "1"}, {b, "1"}, {library, "l" + std::to_string(round)}}, 4), "");
        EXPECT_EQ(KorvexTest::ReadFileBytes(list), a + "\n" + b + "\n" + library + "\n");
        EXPECT_EQ(EntryNames(folder), (std::set<std::string>{".Plugin_P.files", ".Plugin_P.sums",
                                                             ".Plugin_P.stayed", a, b, library}));
    }
    const std::map<std::string, std::string> before = FolderState(folder);
    EXPECT_EQ(InstallInto(dir, folder, {{"d.bin", "3"}, {"e.bin", "3"}, {"f.bin", "3"}, {"g.bin", "3"}, {library, "l3"}}, 4),
              "the plugin would have more than 4 files installed");
    EXPECT_EQ(FolderState(folder), before);

    // A list as earlier versions wrote it, naming what is not the plug-in's to remove.
    fs::remove_all(folder);
    fs::create_directories(folder + "/subfolder");
    KorvexTest::HandMadeLibrary q;
    q.needed = {"loaded.so"};
    q.runPath = "$ORIGIN";
    KorvexTest::WriteFileBytes(folder + "/Plugin_Q.so", KorvexTest::MakeLibrary(q));
    KorvexTest::WriteFileBytes(folder + "/.Plugin_Q.files", "listed.bin\nPlugin_Q.so\n");
    for (const char* file : {"gone.bin", "loaded.so", "listed.bin", ".hidden", "Plugin_P.so.update", "Plugin_P.so"})
        KorvexTest::WriteFileBytes(folder + "/" + file, file);
    KorvexTest::WriteFileBytes(dir.File("outside.bin"), "outside");
    fs::create_symlink("listed.bin", folder + "/link.bin");
    KorvexTest::WriteFileBytes(list, "gone.bin\nloaded.so\nlisted.bin\nlink.bin\nsubfolder\n.hidden\n"
                                     "Plugin_P.so.update\nPlugin_Q.so\n../outside.bin\nmissing.bin\nPlugin_P.so\n");
    KorvexTest::WriteFileBytes(folder + "/.Plugin_P.sums",
                               Sums(folder, {"gone.bin", "loaded.so", "listed.bin"}));
    std::map<std::string, std::string> kept = FolderState(folder);
    ASSERT_EQ(InstallInto(dir, folder, {{"new.bin", "n"}, {library, "l4"}}, 16), "");
    EXPECT_EQ(KorvexTest::ReadFileBytes(list), "new.bin\n" + library + "\n");
    std::map<std::string, std::string> after = FolderState(folder);
    for (const char* changed : {".Plugin_P.files", ".Plugin_P.sums", ".Plugin_P.stayed", "new.bin", "Plugin_P.so"})
        kept[changed] = after[changed];
    EXPECT_EQ(after, kept);
    // Of what stays, the record names the plug-in's own files only.
    EXPECT_EQ(StayedNames(folder + "/.Plugin_P.stayed"), std::vector<std::string>{"gone.bin"});
    EXPECT_EQ(KorvexTest::ReadFileBytes(dir.File("outside.bin")), "outside");

    // Beside the library the launcher and the probe are no plug-in's, whatever its list says.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* file : {"Cradlerun", "PluginProbe", "old.bin", "Plugin_P.so"})
        KorvexTest::WriteFileBytes(folder + "/" + file, file);
    KorvexTest::WriteFileBytes(list, "Cradlerun\nPluginProbe\nold.bin\nPlugin_P.so\n");
    KorvexTest::WriteFileBytes(folder + "/.Plugin_P.sums",
                               Sums(folder, {"Cradlerun", "PluginProbe", "old.bin"}));
    EXPECT_EQ(InstallInto(dir, folder, {{"Cradlerun", "x"}, {library, "l5"}}, 4, false),
              "it would replace \"" + folder + "/Cradlerun\", which is not the plugin's own");
    ASSERT_EQ(InstallInto(dir, folder, {{"new.bin", "n"}, {library, "l5"}}, 4, false), "");
    EXPECT_EQ(EntryNames(folder),
              (std::set<std::string>{".Plugin_P.files", ".Plugin_P.sums", ".Plugin_P.stayed", "Cradlerun",
                                     "PluginProbe", "new.bin", library}));
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/Cradlerun"), "Cradlerun");
    EXPECT_EQ(KorvexTest::ReadFileBytes(list), "new.bin\n" + library + "\n");

    // An update left pending is put in place the same way, against the folder as it is then.
    fs::remove_all(folder);
    fs::create_directories(folder + "/.Plugin_P.update");
    for (const char* file : {"old.bin", "kept.bin", "Plugin_P.so"})
        KorvexTest::WriteFileBytes(folder + "/" + file, file);
    KorvexTest::WriteFileBytes(list, "old.bin\nkept.bin\nPlugin_P.so\n");
    KorvexTest::WriteFileBytes(folder + "/.Plugin_P.sums",
                               Sums(folder, {"old.bin", "kept.bin", "Plugin_P.so"}));
    KorvexTest::WriteFileBytes(folder + "/.Plugin_P.update/kept.bin", "kept 2");
    KorvexTest::WriteFileBytes(folder + "/.Plugin_P.update/Plugin_P.so", "l 2");
    std::string error;
    ASSERT_TRUE(PluginPackage::CompletePending(W(folder) + L"/", L"P", true, error)) << error;
    EXPECT_EQ(EntryNames(folder), (std::set<std::string>{".Plugin_P.files", ".Plugin_P.sums",
                                                         ".Plugin_P.stayed", "kept.bin", library}));
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/kept.bin"), "kept 2");
    EXPECT_EQ(KorvexTest::ReadFileBytes(list), "kept.bin\n" + library + "\n");

    // An earlier version's list at its bound: every file of sixteen packages of new names,
    // with no digests: the files stay, out of the list, which names the next package only, and
    // on the record of what stayed.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string earlier;
    std::set<std::string> earlierFiles = {".Plugin_P.files", ".Plugin_P.sums", ".Plugin_P.stayed", "next.bin",
                                          library};
    for (size_t i = 0; i + 1 < PluginPackage::DefaultMaxListedFiles; ++i)
    {
        const std::string name = "f" + std::to_string(i) + ".bin";
        KorvexTest::WriteFileBytes(folder + "/" + name, "");
        earlier += name + "\n";
        earlierFiles.insert(name);
    }
    KorvexTest::WriteFileBytes(folder + "/" + library, "l");
    KorvexTest::WriteFileBytes(list, earlier + library + "\n");
    ASSERT_EQ(InstallInto(dir, folder, {{"next.bin", "n"}, {library, "l6"}}, PluginPackage::DefaultMaxListedFiles), "");
    EXPECT_EQ(KorvexTest::ReadFileBytes(list), "next.bin\n" + library + "\n");
    EXPECT_EQ(EntryNames(folder), earlierFiles);

    // Names as long as a file's name may be (255 bytes of UTF-8), as many as the bound allows.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::string> names;
    for (const char* first : {"x", "y", "z"})
    {
        std::string name = first;
        for (int i = 0; i < 127; ++i)
            name += "\xC3\xA9";
        ASSERT_EQ(name.size(), PluginPackage::MaxNameBytes);
        names.push_back(name);
    }
    ASSERT_EQ(InstallInto(dir, folder, {{names[0], "1"}, {names[1], "1"}, {names[2], "1"}, {library, "l1"}}, 4), "");
    const std::string expected = names[0] + "\n" + names[1] + "\n" + names[2] + "\n" + library + "\n";
    EXPECT_EQ(KorvexTest::ReadFileBytes(list), expected);
    const KorvexTest::CommandResult python = KorvexTest::RunCommand(
        {"python3", "-c",
         "import sys\nsys.stdout.buffer.write(''.join(n + '\\n' for n in "
         "open(sys.argv[1], encoding='utf-8', newline='\\n').read().splitlines()).encode('utf-8'))",
         list});
    EXPECT_EQ(python.output, expected);
    ASSERT_EQ(InstallInto(dir, folder, {{names[0], "2"}, {library, "l2"}}, 4), "");
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/" + names[0]), "2");
    EXPECT_EQ(KorvexTest::ReadFileBytes(list), names[0] + "\n" + library + "\n");
    EXPECT_FALSE(fs::exists(folder + "/" + names[1]));
    // A name longer than a file's may be is no plug-in's.
    EXPECT_EQ(InstallInto(dir, folder, {{names[0] + "w", "3"}, {library, "l3"}}, 4),
              "it holds the file \"" + names[0] + "w\", which no plugin installs");
}

// A file its list names that the next package no longer holds leaves the folder with the
// update only while it is as its package installed it (its digest beside the list says so)
// and no other plug-in is in the folder, which may open any file there by its path: a seed
// database the user has filled since stays, as do the files of a list an earlier release
// wrote (no digests), and those of a folder another plug-in's library, list or pending update
// is in; a FIFO or a link in a listed file's place stays, and is not waited on. What stays is
// no longer listed and the log names it with the reason; the list names the new package and
// sha256sum takes its digests.
TEST(PluginFileList, AFileThePackageNoLongerHoldsLeavesOnlyAsInstalledWithNoOtherPluginBeside)
{
    KorvexTest::TempDir dir;
    const std::string folder = dir.File("plugins");
    const std::string library = "Plugin_P.so";
    struct Case
    {
        const char* what;
        std::function<void()> meanwhile; // what happens between the two packages
        bool dataStays;
        bool helperStays;
        std::string reason; // of the log line of each file that stays
    };
    const auto put = [&](const std::string& name, const std::string& bytes)
    { KorvexTest::WriteFileBytes(folder + "/" + name, bytes); };
    const Case cases[] = {
        {"untouched, the plug-in alone", [] {}, false, false, ""},
        {"the seed database filled by the user", [&] { put("data.db", "seed and the user's rows"); }, true,
         false, "it has changed since its package installed it"},
        {"a list an earlier release wrote, without digests or record",
         [&]
         {
             fs::remove(folder + "/.Plugin_P.sums");
             fs::remove(folder + "/.Plugin_P.stayed");
         },
         true, true, "what its package installed is not known"},
        {"another plug-in's library beside it",
         [&] { fs::copy_file(BuiltPlugin("Console"), folder + "/Plugin_B.so"); }, true, true,
         "the plugin B in its folder may open it"},
        {"another plug-in's list beside it", [&] { put(".Plugin_B.files", "other.bin\n"); }, true, true,
         "the plugin B in its folder may open it"},
        {"another plug-in's pending update beside it",
         [&] { fs::create_directories(folder + "/.Plugin_B.update"); }, true, true,
         "the plugin B in its folder may open it"},
        {"a FIFO in the database's place",
         [&]
         {
             fs::remove(folder + "/data.db");
             ASSERT_EQ(::mkfifo((folder + "/data.db").c_str(), 0600), 0);
         },
         true, false, "it has changed since its package installed it"},
        {"a link in the database's place",
         [&]
         {
             fs::rename(folder + "/data.db", dir.File("elsewhere.db"));
             fs::create_symlink(dir.File("elsewhere.db"), folder + "/data.db");
         },
         true, false, "it is no file of its own"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(InstallInto(dir, folder,
                              {{"data.db", "seed"}, {"helper1.bin", "helper one"}, {library, "l1"}}, 16),
                  "");
        c.meanwhile();
        const std::map<std::string, std::string> before = FolderState(folder);
        LoggerTestAccess::CaptureConsole();
        ASSERT_EQ(InstallInto(dir, folder, {{"helper2.bin", "helper two"}, {library, "l2"}}, 16), "");
        const std::string log = LoggerTestAccess::Console();
        const std::map<std::string, std::string> after = FolderState(folder);
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/.Plugin_P.files"), "helper2.bin\n" + library + "\n");
        EXPECT_EQ(CheckedBySha256sum(folder, ".Plugin_P.sums"), "");
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/.Plugin_P.sums"),
                  Sums(folder, {"helper2.bin", library}));
        const std::pair<const char*, bool> files[] = {{"data.db", c.dataStays},
                                                      {"helper1.bin", c.helperStays}};
        for (const auto& file : files)
        {
            EXPECT_EQ(after.count(file.first), file.second ? 1u : 0u) << file.first;
            if (file.second)
            {
                EXPECT_EQ(after.at(file.first), before.at(file.first)) << file.first;
                EXPECT_NE(log.find("Plugin P: \"" + folder + "/" + file.first +
                                   "\" stays, no longer listed: " + c.reason),
                          std::string::npos)
                    << file.first << "\n"
                    << log;
            }
        }
        for (const auto& entry : after)
            EXPECT_NE(entry.first.rfind(".plg-", 0), 0u) << entry.first;
    }
    LoggerTestAccess::Drop();
}

// A file the plug-in's own earlier package installed stays the plug-in's for its later
// packages: one that stayed, no longer listed, when a package no longer held it (its digest not
// known, as after the previous release's list; another plug-in beside it; filled by the user)
// is named on the record beside the list with why, and a later package that brings it again
// replaces it, in its own folder as in the shared one. What is there is kept first, in the
// folder of kept files beside the list, unless it is still as its package installed it; a
// kept name taken already gets a numbered one. What leaves the list and stays is logged once.
TEST(PluginFileList, AFileAnEarlierPackageLeftStaysThePluginsForItsLaterPackages)
{
    KorvexTest::TempDir dir;
    const std::string folder = dir.File("plugins");
    const std::string library = "Plugin_P.so";
    const std::string record = folder + "/.Plugin_P.stayed";
    const std::string kept = folder + "/.Plugin_P.kept";
    const auto put = [&](const std::string& name, const std::string& bytes)
    { KorvexTest::WriteFileBytes(folder + "/" + name, bytes); };
    struct Case
    {
        const char* what;
        bool sharedFolder;
        std::function<void()> first;     // the plug-in as v1 left it
        std::function<void()> meanwhile; // after v2, which no longer holds b.txt
        std::string why;                 // b.txt stayed
        bool digestKnown;
        std::string keptBytes; // what the folder of kept files holds as b.txt, "" none
    };
    const auto byPreviousRelease = [&]
    {
        put("b.txt", "b one");
        put(library, "l1");
        KorvexTest::WriteFileBytes(folder + "/.Plugin_P.files",
                                   KorvexTest::ReadFileBytes(KorvexTest::DataFile("earlier/plugin_file_list.files")));
    };
    const auto byThisRelease = [&]
    { ASSERT_EQ(InstallInto(dir, folder, {{"b.txt", "b one"}, {library, "l1"}}, 16, false), ""); };
    const Case cases[] = {
        {"installed by the previous release", false, byPreviousRelease, [] {},
         "what its package installed is not known", false, "b one"},
        {"installed by the previous release, in the shared folder", true, byPreviousRelease, [] {},
         "what its package installed is not known", false, "b one"},
        {"filled by the user", false,
         [&]
         {
             byThisRelease();
             put("b.txt", "the user's");
         },
         [] {}, "it has changed since its package installed it", true, "the user's"},
        {"untouched, another plug-in's list beside it", false,
         [&]
         {
             byThisRelease();
             put(".Plugin_B.files", "other.bin\n");
         },
         [] {}, "the plugin B in its folder may open it", true, ""},
        {"filled by the user after it stayed, a kept copy there already", false,
         [&]
         {
             byThisRelease();
             put(".Plugin_B.files", "other.bin\n");
         },
         [&]
         {
             put("b.txt", "the user's");
             fs::create_directories(kept);
             KorvexTest::WriteFileBytes(kept + "/b.txt", "kept before");
         },
         "the plugin B in its folder may open it", true, "kept before"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.first();
        const std::string before = KorvexTest::ReadFileBytes(folder + "/b.txt");
        LoggerTestAccess::CaptureConsole();
        ASSERT_EQ(InstallInto(dir, folder, {{library, "l2"}}, 16, c.sharedFolder), "");
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/.Plugin_P.files"), library + "\n");
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/b.txt"), before);
        const std::string stayedLine = "Plugin P: \"" + folder + "/b.txt\" stays, no longer listed: " + c.why;
        EXPECT_NE(LoggerTestAccess::Console().find(stayedLine), std::string::npos) << LoggerTestAccess::Console();
        // The record names it, with why, and the digest it was installed with where known.
        const Json::Value stayed = ParseJson(KorvexTest::ReadFileBytes(record));
        EXPECT_EQ(StayedNames(record), std::vector<std::string>{"b.txt"})
            << KorvexTest::ReadFileBytes(record);
        EXPECT_EQ(stayed["b.txt"]["why"].asString(), c.why);
        EXPECT_EQ(stayed["b.txt"]["installed"].asString().size(), c.digestKnown ? 64u : 0u);
        c.meanwhile();

        // A package of the plug-in that does not bring it leaves it as it is, logged once.
        LoggerTestAccess::CaptureConsole();
        ASSERT_EQ(InstallInto(dir, folder, {{"c.bin", "c"}, {library, "l3"}}, 16, c.sharedFolder), "");
        EXPECT_EQ(LoggerTestAccess::Console().find("b.txt\" stays"), std::string::npos)
            << LoggerTestAccess::Console();
        EXPECT_TRUE(ParseJson(KorvexTest::ReadFileBytes(record)).isMember("b.txt"));
        const std::string present = KorvexTest::ReadFileBytes(folder + "/b.txt");

        // The package that brings it again replaces it; what it held is kept unless untouched.
        LoggerTestAccess::CaptureConsole();
        ASSERT_EQ(InstallInto(dir, folder, {{"b.txt", "b four"}, {"c.bin", "c"}, {library, "l4"}}, 16,
                              c.sharedFolder),
                  "")
            << LoggerTestAccess::Console();
        const std::string log = LoggerTestAccess::Console();
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/b.txt"), "b four");
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/.Plugin_P.files"), "b.txt\nc.bin\n" + library + "\n");
        EXPECT_EQ(CheckedBySha256sum(folder, ".Plugin_P.sums"), "");
        EXPECT_EQ(StayedNames(record), std::vector<std::string>{}) << KorvexTest::ReadFileBytes(record);
        if (c.keptBytes.empty())
        {
            EXPECT_FALSE(fs::exists(kept));
            EXPECT_EQ(log.find("is kept as"), std::string::npos) << log;
        }
        else
        {
            EXPECT_EQ(KorvexTest::ReadFileBytes(kept + "/b.txt"), c.keptBytes);
            const std::string keptAs = c.keptBytes == "kept before" ? kept + "/b.txt.1" : kept + "/b.txt";
            EXPECT_EQ(KorvexTest::ReadFileBytes(keptAs), present);
            EXPECT_NE(log.find("Plugin P: \"" + folder + "/b.txt\" is kept as \"" + keptAs +
                               "\" before its package replaces it"),
                      std::string::npos)
                << log;
        }
        for (const std::string& name : EntryNames(folder))
            EXPECT_NE(name.rfind(".plg-", 0), 0u) << name;
    }
    LoggerTestAccess::Drop();
}

// A record of what stayed that does not read (not JSON, a link) refuses the package before
// anything is written, rather than taking those files for nobody's.
TEST(PluginFileList, ARecordOfWhatStayedThatDoesNotReadRefusesThePackage)
{
    KorvexTest::TempDir dir;
    const std::string folder = dir.File("plugins");
    const std::string record = folder + "/.Plugin_P.stayed";
    const std::function<void()> records[] = {
        [&] { KorvexTest::WriteFileBytes(record, "b.txt\n"); },
        [&] { KorvexTest::WriteFileBytes(record, "{\"../b.txt\":{\"installed\":\"\",\"why\":\"\"}}"); },
        [&]
        {
            KorvexTest::WriteFileBytes(dir.File("elsewhere"), "{}");
            fs::create_symlink(dir.File("elsewhere"), record);
        },
    };
    for (const auto& make : records)
    {
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(InstallInto(dir, folder, {{"Plugin_P.so", "l1"}}, 16, false), "");
        fs::remove(record);
        make();
        const std::map<std::string, std::string> before = FolderState(folder);
        EXPECT_EQ(InstallInto(dir, folder, {{"b.txt", "b"}, {"Plugin_P.so", "l2"}}, 16, false),
                  "its record of the files that stayed \"" + record + "\" cannot be read");
        EXPECT_EQ(FolderState(folder), before);
    }
}

// A file one plug-in's package left in a folder it shares with another plug-in (on its record,
// on no list) is no longer in its use: the other plug-in's package that brings it takes it
// over, in the shared folder as in a library's, keeping first what it holds unless that is
// what the first plug-in's package installed; the first plug-in's later packages then leave
// it to the other, which lists it, and no longer keep it on their record.
TEST(PluginFileList, AFileOnePluginLeftIsTakenOverByAnotherPluginsPackage)
{
    KorvexTest::TempDir dir;
    const std::string folder = dir.File("plugins");
    const std::string keptAs = folder + "/.Plugin_Other.kept/b.txt";
    struct Case
    {
        const char* what;
        bool sharedFolder;
        std::string filled; // what b.txt holds once it stayed, "" as installed
    };
    const Case cases[] = {
        {"untouched, in the shared folder", true, ""},
        {"untouched, in the library's folder", false, ""},
        {"filled by the user, in the shared folder", true, "the user's"},
        {"filled by the user, in the library's folder", false, "the user's"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const auto install =
            [&](const wchar_t* plugin, const std::vector<std::pair<std::string, std::string>>& entries)
        { return InstallInto(dir, folder, entries, 16, c.sharedFolder, plugin); };
        ASSERT_EQ(install(L"Other", {{"Plugin_Other.so", "o1"}}), "");
        ASSERT_EQ(install(L"Big", {{"b.txt", "b one"}, {"Plugin_Big.so", "g1"}}), "");
        ASSERT_EQ(install(L"Big", {{"Plugin_Big.so", "g2"}}), "");
        ASSERT_EQ(KorvexTest::ReadFileBytes(folder + "/b.txt"), "b one");
        EXPECT_EQ(
            ParseJson(KorvexTest::ReadFileBytes(folder + "/.Plugin_Big.stayed"))["b.txt"]["why"].asString(),
            "the plugin Other in its folder may open it");
        if (!c.filled.empty())
            KorvexTest::WriteFileBytes(folder + "/b.txt", c.filled);

        LoggerTestAccess::CaptureConsole();
        ASSERT_EQ(install(L"Other", {{"b.txt", "b of other"}, {"Plugin_Other.so", "o2"}}), "");
        const std::string log = LoggerTestAccess::Console();
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/b.txt"), "b of other");
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/.Plugin_Other.files"), "b.txt\nPlugin_Other.so\n");
        if (c.filled.empty())
        {
            EXPECT_FALSE(fs::exists(keptAs));
        }
        else
        {
            EXPECT_EQ(KorvexTest::ReadFileBytes(keptAs), c.filled);
            EXPECT_NE(log.find("Plugin Other: \"" + folder + "/b.txt\" is kept as \"" + keptAs + "\""),
                      std::string::npos)
                << log;
        }

        // Big's later packages leave it to Other.
        ASSERT_EQ(install(L"Big", {{"Plugin_Big.so", "g3"}}), "");
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/b.txt"), "b of other");
        EXPECT_FALSE(ParseJson(KorvexTest::ReadFileBytes(folder + "/.Plugin_Big.stayed")).isMember("b.txt"));
        EXPECT_EQ(install(L"Big", {{"b.txt", "b four"}, {"Plugin_Big.so", "g4"}}),
                  "it would replace \"" + folder + "/b.txt\", which " +
                      (c.sharedFolder ? "the plugin Other uses" : "is not the plugin's own"));
        ASSERT_EQ(install(L"Other", {{"b.txt", "b of other 2"}, {"Plugin_Other.so", "o3"}}), "");
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/b.txt"), "b of other 2");
    }
    LoggerTestAccess::Drop();
}

// A file the plug-in's list named when this release installed it stays the plug-in's after an
// update of the previous release dropped it and left it (that release keeps no record, and
// writes the list and its digests for its own package alone): a later package that brings it
// replaces it, keeping first what it holds unless that is what its package installed, and one
// that does not bring it leaves it, logged once and on the record.
TEST(PluginFileList, AFileAnUpdateOfThePreviousReleaseLeftStaysThePlugins)
{
    KorvexTest::TempDir dir;
    const std::string folder = dir.File("plugins");
    const std::string library = "Plugin_P.so";
    const std::string record = folder + "/.Plugin_P.stayed";
    const std::string keptAs = folder + "/.Plugin_P.kept/b.txt";
    const auto put = [&](const std::string& name, const std::string& bytes)
    { KorvexTest::WriteFileBytes(folder + "/" + name, bytes); };
    struct Case
    {
        const char* what;
        std::function<void()> beforeDrop; // why the previous release left it
        std::string why;                  // why it stays once this release judges it
        bool kept;
    };
    const Case cases[] = {
        {"filled by the user", [&] { put("b.txt", "the user's"); },
         "it has changed since its package installed it", true},
        {"untouched, another plug-in's list beside it", [&] { put(".Plugin_B.files", "other.bin\n"); },
         "the plugin B in its folder may open it", false},
    };
    for (const Case& c : cases)
        for (const bool broughtAtOnce : {true, false})
        {
            SCOPED_TRACE(std::string(c.what) + (broughtAtOnce ? ", brought at once" : ", brought later"));
            fs::remove_all(folder);
            fs::create_directories(folder);
            ASSERT_EQ(InstallInto(dir, folder, {{"b.txt", "b one"}, {library, "l1"}}, 16, false), "");
            c.beforeDrop();
            // The previous release's update to a package without b.txt.
            put(library, "l2");
            put(".Plugin_P.files", library + "\n");
            put(".Plugin_P.sums", Sums(folder, {library}));
            const std::string present = KorvexTest::ReadFileBytes(folder + "/b.txt");
            if (!broughtAtOnce)
            {
                LoggerTestAccess::CaptureConsole();
                ASSERT_EQ(InstallInto(dir, folder, {{"c.bin", "c"}, {library, "l3"}}, 16, false), "");
                EXPECT_NE(LoggerTestAccess::Console().find("Plugin P: \"" + folder +
                                                           "/b.txt\" stays, no longer listed: " + c.why),
                          std::string::npos)
                    << LoggerTestAccess::Console();
                const Json::Value stayed = ParseJson(KorvexTest::ReadFileBytes(record));
                EXPECT_EQ(stayed["b.txt"]["why"].asString(), c.why);
                EXPECT_FALSE(stayed["b.txt"].isMember("listed"));
                EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/b.txt"), present);
            }
            LoggerTestAccess::CaptureConsole();
            ASSERT_EQ(InstallInto(dir, folder, {{"b.txt", "b four"}, {library, "l4"}}, 16, false), "")
                << LoggerTestAccess::Console();
            EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/b.txt"), "b four");
            EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/.Plugin_P.files"), "b.txt\n" + library + "\n");
            EXPECT_EQ(fs::exists(keptAs), c.kept);
            if (c.kept)
            {
                EXPECT_EQ(KorvexTest::ReadFileBytes(keptAs), present);
            }
        }
    LoggerTestAccess::Drop();
}

// ---- Updates that do not end ------------------------------------------------------------

// Plug-in installs in a process of their own (korvex_plugin_install), as another host's
// add-on runs them, ended (SIGKILL) or halted (SIGSTOP) before a chosen step of their work in
// the plug-in's folder by a preloaded library (each rename, link or removal there is a step).
class PluginInstallProcessTest : public PluginManagerTest
{
protected:
    void SetUp() override
    {
        PluginManagerTest::SetUp();
        m_plugin = "Cut" + N(CUtils::GetRandomASCIIWString(8, 62));
    }

    std::string Library() const { return "Plugin_" + m_plugin + ".so"; }

    struct Installing
    {
        std::string root;    // whose update lock it takes
        std::string library; // the installed plug-in's library, whose folder takes the package
        int stepAt = 0;      // 0: none
        bool halt = false;
        std::string stepLog;
    };

    // Starts the install of a copy of the package (an install removes its package).
    pid_t StartInstall(const std::string& package, const Installing& install)
    {
        const std::string copy = m_dir.File("install-" + std::to_string(++m_installs) + ".zip");
        fs::copy_file(package, copy);
        const std::string folder = install.library.substr(0, install.library.rfind('/') + 1);
        std::vector<std::string> argv = {"env", "LD_PRELOAD=" + KorvexTest::PreloadList(KORVEX_STEP_STOP, m_dir),
                                         "KORVEX_STEP_FOLDER=" + folder,
                                         "KORVEX_STEP_AT=" + std::to_string(install.stepAt)};
        if (install.halt)
            argv.push_back("KORVEX_STEP_HALT=1");
        if (!install.stepLog.empty())
            argv.push_back("KORVEX_STEP_LOG=" + install.stepLog);
        for (const std::string& argument : {std::string(KORVEX_PLUGIN_INSTALL), install.root,
                                            Module("libKorvex_Common.so"), m_plugin, copy, install.library})
            argv.push_back(argument);
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int output =
            ::open(m_dir.File("install.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const pid_t pid = KorvexTest::SpawnProgram(argv, input, output);
        ::close(input);
        ::close(output);
        return pid;
    }

    // Its status once it has ended, or halted when halting is asked for.
    static int Await(pid_t pid, bool halting = false)
    {
        int status = 0;
        while (::waitpid(pid, &status, halting ? WUNTRACED : 0) < 0 && errno == EINTR)
        {
        }
        return status;
    }

    std::string RunInstall(const std::string& package, const Installing& install)
    {
        const pid_t pid = StartInstall(package, install);
        if (pid < 0)
            return "not started";
        const int status = Await(pid);
        if (WIFSIGNALED(status))
            return "killed by " + std::to_string(WTERMSIG(status));
        return WEXITSTATUS(status) == 0 ? "installed" : "exit " + std::to_string(WEXITSTATUS(status));
    }

    std::string Output() const { return KorvexTest::ReadFileBytes(m_dir.File("install.out")); }

    // The folder as it was saved, again.
    static void Restore(const std::string& saved, const std::string& folder)
    {
        fs::remove_all(folder);
        fs::copy(saved, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string m_plugin;
    int m_installs = 0;
};

// An update killed before any one step of its work in the plug-in's folder (staging, writing
// its journal, each rename of its files in and out, the cleaning up) leaves the plug-in as it
// was, or as the update left it, once the next start of an add-on, or the next install of the
// plug-in, has run: the seed database the user filled stays, the helper the package no longer
// holds is back where it was or gone with a whole update, and nothing of the cut update is left.
TEST_F(PluginInstallProcessTest, AnUpdateKilledAtAnyStepIsUndoneAtTheNextStartOrInstall)
{
    Installing install;
    install.root = m_dir.File("root");
    install.library = Shared(Library());
    ASSERT_EQ(RunInstall(PackageOf({{"data.db", Bytes("seed", "seed")},
                                    {"helper1.bin", Bytes("h1", "helper one")},
                                    {Library(), BuiltPlugin("VersionsOld")}}),
                         install),
              "installed")
        << Output();
    KorvexTest::WriteFileBytes(Shared("data.db"), "seed and the user's rows");
    const std::string saved = m_dir.File("saved");
    Restore(Shared(""), saved);
    const std::map<std::string, std::string> before = FolderState(Shared(""));
    const std::string update =
        PackageOf({{"helper2.bin", Bytes("h2", "helper two")}, {Library(), BuiltPlugin("VersionsNew")}});

    // The whole update, each step of it written down.
    install.stepLog = m_dir.File("steps.log");
    ASSERT_EQ(RunInstall(update, install), "installed") << Output();
    const std::map<std::string, std::string> after = FolderState(Shared(""));
    const std::vector<std::string> steps = Lines(KorvexTest::ReadFileBytes(install.stepLog));
    ASSERT_EQ(after.count("helper1.bin"), 0u);
    ASSERT_EQ(after.at("data.db"), before.at("data.db"));
    install.stepLog.clear();

    // Under the sanitizers each process starts slowly: there each step is put back once, by a
    // start and by an install in turn.
    const bool everyWay = KorvexTest::SanitizerRuntimeFile().empty();
    for (size_t step = 1; step <= steps.size(); ++step)
    {
        for (const bool byStart : {true, false})
        {
            if (!everyWay && byStart != (step % 2 == 1))
                continue;
            SCOPED_TRACE(std::to_string(step) + " " + steps[step - 1] +
                         (byStart ? ", then a start" : ", then an install"));
            Restore(saved, Shared(""));
            install.stepAt = static_cast<int>(step);
            ASSERT_EQ(RunInstall(update, install), "killed by " + std::to_string(SIGKILL)) << Output();
            install.stepAt = 0;
            if (byStart)
            {
                Start();
                const std::map<std::string, std::string> state = FolderState(Shared(""));
                EXPECT_TRUE(state == before || state == after) << testing::PrintToString(state);
                m_addon.reset();
            }
            else
            {
                ASSERT_EQ(RunInstall(update, install), "installed") << Output();
                EXPECT_EQ(FolderState(Shared("")), after);
            }
        }
    }
}

// The previous release reads the journal of an update of this release killed at any step
// of its work in the folder, the plug-in having a record of its files beside its list, and
// puts back what the update moved (its own reader of the journal and its putting back stand
// in for it): the plug-in is as it was, or as the update left it, but for the record, which
// that release does not know and may leave as the update made it. This release's next start
// then finds nothing to put back.
TEST_F(PluginInstallProcessTest, ThePreviousReleaseUndoesAnUpdateKilledAtAnyStep)
{
    Installing install;
    install.root = m_dir.File("root");
    install.library = Shared(Library());
    ASSERT_EQ(RunInstall(PackageOf({{"data.db", Bytes("seed", "seed")},
                                    {"helper1.bin", Bytes("h1", "helper one")},
                                    {Library(), BuiltPlugin("VersionsOld")}}),
                         install),
              "installed")
        << Output();
    KorvexTest::WriteFileBytes(Shared("data.db"), "seed and the user's rows");
    const std::string record = ".Plugin_" + m_plugin + ".stayed";
    ASSERT_TRUE(fs::exists(Shared(record)));
    const std::string saved = m_dir.File("saved");
    Restore(Shared(""), saved);
    const std::map<std::string, std::string> before = FolderState(Shared(""));
    const std::string update =
        PackageOf({{"helper2.bin", Bytes("h2", "helper two")}, {Library(), BuiltPlugin("VersionsNew")}});
    install.stepLog = m_dir.File("steps.log");
    ASSERT_EQ(RunInstall(update, install), "installed") << Output();
    const std::map<std::string, std::string> after = FolderState(Shared(""));
    const std::vector<std::string> steps = Lines(KorvexTest::ReadFileBytes(install.stepLog));
    install.stepLog.clear();
    const auto withoutRecord = [&record](std::map<std::string, std::string> state)
    {
        state.erase(record);
        return state;
    };

    const bool everyStart = KorvexTest::SanitizerRuntimeFile().empty();
    for (size_t step = 1; step <= steps.size(); ++step)
    {
        SCOPED_TRACE(std::to_string(step) + " " + steps[step - 1]);
        Restore(saved, Shared(""));
        install.stepAt = static_cast<int>(step);
        ASSERT_EQ(RunInstall(update, install), "killed by " + std::to_string(SIGKILL)) << Output();
        install.stepAt = 0;
        // The previous release at its next start: every staging folder by its journal, then the
        // marks of staging folders that are gone.
        std::string undone = "no staging folder";
        for (const std::string& name : EntryNames(Shared("")))
            if (name.rfind(".plg-stage-", 0) == 0 && fs::is_directory(Shared(name)))
            {
                const KorvexTest::CommandResult previous =
                    KorvexTest::RunCommand({"python3", KorvexTest::DataFile("earlier/plugin_journal_undo.py"),
                                            Shared(name), Shared("")});
                ASSERT_EQ(previous.exitCode, 0) << previous.output;
                undone = previous.output;
            }
        for (const std::string& name : EntryNames(Shared("")))
            if (name.rfind(".plg-stage-", 0) == 0 && !fs::is_directory(Shared(name)) &&
                !fs::exists(Shared(name.substr(0, name.size() - std::strlen(".lock")))))
                fs::remove(Shared(name));
        EXPECT_NE(undone, "unreadable\n");
        const std::map<std::string, std::string> state = FolderState(Shared(""));
        EXPECT_TRUE(withoutRecord(state) == withoutRecord(before) || state == after)
            << undone << testing::PrintToString(state);
        EXPECT_TRUE(state.at(record) == before.at(record) || state.at(record) == after.at(record));
        if (everyStart || step % 3 == 1)
        {
            Start();
            EXPECT_EQ(FolderState(Shared("")), state);
            m_addon.reset();
        }
    }
}

// A staging folder that a live update in another process holds is never touched by the
// putting back of what updates left, even where it runs without that process's update lock (as
// another user's, or a session that names another lock file, would): the install, halted right
// after the helper its package no longer holds left the plug-in's folder, finds everything as
// it left it when it goes on, and ends whole.
TEST_F(PluginInstallProcessTest, AStagingFolderALiveUpdateHoldsIsNeverTouched)
{
    Installing install;
    install.root = m_dir.File("root");
    install.library = Module(Library());
    ASSERT_EQ(RunInstall(PackageOf({{"helper1.bin", Bytes("h1", "helper one")},
                                    {Library(), BuiltPlugin("VersionsOld")}}),
                         install),
              "installed")
        << Output();
    const std::string saved = m_dir.File("saved");
    Restore(Module(""), saved);
    const std::string update =
        PackageOf({{"helper2.bin", Bytes("h2", "helper two")}, {Library(), BuiltPlugin("VersionsNew")}});
    install.stepLog = m_dir.File("steps.log");
    ASSERT_EQ(RunInstall(update, install), "installed") << Output();
    const std::map<std::string, std::string> after = FolderState(Module(""));
    const std::vector<std::string> steps = Lines(KorvexTest::ReadFileBytes(install.stepLog));
    install.stepLog.clear();
    const auto left = std::find_if(steps.begin(), steps.end(),
                                   [](const std::string& step) {
                                       return step.rfind("rename ", 0) == 0 &&
                                              step.find("/helper1.bin ") != std::string::npos;
                                   });
    ASSERT_NE(left, steps.end());

    Restore(saved, Module(""));
    install.stepAt = static_cast<int>(left - steps.begin()) + 2; // the step after it
    install.halt = true;
    const pid_t halted = StartInstall(update, install);
    ASSERT_GT(halted, 0);
    const int status = Await(halted, true);
    ASSERT_TRUE(WIFSTOPPED(status)) << Output();
    ASSERT_FALSE(fs::exists(Module("helper1.bin")));
    std::string staging;
    for (const auto& entry : fs::directory_iterator(Module("")))
        if (entry.path().filename().string().rfind(".plg-stage-", 0) == 0 && entry.is_directory())
            staging = entry.path().string();
    ASSERT_FALSE(staging.empty());
    const std::map<std::string, std::string> folder = FolderState(Module(""));
    const std::map<std::string, std::string> staged = FolderState(staging);

    PluginPackage::RecoverLeftovers(W(Module("")));
    EXPECT_EQ(FolderState(Module("")), folder);
    EXPECT_EQ(FolderState(staging), staged);

    ::kill(halted, SIGCONT);
    const int ended = Await(halted);
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << Output();
    EXPECT_EQ(FolderState(Module("")), after);
}

// What an update of an earlier release, which kept no journal, left half-way is put back at the
// next start: the files it moved out of the plug-in's folder (".removed-N", in the order of the
// list it replaced) go back where they were, the seed database the user filled among them, and
// its staging folder goes; the plug-in runs as it was. Where the folder does not tell which file
// is which (a file the old list names was missing before), and where another user's update left
// the folder, it stays as it is and the log says so.
TEST_F(PluginManagerTest, WhatAnEarlierReleaseLeftHalfWayIsPutBackAtTheNextStart)
{
    const std::string plugin = "Old" + N(CUtils::GetRandomASCIIWString(8, 62));
    const std::string library = "Plugin_" + plugin + ".so";
    const std::string staging = Shared(".plg-stage-Ab3dE6gH");
    struct Case
    {
        const char* what;
        std::string oldList;
        bool listMoved;    // the new list had taken the old one's place
        bool othersFolder; // the staging folder is another user's
        bool putBack;
    };
    const Case cases[] = {
        {"cut before the list went in", "data.db\nhelper1.bin\n" + library + "\n", false, false, true},
        {"cut after the list went in", "data.db\nhelper1.bin\n" + library + "\n", true, false, true},
        {"a listed file missing before", "data.db\ngone.bin\nhelper1.bin\n" + library + "\n", false, false,
         false},
        {"another user's", "data.db\nhelper1.bin\n" + library + "\n", false, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.othersFolder && ::geteuid() != 0)
        {
            std::cout << "another user's folder needs root to make (CI runs as root): case left out\n";
            continue;
        }
        fs::remove_all(Shared(""));
        fs::create_directories(staging);
        // The plug-in as it runs, without the files that went to the staging folder.
        Install(BuiltPlugin("VersionsOld"), Shared(library));
        KorvexTest::WriteFileBytes(staging + "/.removed-0", "seed and the user's rows");
        KorvexTest::WriteFileBytes(staging + "/.removed-1", "helper one");
        const std::string newList = "helper2.bin\n" + library + "\n";
        KorvexTest::WriteFileBytes(staging + "/" + library,
                                   KorvexTest::ReadFileBytes(BuiltPlugin("VersionsNew")));
        if (c.listMoved)
        {
            KorvexTest::WriteFileBytes(staging + "/.kept-2", c.oldList);
            KorvexTest::WriteFileBytes(Shared(".Plugin_" + plugin + ".files"), newList);
            KorvexTest::WriteFileBytes(Shared("helper2.bin"), "helper two");
        }
        else
        {
            KorvexTest::WriteFileBytes(staging + "/.files", newList);
            KorvexTest::WriteFileBytes(staging + "/helper2.bin", "helper two");
            KorvexTest::WriteFileBytes(Shared(".Plugin_" + plugin + ".files"), c.oldList);
        }
        if (c.othersFolder)
        {
            ASSERT_EQ(KorvexTest::RunCommand({"chown", "-R", "65534:65534", staging}).exitCode, 0);
        }
        const std::map<std::string, std::string> stagedBefore = FolderState(staging);
        const std::map<std::string, std::string> before = FolderState(Shared(""));
        LoggerTestAccess::CaptureConsole();
        Start();
        if (c.putBack)
        {
            EXPECT_EQ(KorvexTest::ReadFileBytes(Shared("data.db")), "seed and the user's rows");
            EXPECT_EQ(KorvexTest::ReadFileBytes(Shared("helper1.bin")), "helper one");
            EXPECT_FALSE(fs::exists(staging));
            EXPECT_FALSE(fs::exists(staging + ".lock"));
            EXPECT_EQ(ParseJson(Post("plugin/" + plugin, "{}").output)["major"].asInt(), 1);
        }
        else
        {
            EXPECT_EQ(FolderState(Shared("")), before);
            EXPECT_EQ(FolderState(staging), stagedBefore);
            EXPECT_NE(LoggerTestAccess::Console().find("Plugin update files in " + staging + " are left: "),
                      std::string::npos)
                << LoggerTestAccess::Console();
        }
        m_addon.reset();
    }
}

// ---- Leftovers of updates, with another user and an earlier release beside -------------

// The plug-in P of the user in a folder (ending in "/"), as a killed update of the previous
// release left it: its staging folder (no mark) holds the seed database the user filled,
// moved out as ".removed-0", the staged new list and library; the old list is in place.
void MakeEarlierReleasesLeftover(const std::string& folder, const std::string& staging)
{
    fs::create_directories(staging);
    KorvexTest::WriteFileBytes(folder + "Plugin_P.so", "l1");
    KorvexTest::WriteFileBytes(folder + ".Plugin_P.files", "data.db\nPlugin_P.so\n");
    KorvexTest::WriteFileBytes(staging + "/.removed-0", "seed and the user's rows");
    KorvexTest::WriteFileBytes(staging + "/.files", "Plugin_P.so\n");
    KorvexTest::WriteFileBytes(staging + "/Plugin_P.so", "l2");
}

// A staging folder or a pending update another user made in a plug-in folder every user may
// write (1777) is left as it is, and the log says so, whatever it holds: a journal naming
// the user's files that would move and replace them, or what an earlier release's update
// would leave. The user's files, list and digests stay as they are; so do the other user's
// folders. Tried with an ordinary user and with the administrator as the user.
TEST(PluginLeftovers, WhatAnotherUserMadeInASharedPluginFolderIsLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folders need root to make (CI runs as root)";
    KorvexTest::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string folder = dir.File("plugins") + "/";
    const std::string planted = folder + ".plg-stage-Ab12Cd34";
    const std::string pending = folder + ".Plugin_Upd.update";
    for (const uid_t victim : {uid_t(0), uid_t(65533)})
    {
        SCOPED_TRACE(victim);
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        // The victim's plug-in, as this release installs it.
        const KorvexTest::ChildResult installed = KorvexTest::RunInChildProcess(
            [&]() -> std::string
            {
                // The system's python, whatever another user's PATH finds first.
                if (::setgid(victim) != 0 || ::setuid(victim) != 0 || ::setenv("PATH", "/usr/bin:/bin", 1) != 0)
                    return "cannot become the user";
                KorvexTest::WriteFileBytes(folder + "data.db", "the user's rows");
                KorvexTest::WriteFileBytes(folder + "Plugin_Upd.so", "library");
                KorvexTest::WriteFileBytes(folder + ".Plugin_Upd.files", "data.db\nPlugin_Upd.so\n");
                KorvexTest::WriteFileBytes(folder + ".Plugin_Upd.sums", Sums(folder, {"data.db", "Plugin_Upd.so"}));
                return "made";
            });
        ASSERT_EQ(installed.text, "made");
        // Another user plants a journal that would put its file in the place of the victim's
        // database, and a pending update of the victim's plug-in.
        const std::string script =
            "import json, os, sys\n"
            "folder = sys.argv[1]\n"
            "for path in (folder + '.plg-stage-Ab12Cd34', folder + '.Plugin_Upd.update'):\n"
            "    os.mkdir(path, 0o755)\n"
            "    open(path + '/data.db', 'w').write('the planter\\'s')\n"
            "    open(path + '/.files', 'w').write('data.db\\n')\n"
            "    open(path + '/.sums', 'w').write('')\n"
            "    open(path + '/.kept-2', 'w').write('the planter\\'s')\n"
            "    open(path + '/.journal', 'w').write(json.dumps({'plugin': 'Upd', 'placed': ['data.db'],\n"
            "        'removed': [], 'files': [None, None, None]}))\n"
            "open(folder + '.Plugin_Upd.update/Plugin_Upd.so', 'w').write('planted library')\n";
        const KorvexTest::CommandResult planting = KorvexTest::RunCommand(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "PATH=/usr/bin:/bin", "python3",
             "-c", script, folder});
        ASSERT_EQ(planting.exitCode, 0) << planting.output;
        const std::map<std::string, std::string> before = FolderState(folder);
        const std::map<std::string, std::string> plantedBefore = FolderState(planted);
        const std::map<std::string, std::string> pendingBefore = FolderState(pending);
        const KorvexTest::ChildResult recovered = KorvexTest::RunInChildProcess(
            [&]() -> std::string
            {
                if (::setgid(victim) != 0 || ::setuid(victim) != 0)
                    return "cannot become the user";
                LoggerTestAccess::CaptureConsole();
                PluginPackage::RecoverLeftovers(W(folder));
                std::string error;
                const bool completed = PluginPackage::CompletePending(W(folder), L"Upd", true, error);
                const bool dropped = PluginPackage::DropPending(W(folder), L"Upd");
                return std::string(completed ? "completed" : "not completed: " + error) + "|" +
                       (dropped ? "dropped" : "not dropped") + "|" + LoggerTestAccess::Console();
            });
        const std::string others = "it belongs to user 65534";
        EXPECT_EQ(recovered.text.substr(0, recovered.text.find("|", recovered.text.find("|") + 1)),
                  "not completed: the pending update is left as it is: " + others + "|not dropped");
        for (const std::string& line :
             {"Plugin update files in " + planted + " are left: " + others,
              "The pending update " + pending + " is left as it is: " + others,
              "The pending update of plugin Upd stays: " + others})
            EXPECT_NE(recovered.text.find(line), std::string::npos) << line << "\n" << recovered.text;
        EXPECT_EQ(FolderState(folder), before);
        EXPECT_EQ(FolderState(planted), plantedBefore);
        EXPECT_EQ(FolderState(pending), pendingBefore);
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "data.db"), "the user's rows");
    }
}

// A pending update, and a staging folder an update left, are judged against the plug-in
// folder they serve: one no more open than that folder is taken, however the umask made it.
// So what the previous release left in a group plug-in folder (setgid, 2775 root:group, its
// folders made under umask 002 open to that group) is put back or completed, as is what it
// left in the user's own folder under a private or a shared primary group, and in folders every
// user may write. One another user made, one open to a group or to others the folder does not
// let write, and one open to the user's group in a sticky folder (which keeps the user's
// entries from that group) are refused, the reason logged, and left as they are, with the
// plug-in as it was. Each case runs in a child whose /tmp and /run are its own, so that no
// earlier release's lock of the machine's holds anything back.
TEST(PluginLeftovers, WhatAnUpdateLeftIsJudgedAgainstThePluginFolderItServes)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    using KorvexTest::Alice;
    using KorvexTest::Carol;
    using KorvexTest::ProjectGroup;
    using KorvexTest::StaffGroup;
    const KorvexTest::TestAccounts accounts = KorvexTest::StandardAccounts();
    struct Case
    {
        const char* what;
        const char* user; // who finds them, under umask 002
        uid_t folderOwner;
        gid_t folderGroup;
        mode_t folderMode;
        const char* maker;  // who left them: a user under umask 002, or "root"
        uid_t leftOwner;    // given to them by root, with their group and mode, when maker is "root"
        gid_t leftGroup;
        mode_t leftMode;
        const char* refusal; // "" when they are taken
    };
    const Case cases[] = {
        {"a group plug-in folder", "kxalice", 0, ProjectGroup, 02775, "kxalice", 0, 0, 0, ""},
        {"the user's own folder, a private group", "kxalice", Alice, Alice, 0775, "kxalice", 0, 0, 0, ""},
        {"the user's own folder, a shared primary group", "kxcarol", Carol, StaffGroup, 0775, "kxcarol", 0, 0, 0, ""},
        {"a folder every user may write", "kxcarol", 0, 0, 0777, "kxcarol", 0, 0, 0, ""},
        {"a sticky folder every user may write, a private group", "kxalice", 0, 0, 01777, "kxalice", 0, 0, 0, ""},
        {"another user's in a group plug-in folder", "kxalice", 0, ProjectGroup, 02775, "kxbob", 0, 0, 0,
         "it belongs to user 61002"},
        {"another user's from outside the group", "kxalice", 0, ProjectGroup, 02775, "root", Carol, StaffGroup,
         0775, "it belongs to user 61003"},
        {"the user's own open to another group", "kxalice", 0, ProjectGroup, 02775, "root", Alice, StaffGroup, 0775,
         "its group 61010 may write it, more than @ lets"},
        {"the user's own open to all", "kxalice", 0, ProjectGroup, 02775, "root", Alice, ProjectGroup, 02777,
         "every user may write it, more than @ lets"},
        {"open to the user's shared group in a sticky folder", "kxcarol", 0, 0, 01777, "kxcarol", 0, 0, 0,
         "its group 61010 may write it, more than @ lets"},
    };
    const std::string folder = "/tmp/plugins";
    const std::string pending = folder + "/.Plugin_Upd.update";
    const std::string staging = folder + "/.plg-stage-Ab12Cd34";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string refusal = c.refusal;
        if (refusal.find('@') != std::string::npos)
            refusal.replace(refusal.find('@'), 1, folder);
        const KorvexTest::ChildResult result = KorvexTest::RunInChildProcess(
            [&]() -> std::string
            {
                if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount("korvex-test", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
                    ::mount("korvex-test", "/run", "tmpfs", 0, "mode=0755") != 0)
                    return KorvexTest::AccountsUnavailable + std::string("no /tmp and /run of its own");
                if (::mkdir(folder.c_str(), 0700) != 0 || ::chown(folder.c_str(), c.folderOwner, c.folderGroup) != 0 ||
                    ::chmod(folder.c_str(), c.folderMode) != 0)
                    return std::string("failed: no plug-in folder");
                // The plug-in as the previous release installed it (its list, no digests), the
                // update it left pending and a staging folder of an update it did not end,
                // each as its user makes it.
                const std::string installed =
                    KorvexTest::RunAsAccount(accounts, c.user, 002,
                                             [&]
                                             {
                                                 KorvexTest::WriteFileBytes(folder + "/Plugin_Upd.so", "library");
                                                 KorvexTest::WriteFileBytes(folder + "/.Plugin_Upd.files",
                                                                            "Plugin_Upd.so\n");
                                                 return std::string("made");
                                             })
                        .text;
                if (installed != "made")
                    return installed;
                const auto leave = [&]
                {
                    for (const std::string& left : {pending, staging})
                    {
                        fs::create_directory(left);
                        KorvexTest::WriteFileBytes(left + "/Plugin_Upd.so", "new library");
                    }
                    KorvexTest::WriteFileBytes(staging + "/.files", "Plugin_Upd.so\n");
                    return std::string("made");
                };
                if (std::string(c.maker) != "root")
                {
                    const std::string made = KorvexTest::RunAsAccount(accounts, c.maker, 002, leave).text;
                    if (made != "made")
                        return made;
                }
                else
                {
                    leave();
                    for (const std::string& left : {pending, staging})
                        if (::chown(left.c_str(), c.leftOwner, c.leftGroup) != 0 ||
                            ::chmod(left.c_str(), c.leftMode) != 0)
                            return std::string("failed: cannot give them away");
                }
                const std::map<std::string, std::string> pendingBefore = FolderState(pending);
                const std::map<std::string, std::string> stagingBefore = FolderState(staging);
                const std::string found = KorvexTest::RunAsAccount(
                                              accounts, c.user, 002,
                                              [&]() -> std::string
                                              {
                                                  LoggerTestAccess::CaptureConsole();
                                                  PluginPackage::RecoverLeftovers(W(folder + "/"));
                                                  std::string error;
                                                  if (PluginPackage::CompletePending(W(folder + "/"), L"Upd", true,
                                                                                     error))
                                                      return "completed|" + LoggerTestAccess::Console();
                                                  const bool dropped = PluginPackage::DropPending(W(folder + "/"), L"Upd");
                                                  return error + (dropped ? "|dropped|" : "|not dropped|") +
                                                         LoggerTestAccess::Console();
                                              })
                                              .text;
                std::string seen = found.substr(0, found.find('|', found.find('|') + 1) + 1);
                if (found.rfind("completed|", 0) == 0)
                    seen = "completed|";
                const std::string log = found.substr(seen.size());
                seen += " library: " + KorvexTest::ReadFileBytes(folder + "/Plugin_Upd.so");
                if (refusal.empty())
                {
                    seen += std::string(fs::exists(pending) ? ", pending left" : "") +
                            (fs::exists(staging) ? ", staging left" : "");
                    if (log.find("Removed what a plugin update that did not end left: " + staging) ==
                        std::string::npos)
                        seen += ", not logged: " + log;
                    return seen;
                }
                if (FolderState(pending) != pendingBefore || FolderState(staging) != stagingBefore)
                    seen += ", what was left changed";
                for (const std::string& line :
                     {"Plugin update files in " + staging + " are left: " + refusal,
                      "The pending update " + pending + " is left as it is: " + refusal,
                      "The pending update of plugin Upd stays: " + refusal})
                    if (log.find(line) == std::string::npos)
                        seen += ", not logged: " + line;
                return seen;
            });
        if (result.text.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
            GTEST_SKIP() << result.text;
        ASSERT_TRUE(result.exited) << result.text;
        EXPECT_EQ(result.text, refusal.empty()
                                   ? std::string("completed| library: new library")
                                   : "the pending update is left as it is: " + refusal + "|not dropped| library: library");
    }
}

// A staging folder a killed update of this release left, whose journal an update made since
// has superseded (an update of the previous release, which keeps no journal, put its list and
// library in place), holds nothing of the user's: it goes, and the log says why, where it was
// left with an error at every start.
TEST(PluginLeftovers, AStagingFolderWhoseJournalAnUpdateSupersededGoes)
{
    KorvexTest::TempDir dir;
    const std::string folder = dir.File("plugins") + "/";
    const std::string staging = folder + ".plg-stage-Ab12Cd34";
    fs::create_directories(staging);
    KorvexTest::WriteFileBytes(folder + "Plugin_P.so", "l1");
    KorvexTest::WriteFileBytes(folder + "data.db", "the user's rows");
    KorvexTest::WriteFileBytes(folder + ".Plugin_P.files", "data.db\nPlugin_P.so\n");
    KorvexTest::WriteFileBytes(folder + ".Plugin_P.sums", Sums(folder, {"data.db", "Plugin_P.so"}));
    KorvexTest::WriteFileBytes(staging + "/.files", "data.db\nPlugin_P.so\n");
    KorvexTest::WriteFileBytes(staging + "/.sums", "");
    KorvexTest::WriteFileBytes(staging + "/Plugin_P.so", "l2");
    // The journal, as this release writes it, and its first two moves (the list, the digests).
    Json::Value journal;
    journal["plugin"] = "P";
    journal["placed"].append("Plugin_P.so");
    journal["removed"] = Json::Value(Json::arrayValue);
    for (const char* staged : {"/.files", "/.sums", "/Plugin_P.so"})
    {
        struct stat st
        {
        };
        ASSERT_EQ(::stat((staging + staged).c_str(), &st), 0);
        Json::Value identity(Json::arrayValue);
        identity.append(Json::UInt64(st.st_dev));
        identity.append(Json::UInt64(st.st_ino));
        journal["files"].append(identity);
    }
    KorvexTest::WriteFileBytes(staging + "/.journal", CompactJson(journal));
    const std::pair<std::string, std::string> moved[] = {{"/.files", ".Plugin_P.files"}, {"/.sums", ".Plugin_P.sums"}};
    for (size_t i = 0; i < 2; ++i)
    {
        ASSERT_EQ(::link((folder + moved[i].second).c_str(), (staging + "/.kept-" + std::to_string(i)).c_str()), 0);
        fs::rename(staging + moved[i].first, folder + moved[i].second);
    }
    // Its process was killed there (its mark left, held by nobody); an update of the previous
    // release then put a list and a library of its own in place.
    KorvexTest::WriteFileBytes(staging + ".lock", "");
    KorvexTest::WriteFileBytes(folder + ".Plugin_P.files.new", "data.db\nPlugin_P.so\n");
    fs::rename(folder + ".Plugin_P.files.new", folder + ".Plugin_P.files");
    KorvexTest::WriteFileBytes(folder + "Plugin_P.so.new", "l3");
    fs::rename(folder + "Plugin_P.so.new", folder + "Plugin_P.so");
    const std::map<std::string, std::string> before = FolderState(folder);
    LoggerTestAccess::CaptureConsole();
    PluginPackage::RecoverLeftovers(W(folder));
    const std::string log = LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    EXPECT_FALSE(fs::exists(staging)) << log;
    EXPECT_FALSE(fs::exists(staging + ".lock"));
    std::map<std::string, std::string> expected = before;
    expected.erase(".plg-stage-Ab12Cd34");
    expected.erase(".plg-stage-Ab12Cd34.lock");
    EXPECT_EQ(FolderState(folder), expected);
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "Plugin_P.so"), "l3");
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "data.db"), "the user's rows");
    EXPECT_NE(log.find("Plugin update files in " + staging +
                       " are dropped: an update made since has taken their place"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("are left"), std::string::npos) << log;
}

// A journal that counts the move of the record of what stayed among its moves ("stayed":
// true, the record's move after the list's and the digests', its kept name numbered with
// theirs), as the first releases that kept a record wrote it, is read and put back whole:
// the list, the digests, the record and the library its update had moved in go back.
TEST(PluginLeftovers, AJournalThatCountsTheRecordsMoveIsPutBack)
{
    KorvexTest::TempDir dir;
    const std::string folder = dir.File("plugins") + "/";
    const std::string staging = folder + ".plg-stage-Ef56Gh78";
    fs::create_directories(folder);
    const std::pair<std::string, std::string> files[] = {
        {".Plugin_P.files", "b.txt\nPlugin_P.so\n"},
        {".Plugin_P.sums", ""},
        {".Plugin_P.stayed",
         "{\"c.txt\":{\"installed\":\"\",\"why\":\"what its package installed is not known\"}}\n"},
        {"Plugin_P.so", "l1"},
    };
    for (const auto& file : files)
        KorvexTest::WriteFileBytes(folder + file.first, file.second);
    KorvexTest::WriteFileBytes(folder + "b.txt", "b");
    KorvexTest::WriteFileBytes(folder + "c.txt", "c");
    const std::map<std::string, std::string> before = FolderState(folder);
    // Staged, written down, and every move made; the process killed before it ended.
    const char* staged[] = {"/.files", "/.sums", "/.stayed", "/Plugin_P.so"};
    fs::create_directories(staging);
    KorvexTest::WriteFileBytes(staging + "/.files", "Plugin_P.so\n");
    KorvexTest::WriteFileBytes(staging + "/.sums", "");
    KorvexTest::WriteFileBytes(staging + "/.stayed", "{}\n");
    KorvexTest::WriteFileBytes(staging + "/Plugin_P.so", "l2");
    Json::Value journal;
    journal["plugin"] = "P";
    journal["stayed"] = true;
    journal["placed"].append("Plugin_P.so");
    journal["removed"] = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < 4; ++i)
    {
        struct stat st
        {
        };
        ASSERT_EQ(::stat((staging + staged[i]).c_str(), &st), 0);
        Json::Value identity(Json::arrayValue);
        identity.append(Json::UInt64(st.st_dev));
        identity.append(Json::UInt64(st.st_ino));
        journal["files"].append(identity);
    }
    KorvexTest::WriteFileBytes(staging + "/.journal", CompactJson(journal));
    for (size_t i = 0; i < 4; ++i)
    {
        ASSERT_EQ(
            ::link((folder + files[i].first).c_str(), (staging + "/.kept-" + std::to_string(i)).c_str()), 0);
        fs::rename(staging + staged[i], folder + files[i].first);
    }
    KorvexTest::WriteFileBytes(staging + ".lock", "");
    ASSERT_EQ(KorvexTest::ReadFileBytes(folder + ".Plugin_P.stayed"), "{}\n");
    LoggerTestAccess::CaptureConsole();
    PluginPackage::RecoverLeftovers(W(folder));
    const std::string log = LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    EXPECT_FALSE(fs::exists(staging)) << log;
    EXPECT_EQ(FolderState(folder), before) << log;
}

// An earlier release's staging folder (no mark) counts as left over only while no process of
// an earlier release holds the update lock where those releases took it for the user:
// "Korvex/locks" in the runtime folder /run/user/<uid> (its own, closed to others) and
// /tmp/korvex-<uid>/locks. Held there, the folder and its pending update are left and logged;
// a lock file nobody holds, or one in a folder another user made, holds nothing back. Run
// in a child whose /run and /tmp are its own.
TEST(PluginLeftovers, AnUnmarkedStagingFolderWaitsWhileAnEarlierReleaseHoldsItsUpdateLock)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a /run and /tmp of its own need root (CI runs as root)";
    struct Case
    {
        const char* what;
        std::string locks; // the folder of the earlier release's locks, "" none
        uid_t folderOwner;
        bool held;
        bool putBack;
    };
    const std::string uid = std::to_string(::geteuid());
    const std::string runtimeLocks = "/run/user/" + uid + "/Korvex/locks";
    const std::string tempLocks = "/tmp/korvex-" + uid + "/locks";
    const Case cases[] = {
        {"no earlier release's lock", "", 0, false, true},
        {"held in the runtime folder", runtimeLocks, 0, true, false},
        {"held in the temporary folder", tempLocks, 0, true, false},
        {"there, held by nobody", runtimeLocks, 0, false, true},
        {"held in a folder another user made", tempLocks, 65534, true, true},
    };
    const KorvexTest::ChildResult result = KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("korvex-test", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                ::mount("korvex-test", "/tmp", "tmpfs", 0, "mode=1777") != 0)
                return std::string("unavailable: ") + std::strerror(errno);
            std::string outcome;
            for (const Case& c : cases)
            {
                fs::remove_all("/run/user");
                fs::remove_all("/tmp/korvex-" + uid);
                const std::string folder = "/run/plugins/";
                const std::string staging = folder + ".plg-stage-Ab12Cd34";
                const std::string pending = folder + ".Plugin_P.update";
                fs::remove_all(folder);
                fs::create_directories(folder);
                MakeEarlierReleasesLeftover(folder, staging);
                fs::create_directories(pending);
                KorvexTest::WriteFileBytes(pending + "/Plugin_P.so", "l3");
                int fd = -1;
                if (!c.locks.empty())
                {
                    fs::create_directories(c.locks);
                    for (std::string up = c.locks; up != "/run" && up != "/tmp"; up = up.substr(0, up.rfind('/')))
                    {
                        ::chmod(up.c_str(), 0700);
                        if (::chown(up.c_str(), c.folderOwner, c.folderOwner) != 0)
                            return std::string("no owner: ") + std::strerror(errno);
                    }
                    const std::string lock = c.locks + "/Global_Korvex.Plugin.Update.lock";
                    fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                    if (fd < 0 || (c.held && ::flock(fd, LOCK_EX | LOCK_NB) != 0))
                        return std::string("no lock: ") + std::strerror(errno);
                }
                LoggerTestAccess::CaptureConsole();
                PluginPackage::RecoverLeftovers(W(folder));
                const std::string log = LoggerTestAccess::Console();
                if (fd >= 0)
                    ::close(fd);
                const bool putBack = !fs::exists(staging) &&
                                     KorvexTest::ReadFileBytes(folder + "data.db") == "seed and the user's rows" &&
                                     log.find("may be") == std::string::npos;
                const bool leftAndLogged =
                    fs::exists(staging + "/.removed-0") && fs::exists(pending + "/Plugin_P.so") &&
                    log.find("Plugin update files in " + staging +
                             " are left: an update of an earlier release may be at work") != std::string::npos &&
                    log.find("The pending update " + pending +
                             " is left as it is: an update of an earlier release may be completing it") !=
                        std::string::npos;
                outcome += std::string(c.what) + ": " +
                           (putBack ? "put back" : leftAndLogged ? "left" : "neither\n" + log) + "\n";
            }
            return outcome;
        });
    ASSERT_TRUE(result.exited) << result.text;
    if (result.text.rfind("unavailable: ", 0) == 0)
        GTEST_SKIP() << result.text;
    std::string expected;
    for (const Case& c : cases)
        expected += std::string(c.what) + ": " + (c.putBack ? "put back" : "left") + "\n";
    EXPECT_EQ(result.text, expected);
}

// Where the previous release's moved-out files cannot be told apart by the names its list
// gave them, the staging folder is left and logged: a listed file missing before the update
// and the file that left made anew since (the count alone would give the user's rows the
// missing file's name), or an update cut while its files were leaving.
TEST(PluginLeftovers, AnEarlierReleasesMovedFilesAreNamedOnlyWhereTheFolderTellsWhich)
{
    struct Case
    {
        const char* what;
        std::string oldList;
        std::function<void(const std::string&)> meanwhile; // the folder
        bool putBack;
    };
    const Case cases[] = {
        {"every file that left is missing", "data.db\nPlugin_P.so\n", [](const std::string&) {}, true},
        {"a listed file missing before, the one that left made anew", "gone.bin\ndata.db\nPlugin_P.so\n",
         [](const std::string& folder) { KorvexTest::WriteFileBytes(folder + "data.db", "a fresh one"); }, false},
        {"cut while its files were leaving", "data.db\nhelper.bin\nPlugin_P.so\n",
         [](const std::string& folder) { KorvexTest::WriteFileBytes(folder + "helper.bin", "helper"); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        KorvexTest::TempDir dir;
        const std::string folder = dir.File("plugins") + "/";
        const std::string staging = folder + ".plg-stage-Ab12Cd34";
        MakeEarlierReleasesLeftover(folder, staging);
        KorvexTest::WriteFileBytes(folder + ".Plugin_P.files", c.oldList);
        c.meanwhile(folder);
        const std::map<std::string, std::string> before = FolderState(folder);
        const std::map<std::string, std::string> stagedBefore = FolderState(staging);
        LoggerTestAccess::CaptureConsole();
        PluginPackage::RecoverLeftovers(W(folder));
        const std::string log = LoggerTestAccess::Console();
        LoggerTestAccess::Drop();
        if (c.putBack)
        {
            EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "data.db"), "seed and the user's rows");
            EXPECT_FALSE(fs::exists(staging)) << log;
            continue;
        }
        EXPECT_EQ(FolderState(staging), stagedBefore);
        std::map<std::string, std::string> after = FolderState(folder);
        after.erase(".plg-stage-Ab12Cd34.lock");
        std::map<std::string, std::string> expected = before;
        expected.erase(".plg-stage-Ab12Cd34.lock");
        EXPECT_EQ(after, expected);
        EXPECT_NE(log.find("Plugin update files in " + staging +
                           " are left: the files an earlier release moved out of the folder cannot be told "
                           "apart: the names its list gave them are not all, or not only, the ones missing now"),
                  std::string::npos)
            << log;
    }
}

TEST(PluginLauncherBlocks, TheConsoleTextGoesIntoTheObject)
{
    struct Case
    {
        std::string output;
        std::string answer;
    };
    const Case cases[] = {
        {"hi--###--###--{\"result\":1}", "{\"result\":1,\"console\":\"hi\"}"},
        {"--###--###--{\"a\":{\"b\":2}}\n", "{\"a\":{\"b\":2},\"console\":\"\"}"},
        {"x--###--###--{}", "{\"console\":\"x\"}"},
        // Only the first separator divides.
        {"a--###--###--{\"t\":\"--###--###--\"}", "{\"t\":\"--###--###--\",\"console\":\"a\"}"},
        // No separator: the library's own objects, crash reports.
        {"{\"error\":\"Plugin crashed.\"}", "{\"error\":\"Plugin crashed.\"}"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        std::string text = c.output;
        PluginManager::ReadLauncherBlocks(text);
        EXPECT_EQ(text, c.answer) << c.output;
    }
    std::string noObject = "--###--###--text";
    EXPECT_THROW(PluginManager::ReadLauncherBlocks(noObject), std::out_of_range);
}

TEST(PluginNames, TheNameIsTheFileNameWithoutPrefixAndLastExtension)
{
    struct Case
    {
        const wchar_t* path;
        const wchar_t* name;
        bool candidate;
    };
    const Case cases[] = {
        {L"/x/Plugin_Export.so", L"Export", true},
        {L"/x/Plugin_A.B.so", L"A.B", true},
        {L"/x/MyPlugin_A.so", L"MyPlugin_A", true},
        {L"C:\\x\\Plugin_Export.dll", L"Export", true},
        {L"/x/Plugin_A.so.update", L"A.so", true},
        {L"/x/Plugin_A.log", L"A", false},
        {L"/x/Plugin_A.zip", L"A", false},
        {L"/x/Other.so", L"Other", false},
        // The whole path counts, as the folder may carry the mark.
        {L"/Plugin_dir/other.so", L"other", true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(PluginManager::PluginNameFromPath(c.path), c.name) << KorvexTest::N(c.path);
        EXPECT_EQ(PluginManager::IsPluginFileCandidate(c.path), c.candidate) << KorvexTest::N(c.path);
    }
}
// The bytes of a library up to the end of its last loaded segment.
size_t LoadedBytes(const std::string& library)
{
    Elf64_Ehdr header;
    std::memcpy(&header, library.data(), sizeof header);
    size_t end = 0;
    for (int i = 0; i < header.e_phnum; ++i)
    {
        Elf64_Phdr segment;
        std::memcpy(&segment, library.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD)
            end = std::max<size_t>(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

// The libraries a library needs, its name and its search path, as binutils' readelf reads them
// (whatever a sanitizer adds), also from a library without a section table.
TEST(PluginLibraryImports, AreWhatTheDynamicSegmentSays)
{
    KorvexTest::TempDir dir;
    const std::string half = std::string(KORVEX_TEST_PLUGIN_DIR) + "/half1/Plugin_Half1.so";
    KorvexTest::WriteFileBytes(dir.File("no-sections.so"), WithoutSections(half));
    for (const std::string& library : {half, std::string(KORVEX_TEST_PLUGIN_DIR) + "/half1/libhalfhelper.so",
                                       BuiltPlugin("Console"), dir.File("no-sections.so")})
    {
        SCOPED_TRACE(library);
        const KorvexTest::CommandResult readelf = KorvexTest::RunCommand(
            {"sh", "-c", "readelf -d \"$1\" | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]$/\\1/p'", "sh",
             library == dir.File("no-sections.so") ? half : library});
        ASSERT_EQ(readelf.exitCode, 0) << readelf.output;
        LibraryImports::Imports imports;
        ASSERT_EQ(LibraryImports::Read(library, imports), LibraryImports::Outcome::Read);
        std::string joined;
        for (const std::string& name : imports.needed)
            joined += name + "\n";
        EXPECT_EQ(joined, readelf.output);
        const KorvexTest::CommandResult soName = KorvexTest::RunCommand(
            {"sh", "-c", "readelf -d \"$1\" | sed -n 's/.*(SONAME).*\\[\\(.*\\)\\]$/\\1/p'", "sh",
             library == dir.File("no-sections.so") ? half : library});
        EXPECT_EQ(imports.soName.empty() ? "" : imports.soName + "\n", soName.output);
        const bool plugin = library != std::string(KORVEX_TEST_PLUGIN_DIR) + "/half1/libhalfhelper.so" &&
                            library != BuiltPlugin("Console");
        EXPECT_EQ(imports.hasRunPath, plugin);
        if (plugin)
        {
            EXPECT_EQ(imports.runPath, "$ORIGIN");
            EXPECT_NE(std::find(imports.needed.begin(), imports.needed.end(), "libhalfhelper.so"),
                      imports.needed.end());
        }
    }
}

// Libraries made by hand: what the loader reads of them, and the bounds past which their
// needs are not read (and so are never taken for none).
TEST(PluginLibraryImports, AreReadWithinBoundsAndNeverTakenForNoneWhenUnreadable)
{
    using LibraryImports::Outcome;
    KorvexTest::TempDir dir;
    const std::string half = KorvexTest::ReadFileBytes(std::string(KORVEX_TEST_PLUGIN_DIR) + "/half1/Plugin_Half1.so");
    KorvexTest::HandMadeLibrary searches;
    searches.needed = {"libx.so", "$ORIGIN/liby.so"};
    searches.runPath = "$ORIGIN/lib:/opt/x";
    KorvexTest::HandMadeLibrary both = searches;
    both.rPath = "/ignored";
    KorvexTest::HandMadeLibrary rPathOnly;
    rPathOnly.rPath = "$ORIGIN";
    KorvexTest::HandMadeLibrary pastBound;
    pastBound.ignored = LibraryImports::MaxDynamicBytes / sizeof(Elf64_Dyn) + 1;
    pastBound.needed = {"libx.so"};
    KorvexTest::HandMadeLibrary endless;
    endless.needed = {"libx.so"};
    endless.ended = false;
    KorvexTest::HandMadeLibrary manyNeeds;
    manyNeeds.needed.assign(LibraryImports::MaxNeeded + 1, "libx.so");
    KorvexTest::HandMadeLibrary nameOutside;
    nameOutside.nameOutsideFile = true;
    KorvexTest::HandMadeLibrary noDynamic;
    noDynamic.dynamicSegment = false;
    KorvexTest::HandMadeLibrary executable = searches;
    executable.type = ET_EXEC;
    KorvexTest::HandMadeLibrary otherClass = searches;
    otherClass.elfClass = ELFCLASS32;
    struct Case
    {
        const char* what;
        std::string bytes;
        Outcome outcome;
        std::vector<std::string> needed;
        const char* runPath;
        const char* rPath;
    };
    const Case cases[] = {
        {"needs and a search path", KorvexTest::MakeLibrary(searches), Outcome::Read, searches.needed, "$ORIGIN/lib:/opt/x", nullptr},
        {"DT_RPATH beside DT_RUNPATH, which the loader ignores", KorvexTest::MakeLibrary(both), Outcome::Read, searches.needed,
         "$ORIGIN/lib:/opt/x", nullptr},
        {"DT_RPATH alone", KorvexTest::MakeLibrary(rPathOnly), Outcome::Read, {}, nullptr, "$ORIGIN"},
        {"as many needs as read", KorvexTest::MakeLibrary([] {
             KorvexTest::HandMadeLibrary full;
             full.needed.assign(LibraryImports::MaxNeeded, "libx.so");
             return full;
         }()),
         Outcome::Read, std::vector<std::string>(LibraryImports::MaxNeeded, "libx.so"), nullptr, nullptr},
        {"entries past the bound", KorvexTest::MakeLibrary(pastBound), Outcome::Unreadable, {}, nullptr, nullptr},
        {"entries without an end", KorvexTest::MakeLibrary(endless), Outcome::Unreadable, {}, nullptr, nullptr},
        {"more needs than read", KorvexTest::MakeLibrary(manyNeeds), Outcome::Unreadable, {}, nullptr, nullptr},
        {"a name past the file's end", KorvexTest::MakeLibrary(nameOutside), Outcome::Unreadable, {}, nullptr, nullptr},
        {"the ELF header alone", half.substr(0, sizeof(Elf64_Ehdr)), Outcome::Unreadable, {}, nullptr, nullptr},
        {"cut inside its loaded segments", half.substr(0, LoadedBytes(half) - 1), Outcome::Unreadable, {}, nullptr,
         nullptr},
        // What the loader refuses loads nothing.
        {"no dynamic segment", KorvexTest::MakeLibrary(noDynamic), Outcome::NoLibrary, {}, nullptr, nullptr},
        {"an executable", KorvexTest::MakeLibrary(executable), Outcome::NoLibrary, {}, nullptr, nullptr},
        {"another class", KorvexTest::MakeLibrary(otherClass), Outcome::NoLibrary, {}, nullptr, nullptr},
        {"text", "13 bytes text", Outcome::NoLibrary, {}, nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        KorvexTest::WriteFileBytes(dir.File("library"), c.bytes);
        LibraryImports::Imports imports;
        imports.needed = {"left over"};
        ASSERT_EQ(LibraryImports::Read(dir.File("library"), imports), c.outcome);
        EXPECT_EQ(imports.needed, c.needed);
        EXPECT_EQ(imports.hasRunPath, c.runPath != nullptr);
        EXPECT_EQ(imports.runPath, c.runPath != nullptr ? c.runPath : "");
        EXPECT_EQ(imports.hasRPath, c.rPath != nullptr);
        EXPECT_EQ(imports.rPath, c.rPath != nullptr ? c.rPath : "");
    }

    // What is no file loads nothing, and nothing waits on a FIFO.
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, dir.File(""), dir.File("missing")})
    {
        LibraryImports::Imports imports;
        EXPECT_EQ(LibraryImports::Read(path, imports), Outcome::NoLibrary) << path;
    }
    if (::geteuid() != 0)
    {
        KorvexTest::WriteFileBytes(dir.File("closed"), KorvexTest::MakeLibrary(searches));
        ::chmod(dir.File("closed").c_str(), 0);
        LibraryImports::Imports imports;
        EXPECT_EQ(LibraryImports::Read(dir.File("closed"), imports), Outcome::Unreadable);
    }
}

// What the loader loads from a folder for a library: the names its needs resolve to
// ("$ORIGIN", DT_RUNPATH, DT_RPATH passed on to what it loads, the search of the process:
// the program's DT_RPATH, LD_LIBRARY_PATH, the cache's and system folders), links and what
// they lead to, and the library on the way whose needs cannot be read. A bare name counts as
// the folder's only where a search leads there.
TEST(PluginLibraryImports, AFolderWalkFindsWhatTheLoaderLoadsFromIt)
{
    using LibraryImports::LoaderSearch;
    const auto needing = [](std::vector<std::string> needed, const char* runPath = nullptr,
                            const char* rPath = nullptr) {
        KorvexTest::HandMadeLibrary library;
        library.needed = std::move(needed);
        library.runPath = runPath;
        library.rPath = rPath;
        return KorvexTest::MakeLibrary(library);
    };
    KorvexTest::HandMadeLibrary endless;
    endless.ended = false;
    // The process's search, given the folder walked.
    using Search = LoaderSearch (*)(const std::string& folder);
    const Search nothing = [](const std::string&) { return LoaderSearch(); };
    const Search libraryPathHere = [](const std::string& folder) {
        LoaderSearch search;
        search.libraryPath = {"/nonexistent", folder};
        return search;
    };
    const Search systemHere = [](const std::string& folder) {
        LoaderSearch search;
        search.systemFolders = {folder};
        return search;
    };
    const Search programRPathHere = [](const std::string& folder) {
        LoaderSearch search;
        search.programRPaths = {folder};
        return search;
    };
    const Search unknown = [](const std::string&) {
        LoaderSearch search;
        search.known = false;
        return search;
    };
    // The program loaded "libc.so.6" from elsewhere, and "libh.so" from the folder.
    const Search loaded = [](const std::string& folder) {
        LoaderSearch search;
        search.loaded["libc.so.6"] = {"/nonexistent/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"};
        search.loaded["libh.so"] = {folder + "/libh.so"};
        return search;
    };
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files; // name in the folder, bytes ("->x": a link to x)
        Search search;
        std::set<std::string> names;
        std::string unreadable; // in the folder
    };
    const std::string none = needing({});
    const std::vector<std::pair<std::string, std::string>> bare = {
        {"Plugin_A.so", needing({"libh.so", "libc.so.6"})}, {"libh.so", none}};
    const Case cases[] = {
        // The system's loader takes such a name from the system's folders.
        {"a bare name no search leads to the folder for", bare, nothing, {"Plugin_A.so"}, ""},
        {"a bare name its DT_RUNPATH finds in the folder, there or not yet",
         {{"Plugin_A.so", needing({"libh.so", "libc.so.6"}, "$ORIGIN")}, {"libh.so", none}}, nothing,
         {"Plugin_A.so", "libh.so", "libc.so.6"}, ""},
        {"a bare name LD_LIBRARY_PATH finds in the folder", bare, libraryPathHere,
         {"Plugin_A.so", "libh.so", "libc.so.6"}, ""},
        {"a bare name the cache or the system folders find in the folder", bare, systemHere,
         {"Plugin_A.so", "libh.so", "libc.so.6"}, ""},
        {"a bare name the program's DT_RPATH finds in the folder", bare, programRPathHere,
         {"Plugin_A.so", "libh.so", "libc.so.6"}, ""},
        {"the program's DT_RPATH, which a library with DT_RUNPATH does not take",
         {{"Plugin_A.so", needing({"libh.so"}, "/nonexistent")}, {"libh.so", none}}, programRPathHere,
         {"Plugin_A.so"}, ""},
        {"a search not known, which may lead to the folder", bare, unknown, {"Plugin_A.so", "libh.so", "libc.so.6"},
         ""},
        // The loader takes what is loaded already, wherever else a library of that name lies.
        {"names the program's libraries answer to",
         {{"Plugin_A.so", needing({"libh.so", "libc.so.6"}, "$ORIGIN")}, {"libh.so", needing({"libi.so"}, "$ORIGIN")},
          {"libc.so.6", none}},
         loaded, {"Plugin_A.so", "libh.so", "libi.so"}, ""},
        {"a subfolder for the hardware, which the search tries first",
         {{"Plugin_A.so", needing({"libh.so"}, "$ORIGIN")},
          {"glibc-hwcaps/x86-64-v3/libh.so", needing({"$ORIGIN/../../libdeep.so"})}},
         nothing, {"Plugin_A.so", "libh.so", "libdeep.so"}, ""},
        {"a path from its own folder, not there yet", {{"Plugin_A.so", needing({"${ORIGIN}/libgone.so"})}},
         nothing, {"Plugin_A.so", "libgone.so"}, ""},
        {"its search path, from a folder below back into the folder",
         {{"Plugin_A.so", needing({"libs.so"}, "$ORIGIN/sub")},
          {"sub/libs.so", needing({"$ORIGIN/../libback.so"})},
          {"libback.so", none}},
         nothing, {"Plugin_A.so", "libback.so"}, ""},
        {"DT_RPATH passed on to what it loads",
         {{"Plugin_A.so", needing({"libs.so"}, nullptr, "$ORIGIN/sub")},
          {"sub/libs.so", needing({"libt.so"})},
          {"sub/libt.so", needing({"$ORIGIN/../libdeep.so"})}},
         nothing, {"Plugin_A.so", "libdeep.so"}, ""},
        {"DT_RUNPATH passed on to nothing",
         {{"Plugin_A.so", needing({"libs.so"}, "$ORIGIN/sub")},
          {"sub/libs.so", needing({"libt.so"})},
          {"sub/libt.so", needing({"$ORIGIN/../libdeep.so"})}},
         nothing, {"Plugin_A.so"}, ""},
        {"a link and what it leads to",
         {{"Plugin_A.so", needing({"libh.so.1"}, "$ORIGIN")}, {"libh.so.1", "->libh.so.1.0"},
          {"libh.so.1.0", needing({"libi.so"}, "$ORIGIN")}, {"libi.so", none}},
         nothing, {"Plugin_A.so", "libh.so.1", "libh.so.1.0", "libi.so"}, ""},
        {"a helper whose needs cannot be read",
         {{"Plugin_A.so", needing({"libbad.so"}, "$ORIGIN")}, {"libbad.so", KorvexTest::MakeLibrary(endless)}},
         nothing, {"Plugin_A.so", "libbad.so"}, "libbad.so"},
        {"a name only the loader can expand", {{"Plugin_A.so", needing({"$LIB/libx.so"})}}, nothing, {"Plugin_A.so"},
         "Plugin_A.so"},
        {"a search path only the loader can expand", {{"Plugin_A.so", needing({"libx.so"}, "$PLATFORM")}}, nothing,
         {"Plugin_A.so"}, "Plugin_A.so"},
        {"needs in a circle",
         {{"Plugin_A.so", needing({"libh.so"}, "$ORIGIN")}, {"libh.so", needing({"Plugin_A.so"}, "$ORIGIN")}},
         nothing, {"Plugin_A.so", "libh.so"}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        KorvexTest::TempDir dir;
        fs::create_directories(dir.File("sub"));
        for (const auto& file : c.files)
        {
            fs::create_directories(fs::path(dir.File(file.first)).parent_path());
            if (file.second.rfind("->", 0) == 0)
                fs::create_symlink(file.second.substr(2), dir.File(file.first));
            else
                KorvexTest::WriteFileBytes(dir.File(file.first), file.second);
        }
        LibraryImports::FolderWalk walk(dir.File(""), PluginPackage::MaxLibrarySteps, c.search(dir.Path()));
        LibraryImports::FolderWalk::Loads loads;
        ASSERT_TRUE(walk.Walk(dir.File("Plugin_A.so"), loads));
        EXPECT_EQ(loads.names, c.names);
        EXPECT_EQ(loads.unreadable, c.unreadable.empty() ? "" : fs::path(dir.File(c.unreadable)).lexically_normal().string());
    }

    // The steps of one check are bounded: a long chain ends the walk.
    KorvexTest::TempDir dir;
    const int chain = 50;
    for (int i = 0; i < chain; ++i)
        KorvexTest::WriteFileBytes(dir.File("lib" + std::to_string(i) + ".so"),
                                   needing({"lib" + std::to_string(i + 1) + ".so"}, "$ORIGIN"));
    LibraryImports::FolderWalk::Loads loads;
    EXPECT_FALSE(LibraryImports::FolderWalk(dir.File(""), chain, LoaderSearch()).Walk(dir.File("lib0.so"), loads));
    EXPECT_TRUE(LibraryImports::FolderWalk(dir.File(""), 10 * chain, LoaderSearch()).Walk(dir.File("lib0.so"), loads));
    EXPECT_EQ(loads.names.size(), static_cast<size_t>(chain + 1)); // the last need is not there yet
}

// The folders of a loader's cache as ldconfig lists them, in its order, each once.
std::vector<std::string> CacheFoldersOf(const std::string& cache)
{
    const KorvexTest::CommandResult listed = KorvexTest::RunCommand(
        {"sh", "-c", "PATH=\"$PATH:/sbin:/usr/sbin\" ldconfig -p -C \"$1\" | sed -n 's|.* => \\(.*\\)/[^/]*$|\\1|p'",
         "sh", cache});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    std::vector<std::string> folders;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        if (std::find(folders.begin(), folders.end(), line) == folders.end())
            folders.push_back(line);
    return folders;
}

// The search a launcher starts with: LD_LIBRARY_PATH as the loader splits it (":" and ";", an
// empty part the process's folder, "$ORIGIN" the program's own), the program's DT_RPATH (not
// beside DT_RUNPATH), the folders of the loader's cache as ldconfig lists them (of the
// system's cache, and of one ldconfig wrote for a folder of the test's), then the system's
// folders; a search that cannot be told is not known.
TEST(PluginLibraryImports, TheLoaderSearchIsTheOneTheProgramStartsWith)
{
    using LibraryImports::LoaderSearch;
    KorvexTest::TempDir dir;
    const std::string cwd = fs::current_path().string();
    const std::string launcherFolder = fs::canonical(KORVEX_CRADLERUN).parent_path().string();
    const std::vector<std::string> system = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};

    const LoaderSearch launcher = LoaderSearch::OfProgram(KORVEX_CRADLERUN, "/a/b:;rel/x;$ORIGIN/lib:");
    ASSERT_TRUE(launcher.known) << launcher.unknownReason;
    EXPECT_EQ(launcher.libraryPath,
              (std::vector<std::string>{"/a/b", cwd, cwd + "/rel/x", launcherFolder + "/lib", cwd}));
    EXPECT_TRUE(launcher.programRPaths.empty());
    std::vector<std::string> folders = CacheFoldersOf(LoaderSearch::DefaultCache);
    folders.insert(folders.end(), system.begin(), system.end());
    EXPECT_EQ(launcher.systemFolders, folders);
    EXPECT_TRUE(LoaderSearch::OfProgram(KORVEX_CRADLERUN, "").libraryPath.empty());
    // The libraries it loads at its start are those the loader lists for it, each taken from
    // the last path tried for its name.
    const KorvexTest::CommandResult listed =
        KorvexTest::RunCommand({"env", "-u", "LD_LIBRARY_PATH", "LD_TRACE_LOADED_OBJECTS=1", KORVEX_CRADLERUN});
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    const LoaderSearch plain = LoaderSearch::OfProgram(KORVEX_CRADLERUN, nullptr);
    std::istringstream lines(listed.output);
    size_t libraries = 0;
    for (std::string line; std::getline(lines, line);)
    {
        const size_t arrow = line.find(" => ");
        if (arrow == std::string::npos)
            continue;
        const std::string name = line.substr(line.find_first_not_of(" \t"), arrow - line.find_first_not_of(" \t"));
        const std::string path = line.substr(arrow + 4, line.rfind(" (") - arrow - 4);
        const auto found = plain.loaded.find(name);
        ASSERT_NE(found, plain.loaded.end()) << name;
        ASSERT_FALSE(found->second.empty()) << name;
        EXPECT_TRUE(fs::equivalent(found->second.back(), path)) << name << " " << found->second.back();
        ++libraries;
    }
    EXPECT_GE(libraries, 5u) << listed.output;
    EXPECT_EQ(plain.loaded.count("libstdc++.so.6"), 1u);

    // A cache ldconfig wrote that names a folder of the test's.
    fs::create_directories(dir.File("libs"));
    fs::copy_file(std::string(KORVEX_TEST_PLUGIN_DIR) + "/bundled1/libsqlite3.so.0", dir.File("libs/libsqlite3.so.0"));
    KorvexTest::WriteFileBytes(dir.File("ld.so.conf"), dir.File("libs") + "\n");
    const KorvexTest::CommandResult made = KorvexTest::RunCommand(
        {"sh", "-c", "PATH=\"$PATH:/sbin:/usr/sbin\" ldconfig -X -C \"$1\" -f \"$2\"", "sh", dir.File("ld.so.cache"),
         dir.File("ld.so.conf")});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    folders = CacheFoldersOf(dir.File("ld.so.cache"));
    ASSERT_NE(std::find(folders.begin(), folders.end(), dir.File("libs")), folders.end());
    folders.insert(folders.end(), system.begin(), system.end());
    const LoaderSearch cached = LoaderSearch::OfProgram(KORVEX_CRADLERUN, nullptr, dir.File("ld.so.cache"));
    ASSERT_TRUE(cached.known) << cached.unknownReason;
    EXPECT_EQ(cached.systemFolders, folders);
    // Where the cache leads to the folder, a bare name is the folder's.
    fs::copy_file(std::string(KORVEX_TEST_PLUGIN_DIR) + "/sqlite/Plugin_SystemSqlite.so", dir.File("libs/Plugin_Half.so"));
    LibraryImports::FolderWalk::Loads loads;
    ASSERT_TRUE(LibraryImports::FolderWalk(dir.File("libs"), PluginPackage::MaxLibrarySteps, cached)
                    .Walk(dir.File("libs/Plugin_Half.so"), loads));
    EXPECT_EQ(loads.names.count("libsqlite3.so.0"), 1u);

    // Programs made by hand, started through a link from elsewhere.
    fs::create_directories(dir.File("bin"));
    fs::create_directories(dir.File("elsewhere"));
    KorvexTest::HandMadeLibrary program;
    program.type = ET_EXEC;
    program.rPath = "$ORIGIN/lib:/opt/x";
    KorvexTest::WriteFileBytes(dir.File("bin/rpath"), KorvexTest::MakeLibrary(program));
    fs::create_symlink(dir.File("bin/rpath"), dir.File("elsewhere/rpath"));
    program.runPath = "$ORIGIN/run";
    KorvexTest::WriteFileBytes(dir.File("bin/both"), KorvexTest::MakeLibrary(program));
    const LoaderSearch rPath = LoaderSearch::OfProgram(dir.File("elsewhere/rpath"), nullptr);
    ASSERT_TRUE(rPath.known) << rPath.unknownReason;
    EXPECT_EQ(rPath.programRPaths, (std::vector<std::string>{fs::canonical(dir.File("bin")).string() + "/lib", "/opt/x"}));
    const LoaderSearch both = LoaderSearch::OfProgram(dir.File("bin/both"), nullptr);
    ASSERT_TRUE(both.known) << both.unknownReason;
    EXPECT_TRUE(both.programRPaths.empty());

    // No cache: the loader has none either.
    const LoaderSearch noCache = LoaderSearch::OfProgram(KORVEX_CRADLERUN, nullptr, dir.File("missing"));
    EXPECT_TRUE(noCache.known);
    EXPECT_EQ(noCache.systemFolders, system);

    const std::string cache = KorvexTest::ReadFileBytes(dir.File("ld.so.cache"));
    KorvexTest::WriteFileBytes(dir.File("cut"), cache.substr(0, cache.size() / 2));
    KorvexTest::WriteFileBytes(dir.File("text"), "not the loader's cache");
    struct Case
    {
        const char* what;
        std::string program;
        const char* libraryPath;
        std::string cache;
    };
    const Case unknown[] = {
        {"a program that is not there", dir.File("bin/missing"), nullptr, LoaderSearch::DefaultCache},
        {"a program that is no program", dir.File("text"), nullptr, LoaderSearch::DefaultCache},
        {"LD_LIBRARY_PATH with a token only the loader expands", KORVEX_CRADLERUN, "/a:$PLATFORM/b",
         LoaderSearch::DefaultCache},
        {"a cache cut short", KORVEX_CRADLERUN, nullptr, dir.File("cut")},
        {"a cache that is none", KORVEX_CRADLERUN, nullptr, dir.File("text")},
    };
    for (const Case& c : unknown)
    {
        SCOPED_TRACE(c.what);
        const LoaderSearch search = LoaderSearch::OfProgram(c.program, c.libraryPath, c.cache);
        EXPECT_FALSE(search.known);
        EXPECT_FALSE(search.unknownReason.empty());
    }
}

// The folder walk against the system's loader: the launcher loads a plug-in of the folder
// under LD_DEBUG=libs as the plug-in manager starts it, with LD_LIBRARY_PATH unset or leading
// to the folder. Every file the loader loaded from the folder is one the walk names; a
// library the plug-in needs by its bare name, which the loader took from the system since no
// search led to the folder, is not, though the folder holds a library of that name (one that
// another plug-in there takes through its DT_RUNPATH "$ORIGIN"); nor is one of a name the
// launcher loaded at its start, unless the launcher's own search leads to the folder.
TEST(PluginLibraryImports, AFolderWalkNamesWhatTheLoaderLoadsInTheLauncher)
{
    KorvexTest::TempDir dir;
    const std::string folder = dir.File("plugins");
    fs::create_directories(folder);
    const std::string plugins = KORVEX_TEST_PLUGIN_DIR;
    fs::copy_file(plugins + "/sqlite/Plugin_SystemSqlite.so", folder + "/Plugin_Half.so");
    fs::copy_file(plugins + "/bundled1/Plugin_BundledSqlite1.so", folder + "/Plugin_Other.so");
    fs::copy_file(plugins + "/bundled1/libsqlite3.so.0", folder + "/libsqlite3.so.0");
    // A library of a name the launcher loads at its start, of another class: the loader
    // passes it by where LD_LIBRARY_PATH leads here, and never looks for it beside a plug-in.
    KorvexTest::HandMadeLibrary otherClass;
    otherClass.elfClass = ELFCLASS32;
    KorvexTest::WriteFileBytes(folder + "/libstdc++.so.6", KorvexTest::MakeLibrary(otherClass));
    struct Case
    {
        const char* what;
        std::string plugin;
        const char* libraryPath; // null: unset
        bool sqliteFromFolder;
        bool libraryPathHere; // LD_LIBRARY_PATH leads to the folder
    };
    const std::string elsewhereFirst = "/nonexistent;" + folder;
    const Case cases[] = {
        {"a bare name with no search path", "Half", nullptr, false, false},
        {"a bare name its DT_RUNPATH leads to the folder for", "Other", nullptr, true, false},
        {"a bare name LD_LIBRARY_PATH leads to the folder for", "Half", folder.c_str(), true, true},
        {"the same after another folder", "Half", elsewhereFirst.c_str(), true, true},
        {"the same for DT_RUNPATH", "Other", folder.c_str(), true, true},
        {"LD_LIBRARY_PATH leading elsewhere", "Half", "/nonexistent", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string library = folder + "/Plugin_" + c.plugin + ".so";
        std::vector<std::string> command = {"env", "-u", "LD_LIBRARY_PATH", "LD_DEBUG=libs"};
        if (c.libraryPath != nullptr)
            command.push_back(std::string("LD_LIBRARY_PATH=") + c.libraryPath);
        command.insert(command.end(), {KORVEX_CRADLERUN, LauncherProtocol::PluginOption, library,
                                       LauncherProtocol::RootOption, dir.File("root"), LauncherProtocol::InputOption,
                                       "{}"});
        const KorvexTest::CommandResult run = KorvexTest::RunCommand(command);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        // The objects the loader set up, by their paths.
        std::set<std::string> fromFolder;
        bool sqliteElsewhere = false;
        std::istringstream lines(run.output);
        const std::string marker = "calling init: ";
        for (std::string line; std::getline(lines, line);)
        {
            const size_t at = line.find(marker);
            if (at == std::string::npos)
                continue;
            const fs::path loaded = line.substr(at + marker.size());
            if (fs::equivalent(loaded.parent_path(), folder))
                fromFolder.insert(loaded.filename().string());
            else if (loaded.filename() == "libsqlite3.so.0")
                sqliteElsewhere = true;
        }
        EXPECT_EQ(fromFolder.count("libsqlite3.so.0") == 1, c.sqliteFromFolder) << run.output;
        EXPECT_EQ(sqliteElsewhere, !c.sqliteFromFolder) << run.output;
        EXPECT_EQ(run.output.find("\"sqlite\":\"bundled 1\"") != std::string::npos, c.sqliteFromFolder)
            << run.output;

        LibraryImports::FolderWalk walk(folder, PluginPackage::MaxLibrarySteps,
                                        LibraryImports::LoaderSearch::OfProgram(KORVEX_CRADLERUN, c.libraryPath));
        LibraryImports::FolderWalk::Loads loads;
        ASSERT_TRUE(walk.Walk(library, loads));
        for (const std::string& name : fromFolder)
            EXPECT_EQ(loads.names.count(name), 1u) << name;
        EXPECT_EQ(loads.names.count("libsqlite3.so.0") == 1, c.sqliteFromFolder);
        // A library there of that name would be the launcher's, where its search tried it.
        EXPECT_EQ(fromFolder.count("libstdc++.so.6"), 0u);
        EXPECT_EQ(loads.names.count("libstdc++.so.6") == 1, c.libraryPathHere);
    }
}
} // namespace
