/*
 * Gives the browser tests a local web site with scripted answers, a run of the browser inside the
 * test process, and helpers that look at its windows from outside. A driver function steers the
 * browser from a thread of its own while StartViewshell holds the calling thread; it reaches the
 * page through tasks posted to the UI thread and waits for their results. The site's request
 * handler and the test share maps under one mutex, and one condition variable announces reports,
 * echoes, exports, ended trickles and releases. A BrowserRun points process-wide paths into its
 * own root folder, so it has to exist before the browser starts and until the engine's processes
 * have ended. The display helpers run programs such as xprop, xwininfo and xdotool and read what
 * they print.
 */
#include "BrowserTestSupport.h"
#include "KorvexBuiltPaths.h"

#include "CUtils.h"
#include "Config.h"
#include "platform/CefApp.h"
#include "platform/CefTask.h"
#include "platform/UserFolders.h"
#include "zip/ZipFile.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace BrowserTest
{
namespace
{
// One limit for the whole process: the first BrowserRun starts the clock, and later ones neither
// restart nor extend it. The thread is detached because nobody waits for it; when the tests finish
// in time it simply ends with the process.
void StartProcessWatchdog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            std::this_thread::sleep_for(ProcessTimeLimit);
            // What the test found so far is shown with the reason it ends.
            std::fflush(stdout);
            std::fprintf(stderr, "The browser test did not finish in time.\n");
            // _Exit runs no destructors and no exit handlers, which could wait for the very thread
            // that hangs. It does not flush the streams either, hence the flush of stdout above.
            std::_Exit(3);
        }).detach();
    });
}

// Finds a web view that is the direct child of a toplevel window; one nested deeper is not found.
// GTK belongs to the UI thread, so this is called inside posted tasks. The result is borrowed: no
// reference is taken for the caller, who uses it within the same task and doesn't unref it. Null
// when there is no such window.
WebKitWebView* FirstView()
{
    WebKitWebView* found = nullptr;
    GListModel* windows = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(windows) && found == nullptr; ++i)
    {
        auto* window = GTK_WINDOW(g_list_model_get_item(windows, i));
        GtkWidget* child = gtk_window_get_child(window);
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child))
            found = WEBKIT_WEB_VIEW(child);
        // g_list_model_get_item hands over a reference of our own, which has to be given back
        // whether or not the window matched.
        g_object_unref(window);
    }
    return found;
}
} // namespace

// ---- FixtureSite -------------------------------------------------------------------------

FixtureSite::FixtureSite()
{
    // The first part of the path picks the branch in HandleRequest, so a new kind of answer needs
    // both a prefix here and a branch there. All are registered before the server starts.
    for (const wchar_t* prefix : {L"page", L"slow", L"trickle", L"auth", L"report", L"echo", L"export"})
        m_server.RegisterRequestHandler(*this, std::wstring(prefix) + L"/(name*)");
    m_server.StartServer(true, 0, 0);
    // Known only once the server has started; Url() builds its addresses from it.
    m_port = m_server.GetPorts().at(0);
}

FixtureSite::~FixtureSite()
{
    // Set before the server is stopped: the wait of a slow page, the stall of a trickle and the
    // trickle's loop all look at this flag and end early instead of running out their times.
    m_stopping = true;
    m_changed.notify_all();
    m_server.StopServer();
}

void FixtureSite::AddPage(const std::string& name, const std::string& html)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pages[name] = html;
}

// Sent as it stands in Set-Cookie, with answers from AddPage's pages only: redirects and the other
// kinds ignore it. It may be set before or after the page itself.
void FixtureSite::SetPageCookie(const std::string& name, const std::string& cookie)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pageCookies[name] = cookie;
}

void FixtureSite::AddSlowPage(const std::string& name, const std::string& html, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slowPages[name] = {html, delay};
}

// Lasts for the life of the site: slow pages asked for later are answered at once, and a trickle's
// stall is skipped too.
void FixtureSite::ReleaseSlowPages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slowReleased = true;
    m_changed.notify_all();
}

void FixtureSite::AddAuthPage(const std::string& name, const std::string& realm, const std::string& html)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_authPages[name] = {realm, html};
}

// The answer's method is the one the export accepts; a request with another gets a 405, but is
// recorded all the same.
void FixtureSite::AddExport(const std::string& name, const Export& answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exports[name] = answer;
}

// One entry per request in order of arrival, the method, a space and the body, such as "POST a=1".
// Requests refused for their method are among them. A name never asked for gives an empty list.
std::vector<std::string> FixtureSite::ExportRequests(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exportRequests[name];
}

