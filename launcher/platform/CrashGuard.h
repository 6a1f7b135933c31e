#pragma once
// Turns a processor fault inside a guarded call (SIGSEGV, SIGBUS, SIGFPE, SIGILL) into a
// return from that call, with the fault's code and stack kept in a crash record. The
// handler runs on an alternate stack, so a stack overflow is caught as well. Faults
// outside a guarded call keep their default action.

#include "Backtrace.h"

#include <functional>

namespace CrashGuard
{
// What the guard saw of the last fault.
struct CrashRecord
{
    // The Windows-equivalent code (CrashHandler::ExceptionCodeForSignal).
    unsigned int code = 0;
    // The stack at the fault, the faulting frame first.
    DebugUtils::Backtrace backtrace{-1};
};

// Installs the handlers and the alternate stack; once, before the first guarded call.
void Install();

// Runs body; true when it returned, false when a fault ended it (record filled). The
// body's frames are left without unwinding: after a fault the process only reports.
bool Run(const std::function<void()>& body, CrashRecord& record);
} // namespace CrashGuard
