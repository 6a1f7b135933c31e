// The encrypted storage and the credentials in their database, read back with the sqlite3
// program: sealed values, kept and moved times, names that are no SQL, other keys, locks.
#include "BackgroundProcess.h"
#include "CredentialStore.h"
#include "EncryptedStorage.h"
#include "TestSupport.h"

#include "CUtils.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

namespace
{
using KorvexTest::W;
// The busy wait of the tests whose database another program keeps locked for good.
constexpr int ShortBusyTimeoutMs = 200;

// Runs EncryptedStorage and CredentialStore on one database file in a temporary folder and checks
// both what they answer and what the separate sqlite3 program finds in the tables. Each test gets
// its own key folder and database, so values sealed in one cannot be opened or seen in another.
// Inner blocks close a storage before the next is opened, which shows that the data comes from the
// file and not from memory. The lock tests let other processes hold or contend for the same
// database, and those must have started, or ended, before the step that depends on it.
class EncryptedStorageTest : public testing::Test
{
protected:
    // The key folder is a setting outside the fixture, so it has to be in place before a test
    // seals anything. TearDown takes it back while m_root still exists.
    void SetUp() override
    {
        CUtils::SetUserKeyFolder(W(m_root.File("keys")));
    }
    void TearDown() override { CUtils::SetUserKeyFolder(L""); }

    // One query of the sqlite3 program, its output without the final line break.
    std::string Query(const std::string& sql)
    {
        // Runs as a process of its own and so sees committed data only. Columns come back joined
        // by a bar, as in "1|1". A failing statement marks the test as failed but does not stop
        // it.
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
        // The commands run in order, so the flag appears only after BEGIN EXCLUSIVE, and the
        // caller starts with the lock taken. The flag stays behind when the holder goes: a second
        // call in the same test could return before its lock is held.
        const std::string flag = m_root.File("locked");
        auto holder = std::make_unique<KorvexTest::BackgroundProcess>(
            std::vector<std::string>{"sqlite3", "-cmd", "BEGIN EXCLUSIVE;", "-cmd", ".shell echo locked > " + flag,
                                     m_database},
            m_root.File("sqlite3.out"), true);
        EXPECT_EQ(KorvexTest::WaitForFile(flag), "locked\n");
        return holder;
    }

    // Declared before m_database, whose initializer asks it for the path.
    KorvexTest::TempDir m_root;
    std::string m_database = m_root.File("data/persistent_storage");
};

TEST_F(EncryptedStorageTest, ValuesRoundTripSealedWithTheirTimes)
{
    {
        // The block closes this storage, so the later read has to come from the file.
        EncryptedStorage storage(m_database);
        ASSERT_EQ(storage.Set("x", R"({"a":1})"), 0);
    }
    const std::string created = Query("SELECT created FROM encrypted_storage WHERE name='x'");
    EXPECT_EQ(Query("SELECT created = modified, last_accessed IS NULL FROM encrypted_storage"), "1|1");
    // Without a pause the second Set could fall on the same time stamp, and modified > created
    // would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EncryptedStorage storage(m_database);
    ASSERT_EQ(storage.Set("x", "secret-4711"), 0);
    // Writing a name again changes its row in place of starting a new one: created stays and only
    // modified moves.
    EXPECT_EQ(Query("SELECT created FROM encrypted_storage WHERE name='x'"), created);
    EXPECT_EQ(Query("SELECT modified > created FROM encrypted_storage WHERE name='x'"), "1");

    std::string value;
    ASSERT_EQ(storage.Get("x", value), 0);
    EXPECT_EQ(value, "secret-4711");
    // Reading is what sets this time; it was still NULL after the first Set.
    EXPECT_EQ(Query("SELECT last_accessed IS NOT NULL FROM encrypted_storage WHERE name='x'"), "1");
    // Searches the raw file, so a plain copy of the value in any table or page of it would show.
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_database).find("secret-4711"), std::string::npos);
    EXPECT_EQ(storage.Get("never written", value), EncryptedStorage::NotFound);
}

TEST_F(EncryptedStorageTest, NamesAreNeverPartOfTheStatements)
{
    // Pasted into a statement, this name would end the string and drop the table. Both rows being
    // there at the end shows that it was stored as plain data, as was the name with a single
    // quote.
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
        // The value is sealed with the key of one folder and read with that of another. Set has to
        // come before the switch back, or both would use the same key.
        CUtils::SetUserKeyFolder(W(m_root.File("other-user")));
        EncryptedStorage storage(m_database);
        ASSERT_EQ(storage.Set("x", "theirs"), 0);
        CUtils::SetUserKeyFolder(W(m_root.File("keys")));
    }
    // hex turns the sealed bytes into text that can be compared. The same query after the failed
    // Get must give the same row, so a read that cannot open a value neither replaces it nor notes
    // an access time.
    const std::string row = Query("SELECT hex(value), modified, last_accessed IS NULL FROM encrypted_storage");
    EncryptedStorage storage(m_database);
    std::string value;
    EXPECT_EQ(storage.Get("x", value), EncryptedStorage::SealFailed);
    EXPECT_EQ(value, "");
    EXPECT_EQ(Query("SELECT hex(value), modified, last_accessed IS NULL FROM encrypted_storage"), row);
}

