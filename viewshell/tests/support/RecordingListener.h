#pragma once
// The bridge as the tests see it: a listener whose answers are set before the run and whose
// calls are recorded, safe to read from any thread.

#include "CEFBridge.h"

#include <chrono>
#include <condition_variable>
#include <functional>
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
    bool confirmAnswer = false;
    bool credentialsAnswer = false;
    std::wstring user;
    std::wstring password;
    // Called on the UI thread when the browser hands its control over.
    std::function<void(BrowserControl*)> onControl;

    struct Window
    {
        void* handle;
        std::string key;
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
    std::vector<std::wstring> Confirms();
    std::vector<CredentialsAsked> Credentials();
    int UiCallbacks();
    BrowserControl* Control();
    // Closes every browser unless the engine already ended (state 2); the control is valid
    // until then.
    void CloseIfRunning();
    // Waits (bounded) until the predicate holds; checked again after every recorded call.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = StepTimeout);

    // CEFListener
    void SendRequest(Korvec::RequestResult& result, std::wstring, std::wstring, std::wstring, std::string) override;
    int FetchUrl(std::wstring, std::string&, int) override { return 404; }
    void OnPluginDownloaded(std::wstring) override {}
    void OnFileDownloaded(Korvec::RequestResult& result, std::wstring) override;
    void OnStateChanged(int state) override;
    const char* GetStartUrl() override { return startUrl.c_str(); }
    const char* GetDownloadDirectory() override { return ""; }
    const char* GetCachePath() override { return cachePath.c_str(); }
    void OnCookiesReceived(std::wstring, std::string) override {}
    const wchar_t* GetWindowTitle() override { return windowTitle.c_str(); }
    const char* GetLanguage() override { return language.c_str(); }
    void* GetWindowHandle() override;
    void OnBrowserWindow(void* window, std::string key) override;
    void OnDownloadProgress(int, int) override {}
    bool IsTestVersion() override { return false; }
    bool IsClientDownload() override { return false; }
    bool UseFavicon() override { return false; }
    bool OnCloseRequested() override { return false; }
    void SetBrowserControl(BrowserControl* control) override;
    bool IsInteractiveDownload() override { return false; }
    const char* GetServerUrl() override { return ""; }
    const char* GetAccessToken() override { return ""; }
    const char* GetSoftware() override { return software.c_str(); }
    bool GetCredentials(std::wstring hostAndPort, bool isProxy, std::wstring realm, std::wstring& userOut,
                        std::wstring& passwordOut) override;
    bool GetProxyForUrl(std::wstring, std::wstring&) override { return false; }
    void OnUIThreadCallback() override;
    void ShowAddon() override {}
    void ShowMessage(std::wstring, bool) override {}
    void ShowAlert(std::wstring text) override;
    bool ShowConfirm(std::wstring text) override;
    bool ReloadConfig() override { return false; }
    bool GetConfig(Json::Value&) override { return false; }
    bool SetConfig(Json::Value) override { return false; }
    int GetRemoteDebuggingPort() override { return remoteDebuggingPort; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_states;
    std::vector<Window> m_windows;
    std::vector<std::wstring> m_alerts;
    std::vector<std::wstring> m_confirms;
    std::vector<CredentialsAsked> m_credentials;
    int m_uiCallbacks = 0;
    BrowserControl* m_control = nullptr;
};

} // namespace BrowserTest
