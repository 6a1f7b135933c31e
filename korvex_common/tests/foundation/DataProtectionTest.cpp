// User- and machine-bound data protection, the repeating-key XOR and the browser's
// AES-GCM blobs.

#include "platform/DataProtection.h"
#include "CUtils.h"
#include "TestAccounts.h"
#include "TestSupport.h"
#include "crypto/KXCrypt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using KorvexTest::W;
mode_t ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class DataProtectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CUtils::SetSystemProgramDataPath(W(m_root.Path()));
        UseUser("user1");
    }
    void TearDown() override
    {
        CUtils::SetSystemProgramDataPath(L"");
        CUtils::SetUserKeyFolder(L"");
    }
    // Each user has a data folder of their own; switching it stands for another user.
    void UseUser(const std::string& name) { CUtils::SetUserKeyFolder(W(m_users.File(name + "/keys"))); }

    KorvexTest::TempDir m_root;
    KorvexTest::TempDir m_users;
};

TEST_F(DataProtectionTest, BothScopesRoundTripAndEitherDecryptOpensThem)
{
    const std::string inputs[] = {"", "password", std::string("\0\xff\x80 binary\n", 11),
                                  std::string(5000, 'k')};
    for (const std::string& plain : inputs)
    {
        for (const std::string& entropy : {std::string(), std::string("salt")})
        {
            std::string userBlob, machineBlob;
            ASSERT_TRUE(CUtils::OSEncryptString(plain, userBlob, entropy));
            ASSERT_TRUE(CUtils::OSMachineEncrypt(plain, machineBlob, entropy));
            EXPECT_EQ(userBlob.find(plain.empty() ? "\x01\x02\x03" : plain), std::string::npos);
            for (const std::string* blob : {&userBlob, &machineBlob})
            {
                std::string opened = "x";
                EXPECT_TRUE(CUtils::OSDecryptString(*blob, opened, entropy));
                EXPECT_EQ(opened, plain);
                opened = "x";
                EXPECT_TRUE(CUtils::OSMachineDecrypt(*blob, opened, entropy));
                EXPECT_EQ(opened, plain);
            }
        }
    }
    // A fresh nonce each time.
    std::string first, second;
    ASSERT_TRUE(CUtils::OSEncryptString("same", first, ""));
    ASSERT_TRUE(CUtils::OSEncryptString("same", second, ""));
    EXPECT_NE(first, second);
}

TEST_F(DataProtectionTest, WrongEntropyOrChangedBlobFailsCleanly)
{
    std::string blob;
    ASSERT_TRUE(CUtils::OSEncryptString("secret value", blob, "entropy"));
    std::string plain = "unchanged";
    EXPECT_FALSE(CUtils::OSDecryptString(blob, plain, "other"));
    EXPECT_FALSE(CUtils::OSDecryptString(blob, plain, ""));
    EXPECT_EQ(plain, "unchanged");

    // Every single changed byte (header, nonce, ciphertext, tag) is caught.
    for (size_t i = 0; i < blob.size(); ++i)
    {
        std::string changed = blob;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_FALSE(CUtils::OSDecryptString(changed, plain, "entropy")) << "byte " << i;
    }
    for (const std::string& broken : {std::string(), blob.substr(0, 10), blob.substr(0, blob.size() - 1),
                                      blob + "x", std::string("not a blob at all, just text")})
        EXPECT_FALSE(CUtils::OSMachineDecrypt(broken, plain, "entropy"));
    EXPECT_EQ(plain, "unchanged");
}

TEST_F(DataProtectionTest, UserBlobIsBoundToTheUserMachineBlobIsNot)
{
    std::string userBlob, machineBlob, plain;
    ASSERT_TRUE(CUtils::OSEncryptString("mine", userBlob, ""));
    ASSERT_TRUE(CUtils::OSMachineEncrypt("shared", machineBlob, ""));

    UseUser("user2");
    EXPECT_FALSE(CUtils::OSDecryptString(userBlob, plain, ""));
    // The administrator makes the machine's key; an ordinary user seals with one of their own,
    // which nobody else takes.
    if (::geteuid() == 0)
    {
        EXPECT_TRUE(CUtils::OSDecryptString(machineBlob, plain, ""));
        EXPECT_EQ(plain, "shared");
    }
    else
    {
        EXPECT_FALSE(CUtils::OSDecryptString(machineBlob, plain, ""));
    }
    // Decrypting made no key for user2; encrypting does, and it is a different key.
    EXPECT_FALSE(std::filesystem::exists(m_users.File("user2/keys/dataprotection.key")));
    std::string otherBlob;
    ASSERT_TRUE(CUtils::OSEncryptString("theirs", otherBlob, ""));

    UseUser("user1");
    EXPECT_TRUE(CUtils::OSDecryptString(userBlob, plain, ""));
    EXPECT_EQ(plain, "mine");
    EXPECT_FALSE(CUtils::OSDecryptString(otherBlob, plain, ""));
}

