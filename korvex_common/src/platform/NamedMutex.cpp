#include "platform/NamedMutex.h"

#include "platform/FileSystem.h"
#include "platform/NamedMutexReports.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace
{
// Lock folders and files belong to their user alone.
constexpr mode_t LocksFolderMode = 0700;
constexpr mode_t LockFileMode = 0600;
// The locks folder in the machine-wide root and in the user's data folder.
constexpr const char* LocksSubfolder = "/locks";
// The user's folder for locks when neither the root nor a data folder in the home can hold
// them (no home, a home the user cannot write): "/tmp/korvex-<uid>", named from the user's
// id alone (where earlier versions kept every user's locks).
constexpr const char* NoHomeFolderPrefix = "/tmp/korvex-";
// The folder the previous release kept a user's locks in while the user's runtime folder
// was the user's own and closed to others: "/run/user/<uid>/Korvex/locks".
constexpr const char* RuntimeFolderPrefix = "/run/user/";
constexpr const char* RuntimeSubfolder = "/Korvex";

std::string SafeName(const std::string& name)
{
    std::string safe;
    for (const char c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        safe.push_back(plain ? c : '_');
    }
    // "." and ".." would name folders.
    if (safe.empty() || safe.find_first_not_of('.') == std::string::npos)
        safe = "_" + safe;
    return safe;
}

std::string LocksFolder(const std::string& root)
{
    return root + LocksSubfolder;
}

// The same of the user's runtime folder as the previous release asked it: nobody else may
// even enter it.
bool IsOwnClosedFolder(const std::string& path)
{
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

// A folder of ours, made when missing (with the folders it is in); why not, or empty.
std::string EnsureOwnFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), LocksFolderMode) != 0 && errno != EEXIST)
    {
        const int error = errno;
        const size_t separator = path.rfind('/');
        if (error != ENOENT || separator == std::string::npos || separator == 0)
            return std::strerror(error);
        const std::string parent = path.substr(0, separator);
        const std::string whyNotParent = EnsureOwnFolder(parent);
        if (!whyNotParent.empty())
            return whyNotParent.compare(0, 1, "/") == 0 ? whyNotParent : parent + ": " + whyNotParent;
        if (::mkdir(path.c_str(), LocksFolderMode) != 0 && errno != EEXIST)
            return std::strerror(errno);
    }
    return UserFolders::WhyNotOwnFolder(path);
}

// Why base and its locks folder cannot hold the user's locks (made when missing unless only
// existing lock files are wanted); empty when they can.
std::string WhyNotLocksIn(const std::string& base, NamedMutex::OpenMode mode)
{
    const bool create = mode == NamedMutex::OpenMode::OpenOrCreate;
    for (const std::string& folder : {base, LocksFolder(base)})
    {
        const std::string why = create ? EnsureOwnFolder(folder) : UserFolders::WhyNotOwnFolder(folder);
        if (!why.empty())
            return folder == base ? why : "its locks folder: " + why;
    }
    return std::string();
}

// Names tried after "/tmp/korvex-<uid>" when another user made that one first (or it is no
// folder of the user's own): "/tmp/korvex-<uid>.1" and on. In a folder with the sticky bit
// nobody takes away a folder the user made, so every process of the user settles on the same.
constexpr int NoHomeAlternatives = 16;

// The folder for the locks of a user without a home: "/tmp/korvex-<uid>", else the first of
// its alternatives that is the user's own or can be made so; empty, with why the first name
// is not, when none is.
std::string NoHomeBase(NamedMutex::OpenMode mode, std::string& whyNotFirst)
{
    const std::string first = NoHomeFolderPrefix + std::to_string(::geteuid());
    struct stat there = {};
    std::string base = first;
    for (int alternative = 0; alternative <= NoHomeAlternatives; ++alternative)
    {
        if (alternative > 0)
            base = first + "." + std::to_string(alternative);
        const std::string why = WhyNotLocksIn(base, mode);
        if (alternative == 0)
            whyNotFirst = why;
        if (why.empty())
            return base;
        // Only a name something else stands at is passed over: any other failure would
        // send processes of the user to different folders.
        if (::lstat(base.c_str(), &there) != 0)
            break;
    }
    return std::string();
}

