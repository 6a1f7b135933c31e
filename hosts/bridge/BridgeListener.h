#pragma once
// The bridge's side of the browser: its connection to the add-on's server, the launch
// parameters read from its command line, and the listener that answers Viewshell from
// them (start address, title, language, cache, server and token, debugging port),
// reports the browser's window (the tool's own, not its pop-ups), hands the host the
// requests and downloads it performs (its routes "download" and "process-file"), chooses the
// host's proxy for navigations, hides the window instead of closing it when launched so and
// tells the add-on whether it shows it, reloads the host's settings,
// asks the add-on for credentials and shows the page's dialogs through the library's user
// interface.

#include "Addon/CEFLaunchParameters.h"
#include "CEFBridge.h"
#include "Network/ConnectorGroup.h"
#include "Network/HTTPConnector.h"
#include "Network/MultipartBody.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Requests to the add-on's server with the access token: commands to its route "cef", and
// the host's other routes.
class BridgeConnection
{
public:
    // How long a command waits for the add-on's next bytes: the HTTP client's read time-out.
    static constexpr int DefaultCommandTimeoutMs = HTTPConnector::DefaultRequestTimeoutMs;
    // The add-on answers a long poll for events (IPC_LISTEN) within this, an event or
    // "KeepAlive"; the poll waits as long and the command time-out besides.
    static constexpr int LongPollMs = 10000;
    // How long a request waits that the add-on answers only once it has the answer: the
    // host's downloads and file processing (its routes "download" and "process-file"), a login
    // the host asks its user for (IPC_AUTHENTICATE) and a plug-in package it installs.
    // As long as the host keeps a waiting request: 300 s after its last progress, however long
    // the job takes (the add-on's file routes tell each step by an interim answer). A
    // connection that drops ends the wait at once.
    static constexpr int DefaultHostWaitMs = 300000;
    // What Post returns when the add-on cannot be reached, and when it made no progress for
    // the host wait.
    static constexpr int Unreachable = -1;
    static constexpr int NoProgress = -2;

    // server: "http://host:port".
    BridgeConnection(std::string server, std::string token)
        : m_server(std::move(server)), m_url(m_server + "/cef"), m_token(std::move(token))
    {
    }

    void SetCommandTimeoutMs(int timeoutMs) { m_commandTimeoutMs = timeoutMs; }
    void SetHostWaitMs(int waitMs) { m_hostWaitMs = waitMs; }
    int GetHostWaitMs() const { return m_hostWaitMs; }

    // Sends one command (a form body, or a GET without one); the answer's status, or -1
    // when the add-on cannot be reached. A 200 answer's form parts go to parts.
    int Send(const std::string& command, const MultipartBody* body, std::string* answer = nullptr,
             MultipartBody* parts = nullptr);
    // Sends one command with a text body; the answer's status, or -1.
    int SendText(const std::string& command, const std::string& body);
    // POSTs the form, or the text when form is null, to the host's route and waits for the
    // host to finish; the answer's status and body, Unreachable or NoProgress.
    int Post(const std::string& route, const MultipartBody* form, const std::string& text, std::string& answer);
    // From any thread: ends the long poll waiting now, and fails every later one at once.
    void StopListening() { m_polls.Stop(); }
    bool IsListeningStopped() const { return m_polls.IsStopped(); }

private:
    // A request to the add-on's server: direct, with the token, waiting so long for its next
    // bytes (an interim answer among them).
    std::unique_ptr<HTTPConnector> Connect(const std::string& url, int timeoutMs) const;
    // How long the command waits for the add-on's next bytes.
    int CommandTimeoutMs(const std::string& command) const;

    std::string m_server;
    std::string m_url;
    std::string m_token;
    int m_commandTimeoutMs = DefaultCommandTimeoutMs;
    int m_hostWaitMs = DefaultHostWaitMs;
    Network::ConnectorGroup m_polls;
};

class BridgeListener : public Korvec::CEFListener
{
public:
    using Log = std::function<void(const std::string&)>;
    BridgeListener(CEFLaunchParameters parameters, BridgeConnection& connection, std::string password, Log log);
    // Waits for the plug-in packages still being handed over.
    ~BridgeListener() override;

    // From the polling thread: the events of the add-on. "open tool" loads the tool and
    // shows the window (also a hidden one); "config" reloads the host's settings and the
    // tool's page; "exit" closes the browser, also one that hides on close.
    void OpenTool(const std::string& tool);
    void ReloadTool();
    void CloseBrowser();
    bool HasEnded() const { return m_ended; }
    // How long a page icon may take, in place of the time the engine names (0: that time).
    void SetFetchTimeoutMs(int timeoutMs) { m_fetchTimeoutMs = timeoutMs; }

