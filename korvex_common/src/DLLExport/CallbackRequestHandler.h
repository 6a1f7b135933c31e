#pragma once
// A route handler of a managed host: each request goes to the host's function with a
// completion id, and the server thread waits until the host completes that id (at once or
// later, from any thread), reports progress, or stays silent too long (410).

#include "KXExport.h"
#include "Network/MHTTPRequestHandler.h"

#include <cstdint>

class HTTPRequest;

class KX_EXPORT CallbackRequestHandler : public MHTTPRequestHandler
{
public:
    // The request is valid until its id is completed or the wait gives up.
    using HostFunction = void (*)(HTTPRequest* request, int32_t completionId);

    explicit CallbackRequestHandler(HostFunction function);

    void HandleRequest(HTTPRequest& request) override;

private:
    const HostFunction m_function;
};
