// What the page and the user do in the window: script dialogs, leaving a page that asks
// first, F5, authentication in a frame, and a pop-up that closes itself or whose close the
// bridge takes.
#include "BrowserTestSupport.h"

#include "platform/UserInterface.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
using namespace BrowserTest;

// Clicks (XTest) at the point of the first browser window.
void Click(BrowserRun& run, int x, int y)
{
    // The coordinates passed with --window count from this window's corner, not the screen's. The
    // short sleep lets the pointer's motion arrive before the button is pressed.
    const std::string window = run.WindowId();
    // No --sync: it waits for a motion that never comes when the pointer is there already.
    EXPECT_EQ(Command({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "sleep",
                       "0.2", "click", "1"}),
              0);
}

// Presses keys (XTest) with the pointer in the first browser window.
void Keys(BrowserRun& run, const std::string& keys)
{
    // Only the pointer motion names the window. The key is sent without one, which makes xdotool
    // use XTest, so the server delivers it like a real key press.
    EXPECT_EQ(Command({"xdotool", "mousemove", "--window", run.WindowId(), "20", "20", "sleep", "0.2", "key", keys}),
              0);
}

TEST(BrowserWindowEvents, AlertAndConfirmGoToTheBridge)
{
    BrowserRun run;
    // Both dialogs block the script, so the report is sent only after the alert has returned and
    // the confirm has been answered. String(true) gives the "true" expected below.
    run.site.AddPage("start", "<html><body><script>alert('hello');"
                              "var answer = confirm('sure?');"
                              "fetch('/report/confirm', {method: 'POST', body: String(answer)});"
                              "</script></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.listener.confirmAnswer = true;
    run.Run([](BrowserRun& r) { EXPECT_EQ(r.site.WaitForReport("confirm"), "true"); });
    EXPECT_EQ(run.listener.Alerts(), std::vector<std::wstring>({L"hello"}));
    EXPECT_EQ(run.listener.Confirms(), std::vector<std::wstring>({L"sure?"}));
}

TEST(BrowserWindowEvents, LeavingAGuardedPageAsksAndStaysOnNo)
{
    // The shown requests are reached through static calls and so outlive a single test; the count
    // of exactly two below relies on starting afresh.
    UserInterface::Reset();
    BrowserRun run;
    // The link spans the full width and 400 pixels of height with no margin around it, so a click
    // at 100,100 hits it. The handler asks in each of the ways engines know: preventDefault,
    // returnValue and the return value.
    run.site.AddPage("start", "<html><head><title>Guarded</title></head><body style='margin:0'>"
                              "<a href='/echo/away' style='display:block;width:100%;height:400px'>away</a><script>"
                              "window.addEventListener('beforeunload', function (e) {"
                              "  e.preventDefault(); e.returnValue = 'unsaved'; return 'unsaved'; });"
                              "</script></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Guarded"; }));
        // An Answer left as constructed serves as No; the Yes further down differs only in
        // accepted being set.
        UserInterface::Answer no;
        // The answer has to be in place before the click, since the click is what brings up the
        // question.
        UserInterface::ScriptAnswer(no);
        // A real click is used because browsers may skip the beforeunload question on a page the
        // user has never touched. It serves as that interaction and follows the link as well.
        Click(r, 100, 100);
        ASSERT_TRUE(r.listener.WaitFor([] { return !UserInterface::GetShownRequests().empty(); }))
            << "the question is asked";
        FixtureSite::Received received;
        // Proving that nothing was requested means waiting out the whole two seconds, so the
        // default timeout is not used here.
        EXPECT_FALSE(r.site.WaitForEcho("away", received, std::chrono::seconds(2))) << "No stays";
        EXPECT_EQ(r.CurrentTitle(), "Guarded");

        UserInterface::Answer yes;
        yes.accepted = true;
        UserInterface::ScriptAnswer(yes);
        // The guarded page is still there with its handler, so the same click asks again.
        Click(r, 100, 100);
        EXPECT_TRUE(r.site.WaitForEcho("away", received)) << "Yes leaves";
        const auto shown = UserInterface::GetShownRequests();
        // One question belongs to the No and one to the Yes. The size is asserted before shown[0]
        // is read.
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].kind, UserInterface::Kind::YesNoBox);
    });
}

TEST(BrowserWindowEvents, F5AndControlF5Reload)
{
    BrowserRun run;
    run.site.AddPage("counted", "<html><head><title>Counted</title></head><body>counted</body></html>");
    run.listener.startUrl = run.site.Url("page/counted");
    run.Run([](BrowserRun& r) {
        // The request count shows that the site was asked, the title that the document has
        // arrived. Both are needed before the marker is set, or it could land in the wrong
        // document.
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.site.RequestCount("counted") == 1; }));
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Counted"; }));
        // A variable on window dies with its document, so its absence later proves that a new
        // document was loaded.
        ASSERT_EQ(r.Evaluate("window.before = 1"), "1");
        Keys(r, "F5");
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.site.RequestCount("counted") == 2; })) << "F5";
        // The title was the same before: only the page's own state tells the new one.
        ASSERT_TRUE(r.WaitForEvaluation("typeof window.before + ' ' + document.readyState", "undefined complete"));
        // Pressed only once the reloaded page is complete, so the third request can be put down to
        // this key and not to the first reload.
        Keys(r, "ctrl+F5");
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.site.RequestCount("counted") == 3; })) << "Ctrl+F5";
    });
}

