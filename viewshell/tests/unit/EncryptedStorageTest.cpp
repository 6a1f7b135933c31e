// The encrypted storage and the credentials in their database, read back with the sqlite3
// program: sealed values, kept and moved times, names that are no SQL, other keys, locks.
#include "BackgroundProcess.h"
#include "CredentialStore.h"
#include "EncryptedStorage.h"
#include "TestSupport.h"

#include "CUtils.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using KorvexTest::W;

class EncryptedStorageTest : public testing::Test
{
protected:
    void SetUp() override
    {
        CUtils::SetUserKeyFolder(W(m_root.File("keys")));
        CredentialStore::ForgetSession();
    }
    void TearDown() override
    {
        CUtils::SetUserKeyFolder(L"");
        CredentialStore::ForgetSession();
    }

    // One query of the sqlite3 program, its output without the final line break.
    std::string Query(const std::string& sql)
    {
        KorvexTest::CommandResult result = KorvexTest::RunCommand({"sqlite3", m_database, sql});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::string output = result.output;
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }

    // The sqlite3 program holding the database's exclusive lock until it goes.
    std::unique_ptr<KorvexTest::BackgroundProcess> HoldExclusiveLock()
    {
        const std::string flag = m_root.File("locked");
        auto holder = std::make_unique<KorvexTest::BackgroundProcess>(
            std::vector<std::string>{"sqlite3", "-cmd", "BEGIN EXCLUSIVE;", "-cmd", ".shell echo locked > " + flag,
                                     m_database},
            m_root.File("sqlite3.out"), true);
        EXPECT_EQ(KorvexTest::WaitForFile(flag), "locked\n");
        return holder;
    }

    KorvexTest::TempDir m_root;
    std::string m_database = m_root.File("data/persistent_storage");
};

TEST_F(EncryptedStorageTest, ValuesRoundTripSealedWithTheirTimes)
{
    {
        EncryptedStorage storage(m_database);
        ASSERT_EQ(storage.Set("x", R"({"a":1})"), 0);
    }
    const std::string created = Query("SELECT created FROM encrypted_storage WHERE name='x'");
    EXPECT_EQ(Query("SELECT created = modified, last_accessed IS NULL FROM encrypted_storage"), "1|1");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EncryptedStorage storage(m_database);
    ASSERT_EQ(storage.Set("x", "secret-4711"), 0);
    EXPECT_EQ(Query("SELECT created FROM encrypted_storage WHERE name='x'"), created);
    EXPECT_EQ(Query("SELECT modified > created FROM encrypted_storage WHERE name='x'"), "1");

    std::string value;
    ASSERT_EQ(storage.Get("x", value), 0);
    EXPECT_EQ(value, "secret-4711");
    EXPECT_EQ(Query("SELECT last_accessed IS NOT NULL FROM encrypted_storage WHERE name='x'"), "1");
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_database).find("secret-4711"), std::string::npos);
    EXPECT_EQ(storage.Get("never written", value), EncryptedStorage::NotFound);
}

TEST_F(EncryptedStorageTest, NamesAreNeverPartOfTheStatements)
{
    const std::string name = "x'); DROP TABLE encrypted_storage;--";
    EncryptedStorage storage(m_database);
    ASSERT_EQ(storage.Set(name, "1"), 0);
    ASSERT_EQ(storage.Set("it's", "2"), 0);
    std::string value;
    ASSERT_EQ(storage.Get(name, value), 0);
    EXPECT_EQ(value, "1");
    ASSERT_EQ(storage.Get("it's", value), 0);
    EXPECT_EQ(value, "2");
    EXPECT_EQ(Query("SELECT count(*) FROM encrypted_storage"), "2");
}

TEST_F(EncryptedStorageTest, AValueSealedUnderAnotherKeyStaysAsItWas)
{
    {
        CUtils::SetUserKeyFolder(W(m_root.File("other-user")));
        EncryptedStorage storage(m_database);
        ASSERT_EQ(storage.Set("x", "theirs"), 0);
        CUtils::SetUserKeyFolder(W(m_root.File("keys")));
    }
    const std::string row = Query("SELECT hex(value), modified, last_accessed IS NULL FROM encrypted_storage");
    EncryptedStorage storage(m_database);
    std::string value;
    EXPECT_EQ(storage.Get("x", value), EncryptedStorage::SealFailed);
    EXPECT_EQ(value, "");
    EXPECT_EQ(Query("SELECT hex(value), modified, last_accessed IS NULL FROM encrypted_storage"), row);
}

