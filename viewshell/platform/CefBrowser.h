#pragma once
// A browser: one top-level window (GtkWindow) holding one web view (WebKitWebView), its
// host (the window side: closing, window handle, developer tools) and its main frame.
// Handles stay valid after the window closed; their operations then do nothing.

#include "platform/CefBase.h"
#include "platform/CefClient.h"
#include "platform/CefRequest.h"

#include <climits>
#include <cstdint>

class CefBrowserHost;
class CefFrame;
class CefProcessMessage;

class CefBrowser : public CefBaseRefCounted
{
public:
    virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
    virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
    virtual int GetIdentifier() = 0;
    virtual bool IsSame(CefRefPtr<CefBrowser> other) = 0;
    virtual void Reload() = 0;
    virtual void ReloadIgnoreCache() = 0;
    virtual bool IsLoading() = 0;
};

class CefFrame : public CefBaseRefCounted
{
public:
    virtual bool IsMain() = 0;
    virtual int64_t GetIdentifier() = 0;
    virtual CefString GetURL() = 0;
    // The security origin of the frame's document as the engine serializes it ("null" for an
    // opaque one: a sandboxed frame without allow-same-origin, a data: document); empty when
    // it is not known. What a page may reach is judged by it, never by the address.
    virtual CefString GetSecurityOrigin() { return CefString(); }
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    virtual void LoadURL(const CefString& url) = 0;
    // A GET as a plain navigation; a POST as a form that submits itself (form-encoded bodies
    // field by field, any other body as one text/plain field).
    virtual void LoadRequest(CefRefPtr<CefRequest> request) = 0;
    virtual void SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) = 0;
};

// A position or size left to the window system.
constexpr int CW_USEDEFAULT = INT_MIN;

struct CefWindowInfo
{
    CefString window_name;
    uint32_t style = 0; // 0: a window that can be resized
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    int width = CW_USEDEFAULT; // not positive: the engine's default size
    int height = CW_USEDEFAULT;
};

struct CefBrowserSettings
{
    int default_font_size = 0; // 0: the engine's default
    int default_fixed_font_size = 0;
    CefString default_encoding;
};

class CefRequestContext;

class CefBrowserHost : public CefBaseRefCounted
{
public:
    // Creates the window and its view on TID_UI (posted there when called elsewhere) and
    // loads the URL; the client's OnAfterCreated follows.
    static bool CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                              const CefBrowserSettings& settings, CefRefPtr<CefRequestContext> requestContext);

    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    // force: closes at once (no unload handler, no DoClose); else the page's unload
    // handler may keep it, then the client's DoClose decides.
    virtual void CloseBrowser(bool force) = 0;
    // The X11 window id of the top-level window, as a pointer-sized handle.
    virtual void* GetWindowHandle() = 0;
    virtual void ShowDevTools(const CefPoint& inspectElementAt) = 0;
    virtual void CloseDevTools() = 0;
    virtual CefRefPtr<CefClient> GetClient() = 0;
    // The context whose network session the browser uses.
    virtual CefRefPtr<CefRequestContext> GetRequestContext() = 0;
};

// Switches the input of one of the process's browser windows (by its window handle) off
// and on, as a modal wait does; other handles are left alone. On TID_UI.
void CefSetWindowInputEnabled(void* windowHandle, bool enabled);
// False while the window's input is off (true for a handle that is not a browser window).
bool CefIsWindowInputEnabled(void* windowHandle);
