/*
 * Keeps a running 32-bit checksum that can be fed in pieces. The state is held before the final
 * inversion, so Value and Finish can be called midway without disturbing it. The standard
 * polynomial runs through zlib and the Castagnoli one through its own table.
 */
#include "crypto/Crc32.h"

#include "Exceptions.h"

#include <array>
#include <zlib.h>

namespace
{
using Table = std::array<uint32_t, 256>;

// The usual 256-entry table of the reflected algorithm for a reflected polynomial.
constexpr Table MakeTable(uint32_t reflectedPolynomial)
{
    Table table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1u) != 0 ? (value >> 1) ^ reflectedPolynomial : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr Table kStandardTable = MakeTable(0xEDB88320u);
constexpr Table kCastagnoliTable = MakeTable(0x82F63B78u);

static_assert(kStandardTable[1] == 0x77073096u, "standard CRC-32 table");
static_assert(kCastagnoliTable[1] == 0xF26B8303u, "CRC-32C table");

uint32_t ReverseBytes(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
} // namespace

// m_table is chosen from m_castagnoli, so the flag must stay declared before it in the class.
Crc32::Crc32(unsigned int polynomial)
    : m_castagnoli(polynomial == kCastagnoliPolynomial),
      m_table(m_castagnoli ? kCastagnoliTable.data() : kStandardTable.data())
{
}

void Crc32::Update(const unsigned char* data, unsigned int length)
{
    // zlib answers a null buffer with its start value 0, which would lose the running state.
    if (data == nullptr)
        return;
    // zlib takes and returns finished checksums, hence the two inversions around the call: a fresh
    // state of 0xFFFFFFFF goes in as 0.
    if (!m_castagnoli)
    {
        // zlib's CRC-32 is the same sum, several bytes at a time.
        m_state = ~static_cast<uint32_t>(::crc32(~m_state, data, length));
        return;
    }
    uint32_t state = m_state;
    for (unsigned int i = 0; i < length; ++i)
        state = (state >> 8) ^ m_table[(state ^ data[i]) & 0xFFu];
    m_state = state;
}

void Crc32::Finish(unsigned char* output, unsigned int outputSize)
{
    if (outputSize < 4)
        throw KXException("Ivalid CRC output buffer length");
    const uint32_t value = Value();
    output[0] = static_cast<unsigned char>(value >> 24);
    output[1] = static_cast<unsigned char>(value >> 16);
    output[2] = static_cast<unsigned char>(value >> 8);
    output[3] = static_cast<unsigned char>(value);
}

void Crc32::Reset()
{
    m_state = 0xFFFFFFFFu;
}

uint32_t Crc32::Value() const
{
    // For CRC-32C, 0x11223344 becomes 0x44332211, so Finish writes the bytes 44 33 22 11.
    const uint32_t value = ~m_state;
    return m_castagnoli ? ReverseBytes(value) : value;
}

unsigned int Crc32::UpdateCRC(unsigned int crc, unsigned char byte)
{
    return (crc >> 8) ^ kStandardTable[(crc ^ byte) & 0xFFu];
}
