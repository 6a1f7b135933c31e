// Base64 encoding and decoding (the class and the CUtils forms).

#include "crypto/Base64.h"
#include "CUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace
{
TEST(Base64Test, EncodesWithPadding)
{
    struct Case
    {
        std::string bytes;
        std::string text;
    };
    // One byte leaves two of the four characters to padding: "f" is 01100110, split into 011001
    // (25, Z) and 10 filled up to 100000 (32, g), hence "Zg==". The zero bytes need an explicit
    // length, since a plain literal would end at the first one.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x80", 3), "//6A"},
        {std::string("\0\0", 2), "AAA="},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Base64::Encode(c.bytes), c.text);
        EXPECT_EQ(CUtils::Base64Encode(c.bytes), c.text);
        EXPECT_EQ(CUtils::Base64Encode(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                       static_cast<unsigned int>(c.bytes.size())),
                  c.text);
    }
}

TEST(Base64Test, DecodingStopsAtTheFirstForeignCharacter)
{
    struct Case
    {
        std::string text;
        std::string bytes;
    };
    // Whole bytes gathered before the stop are kept and spare bits dropped: "Zm-9v" stops after 12
    // bits, giving "f" and discarding four.
    const Case cases[] = {
        {"Zm9v", "foo"},
        {"Zm8=", "fo"},
        {"Zm8", "fo"}, // padding is optional
        {"Zg", "f"},
        {"Z", ""},            // a single character gives nothing
        {"Zm9v Zm9v", "foo"}, // stops at the space
        {"Zm9v\nYmFy", "foo"},
        {"Zm9v=YmFy", "foo"},
        {"Zm-9v", "f"},
        {"Zm\xc3\xa9", "f"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Base64::Decode(c.text), c.bytes) << c.text;
        EXPECT_EQ(CUtils::Base64Decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64Test, AgreesWithTheBase64Program)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    // Makes 260 bytes, two more than a multiple of three, so the padded ending is compared as
    // well.
    bytes += "tail";
    // Stands before the skip so that the round trip is checked even without the program.
    EXPECT_EQ(CUtils::Base64Decode(CUtils::Base64Encode(bytes)), bytes);
    if (!KorvexTest::HaveProgram("base64"))
        GTEST_SKIP() << "base64 (coreutils) is not installed";
    // With -w 0 the program neither wraps its output nor ends it with a newline, so the texts can
    // be compared whole.
    KorvexTest::CommandResult peer = KorvexTest::RunCommand({"base64", "-w", "0"}, bytes);
    ASSERT_EQ(peer.exitCode, 0);
    EXPECT_EQ(CUtils::Base64Encode(bytes), peer.output);
}
} // namespace
