#pragma once
// Resource handlers: what answers a request of the custom schemes. The engine asks the
// client of the view for a handler, opens it, takes the response head, reads the body and
// hands the whole to the page. A response with an error code fails the request with it.

#include "platform/CefBase.h"
#include "platform/CefRequest.h"

#include <cstdint>
#include <map>

class CefBrowser;
class CefFrame;

class CefResponse : public CefBaseRefCounted
{
public:
    using HeaderMap = std::multimap<CefString, CefString>;
    static CefRefPtr<CefResponse> Create() { return new CefResponse(); }

    int GetError() const { return m_error; }
    void SetError(int error) { m_error = error; }
    int GetStatus() const { return m_status; }
    void SetStatus(int status) { m_status = status; }
    const CefString& GetStatusText() const { return m_statusText; }
    void SetStatusText(const CefString& text) { m_statusText = text; }
    const CefString& GetMimeType() const { return m_mimeType; }
    void SetMimeType(const CefString& type) { m_mimeType = type; }
    const CefString& GetCharset() const { return m_charset; }
    void SetCharset(const CefString& charset) { m_charset = charset; }
    const CefString& GetURL() const { return m_url; }
    void SetURL(const CefString& url) { m_url = url; }
    // The first header of that name, compared without regard to case; empty when none.
    CefString GetHeaderByName(const CefString& name) const;
    const HeaderMap& GetHeaderMap() const { return m_headers; }
    void SetHeaderMap(const HeaderMap& headers) { m_headers = headers; }
    void SetHeaderByName(const CefString& name, const CefString& value, bool overwrite);

private:
    int m_error = 0;
    int m_status = 200;
    CefString m_statusText = "OK";
    CefString m_mimeType = "text/html";
    CefString m_charset;
    CefString m_url;
    HeaderMap m_headers;
};

class CefCallback : public CefBaseRefCounted
{
public:
    virtual void Continue() = 0;
    virtual void Cancel() = 0;
};

class CefResourceHandler : public virtual CefBaseRefCounted
{
public:
    // handleRequest true: answered now; false with true returned: the callback continues
    // later; false returned: the request is cancelled.
    virtual bool Open(CefRefPtr<CefRequest> request, bool& handleRequest, CefRefPtr<CefCallback> callback) = 0;
    virtual void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength,
                                    CefString& redirectUrl) = 0;
    // Up to bytesToRead bytes; false (or 0 bytes) at the end.
    virtual bool Read(void* dataOut, int bytesToRead, int& bytesRead) = 0;
    // The read of handlers whose bytes arrive later: true with 0 bytes keeps the callback,
    // which the handler continues once more bytes (or the end) are there; false at the end.
    // By default a plain Read.
    virtual bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback> /*callback*/)
    {
        return Read(dataOut, bytesToRead, bytesRead) && bytesRead > 0;
    }
    virtual void Cancel() = 0;
};

// Bytes read in order: from memory, or from a file as they are asked for.
class CefStreamReader : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefStreamReader> CreateForData(const void* data, size_t size);
    static CefRefPtr<CefStreamReader> CreateForString(std::string data);
    // Null when the path is not a regular file that opens for reading.
    static CefRefPtr<CefStreamReader> CreateForFile(const CefString& path);
    // Up to count items of size bytes; the number of whole items read.
    virtual size_t Read(void* buffer, size_t size, size_t count) = 0;
    virtual int64_t Tell() const = 0;
    virtual bool Eof() const = 0;
    // Every byte the stream holds (for a file: its size when it was opened).
    virtual size_t GetSize() const = 0;
};

// Answers with a status, a MIME type, headers and a stream's bytes.
class CefStreamResourceHandler : public CefResourceHandler
{
public:
    CefStreamResourceHandler(int statusCode, const CefString& statusText, const CefString& mimeType,
                             const CefResponse::HeaderMap& headers, CefRefPtr<CefStreamReader> stream);
    bool Open(CefRefPtr<CefRequest> request, bool& handleRequest, CefRefPtr<CefCallback> callback) override;
    void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString& redirectUrl) override;
    bool Read(void* dataOut, int bytesToRead, int& bytesRead) override;
    void Cancel() override {}

private:
    int m_status;
    CefString m_statusText;
    CefString m_mimeType;
    CefResponse::HeaderMap m_headers;
    CefRefPtr<CefStreamReader> m_stream;
};

// Chooses the handler of a request (the client's resource routing).
class CefResourceRequestHandler
{
public:
    virtual ~CefResourceRequestHandler() = default;
    virtual CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                             CefRefPtr<CefRequest>)
    {
        return nullptr;
    }
    // The head of every response a page of the browser received (its resources and
    // sub-frames included); TID_UI. The answer is not looked at: the request is neither
    // restarted nor redirected.
    virtual bool OnResourceResponse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                    CefRefPtr<CefResponse>)
    {
        return false;
    }
};

// The MIME type of a file extension (without its dot); empty when unknown.
CefString CefGetMimeType(const CefString& extension);
