#include "CUtils.h"
#include "platform/CodePages.h"

#include "LoggerTestAccess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Lines of the library's log (its console lines) that report a conversion failure.
std::vector<std::string> FailureLines()
{
    std::vector<std::string> lines;
    const std::string console = LoggerTestAccess::Console();
    for (size_t at = console.find("ERROR "); at != std::string::npos; at = console.find("ERROR ", at + 1))
        lines.push_back(console.substr(at + 6, console.find('\n', at) - at - 6));
    return lines;
}

// Each test runs in its own current folder, which must stay empty.
class Encodings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.Path());
        LoggerTestAccess::CaptureConsole();
    }
    void TearDown() override
    {
        std::filesystem::current_path(m_previous);
        CodePages::SetUserAnsiCodePage(CodePages::DefaultUserAnsiCodePage);
        LoggerTestAccess::Drop();
    }

    KorvexTest::TempDir m_dir;
    std::filesystem::path m_previous;
};

// Each test runs in its own process, so the bound on logged failures starts afresh.
TEST_F(Encodings, WhatDoesNotConvertIsReplacedTheRestKeptAndTheFailureLogged)
{
    struct Case
    {
        std::string bytes;
        std::wstring wide;
        const char* reason;
    };
    const Case cases[] = {
        {"\xFF" "abc", L"\uFFFD" L"abc", "Invalid UTF-8"},         // at the start
        {"Add this item\xFF", L"Add this item\uFFFD", "Invalid UTF-8"}, // at the end
        {"Z\xFCrich.ifc", L"Z\uFFFDrich.ifc", "Invalid UTF-8"},    // a Latin-1 byte in the middle
        {"\xC0\x80" "x", L"\uFFFD" L"x", "Invalid UTF-8"},          // an over-long NUL: one mark
        {"\x80", L"\uFFFD", "Invalid UTF-8"},                      // a lone continuation byte
        {"a\xED\xA0\x80" "b", L"a\uFFFD" L"b", "Invalid code point"}, // an encoded surrogate
        {"ok\xE2\x82", L"ok\uFFFD", "Not enough space"},           // cut short by the end
        {std::string("\0\xFF", 2), std::wstring(L"\0\uFFFD", 2), "Invalid UTF-8"}, // NUL kept
    };
    std::vector<std::string> expected;
    for (const Case& c : cases)
    {
        EXPECT_EQ(CUtils::StringUTF8ToWstring(c.bytes), c.wide) << CUtils::StringToHex(c.bytes);
        expected.push_back(std::string("StringUTF8ToWstring exception: ") + c.reason);
    }

    const struct
    {
        std::wstring wide;
        std::string utf8;
    } wideCases[] = {
        {std::wstring(1, wchar_t(0xDC00)), "\xEF\xBF\xBD"},
        {std::wstring(L"a") + wchar_t(0xD800), "a\xEF\xBF\xBD"},
        {std::wstring(L"x") + wchar_t(0xD800) + L"y" + wchar_t(0xDC00) + L"z", "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},
        {std::wstring(L"n") + wchar_t(0x110000), "n\xEF\xBF\xBD"}, // beyond Unicode
    };
    for (const auto& c : wideCases)
    {
        EXPECT_EQ(CUtils::StringToHex(CUtils::WstringToStringUTF8(c.wide)), CUtils::StringToHex(c.utf8));
        expected.push_back("WstringToStringUTF8 exception: Invalid UTF-16");
    }
    EXPECT_EQ(FailureLines(), expected);

    // Outside text may fail any number of times: the log takes a bounded number of lines
    // and says that it stopped; nothing goes to the working folder.
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(CUtils::StringUTF8ToWstring("\xFF"), L"\uFFFD");
    const std::vector<std::string> lines = FailureLines();
    EXPECT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines.back(), "Further text conversion failures are not logged");
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path()));
}

// Wide text from a 32-bit source (a wide literal, the C library's wide functions) holds a
// character from U+10000 up as one element: it converts as that character, in the checked
// form too, and equals its UTF-16 form once converted.
TEST_F(Encodings, WholeCharactersOfWideTextFromA32BitSourceConvert)
{
    const struct
    {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
        {std::wstring(L"wall ") + wchar_t(0x1F9F1) + L" \u4E2D\u6587", "wall \xF0\x9F\xA7\xB1 \xE4\xB8\xAD\xE6\x96\x87"},
        {std::wstring(1, wchar_t(0x10FFFF)), "\xF4\x8F\xBF\xBF"},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00), wchar_t(0x1F600)}, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
    {
        std::string utf8;
        ASSERT_TRUE(CUtils::TryWstringToStringUTF8(c.wide, utf8));
        EXPECT_EQ(CUtils::StringToHex(utf8), CUtils::StringToHex(c.utf8));
        EXPECT_EQ(CUtils::WstringToStringUTF8(c.wide), c.utf8);
    }
    EXPECT_TRUE(FailureLines().empty());
}

