#pragma once
// Requests the browser process answers itself leave the web process under addresses of
// its own schemes, since the engine asks the browser process only for those. The web
// process rewrites them before they leave; the browser process takes the original request
// back from the address and answers it, as if the original had come to it:
// - "https://<host>/..." of a custom scheme's host becomes "<host>://<host>/...";
// - any other address becomes an address of the internal scheme that carries the original
//   address, the address of the document that asked, the request's resource type, whether
//   it loads the main frame, and the fields the engine wrote of who sent it (its
//   Sec-Fetch-Site and Origin).
// Only the web process writes such an address: a page that asks for the internal scheme
// itself is refused before its request leaves (the page may well read an address it was
// answered under, so nothing in one can stay secret from it).

#include <string>

namespace CefInternalAddress
{
// The internal scheme (the browser process registers it with the engine).
constexpr const char* Scheme = "viewshell-request";
// The answer to such a request that the browser process followed to another address names
// that address in this field (the engine reports the internal address it asked for).
constexpr const char* FinalAddressHeader = "X-Viewshell-Final-Url";

struct Original
{
    std::string url;
    std::string documentUrl;
    int resourceType = 0;
    bool isMainFrame = false;
    // The request's fields as the engine wrote them (empty: none).
    std::string fetchSite;
    std::string origin;
};

std::string Make(const Original& original);
// False for an address that is not of the internal scheme or lacks the original address.
bool Parse(const std::string& address, Original& original);
// Whether the address is of the internal scheme (however its letters are written).
bool IsInternal(const std::string& address);

// "https://<host>/rest" -> "<host>://<host>/rest" (for a URL that starts so).
std::string ToSchemeHost(const std::string& url, const std::string& host);
// "<host>://<host>/rest" -> "https://<host>/rest"; otherwise the address unchanged.
std::string FromSchemeHost(const std::string& address, const std::string& host);
} // namespace CefInternalAddress
