// The browser window on a real display: where it opens, what it stores at close, the
// page's own size for it, its title and the icons taken from the page's icon links, as
// the X server reports them.
#include "BrowserTestSupport.h"

#include "BrowserHandler.h"
#include "BrowserFiles.h"
#include "DragStart.h"
#include "EncryptedStorage.h"
#include "platform/NativeWindow.h"
#include "CUtils.h"
#include "platform/CefBrowser.h"

#include <gtest/gtest.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <mutex>
#include <regex>

namespace
{
using namespace BrowserTest;

struct Geometry
{
    int x = -1;
    int y = -1;
    int width = -1;
    int height = -1;
};

int Field(const std::string& text, const std::string& name)
{
    std::smatch match;
    return std::regex_search(text, match, std::regex(name + ":\\s*(-?\\d+)")) ? std::stoi(match[1]) : -1;
}

Geometry WindowGeometry(BrowserRun& run)
{
    const std::string info = KorvexTest::RunCommand({"xwininfo", "-id", run.WindowId()}).output;
    return Geometry{Field(info, "Absolute upper-left X"), Field(info, "Absolute upper-left Y"), Field(info, "Width"),
                    Field(info, "Height")};
}

// The window's WM_NORMAL_HINTS: a fixed size shows as equal minimum and maximum sizes.
bool FixedSize(BrowserRun& run)
{
    const std::string hints = KorvexTest::RunCommand({"xprop", "-id", run.WindowId(), "WM_NORMAL_HINTS"}).output;
    std::smatch minimum;
    std::smatch maximum;
    return std::regex_search(hints, minimum, std::regex("minimum size: (\\d+ by \\d+)")) &&
           std::regex_search(hints, maximum, std::regex("maximum size: (\\d+ by \\d+)")) &&
           minimum[1] == maximum[1];
}

std::string WindowTitle(BrowserRun& run)
{
    const std::string name = KorvexTest::RunCommand({"xprop", "-id", run.WindowId(), "_NET_WM_NAME"}).output;
    const size_t open = name.find('"');
    const size_t close = name.rfind('"');
    return open == std::string::npos || close == open ? std::string() : name.substr(open + 1, close - open - 1);
}

// The placement as the user's encrypted storage holds it ("" when none is).
std::string StoredPlacement()
{
    EncryptedStorage storage;
    std::string text;
    return storage.Get("CEFWindowPlacement", text) == 0 ? text : std::string();
}

void StorePlacement(const std::string& text)
{
    EncryptedStorage storage;
    ASSERT_EQ(storage.Set("CEFWindowPlacement", text), 0);
}

std::string Page(const std::string& title, const std::string& head = std::string())
{
    return "<html><head><title>" + title + "</title>" + head + "</head><body>" + title + "</body></html>";
}

bool WaitForGeometry(BrowserRun& run, int x, int y, int width, int height)
{
    return run.listener.WaitFor([&] {
        const Geometry g = WindowGeometry(run);
        return g.x == x && g.y == y && g.width == width && g.height == height;
    });
}

// Runs the function on the UI thread with the client and its first browser.
void WithHandler(BrowserRun& run, const std::function<void(BrowserHandler&, CefRefPtr<CefBrowser>)>& work)
{
    run.OnUiThread([&run, &work] {
        auto* handler = dynamic_cast<BrowserHandler*>(run.listener.Control());
        ASSERT_NE(handler, nullptr);
        CefRefPtr<CefBrowser> browser = handler->FirstBrowser();
        ASSERT_TRUE(browser);
        work(*handler, browser);
    });
}

TEST(BrowserWindow, FirstStartAt96Dpi)
{
    BrowserRun run;
    run.site.AddPage("start", Page("Start"));
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Start"; }));
        EXPECT_TRUE(WaitForGeometry(r, 235, 54, 1450, 918)) << WindowGeometry(r).x << "," << WindowGeometry(r).y;
        EXPECT_FALSE(FixedSize(r));
    });
    EXPECT_EQ(StoredPlacement(), "X:235;Y:54;R:1685;B:972;");
    // One sealed row, no clear text in the file.
    const std::string rows = KorvexTest::RunCommand({"sqlite3", EncryptedStorage::DefaultDatabasePath(),
                                                     "SELECT name FROM encrypted_storage"})
                                 .output;
    EXPECT_EQ(rows, "CEFWindowPlacement\n");
    EXPECT_EQ(KorvexTest::ReadFileBytes(EncryptedStorage::DefaultDatabasePath()).find("X:235"), std::string::npos);
}

