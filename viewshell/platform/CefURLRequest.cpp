// Requests of the browser process over libsoup, the engine's HTTP library, on TID_UI's
// main context. Cookies come from and go back to the engine's network session, so the
// page and these requests share one cookie store.
#include "platform/CefURLRequest.h"

#include "platform/CefClient.h"
#include "platform/CefEngineInternal.h"
#include "platform/CefTask.h"

#include <libsoup/soup.h>

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <thread>

namespace
{
// Bytes asked of the answer's stream at a time.
constexpr gsize ReadChunkBytes = 65536;

// Headers the HTTP library sets itself, and the cookies, which come from the store.
bool IsOwnHeader(const std::string& name)
{
    for (const char* own : {"Host", "Content-Length", "Connection", "Transfer-Encoding", "Cookie", "Keep-Alive"})
    {
        // Header names ignore case, so "host" is left out just like "Host".
        if (::strcasecmp(name.c_str(), own) == 0)
            return true;
    }
    return false;
}

// The login a request waits for: given or refused once, from any thread; the HTTP library
// hears it on TID_UI. Refused when it is dropped unanswered.
class SoupAuthCallback : public CefAuthCallback
{
public:
    explicit SoupAuthCallback(SoupAuth* auth) : m_auth(SOUP_AUTH(g_object_ref(auth))) {}
    // After an answer this does nothing, because Finish finds the pointer already taken.
    ~SoupAuthCallback() override { Cancel(); }

    void Continue(const CefString& username, const CefString& password) override
    {
        const std::string user = username;
        const std::string secret = password;
        Finish([user, secret](SoupAuth* auth) { soup_auth_authenticate(auth, user.c_str(), secret.c_str()); });
    }
    void Cancel() override
    {
        Finish([](SoupAuth* auth) { soup_auth_cancel(auth); });
    }

private:
    void Finish(std::function<void(SoupAuth*)> action)
    {
        // The exchange lets one caller win. If Continue and Cancel race on two threads, the second
        // gets null and returns, so the login is answered once and its reference dropped once.
        SoupAuth* auth = m_auth.exchange(nullptr);
        if (auth == nullptr)
            return;
        // Both the answer and the unref happen in the posted closure, so the SoupAuth is not
        // touched on the calling thread.
        CefPostTask(TID_UI, CefCreateClosureTask([auth, action] {
            action(auth);
            g_object_unref(auth);
        }));
    }

    std::atomic<SoupAuth*> m_auth;
};

// One request as a chain of asynchronous steps on TID_UI: WithCookies, Send, OnSent, then either
// Redirect, which goes back to WithCookies, or TakeHead and a loop of ReadMore and OnRead. Finish
// ends the chain from whichever step it has reached. Each pending step holds a reference, so the
// object lives until its callback even if the caller has dropped its own.
class URLRequestImpl : public CefURLRequest
{
public:
    URLRequestImpl(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                   WebKitNetworkSession* session)
        : m_request(request), m_client(client), m_session(session), m_cancellable(g_cancellable_new()),
          m_url(request->GetURL()), m_method(request->GetMethod()),
          m_body(request->GetPostData() ? request->GetPostData()->GetBytes() : std::string())
    {
        m_response->SetStatus(0);
        m_response->SetStatusText("");
        m_response->SetMimeType("");
    }
    ~URLRequestImpl() override { g_object_unref(m_cancellable); }

    CefRefPtr<CefRequest> GetRequest() override { return m_request; }
    CefRefPtr<CefURLRequestClient> GetClient() override { return m_client; }
    cef_urlrequest_status_t GetRequestStatus() override { return m_status; }
    int GetRequestError() override { return m_error; }
    CefRefPtr<CefResponse> GetResponse() override { return m_response; }
    void Cancel() override
    {
        // Only signals the cancellable. The status stays pending until the callback of the running
        // step sees the cancellation and calls Finish, so the client hears the end from there and
        // not from inside Cancel.
        if (m_status == UR_IO_PENDING)
            g_cancellable_cancel(m_cancellable);
    }

