#pragma once
// Tunnels through a proxy to the real target over a connection already made to the
// proxy: an HTTP CONNECT exchange or a SOCKS5 exchange, with proxy credentials from the
// cache or the authenticator.
//
// True: the socket now carries a transparent connection to the target. False: the proxy
// refused the credentials offered and a new attempt on a new connection may succeed.
// Every other failure is an exception.

#include "Network/ProxyCredentials.h"

#include <string>
#include <vector>

struct ProxySetting;
namespace Network
{
class Socket;
}

// Each SOCKS5 reply is read with this limit and, by default, this time-out.
constexpr size_t Socks5ReplyBufferSize = 64;
constexpr int Socks5ReplyTimeoutMs = 5000;
// A proxy that takes the connection but never answers must not hold the caller for ever:
// by default the whole answer head to a CONNECT is awaited at most this long.
constexpr int DefaultHttpTunnelTimeoutMs = 30000;
// SOCKS5 carries the target's name with a one-byte length.
constexpr size_t Socks5MaxHostLength = 255;

// The waits for the proxy's answers, process-wide, in milliseconds; values of 0 or less
// restore the defaults above. Ending a wait fails the tunnel like any broken answer.
void SetHttpTunnelTimeout(int timeoutMs);
int GetHttpTunnelTimeout();
void SetSocks5ReplyTimeout(int timeoutMs);
int GetSocks5ReplyTimeout();

bool OpenHttpTunnel(ProxyCredentialsCache& cache, Network::Socket& socket, const ProxySetting& setting,
                    const std::string& targetHost, int targetPort, WebAuthenticator* authenticator);
bool OpenSocks5Tunnel(ProxyCredentialsCache& cache, Network::Socket& socket, const ProxySetting& setting,
                      const std::string& targetHost, int targetPort, WebAuthenticator* authenticator);
// The RFC 1929 request for the method the proxy chose; false when no credentials are
// to be had. A method other than 2 throws.
bool BuildSocks5UserPassRequest(ProxyCredentialsCache& cache, WebAuthenticator* authenticator,
                                const std::wstring& resource, int method, std::string& bytes);
