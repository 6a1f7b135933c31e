#pragma once
// The checks of the launcher-options fuzz target, shared with the regression test that
// replays its findings. The input is Cradlerun's arguments after its name, cut at NUL bytes.
//
// Any arguments are read without harm; the plug-in path and root the plug-in manager gives
// (the first two arguments of the input here) come back from the manager's arguments
// ("-plugin" PATH "-root" ROOT) as they went, whatever they hold, options' names included.

#include "Addon/LauncherProtocol.h"
#include "LauncherOptions.h"

#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string CheckLauncherOptionsInput(const std::string& input)
{
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start <= input.size())
    {
        const size_t end = std::min(input.find('\0', start), input.size());
        arguments.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    Launcher::ParseOptions(arguments);
    arguments.resize(2);
    const Launcher::Options options = Launcher::ParseOptions(
        {LauncherProtocol::PluginOption, arguments[0], LauncherProtocol::RootOption, arguments[1]});
    if (options.plugin != arguments[0] || options.root != arguments[1])
        return "the manager's plug-in path or root came back different";
    if (options.input != LauncherProtocol::StandardInput || options.updateWaitMs != LauncherProtocol::UpdateWaitMs)
        return "a value of the manager's arguments set another option";
    return "";
}
} // namespace KorvexFuzz
