/*
 * Decodes and encodes the data of one ZIP entry through a stack of streams, of which m_outer holds
 * the outermost. Reading passes the stored bytes through the authentication hash, decryption,
 * inflate and CRC, as far as mode and method call for them, and verifies once the declared size is
 * delivered or the stack returns a negative count. Writing deflates, encrypts and authenticates on
 * the way to the target, with the CRC taken from the plain data beside the stack. Initialize
 * builds the stack and must come before the first Read or Write; the writer's Finish must follow
 * the last Write.
 */
#include "zip/ZipFileMemberData.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "crypto/Crc32.h"
#include "crypto/HMAC.h"
#include "crypto/HashStreams.h"
#include "crypto/KXCrypt.h"
#include "crypto/RijndaelTransformation.h"
#include "crypto/Sha.h"
#include "platform/SecureZero.h"
#include "streams/CountingOutputStream.h"
#include "streams/SuffixInputStream.h"
#include "streams/TransformationStreams.h"
#include "streams/ZlibTransformation.h"
#include "zip/MZipAuthentizationCache.h"
#include "zip/ZipCryptoTransformation.h"
#include "zip/ZipRecords.h"

#include <algorithm>
#include <cstring>

using namespace ZipRecords;

namespace
{
// WinZip AES: PBKDF2 iterations, verifier and authentication code lengths.
constexpr int kAesIterations = 1000;
constexpr int kVerifierLength = 2;
// HMAC-SHA1 yields 20 bytes, of which only the first ten are stored and compared.
constexpr int kAuthenticationCodeLength = 10;
constexpr int kHmacLength = 20;
// The traditional encryption header in front of the data.
constexpr int kPkwareHeaderLength = 12;
constexpr size_t kDrainBufferSize = 4096;

// Key length in bytes of an AES mode (2: 128 bits, 3: 192, 4: 256).
int AesKeyLength(int mode)
{
    // Mode 4 gives 32 bytes and so a 16-byte salt; mode 2 gives 16 and 8.
    return 8 * (mode);
}

// The salt is half as long as the key.
int AesSaltLength(int mode)
{
    return AesKeyLength(mode) / 2;
}

// clear() alone would set the length to zero and leave the characters in memory, so they are
// overwritten first.
void Wipe(std::string& text)
{
    if (!text.empty())
        Platform::SecureZero(&text[0], text.size());
    text.clear();
}

// The size is given in bytes, as wchar_t takes more than one: size() alone would leave the end of
// the text standing.
void Wipe(std::wstring& text)
{
    if (!text.empty())
        Platform::SecureZero(&text[0], text.size() * sizeof(wchar_t));
    text.clear();
}

// Returns 2 * keyLength + 2 bytes in a fixed order: cipher key, HMAC key, password verifier. A
// 32-byte key makes 66 bytes, with the keys at 0 and 32 and the verifier at 64. The UTF-8 copy of
// the password is wiped on the error path too.
std::string DeriveAesKeys(const std::wstring& password, const std::string& salt, int keyLength)
{
    std::string utf8 = CUtils::WstringToStringUTF8(password);
    std::string derived;
    try
    {
        derived =
            KXCrypt::DeriveKey_PBKDF2_HMAC_SHA1(utf8, salt, kAesIterations, 2 * keyLength + kVerifierLength);
    }
    catch (...)
    {
        Wipe(utf8);
        throw;
    }
    Wipe(utf8);
    return derived;
}

// The pointer is valid only until the string is changed, wiped or destroyed.
const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Asks the entry's password provider (after wiping the old password); a missing or too
// long password is the archive's error. Returns the provider's answer.
int RequestPassword(const TZipMemberInfo& info, std::wstring& password)
{
    Wipe(password);
    const int answer = info.provider != nullptr ? info.provider->GetPassword(info.index, password) : 0;
    if (answer == MZipAuthentizationCache::Password_None)
        throw KXException(kErrorNoPassword, "Password not supplied");
    if (answer == MZipAuthentizationCache::Password_TooLong)
    {
        Wipe(password);
        throw KXException(kErrorBadIndex, "Password is too long");
    }
    return answer;
}
} // namespace

// ---- ZipFileMemberDataInputStream -----------------------------------------------------

