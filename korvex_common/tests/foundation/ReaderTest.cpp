/*
 * Runs the same parsing scenarios on in-memory and stream-fed readers and expects identical
 * results, so that numbers, tokens and comments cannot depend on where a buffer refill falls.
 * ForEachReader builds a fresh ReaderSet for a text and passes its readers to a lambda one after
 * another, each at the start of the data. Inside a lambda the calls build on each other, because a
 * read leaves the position from which the next one starts. That is why the checks look at the
 * returned code and often at the next character as well.
 */
#include "streams/Reader.h"
#include "StreamTestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace StreamTest;

namespace
{
// Every scenario runs over a string reader and over stream readers fed one byte and a
// few bytes per Read, with a small buffer, so refills fall everywhere.
struct ReaderSet
{
    // The parameter hides the member of the same name. The string reader gets a pointer into the
    // member, which lives as long as the readers, while the argument may be a temporary.
    explicit ReaderSet(const std::string& text) : text(text)
    {
        readers.push_back(std::make_unique<StringReader>(this->text.c_str()));
        for (size_t step : {size_t(1), size_t(3), size_t(4096)})
        {
            // Held by pointer, so a source keeps its address when the vector grows and the
            // StreamReader made from it stays valid.
            sources.push_back(std::make_unique<TrickleInputStream>(text, step));
            readers.push_back(std::make_unique<StreamReader>(*sources.back(), 16));
        }
    }
    // Members are destroyed in reverse order, so the readers go before the sources and the text
    // they were built on. Keep the readers last.
    std::string text;
    std::vector<std::unique_ptr<TrickleInputStream>> sources;
    std::vector<std::unique_ptr<Reader>> readers;
};

void ForEachReader(const std::string& text, const std::function<void(Reader&)>& check)
{
    ReaderSet set(text);
    for (size_t i = 0; i < set.readers.size(); ++i)
    {
        // Names the failing reader in the output; 1, 2 and 3 are the stream readers with steps 1,
        // 3 and 4096.
        SCOPED_TRACE(i == 0 ? "string reader" : "stream reader " + std::to_string(i));
        check(*set.readers[i]);
    }
}

TEST(Reader, Numbers)
{
    ForEachReader("  12.5e1x",
                  [](Reader& r)
                  {
                      double value = 0;
                      // The result counts the characters of the number without the leading blanks:
                      // "12.5e1" is 6. The x stays unread.
                      EXPECT_EQ(r.ReadDouble(value), 6);
                      EXPECT_EQ(value, 125.0);
                      EXPECT_EQ(r.Peek(), 'x');
                  });
    ForEachReader("abc",
                  [](Reader& r)
                  {
                      double value = 7;
                      // -2 means that something other than a number comes next. The value keeps
                      // its old content and the character is not consumed.
                      EXPECT_EQ(r.ReadDouble(value), -2);
                      EXPECT_EQ(value, 7);
                      EXPECT_EQ(r.Peek(), 'a');
                  });
    ForEachReader(" \n ",
                  [](Reader& r)
                  {
                      double value = 0;
                      // -1 means that the data ended before a number began, for doubles and
                      // integers alike.
                      EXPECT_EQ(r.ReadDouble(value), -1);
                      int64_t integer = 0;
                      EXPECT_EQ(r.ReadInteger(integer, 10), -1);
                  });
    // A number right at the end of the data, and one longer than the stream buffer.
    const std::string longNumber = "0." + std::string(40, '0') + "15";
    // longNumber is 44 characters, against a stream buffer of 16. Its 1 stands at the 41st decimal
    // place, hence 1.5e-41.
    ForEachReader("-42 0x1F " + longNumber + " 1e",
                  [&](Reader& r)
                  {
                      int64_t integer = 0;
                      EXPECT_EQ(r.ReadInteger(integer, 10), 3);
                      EXPECT_EQ(integer, -42);
                      // In base 16 the prefix is accepted and counted: "0x1F" is 4 characters and
                      // 31.
                      EXPECT_EQ(r.ReadInteger(integer, 16), 4);
                      EXPECT_EQ(integer, 31);
                      double value = 0;
                      EXPECT_EQ(r.ReadDouble(value), static_cast<int>(longNumber.size()));
                      EXPECT_DOUBLE_EQ(value, 1.5e-41);
                      EXPECT_EQ(r.ReadDouble(value), 1); // "1e" is the number 1 followed by e
                      EXPECT_EQ(r.NextChar(), 'e');
                      EXPECT_TRUE(r.IsEof());
                  });
}

TEST(Reader, NumbersWrittenTogetherAndNumbersLongerThanTheFirstCopy)
{
    // Many numbers in one run of number characters, and numbers of several hundred digits
    // (also with their exponent just past the first copy of the run).
    std::string together;
    // The minus sign is the only separator, so a number has to end where the next sign begins. A
    // thousand times -1 and a thousand times -2 add up to -3000.
    for (int i = 0; i < 2000; ++i)
        together += i % 2 == 0 ? "-1" : "-2";
    const std::string digits(300, '1');
    // 255 characters, with the 5 at the 253rd decimal place. The exponent turns 5e-253 into
    // 5e-250, so a parser that cut the run before "e+3" would give a different value and count.
    const std::string mantissa = "0." + std::string(252, '0') + "5";
    ForEachReader(together + " " + digits + " " + mantissa + "e+3 " + digits,
                  [&](Reader& r)
                  {
                      double sum = 0;
                      for (int i = 0; i < 2000; ++i)
                      {
                          double value = 0;
                          ASSERT_GT(r.ReadDouble(value), 0) << i;
                          sum += value;
                      }
                      EXPECT_EQ(sum, -3000.0);
                      double value = 0;
                      EXPECT_EQ(r.ReadDouble(value), 300);
                      EXPECT_DOUBLE_EQ(value, 1.1111111111111111e299);
                      EXPECT_EQ(r.ReadDouble(value), static_cast<int>(mantissa.size() + 3));
                      EXPECT_DOUBLE_EQ(value, 5e-250);
                      int64_t integer = 0;
                      // The count is still 300: an out-of-range integer is consumed whole, which
                      // is why the reader is at the end afterwards.
                      EXPECT_EQ(r.ReadInteger(integer, 10), 300); // out of range: strtoll's limit
                      EXPECT_EQ(integer, INT64_MAX);
                      EXPECT_TRUE(r.IsEof());
                  });
    // The counts are 1, 2 and 2 because the sign belongs to the number after it: 7 - 8 - 9 = -10.
    ForEachReader("7-8-9",
                  [](Reader& r)
                  {
                      int64_t a = 0, b = 0, c = 0;
                      EXPECT_EQ(r.ReadInteger(a, 10), 1);
                      EXPECT_EQ(r.ReadInteger(b, 10), 2);
                      EXPECT_EQ(r.ReadInteger(c, 10), 2);
                      EXPECT_EQ(a + b + c, -10);
                  });
}

TEST(Reader, WhitespaceAndComments)
{
    const std::pair<std::string, int> cases[] = {
        {"/* text ** text */ 7", '7'},        {"/*/ 7", '7'},          {"/ 7", '/'},
        {"  /**/\t/***/\n/* a * b */x", 'x'}, {"/* never closed", -1}, {"", -1},
    };
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE(text);
        // The init capture is needed because C++17 does not allow a lambda to capture a structured
        // binding directly.
        ForEachReader(text,
                      [&, expected = expected](Reader& r) { EXPECT_EQ(r.SkipWhitespace(true), expected); });
    }
    ForEachReader("1, 2 ,3",
                  [](Reader& r)
                  {
                      // With the comma treated as whitespace, the integer reads step over the
                      // separators themselves. Skipped characters are not counted, so each result
                      // stays 1.
                      r.SetWhitespace(" ,\t\r\n");
                      int64_t a = 0, b = 0, c = 0;
                      EXPECT_EQ(r.ReadInteger(a, 10), 1);
                      EXPECT_EQ(r.ReadInteger(b, 10), 1);
                      EXPECT_EQ(r.ReadInteger(c, 10), 1);
                      EXPECT_EQ(a * 100 + b * 10 + c, 123);
                  });
}

