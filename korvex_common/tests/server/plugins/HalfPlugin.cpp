// A plug-in in two files: its library and the helper library it is linked with
// ("libhalfhelper.so", found beside it). HALF_VERSION 1 or 2 gives PluginVersion
// HALF_VERSION.0.0; version 2 needs a function only the helper of version 2 has, so that
// version 2 beside the helper of version 1 does not load. Its answer is
// {"major":HALF_VERSION,"helper":N} with the helper's own version; a request holding
// "error_code" ends the launcher with that code (40: the plug-in is not up to date).

#include "Addon/PluginError.h"
#include "PluginAnswer.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int helper_version();
#if HALF_VERSION >= 2
extern "C" int helper_v2_only();
#endif

namespace
{
std::string g_answer;
}

TEST_PLUGIN_EXPORT int ExecutePlugin(const char* input, char* output, size_t outputSize)
{
    if (input == nullptr)
        return TestPlugin::Copy(g_answer, output, outputSize);
    if (const char* code = std::strstr(input, "\"error_code\":"))
        throw PluginError(std::atoi(code + std::strlen("\"error_code\":")), "failed as asked");
#if HALF_VERSION >= 2
    helper_v2_only();
#endif
    return TestPlugin::Answer(g_answer, "{\"major\":" + std::to_string(HALF_VERSION) +
                                            ",\"helper\":" + std::to_string(helper_version()) + "}");
}

TEST_PLUGIN_EXPORT void PluginVersion(int32_t* major, int32_t* minor, int32_t* build)
{
    *major = HALF_VERSION;
    *minor = 0;
    *build = 0;
}
