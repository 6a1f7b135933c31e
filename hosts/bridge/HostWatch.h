#pragma once
// The bridge's watch of its host: the process the launch names ("pid"), the add-on that
// started it. The host's end is seen however it comes (a stop, a crash, SIGKILL) and whatever
// thread of the host started the bridge: the watch follows the process (a pidfd), not its
// starting thread as a parent-death signal would.

#include <atomic>
#include <functional>
#include <sys/types.h>
#include <thread>

class HostWatch
{
public:
    // Watches the host from a thread of its own; once the host has ended (at once when it is
    // gone already), runs the action there. A host id of 0 or less names no host: nothing is
    // watched.
    HostWatch(pid_t host, std::function<void()> onHostEnded);
    // Ends the watch; an action under way runs to its end first.
    ~HostWatch();
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

    bool HostEnded() const { return m_hostEnded; }

private:
    void Run(pid_t host);
    // Waits for the host's end or the watch's; true for the host's.
    bool WaitForHostEnd(pid_t host);

    std::function<void()> m_onHostEnded;
    std::atomic<bool> m_hostEnded{false};
    std::atomic<bool> m_stopping{false};
    int m_stop = -1; // readable once the watch ends
    std::thread m_thread;
};
