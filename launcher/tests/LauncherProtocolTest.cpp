#include "LauncherOptions.h"
#include "LauncherProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(LauncherProtocolTest, PluginNamesBecomeLibraryNames)
{
    const struct
    {
        const char* name;
        const char* library;
    } cases[] = {
        {"Foo", "Plugin_Foo.so"},
        {"Foo.so", "Plugin_Foo.so"},
        {"Plugin_Foo", "Plugin_Foo.so"},
        {"Plugin_Foo.so", "Plugin_Foo.so"},
        {"Plugin_Foo.SO", "Plugin_Foo.SO.so"}, // the suffix test is case-sensitive
        {"plugin_Foo", "Plugin_plugin_Foo.so"},
        {"/p/Foo", "/p/Foo.so"},
        {"/p/Foo.so", "/p/Foo.so"},
        {"C:\\p\\Foo", "C:\\p\\Foo.so"},
        {"a/bc", "a/bc"}, // four characters: kept
        {"a/bcd", "a/bcd.so"},
        {"X", "Plugin_X.so"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LauncherProtocol::PluginLibraryName(c.name), c.library) << c.name;
}

// Options come in pairs, name then value: a value is never taken for an option's name,
// whatever it holds, and the first value of an option counts.
TEST(LauncherProtocolTest, OptionValuesAreNeverReadAsOptions)
{
    const struct
    {
        std::vector<std::string> arguments;
        const char* plugin;
        const char* root;
        const char* input;
        int wait;
    } cases[] = {
        {{"-plugin", "/p/Foo.so", "-root", "/var/lib"}, "/p/Foo.so", "/var/lib", "stdin", 30000},
        {{"-plugin", "-root", "-root", "/var/lib"}, "-root", "/var/lib", "stdin", 30000},
        {{"-plugin", "-input", "-input", "{}"}, "-input", nullptr, "{}", 30000},
        {{"-plugin", "a", "-plugin", "b", "-update_wait_ms", "250"}, "a", nullptr, "stdin", 250},
        {{"-x", "-plugin", "-plugin", "c"}, "c", nullptr, "stdin", 30000},
        {{"-update_wait_ms", "5abc", "-plugin"}, "", nullptr, "stdin", 30000},
        {{"-update_wait_ms", "-5"}, "", nullptr, "stdin", 30000},
    };
    for (const auto& c : cases)
    {
        const Launcher::Options options = Launcher::ParseOptions(c.arguments);
        SCOPED_TRACE(c.arguments.front());
        EXPECT_EQ(options.plugin, c.plugin);
        if (c.root != nullptr)
        {
            EXPECT_EQ(options.root, c.root);
        }
        EXPECT_EQ(options.input, c.input);
        EXPECT_EQ(options.updateWaitMs, c.wait);
    }
}

TEST(LauncherProtocolTest, ResultsOutsideAByteGetTheirOwnExitCode)
{
    const struct
    {
        int result;
        int exitCode;
    } cases[] = {
        {0, 0},
        {5, 5},
        {255, 255},
        {256, LauncherProtocol::PluginErrorCodeOutOfRange},
        {1000, LauncherProtocol::PluginErrorCodeOutOfRange},
        {-1, LauncherProtocol::PluginErrorCodeOutOfRange},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LauncherProtocol::ExitCodeForResult(c.result), c.exitCode) << c.result;
}
} // namespace
