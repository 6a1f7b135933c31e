// Prints and answers as its request asks: {"print":TEXT} writes TEXT to the standard
// output before the answer {"result":1}; {"answer":TEXT} answers TEXT as it stands;
// {"error_code":N} throws a PluginError, which ends the launcher with N; {"print_bytes":N}
// prints N bytes; {"fork":true} first starts a child that sleeps until it is ended;
// {"hang":true} never returns, and with {"mark":PATH} it first creates that file, so that
// a test sees the call under way. {"trace":PATH,"id":ID} appends "start ID PID" and, once
// the call is done, "end ID PID" to that file, and answers {"calls":N}, the calls this
// launcher has served; {"wait_for":PATH} makes the call wait until that file exists.
// {"open_beside":NAME} opens the library of that name beside this plug-in's own by its path
// (dlopen) and answers {"opened":true} or {"opened":false}.

#include "Addon/PluginError.h"
#include "PluginAnswer.h"

#include <algorithm>
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <json/reader.h>
#include <json/value.h>
#include <memory>

namespace
{
std::string g_answer;
int g_calls = 0;

void Trace(const Json::Value& request, const char* event)
{
    if (std::FILE* trace = std::fopen(request["trace"].asCString(), "a"))
    {
        std::fprintf(trace, "%s %s %d\n", event, request["id"].asCString(), static_cast<int>(getpid()));
        std::fclose(trace);
    }
}

Json::Value Parse(const char* text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    const std::string input = text;
    reader->parse(input.data(), input.data() + input.size(), &value, &errors);
    return value;
}
} // namespace

TEST_PLUGIN_EXPORT int ExecutePlugin(const char* input, char* output, size_t outputSize)
{
    if (input == nullptr)
        return TestPlugin::Copy(g_answer, output, outputSize);
    const Json::Value request = Parse(input);
    if (!request.isObject())
        return TestPlugin::Answer(g_answer, "{\"result\":0}");
    if (request.isMember("error_code"))
        throw PluginError(request["error_code"].asInt(), "failed as asked");
    if (request.isMember("print_bytes"))
    {
        const std::string block(65536, 'x');
        for (long left = request["print_bytes"].asInt64(); left > 0; left -= static_cast<long>(block.size()))
            std::fwrite(block.data(), 1, std::min<size_t>(block.size(), static_cast<size_t>(left)), stdout);
        std::fflush(stdout);
    }
    if (request["fork"].asBool() && fork() == 0)
    {
        for (;;)
            pause();
    }
    if (request["hang"].asBool())
    {
        if (request.isMember("mark"))
        {
            if (std::FILE* mark = std::fopen(request["mark"].asCString(), "w"))
                std::fclose(mark);
        }
        for (;;)
            pause();
    }
    if (request.isMember("print"))
    {
        std::fputs(request["print"].asCString(), stdout);
        std::fflush(stdout);
    }
    if (request.isMember("trace"))
    {
        ++g_calls;
        Trace(request, "start");
        while (request.isMember("wait_for") && access(request["wait_for"].asCString(), F_OK) != 0)
            usleep(10000);
        Trace(request, "end");
        return TestPlugin::Answer(g_answer, "{\"calls\":" + std::to_string(g_calls) + "}");
    }
    if (request.isMember("answer"))
        return TestPlugin::Answer(g_answer, request["answer"].asString());
    if (request.isMember("open_beside"))
    {
        Dl_info own = {};
        std::string path = dladdr(reinterpret_cast<void*>(&ExecutePlugin), &own) != 0 ? own.dli_fname : "";
        path = path.substr(0, path.rfind('/') + 1) + request["open_beside"].asString();
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr)
            dlclose(library);
        return TestPlugin::Answer(g_answer, library != nullptr ? "{\"opened\":true}" : "{\"opened\":false}");
    }
    return TestPlugin::Answer(g_answer, "{\"result\":1}");
}
