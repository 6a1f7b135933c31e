// Encrypted signer files: the key derivation, the AES routines, the native signer's
// configuration and the names of the temporary files and folders of signer runs.

#include "Signing/JavaSignerHelper.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "crypto/AesCbc.h"
#include "crypto/Sha.h"
#include "platform/FileSystem.h"
#include "platform/SecureRandom.h"
#include "platform/SecureZero.h"

#include <json/value.h>
#include <json/writer.h>

#include <stdexcept>

namespace
{
constexpr size_t DigestBytes = 32;
// Random letters and digits in a run folder's name, and the alphabet size (all 62).
constexpr int RunFolderNameLength = 5;
constexpr int RandomAlphabetSize = 62;
const wchar_t* const ConfigFileSuffix = L".tmp";

// A view of the string's own buffer for the byte-oriented crypto calls; it is valid only until the
// string is resized or destroyed.
unsigned char* Bytes(std::string& s)
{
    return reinterpret_cast<unsigned char*>(s.data());
}

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Starts out with the shared defaults, so ReadKeySettings has a usable pair to return even when
// the configuration throws.
struct KeySettings
{
    std::string salt = JavaSignerHelper::DefaultFileSalt;
    int rounds = JavaSignerHelper::DefaultFileKeyRounds;
};

// Settings that are unset, empty or unreadable keep the shared defaults.
KeySettings ReadKeySettings()
{
    KeySettings settings;
    try
    {
        Config config;
        const std::string salt = CUtils::WstringToStringUTF8(config->GetProperty(JavaSignerHelper::FileSaltSetting));
        if (!salt.empty())
            settings.salt = salt;
        const int rounds = config->GetIntProperty(JavaSignerHelper::FileKeyRoundsSetting, settings.rounds);
        // Zero is accepted and means that the first hash alone gives the key; a negative number
        // keeps the default.
        if (rounds >= 0)
            settings.rounds = rounds;
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("The signer file key settings cannot be read: {0}", e.what());
    }
    return settings;
}

std::string Sha256Of(const std::string& bytes)
{
    Sha256 sha;
    sha.Update(Bytes(bytes), static_cast<unsigned int>(bytes.size()));
    std::string digest(DigestBytes, '\0');
    sha.Finish(Bytes(digest), static_cast<unsigned int>(digest.size()));
    return digest;
}

std::string NativePath(const std::wstring& path)
{
    return CUtils::ToNativePath(path);
}

// Logs the operation's failure and lets it go on to the caller.
[[noreturn]] void LogAndRethrow(const char* operation, const std::exception& e)
{
    KX_LOG_INFO("{0} encountered an error: {1}", operation, e.what());
    // Rethrows the exception being handled with its original type, so this may be called only from
    // inside a catch block; elsewhere the bare throw would terminate the program.
    throw;
}
} // namespace

// The settings are read anew on each call, so a file written under one salt or round count no
// longer decrypts once either has changed.
std::string JavaSignerHelper::DeriveConfigKey(const std::string& path)
{
    const KeySettings settings = ReadKeySettings();
    std::string digest = Sha256Of(path + settings.salt);
    // The rounds come on top of the first hash: the default of 1000 makes 1001 hashes in total.
    for (int round = 0; round < settings.rounds; ++round)
        digest = Sha256Of(digest);
    std::string key = digest.substr(0, KeyBytes);
    // Half of this digest is the key itself, so it is wiped as soon as the key has been copied
    // out.
    Platform::SecureZero(digest.data(), digest.size());
    return key;
}

