/*
 * Checks AES and deflate transformations against independent implementations: the openssl program,
 * python3's zlib module and the zlib library called directly. The transformations are driven both
 * by direct Transform or Compress calls and wrapped in the transformation streams, with read and
 * write sizes that cut across the 16-byte block. Inputs come from deterministic generators, so a
 * failure repeats with the same bytes. A transformation carries state from one call to the next,
 * so an unrelated message needs a new object or a Reset first.
 */
#include "StreamTestHelpers.h"
#include "TestSupport.h"
#include "crypto/RijndaelTransformation.h"
#include "streams/StringStreams.h"
#include "streams/TransformationStreams.h"
#include "streams/ZlibTransformation.h"

#include <gtest/gtest.h>

#include <memory>
#include <zlib.h>

using namespace StreamTest;

namespace
{
// Reinterprets the string's own buffer without copying, so the pointer holds only while the string
// lives and is not resized.
const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A xorshift generator: the same seed gives the same bytes, and a shorter count gives a prefix of
// a longer one. The seed must not be zero, because shifts and xors of zero stay zero and the whole
// string would be NUL bytes.
std::string PatternBytes(size_t count, uint32_t seed = 2463534242u)
{
    std::string s(count, '\0');
    uint32_t x = seed;
    for (auto& c : s)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Compressible text: repeated words with some variation.
std::string TextBytes(size_t count)
{
    static const char* words[] = {"wall ", "slab ", "roof ", "beam ", "column ", "zone\n"};
    std::string s;
    // As 7 leaves remainder 1 when divided by 6, the words come in table order, and i / 13 skips
    // one word after every 13. For example i = 12 picks word 0, while i = 13 gives 91 + 1 = 92 and
    // picks word 2, not 1. The repetition is therefore long but not perfectly periodic.
    for (size_t i = 0; s.size() < count; ++i)
        s += words[(i * 7 + i / 13) % 6];
    // The loop stops at or past the count, so the last word is cut to reach the exact length.
    s.resize(count);
    return s;
}

// A failing command is recorded as a non-fatal failure with its output as the message, and the
// output is still returned, so the caller's own comparison runs too.
std::string RunChecked(const std::vector<std::string>& argv, const std::string& input)
{
    const auto result = KorvexTest::RunCommand(argv, input);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

// With -nopad openssl adds no padding block, so the data must be a multiple of 16 bytes and the
// result has the same length. The IV is given as 32 hex digits, which is 16 zero bytes; CBC
// results agree only if the transformation starts its chain from the same block.
std::string OpensslEnc(const std::string& cipher, const std::string& key, const std::string& data,
                       bool decrypt, bool withIv)
{
    std::vector<std::string> argv = {"openssl", "enc", "-" + cipher, "-K", Hex(key), "-nopad"};
    if (withIv)
        argv.insert(argv.end(), {"-iv", std::string(32, '0')});
    if (decrypt)
        argv.push_back("-d");
    return RunChecked(argv, data);
}

// One Transform call over all the data.
std::string TransformAll(MTransformation& t, const std::string& input)
{
    // One spare block is allowed beyond the input, since a partial block can grow to 16 bytes: 5
    // bytes of CBC input give 16 of output.
    std::string out(input.size() + 16, '\0');
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    int produced = static_cast<int>(out.size());
    const int consumed = t.Transform(U(input), static_cast<int>(input.size()),
                                     reinterpret_cast<unsigned char*>(out.data()), &produced);
    EXPECT_EQ(consumed, static_cast<int>(input.size()));
    // The clamp keeps a negative count from turning into a huge size_t when the string is resized.
    out.resize(static_cast<size_t>(std::max(produced, 0)));
    return out;
}

TEST(RijndaelTransformation, CbcAndEcbMatchOpenssl)
{
    // 70 whole blocks, 1120 bytes, because openssl runs without padding.
    const std::string data = PatternBytes(16 * 70, 7);
    struct Case
    {
        int mode;
        const char* cipherPrefix;
        const char* cipherSuffix;
        bool iv;
    };
    for (const Case& c : {Case{RijndaelTransformation::ModeCBC, "aes-", "-cbc", true},
                          Case{RijndaelTransformation::ModeECB, "aes-", "-ecb", false}})
    {
        for (int keyLength : {16, 24, 32})
        {
            const std::string cipher = c.cipherPrefix + std::to_string(keyLength * 8) + c.cipherSuffix;
            SCOPED_TRACE(cipher);
            const std::string key = PatternBytes(static_cast<size_t>(keyLength), 99);
            const std::string expected = OpensslEnc(cipher, key, data, false, c.iv);
            RijndaelTransformation enc(true, c.mode, U(key), keyLength);
            EXPECT_EQ(TransformAll(enc, data), expected);

            // Through the output stream, in awkward write sizes.
            std::string streamed;
            {
                // The target is declared before the stream that writes to it, so it is destroyed
                // after it. There is no Flush here: the result is compared only once the scope has
                // ended and the stream is gone.
                StringOutputStream target(streamed);
                TransformationOutputStream out(target,
                                               new RijndaelTransformation(true, c.mode, U(key), keyLength));
                // The steps are 1, 3, 7, 15 and so on, ending writes at 1, 4, 11, 26, 57, 120,
                // 247, 502 and 1013 bytes, none of them a multiple of 16. The tenth step would be
                // 1023 and is cut to the 107 bytes left. The stream therefore has to join pieces
                // of a block across writes.
                for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 2 + 1)
                    out.Write(data.data() + pos, std::min(step, data.size() - pos));
            }
            EXPECT_EQ(streamed, expected);

            // And back, read with every request size.
            for (size_t readSize : {1, 3, 7, 64})
            {
                StringInputStream source(expected);
                TransformationInputStream in(source,
                                             new RijndaelTransformation(false, c.mode, U(key), keyLength));
                EXPECT_EQ(ReadAllWith(in, readSize), data);
            }
        }
    }
}

TEST(RijndaelTransformation, CounterModeCountsLittleEndianFromOne)
{
    const std::string key = PatternBytes(32, 5);
    // Counter blocks 1, 2, 3, ... as the little-endian numbers the mode uses, and one
    // where the carry crosses the first byte.
    std::string counters;
    // 300 blocks pass the point where one byte is enough: block 255 starts FF 00, block 256 starts
    // 00 01.
    for (int i = 1; i <= 300; ++i)
    {
        std::string block(16, '\0');
        block[0] = static_cast<char>(i & 0xFF);
        block[1] = static_cast<char>(i >> 8);
        counters += block;
    }
    // ECB encrypts each block on its own, so encrypting the counter blocks yields exactly the
    // keystream that counter mode xors into the data.
    const std::string keystream = OpensslEnc("aes-256-ecb", key, counters, false, false);
    // Seven bytes short of the 4800 keystream bytes, so the message is 299 whole blocks and a last
    // partial block of 9 bytes.
    const std::string plain = PatternBytes(counters.size() - 7, 11);
    std::string expected = plain;
    for (size_t i = 0; i < plain.size(); ++i)
        expected[i] = static_cast<char>(plain[i] ^ keystream[i]);

    RijndaelTransformation enc(true, RijndaelTransformation::ModeCTR, U(key), 32);
    // Xor with zeros leaves the keystream bare, so this checks the first counter block alone
    // before real data is involved.
    const std::string zeros(16, '\0');
    EXPECT_EQ(TransformAll(enc, zeros), keystream.substr(0, 16));
    // Puts the counter back to 1; without it the next message would be encrypted from block 2 on.
    enc.Reset();
    EXPECT_EQ(TransformAll(enc, plain), expected);

    // 20 bytes in one call equal 16 + 4; 4 + 16 does not (a partial block ends a message).
    const std::string twenty = plain.substr(0, 20);
    enc.Reset();
    const std::string whole = TransformAll(enc, twenty);
    enc.Reset();
    std::string split = TransformAll(enc, twenty.substr(0, 16));
    split += TransformAll(enc, twenty.substr(16));
    EXPECT_EQ(split, whole);
    enc.Reset();
    split = TransformAll(enc, twenty.substr(0, 4));
    split += TransformAll(enc, twenty.substr(4));
    EXPECT_NE(split, whole);

    // Counter mode xors the same keystream in both directions, so a decrypting object, starting at
    // counter 1 itself, must undo the encrypted text.
    RijndaelTransformation dec(false, RijndaelTransformation::ModeCTR, U(key), 32);
    EXPECT_EQ(TransformAll(dec, expected), plain);
    for (size_t readSize : {1, 3, 7, 64})
    {
        StringInputStream source(expected);
        TransformationInputStream in(
            source, new RijndaelTransformation(false, RijndaelTransformation::ModeCTR, U(key), 32));
        EXPECT_EQ(ReadAllWith(in, readSize), plain);
    }
    std::string streamed;
    {
        StringOutputStream target(streamed);
        // Passed by reference rather than as a new object, so it stays the test's own and must
        // outlive the stream; being declared first, it is destroyed later.
        RijndaelTransformation streamEnc(true, RijndaelTransformation::ModeCTR, U(key), 32);
        TransformationOutputStream out(target, streamEnc);
        // A direct Transform of these 5 bytes would end the message, as shown above. The result
        // can match only if the stream holds them back until the next write completes the block.
        out.Write(plain.data(), 5);
        out.Write(plain.data() + 5, plain.size() - 5);
        // Comes after the last write because the remaining 9 bytes do not fill a block.
        out.Flush();
    }
    EXPECT_EQ(streamed, expected);
}

TEST(RijndaelTransformation, RefusalsAndShortBuffers)
{
    const std::string key(16, 'k');
    // 20 bytes is none of the AES key lengths 16, 24 and 32, so the constructor itself throws.
    // CatchKX gives the message as first and the code as second.
    EXPECT_EQ(CatchKX([&] { RijndaelTransformation t(true, 0, U(std::string(20, 'k')), 20); }).first,
              "Invalid AES block size");
    unsigned char out[32];
    const std::string in(32, 'x');
    // The capacity is passed in through the same variable that returns the produced count. A
    // result of zero or more is the number of input bytes taken; a negative one is a refusal.
    struct Case
    {
        bool encrypting;
        int mode;
        int inputLength;
        int capacity;
        int result;
        int produced;
    };
    // Whole blocks are taken where possible: ECB given 31 bytes takes 16, writes 16 and leaves 15
    // to the caller. A lone partial block depends on the direction: CBC encryption takes 5 bytes
    // and fills a block, while decryption of 15 bytes is refused with -10. The CBC rows with room
    // for only 15 bytes give -9 and produce nothing.
    const Case cases[] = {
        {true, RijndaelTransformation::ModeCFB, 32, 32, -6, 0},
        {true, 7, 32, 32, -6, 0},
        {true, RijndaelTransformation::ModeCTR, 32, 15, -10, 15}, // capacity left as it was
        {true, RijndaelTransformation::ModeCBC, 8, 15, -9, 0},
        {true, RijndaelTransformation::ModeCBC, 0, 32, 0, 0},
        {true, RijndaelTransformation::ModeCBC, 5, 32, 5, 16}, // a partial block fills one block
        {true, RijndaelTransformation::ModeECB, 31, 32, 16, 16},
        {false, RijndaelTransformation::ModeCBC, 32, 15, -9, 0},
        {false, RijndaelTransformation::ModeCBC, 15, 32, -10, 0},
        {false, RijndaelTransformation::ModeECB, 31, 32, 16, 16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.encrypting << " mode " << c.mode << " in " << c.inputLength
                                          << " cap " << c.capacity);
        // A new object for each row keeps a refused or partial call from influencing the next one.
        RijndaelTransformation t(c.encrypting, c.mode, U(key), 16);
        int produced = c.capacity;
        EXPECT_EQ(t.Transform(U(in), c.inputLength, out, &produced), c.result);
        EXPECT_EQ(produced, c.produced);
    }
    // Constructing with CFB does not throw; the refusal appears at Reset, and only when
    // encrypting. The decrypting Reset below has no expectation around it, as an exception there
    // would fail the test anyway.
    RijndaelTransformation cfbEncrypt(true, RijndaelTransformation::ModeCFB, U(key), 16);
    EXPECT_EQ(CatchKX([&] { cfbEncrypt.Reset(); }).first, "Failed to initialize CFB");
    RijndaelTransformation cfbDecrypt(false, RijndaelTransformation::ModeCFB, U(key), 16);
    cfbDecrypt.Reset();
}

// Cycles through the write sizes until the data are used up: 100 bytes with sizes 1, 7, 64, 1023
// go out as 1, 7, 64 and 28. The list must not be empty and must hold a size above zero, or the
// loop could not advance. Empty data cause no Write at all, so the stream then comes from Flush
// alone.
std::string Deflate(const std::string& data, bool raw, const std::vector<size_t>& writeSizes)
{
    std::string compressed;
    StringOutputStream target(compressed);
    TransformationOutputStream out(target, new ZlibTransformation(true, raw));
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); ++i)
    {
        const size_t n = std::min(writeSizes[i % writeSizes.size()], data.size() - pos);
        out.Write(data.data() + pos, n);
        pos += n;
    }
    // The string is returned while both streams still exist, so the end of the deflate stream has
    // to be written here and not left to their destructors.
    out.Flush();
    return compressed;
}

