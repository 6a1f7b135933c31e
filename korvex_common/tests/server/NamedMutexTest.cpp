#include "platform/NamedMutex.h"
#include "Addon/LauncherProtocol.h"
#include "CUtils.h"
#include "KorvexBuiltPaths.h"

#include "LoggerTestAccess.h"
#include "BackgroundProcess.h"
#include "TestAccounts.h"
#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using KorvexTest::W;
namespace fs = std::filesystem;

// Each test has its own machine-wide root, which this user (root) owns, so the locks are in it.
class NamedMutexTest : public testing::Test
{
protected:
    void SetUp() override { CUtils::SetSystemProgramDataPath(W(m_root.Path())); }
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

// ---- The users' own folders ----------------------------------------------------------------
//
// Where the machine-wide root cannot hold a user's locks, they live in a folder of the user's
// that the password database and the user's id name. The tests below run in a child with a
// /tmp, a /run and a password database of its own (a mount namespace of its own, so nothing
// they make stays on the machine), as root and as the user nobody.

constexpr uid_t User = 65534;      // nobody, who has no home on a Debian machine
constexpr uid_t OtherUser = 65533; // another user of the machine
constexpr const char* UpdateMutex = LauncherProtocol::UpdateMutexName;

// The child's places: the machine-wide root, the user's home (when a case gives one), the
// administrator's home, the user's session folder, and what each gives the user's locks.
constexpr const char* Root = "/tmp/root";
constexpr const char* Home = "/tmp/home";
constexpr const char* RootsHome = "/tmp/roothome";
constexpr const char* Session = "/run/user/65534";
constexpr const char* NoHome = "/nonexistent";
constexpr const char* HomeLocks = "/tmp/home/.local/share/Korvex/locks";
constexpr const char* RootsHomeLocks = "/tmp/roothome/.local/share/Korvex/locks";
constexpr const char* NoHomeFolder = "/tmp/korvex-65534";
constexpr const char* NoHomeLocks = "/tmp/korvex-65534/locks";
constexpr const char* NoHomeAlternative = "/tmp/korvex-65534.1/locks";
// Where the previous release kept the user's locks while the session folder was the user's.
constexpr const char* SessionLocks = "/run/user/65534/Korvex/locks";

constexpr const char* Unavailable = "unavailable: ";

void Make(const std::string& path, uid_t owner, mode_t mode)
{
    if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), owner, owner) != 0 ||
        ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
}

// The password database with the homes given for some users, the rest as the machine has it.
std::string PasswordsWithHomes(const std::map<uid_t, std::string>& homes)
{
    std::string edited;
    std::istringstream lines(KorvexTest::ReadFileBytes("/etc/passwd"));
    for (std::string line; std::getline(lines, line);)
    {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ':');)
            fields.push_back(field);
        if (fields.size() == 7)
        {
            const auto home = homes.find(static_cast<uid_t>(std::stoul(fields[2])));
            if (home != homes.end())
                fields[5] = home->second;
            line = fields[0];
            for (size_t i = 1; i < fields.size(); ++i)
                line += ":" + fields[i];
        }
        edited += line + "\n";
    }
    return edited;
}

