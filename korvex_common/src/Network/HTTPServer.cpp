#include "Network/HTTPServer.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "Network/HTTPDispatcher.h"
#include "Network/HandlerCalls.h"
#include "Network/HTTPRequest.h"
#include "Network/Socket.h"
#include "Network/URI.h"
#include "platform/DebugOutput.h"
#include "platform/MessageWindow.h"
#include "platform/NamedMutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <json/json.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace
{
// The handlers the calling thread runs now, innermost last: their server and request.
struct RunningHandler
{
    const HTTPServer* server;
    const HTTPRequest* request;
};
thread_local std::vector<RunningHandler> t_handlers;
// Servers deleted from inside their own handlers on this thread, waiting for them to return.
thread_local std::vector<HTTPServer*> t_deleteWhenReturned;

const HTTPRequest* OwnRequest(const HTTPServer* server)
{
    for (auto handler = t_handlers.rbegin(); handler != t_handlers.rend(); ++handler)
        if (handler->server == server)
            return handler->request;
    return nullptr;
}

// Calls of route handlers under way, by server and handler, and what waits for their end: a
// handler the server owns that was removed meanwhile goes with the last of them, never under a
// call that still runs it; a host's AfterHandlerCalls runs then, and its WaitForHandlerCalls
// returns. Nothing here waits on its own: a removal never waits for a call, which may wait for
// the remover. (Kept beside the servers: their layout is the library's interface.) Spread over
// a few tables by handler, so that requests to different handlers rarely meet on one lock.
class CallTable
{
public:
    using Key = std::pair<const HTTPServer*, const MHTTPRequestHandler*>;
    using Done = std::function<void()>;

    static CallTable& Of(const Key& key)
    {
        static CallTable* const tables = new CallTable[TableCount]; // used by workers to the process's end
        return tables[std::hash<const void*>()(key.second) % TableCount];
    }

    void Enter(const Key& key)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_running[key];
    }

    // What is to run now that a call ended: what waited for the last one (nothing while others
    // run).
    std::vector<Done> Leave(const Key& key)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto running = m_running.find(key);
        if (running == m_running.end() || --running->second > 0)
            return {};
        m_running.erase(running);
        m_idle.notify_all();
        const auto waiting = m_after.find(key);
        if (waiting == m_after.end())
            return {};
        std::vector<Done> done = std::move(waiting->second);
        m_after.erase(waiting);
        return done;
    }

    // True when no call runs (the caller runs done itself); else done waits for the last call.
    bool NowOrAfterCalls(const Key& key, Done& done)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_running.count(key) == 0)
            return true;
        m_after[key].push_back(std::move(done));
        return false;
    }

    // Returns once no call runs. A thread whose message windows others wait for (an add-on's
    // main thread) runs them meanwhile: calls that wait for it end.
    void WaitIdle(const Key& key, bool dispatchWindows)
    {
        for (;;)
        {
            {
                std::unique_lock<std::mutex> lock(m_lock);
                if (!dispatchWindows)
                {
                    m_idle.wait(lock, [&] { return m_running.count(key) == 0; });
                    return;
                }
                if (m_running.count(key) == 0)
                    return;
            }
            // Waits up to the slice for one of its windows' messages.
            MessageWindow::DispatchThreadWindows(MainThreadSliceMs);
        }
    }

private:
    static constexpr size_t TableCount = 16;
    // How long a main thread's wait dispatches its windows before it looks again.
    static constexpr int MainThreadSliceMs = 10;
    std::mutex m_lock;
    std::condition_variable m_idle;
    std::map<Key, int> m_running;
    std::map<Key, std::vector<Done>> m_after;
};

// What waited for a handler's last call, run on that call's thread once it returned: a host's
// code, which must not end the worker.
void RunAfterCalls(std::vector<CallTable::Done>& done)
{
    for (CallTable::Done& step : done)
    {
        try
        {
            step();
        }
        catch (const std::exception& e)
        {
            KX_LOG_ERROR("What waited for a route handler's calls failed: {0}", e.what());
        }
        catch (...)
        {
            KX_LOG_ERROR("What waited for a route handler's calls failed");
        }
    }
}

// The requests the calling thread dispatches now, innermost last: the route each was looked up
// at, found again by its prefix when the request runs later on another thread.
struct Dispatch
{
    const HTTPServer* server;
    const HTTPRequest* request;
    const MHTTPRequestHandler* handler;
    const std::wstring* prefix;
};
thread_local std::vector<Dispatch> t_dispatches;

