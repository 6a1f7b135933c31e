#include "platform/FileSystem.h"
#include "platform/FileSystemDetail.h"

#include "platform/SystemInfo.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace FileSystem
{
using namespace detail;

namespace
{
// Mode of new files and folders; the process umask narrows it as usual.
constexpr mode_t DefaultFolderMode = 0777;
constexpr mode_t PrivateFolderMode = 0700;
// A program only its owner may read, write and run.
constexpr mode_t PrivateProgramMode = 0700;
constexpr mode_t SharedFolderMode = 01777;
// What a move that replaces a folder puts aside until the source has taken its place: a
// mark of its own, so no cleaning of stale temporary files ever takes it.
constexpr const char* AsideMark = ".kx-old~";
// The whole copy kept beside a file with other names while the copy writes over the file's
// own bytes (".name.kx-copy~XXXXXX"): a mark of its own, so no cleaning of stale temporary
// files takes it.
constexpr const char* KeptCopyMark = ".kx-copy~";

// Copies what is left to read of from, block by block, through write(data, size).
template <typename Write> int CopyBlocks(int from, Write write, const BlockWritten& written)
{
    std::unique_ptr<char[]> buffer(new char[CopyChunkBytes]);
    for (;;)
    {
        const ssize_t n = ::read(from, buffer.get(), CopyChunkBytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (const int error = write(buffer.get(), static_cast<size_t>(n)))
            return error;
        if (written)
            written(static_cast<int64_t>(n));
    }
}

int CopyContents(int from, int to, const BlockWritten& written = BlockWritten())
{
    return CopyBlocks(from, [to](const char* data, size_t size) { return WriteAll(to, data, size); }, written);
}

// The temporary path beside a target, up to its random part.
std::string TemporaryStem(const std::string& target, const char* mark = TemporaryMark)
{
    const std::string folder = FolderOf(target);
    return (folder == "/" ? "" : folder) + "/" + TemporaryStemOf(NameOf(target), mark);
}

// An absolute path without trailing separators ("/" for the root); empty when the current
// folder is unknown.
std::string AbsoluteOf(const std::string& path)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/')
    {
        std::string folder;
        if (!SystemInfo::CurrentDirectory(folder))
            return std::string();
        absolute = folder + "/" + absolute;
    }
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    return absolute;
}

// The path the system resolves; a path that does not resolve (something on it is missing)
// is taken as its text says, "." and ".." folded.
std::string Resolved(const std::string& absolute)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(absolute.c_str(), nullptr), &std::free);
    if (real)
        return real.get();
    std::string folded;
    if (!SystemInfo::AbsolutePath(absolute, folded))
        return "/";
    while (folded.size() > 1 && folded.back() == '/')
        folded.pop_back();
    return folded;
}

size_t DepthOf(const std::string& canonical)
{
    return static_cast<size_t>(std::count(canonical.begin(), canonical.end(), '/')) - (canonical == "/" ? 1 : 0);
}
} // namespace

int GetStatus(const std::string& path, Status& status, bool followLinks)
{
    struct stat st
    {
    };
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0)
        return ErrorOr(ENOENT);
    FillStatus(st, status);
    return 0;
}

FileVersion FileVersion::Of(const Status& status)
{
    FileVersion version;
    version.exists = true;
    version.identity = status.identity;
    version.size = status.size;
    version.modifiedSeconds = status.modifiedSeconds;
    version.modifiedNanoseconds = status.modifiedNanoseconds;
    return version;
}

bool FileVersion::operator==(const FileVersion& other) const
{
    if (!exists || !other.exists)
        return exists == other.exists;
    return identity == other.identity && size == other.size && modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds;
}

int GetVersion(const std::string& path, FileVersion& version)
{
    struct stat st
    {
    };
    version = FileVersion();
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    version = VersionOf(st);
    return 0;
}

int GetIdentity(const std::string& path, FileIdentity& identity, bool followLinks)
{
    struct stat st
    {
    };
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return ErrorOr(ENOENT);
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
    return 0;
}

bool IsInside(const std::string& path, const FileIdentity& folder)
{
    const std::string absolute = AbsoluteOf(path);
    if (absolute.empty() || absolute == "/")
        return false;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(FolderOf(absolute).c_str(), nullptr), &std::free);
    if (!real)
        return false;
    for (std::string holder = real.get();; holder = FolderOf(holder))
    {
        FileIdentity identity;
        if (GetIdentity(holder, identity) == 0 && identity == folder)
            return true;
        if (holder == "/")
            return false;
    }
}

