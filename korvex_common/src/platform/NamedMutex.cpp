#include "platform/NamedMutex.h"

#include <cerrno>
#include <chrono>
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
    return root + "/locks";
}

// Usable only when it is a real folder owned by this user that nobody else may write to.
bool IsOwnFolder(const std::string& path)
{
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder of ours, made when missing.
bool EnsureOwnFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), LocksFolderMode) != 0 && errno != EEXIST)
        return false;
    return IsOwnFolder(path);
}

// The user's own folder for locks when the machine-wide root cannot hold them; made
// when missing unless only existing lock files are wanted.
std::string FallbackLocksFolder(NamedMutex::OpenMode mode)
{
    const bool create = mode == NamedMutex::OpenMode::OpenOrCreate;
    const std::string base = "/tmp/korvex-" + std::to_string(::geteuid());
    const std::string folder = base + "/locks";
    const bool usable =
        create ? EnsureOwnFolder(base) && EnsureOwnFolder(folder) : IsOwnFolder(base) && IsOwnFolder(folder);
    return usable ? folder : std::string();
}

int OpenLockFile(const std::string& folder, const std::string& name, NamedMutex::OpenMode mode)
{
    if (folder.empty())
        return -1;
    const std::string path = folder + "/" + SafeName(name) + ".lock";
    // flock needs no write access: an existing lock file is opened for reading.
    if (mode == NamedMutex::OpenMode::OpenExisting)
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, LockFileMode);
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
    if (IsOwnFolder(primary))
        m_fd = OpenLockFile(primary, name, mode);
    if (m_fd < 0)
        m_fd = OpenLockFile(FallbackLocksFolder(mode), name, mode);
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