void FixtureSite::AddRedirect(const std::string& name, const std::string& location)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_redirects[name] = location;
}

// The content goes out in at most the given number of pieces, with the pause before each one. The
// number of pieces is a divisor and must be above zero. Adding a name again drops its gate, so
// SetTrickleGate comes after this call.
void FixtureSite::AddTricklePage(const std::string& name, const std::string& content, int pieces,
                                 std::chrono::milliseconds pause, int stallBefore, std::chrono::milliseconds stall)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trickles[name] = Trickle{content, pieces, pause, stallBefore, stall, nullptr};
}

// The gate is asked before each piece with the number of bytes already sent; false cuts the answer
// there. The page must have been added, otherwise at() throws. A request already being answered
// works on its own copy and doesn't see a gate set later.
void FixtureSite::SetTrickleGate(const std::string& name, std::function<bool(size_t sent)> gate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trickles.at(name).gate = std::move(gate);
}

std::string FixtureSite::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + path;
}

// Each branch takes what it needs under the mutex, then unlocks before it answers, so a slow
// client holds up neither the test nor other requests. Where the test may be waiting for what
// arrived, the waiters are notified before the answer is sent. A name that was not added for its
// kind matches no branch and falls through to the 404 at the end.
void FixtureSite::HandleRequest(HTTPRequest& request)
{
    // The route leaves its prefix as the path and the rest as the parameter "name".
    const std::string kind = CUtils::WstringToStringUTF8(request.GetURI().GetLocalPart());
    std::wstring rest;
    request.GetURI().GetParameter(L"name", rest);
    const std::string name = CUtils::WstringToStringUTF8(rest);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (kind == "page" && m_pages.count(name) != 0)
    {
        ++m_counts[name];
        const std::string html = m_pages[name];
        const auto cookie = m_pageCookies.find(name);
        if (cookie != m_pageCookies.end())
            request.AddResponseHeader("Set-Cookie", cookie->second);
        lock.unlock();
        // rfind with position 0 only looks at the start of the name, so "same-origin-a" turns
        // cross-origin requests off while "my-same-origin-a" leaves them on.
        request.SetAllowCrossRequest(name.rfind("same-origin-", 0) != 0);
        request.RespondHttp(html, 200, "text/html; charset=utf-8", "OK");
        return;
    }
    // Reached only if no page has this name: a page added under the same name wins over the
    // redirect.
    if (kind == "page" && m_redirects.count(name) != 0)
    {
        ++m_counts[name];
        const std::string location = m_redirects[name];
        lock.unlock();
        request.AddResponseHeader("Location", location);
        request.RespondHttp("moved", 302, "text/plain", "Found");
        return;
    }
    if (kind == "slow" && m_slowPages.count(name) != 0)
    {
        // A copy, because the wait below gives up the mutex and the test may replace the entry
        // meanwhile.
        const auto page = m_slowPages[name];
        // The delay is an upper limit: the answer goes out when it has passed, or sooner once the
        // slow pages are released or the site stops.
        m_changed.wait_for(lock, page.second, [this] { return m_stopping.load() || m_slowReleased; });
        lock.unlock();
        request.RespondHttp(page.first, 200, "text/html; charset=utf-8", "OK");
        return;
    }
    if (kind == "trickle" && m_trickles.count(name) != 0)
    {
        ++m_counts[name];
        const Trickle trickle = m_trickles[name];
        lock.unlock();
        // Counted however the answer ends (a write to a client that is gone throws).
        struct Ended
        {
            // References suffice here: the object is a local of HandleRequest and is destroyed
            // before the name. It is declared ahead of the body stream, so the stream is destroyed
            // first and the count goes up after that.
            FixtureSite& site;
            const std::string& name;
            ~Ended()
            {
                {
                    std::lock_guard<std::mutex> ended(site.m_mutex);
                    ++site.m_tricklesEnded[name];
                }
                // Notified after the inner block has released the mutex, so a woken waiter doesn't
                // run straight into it.
                site.m_changed.notify_all();
            }
        } ended{*this, name};
        request.AddResponseHeader("Content-Type", "text/plain");
        std::unique_ptr<HTTPRequest::HTTPRequestOutputStream> body(request.RespondDelayed(200, "OK"));
        // Rounded up, so the last piece may be shorter and there may be fewer pieces than asked
        // for. 10 bytes in 4 pieces: (10 + 3) / 4 = 3, sent as 3, 3, 3 and 1. 10 bytes in 6
        // pieces: (10 + 5) / 6 = 2, sent as 5 pieces of 2.
        const size_t piece = (trickle.content.size() + trickle.pieces - 1) / trickle.pieces;
        int number = 0;
        for (size_t at = 0; at < trickle.content.size() && !m_stopping; at += piece, ++number)
        {
            std::this_thread::sleep_for(trickle.pause);
            // Pieces count from 0: with stallBefore 2 the answer stalls once two pieces are out. A
            // number below zero or beyond the last piece means no stall.
            if (number == trickle.stallBefore)
            {
                std::unique_lock<std::mutex> stalling(m_mutex);
                m_changed.wait_for(stalling, trickle.stall, [this] { return m_stopping.load() || m_slowReleased; });
            }
            // Called without the mutex held, so a gate may itself ask the site, for instance for
            // its counts or reports.
            if (trickle.gate && !trickle.gate(at))
            {
                body->Cut();
                return;
            }
            const std::string part = trickle.content.substr(at, piece);
            body->Write(part.data(), part.size());
            body->Flush();
        }
        body->Close();
        return;
    }
    if (kind == "auth" && m_authPages.count(name) != 0)
    {
        // The browser is expected to ask twice: without credentials it gets the 401 that names the
        // realm, and with them the page. The credentials are recorded for AuthorizationOf and not
        // compared with anything, so a test checks them itself.
        const auto page = m_authPages[name];
        const std::string authorization = request.GetHeaders().GetHeader("Authorization");
        if (!authorization.empty())
            m_authorizations[name] = authorization;
        lock.unlock();
        if (authorization.empty())
        {
            request.AddResponseHeader("WWW-Authenticate", "Basic realm=\"" + page.first + "\"");
            request.RespondHttp("<html><body>denied</body></html>", 401, "text/html", "Unauthorized");
            return;
        }
        request.RespondHttp(page.second, 200, "text/html; charset=utf-8", "OK");
        return;
    }
    if (kind == "export" && m_exports.count(name) != 0)
    {
        const Export answer = m_exports[name];
        // Recorded before the method is checked, so that a test can see a request made with the
        // wrong method.
        m_exportRequests[name].push_back(request.GetMethod() + " " + request.GetBody());
        lock.unlock();
        m_changed.notify_all();
        if (request.GetMethod() != answer.method)
        {
            request.AddResponseHeader("Allow", answer.method);
            request.RespondHttp("only " + answer.method, 405, "text/plain", "Method Not Allowed");
            return;
        }
        if (!answer.disposition.empty())
            request.AddResponseHeader("Content-Disposition", answer.disposition);
        request.RespondHttp(answer.content, 200, answer.contentType, "OK");
        return;
    }
    // Needs no page added beforehand: any name is accepted, and a later report under the same name
    // replaces the earlier one.
    if (kind == "report")
    {
        m_reports[name] = request.GetBody();
        lock.unlock();
        m_changed.notify_all();
        // Lets a script from another origin, such as an offline page, read the answer.
        request.AddResponseHeader("Access-Control-Allow-Origin", "*");
        request.RespondHttp("ok", 200, "text/plain", "OK");
        return;
    }
    if (kind == "echo")
    {
        m_echoes[name] = Received{request.GetMethod(), request.GetHeaders().GetHeader("Content-Type"), request.GetBody(),
                                  request.GetHeaders().GetHeader("X-Korvex-Access-Token")};
        lock.unlock();
        m_changed.notify_all();
        request.RespondHttp("<html><head><title>echoed</title></head><body>echoed</body></html>", 200,
                            "text/html", "OK");
        return;
    }
    lock.unlock();
    request.RespondHttp("not here", 404, "text/plain", "Not Found");
}

