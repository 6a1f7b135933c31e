/*
 * Launches a separate browser process (the bridge), answers the requests it sends back to the
 * add-on's server, and ends it again. A launch builds the parameters, starts the process and waits
 * until a request reports its window; events for a running bridge go into a queue that its long
 * polls empty. Request threads, the watch thread and callers share the process, window and queue
 * under m_lock, and m_condition announces changes to them. Launching and closing also hold
 * m_launchLock, which no request handler here takes, so the bridge's reports get through while a
 * launch waits.
 */
#include "Addon/AddOnLogic.h"

#include "Addon/AddonBase.h"
#include "Addon/FileHandler.h"
#include "Addon/PluginManager.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "ModuleFiles.h"
#include "Network/CookiesManager.h"
#include "Network/HTTPConnector.h"
#include "Network/HTTPRequest.h"
#include "Network/HandlerCalls.h"
#include "Network/ProxyCredentials.h"
#include "Network/SocketFactory.h"
#include "Network/URI.h"
#include "platform/Process.h"
#include "platform/WindowSystem.h"
#include "text/LocalizationManager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iostream>
#include <iterator>

namespace
{
// The result of a launch that did not open the tool.
constexpr int LaunchFailed = 12;

// Serves as both arguments of the message box, so the two texts are the same.
const char* const TestServerNotice = "Going to use test server";
// Shown only when one of the two localized texts for a failed start is empty; it then carries
// neither the path nor the error code.
const char* const StartFailureFallbackText = "Error writing to file. Please check permissions or contact IT support.";
// The V8 heap the browser may use, in MiB.
const wchar_t* const BrowserFlags = L"--js-flags=\"--max_old_space_size=8192\" ";
// The answer to a poll that ends without an event. It is sent with status 200, so an idle poll
// differs from one with an event by its body and not by its status.
const char* const ListenIdleBody = "KeepAlive";
const char* const ListenIdleContentType = "text/html; charset=utf-8";

using Clock = std::chrono::steady_clock;

// Time left for a wait, never negative: a deadline already passed gives 0, which the wait loops
// take as their sign to stop. The count is capped at 1 << 30 (about 12 days) so that the cast to
// int cannot overflow.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Deadlines are fixed once, before a loop, on the steady clock. Wake-ups in between therefore do
// not extend the total wait, and a change of the system time does not move it.
Clock::time_point DeadlineIn(int ms)
{
    return Clock::now() + std::chrono::milliseconds(ms);
}

// A base-10 integer filling the whole text; the fallback otherwise (also when empty).
long long ParseDecimal(const std::wstring& text, long long fallback)
{
    // Without this check an empty text would still fail below, as no digit is read; the early
    // return only settles it sooner.
    if (text.empty())
        return fallback;
    wchar_t* end = nullptr;
    // wcstoll sets errno when the value is out of range but never clears it, so an old value would
    // make a good number look bad.
    errno = 0;
    const long long value = std::wcstoll(text.c_str(), &end, 10);
    // Three ways to fail: out of range, no digits, or something left after the digits. "9222"
    // gives 9222, while "92x" stops at the x and gives the fallback. Leading blanks are skipped by
    // wcstoll and so accepted.
    if (errno != 0 || end == text.c_str() || *end != L'\0')
        return fallback;
    return value;
}

// Relies on the form of strerror_r that returns a char pointer. That form may return a fixed text
// and leave the buffer unwritten, so only the returned pointer is read.
std::wstring SystemErrorText(int error)
{
    char buffer[256];
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return CUtils::StringUTF8ToWstring(text != nullptr && *text != '\0' ? text : "Unknown error");
}

// The bridge beside the library, quoted, where nobody may change it who may not change the
// library (ModuleFiles): whoever else could put a program there would have it run as the user.
// Started by the name it has there (a link is the bridge's own folder). Empty, why in error,
// when not.
std::wstring QuotedBridgePath(int& error)
{
    const std::wstring bridge = Config::GetCEFBinaryPath();
    if (ModuleFiles::Judged(CUtils::ToNativePath(bridge), &error).empty())
    {
        // The path can be refused without a system error. EPERM then stands in, because
        // StartBridge takes an error of 0 as a successful start.
        error = error != 0 ? error : EPERM;
        return std::wstring();
    }
    return L"\"" + bridge + L"\"";
}

// Only negative values fall back. Zero is kept and means that a wait checks its condition once and
// does not block.
int ValidWait(int ms, int fallback)
{
    return ms < 0 ? fallback : ms;
}
} // namespace

// The brand is lowered once here, and the edition ids are later compared with it as they are.
// Registration comes last, in the body, because a request may arrive from then on and needs the
// members already set.
CAddOnLogic::CAddOnLogic(AddonBase& addon, void* mainWindow, const std::string& software, const std::string& brand,
                         const std::string& serverUrl, bool hideOnClose)
    : m_addon(addon), m_mainWindow(mainWindow), m_software(software), m_brand(CUtils::ToLowerCase(brand)),
      m_serverUrl(serverUrl), m_hideOnClose(hideOnClose)
{
    HandlerCalls::RegisterWhenWhole(m_addon, *this, Route);
}

