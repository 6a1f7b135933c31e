/*
 * Maps a POSIX fault signal to a Windows exception code with nested switches that hold no state;
 * signalCode matters only for SIGILL and SIGFPE.
 */
#include "platform/ExceptionCodes.h"

#include <csignal>

namespace CrashHandler
{
unsigned int ExceptionCodeForSignal(int signal, int signalCode) noexcept
{
    switch (signal)
    {
    case SIGBUS:
        return InPageErrorCode;
    case SIGILL:
        return signalCode == ILL_PRVOPC ? PrivilegedInstructionCode : IllegalInstructionCode;
    case SIGFPE:
        switch (signalCode)
        {
        case FPE_INTOVF:
            return IntegerOverflowCode;
        case FPE_FLTDIV:
            return FloatDivideByZeroCode;
        case FPE_FLTOVF:
            return FloatOverflowCode;
        case FPE_FLTUND:
            return FloatUnderflowCode;
        case FPE_FLTRES:
            return FloatInexactResultCode;
        case FPE_FLTINV:
            return FloatInvalidOperationCode;
        // FPE_INTDIV lands here, and so does any unlisted code, such as FPE_FLTSUB.
        default:
            return IntegerDivideByZeroCode;
        }
    // SIGSEGV ends here, as does any other signal: SIGABRT also gives 0xC0000005.
    default:
        return AccessViolationCode;
    }
}
} // namespace CrashHandler
