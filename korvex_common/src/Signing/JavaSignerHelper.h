#pragma once
// The helper of every signer run: starting a signer program and reading its output
// (JavaSignerHelper.cpp), and the encrypted files through which the signer programs get
// their settings (JavaSignerHelper_files.cpp).
//
// Encrypted signer file: a 16-byte initialisation vector, then the AES-128-CBC
// encryption of the text with PKCS#7 padding. The key is derived from the file's own full
// path and a salt shared with the signer programs, so a file decrypts only under the name
// it was written to. Failures throw std::runtime_error with fixed texts.

#include "Signing/ISignerProgressListener.h"
#include "Signing/OutputProcessor.h"

#include <cstddef>
#include <string>
#include <vector>

class JavaSignerHelper
{
public:
    JavaSignerHelper() = delete;

    // ---- Signer runs -------------------------------------------------------------------
    // The output pipe is read in pieces of this size; each completed line reaches the
    // listener before the next read.
    static constexpr size_t OutputReadBytes = 1024;

    // Runs the program of the command line (split into words, double quotes grouping
    // them; never given to a shell) with standard output and standard error joined, and
    // blocks until it has ended. A program that cannot start gives -1, 0 and an empty
    // output. hideWindow has no effect here (no console windows). A null listener is
    // allowed: nobody hears the results.
    static CommandResult ExecuteCommand(const std::wstring& commandLine, bool hideWindow,
                                        ISignerProgressListener* listener);
    // The same for a ready argument vector (UTF-8); an argument holding blanks or quotes
    // reaches the program unchanged.
    static CommandResult ExecuteCommand(const std::vector<std::string>& argv, ISignerProgressListener* listener);

    // ---- Encrypted signer files ----------------------------------------------------------
    // The salt and the number of repeated SHA-256 rounds of the key derivation are shared
    // with the signer programs; each is a setting whose default is the shared value.
    static constexpr const char* FileSaltSetting = "SignerFileSalt";
    static constexpr const char* DefaultFileSalt = "Kx4Sgn7Qe2Lm9Vt";
    static constexpr const char* FileKeyRoundsSetting = "SignerFileKeyRounds";
    static constexpr int DefaultFileKeyRounds = 1000;
    static constexpr size_t KeyBytes = 16;
    static constexpr size_t IvBytes = 16;

    // SHA-256 of the path (UTF-8) followed by the salt, then SHA-256 of the digest once per
    // round; the key is the first 16 bytes.
    static std::string DeriveConfigKey(const std::string& path);

    // The initialisation vector (from the system's random source) followed by the
    // ciphertext. "Failed to set AES encryption key" for a key that is not 16 bytes.
    static std::string AesEncrypt(const std::string& plainText, const std::string& key);
    // "CipherText is too small to contain an IV" below 16 bytes; "AES CBC decryption
    // failed" without a whole number of blocks after it; "Invalid PKCS#7 padding" unless
    // every padding byte holds the padding's length.
    static std::string AesDecrypt(const std::string& data, const std::string& key);

    // Writes the encrypted file under the key of its path, replacing the file's content
    // (a file made beforehand keeps its mode). "Failed to write encrypted content to file."
    static void EncryptContentToFile(const std::string& plainText, const std::wstring& path);
    // The file's bytes; "Failed to read file: <path>" when it is missing or unreadable.
    static std::string ReadFromFile(const std::wstring& path);
    static std::string ReadAndDecrypt(const std::wstring& path);

    // The native signer's configuration (time-stamp authority, its credentials, the
    // remaining time stamps, the shared secret), encrypted into a new file of the
    // temporary folder; returns its path. The caller deletes the file after the run.
    static std::wstring CreateAndEncryptConfig(const std::string& tsaUrl, const std::string& tsaUsername,
                                               const std::string& tsaPassword, int remainingStamps,
                                               const std::string& sharedSecret);
    // A new empty file (mode 0600, made only if nothing was there) in the temporary folder;
    // "Failed to create temporary file: <folder>" when none can be made.
    static std::wstring GenerateTempFilename();
    // The path of a run folder: the temporary folder and 5 random letters and digits. Its
    // parent exists afterwards; the folder itself is not made.
    static std::wstring GenerateTempDirname();
};
