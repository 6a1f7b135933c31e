#include "Addon/AddonBase.h"
#include "AssetsFolder.h"

#include "Addon/AddOnLogic.h"
#include "Addon/AttributeHandlerBase.h"
#include "Addon/CompletableBase.h"
#include "Addon/CustomDataHandler.h"
#include "Addon/ElementHandlerBase.h"
#include "Addon/FileHandler.h"
#include "Addon/FilePreprocessor.h"
#include "Addon/KorvexUpdater.h"
#include "Addon/PeriodicDataChecker.h"
#include "Addon/PluginManager.h"
#include "Addon/StatusHandlerBase.h"
#include "Addon/UndoableOperation.h"
#include "Addon/VersionedItemsHandler.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "Network/ConnectionStop.h"
#include "Network/HTTPDispatcher.h"
#include "Network/HTTPRequest.h"
#include "Network/HandlerCalls.h"
#include "Network/SocketFactory.h"
#include "Network/URI.h"
#include "Signing/SignerRunStop.h"
#include "Signing/SignerTaskFolder.h"
#include "crypto/Sha.h"
#include "ifc/IfcExport.h"
#include "platform/CrashHandler.h"
#include "platform/FileSystem.h"
#include "platform/MessageWindow.h"
#include "platform/WindowSystem.h"
#include "text/LocalizationManager.h"
#include "ui/NativeInputWindow.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <json/value.h>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace
{
// The foreground hook's events reach the main thread as this window message (WM_APP).
constexpr unsigned int ForegroundEventMessage = 0x8000;
// The event the hook listens to (EVENT_SYSTEM_FOREGROUND).
constexpr int EventSystemForeground = 3;
// How long the connection of a connectivity test stays in the pool for the next request.
constexpr int ConnectivityKeepAliveSeconds = 10;

// The one add-on of the process and its message-only window. The foreground listener
// runs on any thread and reaches the window only through here, under the lock, so it
// never posts to a window that is going away.
struct ProcessAddon
{
    std::mutex lock;
    AddonBase* current = nullptr;
    MessageWindow* window = nullptr;
    // Add-ons of the process (a host may load several) using its temporary folder: the
    // first to start and the last to end empty it, none while another may use it. The
    // clearing runs under the lock of the count (the folder walk asks no other process
    // anything, so it ends on its own).
    std::mutex tempFolderLock;
    int usingTempFolder = 0;
};

ProcessAddon& TheProcessAddon()
{
    static ProcessAddon* state = new ProcessAddon(); // lives to the end of the process
    return *state;
}

// Whether the host's main window had the foreground last.
std::atomic<bool> g_hostFocused{false};

void ForwardForegroundEvent(WindowSystem::Handle window, int64_t processId)
{
    ProcessAddon& process = TheProcessAddon();
    std::lock_guard<std::mutex> lock(process.lock);
    if (process.window != nullptr)
        process.window->Post(ForegroundEventMessage, reinterpret_cast<uintptr_t>(window),
                             static_cast<intptr_t>(processId));
}

// The record of a request run on the main thread.
struct QueuedRequest
{
    QueuedRequest(MHTTPRequestHandler& queuedFor, HTTPRequest& queued) : handler(&queuedFor), request(&queued) {}

    MHTTPRequestHandler* handler;
    HTTPRequest* request;
    // A step the request left for later, run in place of the handler (null: the first step).
    std::function<void()>* step = nullptr;
    // The route the request was dispatched to, when the handler is that route's: a host may
    // swap the route's handler while the request waits.
    std::optional<HandlerCalls::Route> route;
    // The call of the handler the route had when the request ran, to its last step.
    HandlerCalls::Call call;
    // The handler that ran the request's first step.
    const MHTTPRequestHandler* ran = nullptr;
};

// Result slots of the records whose senders wait inside a call of an add-on's handlers: the
// main thread runs such a record for that call, and waits for no handler's calls meanwhile.
// (Process-wide: a slot is its waiting sender's alone.)
struct SlotsOfCalls
{
    std::mutex lock;
    std::set<const int*> slots;
};

SlotsOfCalls& TheSlotsOfCalls()
{
    static SlotsOfCalls* const slots = new SlotsOfCalls(); // lives to the end of the process
    return *slots;
}

bool IsSlotOfCall(const int* slot)
{
    SlotsOfCalls& calls = TheSlotsOfCalls();
    std::lock_guard<std::mutex> lock(calls.lock);
    return calls.slots.count(slot) > 0;
}

// A sender's result slot counted among those of calls while the sender waits (null: none).
class SlotOfCall
{
public:
    explicit SlotOfCall(const int* slot) : m_slot(slot)
    {
        if (m_slot == nullptr)
            return;
        SlotsOfCalls& calls = TheSlotsOfCalls();
        std::lock_guard<std::mutex> lock(calls.lock);
        calls.slots.insert(m_slot);
    }
    ~SlotOfCall()
    {
        if (m_slot == nullptr)
            return;
        SlotsOfCalls& calls = TheSlotsOfCalls();
        std::lock_guard<std::mutex> lock(calls.lock);
        calls.slots.erase(m_slot);
    }
    SlotOfCall(const SlotOfCall&) = delete;
    SlotOfCall& operator=(const SlotOfCall&) = delete;

private:
    const int* const m_slot;
};

// The record of a credentials question asked on the main thread.
struct CredentialsQuestion
{
    const std::wstring& target;
    bool proxy;
    const std::wstring& realm;
    WebAuthenticator::TLastError lastError;
    std::wstring& user;
    std::wstring& password;
};
// The main thread's result of a credentials question nobody answered.
constexpr int CredentialsRefused = 76;
// How long a sender whose record is the main thread's only work looks for the result before
// it sleeps: about the main thread's wake-up and a short record. Senders queued behind
// others sleep at once, leaving the processors to the main thread.
constexpr std::chrono::microseconds AloneSenderLook(50);

std::wstring WithArgument(LocalizedStringCode code, const std::wstring& argument)
{
    std::wstring text = LocalizationManager::GetW(code);
    CUtils::ReplaceAllSubstrings(text, L"{0}", argument);
    return text;
}
} // namespace

// A binary event: Wake leaves it set until the next Wait takes it, so a wake that comes
// before the wait is not lost. A waiter may first look for a while before it sleeps: when
// the main thread answers within that time, neither thread pays for a sleep and a wake-up.
struct AddonBase::Waiter
{
    std::atomic<bool> woken{false};
    std::atomic<bool> sleeping{false};
    std::mutex lock;
    std::condition_variable condition;

    void Wake()
    {
        woken.store(true);
        // A waiter still looking sees the flag; one that may be asleep needs the condition.
        if (sleeping.load())
        {
            std::lock_guard<std::mutex> guard(lock);
            condition.notify_one();
        }
    }

    void Wait(std::chrono::microseconds look)
    {
        const auto lookUntil = std::chrono::steady_clock::now() + look;
        do
        {
            for (int i = 0; i < LooksPerClockReading; ++i)
            {
                if (woken.exchange(false))
                    return;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause(); // lets the sibling hardware thread run meanwhile
#endif
            }
        } while (std::chrono::steady_clock::now() < lookUntil);
        std::unique_lock<std::mutex> guard(lock);
        sleeping.store(true);
        condition.wait(guard, [this] { return woken.exchange(false); });
        sleeping.store(false);
    }

    static const std::shared_ptr<Waiter>& OfThisThread()
    {
        thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
        return waiter;
    }

private:
    static constexpr int LooksPerClockReading = 64;
};

AddonBase::AddonBase(bool runHostCallsOnMainThread, bool runFileOperationsOnMainThread, int itemCheckPeriodSeconds,
                     const KXVersion& version)
    : HTTPServer(DefaultServerName),
      m_mainThreadId(CUtils::GetCurrentThreadId()),
      m_runHostCallsOnMainThread(runHostCallsOnMainThread),
      m_runFileOperationsOnMainThread(runFileOperationsOnMainThread),
      m_itemCheckPeriodSeconds(itemCheckPeriodSeconds),
      m_version(version),
      m_completionOwner(CompletableBase::NewOwner())
{
    ResetProcessingState();
    ArchiveLogFiles();
    KX_LOG_INFO("AddonBase::AddonBase");
}

