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
// The library's folder in the user's runtime folder, and the locks folder in it and in the
// user's data folder.
constexpr const char* RuntimeSubfolder = "/Korvex";
constexpr const char* LocksSubfolder = "/locks";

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
// that nobody else may write to (closed: nobody else may enter either). Empty when it can.
std::string WhyNotOwn(const std::string& path, bool closed)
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
    if ((info.st_mode & (closed ? 077 : (S_IWGRP | S_IWOTH))) != 0)
        return "open to other users";
    return std::string();
}

bool IsOwnFolder(const std::string& path)
{
    return WhyNotOwn(path, false).empty();
}

// A folder of ours, made when missing (with the folders it is in).
bool EnsureOwnFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), LocksFolderMode) != 0 && errno == ENOENT)
    {
        const size_t separator = path.rfind('/');
        if (separator != std::string::npos && separator > 0 && EnsureOwnFolder(path.substr(0, separator)))
            ::mkdir(path.c_str(), LocksFolderMode);
    }
    return IsOwnFolder(path);
}

// The user's own folder for locks when the machine-wide root cannot hold them, where no other
// user can make the name first: the user's runtime folder, when it is the user's own and
// closed to others, else the user's data folder; made when missing unless only existing lock
// files are wanted. Empty when neither serves.
std::string UsersLocksFolder(const std::string& whyNotRoot, NamedMutex::OpenMode mode)
{
    const bool create = mode == NamedMutex::OpenMode::OpenOrCreate;
    const auto usable = [create](const std::string& base, const std::string& folder)
    {
        return create ? EnsureOwnFolder(base) && EnsureOwnFolder(folder)
                      : IsOwnFolder(base) && IsOwnFolder(folder);
    };

    const std::string runtime = UserFolders::Runtime();
    const std::string notRuntime = runtime.empty() ? "there is none" : WhyNotOwn(runtime, true);
    if (notRuntime.empty())
    {
        const std::string base = runtime + RuntimeSubfolder;
        const std::string folder = LocksFolder(base);
        if (usable(base, folder))
        {
            if (create)
                NamedMutexReports::Report(false, "The named mutexes of this user are in " + folder + ": " +
                                                     whyNotRoot);
            return folder;
        }
    }
    const std::string data = UserFolders::Data();
    const std::string folder = data.empty() ? std::string() : LocksFolder(data);
    const std::string whyNotRuntime =
        "the runtime folder " + runtime + " cannot hold them (" +
        (notRuntime.empty() ? "no folder of the user's own in it" : notRuntime) + ")";
    if (!folder.empty() && usable(data, folder))
    {
        if (create)
            NamedMutexReports::Report(false, "The named mutexes of this user are in " + folder + ": " +
                                                 whyNotRoot + ", and " + whyNotRuntime);
        return folder;
    }
    if (create)
        NamedMutexReports::Report(true, "The named mutexes of this user cannot be used: " + whyNotRoot +
                                            ", " + whyNotRuntime + ", and the user's data folder " + data +
                                            " is no folder of the user's own");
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
    const std::string whyNotRoot = WhyNotOwn(primary, false);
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
