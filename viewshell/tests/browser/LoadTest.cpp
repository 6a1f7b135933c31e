// Loads of the main frame: failures lead to the offline page or an inline error page, the
// start-up watchdog, and the bridge's LoadURL before and after the browser exists.
#include "BrowserTestSupport.h"

#include "BrowserHandler.h"
#include "platform/CefTask.h"

#include <gtest/gtest.h>

namespace
{
using namespace BrowserTest;

// An offline page that reports the address it was opened with.
std::string ReportingOfflinePage(const FixtureSite& site)
{
    return "<html><head><title>Offline</title></head><body><script>fetch('" + site.Url("report/offline") +
           "', {method: 'POST', body: location.href});</script></body></html>";
}

TEST(BrowserLoad, RefusedConnectionOpensTheOfflinePageWithTheFailure)
{
    BrowserRun run;
    run.AddArchive("setting", {{"offline.html", ReportingOfflinePage(run.site)}});
    const std::string failing = "http://127.0.0.1:" + std::to_string(FreePort()) + "/x";
    run.listener.startUrl = failing;
    run.listener.software = "arch icad";
    run.Run([&failing](BrowserRun& r) {
        const std::string offline = r.site.WaitForReport("offline");
        const std::string prefix = "client://setting/offline?error=";
        ASSERT_EQ(offline.rfind(prefix, 0), 0u) << offline;
        const std::string expectedTail = "&error_code=-102&software=arch%20icad&url=http%3A%2F%2F127.0.0.1%3A" +
                                         failing.substr(17, failing.size() - 19) + "%2Fx";
        EXPECT_NE(offline.find(expectedTail), std::string::npos) << offline;
    });
}

TEST(BrowserLoad, UnknownHostIsNameNotResolved)
{
    BrowserRun run;
    run.AddArchive("setting", {{"offline.html", ReportingOfflinePage(run.site)}});
    run.listener.startUrl = "http://x.invalid/";
    run.Run([](BrowserRun& r) {
        const std::string offline = r.site.WaitForReport("offline");
        EXPECT_NE(offline.find("error_code=-105&"), std::string::npos) << offline;
    });
}

TEST(BrowserLoad, FailingOfflineAddressShowsTheInlinePageWithTheAddressAsText)
{
    BrowserRun run;
    run.AddArchive("app", {{"other.html", "<html><body>other</body></html>"}});
    run.listener.startUrl = "client://app/index.html";
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Error"; })) << r.CurrentTitle();
        const std::string text = r.Evaluate("document.body.innerText");
        EXPECT_EQ(text.rfind("Failed to load URL client://app/index.html with error ", 0), 0u) << text;
        EXPECT_NE(text.find("(-6)."), std::string::npos) << text;

        r.listener.Control()->LoadURL(L"client://app/<b>bold</b>", std::string(), std::wstring());
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.Evaluate("document.body.innerText").find("bold") != std::string::npos; }));
        EXPECT_EQ(r.Evaluate("String(document.querySelector('h2 b'))"), "null") << "the address is no markup";
    });
}

// A frame whose load fails shows the inline page in its own place; the page around it stays.
TEST(BrowserLoad, FailedFrameShowsTheInlinePageInItsPlace)
{
    BrowserRun run;
    const std::string failing = "http://127.0.0.1:" + std::to_string(FreePort()) + "/frame";
    run.site.AddPage("framed", "<html><head><title>Framed</title></head><body style='margin:0'>"
                               "<iframe src='" + failing + "' style='border:0;width:100%;height:300px'></iframe>"
                               "<p>around the frame</p></body></html>");
    run.listener.startUrl = run.site.Url("page/framed");
    run.Run([&failing](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Framed"; }));
        // The text a user copies from the frame.
        std::string text;
        EXPECT_TRUE(r.listener.WaitFor([&] {
            text = WindowText(r.WindowId(), 20, 20);
            return text.find("Failed to load URL") != std::string::npos;
        })) << text;
        EXPECT_EQ(text.rfind("Failed to load URL " + failing + " with error ", 0), 0u) << text;
        EXPECT_NE(text.find("(-102)."), std::string::npos) << text;
        EXPECT_EQ(r.CurrentUrl(), r.site.Url("page/framed")) << "the page stays";
        EXPECT_EQ(r.Evaluate("document.body.innerText.trim()"), "around the frame");
    });
}

