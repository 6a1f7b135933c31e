/*
 * Wraps the system's file calls for status, listing, folder and file creation, renaming, reading
 * and writing. Most functions return 0 or a system error number, while the path questions and
 * listings answer with a bool. Relative paths are made absolute first, then resolved with
 * realpath, and the guards compare the resolved result or device and inode numbers, not the
 * caller's text. Functions that tighten an existing entry open it without following a link,
 * examine that descriptor and change the mode through it. No state is kept between calls.
 */
#include "platform/FileSystem.h"
#include "platform/FileSystemDetail.h"

#include "platform/FolderTrust.h"
#include "platform/SystemInfo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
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
// The leading 1 is the sticky bit: everyone may create entries, but an entry is removed or renamed
// only by its owner, the folder's owner or a privileged process.
constexpr mode_t SharedFolderMode = 01777;
// What a move that replaces a folder puts aside until the source has taken its place: a
// mark of its own, so no cleaning of stale temporary files ever takes it.
constexpr const char* AsideMark = ".kx-old~";

// The temporary path beside a target, up to its random part.
std::string TemporaryStem(const std::string& target, const char* mark = TemporaryMark)
{
    // A target directly under the root has the folder "/"; dropping it keeps the stem from
    // starting with two slashes.
    const std::string folder = FolderOf(target);
    return (folder == "/" ? "" : folder) + "/" + TemporaryStemOf(NameOf(target), mark);
}

// An absolute path without trailing separators ("/" for the root); empty when the current
// folder is unknown.
std::string AbsoluteOf(const std::string& path)
{
    std::string absolute = path;
    // An empty path becomes the current folder itself: the slash added by the join is stripped
    // again below. A caller for whom empty means something else must test for it first, as
    // IsRootOrTopLevel does.
    if (absolute.empty() || absolute[0] != '/')
    {
        std::string folder;
        if (!SystemInfo::CurrentDirectory(folder))
            return std::string();
        absolute = folder + "/" + absolute;
    }
    // The size test keeps the last slash of a path such as "///", which ends as "/" and not as an
    // empty string.
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    return absolute;
}

// The path the system resolves; a path that does not resolve (something on it is missing)
// is taken as its text says, "." and ".." folded.
std::string Resolved(const std::string& absolute)
{
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free and not delete.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(absolute.c_str(), nullptr), &std::free);
    if (real)
        return real.get();
    std::string folded;
    // When even the textual path cannot be made, the answer is the root, so IsRootOrTopLevel says
    // yes and the caller refuses the path.
    if (!SystemInfo::AbsolutePath(absolute, folded))
        return "/";
    while (folded.size() > 1 && folded.back() == '/')
        folded.pop_back();
    return folded;
}

// Counts the names in a canonical path by its slashes: "/" gives 0, "/usr" gives 1, "/usr/lib"
// gives 2. A trailing slash would count as one more, so the input must have none.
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
    // On failure status keeps what it held before, so callers must look at the result first.
    if (rc != 0)
        return ErrorOr(ENOENT);
    FillStatus(st, status);
    return 0;
}

// Marks the version as existing without checking, so the status must come from a call that
// succeeded.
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
    // Two versions of a missing file are equal whatever their other fields hold, and a missing
    // file never equals a present one. This lets a writer require that nothing has appeared.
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
    // Cleared before the call, so a missing file returns 0 with exists false. A dangling link
    // counts as missing too, since stat follows it. After any other error the version also reads
    // as missing, so only the result tells the two apart.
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
    // Only the holding folder is resolved, so a link in the last place is judged by where the link
    // lies and not by where it leads.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(FolderOf(absolute).c_str(), nullptr), &std::free);
    if (!real)
        return false;
    // Climbs from the entry's holder to the root: for "/a/b/c" it tests "/a/b", "/a" and "/". The
    // entry itself is not tested, so a folder is not inside itself. A holder whose identity cannot
    // be read is passed over and the climb goes on.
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
    // With no path to judge, the answer is the refusing one.
    if (absolute.empty())
        return true;
    const std::string name = NameOf(absolute);
    std::string canonical;
    // A last "." or ".." is no link, and its text hides the real depth: "/usr/lib/.." looks three
    // deep but resolves to "/usr", which is top level. Such names are therefore resolved even when
    // the last link is not followed.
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
    // Entries are examined relative to the opened folder, so renaming the folder during the
    // listing does not lead the lookups elsewhere.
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
        // A link whose target cannot be examined, such as a dangling one, falls to the other
        // branch and keeps its own status.
        if (entry.isLink && ::fstatat(dirFd, item->d_name, &target, 0) == 0)
            FillStatus(target, entry.status);
        else
            FillStatus(own, entry.status);
        // Set after FillStatus, because a status taken from the target does not show that a link
        // led there.
        entry.status.isSymbolicLink = entry.isLink;
        entries.push_back(std::move(entry));
    }
    return true;
}