TEST(Reader, StepTokensAndStrings)
{
    // A quote of 0 asks for an unquoted token. The result is 0 for a token that was properly
    // ended, 1 for an unquoted one cut off by the end of the data, -2 for a quoted one that could
    // not be completed and -1 for no data; next is what Peek must then return.
    struct Case
    {
        std::string text;
        char quote;
        std::string token;
        int result;
        int next;
    };
    // Tokens come back raw: the doubled quote in 'It''s' and the backslashes stay as written. A
    // semicolon belongs to an unquoted token, and a hyphen does too unless it comes first, so
    // "A-B" is one token but "-A" gives an empty one. Bytes above 127 are reported as negative
    // numbers, 0xC3 as -61, hence the signed char casts.
    const Case cases[] = {
        {"'It''s',", '\'', "It''s", 0, ','},
        {"'abc", '\'', "abc", -2, -1},
        {"DATA;", 0, "DATA;", 0, -1},
        {"#12=", 0, "", 0, '#'},
        {"-A", 0, "", 0, '-'},
        {"A-B)", 0, "A-B", 0, ')'},
        {"ABC", 0, "ABC", 1, -1},
        {"  IFCWALL_2(", 0, "IFCWALL_2", 0, '('},
        {"'a\\'b' x", '\'', "a\\'b", 0, ' '},
        {"'\\X2\\00E9\\X0\\'", '\'', "\\X2\\00E9\\X0\\", 0, -1},
        {"'ab\xc3\xa9'", '\'', "ab\xc3", -2, static_cast<signed char>(0xA9)},
        {"AB\xc3 ", 0, "AB\xc3", 1, ' '},
        {"\xc3X", 0, "", static_cast<signed char>(0xC3), static_cast<signed char>(0xC3)},
        {"", '\'', "", -1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        ForEachReader(c.text,
                      [&](Reader& r)
                      {
                          // Old content shows that ReadString replaces the token even when it
                          // finds nothing, as with "#12=" and with empty data.
                          std::string token = "stale";
                          EXPECT_EQ(r.ReadString(token, c.quote), c.result);
                          EXPECT_EQ(token, c.token);
                          EXPECT_EQ(r.Peek(), c.next);
                      });
    }
}

TEST(Reader, CharactersLinesSkipsAndRemaining)
{
    ForEachReader("a\nb\nrest of it",
                  [](Reader& r)
                  {
                      EXPECT_EQ(r.NextChar(), 'a');
                      EXPECT_EQ(r.NextChar(), '\n');
                      EXPECT_EQ(r.NextChar(), 'b');
                      EXPECT_EQ(r.NextChar(), '\n');
                      // Lines count from 1, so two consumed line feeds give 3.
                      EXPECT_EQ(r.GetLine(), 3);
                      // SkipUntil stops on the character without consuming it. Skip(-2) then goes
                      // back from the f over the o to the blank, and SkipWhile passes both again
                      // and returns to the f.
                      EXPECT_EQ(r.SkipUntil("f"), 'f');
                      EXPECT_EQ(r.Skip(-2), ' ');
                      EXPECT_EQ(r.SkipWhile(" o"), 'f');
                      std::string rest;
                      r.ReadRemaining(rest); // what one refill could buffer, left unread
                      ASSERT_FALSE(rest.empty());
                      // How much is buffered differs between the readers, so only a prefix of "f
                      // it" can be expected, of whatever length came back.
                      EXPECT_EQ(rest, std::string("f it").substr(0, rest.size()));
                      EXPECT_EQ(r.Peek(), 'f');
                      EXPECT_EQ(r.Skip(100), -1);
                      EXPECT_TRUE(r.IsEof());
                      // At the end of the data even an empty stop set has to return -1 and not
                      // search on.
                      EXPECT_EQ(r.SkipUntil(""), -1);
                  });
    StringReader r("abc");
    EXPECT_EQ(r.Skip(2), 'c');
    EXPECT_EQ(r.Skip(-5), 'a'); // not that far back in the window: start over
    // A null pointer counts as empty text.
    StringReader empty(nullptr);
    EXPECT_TRUE(empty.IsEof());
    EXPECT_EQ(empty.NextChar(), -1);
}

TEST(Reader, StreamReaderKeepsMarkedBytesAndGrowsForLongTokens)
{
    // Over six times the buffer size and delivered one byte at a time, so the buffer has to grow
    // while the token is still being collected.
    const std::string longToken(100, 'T');
    TrickleInputStream source("  " + longToken + " 3.25 tail", 1);
    StreamReader r(source, 16);
    std::string token;
    EXPECT_EQ(r.ReadString(token, 0), 0);
    EXPECT_EQ(token, longToken);
    r.SkipWhitespace(true);
    r.SetMark(); // a client may come back to the number
    int64_t integer = 0;
    // The integer ends at the decimal point, after one character. Skip(-1) returns to the 3, which
    // the mark keeps in the buffer, and ReadDouble then takes all 4 characters of "3.25".
    EXPECT_EQ(r.ReadInteger(integer, 10), 1);
    EXPECT_EQ(integer, 3);
    EXPECT_EQ(r.Skip(-1), '3');
    double value = 0;
    EXPECT_EQ(r.ReadDouble(value), 4);
    EXPECT_EQ(value, 3.25);
    // Result 1, since the data ends before anything closes the token.
    EXPECT_EQ(r.ReadString(token, 0), 1);
    EXPECT_EQ(token, "tail");
    EXPECT_EQ(r.Peek(), -1);
}
} // namespace