ZipFileMemberDataInputStream::ZipFileMemberDataInputStream(const TZipMemberInfo& info, InputStream* source,
                                                           int mode, const uint32_t* expectedCrc)
    : m_info(info), m_mode(mode), m_crcCheck(expectedCrc != nullptr ? 1 : 0),
      m_expectedCrc(expectedCrc != nullptr ? *expectedCrc : 0)
{
    if (source == nullptr)
        throw KXException("Source stream is requied");
    m_source = source;
    // m_outer now owns the source; m_source stays a plain pointer for reading the AES header in
    // front of the stack.
    m_outer.reset(source);
}

ZipFileMemberDataInputStream::~ZipFileMemberDataInputStream()
{
    WipePassword();
    Wipe(m_salt);
}

void ZipFileMemberDataInputStream::WipePassword()
{
    Wipe(m_password);
}

// Has to be called before Initialize, which already compares the header's last byte.
void ZipFileMemberDataInputStream::SetPkwareCheckBytes(int crcCheck, int timeCheck)
{
    m_pkwareCrcCheck = crcCheck;
    m_pkwareTimeCheck = timeCheck;
}

// The new stream was built on the old outermost one and still reads through it, so release() lets
// go of that one without deleting it.
void ZipFileMemberDataInputStream::Push(InputStream* stream)
{
    m_outer.release();
    m_outer.reset(stream);
}

// Only the answer Password_Retry keeps the callers' loops going. The attempt count covers the
// whole life of the stream; Reset does not clear it.
int ZipFileMemberDataInputStream::AskPassword()
{
    ++m_attempts;
    const int answer = RequestPassword(m_info, m_password);
    m_retryAllowed = answer == MZipAuthentizationCache::Password_Retry;
    return answer;
}

// Reads straight from m_source, so the salt and the verifier reach neither the HMAC nor the
// cipher. Initialize calls it before the stack is built, leaving the source at the first cipher
// text byte.
void ZipFileMemberDataInputStream::ReadAesHeader()
{
    m_salt.assign(static_cast<size_t>(AesSaltLength(m_mode)), '\0');
    if (!ReadFully(*m_source, reinterpret_cast<unsigned char*>(&m_salt[0]), m_salt.size()) ||
        !ReadFully(*m_source, m_verifier, kVerifierLength))
        throw KXException("Failed to read AES encryption headers");
}

// Stacks suffix, HMAC and cipher in this order, so that the hash sees the cipher text before it is
// decrypted and without the trailing code.
void ZipFileMemberDataInputStream::BuildAesChain()
{
    const int keyLength = AesKeyLength(m_mode);
    Push(new SuffixInputStream(m_outer.get(), kAuthenticationCodeLength));
    m_suffix = static_cast<SuffixInputStream*>(m_outer.get());

    std::string derived;
    // A retry only derives the keys again; nothing is reread, as salt and verifier are kept in
    // members. The two verifier bytes let about one wrong password in 65536 through, which the
    // authentication code in Verify then catches. The third mismatch throws even if the provider
    // offers another try.
    for (;;)
    {
        AskPassword();
        derived = DeriveAesKeys(m_password, m_salt, keyLength);
        if (std::memcmp(derived.data() + 2 * keyLength, m_verifier, kVerifierLength) == 0)
            break;
        Wipe(derived);
        if (!m_retryAllowed || m_attempts >= kMaxPasswordAttempts)
        {
            WipePassword();
            throw KXException(kErrorInvalidPassword, "Invalid password");
        }
    }
    m_innerHash.reset(new Sha1());
    auto* hmac = new HMAC(m_innerHash.get(), Bytes(derived) + keyLength, keyLength);
    Push(new HashInputStream(*m_outer, true, hmac, true));
    m_hmacStream = static_cast<HashInputStream*>(m_outer.get());
    auto* cipher =
        new RijndaelTransformation(false, RijndaelTransformation::ModeCTR, Bytes(derived), keyLength);
    // The HMAC and the cipher are both built before this wipe, because their key pointers lead
    // into this string.
    Wipe(derived);
    Push(new TransformationInputStream(m_outer.get(), cipher));
    m_decrypt = static_cast<TransformationInputStream*>(m_outer.get());
    if (m_info.provider != nullptr)
        m_info.provider->PasswordAccepted(m_info.index, m_password);
    WipePassword();
}