    // The host performs the request (its route "download"): 202 when it took the result
    // over, 200 when it did not, another status when it failed; its text as the message.
    void SendRequest(Korvec::RequestResult& result, std::wstring url, std::wstring method, std::wstring contentType,
                     std::string body) override;
    // The same with the name the page gave the file (its part "file-name"), which the host's
    // file takes where the answer names none.
    void SendDownloadRequest(Korvec::RequestResult& result, std::wstring url, std::wstring method,
                             std::wstring contentType, std::string body, std::wstring fileName) override;
    // A page icon, within the time-out as a whole (a server that sends a byte now and then
    // included) and MaxFetchBytes; a fetch still running when the engine ends is given up.
    // One cut or refused fails (-1), one longer than MaxFetchBytes is FetchTooLarge, and
    // the log says why.
    int FetchUrl(std::wstring url, std::string& body, int timeoutMs) override;
    // The add-on asks its user and installs the package (IPC_PLUGIN), on a thread of its
    // own: the browser goes on meanwhile.
    void OnPluginDownloaded(std::wstring path) override;
    // The host takes the finished download over (its route "process-file"): 200 when it
    // accepted the file; otherwise its status and text.
    void OnFileDownloaded(Korvec::RequestResult& result, std::wstring path) override;
    void OnStateChanged(int state) override;
    const char* GetStartUrl() override { return m_startUrl.c_str(); }
    const char* GetDownloadDirectory() override { return m_downloads.c_str(); }
    const char* GetCachePath() override { return m_cachePath.c_str(); }
    // Hands the cookies a page's server set to the add-on's cookie store (IPC_COOKIES).
    void OnCookiesReceived(std::wstring url, std::string cookieLines) override;
    const wchar_t* GetWindowTitle() override { return m_parameters.caption.c_str(); }
    const char* GetLanguage() override { return m_parameters.language.c_str(); }
    void* GetWindowHandle() override { return m_window; }
    void OnBrowserWindow(void* window, std::string key) override;
    void OnDownloadProgress(int, int) override {}
    bool IsTestVersion() override { return m_parameters.testmode; }
    bool IsClientDownload() override { return m_parameters.clientdownload; }
    bool UseFavicon() override { return m_parameters.favicon; }
    // Launched with close=[hide], the tool's window is hidden when the user closes it (until
    // the next tool or the page's showAddon); pop-ups close.
    bool OnCloseRequested() override;
    void SetBrowserControl(BrowserControl* control) override;
    bool IsInteractiveDownload() override { return false; }
    const char* GetServerUrl() override { return m_serverUrl.c_str(); }
    const char* GetAccessToken() override { return m_parameters.token.c_str(); }
    const char* GetSoftware() override { return m_parameters.software.c_str(); }
    bool GetCredentials(std::wstring hostAndPort, bool isProxy, std::wstring realm, std::wstring& user,
                        std::wstring& password) override;
    // The host's proxy choice for the address (its settings "proxy" and "proxyBypass"): the
    // first choice, "http://" or "socks5://" and its address; false for a direct one.
    bool GetProxyForUrl(std::wstring url, std::wstring& proxy) override;
    void OnUIThreadCallback() override {}
    // Shows the tool's window, also a hidden one, in front.
    void ShowAddon() override;
    void ShowMessage(std::wstring text, bool isError) override;
    void ShowAlert(std::wstring text) override;
    bool ShowConfirm(std::wstring text) override;
    // Reads the host's settings again (language and proxy); true when the language changed.
    bool ReloadConfig() override;
    bool GetConfig(Json::Value& configuration) override;
    bool SetConfig(Json::Value values) override;
    int GetRemoteDebuggingPort() override { return m_parameters.remoteDebuggingPort; }
    int64_t GetDownloadMinFreeBytes() override { return m_parameters.minfree; }

private:
    // Runs the work on the browser's UI thread (the engine's window and launch state live
    // there); after the engine has ended it never runs.
    static void OnUiThread(std::function<void()> work);
    void LoadTool();
    // Shows the tool's window; the add-on hears whether it is shown (IPC_UPDATE).
    void ShowWindow();
    void ReportWindowShown(bool shown);
    // The result of a host request from what Post returned.
    void FillFromHost(Korvec::RequestResult& result, int status, const std::string& answer) const;

    // The parameters, the start address and the tool shown are the UI thread's.
    CEFLaunchParameters m_parameters;
    BridgeConnection& m_connection;
    const std::string m_password;
    const Log m_log;
    const std::string m_startTool;
    std::string m_startUrl;
    const std::string m_serverUrl;
    const std::string m_cachePath;
    const std::string m_downloads;
    // The tool's own window (the engine's first browser), apart from its pop-ups.
    std::atomic<void*> m_window{nullptr};
    // The engine is reporting its windows (UI thread).
    bool m_reportingWindows = false;
    // Guards the control: valid from SetBrowserControl until state 2.
    std::mutex m_controlLock;
    BrowserControl* m_control = nullptr;
    std::atomic<bool> m_ended{false};
    // The page icons being fetched: nobody wants them once the engine has ended.
    Network::ConnectorGroup m_fetches;
    int m_fetchTimeoutMs = 0;
    std::mutex m_handOverLock;
    std::vector<std::thread> m_handOvers;
    // Set when the add-on ends the browser: a window closed now closes, hidden or not.
    std::atomic<bool> m_exiting{false};
};
