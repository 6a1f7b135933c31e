#pragma once
// A stop that another thread gives to the connection its owner is making or using: it
// closes the socket it watches, which ends whatever waits on that socket at once (the
// connect, a proxy's answer, the TLS handshake, a read), and every socket it is given to
// watch afterwards.

#include "KXExport.h"
#include "NonCopyable.h"

#include <atomic>
#include <mutex>

namespace Network
{
class Socket;

class KX_EXPORT ConnectionStop : public NonCopyable
{
public:
    // From any thread: closes the socket watched now and every socket watched later.
    void Stop();
    bool IsStopped() const { return m_stopped; }
    // Makes the socket the one a stop closes (one at a time); false, with the socket
    // closed, when the stop has come already.
    bool Watch(Socket* socket);
    // Stops watching the socket (when it is the one watched) before it is deleted or
    // handed on: a stop on another thread has then either closed it or will never see it.
    void Forget(const Socket* socket);

private:
    std::mutex m_lock;
    std::atomic<bool> m_stopped{false};
    Socket* m_socket = nullptr;
};
} // namespace Network
