#pragma once
// The checks of the signing-headers fuzz target, shared with the regression test that
// replays its findings. What a page sends to the signing address ("https://signing/"):
// input fields (cut at the line "--"): the method, the action ("parameters", "batchfile" or
// any other; the signer programs' own actions are left out), the headers ("Name: value" a
// line: Content-Disposition, KX-Signing-OutputDir, -Tsa, -Tsa-Username, -Tsa-Password,
// -Certificate, -DisplaySignature, the preflight's Access-Control-Request-*), the body.
//
// The answer's status text and headers hold no character that would end or split a head
// (CR, LF, NUL); an upload's folder goes with its request; the handler's queue holds only
// copies in its own signing folder.

#include "CUtils.h"
#include "FuzzSupport.h"
#include "SigningRequestHandler.h"
#include "WorkerThreadPool.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace KorvexFuzz
{
inline bool HoldsLineBreak(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

inline std::string CheckSigningHeadersInput(const std::string& input)
{
    ScratchFolder();
    const std::vector<std::string> fields = SplitFields(input, 4);
    std::string action = fields[1];
    if (action == "sign" || action == "analyze")
        action = "x" + action;
    CefRequest::HeaderMap headers;
    size_t start = 0;
    while (start < fields[2].size())
    {
        const size_t end = std::min(fields[2].find('\n', start), fields[2].size());
        const std::string line = fields[2].substr(start, end - start);
        const size_t colon = line.find(": ");
        // The engine passes no field that holds a line break or a NUL.
        if (colon != std::string::npos && !HoldsLineBreak(line))
            headers.emplace(line.substr(0, colon), line.substr(colon + 2));
        start = end + 1;
    }
    CefRefPtr<CefPostData> postData;
    if (!fields[3].empty())
    {
        CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
        element->SetToBytes(fields[3].size(), fields[3].data());
        postData = CefPostData::Create();
        postData->AddElement(element);
    }
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->Set("https://signing/" + AsEngineAddress(action), fields[0], postData, headers);

    static CefRefPtr<WorkerThreadPool> workers(new WorkerThreadPool(1));
    CefRefPtr<SigningRequestHandler> signing(new SigningRequestHandler(workers));
    const std::string uploads = CUtils::WstringToStringUTF8(CUtils::GetTempPathKX());
    {
        CefRefPtr<CefResourceHandler> handler = signing->Create("signing", request);
        auto* upload = static_cast<SigningUploadHandler*>(handler.get());
        upload->Process(request);
        CefRefPtr<CefResponse> response = CefResponse::Create();
        int64_t length = 0;
        CefString redirect;
        handler->GetResponseHeaders(response, length, redirect);
        if (HoldsLineBreak(response->GetStatusText()))
            return "the status text holds a line break";
        for (const auto& header : response->GetHeaderMap())
        {
            if (HoldsLineBreak(header.first) || HoldsLineBreak(header.second))
                return "an answer's header holds a line break";
        }
    }
    for (const std::wstring& copy : signing->GetQueue())
    {
        if (copy.rfind(signing->GetSigningFolder(), 0) != 0)
            return "a queued document lies outside the signing folder";
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(uploads, error))
    {
        if (entry.path().filename().string().rfind(SigningRequestHandler::UploadFolderPrefix, 0) == 0)
            return "an upload folder stays after its request: " + entry.path().filename().string();
    }
    return "";
}
} // namespace KorvexFuzz
