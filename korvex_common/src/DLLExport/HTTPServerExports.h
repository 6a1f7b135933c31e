#pragma once
// Flat exports of a standalone local server whose routes the managed host serves, of the
// requests handed to the host's route functions, and of the undoable operations handed to
// its undo callback.

#include "Addon/UndoableOperation.h"
#include "DLLExport/CallbackRequestHandler.h"
#include "KXExport.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPServer.h"

#include <cstdint>

extern "C"
{
    KX_EXPORT HTTPServer* HTTPServer_Create(const char* name);
    // Stops the server and releases it with its route handlers (null ignored).
    KX_EXPORT void HTTPServer_Delete(HTTPServer* server);
    // Binds the first free port from firstPort on (0: one the system chooses), plain HTTP on
    // the loopback interface.
    KX_EXPORT void HTTPServer_StartServer(HTTPServer* server, int32_t firstPort, int32_t portRange);
    KX_EXPORT void HTTPServer_StopServer(HTTPServer* server);
    KX_EXPORT bool HTTPServer_IsRunning(HTTPServer* server);
    // -1 when the server listens on none.
    KX_EXPORT int32_t HTTPServer_GetPort(HTTPServer* server);
    // Null for an empty name.
    KX_EXPORT char16_t* HTTPServer_GetServerName(HTTPServer* server);
    KX_EXPORT void HTTPServer_SetServerName(HTTPServer* server, const char* name);
    // The function serves the route from now on.
    KX_EXPORT void HTTPServer_RegisterRequestHandler(HTTPServer* server,
                                                     CallbackRequestHandler::HostFunction function,
                                                     const char16_t* pattern);
    // Removes the handler from the route (every route for an empty pattern); a null
    // handler removes every host function of the route.
    KX_EXPORT void HTTPServer_UnregisterRequestHandler(HTTPServer* server, MHTTPRequestHandler* handler,
                                                       const char16_t* pattern);

    // The body's length; the body is copied only into a buffer that holds it whole.
    KX_EXPORT int32_t HTTPRequest_GetBody(HTTPRequest* request, uint8_t* buffer, int32_t size);
    KX_EXPORT char16_t* HTTPRequest_GetMethod(HTTPRequest* request);
    KX_EXPORT char16_t* HTTPRequest_GetURI(HTTPRequest* request);
    KX_EXPORT bool HTTPRequest_IsShortRequest(HTTPRequest* request);

    KX_EXPORT char16_t* UndoableOperation_GetName(UndoableOperation* operation);
    // Performs the operation and releases it; an operation that fails is kept.
    KX_EXPORT void UndoableOperation_PeformAndDelete(UndoableOperation* operation);
}
