/*
 * Stop and Watch share one mutex, so whichever of them runs second closes the socket.
 */
#include "Network/ConnectionStop.h"

#include "Network/Socket.h"

namespace Network
{
void ConnectionStop::Stop()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopped = true;
    if (m_socket != nullptr)
        m_socket->Close();
}

bool ConnectionStop::Watch(Socket* socket)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_socket = socket;
    if (m_stopped && socket != nullptr)
        socket->Close();
    return !m_stopped;
}

void ConnectionStop::Forget(const Socket* socket)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A socket watched since then stays watched when an older one is forgotten late.
    if (m_socket == socket)
        m_socket = nullptr;
}
} // namespace Network