std::string FixtureSite::AuthorizationOf(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_authorizations[name];
}

// Pages, redirects and trickles share one count per name. Slow, auth, export, report and echo
// requests are not counted.
int FixtureSite::RequestCount(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts[name];
}

// Counts finished, cut and failed answers alike. Compared with RequestCount it tells whether an
// answer is still under way.
int FixtureSite::TricklesEnded(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tricklesEnded[name];
}

// Returns at once if the report is already there, and does not use it up: a second call gets the
// same text. An empty result means either no report in time or a report with an empty body;
// HasReport tells them apart.
std::string FixtureSite::WaitForReport(const std::string& name, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_reports.count(name) != 0; });
    auto found = m_reports.find(name);
    return found != m_reports.end() ? found->second : std::string();
}

bool FixtureSite::HasReport(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.count(name) != 0;
}

// On a timeout the caller's object is left as it was. Like a report, an echo stays after it is
// read, so a second request of the same name needs care: this returns at once with whatever
// arrived last.
bool FixtureSite::WaitForEcho(const std::string& name, Received& received, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_echoes.count(name) != 0; }))
        return false;
    received = m_echoes[name];
    return true;
}

// ---- BrowserRun --------------------------------------------------------------------------

BrowserRun::BrowserRun() : m_childrenBefore(KorvexTest::RunningChildren())
{
    // The member initializer has already noted the running children, before this run starts
    // anything; the destructor hands that list to EndChildren.
    StartProcessWatchdog();
    CUtils::SetSystemProgramDataPath(KorvexTest::W(root.Path()));
    CUtils::SetUserKeyFolder(KorvexTest::W(root.Path() + "/keys"));
    KorvexTest::WriteFileBytes(root.File("config.ini"), "[Zentrak]\n");
    Config_Default::Initialize(KorvexTest::W(root.File("config.ini")));
    CefEngine::SetExtensionLibrary(VIEWSHELL_LIBRARY);
    // The offline archives lie beside the library, in a folder of the run's own.
    CUtils::CreateDirectories(KorvexTest::W(root.File("module")), false);
    // Only the folder of this path is put in place here, no library file. AddArchive writes into
    // the same folder, which is why both name "module".
    CUtils::SetModuleFilePath(KorvexTest::W(root.File("module/libKorvex_Common.so")));
    listener.cachePath = root.File("cache");
}

