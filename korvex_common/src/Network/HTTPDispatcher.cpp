#include "Network/HTTPDispatcher.h"

#include "CKXLogger.h"
#include "Exceptions.h"
#include "Network/HTTPProcessor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
// Deadlines are checked at least this often, whatever the poll set reports.
constexpr int ExpiryCheckMs = 250;
// Events taken from the poll set per wait.
constexpr int PollBatch = 64;
// A refused body is drained at most this much per wake-up, so one client streaming a large
// body cannot keep the poll thread from the others.
constexpr size_t LingerReadPerWake = 256 * 1024;
constexpr size_t LingerBlockSize = 16384;
// What a parked request holds besides its request and its waiter, by estimate: the
// connection and its socket; a TLS connection also its session and record buffers.
constexpr size_t ParkedConnectionCost = 4096;
constexpr size_t ParkedTlsCost = 40 * 1024;
// A parked connection is watched for its client's going only: bytes of a next request
// (pipelined) stay unread until the parked one is answered.
constexpr uint32_t ClientGoneEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// How often a stop looks whether the requests being served have been answered.
constexpr int StopPollMs = 5;
// After its grace, how long a stop waits for a handler that holds its request (while it
// sends or reads) before it closes that connection instead of answering on it.
constexpr int StopAnswerWaitMs = 100;
} // namespace

HTTPServer::HTTPConnection::Parking::Parking(HTTPDispatcher& dispatcher, size_t cost)
    : dispatcher(dispatcher), cost(cost)
{
    ++dispatcher.m_parkedCount;
    dispatcher.m_parkedBytes += static_cast<int64_t>(cost);
}

HTTPServer::HTTPConnection::Parking::~Parking()
{
    if (request)
    {
        request->Abandon();
        // Without waiting for a host's call on it (HTTPRequest::Ending).
        HTTPRequest::Ending()(request.release());
    }
    --dispatcher.m_parkedCount;
    dispatcher.m_parkedBytes -= static_cast<int64_t>(cost);
}

HTTPServer::HTTPDispatcher::HTTPDispatcher(HTTPServer& server) : m_server(server) {}

HTTPServer::HTTPDispatcher::~HTTPDispatcher()
{
    Stop();
    JoinLeftRunning();
    if (m_poll >= 0)
        ::close(m_poll);
    if (m_wake >= 0)
        ::close(m_wake);
}

void HTTPServer::HTTPDispatcher::EndStarts(HTTPServer& server)
{
    Life& life = server.m_dispatcher->life;
    std::lock_guard<std::mutex> lock(life.lock);
    life.ending = true;
    life.changed.notify_all(); // a start waiting for a stop is refused now
}

int64_t HTTPServer::HTTPDispatcher::NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void HTTPServer::HTTPDispatcher::Start()
{
    MTUtils::LockedSection lock(m_lock);
    if (m_running)
        return;
    if (m_poll < 0)
    {
        m_poll = ::epoll_create1(EPOLL_CLOEXEC);
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_poll < 0 || m_wake < 0)
            throw KXException(errno, "Failed to create the server's poll set");
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.ptr = nullptr; // the wake-up
        ::epoll_ctl(m_poll, EPOLL_CTL_ADD, m_wake, &event);
    }
    m_running = true;
    m_poller.reset(new MTUtils::Thread(&HTTPDispatcher::PollThread, this, true));
}

