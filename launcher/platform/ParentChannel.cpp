#include "platform/ParentChannel.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace ParentChannel
{
namespace
{
bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}
} // namespace

bool StandardHandlesOpen()
{
    return IsOpen(STDIN_FILENO) && IsOpen(STDOUT_FILENO);
}

namespace
{
void NoteBrokenPipe(int) {}
} // namespace

void IgnoreBrokenPipe()
{
    // Caught, not ignored: an ignored signal stays ignored in every program the plug-in runs
    // (execve keeps SIG_IGN), while a caught one is back at its default there. Here the
    // write fails with EPIPE all the same.
    struct sigaction caught = {};
    caught.sa_handler = NoteBrokenPipe;
    sigemptyset(&caught.sa_mask);
    caught.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &caught, nullptr);
}

bool EndWithParent()
{
    const pid_t parent = ::getppid();
    // The signal comes when the thread that started the launcher ends: the manager
    // starts launchers from a thread of its own that lives as long as it does.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return true;
    // The parent may have ended before the call: the launcher was handed on then.
    return ::getppid() == parent;
}

int WriteToParent(std::initializer_list<std::string_view> pieces)
{
    // Text the plug-in printed comes before the launcher's bytes.
    std::fflush(stdout);
    std::vector<iovec> parts;
    for (std::string_view piece : pieces)
        if (!piece.empty())
            parts.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    size_t first = 0;
    while (first < parts.size())
    {
        const ssize_t written =
            ::writev(STDOUT_FILENO, parts.data() + first, static_cast<int>(parts.size() - first));
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Skip what went out whole, then trim the piece that went out in part.
        size_t left = static_cast<size_t>(written);
        while (first < parts.size() && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (first < parts.size())
        {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return 0;
}
} // namespace ParentChannel
