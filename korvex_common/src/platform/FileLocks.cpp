#include "platform/FileLocks.h"
#include "platform/FileSystemDetail.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace FileSystem
{
using namespace detail;

namespace
{
// Interval of a bounded wait for a lock, which polls it.
constexpr int LockPollIntervalMs = 5;
} // namespace

namespace
{
// Makes a lock file that is not there yet as the rules say, through a file without a name
// that takes the name once its owner, group and mode are its own and it is locked: no writer
// ever finds it half made (another user's, unusable to them) or takes it before its maker.
// Where the file system makes no nameless files it is made under its name and then given its
// owner. -1 with errno; EEXIST when one came meanwhile.
int MakeLockFile(int folder, const std::string& name, const LockFileRules& rules)
{
    const auto prepare = [&](int fd)
    {
        // Only the administrator may give a file away; anybody else's lock file is their own,
        // in the file's group where they are one of it, else open to no group.
        const bool giveAway = ::geteuid() == 0 && rules.owner != 0;
        mode_t mode = rules.mode;
        bool owned = true;
        if (::fchown(fd, giveAway ? rules.owner : static_cast<uid_t>(-1), rules.group) != 0)
        {
            owned = !giveAway;
            mode &= ~static_cast<mode_t>(S_IRWXG);
        }
        const int modeError = owned ? SetMode(fd, mode) : 0;
        if (!owned || modeError != 0)
        {
            const int error = owned ? modeError : errno;
            ::close(fd);
            errno = error;
            return false;
        }
        // Nobody else has it yet: taken at once (a file system without locks says so later).
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        return true;
    };
    int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, rules.mode);
    if (fd < 0)
    {
        if (errno != EISDIR && errno != EINVAL && errno != EOPNOTSUPP)
            return -1;
        fd = ::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      rules.mode);
        return fd >= 0 && prepare(fd) ? fd : -1;
    }
    if (!prepare(fd))
        return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Whether a lock file of the owner binds the writers the rules are for: one who may replace
// the file anyway.
bool Binds(const LockFileRules& rules, uid_t owner)
{
    if (owner == ::geteuid() || owner == rules.owner || owner == 0)
        return true;
    return rules.anyWriter && (!rules.stickyFolder || owner == rules.folderOwner);
}

// Whether a lock file lets nobody open it whom the rules leave out: no class beyond those of
// mode, and the group's bits only for the file's group.
bool LetsInNoMore(const struct stat& st, const LockFileRules& rules)
{
    const mode_t classes = st.st_mode & (S_IRWXG | S_IRWXO);
    return (classes & ~static_cast<mode_t>(rules.mode)) == 0 && ((classes & S_IRWXG) == 0 || st.st_gid == rules.group);
}

// Gives this user's own lock file the mode of the rules (and the file's group where they let
// the group in, or no group bits where it cannot have that group).
int Conform(int fd, const struct stat& st, const LockFileRules& rules)
{
    mode_t mode = (st.st_mode & S_IRWXU) | (rules.mode & (S_IRWXG | S_IRWXO));
    if ((mode & S_IRWXG) != 0 && st.st_gid != rules.group &&
        ::fchown(fd, static_cast<uid_t>(-1), rules.group) != 0)
        mode &= ~static_cast<mode_t>(S_IRWXG);
    return SetMode(fd, mode);
}

// Takes the lock (LOCK_EX or LOCK_SH) on the descriptor, polling, while its holder makes
// progress: 0; EWOULDBLOCK once waitMs passed without progress; or the error.
int LockWithin(int fd, int operation, int waitMs, const ExclusiveFileLock::Progress& progressed)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (::flock(fd, operation | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        const auto now = std::chrono::steady_clock::now();
        if (progressed && progressed())
            deadline = now + std::chrono::milliseconds(waitMs);
        else if (now >= deadline)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(LockPollIntervalMs));
    }
    return 0;
}

