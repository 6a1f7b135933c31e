// Korvex Tools with its browser, started as the add-on starts it: the tool page opens in a
// window whose X11 id reaches the add-on, and closing the bridge ends the browser and
// tells the add-on it finished; the operations the bridge carries out for the browser
// (requests the host performs, the host's proxy, a window kept hidden, a settings reload)
// reach the add-on and the page.
#include "BrowserTestSupport.h"
#include "JsonTestSupport.h"
#include "KorvexBuiltPaths.h"

#include "Addon/AddOnLogic.h"
#include "Addon/AddonCommand.h"
#include "Addon/FileHandler.h"
#include "Addon/PluginManager.h"
#include "BackgroundProcess.h"
#include "BrowserFiles.h"
#include "CUtils.h"
#include "Config.h"
#include "CredentialStore.h"
#include "Network/CookiesManager.h"
#include "Network/HTTPConnector.h"
#include "TestAddon.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"
#include "zip/ZipFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

// Last: its macros (None, Status, Bool) would reach the headers above.
#include <X11/Xlib.h>

namespace
{
using namespace BrowserTest;

// The window's name as the X server knows it; empty when it knows no such window.
std::string XWindowName(uintptr_t id)
{
    const KorvexTest::CommandResult result = KorvexTest::RunCommand({"xwininfo", "-id", std::to_string(id)});
    const size_t quote = result.output.find('"');
    if (result.exitCode != 0 || quote == std::string::npos)
        return std::string();
    return result.output.substr(quote + 1, result.output.find('"', quote + 1) - quote - 1);
}

// "IsViewable" or "IsUnMapped" as the X server knows the window.
std::string XMapState(uintptr_t id)
{
    const KorvexTest::CommandResult result = KorvexTest::RunCommand({"xwininfo", "-id", std::to_string(id)});
    const std::string label = "Map State: ";
    const size_t at = result.output.find(label);
    if (result.exitCode != 0 || at == std::string::npos)
        return std::string();
    return result.output.substr(at + label.size(), result.output.find('\n', at) - at - label.size());
}

// A page whose title is its name.
std::string TitledPage(const std::string& title, const std::string& body = std::string())
{
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// A start page whose script clicks a link that downloads the data page's text as
// "schedule.csv".
void AddScheduleDownload(FixtureSite& site, const std::string& content)
{
    site.AddPage("schedule-data", content);
    site.AddPage("start", TitledPage("Start", "<a id='get' download='schedule.csv' href='/page/schedule-data'>get</a>"
                                              "<script>setTimeout(() => document.getElementById('get').click(), 300);"
                                              "</script>"));
}

// The user's temporary folder, which holds each process's own (the bridge's downloads go to
// the bridge's), with its separator.
std::string UserTempFolder()
{
    const std::filesystem::path own = KorvexTest::N(CUtils::GetTempPathKX());
    return own.parent_path().parent_path().string() + "/";
}

// The path a line of the bridge's log names between the text before it and " (".
std::string LoggedPath(const std::string& log, const std::string& before)
{
    const size_t at = log.find(before);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + before.size();
    return log.substr(start, log.find(" (", start) - start);
}

// The files of that name below the folder.
std::vector<std::string> FilesNamed(const std::string& folder, const std::string& name)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
        if (entry->path().filename() == name)
            found.push_back(entry->path().string());
    return found;
}

// The stand-in bridge installed beside the library in a root of the test's own.
struct BridgeInstall
{
    BridgeInstall()
    {
        std::filesystem::create_directories(module);
        std::filesystem::create_symlink(KORVEX_STANDIN_BRIDGE, module + "/Korvex Tools.exe");
        // The plug-in launcher and probe the add-on runs beside the library.
        const std::string built = std::filesystem::path(VIEWSHELL_LIBRARY).parent_path().string();
        for (const char* program : {"Cradlerun", "PluginProbe"})
            std::filesystem::create_symlink(built + "/" + program, module + "/" + program);
        SetBridgeSettings(std::string());
        CUtils::SetModuleFilePath(KorvexTest::W(module + "/libKorvex_Common.so"));
        CUtils::SetSystemProgramDataPath(KorvexTest::W(root.Path()));
        ::setenv("KORVEX_ROOT", root.Path().c_str(), 1);
        // The user's own data (the key, what the root cannot keep) in the test's folder too,
        // for the add-on and the bridges it starts alike.
        CUtils::SetUserKeyFolder(KorvexTest::W(root.File("user")));
        ::setenv("KORVEX_USER_DATA", root.File("user").c_str(), 1);
        KorvexTest::WriteFileBytes(root.File("config.ini"), "[Zentrak]\nlang=en\n");
        Config_Default::Initialize(KorvexTest::W(root.File("config.ini")));
    }
    ~BridgeInstall()
    {
        // The engine's processes of the bridges that ended write the page's storage under the
        // root when they end (they come to this process, BrowserTestMain).
        EXPECT_TRUE(KorvexTest::WaitForChildrenToEnd(m_childrenBefore)) << "the engine's processes did not end";
        ::unsetenv("KORVEX_ROOT");
        ::unsetenv("KORVEX_USER_DATA");
        CUtils::SetModuleFilePath(L"");
        CUtils::SetSystemProgramDataPath(L"");
        CUtils::SetUserKeyFolder(L"");
    }

    // From now on the bridge is started through a script under its name that notes how each
    // of its browser's runs ended, as the program that started it sees it: the exit status,
    // one a line, and the error output.
    void RecordEnds()
    {
        const std::string bridge = module + "/Korvex Tools.exe";
        std::filesystem::remove(bridge);
        // The bridge finds its folder by the name it was started by.
        const std::string run = "exec -a \"$0\" '" + std::string(KORVEX_STANDIN_BRIDGE) + "' \"$@\"";
        KorvexTest::WriteFileBytes(bridge, "#!/bin/bash\n[ \"$1\" = --get-password ] && " + run + "\n(" + run +
                                               ") 2>>'" + module + "/bridge.err'\necho $? >>'" + module +
                                               "/bridge.ends'\n");
        std::filesystem::permissions(bridge, std::filesystem::perms::owner_all);
    }
    // The exit statuses of the runs that ended, in order.
    std::vector<int> Ends() const
    {
        std::vector<int> ends;
        std::istringstream lines(KorvexTest::ReadFileBytes(module + "/bridge.ends"));
        for (int status = 0; lines >> status;)
            ends.push_back(status);
        return ends;
    }
    std::string Errors() const { return KorvexTest::ReadFileBytes(module + "/bridge.err"); }

    // The bridge's own settings beside the password (JSON members).
    void SetBridgeSettings(const std::string& members)
    {
        KorvexTest::WriteFileBytes(module + "/standin_bridge.json", "{\"password\": \"bridge-password\"" +
                                                                    (members.empty() ? "" : ", " + members) + "}");
    }

    // Adds a line to the host's settings file (read anew by every reader).
    void AddSetting(const std::string& line)
    {
        std::ofstream(root.File("config.ini"), std::ios::app) << line << "\n";
    }

    KorvexTest::TempDir root;
    const std::string module = root.File("module");
    const std::vector<pid_t> m_childrenBefore = KorvexTest::RunningChildren();
};

// The add-on of the stand-in host with its server, started for one test.
struct RunningAddon
{
    explicit RunningAddon(bool hideOnClose = false, const char* brand = "")
    {
        addon.InitAddon(WindowSystem::Create(0, nullptr, L"Host", true), "archicad", brand, "https://tools.example",
                        hideOnClose);
        addon.InitServer(0, 0, nullptr, 0, nullptr, 0);
        logic = addon.GetAddOnLogic();
        logic->SetLaunchWaitMs(60000);
        logic->SetCloseWaitMs(20000);
    }
    // Ends the bridge; true when it told the add-on it finished.
    bool Close()
    {
        logic->CloseCEFBridge();
        RecordingListener waits;
        return waits.WaitFor([this] { return logic->GetBridgeWindowHandle() == nullptr; });
    }
    uintptr_t Window() { return reinterpret_cast<uintptr_t>(logic->GetBridgeWindowHandle()); }
    // From now on, keeps what the host is handed to process, as "name:bytes" a file; the
    // host's verdict and its text for the user are those given.
    void RecordProcessedFiles(bool verdict = true, const std::wstring& text = std::wstring())
    {
        addon.processFiles = [this, verdict, text](const std::wstring& folder, std::wstring& answer,
                                                   MKXProgressListener*) {
            std::lock_guard<std::mutex> lock(m_processedLock);
            for (const auto& entry : std::filesystem::directory_iterator(KorvexTest::N(folder)))
                m_processed.push_back(entry.path().filename().string() + ":" +
                                      KorvexTest::ReadFileBytes(entry.path().string()));
            answer = text;
            return verdict;
        };
    }
    std::vector<std::string> ProcessedFiles()
    {
        std::lock_guard<std::mutex> lock(m_processedLock);
        return m_processed;
    }

    KorvexTest::TestAddon addon{false};
    CAddOnLogic* logic = nullptr;

private:
    std::mutex m_processedLock;
    std::vector<std::string> m_processed;
};

TEST(BrowserBridge, OpensTheToolReportsItsWindowAndFinishesOnClose)
{
    BridgeInstall install;
    const std::string& module = install.module;
    {
        KorvexTest::TestAddon addon(false);
        addon.InitAddon(WindowSystem::Create(0, nullptr, L"Host", true), "archicad", "", "https://tools.example",
                        false);
        addon.InitServer(0, 0, nullptr, 0, nullptr, 0);
        CAddOnLogic& logic = *addon.GetAddOnLogic();
        logic.SetLaunchWaitMs(60000);
        ASSERT_EQ(logic.RunCEFCommand("client://ui/index.html"), 0);
        const auto window = reinterpret_cast<uintptr_t>(logic.GetBridgeWindowHandle());
        ASSERT_NE(window, 0u);
        RecordingListener waits;
        EXPECT_TRUE(waits.WaitFor([window] { return XWindowName(window) == "Korvex stand-in tools (isCef true)"; }))
            << "window " << window << " is named \"" << XWindowName(window) << "\"";

        logic.SetCloseWaitMs(20000);
        logic.CloseCEFBridge();
        EXPECT_TRUE(waits.WaitFor([&logic] { return logic.GetBridgeWindowHandle() == nullptr; }))
            << "IPC_CEF_FINISHED";
        const std::string log = KorvexTest::ReadFileBytes(module + "/standin_bridge.log");
        EXPECT_NE(log.find("reported window " + std::to_string(window)), std::string::npos) << log;
        EXPECT_NE(log.find("event exit"), std::string::npos) << log;
        EXPECT_NE(log.find("state 2"), std::string::npos) << log;
        EXPECT_NE(log.find("browser ended 0"), std::string::npos) << log;
    }
}

// A service or kiosk account may name a home folder that does not exist, or HOME may be set
// but empty: the browser opens all the same, with the page's API, in the window the add-on
// is told of; the missing folder is not made.
TEST(BrowserBridge, OpensWhenHomeNamesAMissingFolderOrNone)
{
    BridgeInstall install;
    install.RecordEnds();
    FixtureSite site;
    // The page's API comes from the engine's web processes, which the sandbox must let read
    // the library.
    site.AddPage("start", TitledPage("Start", "<script>document.title = typeof korvex === 'object' ? 'Homeless' : "
                                              "'No API';</script>"));
    const struct
    {
        const char* name;
        std::string home;
    } cases[] = {
        {"a missing folder", install.root.File("no-such-home")},
        {"set but empty", ""},
    };
    const char* home = std::getenv("HOME");
    const std::string ownHome = home != nullptr ? home : "";
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        RunningAddon running;
        // Only the bridge, started now, sees that home.
        ::setenv("HOME", cases[i].home.c_str(), 1);
        const int launched = running.logic->RunCEFCommand(site.Url("page/start"));
        if (home != nullptr)
            ::setenv("HOME", ownHome.c_str(), 1);
        else
            ::unsetenv("HOME");
        ASSERT_EQ(launched, 0) << install.Errors();
        RecordingListener waits;
        EXPECT_TRUE(waits.WaitFor([&running] { return XWindowName(running.Window()) == "Homeless"; }))
            << XWindowName(running.Window()) << "\n" << install.Errors();
        EXPECT_TRUE(running.Close());
        EXPECT_TRUE(waits.WaitFor([&install, i] { return install.Ends().size() == i + 1; }));
    }
    EXPECT_FALSE(std::filesystem::exists(install.root.File("no-such-home")));
    EXPECT_EQ(install.Ends(), std::vector<int>(std::size(cases), 0)) << install.Errors();
}

