/*
 * Holds a run of id/size/data fields in one buffer and walks, finds, removes and appends them.
 * Positions come from Next or Find, which return only fields that IsWhole accepts; FieldId,
 * FieldSize and FieldData check nothing themselves and rely on that. Add and Remove shift bytes,
 * so positions and data pointers taken earlier may no longer hold.
 */
#include "zip/ZipExtraBlock.h"

#include "CUtils.h"
#include "streams/InputStream.h"
#include "zip/ZipRecords.h"

#include <cstring>

ZipExtraBlock::ZipExtraBlock(int sizeWidth) : m_sizeWidth(static_cast<uint8_t>(sizeWidth == 4 ? 4 : 2)) {}

void ZipExtraBlock::Reserve(uint32_t length)
{
    if (length <= kInlineLength || m_heap)
        return;
    // Allocated once at full size, so the buffer moves at most once; pointers into the inline
    // bytes go stale then.
    m_heap.reset(new unsigned char[kMaxLength + 1]);
    std::memcpy(m_heap.get(), m_inline, m_used);
    m_data = m_heap.get();
}

std::string ZipExtraBlock::ToString() const
{
    return std::string(reinterpret_cast<const char*>(m_data), m_used);
}

bool ZipExtraBlock::ReadFrom(InputStream& source, uint32_t length)
{
    // Emptied first, so a failed read leaves an empty block.
    m_used = 0;
    if (length > kMaxLength)
        return false;
    Reserve(length);
    if (!ZipRecords::ReadFully(source, m_data, length))
        return false;
    m_used = length;
    return true;
}

void ZipExtraBlock::Assign(const unsigned char* data, uint32_t length)
{
    m_used = 0;
    // Longer input is cut to the limit here, where ReadFrom refuses it.
    if (length > kMaxLength)
        length = kMaxLength;
    Reserve(length);
    if (length > 0)
        std::memcpy(m_data, data, length);
    m_used = length;
}

bool ZipExtraBlock::IsWhole(int64_t field) const
{
    // The header must fit before its size is read; 64-bit sums keep a huge 4-byte size from
    // wrapping.
    if (field < 0 || static_cast<uint64_t>(field) + HeaderLength() > m_used)
        return false;
    const uint64_t size = m_sizeWidth == 4 ? CUtils::GetLittleEndian32(m_data + field + 2)
                                           : CUtils::GetLittleEndian16(m_data + field + 2);
    return static_cast<uint64_t>(field) + HeaderLength() + size <= m_used;
}

uint16_t ZipExtraBlock::FieldId(int64_t field) const
{
    return CUtils::GetLittleEndian16(m_data + field);
}

uint32_t ZipExtraBlock::FieldSize(int64_t field) const
{
    return m_sizeWidth == 4 ? CUtils::GetLittleEndian32(m_data + field + 2)
                            : CUtils::GetLittleEndian16(m_data + field + 2);
}

const unsigned char* ZipExtraBlock::FieldData(int64_t field) const
{
    return m_data + field + HeaderLength();
}

unsigned char* ZipExtraBlock::FieldData(int64_t field)
{
    return m_data + field + HeaderLength();
}

int64_t ZipExtraBlock::Next(int64_t field) const
{
    // With 2-byte sizes, a field at 0 holding 7 bytes puts the next at 0 + 4 + 7 = 11.
    const int64_t next = field < 0 ? 0 : field + HeaderLength() + FieldSize(field);
    return IsWhole(next) ? next : -1;
}

int64_t ZipExtraBlock::Find(uint16_t id) const
{
    for (int64_t field = Next(-1); field >= 0; field = Next(field))
    {
        if (FieldId(field) == id)
            return field;
    }
    return -1;
}

int ZipExtraBlock::Remove(int64_t field)
{
    if (!IsWhole(field))
        return ZipRecords::kErrorExtraTooLong;
    const uint32_t length = HeaderLength() + FieldSize(field);
    const uint32_t end = static_cast<uint32_t>(field) + length;
    // With 20 bytes used, removing a 4-byte field at 4 moves bytes 12 to 19 down to 4 and leaves
    // 12 used.
    std::memmove(m_data + field, m_data + end, m_used - end);
    m_used -= length;
    return 0;
}

int ZipExtraBlock::Add(uint16_t id, uint32_t size, unsigned char*& data)
{
    data = nullptr;
    // Checked before any change, so a refusal leaves the block as it was. It also keeps size
    // within the 2-byte form written below.
    if (static_cast<uint64_t>(m_used) + size + HeaderLength() > kMaxLength)
        return ZipRecords::kErrorExtraTooLong;
    const int64_t old = Find(id);
    if (old >= 0 && Remove(old) != 0)
        m_used = 0;
    Reserve(m_used + HeaderLength() + size);
    // Taken only after Reserve, which may have moved the buffer.
    unsigned char* header = m_data + m_used;
    CUtils::PutLittleEndian16(header, id);
    if (m_sizeWidth == 4)
        CUtils::PutLittleEndian32(header + 2, size);
    else
        CUtils::PutLittleEndian16(header + 2, static_cast<uint16_t>(size));
    std::memset(header + HeaderLength(), 0, size);
    m_used += HeaderLength() + size;
    data = header + HeaderLength();
    return 0;
}
