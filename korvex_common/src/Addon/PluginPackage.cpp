#include "Addon/PluginPackage.h"

#include "Addon/PluginManager.h"
#include "CUtils.h"
#include "LauncherProtocol.h"
#include "Sha.h"
#include "TZipFileEntryIterator.h"
#include "ZipFile.h"
#include "platform/FileSystem.h"
#include "platform/LibraryImports.h"
#include "platform/UserInterface.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unistd.h>

namespace
{
// The staging folder beside the plug-in: hidden, so no scan or listing takes it for files.
constexpr const wchar_t* StagingPrefix = L".plg-stage-";
constexpr int StagingRandomLength = 8;
constexpr int RandomAlphabetSize = 62;
// Where a file being replaced, or removed, is kept until the whole package is in place.
constexpr const wchar_t* KeptPrefix = L".kept-";
constexpr const wchar_t* RemovedPrefix = L".removed-";
constexpr const wchar_t* StagedListName = L".files";

std::string Native(const std::wstring& path)
{
    return CUtils::ToNativePath(path);
}

std::string SystemText(int error)
{
    return std::strerror(error);
}

std::wstring Prefix()
{
    return CUtils::StringUTF8ToWstring(LauncherProtocol::PluginPrefix);
}

std::wstring LibraryFileName(const std::wstring& plugin)
{
    return Prefix() + plugin + CUtils::StringUTF8ToWstring(LauncherProtocol::LibrarySuffix);
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A file list: one name a line (UTF-8), at most maxNames of them. False when it cannot be
// read whole: past its bound, no text, no file (a link, a folder); no list is none.
bool ReadFileList(const std::wstring& path, size_t maxNames, std::vector<std::wstring>& names)
{
    names.clear();
    const size_t maxBytes = maxNames * (PluginPackage::MaxNameBytes + 1);
    int error = 0;
    FileSystem::Status status;
    const int fd = FileSystem::OpenRegularFile(Native(path), error, &status, O_NOFOLLOW);
    if (fd < 0)
        return error == ENOENT;
    std::string bytes(std::min<uint64_t>(static_cast<uint64_t>(status.size), maxBytes) + 1, '\0');
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t got = ::read(fd, &bytes[done], bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            error = got < 0 ? errno : 0;
            break;
        }
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    if (error != 0 || done > maxBytes)
        return false;
    bytes.resize(done);
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);)
    {
        std::wstring name;
        if (line.empty())
            continue;
        if (names.size() == maxNames || !CUtils::TryStringUTF8ToWstring(line, name))
            return false;
        names.push_back(name);
    }
    return true;
}

// A name holding a control character: a line break would split it in the file list into
// names of files the plug-in never installed.
bool HasControlCharacter(const std::wstring& name)
{
    return std::any_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
}

bool SameBytes(const std::wstring& one, const std::wstring& other)
{
    try
    {
        return Sha256::DigestOfFile(one) == Sha256::DigestOfFile(other);
    }
    catch (const std::exception&)
    {
        return false; // unreadable
    }
}

// Moves each source over its target, in order, as one change: every file a target
// replaces is kept (a second name in keepFolder, on the same file system) until all have
// moved; on a failure every move made is undone, the sources included. 0 or the error.
int ReplaceTogether(const std::vector<std::pair<std::wstring, std::wstring>>& moves, const std::wstring& keepFolder,
                    std::wstring& failed)
{
    struct Done
    {
        std::string source;
        std::string target;
        std::string kept; // empty: the target was new
    };
    std::vector<Done> done;
    int error = 0;
    for (size_t i = 0; i < moves.size() && error == 0; ++i)
    {
        Done step{Native(moves[i].first), Native(moves[i].second), std::string()};
        FileSystem::Status status;
        if (FileSystem::GetStatus(step.target, status, false) == 0)
        {
            step.kept = Native(keepFolder + L"/" + KeptPrefix + std::to_wstring(i));
            // A second name keeps the old file whole while the new one takes its place.
            if (::link(step.target.c_str(), step.kept.c_str()) != 0 &&
                (error = FileSystem::Rename(step.target, step.kept)) != 0)
            {
                failed = moves[i].second;
                break;
            }
        }
        if ((error = FileSystem::Rename(step.source, step.target)) != 0)
        {
            failed = moves[i].second;
            if (!step.kept.empty() && !FileSystem::Exists(step.target))
                FileSystem::Rename(step.kept, step.target);
            break;
        }
        done.push_back(step);
    }
    if (error == 0)
        return 0;
    for (auto step = done.rbegin(); step != done.rend(); ++step)
    {
        FileSystem::Rename(step->target, step->source);
        if (!step->kept.empty())
            FileSystem::Rename(step->kept, step->target);
    }
    return error;
}

