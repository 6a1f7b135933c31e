// The operating-system parts of CUtils: the library's temporary folder and its files,
// processes, and the windows of the window system.

#include "CKXLogger.h"
#include "CUtils.h"
#include "platform/FileSystem.h"
#include "platform/FolderTrust.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"
#include "platform/UserFolders.h"
#include "platform/WindowSystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Random characters in a temporary file name, and the alphabet size (digits and
// Latin letters of both cases).
constexpr int TempNameRandomLength = 16;
constexpr int TempNameAlphabetSize = 62;
// Names tried before CreateTempFileKX gives up.
constexpr int TempFileAttempts = 10;

// Command lines of this many UTF-16 units or more are refused.
constexpr size_t MaxCommandLineLength = 2048;
// ExecProcessKX: the budget when none is given, the polling step, and the exit code
// reported for a program ended after the time-out.
constexpr int DefaultExecTimeoutMs = 300000;
constexpr int ExecPollStepMs = 10;
constexpr int ExecTimeoutExitCode = 123;
// Window titles are compared in at most this many units.
constexpr size_t MaxCaptionLength = 127;

bool IsCurrentProcess(int64_t processId)
{
    return processId == CUtils::GetCurrentProcessID();
}

bool StartsWithCaseBlind(const std::wstring& text, const std::wstring& prefix)
{
    return text.size() >= prefix.size() && CUtils::ToLowerCase(text.substr(0, prefix.size())) == prefix;
}

// The placement step of raising a window: a minimised window is restored. False when
// the window is gone.
bool RestoreIfMinimized(WindowSystem::Handle window)
{
    WindowSystem::Window info;
    if (!WindowSystem::Get(window, info))
        return false;
    if (info.showState == WindowSystem::ShowState::Minimized)
        WindowSystem::SetShowState(window, WindowSystem::ShowState::Normal);
    return true;
}

// Starts the desktop's opener for one target; a target beginning with "-" is not
// taken for an option.
int StartOpener(std::string target, std::unique_ptr<Process>& process)
{
    if (!target.empty() && target[0] == '-')
        target = "./" + target;
    // What it opens is the user's: a stop signal of the host's terminal does not end it.
    return Process::Start({Process::GetOpenProgram(), target}, process, Process::Streams::Inherited,
                          Process::Group::Own);
}

// An opener that ends within its start wait reports through its exit status; one still
// running then goes on by itself and counts as started.
bool OpenerSucceeded(std::unique_ptr<Process> opener)
{
    if (opener->WaitFor(Process::GetOpenerStartWaitMs()))
        return opener->ExitCode() == 0;
    Process::Detach(std::move(opener));
    return true;
}
} // namespace

// ---- Temporary folder and files ----------------------------------------------------

namespace
{
// Every process keeps its temporary files in a folder of its own, and marks each folder it
// makes for itself with a lock file beside it, ".<folder name>.lock", that it holds for its
// whole life (FileSystem::LiveMark). The mark is made before the folder, so a folder is never
// there without it: a folder whose mark nobody holds belongs to a process that has ended,
// however it ended, and is removed by the next start (ClearTempDir); nothing of a live
// process ever is.
constexpr int ProcessFolderRandomLength = 6;
constexpr int ProcessFolderAttempts = 10;
constexpr const char* MarkSuffix = ".lock";

std::string MarkOf(const std::string& folder, const std::string& name)
{
    return folder + "/." + name + MarkSuffix;
}

// The folder name a mark stands for (".X.lock" gives "X"); empty for any other name.
std::string NameOfMark(const std::string& mark)
{
    const size_t suffix = std::char_traits<char>::length(MarkSuffix);
    if (mark.size() <= suffix + 1 || mark[0] != '.' || mark.compare(mark.size() - suffix, suffix, MarkSuffix) != 0)
        return std::string();
    return mark.substr(1, mark.size() - suffix - 1);
}

std::string RandomName()
{
    return CUtils::WstringToStringUTF8(CUtils::GetRandomASCIIWString(ProcessFolderRandomLength, TempNameAlphabetSize));
}

// A folder of this process's own with its mark; made anew by a forked child, which keeps
// its parent's copy untouched.
struct MarkedFolder
{
    pid_t owner = 0;
    std::string name;
    std::unique_ptr<FileSystem::LiveMark> mark;

