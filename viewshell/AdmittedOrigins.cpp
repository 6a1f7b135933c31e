#include "AdmittedOrigins.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace
{
// The scheme whose pages are the offline archives of the add-on.
const char* const OfflineScheme = "client";

int DefaultPort(const std::string& scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return -1;
}

std::string Lower(const char* text)
{
    gchar* lower = g_ascii_strdown(text, -1);
    std::string result = lower;
    g_free(lower);
    return result;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Whether the address writes its host as an IP literal ("[...]" right after "//" and any
// user information), as GLib splits it.
bool HostIsBracketed(const std::string& url)
{
    const size_t slashes = url.find("//");
    if (slashes == std::string::npos)
        return false;
    const size_t start = slashes + 2;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    const size_t host = at != std::string::npos && at >= start ? at + 1 : start;
    return host < url.size() && url[host] == '[';
}

// Whether a decoded host is one: none of the code points a browser forbids in a domain
// (controls, blanks, "#", "%", "/", ":", "<", ">", "?", "@", "[", "\\", "]", "^", "|",
// DEL), or an IPv6 address written in brackets. An address whose host holds one
// (percent-encoded: "a%40b.example", "a%2fb", "a%3a") has no origin: written out, it would
// read back as another.
bool IsHost(const std::string& host, bool bracketed)
{
    if (host.find(':') != std::string::npos)
        return bracketed && host.find('%') == std::string::npos && g_hostname_is_ip_address(host.c_str());
    return std::none_of(host.begin(), host.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F || std::strchr("#%/<>?@[\\]^|", c) != nullptr;
    });
}

// The address's scheme in lower case (RFC 3986: a letter, then letters, digits, "+", "-"
// and "."; before the first ":"), empty when it has none. Read here rather than by GLib,
// which keeps every scheme it is shown for the life of the process.
std::string SchemeOf(const std::string& url)
{
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !g_ascii_isalpha(url[0]))
        return std::string();
    std::string scheme;
    for (size_t at = 0; at < colon; ++at)
    {
        const char c = url[at];
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.')
            return std::string();
        scheme.push_back(g_ascii_tolower(c));
    }
    return scheme;
}
} // namespace

std::string AdmittedOrigins::OriginOf(const std::string& url)
{
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr)
        return std::string();
    std::string origin;
    const char* host = g_uri_get_host(uri);
    if (host != nullptr && *host != '\0' && IsHost(host, HostIsBracketed(url)))
    {
        const std::string scheme = Lower(g_uri_get_scheme(uri));
        std::string hostText = Lower(host);
        if (hostText.find(':') != std::string::npos)
            hostText = "[" + hostText + "]";
        origin = scheme + "://" + hostText;
        const int port = g_uri_get_port(uri);
        if (port != -1 && port != DefaultPort(scheme))
            origin += ":" + std::to_string(port);
    }
    g_uri_unref(uri);
    return origin;
}

std::vector<std::string> AdmittedOrigins::Collect(const std::string& serverUrl, const std::string& startUrl,
                                                  const std::string& setting)
{
    std::vector<std::string> candidates = {serverUrl, startUrl};
    size_t start = 0;
    while (start <= setting.size())
    {
        size_t end = setting.find(',', start);
        if (end == std::string::npos)
            end = setting.size();
        candidates.push_back(Trim(setting.substr(start, end - start)));
        start = end + 1;
    }
    std::vector<std::string> origins;
    for (const std::string& candidate : candidates)
    {
        const std::string origin = OriginOf(candidate);
        if (!origin.empty() && std::find(origins.begin(), origins.end(), origin) == origins.end())
            origins.push_back(origin);
    }
    return origins;
}

bool AdmittedOrigins::IsAdmitted(const std::string& url, const std::vector<std::string>& origins)
{
    if (SchemeOf(url) == OfflineScheme)
        return true;
    const std::string origin = OriginOf(url);
    return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

bool AdmittedOrigins::IsAdmittedOrigin(const std::string& origin, const std::vector<std::string>& origins)
{
    // An origin is the scheme, host and port alone: a text with a path, query, fragment or
    // user part is an address, and an address never stands in for a document's origin.
    if (origin.empty() || origin == "null" || origin.find_first_of("?#@") != std::string::npos)
        return false;
    const size_t separator = origin.find("://");
    if (separator == std::string::npos || origin.find('/', separator + 3) != std::string::npos)
        return false;
    return IsAdmitted(origin, origins);
}
