// A plug-in that does what its request asks, so that one library shows every way a
// plug-in can answer, throw or crash. A request "!COMMAND ARGUMENT" (or "[!COMMAND
// ARGUMENT", a form the launcher's "-input" takes) runs a command; any other request is
// answered with itself.

#include "Addon/PluginError.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <json/value.h>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{
// The answer of the size query, handed over by the copy call.
std::string g_answer;
// What the copy call does instead of copying, when a command asks for it.
enum class CopyFault
{
    None,
    ShortCount,
    CrashAfterPart,
};
CopyFault g_copyFault = CopyFault::None;

volatile int* volatile const g_nowhere = nullptr;
volatile int g_zero = 0;
// Never set: only keeps the compiler from proving the recursion endless.
volatile bool g_stopRecursion = false;
} // namespace

// Kept out of line and exported, so that crash reports can name them; the undefined-
// behaviour sanitizer must not stop the faults before they happen. The store is the
// first instruction of its function, as in many small functions.
#define PROBE_EXPORT extern "C" __attribute__((noinline, visibility("default"), no_sanitize("undefined")))

constexpr int FaultLine = __LINE__ + 3;
PROBE_EXPORT void ProbeWriteThroughNull(volatile int* target)
{
    *target = 1;
}

PROBE_EXPORT int ProbeDivideByZero(int value)
{
    return value / g_zero;
}

PROBE_EXPORT int ProbeRecurseForever(int depth)
{
    if (g_stopRecursion)
        return depth;
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return ProbeRecurseForever(depth + 1) + frame[0];
}

namespace
{
// The answer to a request, or a throw or a fault.
int Answer(std::string request)
{
    g_copyFault = CopyFault::None;
    if (request.compare(0, 2, "[!") == 0)
        request.erase(0, 1);
    if (request.empty() || request[0] != '!')
    {
        g_answer = request;
        return static_cast<int>(g_answer.size());
    }
    const size_t blank = request.find(' ');
    const std::string command = request.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
    const std::string argument = blank == std::string::npos ? std::string() : request.substr(blank + 1);
    g_answer = argument;
    if (command == "size-fails")
        return -1;
    if (command == "huge")
        return std::numeric_limits<int>::max();
    if (command == "short-copy")
        g_copyFault = CopyFault::ShortCount;
    else if (command == "crash-in-copy")
        g_copyFault = CopyFault::CrashAfterPart;
    else if (command == "error")
        throw PluginError(std::stoi(argument), "failed: " + argument);
    else if (command == "exception")
        throw PluginException(std::stoi(argument), "reported: " + argument);
    else if (command == "exception-pointer")
    {
        static PluginException kept(std::stoi(argument), "by pointer");
        throw &kept;
    }
    else if (command == "message")
        throw PluginException(1, argument);
    else if (command == "json")
        throw Json::LogicError(argument);
    else if (command == "std")
        throw std::runtime_error(argument);
    else if (command == "cstring")
        throw "boom";
    else if (command == "int")
        throw 42;
    else if (command == "segv")
        ProbeWriteThroughNull(g_nowhere);
    else if (command == "divide")
        ProbeDivideByZero(1);
    else if (command == "overflow")
        ProbeRecurseForever(0);
    else if (command == "fault-line")
        g_answer = "{\"line\":" + std::to_string(FaultLine) + "}";
    else if (command == "print")
        std::printf("%s", argument.c_str());
    else if (command == "run")
    {
        // Runs the shell line as a plug-in runs other programs, and answers what it wrote on
        // its output and error streams.
        g_answer.clear();
        if (FILE* program = ::popen((argument + " 2>&1").c_str(), "r"))
        {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, program)) > 0)
                g_answer.append(buffer, n);
            ::pclose(program);
        }
    }
    else if (command == "locale")
    {
        // Answers the decimal point of the locale it switched to.
        const char* chosen = std::setlocale(LC_ALL, argument.c_str());
        g_answer = std::string("{\"locale\":\"") + (chosen != nullptr ? chosen : "") + "\",\"point\":\"" +
                   std::localeconv()->decimal_point + "\"}";
    }
    return static_cast<int>(g_answer.size());
}
} // namespace

extern "C" __attribute__((visibility("default"))) int ExecutePlugin(const char* input, char* output,
                                                                    size_t outputSize)
{
    if (input != nullptr)
        return Answer(input);
    const size_t count = std::min(outputSize, g_answer.size());
    switch (g_copyFault)
    {
    case CopyFault::None:
        std::memcpy(output, g_answer.data(), count);
        return static_cast<int>(count);
    case CopyFault::ShortCount:
        std::memcpy(output, g_answer.data(), count);
        return static_cast<int>(count) - 1;
    case CopyFault::CrashAfterPart:
        std::memcpy(output, g_answer.data(), count / 2);
        ProbeWriteThroughNull(g_nowhere);
        return static_cast<int>(count);
    }
    return -1;
}
