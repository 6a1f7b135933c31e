#include "Addon/PluginUpdateJournal.h"

#include "Addon/LauncherProtocol.h"
#include "Addon/PluginManager.h"
#include "Addon/PluginPackage.h"
#include "Addon/PluginPackageDetail.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "json/JsonUtils.h"
#include "platform/FileSystem.h"
#include "platform/FolderTrust.h"
#include "platform/NamedMutex.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace PluginPackageDetail;

namespace
{
// Where a file being replaced, or removed, is kept until the whole package is in place.
constexpr const wchar_t* KeptPrefix = L".kept-";
constexpr const wchar_t* RemovedPrefix = L".removed-";
// The journal's name once every rename of the change has been made.
constexpr const wchar_t* DoneName = L".done";
// How often a live mark is sought again when its holder let go of it meanwhile.
constexpr int MarkAttempts = 3;
// Bytes of a journal at most: every name a change moves, written as JSON.
constexpr size_t MaxJournalBytes = (PluginPackage::DefaultMaxListedFiles + PluginPackage::MaxFiles + 2) *
                                   (2 * PluginPackage::MaxNameBytes + 64);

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
    bool record = false;  // the record of the files that stayed, written down apart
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

// Where a change's move of the record of the files that stayed stands in its journal. Apart:
// beside the moves the journal counts, which stay those earlier releases plan and count for
// the same files (they undo all but the record, which they do not know); Counted: among them,
// as a journal of the first releases that kept a record wrote it.
enum class RecordMove
{
    None,
    Apart,
    Counted,
};

// The second name a change keeps the record it replaces under, apart from the numbered ones.
constexpr const wchar_t* KeptRecordName = L".kept-stayed";
// The journal's member that holds the file the record's move brings (null when not known).
constexpr const char* StayedRecordMember = "stayedRecord";

// The renames of a change that puts the staged files of the plug-in in place and moves the
// removed files out, each with the kept name that its place in the change gives it.
std::vector<Move> PlannedMoves(const std::wstring& staging, const std::wstring& folder,
                               const std::wstring& plugin, const std::vector<std::wstring>& names,
                               const std::vector<std::wstring>& removed, MoveOrder order,
                               RecordMove record = RecordMove::None)
{
    std::vector<Move> moves;
    size_t counted = 0; // the moves a journal counts, which number the kept names
    const auto add = [&](const std::wstring& source, const std::wstring& target, bool outward)
    {
        Move move;
        move.source = source;
        move.target = target;
        move.kept = staging + L"/" + KeptPrefix + std::to_wstring(counted++);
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
    // The record of the files that stayed, where the change has one to put in place: with the
    // list and the digests, under a kept name of its own when it stands apart.
    if (record == RecordMove::Counted)
        add(staging + L"/" + StagedRecordName, folder + PluginPackage::StayedFileName(plugin), false);
    else if (record == RecordMove::Apart)
    {
        Move move;
        move.source = staging + L"/" + StagedRecordName;
        move.target = folder + PluginPackage::StayedFileName(plugin);
        move.kept = staging + L"/" + KeptRecordName;
        move.record = true;
        moves.push_back(move);
    }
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
                 const std::vector<Move>& moves)
{
    Json::Value journal(Json::objectValue);
    journal["plugin"] = Utf8(plugin);
    Json::Value& placed = journal["placed"] = Json::Value(Json::arrayValue);
    for (const std::wstring& name : names)
        placed.append(Utf8(name));
    Json::Value& leaving = journal["removed"] = Json::Value(Json::arrayValue);
    for (const std::wstring& name : removed)
        leaving.append(Utf8(name));
    // The files each move brings, in the order of the moves that earlier releases count too;
    // that of the record apart, where there is one (those releases pass over a member they do
    // not know, and the count of "files" stays the one their own plan gives).
    Json::Value& files = journal["files"] = Json::Value(Json::arrayValue);
    for (const Move& move : moves)
    {
        FileSystem::FileIdentity identity;
        Json::Value file;
        if (!move.outward && FileSystem::GetIdentity(Native(move.source), identity, false) == 0)
        {
            file = Json::Value(Json::arrayValue);
            file.append(Json::UInt64(identity.device));
            file.append(Json::UInt64(identity.inode));
        }
        if (move.record)
            journal[StayedRecordMember] = file;
        else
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
    // The record's move stands apart, or, in a journal of the first releases that kept one,
    // among the counted moves ("stayed": true).
    const RecordMove record = journal.isMember(StayedRecordMember)                       ? RecordMove::Apart
                              : journal["stayed"].isBool() && journal["stayed"].asBool() ? RecordMove::Counted
                                                                                         : RecordMove::None;
    moves = PlannedMoves(staging, folder, plugin, names, removed, MoveOrder::Current, record);
    const Json::Value& files = journal["files"];
    const size_t counted =
        std::count_if(moves.begin(), moves.end(), [](const Move& move) { return !move.record; });
    if (!files.isArray() || files.size() != counted)
        return EINVAL;
    Json::ArrayIndex next = 0;
    for (Move& move : moves)
    {
        const Json::Value& file = move.record ? journal[StayedRecordMember] : files[next++];
        if (file.isNull())
            continue;
        if (!file.isArray() || file.size() != 2 || !file[0].isUInt64() || !file[1].isUInt64())
            return EINVAL;
        move.identityKnown = true;
        move.identity.device = file[0].asUInt64();
        move.identity.inode = file[1].asUInt64();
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

// Why a folder an update left in the plug-in folder (a staging folder, a pending update) is
// not this user's to put back or remove; empty when it is. Only a folder this user made, or
// the administrator for the user, tells what an update did in the folder, and only while
// nobody may write it who may not write the plug-in folder itself (FolderTrust): a journal or
// files another user planted would steer the user's files. So one open to the plug-in
// folder's own group (a setgid group folder, as earlier releases made their folders there
// under umask 002) is taken, and one open to others beyond it is not.
std::string WhyNotOurs(const std::wstring& folder, const std::wstring& path)
{
    std::string place = Native(folder);
    while (place.size() > 1 && place.back() == '/')
        place.pop_back();
    const std::string native = Native(path);
    return FolderTrust::WhyMoreOpenThan(place, native.substr(native.rfind('/') + 1));
}

// Why the folder, made by an earlier release to hold this user's locks, is none of the
// user's own along its whole path (another user's, a link of another user, open to others'
// writes, or, closed, open to them at all); empty when it is the user's.
std::string WhyNotOwnLocksFolder(const std::string& path, bool closed)
{
    const FolderTrust::Folder folder = FolderTrust::Open(path, FolderTrust::End::Own);
    if (!folder.IsOpen())
        return folder.WhyNot();
    struct stat st
    {
    };
    if (closed && (::fstat(folder.Descriptor(), &st) != 0 || (st.st_mode & 077) != 0))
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
} // namespace

namespace PluginPackageDetail
{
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
    const std::vector<Move> moves = PlannedMoves(staging, folder, plugin, names, removed, MoveOrder::Current,
                                                 withRecord ? RecordMove::Apart : RecordMove::None);
    const std::string journal = Native(staging + L"/" + JournalName);
    FileSystem::RemoveFile(journal);
    if (const int error = WriteJournal(staging, plugin, names, removed, moves))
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
} // namespace PluginPackageDetail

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
} // namespace

namespace PluginPackageDetail
{
// Holds a pending update's live mark and puts back what a completion of it that did not end
// moved; false (error says why) while another process holds it, or when that cannot all go
// back.
bool TakePending(const std::wstring& folder, const std::wstring& plugin, FileSystem::LiveMark& mark,
                 std::string& error)
{
    const std::wstring pending = folder + PluginPackage::PendingFolderName(plugin);
    const std::string notOurs = WhyNotOurs(folder, pending);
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
} // namespace PluginPackageDetail

namespace
{
// What an update killed in a staging folder left goes back, and the folder goes; a folder of
// a live update is left alone, as is one another user made (whose journal or files must not
// steer this user's), and one of an earlier release (which marked none) while a process of
// an earlier release may be at work.
void RecoverStaging(const std::wstring& folder, const std::wstring& staging)
{
    const std::string notOurs = WhyNotOurs(folder, staging);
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
