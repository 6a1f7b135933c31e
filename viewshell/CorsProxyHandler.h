#pragma once
// Relays a request of the page to a host whose cross-origin rules the page lifted: the
// browser process sends it itself and hands the answer back with cross-origin headers that
// admit the page's origin, with credentials. Lives for one request.

#include "platform/CefBrowser.h"
#include "platform/CefResourceHandler.h"
#include "platform/CefURLRequest.h"

#include <string>

class BrowserHandler;

class CorsProxyHandler : public CefResourceHandler, public CefURLRequestClient
{
public:
    // The cross-origin headers of a relayed answer (the server's own are replaced).
    static constexpr const char* AllowedMethods = "GET,PUT,POST,OPTIONS";
    static constexpr const char* AllowedHeaders =
        "Keep-Alive,User-Agent,X-Requested-With,Cache-Control,Content-Type,Authorization";

    // The answer admits requestOrigin (the asking frame's Origin header); without one, the
    // origin of the frame's address.
    CorsProxyHandler(BrowserHandler* owner, CefRefPtr<CefFrame> frame, const std::string& requestOrigin = std::string());

    // The origin of a page address: cut before the first "/" at or after character 10
    // (scheme://host:port for hosts of more than two characters); whole without one.
    static std::string OriginOf(const std::string& pageUrl);
    // The relayed answer's headers as the page gets them.
    static CefResponse::HeaderMap RewriteHeaders(const CefResponse::HeaderMap& headers, const std::string& origin);

    // CefResourceHandler: the answer waits for the relayed head, reads wait for its bytes.
    bool Open(CefRefPtr<CefRequest> request, bool& handleRequest, CefRefPtr<CefCallback> callback) override;
    void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString& redirectUrl) override;
    bool Read(void* dataOut, int bytesToRead, int& bytesRead) override;
    bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback> callback) override;
    void Cancel() override;

    // CefURLRequestClient
    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override;
    void OnDownloadData(CefRefPtr<CefURLRequest> request, const void* data, size_t length) override;
    // The relayed server's or proxy's login question goes to the browser's handler, as the
    // page's own would.
    bool GetAuthCredentials(bool isProxy, const CefString& host, int port, const CefString& realm,
                            const CefString& scheme, CefRefPtr<CefAuthCallback> callback) override;

    bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback);

private:
    BrowserHandler* m_owner;
    CefRefPtr<CefFrame> m_frame;
    CefRefPtr<CefBrowser> m_browser;
    CefRefPtr<CefCallback> m_startCallback;
    CefRefPtr<CefURLRequest> m_urlRequest;
    CefRefPtr<CefRequest> m_relayedRequest;
    CefRefPtr<CefResponse> m_response;
    std::string m_buffer;
    bool m_complete = false;
    CefRefPtr<CefCallback> m_readCallback;
    std::string m_origin;
};
