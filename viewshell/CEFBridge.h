#pragma once
// The contract between the bridge program and Viewshell: the bridge implements
// Korvec::CEFListener and runs Korvec::CEFBridge::StartViewshell on its main thread, which
// becomes the browser's UI thread; Viewshell hands back BrowserControl. Text the bridge
// returns stays the bridge's; Viewshell copies it at once. The slot order is fixed: the
// bridge is built against it (the three reserved slots hold their places).

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#if defined(VIEWSHELL_BUILDING)
#  define VIEWSHELL_EXPORT __attribute__((visibility("default")))
#else
#  define VIEWSHELL_EXPORT
#endif

struct CefMainArgs;

// The operations the browser process hands to the bridge; callable from any thread.
class BrowserControl
{
public:
    // Loads the URL in the main frame; a GET shows the loading page first.
    virtual void LoadURL(std::wstring url, std::string postData, std::wstring contentType) = 0;
    // Makes Viewshell call OnUIThreadCallback on the UI thread.
    virtual void CallOnUIThread() = 0;
    // Closes every browser at once; the message loop ends with the last.
    virtual void CloseAllBrowsers() = 0;

protected:
    ~BrowserControl() = default;
};

namespace Korvec
{
// What the bridge fills when it performs a request for the browser.
struct RequestResult
{
    wchar_t message[512]; // NUL-terminated UTF-16 text for the user, or empty
    int32_t status;        // the HTTP status of the request

    // The message up to its first NUL, never past the field.
    std::wstring Message() const
    {
        size_t length = 0;
        while (length < sizeof message / sizeof message[0] && message[length] != 0)
            ++length;
        return std::wstring(message, length);
    }
};

class CEFListener
{
public:
    virtual ~CEFListener() = default;

    /* 0 */ virtual void SendRequest(RequestResult& result, std::wstring url, std::wstring method,
                                     std::wstring contentType, std::string body) = 0;
    // FetchUrl fetches page icons: an answer longer than this is refused unread, and is no
    // icon; a bridge that refuses it answers FetchTooLarge, so that it is not fetched again.
    static constexpr size_t MaxFetchBytes = 4 * 1024 * 1024;
    static constexpr int FetchTooLarge = -2;
    /* 1 */ virtual int FetchUrl(std::wstring url, std::string& body, int timeoutMs) = 0;
    /* 2 */ virtual void OnPluginDownloaded(std::wstring fullPath) = 0;
    /* 3 */ virtual void OnFileDownloaded(RequestResult& result, std::wstring fullPath) = 0;
    // 0 on entry; 1 after the engine started; 2 after it ended (on the calling thread).
    /* 4 */ virtual void OnStateChanged(int state) = 0;
    /* 5 */ virtual const char* GetStartUrl() = 0;
    /* 6 */ virtual const char* GetDownloadDirectory() = 0;
    /* 7 */ virtual const char* GetCachePath() = 0;
    /* 8 */ virtual void Reserved8() {}
    /* 9 */ virtual void OnCookiesReceived(std::wstring url, std::string cookieLines) = 0;
    /* 10 */ virtual const wchar_t* GetWindowTitle() = 0;
    /* 11 */ virtual const char* GetLanguage() = 0;
    /* 12 */ virtual void Reserved12() {}
    // The top-level browser window (its X11 window id) as the bridge knows it.
    /* 13 */ virtual void* GetWindowHandle() = 0;
    /* 14 */ virtual void OnBrowserWindow(void* window, std::string cookieEncryptionKey) = 0;
    /* 15 */ virtual void OnDownloadProgress(int received, int total) = 0;
    /* 16 */ virtual bool IsTestVersion() = 0;
    /* 17 */ virtual bool IsClientDownload() = 0;
    /* 18 */ virtual void Reserved18() {}
    /* 19 */ virtual bool UseFavicon() = 0;
    // True: the bridge deals with the close itself.
    /* 20 */ virtual bool OnCloseRequested() = 0;
    /* 21 */ virtual void SetBrowserControl(BrowserControl* control) = 0;
    /* 22 */ virtual bool IsInteractiveDownload() = 0;
    /* 23 */ virtual const char* GetServerUrl() = 0;
    /* 24 */ virtual const char* GetAccessToken() = 0;
    /* 25 */ virtual const char* GetSoftware() = 0;
    // hostAndPort is "host:port"; true with user and password filled.
    /* 26 */ virtual bool GetCredentials(std::wstring hostAndPort, bool isProxy, std::wstring realm,
                                         std::wstring& user, std::wstring& password) = 0;
    /* 27 */ virtual bool GetProxyForUrl(std::wstring url, std::wstring& proxy) = 0;
    /* 28 */ virtual void OnUIThreadCallback() = 0;
    /* 29 */ virtual void ShowAddon() = 0;
    /* 30 */ virtual void ShowMessage(std::wstring text, bool isError) = 0;
    /* 31 */ virtual void ShowAlert(std::wstring text) = 0;
    /* 32 */ virtual bool ShowConfirm(std::wstring text) = 0;
    // True when the language changed.
    /* 33 */ virtual bool ReloadConfig() = 0;
    /* 34 */ virtual bool GetConfig(Json::Value& configuration) = 0;
    /* 35 */ virtual bool SetConfig(Json::Value values) = 0;
    // 0: no inspector.
    /* 36 */ virtual int GetRemoteDebuggingPort() = 0;
    // What the disk of the downloads the browser stores keeps free, in bytes; negative: the
    // library's default reserve.
    /* 37 */ virtual int64_t GetDownloadMinFreeBytes() { return -1; }
    // SendRequest for a download the page named: the host's file takes the page's name where
    // the answer names none (empty: the page gave none). A bridge without it is asked
    // SendRequest, and the host names the file as it would any.
    /* 38 */ virtual void SendDownloadRequest(RequestResult& result, std::wstring url, std::wstring method,
                                              std::wstring contentType, std::string body, std::wstring fileName)
    {
        (void)fileName;
        SendRequest(result, std::move(url), std::move(method), std::move(contentType), std::move(body));
    }
};

class CEFBridge
{
public:
    // Runs the browser process's whole engine life on the calling thread; 0 after the
    // engine ended, 1 when it could not start (no display).
    VIEWSHELL_EXPORT static int StartViewshell(CEFListener& listener, CefMainArgs& args);
};
} // namespace Korvec
