/*
 * Answers one page request with the result of a second request that this process sends itself.
 * Open passes control to ProcessRequest, which starts the second request with this object as its
 * client. OnDownloadData and OnRequestComplete then fill m_buffer, m_response and m_complete, and
 * GetResponseHeaders and ReadResponse hand these to the engine. Either side may be ahead, so the
 * engine's callback is parked until there is something to tell: m_startCallback waits for the
 * head, m_readCallback for more bytes or the end.
 */
#include "CorsProxyHandler.h"

#include "BrowserHandler.h"

#include "CKXLogger.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace
{
// Where the search for the end of a page address's origin starts.
constexpr size_t OriginSearchStart = 10;

bool IsCorsHeader(const std::string& name)
{
    for (const char* cors : {"access-control-allow-credentials", "access-control-allow-methods",
                             "access-control-allow-origin", "access-control-allow-headers"})
    {
        // Header names are compared without case, as HTTP defines them. Other cross-origin
        // headers, such as access-control-expose-headers, don't match and pass through as the
        // server sent them.
        if (::strcasecmp(name.c_str(), cors) == 0)
            return true;
    }
    return false;
}

// Clears the member before running the callback, so a parked callback runs at most once and one
// parked anew during Continue isn't wiped afterwards. With nothing parked it does nothing.
void Continue(CefRefPtr<CefCallback>& callback)
{
    CefRefPtr<CefCallback> pending = callback;
    callback = nullptr;
    if (pending)
        pending->Continue();
}
} // namespace

CorsProxyHandler::CorsProxyHandler(BrowserHandler* owner, CefRefPtr<CefFrame> frame, const std::string& requestOrigin)
    : m_owner(owner), m_frame(frame),
      m_origin(!requestOrigin.empty() ? requestOrigin : OriginOf(frame ? frame->GetURL() : std::string()))
{
}

std::string CorsProxyHandler::OriginOf(const std::string& pageUrl)
{
    const size_t slash = pageUrl.find('/', OriginSearchStart);
    return slash == std::string::npos ? pageUrl : pageUrl.substr(0, slash);
}

CefResponse::HeaderMap CorsProxyHandler::RewriteHeaders(const CefResponse::HeaderMap& headers,
                                                        const std::string& origin)
{
    CefResponse::HeaderMap rewritten;
    for (const auto& header : headers)
    {
        // The server's values have to be left out here, because the emplace calls below don't
        // replace an entry that is already there.
        if (!IsCorsHeader(header.first))
            rewritten.emplace(header);
    }
    rewritten.emplace("access-control-allow-credentials", "true");
    rewritten.emplace("access-control-allow-methods", AllowedMethods);
    // The origin is named in full because browsers refuse the wildcard "*" for requests with
    // credentials.
    rewritten.emplace("access-control-allow-origin", origin);
    rewritten.emplace("access-control-allow-headers", AllowedHeaders);
    return rewritten;
}

bool CorsProxyHandler::Open(CefRefPtr<CefRequest> request, bool& handleRequest, CefRefPtr<CefCallback> callback)
{
    // False here with a true return means the decision comes later: the engine waits until
    // m_startCallback runs.
    handleRequest = false;
    return ProcessRequest(request, callback);
}

bool CorsProxyHandler::ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback)
{
    // Parked before the request is created, since the client methods that run it may be called as
    // soon as the request exists.
    m_startCallback = callback;
    const std::string contentType = request->GetHeaderByName("Content-Type");
    if (contentType.find("application/octet-stream") != std::string::npos)
        m_relayedRequest = request;
    else
    {
        m_relayedRequest = CefRequest::Create();
        m_relayedRequest->Set(request->GetURL(), request->GetMethod(), request->GetPostData(), request->GetHeaderMap());
        // Set takes neither the referrer nor the resource type, so the copy gets them separately.
        m_relayedRequest->SetReferrer(request->GetReferrerURL());
        m_relayedRequest->SetResourceType(request->GetResourceType());
    }
    // A redirect comes back to the engine, which requests the new address anew and relays
    // it only when the page lifted that host too: the relay itself would carry the page to
    // any address the lifted host names. The page's own request (a binary upload) no less.
    m_relayedRequest->SetFlags(m_relayedRequest->GetFlags() | UR_FLAG_STOP_ON_REDIRECT);
    // The browser's own context lets the relayed request use the same cookies as the page.
    // m_browser is also kept for GetAuthCredentials, which declines the login without it.
    CefRefPtr<CefRequestContext> context;
    if (m_frame)
        m_browser = m_frame->GetBrowser();
    if (m_browser)
        context = m_browser->GetHost()->GetRequestContext();
    m_urlRequest = CefURLRequest::Create(m_relayedRequest, this, context);
    return m_urlRequest != nullptr;
}

