#include "NavigationGuard.h"

#include "platform/CefProcessMessage.h"

#include <webkit/webkit-web-process-extension.h>

namespace
{
WebKitWebProcessExtension* s_extension = nullptr;
void Offer(WebKitWebPage* page, const char* uri, const char* method);

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer)
{
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination = headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    const char* uri = webkit_uri_request_get_uri(request);
    // The main frame's document: so marked, or (on addresses that carry no fetch metadata)
    // the address the page is loading.
    const bool mainDocument = destination != nullptr ? g_strcmp0(destination, "document") == 0
                                                     : g_strcmp0(webkit_web_page_get_uri(page), uri) == 0;
    if (!mainDocument || uri == nullptr || !NavigationGuard::IsOfferedToBrowser(uri))
        return FALSE;
    const char* method = webkit_uri_request_get_http_method(request);
    Offer(page, uri, method != nullptr ? method : "GET");
    // Not requested: the browser process hands it elsewhere and the page stays.
    return TRUE;
}
} // namespace

bool NavigationGuard::IsOfferedToBrowser(const std::string& url)
{
    return url.find(".xml") != std::string::npos || url.find(".pdf") != std::string::npos;
}

void NavigationGuard::Watch(WebKitWebProcessExtension* extension, WebKitWebPage* page)
{
    s_extension = extension;
    g_signal_connect(page, "send-request", G_CALLBACK(&OnSendRequest), nullptr);
}

namespace
{
void Offer(WebKitWebPage* page, const char* uri, const char* method)
{
    // To the web context, not the view: a page whose process is being replaced (another
    // site's document) is not heard by its view yet.
    webkit_web_process_extension_send_message_to_context(
        s_extension,
        webkit_user_message_new(CefMainFrameNavigationMessage,
                                g_variant_new("(tss)", static_cast<guint64>(webkit_web_page_get_id(page)), uri, method)),
        nullptr, nullptr, nullptr);
}

// The main frame's links are offered when clicked, before the engine decides: a document of
// another site would load in a process of its own, where refusing it would leave the window
// blank. Listened to in a world of its own, where the page cannot remove the listener.
void GuardMainFrameLinks(WebKitWebPage* page, WebKitFrame* frame)
{
    static WebKitScriptWorld* const world = webkit_script_world_new_with_name("viewshell-navigation");
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* offer = jsc_value_new_function(
        context, "offer", G_CALLBACK(+[](const char* url, gpointer data) {
            Offer(static_cast<WebKitWebPage*>(data), url, "GET");
        }),
        page, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    jsc_context_set_value(context, "viewshellOffer", offer);
    g_object_unref(offer);
    JSCValue* result = jsc_context_evaluate(
        context,
        "window.addEventListener('click', function (event) {"
        "  if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.shiftKey || event.metaKey ||"
        "      event.altKey) return;"
        "  var link = event.target && event.target.closest ? event.target.closest('a[href]') : null;"
        "  if (!link || (link.target && link.target !== '_self' && link.target !== '_top') ||"
        "      !/\\.(xml|pdf)/.test(link.href)) return;"
        "  event.preventDefault();"
        "  viewshellOffer(link.href);"
        "}, true);",
        -1);
    g_clear_object(&result);
    g_object_unref(context);
}
} // namespace

void NavigationGuard::GuardFrame(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame)
{
    if (world != webkit_script_world_get_default())
        return;
    if (webkit_frame_is_main_frame(frame))
    {
        GuardMainFrameLinks(page, frame);
        return;
    }
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* result = jsc_context_evaluate(
        context,
        "Object.defineProperty(window, 'open', {value: function open() { return null; }, writable: false, "
        "configurable: false, enumerable: true});",
        -1);
    g_clear_object(&result);
    g_object_unref(context);
}
