#include "Addon/PluginPackage.h"

#include "Addon/LauncherProtocol.h"
#include "Addon/PluginManager.h"
#include "Addon/PluginPackageDetail.h"
#include "Addon/PluginUpdateJournal.h"
#include "Addon/PluginUpdateRemovals.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "platform/FileSystem.h"
#include "platform/LibraryImports.h"
#include "platform/UserInterface.h"
#include "zip/TZipFileEntryIterator.h"
#include "zip/ZipFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace PluginPackageDetail;

namespace
{
constexpr int StagingRandomLength = 8;
constexpr int StagingAttempts = 10;
constexpr int RandomAlphabetSize = 62;

bool SameBytes(const std::wstring& one, const std::wstring& other)
{
    std::string first, second;
    return DigestOfFile(one, first) && DigestOfFile(other, second) && first == second;
}

// Removes a staging folder unless a change in it was left half-way (its journal is still
// there: what it holds goes back at the next start). True when it is gone.
bool RemoveStaging(const std::wstring& staging)
{
    if (FileSystem::Exists(Native(staging + L"/" + JournalName)))
    {
        KX_LOG_ERROR("Plugin update files are left in {0}: they go back at the next start", staging);
        return false;
    }
    return RemoveFolder(staging);
}

// A hidden folder of its own in the folder, for what is staged or kept, marked live before
// it is made; empty when none can be made.
std::wstring MakeStagingFolder(const std::wstring& folder, FileSystem::LiveMark& mark)
{
    for (int attempt = 0; attempt < StagingAttempts; ++attempt)
    {
        const std::wstring path =
            folder + StagingPrefix + CUtils::GetRandomASCIIWString(StagingRandomLength, RandomAlphabetSize);
        int error = mark.Make(Native(path + MarkSuffix));
        if (error == 0)
        {
            error = FileSystem::MakeNewPrivateDirectory(Native(path));
            if (error == 0)
                return path;
            mark.Release();
        }
        if (error != EEXIST)
        {
            errno = error;
            break;
        }
    }
    return std::wstring();
}

// Writes the plug-in's new file list and the digests of its files beside the staged files
// (in place of those an earlier version of a pending update left there). 0 or the error,
// with the file that failed.
int StageList(const std::wstring& staging, const std::vector<std::wstring>& list,
              const std::map<std::wstring, std::string>& sums, std::wstring& failed)
{
    std::string names, digests;
    for (const std::wstring& name : list)
    {
        names += Utf8(name) + "\n";
        const auto sum = sums.find(name);
        if (sum != sums.end())
            digests += sum->second + "  " + Utf8(name) + "\n";
    }
    for (const auto& file :
         {std::make_pair(StagedListName, &names), std::make_pair(StagedSumsName, &digests)})
    {
        const std::string staged = Native(staging + L"/" + file.first);
        FileSystem::RemoveFile(staged);
        if (const int error = FileSystem::WriteNewFile(staged, *file.second))
        {
            failed = staging + L"/" + file.first;
            return error;
        }
    }
    return 0;
}
} // namespace

PluginPackage::PluginPackage(std::wstring plugin, std::wstring folder, bool sharedFolder)
    : m_plugin(std::move(plugin)), m_folder(std::move(folder)), m_sharedFolder(sharedFolder),
      m_library(LibraryFileName(m_plugin)), m_stagingMark(new FileSystem::LiveMark())
{
}

PluginPackage::~PluginPackage()
{
    if (!m_staging.empty())
        RemoveStaging(m_staging);
    m_stagingMark->Release();
}

std::wstring PluginPackage::FileListName(const std::wstring& plugin)
{
    return L"." + Prefix() + plugin + L".files";
}

std::wstring PluginPackage::SumsFileName(const std::wstring& plugin)
{
    return L"." + Prefix() + plugin + L".sums";
}

std::wstring PluginPackage::PendingFolderName(const std::wstring& plugin)
{
    return L"." + Prefix() + plugin + PluginManager::UpdateSuffix;
}

std::wstring PluginPackage::StayedFileName(const std::wstring& plugin)
{
    return L"." + Prefix() + plugin + L".stayed";
}