TEST(BrowserBridge, CookiesThePagesSetReachTheAddonsCookieStore)
{
    BridgeInstall install;
    FixtureSite site;
    site.AddPage("cookies", "<html><body><iframe src='/page/more'></iframe></body></html>");
    site.SetPageCookie("cookies", "a=1; Path=/");
    site.AddPage("more", "<html><body>more</body></html>");
    site.SetPageCookie("more", "b=2; Path=/");
    KorvexTest::TestAddon addon(false);
    addon.InitAddon(WindowSystem::Create(0, nullptr, L"Host", true), "archicad", "", "https://tools.example", false);
    addon.InitServer(0, 0, nullptr, 0, nullptr, 0);
    CAddOnLogic& logic = *addon.GetAddOnLogic();
    logic.SetLaunchWaitMs(60000);
    ASSERT_EQ(logic.RunCEFCommand(site.Url("page/cookies")), 0);

    // Each response's cookies come as their own message; the store gathers them by host.
    CookiesManager& jar = HTTPConnector::GetGlobalCookiesManager();
    auto cookies = [&jar] {
        std::vector<CookiesManager::TCookie> found;
        jar.GetCookiesForHost("127.0.0.1", found);
        std::string text;
        for (const CookiesManager::TCookie& cookie : found)
            text += cookie.name + "=" + cookie.value + ";";
        return text;
    };
    RecordingListener waits;
    EXPECT_TRUE(waits.WaitFor([&] { return cookies() == "a=1;b=2;" || cookies() == "b=2;a=1;"; })) << cookies();
    logic.SetCloseWaitMs(20000);
    logic.CloseCEFBridge();
    EXPECT_TRUE(waits.WaitFor([&logic] { return logic.GetBridgeWindowHandle() == nullptr; }));
}
TEST(BrowserBridge, DownloadAddressesReachTheHostsFolder)
{
    BridgeInstall install;
    FixtureSite site;
    const std::string content = "drawing list\n1;A-101;ground floor\n";
    site.AddPage("files/download/list.txt", content);
    // The page goes to the download address itself, as a link would take it.
    site.AddPage("start", TitledPage("Start", "<script>setTimeout(() => location.href = '/page/files/download/list.txt',"
                                              " 300);</script>"));
    RunningAddon running;
    running.RecordProcessedFiles();
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    // The host answers once it has processed the file (its progress runs on its main
    // thread): it took the result over.
    const std::string answered = "host request " + site.Url("page/files/download/list.txt") + " (202)";
    EXPECT_TRUE(running.addon.PumpUntil([&] {
        return KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log").find(answered) != std::string::npos;
    })) << KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log");
    // The host names the files it fetches itself.
    const std::vector<std::string> processed = running.ProcessedFiles();
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].substr(processed[0].find(':') + 1), content);
    EXPECT_EQ(processed[0].substr(processed[0].find('.'), 5), ".txt:") << processed[0];
    // The host fetched it; the page stayed where it was.
    EXPECT_EQ(site.RequestCount("files/download/list.txt"), 1);
    EXPECT_EQ(XWindowName(running.Window()), "Start");
    EXPECT_TRUE(running.Close());
}

TEST(BrowserBridge, DownloadsTheBrowserStoresAreHandedToTheHost)
{
    BridgeInstall install;
    // Without client downloads the browser stores the file itself and hands it over.
    install.AddSetting("clientdownload=0");
    FixtureSite site;
    const std::string content = "schedule;door;D-12\n";
    AddScheduleDownload(site, content);
    RunningAddon running;
    running.RecordProcessedFiles();
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    // Stored in the bridge's own temporary folder.
    const auto log = [&] { return KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log"); };
    EXPECT_TRUE(running.addon.PumpUntil([&] { return log().find("/schedule.csv (200)") != std::string::npos; })) << log();
    const std::filesystem::path stored = LoggedPath(log(), "downloaded ");
    EXPECT_EQ(stored.parent_path().parent_path().string() + "/", UserTempFolder()) << stored;
    EXPECT_NE(stored.parent_path().string() + "/", KorvexTest::N(CUtils::GetTempPathKX())) << stored;
    EXPECT_EQ(running.ProcessedFiles(), std::vector<std::string>{"schedule.csv:" + content});
    // The browser tells the user the host took the file ("OK"); the user closes the message.
    RecordingListener waits;
    std::string message;
    EXPECT_TRUE(waits.WaitFor([&] {
        const KorvexTest::CommandResult found = KorvexTest::RunCommand({"xdotool", "search", "--name", "^Korvex Tools$"});
        message = found.exitCode == 0 ? found.output.substr(0, found.output.find('\n')) : std::string();
        return !message.empty();
    }));
    if (!message.empty())
        CloseAsTheUserDoes(std::stoul(message));
    EXPECT_TRUE(running.Close());
    EXPECT_NE(log().find("browser ended 0"), std::string::npos) << log();
}

TEST(BrowserBridge, NavigationsGoThroughTheHostsProxy)
{
    BridgeInstall install;
    KorvexTest::TempDir proxyDir;
    const int port = FreePort();
    KorvexTest::WriteFileBytes(proxyDir.File("tinyproxy.conf"), "Port " + std::to_string(port) +
                                                                   "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n");
    KorvexTest::BackgroundProcess proxy({"tinyproxy", "-d", "-c", proxyDir.File("tinyproxy.conf")},
                                        proxyDir.File("tinyproxy.log"));
    RecordingListener waits;
    ASSERT_TRUE(waits.WaitFor([port] { return Listening(port); })) << "tinyproxy";
    install.AddSetting("proxy=127.0.0.1:" + std::to_string(port));
    FixtureSite site;
    site.AddPage("through", TitledPage("Through the proxy"));
    RunningAddon running;
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/through")), 0);
    EXPECT_TRUE(waits.WaitFor([&] { return XWindowName(running.Window()) == "Through the proxy"; }))
        << XWindowName(running.Window());
    const std::string log = KorvexTest::ReadFileBytes(proxyDir.File("tinyproxy.log"));
    EXPECT_NE(log.find("GET " + site.Url("page/through")), std::string::npos) << log;
    EXPECT_TRUE(running.Close());
}

// The X11 id of the top-level window of that name; 0 while there is none.
uintptr_t XWindowNamed(const std::string& name)
{
    const KorvexTest::CommandResult found = KorvexTest::RunCommand({"xdotool", "search", "--name", "^" + name + "$"});
    return found.exitCode == 0 ? std::stoul(found.output) : 0;
}

// The tool's window, with a pop-up of its page open: the add-on knows the tool's window and
// whether it is shown; the user's close hides it when the add-on wants it kept (else the
// browser ends), the next tool shows it again, and the pop-up closes when the user closes it.
TEST(BrowserBridge, AWindowThatHidesOnCloseComesBackWithTheNextTool)
{
    struct Case
    {
        bool hideOnClose;
        const char* name;
    };
    for (const Case c : {Case{true, "hides"}, Case{false, "closes"}})
    {
        SCOPED_TRACE(c.name);
        BridgeInstall install;
        FixtureSite site;
        site.AddPage("first", TitledPage("First tool", "<script>window.open('/page/popup', 'popup', "
                                                       "'width=300,height=200');</script>"));
        site.AddPage("popup", TitledPage("Popup"));
        site.AddPage("second", TitledPage("Second tool"));
        RunningAddon running(c.hideOnClose);
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/first")), 0);
        RecordingListener waits;
        uintptr_t popup = 0;
        ASSERT_TRUE(waits.WaitFor([&] { return (popup = XWindowNamed("Popup")) != 0; }));
        // The pop-up's report came before its page: the add-on still knows the tool's window.
        const uintptr_t window = running.Window();
        ASSERT_TRUE(waits.WaitFor([&] { return XWindowName(window) == "First tool"; })) << XWindowName(window);
        // (A page may name its window before the window is shown.)
        EXPECT_TRUE(waits.WaitFor([&] { return XMapState(window) == "IsViewable"; })) << XMapState(window);
        EXPECT_TRUE(waits.WaitFor([&] { return XMapState(popup) == "IsViewable"; })) << XMapState(popup);
        EXPECT_TRUE(running.addon.IsAddonRunning());

        CloseAsTheUserDoes(window);
        if (!c.hideOnClose)
        {
            // The pop-up, the browser's only window now, is the one the add-on knows; closing
            // it ends the browser.
            EXPECT_TRUE(waits.WaitFor([&] { return running.Window() == popup; })) << running.Window();
            EXPECT_TRUE(waits.WaitFor([&] { return XMapState(window).empty(); })) << XMapState(window);
            EXPECT_TRUE(running.addon.IsAddonRunning());
            CloseAsTheUserDoes(popup);
            EXPECT_TRUE(waits.WaitFor([&] { return running.logic->GetBridgeWindowHandle() == nullptr; }))
                << "the browser ended and told the add-on";
            EXPECT_FALSE(running.addon.IsAddonRunning());
            continue;
        }
        EXPECT_TRUE(waits.WaitFor([&] { return XMapState(window) == "IsUnMapped"; })) << XMapState(window);
        EXPECT_TRUE(waits.WaitFor([&] { return !running.addon.IsAddonRunning(); })) << "the add-on heard of it";
        EXPECT_EQ(running.Window(), window) << "the browser runs on";
        EXPECT_EQ(XMapState(popup), "IsViewable");

        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/second")), 0);
        EXPECT_TRUE(waits.WaitFor([&] { return XMapState(window) == "IsViewable"; })) << XMapState(window);
        EXPECT_TRUE(waits.WaitFor([&] { return XWindowName(window) == "Second tool"; })) << XWindowName(window);
        EXPECT_TRUE(waits.WaitFor([&] { return running.addon.IsAddonRunning(); }));

        // The pop-up closes as any window does; the tool's window stays.
        CloseAsTheUserDoes(popup);
        EXPECT_TRUE(waits.WaitFor([&] { return XMapState(popup).empty(); })) << XMapState(popup);
        EXPECT_EQ(XMapState(window), "IsViewable");
        EXPECT_TRUE(running.addon.IsAddonRunning());
        // The add-on's exit ends a browser that hides on close all the same.
        EXPECT_TRUE(running.Close());
        const std::string log = KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log");
        EXPECT_NE(log.find("window hidden (200)"), std::string::npos) << log;
        EXPECT_NE(log.find("window shown (200)"), std::string::npos) << log;
        EXPECT_NE(log.find("browser ended 0"), std::string::npos) << log;
    }
}

// A script's pop-up comes up as its features ask, under a window manager too: its page of
// the size asked for, and its window's outer corner where it was asked to be.
TEST(BrowserBridge, ScriptPopupsTakeTheSizeAndPlaceTheyAskFor)
{
    WindowManager manager;
    ASSERT_TRUE(manager.Running()) << "openbox did not take the display";
    const struct
    {
        const char* name;
        const char* features;
        int width;
        int height;
        int x; // -1: not asked for
        int y;
    } cases[] = {
        {"size and place", "width=400,height=300,left=50,top=60", 400, 300, 50, 60},
        {"size only", "width=520,height=260", 520, 260, -1, -1},
    };
    BridgeInstall install;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FixtureSite site;
        site.AddPage("first", TitledPage("First tool", std::string("<script>window.open('/page/popup', 'popup', '") +
                                                           c.features + "');</script>"));
        // The page's size as it is laid out. A slow machine runs the script before the view
        // has its size (0x0), and the engine sends no resize event for the first layout, so
        // the page looks at its size at every frame and reports each new one, a report at a
        // time so that the last one to arrive is the last size.
        site.AddPage("popup", TitledPage("Popup", "<script>let reported = '', reporting = false;"
                                                  "const watch = () => { const size = innerWidth + 'x' + innerHeight;"
                                                  " if (innerWidth && innerHeight && size !== reported && !reporting) {"
                                                  " reported = size; reporting = true;"
                                                  " fetch('/report/inner', {method: 'POST', body: size})"
                                                  ".finally(() => { reporting = false; }); }"
                                                  " requestAnimationFrame(watch); }; watch();</script>"));
        RunningAddon running;
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/first")), 0);
        RecordingListener waits;
        uintptr_t popup = 0;
        ASSERT_TRUE(waits.WaitFor([&] { return (popup = XWindowNamed("Popup")) != 0; }));
        EXPECT_TRUE(waits.WaitFor([&] { return XMapState(popup) == "IsViewable"; })) << XMapState(popup);
        const std::string asked = std::to_string(c.width) + "x" + std::to_string(c.height);
        std::string inner;
        EXPECT_TRUE(waits.WaitFor([&] {
            inner = site.HasReport("inner") ? site.WaitForReport("inner") : std::string();
            return inner == asked;
        })) << inner;
        EXPECT_TRUE(waits.WaitFor([&] {
            const WindowFrame frame = FrameOf(popup);
            return frame.innerWidth == c.width && frame.innerHeight >= c.height;
        })) << FrameOf(popup).Text();
        if (c.x >= 0)
        {
            EXPECT_TRUE(waits.WaitFor([&] {
                const WindowFrame frame = FrameOf(popup);
                return frame.x == c.x && frame.y == c.y;
            })) << FrameOf(popup).Text();
        }
        EXPECT_TRUE(running.Close());
    }
}

// Under a window manager the tool's window reopens where the user left it and at the size
// the user gave it, start after start: its place is asked of the window manager, and the
// outer size it stores is turned into the size of its inside by the frame the window
// manager reports.
TEST(BrowserBridge, TheWindowReopensWhereTheUserLeftItUnderAWindowManager)
{
    constexpr int Starts = 10;
    WindowManager manager;
    ASSERT_TRUE(manager.Running()) << "openbox did not take the display";
    BridgeInstall install;
    FixtureSite site;
    site.AddPage("tool", TitledPage("Placed tool"));
    RecordingListener waits;
    RunningAddon running;
    WindowFrame left; // where the user left the window
    for (int start = 1; start <= Starts; ++start)
    {
        SCOPED_TRACE("start " + std::to_string(start));
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/tool")), 0);
        const uintptr_t window = running.Window();
        ASSERT_NE(window, 0u);
        if (start == 1)
        {
            // Once it is shown (a window manager frames a window before it shows it), the user
            // moves the window to 300, 200 and gives its inside 900 x 600.
            ASSERT_TRUE(waits.WaitFor([&] {
                return XMapState(window) == "IsViewable" && FrameOf(window).width > FrameOf(window).innerWidth;
            })) << "never shown framed: " << XMapState(window) << " " << FrameOf(window).Text();
            ASSERT_EQ(Command({"wmctrl", "-i", "-r", std::to_string(window), "-e", "0,300,200,900,600"}), 0);
            ASSERT_TRUE(waits.WaitFor([&] {
                left = FrameOf(window);
                return left.x == 300 && left.y == 200 && left.innerWidth == 900 && left.innerHeight == 600;
            })) << left.Text();
        }
        else
        {
            EXPECT_TRUE(waits.WaitFor([&] { return FrameOf(window) == left; }))
                << FrameOf(window).Text() << " where the user left " << left.Text();
        }
        // The user closes it through the window manager.
        ASSERT_EQ(Command({"wmctrl", "-i", "-c", std::to_string(window)}), 0);
        ASSERT_TRUE(waits.WaitFor([&] { return running.logic->GetBridgeWindowHandle() == nullptr; }))
            << "the browser did not end";
    }
}

