#pragma once
// A request the host names by the handle it was handed: the host may keep the handle past
// the request's answer, so the request is used only while it lives, and does not go while
// it is used.

#include "DLLExport/ExportGuard.h"
#include "Exceptions.h"
#include "Network/HTTPRequest.h"

#include <memory>

namespace FlatInterface
{
constexpr const char* EndedRequestText = "The request this handle names has ended";

template <typename Use> auto InRequest(HTTPRequest* request, Use&& use)
{
    if (request == nullptr)
        ThrowNull("request handle");
    const std::shared_ptr<void> held = HTTPRequest::UseIfAlive(request);
    if (!held)
        throw KXException(EndedRequestText);
    return use(*request);
}
} // namespace FlatInterface
