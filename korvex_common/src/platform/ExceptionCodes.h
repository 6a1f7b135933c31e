#pragma once
// The Windows-equivalent codes of faults, as exception logs and crash reports show them.
// Kept apart from the crash handler so that programs which report faults of their own
// (Cradlerun) share the mapping without the handler's dependencies.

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
} // namespace CrashHandler
