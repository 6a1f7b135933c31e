#pragma once
// The plug-in manager: finds the plug-in libraries ("Plugin_NAME.so") in the module
// folder and the shared plug-in folder, keeps one record per plug-in, serves the routes
// "plugin" and "plugin/NAME", and runs requests in Cradlerun launcher processes, one per
// plug-in, over their standard input and output (LauncherProtocol.h). No plug-in is ever
// loaded into the host: the scan asks PluginProbe to describe each library.
// Downloads, installs and pending updates are in PluginInstallation.cpp; the launchers that
// hold a plug-in's file in LauncherHolders.h/.cpp.

#include "Addon/LauncherHolders.h"
#include "KXExport.h"
#include "KXVersion.h"
#include "MTUtils.h"
#include "Network/HTTPServer.h"

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class AddonBase;
class AddonIdentification;
class NamedMutex;
class PluginPackage;
class Process;
class ProcessStarter;

class KX_EXPORT PluginManager : public MHTTPRequestHandler
{
public:
    // Ends the start-up work early (PluginStartupStop.h).
    class StartupStop;

    // One plug-in: its library, versions and launcher.
    class KX_EXPORT PluginModule
    {
    public:
        PluginModule();
        // Ends the launcher (its input closes, then it is killed and reaped).
        ~PluginModule();
        PluginModule(const PluginModule&) = delete;
        PluginModule& operator=(const PluginModule&) = delete;

        // One exchange on the launcher's pipes; 0 on success (see the result codes below).
        // A launcher silent past timeoutMs is ended: ResultTimedOut.
        int Execute(const std::string& request, std::string& answer, int timeoutMs = DefaultCallTimeoutMs);
        // Downloads the plug-in's package from the plug-in server, checks it and installs
        // its files; true only when the new plug-in was installed. One failed package
        // stops every later attempt of this record. A stop, when given, ends the download
        // at once.
        bool DownloadPlugin(AddonIdentification& identification, bool downloadUntested, bool revert,
                            StartupStop* stop = nullptr);
        // The package's address on the plug-in server.
        std::wstring GetDownloadUrl(AddonIdentification& identification, bool downloadUntested) const;
        // Ends the launcher and forgets its pipes; the record then has no launcher.
        void CloseHandles();
        // Kills the launcher's process group without waiting for the run that may hold
        // the record's lock: that run then reads the end of its output.
        void AbortLauncher();
        bool HasLauncher() const { return m_process != nullptr; }
        // The launcher that answered its first block (null for none) and that block.
        void SetLauncher(std::unique_ptr<Process> launcher, const Json::Value& firstBlock);
        // The name, path, versions and revision of another record.
        void TakeDescription(const PluginModule& other);

        // The launcher and its first block change under statusLock, so that the status
        // is read without waiting for a run (which holds lock).
        std::unique_ptr<Process> m_process; // with the launcher's input and output pipes
        Json::Value hello;                  // the launcher's first block; null until then
        mutable std::mutex statusLock;
        std::wstring name;
        std::wstring path; // the library's full path, or the bare name (see ExecutePlugin)
        KXVersion fileVersion;
        KXVersion productVersion;
        std::string revision;
        std::timed_mutex lock; // one request at a time
        std::atomic<int> waitingCalls{0}; // calls waiting for the lock
        std::atomic<bool> aborted{false}; // AbortLauncher ended it: no relaunch
        bool upToDate = false;
        bool downloadAttempted = false;
        // The SHA-256 digest (hex) the update check gave for the package; empty: none.
        std::string sha256;
        // Why its last package was not installed (refused, or failed on the way); empty once
        // one is. Under statusLock.
        std::string updateError;

        // The folder its packages go to: that of its library, or the user's plug-in folder
        // (GetPluginDirectory) for a record without a library of its own, one of the
        // machine-wide folder of another's, or one whose folder is refused (ending in a
        // separator). Nothing is asked of a folder before it is judged.
        std::wstring InstallFolder() const;

        // Unpacks a package of this plug-in, checks its library and its files' names and
        // installs it whole or not at all (PluginPackage; not over a newer plug-in unless
        // revert); the package file goes. True only when the new plug-in was installed.
        // The package's files change under the update lock; a stop, when given, ends the wait
        // for it.
        bool InstallPackage(const std::wstring& package, bool revert, StartupStop* stop = nullptr);

