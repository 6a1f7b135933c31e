#include "Network/ProxyTunnel.h"

#include "Exceptions.h"
#include "Network/HTTPHeaders.h"
#include "Network/HTTPInputStream.h"
#include "Network/NetAddress.h"
#include "Network/NetworkExceptions.h"
#include "Network/Proxy.h"
#include "Network/Socket.h"
#include "streams/InputStream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace
{
constexpr int StatusOk = 200;
constexpr int StatusProxyAuthenticationRequired = 407;
constexpr unsigned char SocksVersion = 5;
constexpr unsigned char SocksAuthVersion = 1;
constexpr unsigned char SocksNoAuthentication = 0;
constexpr unsigned char SocksUserPassword = 2;
constexpr unsigned char SocksConnect = 1;
constexpr unsigned char SocksIPv4Address = 1;
constexpr unsigned char SocksDomainName = 3;
constexpr unsigned char SocksIPv6Address = 4;
// RFC 1928: VER REP RSV ATYP, then the bound address (by its type) and port.
constexpr size_t Socks5ReplyHeadSize = 4;
constexpr size_t Socks5PortSize = 2;
constexpr size_t IPv4AddressSize = 4;
constexpr size_t IPv6AddressSize = 16;
// Room for the longest piece of a reply: a bound name of 255 bytes and the port.
constexpr size_t Socks5ReplyBufferSize = 255 + Socks5PortSize;

const char* const SocksReplyTexts[] = {
    nullptr,
    "General failure",
    "Connection not allowed by ruleset",
    "Network unreachable",
    "Host unreachable",
    "Connection refused by destination host",
    "TTL expired",
    "Command not supported / protocol error",
    "Address type not supported",
};

// The cache key: the proxy's address text as written in the setting.
std::wstring ResourceKey(const ProxySetting& setting)
{
    return std::wstring(setting.address.begin(), setting.address.end());
}

[[noreturn]] void Fail(const std::string& message, int code = 0)
{
    throw KXIOException(code, message.c_str());
}

using Clock = std::chrono::steady_clock;

// The deadline of a bound (none for 0 or less).
Clock::time_point DeadlineAfter(int timeoutMs)
{
    return timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point::max();
}

// Milliseconds left until the deadline, at most `cap`; 0 once it has passed.
int LeftMs(Clock::time_point deadline, int cap)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, cap));
}

// The waits of one SOCKS5 exchange: each for the proxy within the reply time-out, all
// of them within the exchange's bound (neither when the caller sets no bound).
struct Socks5Waits
{
    explicit Socks5Waits(int boundMs)
        : deadline(DeadlineAfter(boundMs)), replyMs(boundMs > 0 ? Socks5ReplyTimeoutMs : std::numeric_limits<int>::max())
    {
    }
    Clock::time_point deadline;
    int replyMs;
};

// Exactly `count` bytes of a SOCKS5 reply, however the proxy splits them, and never a byte
// more (what follows a reply belongs to the tunnel). A proxy that closes, fails or takes
// longer than the waits allow throws the failure message (as its silence when it took
// longer).
void ReceiveExactly(Network::Socket& socket, unsigned char* buffer, size_t count, const Socks5Waits& waits,
                    const char* failure)
{
    for (size_t received = 0; received < count;)
    {
        const int left = LeftMs(waits.deadline, waits.replyMs);
        const int64_t result =
            left == 0 ? Network::Socket::ReceiveTimedOut
                      : socket.Receive(reinterpret_cast<char*>(buffer) + received, count - received, left);
        if (result == Network::Socket::ReceiveTimedOut)
            throw Network::KXProxySilentException(0, failure);
        if (result < 1)
            Fail(failure);
        received += static_cast<size_t>(result);
    }
}

// The address type and bytes of a target written as an address literal; false for a name.
bool AddressLiteral(const std::string& host, unsigned char& type, std::string& bytes)
{
    const Network::NetAddress address = Network::NetAddress::FromLiteral(host);
    if (!address.IsValid())
        return false;
    const bool six = address.GetType() == Network::NetAddress::IPv6;
    type = six ? SocksIPv6Address : SocksIPv4Address;
    bytes.assign(reinterpret_cast<const char*>(address.GetBytes()), six ? IPv6AddressSize : IPv4AddressSize);
    return true;
}

