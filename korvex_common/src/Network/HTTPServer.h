#pragma once
// The local HTTP/1.1 server of the web user interface: one listening socket per
// StartServer on the first free port of a port range (probed under the named mutex
// "KXNetworkUseGuard", so servers of several processes never pick the same port), one
// accepting thread per listening socket, and a pool of workers that serve requests.
// Between requests a connection waits in the dispatcher's poll set, not on a worker
// (HTTPDispatcher), and so does a request its handler parks (HTTPWaitList). Requests go
// through the route table to handlers.

#include "KXExport.h"
#include "MTUtils.h"
#include "Network/HTTPInputStream.h"
#include "Network/HTTPRoute.h"
#include "Network/MHTTPRequestHandler.h"
#include "Network/NetAddress.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HTTPRequest;
class URI;

namespace Network
{
class Socket;
}

class KX_EXPORT HTTPServer : public MHTTPRequestHandler
{
public:
    // Idle time after which a keep-alive connection is closed, and the bound on each read
    // of a request body.
    static constexpr int DefaultKeepAliveSeconds = 60;
    // Workers serving requests at once; further requests wait for one of them.
    static constexpr int DefaultMaxWorkers = 64;
    // A worker that has waited this long without a connection to serve ends: the workers
    // a burst called up do not stay for good.
    static constexpr int DefaultWorkerIdleMs = 10000;
    // Time within which a request head must arrive whole, from its first byte.
    static constexpr int DefaultHeadTimeoutMs = 10000;
    // A request body must keep coming: its reads may wait this long in all for bytes that do
    // not come, and each byte received gives back 1/DefaultBodyMinRate s of that wait (up to
    // the whole wait again). A body sent at no less than the rate, even with pauses of a few
    // seconds, is read whole; one that drips is refused with 408. A slow line of 64 kbit/s
    // sends eight times the rate.
    static constexpr int DefaultBodyWaitMs = 10000;
    static constexpr int DefaultBodyMinRate = 1024; // bytes a second
    // A send that makes no progress for this long closes the connection.
    static constexpr int DefaultSendTimeoutMs = 30000;
    // On a stop, requests being served have this long to send their answers before their
    // connections are closed: a handler whose wait the stop has ended answers meanwhile. A
    // handler still running then is not waited for: what it answered goes out at once (a
    // streamed answer is cut off), a request it has not answered is answered StoppingStatus
    // with GetStoppingText, and its worker ends when the handler returns.
    static constexpr int DefaultStopGraceMs = 1000;
    static constexpr int StoppingStatus = 503;
    // Requests parked at once (long polls), and the bytes they may hold by estimate
    // (connection, request, waiter); a handler's park beyond either is refused.
    static constexpr int DefaultMaxParkedRequests = 4096;
    static constexpr int64_t DefaultMaxParkedBytes = 64LL * 1024 * 1024;
    // How long a start waits for the turn at probing ports that another process holds: a
    // holder only probes, so one that keeps it longer is stuck (or never lets go); the ports
    // are then probed without it, a port another server holds never binding anyway. A stop
    // ends the wait at once.
    static constexpr int DefaultPortProbeTurnWaitMs = 10000;
    // Value of the "Server" header of every answer.
    static constexpr const char* ServerHeaderValue = "Korvex HTTP server 1.0";

    class HTTPConnection;
    class HTTPDispatcher;
    class HTTPProcessor;

    explicit HTTPServer(const std::string& name);
    // Stops the server, deletes the handlers it owns.
    ~HTTPServer() override;
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // The index page, registered at the empty route.
    void HandleRequest(HTTPRequest& request) override;
    // Routing and dispatch of every request a worker reads.
    virtual void ReceivedRequest(HTTPRequest& request);
    // Asked before a route with HTTPRoute::FlagFilter runs: true to run the handler now
    // on this thread, false when the request has been answered or taken care of
    // elsewhere. The body is not read yet (a refused request's body is never held): an
    // override that hands the request to another thread reads it first (GetBody) when
    // that thread must not wait on the network.
    virtual bool FilterRequest(MHTTPRequestHandler& handler, const URI& uri, HTTPRequest& request);

    // Starts one more server thread, which binds the first free port of firstPort,
    // firstPort + step, ... up to but without firstPort + portRange (step = the sign of
    // the range; a range of 0 tries firstPort alone, and port 0 lets the system choose).
    // Returns at once. With a certificate (PEM or DER) and a key the server speaks TLS.
    // Starts and stops take turns: a start asked while another thread stops the server waits
    // for that stop to end, then starts. Refused (KXException) from inside the server's own
    // stop (its hooks), and once its end has begun (Delete, the destructor).
    void StartServer(bool localOnly, int firstPort, int portRange, const void* certificate = nullptr,
                     int certificateLength = 0, const void* key = nullptr, int keyLength = 0);
    // Stops accepting, closes every connection and ends all threads. Safe when stopped.
    // Called from inside one of the server's own handlers, it leaves that request alone: its
    // answer is sent once the handler returns, and its worker ends then. It waits for the
    // requests being served for the stop grace at most: those whose handlers still run then
    // are answered as the grace's comment says, logged, and kept for TakeStopReport. A stop
    // asked while another thread starts or stops the server waits for that to end first.
    void StopServer();
    // What the last stop could not wait for (a handler still running after its grace), one
    // text each: method, target and what went out; forgotten once taken.
    std::vector<std::string> TakeStopReport();
    // The status text of StoppingStatus answers.
    virtual const char* GetStoppingText() const { return "The server is stopping"; }

