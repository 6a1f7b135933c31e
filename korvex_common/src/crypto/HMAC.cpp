/*
 * Computes a keyed digest in two passes over one borrowed hash object. The inner pass covers the
 * key block mixed with 0x36 and then the message; Finish runs the outer pass over the key block
 * mixed with 0x5C and the inner digest. Between construction or Reset and Finish, nothing else may
 * use that hash.
 */
#include "crypto/HMAC.h"

#include "platform/SecureZero.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr unsigned char kInnerPad = 0x36;
constexpr unsigned char kOuterPad = 0x5C;

// A byte buffer wiped when it goes out of scope.
class WipedBuffer
{
public:
    explicit WipedBuffer(size_t size) : m_bytes(size) {}
    ~WipedBuffer() { Platform::SecureZero(m_bytes.data(), m_bytes.size()); }
    unsigned char* data() { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<unsigned char> m_bytes;
};
} // namespace

HMAC::HMAC(MHash* innerHash, const unsigned char* key, int keyLength)
    : m_hash(innerHash), m_blockSize(innerHash->GetBlockSize())
{
    // Zero filling gives a shorter key its padding up to the block size.
    m_keyBlock.assign(static_cast<size_t>(m_blockSize), 0);
    const int digestSize = m_hash->GetDigestSize();
    // With a 64-byte block and a 32-byte digest, a 100-byte key becomes its digest plus 32 zeros,
    // while a 64-byte key is used as it is.
    if (keyLength > m_blockSize)
    {
        // A long key is replaced by its digest (which must fit the block).
        WipedBuffer digest(static_cast<size_t>(std::max(digestSize, m_blockSize)));
        m_hash->Reset();
        m_hash->Update(key, static_cast<unsigned int>(keyLength));
        m_hash->Finish(digest.data(), static_cast<unsigned int>(digest.size()));
        std::memcpy(m_keyBlock.data(), digest.data(), static_cast<size_t>(std::min(digestSize, m_blockSize)));
    }
    else if (keyLength > 0)
    {
        std::memcpy(m_keyBlock.data(), key, static_cast<size_t>(keyLength));
    }
    // Leaves the hash fed with the inner key block, so Update can follow at once.
    Reset();
}

HMAC::~HMAC()
{
    Platform::SecureZero(m_keyBlock.data(), m_keyBlock.size());
}

void HMAC::FeedPaddedKey(unsigned char pad)
{
    WipedBuffer padded(m_keyBlock.size());
    for (size_t i = 0; i < m_keyBlock.size(); ++i)
        padded.data()[i] = static_cast<unsigned char>(m_keyBlock[i] ^ pad);
    m_hash->Update(padded.data(), static_cast<unsigned int>(padded.size()));
}

void HMAC::Update(const unsigned char* data, unsigned int length)
{
    m_hash->Update(data, length);
}

void HMAC::Finish(unsigned char* output, unsigned int outputSize)
{
    const unsigned int digestSize = static_cast<unsigned int>(m_hash->GetDigestSize());
    WipedBuffer inner(digestSize);
    // The inner digest must be taken out before the Reset, because the outer pass reuses the same
    // hash object.
    m_hash->Finish(inner.data(), digestSize);
    m_hash->Reset();
    FeedPaddedKey(kOuterPad);
    m_hash->Update(inner.data(), digestSize);
    m_hash->Finish(output, outputSize);
}

void HMAC::Reset()
{
    m_hash->Reset();
    FeedPaddedKey(kInnerPad);
}