void SendBytes(Network::Socket& socket, const std::string& bytes)
{
    socket.Send(bytes.data(), bytes.size());
}

// Sends bytes that carry credentials and wipes them, also when the send fails.
void SendSecretBytes(Network::Socket& socket, std::string& bytes)
{
    try
    {
        SendBytes(socket, bytes);
    }
    catch (...)
    {
        WipeString(bytes);
        throw;
    }
    WipeString(bytes);
}

// Hands the socket's bytes over one at a time, so that reading the proxy's answer head
// never takes bytes of the tunnel behind it (a target that speaks first). Every read waits
// only until one deadline for the whole head, however the proxy spreads its bytes; past it
// a read reports the socket's time-out.
class ByteByByteInputStream : public InputStream
{
public:
    ByteByByteInputStream(InputStream& source, Clock::time_point deadline) : m_source(source), m_deadline(deadline)
    {
    }
    int64_t Read(void* buffer, size_t count) override { return ReadTimeout(buffer, count, 0); }
    int64_t ReadTimeout(void* buffer, size_t count, int) override
    {
        const int left = LeftMs(m_deadline, std::numeric_limits<int>::max());
        const int64_t result = left == 0 ? Network::Socket::ReceiveTimedOut
                                         : m_source.ReadTimeout(buffer, count > 0 ? 1 : 0, left);
        m_timedOut = m_timedOut || result == Network::Socket::ReceiveTimedOut;
        return result;
    }
    // Whether a read ended at the deadline (the proxy had not sent the whole head by then).
    bool TimedOut() const { return m_timedOut; }

private:
    InputStream& m_source;
    Clock::time_point m_deadline;
    bool m_timedOut = false;
};
} // namespace

bool OpenHttpTunnel(ProxyCredentialsCache& cache, Network::Socket& socket, const ProxySetting& setting,
                    const std::string& targetHost, int targetPort, WebAuthenticator* authenticator,
                    int answerTimeoutMs)
{
    const std::wstring key = ResourceKey(setting);
    // An IPv6 address goes in brackets, so its port stays apart.
    const std::string host = targetHost.find(':') != std::string::npos ? "[" + targetHost + "]" : targetHost;
    const std::string target = host + ":" + std::to_string(targetPort);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
    HTTPHeaders fields;
    fields.SetHeader("Host", target);
    fields.SetHeader("Proxy-Connection", "keep-alive");
    // Cached, unrefused credentials go out at once.
    AddProxyAuthorization(cache, authenticator, key, ProxyAuthScheme::CacheOnly, std::wstring(), fields);
    fields.Serialize(request);
    request += "\r\n";
    SendSecretBytes(socket, request);

    // A silent proxy ends in the head reader's time-out error, thrown as its silence.
    ByteByByteInputStream source(socket.GetInputStream(), DeadlineAfter(answerTimeoutMs));
    HTTPInputStream stream(&source, "GET");
    const HTTPHeaders* head = nullptr;
    try
    {
        head = stream.ReadHeaders();
    }
    catch (const KXException& e)
    {
        if (source.TimedOut())
            throw Network::KXProxySilentException(e.GetErrorCode(), e.what());
        throw;
    }
    const int status = head->GetStatusCode();
    if (status == StatusProxyAuthenticationRequired)
    {
        MarkCredentialsRefused(cache, key);
        // New credentials travel through the cache to the next connection.
        HTTPHeaders answer = *head;
        if (HandleProxyAuthenticate(cache, authenticator, key, head->GetHeader("Proxy-Authenticate"), answer))
            return false;
        throw Network::KXHTTPException(StatusProxyAuthenticationRequired,
                                       "Proxy authentication is required. Valid credentials not provided.",
                                       head->GetReasonPhrase());
    }
    if (status == StatusOk)
        return true;
    throw Network::KXHTTPException(status, "Failed to establish CONNECT tunel connection",
                                   head->GetReasonPhrase());
}

