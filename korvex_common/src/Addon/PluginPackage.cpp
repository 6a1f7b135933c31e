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
// Where a file being replaced is kept until the whole package is in place.
constexpr const wchar_t* KeptPrefix = L".kept-";
constexpr const wchar_t* StagedListName = L".files";
// A file list longer than this is no list of ours.
constexpr size_t MaxFileListBytes = 1 << 20;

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

// A file list: one name a line (UTF-8). Empty when there is none or it is no list.
std::vector<std::wstring> ReadFileList(const std::wstring& path)
{
    std::vector<std::wstring> names;
    FileSystem::Status status;
    std::string bytes;
    if (FileSystem::GetStatus(Native(path), status, false) != 0 || status.isDirectory || status.isSymbolicLink ||
        status.size > static_cast<int64_t>(MaxFileListBytes) || FileSystem::ReadWholeFile(Native(path), bytes) != 0)
        return names;
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);)
    {
        std::wstring name;
        if (!line.empty() && CUtils::TryStringUTF8ToWstring(line, name))
            names.push_back(name);
    }
    return names;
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
// Moves the staged files (and the staged file list, when there is one) into the folder as
// one change, the library last; what they replace is kept in the staging folder until all
// have moved. 0 or the error, with the target that failed.
int PutStagedInPlace(const std::wstring& staging, const std::wstring& folder, const std::wstring& plugin,
                     const std::vector<std::wstring>& names, std::wstring& failed)
{
    std::vector<std::pair<std::wstring, std::wstring>> moves;
    const std::wstring list = staging + L"/" + StagedListName;
    // The list first: it names what follows.
    if (FileSystem::Exists(Native(list)))
        moves.emplace_back(list, folder + PluginPackage::FileListName(plugin));
    for (const std::wstring& name : names)
        moves.emplace_back(staging + L"/" + name, folder + name);
    return ReplaceTogether(moves, staging, failed);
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
        const std::string text = UserInterface::ConsoleText(name);
        if (name.empty() || name[0] == L'.' || name.find_first_of(L"/\\") != std::wstring::npos ||
            HasControlCharacter(name))
            m_error = "it holds the file \"" + text + "\", which no plugin installs";
        else if (EndsWith(name, PluginManager::UpdateSuffix))
            m_error = "it holds the file \"" + text + "\", which would be taken for a pending update";
        else if (PluginManager::IsPluginFileCandidate(name) && PluginManager::PluginNameFromPath(name) != m_plugin)
            m_error = "it holds the file \"" + text + "\" of another plugin";
        if (!m_error.empty())
            return false;
    }
    // The library goes in last: until then the old one serves.
    const auto library = std::find(m_names.begin(), m_names.end(), m_library);
    if (library != m_names.end())
        std::rotate(library, library + 1, m_names.end());
    return true;
}

std::map<std::wstring, std::wstring> PluginPackage::OtherPluginsFiles() const
{
    std::map<std::wstring, std::wstring> used;
    std::vector<FileSystem::Entry> entries;
    FileSystem::ListDirectory(Native(m_folder), entries);
    const std::wstring ownList = FileListName(m_plugin);
    const std::wstring listPrefix = L"." + Prefix();
    const std::wstring listSuffix = L".files";
    std::set<std::wstring> files;                                // the folder's plain files
    std::vector<std::pair<std::wstring, std::wstring>> libraries; // another plug-in's library, its name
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
            for (std::wstring& listed : ReadFileList(m_folder + name))
                used.emplace(std::move(listed), plugin);
            continue;
        }
        if (name[0] == L'.' || entry.isLink || entry.isRealDirectory)
            continue;
        files.insert(name);
        if (!PluginManager::IsPluginFileCandidate(name))
            continue;
        // A library left as its plug-in's pending update is that plug-in's too.
        const std::wstring plugin = PluginManager::PluginNameFromPath(
            EndsWith(name, PluginManager::UpdateSuffix)
                ? name.substr(0, name.size() - std::wcslen(PluginManager::UpdateSuffix))
                : name);
        if (plugin != m_plugin)
            libraries.emplace_back(name, plugin);
    }
    // What the loader would load beside each library: the folder's files it needs, and
    // what those need in turn.
    for (const auto& library : libraries)
    {
        std::vector<std::wstring> pending = {library.first};
        std::set<std::wstring> seen = {library.first};
        while (!pending.empty())
        {
            const std::wstring file = pending.back();
            pending.pop_back();
            std::vector<std::string> needed;
            LibraryImports::Read(Native(m_folder + file), needed);
            for (const std::string& neededName : needed)
            {
                std::wstring name;
                if (!CUtils::TryStringUTF8ToWstring(neededName, name) || files.count(name) == 0 ||
                    !seen.insert(name).second)
                    continue;
                used.emplace(name, library.second);
                pending.push_back(name);
            }
        }
    }
    return used;
}