// The folders the child's programs come from (the checkout and its build) when a fresh /tmp
// or /run would hide them: opened before the mounts, bound again at their own paths after.
class KeptFolders
{
public:
    explicit KeptFolders(const std::vector<std::string>& under)
    {
        for (const char* folder : {KORVEX_SOURCE_DIR, KORVEX_BINARY_DIR})
        {
            const std::string path = fs::weakly_canonical(folder).string();
            const bool hidden = std::any_of(under.begin(), under.end(), [&](const std::string& top)
                                            { return path.compare(0, top.size() + 1, top + "/") == 0; });
            const bool inKept = std::any_of(m_kept.begin(), m_kept.end(), [&](const auto& kept)
                                            { return path.compare(0, kept.first.size() + 1, kept.first + "/") == 0; });
            if (hidden && !inKept)
                m_kept.emplace_back(path, ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
    }
    ~KeptFolders()
    {
        for (const auto& kept : m_kept)
            if (kept.second >= 0)
                ::close(kept.second);
    }
    KeptFolders(const KeptFolders&) = delete;
    KeptFolders& operator=(const KeptFolders&) = delete;

    // Empty when every folder is back at its path, else what failed.
    std::string Restore() const
    {
        for (const auto& kept : m_kept)
        {
            std::error_code error;
            fs::create_directories(kept.first, error);
            const std::string from = "/proc/self/fd/" + std::to_string(kept.second);
            if (kept.second < 0 || error ||
                ::mount(from.c_str(), kept.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return "cannot keep " + kept.first + ": " + std::strerror(errno);
        }
        return "";
    }

private:
    std::vector<std::pair<std::string, int>> m_kept;
};

// Runs body in a forked child whose /tmp and /run are new and empty (but for the checkout
// and its build, when they are there) and whose password database gives the user and the
// administrator the homes given; the machine-wide root is Root. The text starts with
// Unavailable when the child cannot have these.
KorvexTest::ChildResult RunInPlacesOfItsOwn(const std::string& usersHome,
                                            const std::function<std::string()>& body)
{
    return KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            if (::unshare(CLONE_NEWNS) != 0)
                return Unavailable + std::string("no mount namespace: ") + std::strerror(errno);
            const KeptFolders programs({"/tmp", "/run"});
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("korvex-test", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
                ::mount("korvex-test", "/run", "tmpfs", 0, "mode=0755") != 0)
                return Unavailable + std::string("no places of its own: ") + std::strerror(errno);
            const std::string kept = programs.Restore();
            if (!kept.empty())
                return "failed: " + kept;
            KorvexTest::WriteFileBytes("/run/passwd",
                                       PasswordsWithHomes({{User, usersHome}, {0, RootsHome}}));
            if (::mount("/run/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                return Unavailable + std::string("no password database of its own: ") + std::strerror(errno);
            CUtils::SetSystemProgramDataPath(W(Root));
            try
            {
                return body();
            }
            catch (const std::exception& e)
            {
                return std::string("failed: ") + e.what();
            }
        });
}

#define KORVEX_SKIP_UNLESS_ROOT()                                                                            \
    if (::geteuid() != 0)                                                                                    \
    GTEST_SKIP() << "other users and places of its own need root (CI runs as root)"
#define KORVEX_EXPECT_RAN(result)                                                                            \
    if ((result).text.compare(0, std::strlen(Unavailable), Unavailable) == 0)                                \
        GTEST_SKIP() << (result).text;                                                                       \
    ASSERT_TRUE((result).exited) << (result).text

// What a process is started with: its user and the variables of its environment that name
// its places (an empty value removes the variable).
struct Start
{
    uid_t user;
    std::map<std::string, std::string> environment;
};

// In a forked process: becomes the user with that environment, and keeps its log lines.
void Become(const Start& start)
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(start.user) != 0 || ::setuid(start.user) != 0)
        throw std::runtime_error("cannot become user " + std::to_string(start.user));
    for (const auto& [name, value] : start.environment)
        value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
    LoggerTestAccess::CaptureConsole();
}

// What a new process so started finds of the mutex: "invalid", "waits" (another holds it)
// or "takes it", then "|" and its log.
std::string TryInProcess(const Start& start, const std::string& name)
{
    const KorvexTest::ChildResult result = KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            Become(start);
            NamedMutex mutex(name);
            const std::string found = !mutex.IsValid() ? "invalid" : mutex.Lock(0) ? "takes it" : "waits";
            return found + "|" + LoggerTestAccess::Console();
        });
    return result.text;
}

std::string Outcome(const std::string& tried)
{
    return tried.substr(0, tried.find('|'));
}

