#pragma once
// Whole-stream helpers, and the one header that brings in the stream class tree.

#include "KXExport.h"
#include "streams/CountingOutputStream.h"
#include "streams/FileStreams.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"
#include "streams/PartialInputStream.h"
#include "streams/StdInputStream.h"
#include "streams/StreamBuffers.h"
#include "streams/StringStreams.h"
#include "streams/SuffixInputStream.h"

#include <cstdint>
#include <string>

class KX_EXPORT Streams
{
public:
    Streams() = delete;

    // Reads until the stream reports its end (-1).
    static std::string ReadStream(InputStream& source);
    // Copies count bytes (throwing "transfer error" when the source falls short), or
    // with a negative count everything up to the end; returns the bytes copied.
    static int64_t Transfer(InputStream& source, OutputStream& target, int64_t count);
    static void WriteUint32(OutputStream& target, uint32_t value, bool bigEndian);
    static void WriteUint64(OutputStream& target, uint64_t value, bool bigEndian);
};
