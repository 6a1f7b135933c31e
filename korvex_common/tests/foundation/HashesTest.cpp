/*
 * Checks the CRC, SHA, HMAC and hashing-stream classes against fixed check values and against
 * python3's zlib, hashlib and hmac, which act as an independent oracle. Test messages come from a
 * repeatable generator and go through one helper that resets a hash, feeds it in uneven pieces and
 * collects the digest. SHA digests and MACs are compared as hex text, CRCs as decimal numbers. The
 * python-backed tests need a python3 command that can be run.
 */
#include "StreamTestHelpers.h"
#include "TestSupport.h"
#include "crypto/Crc32.h"
#include "crypto/HMAC.h"
#include "crypto/HashStreams.h"
#include "crypto/Sha.h"
#include "streams/StringStreams.h"

#include <gtest/gtest.h>

#include <memory>

using namespace StreamTest;

namespace
{
// The length is explicit because a digest or key may hold zero bytes, at which a plain C string
// would end.
std::string Bytes(const unsigned char* data, size_t length)
{
    return std::string(reinterpret_cast<const char*>(data), length);
}

// Runs a python3 snippet (stdlib only) with the data on its standard input and returns
// what it printed, without the final line feed.
std::string Python(const std::string& script, const std::string& input = {})
{
    const auto result = KorvexTest::RunCommand({"python3", "-c", script}, input);
    // A failed script is recorded but does not stop the test: gtest's ASSERT macros cannot be used
    // in a function that returns a value. The comparison in the caller then fails as well.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Feeds data in uneven pieces so that block boundaries fall everywhere.
std::string Digest(MHash& hash, const std::string& data)
{
    // Starting from Reset lets callers pass the same object for message after message.
    hash.Reset();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t done = 0;
    // Pieces grow 1, 4, 13, 40, 121 and so on, the last one cut to what is left: 128 bytes go in
    // as 1, 4, 13, 40 and 70. Empty data makes no Update call at all, so Finish then runs on a
    // freshly reset hash.
    for (size_t piece = 1; done < data.size(); piece = piece * 3 + 1)
    {
        const size_t n = std::min(piece, data.size() - done);
        hash.Update(p + done, static_cast<unsigned int>(n));
        done += n;
    }
    std::string out(static_cast<size_t>(hash.GetDigestSize()), '\0');
    hash.Finish(reinterpret_cast<unsigned char*>(out.data()), static_cast<unsigned int>(out.size()));
    return out;
}

// A xorshift generator with a fixed seed, so each run sees the same bytes and a shorter result is
// a prefix of a longer one. The seed must not be zero, since zero would stay zero through every
// step.
std::string PatternBytes(size_t count)
{
    std::string s(count, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

TEST(Crc32, CheckValuesOfBothTables)
{
    const std::string digits = "123456789";
    const auto* p = reinterpret_cast<const unsigned char*>(digits.data());
    Crc32 standard;
    standard.Update(p, 9);
    EXPECT_EQ(standard.Value(), 0xCBF43926u);
    unsigned char out[8] = {};
    standard.Finish(out, 4);
    EXPECT_EQ(Bytes(out, 4), "\xCB\xF4\x39\x26");
    standard.Finish(out, 8); // Finish keeps the state
    EXPECT_EQ(Bytes(out, 4), "\xCB\xF4\x39\x26");

    // Value() and Finish agree on byte order here too, but the result is the usual CRC-32C check
    // value 0xE3069283 with its four bytes reversed.
    Crc32 castagnoli(Crc32::kCastagnoliPolynomial);
    castagnoli.Update(p, 9);
    castagnoli.Finish(out, 4);
    EXPECT_EQ(Bytes(out, 4), "\x83\x92\x06\xE3");
    EXPECT_EQ(castagnoli.Value(), 0x839206E3u);

    Crc32 other(0x04C11DB7u); // any other value is the standard table
    other.Update(p, 9);
    // A null pointer leaves the CRC as it was, even with a length of 5: the value below is still
    // that of the nine digits.
    other.Update(nullptr, 5);
    EXPECT_EQ(other.Value(), 0xCBF43926u);
    EXPECT_EQ(CatchKX([&] { other.Finish(out, 3); }).first, "Ivalid CRC output buffer length");
    EXPECT_EQ(other.GetBlockSize(), 1);
    EXPECT_EQ(other.GetDigestSize(), 4);

    // UpdateCRC is the bare table step, so the caller supplies both the all-ones start and the
    // final inversion.
    uint32_t running = 0xFFFFFFFFu;
    for (unsigned char c : digits)
        running = Crc32::UpdateCRC(running, c);
    EXPECT_EQ(~running, 0xCBF43926u);
}

TEST(Crc32, MatchesPythonZlibOnLongerData)
{
    const std::string data = PatternBytes(100000);
    Crc32 crc;
    // The returned digest is not needed; the call serves to feed the data in pieces, and the CRC
    // is then read through Value().
    Digest(crc, data);
    EXPECT_EQ(std::to_string(crc.Value()),
              Python("import sys,zlib; print(zlib.crc32(sys.stdin.buffer.read()))", data));
    crc.Update(reinterpret_cast<const unsigned char*>("x"), 1); // continues after Finish
    EXPECT_EQ(std::to_string(crc.Value()),
              Python("import sys,zlib; print(zlib.crc32(sys.stdin.buffer.read()+b'x'))", data));
}

TEST(Sha, DigestsMatchHashlibAtBlockEdges)
{
    Sha1 sha1;
    Sha256 sha256;
    Sha512 sha512;
    // Padding adds one byte plus a length field of 8 bytes, or 16 for SHA-512. So 55 is the
    // longest message that still fits one 64-byte block (55 + 1 + 8) and 56 spills into a second;
    // 111 and 112 do the same for SHA-512's 128-byte block.
    for (size_t size : {0, 1, 55, 56, 63, 64, 111, 112, 128, 1 << 20})
    {
        SCOPED_TRACE(size);
        const std::string data = PatternBytes(size);
        const std::string expected = Python("import sys,hashlib; d=sys.stdin.buffer.read(); "
                                            "print(hashlib.sha1(d).hexdigest(), "
                                            "hashlib.sha256(d).hexdigest(), hashlib.sha512(d).hexdigest())",
                                            data);
        EXPECT_EQ(Hex(Digest(sha1, data)) + " " + Hex(Digest(sha256, data)) + " " + Hex(Digest(sha512, data)),
                  expected);
    }
    EXPECT_EQ(sha512.GetBlockSize(), 64); // deliberately the library's value, not SHA-512's 128
    unsigned char out[64];
    // Each buffer is declared one byte shorter than the digest (20, 32 and 64 bytes), which has to
    // be refused.
    EXPECT_EQ(CatchKX([&] { sha1.Finish(out, 19); }).first, "Too small output size for SHA1");
    EXPECT_EQ(CatchKX([&] { sha256.Finish(out, 31); }).first, "Too small output size for SHA256");
    EXPECT_EQ(CatchKX([&] { sha512.Finish(out, 63); }).first, "Too small output size for SHA512");
}

// The HMAC works on the caller's hash object and does not own it, so the same hash can serve one
// key after another.
std::string Mac(MHash& inner, const std::string& key, const std::string& data)
{
    HMAC hmac(&inner, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    std::string out = Digest(hmac, data);
    // A second message after Reset gives the same MAC.
    EXPECT_EQ(Digest(hmac, data), out);
    return out;
}

TEST(HMAC, Sha1AndSha256FollowRFC2104)
{
    // The inputs of RFC 2202's HMAC-SHA-1 cases, keys longer than the block included.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(20, '\x0b'), "Hi There"},
        {"Jefe", "what do ya want for nothing?"},
        {std::string(20, '\xaa'), std::string(50, '\xdd')},
        {Bytes(reinterpret_cast<const unsigned char*>("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                                                      "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"),
               25),
         std::string(50, '\xcd')},
        {std::string(20, '\x0c'), "Test With Truncation"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"},
        {"", ""},
    };
    Sha1 sha1;
    Sha256 sha256;
    for (const auto& [key, data] : cases)
    {
        SCOPED_TRACE(data);
        // Key and data travel as hex around a comma, since they hold arbitrary bytes. The empty
        // case sends just ",", which splits into two empty strings.
        const std::string oracle =
            Python("import sys,hmac,hashlib; k,d=[bytes.fromhex(x) for x in sys.stdin.read().split(',')]; "
                   "print(hmac.new(k,d,hashlib.sha1).hexdigest(), hmac.new(k,d,hashlib.sha256).hexdigest())",
                   Hex(key) + "," + Hex(data));
        EXPECT_EQ(Hex(Mac(sha1, key, data)) + " " + Hex(Mac(sha256, key, data)), oracle);
    }
    // RFC 2202 case 1, as printed in the RFC.
    EXPECT_EQ(Hex(Mac(sha1, std::string(20, '\x0b'), "Hi There")),
              "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST(HMAC, Sha512UsesSixtyFourBytePads)
{
    // Builds the MAC by hand with the key padded to 64 bytes, or hashed first when longer, and
    // prints it before python's own HMAC-SHA-512, which pads to 128.
    const std::string construction =
        "import sys,hmac,hashlib; k,d=[bytes.fromhex(x) for x in sys.stdin.read().split(',')]\n"
        "kb=(hashlib.sha512(k).digest() if len(k)>64 else k).ljust(64,b'\\0')\n"
        "i=hashlib.sha512(bytes(x^0x36 for x in kb)+d).digest()\n"
        "print(hashlib.sha512(bytes(x^0x5c for x in kb)+i).hexdigest(), "
        "hmac.new(k,d,hashlib.sha512).hexdigest())";
    Sha512 sha512;
    // A key of 64 bytes is still used as it is; 65 is the first length that gets hashed down.
    for (size_t keyLength : {0, 16, 32, 64, 65, 128, 200})
    {
        SCOPED_TRACE(keyLength);
        const std::string key = PatternBytes(keyLength);
        // Key and data come from the same byte sequence; dropping up to six bytes varies the
        // data's start and length.
        const std::string data = PatternBytes(300).substr(keyLength % 7);
        const std::string both = Python(construction, Hex(key) + "," + Hex(data));
        const std::string ours = Hex(Mac(sha512, key, data));
        // A SHA-512 digest is 128 hex digits, so the first value ends at 128, a space follows, and
        // the second starts at 129.
        EXPECT_EQ(ours, both.substr(0, 128));
        EXPECT_NE(ours, both.substr(129)); // not RFC 4231 HMAC-SHA-512
    }
}

TEST(HashStreams, HashWhatPassesThrough)
{
    const std::string data = PatternBytes(5000);
    Sha256 direct;
    const std::string expected = Digest(direct, data);

    for (size_t readSize : {1, 3, 7, 64})
    {
        StringInputStream source(data);
        // The hash made with new is handed over with true, as nothing here deletes it; the CRC on
        // the stack further down is passed with false.
        HashInputStream in(source, false, new Sha256, true);
        EXPECT_EQ(ReadAllWith(in, readSize), data);
        std::string out(32, '\0');
        in.Hash().Finish(reinterpret_cast<unsigned char*>(out.data()), 32);
        EXPECT_EQ(out, expected);
    }

    // Skipped bytes are hashed too; Reset restarts hash and source.
    StringInputStream source(data);
    Crc32 crc;
    HashInputStream in(source, false, &crc, false);
    EXPECT_EQ(in.Skip(4000), 4000);
    EXPECT_EQ(ReadAllWith(in, 64).size(), 1000u);
    Crc32 whole;
    whole.Update(reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned int>(data.size()));
    // 4000 skipped and 1000 read bytes make up the whole 5000, so the values match only if
    // skipping feeds the hash.
    EXPECT_EQ(crc.Value(), whole.Value());
    in.Reset();
    EXPECT_EQ(ReadAllWith(in, 100), data);
    // Had Reset rewound the source alone, the CRC would now cover the data twice.
    EXPECT_EQ(crc.Value(), whole.Value());

    RecordingOutputStream target;
    {
        // The inner block destroys the filter before the target's counters are read, so a close
        // made by its destructor would show up.
        HashOutputStream out(target, false, new Sha256, true);
        out.Write(data.data(), 10);
        out.Write(data.data() + 10, data.size() - 10);
        std::string digest(32, '\0');
        out.Hash().Finish(reinterpret_cast<unsigned char*>(digest.data()), 32);
        EXPECT_EQ(digest, expected);
        out.Flush();
    }
    EXPECT_EQ(target.bytes, data);
    EXPECT_EQ(target.flushes, 1);
    EXPECT_EQ(target.closes, 0); // the output filter does not close its target
}
} // namespace
