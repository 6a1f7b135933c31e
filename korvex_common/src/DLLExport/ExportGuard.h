#pragma once
// What every flat export and every call back into the host share. No C++ exception may
// cross the boundary (the host's runtime cannot catch it and ends the process), so each
// export runs its body in Guard: whatever the body throws is reported to the host's
// exception callback and the export returns its failure value. Calls back into the host
// go through CallHost, which lets the thread out of the crash guard for the call (a fault
// there is the host's runtime's own business where it handles faults) and throws, once the
// host returns, what the host raised meanwhile with ThrowException.

#include "Exceptions.h"
#include "HandleTable.h"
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

// Runs body; returns its result, or failure after reporting what it threw. The handles the
// body looks up stay held until it returns (HandleTable::UseScope).
template <typename Result, typename Body> Result Guard(Result failure, Body&& body) noexcept
{
    const HandleTable::UseScope handles;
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
    const HandleTable::UseScope handles;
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
    uint64_t m_outerRaise;      // the stamp of the enclosing call's pending raise (0: none)
};

// True while the calling thread is inside a call into the host.
bool IsInHostCall() noexcept;
// The innermost call into the host the calling thread is in, as a number of its own on this
// thread (never given twice there); 0 outside every call.
uint64_t CurrentHostCall() noexcept;
// Keeps the exception for the innermost call into the host; it is thrown when that call
// returns. Only inside one.
void RaiseInHostCall(std::exception_ptr exception) noexcept;

// Whose failure a raise is. ThrowException names no answer. In no call into the host it is
// a report and nothing more: a failure of the answer the thread closes next and a background
// job's report made just before that close are the same calls. Inside a call into the host it
// is pending for as long as that call lasts: the streamed answer the same thread closes next
// within the call (as a catch and its finally do, a continuation of another request run inline
// among them), or the request it completes next there, claims it if that answer was last
// written before the raise; the call then does not fail for it, and the exception callback
// hears of it. Unclaimed, it is the call's failure when the call returns. Each raise gets a
// stamp from the process-wide order of raises and writes.
uint64_t NextUseStamp() noexcept;
// ThrowException inside a call into the host: the thread's next naming call within the call
// may claim it.
void NoteRaise() noexcept;
// The thread names an answer last written (or opened) at lastUse: true when the raise just
// before, in the same call into the host, is its failure; it is then no longer the call's
// failure (it is reported to the exception callback instead). Either way the thread has moved
// on: the raise is claimed by nothing afterwards.
bool ClaimRaise(uint64_t lastUse) noexcept;
// The thread moved on (it writes an answer): an earlier raise is claimed by nothing. (A call
// into the host between, such as the report of the raise itself, leaves it: each call keeps its
// own pending raise.)
void ForgetRaise() noexcept;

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