    // The calling thread runs one of the server's handlers for the request while it lives.
    class KX_EXPORT HandlerScope
    {
    public:
        HandlerScope(HTTPServer& server, const HTTPRequest& request);
        ~HandlerScope();
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;

    private:
        HTTPServer& m_server;
    };
    // True while the calling thread runs one of the server's handlers.
    bool IsInOwnHandler() const;
    // Deletes the server. From inside one of its own handlers the deletion waits until the
    // outermost of them on the thread has returned, and then runs on a thread of its own
    // (the handler's worker must have ended before the server goes). From elsewhere it stops
    // the server (within about the stop grace) and returns what the stop could not wait for
    // (TakeStopReport); when handlers still run then, the server goes on a thread of its own
    // once they have returned. A start or stop under way on another thread ends first, and
    // no start comes after.
    static std::vector<std::string> Delete(HTTPServer* server);
    // True while a server thread runs, and during a stop of a running server until the stop
    // has ended.
    bool IsRunning();
    // The bound ports once every server thread has bound or given up.
    std::vector<int> GetPorts();
    // The same for the addresses the listening sockets are bound to (with their ports).
    std::vector<Network::NetAddress> GetLocalAddresses();
    std::string GetServerName();
    void SetServerName(const std::string& name);

    // The caller keeps owning the handler, which must outlive its routes.
    void RegisterRequestHandler(MHTTPRequestHandler& handler, const std::wstring& pattern,
                                unsigned int flags = 0);
    // The server owns the handler once this call succeeds; when the pattern is refused
    // (KXException) the caller keeps it.
    void RegisterRequestHandler(MHTTPRequestHandler* handler, const std::wstring& pattern,
                                unsigned int flags = 0);
    // Removes the handler's routes whose prefix is the text exactly, or all its routes
    // for an empty text, and returns at once: it never waits for the handler's calls, which
    // may wait for the caller. A handler the server owns goes once no call of it runs (at
    // once, or when its last call returns). One the caller owns stays in use by its calls
    // under way (a request of it waiting for an add-on's main thread among them): the caller
    // deletes it once they have ended (WaitForHandlerCalls, AfterHandlerCalls).
    void UnregisterRequestHandler(MHTTPRequestHandler* handler, const std::wstring& pattern);
    // The same for every handler of the routes that the test accepts.
    void UnregisterRequestHandlers(const std::wstring& pattern,
                                   const std::function<bool(const MHTTPRequestHandler&)>& which);
    // Returns once no call of the handler runs on this server, on any thread: from the
    // route's look-up to the handler's return, a request waiting for an add-on's main thread
    // included. Once its routes are removed no new call starts, so this ends with the calls
    // under way. It waits without a bound: call it from a thread that holds nothing those
    // calls take (a lock of the host's). On an add-on's main thread it runs the add-on's
    // queue meanwhile, so that calls waiting for that thread end. Refused (KXException)
    // inside a call of one of this server's handlers, and on a main thread running what such
    // a call waits for: a call waited for could wait for this one (AfterHandlerCalls serves
    // there).
    void WaitForHandlerCalls(const MHTTPRequestHandler& handler);
    // Runs done once no call of the handler runs on this server: at once on the calling
    // thread when none does, else on the thread whose call ends last, after the handler
    // returned there (a call of the calling thread counts too: done runs after it). It
    // never waits, so it serves anywhere, inside a handler too; done may delete the
    // handler. What done throws when it runs later is logged.
    void AfterHandlerCalls(const MHTTPRequestHandler& handler, std::function<void()> done);