    void Start()
    {
        // Set before the first step, because both Cancel and Finish ignore a request that is not
        // pending.
        m_status = UR_IO_PENDING;
        WithCookies([this](const std::string& cookies) { Send(cookies); });
    }

private:
    // Asks the store for the current address's cookies, then goes on with their header.
    void WithCookies(std::function<void(const std::string&)> next)
    {
        WebKitCookieManager* cookies = webkit_network_session_get_cookie_manager(m_session);
        // Carries the state across the asynchronous call. The continuations capture a bare this,
        // and it is self that keeps that pointer valid while next runs.
        struct Call
        {
            CefRefPtr<URLRequestImpl> self;
            std::function<void(const std::string&)> next;
        };
        webkit_cookie_manager_get_cookies(
            cookies, m_url.c_str(), m_cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes ownership at once, so the call and its reference are released on both
                // paths below.
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                // A failed lookup gives a null list, which leaves the header empty, and the
                // request goes on without cookies unless it was cancelled.
                GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                GSList* cookies = nullptr;
                // WebKit returns a GList but libsoup's header function wants a GSList, so the same
                // cookie pointers are threaded onto a second list.
                for (GList* item = list; item != nullptr; item = item->next)
                    cookies = g_slist_append(cookies, item->data);
                std::string header;
                if (cookies != nullptr)
                {
                    char* text = soup_cookies_to_cookie_header(cookies);
                    header = text != nullptr ? text : "";
                    g_free(text);
                }
                // Frees the nodes alone; the cookies still belong to the first list and go with it
                // on the next line.
                g_slist_free(cookies);
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                if (g_cancellable_is_cancelled(call->self->m_cancellable))
                    call->self->Finish(UR_CANCELED, ERR_ABORTED);
                else
                    call->next(header);
            },
            new Call{this, std::move(next)});
    }

    void Send(const std::string& cookies)
    {
        SoupMessage* message = soup_message_new(m_method.c_str(), m_url.c_str());
        // libsoup gives null for an address it cannot parse, which can also be the target of a
        // redirect.
        if (message == nullptr)
        {
            Finish(UR_FAILED, ERR_INVALID_URL);
            return;
        }
        // Redirects are followed here, each hop with its own cookies and through the store.
        soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
        SoupMessageHeaders* headers = soup_message_get_request_headers(message);
        std::string contentType;
        for (const auto& header : m_request->GetHeaderMap())
        {
            if (IsOwnHeader(header.first))
                continue;
            // Remembered because libsoup takes the type together with the body further down.
            if (::strcasecmp(header.first.c_str(), "Content-Type") == 0)
                contentType = header.second;
            soup_message_headers_replace(headers, header.first.c_str(), header.second.c_str());
        }
        if (!cookies.empty())
            soup_message_headers_replace(headers, "Cookie", cookies.c_str());
        if (!m_body.empty())
        {
            // g_bytes_new copies, so Redirect can clear m_body later without touching a body
            // already handed over.
            GBytes* body = g_bytes_new(m_body.data(), m_body.size());
            soup_message_set_request_body_from_bytes(message, contentType.empty() ? nullptr : contentType.c_str(),
                                                     body);
            g_bytes_unref(body);
        }
        AddRef(); // held by the login question
        g_signal_connect_data(message, "authenticate", G_CALLBACK(&URLRequestImpl::OnAuthenticate), this,
                              +[](gpointer data, GClosure*) { static_cast<URLRequestImpl*>(data)->Release(); },
                              static_cast<GConnectFlags>(0));
        AddRef(); // held by the send
        // OnSent takes over the reference added above. Passing m_cancellable is what lets Cancel
        // interrupt the send.
        soup_session_send_async(CefEngineDetail::GetRelaySession(m_session), message, G_PRIORITY_DEFAULT, m_cancellable,
                                &URLRequestImpl::OnSent, this);
    }

