#include "Addon/PluginManager.h"

#include "Addon/AddonBase.h"
#include "Addon/AddonIdentification.h"
#include "Addon/LauncherProtocol.h"
#include "Addon/PluginManagerDetail.h"
#include "Addon/PluginPackage.h"
#include "Addon/PluginStartupStop.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Network/HTTPConnector.h"
#include "Network/HTTPRequest.h"
#include "Network/HandlerCalls.h"
#include "Network/URI.h"
#include "json/JsonUtils.h"
#include "ModuleFiles.h"
#include "UserDataFolder.h"
#include "platform/FileSystem.h"
#include "platform/FolderTrust.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/PlatformReports.h"
#include "platform/ProcessStarter.h"

#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <unistd.h>
#include <vector>

using namespace PluginManagerDetail;

namespace
{
// The route of every plug-in and the prefix of each plug-in's own route.
constexpr const wchar_t* ListRouteName = L"plugin";
constexpr const wchar_t* RoutePrefix = L"plugin/";
constexpr const wchar_t* ParameterRoute = L"plugin/(PluginName)";
constexpr const wchar_t* NameParameter = L"PluginName";

// ---- Answers the library writes itself: members in a fixed order ------------------------

// A JSON string's content: the backslash, the double quote, CR and LF as the console
// text has always been written, every other control character as \u00XX.
std::string EscapeJsonText(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text)
    {
        switch (c)
        {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\r': escaped += "\\r"; break;
        case '\n': escaped += "\\n"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
            {
                char unit[7];
                std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned char>(c));
                escaped += unit;
            }
            else
            {
                escaped += c;
            }
        }
    }
    return escaped;
}

std::string TextMember(const char* name, const std::string& value)
{
    return std::string("\"") + name + "\":\"" + EscapeJsonText(value) + "\"";
}

std::string NumberMember(const char* name, long long value)
{
    return std::string("\"") + name + "\":" + std::to_string(value);
}

std::string ErrorWithCode(const std::string& error, long long code)
{
    return "{" + TextMember("error", error) + "," + NumberMember("code", code) + "}";
}

std::string CodeWithError(long long code, const std::string& error)
{
    return "{" + NumberMember("code", code) + "," + TextMember("error", error) + "}";
}

std::string WriteFailureAnswer(int code)
{
    return ErrorWithCode("failed to initiate command execution", code);
}

std::string ReadFailureAnswer(int code)
{
    return ErrorWithCode("failed to read command response", code);
}

std::string ExitFailureAnswer(int code)
{
    return ErrorWithCode("Plugin exitted with error exit code", code);
}

std::string NotUpToDateAnswer()
{
    return CodeWithError(PluginManager::ResultNotUpToDate, "Plugin is not up to date. Not executing.");
}

std::string ExceptionAnswer(const std::string& message)
{
    return "{" + TextMember("error", "Exception thrown: " + message) + "}";
}

std::string UnexpectedAnswer()
{
    return "{" + TextMember("error", "Unexpected error thrown when starting or executing the plugin") + "}";
}

std::string ExecutionErrorAnswer(int code)
{
    return CodeWithError(code, "Plugin execution error");
}

// ---- Helpers ----------------------------------------------------------------------------

// A program beside the library, as walked, where nobody may change it who may not change the
// library (ModuleFiles); empty when not (said once): whoever else could put it there would run
// as the user.
std::string ModuleProgram(const char* name)
{
    return ModuleFiles::Item(name);
}

// Whether something else (another process, or another lock object here) holds the lock
// under which plug-in files are replaced, and for which the launcher waits before it loads.
bool UpdateLockHeldElsewhere()
{
    NamedMutex update(LauncherProtocol::UpdateMutexName);
    return update.IsValid() && !update.Lock(0);
}

// The answer of a run with values: the parsed text, or the text kept under "response".
void ParseAnswer(const std::string& answer, Json::Value& response)
{
    if (ParseJson(answer, response))
        return;
    response = Json::Value(Json::objectValue);
    response["error"] = "Failed to parse response data";
    response["response"] = answer;
}

// The last line of a program's output that reads as a JSON object (a plug-in may print
// while it loads, the loader its reasons before the launcher's failure object).
bool ParseLastJsonLine(const std::string& output, Json::Value& description)
{
    size_t end = output.size();
    while (end > 0)
    {
        const size_t begin = output.rfind('\n', end - 1);
        const size_t start = begin == std::string::npos ? 0 : begin + 1;
        const std::string line = output.substr(start, end - start);
        if (!line.empty() && line[0] == '{' && ParseJson(line, description) && description.isObject())
            return true;
        if (begin == std::string::npos)
            break;
        end = begin;
    }
    return false;
}

// A launcher's first block: its running banner, or its start-up failure object.
bool ParseFirstBlock(std::string text, Json::Value& hello)
{
    try
    {
        PluginManager::ReadLauncherBlocks(text);
    }
    catch (const std::out_of_range&)
    {
        return false;
    }
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return ParseLastJsonLine(text, hello);
}

// Appends what a process has written so far, without waiting.
void ReadAvailable(Process& process, std::string& output)
{
    char chunk[PluginManager::ReadChunkSize];
    while (process.OutputAvailable() > 0)
    {
        const long n = process.ReadOutput(chunk, sizeof chunk);
        if (n <= 0)
            break;
        output.append(chunk, static_cast<size_t>(n));
    }
}

// Runs PluginProbe on a library; false when it does not describe it within its time. The
// probe ends with the host however the host ends (a library whose load hangs would hold it
// for good): it is tied to this thread, which waits for it to the end.
bool RunProbe(const std::wstring& path, Json::Value& description)
{
    std::unique_ptr<Process> probe;
    const std::string program = ModuleProgram(PluginManager::ProbeProgram);
    if (program.empty() ||
        Process::Start({program, CUtils::WstringToStringUTF8(path)}, probe,
                       Process::Streams::JoinedOutputPipe, Process::Group::Shared,
                       Process::Lifetime::EndsWithParent) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PluginManager::ProbeTimeoutMs);
    std::string output;
    char chunk[PluginManager::ReadChunkSize];
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !probe->WaitForOutput(static_cast<int>(left.count())))
            return false; // silent past its time: the destructor ends it
        const long n = probe->ReadOutput(chunk, sizeof chunk);
        if (n <= 0)
            break;
        output.append(chunk, static_cast<size_t>(n));
        if (output.size() > PluginManager::MaxProbeOutputBytes)
            return false;
    }
    // A probe that crashed wrote no line, or one a fault cut short.
    if (!probe->WaitFor(PluginManager::ProbeTimeoutMs) || probe->ExitCode() > 1)
        return false;
    return ParseLastJsonLine(output, description);
}
} // namespace

