#pragma once
// Crash handling: the guarded call that the library's entry points run their work in.
// A hardware fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) or a C++ exception that arises
// inside a guarded call shows the "Fatal Exception" box and appends its code to the
// module's exception log, then travels on unchanged: the previous signal handler (or
// the default action) takes the fault, and the exception reaches the caller's handler.

#include "CUtils.h"

#include <utility>

namespace CrashHandler
{
// The codes that the exception log shows, as Windows names them.
constexpr unsigned int AccessViolationCode = 0xC0000005u;    // SIGSEGV
constexpr unsigned int InPageErrorCode = 0xC0000006u;        // SIGBUS
constexpr unsigned int IllegalInstructionCode = 0xC000001Du; // SIGILL
constexpr unsigned int PrivilegedInstructionCode = 0xC0000096u;
constexpr unsigned int IntegerDivideByZeroCode = 0xC0000094u; // SIGFPE
constexpr unsigned int IntegerOverflowCode = 0xC0000095u;
constexpr unsigned int FloatDivideByZeroCode = 0xC000008Eu;
constexpr unsigned int FloatInexactResultCode = 0xC000008Fu;
constexpr unsigned int FloatInvalidOperationCode = 0xC0000090u;
constexpr unsigned int FloatOverflowCode = 0xC0000091u;
constexpr unsigned int FloatUnderflowCode = 0xC0000093u;
constexpr unsigned int CppExceptionCode = 0xE06D7363u; // a C++ throw

// The Windows-equivalent code of a fault signal and its si_code.
unsigned int ExceptionCodeForSignal(int signal, int signalCode) noexcept;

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