std::wstring PluginPackage::KeptFolderName(const std::wstring& plugin)
{
    return L"." + Prefix() + plugin + L".kept";
}

bool PluginPackage::ReadNames(const std::wstring& archive)
{
    m_names.clear();
    std::set<std::wstring> seen;
    try
    {
        ZipFile zip(archive, nullptr, false, false, false);
        std::unique_ptr<TZipFileEntryIterator> entries(zip.IterateEntries(L"", TZipFileEntryIterator::Flag_Files));
        TZipFileIteratorEntry entry;
        while (entries->NextEntry(entry))
        {
            // Only the top level is installed; what lies in folders stays in the package.
            if (entry.dir.empty() && seen.insert(entry.name).second)
                m_names.push_back(entry.name);
        }
    }
    catch (...)
    {
        m_error = "the package is no archive";
        return false;
    }
    return true;
}

bool PluginPackage::CheckNames()
{
    if (m_names.size() > MaxFiles)
    {
        m_error = "the package holds more than " + std::to_string(MaxFiles) + " files";
        return false;
    }
    for (const std::wstring& name : m_names)
    {
        m_error = NameRefusal(name);
        if (!m_error.empty())
            return false;
    }
    // The library goes in last: until then the old one serves.
    const auto library = std::find(m_names.begin(), m_names.end(), m_library);
    if (library != m_names.end())
        std::rotate(library, library + 1, m_names.end());
    return true;
}

std::string PluginPackage::NameRefusal(const std::wstring& name) const
{
    const std::string text = UserInterface::ConsoleText(name);
    if (name.empty() || name[0] == L'.' || name.find_first_of(L"/\\") != std::wstring::npos ||
        HasControlCharacter(name) || CUtils::WstringToStringUTF8(name).size() > MaxNameBytes)
        return "it holds the file \"" + text + "\", which no plugin installs";
    if (EndsWith(name, PluginManager::UpdateSuffix))
        return "it holds the file \"" + text + "\", which would be taken for a pending update";
    if (PluginManager::IsPluginFileCandidate(name) && PluginManager::PluginNameFromPath(name) != m_plugin)
        return "it holds the file \"" + text + "\" of another plugin";
    return std::string();
}

bool PluginPackage::IsModuleProgram(const std::wstring& name) const
{
    return !m_sharedFolder && (name == CUtils::StringUTF8ToWstring(PluginManager::LauncherProgram) ||
                               name == CUtils::StringUTF8ToWstring(PluginManager::ProbeProgram));
}