void HTTPServer::HTTPDispatcher::Stop(const HTTPRequest* ownRequest, std::vector<std::string>* leftRunning,
                                      std::vector<std::unique_ptr<Network::Socket>> queued)
{
    std::unique_ptr<MTUtils::Thread> poller;
    std::vector<std::unique_ptr<HTTPProcessor>> workers;
    std::unordered_map<HTTPConnection*, std::unique_ptr<HTTPConnection>> waiting;
    std::deque<std::unique_ptr<HTTPConnection>> ready;
    {
        MTUtils::LockedSection lock(m_lock);
        m_running = false;
        WakePoller();
        TakeWaitingConnections(waiting, ready);
    }
    // Of those taken from the listening sockets' queues, the ones whose requests have come.
    std::vector<std::unique_ptr<Network::Socket>> unread;
    for (std::unique_ptr<Network::Socket>& socket : queued)
        if (socket->WaitReadable(0))
            unread.push_back(std::move(socket));
    for (auto& entry : waiting)
        TakeUnread(*entry.second, unread);
    for (const auto& connection : ready)
        TakeUnread(*connection, unread);
    std::vector<std::unique_ptr<Network::Socket>> answered = AnswerUnread(std::move(unread));
    // Deleting a connection closes it: its client sees the close at once.
    waiting.clear();
    ready.clear();
    {
        MTUtils::LockedSection lock(m_lock);
        // The worker whose handler stops the server: it cannot wait for itself, and its
        // request is answered once the handler returns.
        HTTPProcessor* own = nullptr;
        for (const auto& worker : m_workers)
            if (ownRequest != nullptr && worker->GetCurrent() != nullptr &&
                worker->GetCurrent()->serving == ownRequest)
                own = worker.get();
        // Requests being served send their answers first, for a while (a handler whose
        // wait the stop has ended answers now); no worker takes a new connection any more.
        const int64_t end = NowMs() + m_server.m_stopGraceMs;
        while ((AnyProcessing(own) || !answered.empty()) && NowMs() < end)
        {
            MTUtils::UnlockedSection unlocked(m_lock);
            if (answered.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(StopPollMs));
            else
                DrainAnswered(answered, StopPollMs);
        }
        poller.swap(m_poller);
        // Left to end by themselves: the stop's own worker, and those whose handler outlasted
        // the grace (a handler may take as long as it likes: the stop answers its request and
        // does not wait for it).
        std::vector<HTTPProcessor*> left;
        for (const auto& worker : m_workers)
        {
            std::string what;
            if (worker.get() == own)
            {
                worker->StopAfterRequest();
                left.push_back(own);
            }
            else if (AnswerForStop(*worker, what))
            {
                left.push_back(worker.get());
                if (leftRunning != nullptr)
                    leftRunning->push_back(std::move(what));
            }
            else
                worker->Stop();
        }
        workers.swap(m_workers);
        if (m_retired)
            workers.push_back(std::move(m_retired));
        // Those left by an earlier stop are joined now once they have ended (never this one).
        for (auto& worker : m_unjoined)
            if (!worker->IsCurrentThread() && worker->HasEnded())
                workers.push_back(std::move(worker));
        m_unjoined.erase(std::remove(m_unjoined.begin(), m_unjoined.end(), nullptr), m_unjoined.end());
        for (HTTPProcessor* kept : left)
        {
            const auto found = std::find_if(workers.begin(), workers.end(),
                                            [kept](const std::unique_ptr<HTTPProcessor>& worker)
                                            { return worker.get() == kept; });
            m_unjoined.push_back(std::move(*found));
            workers.erase(found);
        }
        m_workerCount = 0;
        m_workCondition.Broadcast();
    }
    poller.reset();  // waits for the poll thread
    workers.clear(); // waits for each worker; a stopped worker ends after its request
    answered.clear(); // what the grace left of them closes

    MTUtils::LockedSection lock(m_lock);
    // What the poll thread handed on meanwhile.
    TakeWaitingConnections(waiting, ready);
    m_idleWorkers = 0;
    uint64_t count;
    while (m_wake >= 0 && ::read(m_wake, &count, sizeof count) > 0)
    {
    }
}

void HTTPServer::HTTPDispatcher::TakeUnread(HTTPConnection& connection,
                                            std::vector<std::unique_ptr<Network::Socket>>& unread)
{
    // A parked request waited on its own terms and ends as they say; a lingering one was
    // answered; an idle one between requests has nothing to answer.
    if (connection.parking || connection.lingering || !connection.socket)
        return;
    if (connection.head.empty() && !connection.socket->WaitReadable(0))
        return;
    unread.push_back(std::move(connection.socket));
}

std::vector<std::unique_ptr<Network::Socket>> HTTPServer::HTTPDispatcher::AnswerUnread(
    std::vector<std::unique_ptr<Network::Socket>> sockets)
{
    std::vector<std::unique_ptr<Network::Socket>> answered;
    for (std::unique_ptr<Network::Socket>& socket : sockets)
    {
        // A TLS client still in its handshake cannot read an answer yet.
        if (socket->IsHandshakePending())
            continue;
        {
            // What arrived of the request is never read: the answer does not depend on it.
            HTTPRequest request(*socket, m_server.m_headTimeoutMs);
            request.AddResponseHeader("Server", ServerHeaderValue);
            if (request.AnswerForStop(StoppingStatus, m_server.GetStoppingText(), 0) !=
                HTTPRequest::StopAnswer::Answered)
                continue;
        }
        socket->ShutdownOutput();
        answered.push_back(std::move(socket));
    }
    return answered;
}