// Every stream of the table goes to one python3 run (a start per stream was forty starts,
// minutes on a loaded machine): each framed by its kind ("r" raw, "z" zlib) and its length,
// each inflated by python and sent back framed by its length.
TEST(ZlibTransformation, DeflatedStreamsInflateInPython)
{
    // A frame is one kind byte, an 8-byte little-endian length and the payload, hence the offsets
    // 1 and 9. Window bits of -15 make python expect raw deflate, 15 a zlib header and checksum.
    // The answer has no kind byte, so its frames have an 8-byte header.
    const std::string inflateAll =
        "import struct, sys, zlib\n"
        "data, at, out = sys.stdin.buffer.read(), 0, sys.stdout.buffer\n"
        "while at < len(data):\n"
        "    wbits = -15 if data[at:at + 1] == b'r' else 15\n"
        "    size = struct.unpack_from('<Q', data, at + 1)[0]\n"
        "    plain = zlib.decompress(data[at + 9:at + 9 + size], wbits)\n"
        "    at += 9 + size\n"
        "    out.write(struct.pack('<Q', len(plain)) + plain)\n";
    // The lengths sit around the 16-byte block (15, 16, 32), at larger multiples of it, and beyond
    // deflate's 32 KiB window (300000). The pattern bytes barely compress, so their output is
    // about as large as the input.
    const std::vector<std::string> inputs = {"",
                                             std::string(1, 'a'),
                                             TextBytes(15),
                                             TextBytes(16),
                                             TextBytes(32),
                                             TextBytes(100),
                                             TextBytes(1024),
                                             TextBytes(1040),
                                             TextBytes(300000),
                                             PatternBytes(70000)};
    // Lowest byte first, to match python's '<Q': 300 becomes 2C 01 followed by six zero bytes.
    const auto length = [](uint64_t size)
    {
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<char>(size >> (8 * i));
        return bytes;
    };
    struct Case
    {
        std::string label;
        // Points into inputs, which outlives the cases, so the large texts are not copied for each
        // of the 40 streams.
        const std::string* data;
    };
    std::vector<Case> cases;
    std::string streams;
    for (const auto& data : inputs)
    {
        for (const auto& sizes : {std::vector<size_t>{100000}, std::vector<size_t>{1, 7, 64, 1023}})
        {
            for (const bool raw : {true, false})
            {
                const std::string deflated = Deflate(data, raw, sizes);
                streams += (raw ? "r" : "z") + length(deflated.size()) + deflated;
                // Pushed in the same order as the frames are appended; the answers carry no label
                // and are matched to their cases by position alone.
                cases.push_back({std::to_string(data.size()) + " bytes, first write " + std::to_string(sizes[0]) +
                                     (raw ? ", raw" : ", zlib"),
                                 &data});
            }
        }
    }
    const std::string inflated = RunChecked({"python3", "-c", inflateAll}, streams);
    size_t at = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Fatal, unlike the comparison below, because a missing length or payload would make the
        // later reads run past the end and every following frame meaningless.
        ASSERT_LE(at + 8, inflated.size()) << "python stopped early: " << inflated.substr(at);
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = (size << 8) | static_cast<unsigned char>(inflated[at + i]);
        ASSERT_LE(at + 8 + size, inflated.size());
        EXPECT_EQ(inflated.substr(at + 8, size), *c.data);
        at += 8 + size;
    }
    // Leftover bytes would mean that python answered with more than one frame for each case.
    EXPECT_EQ(at, inflated.size());
}

