#pragma once
// The checks of the form-body fuzz target, shared with the regression test that replays
// its findings: multipart/form-data (with the boundary of its content type) and
// application/x-www-form-urlencoded, each written back and read again.
//
// Input fields (separated by "\n--\n"): the boundary, the body.

#include "CUtils.h"
#include "FuzzSupport.h"
#include "Network/MultipartBody.h"

#include <map>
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

// A part name as a multipart body carries it (RFC 7578, 4.2): the quote, CR and LF
// percent-encoded, everything else as it is. The reader keeps names as they stand.
inline std::wstring FormDataName(const std::wstring& name)
{
    std::wstring out;
    for (const wchar_t c : name)
    {
        if (c == L'"')
            out += L"%22";
        else if (c == L'\r')
            out += L"%0D";
        else if (c == L'\n')
            out += L"%0A";
        else
            out.push_back(c);
    }
    return out;
}

// "" when every part's bytes survive writing the body and reading it back, else which
// part did not. Multipart names come back in their written form; two names that write
// alike leave the later part (the body's order), as a repeated name does.
inline std::string CheckMultipartRoundTrip(const MultipartBody& body)
{
    std::string contentType;
    const std::string written = body.Serialize(contentType);
    MultipartBody reread;
    const size_t boundary = contentType.find("boundary=");
    const bool multipart = boundary != std::string::npos;
    if (multipart)
        reread.ParseMultipart(written, contentType.substr(boundary + 9));
    else
        reread.ParseURLEncoded(written);
    std::map<std::wstring, const std::string*> expected;
    for (const auto& [name, part] : body.GetParts())
        expected[multipart ? FormDataName(name) : name] = &part.data;
    for (const auto& [name, data] : expected)
        if (!reread.HasPart(name) || reread.GetPartData(name) != *data)
            return "part \"" + CUtils::WstringToStringUTF8(name) + "\" read back different";
    if (reread.GetParts().size() != expected.size())
        return "the body read back has parts it did not write";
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
