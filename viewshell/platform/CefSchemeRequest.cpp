// Requests of the custom schemes: the client of the view that asked chooses a resource
// handler, which answers with a head and a body, fails the request with an error code, or
// redirects it. Requests the web process rewrote onto these schemes reach the client as they
// were before (see CefInternalAddress.h). A request's body is read before the client sees
// it, without blocking TID_UI; a handler's body goes to the engine as the engine reads it,
// piece by piece as the handler has its bytes (CefHandlerStream.h).
//
// A redirect is followed here: the new address is a new request of the same frame, which
// the client routes anew. The engine cannot take a request of these schemes back onto its
// own network loading, so a new address the client leaves to the network (or one that is
// no web address) fails the request with ERR_UNSAFE_REDIRECT: the page never reads an answer
// its client did not choose to give it.
#include "platform/CefEngineInternal.h"
#include "platform/CefHandlerStream.h"
#include "platform/CefInternalAddress.h"
#include "platform/CefProcessMessage.h"
#include "platform/CefTask.h"
#include "platform/CefURLRequest.h"

#include <libsoup/soup.h>

#include <memory>
#include <string>

namespace
{
// Bytes asked of a request body at a time.
constexpr int ChunkBytes = 65536;

void Fail(WebKitURISchemeRequest* request, int code)
{
    const std::string text = "net error " + std::to_string(code);
    GError* error = g_error_new_literal(CefEngineDetail::CefNetErrorQuark(), code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The frame of a request: the view's main frame, seen with the address of the document
// that asked and whether the request loads the main frame itself.
class RequestFrame : public CefFrame
{
public:
    RequestFrame(CefRefPtr<CefFrame> mainFrame, std::string documentUrl, bool isMain)
        : m_main(mainFrame), m_documentUrl(std::move(documentUrl)), m_isMain(isMain)
    {
    }
    bool IsMain() override { return m_isMain; }
    int64_t GetIdentifier() override { return m_main->GetIdentifier(); }
    CefString GetURL() override { return m_documentUrl.empty() ? m_main->GetURL() : m_documentUrl; }
    CefRefPtr<CefBrowser> GetBrowser() override { return m_main->GetBrowser(); }
    void LoadURL(const CefString& url) override { m_main->LoadURL(url); }
    void LoadRequest(CefRefPtr<CefRequest> request) override { m_main->LoadRequest(request); }
    void SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) override
    {
        m_main->SendProcessMessage(target, message);
    }

private:
    CefRefPtr<CefFrame> m_main;
    std::string m_documentUrl;
    bool m_isMain;
};

// The original request of a scheme request: address, method, headers (the body follows).
CefRefPtr<CefRequest> ToCefRequest(WebKitURISchemeRequest* schemeRequest, CefInternalAddress::Original& original)
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    const std::string address = webkit_uri_scheme_request_get_uri(schemeRequest);
    const bool rewritten = CefInternalAddress::Parse(address, original);
    // A document's load (the top's, a frame's) is judged by who could have started it.
    if (rewritten && (original.resourceType == 0 || original.resourceType == 1))
        request->SetNavigationFacts(CefEngineDetail::NavigationFacts(webkit_uri_scheme_request_get_web_view(schemeRequest),
                                                                     original.url, original.isMainFrame,
                                                                     original.fetchSite, original.origin));
    if (!rewritten)
    {
        original = CefInternalAddress::Original();
        original.url = address;
        original.resourceType = 6;
        // Secure hosts of the local schemes travel as "<host>://<host>/".
        for (const CefSchemeRegistrar::Scheme& scheme : CefEngine::GetCustomSchemes())
        {
            if ((scheme.options & CEF_SCHEME_OPTION_LOCAL) != 0)
                original.url = CefInternalAddress::FromSchemeHost(original.url, scheme.name);
        }
    }
    request->SetURL(original.url);
    request->SetResourceType(original.resourceType);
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
            headers.emplace(name, CefRequest::FieldAsWritten(value));
    }
    request->SetHeaderMap(headers);
    request->SetReferrer(request->GetHeaderByName("Referer"));
    return request;
}

// The client's handler of a request of the frame; null when the client leaves it to the
// network.
CefRefPtr<CefResourceHandler> HandlerOf(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        CefRefPtr<CefRequest> request)
{
    CefRequestHandler* routing = browser->GetHost()->GetClient()->GetRequestHandler();
    bool disableDefault = false;
    CefResourceRequestHandler* resources =
        routing != nullptr ? routing->GetResourceRequestHandler(browser, frame, request, frame->IsMain(), false,
                                                                CefString(), disableDefault)
                           : nullptr;
    return resources != nullptr ? resources->GetResourceHandler(browser, frame, request) : nullptr;
}

