#include "DLLExport/HTTPServerExports.h"

#include "Addon/AddonBase.h"
#include "CUtils.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/HTTPServerCS.h"
#include "DLLExport/HandedRequest.h"
#include "DLLExport/HostText.h"
#include "Network/URI.h"
#include "platform/SystemStrings.h"

#include <cstring>
#include <limits>
#include <memory>

using namespace FlatInterface;

namespace
{
HTTPServer& ServerOf(HTTPServer* server)
{
    return Required(server, "server handle");
}

// What a stop could not wait for goes to the host's exception callback: handlers of its
// that still ran (their requests were answered at the stop).
void ReportLeftRunning(const std::vector<std::string>& leftRunning)
{
    if (leftRunning.empty())
        return;
    std::string text = "The server stopped while its handlers still ran:";
    for (const std::string& what : leftRunning)
        text += " " + what + ";";
    text.pop_back();
    throw KXException(text);
}
} // namespace

HTTPServer* HTTPServer_Create(const char* name)
{
    return Guard<HTTPServer*>(nullptr, [&] { return new HTTPServerCS(NarrowFromHost(name, "server name")); });
}

void HTTPServer_Delete(HTTPServer* server)
{
    Guard(
        [&]
        {
            // An add-on is deleted on its own terms (as by AddonBase_Delete).
            if (auto* addon = dynamic_cast<AddonBase*>(server))
            {
                if (addon->RequestDeletion() == AddonBase::DeleteRequest::Now)
                    delete addon;
                return;
            }
            // From inside one of its handlers, once the handler has returned; from elsewhere
            // within about the stop's grace, whatever its handlers still do.
            ReportLeftRunning(HTTPServer::Delete(server));
        });
}

void HTTPServer_StartServer(HTTPServer* server, int32_t firstPort, int32_t portRange)
{
    Guard([&] { ServerOf(server).StartServer(true, firstPort, portRange); });
}

void HTTPServer_StopServer(HTTPServer* server)
{
    Guard(
        [&]
        {
            HTTPServer& target = ServerOf(server);
            target.StopServer();
            ReportLeftRunning(target.TakeStopReport());
        });
}

bool HTTPServer_IsRunning(HTTPServer* server)
{
    return Guard(false, [&] { return ServerOf(server).IsRunning(); });
}

int32_t HTTPServer_GetPort(HTTPServer* server)
{
    return Guard<int32_t>(-1,
                          [&]
                          {
                              const std::vector<int> ports = ServerOf(server).GetPorts();
                              return ports.empty() ? -1 : ports.front();
                          });
}

char16_t* HTTPServer_GetServerName(HTTPServer* server)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           const std::string name = ServerOf(server).GetServerName();
                           return name.empty() ? nullptr
                                               : ToSystemString(CUtils::StringUserCPToWstring(name));
                       });
}

void HTTPServer_SetServerName(HTTPServer* server, const char* name)
{
    Guard([&] { ServerOf(server).SetServerName(NarrowFromHost(name, "server name")); });
}

void HTTPServer_RegisterRequestHandler(HTTPServer* server, CallbackRequestHandler::HostFunction function,
                                       const char16_t* pattern)
{
    Guard(
        [&]
        {
            HTTPServer& target = ServerOf(server);
            if (function == nullptr)
                ThrowNull("request handler");
            const std::wstring route = WideFromHost(pattern, "route pattern");
            auto handler = std::make_unique<CallbackRequestHandler>(function);
            target.RegisterRequestHandler(handler.get(), route);
            handler.release(); // the server's now
        });
}

void HTTPServer_UnregisterRequestHandler(HTTPServer* server, MHTTPRequestHandler* handler,
                                         const char16_t* pattern)
{
    Guard(
        [&]
        {
            HTTPServer& target = ServerOf(server);
            const std::wstring route = WideFromHost(pattern, "route pattern");
            if (handler != nullptr)
            {
                target.UnregisterRequestHandler(handler, route);
                return;
            }
            // The host never learns the address of the handlers made for its functions.
            target.UnregisterRequestHandlers(
                route, [](const MHTTPRequestHandler& registered)
                { return dynamic_cast<const CallbackRequestHandler*>(&registered) != nullptr; });
        });
}

int32_t HTTPRequest_GetBody(HTTPRequest* request, uint8_t* buffer, int32_t size)
{
    return Guard<int32_t>(
        0,
        [&]
        {
            return InRequest(request,
                             [&](HTTPRequest& handed)
                             {
                                 const std::string& body = handed.GetBody();
                                 if (body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
                                     throw KXException("Request body too large for the buffer interface");
                                 const auto length = static_cast<int32_t>(body.size());
                                 if (buffer != nullptr && size >= length)
                                     std::memcpy(buffer, body.data(), body.size());
                                 return length;
                             });
        });
}

char16_t* HTTPRequest_GetMethod(HTTPRequest* request)
{
    return Guard<BSTR>(nullptr,
                       [&]
                       {
                           return InRequest(
                               request, [](HTTPRequest& handed)
                               { return ToSystemString(CUtils::StringUserCPToWstring(handed.GetMethod())); });
                       });
}

char16_t* HTTPRequest_GetURI(HTTPRequest* request)
{
    return Guard<BSTR>(nullptr,
                       [&]
                       {
                           return InRequest(request, [](HTTPRequest& handed)
                                            { return Utf8ToSystemString(handed.GetURI().ToString()); });
                       });
}

bool HTTPRequest_IsShortRequest(HTTPRequest* request)
{
    return Guard(false, [&]
                 { return InRequest(request, [](HTTPRequest& handed) { return handed.IsShortRequest(); }); });
}

char16_t* UndoableOperation_GetName(UndoableOperation* operation)
{
    return Guard<BSTR>(nullptr,
                       [&] { return ToSystemString(Required(operation, "operation handle").GetName()); });
}

void UndoableOperation_PeformAndDelete(UndoableOperation* operation)
{
    Guard(
        [&]
        {
            Required(operation, "operation handle").Perform();
            delete operation;
        });
}
