/*
 * Reads from one descriptor, standard input until OpenFile puts a regular file in its place; the
 * ownership flag decides whether it is closed and whether read errors are reported.
 */
#include "platform/InputChannel.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

InputChannel::InputChannel() : m_fd(STDIN_FILENO) {}

InputChannel::~InputChannel()
{
    if (m_owned)
        ::close(m_fd);
}

int InputChannel::OpenFile(const std::string& path)
{
    // Not blocking while it opens: a FIFO named here would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat status;
    // Checked on the open descriptor, so the answer holds for the very file that will be read.
    int error = ::fstat(fd, &status) != 0 ? errno : 0;
    if (error == 0 && !S_ISREG(status.st_mode))
        error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    if (error == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0)
    {
        ::close(fd);
        return error;
    }
    // The former file is let go only now, so a failed open leaves the channel unchanged.
    if (m_owned)
        ::close(m_fd);
    m_fd = fd;
    m_owned = true;
    return 0;
}

long InputChannel::Read(char* buffer, size_t size)
{
    for (;;)
    {
        const ssize_t count = ::read(m_fd, buffer, size);
        if (count >= 0)
            return static_cast<long>(count);
        // An interrupted read is repeated; other errors count as the end of input unless the
        // descriptor is owned.
        if (errno != EINTR)
            return m_owned ? -static_cast<long>(errno) : 0;
    }
}
