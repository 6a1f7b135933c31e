#pragma once
// The local HTTP/1.1 server of the web user interface: one listening socket per
// StartServer on the first free port of a port range (probed under the named mutex
// "KXNetworkUseGuard", so servers of several processes never pick the same port), one
// accepting thread per listening socket, and a pool of workers, each serving one
// keep-alive connection at a time. Requests go through the route table to handlers.

#include "KXExport.h"
#include "MTUtils.h"
#include "Network/HTTPRoute.h"
#include "Network/MHTTPRequestHandler.h"
#include "Network/NetAddress.h"

#include <deque>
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
    // Idle time after which a keep-alive connection is closed, and the bound on reading
    // one request.
    static constexpr int DefaultKeepAliveSeconds = 60;
    // Workers serving connections; further connections wait in the queue.
    static constexpr int DefaultMaxWorkers = 64;
    // Value of the "Server" header of every answer.
    static constexpr const char* ServerHeaderValue = "Korvex HTTP server 1.0";

    class HTTPConnection;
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
    // on this thread, false when the request has been taken care of elsewhere.
    virtual bool FilterRequest(MHTTPRequestHandler& handler, const URI& uri, HTTPRequest& request);

    // Starts one more server thread, which binds the first free port of firstPort,
    // firstPort + step, ... up to but without firstPort + portRange (step = the sign of
    // the range; a range of 0 tries firstPort alone, and port 0 lets the system choose).
    // Returns at once. With a certificate (PEM or DER) and a key the server speaks TLS.
    void StartServer(bool localOnly, int firstPort, int portRange, const void* certificate = nullptr,
                     int certificateLength = 0, const void* key = nullptr, int keyLength = 0);
    // Stops accepting, closes every connection and ends all threads. Safe when stopped.
    void StopServer();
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
    // The server owns the handler from this call on (also when the pattern is refused,
    // then it is deleted at once).
    void RegisterRequestHandler(MHTTPRequestHandler* handler, const std::wstring& pattern,
                                unsigned int flags = 0);
    // Removes the handler's routes whose prefix is the text exactly, or all its routes
    // for an empty text, deleting the handlers the server owns.
    void UnregisterRequestHandler(MHTTPRequestHandler* handler, const std::wstring& pattern);

    // The keep-alive time in seconds for connections accepted from now on (hosts with
    // other needs and tests; at least 1).
    void SetKeepAliveSeconds(int seconds);
    int GetKeepAliveSeconds();

private:
    struct StartParameters;

    static void ServerThreadFunc(void* parameters);
    void Run(Network::Socket* listening);
    std::unique_ptr<HTTPConnection> NextConnection();
    void DoWaitForStartup();
    bool DoIsRunning() const;
    void DoRegisterRequestHandler(MHTTPRequestHandler* handler, const std::wstring& pattern, bool owned,
                                  unsigned int flags);
    void CloseQueuedConnections();

    std::string m_name;
    int m_keepAliveSeconds = DefaultKeepAliveSeconds;
    int m_maxWorkers = DefaultMaxWorkers;
    std::vector<std::unique_ptr<MTUtils::Thread>> m_serverThreads;
    MTUtils::Mutex m_lock;
    // Start-up: a server thread started, bound its socket or gave up.
    MTUtils::CondVar m_condition;
    // Workers: a connection was queued (one worker woken), or they are told to stop.
    MTUtils::CondVar m_workCondition;
    std::vector<std::unique_ptr<Network::Socket>> m_listeningSockets;
    // Accepted connections waiting for a worker, first in, first out.
    std::deque<std::unique_ptr<HTTPConnection>> m_connections;
    std::vector<std::unique_ptr<HTTPProcessor>> m_workers;
    int m_idleWorkers = 0;
    std::vector<HTTPRoute> m_routes;
    // Server threads still probing ports (GetPorts waits for them).
    int m_startingThreads = 0;
    // Set while StopServer runs: a server thread that binds late closes its socket.
    bool m_stopping = false;
};
