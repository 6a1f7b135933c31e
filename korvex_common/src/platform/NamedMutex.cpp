#include "platform/NamedMutex.h"

#include "platform/NamedMutexReports.h"
#include "platform/UserFolders.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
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

// Why a folder cannot hold the user's locks: it must be a real folder owned by this user
// that nobody else may write to. Empty when it can.
std::string WhyNotOwn(const std::string& path)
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
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "open to other users";
    return std::string();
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
    return WhyNotOwn(path);
}

// Why base and its locks folder cannot hold the user's locks (made when missing unless only
// existing lock files are wanted); empty when they can.
std::string WhyNotLocksIn(const std::string& base, NamedMutex::OpenMode mode)
{
    const bool create = mode == NamedMutex::OpenMode::OpenOrCreate;
    for (const std::string& folder : {base, LocksFolder(base)})
    {
        const std::string why = create ? EnsureOwnFolder(folder) : WhyNotOwn(folder);
        if (!why.empty())
            return folder == base ? why : "its locks folder: " + why;
    }
    return std::string();
}

// The user's own folder for locks when the machine-wide root cannot hold them, chosen from
// what every process of the user sees alike, whatever its session, runtime folder or HOME:
// "locks" in the user's data folder in the home the password database gives, else, for a
// user without a home of the user's own to write in, "/tmp/korvex-<uid>/locks". Each is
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
    const std::string whyNotNoHome = WhyNotLocksIn(noHome, mode);
    if (whyNotNoHome.empty())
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
    // hold or replace the lock files of ours: only a folder of our own is used.
    const std::string whyNotRoot = WhyNotOwn(primary);
    if (whyNotRoot.empty())
        m_fd = OpenLockFile(primary, name, mode);
    if (m_fd < 0)
        m_fd = OpenLockFile(
            UsersLocksFolder(whyNotRoot.empty()
                                 ? "its lock file in " + primary + " cannot be opened"
                                 : primary + " is not a folder of the user's own (" + whyNotRoot + ")",
                             mode),
            name, mode);
}

NamedMutex::~NamedMutex()
{
    Unlock();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool NamedMutex::Lock(int timeoutMs)
{
    if (m_fd < 0)
        return false;
    if (m_locked)
        return true;
    if (timeoutMs < 0)
    {
        int result;
        do
            result = ::flock(m_fd, LOCK_EX);
        while (result != 0 && errno == EINTR);
        m_locked = result == 0;
        return m_locked;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
        {
            m_locked = true;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollIntervalMs));
    }
}

void NamedMutex::Unlock()
{
    if (m_fd < 0 || !m_locked)
        return;
    ::flock(m_fd, LOCK_UN);
    m_locked = false;
}