TEST_F(DataProtectionTest, KeyFilesAreGuarded)
{
    std::string blob, plain;
    ASSERT_TRUE(CUtils::OSEncryptString("a", blob, ""));
    ASSERT_TRUE(CUtils::OSMachineEncrypt("b", blob, ""));
    const std::string userKey = DataProtection::UserKeyFile();
    const bool administrator = ::geteuid() == 0;
    const std::string machineKey =
        administrator ? DataProtection::MachineKeyFile() : DataProtection::UsersMachineKeyFile();
    EXPECT_EQ(userKey, m_users.File("user1/keys/dataprotection.key"));
    EXPECT_EQ(DataProtection::MachineKeyFile(), m_root.File("Korvex/keys/machine.key"));
    EXPECT_EQ(DataProtection::UsersMachineKeyFile(), m_users.File("user1/keys/machine.key"));
    EXPECT_EQ(ModeOf(userKey), 0600u);
    EXPECT_EQ(ModeOf(m_users.File("user1/keys")), 0700u);
    // The machine's key is read by every user and made by the administrator alone.
    EXPECT_EQ(ModeOf(machineKey), administrator ? 0644u : 0600u);
    EXPECT_EQ(std::filesystem::exists(DataProtection::MachineKeyFile()), administrator);
    EXPECT_EQ(std::filesystem::file_size(userKey), 32u);

    // A user key that others can read is refused, and never silently replaced.
    std::string userBlob;
    ASSERT_TRUE(CUtils::OSEncryptString("c", userBlob, ""));
    const std::string keyBytes = KorvexTest::ReadFileBytes(userKey);
    chmod(userKey.c_str(), 0644);
    EXPECT_FALSE(CUtils::OSDecryptString(userBlob, plain, ""));
    EXPECT_FALSE(CUtils::OSEncryptString("d", blob, ""));
    EXPECT_EQ(KorvexTest::ReadFileBytes(userKey), keyBytes);
    chmod(userKey.c_str(), 0600);
    EXPECT_TRUE(CUtils::OSDecryptString(userBlob, plain, ""));
    EXPECT_EQ(plain, "c");

    // A machine key that others could replace is refused too.
    std::string machineBlob;
    ASSERT_TRUE(CUtils::OSMachineEncrypt("e", machineBlob, ""));
    chmod(machineKey.c_str(), 0666);
    EXPECT_FALSE(CUtils::OSMachineDecrypt(machineBlob, plain, ""));
    chmod(machineKey.c_str(), administrator ? 0644 : 0600);
    EXPECT_TRUE(CUtils::OSMachineDecrypt(machineBlob, plain, ""));
}

TEST_F(DataProtectionTest, ThreadsMakingTheFirstKeyAgreeOnIt)
{
    constexpr int Threads = 8;
    std::vector<std::string> blobs(Threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back([&, i] { CUtils::OSEncryptString("v" + std::to_string(i), blobs[i], ""); });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < Threads; ++i)
    {
        std::string plain;
        EXPECT_TRUE(CUtils::OSDecryptString(blobs[i], plain, "")) << i;
        EXPECT_EQ(plain, "v" + std::to_string(i));
    }
}

