#include "platform/NamedMutex.h"
#include "CUtils.h"

#include "TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
class NamedMutexTest : public testing::Test
{
protected:
    void SetUp() override { CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(m_root.Path())); }
    void TearDown() override { CUtils::SetSystemProgramDataPath(L""); }

    KorvexTest::TempDir m_root;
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

TEST_F(NamedMutexTest, UnusableRootFallsBackToTheUsersOwnFolder)
{
    // A root below a plain file cannot hold a locks folder.
    KorvexTest::WriteFileBytes(m_root.File("file"), "x");
    CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(m_root.File("file") + "/root"));
    const std::string fallback = "/tmp/korvex-" + std::to_string(::geteuid());
    const bool madeHere = !std::filesystem::exists(fallback);
    {
        NamedMutex first("korvex-test-fallback");
        NamedMutex second("korvex-test-fallback");
        ASSERT_TRUE(first.IsValid());
        EXPECT_TRUE(first.Lock(0));
        EXPECT_FALSE(second.Lock(0));
        EXPECT_TRUE(std::filesystem::is_regular_file(fallback + "/locks/korvex-test-fallback.lock"));
    }
    // What the test made there goes with it.
    std::filesystem::remove(fallback + "/locks/korvex-test-fallback.lock");
    if (madeHere)
        std::filesystem::remove_all(fallback);
}
} // namespace
