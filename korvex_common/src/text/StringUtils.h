#pragma once
// Free string tests and comparisons (the formatting helpers of this namespace live in
// TFormatPackage.h).

#include "KXExport.h"
#include <string>

namespace StringUtils
{
// Case-blind comparison through the global locale's character classes: the difference
// of the first differing lower-cased pair (narrow: signed 8-bit, wide: unsigned 16-bit
// values), else -1 / 1 when the first / second is a prefix of the other, else 0.
KX_EXPORT int CompareI(const std::string& a, const std::string& b);
KX_EXPORT int CompareI(const std::wstring& a, const std::wstring& b);

// True when no unit exceeds 126 (DEL counts as not ASCII).
KX_EXPORT bool IsAscii(const std::wstring& text);

// True when the text may stand in an HTTP quoted string without escapes: TAB, space
// and 33..126 except '"' and '\'.
KX_EXPORT bool IsHTTPQuoted(const std::wstring& text);
KX_EXPORT bool IsHTTPQuoted(wchar_t c);
} // namespace StringUtils