PluginPackage::FolderUse PluginPackage::ReadFolderUse() const
{
    FolderUse use;
    std::vector<FileSystem::Entry> entries;
    if (!FileSystem::ListDirectory(Native(m_folder), entries) && FileSystem::Exists(Native(m_folder)))
    {
        use.failure = "the folder \"" + CUtils::WstringToStringUTF8(m_folder) + "\" cannot be read";
        return use;
    }
    const std::wstring ownList = FileListName(m_plugin);
    const std::wstring listPrefix = L"." + Prefix();
    const std::wstring listSuffix = L".files";
    const auto noteUnknown = [&use](const std::wstring& file, const std::wstring& plugin) {
        if (use.unknownFile.empty())
        {
            use.unknownFile = file;
            use.unknownPlugin = plugin;
        }
    };
    std::vector<std::pair<std::wstring, std::wstring>> libraries; // a plug-in's library, its plug-in
    std::vector<std::wstring> links;
    const auto noteOther = [this, &use](const std::wstring& plugin)
    {
        if (use.otherPlugin.empty() && plugin != m_plugin)
            use.otherPlugin = plugin;
    };
    for (const FileSystem::Entry& entry : entries)
    {
        std::wstring name;
        if (!CUtils::TryStringUTF8ToWstring(entry.name, name) || name.empty())
            continue;
        // Another plug-in's digests or pending update tell that it is here too.
        for (const std::wstring& suffix : {std::wstring(L".sums"), std::wstring(PluginManager::UpdateSuffix)})
            if (name.size() > listPrefix.size() + suffix.size() && StartsWith(name, listPrefix) &&
                EndsWith(name, suffix))
                noteOther(name.substr(listPrefix.size(), name.size() - listPrefix.size() - suffix.size()));
        // What another plug-in's packages installed and left: known as that plug-in's, but in
        // its use only while its list names it.
        const std::wstring stayedSuffix = L".stayed";
        if (name != StayedFileName(m_plugin) && name.size() > listPrefix.size() + stayedSuffix.size() &&
            StartsWith(name, listPrefix) && EndsWith(name, stayedSuffix))
        {
            const std::wstring plugin =
                name.substr(listPrefix.size(), name.size() - listPrefix.size() - stayedSuffix.size());
            StayedFiles stayed;
            noteOther(plugin);
            if (!ReadStayed(m_folder + name, m_maxListedFiles, stayed))
                noteUnknown(m_folder + name, plugin);
            for (const auto& file : stayed)
                use.leftBy.emplace(file.first, std::make_pair(plugin, file.second.installed));
            continue;
        }
        if (name != ownList && name.size() > listPrefix.size() + listSuffix.size() &&
            name.compare(0, listPrefix.size(), listPrefix) == 0 && EndsWith(name, listSuffix))
        {
            const std::wstring plugin =
                name.substr(listPrefix.size(), name.size() - listPrefix.size() - listSuffix.size());
            std::vector<std::wstring> listed;
            noteOther(plugin);
            if (!ReadFileList(m_folder + name, m_maxListedFiles, listed))
                noteUnknown(m_folder + name, plugin);
            for (std::wstring& file : listed)
                use.listedBy.emplace(std::move(file), plugin);
            continue;
        }
        if (entry.isLink && name[0] != L'.')
            links.push_back(name);
        if (name[0] == L'.' || entry.isRealDirectory || !PluginManager::IsPluginFileCandidate(name))
            continue;
        // A library left as its plug-in's pending update is that plug-in's too.
        libraries.emplace_back(name, PluginManager::PluginNameFromPath(
                                         EndsWith(name, PluginManager::UpdateSuffix)
                                             ? name.substr(0, name.size() - std::wcslen(PluginManager::UpdateSuffix))
                                             : name));
        noteOther(libraries.back().second);
    }
    // What the loader loads from the folder for each library, and what those load in turn, in
    // a launcher started as the plug-in manager starts it.
    const std::string launcher = Native(CUtils::GetModuleDirPath()) + "/" + PluginManager::LauncherProgram;
    LibraryImports::FolderWalk walk(Native(m_folder), MaxLibrarySteps,
                                    LibraryImports::LoaderSearch::OfStartedProgram(launcher));
    for (const auto& library : libraries)
    {
        LibraryImports::FolderWalk::Loads loads;
        if (!walk.Walk(Native(m_folder + library.first), loads))
        {
            use.failure = "the libraries in \"" + CUtils::WstringToStringUTF8(m_folder) +
                          "\" need more files than one check reads";
            return use;
        }
        for (const std::string& loaded : loads.names)
        {
            std::wstring name;
            if (CUtils::TryStringUTF8ToWstring(loaded, name))
                use.loadedBy[name].insert(library.second);
        }
        // What a library of the plug-in's own loads is its own to replace anyway.
        if (!loads.unreadable.empty() && library.second != m_plugin)
            noteUnknown(CUtils::StringUTF8ToWstring(loads.unreadable), library.second);
    }
    // A link to a file a library loads is used as that file is.
    FileSystem::FileIdentity folder;
    FileSystem::GetIdentity(Native(m_folder), folder);
    for (const std::wstring& link : links)
    {
        std::string target;
        FileSystem::FileIdentity targetFolder;
        if (FileSystem::ResolveLinks(Native(m_folder + link), target) != 0 ||
            FileSystem::GetIdentity(target.substr(0, target.rfind('/') + 1), targetFolder) != 0 ||
            !(targetFolder == folder))
            continue;
        std::wstring name;
        const auto loaders = CUtils::TryStringUTF8ToWstring(target.substr(target.rfind('/') + 1), name)
                                 ? use.loadedBy.find(name)
                                 : use.loadedBy.end();
        if (loaders != use.loadedBy.end())
        {
            const std::set<std::wstring> plugins = loaders->second;
            use.loadedBy[link].insert(plugins.begin(), plugins.end());
        }
    }
    return use;
}

