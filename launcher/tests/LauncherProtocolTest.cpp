#include "Addon/LauncherProtocol.h"
#include "LauncherOptions.h"
#include "RequestReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
// A read that fails part-way ends the requests with its error: those complete before it are
// handed on, the one it cut off is not, and nothing is read after it.
TEST(LauncherProtocolTest, AFailedReadEndsTheRequestsWithItsError)
{
    const struct
    {
        std::vector<std::string> reads; // what each read gives before the failing one
        const char* handed;             // the requests handed on, each with its NUL
    } cases[] = {
        {{}, ""},
        {{std::string("A\0B\0C", 5)}, "A|B|"},
        {{std::string("A\0", 2), "BC"}, "A|"},
        {{std::string(Launcher::ReadBlockSize, 'x')}, ""},
    };
    for (const auto& c : cases)
    {
        size_t next = 0;
        bool readAfterFailure = false;
        std::string handed;
        const int result = Launcher::ReadRequests(
            [&](char* buffer, size_t size) -> long
            {
                readAfterFailure = readAfterFailure || next > c.reads.size();
                if (next == c.reads.size())
                {
                    ++next;
                    return -EIO;
                }
                const std::string& piece = c.reads[next++];
                const size_t count = std::min(size, piece.size());
                std::memcpy(buffer, piece.data(), count);
                return static_cast<long>(count);
            },
            [&](const char* request)
            {
                handed += std::string(request) + "|";
                return 0;
            },
            [](int error) { return 1000 + error; });
        EXPECT_EQ(1000 + EIO, result) << c.handed;
        EXPECT_EQ(c.handed, handed);
        EXPECT_FALSE(readAfterFailure) << c.handed;
    }
}
} // namespace
