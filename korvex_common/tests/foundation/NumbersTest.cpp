/*
 * Pins the exact results of turning text into numbers, pointers, colours and bytes, and of turning
 * them back into text. Most tests walk a table of inputs and expected values, with a fallback
 * value that shows when a text was refused. ExpectCLocaleNumbers holds one set of expectations
 * that is run in the starting locale, in C.UTF-8 and in a locale with a decimal comma, and it has
 * to pass unchanged in all three. The locale is state of the whole process, so those checks must
 * run while the object that switched it is alive.
 */
#include "CUtils.h"
#include "TFormatPackage.h"
#include "text/CNumbers.h"
#include "xml/KXXMLUtils.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <locale>
#include <sstream>

namespace
{
// Switches the C locale and the global C++ locale to the named one for one scope and
// restores both after.
class ProcessLocale
{
public:
    // Called with nullptr, setlocale only asks for the current name. The name is copied at once,
    // because a later setlocale call may overwrite the returned text.
    explicit ProcessLocale(const std::string& name) : m_previousC(std::setlocale(LC_ALL, nullptr))
    {
        // An unknown name gives nullptr and leaves the C locale alone. The std::locale constructor
        // would throw for such a name, so it is reached only after this call succeeded.
        m_active = std::setlocale(LC_ALL, name.c_str()) != nullptr;
        if (m_active)
            m_previousCpp = std::locale::global(std::locale(name.c_str()));
    }
    ~ProcessLocale()
    {
        // Done even when the switch failed: setting the old name again then changes nothing.
        std::setlocale(LC_ALL, m_previousC.c_str());
        if (m_active)
            std::locale::global(m_previousCpp);
    }
    // Callers have to ask before relying on the switch. With an unavailable locale the checks
    // would run in the old one and prove nothing.
    bool Active() const { return m_active; }

private:
    std::string m_previousC;
    std::locale m_previousCpp;
    bool m_active = false;
};

// Every conversion that text and numbers go through, checked in the current locale.
void ExpectCLocaleNumbers()
{
    EXPECT_EQ(CUtils::FromInt(1234567), "1234567");
    EXPECT_EQ(CUtils::FromUInt(4000000000u), "4000000000");
    EXPECT_EQ(CUtils::FromDouble(2.5), "2.5");
    // This form keeps six significant digits, so the seven digits of 1234567 are rounded and
    // written with an exponent.
    EXPECT_EQ(CUtils::FromDouble(1234567.0), "1.23457e+06");
    std::string out;
    EXPECT_EQ(CUtils::FromDouble(1234.5, out), "1234.5");
    std::wstring wide;
    EXPECT_EQ(CUtils::FromDouble(-0.25, wide), L"-0.25");
    // The forms with a target append to it: the text of the call before is still there.
    EXPECT_EQ(CUtils::FromInt(-1000, wide), L"-0.25-1000");

    EXPECT_EQ(CUtils::ToDouble("2.5", false, -1.0), 2.5);
    // With false as second argument a comma is no decimal separator, so the text is refused as a
    // whole and the fallback -1.0 comes back.
    EXPECT_EQ(CUtils::ToDouble("2,5", false, -1.0), -1.0);
    EXPECT_EQ(CUtils::ToDouble("2,5", true, -1.0), 2.5);
    // With true the commas become points: "1,000.5" turns into "1.000.5", which is no number. A
    // comma is not taken as a thousands separator.
    EXPECT_EQ(CUtils::ToDouble("1,000.5", true, -1.0), -1.0);
    EXPECT_EQ(CUtils::ToDouble("1.000,5", true, -1.0), -1.0);
    EXPECT_EQ(CUtils::ToDouble(L"3.75", false, -1.0), 3.75);
    EXPECT_TRUE(CUtils::IsRealNumber("1.5"));
    // Reading an integer stops at the point, so this is 1 and not 1000.
    EXPECT_EQ(CUtils::ToLongLong("1.000", 10, -1), 1);
    // Colour parts are cut towards zero, not rounded: 1.9 gives 1, and 3.99 further down gives 3.
    EXPECT_EQ(CUtils::ToRGB("1.9,2.5,3.99").red, 1);
    // XML values: 15 digits, 17 where those would not read back.
    EXPECT_EQ(KXXMLUtils::DoubleText(2.5), "2.5");
    // With 15 digits this would be 1.79769313486232e+308, which lies above the largest double and
    // would not read back, so 17 digits are used.
    EXPECT_EQ(KXXMLUtils::DoubleText(DBL_MAX), "1.7976931348623157e+308");
    EXPECT_EQ(KXXMLUtils::DoubleText(DBL_MIN), "2.2250738585072014e-308");
    EXPECT_EQ(CUtils::ToRGB("1.9,2.5,3.99").blue, 3);
    // Stored values (17 decimals where they read back exactly) and logged ones (six).
    EXPECT_EQ(CUtils::FromDoubleFixed17(0.25), "0.25000000000000000");
    EXPECT_EQ(CUtils::FromDoubleFixed17(-1234567.5), "-1234567.50000000000000000");
    EXPECT_EQ(CUtils::FromDoubleFixed17Exact(0.5), "0.50000000000000000");
    EXPECT_EQ(CUtils::FromDoubleFixed17Exact(0.1), "0.10000000000000001");
    // With 17 decimals this value would be all zeros, so the exact form changes to the shortest
    // text that reads back.
    EXPECT_EQ(CUtils::FromDoubleFixed17Exact(1e-20), "1e-20");
    EXPECT_EQ(TFormatPackage("{0}|{1}", 2.5, -0.125).ToString(), "2.500000|-0.125000");
    // The address only makes the round trip through text and is not dereferenced.
    EXPECT_EQ(CUtils::ToPointer(CUtils::FromPointer(reinterpret_cast<void*>(0xABCDEF0123ULL))),
              reinterpret_cast<void*>(0xABCDEF0123ULL));
}

TEST(Numbers, TextIsCLocaleWhateverTheProcessLocale)
{
    // The starting locale comes first, as the baseline for the two switched ones.
    ExpectCLocaleNumbers();
    {
        ProcessLocale utf8("C.UTF-8");
        ASSERT_TRUE(utf8.Active());
        ExpectCLocaleNumbers();
    }

    {
        KorvexTest::DecimalCommaProcess german;
        // Skips the rest of the test only: the checks in the starting locale and in C.UTF-8 have
        // run by now.
        if (!german.Active())
            GTEST_SKIP() << "localedef or the de_DE locale sources (package locales) are missing";
        // The process really uses a decimal comma now...
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        ASSERT_EQ(std::strtod("2,5", nullptr), 2.5);
        // A stream takes the global C++ locale when it is made, so it has to be created after the
        // switch. The result shows both the grouping point and the decimal comma in effect.
        std::ostringstream grouped;
        grouped << 1234.5;
        ASSERT_EQ(grouped.str(), "1.234,5");
        // ...and the library does not follow it.
        ExpectCLocaleNumbers();
    }
}

TEST(Numbers, ToDouble)
{
    // Differs from the expected value of every valid text in the table, so a refusal cannot pass
    // for a result.
    const double fallback = -7.0;
    struct Case
    {
        const char* text;
        bool commaFallback;
        double expected;
    };
    // The whole text has to be a number: a leading blank is skipped, but "2.5 " and "12abc" are
    // refused. "0x10" is read as hexadecimal 16. For "-0" the comparison cannot see the sign,
    // since -0.0 equals 0.0; ExactTexts compares the bits.
    const Case cases[] = {
        {"1,5", true, 1.5},           {"1,5", false, fallback},    {"1,000.5", true, fallback},
        {"1,000.5", false, fallback}, {"1,2,3", true, fallback}, // every comma becomes a point: 1.2.3
        {" 2.5", false, 2.5},         {"2.5 ", false, fallback},   {"1e400", false, fallback},
        {"-1e400", false, fallback},  {"1e-400", false, fallback}, // underflow is a range error too
        {"", false, fallback},        {"abc", false, fallback},    {"-", false, fallback},
        {".", false, fallback},       {"+.5e1", false, 5.0},       {"0x10", false, 16.0},
        {"-0", false, 0.0},           {"12abc", false, fallback},
        // Below the normal range a denormal still holds the value: it is read.
        {"4.9e-324", false, 4.9e-324}, {"-2.5e-320", false, -2.5e-320}, {"2.2250738585072009e-308", false, 2.2250738585072009e-308},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CUtils::ToDouble(c.text, c.commaFallback, fallback), c.expected) << c.text;

    // The cast picks the overload: a bare nullptr would fit both pointer forms.
    EXPECT_EQ(CUtils::ToDouble(static_cast<const char*>(nullptr), true, fallback), fallback);
    EXPECT_EQ(CUtils::ToDouble(static_cast<const wchar_t*>(nullptr), true, fallback), fallback);
    EXPECT_TRUE(std::isinf(CUtils::ToDouble("inf", false, fallback)));
    EXPECT_TRUE(std::isnan(CUtils::ToDouble("nan", false, fallback)));
    EXPECT_EQ(CUtils::ToDouble(L"1,5", true, fallback), 1.5);
    // The sign for one half is a single character outside ASCII and does not count as a number.
    EXPECT_EQ(CUtils::ToDouble(L"\u00bd", false, fallback), fallback);
}

// A leading number an earlier release may have written through a process locale with a
// decimal comma reads as it was meant, in every locale the process runs in; a text whose
// comma and point can each be the decimal separator holds no number that can be told.
TEST(Numbers, LeadingDecimalReadsAPointOrACommaAsMeant)
{
    struct Case
    {
        const char* text;
        // Whether a number was found. "abc" gives false here, but its meaning is still clear, so
        // told stays true.
        bool read;
        // False when point and comma leave open which number is meant. Then read is false as well
        // and the value is 0.
        bool told;
        double expected;
    };
    // The number ends where the text stops fitting: "2,5 kN" gives 2.5, "3;4" gives 3, and "1,"
    // gives 1 because no digit follows the comma. In "1,23457e+06" the comma is the decimal
    // separator, so the value is 1.23457 times a million, or 1234570.
    const Case cases[] = {
        // As a German or Czech process wrote them ("%g" of the process locale).
        {"0,3", true, true, 0.3},
        {"0,15", true, true, 0.15},
        {"2,5", true, true, 2.5},
        {"-0,25", true, true, -0.25},
        {"1,5e+06", true, true, 1.5e6},
        {"1,23457e+06", true, true, 1234570.0},
        // As the C locale writes them, and what hosts write.
        {"0.3", true, true, 0.3},
        {"1.23457e+06", true, true, 1234570.0},
        {"12", true, true, 12.0},
        {"12abc", true, true, 12.0},
        {" 2,5 kN", true, true, 2.5},
        {"2.5 kN", true, true, 2.5},
        {"1,", true, true, 1.0},
        {"3;4", true, true, 3.0},
        // No number at all: 0, as before.
        {"", false, true, 0.0},
        {"abc", false, true, 0.0},
        {",5x", true, true, 0.5},
        // A point and a comma that each could be the separator, or two of one kind between
        // digits: which number is meant cannot be told.
        {"1,5.3", false, false, 0.0},
        {"1.234,5", false, false, 0.0},
        {"1,234.5", false, false, 0.0},
        {"1,5,3", false, false, 0.0},
    };
    // Kept as a lambda so that the same table runs before and after the locale switch.
    const auto check = [&cases]
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            const CNumbers::DecimalReading reading = CNumbers::LeadingDecimal(c.text);
            EXPECT_EQ(reading.told, c.told);
            EXPECT_EQ(reading.read, c.read);
            EXPECT_EQ(reading.value, c.expected);
        }
        EXPECT_FALSE(CNumbers::LeadingDecimal(nullptr).read);
        EXPECT_TRUE(std::isnan(CNumbers::LeadingDecimal("nan").value));
    };
    // Runs before the switch, so the starting locale is covered even when the German one is
    // missing and the rest is skipped.
    check();
    KorvexTest::DecimalCommaProcess german;
    if (!german.Active())
        GTEST_SKIP() << "localedef or the de_DE locale sources (package locales) are missing";
    check();
}