TEST(BrowserWindowEvents, DeclinedCredentialsOfAFrameCloseTheBrowser)
{
    BrowserRun run;
    run.site.AddAuthPage("secret", "Fixture realm", "<html><body>secret</body></html>");
    run.site.AddPage("start", "<html><body><iframe src='/auth/secret'></iframe></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.listener.credentialsAnswer = false;
    const int result = run.Run([](BrowserRun& r) {
        // The test never asks for a close: the third state, the end of the browser, has to follow
        // from the refused credentials alone.
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.listener.States().size() == 3; })) << "closed by itself";
    });
    EXPECT_EQ(result, 0);
    const auto asked = run.listener.Credentials();
    ASSERT_EQ(asked.size(), 1u);
    // The host and port come in one string, and the port is the one the site was given for this
    // run, so it is built here instead of written out.
    EXPECT_EQ(asked[0].hostAndPort, L"127.0.0.1:" + std::to_wstring(run.site.Port()));
    EXPECT_FALSE(asked[0].isProxy);
    EXPECT_EQ(asked[0].realm, L"Fixture realm");
}

TEST(BrowserWindowEvents, GivenCredentialsLoadTheFrame)
{
    BrowserRun run;
    // The report comes from script inside the protected page, so it can arrive only if the frame
    // was really loaded with the given credentials.
    run.site.AddAuthPage("secret", "Fixture realm",
                         "<html><body><script>fetch('/report/inside', {method: 'POST', body: 'in'});</script>"
                         "</body></html>");
    run.site.AddPage("start", "<html><body><iframe src='/auth/secret'></iframe></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.listener.credentialsAnswer = true;
    run.listener.user = L"user";
    run.listener.password = L"secret";
    run.Run([](BrowserRun& r) { EXPECT_EQ(r.site.WaitForReport("inside"), "in"); });
}

TEST(BrowserWindowEvents, ClosingPopUpLeavesTheLoopRunning)
{
    BrowserRun run;
    // The pop-up lives for 300 milliseconds before it closes itself, which leaves time for its
    // window to be reported.
    run.site.AddPage("popup", "<html><head><title>Popup</title></head><body><script>"
                              "setTimeout(function () { window.close(); }, 300);</script></body></html>");
    run.site.AddPage("start", "<html><head><title>Opener</title></head><body><script>"
                              "window.open('/page/popup', 'popup', 'width=300,height=200');</script></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.site.RequestCount("popup") == 1; }));
        // Reports: the opener; then the opener and the pop-up; then the opener alone.
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.listener.Windows().size() >= 4; }))
            << r.listener.Windows().size();
        // Each report adds its windows to one list: the opener at 0, opener and pop-up at 1 and 2,
        // the opener again at 3. So back() has to equal front(), and index 2 has to be the other
        // window.
        const auto windows = r.listener.Windows();
        EXPECT_EQ(windows.back().handle, windows.front().handle);
        EXPECT_NE(windows[2].handle, windows.front().handle);
        // Gives a wrongly ended loop time to show itself as state 2 in the check that follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(r.listener.States(), std::vector<int>({0, 1}));
        // An answer from the opener's script shows that the page still runs, beyond the states
        // merely lacking an end.
        EXPECT_EQ(r.Evaluate("document.title"), "Opener");
    });
}
TEST(BrowserWindowEvents, APopUpsCloseTheBridgeTakesLeavesItOpen)
{
    BrowserRun run;
    // The pop-up asks to close, then tells whether it still lives.
    run.site.AddPage("popup", "<html><head><title>Popup</title></head><body><script>"
                              "setTimeout(function () { window.close(); setTimeout(function () {"
                              "  fetch('/report/alive', {method: 'POST', body: 'yes'}); }, 500); }, 300);"
                              "</script></body></html>");
    run.site.AddPage("start", "<html><head><title>Opener</title></head><body><script>"
                              "window.open('/page/popup', 'popup', 'width=300,height=200');</script></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    // OnCloseRequested returns this value; true means that the bridge takes the close itself and
    // the window must stay.
    run.listener.closeRequestedAnswer = true;
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.listener.CloseRequests() == 1; }));
        // The pop-up asks to close at about 300 milliseconds and reports 500 later, so a report
        // can come only from a page that outlived its own close.
        EXPECT_EQ(r.site.WaitForReport("alive"), "yes");
        // Reports: the opener, then the opener and the pop-up; none since.
        EXPECT_EQ(r.listener.Windows().size(), 3u);
    });
}

} // namespace