class DispatchScope
{
public:
    DispatchScope(const HTTPServer* server, const HTTPRequest* request, const MHTTPRequestHandler* handler,
                  const std::wstring* prefix)
    {
        t_dispatches.push_back(Dispatch{server, request, handler, prefix});
    }
    ~DispatchScope() { t_dispatches.pop_back(); }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
};

// Servers for whose handlers' calls the calling thread works (HandlerCalls::WorkingFor).
thread_local std::vector<const HTTPServer*> t_workingFor;

// Handlers whose routes serve nobody yet: made on a thread under a hold, by server and handler
// (a handler registers in its constructor before the classes derived from it are made). The
// count lets dispatch pass without the lock while none is held, which is nearly always.
struct DormantRoutes
{
    std::mutex lock;
    std::multiset<CallTable::Key> keys;
    std::atomic<size_t> count{0};
};

DormantRoutes& TheDormantRoutes()
{
    static DormantRoutes* const dormant = new DormantRoutes; // used by workers to the process's end
    return *dormant;
}

bool IsDormant(const HTTPServer* server, const MHTTPRequestHandler* handler)
{
    DormantRoutes& dormant = TheDormantRoutes();
    if (dormant.count.load() == 0)
        return false;
    std::lock_guard<std::mutex> lock(dormant.lock);
    return dormant.keys.count(CallTable::Key(server, handler)) > 0;
}

// The holds of the calling thread and the handlers whose routes they keep from serving.
struct Holds
{
    int depth = 0;
    std::vector<CallTable::Key> dormant;
};
thread_local Holds t_holds;

// Servers of all processes probe ports one after the other under this mutex.
const char* const NetworkUseGuardName = "KXNetworkUseGuard";
// The index page pauses before it answers.
constexpr int IndexPagePauseMs = 5;
// A failing Accept on an open socket (no descriptors left, say) is retried after this
// pause instead of at once.
constexpr int AcceptRetryPauseMs = 50;

void DebugLine(const char* text)
{
    if (CKXLogger::IsLogToOutputDebugViewEnabled())
        DebugOutput::Write(CUtils::StringUTF8ToWstring(text));
}

// PEM text reaches the TLS library with its terminating NUL, which it requires.
std::string CopyCredential(const void* bytes, int length)
{
    if (bytes == nullptr || length <= 0)
        return std::string();
    std::string copy(static_cast<const char*>(bytes), static_cast<size_t>(length));
    if (copy.back() != '\0' && copy.find("-----BEGIN") != std::string::npos)
        copy.push_back('\0');
    return copy;
}

// A start asked by a stop's own hooks (it would wait for itself), and one asked once the
// server's end has begun.
constexpr const char* StartInsideStopText = "The server cannot be started from inside its own stop";
constexpr const char* StartAtEndText = "The server is being deleted: it is not started again";
// A wait for a handler's calls where one of them may wait for the waiting thread.
constexpr const char* WaitInsideCallText =
    "A route handler's calls cannot be waited for inside a call of the same server: one of them may wait for this "
    "one (AfterHandlerCalls serves here)";

// The calling thread's turn at starting or stopping the server, for its scope: while another
// thread's start or stop runs, it waits for that to end. A stop asked inside the calling
// thread's own stop (from its hooks) is part of that stop and holds no turn of its own; a start
// asked there, or once the server's end has begun, is refused with its error.
class LifeTurn
{
public:
    enum Kind
    {
        Start,
        Stop,
    };

    LifeTurn(HTTPServer::HTTPDispatcher::Life& life, Kind kind) : m_life(life)
    {
        std::unique_lock<std::mutex> lock(life.lock);
        if (life.turn == std::this_thread::get_id())
        {
            if (kind == Start)
                throw KXException(StartInsideStopText);
            return;
        }
        life.changed.wait(lock,
                          [&] { return life.turn == std::thread::id() || (kind == Start && life.ending); });
        if (kind == Start && life.ending)
            throw KXException(StartAtEndText);
        life.turn = std::this_thread::get_id();
        m_held = true;
    }
    ~LifeTurn()
    {
        if (!m_held)
            return;
        // Told under the lock: a waiter that deletes the server runs only once this is done.
        std::lock_guard<std::mutex> lock(m_life.lock);
        m_life.turn = std::thread::id();
        m_life.stopping = false;
        m_life.changed.notify_all();
    }
    LifeTurn(const LifeTurn&) = delete;
    LifeTurn& operator=(const LifeTurn&) = delete;

