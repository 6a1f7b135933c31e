#pragma once
// The client of a browser: the handlers through which the engine reports what happens in
// its windows and pages. Each handler getter returns the client itself seen as that
// handler (or null: the engine's default). Every operation runs on TID_UI.

#include "platform/CefBase.h"
#include "platform/CefDownload.h"
#include "platform/CefMenuModel.h"
#include "platform/CefResourceHandler.h"

#include <vector>

class CefBrowser;
class CefFrame;
class CefProcessMessage;

// The engine's network error codes used here.
enum cef_errorcode_t
{
    ERR_NONE = 0,
    ERR_FAILED = -2,
    ERR_ABORTED = -3,
    ERR_FILE_NOT_FOUND = -6,
    ERR_UNEXPECTED = -9,
    ERR_BLOCKED_BY_CLIENT = -20,
    ERR_INVALID_URL = -300,
    ERR_UNKNOWN_URL_SCHEME = -302,
    ERR_TOO_MANY_REDIRECTS = -310,
    ERR_UNSAFE_REDIRECT = -311,
    ERR_CONNECTION_REFUSED = -102,
    ERR_NAME_NOT_RESOLVED = -105,
};

enum cef_transition_type_t
{
    TT_LINK = 0,
    TT_EXPLICIT = 1,
    TT_FORM_SUBMIT = 7,
    TT_RELOAD = 8,
};

enum cef_process_id_t
{
    PID_BROWSER,
    PID_RENDERER,
};

enum cef_jsdialog_type_t
{
    JSDIALOGTYPE_ALERT = 0,
    JSDIALOGTYPE_CONFIRM,
    JSDIALOGTYPE_PROMPT,
};

enum cef_key_event_type_t
{
    KEYEVENT_RAWKEYDOWN = 0,
    KEYEVENT_KEYDOWN,
    KEYEVENT_KEYUP,
    KEYEVENT_CHAR,
};

enum cef_event_flags_t
{
    EVENTFLAG_NONE = 0,
    EVENTFLAG_SHIFT_DOWN = 1 << 1,
    EVENTFLAG_CONTROL_DOWN = 1 << 2,
    EVENTFLAG_ALT_DOWN = 1 << 3,
};

enum cef_context_menu_type_flags_t
{
    CM_TYPEFLAG_NONE = 0,
    CM_TYPEFLAG_PAGE = 1 << 0,
    CM_TYPEFLAG_FRAME = 1 << 1,
    CM_TYPEFLAG_LINK = 1 << 2,
    CM_TYPEFLAG_MEDIA = 1 << 3,
    CM_TYPEFLAG_SELECTION = 1 << 4,
    CM_TYPEFLAG_EDITABLE = 1 << 5,
};

// How a page asks for a new window.
enum cef_window_open_disposition_t
{
    WOD_UNKNOWN = 0,
    WOD_CURRENT_TAB = 1,
    WOD_SINGLETON_TAB = 2,
    WOD_NEW_FOREGROUND_TAB = 3, // a link that opens in a new tab or window
    WOD_NEW_BACKGROUND_TAB = 4,
    WOD_NEW_POPUP = 5, // a script's window.open
    WOD_NEW_WINDOW = 6,
};

// What a script asked of its new window.
struct CefPopupFeatures
{
    int x = 0;
    int xSet = 0;
    int y = 0;
    int ySet = 0;
    int width = 0;
    int widthSet = 0;
    int height = 0;
    int heightSet = 0;
};

struct CefKeyEvent
{
    cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN;
    uint32_t modifiers = EVENTFLAG_NONE;
    int windows_key_code = 0; // the Windows virtual-key code (F5 = 116)
    int native_key_code = 0;  // the engine's key value
};

struct CefPoint
{
    int x = 0;
    int y = 0;
};

class CefJSDialogCallback : public CefBaseRefCounted
{
public:
    virtual void Continue(bool success, const CefString& userInput) = 0;
};

class CefAuthCallback : public CefBaseRefCounted
{
public:
    virtual void Continue(const CefString& username, const CefString& password) = 0;
    virtual void Cancel() = 0;
};

class CefContextMenuParams : public CefBaseRefCounted
{
public:
    CefContextMenuParams(int x, int y, int typeFlags) : m_x(x), m_y(y), m_typeFlags(typeFlags) {}
    int GetXCoord() const { return m_x; }
    int GetYCoord() const { return m_y; }
    int GetTypeFlags() const { return m_typeFlags; }

private:
    int m_x;
    int m_y;
    int m_typeFlags;
};

struct CefWindowInfo;
struct CefBrowserSettings;
class CefClient;
class CefDictionaryValue;

