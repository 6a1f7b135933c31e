// The browser process's answers to the page's messages, driven by real pages through their
// "korvex" object: the cross-origin checks the page lifted, the folder picker with its
// listing and the files it numbers for the filedata address, assets, the add-on's server
// address and token, a configuration reload, and the window's stacking order as the window
// manager is asked for it.
#include "BrowserTestSupport.h"

#include "BrowserFiles.h"
#include "BrowserHandler.h"

#include "CUtils.h"
#include "Network/URI.h"
#include "platform/UserInterface.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

// Last: its macros (None, Status, Bool) would reach the headers above.
#include <X11/Xlib.h>

namespace
{
using namespace BrowserTest;

const char* const BlankPage = "<html><head><title>UI</title></head><body></body></html>";

// Waits until the page's variable holds a text and returns it ("" after the time-out).
std::string Eventually(BrowserRun& run, const std::string& variable)
{
    std::string value;
    run.listener.WaitFor(
        [&] {
            value = run.Evaluate("typeof " + variable + " == 'string' ? " + variable + " : ''");
            return !value.empty();
        });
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
        EXPECT_EQ(r.Evaluate("korvex.disableCors(location.href, ['" + data + "'])"), "true");
        r.Evaluate(std::regex_replace(read, std::regex("VAR"), "after"));
        EXPECT_EQ(Eventually(r, "after"), "plain answer");
    });
}

// A script that reads the address by fetch and by XMLHttpRequest and posts
// {"fetch": ..., "xhr": ...} (the text read, or "blocked") to the report address.
std::string ReadBothWays(const std::string& address, const std::string& report)
{
    return "const out = {};"
           "const byFetch = fetch('" + address + "').then(r => r.text()).then(t => out.fetch = t, () => out.fetch = 'blocked');"
           "const byXhr = new Promise(done => { const x = new XMLHttpRequest(); x.open('GET', '" + address + "');"
           "  x.onload = () => { out.xhr = x.responseText; done(); }; x.onerror = () => { out.xhr = 'blocked'; done(); };"
           "  x.send(); });"
           "Promise.all([byFetch, byXhr]).then(() => fetch('" + report + "', {method: 'POST',"
           "  body: JSON.stringify({fetch: out.fetch, xhr: out.xhr})}));";
}

TEST(BrowserPageMessages, LiftedChecksHoldOnlyForTheAdmittedPageThatLiftedThem)
{
    BrowserRun run;
    // The secret lies on an origin of its own that sends no cross-origin header; the
    // stranger's pages come from the fixture site, whose origin is not admitted.
    FixtureSite secretSite;
    secretSite.AddPage("same-origin-secret", "the secret");
    const std::string secret = secretSite.Url("page/same-origin-secret");
    // The stranger also asks for the secret under the browser's own relay address, as if the
    // web process had rewritten the request of the admitted page.
    const std::string crafted = "viewshell-request://request/?type=13&main=0&document=client%3A%2F%2Fui%2F&url=" +
                                URI::UrlEncode(secret, false);
    for (const char* stranger : {"framed", "top"})
    {
        run.site.AddPage(std::string("stranger-") + stranger,
                         "<html><body><script>" + ReadBothWays(secret, run.site.Url(std::string("report/") + stranger)) +
                             "fetch('" + crafted + "').then(r => r.text()).then(t => t, () => 'blocked').then(t =>"
                             " fetch('" + run.site.Url(std::string("report/crafted-") + stranger) +
                             "', {method: 'POST', body: t}));</script></body></html>");
    }
    // The admitted page lifts the checks and reads at once, in the same turn of its script,
    // then frames the stranger.
    run.AddArchive("ui", {{"index.html",
                           "<html><head><title>UI</title></head><body><script>"
                           "korvex.disableCors(location.href, ['" + secret + "']);" +
                               ReadBothWays(secret, run.site.Url("report/admitted")) +
                               "const frame = document.createElement('iframe');"
                               "frame.src = '" + run.site.Url("page/stranger-framed") + "';"
                               "document.body.appendChild(frame);"
                               "</script></body></html>"}});
    run.listener.startUrl = "client://ui/index.html";
    run.Run([&](BrowserRun& r) {
        EXPECT_EQ(r.site.WaitForReport("admitted"), "{\"fetch\":\"the secret\",\"xhr\":\"the secret\"}");
        EXPECT_EQ(r.site.WaitForReport("framed"), "{\"fetch\":\"blocked\",\"xhr\":\"blocked\"}")
            << "a frame of another origin in the admitted page";
        EXPECT_EQ(r.site.WaitForReport("crafted-framed"), "blocked");
        r.Evaluate("location.href = '" + r.site.Url("page/stranger-top") + "'; 1");
        EXPECT_EQ(r.site.WaitForReport("top"), "{\"fetch\":\"blocked\",\"xhr\":\"blocked\"}")
            << "the stranger's page in the window";
        EXPECT_EQ(r.site.WaitForReport("crafted-top"), "blocked");
    });
}