TEST_F(EncryptedStorageTest, ALockOfAnotherProgramIsSQLitesBusyCode)
{
    {
        EncryptedStorage storage(m_database);
        ASSERT_EQ(storage.Set("x", "1"), 0);
    }
    auto holder = HoldExclusiveLock();
    EncryptedStorage storage(m_database);
    std::string value;
    EXPECT_EQ(storage.Get("x", value), 5);
    EXPECT_EQ(storage.Set("x", "2"), 5);
    holder.reset();
    EncryptedStorage later(m_database);
    ASSERT_EQ(later.Get("x", value), 0);
    EXPECT_EQ(value, "1");
}

TEST_F(EncryptedStorageTest, AFolderThatCannotHoldTheDatabaseIsCantOpen)
{
    KorvexTest::WriteFileBytes(m_root.File("file"), "x");
    EncryptedStorage storage(m_root.File("file/persistent_storage"));
    std::string value;
    EXPECT_EQ(storage.Get("x", value), 14);
}

TEST_F(EncryptedStorageTest, CredentialsKeepTheirPasswordsSealed)
{
    CredentialStore store(m_database);
    EXPECT_TRUE(store.Write("t", "u", ""));
    std::string user;
    std::string password = "unchanged";
    ASSERT_TRUE(store.Read("t", user, password));
    EXPECT_EQ(user, "u");
    EXPECT_EQ(password, "");

    EXPECT_TRUE(store.Write("t", "u", "pw-7731"));
    EXPECT_TRUE(store.Write("second", "v", "pw-8842"));
    ASSERT_TRUE(store.Read("t", user, password));
    EXPECT_EQ(password, "pw-7731");
    EXPECT_EQ(store.List(), std::vector<std::string>({"t", "second"}));
    EXPECT_FALSE(store.Read("none", user, password));
    EXPECT_FALSE(store.Write("", "u", "p"));
    const std::string file = KorvexTest::ReadFileBytes(m_database);
    EXPECT_EQ(file.find("pw-7731"), std::string::npos);
    EXPECT_EQ(file.find("pw-8842"), std::string::npos);

    // A sealed password opens only under its own target.
    Query("UPDATE credentials SET password = (SELECT password FROM credentials WHERE target='second') "
          "WHERE target='t'");
    EXPECT_FALSE(store.Read("t", user, password));
}

TEST_F(EncryptedStorageTest, ACredentialTheDatabaseRefusesIsKeptForTheSession)
{
    {
        CredentialStore store(m_database);
        ASSERT_TRUE(store.Write("stored", "u", "p1"));
    }
    {
        auto holder = HoldExclusiveLock();
        CredentialStore store(m_database);
        EXPECT_TRUE(store.Write("session", "v", "p2"));
        EXPECT_TRUE(store.Write("stored", "w", "p3"));
        std::string user;
        std::string password;
        ASSERT_TRUE(store.Read("session", user, password));
        EXPECT_EQ(user + " " + password, "v p2");
        ASSERT_TRUE(store.Read("stored", user, password));
        EXPECT_EQ(user + " " + password, "w p3");
        EXPECT_EQ(store.List(), std::vector<std::string>({"session", "stored"}));
    }
    EXPECT_EQ(Query("SELECT target, username FROM credentials"), "stored|u");
    CredentialStore store(m_database);
    EXPECT_EQ(store.List(), std::vector<std::string>({"stored", "session"}));
    // A write that reaches the database again replaces the session's.
    ASSERT_TRUE(store.Write("stored", "x", "p4"));
    std::string user;
    std::string password;
    ASSERT_TRUE(store.Read("stored", user, password));
    EXPECT_EQ(user + " " + password, "x p4");
}
} // namespace
