// Browsers over GtkWindow + WebKitWebView. Every signal of the engine that the client sees
// is handled here, in one place, and turned into the client's handler calls.
#include "platform/CefEngineInternal.h"
#include "platform/CefInternalAddress.h"
#include "platform/CefProcessMessage.h"
#include "platform/CefTask.h"
#include "platform/HtmlText.h"
#include "platform/NativeWindow.h"

#include "crypto/Base64.h"

#include <json/json.h>

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace
{
class BrowserImpl;

const std::string BlankAddress = "about:blank";

// A load the web process rewrote onto the browser's own schemes fails under that address:
// the client hears the one the page asked for.
std::string PageAddressOf(const std::string& address)
{
    std::string asked = address;
    CefInternalAddress::Original original;
    if (CefInternalAddress::Parse(asked, original))
        asked = original.url;
    for (const CefSchemeRegistrar::Scheme& scheme : CefEngine::GetCustomSchemes())
    {
        if ((scheme.options & CEF_SCHEME_OPTION_LOCAL) != 0)
            asked = CefInternalAddress::FromSchemeHost(asked, scheme.name);
    }
    return asked;
}

std::atomic<int> g_nextBrowserId{1};
// Open browsers: the engine keeps them alive until their window is gone.
std::vector<CefRefPtr<BrowserImpl>>& OpenBrowsers()
{
    static std::vector<CefRefPtr<BrowserImpl>> browsers;
    return browsers;
}

std::string FormDecode(const std::string& text)
{
    std::string plus = text;
    std::replace(plus.begin(), plus.end(), '+', ' ');
    char* decoded = g_uri_unescape_string(plus.c_str(), nullptr);
    std::string result = decoded != nullptr ? decoded : plus;
    g_free(decoded);
    return result;
}

class BrowserImpl : public CefBrowser
{
public:
    BrowserImpl(CefRefPtr<CefClient> client, const CefWindowInfo& windowInfo, WebKitWebView* view);
    ~BrowserImpl() override = default;

    // CefBrowser
    CefRefPtr<CefBrowserHost> GetHost() override;
    CefRefPtr<CefFrame> GetMainFrame() override;
    int GetIdentifier() override { return m_id; }
    bool IsSame(CefRefPtr<CefBrowser> other) override { return other && other->GetIdentifier() == m_id; }
    void Reload() override { OnUi([](BrowserImpl& b) { webkit_web_view_reload(b.m_view); }); }
    void ReloadIgnoreCache() override
    {
        OnUi([](BrowserImpl& b) { webkit_web_view_reload_bypass_cache(b.m_view); });
    }
    bool IsLoading() override { return m_view != nullptr && webkit_web_view_is_loading(m_view); }

    CefRefPtr<CefClient> GetClient() { return m_client; }
    WebKitWebView* GetView() const { return m_view; }
    GtkWindow* GetWindow() const { return m_window; }
    void* GetWindowHandle() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(m_xid)); }
    CefString GetURL() const
    {
        const char* uri = m_view != nullptr ? webkit_web_view_get_uri(m_view) : nullptr;
        const std::string current = uri != nullptr ? uri : "";
        if (!m_firstDocumentAddress.empty() && current == BlankAddress)
            return m_firstDocumentAddress;
        return current;
    }
    void LoadURL(const CefString& url);
    // The browser's first address. A data address of an HTML document is shown as that
    // document over about:blank: a navigation away from a data address starts a new web
    // process, one away from about:blank keeps the one the window has. The client still
    // sees the data address.
    void LoadFirstURL(const CefString& url);
    void LoadRequest(CefRefPtr<CefRequest> request);
    // From any thread; the page gets it on its main thread.
    void SendMessageToPage(CefRefPtr<CefProcessMessage> message, const CefFrameAddress& frame);
    void Close(bool force);
    void ShowDevTools();
    void CloseDevTools();
    void Show();
    // Loads the URL into the frames whose load of the failed address failed (TID_UI).
    void LoadIntoFailedFrame(const std::string& failedUrl, const std::string& url);

    // Runs the work on TID_UI with this browser, at once when already there.
    void OnUi(std::function<void(BrowserImpl&)> work)
    {
        if (CefCurrentlyOn(TID_UI))
        {
            work(*this);
            return;
        }
        CefRefPtr<BrowserImpl> self(this);
        CefPostTask(TID_UI, CefCreateClosureTask([self, work] { work(*self); }));
    }

private:
    void Connect();
    void Destroy();
    void ReadIconLinks();

    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static void OnTitle(GObject*, GParamSpec*, gpointer self);
    static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult* hit, gpointer self);
    static gboolean OnKeyPressed(GtkEventControllerKey*, guint keyval, guint keycode, GdkModifierType state,
                                 gpointer self);
    static gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self);
    static void OnViewClose(WebKitWebView*, gpointer self);
    static gboolean OnWindowCloseRequest(GtkWindow*, gpointer self);
    static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean OnUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static void OnReadyToShow(WebKitWebView*, gpointer self);
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    static void OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                                      gpointer self);
    static void OnResourceResponse(WebKitWebResource* resource, GParamSpec*, gpointer view);
    static void OnFrameLoadFailed(WebKitWebResource* resource, GError* error, gpointer view);
    // Whether the client keeps the new window from opening.
    bool PopupRefused(const std::string& url, const std::string& target, cef_window_open_disposition_t disposition,
                      bool userGesture);
    // A frame of the page whose kind the engine does not tell (not the main frame's).
    CefRefPtr<CefFrame> GetUnknownFrame();
    // The page's process offers a main-frame document before requesting it.
    bool OfferMainFrameNavigation(GVariant* parameters);
    friend bool CefEngineDetail::HandleContextMessage(WebKitUserMessage*);
    friend void CefEngineDetail::ShowLinkTarget(WebKitWebView*, const std::string&);
    // A link to download the page told (CefDownloadLinkMessage), before its navigation, and
    // its bytes said ready (CefDownloadLinkReadyMessage).
    void NoteDownloadLink(GVariant* parameters);
    void NoteDownloadLinkReady(GVariant* parameters);
    // A link to download that a document of an opaque origin follows (CefDownloadLinkRefusedMessage).
    void NoteDownloadLinkRefused(GVariant* parameters);
    // Whether the navigation to the address is that of a link to download the page told:
    // then its download is started here, on its own, once its bytes are ready.
    bool TakeDownloadLink(const std::string& url);
    // Drops the links told (their copies go).
    void DropDownloadLinks();

    int m_id;
    CefRefPtr<CefClient> m_client;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    unsigned long m_xid = 0;
    bool m_closed = false;
    bool m_loadFailed = false;
    // A POST goes out through a form page of its own, whose load is not reported.
    bool m_formPageLoading = false;
    // The client let a link open a new window: the window's creation follows.
    bool m_linkPopupAllowed = false;
    // The data address the first document was loaded from, while it is shown.
    std::string m_firstDocumentAddress;
    // The links to download the page told whose download has not started yet, in order.
    struct DownloadLink
    {
        std::string prefix; // the address, or its first CefDownloadLinkPrefix characters
        bool named;
        std::string name;
        bool ready;       // its bytes may be asked for (a blob: link's once the page's process said so)
        std::string copy; // the address of the page's process's copy of a blob: link's bytes
        bool followed = false;
        std::string url; // the navigation's, once it came
        bool refused = false; // its navigation is dropped, nothing downloaded
    };
    std::deque<DownloadLink> m_downloadLinks;
    // Starts the download of a link whose navigation came and whose bytes are ready.
    void StartDownloadLink(std::deque<DownloadLink>::iterator link);
    void LetDownloadCopyGo(const std::string& copy);
    // An address a link led to without a name to download it by, which the view shows: its
    // navigation is the page's.
    std::string m_shownLink;

public:
    // Who could have started a navigation of this view (CefEngineDetail::NavigationFacts).
    std::string NavigationFacts(const std::string& url, bool mainFrame, const std::string& fetchSite,
                                const std::string& origin, bool topLink);
    // The address the top's last response that the engine will not show was for.
    const std::string& MainResponseUrl() const { return m_mainResponseUrl; }

