#pragma once
// Real-browser tests: each runs Viewshell in its own process under Xvfb. A recording
// listener stands in for the bridge; fixture pages come from a 127.0.0.1 HTTPServer and post
// their findings back to it; a driver thread steers the browser while the main thread runs
// StartViewshell; a watchdog ends a process that hangs.

#include "BackgroundProcess.h"
#include "RecordingListener.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace BrowserTest
{
using namespace std::chrono_literals;

// A process that has not finished by then is stuck: it ends with a message.
constexpr auto ProcessTimeLimit = 150s;

// Pages served from memory and the findings pages post back (POST /report/<name>).
class FixtureSite : public MHTTPRequestHandler
{
public:
    struct Received
    {
        std::string method;
        std::string contentType;
        std::string body;
        std::string accessToken; // the header X-Korvex-Access-Token
    };

    FixtureSite();
    ~FixtureSite() override;

    void HandleRequest(HTTPRequest& request) override;

    // A page at /page/<name>; one whose name begins with "same-origin-" is answered without
    // Access-Control-Allow-Origin.
    void AddPage(const std::string& name, const std::string& html);
    // The page answers with this Set-Cookie header.
    void SetPageCookie(const std::string& name, const std::string& cookie);
    // /slow/<name> answers only after the delay.
    void AddSlowPage(const std::string& name, const std::string& html, std::chrono::milliseconds delay);
    // Answers every slow page now, whatever its delay.
    void ReleaseSlowPages();
    // /auth/<name> asks for basic authentication in the realm.
    void AddAuthPage(const std::string& name, const std::string& realm, const std::string& html);
    // /page/<name> answers 302 with the location (counted like a page).
    void AddRedirect(const std::string& name, const std::string& location);
    // /trickle/<name> sends the content in that many pieces, a pause before each, and the
    // stall besides before the piece of that number (from 0; none when negative), which
    // ReleaseSlowPages ends early.
    void AddTricklePage(const std::string& name, const std::string& content, int pieces,
                        std::chrono::milliseconds pause, int stallBefore = -1,
                        std::chrono::milliseconds stall = std::chrono::milliseconds(0));
    // Before each piece of /trickle/<name> (after its pause), the gate is asked with the bytes
    // sent so far: true sends the piece, false cuts the answer off there. It may wait for a state
    // of the client (on the server's worker), bounded.
    void SetTrickleGate(const std::string& name, std::function<bool(size_t sent)> gate);
    // /export/<name> answers the method it is for with the content, of its type and with its
    // Content-Disposition field (none when empty), as a server's export does; any other
    // method 405.
    struct Export
    {
        std::string content;
        std::string contentType;
        std::string disposition;
        std::string method = "POST";
    };
    void AddExport(const std::string& name, const Export& answer);
    // The requests /export/<name> had, each as its method, a blank and its body, in order.
    std::vector<std::string> ExportRequests(const std::string& name);
    // The Authorization header /auth/<name> last got with a request (empty: none).
    std::string AuthorizationOf(const std::string& name);
    std::string Url(const std::string& path) const;
    // How many requests /page/<name> (or /trickle/<name>) has had.
    int RequestCount(const std::string& name);
    // How many answers of /trickle/<name> have ended: sent whole, or their client gone.
    int TricklesEnded(const std::string& name);
    int Port() const { return m_port; }

    // Waits for the finding of that name; empty after the time-out.
    std::string WaitForReport(const std::string& name, std::chrono::milliseconds timeout = StepTimeout);
    bool HasReport(const std::string& name);
    // Requests that reached /echo/<name>, as they came.
    bool WaitForEcho(const std::string& name, Received& received, std::chrono::milliseconds timeout = StepTimeout);

private:
    HTTPServer m_server{"Viewshell fixtures"};
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::string> m_pages;
    std::map<std::string, std::string> m_pageCookies;
    std::map<std::string, std::pair<std::string, std::chrono::milliseconds>> m_slowPages;
    std::map<std::string, std::pair<std::string, std::string>> m_authPages;
    std::map<std::string, std::string> m_redirects;
    std::map<std::string, Export> m_exports;
    std::map<std::string, std::vector<std::string>> m_exportRequests;
    struct Trickle
    {
        std::string content;
        int pieces;
        std::chrono::milliseconds pause;
        int stallBefore;
        std::chrono::milliseconds stall;
        std::function<bool(size_t)> gate;
    };
    std::map<std::string, Trickle> m_trickles;
    std::map<std::string, std::string> m_authorizations;
    std::map<std::string, std::string> m_reports;
    std::map<std::string, Received> m_echoes;
    std::map<std::string, int> m_counts;
    std::map<std::string, int> m_tricklesEnded;
    std::atomic<bool> m_stopping{false};
    bool m_slowReleased = false;
};

// One browser run: fresh roots and settings, the extension library, the site, the
// listener; Run starts the driver on its own thread and Viewshell on this one.
class BrowserRun
{
public:
    BrowserRun();
    ~BrowserRun();

    // Runs StartViewshell until the browser ends; the driver runs meanwhile and closes every
    // browser when it returns. The result of StartViewshell.
    int Run(const std::function<void(BrowserRun&)>& driver);

    // Runs the function on the browser's UI thread and waits for it; false when the UI
    // thread did not take it in time, and then it never runs (it may hold the caller's
    // locals).
    bool OnUiThread(const std::function<void()>& work);
    // Evaluates script in the first browser's page (on the UI thread) and waits for the
    // result's text; empty on failure.
    std::string Evaluate(const std::string& script);
    // The first browser's current address and title (UI thread).
    std::string CurrentUrl();
    std::string CurrentTitle();
    // Waits until the script, evaluated in the first browser's page, gives the text: for what
    // only the page knows (a frame's document parsed, a value a callback set).
    bool WaitForEvaluation(const std::string& script, const std::string& expected,
                           std::chrono::milliseconds timeout = StepTimeout);
    // Waits until the first browser shows an address that begins with the prefix.
    bool WaitForUrl(const std::string& prefix, std::chrono::milliseconds timeout = StepTimeout);
    // Whether a snapshot of the first browser's visible page holds a pixel within the
    // tolerance of the colour (0xRRGGBB).
    bool SnapshotHasColour(uint32_t rgb, int tolerance);
    // The first browser's hardware-acceleration policy is "never".
    bool HardwareAccelerationNever();
    void SetConfig(const std::string& key, const std::string& value);
    // An offline archive <name>.zip beside the library, holding the entries (name, bytes).
    void AddArchive(const std::string& name, const std::map<std::string, std::string>& entries);
    // The X11 id of the first window reported, as text for the X tools.
    std::string WindowId();
    std::string GetConfig(const std::string& key);

    FixtureSite site;
    RecordingListener listener;
    KorvexTest::TempDir root;

private:
    // Children of the test's own (a window manager), which the run leaves alone.
    std::vector<pid_t> m_childrenBefore;
};

// Asks the window (its X11 id) to close as a window manager does when the user closes it.
void CloseAsTheUserDoes(uintptr_t id);

// A window manager (openbox) on the test's display while the object lives: windows get
// frames, and it places them as it likes unless their program asks for a place.
class WindowManager
{
public:
    WindowManager();
    ~WindowManager();
    // Whether it took the display over (false: openbox is missing or failed).
    bool Running() const { return m_running; }

private:
    KorvexTest::TempDir m_dir;
    std::unique_ptr<KorvexTest::BackgroundProcess> m_process;
    bool m_running = false;
};

// A window's place and size as its user sees them: the outer rectangle, with the frame
// the window manager reports (_NET_FRAME_EXTENTS), and the size of its inside. All -1 for
// a window the X server does not know.
struct WindowFrame
{
    int x = -1;
    int y = -1;
    int width = -1;
    int height = -1;
    int innerWidth = -1;
    int innerHeight = -1;

    bool operator==(const WindowFrame& other) const
    {
        return x == other.x && y == other.y && width == other.width && height == other.height &&
               innerWidth == other.innerWidth && innerHeight == other.innerHeight;
    }
    std::string Text() const;
};
WindowFrame FrameOf(uintptr_t window);

// Writes an offline archive (a ZIP) at the path, holding the entries (name, bytes).
void WriteArchive(const std::string& path, const std::map<std::string, std::string>& entries);
// Runs a command; its exit code (-1 when it cannot run).
int Command(const std::vector<std::string>& argv);
// A port of 127.0.0.1 that nothing listens on (bound, then closed).
int FreePort();
// Whether something accepts connections on 127.0.0.1 at the port.
bool Listening(int port);
// An icon file (ICO) of one colour with an image of each size (square).
std::string IconFile(const std::vector<int>& sizes);
// The sizes ("16 x 16") of the icons a window of any process carries for the window manager.
std::vector<std::string> XIconSizes(const std::string& windowId);
// The text a window of any process shows, as a user copies it: a click into the window at
// (x, y), Control+A and Control+C (XTest), then the clipboard; empty when nothing came.
std::string WindowText(const std::string& windowId, int x = 10, int y = 10);

// The user's own temporary folder, which the library (and its browser) use where the shared
// one under the root cannot serve: in the user's runtime folder while that is the user's,
// else in /tmp. Other hosts of the user may use it at the same time (a host the user runs,
// another checkout's tests): the tests look only at what this build's browsers make there.
// What of it this object found missing it removes again at its end, with what the processes
// that used it left there (they have all ended by then: the browser tests run one at a time),
// so that a test leaves nothing there.
class UsersOwnTemporaryFolder
{
public:
    UsersOwnTemporaryFolder();
    ~UsersOwnTemporaryFolder();
    UsersOwnTemporaryFolder(const UsersOwnTemporaryFolder&) = delete;
    UsersOwnTemporaryFolder& operator=(const UsersOwnTemporaryFolder&) = delete;

    // The folder that holds each process's own.
    const std::string& Path() const { return m_path; }
    // The engine's extension folders there of this build's browsers (by the library their
    // link leads to), sorted.
    std::vector<std::string> ExtensionFolders() const;

private:
    std::string m_path;
    std::string m_made; // the outermost folder found missing, "" none
};
} // namespace BrowserTest