// ---- Records ----------------------------------------------------------------------------

PluginManager::PluginModule::PluginModule() = default;

PluginManager::PluginModule::~PluginModule() = default;

void PluginManager::PluginModule::CloseHandles()
{
    // Its input ends first, so a launcher still serving ends by itself; the process is
    // then killed if need be and reaped.
    std::unique_ptr<Process> launcher;
    {
        std::lock_guard<std::mutex> lock(statusLock);
        launcher = std::move(m_process);
    }
    if (launcher)
        launcher->CloseInput();
}

void PluginManager::PluginModule::AbortLauncher()
{
    std::lock_guard<std::mutex> lock(statusLock);
    aborted = true;
    if (m_process)
        m_process->Abort();
}

void PluginManager::PluginModule::SetLauncher(std::unique_ptr<Process> launcher, const Json::Value& firstBlock)
{
    std::lock_guard<std::mutex> lock(statusLock);
    m_process = std::move(launcher);
    hello = firstBlock;
    // Started while the manager stopped: it ends with the others.
    if (aborted && m_process)
        m_process->Abort();
}

void PluginManager::PluginModule::TakeDescription(const PluginModule& other)
{
    name = other.name;
    path = other.path;
    fileVersion = other.fileVersion;
    productVersion = other.productVersion;
    revision = other.revision;
}

int PluginManager::PluginModule::Execute(const std::string& request, std::string& answer, int timeoutMs)
{
    KX_LOG_INFO("PluginModule::Execute");
    KX_LOG_INFO("PluginModule::Execute - Start");
    const bool running = m_process && m_process->IsRunning();
    KX_LOG_INFO("PluginModule::Execute - Plugin launcher status: {0} pid: {1}", running ? 1 : 0,
                m_process ? static_cast<long long>(m_process->Id()) : 0LL);
    if (!m_process || !m_process->HasInput())
    {
        KX_LOG_ERROR("PluginModule::Execute - Invalid hStdWrite Handle");
        return ResultNoInputPipe;
    }
    if (request.empty())
    {
        KX_LOG_ERROR("PluginModule::Execute - Provided data string is empty.");
        return ResultEmptyRequest;
    }
    KX_LOG_INFO("PluginModule::Execute - Data Size: {0}", static_cast<long long>(request.size()));
    KX_LOG_INFO("PluginModule::Execute - Bytes intended to be written: {0}", static_cast<long long>(request.size() + 1));
    // The request and its NUL.
    const bool written = m_process->WriteInput(request.c_str(), request.size() + 1);
    const int writeError = errno;
    KX_LOG_INFO("PluginModule::Execute - Bytes actually written: {0}",
                written ? static_cast<long long>(request.size() + 1) : 0LL);
    if (!written)
    {
        KX_LOG_ERROR("PluginModule::Execute - WriteFile failed");
        KX_LOG_ERROR("PluginModule::Execute - Error code: {0}", writeError);
        answer = WriteFailureAnswer(writeError);
        return writeError != 0 ? writeError : ResultWriteFailedWithoutCode;
    }
    KX_LOG_INFO("PluginModule::Execute - WriteFile succeeded");

    int result = 0;
    bool blockReceived = false;
    bool outputEnded = false;
    bool separatorSeen = false;
    bool consoleTruncated = false;
    const size_t separatorLength = std::char_traits<char>::length(LauncherProtocol::Separator);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    answer.clear();
    char chunk[ReadChunkSize];
    while (answer.empty() || answer.back() != '\0')
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !m_process->WaitForOutput(static_cast<int>(std::min<long long>(left, INT_MAX))))
        {
            // A hung plug-in: its launcher (and whatever it forked) goes; the next call
            // starts a new one.
            KX_LOG_ERROR("PluginModule::Execute - no answer within {0} ms, the launcher is ended", timeoutMs);
            m_process->Kill();
            CloseHandles();
            answer = ExecutionErrorAnswer(ResultTimedOut);
            return ResultTimedOut;
        }
        const long n = m_process->ReadOutput(chunk, sizeof chunk);
        if (n > 0)
        {
            const size_t before = answer.size();
            answer.append(chunk, static_cast<size_t>(n));
            if (!separatorSeen)
            {
                // The separator may straddle two reads.
                const size_t from = before >= separatorLength ? before - separatorLength + 1 : 0;
                separatorSeen = answer.find(LauncherProtocol::Separator, from) != std::string::npos;
                // Console text past the limit is read and dropped; the bytes that may
                // begin the separator stay.
                if (!separatorSeen && answer.size() > MaxConsoleBytes + separatorLength)
                {
                    answer.erase(MaxConsoleBytes, answer.size() - MaxConsoleBytes - (separatorLength - 1));
                    consoleTruncated = true;
                }
            }
            continue;
        }
        // The end of the output counts as a broken pipe.
        const int readError = n == 0 ? EPIPE : errno;
        outputEnded = true;
        const size_t separator = answer.find(LauncherProtocol::Separator);
        if (separator != std::string::npos &&
            answer.size() > separator + std::char_traits<char>::length(LauncherProtocol::Separator))
        {
            blockReceived = true;
        }
        else
        {
            answer = ReadFailureAnswer(readError);
            result = readError;
        }
        answer += '\0';
    }
    answer.pop_back();

    // A text with no separator that ends in a NUL is the launcher's crash report: the
    // launcher ends after it, and the report is the answer.
    if (!outputEnded && answer.find(LauncherProtocol::Separator) == std::string::npos)
    {
        blockReceived = true;
        outputEnded = true;
    }
    // A launcher that closed its output is ending: its exit code is read once it has.
    if (outputEnded)
        m_process->WaitFor(ExitAfterOutputEndWaitMs);
    if (!m_process->IsRunning() && m_process->ExitCode() != 0)
    {
        result = m_process->ExitCode();
        if (!blockReceived)
            answer = ExitFailureAnswer(result);
    }
    if (consoleTruncated)
    {
        const size_t separator = answer.find(LauncherProtocol::Separator);
        const size_t consoleEnd = separator == std::string::npos ? answer.size() : separator;
        if (consoleEnd > MaxConsoleBytes)
            answer.erase(MaxConsoleBytes, consoleEnd - MaxConsoleBytes);
    }
    ReadLauncherBlocks(answer, consoleTruncated);
    return result;
}

