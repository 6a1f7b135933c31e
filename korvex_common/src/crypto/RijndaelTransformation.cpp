#include "crypto/RijndaelTransformation.h"

#include "Exceptions.h"
#include "platform/SecureZero.h"

#include <mbedtls/aes.h>

#include <algorithm>
#include <cstring>

void RijndaelTransformation::Free::operator()(mbedtls_aes_context* context) const
{
    mbedtls_aes_free(context); // wipes the round keys
    delete context;
}

RijndaelTransformation::RijndaelTransformation(bool encrypting, int mode, const unsigned char* key,
                                               int keyLength)
    : m_mode(mode), m_encrypting(encrypting)
{
    if (keyLength != 16 && keyLength != 24 && keyLength != 32)
        throw KXException("Invalid AES block size");
    m_context.reset(new mbedtls_aes_context());
    mbedtls_aes_init(m_context.get());
    const unsigned int bits = static_cast<unsigned int>(keyLength) * 8;
    // Counter mode only ever runs the cipher forwards.
    if (encrypting || mode == ModeCTR)
        mbedtls_aes_setkey_enc(m_context.get(), key, bits);
    else
        mbedtls_aes_setkey_dec(m_context.get(), key, bits);
}

RijndaelTransformation::~RijndaelTransformation()
{
    Platform::SecureZero(m_register, sizeof m_register);
}

void RijndaelTransformation::ProcessBlock(const unsigned char* input, unsigned char* output)
{
    const int direction = (m_encrypting || m_mode == ModeCTR) ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    mbedtls_aes_crypt_ecb(m_context.get(), direction, input, output);
}

void RijndaelTransformation::Reset()
{
    switch (m_mode)
    {
    case ModeCBC:
    case ModeCTR:
        std::memcpy(m_register, m_initialVector, kBlockLength);
        break;
    case ModeCFB:
        if (m_encrypting)
            throw KXException("Failed to initialize CFB");
        std::memset(m_register, 0, kBlockLength);
        break;
    default:
        break;
    }
}

int RijndaelTransformation::Transform(const unsigned char* input, int inputLength, unsigned char* output,
                                      int* outputLength)
{
    if (inputLength < 0)
        inputLength = 0;
    switch (m_mode)
    {
    case ModeCTR:
        return TransformCTR(input, inputLength, output, outputLength);
    case ModeCBC:
    case ModeECB:
        return m_encrypting ? EncryptBlocks(input, inputLength, output, outputLength)
                            : DecryptBlocks(input, inputLength, output, outputLength);
    default:
        *outputLength = 0;
        return kErrorUnsupportedMode;
    }
}

int RijndaelTransformation::TransformCTR(const unsigned char* input, int inputLength, unsigned char* output,
                                         int* outputLength)
{
    if (*outputLength < kBlockLength)
        return kErrorBlockTooSmall;
    const int length = std::min(inputLength, *outputLength);
    unsigned char keystream[kBlockLength];
    for (int offset = 0; offset < length; offset += kBlockLength)
    {
        // Little-endian increment: the first byte is the least significant.
        for (int i = 0; i < kBlockLength && ++m_register[i] == 0; ++i)
        {
        }
        mbedtls_aes_crypt_ecb(m_context.get(), MBEDTLS_AES_ENCRYPT, m_register, keystream);
        const int n = std::min(kBlockLength, length - offset);
        for (int i = 0; i < n; ++i)
            output[offset + i] = static_cast<unsigned char>(input[offset + i] ^ keystream[i]);
    }
    Platform::SecureZero(keystream, sizeof keystream);
    *outputLength = length;
    return length;
}

void RijndaelTransformation::RunBlocks(const unsigned char* input, int length, unsigned char* output)
{
    const int direction = m_encrypting ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    if (m_mode == ModeCBC)
    {
        mbedtls_aes_crypt_cbc(m_context.get(), direction, static_cast<size_t>(length), m_register, input,
                              output);
        return;
    }
    for (int offset = 0; offset < length; offset += kBlockLength)
        mbedtls_aes_crypt_ecb(m_context.get(), direction, input + offset, output + offset);
}

int RijndaelTransformation::EncryptBlocks(const unsigned char* input, int inputLength, unsigned char* output,
                                          int* outputLength)
{
    const int available = std::min(inputLength, *outputLength);
    if (available >= kBlockLength)
    {
        const int length = available / kBlockLength * kBlockLength;
        RunBlocks(input, length, output);
        *outputLength = length;
        return length;
    }
    if (*outputLength < kBlockLength)
    {
        *outputLength = 0;
        return kErrorOutputTooSmall;
    }
    if (inputLength == 0)
    {
        *outputLength = 0;
        return 0;
    }
    // A final partial block is filled up with zeros; callers use whole blocks.
    unsigned char block[kBlockLength] = {};
    std::memcpy(block, input, static_cast<size_t>(inputLength));
    RunBlocks(block, kBlockLength, output);
    Platform::SecureZero(block, sizeof block);
    *outputLength = kBlockLength;
    return inputLength;
}

int RijndaelTransformation::DecryptBlocks(const unsigned char* input, int inputLength, unsigned char* output,
                                          int* outputLength)
{
    if (*outputLength < kBlockLength)
    {
        *outputLength = 0;
        return kErrorOutputTooSmall;
    }
    if (inputLength < kBlockLength)
    {
        *outputLength = 0;
        return kErrorBlockTooSmall;
    }
    const int length = std::min(inputLength, *outputLength) / kBlockLength * kBlockLength;
    RunBlocks(input, length, output);
    *outputLength = length;
    return length;
}
