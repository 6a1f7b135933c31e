// The JSON helpers over parsed outside JSON (jsoncpp with its stack limit on): the
// lenient member readers, the strict ones and the point readers.
#include "JsonUtils.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace
{
// Values visited per input, so that a large document stays quick.
constexpr int MaxVisitedValues = 2000;

void ReadHelpers(const Json::Value& value)
{
    static const char* const names[] = {"x", "y", "z", "dx", "dy", "dz", "a", ""};
    for (const char* name : names)
    {
        JsonUtils::GetMemberBoolValue(value, name, false);
        JsonUtils::GetMemberDoubleValue(value, name, 0.0);
        JsonUtils::GetMemberIntValue(value, name, 0);
    }
    if (value.isObject())
    {
        for (const std::string& name : value.getMemberNames())
        {
            JsonUtils::GetMemberBoolValue(value, name, true);
            JsonUtils::GetMemberDoubleValue(value, name, 1.0);
            JsonUtils::GetMemberIntValue(value, name, 1);
        }
    }
    try
    {
        int number = 0;
        double real = 0;
        bool flag = false;
        JsonUtils::ReadMember(value, "a", number);
        JsonUtils::ReadMember(value, "a", real);
        JsonUtils::ReadMember(value, "a", flag);
    }
    catch (const Json::LogicError&)
    {
        // A member the JSON library cannot convert.
    }
    try
    {
        Json::Value dumped;
        JsonUtils::DumpPoint3D(JsonUtils::ReadPoint3D(value), dumped);
        JsonUtils::DumpVector3D(JsonUtils::ReadVector3D(value), dumped);
    }
    catch (const Json::LogicError&)
    {
        // Coordinates that are no numbers, or a value that is no object.
    }
}

void Visit(const Json::Value& value, int& budget)
{
    if (--budget < 0)
        return;
    ReadHelpers(value);
    if (value.isObject() || value.isArray())
    {
        for (const Json::Value& child : value)
            Visit(child, budget);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    try
    {
        if (!reader->parse(text, text + size, &root, nullptr))
            return 0;
    }
    catch (const Json::RuntimeError&)
    {
        return 0; // nested beyond the stack limit
    }
    int budget = MaxVisitedValues;
    Visit(root, budget);
    return 0;
}