// The result is the vector plus the padded text. Padding is added even to whole blocks: 5 bytes of
// text become 16 and give 32 bytes of output, while 16 bytes become 32 and give 48.
std::string JavaSignerHelper::AesEncrypt(const std::string& plainText, const std::string& key)
{
    KX_LOG_INFO("AesEncrypt called with plainText size: {0}", static_cast<unsigned long>(plainText.size()));
    std::string output(IvBytes, '\0');
    Platform::FillRandom(Bytes(output), IvBytes);
    std::string padded = plainText;
    AesCbc::AppendPadding(padded);
    AesCbc::Context aes;
    // The length is tested first because mbedtls reads 16 bytes from the pointer whatever the
    // string holds.
    if (key.size() != KeyBytes ||
        mbedtls_aes_setkey_enc(&aes.context, Bytes(key), static_cast<unsigned int>(KeyBytes * 8)) != 0)
        throw std::runtime_error("Failed to set AES encryption key");
    // mbedtls overwrites the vector it is given while chaining blocks. It gets a copy, so that the
    // one at the front of the output stays as the reader needs it.
    std::string chaining = output;
    output.resize(IvBytes + padded.size());
    const int result = mbedtls_aes_crypt_cbc(&aes.context, MBEDTLS_AES_ENCRYPT, padded.size(), Bytes(chaining),
                                             Bytes(padded), Bytes(output) + IvBytes);
    // Wiped before the result is looked at, so that a failed encryption leaves no padded copy of
    // the text behind either.
    Platform::SecureZero(padded.data(), padded.size());
    if (result != 0)
        throw std::runtime_error("AES CBC encryption failed");
    KX_LOG_INFO("AesEncrypt completed, output size: {0}", static_cast<unsigned long>(output.size()));
    return output;
}

std::string JavaSignerHelper::AesDecrypt(const std::string& data, const std::string& key)
{
    KX_LOG_INFO("AesDecrypt called with cipherText size: {0}", static_cast<unsigned long>(data.size()));
    if (data.size() < IvBytes)
        throw std::runtime_error("CipherText is too small to contain an IV");
    AesCbc::Context aes;
    if (key.size() != KeyBytes ||
        mbedtls_aes_setkey_dec(&aes.context, Bytes(key), static_cast<unsigned int>(KeyBytes * 8)) != 0)
        throw std::runtime_error("Failed to set AES decryption key");
    // A file without a whole block after its initialisation vector was never written whole.
    const size_t cipherLength = data.size() - IvBytes;
    // 16 bytes of data leave a length of 0 and 40 leave 24, both refused; 48 leave 32, which is
    // two blocks. Even an empty text was stored as one block of padding, so 0 cannot be a valid
    // file.
    if (cipherLength == 0 || cipherLength % AesCbc::BlockLength != 0)
        throw std::runtime_error("AES CBC decryption failed");
    // A separate copy again, because the call changes the vector and the data is constant.
    std::string chaining = data.substr(0, IvBytes);
    std::string plain(cipherLength, '\0');
    if (mbedtls_aes_crypt_cbc(&aes.context, MBEDTLS_AES_DECRYPT, cipherLength, Bytes(chaining),
                              Bytes(data) + IvBytes, Bytes(plain)) != 0)
        throw std::runtime_error("AES CBC decryption failed");
    const size_t pad = AesCbc::PaddingLength(plain);
    // Valid padding is 1 to 16 bytes long, which leaves 0 free to report invalid padding. Text
    // decrypted with the wrong key, for instance after the file was renamed, usually ends here.
    if (pad == 0)
    {
        Platform::SecureZero(plain.data(), plain.size());
        throw std::runtime_error("Invalid PKCS#7 padding");
    }
    // With 32 decrypted bytes ending in eleven bytes of value 11, 21 bytes of text remain.
    plain.resize(plain.size() - pad);
    KX_LOG_INFO("AesDecrypt completed, output size: {0}", static_cast<unsigned long>(plain.size()));
    return plain;
}

void JavaSignerHelper::EncryptContentToFile(const std::string& plainText, const std::wstring& path)
{
    try
    {
        // The key comes from the path exactly as spelled here, in UTF-8, while the file is opened
        // under its native form. Another spelling of the same location, such as a relative one,
        // gives a different key.
        const std::string encrypted = AesEncrypt(plainText, DeriveConfigKey(CUtils::WstringToStringUTF8(path)));
        // A secret: a new file is private to its owner.
        if (FileSystem::ReplaceFile(CUtils::ToNativePath(path), encrypted,
                                    FileSystem::NewFile::Private) != 0)
            throw std::runtime_error("Failed to write encrypted content to file.");
        KX_LOG_INFO("EncryptContentToFile successfully wrote to file: {0}", path);
    }
    catch (const std::exception& e)
    {
        LogAndRethrow("EncryptContentToFile", e);
    }
}

