/*
 * Supplies random data, digests, key derivation and the encryption of messages and files. An
 * encrypted message is a 64-byte HMAC-SHA512 of the plain text, a 16-byte IV and the AES-CBC
 * cipher text, with one key serving both cipher and MAC. The file functions put a text header line
 * before the payload, and reading picks the decryption from its words. The AES functions and one
 * form of GetRandomData report failures as return codes, which the file functions turn into
 * exceptions.
 */
#include "crypto/KXCrypt.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "crypto/AesCbc.h"
#include "crypto/Crc32.h"
#include "crypto/HMAC.h"
#include "crypto/Sha.h"
#include "platform/FileSystem.h"
#include "platform/SecureZero.h"

#include <mbedtls/aes.h>
// This header of mbedTLS 2.28 lacks its own C linkage block.
extern "C"
{
#include <mbedtls/constant_time.h>
}
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha512.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <vector>

namespace
{
constexpr size_t kMacLength = 64;
constexpr size_t kIvLength = 16;
constexpr size_t kBlockLength = AesCbc::BlockLength;
// Cipher text starts at offset 64 + 16 = 80 of a message.
constexpr size_t kMessageHeaderLength = kMacLength + kIvLength;
// A header line ends within this many bytes, or the file is not an encrypted one.
constexpr size_t kMaxHeaderLineOffset = 64;
// Salt of the "OS" method: printable random characters.
constexpr int kOsSaltLength = 40;
constexpr char kPrintable[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint64_t kPrintableCount = 62;

// A string whose bytes are wiped when it goes away (plain text, padded copies).
class WipedString
{
public:
    WipedString() = default;
    // Wipes the string's present buffer. A buffer given up earlier, when the string grew, is not
    // reached, so reserve the room before adding to the value.
    ~WipedString() { Platform::SecureZero(value.data(), value.size()); }
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;

    std::string value;
};

unsigned char* Bytes(std::string& s)
{
    return reinterpret_cast<unsigned char*>(s.data());
}

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string DeriveKey(mbedtls_md_type_t type, const std::string& password, const std::string& salt,
                      int iterations, int keyLength)
{
    // Checked before the casts below, where -1 would turn into 4294967295 iterations or bytes.
    if (keyLength < 0 || iterations < 0)
        throw KXException(MBEDTLS_ERR_MD_BAD_INPUT_DATA, "PBKDF failed");
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    std::string key(static_cast<size_t>(keyLength), '\0');
    // The final 1 asks for the HMAC buffers, which the PBKDF2 call needs.
    int result = mbedtls_md_setup(&md, mbedtls_md_info_from_type(type), 1);
    if (result == 0)
        result = mbedtls_pkcs5_pbkdf2_hmac(&md, Bytes(password), password.size(), Bytes(salt), salt.size(),
                                           static_cast<unsigned int>(iterations),
                                           static_cast<uint32_t>(keyLength), Bytes(key));
    // Freed before the result is examined, so the throw below leaks nothing.
    mbedtls_md_free(&md);
    if (result != 0)
        throw KXException(result, "PBKDF failed");
    return key;
}

// Splits the header line on blanks, dropping empty parts and trimming each part.
std::vector<std::string> SplitHeader(const std::string& line)
{
    static const char* const kTrim = " \r\n\t";
    std::vector<std::string> parts;
    size_t start = 0;
    // After the last part, start becomes size + 1 and ends the loop. "ENC  OS abc" gives three
    // parts, as the empty one between the two blanks is dropped.
    while (start <= line.size())
    {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        std::string part = line.substr(start, end - start);
        const size_t first = part.find_first_not_of(kTrim);
        if (first != std::string::npos)
            parts.push_back(part.substr(first, part.find_last_not_of(kTrim) - first + 1));
        start = end + 1;
    }
    return parts;
}

// Reads a whole decimal number. Empty text, trailing characters as in "12x", negative values and
// overflow give 0, which the caller treats as no extra data.
size_t ParseLength(const std::string& text)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return 0;
    return static_cast<size_t>(value);
}
} // namespace

