#pragma once
// One place for random data, digests, key derivation, the authenticated AES-CBC message
// format and small encrypted text files ("ENC " files). Keys and passwords always come
// from the caller.

#include "KXExport.h"
#include <cstddef>
#include <cstdint>
#include <string>

class KX_EXPORT KXCrypt
{
public:
    KXCrypt() = delete;

    enum EncryptionMethod
    {
        EncryptionMethod_Default = 0, // AES
        EncryptionMethod_OS = 1,      // the machine-bound data protection of the system
        EncryptionMethod_AES256 = 2,
    };

    // What ReadEncryptedFile found.
    struct EncryptionResult
    {
        int method = -1;        // -1 not encrypted, 1 "OS", 2 "AES256"
        int authentication = 2; // 2 not applicable, 1 the AES MAC matched
    };

    // Result codes of the AES functions besides mbedTLS's own (negative) codes.
    static constexpr int kMessageTooShort = 1546;
    static constexpr int kNotWholeBlocks = 445646;
    static constexpr int kAuthenticationFailed = 1446;

    // count bytes from a freshly seeded CTR-DRBG; printable maps each byte into
    // "0-9a-zA-Z". The int form returns 0 or the mbedTLS error.
    static std::string GetRandomData(int count, bool printable);
    static int GetRandomData(std::string& output, int count, bool printable);

    static uint32_t Crc32(const std::string& data);
    static std::string SHA1(const std::string& data);
    static std::string SHA512(const std::string& data);
    // The library's HMAC over SHA-512 with 64-byte pads (not RFC 4231); the MACs of the
    // AES messages depend on exactly this construction.
    static std::string HMAC_SHA512(const std::string& key, const std::string& data);

    static std::string DeriveKey_PBKDF2_HMAC_SHA1(const std::string& password, const std::string& salt,
                                                  int iterations, int keyLength);
    static std::string DeriveKey_PBKDF2_HMAC_SHA256(const std::string& password, const std::string& salt,
                                                    int iterations, int keyLength);
    // Fresh key material of bits/8 bytes bound to the input; cannot be recomputed.
    static std::string HKDF(const std::string& input, int bits);

    // Message: 64-byte MAC of the plain text, 16-byte random IV, AES-CBC cipher text with
    // PKCS#7 padding. The key is 16, 24 or 32 bytes. Returns 0 or an error code.
    static int AES_Encrypt(const std::string& plain, const std::string& key, std::string& output);
    // Returns 0 and the text only when both the padding and the MAC are right; otherwise
    // an error code and an empty output.
    static int AES_Decrypt(const std::string& message, const std::string& key, std::string& output);
    static int AES_Decrypt(const std::string& mac, const std::string& iv, const std::string& key,
                           const std::string& data, size_t startOffset, std::string& output);

    // Writes "ENC <method> [extra length]\n[extra text\n]<payload>". For AES the password
    // bytes are the key.
    static void WriteEncryptedFile(const std::wstring& path, const std::string& password,
                                   const std::string& content, EncryptionMethod method, bool overwrite,
                                   const std::string& extra);
    // Returns the text of an "ENC " file, or the file itself when it is not one.
    static std::string ReadEncryptedFile(const std::wstring& path, const std::string& password,
                                         EncryptionResult& result);
};
