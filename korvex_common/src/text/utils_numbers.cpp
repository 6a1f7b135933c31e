// CUtils: numbers to text and back, hexadecimal digits and byte order.
#include "CUtils.h"
#include "text/CNumbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <locale>
#include <sstream>

#include <locale.h>

namespace
{
// Significant digits of the out-parameter FromDouble forms (the plain form keeps the
// stream default of 6).
constexpr int AppendedDoublePrecision = 15;

// Numbers never follow the process locale: a host may switch it to one with a decimal
// comma. The C locale object is made once and never freed (it must outlive every caller).
locale_t CNumericLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

template <typename Stream> Stream ClassicStream()
{
    Stream stream;
    stream.imbue(std::locale::classic());
    return stream;
}

std::string DoubleText(double value, int precision)
{
    std::ostringstream stream = ClassicStream<std::ostringstream>();
    if (precision > 0)
        stream.precision(precision);
    stream << value;
    return stream.str();
}

// The narrow number text as wide units (number texts are ASCII).
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// strtod in the C locale; true when something was read without a range error. A number
// below the normal range that a denormal holds is read as that denormal (the C library
// flags it all the same); one too small even for that, or too large, is no number.
bool ReadDouble(const char* text, double& value, const char*& end)
{
    char* stop = nullptr;
    errno = 0;
    value = strtod_l(text, &stop, CNumericLocale());
    const bool denormal = value != 0.0 && std::fabs(value) < std::numeric_limits<double>::min();
    const bool rangeError = errno == ERANGE && !denormal;
    end = stop;
    return stop != text && !rangeError;
}

// A double truncated toward zero, limited to the int range (NaN gives 0).
int32_t TruncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int32_t ColourComponent(const char* begin, const char* end)
{
    const std::string piece(begin, end);
    return TruncateToInt(CUtils::ToDouble(piece.c_str(), false, 0.0));
}
} // namespace

std::string CUtils::FromInt(int value)
{
    std::string out;
    return FromInt(value, out);
}

std::string& CUtils::FromInt(int value, std::string& out)
{
    std::ostringstream stream = ClassicStream<std::ostringstream>();
    stream << value;
    out += stream.str();
    return out;
}

std::wstring& CUtils::FromInt(int value, std::wstring& out)
{
    out += Widen(FromInt(value));
    return out;
}

std::string CUtils::FromUInt(unsigned int value)
{
    std::ostringstream stream = ClassicStream<std::ostringstream>();
    stream << value;
    return stream.str();
}

std::string CUtils::FromDouble(double value)
{
    return DoubleText(value, 0);
}

std::string CNumbers::Fixed(double value, int decimals)
{
    // The largest double has 309 digits before the point.
    char text[320 + std::numeric_limits<double>::max_exponent10];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string();
}

double CNumbers::Leading(const char* text, bool* read)
{
    char* end = nullptr;
    const double value = text != nullptr ? strtod_l(text, &end, CNumericLocale()) : 0.0;
    if (read != nullptr)
        *read = text != nullptr && end != text;
    return value;
}

namespace
{
// Whether a reading stopped at a decimal separator that digits follow: inside a number the
// reading did not take whole.
bool StopsInside(const char* stop)
{
    return (*stop == '.' || *stop == ',') && stop[1] >= '0' && stop[1] <= '9';
}
} // namespace

CNumbers::DecimalReading CNumbers::LeadingDecimal(const char* text)
{
    DecimalReading reading;
    if (text == nullptr)
        return reading;
    char* pointStop = nullptr;
    const double point = strtod_l(text, &pointStop, CNumericLocale());
    const bool pointRead = pointStop != text;
    if (std::strchr(text, ',') == nullptr)
    {
        reading.value = point;
        reading.read = pointRead;
        return reading;
    }
    // The comma reading: each comma a point, each point a character no number holds (the
    // stops keep their places in the text).
    std::string swapped(text);
    for (char& c : swapped)
        c = c == ',' ? '.' : (c == '.' ? ';' : c);
    char* commaEnd = nullptr;
    const double comma = strtod_l(swapped.c_str(), &commaEnd, CNumericLocale());
    const bool commaRead = commaEnd != swapped.c_str();
    const char* commaStop = text + (commaEnd - swapped.c_str());
    const bool pointWhole = pointRead && !StopsInside(pointStop);
    const bool commaWhole = commaRead && !StopsInside(commaStop);
    if (pointWhole && commaWhole && !(point == comma || (std::isnan(point) && std::isnan(comma))))
    {
        reading.told = false;
        return reading;
    }
    if (pointWhole || commaWhole)
    {
        reading.value = pointWhole ? point : comma;
        reading.read = true;
        return reading;
    }
    reading.told = !pointRead && !commaRead;
    return reading;
}

