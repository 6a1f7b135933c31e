// Form bodies from outside: multipart/form-data (with the boundary of its content type)
// and application/x-www-form-urlencoded, each written back and read again.
//
// Input fields (separated by "\n--\n"): the boundary, the body.
#include "FuzzSupport.h"
#include "Network/MultipartBody.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void Inspect(const MultipartBody& body)
{
    for (const auto& [name, part] : body.GetParts())
    {
        body.GetPartAsDouble(name, 0.0);
        std::string value;
        part.headers.GetHeaderPart("Content-Disposition", "filename", value);
        part.headers.GetHeaderPart("Content-Type", "", value);
    }
}

// Every part's bytes survive writing the body and reading it back.
void CheckRoundTrip(const MultipartBody& body)
{
    std::string contentType;
    const std::string written = body.Serialize(contentType);
    MultipartBody reread;
    const size_t boundary = contentType.find("boundary=");
    if (boundary != std::string::npos)
        reread.ParseMultipart(written, contentType.substr(boundary + 9));
    else
        reread.ParseURLEncoded(written);
    for (const auto& [name, part] : body.GetParts())
    {
        if (!reread.HasPart(name) || reread.GetPartData(name) != part.data)
            std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> fields = KorvexFuzz::SplitFields(data, size, 2);
    MultipartBody body;
    body.ParseMultipart(fields[1], fields[0]);
    Inspect(body);
    CheckRoundTrip(body);

    const std::string whole(reinterpret_cast<const char*>(data), size);
    body.ParseURLEncoded(whole);
    Inspect(body);
    CheckRoundTrip(body);
    return 0;
}
