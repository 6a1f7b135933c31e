#include "HostWatch.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// Where the system gives no descriptor for another process's end, it is looked for this often.
constexpr int LookStepMs = 200;
// How far up its ancestry the bridge looks for its host.
constexpr int MaxAncestry = 64;

// The state letter and the parent of a process as /proc shows them; false when it is gone.
bool ReadState(pid_t process, char& state, pid_t& parent)
{
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= text.size())
        return false;
    state = text[nameEnd + 2];
    parent = static_cast<pid_t>(std::strtol(text.c_str() + nameEnd + 3, nullptr, 10));
    return true;
}

// Whether the process is gone or has ended (a zombie its parent has not reaped yet).
bool HasEnded(pid_t process)
{
    char state = 0;
    pid_t parent = 0;
    return !ReadState(process, state, parent) || state == 'Z' || state == 'X';
}

// Whether the process is this one's parent, or the parent's parent and so on.
bool IsAncestor(pid_t process)
{
    pid_t at = ::getppid();
    for (int depth = 0; at > 1 && depth < MaxAncestry; ++depth)
    {
        if (at == process)
            return true;
        char state = 0;
        pid_t parent = 0;
        if (!ReadState(at, state, parent))
            return false;
        at = parent;
    }
    return at == process;
}
} // namespace

HostWatch::HostWatch(pid_t host, std::function<void()> onHostEnded)
    : m_onHostEnded(std::move(onHostEnded)), m_stop(::eventfd(0, EFD_CLOEXEC))
{
    if (host > 0)
        m_thread = std::thread([this, host] { Run(host); });
}

HostWatch::~HostWatch()
{
    m_stopping = true;
    const uint64_t one = 1;
    while (m_stop >= 0 && ::write(m_stop, &one, sizeof one) < 0 && errno == EINTR)
    {
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_stop >= 0)
        ::close(m_stop);
}

void HostWatch::Run(pid_t host)
{
    if (!WaitForHostEnd(host))
        return;
    m_hostEnded = true;
    if (m_onHostEnded)
        m_onHostEnded();
}

bool HostWatch::WaitForHostEnd(pid_t host)
{
    // The descriptor names this very process from now on, whatever takes its id once it is
    // gone; it is readable once the whole process has ended. A host gone before it could be
    // opened has ended. So has one that is no ancestor of the bridge (looked at once the
    // descriptor is open): the host that started it has gone and its id is free or
    // another's, as no process made later can be the bridge's ancestor.
    const int end = static_cast<int>(::syscall(SYS_pidfd_open, host, 0));
    if ((end < 0 && errno == ESRCH) || !IsAncestor(host))
    {
        if (end >= 0)
            ::close(end);
        return true;
    }
    pollfd sources[2] = {{m_stop, POLLIN, 0}, {end, POLLIN, 0}};
    const nfds_t count = end >= 0 ? 2 : 1;
    // Without either descriptor the watch looks in steps.
    const int wait = end >= 0 && m_stop >= 0 ? -1 : LookStepMs;
    while (!m_stopping)
    {
        if (end < 0 && HasEnded(host))
            return true;
        const int ready = ::poll(sources, count, wait);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && sources[0].revents != 0)
            break;
        if (ready > 0 && count == 2 && sources[1].revents != 0)
        {
            ::close(end);
            return true;
        }
    }
    if (end >= 0)
        ::close(end);
    return false;
}
