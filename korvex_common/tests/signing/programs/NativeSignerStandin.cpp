// A stand-in for the native signer program "kxsigner_win.exe", packed by the tests the way
// the real one is. It takes the native signer's options (an unknown one or a missing value:
// exit 2), decrypts its --config file on its own (IV, then AES-128-CBC under the key of
// the file's path and the shared salt) and checks the shared secret in it (a mismatch or a
// file that does not decrypt: exit 4). It writes its arguments and the configuration to
// the receipt file named by KX_NATIVE_SIGNER_RECEIPT, announces the signed file and exits
// with KX_NATIVE_SIGNER_EXIT (0 when unset). "--hold" keeps it running until it is ended.

#include "Signing/JavaSignerHelper.h"
#include "Signing/KorvexSigner.h"

#include <json/reader.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const std::set<std::string> ValueOptions = {"--input",
                                            "--directory",
                                            "--filelist",
                                            "--output",
                                            "--image",
                                            "--thumbprint",
                                            "--reason",
                                            "--location",
                                            "--contact",
                                            "--config",
                                            "--consoleOutput",
                                            "--includeSignatureText",
                                            "--remainingTimeStamps",
                                            "--monthlyLimit",
                                            "--resetDate",
                                            "--language"};

std::string Sha256(const std::string& bytes)
{
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest, 0);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// Empty when the file does not decrypt.
std::string DecryptConfig(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 32 || data.size() % 16 != 0)
        return std::string();
    std::string digest = Sha256(path + JavaSignerHelper::DefaultFileSalt);
    for (int round = 0; round < JavaSignerHelper::DefaultFileKeyRounds; ++round)
        digest = Sha256(digest);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, reinterpret_cast<const unsigned char*>(digest.data()), 128);
    unsigned char iv[16];
    std::copy(data.begin(), data.begin() + 16, iv);
    std::string plain(data.size() - 16, '\0');
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, plain.size(), iv,
                          reinterpret_cast<const unsigned char*>(data.data() + 16),
                          reinterpret_cast<unsigned char*>(plain.data()));
    mbedtls_aes_free(&aes);
    const size_t pad = static_cast<unsigned char>(plain.back());
    if (pad < 1 || pad > 16)
        return std::string();
    plain.resize(plain.size() - pad);
    return plain;
}

bool SecretMatches(const std::string& configText)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value config;
    std::string errors;
    return reader->parse(configText.data(), configText.data() + configText.size(), &config, &errors) &&
           config.isObject() &&
           config.get("sharedsecret", "").asString() == KorvexSigner::DefaultSharedSecret;
}
} // namespace

int main(int argc, char** argv)
{
    std::string configPath;
    bool hold = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--hold")
        {
            hold = true;
            continue;
        }
        if (ValueOptions.count(option) == 0 || i + 1 >= argc)
        {
            std::cerr << "Unknown option or missing value: " << option << "\n";
            return 2;
        }
        if (option == "--config")
            configPath = argv[i + 1];
        ++i;
    }
    if (hold)
    {
        for (;;)
            ::pause();
    }
    std::string configText;
    if (!configPath.empty())
    {
        configText = DecryptConfig(configPath);
        if (!SecretMatches(configText))
        {
            std::cout << "Error during the signing process - invalid configuration" << std::endl;
            return 4;
        }
    }
    if (const char* receipt = std::getenv("KX_NATIVE_SIGNER_RECEIPT"))
    {
        std::ofstream out(receipt, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < argc; ++i)
            out << "arg " << argv[i] << "\n";
        out << "config " << configText << "\n";
    }
    std::cout << "Signed and validated file at: " << configPath << std::endl;
    const char* exitCode = std::getenv("KX_NATIVE_SIGNER_EXIT");
    return exitCode != nullptr ? std::atoi(exitCode) : 0;
}
