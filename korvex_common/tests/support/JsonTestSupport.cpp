/*
 * Parses, prints and compares JSON values for tests. JsonEquivalent walks both values in step
 * through the recursive Equivalent and, on a mismatch, prints both with JsonText.
 */
#include "JsonTestSupport.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace KorvexTest
{
Json::Value ParseJson(const std::string& text)
{
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
    return value;
}

namespace
{
bool Equivalent(const Json::Value& a, const Json::Value& b)
{
    // Numbers meet as doubles, so an integer 10 equals 10.0 although their types differ; true does
    // not equal 1.
    if (a.isNumeric() && b.isNumeric() && !a.isBool() && !b.isBool())
        return a.asDouble() == b.asDouble();
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.isArray())
    {
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            if (!Equivalent(a[i], b[i]))
                return false;
        return true;
    }
    if (a.isObject())
    {
        // The sizes already match, so finding each of a's members in b also rules out extra
        // members in b.
        for (const std::string& name : a.getMemberNames())
            if (!b.isMember(name) || !Equivalent(a[name], b[name]))
                return false;
        return true;
    }
    return a == b;
}
} // namespace

::testing::AssertionResult JsonEquivalent(const Json::Value& actual, const Json::Value& expected)
{
    if (Equivalent(actual, expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "actual   " << JsonText(actual) << "\nexpected " << JsonText(expected);
}

std::string JsonText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation puts the text on one line; emitUTF8 keeps accented letters readable
    // instead of escaped.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}
} // namespace KorvexTest