// zlib's own deflater, started at once with the transformation's parameters (default level,
// 32 KiB window, memory level 8), fed as the transformation feeds it: a piece shorter than
// its block finishes the stream.
class ZlibDeflater
{
public:
    explicit ZlibDeflater(bool raw) : m_raw(raw) { Start(); }
    ~ZlibDeflater() { deflateEnd(&m_stream); }
    // A z_stream owns memory that deflateEnd frees, so a copy would have it freed twice.
    ZlibDeflater(const ZlibDeflater&) = delete;
    ZlibDeflater& operator=(const ZlibDeflater&) = delete;

    void Reset()
    {
        // Must come before Start, which clears m_stream and would otherwise lose the only pointer
        // to the old state.
        deflateEnd(&m_stream);
        Start();
    }
    // What was taken (or ZlibTransformation::kErrorStream); the output's length in produced.
    int Compress(const std::string& input, unsigned char* output, int& produced)
    {
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = static_cast<uInt>(input.size());
        m_stream.next_out = output;
        m_stream.avail_out = static_cast<uInt>(produced);
        // An empty piece is also below 16 and so finishes the stream. Only a stream error is
        // turned into an error code; when zlib merely cannot make progress, for instance with no
        // room, the counts below come out as they are, possibly both zero.
        if (deflate(&m_stream, input.size() < 16 ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR)
        {
            produced = 0;
            return ZlibTransformation::kErrorStream;
        }
        // The room given less the room left is what was written: 64 given and 56 left makes 8.
        produced -= static_cast<int>(m_stream.avail_out);
        return static_cast<int>(input.size() - m_stream.avail_in);
    }
    // The whole stream of the data, deflated in one call.
    static std::string Whole(const std::string& data, bool raw)
    {
        ZlibDeflater deflater(raw);
        // deflateBound is the most the stream can need, so a single finishing call must reach
        // Z_STREAM_END.
        std::string out(deflateBound(&deflater.m_stream, data.size()) + 16, '\0');
        deflater.m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        deflater.m_stream.avail_in = static_cast<uInt>(data.size());
        deflater.m_stream.next_out = reinterpret_cast<Bytef*>(out.data());
        deflater.m_stream.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&deflater.m_stream, Z_FINISH), Z_STREAM_END);
        out.resize(out.size() - deflater.m_stream.avail_out);
        return out;
    }