// The credentials a process checks access with: its file-system user and group, and its
// supplementary groups (/proc/<pid>/status); false when they cannot be read.
bool ProcessCredentials(pid_t pid, uid_t& user, std::vector<gid_t>& groups)
{
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (status == nullptr)
        return false;
    bool haveUser = false, haveGroup = false, haveGroups = false;
    char line[4096];
    while (std::fgets(line, sizeof line, status) != nullptr)
    {
        unsigned long ids[4] = {};
        if (std::sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4)
        {
            user = static_cast<uid_t>(ids[3]);
            haveUser = true;
        }
        else if (std::sscanf(line, "Gid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4)
        {
            groups.push_back(static_cast<gid_t>(ids[3]));
            haveGroup = true;
        }
        else if (std::strncmp(line, "Groups:", 7) == 0)
        {
            // A line longer than the buffer lists groups that cannot all be read.
            haveGroups = std::strchr(line, '\n') != nullptr;
            char* rest = line + 7;
            for (char* end = rest;; rest = end)
            {
                const unsigned long group = std::strtoul(rest, &end, 10);
                if (end == rest)
                    break;
                groups.push_back(static_cast<gid_t>(group));
            }
        }
    }
    std::fclose(status);
    return haveUser && haveGroup && haveGroups;
}

// Whether the mode lets the process write: the owner's bits for the owner, the group's for a
// member of the group, the others' for anyone else.
bool ModeLetsWrite(unsigned mode, uid_t owner, gid_t group, uid_t user, const std::vector<gid_t>& groups)
{
    if (user == owner)
        return (mode & S_IWUSR) != 0;
    if (std::find(groups.begin(), groups.end(), group) != groups.end())
        return (mode & S_IWGRP) != 0;
    return (mode & S_IWOTH) != 0;
}

// Whether the process may be a writer of the file the rules are for, or of a lock file of
// the owner given: the administrator, that owner, the file's or its folder's owner, or one
// whom the file's or its folder's permissions let write (an access list lets anyone).
bool MayBeWriter(pid_t pid, uid_t lockOwner, const LockFileRules& rules)
{
    uid_t user = 0;
    std::vector<gid_t> groups;
    if (rules.accessLists || !ProcessCredentials(pid, user, groups))
        return true;
    return user == 0 || user == lockOwner || user == rules.owner || user == rules.folderOwner ||
           (rules.fileMode != 0 && ModeLetsWrite(rules.fileMode, rules.owner, rules.group, user, groups)) ||
           ModeLetsWrite(rules.folderMode, rules.folderOwner, rules.folderGroup, user, groups);
}

// Whether every lock (flock) on the file held open by fd is held by someone who could write
// neither the file nor in its folder, as /proc/locks names the holders; false when one may be
// a writer, when nobody holds one, or when they cannot all be told (a holder of another pid
// namespace, one whose process is gone while a child holds on).
bool HeldOnlyByOthersThanWriters(int fd, const LockFileRules& rules)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return false;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr)
        return false;
    bool held = false, onlyOthers = true;
    char line[512];
    while (onlyOthers && std::fgets(line, sizeof line, locks) != nullptr)
    {
        char kind[32] = {}, device[64] = {};
        long pid = 0;
        int consumed = 0;
        // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> ..."; a waiter's line has
        // "->" after the number.
        if (std::sscanf(line, "%*[^:]: %31s%n", kind, &consumed) != 1 || std::strcmp(kind, "FLOCK") != 0)
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line + consumed, " %*s %*s %ld %63s", &pid, device) != 2 ||
            std::sscanf(device, "%x:%x:%llu", &major, &minor, &inode) != 3 || inode != st.st_ino ||
            major != ::major(st.st_dev) || minor != ::minor(st.st_dev))
            continue;
        held = true;
        onlyOthers = pid > 0 && !MayBeWriter(static_cast<pid_t>(pid), st.st_uid, rules);
    }
    std::fclose(locks);
    return held && onlyOthers;
}