// The password is kept after this, unlike with AES, because Verify still has to report it.
// m_pkware stays reachable so that a retry can change the password inside the finished stack.
void ZipFileMemberDataInputStream::BuildPkwareChain()
{
    AskPassword();
    std::string utf8 = CUtils::WstringToStringUTF8(m_password);
    auto* cipher = new ZipCryptoTransformation(false, utf8);
    Wipe(utf8);
    m_pkware = cipher;
    Push(new TransformationInputStream(m_outer.get(), cipher));
    m_decrypt = static_cast<TransformationInputStream*>(m_outer.get());
}

void ZipFileMemberDataInputStream::Initialize(const std::string* /*decryptionHeader*/)
{
    if (m_mode >= ZipMode_Aes128 && m_mode <= ZipMode_Aes256)
        ReadAesHeader();
    if (m_mode == ZipMode_Pkware)
        BuildPkwareChain();
    else if (m_mode >= ZipMode_Aes128 && m_mode <= ZipMode_Aes256)
        BuildAesChain();
    else if (m_mode != ZipMode_None)
        throw KXException("Unsupported encryption algorithm");

    // Inflate sits above decryption and the CRC above inflate, since the CRC covers the
    // uncompressed data.
    if (m_info.method == kMethodDeflate)
    {
        Push(new TransformationInputStream(m_outer.get(), new ZlibTransformation(false, true)));
        m_inflate = static_cast<TransformationInputStream*>(m_outer.get());
    }
    else if (m_info.method != kMethodStored)
    {
        throw KXException(kErrorCompression, "Unsupported compression algorithm");
    }
    if (m_crcCheck != 0)
    {
        m_crc = new Crc32();
        Push(new HashInputStream(*m_outer, true, m_crc, true));
        m_crcStream = static_cast<HashInputStream*>(m_outer.get());
    }
    if (m_mode == ZipMode_Pkware)
        ReadPkwareHeader(true);
}

// Reads from m_decrypt, not m_outer, so the twelve bytes are decrypted but do not reach inflate or
// the CRC. They must be consumed even when the password is already accepted, because the cipher's
// state at the first data byte depends on them; Reset therefore calls this with checkPassword
// false.
void ZipFileMemberDataInputStream::ReadPkwareHeader(bool checkPassword)
{
    for (;;)
    {
        unsigned char header[kPkwareHeaderLength];
        if (!ReadFully(*m_decrypt, header, sizeof header))
            throw KXException("Failed to read PKWARE encryption header");
        const int check = header[kPkwareHeaderLength - 1];
        // An unknown check value is -1, which no header byte (0 to 255) can equal. With both
        // unknown, the password passes here unchecked.
        const bool known = m_pkwareCrcCheck >= 0 || m_pkwareTimeCheck >= 0;
        if (!checkPassword || !known || check == m_pkwareCrcCheck || check == m_pkwareTimeCheck)
            return;
        // The check byte tells a wrong password before any data is decoded.
        if (!m_retryAllowed || m_attempts >= kMaxPasswordAttempts)
        {
            WipePassword();
            throw KXException(kErrorInvalidPassword, "Invalid password");
        }
        AskPassword();
        std::string utf8 = CUtils::WstringToStringUTF8(m_password);
        m_pkware->SetPassword(utf8);
        Wipe(utf8);
        // The new password must start at the first header byte again. Inflate and CRC have read
        // nothing yet, so only the decrypting stream goes back.
        m_decrypt->Reset();
    }
}

// With a declared size of 100 and reads of 60, the first call returns 60; the second gets 40,
// reaches 100 and returns them only after Verify has passed. A read that overshoots the size fails
// in Verify, one that finds more data later fails here.
int64_t ZipFileMemberDataInputStream::Read(void* buffer, size_t count)
{
    if (count == 0)
        return 0;
    const int64_t got = m_outer->Read(buffer, count);
    if (got == 0)
        return 0;
    if (got > 0)
    {
        m_bytesDelivered += got;
        if (m_bytesDelivered < m_info.uncompressedSize)
            return got;
    }
    if (!m_verified)
        Verify();
    else if (m_bytesDelivered > m_info.uncompressedSize)
        throw KXException(kErrorVerification, "Already verified and some data available");
    return got;
}