bool PluginPackage::CheckTargets()
{
    // The folder's lists and libraries are read once for the whole package, and the other
    // plug-ins' only when a file there is not the plug-in's by its own list.
    const std::vector<std::wstring> ownList = ReadFileList(m_folder + FileListName(m_plugin));
    const std::set<std::wstring> ownListed(ownList.begin(), ownList.end());
    std::map<std::wstring, std::wstring> othersFiles;
    bool othersRead = false;
    for (const std::wstring& name : m_names)
    {
        const std::wstring target = m_folder + name;
        FileSystem::Status status;
        if (FileSystem::GetStatus(Native(target), status, false) != 0)
            continue; // nothing there to replace
        const bool plainFile = !status.isDirectory && !status.isSymbolicLink;
        if (plainFile && (name == m_library || ownListed.count(name) != 0))
            continue;
        const std::string shown = "\"" + CUtils::WstringToStringUTF8(target) + "\"";
        if (!plainFile || !m_sharedFolder)
        {
            m_error = "it would replace " + shown + ", which is not the plugin's own";
            return false;
        }
        // In the shared folder a file another plug-in uses is that plug-in's; any other
        // counts as the plug-in's own (placed there by hand or before the lists were kept).
        if (!othersRead)
        {
            othersFiles = OtherPluginsFiles();
            othersRead = true;
        }
        const auto user = othersFiles.find(name);
        if (user != othersFiles.end())
        {
            m_error = "it would replace " + shown + ", which the plugin " + CUtils::WstringToStringUTF8(user->second) +
                      " uses";
            return false;
        }
    }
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
    // The plug-in's file list goes in place with its files: what it installed now and before.
    std::vector<std::wstring> listed = ReadFileList(m_folder + FileListName(m_plugin));
    std::set<std::wstring> known(listed.begin(), listed.end());
    for (const std::wstring& name : m_names)
    {
        if (known.insert(name).second)
            listed.push_back(name);
    }
    std::string list;
    for (const std::wstring& name : listed)
        list += CUtils::WstringToStringUTF8(name) + "\n";
    if (const int error = FileSystem::WriteNewFile(Native(m_staging + L"/" + StagedListName), list))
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
    if (const int error = PutStagedInPlace(m_staging, m_folder, m_plugin, m_names, failed))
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

bool PluginPackage::CompletePending(const std::wstring& folder, const std::wstring& plugin, std::string& error)
{
    const std::wstring pending = folder + PendingFolderName(plugin);
    const std::wstring library = LibraryFileName(plugin);
    std::vector<FileSystem::Entry> entries;
    FileSystem::ListDirectory(Native(pending), entries);
    std::vector<std::wstring> names;
    for (const FileSystem::Entry& entry : entries)
    {
        const std::wstring name = CUtils::StringUTF8ToWstring(entry.name);
        if (!entry.isLink && !entry.isRealDirectory && name[0] != L'.' && name != library)
            names.push_back(name);
    }
    names.push_back(library);
    std::wstring failed;
    if (const int result = PutStagedInPlace(pending, folder, plugin, names, failed))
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
