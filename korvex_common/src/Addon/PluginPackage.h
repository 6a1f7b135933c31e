#pragma once
// One plug-in package on its way into the folder of its plug-in, whole or not at all.
//
// A package installs only its own plug-in's files: the top-level files of the archive,
// none of them hidden, a pending update, or another plug-in's library. In the folder, a
// file that is there already may be replaced only when it is the plug-in's own: its library,
// or a file its installed package holds (the plug-in's file list, the hidden file
// ".Plugin_NAME.files" beside it, one name a line; lists of earlier versions also name what
// older packages installed). A file another plug-in's library loads (what the system's
// loader would load for it in a launcher: the files its needs resolve to, what those need in
// turn, links and what they lead to) is that plug-in's, whatever list names it: a package may
// bring it only with the bytes it already holds, and then leaves it as it is and out of its
// list. In the shared plug-in folder, which holds nothing but plug-ins, a file its own library
// loads is the plug-in's, a file another plug-in's list names is that plug-in's, and a file
// no other plug-in uses counts as the plug-in's own (plug-ins placed by hand, or installed
// before the lists were kept), unless what another plug-in uses is not known (its library's
// needs or its list cannot be read). In any other folder (the library's own, with its
// launcher) only the plug-in's own files are. A package that would replace anything else is
// refused before anything is written.
//
// The list names the installed package's files only. What it named that the new package no
// longer holds leaves the folder with the update only when it is still as a package of the
// plug-in installed it, byte for byte (the SHA-256 digest of each installed file is kept
// beside the list, ".Plugin_NAME.sums", in the form sha256sum reads; a file of a list
// without one, as earlier versions wrote, is not known to be untouched), and when no other
// plug-in may open it: the folder holds no other plug-in (a plug-in may open any file of its
// folder by its path, which no look at its library tells). Anything else stays, out of the
// list, and the log says so: a seed database the user has filled since, a library another
// plug-in opens by its path. What stays of the plug-in's own files stays the plug-in's: the
// hidden record ".Plugin_NAME.stayed" beside the list (JSON; it goes in place with the list)
// names each with why it stayed and the digest it was installed with (when known), and each
// later package judges them again (one may leave now, as any file of the list). The record
// also names the files of the list, with their digests: an update of an earlier release,
// which keeps no record, may drop one and leave it, and it is still known as the plug-in's.
// A later package may bring such a file again; unless it is still as its package installed
// it (the user may have filled it), what is there is first kept, under its own name, in the
// hidden folder ".Plugin_NAME.kept" beside the list, and the log says where. A file another
// plug-in's package left that way (on that plug-in's record, on no list) is no longer in that
// plug-in's use: the package of another plug-in may take it over in the same way.
//
// The files are first staged beside the plug-in (copied into a hidden folder of the same
// file system, flushed and compared with their sources), then put in place by renames: the
// file list and its digests first, helpers next, the library, then the files that go out,
// each file removed or replaced kept until the last rename has succeeded, so that a failure
// on the way puts everything back. A failure while staging (a full disk) leaves the installed
// plug-in as it was. What the renames are to do is written down in the staging folder before
// the first of them (".journal"); a process killed on the way leaves it there, and the next
// start, or the next install into the folder, puts everything back as it was (RecoverLeftovers).
// The staging folder is marked live by a lock its process holds (".plg-stage-X.lock" beside
// it, made before the folder): a staging folder of a live update, in any process, is never
// touched.
//
// A staged package whose files a launcher still holds stays as the plug-in's pending
// update: the staging folder becomes the hidden folder ".Plugin_NAME.update" beside the
// plug-in, which is completed (after the same checks, against the folder as it is then) or
// dropped as a whole, under the same live mark (".Plugin_NAME.update.lock").
//
// The checks and the staging are in PluginPackage.cpp, what an update removes and what stays
// in PluginUpdateRemovals.h/.cpp, the journal and its recovery in PluginUpdateJournal.h/.cpp.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace FileSystem
{
class LiveMark;
}

