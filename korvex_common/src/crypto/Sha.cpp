#include "crypto/Sha.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "streams/FileStreams.h"

#include <cctype>

#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

// The _ret functions only fail on invalid arguments, which these wrappers never pass.

void Sha1::Free::operator()(mbedtls_sha1_context* context) const
{
    mbedtls_sha1_free(context);
    delete context;
}

Sha1::Sha1() : m_context(new mbedtls_sha1_context())
{
    mbedtls_sha1_init(m_context.get());
    mbedtls_sha1_starts_ret(m_context.get());
}

Sha1::~Sha1() = default;

void Sha1::Update(const unsigned char* data, unsigned int length)
{
    mbedtls_sha1_update_ret(m_context.get(), data, length);
}

void Sha1::Finish(unsigned char* output, unsigned int outputSize)
{
    if (outputSize < 20)
        throw KXException("Too small output size for SHA1");
    mbedtls_sha1_finish_ret(m_context.get(), output);
}

void Sha1::Reset()
{
    mbedtls_sha1_starts_ret(m_context.get());
}

void Sha256::Free::operator()(mbedtls_sha256_context* context) const
{
    mbedtls_sha256_free(context);
    delete context;
}

Sha256::Sha256() : m_context(new mbedtls_sha256_context())
{
    mbedtls_sha256_init(m_context.get());
    mbedtls_sha256_starts_ret(m_context.get(), 0);
}

Sha256::~Sha256() = default;

void Sha256::Update(const unsigned char* data, unsigned int length)
{
    mbedtls_sha256_update_ret(m_context.get(), data, length);
}

void Sha256::Finish(unsigned char* output, unsigned int outputSize)
{
    if (outputSize < 32)
        throw KXException("Too small output size for SHA256");
    mbedtls_sha256_finish_ret(m_context.get(), output);
}

void Sha256::Reset()
{
    mbedtls_sha256_starts_ret(m_context.get(), 0);
}

std::string Sha256::DigestOfFile(const std::wstring& path)
{
    FileInputStream input(path);
    Sha256 sha;
    unsigned char buffer[64 * 1024];
    for (;;)
    {
        const int64_t n = input.Read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        sha.Update(buffer, static_cast<unsigned int>(n));
    }
    std::string digest(32, '\0');
    sha.Finish(reinterpret_cast<unsigned char*>(&digest[0]), static_cast<unsigned int>(digest.size()));
    return digest;
}

bool Sha256::FileMatchesHexDigest(const std::wstring& path, const std::string& hexDigest)
{
    if (hexDigest.size() != 64 ||
        hexDigest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const auto upper = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    try
    {
        return upper(CUtils::StringToHex(DigestOfFile(path))) == upper(hexDigest);
    }
    catch (const KXException&)
    {
        return false; // unreadable: it has no digest
    }
}

void Sha512::Free::operator()(mbedtls_sha512_context* context) const
{
    mbedtls_sha512_free(context);
    delete context;
}

Sha512::Sha512() : m_context(new mbedtls_sha512_context())
{
    mbedtls_sha512_init(m_context.get());
    mbedtls_sha512_starts_ret(m_context.get(), 0);
}

Sha512::~Sha512() = default;

void Sha512::Update(const unsigned char* data, unsigned int length)
{
    mbedtls_sha512_update_ret(m_context.get(), data, length);
}

void Sha512::Finish(unsigned char* output, unsigned int outputSize)
{
    if (outputSize < 64)
        throw KXException("Too small output size for SHA512");
    mbedtls_sha512_finish_ret(m_context.get(), output);
}

void Sha512::Reset()
{
    mbedtls_sha512_starts_ret(m_context.get(), 0);
}