TEST(BrowserPageMessages, RegisteredFilesAreFetchedUntilTheNextPage)
{
    BrowserRun run;
    StartOnClientPage(run);
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        r.Evaluate("korvex.asset(d => window.id = String(d.data), 'b.txt', 'bee'); 1");
        const std::string id = Eventually(r, "id");
        ASSERT_FALSE(id.empty());
        // Read with leading zeros, as a decimal number.
        r.Evaluate("fetch('https://filedata/000" + id + "').then(a => a.text().then(t => window.file = [a.status,"
                   " a.headers.get('Content-Type'), a.headers.get('Content-Length'), t].join(' '))); 1");
        EXPECT_EQ(Eventually(r, "file"), "200 application/octet-stream 3 bee");

        // The next page forgets the numbers.
        r.Evaluate("window.before = 1; location.reload(); 1");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.Evaluate("typeof window.before + document.title") == "undefinedUI"; }));
        r.Evaluate("fetch('https://filedata/" + id + "').then(a => window.gone = 'status ' + a.status,"
                   " e => window.gone = 'failed'); 1");
        EXPECT_EQ(Eventually(r, "gone"), "failed");
    });
}

// The page opens a pop-up whose page loads, and loads another: the number the opener's page
// was given for its file still serves it (a browser's load forgets only its own numbers).
TEST(BrowserPageMessages, APopupsLoadsLeaveItsOpenersFileNumbers)
{
    BrowserRun run;
    run.AddArchive("ui", {{"index.html", BlankPage},
                          {"popup.html", "<html><head><title>Popup</title></head><body><script>"
                                         "addEventListener('load', () => location.href = 'popup-next.html');"
                                         "</script></body></html>"},
                          {"popup-next.html", "<html><head><title>Popup next</title></head><body><script>"
                                              "addEventListener('load', () => opener.popupLoaded = 'yes');"
                                              "</script></body></html>"}});
    run.listener.startUrl = "client://ui/index.html";
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        r.Evaluate("korvex.asset(d => window.id = String(d.data), 'b.txt', 'bee'); 1");
        const std::string id = Eventually(r, "id");
        ASSERT_FALSE(id.empty());
        r.Evaluate("window.open('popup.html', 'popup', 'width=300,height=200'); 1");
        ASSERT_EQ(Eventually(r, "popupLoaded"), "yes");
        r.Evaluate("fetch('https://filedata/" + id + "').then(a => a.text().then(t => window.file = a.status + ' ' + t),"
                   " e => window.file = 'failed'); 1");
        EXPECT_EQ(Eventually(r, "file"), "200 bee");
    });
}

