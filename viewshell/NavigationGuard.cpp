#include "NavigationGuard.h"

#include "platform/CefProcessMessage.h"

#include <webkit/webkit-web-process-extension.h>

#include <cstring>

namespace
{
WebKitWebProcessExtension* s_extension = nullptr;
// The browser process judges who started it: the request's fields as the engine wrote them,
// or the top document's own link (topLink).
void Offer(WebKitWebPage* page, const char* uri, const char* method, const char* fetchSite, const char* origin,
           bool topLink);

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
    const char* site = headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Site") : nullptr;
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    Offer(page, uri, method != nullptr ? method : "GET", site != nullptr ? site : "", origin != nullptr ? origin : "",
          false);
    // Not requested: the browser process hands it elsewhere and the page stays.
    return TRUE;
}
} // namespace

namespace
{
bool EndsWith(const std::string& text, const char* end)
{
    const size_t length = std::strlen(end);
    return text.size() > length && text.compare(text.size() - length, length, end) == 0;
}

NavigationGuard::DocumentKind KindOfName(const std::string& name)
{
    if (EndsWith(name, ".xml"))
        return NavigationGuard::DocumentKind::Xml;
    if (EndsWith(name, ".pdf"))
        return NavigationGuard::DocumentKind::Pdf;
    return NavigationGuard::DocumentKind::Other;
}
} // namespace

NavigationGuard::DocumentKind NavigationGuard::KindOf(const std::string& url)
{
    const std::string address = url.substr(0, url.find('#'));
    const size_t colon = address.find(':');
    if (colon == std::string::npos || address.compare(colon + 1, 2, "//") != 0)
        return DocumentKind::Other;
    const size_t query = address.find('?', colon);
    const size_t pathStart = address.find('/', colon + 3);
    const size_t pathEnd = query == std::string::npos ? address.size() : query;
    if (pathStart != std::string::npos && pathStart < pathEnd)
    {
        const std::string path = address.substr(pathStart, pathEnd - pathStart);
        const DocumentKind kind = KindOfName(path.substr(path.rfind('/') + 1));
        if (kind != DocumentKind::Other)
            return kind;
    }
    if (query == std::string::npos)
        return DocumentKind::Other;
    // Each value of the query, in order: the first that names a file of the kinds decides.
    for (size_t at = query + 1; at <= address.size();)
    {
        size_t end = address.find('&', at);
        if (end == std::string::npos)
            end = address.size();
        const std::string pair = address.substr(at, end - at);
        const DocumentKind kind = KindOfName(pair.substr(pair.find('=') + 1));
        if (kind != DocumentKind::Other)
            return kind;
        at = end + 1;
    }
    return DocumentKind::Other;
}

bool NavigationGuard::IsOfferedToBrowser(const std::string& url)
{
    return KindOf(url) != DocumentKind::Other;
}

void NavigationGuard::Watch(WebKitWebProcessExtension* extension, WebKitWebPage* page)
{
    s_extension = extension;
    g_signal_connect(page, "send-request", G_CALLBACK(&OnSendRequest), nullptr);
}

namespace
{
void Offer(WebKitWebPage* page, const char* uri, const char* method, const char* fetchSite, const char* origin,
           bool topLink)
{
    // To the web context, not the view: a page whose process is being replaced (another
    // site's document) is not heard by its view yet.
    webkit_web_process_extension_send_message_to_context(
        s_extension,
        webkit_user_message_new(CefMainFrameNavigationMessage,
                                g_variant_new("(tssssb)", static_cast<guint64>(webkit_web_page_get_id(page)), uri,
                                              method, fetchSite, origin, topLink ? TRUE : FALSE)),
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
            Offer(static_cast<WebKitWebPage*>(data), url, "GET", "", "", true);
        }),
        page, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    jsc_context_set_value(context, "viewshellOffer", offer);
    g_object_unref(offer);
    // The one rule of the browser process, not a copy of it in the script.
    JSCValue* offered = jsc_value_new_function(
        context, "offered", G_CALLBACK(+[](const char* url, gpointer) -> gboolean {
            return url != nullptr && NavigationGuard::IsOfferedToBrowser(url);
        }),
        nullptr, nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
    jsc_context_set_value(context, "viewshellOffered", offered);
    g_object_unref(offered);
    // A link the engine downloads rather than follows (a download attribute on an address of
    // the page's own origin or its own bytes, as the engine honours it) is left to the
    // downloads; a download attribute on another origin's address is a navigation there.
    JSCValue* result = jsc_context_evaluate(
        context,
        "window.addEventListener('click', function (event) {"
        "  if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.shiftKey || event.metaKey ||"
        "      event.altKey) return;"
        "  var link = event.target && event.target.closest ? event.target.closest('a[href]') : null;"
        "  if (!link || (link.target && link.target !== '_self' && link.target !== '_top')) return;"
        "  var url;"
        "  try { url = new URL(link.href); } catch (e) { return; }"
        "  if (link.hasAttribute('download') &&"
        "      (url.protocol === 'data:' || url.protocol === 'blob:' || url.origin === location.origin)) return;"
        "  if (!viewshellOffered(link.href)) return;"
        "  event.preventDefault();"
        "  viewshellOffer(link.href);"
        "}, true);",
        -1);
    g_clear_object(&result);
    g_object_unref(context);
}
} // namespace