std::string JavaSignerHelper::ReadFromFile(const std::wstring& path)
{
    KX_LOG_INFO("ReadFromFile called with filename: {0}", path);
    std::string bytes;
    const std::string native = NativePath(path);
    // A path with no native form is reported like an unreadable file, without touching the file
    // system.
    if (native.empty() || FileSystem::ReadWholeFile(native, bytes) != 0)
        throw std::runtime_error("Failed to read file: " + CUtils::WstringToStringUTF8(path));
    KX_LOG_INFO("ReadFromFile completed, read size: {0}", static_cast<unsigned long>(bytes.size()));
    return bytes;
}

std::string JavaSignerHelper::ReadAndDecrypt(const std::wstring& path)
{
    // The path serves twice, to find the file and to derive its key, so it must match the one
    // given to EncryptContentToFile.
    return AesDecrypt(ReadFromFile(path), DeriveConfigKey(CUtils::WstringToStringUTF8(path)));
}

std::wstring JavaSignerHelper::CreateAndEncryptConfig(const std::string& tsaUrl, const std::string& tsaUsername,
                                                      const std::string& tsaPassword, int remainingStamps,
                                                      const std::string& sharedSecret)
{
    Json::Value config(Json::objectValue);
    config["tsaurl"] = tsaUrl;
    config["tsausername"] = tsaUsername;
    config["tsapassword"] = tsaPassword;
    config["remaining_stamps"] = remainingStamps;
    config["sharedsecret"] = sharedSecret;
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), config);
    // Declared outside the try block so that the handler can see it; still empty there, it means
    // that no file had been made yet.
    std::wstring path;
    try
    {
        // The name has to exist before the encryption, since the key is derived from it. The empty
        // file made here is then filled by EncryptContentToFile.
        path = GenerateTempFilename();
        EncryptContentToFile(text, path);
        KX_LOG_INFO("CreateAndEncryptConfig finished");
        return path;
    }
    catch (const std::exception& e)
    {
        // The caller never learns the name, so nobody else would remove the file.
        if (!path.empty())
            CUtils::DeleteFileKX(path);
        // The inner steps log their own failures before throwing on, so one failed write appears
        // in the log under both operation names.
        LogAndRethrow("CreateAndEncryptConfig", e);
    }
}

std::wstring JavaSignerHelper::GenerateTempFilename()
{
    try
    {
        // A new file of random name, never one another process could have put there first.
        const std::wstring path = CUtils::CreateTempFileKX(ConfigFileSuffix);
        // An empty path is how a failed creation shows; it becomes an exception here, so callers
        // need not test the returned name.
        if (path.empty())
            throw std::runtime_error("Failed to create temporary file: " +
                                     CUtils::WstringToStringUTF8(CUtils::GetTempPathKX()));
        return path;
    }
    catch (const std::exception& e)
    {
        LogAndRethrow("GenerateTempFilename", e);
    }
}

std::wstring JavaSignerHelper::GenerateTempDirname()
{
    const std::wstring temp = CUtils::GetTempPathKX();
    // No private temporary folder: no run folder anywhere else either.
    if (temp.empty())
        return std::wstring();
    // Nothing is put between the two parts, so the temporary path has to bring its own trailing
    // separator. Five characters out of 62 give about 916 million names; the name is only drawn,
    // not reserved, unlike the file GenerateTempFilename makes.
    const std::wstring path = temp + CUtils::GetRandomASCIIWString(RunFolderNameLength, RandomAlphabetSize);
    KX_LOG_INFO("Generated tempDirname: {0}", path);
    CUtils::CreateDirectories(path, true);
    return path;
}
