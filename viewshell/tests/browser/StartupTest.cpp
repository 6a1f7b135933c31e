// The start of the browser process: states, the window reported with its X11 id, the
// loading page while the start address is held back, the engine's settings.
#include "BrowserTestSupport.h"
#include "KorvexBuiltPaths.h"

#include "platform/CefApp.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace BrowserTest;

// The page posts navigator.language back to the fixture site, so the test sees the language as
// page script gets it, not as the listener was given it.
const char* const ReportLanguage =
    "<html><head><title>Language</title></head><body><script>"
    "fetch('/report/language', {method: 'POST', body: navigator.language});"
    "</script></body></html>";

TEST(BrowserStartup, StatesWindowAndStartPage)
{
    BrowserRun run;
    run.site.AddPage("start", ReportLanguage);
    run.listener.startUrl = run.site.Url("page/start");
    run.listener.language = "de-CH";
    const int result = run.Run([](BrowserRun& r) {
        // The region is dropped on the way: the listener asks for "de-CH" and the page must see
        // "de".
        EXPECT_EQ(r.site.WaitForReport("language"), "de") << r.CurrentUrl() << " " << r.CurrentTitle();
        ASSERT_TRUE(r.listener.WaitFor([&r] { return !r.listener.States().empty(); }));
    });
    EXPECT_EQ(result, 0);
    // The whole list is compared, so a state that is repeated, missing or out of order fails too.
    // It is read after Run has returned, because state 2 belongs to the end of the browser.
    EXPECT_EQ(run.listener.States(), std::vector<int>({0, 1, 2}));
    const auto windows = run.listener.Windows();
    // This must be an ASSERT: front() on an empty vector below would be undefined behaviour.
    ASSERT_FALSE(windows.empty());
    EXPECT_NE(windows.front().handle, nullptr);
    EXPECT_EQ(windows.front().key, ""); // the engine keeps no cookie key
}
} // namespace

namespace
{
TEST(BrowserStartup, LoadingPageWhileTheStartAddressIsHeldBack)
{
    BrowserRun run;
    // The site holds the answer for up to 60 seconds, so the loading page stays up until
    // ReleaseSlowPages lets the start page through.
    run.site.AddSlowPage("start", "<html><head><title>Started</title></head><body>started</body></html>",
                         std::chrono::seconds(60));
    run.listener.startUrl = run.site.Url("slow/start");
    // The angle brackets show that the window title reaches the loading page as text: read as
    // markup, "<Tools>" would vanish from the title expected below.
    run.listener.windowTitle = L"Korvex <Tools>";
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Korvex <Tools> - Loading"; }))
            << r.CurrentTitle();
        // The title comes before the first paint: wait for the spinner's bars to show.
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.SnapshotHasColour(0x4AADAB, 6); })) << "the spinner's bars";
        r.site.ReleaseSlowPages();
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Started"; }));
    });
}

// The engine's web processes under this process (each started through its sandbox).
std::set<pid_t> WebProcesses()
{
    // The list is also the queue of a breadth-first walk: children are appended while it is being
    // read. With this process as 100 and children 101 and 102 it becomes {100, 101, 102}, then the
    // children of 101 follow. The loop goes by index because push_back may move the elements and
    // invalidate iterators.
    std::vector<pid_t> tree = {::getpid()};
    std::set<pid_t> found;
    for (size_t i = 0; i < tree.size(); ++i)
    {
        const std::string process = "/proc/" + std::to_string(tree[i]);
        // Index 0 is the test process itself and is never counted. Linux cuts the name in comm to
        // 15 characters and ends it with a newline, hence "WebKitWebProces" without its last "s".
        if (i > 0 && KorvexTest::ReadFileBytes(process + "/comm") == "WebKitWebProces\n")
            found.insert(tree[i]);
        // Linux lists children per thread, under the thread that started them, so the file of each
        // task has to be read to find them all.
        for (const auto& task : std::filesystem::directory_iterator(process + "/task"))
        {
            std::istringstream children(KorvexTest::ReadFileBytes(task.path().string() + "/children"));
            // The file holds process ids separated by spaces. Extraction fails at its end, which
            // stops the loop; a process without children adds nothing.
            for (pid_t child = 0; children >> child;)
                tree.push_back(child);
        }
    }
    return found;
}

