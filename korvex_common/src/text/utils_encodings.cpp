#include "CUtils.h"

#include "platform/CodePages.h"
#include "text/EncodingFailures.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <utf8.h>

namespace
{
constexpr char32_t ReplacementCharacter = 0xFFFD;

bool IsAscii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

// Throws UTF8-CPP's exception on the first fault.
std::wstring Utf8ToUtf16(const std::string& text)
{
    // ASCII (most text the library converts) is its own UTF-16.
    if (IsAscii(text))
        return std::wstring(text.begin(), text.end());
    std::u16string units;
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(units));
    return std::wstring(units.begin(), units.end());
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Wide elements are UTF-16 units, two for a character from U+10000 up. An element from
// U+10000 to U+10FFFF cannot be a unit: it is the whole character, as wide text from a
// 32-bit source holds it (a wide literal, the C library's wide functions, std::filesystem's
// names), and is taken as such. A lone surrogate or a value past U+10FFFF is no character:
// false at the first one, or each replaced by U+FFFD when `replace` is set.
bool Utf16ToUtf8(const std::wstring& text, std::string& utf8, bool replace)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        uint32_t c = static_cast<uint32_t>(text[i]);
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(static_cast<uint32_t>(text[i + 1])))
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
        else if (IsHighSurrogate(c) || IsLowSurrogate(c) || c > 0x10FFFF)
        {
            if (!replace)
                return false;
            c = ReplacementCharacter;
        }
        utf8::unchecked::append(c, std::back_inserter(result));
    }
    utf8.swap(result);
    return true;
}
} // namespace

std::wstring CUtils::StringUTF8ToWstring(const std::string& text)
{
    try
    {
        return Utf8ToUtf16(text);
    }
    catch (const std::exception& e)
    {
        EncodingFailures::Report("StringUTF8ToWstring", e.what());
    }
    return Utf8ToUtf16(ReplaceInvalidUTF8(text));
}

std::string CUtils::WstringToStringUTF8(const std::wstring& text)
{
    std::string utf8;
    if (!Utf16ToUtf8(text, utf8, false))
    {
        EncodingFailures::Report("WstringToStringUTF8", "Invalid UTF-16");
        Utf16ToUtf8(text, utf8, true);
    }
    return utf8;
}

std::string CUtils::ReplaceInvalidUTF8(const std::string& text)
{
    if (IsAscii(text) || utf8::is_valid(text.begin(), text.end()))
        return text;
    std::string valid;
    valid.reserve(text.size() + 2);
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid), ReplacementCharacter);
    return valid;
}

bool CUtils::TryWstringToStringUTF8(const std::wstring& text, std::string& utf8)
{
    return Utf16ToUtf8(text, utf8, false);
}

bool CUtils::TryStringUTF8ToWstring(const std::string& text, std::wstring& wide)
{
    try
    {
        wide = Utf8ToUtf16(text);
        return true;
    }
    catch (const utf8::exception&)
    {
        return false;
    }
}

namespace
{
// What follows "ISO" in a character-set name when the text is ISO 8859-2.
constexpr char Latin2Suffix[] = "8859P2";

// ISO/IEC 8859-2 (Latin-2): bytes up to 0xA0 stand for themselves.
constexpr char16_t Latin2Upper[96] = {
    0x00A0, 0x0104, 0x02D8, 0x0141, 0x00A4, 0x013D, 0x015A, 0x00A7, // 0xA0
    0x00A8, 0x0160, 0x015E, 0x0164, 0x0179, 0x00AD, 0x017D, 0x017B, // 0xA8
    0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7, // 0xB0
    0x00B8, 0x0161, 0x015F, 0x0165, 0x017A, 0x02DD, 0x017E, 0x017C, // 0xB8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, // 0xC0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, // 0xC8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, // 0xD0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, // 0xD8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, // 0xE0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, // 0xE8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, // 0xF0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9, // 0xF8
};

struct Latin2Table
{
    char16_t units[256];
};

constexpr Latin2Table MakeLatin2Table()
{
    Latin2Table table{};
    for (int b = 0; b < 0xA0; ++b)
        table.units[b] = static_cast<char16_t>(b);
    for (int b = 0xA0; b < 0x100; ++b)
        table.units[b] = Latin2Upper[b - 0xA0];
    return table;
}

// The 256-entry byte to UTF-16 table, built at compile time.
constexpr Latin2Table Latin2 = MakeLatin2Table();

std::string Latin2ToUtf8(const char* text)
{
    std::wstring units;
    for (; *text != '\0'; ++text)
        units += static_cast<wchar_t>(Latin2.units[static_cast<unsigned char>(*text)]);
    return CUtils::WstringToStringUTF8(units);
}

// The code page after "MSWIN", read as atoi does; a number no int holds is no code
// page at all (-1 is unknown to the system).
int MswinCodePage(const char* afterMswin)
{
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(afterMswin, &end, 10);
    if (errno == ERANGE || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(number);
}
} // namespace

std::wstring CUtils::StringUserCPToWstring(const std::string& text)
{
    if (text.c_str()[0] == '\0')
        return {};
    const std::unique_ptr<wchar_t[]> wide = CodePages::MultiByteToWide(CodePages::AnsiCodePage, text.c_str());
    return wide ? std::wstring(wide.get()) : std::wstring();
}

std::string CUtils::WstringToStringUserCP(const std::wstring& text)
{
    if (text.c_str()[0] == L'\0')
        return {};
    const std::unique_ptr<char[]> narrow = CodePages::WideToMultiByte(CodePages::AnsiCodePage, text.c_str());
    return narrow ? std::string(narrow.get()) : std::string();
}

// A null name counts as a name that says nothing: the user's code page.
std::string CUtils::ConvertToUTF8(const std::string& text, const char* characterSet)
{
    const char* name = characterSet ? characterSet : "";
    int codePage = static_cast<int>(CodePages::AnsiCodePage);
    if (const char* iso = std::strstr(name, "ISO"))
    {
        if (std::strcmp(iso + 3, Latin2Suffix) == 0)
            return Latin2ToUtf8(text.c_str());
    }
    else if (const char* mswin = std::strstr(name, "MSWIN"))
        codePage = MswinCodePage(mswin + 5);

    const std::unique_ptr<wchar_t[]> wide =
        CodePages::MultiByteToWide(static_cast<unsigned int>(codePage), text.c_str());
    if (!wide)
        return text;
    const std::unique_ptr<char[]> utf8 = CodePages::WideToMultiByte(CodePages::Utf8CodePage, wide.get());
    if (!utf8)
        return text;
    return utf8.get();
}