// ---- Manager ----------------------------------------------------------------------------

PluginManager::PluginManager(AddonBase* addon, bool downloadUntested)
    : m_addon(addon), m_launcherStarter(new ProcessStarter()), m_startupStop(new StartupStop()),
      m_downloadUntested(downloadUntested)
{
    HandlerCalls::RegisterWhenWhole(*m_addon, *this, ParameterRoute);
    m_updateMutex.reset(new NamedMutex(LauncherProtocol::UpdateMutexName));
    if (!m_updateMutex->IsValid())
    {
        KX_LOG_ERROR("Failed to initialize global sync mutex for plugin launcher");
        m_updateMutex.reset();
    }
    std::lock_guard<std::mutex> lock(m_startupLock);
    StartStartupThread();
}

PluginManager::~PluginManager()
{
    EndStartupWork();
    m_addon->UnregisterRequestHandler(this, L"");
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_plugins)
    {
        // A run still going is ended first, so that its lock comes free at once.
        entry.second->AbortLauncher();
        std::lock_guard<std::timed_mutex> recordLock(entry.second->lock);
        entry.second->CloseHandles();
    }
    m_plugins.clear();
}

void PluginManager::EndStartupWork()
{
    StopStartupWork();
    std::unique_ptr<MTUtils::Thread> startup;
    {
        std::unique_lock<std::mutex> lock(m_startupLock);
        // A caller beside the one that joins the thread waits for the work all the same.
        m_startupChanged.wait(lock, [this] { return !m_startupRunning; });
        startup = std::move(m_startupThread);
    }
    startup.reset(); // its work has ended
}

void PluginManager::StopStartupWork()
{
    m_stopping = true;
    std::lock_guard<std::mutex> lock(m_startupLock);
    m_startupStop->Stop();
    // Requests waiting for start-up work that will not come go on (and are refused).
    m_startupChanged.notify_all();
}

void PluginManager::StartStartupThread()
{
    // Under m_startupLock with no work running: a thread that has ended its work is joined.
    m_startupThread.reset();
    m_startupStop->Reset();
    m_startupPending = true;
    m_startupRunning = true;
    try
    {
        m_startupThread.reset(new MTUtils::Thread(&PluginManager::StartupThreadProc, this, true));
    }
    catch (...)
    {
        KX_LOG_ERROR("The plugin start-up work cannot be started");
        m_startupRunning = false;
        m_startupPending = false;
        m_startupChanged.notify_all();
    }
}

void PluginManager::RestartStartupThread()
{
    std::lock_guard<std::mutex> lock(m_startupLock);
    if (m_stopping)
        return;
    if (!m_startupRunning)
    {
        StartStartupThread();
        return;
    }
    // The running work ends early; its thread then runs the work again.
    m_startupPending = true;
    m_restartRequested = true;
    m_startupStop->Stop();
}

void PluginManager::StartupThreadProc(void* argument)
{
    static_cast<PluginManager*>(argument)->RunStartupWork();
}

void PluginManager::RunStartupWork()
{
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m_startupLock);
            m_startupPending = false;
            ++m_runsBegun;
            m_startupChanged.notify_all();
        }
        try
        {
            Init();
        }
        catch (...)
        {
            // The start-up work gives up quietly; plug-ins found so far stay.
        }
        std::lock_guard<std::mutex> lock(m_startupLock);
        ++m_runsEnded;
        m_startupChanged.notify_all();
        if (!m_restartRequested || m_stopping)
        {
            m_startupRunning = false;
            m_startupPending = false;
            return;
        }
        m_restartRequested = false;
        m_startupStop->Reset();
    }
}

std::unique_lock<std::mutex> PluginManager::LockTableAfterStartup()
{
    {
        // The run asked for and not yet begun, else the run under way: restarts that come
        // later cut the run waited for short rather than add another to the wait.
        std::unique_lock<std::mutex> lock(m_startupLock);
        const uint64_t awaited = m_startupPending ? m_runsBegun + 1 : m_startupRunning ? m_runsBegun : m_runsEnded;
        m_startupChanged.wait(lock, [&] { return m_runsEnded >= awaited || m_stopping; });
    }
    return std::unique_lock<std::mutex>(m_lock);
}

bool PluginManager::LockForUpdates()
{
    return LockInSlices(*m_updateMutex, UpdateLockWaitMs, [this] { return m_startupStop->IsStopped(); });
}

void PluginManager::Init()
{
    if (!m_updateMutex)
    {
        ScanPlugins();
        return;
    }
    if (!LockForUpdates())
    {
        if (m_startupStop->IsStopped())
            return;
        KX_LOG_ERROR("Failed to lock global plugin mutex. We won't perform the update");
        ScanPlugins();
        return;
    }
    // The lock is held while the scan finishes pending updates, and taken again by each
    // install, but not while the plug-in server is asked and packages come: a launcher
    // waits for it before it loads its plug-in. What updates killed half-way left is put
    // back first.
    try
    {
        PluginPackage::RecoverLeftovers(CUtils::GetModuleDirPath() + L"/");
        const std::wstring own = GetPluginDirectory();
        if (!own.empty())
            PluginPackage::RecoverLeftovers(own + L"/");
        ScanPlugins();
    }
    catch (...)
    {
        m_updateMutex->Unlock();
        throw;
    }
    m_updateMutex->Unlock();
    if (!m_startupStop->IsStopped())
        CheckForPluginUpdatesQuietly();
}

