#pragma once
// Text across the flat interface: the host's UTF-16 (char16_t) text in, system strings
// (BSTR) out, and the JSON texts exchanged with host callbacks. Library wide strings
// already hold UTF-16 units, so conversions copy units.

#include <json/value.h>

#include <string>

namespace FlatInterface
{
// The host's NUL-terminated text as a wide string; null is thrown as a null pointer
// and text that is not valid UTF-16 (a lone surrogate) as "Invalid UTF-16 <what>".
std::wstring WideFromHost(const char16_t* text, const char* what);
std::string Utf8FromHost(const char16_t* text, const char* what);
// The host's narrow text (null: thrown as above).
std::string NarrowFromHost(const char* text, const char* what);

// A new system string (SysAllocStringLen); throws std::bad_alloc when none can be had.
char16_t* ToSystemString(const std::wstring& text);
char16_t* Utf8ToSystemString(const std::string& text);

// Null becomes "{}\n"; any other value its compact JSON text and a line feed. A value
// holding a NaN or an infinity, which no JSON text holds, throws KXException "JSON cannot
// hold the number ...".
char16_t* JsonToHostString(const Json::Value& value);
// Parses the host's text (comments allowed) into target; on failure target is cleared
// and the answer is false. Text that is not UTF-16 (a lone surrogate, written directly or
// as a JSON escape) is also reported to the host's exception callback.
bool ParseHostJson(const char16_t* text, Json::Value& target);
// The same for text the host hands over to be taken, which must be JSON: a null text, text
// that is no JSON ("Invalid JSON text: " and the reader's reason) or not UTF-16 throws
// KXException, target unchanged.
void ReadHostJson(const char16_t* text, Json::Value& target);
} // namespace FlatInterface