// A process so started that takes the mutex and holds it until released.
class Holder
{
public:
    Holder(const Start& start, const std::string& name)
    {
        if (::pipe2(m_report, O_CLOEXEC) != 0 || ::pipe2(m_release, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes");
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::close(m_report[0]);
            ::close(m_release[1]);
            std::string state = "failed";
            std::unique_ptr<NamedMutex> mutex; // held until released
            try
            {
                Become(start);
                mutex.reset(new NamedMutex(name));
                state = !mutex->IsValid() ? "invalid" : mutex->Lock(0) ? "holds it" : "waits";
            }
            catch (...)
            {
            }
            state += "\n";
            (void)!::write(m_report[1], state.data(), state.size());
            char released = 0;
            (void)!::read(m_release[0], &released, 1);
            ::_exit(0);
        }
        ::close(m_report[1]);
        ::close(m_release[0]);
    }
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // What it found, once it has tried.
    std::string State()
    {
        std::string state;
        char c = 0;
        while (::read(m_report[0], &c, 1) == 1 && c != '\n')
            state += c;
        return state;
    }
    void Release()
    {
        if (m_pid <= 0)
            return;
        ::close(m_release[1]);
        ::close(m_report[0]);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_report[2] = {-1, -1};
    int m_release[2] = {-1, -1};
};

// The launcher as a user starts it from a bare environment (as cron does): its exit code.
// It waits for the update lock at most waitMs before it loads its plug-in, and then ends at
// the end of its input.
int RunLauncherAs(uid_t user, int waitMs)
{
    const std::string id = std::to_string(user);
    return KorvexTest::RunCommand({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "env", "-i",
                                   "HOME=/tmp/elsewhere", KORVEX_CRADLERUN, "-plugin", KORVEX_ECHO_PLUGIN,
                                   "-root", Root, "-update_wait_ms", std::to_string(waitMs)})
        .exitCode;
}

// Every process of a user names the same lock, whatever its environment: one started in the
// user's session (the session folder there, XDG_RUNTIME_DIR set, HOME the home) holds the
// update mutex; after the session ended (its folder gone), one started with another HOME
// and without XDG_RUNTIME_DIR, and the launcher started from a bare environment, wait for it,
// and take it once it is released. The lock lives in the user's data folder in the home the
// password database gives, or, with no home the user can write in (none, a read-only one,
// one whose data folder another user made first), in "/tmp/korvex-<uid>/locks"; the
// administrator's root, which is not the user's, holds nothing. Every mutex of the library
// is served there to one process taking and releasing it.
TEST(NamedMutexUsersFolders, EveryProcessOfAUserTakesTheSameLockWhateverItsEnvironment)
{
    KORVEX_SKIP_UNLESS_ROOT();
    struct Case
    {
        const char* what;
        const char* home; // in the password database
        std::function<void()> prepare;
        const char* locks; // where the user's locks are
    };
    const Case cases[] = {
        {"a home of the user's own", Home, [] { Make(Home, User, 0755); }, HomeLocks},
        {"no home", NoHome, [] {}, NoHomeLocks},
        {"a read-only home", Home,
         []
         {
             Make(Home, User, 0755);
             if (::mount(Home, Home, nullptr, MS_BIND, nullptr) != 0 ||
                 ::mount(nullptr, Home, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                 throw std::runtime_error("cannot make the home read-only");
         },
         NoHomeLocks},
        {"a data folder another user made first in the home", Home,
         []
         {
             Make(Home, User, 0755);
             Make(std::string(Home) + "/.local", User, 0755);
             Make(std::string(Home) + "/.local/share", User, 0755);
             Make(std::string(Home) + "/.local/share/Korvex", OtherUser, 0777);
         },
         NoHomeLocks},
    };
    const Start inSession{User, {{"XDG_RUNTIME_DIR", Session}, {"HOME", Home}}};
    const Start afterIt{User, {{"XDG_RUNTIME_DIR", ""}, {"HOME", "/tmp/elsewhere"}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const KorvexTest::ChildResult result = RunInPlacesOfItsOwn(
            c.home,
            [&]() -> std::string
            {
                Make(Root, 0, 0755);
                Make(std::string(Root) + "/locks", 0, 0700);
                Make("/run/user", 0, 0755);
                Make(Session, User, 0700);
                c.prepare();
                std::string seen;
                {
                    Holder holder(inSession, UpdateMutex);
                    seen += "in the session: " + holder.State();
                    fs::remove_all(Session);
                    const std::string after = TryInProcess(afterIt, UpdateMutex);
                    seen += ", after it: " + Outcome(after);
                    seen += ", launcher: " + std::to_string(RunLauncherAs(User, 200));
                    seen +=
                        ", lock file: " + KorvexTest::OwnerAndMode(std::string(c.locks) + "/" + UpdateMutex + ".lock");
                    seen += ", in the root: " +
                            std::to_string(KorvexTest::FileNames(std::string(Root) + "/locks").size());
                    const std::string othersData = std::string(Home) + "/.local/share/Korvex";
                    if (KorvexTest::OwnerAndMode(othersData).compare(0, 6, "65533 ") == 0 && !fs::is_empty(othersData))
                        seen += ", made in the other user's " + othersData;
                    if (after.find("The named mutexes of this user are in " + std::string(c.locks) + ": ") ==
                        std::string::npos)
                        seen += ", log: " + after.substr(after.find('|') + 1);
                }
                seen += "; released: " + Outcome(TryInProcess(afterIt, UpdateMutex));
                seen += ", launcher: " + std::to_string(RunLauncherAs(User, 200));
                for (const char* name :
                     {"KXNetworkUseGuard", "Global_Korvex.Plugin.Install", "Global_Korvex.Update.Folder"})
                {
                    Holder taken(afterIt, name);
                    seen += std::string(", ") + name + ": " + taken.State();
                    seen += " then " + Outcome(TryInProcess(inSession, name));
                    taken.Release();
                    seen += " then " + Outcome(TryInProcess(inSession, name));
                }
                return seen;
            });
        KORVEX_EXPECT_RAN(result);
        EXPECT_EQ(result.text, "in the session: holds it, after it: waits, launcher: " +
                                   std::to_string(LauncherProtocol::UpdateWaitTimedOut) +
                                   ", lock file: 65534 600, in the root: 0; released: takes it, launcher: 0"
                                   ", KXNetworkUseGuard: holds it then waits then takes it"
                                   ", Global_Korvex.Plugin.Install: holds it then waits then takes it"
                                   ", Global_Korvex.Update.Folder: holds it then waits then takes it");
    }
}

// Another user who made a name of the user's first (the folder for a user without a home in
// /tmp, or the locks folder of a root every user may write) never gets the user's locks into
// a folder of theirs, and never stops the user's mutexes: for a user without a home they go
// to the first of the names after it ("/tmp/korvex-<uid>.1" and on) that is the user's, which
// every process of the user settles on alike (the log says why); only where another user holds
// every one of those names can they not be used. Nothing is made in the other user's folder,
// nor through a link; a user with a home is served by the data folder in it all the same, also
// while the other user holds a lock file of theirs under the root. The launcher (opening only
// what is there) finds the same lock.
TEST(NamedMutexUsersFolders, NoOtherUserCanTakeTheUsersLocks)
{
    KORVEX_SKIP_UNLESS_ROOT();
    const auto theirs = [](mode_t mode) { return [mode] { Make(NoHomeFolder, OtherUser, mode); }; };
    struct Case
    {
        const char* what;
        const char* home;
        std::function<void()> prepare;
        const char* served; // where the user's locks are, "" for nowhere
        const char* why;    // in the log
    };
    const Case cases[] = {
        {"a folder of another user's open to all", NoHome, theirs(0777), NoHomeAlternative,
         "(it belongs to user 65533)"},
        {"a private folder of another user's", NoHome, theirs(0700), NoHomeAlternative,
         "(it belongs to user 65533)"},
        {"a link to a folder of the user's", NoHome,
         []
         {
             Make("/tmp/users-folder", User, 0700);
             fs::create_directory_symlink("/tmp/users-folder", NoHomeFolder);
             if (::lchown(NoHomeFolder, OtherUser, OtherUser) != 0)
                 throw std::runtime_error("cannot give the link away");
         },
         NoHomeAlternative, "(it belongs to user 65533)"},
        {"a file of another user's", NoHome,
         []
         {
             KorvexTest::WriteFileBytes(NoHomeFolder, "");
             if (::chown(NoHomeFolder, OtherUser, OtherUser) != 0)
                 throw std::runtime_error("cannot give the file away");
         },
         NoHomeAlternative, "(it belongs to user 65533)"},
        // The user's own, left open to others: made the user's alone again, and used.
        {"a folder of the user's open to others", NoHome, [] { Make(NoHomeFolder, User, 0777); }, NoHomeLocks,
         "The named mutexes of this user are in /tmp/korvex-65534/locks: "},
        {"every name taken by another user", NoHome,
         []
         {
             Make(NoHomeFolder, OtherUser, 0700);
             for (int alternative = 1; alternative <= 16; ++alternative)
                 Make(std::string(NoHomeFolder) + "." + std::to_string(alternative), OtherUser, 0700);
         },
         "", "(it belongs to user 65533)"},
        {"a user with a home", Home,
         []
         {
             Make(Home, User, 0755);
             Make(NoHomeFolder, OtherUser, 0777);
         },
         HomeLocks, "/tmp/root/locks is not a folder of the user's own (it belongs to user 0)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const KorvexTest::ChildResult result = RunInPlacesOfItsOwn(
            c.home,
            [&]() -> std::string
            {
                Make(Root, 0, 0755);
                Make(std::string(Root) + "/locks", 0, 0700);
                c.prepare();
                const KorvexTest::ChildResult user = KorvexTest::RunInChildProcess(
                    [&]() -> std::string
                    {
                        Become({User, {}});
                        NamedMutex first(UpdateMutex);
                        NamedMutex second(UpdateMutex);
                        NamedMutex existing(UpdateMutex, Root, NamedMutex::OpenMode::OpenExisting);
                        std::string outcome = first.IsValid() ? "valid" : "invalid";
                        if (first.Lock(0))
                            outcome += std::string(second.Lock(0) ? " second took it" : " excluded") +
                                       (existing.Lock(0) ? " launcher took it" : " launcher excluded");
                        return outcome + "|" + LoggerTestAccess::Console();
                    });
                std::string seen = user.text;
                // The other user's folder, and the user's own reached through the other user's link.
                for (const char* other : {NoHomeFolder, "/tmp/users-folder"})
                    if (fs::is_directory(other) && !fs::is_empty(other) &&
                        !(other == NoHomeFolder && !fs::is_symlink(other) && KorvexTest::OwnerAndMode(other).rfind("65534 ", 0) == 0))
                        seen += "| made in " + std::string(other);
                if (*c.served != '\0')
                    seen +=
                        "| lock file " + KorvexTest::OwnerAndMode(std::string(c.served) + "/" + UpdateMutex + ".lock");
                return seen;
            });
        KORVEX_EXPECT_RAN(result);
        const std::string outcome = result.text.substr(0, result.text.find('|'));
        EXPECT_EQ(outcome, *c.served != '\0' ? "valid excluded launcher excluded" : "invalid") << result.text;
        EXPECT_EQ(result.text.find("| made in"), std::string::npos) << result.text;
        if (*c.served != '\0')
        {
            EXPECT_NE(
                result.text.find("The named mutexes of this user are in " + std::string(c.served) + ": "),
                std::string::npos)
                << result.text;
            EXPECT_NE(result.text.find("| lock file 65534 600"), std::string::npos) << result.text;
        }
        if (std::string(c.served) == NoHomeAlternative)
        {
            EXPECT_NE(result.text.find(": /tmp/root/locks is not a folder of the user's own (it belongs to user 0), "
                                       "the user's data folder /nonexistent/.local/share/Korvex cannot hold them "
                                       "(/nonexistent: No such file or directory), and /tmp/korvex-65534 is not a "
                                       "folder of the user's own "),
                      std::string::npos)
                << result.text;
        }
        if (*c.served == '\0')
        {
            EXPECT_NE(
                result.text.find("The named mutexes of this user cannot be used: /tmp/root/locks is not a "
                                 "folder of the user's own (it belongs to user 0), the user's data folder "
                                 "/nonexistent/.local/share/Korvex cannot hold them (/nonexistent: "
                                 "No such file or directory), and /tmp/korvex-65534 is not a folder of the "
                                 "user's own "),
                std::string::npos)
                << result.text;
        }
        EXPECT_NE(result.text.find(c.why), std::string::npos) << result.text;
    }
}

// A process of an earlier release as the user runs it: holds the name's lock file in its
// folder (made as that release made it, 0700) until its input ends, as flock(1) does.
std::vector<std::string> EarlierReleaseHolding(const std::string& folder, const std::string& name)
{
    const std::string lock = folder + "/" + name + ".lock";
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
            "umask 077 && mkdir -p \"$1\" && exec flock \"$2\" sh -c 'echo held; exec cat'", "sh", folder, lock};
}

// Whether a process of an earlier release would take the name's lock in its folder now.
bool EarlierReleaseTakes(const std::string& folder, const std::string& name)
{
    return KorvexTest::RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                                   "umask 077 && mkdir -p \"$1\" && exec flock -n \"$2\" true", "sh", folder,
                                   folder + "/" + name + ".lock"})
               .exitCode == 0;
}

// A process of this release and one of an earlier release of one user exclude each other for
// every mutex the add-on and the launcher take, whichever starts first: the previous release's
// in the user's session folder ("/run/user/<uid>/Korvex/locks", while that folder is the
// user's own and closed to others) and the releases' before it in "/tmp/korvex-<uid>/locks",
// also where those folders are not there yet when this release's process takes its lock. The
// launcher waits for an earlier release's update as well. Two processes of this release still
// exclude each other.
TEST(NamedMutexUsersFolders, ProcessesOfEarlierReleasesAndThisOneExcludeEachOther)
{
    KORVEX_SKIP_UNLESS_ROOT();
    if (!KorvexTest::HaveProgram("setpriv") || !KorvexTest::HaveProgram("flock"))
        GTEST_SKIP() << "setpriv and flock are missing (scripts/setup installs util-linux)";
    const KorvexTest::ChildResult result = RunInPlacesOfItsOwn(
        Home,
        [&]() -> std::string
        {
            Make(Root, 0, 0755);
            Make(std::string(Root) + "/locks", 0, 0700);
            Make(Home, User, 0755);
            Make("/run/user", 0, 0755);
            Make(Session, User, 0700);
            const Start inSession{User, {{"XDG_RUNTIME_DIR", Session}, {"HOME", Home}}};
            std::string seen;
            for (const char* earlier : {SessionLocks, NoHomeLocks})
                for (const char* name : {"Global_Korvex.Plugin.Install", UpdateMutex, "KXNetworkUseGuard",
                                         "Global_Korvex.Update.Folder"})
                {
                    seen += std::string(earlier) + " " + name + ":";
                    // The earlier release's folder gone (a new session, a cleaned /tmp).
                    fs::remove_all(fs::path(earlier).parent_path());
                    {
                        Holder holder(inSession, name);
                        seen += " this release " + holder.State();
                        seen += std::string(", the earlier one ") +
                                (EarlierReleaseTakes(earlier, name) ? "takes it" : "waits");
                    }
                    seen += std::string(", then ") + (EarlierReleaseTakes(earlier, name) ? "takes it" : "waits");
                    {
                        KorvexTest::BackgroundProcess older(EarlierReleaseHolding(earlier, name), "/tmp/older.txt",
                                                            true);
                        if (!older.WaitForOutput("held"))
                            return "the earlier release did not start: " + older.Output();
                        seen += "; the earlier one holds it, this release " + Outcome(TryInProcess(inSession, name));
                        if (std::string(name) == UpdateMutex)
                            seen += ", launcher " + std::to_string(RunLauncherAs(User, 200));
                        Holder first(inSession, name);
                        seen += ", " + first.State();
                    }
                    // The earlier one's command ends with its input: wait until its lock is gone.
                    while (!EarlierReleaseTakes(earlier, name))
                        ::usleep(10000);
                    Holder first(inSession, name);
                    seen += "; then " + first.State();
                    seen += ", another of this release " + Outcome(TryInProcess(inSession, name)) + "\n";
                }
            return seen;
        });
    KORVEX_EXPECT_RAN(result);
    std::string expected;
    for (const char* earlier : {SessionLocks, NoHomeLocks})
        for (const char* name : {"Global_Korvex.Plugin.Install", UpdateMutex, "KXNetworkUseGuard",
                                 "Global_Korvex.Update.Folder"})
            expected += std::string(earlier) + " " + name +
                        ": this release holds it, the earlier one waits, then takes it; the earlier one holds it, "
                        "this release waits" +
                        (std::string(name) == UpdateMutex
                             ? ", launcher " + std::to_string(LauncherProtocol::UpdateWaitTimedOut)
                             : std::string()) +
                        ", waits; then holds it, another of this release waits\n";
    EXPECT_EQ(expected, result.text);
}

// What the other user does, in a child of their own.
void AsOtherUser(const std::function<void()>& doings)
{
    const KorvexTest::ChildResult done = KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            if (::setgroups(0, nullptr) != 0 || ::setgid(OtherUser) != 0 || ::setuid(OtherUser) != 0)
                return "cannot become the other user";
            doings();
            return "done";
        });
    if (done.text != "done")
        throw std::runtime_error("the other user's doings: " + done.text);
}

