#include "Addon/PluginPackage.h"

#include "Addon/PluginManager.h"
#include "Addon/PluginPackageDetail.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "JsonUtils.h"
#include "LauncherProtocol.h"
#include "Sha.h"
#include "TZipFileEntryIterator.h"
#include "ZipFile.h"
#include "platform/FileSystem.h"
#include "platform/LibraryImports.h"
#include "platform/NamedMutex.h"
#include "platform/UserFolders.h"
#include "platform/UserInterface.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <exception>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <set>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace PluginPackageDetail;

namespace
{
constexpr int StagingRandomLength = 8;
constexpr int StagingAttempts = 10;
constexpr int RandomAlphabetSize = 62;
// Where a file being replaced, or removed, is kept until the whole package is in place.
constexpr const wchar_t* KeptPrefix = L".kept-";
constexpr const wchar_t* RemovedPrefix = L".removed-";
// The journal's name once every rename of the change has been made.
constexpr const wchar_t* DoneName = L".done";
// How often a live mark is sought again when its holder let go of it meanwhile.
constexpr int MarkAttempts = 3;
constexpr size_t DigestHexLength = 64;
// Bytes a line of the digests takes before its name: the digest and two marks.
constexpr size_t SumLineBytes = DigestHexLength + 2;
// Bytes of a journal at most: every name a change moves, written as JSON.
constexpr size_t MaxJournalBytes = (PluginPackage::DefaultMaxListedFiles + PluginPackage::MaxFiles + 2) *
                                   (2 * PluginPackage::MaxNameBytes + 64);

// The digests beside a file list: "<SHA-256 in hex>  <name>" a line (UTF-8), as sha256sum
// writes and reads them, at most maxNames of them. A line of another form names nothing, and
// digests that cannot be read are none: a file without one is not known to be as its package
// installed it.
std::map<std::wstring, std::string> ReadSums(const std::wstring& path, size_t maxNames)
{
    std::map<std::wstring, std::string> sums;
    std::string bytes;
    if (ReadBounded(path, maxNames * (SumLineBytes + PluginPackage::MaxNameBytes + 1), bytes) != 0)
        return sums;
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line) && sums.size() < maxNames;)
    {
        std::wstring name;
        if (line.size() <= SumLineBytes ||
            line.find_first_not_of("0123456789abcdefABCDEF") != DigestHexLength ||
            line[DigestHexLength] != ' ' ||
            (line[DigestHexLength + 1] != ' ' && line[DigestHexLength + 1] != '*') ||
            !CUtils::TryStringUTF8ToWstring(line.substr(SumLineBytes), name) || !IsPlainName(name))
            continue;
        std::string digest = line.substr(0, DigestHexLength);
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        sums[name] = digest;
    }
    return sums;
}

// The record of the files of a plug-in's packages that stayed, no longer listed: a JSON
// object whose members, named by the files, hold the digest each was installed with
// ("installed", hex, empty when not known) and why it stayed ("why"), at most maxNames of
// them. False when a record is there that does not read as one (a link, no JSON, past its
// bound); none is an empty one.
bool ReadStayed(const std::wstring& path, size_t maxNames, PluginPackage::StayedFiles& stayed)
{
    stayed.clear();
    std::string bytes;
    const int error =
        ReadBounded(path, maxNames * (2 * PluginPackage::MaxNameBytes + DigestHexLength + 256), bytes);
    if (error != 0)
        return error == ENOENT;
    Json::Value record;
    if (!JsonUtils::Parse(bytes, record) || !record.isObject() || record.size() > maxNames)
        return false;
    for (const std::string& member : record.getMemberNames())
    {
        const Json::Value& file = record[member];
        std::wstring name;
        if (!CUtils::TryStringUTF8ToWstring(member, name) || !IsPlainName(name) || !file.isObject() ||
            !file["installed"].isString() || !file["why"].isString())
            return false;
        std::string installed = file["installed"].asString();
        if (!installed.empty() && (installed.size() != DigestHexLength ||
                                   installed.find_first_not_of("0123456789abcdef") != std::string::npos))
            return false;
        stayed[name] = PluginPackage::StayedFile{installed, file["why"].asString()};
    }
    return true;
}