// The admitted page frames a page of another origin (without the API) that knows the number of
// the page's file: it reads nothing, by fetch or by XMLHttpRequest, while the page itself does.
TEST(BrowserPageMessages, LocalFilesAreReadOnlyByThePageTheyWereHandedTo)
{
    BrowserRun run;
    run.site.AddPage("stranger", "<html><body><script>const id = location.search.substring(1);" +
                                     ReadBothWays("https://filedata/' + id + '", run.site.Url("report/stranger")) +
                                     "</script></body></html>");
    StartOnClientPage(run);
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        r.Evaluate("korvex.asset(d => {" + ReadBothWays("https://filedata/' + d.data + '", r.site.Url("report/own")) +
                   "  const frame = document.createElement('iframe');"
                   "  frame.src = '" + r.site.Url("page/stranger") + "?' + d.data;"
                   "  document.body.appendChild(frame);"
                   "}, 'secret.txt', 'SECRET'); 1");
        EXPECT_EQ(r.site.WaitForReport("own"), "{\"fetch\":\"SECRET\",\"xhr\":\"SECRET\"}");
        EXPECT_EQ(r.site.WaitForReport("stranger"), "{\"fetch\":\"blocked\",\"xhr\":\"blocked\"}");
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
        EXPECT_EQ(r.Evaluate("korvex.always_on_top()"), "false");
        EXPECT_EQ(r.Evaluate("korvex.always_on_top(false)"), "true");
        EXPECT_EQ(r.Evaluate("korvex.always_on_top(true)"), "true");
        EXPECT_EQ(r.Evaluate("korvex.always_on_top()"), "true") << "the page's own last state";
        const Atom state = XInternAtom(x, "_NET_WM_STATE", False);
        const Atom above = XInternAtom(x, "_NET_WM_STATE_ABOVE", False);
        std::vector<long> actions;
        const auto until = std::chrono::steady_clock::now() + StepTimeout;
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
TEST(BrowserPageMessages, PickedFolderIsListedAndItsFilesFetched)
{
    BrowserRun run;
    StartOnClientPage(run);
    const std::string picked = run.root.File("picked");
    CUtils::CreateDirectories(KorvexTest::W(picked + "/sub"), false);
    KorvexTest::WriteFileBytes(picked + "/a.txt", "alpha");
    KorvexTest::WriteFileBytes(picked + "/b.txt", "bee");
    KorvexTest::WriteFileBytes(picked + "/sub/c.txt", "sea");
    // Names that are no UTF-8: shown with U+FFFD, reached by their real names.
    ASSERT_EQ(::mkdir((picked + "/\xfe").c_str(), 0700), 0);
    KorvexTest::WriteFileBytes(picked + "/\xff.bin", "ff");
    KorvexTest::WriteFileBytes(picked + "/\xfe/inner.txt", "inner");
    UserInterface::Reset();
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        r.Evaluate("korvex.showDirectoryPicker(v => window.cancelled = String(v), 'Pick a folder'); 1");
        EXPECT_EQ(Eventually(r, "cancelled"), "false");

        UserInterface::Answer answer;
        answer.accepted = true;
        answer.path = KorvexTest::W(picked);
        UserInterface::ScriptAnswer(answer);
        // Each entry as it comes; the empty last answer ends the listing, and then every
        // listed file is read back through its number. listed[key]: the folders ("name/") and
        // files ("name=content") sorted.
        r.Evaluate(R"(window.listed = {}; window.folders = [];
            window.list = (key, dirAsync, recursive) => {
                const entries = [];
                dirAsync(entry => {
                    if (entry.name !== undefined) { entries.push(entry); return; }
                    if (key == 'top') window.folders = entries.filter(e => e.type == 'dir');
                    Promise.all(entries.filter(e => e.type == 'file').map(e =>
                        fetch('https://filedata/' + e.data).then(a => a.text()).then(t => e.name + '=' + t)))
                        .then(files => listed[key] = entries.filter(e => e.type == 'dir').map(e => e.name + '/')
                            .concat(files).sort().join(' '));
                }, recursive);
            };
            korvex.showDirectoryPicker(folder => {
                window.path = folder.path;
                list('top', (done, recursive) => folder.dirAsync(done, recursive), false);
                list('all', (done, recursive) => folder.dirAsync(done, recursive), true);
            }, 'Pick a folder'); 1)");
        EXPECT_EQ(Eventually(r, "path"), picked + "/");
        const std::string replaced = "\xef\xbf\xbd"; // U+FFFD
        EXPECT_EQ(Eventually(r, "listed.top"),
                  "a.txt=alpha b.txt=bee sub/ " + replaced + ".bin=ff " + replaced + "/");
        EXPECT_EQ(Eventually(r, "listed.all"), "a.txt=alpha b.txt=bee sub/ sub\\c.txt=sea " + replaced +
                                                   ".bin=ff " + replaced + "/ " + replaced +
                                                   "\\inner.txt=inner");
        // The folder's own listing function lists it.
        r.Evaluate("list('inner', (done, recursive) => folders.find(f => f.name == '\\ufffd')"
                   ".dirAsync(done, recursive), false); 1");
        EXPECT_EQ(Eventually(r, "listed.inner"), "inner.txt=inner");
        const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].kind, UserInterface::Kind::DirectoryPicker);
        EXPECT_EQ(shown[1].text, L"Pick a folder");

        // An asset is written under the program data and numbered like a listed file.
        r.Evaluate("korvex.asset(d => fetch('https://filedata/' + d.data).then(a => a.text())"
                   ".then(t => window.asset = [d.type, d.size, t].join(' ')), 'notes.txt', 'xyz'); 1");
        EXPECT_EQ(Eventually(r, "asset"), "file 3 xyz");
        EXPECT_EQ(KorvexTest::ReadFileBytes(KorvexTest::N(CUtils::GetProgramDataKorvexPath()) + "/Assets/notes.txt"),
                  "xyz");
        r.Evaluate("korvex.asset(d => window.refused = d, '..', 'x'); 1");
        EXPECT_EQ(Eventually(r, "refused"), "Failed to write asset data to file: ..");
    });
}

