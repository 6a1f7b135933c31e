/*
 * Moves little-endian fields between a byte buffer and variables, and uses that cursor to parse
 * the strong encryption header and to build the data descriptor. One cursor serves both
 * directions: with an output buffer set it stores the variables, otherwise it fills them. The
 * field operators claim their bytes through Take, which does the bounds check, so after one
 * overrun the later fields fail too instead of being read from shifted places.
 */
#include "ZipRecords.h"

#include "CUtils.h"
#include "Exceptions.h"

#include <algorithm>
#include <cstdint>

namespace ZipRecords
{
size_t LittleEndianCursor::Take(size_t count)
{
    // m_position stays within m_size, so the subtraction cannot wrap, whereas m_position + count
    // could. With 3 bytes left, a request for 4 fails as a whole and moves the cursor to the end.
    if (m_overrun || count > m_size - m_position)
    {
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
    // An overrun reads as 0; in writing mode the caller's variable keeps its value.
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

// On an overrun neither the buffer nor data is touched, so a reading caller finds its old bytes in
// data.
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

DecryptionHeader ReadDecryptionHeader(InputStream& source)
{
    DecryptionHeader header;
    unsigned char bytes[kMaxDecryptionHeaderLength];
    if (!ReadFully(source, bytes, 2))
        throw KXException("IV size read failed");
    // The cursor spans the whole buffer though only two bytes are filled yet, so a field may be
    // taken only after the ReadFully that supplies it. With ivSize 16 the second read fills bytes
    // 2 to 21, and restSize comes from bytes 18 to 21.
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
    if (!ReadFully(source, bytes + 6 + header.ivSize, header.restSize))
        throw KXException("Rest of enc header read failed");
    cursor(header.format);
    cursor(header.algorithmId);
    header.bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return header;
}

void WriteDataDescriptor(OutputStream& target, uint32_t crc, uint64_t compressedSize, uint64_t uncompressedSize)
{
    unsigned char bytes[24];
    LittleEndianCursor cursor = LittleEndianCursor::Writing(bytes, sizeof bytes);
    uint32_t signature = kDataDescriptorSignature;
    cursor(signature);
    cursor(crc);
    // Both sizes widen together even if only one needs it, giving 24 bytes instead of 16. The
    // value 0xFFFFFFFF itself already takes the wide form.
    if (compressedSize >= kMax32 || uncompressedSize >= kMax32)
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
} // namespace ZipRecords
