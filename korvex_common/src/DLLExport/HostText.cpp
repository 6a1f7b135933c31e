#include "DLLExport/HostText.h"

#include "CUtils.h"
#include "DLLExport/ExportGuard.h"
#include "Exceptions.h"
#include "json/JsonUtils.h"
#include "platform/SystemStrings.h"

#include <utf8.h>

#include <cstdint>
#include <new>

namespace FlatInterface
{
namespace
{
bool IsHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
} // namespace

std::wstring WideFromHost(const char16_t* text, const char* what)
{
    if (text == nullptr)
        ThrowNull(what);
    std::wstring wide;
    for (const char16_t* unit = text; *unit != u'\0'; ++unit)
    {
        // A managed string may hold a lone surrogate; no UTF-8 form holds it, so nothing
        // the library stores or writes could keep it.
        const bool paired = IsHighSurrogate(*unit) && IsLowSurrogate(unit[1]);
        if (IsLowSurrogate(*unit) || (IsHighSurrogate(*unit) && !paired))
            throw KXException(std::string("Invalid UTF-16 ") + what);
        wide += static_cast<wchar_t>(*unit);
        if (paired)
            wide += static_cast<wchar_t>(*++unit);
    }
    return wide;
}

std::string Utf8FromHost(const char16_t* text, const char* what)
{
    return CUtils::WstringToStringUTF8(WideFromHost(text, what));
}

std::string NarrowFromHost(const char* text, const char* what)
{
    if (text == nullptr)
        ThrowNull(what);
    return text;
}

BSTR ToSystemString(const std::wstring& text)
{
    if (text.size() > UINT32_MAX / sizeof(char16_t))
        throw std::bad_alloc();
    BSTR result = SysAllocStringLen(nullptr, static_cast<uint32_t>(text.size()));
    if (result == nullptr)
        throw std::bad_alloc();
    for (size_t i = 0; i < text.size(); ++i)
        result[i] = static_cast<char16_t>(text[i]);
    return result;
}

BSTR Utf8ToSystemString(const std::string& text)
{
    return ToSystemString(CUtils::StringUTF8ToWstring(text));
}

BSTR JsonToHostString(const Json::Value& value)
{
    if (value.isNull())
        return ToSystemString(L"{}\n");
    // The library's compact writer: a NaN or an infinity, which the JSON library would write
    // as null (read back as 0) or as 1e+9999 (read back by no one), is refused.
    std::string text;
    JsonUtils::WriteCompact(value, text);
    text += '\n';
    return Utf8ToSystemString(text);
}

namespace
{
bool IsUtf8(const char* begin, const char* end)
{
    return utf8::is_valid(begin, end);
}

// Whether every text of the value (member names too) is Unicode: an escape such as
// "\udc00" names a lone surrogate, which the JSON reader keeps as bytes no UTF-8 text holds.
bool HoldsOnlyUnicode(const Json::Value& value)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (value.isString())
        return !value.getString(&begin, &end) || IsUtf8(begin, end);
    if (value.isArray())
    {
        for (const Json::Value& item : value)
            if (!HoldsOnlyUnicode(item))
                return false;
    }
    else if (value.isObject())
    {
        for (auto item = value.begin(); item != value.end(); ++item)
        {
            const char* nameEnd = nullptr;
            const char* name = item.memberName(&nameEnd);
            if (!IsUtf8(name, nameEnd) || !HoldsOnlyUnicode(*item))
                return false;
        }
    }
    return true;
}

// The JSON reader's messages ("* Line 1, Column 2\n  Missing '}' ...\n") on one line.
std::string OneLine(const std::string& messages)
{
    std::string line;
    for (const std::string& part : CUtils::Split(messages, '\n', true, true))
    {
        const std::string text = part.compare(0, 2, "* ") == 0 ? part.substr(2) : part;
        line += (line.empty() ? "" : ": ") + text;
    }
    return line;
}
} // namespace

void ReadHostJson(const char16_t* text, Json::Value& target)
{
    Json::Value parsed;
    std::string errors;
    if (!JsonUtils::Parse(Utf8FromHost(text, "JSON text"), parsed, &errors))
        throw KXException("Invalid JSON text: " + OneLine(errors));
    if (!HoldsOnlyUnicode(parsed))
        throw KXException("Invalid UTF-16 JSON text");
    target.swap(parsed);
}

bool ParseHostJson(const char16_t* text, Json::Value& target)
{
    try
    {
        // Text that is not UTF-16, written directly or as an escape, is refused and
        // reported; text that is no JSON is only refused.
        if (text != nullptr && JsonUtils::Parse(Utf8FromHost(text, "JSON text"), target))
        {
            if (HoldsOnlyUnicode(target))
                return true;
            throw KXException("Invalid UTF-16 JSON text");
        }
    }
    catch (const KXException&)
    {
        ReportCurrentException();
    }
    target = Json::Value(); // clear() refuses a value that is no array or object
    return false;
}
} // namespace FlatInterface
