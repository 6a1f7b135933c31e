// Requests of the custom schemes: the client of the view that asked chooses a resource
// handler, which answers with a head and a body, or fails the request with an error code.
#include "platform/CefEngineInternal.h"
#include "platform/CefTask.h"

#include <libsoup/soup.h>

#include <string>

namespace
{
void Fail(WebKitURISchemeRequest* request, int code)
{
    const std::string text = "net error " + std::to_string(code);
    GError* error = g_error_new_literal(CefEngineDetail::CefNetErrorQuark(), code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

CefRefPtr<CefRequest> ToCefRequest(WebKitURISchemeRequest* schemeRequest)
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(webkit_uri_scheme_request_get_uri(schemeRequest));
    const char* method = webkit_uri_scheme_request_get_http_method(schemeRequest);
    request->SetMethod(method != nullptr ? method : "GET");
    CefRequest::HeaderMap headers;
    if (SoupMessageHeaders* soupHeaders = webkit_uri_scheme_request_get_http_headers(schemeRequest))
    {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soupHeaders);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value))
            headers.emplace(name, value);
    }
    request->SetHeaderMap(headers);
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(schemeRequest))
    {
        std::string bytes;
        char buffer[65536];
        gssize read = 0;
        while ((read = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0)
            bytes.append(buffer, static_cast<size_t>(read));
        g_object_unref(body);
        if (!bytes.empty())
        {
            CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
            element->SetToBytes(bytes.size(), bytes.data());
            CefRefPtr<CefPostData> postData = CefPostData::Create();
            postData->AddElement(element);
            request->SetPostData(postData);
        }
    }
    return request;
}

// One request on its way: opened now or when the handler continues, then answered whole.
class SchemeJob : public CefCallback
{
public:
    SchemeJob(WebKitURISchemeRequest* request, CefRefPtr<CefResourceHandler> handler)
        : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), m_handler(handler)
    {
    }
    ~SchemeJob() override
    {
        if (m_request != nullptr)
        {
            Fail(m_request, ERR_ABORTED);
            g_object_unref(m_request);
        }
    }

    void Start(CefRefPtr<CefRequest> request)
    {
        bool handleNow = false;
        if (!m_handler->Open(request, handleNow, this))
            Finish(ERR_ABORTED);
        else if (handleNow)
            Answer();
        // else the handler continues later
    }

    void Continue() override
    {
        CefRefPtr<SchemeJob> self(this);
        CefPostTask(TID_UI, CefCreateClosureTask([self] { self->Answer(); }));
    }

    void Cancel() override
    {
        CefRefPtr<SchemeJob> self(this);
        CefPostTask(TID_UI, CefCreateClosureTask([self] { self->Finish(ERR_ABORTED); }));
    }

private:
    void Answer()
    {
        if (m_request == nullptr)
            return;
        CefRefPtr<CefResponse> response = CefResponse::Create();
        int64_t length = -1;
        CefString redirect;
        m_handler->GetResponseHeaders(response, length, redirect);
        if (response->GetError() != 0)
        {
            Finish(response->GetError());
            return;
        }
        GByteArray* body = g_byte_array_new();
        char buffer[65536];
        int read = 0;
        while (m_handler->Read(buffer, sizeof buffer, read) && read > 0)
            g_byte_array_append(body, reinterpret_cast<const guint8*>(buffer), static_cast<guint>(read));
        GBytes* bytes = g_byte_array_free_to_bytes(body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* answer =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response->GetStatus()),
                                              response->GetStatusText().c_str());
        webkit_uri_scheme_response_set_content_type(answer, response->GetMimeType().c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& header : response->GetHeaderMap())
            soup_message_headers_append(headers, header.first.c_str(), header.second.c_str());
        // The page reads the type from the headers: the response's own type is not among them.
        if (soup_message_headers_get_one(headers, "Content-Type") == nullptr)
            soup_message_headers_replace(headers, "Content-Type", response->GetMimeType().c_str());
        webkit_uri_scheme_response_set_http_headers(answer, headers);
        webkit_uri_scheme_request_finish_with_response(m_request, answer);
        g_object_unref(answer);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        g_object_unref(m_request);
        m_request = nullptr;
    }

    void Finish(int code)
    {
        if (m_request == nullptr)
            return;
        Fail(m_request, code);
        g_object_unref(m_request);
        m_request = nullptr;
    }

    WebKitURISchemeRequest* m_request;
    CefRefPtr<CefResourceHandler> m_handler;
};
} // namespace

void CefEngineDetail::HandleSchemeRequest(WebKitURISchemeRequest* schemeRequest)
{
    CefRefPtr<CefBrowser> browser = FindBrowser(webkit_uri_scheme_request_get_web_view(schemeRequest));
    CefRequestHandler* routing = browser ? browser->GetHost()->GetClient()->GetRequestHandler() : nullptr;
    CefRefPtr<CefRequest> request = ToCefRequest(schemeRequest);
    bool disableDefault = false;
    CefResourceRequestHandler* resources =
        routing != nullptr ? routing->GetResourceRequestHandler(browser, browser->GetMainFrame(), request, true, false,
                                                                CefString(), disableDefault)
                           : nullptr;
    CefRefPtr<CefResourceHandler> handler =
        resources != nullptr ? resources->GetResourceHandler(browser, browser->GetMainFrame(), request) : nullptr;
    if (!handler)
    {
        Fail(schemeRequest, ERR_UNKNOWN_URL_SCHEME);
        return;
    }
    CefRefPtr<SchemeJob> job(new SchemeJob(schemeRequest, handler));
    job->Start(request);
}