private:
    // What the view's page (by its id) and the pages it had told of who could start a
    // navigation (CefPageStartersMessage), the last few.
    void NotePageStarters(GVariant* parameters);
    std::map<guint64, Json::Value> m_pageStarters;
    std::deque<guint64> m_pageStartersOrder;
    // The followed link last taken (its number): a link followed once starts one navigation.
    uint64_t m_followedTaken = 0;
    // The navigation the browser itself started (its load of an address), until it is taken
    // or another document came.
    std::string m_ownNavigation;
    std::string m_mainResponseUrl;
};

// The most links told and not yet followed kept: one the page told and then stopped (its
// click's default prevented) goes after so many more.
constexpr size_t MaxDownloadLinks = 64;

std::string DownloadLinkAddress(GVariant* parameters, const char* type, const char** name)
{
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(type)))
        return std::string();
    const char* address = nullptr;
    if (name != nullptr)
        g_variant_get(parameters, "(&sm&s)", &address, name);
    else
        g_variant_get(parameters, "(&s)", &address);
    return address;
}

// The main frame, or the frame a page's message came from (its id and URL as the page
// named them). Messages sent to it go to the page's web process, addressed to that frame.
class FrameImpl : public CefFrame
{
public:
    // main = false: a frame the engine does not name, other than the main frame.
    explicit FrameImpl(CefRefPtr<BrowserImpl> browser, bool main = true) : m_browser(browser) { m_address.main = main; }
    FrameImpl(CefRefPtr<BrowserImpl> browser, const CefFrameAddress& address)
        : m_browser(browser), m_address(address), m_named(true)
    {
    }
    bool IsMain() override { return m_address.main; }
    int64_t GetIdentifier() override { return m_named ? m_address.id : m_browser->GetIdentifier(); }
    CefString GetURL() override { return m_named ? m_address.url : m_browser->GetURL(); }
    // Known only of a frame a page's message named.
    CefString GetSecurityOrigin() override { return m_named ? m_address.origin : CefString(); }
    CefRefPtr<CefBrowser> GetBrowser() override { return m_browser; }
    void LoadURL(const CefString& url) override { m_browser->LoadURL(url); }
    void LoadRequest(CefRefPtr<CefRequest> request) override { m_browser->LoadRequest(request); }
    void SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) override
    {
        if (target == PID_RENDERER)
            m_browser->SendMessageToPage(message, m_named ? m_address : CefFrameAddress());
    }

private:
    CefRefPtr<BrowserImpl> m_browser;
    CefFrameAddress m_address;
    bool m_named = false;
};

// A frame whose load failed: the engine names it by the address it failed to load. What
// the client loads into it goes to every frame element of the page with that address.
class FailedFrameImpl : public CefFrame
{
public:
    FailedFrameImpl(CefRefPtr<BrowserImpl> browser, std::string failedUrl)
        : m_browser(browser), m_failedUrl(std::move(failedUrl))
    {
    }
    bool IsMain() override { return false; }
    int64_t GetIdentifier() override { return 0; }
    CefString GetURL() override { return m_failedUrl; }
    CefRefPtr<CefBrowser> GetBrowser() override { return m_browser; }
    void LoadURL(const CefString& url) override
    {
        const std::string failed = m_failedUrl;
        m_browser->OnUi([failed, url](BrowserImpl& b) { b.LoadIntoFailedFrame(failed, url); });
    }
    void LoadRequest(CefRefPtr<CefRequest> request) override
    {
        if (request)
            LoadURL(request->GetURL());
    }
    // The page's frame is not addressed by its failed load.
    void SendProcessMessage(cef_process_id_t, CefRefPtr<CefProcessMessage>) override {}

private:
    CefRefPtr<BrowserImpl> m_browser;
    std::string m_failedUrl;
};

class HostImpl : public CefBrowserHost
{
public:
    explicit HostImpl(CefRefPtr<BrowserImpl> browser) : m_browser(browser) {}
    CefRefPtr<CefBrowser> GetBrowser() override { return m_browser; }
    void CloseBrowser(bool force) override
    {
        m_browser->OnUi([force](BrowserImpl& b) { b.Close(force); });
    }
    void* GetWindowHandle() override { return m_browser->GetWindowHandle(); }
    void ShowDevTools(const CefPoint&) override
    {
        m_browser->OnUi([](BrowserImpl& b) { b.ShowDevTools(); });
    }
    void CloseDevTools() override
    {
        m_browser->OnUi([](BrowserImpl& b) { b.CloseDevTools(); });
    }
    CefRefPtr<CefClient> GetClient() override { return m_browser->GetClient(); }
    CefRefPtr<CefRequestContext> GetRequestContext() override
    {
        WebKitWebView* view = m_browser->GetView();
        CefRequestContextSettings settings;
        settings.cache_path = CefEngineDetail::CachePathOfSession(
            view != nullptr ? webkit_web_view_get_network_session(view) : nullptr);
        return CefRequestContext::CreateContext(settings);
    }

private:
    CefRefPtr<BrowserImpl> m_browser;
};

// A script dialog answered by the client: at once, inside the engine's signal, or later,
// when the client keeps the callback (the dialog is then held open until it answers; a
// callback released unanswered closes it as dismissed).
class JSDialogCallbackImpl : public CefJSDialogCallback
{
public:
    explicit JSDialogCallbackImpl(WebKitScriptDialog* dialog) : m_dialog(dialog) {}
    ~JSDialogCallbackImpl() override
    {
        if (m_later && m_dialog != nullptr)
        {
            webkit_script_dialog_close(m_dialog);
            webkit_script_dialog_unref(m_dialog);
        }
    }

    void Continue(bool success, const CefString& userInput) override
    {
        if (m_dialog == nullptr || m_answered)
            return;
        m_answered = true;
        const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(m_dialog);
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(m_dialog, success);
        else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && success)
            webkit_script_dialog_prompt_set_text(m_dialog, userInput.c_str());
        if (m_later)
        {
            webkit_script_dialog_close(m_dialog);
            webkit_script_dialog_unref(m_dialog);
        }
        m_dialog = nullptr;
    }

    bool IsAnswered() const { return m_answered; }
    // The client keeps the callback: the dialog stays open past the signal.
    void AnswerLater()
    {
        m_later = true;
        webkit_script_dialog_ref(m_dialog);
    }

private:
    WebKitScriptDialog* m_dialog;
    bool m_answered = false;
    bool m_later = false;
};

class AuthCallbackImpl : public CefAuthCallback
{
public:
    AuthCallbackImpl(WebKitAuthenticationRequest* request)
        : m_request(WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request)))
    {
    }
    ~AuthCallbackImpl() override { Cancel(); }

    void Continue(const CefString& username, const CefString& password) override
    {
        Finish([username, password](WebKitAuthenticationRequest* request) {
            WebKitCredential* credential =
                webkit_credential_new(username.c_str(), password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
            webkit_authentication_request_authenticate(request, credential);
            webkit_credential_free(credential);
        });
    }
    void Cancel() override
    {
        Finish([](WebKitAuthenticationRequest* request) { webkit_authentication_request_cancel(request); });
    }

private:
    void Finish(std::function<void(WebKitAuthenticationRequest*)> action)
    {
        WebKitAuthenticationRequest* request = m_request.exchange(nullptr);
        if (request == nullptr)
            return;
        auto run = [request, action] {
            action(request);
            g_object_unref(request);
        };
        if (CefCurrentlyOn(TID_UI))
            run();
        else
            CefPostTask(TID_UI, CefCreateClosureTask(run));
    }

    std::atomic<WebKitAuthenticationRequest*> m_request;
};