AddonBase::~AddonBase()
{
    DestroyMessageWindow();
    if (m_foregroundHook != 0)
        WindowSystem::RemoveForegroundListener(m_foregroundHook);
    StopServices();
    m_pluginManager.reset();
    // Its thread was joined by the stop above.
    m_dataChecker.reset();
    m_versionedItemsHandler.reset();
    m_addOnLogic.reset();
    m_statusHandler.reset();
    m_attributeHandler.reset();
    m_elementHandler.reset();
    m_customDataHandler.reset();
    m_fileHandler = nullptr;
    for (MHTTPRequestHandler* handler : m_ownedHandlers)
        delete handler;
    m_ownedHandlers.clear();
    if (m_currentProgressWindow == m_progressWindow.get())
        m_currentProgressWindow = nullptr;
    m_progressWindow.reset();
    LeaveTempFolder();
}

void AddonBase::StopServices()
{
    // The add-on's end: its server is not started again (a start waiting for this stop is
    // refused).
    HTTPDispatcher::EndStarts(*this);
    StopConcurrentServices();
    // Long polls end at once, so that the server need not wait out their deadline.
    if (m_statusHandler)
        m_statusHandler->ReleaseWaiters();
    // So do copies, extractions and downloads of the file routes, at their next block.
    if (m_fileHandler)
        m_fileHandler->Stop();
    // Plug-in runs end at once too: a hung plug-in must not keep the server waiting.
    if (m_pluginManager)
        m_pluginManager->EndLaunchers();
    if (m_addOnLogic)
        m_addOnLogic->StopListening();
    // Workers waiting for the main thread were released above; now the server waits
    // for its workers, before any handler goes: those whose handlers outlasted the stop's
    // grace too (their requests were answered then).
    StopServer();
    WaitForLeftHandlers();
    // The item-version checker was told to stop with the queue; a listener call it has under
    // way ends before the stop returns (the checker itself goes in the destructor). Nobody
    // sets the checker once the add-on stops.
    PeriodicDataChecker* checker = nullptr;
    {
        MTUtils::LockedSection lock(m_lock);
        checker = m_dataChecker.get();
    }
    if (checker != nullptr)
        checker->Join();
    // The browser's watch is the last thread that calls an override (AddonFinished when the
    // bridge ends): it ends here, while a derived add-on still answers for its overrides,
    // not at the browser logic's end inside this class's destructor.
    if (m_addOnLogic)
        m_addOnLogic->StopWatchingBridge();
}

void AddonBase::JoinTempFolder()
{
    ProcessAddon& process = TheProcessAddon();
    std::lock_guard<std::mutex> lock(process.tempFolderLock);
    if (!m_usesTempFolder)
        ++process.usingTempFolder;
    m_usesTempFolder = true;
}

void AddonBase::ClearTempFolderIfAlone()
{
    ProcessAddon& process = TheProcessAddon();
    std::lock_guard<std::mutex> lock(process.tempFolderLock);
    if (m_usesTempFolder && process.usingTempFolder == 1)
        CUtils::ClearTempDir();
}

void AddonBase::LeaveTempFolder()
{
    // Only an add-on that was initialised has used the folder.
    ProcessAddon& process = TheProcessAddon();
    std::lock_guard<std::mutex> lock(process.tempFolderLock);
    if (!m_usesTempFolder)
        return;
    m_usesTempFolder = false;
    if (--process.usingTempFolder == 0)
        CUtils::ClearTempDir();
}

// Old logs of this library go to "log_archive" beside them, so that this run starts fresh
// logs. Only the files the logger names (the module's file name, "_", a time, ".log") move:
// the module's folder may hold other programs' files, their logs too. A log another process
// still writes (a logger marks its file in use while its process lives) stays, and an
// archived log is never replaced: the newcomer takes a numbered name beside it.
void AddonBase::ArchiveLogFiles()
{
    const std::wstring prefix = CUtils::GetFileNameFromPath(CUtils::GetModuleFilePath()) + L"_";
    const std::wstring suffix = L".log";
    const std::wstring folder = CUtils::GetModuleDirPath();
    std::vector<std::wstring> files;
    CUtils::GetFilesInDirectory(files, folder);
    const std::wstring archive = folder + CUtils::GetPathSeparatorW() + L"log_archive";
    for (const std::wstring& file : files)
    {
        // The name, not the path: the module's folder may be called "x.log" itself.
        const std::wstring name = CUtils::GetFileNameFromPath(file);
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        FileSystem::UnusedFile unused;
        const std::string native = CUtils::ToNativePath(file);
        if (native.empty() || unused.Take(native) != 0 || !CUtils::CreateDirectories(archive, false))
            continue;
        // A log that cannot be moved stays where it is.
        for (int number = 0; number < CUtils::NumberedNameAttempts; ++number)
        {
            const std::string target = CUtils::ToNativePath(archive + CUtils::GetPathSeparatorW() +
                                                            CUtils::NumberedFileName(name, number));
            if (target.empty() || FileSystem::RenameNoReplace(native, target) != EEXIST)
                break;
        }
    }
}

void AddonBase::ResetProcessingState()
{
    m_processedCount = 0;
    for (int axis = 0; axis < 3; ++axis)
    {
        m_processingBox[axis] = DBL_MAX;
        m_processingBox[axis + 3] = -DBL_MAX;
    }
    m_lastProcessed = nullptr;
}

// ---- Initialisation -----------------------------------------------------------------

void AddonBase::InitAddon(void* mainWindow, const char* software, const char* brand, const char* serverAddress,
                          bool hideOnClose)
{
    m_mainThreadId = CUtils::GetCurrentThreadId();
    m_mainWindow = mainWindow;
    // Before anything of the add-on's lands in the temporary folder (its storage password).
    JoinTempFolder();
    // Task files (with their secrets) of signer runs whose process was killed go now.
    SignerTaskFolder::RemoveAbandoned();
    {
        ProcessAddon& process = TheProcessAddon();
        std::lock_guard<std::mutex> lock(process.lock);
        process.current = this;
    }

    const std::string brandText = brand != nullptr ? brand : "";
    m_windowClassName = brandText.empty() ? DefaultWindowClassName : brandText;
    int error = 0;
    std::unique_ptr<MessageWindow> window = MessageWindow::Create(m_windowClassName, &korvexNewWndProc, error);
    if (!window)
        throw KXException(error, "Failed to initialize handler window");
    {
        ProcessAddon& process = TheProcessAddon();
        std::lock_guard<std::mutex> processLock(process.lock);
        MTUtils::LockedSection lock(m_lock);
        m_messageWindow = std::move(window);
        process.window = m_messageWindow.get();
    }

    m_serverAddress = serverAddress != nullptr ? serverAddress : "";
    // The handlers made here register their routes in their constructors: they serve once
    // the handlers are whole (InitServer).
    {
        const HandlerCalls::HoldNewRoutes whole;
        m_addOnLogic.reset(new CAddOnLogic(*this, mainWindow, software != nullptr ? software : "", brandText,
                                           m_serverAddress, hideOnClose));
    }
    m_addOnLogic->ObtainStoragePassword();

    {
        const HandlerCalls::HoldNewRoutes whole;
        m_statusHandler.reset(InitStatusHandler());
    }
    m_addonId = CUtils::WstringToStringUTF8(GetAddonName());
    if (!brandText.empty())
        m_addonId += "_" + brandText;

    m_progressWindow.reset(CreateProgressWindow(mainWindow));
    m_currentProgressWindow = m_progressWindow.get();
    ClearTempFolderIfAlone();
    // What a browser killed while it wrote an asset left in the user's assets folder (only one
    // the walk found the user's: never through a link, never in another user's folder).
    {
        std::string noAssets;
        const std::string assets = AssetsFolder::Find(false, noAssets);
        if (!assets.empty())
            FileSystem::RemoveStaleTemporaries(assets);
    }
    m_foregroundHook = WindowSystem::AddForegroundListener(&ForwardForegroundEvent);
    Config config;
    const HandlerCalls::HoldNewRoutes whole;
    m_pluginManager.reset(new PluginManager(this, config->GetBoolProperty(PluginManager::DownloadUntestedKey, false)));
}