void PluginManager::CheckForPluginUpdatesQuietly()
{
    try
    {
        DoCheckForPluginUpdates();
    }
    catch (const std::exception& e)
    {
        if (m_startupStop->IsStopped())
            KX_LOG_INFO("Plugin update check stopped: {0}", e.what());
        else
            KX_LOG_ERROR("Failed to check plugin updates: {0}", e.what());
    }
    catch (...)
    {
        KX_LOG_ERROR("Failed to check plugin updates");
    }
}

void PluginManager::DoCheckForPluginUpdates()
{
    AddonIdentification& identification = *m_addon;
    URI target(identification.GetPluginServerUrl() + "check-list");
    target.SetParameter(L"platform", CUtils::StringUTF8ToWstring(CUtils::GetKXPlatform()));
    target.SetParameter(L"configuration", CUtils::StringUTF8ToWstring(identification.GetBrandGuid()));
    target.SetParameter(L"build_type", identification.GetBuildType());
    target.SetParameter(L"architecture", L"x64");
    target.SetParameter(L"addon", identification.GetAddonName());
    target.SetParameter(L"software", identification.GetSoftware());
    target.SetParameter(L"tested_only", m_downloadUntested ? L"0" : L"1");

    std::map<std::wstring, std::shared_ptr<PluginModule>> plugins;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        plugins = m_plugins;
    }
    Json::Value states; // null without plug-ins
    for (const auto& entry : plugins)
        WritePluginStatus(*entry.second, states[CUtils::WstringToStringUTF8(entry.first)]);
    HTTPConnector connector(target, m_addon);
    connector.SetRequestMethod("POST");
    connector.AddHeader("Content-Type", "application/json");
    connector.AddStringData(CompactJson(states) + "\n");

    const StartupStop::Watching watching(m_startupStop.get(), connector);
    const int status = connector.GetResponseCode();
    if (status != 200)
    {
        KX_LOG_ERROR("Failed to check plugin updates, server error: {0}", status);
        return;
    }
    const std::string body = connector.GetReceivedBody();
    Json::Value answer;
    if (!ParseJson(body, answer))
    {
        KX_LOG_ERROR("Failed to check plugin updates, unexpected non Json response: {0}", body);
        return;
    }
    if (!answer.isObject())
    {
        KX_LOG_ERROR("Failed to check plugin updates, received json is not object: {0}", body);
        return;
    }
    if (answer.isMember("error"))
    {
        const Json::Value& error = answer["error"];
        KX_LOG_ERROR("Failed to check plugin updates, json error: {0}",
                     error.isString() ? error.asString() : CompactJson(error));
        return;
    }
    const Json::Value& code = answer["code"];
    if (!code.isNull() && !(code.isIntegral() && code.asLargestInt() == 200))
    {
        KX_LOG_ERROR("Failed to check plugin updates, json code: {0}\n{1}",
                     code.isIntegral() ? std::to_string(code.asLargestInt()) : CompactJson(code), body);
        return;
    }

    for (const std::string& member : answer.getMemberNames()) // in key order
    {
        // A stopped check leaves the rest to the next one.
        if (m_startupStop->IsStopped())
            return;
        const Json::Value& offer = answer[member];
        const auto found = plugins.find(CUtils::StringUTF8ToWstring(member));
        if (!offer.isObject() || found == plugins.end())
            continue;
        PluginModule& record = *found->second;
        // A plug-in busy past the call time limit keeps its files until the next check.
        std::unique_lock<std::timed_mutex> recordLock(record.lock, std::defer_lock);
        if (!LockRecord(recordLock, m_startupStop.get()))
        {
            KX_LOG_ERROR("Plugin {0} is busy: its update waits for the next check", record.name);
            continue;
        }
        if (offer["sha256"].isString())
            record.sha256 = offer["sha256"].asString();
        if (!(offer["update_available"].isBool() && offer["update_available"].asBool()))
            record.upToDate = true;
        else if (!record.DownloadPlugin(identification, m_downloadUntested,
                                        offer["is_revert"].isBool() && offer["is_revert"].asBool(),
                                        m_startupStop.get()) &&
                 !record.upToDate && !m_startupStop->IsStopped())
        {
            // Nothing of the update took its place: the installed plug-in serves on as it is,
            // and the next check offers the update again.
            KX_LOG_ERROR("Plugin {0} update could not be installed: it keeps running as installed until the next "
                         "check",
                         record.name);
            record.upToDate = true;
        }
    }
    m_updatesChecked = true;
}

std::wstring PluginManager::GetMachinePluginDirectory()
{
    return CUtils::GetKxSystemDirPath() + PluginFolderName;
}

std::wstring PluginManager::GetPluginDirectory()
{
    const std::string machine = CUtils::ToNativePath(GetMachinePluginDirectory());
    std::string whyNot;
    if (::geteuid() != 0)
    {
        // A machine-wide folder that is the user's own (the user's own installation) is the
        // user's to install and update in; one the administrator's is never made here.
        const FolderTrust::Folder folder = FolderTrust::Open(machine, FolderTrust::End::Own);
        if (folder.IsOpen())
            return CUtils::StringUTF8ToWstring(folder.Path());
    }
    else
    {
        FolderTrust::Folder folder = FolderTrust::Open(machine, FolderTrust::End::Own);
        const std::string root = CUtils::ToNativePath(CUtils::GetSystemProgramDataPath());
        if (!folder.IsOpen() && folder.Error() == ENOENT && !root.empty() && root[0] == '/')
        {
            // The product folder is every user's (01777); the plug-ins in it every user's to run.
            folder = FolderTrust::OpenOrMake(machine, FolderTrust::Making{root, 1});
            if (folder.IsOpen())
            {
                const int opened = ::openat(folder.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (opened < 0 || ::fchmod(opened, 0755) != 0)
                    folder = FolderTrust::Folder();
                if (opened >= 0)
                    ::close(opened);
            }
        }
        if (folder.IsOpen())
            return CUtils::StringUTF8ToWstring(folder.Path());
        whyNot = folder.WhyNot().empty() ? std::string(std::strerror(folder.Error())) : folder.WhyNot();
        PlatformReports::Refuse("The machine-wide plug-in folder " + machine + " is not used: " + whyNot +
                                "; the administrator's own is");
    }
    bool temporary = false;
    const std::string own = UserDataFolder::OwnData(temporary, whyNot);
    if (own.empty())
    {
        PlatformReports::Report(true, "No plug-in folder of the user's: " + whyNot);
        return std::wstring();
    }
    const FolderTrust::Folder folder = FolderTrust::OpenOrMake(
        own + "/" + CUtils::WstringToStringUTF8(PluginFolderName), FolderTrust::Making{own, 0});
    if (!folder.IsOpen())
    {
        PlatformReports::Report(true, "No plug-in folder of the user's in " + own + ": " + folder.WhyNot());
        return std::wstring();
    }
    return CUtils::StringUTF8ToWstring(folder.Path());
}

std::wstring PluginManager::PluginNameFromPath(const std::wstring& path)
{
    const size_t separator = path.find_last_of(L"/\\");
    std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
    const std::wstring prefix = CUtils::StringUTF8ToWstring(LauncherProtocol::PluginPrefix);
    if (name.compare(0, prefix.size(), prefix) == 0)
        name.erase(0, prefix.size());
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos)
        name.erase(dot);
    return name;
}

