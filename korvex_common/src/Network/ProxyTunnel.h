#pragma once
// Tunnels through a proxy to the real target over a connection already made to the
// proxy: an HTTP CONNECT exchange or a SOCKS5 exchange, with proxy credentials from the
// cache or the authenticator.
//
// True: the socket now carries a transparent connection to the target. False: the proxy
// refused the credentials offered and a new attempt on a new connection may succeed.
// Every other failure is an exception.

#include "Network/ConnectLimits.h"
#include "Network/ProxyCredentials.h"

#include <string>
#include <vector>

struct ProxySetting;
namespace Network
{
class Socket;
}

// Each SOCKS5 reply is awaited at most this long, and the proxy's answers to a tunnel
// request (the CONNECT answer head, the whole SOCKS5 exchange) together at most the
// caller's bound, however the proxy spreads its bytes.
constexpr int Socks5ReplyTimeoutMs = 5000;
// SOCKS5 carries the target's name with a one-byte length.
constexpr size_t Socks5MaxHostLength = 255;

// answerTimeoutMs: the bound on the proxy's answers (0 or less: none, not even the SOCKS5
// reply time-out). Passing it fails the tunnel like any broken answer.
bool OpenHttpTunnel(ProxyCredentialsCache& cache, Network::Socket& socket, const ProxySetting& setting,
                    const std::string& targetHost, int targetPort, WebAuthenticator* authenticator,
                    int answerTimeoutMs = ConnectLimits::DefaultProxyAnswerTimeoutMs);
// An IPv4 or IPv6 literal goes to the proxy as that address (its own address type), any
// other host as a name for the proxy to resolve.
bool OpenSocks5Tunnel(ProxyCredentialsCache& cache, Network::Socket& socket, const ProxySetting& setting,
                      const std::string& targetHost, int targetPort, WebAuthenticator* authenticator,
                      int answerTimeoutMs = ConnectLimits::DefaultProxyAnswerTimeoutMs);
// The RFC 1929 request for the method the proxy chose; false when no credentials are
// to be had. A method other than 2 throws.
bool BuildSocks5UserPassRequest(ProxyCredentialsCache& cache, WebAuthenticator* authenticator,
                                const std::wstring& resource, int method, std::string& bytes);
