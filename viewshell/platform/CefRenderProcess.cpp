#include "platform/CefRenderProcess.h"
#include "platform/CefPageStarters.h"

#include "platform/CefProcessMessage.h"

#include <webkit/webkit-web-process-extension.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

namespace
{
WebKitWebProcessExtension* g_extension = nullptr;

// The frames of each page (by page id), as weak references: a frame that went is dropped
// when it is next looked at. The web process's main thread alone uses them.
std::map<guint64, std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>>>& PageFrames()
{
    static std::map<guint64, std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>>> frames;
    return frames;
}

void FreeWeakRef(GWeakRef* reference)
{
    g_weak_ref_clear(reference);
    delete reference;
}

// The live frames of the page, each with a reference the caller drops.
std::vector<WebKitFrame*> LiveFrames(guint64 pageId)
{
    std::vector<WebKitFrame*> live;
    auto& frames = PageFrames()[pageId];
    for (auto frame = frames.begin(); frame != frames.end();)
    {
        if (auto* alive = static_cast<WebKitFrame*>(g_weak_ref_get(frame->get())))
        {
            live.push_back(alive);
            ++frame;
        }
        else
            frame = frames.erase(frame);
    }
    return live;
}

// Loads the URL into each frame element of the frame's document whose address is the
// failed one. In a script world of its own: the page's scripts neither see nor change it.
void LoadIntoFailedFrames(WebKitFrame* frame, const char* failedUrl, const char* url)
{
    static WebKitScriptWorld* world = webkit_script_world_new_with_name("viewshell-frames");
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* load = jsc_context_evaluate(
        context,
        "(failed, url) => { for (const element of document.querySelectorAll('iframe, frame'))"
        " if (element.src === failed && element.contentWindow) element.contentWindow.location.replace(url); }",
        -1);
    if (load != nullptr && jsc_value_is_function(load))
    {
        JSCValue* done = jsc_value_function_call(load, G_TYPE_STRING, failedUrl, G_TYPE_STRING, url, G_TYPE_NONE);
        if (done != nullptr)
            g_object_unref(done);
    }
    if (load != nullptr)
        g_object_unref(load);
    g_object_unref(context);
}

WebKitWebPage* FindPage(guint64 id)
{
    return g_extension != nullptr ? webkit_web_process_extension_get_page(g_extension, id) : nullptr;
}

// The world where the links' downloads are told from: the page's scripts neither see nor
// change it.
WebKitScriptWorld* DownloadLinksWorld()
{
    static WebKitScriptWorld* const world = webkit_script_world_new_with_name("viewshell-download-links");
    return world;
}

// viewshellDownloadLink (address, download attribute or null, target) of the world: what a
// followed link downloads, told to the browser process (a name, or null): a link whose
// download attribute counts (an address of the page's origin, or data:), or, in the main
// frame, one to the page's own bytes without one. Links of other frames, and those to
// other addresses without a name, navigate as the engine has them. A blob: address's bytes
// are copied at once into a Blob of the world's own (a page may revoke its address right
// after the click), whose address is told ready once a request for it was answered by the
// engine's network process (this page's requests reach it in order: the browser process's
// could come first). viewshellDownloadDone (copy's address) lets the copy go.
// A frame's sandbox holds as the engine holds it: a frame whose element, or an ancestor's
// that can be seen, is sandboxed without allow-downloads tells nothing, and the engine refuses
// the download itself. A document of an opaque origin (a frame sandboxed without
// allow-same-origin, whose flags cannot be read from inside) is admitted to nothing: a link
// it follows to download is told refused (refuse), and the browser process drops its
// navigation, which the engine would download where the frame allows downloads.
// Whatever else it does, a link that leads the top elsewhere (its target, or the base
// element's, is the top, or the frame itself when it is the top) is told followed first
// (follow): the browser process judges the top's navigation by the link's document.
const char* const DownloadLinkScript =
    "(function (tell, ready, prefix, refuse, follow) {"
    "  var main = window === window.top;"
    "  function leadsTop(target) {"
    "    var t = target;"
    "    if (!t) { var base = document.querySelector('base[target]'); t = base ? base.getAttribute('target') : ''; }"
    "    t = String(t).trim().toLowerCase();"
    "    return t === '_top' || ((t === '' || t === '_self') && main) || (t === '_parent' && window.parent === window.top);"
    "  }"
    "  function sandboxed() {"
    "    if (self.origin === 'null') return true;"
    "    try {"
    "      for (var w = window; w !== w.top; w = w.parent) {"
    "        var element = w.frameElement;"
    "        if (element === null) return false;"
    "        if (element.hasAttribute('sandbox') && !element.sandbox.contains('allow-downloads')) return true;"
    "      }"
    "    } catch (e) { return true; }"
    "    return false;"
    "  }"
    "  window.viewshellDownloadLink = function (href, download, target) {"
    "    if (leadsTop(target)) follow(href);"
    "    if (self.origin === 'null' && download !== null) { refuse(href.substring(0, prefix)); return; }"
    "    if (sandboxed()) return;"
    "    var url;"
    "    try { url = new URL(href); } catch (e) { return; }"
    "    var name;"
    "    if (download !== null && (url.protocol === 'data:' || url.origin === location.origin))"
    "      name = download;"
    "    else if (download === null && main && (url.protocol === 'blob:' || url.protocol === 'data:') &&"
    "             ['', '_self', '_top', '_parent'].indexOf(String(target).toLowerCase()) >= 0)"
    "      name = null;"
    "    else"
    "      return;"
    "    var address = href.substring(0, prefix);"
    "    tell(address, name);"
    "    if (url.protocol !== 'blob:') return;"
    "    fetch(href).then(function (answer) { return answer.blob(); }).then(function (bytes) {"
    "      var copy = URL.createObjectURL(bytes), stop = new AbortController();"
    "      return fetch(copy, {signal: stop.signal}).then(function () { stop.abort(); ready(address, copy); });"
    "    }).catch(function () { ready(address, null); });"
    "  };"
    "  window.viewshellDownloadDone = function (copy) { URL.revokeObjectURL(copy); };"
    "  window.addEventListener('click', function (event) {"
    "    var path = event.composedPath();"
    "    for (var i = 0; i < path.length; i++) {"
    "      var node = path[i];"
    "      if ((node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) && node.hasAttribute('href')) {"
    "        window.viewshellDownloadLink(node.href, node.getAttribute('download'), node.target);"
    "        return;"
    "      }"
    "    }"
    "  }, true);"
    "})";

// A link outside the document (made and clicked by a script) gets no listener's event: the
// page's own click() and dispatchEvent() hand it to the world above (forward), then do as
// they did.
const char* const OutsideLinkScript =
    "(function (forward) {"
    "  var Anchor = HTMLAnchorElement, Area = HTMLAreaElement;"
    "  var clicks = HTMLElement.prototype.click, dispatches = EventTarget.prototype.dispatchEvent;"
    "  function outside(node) {"
    "    if ((node instanceof Anchor || node instanceof Area) && node.hasAttribute('href') && !node.isConnected)"
    "      forward(node.href, node.getAttribute('download'), node.target);"
    "  }"
    "  Object.defineProperty(HTMLElement.prototype, 'click', {value: function click() {"
    "    outside(this);"
    "    return clicks.apply(this, arguments);"
    "  }, writable: true, enumerable: true, configurable: true});"
    "  Object.defineProperty(EventTarget.prototype, 'dispatchEvent', {value: function dispatchEvent(event) {"
    "    if (event instanceof Event && event.type === 'click') outside(this);"
    "    return dispatches.apply(this, arguments);"
    "  }, writable: true, enumerable: true, configurable: true});"
    "})";

void SendToView(WebKitWebPage* page, const char* name, GVariant* parameters)
{
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr, nullptr, nullptr);
}

