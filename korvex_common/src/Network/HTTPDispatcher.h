#pragma once
// Hands the connections of the local server to its workers. A connection between requests
// waits in one poll set, holding no worker; when bytes arrive it queues for a worker,
// which reads what has arrived without waiting and serves the request once its head is
// whole. So idle keep-alive connections and clients that send a head slowly cost a
// descriptor and a few bytes each, never a worker. The poll set also ends connections
// whose time is up: an idle one after the keep-alive time, a head still incomplete after
// the head time, and an answered connection still sending the rest of a refused body
// after the lingering time.

#include "MTUtils.h"
#include "Network/HTTPServer.h"
#include "Network/Socket.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// One accepted connection.
class HTTPServer::HTTPConnection
{
public:
    HTTPConnection(std::unique_ptr<Network::Socket> socket, int keepAliveSeconds)
        : socket(std::move(socket)), keepAliveSeconds(keepAliveSeconds)
    {
    }

    std::unique_ptr<Network::Socket> socket;
    // Set when the server stops while the connection is served.
    bool closed = false;
    int keepAliveSeconds;
    // Bytes of the next request's head received so far.
    std::string head;
    // When the connection's wait ends (steady milliseconds): the keep-alive time while it
    // is idle, the head time once a head has begun, the lingering time after a refusal.
    int64_t deadline = 0;
    // Answered and closing: what the client still sends is read and dropped until it
    // stops, so that the answer is not lost to a reset.
    bool lingering = false;
    // Registered with the poll set (re-armed after each wait).
    bool polled = false;
    // Requests served on the connection so far.
    int served = 0;
};

class HTTPServer::HTTPDispatcher
{
public:
    explicit HTTPDispatcher(HTTPServer& server);
    ~HTTPDispatcher();
    HTTPDispatcher(const HTTPDispatcher&) = delete;
    HTTPDispatcher& operator=(const HTTPDispatcher&) = delete;

    // Starts the poll thread (once per start of the server).
    void Start();
    // Closes every connection (waiting, queued and served) and ends the poll thread and
    // the workers.
    void Stop();

    // From an accept loop: the new connection waits for its first request.
    void Accepted(std::unique_ptr<Network::Socket> socket);
    // From a worker: the next connection with bytes to read, null when the worker is to
    // end. The worker owns it until Finished.
    std::unique_ptr<HTTPConnection> Next(HTTPProcessor& worker);
    // From a worker: the connection waits for more (keep true), or is closed.
    void Finished(HTTPProcessor& worker, std::unique_ptr<HTTPConnection> connection, bool keep);

    // Connections waiting for a worker now (a hint: read without the lock).
    int ReadyCount() const { return m_readyCount; }
    // True when a worker may keep to its own connection for a moment: nothing waits for a
    // worker, or what waits is taken by an idle worker or a new one (fewer than the
    // limit run). A hint, read without the lock.
    bool CanSpareWorker() const
    {
        return m_readyCount == 0 || m_idleWorkers > 0 || m_workerCount < m_server.m_maxWorkers;
    }

    static int64_t NowMs();

private:
    static void PollThread(void* self);
    void PollLoop();
    void Wait(std::unique_ptr<HTTPConnection> connection);
    void Arm(HTTPConnection& connection);
    void Readable(HTTPConnection* connection);
    void Linger(std::unique_ptr<HTTPConnection> connection);
    void CloseExpired(int64_t now);
    void WakePoller();

    HTTPServer& m_server;
    MTUtils::Mutex m_lock;
    // Workers: a connection is ready, or they are told to stop.
    MTUtils::CondVar m_workCondition;
    int m_poll = -1;
    int m_wake = -1; // eventfd in the poll set: the poll thread is to stop
    std::unique_ptr<MTUtils::Thread> m_poller;
    bool m_running = false;
    // Connections in the poll set, by address (the poll set's key).
    std::unordered_map<HTTPConnection*, std::unique_ptr<HTTPConnection>> m_waiting;
    // Earliest deadline of the waiting connections.
    int64_t m_nextExpiry = INT64_MAX;
    // Connections with bytes to read, first in, first out, waiting for a worker.
    std::deque<std::unique_ptr<HTTPConnection>> m_ready;
    std::atomic<int> m_readyCount{0};
    std::vector<std::unique_ptr<HTTPProcessor>> m_workers;
    std::atomic<int> m_workerCount{0};
    std::atomic<int> m_idleWorkers{0};
};
