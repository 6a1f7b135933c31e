#include "platform/CefRenderProcess.h"

#include "platform/CefProcessMessage.h"

#include <webkit/webkit-web-process-extension.h>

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
        address.url = GetURL();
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

bool CefRenderProcess::HandleLayerMessage(WebKitWebPage* page, WebKitUserMessage* message)
{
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
