#include "platform/FileReplacement.h"
#include "platform/FileSystemDetail.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace FileSystem
{
using namespace detail;

namespace
{
// How often a commit that takes turns with other writers looks at their lock again.
constexpr int CommitLockPollMs = 5;
// The lock file beside a file that its writers take turns at: ".NAME.kx-lock".
constexpr const char* TurnLockMark = ".kx-lock";
// The extended attribute that holds a file's access ACL.
constexpr const char* AccessAclAttribute = "system.posix_acl_access";

// Reads a value whose size is asked first (an attribute list or value), again when it grew
// in between. 0, or the error.
template <typename Read>
int ReadSized(std::string& bytes, Read read)
{
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const ssize_t size = read(nullptr, 0);
        if (size < 0)
            return errno;
        bytes.resize(static_cast<size_t>(size));
        if (size == 0)
            return 0;
        const ssize_t got = read(&bytes[0], bytes.size());
        if (got >= 0)
        {
            bytes.resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE)
            return errno;
    }
    return ERANGE;
}

// Attributes the system sets by its own rules (security labels, capabilities, the trusted
// namespace): kept where this process may set them, else left to the system.
bool IsSystemsOwnAttribute(const char* key)
{
    return std::strncmp(key, "security.", 9) == 0 || std::strncmp(key, "trusted.", 8) == 0;
}

// Gives the new file the extended attributes of the file at the name, its ACL among them,
// and drops an ACL the new file took from its folder where the replaced file had none.
int CopyExtendedAttributes(int folder, const std::string& name, int to, bool withAcl)
{
    Descriptor from(OpenWithoutFollowing(folder, name.c_str()));
    // A file this process may neither read nor write is read through its path (never a link).
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    std::string keys;
    int error = ReadSized(keys,
                          [&](char* buffer, size_t size)
                          {
                              return from.IsOpen() ? ::flistxattr(from.Get(), buffer, size)
                                                   : ::llistxattr(path.c_str(), buffer, size);
                          });
    if (error == ENOTSUP)
        return 0;
    if (error != 0)
        return error;
    bool hasAcl = false;
    for (size_t at = 0; at < keys.size(); at += std::strlen(keys.c_str() + at) + 1)
    {
        const char* key = keys.c_str() + at;
        if (*key == '\0')
            continue;
        std::string value;
        error = ReadSized(value,
                          [&](char* buffer, size_t size)
                          {
                              return from.IsOpen() ? ::fgetxattr(from.Get(), key, buffer, size)
                                                   : ::lgetxattr(path.c_str(), key, buffer, size);
                          });
        if (error == ENODATA)
            continue; // removed meanwhile
        if (error != 0)
            return error;
        const bool isAcl = std::strcmp(key, AccessAclAttribute) == 0;
        if (isAcl && !withAcl)
            continue;
        hasAcl = hasAcl || isAcl;
        if (::fsetxattr(to, key, value.data(), value.size(), 0) != 0 && !IsSystemsOwnAttribute(key))
            return errno;
    }
    if (!hasAcl && ::fremovexattr(to, AccessAclAttribute) != 0 && errno != ENODATA && errno != ENOTSUP)
        return errno;
    return 0;
}

// Gives the finished temporary file what the file it replaces carried: permission bits,
// owner and group (as far as this process may: a group it belongs to), ACL and extended
// attributes; or the mode of a new file when there is none. With keepMode false the new file
// keeps newMode and gets no ACL, whatever the replaced one had.
int TakeOverAttributes(int fd, int folder, const std::string& name, mode_t newMode, bool keepMode)
{
    struct stat old = {};
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno != ENOENT)
            return errno;
        return SetMode(fd, newMode);
    }
    // The name was resolved to a file before: a link or anything else there came meanwhile.
    if (S_ISLNK(old.st_mode))
        return ELOOP;
    if (!S_ISREG(old.st_mode))
        return NotRegularFileError;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid); // others keep their access
    if (const int error = SetMode(fd, keepMode ? old.st_mode & 07777 : newMode))
        return error;
    return CopyExtendedAttributes(folder, name, fd, keepMode);
}

