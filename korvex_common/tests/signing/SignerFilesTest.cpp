/*
 * Checks the encrypted files handed to the signer and the temporary places they live in. An
 * encrypted file is a 16-byte IV followed by AES-128-CBC blocks, under a key derived from the
 * file's own path, so writer and reader must use the same path. The openssl and python3 programs
 * serve as independent counterparts for the format and the key derivation. The remaining tests
 * cover file names, modes and lifetimes: single configuration files, run folder names, and the
 * task folder that removes itself.
 */
#include "ConfigTestHelpers.h"
#include "JsonTestSupport.h"
#include "SigningTestSupport.h"
#include "TestAccounts.h"
#include "Signing/JavaSignerHelper.h"
#include "Signing/SignerTaskFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using KorvexTest::N;
using SigningTest::ErrorOf;
using KorvexTest::RunCommand;
using KorvexTest::W;

// The form openssl takes for -K and -iv; lower case also makes it comparable with the text
// python's hex() prints.
std::string Hex(const std::string& bytes)
{
    return CUtils::ToLowerCase(CUtils::StringToHex(bytes));
}

// Follows links and gives the permission bits with the set-id and sticky ones. A path that cannot
// be read gives -1, so a missing file fails a comparison with 0600.
int ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class SignerFiles : public SigningTest::SigningFixture
{
protected:
    // AES-128-CBC by openssl, without padding: the blocks exactly as given, IV first.
    std::string OpensslEncryptRaw(const std::string& blocks, const std::string& key, const std::string& iv)
    {
        // With -nopad openssl refuses a partial block, so the length of the blocks must be a
        // multiple of 16.
        const auto result = RunCommand(
            {"openssl", "enc", "-aes-128-cbc", "-nopad", "-K", Hex(key), "-iv", Hex(iv)}, blocks);
        EXPECT_EQ(0, result.exitCode) << result.output;
        // The IV goes in front because AesDecrypt expects it there.
        return iv + result.output;
    }
};

// Size is 16 for the IV plus the text padded to the next whole block. Padding is added even to
// whole blocks: 15 bytes give 16 + 16 = 32, but 16 bytes give 16 + 32 = 48, and 1000 give 16 +
// 1008 = 1024.
TEST_F(SignerFiles, SizesAndRoundTrip)
{
    const std::string key = JavaSignerHelper::DeriveConfigKey("/any/path.bin");
    ASSERT_EQ(16u, key.size());
    const struct
    {
        size_t plain;
        size_t encrypted;
    } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {1000, 1024}};
    for (const auto& c : cases)
    {
        const std::string plain(c.plain, 'p');
        const std::string encrypted = JavaSignerHelper::AesEncrypt(plain, key);
        EXPECT_EQ(c.encrypted, encrypted.size()) << c.plain;
        EXPECT_EQ(plain, JavaSignerHelper::AesDecrypt(encrypted, key)) << c.plain;
    }
}

TEST_F(SignerFiles, OpensslReadsWhatWeWriteAndWeReadWhatItWrites)
{
    const std::wstring path = W(m_dir.File("settings file.bin"));
    const std::string plain = "{\"task\":\"sign\",\"x\":\"é\"}";
    JavaSignerHelper::EncryptContentToFile(plain, path);
    const std::string file = KorvexTest::ReadFileBytes(N(path));
    const std::string key = JavaSignerHelper::DeriveConfigKey(N(path));
    // The first 16 bytes of the file are the IV and the rest is ciphertext. openssl strips the
    // padding itself, so equal text shows that the padding is right as well.
    const auto decrypted = RunCommand({"openssl", "enc", "-d", "-aes-128-cbc", "-K", Hex(key), "-iv",
                                       Hex(file.substr(0, 16))},
                                      file.substr(16));
    EXPECT_EQ(0, decrypted.exitCode);
    EXPECT_EQ(plain, decrypted.output);

    const std::string iv = "0123456789abcdef";
    const auto encrypted = RunCommand({"openssl", "enc", "-aes-128-cbc", "-K", Hex(key), "-iv", Hex(iv)}, plain);
    ASSERT_EQ(0, encrypted.exitCode);
    // Written to the same path on purpose: the key was derived from it, and ReadAndDecrypt derives
    // it again from the path it is given.
    KorvexTest::WriteFileBytes(N(path), iv + encrypted.output);
    EXPECT_EQ(plain, JavaSignerHelper::ReadAndDecrypt(path));
}

