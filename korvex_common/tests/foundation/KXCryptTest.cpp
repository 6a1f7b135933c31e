/*
 * Checks digests, key derivation, AES messages and encrypted files against results computed
 * independently by python3 and openssl, which are run as child processes and so must be installed.
 * An AES message is a 64-byte MAC of the plain text, a 16-byte IV and the padded CBC cipher text,
 * and the file tests put that same message behind a one-line text header. The AES calls report
 * failure by return code, while the file, HKDF and PBKDF2 calls throw, and CatchKX turns the
 * exception into a pair of text and code. Tests that touch the disk work in a temporary folder of
 * their own.
 */
#include "crypto/KXCrypt.h"
#include "CUtils.h"
#include "StreamTestHelpers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace StreamTest;

namespace
{
using KorvexTest::W;
// Uses EXPECT rather than ASSERT because the function returns a value, and gtest allows fatal
// assertions only in void functions. A failed tool is therefore reported with its output, and the
// caller goes on with whatever text came back.
std::string RunTool(const std::vector<std::string>& argv, const std::string& input = {})
{
    const auto result = KorvexTest::RunCommand(argv, input);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string out = result.output;
    return out;
}

std::string Python(const std::string& script, const std::string& input = {})
{
    std::string out = RunTool({"python3", "-c", script}, input);
    // print() ends its output with a line feed that is not part of the value. The trimming is done
    // here and not in RunTool, whose openssl output is raw bytes that may rightly end in 0x0a.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The MAC construction of the message format, built independently with hashlib.
std::string PythonMac(const std::string& key, const std::string& text)
{
    // Keys over 64 bytes are replaced by their SHA-512 digest, then padded with zeros to 64 bytes.
    // Standard HMAC-SHA512 pads to 128 bytes, so Python's hmac module gives other values and
    // cannot replace this script. Key and text travel as hex around a comma, which keeps arbitrary
    // bytes intact and lets either one be empty.
    return Python("import sys,hashlib; k,d=[bytes.fromhex(x) for x in sys.stdin.read().split(',')]\n"
                  "kb=(hashlib.sha512(k).digest() if len(k)>64 else k).ljust(64,b'\\0')\n"
                  "i=hashlib.sha512(bytes(x^0x36 for x in kb)+d).digest()\n"
                  "print(hashlib.sha512(bytes(x^0x5c for x in kb)+i).hexdigest())",
                  Hex(key) + "," + Hex(text));
}

// 32 characters, used as raw key bytes, so it selects AES-256.
const std::string kKey32 = "0123456789abcdef0123456789ABCDEF";

TEST(KXCrypt, RandomData)
{
    const std::string printable = KXCrypt::GetRandomData(40, true);
    ASSERT_EQ(printable.size(), 40u);
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    EXPECT_EQ(printable.find_first_not_of(alphabet), std::string::npos);
    const std::string big = KXCrypt::GetRandomData(5000, false); // more than one generator request
    ASSERT_EQ(big.size(), 5000u);
    // 5000 random bytes should hit practically all 256 values, so 200 is a loose bound that fails
    // only for output that is clearly not random, such as a tail left at zero.
    EXPECT_GT(std::set<char>(big.begin(), big.end()).size(), 200u);
    EXPECT_NE(KXCrypt::GetRandomData(32, false), KXCrypt::GetRandomData(32, false));
    // A negative size counts as a request for nothing: the call succeeds and the old content is
    // still cleared.
    std::string out = "old";
    EXPECT_EQ(KXCrypt::GetRandomData(out, -5, false), 0);
    EXPECT_TRUE(out.empty());
}

TEST(KXCrypt, DigestsAndKeyDerivationMatchPython)
{
    const std::string data = "The quick brown fox\x00\xff jumps";
    // Python 3 prints the checksum as an unsigned number, so the decimal texts agree for values of
    // 2^31 and above only if Crc32 returns an unsigned value too.
    EXPECT_EQ(std::to_string(KXCrypt::Crc32(data)),
              Python("import sys,zlib; print(zlib.crc32(sys.stdin.buffer.read()))", data));
    EXPECT_EQ(Hex(KXCrypt::SHA1(data)) + " " + Hex(KXCrypt::SHA512(data)),
              Python("import sys,hashlib; d=sys.stdin.buffer.read(); "
                     "print(hashlib.sha1(d).hexdigest(), hashlib.sha512(d).hexdigest())",
                     data));
    // The keys cover an empty key, a short one that is padded, and one of 100 bytes, which exceeds
    // the 64-byte block and has to be hashed first.
    for (const std::string& key : {std::string(), std::string("k"), std::string(100, 'L')})
        EXPECT_EQ(Hex(KXCrypt::HMAC_SHA512(key, data)), PythonMac(key, data));

    // The output lengths are no multiple of the digest size, so both the joining of blocks and the
    // cut of the last one are tested: 66 is three SHA-1 blocks of 20 plus 6 bytes, 40 is one
    // SHA-256 block of 32 plus 8.
    EXPECT_EQ(
        Hex(KXCrypt::DeriveKey_PBKDF2_HMAC_SHA1("password", "salt\x01", 1000, 66)) + " " +
            Hex(KXCrypt::DeriveKey_PBKDF2_HMAC_SHA256("password", "salt\x01", 3, 40)),
        Python("import hashlib; print(hashlib.pbkdf2_hmac('sha1',b'password',b'salt\\x01',1000,66).hex(), "
               "hashlib.pbkdf2_hmac('sha256',b'password',b'salt\\x01',3,40).hex())"));
    EXPECT_EQ(CatchKX([] { KXCrypt::DeriveKey_PBKDF2_HMAC_SHA1("p", "s", 1, -1); }).first, "PBKDF failed");
}

TEST(KXCrypt, HKDFSizes)
{
    EXPECT_EQ(CatchKX([] { KXCrypt::HKDF("in", 12); }).first, "Bits must be multiply of 8");
    EXPECT_EQ(KXCrypt::HKDF("in", 256).size(), 32u);
    EXPECT_EQ(KXCrypt::HKDF("in", 512).size(), 64u);
    const std::string long1 = KXCrypt::HKDF("in", 1024);
    EXPECT_EQ(long1.size(), 128u);
    // Two calls with the same input must differ, so a caller has to keep the derived key; it
    // cannot be computed again from the input.
    EXPECT_NE(KXCrypt::HKDF("in", 512), KXCrypt::HKDF("in", 512));
}

TEST(KXCrypt, AesMessagesMatchOpensslAndTheMacConstruction)
{
    for (const std::string& key : {std::string(16, 'a'), std::string(24, 'b'), kKey32})
    {
        // The lengths sit around the 16-byte block boundary, where padding mistakes show: 15 bytes
        // still fit one block, while 16 need a second block made of padding alone.
        for (size_t length : {0, 1, 15, 16, 17, 1000})
        {
            SCOPED_TRACE(::testing::Message() << key.size() << " byte key, " << length << " byte text");
            // Overwrites the first characters with as many from "hello", so the length stays as
            // asked: 1 gives "h", 17 gives "hello" and twelve x.
            const std::string text =
                std::string(length, 'x')
                    .replace(0, std::min<size_t>(length, 5), "hello", 0, std::min<size_t>(length, 5));
            std::string message;
            ASSERT_EQ(KXCrypt::AES_Encrypt(text, key, message), 0);
            // MAC and IV take 64 + 16 = 80 bytes. Lengths 0 and 15 give 96 bytes in total, 16 and
            // 17 give 112, and 1000 gives 80 + 63 * 16 = 1088.
            EXPECT_EQ(message.size(), 80 + (length / 16 + 1) * 16); // a whole block of padding at worst
            EXPECT_EQ(Hex(message.substr(0, 64)), PythonMac(key, text));
            // openssl checks the PKCS#7 padding while it decrypts.
            const std::string cipher = "aes-" + std::to_string(key.size() * 8) + "-cbc";
            // -K and -iv hand over the raw key and IV, so openssl derives nothing from a password
            // and expects no salt header in the input.
            EXPECT_EQ(RunTool({"openssl", "enc", "-d", "-" + cipher, "-K", Hex(key), "-iv",
                               Hex(message.substr(64, 16))},
                              message.substr(80)),
                      text);
            // Old content shows that decryption replaces the output instead of appending to it,
            // which matters most for the empty text.
            std::string back = "stale";
            EXPECT_EQ(KXCrypt::AES_Decrypt(message, key, back), 0);
            EXPECT_EQ(back, text);
        }
    }
    std::string out = "kept";
    EXPECT_EQ(KXCrypt::AES_Encrypt("x", std::string(20, 'k'), out), -32); // mbedTLS: invalid key length
    // A failed encryption leaves the output as it was, whereas a failed decryption empties it, as
    // the next test checks.
    EXPECT_EQ(out, "kept");
}

TEST(KXCrypt, AesDecryptDeliversNothingUnlessPaddingAndMacHold)
{
    const std::string text = "Secret plan: 42 walls.";
    std::string message;
    ASSERT_EQ(KXCrypt::AES_Encrypt(text, kKey32, message), 0);
    struct Case
    {
        const char* name;
        std::string message;
        std::string key;
        int result;
    };
    // Works on a copy, so each case differs from the good message in a single bit. The 22-byte
    // text makes a message of 112 bytes: MAC at 0 to 63, IV at 64 to 79, cipher text from 80.
    auto flipped = [&](size_t at)
    {
        std::string m = message;
        m[at] = static_cast<char>(m[at] ^ 0x01);
        return m;
    };
    // A cipher text whose MAC matches the text but whose padding is wrong (the last
    // padding byte says 13, one of the others says 12).
    std::string badPadding = "abc" + std::string(12, '\x0d') + "\x0d";
    badPadding[5] = '\x0c';
    const std::string iv(16, '\x07');
    // The MAC covers "abc" alone, so only the padding check can reject this message. -nopad is
    // needed because the 16 bytes already carry their padding and openssl would otherwise add a
    // block.
    const std::string badPaddingMessage =
        KXCrypt::HMAC_SHA512(kKey32, "abc") + iv +
        RunTool({"openssl", "enc", "-aes-256-cbc", "-nopad", "-K", Hex(kKey32), "-iv", Hex(iv)}, badPadding);
    // Wrong padding and a wrong MAC must give the same code, so a caller cannot tell them apart.
    // Changing IV byte 70 turns only text byte 6 from a space into '!' and leaves the padding
    // valid, so there the MAC has to catch it. 95 bytes is one less than the smallest message, 64
    // + 16 + 16.
    const Case cases[] = {
        {"MAC byte changed", flipped(3), kKey32, KXCrypt::kAuthenticationFailed},
        {"IV byte changed", flipped(70), kKey32, KXCrypt::kAuthenticationFailed},
        {"cipher byte changed", flipped(message.size() - 1), kKey32, KXCrypt::kAuthenticationFailed},
        {"wrong key", message, std::string(32, 'w'), KXCrypt::kAuthenticationFailed},
        {"bad padding, right MAC", badPaddingMessage, kKey32, KXCrypt::kAuthenticationFailed},
        {"95 bytes", message.substr(0, 95), kKey32, KXCrypt::kMessageTooShort},
        {"20-byte cipher part", message.substr(0, 100), kKey32, KXCrypt::kNotWholeBlocks},
        {"key of 20 bytes", message, std::string(20, 'k'), -32},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The old content must be gone after each failure, so a caller that overlooks the code
        // does not take it for decrypted text.
        std::string out = "stale";
        EXPECT_EQ(KXCrypt::AES_Decrypt(c.message, c.key, out), c.result);
        EXPECT_TRUE(out.empty());
    }
    // The six-argument form with the parts given apart.
    std::string out;
    // The fifth argument is the offset at which the cipher text starts, so the whole message can
    // be passed without copying. The later offset of 9999 lies beyond the 112 bytes and must give
    // an error code.
    EXPECT_EQ(KXCrypt::AES_Decrypt(message.substr(0, 64), message.substr(64, 16), kKey32, message, 80, out),
              0);
    EXPECT_EQ(out, text);
    EXPECT_EQ(KXCrypt::AES_Decrypt(message.substr(0, 64), message.substr(64, 16), kKey32, message, 9999, out),
              KXCrypt::kNotWholeBlocks);
}

TEST(KXCrypt, EncryptedFilesRoundTrip)
{
    KorvexTest::TempDir dir;
    const std::string content = "line one\nline two \xc3\xa9\n";
    for (const std::string& extra : {std::string(), std::string("abcde")})
    {
        for (auto method : {KXCrypt::EncryptionMethod_Default, KXCrypt::EncryptionMethod_AES256})
        {
            // Method and extra text are both part of the name because these writes do not allow
            // overwriting, so a repeated path would throw.
            const std::string path = dir.File("aes" + std::to_string(method) + extra + ".enc");
            KXCrypt::WriteEncryptedFile(W(path), kKey32, content, method, false, extra);
            const std::string bytes = KorvexTest::ReadFileBytes(path);
            // The number counts the extra text with its line feed, so "abcde" gives 6; without
            // extra text the number is left out. The header says HMAC_SHA256 although the message
            // behind it carries the 64-byte SHA-512 MAC, and changing that word would change the
            // file format.
            const std::string expectedHead =
                "ENC AES256 HMAC_SHA256" + (extra.empty() ? std::string() : " 6\n" + extra) + "\n";
            EXPECT_EQ(bytes.substr(0, expectedHead.size()), expectedHead);
            KXCrypt::EncryptionResult result;
            EXPECT_EQ(KXCrypt::ReadEncryptedFile(W(path), kKey32, result), content);
            // Both methods read back as 2, so the default writes the AES256 format.
            EXPECT_EQ(result.method, 2);
            EXPECT_EQ(result.authentication, 1);
        }
    }

    // A file laid out by hand: the header parts ENC, AES256, HMAC_SHA256 and 6, a
    // 5-character extra text, then the message.
    std::string message;
    ASSERT_EQ(KXCrypt::AES_Encrypt(content, kKey32, message), 0);
    const std::string handmade = dir.File("handmade.enc");
    // The double space and the carriage return differ from what the writer produces; the reader
    // has to accept both.
    KorvexTest::WriteFileBytes(handmade, "ENC  AES256 HMAC_SHA256 6\r\nextra\n" + message);
    KXCrypt::EncryptionResult result;
    EXPECT_EQ(KXCrypt::ReadEncryptedFile(W(handmade), kKey32, result), content);

    // Overwriting is refused unless asked for.
    const std::string existing = dir.File("aes0.enc");
    EXPECT_EQ(CatchKX(
                  [&] {
                      KXCrypt::WriteEncryptedFile(W(existing), kKey32, "x", KXCrypt::EncryptionMethod_Default,
                                                  false, "");
                  })
                  .first,
              "Failed to open file for write: " + existing);
    // The new message is shorter than the old one, 96 bytes against 112, so leftover bytes of the
    // old file would make the read below fail.
    KXCrypt::WriteEncryptedFile(W(existing), kKey32, "new", KXCrypt::EncryptionMethod_Default, true, "");
    EXPECT_EQ(KXCrypt::ReadEncryptedFile(W(existing), kKey32, result), "new");

    const std::string refused = dir.File("refused.enc");
    EXPECT_EQ(CatchKX(
                  [&]
                  {
                      KXCrypt::WriteEncryptedFile(W(refused), kKey32, "x",
                                                  static_cast<KXCrypt::EncryptionMethod>(5), false, "");
                  })
                  .first,
              "Encryption method not supported");
    // The exception carries the code of AES_Encrypt, here -32 for the 9-byte key, next to its own
    // text.
    EXPECT_EQ(CatchKX(
                  [&] {
                      KXCrypt::WriteEncryptedFile(W(refused), "short key", "x",
                                                  KXCrypt::EncryptionMethod_AES256, false, "");
                  }),
              std::make_pair(std::string("Failed to encrypt data"), -32));
    EXPECT_FALSE(CUtils::FileExists(W(refused))); // nothing half-written is left behind
}

TEST(KXCrypt, EncryptedFilesWithTheOperatingSystemProtection)
{
    KorvexTest::TempDir dir;
    // Set before the first write and changed back at the end, because the setting is held by
    // CUtils and would otherwise point later tests at a folder of this one.
    CUtils::SetSystemProgramDataPath(W(dir.File("programdata")));
    const std::string path = dir.File("os.enc");
    KXCrypt::WriteEncryptedFile(W(path), "pw", "machine text", KXCrypt::EncryptionMethod_OS, false, "xy");
    const std::string bytes = KorvexTest::ReadFileBytes(path);
    EXPECT_EQ(bytes.substr(0, 7), "ENC OS ");
    // "ENC OS " fills bytes 0 to 6 and a 40-character field bytes 7 to 46, so the length of the
    // extra text starts at 47. It is 3 for "xy" and its line feed.
    EXPECT_EQ(bytes.substr(47, 6), " 3\nxy\n");
    KXCrypt::EncryptionResult result;
    EXPECT_EQ(KXCrypt::ReadEncryptedFile(W(path), "pw", result), "machine text");
    EXPECT_EQ(result.method, 1);
    // 2 means that no HMAC was checked; files that are not encrypted report the same value.
    EXPECT_EQ(result.authentication, 2);
    EXPECT_EQ(CatchKX([&] { KXCrypt::ReadEncryptedFile(W(path), "other password", result); }).first,
              "Decryption failed");
    CUtils::SetSystemProgramDataPath(L"");
}

TEST(KXCrypt, ReadingDamagedOrForeignFiles)
{
    KorvexTest::TempDir dir;
    std::string message;
    ASSERT_EQ(KXCrypt::AES_Encrypt("text", kKey32, message), 0);
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string error; // empty: the file comes back unchanged with method -1
    };
    const std::string aesHead = "ENC AES256 HMAC_SHA256\n";
    std::string flipped = aesHead + message;
    // The message is 96 bytes long, so offset 90 falls into its only cipher block, which starts at
    // 80.
    flipped[aesHead.size() + 90] ^= 0x20;
    // Only a first line whose first word is exactly ENC makes a file encrypted, so "ENCX" comes
    // back whole, header line included. Once that word matches, an unknown method or hash is an
    // error and not plain content. Four bytes appended to the 16-byte cipher text give the 20 of
    // the third case.
    const Case cases[] = {
        {"only ENC OS", "ENC OS\npayload", "Malformed header, missing encryption parameters. ENC OS"},
        {"flipped byte", flipped, "Decryption error: 1446"},
        {"20 cipher bytes", aesHead + message + "1234", "Decryption error: 445646"},
        {"extra beyond the file", "ENC AES256 HMAC_SHA256 999999\n" + message, "Decryption error: 1546"},
        {"other method", "ENC XOR HMAC_SHA256\n" + message, "Unsupported encryption method: XOR"},
        {"other hash", "ENC AES256 MD5\n" + message, "Unsupported hash method: MD5"},
        {"no line feed early", std::string(65, 'E') + "\nENC", ""},
        {"not ENC", "ENCX AES256 HMAC_SHA256\nabc", ""},
        {"plain text", "hello\nworld", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("case.enc");
        KorvexTest::WriteFileBytes(path, c.bytes);
        KXCrypt::EncryptionResult result;
        if (c.error.empty())
        {
            EXPECT_EQ(KXCrypt::ReadEncryptedFile(W(path), kKey32, result), c.bytes);
            EXPECT_EQ(result.method, -1);
            EXPECT_EQ(result.authentication, 2);
        }
        else
        {
            // Keeps its value only if the call throws before returning, which proves that no
            // partial text reaches the caller.
            std::string delivered = "none";
            EXPECT_EQ(CatchKX([&] { delivered = KXCrypt::ReadEncryptedFile(W(path), kKey32, result); }).first,
                      c.error);
            EXPECT_EQ(delivered, "none");
        }
    }
    const std::string missing = dir.File("missing.enc");
    KXCrypt::EncryptionResult result;
    EXPECT_EQ(CatchKX([&] { KXCrypt::ReadEncryptedFile(W(missing), kKey32, result); }).first,
              "Failed to open file: " + missing);
    // A folder opens as a stream but cannot be read: the same failure, not a stream error.
    EXPECT_EQ(CatchKX([&] { KXCrypt::ReadEncryptedFile(W(dir.Path()), kKey32, result); }).first,
              "Failed to open file: " + dir.Path());
}

// Checking for the file first and creating it in a second step would let both threads through now
// and then. Refusal has to be part of the creation itself, and many rounds raise the chance of
// meeting the bad timing.
TEST(KXCrypt, WritersWithoutOverwriteNeverReplaceEachOther)
{
    KorvexTest::TempDir dir;
    for (int round = 0; round < 50; ++round)
    {
        const std::string path = dir.File("race" + std::to_string(round) + ".enc");
        std::atomic<int> written{0};
        std::atomic<int> refused{0};
        std::string winner;
        std::mutex winnerLock;
        auto writer = [&](const std::string& content)
        {
            try
            {
                KXCrypt::WriteEncryptedFile(W(path), kKey32, content, KXCrypt::EncryptionMethod_AES256, false,
                                            "");
                // If both writers succeeded by mistake, both would assign the string; the lock
                // keeps that a clean count of 2 instead of a data race.
                std::lock_guard<std::mutex> lock(winnerLock);
                winner = content;
                ++written;
            }
            catch (const KXException&)
            {
                ++refused;
            }
        };
        std::thread first(writer, "first writer");
        std::thread second(writer, "second writer");
        // Both threads hold references to variables of this round, so they must end before the
        // round does. The joins also make it valid to read winner below without the lock.
        first.join();
        second.join();
        ASSERT_EQ(written.load(), 1) << "round " << round;
        ASSERT_EQ(refused.load(), 1) << "round " << round;
        KXCrypt::EncryptionResult result;
        // The surviving file must hold the winner's whole text, so the refused writer may neither
        // change nor remove it.
        ASSERT_EQ(KXCrypt::ReadEncryptedFile(W(path), kKey32, result), winner) << "round " << round;
    }
}
} // namespace