    bool Held() const { return m_held; }
    // A stop of a running server: it runs on until the turn ends.
    void MarkStopping()
    {
        std::lock_guard<std::mutex> lock(m_life.lock);
        m_life.stopping = true;
    }

private:
    HTTPServer::HTTPDispatcher::Life& m_life;
    bool m_held = false;
};
} // namespace

struct HTTPServer::StartParameters
{
    HTTPServer* server = nullptr;
    int currentPort = 0;
    int portRange = 0;
    bool localOnly = true;
    std::string certificate;
    std::string key;
};

namespace
{
// How often a wait for the turn at probing ports looks for a stop.
constexpr int ProbeTurnSliceMs = 50;

// Takes the turn at probing ports (the named mutex), waiting at most waitMs for another
// process that holds it; false when stopped() came first.
bool TakeProbeTurn(NamedMutex& guard, int waitMs, const std::function<bool()>& stopped)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!guard.Lock(ProbeTurnSliceMs))
    {
        if (stopped())
            return false;
        if (!guard.IsValid())
        {
            KX_LOG_ERROR("Probing ports without the named mutex {0}: its lock file cannot be opened",
                         NetworkUseGuardName);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            KX_LOG_ERROR("Probing ports without the named mutex {0}, which another process held for {1} ms",
                         NetworkUseGuardName, waitMs);
            break;
        }
    }
    return true;
}

// Binds the first free port of the range, or returns none (also when stopped while waiting
// for the turn at probing).
template <typename Parameters>
std::unique_ptr<Network::Socket> ProbePort(Parameters& parameters, int turnWaitMs, const std::function<bool()>& stopped)
{
    const int step = parameters.portRange > 0 ? 1 : (parameters.portRange < 0 ? -1 : 0);
    const int end = parameters.currentPort + parameters.portRange;
    NamedMutex guard(NetworkUseGuardName);
    if (!TakeProbeTurn(guard, turnWaitMs, stopped))
        return nullptr;
    const std::string& certificate = parameters.certificate;
    const std::string& key = parameters.key;
    for (;;)
    {
        std::unique_ptr<Network::Socket> socket(new Network::Socket());
        try
        {
            if (!certificate.empty())
                socket->CreateSecureServer(parameters.currentPort, parameters.localOnly, certificate.data(),
                                           static_cast<int>(certificate.size()), certificate.data(),
                                           static_cast<int>(certificate.size()), key.data(),
                                           static_cast<int>(key.size()));
            else
                socket->CreateServer(parameters.currentPort, parameters.localOnly);
            return socket;
        }
        catch (const KXIOException&)
        {
            // Taken or not bindable: the next port of the range.
        }
        parameters.currentPort += step;
        if (parameters.currentPort == end)
            return nullptr;
    }
}
} // namespace

HTTPServer::HTTPServer(const std::string& name) : m_name(name), m_dispatcher(new HTTPDispatcher(*this))
{
    MTUtils::LockedSection lock(m_lock);
    DoRegisterRequestHandler(this, L"", false, 0);
}

HTTPServer::~HTTPServer()
{
    HTTPDispatcher::EndStarts(*this);
    StopServer();
    // Handlers the stop did not wait for still run the routes about to go.
    WaitForLeftHandlers();
    std::set<MHTTPRequestHandler*> owned;
    {
        MTUtils::LockedSection lock(m_lock);
        for (const HTTPRoute& route : m_routes)
            if (route.owned)
                owned.insert(route.handler);
        m_routes.clear();
    }
    for (MHTTPRequestHandler* handler : owned)
        delete handler;
}

// ---- Starting and stopping ----------------------------------------------------------------

void HTTPServer::StartServer(bool localOnly, int firstPort, int portRange, const void* certificate,
                             int certificateLength, const void* key, int keyLength)
{
    std::unique_ptr<StartParameters> parameters(new StartParameters);
    parameters->server = this;
    parameters->currentPort = firstPort;
    parameters->portRange = portRange;
    parameters->localOnly = localOnly;
    parameters->certificate = CopyCredential(certificate, certificateLength);
    parameters->key = CopyCredential(key, keyLength);

    // After a stop under way has ended: it would close what this start makes.
    const LifeTurn turn(m_dispatcher->life, LifeTurn::Start);
    m_dispatcher->Start();
    MTUtils::LockedSection lock(m_lock);
    ++m_startingThreads;
    try
    {
        m_serverThreads.emplace_back(
            new MTUtils::Thread(&HTTPServer::ServerThreadFunc, parameters.get(), true));
    }
    catch (...)
    {
        --m_startingThreads;
        throw;
    }
    parameters.release(); // the thread owns them now
    m_condition.Broadcast();
}

