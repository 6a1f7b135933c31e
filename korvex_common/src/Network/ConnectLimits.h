#pragma once
// Bounds on making an outgoing connection.

#include "KXExport.h"

#include <algorithm>
#include <climits>
#include <cstdint>

// How long each step of making a connection may take, however the peer spreads its bytes
// (ms; 0 = no bound of its own): the connect to the host or the proxy (all its addresses
// together), a proxy's answers to the tunnel request (CONNECT, the SOCKS5 exchange), and
// the TLS handshake. The proxy choices for a target (a PAC script may list thousands) are
// tried within one bound together, ChoicesTimeoutMultiple connect times (none without a
// connect bound), each within an equal share of what is left of it, so that the last
// choice (DIRECT, as a rule) keeps its turn behind proxies that hang; and at most
// maxProxyChoices of them: the rest are skipped. totalTimeoutMs bounds making the
// connection as a whole, the choices and the TLS handshake together (0 = no such bound):
// an exchange gives each of its connections what it has left.
struct KX_EXPORT ConnectLimits
{
    static constexpr int DefaultConnectTimeoutMs = 30000;
    static constexpr int DefaultProxyAnswerTimeoutMs = 30000;
    static constexpr int DefaultHandshakeTimeoutMs = 30000;
    // Room for a proxy that hangs and the next choice after it.
    static constexpr int ChoicesTimeoutMultiple = 2;
    // Real lists name a proxy or two and DIRECT.
    static constexpr int DefaultMaxProxyChoices = 10;

    int connectTimeoutMs = DefaultConnectTimeoutMs;
    int proxyAnswerTimeoutMs = DefaultProxyAnswerTimeoutMs;
    int handshakeTimeoutMs = DefaultHandshakeTimeoutMs;
    int maxProxyChoices = DefaultMaxProxyChoices;
    int totalTimeoutMs = 0;

    // The bound on trying the choices together (ms; 0 = none).
    int ChoicesTimeoutMs() const
    {
        return connectTimeoutMs > 0
                   ? static_cast<int>(std::min<int64_t>(int64_t(connectTimeoutMs) * ChoicesTimeoutMultiple, INT_MAX))
                   : 0;
    }
};
