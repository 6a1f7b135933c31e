#pragma once
// The checks of the browser-routing fuzz target, shared with the regression test that
// replays its findings. What a page chooses reaches these: the address a request asks for,
// the frame's origin, the document's address, the hosts a page lifted (disableCors) and the
// origins the settings admit. Input fields (cut at the line "--"): the request's address,
// its Origin header, its access token, the document's address, the lifted hosts ("ORIGIN
// HOST" a line), the admitted origins (one a line); the first byte of the first field
// chooses the resource type, main frame and client downloads.
//
// ResourceRouting::Decide and RequestRewriting::Rewrite agree: a request the network, an
// archive or the mail program answers leaves unchanged; one of the signing or file address
// goes to that scheme; a download or relay leaves under an internal address that gives the
// request back as it was. A request that carries the access token is never relayed, and a
// relay is only ever for an admitted origin that lifted the host. An origin is its own
// origin, and the origins collected from addresses admit those addresses.

#include "AdmittedOrigins.h"
#include "FuzzSupport.h"
#include "NavigationGuard.h"
#include "RequestRewriting.h"
#include "ResourceRouting.h"
#include "platform/CefInternalAddress.h"

#include <algorithm>
#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline std::string CheckOrigins(const std::string& url, const std::string& other)
{
    const std::string origin = AdmittedOrigins::OriginOf(url);
    if (origin.empty())
        return "";
    if (AdmittedOrigins::OriginOf(origin) != origin)
        return "an origin is not its own origin";
    const std::vector<std::string> collected = AdmittedOrigins::Collect(url, other, other + "," + url);
    if (!AdmittedOrigins::IsAdmitted(url, collected))
        return "an address is not admitted by the origins collected from it";
    for (size_t i = 0; i < collected.size(); ++i)
    {
        if (collected[i].empty() || std::find(collected.begin(), collected.begin() + i, collected[i]) !=
                                        collected.begin() + i)
            return "the origins collected hold an empty or a repeated one";
    }
    return "";
}

inline std::string CheckBrowserRoutingInput(const std::string& input)
{
    if (input.empty())
        return "";
    const auto choice = static_cast<unsigned char>(input[0]);
    const std::vector<std::string> fields = SplitFields(input.substr(1), 6);
    // Addresses and headers as the engine hands them on (no page makes it pass raw
    // control characters).
    ResourceRouting::Request request;
    request.url = AsEngineAddress(fields[0]);
    request.origin = AsEngineAddress(fields[1]);
    request.accessToken = AsEngineAddress(fields[2]);
    const std::string document = AsEngineAddress(fields[3]);
    request.type = static_cast<cef_resource_type_t>(choice % (RT_PLUGIN_RESOURCE + 1));
    request.isMainFrame = (choice & 0x20) != 0;
    ResourceRouting::Settings settings;
    settings.clientDownload = (choice & 0x40) != 0;
    for (const std::string& line : Lines(fields[4]))
    {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos)
            settings.corsHosts[AdmittedOrigins::OriginOf(line.substr(0, blank))].insert(line.substr(blank + 1));
    }
    settings.admittedOrigins = Lines(fields[5]);

    NavigationGuard::IsOfferedToBrowser(request.url);
    std::string problem = CheckOrigins(request.url, document);
    if (!problem.empty())
        return problem;

    const ResourceRouting::Route route = ResourceRouting::Decide(request, settings);
    const std::string rewritten = RequestRewriting::Rewrite(request, document, settings);
    using Route = ResourceRouting::Route;
    if (route == Route::CorsProxy)
    {
        if (!request.accessToken.empty())
            return "a request with the access token is relayed";
        if (!AdmittedOrigins::IsAdmitted(request.origin, settings.admittedOrigins))
            return "a request of an origin not admitted is relayed";
    }
    switch (route)
    {
    case Route::Network:
    case Route::Client:
    case Route::Mailto:
        return rewritten == request.url ? "" : "a request the network answers leaves under another address";
    case Route::Signing:
    case Route::FileData:
    {
        const std::string host = route == Route::Signing ? "signing" : "filedata";
        return CefInternalAddress::FromSchemeHost(rewritten, host) == request.url
                   ? ""
                   : "a request of the browser's own address does not come back from its scheme";
    }
    case Route::HostDownload:
    case Route::CorsProxy:
    {
        CefInternalAddress::Original original;
        if (!CefInternalAddress::Parse(rewritten, original) || original.url != request.url ||
            original.documentUrl != document || original.resourceType != request.type ||
            original.isMainFrame != request.isMainFrame)
            return "a relayed request does not come back from its internal address";
        return "";
    }
    }
    return "";
}
} // namespace KorvexFuzz
