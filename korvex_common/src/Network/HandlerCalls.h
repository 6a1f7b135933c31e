#pragma once
// What a host built on the server tells it about its route handlers that the server cannot
// see: when the handlers whose routes it registers are whole, which thread runs a call for
// another, and what to do with requests waiting for a thread that removes their handler.
// (Beside the server: its layout is the library's interface.)

#include <functional>

class HTTPServer;
class MHTTPRequestHandler;

namespace HandlerCalls
{
// While it lives, the routes the calling thread registers wait; they serve once it goes, in
// their order, so that no request reaches a handler that registered them in its constructor
// before the handler and every class derived from it are whole. (Those removed meanwhile never
// serve.)
class HoldNewRoutes
{
public:
    HoldNewRoutes();
    ~HoldNewRoutes();
    HoldNewRoutes(const HoldNewRoutes&) = delete;
    HoldNewRoutes& operator=(const HoldNewRoutes&) = delete;
};

// While it lives, the calling thread counts as running a call of the handler that another
// thread looked up (the host's main thread running a worker's request): an unregister of that
// handler on this thread does not wait for that call, which cannot end before it.
class RunningFor
{
public:
    RunningFor(const HTTPServer& server, const MHTTPRequestHandler& handler);
    ~RunningFor();
    RunningFor(const RunningFor&) = delete;
    RunningFor& operator=(const RunningFor&) = delete;

private:
    const HTTPServer& m_server;
    const MHTTPRequestHandler& m_handler;
};

// What an unregister on the server does while it waits for calls of a handler the caller owns
// to end: withdraw the handler's requests that wait for the unregistering thread (they are
// answered without running). An empty function clears it; it must be cleared before the server
// goes.
void SetWithdrawal(const HTTPServer& server, const std::function<void(const MHTTPRequestHandler&)>& withdraw);
} // namespace HandlerCalls
