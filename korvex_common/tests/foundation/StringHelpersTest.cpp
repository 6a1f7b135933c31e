/*
 * Pins down the exact results of the string, parsing, line-reading, hashing and clock helpers in
 * CUtils and StringUtils, edge cases included. Larger groups are tables of local Case rows that
 * one loop feeds through a helper; the rest are single expectations. Narrow and wide forms get
 * their own checks because they differ in places, such as when Split trims or RemoveQuotes meets a
 * quote at one end only. The tests share no state beyond the constant Blanks, and the one that
 * changes the process locale restores it before it ends.
 */
#include "CUtils.h"
#include "text/StringUtils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sstream>
#include <stdexcept>

namespace
{
using Strings = std::vector<std::string>;
using WStrings = std::vector<std::wstring>;

// A set of characters for Trim, not a sequence to find. It includes CR, which IsBlankChar does not
// count as a blank.
const std::string Blanks = " \r\n\t";

TEST(StringHelpers, SplitNarrow)
{
    struct Case
    {
        std::string text;
        bool skipEmpty;
        bool trim;
        Strings parts;
    };
    // A separator closes a part, so nothing is added after a final one: "a,b," gives two parts and
    // "," gives one empty part. Trimming comes before the skipEmpty test: in "a,b, " the last part
    // is a space, which becomes "" and stays without skipEmpty but goes with it.
    const Case cases[] = {
        {"", false, false, {}},
        {"a,,b", false, false, {"a", "", "b"}},
        {"a,,b", true, false, {"a", "b"}},
        {"a,b,", false, false, {"a", "b"}},
        {" x , y ", false, true, {"x", "y"}},
        {" x , y ", false, false, {" x ", " y "}},
        {"a,b, ", false, true, {"a", "b", ""}}, // the narrow form keeps the blank last part
        {"a,b, ", true, true, {"a", "b"}},
        {",", false, false, {""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CUtils::Split(c.text, ',', c.skipEmpty, c.trim), c.parts) << '"' << c.text << '"';
}

TEST(StringHelpers, SplitWideTrimsTheWholeTextFirst)
{
    // Trimming the whole text turns "a,b, " into "a,b,", and the final separator then adds no
    // part. The narrow form returns a third, empty part for the same input.
    EXPECT_EQ(CUtils::Split(std::wstring(L"a,b, "), L',', false, true), (WStrings{L"a", L"b"}));
    EXPECT_EQ(CUtils::Split(std::wstring(L"a,b, "), L',', false, false), (WStrings{L"a", L"b", L" "}));
    EXPECT_EQ(CUtils::Split(std::wstring(L"\t a ;; b\n"), L';', false, true), (WStrings{L"a", L"", L"b"}));
    EXPECT_TRUE(CUtils::Split(std::wstring(), L',', false, false).empty());
}

TEST(StringHelpers, TrimAndBlanks)
{
    // Trim cuts characters of the given set from both ends until it meets one outside the set.
    // Text made up of such characters becomes empty, inner ones stay ("xaxbx" gives "axb"), and an
    // empty set cuts nothing.
    EXPECT_EQ(CUtils::Trim(std::string("\t\n"), Blanks), "");
    EXPECT_EQ(CUtils::Trim(std::string("xxaxx"), "x"), "a");
    EXPECT_EQ(CUtils::Trim(std::string("xaxbx"), "x"), "axb");
    EXPECT_EQ(CUtils::Trim(std::wstring(L"--a-b--"), L"-"), L"a-b");
    EXPECT_EQ(CUtils::Trim(std::string("abc"), ""), "abc");

    // Despite the name, blanks go from the front as well as the back; the one between a and b
    // stays.
    EXPECT_EQ(CUtils::RemoveTrailingWhiteSpaces(L" \ta b\n"), L"a b");
    EXPECT_EQ(CUtils::RemoveTrailingWhiteSpaces(L"   "), L"");
    EXPECT_EQ(CUtils::RemoveTrailingWhiteSpaces(L""), L"");
    EXPECT_EQ(CUtils::RemoveTrailingWhiteSpaces(L"a\r"), L"a\r"); // CR is no blank

    EXPECT_TRUE(CUtils::IsBlankChar(L' '));
    EXPECT_TRUE(CUtils::IsBlankChar(L'\t'));
    EXPECT_TRUE(CUtils::IsBlankChar(L'\n'));
    EXPECT_FALSE(CUtils::IsBlankChar(L'\r'));
    EXPECT_FALSE(CUtils::IsBlankChar(wchar_t(0xA0)));
}

TEST(StringHelpers, CaseChangesTouchOnlyAsciiLettersWhateverTheLocale)
{
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, "\xA4b" would be read as a single escape.
    const std::string aUmlautB = "\xC3\xA4"
                                 "b";
    EXPECT_EQ(CUtils::ToUpperCase(aUmlautB), "\xC3\xA4"
                                             "B");
    EXPECT_EQ(CUtils::ToLowerCase(std::string("AbC-9")), "abc-9");
    EXPECT_EQ(CUtils::ToUpperCase(std::wstring(L"\u00e4x\u0101")), L"\u00e4X\u0101");
    EXPECT_EQ(CUtils::ToLowerCase(std::wstring(L"\u00c4X")), L"\u00c4x");

    // A Latin-1 process locale would lower-case 0xC4 in the C runtime; the library stays with C.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // setlocale returns null where this locale is not installed, and the checks inside are then
    // skipped rather than failed.
    if (std::setlocale(LC_ALL, "C.UTF-8") != nullptr)
    {
        EXPECT_EQ(CUtils::ToLowerCase(std::string("\xC4Z")), "\xC4z");
        EXPECT_TRUE(CUtils::StringsEqualsCaseInsensitive("\xC3\x84Z", "\xC3\x84z"));
        EXPECT_FALSE(CUtils::StringsEqualsCaseInsensitive(std::wstring(L"\u00c4"), std::wstring(L"\u00e4")));
    }
    // The name was copied into a std::string because a later setlocale call may overwrite the
    // storage behind the returned pointer.
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(StringHelpers, ReplaceAllSubstrings)
{
    struct Case
    {
        std::string text, from, to, result;
        int count;
    };
    // The search runs left to right and matches do not overlap: in "aaa" the first "aa" becomes
    // "b" and the single "a" left over stays, giving "ba" and a count of 1. An empty search text
    // replaces nothing and returns 0.
    const Case cases[] = {
        {"aaaa", "aa", "b", "bb", 2},       {"aaa", "aa", "b", "ba", 1},
        {"abc", "", "x", "abc", 0},         {"abc", "x", "y", "abc", 0},
        {"a.b.c", ".", "..", "a..b..c", 2}, // replaced text is not searched again
        {"xyx", "x", "", "y", 2},           {"", "a", "b", "", 0},
    };
    for (const Case& c : cases)
    {
        // ReplaceAllSubstrings edits its argument and returns the count, so it works on a copy;
        // ReplaceAll below gets the untouched row and returns the new text.
        std::string text = c.text;
        EXPECT_EQ(CUtils::ReplaceAllSubstrings(text, c.from, c.to), c.count) << c.text;
        EXPECT_EQ(text, c.result);
        EXPECT_EQ(CUtils::ReplaceAll(c.text, c.from, c.to), c.result);
    }
    std::wstring wide = L"\u00e1-\u00e1";
    EXPECT_EQ(CUtils::ReplaceAllSubstrings(wide, L"\u00e1", L"a"), 2);
    EXPECT_EQ(wide, L"a-a");
}

TEST(StringHelpers, QuoteAndRemoveQuotes)
{
    // Quote puts the character at both ends and does not escape one inside the text.
    EXPECT_EQ(CUtils::Quote(std::string("a\"b"), '"'), "\"a\"b\"");
    EXPECT_EQ(CUtils::Quote(std::wstring(L"ab"), '\''), L"'ab'");

    struct Case
    {
        std::string text, narrow;
        std::wstring wide;
    };
    // The narrow form drops a quote at either end on its own, while the wide form needs one at
    // both ends. A text that is just one quote stays as it is in both.
    const Case cases[] = {
        {"\"abc", "abc", L"\"abc"}, {"abc\"", "abc", L"abc\""}, {"\"abc\"", "abc", L"abc"},
        {"\"\"", "", L""},          {"\"", "\"", L"\""},        {"", "", L""},
        {"abc", "abc", L"abc"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CUtils::RemoveQuotes(c.text, '"'), c.narrow) << c.text;
        EXPECT_EQ(CUtils::RemoveQuotes(std::wstring(c.text.begin(), c.text.end()), '"'), c.wide) << c.text;
    }
}

TEST(StringHelpers, CompareI)
{
    struct Case
    {
        const char* a;
        const char* b;
        int result;
    };
    // For texts that differ within their common length, the result is the difference of the
    // lower-cased codes, not just a sign: 'a' is 97 and 'z' is 122, hence -25. When one text is a
    // prefix of the other, the result is -1 or 1.
    const Case cases[] = {
        {"abc", "ABD", -1}, {"ab", "abc", -1}, {"abc", "ab", 1}, {"ABC", "abc", 0},
        {"", "", 0},        {"b", "A", 1},     {"a", "z", -25},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(StringUtils::CompareI(std::string(c.a), std::string(c.b)), c.result) << c.a << " " << c.b;
        const std::string a = c.a, b = c.b;
        EXPECT_EQ(StringUtils::CompareI(std::wstring(a.begin(), a.end()), std::wstring(b.begin(), b.end())),
                  c.result);
    }
    // Narrow bytes count as signed, wide units as unsigned 16-bit values.
    EXPECT_LT(StringUtils::CompareI(std::string("\xC3"), std::string("a")), 0);
    // As an unsigned value 0xFF00 is 65280, above the 97 of 'a'; read as a signed 16-bit value it
    // would be -256 and the order would flip.
    EXPECT_GT(StringUtils::CompareI(std::wstring(1, wchar_t(0xFF00)), std::wstring(L"a")), 0);
}

TEST(StringHelpers, StringsEqualsCaseInsensitive)
{
    EXPECT_TRUE(
        CUtils::StringsEqualsCaseInsensitive(std::string("Content-Type"), std::string("content-type")));
    EXPECT_FALSE(CUtils::StringsEqualsCaseInsensitive(std::string("ab"), std::string("abc")));
    EXPECT_TRUE(CUtils::StringsEqualsCaseInsensitive(std::wstring(L"HeLLo"), std::wstring(L"hello")));
    EXPECT_TRUE(CUtils::StringsEqualsCaseInsensitive("X", "x"));
    EXPECT_FALSE(CUtils::StringsEqualsCaseInsensitive("x", "y"));
    // In the pointer form null compares equal to the empty string, but not to "a".
    EXPECT_TRUE(CUtils::StringsEqualsCaseInsensitive(static_cast<const char*>(nullptr), ""));
    EXPECT_FALSE(CUtils::StringsEqualsCaseInsensitive(nullptr, "a"));
    // Bytes after an embedded NUL count in the string forms.
    EXPECT_FALSE(CUtils::StringsEqualsCaseInsensitive(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(StringHelpers, AsciiAndHttpQuotedTests)
{
    EXPECT_TRUE(StringUtils::IsAscii(L""));
    EXPECT_TRUE(StringUtils::IsAscii(std::wstring(L"a\x01~")));
    // DEL (0x7F) is rejected although it is a 7-bit code, while the control character 0x01 above
    // passes.
    EXPECT_FALSE(StringUtils::IsAscii(std::wstring(L"a\x7F")));
    EXPECT_FALSE(StringUtils::IsAscii(L"\u00e1"));

    EXPECT_TRUE(StringUtils::IsHTTPQuoted(L""));
    // TAB is the one control character accepted here; line feed and DEL fail, as do the quote and
    // the backslash, which have a special meaning inside a quoted string.
    EXPECT_TRUE(StringUtils::IsHTTPQuoted(L"ab c\td!~"));
    EXPECT_FALSE(StringUtils::IsHTTPQuoted(L"a\"b"));
    EXPECT_FALSE(StringUtils::IsHTTPQuoted(L"a\\b"));
    EXPECT_FALSE(StringUtils::IsHTTPQuoted(L"a\nb"));
    EXPECT_FALSE(StringUtils::IsHTTPQuoted(std::wstring(L"\x7F")));
    EXPECT_FALSE(StringUtils::IsHTTPQuoted(L"\u00e1"));
    EXPECT_TRUE(StringUtils::IsHTTPQuoted(L'\t'));
    EXPECT_FALSE(StringUtils::IsHTTPQuoted(L'"'));
}

TEST(StringHelpers, WildcardMatch)
{
    struct Case
    {
        const wchar_t* pattern;
        const wchar_t* text;
        bool match;
    };
    // The pattern must cover the whole text, and case counts. '?' takes exactly one character but
    // not a dot, so "a?c" rejects "a.c". "a*" accepts "a", yet "a**" needs one more character. A
    // star must be able to retry: for "*b?d" on "abxbcd" the first b is followed by "xb", so the
    // match is found only from the second b, with "bcd".
    const Case cases[] = {
        {L"*.txt", L"a.txt", true}, {L"*.txt", L"a.txt.bak", false},
        {L"a?c", L"abc", true},     {L"a?c", L"a.c", false},
        {L"*", L"", true},          {L"*", L"anything", true},
        {L"a*", L"a", true},        {L"a**", L"a", false},
        {L"a**", L"ab", true},      {L"", L"", true},
        {L"", L"a", false},         {L"a", L"", false},
        {L"A*", L"abc", false},     {L"*b*d", L"abcbd", true},
        {L"*b?d", L"abxbcd", true}, {L"a*c", L"abcbc", true},
        {L"a*c", L"abcb", false},   {L"?", L"", false},
        {L"*.?", L"x.", false},     {L"*a", L"aaa", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CUtils::WildcardMatch(c.pattern, c.text), c.match)
            << "'" << CUtils::WstringToStringUTF8(c.pattern) << "' / '" << CUtils::WstringToStringUTF8(c.text)
            << "'";
}

TEST(StringHelpers, RemoveStringDiacriticsAndJsonEscape)
{
    // A character outside the kept set becomes "Ux" and its decimal code: U+00E1 is 225. Spaces,
    // digits and the range 'A' to 'z' are kept.
    EXPECT_EQ(CUtils::RemoveStringDiacritics(L"\u00e1 b"), L"Ux225 b");
    EXPECT_EQ(CUtils::RemoveStringDiacritics(L"a-b"), L"aUx45b");
    EXPECT_EQ(CUtils::RemoveStringDiacritics(L"Z_[a9"), L"Z_[a9"); // A..z holds the six signs between
    EXPECT_EQ(CUtils::RemoveStringDiacritics(L"{"), L"Ux123");
    // The two halves of a surrogate pair are written one by one, 0xD83D as 55357 and 0xDE00 as
    // 56832, not as one code point.
    EXPECT_EQ(CUtils::RemoveStringDiacritics(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}),
              L"Ux55357Ux56832");

    EXPECT_EQ(CUtils::JsonEscape("a\"b\\"), "a\\\"b\\\\");
    EXPECT_EQ(CUtils::JsonEscape("x\ny\x01\xC3\xA1"), "x\ny\x01\xC3\xA1");
}

TEST(StringHelpers, ParseCommandLine)
{
    struct Case
    {
        std::string line;
        Strings items;
    };
    // A quote ends the current item even without a space, so a"b c"d gives three items. An empty
    // pair of quotes yields no item, which means an empty value cannot be passed this way. A quote
    // left open runs to the end of the line.
    const Case cases[] = {
        {"  a   b  ", {"a", "b"}},
        {"\"\" x", {"x"}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"a\"b c\"d", {"a", "b c", "d"}},
        {"-f \"unterminated x", {"-f", "unterminated x"}},
        {"a\tb", {"a\tb"}}, // TAB is no separator
        {"\" lead\"", {" lead"}},
        {"x\\\"y z\"", {"x\\", "y z"}}, // no escapes
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CUtils::ParseCommandLine(c.line), c.items) << c.line;
}

TEST(StringHelpers, ParameterLookup)
{
    // Starts as its own address, a non-null pointer that is never followed, so the null check
    // below proves that a failed lookup writes the output.
    const std::string* value = reinterpret_cast<const std::string*>(&value);
    EXPECT_FALSE(CUtils::GetParameterValue({"-v"}, "-v", value));
    EXPECT_EQ(value, nullptr);

    const Strings items = {"-v", "3", "-name", "x y", "-flag"};
    ASSERT_TRUE(CUtils::GetParameterValue(items, "-v", value));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, "3");
    // A name with no item after it is still found, with null as its value; callers must check the
    // pointer as well as the result.
    EXPECT_TRUE(CUtils::GetParameterValue(items, "-flag", value));
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(CUtils::GetParameterValue(items, "-V", value));

    int number = -1;
    std::string text = "unchanged";
    bool flag = false;
    CUtils::ParseParameter(items, "-missing", number);
    CUtils::ParseParameter(items, "-missing", text);
    CUtils::ParseParameter(items, "-missing", flag);
    EXPECT_EQ(number, -1);
    EXPECT_EQ(text, "unchanged");
    EXPECT_FALSE(flag);

    CUtils::ParseParameter(items, "-v", number);
    CUtils::ParseParameter(items, "-name", text);
    CUtils::ParseParameter(items, "-flag", flag);
    EXPECT_EQ(number, 3);
    EXPECT_EQ(text, "x y");
    EXPECT_TRUE(flag);

    // Leading blanks are skipped and parsing stops at the first character that is no digit, so "
    // -42abc" gives -42.
    CUtils::ParseParameter({"-n", " -42abc"}, "-n", number);
    EXPECT_EQ(number, -42);
    struct Bad
    {
        const char* value;
        bool outOfRange;
    };
    // The last value fits a 64-bit long but not an int, whose largest value is 2147483647, and
    // must be reported with the same exception and text as one too big for both.
    const Bad bad[] = {{"abc", false}, {"", false}, {"99999999999999999999", true}, {"9999999999", true}};
    for (const Bad& b : bad)
    {
        try
        {
            CUtils::ParseParameter({"-n", b.value}, "-n", number);
            ADD_FAILURE() << "no exception for " << b.value;
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_TRUE(b.outOfRange) << b.value;
            EXPECT_STREQ(e.what(), "stol argument out of range");
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_FALSE(b.outOfRange) << b.value;
            EXPECT_STREQ(e.what(), "invalid stol argument");
        }
    }
    // Still the value from before the loop: a failed parse must not touch the output.
    EXPECT_EQ(number, -42);
}

TEST(StringHelpers, SafeGetlineFastCutsTheBufferInPlace)
{
    // Holds no terminating NUL. Reading line as a C string below works only because each call
    // writes a NUL over the line end it found.
    char buffer[] = {'a', '\r', '\n', 'b', '\r', 'c', '\n', '\n', '\r'};
    char* cursor = buffer;
    char* end = buffer + sizeof buffer;
    char* line = nullptr;
    uint64_t length = 0;
    const char* expected[] = {"a", "b", "c", "", ""}; // "\n\r" ends two lines
    for (const char* text : expected)
    {
        ASSERT_TRUE(CUtils::SafeGetlineFast(cursor, end, line, length));
        EXPECT_EQ(std::string(line), text);
        EXPECT_EQ(length, std::string(text).size());
    }
    char* const lineBefore = line;
    EXPECT_FALSE(CUtils::SafeGetlineFast(cursor, end, line, length));
    EXPECT_EQ(line, lineBefore);
    EXPECT_EQ(cursor, end);

    // Without a line end the call returns false but still sets line and length to the rest. There
    // is no line end to overwrite with a NUL, so such a rest must be read by length.
    char single[] = {'x'};
    cursor = single;
    end = single + 1;
    EXPECT_FALSE(CUtils::SafeGetlineFast(cursor, end, line, length));
    EXPECT_EQ(line, single);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(cursor, end);

    // A CR as the last byte of the buffer must not look at the byte after it.
    char crAtEnd[] = {'p', '\r', '\n'};
    cursor = crAtEnd;
    // The end leaves out the '\n', which is still inside the array, so the test can check that it
    // was neither changed nor skipped over.
    end = crAtEnd + 2;
    ASSERT_TRUE(CUtils::SafeGetlineFast(cursor, end, line, length));
    EXPECT_EQ(crAtEnd[2], '\n');
    EXPECT_EQ(cursor, end);
}

TEST(StringHelpers, SafeGetlineSlowReadsEveryLineEnd)
{
    std::istringstream stream("a\r\nb\rc\n\nlast");
    std::string line;
    Strings lines;
    // The eof check is needed because the helper does not set the fail state at the end of the
    // stream. "last" has no line end, yet reading it must not raise eof, or the loop would drop
    // it.
    while (CUtils::SafeGetlineSlow(stream, line) && !stream.eof())
        lines.push_back(line);
    // The loop stops on end of file, which comes with a call that read nothing.
    EXPECT_EQ(lines, (Strings{"a", "b", "c", "", "last"}));
    EXPECT_TRUE(stream.eof());
    EXPECT_FALSE(stream.fail());
    EXPECT_TRUE(line.empty());

    std::istringstream leadingBlanks("  x\n");
    CUtils::SafeGetlineSlow(leadingBlanks, line);
    EXPECT_EQ(line, "  x");
}

TEST(StringHelpers, JavaHash)
{
    // Each step multiplies by 31 and adds the next character: 97, then 97 * 31 + 98 = 3105, then
    // 3105 * 31 + 99 = 96354.
    EXPECT_EQ(CUtils::JavaHash("abc"), 96354u);
    EXPECT_EQ(CUtils::JavaHash(L"abc"), 96354u);
    EXPECT_EQ(CUtils::JavaHash(""), 0u);
    EXPECT_EQ(CUtils::JavaHash(L""), 0u);
    EXPECT_EQ(CUtils::JavaHash(static_cast<const wchar_t*>(nullptr)), 0u);
    EXPECT_EQ(CUtils::JavaHashLowerCase(L"ABC"), 96354u);
    // Java: "The quick brown fox jumps over the lazy dog".hashCode() wraps around.
    EXPECT_EQ(CUtils::JavaHash(L"The quick brown fox jumps over the lazy dog"),
              static_cast<uint32_t>(-609428141));
    // Java hashes the chars of "\u00e1" as 225; the UTF-8 bytes C3 A1 count as -61 and -95.
    EXPECT_EQ(CUtils::JavaHash(L"\u00e1"), 225u);
    EXPECT_EQ(CUtils::JavaHash("\xC3\xA1"), static_cast<uint32_t>(31 * -61 + -95));
}

TEST(StringHelpers, Clocks)
{
    const std::string now = CUtils::GetCurrentTimeAsString();
    // Must stop the test on failure, since the lines below read fixed positions. Eight characters
    // hold hh:mm:ss with a 12-hour clock, so midnight shows as 12, not 00.
    ASSERT_EQ(now.size(), 8u) << now;
    const int hour = std::stoi(now.substr(0, 2));
    EXPECT_GE(hour, 1);
    EXPECT_LE(hour, 12);
    EXPECT_EQ(now[2], ':');
    EXPECT_EQ(now[5], ':');

    // The order matters: micro is read between ms1 and ms2, so once converted to milliseconds
    // since 1970 it must lie between them.
    const int64_t ms1 = CUtils::GetTimeOfDayMs();
    const int64_t micro = CUtils::GetCurrentTimeMicro();
    CUtils::SleepMs(2);
    const int64_t ms2 = CUtils::GetTimeOfDayMs();
    EXPECT_GE(ms2, ms1 + 2);
    // The two clocks differ by the 369 years from 1601 to 1970.
    const int64_t epochGapMs = 11644473600000LL;
    EXPECT_GE(micro / 1000 - epochGapMs, ms1);
    EXPECT_LE(micro / 1000 - epochGapMs, ms2);
    CUtils::SleepMs(-5); // returns at once
}
} // namespace
