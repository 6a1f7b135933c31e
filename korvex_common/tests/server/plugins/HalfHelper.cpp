// The helper library of the two-file plug-in (HalfPlugin.cpp): HELPER_VERSION 1 or 2;
// version 2 also has helper_v2_only.

#include "PluginAnswer.h"

TEST_PLUGIN_EXPORT int helper_version()
{
    return HELPER_VERSION;
}

#if HELPER_VERSION >= 2
TEST_PLUGIN_EXPORT int helper_v2_only()
{
    return 2;
}
#endif
