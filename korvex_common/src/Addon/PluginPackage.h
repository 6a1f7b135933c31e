#pragma once
// One plug-in package on its way into the folder of its plug-in, whole or not at all.
//
// A package installs only its own plug-in's files: the top-level files of the archive,
// none of them hidden, a pending update, or another plug-in's library. In the folder, a
// file that is there already may be replaced only when it is the plug-in's own: its library,
// or a file an earlier package of the plug-in installed (the plug-in's file list, the hidden
// file ".Plugin_NAME.files" beside it). In the shared plug-in folder, which holds nothing
// but plug-ins, a file is another plug-in's when that plug-in uses it: its list names it,
// or its library needs it (the library's imports name it, or those of a file there that
// the library needs); a file no other plug-in uses counts as the plug-in's own there
// (plug-ins placed by hand, or installed before the lists were kept). In any other folder
// (the library's own, with its launcher) only the plug-in's own files are. A package that
// would replace anything else is refused before anything is written.
//
// The files are first staged beside the plug-in (copied into a hidden folder of the same
// file system, flushed and compared with their sources), then put in place by renames:
// helpers first, the library last, each file it replaces kept until the last rename has
// succeeded, so that a failure on the way puts everything back. A failure while staging
// (a full disk) leaves the installed plug-in as it was.
//
// A staged package whose files a launcher still holds stays as the plug-in's pending
// update: the staging folder becomes the hidden folder ".Plugin_NAME.update" beside the
// plug-in, which the next scan completes or drops as a whole.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
    // Whether every file may go into the folder (see above); false names the first that
    // may not (and the plug-in that uses it).
    bool CheckTargets();
    // Copies the files of the unpacked package into the staging folder, flushed and
    // checked; false with the system's reason (a full disk), nothing left behind.
    bool Stage(const std::wstring& unpacked);
    // The full paths the package writes, the library last.
    std::vector<std::wstring> Targets() const;
    // Puts the staged files in place as a whole; false (nothing changed) when a rename
    // failed.
    bool PutInPlace();
    // Leaves the staged files as the pending update (replacing an earlier one).
    bool LeavePending();
    const std::string& Error() const { return m_error; }

    // The plug-in's pending update in the folder, as a scan finds it: the path of its
    // library, empty when there is none.
    static std::wstring PendingLibrary(const std::wstring& folder, const std::wstring& plugin);
    // Puts the pending update in place as a whole (false with the reason: what was there
    // and what was pending then stay), or drops it.
    static bool CompletePending(const std::wstring& folder, const std::wstring& plugin, std::string& error);
    static bool DropPending(const std::wstring& folder, const std::wstring& plugin);

    // The plug-in's file list and its pending update, hidden in the plug-in's folder.
    static std::wstring FileListName(const std::wstring& plugin);
    static std::wstring PendingFolderName(const std::wstring& plugin);
    // Files of a package at most; a list longer than this is no plug-in's.
    static constexpr size_t MaxFiles = 1000;

private:
    // The files of the folder that other plug-ins there use, each with the plug-in's name.
    std::map<std::wstring, std::wstring> OtherPluginsFiles() const;

    std::wstring m_plugin;
    std::wstring m_folder;
    bool m_sharedFolder;
    std::wstring m_library;            // its library's file name
    std::vector<std::wstring> m_names; // the package's files, the library last
    std::wstring m_staging;            // the staging folder, empty while there is none
    std::string m_error;
};