std::string CUtils::FromDoubleFixed17(double value)
{
    return CNumbers::Fixed(value, 17);
}

std::string CUtils::FromDoubleShortest(double value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string CUtils::FromDoubleFixed17Exact(double value)
{
    if (!std::isfinite(value))
        return FromDoubleShortest(value);
    std::string fixed = FromDoubleFixed17(value);
    double back = 0.0;
    const char* end = nullptr;
    if (ReadDouble(fixed.c_str(), back, end) && *end == '\0' && back == value &&
        std::signbit(back) == std::signbit(value))
        return fixed;
    return FromDoubleShortest(value);
}

std::string& CUtils::FromDouble(double value, std::string& out)
{
    out += DoubleText(value, AppendedDoublePrecision);
    return out;
}

std::wstring& CUtils::FromDouble(double value, std::wstring& out)
{
    out += Widen(DoubleText(value, AppendedDoublePrecision));
    return out;
}

std::string CUtils::FromPointer(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

double CUtils::ToDouble(const char* text, bool commaFallback, double defaultValue)
{
    if (text == nullptr || *text == '\0')
        return defaultValue;
    std::string number(text);
    if (commaFallback && number.find('.') == std::string::npos)
    {
        for (char& c : number)
        {
            if (c == ',')
                c = '.';
        }
    }
    double value = 0.0;
    const char* end = nullptr;
    if (!ReadDouble(number.c_str(), value, end) || *end != '\0')
        return defaultValue;
    return value;
}

double CUtils::ToDouble(const wchar_t* text, bool commaFallback, double defaultValue)
{
    if (text == nullptr || *text == L'\0')
        return defaultValue;
    const std::string utf8 = WstringToStringUTF8(text);
    return ToDouble(utf8.c_str(), commaFallback, defaultValue);
}

int64_t CUtils::ToLongLong(const char* text, int base, int64_t defaultValue)
{
    if (text == nullptr || *text == '\0')
        return defaultValue;
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll_l(text, &end, base, CNumericLocale());
    if (end == text || errno == ERANGE || errno == EINVAL)
        return defaultValue;
    return value;
}

int64_t CUtils::ToLongLong(const std::wstring& text, int base, int64_t defaultValue)
{
    if (text.empty())
        return defaultValue;
    // The units go to the C library as they are; it stops at the first one that is no digit.
    const std::wstring terminated(text.c_str());
    wchar_t* end = nullptr;
    errno = 0;
    const long long value = wcstoll_l(terminated.c_str(), &end, base, CNumericLocale());
    if (end == terminated.c_str() || errno == ERANGE || errno == EINVAL)
        return defaultValue;
    return value;
}

void* CUtils::ToPointer(const std::string& text)
{
    std::istringstream stream = ClassicStream<std::istringstream>();
    stream.str(text);
    void* pointer = nullptr;
    stream >> pointer;
    return stream.fail() ? nullptr : pointer;
}

void* CUtils::ToPointer(const std::wstring& text)
{
    return ToPointer(WstringToStringUTF8(text));
}

bool CUtils::IsIntegerNumber(const char* text)
{
    if (text == nullptr)
        return false;
    if (*text == '+' || *text == '-')
        ++text;
    else if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text)
    {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

bool CUtils::IsRealNumber(const char* text)
{
    if (text == nullptr || *text == '\0')
        return false;
    double value = 0.0;
    const char* end = nullptr;
    return ReadDouble(text, value, end);
}

// Pieces between commas fill red, green and then blue at a third comma (the rest is
// ignored); when the text ends first, the last piece is blue. So "10,20" is 10,0,20 and
// "7" is 0,0,7. Components never assigned stay 0.
CUtils::StructRGB CUtils::ToRGB(const char* text)
{
    StructRGB rgb;
    if (text == nullptr)
        return rgb;
    int commas = 0;
    const char* pieceStart = text;
    for (const char* p = text;; ++p)
    {
        if (*p == '\0')
        {
            rgb.blue = ColourComponent(pieceStart, p);
            return rgb;
        }
        if (*p != ',')
            continue;
        const int32_t component = ColourComponent(pieceStart, p);
        if (commas == 0)
            rgb.red = component;
        else if (commas == 1)
            rgb.green = component;
        else
        {
            rgb.blue = component;
            return rgb;
        }
        ++commas;
        pieceStart = p + 1;
    }
}

char CUtils::HexFromSingleNumber(int value)
{
    if (value >= 0 && value <= 9)
        return static_cast<char>('0' + value);
    if (value >= 10 && value <= 15)
        return static_cast<char>('A' + value - 10);
    return '\0';
}

int CUtils::ValFromSingleHexNumber(int character)
{
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}

namespace
{
template <typename T> T GetLittle(const unsigned char* bytes)
{
    if (bytes == nullptr)
        return 0;
    T value = 0;
    for (size_t i = sizeof(T); i-- > 0;)
        value = static_cast<T>((value << 8) | bytes[i]);
    return value;
}

template <typename T> T GetBig(const unsigned char* bytes)
{
    if (bytes == nullptr)
        return 0;
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<T>((value << 8) | bytes[i]);
    return value;
}

template <typename T> void PutLittle(unsigned char* bytes, T value)
{
    if (bytes == nullptr)
        return;
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

template <typename T> void PutBig(unsigned char* bytes, T value)
{
    if (bytes == nullptr)
        return;
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[sizeof(T) - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
}

void AppendHexByte(std::string& out, unsigned int byte)
{
    out += CUtils::HexFromSingleNumber(static_cast<int>((byte >> 4) & 0x0F));
    out += CUtils::HexFromSingleNumber(static_cast<int>(byte & 0x0F));
}
} // namespace

uint16_t CUtils::GetLittleEndian16(const unsigned char* bytes)
{
    return GetLittle<uint16_t>(bytes);
}

uint32_t CUtils::GetLittleEndian32(const unsigned char* bytes)
{
    return GetLittle<uint32_t>(bytes);
}

uint64_t CUtils::GetLittleEndian64(const unsigned char* bytes)
{
    return GetLittle<uint64_t>(bytes);
}

uint32_t CUtils::GetBigEndian32(const unsigned char* bytes)
{
    return GetBig<uint32_t>(bytes);
}

void CUtils::PutLittleEndian16(unsigned char* bytes, uint16_t value)
{
    PutLittle(bytes, value);
}

void CUtils::PutLittleEndian32(unsigned char* bytes, uint32_t value)
{
    PutLittle(bytes, value);
}

void CUtils::PutLittleEndian64(unsigned char* bytes, uint64_t value)
{
    PutLittle(bytes, value);
}

void CUtils::PutBigEndian32(unsigned char* bytes, uint32_t value)
{
    PutBig(bytes, value);
}

void CUtils::PutBigEndian64(unsigned char* bytes, uint64_t value)
{
    PutBig(bytes, value);
}

std::string CUtils::SerializeValueLittleEndian(uint64_t value, int byteCount)
{
    std::string out;
    for (int i = 0; i < byteCount; ++i)
        AppendHexByte(out, i < 8 ? static_cast<unsigned int>((value >> (8 * i)) & 0xFF) : 0u);
    return out;
}

std::string CUtils::StringToHex(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes)
        AppendHexByte(out, static_cast<unsigned char>(c));
    return out;
}

// Reads pairs of hex digits; it stops at the first pair that is not two digits (and
// ignores an odd last character).
std::string CUtils::StringToBytes(const std::string& hexText)
{
    std::string out;
    out.reserve(hexText.size() / 2);
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
    {
        const int high = ValFromSingleHexNumber(static_cast<unsigned char>(hexText[i]));
        const int low = ValFromSingleHexNumber(static_cast<unsigned char>(hexText[i + 1]));
        if (high < 0 || low < 0)
            break;
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}
