#pragma once
// The host side of the browser process: starts the bridge executable beside the library
// with its command line, waits for it to report its window, queues the events it fetches
// with a long poll on the route "cef", hears whether it shows its window, installs the
// plug-in packages its browser downloaded, closes it, and fetches the browser's storage
// password for the shared cookie store. One per add-on.

#include "KXExport.h"
#include "Addon/CEFLaunchParameters.h"
#include "MTUtils.h"
#include "Network/MHTTPRequestHandler.h"
#include "Network/MultipartBody.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AddonBase;
class Process;

class KX_EXPORT CAddOnLogic : public MHTTPRequestHandler
{
public:
    // The route of the browser's requests and the header naming the command.
    static constexpr const wchar_t* Route = L"cef";
    static constexpr const char* CommandHeader = "X-Korvex-CEF-Command";

    // How long a new bridge may take to report its window before it is ended.
    static constexpr int DefaultLaunchWaitMs = 300000;
    // How long a bridge asked to exit may take before it is ended.
    static constexpr int DefaultCloseWaitMs = 3000;
    // How long a long poll waits for an event before it answers "KeepAlive".
    static constexpr int DefaultListenTimeoutMs = 10000;
    // A long poll looks this often whether its client is still there.
    static constexpr int ListenCheckMs = 500;
    // The password run is waited for until it ends (its file is whole only then): the
    // program loads the browser's libraries, which a loaded machine with a cold disk takes
    // seconds for. Only a program that hangs meets this bound, the one a launch has.
    static constexpr int DefaultPasswordWaitMs = DefaultLaunchWaitMs;
    // Steps of the waits for a process.
    static constexpr int ProcessPollMs = 100;
    // How often a started bridge is looked at: one that ended without saying so (its
    // display went away, it crashed) is reaped and the add-on told.
    static constexpr int BridgeWatchMs = 500;

    // The editions that a brand id selects, and the test server on this machine.
    static constexpr const char* BrandedEditionId = "5a76a076";
    static constexpr const char* BrandedEditionServerUrl = "https://tools.ravelcourt.cz";
    static constexpr const char* IfcViewerEditionId = "69079d55";
    static constexpr const char* IfcViewerEditionServerUrl = "https://viewer.korvex.cz/ifc-viewer/";
    static constexpr const char* DefaultTestServerUrl = "http://localhost/korvex-nette/";
    // The loopback address the local server listens on, as the bridge is told.
    static constexpr const char* LoopbackServer = "127.0.0.1";

    // Registers the route "cef" on the add-on's server (worker threads, not the main thread).
    CAddOnLogic(AddonBase& addon, void* mainWindow, const std::string& software, const std::string& brand,
                const std::string& serverUrl, bool hideOnClose);
    // Unregisters the route, ends a bridge still running, waits (the close wait) for bridges
    // that said they finished to end (and ends those that have not), tells the add-on it
    // finished.
    ~CAddOnLogic() override;
    CAddOnLogic(const CAddOnLogic&) = delete;
    CAddOnLogic& operator=(const CAddOnLogic&) = delete;

    void HandleRequest(HTTPRequest& request) override;

    // Opens the tool page: a running bridge gets the event "open tool" and comes to the
    // front; otherwise a new bridge starts with it. 0, or 12 on failure.
    int RunCEFCommand(const std::string& tool);
    int RunCEFBridgeAppProcess(const std::string& tool);
    // Asks a running bridge to exit, and ends it when it has not within the close wait; a
    // bridge that said it finished is waited for as long.
    void CloseCEFBridge();
    int QueueBrowserEvent(const std::wstring& event, const std::string& tool);
    // Runs the bridge once with "--get-password" and hands what it writes to the shared
    // cookie store; failures go to the standard error stream only.
    void ObtainStoragePassword();
    void CEFWindowHandleObtained(void* handle);
    void TerminateBridgeProcess();

    std::string GetServerUrl() const;
    // The address of the item-version checks: the server address, the language code and
    // "tools/check-items-version" with the add-on's identification as query values.
    std::string GetItemsVersionUrl() const;
    std::string GetTestServerUrl() const;
    // Test mode while both Shift and Control are held down; told to the user and the add-on.
    bool CheckTestServerKeys();