void HTTPServer::ServerThreadFunc(void* argument)
{
    std::unique_ptr<StartParameters> parameters(static_cast<StartParameters*>(argument));
    HTTPServer& server = *parameters->server;
    std::unique_ptr<Network::Socket> socket;
    try
    {
        socket = ProbePort(*parameters, server.m_portProbeTurnWaitMs, [&server] { return server.m_stopping.load(); });
    }
    catch (...)
    {
        MTUtils::LockedSection lock(server.m_lock);
        --server.m_startingThreads;
        server.m_condition.Broadcast();
        throw;
    }

    MTUtils::LockedSection lock(server.m_lock);
    --server.m_startingThreads;
    if (socket && server.m_stopping)
        socket.reset(); // bound while the server stops: it must not start accepting
    if (!socket)
    {
        DebugLine("HTTP server failed to start on desired port range.\n");
        server.m_condition.Broadcast();
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "HTTP server listening on port: %d\n",
                  socket->GetLocalAddress().GetPort());
    DebugLine(line);
    // Handshakes are driven by the workers as the client's bytes arrive, within the head time.
    socket->SetDeferredHandshake(true);
    Network::Socket* listening = socket.get();
    server.m_listeningSockets.push_back(std::move(socket));
    server.m_condition.Broadcast();
    try
    {
        server.Run(listening);
    }
    catch (const KXException& e)
    {
        e.Print();
    }
}

void HTTPServer::Run(Network::Socket* listening)
{
    for (;;)
    {
        if (listening->IsClosed())
            return;
        std::unique_ptr<Network::Socket> accepted;
        {
            MTUtils::UnlockedSection unlocked(m_lock);
            try
            {
                accepted.reset(listening->Accept());
            }
            catch (const KXException& e)
            {
                // A stop closes the listening socket under the waiting accept: that ends
                // the loop and is no failure.
                if (!listening->IsClosed())
                {
                    KX_LOG_ERROR("Error - KXException in HTTPServer::Run {0}", e.ToString(0, false));
                    CUtils::SleepMs(AcceptRetryPauseMs);
                }
            }
        }
        if (!accepted)
            continue;
        if (CKXLogger::IsLogEnabled(false))
            KX_LOG_INFO("Accepted connection on port: {0}\n", accepted->GetLocalAddress().GetPort());
        MTUtils::UnlockedSection unlocked(m_lock); // the dispatcher has its own lock
        m_dispatcher->Accepted(std::move(accepted));
    }
}

HTTPServer::HandlerScope::HandlerScope(HTTPServer& server, const HTTPRequest& request) : m_server(server)
{
    t_handlers.push_back({&server, &request});
    m_server.OnHandlerEntered();
}

HTTPServer::HandlerScope::~HandlerScope()
{
    t_handlers.pop_back();
    // (It may hand the server's end to another thread: the server is not used below.)
    m_server.OnHandlerLeft();
    if (OwnRequest(&m_server) != nullptr)
        return;
    const auto deferred = std::find(t_deleteWhenReturned.begin(), t_deleteWhenReturned.end(), &m_server);
    if (deferred == t_deleteWhenReturned.end())
        return;
    t_deleteWhenReturned.erase(deferred);
    HTTPServer* server = &m_server;
    try
    {
        // Its stop waits for this worker's answer and then for the worker itself.
        std::thread([server] { delete server; }).detach();
    }
    catch (const std::system_error& e)
    {
        KX_LOG_ERROR("A server deleted from its own handler stays: no thread to delete it ({0})", e.what());
    }
}

bool HTTPServer::IsInOwnHandler() const
{
    return OwnRequest(this) != nullptr;
}

std::vector<std::string> HTTPServer::Delete(HTTPServer* server)
{
    if (server == nullptr)
        return {};
    HTTPDispatcher::EndStarts(*server);
    if (server->IsInOwnHandler())
    {
        if (std::find(t_deleteWhenReturned.begin(), t_deleteWhenReturned.end(), server) ==
            t_deleteWhenReturned.end())
            t_deleteWhenReturned.push_back(server);
        return {};
    }
    server->StopServer();
    std::vector<std::string> report = server->TakeStopReport();
    if (server->HasLeftHandlers())
    {
        try
        {
            // Their routes must outlive them: the rest of the end waits for them there.
            std::thread([server] { delete server; }).detach();
            return report;
        }
        catch (const std::system_error& e)
        {
            KX_LOG_ERROR(
                "A server whose handlers still run is deleted here: no thread to wait for them ({0})",
                e.what());
        }
    }
    delete server;
    return report;
}

