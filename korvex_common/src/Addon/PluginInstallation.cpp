#include "Addon/PluginManager.h"

#include "Addon/AddonBase.h"
#include "Addon/AddonIdentification.h"
#include "Addon/LauncherProtocol.h"
#include "Addon/PluginManagerDetail.h"
#include "Addon/PluginPackage.h"
#include "Addon/PluginStartupStop.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "ModuleFiles.h"
#include "Network/HTTPConnector.h"
#include "Network/URI.h"
#include "crypto/Sha.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "zip/TZipFileEntryIterator.h"
#include "zip/ZipFile.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace PluginManagerDetail;

namespace
{
// Random names draw from 0-9, a-z and A-Z.
constexpr int RandomAlphabetSize = 62;

std::string ReadFileText(const std::wstring& path)
{
    std::ifstream input(NativePath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// The name of the one plug-in whose library lies at the package's top level; empty when
// the file is no such archive. Reads the archive's list only: nothing of it runs.
std::wstring PackagedPluginName(const std::wstring& package)
{
    try
    {
        ZipFile archive(package, nullptr, false, false, false);
        std::unique_ptr<TZipFileEntryIterator> entries(
            archive.IterateEntries(L"", TZipFileEntryIterator::Flag_Files));
        const std::wstring prefix = CUtils::StringUTF8ToWstring(LauncherProtocol::PluginPrefix);
        const std::wstring suffix = CUtils::StringUTF8ToWstring(LauncherProtocol::LibrarySuffix);
        std::wstring found;
        TZipFileIteratorEntry entry;
        while (entries->NextEntry(entry))
        {
            if (!entry.dir.empty() || entry.name.rfind(prefix, 0) != 0 || !EndsWith(entry.name, suffix))
                continue;
            if (!found.empty())
                return std::wstring(); // two plug-ins: no one plug-in's package
            found = entry.name.substr(prefix.size(), entry.name.size() - prefix.size() - suffix.size());
        }
        CheckPluginName(found);
        return found;
    }
    catch (...)
    {
        return std::wstring();
    }
}

// Whether the folder is the shared plug-in folder (which holds nothing but plug-ins).
bool IsSharedPluginFolder(const std::wstring& folder)
{
    return IsSameJudgedFolder(folder, PluginManager::GetPluginDirectory());
}
} // namespace

std::wstring PluginManager::PluginModule::GetDownloadUrl(AddonIdentification& identification,
                                                        bool downloadUntested) const
{
    // Values are encoded, so a name holding "&" or "=" stays one value.
    const auto value = [](const std::wstring& text) { return CUtils::StringUTF8ToWstring(URI::UrlEncode(text)); };
    return CUtils::StringUTF8ToWstring(identification.GetPluginServerUrl()) + L"get?plugin=" + value(name) +
           L"&platform=" + value(CUtils::StringUTF8ToWstring(CUtils::GetKXPlatform())) + L"&build_type=" +
           value(identification.GetBuildType()) + L"&architecture=x64" + L"&configuration=" +
           value(CUtils::StringUTF8ToWstring(identification.GetBrandGuid())) + L"&addon=" +
           value(identification.GetAddonName()) + L"&tested_only=" + (downloadUntested ? L"0" : L"1");
}

bool PluginManager::PluginModule::DownloadPlugin(AddonIdentification& identification, bool downloadUntested,
                                                 bool revert, StartupStop* stop)
{
    if (downloadAttempted)
    {
        KX_LOG_INFO("Download failed previously, not attempting again");
        return false;
    }
    try
    {
        return DownloadAndInstall(identification, downloadUntested, revert, stop);
    }
    catch (const KXIOException& e)
    {
        // The server or the connection failed: a later call may try again.
        e.Log(CUtils::WstringToStringUTF8(name) + " plugin download failed", true);
        return false;
    }
}

bool PluginManager::PluginModule::DownloadAndInstall(AddonIdentification& identification, bool downloadUntested,
                                                     bool revert, StartupStop* stop)
{
    const std::wstring temp = CUtils::GetTempPathKX();
    if (temp.empty())
    {
        // Nothing was fetched: a later call may try again, and the plug-in's status says why
        // it stays as it is.
        const std::string error = "Failed to download plugin update " + CUtils::WstringToStringUTF8(name) +
                                  ": No temporary folder for the plugin download";
        KX_LOG_ERROR("{0}", error);
        SetUpdateError(error);
        return false;
    }
    HTTPConnector connector(URI(GetDownloadUrl(identification, downloadUntested)), nullptr);
    const std::wstring package = [&] {
        const StartupStop::Watching watching(stop, connector);
        return HTTPConnector::DownloadUrl(connector, temp, nullptr);
    }();
    // The package is checked against its digest before anything in it is unpacked or
    // loaded: probing a library runs its code.
    if (sha256.empty())
    {
        KX_LOG_INFO("Plugin update {0} has no digest to verify", name);
    }
    else if (!Sha256::FileMatchesHexDigest(package, sha256))
    {
        KX_LOG_ERROR("Downloaded plugin update does not match its digest: {0}", name);
        CUtils::DeleteFileKX(package);
        downloadAttempted = true;
        // Nothing of it was installed: the installed plug-in stays in use.
        upToDate = true;
        return false;
    }
    return InstallPackage(package, revert, stop);
}

bool PluginManager::PluginModule::InstallPackage(const std::wstring& package, bool revert, StartupStop* stop)
{
    // Plug-in files change under the update lock, which every launcher waits for before it
    // loads its plug-in and every other manager takes while it scans.
    // Said where the page sees it, and the package goes.
    const auto refuseBeforeUnpacking = [&](const char* reason)
    {
        const std::string error =
            "Failed to install plugin update " + CUtils::WstringToStringUTF8(name) + ": " + reason;
        KX_LOG_ERROR("{0}", error);
        SetUpdateError(error);
        CUtils::DeleteFileKX(package);
        return false;
    };
    NamedMutex update(LauncherProtocol::UpdateMutexName);
    const auto stopped = [this, stop] { return aborted.load() || (stop != nullptr && stop->IsStopped()); };
    if (!update.IsValid() || !LockInSlices(update, UpdateLockWaitMs, stopped))
        return refuseBeforeUnpacking("the plugin update lock was not taken");
    const std::wstring folder = InstallFolder();
    if (folder.empty())
        return refuseBeforeUnpacking("No plug-in folder of the user's to install into");
    // An update killed half-way in the folder is undone before another comes.
    PluginPackage::RecoverLeftovers(folder);
    const std::wstring temp = CUtils::GetTempPathKX();
    if (temp.empty())
        return refuseBeforeUnpacking("No temporary folder to unpack the package in");
    const std::wstring extracted =
        temp + L"plg_" + CUtils::GetRandomASCIIWString(ExtractionFolderRandomLength, RandomAlphabetSize);
    if (CUtils::IsExistingDirectory(extracted) && !CUtils::RemoveDirectoryKX(extracted, true, true, false))
    {
        KX_LOG_ERROR("Failed to remove destination directory{0}", extracted);
        CUtils::DeleteFileKX(package);
        return false;
    }
    downloadAttempted = true;
    const auto discard = [&]() {
        CUtils::RemoveDirectoryKX(extracted, true, true, false);
        CUtils::DeleteFileKX(package);
    };

    PluginPackage files(name, folder, IsSharedPluginFolder(folder));
    const std::wstring library = LibraryName(name);
    const auto refuse = [&]() {
        const std::string error = "Plugin package " + CUtils::WstringToStringUTF8(name) + " refused: " + files.Error();
        KX_LOG_ERROR("{0}", error);
        SetUpdateError(error);
        discard();
        return false;
    };
    const bool listed = files.ReadNames(package);
    // Nothing of a package that holds what is not its plug-in's, or would replace what is
    // not, is loaded (nor unpacked, as far as its names tell).
    if (listed && (!files.CheckNames() || !files.CheckTargets()))
        return refuse();
    const bool unpacked = listed && CUtils::UnzipFile(package, extracted, true);
    if (unpacked && !files.CheckSharedFiles(extracted))
        return refuse();
    PluginModule found;
    if (!unpacked || !CheckPlugin(extracted + L"/" + library, found))
    {
        Json::Value error;
        if (ParseJson(ReadFileText(package), error))
            KX_LOG_ERROR("Failed to download plugin update: {0}", CompactJson(error));
        else
            KX_LOG_ERROR("Unable to verify downloaded plugin update: {0}", package);
        discard();
        return false;
    }
    CUtils::DeleteFileKX(package);

    if (!revert && productVersion > found.productVersion)
    {
        KX_LOG_ERROR("Downloaded plugin update is older than present one. {0}.{1}.{2} < {3}.{4}.{5} {6} - {7}",
                     found.productVersion.GetMajor(), found.productVersion.GetMinor(), found.productVersion.GetBuild(),
                     productVersion.GetMajor(), productVersion.GetMinor(), productVersion.GetBuild(), name, path);
        CUtils::RemoveDirectoryKX(extracted, true, true, false);
        upToDate = true;
        return false;
    }

    // Whole or not at all: every file is staged beside the plug-in before the first one
    // takes its place.
    const bool installed = CUtils::CreateDirectories(folder, false) && files.Stage(extracted) && PutInPlace(files);
    CUtils::RemoveDirectoryKX(extracted, true, true, false);
    if (!installed)
    {
        if (!files.Error().empty())
        {
            KX_LOG_ERROR("Failed to install plugin update {0}: {1}", name, files.Error());
            SetUpdateError("Failed to install plugin update " + CUtils::WstringToStringUTF8(name) + ": " +
                           files.Error());
        }
        return false;
    }
    upToDate = true;
    {
        std::lock_guard<std::mutex> lock(statusLock);
        fileVersion = found.fileVersion;
        productVersion = found.productVersion;
        path = folder + library;
        updateError.clear();
    }
    downloadAttempted = false;
    return true;
}

std::wstring PluginManager::PluginModule::InstallFolder() const
{
    // A record made for a name the table did not hold has no folder of its own; one of the
    // machine-wide folder is the administrator's to update: the user's update goes where the
    // user's own plug-ins are loaded from. The record's folder is judged before anything asks
    // it anything (a stopped mount at its name holds nobody up), and one refused meanwhile
    // gives way to the user's own too.
    const bool ownFolder = !path.empty() && path != name;
    const std::wstring folder = ownFolder ? CUtils::GetBasePath(path) : std::wstring();
    const bool judged = ownFolder && !ModuleFiles::JudgedFolder(NativePath(folder)).empty();
    const bool machines =
        judged && ::geteuid() != 0 && IsSameJudgedFolder(folder, GetMachinePluginDirectory());
    if (judged && !machines)
        return folder;
    const std::wstring users = GetPluginDirectory();
    return users.empty() ? std::wstring() : users + L"/";
}

void PluginManager::PluginModule::SetUpdateError(const std::string& error)
{
    std::lock_guard<std::mutex> lock(statusLock);
    updateError = error;
}

bool PluginManager::PluginModule::PutInPlace(PluginPackage& files)
{
    // A library a launcher has loaded is locked: it cannot be replaced until the launchers
    // holding that very file are ended (those of another host, with a library of the same
    // name elsewhere, go on running).
    const std::vector<std::wstring> targets = files.Targets();
    for (const std::wstring& target : targets)
    {
        if (IsHeldByLauncher(target))
            KXKillAnyCradlerun(target);
    }
    for (const std::wstring& target : targets)
    {
        if (AwaitLaunchersLetGo(target))
            continue;
        KX_LOG_ERROR("Failed to complete plugin update. Destination file \"{0}\" is still locked.", target);
        if (!files.LeavePending())
            KX_LOG_ERROR("Failed to install plugin update {0}: {1}", name, files.Error());
        return false;
    }
    return files.PutInPlace();
}

PluginManager::PackageOutcome PluginManager::InstallDownloadedPackage(const std::wstring& package, std::wstring& name)
{
    struct RemoveFile
    {
        const std::wstring& path;
        ~RemoveFile() { CUtils::DeleteFileKX(path); }
    } removeFile{package};
    name = PackagedPluginName(package);
    if (name.empty())
    {
        KX_LOG_ERROR("The browser's download is no plugin package: {0}", package);
        return PackageOutcome::NotAPackage;
    }
    if (!m_addon->ShowApproval(L"The browser downloaded the plug-in " + name + L". Install it?",
                               m_addon->GetAddonName()))
    {
        KX_LOG_INFO("The user declined the plugin {0} the browser downloaded", name);
        return PackageOutcome::Declined;
    }
    std::shared_ptr<PluginModule> record;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto found = m_plugins.find(name);
        if (found != m_plugins.end())
            record = found->second;
    }
    const bool known = record != nullptr;
    if (!known)
    {
        // Kept only once installed; with no folder of its own it goes to the shared one.
        record = std::make_shared<PluginModule>();
        record->name = name;
        record->path = name;
    }
    std::unique_lock<std::timed_mutex> recordLock(record->lock, std::defer_lock);
    if (!LockRecord(recordLock) || !record->InstallPackage(package, false))
        return PackageOutcome::NotInstalled;
    KX_LOG_INFO("Installed the plugin {0} the browser downloaded: {1}", name, record->path);
    // The table's lock is never taken under a record's (the manager's end takes them the
    // other way round); a new record is nobody else's until it is in the table.
    recordLock.unlock();
    if (!known)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_plugins.emplace(name, record).second)
            RegisterPluginRoute(name);
    }
    return PackageOutcome::Installed;
}