// Removes a folder this code made and everything in it; a link in its place is removed as
// a link, what it leads to is none of ours. True when it is gone.
bool RemoveFolder(const std::wstring& folder)
{
    const int error = FileSystem::RemoveTree(Native(folder));
    return error == 0 || error == ENOENT;
}

// A hidden folder of its own in the folder, for what is staged or kept; empty when none
// can be made.
std::wstring MakeHiddenFolder(const std::wstring& folder)
{
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        const std::wstring path =
            folder + StagingPrefix + CUtils::GetRandomASCIIWString(StagingRandomLength, RandomAlphabetSize);
        const int error = FileSystem::MakeDirectory(Native(path));
        if (error == 0)
            return path;
        if (error != EEXIST)
            break;
    }
    return std::wstring();
}
// Writes the plug-in's new file list beside the staged files (in place of one an earlier
// version of a pending update left there). 0 or the error.
int StageList(const std::wstring& staging, const std::vector<std::wstring>& list)
{
    std::string text;
    for (const std::wstring& name : list)
        text += CUtils::WstringToStringUTF8(name) + "\n";
    const std::string staged = Native(staging + L"/" + StagedListName);
    FileSystem::RemoveFile(staged);
    return FileSystem::WriteNewFile(staged, text);
}

// Moves the staged files and the staged file list into the folder as one change, and the
// files of earlier packages that the new one no longer holds out of it: those first (the old
// list still names them), then the list (it names what follows), the library last. What
// goes is kept in the staging folder until all have moved. So the list in place names every
// file of the plug-in at every moment, also when the process ends half-way. 0 or the
// error, with the target that failed.
int PutStagedInPlace(const std::wstring& staging, const std::wstring& folder, const std::wstring& plugin,
                     const std::vector<std::wstring>& names, const std::vector<std::wstring>& removed,
                     std::wstring& failed)
{
    std::vector<std::pair<std::wstring, std::wstring>> moves;
    for (size_t i = 0; i < removed.size(); ++i)
        moves.emplace_back(folder + removed[i], staging + L"/" + RemovedPrefix + std::to_wstring(i));
    moves.emplace_back(staging + L"/" + StagedListName, folder + PluginPackage::FileListName(plugin));
    for (const std::wstring& name : names)
        moves.emplace_back(staging + L"/" + name, folder + name);
    const int error = ReplaceTogether(moves, staging, failed);
    // A file that goes is named by its place in the folder.
    for (size_t i = 0; i < removed.size(); ++i)
        if (failed == moves[i].second)
            failed = moves[i].first;
    return error;
}
} // namespace

PluginPackage::PluginPackage(std::wstring plugin, std::wstring folder, bool sharedFolder)
    : m_plugin(std::move(plugin)),
      m_folder(std::move(folder)),
      m_sharedFolder(sharedFolder),
      m_library(LibraryFileName(m_plugin))
{
}

PluginPackage::~PluginPackage()
{
    if (!m_staging.empty())
        RemoveFolder(m_staging);
}

std::wstring PluginPackage::FileListName(const std::wstring& plugin)
{
    return L"." + Prefix() + plugin + L".files";
}

