// URI parsing and URL decoding of outside addresses, with two round trips: a parsed URI
// written back parses to the same text, and URL encoding decodes to the original bytes.
#include "CUtils.h"
#include "Network/MultipartBody.h"
#include "Network/URI.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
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