// Checks the authentication code, then the CRC, then the size; m_verified is set only when none of
// them has thrown.
void ZipFileMemberDataInputStream::Verify()
{
    if (m_hmacStream != nullptr)
    {
        // Cipher text the decoder did not need still belongs to the authenticated data.
        unsigned char scratch[kDrainBufferSize];
        // Reading to the end is also what makes the last ten bytes known to the suffix stream, so
        // GetSuffix has to come after it.
        while (m_hmacStream->Read(scratch, sizeof scratch) > 0)
        {
        }
        unsigned char mac[kHmacLength];
        m_hmacStream->Hash().Finish(mac, sizeof mac);
        const bool match = std::memcmp(mac, m_suffix->GetSuffix(), kAuthenticationCodeLength) == 0;
        Platform::SecureZero(mac, sizeof mac);
        if (!match)
            throw KXException(kErrorAuthentication, "Authentication failed");
    }
    // m_crc is null when the constructor got no expected CRC.
    if (m_crc != nullptr && m_crc->Value() != m_expectedCrc)
        throw KXException(kErrorVerification, "Verification failed");
    // A member shorter or longer than its directory entry says is damaged as well.
    if (m_bytesDelivered != m_info.uncompressedSize)
        throw KXException(kErrorVerification, "Verification failed");
    m_verified = true;
    // The traditional header check is a single byte and can match by chance, so the password is
    // reported only after the data itself has passed.
    if (m_mode == ZipMode_Pkware)
    {
        if (m_info.provider != nullptr)
            m_info.provider->PasswordAccepted(m_info.index, m_password);
        WipePassword();
    }
}

// Salt and verifier lie in front of the stack and have to be read past again after the rewind. No
// password is asked for and no key derived, as the cipher object stays in place.
void ZipFileMemberDataInputStream::Reset()
{
    m_bytesDelivered = 0;
    m_verified = false;
    m_outer->Reset();
    if (m_mode >= ZipMode_Aes128 && m_mode <= ZipMode_Aes256)
        ReadAesHeader();
    if (m_mode == ZipMode_Pkware)
        ReadPkwareHeader(false);
}

// ---- ZipFileMemberDataOutputStream ----------------------------------------------------

ZipFileMemberDataOutputStream::ZipFileMemberDataOutputStream(const TZipMemberInfo& info,
                                                             CountingOutputStream* target, int mode)
    : m_target(target), m_crc(new Crc32()), m_info(info), m_mode(mode)
{
    if (target == nullptr)
        throw KXException("Output stream must be set");
    m_outer.reset(target);
}

ZipFileMemberDataOutputStream::~ZipFileMemberDataOutputStream()
{
    WipePassword();
}

void ZipFileMemberDataOutputStream::WipePassword()
{
    Wipe(m_password);
}

void ZipFileMemberDataOutputStream::AskPassword()
{
    RequestPassword(m_info, m_password);
}

// m_dataStart is set even when there is no header to write. Everything after it, including salt,
// verifier, encryption header and authentication code, counts as compressed data.
void ZipFileMemberDataOutputStream::WriteLocalHeader()
{
    if (m_info.localHeader != nullptr)
    {
        m_target->Write(reinterpret_cast<const char*>(m_info.localHeader), kLocalHeaderSize);
        if (m_info.nameBytes != nullptr)
            m_target->Write(m_info.nameBytes->data(), m_info.nameBytes->size());
        if (m_info.extraBytes != nullptr)
            m_target->Write(m_info.extraBytes->data(), m_info.extraBytes->size());
    }
    m_dataStart = m_target->GetWrittenBytes();
}

