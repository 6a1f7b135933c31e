#include "Addon/KorvexUpdater.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "DirEntry.h"
#include "ModuleFiles.h"
#include "crypto/Sha.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <memory>
#include <vector>

namespace
{
// A copy on its way into the update folder, its digest, and a stored file it replaces;
// dot names, so no listing takes them for the update.
constexpr const wchar_t* IncomingPrefix = L".incoming-";
constexpr const wchar_t* IncomingDigestPrefix = L".incoming-sha256-";
constexpr const wchar_t* KeptPrefix = L".kept-";
constexpr int IncomingRandomLength = 8;
constexpr int RandomAlphabetSize = 62;
// The private folder an installer runs from, in the library's temporary folder.
constexpr const wchar_t* RunFolderPrefix = L"update-run-";
// Stores, checks and the clearing of the update folder take turns, also between processes:
// a store's clean-up would take another's incoming files, and a check amid a store would
// read the new file against the old digest.
constexpr const char* UpdateFolderTurnName = "Global_Korvex.Update.Folder";
// How long one waits for another's turn: a store copies and checks one installer.
constexpr int UpdateFolderTurnWaitMs = 60000;

// Takes the update folder's turn; false (logged) when another holds it past the wait.
bool TakeUpdateFolderTurn(NamedMutex& turn)
{
    if (turn.Lock(UpdateFolderTurnWaitMs))
        return true;
    KX_LOG_ERROR("The update folder is busy: another process kept it for {0} ms", UpdateFolderTurnWaitMs);
    return false;
}

std::string NativePath(const std::wstring& path)
{
    return CUtils::ToNativePath(path);
}

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// Started programs run on by themselves; the library never waits for them.
void LetRun(void* started)
{
    Process::Detach(std::unique_ptr<Process>(static_cast<Process*>(started)));
}

bool IsReadable(const std::wstring& path)
{
    std::ifstream input(CUtils::ToNativePath(path), std::ios::binary);
    return CUtils::FileExists(path) && input.good();
}

std::string ReadSmallFile(const std::wstring& path)
{
    std::ifstream input(CUtils::ToNativePath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// Whether the update folder lies beside the library as the library's own items do
// (ModuleFiles): nobody may change it who may not change the library. What someone else could
// put there (an installer with its digest) would run as the user. Said once when not.
bool IsJudgedUpdateFolder(const std::wstring& folder)
{
    return !ModuleFiles::JudgedFolder(CUtils::ToNativePath(folder)).empty();
}

// What the store makes, nobody but its owner may write, whatever the umask (a shared group
// under umask 002 would leave the update folder and the installer to the group, and then they
// would not be taken): one of the user's own loses the group's and others' write permission.
void CloseToOthers(const std::wstring& path, bool folder)
{
    const int fd = ::open(CUtils::ToNativePath(path).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return;
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) != 0)
        ::fchmod(fd, st.st_mode & 07755);
    ::close(fd);
}
} // namespace

std::wstring CKorvexUpdater::GetUpdateDirectory()
{
    return CUtils::GetModuleDirPath() + CUtils::GetPathSeparatorW() + UpdateFolderName;
}

std::wstring CKorvexUpdater::GetUpdateFile()
{
    const std::wstring folder = GetUpdateDirectory();
    if (!IsJudgedUpdateFolder(folder))
        return std::wstring();
    std::vector<std::wstring> files;
    CUtils::GetFilesInDirectory(files, folder);
    if (files.empty())
        return std::wstring();
    // Only a file nobody may change who may not change the library is the update.
    if (ModuleFiles::Judged(CUtils::ToNativePath(files.front())).empty())
        return std::wstring();
    return files.front();
}

bool CKorvexUpdater::StoreUpdateFileForLaterUsage(const std::wstring& file)
{
    return StoreCopy(file, nullptr);
}

bool CKorvexUpdater::StoreUpdateFileForLaterUsage(const std::wstring& file, const std::string& sha256)
{
    return StoreCopy(file, &sha256);
}

bool CKorvexUpdater::IsStorableName(const std::wstring& name)
{
    // The update is the one file a listing of the folder finds: hidden names are never
    // listed, and the write test's folder goes with every clean-up.
    std::string native;
    return !name.empty() && name[0] != L'.' && name != WriteTestFolderName &&
           name.find_first_of(L"/\\") == std::wstring::npos && name.find(L'\0') == std::wstring::npos &&
           CUtils::TryWstringToStringUTF8(name, native) && native.size() <= MaxFileNameBytes;
}

bool CKorvexUpdater::StoreCopy(const std::wstring& file, const std::string* sha256)
{
    const size_t separator = file.find_last_of(L"/\\");
    if (separator == std::wstring::npos || separator + 1 == file.size())
        return false;
    const std::wstring name = file.substr(separator + 1);
    if (!IsStorableName(name))
    {
        KX_LOG_ERROR("The name of the update file cannot be stored as an installer: {0}", name);
        return false;
    }
    // The folder keeps what it holds until the new file is stored and checked: a store that
    // fails keeps what was stored.
    if (!IsReadable(file))
        return false;
    NamedMutex turn(UpdateFolderTurnName);
    if (!TakeUpdateFolderTurn(turn))
        return false;
    const std::wstring folder = GetUpdateDirectory() + CUtils::GetPathSeparatorW();
    const std::wstring target = folder + name;
    CUtils::CreateDirectories(folder, false);
    CloseToOthers(GetUpdateDirectory(), true);
    if (!IsJudgedUpdateFolder(GetUpdateDirectory()))
    {
        KX_LOG_ERROR("The update file is not stored: the update folder is not the user's: {0}", GetUpdateDirectory());
        return false;
    }
    const std::wstring random = CUtils::GetRandomASCIIWString(IncomingRandomLength, RandomAlphabetSize);
    const std::wstring incoming = folder + IncomingPrefix + random;
    const std::wstring incomingDigest = folder + IncomingDigestPrefix + random;
    const std::wstring kept = folder + KeptPrefix + random;
    const auto discard = [&]() {
        CUtils::DeleteFileKX(incoming);
        CUtils::DeleteFileKX(incomingDigest);
        return false;
    };
    if (!CUtils::CopyFileKX(file, incoming, true))
        return discard();
    CloseToOthers(incoming, false);
    // Without a digest given, the copy's own is kept: from now on the stored file runs only
    // as it was stored.
    const std::string digest = sha256 != nullptr ? *sha256 : CUtils::StringToHex(Sha256::DigestOfFile(incoming));
    if (sha256 != nullptr && !Sha256::FileMatchesHexDigest(incoming, digest))
    {
        KX_LOG_ERROR("Update file does not match its digest: {0}", file);
        return discard();
    }
    if (FileSystem::WriteNewFile(NativePath(incomingDigest), digest) != 0)
        return discard();

    // The stored file of the same name, if any, stays reachable until the new one and its
    // digest are both in place.
    const bool replacing = CUtils::FileExists(target) && ::link(NativePath(target).c_str(), NativePath(kept).c_str()) == 0;
    const std::wstring digestFile = folder + DigestFileName;
    // Renames that replace in one step: a folder in the way stays, and fails the store.
    if (FileSystem::Rename(NativePath(incoming), NativePath(target)) != 0)
    {
        CUtils::DeleteFileKX(kept);
        return discard();
    }
    if (FileSystem::Rename(NativePath(incomingDigest), NativePath(digestFile)) != 0 ||
        !Sha256::FileMatchesHexDigest(target, digest))
    {
        KX_LOG_ERROR("Update file could not be stored whole: {0}", target);
        if (replacing)
            FileSystem::Rename(NativePath(kept), NativePath(target));
        else
            CUtils::DeleteFileKX(target);
        return discard();
    }

    // The new update is stored and checked: everything else goes.
    std::vector<DirEntry> entries;
    CUtils::GetEntriesInDirectory(entries, folder);
    for (const DirEntry& entry : entries)
    {
        const std::wstring path = folder + entry.name;
        if (path == target || path == digestFile)
            continue;
        if ((entry.attributes & DirEntry::AttributeDirectory) != 0)
            CUtils::RemoveDirectoryKX(path, true, true, false);
        else
            CUtils::DeleteFileKX(path);
    }
    return GetUpdateFile() == target;
}

bool CKorvexUpdater::StoredFileIntact(const std::wstring& updateFile)
{
    const std::wstring digestFile = GetUpdateDirectory() + CUtils::GetPathSeparatorW() + DigestFileName;
    // The digest counts only where nobody may change it who may not change the library.
    if (ModuleFiles::Judged(CUtils::ToNativePath(digestFile)).empty())
    {
        KX_LOG_ERROR("Stored update file has no digest to check: {0}", updateFile);
        return false;
    }
    if (Sha256::FileMatchesHexDigest(updateFile, ReadSmallFile(digestFile)))
        return true;
    KX_LOG_ERROR("Stored update file does not match its digest: {0}", updateFile);
    return false;
}

std::wstring CKorvexUpdater::CopyForRun(const std::wstring& updateFile, std::wstring& runFolder)
{
    const std::wstring temp = CUtils::GetTempPathKX();
    if (temp.empty())
    {
        KX_LOG_ERROR("No private folder to run the update file from: {0}", updateFile);
        return std::wstring();
    }
    runFolder = temp + RunFolderPrefix + CUtils::GetRandomASCIIWString(IncomingRandomLength, RandomAlphabetSize);
    const std::wstring copy = runFolder + CUtils::GetPathSeparatorW() + CUtils::GetFileNameFromPath(updateFile);
    const bool copied = FileSystem::MakePrivateDirectory(NativePath(runFolder)) == 0 &&
                        FileSystem::CopyToNewPrivateProgram(NativePath(updateFile), NativePath(copy)) == 0;
    if (!copied)
        KX_LOG_ERROR("Update file could not be copied to run it: {0}", updateFile);
    if (copied && StoredFileIntact(copy))
        return copy;
    CUtils::RemoveDirectoryKX(runFolder, true, true, false);
    runFolder.clear();
    return std::wstring();
}

bool CKorvexUpdater::RunUpdateInstallation()
{
    // Looked for before the turn is taken: with nothing stored, a holder that hangs holds
    // up nothing (the empty command fails as it always did).
    std::wstring updateFile = GetUpdateFile();
    std::wstring runFolder;
    std::wstring program;
    if (!updateFile.empty())
    {
        NamedMutex turn(UpdateFolderTurnName);
        if (!TakeUpdateFolderTurn(turn))
            return false;
        updateFile = GetUpdateFile();
        // The stored file may change while it is checked and started: what runs is a copy of
        // its own, checked after copying, in a folder only this user may enter.
        program = updateFile.empty() ? updateFile : CopyForRun(updateFile, runFolder);
        if (!updateFile.empty() && program.empty())
            return false;
    }
    void* started = nullptr;
    if (const int error = CUtils::CreateProcessKX(Quoted(program), InstallerArguments, started, true))
    {
        KX_LOG_INFO("VevEzaDe - Could not create process of Zentrak_Updater.exe- err: {0}\n", error);
        if (!runFolder.empty())
            CUtils::RemoveDirectoryKX(runFolder, true, true, false);
        return false;
    }
    LetRun(started);
    return true;
}

bool CKorvexUpdater::RunUpdaterExecutable(const std::wstring& arguments)
{
    // Looked for before the turn is taken: with nothing stored (every end of an add-on but
    // one), a holder that hangs holds up no end.
    const auto nothingStored = [this]
    {
        if (GetUpdateFile().size() >= 4)
            return false;
        KX_LOG_INFO("GetUpdateFile length is less than 4.\n");
        return true;
    };
    if (nothingStored())
        return false;
    NamedMutex turn(UpdateFolderTurnName);
    if (!TakeUpdateFolderTurn(turn) || nothingStored())
        return false;
    const std::wstring updateFile = GetUpdateFile();
    if (!StoredFileIntact(updateFile))
        return false;
    turn.Unlock();
    int64_t running = 0;
    if (CUtils::IsProcessRunning(UpdaterProgram, true, running))
    {
        KX_LOG_INFO("Updater process is already running.\n");
        return true;
    }
    // The updater runs only where nobody may change it who may not change the library
    // (ModuleFiles): one refused fails as a start does, with the refusal's error (a missing one,
    // with the start's).
    const std::wstring named = CUtils::GetModuleDirPath() + CUtils::GetPathSeparatorW() + UpdaterProgram;
    int refused = 0;
    if (!ModuleFiles::Judged(CUtils::ToNativePath(named), &refused).empty() || refused == ENOENT)
        refused = 0;
    const std::wstring program = Quoted(named);
    KX_LOG_INFO("Attempting to create process with command line: {0}\n", program + L" " + arguments);
    void* started = nullptr;
    if (const int error = refused != 0 ? refused : CUtils::CreateProcessKX(program, arguments, started, true))
    {
        KX_LOG_INFO("VevEzaDe - Could not create process of Zentrak_Updater.exe - err: {0}\n", error);
        CUtils::ShowMessageBox(nullptr, L"Error",
                               L"Could not create process of Zentrak_Updater.exe - err: " +
                                   std::to_wstring(error),
                               ErrorBoxKind);
        return false;
    }
    LetRun(started);
    KX_LOG_INFO("Process created successfully.\n");
    return true;
}

void CKorvexUpdater::DeleteUpdateFiles()
{
    NamedMutex turn(UpdateFolderTurnName);
    if (!TakeUpdateFolderTurn(turn))
        return;
    const std::wstring folder = GetUpdateDirectory();
    const std::wstring testFolder = folder + L"/" + WriteTestFolderName;
    const bool writable = CUtils::CreateDirectories(testFolder, false) &&
                          CUtils::IsExistingDirectory(testFolder) &&
                          CUtils::CreateFileKX(testFolder + L"/testFile.txt");
    if (!writable)
    {
        KX_LOG_ERROR("The update folder cannot be written: {0}", folder);
        CUtils::ShowMessageBox(nullptr, L"Invalid update file path", L"Invalid update file path",
                               PlainBoxKind);
        return;
    }
    CUtils::RemoveDirectoryKX(testFolder, true, true, false);
    // The digest's dot name keeps it out of listings, so it goes by its name.
    CUtils::DeleteFileKX(folder + CUtils::GetPathSeparatorW() + DigestFileName);
    CUtils::RemoveDirectoryKX(folder, true, true, false);
}