// Whether any process holds a lock on the file, by the system's table of locks: what tells
// of a lock file this process may not open. Matched by inode number alone (file systems name
// their devices there in their own way), so another file's lock can only make it seem held;
// a table that cannot be read says held, so that nothing is taken from a writer unseen.
bool AnyoneLocks(const struct stat& file)
{
    std::unique_ptr<FILE, int (*)(FILE*)> table(std::fopen("/proc/locks", "re"), &std::fclose);
    if (!table)
        return true;
    // "ID: KIND MODE ACCESS PID MAJOR:MINOR:INODE START END"
    const std::string inode = ":" + std::to_string(static_cast<unsigned long long>(file.st_ino)) + " ";
    char line[512];
    while (std::fgets(line, sizeof line, table.get()) != nullptr)
        if (std::strstr(line, inode.c_str()) != nullptr)
            return true;
    return false;
}

// One lock file of a turn at replacing a file, beside that file: a regular file opened without
// following a link and without waiting, flocked by its holder, who removes it before letting
// go, so nothing stays beside the file; a waiter whose lock file went meanwhile takes a new one.
class TurnLockFile
{
public:
    enum class Outcome
    {
        Taken,
        Held,    // another writer's turn (or one just going): try again
        Foreign, // something that is no lock file of the owners asked for: its owner told
        Closed,  // another user's regular file this process may not open: its owner told
        Failed,  // the error told
    };

    // Whose lock files are taken, and what a file of this user's (or any, for root) gets.
    struct Rules
    {
        std::function<bool(uid_t)> accepts;
        uid_t maker = static_cast<uid_t>(-1); // a new one is made this user's (when root)
        mode_t mode = LockFileMode;
        gid_t group = static_cast<gid_t>(-1); // none: the group it was made with
    };

    TurnLockFile() = default;
    ~TurnLockFile() { Release(); }
    TurnLockFile(const TurnLockFile&) = delete;
    TurnLockFile& operator=(const TurnLockFile&) = delete;

    // A new one is made the maker's when this process may give it away (root's for another
    // user's file), so that the maker's writers can take it over should this one be killed.
    Outcome TryTake(int folder, const std::string& name, const Rules& rules, uid_t& foreignOwner, int& error)
    {
        // A lock needs no more than reading: what the mode lets a class read, it may lock.
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        // Not created by the open that finds one there: an existing file of another user in a
        // shared folder is opened as it is, never made again.
        int fd = ::openat(folder, name.c_str(), flags);
        const bool made = fd < 0 && errno == ENOENT &&
                          (fd = ::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, LockFileMode)) >= 0;
        if (fd < 0 && errno == EEXIST)
            return Outcome::Held;
        Descriptor file(fd);
        if (made && ::geteuid() == 0 && rules.maker != static_cast<uid_t>(-1) && rules.maker != 0)
            (void)::fchown(file.Get(), rules.maker, static_cast<gid_t>(-1));
        if (!file.IsOpen())
        {
            error = errno;
            struct stat there = {};
            if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT ? Outcome::Held : Outcome::Failed;
            foreignOwner = there.st_uid;
            if (S_ISREG(there.st_mode) && (error == EACCES || error == EPERM))
                return Outcome::Closed;
            return error == EACCES || error == EPERM || error == ELOOP || error == EISDIR || error == ENXIO ||
                           error == ETXTBSY
                       ? Outcome::Foreign
                       : Outcome::Failed;
        }
        struct stat held = {};
        if (::fstat(file.Get(), &held) != 0)
        {
            error = errno;
            return Outcome::Failed;
        }
        if (!S_ISREG(held.st_mode) || !rules.accepts(held.st_uid))
        {
            foreignOwner = held.st_uid;
            return Outcome::Foreign;
        }
        if ((error = GiveMode(file.Get(), held, rules)) != 0)
            return Outcome::Failed;
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        {
            // A file system that keeps no locks gives no turns to take.
            if (errno == EWOULDBLOCK || errno == EINTR)
                return Outcome::Held;
        }
        else if (!StillNamed(folder, name.c_str(), file.Get()))
        {
            return Outcome::Held; // its holder removed it meanwhile: a new one at the next try
        }
        m_folder = folder;
        m_name = name;
        m_fd = file.Release();
        return Outcome::Taken;
    }

    bool IsHeld() const { return m_fd >= 0; }

    void Release()
    {
        if (m_fd < 0)
            return;
        if (StillNamed(m_folder, m_name.c_str(), m_fd))
            ::unlinkat(m_folder, m_name.c_str(), 0);
        ::close(m_fd); // closing drops the lock
        m_fd = -1;
    }

