// The native signer package: decrypted and unpacked into a run folder of its own, run
// with an argument vector (never through a shell), and removed again.

#include "Signing/JavaSignerHelper.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "ModuleFiles.h"
#include "crypto/AesCbc.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace
{
// A run folder name already taken is drawn again, at most this often.
constexpr int RunFolderAttempts = 10;
const wchar_t* const ArchiveName = L"tmp.zip";

// Turns an mbedtls result into an exception: 0 is success there, and another value goes into the
// message with the name of the call, so that decryption stops at the first failing step.
void ThrowOnCipherError(int result, const char* call)
{
    if (result != 0)
        throw std::runtime_error(std::string(call) + " failed with error code: " + std::to_string(result));
}

// Takes exactly two digits per key byte; "1f" becomes 1 * 16 + 15 = 31. An empty result means that
// the text is no usable key, whether its length is wrong or a digit is, and PackageKey relies on
// that to choose its fallback.
std::string HexToBytes(const std::string& hex)
{
    std::string bytes;
    if (hex.size() != 2 * JavaSignerHelper::KeyBytes)
        return bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
    {
        const int high = CUtils::ValFromSingleHexNumber(hex[i]);
        const int low = CUtils::ValFromSingleHexNumber(hex[i + 1]);
        // Both digits are held to 0..15 before they are joined: one bad digit rejects the whole
        // text, so a partly read key is not returned.
        if (high < 0 || low < 0 || high > 15 || low > 15)
            return std::string();
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// Made new (0700) in the temporary folder: nobody else can have prepared it.
std::wstring MakeRunFolder()
{
    // Only a name already taken (EEXIST) is worth another draw. An empty name or another mkdir
    // error, such as a full or read-only disk, would come back the same, so it ends the loop at
    // once and leads to the exception below.
    for (int attempt = 0; attempt < RunFolderAttempts; ++attempt)
    {
        const std::wstring folder = JavaSignerHelper::GenerateTempDirname();
        if (folder.empty())
            break;
        // mkdir checks and creates in one step and fails on an existing name, even a link. A
        // separate test for existence would leave a gap in which another process could take the
        // name.
        if (::mkdir(CUtils::WstringToStringUTF8(folder).c_str(), 0700) == 0)
            return folder;
        if (errno != EEXIST)
            break;
    }
    throw std::runtime_error("Failed to create run folder in: " +
                             CUtils::WstringToStringUTF8(CUtils::GetTempPathKX()));
}

// Removes the run folder however the run ends.
class RunFolderGuard
{
public:
    explicit RunFolderGuard(std::wstring folder) : m_folder(std::move(folder)) {}
    ~RunFolderGuard() { JavaSignerHelper::CleanUpTempDirectory(m_folder); }
    RunFolderGuard(const RunFolderGuard&) = delete;
    RunFolderGuard& operator=(const RunFolderGuard&) = delete;

private:
    std::wstring m_folder;
};

// An empty value drops the option together with its value, so the signer does not see an option
// followed by nothing. The two are separate arguments: a path with spaces stays in one piece
// without quotes.
void AddOption(std::vector<std::string>& argv, const char* option, const std::wstring& value)
{
    if (value.empty())
        return;
    argv.emplace_back(option);
    argv.push_back(CUtils::WstringToStringUTF8(value));
}

// Here -1 stands for "not given" and drops the option. Zero is a real count and is passed: 0 for
// --monthlyLimit gives the two arguments "--monthlyLimit" and "0".
void AddNumber(std::vector<std::string>& argv, const char* option, int value)
{
    if (value == -1)
        return;
    argv.emplace_back(option);
    argv.push_back(std::to_string(value));
}
} // namespace

// The configured key wins if it can be read and is valid hex of the right length. A setting that
// is missing, malformed or unreadable leaves the key empty, and the built-in one is used; only an
// exception on the way is logged here.
std::string JavaSignerHelper::PackageKey()
{
    std::string key;
    try
    {
        Config config;
        key = HexToBytes(CUtils::WstringToStringUTF8(config->GetProperty(PackageKeySetting)));
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("The signer package key setting cannot be read: {0}", e.what());
    }
    return key.empty() ? HexToBytes(DefaultPackageKeyHex) : key;
}

// The first element is the program itself, as argv[0]. Texts that are empty and numbers that are
// -1 are left out, while the two switches are passed in either state, as the words "true" or
// "false".
std::vector<std::string> JavaSignerHelper::NativeSignerArguments(const std::wstring& executable,
                                                                 const SignerRunParameters& p)
{
    std::vector<std::string> argv{CUtils::WstringToStringUTF8(executable)};
    AddOption(argv, "--input", p.input);
    AddOption(argv, "--directory", p.directory);
    AddOption(argv, "--filelist", p.filelist);
    AddOption(argv, "--output", p.output);
    AddOption(argv, "--image", p.image);
    AddOption(argv, "--thumbprint", p.thumbprint);
    AddOption(argv, "--reason", p.reason);
    AddOption(argv, "--location", p.location);
    AddOption(argv, "--contact", p.contact);
    AddOption(argv, "--config", p.config);
    argv.insert(argv.end(), {"--consoleOutput", p.consoleOutput ? "true" : "false"});
    argv.insert(argv.end(), {"--includeSignatureText", p.includeSignatureText ? "true" : "false"});
    AddNumber(argv, "--remainingTimeStamps", p.remainingTimeStamps);
    AddNumber(argv, "--monthlyLimit", p.monthlyLimit);
    AddOption(argv, "--resetDate", p.resetDate);
    AddOption(argv, "--language", p.language);
    return argv;
}

int JavaSignerHelper::RunNativeSigner(const std::wstring& executable, const SignerRunParameters& parameters,
                                      ISignerProgressListener* listener)
{
    return ExecuteCommand(NativeSignerArguments(executable, parameters), listener).exitCode;
}

// Decrypts the whole package in memory, strips the padding and writes the rest to outputPath,
// replacing a file already there. The file is opened only after the padding has been checked, so a
// failed decryption leaves no output behind.
void JavaSignerHelper::AesDecryptToFile(const std::string& data, const std::string& key,
                                        const std::wstring& outputPath)
{
    KX_LOG_INFO("AesDecryptToFile called with outputFilePath: {0}, cipherText size: {1}", outputPath,
                data.size());
    // Outside the format: nothing to hold the padding, or a partial block.
    if (data.empty() || data.size() % AesCbc::BlockLength != 0)
        throw std::runtime_error("Invalid padding length during AES decryption.");
    AesCbc::Context aes;
    // The key length is given in bits: 32 bytes make 256. AES knows 128, 192 and 256 only; mbedtls
    // answers another length with an error, which is thrown here.
    ThrowOnCipherError(mbedtls_aes_setkey_dec(&aes.context,
                                              reinterpret_cast<const unsigned char*>(key.data()),
                                              static_cast<unsigned int>(key.size() * 8)),
                       "mbedtls_aes_setkey_dec");
    std::string plain(data.size(), '\0');
    // One call handles one block of 16 bytes. The length check above guarantees that the last call
    // neither reads past data nor writes past plain.
    for (size_t at = 0; at < data.size(); at += AesCbc::BlockLength)
    {
        ThrowOnCipherError(mbedtls_aes_crypt_ecb(&aes.context, MBEDTLS_AES_DECRYPT,
                                                 reinterpret_cast<const unsigned char*>(data.data() + at),
                                                 reinterpret_cast<unsigned char*>(plain.data() + at)),
                           "mbedtls_aes_crypt_ecb");
    }
    // The last byte says how many bytes of padding to drop: 48 bytes ending in 5 leave 43. A full
    // block of padding is allowed, so 16 bytes ending in 16 leave an empty file. A wrong key
    // usually fails here, as a random last byte lies in 1..16 only once in sixteen times.
    const size_t pad = static_cast<unsigned char>(plain.back());
    if (pad < 1 || pad > AesCbc::BlockLength)
        throw std::runtime_error("Invalid padding length during AES decryption.");
    plain.resize(plain.size() - pad);

    std::ofstream out(CUtils::WstringToStringUTF8(outputPath), std::ios::binary | std::ios::trunc);
    if (!out)
    {
        KX_LOG_INFO("Error opening file for writing: {0}", outputPath);
        throw std::runtime_error("Failed to open output file for writing");
    }
    out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
    // Closed before the check, because the stream buffers: a full disk may show only when the rest
    // is flushed, and close reports that through the stream's state.
    out.close();
    if (!out)
    {
        KX_LOG_INFO("Error writing to file: {0}", outputPath);
        throw std::runtime_error("Failed to write to output file");
    }
    KX_LOG_INFO("AesDecryptToFile completed, output file size: {0}", plain.size());
}

// The archive is put inside the run folder, so it is removed with it and needs no clean-up of its
// own.
std::wstring JavaSignerHelper::DecryptPackageToZip(const std::wstring& runFolder,
                                                   const std::wstring& packagePath, const std::string& key)
{
    const std::wstring zipPath = runFolder + CUtils::GetPathSeparatorW() + ArchiveName;
    AesDecryptToFile(ReadFromFile(packagePath), key, zipPath);
    KX_LOG_INFO("Decrypted zip file path: {0}", zipPath);
    return zipPath;
}

// A failed extraction throws, so that DecompressAndRun does not go on to start a program from a
// half-filled folder.
void JavaSignerHelper::UnzipPackage(const std::wstring& zipPath, const std::wstring& runFolder)
{
    if (!CUtils::UnzipFile(zipPath, runFolder, false))
        throw std::runtime_error("Failed to decompress zip file: " + CUtils::WstringToStringUTF8(zipPath));
    KX_LOG_INFO("Decompressed zip to temp directory: {0}", runFolder);
}

// Returns the exit code of the signer; a failure before that comes out as an exception. The steps
// depend on each other: folder, check of the package, decryption, extraction, execute permission,
// run.
int JavaSignerHelper::DecompressAndRun(const SignerRunParameters& parameters,
                                       ISignerProgressListener* listener)
{
    KX_LOG_INFO("DecompressAndRun called");
    try
    {
        const std::wstring runFolder = MakeRunFolder();
        // Declared right after the folder is made, so that a refusal, a decryption error or a
        // failed run all remove it. It has to stay in scope until the signer has ended, since the
        // program runs from this folder.
        RunFolderGuard removeAfterwards(runFolder);
        const std::wstring separator = CUtils::GetPathSeparatorW();
        const std::wstring packagePath = CUtils::GetModuleDirPath() + separator + NativePackageName;
        // Its program runs as the user: only a package nobody may change who may not change the
        // library (ModuleFiles, which says why where the user sees it); a missing one fails to
        // read, as it always did.
        int refused = 0;
        if (ModuleFiles::Judged(CUtils::ToNativePath(packagePath), &refused).empty() && refused != ENOENT)
            throw std::runtime_error("The signer package " + CUtils::WstringToStringUTF8(packagePath) +
                                     " is refused where it lies.");
        const std::wstring zipPath = DecryptPackageToZip(runFolder, packagePath, PackageKey());
        UnzipPackage(zipPath, runFolder);
        // Extraction keeps no mode bits.
        const std::wstring executable = runFolder + separator + NativeSignerProgramName;
        ::chmod(CUtils::WstringToStringUTF8(executable).c_str(), 0700);
        const int exitCode = RunNativeSigner(executable, parameters, listener);
        KX_LOG_INFO("Execution result: {0}", exitCode);
        return exitCode;
    }
    catch (const std::exception& e)
    {
        KX_LOG_INFO("DecompressAndRun encountered an error: {0}", e.what());
        // Passes the same exception on after logging it. The guard has already removed the run
        // folder by then, as leaving the try block destroys it.
        throw;
    }
}
