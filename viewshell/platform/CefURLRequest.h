#pragma once
// A request the browser process sends itself, over the engine's own HTTP library, in the
// network session of a request context: it carries that session's cookies for the address,
// hands every cookie the answers set back to it, and follows redirects itself unless told
// to stop at them. A server or proxy that asks for a login asks the client. The client hears
// the answer's head, its body in pieces and the end, on TID_UI. Created and cancelled on
// TID_UI.

#include "platform/CefApp.h"
#include "platform/CefClient.h"
#include "platform/CefRequest.h"
#include "platform/CefResourceHandler.h"

enum cef_urlrequest_flags_t
{
    UR_FLAG_NONE = 0,
    UR_FLAG_STOP_ON_REDIRECT = 1 << 7,
};

enum cef_urlrequest_status_t
{
    UR_UNKNOWN = 0,
    UR_SUCCESS,
    UR_IO_PENDING,
    UR_CANCELED,
    UR_FAILED,
};

class CefURLRequest;

// Shares its count with the resource handlers that relay through it (the one base is virtual).
class CefURLRequestClient : public virtual CefBaseRefCounted
{
public:
    // The request has ended: success, failure or cancellation (see GetRequestStatus).
    virtual void OnRequestComplete(CefRefPtr<CefURLRequest> request) = 0;
    virtual void OnUploadProgress(CefRefPtr<CefURLRequest>, int64_t /*current*/, int64_t /*total*/) {}
    virtual void OnDownloadProgress(CefRefPtr<CefURLRequest>, int64_t /*current*/, int64_t /*total*/) {}
    virtual void OnDownloadData(CefRefPtr<CefURLRequest> request, const void* data, size_t length) = 0;
    // The server or a proxy asks for a login (host and port of the one that asks): true when
    // the callback will be continued or cancelled, from any thread; false goes on without a
    // login. Called on a thread of its own, so the client may wait for the user.
    virtual bool GetAuthCredentials(bool /*isProxy*/, const CefString& /*host*/, int /*port*/,
                                    const CefString& /*realm*/, const CefString& /*scheme*/,
                                    CefRefPtr<CefAuthCallback> /*callback*/)
    {
        return false;
    }
};

class CefURLRequest : public CefBaseRefCounted
{
public:
    // Redirects followed before the request fails with ERR_TOO_MANY_REDIRECTS.
    static constexpr int MaxRedirects = 20;

    // Starts the request; a null context uses the session of the engine's cache path.
    static CefRefPtr<CefURLRequest> Create(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                                           CefRefPtr<CefRequestContext> requestContext);

    virtual CefRefPtr<CefRequest> GetRequest() = 0;
    virtual CefRefPtr<CefURLRequestClient> GetClient() = 0;
    virtual cef_urlrequest_status_t GetRequestStatus() = 0;
    // The network error code of a failed request (0 otherwise).
    virtual int GetRequestError() = 0;
    // The answer's head once it is known (status 0 before and after a failure).
    virtual CefRefPtr<CefResponse> GetResponse() = 0;
    virtual void Cancel() = 0;
};