TEST_F(EncryptedStorageTest, ALockOfAnotherProgramKeptPastTheBusyWaitIsSQLitesBusyCode)
{
    {
        EncryptedStorage storage(m_database);
        ASSERT_EQ(storage.Set("x", "1"), 0);
    }
    auto holder = HoldExclusiveLock();
    EncryptedStorage storage(m_database);
    // Both calls below wait this long in vain, so the default wait would only make the test
    // slower.
    storage.SetBusyTimeout(ShortBusyTimeoutMs);
    std::string value;
    // 5 is SQLITE_BUSY: SQLite's own code reaches the caller unchanged, distinct from NotFound.
    EXPECT_EQ(storage.Get("x", value), 5);
    EXPECT_EQ(storage.Set("x", "2"), 5);
    // Ending the program rolls its transaction back and frees the lock; the read below depends on
    // that. The old value shows that the refused Set left no trace.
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
    // 14 is SQLITE_CANTOPEN. A regular file stands where the folder should be, and the caller can
    // tell this from a name that was never written.
    EXPECT_EQ(storage.Get("x", value), 14);
}

TEST_F(EncryptedStorageTest, CredentialsKeepTheirPasswordsSealed)
{
    CredentialStore store(m_database);
    EXPECT_TRUE(store.Write("t", "u", ""));
    std::string user;
    // Starts with a text so that the check below proves Read stored the empty password and did not
    // just leave the variable alone.
    std::string password = "unchanged";
    ASSERT_TRUE(store.Read("t", user, password));
    EXPECT_EQ(user, "u");
    EXPECT_EQ(password, "");

    EXPECT_TRUE(store.Write("t", "u", "pw-7731"));
    EXPECT_TRUE(store.Write("second", "v", "pw-8842"));
    ASSERT_TRUE(store.Read("t", user, password));
    EXPECT_EQ(password, "pw-7731");
    // The order is that of writing, not of the alphabet, and the target written twice is listed
    // once.
    EXPECT_EQ(store.List(), std::vector<std::string>({"t", "second"}));
    EXPECT_FALSE(store.Read("none", user, password));
    EXPECT_FALSE(store.Write("", "u", "p"));
    const std::string file = KorvexTest::ReadFileBytes(m_database);
    EXPECT_EQ(file.find("pw-7731"), std::string::npos);
    EXPECT_EQ(file.find("pw-8842"), std::string::npos);

    // A sealed password opens only under its own target.
    Query("UPDATE credentials SET password = (SELECT password FROM credentials WHERE target='second') "
          "WHERE target='t'");
    // Both passwords were sealed with the same key, so only the target can make the difference:
    // the copied one is refused and does not come out as pw-8842.
    EXPECT_FALSE(store.Read("t", user, password));
}

// A database that cannot take a credential (its folder is a file, its name a folder, a
// disk that takes no more bytes): the write answers false and nothing is kept, not even
// for the rest of the process; the credentials stored before stay as they were.
TEST_F(EncryptedStorageTest, ACredentialTheDatabaseCannotTakeIsRefused)
{
    {
        CredentialStore store(m_database);
        ASSERT_TRUE(store.Write("stored", "u", "p1"));
    }
    // The file size limit makes every write past it fail (EFBIG), as a full disk does.
    struct FullDisk
    {
        rlimit before = {};
        void (*handler)(int) = nullptr;
        FullDisk()
        {
            // Exceeding the file size limit raises SIGXFSZ, which ends the process by default.
            // Ignoring it first turns the excess into a failed write that SQLite can report.
            handler = std::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &before);
            rlimit full = before;
            // Only the soft limit drops; the hard one stays, so the destructor may raise it again
            // without special rights.
            full.rlim_cur = 512;
            ::setrlimit(RLIMIT_FSIZE, &full);
        }
        // The limit goes back before the signal handler, so no write can meet the low limit with
        // the signal active again.
        ~FullDisk()
        {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, handler);
        }
    };
    KorvexTest::WriteFileBytes(m_root.File("file"), "x");
    std::filesystem::create_directories(m_root.File("folder/persistent_storage"));
    // The first two databases can never be opened. The third is the real one with a credential in
    // it, so there the second write below tries to replace an existing entry.
    const struct
    {
        const char* name;
        std::string database;
        bool full;
    } cases[] = {
        {"its folder is a file", m_root.File("file/persistent_storage"), false},
        {"its name is a folder", m_root.File("folder/persistent_storage"), false},
        {"the disk is full", m_database, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            // Declared before the store and so destroyed after it: the store also closes under the
            // limit. The limit holds for the whole process, so it must be gone before the checks
            // that follow the block.
            std::unique_ptr<FullDisk> full(c.full ? new FullDisk : nullptr);
            CredentialStore store(c.database);
            EXPECT_FALSE(store.Write("refused", "v", "p2"));
            EXPECT_FALSE(store.Write("stored", "w", "p3"));
            std::string user;
            std::string password;
            // Asks the same store that refused the write, which would reveal a copy kept in
            // memory.
            EXPECT_FALSE(store.Read("refused", user, password));
        }
        CredentialStore store(c.database);
        const std::vector<std::string> targets = store.List();
        EXPECT_EQ(std::count(targets.begin(), targets.end(), "refused"), 0);
    }
    // Neither the new target nor the new user name w got in. The password is sealed and cannot be
    // compared here, so the Read below checks it.
    EXPECT_EQ(Query("SELECT target, username FROM credentials"), "stored|u");
    CredentialStore store(m_database);
    std::string user;
    std::string password;
    ASSERT_TRUE(store.Read("stored", user, password));
    EXPECT_EQ(user + " " + password, "u p1");
}