CAddOnLogic::~CAddOnLogic()
{
    // The order matters. The watch thread is joined first, as it uses the members and may call
    // AddonFinished itself; then waiting polls are released before the handler is unregistered.
    // The current bridge is ended at once, while bridges that said they finished still get up to
    // m_closeWaitMs.
    StopWatchingBridge();
    StopListening();
    m_addon.UnregisterRequestHandler(this, L"");
    TerminateBridgeProcess();
    // The add-on's end comes after its children's.
    EndFinishingBridges(DeadlineIn(m_closeWaitMs));
    m_addon.AddonFinished();
}

// ---- The route ------------------------------------------------------------------------

void CAddOnLogic::HandleRequest(HTTPRequest& request)
{
    // The header alone selects the action. The first three commands choose their own status and
    // return early; the ones after them only take in data and share the 200 at the end, even when
    // their body turned out unusable.
    const std::string command = request.GetHeaders().GetHeader(CommandHeader);
    if (command == "IPC_LISTEN")
    {
        Listen(request);
        return;
    }
    if (command == "IPC_AUTHENTICATE")
    {
        Authenticate(request);
        return;
    }
    if (command == "IPC_PLUGIN")
    {
        InstallPluginPackage(request);
        return;
    }
    if (command == "IPC_CEF_FINISHED")
        Finished();
    else if (command == "IPC_HANDLES")
        ReceiveHandles(request);
    else if (command == "IPC_COOKIES")
        ReceiveCookies(request);
    else if (command == "IPC_UPDATE")
        ReceiveUpdate(request);
    else
    {
        request.Respond(404, "");
        return;
    }
    // Taken: an empty success, not the server's 500 for an unanswered request.
    request.Respond(200, "");
}

// A long poll: holds the request until an event is queued, the timeout passes, the client goes
// away or listening is stopped. Each event is handed to one poll, in the order queued.
void CAddOnLogic::Listen(HTTPRequest& request)
{
    MultipartBody event;
    bool taken = false;
    {
        MTUtils::LockedSection lock(m_lock);
        const Clock::time_point deadline = DeadlineIn(m_listenTimeoutMs);
        while (m_events.empty() && !m_listeningStopped)
        {
            const int left = MillisecondsLeft(deadline);
            if (left == 0 || !request.IsClientWaiting())
                break;
            // Waits in slices of at most ListenCheckMs, because a client that hangs up does not
            // signal the condition and is noticed only when the loop looks again. With 300 ms left
            // and a slice of 1000, the wait is 300.
            m_condition.Wait(m_lock, std::min(left, ListenCheckMs));
        }
        // An event stays queued for the next poll when nobody is left to receive it.
        if (!m_events.empty() && request.IsClientWaiting())
        {
            // Removed under the lock, so two polls waiting at once cannot take the same event. The
            // answer is sent after the lock is released, so a slow client does not hold up other
            // users of m_lock.
            event = std::move(m_events.front());
            m_events.pop_front();
            taken = true;
        }
    }
    if (taken)
        request.RespondMultipart(event, 200, "");
    else
        request.RespondHttp(ListenIdleBody, 200, ListenIdleContentType, "");
}

// Handles the bridge's own notice that it is done. AddonFinished must be called once for each such
// end, yet both this method and the watch thread can notice it, so m_bridgeEndSeen tells whether
// the watch was first. The call is made after m_lock is released.
void CAddOnLogic::Finished()
{
    bool told = false;
    {
        MTUtils::LockedSection lock(m_lock);
        m_bridgeWindow = nullptr;
        // The watch may have seen the bridge end right after it said so.
        told = m_bridgeProcess && m_bridgeEndSeen;
        // Forgotten as the browser, not ended: the bridge finishes by itself, and the add-on's
        // close and end wait for it (bounded) as for any child still running.
        if (m_bridgeProcess && m_bridgeProcess->IsRunning())
            m_finishingBridges.push_back(std::move(m_bridgeProcess));
        // Drops a process that has already ended. After the move above the pointer is empty and
        // this does nothing.
        m_bridgeProcess.reset();
        // Wakes a launch or close that waits on this bridge: with the record gone, IsBridgeRunning
        // is false and their loops end.
        m_condition.Broadcast();
    }
    if (!told)
        m_addon.AddonFinished();
}

// Body of the watch thread, for a bridge that ends without saying so, such as after a crash. It
// looks every BridgeWatchMs, or sooner when the condition is signalled, and serves later launches
// too, since StartBridge starts it only once.
void CAddOnLogic::WatchBridge()
{
    MTUtils::LockedSection lock(m_lock);
    while (!m_watchStopped)
    {
        // Looking reaps a bridge that has ended: no defunct child stays behind.
        if (m_bridgeProcess && !m_bridgeEndSeen && !m_bridgeProcess->IsRunning())
        {
            // Set before the lock is released below, so that Finished, arriving in that gap, sees
            // that the end is being reported and stays quiet. StartBridge clears it for the next
            // process.
            m_bridgeEndSeen = true;
            m_bridgeWindow = nullptr;
            KX_LOG_INFO("CAddOnLogic::WatchBridge: the browser process ended (exit code {0})",
                        m_bridgeProcess->ExitCode());
            m_condition.Broadcast();
            // AddonFinished runs without m_lock, so it may call back into methods that take the
            // lock from other threads. The state may have changed by the time the lock is back,
            // hence the continue, which checks m_watchStopped and the process afresh instead of
            // waiting.
            MTUtils::UnlockedSection unlocked(m_lock);
            m_addon.AddonFinished();
            continue;
        }
        // Called for its side effect: it drops finished bridges that have ended by now. The result
        // is of no use here.
        IsBridgeFinishing();
        m_condition.Wait(m_lock, BridgeWatchMs);
    }
}