class PluginPackage
{
public:
    // The package of the plug-in `plugin` (its name) for `folder` (ending in a separator);
    // sharedFolder: the folder is the shared plug-in folder.
    PluginPackage(std::wstring plugin, std::wstring folder, bool sharedFolder);
    // Removes what was staged and neither put in place nor left pending.
    ~PluginPackage();
    PluginPackage(const PluginPackage&) = delete;
    PluginPackage& operator=(const PluginPackage&) = delete;

    // Reads the archive's list of top-level files; false when it is no archive.
    bool ReadNames(const std::wstring& archive);
    // Whether the files are all the plug-in's to install; false (Error() says why) names
    // the first that is not.
    bool CheckNames();
    // Whether every file may go into the folder (see above); false names the first that may
    // not (and the plug-in that uses it). Settles the plug-in's new file list and which files
    // of its list the package no longer holds.
    bool CheckTargets();
    // The files of the unpacked package that another plug-in's library loads must hold the
    // bytes already in place (they then stay as they are); false names the first that does not.
    bool CheckSharedFiles(const std::wstring& unpacked);
    // Copies the files of the unpacked package into the staging folder, flushed and
    // checked; false with the system's reason (a full disk), nothing left behind.
    bool Stage(const std::wstring& unpacked);
    // The full paths the package writes, the library last. (The files it removes are moved
    // away whoever holds them: the launchers of the plug-in end anyway, for its library.)
    std::vector<std::wstring> Targets() const;
    // Puts the staged files in place as a whole, with the files the package no longer holds
    // that may go (judged now, once the plug-in's launchers have ended); false (nothing
    // changed) when a rename failed.
    bool PutInPlace();
    // Leaves the staged files as the pending update (replacing an earlier one).
    bool LeavePending();
    const std::string& Error() const { return m_error; }

    // The plug-in's pending update in the folder, as a scan finds it: the path of its
    // library, empty when there is none.
    static std::wstring PendingLibrary(const std::wstring& folder, const std::wstring& plugin);
    // Puts the pending update in place as a whole once it passes the checks of a package
    // (false with the reason: what was there and what was pending then stay), or drops it.
    static bool CompletePending(const std::wstring& folder, const std::wstring& plugin, bool sharedFolder,
                                std::string& error);
    static bool DropPending(const std::wstring& folder, const std::wstring& plugin);

    // Puts back what updates of plug-ins killed half-way left in the folder (ending with a
    // separator), and removes their staging folders: an update of this release by what its
    // journal says, one of an earlier release by what its staging folder and the lists show
    // (left as it is, and logged, where they do not tell). A staging folder or pending update
    // that a live process holds is never touched, nor one that another user made (only this
    // user's, or the administrator's, that no other user may write, count), nor one without a
    // live mark while a process of an earlier release (which made none) holds its update lock.
    // A journal an update made since has superseded leaves nothing to put back: its folder
    // goes. The caller holds the update lock.
    static void RecoverLeftovers(const std::wstring& folder);

    // The plug-in's file list, the digests of its files and its pending update, hidden in the
    // plug-in's folder.
    static std::wstring FileListName(const std::wstring& plugin);
    static std::wstring SumsFileName(const std::wstring& plugin);
    static std::wstring PendingFolderName(const std::wstring& plugin);
    // The record of the files of the plug-in's packages that stayed, no longer listed, and the
    // folder where a later package keeps what the user may have filled before it replaces it.
    static std::wstring StayedFileName(const std::wstring& plugin);
    static std::wstring KeptFolderName(const std::wstring& plugin);
    // Files of a package at most.
    static constexpr size_t MaxFiles = 1000;
    // Files a plug-in's list names at most: a list written here names one package's files,
    // one of earlier versions every file of its packages still installed, up to this many; a
    // longer list is none of ours, and a package that would list more is refused.
    static constexpr size_t DefaultMaxListedFiles = 16 * MaxFiles;
    static_assert(MaxFiles <= DefaultMaxListedFiles, "a package's list reads back");
    void SetMaxListedFiles(size_t count) { m_maxListedFiles = count; }
    // Bytes of a file's name at most (the system's limit).
    static constexpr size_t MaxNameBytes = 255;
    // Files examined and names resolved at most while one check reads what the folder's
    // libraries load.
    static constexpr size_t MaxLibrarySteps = 100000;

