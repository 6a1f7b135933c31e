// The browser process's answers to the page's messages, seen from a real page: the
// cross-origin checks the page lifted, local files at the filedata address, and the
// window's stacking order as the window manager is asked for it. The messages are handed
// to the client handler on the UI thread as the page's process delivers them.
#include "BrowserTestSupport.h"

#include "BrowserHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

// Last: its macros (None, Status, Bool) would reach the headers above.
#include <X11/Xlib.h>

namespace
{
using namespace BrowserTest;

const char* const BlankPage = "<html><head><title>UI</title></head><body></body></html>";

// The offline page the tests start on, sending as if from there.
class PageFrame : public CefFrame
{
public:
    bool IsMain() override { return true; }
    int64_t GetIdentifier() override { return 1; }
    CefString GetURL() override { return "client://ui/index.html"; }
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void LoadURL(const CefString&) override {}
    void LoadRequest(CefRefPtr<CefRequest>) override {}
    void SendProcessMessage(cef_process_id_t, CefRefPtr<CefProcessMessage>) override {}
};

// Hands the message to the client handler on the UI thread; whether it was handled.
bool Deliver(BrowserRun& run, const std::string& name, const std::vector<std::string>& texts,
             const std::vector<bool>& flags = {})
{
    auto* handler = dynamic_cast<BrowserHandler*>(run.listener.Control());
    if (handler == nullptr)
        return false;
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    for (size_t i = 0; i < texts.size(); ++i)
        message->GetArgumentList()->SetString(i, texts[i]);
    for (size_t i = 0; i < flags.size(); ++i)
        message->GetArgumentList()->SetBool(i, flags[i]);
    bool handled = false;
    run.OnUiThread([&] { handled = handler->OnProcessMessageReceived(nullptr, new PageFrame(), PID_RENDERER, message); });
    return handled;
}

// Waits until the page's variable holds a text and returns it ("" after the time-out).
std::string Eventually(BrowserRun& run, const std::string& variable)
{
    std::string value;
    run.listener.WaitFor(
        [&] {
            value = run.Evaluate("typeof " + variable + " == 'string' ? " + variable + " : ''");
            return !value.empty();
        },
        std::chrono::seconds(15));
    return value;
}

void StartOnClientPage(BrowserRun& run)
{
    run.AddArchive("ui", {{"index.html", BlankPage}});
    run.listener.startUrl = "client://ui/index.html";
}

TEST(BrowserPageMessages, LiftedCrossOriginChecksLetThePageReadTheAnswer)
{
    BrowserRun run;
    StartOnClientPage(run);
    run.site.AddPage("same-origin-data", "plain answer");
    const std::string data = run.site.Url("page/same-origin-data");
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        const std::string read = "fetch('" + data + "').then(a => a.text()).then(t => window.VAR = t, e => window.VAR = 'blocked'); 1";
        r.Evaluate(std::regex_replace(read, std::regex("VAR"), "before"));
        EXPECT_EQ(Eventually(r, "before"), "blocked") << "the server sends no Access-Control-Allow-Origin";
        EXPECT_TRUE(Deliver(r, "enable_cors", {"client://ui", data}));
        r.Evaluate(std::regex_replace(read, std::regex("VAR"), "after"));
        EXPECT_EQ(Eventually(r, "after"), "plain answer");
    });
}

TEST(BrowserPageMessages, RegisteredFilesAreFetchedUntilTheNextPage)
{
    BrowserRun run;
    StartOnClientPage(run);
    KorvexTest::WriteFileBytes(run.root.File("b.txt"), "bee");
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        auto* handler = dynamic_cast<BrowserHandler*>(r.listener.Control());
        ASSERT_NE(handler, nullptr);
        uint32_t id = 0;
        r.OnUiThread([&] { id = handler->RegisterLocalFile(KorvexTest::W(r.root.File("b.txt"))); });
        EXPECT_EQ(id, 1u);
        r.Evaluate("fetch('https://filedata/0001').then(a => a.text().then(t => window.file = [a.status,"
                   " a.headers.get('Content-Type'), a.headers.get('Content-Length'), t].join(' '))); 1");
        EXPECT_EQ(Eventually(r, "file"), "200 application/octet-stream 3 bee");

        // The next page forgets the numbers.
        r.Evaluate("window.before = 1; location.reload(); 1");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.Evaluate("typeof window.before + document.title") == "undefinedUI"; }));
        r.Evaluate("fetch('https://filedata/1').then(a => window.gone = 'status ' + a.status,"
                   " e => window.gone = 'failed'); 1");
        EXPECT_EQ(Eventually(r, "gone"), "failed");
    });
}

TEST(BrowserPageMessages, AlwaysOnTopAsksTheWindowManager)
{
    BrowserRun run;
    StartOnClientPage(run);
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        // The test is the display's window manager for a moment: requests reach it.
        Display* x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
        XSelectInput(x, DefaultRootWindow(x), SubstructureRedirectMask);
        XSync(x, False);
        EXPECT_TRUE(Deliver(r, "always_on_top", {}));
        EXPECT_TRUE(Deliver(r, "always_on_top", {}, {false}));
        EXPECT_TRUE(Deliver(r, "always_on_top", {}, {true}));
        const Atom state = XInternAtom(x, "_NET_WM_STATE", False);
        const Atom above = XInternAtom(x, "_NET_WM_STATE_ABOVE", False);
        std::vector<long> actions;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (actions.size() < 2 && std::chrono::steady_clock::now() < until)
        {
            if (XPending(x) == 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            XEvent event;
            XNextEvent(x, &event);
            if (event.type != ClientMessage || event.xclient.message_type != state)
                continue;
            EXPECT_EQ(std::to_string(event.xclient.window), r.WindowId());
            EXPECT_EQ(static_cast<Atom>(event.xclient.data.l[1]), above);
            actions.push_back(event.xclient.data.l[0]);
        }
        XCloseDisplay(x);
        // Asking for the state sends nothing; false leaves the topmost state, true takes it.
        EXPECT_EQ(actions, (std::vector<long>{0, 1}));
        EXPECT_EQ(r.listener.ShowAddonCalls(), 2);
    });
}
} // namespace