// A user without a home whose "/tmp/korvex-<uid>" another user took keeps its locks in
// "/tmp/korvex-<uid>.1"; once that user removed the squat, a process of the user that makes
// "/tmp/korvex-<uid>" takes its locks there and in ".1" alike, so it and one that took its
// lock while the squat stood exclude each other, whichever holds it (the launcher too). A
// process of an earlier release, which made its folders and its lock file as its umask gave
// them (0755, 0644), is kept out there and keeps this release out as well.
TEST(NamedMutexUsersFolders, ASquatRemovedBetweenTwoProcessesSplitsNothing)
{
    KORVEX_SKIP_UNLESS_ROOT();
    if (!KorvexTest::HaveProgram("setpriv") || !KorvexTest::HaveProgram("flock"))
        GTEST_SKIP() << "setpriv and flock are missing (scripts/setup installs util-linux)";
    const KorvexTest::ChildResult result = RunInPlacesOfItsOwn(
        NoHome,
        [&]() -> std::string
        {
            Make(Root, 0, 0755);
            Make(std::string(Root) + "/locks", 0, 0700);
            const Start user{User, {}};
            AsOtherUser([] { fs::create_directory(NoHomeFolder); });
            std::string seen;
            {
                Holder whileSquatted(user, UpdateMutex);
                seen += "while squatted: " + whileSquatted.State();
                seen += std::string(" in ") +
                        (fs::exists(std::string(NoHomeAlternative) + "/" + UpdateMutex + ".lock") ? ".1" : "?");
                AsOtherUser([] { fs::remove(NoHomeFolder); });
                seen += "; squat gone: another " + Outcome(TryInProcess(user, UpdateMutex));
                seen += ", lock file there " + KorvexTest::OwnerAndMode(std::string(NoHomeLocks) + "/" + UpdateMutex + ".lock");
                seen += ", launcher " + std::to_string(RunLauncherAs(User, 200));
            }
            seen += "; released: another " + Outcome(TryInProcess(user, UpdateMutex));
            {
                // Now the other way round: one of both folders holds it, and a process that
                // finds only ".1" (the launcher, opening what is there) waits for it too.
                Holder afterIt(user, UpdateMutex);
                seen += "; after it: " + afterIt.State();
                seen += ", another " + Outcome(TryInProcess(user, UpdateMutex));
                seen += ", launcher " + std::to_string(RunLauncherAs(User, 200));
            }
            // An earlier release's own folders and lock file, as its umask made them.
            fs::remove_all(NoHomeFolder);
            fs::remove_all(std::string(NoHomeFolder) + ".1");
            const std::vector<std::string> earlier = {
                "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                "umask 022 && mkdir -p \"$1\" && exec flock \"$2\" sh -c 'echo held; exec cat'", "sh", NoHomeLocks,
                std::string(NoHomeLocks) + "/" + UpdateMutex + ".lock"};
            {
                KorvexTest::BackgroundProcess older(earlier, "/tmp/older.txt", true);
                if (!older.WaitForOutput("held"))
                    return "the earlier release did not start: " + older.Output();
                seen += "; an earlier release holds it (" +
                        KorvexTest::OwnerAndMode(std::string(NoHomeLocks) + "/" + UpdateMutex + ".lock") + "): this release " +
                        Outcome(TryInProcess(user, UpdateMutex));
            }
            while (!EarlierReleaseTakes(NoHomeLocks, UpdateMutex))
                ::usleep(10000);
            Holder ours(user, UpdateMutex);
            // Once it holds it: the operands of one expression come in no set order.
            const std::string held = ours.State();
            seen += "; this release " + held + ", the earlier one " +
                    (EarlierReleaseTakes(NoHomeLocks, UpdateMutex) ? "takes it" : "waits");
            return seen;
        });
    KORVEX_EXPECT_RAN(result);
    EXPECT_EQ(result.text, "while squatted: holds it in .1; squat gone: another waits, lock file there 65534 600, "
                           "launcher " +
                               std::to_string(LauncherProtocol::UpdateWaitTimedOut) +
                               "; released: another takes it; after it: holds it, another waits, launcher " +
                               std::to_string(LauncherProtocol::UpdateWaitTimedOut) +
                               "; an earlier release holds it (65534 644): this release waits; this release holds "
                               "it, the earlier one waits");
}

