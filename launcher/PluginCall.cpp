#include "PluginCall.h"

#include "Addon/LauncherProtocol.h"
#include "AnswerText.h"
#include "platform/CrashGuard.h"
#include "platform/ExceptionCodes.h"
#include "platform/ParentChannel.h"

#include <chrono>
#include <json/value.h>
#include <string_view>

namespace PluginCall
{
namespace
{
constexpr const char* UnknownException = "unknown exception";

// What the net makes of a thrown object.
struct ThrownAnswer
{
    int result = 0;
    bool timed = true;
};

// The net: called inside a catch clause, answers what is being thrown.
ThrownAnswer AnswerThrown(std::string& answer)
{
    try
    {
        throw;
    }
    catch (const PluginError& error)
    {
        answer = AnswerText::Failure(error);
        return {error.code, false};
    }
    catch (const PluginException& exception)
    {
        answer = AnswerText::Failure(exception);
    }
    catch (const PluginException* exception)
    {
        // The object stays the plug-in's; a null pointer tells nothing.
        answer = exception != nullptr ? AnswerText::Failure(*exception) : AnswerText::Error(UnknownException);
    }
    catch (const Json::Exception& exception)
    {
        // This JSON library's exceptions carry no backtrace.
        answer = AnswerText::ErrorWithoutBacktrace(exception.what());
    }
    catch (const std::exception& exception)
    {
        answer = AnswerText::Error(exception.what());
    }
    catch (const char* text)
    {
        answer = AnswerText::Error(text != nullptr ? text : "");
    }
    catch (...)
    {
        answer = AnswerText::Error(UnknownException);
    }
    return {};
}

void ReportPluginCrash(const CrashGuard::CrashRecord& record)
{
    // Nothing is left to tell when even the report cannot be written.
    static_cast<void>(ParentChannel::WriteToParent(
        {AnswerText::CrashReport(record.code, record.backtrace), LauncherProtocol::Terminator}));
}
} // namespace

int CallPlugin(ExecutePluginFunction entry, const char* request, std::string& answer)
{
    const auto start = std::chrono::steady_clock::now();
    ThrownAnswer thrown;
    bool threw = false;
    int size = 0;
    try
    {
        size = entry(request, nullptr, 0);
    }
    catch (...)
    {
        threw = true;
        thrown = AnswerThrown(answer);
    }
    if (!threw && size < 0)
        return LauncherProtocol::SizeQueryFailed;
    if (!threw && size > 0)
    {
        // The plug-in copies its answer straight into the answer's own storage.
        answer.assign(static_cast<size_t>(size), '\0');
        int copied = 0;
        try
        {
            copied = entry(nullptr, answer.data(), answer.size());
        }
        catch (...)
        {
            threw = true;
            thrown = AnswerThrown(answer);
        }
        if (!threw && copied != size)
            return LauncherProtocol::CopyCallFailed;
    }
    if (!thrown.timed)
        return thrown.result;
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    AnswerText::AppendExecutionTime(answer, elapsed.count());
    return 0;
}

int CallPluginGuarded(ExecutePluginFunction entry, const char* request, std::string& answer)
{
    CrashGuard::CrashRecord record;
    try
    {
        int result = 0;
        if (CrashGuard::Run([&] { result = CallPlugin(entry, request, answer); }, record))
            return result;
    }
    catch (...)
    {
        // Thrown past the net (making room for the answer, say): a crash of its own kind.
        record.code = CrashHandler::CppExceptionCode;
        record.backtrace = DebugUtils::Backtrace(0);
    }
    ReportPluginCrash(record);
    return LauncherProtocol::PluginCrashed;
}
} // namespace PluginCall