BrowserRun::~BrowserRun()
{
    // The engine's processes outlive the browser in this process and write the page's storage
    // under the root when they end: they end before the root goes.
    EXPECT_TRUE(KorvexTest::EndChildren(m_childrenBefore)) << "the engine's processes did not end";
    CUtils::SetModuleFilePath(L"");
    CUtils::SetSystemProgramDataPath(L"");
    CUtils::SetUserKeyFolder(L"");
}

// StartViewshell keeps the calling thread until the browser ends, so the driver has to run on a
// second thread. The driver is responsible for its own waits; the browser is closed after it
// returns, and the result is StartViewshell's.
int BrowserRun::Run(const std::function<void(BrowserRun&)>& driver)
{
    std::thread steering([this, driver] {
        driver(*this);
        // Whatever the driver found, the browser ends.
        if (listener.WaitFor([this] { return listener.Control() != nullptr; }))
            listener.CloseIfRunning();
    });
    // argv takes writable characters, so the name is an array and not a literal. The closing null
    // is not counted in the 1 passed below.
    char program[] = "viewshell_browser_tests";
    char* argv[] = {program, nullptr};
    CefMainArgs args(1, argv);
    const int result = Korvec::CEFBridge::StartViewshell(listener, args);
    // Joined before returning, because the thread uses this object and its listener. If the
    // browser never came up, the thread first waits out the listener's time limit for a control.
    steering.join();
    return result;
}

// True means the work ran to its end. False means it did not run and will not: the task could not
// be posted, or had not begun within StepTimeout. That is why callers may let the work write to
// their locals by reference.
bool BrowserRun::OnUiThread(const std::function<void()>& work)
{
    // Shared with the task, which may outlive this call: the work (which may hold the
    // caller's locals) runs only while the caller still waits for it.
    struct Handoff
    {
        std::mutex mutex;
        std::condition_variable changed;
        const std::function<void()>* work = nullptr; // null once the caller gave up
        bool running = false;
        bool done = false;
    };
    auto handoff = std::make_shared<Handoff>();
    handoff->work = &work;
    const bool posted = CefPostTask(TID_UI, CefCreateClosureTask([handoff] {
                                        std::unique_lock<std::mutex> lock(handoff->mutex);
                                        if (handoff->work == nullptr)
                                            return;
                                        // Set under the mutex before the work starts: from here on
                                        // the caller can't withdraw the work and has to wait for
                                        // its end. The mutex is released during the work so that
                                        // the caller's timed wait can return and see this flag.
                                        handoff->running = true;
                                        lock.unlock();
                                        (*handoff->work)();
                                        lock.lock();
                                        handoff->done = true;
                                        handoff->changed.notify_all();
                                    }));
    if (!posted)
        return false;
    std::unique_lock<std::mutex> lock(handoff->mutex);
    if (handoff->changed.wait_for(lock, StepTimeout, [&] { return handoff->done; }))
        return true;
    if (!handoff->running)
    {
        // Withdrawn under the same mutex the task takes first. A task that gets its turn later
        // finds null and returns without touching the caller's function, which is gone by then.
        handoff->work = nullptr;
        return false;
    }
    // Begun: it ends before the caller's locals do (a hang is the process watchdog's).
    handoff->changed.wait(lock, [&] { return handoff->done; });
    return true;
}