// The ordinary layouts keep the user's locks in the user's own folders, made as the add-on
// makes them whatever the umask (0700, lock files 0600), and two processes of the user exclude
// each other: a user with a private group and a home, one whose primary group is shared with a
// home reached through the administrator's link, and one of that group without a home whose
// folder in /tmp an earlier release left open to the group (made the user's alone again).
TEST(NamedMutexUsersFolders, TheOrdinaryLayoutsKeepTheUsersLocksTheirOwn)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    KORVEX_SKIP_UNLESS_ROOT();
    const KorvexTest::TestAccounts accounts =
        KorvexTest::StandardAccounts({{"kxalice", "/tmp/homes/kxalice"}, {"kxcarol", "/tmp/homelink/kxcarol"}});
    struct Case
    {
        const char* user;
        uid_t uid;
        std::string locks; // where the user's locks are
    };
    const Case cases[] = {
        {"kxalice", KorvexTest::Alice, "/tmp/homes/kxalice/.local/share/Korvex/locks"},
        {"kxcarol", KorvexTest::Carol, "/tmp/homelink/kxcarol/.local/share/Korvex/locks"},
        {"kxdave", KorvexTest::Dave, "/tmp/korvex-" + std::to_string(KorvexTest::Dave) + "/locks"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.user);
        const KorvexTest::ChildResult result = RunInPlacesOfItsOwn(
            NoHome,
            [&]() -> std::string
            {
                Make(Root, 0, 0755);
                Make(std::string(Root) + "/locks", 0, 0700);
                Make("/tmp/homes", 0, 0755);
                Make("/tmp/homes/kxalice", KorvexTest::Alice, 0755);
                Make("/tmp/srv", 0, 0755);
                Make("/tmp/srv/home", 0, 0755);
                fs::create_directory_symlink("/tmp/srv/home", "/tmp/homelink");
                Make("/tmp/srv/home/kxcarol", KorvexTest::Carol, 0755);
                // Dave's folder in /tmp as an earlier release left it under umask 002.
                const std::string daves = "/tmp/korvex-" + std::to_string(KorvexTest::Dave);
                Make(daves, KorvexTest::Dave, 0775);
                if (::chown(daves.c_str(), KorvexTest::Dave, KorvexTest::StaffGroup) != 0)
                    return std::string("failed: cannot give the folder its group");
                const auto take = [&](const std::string& held, const std::string& tried)
                {
                    return [&, held, tried]() -> std::string
                    {
                        NamedMutex mutex(UpdateMutex);
                        if (!mutex.Lock(0))
                            return std::string("not taken");
                        KorvexTest::WriteFileBytes(held, "");
                        for (int i = 0; i < 6000 && !fs::exists(tried); ++i)
                            ::usleep(10000);
                        return std::string("held");
                    };
                };
                const auto tryIt = [&](const std::string& held, const std::string& tried)
                {
                    return [&, held, tried]() -> std::string
                    {
                        for (int i = 0; i < 6000 && !fs::exists(held); ++i)
                            ::usleep(10000);
                        NamedMutex mutex(UpdateMutex);
                        const std::string outcome = mutex.Lock(0) ? "takes it" : "waits";
                        KorvexTest::WriteFileBytes(tried, "");
                        return outcome;
                    };
                };
                const std::vector<KorvexTest::ChildResult> both = KorvexTest::RunAsAccounts(
                    accounts, {{c.user, take("/tmp/held", "/tmp/tried")}, {c.user, tryIt("/tmp/held", "/tmp/tried")}},
                    002);
                std::string seen;
                for (const KorvexTest::ChildResult& one : both)
                    seen += one.text + ", ";
                const KorvexTest::ChildResult after = KorvexTest::RunAsAccount(
                    accounts, c.user, 002,
                    []
                    {
                        NamedMutex mutex(UpdateMutex);
                        return std::string(mutex.Lock(0) ? "then takes it" : "then waits");
                    });
                seen += after.text + "; lock file " + KorvexTest::OwnerAndMode(c.locks + "/" + UpdateMutex + ".lock") +
                        ", folders " + KorvexTest::OwnerAndMode(c.locks) + " " + KorvexTest::OwnerAndMode(fs::path(c.locks).parent_path());
                return seen;
            });
        if (result.text.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
            GTEST_SKIP() << result.text;
        KORVEX_EXPECT_RAN(result);
        const std::string uid = std::to_string(c.uid);
        EXPECT_EQ(result.text, "held, waits, then takes it; lock file " + uid + " 600, folders " + uid + " 700 " +
                                   uid + " 700");
    }
}