// Needs m_lock held by the caller, as it changes the list. It removes the ended processes first,
// so true means at least one was still running when looked at.
bool CAddOnLogic::IsBridgeFinishing()
{
    // Looking reaps those that have ended.
    m_finishingBridges.erase(std::remove_if(m_finishingBridges.begin(), m_finishingBridges.end(),
                                            [](const std::unique_ptr<Process>& bridge) { return !bridge->IsRunning(); }),
                             m_finishingBridges.end());
    return !m_finishingBridges.empty();
}

// Waits for bridges that reported their end, up to a deadline the caller sets, and kills those
// still running. The list is empty afterwards in either case.
void CAddOnLogic::EndFinishingBridges(Clock::time_point deadline)
{
    MTUtils::LockedSection lock(m_lock);
    while (IsBridgeFinishing())
    {
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            break;
        // The end of a process does not itself signal the condition, so it is looked for every
        // ProcessPollMs.
        m_condition.Wait(m_lock, std::min(left, ProcessPollMs));
    }
    for (const std::unique_ptr<Process>& bridge : m_finishingBridges)
    {
        KX_LOG_ERROR("CAddOnLogic: the browser process {0} said it finished but had not ended in time: it is ended",
                     static_cast<long long>(bridge->Id()));
        bridge->Kill();
    }
    m_finishingBridges.clear();
}

void CAddOnLogic::StopWatchingBridge()
{
    {
        MTUtils::LockedSection lock(m_lock);
        m_watchStopped = true;
        m_condition.Broadcast();
    }
    // Joined outside the block above: the watch thread needs m_lock to leave its wait and see the
    // flag, so joining with the lock held would never return. joinable is false when no bridge was
    // ever started.
    if (m_bridgeWatch.joinable())
        m_bridgeWatch.join();
}

