#include "AnswerText.h"

#include "CUtils.h"

#include <charconv>
#include <cstdint>

namespace AnswerText
{
namespace
{
constexpr const char* WhiteSpace = " \t\n\v\f\r";

// Texts are escaped as the plug-in manager has always read them: a backslash before
// every backslash and double quote, nothing else changed.
std::string Quoted(const std::string& text)
{
    return "\"" + CUtils::JsonEscape(text) + "\"";
}
} // namespace

std::string Error(const std::string& text)
{
    return "{\"error\":" + Quoted(text) + "}";
}

std::string ErrorWithoutBacktrace(const std::string& text)
{
    return "{\"error\":" + Quoted(text) + ",\"backtrace\":[]}";
}

std::string Failure(const PluginFailure& failure)
{
    return "{\"error\":" + Quoted(failure.message) + ",\"code\":" + std::to_string(failure.code) +
           ",\"backtrace\":" + BacktraceToJson(failure.backtrace) + "}";
}

std::string CrashReport(unsigned int code, const DebugUtils::Backtrace& backtrace)
{
    return "{\"error\":\"Plugin crashed.\",\"backtrace\":" + BacktraceToJson(backtrace, true) +
           ",\"code\":" + std::to_string(code) + "}";
}

std::string StartupFailure(const std::string& message, int code)
{
    return "{\"status\":\"startup_failed\",\"error\":" + Quoted(message) +
           ",\"code\":" + std::to_string(code) + "}";
}

void AppendExecutionTime(std::string& answer, double milliseconds)
{
    // Only an object gets the member: its brace is the answer's last character but
    // white space (an array of objects would lose its closing bracket).
    const size_t brace = answer.find_last_not_of(WhiteSpace);
    if (brace == std::string::npos || answer[brace] != '}')
        return;
    answer.erase(brace, 1);
    const size_t before = brace == 0 ? std::string::npos : answer.find_last_not_of(WhiteSpace, brace - 1);
    if (before == std::string::npos || answer[before] != '{')
        answer += ',';
    answer += "\"exec_time_ms\":" + FormatMilliseconds(milliseconds) + "}";
}

std::string FormatMilliseconds(double milliseconds)
{
    constexpr int Decimals = 6;
    char text[64];
    const auto end =
        std::to_chars(text, text + sizeof text, milliseconds, std::chars_format::fixed, Decimals);
    return std::string(text, end.ec == std::errc() ? end.ptr : text);
}

std::string BacktraceToJson(const DebugUtils::Backtrace& backtrace, bool firstFrameFaulted)
{
    std::string json = "[";
    for (uint32_t i = 0; i < backtrace.GetFrameCount(); ++i)
    {
        if (i > 0)
            json += ',';
        void* address = nullptr;
        std::wstring file;
        std::wstring function;
        int line = -1;
        bool ownCode = false;
        bool decorated = false;
        if (i == 0 && firstFrameFaulted)
        {
            // The decorator looks one byte before a return address; a faulting instruction
            // is looked up itself (it may be its function's first).
            address = backtrace.GetFrame(0);
            decorated = DebugUtils::BacktraceDecorator::DecorateAddress(static_cast<char*>(address) + 1,
                                                                        false, file, function, line, ownCode);
        }
        else
            decorated = DebugUtils::BacktraceDecorator::GetDecoratedFrame(
                backtrace, static_cast<int>(i), address, file, function, line, ownCode);
        const std::string addressText = std::to_string(reinterpret_cast<uintptr_t>(address));
        if (!decorated)
        {
            json += "{\"address\":" + addressText + "}";
            continue;
        }
        json += "{\"file\":" + Quoted(CUtils::WstringToStringUTF8(file)) +
                ",\"line\":" + std::to_string(line) +
                ",\"function\":" + Quoted(CUtils::WstringToStringUTF8(function)) +
                ",\"address\":" + addressText + "}";
    }
    return json + "]";
}
} // namespace AnswerText