// A mutex held stays held for every later taker, also when the folder of its lock file changes
// under it: the user's data folder removed, or made open to a group others belong to (which
// leaves the data folder to no lock), while a process holds the mutex. A data folder open only
// to the user's private group (a group of one, named as the user, as under umask 002) is the
// user's own and keeps the locks; one that programs under umask 002 left open to a shared
// group, with the folders above it in the home, is made the user's alone (group write taken
// away) and keeps them too.
TEST(NamedMutexUsersFolders, AMutexHeldStaysHeldWhenItsFolderChanges)
{
    KORVEX_SKIP_UNLESS_ROOT();
    const std::string data = std::string(Home) + "/.local/share/Korvex";
    const struct
    {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"the data folder removed", [&] { fs::remove_all(data); }},
        {"the data folder open to a shared group", [&] { ::chmod(data.c_str(), 0775); }},
    };
    for (const auto& change : changes)
    {
        SCOPED_TRACE(change.what);
        const KorvexTest::ChildResult result = RunInPlacesOfItsOwn(
            Home,
            [&]() -> std::string
            {
                Make(Root, 0, 0755);
                Make(std::string(Root) + "/locks", 0, 0700);
                Make(Home, User, 0755);
                const Start user{User, {}};
                Holder holder(user, UpdateMutex);
                std::string seen = holder.State();
                change.change();
                seen += ", then another " + Outcome(TryInProcess(user, UpdateMutex));
                holder.Release();
                seen += ", released: " + Outcome(TryInProcess(user, UpdateMutex));
                return seen;
            });
        KORVEX_EXPECT_RAN(result);
        EXPECT_EQ("holds it, then another waits, released: takes it", result.text);
    }

    SCOPED_TRACE("a data folder open to the user's private group");
    const KorvexTest::ChildResult result = RunInPlacesOfItsOwn(
        Home,
        [&]() -> std::string
        {
            Make(Root, 0, 0755);
            Make(std::string(Root) + "/locks", 0, 0700);
            Make(Home, User, 0755);
            // nobody's own group becomes a group of one named as the user (no other member,
            // nobody else's primary group).
            constexpr gid_t Private = 65530;
            std::string passwd = KorvexTest::ReadFileBytes("/etc/passwd");
            const std::string entry = ":65534:65534:";
            passwd.replace(passwd.find(entry), entry.size(), ":65534:" + std::to_string(Private) + ":");
            KorvexTest::WriteFileBytes("/run/passwd2", passwd);
            KorvexTest::WriteFileBytes("/run/group", KorvexTest::ReadFileBytes("/etc/group") + "nobody:x:" +
                                                         std::to_string(Private) + ":\n");
            if (::mount("/run/passwd2", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
                ::mount("/run/group", "/etc/group", nullptr, MS_BIND, nullptr) != 0)
                return Unavailable + std::string("no group database of its own: ") + std::strerror(errno);
            const auto groupOpen = [&](gid_t group)
            {
                fs::create_directories(data);
                for (const std::string& folder : {std::string(Home) + "/.local", std::string(Home) + "/.local/share", data})
                    if (::chown(folder.c_str(), User, group) != 0 || ::chmod(folder.c_str(), 0775) != 0)
                        throw std::runtime_error("cannot prepare " + folder);
            };
            std::string seen;
            for (const gid_t group : {Private, gid_t{65534}})
            {
                fs::remove_all(std::string(Home) + "/.local");
                fs::remove_all("/tmp/korvex-65534");
                groupOpen(group);
                const std::string tried = TryInProcess({User, {}}, UpdateMutex);
                seen += std::to_string(group) + ": " + Outcome(tried) + ", in the data folder " +
                        KorvexTest::OwnerAndMode(data + "/locks/" + UpdateMutex + ".lock") + " (" +
                        KorvexTest::OwnerAndMode(std::string(Home) + "/.local") + ", " + KorvexTest::OwnerAndMode(data) + ")" +
                        (tried.find("The named mutexes of this user are in " + data + "/locks: ") != std::string::npos
                             ? ", logged"
                             : ", not logged") +
                        "; ";
            }
            return seen;
        });
    KORVEX_EXPECT_RAN(result);
    EXPECT_EQ("65530: takes it, in the data folder 65534 600 (65534 775, 65534 775), logged; "
              "65534: takes it, in the data folder 65534 600 (65534 755, 65534 755), logged; ",
              result.text);
}

