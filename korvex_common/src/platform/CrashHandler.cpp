#include "platform/CrashHandler.h"

#include "platform/CrashReporter.h"
#include "platform/UserInterface.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t FaultSignalCount = sizeof FaultSignals / sizeof FaultSignals[0];
// Room for the fault handler when the fault was a stack overflow.
constexpr size_t AlternateStackSize = 64 * 1024;
constexpr const char* FatalBoxTitle = "Fatal Exception";
constexpr const char* FatalBoxText = "Please save your work and restart CAD program.";
constexpr const char* DebugMonitorProcess = "Korvex_DebugMonitor.NET.exe";

// Every guarded call asks whether the debug monitor runs, and the answer is a walk over
// the whole process list (about 2 ms): it is looked up again only after this long.
std::atomic<int> g_debugMonitorRecheckMs{CrashHandler::DefaultDebugMonitorRecheckMs};
std::atomic<int64_t> g_debugMonitorCheckedAtMs{INT64_MIN / 2};
std::atomic<bool> g_debugMonitorSeen{false};

int64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool DebugMonitorRuns()
{
    const int64_t now = MonotonicMs();
    if (now - g_debugMonitorCheckedAtMs.load(std::memory_order_relaxed) < g_debugMonitorRecheckMs.load())
        return g_debugMonitorSeen.load(std::memory_order_relaxed);
    int64_t processId = 0;
    const bool seen =
        CUtils::IsProcessRunning(CUtils::StringUTF8ToWstring(DebugMonitorProcess), true, processId);
    g_debugMonitorSeen.store(seen, std::memory_order_relaxed);
    g_debugMonitorCheckedAtMs.store(now, std::memory_order_relaxed);
    return seen;
}

// How many guarded calls the thread is inside.
thread_local int t_guardDepth = 0;
// How many guarded calls lie below the host code the thread is running (calls the library
// makes into the host let the thread out of its guarded calls).
thread_local int t_suspendedDepth = 0;
// Set while the fault handler hands a fault of such host code to the filter.
thread_local bool t_hostFaultJudgedOwn = false;

// The handlers that were in place before ours, by index of FaultSignals.
struct sigaction g_previous[FaultSignalCount];
std::mutex g_installMutex;
// Whether our handlers are still in front is asked of the system (one call per signal) at
// most this often, not on every guarded call: the host's main thread makes one per window
// message. A handler put in front of ours since gets ours back in front within that time.
constexpr int64_t HandlerRecheckMs = 100;
std::atomic<int64_t> g_handlersCheckedAtMs{INT64_MIN / 2};
// A child made by fork may change its handlers at once: its first guarded call looks.
void ForgetHandlerCheckInChild()
{
    g_handlersCheckedAtMs.store(INT64_MIN / 2, std::memory_order_relaxed);
}

// The exception log's path in UTF-8, readable inside the fault handler. Paths are
// published whole and never freed, so the handler never sees a torn or freed text.
std::atomic<const char*> g_exceptionLogPath{nullptr};
std::mutex g_pathMutex;
// Made on first use: nothing may allocate while the library loads (the host may still
// install its allocator then).
std::vector<std::unique_ptr<char[]>>* g_publishedPaths = nullptr;

// The thread's own stack for the fault handler, released when the thread ends.
struct AlternateStack
{
    std::unique_ptr<char[]> memory;
    ~AlternateStack()
    {
        if (!memory)
            return;
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
    }
};
thread_local AlternateStack t_alternateStack;

int SignalIndex(int signal) noexcept
{
    for (size_t i = 0; i < FaultSignalCount; ++i)
        if (FaultSignals[i] == signal)
            return static_cast<int>(i);
    return -1;
}

// ---- async-signal-safe helpers (no allocation, no locks, no stdio) ------------------

size_t Length(const char* text) noexcept
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// Writes value in the base into buffer (at least 24 bytes), without leading zeros.
const char* FormatUnsigned(unsigned int value, unsigned int base, char* buffer, size_t size) noexcept
{
    char* end = buffer + size - 1;
    *end = '\0';
    char* p = end;
    do
    {
        const unsigned int digit = value % base;
        *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0 && p > buffer);
    return p;
}