TEST(Numbers, ToLongLong)
{
    const int64_t fallback = -99;
    struct Case
    {
        const char* text;
        int base;
        int64_t expected;
    };
    // Reading stops at the first character that is no digit of the base, so "12abc" gives 12,
    // while a text without digits gives the fallback. Base 0 goes by the prefix: "017" is octal, 1
    // * 8 + 7 = 15. The value 12345678901234567890 is above INT64_MAX and gives the fallback too,
    // not a clamped number.
    const Case cases[] = {
        {"0x1F", 16, 31},
        {"1F", 16, 31},
        {"0x1F", 0, 31},
        {"017", 0, 15},
        {"017", 10, 17},
        {"12345678901234567890", 10, fallback},
        {"-9223372036854775808", 10, INT64_MIN},
        {"9223372036854775807", 10, INT64_MAX},
        {"", 10, fallback},
        {"abc", 10, fallback},
        {"12abc", 10, 12},
        {"  -42", 10, -42},
        {"+", 10, fallback},
        {"10", 1, fallback}, // no such base
        {"z", 36, 35},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CUtils::ToLongLong(c.text, c.base, fallback), c.expected) << c.text << " base " << c.base;
        // The texts in the table are ASCII, so widening them character by character is exact. The
        // wide form has to give the same results.
        const std::string text = c.text;
        EXPECT_EQ(CUtils::ToLongLong(std::wstring(text.begin(), text.end()), c.base, fallback), c.expected)
            << c.text;
    }
    EXPECT_EQ(CUtils::ToLongLong(static_cast<const char*>(nullptr), 10, fallback), fallback);
    // A letter outside ASCII ends the number just as "abc" does.
    EXPECT_EQ(CUtils::ToLongLong(std::wstring(L"7\u00e1"), 10, fallback), 7);
}