bool IsWebAddress(const std::string& url)
{
    // Compared as it stands: GLib's reader of the scheme keeps every scheme it is shown.
    return g_ascii_strncasecmp(url.c_str(), "http:", 5) == 0 || g_ascii_strncasecmp(url.c_str(), "https:", 6) == 0;
}

// The request a redirect makes of the one it answered: the new address, and the method and
// body as browsers carry them over.
CefRefPtr<CefRequest> RedirectedRequest(CefRefPtr<CefRequest> answered, const std::string& url, int status)
{
    CefRefPtr<CefRequest> next = CefRequest::Create();
    const std::string method = answered->GetMethod();
    if (CefEngineDetail::RedirectDropsBody(status, method))
    {
        CefRequest::HeaderMap headers;
        for (const auto& header : answered->GetHeaderMap())
        {
            // The headers that describe the body go with it.
            const std::string& name = header.first;
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") != 0 &&
                g_ascii_strcasecmp(name.c_str(), "Content-Length") != 0 &&
                g_ascii_strcasecmp(name.c_str(), "Content-Encoding") != 0 &&
                g_ascii_strcasecmp(name.c_str(), "Content-Language") != 0 &&
                g_ascii_strcasecmp(name.c_str(), "Content-Location") != 0)
                headers.emplace(header);
        }
        next->Set(url, "GET", nullptr, headers);
    }
    else
        next->Set(url, method, answered->GetPostData(), answered->GetHeaderMap());
    next->SetResourceType(answered->GetResourceType());
    next->SetReferrer(answered->GetReferrerURL());
    // A redirect is started by whoever started what it answered.
    next->SetNavigationFacts(answered->GetNavigationFacts());
    return next;
}

// One request on its way: opened now or when the handler continues, then answered with
// the handler's head and a stream over its body, or redirected to a new handler.
class SchemeJob : public CefCallback
{
public:
    SchemeJob(WebKitURISchemeRequest* request, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
        : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), m_browser(browser), m_frame(frame)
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

    // Routes the request: a scheme's address the client has no handler for is unknown.
    void Begin(CefRefPtr<CefRequest> request)
    {
        if (!Start(request))
            Finish(ERR_UNKNOWN_URL_SCHEME);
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
    // Opens the client's handler of the request; false when the client leaves it to the
    // network.
    bool Start(CefRefPtr<CefRequest> request)
    {
        m_handler = HandlerOf(m_browser, m_frame, request);
        if (!m_handler)
            return false;
        m_cefRequest = request;
        bool handleNow = false;
        if (!m_handler->Open(request, handleNow, this))
            Finish(ERR_ABORTED);
        else if (handleNow)
            Answer();
        // else the handler continues later
        return true;
    }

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
        if (!redirect.empty())
        {
            Redirect(redirect, response->GetStatus());
            return;
        }
        GInputStream* stream = CefEngineDetail::NewHandlerStream(m_handler);
        WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length >= 0 ? length : -1);
        webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response->GetStatus()),
                                              response->GetStatusText().c_str());
        std::string contentType = response->GetMimeType();
        if (!response->GetCharset().empty())
            contentType += "; charset=" + response->GetCharset();
        webkit_uri_scheme_response_set_content_type(answer, contentType.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& header : response->GetHeaderMap())
        {
            // The field is the browser's word alone: a server's own is dropped.
            if (g_ascii_strcasecmp(header.first.c_str(), CefInternalAddress::FinalAddressHeader) != 0)
                soup_message_headers_append(headers, header.first.c_str(), header.second.c_str());
        }
        TellFinalAddress(headers);
        // The page reads the type from the headers: the response's own type is not among them.
        if (soup_message_headers_get_one(headers, "Content-Type") == nullptr)
            soup_message_headers_replace(headers, "Content-Type", response->GetMimeType().c_str());
        webkit_uri_scheme_response_set_http_headers(answer, headers);
        webkit_uri_scheme_request_finish_with_response(m_request, answer);
        g_object_unref(answer);
        g_object_unref(stream);
        g_object_unref(m_request);
        m_request = nullptr;
    }

    // A request that left the page under the internal address and was redirected here: the
    // page reads the address it ended at (RelayedAddresses) from a field it may read.
    void TellFinalAddress(SoupMessageHeaders* headers)
    {
        CefInternalAddress::Original original;
        if (m_redirects == 0 || !CefInternalAddress::Parse(webkit_uri_scheme_request_get_uri(m_request), original))
            return;
        soup_message_headers_replace(headers, CefInternalAddress::FinalAddressHeader, m_cefRequest->GetURL().c_str());
        const char* exposed = soup_message_headers_get_list(headers, "Access-Control-Expose-Headers");
        const std::string list = exposed != nullptr && *exposed != 0
                                     ? std::string(exposed) + ", " + CefInternalAddress::FinalAddressHeader
                                     : std::string(CefInternalAddress::FinalAddressHeader);
        soup_message_headers_replace(headers, "Access-Control-Expose-Headers", list.c_str());
    }

    void Redirect(const std::string& location, int status)
    {
        // The answer that redirects is not read on.
        m_handler->Cancel();
        m_handler = nullptr;
        if (++m_redirects > CefURLRequest::MaxRedirects)
        {
            Finish(ERR_TOO_MANY_REDIRECTS);
            return;
        }
        const std::string url = CefEngineDetail::ResolveRedirect(m_cefRequest->GetURL(), location);
        if (url.empty())
        {
            Finish(ERR_INVALID_URL);
            return;
        }
        if (!IsWebAddress(url) || !Start(RedirectedRequest(m_cefRequest, url, status)))
            Finish(ERR_UNSAFE_REDIRECT);
    }

    void Finish(int code)
    {
        if (m_request == nullptr)
            return;
        if (m_handler)
            m_handler->Cancel();
        Fail(m_request, code);
        g_object_unref(m_request);
        m_request = nullptr;
    }

    WebKitURISchemeRequest* m_request;
    CefRefPtr<CefBrowser> m_browser;
    CefRefPtr<CefFrame> m_frame;
    CefRefPtr<CefResourceHandler> m_handler;
    // The request the handler answers (after redirects, the last one).
    CefRefPtr<CefRequest> m_cefRequest;
    int m_redirects = 0;
};