    // The client answers, or the request goes on without a login.
    static gboolean OnAuthenticate(SoupMessage*, SoupAuth* auth, gboolean, gpointer data)
    {
        CefRefPtr<CefURLRequestClient> client = static_cast<URLRequestImpl*>(data)->m_client;
        if (!client)
            return FALSE;
        // The authority of the one that asks: "host:port".
        const std::string authority = soup_auth_get_authority(auth);
        // Splits at the last colon: "host:8080" gives "host" and 8080. Without a colon substr
        // keeps the whole text and the port is 0.
        const size_t colon = authority.rfind(':');
        const std::string host = authority.substr(0, colon);
        const int port = colon != std::string::npos ? std::atoi(authority.c_str() + colon + 1) : 0;
        const char* realm = soup_auth_get_realm(auth);
        const std::string realmText = realm != nullptr ? realm : "";
        std::string scheme = soup_auth_get_scheme_name(auth);
        // Lowers the scheme's case, so "Basic" reaches the client as "basic". The unsigned char
        // cast matters because tolower is undefined for negative values.
        for (char& c : scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool proxy = soup_auth_is_for_proxy(auth);
        CefRefPtr<CefAuthCallback> callback(new SoupAuthCallback(auth));
        // The client may block here until a user answers, which on TID_UI would stall the main
        // context. Everything is captured by value, so the thread does not depend on the request
        // or the SoupAuth's strings, and the answer returns to TID_UI through the callback.
        std::thread([client, proxy, host, port, realmText, scheme, callback] {
            // If the client has already answered and still returns false, this Cancel has no
            // effect.
            if (!client->GetAuthCredentials(proxy, host, port, realmText, scheme, callback))
                callback->Cancel();
        }).detach();
        // TRUE tells libsoup to hold the message until the SoupAuth is authenticated or cancelled.
        return TRUE;
    }

    static void OnSent(GObject* source, GAsyncResult* result, gpointer data)
    {
        // Takes a local reference before giving back the one held by the send. In the other order
        // the request could be deleted while this callback still uses it.
        CefRefPtr<URLRequestImpl> self(static_cast<URLRequestImpl*>(data));
        self->Release();
        SoupMessage* message = soup_session_get_async_result_message(SOUP_SESSION(source), result);
        GError* error = nullptr;
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        if (stream == nullptr)
        {
            const int code = CefEngineDetail::ToCefErrorCode(error);
            g_error_free(error);
            self->Finish(code == ERR_ABORTED ? UR_CANCELED : UR_FAILED, code);
            return;
        }
        // Done before the redirect check, so cookies set by a redirecting answer are handed to the
        // store before the next hop asks it.
        self->StoreCookies(message);
        const guint status = soup_message_get_status(message);
        const char* location = soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
        const bool stop = (self->m_request->GetFlags() & UR_FLAG_STOP_ON_REDIRECT) != 0;
        // A 3xx answer without a Location, such as a 304, or one the caller asked to stop at,
        // falls through and is delivered like any other answer.
        if (SOUP_STATUS_IS_REDIRECTION(status) && location != nullptr && !stop)
        {
            g_object_unref(stream);
            self->Redirect(status, location);
            return;
        }
        // The head is filled in before the first read, so the client can already look at
        // GetResponse when data arrives.
        self->TakeHead(message);
        // The request now owns the stream; Finish closes and releases it.
        self->m_stream = stream;
        self->ReadMore();
    }

    void Redirect(guint status, const char* location)
    {
        // Counts before comparing: with MaxRedirects at 20, the 20th redirect is still followed
        // and the 21st fails.
        if (++m_redirects > MaxRedirects)
        {
            Finish(UR_FAILED, ERR_TOO_MANY_REDIRECTS);
            return;
        }
        // Resolved against the address of the current hop, not the first one, since a Location may
        // be relative.
        const std::string target = CefEngineDetail::ResolveRedirect(m_url, location);
        if (target.empty())
        {
            Finish(UR_FAILED, ERR_INVALID_URL);
            return;
        }
        // Has to change before WithCookies, which looks up the cookies for m_url. TakeHead also
        // reports it as the answer's address.
        m_url = target;
        // The change is made to the members, so later hops keep the GET and the empty body, while
        // m_request stays as the client gave it.
        if (CefEngineDetail::RedirectDropsBody(static_cast<int>(status), m_method))
        {
            m_method = "GET";
            m_body.clear();
        }
        WithCookies([this](const std::string& cookies) { Send(cookies); });
    }

    // Every cookie the answer sets goes into the session's store.
    void StoreCookies(SoupMessage* message)
    {
        WebKitCookieManager* manager = webkit_network_session_get_cookie_manager(m_session);
        // The adds below are started without a callback, so nothing waits for them or hears of a
        // failure.
        GSList* cookies = soup_cookies_from_response(message);
        for (GSList* item = cookies; item != nullptr; item = item->next)
            webkit_cookie_manager_add_cookie(manager, static_cast<SoupCookie*>(item->data), nullptr, nullptr, nullptr);
        soup_cookies_free(cookies);
    }

    void TakeHead(SoupMessage* message)
    {
        SoupMessageHeaders* headers = soup_message_get_response_headers(message);
        CefResponse::HeaderMap map;
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value))
            map.emplace(name, value);
        m_response->SetHeaderMap(map);
        m_response->SetStatus(static_cast<int>(soup_message_get_status(message)));
        const char* reason = soup_message_get_reason_phrase(message);
        m_response->SetStatusText(reason != nullptr ? reason : "");
        // Starts null so that the check below can tell whether libsoup made a table. For
        // "text/html; charset=utf-8" the returned type is "text/html" and the table holds "utf-8"
        // under "charset".
        GHashTable* parameters = nullptr;
        const char* type = soup_message_headers_get_content_type(headers, &parameters);
        m_response->SetMimeType(type != nullptr ? type : "");
        if (parameters != nullptr)
        {
            // Points into the table, so it has to be used before the table is destroyed.
            const char* charset = static_cast<const char*>(g_hash_table_lookup(parameters, "charset"));
            m_response->SetCharset(charset != nullptr ? charset : "");
            g_hash_table_destroy(parameters);
        }
        // The address of the last hop, which differs from the request's own after a redirect.
        m_response->SetURL(m_url);
    }

    void ReadMore()
    {
        AddRef(); // held by the read
        // Asks for up to 64 KiB; a shorter piece is normal and does not mean the end.
        g_input_stream_read_bytes_async(m_stream, ReadChunkBytes, G_PRIORITY_DEFAULT, m_cancellable,
                                        &URLRequestImpl::OnRead, this);
    }

    static void OnRead(GObject* source, GAsyncResult* result, gpointer data)
    {
        CefRefPtr<URLRequestImpl> self(static_cast<URLRequestImpl*>(data));
        self->Release();
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
        if (bytes == nullptr)
        {
            const int code = CefEngineDetail::ToCefErrorCode(error);
            g_error_free(error);
            self->Finish(code == ERR_ABORTED ? UR_CANCELED : UR_FAILED, code);
            return;
        }
        gsize size = 0;
        const void* chunk = g_bytes_get_data(bytes, &size);
        // A read of zero bytes is how GIO reports the end of the stream, as opposed to null for an
        // error.
        if (size == 0)
        {
            g_bytes_unref(bytes);
            self->Finish(UR_SUCCESS, ERR_NONE);
            return;
        }
        self->m_received += static_cast<int64_t>(size);
        // The chunk belongs to bytes, which is released a few lines down, so the client has to
        // copy what it wants to keep.
        self->m_client->OnDownloadData(self, chunk, size);
        // The total is passed as -1 because this code does not work one out.
        self->m_client->OnDownloadProgress(self, self->m_received, -1);
        g_bytes_unref(bytes);
        // A Cancel from within the two calls above leaves the status pending, so another read is
        // started; it comes back cancelled and OnRead ends the request.
        if (self->m_status == UR_IO_PENDING)
            self->ReadMore();
    }

    // The single way a started request ends. The first call decides the outcome and later ones
    // return early, so OnRequestComplete is called at most once.
    void Finish(cef_urlrequest_status_t status, int error)
    {
        if (m_status != UR_IO_PENDING)
            return;
        // Status, error and response are settled before the client is called, so its getters show
        // the final result inside OnRequestComplete.
        m_status = status;
        m_error = error;
        if (status != UR_SUCCESS)
            m_response->SetError(error);
        if (m_stream != nullptr)
        {
            // Closed without m_cancellable, which may already be cancelled and would then get in
            // the way of the close.
            g_input_stream_close(m_stream, nullptr, nullptr);
            g_object_unref(m_stream);
            m_stream = nullptr;
        }
        m_client->OnRequestComplete(this);
    }

    CefRefPtr<CefRequest> m_request;
    CefRefPtr<CefURLRequestClient> m_client;
    // Borrowed: no reference is taken, so the session has to outlive the request.
    WebKitNetworkSession* m_session;
    GCancellable* m_cancellable;
    CefRefPtr<CefResponse> m_response = CefResponse::Create();
    cef_urlrequest_status_t m_status = UR_UNKNOWN;
    int m_error = ERR_NONE;
    // Address, method and body of the current hop. They start as copies from m_request and are
    // what Redirect changes.
    std::string m_url;
    std::string m_method;
    std::string m_body;
    // Counted over the whole request, not per address.
    int m_redirects = 0;
    int64_t m_received = 0;
    GInputStream* m_stream = nullptr;
};
} // namespace

