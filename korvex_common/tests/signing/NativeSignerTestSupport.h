#pragma once
// Helpers of the native signer tests: the stand-in signer packed beside the module as the
// signer package is packed (zip, then openssl AES-128-ECB), its receipt read back, and a
// machine-wide turn held while a test may start it (the running-signer check sees every
// process of the machine, other test programs' included).

#include "ConfigTestHelpers.h"
#include "JsonTestSupport.h"
#include "KorvexBuiltPaths.h"
#include "SigningTestSupport.h"
#include "TestSupport.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace SigningTest
{
class NativeSignerFixture : public SigningFixture
{
protected:
    void SetUp() override
    {
        m_turn = std::make_unique<KorvexTest::MachineTurn>("native-signer");
        SigningFixture::SetUp();
        setenv("KX_NATIVE_SIGNER_RECEIPT", ReceiptPath().c_str(), 1);
        unsetenv("KX_NATIVE_SIGNER_EXIT");
        ASSERT_NO_FATAL_FAILURE(WritePackage(PackedStandin()));
    }

    void TearDown() override
    {
        unsetenv("KX_NATIVE_SIGNER_RECEIPT");
        unsetenv("KX_NATIVE_SIGNER_EXIT");
        SigningFixture::TearDown();
        m_turn.reset();
    }

    // The ZIP archive holding the stand-in as "kxsigner_win.exe" (another file of that
    // name when given), made by zip.
    std::string Zip(const std::string& program = KORVEX_NATIVE_SIGNER_STANDIN)
    {
        const std::string folder = m_dir.File("pack");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(program, folder + "/kxsigner_win.exe");
        const auto zip =
            KorvexTest::RunCommand({"zip", "-j", "-q", folder + "/pkg.zip", folder + "/kxsigner_win.exe"});
        EXPECT_EQ(zip.exitCode, 0) << zip.output;
        return KorvexTest::ReadFileBytes(folder + "/pkg.zip");
    }

    // The bytes encrypted by openssl in ECB mode under the key (hexadecimal), padded
    // (PKCS#7) unless the bytes are whole blocks already chosen by the test.
    std::string Encrypt(const std::string& plain, bool pad = true,
                        const std::string& keyHex = JavaSignerHelper::DefaultPackageKeyHex)
    {
        const std::string in = m_dir.File("plain.bin"), out = m_dir.File("cipher.bin");
        KorvexTest::WriteFileBytes(in, plain);
        std::vector<std::string> argv{"openssl", "enc", "-aes-128-ecb", "-K", keyHex, "-in", in, "-out", out};
        if (!pad)
            argv.push_back("-nopad");
        const auto result = KorvexTest::RunCommand(argv);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return KorvexTest::ReadFileBytes(out);
    }

    std::string PackedStandin() { return Encrypt(Zip()); }

    void WritePackage(const std::string& bytes) { KorvexTest::WriteFileBytes(PackagePath(), bytes); }

    std::string PackagePath() const { return ModuleFolder() + "/kxsgnenc.bin"; }
    std::string ReceiptPath() const { return m_dir.File("receipt.txt"); }

    // The arguments the stand-in was started with (program first), empty when it did not
    // write a receipt.
    std::vector<std::string> ReceiptArguments() const
    {
        std::vector<std::string> argv;
        if (!std::filesystem::exists(ReceiptPath()))
            return argv;
        const std::string text = KorvexTest::ReadFileBytes(ReceiptPath());
        for (size_t at = 0; at < text.size();)
        {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            if (line.rfind("arg ", 0) != 0)
                break;
            argv.push_back(line.substr(4));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return argv;
    }

    // The decrypted configuration the stand-in read (null when it wrote none).
    Json::Value ReceiptConfig() const
    {
        const std::string text = KorvexTest::ReadFileBytes(ReceiptPath());
        const size_t at = text.find("\nconfig ");
        return at == std::string::npos ? Json::Value() : KorvexTest::ParseJson(text.substr(at + 8));
    }

    // What the library's temporary folder holds (names), run folders and files alike.
    std::vector<std::string> TempEntries() const
    {
        std::vector<std::string> names;
        if (!std::filesystem::exists(TempFolder()))
            return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(TempFolder()))
            names.push_back(entry.path().filename().string());
        return names;
    }

private:
    std::unique_ptr<KorvexTest::MachineTurn> m_turn;
};
} // namespace SigningTest
