/*
 * Compares strings without regard to case and tests wide text for ASCII or HTTP-quotable
 * characters, keeping no state; both comparisons share one template.
 */
#include "text/StringUtils.h"

#include <algorithm>
#include <cstdint>
#include <locale>

namespace
{
template <typename Char, typename Unit>
int CompareILowered(const std::basic_string<Char>& a, const std::basic_string<Char>& b)
{
    // Held for the whole loop, since the facet reference is valid only while a locale holds the
    // facet.
    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<Char>>(locale);
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i)
    {
        // In the narrow case a lowered byte 0xE9 counts as -23, before all ASCII: against 'z'
        // (122) the result is -145.
        const int la = static_cast<Unit>(ctype.tolower(a[i]));
        const int lb = static_cast<Unit>(ctype.tolower(b[i]));
        if (la != lb)
            return la - lb;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}
} // namespace

namespace StringUtils
{
int CompareI(const std::string& a, const std::string& b)
{
    return CompareILowered<char, signed char>(a, b);
}

int CompareI(const std::wstring& a, const std::wstring& b)
{
    return CompareILowered<wchar_t, uint16_t>(a, b);
}

bool IsAscii(const std::wstring& text)
{
    // Without the cast, a negative unit would pass where wchar_t is signed. Empty text gives true.
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return static_cast<uint32_t>(c) <= 126; });
}

bool IsHTTPQuoted(wchar_t c)
{
    const uint32_t unit = static_cast<uint32_t>(c);
    if (unit == '\t' || unit == ' ')
        return true;
    return unit >= 33 && unit <= 126 && unit != '"' && unit != '\\';
}

bool IsHTTPQuoted(const std::wstring& text)
{
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return IsHTTPQuoted(c); });
}
} // namespace StringUtils
