#include "platform/FilesInUse.h"
#include "platform/FileSystemDetail.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace FileSystem
{
using namespace detail;

ReadCloseWatch::ReadCloseWatch(const std::string& path)
{
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0 && ::inotify_add_watch(m_fd, path.c_str(), IN_CLOSE_NOWRITE) < 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

ReadCloseWatch::~ReadCloseWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ReadCloseWatch::ReaderClosed()
{
    if (m_fd < 0)
        return false;
    bool closed = false;
    alignas(inotify_event) char events[4096];
    for (;;)
    {
        const ssize_t n = ::read(m_fd, events, sizeof events);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            closed = closed || (event->mask & IN_CLOSE_NOWRITE) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return closed;
}

LiveMark::~LiveMark()
{
    Release();
}

namespace
{
// How often a mark is made again when a cleaner took its half-made file away meanwhile.
constexpr int MarkAttempts = 10;
constexpr const char* MakingSuffix = ".making";

// Makes a mark's file at the path already locked, through a file without a name that then
// takes the mark's name in one step: nobody finds the mark unlocked, and a maker killed
// on the way leaves nothing. -1 with errno; EOPNOTSUPP where the file system makes no
// nameless files.
int MakeLockedWithoutName(const std::string& path)
{
    const int fd = ::open(FolderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, PrivateFileMode);
    if (fd < 0)
        return (errno == EISDIR || errno == EINVAL) ? (errno = EOPNOTSUPP, -1) : -1;
    int error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (error == 0 && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        error = errno;
    if (error != 0)
    {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Whether a hard link's failure says that the file system has none (exFAT, FAT).
bool NoHardLinks(int error)
{
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

// The same through a file of its own name beside the mark ("<mark>.making"), locked, then
// linked to the mark's name and removed. A maker killed before the end leaves it behind;
// a cleaner that takes it from a maker still at work makes that maker start again. Where the
// file system has no hard links, the mark is made at its name (O_EXCL) and locked there: a
// cleaner that finds it in between takes it and the maker starts again (nothing is marked
// yet). -1 with errno (EWOULDBLOCK after too many starts).
int MakeLockedThroughName(const std::string& path)
{
    const std::string making = path + MakingSuffix;
    for (int attempt = 0; attempt < MarkAttempts; ++attempt)
    {
        const int fd = ::open(making.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode);
        if (fd < 0)
            return -1;
        int error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        // Linked only while the name still gives this file: a cleaner may have taken it.
        const bool taken = error == 0 && !IsAtPath(fd, making);
        if (error == 0 && !taken && ::link(making.c_str(), path.c_str()) != 0)
            error = errno;
        if (!taken)
            ::unlink(making.c_str());
        if (error == 0 && !taken)
            return fd;
        ::close(fd);
        if (!taken && NoHardLinks(error))
        {
            const int at = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode);
            if (at < 0)
                return -1;
            if (::flock(at, LOCK_EX | LOCK_NB) == 0 && IsAtPath(at, path))
                return at;
            ::close(at);
            continue;
        }
        if (!taken && error != EWOULDBLOCK)
        {
            errno = error;
            return -1;
        }
    }
    errno = EWOULDBLOCK;
    return -1;
}

// Makes sure the mark made at the path is held where others test it: under its name. Where
// every name of a file is one node (the system's own file systems) the lock taken on the file
// is seen under each. Where a name may be a node of its own with locks of its own (FUSE:
// bindfs, ntfs-3g), or wherever a lock taken through the name is not held up by the mark's
// lock, the mark is locked again through its name, and the first lock goes. A cleaner that
// took the mark in between (it found it unlocked) has it: EWOULDBLOCK then, and the maker
// starts again. The descriptor that holds the mark, or -1 with errno; fd is closed.
int HoldUnderName(int fd, const std::string& path)
{
    Descriptor made(fd);
    Descriptor named(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!named.IsOpen())
        return errno == ENOENT ? (errno = EWOULDBLOCK, -1) : -1;
    if (::flock(named.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK)
            return -1;
        struct stat a = {}, b = {};
        // Held up by the mark's own lock: one node for every name.
        if (!IsOnFuse(named.Get()) && ::fstat(made.Get(), &a) == 0 && ::fstat(named.Get(), &b) == 0 &&
            SameFile(a, b))
            return made.Release();
        made.Close();
        if (::flock(named.Get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EAGAIN ? (errno = EWOULDBLOCK, -1) : -1;
    }
    if (!IsAtPath(named.Get(), path))
    {
        errno = EWOULDBLOCK;
        return -1;
    }
    return named.Release();
}
} // namespace

int LiveMark::Make(const std::string& path)
{
    Release();
    for (int attempt = 0; attempt < MarkAttempts; ++attempt)
    {
        int fd = MakeLockedWithoutName(path);
        if (fd < 0 && errno == EOPNOTSUPP)
            fd = MakeLockedThroughName(path);
        if (fd < 0)
            return errno;
        fd = HoldUnderName(fd, path);
        if (fd >= 0)
        {
            m_fd = fd;
            m_path = path;
            m_maker = ::getpid();
            return 0;
        }
        // A cleaner took it: it goes with the cleaner, and the name is made again.
        if (errno != EWOULDBLOCK)
            return errno;
    }
    return EWOULDBLOCK;
}

bool LiveMark::IsMakingName(const std::string& name)
{
    const size_t suffix = std::strlen(MakingSuffix);
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, MakingSuffix) == 0;
}

int LiveMark::TakeAbandoned(const std::string& path, uint32_t owner)
{
    Release();
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.IsOpen())
        return errno;
    struct stat held = {}, named = {};
    if (::fstat(fd.Get(), &held) != 0)
        return errno;
    // What another user put there is no mark of the folder's owner: nothing it says counts.
    if (!S_ISREG(held.st_mode) || held.st_uid != owner)
        return ForeignMarkError;
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EAGAIN ? EWOULDBLOCK : errno;
    // A mark its maker removed meanwhile (it ended normally) is no longer the one there.
    if (::lstat(path.c_str(), &named) != 0 || !SameFile(held, named))
        return ENOENT;
    // Where a lock taken through one open of the name is not seen through another, nobody's
    // mark can be seen: it is left as if held.
    Descriptor again(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!again.IsOpen() || ::flock(again.Get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)
        return EWOULDBLOCK;
    m_fd = fd.Release();
    m_path = path;
    m_maker = ::getpid();
    return 0;
}

bool LiveMark::IsInPlace() const
{
    struct stat held = {}, named = {};
    return m_fd >= 0 && ::fstat(m_fd, &held) == 0 && ::lstat(m_path.c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

void LiveMark::Release()
{
    if (m_fd < 0)
        return;
    // A forked child's copy shares its maker's lock: it only lets go of its descriptor, and
    // the mark stays its maker's.
    if (m_maker == ::getpid())
        ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

namespace
{
// How often a file in use is opened again when a mover took it away meanwhile, and the
// pause between: a mover holds the file only for a rename.
constexpr int InUseAttempts = 50;
constexpr useconds_t InUseRetryMicroseconds = 1000;
} // namespace

FileInUse::~FileInUse()
{
    if (m_fd >= 0)
        ::close(m_fd); // the last descriptor of the process drops its share of the lock
}

int FileInUse::Mark(const std::string& path)
{
    for (int attempt = 0; attempt < InUseAttempts; ++attempt)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, DefaultFileMode);
        if (fd < 0)
            return errno;
        // Shared with every other process using the file; a mover's exclusive lock is brief.
        const int error = ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : errno;
        if (error == 0 && IsAtPath(fd, path))
        {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = fd;
            return 0;
        }
        ::close(fd);
        if (error != 0 && error != EWOULDBLOCK && error != EAGAIN)
            return error;
        // Taken by a mover, or moved away before it was marked (the file at the path is
        // another one now): opened again.
        ::usleep(InUseRetryMicroseconds);
    }
    return EWOULDBLOCK;
}

UnusedFile::~UnusedFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int UnusedFile::Take(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (error == EAGAIN)
        error = EWOULDBLOCK;
    if (error == 0 && !IsAtPath(fd, path))
        error = ENOENT;
    if (error != 0)
    {
        ::close(fd);
        return error;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    return 0;
}

namespace
{
bool IdentityBefore(const FileIdentity& a, const FileIdentity& b)
{
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

// Adds the identity of what a link of /proc names (a descriptor, a working folder) as the
// kernel holds it, never asking the file system: another process's file may lie on a FUSE
// file system whose server is stopped, or on a network one that is gone, where a plain stat
// waits for ever.
void AddLinked(const std::string& link, std::vector<FileIdentity>& held)
{
    struct statx st = {};
    if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &st) == 0)
        held.push_back({static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                        static_cast<uint64_t>(st.stx_ino)});
}

// Adds what one process holds: each open descriptor's file, its working folder, and the
// files it maps. Processes of other users (whose lists the system does not show) add
// nothing.
void AddHeldBy(const std::string& process, std::vector<FileIdentity>& held)
{
    AddLinked(process + "/cwd", held);
    const std::string fds = process + "/fd";
    if (std::unique_ptr<DIR, DirCloser> dir{::opendir(fds.c_str())})
        while (const dirent* entry = ::readdir(dir.get()))
            if (entry->d_name[0] != '.')
                AddLinked(fds + "/" + entry->d_name, held);
    std::unique_ptr<FILE, int (*)(FILE*)> maps(std::fopen((process + "/maps").c_str(), "re"), &std::fclose);
    if (!maps)
        return;
    char line[4096];
    while (std::fgets(line, sizeof line, maps.get()) != nullptr)
    {
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 && inode != 0)
            held.push_back({static_cast<uint64_t>(makedev(major, minor)), static_cast<uint64_t>(inode)});
    }
}

// Whether anything in the folder (open at fd, which this closes) is held; true when it
// cannot be read whole.
template <typename Held> bool TreeHolds(int fd, const Held& held)
{
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir)
    {
        ::close(fd);
        return true;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get()))
    {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st = {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        if (held(st))
            return true;
        if (S_ISDIR(st.st_mode))
        {
            const int sub = ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || TreeHolds(sub, held))
                return true;
        }
        errno = 0;
    }
    return errno != 0;
}
} // namespace

FilesInUse::FilesInUse()
{
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (proc)
        while (const dirent* entry = ::readdir(proc.get()))
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
                AddHeldBy(std::string("/proc/") + entry->d_name, m_held);
    std::sort(m_held.begin(), m_held.end(), IdentityBefore);
}

bool FilesInUse::Holds(uint64_t device, uint64_t inode) const
{
    const FileIdentity sought{device, inode};
    return std::binary_search(m_held.begin(), m_held.end(), sought, IdentityBefore);
}

bool FilesInUse::Touches(const std::string& path) const
{
    const auto held = [this](const struct stat& st)
    { return Holds(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)); };
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno != ENOENT;
    if (held(st))
        return true;
    if (!S_ISDIR(st.st_mode))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 || TreeHolds(fd, held);
}
} // namespace FileSystem
