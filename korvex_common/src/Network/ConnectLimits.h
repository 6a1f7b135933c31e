#pragma once
// Bounds on making an outgoing connection.

#include "KXExport.h"

// How long each step of making a connection may take, however the peer spreads its bytes
// (ms; 0 = no bound of its own): the connect to the host or the proxy (all its addresses
// together), a proxy's answers to the tunnel request (CONNECT, the SOCKS5 exchange), and
// the TLS handshake.
struct KX_EXPORT ConnectLimits
{
    static constexpr int DefaultConnectTimeoutMs = 30000;
    static constexpr int DefaultProxyAnswerTimeoutMs = 30000;
    static constexpr int DefaultHandshakeTimeoutMs = 30000;

    int connectTimeoutMs = DefaultConnectTimeoutMs;
    int proxyAnswerTimeoutMs = DefaultProxyAnswerTimeoutMs;
    int handshakeTimeoutMs = DefaultHandshakeTimeoutMs;
};