bool CorsProxyHandler::GetAuthCredentials(bool isProxy, const CefString& host, int port, const CefString& realm,
                                          const CefString& scheme, CefRefPtr<CefAuthCallback> callback)
{
    if (m_owner == nullptr || !m_browser)
        return false;
    return m_owner->GetAuthCredentials(m_browser, m_origin, isProxy, host, port, realm, scheme, callback);
}

void CorsProxyHandler::OnDownloadData(CefRefPtr<CefURLRequest> request, const void* data, size_t length)
{
    // Bytes go into the buffer before any callback runs, because Continue may bring the engine
    // straight to ReadResponse.
    m_buffer.append(static_cast<const char*>(data), length);
    if (!m_response)
    {
        m_response = request->GetResponse();
        Continue(m_startCallback);
    }
    Continue(m_readCallback);
}

void CorsProxyHandler::OnRequestComplete(CefRefPtr<CefURLRequest> request)
{
    // Set before any callback, so a read woken here sees the end instead of parking again. An
    // answer without a body never reached OnDownloadData, so its head is taken here and the start
    // callback is run.
    m_complete = true;
    if (m_response)
        Continue(m_readCallback);
    else
    {
        m_response = request->GetResponse();
        Continue(m_startCallback);
    }
}

void CorsProxyHandler::GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength,
                                          CefString& redirectUrl)
{
    // -1 means the length is unknown: the engine reads until ReadResponse returns false.
    responseLength = -1;
    if (!m_response)
    {
        response->SetError(ERR_FAILED);
        return;
    }
    const int status = m_response->GetStatus();
    const CefString location = m_response->GetHeaderByName("Location");
    // A 302 with a Location is handed back as a redirect; a 304, which has none, goes on as an
    // ordinary answer.
    if (status >= 300 && status <= 399 && !location.empty())
    {
        // The engine follows it; the status tells it how the method carries over.
        redirectUrl = location;
        response->SetStatus(status);
        return;
    }
    response->SetStatus(status);
    response->SetMimeType(m_response->GetMimeType());
    response->SetCharset(m_response->GetCharset());
    response->SetError(m_response->GetError());
    response->SetHeaderMap(RewriteHeaders(m_response->GetHeaderMap(), m_origin));
    response->SetStatusText(m_response->GetStatusText());
    response->SetURL(m_response->GetURL());
}

bool CorsProxyHandler::Read(void*, int, int& bytesRead)
{
    bytesRead = 0;
    return false;
}

bool CorsProxyHandler::ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback> callback)
{
    bytesRead = 0;
    if (!m_buffer.empty())
    {
        // With 10 bytes buffered and room for 4, 4 are copied and 6 stay for the next read. A
        // negative size counts as 0, as the cast would otherwise turn it into a huge one.
        const size_t count = std::min(m_buffer.size(), static_cast<size_t>(std::max(bytesToRead, 0)));
        std::memcpy(dataOut, m_buffer.data(), count);
        m_buffer.erase(0, count);
        bytesRead = static_cast<int>(count);
        return true;
    }
    // Checked only once the buffer is empty, so bytes that arrived before the end are still
    // delivered. True with 0 bytes, below, tells the engine to wait for the callback.
    if (m_complete)
        return false;
    m_readCallback = callback;
    return true;
}

void CorsProxyHandler::Cancel()
{
    // The callbacks are dropped first, so a completion reported because of the cancel finds
    // nothing to run.
    m_startCallback = nullptr;
    m_readCallback = nullptr;
    if (m_urlRequest)
        m_urlRequest->Cancel();
}
