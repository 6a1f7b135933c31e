#pragma once
// The self-updater: a new version of the add-on arrives as one installer file, kept in
// the folder "update" beside the library until it is used. It is then run silently, or
// handed to the updater program "Zentrak_Updater.exe" beside the library when the add-on
// finishes. Neither program is waited for.
//
// The stored file's SHA-256 digest is kept beside it (the hidden file ".sha256"): the one
// given with it, else that of the copy stored. A stored file that does not match it, or
// whose digest is gone, is never started; the installer is run from a private copy made
// for the run, checked after copying, so the bytes checked are the bytes run.
//
// Stores, checks and clearings of the update folder take turns, also between processes (a
// named mutex, waited for at most a minute): two processes storing at once leave one
// installer whole with its own digest, and an operation that finds the folder busy past
// the wait does nothing and answers false.

#include "KXExport.h"

#include <string>

class KX_EXPORT CKorvexUpdater
{
public:
    static constexpr const wchar_t* UpdateFolderName = L"update";
    static constexpr const wchar_t* UpdaterProgram = L"Zentrak_Updater.exe";
    // The digest of the stored file; a dot name, so listings never take it for the update.
    static constexpr const wchar_t* DigestFileName = L".sha256";
    static constexpr const wchar_t* InstallerArguments = L"/SP- /SILENT /FORCECLOSEAPPLICATIONS";
    // An error icon (the message-box kind bits of CUtils::ShowMessageBox).
    static constexpr int ErrorBoxKind = 16;
    // OK button, no icon.
    static constexpr int PlainBoxKind = 1;

    // <module folder>/update
    std::wstring GetUpdateDirectory();
    // The first file of the update folder in sorted order, or empty.
    std::wstring GetUpdateFile();
    // Makes a copy of the installer the only file of the update folder, with the digest of
    // that copy; the update stored before goes only once the copy is stored and checked.
    // False for a path without a folder, a name that cannot be stored as an installer
    // (IsStorableName) or a file that cannot be read or stored: the folder is then left as
    // it was.
    bool StoreUpdateFileForLaterUsage(const std::wstring& file);
    // The same, kept only when the copy has the SHA-256 digest (64 hex digits).
    bool StoreUpdateFileForLaterUsage(const std::wstring& file, const std::string& sha256);
    // Runs the stored installer silently, from a copy in a private folder of the run whose
    // digest was checked; false when it does not match or cannot be started.
    bool RunUpdateInstallation();
    // Starts the updater program with the arguments when an update is stored (true also
    // when it is already running).
    bool RunUpdaterExecutable(const std::wstring& arguments);
    // Empties the update folder once a write test in it has passed.
    void DeleteUpdateFiles();

    // Whether a file name can be the stored installer: one that GetUpdateFile finds (not
    // hidden, like the digest), not the write test's folder, UTF-8 of at most
    // MaxFileNameBytes bytes.
    static bool IsStorableName(const std::wstring& name);
    static constexpr const wchar_t* WriteTestFolderName = L"testDir";
    // The file system's limit on a file name.
    static constexpr size_t MaxFileNameBytes = 255;

private:
    // sha256 null: no digest to check or keep.
    bool StoreCopy(const std::wstring& file, const std::string* sha256);
    // The file has the digest kept in the update folder (false when none is kept).
    bool StoredFileIntact(const std::wstring& updateFile);
    // A checked copy of the stored file in a new private folder (runFolder), to be run;
    // empty (and nothing left behind) when it cannot be made or does not match.
    std::wstring CopyForRun(const std::wstring& updateFile, std::wstring& runFolder);
};