void PluginManager::FinishPendingUpdate(PluginModule& record)
{
    const std::wstring folder = record.InstallFolder();
    if (folder.empty())
        return;
    const std::wstring pending = PluginPackage::PendingLibrary(folder, record.name);
    PluginModule found;
    // A pending update that does not check stays for a later scan.
    if (pending.empty() || !CheckPlugin(pending, found))
        return;
    const std::wstring pendingFolder = folder + PluginPackage::PendingFolderName(record.name);
    if (!(found.productVersion > record.productVersion))
    {
        if (PluginPackage::DropPending(folder, record.name))
            KX_LOG_INFO("Removed obsolette plugin update: {0}", pendingFolder);
        else
            KX_LOG_ERROR("Failed to remove obsolette plugin update: {0}", pendingFolder);
        return;
    }
    // Launchers of an earlier scan's records, or of other add-ons, may still hold the plug-in.
    const std::wstring library =
        record.path.empty() || record.path == record.name ? folder + LibraryName(record.name) : record.path;
    if (PluginModule::IsHeldByLauncher(library))
    {
        KXKillAnyCradlerun(library);
        PluginModule::AwaitLaunchersLetGo(library);
    }
    std::string error;
    if (!PluginPackage::CompletePending(folder, record.name, IsSharedPluginFolder(folder), error))
    {
        KX_LOG_ERROR("Failed to complete plugin update: {0} with file {1}: {2}", record.path, pendingFolder, error);
        return;
    }
    KX_LOG_INFO("Completed previous plugin update: {0}, {1} => {2}", record.path, record.productVersion.ToString(),
                found.productVersion.ToString());
    std::lock_guard<std::mutex> lock(record.statusLock);
    if (record.path.empty() || record.path == record.name)
        record.path = folder + LibraryName(record.name);
    record.productVersion = found.productVersion;
    record.fileVersion = found.fileVersion;
    record.revision = found.revision;
}

