#include "CUtils.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace
{
// Each test runs in its own current folder so the failure log can be read back.
class Encodings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.Path());
    }
    void TearDown() override { std::filesystem::current_path(m_previous); }
    std::string FailureLog() const { return KorvexTest::ReadFileBytes(m_dir.File("error_string_log.txt")); }

    KorvexTest::TempDir m_dir;
    std::filesystem::path m_previous;
};

TEST_F(Encodings, InvalidUtf8GivesEmptyTextAndALogLine)
{
    struct Case
    {
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"\xC0\x80", "Invalid UTF-8"},
        {"\x80", "Invalid UTF-8"},
        {"\xED\xA0\x80", "Invalid code point"},
        {"ok\xE2\x82", "Not enough space"},
    };
    std::string expectedLog;
    for (const Case& c : cases)
    {
        EXPECT_TRUE(CUtils::StringUTF8ToWstring(c.bytes).empty());
        expectedLog += std::string("StringUTF8ToWstring exception: ") + c.reason + "\n";
    }
    EXPECT_EQ(FailureLog(), expectedLog);
}

TEST_F(Encodings, InvalidUtf16GivesEmptyTextAndALogLine)
{
    EXPECT_TRUE(CUtils::WstringToStringUTF8(std::wstring(1, wchar_t(0xDC00))).empty());
    EXPECT_TRUE(CUtils::WstringToStringUTF8(std::wstring(L"a") + wchar_t(0xD800)).empty());
    EXPECT_EQ(FailureLog(), "WstringToStringUTF8 exception: Invalid UTF-16\n"
                            "WstringToStringUTF8 exception: Invalid UTF-16\n");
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
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("error_string_log.txt")));
}
} // namespace
