#pragma once
// Where every outgoing HTTP(S) connection of the library comes from: the process-wide
// factory keeps finished connections alive for reuse and opens new ones through the
// proxy choices for the target, with the TLS handshake for https.

#include "KXExport.h"
#include "MTUtils.h"
#include "Network/ConnectLimits.h"
#include "Network/Proxy.h"
#include "Network/ProxyCredentials.h"
#include "Network/URI.h"
#include "Network/WebAuthenticator.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Network
{
class ConnectionStop;
class Socket;
} // namespace Network

class KX_EXPORT SocketFactory
{
public:
    virtual ~SocketFactory() = default;

    // A connected (and for https secured) socket for the target URL (UTF-8); port -1
    // takes the port from the URL. provider: the proxy configuration to route by (null =
    // the factory's own); authenticator: proxy credentials (null = the factory's own).
    // The socket stays the factory's: hand it back with ReleaseSocket, never delete it.
    virtual Network::Socket* GetSocket(const std::string& url, int port, Proxy* provider,
                                       WebAuthenticator* authenticator) = 0;
    virtual Network::Socket* GetSocket(const std::string& url, Proxy* provider,
                                       WebAuthenticator* authenticator) = 0;
    // The same within the limits, and ended at once by the stop wherever it waits (the
    // connect, a proxy's answers, the TLS handshake): the stop watches every socket made for
    // it, and the one returned stays watched (Forget it before handing it back). Once
    // stopped it throws.
    virtual Network::Socket* GetSocket(const std::string& url, Proxy* provider, WebAuthenticator* authenticator,
                                       Network::ConnectionStop& stop, const ConnectLimits& limits) = 0;
    // Keeps the socket for keepAliveSeconds for the next request to the same target; 0
    // or less, or a socket no longer connected, closes it.
    virtual void ReleaseSocket(Network::Socket* socket, int keepAliveSeconds) = 0;
    // The factory's default proxy configuration.
    virtual Proxy& GetProxy() = 0;

    // The process-wide factory.
    static SocketFactory& GetDefault();
};

// A connection of the pool.
struct PooledSocket
{
    std::unique_ptr<Network::Socket> socket;
    URI uri;               // the target as requested, port applied
    ProxySetting route;    // how it leads there: direct (no address) or through which proxy
    int32_t inUse = 0;     // handed out and not yet released
    int64_t expiresAt = 0; // end of the keep-alive time, microseconds (GetCurrentTimeMicro)
    int32_t useCount = 0;  // times handed out again after it was made
    int64_t idleSince = 0; // when it was last handed back, microseconds
};

// What the pool keeps open between requests: idle connections to one server (scheme, host
// and port) and in all, the oldest idle one closed first beyond either; and the longest a
// server's keep-alive time may hold one, whatever the server announces.
struct KX_EXPORT PoolLimits
{
    static constexpr int DefaultMaxIdlePerServer = 6;
    static constexpr int DefaultMaxIdle = 32;
    static constexpr int DefaultMaxKeepAliveSeconds = 60;

    int maxIdlePerServer = DefaultMaxIdlePerServer;
    int maxIdle = DefaultMaxIdle;
    int maxKeepAliveSeconds = DefaultMaxKeepAliveSeconds;
};

// Its own authenticator supplies no credentials: without one from the caller, a proxy
// gets only what the credentials cache already holds.
class KX_EXPORT DefaultSocketFactory : public SocketFactory, public WebAuthenticator
{
public:
    // A proxy whose connect failed, or that took the connection and did not answer a tunnel
    // request within its share of the bound, is tried only after the other choices for this
    // long, as browsers do: later requests do not wait for it again before their turn comes.
    // One that answers (an error status, 407) keeps its place.
    static constexpr int DefaultProxyRetryDelaySeconds = 300;

    DefaultSocketFactory();
    ~DefaultSocketFactory() override;
    DefaultSocketFactory(const DefaultSocketFactory&) = delete;
    DefaultSocketFactory& operator=(const DefaultSocketFactory&) = delete;