void AddonBase::InitServer(int firstPort, int portRange, const void* certificate, int certificateLength,
                           const void* key, int keyLength)
{
    StartServer(true, firstPort, portRange, certificate, certificateLength, key, keyLength);
    // Routes are searched from the last registered: this order is the order of precedence.
    // The library's handlers register their routes in their constructors, those a host
    // derives from them too: those routes serve once the call that made the handler returned,
    // whole. Every other route serves from its registration on, a host's self-check during
    // the start too.
    {
        const HandlerCalls::HoldNewRoutes whole;
        std::unique_ptr<FileHandler> fileHandler(new FileHandler(*this));
        m_ownedHandlers.push_back(fileHandler.get());
        m_fileHandler = fileHandler.release();
    }
    m_attributeHandler.reset(InitAttributeHandler());
    if (m_attributeHandler)
        m_attributeHandler->RegisterRoutes(*this);
    m_elementHandler.reset(InitElementHandler());
    if (m_elementHandler)
        m_elementHandler->RegisterRoutes(*this);
    {
        const HandlerCalls::HoldNewRoutes whole;
        m_customDataHandler.reset(InitCustomDataHandler(m_addonId));
    }
    {
        const HandlerCalls::HoldNewRoutes whole;
        InitAdditionalHandlers(m_ownedHandlers);
    }
    InitServerInfo();
}

StatusHandlerBase* AddonBase::InitStatusHandler()
{
    return new StatusHandlerBase(*this);
}

AttributeHandlerBase* AddonBase::InitAttributeHandler()
{
    return nullptr;
}

ElementHandlerBase* AddonBase::InitElementHandler()
{
    return nullptr;
}

CustomDataHandler* AddonBase::InitCustomDataHandler(const std::string& addonId)
{
    return new CustomDataHandler(*this, addonId);
}

bool AddonBase::CopyAddonInfo(Json::Value& info) const
{
    return m_statusHandler && m_statusHandler->GetAddonInfo(info);
}

void AddonBase::InitServerInfo()
{
    Json::Value info;
    if (!CopyAddonInfo(info))
        return;
    std::string name = info["NAME"].asString() + " " + info["VERSION"].asString() + " - " + info["SERVER"].asString();
    for (const char* member : {"SERVER_VERSION", "SERVER_LANGUAGE"})
    {
        if (info.isMember(member))
            name += " " + info[member].asString();
    }
    SetServerName(name);
}

void AddonBase::SetSoftwareVersion(const std::wstring& version)
{
    if (m_statusHandler)
        m_statusHandler->SetSoftwareVersion(version);
    InitServerInfo();
}

void AddonBase::DestroyMessageWindow()
{
    ProcessAddon& process = TheProcessAddon();
    std::lock_guard<std::mutex> processLock(process.lock);
    MTUtils::LockedSection lock(m_lock);
    if (process.window == m_messageWindow.get())
        process.window = nullptr;
    m_messageWindow.reset();
}

void AddonBase::EndBrowserLogic()
{
    m_addOnLogic.reset();
}

void AddonBase::StopConcurrentServices()
{
    StopQueue();
    // The plug-in start-up work asks this add-on's overrides; it is waited for outside the
    // lock, which its requests to the main thread take (they are refused by now).
    if (m_pluginManager)
        m_pluginManager->EndStartupWork();
}

void AddonBase::StopQueue()
{
    {
        ProcessAddon& process = TheProcessAddon();
        std::lock_guard<std::mutex> lock(process.lock);
        if (process.current == this)
            process.current = nullptr;
    }
    {
        MTUtils::LockedSection lock(m_lock);
        for (std::deque<QueueRecord>* queue : {&m_queue, &m_laterSteps})
        {
            for (const QueueRecord& record : *queue)
            {
                if (record.result != nullptr)
                    *record.result = ResultStopping;
                if (record.wake != nullptr)
                    record.wake->Wake();
                // A posted operation belongs to the queue: dropping it must not leak it.
                else if (record.code == MessagePerformUndoable)
                    delete static_cast<UndoableOperation*>(record.data);
            }
            queue->clear();
        }
        m_stopping = true;
        if (m_dataChecker)
            m_dataChecker->Stop();
        // A signer run of the add-on's (a signing request, a host's signing) ends with it.
        SignerRunStop::StopAll();
        std::lock_guard<std::mutex> checks(m_connectivityLock);
        m_connectivityStopped = true;
        for (Network::ConnectionStop* check : m_connectivityChecks)
            check->Stop();
    }
}

void AddonBase::OnStopping()
{
    CompletableBase::WithdrawOwner(m_completionOwner, GetStoppingText());
}

void AddonBase::OnStopped()
{
    CompletableBase::AdmitOwner(m_completionOwner);
}

// ---- Deletion while in use ------------------------------------------------------------

std::atomic<int> AddonBase::s_deletionsUnderWay{0};

AddonBase::UseScope::UseScope(AddonBase& addon, UseKind kind) : m_addon(addon), m_kind(kind)
{
    m_addon.EnterUse();
}

AddonBase::UseScope::~UseScope()
{
    m_addon.LeaveUse(m_kind);
}

void AddonBase::OnHandlerEntered()
{
    EnterUse();
}

void AddonBase::OnHandlerLeft()
{
    LeaveUse(UseKind::Library);
}

void AddonBase::EnterUse()
{
    std::lock_guard<std::mutex> lock(m_useLock);
    ++m_users;
}

void AddonBase::LeaveUse(UseKind kind)
{
    {
        std::lock_guard<std::mutex> lock(m_useLock);
        if (--m_users > 0 || m_life != Life::DeletionPending)
            return;
        // The main thread's dispatch (the window it runs) goes on after this: its next
        // return from an entry of the add-on deletes it.
        if (kind == UseKind::Library && IsCurrentThreadMain())
            return;
        m_life = Life::Deleting;
    }
    // Nothing of the add-on is used below.
    if (kind == UseKind::Host)
    {
        delete this;
        return;
    }
    try
    {
        // The deletion waits for the library's threads, this one among them.
        AddonBase* addon = this;
        ++s_deletionsUnderWay;
        std::thread(
            [addon]
            {
                delete addon;
                --s_deletionsUnderWay;
            })
            .detach();
    }
    catch (const std::system_error& e)
    {
        --s_deletionsUnderWay;
        KX_LOG_ERROR("An add-on whose deletion waited stays: no thread to delete it ({0})", e.what());
    }
}

AddonBase::DeleteRequest AddonBase::RequestDeletion()
{
    {
        std::lock_guard<std::mutex> lock(m_useLock);
        if (m_life != Life::Alive)
            return DeleteRequest::AlreadyGoing;
        if (m_users == 0)
        {
            m_life = Life::Deleting;
            return DeleteRequest::Now;
        }
        m_life = Life::DeletionPending;
        // The asking thread uses the add-on while it stops taking work: the last one out
        // cannot delete it under this thread meanwhile.
        ++m_users;
    }
    KX_LOG_INFO("AddonBase: deleted while in use; it goes once the last thread has left it");
    StopQueue();
    // What waits for the host (requests, folder runs, credentials) ends now, as at the stop;
    // copies and downloads of the file routes end at their next block. (Long polls hold no
    // thread: the deletion ends them.)
    CompletableBase::WithdrawOwner(m_completionOwner, GetStoppingText());
    if (m_fileHandler)
        m_fileHandler->Stop();
    // The asking thread is a host's (its call returns next): when all others have left
    // meanwhile, it deletes the add-on here.
    LeaveUse(UseKind::Host);
    return DeleteRequest::Deferred;
}

