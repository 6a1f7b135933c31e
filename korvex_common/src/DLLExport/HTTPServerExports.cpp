#include "DLLExport/HTTPServerExports.h"

#include "Addon/AddonBase.h"
#include "CUtils.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatHandles.h"
#include "DLLExport/HTTPServerCS.h"
#include "DLLExport/HandedRequest.h"
#include "DLLExport/HostText.h"
#include "Network/URI.h"
#include "platform/SystemStrings.h"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>

using namespace FlatInterface;

namespace
{
// A server handle after HTTPServer_Delete.
constexpr const char* DeletedServerText = "The server this handle names was deleted";

// The server a handle names for the export: a standalone server, or an add-on as the server
// it also is, in use meanwhile as for its own entries.
class ServerOf
{
public:
    explicit ServerOf(HTTPServer* handle)
    {
        if (handle == nullptr)
            ThrowNull("server handle");
        HandleTable::Miss miss = HandleTable::Miss::Unknown;
        const HandleTable::Use found = HandleTable::Find(
            handle, {&typeid(HTTPServerCS), &typeid(AddonCS)}, &miss,
            [&](void* object, const std::type_info& kind)
            {
                if (kind == typeid(AddonCS))
                    m_addon.emplace(*static_cast<AddonCS*>(object), AddonBase::UseKind::Host);
            });
        if (!found)
            ThrowMiss(miss, DeletedServerText);
        m_server = found.Kind() == typeid(AddonCS) ? static_cast<HTTPServer*>(static_cast<AddonCS*>(found.Get()))
                                                   : static_cast<HTTPServerCS*>(found.Get());
    }
    HTTPServer* operator->() const { return m_server; }
    HTTPServer& operator*() const { return *m_server; }

private:
    std::optional<AddonBase::UseScope> m_addon;
    HTTPServer* m_server = nullptr;
};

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
    return Guard<HTTPServer*>(nullptr,
                              [&]
                              {
                                  auto server = std::make_unique<HTTPServerCS>(NarrowFromHost(name, "server name"));
                                  HTTPServer* handle = HandOutAs<HTTPServer>(server.get());
                                  server.release(); // the handle's now
                                  return handle;
                              });
}

void HTTPServer_Delete(HTTPServer* server)
{
    Guard(
        [&]
        {
            if (server == nullptr)
                return;
            // From inside one of its handlers, once the handler has returned; from elsewhere
            // within about the stop's grace, whatever its handlers still do.
            if (auto* standalone = HandleTable::Remove<HTTPServerCS>(server, false))
            {
                ReportLeftRunning(HTTPServer::Delete(standalone));
                return;
            }
            // An add-on is deleted on its own terms (as by AddonBase_Delete); a second delete
            // of either does nothing.
            DeleteAddon(server, {&typeid(AddonCS), &typeid(HTTPServerCS)});
        });
}

void HTTPServer_StartServer(HTTPServer* server, int32_t firstPort, int32_t portRange)
{
    Guard([&] { ServerOf(server)->StartServer(true, firstPort, portRange); });
}

void HTTPServer_StopServer(HTTPServer* server)
{
    Guard(
        [&]
        {
            const ServerOf target(server);
            target->StopServer();
            ReportLeftRunning(target->TakeStopReport());
        });
}

bool HTTPServer_IsRunning(HTTPServer* server)
{
    return Guard(false, [&] { return ServerOf(server)->IsRunning(); });
}

int32_t HTTPServer_GetPort(HTTPServer* server)
{
    return Guard<int32_t>(-1,
                          [&]
                          {
                              const std::vector<int> ports = ServerOf(server)->GetPorts();
                              return ports.empty() ? -1 : ports.front();
                          });
}

char16_t* HTTPServer_GetServerName(HTTPServer* server)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           const std::string name = ServerOf(server)->GetServerName();
                           return name.empty() ? nullptr
                                               : ToSystemString(CUtils::StringUserCPToWstring(name));
                       });
}

void HTTPServer_SetServerName(HTTPServer* server, const char* name)
{
    Guard([&] { ServerOf(server)->SetServerName(NarrowFromHost(name, "server name")); });
}

void HTTPServer_RegisterRequestHandler(HTTPServer* server, CallbackRequestHandler::HostFunction function,
                                       const char16_t* pattern)
{
    Guard(
        [&]
        {
            const ServerOf target(server);
            if (function == nullptr)
                ThrowNull("request handler");
            const std::wstring route = WideFromHost(pattern, "route pattern");
            auto handler = std::make_unique<CallbackRequestHandler>(function);
            target->RegisterRequestHandler(handler.get(), route);
            handler.release(); // the server's now
        });
}

void HTTPServer_UnregisterRequestHandler(HTTPServer* server, MHTTPRequestHandler* handler,
                                         const char16_t* pattern)
{
    Guard(
        [&]
        {
            const ServerOf target(server);
            const std::wstring route = WideFromHost(pattern, "route pattern");
            if (handler != nullptr)
            {
                target->UnregisterRequestHandler(handler, route);
                return;
            }
            // The host never learns the address of the handlers made for its functions.
            target->UnregisterRequestHandlers(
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

namespace
{
// An operation handed to the host's executeUndoable callback, after its run.
constexpr const char* PerformedOperationText = "The operation this handle names was performed";

// An operation handed to the host's executeUndoable callback.
UndoableOperation& Operation(UndoableOperation* operation)
{
    return Named<UndoableOperation>(operation, "operation handle", PerformedOperationText);
}
} // namespace

char16_t* UndoableOperation_GetName(UndoableOperation* operation)
{
    return Guard<BSTR>(nullptr, [&] { return ToSystemString(Operation(operation).GetName()); });
}

void UndoableOperation_PeformAndDelete(UndoableOperation* operation)
{
    Guard(
        [&]
        {
            UndoableOperation& target = Operation(operation);
            // One that failed stays the host's, to run again.
            target.Perform();
            // Unlisted before it goes: a second run finds it ended; of two at once, one ends
            // it, once the other's use has returned (never waiting for it: its run may wait
            // for this thread).
            if (!HandleTable::End(operation, typeid(UndoableOperation),
                                  [](void* ended) { delete static_cast<UndoableOperation*>(ended); }))
                throw KXException(PerformedOperationText);
        });
}