std::wstring PluginPackage::PendingFolderName(const std::wstring& plugin)
{
    return L"." + Prefix() + plugin + PluginManager::UpdateSuffix;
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
    for (const FileSystem::Entry& entry : entries)
    {
        std::wstring name;
        if (!CUtils::TryStringUTF8ToWstring(entry.name, name) || name.empty())
            continue;
        if (name != ownList && name.size() > listPrefix.size() + listSuffix.size() &&
            name.compare(0, listPrefix.size(), listPrefix) == 0 && EndsWith(name, listSuffix))
        {
            const std::wstring plugin =
                name.substr(listPrefix.size(), name.size() - listPrefix.size() - listSuffix.size());
            std::vector<std::wstring> listed;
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
    // plug-in's). Files of its earlier packages that this one no longer holds leave the
    // folder with it, so the list never holds more than one package: those its list named
    // that are still there as its packages left them (plain files of names a package may
    // hold), unless another plug-in now uses them.
    m_list.clear();
    for (const std::wstring& name : m_names)
    {
        if (m_shared.count(name) == 0)
            m_list.push_back(name);
    }
    m_removed.clear();
    const std::set<std::wstring> held(m_names.begin(), m_names.end());
    std::set<std::wstring> removed;
    for (const std::wstring& name : ownList)
    {
        FileSystem::Status status;
        if (held.count(name) == 0 && NameRefusal(name).empty() && !IsModuleProgram(name) &&
            FileSystem::GetStatus(Native(m_folder + name), status, false) == 0 && !status.isDirectory &&
            !status.isSymbolicLink && OtherLoader(use, name).empty() && use.listedBy.count(name) == 0 &&
            removed.insert(name).second)
            m_removed.push_back(name);
    }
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
    m_staging = MakeHiddenFolder(m_folder);
    if (m_staging.empty())
    {
        m_error = "no staging folder can be made in \"" + CUtils::WstringToStringUTF8(m_folder) + "\": " +
                  SystemText(errno);
        return false;
    }
    const auto fail = [this](const std::wstring& name, int error) {
        m_error = "\"" + CUtils::WstringToStringUTF8(name) + "\" cannot be staged in \"" +
                  CUtils::WstringToStringUTF8(m_folder) + "\": " + SystemText(error);
        RemoveFolder(m_staging);
        m_staging.clear();
        return false;
    };
    for (const std::wstring& name : m_names)
    {
        const std::wstring source = unpacked + L"/" + name;
        const std::wstring staged = m_staging + L"/" + name;
        if (const int error = FileSystem::CopyFile(Native(source), Native(staged), true))
            return fail(name, error);
        if (const int error = FileSystem::SyncFile(Native(staged)))
            return fail(name, error);
        // What is put in place is what the package held, byte for byte.
        if (!SameBytes(staged, source))
            return fail(name, EIO);
    }
    // The plug-in's new file list goes in place with its files.
    if (const int error = StageList(m_staging, m_list))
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
    std::wstring failed;
    if (const int error = PutStagedInPlace(m_staging, m_folder, m_plugin, m_names, m_removed, failed))
    {
        m_error = "\"" + CUtils::WstringToStringUTF8(failed) + "\" cannot be replaced: " + SystemText(error);
        return false;
    }
    return true;
}

bool PluginPackage::LeavePending()
{
    const std::wstring pending = m_folder + PendingFolderName(m_plugin);
    // An earlier pending update of the plug-in gives way to this one.
    RemoveFolder(pending);
    if (const int error = FileSystem::Rename(Native(m_staging), Native(pending)))
    {
        m_error = "the update cannot be left pending in \"" + CUtils::WstringToStringUTF8(pending) + "\": " +
                  SystemText(error);
        return false;
    }
    m_staging.clear();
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
    int result = StageList(pending, files.m_list);
    if (result != 0)
        failed = pending + L"/" + StagedListName;
    else
        result = PutStagedInPlace(pending, folder, plugin, files.m_names, files.m_removed, failed);
    if (result != 0)
    {
        error = "\"" + CUtils::WstringToStringUTF8(failed) + "\" cannot be replaced: " + SystemText(result);
        return false;
    }
    RemoveFolder(pending);
    return true;
}

bool PluginPackage::DropPending(const std::wstring& folder, const std::wstring& plugin)
{
    return RemoveFolder(folder + PendingFolderName(plugin));
}
