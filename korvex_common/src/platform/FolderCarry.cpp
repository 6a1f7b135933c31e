#include "platform/FolderCarry.h"

#include "platform/FileSystemDetail.h"
#include "platform/FolderTrust.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace FolderCarry
{
namespace
{
using FileSystem::detail::Descriptor;
using FileSystem::detail::DirCloser;

// The mark file of the sources carried into a folder.
constexpr const char* MarksName = ".kx-carried";
// Its bound: a few paths a line each.
constexpr int64_t MaxMarksBytes = 64 * 1024;
// How often a lock of the mark file is tried while another process holds it.
constexpr int MarksPollMs = 20;
// An SQLite database file begins with this (the header's first 16 bytes).
constexpr char DatabaseMagic[] = "SQLite format 3";
constexpr size_t DatabaseHeaderBytes = 100;
// Where its header keeps the file change counter, which every transaction that changes the
// file raises.
constexpr size_t ChangeCounterOffset = 24;

bool IsTrustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

// Why what the descriptor holds may not be read as the user's: another user's, or others
// may write it. Empty when it may.
std::string WhyNotReadable(int fd, const struct stat& st)
{
    if (!IsTrustedOwner(st.st_uid))
        return "it belongs to user " + std::to_string(st.st_uid);
    return FolderTrust::WhyOthersMayWrite(fd);
}

// What tells that a file changed: its identity, size and times.
struct Look
{
    struct stat st = {};
    bool Same(const Look& other) const
    {
        return st.st_dev == other.st.st_dev && st.st_ino == other.st.st_ino &&
               st.st_size == other.st.st_size && st.st_mtim.tv_sec == other.st.st_mtim.tv_sec &&
               st.st_mtim.tv_nsec == other.st.st_mtim.tv_nsec &&
               st.st_ctim.tv_sec == other.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == other.st.st_ctim.tv_nsec;
    }
};

// The state of a database between its writer's transactions: nothing in its rollback journal
// (a writer part-way through a transaction, or one that died in it, which the next writer
// rolls back) nor in its write-ahead log (changes not yet in the file), and its change
// counter. Empty why when it is in that state.
struct DatabaseState
{
    std::string why;
    std::string counter;
};

bool HoldsSomething(int folder, const std::string& name)
{
    struct stat st = {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > 0;
}

DatabaseState StateOf(int folder, const std::string& name, int fd, off_t size)
{
    DatabaseState state;
    if (HoldsSomething(folder, name + "-journal"))
        state.why = "a writer is part-way through a transaction (its journal holds it)";
    else if (HoldsSomething(folder, name + "-wal"))
        state.why = "its write-ahead log holds changes not yet in it";
    if (size == 0)
        return state; // an empty file is an empty database
    char header[DatabaseHeaderBytes] = {};
    if (size < static_cast<off_t>(DatabaseHeaderBytes) ||
        ::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, DatabaseMagic, sizeof DatabaseMagic) != 0)
    {
        state.why = "it is no SQLite database";
        state.counter = "-";
        return state;
    }
    state.counter.assign(header + ChangeCounterOffset, 4);
    return state;
}

// Copies size bytes of from into to; EAGAIN when from ended sooner.
int CopyBytes(int from, int to, off_t size)
{
    std::unique_ptr<char[]> buffer(new char[FileSystem::detail::CopyChunkBytes]);
    off_t offset = 0;
    while (offset < size)
    {
        const size_t want = static_cast<size_t>(
            std::min<off_t>(size - offset, static_cast<off_t>(FileSystem::detail::CopyChunkBytes)));
        const ssize_t n = ::pread(from, buffer.get(), want, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EAGAIN;
        if (const int error = FileSystem::detail::WriteAll(to, buffer.get(), static_cast<size_t>(n)))
            return error;
        offset += n;
    }
    return 0;
}
} // namespace

Carry::Carry(int source, int target, std::string sourcePath, std::string targetPath, const Bounds& bounds)
    : Carry(source, target, std::move(sourcePath), std::move(targetPath), bounds,
            std::make_shared<Progress>(), false)
{
}

Carry::Carry(int source, int target, std::string sourcePath, std::string targetPath, const Bounds& bounds,
             std::shared_ptr<Progress> progress, bool ownsDescriptors)
    : m_source(source), m_target(target), m_sourcePath(std::move(sourcePath)),
      m_targetPath(std::move(targetPath)), m_bounds(bounds), m_progress(std::move(progress)),
      m_ownsDescriptors(ownsDescriptors)
{
}

Carry::~Carry()
{
    if (!m_ownsDescriptors)
        return;
    ::close(m_source);
    ::close(m_target);
}

Outcome Carry::Refuse(const std::string& name, const std::string& why)
{
    m_progress->refusals.push_back(m_sourcePath + "/" + name + ": " + why);
    return Outcome::Refused;
}

void Carry::List(std::vector<std::string>& files, std::vector<std::string>& folders)
{
    const int listing = ::openat(m_source, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
    {
        Refuse(".", std::string("cannot be listed: ") + std::strerror(errno));
        return;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir)
    {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(dir.get()))
    {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        struct stat st = {};
        if (::fstatat(m_source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (S_ISREG(st.st_mode))
            files.push_back(name);
        else if (S_ISDIR(st.st_mode))
            folders.push_back(name);
        else
            Refuse(name, S_ISLNK(st.st_mode) ? "a link, not followed" : "no file or folder");
    }
}

Outcome Carry::CopyFile(const std::string& name)
{
    return Copy(name, false);
}

Outcome Carry::CopyDatabase(const std::string& name)
{
    return Copy(name, true);
}

Outcome Carry::Read(const std::string& name, std::string& bytes)
{
    Descriptor from(
        ::openat(m_source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!from.IsOpen())
        return errno == ENOENT ? Outcome::Absent
                               : Refuse(name, errno == ELOOP ? "a link, not followed" : std::strerror(errno));
    struct stat st = {};
    if (::fstat(from.Get(), &st) != 0)
        return Refuse(name, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Refuse(name, "no regular file");
    const std::string why = WhyNotReadable(from.Get(), st);
    if (!why.empty())
        return Refuse(name, why);
    if (st.st_size > m_bounds.fileBytes)
        return Refuse(name, "larger than " + std::to_string(m_bounds.fileBytes) + " bytes");
    if (const int error = FileSystem::detail::ReadToEnd(from.Get(), st.st_size, bytes))
        return Refuse(name, std::strerror(error));
    if (static_cast<int64_t>(bytes.size()) > m_bounds.fileBytes)
        return Refuse(name, "larger than " + std::to_string(m_bounds.fileBytes) + " bytes");
    return Outcome::Copied;
}

Outcome Carry::Copy(const std::string& name, bool database)
{
    struct stat there = {};
    if (::fstatat(m_target, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    {
        // Already there: the target's own, kept. Said only when the source has one too.
        struct stat source = {};
        return ::fstatat(m_source, name.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0 ? Outcome::Present
                                                                                    : Outcome::Absent;
    }
    Descriptor from(
        ::openat(m_source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!from.IsOpen())
        return errno == ENOENT ? Outcome::Absent
                               : Refuse(name, errno == ELOOP ? "a link, not followed" : std::strerror(errno));
    Look before;
    if (::fstat(from.Get(), &before.st) != 0)
        return Refuse(name, std::strerror(errno));
    if (!S_ISREG(before.st.st_mode))
        return Refuse(name, "no regular file");
    const std::string why = WhyNotReadable(from.Get(), before.st);
    if (!why.empty())
        return Refuse(name, why);
    if (before.st.st_size > m_bounds.fileBytes)
        return Refuse(name, "larger than " + std::to_string(m_bounds.fileBytes) + " bytes");
    if (m_progress->bytes + before.st.st_size > m_bounds.totalBytes)
        return Refuse(name, "past the " + std::to_string(m_bounds.totalBytes) + " bytes carried at most");

    std::string unsettled;
    for (int attempt = 0; attempt < CopyAttempts; ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(CopyRetryPauseMs));
        if (attempt > 0 && ::fstat(from.Get(), &before.st) != 0)
            return Refuse(name, std::strerror(errno));
        if (before.st.st_size > m_bounds.fileBytes ||
            m_progress->bytes + before.st.st_size > m_bounds.totalBytes)
            return Refuse(name, "larger than the bounds of a carry");
        DatabaseState first;
        if (database)
        {
            first = StateOf(m_source, name, from.Get(), before.st.st_size);
            if (first.counter == "-")
                return Refuse(name, first.why);
            if (!first.why.empty())
            {
                unsettled = first.why;
                continue;
            }
        }
        std::string temp;
        Descriptor to(FileSystem::detail::MakeTemporaryIn(m_target, name, temp));
        if (!to.IsOpen())
            return Refuse(name, std::string("cannot be written into ") + m_targetPath + ": " +
                                    std::strerror(errno));
        int error = CopyBytes(from.Get(), to.Get(), before.st.st_size);
        Look after;
        bool settled = error == 0 && ::fstat(from.Get(), &after.st) == 0 && after.Same(before);
        if (settled && database)
        {
            const DatabaseState last = StateOf(m_source, name, from.Get(), after.st.st_size);
            settled = last.why.empty() && last.counter == first.counter;
            if (!settled)
                unsettled = last.why.empty() ? "a writer changed it while it was copied" : last.why;
        }
        else if (!settled)
        {
            unsettled = "it changed while it was copied";
        }
        if (error == EAGAIN)
            error = 0;
        if (error == 0 && settled && ::fchmod(to.Get(), FileSystem::detail::PrivateFileMode) != 0)
            error = errno;
        if (error == 0 && settled && ::fsync(to.Get()) != 0)
            error = errno;
        if (error == 0 && settled)
            error = FileSystem::detail::MoveIn(m_target, temp, name, false);
        if (error != 0 || !settled)
            ::unlinkat(m_target, temp.c_str(), 0);
        if (error == EEXIST)
            return Outcome::Present; // made meanwhile by the user's other process: kept
        if (error != 0)
            return Refuse(name, std::string("cannot be written into ") + m_targetPath + ": " +
                                    std::strerror(error));
        if (!settled)
            continue;
        FileSystem::detail::SyncFolder(m_target);
        m_progress->bytes += before.st.st_size;
        return Outcome::Copied;
    }
    m_progress->unsettled = true;
    return Refuse(name, unsettled + " at each of " + std::to_string(CopyAttempts) + " tries");
}

std::unique_ptr<Carry> Carry::Into(const std::string& folder)
{
    Descriptor from(::openat(m_source, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.IsOpen())
    {
        if (errno != ENOENT)
            Refuse(folder, errno == ENOTDIR || errno == ELOOP ? "no folder (a link is not followed)"
                                                              : std::strerror(errno));
        return nullptr;
    }
    struct stat st = {};
    if (::fstat(from.Get(), &st) != 0)
    {
        Refuse(folder, std::strerror(errno));
        return nullptr;
    }
    const std::string why = WhyNotReadable(from.Get(), st);
    if (!why.empty())
    {
        Refuse(folder, why);
        return nullptr;
    }
    if (::mkdirat(m_target, folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        Refuse(folder, std::string("cannot be made in ") + m_targetPath + ": " + std::strerror(errno));
        return nullptr;
    }
    Descriptor to(::openat(m_target, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat made = {};
    if (!to.IsOpen() || ::fstat(to.Get(), &made) != 0 || made.st_uid != ::geteuid())
    {
        Refuse(folder, "what is at that name in " + m_targetPath + " is no folder of the user's");
        return nullptr;
    }
    // The user's alone, as every folder the add-on keeps for the user, whatever the umask.
    if ((made.st_mode & 077) != 0 && ::fchmod(to.Get(), made.st_mode & 0700) != 0)
    {
        Refuse(folder,
               std::string("cannot be made private in ") + m_targetPath + ": " + std::strerror(errno));
        return nullptr;
    }
    const int source = from.Release();
    const int target = to.Release();
    return std::unique_ptr<Carry>(new Carry(source, target, m_sourcePath + "/" + folder,
                                            m_targetPath + "/" + folder, m_bounds, m_progress, true));
}

// ---- Marks -------------------------------------------------------------------------------

CarriedMarks::~CarriedMarks()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing lets go of the lock
}

int CarriedMarks::Take(int folder, int waitMs)
{
    Descriptor file(
        ::openat(folder, MarksName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.IsOpen())
        return errno;
    struct stat st = {};
    if (::fstat(file.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return EPERM;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        if (std::chrono::steady_clock::now() >= deadline)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(MarksPollMs));
    }
    std::string bytes;
    if (::fstat(file.Get(), &st) != 0)
        return errno;
    if (st.st_size > MaxMarksBytes)
        return EFBIG;
    if (const int error = FileSystem::detail::ReadToEnd(file.Get(), st.st_size, bytes))
        return error;
    m_sources.clear();
    for (size_t start = 0; start < bytes.size();)
    {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        if (end > start)
            m_sources.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    m_fd = file.Release();
    return 0;
}

bool CarriedMarks::Has(const std::string& source) const
{
    for (const std::string& carried : m_sources)
        if (carried == source)
            return true;
    return false;
}

int CarriedMarks::Add(const std::string& source)
{
    if (m_fd < 0)
        return EBADF;
    if (source.find('\n') != std::string::npos)
        return EINVAL;
    const std::string line = source + "\n";
    if (::lseek(m_fd, 0, SEEK_END) < 0)
        return errno;
    if (const int error = FileSystem::detail::WriteAll(m_fd, line.data(), line.size()))
        return error;
    if (::fsync(m_fd) != 0)
        return errno;
    m_sources.push_back(source);
    return 0;
}
} // namespace FolderCarry
