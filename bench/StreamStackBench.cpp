// SHA-256, AES-CBC and deflate/inflate through the stream stack against the same
// mbedTLS and zlib calls made directly, on 64 MB. Run bench/stream_stack_ratios.sh for
// the stack/direct ratios.

#include "crypto/HashStreams.h"
#include "crypto/RijndaelTransformation.h"
#include "crypto/Sha.h"
#include "streams/Streams.h"
#include "streams/TransformationStreams.h"
#include "streams/ZlibTransformation.h"

#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// 67,108,864 bytes. A multiple of 16, which the direct AES-CBC call needs since it adds no
// padding, and small enough for zlib's 32-bit avail_in and avail_out.
constexpr size_t kDataSize = 64u << 20;

// Text-like bytes: compressible, but not trivially.
const std::string& Data()
{
    // Built on the first call and kept for the process. The benchmarks fetch it before their timed
    // loops, so its making is not measured.
    static const std::string data = []
    {
        static const char* words[] = {"wall ",   "slab ",  "roof ", "beam ",
                                      "column ", "zone\n", "door ", "0.25 "};
        std::string s;
        // The last round starts at most one byte short of the target and adds at most 12 (seven of
        // "column " and five digits), so 16 spare bytes avoid a reallocation.
        s.reserve(kDataSize + 16);
        // A fixed seed gives the same bytes in every run. It must not be zero: the xorshift steps
        // below would then yield zero for ever.
        uint32_t x = 2463534242u;
        while (s.size() < kDataSize)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // With x = 40 the word is number 0, "wall ", and as 40 divides by 5 the number "40"
            // follows: "wall 40". The next word then joins on without a space.
            s += words[x % 8];
            if (x % 5 == 0)
                s += std::to_string(x % 100000);
        }
        s.resize(kDataSize);
        return s;
    }();
    return data;
}

// The input of both inflate benchmarks, made once through the stack itself. Inflate_Direct reads
// it with -MAX_WBITS, so it has to stay raw deflate without a zlib header.
const std::string& Deflated()
{
    static const std::string deflated = []
    {
        std::string out;
        StringOutputStream target(out);
        TransformationOutputStream stream(target, new ZlibTransformation(true, true));
        stream.WriteString(Data());
        // Must come before the return: a deflater holds bytes back until it is flushed.
        stream.Flush();
        return out;
    }();
    return deflated;
}

// 32 bytes, given as 256 bits to mbedTLS and as 32 bytes to the stack; both sides must use the
// same key length.
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Takes the bytes and drops them, as a socket or file would take them away.
class NullOutputStream : public OutputStream
{
public:
    void Write(const char*, size_t count) override { written += count; }
    size_t written = 0;
};

const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

void Sha256_Direct(benchmark::State& state)
{
    const std::string& data = Data();
    unsigned char digest[32];
    for (auto _ : state)
    {
        mbedtls_sha256_ret(U(data), data.size(), digest, 0);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The bytes go from the source through the hashing stream into the sink. The digest is taken from
// sha itself, and only after the transfer, when the data has passed through.
void Sha256_Stack(benchmark::State& state)
{
    const std::string& data = Data();
    unsigned char digest[32];
    for (auto _ : state)
    {
        StringInputStream source(data);
        NullOutputStream sink;
        Sha256 sha;
        HashOutputStream hashing(sink, false, &sha, false);
        Streams::Transfer(source, hashing, -1);
        sha.Finish(digest, sizeof digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void AesCbc_Direct(benchmark::State& state)
{
    const std::string& data = Data();
    std::vector<unsigned char> out(data.size());
    for (auto _ : state)
    {
        // Set up in each round, so that the key schedule is timed here as it is in the stack,
        // which makes a new transformation per round.
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_enc(&aes, kKey, 256);
        // mbedTLS overwrites the IV with the last cipher block, so it is declared inside the loop
        // to start each round alike.
        unsigned char iv[16] = {};
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, data.size(), iv, U(data), out.data());
        mbedtls_aes_free(&aes);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void AesCbc_Stack(benchmark::State& state)
{
    const std::string& data = Data();
    for (auto _ : state)
    {
        StringInputStream source(data);
        NullOutputStream sink;
        {
            TransformationOutputStream encrypting(
                sink, new RijndaelTransformation(true, RijndaelTransformation::ModeCBC, kKey, 32));
            Streams::Transfer(source, encrypting, -1);
            encrypting.Flush();
        }
        benchmark::DoNotOptimize(sink.written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void Deflate_Direct(benchmark::State& state)
{
    const std::string& data = Data();
    // Without a stream deflateBound returns a conservative limit, so the single Z_FINISH call
    // below has room for the whole output.
    std::vector<unsigned char> out(deflateBound(nullptr, data.size()) + 1024);
    for (auto _ : state)
    {
        z_stream z = {};
        // Negative window bits mean raw deflate, with no zlib header or checksum.
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        z.next_in = const_cast<Bytef*>(U(data));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        deflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void Deflate_Stack(benchmark::State& state)
{
    const std::string& data = Data();
    for (auto _ : state)
    {
        StringInputStream source(data);
        NullOutputStream sink;
        {
            TransformationOutputStream deflating(sink, new ZlibTransformation(true, true));
            Streams::Transfer(source, deflating, -1);
            deflating.Flush();
        }
        benchmark::DoNotOptimize(sink.written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void Inflate_Direct(benchmark::State& state)
{
    const std::string& deflated = Deflated();
    std::vector<unsigned char> out(kDataSize + 1024);
    for (auto _ : state)
    {
        z_stream z = {};
        inflateInit2(&z, -MAX_WBITS);
        z.next_in = const_cast<Bytef*>(U(deflated));
        z.avail_in = static_cast<uInt>(deflated.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_FINISH);
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the bytes that come out, not the compressed ones read, so the rate compares with the
    // other benchmarks.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

void Inflate_Stack(benchmark::State& state)
{
    const std::string& deflated = Deflated();
    std::vector<char> buffer(65536);
    for (auto _ : state)
    {
        StringInputStream source(deflated);
        TransformationInputStream inflating(source, new ZlibTransformation(false, true));
        size_t total = 0;
        // Only a negative result ends the loop; a read of zero bytes goes on. The same 64 KB
        // buffer is refilled each time.
        for (int64_t got; (got = inflating.Read(buffer.data(), buffer.size())) >= 0;)
            total += static_cast<size_t>(got);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
} // namespace

// Fixed iterations keep the library from choosing its own count, so each stack run does as much
// work as its direct partner: five passes of 64 MB, or two for deflate.
BENCHMARK(Sha256_Direct)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Sha256_Stack)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(AesCbc_Direct)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(AesCbc_Stack)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Deflate_Direct)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Deflate_Stack)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Inflate_Direct)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Inflate_Stack)->Unit(benchmark::kMillisecond)->Iterations(5);
