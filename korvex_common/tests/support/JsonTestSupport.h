#pragma once
// JSON texts in tests: cases are written as JSON text and results compared as values.

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

namespace KorvexTest
{
// The value of a JSON text; a text that does not parse fails the running test.
Json::Value ParseJson(const std::string& text);
// One-line text of a value (members in the JSON library's order), for messages and
// comparisons with an expected text.
std::string JsonText(const Json::Value& value);
// Equal values where numbers count by value (a written 10.0 matches a parsed 10); the
// failure message shows both texts.
::testing::AssertionResult JsonEquivalent(const Json::Value& actual, const Json::Value& expected);

// What a record writes into a fresh JSON object.
template <typename Record> Json::Value Written(const Record& record)
{
    Json::Value target(Json::objectValue);
    record.ToJson(target);
    return target;
}
} // namespace KorvexTest
