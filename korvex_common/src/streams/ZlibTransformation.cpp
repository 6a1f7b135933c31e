#include "streams/ZlibTransformation.h"

#include "Exceptions.h"
#include "platform/SecureZero.h"

#include <cstdlib>
#include <zlib.h>

namespace
{
constexpr int kMemoryLevel = 8;

// Points the stream at one call's input and output.
void SetBuffers(z_stream& stream, const unsigned char* input, int inputLength, unsigned char* output,
                int outputLength)
{
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(inputLength);
    stream.next_out = output;
    stream.avail_out = static_cast<uInt>(outputLength);
}

// zlib's own allocator clears what it allocates (calloc); inflating needs neither a
// cleared state nor a cleared window, and an archive of many small entries makes one
// inflater per entry.
voidpf Allocate(voidpf, uInt items, uInt size)
{
    return std::malloc(static_cast<size_t>(items) * size);
}

void Release(voidpf, voidpf address)
{
    std::free(address);
}
} // namespace

void ZlibTransformation::Free::operator()(z_stream_s* stream) const
{
    Platform::SecureZero(stream, sizeof *stream);
    delete stream;
}

ZlibTransformation::ZlibTransformation(bool compress, bool raw) : m_raw(raw), m_compress(compress)
{
    Start();
}

ZlibTransformation::~ZlibTransformation()
{
    End();
}

void ZlibTransformation::Start()
{
    m_stream.reset(new z_stream());
    if (!m_compress)
    {
        m_stream->zalloc = &Allocate;
        m_stream->zfree = &Release;
    }
    const int windowBits = m_raw ? -MAX_WBITS : MAX_WBITS;
    const int result = m_compress ? deflateInit2(m_stream.get(), m_level, Z_DEFLATED, windowBits,
                                                 kMemoryLevel, Z_DEFAULT_STRATEGY)
                                  : inflateInit2(m_stream.get(), windowBits);
    if (result != Z_OK)
    {
        m_stream.reset();
        throw KXException(result, "Zlib initialization failed");
    }
}

void ZlibTransformation::End()
{
    if (!m_stream)
        return;
    if (m_compress)
        deflateEnd(m_stream.get());
    else
        inflateEnd(m_stream.get());
    m_stream.reset();
}

void ZlibTransformation::Reset()
{
    End();
    Start();
}

int ZlibTransformation::Transform(const unsigned char* input, int inputLength, unsigned char* output,
                                  int* outputLength)
{
    if (*outputLength < kBlockSize)
    {
        *outputLength = 0;
        return kErrorOutputTooSmall;
    }
    int length = inputLength < 0 ? 0 : inputLength;
    // Holding back a little tail keeps the final piece, and with it Z_FINISH, for the
    // flush of the stream that feeds us.
    if (length > kBlockSize)
        length = ((length + 7) / 8 - 1) * 8;
    return m_compress ? Compress(input, length, output, outputLength)
                      : Decompress(input, length, output, outputLength);
}

int ZlibTransformation::Compress(const unsigned char* input, int inputLength, unsigned char* output,
                                 int* outputLength)
{
    if (!m_stream)
        return kErrorStream;
    z_stream* stream = m_stream.get();
    SetBuffers(*stream, input, inputLength, output, *outputLength);
    const int flush = inputLength < kBlockSize ? Z_FINISH : Z_NO_FLUSH;
    const int result = deflate(stream, flush);
    if (result == Z_STREAM_ERROR)
    {
        *outputLength = 0;
        return kErrorStream;
    }
    *outputLength -= static_cast<int>(stream->avail_out);
    return inputLength - static_cast<int>(stream->avail_in);
}

int ZlibTransformation::Decompress(const unsigned char* input, int inputLength, unsigned char* output,
                                   int* outputLength)
{
    if (!m_stream)
        return kErrorStream;
    z_stream* stream = m_stream.get();
    SetBuffers(*stream, input, inputLength, output, *outputLength);
    const int result = inflate(stream, Z_NO_FLUSH);
    if (result == Z_BUF_ERROR || result == Z_MEM_ERROR || result == Z_DATA_ERROR || result == Z_NEED_DICT)
    {
        *outputLength = 0;
        return result - kInflateErrorOffset;
    }
    *outputLength -= static_cast<int>(stream->avail_out);
    return inputLength - static_cast<int>(stream->avail_in);
}