void PluginManager::TakePendingUpdate(PluginModule& record, const LaunchContext& context)
{
    const std::wstring folder = record.InstallFolder();
    if (folder.empty() || PluginPackage::PendingLibrary(folder, record.name).empty())
        return;
    // Under the update lock, as every replacement of plug-in files; held elsewhere past the
    // launcher's own wait for it, the update stays pending for a later start.
    NamedMutex update(LauncherProtocol::UpdateMutexName);
    const auto stopped = [&context] { return context.stopping != nullptr && *context.stopping; };
    if (!update.IsValid() || !LockInSlices(update, LauncherProtocol::UpdateWaitMs, stopped))
        return;
    FinishPendingUpdate(record);
}

bool PluginManager::InstallMissing(PluginModule& record, const LaunchContext& context)
{
    // One install of a missing plug-in at a time, whichever add-on calls: the calls that
    // found it missing meanwhile wait for that install and take what it installed.
    NamedMutex install(InstallMutexName);
    const auto stopped = [&context] { return context.stopping != nullptr && *context.stopping; };
    if (!install.IsValid())
        throw std::runtime_error("Plugin not installed: the lock of plugin installs cannot be opened");
    if (!LockInSlices(install, context.callTimeoutMs, stopped))
        throw std::runtime_error("Plugin not installed: another install of a plugin takes too long");
    const std::wstring installFolder = record.InstallFolder();
    if (installFolder.empty())
        throw std::runtime_error("Plugin not installed: no plug-in folder of the user's");
    const std::wstring library = installFolder + LibraryName(record.name);
    FileSystem::Status status;
    PluginModule found;
    if (FileSystem::GetStatus(NativePath(library), status, true) == 0 && !status.isDirectory &&
        CheckPlugin(library, found))
    {
        KX_LOG_INFO("Plugin {0} was installed meanwhile: {1}", record.name, library);
        // Installed from the plug-in server as this call would have installed it.
        record.upToDate = true;
        std::lock_guard<std::mutex> lock(record.statusLock);
        record.path = library;
        record.productVersion = found.productVersion;
        record.fileVersion = found.fileVersion;
        record.revision = found.revision;
        return true;
    }
    return record.DownloadPlugin(context.identification, context.downloadUntested, false);
}