void CAddOnLogic::ReceiveHandles(HTTPRequest& request)
{
    MultipartBody body;
    if (!request.GetMultipartBody(body))
        return;
    // The handle travels as decimal text. A missing or malformed part gives 0, which becomes a
    // null window, and a waiting launch goes on waiting.
    const long long handle = ParseDecimal(body.GetPart(L"window_handle"), 0);
    CEFWindowHandleObtained(reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
    // An absent part leaves the jar's password as it is; a part that is present but empty is still
    // passed on.
    if (body.HasPart(L"storage_password"))
        HTTPConnector::GetGlobalCookiesManager().SetOSEncryptionPassword(body.GetPartData(L"storage_password"));
}

// Follows the window's visibility after the launch. A body without the part changes nothing; with
// it, "1" means shown and any other value means hidden.
void CAddOnLogic::ReceiveUpdate(HTTPRequest& request)
{
    MultipartBody body;
    if (!request.GetMultipartBody(body) || !body.HasPart(L"window_shown"))
        return;
    MTUtils::LockedSection lock(m_lock);
    m_bridgeWindowShown = body.GetPart(L"window_shown") == L"1";
}

void CAddOnLogic::ReceiveCookies(HTTPRequest& request)
{
    // Lines end with LF or CRLF: the CR is no part of a cookie.
    std::vector<std::string> lines;
    for (std::string& line : CUtils::Split(request.GetBody(), '\n', true, false))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    // At least two lines are needed: the first is passed along with each later one. A body of "S",
    // "a=1", an empty line and "b=2" gives two calls, (S, a=1) and (S, b=2); "S" alone stores
    // nothing.
    if (lines.size() < 2)
        return;
    CookiesManager& jar = HTTPConnector::GetGlobalCookiesManager();
    for (size_t i = 1; i < lines.size(); ++i)
        jar.SetCookie(lines.front(), lines[i]);
}

// Looks up credentials for a resource and realm and returns them as a multipart answer. The
// statuses keep the outcomes apart: 400 for an unusable request, 500 when the default factory is
// of another type and has no such cache to ask, 204 when no credentials were obtained.
void CAddOnLogic::Authenticate(HTTPRequest& request)
{
    MultipartBody body;
    if (!request.GetMultipartBody(body))
    {
        request.Respond(400, "Expecting multipart body");
        return;
    }
    const std::wstring resource = body.GetPart(L"resource");
    const bool proxy = body.GetPart(L"proxy") == L"1";
    const std::wstring realm = body.GetPart(L"realm");
    if (resource.empty())
    {
        request.Respond(400, "Missing resource value");
        return;
    }
    auto* factory = dynamic_cast<DefaultSocketFactory*>(&SocketFactory::GetDefault());
    if (factory == nullptr)
    {
        request.Respond(500, "Custom socket factory");
        return;
    }
    std::wstring user, password;
    if (!GetCachedCredentialsForRealmW(factory->GetCredentialsCache(), &m_addon, resource, proxy, realm, user,
                                       password))
    {
        request.Respond(204, "");
        return;
    }
    MultipartBody answer;
    answer.AddPart(L"username", user);
    answer.AddPart(L"password", password);
    // The local copies are overwritten as soon as the answer holds the values, so they do not
    // linger in freed memory.
    WipeString(user);
    WipeString(password);
    request.RespondMultipart(answer, 200, "");
}

// Accepts a path only if its folder is a temporary one belonging to the bridge now recorded. With
// no bridge the id stays 0 and everything is refused, as are paths from a bridge that Finished has
// already set aside.
bool CAddOnLogic::IsBrowserDownload(const std::wstring& path)
{
    const std::wstring name = CUtils::GetFileNameFromPath(path);
    // Cuts the name off the end, so the folder keeps its separator: "/tmp/x/a.zip" splits into
    // "/tmp/x/" and "a.zip".
    const std::wstring folder = path.substr(0, path.size() - name.size());
    int64_t bridge = 0;
    {
        MTUtils::LockedSection lock(m_lock);
        bridge = m_bridgeProcess ? m_bridgeProcess->Id() : 0;
    }
    // "." and ".." are refused as names because they would denote a folder, and ".." one outside
    // the folder being checked.
    return !name.empty() && name != L"." && name != L".." && bridge != 0 &&
           CUtils::IsTempPathOfProcess(folder, bridge);
}

// The request body is the plain path of the package in UTF-8. The path is checked before the
// plugin manager sees it, and each outcome has its own status, so the sender can tell a refusal by
// the user (403) from a failed install (409).
void CAddOnLogic::InstallPluginPackage(HTTPRequest& request)
{
    const std::wstring path = CUtils::StringUTF8ToWstring(request.GetBody());
    PluginManager* plugins = m_addon.GetPluginManager();
    if (!IsBrowserDownload(path) || plugins == nullptr)
    {
        request.Respond(400, "Not a download of the browser");
        return;
    }
    std::wstring plugin;
    switch (plugins->InstallDownloadedPackage(path, plugin))
    {
    case PluginManager::PackageOutcome::Installed: request.Respond(200, ""); break;
    case PluginManager::PackageOutcome::NotAPackage: request.Respond(400, "No plugin package"); break;
    case PluginManager::PackageOutcome::Declined: request.Respond(403, "Declined by the user"); break;
    case PluginManager::PackageOutcome::NotInstalled: request.Respond(409, "Not installed"); break;
    }
}

// Ends the wait in WaitForBridgeWindow when the handle is not null. Handle and shown flag change
// under one lock, so no reader sees the new window with the old flag.
void CAddOnLogic::CEFWindowHandleObtained(void* handle)
{
    KX_LOG_INFO("CAddOnLogic::CEFWindowHandleObtained called: aHandle: {0} \n",
                static_cast<long long>(reinterpret_cast<intptr_t>(handle)));
    MTUtils::LockedSection lock(m_lock);
    m_bridgeWindow = handle;
    // A window the bridge reports is one it shows.
    m_bridgeWindowShown = true;
    m_condition.Broadcast();
}

// ---- Events ---------------------------------------------------------------------------

int CAddOnLogic::QueueBrowserEvent(const std::wstring& event, const std::string& tool)
{
    // The record is built before the lock is taken, which keeps the locked part short. With no
    // poll waiting, the event stays queued until the next one.
    MultipartBody record;
    record.AddPart(L"tool", CUtils::StringUTF8ToWstring(tool));
    record.AddPart(L"event", event);
    MTUtils::LockedSection lock(m_lock);
    m_events.push_back(std::move(record));
    m_condition.Broadcast();
    return 0;
}

// Lets waiting polls return at once, and later ones too. An event still queued is delivered even
// then, if the client is waiting.
void CAddOnLogic::StopListening()
{
    MTUtils::LockedSection lock(m_lock);
    m_listeningStopped = true;
    m_condition.Broadcast();
}

// ---- The bridge process ---------------------------------------------------------------

bool CAddOnLogic::IsBridgeRunning()
{
    // Takes no lock itself; callers hold m_lock, since another thread may replace or drop the
    // process between the two tests.
    return m_bridgeProcess && m_bridgeProcess->IsRunning();
}

// Without m_hideOnClose a running bridge counts as showing. With it, closing may only hide the
// window, so the last reported state decides.
bool CAddOnLogic::IsBrowserShowing()
{
    MTUtils::LockedSection lock(m_lock);
    if (!IsBridgeRunning())
        return false;
    // The bridge's window belongs to its own window system: the bridge tells whether it
    // shows it.
    return !m_hideOnClose || m_bridgeWindowShown;
}

void* CAddOnLogic::GetBridgeWindowHandle()
{
    MTUtils::LockedSection lock(m_lock);
    return m_bridgeWindow;
}

// Ends the current bridge without asking it. WaitForBridgeWindow calls this with m_lock already
// held, so that lock must allow the same thread to enter twice.
void CAddOnLogic::TerminateBridgeProcess()
{
    MTUtils::LockedSection lock(m_lock);
    if (m_bridgeProcess && m_bridgeProcess->IsRunning())
        KX_LOG_ERROR("CAddOnLogic::TerminateBridgeProcess: the browser process {0} is ended",
                     static_cast<long long>(m_bridgeProcess->Id()));
    // release gives the process up to CloseProcess and leaves the member null, so the watch thread
    // no longer sees this bridge and does not report its end.
    if (m_bridgeProcess)
        CUtils::CloseProcess(m_bridgeProcess.release());
    m_bridgeWindow = nullptr;
}

// Opens a tool in the running browser if there is one, and otherwise starts it. Holding
// m_launchLock throughout keeps two callers from both finding no bridge and starting two.
int CAddOnLogic::RunCEFCommand(const std::string& tool)
{
    std::lock_guard<std::recursive_mutex> launch(m_launchLock);
    bool running = false;
    void* window = nullptr;
    {
        MTUtils::LockedSection lock(m_lock);
        running = IsBridgeRunning();
        window = m_bridgeWindow;
    }
    if (running)
    {
        QueueBrowserEvent(L"open tool", tool);
        CUtils::BringApplicationToForeground(window);
        return 0;
    }
    m_addon.OnBeforeBrowserStart();
    // Must come before the launch, as the server address put on the command line depends on the
    // test mode set here.
    CheckTestServerKeys();
    const int result = RunCEFBridgeAppProcess(tool);
    KX_LOG_INFO("Addon::ExecuteAddonCommand Finished");
    return result;
}

// Carries out one launch and returns 0 once the bridge has reported a window, LaunchFailed
// otherwise. It takes m_launchLock again when called from RunCEFCommand, which is why that mutex
// is recursive. All refusals come before StartBridge, so a refused launch leaves no process
// behind.
int CAddOnLogic::RunCEFBridgeAppProcess(const std::string& tool)
{
    std::lock_guard<std::recursive_mutex> launch(m_launchLock);
    KX_LOG_INFO("Date: {0}", m_addon.GetAddonAssembmlyDate());
    KX_LOG_INFO("VERSION: {0}", m_addon.GetAddOnVersion());
    KX_LOG_INFO("CAD VERSION: {0}", m_addon.GetApplicationVersion());
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("CAddOnLogic::RunCEFBridgeAppProcess"));

    const std::vector<int> ports = m_addon.GetPorts();
    // The bridge needs a port to report to; without one the launch would only run into its
    // timeout. This case throws instead of returning LaunchFailed, so callers must be ready for
    // both.
    if (ports.empty())
        throw KXException("Addon server is not running");
    CEFLaunchParameters parameters = FillLaunchParameters(tool, ports.front(), m_addon.GenerateCEFAccessToken());

    KX_LOG_INFO("CAddOnLogic::RunCEFBridgeAppProcess 2");
    bool testConnectivity = false;
    {
        Config config;
        parameters.clientdownload = config->GetBoolProperty("clientdownload", true);
        // The page's exports keep the reserve the host's own downloads keep.
        if (const FileHandler* files = m_addon.GetFileHandler())
            parameters.minfree = files->GetLimits().minFreeBytes;
        // The test runs only if both settings are on: with clientdownload off, testconnectivity
        // has no effect.
        testConnectivity = parameters.clientdownload && config->GetBoolProperty("testconnectivity", false);
    }
    if (testConnectivity)
    {
        KX_LOG_INFO("CAddOnLogic::RunCEFBridgeAppProcess testconnectivity");
        if (!TestConnectivity(parameters))
            return LaunchFailed;
    }
    // A tool address longer than its field once encoded is refused, never cut: cut, it would
    // open another page, or the one it names without the last of its values.
    if (parameters.tool.size() > CEFLaunchParameters::ToolChars)
    {
        KX_LOG_ERROR(
            "CAddOnLogic::RunCEFBridgeAppProcess: the tool address takes {0} bytes on the command line, "
            "more than {1}",
            static_cast<int64_t>(parameters.tool.size()),
            static_cast<int64_t>(CEFLaunchParameters::ToolChars));
        ShowUncarriedTool(tool,
                          "it is longer than the " + std::to_string(CEFLaunchParameters::ToolChars) +
                              " bytes the browser's command line carries of it, its characters that the line "
                              "cannot carry as they are percent-encoded.");
        return LaunchFailed;
    }
    // Runs after the length check and on the final values. An empty name means every field can be
    // carried; otherwise it is the first obstacle to report to the user.
    const std::string field = parameters.FindUnbracketableField();
    if (!field.empty())
    {
        KX_LOG_ERROR(
            "CAddOnLogic::RunCEFBridgeAppProcess: the command line cannot carry the value of {0} as it "
            "is (\"]\" before a blank, a double quote, two blanks in a row, a NUL or text that is no "
            "UTF-16)",
            field);
        ShowUncarriedField(field, tool);
        return LaunchFailed;
    }
    const int started = StartBridge(parameters);
    // A start error is returned as it is; only a started process is waited for.
    return started != 0 ? started : WaitForBridgeWindow();
}

