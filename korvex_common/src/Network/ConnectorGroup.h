#pragma once
// Connectors whose exchanges one stop ends together (the requests of a window that closes,
// of a program that ends): each connector is a member while its exchange runs, and Stop
// terminates the members wherever they wait, and every connector that joins afterwards at
// once.

#include "KXExport.h"
#include "NonCopyable.h"

#include <atomic>
#include <mutex>
#include <vector>

class HTTPConnector;

namespace Network
{
class KX_EXPORT ConnectorGroup : public NonCopyable
{
public:
    // The connector's membership for the time of its exchange; made before the exchange
    // starts and gone before the connector goes.
    class KX_EXPORT Member : public NonCopyable
    {
    public:
        Member(ConnectorGroup& group, HTTPConnector& connector);
        ~Member();

    private:
        ConnectorGroup& m_group;
        HTTPConnector& m_connector;
    };

    // From any thread.
    void Stop();
    bool IsStopped() const { return m_stopped; }

private:
    std::mutex m_lock;
    std::atomic<bool> m_stopped{false};
    std::vector<HTTPConnector*> m_members;
};
} // namespace Network
