/*
 * Sets the defaults first, then lets name and value pairs overwrite them through a table of slots
 * pointing into the result, the wait going through a local text that is checked last.
 */
#include "LauncherOptions.h"

#include "Addon/LauncherProtocol.h"
#include "CUtils.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace Launcher
{
namespace
{
// A whole decimal number of 0 to INT_MAX; -1 for anything else.
int WaitOf(const std::string& text)
{
    // strtoll alone would also take leading blanks, a sign or trailing letters ("12x" as 12).
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // An overflow shows only in errno, which a successful strtoll leaves as it was.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0 && value <= std::numeric_limits<int>::max() ? static_cast<int>(value) : -1;
}
} // namespace

Options ParseOptions(const std::vector<std::string>& arguments)
{
    using namespace LauncherProtocol;
    Options options;
    options.input = StandardInput;
    options.root = CUtils::WstringToStringUTF8(CUtils::DefaultSystemProgramDataPath);
    options.updateWaitMs = UpdateWaitMs;
    std::string wait;
    struct Slot
    {
        const char* name;
        std::string* value;
        bool taken;
    } slots[] = {{PluginOption, &options.plugin, false},
                 {InputOption, &options.input, false},
                 {RootOption, &options.root, false},
                 {UpdateWaitOption, &wait, false}};
    // A last name without a value is passed by: of three arguments only the first two are read.
    for (size_t at = 0; at + 1 < arguments.size(); at += 2)
    {
        for (Slot& slot : slots)
        {
            if (slot.taken || arguments[at] != slot.name)
                continue;
            *slot.value = arguments[at + 1];
            slot.taken = true;
        }
    }
    // Without the option the text is still empty, which gives -1 and keeps the default.
    if (WaitOf(wait) >= 0)
        options.updateWaitMs = WaitOf(wait);
    return options;
}
} // namespace Launcher