bool PluginManager::IsPluginFileCandidate(const std::wstring& path)
{
    return path.find(CUtils::StringUTF8ToWstring(LauncherProtocol::PluginPrefix)) != std::wstring::npos &&
           !EndsWith(path, L".log") && !EndsWith(path, L".zip");
}

bool PluginManager::CheckPlugin(const std::wstring& path, PluginModule& record)
{
    Json::Value description;
    if (!RunProbe(path, description))
    {
        KX_LOG_ERROR("Failed to CheckPlugin of plugin {0}", path);
        return false;
    }
    if (!description["loaded"].asBool())
    {
        KX_LOG_ERROR("Failed to open library ({0}) err {1}", path, description["error"].asString());
        return false;
    }
    if (!description["entry"].asBool())
        return false;
    record.path = path;
    record.name = PluginNameFromPath(path);
    record.revision.clear();
    // Without a version function both versions stay 0.0.0 (no version resources here).
    record.productVersion = KXVersion();
    const Json::Value& version = description["version"];
    if (version.isObject())
    {
        record.productVersion =
            KXVersion(version["major"].asInt(), version["minor"].asInt(), version["build"].asInt());
        if (description["version_fault"].asBool())
            KX_LOG_ERROR("Failed to get version of plugin {0}", record.name);
    }
    record.fileVersion = record.productVersion;
    if (description["revision"].isString())
        record.revision = description["revision"].asString();
    return true;
}

void PluginManager::RegisterPluginRoute(const std::wstring& name)
{
    try
    {
        m_addon->UnregisterRequestHandler(this, RoutePrefix + name);
        m_addon->RegisterRequestHandler(*this, RoutePrefix + name);
    }
    catch (const std::exception& e)
    {
        // The parameter route still reaches the plug-in.
        KX_LOG_ERROR("No route of its own for plugin {0}: {1}", name, e.what());
    }
}

namespace
{
// The folder plug-ins are taken from, as walked, when it passes the rule for reading (the
// user's or the administrator's along its whole way, nobody else may write it): a plug-in
// runs as the user who loads it. Empty when it does not (said once), or is missing.
std::wstring JudgedPluginFolder(const std::wstring& folder)
{
    const std::string path = CUtils::ToNativePath(folder);
    const FolderTrust::Folder judged = FolderTrust::OpenForReading(path);
    if (judged.IsOpen())
        return CUtils::StringUTF8ToWstring(judged.Path());
    if (judged.Error() != ENOENT)
        PlatformReports::Refuse("No plug-in is loaded from " + path + ": " + judged.WhyNot());
    return std::wstring();
}

// The plug-in candidates in a judged folder, each judged as a file the product loads.
std::vector<std::wstring> PluginFilesIn(const std::wstring& folder)
{
    std::vector<std::wstring> files, judged;
    if (folder.empty())
        return judged;
    CUtils::GetFilesInDirectory(files, folder);
    for (const std::wstring& file : files)
    {
        if (!PluginManager::IsPluginFileCandidate(file))
            continue;
        const FolderTrust::File library = FolderTrust::OpenFile(CUtils::ToNativePath(file));
        if (library.IsOpen())
            judged.push_back(file);
        else
            PlatformReports::Refuse("The plug-in " + CUtils::WstringToStringUTF8(file) +
                                    " is not loaded: " + library.WhyNot());
    }
    return judged;
}

// The plug-ins in the library's own folder: each taken as the library's folder gives it
// (ModuleFiles), as long as nobody may change it who may not change the library.
std::vector<std::wstring> PluginFilesBesideTheLibrary()
{
    std::vector<std::wstring> files, judged;
    const std::string folder = ModuleFiles::JudgedFolder(CUtils::ToNativePath(CUtils::GetModuleDirPath()));
    if (folder.empty())
        return judged;
    CUtils::GetFilesInDirectory(files, CUtils::StringUTF8ToWstring(folder));
    for (const std::wstring& file : files)
    {
        if (PluginManager::IsPluginFileCandidate(file) &&
            !ModuleFiles::Judged(CUtils::ToNativePath(file)).empty())
            judged.push_back(file);
    }
    return judged;
}
} // namespace

std::vector<std::wstring> PluginManager::PluginFolders()
{
    const std::wstring machine = JudgedPluginFolder(GetMachinePluginDirectory());
    const std::wstring own = GetPluginDirectory();
    std::vector<std::wstring> folders;
    if (!machine.empty())
        folders.push_back(machine);
    if (!own.empty() && !IsSameJudgedFolder(machine, own))
    {
        const std::wstring judged = JudgedPluginFolder(own);
        if (!judged.empty())
            folders.push_back(judged);
    }
    return folders;
}

