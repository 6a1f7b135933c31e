/*
 * Reads an archive through one shared descriptor and writes extracted files below one open folder.
 * Opening records the file's size and modification time, which the later check for changes
 * compares with a fresh look at the same descriptor, not at the path. Extraction goes through
 * OpenParent, which walks the relative path folder by folder and hands back the last folder and
 * the last name, for creating and removing alike.
 */
#include "platform/ArchiveFiles.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ArchiveFiles
{
SharedReadFile::~SharedReadFile()
{
    ::close(m_descriptor);
}

int SharedReadFile::Open(const std::string& path, bool createMissing, std::shared_ptr<SharedReadFile>& file,
                         bool& statFailed)
{
    statFailed = false;
    struct stat st = {};
    int flags = 0;
    if (::stat(path.c_str(), &st) != 0)
    {
        if (!createMissing)
        {
            statFailed = true;
            return errno;
        }
        flags = O_CREAT;
    }
    // Never waits in the open (a FIFO without a writer); only a regular file is taken, and
    // the size is that of what was really opened, not of what the path named before.
    int error = 0;
    FileSystem::Status status;
    const int descriptor = FileSystem::OpenRegularFile(path, error, &status, flags);
    if (descriptor < 0)
        return error;
    file.reset(new SharedReadFile(descriptor, status));
    // When the descriptor cannot be examined, or its size already differs from the one the open
    // reported (100 then, 120 now), m_looked stays false and ChangedSinceOpened answers true from
    // then on.
    file->m_looked = LookAt(descriptor, file->m_opened) && file->m_opened.size == status.size;
    return 0;
}

bool SharedReadFile::LookAt(int descriptor, Look& look)
{
    struct stat st = {};
    if (::fstat(descriptor, &st) != 0)
        return false;
    look.size = static_cast<int64_t>(st.st_size);
    look.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    look.modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return true;
}

bool SharedReadFile::ChangedSinceOpened() const
{
    Look now;
    if (!m_looked || !LookAt(m_descriptor, now))
        return true;
    return now.size != m_opened.size || now.modifiedSeconds != m_opened.modifiedSeconds ||
           now.modifiedNanoseconds != m_opened.modifiedNanoseconds;
}

int64_t SharedReadFile::ReadAt(int64_t offset, void* buffer, size_t count) const
{
    for (;;)
    {
        // Repeated only when a signal interrupted the read; a short count is returned as it is, so
        // the caller has to go on from there.
        const ssize_t got = ::pread(m_descriptor, buffer, count, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return static_cast<int64_t>(got);
    }
}

ExtractionTarget::ExtractionTarget(const std::string& folder)
{
    m_descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_descriptor < 0)
        m_error = errno;
}

ExtractionTarget::~ExtractionTarget()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

int ExtractionTarget::OpenParent(const std::string& relativePath, bool create, std::string& name,
                                 int& error) const
{
    std::vector<std::string> folders;
    size_t start = 0;
    for (size_t slash = relativePath.find('/'); slash != std::string::npos;
         start = slash + 1, slash = relativePath.find('/', start))
    {
        // Empty names are skipped: "/a//b/c.txt" gives the folders a and b and the name c.txt. A
        // path ending in "/" leaves an empty name and is refused below.
        if (slash > start)
            folders.push_back(relativePath.substr(start, slash - start));
    }
    name = relativePath.substr(start);
    if (m_descriptor < 0 || name.empty() || name == "." || name == "..")
    {
        error = m_descriptor < 0 ? m_error : EINVAL;
        return -1;
    }
    // The walk closes each folder once it has opened the next, so it starts from a duplicate and
    // the target's own descriptor stays open for further calls.
    int current = ::fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0);
    if (current < 0)
    {
        error = errno;
        return -1;
    }
    for (const std::string& folder : folders)
    {
        if (folder == "..")
        {
            ::close(current);
            error = EINVAL;
            return -1;
        }
        if (create && ::mkdirat(current, folder.c_str(), 0777) != 0 && errno != EEXIST)
        {
            error = errno;
            ::close(current);
            return -1;
        }
        // A link in place of the folder fails here (ELOOP or ENOTDIR) instead of being
        // followed.
        const int next = ::openat(current, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before close, which may overwrite errno; after a successful open the value means
        // nothing and is cleared at the end.
        error = errno;
        ::close(current);
        if (next < 0)
            return -1;
        current = next;
    }
    error = 0;
    return current;
}

int ExtractionTarget::CreateFile(const std::string& relativePath, int& error)
{
    std::string name;
    const int parent = OpenParent(relativePath, true, name, error);
    if (parent < 0)
        return -1;
    const int file = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    error = file < 0 ? errno : 0;
    ::close(parent);
    return file;
}

void ExtractionTarget::RemoveFile(const std::string& relativePath)
{
    std::string name;
    int error = 0;
    const int parent = OpenParent(relativePath, false, name, error);
    if (parent < 0)
        return;
    ::unlinkat(parent, name.c_str(), 0);
    ::close(parent);
}
} // namespace ArchiveFiles
