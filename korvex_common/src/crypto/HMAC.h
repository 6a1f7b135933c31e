#pragma once
// RFC 2104 HMAC over any MHash, using the block and digest sizes the hash reports.

#include "KXExport.h"
#include "crypto/MHash.h"

#include <vector>

class KX_EXPORT HMAC : public MHash
{
public:
    // The inner hash stays with the caller and must outlive this object.
    HMAC(MHash* innerHash, const unsigned char* key, int keyLength);
    // Wipes the key block.
    ~HMAC() override;
    HMAC(const HMAC&) = delete;
    HMAC& operator=(const HMAC&) = delete;

    void Update(const unsigned char* data, unsigned int length) override;
    // Produces the MAC; Reset before the next message.
    void Finish(unsigned char* output, unsigned int outputSize) override;
    void Reset() override;
    int GetBlockSize() override { return m_hash->GetBlockSize(); }
    int GetDigestSize() override { return m_hash->GetDigestSize(); }

private:
    void FeedPaddedKey(unsigned char pad);

    MHash* m_hash;
    std::vector<unsigned char> m_keyBlock;
    int m_blockSize;
};
