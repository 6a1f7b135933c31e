#include "ifc/StepArgument.h"

#include "CUtils.h"
#include "text/HexDigits.h"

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

// The value of count hexadecimal digits at from, or -1 when one is no digit or the text
// ends first.
int64_t HexAt(const std::wstring& text, size_t from, size_t count)
{
    if (from + count > text.size())
        return -1;
    int64_t value = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const int digit = HexDigitValue(text[from + i]);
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

// The upper halves (0xA0 to 0xFF) of ISO 8859 parts 2 to 9 as UTF-16; U+FFFD where a
// part leaves a position empty. Part 1 is the identity.
const uint16_t kUpperHalves[8][96] = {
    {
        0x00A0, 0x0104, 0x02D8, 0x0141, 0x00A4, 0x013D, 0x015A, 0x00A7, 0x00A8, 0x0160, 0x015E, 0x0164,
        0x0179, 0x00AD, 0x017D, 0x017B, 0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7,
        0x00B8, 0x0161, 0x015F, 0x0165, 0x017A, 0x02DD, 0x017E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102,
        0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
        0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170,
        0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
        0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3,
        0x00F4, 0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
    },
    {
        0x00A0, 0x0126, 0x02D8, 0x00A3, 0x00A4, 0xFFFD, 0x0124, 0x00A7, 0x00A8, 0x0130, 0x015E, 0x011E,
        0x0134, 0x00AD, 0xFFFD, 0x017B, 0x00B0, 0x0127, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x0125, 0x00B7,
        0x00B8, 0x0131, 0x015F, 0x011F, 0x0135, 0x00BD, 0xFFFD, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0xFFFD,
        0x00C4, 0x010A, 0x0108, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
        0xFFFD, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x0120, 0x00D6, 0x00D7, 0x011C, 0x00D9, 0x00DA, 0x00DB,
        0x00DC, 0x016C, 0x015C, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0xFFFD, 0x00E4, 0x010B, 0x0109, 0x00E7,
        0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0xFFFD, 0x00F1, 0x00F2, 0x00F3,
        0x00F4, 0x0121, 0x00F6, 0x00F7, 0x011D, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x016D, 0x015D, 0x02D9,
    },
    {
        0x00A0, 0x0104, 0x0138, 0x0156, 0x00A4, 0x0128, 0x013B, 0x00A7, 0x00A8, 0x0160, 0x0112, 0x0122,
        0x0166, 0x00AD, 0x017D, 0x00AF, 0x00B0, 0x0105, 0x02DB, 0x0157, 0x00B4, 0x0129, 0x013C, 0x02C7,
        0x00B8, 0x0161, 0x0113, 0x0123, 0x0167, 0x014A, 0x017E, 0x014B, 0x0100, 0x00C1, 0x00C2, 0x00C3,
        0x00C4, 0x00C5, 0x00C6, 0x012E, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x0116, 0x00CD, 0x00CE, 0x012A,
        0x0110, 0x0145, 0x014C, 0x0136, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x0172, 0x00DA, 0x00DB,
        0x00DC, 0x0168, 0x016A, 0x00DF, 0x0101, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x012F,
        0x010D, 0x00E9, 0x0119, 0x00EB, 0x0117, 0x00ED, 0x00EE, 0x012B, 0x0111, 0x0146, 0x014D, 0x0137,
        0x00F4, 0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x0173, 0x00FA, 0x00FB, 0x00FC, 0x0169, 0x016B, 0x02D9,
    },
    {
        0x00A0, 0x0401, 0x0402, 0x0403, 0x0404, 0x0405, 0x0406, 0x0407, 0x0408, 0x0409, 0x040A, 0x040B,
        0x040C, 0x00AD, 0x040E, 0x040F, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
        0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
        0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
        0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
        0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
        0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, 0x2116, 0x0451, 0x0452, 0x0453,
        0x0454, 0x0455, 0x0456, 0x0457, 0x0458, 0x0459, 0x045A, 0x045B, 0x045C, 0x00A7, 0x045E, 0x045F,
    },
    {
        0x00A0, 0xFFFD, 0xFFFD, 0xFFFD, 0x00A4, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
        0x060C, 0x00AD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
        0xFFFD, 0xFFFD, 0xFFFD, 0x061B, 0xFFFD, 0xFFFD, 0xFFFD, 0x061F, 0xFFFD, 0x0621, 0x0622, 0x0623,
        0x0624, 0x0625, 0x0626, 0x0627, 0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E, 0x062F,
        0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x0636, 0x0637, 0x0638, 0x0639, 0x063A, 0xFFFD,
        0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x0640, 0x0641, 0x0642, 0x0643, 0x0644, 0x0645, 0x0646, 0x0647,
        0x0648, 0x0649, 0x064A, 0x064B, 0x064C, 0x064D, 0x064E, 0x064F, 0x0650, 0x0651, 0x0652, 0xFFFD,
        0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
    },
    {
        0x00A0, 0x2018, 0x2019, 0x00A3, 0x20AC, 0x20AF, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x037A, 0x00AB,
        0x00AC, 0x00AD, 0xFFFD, 0x2015, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x0384, 0x0385, 0x0386, 0x00B7,
        0x0388, 0x0389, 0x038A, 0x00BB, 0x038C, 0x00BD, 0x038E, 0x038F, 0x0390, 0x0391, 0x0392, 0x0393,
        0x0394, 0x0395, 0x0396, 0x0397, 0x0398, 0x0399, 0x039A, 0x039B, 0x039C, 0x039D, 0x039E, 0x039F,
        0x03A0, 0x03A1, 0xFFFD, 0x03A3, 0x03A4, 0x03A5, 0x03A6, 0x03A7, 0x03A8, 0x03A9, 0x03AA, 0x03AB,
        0x03AC, 0x03AD, 0x03AE, 0x03AF, 0x03B0, 0x03B1, 0x03B2, 0x03B3, 0x03B4, 0x03B5, 0x03B6, 0x03B7,
        0x03B8, 0x03B9, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BE, 0x03BF, 0x03C0, 0x03C1, 0x03C2, 0x03C3,
        0x03C4, 0x03C5, 0x03C6, 0x03C7, 0x03C8, 0x03C9, 0x03CA, 0x03CB, 0x03CC, 0x03CD, 0x03CE, 0xFFFD,
    },
    {
        0x00A0, 0xFFFD, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00D7, 0x00AB,
        0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
        0x00B8, 0x00B9, 0x00F7, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
        0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
        0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
        0xFFFD, 0xFFFD, 0xFFFD, 0x2017, 0x05D0, 0x05D1, 0x05D2, 0x05D3, 0x05D4, 0x05D5, 0x05D6, 0x05D7,
        0x05D8, 0x05D9, 0x05DA, 0x05DB, 0x05DC, 0x05DD, 0x05DE, 0x05DF, 0x05E0, 0x05E1, 0x05E2, 0x05E3,
        0x05E4, 0x05E5, 0x05E6, 0x05E7, 0x05E8, 0x05E9, 0x05EA, 0xFFFD, 0xFFFD, 0x200E, 0x200F, 0xFFFD,
    },
    {
        0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB,
        0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
        0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3,
        0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
        0x011E, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB,
        0x00DC, 0x0130, 0x015E, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
        0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x011F, 0x00F1, 0x00F2, 0x00F3,
        0x00F4, 0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0131, 0x015F, 0x00FF,
    },
};

// Parts of ISO 8859 that \P?\ can choose (A to I).
constexpr int kAlphabetCount = 9;

// The character \S\ makes of c (the code c + 128) in the chosen part of ISO 8859 (0 for
// part 1), or 0 when c is no character \S\ takes.
wchar_t UpperHalfCharacter(wchar_t c, int alphabet)
{
    if (c < 0x20 || c > 0x7E)
        return 0;
    const unsigned code = static_cast<unsigned>(c) + 0x80;
    if (alphabet == 0)
        return static_cast<wchar_t>(code);
    return static_cast<wchar_t>(kUpperHalves[alphabet - 1][code - 0xA0]);
}

// Decodes the directive whose backslash stands at at: true, with the characters it stands
// for added to out and end just behind it, when it is whole. A \P?\ directive adds
// nothing and chooses the alphabet of the \S\ directives after it.
bool DecodeDirective(const std::wstring& text, size_t at, std::wstring& out, int& alphabet, size_t& end)
{
    const size_t left = text.size() - at;
    if (left >= 2 && text[at + 1] == L'\\')
    {
        out.push_back(L'\\');
        end = at + 2;
        return true;
    }
    if (left >= 4 && text.compare(at, 3, L"\\S\\") == 0)
    {
        const wchar_t decoded = UpperHalfCharacter(text[at + 3], alphabet);
        if (decoded == 0)
            return false;
        out.push_back(decoded);
        end = at + 4;
        return true;
    }
    if (left >= 4 && text[at + 1] == L'P' && text[at + 3] == L'\\' && text[at + 2] >= L'A' &&
        text[at + 2] < L'A' + kAlphabetCount)
    {
        alphabet = text[at + 2] - L'A';
        end = at + 4;
        return true;
    }
    if (text.compare(at, 3, L"\\X\\") == 0)
    {
        const int64_t value = HexAt(text, at + 3, 2);
        if (value < 0)
            return false;
        out.push_back(static_cast<wchar_t>(value));
        end = at + 5;
        return true;
    }
    if (text.compare(at, 4, L"\\X2\\") == 0)
        return DecodeGroups(text, at + 4, 4, out, end);
    if (text.compare(at, 4, L"\\X4\\") == 0)
        return DecodeGroups(text, at + 4, 8, out, end);
    return false;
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

namespace
{
// A character beyond the basic plane: the X4 directive with its code point in eight
// digits. The X2 directive carries only characters of the basic plane, where the two
// halves of a surrogate pair are no characters, and other readers take such a text as
// nothing.
void AppendX4(std::string& out, uint32_t codePoint)
{
    char group[24];
    std::snprintf(group, sizeof group, "\\X4\\%08X\\X0\\", static_cast<unsigned>(codePoint));
    out += group;
}

bool IsHighSurrogate(uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
} // namespace

std::string StepArgument::EscapeText(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Wide text holds UTF-16 units; an element past them is taken as the whole
        // character, and one past Unicode as U+FFFD. Half a surrogate pair is no character
        // (readers refuse its \X2\ group): U+FFFD, as the text conversions make it.
        auto value = static_cast<uint32_t>(text[i]);
        if (IsHighSurrogate(value) && i + 1 < text.size() &&
            IsLowSurrogate(static_cast<uint32_t>(text[i + 1])))
            value = 0x10000 + ((value - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
        else if (value > 0x10FFFF || IsHighSurrogate(value) || IsLowSurrogate(value))
            value = 0xFFFD;
        if (value > 0xFFFF)
        {
            AppendX4(out, value);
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

// One pass from left to right, so that what a directive or a doubled character stands
// for is never read as a directive again (the writer's \\X0\\ is a backslash, X0 and a
// backslash). What starts no whole directive stays as written: a lone backslash and the
// character after it, a lone quote, a broken or unknown directive.
std::wstring StepArgument::UnescapeText(const std::string& text)
{
    const std::wstring wide = CUtils::StringUTF8ToWstring(text);
    std::wstring out;
    out.reserve(wide.size());
    int alphabet = 0;
    size_t at = 0;
    while (at < wide.size())
    {
        const wchar_t c = wide[at];
        if (c == L'\'')
        {
            out.push_back(c);
            at += at + 1 < wide.size() && wide[at + 1] == L'\'' ? 2 : 1;
            continue;
        }
        if (c != L'\\')
        {
            out.push_back(c);
            ++at;
            continue;
        }
        size_t end = at;
        if (DecodeDirective(wide, at, out, alphabet, end))
        {
            at = end;
            continue;
        }
        // The reader takes the character after a lone backslash as part of the text, a
        // quote too: so does the decoding.
        out.push_back(c);
        if (++at < wide.size() && wide[at] != L'\\')
            out.push_back(wide[at++]);
    }
    return out;
}