// ---- Access tokens --------------------------------------------------------------------

void AddonBase::ReceivedRequest(HTTPRequest& request)
{
    // A deletion waits for the requests under way: it takes no new one.
    if (m_life != Life::Alive)
    {
        request.AddResponseHeader("Connection", "close");
        request.Respond(StoppingStatus, GetStoppingText());
        return;
    }
    // What the host is asked for this request waits as this add-on's.
    const CompletableBase::OwnerScope owner(m_completionOwner);
    if (request.GetMethod() == "OPTIONS")
    {
        // A pre-flight has no body and passes without a token: it is answered from the head,
        // and a body announced with it is never read (the connection closes after the
        // answer), so that nobody without the token holds a worker while sending one.
        if (request.IsBodyPending())
            request.AddResponseHeader("Connection", "close");
        HTTPServer::ReceivedRequest(request);
        return;
    }
    // The head's token decides first: the target of a refused request is never decoded.
    const std::string token = request.GetHeaders().GetHeader(AccessTokenHeader);
    const TokenVerdict verdict = CheckToken(token, request.GetRemoteAddress());
    if (verdict == TokenVerdict::Refused ||
        (verdict == TokenVerdict::AdmittedOffBrowserPath && request.GetURI().GetLocalPart() == BrowserPath))
    {
        // Answered from the head alone: a body announced with the request is never read,
        // so a peer without the token holds no worker while it sends it (or does not).
        if (request.IsBodyPending())
            request.AddResponseHeader("Connection", "close");
        request.Respond(403, "Access forbidden");
        return;
    }
    HTTPServer::ReceivedRequest(request);
}

namespace
{
// Equal digests, in a time that does not depend on where they differ.
bool SameDigest(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b)
{
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
} // namespace

AddonBase::TokenDigest AddonBase::DigestOfToken(const std::string& token)
{
    Sha256 hash;
    hash.Update(reinterpret_cast<const unsigned char*>(token.data()), static_cast<unsigned int>(token.size()));
    TokenDigest digest{};
    hash.Finish(digest.data(), static_cast<unsigned int>(digest.size()));
    return digest;
}

AddonBase::TokenVerdict AddonBase::CheckToken(const std::string& token, const Network::NetAddress& peer)
{
    if (token.size() > MaxPresentedTokenLength)
        return TokenVerdict::Refused;
    const TokenDigest digest = DigestOfToken(token);
    MTUtils::LockedSection lock(m_lock);
    const bool testMode = m_testMode;
    for (const TokenRecord& record : m_tokens)
    {
        if (!record.active || !SameDigest(record.digest, digest))
            continue;
        if (record.madeInTestMode && !testMode)
            return TokenVerdict::Refused;
        const bool boundPeer = record.peer.Equals(peer, false);
        bool admits = true;
        switch (record.mode)
        {
        case TokenRecord::BoundPeerOnly:
            admits = boundPeer;
            break;
        case TokenRecord::RefusedFromBoundPeer:
            admits = !boundPeer;
            break;
        case TokenRecord::AlwaysRefused:
            admits = false;
            break;
        default:
            break;
        }
        // Test mode admits what the record refuses, but the browser path stays the
        // browser's own.
        if (!admits && !testMode)
            return TokenVerdict::Refused;
        return record.browserToken ? TokenVerdict::Admitted : TokenVerdict::AdmittedOffBrowserPath;
    }

    // A token nobody made: outside test mode it is refused from every peer.
    if (m_refusedTokenRecords < MaxRefusedTokenRecords)
    {
        TokenRecord record;
        record.digest = digest;
        record.peer = peer;
        if (testMode)
            record.mode = token.empty() ? TokenRecord::AnyPeer : TokenRecord::BoundPeerOnly;
        else
            record.mode = TokenRecord::AlwaysRefused;
        record.madeInTestMode = testMode;
        m_tokens.push_back(record);
        ++m_refusedTokenRecords;
    }
    return testMode ? TokenVerdict::AdmittedOffBrowserPath : TokenVerdict::Refused;
}

std::string AddonBase::GenerateCEFAccessToken()
{
    MTUtils::LockedSection lock(m_lock);
    for (TokenRecord& record : m_tokens)
    {
        if (record.browserToken)
            record.active = false;
    }
    const std::string token = CUtils::GetRandomASCIIString(BrowserTokenLength, 62);
    TokenRecord record;
    record.digest = DigestOfToken(token);
    record.mode = TokenRecord::AnyPeer;
    record.browserToken = true;
    m_tokens.push_back(record);
    return token;
}

void AddonBase::SetTestMode(bool testMode)
{
    m_testMode = testMode;
}

bool AddonBase::IsTestMode() const
{
    return m_testMode;
}

// ---- Main-thread queue ------------------------------------------------------------------

bool AddonBase::FilterRequest(MHTTPRequestHandler& handler, const URI& /*uri*/, HTTPRequest& request)
{
    return !HandleRequestInMainThread(handler, request, false);
}

bool AddonBase::HandleRequestInMainThread(MHTTPRequestHandler& handler, HTTPRequest& request, bool force)
{
    if (!m_runHostCallsOnMainThread && !force)
        return false;
    if (!IsCurrentThreadMain())
    {
        // The main thread must never wait on the network.
        request.ReceiveBody();
        // The main thread only builds the answer; this worker writes and sends it.
        request.DeferJsonAnswer();
        QueuedRequest queued(handler, request);
        queued.route = HandlerCalls::DispatchedRoute(*this, request, handler);
        int result = SendToMainThread(Lane::FirstStep, MessageRequest, 0, &queued, false, nullptr);
        // A step left for later waits for what others queued meanwhile, so a long request
        // never holds the main thread for long.
        bool inSteps = false;
        for (;;)
        {
            std::function<void()> step = request.TakeMainThreadStep();
            if (!step)
                break;
            inSteps = true;
            if (result != 0)
                break;
            queued.step = &step;
            result = SendToMainThread(Lane::LaterStep, MessageRequest, 0, &queued, false, nullptr);
        }
        NoteRequestSteps(queued.ran != nullptr ? *queued.ran : handler, inSteps);
        // A step failed, or the add-on stops: the answer is only half made.
        if (inSteps && result != 0)
            request.DropDeferredAnswer();
        request.SendDeferredAnswer();
        // The add-on stopped before its main thread ran the request: a page can ask again
        // later.
        if (result == ResultStopping && !request.IsResponded())
            request.Respond(StoppingStatus, GetStoppingText());
        return true;
    }
    if (!force)
        throw KXException("Already in main thread. This should not be called from main thread, otherwise there "
                          "will be an infinite loop");
    return false;
}

namespace
{
int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t Elapsed(int64_t from, int64_t to)
{
    return to > from ? static_cast<uint64_t>(to - from) : 0;
}
} // namespace

int AddonBase::SendMainThreadMessage(UserMessage code, int value, void* data, bool pauseAfterResult, bool* taken)
{
    return SendToMainThread(Lane::Record, code, value, data, pauseAfterResult, taken);
}

int AddonBase::SendToMainThread(Lane lane, UserMessage code, int value, void* data, bool pauseAfterResult,
                                bool* taken)
{
    int result = ResultPending;
    if (taken != nullptr)
        *taken = false;
    const std::shared_ptr<Waiter>& waiter = Waiter::OfThisThread();
    const int64_t queuedAt = SteadyNanoseconds();
    // Sent from inside a call of one of the add-on's handlers: the main thread works for that
    // call while it runs the record.
    const SlotOfCall forCall(IsInOwnHandler() ? &result : nullptr);
    bool alone = false;
    {
        MTUtils::LockedSection lock(m_lock);
        // Without the window nobody would ever run the record.
        if (m_stopping || !m_messageWindow)
            return ResultStopping;
        // Nothing else for the main thread: it takes this record as soon as it wakes.
        alone = m_queue.empty() && m_laterSteps.empty() && m_runningSlots.empty();
        QueueRecord record{code, data, value, &result, taken, waiter};
        record.queuedAt = queuedAt;
        Enqueue(std::move(record), lane);
    }
    // The main thread stores the result under the add-on lock and wakes this thread after
    // it let the lock go, so the woken sender does not run into the lock it still holds.
    // A wake left over from an earlier record only makes the loop look once more.
    for (;;)
    {
        {
            MTUtils::LockedSection lock(m_lock);
            // A record the main thread has started keeps its data in use: its sender waits
            // for the end even when the add-on stops meanwhile.
            if (result != ResultPending ||
                (m_stopping && std::find(m_runningSlots.begin(), m_runningSlots.end(), &result) == m_runningSlots.end()))
            {
                if (result != ResultPending && lane != Lane::LaterStep)
                    m_mainThreadTiming.roundTrip.Add(Elapsed(queuedAt, SteadyNanoseconds()));
                if (result != ResultPending && !m_stopping && pauseAfterResult)
                    CUtils::SleepMs(PauseAfterResultMs);
                // A record the main thread ran has its own result, also when the add-on stops
                // meanwhile (a folder the host processed stays processed).
                return result != ResultPending ? result : ResultStopping;
            }
        }
        waiter->Wait(alone ? AloneSenderLook : std::chrono::microseconds(0));
    }
}

void AddonBase::NoteRequestSteps(const MHTTPRequestHandler& handler, bool leftSteps)
{
    MTUtils::LockedSection lock(m_lock);
    const auto found = std::find(m_handlersLeavingSteps.begin(), m_handlersLeavingSteps.end(), &handler);
    if (leftSteps && found == m_handlersLeavingSteps.end())
        m_handlersLeavingSteps.push_back(&handler);
    else if (!leftSteps && found != m_handlersLeavingSteps.end())
        m_handlersLeavingSteps.erase(found);
}

void AddonBase::Enqueue(QueueRecord&& record, Lane lane)
{
    const int code = static_cast<int>(record.code);
    if (lane == Lane::FirstStep)
    {
        const MHTTPRequestHandler* handler = static_cast<QueuedRequest*>(record.data)->handler;
        const bool likelyLong = std::find(m_handlersLeavingSteps.begin(), m_handlersLeavingSteps.end(), handler) !=
                                m_handlersLeavingSteps.end();
        lane = likelyLong ? Lane::LaterStep : Lane::Record;
    }
    if (lane == Lane::LaterStep)
    {
        // The first step to wait lets every record queued before the main thread next
        // chooses run first.
        if (m_laterSteps.empty())
            m_recordsBeforeNextStep = NoStepBoundary;
        m_laterSteps.push_back(std::move(record));
    }
    else
    {
        record.sequence = m_recordsQueued++;
        m_queue.push_back(std::move(record));
    }
    if (CKXLogger::IsLogEnabled(false))
        KX_LOG_INFO("AddonBase::SendMainThreadMessage - Issue WM_USER, 74561 Message {0}", code);
    m_messageWindow->Post(MessageWindow::UserMessage, QueueMessageParameter, 0);
}

bool AddonBase::TakeNext(QueueRecord& record, Lane& lane)
{
    if (m_laterSteps.empty() && m_queue.empty())
        return false;
    if (!m_laterSteps.empty() && m_recordsBeforeNextStep == NoStepBoundary)
        m_recordsBeforeNextStep = m_recordsQueued;
    const bool step =
        !m_laterSteps.empty() && (m_queue.empty() || m_queue.front().sequence >= m_recordsBeforeNextStep);
    std::deque<QueueRecord>& queue = step ? m_laterSteps : m_queue;
    lane = step ? Lane::LaterStep : Lane::Record;
    record = std::move(queue.front());
    queue.pop_front();
    return true;
}

void AddonBase::PostUserMessage(UserMessage code, int value, void* data)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_stopping || !m_messageWindow)
    {
        if (code == MessagePerformUndoable)
            delete static_cast<UndoableOperation*>(data);
        return;
    }
    QueueRecord record{code, data, value, nullptr, nullptr, nullptr};
    record.queuedAt = SteadyNanoseconds();
    Enqueue(std::move(record), Lane::Record);
}

