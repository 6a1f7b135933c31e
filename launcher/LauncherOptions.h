#pragma once
// Cradlerun's options as the plug-in manager gives them: "-plugin" NAME, "-input" VALUE,
// "-root" FOLDER and "-update_wait_ms" N (LauncherProtocol.h), each option name followed by
// its value. A value is never split or joined again and never read as an option name, so
// no value (a plug-in path, a root folder) can carry options of its own.

#include <string>
#include <vector>

namespace Launcher
{
struct Options
{
    std::string plugin;
    std::string input;
    std::string root;
    int updateWaitMs = 0;
};

// The options of the arguments after the program's name, read in pairs from the first:
// the first value of each option counts; a name the launcher does not know is passed by
// with its value; an "-update_wait_ms" that is no number of 0 or more keeps the standard wait.
Options ParseOptions(const std::vector<std::string>& arguments);
} // namespace Launcher