        // Whether a launcher has the file loaded or open (it then cannot be replaced), and
        // waiting until none has, after they were ended.
        static bool IsHeldByLauncher(const std::wstring& path);
        static bool AwaitLaunchersLetGo(const std::wstring& path);

    private:
        bool DownloadAndInstall(AddonIdentification& identification, bool downloadUntested, bool revert,
                                StartupStop* stop);
        // Puts a staged package in place once no launcher holds its files; one still held
        // leaves it pending.
        bool PutInPlace(PluginPackage& files);
        void SetUpdateError(const std::string& error);
    };

    // Results of an exchange with a fixed meaning.
    static constexpr int ResultNoInputPipe = -1;
    static constexpr int ResultEmptyRequest = -2;
    static constexpr int ResultNoExchange = -15;
    static constexpr int ResultNotUpToDate = 40;
    static constexpr int ResultWriteFailedWithoutCode = 74156;
    // The launcher did not answer within the call's time limit and was ended.
    static constexpr int ResultTimedOut = -16;
    // Another call kept the plug-in busy for the whole time limit, or the manager stops.
    static constexpr int ResultBusy = -17;
    // The exit code of a process that has not ended.
    static constexpr int StillActive = 259;

    // Limits.
    // How long one plug-in call may take, and a call may wait for a busy plug-in.
    static constexpr int DefaultCallTimeoutMs = 120000;
    // Calls that may wait for one busy plug-in; more are answered busy at once, so that
    // a hung plug-in holds few of the server's workers.
    static constexpr int MaxWaitingCalls = 4;
    // Console text kept of one call (a plug-in may print without end); the answer's
    // "console_truncated" tells that more was printed.
    static constexpr size_t MaxConsoleBytes = 1024 * 1024;
    // How long a new launcher may stay silent before it is ended.
    static constexpr int DefaultLauncherStartTimeoutMs = 31000;
    // How long a launcher whose first block was wrong is given to end by itself.
    static constexpr int LauncherEndWaitMs = 2000;
    // How long a launcher that closed its output is given to end, so that its exit code
    // can be read.
    static constexpr int ExitAfterOutputEndWaitMs = 5000;
    // How long the start-up work waits for the update lock.
    static constexpr int UpdateLockWaitMs = 300000;
    // How long PluginProbe may take to describe one library.
    static constexpr int ProbeTimeoutMs = 10000;
    // A probe's description is one short line; more is no description.
    static constexpr size_t MaxProbeOutputBytes = 65536;
    // Bytes of a failed run's answer that its log entry keeps.
    static constexpr size_t MaxLoggedAnswerBytes = 1024;
    // Bytes read from a launcher at a time.
    static constexpr size_t ReadChunkSize = 4096;

    // File and program names.
    static constexpr const char* LauncherProgram = "Cradlerun";
    static constexpr const char* ProbeProgram = "PluginProbe";
    static constexpr const wchar_t* PluginFolderName = L"Plugin";
    static constexpr const wchar_t* UpdateSuffix = L".update";
    // Packages are unpacked into "plg_" and this many random characters in the temporary folder.
    static constexpr int ExtractionFolderRandomLength = 4;
    // The key of the add-on's configuration that allows untested plug-in downloads.
    static constexpr const char* DownloadUntestedKey = "download_untested_plugins";
    // Held while a plug-in that was missing at its launcher's start is downloaded and
    // installed: another call of any add-on for a missing plug-in waits, then finds it there.
    static constexpr const char* InstallMutexName = "Global_Korvex.Plugin.Install";

    // Registers the route "plugin/(PluginName)" on the add-on and starts the start-up
    // work (scan of both folders, pending updates) on a thread of its own.
    PluginManager(AddonBase* addon, bool downloadUntested);
    // Waits for the start-up work, ends every launcher and removes the routes.
    ~PluginManager() override;
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Ends the start-up work at once, waits for its thread and refuses later runs and
    // restarts: that work asks the add-on's overrides (the plug-in server, the add-on's
    // name), so it ends before a derived add-on's own part goes.
    void EndStartupWork();

    // "plugin": every plug-in's status; "plugin/NAME": GET its status (404 when unknown),
    // POST runs the body as a request (200 with the answer, whatever it says).
    void HandleRequest(HTTPRequest& request) override;

