#pragma once
// AES in CBC, CTR or ECB mode as a transformation (the block function is mbedTLS's).

#include "KXExport.h"
#include "streams/MTransformation.h"

#include <memory>

struct mbedtls_aes_context;

class KX_EXPORT RijndaelTransformation : public CipherTransformation, public MTransformation
{
public:
    enum Mode
    {
        ModeCBC = 0,
        ModeCTR = 1, // counter counted little-endian from 1, as WinZip AES wants
        ModeCFB = 2, // not implemented
        ModeECB = 3,
    };
    // Error results of Transform.
    static constexpr int kErrorUnsupportedMode = -6;
    static constexpr int kErrorOutputTooSmall = -9;
    static constexpr int kErrorBlockTooSmall = -10;

    // The key must be 16, 24 or 32 bytes long.
    RijndaelTransformation(bool encrypting, int mode, const unsigned char* key, int keyLength);
    // Wipes the key schedule.
    ~RijndaelTransformation() override;
    RijndaelTransformation(const RijndaelTransformation&) = delete;
    RijndaelTransformation& operator=(const RijndaelTransformation&) = delete;

    int Transform(const unsigned char* input, int inputLength, unsigned char* output,
                  int* outputLength) override;
    int GetOutputBlockSize() override { return kBlockLength; }
    int GetInputBlockSize() override { return kBlockLength; }
    void Reset() override;
    // One 16-byte block through the block function chosen at construction.
    virtual void ProcessBlock(const unsigned char* input, unsigned char* output);

private:
    static constexpr int kBlockLength = 16;

    struct Free
    {
        void operator()(mbedtls_aes_context* context) const;
    };

    int TransformCTR(const unsigned char* input, int inputLength, unsigned char* output, int* outputLength);
    int EncryptBlocks(const unsigned char* input, int inputLength, unsigned char* output, int* outputLength);
    int DecryptBlocks(const unsigned char* input, int inputLength, unsigned char* output, int* outputLength);
    void RunBlocks(const unsigned char* input, int length, unsigned char* output);

    int m_mode;
    bool m_encrypting;
    unsigned char m_register[kBlockLength] = {};      // CBC chaining value or CTR counter
    unsigned char m_initialVector[kBlockLength] = {}; // always zero
    std::unique_ptr<mbedtls_aes_context, Free> m_context;
};