// Fills output with count random bytes from a generator seeded anew for this call; a negative
// count gives an empty string. Returns 0 or the mbedTLS error code, and after an error the content
// of output must not be used.
int KXCrypt::GetRandomData(std::string& output, int count, bool printable)
{
    output.assign(static_cast<size_t>(std::max(count, 0)), '\0');
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    int result = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    // The generator hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes per call.
    for (size_t done = 0; result == 0 && done < output.size();)
    {
        const size_t n = std::min<size_t>(output.size() - done, MBEDTLS_CTR_DRBG_MAX_REQUEST);
        result = mbedtls_ctr_drbg_random(&drbg, Bytes(output) + done, n);
        done += n;
    }
    // Both contexts are released before the error return, on success and failure alike.
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    if (result != 0)
        return result;
    if (printable)
    {
        for (char& c : output)
        {
            // The byte as a signed value widened to 64 bits, read unsigned.
            const uint64_t widened = static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
            // Byte 0x41 is 65, and 65 % 62 = 3 picks '3'. Byte 0xFF is widened to 2^64 - 1, whose
            // remainder 15 picks 'f'; read as 255 it would pick '7' instead.
            c = kPrintable[widened % kPrintableCount];
        }
    }
    return 0;
}

std::string KXCrypt::GetRandomData(int count, bool printable)
{
    std::string output;
    const int result = GetRandomData(output, count, printable);
    if (result != 0)
        throw KXException(result, "Failed to get random data");
    return output;
}

// The leading :: names the checksum class, since plain Crc32 means this member function here.
// Empty data gives 0.
uint32_t KXCrypt::Crc32(const std::string& data)
{
    ::Crc32 crc;
    const unsigned char* p = Bytes(data);
    for (size_t done = 0; done < data.size();)
    {
        const unsigned int n = static_cast<unsigned int>(std::min<size_t>(data.size() - done, UINT_MAX));
        crc.Update(p + done, n);
        done += n;
    }
    return crc.Value();
}

std::string KXCrypt::SHA1(const std::string& data)
{
    std::string digest(20, '\0');
    mbedtls_sha1_ret(Bytes(data), data.size(), Bytes(digest));
    return digest;
}

std::string KXCrypt::SHA512(const std::string& data)
{
    std::string digest(64, '\0');
    // The last argument 0 selects SHA-512; 1 would select SHA-384.
    mbedtls_sha512_ret(Bytes(data), data.size(), Bytes(digest), 0);
    return digest;
}

std::string KXCrypt::HMAC_SHA512(const std::string& key, const std::string& data)
{
    // Declared before the HMAC that points to it, so it is destroyed after it.
    Sha512 inner;
    ::HMAC hmac(&inner, Bytes(key), static_cast<int>(std::min<size_t>(key.size(), INT_MAX)));
    const unsigned char* p = Bytes(data);
    for (size_t done = 0; done < data.size();)
    {
        const unsigned int n = static_cast<unsigned int>(std::min<size_t>(data.size() - done, UINT_MAX));
        hmac.Update(p + done, n);
        done += n;
    }
    std::string mac(kMacLength, '\0');
    hmac.Finish(Bytes(mac), static_cast<unsigned int>(mac.size()));
    return mac;
}

std::string KXCrypt::DeriveKey_PBKDF2_HMAC_SHA1(const std::string& password, const std::string& salt,
                                                int iterations, int keyLength)
{
    return DeriveKey(MBEDTLS_MD_SHA1, password, salt, iterations, keyLength);
}

std::string KXCrypt::DeriveKey_PBKDF2_HMAC_SHA256(const std::string& password, const std::string& salt,
                                                  int iterations, int keyLength)
{
    return DeriveKey(MBEDTLS_MD_SHA256, password, salt, iterations, keyLength);
}

// Takes the HMAC-SHA512 of fresh random bytes with input as the key, then fits it to the wanted
// length. For 256 bits the 64-byte MAC is cut to 32 bytes; for 1024 bits 64 more random bytes are
// appended. Two calls with the same input give different results, so a caller that needs the value
// again must keep it.
std::string KXCrypt::HKDF(const std::string& input, int bits)
{
    if (bits % 8 != 0)
        throw KXException("Bits must be multiply of 8");
    const int bytes = std::max(bits / 8, 0);
    std::string result = HMAC_SHA512(input, GetRandomData(bytes, false));
    if (static_cast<size_t>(bytes) < result.size())
        result.resize(static_cast<size_t>(bytes));
    else if (static_cast<size_t>(bytes) > result.size())
        result += GetRandomData(bytes - static_cast<int>(kMacLength), false);
    return result;
}

