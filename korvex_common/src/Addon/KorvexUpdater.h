#pragma once
// The self-updater: a new version of the add-on arrives as one installer file, kept in
// the folder "update" beside the library until it is used. It is then run silently, or
// handed to the updater program "Zentrak_Updater.exe" beside the library when the add-on
// finishes. Neither program is waited for.
//
// A digest given with the stored file is kept beside it (the hidden file ".sha256"), and a
// stored file that no longer has it is never started.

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
    // Makes a copy of the installer the only file of the update folder: false for a path
    // without a folder or a file that cannot be read (the folder is then left as it was).
    bool StoreUpdateFileForLaterUsage(const std::wstring& file);
    // The same, kept only when the copy has the SHA-256 digest (64 hex digits).
    bool StoreUpdateFileForLaterUsage(const std::wstring& file, const std::string& sha256);
    // Runs the stored installer silently; false when it cannot be started.
    bool RunUpdateInstallation();
    // Starts the updater program with the arguments when an update is stored (true also
    // when it is already running).
    bool RunUpdaterExecutable(const std::wstring& arguments);
    // Empties the update folder once a write test in it has passed.
    void DeleteUpdateFiles();

private:
    // sha256 null: no digest to check or keep.
    bool StoreCopy(const std::wstring& file, const std::string* sha256);
    // The stored file may be started: it has the digest kept with it, or none was kept.
    bool StoredFileIntact(const std::wstring& updateFile);
};