// A relayed answer bears the address the page asked for, after a redirect the final one,
// in fetch and XMLHttpRequest alike (never the browser's internal address).
TEST(BrowserBridge, RelayedAnswersBearTheAddressesThePageAskedFor)
{
    BridgeInstall install;
    FixtureSite site;
    FixtureSite lifted;
    // Without cross-origin headers of its own: only the relay admits the page.
    lifted.AddRedirect("along", "/page/same-origin-next");
    lifted.AddPage("same-origin-next", "next");
    lifted.AddPage("same-origin-own", "own");
    const std::string base = lifted.Url("page/");
    site.AddPage("start", TitledPage("Start", "<script>"
        "korvex.disableCors(location.href, ['" + lifted.Url("") + "']);"
        "const viaFetch = path => fetch('" + base + "' + path).then(r => r.url, () => 'refused');"
        "const viaXhr = path => new Promise(done => { const x = new XMLHttpRequest();"
        "  x.open('GET', '" + base + "' + path); x.onloadend = () => done(x.status + ' ' + x.responseURL); x.send(); });"
        "Promise.all([viaFetch('same-origin-own?a=1+2%20b&c'), viaFetch('along'), viaXhr('same-origin-own'),"
        "             viaXhr('along')])"
        "  .then(found => fetch('/report/addresses', {method: 'POST', body: found.join('|')}));"
        "</script>"));
    RunningAddon running;
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    EXPECT_EQ(site.WaitForReport("addresses"), base + "same-origin-own?a=1+2%20b&c|" + base + "same-origin-next|200 " +
                                                   base + "same-origin-own|200 " + base + "same-origin-next");
    EXPECT_EQ(lifted.RequestCount("same-origin-own"), 2);
    EXPECT_TRUE(running.Close());
}

