#include "platform/UserFolders.h"

#include "platform/SystemInfo.h"

#include <mutex>

namespace
{
struct Settings
{
    std::mutex mutex;
    std::string runtime;
    std::string data;
};

Settings& TheSettings()
{
    static Settings* settings = new Settings(); // lives to the end of the process
    return *settings;
}

std::string Setting(std::string Settings::*field)
{
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    return settings.*field;
}

void Set(std::string Settings::*field, const std::string& path)
{
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.*field = path;
}
} // namespace

namespace UserFolders
{
std::string Runtime()
{
    const std::string set = Setting(&Settings::runtime);
    return set.empty() ? "/run/user/" + std::to_string(SystemInfo::UserId()) : set;
}

void SetRuntime(const std::string& path)
{
    Set(&Settings::runtime, path);
}

std::string Data()
{
    const std::string set = Setting(&Settings::data);
    if (!set.empty())
        return set;
    const std::string home = SystemInfo::HomeFolder();
    return home.empty() ? std::string() : home + "/.local/share/Korvex";
}

void SetData(const std::string& path)
{
    Set(&Settings::data, path);
}
} // namespace UserFolders