// Keeps one SoupSession for each network session, made on first use and stored as the network
// session's own data. Requests in the same network session therefore share it, along with its
// proxy setting.
SoupSession* CefEngineDetail::GetRelaySession(WebKitNetworkSession* network)
{
    static const char* const Key = "viewshell-relay-session";
    auto* session = static_cast<SoupSession*>(g_object_get_data(G_OBJECT(network), Key));
    if (session == nullptr)
    {
        session = soup_session_new();
        // The stored data owns the only reference, so callers borrow the pointer and must not
        // release it; it goes when the network session does.
        g_object_set_data_full(G_OBJECT(network), Key, session, g_object_unref);
    }
    return session;
}

void CefEngineDetail::SetRelayProxy(WebKitNetworkSession* network, GProxyResolver* resolver)
{
    // Makes the relay session if there is none yet, so a proxy can be set before the first
    // request.
    soup_session_set_proxy_resolver(GetRelaySession(network), resolver);
}

CefRefPtr<CefURLRequest> CefURLRequest::Create(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                                               CefRefPtr<CefRequestContext> requestContext)
{
    // Refused here because the request later uses both without checking them for null.
    if (!request || !client)
        return nullptr;
    const std::string cachePath = requestContext ? requestContext->GetCachePath() : CefEngine::GetSettings().cache_path;
    CefRefPtr<URLRequestImpl> started(
        new URLRequestImpl(request, client, CefEngineDetail::GetNetworkSession(cachePath)));
    // The first step is asynchronous, so the caller has the returned request in hand before the
    // client is told of its end.
    started->Start();
    return started;
}