private:
    void Start()
    {
        // Zeroed allocator fields tell zlib to use its own default allocation functions.
        m_stream = z_stream();
        // Negative window bits select raw deflate, positive ones the zlib wrapper.
        EXPECT_EQ(deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, m_raw ? -MAX_WBITS : MAX_WBITS, 8,
                               Z_DEFAULT_STRATEGY),
                  Z_OK);
    }

    bool m_raw;
    z_stream m_stream;
};

// The deflater starts with the first byte to compress: a stream of no input is written without
// it, and both that stream and whatever is asked after its end are what zlib itself answers,
// byte for byte, as are the streams of any data.
TEST(ZlibTransformation, DeflatesAsZlibItselfDoes)
{
    // Calls of Compress: the input, and the room for output ("reset" starts the stream anew).
    struct Call
    {
        std::string input;
        int room;
    };
    // Recognised by comparing the input text, so no case can use this word as data to compress.
    const std::string reset = "reset";
    // The calls of a case share one stream, so each depends on those before it. An empty zlib
    // stream is 8 bytes long, so the nine calls with one byte of room drain it and then ask once
    // more after its end.
    const struct
    {
        const char* name;
        std::vector<Call> calls;
    } cases[] = {
        {"no input", {{"", 64}}},
        {"a finish after the end", {{"", 64}, {"", 64}}},
        {"a block after the end", {{"", 64}, {TextBytes(16), 64}}},
        {"a short piece after the end", {{"", 64}, {"abc", 64}}},
        {"no room after the end", {{"", 64}, {"", 0}}},
        {"no input, one byte of room at a time", {{"", 1}, {"", 1}, {"", 1}, {"", 1}, {"", 1}, {"", 1}, {"", 1}, {"", 1}, {"", 1}}},
        {"no input, no room", {{"", 0}, {"", 64}}},
        {"one byte", {{"a", 64}}},
        {"blocks, then the finish", {{TextBytes(16), 64}, {TextBytes(32), 64}, {"", 64}}},
        {"a block and a short piece", {{TextBytes(4096), 8192}, {"tail", 8192}}},
        {"no input, a reset, then data", {{"", 64}, {reset, 0}, {"abc", 64}}},
        {"data, a reset, then no input", {{TextBytes(64), 256}, {"", 256}, {reset, 0}, {"", 64}}},
    };
    for (const bool raw : {true, false})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (raw ? ", raw" : ", zlib"));
            ZlibTransformation ours(true, raw);
            ZlibDeflater zlib(raw);
            for (size_t i = 0; i < c.calls.size(); ++i)
            {
                SCOPED_TRACE("call " + std::to_string(i));
                const Call& call = c.calls[i];
                if (call.input == reset)
                {
                    ours.Reset();
                    zlib.Reset();
                    continue;
                }
                // The extra byte keeps data() non-null when the room is 0; zlib reports a null
                // output pointer as a stream error, which would hide the answer being tested.
                std::vector<unsigned char> ourOutput(static_cast<size_t>(call.room) + 1);
                std::vector<unsigned char> zlibOutput(ourOutput.size());
                int ourProduced = call.room;
                int zlibProduced = call.room;
                EXPECT_EQ(ours.Compress(U(call.input), static_cast<int>(call.input.size()), ourOutput.data(), &ourProduced),
                          zlib.Compress(call.input, zlibOutput.data(), zlibProduced));
                // Fatal, since after a different length the two streams are out of step and the
                // remaining calls would only repeat the failure.
                ASSERT_EQ(ourProduced, zlibProduced);
                EXPECT_EQ(std::vector<unsigned char>(ourOutput.begin(), ourOutput.begin() + ourProduced),
                          std::vector<unsigned char>(zlibOutput.begin(), zlibOutput.begin() + zlibProduced));
            }
        }
        // Whole streams through the output stream, as the ZIP writer makes them.
        for (const std::string& data : {std::string(), std::string("a"), TextBytes(15), TextBytes(16), TextBytes(17),
                                        TextBytes(300000), PatternBytes(70000)})
        {
            SCOPED_TRACE(std::to_string(data.size()) + " bytes" + (raw ? ", raw" : ", zlib"));
            // One reference serves both write patterns, so the compressed bytes must not depend on
            // how the writes were cut.
            const std::string whole = ZlibDeflater::Whole(data, raw);
            EXPECT_EQ(Deflate(data, raw, {100000}), whole);
            EXPECT_EQ(Deflate(data, raw, {1, 7, 64, 1023}), whole);
        }
    }
}