int KXCrypt::AES_Encrypt(const std::string& plain, const std::string& key, std::string& output)
{
    AesCbc::Context aes;
    // mbedTLS accepts keys of 16, 24 or 32 bytes; another length returns its error code here, with
    // output untouched.
    int result = mbedtls_aes_setkey_enc(&aes.context, Bytes(key), static_cast<unsigned int>(key.size() * 8));
    if (result != 0)
        return result;
    std::string iv;
    result = GetRandomData(iv, static_cast<int>(kIvLength), false);
    if (result != 0)
        return result;
    const std::string mac = HMAC_SHA512(key, plain);

    WipedString padded;
    // Room for up to 16 padding bytes is reserved first, so AppendPadding need not move the plain
    // text and leave an unwiped copy in the old buffer.
    padded.value.reserve(plain.size() + kBlockLength);
    padded.value = plain;
    AesCbc::AppendPadding(padded.value);

    // A 20-byte text is padded to 32 bytes, which makes a message of 64 + 16 + 32 = 112 bytes.
    std::string message = mac + iv;
    message.resize(kMessageHeaderLength + padded.value.size());
    // mbedTLS overwrites the vector it is given as it goes from block to block, so it works on a
    // copy.
    std::string chaining = iv;
    result = mbedtls_aes_crypt_cbc(&aes.context, MBEDTLS_AES_ENCRYPT, padded.value.size(), Bytes(chaining),
                                   Bytes(padded.value), Bytes(message) + kMessageHeaderLength);
    if (result != 0)
        return result;
    output = std::move(message);
    return 0;
}

int KXCrypt::AES_Decrypt(const std::string& message, const std::string& key, std::string& output)
{
    // Padding adds at least one byte, so even an empty text has one cipher block and the shortest
    // message is 96 bytes.
    if (message.size() < kMessageHeaderLength + kBlockLength)
    {
        output.clear();
        return kMessageTooShort;
    }
    // The whole message is passed with an offset, which spares a copy of the cipher text.
    return AES_Decrypt(message.substr(0, kMacLength), message.substr(kMacLength, kIvLength), key, message,
                       kMessageHeaderLength, output);
}

int KXCrypt::AES_Decrypt(const std::string& mac, const std::string& iv, const std::string& key,
                         const std::string& data, size_t startOffset, std::string& output)
{
    output.clear();
    // The offset is compared first because the unsigned subtraction would wrap for an offset
    // beyond the data.
    if (startOffset > data.size() || (data.size() - startOffset) % kBlockLength != 0)
        return kNotWholeBlocks;
    // mbedTLS reads 16 bytes of the vector without knowing its length.
    if (iv.size() != kIvLength)
        return MBEDTLS_ERR_AES_BAD_INPUT_DATA;
    AesCbc::Context aes;
    int result = mbedtls_aes_setkey_dec(&aes.context, Bytes(key), static_cast<unsigned int>(key.size() * 8));
    if (result != 0)
        return result;

    // The text stays in a private buffer until padding and MAC have both been checked.
    WipedString plain;
    plain.value.resize(data.size() - startOffset);
    std::string chaining = iv;
    result = mbedtls_aes_crypt_cbc(&aes.context, MBEDTLS_AES_DECRYPT, plain.value.size(), Bytes(chaining),
                                   Bytes(data) + startOffset, Bytes(plain.value));
    if (result != 0)
        return result;
    // If 32 decrypted bytes end in twelve bytes of value 12, pad is 12 and the text is 20 bytes
    // long. With pad 0 the full 32 bytes go into the MAC.
    const size_t pad = AesCbc::PaddingLength(plain.value);
    // With bad padding the MAC is still computed, so both failures take the same path.
    const size_t textLength = plain.value.size() - pad;
    const std::string expected = HMAC_SHA512(key, plain.value.substr(0, textLength));
    // The sizes are compared first, since the comparison reads expected.size() bytes from mac. It
    // takes the same time wherever the bytes differ.
    const bool macMatches =
        mac.size() == expected.size() && mbedtls_ct_memcmp(mac.data(), expected.data(), expected.size()) == 0;
    // One shared code keeps the caller from learning which of the two checks failed.
    if (pad == 0 || !macMatches)
        return kAuthenticationFailed;
    output.assign(plain.value, 0, textLength);
    return 0;
}

