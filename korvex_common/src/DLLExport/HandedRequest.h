#pragma once
// A request the host names by the handle it was handed: the host may keep the handle past
// the request's end, so the request is used only while it lives, and does not go while it
// is used.

#include "DLLExport/FlatHandles.h"
#include "Network/HTTPRequest.h"

namespace FlatInterface
{
constexpr const char* EndedRequestText = "The request this handle names has ended";

inline HTTPRequest* HandOut(HTTPRequest& request)
{
    return static_cast<HTTPRequest*>(request.GetHandle());
}

template <typename Use> auto InRequest(HTTPRequest* handle, Use&& use)
{
    HTTPRequest& request = Named<HTTPRequest>(handle, "request handle", EndedRequestText);
    // Answered by the server's stop while its handler ran: what the host does with it
    // reaches nobody.
    if (request.IsAnsweredByStop())
        throw KXException(EndedRequestText);
    return use(request);
}
} // namespace FlatInterface
