#include "platform/NamedMutex.h"
#include "CUtils.h"

#include "LoggerTestAccess.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using KorvexTest::W;

// Each test has its own machine-wide root and its own folders of the user's, so that a lock
// the root cannot hold goes into the test's folders.
class NamedMutexTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ::mkdir(RuntimeFolder().c_str(), 0700));
        CUtils::SetSystemProgramDataPath(W(m_root.Path()));
        CUtils::SetUserRuntimeFolder(W(RuntimeFolder()));
        CUtils::SetUserKeyFolder(W(m_user.File("data")));
    }
    void TearDown() override
    {
        CUtils::SetSystemProgramDataPath(L"");
        CUtils::SetUserRuntimeFolder(L"");
        CUtils::SetUserKeyFolder(L"");
    }

    std::string RuntimeFolder() const { return m_user.File("run"); }
    std::string RuntimeLocks() const { return RuntimeFolder() + "/Korvex/locks"; }

    KorvexTest::TempDir m_root;
    KorvexTest::TempDir m_user;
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
    EXPECT_TRUE(std::filesystem::is_regular_file(RuntimeLocks() + "/" + name + ".lock"));
}

TEST_F(NamedMutexTest, UnusableRootFallsBackToTheUsersOwnFolder)
{
    // A root below a plain file cannot hold a locks folder.
    KorvexTest::WriteFileBytes(m_root.File("file"), "x");
    CUtils::SetSystemProgramDataPath(W(m_root.File("file") + "/root"));
    LoggerTestAccess::CaptureConsole();
    {
        NamedMutex first("korvex-test-fallback");
        NamedMutex second("korvex-test-fallback");
        ASSERT_TRUE(first.IsValid());
        EXPECT_TRUE(first.Lock(0));
        EXPECT_FALSE(second.Lock(0));
        EXPECT_TRUE(std::filesystem::is_regular_file(RuntimeLocks() + "/korvex-test-fallback.lock"));
    }
    struct stat made = {};
    ASSERT_EQ(0, ::stat((RuntimeFolder() + "/Korvex").c_str(), &made));
    EXPECT_EQ(0700u, made.st_mode & 07777);
    const std::string log = LoggerTestAccess::Console();
    EXPECT_NE(log.find("The named mutexes of this user are in " + RuntimeLocks() + ": " +
                       m_root.File("file") +
                       "/root/locks is not a folder of the user's own (Not a directory)"),
              std::string::npos)
        << log;
    LoggerTestAccess::Drop();
}