void WriteAll(int fd, const char* text) noexcept
{
    size_t left = Length(text);
    while (left > 0)
    {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// One open-append-close per text, as the log's other writers do.
void AppendToExceptionLog(const char* first, const char* second = "", const char* third = "",
                          const char* fourth = "", const char* fifth = "") noexcept
{
    const char* path = g_exceptionLogPath.load(std::memory_order_acquire);
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    for (const char* part : {first, second, third, fourth, fifth})
        WriteAll(fd, part);
    close(fd);
}

// Hands the signal to whatever was there before: that handler, or the default action,
// takes the fault as if we had never looked.
void PassOn(int signal, siginfo_t* info) noexcept
{
    const int index = SignalIndex(signal);
    if (index < 0)
        return;
    sigaction(signal, &g_previous[index], nullptr);
    // A fault of the processor repeats when the handler returns; a signal that was
    // sent must be sent again (it stays pending until this handler returns).
    if (!info || info->si_code <= 0)
        raise(signal);
}

// True when nothing but the default action would take the signal: no runtime of the host
// has a handler of its own in the chain.
bool OnlyTheDefaultActionFollows(int signal) noexcept
{
    const int index = SignalIndex(signal);
    if (index < 0)
        return false;
    const struct sigaction& previous = g_previous[index];
    return !(previous.sa_flags & SA_SIGINFO) &&
           (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN);
}

void FaultHandler(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    int depth = t_guardDepth;
    // A fault in host code that a guarded call called is the host runtime's business when
    // the runtime handles faults (a managed runtime turns a null access into an exception
    // of its own). Where nothing would, the fault ends the process with the guarded call on
    // its stack, and is the library's to report as any other.
    const bool hostFault = depth == 0 && t_suspendedDepth > 0 && OnlyTheDefaultActionFollows(signal);
    if (hostFault)
        depth = t_suspendedDepth;
    if (depth > 0)
    {
        const unsigned int code = CrashHandler::ExceptionCodeForSignal(signal, info ? info->si_code : 0);
        t_hostFaultJudgedOwn = hostFault;
        // Each guarded call on the stack has its look, as nested filters would.
        for (int i = 0; i < depth; ++i)
            CUtils::UnhandledExceptionHandler(code, context);
        t_hostFaultJudgedOwn = false;
    }
    PassOn(signal, info);
    errno = savedErrno;
}

bool IsOurs(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &FaultHandler;
}

// Puts our handler in front of each fault signal where it is not already; a handler
// installed since (or restored after a fault) becomes the one we pass faults on to.
void EnsureHandlersInstalled()
{
    const int64_t now = MonotonicMs();
    if (now - g_handlersCheckedAtMs.load(std::memory_order_acquire) < HandlerRecheckMs)
        return;
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, ForgetHandlerCheckInChild) == 0;
    (void)forkHandled;
    std::lock_guard<std::mutex> lock(g_installMutex);
    for (size_t i = 0; i < FaultSignalCount; ++i)
    {
        struct sigaction current
        {
        };
        if (sigaction(FaultSignals[i], nullptr, &current) != 0 || IsOurs(current))
            continue;
        struct sigaction ours
        {
        };
        ours.sa_sigaction = &FaultHandler;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        struct sigaction previous
        {
        };
        if (sigaction(FaultSignals[i], &ours, &previous) == 0)
            g_previous[i] = previous;
    }
    // Only once they are in place may other threads skip the look.
    g_handlersCheckedAtMs.store(now, std::memory_order_release);
}

void EnsureAlternateStack()
{
    if (t_alternateStack.memory)
        return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return; // the thread already has one
    auto memory = std::make_unique<char[]>(AlternateStackSize);
    stack_t stack{};
    stack.ss_sp = memory.get();
    stack.ss_size = AlternateStackSize;
    if (sigaltstack(&stack, nullptr) == 0)
        t_alternateStack.memory = std::move(memory);
}

// What a thread last worked out from the module path: every window message of the host's
// main thread is a guarded call, and the path hardly ever changes.
struct ModulePathFacts
{
    std::wstring path;
    uint64_t pathChanges = 0; // CUtils::GetModuleFilePathChanges when the path was read
    bool known = false;
    bool crashHandlingSupported = false;
    const char* publishedLogPath = nullptr; // the exception log path published for it
};
thread_local ModulePathFacts t_moduleFacts;

// The facts of the current module path, worked out again when the path changed.
ModulePathFacts& CurrentModuleFacts()
{
    ModulePathFacts& facts = t_moduleFacts;
    const uint64_t changes = CUtils::GetModuleFilePathChanges();
    if (facts.known && changes == facts.pathChanges)
        return facts;
    facts.pathChanges = changes;
    std::wstring path = CUtils::GetModuleFilePath();
    if (!facts.known || path != facts.path)
    {
        facts.path = std::move(path);
        facts.known = true;
        facts.crashHandlingSupported = CUtils::GetModuleId(false).find(L"ZWCAD") == std::wstring::npos;
        facts.publishedLogPath = nullptr;
    }
    return facts;
}

// The log lies beside the module; the module path may change until the host settles it.
void PublishExceptionLogPath()
{
    ModulePathFacts& facts = CurrentModuleFacts();
    if (facts.publishedLogPath != nullptr &&
        g_exceptionLogPath.load(std::memory_order_acquire) == facts.publishedLogPath)
        return;
    const std::string path = CUtils::WstringToStringUTF8(facts.path + L"_exception.log");
    std::lock_guard<std::mutex> lock(g_pathMutex);
    const char* current = g_exceptionLogPath.load(std::memory_order_acquire);
    if (current && path == current)
    {
        facts.publishedLogPath = current;
        return;
    }
    auto copy = std::make_unique<char[]>(path.size() + 1);
    std::memcpy(copy.get(), path.c_str(), path.size() + 1);
    g_exceptionLogPath.store(copy.get(), std::memory_order_release);
    facts.publishedLogPath = copy.get();
    if (g_publishedPaths == nullptr)
        g_publishedPaths = new std::vector<std::unique_ptr<char[]>>();
    g_publishedPaths->push_back(std::move(copy));
}
} // namespace