TEST(BrowserWindow, FirstStartAt144Dpi)
{
    BrowserRun run;
    run.site.AddPage("start", Page("Start"));
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Start"; }));
        EXPECT_TRUE(WaitForGeometry(r, 144, 54, 1632, 918)) << WindowGeometry(r).width;
    });
}

TEST(BrowserWindow, MinimisedPlacementReopensAtTheDefaultSize)
{
    BrowserRun run;
    StorePlacement("X:-32000;Y:-32000;R:-31840;B:-31972;");
    run.site.AddPage("start", Page("Start"));
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Start"; }));
        EXPECT_TRUE(WaitForGeometry(r, 0, 0, 500, 600));
    });
    EXPECT_EQ(StoredPlacement(), "X:0;Y:0;R:500;B:600;");
}

TEST(BrowserWindow, PageSizeKeepsTheCentreUntilTheNextHostLoad)
{
    BrowserRun run;
    StorePlacement("X:120;Y:80;R:1400;B:900;");
    run.site.AddPage("start", Page("Start"));
    run.site.AddPage("next", Page("Next"));
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Start"; }));
        ASSERT_TRUE(WaitForGeometry(r, 120, 80, 1280, 820));
        // Moved by the user first: that is what the page's resize stores.
        WithHandler(r, [](BrowserHandler& h, CefRefPtr<CefBrowser> b) { h.SetWindowBounds(b, 200, 100, 1280, 820, false); });
        ASSERT_TRUE(WaitForGeometry(r, 200, 100, 1280, 820));
        EXPECT_EQ(r.Evaluate("korvex.resizeWindow(800, 600)"), "true");
        EXPECT_TRUE(WaitForGeometry(r, 440, 210, 800, 600));
        EXPECT_TRUE(FixedSize(r));
        EXPECT_EQ(StoredPlacement(), "X:200;Y:100;R:1480;B:920;");
        // A second resize stores nothing: the window is the page's.
        EXPECT_EQ(r.Evaluate("korvex.resizeWindow(640, 480)"), "true");
        EXPECT_TRUE(WaitForGeometry(r, 520, 270, 640, 480));
        EXPECT_EQ(StoredPlacement(), "X:200;Y:100;R:1480;B:920;");

        r.listener.Control()->LoadURL(CUtils::StringUTF8ToWstring(r.site.Url("page/next")), "", L"");
        EXPECT_TRUE(WaitForGeometry(r, 200, 100, 1280, 820));
        EXPECT_TRUE(r.listener.WaitFor([&r] { return !FixedSize(r); })) << "the frame is back";
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Next"; }));
    });
    EXPECT_EQ(StoredPlacement(), "X:200;Y:100;R:1480;B:920;");
}

TEST(BrowserWindow, TitleWithoutAddressesOrMarkedAsTestVersion)
{
    BrowserRun run;
    run.site.AddPage("help", Page("client://setting/help - Index"));
    run.site.AddPage("bar", Page("Index | client://setting/help"));
    run.site.AddPage("address", Page("client://setting/help"));
    run.listener.startUrl = run.site.Url("page/help");
    run.Run([](BrowserRun& r) {
        EXPECT_TRUE(r.listener.WaitFor([&r] { return WindowTitle(r) == "Index"; })) << WindowTitle(r);
        r.Evaluate("location.href = '/page/bar'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Index | client://setting/help"; }));
        EXPECT_TRUE(r.listener.WaitFor([&r] { return WindowTitle(r) == "Index"; })) << WindowTitle(r);
        r.Evaluate("location.href = '/page/address'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "client://setting/help"; }));
        EXPECT_TRUE(r.listener.WaitFor([&r] { return WindowTitle(r).empty(); })) << WindowTitle(r);
        r.listener.testVersion = true;
        r.Evaluate("document.title = 'Index | client://setting/help'");
        EXPECT_TRUE(r.listener.WaitFor([&r] { return WindowTitle(r) == "Index | client://setting/help - Test version"; }))
            << WindowTitle(r);
    });
}

std::vector<std::string> IconSizes(BrowserRun& run)
{
    return XIconSizes(run.WindowId());
}