// The locks of a user whom the machine-wide root cannot serve (the default root under
// /var/lib is not the user's) live where no other user can make a name first: "Korvex/locks"
// in the user's runtime folder when it is the user's own and closed to others, else "locks"
// in the user's data folder; a runtime folder another user made first, one open to others,
// a link or none is passed over, and where no folder of the user's own can serve, the mutex
// is invalid. The log says which folder serves and why; the launcher (opening only what is
// there) finds the same lock, and nothing is made in another user's folder.
TEST_F(NamedMutexTest, NoOtherUserCanTakeTheUsersLocks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user needs root to switch to (CI runs as root)";
    constexpr uid_t User = 65534;
    const std::string name = "korvex-test-users-own";
    ASSERT_EQ(0, ::chmod(m_user.Path().c_str(), 0755));
    // The machine-wide root, whose locks folder is the administrator's.
    ASSERT_EQ(0, ::chmod(m_root.Path().c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(m_root.File("locks").c_str(), 0700));
    const auto make = [](const std::string& path, uid_t owner, mode_t mode)
    {
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
        ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
        ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
    };
    struct Case
    {
        const char* what;
        // Makes the runtime folder and the user's home (where the data folder goes) in the case's folder.
        std::function<void(const std::string& folder)> prepare;
        const char* served; // "run/Korvex/locks", "home/data/locks", or "" for none
        const char* why;    // in the log
    };
    const Case cases[] = {
        {"the user's own runtime folder",
         [&](const std::string& folder)
         {
             make(folder + "/run", User, 0700);
             make(folder + "/home", User, 0700);
         },
         "run/Korvex/locks", "is not a folder of the user's own (the folder of user 0)"},
        {"a runtime folder another user made first",
         [&](const std::string& folder)
         {
             make(folder + "/run", 0, 0777);
             make(folder + "/home", User, 0700);
         },
         "home/data/locks", "cannot hold them (the folder of user 0)"},
        {"a runtime folder open to others",
         [&](const std::string& folder)
         {
             make(folder + "/run", User, 0755);
             make(folder + "/home", User, 0700);
         },
         "home/data/locks", "cannot hold them (open to other users)"},
        {"a link as the runtime folder",
         [&](const std::string& folder)
         {
             make(folder + "/home", User, 0700);
             make(folder + "/home/run", User, 0700);
             std::filesystem::create_directory_symlink(folder + "/home/run", folder + "/run");
         },
         "home/data/locks", "cannot hold them (a link)"},
        {"another user's folder in the runtime folder",
         [&](const std::string& folder)
         {
             make(folder + "/run", User, 0700);
             make(folder + "/run/Korvex", 0, 0777);
             make(folder + "/home", User, 0700);
         },
         "home/data/locks", "cannot hold them (no folder of the user's own in it)"},
        {"no runtime folder", [&](const std::string& folder) { make(folder + "/home", User, 0700); },
         "home/data/locks", "cannot hold them (No such file or directory)"},
        {"no folder of the user's own at all",
         [&](const std::string& folder)
         {
             make(folder + "/home", 0, 0755);
             make(folder + "/home/data", 0, 0777);
         },
         "", "The named mutexes of this user cannot be used: "},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string folder = m_user.File("case" + std::to_string(index++));
        make(folder, 0, 0755);
        c.prepare(folder);
        const KorvexTest::ChildResult result = KorvexTest::RunInChildProcess(
            [&]() -> std::string
            {
                if (::setgid(User) != 0 || ::setuid(User) != 0)
                    return "cannot switch user";
                CUtils::SetUserRuntimeFolder(W(folder + "/run"));
                CUtils::SetUserKeyFolder(W(folder + "/home/data"));
                LoggerTestAccess::CaptureConsole();
                NamedMutex first(name);
                NamedMutex second(name);
                NamedMutex existing(name, m_root.Path(), NamedMutex::OpenMode::OpenExisting);
                std::string outcome = first.IsValid() ? "valid" : "invalid";
                if (first.Lock(0))
                    outcome += std::string(second.Lock(0) ? " second took it" : " excluded") +
                               (existing.Lock(0) ? " launcher took it" : " launcher excluded");
                return outcome + "|" + LoggerTestAccess::Console();
            });
        const std::string outcome = result.text.substr(0, result.text.find('|'));
        const std::string log = result.text.substr(outcome.size());
        EXPECT_EQ(*c.served != '\0' ? "valid excluded launcher excluded" : "invalid", outcome) << log;
        if (*c.served != '\0')
        {
            EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/" + c.served + "/" + name + ".lock"));
            EXPECT_NE(log.find("The named mutexes of this user are in " + folder + "/" + c.served + ": " +
                               m_root.File("locks") +
                               " is not a folder of the user's own (the folder of user 0)"),
                      std::string::npos)
                << log;
        }
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_TRUE(KorvexTest::FileNames(m_root.File("locks")).empty());
        for (const char* theirs : {"run", "run/Korvex", "home/data"})
        {
            struct stat st = {};
            if (::lstat((folder + "/" + theirs).c_str(), &st) == 0 && st.st_uid == 0 && S_ISDIR(st.st_mode))
            {
                EXPECT_TRUE(KorvexTest::FileNames(folder + "/" + theirs).empty()) << theirs;
            }
        }
    }
}
} // namespace