// Returns the script's value as text. An empty string also stands for no view, a script that
// failed and no answer within StepTimeout. The promise is shared, since the answer may still
// arrive after the caller gave up.
std::string BrowserRun::Evaluate(const std::string& script)
{
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = result->get_future();
    CefPostTask(TID_UI, CefCreateClosureTask([script, result] {
                    WebKitWebView* view = FirstView();
                    if (view == nullptr)
                    {
                        result->set_value(std::string());
                        return;
                    }
                    // The C callback carries a single pointer, so a shared pointer on the heap
                    // goes along as its data; the callback takes it over in a unique_ptr and so
                    // frees it.
                    auto* keep = new std::shared_ptr<std::promise<std::string>>(result);
                    webkit_web_view_evaluate_javascript(
                        view, script.c_str(), -1, nullptr, nullptr, nullptr,
                        +[](GObject* source, GAsyncResult* async, gpointer data) {
                            std::unique_ptr<std::shared_ptr<std::promise<std::string>>> promise(
                                static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
                            GError* error = nullptr;
                            JSCValue* value =
                                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
                            std::string text;
                            if (value != nullptr)
                            {
                                char* chars = jsc_value_to_string(value);
                                text = chars != nullptr ? chars : "";
                                // The text and the value are both handed over to the caller: the
                                // first is released with g_free, the second is a GObject and is
                                // unreferenced.
                                g_free(chars);
                                g_object_unref(value);
                            }
                            if (error != nullptr)
                                g_error_free(error);
                            (*promise)->set_value(text);
                        },
                        keep);
                }));
    if (answer.wait_for(StepTimeout) != std::future_status::ready)
        return std::string();
    return answer.get();
}

// Empty if there is no view, it has no address yet, or the UI thread did not get to it in time.
std::string BrowserRun::CurrentUrl()
{
    std::string url;
    OnUiThread([&url] {
        if (WebKitWebView* view = FirstView())
            url = webkit_web_view_get_uri(view) != nullptr ? webkit_web_view_get_uri(view) : "";
    });
    return url;
}

std::string BrowserRun::CurrentTitle()
{
    std::string title;
    OnUiThread([&title] {
        if (WebKitWebView* view = FirstView())
            title = webkit_web_view_get_title(view) != nullptr ? webkit_web_view_get_title(view) : "";
    });
    return title;
}

// Evaluates the script again and again until it gives the expected text. Don't wait for an empty
// text: Evaluate returns that for its failures too, so the wait could succeed without a page.
bool BrowserRun::WaitForEvaluation(const std::string& script, const std::string& expected,
                                   std::chrono::milliseconds timeout)
{
    return listener.WaitFor([&] { return Evaluate(script) == expected; }, timeout);
}

// Matches by prefix: waiting for ".../page/a" is also satisfied by ".../page/ab". The limit is
// checked between looks, so one slow look at the UI thread can carry the wait past it.
bool BrowserRun::WaitForUrl(const std::string& prefix, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end)
    {
        if (CurrentUrl().rfind(prefix, 0) == 0)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// True if at least one pixel of the visible page is within the tolerance on red, green and blue,
// each by itself. For 0x2040C0 and a tolerance of 8 that is red 24 to 40, green 56 to 72 and blue
// 184 to 200. No view, a failed snapshot or a timeout give false, the same as a colour that isn't
// there.
bool BrowserRun::SnapshotHasColour(uint32_t rgb, int tolerance)
{
    auto found = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = found->get_future();
    CefPostTask(TID_UI, CefCreateClosureTask([found, rgb, tolerance] {
                    WebKitWebView* view = FirstView();
                    if (view == nullptr)
                    {
                        found->set_value(false);
                        return;
                    }
                    struct Search
                    {
                        // What the callback needs after this task has returned; it can't capture,
                        // as the C interface takes a plain function pointer. The callback's
                        // unique_ptr frees it.
                        std::shared_ptr<std::promise<bool>> found;
                        uint32_t rgb;
                        int tolerance;
                    };
                    webkit_web_view_get_snapshot(
                        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                        +[](GObject* source, GAsyncResult* async, gpointer data) {
                            std::unique_ptr<Search> search(static_cast<Search*>(data));
                            GError* error = nullptr;
                            GdkTexture* texture =
                                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, &error);
                            bool hit = false;
                            if (texture != nullptr)
                            {
                                const int width = gdk_texture_get_width(texture);
                                const int height = gdk_texture_get_height(texture);
                                std::vector<guchar> pixels(static_cast<size_t>(width) * height * 4);
                                // B, G, R, A per pixel (premultiplied; the page is opaque).
                                gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
                                const int red = (search->rgb >> 16) & 0xFF;
                                const int green = (search->rgb >> 8) & 0xFF;
                                const int blue = search->rgb & 0xFF;
                                for (size_t i = 0; i + 3 < pixels.size() && !hit; i += 4)
                                    hit = std::abs(pixels[i] - blue) <= search->tolerance &&
                                          std::abs(pixels[i + 1] - green) <= search->tolerance &&
                                          std::abs(pixels[i + 2] - red) <= search->tolerance;
                                g_object_unref(texture);
                            }
                            if (error != nullptr)
                                g_error_free(error);
                            search->found->set_value(hit);
                        },
                        new Search{found, rgb, tolerance});
                }));
    return answer.wait_for(StepTimeout) == std::future_status::ready && answer.get();
}

// False also when there is no view or the UI thread did not answer, so only true is proof of the
// policy.
bool BrowserRun::HardwareAccelerationNever()
{
    bool never = false;
    OnUiThread([&never] {
        if (WebKitWebView* view = FirstView())
            never = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) ==
                    WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    });
    return never;
}

