/*
 * Listens to a page's outgoing requests and gives those the browser process answers another
 * address. The signal handler builds a routing request from the address and headers, collects the
 * settings afresh, and lets Rewrite turn the routing's decision into an address. The settings join
 * two sources, the mirrored RenderState and the lifts made in this process, so a lift counts from
 * the next request on.
 */
#include "RequestRewriting.h"

#include "AdmittedOrigins.h"
#include "RenderState.h"
#include "platform/CefInternalAddress.h"
#include "platform/CefPageStarters.h"

#include <webkit/webkit-web-process-extension.h>

#include <mutex>

namespace
{
std::mutex g_liftedMutex;
// Lifted hosts by page origin, guarded by g_liftedMutex. Entries are only added, so they outlast
// each replacement of the mirrored state.
ResourceRouting::CorsTable g_liftedHere;

// A value that is no array adds nothing, elements that are no strings are skipped, and the set
// drops duplicates.
void AddTexts(const Json::Value& list, std::set<std::string>& into)
{
    if (!list.isArray())
        return;
    for (const Json::Value& text : list)
    {
        if (text.isString())
            into.insert(text.asString());
    }
}

// A request without HTTP headers and a header that is missing both read as an empty string; a
// std::string must not be built from a null pointer.
std::string Header(SoupMessageHeaders* headers, const char* name)
{
    const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
    return value != nullptr ? value : "";
}

// Returning TRUE stops the request, FALSE lets it go on with whatever address it has by then.
gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer)
{
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    ResourceRouting::Request routed;
    routed.url = webkit_uri_request_get_uri(request);
    // Only this process writes an address of the browser's internal scheme, whatever a page
    // asks for: a page's own request for one never leaves.
    if (CefInternalAddress::IsInternal(routed.url))
        return TRUE;
    // Without the header the type becomes RT_OBJECT, which keeps the request off the relay; routes
    // chosen by address alone still apply.
    routed.type = ResourceRouting::TypeFromFetchDest(Header(headers, "Sec-Fetch-Dest"));
    // A document load is the main frame's (a frame's load is an "iframe").
    routed.isMainFrame = routed.type == RT_MAIN_FRAME;
    routed.accessToken = Header(headers, "X-Korvex-Access-Token");
    routed.origin = Header(headers, "Origin");
    routed.fetchSite = Header(headers, "Sec-Fetch-Site");
    // A frame's new document is on its way: the browser process hears who could start a
    // navigation now, the frame's element with its sandbox there.
    if (routed.type == RT_SUB_FRAME)
        CefPageStarters::NoteFrameLoad(page);
    // This is the address of the page's main document, also when a frame inside it makes the
    // request.
    const char* document = webkit_web_page_get_uri(page);
    const std::string rewritten =
        RequestRewriting::Rewrite(routed, document != nullptr ? document : "", RequestRewriting::CurrentSettings());
    if (rewritten != routed.url)
        webkit_uri_request_set_uri(request, rewritten.c_str());
    return FALSE;
}
} // namespace

namespace RequestRewriting
{
// An absent "clientDownload" is null, which asBool reads as false; absent tables leave their part
// of the settings empty.
ResourceRouting::Settings CurrentSettings()
{
    ResourceRouting::Settings settings;
    settings.clientDownload = RenderState::Get("clientDownload").asBool();
    const Json::Value table = RenderState::Get("corsHosts");
    if (table.isObject())
    {
        for (const std::string& origin : table.getMemberNames())
            AddTexts(table[origin], settings.corsHosts[origin]);
    }
    {
        // A union with the mirrored hosts: a host lifted here and already mirrored back appears
        // once.
        std::lock_guard<std::mutex> lock(g_liftedMutex);
        for (const auto& lifted : g_liftedHere)
            settings.corsHosts[lifted.first].insert(lifted.second.begin(), lifted.second.end());
    }
    const Json::Value admitted = RenderState::Get(AdmittedOrigins::RenderStateKey);
    if (admitted.isArray())
    {
        for (const Json::Value& origin : admitted)
        {
            if (origin.isString())
                settings.admittedOrigins.push_back(origin.asString());
        }
    }
    return settings;
}

void LiftHere(const std::string& sourceOrigin, const std::vector<std::string>& targets)
{
    // The key has the form IsLiftedFor looks up, which also goes through OriginOf. The raw text
    // serves as key only where OriginOf yields nothing.
    const std::string origin = AdmittedOrigins::OriginOf(sourceOrigin);
    std::lock_guard<std::mutex> lock(g_liftedMutex);
    std::set<std::string>& hosts = g_liftedHere[origin.empty() ? sourceOrigin : origin];
    for (const std::string& target : targets)
    {
        for (const std::string& host : ResourceRouting::LiftedHosts(target))
            hosts.insert(host);
    }
}

// Changes no request itself: the handler compares the result with the old address and sets it only
// when they differ.
std::string Rewrite(const ResourceRouting::Request& request, const std::string& documentUrl,
                    const ResourceRouting::Settings& settings)
{
    switch (ResourceRouting::Decide(request, settings))
    {
    case ResourceRouting::Route::Signing: return CefInternalAddress::ToSchemeHost(request.url, "signing");
    case ResourceRouting::Route::FileData: return CefInternalAddress::ToSchemeHost(request.url, "filedata");
    case ResourceRouting::Route::HostDownload:
    case ResourceRouting::Route::CorsProxy:
    {
        // The new address takes the place of the old one, so the original address and the facts
        // about its request are packed into it.
        CefInternalAddress::Original original;
        original.url = request.url;
        original.documentUrl = documentUrl;
        original.resourceType = request.type;
        original.isMainFrame = request.isMainFrame;
        original.fetchSite = request.fetchSite;
        original.origin = request.origin;
        return CefInternalAddress::Make(original);
    }
    // Client and Mailto addresses also leave unchanged, as their own schemes already tell them
    // apart.
    default: return request.url;
    }
}

// Call it once per page: each call connects another handler, and a second one would meet the
// address the first has rewritten and stop the request as internal.
void Watch(WebKitWebPage* page)
{
    g_signal_connect(page, "send-request", G_CALLBACK(&OnSendRequest), nullptr);
}
} // namespace RequestRewriting