// The password is requested before WriteLocalHeader, so a missing one throws before any byte of
// the entry is written.
void ZipFileMemberDataOutputStream::StartAes()
{
    // Writing always uses 256-bit keys.
    const int keyLength = AesKeyLength(ZipMode_Aes256);
    m_salt.assign(static_cast<size_t>(AesSaltLength(ZipMode_Aes256)), '\0');
    if (m_info.provider != nullptr)
        m_info.provider->FillSalt(m_salt);
    // The format has room for exactly this many salt bytes, whatever the provider gave.
    m_salt.resize(static_cast<size_t>(AesSaltLength(ZipMode_Aes256)), '\0');
    AskPassword();
    std::string derived = DeriveAesKeys(m_password, m_salt, keyLength);
    WipePassword();
    std::memcpy(m_verifier, derived.data() + 2 * keyLength, kVerifierLength);
    auto* cipher =
        new RijndaelTransformation(true, RijndaelTransformation::ModeCTR, Bytes(derived), keyLength);
    m_innerHash.reset(new Sha1());
    auto* hmac = new HMAC(m_innerHash.get(), Bytes(derived) + keyLength, keyLength);
    Wipe(derived);

    WriteLocalHeader();
    // Salt and verifier go directly to the target and are therefore neither encrypted nor part of
    // the HMAC.
    m_target->Write(m_salt.data(), m_salt.size());
    m_target->Write(reinterpret_cast<const char*>(m_verifier), kVerifierLength);

    // The hash stream goes in below the cipher, so it sees the encrypted bytes, as the reader's
    // does.
    m_outer.release();
    m_hmacStream = new HashOutputStream(*m_target, true, hmac, true);
    m_outer.reset(m_hmacStream);
    m_encrypt = new TransformationOutputStream(m_outer.release(), cipher);
    m_outer.reset(m_encrypt);
}

void ZipFileMemberDataOutputStream::StartPkware()
{
    AskPassword();
    std::string utf8 = CUtils::WstringToStringUTF8(m_password);
    WipePassword();
    auto* cipher = new ZipCryptoTransformation(true, utf8);
    Wipe(utf8);
    WriteLocalHeader();
    m_encrypt = new TransformationOutputStream(m_outer.release(), cipher);
    m_outer.reset(m_encrypt);

    // Ten random bytes, then the check bytes readers compare: with a data descriptor
    // (the CRC is not known yet) the DOS time, as other writers do.
    std::string header = KXCrypt::GetRandomData(kPkwareHeaderLength - 2, false);
    // The high byte comes last because readers compare the twelfth byte: a time of 0x6B2A is
    // stored as 0x2A, 0x6B. The header is written through m_encrypt, below deflate, and so stays
    // out of the CRC.
    const uint16_t dosTime =
        m_info.localHeader != nullptr ? DecodeRecord<LocalHeader>(m_info.localHeader).dosTime : 0;
    header += static_cast<char>(dosTime & 0xFF);
    header += static_cast<char>(dosTime >> 8);
    m_encrypt->Write(header.data(), header.size());
}

void ZipFileMemberDataOutputStream::Initialize()
{
    if (m_mode == ZipMode_None)
        WriteLocalHeader();
    else if (m_mode == ZipMode_Pkware)
        StartPkware();
    else if (m_mode >= ZipMode_Aes128 && m_mode <= ZipMode_Aes256)
        StartAes();
    else
        throw KXException("Unsupported encryption");

    // Deflate becomes the outermost layer, so data is compressed before it is encrypted.
    if (m_info.method == kMethodDeflate)
    {
        m_deflate = new TransformationOutputStream(m_outer.release(), new ZlibTransformation(true, true));
        m_outer.reset(m_deflate);
    }
    else if (m_info.method != kMethodStored)
    {
        throw KXException("Not supported compression");
    }
}

void ZipFileMemberDataOutputStream::Write(const char* data, size_t count)
{
    m_outer->Write(data, count);
    // The hash takes 32-bit lengths: a larger write is added in pieces.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // A write of 2.5 GiB is hashed as 1, 1 and 0.5 GiB. The CRC follows the stack's write, so data
    // the stack refused with an exception is not counted.
    for (size_t done = 0; done < count;)
    {
        const size_t piece = std::min<size_t>(count - done, 0x40000000u);
        m_crc->Update(bytes + done, static_cast<unsigned int>(piece));
        done += piece;
    }
}

void ZipFileMemberDataOutputStream::Finish()
{
    // Flushing pushes the last deflated and encrypted bytes through the hash, so it must precede
    // taking the HMAC.
    m_outer->Flush();
    if (m_hmacStream != nullptr)
    {
        unsigned char mac[kHmacLength];
        m_hmacStream->Hash().Finish(mac, sizeof mac);
        // The code bypasses the stack, since it must be neither encrypted nor hashed itself.
        m_target->Write(reinterpret_cast<const char*>(mac), kAuthenticationCodeLength);
        Platform::SecureZero(mac, sizeof mac);
        m_target->Flush();
    }
}

uint32_t ZipFileMemberDataOutputStream::GetCrc() const
{
    return m_crc->Value();
}