void HTTPServer::StopServer()
{
    // Held to the very end: what waits for this stop may delete the server then.
    LifeTurn turn(m_dispatcher->life, LifeTurn::Stop);
    if (!turn.Held())
        return; // asked by this thread's own stop, which goes on
    std::vector<std::unique_ptr<MTUtils::Thread>> threads;
    std::vector<std::unique_ptr<Network::Socket>> queued;
    {
        MTUtils::LockedSection lock(m_lock);
        // The server runs until its stop has ended: a host that waits for IsRunning to answer
        // false and starts again is served.
        if (DoIsRunning())
            turn.MarkStopping();
        m_stopping = true;
        // Connections the system completed wait in each listening socket's queue, their
        // requests sent: closing it would reset them. They are taken first, and get the
        // stop's answer with the other requests nobody read.
        for (const auto& socket : m_listeningSockets)
        {
            try
            {
                while (Network::Socket* waiting = socket->AcceptWaiting())
                    queued.emplace_back(waiting);
            }
            catch (const KXException&)
            {
                // Closed already (a server thread that bound late), or the queue failed.
            }
            socket->Close();
        }
        threads.swap(m_serverThreads);
    }
    threads.clear(); // waits for each server thread to end

    OnStopping();
    // Connections first: accepted TLS connections run on their listening socket's
    // configuration (they also keep it alive).
    std::vector<std::string> leftRunning;
    m_dispatcher->Stop(OwnRequest(this), &leftRunning, std::move(queued));
    for (const std::string& what : leftRunning)
        KX_LOG_ERROR("The server stopped while a handler still ran: {0}", what);
    OnStopped();
    MTUtils::LockedSection lock(m_lock);
    m_listeningSockets.clear();
    m_stopReport = std::move(leftRunning);
    m_stopping = false;
}

std::vector<std::string> HTTPServer::TakeStopReport()
{
    MTUtils::LockedSection lock(m_lock);
    std::vector<std::string> report;
    report.swap(m_stopReport);
    return report;
}

void HTTPServer::WaitForLeftHandlers()
{
    m_dispatcher->JoinLeftRunning();
}

bool HTTPServer::HasLeftHandlers()
{
    return m_dispatcher->HasLeftRunning();
}

bool HTTPServer::IsRunning()
{
    MTUtils::LockedSection lock(m_lock);
    if (DoIsRunning())
        return true;
    // A stop marks itself under the server lock before its server threads end.
    HTTPDispatcher::Life& life = m_dispatcher->life;
    std::lock_guard<std::mutex> lifeLock(life.lock);
    return life.stopping;
}

bool HTTPServer::DoIsRunning() const
{
    for (const auto& thread : m_serverThreads)
        if (thread->IsRunning())
            return true;
    return false;
}

void HTTPServer::DoWaitForStartup()
{
    // Rounds of a bounded wait; every waker re-checks.
    constexpr int WaitRoundMs = 1000000;
    while (m_startingThreads > 0)
        m_condition.Wait(m_lock, WaitRoundMs);
}

std::vector<int> HTTPServer::GetPorts()
{
    MTUtils::LockedSection lock(m_lock);
    DoWaitForStartup();
    std::vector<int> ports;
    for (const auto& socket : m_listeningSockets)
        ports.push_back(socket->GetLocalAddress().GetPort());
    return ports;
}

std::vector<Network::NetAddress> HTTPServer::GetLocalAddresses()
{
    MTUtils::LockedSection lock(m_lock);
    DoWaitForStartup();
    std::vector<Network::NetAddress> addresses;
    for (const auto& socket : m_listeningSockets)
        addresses.push_back(socket->GetLocalAddress());
    return addresses;
}

std::string HTTPServer::GetServerName()
{
    MTUtils::LockedSection lock(m_lock);
    return m_name;
}

void HTTPServer::SetServerName(const std::string& name)
{
    MTUtils::LockedSection lock(m_lock);
    m_name = name;
}

void HTTPServer::SetKeepAliveSeconds(int seconds)
{
    m_keepAliveSeconds = std::max(seconds, 1);
}

void HTTPServer::SetWorkerIdleMs(int milliseconds)
{
    m_workerIdleMs = std::max(milliseconds, 1);
}

void HTTPServer::SetMaxWorkers(int workers)
{
    m_maxWorkers = std::max(workers, 1);
}

void HTTPServer::SetHeadTimeoutMs(int milliseconds)
{
    m_headTimeoutMs = std::max(milliseconds, 1);
}

void HTTPServer::SetBodyProgress(int waitMs, int bytesPerSecond)
{
    m_bodyWaitMs = std::max(waitMs, 1);
    m_bodyMinRate = std::max(bytesPerSecond, 0);
}

