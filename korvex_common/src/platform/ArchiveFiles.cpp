#include "platform/ArchiveFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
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
} // namespace ArchiveFiles