    // The server's limits, each with its default above (hosts with other needs and
    // tests). They apply to connections accepted and requests read from then on.
    // Keep-alive seconds: at least 1.
    void SetKeepAliveSeconds(int seconds);
    int GetKeepAliveSeconds() const { return m_keepAliveSeconds; }
    // Workers: at least 1.
    void SetMaxWorkers(int workers);
    int GetMaxWorkers() const { return m_maxWorkers; }
    // Idle time of a worker before it ends: at least 1 ms.
    void SetWorkerIdleMs(int milliseconds);
    int GetWorkerIdleMs() const { return m_workerIdleMs; }
    // Whole-head time: at least 1 ms.
    void SetHeadTimeoutMs(int milliseconds);
    int GetHeadTimeoutMs() const { return m_headTimeoutMs; }
    // Body progress: a wait of at least 1 ms, a rate of at least 0 bytes a second.
    void SetBodyProgress(int waitMs, int bytesPerSecond);
    int GetBodyWaitMs() const { return m_bodyWaitMs; }
    int GetBodyMinRate() const { return m_bodyMinRate; }
    // Send progress time: at least 1 ms.
    void SetSendTimeoutMs(int milliseconds);
    int GetSendTimeoutMs() const { return m_sendTimeoutMs; }
    // Stop grace: at least 0 ms.
    void SetStopGraceMs(int milliseconds);
    int GetStopGraceMs() const { return m_stopGraceMs; }
    // Port-probing turn wait: at least 0 ms.
    void SetPortProbeTurnWaitMs(int milliseconds);
    int GetPortProbeTurnWaitMs() const { return m_portProbeTurnWaitMs; }
    // Parked requests and their bytes: at least 0.
    void SetParkedLimits(int requests, int64_t bytes);
    int GetMaxParkedRequests() const { return m_maxParkedRequests; }
    int64_t GetMaxParkedBytes() const { return m_maxParkedBytes; }
    // Requests parked now.
    int GetParkedCount() const;
    // Head size and field count (431 beyond), the body a request may carry and the body a
    // route may read into memory (413 beyond either), the size from which a body is kept
    // in a temporary file, the free space such files leave on their disk (507 for a body
    // that would take more), and the bounds of a JSON body (413 beyond them).
    void SetRequestLimits(const HTTPInputStream::Limits& limits);
    HTTPInputStream::Limits GetRequestLimits() const;

protected:
    // A stop has begun: no connection is accepted any more, and the requests being served
    // run on for the stop's grace. Whatever they wait for that would outlast the stop (a
    // host's answer) is to end now. Called once per stop.
    virtual void OnStopping() {}
    // Every worker of the stop has ended, or was left to end after its handler.
    virtual void OnStopped() {}
    // A thread enters and leaves one of the server's handlers (HandlerScope).
    virtual void OnHandlerEntered() {}
    virtual void OnHandlerLeft() {}
    // Waits for the handlers stops left running (but the calling thread's own): before the
    // handlers go.
    void WaitForLeftHandlers();
    // Handlers stops left running are still at work.
    bool HasLeftHandlers();

private:
    friend class HTTPWaitList;
    // The route table as HandlerCalls reads it.
    friend struct HandlerRoutes;
    struct StartParameters;

    static void ServerThreadFunc(void* parameters);
    void Run(Network::Socket* listening);
    void DoWaitForStartup();
    bool DoIsRunning() const;
    void DoRegisterRequestHandler(MHTTPRequestHandler* handler, const std::wstring& pattern, bool owned,
                                  unsigned int flags);

    std::string m_name;
    std::atomic<int> m_keepAliveSeconds{DefaultKeepAliveSeconds};
    std::atomic<int> m_maxWorkers{DefaultMaxWorkers};
    std::atomic<int> m_workerIdleMs{DefaultWorkerIdleMs};
    std::atomic<int> m_headTimeoutMs{DefaultHeadTimeoutMs};
    std::atomic<int> m_bodyWaitMs{DefaultBodyWaitMs};
    std::atomic<int> m_bodyMinRate{DefaultBodyMinRate};
    std::atomic<int> m_sendTimeoutMs{DefaultSendTimeoutMs};
    std::atomic<int> m_stopGraceMs{DefaultStopGraceMs};
    std::atomic<int> m_portProbeTurnWaitMs{DefaultPortProbeTurnWaitMs};
    std::atomic<size_t> m_maxHeadSize{HTTPInputStream::DefaultMaxHeadSize};
    std::atomic<size_t> m_maxHeadFields{HTTPInputStream::DefaultMaxHeadFields};
    std::atomic<int64_t> m_maxBodyInMemory{HTTPInputStream::DefaultMaxBodyInMemory};
    std::atomic<int64_t> m_maxBody{HTTPInputStream::DefaultMaxBody};
    std::atomic<int64_t> m_bodySpoolSize{HTTPInputStream::DefaultBodySpoolSize};
    std::atomic<int64_t> m_spoolMinFreeBytes{HTTPInputStream::DefaultSpoolMinFreeBytes};
    std::atomic<int64_t> m_maxJsonBody{HTTPInputStream::DefaultMaxJsonBody};
    std::atomic<int> m_maxJsonParseMultiple{HTTPInputStream::DefaultMaxJsonParseMultiple};
    std::atomic<int> m_maxParkedRequests{DefaultMaxParkedRequests};
    std::atomic<int64_t> m_maxParkedBytes{DefaultMaxParkedBytes};
    std::vector<std::unique_ptr<MTUtils::Thread>> m_serverThreads;
    MTUtils::Mutex m_lock;
    // Start-up: a server thread started, bound its socket or gave up.
    MTUtils::CondVar m_condition;
    std::vector<std::unique_ptr<Network::Socket>> m_listeningSockets;
    // Waiting connections, the poll set and the workers, under a lock of their own.
    std::unique_ptr<HTTPDispatcher> m_dispatcher;
    std::vector<HTTPRoute> m_routes;
    // Server threads still probing ports (GetPorts waits for them).
    int m_startingThreads = 0;
    // Set while StopServer runs: a server thread that binds late closes its socket, and one
    // waiting for its turn at probing gives up.
    std::atomic<bool> m_stopping{false};
    // What the last stop left running (under m_lock).
    std::vector<std::string> m_stopReport;
};