bool AddonBase::HandleMessageQueue()
{
    // The information entries of every message cost the main thread only when they are kept.
    const bool logInfo = CKXLogger::IsLogEnabled(false);
    std::optional<LogScope> scope;
    if (logInfo)
    {
        KX_LOG_INFO("HandleMessageQueue");
        scope.emplace(__FILE__, __LINE__, __func__, TFormatPackage("HandleMessageQueue"));
    }
    QueueRecord record;
    Lane lane = Lane::Record;
    {
        MTUtils::LockedSection lock(m_lock);
        if (!TakeNext(record, lane))
            return false;
        if (record.taken != nullptr)
            *record.taken = true;
        m_runningSlots.push_back(record.result);
    }
    // A call of a handler waits for the record: nothing it runs waits for that call in turn.
    std::optional<HandlerCalls::WorkingFor> forCall;
    if (record.result != nullptr && IsSlotOfCall(record.result))
        forCall.emplace(*this);
    const int64_t started = SteadyNanoseconds();
    const int result = RunQueueRecord(record, logInfo);
    const int64_t ended = SteadyNanoseconds();
    forCall.reset();
    const uint64_t held = Elapsed(started, ended) / 1000;
    {
        MTUtils::LockedSection lock(m_lock);
        const bool laterStep = lane == Lane::LaterStep;
        (laterStep ? m_mainThreadTiming.stepWait : m_mainThreadTiming.recordWait).Add(Elapsed(record.queuedAt, started));
        (laterStep ? m_mainThreadTiming.stepHold : m_mainThreadTiming.recordHold).Add(Elapsed(started, ended));
        if (record.code == MessageRequest)
        {
            if (static_cast<QueuedRequest*>(record.data)->step == nullptr)
                ++m_mainThreadTiming.requests;
            ++m_mainThreadTiming.steps;
            m_mainThreadTiming.totalMicroseconds += held;
            m_mainThreadTiming.longestMicroseconds = std::max(m_mainThreadTiming.longestMicroseconds, held);
        }
        // What was queued while the step ran goes before the next one.
        if (laterStep)
            m_recordsBeforeNextStep = m_laterSteps.empty() ? NoStepBoundary : m_recordsQueued;
        m_runningSlots.erase(std::find(m_runningSlots.begin(), m_runningSlots.end(), record.result));
        if (record.result != nullptr)
            *record.result = result;
    }
    if (record.wake != nullptr)
        record.wake->Wake();
    return true;
}

AddonBase::MainThreadTiming AddonBase::GetMainThreadTiming() const
{
    MTUtils::LockedSection lock(m_lock);
    MainThreadTiming timing = m_mainThreadTiming;
    timing.queuedRecords = m_queue.size();
    timing.queuedSteps = m_laterSteps.size();
    return timing;
}

int AddonBase::RunQueueRecord(const QueueRecord& record, bool logInfo)
{
    const CompletableBase::OwnerScope owner(m_completionOwner);
    const int code = static_cast<int>(record.code);
    if (logInfo)
        KX_LOG_INFO("HandleMessageQueue {0}", code);
    std::wstring alert;
    try
    {
        const int result = HandleUserMessage(record.code, record.value, record.data);
        if (logInfo)
            KX_LOG_INFO("HandleUserMessage command: {0} res: {1}", code, result);
        return result;
    }
    catch (const KXException& e)
    {
        e.Print();
        const std::string text = e.ToString(0, true);
        KX_LOG_ERROR("HandleMessageQueue KXException");
        KX_LOG_ERROR("HandleMessageQueue KXException {0}", text);
        alert = L"Error in HandleMessageQueue - request " + std::to_wstring(code) + L" exc:" + e.ToWstring(0, false);
    }
    catch (const std::exception& e)
    {
        const std::string text = e.what();
        KX_LOG_ERROR("HandleMessageQueue std::exception");
        KX_LOG_ERROR("HandleMessageQueue std::exception {0}", text);
        alert = L"Error in HandleMessageQueue - exc: " + CUtils::StringUTF8ToWstring(text);
    }
    catch (...)
    {
        KX_LOG_ERROR("HandleMessageQueue Exception (...)");
        alert = L"Error in HandleMessageQueue - exc (...) ";
    }
    try
    {
        ShowAlert(alert, LocalizedStringCode::STR_OPERATION_RESULT);
    }
    catch (...)
    {
        // The sender must get its result whatever the alert does.
        KX_LOG_ERROR("HandleMessageQueue: the alert failed");
    }
    return ResultFailed;
}