TEST(BrowserWindow, PageIconsFetchedInOrderAndShown)
{
    BrowserRun run;
    const std::string failing = run.site.Url("page/a.ico");
    const std::string icon = run.site.Url("page/b.ico");
    const std::string links = "<link rel='icon' href='/page/a.ico'><link rel='shortcut icon' href='/page/b.ico'>";
    run.site.AddPage("start", Page("Start", links));
    run.site.AddPage("again", Page("Again", links));
    run.site.AddPage("shown-first", Page("Shown", "<link rel='icon' href='/page/b.ico'><link rel='icon' href='/page/a.ico'>"));
    run.site.AddPage("bad", Page("Bad", "<link rel='icon' href='/page/c.ico'>"));
    run.listener.useFavicon = true;
    run.listener.fetchAnswers[CUtils::StringUTF8ToWstring(icon)] = {200, IconFile({16, 32})};
    std::string reserved = IconFile({16, 32});
    reserved[0] = 1;
    run.listener.fetchAnswers[CUtils::StringUTF8ToWstring(run.site.Url("page/c.ico"))] = {200, reserved};
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Start"; }));
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.listener.Fetches().size() == 2; }));
        ASSERT_TRUE(r.listener.WaitFor([&r] { return IconSizes(r).size() == 2; }))
            << IconSizes(r).size() << " icons after " << r.listener.Fetches().size() << " fetches";
        EXPECT_EQ(IconSizes(r), std::vector<std::string>({"16 x 16", "32 x 32"}));
        auto fetches = r.listener.Fetches();
        ASSERT_EQ(fetches.size(), 2u);
        EXPECT_EQ(fetches[0].url, CUtils::StringUTF8ToWstring(failing));
        EXPECT_EQ(fetches[1].url, CUtils::StringUTF8ToWstring(icon));
        EXPECT_EQ(fetches[0].timeoutMs, 5000);

        // The same list again: the failure is tried again, the shown icon is not fetched.
        r.Evaluate("location.href = '/page/again'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.listener.Fetches().size() == 3; }))
            << r.listener.Fetches().size() << " fetches, " << r.site.RequestCount("again") << " loads";
        EXPECT_EQ(r.listener.Fetches()[2].url, CUtils::StringUTF8ToWstring(failing));
        // A list that begins with the shown icon fetches nothing.
        r.Evaluate("location.href = '/page/shown-first'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Shown"; }));
        // An icon file with a non-zero reserved word changes nothing.
        r.Evaluate("location.href = '/page/bad'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.listener.Fetches().size() >= 4; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fetches = r.listener.Fetches();
        ASSERT_EQ(fetches.size(), 4u);
        EXPECT_EQ(fetches[3].url, CUtils::StringUTF8ToWstring(r.site.Url("page/c.ico")));
        EXPECT_EQ(IconSizes(r), std::vector<std::string>({"16 x 16", "32 x 32"}));
    });
}
// A window of the test that takes dropped files and records their paths.
class DropTarget
{
public:
    // On the UI thread.
    void Open(int x, int y)
    {
        m_window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(m_window, "Drop target");
        gtk_window_set_default_size(m_window, 200, 200);
        GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
        g_signal_connect(drop, "drop",
                         G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double, double, gpointer self) -> gboolean {
                             auto* target = static_cast<DropTarget*>(self);
                             GSList* files = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
                             std::lock_guard<std::mutex> lock(target->m_mutex);
                             for (GSList* item = files; item != nullptr; item = item->next)
                             {
                                 char* path = g_file_get_path(G_FILE(item->data));
                                 target->m_paths.push_back(path != nullptr ? path : "");
                                 g_free(path);
                             }
                             g_slist_free(files);
                             return TRUE;
                         }),
                         this);
        gtk_widget_add_controller(GTK_WIDGET(m_window), GTK_EVENT_CONTROLLER(drop));
        gtk_widget_realize(GTK_WIDGET(m_window));
        void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(
            gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(m_window)))));
        NativeWindow::SetWindowPos(handle, x, y, 200, 200);
        gtk_window_present(m_window);
    }
    void Close()
    {
        if (m_window != nullptr)
            gtk_window_destroy(m_window);
        m_window = nullptr;
    }
    std::vector<std::string> Paths()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paths;
    }

private:
    GtkWindow* m_window = nullptr;
    std::mutex m_mutex;
    std::vector<std::string> m_paths;
};

// The start page shown at its first-start place, the drop target beside it at 1700, 100.
bool ShownBesideTarget(BrowserRun& run, DropTarget& target)
{
    return run.listener.WaitFor([&run] { return run.CurrentTitle() == "Start"; }) &&
           WaitForGeometry(run, 235, 54, 1450, 918) && run.OnUiThread([&target] { target.Open(1700, 100); });
}

