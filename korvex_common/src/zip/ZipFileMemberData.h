#pragma once
// The stored bytes of one ZIP entry turned into its plain data and back: WinZip AES and
// traditional PKWARE encryption, raw deflate, CRC-32 and the AES authentication code.

#include "KXExport.h"
#include "NonCopyable.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"

#include <cstdint>
#include <memory>
#include <string>

class CountingOutputStream;
class Crc32;
class HashInputStream;
class HashOutputStream;
class MHash;
class MZipDataSecurityProvider;
class SuffixInputStream;
class TransformationInputStream;
class TransformationOutputStream;
class ZipCryptoTransformation;

// What a member stream needs to know about its entry.
struct KX_EXPORT TZipMemberInfo
{
    MZipDataSecurityProvider* provider = nullptr;
    int index = 0;              // for password requests
    int64_t compressedSize = 0; // bytes the decoder may read (AES: salt, verifier, data, code)
    int64_t uncompressedSize = 0;
    uint16_t method = 0;
    // Writer only: the 30 prepared local header bytes (or null), the stored name and the
    // local extra field.
    const unsigned char* localHeader = nullptr;
    const std::string* nameBytes = nullptr;
    const std::string* extraBytes = nullptr;
};

class KX_EXPORT ZipFileMemberDataInputStream : public InputStream, public NonCopyable
{
public:
    // Repeated "try again" answers of a password provider end after this many tries.
    static constexpr int kMaxPasswordAttempts = 3;

    // Takes the source over. expectedCrc null: no CRC comparison.
    ZipFileMemberDataInputStream(const TZipMemberInfo& info, InputStream* source, int mode,
                                 const uint32_t* expectedCrc);
    // Wipes the password.
    ~ZipFileMemberDataInputStream() override;

    // Builds the decoding chain; the decryption header is the one read before the data.
    void Initialize(const std::string* decryptionHeader);
    // The expected last byte of a traditional encryption header: the CRC's high byte and,
    // for entries with a data descriptor, the high byte of the DOS time (-1: unknown).
    void SetPkwareCheckBytes(int crcCheck, int timeCheck);

    int64_t Read(void* buffer, size_t count) override;
    void Close() override {}
    int64_t Available() override { return 0; }
    void Reset() override;

private:
    void ReadAesHeader();
    void ReadPkwareHeader(bool checkPassword);
    int AskPassword();
    void BuildAesChain();
    void BuildPkwareChain();
    void Verify();
    void WipePassword();
    void Push(InputStream* stream);

    InputStream* m_source = nullptr;
    SuffixInputStream* m_suffix = nullptr;
    HashInputStream* m_hmacStream = nullptr;
    TransformationInputStream* m_decrypt = nullptr;
    TransformationInputStream* m_inflate = nullptr;
    HashInputStream* m_crcStream = nullptr;
    std::unique_ptr<MHash> m_innerHash; // the HMAC's SHA-1; outlives the chain
    std::unique_ptr<InputStream> m_outer;
    ZipCryptoTransformation* m_pkware = nullptr;
    Crc32* m_crc = nullptr;
    TZipMemberInfo m_info;
    int64_t m_bytesDelivered = 0;
    int m_mode;
    int m_crcCheck;
    uint32_t m_expectedCrc;
    std::string m_salt;
    unsigned char m_verifier[2] = {};
    bool m_verified = false;
    bool m_retryAllowed = false;
    int m_attempts = 0;
    int m_pkwareCrcCheck = -1;
    int m_pkwareTimeCheck = -1;
    std::wstring m_password;
};

class KX_EXPORT ZipFileMemberDataOutputStream : public OutputStream, public NonCopyable
{
public:
    // Takes the target over.
    ZipFileMemberDataOutputStream(const TZipMemberInfo& info, CountingOutputStream* target, int mode);
    ~ZipFileMemberDataOutputStream() override;

    // Writes the local header (and the AES salt and verifier) and builds the chain.
    void Initialize();
    void Write(const char* data, size_t count) override;
    void Close() override {}
    void Flush() override {}
    // Ends deflate and encryption and writes the AES authentication code.
    void Finish();

    uint32_t GetCrc() const;
    // The target's count right after the local header.
    int64_t GetDataStart() const { return m_dataStart; }
    CountingOutputStream& GetTarget() const { return *m_target; }

private:
    void AskPassword();
    void WriteLocalHeader();
    void StartAes();
    void StartPkware();
    void WipePassword();

    CountingOutputStream* m_target;
    TransformationOutputStream* m_deflate = nullptr;
    TransformationOutputStream* m_encrypt = nullptr;
    HashOutputStream* m_hmacStream = nullptr;
    std::unique_ptr<MHash> m_innerHash; // the HMAC's SHA-1; outlives the chain
    std::unique_ptr<OutputStream> m_outer;
    std::unique_ptr<Crc32> m_crc;
    int64_t m_dataStart = 0;
    TZipMemberInfo m_info;
    int m_mode;
    std::string m_salt;
    unsigned char m_verifier[2] = {};
    std::wstring m_password;
};
