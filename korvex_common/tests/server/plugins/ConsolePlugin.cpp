// Prints and answers as its request asks: {"print":TEXT} writes TEXT to the standard
// output before the answer {"result":1}; {"answer":TEXT} answers TEXT as it stands;
// {"error_code":N} throws a PluginError, which ends the launcher with N.

#include "PluginAnswer.h"
#include "PluginError.h"

#include <cstdio>
#include <json/reader.h>
#include <json/value.h>
#include <memory>

namespace
{
std::string g_answer;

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
    if (request.isMember("print"))
    {
        std::fputs(request["print"].asCString(), stdout);
        std::fflush(stdout);
    }
    if (request.isMember("answer"))
        return TestPlugin::Answer(g_answer, request["answer"].asString());
    return TestPlugin::Answer(g_answer, "{\"result\":1}");
}