TEST(BrowserLoad, OfflineArchivesServeSecureContextsThatKnowTheBrowser)
{
    BrowserRun run;
    run.AddArchive("ui", {{"index.html", "<html><head><title>UI</title></head><body>"
                                         "<script>window.korvex = 1; korvex.isCef = false;"
                                         "document.title = 'UI ' + window.isSecureContext + ' ' + korvex.isCef;"
                                         "</script>"
                                         "</body></html>"}});
    run.listener.startUrl = "client://ui/index.html";
    run.Run([](BrowserRun& r) {
        // A secure context; korvex.isCef stays true whatever the page assigns.
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI true true"; })) << r.CurrentTitle();
    });
}

TEST(BrowserLoad, WatchdogSwitchesToSoftwareRenderingWhenNoLoadEnds)
{
    BrowserRun run;
    // The first page is one the site never answers while the test runs: no load can end,
    // however the loads and the watchdog take turns.
    run.site.AddSlowPage("held", "<html><body>late</body></html>", std::chrono::hours(1));
    run.site.AddPage("start", "<html><body>start</body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    const std::string held = run.site.Url("slow/held");
    run.listener.onControl = [held](BrowserControl* control) {
        auto* handler = static_cast<BrowserHandler*>(control);
        handler->SetFirstPageAddress(held);
        handler->SetWatchdogDelay(0);
    };
    const int result = run.Run([](BrowserRun& r) {
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.listener.States().size() == 3; })) << "closed by the watchdog";
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(run.listener.States(), std::vector<int>({0, 1, 2}));
    EXPECT_EQ(run.GetConfig("software_renderer"), "1");
    EXPECT_EQ(run.site.RequestCount("start"), 0) << "the start address waits for the first page";
}

TEST(BrowserLoad, NormalStartNeverTripsTheWatchdog)
{
    BrowserRun run;
    run.site.AddPage("start", "<html><head><title>Up</title></head><body>up</body></html>");
    run.site.AddPage("next", "<html><head><title>Next</title></head><body>next</body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    // However long the start takes here, its own watchdogs look only after the test.
    run.listener.onControl = [](BrowserControl* control) {
        static_cast<BrowserHandler*>(control)->SetWatchdogDelay(3600 * 1000);
    };
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Up"; }));
        // The start's loads have ended; a watchdog that looks at once from now on finds that.
        // The next load's watchdog is queued on the UI thread when that load starts, before
        // its title shows: the tasks queued after it run after it.
        r.OnUiThread([&r] { static_cast<BrowserHandler*>(r.listener.Control())->SetWatchdogDelay(0); });
        r.listener.Control()->LoadURL(KorvexTest::W(r.site.Url("page/next")), std::string(), std::wstring());
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Next"; }));
        r.OnUiThread([] {});
        EXPECT_EQ(r.GetConfig("software_renderer"), "");
        EXPECT_EQ(r.listener.States(), std::vector<int>({0, 1}));
        EXPECT_EQ(r.CurrentTitle(), "Next") << "the browser stays";
    });
    EXPECT_EQ(run.GetConfig("software_renderer"), "");
}

TEST(BrowserLoad, OnlyTheLastLoadBeforeTheBrowserGoesOutAndAsGet)
{
    BrowserRun run;
    run.site.AddPage("start", "<html><body>start</body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    const std::wstring first = KorvexTest::W(run.site.Url("echo/first"));
    const std::wstring second = KorvexTest::W(run.site.Url("echo/second"));
    // Queued on the UI thread before the browser is made: both loads find no browser.
    run.listener.onControl = [first, second](BrowserControl* control) {
        CefPostTask(TID_UI, CefCreateClosureTask([control, first, second] {
                        control->LoadURL(first, std::string(), std::wstring());
                        control->LoadURL(second, "a=1", L"application/x-www-form-urlencoded");
                    }));
    };
    run.Run([](BrowserRun& r) {
        FixtureSite::Received received;
        ASSERT_TRUE(r.site.WaitForEcho("second", received));
        EXPECT_EQ(received.method, "GET");
        EXPECT_EQ(received.body, "");
        EXPECT_FALSE(r.site.WaitForEcho("first", received, std::chrono::seconds(1)));
        EXPECT_EQ(r.site.RequestCount("start"), 0);
    });
}

TEST(BrowserLoad, FormPostOnARunningBrowserArrivesAtOnce)
{
    BrowserRun run;
    run.site.AddPage("start", "<html><head><title>Ready</title></head><body>ready</body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Ready"; }));
        r.listener.Control()->LoadURL(KorvexTest::W(r.site.Url("echo/posted")), "a=1&b=two+words&c=%26%3D",
                                      L"application/x-www-form-urlencoded");
        FixtureSite::Received received;
        ASSERT_TRUE(r.site.WaitForEcho("posted", received));
        EXPECT_EQ(received.method, "POST");
        EXPECT_EQ(received.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(received.body, "a=1&b=two+words&c=%26%3D");
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "echoed"; }));
    });
}
} // namespace