// Whether the file or folder held open by fd, or the entry name of the folder held open by
// folder (without following a link), has an access list beyond its mode bits; true where that
// cannot be told.
bool HasAccessList(int fd)
{
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::getxattr(proc.c_str(), "system.posix_acl_access", nullptr, 0);
    return size > 0 || (size < 0 && errno != ENODATA && errno != ENOTSUP);
}

bool HasAccessListAt(int folder, const std::string& name)
{
    Descriptor fd(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return !fd.IsOpen() || HasAccessList(fd.Get());
}

// Times a writer goes back to the name after another writer put a fresh lock file there.
constexpr int LockFileAttempts = 16;
// Open's answer when the name changed under it: look again.
constexpr int LookAgain = -1;
} // namespace

ExclusiveFileLock::ExclusiveFileLock(int folder, const std::string& name, int waitMs, const Progress& progressed,
                                     const LockFileRules& rules)
{
    for (int attempt = 0; attempt < LockFileAttempts; ++attempt)
    {
        m_error = Open(folder, name, rules, waitMs, progressed);
        if (m_error == LookAgain)
            continue;
        if (m_error != 0)
            return;
        m_error = LockWithin(m_fd, LOCK_EX, waitMs, progressed);
        // A lock on a file another writer has since put a fresh one in the place of binds
        // nobody: the one there now.
        if (m_error == 0 && StillNamed(folder, name.c_str(), m_fd))
            return;
        Release();
        if (m_error != 0)
            return;
    }
    m_error = EWOULDBLOCK;
}

int ExclusiveFileLock::Open(int folder, const std::string& name, const LockFileRules& rules, int waitMs,
                            const Progress& progressed)
{
    struct stat there = {};
    if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno != ENOENT)
            return errno;
        m_fd = MakeLockFile(folder, name, rules);
        return m_fd >= 0 ? 0 : errno == EEXIST ? LookAgain : errno;
    }
    // Another user's lock file would let its owner hold these writes; one of someone who may
    // not replace the file is nobody's turn.
    if (!Binds(rules, there.st_uid))
    {
        m_passedOver = rules.anyWriter;
        return EACCES;
    }
    if (!S_ISREG(there.st_mode))
        return S_ISLNK(there.st_mode) ? ELOOP : S_ISDIR(there.st_mode) ? EISDIR : NotRegularFileError;
    // Without blocking, never through a link: what is there may change meanwhile.
    Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.IsOpen())
        return errno == ENOENT ? LookAgain : errno;
    struct stat held = {};
    if (::fstat(fd.Get(), &held) != 0)
        return errno;
    if (!SameFile(held, there))
        return LookAgain;
    const uid_t user = ::geteuid();
    if (!LetsInNoMore(held, rules) && (held.st_uid == user || user == 0 || user == rules.owner))
    {
        const int remade = Remake(folder, name, rules, fd.Get(), waitMs, progressed);
        if (remade == 0)
            fd.Release(); // held aside until the turn ends
        // A holder kept it past the wait: the write is refused, never run beside it.
        if (remade == 0 || remade == LookAgain || remade == EWOULDBLOCK)
            return remade;
        // Where no fresh one can take its place, this one serves as it is.
    }
    if (held.st_uid == user)
    {
        if (const int error = Conform(fd.Get(), held, rules))
            return error;
    }
    m_fd = fd.Release();
    return 0;
}

