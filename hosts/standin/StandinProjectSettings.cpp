#include "StandinProjectSettings.h"

#include <mutex>
#include <string>

namespace
{
// The properties as the host keeps them: the settings' user data as XML text. Handles
// are made on the main thread and on workers alike.
std::mutex g_keptLock;
std::string g_kept;

ProjectSettingsImpl* CreateStandinProjectSettings()
{
    return new StandinProjectSettings();
}
} // namespace

void StandinProjectSettings::Install()
{
    RegisterFactory(&CreateStandinProjectSettings);
}

StandinProjectSettings::~StandinProjectSettings()
{
    if (!m_dirty)
        return;
    std::string text;
    userData.Serialize(text);
    std::lock_guard<std::mutex> lock(g_keptLock);
    g_kept.swap(text);
}

void StandinProjectSettings::Refresh()
{
    if (m_loaded)
        return;
    m_loaded = true;
    std::lock_guard<std::mutex> lock(g_keptLock);
    // Only ever written from a document: it reads back.
    userData.ReadFromMemory(g_kept.c_str());
}

bool StandinProjectSettings::GetBasePoint(double& x, double& y, double& z)
{
    x = y = z = 0.0;
    return true;
}