void BrowserRun::SetConfig(const std::string& key, const std::string& value)
{
    Config config;
    config->SetProperty(key, value);
}

std::string BrowserRun::GetConfig(const std::string& key)
{
    Config config;
    return CUtils::WstringToStringUTF8(config->GetProperty(key));
}

// The name comes without ".zip". The archive lands beside the module path set in the constructor.
void BrowserRun::AddArchive(const std::string& name, const std::map<std::string, std::string>& entries)
{
    WriteArchive(root.File("module/" + name + ".zip"), entries);
}

void WriteArchive(const std::string& path, const std::map<std::string, std::string>& entries)
{
    ZipFile archive(KorvexTest::W(path), nullptr, true, false, false);
    for (const auto& entry : entries)
        archive.AddFile(KorvexTest::W(entry.first), entry.second, false);
    archive.Close();
}

// The first window's handle in decimal, the form the helpers below pass to xprop and xdotool;
// empty while there is no window.
std::string BrowserRun::WindowId()
{
    const auto windows = listener.Windows();
    return windows.empty() ? std::string() : std::to_string(reinterpret_cast<uintptr_t>(windows.front().handle));
}

// Port 0 in the address leaves the choice to the system, and getsockname reads what it chose. The
// socket is closed again so that the caller's own server can take the port, which nothing reserves
// until then.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Tries a real connection to the loopback address, so the server sees a client that comes and
// leaves without sending anything.
bool Listening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

