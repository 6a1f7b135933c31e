#include "DLLExport/ExportGuard.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "model/IFCUserDataException.h"
#include "platform/CrashHandler.h"

#include <atomic>
#include <memory>

namespace
{
std::atomic<FlatInterface::ExceptionHandler> g_handler{nullptr};

thread_local int t_hostCallDepth = 0;
// The innermost call's number, and the last number given on this thread.
thread_local uint64_t t_currentCall = 0;
thread_local uint64_t t_lastCall = 0;
// What the host raised in the innermost call into it.
thread_local std::exception_ptr t_raised;

// The thread's last raise in the innermost call into the host, until its next naming call or
// the call's return: its stamp (0: none) and the call it was made in.
struct PendingRaise
{
    uint64_t stamp = 0;
    uint64_t call = 0;
};
thread_local PendingRaise t_pendingRaise;
std::atomic<uint64_t> g_useStamps{0};

const char* const UnknownExceptionText = "Unknown exception";

struct Report
{
    std::string message;
    std::wstring text;
};

// The message and text of the exception being handled.
Report DescribeCurrentException()
{
    try
    {
        throw;
    }
    catch (const KXThrowable& e)
    {
        return {e.what(), e.ToWstring(0, true)};
    }
    catch (IFCUserDataException* e)
    {
        // The IFC user data throws its kind and index errors as new objects.
        const std::unique_ptr<IFCUserDataException> owned(e);
        return {e->what(), CUtils::StringUTF8ToWstring(e->what())};
    }
    catch (const IFCUserDataException& e)
    {
        return {e.what(), CUtils::StringUTF8ToWstring(e.what())};
    }
    catch (const std::exception& e)
    {
        const std::string message = std::string("std::exception: ") + e.what();
        return {message, CUtils::StringUTF8ToWstring(message)};
    }
    catch (...)
    {
        return {UnknownExceptionText, CUtils::StringUTF8ToWstring(UnknownExceptionText)};
    }
}

void CallHandler(FlatInterface::ExceptionHandler handler, const Report& report)
{
    const std::u16string text(report.text.begin(), report.text.end());
    FlatInterface::HostCallScope scope;
    handler(report.message.c_str(), 0, text.c_str());
    // Raised while reporting: there is nobody left to tell.
    if (scope.TakeRaised())
        KX_LOG_ERROR("FlatInterface: the exception callback raised an exception while reporting {0}",
                     report.message);
}
} // namespace

namespace FlatInterface
{
void SetExceptionHandler(ExceptionHandler handler)
{
    g_handler.store(handler);
}

void ReportCurrentException() noexcept
{
    try
    {
        const Report report = DescribeCurrentException();
        const ExceptionHandler handler = g_handler.load();
        if (handler != nullptr)
            CallHandler(handler, report);
        else
            KX_LOG_ERROR("FlatInterface: {0}", report.message);
    }
    catch (...)
    {
        // Out of memory while reporting: the export still returns its failure value.
    }
}

void ThrowNull(const char* what)
{
    throw KXException(std::string("Null ") + what);
}

HostCallScope::HostCallScope() noexcept
    : m_guardDepth(CrashHandler::SuspendScope::Suspend()), m_outer(std::move(t_raised)), m_outerCall(t_currentCall),
      m_outerRaise(t_pendingRaise.call == t_currentCall ? t_pendingRaise.stamp : 0)
{
    t_raised = nullptr;
    t_pendingRaise = PendingRaise();
    ++t_hostCallDepth;
    t_currentCall = ++t_lastCall;
}

HostCallScope::~HostCallScope()
{
    --t_hostCallDepth;
    t_currentCall = m_outerCall;
    t_raised = std::move(m_outer);
    // A raise pending in this call goes with it; the enclosing call's is pending again.
    t_pendingRaise = m_outerRaise != 0 ? PendingRaise{m_outerRaise, m_outerCall} : PendingRaise();
    CrashHandler::SuspendScope::Resume(m_guardDepth);
}

std::exception_ptr HostCallScope::TakeRaised() noexcept
{
    std::exception_ptr raised = std::move(t_raised);
    t_raised = nullptr;
    return raised;
}

void HostCallScope::Finish()
{
    if (std::exception_ptr raised = TakeRaised())
        std::rethrow_exception(raised);
}

bool IsInHostCall() noexcept
{
    return t_hostCallDepth > 0;
}

uint64_t CurrentHostCall() noexcept
{
    return t_currentCall;
}

void RaiseInHostCall(std::exception_ptr exception) noexcept
{
    t_raised = std::move(exception);
}

uint64_t NextUseStamp() noexcept
{
    return ++g_useStamps;
}

void NoteRaise() noexcept
{
    t_pendingRaise.stamp = NextUseStamp();
    t_pendingRaise.call = t_currentCall;
}

bool ClaimRaise(uint64_t lastUse) noexcept
{
    const PendingRaise raise = t_pendingRaise;
    ForgetRaise();
    if (raise.stamp == 0 || raise.call == 0 || raise.call != t_currentCall || lastUse > raise.stamp)
        return false;
    // It fails the answer named, not the call, and the host hears of it.
    if (t_raised)
    {
        const std::exception_ptr raised = std::move(t_raised);
        t_raised = nullptr;
        try
        {
            std::rethrow_exception(raised);
        }
        catch (...)
        {
            ReportCurrentException();
        }
    }
    return true;
}

void ForgetRaise() noexcept
{
    t_pendingRaise = PendingRaise();
}
} // namespace FlatInterface
