/*
 * Converts between text and numbers by JavaScript's rules and classifies the characters it counts
 * as blank. The tokenizer uses the classification to skip blanks and hands its number literals to
 * PacStringToNumber, which also accepts what a literal cannot have: blanks around it, a sign,
 * Infinity. Nothing here keeps state or throws on malformed input: text that is no number gives
 * NaN, and text that is no array index gives false.
 */
#include "Network/PacValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

bool PacIsLineTerminator(wchar_t c)
{
    return c == L'\n' || c == L'\r' || c == 0x2028 || c == 0x2029;
}

// Line terminators are left out, so a caller that counts lines has to test for them separately.
bool PacIsWhiteSpace(wchar_t c)
{
    switch (c)
    {
    case L'\t':
    case L'\v':
    case L'\f':
    case L' ':
    case 0x00a0:
    case 0x1680:
    case 0x202f:
    case 0x205f:
    case 0x3000:
    case 0xfeff:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200a;
    }
}

namespace
{
// For trimming, line breaks are blanks too: "\n12 " converts to 12.
bool IsBlank(wchar_t c)
{
    return PacIsWhiteSpace(c) || PacIsLineTerminator(c);
}

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// A decimal literal as ToNumber reads it: digits, a point, digits, an exponent.
bool ReadsAsDecimal(const std::wstring& text, size_t begin, size_t end)
{
    size_t at = begin;
    // Counts digits on both sides of the point together, so "5." and ".5" pass while "." alone
    // does not.
    size_t digits = 0;
    while (at < end && IsDigit(text[at]))
        ++at, ++digits;
    if (at < end && text[at] == L'.')
    {
        ++at;
        while (at < end && IsDigit(text[at]))
            ++at, ++digits;
    }
    if (digits == 0)
        return false;
    if (at < end && (text[at] == L'e' || text[at] == L'E'))
    {
        ++at;
        if (at < end && (text[at] == L'+' || text[at] == L'-'))
            ++at;
        const size_t exponent = at;
        while (at < end && IsDigit(text[at]))
            ++at;
        if (at == exponent)
            return false;
    }
    // Anything left over makes the whole text no number: "12px" becomes NaN, not 12.
    return at == end;
}
} // namespace

double PacStringToNumber(const std::wstring& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    // Empty or blank text is 0 in JavaScript, not NaN.
    if (begin == end)
        return 0;
    // A bare "0x" is too short for this branch and ends as NaN in the decimal check. The prefix is
    // looked for before any sign, so "-0x10" is NaN as well.
    if (end - begin > 2 && text[begin] == L'0' && (text[begin + 1] == L'x' || text[begin + 1] == L'X'))
    {
        double value = 0;
        for (size_t at = begin + 2; at < end; ++at)
        {
            const wchar_t c = text[at];
            int digit = -1;
            if (c >= L'0' && c <= L'9')
                digit = c - L'0';
            else if (c >= L'a' && c <= L'f')
                digit = c - L'a' + 10;
            else if (c >= L'A' && c <= L'F')
                digit = c - L'A' + 10;
            if (digit < 0)
                return std::numeric_limits<double>::quiet_NaN();
            // For "0xff" the value goes 15, then 15 * 16 + 15 = 255. A double does not wrap around
            // on long input as an integer would.
            value = value * 16 + digit;
        }
        return value;
    }
    bool negative = false;
    size_t body = begin;
    if (text[body] == L'+' || text[body] == L'-')
    {
        negative = text[body] == L'-';
        ++body;
    }
    // The comparison is exact, case included: "infinity" falls through and becomes NaN.
    if (text.compare(body, end - body, L"Infinity") == 0)
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (!ReadsAsDecimal(text, body, end))
        return std::numeric_limits<double>::quiet_NaN();
    // Only ASCII is left; from_chars reads it exactly and in no locale.
    std::string ascii;
    ascii.reserve(end - body);
    for (size_t at = body; at < end; ++at)
        ascii += static_cast<char>(text[at]);
    // from_chars wants a digit before the point.
    if (ascii[0] == '.')
        ascii.insert(ascii.begin(), '0');
    double value = 0;
    const std::from_chars_result read = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // from_chars leaves value untouched here and does not say which end of the range was passed,
    // so the size is worked out from the text.
    if (read.ec == std::errc::result_out_of_range)
    {
        // Too large is Infinity, too small zero: told apart by the place of the first digit
        // that is not zero.
        const size_t exponentAt = ascii.find_first_of("eE");
        const std::string mantissa = ascii.substr(0, exponentAt);
        const long written =
            exponentAt == std::string::npos ? 0 : std::strtol(ascii.c_str() + exponentAt + 1, nullptr, 10);
        // Keeps the sum with place below from overflowing a 32-bit long, however many digits the
        // exponent has.
        const long exponent = std::max(-1000000000L, std::min(1000000000L, written));
        const size_t point = mantissa.find('.') == std::string::npos ? mantissa.size() : mantissa.find('.');
        const size_t first = mantissa.find_first_of("123456789");
        // The power of ten for which the mantissa is 0.d... with d not zero: 1 for "1", -2 for
        // "0.001" (point 1, first 4, plus 1 for the point itself). So "1e400" gives 401 and
        // Infinity, "0.001e-400" gives -402 and zero.
        const long place = static_cast<long>(point) - static_cast<long>(first) + (first > point ? 1 : 0);
        value = exponent + place > 0 ? std::numeric_limits<double>::infinity() : 0;
    }
    // Negating last keeps the sign of zero: "-0" gives negative zero.
    return negative ? -value : value;
}