// The user's own folder for locks when the machine-wide root cannot hold them, chosen from
// what every process of the user sees alike, whatever its session, runtime folder or HOME:
// "locks" in the user's data folder in the home the password database gives, else, for a
// user without a home of the user's own to write in, "/tmp/korvex-<uid>/locks" (or, where
// something else stands at that name, NoHomeBase's alternative). Each is
// used only as a folder of the user's own that nobody else may write (another user's
// folder, a link or one open to others in its place is refused, never taken over); made
// when missing unless only existing lock files are wanted. Empty when neither serves.
std::string UsersLocksFolder(const std::string& whyNotRoot, NamedMutex::OpenMode mode)
{
    const bool create = mode == NamedMutex::OpenMode::OpenOrCreate;
    const std::string data = UserFolders::HomeData();
    const std::string whyNotData = data.empty() ? "the user has no home" : WhyNotLocksIn(data, mode);
    if (whyNotData.empty())
    {
        if (create)
            NamedMutexReports::Report(false, "The named mutexes of this user are in " + LocksFolder(data) +
                                                 ": " + whyNotRoot);
        return LocksFolder(data);
    }
    const std::string dataText = "the user's data folder " + (data.empty() ? std::string() : data + " ") +
                                 "cannot hold them (" + whyNotData + ")";
    const std::string noHome = NoHomeFolderPrefix + std::to_string(::geteuid());
    std::string whyNotNoHome;
    const std::string noHomeBase = NoHomeBase(mode, whyNotNoHome);
    if (!noHomeBase.empty() && noHomeBase != noHome)
    {
        if (create)
            NamedMutexReports::Report(false, "The named mutexes of this user are in " + LocksFolder(noHomeBase) +
                                                 ": " + whyNotRoot + ", " + dataText + ", and " + noHome +
                                                 " is no folder of the user's own (" + whyNotNoHome + ")");
        return LocksFolder(noHomeBase);
    }
    if (!noHomeBase.empty())
    {
        if (create)
            NamedMutexReports::Report(false, "The named mutexes of this user are in " + LocksFolder(noHome) +
                                                 ": " + whyNotRoot + ", and " + dataText);
        return LocksFolder(noHome);
    }
    if (create)
        NamedMutexReports::Report(true, "The named mutexes of this user cannot be used: " + whyNotRoot +
                                            ", " + dataText + ", and " + noHome +
                                            " is no folder of the user's own (" + whyNotNoHome + ")");
    return std::string();
}

