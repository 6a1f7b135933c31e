#pragma once
// The JSON texts the launcher makes itself: answers to what a plug-in throws, the
// timing member of successful answers, crash reports, start-up failures, backtraces.

#include "Addon/PluginError.h"
#include "Backtrace.h"

#include <string>

namespace AnswerText
{
// {"error":"TEXT"}
std::string Error(const std::string& text);
// {"error":"TEXT","backtrace":[]}: an exception that carries no backtrace.
std::string ErrorWithoutBacktrace(const std::string& text);
// {"error":"MESSAGE","code":CODE,"backtrace":[...]}
std::string Failure(const PluginFailure& failure);
// {"error":"Plugin crashed.","backtrace":[...],"code":CODE}
// The backtrace begins at the faulting instruction.
std::string CrashReport(unsigned int code, const DebugUtils::Backtrace& backtrace);
// {"status":"startup_failed","error":"MESSAGE","code":CODE}
std::string StartupFailure(const std::string& message, int code);

// Puts the member "exec_time_ms" last in an answer that ends with "}" (white space
// after it aside): that brace is moved behind the member, with a comma before it unless
// the text before the brace ends with "{". Other answers stay as they are.
void AppendExecutionTime(std::string& answer, double milliseconds);

// Milliseconds as "%f" writes them in the C locale, whatever locale the plug-in chose.
std::string FormatMilliseconds(double milliseconds);

// A JSON array of the frames: {"file":"FILE","line":N,"function":"NAME","address":N}
// (the source file and line where debug information has them, else the module and -1)
// or, where no symbol is known, {"address":N}. Frames are return addresses, looked up
// at the call before them, except a first frame that is a fault's own instruction.
std::string BacktraceToJson(const DebugUtils::Backtrace& backtrace, bool firstFrameFaulted = false);
} // namespace AnswerText