TEST(BrowserPageMessages, ServerPagesReachTheAddonAndReloadTheStartPage)
{
    BrowserRun run;
    run.site.AddPage("start", BlankPage);
    run.listener.startUrl = run.site.Url("page/start");
    // The site stands in for the add-on's server, whose pages may use the API.
    run.listener.serverUrl = run.site.Url("");
    run.listener.accessToken = "token-7";
    run.listener.configReloadAnswer = true;
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        r.Evaluate("korvex.addon_api_config(c => fetch(c.server + 'echo/api', {method: 'POST', body: 'ask',"
                   " headers: {'X-Korvex-Access-Token': c.token}}).then(a => window.api = c.server + ' ' + a.status)); 1");
        FixtureSite::Received received;
        ASSERT_TRUE(r.site.WaitForEcho("api", received));
        EXPECT_EQ(received.accessToken, "token-7");
        EXPECT_EQ(received.body, "ask");
        EXPECT_EQ(Eventually(r, "api"), r.site.Url("") + " 200");

        // A reload that asks for the start page loads it again.
        ASSERT_EQ(r.site.RequestCount("start"), 1);
        r.Evaluate("window.before = 1; korvex.config('reload', v => window.reloaded = String(v), true); 1");
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.site.RequestCount("start") == 2; }));
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.Evaluate("typeof window.before + document.title") == "undefinedUI"; }));
        EXPECT_EQ(r.listener.ConfigReloads(), 1);
    });
}
} // namespace

// An asset that is no regular file (a FIFO, a folder) is refused at once and the browser
// keeps answering; a callback's exception reaches window.onerror while the page goes on; a
// text cut by a lone surrogate is refused with nothing written.
TEST(BrowserPageMessages, FifosFoldersAndThrowingCallbacksLeaveThePageAnswered)
{
    BrowserRun run;
    StartOnClientPage(run);
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        const std::string assets = KorvexTest::N(BrowserFiles::GetAssetsFolder());
        std::filesystem::create_directories(assets + "folder");
        ASSERT_EQ(::mkfifo((assets + "pipe").c_str(), 0600), 0);
        r.Evaluate("window.got = [];"
                   "for (const name of ['pipe', 'folder'])"
                   "  korvex.asset(d => { got.push(name + ':' + d.type);"
                   "    if (got.length == 2) window.both = got.join(); }, name); 1");
        EXPECT_EQ(Eventually(r, "both"), "pipe:missing,folder:missing");
        r.Evaluate("korvex.asset(d => fetch('https://filedata/' + d.data).then(a => a.text())"
                   ".then(t => window.written = t), 'after.txt', 'still'); 1");
        EXPECT_EQ(Eventually(r, "written"), "still");
        EXPECT_EQ(r.Evaluate("(() => { try { korvex.asset(() => 0, 'cut.txt', 'ab\\uD800cd'); return 'taken'; }"
                             " catch (e) { return e.message; } })()"),
                  "The content holds half of a character (an unpaired surrogate)");
        EXPECT_FALSE(std::filesystem::exists(assets + "cut.txt"));

        r.Evaluate("window.onerror = (message, source, line, column, error) => {"
                   "  window.reported = String(error && error.message); };"
                   "korvex.isJavaInstalled(() => { throw new Error('boom'); });"
                   "korvex.isJavaInstalled(() => window.second = 'ran'); 1");
        EXPECT_EQ(Eventually(r, "second"), "ran");
        EXPECT_EQ(Eventually(r, "reported"), "boom");
    });
}