// Puts a fresh lock file, made as the rules say and locked, in the place of the one at the
// name that old holds, in one step: an exchange of the two names, so that no writer ever
// finds none there, and one that finds the fresh one waits for it. A shared lock on the old
// one shows that no writer holds it (they lock it exclusively). One whose holder keeps its
// exclusive lock is never exchanged under it, however long it makes no progress: a writer of
// an older release may be stalled in its turn and still put its copy in place afterwards, so
// the wait ends with EWOULDBLOCK once waitMs pass without progress. 0, with the fresh one
// held; LookAgain when another writer's fresh one was there by then (it gets its place back);
// or the error (where the file system cannot exchange names, EINVAL).
int ExclusiveFileLock::Remake(int folder, const std::string& name, const LockFileRules& rules, int old, int waitMs,
                              const Progress& progressed)
{
    // Held by someone who could only read it, it binds no writer: passed over as a name
    // someone planted, before the wait and after it.
    int error = HeldOnlyByOthersThanWriters(old, rules) ? 0 : LockWithin(old, LOCK_SH, waitMs, progressed);
    if (error == EWOULDBLOCK && HeldOnlyByOthersThanWriters(old, rules))
        error = 0;
    if (error != 0)
        return error;
    const std::string stem = TemporaryStemOf(name, TemporaryMark);
    // What a writer killed while it did this left behind.
    RemoveStaleIn(folder, static_cast<uid_t>(rules.owner),
                  [&stem](const std::string& entry)
                  { return entry.compare(0, stem.size(), stem) == 0 && IsRandomPart(entry, stem.size()); });
    std::string aside;
    int fresh = -1;
    for (int attempt = 0; attempt < TemporaryNameAttempts && fresh < 0; ++attempt)
    {
        aside = stem + RandomPart();
        fresh = MakeLockFile(folder, aside, rules);
        if (fresh < 0 && errno != EEXIST)
            break;
    }
    if (fresh < 0)
    {
        error = errno;
        ::flock(old, LOCK_UN);
        return error;
    }
    Descriptor made(fresh);
    if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0)
    {
        error = errno;
        ::unlinkat(folder, aside.c_str(), 0);
        ::flock(old, LOCK_UN);
        return error;
    }
    if (!StillNamed(folder, aside.c_str(), old))
    {
        if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0)
            ::unlinkat(folder, aside.c_str(), 0);
        return LookAgain;
    }
    ::unlinkat(folder, aside.c_str(), 0);
    m_fd = made.Release();
    m_displaced = old;
    return 0;
}

void ExclusiveFileLock::Release()
{
    // Closing the last descriptor drops the lock.
    for (int* fd : {&m_fd, &m_displaced})
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    Release();
}

namespace
{
// The second lock file of a file's writers, beside it: ".NAME.kx-turn".
constexpr const char* TurnFileMark = ".kx-turn";

// Whether users other than this process's may change entries of the folder or the file
// (another user's, or one open to the group or others for writing; a sticky folder keeps
// each entry to its owner).
bool OthersMayChange(const struct stat& st)
{
    const bool openToWriters = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return st.st_uid != ::geteuid() || (openToWriters && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0));
}

// Errors of a lock file that say it cannot serve this user's writers as long as the folder
// stays as it is: another user's file, a link, no regular file, a name past the limit.
bool IsUnusableLockFile(int error)
{
    return error == EACCES || error == EPERM || error == ELOOP || error == NotRegularFileError || error == EISDIR ||
           error == ENAMETOOLONG;
}

// The permission bits of the second lock file: its owner's, and a class's read (all a lock
// takes) where that class may write the file, so that nobody who may only read it can.
mode_t WritersOnlyMode(mode_t fileMode)
{
    return LockFileMode | ((fileMode & S_IWGRP) != 0 ? S_IRGRP : 0) |
           ((fileMode & S_IWOTH) != 0 ? S_IROTH : 0);
}
} // namespace