int AddonBase::HandleUserMessage(UserMessage code, int value, void* data)
{
    switch (code)
    {
    case MessageProcessDirectory:
    {
        const ProcessDirectoryRecord& record = *static_cast<ProcessDirectoryRecord*>(data);
        return ProcessFilesOfDirectory(*record.directory, *record.resultText, record.listener) ? 1 : 0;
    }
    case MessageProcessCompleted:
        ProcessCompleted();
        return 0;
    case MessageNone:
        return 0;
    case MessageProgressWindow:
        RunProgressWindowCommand(*static_cast<CProgressWindowBase*>(data), static_cast<Command>(value));
        return 0;
    case MessageRequest:
    {
        QueuedRequest& queued = *static_cast<QueuedRequest*>(data);
        // A stop the handler calls leaves its request to the worker waiting for it.
        const HandlerScope scope(*this, *queued.request);
        if (queued.step != nullptr)
        {
            const std::function<void()> step = std::move(*queued.step);
            step();
            return 0;
        }
        // A swap is no stop: the handler a host put at the request's route while the request
        // waited serves it, as it serves the requests that come now. Where the route is gone,
        // the handler it was queued for serves it: the worker's call keeps it in use until
        // then, and a host deletes a removed handler only once its calls have ended.
        MHTTPRequestHandler* handler = queued.handler;
        if (queued.route)
        {
            if (MHTTPRequestHandler* now = HandlerCalls::HandlerOfRoute(*this, *queued.route, queued.call))
                handler = now;
        }
        queued.ran = handler;
        handler->HandleRequest(*queued.request);
        return 0;
    }
    case MessageBrowserToFront:
        if (m_addOnLogic)
            CUtils::BringApplicationToForeground(m_addOnLogic->GetBridgeWindowHandle());
        return 0;
    case MessageCredentials:
    {
        const CredentialsQuestion& question = *static_cast<CredentialsQuestion*>(data);
        return GetCredentialsForRealm(question.target, question.proxy, question.realm, question.lastError,
                                      question.user, question.password)
                   ? 0
                   : CredentialsRefused;
    }
    case MessageCollectItems:
        CollectProjectItems(*static_cast<std::vector<TProjectItem>*>(data));
        return 0;
    case MessageFetchItemsDetails:
        FetchItemsDetails(*static_cast<std::vector<TProjectItemUpdate>*>(data));
        return 0;
    case MessageNotifyNewItemsVersions:
        NotifyNewItemsVersions(*static_cast<std::vector<TProjectItemUpdate>*>(data));
        return 0;
    case MessagePerformUndoable:
    {
        std::unique_ptr<UndoableOperation> operation(static_cast<UndoableOperation*>(data));
        operation->Perform();
        return 0;
    }
    default:
        return HandleCustomUserMessage(code, value, data);
    }
}

int AddonBase::HandleCustomUserMessage(UserMessage /*code*/, int /*value*/, void* /*data*/)
{
    return ResultUnhandled;
}

bool AddonBase::korvexNewWndProc(unsigned int message, uintptr_t wParam, intptr_t lParam)
{
    const bool logInfo = CKXLogger::IsLogEnabled(false);
    if (logInfo)
        KX_LOG_INFO("SCOPE STARTED korvexNewWndProc {0} wPARAM {1} lParam {2}", message,
                static_cast<unsigned long long>(wParam), static_cast<long long>(lParam));
    AddonBase* addon = nullptr;
    {
        ProcessAddon& process = TheProcessAddon();
        std::lock_guard<std::mutex> lock(process.lock);
        addon = process.current;
    }
    // The window and the add-on live on this (main) thread: the add-on cannot go
    // while its message runs.
    bool handled = false;
    if (addon != nullptr && message == MessageWindow::UserMessage && wParam == QueueMessageParameter)
        handled = CrashHandler::RunGuarded([addon] { return addon->HandleMessageQueue(); });
    else if (message == ForegroundEventMessage)
    {
        OnForegroundChanged(EventSystemForeground, reinterpret_cast<void*>(wParam), static_cast<int64_t>(lParam));
        handled = true;
    }
    if (logInfo)
        KX_LOG_INFO("SCOPE FINISHED ExecuteAddonCommand korvexNewWndProc {0}", message);
    return handled;
}

int AddonBase::GetMessageWindowDescriptor() const
{
    MTUtils::LockedSection lock(m_lock);
    return m_messageWindow ? m_messageWindow->GetDescriptor() : -1;
}

int AddonBase::DispatchWindowMessages()
{
    MessageWindow* window = nullptr;
    {
        MTUtils::LockedSection lock(m_lock);
        window = m_messageWindow.get();
    }
    // Only the main thread dispatches, and only it destroys the window.
    return window != nullptr ? window->Dispatch() : 0;
}

void AddonBase::OnForegroundChanged(int event, void* window, int64_t processId)
{
    AddonBase* addon = nullptr;
    {
        ProcessAddon& process = TheProcessAddon();
        std::lock_guard<std::mutex> lock(process.lock);
        addon = process.current;
    }
    if (addon == nullptr || event != EventSystemForeground)
        return;
    const bool hostProcess = processId == CUtils::GetCurrentProcessID();
    if (g_hostFocused)
    {
        // The host's own windows (dialogs) coming forward change nothing.
        if (!hostProcess)
        {
            g_hostFocused = false;
            addon->ProjectLostFocus();
        }
    }
    else if (hostProcess && window == addon->m_mainWindow)
    {
        addon->CheckForNewItemsVersion(addon->m_versionedItemsHandler.get());
        g_hostFocused = true;
    }
}

bool AddonBase::IsHostInForeground()
{
    return g_hostFocused;
}

bool AddonBase::IsCurrentThreadMain() const
{
    return CUtils::GetCurrentThreadId() == m_mainThreadId;
}

bool AddonBase::IsProjectFocused() const
{
    return m_mainWindow != nullptr && WindowSystem::GetActive() == m_mainWindow;
}

bool AddonBase::IsAddonRunning() const
{
    return m_addOnLogic && m_addOnLogic->IsBrowserShowing();
}

void AddonBase::ProcessCompleted()
{
    if (!IsCurrentThreadMain())
    {
        SendMainThreadMessage(MessageProcessCompleted, 0, nullptr, false);
        return;
    }
    OnProcessCompleted();
    if (m_versionedItemsHandler)
        m_versionedItemsHandler->DropCollectedItems();
    ResetProcessingState();
}

// ---- Folders of files for the host ------------------------------------------------------

bool AddonBase::PreprocessDirectory(const std::wstring& folder)
{
    KX_LOG_INFO("AddonBase::PreprocessFilesOfDirectory path: {0}", folder);
    return FilePreprocessor::PreprocessFilesOfDirectory(folder);
}

bool AddonBase::ProcessFilesOfDirectory(const std::wstring& folder, std::wstring& resultText,
                                        MKXProgressListener* listener)
{
    if (m_runFileOperationsOnMainThread && !IsCurrentThreadMain())
    {
        ProcessDirectoryRecord record{&folder, &resultText, listener};
        return SendMainThreadMessage(MessageProcessDirectory, 0, &record, false) == 1;
    }
    return DoProcessFilesOfDirectory(folder, resultText, listener);
}