void TellDownloadLink(const char* address, const char* name, gpointer page)
{
    if (address != nullptr)
        SendToView(static_cast<WebKitWebPage*>(page), CefDownloadLinkMessage, g_variant_new("(sms)", address, name));
}

void TellDownloadLinkRefused(const char* address, gpointer page)
{
    if (address != nullptr)
        SendToView(static_cast<WebKitWebPage*>(page), CefDownloadLinkRefusedMessage, g_variant_new("(s)", address));
}

void TellDownloadLinkReady(const char* address, const char* copy, gpointer page)
{
    if (address != nullptr)
        SendToView(static_cast<WebKitWebPage*>(page), CefDownloadLinkReadyMessage,
                   g_variant_new("(sms)", address, copy));
}

// The page and frame whose followed links are told (CefPageStarters).
struct FollowingFrame
{
    guint64 page;
    GWeakRef frame;
};

void TellFollowedLink(const char* href, gpointer data)
{
    auto* following = static_cast<FollowingFrame*>(data);
    WebKitWebPage* page = FindPage(following->page);
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&following->frame));
    if (page != nullptr && frame != nullptr && href != nullptr)
        CefPageStarters::NoteFollowedLink(page, frame, href);
    g_clear_object(&frame);
}

FollowingFrame* NewFollowingFrame(WebKitWebPage* page, WebKitFrame* frame)
{
    auto* following = new FollowingFrame{webkit_web_page_get_id(page), {}};
    g_weak_ref_init(&following->frame, frame);
    return following;
}

