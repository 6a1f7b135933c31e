// Writes through a null pointer on every request.

#include "PluginAnswer.h"

namespace
{
volatile int* volatile g_nowhere = nullptr;
}

TEST_PLUGIN_EXPORT int ExecutePlugin(const char* /*input*/, char* /*output*/, size_t /*outputSize*/)
{
    *g_nowhere = 1;
    return 0;
}
