#pragma once
// The checks of the file-name fuzz target, shared with the regression test that replays
// its findings: the names the file routes take from outside. The name a response or a
// request asks for in its Content-Disposition (HTTPConnector::GetDesiredDownloadFile) must
// be a bare name, and the temporary file made for it (CUtils::CreateTempFileKX) must lie
// directly in the library's temporary folder; the parts of a multipart body whose header
// is the same text are named as their header says.
//
// Input fields (separated by "\n--\n"): the Content-Disposition value, the Content-Type
// value, the first bytes of the body.

#include "CUtils.h"
#include "FuzzSupport.h"
#include "Network/HTTPConnector.h"
#include "Network/HTTPHeaders.h"
#include "Network/MultipartBody.h"

#include <string>
#include <vector>

namespace KorvexFuzz
{
// "" when the name is one file name and nothing more.
inline std::string CheckBareName(const std::wstring& name)
{
    if (name == L"." || name == L"..")
        return "the name is a folder reference";
    for (const wchar_t c : name)
        if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F)
            return "the name holds a separator or a control character";
    return "";
}

inline std::string CheckTempFileFor(const std::wstring& name)
{
    const std::wstring folder = CUtils::GetTempPathKX();
    const std::wstring path = CUtils::CreateTempFileKX(name);
    if (path.empty())
        return "";
    CUtils::DeleteFileKX(path);
    if (path.compare(0, folder.size(), folder) != 0)
        return "the temporary file lies outside the temporary folder";
    if (path.find_first_of(L"/\\", folder.size()) != std::wstring::npos)
        return "the temporary file lies below the temporary folder";
    return "";
}

inline std::string CheckPartNames(const std::string& disposition)
{
    MultipartBody body;
    body.ParseMultipart("--b\r\nContent-Disposition: " + disposition + "\r\n\r\nvalue\r\n--b--\r\n", "b");
    for (const auto& [name, part] : body.GetParts())
    {
        std::string header;
        if (!part.headers.GetHeaderPart("Content-Disposition", "name", header))
            return "a part without a name in its header";
        if (CUtils::StringUTF8ToWstring(header) != name)
            return "a part named otherwise than its header says";
    }
    return "";
}

// "" when the code behaved on the input, else what went wrong.
// The library's roots must point into a scratch folder (the temporary files go there).
inline std::string CheckFileNameInput(const std::string& input)
{
    const std::vector<std::string> fields = SplitFields(input, 3);
    HTTPHeaders head;
    head.SetHeader("Content-Disposition", fields[0]);
    head.SetHeader("Content-Type", fields[1]);
    const std::wstring name = HTTPConnector::GetDesiredDownloadFile(head, fields[2]);
    std::string problem = CheckBareName(name);
    if (problem.empty() && !name.empty())
        problem = CheckTempFileFor(name);
    // The raw text as a name too: the "process" route hands the response's name on.
    if (problem.empty())
        problem = CheckTempFileFor(CUtils::StringUTF8ToWstring(fields[0]));
    if (problem.empty())
        problem = CheckPartNames(fields[0]);
    return problem;
}
} // namespace KorvexFuzz