// The Windows virtual-key code of a key, as the client's keyboard handler reads it.
int WindowsKeyCode(guint keyval)
{
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24)
        return 112 + static_cast<int>(keyval - GDK_KEY_F1);
    if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z)
        return 'A' + static_cast<int>(keyval - GDK_KEY_a);
    if ((keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) || (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9))
        return static_cast<int>(keyval);
    switch (keyval)
    {
    case GDK_KEY_BackSpace: return 8;
    case GDK_KEY_Tab: return 9;
    case GDK_KEY_Return: return 13;
    case GDK_KEY_Escape: return 27;
    case GDK_KEY_space: return 32;
    case GDK_KEY_Delete: return 46;
    default: return 0;
    }
}

// ---- BrowserImpl -------------------------------------------------------------------------

BrowserImpl::BrowserImpl(CefRefPtr<CefClient> client, const CefWindowInfo& windowInfo, WebKitWebView* view)
    : m_id(g_nextBrowserId++), m_client(client), m_view(view)
{
    m_window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(m_window, windowInfo.window_name.c_str());
    gtk_window_set_default_size(m_window, windowInfo.width > 0 ? windowInfo.width : 1024,
                                windowInfo.height > 0 ? windowInfo.height : 768);
    gtk_window_set_child(m_window, GTK_WIDGET(m_view));
    gtk_widget_realize(GTK_WIDGET(m_window));
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window));
    if (surface != nullptr && GDK_IS_X11_SURFACE(surface))
        m_xid = gdk_x11_surface_get_xid(surface);
    if (windowInfo.x != CW_USEDEFAULT && windowInfo.y != CW_USEDEFAULT && windowInfo.width > 0 &&
        windowInfo.height > 0)
        NativeWindow::SetWindowPos(GetWindowHandle(), windowInfo.x, windowInfo.y, windowInfo.width, windowInfo.height);
    if (windowInfo.style != 0)
        NativeWindow::SetStyle(GetWindowHandle(), windowInfo.style);
    Connect();
}

void BrowserImpl::Connect()
{
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&BrowserImpl::OnLoadChanged), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(&BrowserImpl::OnLoadFailed), this);
    g_signal_connect(m_view, "notify::title", G_CALLBACK(&BrowserImpl::OnTitle), this);
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(&BrowserImpl::OnScriptDialog), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(&BrowserImpl::OnContextMenu), this);
    g_signal_connect(m_view, "authenticate", G_CALLBACK(&BrowserImpl::OnAuthenticate), this);
    g_signal_connect(m_view, "close", G_CALLBACK(&BrowserImpl::OnViewClose), this);
    g_signal_connect(m_view, "create", G_CALLBACK(&BrowserImpl::OnCreate), this);
    g_signal_connect(m_view, "user-message-received", G_CALLBACK(&BrowserImpl::OnUserMessage), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&BrowserImpl::OnDecidePolicy), this);
    g_signal_connect(m_view, "resource-load-started", G_CALLBACK(&BrowserImpl::OnResourceLoadStarted), this);
    g_signal_connect(m_window, "close-request", G_CALLBACK(&BrowserImpl::OnWindowCloseRequest), this);
    // Keys reach the client before the page (the capture phase of the window).
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(&BrowserImpl::OnKeyPressed), this);
    gtk_widget_add_controller(GTK_WIDGET(m_window), keys);
}

void BrowserImpl::Show()
{
    gtk_window_present(m_window);
}

CefRefPtr<CefBrowserHost> BrowserImpl::GetHost()
{
    return new HostImpl(this);
}

CefRefPtr<CefFrame> BrowserImpl::GetUnknownFrame()
{
    return new FrameImpl(this, false);
}

CefRefPtr<CefFrame> BrowserImpl::GetMainFrame()
{
    return new FrameImpl(this);
}

void BrowserImpl::LoadURL(const CefString& url)
{
    OnUi([url](BrowserImpl& b) {
        if (b.m_closed)
            return;
        b.m_ownNavigation = url;
        webkit_web_view_load_uri(b.m_view, url.c_str());
    });
}

void BrowserImpl::LoadFirstURL(const CefString& url)
{
    const std::string prefix = "data:text/html;base64,";
    if (url.compare(0, prefix.size(), prefix) != 0)
    {
        LoadURL(url);
        return;
    }
    const std::string html = Base64::Decode(url.substr(prefix.size()));
    OnUi([url, html](BrowserImpl& b) {
        if (b.m_closed)
            return;
        b.m_firstDocumentAddress = url;
        b.m_ownNavigation = url;
        webkit_web_view_load_html(b.m_view, html.c_str(), nullptr);
    });
}

void BrowserImpl::LoadRequest(CefRefPtr<CefRequest> request)
{
    if (!request)
        return;
    const std::string body = request->GetPostData() ? request->GetPostData()->GetBytes() : std::string();
    if (request->GetMethod() != "POST")
    {
        LoadURL(request->GetURL());
        return;
    }
    // The engine cannot load a request with a body: a form of our own submits it.
    const bool formEncoded = request->GetHeaderByName("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
    std::string html = "<!DOCTYPE html><html><body onload=\"document.forms[0].submit()\"><form method=\"POST\" "
                       "action=\"" +
                       HtmlEscape(request->GetURL()) + "\" enctype=\"" +
                       (formEncoded ? "application/x-www-form-urlencoded" : "text/plain") + "\">";
    auto field = [&html](const std::string& name, const std::string& value) {
        html += "<input type=\"hidden\" name=\"" + HtmlEscape(name) + "\" value=\"" + HtmlEscape(value) + "\">";
    };
    if (formEncoded)
    {
        size_t start = 0;
        while (start <= body.size() && !body.empty())
        {
            size_t end = body.find('&', start);
            if (end == std::string::npos)
                end = body.size();
            const std::string pair = body.substr(start, end - start);
            const size_t equals = pair.find('=');
            if (!pair.empty())
                field(FormDecode(pair.substr(0, equals)),
                      equals == std::string::npos ? std::string() : FormDecode(pair.substr(equals + 1)));
            start = end + 1;
        }
    }
    else
    {
        // text/plain sends name "=" value: the body is split at its first "=".
        const size_t equals = body.find('=');
        field(body.substr(0, equals), equals == std::string::npos ? std::string() : body.substr(equals + 1));
    }
    html += "</form></body></html>";
    const std::string target = request->GetURL();
    OnUi([html, target](BrowserImpl& b) {
        if (b.m_closed)
            return;
        // The form of our own sends it: the navigation is the browser's.
        b.m_ownNavigation = target;
        b.m_formPageLoading = true;
        b.m_firstDocumentAddress.clear();
        webkit_web_view_load_html(b.m_view, html.c_str(), "about:blank");
    });
}

void BrowserImpl::SendMessageToPage(CefRefPtr<CefProcessMessage> message, const CefFrameAddress& frame)
{
    if (!message)
        return;
    // The message may still change on the sender's side: its wire form is taken now.
    GVariant* wire = g_variant_ref_sink(message->ToFramedVariant(frame));
    const std::string name = message->GetName();
    OnUi([wire, name](BrowserImpl& b) {
        if (!b.m_closed)
            webkit_web_view_send_message_to_page(b.m_view, webkit_user_message_new(name.c_str(), wire), nullptr,
                                                 nullptr, nullptr);
        g_variant_unref(wire);
    });
}

void BrowserImpl::Close(bool force)
{
    if (m_closed)
        return;
    if (force)
        Destroy();
    else
        webkit_web_view_try_close(m_view); // the page's unload handler, then "close"
}

void BrowserImpl::Destroy()
{
    if (m_closed)
        return;
    m_closed = true;
    CefRefPtr<BrowserImpl> self(this);
    if (CefLifeSpanHandler* handler = m_client->GetLifeSpanHandler())
        handler->OnBeforeClose(self);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    DropDownloadLinks();
    NativeWindow::Forget(GetWindowHandle());
    gtk_window_destroy(m_window);
    m_window = nullptr;
    m_view = nullptr;
    auto& open = OpenBrowsers();
    open.erase(std::remove(open.begin(), open.end(), self), open.end());
}

void BrowserImpl::LoadIntoFailedFrame(const std::string& failedUrl, const std::string& url)
{
    if (m_closed)
        return;
    GVariant* parameters = g_variant_new("(ss)", failedUrl.c_str(), url.c_str());
    webkit_web_view_send_message_to_page(m_view, webkit_user_message_new(CefFailedFrameLoadMessage, parameters),
                                         nullptr, nullptr, nullptr);
}

void BrowserImpl::ShowDevTools()
{
    if (!m_closed)
        webkit_web_inspector_show(webkit_web_view_get_inspector(m_view));
}

void BrowserImpl::CloseDevTools()
{
    if (!m_closed)
        webkit_web_inspector_close(webkit_web_view_get_inspector(m_view));
}

// ---- Signals -----------------------------------------------------------------------------

void BrowserImpl::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    CefRefPtr<BrowserImpl> self(&b);
    if (b.m_formPageLoading)
    {
        if (event == WEBKIT_LOAD_FINISHED)
            b.m_formPageLoading = false;
        return;
    }
    // Any other document replaces the first one, and the links the last one told.
    if (event == WEBKIT_LOAD_COMMITTED && b.m_view != nullptr)
    {
        b.DropDownloadLinks();
        // A document came: the browser's own navigation, if any, is over.
        b.m_ownNavigation.clear();
        const char* uri = webkit_web_view_get_uri(b.m_view);
        if (uri == nullptr || BlankAddress != uri)
            b.m_firstDocumentAddress.clear();
    }
    CefLoadHandler* handler = b.m_client->GetLoadHandler();
    if (event == WEBKIT_LOAD_STARTED)
    {
        b.m_loadFailed = false;
        if (handler != nullptr)
            handler->OnLoadStart(self, b.GetMainFrame(), TT_EXPLICIT);
    }
    else if (event == WEBKIT_LOAD_FINISHED && !b.m_loadFailed && handler != nullptr)
    {
        int status = 200;
        WebKitWebResource* resource = webkit_web_view_get_main_resource(b.m_view);
        WebKitURIResponse* response = resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
        if (response != nullptr && webkit_uri_response_get_status_code(response) != 0)
            status = static_cast<int>(webkit_uri_response_get_status_code(response));
        handler->OnLoadEnd(self, b.GetMainFrame(), status);
    }
    if (event == WEBKIT_LOAD_FINISHED && !b.m_loadFailed)
        b.ReadIconLinks();
}

