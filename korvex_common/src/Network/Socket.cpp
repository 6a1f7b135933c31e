#include "Network/Socket.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Network/PublicSuffixList.h"
#include "platform/CertificateStores.h"
#include "platform/DebugOutput.h"
#include "platform/NetworkTables.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/x509_crt.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace Network
{
struct Socket::TlsContext
{
    TlsContext()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&config);
        mbedtls_ctr_drbg_init(&random);
        mbedtls_entropy_init(&entropy);
        mbedtls_x509_crt_init(&ownCertificate);
        mbedtls_pk_init(&ownKey);
        mbedtls_ssl_cache_init(&sessionCache);
    }
    ~TlsContext()
    {
        mbedtls_x509_crt_free(&ownCertificate);
        mbedtls_pk_free(&ownKey);
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
        mbedtls_ssl_cache_free(&sessionCache);
    }
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_ctr_drbg_context random;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt ownCertificate;
    mbedtls_pk_context ownKey;
    mbedtls_ssl_cache_context sessionCache;
    // What a client connection's reads and writes go through: its handle, and the deadline
    // of the handshake under way (0 = none; each read then keeps its own time-out).
    struct ClientBio
    {
        mbedtls_net_context* net = nullptr;
        int64_t deadline = 0;
    } clientBio;
    // The address a client connected to by its literal (4 or 16 bytes; length 0 for a name),
    // which the server's certificate must name in an IP address entry.
    struct PeerAddress
    {
        unsigned char bytes[16] = {};
        size_t length = 0;
    } peerAddress;
    // The name a client connected to, when it was no address.
    std::string peerName;
};

