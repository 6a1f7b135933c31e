/*
 * Maps plug-in names to library file names and request results to exit codes, without shared
 * state.
 */
#include "Addon/LauncherProtocol.h"

#include <cstring>

namespace LauncherProtocol
{
namespace
{
bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    // The size test comes first: with a shorter text the subtraction would wrap and compare would
    // throw.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}
} // namespace

std::string PluginLibraryName(const std::string& name)
{
    std::string library = name;
    if (library.find_first_of("/\\") == std::string::npos && !StartsWith(library, PluginPrefix))
        library.insert(0, PluginPrefix);
    constexpr size_t ShortNameLength = 4;
    // Measured after the prefix went in: "a" is "Plugin_a" by now and gets the suffix.
    if (library.size() > ShortNameLength && !EndsWith(library, LibrarySuffix))
        library += LibrarySuffix;
    return library;
}

int ExitCodeForResult(int result)
{
    constexpr int LargestExitCode = 255;
    // Cut to a byte, 256 would read as 0, success.
    return result >= 0 && result <= LargestExitCode ? result : PluginErrorCodeOutOfRange;
}
} // namespace LauncherProtocol