void PluginManager::ScanPlugins()
{
    std::map<std::wstring, std::shared_ptr<PluginModule>> table;
    for (const std::wstring& file : PluginFilesBesideTheLibrary())
    {
        // Each file may take a probe's time: a stopped work leaves the table as it was.
        if (m_startupStop->IsStopped())
            return;
        PluginModule found;
        if (!CheckPlugin(file, found))
            continue;
        auto record = std::make_shared<PluginModule>();
        record->TakeDescription(found);
        table[record->name] = record;
        KX_LOG_INFO("Plugin available {0} {1} file {2}", record->name, record->productVersion.ToString(), file);
    }

    // The machine-wide folder (an administrator's installation), then the user's own, where
    // what the user installed or updated lies: a newer plug-in there takes the place of the
    // machine's.
    const std::vector<std::wstring> folders = PluginFolders();
    for (size_t place = 0; place < folders.size(); ++place)
    {
        // A later folder is the user's own, which updates the machine's plug-ins for the user.
        const bool usersOwn = place > 0;
        const std::vector<std::wstring> files = PluginFilesIn(folders[place]);
        for (const std::wstring& file : files)
        {
            if (m_startupStop->IsStopped())
                return;
            PluginModule found;
            if (!CheckPlugin(file, found))
                continue;
            std::shared_ptr<PluginModule> updated;
            if (EndsWith(file, UpdateSuffix))
            {
                const std::wstring target = file.substr(0, file.size() - std::wcslen(UpdateSuffix));
                for (const auto& entry : table)
                {
                    if (entry.second->path == target)
                        updated = entry.second;
                }
            }
            if (updated)
            {
                if (found.productVersion > updated->productVersion)
                {
                    if (CUtils::RenameFileKX(file, updated->path, true))
                    {
                        KX_LOG_INFO("Completed previous plugin update: {0}, {1} => {2}", updated->path,
                                    updated->productVersion.ToString(), found.productVersion.ToString());
                        updated->productVersion = found.productVersion;
                        updated->fileVersion = found.fileVersion;
                    }
                    else
                    {
                        KX_LOG_ERROR("Failed to complete plugin update: {0} with file {1}", updated->path,
                                     file);
                    }
                }
                else if (CUtils::DeleteFileKX(file))
                {
                    KX_LOG_INFO("Removed obsolette plugin update: {0}", file);
                }
                else
                {
                    KX_LOG_ERROR("Failed to remove obsolette plugin update: {0}", file);
                }
            }
            else if (table.find(found.name) == table.end() ||
                     (usersOwn && found.productVersion > table[found.name]->productVersion))
            {
                auto record = std::make_shared<PluginModule>();
                record->TakeDescription(found);
                table[record->name] = record;
                KX_LOG_INFO("Shared plugin available {0} {1} file {2}", record->name,
                            record->productVersion.ToString(), file);
            }
        }
    }
    for (const auto& entry : table)
        FinishPendingUpdate(*entry.second);
    for (const auto& entry : table)
        RegisterPluginRoute(entry.first);
    // The whole new table at once; the old records go once nobody runs them.
    std::lock_guard<std::mutex> lock(m_lock);
    m_plugins.swap(table);
}

void PluginManager::WritePluginStatus(const PluginModule& record, Json::Value& status)
{
    std::lock_guard<std::mutex> lock(record.statusLock);
    status["hello"] = record.hello;
    status["name"] = CUtils::WstringToStringUTF8(record.name);
    record.productVersion.ToJson(status["product_version"]);
    record.fileVersion.ToJson(status["file_version"]);
    if (!record.revision.empty())
        status["revision"] = record.revision;
    if (record.m_process)
    {
        // A process's main thread has the process's id.
        status["pid"] = static_cast<Json::Int64>(record.m_process->Id());
        status["tid"] = static_cast<Json::Int64>(record.m_process->Id());
    }
    else
    {
        status["status"] = "not yet started";
    }
    status["file"] = CUtils::WstringToStringUTF8(record.path);
    // Its last package was not installed: the page can tell the user why.
    if (!record.updateError.empty())
        status["update_error"] = record.updateError;
}

void PluginManager::HandleRequest(HTTPRequest& request)
{
    const URI& uri = request.GetURI();
    const std::wstring& localPart = uri.GetLocalPart();
    const std::wstring prefix = RoutePrefix;
    std::wstring name;
    if (localPart.compare(0, prefix.size(), prefix) == 0)
        name = localPart.substr(prefix.size());
    else if (!uri.GetParameter(NameParameter, name))
        name = localPart;

    if (name == ListRouteName)
    {
        Json::Value all(Json::objectValue);
        {
            const std::unique_lock<std::mutex> lock = LockTableAfterStartup();
            for (const auto& entry : m_plugins)
            {
                WritePluginStatus(*entry.second, all[CUtils::WstringToStringUTF8(entry.first)]);
            }
        }
        request.RespondJson(all, 200, "");
        return;
    }
    if (request.GetMethod() != "POST")
    {
        Json::Value status(Json::objectValue);
        {
            const std::unique_lock<std::mutex> lock = LockTableAfterStartup();
            const auto found = m_plugins.find(name);
            if (found == m_plugins.end())
            {
                request.Respond(404, "Not Found");
                return;
            }
            WritePluginStatus(*found->second, status);
        }
        request.RespondJson(status, 200, "");
        return;
    }
    request.RespondHttp(ExecutePlugin(name, request.GetBody(), false), 200, "application/json", "");
}

// ---- Execution --------------------------------------------------------------------------

void PluginManager::ReadLauncherBlocks(std::string& output, bool consoleTruncated)
{
    const size_t separator = output.find(LauncherProtocol::Separator);
    if (separator == std::string::npos)
        return;
    const std::string console = output.substr(0, separator);
    std::string block = output.substr(separator + std::char_traits<char>::length(LauncherProtocol::Separator));
    const size_t brace = block.rfind('}');
    if (brace == std::string::npos)
        throw std::out_of_range("invalid string position");
    block.erase(brace);
    // An empty object takes the member without a comma before it.
    const size_t last = block.find_last_not_of(" \t\r\n");
    if (last == std::string::npos || block[last] != '{')
        block += ',';
    if (consoleTruncated)
        block += "\"console_truncated\":true,";
    block += TextMember("console", console) + "}";
    output.swap(block);
}