bool ListOwnEntries(const std::string& path, std::vector<Entry>& entries)
{
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir)
        return false;
    FolderTrust::Entries looking(::dirfd(dir.get()));
    while (const dirent* item = ::readdir(dir.get()))
    {
        const std::string name = item->d_name;
        struct stat own = {};
        std::string why;
        // The order matters: own is read only after LookAt has returned 0. Entries it refuses are
        // left out without an error, and the reason is dropped.
        if (name == "." || name == ".." || looking.LookAt(name, own, why) != 0 || own.st_uid != ::geteuid())
            continue;
        Entry entry;
        entry.name = name;
        entry.isLink = S_ISLNK(own.st_mode);
        entry.isRealDirectory = S_ISDIR(own.st_mode);
        // Unlike ListDirectory, a link's target is not examined here: that would mean asking about
        // a place LookAt has not judged.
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

int MakePrivateDirectory(const std::string& path)
{
    // An existing entry is no failure yet; the checks below decide whether it is a folder of ours.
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
    // Only group and other bits cause a change: 0750 & 077 is 050, so that folder gets 0700, while
    // an owner's narrower 0500 stays as it is.
    if ((st.st_mode & 077) != 0 && ::fchmod(folder.Get(), PrivateFolderMode) != 0)
        return errno;
    return 0;
}

int MakeNewPrivateDirectory(const std::string& path)
{
    if (::mkdir(path.c_str(), PrivateFolderMode) != 0)
        return errno;
    // Its mode is the add-on's, whatever the umask took from it.
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (!folder.IsOpen() || ::fstat(folder.Get(), &st) != 0)
        return errno;
    // Comparing over 07777 also catches a set-group-ID bit inherited from the parent: 02700
    // differs from 0700 and is reset.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != PrivateFolderMode &&
        ::fchmod(folder.Get(), PrivateFolderMode) != 0)
        return errno;
    return 0;
}

int MakeUniquePrivateDirectory(const std::string& prefix, std::string& made)
{
    std::string pattern = prefix + "XXXXXX";
    // mkdtemp writes the chosen characters over the six X in place, so it needs the string's own
    // writable buffer, and made is assigned only once the folder exists.
    if (::mkdtemp(&pattern[0]) == nullptr) // mode 0700
        return errno;
    made = pattern;
    return 0;
}

int MakeUniquePrivateDirectoryAt(int folderFd, const std::string& prefix, std::string& made)
{
    for (int attempt = 0; attempt < detail::TemporaryNameAttempts; ++attempt)
    {
        const std::string name = prefix + detail::RandomPart();
        if (::mkdirat(folderFd, name.c_str(), PrivateFolderMode) != 0)
        {
            // Only a taken name is worth another random one; other errors would come back on each
            // attempt. When every attempt meets a taken name, the result is EEXIST.
            if (errno == EEXIST)
                continue;
            return errno;
        }
        // Its mode is the add-on's, whatever the umask took from it.
        Descriptor folder(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.IsOpen() || ::fchmod(folder.Get(), PrivateFolderMode) != 0)
            return errno;
        made = name;
        return 0;
    }
    return EEXIST;
}