std::wstring PluginPackage::OtherLoader(const FolderUse& use, const std::wstring& name) const
{
    const auto loaders = use.loadedBy.find(name);
    if (loaders != use.loadedBy.end())
        for (const std::wstring& plugin : loaders->second)
            if (plugin != m_plugin)
                return plugin;
    return std::wstring();
}

bool PluginPackage::CheckTargets()
{
    std::vector<std::wstring> ownList;
    const std::wstring ownListPath = m_folder + FileListName(m_plugin);
    if (!ReadFileList(ownListPath, m_maxListedFiles, ownList))
    {
        m_error = "its file list \"" + CUtils::WstringToStringUTF8(ownListPath) + "\" cannot be read";
        return false;
    }
    const std::set<std::wstring> ownListed(ownList.begin(), ownList.end());
    const std::wstring stayedPath = m_folder + StayedFileName(m_plugin);
    if (!ReadStayed(stayedPath, m_maxListedFiles, m_stayedBefore))
    {
        m_error = "its record of the files that stayed \"" + Utf8(stayedPath) + "\" cannot be read";
        return false;
    }
    m_reclaimed.clear();
    const FolderUse use = ReadFolderUse();
    if (!use.failure.empty())
    {
        m_error = use.failure;
        return false;
    }
    m_shared.clear();
    for (const std::wstring& name : m_names)
    {
        const std::wstring target = m_folder + name;
        const std::string shown = "\"" + CUtils::WstringToStringUTF8(target) + "\"";
        FileSystem::Status status;
        const bool there = FileSystem::GetStatus(Native(target), status, false) == 0;
        const bool plainFile = there && !status.isDirectory && !status.isSymbolicLink;
        // A file another plug-in's library loads is that plug-in's, whatever list names it: the
        // package may only bring the bytes it holds (CheckSharedFiles), which then stay.
        const std::wstring loader = OtherLoader(use, name);
        if (!loader.empty())
        {
            if (!plainFile)
            {
                m_error = std::string("it would ") + (there ? "replace " : "add ") + shown + ", which the plugin " +
                          CUtils::WstringToStringUTF8(loader) + " uses";
                return false;
            }
            m_shared.emplace(name, loader);
            continue;
        }
        if (!there)
            continue; // a new file of its own
        // Whatever a list says (an earlier version could be made to list any name), the
        // launcher and the probe beside the library are no plug-in's.
        if (plainFile && !IsModuleProgram(name) && (name == m_library || ownListed.count(name) != 0))
            continue;
        // A file an earlier package of the plug-in installed, which stayed when a later one no
        // longer held it, is still its own (what the user may have filled is kept first),
        // unless another plug-in's list has named it since.
        if (plainFile && !IsModuleProgram(name) && m_stayedBefore.count(name) != 0 && use.listedBy.count(name) == 0)
        {
            m_reclaimed[name] = m_stayedBefore[name].installed;
            continue;
        }
        // A file another plug-in's package left so, on no list now, is no longer in that
        // plug-in's use: a package that brings it takes it over the same way (a maker may move
        // a file from one plug-in's package to another's).
        const auto left = use.leftBy.find(name);
        if (plainFile && !IsModuleProgram(name) && left != use.leftBy.end() && use.listedBy.count(name) == 0)
        {
            m_reclaimed[name] = left->second.second;
            continue;
        }
        if (!plainFile || !m_sharedFolder)
        {
            m_error = "it would replace " + shown + ", which is not the plugin's own";
            return false;
        }
        // In the shared folder a file its own library loads is its own, also when another
        // plug-in's list names it.
        const auto loaders = use.loadedBy.find(name);
        if (loaders != use.loadedBy.end() && loaders->second.count(m_plugin) != 0)
            continue;
        const auto lister = use.listedBy.find(name);
        if (lister != use.listedBy.end())
        {
            m_error = "it would replace " + shown + ", which the plugin " + CUtils::WstringToStringUTF8(lister->second) +
                      " uses";
            return false;
        }
        // A file no other plug-in uses counts as its own (placed there by hand or before the
        // lists were kept), unless what another plug-in uses is not known.
        if (!use.unknownFile.empty())
        {
            m_error = "it would replace " + shown + ", which the plugin " +
                      CUtils::WstringToStringUTF8(use.unknownPlugin) + " may use: \"" +
                      CUtils::WstringToStringUTF8(use.unknownFile) + "\" cannot be read";
            return false;
        }
    }
    // The new list names this package's files (the files another plug-in loads stay that
    // plug-in's), so it never holds more than one package. Of the files its list named that
    // this package no longer holds, those still as their package installed them may leave
    // with it (SettleRemovals, once nothing of the plug-in runs).
    m_list.clear();
    for (const std::wstring& name : m_names)
    {
        if (m_shared.count(name) == 0)
            m_list.push_back(name);
    }
    m_dropped.clear();
    const std::set<std::wstring> held(m_names.begin(), m_names.end());
    std::set<std::wstring> dropped;
    for (const std::wstring& name : ownList)
    {
        if (held.count(name) == 0 && dropped.insert(name).second)
            m_dropped.push_back(name);
    }
    // What stayed before is judged again with them: it may go now, or stays on the record.
    for (const auto& file : m_stayedBefore)
    {
        if (held.count(file.first) == 0 && dropped.insert(file.first).second)
            m_dropped.push_back(file.first);
    }
    // Of those, what another plug-in's library loads, its list names or its record keeps is
    // that plug-in's.
    m_othersFiles.clear();
    for (const std::wstring& name : m_dropped)
        if (use.listedBy.count(name) != 0 || use.leftBy.count(name) != 0 || !OtherLoader(use, name).empty())
            m_othersFiles.insert(name);
    m_otherPlugin = use.otherPlugin;
    if (m_list.size() > m_maxListedFiles)
    {
        m_error = "the plugin would have more than " + std::to_string(m_maxListedFiles) + " files installed";
        return false;
    }
    return true;
}

