/*
 * Packs a request's description into one address and unpacks it again. Make escapes the text
 * values and joins them as name=value pairs behind Prefix; Parse checks the same prefix, splits at
 * each '&' and the first '=', and only then unescapes. A separate pair of functions swaps the
 * "https" form of a host's address for its scheme form and back. Nothing here keeps state.
 */
#include "platform/CefInternalAddress.h"

#include <glib.h>

#include <cstdlib>

namespace
{
// No reserved character is exempt, so a value cannot break the pair syntax: "a=1&b=2" becomes
// "a%3D1%26b%3D2".
std::string Escaped(const std::string& text)
{
    char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result = escaped != nullptr ? escaped : "";
    g_free(escaped);
    return result;
}

// GLib returns null for a malformed escape such as "%zz", which becomes an empty string here; for
// the url field that makes Parse fail.
std::string Unescaped(const std::string& text)
{
    char* plain = g_uri_unescape_string(text.c_str(), nullptr);
    std::string result = plain != nullptr ? plain : "";
    g_free(plain);
    return result;
}

std::string Prefix()
{
    return std::string(CefInternalAddress::Scheme) + "://request/?";
}
} // namespace

namespace CefInternalAddress
{
bool IsInternal(const std::string& address)
{
    // Compares the scheme and colon alone, ignoring case, so an address can be internal and still
    // fail Parse, which needs the exact prefix.
    const std::string scheme = std::string(Scheme) + ":";
    return g_ascii_strncasecmp(address.c_str(), scheme.c_str(), scheme.size()) == 0;
}

std::string Make(const Original& original)
{
    return Prefix() + "type=" + std::to_string(original.resourceType) +
           "&main=" + (original.isMainFrame ? "1" : "0") + "&site=" + Escaped(original.fetchSite) +
           "&origin=" + Escaped(original.origin) + "&document=" + Escaped(original.documentUrl) +
           "&url=" + Escaped(original.url);
}

bool Parse(const std::string& address, Original& original)
{
    const std::string prefix = Prefix();
    if (address.compare(0, prefix.size(), prefix) != 0)
        return false;
    Original parsed;
    bool haveUrl = false;
    size_t at = prefix.size();
    while (at <= address.size())
    {
        size_t end = address.find('&', at);
        if (end == std::string::npos)
            end = address.size();
        const std::string pair = address.substr(at, end - at);
        const size_t equals = pair.find('=');
        // A pair without '=' is all name with an empty value. Unknown names are skipped, and the
        // last of a repeated name wins.
        const std::string name = pair.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : Unescaped(pair.substr(equals + 1));
        if (name == "type")
            parsed.resourceType = std::atoi(value.c_str());
        else if (name == "site")
            parsed.fetchSite = value;
        else if (name == "origin")
            parsed.origin = value;
        else if (name == "main")
            parsed.isMainFrame = value == "1";
        else if (name == "document")
            parsed.documentUrl = value;
        else if (name == "url")
        {
            parsed.url = value;
            haveUrl = !value.empty();
        }
        at = end + 1;
    }
    if (!haveUrl)
        return false;
    // Written only on success, so a failed parse leaves the caller's object unchanged.
    original = parsed;
    return true;
}

std::string ToSchemeHost(const std::string& url, const std::string& host)
{
    const std::string secure = "https://" + host + "/";
    if (url.compare(0, secure.size(), secure) != 0)
        return url;
    return host + "://" + host + "/" + url.substr(secure.size());
}

std::string FromSchemeHost(const std::string& address, const std::string& host)
{
    const std::string own = host + "://" + host + "/";
    if (address.compare(0, own.size(), own) != 0)
        return address;
    return "https://" + host + "/" + address.substr(own.size());
}
} // namespace CefInternalAddress
