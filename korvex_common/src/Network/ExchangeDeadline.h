#pragma once
// A bound on a connector's whole exchange (connecting, the request, the answer's head and
// body, redirects): when the time is up the connector is terminated wherever it waits. The
// connector's read time-out bounds each wait only, so a peer that sends a byte now and then
// would hold the exchange as long as it likes without one.

#include "KXExport.h"
#include "NonCopyable.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class HTTPConnector;

namespace Network
{
class KX_EXPORT ExchangeDeadline : public NonCopyable
{
public:
    // Watches the connector from now for the time (ms); 0 or less: no bound.
    ExchangeDeadline(HTTPConnector& connector, int timeoutMs);
    // Stops watching (the connector stays as it is); made before the connector goes.
    ~ExchangeDeadline();
    // Whether the time ran out and the exchange was ended for it.
    bool Expired() const { return m_expired; }

private:
    void Watch(int timeoutMs);

    HTTPConnector& m_connector;
    std::mutex m_lock;
    std::condition_variable m_finished;
    bool m_done = false;
    std::atomic<bool> m_expired{false};
    std::thread m_watch;
};
} // namespace Network