TEST(BrowserStartup, LoadingPageAndStartPageShareOneWebProcess)
{
    BrowserRun run;
    run.site.AddSlowPage("start", "<html><head><title>Started</title></head><body>started</body></html>",
                         std::chrono::seconds(60));
    run.listener.startUrl = run.site.Url("slow/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Viewshell test - Loading"; }))
            << r.CurrentTitle();
        // Taken before the slow page is released, so the set holds the process that shows the
        // loading page.
        const std::set<pid_t> loading = WebProcesses();
        r.site.ReleaseSlowPages();
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Started"; }));
        EXPECT_EQ(r.CurrentUrl(), r.site.Url("slow/start"));
        // The start page took over the loading page's process: no other one was started.
        std::this_thread::sleep_for(500ms);
        // Without this check the comparison below would also pass for two empty sets.
        EXPECT_EQ(loading.size(), 1u);
        EXPECT_EQ(WebProcesses(), loading);
    });
}

// A start right after another browser ended meets an X server that resets: its first
// connection is dropped. The display is tried once more and the window opens.
TEST(BrowserStartup, DisplayThatDropsTheFirstConnectionIsTriedOnceMore)
{
    // A socket file means that the display number is in use, so the search moves up from 600: with
    // X600 present, 601 is tried next.
    int number = 600;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    KorvexTest::TempDir work;
    const std::string ready = work.File("dropped");
    std::unique_ptr<Process> display;
    ASSERT_EQ(Process::Start({"python3", VIEWSHELL_RESETTING_DISPLAY, std::to_string(number), ready}, display), 0);
    // No browser is attached to this listener; it only lends its WaitFor to poll the helper's
    // file, which reads "0" once the display listens.
    RecordingListener waits;
    ASSERT_TRUE(waits.WaitFor([&] { return KorvexTest::ReadFileBytes(ready) == "0"; })) << "the display listens";
    // A copy is kept because the setenv that follows can invalidate the pointer getenv returned,
    // and the value is put back after the run.
    const std::string realDisplay = std::getenv("DISPLAY");
    ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);

    BrowserRun run;
    run.site.AddPage("start", "<html><head><title>Shown</title></head><body>shown</body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    const int result = run.Run([](BrowserRun& r) {
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Shown"; })) << r.CurrentTitle();
    });
    ::setenv("DISPLAY", realDisplay.c_str(), 1);
    // Without this the test could pass although the browser never met the dropped connection.
    EXPECT_EQ(KorvexTest::ReadFileBytes(ready), "1") << "the first connection was dropped";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(run.listener.States(), std::vector<int>({0, 1, 2}));
    ::kill(display->Id(), SIGTERM);
    display->Wait();
}

TEST(BrowserStartup, SoftwareRendererNeverAcceleratesAndKeepsTheSwitchOrder)
{
    BrowserRun run;
    run.SetConfig("software_renderer", "1");
    run.site.AddPage("start", "<html><head><title>Soft</title></head><body>soft</body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Soft"; }));
        EXPECT_TRUE(r.HardwareAccelerationNever());
        std::vector<std::string> names;
        for (const auto& item : CefEngine::GetCommandLine()->GetSwitches())
            names.push_back(item.first);
        // Comparing vectors checks the names, their number and their order at once, so an
        // additional switch fails the test too. The expected order is alphabetical.
        EXPECT_EQ(names, std::vector<std::string>({"disable-gpu", "disable-gpu-compositing",
                                                   "enable-begin-frame-scheduling", "enable-html-drag-drop"}));
    });
}

TEST(BrowserStartup, DebuggingPortStartsTheInspectorThere)
{
    BrowserRun run;
    const int port = FreePort();
    run.listener.remoteDebuggingPort = port;
    run.site.AddPage("start", "<html><head><title>Inspectable</title></head><body>x</body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([port](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Inspectable"; }));
        EXPECT_TRUE(r.listener.WaitFor([port] { return Listening(port); })) << "inspector on " << port;
        // With -f curl ends with an error on an HTTP error status, so 0 means that the inspector
        // serves a page there, which an open port alone does not show.
        EXPECT_EQ(Command({"curl", "-sf", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/"}), 0);
    });
}

TEST(BrowserStartup, WithoutDebuggingPortNoInspectorListens)
{
    BrowserRun run;
    const int port = FreePort();
    run.site.AddPage("start", "<html><head><title>Plain</title></head><body>x</body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([port](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Plain"; }));
        EXPECT_FALSE(Listening(port));
        // The silent port above rules out only that one port. WebKit starts its HTTP inspector
        // from this variable, so its absence covers the other ports.
        EXPECT_EQ(getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);
    });
}
} // namespace