// Gathers all values for the command line. Most texts are fitted to the size of their field, the
// tool being the exception. The caller sets clientdownload and minfree afterwards.
CEFLaunchParameters CAddOnLogic::FillLaunchParameters(const std::string& tool, int port, const std::string& token)
{
    using P = CEFLaunchParameters;
    P parameters;
    parameters.server = LoopbackServer;
    parameters.port = port;
    parameters.pid = CUtils::GetCurrentProcessID();
    parameters.token = P::Fit(token, P::TokenChars);

    const std::string testServer = GetTestServerUrl();
    // A test server outranks everything, then the edition's own server, then the configured or
    // default one. In test mode with a brand equal to BrandedEditionId, the test address is kept.
    std::string serverUrl = testServer.empty() ? GetServerUrl() : testServer;
    // The editions' own servers, unless a test server is in use.
    if (testServer.empty() && m_brand == BrandedEditionId)
        serverUrl = BrandedEditionServerUrl;
    else if (testServer.empty() && m_brand == IfcViewerEditionId)
        serverUrl = IfcViewerEditionServerUrl;
    parameters.serverurl = P::Fit(serverUrl, P::ServerUrlChars);

    // Not cut to its field: a launch refuses a tool that does not fit.
    parameters.tool = P::CarriableTool(tool);
    parameters.software = P::Fit(m_software, P::IdChars);
    parameters.brand = P::Fit(m_brand, P::IdChars);
    parameters.plugin = P::Fit(CUtils::WstringToStringUTF8(m_addon.GetAddOnVersion()), P::IdChars);
    parameters.version = P::Fit(CUtils::WstringToStringUTF8(m_addon.GetApplicationVersion()), P::IdChars);
    parameters.platform = P::Fit(CUtils::GetKXPlatform(), P::IdChars);
    {
        Config config;
        // A missing or non-numeric setting becomes 0.
        parameters.remoteDebuggingPort =
            static_cast<int32_t>(ParseDecimal(config->GetProperty("remote_debugging_port"), 0));
        parameters.config = P::Fit(config->GetConfigFile(), P::ConfigChars);
        std::string language = CUtils::WstringToStringUTF8(config->GetProperty("lang"));
        // The configured language wins; the one in use by the localization is taken only when none
        // is set.
        if (language.empty())
            language = LocalizationManager::GetLang(nullptr).full_code;
        parameters.language = P::Fit(language, P::LanguageChars);
    }
    const std::wstring caption = m_addon.GetAddonName();
    // An empty add-on name leaves the field at its default instead of overwriting it.
    if (!caption.empty())
        parameters.caption = P::Fit(caption, P::CaptionChars);
    parameters.window = m_mainWindow;
    parameters.testmode = m_testMode;
    parameters.close = m_hideOnClose;
    parameters.favicon = !m_brand.empty();
    return parameters;
}