int OpenLockFile(const std::string& folder, const std::string& name, NamedMutex::OpenMode mode)
{
    if (folder.empty())
        return -1;
    const std::string path = folder + "/" + SafeName(name) + ".lock";
    // flock needs no write access: an existing lock file is opened for reading. Never
    // through a link, never waiting (as for a FIFO in its place).
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const int fd = mode == NamedMutex::OpenMode::OpenExisting
                       ? ::open(path.c_str(), O_RDONLY | flags)
                       : ::open(path.c_str(), O_RDWR | O_CREAT | flags, LockFileMode);
    struct stat info = {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The folders that hold this user's locks besides the one UsersLocksFolder chose, as this
// release and the earlier ones name them, in the one order every process of this release
// takes them: "locks" in the data folder in the home, in a data folder set for the process
// (the previous release's, without a runtime folder, where it is there already), in "/run/user/<uid>/Korvex" (the
// previous release's, while that runtime folder is the user's own and closed to others) and in
// "/tmp/korvex-<uid>" (the releases before). Each is made when missing as the release that
// used it would make it, so that one of those started later finds the lock file held, and
// used only while it is a folder of the user's own; those that are not are passed over (a
// release that used them could not either).
std::vector<std::string> AllUsersLocksFolders(NamedMutex::OpenMode mode)
{
    std::vector<std::string> bases;
    const std::string home = UserFolders::HomeData();
    if (!home.empty())
        bases.push_back(home);
    // A folder set for this process alone names nothing the user's other processes share:
    // only locks the previous release already made there are taken.
    const std::string set = UserFolders::Data();
    if (!set.empty() && set != home && WhyNotLocksIn(set, NamedMutex::OpenMode::OpenExisting).empty())
        bases.push_back(set);
    const std::string runtime = RuntimeFolderPrefix + std::to_string(::geteuid());
    if (IsOwnClosedFolder(runtime))
        bases.push_back(runtime + RuntimeSubfolder);
    std::string whyNot;
    const std::string noHome = NoHomeBase(mode, whyNot);
    if (!noHome.empty())
        bases.push_back(noHome);
    std::vector<std::string> folders;
    for (const std::string& base : bases)
        if (WhyNotLocksIn(base, mode).empty())
            folders.push_back(LocksFolder(base));
    return folders;
}
} // namespace

std::string NamedMutex::LockFilePath(const std::string& name, const std::string& root)
{
    return LocksFolder(root) + "/" + SafeName(name) + ".lock";
}

NamedMutex::NamedMutex(const std::string& name, const std::string& root, OpenMode mode)
{
    const std::string primary = LocksFolder(root);
    if (mode == OpenMode::OpenOrCreate)
    {
        std::error_code ignored;
        std::filesystem::create_directories(root, ignored);
        // Present already, or refused: then the user's own folder takes over.
        static_cast<void>(::mkdir(primary.c_str(), LocksFolderMode));
    }
    // In a root that every user may write, another user's locks folder would let that user
    // hold or replace the lock files of ours: only a folder of our own is used. Every release
    // looked there first, so a lock there is the one lock of every release.
    const std::string whyNotRoot = UserFolders::WhyNotOwnFolder(primary);
    if (whyNotRoot.empty())
        m_fd = OpenLockFile(primary, name, mode);
    if (m_fd >= 0)
        return;
    const std::string own = UsersLocksFolder(whyNotRoot.empty()
                                                 ? "its lock file in " + primary + " cannot be opened"
                                                 : primary + " is not a folder of the user's own (" + whyNotRoot + ")",
                                             mode);
    m_fd = OpenLockFile(own, name, mode);
    if (m_fd < 0)
        return;
    // The same name in the user's other lock folders: a process of an earlier release takes
    // it there, and a process of this one that found its folder changed (removed, or given
    // to others) takes it in the others; holding every one keeps each of them out.
    for (const std::string& folder : AllUsersLocksFolders(mode))
    {
        if (folder == own)
            continue;
        const int fd = OpenLockFile(folder, name, mode);
        if (fd >= 0)
            m_others.push_back(fd);
    }
}

NamedMutex::~NamedMutex()
{
    Unlock();
    for (const int fd : m_others)
        ::close(fd);
    if (m_fd >= 0)
        ::close(m_fd);
}

namespace
{
// Takes the lock on one file: a negative time waits without limit. True when taken.
bool LockFile(int fd, int timeoutMs, std::chrono::steady_clock::time_point deadline)
{
    if (timeoutMs < 0)
    {
        int result;
        do
            result = ::flock(fd, LOCK_EX);
        while (result != 0 && errno == EINTR);
        return result == 0;
    }
    for (;;)
    {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(NamedMutex::PollIntervalMs));
    }
}
} // namespace

namespace
{
// The lock files the mutexes of this process hold, by device and inode, with how many hold
// each.
std::mutex heldLock;
std::map<std::pair<dev_t, ino_t>, int> heldFiles;

bool FileKey(int fd, std::pair<dev_t, ino_t>& key)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return false;
    key = {st.st_dev, st.st_ino};
    return true;
}
} // namespace

void NamedMutex::NoteHeld(bool held) const
{
    std::vector<int> files(m_others);
    files.push_back(m_fd);
    const std::lock_guard<std::mutex> guard(heldLock);
    for (const int fd : files)
    {
        std::pair<dev_t, ino_t> key;
        if (!FileKey(fd, key))
            continue;
        if (held)
            ++heldFiles[key];
        else if (--heldFiles[key] <= 0)
            heldFiles.erase(key);
    }
}

bool NamedMutex::IsHeldHere(int fd)
{
    std::pair<dev_t, ino_t> key;
    if (!FileKey(fd, key))
        return false;
    const std::lock_guard<std::mutex> guard(heldLock);
    return heldFiles.count(key) != 0;
}

bool NamedMutex::Lock(int timeoutMs)
{
    if (m_fd < 0)
        return false;
    if (m_locked)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // This release's own first, then the others in their fixed order: a process of an
    // earlier release takes one of them only, so nobody waits for a lock its waiter holds.
    if (!LockFile(m_fd, timeoutMs, deadline))
        return false;
    for (size_t taken = 0; taken < m_others.size(); ++taken)
    {
        if (LockFile(m_others[taken], timeoutMs, deadline))
            continue;
        while (taken > 0)
            ::flock(m_others[--taken], LOCK_UN);
        ::flock(m_fd, LOCK_UN);
        return false;
    }
    m_locked = true;
    NoteHeld(true);
    return true;
}

void NamedMutex::Unlock()
{
    if (m_fd < 0 || !m_locked)
        return;
    NoteHeld(false);
    for (auto other = m_others.rbegin(); other != m_others.rend(); ++other)
        ::flock(*other, LOCK_UN);
    ::flock(m_fd, LOCK_UN);
    m_locked = false;
}
