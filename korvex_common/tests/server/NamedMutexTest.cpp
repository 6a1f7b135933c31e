#include "platform/NamedMutex.h"
#include "CUtils.h"

#include "ServerTestSupport.h"
#include "TestSupport.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace
{
class NamedMutexTest : public testing::Test
{
protected:
    void SetUp() override { CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(m_root.Path())); }
    void TearDown() override { CUtils::SetSystemProgramDataPath(L""); }

    KorvexTest::TempDir m_root;
};

// The user's own locks folder in /tmp, for a test that makes the mutex fall back to it: the
// tests that do take turns, and the folder goes again with the test that made it.
class FallbackFolderTurn
{
public:
    FallbackFolderTurn() : m_turn("named-mutex-fallback"), m_madeHere(!std::filesystem::exists(Base)) {}
    ~FallbackFolderTurn()
    {
        if (m_madeHere)
            std::filesystem::remove_all(Base);
    }

    static inline const std::string Base = "/tmp/korvex-" + std::to_string(::geteuid());

private:
    KorvexTest::MachineTurn m_turn;
    bool m_madeHere;
};

TEST_F(NamedMutexTest, TwoObjectsOfOneNameExcludeEachOther)
{
    NamedMutex first("KXNetworkUseGuard");
    NamedMutex second("KXNetworkUseGuard");
    NamedMutex other("Global_Korvex.Plugin.Update");
    ASSERT_TRUE(first.IsValid());
    EXPECT_TRUE(first.Lock(-1));
    EXPECT_FALSE(second.Lock(0));
    EXPECT_FALSE(second.Lock(3 * NamedMutex::PollIntervalMs));
    EXPECT_TRUE(other.Lock(0)) << "another name is another mutex";
    first.Unlock();
    EXPECT_TRUE(second.Lock(0));
    EXPECT_TRUE(second.IsLocked());
}

TEST_F(NamedMutexTest, LockFileStaysInTheLocksFolder)
{
    const std::string folder = m_root.Path() + "/locks/";
    EXPECT_EQ(NamedMutex::LockFilePath("KXNetworkUseGuard"), folder + "KXNetworkUseGuard.lock");
    EXPECT_EQ(NamedMutex::LockFilePath("../x/y"), folder + ".._x_y.lock");
    EXPECT_EQ(NamedMutex::LockFilePath(".."), folder + "_...lock");
    EXPECT_EQ(NamedMutex::LockFilePath("Global\\Name"), folder + "Global_Name.lock");
    NamedMutex mutex("../x/y");
    ASSERT_TRUE(mutex.IsValid());
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + ".._x_y.lock"));
}

TEST_F(NamedMutexTest, OpeningExistingOnlyMakesNothing)
{
    // Under a root of its own, as a launcher gets it on its command line.
    KorvexTest::TempDir root;
    const std::string lockFile = NamedMutex::LockFilePath("korvex-test-existing", root.Path());
    EXPECT_EQ(lockFile, root.Path() + "/locks/korvex-test-existing.lock");
    {
        NamedMutex absent("korvex-test-existing", root.Path(), NamedMutex::OpenMode::OpenExisting);
        EXPECT_FALSE(absent.IsValid());
        EXPECT_FALSE(absent.Lock(0));
        EXPECT_FALSE(std::filesystem::exists(root.Path() + "/locks"));
    }
    NamedMutex maker("korvex-test-existing", root.Path(), NamedMutex::OpenMode::OpenOrCreate);
    ASSERT_TRUE(std::filesystem::is_regular_file(lockFile));
    NamedMutex waiter("korvex-test-existing", root.Path(), NamedMutex::OpenMode::OpenExisting);
    ASSERT_TRUE(waiter.IsValid());
    EXPECT_TRUE(maker.Lock(0));
    EXPECT_FALSE(waiter.Lock(3 * NamedMutex::PollIntervalMs));
    maker.Unlock();
    EXPECT_TRUE(waiter.Lock(0));
}

// In a root every user may write, a locks folder another user made first (open to all, its
// lock file held by that user) is never used: the user's own folder serves, and nothing is
// made in the other's.
TEST_F(NamedMutexTest, AnotherUsersLocksFolderInASharedRootIsNotUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folder needs root to make (CI runs as root)";
    constexpr uid_t OtherUser = 65534;
    const std::string name = "korvex-test-shared-root";
    const FallbackFolderTurn fallback;
    ASSERT_EQ(0, ::chmod(m_root.Path().c_str(), 01777));
    const std::string theirs = m_root.Path() + "/locks";
    std::filesystem::create_directory(theirs);
    const std::string theirLock = NamedMutex::LockFilePath(name);
    KorvexTest::WriteFileBytes(theirLock, "");
    for (const std::string& path : {theirs, theirLock})
    {
        ASSERT_EQ(0, ::chown(path.c_str(), OtherUser, OtherUser));
        ASSERT_EQ(0, ::chmod(path.c_str(), path == theirs ? 0777 : 0666));
    }
    ServerTest::Peer holder(ServerTest::ClientsCommand({"lock", theirLock}), m_root.File("holder.txt"));
    ASSERT_TRUE(holder.WaitForOutput("locked")) << holder.Output();
    {
        NamedMutex first(name);
        NamedMutex second(name);
        ASSERT_TRUE(first.IsValid());
        EXPECT_TRUE(first.Lock(0));
        EXPECT_FALSE(second.Lock(0)) << "still one mutex for the user's processes";
        NamedMutex existing(name, m_root.Path(), NamedMutex::OpenMode::OpenExisting);
        EXPECT_FALSE(existing.Lock(0)) << "a launcher finds the same one";
    }
    EXPECT_EQ(KorvexTest::FileNames(theirs), std::vector<std::string>{name + ".lock"});
    std::filesystem::remove(FallbackFolderTurn::Base + "/locks/" + name + ".lock");
}

TEST_F(NamedMutexTest, UnusableRootFallsBackToTheUsersOwnFolder)
{
    // A root below a plain file cannot hold a locks folder.
    KorvexTest::WriteFileBytes(m_root.File("file"), "x");
    CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(m_root.File("file") + "/root"));
    const FallbackFolderTurn turn;
    const std::string fallback = FallbackFolderTurn::Base;
    {
        NamedMutex first("korvex-test-fallback");
        NamedMutex second("korvex-test-fallback");
        ASSERT_TRUE(first.IsValid());
        EXPECT_TRUE(first.Lock(0));
        EXPECT_FALSE(second.Lock(0));
        EXPECT_TRUE(std::filesystem::is_regular_file(fallback + "/locks/korvex-test-fallback.lock"));
    }
    std::filesystem::remove(fallback + "/locks/korvex-test-fallback.lock");
}
} // namespace