bool IsRootOrTopLevel(const std::string& path, bool followLastLink)
{
    const std::string absolute = path.empty() ? std::string() : AbsoluteOf(path);
    if (absolute.empty())
        return true;
    const std::string name = NameOf(absolute);
    std::string canonical;
    if (followLastLink || absolute == "/" || name == "." || name == "..")
        canonical = Resolved(absolute);
    else
    {
        // The link itself is what goes; the folders on its way are resolved.
        const std::string folder = Resolved(FolderOf(absolute));
        canonical = (folder == "/" ? "" : folder) + "/" + name;
    }
    return DepthOf(canonical) <= 1;
}

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    // A dangling link still occupies the name.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path)
{
    struct stat st
    {
    };
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ListDirectory(const std::string& path, std::vector<Entry>& entries)
{
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir)
        return false;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* item = ::readdir(dir.get()))
    {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat own
        {
        };
        if (::fstatat(dirFd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        Entry entry;
        entry.name = name;
        entry.isLink = S_ISLNK(own.st_mode);
        entry.isRealDirectory = S_ISDIR(own.st_mode);
        struct stat target
        {
        };
        if (entry.isLink && ::fstatat(dirFd, item->d_name, &target, 0) == 0)
            FillStatus(target, entry.status);
        else
            FillStatus(own, entry.status);
        entry.status.isSymbolicLink = entry.isLink;
        entries.push_back(std::move(entry));
    }
    return true;
}

int MakeDirectory(const std::string& path)
{
    return ::mkdir(path.c_str(), DefaultFolderMode) == 0 ? 0 : errno;
}

std::string WhyNotOwnFolder(const std::string& path)
{
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::strerror(errno);
    if (S_ISLNK(info.st_mode))
        return "a link";
    if (!S_ISDIR(info.st_mode))
        return "not a folder";
    if (info.st_uid != ::geteuid())
        return "the folder of user " + std::to_string(info.st_uid);
    if ((info.st_mode & S_IWOTH) != 0)
        return "open to other users";
    if ((info.st_mode & S_IWGRP) != 0 && !UserFolders::IsPrivateGroup(info.st_gid))
        return "open to its group " + std::to_string(info.st_gid);
    return std::string();
}

std::string WhyOthersCanReplaceIn(const std::string& folder)
{
    struct stat info = {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::strerror(errno);
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return "it is in the folder of user " + std::to_string(info.st_uid);
    const bool othersWrite = (info.st_mode & S_IWOTH) != 0 ||
                             ((info.st_mode & S_IWGRP) != 0 && !UserFolders::IsPrivateGroup(info.st_gid));
    if (othersWrite && (info.st_mode & S_ISVTX) == 0)
        return "it is in a folder others may write";
    return std::string();
}

int MakePrivateDirectory(const std::string& path)
{
    if (::mkdir(path.c_str(), PrivateFolderMode) != 0 && errno != EEXIST)
        return errno;
    // Checked and mended through one descriptor that no link leads to: what is judged is
    // what gets its mode, even if someone swaps the name meanwhile.
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.IsOpen())
        return errno == ELOOP ? ENOTDIR : errno; // a link or a file in its place is not trusted
    struct stat st
    {
    };
    if (::fstat(folder.Get(), &st) != 0)
        return errno;
    if (st.st_uid != ::geteuid())
        return EPERM;
    if ((st.st_mode & 077) != 0 && ::fchmod(folder.Get(), PrivateFolderMode) != 0)
        return errno;
    return 0;
}

int MakeNewPrivateDirectory(const std::string& path)
{
    return ::mkdir(path.c_str(), PrivateFolderMode) == 0 ? 0 : errno;
}

int MakeUniquePrivateDirectory(const std::string& prefix, std::string& made)
{
    std::string pattern = prefix + "XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) // mode 0700
        return errno;
    made = pattern;
    return 0;
}

int MakeSharedDirectory(const std::string& path)
{
    if (::mkdir(path.c_str(), SharedFolderMode) != 0 && errno != EEXIST)
        return errno;
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // The umask narrowed a new folder; an old one may still be private to its maker.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != SharedFolderMode &&
        ::chmod(path.c_str(), SharedFolderMode) != 0)
        return errno;
    return 0;
}

