#include "platform/NamedMutex.h"

#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"
#include "platform/SystemInfo.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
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
// The locks folder in the machine-wide root, in the user's data folder and in the user's
// folder in the machine's temporary folder.
constexpr const char* LocksSubfolder = "/locks";
// The folder the previous release kept a user's locks in while the user's runtime folder
// was the user's own and closed to others: "/run/user/<uid>/Korvex/locks".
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

// "<path> is not a folder of the user's own (<why>)", from what the walk to it said ("<step>:
// <why>", the step's path left out where it is the folder's own).
std::string NotOwnText(const std::string& path, const std::string& whyNot)
{
    const std::string prefix = path + ": ";
    const std::string why = whyNot.compare(0, prefix.size(), prefix) == 0 ? whyNot.substr(prefix.size()) : whyNot;
    return path + " is not a folder of the user's own (" + why + ")";
}

// The same of the user's runtime folder as the previous release asked it: nobody else may
// even enter it.
bool IsOwnClosedFolder(const std::string& path)
{
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

// A folder that can hold the user's locks: "locks" in base, judged along its whole path
// (FolderTrust), made (with what is missing of base, below the folder below, which must be
// there) when missing unless only existing lock files are wanted.
struct LocksPlace
{
    std::string base;
    std::string below;
    bool existingOnly = false; // never made: only where the previous release made it
};

// Why the place cannot hold the user's locks; empty when it can.
std::string WhyNotLocksIn(const LocksPlace& place, NamedMutex::OpenMode mode)
{
    const std::string locks = LocksFolder(place.base);
    const FolderTrust::Folder folder = mode == NamedMutex::OpenMode::OpenOrCreate && !place.existingOnly
                                           ? FolderTrust::OpenOrMake(locks, FolderTrust::Making{place.below, 0})
                                           : FolderTrust::Open(locks, FolderTrust::End::Own);
    return folder.IsOpen() ? std::string() : folder.WhyNot();
}

// The user's data folder in the home the password database gives ("<home>/.local/share/
// Korvex"), what every process of the user names alike whatever its environment.
LocksPlace HomePlace()
{
    return LocksPlace{UserFolders::HomeData(), SystemInfo::HomeFolder(), false};
}

// The user's folders in the machine's temporary folder, "/tmp/korvex-<uid>" and its
// alternatives ".1" and on where another user took a name first: those that are the user's
// now, in their order, the first made when missing unless only existing lock files are
// wanted. A squat removed since leaves the user with two of them, and a process that took
// its locks in one while the squat stood keeps out one that takes them in both.
std::vector<LocksPlace> TemporaryPlaces(NamedMutex::OpenMode mode, std::string& whyNotFirst)
{
    UserFolders::TemporaryFolder(mode == NamedMutex::OpenMode::OpenOrCreate, whyNotFirst);
    std::vector<LocksPlace> places;
    for (const std::string& folder : UserFolders::TemporaryFolders())
        places.push_back(LocksPlace{folder, folder, false});
    return places;
}

// Every folder that holds this user's locks when the machine-wide root cannot, as this
// release and the earlier ones name them, in the one order every process of the user takes
// them, which is the order the previous release took them in: with a home that serves, the
// data folder in it, a data folder set for the process (where the previous release made its
// locks already: a folder set for one process names nothing the user's other processes
// share), "/run/user/<uid>/Korvex" (the previous release's, while that runtime folder is the
// user's own and closed to others) and "/tmp/korvex-<uid>" with its alternatives (the
// releases before); without one, the folders in /tmp first. Each is made when missing as the
// release that used it made it (unless only existing lock files are wanted), so that one of
// those started later finds the lock file held, and used only while it is the user's along
// its whole path; those that are not are passed over (a release that used them could not
// either). own receives the one this release keeps the user's locks in (the home's data
// folder, else the first folder in /tmp), empty where none serves; the log says which, and
// why, where it is made.
std::vector<std::string> UsersLocksFolders(const std::string& whyNotRoot, NamedMutex::OpenMode mode,
                                           std::string& own)
{
    const bool create = mode == NamedMutex::OpenMode::OpenOrCreate;
    const LocksPlace home = HomePlace();
    const std::string whyNotHome = home.base.empty() ? "the user has no home" : WhyNotLocksIn(home, mode);
    std::string whyNotTemporary;
    std::vector<LocksPlace> temporary = TemporaryPlaces(mode, whyNotTemporary);
    std::vector<LocksPlace> places;
    if (whyNotHome.empty())
        places.push_back(home);
    else
        places = temporary;
    const std::string set = UserFolders::Data();
    if (!set.empty() && set != home.base)
        places.push_back(LocksPlace{set, set, true});
    const std::string runtime = UserFolders::RuntimeFolder();
    if (!runtime.empty() && IsOwnClosedFolder(runtime))
        places.push_back(LocksPlace{runtime + RuntimeSubfolder, runtime, false});
    if (whyNotHome.empty())
        places.insert(places.end(), temporary.begin(), temporary.end());

    std::vector<std::string> folders;
    for (const LocksPlace& place : places)
        if (WhyNotLocksIn(place, mode).empty())
            folders.push_back(LocksFolder(place.base));
    const std::string homeText = "the user's data folder " + (home.base.empty() ? std::string() : home.base + " ") +
                                 "cannot hold them (" + whyNotHome + ")";
    const std::string temporaryText = "/tmp/korvex-" + std::to_string(::geteuid());
    if (whyNotTemporary.empty() && !temporary.empty())
        whyNotTemporary = WhyNotLocksIn(temporary.front(), mode);
    own.clear();
    if (whyNotHome.empty())
        own = LocksFolder(home.base);
    else if (!temporary.empty() &&
             std::find(folders.begin(), folders.end(), LocksFolder(temporary.front().base)) != folders.end())
        own = LocksFolder(temporary.front().base);
    if (!create)
        return folders;
    if (own.empty())
        PlatformReports::Report(true, "The named mutexes of this user cannot be used: " + whyNotRoot + ", " +
                                          homeText + ", and " + NotOwnText(temporaryText, whyNotTemporary));
    else if (whyNotHome.empty())
        PlatformReports::Report(false, "The named mutexes of this user are in " + own + ": " + whyNotRoot);
    else if (temporary.front().base != temporaryText)
        PlatformReports::Report(false, "The named mutexes of this user are in " + own + ": " + whyNotRoot +
                                           ", " + homeText + ", and " +
                                           NotOwnText(temporaryText, whyNotTemporary));
    else
        PlatformReports::Report(false, "The named mutexes of this user are in " + own + ": " + whyNotRoot +
                                           ", and " + homeText);
    return folders;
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
    // hold or replace the lock files of ours: only a folder of our own, along its whole
    // path, is used. Every release looked there first, so a lock there is the one lock of
    // every release.
    const FolderTrust::Folder rootFolder = FolderTrust::Open(primary, FolderTrust::End::Own);
    if (rootFolder.IsOpen())
    {
        const int fd = OpenLockFile(primary, name, mode);
        if (fd >= 0)
        {
            m_files.push_back(fd);
            m_valid = true;
            return;
        }
    }
    // Where only the folder itself was asked about (the previous release), one whose way is
    // not the user's was its lock all the same: it is honoured, first, while it is there.
    if (!rootFolder.IsOpen() && UserFolders::WhyNotOwnFolder(primary).empty())
    {
        const int fd = OpenLockFile(primary, name, mode);
        if (fd >= 0)
            m_files.push_back(fd);
    }
    const std::string whyNotRoot = rootFolder.IsOpen() ? "its lock file in " + primary + " cannot be opened"
                                                       : NotOwnText(primary, rootFolder.WhyNot());
    std::string own;
    const std::vector<std::string> folders = UsersLocksFolders(whyNotRoot, mode, own);
    // The same name in each of them: a process of an earlier release takes it in one, and a
    // process of this one that found its folders changed (removed, given to others, a squat
    // gone) takes it in the others; holding every one keeps each of them out.
    bool ownOpened = false;
    for (const std::string& folder : folders)
    {
        const int fd = OpenLockFile(folder, name, mode);
        if (fd < 0)
            continue;
        m_files.push_back(fd);
        ownOpened = ownOpened || folder == own;
    }
    // Opening only what is there, any lock file of the user's is one a maker holds.
    m_valid = mode == OpenMode::OpenExisting ? !m_files.empty() : ownOpened;
    if (!m_valid)
    {
        for (const int fd : m_files)
            ::close(fd);
        m_files.clear();
    }
}

NamedMutex::~NamedMutex()
{
    Unlock();
    for (const int fd : m_files)
        ::close(fd);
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
    const std::lock_guard<std::mutex> guard(heldLock);
    for (const int fd : m_files)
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
    if (!m_valid)
        return false;
    if (m_locked)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // In the one order every process of the user takes them (a process of an earlier release
    // takes one of them, or a part of them in the same order), so nobody waits for a lock its
    // waiter holds.
    for (size_t taken = 0; taken < m_files.size(); ++taken)
    {
        if (LockFile(m_files[taken], timeoutMs, deadline))
            continue;
        while (taken > 0)
            ::flock(m_files[--taken], LOCK_UN);
        return false;
    }
    m_locked = true;
    NoteHeld(true);
    return true;
}

void NamedMutex::Unlock()
{
    if (!m_valid || !m_locked)
        return;
    NoteHeld(false);
    for (auto file = m_files.rbegin(); file != m_files.rend(); ++file)
        ::flock(*file, LOCK_UN);
    m_locked = false;
}
