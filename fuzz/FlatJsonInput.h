#pragma once
// The checks of the flat interface's JSON fuzz target, shared with the regression test that
// replays its findings. A managed host hands JSON as UTF-16 text: the user data of an
// element (KorvexUserData_FromJson) and the answers of its handler callbacks (selection,
// pens, attributes, read by FlatInterface::ParseHostJson). No exception may cross the
// exports, user data written back as JSON must read back to the same text, and a value the
// library hands to a host must parse back to the same value.
//
// Input: UTF-16LE code units (an odd last byte is dropped); the text ends at the first zero.

#include "DLLExport/CommonExports.h"
#include "DLLExport/FlatUserData.h"
#include "DLLExport/HostText.h"
#include "FuzzSupport.h"
#include "platform/SystemStrings.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace KorvexFuzz
{
// The text of a system string the library made, then freed; "(null)" for none.
inline std::u16string TakeHostString(char16_t* text)
{
    if (text == nullptr)
        return u"(null)";
    std::u16string copy(text);
    SysFreeString(text);
    return copy;
}

// User data read from the text and written back: that JSON must read to the same JSON.
inline std::string CheckUserDataRoundTrip(const char16_t* text)
{
    KorvexUserData* first = KorvexUserData_Create();
    KorvexUserData_FromJson(first, text);
    const std::u16string written = TakeHostString(KorvexUserData_ToJson(first));
    KorvexUserData_Delete(first);
    if (written == u"(null)")
        return "";
    KorvexUserData* second = KorvexUserData_Create();
    KorvexUserData_FromJson(second, written.c_str());
    const std::u16string rewritten = TakeHostString(KorvexUserData_ToJson(second));
    KorvexUserData_Delete(second);
    return rewritten == written ? "" : "user data written as JSON reads back different";
}

inline std::string CheckHostJson(const char16_t* text)
{
    Json::Value value;
    if (!FlatInterface::ParseHostJson(text, value))
        return value.isNull() ? "" : "a refused text left a value";
    char16_t* written = FlatInterface::JsonToHostString(value);
    Json::Value reread;
    const bool parsed = FlatInterface::ParseHostJson(written, reread);
    SysFreeString(written);
    if (!parsed)
        return "a value written for the host does not parse";
    // A null value goes to the host as an empty object.
    if (!(value.isNull() ? reread == Json::Value(Json::objectValue) : reread == value))
        return "a value written for the host reads back different";
    return "";
}

// "" when the code behaved on the input, else what went wrong. The library's roots must
// point into a scratch folder (a text without a UTF-8 form is logged there).
inline std::string CheckFlatJsonInput(const uint8_t* data, size_t size)
{
    // Reports of refused input go nowhere: a refusal is a documented outcome.
    RegisterExceptionHandler([](const char*, int32_t, const char16_t*) {});
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    const std::string problem = CheckHostJson(text.c_str());
    return problem.empty() ? CheckUserDataRoundTrip(text.c_str()) : problem;
}
} // namespace KorvexFuzz
