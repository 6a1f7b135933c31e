#pragma once
// Hands the connections of the local server to its workers. A connection between requests
// waits in one poll set, holding no worker; when bytes arrive it queues for a worker,
// which reads what has arrived without waiting and serves the request once its head is
// whole. So idle keep-alive connections and clients that send a head slowly cost a
// descriptor and a few bytes each, never a worker. The poll set also ends connections
// whose time is up: an idle one after the keep-alive time, a head still incomplete after
// the head time, and an answered connection still sending the rest of a refused body
// after the lingering time.
// A request a handler parks on a wait list (a long poll) waits in the same poll set,
// watched only for its client's going, until its list is notified or its deadline passes;
// then it queues for a worker, which resumes it through its waiter.

#include "MTUtils.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPServer.h"
#include "Network/HTTPWaitList.h"
#include "Network/Socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// One accepted connection.
class HTTPServer::HTTPConnection
{
public:
    // A request of the connection that is parked, queued to resume, resumed on a worker,
    // or about to park (its handler parked it and has not yet returned). It holds its
    // share of the server's bounds on parked requests until it goes (resumed and
    // answered, or dropped).
    struct Parking
    {
        Parking(HTTPDispatcher& dispatcher, size_t cost);
        // A request still here was never resumed: it ends unanswered.
        ~Parking();
        Parking(const Parking&) = delete;
        Parking& operator=(const Parking&) = delete;

        HTTPDispatcher& dispatcher;
        size_t cost;
        std::unique_ptr<HTTPRequest> request; // from the hand-over to the resumption
        std::unique_ptr<MHTTPWaiter> waiter;
        uint64_t list = 0;
        // The list's notifications when its waiter last looked (at most): a later one
        // resumes it at its hand-over.
        uint64_t generation = 0;
        int64_t deadline = 0;
        bool timedOut = false;
        // The connection closes after the answer.
        bool closeAfter = false;
    };

    HTTPConnection(std::unique_ptr<Network::Socket> socket, int keepAliveSeconds)
        : socket(std::move(socket)), keepAliveSeconds(keepAliveSeconds)
    {
    }
    // The parked request goes before the socket it answers on.
    ~HTTPConnection() { parking.reset(); }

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
    // The request a worker serves on the connection now: a handler's park finds it. Set and
    // cleared under servingLock, which a stop holds while it answers a request whose handler
    // still runs (the request stays while the lock is held).
    std::atomic<HTTPRequest*> serving{nullptr};
    std::mutex servingLock;
    // Method and target of the request being served, for the stop's report.
    std::string servingWhat;
    // Set (under servingLock) when a stop answered the request while its handler ran: the
    // worker sends nothing more and closes the connection once the handler returns.
    bool answeredByStop = false;
    // The stream of a streamed answer its worker waits for (under the dispatcher's lock):
    // a stop cuts it off.
    std::shared_ptr<HTTPRequest::StreamLink> stream;
    std::unique_ptr<Parking> parking;
};

class HTTPServer::HTTPDispatcher
{
public:
    explicit HTTPDispatcher(HTTPServer& server);
    ~HTTPDispatcher();
    HTTPDispatcher(const HTTPDispatcher&) = delete;
    HTTPDispatcher& operator=(const HTTPDispatcher&) = delete;

    // A server's life is one sequence: start, serve, stop, start again. Its starts and stops
    // take turns (HTTPServer::StartServer, StopServer and its end): one asked while another
    // thread's runs waits for it to end. Kept here, beside the rest of the server's state
    // that hosts' classes derived from it never see.
    struct Life
    {
        std::mutex lock;
        std::condition_variable changed;
        // The thread whose start or stop runs now; none while neither runs.
        std::thread::id turn;
        // A stop of a running server is under way: the server still runs until it ends.
        bool stopping = false;
        // The server's end has begun: a start is refused from now on.
        bool ending = false;
    };
    Life life;
    // The server's end has begun (its deletion, or a derived class's destructor that stops
    // it first): from now on a start is refused with its error, and does not wait.
    static void EndStarts(HTTPServer& server);

    // Starts the poll thread (once per start of the server).
    void Start();
    // Closes every connection (waiting, queued and served) and ends the poll thread and
    // the workers; all but the worker serving ownRequest (a handler of the server stops
    // it), which answers that request and ends afterwards. A request whose handler still
    // runs after the stop's grace is answered then (HTTPRequest::AnswerForStop) and its
    // worker left to end when the handler returns: the stop does not wait for a handler.
    // What it so left is added to leftRunning (method, target and what went out). Requests
    // that arrived and that no worker read (on connections waiting in the poll set or for a
    // worker, or taken from the listening sockets' queues: queued) get the stop's answer
    // (StoppingStatus, GetStoppingText, "Connection: close"), and what their clients still
    // send is drained during the grace, so that they read the answer instead of a reset.
    void Stop(const HTTPRequest* ownRequest = nullptr, std::vector<std::string>* leftRunning = nullptr,
              std::vector<std::unique_ptr<Network::Socket>> queued = {});
    // Waits for the workers stops left running (but the calling thread's own), which the
    // server's handlers must outlive.
    void JoinLeftRunning();
    // Workers stops left running that have not ended yet.
    bool HasLeftRunning();