    // Whether the bridge runs and its window is shown (with hide-on-close; as the bridge
    // reports its window and then, with IPC_UPDATE, its hiding and showing).
    bool IsBrowserShowing();
    void* GetBridgeWindowHandle();
    // Whether the file is one of the running browser's downloads: it lies in the browser's
    // own temporary folder, where the browser stores them (a file named elsewhere, or in the
    // folder of another process, is none of them).
    bool IsBrowserDownload(const std::wstring& path);
    const std::string& GetBrandId() const { return m_brand; }
    const std::string& GetSoftwareId() const { return m_software; }

    // The waits above (hosts with other needs and tests); a negative value restores the default.
    void SetLaunchWaitMs(int ms);
    void SetCloseWaitMs(int ms);
    void SetListenTimeoutMs(int ms);
    void SetPasswordWaitMs(int ms);
    // Ends every long poll at once and lets none wait again (the add-on is going).
    void StopListening();
    // Ends the watch of started bridges and waits for its thread, which calls the add-on's
    // AddonFinished: after it no thread of this object calls the add-on. A bridge started
    // later is no longer watched (the add-on's end reaps it).
    void StopWatchingBridge();

private:
    void Listen(HTTPRequest& request);
    void ReceiveHandles(HTTPRequest& request);
    // The bridge shows or hides its window (the form part "window_shown", 1 or 0).
    void ReceiveUpdate(HTTPRequest& request);
    void ReceiveCookies(HTTPRequest& request);
    void Authenticate(HTTPRequest& request);
    // A plug-in package the browser downloaded (its path the body): installed once the user
    // agrees; 200, or 400, 403 (declined) or 409 (not installed) with a status text.
    void InstallPluginPackage(HTTPRequest& request);
    void Finished();
    // The watch of started bridges, on a thread of its own until the object goes.
    void WatchBridge();
    bool IsBridgeRunning(); // under m_lock
    // Reaps the finishing bridges that have ended; whether one still runs (under m_lock).
    bool IsBridgeFinishing();
    // Waits until the deadline for the finishing bridges to end; ends (and logs) those that
    // have not.
    void EndFinishingBridges(std::chrono::steady_clock::time_point deadline);
    CEFLaunchParameters FillLaunchParameters(const std::string& tool, int port, const std::string& token);
    bool TestConnectivity(const CEFLaunchParameters& parameters);
    int StartBridge(const CEFLaunchParameters& parameters);
    void ShowStartFailure(const std::wstring& program, int error);
    // The launch line cannot carry the field's value: the user is told which.
    void ShowUncarriedField(const std::string& field, const std::string& tool);
    // The tool address cannot be opened, for the reason given: the user is told.
    void ShowUncarriedTool(const std::string& tool, const std::string& why);
    int WaitForBridgeWindow();

    AddonBase& m_addon;
    void* const m_mainWindow;
    const std::string m_software;
    const std::string m_brand; // lower-cased
    const std::string m_serverUrl;
    const bool m_hideOnClose;
    std::atomic<bool> m_testMode{false};

    // One launch or close at a time; taken before m_lock.
    std::recursive_mutex m_launchLock;
    // Guards the two handles, the event queue and the waits; broadcast when an event is
    // queued, a window reported or the listening stops.
    MTUtils::Mutex m_lock;
    MTUtils::CondVar m_condition;
    void* m_bridgeWindow = nullptr;
    bool m_bridgeWindowShown = false;
    std::unique_ptr<Process> m_bridgeProcess;
    // Bridges that said they finished (IPC_CEF_FINISHED) and are on their way out: no longer
    // the add-on's browser, but its children until they have ended.
    std::vector<std::unique_ptr<Process>> m_finishingBridges;
    std::deque<MultipartBody> m_events;
    bool m_listeningStopped = false;
    // The tracked bridge's end was seen by the watch (and the add-on told).
    bool m_bridgeEndSeen = false;
    bool m_watchStopped = false;
    std::thread m_bridgeWatch;

    std::atomic<int> m_launchWaitMs{DefaultLaunchWaitMs};
    std::atomic<int> m_closeWaitMs{DefaultCloseWaitMs};
    std::atomic<int> m_listenTimeoutMs{DefaultListenTimeoutMs};
    std::atomic<int> m_passwordWaitMs{DefaultPasswordWaitMs};
};
