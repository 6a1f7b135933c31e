/*
 * Moves ZIP fields between byte buffers and variables in little-endian order, and builds on that
 * the parts of the format whose layout varies: ZIP64 values, decryption headers and data
 * descriptors. Each field access reserves its bytes through Take(), which keeps position and
 * overrun state for the cursor, so bounds are checked in one place. The direction is fixed when
 * the cursor is made, by whether it has an output pointer. An overrun does not throw; a caller
 * that parses data of uncertain length has to ask Overrun() before it relies on the values or on
 * Position().
 */
#include "zip/ZipRecords.h"

#include "CUtils.h"
#include "Exceptions.h"

#include <algorithm>
#include <cstdint>

namespace ZipRecords
{
size_t LittleEndianCursor::Take(size_t count)
{
    // Compared by subtraction because m_position + count could wrap for a huge count; m_position
    // never exceeds m_size, so the difference cannot.
    if (m_overrun || count > m_size - m_position)
    {
        // Overrun is sticky: once one field fails, later ones fail too, even if smaller, so no
        // field is taken from a wrong place. Position() then equals the range's size, not the
        // length of the fields handled.
        m_overrun = true;
        m_position = m_size;
        return SIZE_MAX;
    }
    const size_t at = m_position;
    m_position += count;
    return at;
}

void LittleEndianCursor::operator()(uint8_t& value)
{
    const size_t at = Take(1);
    // A failed read gives 0, while a failed write leaves the caller's variable as it was. The
    // wider overloads do the same.
    if (at == SIZE_MAX)
        value = m_out != nullptr ? value : 0;
    else if (m_out != nullptr)
        m_out[at] = value;
    else
        value = m_in[at];
}

void LittleEndianCursor::operator()(uint16_t& value)
{
    const size_t at = Take(2);
    if (at == SIZE_MAX)
        value = m_out != nullptr ? value : 0;
    else if (m_out != nullptr)
        CUtils::PutLittleEndian16(m_out + at, value);
    else
        value = CUtils::GetLittleEndian16(m_in + at);
}

void LittleEndianCursor::operator()(uint32_t& value)
{
    const size_t at = Take(4);
    if (at == SIZE_MAX)
        value = m_out != nullptr ? value : 0;
    else if (m_out != nullptr)
        CUtils::PutLittleEndian32(m_out + at, value);
    else
        value = CUtils::GetLittleEndian32(m_in + at);
}

void LittleEndianCursor::operator()(uint64_t& value)
{
    const size_t at = Take(8);
    if (at == SIZE_MAX)
        value = m_out != nullptr ? value : 0;
    else if (m_out != nullptr)
        CUtils::PutLittleEndian64(m_out + at, value);
    else
        value = CUtils::GetLittleEndian64(m_in + at);
}

void LittleEndianCursor::Bytes(unsigned char* data, size_t count)
{
    const size_t at = Take(count);
    if (at == SIZE_MAX)
        return;
    if (m_out != nullptr)
        std::copy(data, data + count, m_out + at);
    else
        std::copy(m_in + at, m_in + at + count, data);
}

void LittleEndianCursor::Skip(size_t count)
{
    Take(count);
}

int64_t Zip64ValuePosition(const CentralHeader& header, uint32_t fieldSize, int which)
{
    const bool marked[kZip64Values] = {header.uncompressedSize == kMax32, header.compressedSize == kMax32,
                                       header.localHeaderOffset == kMax32};
    // The range check comes first, as it guards the index into marked.
    if (which < 0 || which >= kZip64Values || !marked[which])
        return -1;
    int before = 0;
    int count = 0;
    for (int i = 0; i < kZip64Values; ++i)
    {
        count += marked[i] ? 1 : 0;
        before += i < which && marked[i] ? 1 : 0;
    }
    // With the uncompressed size and the offset marked, a 16-byte field is packed and the offset
    // (which = 2, before = 1) lies at 8. A 24-byte field is not packed, so the same value is taken
    // from 16.
    const bool packed = fieldSize == 8u * static_cast<uint32_t>(count);
    const int64_t at = 8 * static_cast<int64_t>(packed ? before : which);
    return at + 8 <= static_cast<int64_t>(fieldSize) ? at : -1;
}

DecryptionHeader ReadDecryptionHeader(InputStream& source)
{
    DecryptionHeader header;
    unsigned char bytes[kMaxDecryptionHeaderLength];
    if (!ReadFully(source, bytes, 2))
        throw KXException("IV size read failed");
    // The cursor spans the whole buffer, not just the bytes read so far, so Overrun() would not
    // reveal unread ones; each ReadFully must come before the fields it supplies.
    LittleEndianCursor cursor = LittleEndianCursor::Reading(bytes, sizeof bytes);
    cursor(header.ivSize);
    // The IV, the size field and the rest must fit; summed in 64 bits so that a forged
    // size cannot wrap around the check.
    if (header.ivSize + 6u > kMaxDecryptionHeaderLength)
        throw KXException(kErrorDecryptionHeader, "");
    if (!ReadFully(source, bytes + 2, header.ivSize + 4u))
        throw KXException("Enc header remaining read failed");
    cursor.Skip(header.ivSize);
    cursor(header.restSize);
    const uint64_t length = uint64_t{header.ivSize} + 6u + header.restSize;
    // The rest begins with the format and the algorithm id.
    if (length > kMaxDecryptionHeaderLength || header.restSize < 4)
        throw KXException(kErrorDecryptionHeader, "");
    // For a 16-byte IV, the bytes so far are 2 + 16 + 4 = 22, so the rest goes in at offset 22.
    if (!ReadFully(source, bytes + 6 + header.ivSize, header.restSize))
        throw KXException("Rest of enc header read failed");
    cursor(header.format);
    cursor(header.algorithmId);
    header.bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return header;
}

void WriteDataDescriptor(OutputStream& target, uint32_t crc, uint64_t compressedSize, uint64_t uncompressedSize,
                         bool wide)
{
    unsigned char bytes[kDataDescriptorMaxSize];
    LittleEndianCursor cursor = LittleEndianCursor::Writing(bytes, sizeof bytes);
    uint32_t signature = kDataDescriptorSignature;
    cursor(signature);
    cursor(crc);
    // A size of exactly 0xFFFFFFFF also takes the 64-bit form. Both sizes share one width, giving
    // 24 bytes in all, or 16 with 32-bit sizes.
    if (wide || compressedSize >= kMax32 || uncompressedSize >= kMax32)
    {
        cursor(compressedSize);
        cursor(uncompressedSize);
    }
    else
    {
        uint32_t compressed = static_cast<uint32_t>(compressedSize);
        uint32_t uncompressed = static_cast<uint32_t>(uncompressedSize);
        cursor(compressed);
        cursor(uncompressed);
    }
    target.Write(reinterpret_cast<const char*>(bytes), cursor.Position());
}

size_t MatchDataDescriptor(const unsigned char* bytes, size_t available, uint32_t crc, uint64_t compressedSize,
                           uint64_t uncompressedSize, bool wideFirst)
{
    const bool signatureThere = available >= 4 && CUtils::GetLittleEndian32(bytes) == kDataDescriptorSignature;
    // The form without a signature is tried even when the signature matches, since those four
    // bytes may be the CRC itself.
    for (const bool withSignature : {true, false})
    {
        if (withSignature && !signatureThere)
            continue;
        // The order matters when both widths fit: sizes 12 and 0 stored in 64 bits begin with 12,
        // 0 as 32-bit values too, so trying the narrow form first would return 16 instead of 24.
        for (const bool wide : {wideFirst, !wideFirst})
        {
            LittleEndianCursor cursor = LittleEndianCursor::Reading(bytes, available);
            cursor.Skip(withSignature ? 4 : 0);
            uint32_t storedCrc = 0;
            uint64_t compressed = 0;
            uint64_t uncompressed = 0;
            cursor(storedCrc);
            if (wide)
            {
                cursor(compressed);
                cursor(uncompressed);
            }
            else
            {
                uint32_t compressed32 = 0;
                uint32_t uncompressed32 = 0;
                cursor(compressed32);
                cursor(uncompressed32);
                compressed = compressed32;
                uncompressed = uncompressed32;
            }
            // Overrun() is needed because missing fields read as 0 and could pass for an empty
            // entry's values.
            if (!cursor.Overrun() && storedCrc == crc && compressed == compressedSize &&
                uncompressed == uncompressedSize)
                return cursor.Position();
        }
    }
    return 0;
}
} // namespace ZipRecords