    // Runs a request (JSON text) and returns the answer (JSON text). A plug-in the table
    // does not know is started by its bare name. With the server fallback, a failed run
    // is sent to the plug-in server once the update check has answered.
    std::string ExecutePlugin(const std::wstring& name, const std::string& request, bool serverFallback);
    // The same with values; an answer that does not parse becomes
    // {"error":"Failed to parse response data","response":TEXT}.
    void ExecutePlugin(const std::wstring& name, const Json::Value& request, Json::Value& response);
    // Runs one request in a launcher of its own for the shared folder's plug-in of that
    // name, with no manager; the launcher ends when the call returns.
    static std::string ExecutePluginStandalone(AddonIdentification& identification, const std::wstring& name,
                                               const std::string& request);
    static void ExecutePluginStandalone(AddonIdentification& identification, const std::wstring& name,
                                        const Json::Value& request, Json::Value& response);

    // Runs the start-up work again, on the start-up thread: a running one is asked to stop
    // (its wait for the update lock and its requests to the plug-in server end at once) and
    // the new one begins when it has ended. Returns at once; requests that come from now on
    // wait for the new work, but for no later one (a later restart cuts it short).
    void RestartStartupThread();

    // What became of a plug-in package the browser downloaded.
    enum class PackageOutcome
    {
        Installed,
        NotAPackage,  // no archive with one plug-in library at its top level
        Declined,     // the user did not want it
        NotInstalled, // its library failed the check, was older than the installed one or stayed locked
    };
    // A plug-in package the browser downloaded: the user is asked first (a page of any site
    // may start such a download, and a plug-in runs as the user), then it is installed as
    // the plug-in server's packages are (its library checked, never over a newer one,
    // launchers holding the old library ended). The file is removed in any case; name
    // receives the plug-in's name.
    PackageOutcome InstallDownloadedPackage(const std::wstring& package, std::wstring& name);

    // The folder the user's plug-ins are installed and updated into, without a trailing
    // separator: for the administrator, the machine-wide one (GetMachinePluginDirectory); for
    // any other user, "Plugin" in the user's own data folder (UserDataFolder::OwnData), made
    // (0700) when missing. The machine-wide folder is every user's by its name: a plug-in
    // runs as whoever loads it, so another user's never loads. Empty when none can be had.
    static std::wstring GetPluginDirectory();
    // The machine-wide plug-in folder, "Plugin" in the product folder: read when the
    // administrator made it (or the user) and nobody else may write it (an administrator's
    // installation), made (0755) by the administrator only.
    static std::wstring GetMachinePluginDirectory();
    // The folders a scan takes plug-ins from after the library's own, in order, as walked:
    // the machine-wide one when it passes the rule for reading, then the user's own
    // (GetPluginDirectory) when it is another.
    static std::vector<std::wstring> PluginFolders();
    // The plug-in name of a library path: the file name without a leading "Plugin_",
    // cut before its last ".".
    static std::wstring PluginNameFromPath(const std::wstring& path);
    // Whether a path names a plug-in candidate: holds "Plugin_", does not end in ".log"
    // or ".zip".
    static bool IsPluginFileCandidate(const std::wstring& path);
    // The launcher's raw output made into the answer: the console text before the
    // separator goes into the member "console" at the end of the object. Throws
    // std::out_of_range "invalid string position" for a block without "}".
    static void ReadLauncherBlocks(std::string& output, bool consoleTruncated = false);
    // The status object of a record.
    static void WritePluginStatus(const PluginModule& record, Json::Value& status);

    // How long a new launcher may stay silent (tests shorten it).
    void SetLauncherStartTimeoutMs(int timeoutMs) { m_launcherStartTimeoutMs = timeoutMs; }
    void SetCallTimeoutMs(int timeoutMs) { m_callTimeoutMs = timeoutMs; }
    // Ends every launcher (with what its plug-in forked) and the start-up work, and refuses
    // later runs: runs in progress, and requests waiting for the start-up work, are
    // answered at once. The add-on calls it before its server stops.
    void EndLaunchers();

private:
    friend class PluginManagerTestAccess;

    // How launchers are started: for which add-on, with which limits, on which thread.
    struct LaunchContext
    {
        AddonIdentification& identification;
        bool downloadUntested;
        int startTimeoutMs;
        int callTimeoutMs;
        ProcessStarter* starter;           // starts the launcher (null: the calling thread)
        const std::atomic<bool>* stopping; // ends the waits at once (null: nothing does)
    };
    LaunchContext Context();