// Another process writes the storage all the while (as another browser's page does): each
// credential write waits its turn and is stored, and every credential is there for the next
// process, read while the other still writes. A database another process keeps locked past
// the wait refuses the write: false, and nothing is kept that a restart would lose.
TEST_F(EncryptedStorageTest, CredentialWritesWaitForAnotherProcessAndFailOnlyPastTheWait)
{
    {
        // Creates the table the Python program inserts into, so this has to run before that
        // program starts. Together with t0 the credentials will number Count + 1.
        EncryptedStorage storage(m_database);
        ASSERT_EQ(storage.Set("page", "1"), 0);
        CredentialStore store(m_database);
        ASSERT_TRUE(store.Write("t0", "u0", "p0"));
    }
    const std::string stop = m_root.File("stop");
    const std::string ready = m_root.File("writing");
    // Each round holds the write lock for about 30 ms and leaves it free for about 10, so the
    // credential writes often meet it. The ready file is renamed into place inside the first
    // transaction, so it is never seen half written. The 60 second timeout makes this program wait
    // for the stores in turn, and n % 5 keeps its rows to five.
    KorvexTest::BackgroundProcess writer(
        {"python3", "-c",
         "import os, sqlite3, sys, time\n"
         "db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)\n"
         "n = 0\n"
         "while not os.path.exists(sys.argv[2]):\n"
         "    db.execute('BEGIN IMMEDIATE')\n"
         "    db.execute('INSERT OR REPLACE INTO encrypted_storage (name, value) VALUES (?, ?)',\n"
         "               ('other%d' % (n % 5), b'x' * 1000))\n"
         "    if n == 0:\n"
         "        open(sys.argv[3] + '.tmp', 'w').write('writing')\n"
         "        os.rename(sys.argv[3] + '.tmp', sys.argv[3])\n"
         "    time.sleep(0.03)\n"
         "    db.execute('COMMIT')\n"
         "    time.sleep(0.01)\n"
         "    n += 1\n",
         m_database, stop, ready},
        m_root.File("writer.out"));
    ASSERT_EQ(KorvexTest::WaitForFile(ready), "writing") << writer.Output();
    constexpr int Count = 20;
    int stored = 0;
    for (int i = 1; i <= Count; ++i)
    {
        // A new store for each write, with the default wait, so each one has to open the database
        // and get its turn by itself.
        CredentialStore store(m_database);
        stored += store.Write("t" + std::to_string(i), "u" + std::to_string(i), "p" + std::to_string(i)) ? 1 : 0;
    }
    EXPECT_EQ(stored, Count);
    int readable = 0;
    for (int i = 1; i <= Count; ++i)
    {
        // Opened anew as the next process would do it, while the writer is still at work: it is
        // told to stop only after this loop.
        CredentialStore store(m_database);
        std::string user;
        std::string password;
        readable += store.Read("t" + std::to_string(i), user, password) && user == "u" + std::to_string(i) &&
                            password == "p" + std::to_string(i)
                        ? 1
                        : 0;
    }
    EXPECT_EQ(readable, Count);
    KorvexTest::WriteFileBytes(stop, "");
    // Exit code 0 means the writer did not run into a lock error either.
    EXPECT_EQ(writer.Wait(), 0) << writer.Output();
    EXPECT_EQ(Query("SELECT count(*) FROM credentials"), std::to_string(Count + 1));

    // Taken only after the writer has ended, so nothing competes for the lock.
    auto holder = HoldExclusiveLock();
    {
        CredentialStore store(m_database);
        store.SetBusyTimeout(ShortBusyTimeoutMs);
        EXPECT_FALSE(store.Write("locked out", "v", "p"));
        std::string user;
        std::string password;
        EXPECT_FALSE(store.Read("locked out", user, password)) << "not kept in memory either";
    }
    // The lock has to go before the list can be read. The 21 targets, t0 to t20, then show that
    // the refused write was not added later.
    holder.reset();
    CredentialStore store(m_database);
    const std::vector<std::string> targets = store.List();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "locked out"), 0);
    EXPECT_EQ(targets.size(), static_cast<size_t>(Count + 1));
}
} // namespace