void DropFollowingFrame(gpointer data)
{
    auto* following = static_cast<FollowingFrame*>(data);
    g_weak_ref_clear(&following->frame);
    delete following;
}

// Lets the copy of a link's bytes go, in whichever frame's world holds it.
void LetDownloadCopyGo(WebKitFrame* frame, const char* copy)
{
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, DownloadLinksWorld());
    JSCValue* done = jsc_context_get_value(context, "viewshellDownloadDone");
    if (done != nullptr && jsc_value_is_function(done))
    {
        JSCValue* result = jsc_value_function_call(done, G_TYPE_STRING, copy, G_TYPE_NONE);
        g_clear_object(&result);
    }
    g_clear_object(&done);
    g_object_unref(context);
}

// The frame a page-world function forwards to, as a weak reference (the frame may go first).
GWeakRef* NewFrameReference(WebKitFrame* frame)
{
    auto* reference = new GWeakRef;
    g_weak_ref_init(reference, frame);
    return reference;
}

void DropFrameReference(gpointer reference)
{
    FreeWeakRef(static_cast<GWeakRef*>(reference));
}

void ForwardOutsideLink(const char* href, const char* download, const char* target, gpointer reference)
{
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(static_cast<GWeakRef*>(reference)));
    if (frame == nullptr || href == nullptr)
    {
        g_clear_object(&frame);
        return;
    }
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, DownloadLinksWorld());
    JSCValue* told = jsc_context_get_value(context, "viewshellDownloadLink");
    if (told != nullptr && jsc_value_is_function(told))
    {
        JSCValue* name = download != nullptr ? jsc_value_new_string(context, download) : jsc_value_new_null(context);
        JSCValue* done = jsc_value_function_call(told, G_TYPE_STRING, href, JSC_TYPE_VALUE, name, G_TYPE_STRING,
                                                 target != nullptr ? target : "", G_TYPE_NONE);
        g_clear_object(&done);
        g_clear_object(&name);
    }
    g_clear_object(&told);
    g_object_unref(context);
    g_object_unref(frame);
}

// Calls the script's function in the context with the arguments; the values are dropped.
void Run(JSCContext* context, const char* script, std::initializer_list<JSCValue*> arguments)
{
    JSCValue* function = jsc_context_evaluate(context, script, -1);
    if (function != nullptr && jsc_value_is_function(function))
    {
        GPtrArray* values = g_ptr_array_new();
        for (JSCValue* argument : arguments)
            g_ptr_array_add(values, argument);
        JSCValue* done = jsc_value_function_callv(function, values->len, reinterpret_cast<JSCValue**>(values->pdata));
        g_clear_object(&done);
        g_ptr_array_free(values, TRUE);
    }
    g_clear_object(&function);
    for (JSCValue* argument : arguments)
        g_object_unref(argument);
}

// The page's main frame, with a reference the caller drops; null when none is known.
WebKitFrame* MainFrameOf(guint64 pageId)
{
    WebKitFrame* main = nullptr;
    for (WebKitFrame* live : LiveFrames(pageId))
    {
        if (main == nullptr && webkit_frame_is_main_frame(live))
            main = live;
        else
            g_object_unref(live);
    }
    return main;
}