// The engine hands over no icon list: the loaded document's icon links are read in a world
// of their own (the page's script cannot change what is read), in document order, else
// the origin's /favicon.ico for web pages.
void BrowserImpl::ReadIconLinks()
{
    CefDisplayHandler* handler = m_client->GetDisplayHandler();
    if (handler == nullptr || m_closed)
        return;
    static const char* const Script =
        "(function () {"
        "  var urls = [];"
        "  document.querySelectorAll('link[rel]').forEach(function (link) {"
        "    if (link.relList.contains('icon') && link.href) urls.push(link.href); });"
        "  if (urls.length === 0 && /^https?:$/.test(location.protocol)) urls.push(location.origin + '/favicon.ico');"
        "  return urls.join('\\n');"
        "})()";
    struct Reading
    {
        CefRefPtr<BrowserImpl> browser;
        std::string url; // the document the links are read from
    };
    auto* reading = new Reading{this, GetURL()};
    webkit_web_view_evaluate_javascript(
        m_view, Script, -1, "viewshell-icons", nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
            CefRefPtr<BrowserImpl>* browser = &reading->browser;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            g_clear_error(&error);
            if (value == nullptr)
                return;
            std::vector<CefString> urls;
            if (jsc_value_is_string(value))
            {
                char* text = jsc_value_to_string(value);
                std::string list = text != nullptr ? text : "";
                g_free(text);
                size_t start = 0;
                while (start < list.size())
                {
                    size_t end = list.find('\n', start);
                    if (end == std::string::npos)
                        end = list.size();
                    if (end > start)
                        urls.push_back(list.substr(start, end - start));
                    start = end + 1;
                }
            }
            g_object_unref(value);
            BrowserImpl& b = **browser;
            // Read from a document that is gone already: its successor's reading follows.
            if (b.m_closed || b.GetURL() != reading->url)
                return;
            CefDisplayHandler* display = b.m_client->GetDisplayHandler();
            if (display != nullptr && !urls.empty())
                display->OnFaviconURLChange(*browser, urls);
        },
        reading);
}

gboolean BrowserImpl::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    CefRefPtr<BrowserImpl> self(&b);
    b.m_loadFailed = true;
    if (b.m_formPageLoading)
        return TRUE;
    const std::string failed = PageAddressOf(uri != nullptr ? uri : "");
    if (CefLoadHandler* handler = b.m_client->GetLoadHandler())
        handler->OnLoadError(self, b.GetMainFrame(), CefEngineDetail::ToCefErrorCode(error),
                             error != nullptr ? error->message : "", failed);
    // The client shows its own page for the failure; the engine shows none.
    return TRUE;
}

void BrowserImpl::OnTitle(GObject*, GParamSpec*, gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    const char* title = webkit_web_view_get_title(b.m_view);
    if (title == nullptr || b.m_formPageLoading)
        return;
    CefDisplayHandler* handler = b.m_client->GetDisplayHandler();
    if (handler == nullptr || !handler->OnTitleChange(CefRefPtr<CefBrowser>(&b), title))
    {
        if (*title != '\0')
            gtk_window_set_title(b.m_window, title);
    }
}

gboolean BrowserImpl::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    CefJSDialogHandler* handler = b.m_client->GetJSDialogHandler();
    if (handler == nullptr)
        return FALSE;
    CefRefPtr<JSDialogCallbackImpl> callback(new JSDialogCallbackImpl(dialog));
    const char* message = webkit_script_dialog_get_message(dialog);
    const std::string text = message != nullptr ? message : "";
    bool handled = false;
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        handled = handler->OnBeforeUnloadDialog(&b, text, false, callback);
    else
    {
        const cef_jsdialog_type_t cefType = type == WEBKIT_SCRIPT_DIALOG_ALERT     ? JSDIALOGTYPE_ALERT
                                            : type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? JSDIALOGTYPE_CONFIRM
                                                                                   : JSDIALOGTYPE_PROMPT;
        const char* prompt = cefType == JSDIALOGTYPE_PROMPT ? webkit_script_dialog_prompt_get_default_text(dialog)
                                                            : nullptr;
        bool suppress = false;
        handled = handler->OnJSDialog(&b, b.GetURL(), cefType, text, prompt != nullptr ? prompt : "", callback,
                                      suppress);
    }
    if (callback->IsAnswered())
        return TRUE;
    if (!handled)
        return FALSE; // the engine's own dialog
    // Handled without an answer: kept by the client for later, or dismissed now.
    if (!callback->HasOneRef())
        callback->AnswerLater();
    return TRUE;
}