// Same text and same path mean the same key, so only a new IV can make the two files differ.
TEST_F(SignerFiles, EachEncryptionHasItsOwnIv)
{
    const std::wstring first = W(m_dir.File("first.bin"));
    JavaSignerHelper::EncryptContentToFile("same text", first);
    const std::string firstBytes = KorvexTest::ReadFileBytes(N(first));
    JavaSignerHelper::EncryptContentToFile("same text", first);
    const std::string secondBytes = KorvexTest::ReadFileBytes(N(first));
    EXPECT_NE(firstBytes.substr(0, 16), secondBytes.substr(0, 16));
    EXPECT_NE(firstBytes, secondBytes);
    EXPECT_EQ("same text", JavaSignerHelper::ReadAndDecrypt(first));
    // The older bytes still decrypt after the second write, since the IV they need travels inside
    // them.
    KorvexTest::WriteFileBytes(N(first), firstBytes);
    EXPECT_EQ("same text", JavaSignerHelper::ReadAndDecrypt(first));
}

// A file moved or copied elsewhere can't be read under its new name, although its bytes still open
// with the key of the original path.
TEST_F(SignerFiles, KeyFollowsThePath)
{
    const std::wstring original = W(m_dir.File("task.bin"));
    const std::wstring copy = W(m_dir.File("copy.bin"));
    const std::string plain = "{\"tsapassword\":\"secret\"}";
    JavaSignerHelper::EncryptContentToFile(plain, original);
    std::filesystem::copy_file(N(original), N(copy));
    std::string fromCopy;
    EXPECT_NO_THROW(fromCopy = JavaSignerHelper::AesDecrypt(KorvexTest::ReadFileBytes(N(copy)),
                                                             JavaSignerHelper::DeriveConfigKey(N(original))));
    EXPECT_EQ(plain, fromCopy) << "the bytes are the same, only the name differs";
    // Both endings are accepted, because a wrong key yields arbitrary bytes: mostly the padding is
    // invalid, but about once in 256 tries the last byte happens to form valid padding and other
    // text comes out instead of an error.
    try
    {
        EXPECT_NE(plain, JavaSignerHelper::ReadAndDecrypt(copy));
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Invalid PKCS#7 padding", e.what());
    }
}

TEST_F(SignerFiles, KeyDerivationMatchesAnIndependentOne)
{
    // SHA-256 of path and salt, then of the digest once per round (python's hashlib).
    const std::string path = "/tmp/Korvex/Temp/1000/sgncfg_Ab12Cd.bin";
    // Salt and round count are arguments, so the same script serves the defaults and the
    // configured values; the key is the first 16 bytes of the last digest.
    const char* script = "import hashlib,sys\n"
                         "d=hashlib.sha256((sys.argv[1]+sys.argv[2]).encode()).digest()\n"
                         "for _ in range(int(sys.argv[3])): d=hashlib.sha256(d).digest()\n"
                         "print(d[:16].hex(),end='')\n";
    const auto expected = RunCommand({"python3", "-c", script, path, JavaSignerHelper::DefaultFileSalt,
                                      std::to_string(JavaSignerHelper::DefaultFileKeyRounds)});
    ASSERT_EQ(0, expected.exitCode) << expected.output;
    EXPECT_EQ(expected.output, Hex(JavaSignerHelper::DeriveConfigKey(path)));
    EXPECT_EQ(15u, std::string(JavaSignerHelper::DefaultFileSalt).size());

    const auto other = RunCommand({"python3", "-c", script, path, "OtherSalt", "3"});
    // Must come after the check of the defaults and stay alive during the next one: from here on
    // the same path gives a different key, made with the configured salt and 3 rounds.
    KorvexTest::ServedSettings settings(m_dir.File("config.ini"),
                                        "[Zentrak]\nSignerFileSalt=OtherSalt\nSignerFileKeyRounds=3\n");
    EXPECT_EQ(other.output, Hex(JavaSignerHelper::DeriveConfigKey(path)));
}

