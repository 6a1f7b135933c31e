/*
 * Checks how numbered placeholders in narrow and wide messages are filled from arguments of many
 * types, giving UTF-8 text in one form and wide text in the other. Nulls and text that does not
 * convert still yield readable output.
 */
#include "TFormatPackage.h"

#include <gtest/gtest.h>

namespace
{
TEST(MessageFormat, FillsPlaceholdersInEveryForm)
{
    const std::string ab = "ab";
    const std::wstring wide = L"w\u00e9";
    // The nulls are typed variables because the type of an argument selects the marker text that
    // stands in for it.
    const std::string* nullString = nullptr;
    const std::wstring* nullWide = nullptr;
    const char* nullText = nullptr;
    const wchar_t* nullWideText = nullptr;
    int local = 0;
    const void* pointer = &local;
    const std::wstring loneSurrogate = std::wstring(L"a") + wchar_t(0xD800) + L"b";

    struct Case
    {
        std::string got;
        std::string expected;
    };
    // Placeholders are filled one index after another over the whole text: "{0}" first becomes
    // "{1}", which the second argument then turns into "x". An index without an argument, like
    // "{2}" with two given, stays as written.
    const Case cases[] = {
        {StringUtils::FormatString("no placeholders", 1, 2), "no placeholders"},
        {StringUtils::FormatString("{1}{0}", 7, ab), "ab7"},
        {StringUtils::FormatString("{2}", 1, 2), "{2}"},
        {StringUtils::FormatString("{0}{0}", true), "truetrue"},
        {StringUtils::FormatString("{0}", "{1}", "x"), "x"},
        {StringUtils::FormatString("{0}", nullText), "STR_NULLPTR"},
        {StringUtils::FormatString("{0}", nullWideText), "WSTR_NULLPTR"},
        {StringUtils::FormatString("{0}", TFormatArg::FromStringPtr(nullString)), "STDSTR_NULLPTR"},
        {StringUtils::FormatString("{0}", TFormatArg::FromWStringPtr(nullWide)), "WSTDSTR_NULLPTR"},
        {StringUtils::FormatString("{0}", 0.1), "0.100000"},
        {StringUtils::FormatString("{0}", 3.5L), "3.500000"},
        {StringUtils::FormatString("{0}", -42LL), "-42"},
        {StringUtils::FormatString("{0}", 18446744073709551615ULL), "18446744073709551615"},
        {StringUtils::FormatString("{0}", pointer), std::to_string(reinterpret_cast<uintptr_t>(pointer))},
        {StringUtils::FormatString("{0}", wide), "w\xC3\xA9"},
        {StringUtils::FormatString("{0}", TFormatArg()), "invalid arg type"},
        {StringUtils::FormatString(std::wstring(L"SCOPE STARTED: {0}"), "x"), "SCOPE STARTED: x"},
        // An argument or message that does not convert costs only its own bad units.
        {StringUtils::FormatString("Saved {0} of {1}", loneSurrogate, 3), "Saved a\xEF\xBF\xBD" "b of 3"},
        {StringUtils::FormatString(std::wstring(L"{0} ") + wchar_t(0xDC00), "x"), "x \xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST(MessageFormat, WideFormMirrorsNarrowOneExceptForNullWideString)
{
    const std::wstring* nullWide = nullptr;
    const char* nullText = nullptr;
    EXPECT_EQ(StringUtils::FormatWString("{1}{0}", 7, "ab"), L"ab7");
    EXPECT_EQ(StringUtils::FormatWString("{0}", nullText), L"STR_NULLPTR");
    // The narrow form tells this pointer apart as WSTDSTR_NULLPTR; the wide form gives the marker
    // of a plain wide text.
    EXPECT_EQ(StringUtils::FormatWString("{0}", TFormatArg::FromWStringPtr(nullWide)), L"WSTR_NULLPTR");
    // Narrow arguments are read as UTF-8, so the two bytes become one character.
    EXPECT_EQ(StringUtils::FormatWString(L"{0}|{1}", false, "\xC3\xA9"), L"false|\u00e9");
    EXPECT_EQ(StringUtils::FormatWString("{0} of {1}", "Z\xFCrich", 2), L"Z\uFFFDrich of 2");
    EXPECT_EQ(StringUtils::FormatWString("bad \xFF {0}", "x"), L"bad \uFFFD x");
}
} // namespace
