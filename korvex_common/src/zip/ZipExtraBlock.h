#pragma once
// The extra-field area of one ZIP header while it is read or built: fields of an id, a
// size (2 or 4 bytes wide) and data. Fields that would run past the used length are
// never returned, so a damaged area is never read beyond its end.

#include <cstdint>
#include <memory>
#include <string>

class InputStream;

class ZipExtraBlock
{
public:
    // The used length never grows beyond this.
    static constexpr uint32_t kMaxLength = 0xFFFF;
    // Areas up to this length need no allocation.
    static constexpr uint32_t kInlineLength = 280;

    // sizeWidth 2: header extra fields (4-byte field headers); 4: the archive extra data
    // record (6-byte field headers).
    explicit ZipExtraBlock(int sizeWidth = 2);
    ZipExtraBlock(const ZipExtraBlock&) = delete;
    ZipExtraBlock& operator=(const ZipExtraBlock&) = delete;

    const unsigned char* Data() const { return m_data; }
    uint32_t Length() const { return m_used; }
    std::string ToString() const;
    void Clear() { m_used = 0; }

    // Reads length bytes from the stream into the block; false when fewer arrive.
    bool ReadFrom(InputStream& source, uint32_t length);
    void Assign(const unsigned char* data, uint32_t length);

    // Field positions are offsets of the field header inside the block; -1 is none.
    int64_t Find(uint16_t id) const;
    int64_t Next(int64_t field) const;
    uint16_t FieldId(int64_t field) const;
    uint32_t FieldSize(int64_t field) const;
    const unsigned char* FieldData(int64_t field) const;
    unsigned char* FieldData(int64_t field);

    // 0, or -3 when the field runs past the used length.
    int Remove(int64_t field);
    // Appends a field of the given data size (replacing one with the same id) and sets
    // data to its data bytes; 0, or -3 when the block would pass kMaxLength.
    int Add(uint16_t id, uint32_t size, unsigned char*& data);

private:
    void Reserve(uint32_t length);
    // True when the whole field (header and data) lies inside the used length.
    bool IsWhole(int64_t field) const;
    uint32_t HeaderLength() const { return 2u + m_sizeWidth; }

    uint32_t m_used = 0;
    uint8_t m_sizeWidth;
    unsigned char m_inline[kInlineLength]; // only the used bytes are ever read
    std::unique_ptr<unsigned char[]> m_heap;
    unsigned char* m_data = m_inline;
};
