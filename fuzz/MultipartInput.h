#pragma once
// The checks of the form-body fuzz target, shared with the regression test that replays
// its findings: multipart/form-data (with the boundary of its content type) and
// application/x-www-form-urlencoded, each written back and read again.
//
// Input fields (separated by "\n--\n"): the boundary, the body.

#include "CUtils.h"
#include "FuzzSupport.h"
#include "Network/MultipartBody.h"

#include <string>
#include <vector>

namespace KorvexFuzz
{
inline void InspectMultipart(const MultipartBody& body)
{
    for (const auto& [name, part] : body.GetParts())
    {
        body.GetPartAsDouble(name, 0.0);
        std::string value;
        part.headers.GetHeaderPart("Content-Disposition", "filename", value);
        part.headers.GetHeaderPart("Content-Type", "", value);
    }
}

// "" when every part's bytes survive writing the body and reading it back, else which
// part did not.
inline std::string CheckMultipartRoundTrip(const MultipartBody& body)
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
        if (!reread.HasPart(name) || reread.GetPartData(name) != part.data)
            return "part \"" + CUtils::WstringToStringUTF8(name) + "\" read back different";
    return "";
}

// "" when the code behaved on the input, else what went wrong.
inline std::string CheckMultipartInput(const std::string& input)
{
    const std::vector<std::string> fields = SplitFields(input, 2);
    MultipartBody body;
    body.ParseMultipart(fields[1], fields[0]);
    InspectMultipart(body);
    const std::string problem = CheckMultipartRoundTrip(body);
    if (!problem.empty())
        return problem;

    body.ParseURLEncoded(input);
    InspectMultipart(body);
    return CheckMultipartRoundTrip(body);
}
} // namespace KorvexFuzz