std::wstring PacNumberToString(double value)
{
    if (std::isnan(value))
        return L"NaN";
    // Negative zero compares equal to 0 as well, so it is written without a sign.
    if (value == 0)
        return L"0";
    if (std::isinf(value))
        return value < 0 ? L"-Infinity" : L"Infinity";
    std::wstring out;
    if (value < 0)
    {
        out = L"-";
        value = -value;
    }
    // The shortest digits that read back as the value, and the exponent n with the value
    // = 0.digits * 10^n, as JavaScript's rule needs them.
    char buffer[64];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const std::string scientific(buffer, written.ptr);
    const size_t e = scientific.find('e');
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (scientific[i] != '.')
            digits += scientific[i];
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const int k = static_cast<int>(digits.size());
    // The scientific form has one digit before the point, hence the 1 added: 12.5 is "1.25e+01",
    // with digits "125" and n = 2.
    const int n = std::atoi(scientific.c_str() + e + 1) + 1;
    std::string text;
    // A whole number of up to 21 digits is padded with zeros: 1500 has digits "15" and n = 4, so
    // two are added. 1e21 has n = 22 and takes the exponent form.
    if (k <= n && n <= 21)
        text = digits + std::string(static_cast<size_t>(n - k), '0');
    else if (0 < n && n <= 21)
        text = digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
    else if (-6 < n && n <= 0)
        text = "0." + std::string(static_cast<size_t>(-n), '0') + digits;
    else
    {
        const int exponent = n - 1;
        text = digits.substr(0, 1);
        if (k > 1)
            text += "." + digits.substr(1);
        text += exponent < 0 ? "e-" : "e+";
        text += std::to_string(exponent < 0 ? -exponent : exponent);
    }
    out.append(text.begin(), text.end());
    return out;
}

// Wraps modulo 2^32 as JavaScript's bit operators need. The reduction is done on doubles because
// casting a value out of range to an integer is undefined in C++. For -1 fmod gives -1, and adding
// 2^32 makes 4294967295.
uint32_t PacToUint32(double value)
{
    if (std::isnan(value) || std::isinf(value))
        return 0;
    const double truncated = std::trunc(value);
    const double modulo = std::fmod(truncated, 4294967296.0);
    const double positive = modulo < 0 ? modulo + 4294967296.0 : modulo;
    return static_cast<uint32_t>(positive);
}

int32_t PacToInt32(double value)
{
    // Reads the same 32 bits as signed, so 4294967295 becomes -1.
    return static_cast<int32_t>(PacToUint32(value));
}

// Accepts only the form in which an index is itself written, so "01", "+1" and "1.0" are not
// indexes. On false, index is left as it was.
bool PacArrayIndex(const std::wstring& text, uint32_t& index)
{
    // At most ten digits fit a 32-bit index, and ten digits cannot overflow the 64-bit sum below.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == L'0'))
        return false;
    uint64_t value = 0;
    for (wchar_t c : text)
    {
        if (!IsDigit(c))
            return false;
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    // The largest index is 4294967294, since an array's length, one more than it, must fit 32 bits
    // too.
    if (value >= 4294967295u)
        return false;
    index = static_cast<uint32_t>(value);
    return true;
}
