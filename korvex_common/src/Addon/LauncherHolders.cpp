#include "Addon/LauncherHolders.h"

#include "Addon/PluginManager.h"
#include "Addon/PluginManagerDetail.h"
#include "CKXLogger.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using namespace PluginManagerDetail;

namespace
{
// How long an ended launcher may take to let go of a library it held.
constexpr int LauncherReleaseWaitMs = 5000;

// The launchers on the machine that hold the file (none when it is not there).
std::vector<int64_t> LaunchersHolding(const std::wstring& path)
{
    std::vector<int64_t> holders;
    FileSystem::FileIdentity file;
    if (FileSystem::GetIdentity(NativePath(path), file) != 0)
        return holders;
    for (const Process::Info& process : Process::Snapshot())
        if (process.executableName.find(PluginManager::LauncherProgram) != std::string::npos &&
            Process::HoldsFile(process.id, file))
            holders.push_back(process.id);
    return holders;
}
} // namespace

bool PluginManager::PluginModule::IsHeldByLauncher(const std::wstring& path)
{
    return !LaunchersHolding(path).empty();
}

bool PluginManager::PluginModule::AwaitLaunchersLetGo(const std::wstring& path)
{
    // An ended process lets go of its files at once; this only covers the moment it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LauncherReleaseWaitMs);
    while (IsHeldByLauncher(path))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(LauncherStartPollMs));
    }
    return true;
}

bool KXKillAnyCradlerun(const std::wstring& replacedFile)
{
    if (Process::Snapshot().empty())
        return false; // /proc could not be read: there is always this process
    const std::wstring fileName = replacedFile.substr(replacedFile.find_last_of(L"/\\") + 1);
    for (const int64_t id : LaunchersHolding(replacedFile))
    {
        const bool ended = Process::KillById(id);
        KX_LOG_INFO("Terminate of process ({0}) holding updated plugin: {1} => {2}", id, fileName, ended ? 1 : 0);
    }
    return true;
}