namespace
{
// Appends the lowest bytes of the value, least significant first, as icon files store numbers:
// Put(out, 40, 4) appends 28 00 00 00. Bytes above the given count are dropped.
void Put(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// A 32-bit DIB of one colour as an icon file holds it (twice the height: image and mask).
std::string IconImage(int size, uint32_t bgra)
{
    std::string image;
    Put(image, 40, 4);
    Put(image, static_cast<uint32_t>(size), 4);
    Put(image, static_cast<uint32_t>(size * 2), 4);
    Put(image, 1, 2);
    Put(image, 32, 2);
    // The fields so far take 16 bytes; these 24 fill the header up to the 40 it declares.
    image += std::string(24, '\0');
    for (int i = 0; i < size * size; ++i)
        Put(image, bgra, 4);
    // The mask has one bit per pixel, and its rows are padded to 32 bits. Size 16: (16 + 31) / 32
    // * 4 = 4 bytes a row, 64 in all. Size 48: 79 / 32 = 2, so 8 bytes a row and 384 in all. The
    // division has to come before the multiplication.
    image += std::string(static_cast<size_t>((size + 31) / 32 * 4 * size), '\0');
    return image;
}
} // namespace

// Builds an icon file with one square image per size: a 6-byte header, a 16-byte entry for each
// image, then the images in the same order. Sizes run from 1 to 256.
std::string IconFile(const std::vector<int>& sizes)
{
    std::string file;
    Put(file, 0, 2);
    Put(file, 1, 2);
    Put(file, static_cast<uint32_t>(sizes.size()), 2);
    std::string images;
    for (int size : sizes)
    {
        // Written lowest byte first as C0 40 20 FF, that is blue, green, red and alpha: an opaque
        // colour, 0x2040C0 as SnapshotHasColour takes it.
        const std::string image = IconImage(size, 0xFF2040C0);
        // Width and height have one byte each. 256 becomes 0 in the cast, which is how the format
        // writes that size.
        file += static_cast<char>(size);
        file += static_cast<char>(size);
        file += std::string(2, '\0');
        Put(file, 1, 2);
        Put(file, 32, 2);
        Put(file, static_cast<uint32_t>(image.size()), 4);
        // The image's offset from the start of the file: header, all entries, and the images
        // before it. For sizes 16 and 32 the first is at 6 + 32 = 38; it is 40 + 1024 + 64 = 1128
        // bytes long, so the second is at 1166. The image is appended only afterwards.
        Put(file, static_cast<uint32_t>(6 + 16 * sizes.size() + images.size()), 4);
        images += image;
    }
    return file + images;
}

// Reads the sizes from the headings xprop prints for each icon, in its order and form, such as "16
// x 16". Empty if the window has no icon.
std::vector<std::string> XIconSizes(const std::string& windowId)
{
    const std::string icons = KorvexTest::RunCommand({"xprop", "-id", windowId, "_NET_WM_ICON"}).output;
    std::vector<std::string> sizes;
    const std::regex size("Icon \\((\\d+ x \\d+)\\)");
    for (auto it = std::sregex_iterator(icons.begin(), icons.end(), size); it != std::sregex_iterator(); ++it)
        sizes.push_back((*it)[1]);
    return sizes;
}

// Clicks at the point inside the window, selects everything there, copies it and reads the
// clipboard. This moves the pointer and the focus and replaces the clipboard's content, so a test
// that depends on those has to set them up afterwards.
std::string WindowText(const std::string& windowId, int x, int y)
{
    // What an earlier copy left is not this one's text.
    Command({"xclip", "-selection", "clipboard", "-i", "/dev/null"});
    // No --sync: it waits for a motion that never comes when the pointer is there already.
    Command({"xdotool", "mousemove", "--window", windowId, std::to_string(x), std::to_string(y), "sleep", "0.2",
             "click", "1", "key", "ctrl+a", "ctrl+c"});
    // A clipboard owner that does not answer ends the read.
    const KorvexTest::CommandResult copied =
        KorvexTest::RunCommand({"timeout", "10", "xclip", "-o", "-selection", "clipboard"});
    // timeout ends with a code other than 0 when its limit passes, so an owner that hangs and a
    // clipboard without text both give an empty string.
    return copied.exitCode == 0 ? copied.output : std::string();
}

// Without openbox installed this starts nothing and returns early, so a test has to ask whether
// the manager runs before it relies on frames.
WindowManager::WindowManager()
{
    if (!KorvexTest::HaveProgram("openbox"))
        return;
    m_process.reset(new KorvexTest::BackgroundProcess({"openbox", "--sm-disable"}, m_dir.File("openbox.out")));
    // It has taken the display over once it names itself on the root window.
    RecordingListener waits;
    // While the property is missing, xprop's output has no "window id" in it. The listener serves
    // only for its repeated waiting and is attached to no browser.
    m_running = waits.WaitFor([] {
        return KorvexTest::RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).output.find("window id") !=
               std::string::npos;
    });
}

WindowManager::~WindowManager()
{
    // Ended here, before any member is destroyed, because its output goes to a file in m_dir.
    m_process.reset();
}

// For messages of failed checks, such as "802x635+100+100 (inside 800x600)".
std::string WindowFrame::Text() const
{
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y) +
           " (inside " + std::to_string(innerWidth) + "x" + std::to_string(innerHeight) + ")";
}