// Valid padding is a last byte n from 1 to 16, repeated n times. So 0 and 17 are out of range, and
// a 3 behind two letters fails, while 13 bytes and three 3s give back the 13. In the last row only
// the closing block of sixteen 16s goes, and the 3s before it remain as data. The 40 bytes of the
// partial block are an IV and 24 more, which is no multiple of 16.
TEST_F(SignerFiles, DecryptionRefusesDamagedFiles)
{
    const std::string key = JavaSignerHelper::DeriveConfigKey("/k");
    const std::string iv(16, '\x07');
    const std::string text13 = "thirteen byte";
    const struct
    {
        const char* name;
        std::string data;
        std::string result; // plaintext, or the error text
    } cases[] = {
        {"15 bytes", std::string(15, 'x'), "CipherText is too small to contain an IV"},
        {"IV only", std::string(16, 'x'), "AES CBC decryption failed"},
        {"partial block", std::string(40, 'x'), "AES CBC decryption failed"},
        {"last byte 0", OpensslEncryptRaw(std::string(15, 'a') + '\x00', key, iv), "Invalid PKCS#7 padding"},
        {"last byte 17", OpensslEncryptRaw(std::string(15, 'a') + '\x11', key, iv), "Invalid PKCS#7 padding"},
        {"3 after other bytes", OpensslEncryptRaw(std::string(15, 'a') + '\x03', key, iv), "Invalid PKCS#7 padding"},
        {"3 after two 3s", OpensslEncryptRaw(text13 + "\x03\x03\x03", key, iv), text13},
        {"a whole block of 16", OpensslEncryptRaw(text13 + "\x03\x03\x03" + std::string(16, '\x10'), key, iv), text13 + "\x03\x03\x03"},
    };
    for (const auto& c : cases)
    {
        std::string result;
        try
        {
            result = JavaSignerHelper::AesDecrypt(c.data, key);
        }
        catch (const std::runtime_error& e)
        {
            result = e.what();
        }
        EXPECT_EQ(c.result, result) << c.name;
    }
    // Only 16-byte keys are accepted; 32 bytes, a valid length for AES-256, are refused too.
    EXPECT_EQ("Failed to set AES encryption key", ErrorOf([] { JavaSignerHelper::AesEncrypt("x", "short"); }));
    EXPECT_EQ("Failed to set AES decryption key",
              ErrorOf([] { JavaSignerHelper::AesDecrypt(std::string(32, 'x'), std::string(32, 'k')); }));
}

TEST_F(SignerFiles, ReadingAMissingFileNamesIt)
{
    const std::wstring path = W(m_dir.File("missing ž.bin"));
    EXPECT_EQ("Failed to read file: " + N(path), ErrorOf([&] { JavaSignerHelper::ReadFromFile(path); }));
    EXPECT_EQ("Failed to read file: " + N(path), ErrorOf([&] { JavaSignerHelper::ReadAndDecrypt(path); }));
    const std::wstring folder = W(m_dir.Path());
    // A folder must raise some exception; which text it carries is left open.
    EXPECT_NE("(no exception)", ErrorOf([&] { JavaSignerHelper::ReadFromFile(folder); }));
}

// The parent folder has to exist beforehand, as writing does not create it.
TEST_F(SignerFiles, WritingIntoAMissingFolderFails)
{
    EXPECT_EQ("Failed to write encrypted content to file.",
              ErrorOf([&] { JavaSignerHelper::EncryptContentToFile("x", W(m_dir.File("no/such/file.bin"))); }));
}

