// Writes through a null pointer on every request.

#include "PluginAnswer.h"

TEST_PLUGIN_EXPORT int ExecutePlugin(const char* /*input*/, char* /*output*/, size_t /*outputSize*/)
{
    TestPlugin::Fault();
    return 0;
}
