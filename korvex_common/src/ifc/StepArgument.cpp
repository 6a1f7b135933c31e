#include "ifc/StepArgument.h"

#include "CUtils.h"

#include <cstdio>
#include <utf8.h>

namespace
{
bool IsPlainNarrow(const std::string& text)
{
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte > 126 || c == '\'' || c == '\\')
            return false;
    }
    return true;
}

// Narrow text as UTF-16 units: UTF-8 when it is valid UTF-8, else one unit per byte.
std::wstring WidenNarrow(const std::string& text)
{
    if (utf8::is_valid(text.begin(), text.end()))
        return CUtils::StringUTF8ToWstring(text);
    std::wstring wide;
    wide.reserve(text.size());
    for (const char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}

int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// The value of count hexadecimal digits at from, or -1 when one is no digit or the text
// ends first.
int64_t HexAt(const std::wstring& text, size_t from, size_t count)
{
    if (from + count > text.size())
        return -1;
    int64_t value = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const int digit = HexValue(text[from + i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

void AppendCodePoint(std::wstring& out, uint32_t codePoint)
{
    if (codePoint > 0xFFFF)
    {
        codePoint -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (codePoint >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF)));
        return;
    }
    out.push_back(static_cast<wchar_t>(codePoint));
}

// Decodes the groups of a \X2\ (width 4) or \X4\ (width 8) directive whose groups start
// at from; true and the end of its closing \X0\ in end when the directive is whole.
bool DecodeGroups(const std::wstring& text, size_t from, size_t width, std::wstring& out, size_t& end)
{
    static const std::wstring closing = L"\\X0\\";
    std::wstring decoded;
    size_t at = from;
    while (text.compare(at, closing.size(), closing) != 0)
    {
        const int64_t value = HexAt(text, at, width);
        // Past U+10FFFF no character exists; the directive then stays as written.
        if (value < 0 || value > 0x10FFFF)
            return false;
        AppendCodePoint(decoded, static_cast<uint32_t>(value));
        at += width;
    }
    if (at == from)
        return false;
    out += decoded;
    end = at + closing.size();
    return true;
}

// Replaces every doubled character by one, from left to right.
std::wstring Undouble(const std::wstring& text, wchar_t doubled)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        out.push_back(text[i]);
        if (text[i] == doubled && i + 1 < text.size() && text[i + 1] == doubled)
            ++i;
    }
    return out;
}
} // namespace

StepArgument::StepArgument(StepArgumentType type) : m_type(type) {}

StepArgument::StepArgument(const std::string& text) : m_type(String)
{
    SetNarrowText(text);
}

StepArgument::StepArgument(const char* text) : StepArgument(std::string(text == nullptr ? "" : text)) {}

StepArgument::StepArgument(const std::wstring& text) : m_type(String)
{
    SetStringValue(text);
}

StepArgument::StepArgument(const wchar_t* text) : StepArgument(std::wstring(text == nullptr ? L"" : text)) {}

StepArgument::StepArgument(double value) : m_type(Real), m_realValue(value) {}

StepArgument::StepArgument(int64_t value) : m_type(Integer), m_integerValue(value) {}

StepArgument::StepArgument(bool value) : m_type(Enumeration), m_text(value ? "T" : "F") {}

void StepArgument::SetNarrowText(const std::string& text)
{
    if (IsPlainNarrow(text))
        m_text = text;
    else
        SetStringValue(WidenNarrow(text));
}

void StepArgument::SetStringValue(const std::wstring& text)
{
    m_text = EscapeText(text);
}

std::wstring StepArgument::GetUnescapedStringValue() const
{
    return UnescapeText(m_text);
}

void StepArgument::Reset()
{
    m_type = Unset;
    m_text.clear();
    m_realValue = 0.0;
    m_integerValue = 0;
    m_items.clear();
}

std::string StepArgument::EscapeText(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t unit : text)
    {
        const auto value = static_cast<uint32_t>(unit);
        if (value > 0xFFFF)
        {
            // Wide text holds UTF-16 units; a whole code point is taken as its pair.
            std::wstring pair;
            AppendCodePoint(pair, value > 0x10FFFF ? 0xFFFD : value);
            out += EscapeText(pair);
        }
        else if (value == '\'' || value == '\\')
        {
            out.push_back(static_cast<char>(value));
            out.push_back(static_cast<char>(value));
        }
        else if (value < 32 || value > 126)
        {
            char group[16];
            std::snprintf(group, sizeof group, "\\X2\\%04X\\X0\\", static_cast<unsigned>(value));
            out += group;
        }
        else
        {
            out.push_back(static_cast<char>(value));
        }
    }
    return out;
}

std::wstring StepArgument::UnescapeText(const std::string& text)
{
    const std::wstring wide = CUtils::StringUTF8ToWstring(text);
    std::wstring out;
    out.reserve(wide.size());
    size_t copied = 0;
    size_t at = wide.find(L"\\X");
    while (at != std::wstring::npos)
    {
        out.append(wide, copied, at - copied);
        size_t end = at + 2;
        bool replaced = false;
        if (wide.compare(at, 3, L"\\X\\") == 0)
        {
            const int64_t value = HexAt(wide, at + 3, 2);
            if (value >= 0)
            {
                out.push_back(static_cast<wchar_t>(value));
                end = at + 5;
                replaced = true;
            }
        }
        else if (wide.compare(at, 4, L"\\X2\\") == 0)
        {
            replaced = DecodeGroups(wide, at + 4, 4, out, end);
        }
        else if (wide.compare(at, 4, L"\\X4\\") == 0)
        {
            replaced = DecodeGroups(wide, at + 4, 8, out, end);
        }
        if (!replaced)
        {
            out.append(L"\\X");
            end = at + 2;
        }
        copied = end;
        at = wide.find(L"\\X", end);
    }
    out.append(wide, copied, std::wstring::npos);
    return Undouble(Undouble(out, L'\\'), L'\'');
}
