/*
 * Writes the bytes to a temporary file beside the target, flushes it and renames it over the
 * target. The temporary's destructor cleans up on each early return, so a step that fails before
 * the rename leaves the target as it was.
 */
#include "platform/FileReplace.h"

#include "CUtils.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileReplace
{
namespace
{
// Closes the descriptor and removes the temporary file unless it was committed.
class TempFile
{
public:
    explicit TempFile(std::string pattern) : m_path(std::move(pattern))
    {
        // mkstemp overwrites the X's in place, so m_path then holds the real name that rename and
        // unlink need.
        m_fd = ::mkstemp(m_path.data());
        m_created = m_fd >= 0;
    }
    ~TempFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_created && !m_committed)
            ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    bool Close()
    {
        const int fd = m_fd;
        // Cleared before closing, so the destructor cannot close the same number again, even when
        // close fails.
        m_fd = -1;
        return ::close(fd) == 0;
    }
    void Commit() { m_committed = true; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_created = false;
    bool m_committed = false;
};

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // A write may be short: if 4 of 10 bytes go out, the next pass sends 6 from offset 4.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

bool ReplaceFileContents(const std::wstring& path, const std::string& bytes, int& error)
{
    error = 0;
    const std::string target = CUtils::WstringToStringUTF8(path);
    if (target.empty())
    {
        error = ENOENT;
        return false;
    }
    // mkstemp makes the file with O_EXCL and mode 0600.
    TempFile temp(target + ".XXXXXX");
    if (!temp.IsOpen())
    {
        error = errno;
        return false;
    }
    // A replaced file keeps the permissions it had.
    struct stat old
    {
    };
    // The mask drops the file type bits: 0100644 gives 0644.
    if (::stat(target.c_str(), &old) == 0)
        ::fchmod(temp.Fd(), old.st_mode & 07777);
    // Flushed before the rename, so the name never moves to content not yet synced.
    if (!WriteAll(temp.Fd(), bytes) || ::fsync(temp.Fd()) != 0)
    {
        error = errno ? errno : EIO;
        return false;
    }
    if (!temp.Close() || ::rename(temp.Path().c_str(), target.c_str()) != 0)
    {
        error = errno;
        return false;
    }
    temp.Commit();
    return true;
}
} // namespace FileReplace
