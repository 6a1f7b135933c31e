// URI parsing and URL decoding of outside addresses, with three checks: a parsed URI
// written back parses to the same text, a character means the same raw (UTF-8) or
// percent-escaped, and URL encoding decodes to the original bytes.
#include "Network/URI.h"
#include "CUtils.h"
#include "Network/MultipartBody.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// The text with every byte above ASCII written as a percent escape.
std::string EscapeNonAscii(const std::string& text)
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

void Inspect(const URI& uri)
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
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const URI uri(text);
    Inspect(uri);
    const std::string written = uri.ToString();
    const URI again(written);
    if (again.ToString() != written)
        std::abort(); // writing back is not stable
    // A character means the same whether it arrives raw (UTF-8) or percent-escaped.
    if (text.find('%') == std::string::npos)
    {
        const URI escaped(EscapeNonAscii(text));
        if (escaped.GetLocalPart() != uri.GetLocalPart() || escaped.GetParameters() != uri.GetParameters())
            std::abort();
    }
    URI wide(CUtils::StringUTF8ToWstring(text));
    Inspect(wide);
    wide.HostEquals(uri);

    URI::UrlDecode(text);
    URI::UrlDecode(CUtils::StringUTF8ToWstring(text));
    if (URI::UrlDecode8(URI::UrlEncode(text, false)) != text)
        std::abort(); // encoding lost bytes
    URI::UrlEncode(text, true);
    return 0;
}
