#pragma once

#include "KXExport.h"
// The interface of every handler of the local server's routes.

class HTTPRequest;

class KX_EXPORT MHTTPRequestHandler
{
public:
    virtual ~MHTTPRequestHandler() = default;
    // Answers the request through HTTPRequest::Respond and its relatives; runs on a
    // worker of the server (possibly several at once), without the server lock.
    virtual void HandleRequest(HTTPRequest& request) = 0;
};