// Carries the press held over (x, y) to the drop target and lets it go there, with Escape
// pressed first when asked; xdotool's exit code.
int DropOnTarget(int x, int y, bool escapeFirst = false)
{
    std::vector<std::string> moves = {"xdotool", "sleep",     "0.3",  "mousemove", std::to_string(x),
                                      std::to_string(y), "sleep", "0.3", "mousemove", "1790",
                                      "190",     "sleep",     "0.3",  "mousemove", "1800",
                                      "200",     "sleep",     "0.5"};
    if (escapeFirst)
        moves.insert(moves.end(), {"key", "Escape", "sleep", "0.3"});
    moves.insert(moves.end(), {"mouseup", "1"});
    return Command(moves);
}

TEST(BrowserWindow, DraggedAssetReachesADropTarget)
{
    BrowserRun run;
    run.site.AddPage("start", Page("Start"));
    run.listener.startUrl = run.site.Url("page/start");
    const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj: a:b:c\n%%EOF\n";
    DropTarget target;
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(ShownBesideTarget(r, target));
        ASSERT_EQ(Command({"xdotool", "mousemove", "600", "400", "sleep", "0.3", "mousedown", "1"}), 0);
        // The page names the asset; its content's line feeds written as escapes.
        EXPECT_EQ(r.Evaluate("korvex.onDragStart('k:report.pdf:" + std::regex_replace(pdf, std::regex("\n"), "\\n") +
                             "')"),
                  "undefined");
        EXPECT_EQ(DropOnTarget(900, 400), 0);
        EXPECT_TRUE(r.listener.WaitFor([&target] { return !target.Paths().empty(); })) << "nothing dropped";
        r.OnUiThread([&target] { target.Close(); });
    });
    const std::string asset = CUtils::WstringToStringUTF8(BrowserFiles::GetAssetsFolder()) + "report.pdf";
    EXPECT_EQ(target.Paths(), std::vector<std::string>({asset}));
    EXPECT_EQ(KorvexTest::ReadFileBytes(asset), pdf);
}
} // namespace

// A plain click on an asset starts no drag: the press has ended before the drag could take
// the pointer, which would then drop the file at the next click anywhere. A press held while
// the page asks still drags its asset.
TEST(BrowserWindow, AClickDragsNothingAndAHeldPressDragsTheAsset)
{
    BrowserRun run;
    // Two assets side by side (the page at the window's inside, 235, 54 on the screen).
    const auto asset = [](const std::string& name, int left) {
        return "<div style='position:absolute;left:" + std::to_string(left) +
               "px;top:100px;width:300px;height:300px;background:#ccc' onmousedown=\"korvex.onDragStart('k:" + name +
               ":" + name + "')\">" + name + "</div>";
    };
    run.site.AddPage("start", "<html><head><title>Start</title></head><body>" + asset("clicked.txt", 100) +
                                  asset("held.txt", 600) + "</body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    const std::string assets = CUtils::WstringToStringUTF8(BrowserFiles::GetAssetsFolder());
    DropTarget target;
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(ShownBesideTarget(r, target));
        // A click on the first asset; once the page's drag has been dealt with, a click on the
        // drop target.
        ASSERT_EQ(Command({"xdotool", "mousemove", "485", "304", "sleep", "0.2", "click", "1"}), 0);
        ASSERT_TRUE(r.listener.WaitFor([&] { return CUtils::FileExists(KorvexTest::W(assets + "clicked.txt")); }));
        ASSERT_TRUE(r.OnUiThread([] {}));
        ASSERT_EQ(Command({"xdotool", "mousemove", "1790", "190", "sleep", "0.2", "mousemove", "1800", "200", "sleep",
                           "0.2", "click", "1"}),
                  0);
        // A press held on the second asset, carried to the drop target once its drag is on.
        ASSERT_EQ(Command({"xdotool", "mousemove", "985", "304", "sleep", "0.2", "mousedown", "1"}), 0);
        ASSERT_TRUE(r.listener.WaitFor([&] { return CUtils::FileExists(KorvexTest::W(assets + "held.txt")); }));
        ASSERT_TRUE(r.OnUiThread([] {}));
        EXPECT_EQ(DropOnTarget(1100, 300), 0);
        EXPECT_TRUE(r.listener.WaitFor([&target] { return !target.Paths().empty(); })) << "nothing dropped";
        r.OnUiThread([&target] { target.Close(); });
    });
    EXPECT_EQ(target.Paths(), std::vector<std::string>({assets + "held.txt"}));
}