int RemoveEmptyDirectory(const std::string& path)
{
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int MakeReadableByAll(const std::string& path)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        return errno;
    const mode_t mode = (status.st_mode & S_IRWXU) | S_IRUSR | S_IRGRP | S_IROTH;
    return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int CreateEmptyFile(const std::string& path)
{
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, DefaultFileMode));
    if (!fd.IsOpen())
        return errno;
    return fd.Close();
}

int CreateNewPrivateFile(const std::string& path)
{
    Descriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode));
    if (!fd.IsOpen())
        return errno;
    return fd.Close();
}

int MakePrivateFile(const std::string& path)
{
    const int made = CreateNewPrivateFile(path);
    if (made != EEXIST)
        return made;
    // Judged and mended through one descriptor that no link leads to.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.IsOpen())
        return errno;
    struct stat st
    {
    };
    if (::fstat(fd.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return NotRegularFileError;
    if (st.st_uid != ::geteuid())
        return EPERM;
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.Get(), st.st_mode & 07700) != 0)
        return errno;
    return 0;
}

int OpenRegularFile(const std::string& path, int& error, Status* status, int extraFlags)
{
    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags, 0666);
    if (fd < 0)
    {
        error = ErrorOr(ENOENT);
        return -1;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        error = ErrorOr(EIO);
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode) || IsOnPseudoFileSystem(fd))
        error = NotRegularFileError;
    else
    {
        // Reads of a regular file never wait anyway; the flag goes for the caller's sake.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (status != nullptr)
            FillStatus(st, *status);
        error = 0;
        return fd;
    }
    ::close(fd);
    return -1;
}

int ExamineRegularFile(const std::string& path, Status& status)
{
    int error = 0;
    Descriptor file(OpenRegularFile(path, error, &status));
    return file.IsOpen() ? 0 : error;
}

