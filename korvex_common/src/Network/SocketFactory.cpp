#include "Network/SocketFactory.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "Network/ConnectionStop.h"
#include "Network/NetworkExceptions.h"
#include "Network/ProxyTunnel.h"
#include "Network/Socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>

namespace
{
// Tries left for one proxy choice; it is tried while the count stays at 0 or above, so
// a proxy that keeps asking for new credentials gets four connections.
constexpr int ProxyAttempts = 3;
constexpr int DefaultHttpPort = 80;
constexpr int DefaultHttpsPort = 443;
constexpr int ProxyAuthenticationFailedCode = 407;
constexpr int64_t MicrosPerSecond = 1000000;

// Schemes are case-insensitive.
std::string SchemeOf(const URI& uri)
{
    return CUtils::ToLowerCase(CUtils::WstringToStringUTF8(uri.GetProtocol()));
}

// The same scheme, host and port: schemes and host names compare without case.
bool SameServer(const URI& a, const URI& b)
{
    return a.GetPort() == b.GetPort() && CUtils::StringsEqualsCaseInsensitive(a.GetProtocol(), b.GetProtocol()) &&
           CUtils::StringsEqualsCaseInsensitive(a.GetServer(), b.GetServer());
}

bool SameRoute(const ProxySetting& a, const ProxySetting& b)
{
    return a.address == b.address && a.socks == b.socks;
}

using Clock = std::chrono::steady_clock;

// A step's own bound (ms, 0 = none) within what is left of the choices' bound (-1 = none;
// nothing left still bounds the step, which then ends at once).
int Within(int stepMs, int leftMs)
{
    if (leftMs < 0)
        return stepMs;
    const int left = std::max(leftMs, 1);
    return stepMs > 0 ? std::min(stepMs, left) : left;
}

// What is left until the deadline (ms): -1 without one, 0 once it has passed.
int LeftMs(bool bounded, Clock::time_point deadline)
{
    if (!bounded)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void LogSkippedChoices(const std::string& server, size_t skipped, const char* why)
{
    KX_LOG_INFO("Proxy choices for {0}: {1} more skipped, {2}", server, static_cast<int64_t>(skipped),
                std::string(why));
}

// How a choice is named in the log and in errors, as a PAC script writes it.
std::string ChoiceText(const ProxySetting& route)
{
    if (route.address.empty())
        return "DIRECT";
    return (route.socks ? "SOCKS " : "PROXY ") + route.address;
}

// The choices a connect tried and what ended each, for the error that names them.
class ChoicesTried
{
public:
    explicit ChoicesTried(std::string target) : m_target(std::move(target)) {}
    void Add(const ProxySetting& route, const std::string& error)
    {
        m_text += (m_count++ == 0 ? "" : ", ") + ChoiceText(route) + " (" + error + ")";
    }
    void Skipped(size_t count, const char* why)
    {
        if (count > 0)
            m_skipped += "; " + std::to_string(count) + " more skipped, " + why;
    }
    // Whether one choice was tried and no other skipped: its own error says it all.
    bool Alone() const { return m_count == 1 && m_skipped.empty(); }
    KXIOException Failure(int code) const
    {
        const std::string message = "No proxy choice reached " + m_target +
                                    (m_count == 0 ? std::string() : "; tried " + m_text) + m_skipped;
        return KXIOException(code, message.c_str());
    }

private:
    std::string m_target;
    std::string m_text;
    size_t m_count = 0;
    std::string m_skipped;
};

// What a connect that its caller's stop has ended throws.
[[noreturn]] void ThrowStopped()
{
    throw KXIOException(0, "Connection stopped");
}

// The socket of one connect attempt, which the caller's stop (when there is one) closes
// wherever it waits; the stop forgets it before it is deleted.
class AttemptSocket
{
public:
    explicit AttemptSocket(Network::ConnectionStop* stop) : m_stop(stop) {}
    ~AttemptSocket() { Discard(); }
    AttemptSocket(const AttemptSocket&) = delete;
    AttemptSocket& operator=(const AttemptSocket&) = delete;

    // A fresh socket in place of the last one; throws once the stop has come.
    Network::Socket& Renew()
    {
        Discard();
        m_socket.reset(new Network::Socket);
        if (m_stop != nullptr && !m_stop->Watch(m_socket.get()))
            ThrowStopped();
        return *m_socket;
    }
    void Discard()
    {
        if (m_stop != nullptr)
            m_stop->Forget(m_socket.get());
        m_socket.reset();
    }
    Network::Socket& Get() { return *m_socket; }
    // The connected socket, still watched by the stop.
    std::unique_ptr<Network::Socket> Release() { return std::move(m_socket); }

private:
    Network::ConnectionStop* m_stop;
    std::unique_ptr<Network::Socket> m_socket;
};
} // namespace

SocketFactory& SocketFactory::GetDefault()
{
    // The proxy configuration is loaded once, before any caller sees the factory.
    static DefaultSocketFactory& factory = []() -> DefaultSocketFactory&
    {
        static DefaultSocketFactory instance;
        instance.GetProxy().InitDefaultProxy();
        return instance;
    }();
    return factory;
}

DefaultSocketFactory::DefaultSocketFactory() = default;

DefaultSocketFactory::~DefaultSocketFactory() = default;

Proxy& DefaultSocketFactory::GetProxy()
{
    return m_defaultProxy;
}

bool DefaultSocketFactory::GetCredentialsForRealm(const std::wstring&, bool, const std::wstring&, TLastError,
                                                  std::wstring&, std::wstring&)
{
    return false;
}

Network::Socket* DefaultSocketFactory::GetSocket(const std::string& url, Proxy* provider,
                                                 WebAuthenticator* authenticator)
{
    return ObtainSocket(url, -1, provider, authenticator, nullptr, ConnectLimits());
}

Network::Socket* DefaultSocketFactory::GetSocket(const std::string& url, Proxy* provider,
                                                 WebAuthenticator* authenticator, Network::ConnectionStop& stop,
                                                 const ConnectLimits& limits)
{
    return ObtainSocket(url, -1, provider, authenticator, &stop, limits);
}

Network::Socket* DefaultSocketFactory::GetSocket(const std::string& url, int port, Proxy* provider,
                                                 WebAuthenticator* authenticator)
{
    return ObtainSocket(url, port, provider, authenticator, nullptr, ConnectLimits());
}

std::vector<ProxySetting> DefaultSocketFactory::RoutesFor(const URI& uri, Proxy* provider)
{
    const std::string hostText = uri.SerializeServerPart();
    Proxy& routing = provider != nullptr ? *provider : m_defaultProxy;
    std::vector<ProxySetting> routes =
        routing.GetProxyForHost(hostText, hostText + uri.SerializeRequestTarget(), routing);
    const std::string scheme = SchemeOf(uri);
    routes.erase(std::remove_if(routes.begin(), routes.end(), [&scheme](const ProxySetting& route)
                                { return !route.protocol.empty() && route.protocol != scheme; }),
                 routes.end());
    return routes;
}

bool DefaultSocketFactory::TakeIdle(const URI& uri, const std::vector<ProxySetting>& routes,
                                    Network::ConnectionStop* stop, Network::Socket*& socket)
{
    const int64_t now = CUtils::GetCurrentTimeMicro();
    // Stale idle connections of any target go at every lookup, so none lingers open. A
    // server may close an idle connection before the time it announced: such a one is
    // found by looking at the connection itself, not only at our own state.
    m_pool.erase(std::remove_if(m_pool.begin(), m_pool.end(),
                                [now](const PooledSocket& entry)
                                {
                                    return !entry.inUse && ((entry.expiresAt != 0 && entry.expiresAt < now) ||
                                                            !entry.socket->IsIdleUsable());
                                }),
                 m_pool.end());
    // A connection leads to a server, not to a path: any idle one to the same scheme,
    // server and port serves, when it goes the way this request may go (directly, or
    // through a proxy of its choices): a request routed directly never takes a proxy's
    // tunnel, and one routed through a proxy never bypasses it.
    for (PooledSocket& entry : m_pool)
    {
        if (entry.inUse || !SameServer(entry.uri, uri) ||
            std::none_of(routes.begin(), routes.end(),
                         [&entry](const ProxySetting& route) { return SameRoute(route, entry.route); }))
            continue;
        // Closed by a stop that has come: it stays idle until the next lookup drops it.
        if (stop != nullptr && !stop->Watch(entry.socket.get()))
            ThrowStopped();
        entry.inUse = 1;
        ++entry.useCount;
        socket = entry.socket.get();
        return true;
    }
    return false;
}

Network::Socket* DefaultSocketFactory::ObtainSocket(const std::string& url, int port, Proxy* provider,
                                                    WebAuthenticator* authenticator,
                                                    Network::ConnectionStop* stop, const ConnectLimits& limits)
{
    URI uri(url);
    if (port != -1)
        uri.SetHostPort(port);
    // Outside the pool lock: the first lookup for a host may run a PAC script.
    const std::vector<ProxySetting> routes = RoutesFor(uri, provider);
    MTUtils::LockedSection lock(m_poolLock);
    Network::Socket* idle = nullptr;
    if (TakeIdle(uri, routes, stop, idle))
        return idle;
    std::unique_ptr<Network::Socket> socket;
    ProxySetting taken;
    {
        // Slow connects do not hold up other lookups.
        MTUtils::UnlockedSection unlock(m_poolLock);
        socket = ConnectByRoutes(uri, routes, authenticator, stop, limits, taken);
    }
    PooledSocket entry;
    entry.socket = std::move(socket);
    entry.uri = uri;
    entry.route = taken;
    entry.inUse = 1;
    m_pool.push_back(std::move(entry));
    return m_pool.back().socket.get();
}

void DefaultSocketFactory::ReleaseSocket(Network::Socket* socket, int keepAliveSeconds)
{
    // Closed outside the lock: a TLS close may talk to the peer.
    std::vector<std::unique_ptr<Network::Socket>> discarded;
    MTUtils::LockedSection lock(m_poolLock);
    auto entry = std::find_if(m_pool.begin(), m_pool.end(),
                              [socket](const PooledSocket& item) { return item.socket.get() == socket; });
    if (entry != m_pool.end() && socket->IsConnected() && keepAliveSeconds > 0)
    {
        // A server's keep-alive time is its wish: the pool keeps a connection no longer than
        // its own limit.
        const int64_t now = CUtils::GetCurrentTimeMicro();
        entry->inUse = 0;
        entry->idleSince = now;
        entry->expiresAt = now + std::min(keepAliveSeconds, m_poolLimits.maxKeepAliveSeconds) * MicrosPerSecond;
        KeepWithinLimits(*entry, discarded);
    }
    else if (entry != m_pool.end())
    {
        discarded.push_back(std::move(entry->socket));
        m_pool.erase(entry);
    }
    else
    {
        discarded.emplace_back(socket);
    }
    MTUtils::UnlockedSection unlock(m_poolLock);
    discarded.clear();
}

void DefaultSocketFactory::KeepWithinLimits(const PooledSocket& released,
                                            std::vector<std::unique_ptr<Network::Socket>>& closed)
{
    const URI server = released.uri;
    const auto closeOldest = [&](const std::function<bool(const PooledSocket&)>& counted, int limit)
    {
        for (auto count = std::count_if(m_pool.begin(), m_pool.end(), counted); count > std::max(limit, 0); --count)
        {
            auto oldest = m_pool.end();
            for (auto entry = m_pool.begin(); entry != m_pool.end(); ++entry)
                if (counted(*entry) && (oldest == m_pool.end() || entry->idleSince < oldest->idleSince))
                    oldest = entry;
            closed.push_back(std::move(oldest->socket));
            m_pool.erase(oldest);
        }
    };
    closeOldest([&server](const PooledSocket& entry) { return !entry.inUse && SameServer(entry.uri, server); },
                m_poolLimits.maxIdlePerServer);
    closeOldest([](const PooledSocket& entry) { return !entry.inUse; }, m_poolLimits.maxIdle);
}

void DefaultSocketFactory::SetPoolLimits(const PoolLimits& limits)
{
    MTUtils::LockedSection lock(m_poolLock);
    m_poolLimits = limits;
}

PoolLimits DefaultSocketFactory::GetPoolLimits()
{
    MTUtils::LockedSection lock(m_poolLock);
    return m_poolLimits;
}

size_t DefaultSocketFactory::GetPoolSize()
{
    MTUtils::LockedSection lock(m_poolLock);
    return m_pool.size();
}

int DefaultSocketFactory::GetUseCount(const Network::Socket* socket)
{
    MTUtils::LockedSection lock(m_poolLock);
    for (const PooledSocket& entry : m_pool)
        if (entry.socket.get() == socket)
            return entry.useCount;
    return -1;
}

std::unique_ptr<Network::Socket> DefaultSocketFactory::ConnectThroughProxies(const URI& uri, Proxy* provider,
                                                                             WebAuthenticator* authenticator,
                                                                             Network::ConnectionStop* stop,
                                                                             const ConnectLimits& limits)
{
    ProxySetting taken;
    return ConnectByRoutes(uri, RoutesFor(uri, provider), authenticator, stop, limits, taken);
}

void DefaultSocketFactory::SetProxyRetryDelaySeconds(int seconds)
{
    std::lock_guard<std::mutex> lock(m_failedProxiesLock);
    m_proxyRetryDelaySeconds = std::max(seconds, 0);
    if (m_proxyRetryDelaySeconds == 0)
        m_failedProxies.clear();
}

namespace
{
// A proxy that says nothing when asked for one target may be waiting on that target alone (a
// server that is down behind it): its silence counts against the way to that target only,
// while a failed connect counts against the proxy whatever the target.
std::string SilenceKey(const std::string& choice, const std::string& target)
{
    return choice + " towards " + target;
}
} // namespace

std::vector<ProxySetting> DefaultSocketFactory::PassOverFailedProxies(const std::vector<ProxySetting>& routes,
                                                                      const std::string& target)
{
    std::vector<ProxySetting> ordered;
    std::vector<std::pair<ProxySetting, ProxyFailure>> failed;
    {
        std::lock_guard<std::mutex> lock(m_failedProxiesLock);
        const Clock::time_point now = Clock::now();
        for (auto entry = m_failedProxies.begin(); entry != m_failedProxies.end();)
            entry = entry->second.until <= now ? m_failedProxies.erase(entry) : std::next(entry);
        for (const ProxySetting& route : routes)
        {
            auto entry = m_failedProxies.find(ChoiceText(route));
            if (entry == m_failedProxies.end())
                entry = m_failedProxies.find(SilenceKey(ChoiceText(route), target));
            if (entry == m_failedProxies.end())
                ordered.push_back(route);
            else
                failed.emplace_back(route, entry->second.failure);
        }
    }
    for (const auto& route : failed)
    {
        KX_LOG_INFO("Proxy choice {0} goes last: {1} lately", ChoiceText(route.first),
                    route.second == ProxyFailure::Silence ? "it did not answer its tunnel request to " + target
                                                          : std::string("its connect failed"));
        ordered.push_back(route.first);
    }
    return ordered;
}

void DefaultSocketFactory::NoteProxyFailure(const ProxySetting& route, const std::string& target,
                                            ProxyFailure failure)
{
    std::lock_guard<std::mutex> lock(m_failedProxiesLock);
    const std::string choice = ChoiceText(route);
    if (failure == ProxyFailure::None)
    {
        m_failedProxies.erase(choice);
        m_failedProxies.erase(SilenceKey(choice, target));
    }
    else if (m_proxyRetryDelaySeconds > 0)
        m_failedProxies[failure == ProxyFailure::Silence ? SilenceKey(choice, target) : choice] = {
            Clock::now() + std::chrono::seconds(m_proxyRetryDelaySeconds), failure};
}

std::unique_ptr<Network::Socket>
DefaultSocketFactory::ConnectByRoutes(const URI& uri, const std::vector<ProxySetting>& given,
                                      WebAuthenticator* authenticator, Network::ConnectionStop* stop,
                                      const ConnectLimits& limits, ProxySetting& taken)
{
    int port = uri.GetPort();
    // Only HTTP is spoken, so nothing else is connected to.
    const std::string scheme = SchemeOf(uri);
    const std::string server = CUtils::WstringToStringUTF8(uri.GetServer());
    if (scheme != "http" && scheme != "https")
    {
        const std::string named = CUtils::WstringToStringUTF8(uri.GetProtocol());
        throw KXException(port == -1 ? "Unknown protocol: '" + named + "'. And no port specified"
                                     : "Unknown protocol: '" + named + "'");
    }
    // Nothing is connected to in place of an address that names no host: not ":80" for "[]",
    // not 127.0.0.1 for "[127.0.0.1]", directly or through a proxy.
    if (!uri.NamesHost())
        throw KXException(server.empty() ? std::string("The address names no server")
                                         : "The address's server \"" + server +
                                               "\" is no host: brackets hold an IPv6 address");
    if (port == -1)
        port = scheme == "https" ? DefaultHttpsPort : DefaultHttpPort;

    const std::string target =
        (server.find(':') != std::string::npos ? "[" + server + "]" : server) + ":" + std::to_string(port);
    std::vector<ProxySetting> routes = PassOverFailedProxies(given, target);
    ChoicesTried tried(target);
    // A list of thousands (a large PAC script's answer) costs what a short one does: the
    // choices beyond the cap, and those the bound leaves no time for, are skipped. The last
    // choice (DIRECT, as a rule) keeps its place: it is the list's way out.
    const size_t maxChoices = static_cast<size_t>(std::max(limits.maxProxyChoices, 0));
    if (maxChoices > 0 && routes.size() > maxChoices)
    {
        const size_t skipped = routes.size() - maxChoices;
        routes.erase(routes.begin() +
                         static_cast<std::ptrdiff_t>(maxChoices > 1 ? maxChoices - 1 : maxChoices),
                     routes.end() - (maxChoices > 1 ? 1 : 0));
        LogSkippedChoices(server, skipped, "past the number tried");
        tried.Skipped(skipped, "past the number tried");
    }
    const size_t count = routes.size();
    // The choices end at their own bound or at the connection's, whichever comes first; the
    // TLS handshake after them at the connection's.
    const Clock::time_point start = Clock::now();
    const int choicesMs = limits.ChoicesTimeoutMs();
    const int totalMs = std::max(limits.totalTimeoutMs, 0);
    const bool bounded = choicesMs > 0 || totalMs > 0;
    const Clock::time_point deadline =
        start + std::chrono::milliseconds(choicesMs > 0 && totalMs > 0 ? std::min(choicesMs, totalMs)
                                                                       : std::max(choicesMs, totalMs));
    AttemptSocket attempt(stop);
    // What a stop ended tells nothing of the proxy.
    const auto noteProxy = [this, stop, &target](const ProxySetting& route, ProxyFailure failure)
    {
        if (stop == nullptr || !stop->IsStopped())
            NoteProxyFailure(route, target, failure);
    };
    bool connected = false;
    int attempts = ProxyAttempts;
    // Each choice may take an equal share of what is left when its turn comes, so that every
    // later one (DIRECT, as a rule, is last) still has its turn within the bound.
    size_t shareOf = count;
    Clock::time_point shareEnd = deadline;
    for (size_t i = 0; i < count && !connected;)
    {
        const ProxySetting& route = routes[i];
        const int left = LeftMs(bounded, deadline);
        if (left == 0)
        {
            LogSkippedChoices(server, count - i, "out of time");
            tried.Skipped(count - i, "out of time");
            throw tried.Failure(ETIMEDOUT);
        }
        if (shareOf != i)
        {
            shareOf = i;
            const int share = left < 0 ? 0 : std::max(left / static_cast<int>(count - i), 1);
            shareEnd = Clock::now() + std::chrono::milliseconds(share);
        }
        Network::Socket& socket = attempt.Renew();
        socket.SetConnectTimeout(Within(limits.connectTimeoutMs, LeftMs(bounded, shareEnd)));
        try
        {
            --attempts;
            if (route.address.empty())
            {
                socket.Connect(server.c_str(), port);
                connected = true;
                taken = route;
                break;
            }
            std::string proxyHost;
            int proxyPort = -1;
            ProxyUtils::SplitProxyAddress(route.address, proxyHost, proxyPort);
            try
            {
                socket.Connect(proxyHost.c_str(), proxyPort);
            }
            catch (const KXException&)
            {
                noteProxy(route, ProxyFailure::Connect);
                throw;
            }
            WebAuthenticator* credentials = authenticator != nullptr ? authenticator : this;
            const int answerTimeout = Within(limits.proxyAnswerTimeoutMs, LeftMs(bounded, shareEnd));
            try
            {
                connected = route.socks ? OpenSocks5Tunnel(m_credentialsCache, socket, route, server, port,
                                                           credentials, answerTimeout)
                                        : OpenHttpTunnel(m_credentialsCache, socket, route, server, port,
                                                         credentials, answerTimeout);
            }
            catch (const Network::KXProxySilentException&)
            {
                // Silent within its share it would hold later requests to this target as
                // one that cannot be reached would: for this target it goes last too.
                noteProxy(route, ProxyFailure::Silence);
                throw;
            }
            catch (const KXException&)
            {
                // It answered (an error status, a refusal, its close): not passed over.
                noteProxy(route, ProxyFailure::None);
                throw;
            }
            noteProxy(route, ProxyFailure::None);
            if (connected)
                taken = route;
            else if (attempts < 0)
            {
                // New credentials kept coming and kept being refused: try the next choice.
                tried.Add(route, "Proxy authentization failed");
                attempts = ProxyAttempts;
                ++i;
            }
        }
        catch (const KXException& e)
        {
            attempt.Discard();
            // A stopped connect tries no other choice, and says it was stopped.
            if (stop != nullptr && stop->IsStopped())
                ThrowStopped();
            tried.Add(route, e.what());
            // One choice tried alone fails with its own error.
            if (i + 1 == count)
            {
                if (tried.Alone())
                    throw;
                throw tried.Failure(e.GetErrorCode());
            }
            if (LeftMs(bounded, deadline) == 0)
            {
                LogSkippedChoices(server, count - i - 1, "out of time");
                tried.Skipped(count - i - 1, "out of time");
                throw tried.Failure(e.GetErrorCode());
            }
            attempts = ProxyAttempts;
            ++i;
        }
    }
    if (!connected)
        throw KXIOException(ProxyAuthenticationFailedCode, "Proxy authentization failed");
    if (scheme == "https")
    {
        try
        {
            attempt.Get().SetHandshakeTimeout(Within(
                limits.handshakeTimeoutMs, LeftMs(totalMs > 0, start + std::chrono::milliseconds(totalMs))));
            // Host names go without case: the TLS name (SNI) in the lower case DNS uses.
            attempt.Get().PerformSSLHandshake(CUtils::ToLowerCase(server).c_str());
        }
        catch (const KXException&)
        {
            if (stop != nullptr && stop->IsStopped())
                ThrowStopped();
            throw;
        }
    }
    return attempt.Release();
}
