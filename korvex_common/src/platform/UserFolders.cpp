#include "platform/UserFolders.h"

#include "platform/FolderTrust.h"
#include "platform/SystemInfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The machine's temporary folder, and the names tried there after the first.
constexpr const char* MachineTemporaryFolder = "/tmp";
constexpr const char* TemporaryFolderPrefix = "/tmp/korvex-";
constexpr int TemporaryFolderAlternatives = 16;
constexpr const char* RuntimeFolderPrefix = "/run/user/";
// The account databases the answers about groups come from.
constexpr const char* PasswordDatabase = "/etc/passwd";
constexpr const char* GroupDatabase = "/etc/group";

std::string TemporaryFolderName(int alternative)
{
    const std::string first = TemporaryFolderPrefix + std::to_string(::geteuid());
    return alternative == 0 ? first : first + "." + std::to_string(alternative);
}

struct Settings
{
    std::mutex mutex;
    std::string data;
    std::string dataDefault;
};

Settings& TheSettings()
{
    static Settings* settings = new Settings(); // lives to the end of the process
    return *settings;
}
} // namespace

namespace UserFolders
{
std::string Data()
{
    Settings& settings = TheSettings();
    {
        std::lock_guard<std::mutex> lock(settings.mutex);
        if (!settings.data.empty())
            return settings.data;
    }
    return DefaultData();
}

void SetData(const std::string& path)
{
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.data = path;
}

std::string DefaultData()
{
    Settings& settings = TheSettings();
    {
        std::lock_guard<std::mutex> lock(settings.mutex);
        if (!settings.dataDefault.empty())
            return settings.dataDefault;
    }
    return HomeData();
}

void SetDefaultData(const std::string& path)
{
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.dataDefault = path;
}

std::string HomeData()
{
    const std::string home = SystemInfo::HomeFolder();
    return home.empty() ? std::string() : home + "/.local/share/Korvex";
}

std::string RuntimeFolder()
{
    const std::string runtime = RuntimeFolderPrefix + std::to_string(::geteuid());
    return FolderTrust::Open(runtime, FolderTrust::End::Own).IsOpen() ? runtime : std::string();
}

std::string TemporaryFolder(bool make, std::string& whyNotFirst)
{
    for (int alternative = 0; alternative <= TemporaryFolderAlternatives; ++alternative)
    {
        const std::string name = TemporaryFolderName(alternative);
        const FolderTrust::Folder folder =
            make ? FolderTrust::OpenOrMake(name, FolderTrust::Making{MachineTemporaryFolder, 0})
                 : FolderTrust::Open(name, FolderTrust::End::Own);
        if (alternative == 0)
            whyNotFirst = folder.WhyNot();
        if (folder.IsOpen())
            return name;
        // Only a name something else stands at is passed over (another user's folder, link or
        // mount, a name the user may not look at, a file), as the walk found it, never asked
        // again: any other failure would send processes of the user to different folders.
        if (!folder.IsTaken())
            break;
    }
    return std::string();
}

std::vector<std::string> TemporaryFolders()
{
    std::vector<std::string> folders;
    for (int alternative = 0; alternative <= TemporaryFolderAlternatives; ++alternative)
    {
        const std::string name = TemporaryFolderName(alternative);
        if (FolderTrust::Open(name, FolderTrust::End::Own).IsOpen())
            folders.push_back(name);
    }
    return folders;
}

namespace
{
// Whether the group is the user's private group, asked of the account databases.
bool AskIsPrivateGroup(gid_t group, uid_t user)
{
    std::vector<char> buffer(16384);
    struct passwd pwd = {};
    struct passwd* own = nullptr;
    if (::getpwuid_r(user, &pwd, buffer.data(), buffer.size(), &own) != 0 || own == nullptr ||
        own->pw_gid != group)
        return false;
    const std::string name = own->pw_name;
    std::vector<char> groupBuffer(65536);
    struct group grp = {};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &grp, groupBuffer.data(), groupBuffer.size(), &found) != 0 || found == nullptr ||
        name != found->gr_name)
        return false;
    for (char** member = found->gr_mem; *member != nullptr; ++member)
        if (name != *member)
            return false;
    // Nobody else has it as their own group either (the enumeration's state is the process's).
    ::setpwent();
    bool alone = true;
    struct passwd* other = nullptr;
    while (alone && ::getpwent_r(&pwd, buffer.data(), buffer.size(), &other) == 0 && other != nullptr)
        alone = other->pw_uid == user || other->pw_gid != group;
    ::endpwent();
    return alone;
}