    // A file of the plug-in's packages on its record: the digest it was installed with (hex;
    // empty when not known) and why it stayed, or, listed, a file of the installed package
    // (so that it stays known as the plug-in's when another release's update drops it).
    struct StayedFile
    {
        std::string installed;
        std::string why;
        bool listed = false;
    };
    using StayedFiles = std::map<std::wstring, StayedFile>;

private:
    // Who uses the files of the folder.
    struct FolderUse
    {
        std::wstring otherPlugin; // another plug-in in the folder (its library, list or update)
        std::map<std::wstring, std::set<std::wstring>> loadedBy; // the plug-ins whose libraries load it
        std::map<std::wstring, std::wstring> listedBy;           // the other plug-in whose list names it
        // A file another plug-in's record names, that plug-in, and the digest it was installed with.
        std::map<std::wstring, std::pair<std::wstring, std::string>> leftBy;
        // A library or list of another plug-in that cannot be read, and that plug-in: what it
        // uses is not known.
        std::wstring unknownFile;
        std::wstring unknownPlugin;
        std::string failure; // the folder could not be read within the bound
    };
    FolderUse ReadFolderUse() const;
    // Which of the files its list names that the package no longer holds leave with it; logs
    // each of them that stays.
    void SettleRemovals();
    // Keeps what the files of the record the package brings again hold, unless they are as
    // their package installed them, and puts the staged files in place with the record of
    // what stays; 0 or the error, with the place that failed.
    int PutInPlaceKeeping(const std::wstring& staging, std::wstring& failed);
    // Why no package of the plug-in may hold a file of that name; empty when one may.
    std::string NameRefusal(const std::wstring& name) const;
    // The launcher and the probe beside the library, which no plug-in's list makes its own.
    bool IsModuleProgram(const std::wstring& name) const;
    // The first plug-in other than this one whose library loads the file; empty: none.
    std::wstring OtherLoader(const FolderUse& use, const std::wstring& name) const;

    std::wstring m_plugin;
    std::wstring m_folder;
    bool m_sharedFolder;
    std::wstring m_library;            // its library's file name
    std::vector<std::wstring> m_names; // the package's files, the library last
    std::map<std::wstring, std::wstring> m_shared; // files another plug-in loads, and that plug-in
    std::vector<std::wstring> m_list;              // its file list once installed
    std::map<std::wstring, std::string> m_sums;    // their SHA-256 digests (hex)
    std::vector<std::wstring> m_dropped;           // listed files the package no longer holds
    StayedFiles m_stayedBefore;                    // the record of what stayed, as it was read
    // Files of that record, or another plug-in's, that the package brings again, with the
    // digest they were installed with (what they hold is kept first unless that is it).
    std::map<std::wstring, std::string> m_reclaimed;
    StayedFiles m_stays;                           // the record once the package is in place
    std::set<std::wstring> m_othersFiles;          // dropped files another plug-in uses
    std::wstring m_otherPlugin;                    // another plug-in of the folder, when there is one
    std::vector<std::wstring> m_removed;           // of those, the files that leave
    size_t m_maxListedFiles = DefaultMaxListedFiles;
    std::wstring m_staging;            // the staging folder, empty while there is none
    std::unique_ptr<FileSystem::LiveMark> m_stagingMark; // held while the staging folder is there
    std::string m_error;
};