// Writes the record beside the staged files (in place of one an earlier attempt left there),
// to go in place with them: an empty one where nothing stays. 0 or the error.
int StageStayed(const std::wstring& staging, const PluginPackage::StayedFiles& stayed)
{
    Json::Value record(Json::objectValue);
    for (const auto& file : stayed)
    {
        Json::Value& entry = record[Utf8(file.first)];
        entry["installed"] = file.second.installed;
        entry["why"] = file.second.why;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    const std::string staged = Native(staging + L"/" + StagedRecordName);
    FileSystem::RemoveFile(staged);
    return FileSystem::WriteNewFile(staged, Json::writeString(builder, record) + "\n");
}

// Copies of one file at most that the folder of what was kept holds under numbered names.
constexpr int MaxKeptCopies = 100;

// Keeps what the file of the plug-in's folder holds, under its name, in the hidden folder
// beside the list (made private when missing; numbered names once taken): a second name of
// the same file, or a copy where the file system makes none. 0 or the error; keptAs names it.
int KeepFile(const std::wstring& folder, const std::wstring& plugin, const std::wstring& name, std::wstring& keptAs)
{
    const std::wstring keptFolder = folder + PluginPackage::KeptFolderName(plugin);
    if (const int error = FileSystem::MakePrivateDirectory(Native(keptFolder)))
        return error;
    const std::string source = Native(folder + name);
    for (int copy = 0; copy <= MaxKeptCopies; ++copy)
    {
        keptAs = keptFolder + L"/" + name + (copy == 0 ? std::wstring() : L"." + std::to_wstring(copy));
        const std::string kept = Native(keptAs);
        int error = ::link(source.c_str(), kept.c_str()) == 0 ? 0 : errno;
        if (error != 0 && error != EEXIST)
        {
            error = FileSystem::CopyFile(source, kept, true);
            if (error == 0)
                error = FileSystem::SyncFile(kept);
        }
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

bool SameBytes(const std::wstring& one, const std::wstring& other)
{
    std::string first, second;
    return DigestOfFile(one, first) && DigestOfFile(other, second) && first == second;
}

bool SameIdentity(const std::string& one, const std::string& other)
{
    FileSystem::FileIdentity first, second;
    return FileSystem::GetIdentity(one, first, false) == 0 &&
           FileSystem::GetIdentity(other, second, false) == 0 && first == second;
}

// One rename of a change: the file at source takes the place of target, and what was at
// target is kept (a second name in the staging folder) until the change is whole.
struct Move
{
    std::wstring source;
    std::wstring target;
    std::wstring kept;
    bool outward = false; // a file of the folder leaving for the staging folder
    // The file the move brings into the folder (known when the change was written down): only
    // while that very file is there is the move its own to undo.
    bool identityKnown = false;
    FileSystem::FileIdentity identity;
};

// The order of a change's renames: this release's (the file list and the digests, the
// package's files with the library last, then the files that leave) or that of earlier
// releases (the files that leave first, no digests).
enum class MoveOrder
{
    Current,
    Earlier,
};

// The renames of a change that puts the staged files of the plug-in in place and moves the
// removed files out, each with the kept name that its place in the change gives it.
std::vector<Move> PlannedMoves(const std::wstring& staging, const std::wstring& folder,
                               const std::wstring& plugin, const std::vector<std::wstring>& names,
                               const std::vector<std::wstring>& removed, MoveOrder order, bool withRecord = false)
{
    std::vector<Move> moves;
    const auto add = [&](const std::wstring& source, const std::wstring& target, bool outward)
    {
        Move move;
        move.source = source;
        move.target = target;
        move.kept = staging + L"/" + KeptPrefix + std::to_wstring(moves.size());
        move.outward = outward;
        moves.push_back(move);
    };
    const auto addRemoved = [&]
    {
        for (size_t i = 0; i < removed.size(); ++i)
            add(folder + removed[i], staging + L"/" + RemovedPrefix + std::to_wstring(i), true);
    };
    if (order == MoveOrder::Earlier)
        addRemoved();
    add(staging + L"/" + StagedListName, folder + PluginPackage::FileListName(plugin), false);
    if (order == MoveOrder::Current)
        add(staging + L"/" + StagedSumsName, folder + PluginPackage::SumsFileName(plugin), false);
    // The record of the files that stayed, where the change has one to put in place.
    if (withRecord)
        add(staging + L"/" + StagedRecordName, folder + PluginPackage::StayedFileName(plugin), false);
    for (const std::wstring& name : names)
        add(staging + L"/" + name, folder + name, false);
    if (order == MoveOrder::Current)
        addRemoved();
    return moves;
}

// Makes the moves in order; 0, or the error with the place in the folder that failed. What
// was made stays made (UndoMoves puts it back).
int MakeMoves(const std::vector<Move>& moves, std::wstring& failed)
{
    for (const Move& move : moves)
    {
        const std::string target = Native(move.target);
        int error = 0;
        if (FileSystem::Exists(target))
        {
            const std::string kept = Native(move.kept);
            // A second name keeps the old file whole while the new one takes its place.
            if (::link(target.c_str(), kept.c_str()) != 0)
                error = FileSystem::Rename(target, kept);
        }
        if (error == 0)
            error = FileSystem::Rename(Native(move.source), target);
        if (error != 0)
        {
            failed = move.outward ? move.source : move.target;
            return error;
        }
    }
    return 0;
}

// What putting a change back came to.
enum class Undone
{
    Whole,      // everything is back as it was before the change
    Superseded, // an update made since has taken its place: nothing of it is to go back
    Partly,     // something could not go back and stays in the staging folder
};

// Puts back what the moves did, last first, as far as it was made: judged by what is there
// now, as a change that failed, or a process killed half-way, leaves it. A file is never put
// back over another: what cannot go back stays where it is. Once a file this change brought
// has given way to another's (an update made since), its files stay as they are and only
// the files that left go back where their places are free: what the staging folder still
// holds then is what a whole update would have dropped (the files it replaced, and files
// that left as their package installed them).
Undone UndoMoves(const std::vector<Move>& moves)
{
    bool superseded = false;
    for (const Move& move : moves)
        if (!move.outward && move.identityKnown && !FileSystem::Exists(Native(move.source)))
        {
            FileSystem::FileIdentity there;
            superseded = superseded || FileSystem::GetIdentity(Native(move.target), there, false) != 0 ||
                         !(there == move.identity);
        }
    bool whole = true;
    for (auto move = moves.rbegin(); move != moves.rend(); ++move)
    {
        if (superseded && !move->outward)
            continue;
        const std::string source = Native(move->source);
        const std::string target = Native(move->target);
        const std::string kept = Native(move->kept);
        bool targetThere = FileSystem::Exists(target);
        if (!FileSystem::Exists(source))
        {
            if (targetThere && FileSystem::Rename(target, source) == 0)
                targetThere = false;
            else if (move->outward)
                whole = false; // the file that left is not where it went
        }
        else if (move->outward && targetThere)
        {
            // A file has taken the place of the one that left: both stay.
            whole = false;
            continue;
        }
        if (!FileSystem::Exists(kept))
            continue;
        if (!targetThere)
        {
            if (FileSystem::Rename(kept, target) != 0)
                whole = false;
        }
        else if (!SameIdentity(kept, target))
        {
            whole = false; // the kept file and another in its place
        }
    }
    return superseded ? Undone::Superseded : whole ? Undone::Whole : Undone::Partly;
}

// Writes down what a change is to do before it begins: the plug-in, the files it brings (with
// the file each move brings) and the files that leave. 0 or the error.
int WriteJournal(const std::wstring& staging, const std::wstring& plugin,
                 const std::vector<std::wstring>& names, const std::vector<std::wstring>& removed,
                 const std::vector<Move>& moves, bool withRecord)
{
    Json::Value journal(Json::objectValue);
    journal["plugin"] = Utf8(plugin);
    if (withRecord)
        journal["stayed"] = true;
    Json::Value& placed = journal["placed"] = Json::Value(Json::arrayValue);
    for (const std::wstring& name : names)
        placed.append(Utf8(name));
    Json::Value& leaving = journal["removed"] = Json::Value(Json::arrayValue);
    for (const std::wstring& name : removed)
        leaving.append(Utf8(name));
    Json::Value& files = journal["files"] = Json::Value(Json::arrayValue);
    for (const Move& move : moves)
    {
        FileSystem::FileIdentity identity;
        if (move.outward || FileSystem::GetIdentity(Native(move.source), identity, false) != 0)
        {
            files.append(Json::Value());
            continue;
        }
        Json::Value file(Json::arrayValue);
        file.append(Json::UInt64(identity.device));
        file.append(Json::UInt64(identity.inode));
        files.append(file);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return FileSystem::WriteNewFile(Native(staging + L"/" + JournalName),
                                    Json::writeString(builder, journal));
}

bool ReadNameArray(const Json::Value& array, std::vector<std::wstring>& names)
{
    if (!array.isArray())
        return false;
    for (const Json::Value& item : array)
    {
        std::wstring name;
        if (!item.isString() || !CUtils::TryStringUTF8ToWstring(item.asString(), name) || !IsPlainName(name))
            return false;
        names.push_back(name);
    }
    return true;
}

// The moves a journal in the staging folder writes down (for the folder it stands in); 0,
// ENOENT when there is none, or EINVAL when it does not read as one.
int ReadJournal(const std::wstring& staging, const std::wstring& folder, std::vector<Move>& moves)
{
    std::string bytes;
    if (const int error = ReadBounded(staging + L"/" + JournalName, MaxJournalBytes, bytes))
        return error;
    Json::Value journal;
    std::wstring plugin;
    std::vector<std::wstring> names, removed;
    if (!JsonUtils::Parse(bytes, journal) || !journal.isObject() || !journal["plugin"].isString() ||
        !CUtils::TryStringUTF8ToWstring(journal["plugin"].asString(), plugin) || plugin.empty() ||
        plugin.find_first_of(L"/\\") != std::wstring::npos || plugin.find(L'\0') != std::wstring::npos ||
        !ReadNameArray(journal["placed"], names) || !ReadNameArray(journal["removed"], removed))
        return EINVAL;
    const bool withRecord = journal["stayed"].isBool() && journal["stayed"].asBool();
    moves = PlannedMoves(staging, folder, plugin, names, removed, MoveOrder::Current, withRecord);
    const Json::Value& files = journal["files"];
    if (!files.isArray() || files.size() != moves.size())
        return EINVAL;
    for (Json::ArrayIndex i = 0; i < files.size(); ++i)
    {
        const Json::Value& file = files[i];
        if (file.isNull())
            continue;
        if (!file.isArray() || file.size() != 2 || !file[0].isUInt64() || !file[1].isUInt64())
            return EINVAL;
        moves[i].identityKnown = true;
        moves[i].identity.device = file[0].asUInt64();
        moves[i].identity.inode = file[1].asUInt64();
    }
    return 0;
}

// The plug-in whose library a list names; empty when it names none.
std::wstring PluginOfList(const std::vector<std::wstring>& list)
{
    for (const std::wstring& name : list)
        if (StartsWith(name, Prefix()) && name == LibraryFileName(PluginManager::PluginNameFromPath(name)))
            return PluginManager::PluginNameFromPath(name);
    return std::wstring();
}

// The files that an update of an earlier release (which wrote no journal) moved out of the
// folder into its staging folder: ".removed-N", N in the order of the names of the list it
// replaced (the list in place while it has not moved, else the list it kept as ".kept-N" when
// the N files had left) that its new list no longer held and that were plain files there.
// Each goes back to the place its name had. Only where that is told by the folder is it
// done: every such name is missing from the folder now, and they are exactly as many as the
// files that left. A name of them that is there (a file made since, or one that stayed) or
// missing beyond that count (gone before the update) leaves it untold which file is which:
// false, and ambiguous says so.
bool EarlierRemovals(const std::wstring& staging, const std::wstring& folder, std::wstring plugin,
                     std::vector<Move>& moves, bool& ambiguous)
{
    moves.clear();
    ambiguous = false;
    std::vector<FileSystem::Entry> entries;
    if (!FileSystem::ListDirectory(Native(staging), entries))
        return false;
    std::set<std::wstring> present;
    for (const FileSystem::Entry& entry : entries)
    {
        std::wstring name;
        if (CUtils::TryStringUTF8ToWstring(entry.name, name))
            present.insert(name);
    }
    size_t count = 0;
    while (present.count(RemovedPrefix + std::to_wstring(count)) != 0)
        ++count;
    const size_t removedEntries =
        std::count_if(present.begin(), present.end(),
                      [](const std::wstring& name) { return StartsWith(name, RemovedPrefix); });
    if (removedEntries != count)
        return false;
    if (count == 0)
        return true;
    std::vector<std::wstring> oldList, newList;
    if (present.count(StagedListName) == 0)
    {
        // The new list has taken the old one's place, which was kept by the move after the N.
        if (!ReadFileList(staging + L"/" + KeptPrefix + std::to_wstring(count),
                          PluginPackage::DefaultMaxListedFiles, oldList))
            return false;
        if (plugin.empty())
            plugin = PluginOfList(oldList);
        if (plugin.empty() || !ReadFileList(folder + PluginPackage::FileListName(plugin),
                                            PluginPackage::DefaultMaxListedFiles, newList))
            return false;
    }
    else
    {
        // The list has not moved: it is the plug-in's whose library the staged list names.
        if (!ReadFileList(staging + L"/" + StagedListName, PluginPackage::DefaultMaxListedFiles, newList))
            return false;
        if (plugin.empty())
            plugin = PluginOfList(newList);
        if (plugin.empty() || !ReadFileList(folder + PluginPackage::FileListName(plugin),
                                            PluginPackage::DefaultMaxListedFiles, oldList))
            return false;
    }
    const std::set<std::wstring> held(newList.begin(), newList.end());
    std::vector<std::wstring> gone;
    std::set<std::wstring> seen;
    for (const std::wstring& name : oldList)
    {
        if (!IsPlainName(name) || held.count(name) != 0 || !seen.insert(name).second)
            continue;
        FileSystem::Status status;
        if (FileSystem::GetStatus(Native(folder + name), status, false) != 0)
            gone.push_back(name);
        else if (!status.isDirectory && !status.isSymbolicLink)
            ambiguous = true; // a file of that name is there: it may have left and been made anew
    }
    if (gone.size() != count || ambiguous)
    {
        ambiguous = true;
        return false;
    }
    for (size_t i = 0; i < count; ++i)
    {
        Move move;
        move.source = folder + gone[i];
        move.target = staging + L"/" + RemovedPrefix + std::to_wstring(i);
        move.kept = staging + L"/" + KeptPrefix + std::to_wstring(i);
        move.outward = true;
        moves.push_back(move);
    }
    return true;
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

// Why a folder an update left in the plug-in folder (a staging folder, a pending update) is
// not this user's to put back or remove; empty when it is. Only a folder this user made, or
// the administrator for the user, that no other user may write tells what an update did in
// the folder: a journal or files another user planted in a folder others may write (a shared
// plug-in folder) would steer the user's files.
std::string WhyNotOurs(const std::wstring& path)
{
    struct stat st
    {
    };
    if (::lstat(Native(path).c_str(), &st) != 0)
        return SystemText(errno);
    if (!S_ISDIR(st.st_mode))
        return "it is no folder";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "it is the folder of user " + std::to_string(st.st_uid);
    if ((st.st_mode & S_IWOTH) != 0 ||
        ((st.st_mode & S_IWGRP) != 0 && !UserFolders::IsPrivateGroup(st.st_gid)))
        return "other users may write in it";
    return std::string();
}

// Why the folder, made by an earlier release to hold this user's locks, is none of the
// user's own (another user's, a link, open to others' writes); empty when it is the user's.
std::string WhyNotOwnLocksFolder(const std::string& path, bool closed)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0)
        return SystemText(errno);
    if (!S_ISDIR(st.st_mode))
        return "no folder";
    if (st.st_uid != ::geteuid())
        return "another user's";
    if ((st.st_mode & (closed ? 077 : (S_IWGRP | S_IWOTH))) != 0)
        return "open to other users";
    return std::string();
}

// Whether a process of an earlier release may be changing the plug-in folders now. Those
// releases made no live mark on their staging folders and took the update lock in folders
// this release no longer uses: "Korvex/locks" in the user's runtime folder /run/user/<uid>
// (while that folder was the user's own and closed to others), and before that
// /tmp/korvex-<uid>/locks. Such a lock counts while it lies in folders of the user's own (a
// lock another user planted holds nothing of this user's) and a process holds it, or it
// cannot be tried. The update mutex of this process takes the same lock files where earlier
// releases kept them: what it holds is no earlier release's.
bool EarlierReleaseMayBeUpdating()
{
    const std::string uid = std::to_string(::geteuid());
    const std::string runtime = "/run/user/" + uid;
    const std::string earlierTemp = "/tmp/korvex-" + uid;
    const std::vector<std::vector<std::pair<std::string, bool>>> chains = {
        {{runtime, true}, {runtime + "/Korvex", false}, {runtime + "/Korvex/locks", false}},
        {{earlierTemp, false}, {earlierTemp + "/locks", false}},
    };
    for (const auto& chain : chains)
    {
        if (std::any_of(chain.begin(), chain.end(), [](const std::pair<std::string, bool>& folder)
                        { return !WhyNotOwnLocksFolder(folder.first, folder.second).empty(); }))
            continue;
        const std::string lock = chain.back().first + "/" + LauncherProtocol::UpdateMutexName + ".lock";
        const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
        {
            if (errno == ENOENT || errno == ELOOP)
                continue; // no lock file an earlier release could hold
            return true;
        }
        struct stat st
        {
        };
        bool held = false;
        if (::fstat(fd, &st) != 0)
            held = true;
        else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !NamedMutex::IsHeldHere(fd))
        {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                ::flock(fd, LOCK_UN);
            else
                held = true;
        }
        ::close(fd);
        if (held)
            return true;
    }
    return false;
}

// Holds the live mark of a staging folder or a pending update (its path): taken over when
// its maker has ended, made when there is none. 0; EWOULDBLOCK while a live process holds it;
// or the error. hadMark tells whether there was one.
int HoldMark(const std::wstring& path, FileSystem::LiveMark& mark, bool& hadMark)
{
    const std::string markPath = Native(path + MarkSuffix);
    // A mark counts only when it is the marked folder's owner's.
    FileSystem::Status marked;
    const uint32_t owner = FileSystem::GetStatus(Native(path), marked, false) == 0 ? marked.owner : ::geteuid();
    for (int attempt = 0; attempt < MarkAttempts; ++attempt)
    {
        int error = mark.TakeAbandoned(markPath, owner);
        if (error != ENOENT)
        {
            hadMark = true;
            return error;
        }
        hadMark = false;
        error = mark.Make(markPath);
        if (error != EEXIST)
            return error;
        // Made by another meanwhile: looked at again.
    }
    return EWOULDBLOCK;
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

// Moves the staged files, the staged file list and its digests into the folder as one
// change, and the files of earlier packages that may go out of it: the list first (it names
// what follows), the library last of the package's files, the files that leave after it, so
// that a process that ends half-way never leaves the old plug-in without its files. What is
// replaced or goes is kept in the staging folder until all have moved, and what the change
// is to do is written down there first: a failure puts everything back at once, a killed
// process's at the next start. With a record of the files that stayed staged (withRecord), it
// goes in place with the list. 0 or the error, with the place that failed.
int PutStagedInPlace(const std::wstring& staging, const std::wstring& folder, const std::wstring& plugin,
                     const std::vector<std::wstring>& names, const std::vector<std::wstring>& removed,
                     bool withRecord, std::wstring& failed)
{
    const std::vector<Move> moves =
        PlannedMoves(staging, folder, plugin, names, removed, MoveOrder::Current, withRecord);
    const std::string journal = Native(staging + L"/" + JournalName);
    FileSystem::RemoveFile(journal);
    if (const int error = WriteJournal(staging, plugin, names, removed, moves, withRecord))
    {
        failed = staging + L"/" + JournalName;
        return error;
    }
    const int error = MakeMoves(moves, failed);
    // Whole (what it keeps goes with the staging folder), or all put back: the journal has
    // nothing more to tell.
    if (error == 0)
        FileSystem::Rename(journal, Native(staging + L"/" + DoneName));
    else if (UndoMoves(moves) == Undone::Whole)
        FileSystem::RemoveFile(journal);
    return error;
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
        // What another plug-in's packages installed and left stays that plug-in's.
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
                use.listedBy.emplace(file.first, plugin);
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
            m_reclaimed.push_back(name);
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
    // Of those, what another plug-in's library loads or its list names is that plug-in's.
    m_othersFiles.clear();
    for (const std::wstring& name : m_dropped)
        if (use.listedBy.count(name) != 0 || !OtherLoader(use, name).empty())
            m_othersFiles.insert(name);
    m_otherPlugin = use.otherPlugin;
    if (m_list.size() > m_maxListedFiles)
    {
        m_error = "the plugin would have more than " + std::to_string(m_maxListedFiles) + " files installed";
        return false;
    }
    return true;
}

void PluginPackage::SettleRemovals()
{
    m_removed.clear();
    m_stays.clear();
    const std::map<std::wstring, std::string> sums = ReadSums(m_folder + SumsFileName(m_plugin), m_maxListedFiles);
    for (const std::wstring& name : m_dropped)
    {
        const std::wstring path = m_folder + name;
        FileSystem::Status status;
        if (FileSystem::GetStatus(Native(path), status, false) != 0)
            continue; // gone already
        // The digest it was installed with: beside the list while it was listed, else on the
        // record of what stayed.
        std::string installed;
        const auto sum = sums.find(name);
        const auto stayed = m_stayedBefore.find(name);
        if (sum != sums.end())
            installed = sum->second;
        else if (stayed != m_stayedBefore.end())
            installed = stayed->second.installed;
        std::string now;
        std::string kept;
        bool ownFile = true; // a file of the plug-in's that stays is recorded
        if (!NameRefusal(name).empty() || IsModuleProgram(name))
        {
            kept = "no package of the plugin installs it";
            ownFile = false;
        }
        else if (status.isDirectory || status.isSymbolicLink)
        {
            kept = "it is no file of its own";
            ownFile = false;
        }
        else if (!m_otherPlugin.empty())
        {
            kept = "the plugin " + Utf8(m_otherPlugin) + " in its folder may open it";
            ownFile = m_othersFiles.count(name) == 0;
        }
        else if (installed.empty())
            kept = "what its package installed is not known";
        else if (!DigestOfFile(path, now) || now != installed)
            kept = "it has changed since its package installed it";
        if (kept.empty())
        {
            m_removed.push_back(name);
            continue;
        }
        if (ownFile)
            m_stays[name] = StayedFile{installed, kept};
        // Logged once, when it leaves the list.
        if (stayed == m_stayedBefore.end())
            KX_LOG_INFO("Plugin {0}: \"{1}\" stays, no longer listed: {2}", m_plugin, path, kept);
    }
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

int PluginPackage::PutInPlaceKeeping(const std::wstring& staging, std::wstring& failed)
{
    if (m_stays.size() > m_maxListedFiles)
    {
        failed = m_folder + StayedFileName(m_plugin);
        return EFBIG; // more files would stay than a record is read with
    }
    for (const std::wstring& name : m_reclaimed)
    {
        const std::wstring path = m_folder + name;
        const std::string& installed = m_stayedBefore[name].installed;
        std::string now;
        if (!FileSystem::Exists(Native(path)) || (!installed.empty() && DigestOfFile(path, now) && now == installed))
            continue;
        std::wstring keptAs;
        if (const int error = KeepFile(m_folder, m_plugin, name, keptAs))
        {
            failed = path;
            return error;
        }
        KX_LOG_INFO("Plugin {0}: \"{1}\" is kept as \"{2}\" before its package replaces it: {3}", m_plugin, path,
                    keptAs,
                    installed.empty() ? "what its package installed is not known"
                                      : "it has changed since its package installed it");
    }
    // The record goes in place with the list, where something stays or stayed before; a
    // change put back puts the earlier one back.
    const bool withRecord =
        !m_stays.empty() || !m_stayedBefore.empty() || FileSystem::Exists(Native(m_folder + StayedFileName(m_plugin)));
    if (withRecord)
        if (const int error = StageStayed(staging, m_stays))
        {
            failed = staging + L"/" + StagedRecordName;
            return error;
        }
    if (const int error = PutStagedInPlace(staging, m_folder, m_plugin, m_names, m_removed, withRecord, failed))
        return error;
    return 0;
}

namespace
{
// Removes what a change left in its staging folder besides the staged files: the second
// names of files it replaced, once they are all back where they were.
void RemoveKeptNames(const std::wstring& staging)
{
    std::vector<FileSystem::Entry> entries;
    FileSystem::ListDirectory(Native(staging), entries);
    for (const FileSystem::Entry& entry : entries)
    {
        std::wstring name;
        if (CUtils::TryStringUTF8ToWstring(entry.name, name) && !entry.isRealDirectory &&
            (StartsWith(name, KeptPrefix) || StartsWith(name, RemovedPrefix)))
            FileSystem::RemoveFile(Native(staging + L"/" + name));
    }
}

// Puts back what a change that did not end left moved from the folder by way of the staging
// folder (a pending update's own folder included): by its journal, or, where an update of an
// earlier release (no journal, no digests, no mark) left it, the files it moved out. A change
// that ended whole (".done"), or made no move, has nothing to put back. True when everything
// is back; false (error says why) leaves what is still in the staging folder there.
bool RestoreLeftover(const std::wstring& staging, const std::wstring& folder, const std::wstring& plugin,
                     bool marked, std::string& error)
{
    std::vector<Move> moves;
    const int journal = ReadJournal(staging, folder, moves);
    if (journal != 0 && journal != ENOENT)
    {
        error = "its journal cannot be read: " + SystemText(journal);
        return false;
    }
    if (journal == 0)
    {
        const Undone undone = UndoMoves(moves);
        if (undone == Undone::Partly)
        {
            error = "not everything it moved can go back";
            return false;
        }
        if (undone == Undone::Superseded)
            KX_LOG_INFO("Plugin update files in {0} are dropped: an update made since has taken their place",
                        staging);
        FileSystem::RemoveFile(Native(staging + L"/" + JournalName));
        return true;
    }
    const auto there = [&staging](const wchar_t* name)
    { return FileSystem::Exists(Native(staging + L"/" + name)); };
    if (marked || there(DoneName) || there(StagedSumsName))
        return true;
    bool ambiguous = false;
    if (!EarlierRemovals(staging, folder, plugin, moves, ambiguous))
    {
        error = ambiguous ? "the files an earlier release moved out of the folder cannot be told apart: the "
                            "names its list gave them are not all, or not only, the ones missing now"
                          : "the files an earlier release moved out of the folder cannot be told apart";
        return false;
    }
    if (UndoMoves(moves) != Undone::Whole)
    {
        error = "not every file an earlier release moved out of the folder can go back";
        return false;
    }
    return true;
}

// Holds a pending update's live mark and puts back what a completion of it that did not end
// moved; false (error says why) while another process holds it, or when that cannot all go
// back.
bool TakePending(const std::wstring& folder, const std::wstring& plugin, FileSystem::LiveMark& mark,
                 std::string& error)
{
    const std::wstring pending = folder + PluginPackage::PendingFolderName(plugin);
    const std::string notOurs = WhyNotOurs(pending);
    if (!notOurs.empty())
    {
        error = notOurs;
        return false;
    }
    bool hadMark = false;
    if (const int held = HoldMark(pending, mark, hadMark))
    {
        error = held == EWOULDBLOCK ? "another process is completing it"
                                    : "it cannot be marked: " + SystemText(held);
        return false;
    }
    // An earlier release marked none of its pending updates: while it may be at work, it may
    // be completing this one.
    if (!hadMark && EarlierReleaseMayBeUpdating())
    {
        error = "an update of an earlier release may be completing it";
        return false;
    }
    if (!RestoreLeftover(pending, folder, plugin, false, error))
        return false;
    RemoveKeptNames(pending);
    return true;
}

// A pending update that a live process does not hold goes, after what a completion of it
// moved is back. True when it is gone.
bool RemovePending(const std::wstring& folder, const std::wstring& plugin, std::string& error)
{
    const std::wstring pending = folder + PluginPackage::PendingFolderName(plugin);
    if (!FileSystem::Exists(Native(pending)))
        return true;
    FileSystem::LiveMark mark;
    if (!TakePending(folder, plugin, mark, error))
        return false;
    if (!RemoveFolder(pending))
    {
        error = "it cannot be removed";
        return false;
    }
    return true;
}

// What an update killed in a staging folder left goes back, and the folder goes; a folder of
// a live update is left alone, as is one another user made (whose journal or files must not
// steer this user's), and one of an earlier release (which marked none) while a process of
// an earlier release may be at work.
void RecoverStaging(const std::wstring& folder, const std::wstring& staging)
{
    const std::string notOurs = WhyNotOurs(staging);
    if (!notOurs.empty())
    {
        KX_LOG_ERROR("Plugin update files in {0} are left: {1}", staging, notOurs);
        return;
    }
    FileSystem::LiveMark mark;
    bool hadMark = false;
    if (const int held = HoldMark(staging, mark, hadMark))
    {
        if (held != EWOULDBLOCK)
            KX_LOG_ERROR("Plugin update files in {0} are left: {1}", staging, SystemText(held));
        return;
    }
    if (!hadMark && EarlierReleaseMayBeUpdating())
    {
        KX_LOG_INFO("Plugin update files in {0} are left: an update of an earlier release may be at work", staging);
        return;
    }
    std::string error;
    if (!RestoreLeftover(staging, folder, std::wstring(), hadMark, error))
    {
        KX_LOG_ERROR("Plugin update files in {0} are left: {1}", staging, error);
        return;
    }
    if (RemoveFolder(staging))
        KX_LOG_INFO("Removed what a plugin update that did not end left: {0}", staging);
    else
        KX_LOG_ERROR("Failed to remove what a plugin update that did not end left: {0}", staging);
}
} // namespace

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

void PluginPackage::RecoverLeftovers(const std::wstring& folder)
{
    std::vector<FileSystem::Entry> entries;
    if (!FileSystem::ListDirectory(Native(folder), entries))
        return;
    const std::wstring pendingPrefix = L"." + Prefix();
    const std::wstring pendingSuffix = PluginManager::UpdateSuffix;
    for (const FileSystem::Entry& entry : entries)
    {
        std::wstring name;
        if (!CUtils::TryStringUTF8ToWstring(entry.name, name))
            continue;
        const std::wstring path = folder + name;
        const bool staging = StartsWith(name, StagingPrefix);
        const bool pending =
            StartsWith(name, pendingPrefix) && name.size() > pendingPrefix.size() + pendingSuffix.size();
        if (!entry.isRealDirectory)
        {
            // The mark of a folder that is gone, left by a process killed before it let go.
            const std::wstring marked = path.substr(0, path.size() - std::wcslen(MarkSuffix));
            FileSystem::LiveMark mark;
            if ((staging || (pending && EndsWith(name, pendingSuffix + MarkSuffix))) &&
                EndsWith(name, MarkSuffix) && !entry.isLink && !FileSystem::Exists(Native(marked)) &&
                mark.TakeAbandoned(Native(path), ::geteuid()) == 0)
                mark.Release();
            continue;
        }
        if (staging)
        {
            RecoverStaging(folder, path);
            continue;
        }
        if (!pending || !EndsWith(name, pendingSuffix))
            continue;
        const std::wstring plugin =
            name.substr(pendingPrefix.size(), name.size() - pendingPrefix.size() - pendingSuffix.size());
        FileSystem::LiveMark mark;
        std::string error;
        if (!TakePending(folder, plugin, mark, error))
        {
            KX_LOG_ERROR("The pending update {0} is left as it is: {1}", path, error);
            continue;
        }
        // Its library went in place with the rest: what is left is no update any more.
        if (PendingLibrary(folder, plugin).empty() && RemoveFolder(path))
            KX_LOG_INFO("Removed what a plugin update that did not end left: {0}", path);
    }
}
