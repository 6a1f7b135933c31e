#include "platform/FileSystemDetail.h"

#include "platform/SecureRandom.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace FileSystem
{
namespace detail
{
// Kernel file systems the system's header does not name.
constexpr unsigned long ConfigFsMagic = 0x62656570;
constexpr unsigned long FuseControlMagic = 0x65735543;
constexpr unsigned long MessageQueueMagic = 0x19800202;
// File systems whose "regular" files are the kernel's views: a read may wait for ever
// (/proc/kmsg, trace pipes), never end, or change the system's state.
constexpr unsigned long PseudoFileSystems[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC, SECURITYFS_MAGIC, SELINUX_MAGIC, SMACK_MAGIC,
    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, PSTOREFS_MAGIC, BPF_FS_MAGIC, EFIVARFS_MAGIC, BINFMTFS_MAGIC,
    NSFS_MAGIC, ConfigFsMagic, FuseControlMagic, MessageQueueMagic,
};

bool IsOnPseudoFileSystem(int fd)
{
    struct statfs st
    {
    };
    if (::fstatfs(fd, &st) != 0)
        return false;
    for (const unsigned long type : PseudoFileSystems)
        if (static_cast<unsigned long>(st.f_type) == type)
            return true;
    return false;
}

// The type of the file system a descriptor's file is on (statfs's magic number), 0 when
// unknown.
unsigned long FileSystemTypeOf(int fd)
{
    struct statfs st
    {
    };
    return ::fstatfs(fd, &st) == 0 ? static_cast<unsigned long>(st.f_type) : 0;
}

// File systems the system's header does not name.
constexpr unsigned long ExfatMagic = 0x2011BAB0;
constexpr unsigned long FuseMagic = 0x65735546;
constexpr unsigned long ZfsMagic = 0x2FC12FC1;
constexpr unsigned long BcachefsMagic = 0xCA451A4E;

// File systems that write a file's allocated blocks in place (none of them shares blocks
// between files but XFS, whose shared blocks fallocate can make the file's own first): room
// that fallocate took for a file is there for every later write within it.
constexpr unsigned long InPlaceFileSystems[] = {
    EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, TMPFS_MAGIC, MSDOS_SUPER_MAGIC, ExfatMagic,
};
// File systems that write every change to new blocks (or may): room fallocate took is no
// room for writing over a file's bytes.
constexpr unsigned long CopyOnWriteFileSystems[] = {
    BTRFS_SUPER_MAGIC, NILFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, ZfsMagic, BcachefsMagic,
};

HowWritten HowWrittenOf(int fd)
{
    const unsigned long type = FileSystemTypeOf(fd);
    const auto among = [type](const auto& kinds)
    { return std::find(std::begin(kinds), std::end(kinds), type) != std::end(kinds); };
    if (among(InPlaceFileSystems))
        return HowWritten::InPlace;
    if (type == 0 || among(CopyOnWriteFileSystems))
        return HowWritten::CopyOnWrite;
    return HowWritten::Unknown;
}

// A file system through FUSE: each name of a file with other names may be a node of its own
// there, with locks of its own.
bool IsOnFuse(int fd)
{
    return FileSystemTypeOf(fd) == FuseMagic;
}

// Gives the file the permission bits. Where the file system keeps none (FAT and exFAT, also
// through FUSE, answer ENOSYS or EOPNOTSUPP, or EPERM to the file's own owner) there is
// nothing to keep: the file has the mode the mount gives every file.
int SetMode(int fd, mode_t mode)
{
    struct stat st = {};
    const bool known = ::fstat(fd, &st) == 0;
    if (known && (st.st_mode & 07777) == mode)
        return 0;
    if (::fchmod(fd, mode) == 0)
        return 0;
    const int error = errno;
    if (error == ENOSYS || error == EOPNOTSUPP ||
        (error == EPERM && known && (st.st_uid == ::geteuid() || ::geteuid() == 0)))
        return 0;
    return error;
}

int ErrorOr(int fallback)
{
    return errno != 0 ? errno : fallback;
}

void FillStatus(const struct stat& st, Status& status)
{
    status.isDirectory = S_ISDIR(st.st_mode);
    status.isSymbolicLink = S_ISLNK(st.st_mode);
    status.isWritable = (st.st_mode & S_IWUSR) != 0;
    status.isOwn = st.st_uid == ::geteuid();
    status.owner = static_cast<uint32_t>(st.st_uid);
    status.size = static_cast<int64_t>(st.st_size);
    status.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    status.modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    status.identity.device = static_cast<uint64_t>(st.st_dev);
    status.identity.inode = static_cast<uint64_t>(st.st_ino);
}

FileVersion VersionOf(const struct stat& st)
{
    Status status;
    FillStatus(st, status);
    return FileVersion::Of(status);
}

int WriteAll(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ErrorOr(EIO);
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of a temporary name beside a file of the name: "." + the name + the mark, the
// name cut (at a whole UTF-8 character) where the whole, with its random part, would pass
// the system's limit of a name.
std::string TemporaryStemOf(const std::string& name, const char* mark)
{
    const size_t room = MaxNameBytes - std::strlen(TemporaryPrefix) - std::strlen(mark) - TemporarySuffixLength;
    size_t length = std::min(name.size(), room);
    while (length > 0 && length < name.size() && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        --length;
    return TemporaryPrefix + name.substr(0, length) + mark;
}

bool IsRandomPart(const std::string& name, size_t at)
{
    return name.size() == at + TemporarySuffixLength &&
           name.find_first_not_of(TemporaryAlphabet, at) == std::string::npos;
}

std::string RandomPart()
{
    unsigned char bytes[TemporarySuffixLength];
    Platform::FillRandom(bytes, sizeof bytes);
    const size_t alphabet = std::strlen(TemporaryAlphabet);
    std::string part;
    for (const unsigned char byte : bytes)
        part += TemporaryAlphabet[byte % alphabet];
    return part;
}

// A folder held open, so that every step of a write (its temporary file, the attributes,
// the rename, the flush) happens in the one folder, whatever its path comes to name
// meanwhile; one this process may not read is held as a place only (and not flushed).
int OpenFolder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int SyncFolder(int folder)
{
    // A folder held as a place cannot be flushed; some file systems keep nothing to flush.
    if (::fsync(folder) == 0 || errno == EBADF || errno == EINVAL)
        return 0;
    return errno;
}

// Opens what is at the name (never a link, never waiting) for reading, or for writing where
// its mode allows only that.
int OpenWithoutFollowing(int folder, const char* name)
{
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::openat(folder, name, O_RDONLY | flags);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::openat(folder, name, O_WRONLY | flags);
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the descriptor's file is still the one the name gives.
bool StillNamed(int folder, const char* name, int fd)
{
    struct stat held = {}, named = {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, named);
}

// Locks the file a name gives (flock, by lock(fd)) where the name still gives it once locked:
// a writer before this one may have put a new file in its place, and the turn is then at
// that one. The locked descriptor, or -1 with the error (ENOENT when nothing is there).
int LockFileAtName(int folder, const std::string& name, const std::function<int(int)>& lock, int& error)
{
    for (;;)
    {
        Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held = {};
        if (!fd.IsOpen() || ::fstat(fd.Get(), &held) != 0)
            return error = errno, -1;
        if (!S_ISREG(held.st_mode))
            return error = NotRegularFileError, -1;
        if ((error = lock(fd.Get())) != 0)
            return -1;
        if (StillNamed(folder, name.c_str(), fd.Get()))
            return fd.Release();
    }
}

// Whether the descriptor's file is the one at the path now.
bool IsAtPath(int fd, const std::string& path)
{
    struct stat held = {}, named = {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}

// Removes a temporary file that a writer killed before its end left behind: a regular file
// of this user (or of the owner a replaced file gave it) that no writer holds locked,
// whatever its mode. It goes while locked, and only while its name still gives it.
void RemoveIfStale(int folder, const char* name, uid_t otherOwner)
{
    struct stat st = {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != ::geteuid() && st.st_uid != otherOwner))
        return;
    Descriptor file(OpenWithoutFollowing(folder, name));
    if (!file.IsOpen() || ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        return; // its writer is still at work (or the file system keeps no locks)
    if (StillNamed(folder, name, file.Get()))
        ::unlinkat(folder, name, 0);
}

// A new private temporary file beside the name in the folder (O_EXCL, mode 0600) under a
// name nobody else has, locked for as long as it is written; the stale ones of the same
// name go first. The descriptor, or -1 with errno.
int MakeTemporaryIn(int folder, const std::string& name, std::string& temp)
{
    const std::string stem = TemporaryStemOf(name, TemporaryMark);
    struct stat target = {};
    const uid_t owner = ::fstatat(folder, name.c_str(), &target, 0) == 0 ? target.st_uid : static_cast<uid_t>(-1);
    RemoveStaleIn(folder, owner,
                  [&stem](const std::string& entry)
                  { return entry.compare(0, stem.size(), stem) == 0 && IsRandomPart(entry, stem.size()); });
    for (int attempt = 0; attempt < TemporaryNameAttempts; ++attempt)
    {
        temp = stem + RandomPart();
        const int fd =
            ::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return -1;
        // A cleaner that took the new file before its lock removes it: another name then.
        const bool cleanerHoldsIt = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!cleanerHoldsIt && StillNamed(folder, temp.c_str(), fd))
            return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

// Moves the finished temporary file to the name; without replace an existing file stays and
// the move fails with EEXIST.
int MoveIn(int folder, const std::string& temp, const std::string& name, bool replace)
{
    if (replace)
        return ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
    if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
    if (::linkat(folder, temp.c_str(), folder, name.c_str(), 0) == 0)
    {
        ::unlinkat(folder, temp.c_str(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
        return errno;
    // Nor hard links (exFAT, FAT): the name is claimed by an exclusive create, which fails on
    // anything there, and the file then takes the place of that empty file of its own.
    struct stat made = {};
    Descriptor claimed(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode));
    if (!claimed.IsOpen() || ::fstat(claimed.Get(), &made) != 0)
        return errno;
    struct stat there = {};
    if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(there, made) ||
        there.st_size != 0)
        return EEXIST; // someone else's file came in its place meanwhile: left as it is
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
    {
        const int error = errno;
        if (StillNamed(folder, name.c_str(), claimed.Get()))
            ::unlinkat(folder, name.c_str(), 0);
        return error;
    }
    return 0;
}

// CheckReplaceable of the file at the name in the folder, whose status is st.
int CheckReplaceableAt(int folder, const char* name, const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    // A device or a FIFO (a link to /dev/null, say) is no file a rewrite may take the place of.
    if (!S_ISREG(st.st_mode))
        return NotRegularFileError;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return EACCES;
    return ::faccessat(folder, name, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Reads what the descriptor holds from where it stands to its end; sizeHint is the size the
// file had when it was opened.
int ReadToEnd(int fd, int64_t sizeHint, std::string& bytes)
{
    std::string result;
    if (sizeHint > 0)
        result.reserve(static_cast<size_t>(sizeHint));
    char buffer[CopyChunkBytes / 4];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        result.append(buffer, static_cast<size_t>(n));
    }
    bytes.swap(result);
    return 0;
}
} // namespace detail
} // namespace FileSystem
