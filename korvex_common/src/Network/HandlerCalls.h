#pragma once
// What a host built on the server (the add-on) tells it about route handlers that the server
// cannot see, and what it asks of it: a call of a handler that runs on another thread than the
// one that looked the route up (the add-on's main thread), the route a request waiting there
// was dispatched to, what the main thread runs for a call of the server, and when the handlers
// whose routes their own constructors register are whole. (Beside the server: its layout is
// the library's interface.)

#include <optional>
#include <string>

class HTTPRequest;
class HTTPServer;
class MHTTPRequestHandler;

namespace HandlerCalls
{
// One call of a route handler under way, counted from its making to its end: the handler is
// in use meanwhile (HTTPServer::WaitForHandlerCalls, AfterHandlerCalls). An empty one counts
// nothing. It may end on another thread than the one that made it.
class Call
{
public:
    Call() = default;
    Call(const HTTPServer& server, const MHTTPRequestHandler& handler);
    ~Call();
    Call(Call&& other) noexcept;
    Call& operator=(Call&& other) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    void End();

    const HTTPServer* m_server = nullptr;
    const MHTTPRequestHandler* m_handler = nullptr;
};

// The route a request was dispatched to: found again by its prefix when the request runs later
// (a route registered later at the same prefix takes its requests, as it takes new ones).
struct Route
{
    std::wstring prefix;
};
// The route the calling thread dispatches the request to now (from the route's look-up to the
// return of its handler), when the handler is that route's; none otherwise (a part of a handler
// run for a request of the handler's route).
std::optional<Route> DispatchedRoute(const HTTPServer& server, const HTTPRequest& request,
                                     const MHTTPRequestHandler& handler);
// The handler the route has now, its call counted in call from here on; null when no route of
// that prefix serves any more.
MHTTPRequestHandler* HandlerOfRoute(HTTPServer& server, const Route& route, Call& call);

// While it lives, the calling thread runs what a call of one of the server's handlers waits for
// (the add-on's main thread running a record that a worker sent from inside a handler): as
// inside a call of its own, it waits for no handler's calls.
class WorkingFor
{
public:
    explicit WorkingFor(const HTTPServer& server);
    ~WorkingFor();
    WorkingFor(const WorkingFor&) = delete;
    WorkingFor& operator=(const WorkingFor&) = delete;
};
// Whether the calling thread runs a call of the server's handlers or works for one.
bool InsideCallOf(const HTTPServer& server);

// While it lives, the routes that the library's handlers register in their own constructors on
// the calling thread (RegisterWhenWhole) are kept in their places but serve nobody: a request
// must not reach a handler before it and every class derived from it are whole. They serve once
// the last hold of the thread goes. Routes registered otherwise serve at once.
class HoldNewRoutes
{
public:
    HoldNewRoutes();
    ~HoldNewRoutes();
    HoldNewRoutes(const HoldNewRoutes&) = delete;
    HoldNewRoutes& operator=(const HoldNewRoutes&) = delete;
};
// A route that a handler registers for itself in its constructor (the caller keeps owning it).
void RegisterWhenWhole(HTTPServer& server, MHTTPRequestHandler& handler, const std::wstring& pattern,
                       unsigned int flags = 0);
} // namespace HandlerCalls
