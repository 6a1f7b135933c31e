#include "platform/InputChannel.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

InputChannel::InputChannel() : m_fd(STDIN_FILENO) {}

InputChannel::~InputChannel()
{
    if (m_owned)
        ::close(m_fd);
}

int InputChannel::OpenFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (m_owned)
        ::close(m_fd);
    m_fd = fd;
    m_owned = true;
    return 0;
}

size_t InputChannel::Read(char* buffer, size_t size)
{
    for (;;)
    {
        const ssize_t count = ::read(m_fd, buffer, size);
        if (count >= 0)
            return static_cast<size_t>(count);
        if (errno != EINTR)
            return 0;
    }
}