gboolean BrowserImpl::OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult* hit, gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    CefContextMenuHandler* handler = b.m_client->GetContextMenuHandler();
    if (handler == nullptr)
        return FALSE;
    int typeFlags = CM_TYPEFLAG_PAGE;
    if (webkit_hit_test_result_context_is_link(hit))
        typeFlags |= CM_TYPEFLAG_LINK;
    if (webkit_hit_test_result_context_is_image(hit) || webkit_hit_test_result_context_is_media(hit))
        typeFlags |= CM_TYPEFLAG_MEDIA;
    if (webkit_hit_test_result_context_is_selection(hit))
        typeFlags |= CM_TYPEFLAG_SELECTION;
    if (webkit_hit_test_result_context_is_editable(hit))
        typeFlags |= CM_TYPEFLAG_EDITABLE;
    double x = 0;
    double y = 0;
    if (GdkEvent* event = webkit_context_menu_get_event(menu))
        gdk_event_get_position(event, &x, &y);
    CefRefPtr<CefContextMenuParams> params(new CefContextMenuParams(static_cast<int>(x), static_cast<int>(y), typeFlags));

    // The engine's items, held while the menu is rebuilt from what the client leaves.
    CefRefPtr<CefMenuModel> model = CefMenuModel::Create();
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next)
    {
        auto* engineItem = WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item->data));
        if (webkit_context_menu_item_is_separator(engineItem))
        {
            model->AddSeparator();
            g_object_unref(engineItem);
        }
        else
            model->AddEngineItem(static_cast<int>(webkit_context_menu_item_get_stock_action(engineItem)), "",
                                 engineItem);
    }
    handler->OnBeforeContextMenu(&b, b.GetMainFrame(), params, model);

    webkit_context_menu_remove_all(menu);
    for (const CefMenuModel::Item& item : model->GetItems())
    {
        if (item.type == MENUITEMTYPE_SEPARATOR)
            webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
        else if (item.engineItem != nullptr)
            webkit_context_menu_append(menu, WEBKIT_CONTEXT_MENU_ITEM(item.engineItem));
        else
        {
            const std::string name = "cef-command-" + std::to_string(item.commandId);
            GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
            struct Command
            {
                CefRefPtr<BrowserImpl> browser;
                CefRefPtr<CefContextMenuParams> params;
                int id;
            };
            auto* command = new Command{&b, params, item.commandId};
            g_signal_connect_data(
                action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    auto* c = static_cast<Command*>(data);
                    if (CefContextMenuHandler* h = c->browser->GetClient()->GetContextMenuHandler())
                        h->OnContextMenuCommand(c->browser, c->browser->GetMainFrame(), c->params, c->id, 0);
                }),
                command, +[](gpointer data, GClosure*) { delete static_cast<Command*>(data); }, GConnectFlags(0));
            webkit_context_menu_append(menu,
                                       webkit_context_menu_item_new_from_gaction(G_ACTION(action), item.label.c_str(), nullptr));
            g_object_unref(action);
        }
    }
    // The engine's items went back into the menu, which holds them now.
    for (const CefMenuModel::Item& item : model->GetItems())
    {
        if (item.engineItem != nullptr)
            g_object_unref(item.engineItem);
    }
    // An emptied menu is not shown.
    return model->GetCount() == 0 ? TRUE : FALSE;
}

gboolean BrowserImpl::OnKeyPressed(GtkEventControllerKey*, guint keyval, guint keycode, GdkModifierType state,
                                   gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    CefKeyboardHandler* handler = b.m_client->GetKeyboardHandler();
    if (handler == nullptr)
        return FALSE;
    CefKeyEvent event;
    event.type = KEYEVENT_RAWKEYDOWN;
    event.windows_key_code = WindowsKeyCode(keyval);
    event.native_key_code = static_cast<int>(keycode);
    if ((state & GDK_SHIFT_MASK) != 0)
        event.modifiers |= EVENTFLAG_SHIFT_DOWN;
    if ((state & GDK_CONTROL_MASK) != 0)
        event.modifiers |= EVENTFLAG_CONTROL_DOWN;
    if ((state & GDK_ALT_MASK) != 0)
        event.modifiers |= EVENTFLAG_ALT_DOWN;
    bool shortcut = false;
    return handler->OnPreKeyEvent(&b, event, nullptr, &shortcut) ? TRUE : FALSE;
}

gboolean BrowserImpl::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    CefRequestHandler* handler = b.m_client->GetRequestHandler();
    if (handler == nullptr)
        return FALSE;
    CefRefPtr<BrowserImpl> self(&b);
    CefRefPtr<AuthCallbackImpl> callback(new AuthCallbackImpl(request));
    const std::string host = webkit_authentication_request_get_host(request);
    const int port = static_cast<int>(webkit_authentication_request_get_port(request));
    const char* realm = webkit_authentication_request_get_realm(request);
    const bool proxy = webkit_authentication_request_is_for_proxy(request);
    const WebKitAuthenticationScheme scheme = webkit_authentication_request_get_scheme(request);
    const std::string schemeName = scheme == WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST ? "digest"
                                   : scheme == WEBKIT_AUTHENTICATION_SCHEME_NTLM      ? "ntlm"
                                   : scheme == WEBKIT_AUTHENTICATION_SCHEME_NEGOTIATE ? "negotiate"
                                                                                      : "basic";
    const std::string realmText = realm != nullptr ? realm : "";
    const std::string origin = b.GetURL();
    // The client may wait for the user: it runs on a thread of its own, never on TID_UI.
    std::thread([self, handler, callback, host, port, realmText, proxy, schemeName, origin] {
        if (!handler->GetAuthCredentials(self, origin, proxy, host, port, realmText, schemeName, callback))
            callback->Cancel();
    }).detach();
    return TRUE;
}

void BrowserImpl::OnViewClose(WebKitWebView*, gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    CefRefPtr<BrowserImpl> self(&b);
    CefLifeSpanHandler* handler = b.m_client->GetLifeSpanHandler();
    if (handler != nullptr && handler->DoClose(self))
        return;
    b.Destroy();
}

gboolean BrowserImpl::OnWindowCloseRequest(GtkWindow*, gpointer data)
{
    // The page's unload handler has its say first; "close" follows when it lets go.
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    webkit_web_view_try_close(b.m_view);
    return TRUE;
}

GtkWidget* BrowserImpl::OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    const bool decided = b.m_linkPopupAllowed;
    b.m_linkPopupAllowed = false;
    if (!decided)
    {
        // A script's window.open (a link's new window was offered to the client already).
        WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        if (b.PopupRefused(uri != nullptr ? uri : "", "", WOD_NEW_POPUP,
                           action != nullptr && webkit_navigation_action_is_user_gesture(action)))
            return nullptr;
    }
    // A pop-up shares the opener's web process and settings.
    auto* popup = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, "settings",
                                               webkit_web_view_get_settings(view), nullptr));
    CefWindowInfo info;
    info.window_name = gtk_window_get_title(b.m_window) != nullptr ? gtk_window_get_title(b.m_window) : "";
    CefRefPtr<CefBrowser> browser = CefEngineDetail::CreateBrowserWindow(info, b.m_client, popup);
    if (!browser)
        return nullptr;
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(&BrowserImpl::OnReadyToShow),
                     static_cast<BrowserImpl*>(browser.get()));
    return GTK_WIDGET(popup);
}

bool BrowserImpl::PopupRefused(const std::string& url, const std::string& target,
                               cef_window_open_disposition_t disposition, bool userGesture)
{
    CefLifeSpanHandler* lifeSpan = m_client->GetLifeSpanHandler();
    if (lifeSpan == nullptr)
        return false;
    CefPopupFeatures features;
    CefWindowInfo popupInfo;
    CefRefPtr<CefClient> client = m_client;
    CefBrowserSettings settings;
    CefRefPtr<CefDictionaryValue> extraInfo;
    bool noScriptAccess = false;
    // The engine does not tell which frame asked: the main frame stands for all (the web
    // process stops sub-frames' pop-ups before they get here).
    return lifeSpan->OnBeforePopup(this, GetMainFrame(), url, target, disposition, userGesture, features, popupInfo,
                                   client, settings, extraInfo, &noScriptAccess);
}

void BrowserImpl::NoteDownloadLink(GVariant* parameters)
{
    const char* name = nullptr;
    const std::string address = DownloadLinkAddress(parameters, "(sms)", &name);
    if (address.empty())
        return;
    // Only a blob: address waits for its page's process to say it is ready.
    const bool ready = g_ascii_strncasecmp(address.c_str(), "blob:", 5) != 0;
    DownloadLink link;
    link.prefix = address;
    link.named = name != nullptr;
    link.name = name != nullptr ? name : "";
    link.ready = ready;
    m_downloadLinks.push_back(link);
    if (m_downloadLinks.size() > MaxDownloadLinks && !m_downloadLinks.front().followed)
    {
        LetDownloadCopyGo(m_downloadLinks.front().copy);
        m_downloadLinks.pop_front();
    }
}

