#pragma once
// SHA-1, SHA-256 and SHA-512 digests (computed by mbedTLS).

#include "KXExport.h"
#include "crypto/MHash.h"

#include <memory>
#include <string>

struct mbedtls_sha1_context;
struct mbedtls_sha256_context;
struct mbedtls_sha512_context;

class KX_EXPORT Sha1 : public MHash
{
public:
    Sha1();
    ~Sha1() override;

    void Update(const unsigned char* data, unsigned int length) override;
    // Does not restart the computation: Reset before the next message.
    void Finish(unsigned char* output, unsigned int outputSize) override;
    void Reset() override;
    int GetBlockSize() override { return 64; }
    int GetDigestSize() override { return 20; }

private:
    struct Free
    {
        void operator()(mbedtls_sha1_context* context) const;
    };
    std::unique_ptr<mbedtls_sha1_context, Free> m_context;
};

class KX_EXPORT Sha256 : public MHash
{
public:
    Sha256();
    ~Sha256() override;

    void Update(const unsigned char* data, unsigned int length) override;
    void Finish(unsigned char* output, unsigned int outputSize) override;
    void Reset() override;
    int GetBlockSize() override { return 64; }
    int GetDigestSize() override { return 32; }

    // The 32 digest bytes of a whole file, read in pieces; a file that cannot be read
    // throws KXException.
    static std::string DigestOfFile(const std::wstring& path);
    // Whether a text is a digest in hex (64 digits, either case) and the file has it.
    static bool FileMatchesHexDigest(const std::wstring& path, const std::string& hexDigest);

private:
    struct Free
    {
        void operator()(mbedtls_sha256_context* context) const;
    };
    std::unique_ptr<mbedtls_sha256_context, Free> m_context;
};

class KX_EXPORT Sha512 : public MHash
{
public:
    Sha512();
    ~Sha512() override;

    void Update(const unsigned char* data, unsigned int length) override;
    void Finish(unsigned char* output, unsigned int outputSize) override;
    void Reset() override;
    // 64, not the algorithm's 128: the library's HMAC over SHA-512 (and every MAC
    // stored by KXCrypt) is built with 64-byte pads and must stay that way.
    int GetBlockSize() override { return 64; }
    int GetDigestSize() override { return 64; }

private:
    struct Free
    {
        void operator()(mbedtls_sha512_context* context) const;
    };
    std::unique_ptr<mbedtls_sha512_context, Free> m_context;
};
