#pragma once
// What every flat export and every call back into the host share. No C++ exception may
// cross the boundary (the host's runtime cannot catch it and ends the process), so each
// export runs its body in Guard: whatever the body throws is reported to the host's
// exception callback and the export returns its failure value. Calls back into the host
// go through CallHost, which lets the thread out of the crash guard for the call (a fault
// there is the host's runtime's own business where it handles faults) and throws, once the
// host returns, what the host raised meanwhile with ThrowException.

#include "Exceptions.h"
#include "KXExport.h"

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace FlatInterface
{
// The host's report callback: the narrow message, always 0, and the full report text
// with its backtrace; both texts are valid only during the call.
using ExceptionHandler = void (*)(const char* message, int32_t zero, const char16_t* report);

// Null turns reporting off (failures then go to the error log).
void SetExceptionHandler(ExceptionHandler handler);

// Reports the exception the calling thread is handling: one of the library's with its
// message and report; any other as "std::exception: " and its text, or "Unknown
// exception". Never throws.
void ReportCurrentException() noexcept;

// Runs body; returns its result, or failure after reporting what it threw.
template <typename Result, typename Body> Result Guard(Result failure, Body&& body) noexcept
{
    try
    {
        return std::forward<Body>(body)();
    }
    catch (...)
    {
        ReportCurrentException();
        return failure;
    }
}

template <typename Body> void Guard(Body&& body) noexcept
{
    try
    {
        std::forward<Body>(body)();
    }
    catch (...)
    {
        ReportCurrentException();
    }
}

// Thrown for a null handle or pointer where an export needs one.
[[noreturn]] void ThrowNull(const char* what);

template <typename T> T& Required(T* pointer, const char* what)
{
    if (pointer == nullptr)
        ThrowNull(what);
    return *pointer;
}

// The item at index of a list held by a handle; an index outside it is thrown as
// "Index out of range".
template <typename List> auto& ItemAt(List& list, int32_t index)
{
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        throw KXException("Index out of range");
    return list[static_cast<size_t>(index)];
}

// The span of one call into the host on the calling thread. Calls nest (the host may
// call an export that calls it again); each keeps its own raised exception.
class KX_EXPORT HostCallScope
{
public:
    HostCallScope() noexcept;
    ~HostCallScope();
    HostCallScope(const HostCallScope&) = delete;
    HostCallScope& operator=(const HostCallScope&) = delete;

    // Throws the exception the host raised during the call, if any.
    void Finish();
    // The exception the host raised during the call (null when none), which is then forgotten.
    std::exception_ptr TakeRaised() noexcept;

private:
    int m_guardDepth;           // the crash guard's, while it is suspended
    std::exception_ptr m_outer; // the enclosing call's, kept aside
    uint64_t m_outerCall;       // the enclosing call's number
};

// True while the calling thread is inside a call into the host.
bool IsInHostCall() noexcept;
// The innermost call into the host the calling thread is in, as a number of its own on this
// thread (never given twice there); 0 outside every call.
uint64_t CurrentHostCall() noexcept;
// True when the host raised an exception (ThrowException) in the call it is in: what it
// does meanwhile belongs to a call that failed.
bool HasRaisedInHostCall() noexcept;
// Keeps the exception for the innermost call into the host; it is thrown when that call
// returns. Only inside one.
void RaiseInHostCall(std::exception_ptr exception) noexcept;

// Calls the host function and returns its result.
template <typename Function, typename... Args> auto CallHost(Function function, Args&&... args)
{
    HostCallScope scope;
    if constexpr (std::is_void_v<std::invoke_result_t<Function, Args...>>)
    {
        function(std::forward<Args>(args)...);
        scope.Finish();
    }
    else
    {
        auto result = function(std::forward<Args>(args)...);
        scope.Finish();
        return result;
    }
}
} // namespace FlatInterface