void BrowserImpl::NoteDownloadLinkRefused(GVariant* parameters)
{
    const std::string address = DownloadLinkAddress(parameters, "(s)", nullptr);
    if (address.empty())
        return;
    DownloadLink link;
    link.prefix = address;
    link.named = false;
    link.ready = true;
    link.refused = true;
    m_downloadLinks.push_back(link);
    if (m_downloadLinks.size() > MaxDownloadLinks && !m_downloadLinks.front().followed)
    {
        LetDownloadCopyGo(m_downloadLinks.front().copy);
        m_downloadLinks.pop_front();
    }
}

void BrowserImpl::NoteDownloadLinkReady(GVariant* parameters)
{
    const char* copy = nullptr;
    const std::string address = DownloadLinkAddress(parameters, "(sms)", &copy);
    for (auto link = m_downloadLinks.begin(); link != m_downloadLinks.end(); ++link)
    {
        if (link->ready || link->prefix != address)
            continue;
        link->ready = true;
        link->copy = copy != nullptr ? copy : "";
        if (link->followed)
            StartDownloadLink(link);
        return;
    }
    // A link dropped meanwhile: its copy goes.
    if (copy != nullptr)
        LetDownloadCopyGo(copy);
}

bool BrowserImpl::TakeDownloadLink(const std::string& url)
{
    if (!m_shownLink.empty() && url == m_shownLink)
    {
        m_shownLink.clear();
        return false;
    }
    for (auto link = m_downloadLinks.begin(); link != m_downloadLinks.end(); ++link)
    {
        const bool whole = link->prefix.size() == url.size() ||
                           link->prefix.size() >= static_cast<size_t>(CefDownloadLinkPrefix);
        if (link->followed || !whole || url.compare(0, link->prefix.size(), link->prefix) != 0)
            continue;
        link->followed = true;
        link->url = url;
        // Those told before it and not followed were stopped before their navigation: none
        // comes any more.
        size_t at = static_cast<size_t>(link - m_downloadLinks.begin());
        for (size_t i = 0; i < at;)
        {
            if (!m_downloadLinks[i].followed)
            {
                LetDownloadCopyGo(m_downloadLinks[i].copy);
                m_downloadLinks.erase(m_downloadLinks.begin() + static_cast<std::ptrdiff_t>(i));
                --at;
            }
            else
                ++i;
        }
        if (m_downloadLinks[at].refused)
            m_downloadLinks.erase(m_downloadLinks.begin() + static_cast<std::ptrdiff_t>(at));
        else if (m_downloadLinks[at].ready)
            StartDownloadLink(m_downloadLinks.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }
    return false;
}

void BrowserImpl::StartDownloadLink(std::deque<DownloadLink>::iterator link)
{
    const DownloadLink started = *link;
    m_downloadLinks.erase(link);
    CefEngineDetail::StartLinkDownload(m_view, started.url, started.named ? &started.name : nullptr, started.copy);
}

void BrowserImpl::LetDownloadCopyGo(const std::string& copy)
{
    if (!copy.empty() && m_view != nullptr)
        CefEngineDetail::LetDownloadCopyGo(m_view, copy);
}

void BrowserImpl::DropDownloadLinks()
{
    for (const DownloadLink& link : m_downloadLinks)
        LetDownloadCopyGo(link.copy);
    m_downloadLinks.clear();
}

gboolean BrowserImpl::OnUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data)
{
    // A process message from the page's web process.
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    CefRefPtr<BrowserImpl> self(&b);
    if (g_strcmp0(webkit_user_message_get_name(message), CefDownloadLinkMessage) == 0)
    {
        b.NoteDownloadLink(webkit_user_message_get_parameters(message));
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), CefDownloadLinkReadyMessage) == 0)
    {
        b.NoteDownloadLinkReady(webkit_user_message_get_parameters(message));
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), CefDownloadLinkRefusedMessage) == 0)
    {
        b.NoteDownloadLinkRefused(webkit_user_message_get_parameters(message));
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), CefPageStartersMessage) == 0)
    {
        b.NotePageStarters(webkit_user_message_get_parameters(message));
        return TRUE;
    }
    CefFrameAddress address;
    CefRefPtr<CefProcessMessage> received = CefProcessMessage::FromWire(
        webkit_user_message_get_name(message), webkit_user_message_get_parameters(message), address);
    CefRefPtr<CefFrame> frame = address.id != 0 ? CefRefPtr<CefFrame>(new FrameImpl(self, address)) : b.GetMainFrame();
    if (const CefEngine::MessageObserver& observer = CefEngine::GetMessageObserver())
    {
        if (observer(self, frame, received))
            return TRUE;
    }
    return b.m_client->OnProcessMessageReceived(self, frame, PID_RENDERER, received) ? TRUE : FALSE;
}

void BrowserImpl::OnReadyToShow(WebKitWebView* view, gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    // A script's window comes up as its features ask: its page of the size asked for, and the
    // window where it was asked to be (a place not asked for is 0, 0 here: the window goes
    // where the desktop puts it).
    GdkRectangle asked = {};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &asked);
    if (asked.width > 0 && asked.height > 0)
    {
        if (asked.x != 0 || asked.y != 0)
            NativeWindow::SetWindowPosInner(b.GetWindowHandle(), asked.x, asked.y, asked.width, asked.height);
        else
            NativeWindow::SetInnerSize(b.GetWindowHandle(), asked.width, asked.height);
    }
    b.Show();
}