// What the previous release sealed with the machine scope opens for every user of the machine,
// where that release made the product folder's key for whoever came first (another ordinary
// user, under umask 022 or 002): read to open only, what each user seals now goes under a key
// of their own or the administrator's, and nothing is written into the other user's folder. A
// key someone else could have replaced (its folder or file open to others, a file of another
// user than the folder's) opens nothing.
TEST(DataProtectionEarlierKey, AMachineScopeFileThePreviousReleaseSealedOpensForEveryUser)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    const std::string fixture =
        KorvexTest::DataFile("earlier/sealed_for_the_machine_by_the_previous_release.enc");
    const std::string key = KorvexTest::ReadFileBytes(
        KorvexTest::DataFile("earlier/machine_key_of_the_previous_release/machine.key"));
    const std::string sealedText = "sealed for the machine by the previous release";
    const std::string password = "a password of the host";
    struct Case
    {
        const char* name;
        mode_t keysMode;
        mode_t keyMode;
        uid_t keyOwner;
        bool opens;
    };
    const Case cases[] = {
        {"the first user's, under umask 022", 0755, 0644, KorvexTest::Alice, true},
        {"the first user's, under umask 002", 0775, 0664, KorvexTest::Alice, true},
        {"a key folder every user may write", 0777, 0644, KorvexTest::Alice, false},
        {"a key every user may write", 0755, 0666, KorvexTest::Alice, false},
        {"another user's key in the first user's folder", 0755, 0644, KorvexTest::Bob, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        KorvexTest::TempDir top;
        ASSERT_EQ(0, ::chmod(top.Path().c_str(), 0755));
        const std::string root = top.File("root");
        KorvexTest::PlantFolder(root, 0, 0, 0755);
        KorvexTest::PlantFolder(root + "/Korvex", 0, 0, 01777);
        KorvexTest::PlantFolder(root + "/Korvex/keys", KorvexTest::Alice, KorvexTest::Alice, c.keysMode);
        const std::string keyFile = root + "/Korvex/keys/machine.key";
        KorvexTest::WriteFileBytes(keyFile, key);
        ASSERT_EQ(0, ::chown(keyFile.c_str(), c.keyOwner, c.keyOwner));
        ASSERT_EQ(0, ::chmod(keyFile.c_str(), c.keyMode));
        KorvexTest::PlantFolder(top.File("users"), 0, 0, 0755);
        KorvexTest::PlantFolder(top.File("users/kxalice"), KorvexTest::Alice, KorvexTest::Alice, 0700);
        KorvexTest::PlantFolder(top.File("users/kxbob"), KorvexTest::Bob, KorvexTest::Bob, 0700);
        KorvexTest::PlantFolder(top.File("users/root"), 0, 0, 0700);
        KorvexTest::PlantFolder(top.File("sealed"), 0, 0, 01777);
        const std::string before = KorvexTest::Contents(root + "/Korvex/keys");
        // What each user reads of the earlier file, then of one the user seals now and of one the
        // other users seal now ("-" where it does not open).
        const auto body = [&](const std::string& user, uid_t uid)
        {
            return [&, user, uid]
            {
                CUtils::SetSystemProgramDataPath(W(root));
                CUtils::SetUserKeyFolder(W(top.File("users/" + user + "/keys")));
                std::string text;
                const auto read = [&](const std::string& path)
                {
                    try
                    {
                        KXCrypt::EncryptionResult result;
                        return KXCrypt::ReadEncryptedFile(W(path), password, result);
                    }
                    catch (const std::exception&)
                    {
                        return std::string("-");
                    }
                };
                text += read(fixture) + "\n";
                const std::string mine = top.File("sealed/" + std::to_string(uid));
                KXCrypt::WriteEncryptedFile(W(mine), password, "new of " + user, KXCrypt::EncryptionMethod_OS,
                                            true, "");
                text += read(mine) + "\n";
                return text;
            };
        };
        const KorvexTest::TestAccounts accounts = KorvexTest::StandardAccounts();
        const auto results = KorvexTest::RunAsAccounts(accounts,
                                                       {{"kxalice", body("kxalice", KorvexTest::Alice)},
                                                        {"kxbob", body("kxbob", KorvexTest::Bob)},
                                                        {"root", body("root", 0)}},
                                                       022);
        for (size_t i = 0; i < results.size(); ++i)
        {
            KORVEX_SKIP_UNLESS_ACCOUNTS(results[i]);
            // The first user reads her own key as the product's, the others as the earlier one;
            // one others could have replaced opens nothing for anybody.
            const std::string earlier = c.opens ? sealedText : "-";
            const std::string user = i == 0 ? "kxalice" : i == 1 ? "kxbob" : "root";
            EXPECT_EQ(results[i].text, earlier + "\nnew of " + user + "\n") << user;
        }
        // Read only: the first user's folder and key stay as they were.
        EXPECT_EQ(KorvexTest::Contents(root + "/Korvex/keys"), before);
        // What the second user sealed now is not sealed with the first user's key: she cannot
        // open it (nor could anyone who replaced that key).
        const auto hers = KorvexTest::RunAsAccount(
            accounts, "kxalice", 022,
            [&]
            {
                CUtils::SetSystemProgramDataPath(W(root));
                CUtils::SetUserKeyFolder(W(top.File("users/kxalice/keys")));
                try
                {
                    KXCrypt::EncryptionResult result;
                    return KXCrypt::ReadEncryptedFile(
                        W(top.File("sealed/" + std::to_string(KorvexTest::Bob))), password, result);
                }
                catch (const std::exception&)
                {
                    return std::string("-");
                }
            });
        KORVEX_SKIP_UNLESS_ACCOUNTS(hers);
        EXPECT_EQ(hers.text, "-");
    }
}

