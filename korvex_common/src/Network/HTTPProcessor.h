#pragma once
// The connections of the local server and the workers that serve them.

#include "MTUtils.h"
#include "Network/HTTPServer.h"
#include "Network/Socket.h"

#include <memory>

// One accepted connection.
class HTTPServer::HTTPConnection
{
public:
    HTTPConnection(std::unique_ptr<Network::Socket> socket, int keepAliveSeconds)
        : socket(std::move(socket)), keepAliveSeconds(keepAliveSeconds)
    {
    }

    std::unique_ptr<Network::Socket> socket;
    // Set under the server lock when the server stops while the connection is served.
    bool closed = false;
    int keepAliveSeconds;
};

// A worker: takes queued connections and serves each until it closes.
class HTTPServer::HTTPProcessor : public MTUtils::RunnableThread
{
public:
    explicit HTTPProcessor(HTTPServer* server) : m_server(server) {}
    // Waits for the thread (it must not outlive the members it uses).
    ~HTTPProcessor() override;

    void Run() override;
    // Under the server lock: no further connections; the one being served is closed.
    void Stop();

private:
    void ProcessRequest();

    HTTPServer* m_server;
    bool m_running = true;
    std::unique_ptr<HTTPConnection> m_connection;
};