WriterTurn::WriterTurn(const FilePlace& file, int waitMs, const ExclusiveFileLock::Progress& progressed)
{
    const int folder = file.Folder();
    struct stat place = {}, written = {};
    if (::fstat(folder, &place) != 0)
    {
        m_error = errno;
        return;
    }
    const bool exists = ::fstatat(folder, file.Name().c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
    {
        m_error = errno;
        return;
    }
    // A device, a FIFO or a file of the kernel's is never written: nothing is made beside it.
    if (exists && !S_ISREG(written.st_mode))
        m_error = S_ISDIR(written.st_mode) ? EISDIR : S_ISLNK(written.st_mode) ? ELOOP : NotRegularFileError;
    else if (IsOnPseudoFileSystem(folder))
        m_error = NotRegularFileError;
    if (m_error != 0)
        return;
    m_error = TakeLockFiles(file, place, exists ? &written : nullptr, waitMs, progressed);
    // Where others than the folder's owner may make entries, they may have put something at
    // both names that no writer can take away: the settings file itself is then the turn. So
    // that writers who found either name usable and one who found neither never write at once,
    // every writer there takes it too, after the others.
    const bool othersMakeEntries = (place.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!othersMakeEntries || !exists || (m_error != 0 && m_error != NoTurnError))
        return;
    const int error = TakeFileItself(folder, file.Name(), waitMs, progressed);
    // A file gone meanwhile is written new: the lock files' turn serves that, nothing else.
    m_error = error != ENOENT ? error : m_error;
    if (m_error != 0)
    {
        m_turnFile.reset();
        m_lockFile.reset();
    }
}

WriterTurn::~WriterTurn()
{
    if (m_file >= 0)
        ::close(m_file);
}

int WriterTurn::TakeFileItself(int folder, const std::string& name, int waitMs,
                               const ExclusiveFileLock::Progress& progressed)
{
    // Each writer before this one puts a new file in the place of the one locked: that is
    // progress, and the turn is at the new one. The wait ends only where none is made.
    int error = 0;
    const int fd = LockFileAtName(
        folder, name, [&](int file) { return LockWithin(file, LOCK_EX, waitMs, progressed); }, error);
    if (fd >= 0)
        m_file = fd;
    return error;
}

int WriterTurn::TakeLockFiles(const FilePlace& file, const struct stat& place, const struct stat* written, int waitMs,
                              const ExclusiveFileLock::Progress& progressed)
{
    const int folder = file.Folder();
    const bool exists = written != nullptr;
    // The writers' files belong to the file's owner, in its group (the folder's, while there
    // is no file).
    LockFileRules rules;
    rules.owner = exists ? written->st_uid : place.st_uid;
    rules.group = exists ? written->st_gid : place.st_gid;
    rules.mode = LockFileMode;
    rules.folderOwner = place.st_uid;
    rules.stickyFolder = (place.st_mode & S_ISVTX) != 0;
    rules.fileMode = exists ? written->st_mode & 07777 : 0;
    rules.folderGroup = place.st_gid;
    rules.folderMode = place.st_mode & 07777;
    rules.accessLists = HasAccessList(folder) || (exists && HasAccessListAt(folder, file.Name()));
    const std::string lockFile = file.Name() + ".lock";
    int error = lockFile.size() <= MaxNameBytes ? 0 : ENAMETOOLONG;
    if (error == 0)
    {
        m_lockFile = std::make_unique<ExclusiveFileLock>(folder, lockFile, waitMs, progressed, rules);
        error = m_lockFile->Error();
        if (error != 0)
            m_lockFile.reset();
    }
    if (error != 0 && !IsUnusableLockFile(error))
        return error;
    const bool shared = OthersMayChange(place) || (exists && OthersMayChange(*written));
    if (m_lockFile && !shared)
        return 0;
    // Every writer may open it: whoever of them made it binds them all. A new file is private.
    rules.mode = WritersOnlyMode(exists ? written->st_mode : LockFileMode);
    rules.anyWriter = true;
    m_turnFile = std::make_unique<ExclusiveFileLock>(folder, TemporaryStemOf(file.Name(), TurnFileMark), waitMs,
                                                     progressed, rules);
    error = m_turnFile->Error();
    if (error == 0)
        return 0;
    const bool passedOver = m_turnFile->PassedOver();
    m_turnFile.reset();
    // What someone who may not replace the file put there is nobody's turn: the lock file's
    // serves where there is one.
    if (passedOver && m_lockFile)
        return 0;
    m_lockFile.reset();
    return IsUnusableLockFile(error) ? NoTurnError : error;
}
} // namespace FileSystem