TEST(ZlibTransformation, PythonDeflateInflatesThroughTheStream)
{
    const std::string data = TextBytes(200000) + PatternBytes(5000);
    const std::string raw =
        RunChecked({"python3", "-c",
                    "import sys,zlib; c=zlib.compressobj(6,zlib.DEFLATED,-15); "
                    "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())"},
                   data);
    const std::string wrapped = RunChecked(
        {"python3", "-c", "import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))"},
        data);
    // The last step is far larger than the compressed data, so it sets no practical limit.
    for (size_t step : {size_t(1), size_t(5000), size_t(1) << 30})
    {
        for (size_t readSize : {1, 3, 7, 64, 100000})
        {
            SCOPED_TRACE(::testing::Message() << "step " << step << " read " << readSize);
            TrickleInputStream source(raw, step);
            TransformationInputStream in(source, new ZlibTransformation(false, true));
            EXPECT_EQ(ReadAllWith(in, readSize), data);
            char byte;
            // At the end a request for a byte answers -1, while a request for nothing still
            // answers 0.
            EXPECT_EQ(in.Read(&byte, 1), -1);
            EXPECT_EQ(in.Read(&byte, 0), 0);
            // Leaves the inner loop only: step 1 runs with read size 1 alone, and the larger steps
            // still run with all five sizes.
            if (step == 1 && readSize == 1)
                break; // the slowest pairing once is enough
        }
    }
    StringInputStream source(wrapped);
    TransformationInputStream in(source, new ZlibTransformation(false, false));
    EXPECT_EQ(ReadAllWith(in, 4096), data);
    // Has to rewind the source as well as the inflater, since the second read must deliver the
    // whole data again from its start.
    in.Reset();
    EXPECT_EQ(ReadAllWith(in, 999), data);
}

