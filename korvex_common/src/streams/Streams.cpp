/*
 * Reads, copies and writes through the abstract stream interfaces, whatever source or target
 * stands behind them. ReadStream and Transfer pass data through a stack buffer in chunks, while
 * integers are laid out byte by byte, so the result does not depend on the machine's byte order.
 */
#include "streams/Streams.h"

#include "Exceptions.h"

#include <algorithm>

namespace
{
// The bulk helpers work through one stack buffer of this size.
constexpr size_t kCopyBufferSize = 65536;

template <typename T> void WriteInteger(OutputStream& target, T value, bool bigEndian)
{
    char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
    {
        // Byte i counts from the least significant: for 0x01020304 the first is 04, stored at
        // index 3 when bigEndian and at index 0 otherwise.
        const char byte = static_cast<char>((value >> (8 * i)) & 0xFF);
        bytes[bigEndian ? sizeof(T) - 1 - i : i] = byte;
    }
    target.Write(bytes, sizeof(T));
}
} // namespace

std::string Streams::ReadStream(InputStream& source)
{
    std::string result;
    char buffer[kCopyBufferSize];
    for (;;)
    {
        const int64_t got = source.Read(buffer, sizeof buffer);
        // A read of 0 bytes appends nothing and the loop goes on.
        if (got < 0)
            break;
        result.append(buffer, static_cast<size_t>(got));
    }
    return result;
}

int64_t Streams::Transfer(InputStream& source, OutputStream& target, int64_t count)
{
    char buffer[kCopyBufferSize];
    if (count >= 0)
    {
        int64_t remaining = count;
        while (remaining > 0)
        {
            const size_t wanted = static_cast<size_t>(std::min<int64_t>(remaining, kCopyBufferSize));
            const int64_t got = source.Read(buffer, wanted);
            // A short read counts as failure here; chunks copied before it have already reached
            // the target.
            if (got != static_cast<int64_t>(wanted))
                throw KXException("transfer error");
            target.Write(buffer, wanted);
            remaining -= got;
        }
        return count;
    }
    int64_t copied = 0;
    for (;;)
    {
        const int64_t got = source.Read(buffer, sizeof buffer);
        if (got <= 0)
            break;
        target.Write(buffer, static_cast<size_t>(got));
        copied += got;
    }
    return copied;
}

void Streams::WriteUint32(OutputStream& target, uint32_t value, bool bigEndian)
{
    WriteInteger(target, value, bigEndian);
}

void Streams::WriteUint64(OutputStream& target, uint64_t value, bool bigEndian)
{
    WriteInteger(target, value, bigEndian);
}
