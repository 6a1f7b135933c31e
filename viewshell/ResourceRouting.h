#pragma once
// Which part of the browser answers a resource request: the offline archives, the mail
// program, the signing jobs, the local files, the host (downloads it performs itself), the
// CORS relay, or the network. One function of the request and of the settings the pages
// can change (client downloads, the hosts whose cross-origin rules a page lifted); the
// web process asks it before a request leaves, the browser process when it answers one.
//
// A lifted host is relayed for the page that lifted it only, and only while that page is
// admitted: the frame that asks is known by the request's Origin header, which no page can
// set. Every other frame, framed or top-level, stays under the engine's own rules.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The engine's resource types, numbered as the engine numbers them.
enum cef_resource_type_t
{
    RT_MAIN_FRAME = 0,
    RT_SUB_FRAME = 1,
    RT_STYLESHEET = 2,
    RT_SCRIPT = 3,
    RT_IMAGE = 4,
    RT_FONT_RESOURCE = 5,
    RT_SUB_RESOURCE = 6,
    RT_OBJECT = 7,
    RT_MEDIA = 8,
    RT_WORKER = 9,
    RT_SHARED_WORKER = 10,
    RT_PREFETCH = 11,
    RT_FAVICON = 12,
    RT_XHR = 13,
    RT_PING = 14,
    RT_SERVICE_WORKER = 15,
    RT_CSP_REPORT = 16,
    RT_PLUGIN_RESOURCE = 17,
};

namespace ResourceRouting
{
enum class Route
{
    Network,      // the engine loads it itself
    Client,       // an offline archive ("client://")
    Mailto,       // handed to the mail program, the request aborted
    Signing,      // the signing jobs ("https://signing/")
    FileData,     // the local files ("https://filedata/")
    HostDownload, // performed by the host, the request aborted
    CorsProxy,    // relayed, its answer's cross-origin headers rewritten
};

struct Request
{
    Request() = default;
    Request(std::string url, bool isMainFrame, cef_resource_type_t type, std::string accessToken, std::string origin)
        : url(std::move(url)), isMainFrame(isMainFrame), type(type), accessToken(std::move(accessToken)),
          origin(std::move(origin))
    {
    }

    std::string url;
    bool isMainFrame = false;
    cef_resource_type_t type = RT_SUB_RESOURCE;
    // The local server's access token header, as the request carries it (empty: none).
    std::string accessToken;
    // The origin of the frame that makes the request (its Origin header); empty when the
    // request carries none (same-origin and no-cors loads, which need no relay).
    std::string origin;
    // Its Sec-Fetch-Site as the engine wrote it (empty: none).
    std::string fetchSite;
    // A navigation (a document's load): whether the document that started it was judged
    // admitted, or the navigation is the user's own (NavigationStarter).
    bool starterAdmitted = false;
};

// Per page origin (as AdmittedOrigins::OriginOf writes it), the hosts its page lifted.
using CorsTable = std::map<std::string, std::set<std::string>>;

struct Settings
{
    bool clientDownload = false;
    CorsTable corsHosts;
    // The origins whose pages have the API (client:// pages always have it).
    std::vector<std::string> admittedOrigins;
};

// The request's route: the first row of the table that matches.
Route Decide(const Request& request, const Settings& settings);

// Whether the browser answers the request on that route for the document that asks, judged
// by its Origin header (AdmittedOrigins::IsAdmittedOrigin): the signing jobs and the local
// files only for an admitted origin (a read without an Origin, or with "null", is nobody's);
// an offline archive for a request without an Origin (a navigation, a plain read the page
// cannot look into) or of an admitted origin; a download the host performs only for a
// navigation whose starter was admitted (or the user's own), and, where it names its origin,
// of an admitted one; the relay decided so already; the network and mail links for anyone.
bool Admits(Route route, const Request& request, const Settings& settings);

// The host part of an address as the CORS table keys it: after the first "://" up to the
// first "/", "?" or "#" (a port or user part stays in it); empty without "://".
std::string CorsHostOf(const std::string& url);

// The hosts a target address of disableCors lifts: its host and, when the host has at
// least two dots, its last two labels (a.b.c gives b.c). None without a scheme or host.
std::vector<std::string> LiftedHosts(const std::string& target);

// Whether the page of that origin lifted the host and is admitted.
bool IsLiftedFor(const std::string& origin, const std::string& host, const Settings& settings);

// The resource type of a request from its Sec-Fetch-Dest header: a document is the main
// frame, an iframe a sub-frame, an empty destination (fetch, XHR) is XHR; a missing or
// unknown destination counts as an object load, which is never relayed.
cef_resource_type_t TypeFromFetchDest(const std::string& destination);

// The route's name, for logs and test names.
const char* Name(Route route);
} // namespace ResourceRouting