// Which files the answers were read from, as they stood: their identity and last change.
struct DatabaseState
{
    struct stat passwd = {};
    struct stat group = {};

    static DatabaseState Now()
    {
        DatabaseState state;
        ::stat(PasswordDatabase, &state.passwd);
        ::stat(GroupDatabase, &state.group);
        return state;
    }
    static bool Same(const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    }
    bool operator==(const DatabaseState& other) const
    {
        return Same(passwd, other.passwd) && Same(group, other.group);
    }
};

// Whether the user is a member of the group (as primary or supplementary group), asked of
// the account databases through the system's own list of the user's groups.
bool AskIsMember(uid_t user, gid_t group)
{
    std::vector<char> buffer(16384);
    struct passwd pwd = {};
    struct passwd* account = nullptr;
    if (::getpwuid_r(user, &pwd, buffer.data(), buffer.size(), &account) != 0 || account == nullptr)
        return false;
    if (account->pw_gid == group)
        return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) >= 0)
        {
            for (int i = 0; i < count; ++i)
                if (groups[static_cast<size_t>(i)] == group)
                    return true;
            return false;
        }
        groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count)
                                                                 : groups.size() * 2);
    }
    return false;
}

// The answers given so far, while the databases stand as they did: enumerating every account
// costs milliseconds on a machine of many. Keyed by the user and the group asked about.
struct GroupAnswers
{
    std::mutex lock;
    DatabaseState state;
    std::map<std::pair<uid_t, gid_t>, bool> privateGroups;
    std::map<std::pair<uid_t, gid_t>, bool> members;
};

GroupAnswers& TheAnswers()
{
    static auto* answers = new GroupAnswers(); // walks may ask to the very end
    return *answers;
}

// The answer kept for the question, else asked and kept.
bool Answer(std::map<std::pair<uid_t, gid_t>, bool> GroupAnswers::*kept, uid_t user, gid_t group,
            bool (*ask)(uid_t, gid_t))
{
    const DatabaseState now = DatabaseState::Now();
    GroupAnswers& cache = TheAnswers();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (!(cache.state == now))
    {
        cache.privateGroups.clear();
        cache.members.clear();
        cache.state = now;
    }
    std::map<std::pair<uid_t, gid_t>, bool>& answers = cache.*kept;
    const auto known = answers.find({user, group});
    if (known != answers.end())
        return known->second;
    const bool answer = ask(user, group);
    answers[{user, group}] = answer;
    return answer;
}

bool AskPrivate(uid_t user, gid_t group)
{
    return AskIsPrivateGroup(group, user);
}
} // namespace

bool IsPrivateGroup(unsigned groupId)
{
    return IsPrivateGroupOf(groupId, ::geteuid());
}

bool IsPrivateGroupOf(unsigned groupId, unsigned userId)
{
    return Answer(&GroupAnswers::privateGroups, static_cast<uid_t>(userId), static_cast<gid_t>(groupId),
                  AskPrivate);
}

bool IsMemberOf(unsigned userId, unsigned groupId)
{
    return Answer(&GroupAnswers::members, static_cast<uid_t>(userId), static_cast<gid_t>(groupId),
                  AskIsMember);
}

std::string WhyNotOwnFolder(const std::string& path)
{
    const size_t separator = path.rfind('/');
    const std::string folder = separator == std::string::npos ? "."
                               : separator == 0               ? "/"
                                                              : path.substr(0, separator);
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    // Looked at as the walk looks at a step: nothing is asked of another user's mount.
    struct stat info = {};
    std::string why;
    const int error = FolderTrust::LookAt(fd, path.substr(separator + 1), info, why);
    ::close(fd);
    if (error != 0)
        return why;
    if (S_ISLNK(info.st_mode))
        return "a link";
    if (!S_ISDIR(info.st_mode))
        return "not a folder";
    if (info.st_uid != ::geteuid())
        return "the folder of user " + std::to_string(info.st_uid);
    if ((info.st_mode & S_IWOTH) != 0)
        return "open to other users";
    if ((info.st_mode & S_IWGRP) != 0 && !IsPrivateGroup(info.st_gid))
        return "open to its group " + std::to_string(info.st_gid);
    return std::string();
}
} // namespace UserFolders