TEST(ZlibTransformation, DamagedInput)
{
    const std::string data = TextBytes(50000);
    const std::string raw = Deflate(data, true, {4096});

    // Cut short: fewer bytes, and no exception.
    const std::string truncated = raw.substr(0, raw.size() / 2);
    StringInputStream cut(truncated);
    TransformationInputStream inCut(cut, new ZlibTransformation(false, true));
    const std::string partial = ReadAllWith(inCut, 512);
    // Both checks are needed: the length shows that something is missing, and the prefix
    // comparison shows that what did arrive is unaltered.
    EXPECT_LT(partial.size(), data.size());
    EXPECT_EQ(partial, data.substr(0, partial.size()));

    // Corrupt: the inflate data error as the exception's code.
    std::string corrupt = raw;
    corrupt[0] = static_cast<char>(0xFF); // reserved block type 3
    StringInputStream bad(corrupt);
    TransformationInputStream inBad(bad, new ZlibTransformation(false, true));
    char buffer[64];
    const auto error = CatchKX([&] { inBad.Read(buffer, sizeof buffer); });
    EXPECT_EQ(error.second, -4099);

    // Bytes after the end of the deflate data are left alone.
    const std::string trailed = raw + "TRAILER";
    StringInputStream withTrailer(trailed);
    TransformationInputStream inTrailed(withTrailer, new ZlibTransformation(false, true));
    EXPECT_EQ(ReadAllWith(inTrailed, 700), data);

    ZlibTransformation inflater(false, true);
    // One byte less than a 16-byte block: the call is refused with -9 although input is there, and
    // the capacity variable comes back as 0 because nothing was written.
    unsigned char out[15];
    int capacity = 15;
    EXPECT_EQ(inflater.Transform(U(raw), 20, out, &capacity), -9);
    EXPECT_EQ(capacity, 0);
}
} // namespace
