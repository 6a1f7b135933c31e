#pragma once
// Deflate or inflate (zlib) as a transformation, raw or with the zlib wrapper.
//
// Inflating reports corrupt data, but not data that ends early: a deflate stream cut short
// reads as a clean end with fewer bytes. Callers that need the whole data must check it
// themselves (the ZIP reader checks each entry's CRC-32 and size).

#include "KXExport.h"
#include "streams/MTransformation.h"

#include <memory>

struct z_stream_s;

class KX_EXPORT ZlibTransformation : public MTransformation
{
public:
    // Error results of Transform.
    static constexpr int kErrorStream = -2;
    static constexpr int kErrorOutputTooSmall = -9;
    // Inflate failures come back as the zlib code minus this offset.
    static constexpr int kInflateErrorOffset = 4096;

    // raw: no header or trailer (window bits -15); otherwise the zlib wrapper (15).
    ZlibTransformation(bool compress, bool raw);
    ~ZlibTransformation() override;
    ZlibTransformation(const ZlibTransformation&) = delete;
    ZlibTransformation& operator=(const ZlibTransformation&) = delete;

    // Holds back 1 to 8 trailing bytes of inputs longer than 16 bytes; inputs of fewer
    // than 16 bytes end a deflate stream.
    int Transform(const unsigned char* input, int inputLength, unsigned char* output,
                  int* outputLength) override;
    int GetOutputBlockSize() override { return kBlockSize; }
    int GetInputBlockSize() override { return kBlockSize; }
    void Reset() override;

    virtual int Compress(const unsigned char* input, int inputLength, unsigned char* output,
                         int* outputLength);
    virtual int Decompress(const unsigned char* input, int inputLength, unsigned char* output,
                           int* outputLength);

private:
    static constexpr int kBlockSize = 16;

    struct Free
    {
        void operator()(z_stream_s* stream) const;
    };
    void Start();
    void End();

    bool m_raw;
    bool m_compress;
    int m_level = -1; // zlib's default level
    std::unique_ptr<z_stream_s, Free> m_stream;
};