bool PluginPackage::CheckSharedFiles(const std::wstring& unpacked)
{
    for (const auto& shared : m_shared)
    {
        if (SameBytes(unpacked + L"/" + shared.first, m_folder + shared.first))
            continue;
        m_error = "it would replace \"" + CUtils::WstringToStringUTF8(m_folder + shared.first) + "\", which the plugin " +
                  CUtils::WstringToStringUTF8(shared.second) + " uses";
        return false;
    }
    // Those files stay as they are.
    m_names.erase(std::remove_if(m_names.begin(), m_names.end(),
                                 [this](const std::wstring& name) { return m_shared.count(name) != 0; }),
                  m_names.end());
    m_shared.clear();
    return true;
}

bool PluginPackage::Stage(const std::wstring& unpacked)
{
    m_staging = MakeStagingFolder(m_folder, *m_stagingMark);
    if (m_staging.empty())
    {
        m_error = "no staging folder can be made in \"" + Utf8(m_folder) + "\": " + SystemText(errno);
        return false;
    }
    const auto fail = [this](const std::wstring& name, int error)
    {
        m_error =
            "\"" + Utf8(name) + "\" cannot be staged in \"" + Utf8(m_folder) + "\": " + SystemText(error);
        RemoveFolder(m_staging);
        m_staging.clear();
        m_stagingMark->Release();
        return false;
    };
    m_sums.clear();
    for (const std::wstring& name : m_names)
    {
        const std::wstring source = unpacked + L"/" + name;
        const std::wstring staged = m_staging + L"/" + name;
        if (const int error = FileSystem::CopyFile(Native(source), Native(staged), true))
            return fail(name, error);
        if (const int error = FileSystem::SyncFile(Native(staged)))
            return fail(name, error);
        // What is put in place is what the package held, byte for byte.
        std::string held, copied;
        if (!DigestOfFile(source, held) || !DigestOfFile(staged, copied) || held != copied)
            return fail(name, EIO);
        m_sums[name] = copied;
    }
    // The plug-in's new file list and the digests of its files go in place with them.
    std::wstring failed;
    if (const int error = StageList(m_staging, m_list, m_sums, failed))
        return fail(FileListName(m_plugin), error);
    return true;
}