    bool IsOwn() const { return owner == ::getpid() && mark != nullptr; }
};

// The marks a forked child took over from its parent with their folders. The child holds its
// copy of each for the rest of its life, never removing one: while it lives, a folder its
// parent made (which it may still use) stays with the parent's mark held, even once the
// parent has ended, and the first start after both have gone removes it.
std::vector<std::unique_ptr<FileSystem::LiveMark>>& InheritedMarks()
{
    static auto* marks = new std::vector<std::unique_ptr<FileSystem::LiveMark>>(); // held to the very end
    return *marks;
}

// Makes a new marked folder in the folder, named by the prefix and random characters; false
// (the error logged) when none can be made.
bool MakeMarkedFolder(const std::string& folder, const std::string& prefix, MarkedFolder& made)
{
    for (int attempt = 0; attempt < ProcessFolderAttempts; ++attempt)
    {
        const std::string name = prefix + RandomName();
        auto mark = std::make_unique<FileSystem::LiveMark>();
        int error = mark->Make(MarkOf(folder, name));
        if (error == 0)
        {
            error = FileSystem::MakeNewPrivateDirectory(folder + "/" + name);
            if (error == 0)
            {
                made = MarkedFolder{::getpid(), name, std::move(mark)};
                return true;
            }
        }
        if (error != EEXIST)
            break;
    }
    KX_LOG_ERROR("Failed to create temp directory");
    return false;
}

// The marked folder in the folder, still there (made again if someone removed it while its
// mark still says it is ours) or new; false when none can be had.
bool KeepMarkedFolder(const std::string& folder, const std::string& prefix, MarkedFolder& own)
{
    if (own.IsOwn() && own.mark->IsInPlace() && FileSystem::MakePrivateDirectory(folder + "/" + own.name) == 0)
        return true;
    if (own.mark != nullptr && own.owner != ::getpid())
        InheritedMarks().push_back(std::move(own.mark));
    own = MarkedFolder();
    return MakeMarkedFolder(folder, prefix, own);
}

// Removes the marked folder, when it is empty, with its mark: true when it went.
bool RemoveEmptyMarkedFolder(const std::string& folder, MarkedFolder& own)
{
    if (!own.IsOwn() || FileSystem::RemoveEmptyDirectory(folder + "/" + own.name) != 0)
        return false;
    own.mark->Release();
    own = MarkedFolder();
    return true;
}

// The folders of this process: beside each name in "Temp" that someone else took first (the
// user's own name taken by another user's folder, a link, a file), the folder made in its
// place; in each user folder used, this process's own folder (tests change the root).
struct ProcessFolders
{
    std::mutex lock;
    std::map<std::string, MarkedFolder> asideByTakenName;
    std::map<std::string, MarkedFolder> byUserFolder;
    // Those made in other shared folders (CreateMarkedTempDir), by their path.
    std::map<std::string, MarkedFolder> elsewhereByPath;
};

ProcessFolders& TheProcessFolders()
{
    static ProcessFolders* folders = new ProcessFolders(); // threads may use it to the very end
    return *folders;
}

std::string FolderOf(const std::string& path)
{
    const size_t separator = path.rfind('/');
    return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

std::string NameOf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// At the process's end its folders go with their marks, when they are empty (its own folder,
// then the folder it made beside a taken name); what is left in one waits for the next start.
struct ProcessFoldersAtExit
{
    ~ProcessFoldersAtExit()
    {
        ProcessFolders& folders = TheProcessFolders();
        // A thread still running at the end may hold it: the folders then wait for the next
        // start rather than the end for that thread.
        std::unique_lock<std::mutex> guard(folders.lock, std::try_to_lock);
        if (!guard.owns_lock())
            return;
        for (auto& [userFolder, own] : folders.byUserFolder)
            RemoveEmptyMarkedFolder(userFolder, own);
        for (auto& [taken, aside] : folders.asideByTakenName)
            RemoveEmptyMarkedFolder(FolderOf(taken), aside);
    }
};
ProcessFoldersAtExit g_processFoldersAtExit;

// Says the text in the log once per process: where the user's temporary files are kept when
// not in the shared folder, and why.
void ReportOnce(bool error, const std::string& text)
{
    static std::mutex lock;
    static std::set<std::string>* reported = new std::set<std::string>(); // logged to the very end
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!reported->insert(text).second)
            return;
    }
    if (error)
        KX_LOG_ERROR("{0}", text);
    else
        KX_LOG_INFO("{0}", text);
}

