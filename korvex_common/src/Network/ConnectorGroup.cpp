/*
 * Joining, leaving and stopping share one mutex, so a connector is terminated in Stop's loop or as
 * it joins, and cannot leave while that loop runs.
 */
#include "Network/ConnectorGroup.h"

#include "Network/HTTPConnector.h"

#include <algorithm>

namespace Network
{
ConnectorGroup::Member::Member(ConnectorGroup& group, HTTPConnector& connector)
    : m_group(group), m_connector(connector)
{
    std::lock_guard<std::mutex> lock(m_group.m_lock);
    m_group.m_members.push_back(&m_connector);
    // A stop that came first ends this exchange before it starts.
    if (m_group.m_stopped)
        m_connector.Terminate();
}

ConnectorGroup::Member::~Member()
{
    std::lock_guard<std::mutex> lock(m_group.m_lock);
    auto& members = m_group.m_members;
    members.erase(std::find(members.begin(), members.end(), &m_connector));
}

void ConnectorGroup::Stop()
{
    // Terminate runs under this lock, so it must not end a Member of this group itself: the mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopped = true;
    for (HTTPConnector* connector : m_members)
        connector->Terminate();
}
} // namespace Network