void HTTPServer::SetPortProbeTurnWaitMs(int milliseconds)
{
    m_portProbeTurnWaitMs = std::max(milliseconds, 0);
}

void HTTPServer::SetSendTimeoutMs(int milliseconds)
{
    m_sendTimeoutMs = std::max(milliseconds, 1);
}

void HTTPServer::SetStopGraceMs(int milliseconds)
{
    m_stopGraceMs = std::max(milliseconds, 0);
}

void HTTPServer::SetParkedLimits(int requests, int64_t bytes)
{
    m_maxParkedRequests = std::max(requests, 0);
    m_maxParkedBytes = std::max<int64_t>(bytes, 0);
}

int HTTPServer::GetParkedCount() const
{
    return m_dispatcher->ParkedCount();
}

void HTTPServer::SetRequestLimits(const HTTPInputStream::Limits& limits)
{
    m_maxHeadSize = limits.maxHeadSize;
    m_maxHeadFields = limits.maxHeadFields;
    m_maxBodyInMemory = limits.maxBodyInMemory;
    m_maxBody = limits.maxBody;
    m_bodySpoolSize = limits.bodySpoolSize;
    m_spoolMinFreeBytes = limits.spoolMinFreeBytes;
    m_maxJsonBody = limits.maxJsonBody;
    m_maxJsonParseMultiple = limits.maxJsonParseMultiple;
}

HTTPInputStream::Limits HTTPServer::GetRequestLimits() const
{
    HTTPInputStream::Limits limits;
    limits.maxHeadSize = m_maxHeadSize;
    limits.maxHeadFields = m_maxHeadFields;
    limits.maxBodyInMemory = m_maxBodyInMemory;
    limits.maxBody = m_maxBody;
    limits.bodySpoolSize = m_bodySpoolSize;
    limits.spoolMinFreeBytes = m_spoolMinFreeBytes;
    limits.maxJsonBody = m_maxJsonBody;
    limits.maxJsonParseMultiple = m_maxJsonParseMultiple;
    return limits;
}

// ---- Route table ------------------------------------------------------------------------

void HTTPServer::RegisterRequestHandler(MHTTPRequestHandler& handler, const std::wstring& pattern,
                                        unsigned int flags)
{
    MTUtils::LockedSection lock(m_lock);
    DoRegisterRequestHandler(&handler, pattern, false, flags);
}

void HTTPServer::RegisterRequestHandler(MHTTPRequestHandler* handler, const std::wstring& pattern,
                                        unsigned int flags)
{
    MTUtils::LockedSection lock(m_lock);
    DoRegisterRequestHandler(handler, pattern, true, flags); // owned from here on, when it did not throw
}

void HTTPServer::DoRegisterRequestHandler(MHTTPRequestHandler* handler, const std::wstring& pattern,
                                          bool owned, unsigned int flags)
{
    if (handler == nullptr)
        throw KXException("Request handler is missing");
    HTTPRoute route = HTTPRoute::Parse(pattern);
    route.handler = handler;
    route.owned = owned;
    route.flags = flags;
    m_routes.push_back(std::move(route));
}

void HTTPServer::UnregisterRequestHandler(MHTTPRequestHandler* handler, const std::wstring& pattern)
{
    UnregisterRequestHandlers(pattern,
                              [handler](const MHTTPRequestHandler& route) { return &route == handler; });
}

void HTTPServer::UnregisterRequestHandlers(const std::wstring& pattern,
                                           const std::function<bool(const MHTTPRequestHandler&)>& which)
{
    std::set<MHTTPRequestHandler*> removed;
    {
        MTUtils::LockedSection lock(m_lock);
        auto end =
            std::remove_if(m_routes.begin(), m_routes.end(),
                           [&](const HTTPRoute& route)
                           {
                               if (!which(*route.handler) || (!pattern.empty() && route.prefix != pattern))
                                   return false;
                               if (route.owned)
                                   removed.insert(route.handler);
                               return true;
                           });
        m_routes.erase(end, m_routes.end());
    }
    // Outside the lock: a handler's destructor may come back to the server. One that a call
    // runs now goes when its last call returns. Nothing here waits for a call: a call may wait
    // for this thread (a lock it holds, its queue, a wake-up it sends after the removal).
    for (MHTTPRequestHandler* owned : removed)
        AfterHandlerCalls(*owned, [owned] { delete owned; });
}