bool BuildSocks5UserPassRequest(ProxyCredentialsCache& cache, WebAuthenticator* authenticator,
                                const std::wstring& resource, int method, std::string& bytes)
{
    if (method != SocksUserPassword)
        Fail("Unsupported proxy server required authentication method");
    int scheme = ProxyAuthScheme::Socks5UserPass;
    std::string user, password;
    bool usable = GetCachedCredentialsForRealm(cache, authenticator, scheme, resource, true, std::wstring(),
                                               user, password);
    // An entry stored for another scheme may not fit the one-byte length fields.
    usable = usable && user.size() <= Socks5MaxHostLength && password.size() <= Socks5MaxHostLength;
    if (usable)
    {
        WipeString(bytes);
        bytes.reserve(3 + user.size() + password.size());
        bytes += static_cast<char>(SocksAuthVersion);
        bytes += static_cast<char>(user.size());
        bytes += user;
        bytes += static_cast<char>(password.size());
        bytes += password;
    }
    WipeString(user);
    WipeString(password);
    return usable;
}

bool OpenSocks5Tunnel(ProxyCredentialsCache& cache, Network::Socket& socket, const ProxySetting& setting,
                      const std::string& targetHost, int targetPort, WebAuthenticator* authenticator,
                      int answerTimeoutMs)
{
    unsigned char addressType = SocksDomainName;
    std::string address;
    if (!AddressLiteral(targetHost, addressType, address))
    {
        if (targetHost.size() > Socks5MaxHostLength)
            Fail("Dns name too long: " + targetHost);
        address = static_cast<char>(targetHost.size()) + targetHost;
    }
    const std::wstring key = ResourceKey(setting);
    const Socks5Waits waits(answerTimeoutMs);
    unsigned char reply[Socks5ReplyBufferSize];

    // Greeting: offer user name / password only when credentials exist for the proxy.
    const bool offerPassword = HasCredentials(cache, key);
    SendBytes(socket, offerPassword ? std::string("\x05\x02\x02\x00", 4) : std::string("\x05\x01\x00", 3));
    ReceiveExactly(socket, reply, 2, waits, "Unexpected greetings response");
    if (reply[0] != SocksVersion)
        Fail("Unexpected greetings response");

    const unsigned char method = reply[1];
    if (method != SocksNoAuthentication)
    {
        std::string request;
        if (!BuildSocks5UserPassRequest(cache, authenticator, key, method, request))
            Fail("Proxy authorization required");
        SendSecretBytes(socket, request);
        ReceiveExactly(socket, reply, 2, waits, "Unexpected authenticate server response");
        if (reply[0] != SocksAuthVersion)
            Fail("Unexpected authenticate server response");
        if (reply[1] != 0)
        {
            MarkCredentialsRefused(cache, key);
            return false;
        }
    }

    std::string connect = {static_cast<char>(SocksVersion), static_cast<char>(SocksConnect), 0,
                           static_cast<char>(addressType)};
    connect += address;
    connect += static_cast<char>((targetPort >> 8) & 0xFF);
    connect += static_cast<char>(targetPort & 0xFF);
    SendBytes(socket, connect);

    // The version and the reply code first: a refusal need not be followed by the rest.
    const char* const broken = "Unexpected proxy connect response";
    ReceiveExactly(socket, reply, 2, waits, broken);
    if (reply[0] != SocksVersion)
        Fail(broken);
    const unsigned char code = reply[1];
    if (code != 0)
    {
        if (code < sizeof SocksReplyTexts / sizeof SocksReplyTexts[0])
            Fail(SocksReplyTexts[code]);
        Fail("Unknown response statuts", static_cast<int8_t>(code));
    }
    // The bound address and port, read whole so that none of them is taken for the target's.
    ReceiveExactly(socket, reply + 2, Socks5ReplyHeadSize - 2, waits, broken);
    size_t rest = 0;
    if (reply[3] == SocksIPv4Address)
        rest = IPv4AddressSize;
    else if (reply[3] == SocksIPv6Address)
        rest = IPv6AddressSize;
    else if (reply[3] == SocksDomainName)
    {
        ReceiveExactly(socket, reply, 1, waits, broken);
        rest = reply[0];
    }
    else
        Fail(broken);
    ReceiveExactly(socket, reply, rest + Socks5PortSize, waits, broken);
    return true;
}
