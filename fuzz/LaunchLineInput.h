#pragma once
// The checks of the launch-line fuzz target, shared with the regression test that replays its
// findings. Input fields (cut at the line "--"): a command line as the bridge reads it, then
// the values of a launch (server address, tool, language, settings path, caption, brand,
// token), one a line.
//
// Any line is read into its fields (CEFLaunchLine) without harm. A launch whose values the
// add-on lets onto the line (FindUnbracketableField empty) comes back from the line as the
// bridge gets it (split as a process start splits it, joined again) with every value as it
// was and nothing switched on that was not set.

#include "Addon/CEFLaunchParameters.h"
#include "CUtils.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string CheckLaunchLineInput(const std::string& input)
{
    const std::vector<std::string> fields = SplitFields(input, 2);
    // Any line is read without harm (what it gives is whatever its fields say).
    CEFLaunchParameters::FromCommandLine(fields[0], std::string());

    std::vector<std::string> values;
    size_t start = 0;
    while (start <= fields[1].size() && values.size() < 7)
    {
        const size_t end = std::min(fields[1].find('\n', start), fields[1].size());
        values.push_back(fields[1].substr(start, end - start));
        start = end + 1;
    }
    values.resize(7);
    CEFLaunchParameters launch;
    launch.server = values[0];
    launch.tool = values[1];
    launch.language = values[2];
    launch.config = CUtils::StringUTF8ToWstring(values[3]);
    launch.caption = CUtils::StringUTF8ToWstring(values[4]);
    launch.brand = values[5];
    launch.token = values[6];
    launch.port = 8123;
    if (!launch.FindUnbracketableField().empty())
        return "";
    // The bridge's arguments, as a process start splits the line, joined as it joins them.
    std::string line;
    for (const std::string& argument :
         CUtils::ParseCommandLine(CUtils::WstringToStringUTF8(BuildCEFCommandLine(launch))))
        line += (line.empty() ? "" : " ") + std::string(argument.c_str());
    const CEFLaunchParameters back = CEFLaunchParameters::FromCommandLine(line, launch.token);
    if (back.server != launch.server || back.tool != launch.tool || back.language != launch.language ||
        back.config != launch.config || back.caption != launch.caption || back.brand != launch.brand ||
        back.port != launch.port)
        return "a value the line was let carry came back different";
    if (back.testmode || back.clientdownload || back.favicon || back.remoteDebuggingPort != 0 || back.close)
        return "a value switched on a parameter of its own";
    return "";
}
} // namespace KorvexFuzz
