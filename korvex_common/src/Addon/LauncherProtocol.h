#pragma once
// The protocol between the plug-in manager and Cradlerun, the program that runs one
// plug-in library per process. Both sides build against this header; Cradlerun compiles
// LauncherProtocol.cpp in.
//
// Command line: "-plugin" NAME (required; a name or a path, see PluginLibraryName),
// "-input" VALUE ("stdin", the default; a text starting with "{" or "[", which is the
// only request; otherwise a file of requests), "-root" FOLDER (the machine-wide root
// whose locks folder holds the update lock; default CUtils::DefaultSystemProgramDataPath)
// and "-update_wait_ms" N (shortens the update wait, for tests). The arguments are
// quoted, joined and split again by CUtils::ParseCommandLine: an argument holding a
// double quote is cut at it.
//
// Input: requests, each ended by a NUL byte; the last may end at the end of the input.
// Output, with no line breaks added:
//   banner          Separator RunningBanner NUL   once, after loading, input "stdin" only
//   answer          Separator TEXT NUL            a request whose result is 0
//   final answer    Separator TEXT                a request whose result is not 0 (when
//                                                 TEXT is not empty); nothing follows
//   start-up error  {"status":"startup_failed","error":"MESSAGE","code":N} NUL
//   crash report    {"error":"Plugin crashed.","backtrace":[...],"code":N} NUL, then
//                   the final answer when the plug-in had filled part of one
// Successful answers end with the member "exec_time_ms":N.NNNNNN (milliseconds).
// Backtrace frames are {"file":"FILE","line":N,"function":"NAME","address":N} (the
// source file and line where debug information has them, else the module and -1), or
// {"address":N} where no symbol is known.
//
// The exit code is the result of the request that ended serving (ExitCode below), an
// errno (an input file that cannot be opened; a failed write of an answer), or the code
// of a PluginError when it lies in 1..255.

#include <string>
#include <string_view>

namespace LauncherProtocol
{
constexpr const char* PluginOption = "-plugin";
constexpr const char* InputOption = "-input";
constexpr const char* RootOption = "-root";
constexpr const char* UpdateWaitOption = "-update_wait_ms";
// The "-input" value that reads requests from the standard input.
constexpr const char* StandardInput = "stdin";

// Every answer, the banner included, begins with it.
constexpr char Separator[] = "--###--###--";
constexpr char RunningBanner[] = "{\"status\":\"running\"}";
// Ends every request, and every item but a final answer: one NUL byte.
constexpr std::string_view Terminator("", 1);

// The entry every plug-in library exports, with C linkage.
constexpr const char* EntryName = "ExecutePlugin";

// Held by the plug-in manager while plug-in files are replaced; a launcher waits for it
// before loading its plug-in and never makes it.
constexpr const char* UpdateMutexName = "Global_Korvex.Plugin.Update";
// How long a launcher waits for a pending update.
constexpr int UpdateWaitMs = 30000;

// Exit codes of the launcher's own making.
enum ExitCode : int
{
    Success = 0,
    SizeQueryFailed = 3,             // the plug-in's size query returned a negative size
    CopyCallFailed = 4,              // the copy call returned another count than the size
    PluginNotLoadable = 125,         // the library file exists but does not load
    PluginMissing = 126,             // no library file there: the manager downloads it
    EntryMissing = 127,              // the library has no ExecutePlugin
    StandardHandleClosed = 203,      // the standard input or output is not open
    PluginParameterMissing = 204,    // no "-plugin" value
    BannerWriteFailed = 208,         // the running banner could not be written
    PluginErrorCodeOutOfRange = 209, // a PluginError code that no exit code can carry
    UpdateWaitTimedOut = 212,        // the update mutex stayed held past the wait
    ParentEnded = 213,               // the process that started the launcher had ended
    PluginCrashed = 232,             // a fault (or an escaping exception) in the plug-in
};

// The library a plug-in name stands for: "Plugin_" in front of a name without a path
// separator that lacks it, then the library suffix appended unless the name ends with
// it or is four characters or shorter. Case-sensitive: "Foo", "Foo.so" and "Plugin_Foo"
// give "Plugin_Foo.so", "/p/Foo" gives "/p/Foo.so", "a/bc" stays.
std::string PluginLibraryName(const std::string& name);
constexpr const char* PluginPrefix = "Plugin_";
constexpr const char* LibrarySuffix = ".so";

// The exit code of a request's result: results above 255 or below 0 (PluginError codes)
// cannot be told apart from others once cut to a byte.
int ExitCodeForResult(int result);
} // namespace LauncherProtocol
