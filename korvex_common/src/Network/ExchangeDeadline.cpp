/*
 * A watcher thread waits out the bound and terminates the connector, unless the destructor wakes
 * it first.
 */
#include "Network/ExchangeDeadline.h"

#include "Network/HTTPConnector.h"

#include <chrono>

namespace Network
{
ExchangeDeadline::ExchangeDeadline(HTTPConnector& connector, int timeoutMs) : m_connector(connector)
{
    if (timeoutMs > 0)
        m_watch = std::thread([this, timeoutMs] { Watch(timeoutMs); });
}

ExchangeDeadline::~ExchangeDeadline()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_done = true;
    }
    m_finished.notify_all();
    // Not joinable when no bound was set; otherwise the join keeps m_connector from being used
    // after destruction.
    if (m_watch.joinable())
        m_watch.join();
}

void ExchangeDeadline::Watch(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done; }))
        return;
    // Set before Terminate, so the call that this makes fail already finds Expired() true.
    m_expired = true;
    m_connector.Terminate();
}
} // namespace Network