int64_t GetFreeBytes(const std::string& path)
{
    struct statvfs st
    {
    };
    if (::statvfs(path.c_str(), &st) != 0)
        return -1;
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

namespace
{
// Removes a temporary file of the folder when it goes, however the work on it ends, unless
// it was kept.
class TemporaryName
{
public:
    TemporaryName(int folder, std::string name) : m_folder(folder), m_name(std::move(name)) {}
    ~TemporaryName()
    {
        if (!m_kept)
            ::unlinkat(m_folder, m_name.c_str(), 0);
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    const std::string& Name() const { return m_name; }
    // Gives the file a new name of its kind in the folder (never over another file); it then
    // goes under that name. 0, or the error (the old name stays).
    int Rename(const std::string& stem)
    {
        for (int attempt = 0; attempt < TemporaryNameAttempts; ++attempt)
        {
            const std::string name = stem + RandomPart();
            const int error = MoveIn(m_folder, m_name, name, false);
            if (error == 0)
                m_name = name;
            if (error != EEXIST)
                return error;
        }
        return EEXIST;
    }
    void Keep() { m_kept = true; }

private:
    int m_folder;
    std::string m_name;
    bool m_kept = false;
};

// Puts a file back to its size and times after a write that grew it, or took room beyond
// its end, before any of its own bytes changed: its bytes are then as they were, and the room
// taken goes back to the disk (a truncation to its own size frees what lies beyond it).
int PutBack(int fd, const struct stat& before)
{
    if (::ftruncate(fd, before.st_size) != 0)
        return errno;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    (void)::futimens(fd, times); // only the owner may set them: the bytes are what count
    return 0;
}

// Copies the bytes [from, to) of one file to the same place in another.
int CopyRange(int source, int target, off_t from, off_t to)
{
    if (from < to && ::lseek(target, from, SEEK_SET) != from)
        return errno;
    std::unique_ptr<char[]> buffer(new char[CopyChunkBytes]);
    for (off_t at = from; at < to;)
    {
        const size_t want = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(CopyChunkBytes)));
        const ssize_t n = ::pread(source, buffer.get(), want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO; // the staged copy is shorter than it was
        if (const int error = WriteAll(target, buffer.get(), static_cast<size_t>(n)))
            return error;
        at += n;
    }
    return 0;
}

// Rewrites the bytes [0, to) of a file with themselves, in place: every block of the range
// that was a hole is taken on the disk, and no byte changes (a hole reads as zeros, and
// zeros are written there). 0, or the error (ENOSPC when the disk has no room for them).
int TakeRoomByRewriting(int fd, off_t to)
{
    std::unique_ptr<char[]> buffer(new char[CopyChunkBytes]);
    for (off_t at = 0; at < to;)
    {
        const size_t want = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(CopyChunkBytes)));
        const ssize_t n = ::pread(fd, buffer.get(), want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        for (ssize_t done = 0; done < n;)
        {
            const ssize_t w = ::pwrite(fd, buffer.get() + done, static_cast<size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : ENOSPC;
            done += w;
        }
        at += n;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Whether a clone's error says only that this file system (or this pair of files) cannot
// share blocks.
bool CloneUnsupported(int error)
{
    return error == EOPNOTSUPP || error == ENOTTY || error == EINVAL || error == EXDEV || error == ENOSYS ||
           error == EBADF || error == EPERM;
}

// Gives the file the staged copy's blocks in one step (FICLONE), where the file system
// shares blocks between files (btrfs, XFS): no room is needed beyond what the staged copy
// already holds. A staged copy shorter than the file is first cloned into a private file of
// the old length (its end a hole), since a clone may end in the middle of a block only at the
// end of both files; the file is then cut to the new length. -1 when the file system cannot
// clone these files (nothing changed); else 0 or the error, and changed tells whether the
// file's bytes may have changed.
int CloneOverOwnBytes(int staged, int into, int folder, const std::string& name, const struct stat& before,
                      off_t size, bool& changed)
{
    changed = false;
    int source = staged;
    Descriptor padded(-1);
    if (size < before.st_size)
    {
        std::string temp;
        padded.Reset(MakeTemporaryIn(folder, name, temp));
        if (!padded.IsOpen())
            return errno;
        TemporaryName goes(folder, temp);
        if (::ioctl(padded.Get(), FICLONE, staged) != 0)
            return CloneUnsupported(errno) ? -1 : errno;
        if (::ftruncate(padded.Get(), before.st_size) != 0)
            return errno;
        source = padded.Get();
    }
    if (::ioctl(into, FICLONE, source) != 0)
    {
        const int error = errno;
        if (CloneUnsupported(error))
            return -1;
        // A clone that failed on its way may have given the file a part of the new blocks.
        changed = true;
        return error;
    }
    changed = true;
    if (size < before.st_size && ::ftruncate(into, size) != 0)
        return errno;
    return ::fsync(into) == 0 ? 0 : errno;
}

// Writes a whole staged copy over a file's own bytes. Everything that can run out (room on
// the disk, the size a process may write) runs out before the first old byte changes:
// - where the file system shares blocks (btrfs, XFS), the file takes the staged copy's
//   blocks in one step (CloneOverOwnBytes), which needs no room;
// - else, on a file system that writes a file's blocks in place (ext2/3/4, XFS, tmpfs, FAT,
//   exFAT), room for the new size is taken first (fallocate, keeping the size; where the
//   file system has no fallocate, as ext2, by rewriting the old bytes with themselves, which
//   fills the file's holes) and the part beyond the old end is written next; when either
//   fails the file is put back as it was (size and bytes, its times where this process may
//   set them). The old bytes are overwritten last;
// - anywhere else (a copy-on-write file system that cannot clone, FUSE, whose own file system
//   is unknown, a network or overlay file system) the room cannot be known to be there, and
//   the copy is refused (NoRoomKnownError) before anything changes.
// overwritten tells whether the file was changed for good (its old bytes began to change, or
// it could not be put back).
int WriteOverOwnBytes(int staged, int into, int folder, const std::string& name, const struct stat& before,
                      off_t size, bool& overwritten)
{
    overwritten = false;
    const int cloned = CloneOverOwnBytes(staged, into, folder, name, before, size, overwritten);
    if (cloned >= 0)
        return cloned;
    if (!WritesInPlace(into))
        return NoRoomKnownError;
    int error = 0;
    const off_t common = std::min<off_t>(size, before.st_size);
    // Blocks XFS shares with another file become the file's own first, so that writing them
    // takes no new room.
    if (common > 0 && ::fallocate(into, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, common) != 0 &&
        errno != EOPNOTSUPP && errno != EINVAL)
        error = errno;
    if (error == 0 && size > 0 && ::fallocate(into, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
        error = errno == EOPNOTSUPP ? TakeRoomByRewriting(into, common) : errno;
    if (error == 0 && size > before.st_size)
        error = CopyRange(staged, into, before.st_size, size);
    if (error != 0)
    {
        const int putBack = PutBack(into, before);
        overwritten = putBack != 0;
        return error;
    }
    overwritten = true;
    error = CopyRange(staged, into, 0, common);
    if (error == 0 && size < before.st_size && ::ftruncate(into, size) != 0)
        error = errno;
    if (error == 0 && ::fsync(into) != 0)
        error = errno;
    return error;
}

// Whether an entry of the folder is a copy kept beside the file of the name by an earlier
// copy into it that did not end (its stem, then the random part), and not the file skipped.
bool IsKeptCopyOf(int folder, const std::string& stem, const std::string& entry, const struct stat& skipped)
{
    struct stat st = {};
    return entry.compare(0, stem.size(), stem) == 0 && IsRandomPart(entry, stem.size()) &&
           ::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !SameFile(st, skipped);
}

// Writes the source's bytes into a target that has other names (hard links), as cp does, so
// that every name has them: first whole into a private temporary file beside it (a copy that
// a stop ends, or whose source fails, leaves the target as it was), then over the target's
// own bytes (WriteOverOwnBytes: a copy that finds no room leaves the target as it was); the
// target keeps its identity, mode, owner, ACL and attributes. While the target's bytes
// change, the whole copy stays beside it as ".NAME.kx-copy~XXXXXX": a copy killed then, or
// failing half-way over the old bytes, leaves it there, and it goes only once a copy into
// the target has written it whole (a copy from that kept file itself leaves it to the user).
int CopyIntoFileWithOtherNames(int source, const std::string& target, const BlockWritten& written)
{
    if (const int error = CheckReplaceable(target))
        return error;
    Descriptor folder(OpenFolder(FolderOf(target)));
    if (!folder.IsOpen())
        return errno;
    const std::string name = NameOf(target);
    // Read too where it may be: a file system without fallocate takes the room by rewriting
    // the file's bytes.
    constexpr int IntoFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Descriptor into(::openat(folder.Get(), name.c_str(), O_RDWR | IntoFlags));
    if (!into.IsOpen() && errno == EACCES)
        into.Reset(::openat(folder.Get(), name.c_str(), O_WRONLY | IntoFlags));
    struct stat there = {};
    struct stat from = {};
    if (!into.IsOpen() || ::fstat(into.Get(), &there) != 0 || ::fstat(source, &from) != 0)
        return errno;
    if (!S_ISREG(there.st_mode))
        return NotRegularFileError;
    std::string temp;
    Descriptor staged(MakeTemporaryIn(folder.Get(), name, temp));
    if (!staged.IsOpen())
        return errno;
    TemporaryName copy(folder.Get(), temp);
    int error = CopyContents(source, staged.Get(), written);
    struct stat copied = {};
    if (error == 0 && (::fstat(staged.Get(), &copied) != 0 || ::fsync(staged.Get()) != 0))
        error = errno;
    // Kept under a name no cleaning of stale temporary files takes (the staged file's lock
    // goes with it), and on the disk before the target changes.
    const std::string keptStem = TemporaryStemOf(name, KeptCopyMark);
    if (error == 0)
        error = copy.Rename(keptStem);
    if (error == 0)
        error = SyncFolder(folder.Get());
    if (error != 0)
        return error;
    bool overwritten = false;
    error = WriteOverOwnBytes(staged.Get(), into.Get(), folder.Get(), name, there, copied.st_size, overwritten);
    if (error == 0)
        error = into.Close();
    if (error != 0)
    {
        if (overwritten)
            copy.Keep();
        return error;
    }
    // Whole now: this copy's staged file goes, and those of copies that did not end before
    // (where the stem names this file alone, not a name cut short that others share).
    if (keptStem == TemporaryPrefix + name + KeptCopyMark)
        RemoveStaleIn(folder.Get(), static_cast<uid_t>(-1),
                      [&](const std::string& entry)
                      { return entry != copy.Name() && IsKeptCopyOf(folder.Get(), keptStem, entry, from); });
    return 0;
}

// Puts a copy in the target's place, as every replacement: what the replaced file carried
// stays.
int CopyOver(int source, mode_t mode, const std::string& to, const BlockWritten& written)
{
    FileReplacement target;
    int error = target.Open(to, mode);
    if (error == 0)
        error = CopyBlocks(
            source, [&target](const char* data, size_t size) { return target.Write(data, size); }, written);
    return error == 0 ? target.Commit() : error;
}

// A copy of a regular file; over a target with other names, into it (throughOtherNames) or in
// its place.
int CopyRegularFile(const std::string& from, const std::string& to, bool failIfExists,
                    const BlockWritten& written, bool throughOtherNames)
{
    int error = 0;
    Descriptor source(OpenRegularFile(from, error));
    if (!source.IsOpen())
        return error;
    struct stat st
    {
    };
    if (::fstat(source.Get(), &st) != 0)
        return errno;
    const mode_t mode = st.st_mode & 07777;
    if (failIfExists)
    {
        if (Exists(to))
            return EEXIST;
        return WriteThroughTemp(to, mode, false, [&](int target) { return CopyContents(source.Get(), target, written); });
    }
    std::string resolved;
    struct stat there = {};
    if (throughOtherNames && ResolveLinks(to, resolved) == 0 && ::lstat(resolved.c_str(), &there) == 0 &&
        S_ISREG(there.st_mode) && there.st_nlink > 1)
        return CopyIntoFileWithOtherNames(source.Get(), resolved, written);
    return CopyOver(source.Get(), mode, to, written);
}
} // namespace

int CopyFile(const std::string& from, const std::string& to, bool failIfExists, const BlockWritten& written)
{
    return CopyRegularFile(from, to, failIfExists, written, true);
}

int CopyToNewPrivateProgram(const std::string& from, const std::string& to)
{
    int error = 0;
    Descriptor source(OpenRegularFile(from, error, nullptr, O_NOFOLLOW));
    if (!source.IsOpen())
        return error;
    Descriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateProgramMode));
    if (!target.IsOpen())
        return errno;
    error = CopyContents(source.Get(), target.Get());
    // The mask of the process may have taken bits away.
    if (error == 0)
        error = SetMode(target.Get(), PrivateProgramMode);
    if (error != 0)
        ::unlink(to.c_str());
    return error;
}

int Rename(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE.
    if (Exists(to))
        return EEXIST;
    return Rename(from, to);
}

int MoveAside(const std::string& path, std::string& aside)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    const bool folder = S_ISDIR(st.st_mode);
    // A placeholder of the same kind holds the new name; the rename replaces it at once.
    aside = TemporaryStem(path, AsideMark) + "XXXXXX";
    if (folder)
    {
        if (::mkdtemp(aside.data()) == nullptr)
            return errno;
    }
    else
    {
        Descriptor placeholder(::mkostemp(aside.data(), O_CLOEXEC));
        if (!placeholder.IsOpen())
            return errno;
    }
    if (::rename(path.c_str(), aside.c_str()) == 0)
        return 0;
    const int error = errno;
    if (folder)
        ::rmdir(aside.c_str());
    else
        ::unlink(aside.c_str());
    return error;
}

namespace
{
// Folders deep that a removal holds open at once (one descriptor each); a deeper tree is
// refused there rather than walked by path.
constexpr int MaxRemovalDepth = 256;

// Removes everything in the folder open at fd, which lies on the device: each entry by its
// name in that folder, a folder entered only through a descriptor opened without following
// a link, so a folder swapped for a link meanwhile is removed as the link and nothing it
// leads to is touched. Another file system mounted inside is not entered. 0 or the first
// error; the rest is removed anyway.
int RemoveContentsAt(int fd, dev_t device, int depth)
{
    std::vector<std::string> names;
    {
        const int listing = ::dup(fd);
        if (listing < 0)
            return errno;
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
        if (!dir)
        {
            const int error = errno;
            ::close(listing);
            return error;
        }
        // The names are read whole first: what a removal does to the folder does not move
        // the listing's place.
        while (const dirent* entry = ::readdir(dir.get()))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
    }
    int first = 0;
    const auto note = [&first](int error)
    {
        if (error != 0 && error != ENOENT && first == 0)
            first = error;
    };
    for (const std::string& name : names)
    {
        struct stat st
        {
        };
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            note(errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
        {
            note(::unlinkat(fd, name.c_str(), 0) == 0 ? 0 : errno);
            continue;
        }
        if (st.st_dev != device)
        {
            note(EXDEV);
            continue;
        }
        if (depth >= MaxRemovalDepth)
        {
            note(ELOOP);
            continue;
        }
        Descriptor child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.IsOpen())
        {
            // A link or a file in the folder's place meanwhile goes as itself.
            note(errno == ELOOP || errno == ENOTDIR ? (::unlinkat(fd, name.c_str(), 0) == 0 ? 0 : errno) : errno);
            continue;
        }
        struct stat opened
        {
        };
        if (::fstat(child.Get(), &opened) != 0 || opened.st_dev != device)
        {
            note(EXDEV);
            continue;
        }
        note(RemoveContentsAt(child.Get(), device, depth + 1));
        child.Close();
        note(::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno);
    }
    return first;
}
} // namespace

int RemoveTree(const std::string& path)
{
    std::string place = path;
    while (place.size() > 1 && place.back() == '/')
        place.pop_back();
    const size_t separator = place.rfind('/');
    const std::string parentPath =
        separator == std::string::npos ? std::string(".") : separator == 0 ? std::string("/") : place.substr(0, separator);
    const std::string name = separator == std::string::npos ? place : place.substr(separator + 1);
    if (name.empty() || name == "." || name == "..")
        return EINVAL;
    Descriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.IsOpen())
        return errno;
    struct stat st
    {
    };
    if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent.Get(), name.c_str(), 0) == 0 ? 0 : errno;
    // Depth first, links as links, never into another file system, each step relative to a
    // folder already open.
    Descriptor folder(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.IsOpen())
    {
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(parent.Get(), name.c_str(), 0) == 0 ? 0 : errno;
        return errno;
    }
    struct stat opened
    {
    };
    if (::fstat(folder.Get(), &opened) != 0)
        return errno;
    const int error = RemoveContentsAt(folder.Get(), opened.st_dev, 1);
    folder.Close();
    if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0)
        return error != 0 ? error : errno;
    return error;
}

