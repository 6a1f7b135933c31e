// The operating-system parts of CUtils: the library's temporary folder and its files,
// processes, and the windows of the window system.

#include "CKXLogger.h"
#include "CUtils.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"
#include "platform/WindowSystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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
    return Process::Start({Process::GetOpenProgram(), target}, process);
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
// The folders this process made for its user beside a name in "Temp" that someone else took
// first, by that name.
struct AsideFolders
{
    std::mutex lock;
    std::map<std::string, std::string> made;
};

AsideFolders& TheAsideFolders()
{
    static AsideFolders folders;
    return folders;
}

// The user's own name in "Temp" is taken (another user's folder, a link, a file): this
// process keeps to a folder of its own beside it, made under a name nobody can take first,
// and leaves what it did not make alone. Empty when none can be made.
std::string AsideFolder(const std::string& taken)
{
    AsideFolders& folders = TheAsideFolders();
    std::lock_guard<std::mutex> lock(folders.lock);
    std::string& folder = folders.made[taken];
    // Still there and still ours (made again, if it was removed, only when nobody else has).
    if (!folder.empty() && FileSystem::MakePrivateDirectory(folder) == 0)
        return folder;
    folder.clear();
    if (FileSystem::MakeUniquePrivateDirectory(taken + ".", folder) != 0)
        folder.clear();
    return folder;
}

// The user's temporary folder, "Temp" and the user's id under the product folder, with
// its trailing separator. "Temp" is shared by every user of the machine (each may add a
// folder, none may remove another's); isPrivate tells whether the user's folder exists as
// one of ours that no other user may enter.
std::wstring PrepareTempFolder(bool& isPrivate)
{
    const std::wstring product = CUtils::GetProgramDataKorvexPath();
    std::wstring shared = product;
    if (!shared.empty() && !CUtils::IsPathSeparator(shared.back()))
        shared += CUtils::GetPathSeparatorW();
    shared += L"Temp";
    const std::wstring path =
        shared + CUtils::GetPathSeparatorW() + std::to_wstring(SystemInfo::UserId());
    const std::string nativeShared = CUtils::ToNativePath(shared);
    const std::string native = CUtils::ToNativePath(path);
    isPrivate = CUtils::CreateDirectories(product, false) && !native.empty() &&
                FileSystem::MakeSharedDirectory(nativeShared) == 0;
    if (isPrivate && FileSystem::MakePrivateDirectory(native) != 0)
    {
        const std::string aside = AsideFolder(native);
        if (!aside.empty())
            return CUtils::StringUTF8ToWstring(aside) + CUtils::GetPathSeparatorW();
        isPrivate = false;
    }
    if (!isPrivate)
        KX_LOG_ERROR("Failed to create temp directory");
    return path + CUtils::GetPathSeparatorW();
}

// Every process keeps its temporary files in a folder of its own in the user's folder:
// "<process id>_" and random characters, beside its mark ".<that name>.lock", a lock file the
// process holds for its whole life (FileSystem::LiveMark). The mark is made before the folder,
// so a folder is never there without it: a folder whose mark nobody holds belongs to a process
// that has ended, however it ended, and is removed by the next start (ClearTempDir); nothing
// of a live process ever is.
constexpr int ProcessFolderRandomLength = 6;
constexpr int ProcessFolderAttempts = 10;
constexpr const char* ProcessMarkSuffix = ".lock";

std::string ProcessMarkOf(const std::string& userFolder, const std::string& name)
{
    return userFolder + "/." + name + ProcessMarkSuffix;
}

// The folder name a mark stands for (".X.lock" gives "X"); empty for any other name.
std::string ProcessNameOfMark(const std::string& mark)
{
    const size_t suffix = std::char_traits<char>::length(ProcessMarkSuffix);
    if (mark.size() <= suffix + 1 || mark[0] != '.' || mark.compare(mark.size() - suffix, suffix, ProcessMarkSuffix) != 0)
        return std::string();
    return mark.substr(1, mark.size() - suffix - 1);
}

struct ProcessFolder
{
    pid_t owner = 0; // a forked child makes a folder of its own
    std::string name;
    // Deleted (which releases it) only by the process that made it: a forked child's copy
    // must not remove its parent's mark.
    std::unique_ptr<FileSystem::LiveMark> mark;
};

// This process's folder in each user folder it used (tests change the root).
struct ProcessFolders
{
    std::mutex lock;
    std::map<std::string, ProcessFolder> byUserFolder;
};

