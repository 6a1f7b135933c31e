#pragma once
// Crash handling: the guarded call that the library's entry points run their work in.
// A hardware fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) or a C++ exception that arises
// inside a guarded call shows the "Fatal Exception" box and appends its code to the
// module's exception log, then travels on unchanged: the previous signal handler (or
// the default action) takes the fault, and the exception reaches the caller's handler.

#include "CUtils.h"
#include "platform/ExceptionCodes.h"

#include <utility>

namespace CrashHandler
{
// How long the answer to "does the debug monitor run?" is trusted before the process list
// is walked again; 0 looks it up on every guarded call.
constexpr int DefaultDebugMonitorRecheckMs = 1000;
void SetDebugMonitorRecheckMs(int milliseconds);

// Marks the calling thread as running library code for its lifetime, and makes sure
// the fault handlers are in place.
class GuardScope
{
public:
    GuardScope();
    ~GuardScope();
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;
};

// Lets the calling thread out of its guarded calls for its lifetime: code of the host that
// the library calls back (whose runtime may handle faults of its own, as a managed
// runtime turns a null access into an exception) is not the library's. A fault there that
// no handler of the host's would take still ends the process inside the guarded calls,
// and is reported as theirs.
class SuspendScope
{
public:
    SuspendScope() noexcept : m_depth(Suspend()) {}
    ~SuspendScope() { Resume(m_depth); }
    SuspendScope(const SuspendScope&) = delete;
    SuspendScope& operator=(const SuspendScope&) = delete;

    // The same in two steps: Suspend answers what Resume takes back.
    static int Suspend() noexcept;
    static void Resume(int depth) noexcept;

private:
    int m_depth;
};

// The report of a C++ exception that leaves a guarded call.
void ReportEscapingException() noexcept;

// Runs body as a guarded call (or plainly where crash handling is off) and returns
// its result.
template <typename Body> decltype(auto) RunGuarded(Body&& body)
{
    if (!CUtils::SupportCrashHandling())
        return std::forward<Body>(body)();
    CUtils::CrashHandlerAddVideo();
    GuardScope scope;
    try
    {
        return std::forward<Body>(body)();
    }
    catch (...)
    {
        ReportEscapingException();
        throw;
    }
}
} // namespace CrashHandler

// True when the fault concerns the library: the calling thread is inside a guarded
// call. Safe inside a signal handler.
bool IsExceptionFromOwnCode() noexcept;
