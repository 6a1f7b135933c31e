#include "Launcher.h"

#include "Addon/LauncherProtocol.h"
#include "AnswerText.h"
#include "CUtils.h"
#include "LauncherOptions.h"
#include "PluginCall.h"
#include "RequestReader.h"
#include "platform/CrashGuard.h"
#include "platform/InputChannel.h"
#include "platform/NamedMutex.h"
#include "platform/ParentChannel.h"
#include "platform/PluginLibrary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Launcher
{
namespace
{
using namespace LauncherProtocol;

// Waits while the plug-in manager replaces plug-in files. A lock file that does not
// exist means no update was ever made here; nothing is created. True to go on.
bool WaitForPendingUpdate(const Options& options)
{
    NamedMutex update(UpdateMutexName, options.root, NamedMutex::OpenMode::OpenExisting);
    if (!update.IsValid())
        return true;
    // Held only for the moment of the check, never while the plug-in runs.
    return update.Lock(options.updateWaitMs);
}

// A file that fails to read part-way ends the launcher with the read's error, as one that
// does not open does: its requests are not all there.
int ServeRequests(InputChannel& input, ExecutePluginFunction entry, const std::string& path)
{
    return ReadRequests([&input](char* buffer, size_t size) { return input.Read(buffer, size); },
                        [entry](const char* request) { return ProcessRequest(request, entry); },
                        [&path](int error)
                        { return ReportStartupFailure("Failed to read input file: " + path, error); });
}

int Serve(const Options& options, ExecutePluginFunction entry)
{
    if (options.input == StandardInput)
    {
        if (ParentChannel::WriteToParent({Separator, RunningBanner, Terminator}) != 0)
            return BannerWriteFailed;
        InputChannel input;
        return ServeRequests(input, entry, options.input);
    }
    if (!options.input.empty() && (options.input[0] == '{' || options.input[0] == '['))
        return ProcessRequest(options.input.c_str(), entry);
    InputChannel input;
    if (const int error = input.OpenFile(options.input))
        return ReportStartupFailure("Faliled to open input file: " + options.input, error);
    return ServeRequests(input, entry, options.input);
}
} // namespace

int ProcessRequest(const char* request, ExecutePluginFunction entry)
{
    std::string answer;
    const int result = PluginCall::CallPluginGuarded(entry, request, answer);
    if (answer.empty() && result != 0)
        return result;
    const int written =
        ParentChannel::WriteToParent({Separator, answer, result == 0 ? Terminator : std::string_view()});
    return result == 0 && written != 0 ? written : result;
}

int ReportStartupFailure(const std::string& message, int code)
{
    static_cast<void>(ParentChannel::WriteToParent({AnswerText::StartupFailure(message, code), Terminator}));
    return code;
}

int Run(int argc, char** argv)
{
    // Checked first: a closed descriptor would be handed to the next file we open.
    if (!ParentChannel::StandardHandlesOpen())
        return StandardHandleClosed;
    ParentChannel::IgnoreBrokenPipe();
    if (!ParentChannel::EndWithParent())
        return ParentEnded;
    const Options options =
        ParseOptions(std::vector<std::string>(argv + std::min(argc, 1), argv + std::max(argc, 1)));
    if (options.plugin.empty())
    {
        ReportStartupFailure("Missing -plugin startup parameter", errno);
        return PluginParameterMissing;
    }
    const std::string libraryName = PluginLibraryName(options.plugin);
    if (!WaitForPendingUpdate(options))
        return UpdateWaitTimedOut;

    PluginLibrary library;
    if (const int failure = library.Load(libraryName))
    {
        std::fprintf(stderr, "%s\n", library.GetLoadError().c_str());
        return ReportStartupFailure("Failed to load library " + libraryName, failure);
    }
    const auto entry = reinterpret_cast<ExecutePluginFunction>(library.Find(EntryName));
    if (entry == nullptr)
        return ReportStartupFailure("Plugin library " + libraryName + " doesn't contain entry function",
                                    EntryMissing);

    CrashGuard::Install();
    const int result = Serve(options, entry);
    if (result == PluginCrashed)
    {
        // The crashed plug-in's code (its unloading, its static objects) is not run again.
        std::fflush(stdout);
        std::_Exit(PluginCrashed);
    }
    return ExitCodeForResult(result);
}
} // namespace Launcher
