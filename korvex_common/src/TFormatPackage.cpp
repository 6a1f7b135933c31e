/*
 * Turns a message and its typed arguments into one finished text, in UTF-8 or wide characters.
 * Rendering starts with the message in the wanted encoding; Fill then renders the arguments in the
 * same encoding and puts each in place of its numbered placeholder. The log variants take the same
 * path but escape control characters in each argument first. Texts are read through the stored
 * pointers only at this point, so the caller's strings must still exist when a rendering method
 * runs.
 */
#include "TFormatPackage.h"

#include "CUtils.h"
#include "text/CNumbers.h"

#include <cinttypes>
#include <string>
#include <type_traits>
#include <cstdio>

namespace
{
std::string ToUtf8(const std::wstring& s) { return CUtils::WstringToStringUTF8(s); }
std::wstring ToWide(const std::string& s) { return CUtils::StringUTF8ToWstring(s); }

// Makes one wide character of each byte, which is right only for ASCII; multi-byte UTF-8 needs
// ToWide.
std::wstring WidenAscii(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Replaces every occurrence left to right; inserted text is not searched again.
template <typename Str>
void ReplaceAll(Str& text, const Str& what, const Str& with)
{
    // An empty pattern matches at every position without moving pos on, so the loop below would
    // not end.
    if (what.empty())
        return;
    Str out;
    size_t pos = 0;
    // With "a{0}b{0}" and "X", the hits at 1 and 5 append "aX" and "bX", and pos ends at 8, the
    // text's size, where the tail append adds nothing.
    for (size_t hit; (hit = text.find(what, pos)) != Str::npos; pos = hit + what.size())
        out.append(text, pos, hit - pos).append(with);
    out.append(text, pos, Str::npos);
    text.swap(out);
}

// Makes one pass over the whole text per argument, in ascending order. A placeholder without an
// argument stays as written: "{0} {1}" with the single argument 5 gives "5 {1}". An argument
// without a placeholder is dropped.
template <typename Str, typename ArgText>
Str Fill(Str text, const TFormatPackage& package, ArgText argText)
{
    for (int i = 0; i < package.GetArgCount(); ++i)
    {
        char placeholder[16];
        std::snprintf(placeholder, sizeof placeholder, "{%d}", i);
        const std::string p(placeholder);
        ReplaceAll(text, Str(p.begin(), p.end()), argText(package.GetArg(i)));
    }
    return text;
}
} // namespace

std::string TMessage::ToString() const
{
    switch (m_kind)
    {
    // The kind decides the cast, so it must match what the constructor stored. Unlike an argument,
    // a message pointer has no substitute text for null and must not be null.
    case Utf8Ptr: return static_cast<const char*>(m_text);
    case WidePtr: return ToUtf8(static_cast<const wchar_t*>(m_text));
    case Utf8String: return *static_cast<const std::string*>(m_text);
    case WideString: return ToUtf8(*static_cast<const std::wstring*>(m_text));
    default: return "invalid message type";
    }
}

std::wstring TMessage::ToWString() const
{
    switch (m_kind)
    {
    case Utf8Ptr: return ToWide(static_cast<const char*>(m_text));
    case WidePtr: return static_cast<const wchar_t*>(m_text);
    case Utf8String: return ToWide(*static_cast<const std::string*>(m_text));
    case WideString: return *static_cast<const std::wstring*>(m_text);
    default: return L"invalid message type";
    }
}

std::string TFormatArg::ToString() const
{
    switch (m_kind)
    {
    case Signed:
        return std::to_string(m_value.i);
    case Unsigned:
        // Pointers passed as const void* are stored as Unsigned too, so an address prints in
        // decimal.
        return std::to_string(m_value.u);
    case Double:
        // Fixed notation, six decimals.
        return CNumbers::Fixed(m_value.d, 6);
    case Bool:
        return m_value.b ? "true" : "false";
    case Utf8Ptr:
        return m_value.p ? static_cast<const char*>(m_value.p) : "STR_NULLPTR";
    case WidePtr:
        return m_value.p ? ToUtf8(static_cast<const wchar_t*>(m_value.p)) : "WSTR_NULLPTR";
    case Utf8String:
        return m_value.p ? *static_cast<const std::string*>(m_value.p) : "STDSTR_NULLPTR";
    case WideString:
        return m_value.p ? ToUtf8(*static_cast<const std::wstring*>(m_value.p)) : "WSTDSTR_NULLPTR";
    default:
        return "invalid arg type";
    }
}

std::wstring TFormatArg::ToWString() const
{
    switch (m_kind)
    {
    case Signed:
    case Unsigned:
    case Double:
    case Bool:
        return WidenAscii(ToString());
    case Utf8Ptr:
        return m_value.p ? ToWide(static_cast<const char*>(m_value.p)) : L"STR_NULLPTR";
    case WidePtr:
        return m_value.p ? static_cast<const wchar_t*>(m_value.p) : L"WSTR_NULLPTR";
    case Utf8String:
        return m_value.p ? ToWide(*static_cast<const std::string*>(m_value.p)) : L"STDSTR_NULLPTR";
    case WideString:
        // The wide form of a null wide string says WSTR, as the other wide null does.
        return m_value.p ? *static_cast<const std::wstring*>(m_value.p) : L"WSTR_NULLPTR";
    default:
        return L"invalid arg type";
    }
}

std::string TFormatPackage::ToString() const
{
    return Fill(m_message.ToString(), *this, [](const TFormatArg& a) { return a.ToString(); });
}

std::wstring TFormatPackage::ToWString() const
{
    return Fill(m_message.ToWString(), *this, [](const TFormatArg& a) { return a.ToWString(); });
}

namespace
{
// Control characters as escapes ("\n", "\x1b"): one entry stays one line.
template <typename Char> std::basic_string<Char> EscapedControls(const std::basic_string<Char>& text)
{
    std::basic_string<Char> result;
    result.reserve(text.size());
    for (const Char c : text)
    {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character; as unsigned it is 195 and is kept.
        const auto unit = static_cast<std::make_unsigned_t<Char>>(c);
        if (unit >= 0x20 && unit != 0x7F)
        {
            result += c;
            continue;
        }
        const char* named = unit == '\n' ? "\\n" : unit == '\r' ? "\\r" : unit == '\t' ? "\\t" : nullptr;
        // Only values below 0x20 and 0x7F get here, so two hex digits suffice: four characters and
        // the terminator.
        char escape[8];
        if (named == nullptr)
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(unit));
        for (const char* e = named != nullptr ? named : escape; *e != '\0'; ++e)
            result += static_cast<Char>(*e);
    }
    return result;
}
} // namespace

std::string TFormatPackage::ToLogString() const
{
    // Escapes before the insertion; escaping the filled text would also change the message's own
    // line breaks.
    return Fill(m_message.ToString(), *this, [](const TFormatArg& a) { return EscapedControls(a.ToString()); });
}

std::wstring TFormatPackage::ToLogWString() const
{
    return Fill(m_message.ToWString(), *this, [](const TFormatArg& a) { return EscapedControls(a.ToWString()); });
}
