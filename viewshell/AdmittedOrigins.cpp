#include "AdmittedOrigins.h"

#include <glib.h>

#include <algorithm>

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

std::string SchemeOf(const std::string& url)
{
    const char* scheme = g_uri_peek_scheme(url.c_str());
    std::string result = scheme != nullptr ? scheme : "";
    return result;
}
} // namespace

std::string AdmittedOrigins::OriginOf(const std::string& url)
{
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr)
        return std::string();
    std::string origin;
    const char* host = g_uri_get_host(uri);
    if (host != nullptr && *host != '\0')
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
