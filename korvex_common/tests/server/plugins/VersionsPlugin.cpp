// A plug-in described by its build: PLUGIN_MAJOR/MINOR/BUILD give PluginVersion (none
// without PLUGIN_MAJOR), PLUGIN_REVISION gives PluginRevision, PLUGIN_VERSION_FAULT makes
// PluginVersion fault after writing the major number, PLUGIN_NO_ENTRY leaves the entry out,
// PLUGIN_LOAD_CRASH and PLUGIN_LOAD_HANG make loading the library fault or never end,
// PLUGIN_LOAD_PRINT makes it print while it loads, PLUGIN_LOAD_MARKER makes it create the
// file named by the environment's KORVEX_TEST_LOAD_MARKER when it is loaded.
// Its answer is {"major":N}.

#include "PluginAnswer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{
std::string g_answer;

#if defined(PLUGIN_LOAD_CRASH) || defined(PLUGIN_LOAD_HANG) || defined(PLUGIN_LOAD_PRINT) || defined(PLUGIN_LOAD_MARKER)
struct OnLoad
{
    OnLoad()
    {
#if defined(PLUGIN_LOAD_CRASH)
        TestPlugin::Fault();
#elif defined(PLUGIN_LOAD_HANG)
        ::sleep(600);
#elif defined(PLUGIN_LOAD_MARKER)
        if (const char* marker = std::getenv("KORVEX_TEST_LOAD_MARKER"))
            std::fclose(std::fopen(marker, "w"));
#else
        std::fputs("loading\n", stdout);
        std::fflush(stdout);
#endif
    }
} g_onLoad;
#endif
} // namespace

#ifndef PLUGIN_NO_ENTRY
TEST_PLUGIN_EXPORT int ExecutePlugin(const char* input, char* output, size_t outputSize)
{
#ifdef PLUGIN_MAJOR
    const int major = PLUGIN_MAJOR;
#else
    const int major = 0;
#endif
    return input != nullptr ? TestPlugin::Answer(g_answer, "{\"major\":" + std::to_string(major) + "}")
                            : TestPlugin::Copy(g_answer, output, outputSize);
}
#endif

#ifdef PLUGIN_MAJOR
TEST_PLUGIN_EXPORT void PluginVersion(int32_t* major, int32_t* minor, int32_t* build)
{
    *major = PLUGIN_MAJOR;
#ifdef PLUGIN_VERSION_FAULT
    TestPlugin::Fault();
#endif
    *minor = PLUGIN_MINOR;
    *build = PLUGIN_BUILD;
}
#endif

#ifdef PLUGIN_REVISION
TEST_PLUGIN_EXPORT const char* PluginRevision()
{
    return PLUGIN_REVISION;
}
#endif
