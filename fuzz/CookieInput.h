#pragma once
// The checks of the cookie fuzz target, shared with the regression test that replays its
// findings. Input fields (cut at the line "--"): the host a response came from, then the
// values of its "Set-Cookie" fields, one a line, as the cookie jar stores them
// (CookiesManager::SetCookie: name and value, Expires dates, Max-Age, Domain, Path, Secure).
//
// The jar lives in memory over an empty database of the scratch folder. What it sends back
// is what it holds: the "Cookie" field lists exactly the cookies the jar gives for the host,
// holds no control character that would end or split a request's head (a tab is none), and
// a request over plain HTTP gets no cookie a TLS request does not.

#include "FuzzSupport.h"
#include "Network/CookiesManager.h"

#include <algorithm>
#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string CheckCookieInput(const std::string& input)
{
    const std::vector<std::string> fields = SplitFields(input, 2);
    const std::string& host = fields[0];
    CookiesManager jar(ScratchFolder() + "/Cookies", true);
    size_t start = 0;
    while (start <= fields[1].size())
    {
        const size_t end = std::min(fields[1].find('\n', start), fields[1].size());
        jar.SetCookie(host, fields[1].substr(start, end - start));
        start = end + 1;
    }
    std::vector<CookiesManager::TCookie> overTls, plain;
    if (jar.GetCookiesForHost(host, overTls, true) != 0 || jar.GetCookiesForHost(host, plain, false) != 0)
        return "the jar in memory failed to read its cookies";
    std::string expected;
    for (const CookiesManager::TCookie& cookie : overTls)
        expected += (expected.empty() ? "Cookie: " : "; ") + cookie.name + "=" + cookie.value;
    if (jar.GenerateCookiesHeaderForHost(host, true) != expected)
        return "the Cookie field is not the cookies the jar holds for the host";
    // A tab is a blank of the field's value (RFC 9110), as the jar keeps it.
    if (std::any_of(expected.begin(), expected.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }))
        return "the Cookie field holds a control character";
    for (const CookiesManager::TCookie& cookie : plain)
        if (std::none_of(overTls.begin(), overTls.end(),
                         [&](const CookiesManager::TCookie& other)
                         { return other.name == cookie.name && other.value == cookie.value; }))
            return "a cookie goes over plain HTTP that a TLS request does not get";
    return "";
}
} // namespace KorvexFuzz