void PluginManager::StartLauncher(PluginModule& record, const LaunchContext& context, bool mayDownload)
{
    TakePendingUpdate(record, context);
    ProcessStarter* starter = context.starter;
    const int startTimeoutMs = context.startTimeoutMs;
    // The launcher waits for the update lock under the same root.
    const std::string program = ModuleProgram(LauncherProgram);
    if (program.empty())
        throw std::runtime_error("Failed to launch the plugin " + std::to_string(EPERM));
    const std::vector<std::string> argv = {program,
                                           LauncherProtocol::PluginOption,
                                           CUtils::WstringToStringUTF8(record.path),
                                           LauncherProtocol::RootOption,
                                           CUtils::WstringToStringUTF8(CUtils::GetSystemProgramDataPath())};
    std::unique_ptr<Process> launcher;
    const int error =
        starter != nullptr
            ? starter->Start(argv, launcher, Process::Streams::InputAndJoinedOutputPipes, Process::Group::Own)
            : Process::Start(argv, launcher, Process::Streams::InputAndJoinedOutputPipes, Process::Group::Own);
    if (error != 0)
        throw std::runtime_error("Failed to launch the plugin " + std::to_string(error));

    // Its first output, or its end.
    int lastExitCode = 0;
    long available = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMs);
    for (;;)
    {
        available = launcher->OutputAvailable();
        if (available != 0 || std::chrono::steady_clock::now() >= deadline)
            break;
        // The manager's stop ends the launchers it knows; this one it cannot know yet.
        if (context.stopping != nullptr && *context.stopping)
        {
            launcher->Kill();
            throw std::runtime_error("The plugin manager is stopping");
        }
        launcher->WaitForOutput(LauncherStartPollMs);
        if (!launcher->IsRunning())
        {
            lastExitCode = launcher->ExitCode();
            // What it wrote before it ended still counts.
            available = launcher->OutputAvailable();
            break;
        }
        lastExitCode = StillActive;
    }
    if (available <= 0)
    {
        launcher->Kill();
        // One that outlived the start's bound while the update lock was held was still waiting
        // for it: on a loaded machine its own start can take the margin the bound leaves.
        if (lastExitCode == LauncherProtocol::UpdateWaitTimedOut ||
            (lastExitCode == StillActive && UpdateLockHeldElsewhere()))
            throw std::runtime_error("Plugin not started, update is pending.");
        if (lastExitCode == StillActive)
            throw std::runtime_error("Plugin start timedout.");
        throw std::runtime_error("Plugin not started: " + std::to_string(lastExitCode));
    }

    // The first block ends with a NUL; what a plug-in printed while loading may come
    // before it, in more than one piece.
    std::string first;
    ReadAvailable(*launcher, first);
    while (first.find('\0') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           launcher->IsRunning())
    {
        launcher->WaitForOutput(LauncherStartPollMs);
        ReadAvailable(*launcher, first);
    }
    Json::Value hello;
    if (ParseFirstBlock(first, hello) && hello["status"] == "running")
    {
        record.SetLauncher(std::move(launcher), hello);
        return;
    }

    // A launcher that did not start ends by itself, with its reason as its exit code; its
    // failure object may follow what the loader wrote to the standard error.
    launcher->WaitFor(LauncherEndWaitMs);
    lastExitCode = launcher->IsRunning() ? StillActive : launcher->ExitCode();
    ReadAvailable(*launcher, first);
    if (!ParseFirstBlock(first, hello))
        hello = Json::Value();
    launcher->Kill();
    record.SetLauncher(nullptr, hello);
    const bool missing = lastExitCode == LauncherProtocol::PluginMissing ||
                         (hello.isObject() && hello["code"].isInt() && hello["code"].asInt() == LauncherProtocol::PluginMissing);
    // One install per start: a plug-in still missing after it fails the run, with the
    // reason its package was not installed when there is one.
    if (missing && mayDownload)
    {
        if (InstallMissing(record, context))
        {
            StartLauncher(record, context, false);
            return;
        }
        std::lock_guard<std::mutex> lock(record.statusLock);
        if (!record.updateError.empty())
            throw std::runtime_error(record.updateError);
    }
    if (hello.isObject() && hello.isMember("error"))
        throw std::runtime_error(hello["error"].isString() ? hello["error"].asString() : CompactJson(hello["error"]));
    throw std::runtime_error("Plugin not started correctly");
}

void PluginManager::RunWithRelaunch(PluginModule& record, const LaunchContext& context, const std::string& request,
                                    std::string& answer, bool log, int& code)
{
    AddonIdentification& identification = context.identification;
    const bool downloadUntested = context.downloadUntested;
    const int callTimeoutMs = context.callTimeoutMs;
    if (log)
        KX_LOG_INFO("Gonna Execute plugin");
    code = record.Execute(request, answer, callTimeoutMs);
    if (log)
        KX_LOG_INFO("Execute plugin returned: {0}", code);
    // A plug-in that hung is not given the request a second time, nor is a launcher
    // that the manager ended.
    if (code == 0 || code == ResultTimedOut || record.aborted)
        return;
    record.CloseHandles();
    StartLauncher(record, context);
    if (log)
        KX_LOG_INFO("Plugin relanuched successfully");
    code = record.Execute(request, answer, callTimeoutMs);
    if (log)
        KX_LOG_INFO("Plugin executed successfully");
    if (code == ResultNotUpToDate && record.DownloadPlugin(identification, downloadUntested, false))
    {
        // The launcher that answered 40 has ended: the updated plug-in gets a new one.
        record.CloseHandles();
        StartLauncher(record, context);
        code = record.Execute(request, answer, callTimeoutMs);
    }
}