    Network::Socket* GetSocket(const std::string& url, int port, Proxy* provider,
                               WebAuthenticator* authenticator) override;
    Network::Socket* GetSocket(const std::string& url, Proxy* provider,
                               WebAuthenticator* authenticator) override;
    Network::Socket* GetSocket(const std::string& url, Proxy* provider, WebAuthenticator* authenticator,
                               Network::ConnectionStop& stop, const ConnectLimits& limits) override;
    void ReleaseSocket(Network::Socket* socket, int keepAliveSeconds) override;
    Proxy& GetProxy() override;

    bool GetCredentialsForRealm(const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                TLastError lastError, std::wstring& user, std::wstring& password) override;

    // Opens a new connection for the target through the proxy choices; throws when none
    // of them leads to it, or once the stop (when given) has come.
    std::unique_ptr<Network::Socket> ConnectThroughProxies(const URI& uri, Proxy* provider,
                                                           WebAuthenticator* authenticator,
                                                           Network::ConnectionStop* stop = nullptr,
                                                           const ConnectLimits& limits = ConnectLimits());

    // The credentials of proxies and protected resources, shared with the browser process.
    ProxyCredentialsCache& GetCredentialsCache() { return m_credentialsCache; }

    void SetPoolLimits(const PoolLimits& limits);
    PoolLimits GetPoolLimits();
    // How long a proxy that failed to connect or to answer is passed over
    // (DefaultProxyRetryDelaySeconds unless set; 0: never).
    void SetProxyRetryDelaySeconds(int seconds);

    // Idle and in-use connections, and how often the one for this socket was reused
    // (-1 when the pool does not hold it).
    size_t GetPoolSize();
    int GetUseCount(const Network::Socket* socket);

private:
    Network::Socket* ObtainSocket(const std::string& url, int port, Proxy* provider,
                                  WebAuthenticator* authenticator, Network::ConnectionStop* stop,
                                  const ConnectLimits& limits);
    // The choices for the target that apply to its scheme, in order.
    std::vector<ProxySetting> RoutesFor(const URI& uri, Proxy* provider);
    // An idle connection to the target made through one of the routes.
    bool TakeIdle(const URI& uri, const std::vector<ProxySetting>& routes, Network::ConnectionStop* stop,
                  Network::Socket*& socket);
    // Tries the routes in order; `taken` receives the one that led to the target.
    std::unique_ptr<Network::Socket> ConnectByRoutes(const URI& uri, const std::vector<ProxySetting>& routes,
                                                     WebAuthenticator* authenticator,
                                                     Network::ConnectionStop* stop, const ConnectLimits& limits,
                                                     ProxySetting& taken);

    // How an attempt through a proxy ended, as far as its place among the choices goes.
    enum class ProxyFailure
    {
        None,    // it answered the tunnel request, whatever the answer
        Connect, // the connect to it failed
        Silence  // it took the connection and said nothing within its share
    };
    // The routes to the target ("host:port") in the order they are tried: those through a
    // proxy that failed to connect lately, or that said nothing lately when asked for this
    // target, go after the others, in their own order.
    std::vector<ProxySetting> PassOverFailedProxies(const std::vector<ProxySetting>& routes,
                                                    const std::string& target);
    // Remembers how the attempt through the route's proxy to the target ended.
    void NoteProxyFailure(const ProxySetting& route, const std::string& target, ProxyFailure failure);

    // Closes the idle connections beyond the limits, the oldest first: those to the server
    // of `released`, then those in all. The sockets go to `closed`, to be deleted outside
    // the pool lock.
    void KeepWithinLimits(const PooledSocket& released, std::vector<std::unique_ptr<Network::Socket>>& closed);

    MTUtils::Mutex m_poolLock;
    std::vector<PooledSocket> m_pool;
    PoolLimits m_poolLimits;
    Proxy m_defaultProxy;
    ProxyCredentialsCache m_credentialsCache;
    // Proxies that failed, by their choice text (a connect failure) or by their choice text
    // and the target they were silent towards: until when they are passed over, and why.
    struct FailedProxy
    {
        std::chrono::steady_clock::time_point until;
        ProxyFailure failure;
    };
    std::mutex m_failedProxiesLock;
    std::map<std::string, FailedProxy> m_failedProxies;
    int m_proxyRetryDelaySeconds = DefaultProxyRetryDelaySeconds;
};
