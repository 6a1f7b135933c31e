#include "DLLExport/HostText.h"

#include "CUtils.h"
#include "DLLExport/ExportGuard.h"
#include "Exceptions.h"
#include "JsonUtils.h"
#include "platform/SystemStrings.h"

#include <json/writer.h>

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
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Utf8ToSystemString(Json::writeString(builder, value) + "\n");
}

bool ParseHostJson(const char16_t* text, Json::Value& target)
{
    std::string utf8;
    try
    {
        if (text != nullptr)
            utf8 = Utf8FromHost(text, "JSON text");
    }
    catch (const KXException&)
    {
        // Text that is not UTF-16 is no JSON either.
        text = nullptr;
    }
    if (text != nullptr && JsonUtils::Parse(utf8, target))
        return true;
    target.clear();
    return false;
}
} // namespace FlatInterface
