// Answers every request with the request itself (also the stand-in host's sample plug-in).

#include "PluginAnswer.h"

#include <cstdint>

namespace
{
std::string g_answer;
}

TEST_PLUGIN_EXPORT int ExecutePlugin(const char* input, char* output, size_t outputSize)
{
    return input != nullptr ? TestPlugin::Answer(g_answer, input) : TestPlugin::Copy(g_answer, output, outputSize);
}

TEST_PLUGIN_EXPORT void PluginVersion(int32_t* major, int32_t* minor, int32_t* build)
{
    *major = 1;
    *minor = 0;
    *build = 0;
}
