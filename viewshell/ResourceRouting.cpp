/*
 * Decides routes by plain functions of their arguments, with no state of their own. Decide tests
 * the address first and the CORS table last, and Admits then judges the chosen route by the
 * request's origin. LiftedHosts produces the names stored in that table and CorsHostOf the name
 * looked up in it; IsLiftedFor compares them exactly, so a change to how one cuts out a host must
 * suit the other.
 */
#include "ResourceRouting.h"

#include "AdmittedOrigins.h"

#include <algorithm>
#include <cstring>

namespace
{
// Case counts, and a text shorter than the prefix simply compares unequal.
bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// TypeFromFetchDest never yields RT_SUB_RESOURCE, so of the types it derives only images and XHR
// pass; RT_SUB_RESOURCE is the default of a Request whose type was not set.
bool Relayable(cef_resource_type_t type)
{
    return type == RT_IMAGE || type == RT_SUB_RESOURCE || type == RT_XHR;
}
} // namespace

namespace ResourceRouting
{
std::string CorsHostOf(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::string();
    const size_t begin = scheme + 3;
    const size_t end = url.find_first_of("/?#", begin);
    return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The order is a rule: signing and file addresses are settled before the table is asked, so
// lifting a host of that name cannot send them to the relay.
Route Decide(const Request& request, const Settings& settings)
{
    const std::string& url = request.url;
    if (StartsWith(url, "client://"))
        return Route::Client;
    if (StartsWith(url, "mailto:"))
        return Route::Mailto;
    if (StartsWith(url, "https://signing/"))
        return Route::Signing;
    if (StartsWith(url, "https://filedata/"))
        return Route::FileData;
    // "/download/" may stand anywhere in the address, its query included.
    if (request.isMainFrame && settings.clientDownload && url.find("/download/") != std::string::npos)
        return Route::HostDownload;
    // Requests that carry the local server's token always go to the network themselves.
    if (url.find("://") != std::string::npos && request.accessToken.empty() &&
        IsLiftedFor(request.origin, CorsHostOf(url), settings) && Relayable(request.type))
        return Route::CorsProxy;
    return Route::Network;
}

// Reads starterAdmitted, which Decide ignores. It is false unless the caller sets it, so a host
// download is refused by default.
bool Admits(Route route, const Request& request, const Settings& settings)
{
    switch (route)
    {
    case Route::Signing:
    case Route::FileData: return AdmittedOrigins::IsAdmittedOrigin(request.origin, settings.admittedOrigins);
    case Route::Client:
        return request.origin.empty() || AdmittedOrigins::IsAdmittedOrigin(request.origin, settings.admittedOrigins);
    case Route::HostDownload:
        return request.starterAdmitted &&
               (request.origin.empty() || AdmittedOrigins::IsAdmittedOrigin(request.origin, settings.admittedOrigins));
    // Asks the table again with the settings given here, but does not repeat Decide's tests of
    // type and token.
    case Route::CorsProxy: return IsLiftedFor(request.origin, CorsHostOf(request.url), settings);
    case Route::Network:
    case Route::Mailto: return true;
    }
    // Reached only by a value outside the enumerators, which is refused.
    return false;
}

std::vector<std::string> LiftedHosts(const std::string& target)
{
    std::vector<std::string> hosts;
    const size_t separator = target.find("://");
    // Position 0 means an empty scheme, as in "://a.b", and lifts nothing.
    if (separator == std::string::npos || separator == 0)
        return hosts;
    const size_t begin = separator + 3;
    const size_t slash = target.find('/', begin);
    const std::string host = target.substr(begin, slash == std::string::npos ? slash : slash - begin);
    if (host.empty())
        return hosts;
    hosts.push_back(host);
    if (std::count(host.begin(), host.end(), '.') >= 2)
    {
        const size_t last = host.rfind('.');
        // In "a.b.c" the last dot is at 3 and the one before it at 1, so the text from 2 on is
        // "b.c". With two dots or more, last is at least 1 and last - 1 cannot wrap.
        hosts.push_back(host.substr(host.rfind('.', last - 1) + 1));
    }
    return hosts;
}

bool IsLiftedFor(const std::string& origin, const std::string& host, const Settings& settings)
{
    // Tested before the table, so an origin that is no longer admitted loses its lifts even while
    // its entry remains.
    if (!AdmittedOrigins::IsAdmittedOrigin(origin, settings.admittedOrigins))
        return false;
    const auto lifted = settings.corsHosts.find(AdmittedOrigins::OriginOf(origin));
    return lifted != settings.corsHosts.end() && lifted->second.count(host) != 0;
}

cef_resource_type_t TypeFromFetchDest(const std::string& destination)
{
    struct Kind
    {
        const char* destination;
        cef_resource_type_t type;
    };
    // Rows are compared exactly. The row "empty" is the literal word the engine sends; a missing
    // header arrives as an empty string and matches no row.
    static const Kind kinds[] = {
        {"document", RT_MAIN_FRAME}, {"iframe", RT_SUB_FRAME},   {"frame", RT_SUB_FRAME},
        {"style", RT_STYLESHEET},    {"script", RT_SCRIPT},      {"image", RT_IMAGE},
        {"font", RT_FONT_RESOURCE},  {"object", RT_OBJECT},      {"embed", RT_OBJECT},
        {"audio", RT_MEDIA},         {"video", RT_MEDIA},        {"track", RT_MEDIA},
        {"worker", RT_WORKER},       {"sharedworker", RT_SHARED_WORKER},
        {"serviceworker", RT_SERVICE_WORKER},                    {"report", RT_CSP_REPORT},
        {"empty", RT_XHR},
    };
    for (const Kind& kind : kinds)
    {
        if (destination == kind.destination)
            return kind.type;
    }
    return RT_OBJECT;
}

// Returns string literals, which stay valid for the whole run and are not to be freed.
const char* Name(Route route)
{
    switch (route)
    {
    case Route::Network: return "Network";
    case Route::Client: return "Client";
    case Route::Mailto: return "Mailto";
    case Route::Signing: return "Signing";
    case Route::FileData: return "FileData";
    case Route::HostDownload: return "HostDownload";
    case Route::CorsProxy: return "CorsProxy";
    }
    return "Unknown";
}
} // namespace ResourceRouting