private:
    // A lock file of this user's (any, for root) gets the group and mode the rules ask: none
    // that a class not meant to hold it could open, one that every class meant to can (a
    // file an earlier release or another writer made more private or more open is mended).
    static int GiveMode(int fd, const struct stat& held, const Rules& rules)
    {
        if (held.st_uid != ::geteuid() && ::geteuid() != 0)
            return 0;
        mode_t mode = rules.mode;
        // Another group than the one meant gets nothing; the file goes to the group meant
        // where this user may give it (a member of it, or root).
        const bool inGroup = rules.group != static_cast<gid_t>(-1) &&
                             (held.st_gid == rules.group || ::fchown(fd, static_cast<uid_t>(-1), rules.group) == 0);
        if (!inGroup)
            mode &= ~static_cast<mode_t>(S_IRWXG);
        // Where the file system keeps no modes (FAT), the lock file has the mount's.
        return (held.st_mode & 07777) != mode ? SetMode(fd, mode) : 0;
    }

    int m_folder = -1;
    std::string m_name;
    int m_fd = -1;
};

// Takes away a lock file at the name that a writer killed in its turn left (one that this
// process may not open, so cannot lock): only a regular file that no process holds locked, and
// only that very file. It is moved aside first, and goes only when what was moved is still
// that file and nobody took it meanwhile; else it is put back. Whether it went.
bool TakeAwayLeftover(int folder, const std::string& name)
{
    struct stat there = {};
    if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(there.st_mode) ||
        AnyoneLocks(there))
        return false;
    // Where nobody but its owner may move it (a folder with the sticky bit), it stays.
    const std::string aside = TemporaryStemOf(name, TemporaryMark) + RandomPart();
    const bool asideMoved = ::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0 ||
                            (errno == EINVAL && ::renameat(folder, name.c_str(), folder, aside.c_str()) == 0);
    if (!asideMoved)
        return false;
    struct stat moved = {};
    if (::fstatat(folder, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(moved, there) &&
        !AnyoneLocks(moved))
    {
        ::unlinkat(folder, aside.c_str(), 0);
        return true;
    }
    // A writer's lock file came in its place, or a writer took it just now: it goes back (a
    // writer that holds one no longer named lets it go without taking another's name).
    if (MoveIn(folder, aside, name, false) != 0)
        ::unlinkat(folder, aside.c_str(), 0);
    return false;
}

// A turn at replacing a file, among the writers that replace it only while it is of the
// version they read: locks on files beside it, not on the file itself, which every reader of it
// could lock and hold. Two of them, taken in this order:
// - the writer's own, ".NAME.kx-lock-UID", private: only this user's lock file is ever taken
//   there, so no other user can hold this user's writers up with it;
// - the one shared with the other users who may replace the file (root, the members of a
//   group whose folder it is), ".NAME.kx-lock": made the file owner's when root makes it, in
//   the file's group, and readable (all a lock needs) by exactly the classes that may write
//   both the file and its folder, so that every writer can take it, also after a writer that
//   made it was killed, and no mere reader can hold it. Any writer's file there is taken.
// Something else at the shared name is waited out as another writer's turn held, unless it
// belongs to a user who cannot replace the file (in a folder with the sticky bit, such as
// one every user may write, only the file's owner, the folder's owner and root can): that
// is no writer's turn, and the own lock alone keeps the turn. A writer's file there that this
// user may not open (a private one an earlier release made) is a turn only while a process
// holds it locked: one that nobody holds, left by a killed writer, is taken away and a new
// one made. Something else at the own name leaves the shared lock alone to keep it; with
// neither to be had, the write is refused.
class ReplacementTurn
{
public:
    ReplacementTurn() = default;
    ~ReplacementTurn()
    {
        m_shared.Release();
        m_own.Release();
    }
    ReplacementTurn(const ReplacementTurn&) = delete;
    ReplacementTurn& operator=(const ReplacementTurn&) = delete;

