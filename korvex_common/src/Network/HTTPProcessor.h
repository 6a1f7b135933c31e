#pragma once
// A worker of the local server: takes a connection with bytes to read, completes its
// request head from what has arrived, serves the request and gives the connection back.

#include "MTUtils.h"
#include "Network/HTTPServer.h"

#include <atomic>
#include <functional>
#include <memory>

class HTTPHeaders;
class HTTPRequest;

class HTTPServer::HTTPProcessor : public MTUtils::RunnableThread
{
public:
    HTTPProcessor(HTTPServer& server, HTTPDispatcher& dispatcher) : m_server(server), m_dispatcher(dispatcher) {}
    // Waits for the thread (it must not outlive the members it uses).
    ~HTTPProcessor() override;

    void Run() override;
    // Under the dispatcher's lock: no further connections; the one being served is closed.
    void Stop();
    // Under the dispatcher's lock: no further connections; the request being served is
    // answered first (its handler stopped the server).
    void StopAfterRequest() { m_running = false; }
    // True on the worker's own thread.
    bool IsCurrentThread() const;
    bool IsStopped() const { return !m_running; }
    // Under the dispatcher's lock: the connection this worker now serves (null when none).
    void SetCurrent(HTTPConnection* connection) { m_current = connection; }
    HTTPConnection* GetCurrent() const { return m_current; }
    // True from a request's head to its answer sent (read without the lock).
    bool IsProcessing() const { return m_processing; }
    // True once the thread's work is over (it may still be leaving).
    bool HasEnded() const { return m_ended; }

private:
    enum class HeadState
    {
        Incomplete, // wait in the poll set for more
        Complete,   // whole, or over the limit (the request refuses it)
        Gone        // the peer closed or the connection failed
    };

    // Serves requests while whole heads are at hand; true to keep the connection waiting.
    bool Serve(HTTPConnection& connection);
    // Takes what has arrived, without waiting, into the connection's head bytes.
    HeadState ReadHead(HTTPConnection& connection);
    enum class Outcome
    {
        Keep,   // wait for the next request
        Close,  // close after the answer
        Linger, // close after the answer, draining what the client still sends
        Park    // the request waits parked (HTTPWaitList)
    };
    // One request whose head is at hand.
    Outcome ProcessRequest(HTTPConnection& connection);
    // The connection's parked request, through its waiter.
    Outcome ResumeRequest(HTTPConnection& connection);
    // Runs the handler's part (false: the request is to wait) and ends the request: parked,
    // or answered (500 when nobody answered), the connection kept or not.
    Outcome Complete(HTTPConnection& connection, std::unique_ptr<HTTPRequest> request, bool closeAfter,
                     bool mayWithholdBody, const std::function<bool()>& handle);
    // After a request that does not go on with the next one: true to keep the connection
    // in the dispatcher's care (parked, lingering).
    bool Settle(HTTPConnection& connection, Outcome outcome);
    // The next request's head begins with what followed the answered one.
    void PrepareNextRequest(HTTPConnection& connection);
    void AddConnectionHeaders(HTTPRequest& request, const HTTPHeaders& head, int keepAliveSeconds,
                              bool& closeAfter);

    HTTPServer& m_server;
    HTTPDispatcher& m_dispatcher;
    bool m_running = true;
    HTTPConnection* m_current = nullptr;
    std::atomic<bool> m_processing{false};
    std::atomic<bool> m_ended{false};
};
