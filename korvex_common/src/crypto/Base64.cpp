/*
 * Converts bytes to Base64 text and back over one shared alphabet. Encode cuts each 24-bit group
 * of three bytes into four 6-bit indexes, while Decode gathers 6-bit values in a small bit buffer
 * and releases a byte once eight bits are there.
 */
#include "crypto/Base64.h"

#include <array>

namespace
{
const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet character -> value; -1 for every other byte.
std::array<signed char, 256> MakeReverseTable()
{
    std::array<signed char, 256> table{};
    table.fill(-1);
    for (int value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(Alphabet[value])] = static_cast<signed char>(value);
    return table;
}
} // namespace

std::string Base64::Encode(const std::string& bytes)
{
    return Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Base64::Encode(const unsigned char* data, size_t length)
{
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    size_t index = 0;
    for (; index + 3 <= length; index += 3)
    {
        const unsigned int group = (data[index] << 16) | (data[index + 1] << 8) | data[index + 2];
        text += Alphabet[(group >> 18) & 0x3F];
        text += Alphabet[(group >> 12) & 0x3F];
        text += Alphabet[(group >> 6) & 0x3F];
        text += Alphabet[group & 0x3F];
    }
    const size_t rest = length - index;
    if (rest > 0)
    {
        // One or two bytes are left, filled up with zero bits. The single byte 0x4D gives the
        // group 0x4D0000 and the indexes 19 and 16, so "TQ==".
        const unsigned int group = (data[index] << 16) | (rest == 2 ? data[index + 1] << 8 : 0);
        text += Alphabet[(group >> 18) & 0x3F];
        text += Alphabet[(group >> 12) & 0x3F];
        text += rest == 2 ? Alphabet[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}

std::string Base64::Decode(const std::string& text)
{
    static const std::array<signed char, 256> reverse = MakeReverseTable();
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    unsigned int bits = 0;
    int bitCount = 0;
    for (const char character : text)
    {
        const int value = reverse[static_cast<unsigned char>(character)];
        if (value < 0)
            break;
        // At most 12 bits are pending at once, so the mask drops just bits already written out.
        // For "TQ==", 19 and 16 make 1232 with 12 bits; shifting by 4 yields 0x4D, and "=" then
        // ends the loop.
        bits = ((bits << 6) | static_cast<unsigned int>(value)) & 0xFFFFFF;
        bitCount += 6;
        if (bitCount >= 8)
        {
            bitCount -= 8;
            bytes += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    return bytes;
}
