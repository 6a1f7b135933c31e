#pragma once
// The bridge as the tests see it: a listener whose answers are set before the run and whose
// calls are recorded, safe to read from any thread.

#include "CEFBridge.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace BrowserTest
{
using namespace std::chrono_literals;

// How long a step waits for the browser.
constexpr auto StepTimeout = 30s;

class RecordingListener : public Korvec::CEFListener
{
public:
    // Answers.
    std::string startUrl;
    std::wstring windowTitle = L"Viewshell test";
    std::string language = "en";
    std::string cachePath;
    std::string software = "standin";
    int remoteDebuggingPort = 0;
    // OnCloseRequested's answer: true, the bridge deals with the close itself.
    bool closeRequestedAnswer = false;
    bool confirmAnswer = false;
    bool credentialsAnswer = false;
    std::wstring user;
    std::wstring password;
    std::string serverUrl;
    std::string accessToken;
    // The configuration calls: ReloadConfig's answer, GetConfig's answer and object,
    // SetConfig's answer.
    bool configReloadAnswer = false;
    bool configGetAnswer = false;
    Json::Value configuration;
    bool configSetAnswer = false;
    bool testVersion = false;
    bool useFavicon = false;
    // FetchUrl's answers by address (status and body); others get 404.
    std::map<std::wstring, std::pair<int, std::string>> fetchAnswers;
    // GetProxyForUrl's answer and the proxy text it gives.
    bool proxyAnswer = false;
    std::wstring proxyText;
    // Called on the UI thread when the browser hands its control over.
    std::function<void(BrowserControl*)> onControl;
    // Downloads: the three answers, and the host's answers to its requests and hand-overs.
    bool clientDownload = false;
    bool interactiveDownload = false;
    std::string downloadDirectory;
    int requestStatus = 404;
    std::wstring requestMessage;
    int fileDownloadedStatus = 404;
    std::wstring fileDownloadedMessage;

    // A request the host performed for the browser, and whether the browser window took
    // input while it ran.
    struct HostRequest
    {
        std::wstring url;
        std::wstring method;
        std::wstring contentType;
        std::string body;
        bool inputEnabled;
    };
    struct Message
    {
        std::wstring text;
        bool isError;
    };

    struct Window
    {
        void* handle;
        std::string key;
    };
    struct Fetch
    {
        std::wstring url;
        int timeoutMs;
    };
    struct Cookies
    {
        std::wstring url;
        std::string lines;
    };

    struct CredentialsAsked
    {
        std::wstring hostAndPort;
        bool isProxy;
        std::wstring realm;
    };

    std::vector<int> States();
    std::vector<Window> Windows();
    std::vector<std::wstring> Alerts();
    // How often the browser asked before closing a window.
    int CloseRequests();
    std::vector<std::wstring> Confirms();
    std::vector<CredentialsAsked> Credentials();
    std::vector<Fetch> Fetches();
    std::vector<Cookies> CookiesReceived();
    std::vector<std::wstring> ProxyQuestions();
    int UiCallbacks();
    int ShowAddonCalls();
    int ConfigReloads();
    std::vector<Json::Value> ConfigsSet();
    std::vector<HostRequest> HostRequests();
    std::vector<Message> Messages();
    std::vector<std::wstring> PluginDownloads();
    std::vector<std::wstring> FileDownloads();
    std::vector<std::pair<int, int>> Progress();
    BrowserControl* Control();
    // Closes every browser unless the engine already ended (state 2); the control is valid
    // until then.
    void CloseIfRunning();
    // Waits (bounded) until the predicate holds; checked again after every recorded call.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = StepTimeout);

    // CEFListener
    void SendRequest(Korvec::RequestResult& result, std::wstring, std::wstring, std::wstring, std::string) override;
    int FetchUrl(std::wstring url, std::string& body, int timeoutMs) override;
    void OnPluginDownloaded(std::wstring fullPath) override;
    void OnFileDownloaded(Korvec::RequestResult& result, std::wstring) override;
    void OnStateChanged(int state) override;
    const char* GetStartUrl() override { return startUrl.c_str(); }
    const char* GetDownloadDirectory() override { return downloadDirectory.c_str(); }
    const char* GetCachePath() override { return cachePath.c_str(); }
    void OnCookiesReceived(std::wstring url, std::string cookieLines) override;
    const wchar_t* GetWindowTitle() override { return windowTitle.c_str(); }
    const char* GetLanguage() override { return language.c_str(); }
    void* GetWindowHandle() override;
    void OnBrowserWindow(void* window, std::string key) override;
    void OnDownloadProgress(int received, int total) override;
    bool IsTestVersion() override { return testVersion; }
    bool IsClientDownload() override { return clientDownload; }
    bool UseFavicon() override { return useFavicon; }
    bool OnCloseRequested() override;
    void SetBrowserControl(BrowserControl* control) override;
    bool IsInteractiveDownload() override { return interactiveDownload; }
    const char* GetServerUrl() override { return serverUrl.c_str(); }
    const char* GetAccessToken() override { return accessToken.c_str(); }
    const char* GetSoftware() override { return software.c_str(); }
    bool GetCredentials(std::wstring hostAndPort, bool isProxy, std::wstring realm, std::wstring& userOut,
                        std::wstring& passwordOut) override;
    bool GetProxyForUrl(std::wstring url, std::wstring& proxy) override;
    void OnUIThreadCallback() override;
    void ShowAddon() override;
    void ShowMessage(std::wstring text, bool isError) override;
    void ShowAlert(std::wstring text) override;
    bool ShowConfirm(std::wstring text) override;
    bool ReloadConfig() override;
    bool GetConfig(Json::Value& values) override;
    bool SetConfig(Json::Value values) override;
    int GetRemoteDebuggingPort() override { return remoteDebuggingPort; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_states;
    std::vector<Window> m_windows;
    std::vector<std::wstring> m_alerts;
    int m_closeRequests = 0;
    std::vector<std::wstring> m_confirms;
    std::vector<CredentialsAsked> m_credentials;
    std::vector<Fetch> m_fetches;
    std::vector<Cookies> m_cookies;
    std::vector<std::wstring> m_proxyQuestions;
    int m_uiCallbacks = 0;
    int m_showAddonCalls = 0;
    int m_configReloads = 0;
    std::vector<Json::Value> m_configsSet;
    std::vector<HostRequest> m_hostRequests;
    std::vector<Message> m_messages;
    std::vector<std::wstring> m_pluginDownloads;
    std::vector<std::wstring> m_fileDownloads;
    std::vector<std::pair<int, int>> m_progress;
    BrowserControl* m_control = nullptr;
};

} // namespace BrowserTest