// The user's own name in "Temp" is taken (another user's folder, a link, a file): this
// process keeps to a marked folder of its own beside it, "<taken name>." and random
// characters, and leaves what it did not make alone. "Temp" keeps what the user makes in it
// (nobody else may rename or remove it). Empty when none can be made.
std::string AsideFolder(const std::string& taken)
{
    ProcessFolders& folders = TheProcessFolders();
    std::lock_guard<std::mutex> guard(folders.lock);
    MarkedFolder& aside = folders.asideByTakenName[taken];
    const std::string shared = FolderOf(taken);
    if (!KeepMarkedFolder(shared, NameOf(taken) + ".", aside))
        return std::string();
    // Judged once made, as every folder of the user's.
    const std::string path = shared + "/" + aside.name;
    return FolderTrust::Open(path, FolderTrust::End::Own).IsOpen() ? path : std::string();
}

// "Temp" under the product folder, shared by every user of the machine (each may add a
// folder, none may remove another's).
std::wstring SharedTempFolder()
{
    std::wstring shared = CUtils::GetProgramDataKorvexPath();
    if (!shared.empty() && !CUtils::IsPathSeparator(shared.back()))
        shared += CUtils::GetPathSeparatorW();
    return shared + L"Temp";
}

// The user's name in it: the user's id.
std::wstring UsersTempFolder()
{
    return SharedTempFolder() + CUtils::GetPathSeparatorW() + std::to_wstring(SystemInfo::UserId());
}

// The machine-wide root (native, absolute, without trailing separator), made when missing as
// the host names it; empty when there is none. Looked at as the walk looks (nothing is asked of
// another user's mount on the way) before anything is made there.
std::string ProgramDataRoot()
{
    std::string root = CUtils::ToNativePath(CUtils::GetSystemProgramDataPath());
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty() || root[0] != '/')
        return std::string();
    if (FolderTrust::Open(root, FolderTrust::End::Shared).Error() == ENOENT)
    {
        std::error_code ignored;
        std::filesystem::create_directories(root, ignored);
    }
    return root;
}

// Where the user's temporary files go when the shared "Temp" cannot hold them (another
// user's folder or link at "Temp" or above it, or a folder the user may not make entries in):
// "Korvex/Temp" in the user's runtime folder while that is the user's, else "Temp" in the
// user's folder in the machine's temporary folder ("/tmp/korvex-<uid>", or an alternative
// where another user took that name); made (0700) when missing and judged along its whole
// path. Neither outlives the machine's start, as temporary files need not. Empty, with why,
// when none serves.
std::string FallbackTempFolder(std::string& whyNot)
{
    const std::string runtime = UserFolders::RuntimeFolder();
    if (!runtime.empty())
    {
        const std::string folder = runtime + "/Korvex/Temp";
        const FolderTrust::Folder made = FolderTrust::OpenOrMake(folder, FolderTrust::Making{runtime, 0});
        if (made.IsOpen())
            return folder;
        whyNot = made.WhyNot();
    }
    std::string whyNotFirst;
    const std::string base = UserFolders::TemporaryFolder(true, whyNotFirst);
    if (base.empty())
    {
        whyNot += (whyNot.empty() ? "" : "; ") + whyNotFirst;
        return std::string();
    }
    const std::string folder = base + "/Temp";
    const FolderTrust::Folder made = FolderTrust::OpenOrMake(folder, FolderTrust::Making{base, 0});
    if (made.IsOpen())
        return folder;
    whyNot += (whyNot.empty() ? "" : "; ") + made.WhyNot();
    return std::string();
}

// The user's temporary folder (or the folder of this process's own beside a name someone
// else took, or the user's folder elsewhere where "Temp" is not the users'), with its
// trailing separator; isPrivate tells whether it exists as one of ours that no other user may
// enter or replace. What another user put in any of these places is left as it is.
std::wstring PrepareTempFolder(bool& isPrivate)
{
    isPrivate = false;
    const std::wstring path = UsersTempFolder();
    const std::string nativeShared = CUtils::ToNativePath(SharedTempFolder());
    const std::string native = CUtils::ToNativePath(path);
    const std::string root = ProgramDataRoot();
    std::string whyNotShared = "no machine-wide folder";
    int sharedError = EINVAL;
    if (!root.empty() && !nativeShared.empty() && !native.empty())
        sharedError = FileSystem::MakeSharedDirectory(nativeShared, root, whyNotShared);
    if (sharedError == 0)
    {
        const FolderTrust::Folder own = FolderTrust::OpenOrMake(native, FolderTrust::Making{nativeShared, 0});
        if (own.IsOpen())
        {
            isPrivate = true;
            return path + CUtils::GetPathSeparatorW();
        }
        // Someone else took the user's name there (another user's folder, link or mount, a name
        // the user may not look at, a file), as the walk found it: nothing there is asked again.
        const std::string aside = own.IsTaken() ? AsideFolder(native) : std::string();
        if (!aside.empty())
        {
            ReportOnce(false, "The temporary files of this process are kept in " + aside + ": " + own.WhyNot());
            isPrivate = true;
            return CUtils::StringUTF8ToWstring(aside) + CUtils::GetPathSeparatorW();
        }
        whyNotShared = own.WhyNot();
        sharedError = own.Error();
    }
    std::string whyNotFallback;
    const std::string fallback = FallbackTempFolder(whyNotFallback);
    if (!fallback.empty())
    {
        ReportOnce(sharedError == FolderTrust::RefusedError,
                   "The temporary files of this user are kept in " + fallback + ": " + nativeShared +
                       " cannot hold them (" + whyNotShared + ")");
        isPrivate = true;
        return CUtils::StringUTF8ToWstring(fallback) + CUtils::GetPathSeparatorW();
    }
    KX_LOG_ERROR("Failed to create temp directory");
    ReportOnce(true, "The temporary files of this user cannot be kept: " + nativeShared + " cannot hold them (" +
                         whyNotShared + "), nor can the user's own folders (" + whyNotFallback + ")");
    return path + CUtils::GetPathSeparatorW();
}