// The administrator's locks are the administrator's, whatever the environment it was started
// with (the user's HOME and session folder, a session of its own, or none): in the root's
// "locks" when that is the administrator's, else in the data folder in the administrator's
// own home (never the HOME it was given): when the root lies below a plain file, or when
// another user made "locks" first in a root every user may write and holds a lock file there.
// Two of its processes, one in a session of its own and one after that session ended,
// exclude each other; it makes nothing in the user's places or in the other user's folder,
// and the user is served by the user's own lock meanwhile.
TEST(NamedMutexUsersFolders, TheAdministratorsLocksAreItsOwnWhateverItsEnvironment)
{
    KORVEX_SKIP_UNLESS_ROOT();
    struct Case
    {
        const char* what;
        const char* root;
        std::function<void()> prepare;
        const char* locks; // where the administrator's locks are
        const char* why;   // in the log
    };
    const Case cases[] = {
        {"the administrator's root", Root,
         []
         {
             Make(Root, 0, 0755);
             Make(std::string(Root) + "/locks", 0, 0700);
         },
         "/tmp/root/locks", ""},
        {"a root below a plain file", "/tmp/file/root", [] { KorvexTest::WriteFileBytes("/tmp/file", "x"); },
         RootsHomeLocks, ": /tmp/file/root/locks is not a folder of the user's own (/tmp/file: Not a directory)"},
        {"another user's locks folder in a root every user may write", Root,
         []
         {
             Make(Root, 0, 01777);
             Make(std::string(Root) + "/locks", User, 0755);
         },
         RootsHomeLocks, ": /tmp/root/locks is not a folder of the user's own (it belongs to user 65534)"},
    };
    const Start asTheUserSees{0, {{"XDG_RUNTIME_DIR", Session}, {"HOME", Home}}};
    const Start bare{0, {{"XDG_RUNTIME_DIR", ""}, {"HOME", ""}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const KorvexTest::ChildResult result = RunInPlacesOfItsOwn(
            Home,
            [&]() -> std::string
            {
                Make(Home, User, 0755);
                Make("/run/user", 0, 0755);
                Make(Session, User, 0700);
                Make(RootsHome, 0, 0700);
                c.prepare();
                CUtils::SetSystemProgramDataPath(W(c.root));
                // The other user's own lock, held, where the root's locks folder is theirs.
                Holder users(Start{User, {}}, UpdateMutex);
                std::string seen = "user: " + users.State();
                // One of its processes in a session of its own, another after that session ended.
                Make("/run/user/0", 0, 0700);
                Holder administrators(asTheUserSees, UpdateMutex);
                seen += ", administrator: " + administrators.State();
                fs::remove_all("/run/user/0");
                const std::string another = TryInProcess(bare, UpdateMutex);
                seen += ", another of its processes: " + Outcome(another);
                seen += ", lock file: " + KorvexTest::OwnerAndMode(std::string(c.locks) + "/" + UpdateMutex + ".lock");
                if (*c.why != '\0' && another.find("The named mutexes of this user are in " +
                                                   std::string(c.locks) + c.why) == std::string::npos)
                    seen += ", log: " + another.substr(another.find('|') + 1);
                std::vector<std::string> usersPlaces = {Home, Session};
                if (std::string(c.locks) == RootsHomeLocks && fs::is_directory("/tmp/root/locks"))
                    usersPlaces.push_back("/tmp/root/locks");
                for (const std::string& users : usersPlaces)
                    for (const auto& entry : fs::recursive_directory_iterator(users))
                        if (KorvexTest::OwnerAndMode(entry.path().string()).compare(0, 2, "0 ") == 0)
                            seen += ", made in the user's " + entry.path().string();
                seen += ", folders: " + KorvexTest::OwnerAndMode(fs::path(c.locks).parent_path().string());
                return seen;
            });
        KORVEX_EXPECT_RAN(result);
        EXPECT_EQ(result.text,
                  std::string("user: holds it, administrator: holds it, another of its processes: waits, "
                              "lock file: 0 600, folders: 0 ") +
                      (std::string(c.locks) == RootsHomeLocks ? "700" : "755"));
    }
}
} // namespace
