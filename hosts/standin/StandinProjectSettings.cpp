#include "StandinProjectSettings.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "UserDataFolder.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// Handles are made on the main thread and on workers alike.
std::mutex g_fileLock;
std::string g_file;
// The project's folder in the user's data folder.
constexpr const char* ProjectFolderName = "project";
// A store waits this long at most for another one to end.
constexpr auto StoreLockWait = std::chrono::seconds(5);

// The file installed; refused (ENOENT) where none could be.
std::string File()
{
    std::lock_guard<std::mutex> lock(g_fileLock);
    if (g_file.empty())
        throw KXException(ENOENT, "The project properties have no place: the user has no data folder");
    return g_file;
}

[[noreturn]] void Fail(const char* what, int error)
{
    throw KXException(error, (std::string(what) + std::strerror(error)).c_str());
}

// 0 with the version of the file at path (one that does not exist when nothing is there),
// else the error.
int VersionOf(const std::string& path, StandinProjectSettings::Version& version)
{
    struct stat status = {};
    version = StandinProjectSettings::Version();
    if (::stat(path.c_str(), &status) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(status.st_mode))
        return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    version = {true, status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    return 0;
}

// The stores of every handle and of other hosts on the same project take turns at a lock
// file beside it, held while a store compares the file's version and replaces it. It is never
// opened through a link (a link there would have its target made) nor waited for (a FIFO).
class StoreLock
{
public:
    explicit StoreLock(const std::string& file)
        : m_fd(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600))
    {
        if (m_fd < 0)
            Fail("The project properties cannot be stored: ", errno);
        struct stat status = {};
        const int error = ::fstat(m_fd, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : EINVAL;
        if (error != 0)
        {
            ::close(m_fd);
            Fail("The project properties cannot be stored: ", error);
        }
        const auto deadline = std::chrono::steady_clock::now() + StoreLockWait;
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        {
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline)
            {
                ::close(m_fd);
                throw KXException("The project properties are being stored by another program");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~StoreLock() { ::close(m_fd); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int m_fd;
};

ProjectSettingsImpl* CreateStandinProjectSettings()
{
    return new StandinProjectSettings();
}
} // namespace

bool StandinProjectSettings::Version::operator==(const Version& other) const
{
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::string StandinProjectSettings::UsersProjectFolder(std::string& whyNot)
{
    const UserDataFolder& data = UserDataFolder::Get();
    if (data.Descriptor() < 0)
    {
        whyNot = "the user has no data folder: " + data.WhyNot();
        return std::string();
    }
    return data.MakeFolder(ProjectFolderName, whyNot);
}

void StandinProjectSettings::Install(const std::string& file)
{
    {
        std::lock_guard<std::mutex> lock(g_fileLock);
        g_file = file;
    }
    RegisterFactory(&CreateStandinProjectSettings);
}

void StandinProjectSettings::Refresh()
{
    if (m_loaded)
        return;
    const std::string file = File();
    Version version;
    if (const int error = VersionOf(file, version))
        Fail("The project properties cannot be read: ", error);
    std::string bytes;
    if (version.exists)
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            Fail("The project properties cannot be read: ", EIO);
    }
    // Read as no properties, a file that does not read would be replaced by the next change
    // with only that change in it.
    if (bytes.find('\0') != std::string::npos)
        throw KXException("The project properties do not read: the file holds a NUL byte");
    if (userData.ReadFromMemory(bytes.c_str()) != 0)
        throw KXException("The project properties do not read: " + std::string(userData.GetLastParseErrorMsg()));
    m_version = version;
    m_loaded = true;
}

void StandinProjectSettings::SetDirty()
{
    std::string text;
    userData.Serialize(text);
    const std::string file = File();
    CUtils::CreateDirectories(CUtils::StringUTF8ToWstring(file), true);
    StoreLock lock(file);
    Version now;
    if (const int error = VersionOf(file, now))
        Fail("The project properties cannot be stored: ", error);
    // Another program's properties stored since this handle read them stay.
    if (!(now == m_version))
        throw KXException("The project properties were changed by another program since they were read");
    if (!CUtils::WriteBytesToFile(CUtils::StringUTF8ToWstring(file), text, false))
        throw KXException("The project properties cannot be stored");
    if (const int error = VersionOf(file, m_version))
        Fail("The project properties cannot be stored: ", error);
}

bool StandinProjectSettings::GetBasePoint(double& x, double& y, double& z)
{
    x = y = z = 0.0;
    return true;
}