class RenderFrame : public CefFrame
{
public:
    // Without a frame: the page's main frame as the page knows it (id 0).
    RenderFrame(guint64 pageId, WebKitFrame* frame)
        : m_pageId(pageId), m_id(frame != nullptr ? static_cast<int64_t>(webkit_frame_get_id(frame)) : 0),
          m_main(frame == nullptr || webkit_frame_is_main_frame(frame) != FALSE)
    {
        g_weak_ref_init(&m_frame, frame);
        const char* uri = frame != nullptr ? webkit_frame_get_uri(frame) : nullptr;
        if (frame == nullptr)
        {
            WebKitWebPage* page = FindPage(pageId);
            uri = page != nullptr ? webkit_web_page_get_uri(page) : nullptr;
        }
        m_url = uri != nullptr ? uri : "";
    }
    ~RenderFrame() override { g_weak_ref_clear(&m_frame); }

    bool IsMain() override { return m_main; }
    int64_t GetIdentifier() override { return m_id; }
    CefString GetURL() override
    {
        // The frame's address now; the last one known once the frame is gone.
        if (auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&m_frame)))
        {
            const char* uri = webkit_frame_get_uri(frame);
            m_url = uri != nullptr ? uri : "";
            g_object_unref(frame);
        }
        return m_url;
    }
    CefString GetSecurityOrigin() override
    {
        // The document's now; the main frame's for the page's main frame named by no frame;
        // none for a frame that is gone, which is then nobody's.
        auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&m_frame));
        if (frame == nullptr && m_id == 0)
            frame = MainFrameOf(m_pageId);
        if (frame == nullptr)
            return CefString();
        const std::string origin = CefRenderProcess::DocumentOrigin(frame);
        g_object_unref(frame);
        return origin;
    }
    CefRefPtr<CefBrowser> GetBrowser() override;
    // Navigation is the browser process's work.
    void LoadURL(const CefString&) override {}
    void LoadRequest(CefRefPtr<CefRequest>) override {}
    void SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) override
    {
        WebKitWebPage* page = FindPage(m_pageId);
        if (target != PID_BROWSER || page == nullptr || !message)
            return;
        CefFrameAddress address;
        address.id = m_id;
        // The page's main frame named by no frame goes as the frame it is: the browser
        // process judges a named frame's document only.
        if (WebKitFrame* main = m_id == 0 ? MainFrameOf(m_pageId) : nullptr)
        {
            address.id = static_cast<int64_t>(webkit_frame_get_id(main));
            g_object_unref(main);
        }
        address.url = GetURL();
        address.origin = GetSecurityOrigin();
        address.main = m_main;
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new(message->GetName().c_str(), message->ToFramedVariant(address)), nullptr,
            nullptr, nullptr);
    }

private:
    guint64 m_pageId;
    int64_t m_id;
    bool m_main;
    GWeakRef m_frame;
    CefString m_url;
};

class RenderBrowser : public CefBrowser
{
public:
    explicit RenderBrowser(guint64 pageId) : m_pageId(pageId) {}

    // The window belongs to the browser process.
    CefRefPtr<CefBrowserHost> GetHost() override { return nullptr; }
    CefRefPtr<CefFrame> GetMainFrame() override
    {
        return FindPage(m_pageId) != nullptr ? CefRefPtr<CefFrame>(new RenderFrame(m_pageId, nullptr)) : nullptr;
    }
    int GetIdentifier() override { return static_cast<int>(m_pageId); }
    bool IsSame(CefRefPtr<CefBrowser> other) override { return other && other->GetIdentifier() == GetIdentifier(); }
    void Reload() override {}
    void ReloadIgnoreCache() override {}
    bool IsLoading() override { return false; }

private:
    guint64 m_pageId;
};

CefRefPtr<CefBrowser> RenderFrame::GetBrowser()
{
    return new RenderBrowser(m_pageId);
}
} // namespace

void CefRenderProcess::SetExtension(WebKitWebProcessExtension* extension)
{
    g_extension = extension;
}

CefRefPtr<CefBrowser> CefRenderProcess::GetBrowser(WebKitWebPage* page)
{
    return page != nullptr ? new RenderBrowser(webkit_web_page_get_id(page)) : nullptr;
}

CefRefPtr<CefFrame> CefRenderProcess::GetFrame(WebKitWebPage* page, WebKitFrame* frame)
{
    return page != nullptr ? new RenderFrame(webkit_web_page_get_id(page), frame) : nullptr;
}

