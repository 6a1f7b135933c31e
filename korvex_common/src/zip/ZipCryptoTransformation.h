#pragma once
// The traditional PKWARE stream cipher of ZIP entries ("ZipCrypto") as a transformation.
// It is weak and only kept so that archives of other tools can be read and written.

#include "KXExport.h"
#include "streams/MTransformation.h"

#include <cstdint>
#include <string>

class KX_EXPORT ZipCryptoTransformation : public CipherTransformation, public MTransformation
{
public:
    // The key state is derived from the password bytes (UTF-8).
    ZipCryptoTransformation(bool encrypting, const std::string& password);
    // Wipes the password and the key state.
    ~ZipCryptoTransformation() override;
    ZipCryptoTransformation(const ZipCryptoTransformation&) = delete;
    ZipCryptoTransformation& operator=(const ZipCryptoTransformation&) = delete;

    int Transform(const unsigned char* input, int inputLength, unsigned char* output,
                  int* outputLength) override;
    // Byte-wise cipher; the block size only sizes the buffers of the streams around it.
    int GetOutputBlockSize() override { return kBufferBlock; }
    int GetInputBlockSize() override { return kBufferBlock; }
    // Back to the state right after the password.
    void Reset() override;
    // Takes another password and starts again.
    void SetPassword(const std::string& password);

private:
    static constexpr int kBufferBlock = 16;

    void UpdateKeys(unsigned char plain);
    unsigned char KeyStreamByte() const;

    bool m_encrypting;
    std::string m_password;
    uint32_t m_keys[3] = {};
};