namespace
{
// Whether a link's or form's target (null: none given) opens a window: "_blank", or a name no
// frame of the page carries (the engine then opens a window of that name). A base element's
// target stands for a missing one.
const char* const OpensWindowScript =
    "function viewshellOpensWindow(target) {"
    "  if (target === null) {"
    "    var base = document.querySelector('base[target]');"
    "    target = base ? base.getAttribute('target') : '';"
    "  }"
    "  var name = String(target).trim(), lower = name.toLowerCase();"
    "  if (lower === '' || lower === '_self' || lower === '_parent' || lower === '_top') return false;"
    "  if (lower === '_blank') return true;"
    "  var found = false;"
    "  (function search(w) {"
    "    try { if (w.name === name) { found = true; return; } } catch (e) {}"
    "    var count = 0;"
    "    try { count = w.frames.length; } catch (e) { return; }"
    "    for (var i = 0; i < count && !found; i++) { try { search(w.frames[i]); } catch (e) {} }"
    "  })(window.top);"
    "  return !found;"
    "}"
    "function viewshellTargetOf(element) {"
    "  return element.hasAttribute('target') ? element.getAttribute('target') : null;"
    "}";

void Evaluate(JSCContext* context, const std::string& script)
{
    JSCValue* result = jsc_context_evaluate(context, script.c_str(), -1);
    g_clear_object(&result);
}

// A sub-frame asks for no window: its window.open answers null and its forms that target a
// new window do not submit (in the page's world, where its script calls them); its links and
// submissions that would open one are stopped before the page's own handlers see them, in a
// world of their own where the page cannot remove the listeners.
void GuardSubFrame(WebKitScriptWorld* world, WebKitFrame* frame)
{
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    Evaluate(context, std::string("(function () {") + OpensWindowScript +
                          "  var submit = HTMLFormElement.prototype.submit;"
                          "  Object.defineProperty(HTMLFormElement.prototype, 'submit', {value: function submit() {"
                          "    if (!viewshellOpensWindow(viewshellTargetOf(this))) submit.call(this);"
                          "  }, writable: false, configurable: false, enumerable: true});"
                          "})();"
                          "Object.defineProperty(window, 'open', {value: function open() { return null; },"
                          " writable: false, configurable: false, enumerable: true});");
    g_object_unref(context);

    static WebKitScriptWorld* const guardWorld = webkit_script_world_new_with_name("viewshell-frame-guard");
    JSCContext* guarded = webkit_frame_get_js_context_for_script_world(frame, guardWorld);
    // Within a function: the listeners keep their own helpers.
    Evaluate(guarded, std::string("(function () {") + OpensWindowScript +
                          "function viewshellStopLink(event, anyTarget) {"
                          "  var link = event.target && event.target.closest ? event.target.closest('a[href], area[href]')"
                          "                                                  : null;"
                          "  if (link && (anyTarget || viewshellOpensWindow(viewshellTargetOf(link))))"
                          "    event.preventDefault();"
                          "}"
                          // A modified click or the middle button asks for a new tab or window.
                          "window.addEventListener('click', function (event) {"
                          "  viewshellStopLink(event, event.ctrlKey || event.shiftKey || event.metaKey);"
                          "}, true);"
                          "window.addEventListener('auxclick', function (event) {"
                          "  if (event.button === 1) viewshellStopLink(event, true);"
                          "}, true);"
                          "window.addEventListener('submit', function (event) {"
                          "  var by = event.submitter;"
                          "  var target = by && by.hasAttribute('formtarget') ? by.getAttribute('formtarget')"
                          "                                                   : viewshellTargetOf(event.target);"
                          "  if (viewshellOpensWindow(target)) event.preventDefault();"
                          "}, true);"
                          "})();");
    g_object_unref(guarded);
}
} // namespace

void NavigationGuard::GuardFrame(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame)
{
    if (world != webkit_script_world_get_default())
        return;
    if (webkit_frame_is_main_frame(frame))
        GuardMainFrameLinks(page, frame);
    else
        GuardSubFrame(world, frame);
}