    // From an accept loop: the new connection waits for its first request.
    void Accepted(std::unique_ptr<Network::Socket> socket);
    // From a worker: the next connection with bytes to read, null when the worker is to
    // end. The worker owns it until Finished.
    std::unique_ptr<HTTPConnection> Next(HTTPProcessor& worker);
    // From a worker: the connection waits for more (keep true), or is closed.
    void Finished(HTTPProcessor& worker, std::unique_ptr<HTTPConnection> connection, bool keep);
    // From a worker about to wait for the stream of a streamed answer (null: no longer):
    // a stop from now on cuts it off. False when the connection was stopped already.
    bool WatchStream(HTTPConnection& connection, std::shared_ptr<HTTPRequest::StreamLink> stream);

    // Wait lists: a new list's id, and its end (what is parked on it is dropped).
    uint64_t AddList();
    void RemoveList(uint64_t list);
    // HTTPWaitList::Park and Notify.
    bool Park(uint64_t list, HTTPRequest& request, std::unique_ptr<MHTTPWaiter> waiter, int64_t deadline);
    void Notify(uint64_t list);
    // Parked requests now, and the bytes they hold (by estimate).
    int ParkedCount() const { return m_parkedCount; }
    int64_t ParkedBytes() const { return m_parkedBytes; }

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
    friend struct HTTPConnection::Parking; // gives its share of the bounds back
    static void PollThread(void* self);
    void PollLoop();
    void Wait(std::unique_ptr<HTTPConnection> connection);
    void Arm(HTTPConnection& connection);
    // Takes the connection out of the poll set's map (and the parked ones).
    std::unique_ptr<HTTPConnection> Unwait(HTTPConnection* key);
    void Readable(HTTPConnection* connection, uint32_t events);
    // The connection waits for a worker.
    void Queue(std::unique_ptr<HTTPConnection> connection);
    // A worker is done with a request its handler parked: it waits, or resumes at once.
    void HandOver(std::unique_ptr<HTTPConnection> connection);
    HTTPConnection* ServingConnection(const HTTPRequest& request) const;
    // The parking of the connection serving the request, within the bounds.
    bool Reserve(uint64_t list, const HTTPRequest& request, std::unique_ptr<MHTTPWaiter> waiter, int64_t deadline,
                 size_t requestCost);
    void Linger(std::unique_ptr<HTTPConnection> connection);
    void CloseExpired(int64_t now);
    // Under the lock: the idle worker leaves the pool; its thread ends once Next returns.
    void Retire(HTTPProcessor& worker);
    void WakePoller();
    // True while a worker other than the one left out serves a request.
    bool AnyProcessing(const HTTPProcessor* leftOut) const;
    // Under the lock, after the stop's grace: when the worker's request is still in its
    // handler, answers it for the stop (HTTPRequest::AnswerForStop), closes its connection
    // and tells the worker to end after the handler; what went out in what. False for a
    // worker not in a handler.
    bool AnswerForStop(HTTPProcessor& worker, std::string& what);
    // The connection's socket, taken into unread when a request has arrived on it that no
    // worker read.
    static void TakeUnread(HTTPConnection& connection, std::vector<std::unique_ptr<Network::Socket>>& unread);
    // Answers each socket's request for the stop and ends its sending side: those answered.
    std::vector<std::unique_ptr<Network::Socket>> AnswerUnread(std::vector<std::unique_ptr<Network::Socket>> sockets);
    // Reads and drops what the clients of answered sockets still send, waiting at most waitMs
    // for any; a socket whose client closed (or failed) leaves the list and closes.
    static void DrainAnswered(std::vector<std::unique_ptr<Network::Socket>>& sockets, int waitMs);
    // Under the lock: the connections in the poll set and those waiting for a worker,
    // handed to the caller (which closes them by deleting them outside the lock).
    void TakeWaitingConnections(std::unordered_map<HTTPConnection*, std::unique_ptr<HTTPConnection>>& waiting,
                                std::deque<std::unique_ptr<HTTPConnection>>& ready);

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
    // A worker that left the pool, its thread ending: joined when the next one leaves, or
    // at the stop.
    std::unique_ptr<HTTPProcessor> m_retired;
    // Workers a stop left to end after their request (its own handler stopped the server,
    // or the handler outlasted the grace): the next stop joins those that have ended, and
    // JoinLeftRunning (the server's end) all of them but the calling thread's own.
    std::vector<std::unique_ptr<HTTPProcessor>> m_unjoined;
    std::atomic<int> m_workerCount{0};
    std::atomic<int> m_idleWorkers{0};
    // Wait lists by id, with the notifications each has had.
    std::unordered_map<uint64_t, uint64_t> m_lists;
    uint64_t m_nextList = 1;
    // The waiting connections (in m_waiting) whose request is parked.
    std::unordered_set<HTTPConnection*> m_parked;
    // Parkings alive and their cost; they give their share back from any thread.
    std::atomic<int> m_parkedCount{0};
    std::atomic<int64_t> m_parkedBytes{0};
};