std::string PluginManager::ExecutePlugin(const std::wstring& name, const std::string& request, bool serverFallback)
{
    int code = ResultNoExchange;
    std::string answer;
    try
    {
        if (m_stopping)
            throw std::runtime_error("The plugin manager is stopping");
        // The record is declared before its lock, so that it outlives the lock whatever
        // ends the call: a lock released after its record went would write into freed memory.
        std::shared_ptr<PluginModule> record;
        {
            const std::unique_lock<std::mutex> lock = LockTableAfterStartup();
            const auto found = m_plugins.find(name);
            if (found != m_plugins.end())
                record = found->second;
        }
        std::unique_lock<std::timed_mutex> recordLock;
        if (!record)
        {
            // Kept only once its launcher started: a name without a library (any page
            // may send any number of them) leaves nothing behind. The table's lock is not
            // held meanwhile.
            CheckPluginName(name);
            const auto started = std::make_shared<PluginModule>();
            started->name = name;
            started->path = name;
            // No other thread can reach the new record before it is in the table: it is
            // started unlocked, and locked only under the table's lock as it goes in. The
            // table's lock always comes before a record's (the manager's end holds the
            // table's while it waits for each record's).
            StartLauncher(*started, Context());
            std::lock_guard<std::mutex> lock(m_lock);
            const auto found = m_plugins.find(name);
            if (found == m_plugins.end())
            {
                record = started;
                recordLock = std::unique_lock<std::timed_mutex>(record->lock);
                m_plugins[name] = record;
                RegisterPluginRoute(name);
            }
            else
            {
                // Another call was first: its record serves, this launcher ends.
                started->CloseHandles();
                record = found->second;
            }
        }
        if (!recordLock.owns_lock())
            recordLock = std::unique_lock<std::timed_mutex>(record->lock, std::defer_lock);
        bool locked = recordLock.owns_lock();
        if (!locked)
        {
            if (++record->waitingCalls <= MaxWaitingCalls)
                locked = LockRecord(recordLock);
            --record->waitingCalls;
        }
        if (!locked)
        {
            code = ResultBusy;
            answer = ExecutionErrorAnswer(ResultBusy);
        }
        else if (record->upToDate || !m_updatesChecked)
        {
            RunWithRelaunch(*record, Context(), request, answer, true, code);
        }
        else
        {
            code = ResultNotUpToDate;
            answer = NotUpToDateAnswer();
        }
    }
    catch (const std::exception& e)
    {
        answer = ExceptionAnswer(e.what());
    }
    catch (...)
    {
        answer = UnexpectedAnswer();
    }

    if (code != 0 && m_updatesChecked && serverFallback && ExecuteOnServer(name, request, answer))
        code = 0;
    if (code != 0 && answer.empty())
        answer = ExecutionErrorAnswer(code);
    // Requests carry the page's data: the log names their size only.
    if (code != 0)
        KX_LOG_ERROR("Plugin {0} failed (err {1}), request of {2} bytes: {3}", name, code,
                     static_cast<long long>(request.size()), answer.substr(0, MaxLoggedAnswerBytes));
    else
        KX_LOG_INFO("Plugin {0} answered a request of {1} bytes with {2} bytes", name,
                    static_cast<long long>(request.size()), static_cast<long long>(answer.size()));
    return answer;
}

PluginManager::LaunchContext PluginManager::Context()
{
    return LaunchContext{*m_addon, m_downloadUntested, m_launcherStartTimeoutMs, m_callTimeoutMs,
                         m_launcherStarter.get(), &m_stopping};
}

bool PluginManager::LockRecord(std::unique_lock<std::timed_mutex>& lock, const StartupStop* stop)
{
    // In slices, so that a manager that stops need not be waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_callTimeoutMs.load());
    while (!m_stopping && (stop == nullptr || !stop->IsStopped()))
    {
        if (lock.try_lock_for(std::chrono::milliseconds(UpdateLockSliceMs)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return false;
}

void PluginManager::EndLaunchers()
{
    StopStartupWork();
    std::vector<std::shared_ptr<PluginModule>> records;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& entry : m_plugins)
            records.push_back(entry.second);
    }
    for (const auto& record : records)
        record->AbortLauncher();
}

bool PluginManager::ExecuteOnServer(const std::wstring& name, const std::string& request, std::string& answer)
{
    try
    {
        AddonIdentification& identification = *m_addon;
        URI target(identification.GetPluginServerUrl() + "exec/" + URI::UrlEncode(name));
        target.SetParameter(L"platform", CUtils::StringUTF8ToWstring(CUtils::GetKXPlatform()));
        target.SetParameter(L"configuration", CUtils::StringUTF8ToWstring(identification.GetBrandGuid()));
        target.SetParameter(L"build_type", identification.GetBuildType());
        target.SetParameter(L"architecture", L"x64");
        target.SetParameter(L"addon", identification.GetAddonName());
        target.SetParameter(L"software", L"archicad");
        HTTPConnector connector(target, m_addon);
        connector.SetRequestMethod("POST");
        connector.AddHeader("Content-Type", "application/json");
        connector.AddStringData(request);
        if (connector.GetResponseCode() != 200 ||
            connector.GetReceivedHeaderValue("Content-Type").compare(0, 16, "application/json") != 0)
            return false;
        answer = connector.GetReceivedBody();
        KX_LOG_INFO("Plugin executed on server as fallback");
        return true;
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("Plugin {0} not executed on server: {1}", name, e.what());
        return false;
    }
}

void PluginManager::ExecutePlugin(const std::wstring& name, const Json::Value& request, Json::Value& response)
{
    response = Json::Value();
    ParseAnswer(ExecutePlugin(name, CompactJson(request) + "\n", true), response);
}

std::string PluginManager::ExecutePluginStandalone(AddonIdentification& identification, const std::wstring& name,
                                                   const std::string& request)
{
    int code = ResultNoExchange;
    std::string answer;
    try
    {
        CheckPluginName(name);
        PluginModule record;
        record.name = name;
        // What the user installed, else the administrator's installation.
        const std::wstring own = GetPluginDirectory();
        const std::wstring machine = JudgedPluginFolder(GetMachinePluginDirectory());
        record.path = own + L"/" + LibraryName(name);
        if ((own.empty() || !CUtils::FileExists(record.path)) && !machine.empty())
            record.path = machine + L"/" + LibraryName(name);
        // Started on this thread: the launcher serves this call only.
        const LaunchContext context{identification, false, DefaultLauncherStartTimeoutMs, DefaultCallTimeoutMs,
                                    nullptr, nullptr};
        StartLauncher(record, context);
        RunWithRelaunch(record, context, request, answer, false, code);
        // The record's launcher ends here, at the end of its input.
    }
    catch (const std::exception& e)
    {
        answer = ExceptionAnswer(e.what());
    }
    catch (...)
    {
        answer = UnexpectedAnswer();
    }
    return answer;
}

void PluginManager::ExecutePluginStandalone(AddonIdentification& identification, const std::wstring& name,
                                            const Json::Value& request, Json::Value& response)
{
    response = Json::Value();
    ParseAnswer(ExecutePluginStandalone(identification, name, CompactJson(request) + "\n"), response);
}
