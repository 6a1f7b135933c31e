#pragma once
// The add-on object through which a host's add-on module drives the library. It is at
// once the local web server of the web user interface, the keeper of its access tokens,
// the runner of host calls on the host's main thread (through a queue carried by a
// message-only window), the credentials provider of the HTTP client, the handler of the
// native progress window and the source of the add-on's identification. A host module
// derives from it, constructs it on its main thread, calls InitAddon and InitServer, and
// deletes it at the end; its main loop waits on GetMessageWindowDescriptor and calls
// DispatchWindowMessages.

#include "Addon/AddonCommand.h"
#include "Addon/AddonIdentification.h"
#include "KXExport.h"
#include "KXVersion.h"
#include "LatencyHistogram.h"
#include "MTUtils.h"
#include "Network/HTTPServer.h"
#include "Network/NetAddress.h"
#include "Network/WebAuthenticator.h"
#include "NonCopyable.h"
#include "text/LocalizedStringCode.h"
#include "ui/CProgressWindowBase.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <json/value.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AttributeHandlerBase;
class CAddOnLogic;
class CustomDataHandler;
class ElementHandlerBase;
class FileHandler;
class MKXProgressListener;
class MessageWindow;
class MProjectItemsVersionListener;
class PeriodicDataChecker;
class PluginManager;
class ProgressOperation;
class StatusHandlerBase;
class UndoableOperation;
class VersionedItemsHandler;
struct TProjectItem;
struct TProjectItemUpdate;

namespace Network
{
class ConnectionStop;
}