// The name of this process's folder in the user's folder (native, without separator), made
// when missing; empty when none can be made.
std::string ProcessFolderName(const std::string& userFolder)
{
    ProcessFolders& folders = TheProcessFolders();
    std::lock_guard<std::mutex> guard(folders.lock);
    MarkedFolder& own = folders.byUserFolder[userFolder];
    return KeepMarkedFolder(userFolder, std::to_string(::getpid()) + "_", own) ? own.name : std::string();
}

// The user's folder (native, without separator) and the name of this process's folder in
// it; false when there are none.
bool ProcessTempFolder(std::wstring& userFolder, std::string& nativeUserFolder, std::string& name)
{
    bool isPrivate = false;
    userFolder = PrepareTempFolder(isPrivate);
    nativeUserFolder = isPrivate ? CUtils::ToNativePath(userFolder) : std::string();
    while (nativeUserFolder.size() > 1 && nativeUserFolder.back() == '/')
        nativeUserFolder.pop_back();
    name = nativeUserFolder.empty() ? std::string() : ProcessFolderName(nativeUserFolder);
    return !name.empty();
}

// Removes a hidden entry of the folder that a process which has ended left: a mark without
// its folder, or a file it left preparing a mark. Other hidden names stay, as they always
// did. isOurs tells the marked names of the folder from others.
template <typename IsOurs>
void RemoveEndedMark(const std::string& folder, const std::string& entry, IsOurs isOurs)
{
    const std::string path = folder + "/" + entry;
    FileSystem::LiveMark mark;
    if (FileSystem::LiveMark::IsMakingName(entry))
    {
        const std::string made = entry.substr(0, entry.rfind('.'));
        if (!NameOfMark(made).empty() && isOurs(NameOfMark(made)) && mark.TakeAbandoned(path, ::geteuid()) == 0)
            mark.Release();
        return;
    }
    const std::string name = NameOfMark(entry);
    if (!name.empty() && isOurs(name) && !FileSystem::Exists(folder + "/" + name) &&
        mark.TakeAbandoned(path, ::geteuid()) == 0)
        mark.Release();
}

// Removes the marked folder of a process that has ended (its mark held by nobody, or none
// there) with everything in it. A folder of a live process stays, and so does one whose mark
// belongs to another user than the folder: what someone else put beside it says nothing.
void RemoveEndedMarkedFolder(const std::string& folder, const std::string& name)
{
    FileSystem::Status status;
    if (FileSystem::GetStatus(folder + "/" + name, status, false) != 0 || !status.isDirectory)
        return;
    FileSystem::LiveMark mark;
    const int taken = mark.TakeAbandoned(MarkOf(folder, name), status.owner);
    // A mark that is held (its process lives) or that cannot be judged: the folder stays.
    if (taken != 0 && taken != ENOENT)
        return;
    FileSystem::RemoveTree(folder + "/" + name);
    mark.Release();
}

