#pragma once
// JSON texts in tests: cases are written as JSON text and results compared as values.

#include <json/value.h>

#include <string>

namespace KorvexTest
{
// The value of a JSON text; a text that does not parse fails the running test.
Json::Value ParseJson(const std::string& text);
// One-line text of a value (members in the JSON library's order), for messages and
// comparisons with an expected text.
std::string JsonText(const Json::Value& value);
} // namespace KorvexTest