namespace CrashHandler
{
void SetDebugMonitorRecheckMs(int milliseconds)
{
    g_debugMonitorRecheckMs.store(milliseconds < 0 ? 0 : milliseconds);
}

GuardScope::GuardScope()
{
    if (t_guardDepth == 0)
    {
        PublishExceptionLogPath();
        EnsureAlternateStack();
        EnsureHandlersInstalled();
    }
    ++t_guardDepth;
}

GuardScope::~GuardScope()
{
    --t_guardDepth;
}

int SuspendScope::Suspend() noexcept
{
    const int depth = t_guardDepth;
    t_suspendedDepth += depth;
    t_guardDepth = 0;
    return depth;
}

void SuspendScope::Resume(int depth) noexcept
{
    t_suspendedDepth -= depth;
    t_guardDepth = depth;
}

void ReportEscapingException() noexcept
{
    CUtils::UnhandledExceptionHandler(CppExceptionCode, nullptr);
}
} // namespace CrashHandler

bool IsExceptionFromOwnCode() noexcept
{
    return t_guardDepth > 0 || t_hostFaultJudgedOwn;
}

int CUtils::UnhandledExceptionHandler(unsigned int exceptionCode, void* /*pointers*/)
{
    // Safe inside a signal handler: no allocation, no locks.
    if (!IsExceptionFromOwnCode())
        return 0;
    UserInterface::ShowCrashMessage(FatalBoxTitle, FatalBoxText);
    char decimal[24], hex[24];
    AppendToExceptionLog("UnhandledExceptionHandler\n");
    AppendToExceptionLog(
        "UnhandledExceptionHandler Code: ", FormatUnsigned(exceptionCode, 10, decimal, sizeof decimal),
        " (HEX: ", FormatUnsigned(exceptionCode, 16, hex, sizeof hex), ")");
    return 0; // EXCEPTION_CONTINUE_SEARCH
}

bool CUtils::SupportCrashHandling()
{
    return CurrentModuleFacts().crashHandlingSupported;
}

int CUtils::CrashHandlerAddVideo()
{
    if (DebugMonitorRuns())
    {
        const int32_t window[2] = {0, 800};
        CrashReporter::Ordinal28(8, 10000, 300, window, nullptr);
    }
    return 0;
}

void CUtils::UninstallCRExceptionFiler() {}