TEST_F(Encodings, InvalidUtf8IsReplacedWithoutTouchingValidText)
{
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xC5\xA0\xF0\x9F\x98\x80", "\xC5\xA0\xF0\x9F\x98\x80"},
        {"caf\xE9", "caf\xEF\xBF\xBD"},
        {"\xE2\x82x\xFF", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CUtils::StringToHex(CUtils::ReplaceInvalidUTF8(c.in)), CUtils::StringToHex(c.out));
    EXPECT_TRUE(FailureLines().empty());
}

TEST_F(Encodings, ValidTextRoundTripsWithSurrogatesAndNul)
{
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::wstring units = CUtils::StringUTF8ToWstring(emoji);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], wchar_t(0xD83D));
    EXPECT_EQ(units[1], wchar_t(0xDE00));
    EXPECT_EQ(CUtils::WstringToStringUTF8(units), emoji);

    const std::string withNul("a\0b", 3);
    EXPECT_EQ(CUtils::StringUTF8ToWstring(withNul).size(), 3u);
    EXPECT_EQ(CUtils::WstringToStringUTF8(CUtils::StringUTF8ToWstring(withNul)), withNul);

    EXPECT_TRUE(CUtils::StringUTF8ToWstring("").empty());
    EXPECT_TRUE(CUtils::WstringToStringUTF8(L"").empty());
    EXPECT_TRUE(FailureLines().empty());
}
// The checked forms answer false and leave their output alone, and log nothing: the
// caller refuses the text and says so.
TEST_F(Encodings, CheckedFormsRefuseWhatDoesNotConvert)
{
    const struct
    {
        std::wstring wide;
        bool valid;
    } wideCases[] = {
        {L"", true},
        {std::wstring(L"h") + wchar_t(0xD83D) + wchar_t(0xDC0E), true},
        {std::wstring(L"a") + wchar_t(0xD800) + L"b", false},
        {std::wstring(1, wchar_t(0xDC00)), false},
        {std::wstring(L"x") + wchar_t(0xD83D), false},
        {std::wstring(1, wchar_t(0x110000)), false},
    };
    for (const auto& c : wideCases)
    {
        std::string utf8 = "kept";
        EXPECT_EQ(CUtils::TryWstringToStringUTF8(c.wide, utf8), c.valid) << c.wide.size();
        EXPECT_EQ(utf8, c.valid ? CUtils::WstringToStringUTF8(c.wide) : "kept");
    }
    const struct
    {
        std::string bytes;
        bool valid;
    } narrowCases[] = {
        {"hm.kl\xC3\xAD\xC4\x8D", true},
        {"caf\xE9", false},
        {"\xED\xA0\x80", false},
        {"ok\xE2\x82", false},
    };
    for (const auto& c : narrowCases)
    {
        std::wstring wide = L"kept";
        EXPECT_EQ(CUtils::TryStringUTF8ToWstring(c.bytes, wide), c.valid) << c.bytes;
        EXPECT_EQ(wide, c.valid ? CUtils::StringUTF8ToWstring(c.bytes) : L"kept");
    }
    EXPECT_TRUE(FailureLines().empty());
}

