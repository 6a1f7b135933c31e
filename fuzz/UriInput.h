#pragma once
// The checks of the URI fuzz target, shared with the regression test that replays its
// findings: URI parsing and URL decoding of outside addresses, with three checks: a parsed
// URI written back parses to the same text, a character means the same raw (UTF-8) or
// percent-escaped, and URL encoding decodes to the original bytes.

#include "CUtils.h"
#include "Network/MultipartBody.h"
#include "Network/URI.h"

#include <cstdio>
#include <string>

namespace KorvexFuzz
{
// The text with every byte above ASCII written as a percent escape.
inline std::string EscapeNonAscii(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
        {
            out.push_back(c);
            continue;
        }
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", byte);
        out += escape;
    }
    return out;
}

inline void InspectUri(const URI& uri)
{
    uri.GetProtocol();
    uri.GetServer();
    uri.GetPort();
    uri.GetFragment();
    MultipartBody body;
    uri.GetParameters(body);
    for (const auto& [name, value] : uri.GetParameters())
    {
        int number = 0;
        long long wide = 0;
        double real = 0;
        uri.GetParameter(name, number);
        uri.GetParameter(name, wide);
        uri.GetParameter(name, real);
    }
    uri.SerializeServerPart();
    uri.SerializeAddressPart();
}

// "" when the code behaved on the input, else what went wrong.
inline std::string CheckUriInput(const std::string& text)
{
    const URI uri(text);
    InspectUri(uri);
    const std::string written = uri.ToString();
    const std::string again = URI(written).ToString();
    if (again != written)
        return "writing back is not stable: " + written + " -> " + again;
    // A character means the same whether it arrives raw (UTF-8) or percent-escaped.
    if (text.find('%') == std::string::npos)
    {
        const URI escaped(EscapeNonAscii(text));
        if (escaped.GetLocalPart() != uri.GetLocalPart() || escaped.GetParameters() != uri.GetParameters())
            return "raw and escaped forms differ: local part \"" +
                   CUtils::WstringToStringUTF8(uri.GetLocalPart()) + "\" against \"" +
                   CUtils::WstringToStringUTF8(escaped.GetLocalPart()) + "\"";
    }
    URI wide(CUtils::StringUTF8ToWstring(text));
    InspectUri(wide);
    wide.HostEquals(uri);

    URI::UrlDecode(text);
    URI::UrlDecode(CUtils::StringUTF8ToWstring(text));
    if (URI::UrlDecode8(URI::UrlEncode(text, false)) != text)
        return "URL encoding lost bytes";
    URI::UrlEncode(text, true);
    return "";
}
} // namespace KorvexFuzz