void HTTPServer::WaitForHandlerCalls(const MHTTPRequestHandler& handler)
{
    if (HandlerCalls::InsideCallOf(*this))
        throw KXException(WaitInsideCallText);
    const CallTable::Key key(this, &handler);
    CallTable::Of(key).WaitIdle(key, MessageWindow::ThreadHasWindows());
}

void HTTPServer::AfterHandlerCalls(const MHTTPRequestHandler& handler, std::function<void()> done)
{
    if (!done)
        return;
    const CallTable::Key key(this, &handler);
    if (CallTable::Of(key).NowOrAfterCalls(key, done))
        done();
}

// ---- What the add-on tells the server of its handlers ----------------------------------------

// The route table as HandlerCalls reads it.
struct HandlerRoutes
{
    static MHTTPRequestHandler* Find(HTTPServer& server, const std::wstring& prefix, HandlerCalls::Call& call)
    {
        MTUtils::LockedSection lock(server.m_lock);
        for (auto route = server.m_routes.rbegin(); route != server.m_routes.rend(); ++route)
        {
            if (route->prefix != prefix || IsDormant(&server, route->handler))
                continue;
            // Counted while the route still names it, as at dispatch.
            call = HandlerCalls::Call(server, *route->handler);
            return route->handler;
        }
        return nullptr;
    }
};

HandlerCalls::Call::Call(const HTTPServer& server, const MHTTPRequestHandler& handler)
    : m_server(&server), m_handler(&handler)
{
    const CallTable::Key key(m_server, m_handler);
    CallTable::Of(key).Enter(key);
}

HandlerCalls::Call::~Call()
{
    End();
}

HandlerCalls::Call::Call(Call&& other) noexcept : m_server(other.m_server), m_handler(other.m_handler)
{
    other.m_server = nullptr;
    other.m_handler = nullptr;
}

HandlerCalls::Call& HandlerCalls::Call::operator=(Call&& other) noexcept
{
    if (this != &other)
    {
        End();
        m_server = other.m_server;
        m_handler = other.m_handler;
        other.m_server = nullptr;
        other.m_handler = nullptr;
    }
    return *this;
}

void HandlerCalls::Call::End()
{
    if (m_handler == nullptr)
        return;
    const CallTable::Key key(m_server, m_handler);
    m_server = nullptr;
    m_handler = nullptr;
    std::vector<CallTable::Done> done = CallTable::Of(key).Leave(key);
    RunAfterCalls(done);
}

std::optional<HandlerCalls::Route> HandlerCalls::DispatchedRoute(const HTTPServer& server, const HTTPRequest& request,
                                                                 const MHTTPRequestHandler& handler)
{
    for (auto dispatch = t_dispatches.rbegin(); dispatch != t_dispatches.rend(); ++dispatch)
        if (dispatch->server == &server && dispatch->request == &request)
            return dispatch->handler == &handler ? std::optional<Route>(Route{*dispatch->prefix}) : std::nullopt;
    return std::nullopt;
}

MHTTPRequestHandler* HandlerCalls::HandlerOfRoute(HTTPServer& server, const Route& route, Call& call)
{
    return HandlerRoutes::Find(server, route.prefix, call);
}

HandlerCalls::WorkingFor::WorkingFor(const HTTPServer& server)
{
    t_workingFor.push_back(&server);
}

HandlerCalls::WorkingFor::~WorkingFor()
{
    t_workingFor.pop_back();
}

bool HandlerCalls::InsideCallOf(const HTTPServer& server)
{
    return server.IsInOwnHandler() ||
           std::find(t_workingFor.begin(), t_workingFor.end(), &server) != t_workingFor.end();
}

HandlerCalls::HoldNewRoutes::HoldNewRoutes()
{
    ++t_holds.depth;
}

HandlerCalls::HoldNewRoutes::~HoldNewRoutes()
{
    if (--t_holds.depth > 0)
        return;
    std::vector<CallTable::Key> dormant;
    dormant.swap(t_holds.dormant);
    DormantRoutes& routes = TheDormantRoutes();
    std::lock_guard<std::mutex> lock(routes.lock);
    for (const CallTable::Key& key : dormant)
    {
        routes.keys.erase(routes.keys.find(key));
        --routes.count;
    }
}

void HandlerCalls::RegisterWhenWhole(HTTPServer& server, MHTTPRequestHandler& handler, const std::wstring& pattern,
                                     unsigned int flags)
{
    if (t_holds.depth == 0)
    {
        server.RegisterRequestHandler(handler, pattern, flags);
        return;
    }
    // Dormant before its route exists: no request may find the route serving meanwhile.
    const CallTable::Key key(&server, &handler);
    DormantRoutes& routes = TheDormantRoutes();
    {
        std::lock_guard<std::mutex> lock(routes.lock);
        routes.keys.insert(key);
        ++routes.count;
    }
    t_holds.dormant.push_back(key);
    server.RegisterRequestHandler(handler, pattern, flags);
}

