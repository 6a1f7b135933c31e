#pragma once
// The checks of the JSON fuzz target, shared with the regression test that replays its
// findings: the JSON helpers over parsed outside JSON (jsoncpp with its stack limit on):
// the lenient member readers, the strict ones and the point readers.

#include "json/JsonUtils.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

namespace KorvexFuzz
{
// Values visited per input, so that a large document stays quick.
constexpr int JsonMaxVisitedValues = 2000;

inline void ReadJsonHelpers(const Json::Value& value)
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

inline void VisitJsonValues(const Json::Value& value, int& budget)
{
    if (--budget < 0)
        return;
    ReadJsonHelpers(value);
    if (value.isObject() || value.isArray())
    {
        for (const Json::Value& child : value)
            VisitJsonValues(child, budget);
    }
}

// "" when the code behaved on the input; what goes wrong here shows as an exception or
// a sanitizer report.
inline std::string CheckJsonInput(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    try
    {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr))
            return "";
    }
    catch (const Json::RuntimeError&)
    {
        return ""; // nested beyond the stack limit
    }
    int budget = JsonMaxVisitedValues;
    VisitJsonValues(root, budget);
    return "";
}
} // namespace KorvexFuzz