gboolean BrowserImpl::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data)
{
    BrowserImpl& b = *static_cast<BrowserImpl*>(data);
    CefRefPtr<BrowserImpl> self(&b);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    {
        // The page's own bytes (a blob: or data: address) that the browser cannot show are
        // saved, as browsers save them, where the engine would drop them without a word.
        WebKitResponsePolicyDecision* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        const char* address = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        // A download of the top's own navigation is told apart from a frame's.
        if (address != nullptr && webkit_response_policy_decision_is_main_frame_main_resource(response))
            b.m_mainResponseUrl = address;
        if (address != nullptr &&
            (g_ascii_strncasecmp(address, "blob:", 5) == 0 || g_ascii_strncasecmp(address, "data:", 5) == 0) &&
            !webkit_response_policy_decision_is_mime_type_supported(response))
        {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* uriRequest = webkit_navigation_action_get_request(action);
    const char* uri = uriRequest != nullptr ? webkit_uri_request_get_uri(uriRequest) : nullptr;
    const std::string url = uri != nullptr ? uri : "";
    // A mail link makes no request: the client's routing gets it as one, and the page stays.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && g_ascii_strncasecmp(url.c_str(), "mailto:", 7) == 0)
    {
        CefRefPtr<CefRequest> request = CefRequest::Create();
        request->SetURL(url);
        request->SetResourceType(0); // a main-frame load
        CefRefPtr<CefFrame> frame = b.GetMainFrame();
        bool disableDefault = false;
        if (CefRequestHandler* routing = b.m_client->GetRequestHandler())
        {
            if (CefResourceRequestHandler* resources =
                    routing->GetResourceRequestHandler(self, frame, request, true, false, CefString(), disableDefault))
                resources->GetResourceHandler(self, frame, request);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A link to download: the engine's next navigation of the frame would cancel its own
    // download (a page's "export all" clicks several in one go), so it starts here, on its own.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && b.TakeDownloadLink(url))
    {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    const bool userGesture = webkit_navigation_action_is_user_gesture(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        // A link (or form) that asks for a new window; a script's window.open goes to "create".
        const char* target = webkit_navigation_action_get_frame_name(action);
        if (b.PopupRefused(url, target != nullptr ? target : "", WOD_NEW_FOREGROUND_TAB, userGesture))
        {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        b.m_linkPopupAllowed = true;
        return FALSE;
    }
    // The self-submitting form page of a POST is no navigation of the page.
    CefRequestHandler* handler = b.m_client->GetRequestHandler();
    if (handler == nullptr || (b.m_formPageLoading && url == "about:blank"))
        return FALSE;
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    const char* method = webkit_uri_request_get_http_method(uriRequest);
    request->SetMethod(method != nullptr ? method : "GET");
    if (handler->OnBeforeBrowse(self, b.GetUnknownFrame(), request, userGesture,
                                webkit_navigation_action_is_redirect(action)))
    {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

bool BrowserImpl::OfferMainFrameNavigation(GVariant* parameters)
{
    CefRequestHandler* handler = m_client->GetRequestHandler();
    if (handler == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tssssb)")))
        return false;
    guint64 page = 0;
    const char* url = nullptr;
    const char* method = nullptr;
    const char* fetchSite = nullptr;
    const char* origin = nullptr;
    gboolean topLink = FALSE;
    g_variant_get(parameters, "(t&s&s&s&sb)", &page, &url, &method, &fetchSite, &origin, &topLink);
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod(*method != '\0' ? method : "GET");
    request->SetResourceType(0); // the main frame's document
    request->SetNavigationFacts(NavigationFacts(url, true, fetchSite, origin, topLink != FALSE));
    return handler->OnBeforeBrowse(this, GetMainFrame(), request, false, false);
}

void BrowserImpl::NotePageStarters(GVariant* parameters)
{
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ts)")))
        return;
    guint64 page = 0;
    const char* text = nullptr;
    g_variant_get(parameters, "(t&s)", &page, &text);
    Json::Value facts;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string json = text != nullptr ? text : "";
    if (!reader->parse(json.data(), json.data() + json.size(), &facts, nullptr) || !facts.isObject() ||
        !facts["documents"].isArray())
        return;
    if (m_pageStarters.find(page) == m_pageStarters.end())
        m_pageStartersOrder.push_back(page);
    m_pageStarters[page] = facts;
    // The pages the view had before its last few (each navigation to another site has one)
    // start nothing any more.
    constexpr size_t PagesKept = 8;
    while (m_pageStartersOrder.size() > PagesKept)
    {
        m_pageStarters.erase(m_pageStartersOrder.front());
        m_pageStartersOrder.pop_front();
    }
}

std::string BrowserImpl::NavigationFacts(const std::string& url, bool mainFrame, const std::string& fetchSite,
                                         const std::string& origin, bool topLink)
{
    Json::Value facts(Json::objectValue);
    facts["url"] = url;
    facts["mainFrame"] = mainFrame;
    facts["fetchSite"] = fetchSite;
    facts["origin"] = origin;
    const bool own = mainFrame && !m_ownNavigation.empty() && m_ownNavigation == url;
    if (own)
        m_ownNavigation.clear();
    facts["own"] = own;
    // The page that is the view's until another's document comes, and those of the other
    // windows (a pop-up and its opener may navigate each other).
    Json::Value documents(Json::arrayValue);
    const Json::Value* current = nullptr;
    for (const auto& browser : OpenBrowsers())
    {
        if (browser->m_view == nullptr)
            continue;
        const auto found = browser->m_pageStarters.find(webkit_web_view_get_page_id(browser->m_view));
        if (found == browser->m_pageStarters.end())
            continue;
        if (browser.get() == this)
            current = &found->second;
        for (const Json::Value& document : found->second["documents"])
            documents.append(document);
    }
    facts["documents"] = documents;
    if (current != nullptr && mainFrame)
    {
        const Json::Value& followed = (*current)["followed"];
        if (topLink && (*current)["documents"].size() > 0)
        {
            facts["followed"] = (*current)["documents"][0];
            facts["followed"]["url"] = url;
        }
        else if (followed.isObject() && followed["url"] == url && followed["number"].isUInt64() &&
                 followed["number"].asUInt64() > m_followedTaken)
        {
            m_followedTaken = followed["number"].asUInt64();
            facts["followed"] = followed;
        }
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, facts);
}

// Every response of the page (its resources and frames included) reaches the client's
// resource request handler with its head, once the engine has it.
void BrowserImpl::OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                                        gpointer)
{
    const char* method = request != nullptr ? webkit_uri_request_get_http_method(request) : nullptr;
    g_object_set_data_full(G_OBJECT(resource), "viewshell-method", g_strdup(method != nullptr ? method : "GET"), g_free);
    // Tied to the view: no response reaches a browser that is gone.
    g_signal_connect_object(resource, "notify::response", G_CALLBACK(&BrowserImpl::OnResourceResponse), view,
                            GConnectFlags(0));
    // The view reports a failed load of its main frame only; a frame's own document load
    // is known by its destination, and its failure by the resource.
    SoupMessageHeaders* headers = request != nullptr ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* destination = headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    if (g_strcmp0(destination, "iframe") == 0 || g_strcmp0(destination, "frame") == 0)
        g_signal_connect_object(resource, "failed", G_CALLBACK(&BrowserImpl::OnFrameLoadFailed), view,
                                GConnectFlags(0));
}

void BrowserImpl::OnFrameLoadFailed(WebKitWebResource* resource, GError* error, gpointer view)
{
    CefRefPtr<CefBrowser> found = CefEngineDetail::FindBrowser(WEBKIT_WEB_VIEW(view));
    auto* browser = static_cast<BrowserImpl*>(found.get());
    if (browser == nullptr || browser->m_closed)
        return;
    const char* uri = webkit_web_resource_get_uri(resource);
    const std::string failed = PageAddressOf(uri != nullptr ? uri : "");
    if (CefLoadHandler* handler = browser->m_client->GetLoadHandler())
        handler->OnLoadError(found, new FailedFrameImpl(browser, failed), CefEngineDetail::ToCefErrorCode(error),
                             error != nullptr ? error->message : "", failed);
}

namespace
{
// The engine keeps Set-Cookie headers from the pages' processes: the cookies a response set
// are read back from the session's cookie store, as the store's changes since the last
// response of the host, in the store's order.
std::string CookieLine(SoupCookie* cookie)
{
    std::string line = std::string(soup_cookie_get_name(cookie)) + "=" + soup_cookie_get_value(cookie);
    const char* path = soup_cookie_get_path(cookie);
    if (path != nullptr && std::strcmp(path, "/") != 0)
        line += std::string("; Path=") + path;
    const char* domain = soup_cookie_get_domain(cookie);
    if (domain != nullptr && domain[0] == '.')
        line += std::string("; Domain=") + domain;
    if (GDateTime* expires = soup_cookie_get_expires(cookie))
    {
        char* date = g_date_time_format(expires, "%a, %d %b %Y %H:%M:%S GMT");
        if (date != nullptr)
            line += std::string("; Expires=") + date;
        g_free(date);
    }
    if (soup_cookie_get_secure(cookie))
        line += "; Secure";
    if (soup_cookie_get_http_only(cookie))
        line += "; HttpOnly";
    return line;
}

struct PendingResponse
{
    WebKitWebView* view;
    CefRefPtr<CefRequest> request;
    CefRefPtr<CefResponse> response;
};

// Per session and host: the cookie lines seen last, by name, domain and path.
std::map<std::string, std::string>& SeenCookies(WebKitNetworkSession* session, const std::string& host)
{
    static std::map<std::pair<WebKitNetworkSession*, std::string>, std::map<std::string, std::string>> seen;
    return seen[{session, host}];
}

void DeliverResponse(PendingResponse& pending)
{
    CefRefPtr<CefBrowser> found = CefEngineDetail::FindBrowser(pending.view);
    if (!found)
        return;
    CefRequestHandler* handler = found->GetHost()->GetClient()->GetRequestHandler();
    if (handler == nullptr)
        return;
    CefRefPtr<CefFrame> frame = found->GetMainFrame();
    bool disableDefault = false;
    CefResourceRequestHandler* resourceHandler =
        handler->GetResourceRequestHandler(found, frame, pending.request, false, false, "", disableDefault);
    if (resourceHandler != nullptr)
        resourceHandler->OnResourceResponse(found, frame, pending.request, pending.response);
}
} // namespace

void BrowserImpl::OnResourceResponse(WebKitWebResource* resource, GParamSpec*, gpointer view)
{
    CefRefPtr<CefBrowser> found = CefEngineDetail::FindBrowser(WEBKIT_WEB_VIEW(view));
    WebKitURIResponse* uriResponse = webkit_web_resource_get_response(resource);
    if (!found || uriResponse == nullptr)
        return;
    const char* uri = webkit_web_resource_get_uri(resource);
    auto* pending = new PendingResponse{WEBKIT_WEB_VIEW(view), CefRequest::Create(), CefResponse::Create()};
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&pending->view));
    pending->request->SetURL(uri != nullptr ? uri : "");
    const char* method = static_cast<const char*>(g_object_get_data(G_OBJECT(resource), "viewshell-method"));
    pending->request->SetMethod(method != nullptr ? method : "GET");
    pending->response->SetStatus(static_cast<int>(webkit_uri_response_get_status_code(uriResponse)));
    CefResponse::HeaderMap headers;
    if (SoupMessageHeaders* received = webkit_uri_response_get_http_headers(uriResponse))
    {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, received);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value))
            headers.emplace(name, value);
    }
    pending->response->SetHeaderMap(headers);
    GUri* parsed = uri != nullptr ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    const bool web = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                     (g_strcmp0(g_uri_get_scheme(parsed), "http") == 0 || g_strcmp0(g_uri_get_scheme(parsed), "https") == 0);
    if (parsed != nullptr)
        g_uri_unref(parsed);
    if (!web)
    {
        DeliverResponse(*pending);
        g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&pending->view));
        delete pending;
        return;
    }
    WebKitCookieManager* cookies =
        webkit_network_session_get_cookie_manager(webkit_web_view_get_network_session(WEBKIT_WEB_VIEW(view)));
    webkit_cookie_manager_get_cookies(
        cookies, uri, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PendingResponse> pending(static_cast<PendingResponse*>(data));
            GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
            if (pending->view == nullptr)
            {
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                return;
            }
            g_object_remove_weak_pointer(G_OBJECT(pending->view), reinterpret_cast<gpointer*>(&pending->view));
            GUri* parsed = g_uri_parse(pending->request->GetURL().c_str(), G_URI_FLAGS_NONE, nullptr);
            const std::string host = parsed != nullptr && g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
            if (parsed != nullptr)
                g_uri_unref(parsed);
            auto& seen = SeenCookies(webkit_web_view_get_network_session(pending->view), host);
            CefResponse::HeaderMap headers = pending->response->GetHeaderMap();
            for (GList* item = list; item != nullptr; item = item->next)
            {
                auto* cookie = static_cast<SoupCookie*>(item->data);
                const std::string key = std::string(soup_cookie_get_name(cookie)) + "\n" +
                                        soup_cookie_get_domain(cookie) + "\n" + soup_cookie_get_path(cookie);
                const std::string line = CookieLine(cookie);
                auto known = seen.find(key);
                if (known != seen.end() && known->second == line)
                    continue;
                seen[key] = line;
                headers.emplace("Set-Cookie", line);
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            pending->response->SetHeaderMap(headers);
            DeliverResponse(*pending);
        },
        pending);
}
} // namespace