// Tries the same address the browser would open. Exceptions derived from KXException or
// std::exception become a warning and false, so the launch stops before a process exists; others
// pass through.
bool CAddOnLogic::TestConnectivity(const CEFLaunchParameters& parameters)
{
    std::wstring failure;
    try
    {
        m_addon.TestNetworkConnectivity(parameters.BuildToolUrl());
        return true;
    }
    catch (const KXException& e)
    {
        failure = e.FormatMsg();
    }
    catch (const std::exception& e)
    {
        failure = CUtils::StringUTF8ToWstring(e.what());
    }
    m_addon.ShowWarning(LocalizationManager::GetW(LocalizedStringCode::STR_CHECK_INTERNET) +
                        L"(Test connectivity failed: " + failure + L")\n");
    return false;
}

// Starts the process and makes it the current bridge. Returns 0, or LaunchFailed after telling the
// user why.
int CAddOnLogic::StartBridge(const CEFLaunchParameters& parameters)
{
    const std::wstring arguments = BrowserFlags + BuildCEFCommandLine(parameters);
    void* handle = nullptr;
    int error = 0;
    const std::wstring bridge = QuotedBridgePath(error);
    // A refused path has already set error, so a refusal and a failed start end in the same
    // message below.
    if (!bridge.empty())
        error = CEFLaunchParameters::TokenOnStandardInput
                    ? CUtils::CreateProcessKX(bridge, arguments, handle, false, parameters.token + "\n")
                    : CUtils::CreateProcessKX(bridge, arguments, handle, false);
    if (error != 0)
    {
        ShowStartFailure(Config::GetCEFBinaryPath(), error);
        return LaunchFailed;
    }
    MTUtils::LockedSection lock(m_lock);
    // Takes ownership of the process behind the untyped handle. All state of the earlier bridge is
    // reset under the same lock, so a report from the new one cannot be wiped by a late reset.
    m_bridgeProcess.reset(static_cast<Process*>(handle));
    m_bridgeEndSeen = false;
    // A window reported by an earlier bridge is not this one's.
    m_bridgeWindow = nullptr;
    m_bridgeWindowShown = false;
    // The thread blocks on m_lock until this method returns. It is not started once the watch was
    // stopped, since nobody would join it then.
    if (!m_bridgeWatch.joinable() && !m_watchStopped)
        m_bridgeWatch = std::thread([this] { WatchBridge(); });
    return 0;
}

void CAddOnLogic::ShowUncarriedField(const std::string& field, const std::string& tool)
{
    // The user learns why nothing opened. Only the tool's value is named (a token never is);
    // the rest of an address was encoded, so what stops it lies in its scheme or server.
    if (field == "tool")
    {
        ShowUncarriedTool(
            tool, "its scheme or server part holds \"]\" before a blank, a double quote, two blanks in "
                  "a row, a NUL or text that is no UTF-8, which the browser's command line cannot carry.");
        return;
    }
    m_addon.ShowWarning(CUtils::StringUTF8ToWstring("The browser cannot be started: the value of \"" + field +
                                                    "\" holds \"]\" before a blank, a double quote, two "
                                                    "blanks in a row, a NUL or text that is no UTF-8, which "
                                                    "its command line cannot carry."));
}