// Routes the request, now that its body is read.
void Route(WebKitURISchemeRequest* schemeRequest, CefRefPtr<CefRequest> request,
           const CefInternalAddress::Original& original)
{
    CefRefPtr<CefBrowser> browser = CefEngineDetail::FindBrowser(webkit_uri_scheme_request_get_web_view(schemeRequest));
    if (!browser)
    {
        Fail(schemeRequest, ERR_ABORTED);
        return;
    }
    CefRefPtr<CefFrame> frame(new RequestFrame(browser->GetMainFrame(), original.documentUrl, original.isMainFrame));
    CefRefPtr<SchemeJob> job(new SchemeJob(schemeRequest, browser, frame));
    job->Begin(request);
}

// The body, read piece by piece on the main context, then the routing.
struct BodyRead
{
    WebKitURISchemeRequest* schemeRequest;
    GInputStream* stream;
    CefRefPtr<CefRequest> request;
    CefInternalAddress::Original original;
    std::string bytes;

    ~BodyRead()
    {
        g_object_unref(stream);
        g_object_unref(schemeRequest);
    }

    static void Next(BodyRead* read)
    {
        g_input_stream_read_bytes_async(read->stream, ChunkBytes, G_PRIORITY_DEFAULT, nullptr, &BodyRead::OnRead,
                                        read);
    }

    static void OnRead(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* read = static_cast<BodyRead*>(data);
        GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
        gsize size = 0;
        const void* bytes = chunk != nullptr ? g_bytes_get_data(chunk, &size) : nullptr;
        if (size > 0)
        {
            read->bytes.append(static_cast<const char*>(bytes), size);
            g_bytes_unref(chunk);
            Next(read);
            return;
        }
        if (chunk != nullptr)
            g_bytes_unref(chunk);
        std::unique_ptr<BodyRead> done(read);
        if (!done->bytes.empty())
        {
            CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
            element->SetToBytes(done->bytes.size(), done->bytes.data());
            CefRefPtr<CefPostData> postData = CefPostData::Create();
            postData->AddElement(element);
            done->request->SetPostData(postData);
        }
        Route(done->schemeRequest, done->request, done->original);
    }
};
} // namespace

void CefEngineDetail::HandleSchemeRequest(WebKitURISchemeRequest* schemeRequest)
{
    CefInternalAddress::Original original;
    CefRefPtr<CefRequest> request = ToCefRequest(schemeRequest, original);
    GInputStream* body = webkit_uri_scheme_request_get_http_body(schemeRequest);
    if (body == nullptr)
    {
        Route(schemeRequest, request, original);
        return;
    }
    auto* read = new BodyRead{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(schemeRequest)), body, request, original, {}};
    BodyRead::Next(read);
}
