// Random text, GUIDs and UUIDs.

#include "CUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace
{
// The order matters: the cases below take a prefix of this string as the allowed set, so an
// alphabet size of 36 stands for the digits plus the lower-case letters.
const std::string Alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(RandomValuesTest, LengthAndAlphabetRules)
{
    struct Case
    {
        int length;
        int alphabetSize;
        size_t expectedLength;
        size_t usedAlphabet;
    };
    // A length below 1 still yields one character, and an alphabet size outside 1 to 62 falls back
    // to the full set, so {5, 100} and {40, 0} both expect 62. Size 1 leaves only '0'.
    const Case cases[] = {
        {0, 10, 1, 10},   {-5, 16, 1, 16}, {5, 100, 5, 62},  {40, 0, 40, 62},
        {40, -3, 40, 62}, {64, 1, 64, 1},  {64, 36, 64, 36},
    };
    for (const Case& c : cases)
    {
        const std::string text = CUtils::GetRandomASCIIString(c.length, c.alphabetSize);
        EXPECT_EQ(text.size(), c.expectedLength);
        EXPECT_EQ(text.find_first_not_of(Alphabet.substr(0, c.usedAlphabet)), std::string::npos) << text;
        const std::wstring wide = CUtils::GetRandomASCIIWString(c.length, c.alphabetSize);
        EXPECT_EQ(wide.size(), c.expectedLength);
        EXPECT_EQ(std::string(wide.begin(), wide.end()).find_first_not_of(Alphabet.substr(0, c.usedAlphabet)),
                  std::string::npos);
    }
}

TEST(RandomValuesTest, EveryCharacterOfTheAlphabetTurnsUp)
{
    // 62 characters in 20000 draws: a missing one means a skewed mapping.
    const std::string text = CUtils::GetRandomASCIIString(20000, 62);
    // With fair draws the chance of missing a character is about 62 * (61/62)^20000, far below
    // 1e-100, so this does not fail by bad luck.
    const std::set<char> seen(text.begin(), text.end());
    EXPECT_EQ(seen.size(), 62u);
    // Tokens do not repeat, also across threads.
    std::set<std::string> tokens;
    // Sized before the threads start, so the vector does not reallocate and each thread writes
    // only its own element.
    std::vector<std::string> fromThreads(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while the threads run.
    for (size_t i = 0; i < fromThreads.size(); ++i)
        threads.emplace_back([&, i] { fromThreads[i] = CUtils::GetRandomASCIIString(32, 62); });
    for (std::thread& thread : threads)
        thread.join();
    tokens.insert(fromThreads.begin(), fromThreads.end());
    EXPECT_EQ(tokens.size(), fromThreads.size());
}

bool IsLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

void ExpectGuidShape(const std::string& text)
{
    // ASSERT leaves this function on a wrong length, which keeps the fixed indexes below in range.
    ASSERT_EQ(text.size(), 36u) << text;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(text[i], '-') << text;
        else
            EXPECT_TRUE(IsLowerHex(text[i])) << text;
    }
    // Index 14 opens the third group, where a random UUID carries its version digit.
    EXPECT_EQ(text[14], '4') << text;
}

TEST(RandomValuesTest, GuidAndUuidText)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i)
    {
        const std::string guid = CUtils::CreateGUID();
        const std::string uuid = CUtils::GenerateUUID();
        ExpectGuidShape(guid);
        ExpectGuidShape(uuid);
        // Index 19 opens the fourth group; its top two bits are 10, which leaves the digits 8, 9,
        // a and b.
        EXPECT_NE(std::string("89ab").find(guid[19]), std::string::npos) << guid; // the GUID variant
        seen.insert(guid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}
} // namespace
