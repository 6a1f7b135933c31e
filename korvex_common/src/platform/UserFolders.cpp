#include "platform/UserFolders.h"

#include "platform/SystemInfo.h"

#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
struct Settings
{
    std::mutex mutex;
    std::string data;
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
    return HomeData();
}

void SetData(const std::string& path)
{
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.data = path;
}

std::string HomeData()
{
    const std::string home = SystemInfo::HomeFolder();
    return home.empty() ? std::string() : home + "/.local/share/Korvex";
}

bool IsPrivateGroup(unsigned groupId)
{
    const auto group = static_cast<gid_t>(groupId);
    const uid_t user = ::geteuid();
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
    // Nobody else has it as their own group either (the walk's state is the process's).
    static std::mutex walk;
    std::lock_guard<std::mutex> guard(walk);
    ::setpwent();
    bool alone = true;
    struct passwd* other = nullptr;
    while (alone && ::getpwent_r(&pwd, buffer.data(), buffer.size(), &other) == 0 && other != nullptr)
        alone = other->pw_uid == user || other->pw_gid != group;
    ::endpwent();
    return alone;
}
} // namespace UserFolders
