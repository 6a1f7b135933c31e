#include "streams/ZlibTransformation.h"

#include "Exceptions.h"
#include "platform/SecureZero.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace
{
constexpr int kMemoryLevel = 8;

// What zlib's deflate at its default level writes for no input at all: the final empty
// block (fixed codes: the block's three bits and the end code, two bytes), and with the
// zlib wrapper also its header (32 KiB window, default level) and the Adler-32 of nothing.
// An empty entry (most of an archive of many small files) gets these without zlib's state,
// some 270 KB that zlib clears for every stream it starts.
constexpr unsigned char kEmptyRaw[] = {0x03, 0x00};
constexpr unsigned char kEmptyWrapped[] = {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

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

// Starts the deflater of a stream that has none yet.
void StartDeflater(z_stream& stream, int level, bool raw)
{
    const int result =
        deflateInit2(&stream, level, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result != Z_OK)
        throw KXException(result, "Zlib initialization failed");
}

// Compresses what needs no deflater, as zlib would: a stream of no input at all, and what is
// asked after its end. True when done, with what was taken (or the error) in consumed.
bool CompressWithoutDeflater(z_stream& stream, int level, bool raw, bool finish, int inputLength,
                             unsigned char* output, int* outputLength, int& consumed)
{
    if (stream.total_out != 0)
    {
        // The empty stream was written: a finish takes and writes nothing more, anything
        // else is refused.
        *outputLength = 0;
        consumed = finish ? 0 : ZlibTransformation::kErrorStream;
        return true;
    }
    const unsigned char* empty = raw ? kEmptyRaw : kEmptyWrapped;
    const int size = raw ? static_cast<int>(sizeof kEmptyRaw) : static_cast<int>(sizeof kEmptyWrapped);
    if (inputLength > 0 || !finish || *outputLength < size || level != Z_DEFAULT_COMPRESSION)
        return false;
    std::memcpy(output, empty, static_cast<size_t>(size));
    stream.total_out = static_cast<uLong>(size);
    *outputLength = size;
    consumed = 0;
    return true;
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
    // The deflater starts with the first byte to compress (StartDeflater): until then the
    // stream has no zlib state.
    if (m_compress)
        return;
    m_stream->zalloc = &Allocate;
    m_stream->zfree = &Release;
    const int result = inflateInit2(m_stream.get(), m_raw ? -MAX_WBITS : MAX_WBITS);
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
    if (!m_compress)
        inflateEnd(m_stream.get());
    else if (m_stream->state != nullptr)
        deflateEnd(m_stream.get());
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
    const int flush = inputLength < kBlockSize ? Z_FINISH : Z_NO_FLUSH;
    if (stream->state == nullptr)
    {
        int consumed = 0;
        if (CompressWithoutDeflater(*stream, m_level, m_raw, flush == Z_FINISH, inputLength, output, outputLength,
                                    consumed))
            return consumed;
        StartDeflater(*stream, m_level, m_raw);
    }
    SetBuffers(*stream, input, inputLength, output, *outputLength);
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