ProcessFolders& TheProcessFolders()
{
    static ProcessFolders* folders = new ProcessFolders(); // threads may use it to the very end
    return *folders;
}

// At the process's end its folders go with their marks, when they are empty; what is left in
// one waits for the next start.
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
        for (auto& entry : folders.byUserFolder)
        {
            ProcessFolder& own = entry.second;
            if (own.owner != ::getpid() || own.mark == nullptr ||
                FileSystem::RemoveEmptyDirectory(entry.first + "/" + own.name) != 0)
                continue;
            own = ProcessFolder();
        }
    }
};
ProcessFoldersAtExit g_processFoldersAtExit;

// The name of this process's folder in the user's folder (native, without separator), made
// when missing; empty when none can be made.
std::string ProcessFolderName(const std::string& userFolder)
{
    ProcessFolders& folders = TheProcessFolders();
    std::lock_guard<std::mutex> guard(folders.lock);
    ProcessFolder& own = folders.byUserFolder[userFolder];
    const pid_t self = ::getpid();
    if (own.owner == self && own.mark != nullptr)
    {
        // Made again if someone removed it while the mark still says it is ours.
        if (own.mark->IsInPlace() && FileSystem::MakePrivateDirectory(userFolder + "/" + own.name) == 0)
            return own.name;
    }
    else
        static_cast<void>(own.mark.release()); // the parent's, copied by a fork
    own = ProcessFolder();
    for (int attempt = 0; attempt < ProcessFolderAttempts; ++attempt)
    {
        const std::string name = std::to_string(self) + "_" +
                                 CUtils::WstringToStringUTF8(CUtils::GetRandomASCIIWString(
                                     ProcessFolderRandomLength, TempNameAlphabetSize));
        auto mark = std::make_unique<FileSystem::LiveMark>();
        int error = mark->Make(ProcessMarkOf(userFolder, name));
        if (error == 0)
        {
            error = FileSystem::MakeNewPrivateDirectory(userFolder + "/" + name);
            if (error == 0)
            {
                own = ProcessFolder{self, name, std::move(mark)};
                return name;
            }
            mark->Release();
        }
        if (error != EEXIST)
            break;
    }
    KX_LOG_ERROR("Failed to create temp directory");
    return std::string();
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

// Removes what processes of the user that have ended left in the user's folder: their folders
// (whose marks nobody holds) with everything in them, marks left without a folder, and the
// files and folders of older versions, which kept no mark. Hidden names other than marks
// stay, as they always did.
void RemoveEndedProcessFolders(const std::string& userFolder, const std::string& ownName)
{
    std::vector<FileSystem::Entry> entries;
    if (!FileSystem::ListDirectory(userFolder, entries))
        return;
    for (const FileSystem::Entry& entry : entries)
    {
        const std::string path = userFolder + "/" + entry.name;
        FileSystem::LiveMark mark;
        if (entry.name[0] == '.')
        {
            const std::string name = ProcessNameOfMark(entry.name);
            if (!name.empty() && !FileSystem::Exists(userFolder + "/" + name) && mark.TakeAbandoned(path) == 0)
                mark.Release();
            continue;
        }
        if (entry.name == ownName)
            continue;
        const int taken = entry.isRealDirectory ? mark.TakeAbandoned(ProcessMarkOf(userFolder, entry.name)) : ENOENT;
        // A mark that is held (its process lives) or that cannot be judged: the folder stays.
        if (taken != 0 && taken != ENOENT)
            continue;
        FileSystem::RemoveTree(path);
        mark.Release();
    }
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
    if (!ProcessTempFolder(userFolder, nativeUserFolder, name))
        return;
    RemoveEndedProcessFolders(nativeUserFolder, name);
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
           mark.Take(ProcessMarkOf(nativeUserFolder, name)) == EWOULDBLOCK;
}

void CUtils::RemoveEndedProcessesTempDirs()
{
    std::wstring userFolder;
    std::string nativeUserFolder;
    std::string name;
    if (ProcessTempFolder(userFolder, nativeUserFolder, name))
        RemoveEndedProcessFolders(nativeUserFolder, name);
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
    if (suffix.find(L"..") != std::wstring::npos)
    {
        KX_LOG_ERROR("Invalid file name (contains '..')");
        return std::wstring();
    }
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
        error = Process::Start(CUtils::ParseCommandLine(CUtils::WstringToStringUTF8(commandLine)), started, streams);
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