bool AddonBase::ProcessFilesOfDirectoryDebug(const std::wstring& folder, std::wstring& resultText,
                                             MKXProgressListener* listener)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_stopping || !m_messageWindow)
        return false;
    m_debugDirectory = folder;
    m_debugResultText = resultText;
    m_debugRecord = {&m_debugDirectory, &m_debugResultText, listener};
    // Queued together: nothing comes between them.
    const int64_t now = SteadyNanoseconds();
    for (const UserMessage code : {MessageProcessDirectory, MessageProcessCompleted})
    {
        QueueRecord record{code, code == MessageProcessDirectory ? &m_debugRecord : nullptr, 0, nullptr, nullptr,
                           nullptr};
        record.queuedAt = now;
        Enqueue(std::move(record), Lane::Record);
    }
    return false;
}

bool AddonBase::RavelcourtExportRRFFile()
{
    if (m_runFileOperationsOnMainThread && !IsCurrentThreadMain())
        return SendMainThreadMessage(MessageExportRRFFile, 0, nullptr, false) == 1;
    return DoRavelcourtExportRRFFile();
}

void AddonBase::ProjectLostFocus()
{
    if (m_dataChecker)
        m_dataChecker->ClearForcedRun();
}

std::wstring AddonBase::DecorateIfcExport(const std::wstring& source, const std::wstring& title, bool deleteSource)
{
    return IfcExport::DecorateExportArchive(*this, source, title, deleteSource);
}

// ---- Operations and messages to the user ----------------------------------------------

void AddonBase::ExecuteUndoableOperation(UndoableOperation* operation)
{
    if (operation == nullptr)
        return;
    if (IsCurrentThreadMain())
    {
        std::unique_ptr<UndoableOperation> owned(operation);
        owned->Perform();
        return;
    }
    // Waits: an operation may answer a request that lives only as long as its caller.
    bool taken = false;
    SendMainThreadMessage(MessagePerformUndoable, 0, operation, false, &taken);
    // The main thread deletes what it takes; one dropped at the stop is still ours.
    if (!taken)
        delete operation;
}

bool AddonBase::HandleProgressWindowCommand(CProgressWindowBase& window, Command command)
{
    if (!IsCurrentThreadMain())
    {
        PostUserMessage(MessageProgressWindow, static_cast<int>(command), &window);
        return false;
    }
    RunProgressWindowCommand(window, command);
    // Lets the window's own messages through before the caller goes on.
    DispatchWindowMessages();
    return true;
}

void AddonBase::HideProgressWindow()
{
    if (CProgressWindowBase* window = GetCurrentProgressWindow())
        window->Hide();
}

void AddonBase::RunProgressWindowCommand(CProgressWindowBase& window, Command command)
{
    window.HandleProgressWindowCommand(window, command);
    window.SetUpdatePending(false);
}

void AddonBase::ShowAlert(const std::wstring& message, const std::wstring& caption)
{
    CUtils::ShowMessageBox(m_mainWindow, caption, message, 1);
}

void AddonBase::ShowAlert(const std::wstring& message, LocalizedStringCode caption)
{
    ShowAlert(message, LocalizationManager::GetW(caption));
}

void AddonBase::ShowWarning(const std::wstring& message)
{
    CUtils::ShowMessageBox(m_mainWindow, LocalizationManager::GetW(LocalizedStringCode::STR_WARNING), message, 8);
}

bool AddonBase::ShowApproval(const std::wstring& message, const std::wstring& caption)
{
    return CUtils::ShowYesNoAskMessageBox(m_mainWindow, caption, message,
                                          LocalizationManager::GetW(LocalizedStringCode::STR_YES),
                                          LocalizationManager::GetW(LocalizedStringCode::STR_NO)) == 1;
}

bool AddonBase::ShowApproval(const std::wstring& message, LocalizedStringCode caption)
{
    return ShowApproval(message, LocalizationManager::GetW(caption));
}

void AddonBase::AddonFinished()
{
    // A stored update goes to the updater program once the browser has gone.
    CKorvexUpdater updater;
    updater.RunUpdaterExecutable(CUtils::GetModuleId(false));
}

// One connectivity check under way: the add-on's stop ends it wherever it waits (the
// connect, a proxy's answers, the TLS handshake); one that starts after the stop ends at once.
class AddonBase::ConnectivityCheck
{
public:
    ConnectivityCheck(AddonBase& addon, Network::ConnectionStop& stop) : m_addon(addon), m_stop(stop)
    {
        std::lock_guard<std::mutex> lock(m_addon.m_connectivityLock);
        if (m_addon.m_connectivityStopped)
            m_stop.Stop();
        m_addon.m_connectivityChecks.push_back(&m_stop);
    }
    ~ConnectivityCheck()
    {
        std::lock_guard<std::mutex> lock(m_addon.m_connectivityLock);
        auto& checks = m_addon.m_connectivityChecks;
        checks.erase(std::remove(checks.begin(), checks.end(), &m_stop), checks.end());
    }
    ConnectivityCheck(const ConnectivityCheck&) = delete;
    ConnectivityCheck& operator=(const ConnectivityCheck&) = delete;

private:
    AddonBase& m_addon;
    Network::ConnectionStop& m_stop;
};

void AddonBase::TestNetworkConnectivity(const std::string& url)
{
    const URI address(url);
    if (address.GetServer().empty())
        throw KXException(0, "Invalid URL");
    Network::ConnectionStop stop;
    const ConnectivityCheck check(*this, stop);
    SocketFactory& factory = SocketFactory::GetDefault();
    Network::Socket* socket = factory.GetSocket(url, nullptr, this, stop, ConnectLimits());
    stop.Forget(socket);
    // Kept open for the browser's first request.
    factory.ReleaseSocket(socket, ConnectivityKeepAliveSeconds);
}

bool AddonBase::GetCredentialsForRealm(const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                       TLastError lastError, std::wstring& user, std::wstring& password)
{
    if (!IsCurrentThreadMain())
    {
        // The user is asked on the main thread; while the add-on stops nobody is.
        CredentialsQuestion question{resource, isProxy, realm, lastError, user, password};
        return SendMainThreadMessage(MessageCredentials, 0, &question, false) == 0;
    }
    std::wstring message = WithArgument(
        isProxy ? LocalizedStringCode::PROXY_AUTHENTIZATION_REQUIRED : LocalizedStringCode::SERVER_AUTHENTICATION_REQUIRED,
        resource);
    if (!realm.empty())
        message += L"\n" + WithArgument(LocalizedStringCode::STR_REALM, realm);
    message += L"\n\n";
    switch (lastError)
    {
    case RefusedByServer:
        message += LocalizationManager::GetW(LocalizedStringCode::INVALID_CREDENTIALS);
        break;
    case UserRejected:
        message += LocalizationManager::GetW(LocalizedStringCode::ILLEGAL_USERNAME);
        break;
    case PasswordRejected:
        message += LocalizationManager::GetW(LocalizedStringCode::ILLEGAL_PASSWORD);
        break;
    default:
        break;
    }
    return DoGetCredentialsForRealm(message, lastError, user, password);
}

bool AddonBase::DoGetCredentialsForRealm(const std::wstring& message, TLastError /*lastError*/, std::wstring& user,
                                         std::wstring& password)
{
    NativeInputWindow window(m_mainWindow, LocalizationManager::GetW(LocalizedStringCode::STR_LOGIN_TITLE));
    return window.ShowUserAndPassword(message, user, password);
}

// ---- Commands and host events -----------------------------------------------------------

CAddOnLogic& AddonBase::RequireAddOnLogic(const char* operation) const
{
    if (!m_addOnLogic)
        throw std::logic_error(std::string("AddonBase::") + operation + " before InitAddon");
    return *m_addOnLogic;
}