void CAddOnLogic::ShowUncarriedTool(const std::string& tool, const std::string& why)
{
    // The address may be refused precisely because it is not valid UTF-8, so such bytes are
    // replaced before it is converted for display.
    m_addon.ShowWarning(CUtils::StringUTF8ToWstring("The tool address \"" + CUtils::ReplaceInvalidUTF8(tool) +
                                                    "\" cannot be opened: " + why));
}

void CAddOnLogic::ShowStartFailure(const std::wstring& program, int error)
{
    const std::wstring failure = LocalizationManager::GetW(LocalizedStringCode::STR_FILE_ACCESS_ERROR);
    const std::wstring instructions =
        LocalizationManager::GetW(LocalizedStringCode::STR_FILE_ACCESS_ERROR_INSTRUCTIONS);
    std::wstring text = CUtils::StringUTF8ToWstring(StartFailureFallbackText);
    // Both localized texts are needed to frame the path and the system's error; if either is
    // missing, the fallback is shown alone.
    if (!failure.empty() && !instructions.empty())
        text = failure + L" \"" + program + L"\"\n\n" + L"System Error code [" + std::to_wstring(error) +
               L"]: " + SystemErrorText(error) + L"\n\n" + instructions + L"\n\n";
    m_addon.ShowWarning(text);
}

// Waits for the first of three things: a reported window, the end of the bridge, or m_launchWaitMs
// running out. A reported window wakes the wait at once, while ProcessPollMs bounds how late an
// ended process is noticed.
int CAddOnLogic::WaitForBridgeWindow()
{
    MTUtils::LockedSection lock(m_lock);
    const Clock::time_point deadline = DeadlineIn(m_launchWaitMs);
    while (m_bridgeWindow == nullptr && IsBridgeRunning())
    {
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            break;
        m_condition.Wait(m_lock, std::min(left, ProcessPollMs));
    }
    // Tested before the window, so a bridge that reported a window and then ended still counts as
    // a failed launch. The same holds if Finished took the process out of the record meanwhile.
    if (!IsBridgeRunning())
    {
        KX_LOG_ERROR("CAddOnLogic::RunCEFBridgeAppProcess !CUtils::IsProcessRunning(iCEFBridgeProcessHandle) "
                     "return 12 - TerminateCEFProcess");
        return LaunchFailed;
    }
    // Still running but without a window after the full wait: it is ended, or the next command
    // would find a running bridge and queue its tool for a browser nobody sees.
    if (m_bridgeWindow == nullptr)
    {
        KX_LOG_ERROR("CAddOnLogic::RunCEFBridgeAppProcess iCEFBridgeWindowHandle == NULL return 12 - "
                     "TerminateCEFProcess");
        TerminateBridgeProcess();
        return LaunchFailed;
    }
    KX_LOG_INFO("CAddOnLogic::RunCEFBridgeAppProcess return 0");
    return 0;
}

// Asks the bridge to exit and waits, then uses force. One deadline covers both the current bridge
// and the finishing ones: if m_closeWaitMs is 5000 and the first wait takes 3000, the others get
// the remaining 2000. m_launchLock keeps a new launch from starting in between.
void CAddOnLogic::CloseCEFBridge()
{
    std::lock_guard<std::recursive_mutex> launch(m_launchLock);
    const Clock::time_point deadline = DeadlineIn(m_closeWaitMs);
    bool running = false;
    {
        MTUtils::LockedSection lock(m_lock);
        running = IsBridgeRunning();
        // A bridge that finished hears no "exit" (it would stay queued for the next one), but
        // is waited for as long.
        if (running)
        {
            MultipartBody exit;
            exit.AddPart(L"event", std::wstring(L"exit"));
            exit.AddPart(L"code", std::wstring(L"0"));
            m_events.push_back(std::move(exit));
            m_condition.Broadcast();
        }
        // An ended bridge stays recorded until the next launch replaces it.
        while (running && IsBridgeRunning())
        {
            const int left = MillisecondsLeft(deadline);
            if (left == 0)
                break;
            m_condition.Wait(m_lock, std::min(left, ProcessPollMs));
        }
        // Looked at again because the loop also ends on the deadline; only a bridge that outlived
        // it is terminated.
        running = IsBridgeRunning();
    }
    if (running)
        TerminateBridgeProcess();
    EndFinishingBridges(deadline);
}

// ---- Server addresses and the test-server switch ---------------------------------------

std::string CAddOnLogic::GetTestServerUrl() const
{
    // Empty means that no test server is in use, and callers rely on that. In test mode the result
    // falls back to the default address, so a missing setting does not silently lead to the normal
    // server.
    if (!m_testMode)
        return std::string();
    Config config;
    const std::string configured = CUtils::WstringToStringUTF8(config->GetProperty("testServer"));
    return configured.empty() ? DefaultTestServerUrl : configured;
}

// Order of choice: test server, the address given at construction, the built-in default. The
// editions' servers are not considered here but in FillLaunchParameters.
std::string CAddOnLogic::GetServerUrl() const
{
    const std::string testServer = GetTestServerUrl();
    if (!testServer.empty())
        return testServer;
    return m_serverUrl.empty() ? CEFLaunchParameters::DefaultServerUrl : m_serverUrl;
}

