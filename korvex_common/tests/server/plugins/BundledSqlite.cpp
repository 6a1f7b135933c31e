// A library of the system's name "libsqlite3.so.0" that a plug-in brings beside it
// (SqlitePlugin.cpp): its version call alone, answering "bundled BUNDLED_VERSION".

#include "PluginAnswer.h"

#include <sqlite3.h>

#define KORVEX_TEXT(x) #x
#define KORVEX_VERSION_TEXT(x) KORVEX_TEXT(x)

TEST_PLUGIN_EXPORT const char* sqlite3_libversion(void)
{
    return "bundled " KORVEX_VERSION_TEXT(BUNDLED_VERSION);
}
