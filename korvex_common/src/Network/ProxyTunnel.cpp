#include "Network/ProxyTunnel.h"

#include "Exceptions.h"
#include "InputStream.h"
#include "Network/HTTPHeaders.h"
#include "Network/HTTPInputStream.h"
#include "Network/NetworkExceptions.h"
#include "Network/Proxy.h"
#include "Network/Socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace
{
constexpr int StatusOk = 200;
constexpr int StatusProxyAuthenticationRequired = 407;
constexpr unsigned char SocksVersion = 5;
constexpr unsigned char SocksAuthVersion = 1;
constexpr unsigned char SocksNoAuthentication = 0;
constexpr unsigned char SocksUserPassword = 2;
constexpr unsigned char SocksConnect = 1;
constexpr unsigned char SocksDomainName = 3;

std::atomic<int> HttpTunnelTimeoutMs{DefaultHttpTunnelTimeoutMs};
std::atomic<int> Socks5TimeoutMs{Socks5ReplyTimeoutMs};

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

int64_t ReceiveReply(Network::Socket& socket, unsigned char* buffer)
{
    return socket.Receive(reinterpret_cast<char*>(buffer), Socks5ReplyBufferSize, GetSocks5ReplyTimeout());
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
    ByteByByteInputStream(InputStream& source, int timeoutMs)
        : m_source(source), m_deadline(Clock::now() + std::chrono::milliseconds(timeoutMs))
    {
    }
    int64_t Read(void* buffer, size_t count) override { return ReadTimeout(buffer, count, 0); }
    int64_t ReadTimeout(void* buffer, size_t count, int) override
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
        if (left.count() <= 0)
            return Network::Socket::ReceiveTimedOut;
        return m_source.ReadTimeout(buffer, count > 0 ? 1 : 0, static_cast<int>(left.count()));
    }

private:
    using Clock = std::chrono::steady_clock;
    InputStream& m_source;
    Clock::time_point m_deadline;
};
} // namespace

void SetHttpTunnelTimeout(int timeoutMs)
{
    HttpTunnelTimeoutMs = timeoutMs > 0 ? timeoutMs : DefaultHttpTunnelTimeoutMs;
}

int GetHttpTunnelTimeout()
{
    return HttpTunnelTimeoutMs;
}

void SetSocks5ReplyTimeout(int timeoutMs)
{
    Socks5TimeoutMs = timeoutMs > 0 ? timeoutMs : Socks5ReplyTimeoutMs;
}

int GetSocks5ReplyTimeout()
{
    return Socks5TimeoutMs;
}

bool OpenHttpTunnel(ProxyCredentialsCache& cache, Network::Socket& socket, const ProxySetting& setting,
                    const std::string& targetHost, int targetPort, WebAuthenticator* authenticator)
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

    // A silent proxy ends in the head reader's time-out error.
    ByteByByteInputStream source(socket.GetInputStream(), GetHttpTunnelTimeout());
    HTTPInputStream stream(&source, "GET");
    const HTTPHeaders* head = stream.ReadHeaders();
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
                      const std::string& targetHost, int targetPort, WebAuthenticator* authenticator)
{
    if (targetHost.size() > Socks5MaxHostLength)
        Fail("Dns name too long: " + targetHost);
    const std::wstring key = ResourceKey(setting);
    unsigned char reply[Socks5ReplyBufferSize];

    // Greeting: offer user name / password only when credentials exist for the proxy.
    const bool offerPassword = HasCredentials(cache, key);
    SendBytes(socket, offerPassword ? std::string("\x05\x02\x02\x00", 4) : std::string("\x05\x01\x00", 3));
    int64_t received = ReceiveReply(socket, reply);
    if (received != 2 || reply[0] != SocksVersion)
        Fail("Unexpected greetings response");

    const unsigned char method = reply[1];
    if (method != SocksNoAuthentication)
    {
        std::string request;
        if (!BuildSocks5UserPassRequest(cache, authenticator, key, method, request))
            Fail("Proxy authorization required");
        SendSecretBytes(socket, request);
        received = ReceiveReply(socket, reply);
        if (received != 2 || reply[0] != SocksAuthVersion)
            Fail("Unexpected authenticate server response");
        if (reply[1] != 0)
        {
            MarkCredentialsRefused(cache, key);
            return false;
        }
    }

    std::string connect = {static_cast<char>(SocksVersion), static_cast<char>(SocksConnect), 0,
                           static_cast<char>(SocksDomainName), static_cast<char>(targetHost.size())};
    connect += targetHost;
    connect += static_cast<char>((targetPort >> 8) & 0xFF);
    connect += static_cast<char>(targetPort & 0xFF);
    SendBytes(socket, connect);

    received = ReceiveReply(socket, reply);
    if (received < 2 || reply[0] != SocksVersion)
        Fail("Unexpected proxy connect response");
    const unsigned char code = reply[1];
    if (code == 0)
        return true;
    if (code < sizeof SocksReplyTexts / sizeof SocksReplyTexts[0])
        Fail(SocksReplyTexts[code]);
    Fail("Unknown response statuts", static_cast<int8_t>(code));
}