namespace
{
const char* const SocketPersonalisation = "Network::Socket";
const char* const ServerPersonalisation = "SecureSocket_server";
// The accept loop looks at the socket's state this often, so a Close from another
// thread ends a waiting Accept within this time.
constexpr int AcceptPollMs = 1000;
// Bound on the TLS handshake of an accepted client until the server sets its own.
constexpr int DefaultHandshakeTimeoutMs = 30000;
constexpr size_t VerificationTextSize = 512;
// The largest TCP port.
constexpr int MaxPort = 65535;

bool IsRetry(int result)
{
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// mbedtls_net_send writes with write(), which raises SIGPIPE on a connection the peer
// has reset; this sends the same way without the signal.
int SendNoSignal(void* context, const unsigned char* data, size_t length)
{
    const int fd = static_cast<mbedtls_net_context*>(context)->fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// mbedtls_net_recv_timeout waits with select(), which cannot watch descriptors past
// FD_SETSIZE (a host with many open files has them); this waits with poll() instead and
// answers with the same results (0 = wait without limit).
int ReceiveWithTimeout(void* context, unsigned char* buffer, size_t length, uint32_t timeoutMs)
{
    const int fd = static_cast<mbedtls_net_context*>(context)->fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    pollfd peer = {fd, POLLIN, 0};
    const int ready = ::poll(&peer, 1, timeoutMs == 0 ? -1 : static_cast<int>(timeoutMs));
    if (ready == 0)
        return MBEDTLS_ERR_SSL_TIMEOUT;
    if (ready < 0)
        return errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    return mbedtls_net_recv(context, buffer, length);
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The deadline a bound of timeoutMs from now sets (0 = none for a bound of 0 or less).
int64_t DeadlineAfter(int timeoutMs)
{
    return timeoutMs > 0 ? NowMs() + timeoutMs : 0;
}

// Milliseconds left until the deadline (0 deadline = none, then -1 = wait without limit).
int RemainingMs(int64_t deadline)
{
    if (deadline == 0)
        return -1;
    const int64_t left = deadline - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

enum class ConnectResult
{
    Connected,
    Failed,
    TimedOut
};

int ClientSend(void* context, const unsigned char* data, size_t length)
{
    return SendNoSignal(static_cast<Socket::TlsContext::ClientBio*>(context)->net, data, length);
}

int ClientReceive(void* context, unsigned char* buffer, size_t length)
{
    return mbedtls_net_recv(static_cast<Socket::TlsContext::ClientBio*>(context)->net, buffer, length);
}

// A read that ends at the handshake's deadline however the peer spreads its bytes (a
// server that sends one byte now and then never lets a read's own time-out pass).
int ClientReceiveWithTimeout(void* context, unsigned char* buffer, size_t length, uint32_t timeoutMs)
{
    const auto* bio = static_cast<Socket::TlsContext::ClientBio*>(context);
    if (bio->deadline != 0)
    {
        const int left = RemainingMs(bio->deadline);
        if (left == 0)
            return MBEDTLS_ERR_SSL_TIMEOUT;
        if (timeoutMs == 0 || static_cast<uint32_t>(left) < timeoutMs)
            timeoutMs = static_cast<uint32_t>(left);
    }
    return ReceiveWithTimeout(bio->net, buffer, length, timeoutMs);
}

// A connect that does not block the thread, awaited with poll until the deadline: a
// shutdown of the socket from another thread ends the wait at once, and an unanswered SYN
// ends at the deadline instead of after the kernel's retries.
ConnectResult ConnectAndWait(int fd, const addrinfo& address, int64_t deadline)
{
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return ConnectResult::Connected;
    if (errno != EINPROGRESS && errno != EINTR)
        return ConnectResult::Failed;
    pollfd peer = {fd, POLLOUT, 0};
    int ready;
    do
        ready = ::poll(&peer, 1, RemainingMs(deadline));
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return ConnectResult::TimedOut;
    int error = 0;
    socklen_t length = sizeof error;
    return ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
               ? ConnectResult::Connected
               : ConnectResult::Failed;
}

// Descriptors of the library's sockets must not leak into programs that the host or the
// library starts.
void SetCloseOnExec(int fd)
{
    if (fd < 0)
        return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void DebugViewLine(const wchar_t* text)
{
    if (CKXLogger::IsLogToOutputDebugViewEnabled())
        DebugOutput::Write(text);
}

// The trust store shared by every TLS client of the process.
class TrustStore
{
public:
    static TrustStore& Get()
    {
        static TrustStore store;
        return store;
    }

    mbedtls_x509_crt* EnsureLoaded()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_loaded)
        {
            // "MY" holds the user's own certificates; they are not trust anchors.
            for (const char* storeName : {"CA", "ROOT"})
                for (const std::string& certificate : CertificateStores::ReadStore(storeName))
                    mbedtls_x509_crt_parse(&m_chain,
                                           reinterpret_cast<const unsigned char*>(certificate.data()),
                                           certificate.size());
            m_loaded = true;
        }
        return &m_chain;
    }

    void Free()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        mbedtls_x509_crt_free(&m_chain);
        mbedtls_x509_crt_init(&m_chain);
        m_loaded = false;
    }

private:
    TrustStore() { mbedtls_x509_crt_init(&m_chain); }
    ~TrustStore() { mbedtls_x509_crt_free(&m_chain); }

    std::mutex m_mutex;
    mbedtls_x509_crt m_chain;
    bool m_loaded = false;
};

// mbedtls_ssl_read answers 0 when the connection closed without the peer's close alert; only
// the alert ends a TLS stream (RFC 8446 6.1), so anything else is a cut connection: a
// failure, never the end of what the peer sent.
int CutWithoutCloseAlert(int result)
{
    return result == 0 ? MBEDTLS_ERR_SSL_CONN_EOF : result;
}

// An IP address literal ("127.0.0.1", "::1"; for IPv4 every form the resolver takes as a
// number): its bytes, or a length of 0 for a host name.
Socket::TlsContext::PeerAddress AddressLiteral(const char* host)
{
    Socket::TlsContext::PeerAddress address;
    in_addr four = {};
    if (::inet_pton(AF_INET6, host, address.bytes) == 1)
        address.length = 16;
    else if (::inet_aton(host, &four) != 0)
    {
        std::memcpy(address.bytes, &four.s_addr, 4);
        address.length = 4;
    }
    return address;
}

// The TLS library checks a server's name against its certificate's DNS names only: a server
// reached by its address must have that address among the certificate's IP address entries
// (iPAddress, RFC 5280 4.2.1.6), else the certificate does not name it (RFC 2818 3.1).
int VerifyAddressEntry(void* expected, mbedtls_x509_crt* certificate, int depth, uint32_t* flags)
{
    constexpr int IpAddressEntryTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
    if (depth != 0)
        return 0;
    const auto& address = *static_cast<const Socket::TlsContext::PeerAddress*>(expected);
    for (const mbedtls_x509_sequence* name = &certificate->subject_alt_names; name != nullptr; name = name->next)
    {
        if (name->buf.p != nullptr && name->buf.tag == IpAddressEntryTag && name->buf.len == address.length &&
            std::memcmp(name->buf.p, address.bytes, address.length) == 0)
            return 0;
    }
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
}

// Whether a DNS name of a certificate names the host, as the TLS library matches them (without
// case; "*." stands for one whole first label), except that a wildcard whose rest is a suffix
// registries hand out ("*.co.uk", "*.com") names nobody: it would stand for every site under it.
bool NamesHost(const std::string& entry, const std::string& host)
{
    if (CUtils::StringsEqualsCaseInsensitive(entry, host))
        return true;
    const size_t dot = host.find('.');
    if (entry.size() < 3 || entry.compare(0, 2, "*.") != 0 || dot == std::string::npos || dot == 0)
        return false;
    const std::string rest = host.substr(dot + 1);
    return CUtils::StringsEqualsCaseInsensitive(entry.substr(2), rest) &&
           !PublicSuffixList::IsRegistrySuffix(CUtils::ToLowerCase(rest));
}

// The TLS library takes any wildcard that matches the name; the server must be named by an
// entry that NamesHost takes: its DNS names, or without them the common names of its subject.
int VerifyNameEntry(void* expected, mbedtls_x509_crt* certificate, int depth, uint32_t* flags)
{
    constexpr int DnsNameEntryTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME;
    if (depth != 0 || (*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) != 0)
        return 0;
    const std::string& host = *static_cast<const std::string*>(expected);
    const auto names = [&](const mbedtls_x509_buf& buffer)
    { return buffer.p != nullptr && NamesHost(std::string(reinterpret_cast<const char*>(buffer.p), buffer.len), host); };
    bool named = false;
    if ((certificate->ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME) != 0)
    {
        for (const mbedtls_x509_sequence* name = &certificate->subject_alt_names; name != nullptr && !named;
             name = name->next)
            named = name->buf.tag == DnsNameEntryTag && names(name->buf);
    }
    else
    {
        for (const mbedtls_x509_name* name = &certificate->subject; name != nullptr && !named; name = name->next)
            named = MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &name->oid) == 0 && names(name->val);
    }
    if (!named)
        *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
}
} // namespace

int64_t SocketInputStream::Read(void* buffer, size_t count)
{
    return m_socket->Receive(static_cast<char*>(buffer), count, 0);
}

int64_t SocketInputStream::ReadTimeout(void* buffer, size_t count, int timeoutMs)
{
    return m_socket->Receive(static_cast<char*>(buffer), count, timeoutMs);
}

void SocketOutputStream::Write(const char* data, size_t count)
{
    m_socket->Send(data, count);
}

Socket::Socket() : m_net(new mbedtls_net_context), m_handshakeTimeoutMs(DefaultHandshakeTimeoutMs)
{
    mbedtls_net_init(m_net.get());
}

Socket::Socket(std::unique_ptr<mbedtls_net_context> client, std::unique_ptr<TlsContext> tls,
               std::shared_ptr<TlsContext> listeningTls)
    : m_net(std::move(client)), m_tls(std::move(tls)), m_listeningTls(std::move(listeningTls)),
      m_handshakeTimeoutMs(DefaultHandshakeTimeoutMs)
{
}

Socket::~Socket()
{
    Close();
}

int Socket::Fd() const
{
    return m_net ? m_net->fd : -1;
}

void Socket::ReadAddress(NetAddress& address, bool peer) const
{
    sockaddr_storage storage = {};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    const int result = peer ? getpeername(Fd(), raw, &length) : getsockname(Fd(), raw, &length);
    if (result != 0)
        throw KXIOException(errno, "Socket info failed");
    if (storage.ss_family == AF_INET6)
    {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        address = NetAddress(&in6->sin6_addr, NetAddress::IPv6, ntohs(in6->sin6_port));
    }
    else
    {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
        address = NetAddress(&in4->sin_addr, NetAddress::IPv4, ntohs(in4->sin_port));
    }
}

void Socket::Connect(const char* host, int port)
{
    // A Close from another thread ends the connect; the handle goes once Connect has left.
    BusyScope busy(*this);
    int state = StateInitial;
    if (!m_state.compare_exchange_strong(state, StateConnecting))
        throw KXIOException(21, "Socket is not in initial state");
    const std::string portText = std::to_string(port);
    const std::string failed = "Connect to " + std::string(host) + ":" + portText + " failed";
    // The system would take another port's number for one past the 16 bits of a port.
    if (port < 1 || port > MaxPort)
        throw KXSocketException(MBEDTLS_ERR_NET_BAD_INPUT_DATA, failed);
    const int result = ConnectToAny(host, portText.c_str(), DeadlineAfter(m_connectTimeoutMs));
    if (result == MBEDTLS_ERR_SSL_TIMEOUT)
        throw KXSocketException(result, "Connect to " + std::string(host) + ":" + portText + " timed out");
    if (result != 0)
        throw KXSocketException(result, failed);
    // Connected: the reads and writes that follow block (with their own time-outs).
    mbedtls_net_set_block(m_net.get());
    ReadAddress(m_remoteAddress, true);
    // The client sends a head and a body apart; do not let the second wait for an ACK.
    const int on = 1;
    setsockopt(Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    state = StateConnecting;
    if (!m_state.compare_exchange_strong(state, StateConnected))
        throw KXSocketException(MBEDTLS_ERR_NET_CONNECT_FAILED, failed); // closed meanwhile
}

int Socket::ConnectToAny(const char* host, const char* port, int64_t deadline)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    int result = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (const addrinfo* address = found; address != nullptr && m_state != StateClosed;
         address = address->ai_next)
    {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0)
        {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (!AdoptDescriptor(fd))
        {
            ::close(fd);
            return MBEDTLS_ERR_NET_CONNECT_FAILED;
        }
        const ConnectResult connected = ConnectAndWait(fd, *address, deadline);
        if (connected == ConnectResult::Connected && m_state != StateClosed)
            return 0;
        DropDescriptor();
        // The deadline bounds the connect as a whole, every address of the host included.
        if (connected == ConnectResult::TimedOut)
            return MBEDTLS_ERR_SSL_TIMEOUT;
        result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    return result;
}

bool Socket::AdoptDescriptor(int fd)
{
    // Under the lock Close takes: a Close either finds this handle to shut down or has
    // come first and is seen here.
    std::lock_guard<std::mutex> lock(m_closeMutex);
    if (m_state == StateClosed)
        return false;
    m_net->fd = fd;
    return true;
}

void Socket::DropDescriptor()
{
    std::lock_guard<std::mutex> lock(m_closeMutex);
    ::close(m_net->fd);
    m_net->fd = -1;
}

void Socket::CreateServer(int port, bool loopbackOnly)
{
    if (m_state != StateInitial)
        throw KXSocketException(0, "Socket is already used.");
    const std::string portText = std::to_string(port);
    if (port != 0 && NetworkTables::IsTcpPortListening(port))
    {
        mbedtls_net_free(m_net.get());
        mbedtls_net_init(m_net.get());
        throw KXSocketException(0, "Port " + portText + " is already in use");
    }
    int result = mbedtls_net_bind(m_net.get(), loopbackOnly ? "localhost" : nullptr, portText.c_str(),
                                  MBEDTLS_NET_PROTO_TCP);
    if (result != 0)
        throw KXSocketException(result, "Failed to bind socket on port " + portText);
    SetCloseOnExec(Fd());
    // The TLS library listens with a backlog of 10: a burst of connections (a browser
    // opening many at once) would see handshakes dropped and retried a second later.
    ::listen(Fd(), SOMAXCONN);
    result = mbedtls_net_set_nonblock(m_net.get());
    if (result != 0)
        throw KXSocketException(result, "Failed to set nonblocking server socket on port " + portText);
    ReadAddress(m_localAddress, false);
    m_state = StateListening;
}

Socket* Socket::Accept()
{
    return TakeConnection(true);
}

Socket* Socket::AcceptWaiting()
{
    return TakeConnection(false);
}

Socket* Socket::TakeConnection(bool wait)
{
    BusyScope busy(*this);
    if (m_state != StateListening && m_state != StateListeningSecure)
        throw KXSocketException(0, "Socket is not running server");
    std::unique_ptr<mbedtls_net_context> client(new mbedtls_net_context);
    mbedtls_net_init(client.get());
    unsigned char ip[16] = {};
    size_t ipLength = 0;
    for (;;)
    {
        const int result = mbedtls_net_accept(m_net.get(), client.get(), ip, sizeof ip, &ipLength);
        if (result == MBEDTLS_ERR_SSL_WANT_READ && !wait)
        {
            mbedtls_net_free(client.get());
            return nullptr;
        }
        if (result == MBEDTLS_ERR_SSL_WANT_READ && m_state != StateClosed)
        {
            // Wait for a connection instead of sleeping blind; still wakes once a second.
            pollfd listening = {Fd(), POLLIN, 0};
            ::poll(&listening, 1, AcceptPollMs);
            if (m_state != StateClosed)
                continue;
        }
        if (result != 0 || m_state == StateClosed)
        {
            mbedtls_net_free(client.get());
            throw KXSocketException(result, "Client accept failed");
        }
        break;
    }
    SetCloseOnExec(client->fd);
    // Accepted connections read with time-outs and retry would-block writes, as on the
    // listening socket.
    mbedtls_net_set_nonblock(client.get());
    const int on = 1;
    setsockopt(client->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::unique_ptr<TlsContext> tls;
    if (m_state == StateListeningSecure)
    {
        tls.reset(new TlsContext);
        int result = mbedtls_ctr_drbg_seed(&tls->random, mbedtls_entropy_func, &tls->entropy,
                                           reinterpret_cast<const unsigned char*>(SocketPersonalisation), 15);
        if (result == 0)
            result = mbedtls_ssl_setup(&tls->ssl, &m_tls->config);
        if (result != 0)
        {
            mbedtls_net_free(client.get());
            throw KXSocketException(result, "Failed to setup ssl");
        }
        if (m_deferHandshake)
            mbedtls_ssl_set_bio(&tls->ssl, client.get(), SendNoSignal, mbedtls_net_recv, nullptr);
        else
            HandshakeAccepted(*tls, *client);
    }
    const NetAddress::AddressType type = ipLength == 16 ? NetAddress::IPv6 : NetAddress::IPv4;
    std::shared_ptr<TlsContext> listeningTls = tls ? m_tls : nullptr;
    std::unique_ptr<Socket> accepted(new Socket(std::move(client), std::move(tls), std::move(listeningTls)));
    accepted->m_remoteAddress = NetAddress(ip, type, 0);
    accepted->ReadAddress(accepted->m_localAddress, false);
    accepted->m_state = accepted->m_tls ? StateSecured : StateConnected;
    accepted->m_handshakePending = accepted->m_tls && m_deferHandshake;
    return accepted.release();
}

void Socket::HandshakeAccepted(TlsContext& tls, mbedtls_net_context& client) const
{
    mbedtls_ssl_set_bio(&tls.ssl, &client, SendNoSignal, mbedtls_net_recv, nullptr);
    // A client that stays silent must not hold the accepting thread for longer than this.
    const int64_t deadline = m_handshakeTimeoutMs > 0 ? NowMs() + m_handshakeTimeoutMs : 0;
    for (;;)
    {
        int result = mbedtls_ssl_handshake(&tls.ssl);
        if (result == 0)
            return;
        if (IsRetry(result))
        {
            pollfd peer = {client.fd,
                           static_cast<short>(result == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
            const int remaining = RemainingMs(deadline);
            if (remaining != 0 && ::poll(&peer, 1, remaining) != 0)
                continue;
            result = MBEDTLS_ERR_SSL_TIMEOUT;
        }
        mbedtls_net_free(&client);
        throw KXSocketException(result, "Accepted client handshake failed");
    }
}

bool Socket::ContinueHandshake()
{
    BusyScope busy(*this);
    if (!m_handshakePending)
        return true;
    if (m_state != StateSecured)
        throw KXSocketException(0, "Accepted client handshake failed");
    for (;;)
    {
        const int result = mbedtls_ssl_handshake(&m_tls->ssl);
        if (result == 0)
        {
            m_handshakePending = false;
            return true;
        }
        if (result == MBEDTLS_ERR_SSL_WANT_READ)
            return false;
        // Our flight did not fit the send buffer: wait for room, as a Send does.
        if (result == MBEDTLS_ERR_SSL_WANT_WRITE && WaitReady(true, m_sendTimeoutMs > 0 ? m_sendTimeoutMs : -1) != 0)
            continue;
        Close();
        throw KXSocketException(result, "Accepted client handshake failed");
    }
}

Socket::BusyScope::BusyScope(Socket& socket) : m_socket(socket)
{
    std::lock_guard<std::mutex> lock(m_socket.m_closeMutex);
    ++m_socket.m_busyCalls;
}

Socket::BusyScope::~BusyScope()
{
    std::lock_guard<std::mutex> lock(m_socket.m_closeMutex);
    if (--m_socket.m_busyCalls == 0 && m_socket.m_releasePending)
        m_socket.ReleaseResources();
}

void Socket::ReleaseResources()
{
    m_releasePending = false;
    m_tls.reset(); // the connection state first: it points into the listening configuration
    m_listeningTls.reset();
    if (m_resetOnClose && m_net && m_net->fd >= 0)
    {
        // Closed here: freeing the context would end the connection (shutdown) first.
        ::close(m_net->fd);
        m_net->fd = -1;
    }
    mbedtls_net_free(m_net.get());
}

void Socket::Close()
{
    const int state = m_state.exchange(StateClosed);
    if (state == StateClosed)
        return;
    // Under the lock: a Connect changes the handle as it tries one address after another.
    std::lock_guard<std::mutex> lock(m_closeMutex);
    // Both directions: a Connect, Receive, Accept or handshake blocked on another thread
    // wakes up (a connect still waiting for the peer's answer is abandoned).
    const int fd = Fd();
    if (fd >= 0)
        ::shutdown(fd, m_resetOnClose ? SHUT_RD : SHUT_RDWR); // a reset sends no end (FIN)
    if (m_busyCalls > 0)
        m_releasePending = true;
    else
        ReleaseResources();
}

void Socket::Reset()
{
    {
        BusyScope busy(*this);
        if (!IsConnected())
            return;
        // Closed without lingering, the handle's close sends the reset.
        const linger immediate = {1, 0};
        ::setsockopt(Fd(), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
        m_resetOnClose = true;
    }
    Close();
}

int Socket::WaitReady(bool forWrite, int timeoutMs) const
{
    pollfd peer = {Fd(), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    return ::poll(&peer, 1, timeoutMs);
}

int64_t Socket::ReceiveSecure(char* buffer, size_t size, int timeoutMs)
{
    auto* data = reinterpret_cast<unsigned char*>(buffer);
    if (!m_listeningTls)
    {
        mbedtls_ssl_conf_read_timeout(&m_tls->config, static_cast<uint32_t>(timeoutMs));
        int result;
        do
            result = mbedtls_ssl_read(&m_tls->ssl, data, size);
        while (IsRetry(result));
        return CutWithoutCloseAlert(result);
    }
    // Accepted connections share the listening socket's configuration, so the time-out
    // is kept here, per connection, on the non-blocking socket.
    const int64_t deadline = timeoutMs > 0 ? NowMs() + timeoutMs : 0;
    for (;;)
    {
        const int result = mbedtls_ssl_read(&m_tls->ssl, data, size);
        if (!IsRetry(result))
            return CutWithoutCloseAlert(result);
        if (timeoutMs == NoWait)
            return MBEDTLS_ERR_SSL_TIMEOUT;
        const int remaining = RemainingMs(deadline);
        if (remaining == 0 || WaitReady(result == MBEDTLS_ERR_SSL_WANT_WRITE, remaining) == 0)
            return MBEDTLS_ERR_SSL_TIMEOUT;
    }
}

int64_t Socket::Receive(char* buffer, size_t size, int timeoutMs)
{
    BusyScope busy(*this);
    const int state = m_state;
    int64_t result;
    if (state == StateClosed)
        result = m_peerEnded ? 0 : ReceiveStopped;
    else if (state != StateConnected && state != StateSecured)
        throw KXSocketException(0, "Receive, socket is in invalid state");
    else if (size == 0)
        result = 0;
    else if (!m_unread.empty())
    {
        result = static_cast<int64_t>(std::min(size, m_unread.size()));
        m_unread.copy(buffer, static_cast<size_t>(result));
        m_unread.erase(0, static_cast<size_t>(result));
    }
    else if (state == StateSecured)
        result = ReceiveSecure(buffer, size, timeoutMs);
    else if (timeoutMs == NoWait)
    {
        result = mbedtls_net_recv(m_net.get(), reinterpret_cast<unsigned char*>(buffer), size);
        if (IsRetry(static_cast<int>(result)))
            result = MBEDTLS_ERR_SSL_TIMEOUT;
    }
    else
    {
        do
            result = ReceiveWithTimeout(m_net.get(), reinterpret_cast<unsigned char*>(buffer), size,
                                        static_cast<uint32_t>(timeoutMs));
        while (IsRetry(static_cast<int>(result)));
    }
    // A Close from another thread wakes the wait as if the peer had closed (the system
    // reports the end of the stream): that is our stop, not the peer's end.
    if (result <= 0 && state != StateClosed && m_state == StateClosed)
        result = ReceiveStopped;
    if (result == MBEDTLS_ERR_SSL_TIMEOUT)
        return ReceiveTimedOut;
    if (result < 0 && result != ReceiveStopped)
    {
        // The peer's close alert ends what it sent: later reads see that end again.
        m_peerEnded = result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
        Close();
        if (m_peerEnded)
            result = 0;
    }
    if (result < 1)
    {
        if (size > 0)
            buffer[0] = '\0';
    }
    else if (static_cast<size_t>(result) < size)
    {
        buffer[result] = '\0';
    }
    return result;
}

void Socket::Unread(const std::string& bytes)
{
    if (!bytes.empty())
        m_unread.insert(0, bytes);
}

bool Socket::WaitReadable(int timeoutMs)
{
    BusyScope busy(*this);
    if (!m_unread.empty())
        return true;
    // A TLS record read whole may hold more than the last read took.
    if (m_state == StateSecured && mbedtls_ssl_get_bytes_avail(&m_tls->ssl) > 0)
        return true;
    return IsConnected() && WaitReady(false, timeoutMs) > 0;
}

void Socket::ShutdownOutput()
{
    BusyScope busy(*this);
    if (IsConnected())
        ::shutdown(Fd(), SHUT_WR);
}

std::string Socket::TakeUnread()
{
    std::string bytes;
    bytes.swap(m_unread);
    return bytes;
}

bool Socket::IsIdleUsable()
{
    BusyScope busy(*this);
    if (!IsConnected() || !m_unread.empty())
        return false;
    pollfd peer = {Fd(), POLLIN, 0};
    const int ready = ::poll(&peer, 1, 0);
    if (ready == 0)
        return true;
    if (ready < 0)
        return errno == EINTR;
    // Readable while idle: the peer closed (0 bytes), the connection failed (an error), or
    // something arrived unasked (for TLS typically the close alert before the close).
    char byte;
    const ssize_t peeked = ::recv(Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

bool Socket::IsPeerClosed()
{
    BusyScope busy(*this);
    if (!IsConnected())
        return true;
    pollfd peer = {Fd(), POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) <= 0)
        return false;
    return (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int Socket::SendSome(const char* data, size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (m_state == StateSecured)
        return mbedtls_ssl_write(&m_tls->ssl, bytes, length);
    return SendNoSignal(m_net.get(), bytes, length);
}

void Socket::Send(const char* data, size_t length)
{
    BusyScope busy(*this);
    const int state = m_state;
    if (state != StateConnected && state != StateSecured)
        throw KXSocketException(0, "Send, socket is in invalid state");
    const bool secure = state == StateSecured;
    while (length > 0)
    {
        const int result = SendSome(data, length);
        if (result > 0)
        {
            data += result;
            length -= static_cast<size_t>(result);
            continue;
        }
        if (IsRetry(result))
        {
            const int timeout = m_sendTimeoutMs > 0 ? m_sendTimeoutMs : -1;
            if (WaitReady(result == MBEDTLS_ERR_SSL_WANT_WRITE, timeout) != 0)
                continue;
            Close();
            DebugViewLine(L"Warning - Socket Send timed out");
            throw KXSocketException(MBEDTLS_ERR_SSL_TIMEOUT, "Send timed out");
        }
        Close();
        DebugViewLine(secure ? L"Warning - SSL Socket Send failed" : L"Warning - Socket Send failed");
        throw KXSocketException(result, secure ? "SSL send failed" : "Send failed");
    }
}

InputStream& Socket::GetInputStream()
{
    if (!m_input)
        m_input.reset(new SocketInputStream(this));
    return *m_input;
}

OutputStream& Socket::GetOutputStream()
{
    if (!m_output)
        m_output.reset(new SocketOutputStream(this));
    return *m_output;
}

// ---- TLS ------------------------------------------------------------------------------

void Socket::CreateTlsContext()
{
    TrustStore::Get().EnsureLoaded();
    if (m_tls)
        throw KXSocketException(0, "SSL is already initialized");
    m_tls.reset(new TlsContext);
    const int result =
        mbedtls_ctr_drbg_seed(&m_tls->random, mbedtls_entropy_func, &m_tls->entropy,
                              reinterpret_cast<const unsigned char*>(SocketPersonalisation), 15);
    if (result != 0)
    {
        m_state = StateTlsFailed;
        throw KXSocketException(result, "SSL Entropy seed initialization failure");
    }
}

void Socket::PerformSSLHandshake(const char* hostName)
{
    // A Close from another thread (the client giving up) ends a waiting handshake; the
    // TLS context stays valid until the handshake has left.
    BusyScope busy(*this);
    if (m_tls)
        throw KXSocketException(0, "SSL is already initialized");
    if (m_state != StateConnected)
        throw KXIOException(0, "Socket is not connected client");
    CreateTlsContext();
    auto fail = [this](int result, const char* message)
    {
        int state = StateConnected;
        m_state.compare_exchange_strong(state, StateTlsFailed); // a closed socket stays closed
        throw KXSocketException(result, message);
    };
    int result = mbedtls_ssl_config_defaults(&m_tls->config, MBEDTLS_SSL_IS_CLIENT,
                                             MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0)
        fail(result, "mbedtls set config failed");
    mbedtls_ssl_conf_authmode(&m_tls->config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&m_tls->config, TrustStore::Get().EnsureLoaded(), nullptr);
    mbedtls_ssl_conf_rng(&m_tls->config, mbedtls_ctr_drbg_random, &m_tls->random);
    result = mbedtls_ssl_setup(&m_tls->ssl, &m_tls->config);
    if (result != 0)
        fail(result, "mbedtls set setup failed");
    // A server named by its address gets no SNI (RFC 6066 3 allows host names only) and is
    // matched against its certificate's IP address entries.
    m_tls->peerAddress = AddressLiteral(hostName);
    if (m_tls->peerAddress.length > 0)
    {
        mbedtls_ssl_conf_verify(&m_tls->config, VerifyAddressEntry, &m_tls->peerAddress);
    }
    else
    {
        m_tls->peerName = hostName;
        mbedtls_ssl_conf_verify(&m_tls->config, VerifyNameEntry, &m_tls->peerName);
        result = mbedtls_ssl_set_hostname(&m_tls->ssl, hostName);
        if (result != 0)
            fail(result, "mbedtls set hostname failed");
    }
    // A server that accepts and never answers, or answers a byte now and then, must not
    // hold the caller for ever: the handshake as a whole ends at its deadline.
    m_tls->clientBio.net = m_net.get();
    m_tls->clientBio.deadline = DeadlineAfter(m_handshakeTimeoutMs);
    mbedtls_ssl_set_bio(&m_tls->ssl, &m_tls->clientBio, ClientSend, ClientReceive, ClientReceiveWithTimeout);
    mbedtls_ssl_conf_read_timeout(&m_tls->config, 0);
    do
        result = mbedtls_ssl_handshake(&m_tls->ssl);
    while (IsRetry(result));
    m_tls->clientBio.deadline = 0;
    if (result != 0)
        fail(result, "mbedtls handshake failed");
    const uint32_t flags = mbedtls_ssl_get_verify_result(&m_tls->ssl);
    if (flags != 0)
    {
        char text[VerificationTextSize] = {};
        mbedtls_x509_crt_verify_info(text, sizeof text, "mbedtls verification failed: ", flags);
        fail(static_cast<int>(flags), text);
    }
    int state = StateConnected;
    if (!m_state.compare_exchange_strong(state, StateSecured))
        throw KXSocketException(0, "mbedtls handshake failed"); // closed meanwhile
}

int Socket::GetVerificationInfo(char* buffer, size_t size)
{
    if (m_state != StateSecured)
        throw KXIOException(0, "Socket is not connected and secured");
    const uint32_t flags = mbedtls_ssl_get_verify_result(&m_tls->ssl);
    if (size > 0)
        buffer[0] = '\0';
    if (flags != 0 && size > 0)
        mbedtls_x509_crt_verify_info(buffer, size, "", flags);
    return static_cast<int>(flags);
}

void Socket::CreateSecureServer(int port, bool loopbackOnly, const void* certificate, int certificateLength,
                                const void* chain, int chainLength, const void* key, int keyLength)
{
    if (!m_tls)
    {
        CreateTlsContext();
        int result =
            mbedtls_x509_crt_parse(&m_tls->ownCertificate, static_cast<const unsigned char*>(certificate),
                                   static_cast<size_t>(certificateLength > 0 ? certificateLength : 0));
        if (result != 0)
            throw KXSocketException(result, "failed to parse server cert mbedtls_x509_crt_parse");
        // A server without intermediate certificates passes no chain.
        if (chain && chainLength > 0)
        {
            result = mbedtls_x509_crt_parse(&m_tls->ownCertificate, static_cast<const unsigned char*>(chain),
                                            static_cast<size_t>(chainLength));
            if (result != 0)
                throw KXSocketException(result, "failed to parse server pem cert mbedtls_x509_crt_parse");
        }
        result = mbedtls_pk_parse_key(&m_tls->ownKey, static_cast<const unsigned char*>(key),
                                      static_cast<size_t>(keyLength > 0 ? keyLength : 0), nullptr, 0);
        if (result != 0)
            throw KXSocketException(result, "failed to parse server key mbedtls_pk_parse_key");
    }
    CreateServer(port, loopbackOnly);

    TlsContext& tls = *m_tls;
    mbedtls_ctr_drbg_free(&tls.random);
    mbedtls_ctr_drbg_init(&tls.random);
    int result = mbedtls_ctr_drbg_seed(&tls.random, mbedtls_entropy_func, &tls.entropy,
                                       reinterpret_cast<const unsigned char*>(ServerPersonalisation), 19);
    if (result != 0)
        throw KXSocketException(result, "Failed to seed rng");
    result = mbedtls_ssl_config_defaults(&tls.config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0)
        throw KXSocketException(result, "Failed to config defaults");
    mbedtls_ssl_conf_rng(&tls.config, mbedtls_ctr_drbg_random, &tls.random);
    mbedtls_ssl_conf_session_cache(&tls.config, &tls.sessionCache, mbedtls_ssl_cache_get,
                                   mbedtls_ssl_cache_set);
    mbedtls_ssl_conf_ca_chain(&tls.config, tls.ownCertificate.next, nullptr);
    result = mbedtls_ssl_conf_own_cert(&tls.config, &tls.ownCertificate, &tls.ownKey);
    if (result != 0)
        throw KXSocketException(result, "Failed to config own cert");
    result = mbedtls_ssl_setup(&tls.ssl, &tls.config);
    if (result != 0)
        throw KXSocketException(result, "Failed to setup ssl");
    m_state = StateListeningSecure;
}

void Socket::Cleanup()
{
    TrustStore::Get().Free();
}
} // namespace Network