TEST(BrowserBridge, ASettingsReloadReachesThePage)
{
    BridgeInstall install;
    install.AddSetting("tool_note=first");
    FixtureSite site;
    // The page reports the setting it reads through its API, under the setting's value, and
    // writes one of its own.
    site.AddPage("settings", TitledPage("Settings", "<script>korvex.config('get', values =>"
                                                    " fetch('/report/note-' + values.tool_note, {method: 'POST',"
                                                    " body: values.lang}));"
                                                    "korvex.config('set', done =>"
                                                    " fetch('/report/set', {method: 'POST', body: String(done)}), {page_note: 'set by the page'});"
                                                    "</script>"));
    RunningAddon running;
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/settings")), 0);
    EXPECT_EQ(site.WaitForReport("note-first"), "en");
    EXPECT_EQ(site.WaitForReport("set"), "true");
    {
        Config config;
        EXPECT_EQ(CUtils::WstringToStringUTF8(config->GetProperty("page_note")), "set by the page");
    }
    {
        Config config;
        config->SetProperty(std::string("tool_note"), std::string("second"));
        config->SetProperty(std::string("lang"), std::string("de"));
    }
    EXPECT_EQ(running.addon.ExecuteAddonCommand(Korvec::CommandReloadConfig), 0);
    EXPECT_EQ(site.WaitForReport("note-second"), "de") << "the page loaded again with the new settings";
    EXPECT_TRUE(running.Close());
    const std::string log = KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log");
    EXPECT_NE(log.find("event config"), std::string::npos) << log;
    EXPECT_NE(log.find("settings reloaded, language de"), std::string::npos) << log;
}
// The page's settings through Korvex Tools and the host's settings file: what the page sets
// reads back as written, or the page is told false and nothing is stored (a key the page's
// API cannot take whole, one holding U+0000, is refused with an error the page catches);
// values it stored come back as data, even when they are shaped like one of the
// browser's functions.
TEST(BrowserBridge, PageSettingsReadBackAsWrittenAndStayData)
{
    BridgeInstall install;
    install.AddSetting("T_Case=earlier");
    FixtureSite site;
    site.AddPage("settings", TitledPage("Settings", R"(<script>
        const call = (action, value) => new Promise(done => korvex.config(action, done, value));
        const cases = [['plain_note', 'plain'], ['inner_note', 'in "quoted" % _ \u011b \ud83d\ude00'],
                       ['empty_note', ''], ['nul_note', 'a\u0000b'], ['nul\u0000key', 'v'],
                       ['padded_note', '  padded  '], [' spacekey ', 'v'], ['T_Case', 'v'],
                       ['break_note', 'a\nb']];
        (async () => {
            const out = [];
            for (const [key, value] of cases) {
                let stored;
                try {
                    stored = await call('set', {[key]: value});
                } catch (error) {
                    stored = 'refused';
                }
                const values = await call('get');
                const read = key.trim().toLowerCase().split('\u0000')[0];
                out.push(stored + ':' + (read in values ? JSON.stringify(values[read]) : 'absent'));
            }
            fetch('/report/table', {method: 'POST', body: out.join('|')});
            const forged = await call('set', {function: 'dirAsync', path: '/etc/'});
            const values = await call('get');
            fetch('/report/forged', {method: 'POST', body: [forged, typeof values, values.function, values.path,
                                                            typeof values.dirAsync].join(' ')});
        })();
        </script>)"));
    RunningAddon running;
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/settings")), 0);
    // An empty text for a setting the file does not hold changes nothing: false.
    EXPECT_EQ(site.WaitForReport("table"),
              "true:\"plain\"|true:\"in \\\"quoted\\\" % _ \xc4\x9b \xf0\x9f\x98\x80\"|false:absent|false:absent|"
              "refused:absent|false:absent|false:absent|false:\"earlier\"|false:absent");
    EXPECT_EQ(site.WaitForReport("forged"), "true object dirAsync /etc/ undefined");
    EXPECT_TRUE(running.Close());
    // The file as any reader finds it: refused settings left no line.
    const std::string file = KorvexTest::ReadFileBytes(install.root.File("config.ini"));
    EXPECT_NE(file.find("T_Case=earlier\n"), std::string::npos) << file;
    for (const char* absent : {"empty_note", "nul_note", "nul", "padded", "spacekey", "t_case", "break_note"})
        EXPECT_EQ(file.find(absent), std::string::npos) << absent << " in\n" << file;
    EXPECT_NE(file.find("inner_note=in \"quoted\" % _ \xc4\x9b \xf0\x9f\x98\x80\n"), std::string::npos) << file;
}
// A link planted in the machine-wide assets folder that leads out of it: through the real
// bridge, the page's write and read of that asset are refused, the folder's listing does not
// hand the link's target to the page, and the file outside stays as it was. A link that
// stays inside the folder is written through. The temporary file a killed writer left there
// is removed when the add-on starts, and never listed.
TEST(BrowserBridge, AssetLinksLeadingOutOfTheFolderAreRefused)
{
    BridgeInstall install;
    const std::string assets = install.root.File("Korvex/Assets");
    std::filesystem::create_directories(assets);
    const std::string outside = install.root.File("outside.txt");
    KorvexTest::WriteFileBytes(outside, "victim");
    std::filesystem::create_symlink(outside, assets + "/victim_link.txt");
    KorvexTest::WriteFileBytes(assets + "/report.txt", "report");
    std::filesystem::create_symlink("report.txt", assets + "/inside_link.txt");
    KorvexTest::WriteFileBytes(assets + "/.big.bin.kx~Ab3xY9", "half an asset");
    FixtureSite site;
    site.AddPage("assets", TitledPage("Assets", R"(<script>
        const asset = (...items) => new Promise(done => korvex.asset(done, ...items));
        (async () => {
            const out = [await asset('victim_link.txt', 'overwritten')];
            const read = await asset('victim_link.txt');
            out.push([read.type, read.size, 'data' in read].join(' '));
            const inside = await asset('inside_link.txt', 'through');
            out.push([inside.type, inside.size].join(' '));
            const folder = await asset();
            const names = [];
            folder.dirAsync(entry => {
                if (entry.name !== undefined) { names.push(entry.name); return; }
                fetch('/report/listing', {method: 'POST', body: names.sort().join(' ')});
            }, false);
            fetch('/report/answers', {method: 'POST', body: out.join('|')});
        })();
        </script>)"));
    RunningAddon running;
    EXPECT_FALSE(std::filesystem::exists(assets + "/.big.bin.kx~Ab3xY9")) << "removed when the add-on started";
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/assets")), 0);
    EXPECT_EQ(site.WaitForReport("answers"),
              "Failed to write asset data to file: victim_link.txt|missing " + std::to_string(EACCES) + " false|file 7");
    EXPECT_EQ(site.WaitForReport("listing"), "inside_link.txt report.txt");
    EXPECT_TRUE(running.Close());
    EXPECT_EQ(KorvexTest::ReadFileBytes(outside), "victim");
    EXPECT_TRUE(std::filesystem::is_symlink(assets + "/victim_link.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(assets + "/inside_link.txt"));
    EXPECT_EQ(KorvexTest::ReadFileBytes(assets + "/report.txt"), "through");
}

// What a page hands over through the real bridge is kept as given or refused at once: an
// asset's byte string (as atob gives it) is written byte for byte, a text holding a
// character above U+00FF is refused with nothing written; a value without a JSON form
// (undefined, a function) is stored so that it reads back (as undefined); and a credential
// the storage cannot take (its database gone, a folder in its place) answers false and is
// kept nowhere, while the one stored before stays.
TEST(BrowserBridge, WhatThePageHandsOverReadsBackOrIsRefused)
{
    BridgeInstall install;
    FixtureSite site;
    site.AddPage("hand-over", TitledPage("Hand over", R"(<script>
        const asset = (...items) => new Promise(done => korvex.asset(done, ...items));
        (async () => {
            const out = [];
            const text = await asset('notes.txt', 'Pozn\u00e1mka: \u010d \u0159 \u20ac');
            out.push(typeof text === 'string' ? text : text.type);
            const bytes = await asset('bytes.bin', atob('AP+AgQ=='));
            out.push(bytes.type + ' ' + bytes.size);
            out.push(korvex.storage('u', undefined), typeof korvex.storage('u'));
            out.push(korvex.storage('f', function () {}), typeof korvex.storage('f'));
            out.push(korvex.storage('n', null), JSON.stringify(korvex.storage('n')));
            out.push(korvex.credentials('kept', 'user', 'pw-1'));
            fetch('/report/hand-over', {method: 'POST', body: out.join('|')});
        })();
        </script>)"));
    site.AddPage("credentials", TitledPage("Credentials", R"(<script>
        const out = [korvex.credentials('lost', 'user', 'pw-2'), korvex.credentials('lost'),
                     JSON.stringify(korvex.credentials())];
        fetch('/report/credentials', {method: 'POST', body: out.join('|')});
        </script>)"));
    RunningAddon running;
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/hand-over")), 0);
    EXPECT_EQ(site.WaitForReport("hand-over"), "Failed to write asset data to file: notes.txt|file 4|"
                                               "true|undefined|true|undefined|true|null|true");
    const std::string assets = install.root.File("Korvex/Assets/");
    EXPECT_FALSE(std::filesystem::exists(assets + "notes.txt"));
    EXPECT_EQ(KorvexTest::ReadFileBytes(assets + "bytes.bin"), std::string("\x00\xff\x80\x81", 4));

    // The database goes, a folder in its place: no credential can be stored.
    const std::vector<std::string> databases = FilesNamed(install.root.Path(), "persistent_storage");
    ASSERT_EQ(databases.size(), 1u);
    const std::string database = databases.front();
    std::filesystem::rename(database, database + ".aside");
    std::filesystem::create_directory(database);
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/credentials")), 0);
    EXPECT_EQ(site.WaitForReport("credentials"), "false|false|[]");
    EXPECT_TRUE(running.Close());
    std::filesystem::remove(database);
    std::filesystem::rename(database + ".aside", database);
    CredentialStore store(database);
    EXPECT_EQ(store.List(), std::vector<std::string>{"kept"});
}

// A tool address whose query holds what the launch line cannot carry as it is ("[" and
// "]", two blanks in a row) opens in the real bridge, and the page reads its values as they
// were given.
TEST(BrowserBridge, AToolAddressTheLineCannotCarryOpensPercentEncoded)
{
    BridgeInstall install;
    FixtureSite site;
    site.AddPage("query", TitledPage("Query", R"(<script>
        // The tool's own query, before the one the add-on appends.
        const query = new URLSearchParams(location.search.split('?')[1]);
        fetch('/report/query', {method: 'POST', body: query.getAll('sel[]').join() + '|' + query.get('q')});
        </script>)"));
    RunningAddon running;
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/query?sel[]=1&sel[]=2&q=a  b")), 0);
    EXPECT_EQ(site.WaitForReport("query"), "1,2|a  b");
    EXPECT_TRUE(running.Close());
}

// A host the page lifted answers with a redirect: the browser asks for the new address anew
// and relays it only when the page lifted that host too. A host nobody lifted is not asked,
// also for a binary upload (sent as the page's own request), and the page reads nothing of it;
// nor does a redirect lead to the browser's own addresses.
TEST(BrowserBridge, RelayedRedirectsLeadOnlyToLiftedHosts)
{
    BridgeInstall install;
    FixtureSite site;
    FixtureSite lifted;
    FixtureSite unlisted;
    // Neither sends cross-origin headers of its own: only the relay admits the page.
    unlisted.AddPage("same-origin-secret", "SECRET-OF-B");
    lifted.AddRedirect("away", unlisted.Url("page/same-origin-secret"));
    lifted.AddRedirect("along", "/page/same-origin-next");
    lifted.AddRedirect("inward", "client://ui/index.html");
    lifted.AddPage("same-origin-next", "next of A");
    lifted.AddPage("same-origin-own", "own of A");
    site.AddPage("start", TitledPage("Start", "<script>"
        "korvex.disableCors(location.href, ['" + lifted.Url("") + "']);"
        "const read = (path, init) => fetch('" + lifted.Url("page/") + "' + path, init)"
        "  .then(r => r.text().then(t => r.status + ' ' + t), () => 'refused');"
        "const upload = {method: 'POST', headers: {'Content-Type': 'application/octet-stream'}, body: 'bytes'};"
        "Promise.all([read('away'), read('away', upload), read('inward'), read('along'), read('same-origin-own'),"
        "             read('same-origin-own', upload)])"
        "  .then(found => fetch('/report/redirects', {method: 'POST', body: found.join('|')}));"
        "</script>"));
    RunningAddon running;
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    EXPECT_EQ(site.WaitForReport("redirects"), "refused|refused|refused|200 next of A|200 own of A|200 own of A");
    EXPECT_EQ(unlisted.RequestCount("same-origin-secret"), 0);
    EXPECT_EQ(lifted.RequestCount("away"), 2);
    EXPECT_EQ(lifted.RequestCount("same-origin-next"), 1);
    EXPECT_TRUE(running.Close());
}
// The host answers a download it performs only once it has processed the file, and a login
// only once its user gave one: the bridge waits for those answers past the read time-out of
// its commands (shortened here from the HTTP client's 60 s), up to the host's own bound.
constexpr int ShortCommandTimeoutMs = 5000;
const std::string ShortCommandTimeout = "\"command_timeout_ms\": " + std::to_string(ShortCommandTimeoutMs);

// A tool page that goes to the trickling page's address as a link takes it, the host
// recording what it processes; returns the address once the bridge logged the host's answer.
std::string OpenTrickledDownload(BridgeInstall& install, FixtureSite& site, RunningAddon& running,
                                 const std::string& name)
{
    site.AddPage("start", TitledPage("Start", "<script>setTimeout(() => location.href = '/trickle/" + name +
                                                  "', 300);</script>"));
    running.RecordProcessedFiles();
    EXPECT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    const std::string url = site.Url("trickle/" + name);
    const auto log = [&install] { return KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log"); };
    EXPECT_TRUE(running.addon.PumpUntil([&] { return log().find("host request " + url + " (") != std::string::npos; }))
        << log();
    return url;
}

TEST(BrowserBridge, DownloadsTricklingPastTheCommandTimeOutAreProcessed)
{
    BridgeInstall install;
    install.SetBridgeSettings(ShortCommandTimeout);
    FixtureSite site;
    std::string content;
    for (int line = 1; line <= 16; ++line)
        content += "drawing " + std::to_string(line) + ";A-" + std::to_string(100 + line) + "\n";
    // 16 pieces, half a second apart: the host's answer comes well after the time-out.
    site.AddTricklePage("download/plans.txt", content, 16, std::chrono::milliseconds(500));
    RunningAddon running;
    const std::string url = OpenTrickledDownload(install, site, running, "download/plans.txt");
    const auto log = [&install] { return KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log"); };
    EXPECT_NE(log().find("host request " + url + " (202)"), std::string::npos) << log();
    const std::vector<std::string> processed = running.ProcessedFiles();
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].substr(processed[0].find(':') + 1), content);
    EXPECT_TRUE(running.Close());
}

// The bridge waits for a download the host performs as long as the host moves on, whatever
// the whole takes: with its bound shortened, a download three times as long that keeps coming
// is processed and nothing is shown; one whose server stalls past the bound is reported to the
// user, and the host, told by the dropped wait, ends the job at its next step: the user's one
// outcome is the true one.
TEST(BrowserBridge, HostDownloadsAreWaitedForWhileTheyMoveOn)
{
    constexpr int BoundMs = 3000;
    const struct
    {
        const char* name;
        int stallBefore; // the piece the server stalls before; none when negative
    } cases[] = {{"keeps coming", -1}, {"stalls", 4}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BridgeInstall install;
        install.SetBridgeSettings("\"host_wait_ms\": " + std::to_string(BoundMs));
        FixtureSite site;
        std::string content;
        for (int line = 1; line <= 18; ++line)
            content += "sheet " + std::to_string(line) + ";A-" + std::to_string(200 + line) + "\n";
        site.AddTricklePage("download/sheets.txt", content, 18, std::chrono::milliseconds(BoundMs / 6), c.stallBefore,
                            std::chrono::milliseconds(2 * BoundMs));
        RunningAddon running;
        const std::string url = OpenTrickledDownload(install, site, running, "download/sheets.txt");
        const auto log = [&install] { return KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log"); };
        if (c.stallBefore < 0)
        {
            EXPECT_NE(log().find("host request " + url + " (202)"), std::string::npos) << log();
            const std::vector<std::string> processed = running.ProcessedFiles();
            ASSERT_EQ(processed.size(), 1u);
            EXPECT_EQ(processed[0].substr(processed[0].find(':') + 1), content);
            EXPECT_EQ(log().find(" shown: "), std::string::npos) << log();
            EXPECT_TRUE(running.Close());
            continue;
        }
        EXPECT_NE(log().find("host request " + url + " (504)"), std::string::npos) << log();
        RecordingListener waits;
        uintptr_t dialog = 0;
        EXPECT_TRUE(waits.WaitFor([&] { return (dialog = XWindowNamed("Korvex Tools")) != 0; }));
        const std::string shown = ": 504\nThe add-on made no progress for " + std::to_string(BoundMs / 1000) + " s.";
        EXPECT_TRUE(waits.WaitFor([&] { return log().find(shown) != std::string::npos; })) << log();
        EXPECT_NE(log().find("error shown: "), std::string::npos) << log();
        // The server goes on after its stall; the host's job ends there, the file unprocessed.
        EXPECT_TRUE(running.addon.PumpUntil([&] { return running.addon.processCompletedCalls > 0; }));
        EXPECT_TRUE(running.ProcessedFiles().empty());
        if (dialog != 0)
            CloseAsTheUserDoes(dialog);
        EXPECT_TRUE(running.Close());
    }
}

TEST(BrowserBridge, LoginsTheUserGivesLateReachThePageWithinTheHostsBound)
{
    struct Case
    {
        const char* settings;
        bool letIn; // else the bridge stopped waiting: a login not given closes the browser
    };
    const std::string shortBound = "\"host_wait_ms\": " + std::to_string(ShortCommandTimeoutMs);
    for (const Case c : {Case{ShortCommandTimeout.c_str(), true}, Case{shortBound.c_str(), false}})
    {
        SCOPED_TRACE(c.settings);
        BridgeInstall install;
        install.SetBridgeSettings(c.settings);
        FixtureSite site;
        site.AddAuthPage("tool", "bridge realm", TitledPage("Let in"));
        RunningAddon running;
        std::atomic<int> asked{0};
        running.addon.credentials = [&asked](const std::wstring&, WebAuthenticator::TLastError, std::wstring& user,
                                             std::wstring& password) {
            ++asked;
            // The user takes longer than the shortened time.
            std::this_thread::sleep_for(std::chrono::milliseconds(ShortCommandTimeoutMs + 1500));
            user = L"ann";
            password = L"pw";
            return true;
        };
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("auth/tool")), 0);
        const uintptr_t window = running.Window();
        if (c.letIn)
        {
            EXPECT_TRUE(running.addon.PumpUntil([&] { return XWindowName(window) == "Let in"; })) << XWindowName(window);
            EXPECT_EQ(site.AuthorizationOf("tool"), "Basic YW5uOnB3") << "the user's login";
            EXPECT_TRUE(running.Close());
        }
        else
            EXPECT_TRUE(running.addon.PumpUntil([&] { return running.logic->GetBridgeWindowHandle() == nullptr; }))
                << "the browser ended and told the add-on";
        EXPECT_EQ(asked.load(), 1);
    }
}
} // namespace

namespace
{
// ---- The listener's other operations a page or the engine reaches ------------------------

// The window of a tool page in the real bridge, one operation a case: what the user then sees
// in the window (its name, icons, text) or what the page reports.
TEST(BrowserBridge, OperationsOfThePageShowInTheWindow)
{
    int debuggingPort = 0;
    struct Case
    {
        const char* name;
        const char* brand;
        // Prepares the site, the host's settings and keys; the tool's address.
        std::function<std::string(BridgeInstall&, FixtureSite&)> prepare;
        std::function<void(BridgeInstall&, FixtureSite&, RunningAddon&, uintptr_t window)> check;
    };
    const auto pageWithIcon = [](BridgeInstall&, FixtureSite& site) {
        site.AddPage("tool", TitledPage("Icons", "<link rel='icon' href='/page/icon.ico'>"));
        site.AddPage("icon.ico", IconFile({16, 32}));
        return site.Url("page/tool");
    };
    const Case cases[] = {
        {"test version", "",
         [](BridgeInstall&, FixtureSite& site) {
             site.AddPage("tool", TitledPage("Tool page"));
             // Held down when the tool opens: the host's test server, and the window says so.
             WindowSystem::SetKeyDown(WindowSystem::Key::Shift, true);
             WindowSystem::SetKeyDown(WindowSystem::Key::Control, true);
             return site.Url("page/tool");
         },
         [](BridgeInstall&, FixtureSite&, RunningAddon&, uintptr_t window) {
             RecordingListener waits;
             EXPECT_TRUE(waits.WaitFor([&] { return XWindowName(window) == "Tool page - Test version"; }))
                 << XWindowName(window);
         }},
        {"page icons with a brand", "b1",
         pageWithIcon,
         [](BridgeInstall&, FixtureSite& site, RunningAddon&, uintptr_t window) {
             RecordingListener waits;
             const std::string id = std::to_string(window);
             EXPECT_TRUE(waits.WaitFor([&] { return XIconSizes(id).size() == 2; })) << XIconSizes(id).size();
             EXPECT_EQ(XIconSizes(id), std::vector<std::string>({"16 x 16", "32 x 32"}));
             EXPECT_EQ(site.RequestCount("icon.ico"), 1) << "fetched by the bridge";
             EXPECT_EQ(XWindowName(window), "Icons");
         }},
        {"no page icons without a brand", "",
         pageWithIcon,
         [](BridgeInstall&, FixtureSite& site, RunningAddon&, uintptr_t window) {
             RecordingListener waits;
             EXPECT_TRUE(waits.WaitFor([&] { return XWindowName(window) == "Icons"; })) << XWindowName(window);
             EXPECT_EQ(site.RequestCount("icon.ico"), 0);
             EXPECT_TRUE(XIconSizes(std::to_string(window)).empty());
         }},
        {"remote debugging", "",
         [&](BridgeInstall& install, FixtureSite& site) {
             debuggingPort = FreePort();
             install.AddSetting("remote_debugging_port=" + std::to_string(debuggingPort));
             site.AddPage("tool", TitledPage("Tool page"));
             return site.Url("page/tool");
         },
         [&](BridgeInstall& install, FixtureSite&, RunningAddon&, uintptr_t) {
             RecordingListener waits;
             EXPECT_TRUE(waits.WaitFor([&] { return Listening(debuggingPort); }))
                 << "the inspector's port " << debuggingPort << "\n"
                 << KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log");
         }},
        {"offline page names the software", "",
         [](BridgeInstall&, FixtureSite&) { return "http://127.0.0.1:" + std::to_string(FreePort()) + "/tool"; },
         [](BridgeInstall&, FixtureSite&, RunningAddon&, uintptr_t window) {
             // No offline archive "setting" beside the library: the window says which page failed.
             RecordingListener waits;
             std::string text;
             EXPECT_TRUE(waits.WaitFor([&] {
                 text = WindowText(std::to_string(window));
                 return text.find("Failed to load URL client://setting/offline?") != std::string::npos;
             })) << text;
             EXPECT_NE(text.find("&software=archicad&url=http"), std::string::npos) << text;
         }},
        {"server address and token", "",
         [](BridgeInstall&, FixtureSite& site) {
             site.AddPage("tool", TitledPage("Tool page", "<script>korvex.addon_api_config(api => fetch(api.server + "
                                                          "'?format=json', {headers: {'X-Korvex-Access-Token':"
                                                          " api.token}}).then(answer => fetch('/report/api', {method:"
                                                          " 'POST', body: api.server + ' ' + answer.status})));"
                                                          "</script>"));
             return site.Url("page/tool");
         },
         [](BridgeInstall&, FixtureSite& site, RunningAddon& running, uintptr_t) {
             EXPECT_EQ(site.WaitForReport("api"),
                       "http://127.0.0.1:" + std::to_string(running.addon.GetPorts().at(0)) + "/ 200");
         }},
    };
    // One install for all: the host's settings file is the process's first one.
    BridgeInstall install;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FixtureSite site;
        const std::string tool = c.prepare(install, site);
        RunningAddon running(false, c.brand);
        const int opened = running.logic->RunCEFCommand(tool);
        WindowSystem::SetKeyDown(WindowSystem::Key::Shift, false);
        WindowSystem::SetKeyDown(WindowSystem::Key::Control, false);
        ASSERT_EQ(opened, 0);
        c.check(install, site, running, running.Window());
        EXPECT_TRUE(running.Close());
    }
}

// A login the add-on's user does not give ends the browser.
TEST(BrowserBridge, ALoginTheUserRefusesEndsTheBrowser)
{
    BridgeInstall install;
    FixtureSite site;
    site.AddAuthPage("tool", "Korvex test realm", TitledPage("Behind a password"));
    RunningAddon running;
    std::atomic<int> asked{0};
    running.addon.credentials = [&asked](const std::wstring&, WebAuthenticator::TLastError, std::wstring&,
                                         std::wstring&) {
        ++asked;
        return false;
    };
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("auth/tool")), 0);
    EXPECT_TRUE(running.addon.PumpUntil([&] { return running.logic->GetBridgeWindowHandle() == nullptr; }))
        << "the browser ended and told the add-on";
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(site.AuthorizationOf("tool"), "");
}

// A dialog the bridge shows (a window named as the tool, before its page names it) that is
// not one of those seen; 0 while there is none.
uintptr_t NextDialog(const std::vector<uintptr_t>& seen)
{
    const KorvexTest::CommandResult found = KorvexTest::RunCommand({"xdotool", "search", "--name", "^Korvex Tools$"});
    std::istringstream ids(found.output);
    for (uintptr_t id = 0; ids >> id;)
    {
        if (std::find(seen.begin(), seen.end(), id) == seen.end() && XMapState(id) == "IsViewable")
            return id;
    }
    return 0;
}

// Presses a key (XTest) with the pointer in the window.
void PressIn(uintptr_t window, const std::string& key)
{
    EXPECT_EQ(Command({"xdotool", "mousemove", "--window", std::to_string(window), "10", "10", "sleep", "0.2", "key",
                       key}),
              0);
}

// The page's alert and confirm are the bridge's dialogs, answered by the user.
TEST(BrowserBridge, AlertAndConfirmAreAskedInTheBridgesDialogs)
{
    BridgeInstall install;
    FixtureSite site;
    site.AddPage("tool", TitledPage("Dialogs", "<script>alert('Saved.'); var first = confirm('Replace the wall?');"
                                               "var second = confirm('Delete the slab?');"
                                               "fetch('/report/answers', {method: 'POST', body: first + ' ' +"
                                               " second});</script>"));
    RunningAddon running;
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/tool")), 0);
    RecordingListener waits;
    std::vector<uintptr_t> seen = {running.Window()};
    // Enter: OK, then Yes; Escape: No.
    for (const char* key : {"Return", "Return", "Escape"})
    {
        SCOPED_TRACE(key);
        uintptr_t dialog = 0;
        ASSERT_TRUE(waits.WaitFor([&] { return (dialog = NextDialog(seen)) != 0; }));
        PressIn(dialog, key);
        seen.push_back(dialog);
    }
    EXPECT_EQ(site.WaitForReport("answers"), "true false");
    const std::string log = KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log");
    EXPECT_NE(log.find("alert Saved.\nconfirm Replace the wall? (yes)\nconfirm Delete the slab? (no)\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(running.Close());
}

// The page's folder dialog is the bridge's file chooser: Escape cancels (the page hears
// false), a folder the user types and takes is the page's, with its files.
TEST(BrowserBridge, TheFolderDialogOfThePageIsTheBridgesFileChooser)
{
    BridgeInstall install;
    const std::string chosen = install.root.File("chosen folder");
    std::filesystem::create_directory(chosen);
    KorvexTest::WriteFileBytes(chosen + "/plan.txt", "plan");
    FixtureSite site;
    site.AddPage("tool", TitledPage("Folders", R"(<script>
        const pick = () => new Promise(done => korvex.showDirectoryPicker(done, 'Pick a folder'));
        (async () => {
            const out = [];
            out.push(String(await pick()));
            const picked = await pick();
            out.push(picked.path);
            const names = await new Promise(done => {
                const found = [];
                picked.dirAsync(entry => entry.name !== undefined ? found.push(entry.name) : done(found), false);
            });
            out.push(names.join(','));
            fetch('/report/folders', {method: 'POST', body: out.join('|')});
        })();
        </script>)"));
    RunningAddon running;
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/tool")), 0);
    RecordingListener waits;
    uintptr_t dialog = 0;
    ASSERT_TRUE(waits.WaitFor([&] { return (dialog = XWindowNamed("Pick a folder")) != 0; }));
    PressIn(dialog, "Escape");
    ASSERT_TRUE(waits.WaitFor([&] {
        const uintptr_t next = XWindowNamed("Pick a folder");
        return next != 0 && next != dialog && (dialog = next) != 0;
    }));
    // The chooser's location field takes a typed path; Enter takes the folder it names.
    EXPECT_EQ(Command({"xdotool", "mousemove", "--window", std::to_string(dialog), "10", "10", "sleep", "0.2", "key",
                       "ctrl+l", "sleep", "0.2", "type", chosen}),
              0);
    PressIn(dialog, "Return");
    EXPECT_EQ(site.WaitForReport("folders"), "false|" + chosen + "/|plan.txt");
    EXPECT_TRUE(running.Close());
}

// A package the page downloads from the plug-in server's address: the add-on asks its user
// and installs it, or leaves it; the download goes either way.
TEST(BrowserBridge, PluginPackagesTheBrowserDownloadsAreInstalledWhenTheUserAgrees)
{
    BridgeInstall install;
    for (const bool agreed : {false, true})
    {
        SCOPED_TRACE(agreed ? "agreed" : "declined");
        UserInterface::Reset();
        {
            ZipFile package(KorvexTest::W(install.root.File("Echo.zip")), nullptr, true, false, false);
            const std::string built = std::filesystem::path(VIEWSHELL_LIBRARY).parent_path().string();
            package.AddFile(L"Plugin_Echo.so", KorvexTest::ReadFileBytes(built + "/Plugin_Echo.so"), false);
            package.Close();
        }
        FixtureSite site;
        site.AddPage("get", KorvexTest::ReadFileBytes(install.root.File("Echo.zip")));
        site.AddPage("tool", TitledPage("Plug-ins", "<a id='get' download='Echo.zip' href='/page/get?plugin=Echo'>"
                                                    "Echo</a><script>document.getElementById('get').click();"
                                                    "</script>"));
        UserInterface::Answer answer;
        answer.accepted = agreed;
        UserInterface::ScriptAnswer(answer);
        RunningAddon running;
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/tool")), 0);
        const std::string handedOver = "/Echo.zip (" + std::string(agreed ? "200" : "403") + ")";
        const auto log = [&] { return KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log"); };
        RecordingListener waits;
        EXPECT_TRUE(waits.WaitFor([&] { return log().find(handedOver) != std::string::npos; })) << log();
        const std::string downloaded = LoggedPath(log().substr(log().rfind("plug-in package ")), "plug-in package ");
        EXPECT_EQ(downloaded.rfind(UserTempFolder(), 0), 0u) << downloaded;
        EXPECT_FALSE(std::filesystem::exists(downloaded));
        const std::vector<UserInterface::Request> asked = UserInterface::GetShownRequests();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().kind, UserInterface::Kind::YesNoBox);
        EXPECT_NE(asked.back().text.find(L"plug-in Echo"), std::wstring::npos) << KorvexTest::N(asked.back().text);
        const std::string installed = KorvexTest::N(PluginManager::GetPluginDirectory()) + "/Plugin_Echo.so";
        EXPECT_EQ(std::filesystem::exists(installed), agreed);
        if (agreed)
        {
            // Listed and run like any plug-in.
            EXPECT_NE(running.addon.GetPluginManager()->ExecutePlugin(L"Echo", "{\"wall\":\"W1\"}", false).find(
                          "\"wall\":\"W1\""),
                      std::string::npos);
        }
        EXPECT_TRUE(running.Close());
    }
}

// The page asks to show the add-on: its tool window, hidden by the user's close, comes back.
TEST(BrowserBridge, ThePageShowsItsHiddenToolWindowAgain)
{
    BridgeInstall install;
    FixtureSite site;
    // The page waits for a word from the site before it asks.
    site.AddSlowPage("later", "now", std::chrono::minutes(5));
    site.AddPage("tool", TitledPage("Tool page", "<script>fetch('/slow/later').then(() => korvex.showAddon());</script>"));
    RunningAddon running(true);
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/tool")), 0);
    const uintptr_t window = running.Window();
    RecordingListener waits;
    ASSERT_TRUE(waits.WaitFor([&] { return XWindowName(window) == "Tool page"; })) << XWindowName(window);
    CloseAsTheUserDoes(window);
    ASSERT_TRUE(waits.WaitFor([&] { return XMapState(window) == "IsUnMapped"; })) << XMapState(window);
    ASSERT_TRUE(waits.WaitFor([&] { return !running.addon.IsAddonRunning(); }));

    site.ReleaseSlowPages();
    EXPECT_TRUE(waits.WaitFor([&] { return XMapState(window) == "IsViewable"; })) << XMapState(window);
    EXPECT_TRUE(waits.WaitFor([&] { return running.addon.IsAddonRunning(); })) << "the add-on heard of it";
    EXPECT_TRUE(running.Close());
}
// The hand-over of the browser's downloads to the host, on its main path: with client
// downloads on, a download the page starts outside "/download/" is performed by the host and
// the engine's own copy is dropped (no message: the host took it over); a hand-over that
// fails is shown to the user as an error; with client downloads off, the host's answer to a
// request it performed without taking it over is shown as information.
TEST(BrowserBridge, DownloadsAreHandedToTheHostAndItsAnswerShown)
{
    const std::string content = "door;D-12;ground floor\n";
    struct Case
    {
        const char* name;
        bool clientDownload;
        const char* link; // the page's link: where it leads and how
        bool hostTakesIt; // the host's verdict on what it processed
        std::string handOver; // the bridge's log of the host's answer (after the address)
        std::string shownAs; // how the user is shown the text: an error, information; empty: nothing
        std::string shown;
    };
    const Case cases[] = {
        {"client download", true, "download='list.csv' href='/page/list-data'", true, " (202)", "", ""},
        {"failed hand-over", true, "download='list.csv' href='/page/missing-data'", true, " (500)", "error shown: ",
         ": 500\nException: Failed to download requested file"},
        {"host's answer as information", false, "href='/page/model.xml'", false, " (200)", "message shown: ",
         "Nothing new in the model"},
    };
    // One install for all: the host's settings file is the process's first one. The cases
    // with client downloads come first; each reads its own part of the bridge's log.
    BridgeInstall install;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!c.clientDownload)
            install.AddSetting("clientdownload=0");
        FixtureSite site;
        site.AddPage("list-data", content);
        site.AddPage("model.xml", "<model/>");
        site.AddPage("start", TitledPage("Start", std::string("<a id='get' ") + c.link + ">get</a><script>"
                                                  "setTimeout(() => document.getElementById('get').click(), 300);"
                                                  "</script>"));
        const std::string bridgeLog = install.module + "/standin_bridge.log";
        const size_t before = KorvexTest::ReadFileBytes(bridgeLog).size();
        const auto log = [&] { return KorvexTest::ReadFileBytes(bridgeLog).substr(before); };
        RunningAddon running;
        running.RecordProcessedFiles(c.hostTakesIt, L"Nothing new in the model");
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
        const std::string href = std::string(c.link).substr(std::string(c.link).find("href='") + 7);
        const std::string url = site.Url(href.substr(0, href.find('\'')));
        EXPECT_TRUE(running.addon.PumpUntil([&] { return log().find("host request " + url + " (") != std::string::npos; }))
            << log();
        EXPECT_NE(log().find("host request " + url + c.handOver), std::string::npos) << log();
        RecordingListener waits;
        if (!c.shownAs.empty())
        {
            uintptr_t dialog = 0;
            EXPECT_TRUE(waits.WaitFor([&] { return (dialog = NextDialog({running.Window()})) != 0; }));
            EXPECT_TRUE(waits.WaitFor([&] { return log().find(c.shown) != std::string::npos; })) << log();
            EXPECT_NE(log().find(c.shownAs), std::string::npos) << log();
            if (dialog != 0)
                CloseAsTheUserDoes(dialog);
        }
        else
            EXPECT_EQ(log().find(" shown: "), std::string::npos) << log();
        if (c.handOver == " (500)")
            EXPECT_TRUE(running.ProcessedFiles().empty());
        else
        {
            const std::vector<std::string> processed = running.ProcessedFiles();
            ASSERT_EQ(processed.size(), 1u);
            EXPECT_EQ(processed[0].substr(processed[0].find(':') + 1),
                      c.clientDownload ? content : std::string("<model/>"));
        }
        // The page stayed; the engine kept no copy of its own in the download folder.
        EXPECT_EQ(XWindowName(running.Window()), "Start");
        EXPECT_TRUE(FilesNamed(UserTempFolder(), "list.csv").empty());
        EXPECT_TRUE(running.Close());
    }
}

// An export the page makes of what it holds (a blob: or data: address with a name to save it
// under), with client downloads on: the host cannot fetch such an address, so the browser
// stores the bytes itself and hands the file, under the page's name, to the host, which
// processes it as any other download it takes; nothing is shown when the host takes it.
TEST(BrowserBridge, ExportsThePageMakesReachTheHostAsFiles)
{
    const std::string content = "wall;W1;8.0\ndoor;#23;\xC5\xBE\n";
    struct Case
    {
        const char* name;
        const char* address;  // the script's expression of the link's address
        const char* fileName; // as the script writes it, and as the host gets it
        std::string received;
    };
    const Case cases[] = {
        {"blob", "URL.createObjectURL(new Blob([text], {type: 'text/csv'}))", "walls \\u017e.csv",
         "walls \xC5\xBE.csv"},
        {"data", "'data:text/plain;charset=utf-8,' + encodeURIComponent(text)", "plan.txt", "plan.txt"},
    };
    BridgeInstall install;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FixtureSite site;
        site.AddPage(
            "start",
            TitledPage("Start", std::string("<script>const text = decodeURIComponent('") +
                                    "wall%3BW1%3B8.0%0Adoor%3B%2323%3B%C5%BE%0A');"
                                    "setTimeout(() => { const a = document.createElement('a'); a.href = " +
                                    c.address + "; a.download = '" + c.fileName +
                                    "'; document.body.appendChild(a); a.click(); }, 300);</script>"));
        const std::string bridgeLog = install.module + "/standin_bridge.log";
        const size_t before = KorvexTest::ReadFileBytes(bridgeLog).size();
        const auto log = [&] { return KorvexTest::ReadFileBytes(bridgeLog).substr(before); };
        RunningAddon running;
        running.RecordProcessedFiles();
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
        EXPECT_TRUE(running.addon.PumpUntil(
            [&] { return log().find("/" + c.received + " (200)") != std::string::npos; }))
            << log();
        EXPECT_EQ(running.ProcessedFiles(), std::vector<std::string>{c.received + ":" + content});
        // Stored in the bridge's own temporary folder, never asked of the host by address.
        const std::filesystem::path stored = LoggedPath(log(), "downloaded ");
        EXPECT_EQ(stored.parent_path().parent_path().string() + "/", UserTempFolder()) << stored;
        EXPECT_EQ(log().find("host request "), std::string::npos) << log();
        EXPECT_EQ(log().find(" shown: "), std::string::npos) << log();
        EXPECT_EQ(XWindowName(running.Window()), "Start");
        EXPECT_TRUE(running.Close());
    }
}

// Every export a page starts reaches the host, with client downloads on, under the name the
// page gave it where the answer names none, and its bytes as the page's server sent them:
// links to download whose addresses hold ".pdf" or ".xml" (no document to open or to hand
// over by address: the link downloads), a data: CSV whose text holds ".xml", a link of the
// page's own site whose answer names no file, one whose answer names its own (that name
// wins); and a form's POST answered with an attachment, handed over as the browser received
// it, never asked for again (its GET answers 405). Nothing is shown, the page stays.
TEST(BrowserBridge, EveryExportAPageStartsReachesTheHostUnderTheNameThePageGave)
{
    BridgeInstall install;
    FixtureSite site;
    site.AddPage("export", "%PDF-1.4 plan\n");
    site.AddPage("walls.xml", "<walls/>\n");
    site.AddPage("vykaz", "v\xC3\xBDkaz;1\n");
    site.AddExport("named", {"named;2\n", "text/csv", "attachment; filename=\"server.csv\"", "GET"});
    site.AddExport("report", {"report;3\n", "text/csv; charset=utf-8", "attachment; filename=\"report.csv\"", "POST"});
    // All in one click handler, as an "export all" button makes them.
    site.AddPage("start", TitledPage("Start", R"(
        <a download='plan.pdf' href='/page/export?file=plan.pdf'>pdf</a>
        <a download='St&#x11B;ny.xml' href='/page/walls.xml?v=2'>xml</a>
        <a download='zdi.csv' href='data:text/csv;charset=utf-8,zdi%3Bzdi.xml%0A'>csv</a>
        <a download='V&#xFD;kaz st&#x11B;n.csv' href='/page/vykaz'>named</a>
        <a download='page.csv' href='/export/named'>server's name</a>
        <script>
        setTimeout(() => { for (const a of document.querySelectorAll('a')) a.click(); }, 300);
        </script>)"));
    site.AddPage("form", TitledPage("Form", R"(
        <form id='export' method='post' action='/export/report'><input name='what' value='walls'></form>
        <script>setTimeout(() => document.getElementById('export').submit(), 300);</script>)"));
    const std::string bridgeLog = install.module + "/standin_bridge.log";
    const auto log = [&] { return KorvexTest::ReadFileBytes(bridgeLog); };
    // By content: the name it reached the host under.
    std::map<std::string, std::string> expected = {
        {"%PDF-1.4 plan\n", "plan.pdf"},
        {"<walls/>\n", "St\xC4\x9Bny.xml"},
        {"zdi;zdi.xml\n", "zdi.csv"},
        {"v\xC3\xBDkaz;1\n", "V\xC3\xBDkaz st\xC4\x9Bn.csv"},
        {"named;2\n", "server.csv"},
    };
    const auto received = [](const std::vector<std::string>& processed)
    {
        std::map<std::string, std::string> byContent;
        for (const std::string& file : processed)
            byContent[file.substr(file.find(':') + 1)] = file.substr(0, file.find(':'));
        return byContent;
    };
    RunningAddon running;
    running.RecordProcessedFiles();
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    EXPECT_TRUE(running.addon.PumpUntil([&] { return running.ProcessedFiles().size() >= expected.size(); }))
        << log();
    EXPECT_EQ(received(running.ProcessedFiles()), expected) << log();
    RecordingListener waits;
    EXPECT_TRUE(waits.WaitFor([&] { return XWindowName(running.Window()) == "Start"; }))
        << XWindowName(running.Window());

    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/form")), 0);
    expected["report;3\n"] = "report.csv";
    EXPECT_TRUE(running.addon.PumpUntil([&] { return running.ProcessedFiles().size() >= expected.size(); }))
        << log();
    EXPECT_EQ(received(running.ProcessedFiles()), expected) << log();
    // The form's one request, with what the form sent.
    EXPECT_EQ(site.ExportRequests("report"), std::vector<std::string>{"POST what=walls"});
    EXPECT_EQ(log().find("host request " + site.Url("export/report")), std::string::npos) << log();
    EXPECT_TRUE(waits.WaitFor([&] { return XWindowName(running.Window()) == "Form"; }))
        << XWindowName(running.Window());
    EXPECT_EQ(log().find(" shown: "), std::string::npos) << log();
    EXPECT_TRUE(running.Close());
}

// Exports of the names pages give them, at and past what the file system takes (255 bytes,
// 85 letters of Chinese or Japanese), a second and third export of a name of 255 bytes, an
// empty name, and links without a name at all (a Blob or a data: address the browser cannot
// show): each is stored and handed to the host whole, under its name cut to fit with its
// extension kept (numbered, cut to fit with its number, where an export of that name still
// waited beside it), or under the name the engine suggests; nothing is refused, nothing
// shown.
TEST(BrowserBridge, ExportsOfLongEmptyOrNoNamesReachTheHostUnderNamesThatFit)
{
    const auto repeat = [](const std::string& piece, size_t times)
    {
        std::string text;
        for (size_t i = 0; i < times; ++i)
            text += piece;
        return text;
    };
    const std::string cjk = "\xE6\xBC\xA2";
    const std::string czech = "V\xC3\xBDkaz st\xC4\x9Bn a strop\xC5\xAF \xC5\xBE ";
    struct Export
    {
        std::string name;    // UTF-8, as the page writes it; "-": no download attribute
        const char* address; // "blob" (of the type) or "data" (application/octet-stream)
        const char* type;
        // As the host gets it, one of these; none: any name of the extension below.
        std::vector<std::string> received;
        const char* extension;
    };
    // The exports of one name of 255 bytes wait beside each other or not, as the host takes
    // them: the name whole or, beside another, numbered.
    const std::vector<std::string> full = {repeat("a", 251) + ".txt", repeat("a", 247) + " (1).txt",
                                           repeat("a", 247) + " (2).txt"};
    const std::vector<std::string> unnamed = {"download", "download (1)"};
    const std::vector<Export> exports = {
        {repeat("a", 235) + ".txt", "blob", "text/plain", {repeat("a", 235) + ".txt"}, ""},
        {repeat("a", 236) + ".txt", "blob", "text/plain", {repeat("a", 236) + ".txt"}, ""},
        {repeat("a", 252) + ".txt", "blob", "text/plain", full, ""},
        {repeat("a", 251) + ".txt", "blob", "text/plain", full, ""},
        {repeat("a", 251) + ".txt", "blob", "text/plain", full, ""},
        {repeat(cjk, 78) + "x.txt", "blob", "text/plain", {repeat(cjk, 78) + "x.txt"}, ""},
        {repeat(cjk, 78) + "xy.txt", "blob", "text/plain", {repeat(cjk, 78) + "xy.txt"}, ""},
        {repeat(cjk, 82) + "xyz.txt", "blob", "text/plain", {repeat(cjk, 82) + "xyz.txt"}, ""},
        {repeat(cjk, 84) + ".txt", "blob", "text/plain", {repeat(cjk, 83) + ".txt"}, ""},
        {repeat(cjk, 87) + ".csv", "blob", "text/csv", {}, ".csv"},
        {repeat(czech, 12) + ".csv", "blob", "text/csv", {}, ".csv"},
        {"", "blob", "text/csv", {"download.csv"}, ""},
        {"-", "data", "application/octet-stream", unnamed, ""},
        {"-", "blob", "application/octet-stream", unnamed, ""},
    };
    // The page writes each name as JSON, and makes its exports one after the other.
    std::string list = "[";
    for (size_t i = 0; i < exports.size(); ++i)
    {
        const Export& e = exports[i];
        list += std::string(i == 0 ? "" : ",") + "[" +
                (e.name == "-" ? std::string("null") : KorvexTest::JsonText(Json::Value(e.name))) + ",'" +
                e.address + "','" + e.type + "','export " + std::to_string(i) + "\\n']";
    }
    list += "]";
    FixtureSite site;
    // All in one go, as an "export all" button's handler makes them.
    site.AddPage("start", TitledPage("Start", "<script>const exports = " + list + R"(;
        setTimeout(() => {
            for (const [name, address, type, text] of exports) {
                const a = document.createElement('a');
                a.href = address == 'data' ? 'data:application/octet-stream;base64,' + btoa(text)
                                           : URL.createObjectURL(new Blob([text], {type}));
                if (name !== null)
                    a.download = name;
                document.body.appendChild(a);
                a.click();
            }
        }, 300);
        </script>)"));
    BridgeInstall install;
    const std::string bridgeLog = install.module + "/standin_bridge.log";
    const auto log = [&] { return KorvexTest::ReadFileBytes(bridgeLog); };
    const auto handedOver = [&]
    {
        size_t count = 0;
        const std::string text = log();
        for (size_t at = text.find("downloaded "); at != std::string::npos; at = text.find("downloaded ", at + 1))
            ++count;
        return count;
    };
    RunningAddon running;
    running.RecordProcessedFiles();
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    EXPECT_TRUE(running.addon.PumpUntil([&] { return handedOver() >= exports.size(); })) << log();
    EXPECT_EQ(log().find(" shown: "), std::string::npos) << log();
    EXPECT_EQ(log().find("host request "), std::string::npos) << log();
    std::map<std::string, std::string> received; // by content
    for (const std::string& processed : running.ProcessedFiles())
    {
        const size_t colon = processed.rfind(":export ");
        ASSERT_NE(colon, std::string::npos) << processed;
        received[processed.substr(colon + 1)] = processed.substr(0, colon);
    }
    for (size_t i = 0; i < exports.size(); ++i)
    {
        const Export& e = exports[i];
        SCOPED_TRACE(i);
        const auto found = received.find("export " + std::to_string(i) + "\n");
        ASSERT_NE(found, received.end()) << "not handed to the host";
        const std::string& name = found->second;
        EXPECT_LE(name.size(), 255u) << name;
        EXPECT_EQ(KorvexTest::N(KorvexTest::W(name)), name) << "a letter cut in two";
        if (!e.received.empty())
        {
            EXPECT_NE(std::find(e.received.begin(), e.received.end(), name), e.received.end()) << name;
            continue;
        }
        EXPECT_FALSE(name.empty());
        const std::string extension = e.extension;
        ASSERT_GE(name.size(), extension.size()) << name;
        EXPECT_EQ(name.substr(name.size() - extension.size()), extension) << name;
        if (e.name.size() > 255)
        {
            EXPECT_EQ(e.name.rfind(name.substr(0, name.size() - extension.size()), 0), 0u) << name;
            EXPECT_GT(name.size() + 3, 255u) << "cut more than it needed";
        }
    }
    EXPECT_EQ(XWindowName(running.Window()), "Start");
    EXPECT_TRUE(running.Close());
}

// Every way a page follows a link to download, ten links in one click handler (one task),
// each of its own name and bytes: a link in the document clicked by the script, one outside
// it clicked, one of each sent a click event (as FileSaver does), a data: address, an
// address of the page's own site (which the host fetches itself), a Blob whose address the
// page revokes at once after the click, one without a name, and a link whose click the
// page's own listener prevents. Each download reaches the host whole under its name (none
// for the prevented link); the page's listeners saw each click once, and the page stays. A
// link without a name to a Blob the browser shows leads there instead.
TEST(BrowserBridge, EveryLinkToDownloadAPageFollowsInOneTaskReachesTheHost)
{
    BridgeInstall install;
    FixtureSite site;
    site.AddPage("plan-data", "plan;W1\n");
    site.AddPage("start", TitledPage("Start", R"(<script>
        let clicks = 0;
        const blob = (text, type) => URL.createObjectURL(new Blob([text], {type: type || 'text/plain'}));
        const link = (href, name, inside) => {
            const a = document.createElement('a');
            a.href = href;
            if (name !== null)
                a.download = name;
            a.addEventListener('click', () => ++clicks);
            if (inside)
                document.body.appendChild(a);
            return a;
        };
        const event = () => new MouseEvent('click', {bubbles: true, cancelable: true});
        setTimeout(() => {
            link(blob('inside clicked'), 'inside-clicked.txt', true).click();
            link(blob('outside clicked'), 'outside-clicked.txt', false).click();
            link(blob('inside event'), 'inside-event.txt', true).dispatchEvent(event());
            link(blob('outside event'), 'outside-event.txt', false).dispatchEvent(event());
            link('data:text/plain;base64,' + btoa('data address'), 'data.txt', false).click();
            link('/page/plan-data', 'plan.csv', true).click();
            const revoked = link(blob('revoked at once'), 'revoked.txt', false);
            revoked.click();
            URL.revokeObjectURL(revoked.href);
            link(blob('no name', 'application/octet-stream'), null, false).click();
            const prevented = link(blob('prevented'), 'prevented.txt', true);
            prevented.addEventListener('click', e => e.preventDefault());
            prevented.click();
            link(blob('last'), 'last.txt', false).click();
            document.title = 'Clicked ' + clicks;
        }, 300);
        </script>)"));
    site.AddPage("shows", TitledPage("Shows", R"(<script>
        setTimeout(() => {
            const a = document.createElement('a');
            a.href = URL.createObjectURL(new Blob(['<title>Shown blob</title>page'], {type: 'text/html'}));
            a.click();
        }, 300);
        </script>)"));
    const std::string bridgeLog = install.module + "/standin_bridge.log";
    const auto log = [&] { return KorvexTest::ReadFileBytes(bridgeLog); };
    // By content: the name each reached the host under (the host names what it fetched).
    const std::map<std::string, std::string> expected = {
        {"inside clicked", "inside-clicked.txt"}, {"outside clicked", "outside-clicked.txt"},
        {"inside event", "inside-event.txt"},     {"outside event", "outside-event.txt"},
        {"data address", "data.txt"},             {"plan;W1\n", "*"},
        {"revoked at once", "revoked.txt"},       {"no name", "download"},
        {"last", "last.txt"},
    };
    RunningAddon running;
    running.RecordProcessedFiles();
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    EXPECT_TRUE(running.addon.PumpUntil([&] { return running.ProcessedFiles().size() >= expected.size(); }))
        << log();
    std::map<std::string, std::string> received;
    for (const std::string& processed : running.ProcessedFiles())
    {
        const std::string content = processed.substr(processed.find(':') + 1);
        received[content] = expected.count(content) != 0 && expected.at(content) == "*"
                                ? "*"
                                : processed.substr(0, processed.find(':'));
    }
    EXPECT_EQ(received, expected) << log();
    EXPECT_NE(log().find("host request " + site.Url("page/plan-data") + " ("), std::string::npos) << log();
    RecordingListener waits;
    EXPECT_TRUE(waits.WaitFor([&] { return XWindowName(running.Window()) == "Clicked 10"; }))
        << XWindowName(running.Window());
    EXPECT_EQ(log().find(" shown: "), std::string::npos) << log();

    // A Blob the browser shows, without a name: the page goes there, nothing is downloaded.
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/shows")), 0);
    EXPECT_TRUE(waits.WaitFor([&] { return XWindowName(running.Window()) == "Shown blob"; }))
        << XWindowName(running.Window());
    EXPECT_EQ(running.ProcessedFiles().size(), expected.size());
    EXPECT_TRUE(running.Close());
}

// The page's exports keep the reserve of free space the host's file routes keep, on a disk of
// 48 MiB of the bridge's own (a tmpfs in a mount namespace of its own) that keeps 24 MiB
// free: a Blob of 32 MiB is refused before a byte of it is written, a download of no length
// is cut at the first of its bytes past the reserve and its file goes, and a small export
// the host cannot take (it lies on the bridge's disk, which the host does not see) is
// removed; each refusal is told to the user with its reason. The engine writes a download in
// a process of its own and the bridge hears of the bytes once they are on the disk: what the
// engine writes until the cut reaches it passes the reserve (on a busy machine, megabytes at
// the pace of a local server). So the stream's server sends a piece only once the disk holds
// what it sent before, and nothing more once the disk is past the reserve: what passes it is
// then what the bridge let through of what it had heard of, whatever the machine's pace.
TEST(BrowserBridge, ExportsKeepTheHostsReserveOfFreeSpaceAndLeaveNothingBehind)
{
    if (::geteuid() != 0 || KorvexTest::RunCommand({"unshare", "-m", "true"}).exitCode != 0)
        GTEST_SKIP() << "no mount namespace for the bridge here (unshare -m as root): no small disk to fill";
    constexpr int64_t MiB = 1024 * 1024;
    BridgeInstall install;
    install.AddSetting("clientdownload=0");
    const std::string disk = install.root.File("Korvex/Temp");
    std::filesystem::create_directories(disk);
    {
        // The bridge runs with a disk of its own where its downloads go.
        const std::string bridge = install.module + "/Korvex Tools.exe";
        std::filesystem::remove(bridge);
        KorvexTest::WriteFileBytes(
            bridge,
            "#!/bin/bash\n[ \"$1\" = --get-password ] && exec -a \"$0\" '" +
                std::string(KORVEX_STANDIN_BRIDGE) +
                "' \"$@\"\nexec unshare -m bash -c 'mount -t tmpfs -o size=48m,mode=0700 korvex \"$1\" && "
                "shift && exec -a \"$0\" \"$@\"' \"$0\" '" +
                disk + "' '" + KORVEX_STANDIN_BRIDGE + "' \"$@\"\n");
        std::filesystem::permissions(bridge, std::filesystem::perms::owner_all);
    }
    FixtureSite site;
    constexpr int64_t piece = MiB / 4;
    site.AddTricklePage("stream", std::string(40 * MiB, 's'), 40 * MiB / piece, std::chrono::milliseconds(5));
    site.AddPage("start", TitledPage("Start", R"(<a id='stream' download='stream.txt' href='/trickle/stream'>s</a>
        <script>
        const save = (name, blob) => {
            const a = document.createElement('a');
            a.href = URL.createObjectURL(blob);
            a.download = name;
            document.body.appendChild(a);
            a.click();
        };
        (async () => {
            const pause = () => new Promise(r => setTimeout(r, 500));
            await pause();
            save('small.txt', new Blob(['small'], {type: 'text/plain'}));
            await pause();
            save('large.bin', new Blob([new Uint8Array(32 * 1024 * 1024)]));
            await pause();
            document.getElementById('stream').click();
        })();
        </script>)"));
    const std::string bridgeLog = install.module + "/standin_bridge.log";
    const auto log = [bridgeLog] { return KorvexTest::ReadFileBytes(bridgeLog); };
    const std::string error = "error shown: Error: ";
    // The bridge's disk as this process sees it, once the bridge runs; its free and used bytes
    // (-1: not known, the bridge not yet there or gone).
    struct Disk
    {
        std::mutex lock;
        std::string path;
    };
    const auto bridgeDisk = std::make_shared<Disk>();
    const auto space = [bridgeDisk]
    {
        std::string path;
        {
            std::lock_guard<std::mutex> lock(bridgeDisk->lock);
            path = bridgeDisk->path;
        }
        std::error_code error;
        const std::filesystem::space_info space = std::filesystem::space(path, error);
        return path.empty() || error ? std::make_pair(int64_t{-1}, int64_t{-1})
                                     : std::make_pair(static_cast<int64_t>(space.available),
                                                      static_cast<int64_t>(space.capacity - space.free));
    };
    const auto freeBytes = [&] { return space().first; };
    constexpr int64_t reserve = 24 * MiB;
    site.SetTrickleGate(
        "stream",
        [=](size_t sent)
        {
            // On the server's worker: bounded by the steps' bound, whatever comes.
            const auto deadline = std::chrono::steady_clock::now() + StepTimeout;
            while (std::chrono::steady_clock::now() < deadline)
            {
                if (log().find(error + "stream.txt\n") != std::string::npos)
                    return false; // cut: the bridge sees nothing more
                const auto [free, used] = space();
                // The engine holds at most a piece in flight besides.
                if (free >= reserve && used + 2 * piece >= static_cast<int64_t>(sent))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return false;
        });
    const std::vector<pid_t> before = KorvexTest::RunningChildren();
    RunningAddon running;
    CopyLimits limits = running.addon.GetFileHandler()->GetLimits();
    limits.minFreeBytes = reserve;
    running.addon.GetFileHandler()->SetLimits(limits);
    running.RecordProcessedFiles();
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    for (const pid_t child : KorvexTest::RunningChildren())
        if (std::find(before.begin(), before.end(), child) == before.end())
        {
            std::lock_guard<std::mutex> lock(bridgeDisk->lock);
            bridgeDisk->path = "/proc/" + std::to_string(child) + "/root" + disk;
        }
    ASSERT_GT(freeBytes(), 40 * MiB) << "not the bridge's own disk: " << bridgeDisk->path;
    int64_t leastFree = freeBytes();
    EXPECT_TRUE(running.addon.PumpUntil(
        [&]
        {
            const int64_t now = freeBytes();
            if (now >= 0)
                leastFree = std::min(leastFree, now);
            const std::string text = log();
            return text.find(error + "stream.txt\n") != std::string::npos &&
                   text.find(error + "large.bin\n") != std::string::npos &&
                   text.find("/small.txt (500)") != std::string::npos;
        }))
        << log();
    for (const char* name : {"large.bin", "stream.txt"})
    {
        const std::string text = log();
        const size_t at = text.find(error + name + "\n");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_EQ(text.compare(at + error.size() + std::strlen(name) + 1, 27, "Not enough free disk space:"), 0)
            << text.substr(at);
    }
    EXPECT_EQ(log().find("/large.bin ("), std::string::npos) << "a refused export was stored";
    EXPECT_EQ(log().find("/stream.txt ("), std::string::npos) << "a cut export was handed over";
    EXPECT_TRUE(running.ProcessedFiles().empty());
    // Of the stream, what the engine had in flight when the disk passed the reserve passed it,
    // nothing the bridge heard of later; and everything the exports left goes.
    EXPECT_GE(leastFree, reserve - 3 * piece);
    RecordingListener waits;
    EXPECT_TRUE(waits.WaitFor([&] { return freeBytes() >= 46 * MiB; })) << freeBytes() << " bytes free";
    std::vector<uintptr_t> seen = {running.Window()};
    for (uintptr_t dialog = 0; (dialog = NextDialog(seen)) != 0;)
    {
        CloseAsTheUserDoes(dialog);
        seen.push_back(dialog);
    }
    EXPECT_TRUE(running.Close());
}

// What a page of another origin (the tool page, beside the add-on's server) sees of the
// server's answers in the add-on's browser: an address no route serves answers 404 past
// its pre-flight rather than failing the fetch; a refused post's reason reads as text in
// statusText; a form's file reaches the host under its name, and a form without one is
// refused with the reason in the body.
TEST(BrowserBridge, APageOfAnotherOriginSeesTheServersAnswersAsTheyAre)
{
    BridgeInstall install;
    FixtureSite site;
    site.AddPage("tool", TitledPage("Tool", R"(<script>
        korvex.addon_api_config(async api => {
            const base = api.server.replace(/\/+$/, '') + '/';
            const headers = {'X-Korvex-Access-Token': api.token};
            const out = [];
            const answer = async (name, route, options) => {
                try {
                    const r = await fetch(base + route, Object.assign({headers}, options));
                    out.push(name + ' ' + r.status + ' ' + r.statusText + (r.status == 415 ? ' ' + await r.text() : ''));
                } catch (e) {
                    out.push(name + ' ' + e.name);
                }
            };
            const form = fields => {
                const data = new FormData();
                data.append('note', 'hello');
                for (const [name, bytes] of fields)
                    data.append('file', new Blob([bytes]), name);
                return data;
            };
            await answer('missing', 'no-such-route', {});
            await answer('list', 'properties', {method: 'POST', body: JSON.stringify({t: 'kept', layers: ['A', 'B']})});
            await answer('name', 'properties', {method: 'POST', body: JSON.stringify({'1x': 'v'})});
            await answer('kept', 'properties', {method: 'POST', body: JSON.stringify({t: 'kept', n: 2})});
            await answer('form', 'process', {method: 'POST', body: form([['walls \u017e.csv', 'wall;W1\n']])});
            await answer('fields', 'process', {method: 'POST', body: form([])});
            fetch('/report/answers', {method: 'POST', body: out.join('|')});
        });
        </script>)"));
    RunningAddon running;
    running.RecordProcessedFiles();
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/tool")), 0);
    // The properties and the file go to the host's main thread, which this thread runs.
    EXPECT_TRUE(running.addon.PumpUntil([&] { return site.HasReport("answers"); }));
    EXPECT_EQ(
        site.WaitForReport("answers"),
        "missing 404 Not Found|list 400 Invalid property \"layers\": its value is a list; a property holds a "
        "text, a number, true, false or null|name 400 Invalid XML name: 1x|kept 200 OK|form 202 Accepted|"
        "fields 415 Unsupported Media Type " +
            std::string(FileHandler::FormWithoutOneFileText));
    const std::vector<std::string> processed = running.ProcessedFiles();
    ASSERT_EQ(processed.size(), 1u);
    const std::string expected = "walls \xC5\xBE.csv:wall;W1\n";
    EXPECT_EQ(processed[0].substr(processed[0].size() - std::min(processed[0].size(), expected.size())),
              expected)
        << processed[0];
    EXPECT_TRUE(running.Close());
}

// Where the shared temporary folder cannot serve (a plain file where "Temp" goes), the browser
// stores a download in the user's own temporary folder instead and hands it to the host, as
// everywhere; what stands at "Temp" stays as it is.
TEST(BrowserBridge, ADownloadWhereTheSharedTemporaryFolderCannotServeGoesToTheUsersOwn)
{
    BridgeInstall install;
    install.AddSetting("clientdownload=0");
    std::filesystem::create_directories(install.root.File("Korvex"));
    KorvexTest::WriteFileBytes(install.root.File("Korvex/Temp"), "not a folder");
    const UsersOwnTemporaryFolder own;
    FixtureSite site;
    const std::string content = "schedule;door;D-12\n";
    AddScheduleDownload(site, content);
    {
        RunningAddon running;
        running.RecordProcessedFiles();
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
        const auto log = [&] { return KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log"); };
        EXPECT_TRUE(
            running.addon.PumpUntil([&] { return log().find("/schedule.csv (200)") != std::string::npos; }))
            << log();
        const std::filesystem::path stored = LoggedPath(log(), "downloaded ");
        EXPECT_EQ(stored.parent_path().parent_path().string(), own.Path()) << stored;
        EXPECT_EQ(running.ProcessedFiles(), std::vector<std::string>{"schedule.csv:" + content});
        RecordingListener waits;
        uintptr_t message = 0;
        EXPECT_TRUE(waits.WaitFor([&] { return (message = NextDialog({running.Window()})) != 0; }));
        if (message != 0)
            CloseAsTheUserDoes(message);
        EXPECT_TRUE(running.Close());
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(install.root.File("Korvex/Temp")), "not a folder");
}

// A page icon that drips is given up at the bound of its whole fetch, and the page's next
// icon is shown on the window.
TEST(BrowserBridge, AnIconThatDripsGivesWayToTheNextWithinTheBound)
{
    BridgeInstall install;
    FixtureSite site;
    // Two minutes of bytes, one each 100 ms: no read of the fetch waits long.
    site.AddTricklePage("drip.ico", std::string(1200, 'x'), 1200, 100ms);
    site.AddPage("good.ico", IconFile({16, 32}));
    site.AddPage("icons", "<html><head><title>Icons</title><link rel='icon' href='/trickle/drip.ico'>"
                          "<link rel='icon' href='/page/good.ico'></head><body>icons</body></html>");
    RunningAddon running(false, "brand"); // a branded host shows page icons
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/icons")), 0);
    const std::string window = std::to_string(running.Window());
    RecordingListener waits;
    EXPECT_TRUE(waits.WaitFor([&] { return XIconSizes(window).size() == 2; }))
        << site.RequestCount("drip.ico") << " fetches of the dripping icon, " << site.RequestCount("good.ico")
        << " of the next";
    EXPECT_EQ(site.RequestCount("drip.ico"), 1);
    EXPECT_TRUE(running.Close());
}

// Page icons that are no whole icon: one whose answer has no length (it ends where the
// connection closes) from a server that stops sending before its end and holds the
// connection, ended at the fetch's bound, and one longer than an icon can be. Neither is
// shown, the bridge's log says why, and the page's next icon is shown. At the page's next
// load the cut one is tried again, while the one too large is remembered as no icon.
TEST(BrowserBridge, ACutOrOversizedIconGivesWayToTheNext)
{
    BridgeInstall install;
    install.SetBridgeSettings("\"fetch_timeout_ms\": 1000");
    KorvexTest::TempDir fixtureDir;
    KorvexTest::BackgroundProcess fixture({"python3", KorvexTest::DataFile("client/http_fixture.py"),
                                           fixtureDir.File("port"), fixtureDir.File("requests.log")},
                                          fixtureDir.File("fixture.out"));
    const std::string icon = IconFile({16, 32});
    std::string hex;
    for (const unsigned char c : "HTTP/1.1 200 OK\r\nContent-Type: image/x-icon\r\n\r\n" + icon.substr(0, icon.size() - 64))
    {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    const std::string cut = "http://127.0.0.1:" + KorvexTest::WaitForFile(fixtureDir.File("port")) + "/cut.ico?raw=" + hex;
    FixtureSite site;
    site.AddPage("big.ico", icon + std::string(Korvec::CEFListener::MaxFetchBytes, '\0'));
    site.AddPage("good.ico", icon);
    site.AddPage("icons", "<html><head><title>Icons</title><link rel='icon' href='/page/big.ico'>"
                          "<link rel='icon' href='" + cut + "'><link rel='icon' href='/page/good.ico'></head>"
                          "<body>icons</body></html>");
    RunningAddon running(false, "brand"); // a branded host shows page icons
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/icons")), 0);
    const std::string window = std::to_string(running.Window());
    RecordingListener waits;
    EXPECT_TRUE(waits.WaitFor([&] { return site.RequestCount("good.ico") == 1 && XIconSizes(window).size() == 2; }))
        << site.RequestCount("big.ico") << " fetches of the oversized icon, " << site.RequestCount("good.ico")
        << " of the next";
    EXPECT_EQ(site.RequestCount("big.ico"), 1);
    const auto cutFetches = [&fixtureDir] {
        std::istringstream requests(KorvexTest::ReadFileBytes(fixtureDir.File("requests.log")));
        size_t count = 0;
        for (std::string line; std::getline(requests, line);)
            count += line.find("/cut.ico") != std::string::npos ? 1 : 0;
        return count;
    };
    EXPECT_EQ(cutFetches(), 1u);
    // The page again: its list goes by the one too large (first) to the cut one, fetched anew.
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/icons")), 0);
    EXPECT_TRUE(waits.WaitFor([&] { return cutFetches() == 2; })) << cutFetches() << " fetches of the cut icon";
    EXPECT_EQ(site.RequestCount("icons"), 2);
    EXPECT_EQ(site.RequestCount("big.ico"), 1) << "fetched again";
    const std::string log = KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log");
    EXPECT_NE(log.find("page icon " + cut + " not fetched: Connection closed before response fully received"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("page icon " + site.Url("page/big.ico") + " not fetched: HTTP body exceeds the size limit"),
              std::string::npos)
        << log;
    EXPECT_TRUE(running.Close());
}

// The bridge ends cleanly after its browser, whatever the browser was doing at the user's
// close: its poll for the add-on's events is stopped and waited for before what it uses
// goes, and a page icon being fetched or a dragged address being downloaded (each would
// take minutes here) is given up instead of holding the close. Every run of the bridge exits
// with 0 and without an error of its heap; the same under the sanitizers.
TEST(BrowserBridgeEnd, EveryRunEndsCleanlyAfterTheBrowser)
{
    BridgeInstall install;
    install.RecordEnds();
    // An icon may take as long as its server holds it: only the close ends its fetch.
    install.SetBridgeSettings("\"fetch_timeout_ms\": 600000");
    FixtureSite site;
    site.AddTricklePage("drip.ico", std::string(1200, 'x'), 1200, 100ms);
    site.AddTricklePage("slow.bin", std::string(1200, 'x'), 1200, 100ms);
    site.AddPage("plain", TitledPage("Plain tool"));
    site.AddPage("icon", "<html><head><title>Icon tool</title><link rel='icon' href='/trickle/drip.ico'></head>"
                         "<body>icon</body></html>");
    site.AddPage("drag", TitledPage("Drag tool", "<script>korvex.onDragStart('" + site.Url("trickle/slow.bin") +
                                                     "');</script>"));
    const struct
    {
        const char* name;
        const char* brand; // a branded host shows page icons
        const char* page;
        const char* underWay; // what the browser is fetching at the close
        int instances;
    } cases[] = {
        {"a page icon being fetched", "brand", "icon", "drip.ico", 1},
        {"a dragged address being downloaded", "", "drag", "slow.bin", 1},
        {"two instances side by side", "", "plain", nullptr, 2},
    };
    RecordingListener waits;
    size_t runs = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RunningAddon>> addons;
        for (int i = 0; i < c.instances; ++i)
        {
            addons.emplace_back(new RunningAddon(false, c.brand));
            ASSERT_EQ(addons.back()->logic->RunCEFCommand(site.Url(std::string("page/") + c.page)), 0);
            ++runs;
        }
        if (c.underWay != nullptr)
        {
            ASSERT_TRUE(waits.WaitFor([&] { return site.RequestCount(c.underWay) > 0; })) << c.underWay;
        }
        for (const auto& addon : addons)
            CloseAsTheUserDoes(addon->Window());
        for (const auto& addon : addons)
            EXPECT_TRUE(waits.WaitFor([&] { return addon->logic->GetBridgeWindowHandle() == nullptr; }))
                << "the browser did not end";
        if (c.underWay != nullptr)
        {
            EXPECT_TRUE(waits.WaitFor([&] { return site.TricklesEnded(c.underWay) == 1; })) << "it went on";
        }
        EXPECT_TRUE(waits.WaitFor([&] { return install.Ends().size() == runs; }))
            << install.Ends().size() << " of " << runs << " runs ended";
    }
    EXPECT_EQ(install.Ends(), std::vector<int>(runs, 0)) << install.Errors();
    for (const char* fault : {"AddressSanitizer", "runtime error", "free(): ", "malloc(): ", "corrupted"})
        EXPECT_EQ(install.Errors().find(fault), std::string::npos) << fault << " in\n" << install.Errors();
    EXPECT_EQ(KorvexTest::FileNames(CUtils::WstringToStringUTF8(BrowserFiles::GetAssetsFolder())),
              std::vector<std::string>())
        << "the download the close ended left its file";
}

// Two downloads of one name at once, stored by the browser (client downloads off): the
// second to start never overwrites the first under way. Each is stored under a name of its
// own, "same (1).bin" for the second, and handed to the host whole.
TEST(BrowserBridge, TwoDownloadsOfOneNameAreBothHandedOverWhole)
{
    BridgeInstall install;
    install.AddSetting("clientdownload=0");
    FixtureSite site;
    const std::string shortContent = "short;1\n";
    std::string longContent(200000, '\0');
    for (size_t i = 0; i < longContent.size(); ++i)
        longContent[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    site.AddPage("short", shortContent);
    // Half of it at once, the rest once the test releases it.
    site.AddTricklePage("long", longContent, 2, std::chrono::milliseconds(0), 1, std::chrono::minutes(5));
    site.AddPage("start", TitledPage("Start", R"(<a id='long' download='same.bin' href='/trickle/long'>long</a>
        <a id='short' download='same.bin' href='/page/short'>short</a><script>
        document.getElementById('long').click();
        const go = () => fetch('/page/go').then(a => a.ok ? document.getElementById('short').click() : setTimeout(go, 50),
                                                () => setTimeout(go, 50));
        go();
        </script>)"));
    RunningAddon running;
    running.RecordProcessedFiles();
    ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/start")), 0);
    const auto log = [&] { return KorvexTest::ReadFileBytes(install.module + "/standin_bridge.log"); };
    // Each hand-over is answered, and its message shown, while the host's loop runs.
    std::vector<uintptr_t> seen = {running.Window()};
    const auto closeMessage = [&]
    {
        uintptr_t dialog = 0;
        EXPECT_TRUE(running.addon.PumpUntil([&] { return (dialog = NextDialog(seen)) != 0; }));
        if (dialog != 0)
            CloseAsTheUserDoes(dialog);
        seen.push_back(dialog);
    };
    // The long download is under way in the bridge's folder; then the short one starts.
    EXPECT_TRUE(running.addon.PumpUntil([&] { return !FilesNamed(UserTempFolder(), "same.bin").empty(); }));
    site.AddPage("go", "go");
    EXPECT_TRUE(running.addon.PumpUntil([&] { return log().find("/same (1).bin (200)") != std::string::npos; }))
        << log();
    closeMessage();
    site.ReleaseSlowPages();
    EXPECT_TRUE(running.addon.PumpUntil([&] { return log().find("/same.bin (200)") != std::string::npos; })) << log();
    closeMessage();
    std::vector<std::string> processed = running.ProcessedFiles();
    std::sort(processed.begin(), processed.end());
    EXPECT_EQ(processed, std::vector<std::string>({"same (1).bin:" + shortContent, "same.bin:" + longContent}));
    EXPECT_EQ(log().find("error shown: "), std::string::npos) << log();
    EXPECT_TRUE(running.Close());
}

// What the pages stored in the browser of the previous release (local storage, IndexedDB, a
// value sealed through the page's storage, a cookie) comes back to the page after the update,
// when this release keeps the user's data in another folder: there the previous release kept
// them in the user's own data folder (the product folder every user may write); now the
// user's link in the product folder leads to another folder of the user's, and the bridge
// carries them in at its start. The page reads them back through the real bridge.
TEST(BrowserBridge, WhatThePagesStoredBeforeTheUpdateComesBackInAnotherFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the product folder is given to another user, which needs root";
    // The refused product folder sends the temporary files to the user's own temporary folder:
    // what the test made of it goes with the test.
    const UsersOwnTemporaryFolder ownTemporary;
    BridgeInstall install;
    const std::string own = install.root.File("own");
    const std::string product = install.root.File("Korvex");
    // Another user's product folder: refused.
    constexpr uid_t Another = 61999;
    std::filesystem::create_directories(own);
    std::filesystem::create_directories(product);
    ASSERT_EQ(0, ::chown(product.c_str(), Another, Another));
    CUtils::SetUserKeyFolder(KorvexTest::W(own));
    ::setenv("KORVEX_USER_DATA", own.c_str(), 1);
    FixtureSite site;
    site.AddPage("store", TitledPage("Store", R"(<script>
        const opened = () => new Promise((done, fail) => {
            const request = indexedDB.open('notes', 1);
            request.onupgradeneeded = () => request.result.createObjectStore('notes');
            request.onsuccess = () => done(request.result);
            request.onerror = () => fail(request.error);
        });
        (async () => {
            localStorage.setItem('kept', 'stored by the earlier release');
            const db = await opened();
            await new Promise((done, fail) => {
                const put = db.transaction('notes', 'readwrite');
                put.objectStore('notes').put('an IndexedDB note', 'first');
                put.oncomplete = done;
                put.onerror = () => fail(put.error);
            });
            db.close();
            document.cookie = 'session=earlier; max-age=86400; path=/';
            const sealed = korvex.storage('secret', 'sealed by the earlier release');
            fetch('/report/stored', {method: 'POST', body: String(sealed)});
        })().catch(e => fetch('/report/stored', {method: 'POST', body: String(e)}));
        </script>)"));
    site.AddPage("read", TitledPage("Read", R"(<script>
        (async () => {
            const db = await new Promise((done, fail) => {
                const request = indexedDB.open('notes', 1);
                request.onupgradeneeded = () => request.result.createObjectStore('notes');
                request.onsuccess = () => done(request.result);
                request.onerror = () => fail(request.error);
            });
            const note = await new Promise(done => {
                const get = db.transaction('notes').objectStore('notes').get('first');
                get.onsuccess = () => done(String(get.result));
                get.onerror = () => done('no note');
            });
            fetch('/report/found', {method: 'POST', body: [localStorage.getItem('kept'), note,
                korvex.storage('secret'), document.cookie].join('|')});
        })().catch(e => fetch('/report/found', {method: 'POST', body: String(e)}));
        </script>)"));
    const std::vector<pid_t> before = KorvexTest::RunningChildren();
    {
        // The previous release: the product folder is refused, the data go to the user's own.
        RunningAddon running;
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/store")), 0);
        EXPECT_EQ(site.WaitForReport("stored"), "true");
        EXPECT_TRUE(running.Close());
    }
    // The engine's processes write what they keep when they end.
    ASSERT_TRUE(KorvexTest::WaitForChildrenToEnd(before));
    // The module's folder in the user's own, where the page's stored values went.
    std::string module;
    for (const std::string& name : KorvexTest::FileNames(own))
        if (std::filesystem::exists(own + "/" + name + "/persistent_storage"))
            module = name;
    ASSERT_FALSE(module.empty()) << "nothing stored in " << own;
    // The update: the product folder as an installer leaves it, and the user's own link in it.
    ASSERT_EQ(0, ::chown(product.c_str(), 0, 0));
    std::filesystem::permissions(product, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    std::filesystem::create_directories(product + "/" + module);
    const std::string moved = install.root.File("moved");
    std::filesystem::create_directories(moved);
    std::filesystem::permissions(moved, std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(moved, product + "/" + module + "/" + KorvexTest::N(CUtils::GetOsUserId()));
    {
        RunningAddon running;
        ASSERT_EQ(running.logic->RunCEFCommand(site.Url("page/read")), 0);
        EXPECT_EQ(site.WaitForReport("found"),
                  "stored by the earlier release|an IndexedDB note|sealed by the earlier release|session=earlier");
        EXPECT_TRUE(running.Close());
    }
    EXPECT_TRUE(KorvexTest::WaitForChildrenToEnd(before));
    // Carried into the folder the link leads to, the earlier one left as it was.
    EXPECT_TRUE(std::filesystem::exists(moved + "/persistent_storage"));
}

} // namespace