void HTTPServer::HTTPDispatcher::DrainAnswered(std::vector<std::unique_ptr<Network::Socket>>& sockets, int waitMs)
{
    std::vector<pollfd> watched;
    for (const auto& socket : sockets)
        watched.push_back({socket->GetDescriptor(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), waitMs) <= 0)
        return;
    char block[LingerBlockSize];
    for (size_t i = watched.size(); i-- > 0;)
    {
        if (watched[i].revents == 0)
            continue;
        int64_t count = 0;
        size_t drained = 0;
        while (drained < LingerReadPerWake &&
               (count = sockets[i]->Receive(block, sizeof block, Network::Socket::NoWait)) > 0)
            drained += static_cast<size_t>(count);
        // The client has read the answer and closed, or is gone.
        if (count != Network::Socket::ReceiveTimedOut && drained < LingerReadPerWake)
            sockets.erase(sockets.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

bool HTTPServer::HTTPDispatcher::AnswerForStop(HTTPProcessor& worker, std::string& what)
{
    HTTPConnection* connection = worker.GetCurrent();
    if (connection == nullptr)
        return false;
    // Held until the request is answered: its handler's return waits for it, and with it
    // the request's end.
    std::lock_guard<std::mutex> serving(connection->servingLock);
    HTTPRequest* request = connection->serving;
    if (request == nullptr)
        return false; // past its handler: it ends with its connection's close
    const HTTPRequest::StopAnswer answer =
        request->AnswerForStop(StoppingStatus, m_server.GetStoppingText(), StopAnswerWaitMs);
    connection->answeredByStop = true;
    connection->closed = true;
    worker.StopAfterRequest();
    what = connection->servingWhat;
    switch (answer)
    {
    case HTTPRequest::StopAnswer::Sent:
        what += ": its answer sent";
        connection->socket->ShutdownOutput();
        break;
    case HTTPRequest::StopAnswer::Answered:
        what += std::string(": answered ") + std::to_string(StoppingStatus) + " \"" +
                m_server.GetStoppingText() + "\"";
        connection->socket->ShutdownOutput();
        break;
    case HTTPRequest::StopAnswer::Cut:
        what += ": its answer cut off";
        connection->socket->Reset();
        break;
    case HTTPRequest::StopAnswer::Busy:
        what += ": closed unanswered (its handler held the request)";
        connection->socket->Close();
        break;
    }
    return true;
}

void HTTPServer::HTTPDispatcher::JoinLeftRunning()
{
    std::vector<std::unique_ptr<HTTPProcessor>> joined;
    {
        MTUtils::LockedSection lock(m_lock);
        for (auto& worker : m_unjoined)
            if (!worker->IsCurrentThread())
                joined.push_back(std::move(worker));
        m_unjoined.erase(std::remove(m_unjoined.begin(), m_unjoined.end(), nullptr), m_unjoined.end());
    }
    joined.clear(); // waits for each
}

bool HTTPServer::HTTPDispatcher::HasLeftRunning()
{
    MTUtils::LockedSection lock(m_lock);
    return std::any_of(m_unjoined.begin(), m_unjoined.end(),
                       [](const std::unique_ptr<HTTPProcessor>& worker) { return !worker->HasEnded(); });
}

void HTTPServer::HTTPDispatcher::TakeWaitingConnections(
    std::unordered_map<HTTPConnection*, std::unique_ptr<HTTPConnection>>& waiting,
    std::deque<std::unique_ptr<HTTPConnection>>& ready)
{
    waiting.swap(m_waiting);
    m_parked.clear();
    ready.swap(m_ready);
    m_readyCount = 0;
    m_nextExpiry = INT64_MAX;
}

bool HTTPServer::HTTPDispatcher::AnyProcessing(const HTTPProcessor* leftOut) const
{
    for (const auto& worker : m_workers)
    {
        if (worker.get() != leftOut && worker->IsProcessing())
            return true;
    }
    return false;
}

void HTTPServer::HTTPDispatcher::WakePoller()
{
    const uint64_t one = 1;
    if (m_wake >= 0 && ::write(m_wake, &one, sizeof one) < 0 && errno != EAGAIN)
        KX_LOG_ERROR("Waking the server's poll thread failed: {0}", errno);
}

void HTTPServer::HTTPDispatcher::Accepted(std::unique_ptr<Network::Socket> socket)
{
    socket->SetSendTimeout(m_server.m_sendTimeoutMs);
    std::unique_ptr<HTTPConnection> connection(new HTTPConnection(std::move(socket), m_server.m_keepAliveSeconds));
    // A TLS client must complete its handshake within the head time.
    connection->deadline = NowMs() + (connection->socket->IsHandshakePending()
                                          ? static_cast<int64_t>(m_server.m_headTimeoutMs)
                                          : connection->keepAliveSeconds * 1000LL);
    MTUtils::LockedSection lock(m_lock);
    if (m_running)
        Wait(std::move(connection));
}

void HTTPServer::HTTPDispatcher::Wait(std::unique_ptr<HTTPConnection> connection)
{
    HTTPConnection* key = connection.get();
    m_nextExpiry = std::min(m_nextExpiry, key->deadline);
    m_waiting.emplace(key, std::move(connection));
    if (key->parking)
        m_parked.insert(key);
    Arm(*key);
}

std::unique_ptr<HTTPServer::HTTPConnection> HTTPServer::HTTPDispatcher::Unwait(HTTPConnection* key)
{
    auto found = m_waiting.find(key);
    if (found == m_waiting.end())
        return nullptr;
    std::unique_ptr<HTTPConnection> connection = std::move(found->second);
    m_waiting.erase(found);
    m_parked.erase(key);
    return connection;
}

void HTTPServer::HTTPDispatcher::Arm(HTTPConnection& connection)
{
    epoll_event event = {};
    // One report per wait: the connection leaves the set's attention until it is armed again.
    event.events = (connection.parking ? ClientGoneEvents : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    event.data.ptr = &connection;
    const int fd = connection.socket->GetDescriptor();
    const int result = ::epoll_ctl(m_poll, connection.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    if (result == 0)
    {
        connection.polled = true;
        return;
    }
    // Closed meanwhile (the server stops) or out of resources: the connection ends.
    Unwait(&connection);
}

std::unique_ptr<HTTPServer::HTTPConnection> HTTPServer::HTTPDispatcher::Next(HTTPProcessor& worker)
{
    MTUtils::LockedSection lock(m_lock);
    // Once the server's stop has begun no worker takes a connection that waits for one: what
    // the stop does before it reaches the dispatcher (ending the waits of the requests the
    // host holds) frees workers, and a request nobody read gets the stop's answer instead.
    const auto waitsForWorker = [this] { return !m_ready.empty() && !m_server.m_stopping; };
    ++m_idleWorkers;
    bool idle = false;
    while (!waitsForWorker() && m_running && !worker.IsStopped() && !idle)
        idle = !m_workCondition.Wait(m_lock, m_server.m_workerIdleMs) && !waitsForWorker();
    --m_idleWorkers;
    if (idle && m_running && !worker.IsStopped())
    {
        Retire(worker);
        return nullptr;
    }
    if (!waitsForWorker() || !m_running || worker.IsStopped())
        return nullptr;
    std::unique_ptr<HTTPConnection> connection = std::move(m_ready.front());
    m_ready.pop_front();
    m_readyCount = static_cast<int>(m_ready.size());
    worker.SetCurrent(connection.get());
    return connection;
}

void HTTPServer::HTTPDispatcher::Retire(HTTPProcessor& worker)
{
    const auto found = std::find_if(m_workers.begin(), m_workers.end(),
                                    [&](const std::unique_ptr<HTTPProcessor>& item) { return item.get() == &worker; });
    if (found == m_workers.end())
        return;
    // The worker that left before has let go of the lock for good: its end is waited for
    // here, briefly.
    m_retired = std::move(*found);
    m_workers.erase(found);
    m_workerCount = static_cast<int>(m_workers.size());
}

void HTTPServer::HTTPDispatcher::Finished(HTTPProcessor& worker, std::unique_ptr<HTTPConnection> connection,
                                          bool keep)
{
    MTUtils::LockedSection lock(m_lock);
    worker.SetCurrent(nullptr);
    if (!keep || !m_running || connection->closed)
        return; // deleting it closes it
    if (connection->parking)
        HandOver(std::move(connection));
    else
        Wait(std::move(connection));
}

bool HTTPServer::HTTPDispatcher::WatchStream(HTTPConnection& connection,
                                             std::shared_ptr<HTTPRequest::StreamLink> stream)
{
    MTUtils::LockedSection lock(m_lock);
    connection.stream = std::move(stream);
    return !connection.closed;
}

void HTTPServer::HTTPDispatcher::HandOver(std::unique_ptr<HTTPConnection> connection)
{
    HTTPConnection::Parking& parking = *connection->parking;
    const auto list = m_lists.find(parking.list);
    if (list == m_lists.end())
        return; // the list went meanwhile: the request ends unanswered
    if (list->second != parking.generation)
    {
        // Notified after its handler looked: it looks again at once.
        Queue(std::move(connection));
        return;
    }
    connection->deadline = parking.deadline;
    Wait(std::move(connection));
}

void HTTPServer::HTTPDispatcher::Readable(HTTPConnection* key, uint32_t events)
{
    std::unique_ptr<HTTPConnection> connection = Unwait(key);
    if (!connection)
        return;
    if (connection->parking)
    {
        if ((events & ClientGoneEvents) != 0)
            return; // nobody waits for the answer any more: the connection closes
        Wait(std::move(connection)); // a report of an earlier wait of the connection
        return;
    }
    // The expiry check meets a connection only while it waits here: one whose bytes come
    // just often enough to be with a worker at each check (a head dripped a byte at a
    // time) would never be closed. Its time is up whenever it is found.
    if (connection->deadline <= NowMs())
        return; // the connection closes
    if (connection->lingering)
    {
        MTUtils::UnlockedSection unlocked(m_lock);
        Linger(std::move(connection));
        return;
    }
    Queue(std::move(connection));
}

void HTTPServer::HTTPDispatcher::Queue(std::unique_ptr<HTTPConnection> connection)
{
    if (connection->parking)
    {
        // Its waiter looks after this: a notification from now on resumes it again.
        const auto generation = m_lists.find(connection->parking->list);
        if (generation == m_lists.end())
            return; // the list went: the request ends unanswered
        connection->parking->generation = generation->second;
    }
    m_ready.push_back(std::move(connection));
    m_readyCount = static_cast<int>(m_ready.size());
    // One more worker when every idle one is already spoken for, up to the limit.
    if (m_idleWorkers < static_cast<int>(m_ready.size()) &&
        static_cast<int>(m_workers.size()) < m_server.m_maxWorkers)
    {
        try
        {
            m_workers.emplace_back(new HTTPProcessor(m_server, *this));
            m_workers.back()->Resume();
            m_workerCount = static_cast<int>(m_workers.size());
        }
        catch (const KXException& e)
        {
            // No thread to be had: the workers there are serve the queue.
            KX_LOG_ERROR("Error - no further worker for the server: {0}", e.ToString(0, false));
        }
    }
    m_workCondition.Notify();
}

void HTTPServer::HTTPDispatcher::Linger(std::unique_ptr<HTTPConnection> connection)
{
    char block[LingerBlockSize];
    for (size_t drained = 0; drained < LingerReadPerWake;)
    {
        const int64_t count = connection->socket->Receive(block, sizeof block, Network::Socket::NoWait);
        if (count == Network::Socket::ReceiveTimedOut)
        {
            MTUtils::LockedSection lock(m_lock);
            if (m_running)
                Wait(std::move(connection));
            return;
        }
        if (count <= 0)
            return; // the client is done: close
        drained += static_cast<size_t>(count);
    }
    MTUtils::LockedSection lock(m_lock);
    if (m_running)
        Wait(std::move(connection));
}

void HTTPServer::HTTPDispatcher::CloseExpired(int64_t now)
{
    int64_t next = INT64_MAX;
    std::vector<HTTPConnection*> due;
    for (auto it = m_waiting.begin(); it != m_waiting.end();)
    {
        if (it->second->deadline > now)
        {
            next = std::min(next, it->second->deadline);
            ++it;
        }
        else if (it->second->parking)
        {
            due.push_back(it->first); // a parked request's time is up: it is answered
            ++it;
        }
        else
            it = m_waiting.erase(it); // closes it
    }
    m_nextExpiry = next;
    for (HTTPConnection* key : due)
    {
        std::unique_ptr<HTTPConnection> connection = Unwait(key);
        connection->parking->timedOut = true;
        Queue(std::move(connection));
    }
}

// ---- Parked requests ------------------------------------------------------------------

uint64_t HTTPServer::HTTPDispatcher::AddList()
{
    MTUtils::LockedSection lock(m_lock);
    const uint64_t list = m_nextList++;
    m_lists.emplace(list, 0);
    return list;
}

void HTTPServer::HTTPDispatcher::RemoveList(uint64_t list)
{
    std::vector<std::unique_ptr<HTTPConnection>> dropped;
    {
        MTUtils::LockedSection lock(m_lock);
        m_lists.erase(list);
        std::vector<HTTPConnection*> parked;
        for (HTTPConnection* key : m_parked)
            if (key->parking->list == list)
                parked.push_back(key);
        for (HTTPConnection* key : parked)
            dropped.push_back(Unwait(key));
        for (auto it = m_ready.begin(); it != m_ready.end();)
        {
            if ((*it)->parking && (*it)->parking->list == list)
            {
                dropped.push_back(std::move(*it));
                it = m_ready.erase(it);
            }
            else
                ++it;
        }
        m_readyCount = static_cast<int>(m_ready.size());
    }
    // Closed outside the lock, like connections at the server's stop.
}

HTTPServer::HTTPConnection* HTTPServer::HTTPDispatcher::ServingConnection(const HTTPRequest& request) const
{
    for (const auto& worker : m_workers)
    {
        HTTPConnection* connection = worker->GetCurrent();
        if (connection != nullptr && connection->serving == &request)
            return connection;
    }
    return nullptr;
}

bool HTTPServer::HTTPDispatcher::Park(uint64_t list, HTTPRequest& request, std::unique_ptr<MHTTPWaiter> waiter,
                                      int64_t deadline)
{
    // Outside the lock: the request's own lock is never taken under it.
    const size_t requestCost = request.GetFootprint() + waiter->Footprint();
    if (!Reserve(list, request, std::move(waiter), deadline, requestCost))
        return false;
    // Nobody reads it once the handler parked the request.
    request.ReleaseBody();
    return true;
}

bool HTTPServer::HTTPDispatcher::Reserve(uint64_t list, const HTTPRequest& request,
                                         std::unique_ptr<MHTTPWaiter> waiter, int64_t deadline, size_t requestCost)
{
    MTUtils::LockedSection lock(m_lock);
    const auto generation = m_lists.find(list);
    HTTPConnection* connection = ServingConnection(request);
    if (!m_running || generation == m_lists.end() || connection == nullptr || connection->closed ||
        connection->parking)
        return false;
    const size_t cost = requestCost + ParkedConnectionCost +
                        (connection->socket->GetState() == Network::Socket::StateSecured ? ParkedTlsCost : 0);
    if (m_parkedCount >= m_server.m_maxParkedRequests ||
        m_parkedBytes + static_cast<int64_t>(cost) > m_server.m_maxParkedBytes)
        return false;
    connection->parking.reset(new HTTPConnection::Parking(*this, cost));
    HTTPConnection::Parking& parking = *connection->parking;
    parking.waiter = std::move(waiter);
    parking.list = list;
    parking.generation = generation->second;
    parking.deadline = deadline;
    return true;
}

void HTTPServer::HTTPDispatcher::Notify(uint64_t list)
{
    MTUtils::LockedSection lock(m_lock);
    const auto generation = m_lists.find(list);
    if (generation == m_lists.end())
        return;
    ++generation->second;
    std::vector<HTTPConnection*> notified;
    for (HTTPConnection* key : m_parked)
        if (key->parking->list == list)
            notified.push_back(key);
    for (HTTPConnection* key : notified)
        Queue(Unwait(key));
}

void HTTPServer::HTTPDispatcher::PollThread(void* self)
{
    static_cast<HTTPDispatcher*>(self)->PollLoop();
}

void HTTPServer::HTTPDispatcher::PollLoop()
{
    epoll_event events[PollBatch];
    for (;;)
    {
        int timeout;
        {
            MTUtils::LockedSection lock(m_lock);
            if (!m_running)
                return;
            const int64_t now = NowMs();
            if (m_nextExpiry <= now)
                CloseExpired(now);
            timeout = static_cast<int>(std::min<int64_t>(ExpiryCheckMs, std::max<int64_t>(m_nextExpiry - now, 0)));
        }
        const int count = ::epoll_wait(m_poll, events, PollBatch, timeout);
        if (count < 0 && errno != EINTR)
        {
            KX_LOG_ERROR("Error - the server's poll set failed: {0}", errno);
            return;
        }
        MTUtils::LockedSection lock(m_lock);
        for (int i = 0; i < count; ++i)
            if (events[i].data.ptr != nullptr)
                Readable(static_cast<HTTPConnection*>(events[i].data.ptr), events[i].events);
    }
}
