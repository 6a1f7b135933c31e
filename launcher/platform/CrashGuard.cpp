#include "platform/CrashGuard.h"

#include "platform/ExceptionCodes.h"

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <ucontext.h>

namespace CrashGuard
{
namespace
{
constexpr int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// Room for the handler (and the stack capture it makes) after a stack overflow.
constexpr size_t AlternateStackSize = 256 * 1024;

alignas(16) char g_alternateStack[AlternateStackSize];
sigjmp_buf g_return;
// Set while the thread runs a guarded call: a fault in a thread the plug-in started is
// not the guarded call's to take.
thread_local CrashRecord* volatile t_record = nullptr;

const void* FaultingInstruction(const void* context)
{
    const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(state->uc_mcontext.pc);
#else
    static_cast<void>(state);
    return nullptr;
#endif
}

void FaultHandler(int signal, siginfo_t* info, void* context)
{
    CrashRecord* record = t_record;
    if (record == nullptr)
    {
        // Not ours to handle: the default action takes the fault when it repeats, and a
        // sent signal is sent again.
        std::signal(signal, SIG_DFL);
        if (info == nullptr || info->si_code <= 0)
            std::raise(signal);
        return;
    }
    t_record = nullptr;
    record->code = CrashHandler::ExceptionCodeForSignal(signal, info != nullptr ? info->si_code : 0);
    record->backtrace = DebugUtils::Backtrace(0);
    record->backtrace.DropFramesAbove(FaultingInstruction(context));
    siglongjmp(g_return, 1);
}
} // namespace

void Install()
{
    // The first capture loads the unwinder; a fault handler must not be the one to do it.
    DebugUtils::Backtrace warmUp(0);
    static_cast<void>(warmUp);

    stack_t stack = {};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof g_alternateStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action = {};
    action.sa_sigaction = &FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : FaultSignals)
        ::sigaction(signal, &action, nullptr);
}

bool Run(const std::function<void()>& body, CrashRecord& record)
{
    // The signal mask is saved, so that the jump back unblocks the fault signal.
    if (sigsetjmp(g_return, 1) != 0)
        return false;
    t_record = &record;
    try
    {
        body();
    }
    catch (...)
    {
        t_record = nullptr;
        throw;
    }
    t_record = nullptr;
    return true;
}
} // namespace CrashGuard