void KXCrypt::WriteEncryptedFile(const std::wstring& path, const std::string& password,
                                 const std::string& content, EncryptionMethod method, bool overwrite,
                                 const std::string& extra)
{
    const std::string systemPath = CUtils::ToNativePath(path);
    // Refused at once; the write itself refuses again a file that appears meanwhile.
    if (!overwrite && FileSystem::Exists(systemPath))
        throw KXException(L"Failed to open file for write: " + path);

    // The file is built completely in memory, so an encryption error or an unknown method throws
    // before the target is written.
    std::string file = "ENC ";
    std::string payload;
    if (method == EncryptionMethod_OS)
    {
        // The salt goes into the header as its third word and is joined with the password on
        // reading. Printable characters hold no blank or line break that would split the header.
        const std::string salt = GetRandomData(kOsSaltLength, true);
        file += "OS " + salt;
        if (!CUtils::OSMachineEncrypt(content, payload, salt + password))
            throw KXException("Failed to encrypt data");
    }
    else if (method == EncryptionMethod_Default || method == EncryptionMethod_AES256)
    {
        // ReadEncryptedFile compares these words literally, so changing either one makes existing
        // files unreadable. The password serves directly as the AES key and must have a key's
        // length.
        file += "AES256 HMAC_SHA256";
        const int result = AES_Encrypt(content, password, payload);
        if (result != 0)
            throw KXException(result, "Failed to encrypt data");
    }
    else
    {
        throw KXException("Encryption method not supported");
    }
    // The stated length includes the line break that follows the extra text. "abc" is written as "
    // 4", a line break, "abc" and another line break, so the reader skips 4 bytes after the header
    // line to reach the payload.
    if (!extra.empty())
        file += " " + std::to_string(extra.size() + 1) + "\n" + extra;
    file += "\n" + payload;

    // The file takes its new content whole or keeps its old one.
    const int error =
        overwrite ? FileSystem::ReplaceFile(systemPath, file, FileSystem::NewFile::Private) : FileSystem::WriteNewFile(systemPath, file);
    if (error != 0)
        throw KXException(L"Failed to open file for write: " + path);
}

std::string KXCrypt::ReadEncryptedFile(const std::wstring& path, const std::string& password,
                                       EncryptionResult& result)
{
    // A folder, a missing file and a failed read are all the same failure to the caller.
    std::string content;
    if (FileSystem::ReadWholeFile(CUtils::ToNativePath(path), content) != 0)
        throw KXException(L"Failed to open file: " + path);
    // These values stay for a file without an "ENC" header, whose content is returned as it is.
    // The OS method changes just the method, and authentication becomes 1 once the AES path has
    // verified the MAC.
    result.method = -1;
    result.authentication = 2;

    const size_t lineEnd = content.find('\n');
    // An OS header takes 47 characters without a length, which leaves a blank and up to 16 digits
    // within the limit of 64.
    if (lineEnd == std::string::npos || lineEnd > kMaxHeaderLineOffset)
        return content;
    const std::string header = content.substr(0, lineEnd);
    const std::vector<std::string> parts = SplitHeader(header);
    if (parts.empty() || parts[0] != "ENC")
        return content;
    // Both methods need the third word: the salt for OS, the hash name for AES256.
    if (parts.size() < 3)
        throw KXException("Malformed header, missing encryption parameters. " + header);
    // The length counts only as the fourth of exactly four words. It is capped at the file size
    // before being added below, so a huge number cannot make the sum wrap.
    const size_t extraLength = parts.size() == 4 ? ParseLength(parts[3]) : 0;
    // An extra length beyond the file leaves no payload (and the decryption fails).
    const size_t payloadStart = std::min(content.size(), lineEnd + 1 + std::min(extraLength, content.size()));
    const std::string payload = content.substr(payloadStart);

    if (parts[1] == "OS")
    {
        result.method = 1;
        std::string plain;
        // The key text must be joined in the same order as in WriteEncryptedFile, salt before
        // password.
        if (!CUtils::OSMachineDecrypt(payload, plain, parts[2] + password))
            throw KXException(errno, "Decryption failed");
        return plain;
    }
    if (parts[1] != "AES256")
        throw KXException("Unsupported encryption method: " + parts[1]);
    result.method = 2;
    if (parts[2] != "HMAC_SHA256")
        throw KXException("Unsupported hash method: " + parts[2]);
    std::string plain;
    const int decrypted = AES_Decrypt(payload, password, plain);
    if (decrypted != 0)
        throw KXException("Decryption error: " + std::to_string(decrypted));
    result.authentication = 1;
    return plain;
}