// The second configuration is written before the first is read, so the checks below also show that
// the first was left untouched.
TEST_F(SignerFiles, ConfigurationIsANewPrivateFileWithEveryMember)
{
    const std::wstring path = JavaSignerHelper::CreateAndEncryptConfig("http://tsa.example/ts", "user ü",
                                                                       "tsa-pass-Q7", 12, "shared-secret-Z9");
    const std::wstring second = JavaSignerHelper::CreateAndEncryptConfig("u", "n", "p", 0, "s");
    EXPECT_NE(path, second) << "each configuration gets a file of its own";
    EXPECT_EQ(TempFolder(), N(CUtils::GetBasePath(path)));
    EXPECT_EQ(0600, ModeOf(N(path)));

    const Json::Value root = KorvexTest::ParseJson(JavaSignerHelper::ReadAndDecrypt(path));
    // An exact count: a member added to the configuration must be added here as well.
    EXPECT_EQ(5u, root.size());
    EXPECT_EQ("http://tsa.example/ts", root["tsaurl"].asString());
    EXPECT_EQ("user ü", root["tsausername"].asString());
    EXPECT_EQ("tsa-pass-Q7", root["tsapassword"].asString());
    EXPECT_TRUE(root["remaining_stamps"].isInt() && root["remaining_stamps"].asInt() == 12);
    EXPECT_EQ("shared-secret-Z9", root["sharedsecret"].asString());

    const std::string log = LogText();
    // Comes first to show that the log was really written; without it the two searches for secrets
    // would pass on an empty log.
    EXPECT_NE(std::string::npos, log.find("CreateAndEncryptConfig finished"));
    EXPECT_EQ(std::string::npos, log.find("tsa-pass-Q7"));
    EXPECT_EQ(std::string::npos, log.find("shared-secret-Z9"));
}

// The two generators differ: the file is created at once, empty and private, while for the folder
// only a name is returned and its creation is left to the caller.
TEST_F(SignerFiles, TempFileAndRunFolderNames)
{
    const std::wstring file = JavaSignerHelper::GenerateTempFilename();
    EXPECT_TRUE(std::filesystem::is_regular_file(N(file)));
    EXPECT_EQ(0u, std::filesystem::file_size(N(file)));
    EXPECT_EQ(0600, ModeOf(N(file)));
    const std::string folder = N(JavaSignerHelper::GenerateTempDirname());
    EXPECT_TRUE(std::regex_match(folder, std::regex(TempFolder() + "[0-9a-zA-Z]{5}"))) << folder;
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_NE(std::string::npos, LogText().find("Generated tempDirname: " + folder));
}