int AddonBase::ExecuteAddonCommand(Korvec::AddonCommand command)
{
    const int id = static_cast<int>(command);
    KX_LOG_INFO("SCOPE Started ExecuteAddonCommand {0}", id);
    if (command == Korvec::CommandNone)
        return -1;
    int result = 0;
    if (command == Korvec::CommandReloadConfig)
        result = RequireAddOnLogic("ExecuteAddonCommand").QueueBrowserEvent(L"config", "reload");
    else if (command == Korvec::CommandRestartPlugins)
    {
        if (!m_pluginManager)
            throw std::logic_error("AddonBase::ExecuteAddonCommand before InitAddon");
        m_pluginManager->RestartStartupThread();
    }
    else
        result = RequireAddOnLogic("ExecuteAddonCommand").RunCEFCommand(Korvec::GetAddonCommandToolPath(command));
    KX_LOG_INFO("SCOPE FINISHED ExecuteAddonCommand {0}", id);
    return result;
}

int AddonBase::ExecuteAddonCustomCommand(const std::string& toolPath)
{
    KX_LOG_INFO("SCOPE Started ExecuteAddonCommand {0}", toolPath);
    const int result = RequireAddOnLogic("ExecuteAddonCustomCommand").RunCEFCommand(toolPath);
    KX_LOG_INFO("SCOPE FINISHED ExecuteAddonCommand {0}", toolPath);
    return result;
}

void AddonBase::ShowCefWindow()
{
    PostUserMessage(MessageBrowserToFront, 0, nullptr);
}

void AddonBase::CloseCefWindow()
{
    if (m_addOnLogic)
        m_addOnLogic->CloseCEFBridge();
}

void AddonBase::MarkStatusChanged(std::initializer_list<const char*> keys)
{
    if (!m_statusHandler)
        return;
    MTUtils::LockedSection lock(m_statusHandler->GetLock());
    for (const char* key : keys)
        m_statusHandler->MarkStateChanged(key);
    m_statusHandler->Broadcast();
}

void AddonBase::ProjectOpened()
{
    if (!m_versionedItemsHandler && m_attributeHandler)
        m_versionedItemsHandler.reset(new VersionedItemsHandler(*m_attributeHandler, *this));
    CheckForNewItemsVersion(m_versionedItemsHandler.get());
    MarkStatusChanged({"properties", "pens"});
}

void AddonBase::ProjectClosed()
{
    if (m_dataChecker)
        m_dataChecker->ClearForcedRun();
    MarkStatusChanged({"properties", "pens"});
}

void AddonBase::ProjectGainedFocus()
{
    CheckForNewItemsVersion(m_versionedItemsHandler.get());
}

void AddonBase::ProjectSettingsChanged(bool /*changed*/)
{
    MarkStatusChanged({"properties", "pens"});
}

void AddonBase::SelectionChanged(const void* /*selection*/)
{
    MarkStatusChanged({"selection"});
}

// ---- Item-version checks ------------------------------------------------------------------

void AddonBase::CheckForNewItemsVersion(MProjectItemsVersionListener* listener)
{
    m_itemsVersionListener = listener;
    if (listener == nullptr)
    {
        if (m_dataChecker)
            m_dataChecker->ClearForcedRun();
        return;
    }
    if (!m_dataChecker)
    {
        {
            // A stopped add-on starts no new work.
            MTUtils::LockedSection lock(m_lock);
            if (m_stopping)
                return;
        }
        const URI address(RequireAddOnLogic("CheckForNewItemsVersion").GetItemsVersionUrl());
        std::unique_ptr<PeriodicDataChecker> checker(
            new PeriodicDataChecker(*this, address, m_itemCheckPeriodSeconds, m_itemsCheckClock));
        // Taken on under the lock: a stop on another thread meanwhile (the host's) either
        // finds the checker and stops it, or came first and the checker goes unused.
        MTUtils::LockedSection lock(m_lock);
        if (m_stopping)
            return;
        m_dataChecker = std::move(checker);
    }
    m_dataChecker->RequestCheck();
}

void AddonBase::CollectProjectItems(std::vector<TProjectItem>& items)
{
    if (m_runHostCallsOnMainThread && !IsCurrentThreadMain())
    {
        if (SendMainThreadMessage(MessageCollectItems, 0, &items, false) != 0)
            items.clear();
        return;
    }
    if (MProjectItemsVersionListener* listener = m_itemsVersionListener)
        listener->GetProjectItems(items);
}

void AddonBase::FetchItemsDetails(std::vector<TProjectItemUpdate>& items)
{
    if (m_runHostCallsOnMainThread && !IsCurrentThreadMain())
    {
        if (SendMainThreadMessage(MessageFetchItemsDetails, 0, &items, false) != 0)
            items.clear();
        return;
    }
    MProjectItemsVersionListener* listener = m_itemsVersionListener;
    if (listener == nullptr || listener->GetItemsDetails(items) != 0)
        items.clear();
}

void AddonBase::NotifyNewItemsVersions(std::vector<TProjectItemUpdate>& items)
{
    if (m_runHostCallsOnMainThread && !IsCurrentThreadMain())
    {
        SendMainThreadMessage(MessageNotifyNewItemsVersions, 0, &items, false);
        return;
    }
    MProjectItemsVersionListener* listener = m_itemsVersionListener;
    if (listener != nullptr && !items.empty())
        listener->NewItemsVersionsAvailable(items);
}

// ---- Identification ---------------------------------------------------------------------

std::wstring AddonBase::GetAddonName()
{
    Json::Value info;
    if (CopyAddonInfo(info) && !info["NAME"].asString().empty())
        return CUtils::StringUTF8ToWstring(info["NAME"].asString());
    return L"Korvex Tools";
}

std::string AddonBase::GetPluginServerUrl()
{
    return GetServerUrl() + "plugin/";
}

std::string AddonBase::GetBrandGuid()
{
    return m_addOnLogic ? m_addOnLogic->GetBrandId() : std::string();
}

std::wstring AddonBase::GetSoftware()
{
    return m_addOnLogic ? CUtils::StringUTF8ToWstring(m_addOnLogic->GetSoftwareId()) : L"archicad";
}

std::wstring AddonBase::GetBuildType()
{
    Config config;
    const std::wstring buildType = config->GetProperty("build_type");
    return buildType.empty() ? L"release" : buildType;
}

std::wstring AddonBase::GetAddOnVersion() const
{
    return std::to_wstring(m_version.GetMajor()) + L"." + std::to_wstring(m_version.GetMinor()) + L"." +
           std::to_wstring(m_version.GetBuild());
}

std::string AddonBase::GetAddonAssembmlyDate() const
{
    return m_version.GetAssemblyDate();
}

std::wstring AddonBase::GetApplicationVersion() const
{
    // Kept for the process once the host has told it.
    static std::mutex lock;
    static std::wstring cached = L"unknown";
    std::lock_guard<std::mutex> guard(lock);
    Json::Value info;
    if ((cached.empty() || cached == L"unknown") && CopyAddonInfo(info))
        cached = CUtils::StringUTF8ToWstring(info["SERVER_VERSION"].asString());
    return cached;
}

std::string AddonBase::GetServerUrl() const
{
    const std::string address = m_addOnLogic ? m_addOnLogic->GetServerUrl() : m_serverAddress;
    if (address.empty() || address.back() == '/')
        return address;
    return address + "/";
}

// ---- Plug-ins ---------------------------------------------------------------------------

std::string AddonBase::ExecutePlugin(const std::wstring& name, const std::string& request)
{
    if (!m_pluginManager)
        throw std::logic_error("AddonBase::ExecutePlugin before InitAddon");
    return m_pluginManager->ExecutePlugin(name, request, true);
}

void AddonBase::ExecutePlugin(const std::wstring& name, const Json::Value& request, Json::Value& answer)
{
    if (!m_pluginManager)
        throw std::logic_error("AddonBase::ExecutePlugin before InitAddon");
    m_pluginManager->ExecutePlugin(name, request, answer);
}
