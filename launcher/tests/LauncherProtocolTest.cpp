#include "LauncherProtocol.h"

#include <gtest/gtest.h>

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