TEST(SimpleXorTest, RepeatingKey)
{
    const std::string data("\x01\x02\x03\x04\x05", 5);
    EXPECT_EQ(CUtils::EncryptSimple(data, std::string("\xff", 1)), std::string("\xfe\xfd\xfc\xfb\xfa", 5));
    EXPECT_EQ(CUtils::EncryptSimple(data, std::string("\x01\x02\x03\x04\x05", 5)), std::string(5, '\0'));
    EXPECT_EQ(CUtils::EncryptSimple(data, std::string("\x01\x00", 2)),
              std::string("\x00\x02\x02\x04\x04", 5));
    EXPECT_EQ(CUtils::EncryptSimple(data, ""), data);
    EXPECT_EQ(CUtils::DecryptSimple(CUtils::EncryptSimple("any text", "key"), "key"), "any text");
}

std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Blobs sealed by python's cryptography package: "v10", nonce, ciphertext, tag.
const char* const SealScript = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
for line in sys.stdin.read().split():
    key_hex, plain_hex = line.split(':')
    key = bytes.fromhex(key_hex)
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, bytes.fromhex(plain_hex), None)
    print((b'v10' + nonce + sealed).hex())
)";

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
    {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

TEST(DecryptAESGCMTest, OpensBlobsOfASecondImplementation)
{
    const std::string python = "/usr/bin/python3";
    if (KorvexTest::RunCommand({python, "-c", "import cryptography"}).exitCode != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    struct Case
    {
        std::string key;
        std::string plain;
    };
    const Case cases[] = {
        {std::string(32, '\x11'), "cookie value"},
        {std::string(16, '\x22'), std::string("\0\x01\xfe binary", 10)},
        {std::string(24, '\x33'), std::string(1000, 'z')},
        {std::string(32, '\x44'), ""}, // a 31-byte blob: no ciphertext
    };
    std::string input;
    for (const Case& c : cases)
        input += Hex(c.key) + ":" + Hex(c.plain) + "\n";
    const KorvexTest::CommandResult sealed = KorvexTest::RunCommand({python, "-c", SealScript}, input);
    ASSERT_EQ(sealed.exitCode, 0) << sealed.output;
    std::istringstream lines(sealed.output);
    for (const Case& c : cases)
    {
        std::string line;
        ASSERT_TRUE(static_cast<bool>(std::getline(lines, line)));
        const std::string blob = FromHex(line);
        ASSERT_EQ(blob.size(), 31 + c.plain.size());
        std::string plain = "old";
        EXPECT_TRUE(CUtils::DecryptAESGCM(blob, plain, c.key));
        EXPECT_EQ(plain, c.plain);

        // The prefix is not examined; everything after it is authenticated.
        std::string otherPrefix = blob;
        otherPrefix[0] = 'w';
        EXPECT_TRUE(CUtils::DecryptAESGCM(otherPrefix, plain, c.key));
        std::string changed = blob;
        changed[blob.size() / 2 + 2] ^= 0x40;
        plain = "old";
        EXPECT_FALSE(CUtils::DecryptAESGCM(changed, plain, c.key));
        std::string wrongKey = c.key;
        wrongKey[0] ^= 1;
        EXPECT_FALSE(CUtils::DecryptAESGCM(blob, plain, wrongKey));
        EXPECT_EQ(plain, "old");
    }
}

TEST(DecryptAESGCMTest, ShortBlobsAndBadKeysFail)
{
    std::string plain = "old";
    EXPECT_FALSE(CUtils::DecryptAESGCM(std::string(30, 'x'), plain, std::string(32, 'k')));
    EXPECT_FALSE(CUtils::DecryptAESGCM("", plain, std::string(32, 'k')));
    EXPECT_FALSE(CUtils::DecryptAESGCM(std::string(64, 'x'), plain, std::string(20, 'k')));
    EXPECT_FALSE(CUtils::DecryptAESGCM(std::string(64, 'x'), plain, ""));
    EXPECT_EQ(plain, "old");
}
} // namespace