int MakeSharedDirectory(const std::string& path, const std::string& below, std::string& whyNot)
{
    // Without trailing slashes the length of base marks exactly where the rest of path begins.
    std::string base = below;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // Every folder below base is shared (OpenOrMake refuses a path that is not below it).
    const std::string rest = path.size() > base.size() ? path.substr(base.size()) : std::string();
    size_t levels = 0;
    // Counts the first character of each name, so repeated slashes add nothing. Path
    // "/var/lib/a/b" below "/var/lib/" leaves "/a/b", two levels. Below "/" the rest of "/srv/x"
    // is "srv/x" with no leading slash, which is why position 0 counts as a start.
    for (size_t at = 0; at < rest.size(); ++at)
        levels += rest[at] != '/' && (at == 0 || rest[at - 1] == '/') ? 1 : 0;
    const FolderTrust::Folder folder = FolderTrust::OpenOrMake(path, FolderTrust::Making{base, levels});
    whyNot = folder.WhyNot();
    if (!folder.IsOpen())
        return folder.Error();
    // An older version made it private to its maker: it is opened to the other users.
    struct stat st = {};
    if (::fstat(folder.Descriptor(), &st) != 0)
        return errno;
    // Another user's folder that passed the check above is used with the mode it has, since only
    // its owner could change it.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == SharedFolderMode)
        return 0;
    // fchmod refuses a path-only descriptor, so the folder is opened for reading through the one
    // already held. Opening "." there cannot land on another folder, as going by the path again
    // could.
    Descriptor opened(::openat(folder.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.IsOpen() && ::fchmod(opened.Get(), SharedFolderMode) == 0)
    {
        FolderTrust::TellModeChanged(folder.Path(), st.st_mode, SharedFolderMode,
                                     "every user may add an entry to it, and none may take away another's");
        return 0;
    }
    // Saved at once, because building the message may change errno.
    const int error = errno;
    whyNot = path + ": " + std::strerror(error);
    return error;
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
    // Keeps the owner's bits, adds read for all and drops the rest: 0700 becomes 0744 and 0660
    // becomes 0644.
    const mode_t mode = (status.st_mode & S_IRWXU) | S_IRUSR | S_IRGRP | S_IROTH;
    return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int CreateEmptyFile(const std::string& path)
{
    // The mode applies only when the open creates the file; an existing one is emptied and keeps
    // its permissions.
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
    // Either the file was just made, or it failed for a reason other than being there; only an
    // existing entry needs the examination below.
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
    // The mask 07700 clears group and other bits but adds nothing for the owner: 0644 becomes
    // 0600, and 0400 is left alone.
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
    // The checks use the opened descriptor, and every failing branch falls through to the close
    // below, so a refused file leaves nothing open.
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
        // Filled only on success; a refused file leaves the caller's status unchanged.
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
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes.
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

int Rename(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // These two errors mean that the file system or the kernel lacks the flag; others, EEXIST
    // among them, are the real answer. The fallback checks and renames in two calls, so only the
    // first way is atomic.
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
    // The kinds must match, because rename puts a folder only over an empty folder and a file only
    // over something that is no folder. A link counts as a file here.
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
    // Kept before the placeholder is removed, since the cleanup may overwrite errno.
    const int error = errno;
    if (folder)
        ::rmdir(aside.c_str());
    else
        ::unlink(aside.c_str());
    return error;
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
            // Matches only the line with that label and reads its number as octal. With a umask of
            // 022 the result is 0666 & ~022, which is 0644.
            if (std::sscanf(line, "Umask: %o", &mask) == 1)
                return DefaultFileMode & ~mask & 0777;
        }
    }
    // Reached when the status file cannot be opened or has no such line; the narrow mode then
    // exposes nothing by mistake.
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
    // fsync needs no write access, so a read-only descriptor is enough to flush the file's data.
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
    // Opening a folder for reading succeeds, so it has to be recognised here before any read.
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
    // The target is written in place, so a failure midway leaves the part already written. Where
    // the old content must survive a failed write, ReplaceFile serves instead.
    if (const int error = WriteAll(fd.Get(), bytes.data(), bytes.size()))
        return error;
    // The result of closing is passed on, because some file systems report a failed write only
    // then.
    return fd.Close();
}
} // namespace FileSystem