std::vector<std::wstring> PluginPackage::Targets() const
{
    std::vector<std::wstring> targets;
    for (const std::wstring& name : m_names)
        targets.push_back(m_folder + name);
    return targets;
}

bool PluginPackage::PutInPlace()
{
    SettleRemovals();
    std::wstring failed;
    if (const int error = PutInPlaceKeeping(m_staging, failed))
    {
        m_error = "\"" + Utf8(failed) + "\" cannot be replaced: " + SystemText(error);
        return false;
    }
    return true;
}

bool PluginPackage::LeavePending()
{
    const std::wstring pending = m_folder + PendingFolderName(m_plugin);
    // An earlier pending update of the plug-in gives way to this one.
    std::string error;
    if (!RemovePending(m_folder, m_plugin, error))
    {
        m_error =
            "the update cannot be left pending in \"" + Utf8(pending) + "\": the pending one stays: " + error;
        return false;
    }
    if (const int renamed = FileSystem::Rename(Native(m_staging), Native(pending)))
    {
        m_error = "the update cannot be left pending in \"" + Utf8(pending) + "\": " + SystemText(renamed);
        return false;
    }
    m_staging.clear();
    m_stagingMark->Release();
    return true;
}

std::wstring PluginPackage::PendingLibrary(const std::wstring& folder, const std::wstring& plugin)
{
    const std::wstring library = folder + PendingFolderName(plugin) + L"/" + LibraryFileName(plugin);
    FileSystem::Status status;
    if (FileSystem::GetStatus(Native(library), status, false) != 0 || status.isDirectory || status.isSymbolicLink)
        return std::wstring();
    return library;
}

bool PluginPackage::CompletePending(const std::wstring& folder, const std::wstring& plugin, bool sharedFolder,
                                    std::string& error)
{
    const std::wstring pending = folder + PendingFolderName(plugin);
    FileSystem::LiveMark mark;
    if (!TakePending(folder, plugin, mark, error))
    {
        error = "the pending update is left as it is: " + error;
        return false;
    }
    PluginPackage files(plugin, folder, sharedFolder);
    std::vector<FileSystem::Entry> entries;
    FileSystem::ListDirectory(Native(pending), entries);
    for (const FileSystem::Entry& entry : entries)
    {
        const std::wstring name = CUtils::StringUTF8ToWstring(entry.name);
        if (!entry.isLink && !entry.isRealDirectory && name[0] != L'.')
            files.m_names.push_back(name);
    }
    // The folder may have changed since the update was staged: its files pass the checks
    // again, and its list is made anew.
    std::wstring failed;
    if (!files.CheckNames() || !files.CheckTargets() || !files.CheckSharedFiles(pending))
    {
        error = "the pending update is refused: " + files.Error();
        return false;
    }
    int result = 0;
    for (const std::wstring& name : files.m_names)
        if (!DigestOfFile(pending + L"/" + name, files.m_sums[name]))
        {
            failed = pending + L"/" + name;
            result = EIO;
            break;
        }
    if (result == 0)
        result = StageList(pending, files.m_list, files.m_sums, failed);
    if (result == 0)
    {
        files.SettleRemovals();
        result = files.PutInPlaceKeeping(pending, failed);
    }
    if (result != 0)
    {
        error = "\"" + Utf8(failed) + "\" cannot be replaced: " + SystemText(result);
        return false;
    }
    RemoveFolder(pending);
    return true;
}

bool PluginPackage::DropPending(const std::wstring& folder, const std::wstring& plugin)
{
    std::string error;
    if (RemovePending(folder, plugin, error))
        return true;
    KX_LOG_ERROR("The pending update of plugin {0} stays: {1}", plugin, error);
    return false;
}