// ---- Dispatch --------------------------------------------------------------------------

void HTTPServer::ReceivedRequest(HTTPRequest& request)
{
    const std::wstring localPart = request.GetURI().GetLocalPart();
    MHTTPRequestHandler* handler = nullptr;
    unsigned int flags = 0;
    std::wstring prefix;
    std::map<std::wstring, std::wstring> parameters;
    HTTPRoute::MatchResult match = HTTPRoute::NoMatch;
    HandlerCalls::Call call;
    {
        MTUtils::LockedSection lock(m_lock);
        for (auto route = m_routes.rbegin(); route != m_routes.rend(); ++route)
        {
            // A handler still being made serves nobody yet (HoldNewRoutes).
            if (IsDormant(this, route->handler))
                continue;
            match = route->Match(localPart, parameters);
            if (match != HTTPRoute::NoMatch)
            {
                handler = route->handler;
                flags = route->flags;
                prefix = route->prefix;
                // Counted while the route still names it: an unregister from now on sees the
                // call.
                call = HandlerCalls::Call(*this, *handler);
                break;
            }
        }
    }
    // A pre-flight is answered alike for every address, a route or none: refused, the page's
    // request would fail without its answer, and the page could not tell a 404 from a
    // network failure.
    if (request.GetMethod() == "OPTIONS")
    {
        request.AddResponseHeader("Access-Control-Allow-Origin", "*");
        request.AddResponseHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
        request.AddResponseHeader("Access-Control-Allow-Headers",
                                  request.GetHeaders().GetHeader("Access-Control-Request-Headers"));
        request.AddResponseHeader("Access-Control-Max-Age", "86400");
        request.Respond(200, "");
        return;
    }
    if (handler == nullptr)
    {
        request.Respond(404, "Not Found");
        return;
    }
    if (match == HTTPRoute::WithParameters)
        request.UpdateURI(prefix, parameters, false);
    // A request that waits to run elsewhere finds its route again by it (HandlerCalls).
    const DispatchScope dispatch(this, &request, handler, &prefix);
    if (request.GetHeaders().GetHeader("Expect") == "100-continue")
    {
        request.Respond(417, "");
        throw KXIOException(0, "100 continue not yet supported");
    }
    // A JSON body longer than its bound is refused from the head, wherever it is read.
    if ((flags & HTTPRoute::FlagJsonBody) != 0)
        request.ExpectJsonBody();
    if ((flags & HTTPRoute::FlagFilter) != 0 && !FilterRequest(*handler, request.GetURI(), request))
        return;
    // Complete before the handler runs, within the body limit (413 beyond it), a large one
    // in a temporary file; a request refused before here leaves its body unread.
    if ((flags & HTTPRoute::FlagHandlerReadsBody) == 0)
        request.ReceiveBody();
    handler->HandleRequest(request);
}

bool HTTPServer::FilterRequest(MHTTPRequestHandler& /*handler*/, const URI& /*uri*/, HTTPRequest& /*request*/)
{
    return true;
}

void HTTPServer::HandleRequest(HTTPRequest& request)
{
    const URI& uri = request.GetURI();
    if (!uri.GetLocalPart().empty())
    {
        request.Respond(404, "");
        return;
    }
    CUtils::SleepMs(IndexPagePauseMs);
    std::wstring format;
    uri.GetParameter(L"format", format);

    std::vector<std::string> routeTexts;
    std::string name;
    {
        MTUtils::LockedSection lock(m_lock);
        for (const HTTPRoute& route : m_routes)
            routeTexts.push_back(CUtils::WstringToStringUTF8(route.ToText()));
        name = m_name;
    }
    if (format == L"json")
    {
        Json::Value page(Json::objectValue);
        page["title"] = "Korvex HTTPServer";
        page["server_name"] = name;
        Json::Value& handlers = page["handlers"] = Json::Value(Json::arrayValue);
        for (const std::string& text : routeTexts)
            handlers.append(text);
        request.RespondJson(page, 200, "");
        return;
    }
    std::string body = "Korvex HTTPServer<br/>" + name + "<br/><br/> List of supported requests:<br/>";
    for (const std::string& text : routeTexts)
        body += "/" + text + "<br/>";
    request.RespondHttp(body, 200, "text/html; charset=utf-8", "");
}