// Removes what processes of the user that have ended left in the user's folder: their folders
// with everything in them, their marks left without a folder, and what they left preparing
// a mark. What older versions, which kept no mark, left loose there goes only while no
// process has it open (an older add-on may be running still).
void RemoveEndedProcessFolders(const std::string& userFolder, const std::string& ownName)
{
    std::vector<FileSystem::Entry> entries;
    if (!FileSystem::ListDirectory(userFolder, entries))
        return;
    const auto isProcessFolder = [](const std::string&) { return true; };
    std::vector<std::string> loose;
    for (const FileSystem::Entry& entry : entries)
    {
        if (entry.name[0] == '.')
            RemoveEndedMark(userFolder, entry.name, isProcessFolder);
        else if (entry.name == ownName)
            continue;
        else if (entry.isRealDirectory && FileSystem::Exists(MarkOf(userFolder, entry.name)))
            RemoveEndedMarkedFolder(userFolder, entry.name);
        else
            loose.push_back(entry.name);
    }
    if (loose.empty())
        return;
    const FileSystem::FilesInUse inUse;
    for (const std::string& name : loose)
    {
        const std::string path = userFolder + "/" + name;
        // A folder whose mark appeared meanwhile belongs to a process that has just begun.
        if (!FileSystem::Exists(MarkOf(userFolder, name)) && !inUse.Touches(path))
            FileSystem::RemoveTree(path);
    }
}

