#include "platform/ArchiveFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ArchiveFiles
{
int64_t GetFileSize(const std::string& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int TruncateFile(const std::string& path, int64_t length)
{
    return ::truncate(path.c_str(), static_cast<off_t>(length)) == 0 ? 0 : errno;
}

int CopyPermissions(const std::string& from, const std::string& to)
{
    struct stat st = {};
    if (::stat(from.c_str(), &st) != 0)
        return 0;
    return ::chmod(to.c_str(), st.st_mode & 07777) == 0 ? 0 : errno;
}
bool ResolvePath(const std::string& path, std::string& resolved)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return false;
    resolved = buffer;
    return true;
}

SharedReadFile::~SharedReadFile()
{
    ::close(m_descriptor);
}

int SharedReadFile::Open(const std::string& path, bool createMissing, std::shared_ptr<SharedReadFile>& file,
                         bool& statFailed)
{
    statFailed = false;
    struct stat st = {};
    int flags = O_RDONLY | O_CLOEXEC;
    if (::stat(path.c_str(), &st) != 0)
    {
        if (!createMissing)
        {
            statFailed = true;
            return errno;
        }
        flags |= O_CREAT;
    }
    const int descriptor = ::open(path.c_str(), flags, 0666);
    if (descriptor < 0)
        return errno;
    // The size of what was really opened, not of what the path named a moment before.
    if (::fstat(descriptor, &st) != 0)
    {
        const int error = errno;
        ::close(descriptor);
        return error;
    }
    file.reset(new SharedReadFile(descriptor, static_cast<int64_t>(st.st_size)));
    return 0;
}

int64_t SharedReadFile::ReadAt(int64_t offset, void* buffer, size_t count) const
{
    for (;;)
    {
        const ssize_t got = ::pread(m_descriptor, buffer, count, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return static_cast<int64_t>(got);
    }
}
} // namespace ArchiveFiles
