#pragma once
// Attribute formatting of the thermal-simulation document, written as text: numbers
// with a decimal comma, exactly as the simulation tool reads them.

#include <cstdint>
#include <string>
#include <string_view>

namespace ThermalXml
{
// Most decimals a number is written with.
constexpr int MaxDecimals = 8;

// The text as an attribute value (markup characters and quotes as entities); ordinary
// texts stay as they are.
std::string EscapeQuotes(std::string_view text);
// ` name="value"`, value escaped.
void AppendStringAttribute(std::string& text, const char* name, std::string_view value);
// ` name="value"`: |value| rounded half up to decimals (0 to MaxDecimals), a comma
// before the fraction, trailing zeros dropped, "-" only when the rounded value is not
// zero. A value that is not finite throws KXException "The thermal XML cannot hold the
// number ... of NAME".
void AppendDecimalAttribute(std::string& text, const char* name, double value, int decimals);
// ` name="value"` for an integer holding decimals implied decimals (0 to MaxDecimals).
void AppendFixedAttribute(std::string& text, const char* name, int64_t value, int decimals);
} // namespace ThermalXml