// Another user of the machine links the shared temporary folder's entry of this user to a
// folder of their own: the library steps around it to a private folder of its own, every
// user of a temporary path goes on there, and nothing lands in the planted folder.
TEST_F(SignerFiles, APlantedTemporaryFolderLinkIsSteppedAround)
{
    // A link the user planted is the user's own to follow: only another user's is a trap.
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    const std::string own = TempFolder();
    // An empty path would make the size() - 2 below wrap around.
    ASSERT_FALSE(own.empty());
    // The user's folder, which holds the process's own, in the shared one.
    const std::string taken = own.substr(0, own.rfind('/', own.size() - 2));
    // With "/t/1000/42_Ab12Cd/" as the process's folder, the search starts before the final slash
    // and gives "/t/1000", and the next cut gives "/t".
    const std::string shared = taken.substr(0, taken.rfind('/'));
    // The name must be free before a link can take it, and a count of zero would mean that the
    // path was derived wrongly.
    ASSERT_GT(std::filesystem::remove_all(taken), 0u);
    const std::string trap = shared + "/planted";
    const auto plant = [&]() -> std::string
    {
        std::error_code error;
        std::filesystem::create_directory(trap, error);
        std::filesystem::create_directory_symlink(trap, taken, error);
        return error ? error.message() : "";
    };
    // The link is planted as a second user would.
    constexpr uid_t SecondUser = 65534;
    // Adds search permission for group and others to the shared folder and its parents up to the
    // root, without which the second user could not reach the place of the link.
    for (std::string folder = shared; folder.size() > 1; folder = folder.substr(0, folder.rfind('/')))
        ::chmod(folder.c_str(), (ModeOf(folder) & 07777) | 0011);
    // A child process does this because giving up the user is final; the test itself has to go on
    // as the original user.
    const KorvexTest::ChildResult planted = KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            // The group goes first: once the user is switched, the right to change the group is
            // gone.
            if (::setgid(SecondUser) != 0 || ::setuid(SecondUser) != 0)
                return "cannot switch user";
            return plant();
        });
    ASSERT_TRUE(planted.exited);
    ASSERT_EQ(planted.text, "");

    const std::string aside = TempFolder();
    EXPECT_EQ(aside.substr(0, taken.size() + 1), taken + ".") << aside;
    EXPECT_TRUE(std::regex_match(aside.substr(taken.size() + 1),
                                 std::regex("[0-9a-zA-Z]{6}/" + std::to_string(::getpid()) + "_[0-9a-zA-Z]{6}/")))
        << aside;
    EXPECT_EQ(TempFolder(), aside) << "the process keeps to one folder";
    // Seven more characters are the dot and the six random ones, which leaves the user's folder
    // without a trailing slash.
    const std::string asideUser = aside.substr(0, taken.size() + 7);
    struct stat st
    {
    };
    // lstat does not follow links, so this proves a real folder and not another link.
    ASSERT_EQ(0, ::lstat(asideUser.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(::geteuid(), st.st_uid);
    EXPECT_EQ(0700, ModeOf(asideUser));
    EXPECT_EQ(0700, ModeOf(aside));
    const std::string file = N(CUtils::CreateTempFileKX(L".bin"));
    // Searching backwards from position 0 tests whether the path starts with the folder.
    EXPECT_EQ(file.rfind(aside, 0), 0u) << file;
    EXPECT_EQ(N(JavaSignerHelper::GenerateTempDirname()).rfind(aside, 0), 0u);
    EXPECT_EQ(N(JavaSignerHelper::GenerateTempFilename()).rfind(aside, 0), 0u);
    EXPECT_NO_THROW(SignerTaskFolder());
    // The cleaning runs before the last two checks, so they also cover it: the planted folder got
    // nothing and the link itself still stands.
    CUtils::ClearTempDir();
    EXPECT_TRUE(std::filesystem::is_empty(trap));
    EXPECT_TRUE(std::filesystem::is_symlink(taken)) << "the link is not the library's to remove";
}

// The inner block limits the life of the task folder; its paths are copied out first because they
// are checked after the destructor has run.
TEST_F(SignerFiles, TaskFolderIsMadeNewAndRemovedWithWhatItHolds)
{
    std::string folder;
    std::string taskFile;
    {
        SignerTaskFolder task;
        folder = N(task.Folder());
        taskFile = N(task.TaskFile());
        EXPECT_TRUE(std::regex_match(folder, std::regex(TempFolder() + "[0-9a-zA-Z]{8}/"))) << folder;
        EXPECT_TRUE(std::regex_match(taskFile, std::regex(folder + "sgncfg_[0-9a-zA-Z]{6}\\.bin"))) << taskFile;
        EXPECT_EQ(0600, ModeOf(taskFile));
        JavaSignerHelper::EncryptContentToFile("{}", task.TaskFile());
        EXPECT_EQ(0600, ModeOf(taskFile)) << "writing keeps the private mode";
        EXPECT_EQ("{}", JavaSignerHelper::ReadAndDecrypt(task.TaskFile()));
        // A file the object knows nothing of, so that removal has to take the whole content and
        // not just the task file.
        KorvexTest::WriteFileBytes(folder + "signer-left-this.pdf", "x");
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Both are alive at the same time, as two signing runs side by side would be, and must not
    // share a folder.
    SignerTaskFolder a;
    SignerTaskFolder b;
    EXPECT_NE(a.Folder(), b.Folder());
}
} // namespace