// ---- Lookup and creation -----------------------------------------------------------------

CefRefPtr<CefBrowser> CefEngineDetail::FindBrowser(WebKitWebView* view)
{
    for (const auto& browser : OpenBrowsers())
    {
        if (browser->GetView() == view)
            return browser;
    }
    return nullptr;
}

void CefEngineDetail::ShowLinkTarget(WebKitWebView* view, const std::string& url)
{
    for (const auto& browser : OpenBrowsers())
    {
        if (browser->GetView() == view)
        {
            browser->m_shownLink = url;
            webkit_web_view_load_uri(view, url.c_str());
        }
    }
}

std::string CefEngineDetail::NavigationFacts(WebKitWebView* view, const std::string& url, bool mainFrame,
                                             const std::string& fetchSite, const std::string& origin, bool topLink)
{
    for (const auto& browser : OpenBrowsers())
    {
        if (browser->GetView() == view)
            return browser->NavigationFacts(url, mainFrame, fetchSite, origin, topLink);
    }
    return std::string();
}

std::string CefEngineDetail::DownloadNavigationFacts(WebKitWebView* view, WebKitURIRequest* request)
{
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr)
        return std::string();
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* site = headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Site") : nullptr;
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    for (const auto& browser : OpenBrowsers())
    {
        if (browser->GetView() == view)
            return browser->NavigationFacts(uri, browser->MainResponseUrl() == uri, site != nullptr ? site : "",
                                            origin != nullptr ? origin : "", false);
    }
    return std::string();
}

bool CefEngineDetail::HandleContextMessage(WebKitUserMessage* message)
{
    if (g_strcmp0(webkit_user_message_get_name(message), CefMainFrameNavigationMessage) != 0)
        return false;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tssssb)")))
        return true;
    guint64 page = 0;
    g_variant_get_child(parameters, 0, "t", &page);
    const char* url = nullptr;
    g_variant_get_child(parameters, 1, "&s", &url);
    // The page's own id, or, from a process replacing the page's (another site's document),
    // the view that is loading that address; else the first window.
    CefRefPtr<BrowserImpl> target;
    for (const auto& browser : OpenBrowsers())
    {
        if (browser->GetView() != nullptr && webkit_web_view_get_page_id(browser->GetView()) == page)
            target = browser;
    }
    for (const auto& browser : OpenBrowsers())
    {
        if (!target && browser->GetView() != nullptr && browser->GetURL() == url)
            target = browser;
    }
    if (!target && !OpenBrowsers().empty())
        target = OpenBrowsers().front();
    if (target)
        target->OfferMainFrameNavigation(parameters);
    return true;
}

CefRefPtr<CefBrowser> CefEngineDetail::CreateBrowserWindow(const CefWindowInfo& windowInfo,
                                                           CefRefPtr<CefClient> client, WebKitWebView* view)
{
    CefRefPtr<BrowserImpl> browser(new BrowserImpl(client, windowInfo, view));
    OpenBrowsers().push_back(browser);
    if (CefLifeSpanHandler* handler = client->GetLifeSpanHandler())
        handler->OnAfterCreated(browser);
    return browser;
}

bool CefBrowserHost::CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                                   const CefBrowserSettings& settings, CefRefPtr<CefRequestContext> requestContext)
{
    if (!client || CefEngineDetail::GetWebContext() == nullptr)
        return false;
    const std::string cachePath = requestContext ? requestContext->GetCachePath() : CefEngine::GetSettings().cache_path;
    CefPostTask(TID_UI, CefCreateClosureTask([windowInfo, client, url, settings, cachePath] {
                    WebKitSettings* viewSettings = CefEngineDetail::CreateViewSettings(settings);
                    auto* view = WEBKIT_WEB_VIEW(g_object_new(
                        WEBKIT_TYPE_WEB_VIEW, "web-context", CefEngineDetail::GetWebContext(), "network-session",
                        CefEngineDetail::GetNetworkSession(cachePath), "settings", viewSettings, nullptr));
                    g_object_unref(viewSettings);
                    CefRefPtr<CefBrowser> browser = CefEngineDetail::CreateBrowserWindow(windowInfo, client, view);
                    static_cast<BrowserImpl*>(browser.get())->Show();
                    if (!url.empty())
                        static_cast<BrowserImpl*>(browser.get())->LoadFirstURL(url);
                }));
    return true;
}

// ---- Window input ------------------------------------------------------------------------

namespace
{
GtkWindow* WindowOfHandle(void* windowHandle)
{
    if (windowHandle == nullptr)
        return nullptr;
    for (const auto& browser : OpenBrowsers())
    {
        if (browser->GetWindowHandle() == windowHandle)
            return browser->GetWindow();
    }
    return nullptr;
}
} // namespace

void CefSetWindowInputEnabled(void* windowHandle, bool enabled)
{
    if (GtkWindow* window = WindowOfHandle(windowHandle))
        gtk_widget_set_sensitive(GTK_WIDGET(window), enabled ? TRUE : FALSE);
}

bool CefIsWindowInputEnabled(void* windowHandle)
{
    GtkWindow* window = WindowOfHandle(windowHandle);
    return window == nullptr || gtk_widget_get_sensitive(GTK_WIDGET(window));
}