// A dragged address is downloaded beside the window, which answers meanwhile, and its file is
// dragged once it is there; a close while a download is under way ends the download, however
// long it was allowed.
TEST(BrowserWindow, DraggedAddressesDownloadBesideTheWindowAndEndWithIt)
{
    BrowserRun run;
    run.site.AddPage("start", Page("Start"));
    const std::string plan = "plan of the ground floor\n";
    run.site.AddPage("plan.txt", plan);
    // Two minutes of bytes, one each 100 ms.
    run.site.AddTricklePage("slow.bin", std::string(1200, 'x'), 1200, 100ms);
    run.listener.startUrl = run.site.Url("page/start");
    const std::string assets = CUtils::WstringToStringUTF8(BrowserFiles::GetAssetsFolder());
    DropTarget target;
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(ShownBesideTarget(r, target));
        const auto waiting = [&r] {
            size_t count = 0;
            WithHandler(r, [&count](BrowserHandler& h, CefRefPtr<CefBrowser>) {
                count = h.GetDragDownloads().Waiting();
            });
            return count;
        };
        ASSERT_EQ(Command({"xdotool", "mousemove", "600", "400", "sleep", "0.3", "mousedown", "1"}), 0);
        EXPECT_EQ(r.Evaluate("korvex.onDragStart('" + r.site.Url("page/plan.txt") + "')"), "undefined");
        // Downloaded, then dragged while the press lasts.
        ASSERT_TRUE(r.listener.WaitFor([&] { return r.site.RequestCount("plan.txt") == 1 && waiting() == 0; }));
        EXPECT_EQ(DropOnTarget(900, 400), 0);
        EXPECT_TRUE(r.listener.WaitFor([&target] { return !target.Paths().empty(); })) << "nothing dropped";
        r.OnUiThread([&target] { target.Close(); });

        // Allowed far longer than its server takes: only the close ends it.
        WithHandler(r, [](BrowserHandler& h, CefRefPtr<CefBrowser>) { h.GetDragDownloads().SetTimeoutMs(600000); });
        ASSERT_EQ(Command({"xdotool", "mousemove", "600", "400", "sleep", "0.3", "mousedown", "1"}), 0);
        EXPECT_EQ(r.Evaluate("korvex.onDragStart('" + r.site.Url("trickle/slow.bin") + "')"), "undefined");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.site.RequestCount("slow.bin") == 1; }));
        EXPECT_EQ(r.Evaluate("document.title"), "Start") << "the window does not answer";
        EXPECT_EQ(waiting(), 1u);
        r.listener.CloseIfRunning();
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.site.TricklesEnded("slow.bin") == 1; }))
            << "the close left the download going";
        Command({"xdotool", "mouseup", "1"});
    });
    // The one file in the assets folder, under the name its download took.
    const std::vector<std::string> downloaded = KorvexTest::FileNames(assets);
    ASSERT_EQ(downloaded.size(), 1u) << "the download the close ended left its file";
    EXPECT_EQ(target.Paths(), std::vector<std::string>({assets + downloaded[0]}));
    EXPECT_EQ(KorvexTest::ReadFileBytes(assets + downloaded[0]), plan);
}

TEST(BrowserWindow, EscapeCancelsADrag)
{
    BrowserRun run;
    run.site.AddPage("start", Page("Start"));
    run.listener.startUrl = run.site.Url("page/start");
    const std::string cancelled = run.root.File("cancelled.txt");
    const std::string dropped = run.root.File("dropped.txt");
    KorvexTest::WriteFileBytes(cancelled, "cancelled");
    KorvexTest::WriteFileBytes(dropped, "dropped");
    DropTarget target;
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(ShownBesideTarget(r, target));
        // Each drag of an existing file ends over the target; the first is cancelled there.
        for (const std::string& path : {cancelled, dropped})
        {
            ASSERT_EQ(Command({"xdotool", "mousemove", "600", "400", "sleep", "0.3", "mousedown", "1"}), 0);
            EXPECT_EQ(r.Evaluate("korvex.onDragStart('" + path + "')"), "undefined");
            EXPECT_EQ(DropOnTarget(900, 400, path == cancelled), 0);
        }
        EXPECT_TRUE(r.listener.WaitFor([&target] { return !target.Paths().empty(); })) << "nothing dropped";
        r.OnUiThread([&target] { target.Close(); });
    });
    EXPECT_EQ(target.Paths(), std::vector<std::string>({dropped}));
}