class KX_EXPORT AddonBase : public HTTPServer,
                            public WebAuthenticator,
                            public ProgressWindowHandler,
                            public AddonIdentification,
                            public NonCopyable
{
public:
    // Codes of the main-thread queue. Codes the base does not handle go to
    // HandleCustomUserMessage.
    enum UserMessage : int
    {
        MessageProcessDirectory = 1,
        MessageCredentials = 2,
        MessageProcessCompleted = 5,
        MessageNone = 7,
        MessageProgressWindow = 10,
        MessageRequest = 12,
        MessageBrowserToFront = 13,
        MessageCollectItems = 14,
        MessageFetchItemsDetails = 15,
        MessageNotifyNewItemsVersions = 16,
        MessageExportRRFFile = 20, // left to HandleCustomUserMessage
        MessagePerformUndoable = 21,
    };

    // The data of MessageProcessDirectory: the arguments of ProcessFilesOfDirectory.
    struct ProcessDirectoryRecord
    {
        const std::wstring* directory;
        std::wstring* resultText;
        MKXProgressListener* listener;
    };

    // Results of a queued message with a fixed meaning.
    static constexpr int ResultPending = -741561;
    static constexpr int ResultStopping = -741562; // the add-on is stopping: the message did not run
    static constexpr int ResultFailed = -10;       // running the message threw
    static constexpr int ResultUnhandled = -100000;

    // The word parameter of the window message that runs one queued record.
    static constexpr uintptr_t QueueMessageParameter = 74561;
    // Window class and window name when no brand is given.
    static constexpr const char* DefaultWindowClassName = "Korvex CEF";
    // The server name until the host's details are known.
    static constexpr const char* DefaultServerName = "Korvex Tools Addon Web API";
    // Header carrying the access token of every request.
    static constexpr const char* AccessTokenHeader = "X-Korvex-Access-Token";
    // The path only the browser process may use.
    static constexpr const wchar_t* BrowserPath = L"cef";
    // Characters of a browser token, drawn from 0-9, a-z, A-Z.
    static constexpr int BrowserTokenLength = 48;
    // Refused tokens remembered at most: any peer may present any number of them.
    static constexpr size_t MaxRefusedTokenRecords = 1024;
    // A presented token longer than the add-on's own tokens is none of them: refused
    // without being recorded.
    static constexpr size_t MaxPresentedTokenLength = BrowserTokenLength;
    // Pause after a result when a sender asks for one.
    static constexpr int PauseAfterResultMs = 500;
    // The status text of the 503 answers of a stopping add-on (requests it will not run, or
    // that wait for the host when it goes).
    static constexpr const char* StoppingText = "The add-on is stopping";

    AddonBase(bool runHostCallsOnMainThread, bool runFileOperationsOnMainThread, int itemCheckPeriodSeconds,
              const KXVersion& version);
    // Stops the queue, then the server, deletes the handlers and the progress window.
    ~AddonBase() override;

    // ---- Access tokens --------------------------------------------------------------
    // Admits or refuses the request by its token (OPTIONS pass unchecked); refused
    // requests are answered 403 "Access forbidden" with no body.
    void ReceivedRequest(HTTPRequest& request) override;
    // A new token for the browser process; the browser tokens made before stop working.
    std::string GenerateCEFAccessToken();
    // In test mode requests without a known token are admitted, except on "cef".
    void SetTestMode(bool testMode);
    bool IsTestMode() const;

    // ---- Main-thread queue ----------------------------------------------------------
    // Routes flagged to run on the main thread go through HandleRequestInMainThread.
    bool FilterRequest(MHTTPRequestHandler& handler, const URI& uri, HTTPRequest& request) override;
    // True when the request ran on the main thread through the queue (the caller must
    // not run it again); false when the caller runs the handler itself. Called on the
    // main thread without force it throws, as it would wait for itself. A request of the
    // handler's own route runs with the handler the route has when the main thread takes
    // it (a host may swap it meanwhile); where the route is gone, with the handler given.
    bool HandleRequestInMainThread(MHTTPRequestHandler& handler, HTTPRequest& request, bool force);
    // Runs one queued record; false when nothing was queued. Records run in the order they
    // were queued. The steps requests left for later wait apart (with the first steps of
    // requests to a handler whose last request left steps): what was queued when a step
    // ended runs before the next step, so new work waits for one step at most, and steps
    // still take their turns while records keep coming.
    bool HandleMessageQueue();
    // How long the main thread ran the requests workers handed it (the queue's own timing).
    struct MainThreadTiming
    {
        uint64_t requests = 0;
        // Runs on the main thread: a request's first step and each step it left for later.
        uint64_t steps = 0;
        uint64_t totalMicroseconds = 0;
        // The longest single step.
        uint64_t longestMicroseconds = 0;
        // The hand-off of every record a sender waited for, a request's later steps aside:
        // from queuing it to the sender running again with its result.
        LatencyHistogram roundTrip;
        // From queuing until the main thread takes it: records, and steps (a request's later
        // steps, and first steps queued with them).
        LatencyHistogram recordWait;
        LatencyHistogram stepWait;
        // How long the main thread ran them: records, and requests' later steps.
        LatencyHistogram recordHold;
        LatencyHistogram stepHold;
        // What waits at the moment of reading.
        size_t queuedRecords = 0;
        size_t queuedSteps = 0;
    };
    MainThreadTiming GetMainThreadTiming() const;
    // The host's main loop: the descriptor is readable while window messages wait, and
    // DispatchWindowMessages runs them on the calling (main) thread; how many ran.
    int GetMessageWindowDescriptor() const;
    int DispatchWindowMessages();

    bool IsCurrentThreadMain() const;
    void* GetMainWindowHandle() const { return m_mainWindow; }
    // Whether the host's main window is the active window.
    bool IsProjectFocused() const;
    // Whether the browser window is running and shown.
    bool IsAddonRunning() const;
    // Whether the host's main window had the foreground last (process-wide).
    static bool IsHostInForeground();

    // ---- Operations, messages to the user -------------------------------------------
    // Takes ownership. Runs it at once on the main thread; from another thread it queues
    // it there and waits until it has run (an operation may answer a request its caller
    // holds), deleting it unperformed when the add-on stops first. A host that overrides
    // this to run the operation as its own undo step must likewise have performed and
    // deleted it before returning.
    virtual void ExecuteUndoableOperation(UndoableOperation* operation);
    virtual bool ShowApproval(const std::wstring& message, const std::wstring& caption);
    bool ShowApproval(const std::wstring& message, LocalizedStringCode caption);
    virtual void ShowAlert(const std::wstring& message, const std::wstring& caption);
    void ShowAlert(const std::wstring& message, LocalizedStringCode caption);
    virtual void ShowWarning(const std::wstring& message);
    // Called when the browser process ends: a stored update is handed to the updater.
    virtual void AddonFinished();
    // Opens a connection to the address through the default socket factory (this add-on
    // answering for credentials) and leaves it in the factory's pool for 10 s. Throws
    // when the address is not one or cannot be reached.
    void TestNetworkConnectivity(const std::string& url);
    // Carries a progress window's command out on the main thread.
    bool HandleProgressWindowCommand(CProgressWindowBase& window, Command command) override;
    // The end of a file-processing run: OnProcessCompleted on the main thread.
    void ProcessCompleted();
    // ---- Folders of files for the host ----------------------------------------------
    // Converts the folder's cadastral VFK files into drawings (FilePreprocessor); true.
    virtual bool PreprocessDirectory(const std::wstring& folder);
    // The host's processing of the folder (DoProcessFilesOfDirectory): its verdict, with
    // its text for the user in resultText. With the run-file-operations-on-main-thread
    // flag a call from another thread runs it on the main thread and waits; false when
    // the add-on stops first.
    bool ProcessFilesOfDirectory(const std::wstring& folder, std::wstring& resultText,
                                 MKXProgressListener* listener);
    // Queues the host's processing of a copy of the folder and then the end of the
    // processing run for the main thread, and returns false at once. The host's text
    // lands in the add-on's own copy; the listener must outlive the run.
    bool ProcessFilesOfDirectoryDebug(const std::wstring& folder, std::wstring& resultText,
                                      MKXProgressListener* listener);
    // The host's export (DoRavelcourtExportRRFFile). With the run-file-operations-on-
    // main-thread flag a call from another thread sends MessageExportRRFFile, which the
    // host handles in HandleCustomUserMessage; true when that answers 1.
    bool RavelcourtExportRRFFile();

    // Called by the foreground hook when another program's window comes forward.
    void ProjectLostFocus();
    // Makes the listener the add-on's item-version listener (null: none) and, with a
    // listener, forces an item-version check unless one ended within a quarter of an
    // hour; the first call makes the checker. Null forgets a forced check not yet begun.
    // The foreground hook calls it with the add-on's own listener when the host's main
    // window comes forward.
    void CheckForNewItemsVersion(MProjectItemsVersionListener* listener);
    // Decorates the IFC file the host has just exported at source and writes it, with
    // the material report, into a ZIP archive beside it (IfcExport::DecorateExportArchive);
    // deleteSource removes the source once the archive is in place. Returns the archive's
    // file name. Needs the element and attribute handlers.
    std::wstring DecorateIfcExport(const std::wstring& source, const std::wstring& title, bool deleteSource);

    // ---- Identification -------------------------------------------------------------
    std::wstring GetAddonName() override;
    std::string GetPluginServerUrl() override;
    std::string GetBrandGuid() override;
    std::wstring GetSoftware() override;
    std::wstring GetBuildType() override;
    std::wstring GetAddOnVersion() const;
    std::string GetAddonAssembmlyDate() const;
    std::wstring GetApplicationVersion() const;
    // The maker's server, ending with "/" (empty when none is known).
    std::string GetServerUrl() const;
    const std::string& GetAddonId() const { return m_addonId; }
    // The host's application version changed: the add-on's description is fetched anew
    // and the server name follows it.
    void SetSoftwareVersion(const std::wstring& version);

    // The handlers of the status, attribute and custom-data routes (null until made).
    StatusHandlerBase* GetStatusHandler() const { return m_statusHandler.get(); }
    AttributeHandlerBase* GetAttributeHandler() const { return m_attributeHandler.get(); }
    CustomDataHandler* GetCustomDataHandler() const { return m_customDataHandler.get(); }
    // The browser process's controller; null before InitAddon.
    CAddOnLogic* GetAddOnLogic() const { return m_addOnLogic.get(); }
    ElementHandlerBase* GetElementHandler() const { return m_elementHandler.get(); }
    // The plug-in manager (null until InitAddon).
    PluginManager* GetPluginManager() const { return m_pluginManager.get(); }
    // The handler of the file routes, once InitServer made it (its limits are set there).
    FileHandler* GetFileHandler() const { return m_fileHandler; }

    // ---- Plug-ins -------------------------------------------------------------------
    // Runs a request (JSON text) in the named plug-in's launcher; when the run fails and
    // the plug-in server has answered the update check, the server runs it. Returns the
    // answer (JSON text). Throws std::logic_error before InitAddon.
    std::string ExecutePlugin(const std::wstring& name, const std::string& request);
    // The same with values; an answer that does not parse comes back as
    // {"error":"Failed to parse response data","response":TEXT}.
    void ExecutePlugin(const std::wstring& name, const Json::Value& request, Json::Value& answer);

    // The window that long operations report to, or null when there is none. Not owned.
    CProgressWindowBase* GetCurrentProgressWindow() const { return m_currentProgressWindow; }
    void SetCurrentProgressWindow(CProgressWindowBase* window) { m_currentProgressWindow = window; }

    // Releases every waiting sender with ResultStopping and refuses further messages; ends
    // the plug-in start-up work and waits for it.
    void StopConcurrentServices();

    // ---- Deletion while in use (a managed host's delete) ----------------------------
    // A thread inside the add-on: a host's call of one of the add-on's entries (Host), or
    // the library's own work (Library: a request's handler, a call into the host made on a
    // thread of the library). Scopes nest and may be opened from any thread.
    enum class UseKind
    {
        Host,
        Library,
    };
    class KX_EXPORT UseScope
    {
    public:
        UseScope(AddonBase& addon, UseKind kind);
        // The last one out of an add-on whose deletion waits deletes it: a Host scope at
        // once, on its thread (the host's call returns next); a Library scope on a thread
        // of its own, which waits for the library's threads (this one among them), except
        // on the add-on's main thread, whose next Host scope does it.
        ~UseScope();
        UseScope(const UseScope&) = delete;
        UseScope& operator=(const UseScope&) = delete;

    private:
        AddonBase& m_addon;
        const UseKind m_kind;
    };
    enum class DeleteRequest
    {
        Now,          // nothing uses the add-on: the caller deletes it now
        Deferred,     // in use: the last one out deletes it (UseScope)
        AlreadyGoing, // asked before: nothing to do
    };
    // A host asks to delete the add-on (with new made, the whole object). While a thread is
    // inside it (such as a callback into the host on its main thread, with a worker waiting
    // for that thread) a deletion now would wait for threads that wait for the one deleting:
    // the add-on then stops taking work at once (queued work and new requests are answered
    // 503 StoppingText, waits for the host end as withdrawn) and is deleted once the last
    // thread has left it.
    DeleteRequest RequestDeletion();
    const char* GetStoppingText() const override { return StoppingText; }
    // Whom the add-on's records for the host are made for (CompletableBase::OwnerScope).
    uint64_t GetCompletionOwner() const { return m_completionOwner; }
    // Everything of the library that runs beside the host ends, the server and its workers
    // last: after it no thread of the library calls the add-on's overrides. The destructor
    // does it; a derived add-on whose overrides use its own members does it first in its
    // own destructor, before they go. Once is enough; later calls change nothing.
    void StopServices();

    // ---- Commands and host events (on the host's main thread, after InitAddon) -------
    // Opens the command's tool page in the browser (its launch result, 0 once opened);
    // CommandReloadConfig queues the browser's settings reload and CommandRestartPlugins
    // restarts the plug-in manager's start-up work (0); CommandNone gives -1. A command
    // outside the table opens the empty path. Throws std::logic_error before InitAddon.
    int ExecuteAddonCommand(Korvec::AddonCommand command);
    // Opens the tool page of that path (or whole address).
    int ExecuteAddonCustomCommand(const std::string& toolPath);
    // Brings the browser window to the front, through the main thread's queue.
    void ShowCefWindow();
    // Ends a running browser.
    void CloseCefWindow();
    // Each makes the status pieces it touches stale and wakes the long polls.
    void ProjectOpened();
    void ProjectClosed();
    void ProjectGainedFocus();
    void ProjectSettingsChanged(bool changed);
    void SelectionChanged(const void* selection);

    // ---- Item-version checks --------------------------------------------------------
    // The listener's operations, run on the main thread when the add-on runs host calls
    // there (the caller waits); a failure there, or no listener, empties the list.
    void CollectProjectItems(std::vector<TProjectItem>& items);
    void FetchItemsDetails(std::vector<TProjectItemUpdate>& items);
    void NotifyNewItemsVersions(std::vector<TProjectItemUpdate>& items);
    // The clock of the checks, in microseconds (tests; before the first check).
    void SetItemsCheckClock(int64_t (*clock)()) { m_itemsCheckClock = clock; }
    // Null until made (ProjectOpened, CheckForNewItemsVersion).
    PeriodicDataChecker* GetPeriodicDataChecker() const { return m_dataChecker.get(); }
    VersionedItemsHandler* GetVersionedItemsHandler() const { return m_versionedItemsHandler.get(); }

protected:
    // The add-on's waits for the host end with its server's stop: the records made for it
    // are withdrawn (and every one made until the stop is over), so that no worker waits
    // for a host that will not answer before the stop ends.
    void OnStopping() override;
    void OnStopped() override;
    // Requests being handled count as uses of the add-on.
    void OnHandlerEntered() override;
    void OnHandlerLeft() override;
    // Once, on the host's main thread: records it as the main thread, creates the
    // message-only window, the routes "cef" and "plugin", the progress window, and
    // watches the foreground window. Throws KXException "Failed to initialize handler
    // window" with the system's error number when the window cannot be made.
    void InitAddon(void* mainWindow, const char* software, const char* brand, const char* serverAddress,
                   bool hideOnClose);
    // Once, after InitAddon: starts the server on the loopback interface (a certificate
    // of length 0 means plain HTTP) and registers the host's additional handlers.
    void InitServer(int firstPort, int portRange, const void* certificate, int certificateLength,
                    const void* key, int keyLength);
    // The server name from the add-on's description: "NAME VERSION - SERVER", followed by
    // " SERVER_VERSION" and " SERVER_LANGUAGE" when the host gives them.
    void InitServerInfo();

    // Queues a record and waits for its result (never on the main thread). taken, when
    // given, tells whether the main thread took the record to run it.
    int SendMainThreadMessage(UserMessage code, int value, void* data, bool pauseAfterResult,
                              bool* taken = nullptr);
    // Queues a record without waiting.
    void PostUserMessage(UserMessage code, int value, void* data);
    // Ends the browser process's side (which calls AddonFinished) while a derived add-on
    // still answers for its overrides; only once the server has stopped.
    void EndBrowserLogic();
    // The base's dispatcher of queued records.
    int HandleUserMessage(UserMessage code, int value, void* data);

    // Host hooks.
    virtual void OnBeforeBrowserStart() = 0;
    virtual void OnProcessCompleted() = 0;
    // The host processes the folder's files: its verdict, and a text for the user.
    virtual bool DoProcessFilesOfDirectory(const std::wstring& folder, std::wstring& resultText,
                                           MKXProgressListener* listener) = 0;
    virtual bool DoRavelcourtExportRRFFile() = 0;
    // May append handlers, which the add-on then owns and deletes.
    virtual void InitAdditionalHandlers(std::vector<MHTTPRequestHandler*>& handlers) = 0;
    // The progress window of long operations; the add-on owns it.
    virtual CProgressWindowBase* CreateProgressWindow(void* mainWindow) = 0;
    // Queue codes the base does not handle; the result goes to the sender.
    virtual int HandleCustomUserMessage(UserMessage code, int value, void* data);
    // The route handlers a host may replace; the add-on owns what they return. The
    // status handler is made by InitAddon, the others by InitServer.
    virtual StatusHandlerBase* InitStatusHandler();
    // Null: no attribute routes.
    virtual AttributeHandlerBase* InitAttributeHandler();
    // Null: no element routes.
    virtual ElementHandlerBase* InitElementHandler();
    virtual CustomDataHandler* InitCustomDataHandler(const std::string& addonId);
    // Asks the user for a name and password for a server or proxy (the message says
    // which); true when they were given. Runs on the main thread.
    virtual bool DoGetCredentialsForRealm(const std::wstring& message, TLastError lastError, std::wstring& user,
                                          std::wstring& password);

    // Hides the progress window, when there is one.
    void HideProgressWindow();

private:
    // It calls OnBeforeBrowserStart before it starts the browser process.
    friend class CAddOnLogic;
    // Keeps the add-on's current progress operation under the add-on lock.
    friend class ProgressOperation;
    // Brings the browser window forward after a failed file operation.
    friend class FileHandler;
    // Tests see when the deletions handed to threads of their own are over.
    friend class AddonBaseTestAccess;

    using TokenDigest = std::array<unsigned char, 32>;
    static TokenDigest DigestOfToken(const std::string& token);
    // The decision on a token before the request's target is looked at.
    enum class TokenVerdict
    {
        Refused,
        Admitted,
        AdmittedOffBrowserPath, // admitted unless the path is the browser's
    };
    TokenVerdict CheckToken(const std::string& token, const Network::NetAddress& peer);

    // One access-token record; see ReceivedRequest.
    struct TokenRecord
    {
        enum Mode : int
        {
            BoundPeerOnly = 0,
            AnyPeer = 1,
            RefusedFromBoundPeer = 2,
            AlwaysRefused = 3,
        };
        // The token's SHA-256: a record costs the same whatever a peer presented, and
        // the table keeps no token in the clear.
        TokenDigest digest{};
        Network::NetAddress peer; // invalid for browser tokens
        int mode = AnyPeer;
        bool browserToken = false;
        bool active = true;
        bool madeInTestMode = false; // admits only while test mode is on
    };

    // What a sender waits on; its thread's own, kept alive by the records that name it.
    struct Waiter;

    struct QueueRecord
    {
        UserMessage code;
        void* data;
        int value;
        int* result; // null for posted notifications
        bool* taken; // set when the main thread takes the record (may be null)
        // The waiting sender's own wake-up: a result wakes its sender only, not every
        // sender waiting (null for posted notifications).
        std::shared_ptr<Waiter> wake;
        uint64_t sequence = 0; // records: how many were queued before
        int64_t queuedAt = 0;  // steady clock, nanoseconds
    };
    // Which of the two queues a record goes to.
    enum class Lane
    {
        Record,
        LaterStep, // a step a request left for later
        // A request's first step: a record, or a later step when the last request of its
        // handler left steps (it is most likely long too).
        FirstStep,
    };

    bool GetCredentialsForRealm(const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                TLastError lastError, std::wstring& user, std::wstring& password) override;
    int RunQueueRecord(const QueueRecord& record, bool logInfo);
    // Remembers whether the handler's last request left steps for later.
    void NoteRequestSteps(const MHTTPRequestHandler& handler, bool leftSteps);
    // Queues a record and waits for its result, as SendMainThreadMessage.
    int SendToMainThread(Lane lane, UserMessage code, int value, void* data, bool pauseAfterResult, bool* taken);
    // Under the add-on lock: queues the record and posts its window message.
    void Enqueue(QueueRecord&& record, Lane lane);
    // Under the add-on lock: takes the record to run next; false when none waits.
    bool TakeNext(QueueRecord& record, Lane& lane);
    void RunProgressWindowCommand(CProgressWindowBase& window, Command command);
    void ArchiveLogFiles();
    // StopConcurrentServices without the wait for the plug-in start-up work: what stops at
    // once, from any thread.
    void StopQueue();
    void EnterUse();
    void LeaveUse(UseKind kind);
    // The process's temporary folder, shared by its add-ons (a host may load several, and a
    // reload starts the next while the last still ends): an add-on counts itself in before
    // it makes anything there; it empties the folder at its start only when no other add-on
    // uses it, and the last one out empties it as it leaves. Count and clear are one step
    // under one lock, so an add-on that ends late never clears what a newer one made.
    void JoinTempFolder();
    void ClearTempFolderIfAlone();
    void LeaveTempFolder();
    void DestroyMessageWindow();
    void ResetProcessingState();
    static bool korvexNewWndProc(unsigned int message, uintptr_t wParam, intptr_t lParam);
    static void OnForegroundChanged(int event, void* window, int64_t processId);
    // The status handler's "addon" piece, when there is one and its fetch succeeded.
    bool CopyAddonInfo(Json::Value& info) const;
    // Makes the status pieces stale and wakes the long polls (nothing without a status handler).
    void MarkStatusChanged(std::initializer_list<const char*> keys);
    CAddOnLogic& RequireAddOnLogic(const char* operation) const;

    std::string m_windowClassName;
    int m_foregroundHook = 0; // 0 until InitAddon installs it
    // Counted among the process's add-ons that use its temporary folder (from InitAddon).
    bool m_usesTempFolder = false;
    std::atomic<uint64_t> m_mainThreadId;
    void* m_mainWindow = nullptr;
    std::atomic<bool> m_testMode{false};
    std::string m_addonId;
    std::string m_serverAddress;
    std::vector<TokenRecord> m_tokens;
    size_t m_refusedTokenRecords = 0;
    std::vector<MHTTPRequestHandler*> m_ownedHandlers;
    // One of the owned handlers.
    FileHandler* m_fileHandler = nullptr;
    std::unique_ptr<StatusHandlerBase> m_statusHandler;
    std::unique_ptr<AttributeHandlerBase> m_attributeHandler;
    std::unique_ptr<CustomDataHandler> m_customDataHandler;
    std::unique_ptr<ElementHandlerBase> m_elementHandler;
    std::unique_ptr<PluginManager> m_pluginManager;
    const bool m_runHostCallsOnMainThread;
    const bool m_runFileOperationsOnMainThread;
    const int m_itemCheckPeriodSeconds;
    std::unique_ptr<CProgressWindowBase> m_progressWindow;
    std::deque<QueueRecord> m_queue;
    // Steps requests left for later.
    std::deque<QueueRecord> m_laterSteps;
    // Records queued so far, and how many of them run before the next later step (none
    // set while no step waited since the last one ran).
    uint64_t m_recordsQueued = 0;
    static constexpr uint64_t NoStepBoundary = UINT64_MAX;
    uint64_t m_recordsBeforeNextStep = NoStepBoundary;
    // The handlers whose last request left steps for later.
    std::vector<const MHTTPRequestHandler*> m_handlersLeavingSteps;
    // Result slots of the records the main thread is running (nested when a record
    // dispatches window messages itself).
    std::vector<int*> m_runningSlots;
    MainThreadTiming m_mainThreadTiming;
    bool m_stopping = false;
    // The connectivity checks under way, which the add-on's stop ends at once.
    class ConnectivityCheck;
    std::mutex m_connectivityLock;
    std::vector<Network::ConnectionStop*> m_connectivityChecks;
    bool m_connectivityStopped = false;
    // Guards the queue, the stopping flag, the result slots, the timing and the token table.
    mutable MTUtils::Mutex m_lock;
    // Threads inside the add-on (UseScope, handlers) and whether a deletion waits for them.
    enum class Life
    {
        Alive,
        DeletionPending,
        Deleting,
    };
    std::mutex m_useLock;
    int m_users = 0;
    std::atomic<Life> m_life{Life::Alive};
    // Deletions running on threads of their own (process-wide).
    static std::atomic<int> s_deletionsUnderWay;
    std::unique_ptr<MessageWindow> m_messageWindow;
    std::unique_ptr<CAddOnLogic> m_addOnLogic;
    // Reset at the end of each file-processing run.
    int32_t m_processedCount = 0;
    const KXVersion m_version;
    // Whom the add-on's records for the host are made for (CompletableBase::OwnerScope).
    const uint64_t m_completionOwner;
    double m_processingBox[6];
    void* m_lastProcessed = nullptr;
    // The arguments of the last ProcessFilesOfDirectoryDebug, kept for its queued run.
    std::wstring m_debugDirectory;
    std::wstring m_debugResultText;
    ProcessDirectoryRecord m_debugRecord{nullptr, nullptr, nullptr};
    // Set on the host's main thread, read by the worker threads of long operations.
    std::atomic<CProgressWindowBase*> m_currentProgressWindow{nullptr};
    // The one progress operation of the moment (under m_lock).
    ProgressOperation* m_currentProgressOperation = nullptr;
    // Set on the main thread, read by the checker's thread.
    std::atomic<MProjectItemsVersionListener*> m_itemsVersionListener{nullptr};
    std::unique_ptr<VersionedItemsHandler> m_versionedItemsHandler;
    std::unique_ptr<PeriodicDataChecker> m_dataChecker;
    int64_t (*m_itemsCheckClock)() = nullptr;
};