    static void StartupThreadProc(void* manager);
    // Under m_startupLock: starts the start-up thread, whose work begins at once.
    void StartStartupThread();
    // Ends the start-up work at once and refuses later runs and restarts.
    void StopStartupWork();
    // The start-up thread's loop: the work, then again as long as restarts ask for it.
    void RunStartupWork();
    void Init();
    // Sends every plug-in's status to the plug-in server's check list and downloads the
    // updates it offers; sets the up-to-date gate once the server answered.
    void DoCheckForPluginUpdates();
    // The same with every failure logged as one error line.
    void CheckForPluginUpdatesQuietly();
    // Waits (at most UpdateLockWaitMs) for the update lock; false when not taken.
    bool LockForUpdates();
    // Scans both folders into a new table, which replaces the old one once the scan is whole.
    void ScanPlugins();
    // Completes (newer) or drops a plug-in's pending update.
    static void FinishPendingUpdate(PluginModule& record);
    void RegisterPluginRoute(const std::wstring& name);
    static bool CheckPlugin(const std::wstring& path, PluginModule& record);
    // Takes a pending update of the plug-in first; a launcher whose plug-in is missing gets
    // it installed once (mayDownload: by another call meanwhile, or downloaded now) and
    // starts again.
    static void StartLauncher(PluginModule& record, const LaunchContext& context, bool mayDownload = true);
    // The pending update left beside the plug-in, taken under the update lock.
    static void TakePendingUpdate(PluginModule& record, const LaunchContext& context);
    // The plug-in missing at its launcher's start, once no other call installs it: the one
    // installed meanwhile, or downloaded now. True when it is there.
    static bool InstallMissing(PluginModule& record, const LaunchContext& context);
    // A request with its relaunches; code is the last exchange's code, also when an
    // exception comes.
    static void RunWithRelaunch(PluginModule& record, const LaunchContext& context, const std::string& request,
                                std::string& answer, bool log, int& code);
    // Waits at most the call's time limit for the record's lock; false when it stayed
    // taken, the manager stops or the stop (when given) came.
    bool LockRecord(std::unique_lock<std::timed_mutex>& lock, const StartupStop* stop = nullptr);
    bool ExecuteOnServer(const std::wstring& name, const std::string& request, std::string& answer);
    // Waits for the start-up work that was under way or asked for when the call came (one
    // run at most: later restarts are not waited for), then takes the table's lock.
    std::unique_lock<std::mutex> LockTableAfterStartup();

    std::map<std::wstring, std::shared_ptr<PluginModule>> m_plugins;
    AddonBase* m_addon;
    // Starts every launcher of the table: a launcher ends with the thread that started it,
    // and this one lives as long as the manager (a server worker ends when idle).
    std::unique_ptr<ProcessStarter> m_launcherStarter;
    // Guards the start-up thread, its restarts and its runs' counts, never held across the
    // work: a restart returns at once.
    std::mutex m_startupLock;
    std::unique_ptr<MTUtils::Thread> m_startupThread;
    // The start-up thread runs the work (or is about to), and another round was asked for.
    bool m_startupRunning = false;
    bool m_restartRequested = false;
    // A run was asked for and has not begun yet.
    bool m_startupPending = false;
    // Runs begun and ended so far; signalled under m_startupLock when either changes and when
    // the manager stops.
    uint64_t m_runsBegun = 0;
    uint64_t m_runsEnded = 0;
    std::condition_variable m_startupChanged;
    // Ends the running work early: a restart or the manager's end.
    std::unique_ptr<StartupStop> m_startupStop;
    // Guards the table and the creation of records, held only while they are read or
    // changed (the start-up work builds its table apart and puts it in place at once).
    std::mutex m_lock;
    std::unique_ptr<NamedMutex> m_updateMutex;
    // Set by the update check, read by every run.
    std::atomic<bool> m_updatesChecked{false};
    // The manager is being deleted: runs are refused and the start-up work ends.
    std::atomic<bool> m_stopping{false};
    const bool m_downloadUntested;
    std::atomic<int> m_launcherStartTimeoutMs{DefaultLauncherStartTimeoutMs};
    std::atomic<int> m_callTimeoutMs{DefaultCallTimeoutMs};
};