std::string CAddOnLogic::GetItemsVersionUrl() const
{
    std::string url = GetServerUrl();
    // Adds a slash only where it is missing, so a base of "S" or "S/" with language "en" both give
    // "S/en/tools/check-items-version?...". Without a language that part is left out.
    if (url.empty() || url.back() != '/')
        url += "/";
    const std::string language = LocalizationManager::GetLang(nullptr).short_code;
    if (!language.empty())
        url += language + "/";
    // The values are encoded, so that a brand such as "a&b" stays one value.
    url += "tools/check-items-version?software=" + URI::UrlEncode(m_software, false);
    url += "&brand=" + URI::UrlEncode(m_brand, false);
    url += "&plugin=" + URI::UrlEncode(CUtils::WstringToStringUTF8(m_addon.GetAddOnVersion()), false);
    url += "&version=" + URI::UrlEncode(CUtils::WstringToStringUTF8(m_addon.GetApplicationVersion()), false);
    url += "&platform=" + URI::UrlEncode(CUtils::GetKXPlatform(), false);
    return url;
}

// Test mode is on only while Shift and Control are both down at the moment of the check. The
// result is stored either way, so a later launch without the keys switches it off again.
bool CAddOnLogic::CheckTestServerKeys()
{
    const bool testMode =
        WindowSystem::IsKeyDown(WindowSystem::Key::Shift) && WindowSystem::IsKeyDown(WindowSystem::Key::Control);
    m_testMode = testMode;
    if (testMode)
    {
        const std::wstring notice = CUtils::StringUTF8ToWstring(TestServerNotice);
        CUtils::ShowMessageBox(nullptr, notice, notice, 0);
    }
    m_addon.SetTestMode(testMode);
    return testMode;
}

// ---- The storage password --------------------------------------------------------------

void CAddOnLogic::ObtainStoragePassword()
{
    // A file only this user can open, made before the bridge is told its name.
    const std::wstring path = CUtils::CreateTempFileKX(L".bin");
    // The path is placed between double quotes in the arguments below, so a quote inside it would
    // end the argument early and change the command line.
    if (path.empty() || path.find(L'"') != std::wstring::npos)
    {
        std::cerr << "Failed to obtain the CEF storage password: no private file for it." << std::endl;
        if (!path.empty())
            CUtils::DeleteFileKX(path);
        return;
    }
    // Deletes the file on every way out from here on. It is declared before the process and the
    // stream, so it is destroyed after them and the stream is closed by the time the file goes.
    struct RemoveFile
    {
        const std::wstring& path;
        ~RemoveFile()
        {
            if (!CUtils::DeleteFileKX(path))
                std::cerr << "Warning: Failed to delete the binary password file: " << CUtils::WstringToStringUTF8(path)
                          << std::endl;
        }
    } removeFile{path};

    void* handle = nullptr;
    int refused = 0;
    const std::wstring program = QuotedBridgePath(refused);
    if (program.empty() ||
        CUtils::CreateProcessKX(program, L"--get-password --output=\"" + path + L"\"", handle, true) != 0)
    {
        std::cerr << "Failed to start the process for obtaining the CEF password." << std::endl;
        return;
    }
    std::unique_ptr<Process> bridge(static_cast<Process*>(handle));
    // The file is complete only once the bridge has ended.
    if (!bridge->WaitFor(m_passwordWaitMs))
    {
        // A process that overran its time is handed to CloseProcess, and the file is not read, as
        // it may be only partly written.
        CUtils::CloseProcess(bridge.release());
        std::cerr << "Failed to obtain the CEF storage password: the program did not finish in time." << std::endl;
        return;
    }
    std::ifstream file(CUtils::WstringToStringUTF8(path), std::ios::binary);
    // Read as raw bytes through stream iterators, with no line or text handling, because the
    // password may hold any byte, including NUL or a line end.
    std::string password((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
    {
        // Part of the password may already have been read, so it is wiped on this path as well.
        WipeString(password);
        std::cerr << "Failed to read the full binary password file." << std::endl;
        return;
    }
    if (password.empty())
    {
        // The browser's engine keeps its cookies without a key: nothing to hand over, and the
        // store goes on sealing values with the user's own key.
        KX_LOG_INFO("The browser keeps no storage password; the cookie store keeps its own.");
        return;
    }
    HTTPConnector::GetGlobalCookiesManager().SetOSEncryptionPassword(password);
    WipeString(password);
}

// ---- Waits -------------------------------------------------------------------------------

void CAddOnLogic::SetLaunchWaitMs(int ms)
{
    // A negative value restores the default, here and in the setters below. Zero makes a launch
    // fail unless the window is already reported when first checked.
    m_launchWaitMs = ValidWait(ms, DefaultLaunchWaitMs);
}

void CAddOnLogic::SetCloseWaitMs(int ms)
{
    // Also bounds the destructor's wait for finishing bridges; with zero, those still running are
    // killed at once.
    m_closeWaitMs = ValidWait(ms, DefaultCloseWaitMs);
}

void CAddOnLogic::SetListenTimeoutMs(int ms)
{
    // With zero, a poll returns an event that is already queued and otherwise gets the idle answer
    // at once.
    m_listenTimeoutMs = ValidWait(ms, DefaultListenTimeoutMs);
}

void CAddOnLogic::SetPasswordWaitMs(int ms)
{
    m_passwordWaitMs = ValidWait(ms, DefaultPasswordWaitMs);
}
