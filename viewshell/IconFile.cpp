/*
 * Picks one image out of an icon file held in memory, without copying. FindIconImage first has the
 * header checked, then that the whole directory is there, and only then scores the entries by
 * pixel area; each read through Cursor relies on such a check made before it, as the reads
 * themselves test nothing.
 */
#include "IconFile.h"

#include <climits>
#include <cstdlib>

namespace
{
constexpr size_t HeaderSize = 6;
constexpr size_t EntrySize = 16;
// More images than this make no icon the browser shows.
constexpr uint16_t MaxIconImages = 63;

// Little-endian fields of the header and the directory.
class Cursor
{
public:
    explicit Cursor(const std::string& bytes) : m_bytes(bytes) {}
    // Compares the count with what is left past the offset, because offset + count could wrap
    // around where size_t has 32 bits.
    bool Has(size_t offset, size_t count) const { return offset <= m_bytes.size() && count <= m_bytes.size() - offset; }
    uint8_t Byte(size_t offset) const { return static_cast<uint8_t>(m_bytes[offset]); }
    // The low byte comes first: bytes 0x10 0x02 give 0x0210, which is 528.
    uint16_t Word(size_t offset) const { return static_cast<uint16_t>(Byte(offset) | Byte(offset + 1) << 8); }
    uint32_t DoubleWord(size_t offset) const
    {
        return static_cast<uint32_t>(Word(offset)) | static_cast<uint32_t>(Word(offset + 2)) << 16;
    }

private:
    const std::string& m_bytes;
};

// One directory entry: its pixel size (0 stands for 256) and where its image lies.
struct IconEntry
{
    int width;
    int height;
    uint32_t size;
    uint32_t offset;
};

IconEntry ReadEntry(const Cursor& cursor, size_t at)
{
    const int width = cursor.Byte(at);
    const int height = cursor.Byte(at + 1);
    return IconEntry{width == 0 ? 256 : width, height == 0 ? 256 : height, cursor.DoubleWord(at + 8),
                     cursor.DoubleWord(at + 12)};
}
} // namespace

uint16_t GetIconCount(const std::string& bytes)
{
    const Cursor cursor(bytes);
    return cursor.Has(0, HeaderSize) ? cursor.Word(4) : 0;
}

bool IsIconHeader(const std::string& bytes)
{
    const Cursor cursor(bytes);
    if (!cursor.Has(0, HeaderSize))
        return false;
    const uint16_t count = GetIconCount(bytes);
    // Read as signed, a type word of 0x8000 or above is negative and passes too.
    return cursor.Word(0) == 0 && static_cast<int16_t>(cursor.Word(2)) <= 2 && count >= 1 && count <= MaxIconImages;
}

const char* FindIconImage(const std::string& bytes, int width, int height, uint32_t& size)
{
    size = 0;
    if (!IsIconHeader(bytes))
        return nullptr;
    const Cursor cursor(bytes);
    const uint16_t count = GetIconCount(bytes);
    if (!cursor.Has(HeaderSize, EntrySize * count))
        return nullptr;
    const long long wanted = static_cast<long long>(width) * height;
    long long bestScore = INT_MAX;
    int best = -1;
    for (int i = 0; i < count && bestScore != 0; ++i)
    {
        const IconEntry entry = ReadEntry(cursor, HeaderSize + EntrySize * i);
        long long score = static_cast<long long>(entry.width) * entry.height - wanted;
        if (entry.width < width || entry.height < height)
            score = -std::llabs(score);
        // With 32x32 wanted (1024 pixels), 48x48 scores 2304 - 1024 = 1280 and beats 256x256 at
        // 64512, while 16x16 scores -768 and is passed over. The strict comparison keeps the first
        // of equal scores.
        if (score >= 0 && score < bestScore)
        {
            bestScore = score;
            best = i;
        }
    }
    // The header check ensured at least one entry, so this index is never negative.
    if (best < 0)
        best = count - 1;
    const IconEntry chosen = ReadEntry(cursor, HeaderSize + EntrySize * best);
    if (chosen.size == 0 || !cursor.Has(chosen.offset, chosen.size))
        return nullptr;
    size = chosen.size;
    // Points into the caller's string, so it holds only while that string lives unchanged.
    return bytes.data() + chosen.offset;
}
