/*
 * Encrypts or decrypts bytes with a keystream drawn from three 32-bit keys. Reset loads the start
 * values and mixes in the password; Transform then XORs each byte with a key byte and feeds the
 * plain byte back into the keys. The keys carry over between Transform calls, so data must pass in
 * order, and a new stream needs a Reset first.
 */
#include "zip/ZipCryptoTransformation.h"

#include "crypto/Crc32.h"
#include "platform/SecureZero.h"

#include <algorithm>

namespace
{
// The initial key state of the published algorithm.
constexpr uint32_t kInitialKeys[3] = {0x12345678u, 0x23456789u, 0x34567890u};
constexpr uint32_t kKeyMultiplier = 134775813u;
} // namespace

ZipCryptoTransformation::ZipCryptoTransformation(bool encrypting, const std::string& password)
    : m_encrypting(encrypting), m_password(password)
{
    Reset();
}

ZipCryptoTransformation::~ZipCryptoTransformation()
{
    Platform::SecureZero(&m_password[0], m_password.size());
    Platform::SecureZero(m_keys, sizeof m_keys);
}

void ZipCryptoTransformation::SetPassword(const std::string& password)
{
    Platform::SecureZero(&m_password[0], m_password.size());
    m_password = password;
    Reset();
}

void ZipCryptoTransformation::Reset()
{
    std::copy(std::begin(kInitialKeys), std::end(kInitialKeys), m_keys);
    for (char c : m_password)
        UpdateKeys(static_cast<unsigned char>(c));
}

void ZipCryptoTransformation::UpdateKeys(unsigned char plain)
{
    // Each step uses the key updated just before it, so their order matters.
    m_keys[0] = Crc32::UpdateCRC(m_keys[0], plain);
    m_keys[1] = (m_keys[1] + (m_keys[0] & 0xFFu)) * kKeyMultiplier + 1u;
    m_keys[2] = Crc32::UpdateCRC(m_keys[2], static_cast<unsigned char>(m_keys[1] >> 24));
}

unsigned char ZipCryptoTransformation::KeyStreamByte() const
{
    // A third key of 0x34567890 gives 0x7892; times 0x7893 and shifted right by 8, the low byte is
    // 0xAB.
    const uint32_t temp = (m_keys[2] & 0xFFFFu) | 2u;
    return static_cast<unsigned char>(((temp * (temp ^ 1u)) >> 8) & 0xFFu);
}

int ZipCryptoTransformation::Transform(const unsigned char* input, int inputLength, unsigned char* output,
                                       int* outputLength)
{
    // Room for 16 bytes and 20 given: 16 are done. Negative lengths count as 0.
    const int length = std::max(0, std::min(inputLength, *outputLength));
    for (int i = 0; i < length; ++i)
    {
        const unsigned char key = KeyStreamByte();
        if (m_encrypting)
        {
            // Saved before the write, so input and output may be the same buffer.
            const unsigned char plain = input[i];
            output[i] = static_cast<unsigned char>(plain ^ key);
            UpdateKeys(plain);
        }
        else
        {
            output[i] = static_cast<unsigned char>(input[i] ^ key);
            UpdateKeys(output[i]);
        }
    }
    *outputLength = length;
    return length;
}