// Removes the folders named by the prefix and random characters that processes of the user
// which have ended made in a folder users share, with their marks, and what they left
// preparing a mark. Those of other users, those of live processes and ownName stay; so does
// one without a mark where onlyMarked says that such a folder may be another program's.
void RemoveEndedPrefixedFolders(const std::string& shared, const std::string& prefix, const std::string& ownName,
                                bool onlyMarked)
{
    const auto isMade = [&prefix](const std::string& name)
    {
        return name.size() == prefix.size() + ProcessFolderRandomLength && name.compare(0, prefix.size(), prefix) == 0 &&
               std::all_of(name.begin() + prefix.size(), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    // Only the user's own entries are looked at: what others put there, their mounts too, is
    // never asked anything.
    std::vector<FileSystem::Entry> entries;
    if (!FileSystem::ListOwnEntries(shared, entries))
        return;
    for (const FileSystem::Entry& entry : entries)
    {
        if (entry.name[0] == '.')
            RemoveEndedMark(shared, entry.name, isMade);
        else if (entry.isRealDirectory && isMade(entry.name) && entry.name != ownName &&
                 (!onlyMarked || FileSystem::Exists(MarkOf(shared, entry.name))))
            RemoveEndedMarkedFolder(shared, entry.name);
    }
}

// Removes the folders that processes of the user which have ended made in "Temp" beside the
// user's taken name ("<taken name>." and random characters), with their marks, and what they
// left preparing a mark. Those of other users, and the folder of this process, stay.
void RemoveEndedAsideFolders(const std::string& taken)
{
    std::string ownName;
    {
        ProcessFolders& folders = TheProcessFolders();
        std::lock_guard<std::mutex> guard(folders.lock);
        const auto own = folders.asideByTakenName.find(taken);
        if (own != folders.asideByTakenName.end() && own->second.IsOwn())
            ownName = own->second.name;
    }
    RemoveEndedPrefixedFolders(FolderOf(taken), NameOf(taken) + ".", ownName, false);
}

// Removes what the user's processes that have ended left beside the user's taken name and in
// the user's folder (native, without separator; empty when there is none), where this
// process's own folder is ownName.
void RemoveWhatEndedProcessesLeft(const std::string& nativeUserFolder, const std::string& ownName)
{
    // Only in a "Temp" that keeps the user's own entries: nothing is removed through a link
    // another user put there, nor from a folder of theirs.
    const std::string taken = CUtils::ToNativePath(UsersTempFolder());
    if (!taken.empty() && FolderTrust::Open(FolderOf(taken), FolderTrust::End::Shared).IsOpen())
        RemoveEndedAsideFolders(taken);
    if (!nativeUserFolder.empty() && !ownName.empty())
        RemoveEndedProcessFolders(nativeUserFolder, ownName);
}
} // namespace

std::wstring CUtils::GetTempPathKX()
{
    // The only way to a temporary path: a folder that is not the user's own (a link or
    // another user's folder in its place) gives none, so nothing lands in it.
    std::wstring userFolder;
    std::string nativeUserFolder;
    std::string name;
    if (!ProcessTempFolder(userFolder, nativeUserFolder, name))
        return std::wstring();
    return userFolder + StringUTF8ToWstring(name) + GetPathSeparatorW();
}

void CUtils::ClearTempDir()
{
    std::wstring userFolder;
    std::string nativeUserFolder;
    std::string name;
    const bool own = ProcessTempFolder(userFolder, nativeUserFolder, name);
    RemoveWhatEndedProcessesLeft(nativeUserFolder, name);
    if (own)
        RemoveDirectoryKX(userFolder + StringUTF8ToWstring(name) + GetPathSeparatorW(), true, true, true);
}

bool CUtils::IsTempPathOfProcess(const std::wstring& folder, int64_t processId)
{
    std::wstring userFolder;
    std::string nativeUserFolder;
    std::string ownName;
    std::string native = ToNativePath(folder);
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    const size_t separator = native.rfind('/');
    if (separator == std::string::npos || !ProcessTempFolder(userFolder, nativeUserFolder, ownName) ||
        native.compare(0, separator, nativeUserFolder) != 0 || separator != nativeUserFolder.size())
        return false;
    const std::string name = native.substr(separator + 1);
    const std::string prefix = std::to_string(processId) + "_";
    if (name.size() != prefix.size() + ProcessFolderRandomLength || name.compare(0, prefix.size(), prefix) != 0 ||
        !std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
        return false;
    // A folder, not a link to one, whose mark its process holds.
    FileSystem::Status status;
    FileSystem::UnusedFile mark;
    return FileSystem::GetStatus(native, status, false) == 0 && status.isDirectory &&
           mark.Take(MarkOf(nativeUserFolder, name)) == EWOULDBLOCK;
}

void CUtils::RemoveEndedProcessesTempDirs()
{
    std::wstring userFolder;
    std::string nativeUserFolder;
    std::string name;
    ProcessTempFolder(userFolder, nativeUserFolder, name);
    RemoveWhatEndedProcessesLeft(nativeUserFolder, name);
}

std::wstring CUtils::CreateMarkedTempDir(const std::wstring& folder, const std::wstring& prefix)
{
    std::string shared = ToNativePath(folder);
    while (shared.size() > 1 && shared.back() == '/')
        shared.pop_back();
    const std::string name = WstringToStringUTF8(prefix);
    if (shared.empty() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::wstring();
    // A folder there is never made without its mark first: one without is not of ours (an
    // earlier release's or another program's) and stays.
    RemoveEndedPrefixedFolders(shared, name, std::string(), true);
    MarkedFolder made;
    if (!MakeMarkedFolder(shared, name, made))
        return std::wstring();
    const std::string path = (shared == "/" ? std::string() : shared) + "/" + made.name;
    ProcessFolders& folders = TheProcessFolders();
    std::lock_guard<std::mutex> guard(folders.lock);
    folders.elsewhereByPath[path] = std::move(made);
    return StringUTF8ToWstring(path);
}

void CUtils::RemoveMarkedTempDir(const std::wstring& path)
{
    const std::string native = ToNativePath(path);
    MarkedFolder made;
    {
        ProcessFolders& folders = TheProcessFolders();
        std::lock_guard<std::mutex> guard(folders.lock);
        const auto found = folders.elsewhereByPath.find(native);
        if (found == folders.elsewhereByPath.end())
            return;
        made = std::move(found->second);
        folders.elsewhereByPath.erase(found);
    }
    // The folder goes before its mark, so that it is never there unmarked; a forked child
    // leaves its parent's alone.
    if (made.IsOwn())
        FileSystem::RemoveTree(native);
}

std::wstring CUtils::CreateCodeDir(const std::wstring& prefix)
{
    std::string own = ToNativePath(GetTempPathKX());
    while (own.size() > 1 && own.back() == '/')
        own.pop_back();
    const std::string name = WstringToStringUTF8(prefix);
    if (own.empty() || name.find('/') != std::string::npos)
        return std::wstring();
    const FolderTrust::Folder folder = FolderTrust::Open(own, FolderTrust::End::Own);
    std::string made;
    if (!folder.IsOpen() || FileSystem::MakeUniquePrivateDirectoryAt(folder.Descriptor(), name, made) != 0)
        return std::wstring();
    return StringUTF8ToWstring(folder.Path() + "/" + made);
}

std::wstring CUtils::CreateTempFileKX(std::wstring suffix)
{
    // Files are made only in a folder that other users cannot enter or replace.
    const std::wstring folder = GetTempPathKX();
    if (folder.empty())
        return std::wstring();
    const size_t lastSeparator = suffix.find_last_of(GetPathSeparatorsW());
    if (lastSeparator != std::wstring::npos)
        suffix.erase(0, lastSeparator + 1);
    // Only the parent folder's own name leads anywhere; "report..final.txt" is a name.
    if (suffix == L"..")
    {
        KX_LOG_ERROR("Invalid file name (a parent folder)");
        return std::wstring();
    }
    // A long name loses the end of its stem rather than be refused: the random characters
    // before it count in the file system's bound too.
    suffix = FitFileName(suffix, MaxFileNameBytes - TempNameRandomLength);
    for (int attempt = 0; attempt < TempFileAttempts; ++attempt)
    {
        const std::wstring path =
            folder + GetRandomASCIIWString(TempNameRandomLength, TempNameAlphabetSize) + suffix;
        const std::string native = ToNativePath(path);
        // Testing and creating are one step, so no other process can slip a file or a
        // link in between.
        const int error = native.empty() ? EINVAL : FileSystem::CreateNewPrivateFile(native);
        if (error == 0)
            return path;
        if (error != EEXIST)
            KX_LOG_ERROR("Failed to create temp file (attempt failed)");
    }
    KX_LOG_ERROR("Failed to create temp file after all attempts");
    return std::wstring();
}

// ---- Processes ---------------------------------------------------------------------

namespace
{
int StartCommandLine(const std::wstring& program, const std::wstring& arguments, Process::Streams streams,
                     std::unique_ptr<Process>& started)
{
    const std::wstring commandLine = program + L" " + arguments;
    int error = 0;
    if (commandLine.size() >= MaxCommandLineLength)
        error = E2BIG;
    else
        // In a process group of its own: a Ctrl-C or a hang-up of the host's terminal reaches
        // the host, which ends what it started in order, not the program abruptly; ending the
        // program ends what it started with it.
        error = Process::Start(CUtils::ParseCommandLine(CUtils::WstringToStringUTF8(commandLine)), started, streams,
                               Process::Group::Own);
    if (error != 0)
        KX_LOG_INFO("CUtils::CreateProcessKX - VevEzaDe - Could not create process of {0} - err: {1}",
                    commandLine, error);
    return error;
}
} // namespace

int CUtils::CreateProcessKX(const std::wstring& program, const std::wstring& arguments, void*& process,
                            bool /*hidden: no console window exists to hide*/)
{
    std::unique_ptr<Process> started;
    if (const int error = StartCommandLine(program, arguments, Process::Streams::Inherited, started))
        return error;
    process = started.release();
    return 0;
}

int CUtils::CreateProcessKX(const std::wstring& program, const std::wstring& arguments, void*& process,
                            bool /*hidden*/, const std::string& standardInput)
{
    std::unique_ptr<Process> started;
    if (const int error = StartCommandLine(program, arguments, Process::Streams::InputPipe, started))
        return error;
    // A child that ends without reading its input has still started: what it makes of
    // its input is its own affair. Input larger than the pipe holds is written on while the
    // caller goes on, until the child has read it, closed its input or is closed here.
    started->WriteInputInBackground(standardInput);
    process = started.release();
    return 0;
}

int CUtils::ExecProcessKX(const std::wstring& program, const std::wstring& arguments, int timeoutMs)
{
    void* handle = nullptr;
    if (const int error = CreateProcessKX(program, arguments, handle, false))
        return error;
    const std::unique_ptr<Process> process(static_cast<Process*>(handle));
    int budget = timeoutMs == 0 ? DefaultExecTimeoutMs : timeoutMs;
    while (budget > 0)
    {
        if (!process->IsRunning())
            return process->ExitCode();
        std::this_thread::sleep_for(std::chrono::milliseconds(ExecPollStepMs));
        budget -= ExecPollStepMs;
    }
    process->Kill();
    return ExecTimeoutExitCode;
}

bool CUtils::IsProcessRunning(void* process)
{
    return process != nullptr && static_cast<Process*>(process)->IsRunning();
}

bool CUtils::IsProcessRunning(std::wstring name, bool exact, int64_t& processId)
{
    processId = 0;
    const std::wstring sought = exact ? name : CUtils::ToLowerCase(name);
    for (const auto& info : Process::Snapshot())
    {
        const std::wstring executable = StringUTF8ToWstring(info.executableName);
        const bool matches =
            exact ? executable == sought : CUtils::ToLowerCase(executable).find(sought) != std::wstring::npos;
        if (matches)
        {
            processId = info.id;
            return true;
        }
    }
    return false;
}

void CUtils::CloseProcess(void* process)
{
    // Deleting the record ends a child still running and reaps it.
    delete static_cast<Process*>(process);
}

std::wstring CUtils::GetProcessFilePath()
{
    return StringUTF8ToWstring(Process::GetExecutablePath());
}

// ---- Windows -----------------------------------------------------------------------

bool CUtils::GetProcessWindowHandle(unsigned long processId, void*& window)
{
    window = nullptr;
    for (WindowSystem::Handle handle : WindowSystem::GetTopLevelWindows())
    {
        WindowSystem::Window info;
        if (WindowSystem::Get(handle, info) && info.processId == static_cast<int64_t>(processId))
        {
            window = handle;
            return true;
        }
    }
    return false;
}

void CUtils::BringProcessToForeground(int64_t processId)
{
    void* window = nullptr;
    if (processId < 0 || !GetProcessWindowHandle(static_cast<unsigned long>(processId), window))
    {
        KX_LOG_ERROR("Could not find window for process ID: {0}", processId);
        return;
    }
    BringApplicationToForeground(window);
}

void CUtils::BringApplicationToForeground(void* window)
{
    WindowSystem::Window info;
    if (!WindowSystem::Get(window, info))
        return;
    if (!IsCurrentProcess(info.processId))
    {
        if (RestoreIfMinimized(window))
            WindowSystem::SetForeground(window);
        return;
    }
    // Briefly topmost: lifts the window above others without keeping it there.
    WindowSystem::SetTopmost(window, true);
    WindowSystem::SetTopmost(window, false);
    WindowSystem::SetVisible(window, true);
    if (!RestoreIfMinimized(window))
        return;
    WindowSystem::BringToTop(window);
    WindowSystem::SetVisible(window, true);
    WindowSystem::SetForeground(window);
    WindowSystem::SetFocus(window);
    WindowSystem::SetActive(window);
    WindowSystem::Redraw(window);
}

void CUtils::HideApplication(void* window, bool hide)
{
    WindowSystem::SetVisible(window, false);
    if (hide)
    {
        // A tool window stays out of the task bar.
        WindowSystem::SetExtendedStyle(window, WindowSystem::ExStyleToolWindow);
        return;
    }
    WindowSystem::SetExtendedStyle(window, WindowSystem::ExStyleAppWindow);
    WindowSystem::SetShowState(window, WindowSystem::ShowState::Normal);
    WindowSystem::SetVisible(window, true);
}

bool CUtils::IsApplicationHidden(void* window)
{
    WindowSystem::Window info;
    return WindowSystem::Get(window, info) && info.visible;
}

void CUtils::SwitchToWindow(void* window, bool /*altTab*/)
{
    if (RestoreIfMinimized(window))
        WindowSystem::SetForeground(window);
}

void CUtils::CloseWindow(void* window)
{
    WindowSystem::RequestClose(window);
}

void* CUtils::GetAnyWindowByCaption(const wchar_t* caption)
{
    if (caption == nullptr)
        return nullptr;
    const std::wstring sought = caption;
    for (WindowSystem::Handle top : WindowSystem::GetTopLevelWindows())
    {
        WindowSystem::Window topInfo;
        if (!WindowSystem::Get(top, topInfo) || !IsCurrentProcess(topInfo.processId))
            continue;
        for (WindowSystem::Handle child : WindowSystem::GetDescendants(top))
        {
            WindowSystem::Window info;
            if (!WindowSystem::Get(child, info) || !IsCurrentProcess(info.processId) || info.title.empty())
                continue;
            if (info.title.substr(0, MaxCaptionLength).find(sought) != std::wstring::npos)
                return child;
        }
    }
    return nullptr;
}

// ---- Opening files and addresses ---------------------------------------------------

bool CUtils::OpenFile(const std::wstring& path, bool wait)
{
    std::unique_ptr<Process> opener;
    const std::string target = ToNativePath(path);
    if (target.empty() || StartOpener(target, opener) != 0)
        return false;
    return wait ? opener->Wait() == 0 : OpenerSucceeded(std::move(opener));
}

bool CUtils::OpenWebPage(const std::wstring& url)
{
    // Only web addresses: a file: or other scheme would run whatever the desktop
    // associates with it.
    if (!StartsWithCaseBlind(url, L"http://") && !StartsWithCaseBlind(url, L"https://"))
    {
        KX_LOG_ERROR("CUtils::OpenWebPage refused an address that is not http or https");
        return false;
    }
    std::unique_ptr<Process> opener;
    std::string address;
    return TryWstringToStringUTF8(url, address) && StartOpener(address, opener) == 0 &&
           OpenerSucceeded(std::move(opener));
}

bool CUtils::MakeFileReadableByAll(const std::wstring& path)
{
    return FileSystem::MakeReadableByAll(ToNativePath(path)) == 0;
}

bool CUtils::OpenMailAddress(const std::wstring& address)
{
    // Only mail addresses, as one argument: nothing else reaches the desktop's opener.
    if (!StartsWithCaseBlind(address, L"mailto:"))
    {
        KX_LOG_ERROR("CUtils::OpenMailAddress refused an address that is not a mailto: address");
        return false;
    }
    std::unique_ptr<Process> opener;
    std::string utf8;
    return TryWstringToStringUTF8(address, utf8) && StartOpener(utf8, opener) == 0 &&
           OpenerSucceeded(std::move(opener));
}
