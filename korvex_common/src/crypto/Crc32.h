#pragma once
// CRC-32 (the ZIP checksum) and CRC-32C (Castagnoli), table-driven, reflected.

#include "KXExport.h"
#include "crypto/MHash.h"

#include <cstdint>

class KX_EXPORT Crc32 : public MHash
{
public:
    // The polynomial only picks the table: 0x1EDC6F41 selects CRC-32C, anything else
    // the standard CRC-32.
    static constexpr unsigned int kStandardPolynomial = 0xEDB88320u;
    static constexpr unsigned int kCastagnoliPolynomial = 0x1EDC6F41u;

    explicit Crc32(unsigned int polynomial = kStandardPolynomial);

    void Update(const unsigned char* data, unsigned int length) override;
    // Big-endian into the first 4 bytes (CRC-32C comes out byte-reversed, so least
    // significant byte first). The state is kept: later updates continue the checksum.
    void Finish(unsigned char* output, unsigned int outputSize) override;
    void Reset() override;
    int GetBlockSize() override { return 1; }
    int GetDigestSize() override { return 4; }

    uint32_t Value() const;

    // One step of the standard CRC-32 table, without initial or final inversion.
    static unsigned int UpdateCRC(unsigned int crc, unsigned char byte);

private:
    uint32_t m_state = 0xFFFFFFFFu;
    bool m_castagnoli;
    const uint32_t* m_table;
};