// Works out the outer frame from the inner window and the widths of its borders. An 800 x 600
// window at 101, 130 with extents 1, 1, 30, 5 gives a frame at 100, 100 of 802 x 635. If xwininfo
// can't read the window, the result is a default WindowFrame.
WindowFrame FrameOf(uintptr_t window)
{
    const std::string id = std::to_string(window);
    const KorvexTest::CommandResult info = KorvexTest::RunCommand({"xwininfo", "-id", id});
    if (info.exitCode != 0)
        return WindowFrame();
    const auto field = [&info](const std::string& name) {
        std::smatch match;
        // The names go into the pattern as they are, so they may not hold characters special to a
        // regular expression. A field that isn't printed gives -1.
        return std::regex_search(info.output, match, std::regex(name + ":\\s*(-?\\d+)")) ? std::stoi(match[1]) : -1;
    };
    // Left, right, top, bottom; none without a window manager's frame.
    int extents[4] = {0, 0, 0, 0};
    const std::string frame = KorvexTest::RunCommand({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}).output;
    std::smatch values;
    if (std::regex_search(frame, values, std::regex("= (\\d+), (\\d+), (\\d+), (\\d+)")))
    {
        for (int i = 0; i < 4; ++i)
            extents[i] = std::stoi(values[i + 1]);
    }
    WindowFrame found;
    found.innerWidth = field("Width");
    found.innerHeight = field("Height");
    found.x = field("Absolute upper-left X") - extents[0];
    found.y = field("Absolute upper-left Y") - extents[2];
    found.width = found.innerWidth + extents[0] + extents[1];
    found.height = found.innerHeight + extents[2] + extents[3];
    return found;
}

// Runs a program to its end and returns its exit code, so calls in a row keep their order. -1
// means it could not be started or did not exit by itself, for instance ended by a signal.
int Command(const std::vector<std::string>& argv)
{
    const pid_t pid = KorvexTest::SpawnProgram(argv, STDIN_FILENO, STDOUT_FILENO);
    if (pid < 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
// Works out where the folder is and notes which part of it is missing, but creates nothing. What
// appears there during the test can then be removed without touching what the user had before.
UsersOwnTemporaryFolder::UsersOwnTemporaryFolder()
{
    const std::string runtime = UserFolders::RuntimeFolder();
    const std::string base = !runtime.empty() ? runtime + "/Korvex" : "/tmp/korvex-" + std::to_string(::geteuid());
    m_path = base + "/Temp";
    // From the inner folder to the outer, so the outermost missing one is kept. With both missing
    // m_made is the base; with only Temp missing it is Temp; with both there it stays empty.
    // symlink_status doesn't follow links, so a dangling link counts as existing.
    for (const std::string& folder : {m_path, base})
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder)))
            m_made = folder;
}

std::vector<std::string> UsersOwnTemporaryFolder::ExtensionFolders() const
{
    // In the processes' folders there; this build's by the library their link leads to.
    std::error_code error;
    const std::filesystem::path library = std::filesystem::canonical(VIEWSHELL_LIBRARY, error);
    std::vector<std::string> found;
    // If the folder does not exist, the iterator sets the error, the loop doesn't start and the
    // list is empty.
    for (auto entry = std::filesystem::recursive_directory_iterator(m_path, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
    {
        // Looks at the folders directly in m_path (depth 0) and at their entries (depth 1), and
        // goes no deeper.
        if (entry.depth() >= 1)
            entry.disable_recursion_pending();
        if (entry->path().filename().string().rfind(".viewshell-", 0) != 0)
            continue;
        // An error of its own: a folder without a readable library is passed over, whereas setting
        // the loop's error would end the search.
        std::error_code unread;
        const std::filesystem::path leads = std::filesystem::canonical(entry->path() / "libViewshell.so", unread);
        if (!unread && leads == library)
            found.push_back(entry->path().string());
    }
    // Directory order is unspecified; sorted, the lists of two calls can be compared.
    std::sort(found.begin(), found.end());
    return found;
}

UsersOwnTemporaryFolder::~UsersOwnTemporaryFolder()
{
    std::error_code ignored;
    // Removes only what was missing when this object was made. A failure is ignored, as a
    // destructor has nobody to report it to.
    if (!m_made.empty())
        std::filesystem::remove_all(m_made, ignored);
}
// Sends the window the message a window manager sends for its close button. The program is asked
// to close and decides itself, unlike when its connection is killed. Returning doesn't mean the
// window has closed, so the test has to wait for that.
void CloseAsTheUserDoes(uintptr_t id)
{
    Display* x = XOpenDisplay(nullptr);
    // Returns from this function on failure, which works only because it returns void; the calling
    // test goes on unless it checks for the failure.
    ASSERT_NE(x, nullptr);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    // Says that the data are 32-bit items, which Xlib takes from data.l, an array of long.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, id, False, NoEventMask, &event);
    XFlush(x);
    XCloseDisplay(x);
}
} // namespace BrowserTest