void CefRenderProcess::NoteFrame(WebKitWebPage* page, WebKitFrame* frame)
{
    if (page == nullptr || frame == nullptr)
        return;
    const guint64 pageId = webkit_web_page_get_id(page);
    for (WebKitFrame* known : LiveFrames(pageId))
    {
        const bool same = known == frame;
        g_object_unref(known);
        if (same)
            return;
    }
    std::unique_ptr<GWeakRef, void (*)(GWeakRef*)> reference(new GWeakRef, &FreeWeakRef);
    g_weak_ref_init(reference.get(), frame);
    PageFrames()[pageId].push_back(std::move(reference));
}

void CefRenderProcess::WatchDownloadLinks(WebKitWebPage* page, WebKitFrame* frame)
{
    // Links in the document, however they are followed (a click, a key, a script's click() or
    // event), are seen by a listener of a world of its own, before the page's own listeners
    // and where the page cannot remove it.
    JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, DownloadLinksWorld());
    Run(own, DownloadLinkScript,
        {jsc_value_new_function(own, "tell", G_CALLBACK(&TellDownloadLink), page, nullptr, G_TYPE_NONE, 2,
                                G_TYPE_STRING, G_TYPE_STRING),
         jsc_value_new_function(own, "ready", G_CALLBACK(&TellDownloadLinkReady), page, nullptr, G_TYPE_NONE, 2,
                                G_TYPE_STRING, G_TYPE_STRING),
         jsc_value_new_number(own, CefDownloadLinkPrefix),
         jsc_value_new_function(own, "refuse", G_CALLBACK(&TellDownloadLinkRefused), page, nullptr, G_TYPE_NONE, 1,
                                G_TYPE_STRING),
         jsc_value_new_function(own, "follow", G_CALLBACK(&TellFollowedLink), NewFollowingFrame(page, frame),
                                &DropFollowingFrame, G_TYPE_NONE, 1, G_TYPE_STRING)});
    g_object_unref(own);
    JSCContext* pages = webkit_frame_get_js_context(frame);
    Run(pages, OutsideLinkScript,
        {jsc_value_new_function(pages, "forward", G_CALLBACK(&ForwardOutsideLink), NewFrameReference(frame),
                                &DropFrameReference, G_TYPE_NONE, 3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING)});
    g_object_unref(pages);
}

bool CefRenderProcess::HandleLayerMessage(WebKitWebPage* page, WebKitUserMessage* message)
{
    if (g_strcmp0(webkit_user_message_get_name(message), CefDownloadLinkDoneMessage) == 0)
    {
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (page == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
            return true;
        const char* copy = nullptr;
        g_variant_get(parameters, "(&s)", &copy);
        for (WebKitFrame* frame : LiveFrames(webkit_web_page_get_id(page)))
        {
            LetDownloadCopyGo(frame, copy);
            g_object_unref(frame);
        }
        return true;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), CefFailedFrameLoadMessage) != 0)
        return false;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (page == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
        return true;
    const char* failedUrl = nullptr;
    const char* url = nullptr;
    g_variant_get(parameters, "(&s&s)", &failedUrl, &url);
    for (WebKitFrame* frame : LiveFrames(webkit_web_page_get_id(page)))
    {
        LoadIntoFailedFrames(frame, failedUrl, url);
        g_object_unref(frame);
    }
    return true;
}

// The security origin of the frame's document as the engine serializes it ("null" for an
// opaque one), read in a world of its own: a page that replaces its own window.origin changes
// nothing there. Empty when it cannot be read.
std::string CefRenderProcess::DocumentOrigin(WebKitFrame* frame)
{
    static WebKitScriptWorld* const world = webkit_script_world_new_with_name("viewshell-origin");
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (context == nullptr)
        return std::string();
    JSCValue* origin = jsc_context_evaluate(context, "self.origin", -1);
    std::string text;
    if (origin != nullptr && jsc_value_is_string(origin))
    {
        gchar* value = jsc_value_to_string(origin);
        text = value != nullptr ? value : "";
        g_free(value);
    }
    g_clear_object(&origin);
    JSCException* thrown = jsc_context_get_exception(context);
    if (thrown != nullptr)
    {
        jsc_context_clear_exception(context);
        text.clear();
    }
    g_object_unref(context);
    return text;
}

std::vector<WebKitFrame*> CefRenderProcess::Frames(WebKitWebPage* page)
{
    return page != nullptr ? LiveFrames(webkit_web_page_get_id(page)) : std::vector<WebKitFrame*>();
}
