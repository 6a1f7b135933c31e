// A plug-in that needs "libsqlite3.so.0" by its bare name, for what the loader takes for it:
// built with no search path of its own (the system's library is loaded) or with a library of
// that name beside it (DT_RUNPATH "$ORIGIN", BundledSqlite.cpp). SQLITE_PLUGIN_VERSION N gives
// PluginVersion N.0.0. Its answer is {"major":N,"sqlite":VERSION,"sqlite_file":PATH}: the
// version text of the library it got and the file that library was loaded from.

#include "PluginAnswer.h"

#include <cstdint>
#include <dlfcn.h>
#include <sqlite3.h>
#include <string>

namespace
{
std::string g_answer;

// The text as a JSON string (version texts and paths of the tests hold no control characters).
std::string Quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return quoted + "\"";
}
} // namespace

TEST_PLUGIN_EXPORT int ExecutePlugin(const char* input, char* output, size_t outputSize)
{
    if (input == nullptr)
        return TestPlugin::Copy(g_answer, output, outputSize);
    Dl_info info = {};
    const std::string file =
        ::dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &info) != 0 && info.dli_fname != nullptr
            ? info.dli_fname
            : "";
    return TestPlugin::Answer(g_answer, "{\"major\":" + std::to_string(SQLITE_PLUGIN_VERSION) +
                                            ",\"sqlite\":" + Quoted(sqlite3_libversion()) +
                                            ",\"sqlite_file\":" + Quoted(file) + "}");
}

TEST_PLUGIN_EXPORT void PluginVersion(int32_t* major, int32_t* minor, int32_t* build)
{
    *major = SQLITE_PLUGIN_VERSION;
    *minor = 0;
    *build = 0;
}