int MoveReplacing(const std::string& from, const std::string& to)
{
    const int renamed = Rename(from, to);
    if (renamed != EXDEV)
        return renamed;
    // As the rename would: the target's name gets the file, its other names keep theirs.
    if (const int copied = CopyRegularFile(from, to, false, BlockWritten(), false))
        return copied;
    RemoveFile(from);
    return 0;
}

unsigned NewFileMode()
{
    // umask(2) can only be read by setting it, which races with other threads making
    // files; the kernel shows it in the process status instead.
    std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen("/proc/self/status", "re"), &std::fclose);
    if (status)
    {
        char line[256];
        while (std::fgets(line, sizeof line, status.get()) != nullptr)
        {
            unsigned mask = 0;
            if (std::sscanf(line, "Umask: %o", &mask) == 1)
                return DefaultFileMode & ~mask & 0777;
        }
    }
    return PrivateFileMode;
}

int SetNewFileMode(const std::string& path)
{
    return ::chmod(path.c_str(), NewFileMode()) == 0 ? 0 : errno;
}

int SyncFile(const std::string& path)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.IsOpen())
        return errno;
    if (::fsync(fd.Get()) != 0)
        return errno;
    return fd.Close();
}

int ReadWholeFile(const std::string& path, std::string& bytes)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen())
        return errno;
    struct stat st
    {
    };
    if (::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode))
        return EISDIR;
    return ReadToEnd(fd.Get(), st.st_size, bytes);
}

int ReadWholeRegularFile(const std::string& path, std::string& bytes)
{
    int error = 0;
    Status status;
    Descriptor fd(OpenRegularFile(path, error, &status));
    if (!fd.IsOpen())
        return error;
    return ReadToEnd(fd.Get(), status.size, bytes);
}

int WriteFile(const std::string& path, const std::string& bytes, bool append)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    Descriptor fd(::open(path.c_str(), flags, DefaultFileMode));
    if (!fd.IsOpen())
        return errno;
    if (const int error = WriteAll(fd.Get(), bytes.data(), bytes.size()))
        return error;
    return fd.Close();
}
} // namespace FileSystem