    // 0 once the turn is had; EWOULDBLOCK when timeoutMs passed without it; EPERM when other
    // users hold both names where nobody else may make entries; else the error that leaves the
    // writer without a lock file. Where others than the folder's owner may make entries (and
    // so put something at both names that no writer can take away), every writer also takes
    // the lock of the file itself, last, and that alone is the turn where neither name serves.
    int Take(int folder, const std::string& name, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        struct stat place = {};
        if (::fstat(folder, &place) != 0)
            return errno;
        const bool othersMakeEntries = (place.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        int error = TakeLockFiles(folder, name, deadline);
        if (!othersMakeEntries || (error != 0 && error != EPERM))
            return error;
        error = TakeFileItself(folder, name, deadline);
        if (error != 0)
        {
            m_shared.Release();
            m_own.Release();
        }
        // The file the writer read is gone: what it would replace changed meanwhile.
        return error == ENOENT ? ChangedMeanwhileError : error;
    }

private:
    // The lock of the file itself (flock), on the file its name still gives: a writer before
    // this one put a new file in its place, the turn is at that one. ENOENT when none is there.
    int TakeFileItself(int folder, const std::string& name, std::chrono::steady_clock::time_point deadline)
    {
        const auto lock = [deadline](int fd)
        {
            while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            {
                if (errno != EWOULDBLOCK && errno != EINTR)
                    return errno;
                if (std::chrono::steady_clock::now() >= deadline)
                    return EWOULDBLOCK;
                std::this_thread::sleep_for(std::chrono::milliseconds(CommitLockPollMs));
            }
            return 0;
        };
        int error = 0;
        const int fd = LockFileAtName(folder, name, lock, error);
        if (fd >= 0)
            m_file.Reset(fd);
        return error;
    }

    int TakeLockFiles(int folder, const std::string& name, std::chrono::steady_clock::time_point deadline)
    {
        const uid_t user = ::geteuid();
        struct stat place = {};
        struct stat file = {};
        const bool sticky = ::fstat(folder, &place) == 0 && (place.st_mode & S_ISVTX) != 0;
        const bool fileThere = ::fstatat(folder, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0;
        const uid_t fileOwner = fileThere ? file.st_uid : static_cast<uid_t>(-1);
        const auto mayReplace = [&](uid_t owner)
        { return !sticky || owner == fileOwner || owner == place.st_uid || owner == 0 || owner == user; };

        TurnLockFile::Rules own;
        own.accepts = [user](uid_t owner) { return owner == user; };
        TurnLockFile::Rules shared = SharedRules(place, fileThere ? &file : nullptr);
        shared.accepts = mayReplace;
        shared.maker = fileOwner;

        const std::string ownName = TemporaryStemOf(name, (std::string(TurnLockMark) + "-" + std::to_string(user)).c_str());
        const std::string sharedName = TemporaryStemOf(name, TurnLockMark);
        for (bool ownDone = false;;)
        {
            uid_t foreignOwner = 0;
            int error = 0;
            bool again = false; // at once: a killed writer's lock file just went
            TurnLockFile::Outcome outcome = TurnLockFile::Outcome::Held;
            if (!ownDone)
            {
                outcome = m_own.TryTake(folder, ownName, own, foreignOwner, error);
                ownDone = outcome != TurnLockFile::Outcome::Held && outcome != TurnLockFile::Outcome::Failed;
            }
            if (ownDone)
            {
                outcome = m_shared.TryTake(folder, sharedName, shared, foreignOwner, error);
                if (outcome == TurnLockFile::Outcome::Taken)
                    return 0;
                const bool foreign =
                    outcome == TurnLockFile::Outcome::Foreign || outcome == TurnLockFile::Outcome::Closed;
                if (foreign && !mayReplace(foreignOwner))
                    return m_own.IsHeld() ? 0 : EPERM;
                again = outcome == TurnLockFile::Outcome::Closed && TakeAwayLeftover(folder, sharedName);
            }
            if (outcome == TurnLockFile::Outcome::Failed)
                return error;
            if (std::chrono::steady_clock::now() >= deadline)
                return EWOULDBLOCK;
            if (!again)
                std::this_thread::sleep_for(std::chrono::milliseconds(CommitLockPollMs));
        }
    }

    // The shared lock file's group and mode: a class reads it only where it may write both
    // the file and the folder (never in a folder with the sticky bit, where a class's members
    // may not replace each other's files).
    static TurnLockFile::Rules SharedRules(const struct stat& place, const struct stat* file)
    {
        TurnLockFile::Rules rules;
        const bool sticky = (place.st_mode & S_ISVTX) != 0;
        const bool groupWrites = !sticky && file != nullptr && (place.st_mode & S_IWGRP) != 0 &&
                                 (file->st_mode & S_IWGRP) != 0 && file->st_gid == place.st_gid;
        const bool othersWrite =
            !sticky && file != nullptr && (place.st_mode & S_IWOTH) != 0 && (file->st_mode & S_IWOTH) != 0;
        rules.mode = LockFileMode | (groupWrites ? S_IRGRP : 0) | (othersWrite ? S_IROTH : 0);
        if (groupWrites)
            rules.group = file->st_gid;
        return rules;
    }

    TurnLockFile m_own;
    TurnLockFile m_shared;
    Descriptor m_file{-1}; // the file itself, where others may make entries beside it
};

// Moves the temporary file over the name only while the file there is still of the version
// expected (nothing there for a version that does not exist), taking turns with the other
// writers that do the same: each holds its turn until its own file is in place, so the next
// one finds the new file and refuses.
int MoveOverVersion(int folder, const std::string& temp, const std::string& name, const FileVersion& expected,
                    int waitMs)
{
    if (!expected.exists)
    {
        const int error = MoveIn(folder, temp, name, false);
        return error == EEXIST ? ChangedMeanwhileError : error;
    }
    ReplacementTurn turn;
    if (const int error = turn.Take(folder, name, waitMs))
        return error;
    struct stat current = {};
    if (::fstatat(folder, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? ChangedMeanwhileError : errno;
    if (S_ISLNK(current.st_mode) || VersionOf(current) != expected)
        return ChangedMeanwhileError;
    return MoveIn(folder, temp, name, true);
}

mode_t ModeOfNewFile(NewFile kind)
{
    return kind == NewFile::Document ? static_cast<mode_t>(NewFileMode()) : PrivateFileMode;
}

// Whether a replaced file keeps its permissions.
bool KeepsMode(NewFile kind)
{
    return kind != NewFile::UsersData;
}
} // namespace

bool IsTemporaryName(const std::string& name)
{
    const size_t markLength = std::strlen(TemporaryMark);
    // "." + at least one byte of the name + the mark + the random part.
    if (name.size() < std::strlen(TemporaryPrefix) + 1 + markLength + TemporarySuffixLength ||
        name.compare(0, std::strlen(TemporaryPrefix), TemporaryPrefix) != 0)
        return false;
    const size_t mark = name.size() - TemporarySuffixLength - markLength;
    return name.compare(mark, markLength, TemporaryMark) == 0 && IsRandomPart(name, mark + markLength);
}

void RemoveStaleTemporaries(const std::string& folder)
{
    Descriptor held(OpenFolder(folder));
    if (held.IsOpen())
        RemoveStaleIn(held.Get(), static_cast<uid_t>(-1), [](const std::string& name) { return IsTemporaryName(name); });
}

namespace
{
template <typename Target> int ReplaceWhole(const Target& target, const std::string& bytes, NewFile kind)
{
    FileReplacement file;
    int error = file.Open(target, kind);
    if (error == 0)
        error = file.Write(bytes.data(), bytes.size());
    return error == 0 ? file.Commit() : error;
}
} // namespace

int ReplaceFile(const std::string& path, const std::string& bytes, NewFile kind)
{
    return ReplaceWhole(path, bytes, kind);
}

int ReplaceFile(const FilePlace& file, const std::string& bytes, NewFile kind)
{
    return ReplaceWhole(file, bytes, kind);
}

int WriteNewFile(const std::string& path, const std::string& bytes)
{
    if (path.empty())
        return ENOENT;
    return WriteThroughTemp(path, PrivateFileMode, false,
                            [&](int target) { return WriteAll(target, bytes.data(), bytes.size()); });
}

int CheckReplaceable(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    return CheckReplaceableAt(AT_FDCWD, path.c_str(), st);
}

FileReplacement::~FileReplacement()
{
    Discard();
}

void FileReplacement::Discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_temp.empty() && m_folder >= 0)
        ::unlinkat(m_folder, m_temp.c_str(), 0);
    m_temp.clear();
    if (m_folder >= 0)
        ::close(m_folder);
    m_folder = -1;
}

int FileReplacement::Open(const std::string& target, NewFile kind)
{
    const int error = Open(target, static_cast<unsigned>(ModeOfNewFile(kind)));
    m_keepMode = KeepsMode(kind);
    return error;
}

int FileReplacement::Open(const std::string& target, unsigned newFileMode)
{
    Discard();
    m_requireVersion = false;
    if (target.empty())
        return ENOENT;
    std::string resolved;
    if (const int error = ResolveLinks(target, resolved))
        return error;
    if (const int error = CheckReplaceable(resolved))
        return error;
    m_newMode = newFileMode & 07777;
    m_keepMode = true;
    m_folder = OpenFolder(FolderOf(resolved));
    if (m_folder < 0)
        return errno;
    m_name = NameOf(resolved);
    return OpenTemporary();
}

int FileReplacement::Open(const FilePlace& file, NewFile kind)
{
    Discard();
    m_requireVersion = false;
    if (const int error = file.CheckReplaceable())
        return error;
    m_newMode = ModeOfNewFile(kind) & 07777;
    m_keepMode = KeepsMode(kind);
    m_folder = ::fcntl(file.Folder(), F_DUPFD_CLOEXEC, 0);
    if (m_folder < 0)
        return errno;
    m_name = file.Name();
    int error = OpenTemporary();
    if (error == 0 && ::geteuid() == 0)
    {
        struct stat owner = {};
        if (::fstatat(m_folder, m_name.c_str(), &owner, AT_SYMLINK_NOFOLLOW) != 0 &&
            (errno != ENOENT || ::fstat(m_folder, &owner) != 0))
            error = errno;
        else if (owner.st_uid != 0 && ::fchown(m_fd, owner.st_uid, owner.st_gid) != 0)
            error = errno;
        if (error != 0)
            Discard();
    }
    return error;
}

int FileReplacement::OpenTemporary()
{
    std::string temp;
    m_fd = MakeTemporaryIn(m_folder, m_name, temp);
    if (m_fd < 0)
    {
        const int error = errno;
        Discard();
        return error;
    }
    m_temp = temp;
    return 0;
}

int FileReplacement::Write(const char* data, size_t size)
{
    return m_fd < 0 ? EBADF : WriteAll(m_fd, data, size);
}

int FileReplacement::CopyFrom(const std::string& source, int64_t length)
{
    if (m_fd < 0)
        return EBADF;
    int error = 0;
    Descriptor from(OpenRegularFile(source, error));
    if (!from.IsOpen())
        return error;
    off_t offset = 0;
    int64_t left = length;
    while (left > 0)
    {
        // In the kernel (a shared extent where the file system can), else through a buffer.
        const ssize_t n = ::copy_file_range(from.Get(), &offset, m_fd, nullptr, static_cast<size_t>(left), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
            break;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO; // the source is shorter than it should be
        left -= n;
    }
    std::unique_ptr<char[]> buffer;
    while (left > 0)
    {
        if (!buffer)
            buffer.reset(new char[CopyChunkBytes]);
        const ssize_t n = ::pread(from.Get(), buffer.get(), static_cast<size_t>(std::min<int64_t>(left, CopyChunkBytes)), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        if (const int written = WriteAll(m_fd, buffer.get(), static_cast<size_t>(n)))
            return written;
        offset += n;
        left -= n;
    }
    return 0;
}

void FileReplacement::RequireVersion(const FileVersion& read, int waitMs)
{
    m_requireVersion = true;
    m_expected = read;
    m_turnWaitMs = waitMs;
}

int FileReplacement::Commit()
{
    if (m_fd < 0)
        return EBADF;
    // A replaced file keeps what it carried (not in the user's data folder); a new one gets
    // the mode asked.
    int error = TakeOverAttributes(m_fd, m_folder, m_name, m_newMode, m_keepMode);
    if (error == 0 && ::fsync(m_fd) != 0)
        error = errno;
    struct stat written = {};
    if (error == 0 && ::fstat(m_fd, &written) != 0)
        error = errno;
    // Still locked while it moves: no cleaner takes it on the way.
    if (error == 0)
        error = m_requireVersion ? MoveOverVersion(m_folder, m_temp, m_name, m_expected, m_turnWaitMs)
                                 : MoveIn(m_folder, m_temp, m_name, true);
    if (error != 0)
    {
        Discard();
        return error;
    }
    m_temp.clear();
    m_committed = VersionOf(written);
    const int fd = m_fd;
    m_fd = -1;
    error = ::close(fd) == 0 ? 0 : errno;
    if (error == 0)
        error = SyncFolder(m_folder);
    Discard();
    return error;
}
} // namespace FileSystem