TEST_F(Encodings, UserCodePage)
{
    EXPECT_EQ(CodePages::GetUserAnsiCodePage(), 1252u);
    EXPECT_EQ(CUtils::StringUserCPToWstring(std::string("a\0b", 3)), L"a");
    EXPECT_EQ(CUtils::StringUserCPToWstring("\x80\xE9"), L"\u20ac\u00e9");
    EXPECT_EQ(CUtils::StringUserCPToWstring("x\x81y"), L"x\ufffdy"); // no character in CP1252
    EXPECT_EQ(CUtils::WstringToStringUserCP(L"\u20ac\u00e9"), "\x80\xE9");
    EXPECT_EQ(CUtils::WstringToStringUserCP(L"a\u4e2d"), "a?");
    EXPECT_EQ(CUtils::WstringToStringUserCP(std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00), L'b'}),
              "a?b");
    EXPECT_EQ(CUtils::WstringToStringUserCP(std::wstring{wchar_t(0xDC00), L'b'}), "?b");
    EXPECT_EQ(CUtils::WstringToStringUserCP(std::wstring{L'b', wchar_t(0xD800)}), "b?");
    EXPECT_EQ(CUtils::WstringToStringUserCP(std::wstring(L"a\0b", 3)), "a");
    EXPECT_TRUE(CUtils::StringUserCPToWstring("").empty());
    EXPECT_TRUE(CUtils::WstringToStringUserCP(L"").empty());

    CodePages::SetUserAnsiCodePage(1250);
    EXPECT_EQ(CUtils::StringUserCPToWstring("\x8A"), L"\u0160");
    EXPECT_EQ(CUtils::WstringToStringUserCP(L"\u0160"), "\x8A");

    CodePages::SetUserAnsiCodePage(99999); // a code page the system does not know
    EXPECT_TRUE(CUtils::StringUserCPToWstring("abc").empty());
    EXPECT_TRUE(CUtils::WstringToStringUserCP(L"abc").empty());
    EXPECT_TRUE(FailureLines().empty());
}

TEST_F(Encodings, ConvertToUtf8ByCharacterSetName)
{
    struct Case
    {
        std::string text;
        const char* name;
        std::string utf8;
    };
    const Case cases[] = {
        {"\xA9", "ISO8859P2", "\xC5\xA0"},
        {"\xA9", "EE8ISO8859P2", "\xC5\xA0"},
        {"\x8A", "MSWIN1250", "\xC5\xA0"},
        {"\x8A", "EE8MSWIN1250", "\xC5\xA0"},
        {"\x8A", "MSWIN 1250", "\xC5\xA0"}, // blanks before the number, as atoi reads it
        {"\xE8\x9A", "MSWIN1250xyz", "\xC4\x8D\xC5\xA1"},
        {"\x80", "WE8ISO8859P1", "\xE2\x82\xAC"}, // the user's code page (1252), not Latin-1
        {"\x80", "ISO8859P2X", "\xE2\x82\xAC"},
        {"\x80", "UTF8", "\xE2\x82\xAC"},
        {"\x80", "MSWIN", "\xE2\x82\xAC"}, // no number: code page 0, the user's
        {"\x80", "", "\xE2\x82\xAC"},
        {"\xA9", "MSWIN99999", "\xA9"}, // unknown code page: the input unchanged
        {"\xA9", "MSWIN-1", "\xA9"},
        {"\xA9", "MSWIN99999999999999999999", "\xA9"},
        {"\xC5\xA0", "MSWIN65001", "\xC5\xA0"},
        {"\x8C", "MSWIN1250ISO", "\xC5\x92"}, // "ISO" comes first: the user's code page
        {std::string("a\0\xA9", 3), "ISO8859P2", "a"},
        {std::string("a\0\x8A", 3), "MSWIN1250", "a"},
        {"", "MSWIN1250", ""},
        {"plain", "ISO8859P2", "plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CUtils::StringToHex(CUtils::ConvertToUTF8(c.text, c.name)), CUtils::StringToHex(c.utf8))
            << c.name;

    EXPECT_EQ(CUtils::ConvertToUTF8("\x80", nullptr), "\xE2\x82\xAC");
    CodePages::SetUserAnsiCodePage(1250);
    EXPECT_EQ(CUtils::ConvertToUTF8("\x8C", "WE8ISO8859P1"), "\xC5\x9A");
    EXPECT_EQ(CUtils::ConvertToUTF8("\xA9", "ISO8859P2"), "\xC5\xA0");
    EXPECT_TRUE(FailureLines().empty());
}

// The library's own Latin-2 table against the system's converter, byte by byte.
TEST_F(Encodings, Latin2TableMatchesTheStandardMapping)
{
    if (!KorvexTest::HaveProgram("iconv"))
        GTEST_SKIP() << "the iconv program is missing";
    for (int b = 1; b < 256; ++b)
    {
        const std::string byte(1, static_cast<char>(b));
        const KorvexTest::CommandResult expected =
            KorvexTest::RunCommand({"iconv", "-f", "ISO-8859-2", "-t", "UTF-8"}, byte);
        ASSERT_EQ(expected.exitCode, 0);
        EXPECT_EQ(CUtils::StringToHex(CUtils::ConvertToUTF8(byte, "ISO8859P2")),
                  CUtils::StringToHex(expected.output))
            << "byte " << b;
    }
}
} // namespace