TEST(Numbers, IntegerAndRealTests)
{
    struct Case
    {
        const char* text;
        bool integer;
        bool real;
    };
    // The integer test wants the whole text to fit, blanks included, so " 1" fails it. The real
    // test is content with a number at the start: "1.5kg" and "12a" pass. "1e999" is beyond the
    // range of a double and fails both.
    const Case cases[] = {
        {"-12", true, true},     {"+", true, false},   {"", false, false},     {"1.0", false, true},
        {" 1", false, true},     {"1 ", false, true},  {"1.5kg", false, true}, {"kg", false, false},
        {"1e999", false, false}, {"0042", true, true}, {"--1", false, false},  {"12a", false, true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CUtils::IsIntegerNumber(c.text), c.integer) << '"' << c.text << '"';
        EXPECT_EQ(CUtils::IsRealNumber(c.text), c.real) << '"' << c.text << '"';
    }
    EXPECT_FALSE(CUtils::IsIntegerNumber(nullptr));
    EXPECT_FALSE(CUtils::IsRealNumber(nullptr));
}

TEST(Numbers, NumbersToText)
{
    // Written as a subtraction because 2147483648 does not fit an int, so the plain literal would
    // have a wider type.
    EXPECT_EQ(CUtils::FromInt(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(CUtils::FromUInt(0), "0");
    EXPECT_EQ(CUtils::FromDouble(0.1), "0.1");
    EXPECT_EQ(CUtils::FromDouble(3.14159265), "3.14159");
    EXPECT_EQ(CUtils::FromDouble(1e20), "1e+20");
    EXPECT_EQ(CUtils::FromDouble(100000000.0), "1e+08");

    std::string out = "x=";
    // The returned reference is the target itself, not a copy.
    EXPECT_EQ(&CUtils::FromDouble(2.5, out), &out);
    EXPECT_EQ(out, "x=2.5");
    out.clear();
    // The form with a target keeps 15 significant digits, where the one returning a new string
    // keeps six.
    EXPECT_EQ(CUtils::FromDouble(1.0 / 3.0, out), "0.333333333333333");
    out = "n=";
    EXPECT_EQ(CUtils::FromInt(-5, out), "n=-5");
    std::wstring wide = L"w";
    EXPECT_EQ(CUtils::FromDouble(1.0 / 3.0, wide), L"w0.333333333333333");
}

// The exact forms: the shortest text that reads back as the same double, and the fixed
// form with 17 decimals wherever that holds the value (else the shortest). Every text
// reads back through ToDouble and through Python as the same double.
TEST(Numbers, ExactTexts)
{
    // The fixed form shows the stored binary value, so 12345.6789 gets digits past the ones in the
    // source. The smallest denormal, written 4.9e-324, has "5e-324" as its shortest text, which
    // still reads back as the same double.
    const struct
    {
        double value;
        const char* shortest;
        const char* fixed17Exact;
    } cases[] = {
        {100, "100", "100.00000000000000000"},
        {2.5, "2.5", "2.50000000000000000"},
        {-0.1, "-0.1", "-0.10000000000000001"},
        {12345.6789, "12345.6789", "12345.67890000000079453"},
        {9876543210.5, "9876543210.5", "9876543210.50000000000000000"},
        {1e20, "1e+20", "100000000000000000000.00000000000000000"},
        {1.2345678901234567e-9, "1.2345678901234566e-09", "1.2345678901234566e-09"},
        {1e-20, "1e-20", "1e-20"},
        {4.9e-324, "5e-324", "5e-324"},
        {-0.0, "-0", "-0.00000000000000000"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases)
    {
        EXPECT_EQ(CUtils::FromDoubleShortest(c.value), c.shortest);
        EXPECT_EQ(CUtils::FromDoubleFixed17Exact(c.value), c.fixed17Exact);
        for (const char* text : {c.shortest, c.fixed17Exact})
        {
            // The bits are compared through memcpy because == would take -0.0 and 0.0 as equal and
            // miss a lost sign.
            uint64_t expected = 0, read = 0;
            const double back = CUtils::ToDouble(text, false, 7.0);
            std::memcpy(&expected, &c.value, sizeof expected);
            std::memcpy(&read, &back, sizeof read);
            EXPECT_EQ(read, expected) << text;
            // Two texts go in per case, the shortest and then the fixed one. The loop over the
            // Python results relies on this order.
            texts.push_back(text);
        }
    }
    // NaN stands apart from the table, since it has many bit patterns and reading it back need not
    // give the same one.
    EXPECT_EQ(CUtils::FromDoubleShortest(std::nan("")), "nan");
    // Python serves as a second reader, so an error shared by our own writer and reader would
    // still show.
    const std::vector<std::string> bits = KorvexTest::PythonDoubleBits(texts);
    ASSERT_EQ(bits.size(), texts.size());
    // Texts 0 and 1 belong to case 0, texts 2 and 3 to case 1, hence i / 2.
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(bits[i], KorvexTest::DoubleBits(cases[i / 2].value)) << texts[i];
}

TEST(Numbers, Pointers)
{
    // Pointers are written as 16 upper-case hexadecimal digits, padded with zeros on the left.
    EXPECT_EQ(CUtils::FromPointer(nullptr), "0000000000000000");
    EXPECT_EQ(CUtils::ToPointer(std::string("0000000000000000")), nullptr);
    void* const address = reinterpret_cast<void*>(0x00007FFDEADBEEF0ULL);
    EXPECT_EQ(CUtils::FromPointer(address), "00007FFDEADBEEF0");
    EXPECT_EQ(CUtils::ToPointer(CUtils::FromPointer(address)), address);
    // Reading is looser than writing: a leading blank, a 0x prefix, lower case and missing zeros
    // are accepted.
    EXPECT_EQ(CUtils::ToPointer(std::wstring(L" 0x7ffdeadbeef0")), address);
    // Text without a number gives a null pointer, just as the text of a null pointer does, so a
    // caller cannot tell the two apart.
    EXPECT_EQ(CUtils::ToPointer(std::string("zz")), nullptr);
    EXPECT_EQ(CUtils::ToPointer(std::string("")), nullptr);
}

TEST(Numbers, ToRGB)
{
    struct Case
    {
        const char* text;
        int red, green, blue;
    };
    // With one comma the parts go to red and blue, and with none the number goes to blue. A fourth
    // part is ignored. A blank before a number is accepted, but "1 " with one after it counts as
    // 0. Values are not limited to 255: 300 stays, and 1e20 is clamped to the largest int.
    const Case cases[] = {
        {"255,128,0", 255, 128, 0},
        {"10,20", 10, 0, 20},
        {"7", 0, 0, 7},
        {"1, 2, 3", 1, 2, 3},
        {"1 ,2,3", 0, 2, 3},
        {"1,2,3,4", 1, 2, 3},
        {"-1.9,300,x", -1, 300, 0},
        {"", 0, 0, 0},
        {",,", 0, 0, 0},
        {"#FF0000", 0, 0, 0},
        {"1e20,-1e20,nan", 2147483647, -2147483647 - 1, 0},
    };
    for (const Case& c : cases)
    {
        const CUtils::StructRGB rgb = CUtils::ToRGB(c.text);
        EXPECT_EQ(rgb.red, c.red) << c.text;
        EXPECT_EQ(rgb.green, c.green) << c.text;
        EXPECT_EQ(rgb.blue, c.blue) << c.text;
    }
    const CUtils::StructRGB none = CUtils::ToRGB(nullptr);
    EXPECT_EQ(none.red + none.green + none.blue, 0);
}

TEST(Numbers, HexDigits)
{
    const std::string digits = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v)
    {
        EXPECT_EQ(CUtils::HexFromSingleNumber(v), digits[v]);
        EXPECT_EQ(CUtils::ValFromSingleHexNumber(digits[v]), v);
        EXPECT_EQ(CUtils::ValFromSingleHexNumber(std::tolower(digits[v])), v);
    }
    EXPECT_EQ(CUtils::HexFromSingleNumber(16), '\0');
    EXPECT_EQ(CUtils::HexFromSingleNumber(-1), '\0');
    // These include the ASCII neighbours of the valid ranges: '/' and ':' around the digits, '@'
    // and 'G' around the upper-case letters, '`' and 'g' around the lower-case ones.
    for (int c : std::initializer_list<int>{'g', 'G', ' ', '/', ':', '@', '`', 0, 0xC3})
        EXPECT_EQ(CUtils::ValFromSingleHexNumber(c), -1) << c;
}

TEST(Numbers, ByteOrder)
{
    // The last byte has its top bit set, so a sign wrongly carried over while the bytes are joined
    // would show in the 64-bit value.
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(CUtils::GetLittleEndian16(bytes), 0x0201u);
    EXPECT_EQ(CUtils::GetLittleEndian32(bytes), 0x04030201u);
    EXPECT_EQ(CUtils::GetBigEndian32(bytes), 0x01020304u);
    EXPECT_EQ(CUtils::GetLittleEndian64(bytes), 0x8807060504030201ULL);
    // Unaligned addresses are fine.
    EXPECT_EQ(CUtils::GetLittleEndian32(bytes + 1), 0x05040302u);

    // Writing starts at the second byte, so the targets are not all aligned, and the first byte
    // shows at the end that nothing was written before the start.
    unsigned char out[9] = {};
    CUtils::PutLittleEndian16(out + 1, 0xA1B2);
    EXPECT_EQ(out[1], 0xB2);
    EXPECT_EQ(out[2], 0xA1);
    CUtils::PutLittleEndian32(out + 1, 0x11223344u);
    EXPECT_EQ(CUtils::GetLittleEndian32(out + 1), 0x11223344u);
    EXPECT_EQ(out[1], 0x44);
    CUtils::PutBigEndian32(out + 1, 0x11223344u);
    EXPECT_EQ(out[1], 0x11);
    EXPECT_EQ(CUtils::GetBigEndian32(out + 1), 0x11223344u);
    CUtils::PutLittleEndian64(out + 1, 0x0102030405060708ULL);
    EXPECT_EQ(out[1], 0x08);
    EXPECT_EQ(out[8], 0x01);
    EXPECT_EQ(CUtils::GetLittleEndian64(out + 1), 0x0102030405060708ULL);
    CUtils::PutBigEndian64(out + 1, 0x0102030405060708ULL);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[8], 0x08);
    EXPECT_EQ(out[0], 0x00);

    EXPECT_EQ(CUtils::GetLittleEndian16(nullptr), 0u);
    EXPECT_EQ(CUtils::GetLittleEndian32(nullptr), 0u);
    EXPECT_EQ(CUtils::GetLittleEndian64(nullptr), 0u);
    EXPECT_EQ(CUtils::GetBigEndian32(nullptr), 0u);
    // A null target is passed over: the calls have no result to check and only need to return.
    CUtils::PutLittleEndian16(nullptr, 1);
    CUtils::PutLittleEndian32(nullptr, 1);
    CUtils::PutLittleEndian64(nullptr, 1);
    CUtils::PutBigEndian32(nullptr, 1);
    CUtils::PutBigEndian64(nullptr, 1);
}

TEST(Numbers, HexText)
{
    // The lowest byte comes first, so 0x1234 in two bytes gives 34 and then 12.
    EXPECT_EQ(CUtils::SerializeValueLittleEndian(0x1234, 2), "3412");
    EXPECT_EQ(CUtils::SerializeValueLittleEndian(0xAB, 3), "AB0000");
    EXPECT_EQ(CUtils::SerializeValueLittleEndian(0xAB, 0), "");
    EXPECT_EQ(CUtils::SerializeValueLittleEndian(0xAB, -3), "");
    // The value has eight bytes. The two more that are asked for come out as zeros.
    EXPECT_EQ(CUtils::SerializeValueLittleEndian(0x0102030405060708ULL, 10), "08070605040302010000");

    // The length is given because the text starts with a zero byte, which would otherwise end it
    // at once.
    EXPECT_EQ(CUtils::StringToHex(std::string("\x00\xFF", 2)), "00FF");
    EXPECT_EQ(CUtils::StringToHex(""), "");
    EXPECT_EQ(CUtils::StringToBytes("00ff"), std::string("\x00\xFF", 2));
    EXPECT_EQ(CUtils::StringToBytes("00FF"), std::string("\x00\xFF", 2));
    std::string all;
    // Every byte value has to survive the round trip. The counter is an int, because a byte could
    // not reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(CUtils::StringToBytes(CUtils::StringToHex(all)), all);
    // Odd or broken text: the pairs read before the fault.
    EXPECT_EQ(CUtils::StringToBytes("41424"), "AB");
    // Reading ends at the first bad pair for good: the valid 42 behind it is not picked up.
    EXPECT_EQ(CUtils::StringToBytes("41zz42"), "A");
}
} // namespace
