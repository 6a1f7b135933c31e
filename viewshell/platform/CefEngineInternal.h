#pragma once
// What the engine layer's own files share: the web context, the network sessions, the
// settings every view gets, and the translation of the engine's errors. Only files of the
// browser side include it (it pulls in the WebKit headers).

#include "platform/CefApp.h"
#include "platform/CefBrowser.h"

#include <webkit/webkit.h>

#include <string>

namespace CefEngineDetail
{
WebKitWebContext* GetWebContext();
// The session of a cache path (one per path, made on first use); empty: an ephemeral one.
WebKitNetworkSession* GetNetworkSession(const std::string& cachePath);
// Hands the session's downloads to the clients of their views.
void WatchDownloads(WebKitNetworkSession* session);
// Downloads the address of a link the view's page followed, on its own, as the engine
// downloads: name is the one the link gives (null for none, and then an address of a kind
// the view shows is shown, ShowLinkTarget). copy: the address of the copy the page's
// process holds of a blob: link's bytes (empty for none), which is read in its place and
// let go once the download has its answer.
void StartLinkDownload(WebKitWebView* view, const std::string& url, const std::string* name, const std::string& copy);
// Lets the page's process drop the copy of a link's bytes.
void LetDownloadCopyGo(WebKitWebView* view, const std::string& copy);
// Loads the address a link led to in the view, as the link's own navigation.
void ShowLinkTarget(WebKitWebView* view, const std::string& url);
// The relay's HTTP session beside a network session, made on first use: its proxy is the one
// the session's "proxy" preference chose (the system's until one is chosen).
SoupSession* GetRelaySession(WebKitNetworkSession* session);
// That proxy: null for none.
void SetRelayProxy(WebKitNetworkSession* session, GProxyResolver* resolver);
// The cache path of a session made by GetNetworkSession (the engine's own when unknown).
std::string CachePathOfSession(WebKitNetworkSession* session);
// A view's settings from the browser settings and the engine's switches.
WebKitSettings* CreateViewSettings(const CefBrowserSettings& settings);

// The engine's network error code of a failed load (cef_errorcode_t): cancelled loads and
// navigations turned into downloads -3, a missing file -6, a refused connection -102, an
// unknown host name -105, the layer's own codes as they are, anything else -2.
int ToCefErrorCode(const GError* error);
// The error domain that carries the layer's own codes (a resource handler's failure).
GQuark CefNetErrorQuark();

// The address a redirect's Location names, resolved against the address it answered;
// empty when it is no address.
std::string ResolveRedirect(const std::string& answered, const std::string& location);
// As browsers do: a POST answered 301 or 302, and any request but HEAD answered 303, goes
// on as a GET without its body.
bool RedirectDropsBody(int status, const std::string& method);

// A new top-level browser: the window around the view; null when no window can be made.
// The related view (of a pop-up) shares its parent's web process.
CefRefPtr<CefBrowser> CreateBrowserWindow(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                          WebKitWebView* view);
// The open browser of a view (null when there is none).
CefRefPtr<CefBrowser> FindBrowser(WebKitWebView* view);
// A message of a page sent to the web context: (page id, arguments); true when taken.
bool HandleContextMessage(WebKitUserMessage* message);
// Serves a request of a custom scheme through the client of its view.
void HandleSchemeRequest(WebKitURISchemeRequest* request);
// Who could have started the view's navigation (a document's load) to the address
// (CefRequest::SetNavigationFacts): the documents the view's page and those of the other open
// views hold and held, the link of the page followed there (taken once), whether the
// browser itself loads it (its own load, taken once), and the request's fields as the engine
// wrote them. topLink: the top document's own link was followed there.
std::string NavigationFacts(WebKitWebView* view, const std::string& url, bool mainFrame, const std::string& fetchSite,
                            const std::string& origin, bool topLink = false);
// The same for the navigation a download of the view's comes from (its request as the
// engine made it): the top's, when the top's last response was for that address.
std::string DownloadNavigationFacts(WebKitWebView* view, WebKitURIRequest* request);
} // namespace CefEngineDetail