class CefLifeSpanHandler
{
public:
    virtual ~CefLifeSpanHandler() = default;
    // Before a page's new window is made. True: none is made. The engine cannot tell which
    // frame asked: sub-frames' window.open answers null in the page, and their links count
    // as the main frame's.
    virtual bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& /*targetUrl*/,
                               const CefString& /*targetFrameName*/, cef_window_open_disposition_t,
                               bool /*userGesture*/, const CefPopupFeatures&, CefWindowInfo&, CefRefPtr<CefClient>&,
                               CefBrowserSettings&, CefRefPtr<CefDictionaryValue>& /*extraInfo*/,
                               bool* /*noJavascriptAccess*/)
    {
        return false;
    }
    virtual void OnAfterCreated(CefRefPtr<CefBrowser>) {}
    // True: the client deals with the close itself and the window stays.
    virtual bool DoClose(CefRefPtr<CefBrowser>) { return false; }
    virtual void OnBeforeClose(CefRefPtr<CefBrowser>) {}
};

// Main-frame loads only.
class CefLoadHandler
{
public:
    virtual ~CefLoadHandler() = default;
    virtual void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_transition_type_t) {}
    virtual void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int /*httpStatusCode*/) {}
    virtual void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int /*errorCode*/,
                             const CefString& /*errorText*/, const CefString& /*failedUrl*/)
    {
    }
};

class CefDisplayHandler
{
public:
    virtual ~CefDisplayHandler() = default;
    // True: the client set the window's title itself.
    virtual bool OnTitleChange(CefRefPtr<CefBrowser>, const CefString&) { return false; }
    virtual void OnFaviconURLChange(CefRefPtr<CefBrowser>, const std::vector<CefString>&) {}
};

class CefJSDialogHandler
{
public:
    virtual ~CefJSDialogHandler() = default;
    // True: the client shows (or answered) the dialog; false: the engine's own dialog.
    virtual bool OnJSDialog(CefRefPtr<CefBrowser>, const CefString& /*originUrl*/, cef_jsdialog_type_t,
                            const CefString& /*messageText*/, const CefString& /*defaultPromptText*/,
                            CefRefPtr<CefJSDialogCallback>, bool& /*suppressMessage*/)
    {
        return false;
    }
    // False with the callback answered, or true: the client answers the callback later.
    virtual bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser>, const CefString& /*messageText*/, bool /*isReload*/,
                                      CefRefPtr<CefJSDialogCallback>)
    {
        return false;
    }
};

class CefContextMenuHandler
{
public:
    virtual ~CefContextMenuHandler() = default;
    virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                     CefRefPtr<CefMenuModel>)
    {
    }
    // True: the command was carried out by the client.
    virtual bool OnContextMenuCommand(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                      int /*commandId*/, int /*eventFlags*/)
    {
        return false;
    }
};

class CefKeyboardHandler
{
public:
    virtual ~CefKeyboardHandler() = default;
    // True: the key is consumed before the page sees it.
    virtual bool OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent&, void* /*osEvent*/,
                               bool* /*isKeyboardShortcut*/)
    {
        return false;
    }
};

class CefRequestHandler
{
public:
    virtual ~CefRequestHandler() = default;
    // The routing of a request of the custom schemes (null: the scheme serves nothing).
    virtual CefResourceRequestHandler* GetResourceRequestHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                 CefRefPtr<CefRequest>, bool /*isNavigation*/,
                                                                 bool /*isDownload*/, const CefString& /*initiator*/,
                                                                 bool& /*disableDefaultHandling*/)
    {
        return nullptr;
    }
    // Before every navigation of the browser's frames. True cancels it. The engine's
    // decision cannot tell main frame from sub-frame: the frame given is no main frame.
    // The main frame's documents are also offered from the page's process (as the main
    // frame, with the request's method) before they are requested; true cancels those.
    virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                bool /*userGesture*/, bool /*isRedirect*/)
    {
        return false;
    }
    // Runs on a worker thread (it may wait for the user). True: the callback is (or will
    // be) continued or cancelled by the client; false cancels the request.
    virtual bool GetAuthCredentials(CefRefPtr<CefBrowser>, const CefString& /*originUrl*/, bool /*isProxy*/,
                                    const CefString& /*host*/, int /*port*/, const CefString& /*realm*/,
                                    const CefString& /*scheme*/, CefRefPtr<CefAuthCallback>)
    {
        return false;
    }
};

class CefClient : public CefBaseRefCounted
{
public:
    virtual CefContextMenuHandler* GetContextMenuHandler() { return nullptr; }
    virtual CefDialogHandler* GetDialogHandler() { return nullptr; }
    virtual CefDownloadHandler* GetDownloadHandler() { return nullptr; }
    virtual CefDisplayHandler* GetDisplayHandler() { return nullptr; }
    virtual CefJSDialogHandler* GetJSDialogHandler() { return nullptr; }
    virtual CefKeyboardHandler* GetKeyboardHandler() { return nullptr; }
    virtual CefLifeSpanHandler* GetLifeSpanHandler() { return nullptr; }
    virtual CefLoadHandler* GetLoadHandler() { return nullptr; }
    virtual CefRequestHandler* GetRequestHandler() { return nullptr; }
    virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                          CefRefPtr<CefProcessMessage>)
    {
        return false;
    }
};
