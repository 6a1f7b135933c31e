#include "platform/UserFolders.h"

#include "platform/SystemInfo.h"

#include <mutex>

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
} // namespace UserFolders
