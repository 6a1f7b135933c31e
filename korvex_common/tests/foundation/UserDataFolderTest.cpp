// The user's data folder as users meet it, each case run as its user (TestAccounts): the
// ordinary layouts serve, and what the user stores there is read back by the next start;
// another user's folder, file or link at any step of the way is refused, nothing of it read
// and nothing written outside, and the user's data go to the fallback; what the previous
// release kept is carried over, once.
#include "UserDataFolder.h"
#include "CUtils.h"
#include "Config.h"
#include "Network/CookiesManager.h"
#include "platform/FileReplacement.h"

#include "BackgroundProcess.h"
#include "TestAccounts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using KorvexTest::Alice;
using KorvexTest::Bob;
using KorvexTest::Carol;
using KorvexTest::N;
using KorvexTest::ProjectGroup;
using KorvexTest::ReadFileBytes;
using KorvexTest::StaffGroup;
using KorvexTest::W;
using KorvexTest::WriteFileBytes;

// A user of this test's own besides the standard ones, for the cases of a user without a home
// to write in: its temporary folder ("/tmp/korvex-<uid>") is this test's alone, taken in turn
// by the test programs of the machine and removed before and after each case (ErinsTurn).
constexpr uid_t Erin = 61105;
constexpr const char* ErinsTemporaryFolder = "/tmp/korvex-61105";

class ErinsTurn
{
public:
    ErinsTurn() : m_turn("korvex-user-data-folder-61105") { Clean(); }
    ~ErinsTurn() { Clean(); }

private:
    static void Clean()
    {
        std::error_code error;
        fs::remove_all(ErinsTemporaryFolder, error);
    }
    KorvexTest::MachineTurn m_turn;
};

// Settings another user would choose for the user: a proxy of that user's.
constexpr const char* PlantedSettings = "[Zentrak]\nproxy=127.0.0.1:9\n";

void File(const std::string& path, const std::string& text, uid_t owner, mode_t mode)
{
    WriteFileBytes(path, text);
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

// Every entry under the folder with its owner, mode and (for a file) bytes, links as links.
std::string Tree(const std::string& folder)
{
    std::string text;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder)))
        return "none";
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        const std::string path = it->path().string();
        text += path.substr(folder.size()) + " " + KorvexTest::OwnerAndMode(path);
        if (it->is_symlink())
            text += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            text += " [" + ReadFileBytes(path) + "]";
        text += "\n";
    }
    return text;
}

// The machine of one case: the test's folder (root's, open to enter); the machine-wide root
// "root" in it (root's, 0755) with the product folder "Korvex" (root's, 01777, as an installer
// leaves it where several users run the add-on); the library in "Tools"; a home for each user
// in "home" (the user's, 0755); Erin has none.
struct Machine
{
    KorvexTest::TempDir dir;
    std::string top = dir.Path();
    std::string root = top + "/root";
    std::string product = root + "/Korvex";
    std::string library = top + "/Tools/lib.so";
    std::string homes = top + "/home";
    std::string module;
    std::map<std::string, std::string> homeOf{{"kxalice", homes + "/kxalice"},
                                              {"kxbob", homes + "/kxbob"},
                                              {"kxcarol", homes + "/kxcarol"},
                                              {"kxdave", homes + "/kxdave"},
                                              {"kxerin", "/nonexistent"}};

    Machine()
    {
        EXPECT_EQ(0, ::chmod(top.c_str(), 0755));
        KorvexTest::PlantFolder(root, 0, 0, 0755);
        KorvexTest::PlantFolder(product, 0, 0, 01777);
        KorvexTest::PlantFolder(top + "/Tools", 0, 0, 0755);
        KorvexTest::PlantFolder(homes, 0, 0, 0755);
        for (const auto& [name, uid] : std::vector<std::pair<std::string, uid_t>>{
                 {"kxalice", Alice}, {"kxbob", Bob}, {"kxcarol", Carol}, {"kxdave", KorvexTest::Dave}})
            KorvexTest::PlantFolder(homes + "/" + name, uid,
                                    uid == Carol || uid == KorvexTest::Dave ? StaffGroup : uid, 0755);
        module = KorvexTest::RunInChildProcess(
                     [&]
                     {
                         CUtils::SetModuleFilePath(W(library));
                         return N(CUtils::GetModuleId(false));
                     })
                     .text;
    }

    std::string Module() const { return product + "/" + module; }
    std::string Named(const std::string& user) const { return Module() + "/" + user; }
    std::string HomeData(const std::string& user) const
    {
        return homeOf.at(user) + "/.local/share/Korvex/" + module;
    }
    KorvexTest::TestAccounts Accounts() const
    {
        KorvexTest::TestAccounts accounts =
            KorvexTest::StandardAccounts({homeOf.begin(), std::next(homeOf.begin(), 4)});
        accounts.users.push_back({"kxerin", Erin, Erin, homeOf.at("kxerin")});
        accounts.groups.push_back({"kxerin", Erin, {}});
        return accounts;
    }
    void Enter() const
    {
        CUtils::SetSystemProgramDataPath(W(root));
        CUtils::SetModuleFilePath(W(library));
    }
};

// What one start of the add-on as the user saw: the user's data folder, the settings it read
// (lang, proxy), the cookie a page's site would be sent, and what the choice told the user.
struct Seen
{
    std::string raw;
    std::string folder, lang, proxy, cookie, notices;
};

Seen Parse(const std::string& text)
{
    Seen seen;
    seen.raw = text;
    std::vector<std::string> parts;
    size_t start = 0;
    for (int i = 0; i < 4; ++i)
    {
        const size_t bar = text.find('|', start);
        if (bar == std::string::npos)
            return seen;
        parts.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    seen.folder = parts[0];
    seen.lang = parts[1];
    seen.proxy = parts[2];
    seen.cookie = parts[3];
    seen.notices = text.substr(start);
    return seen;
}

// The body of one start: stores lang=cs and the cookie kept=1 when told to.
std::string StartBody(const Machine& machine, bool store)
{
    machine.Enter();
    Config_Default::Initialize(L"");
    if (store)
    {
        Config config;
        config().SetProperty(std::string("lang"), std::string("cs"));
        CookiesManager jar;
        jar.SetCookie("a.test", "kept=1");
    }
    Config config;
    CookiesManager jar;
    std::string notices;
    for (const std::string& notice : Config::GetUserDataDirNotices())
        notices += notice + "\n";
    return N(Config::GetUserDataDir()) + "|" + N(config().GetProperty(std::string("lang"))) + "|" +
           N(config().GetProperty(std::string("proxy"))) + "|" + jar.GenerateCookiesHeaderForHost("a.test") +
           "|" + notices;
}

KorvexTest::ChildResult Start(const Machine& machine, const std::string& user, mode_t umask, bool store,
                              bool container = false)
{
    const auto body = [&] { return StartBody(machine, store); };
    return container ? KorvexTest::RunAsAccountInContainer(machine.Accounts(), user, umask, body)
                     : KorvexTest::RunAsAccount(machine.Accounts(), user, umask, body);
}

// Skips the test where the accounts of its machine cannot be had (no root, no mount namespace).
#define KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS()                                                                \
    do                                                                                                       \
    {                                                                                                        \
        KORVEX_SKIP_WITHOUT_ACCOUNTS();                                                                      \
        Machine probe;                                                                                       \
        const auto accounts = KorvexTest::RunAsAccount(probe.Accounts(), "kxalice", 022, [] { return "ok"; }); \
        KORVEX_SKIP_UNLESS_ACCOUNTS(accounts);                                                               \
    } while (false)

enum class Where
{
    Named,     // the folder named after the module and the user in the product folder
    Home,      // the module's folder in the home's data folder
    Temporary, // the module's folder in the user's temporary folder
    Given,     // the folder the case gives
};

std::string Expected(const Machine& machine, const std::string& user, Where where, const std::string& given)
{
    switch (where)
    {
    case Where::Named:
        return machine.Named(user);
    case Where::Home:
        return machine.HomeData(user);
    case Where::Temporary:
        return std::string(ErinsTemporaryFolder) + "/Korvex/" + machine.module;
    case Where::Given:
        break;
    }
    return given;
}

// Every ordinary layout serves: the user's settings and cookies are stored, and the next start
// reads them back, in the folder the rule gives (the folders the add-on made have its modes
// whatever the umask, the user's own 0700). Where the named folder does not serve, the log says
// why and where the data went instead, never a folder that is not used.
TEST(UserDataFolder, EveryOrdinaryLayoutServesAndTheNextStartReadsItBack)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    struct Case
    {
        const char* name;
        const char* user;
        mode_t umask;
        std::function<void(Machine&)> lay;
        Where where;
        std::string given = {}; // Where::Given: the folder, relative to the test's folder
        std::string proxy = {}; // what the first start reads (settings carried over)
        bool container = false; // run as a rootless container runs the user
    };
    const Case cases[] = {
        {"a private group, umask 002", "kxalice", 002, [](Machine&) {}, Where::Named},
        {"a shared primary group, umask 002", "kxcarol", 002, [](Machine&) {}, Where::Named},
        {"the module's folder 2775 root:group", "kxalice", 002,
         [](Machine& m) { KorvexTest::PlantFolder(m.Module(), 0, ProjectGroup, 02775); }, Where::Home},
        {"the module's folder 1777", "kxalice", 022,
         [](Machine& m) { KorvexTest::PlantFolder(m.Module(), 0, 0, 01777); }, Where::Named},
        {"the earlier release's folder and settings open to the user's group",
         "kxcarol",
         002,
         [](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 01777);
             KorvexTest::PlantFolder(m.Named("kxcarol"), Carol, StaffGroup, 0775);
             File(m.Named("kxcarol") + "/config.ini", "[Zentrak]\nproxy=direct\n", Carol, 0664);
             ASSERT_EQ(0, ::chown((m.Named("kxcarol") + "/config.ini").c_str(), Carol, StaffGroup));
         },
         Where::Named,
         {},
         "direct"},
        {"the module's folder 0777", "kxcarol", 002,
         [](Machine& m) { KorvexTest::PlantFolder(m.Module(), 0, 0, 0777); }, Where::Home},
        {"the module's folder made 0755 by root", "kxalice", 022,
         [](Machine& m) { KorvexTest::PlantFolder(m.Module(), 0, 0, 0755); }, Where::Home},
        {"a per-user folder made by root with settings in it",
         "kxalice",
         022,
         [](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 01777);
             KorvexTest::PlantFolder(m.Named("kxalice"), 0, 0, 0755);
             File(m.Named("kxalice") + "/config.ini", "[Zentrak]\nproxy=direct\n", 0, 0644);
         },
         Where::Home,
         {},
         "direct"},
        {"the user's own link to a folder of theirs", "kxalice", 022,
         [](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 01777);
             KorvexTest::PlantFolder(m.top + "/moved", Alice, Alice, 0700);
             KorvexTest::PlantLink(m.Named("kxalice"), m.top + "/moved", Alice);
         },
         Where::Given, "/moved"},
        {"a home reached through a link root made", "kxcarol", 002,
         [](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 0755);
             KorvexTest::PlantFolder(m.top + "/srv", 0, 0, 0755);
             fs::rename(m.homes, m.top + "/srv/home");
             KorvexTest::PlantLink(m.homes, "srv/home", 0);
         },
         Where::Given, "/srv/home/kxcarol/.local/share/Korvex/@"},
        {"an earlier program's shared-group folders in the home, umask 002", "kxcarol", 002,
         [](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 0755);
             KorvexTest::PlantFolder(m.homeOf["kxcarol"] + "/.local", Carol, StaffGroup, 0775);
             KorvexTest::PlantFolder(m.homeOf["kxcarol"] + "/.local/share", Carol, StaffGroup, 0775);
             KorvexTest::PlantFolder(m.homeOf["kxcarol"] + "/.local/share/Korvex", Carol, StaffGroup, 0775);
         },
         Where::Home},
        {"a home in a rootless container, the folder of the homes unmapped",
         "kxalice",
         022,
         [](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 0755);
             ASSERT_EQ(0, ::chown(m.homes.c_str(), 61999, 61999));
         },
         Where::Home,
         {},
         {},
         true},
        {"a home 0775 with a shared group, umask 002", "kxcarol", 002,
         [](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 0755);
             ASSERT_EQ(0, ::chmod(m.homeOf["kxcarol"].c_str(), 0775));
         },
         Where::Home},
        {"no home", "kxerin", 002, [](Machine& m) { KorvexTest::PlantFolder(m.Module(), 0, 0, 0755); },
         Where::Temporary},
        {"a home the user may not write", "kxerin", 022,
         [](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 0755);
             KorvexTest::PlantFolder(m.homes + "/kxerin", 0, 0, 0755);
             m.homeOf["kxerin"] = m.homes + "/kxerin";
         },
         Where::Temporary},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ErinsTurn> turn;
        if (std::string(c.user) == "kxerin")
            turn = std::make_unique<ErinsTurn>();
        Machine machine;
        c.lay(machine);
        std::string given = machine.top + c.given;
        const size_t at = given.find('@');
        if (at != std::string::npos)
            given.replace(at, 1, machine.module);
        const std::string expected = Expected(machine, c.user, c.where, given);
        const auto first = Start(machine, c.user, c.umask, true, c.container);
        ASSERT_TRUE(first.exited) << first.text;
        const Seen stored = Parse(first.text);
        EXPECT_EQ(stored.folder, expected + "/") << stored.raw;
        EXPECT_EQ(stored.lang, "cs") << stored.raw;
        EXPECT_EQ(stored.proxy, c.proxy) << stored.raw;
        EXPECT_EQ(stored.cookie, "Cookie: kept=1") << stored.raw;
        const std::string named = machine.Named(c.user);
        if (c.where == Where::Named || (c.where == Where::Given && c.given == "/moved"))
        {
            EXPECT_EQ(stored.notices.find("is not used"), std::string::npos) << stored.notices;
        }
        else
        {
            EXPECT_NE(stored.notices.find("The user's data folder " + named + "/ is not used ("),
                      std::string::npos)
                << stored.notices;
            EXPECT_NE(stored.notices.find("the user's data are kept in " + expected + "/"), std::string::npos)
                << stored.notices;
        }
        EXPECT_EQ(stored.notices.find("/nonexistent"), std::string::npos) << stored.notices;
        EXPECT_EQ(stored.notices.find("does not outlive the machine's start") != std::string::npos,
                  c.where == Where::Temporary)
            << stored.notices;
        const uid_t uid = std::string(c.user) == "kxalice"   ? Alice
                          : std::string(c.user) == "kxcarol" ? Carol
                                                             : Erin;
        EXPECT_EQ(KorvexTest::OwnerAndMode(expected), std::to_string(uid) + " 700");
        // The settings written are the user's alone, whatever the file they replaced let others do.
        EXPECT_EQ(KorvexTest::OwnerAndMode(expected + "/config.ini"), std::to_string(uid) + " 600");
        if (c.where == Where::Named && c.given.empty())
        {
            EXPECT_EQ(KorvexTest::OwnerAndMode(machine.Module())
                          .substr(KorvexTest::OwnerAndMode(machine.Module()).size() - 4),
                      "1777");
        }

        const Seen again = Parse(Start(machine, c.user, c.umask, false, c.container).text);
        EXPECT_EQ(again.folder, expected + "/") << again.raw;
        EXPECT_EQ(again.lang, "cs") << again.raw;
        EXPECT_EQ(again.cookie, "Cookie: kept=1") << again.raw;
    }
}

// Another user's folder, file or link at any step of the way to the named folder ("Korvex",
// the module's folder, the user's) is never used: nothing of it is read (a proxy planted there
// chooses nothing), nothing is written in or through it, the refusal is logged with the
// folder and why, and the user's data go to the home's data folder, kept from one start to the
// next.
TEST(UserDataFolder, AnotherUsersStepAnywhereOnTheWayIsNeverUsed)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    // Bob's own place, holding what he would have Alice read: a module folder with her folder
    // in it, with his settings.
    const auto plantedPlace = [](Machine& m, const std::string& at)
    {
        KorvexTest::PlantFolder(at, Bob, Bob, 0777);
        KorvexTest::PlantFolder(at + "/" + m.module, Bob, Bob, 0777);
        KorvexTest::PlantFolder(at + "/" + m.module + "/kxalice", Bob, Bob, 0777);
        File(at + "/" + m.module + "/kxalice/config.ini", PlantedSettings, Bob, 0666);
    };
    const auto bobsProduct = [](Machine& m)
    {
        ASSERT_EQ(0, ::chmod(m.root.c_str(), 01777));
        ASSERT_EQ(0, ::rmdir(m.product.c_str()));
    };
    struct Case
    {
        const char* name;
        std::function<void(Machine&)> lay;
    };
    const Case cases[] = {
        {"Korvex another user's folder",
         [&](Machine& m)
         {
             bobsProduct(m);
             plantedPlace(m, m.product);
         }},
        {"Korvex another user's link",
         [&](Machine& m)
         {
             bobsProduct(m);
             plantedPlace(m, m.top + "/bobs");
             KorvexTest::PlantLink(m.product, m.top + "/bobs", Bob);
         }},
        {"Korvex another user's file",
         [&](Machine& m)
         {
             bobsProduct(m);
             File(m.product, PlantedSettings, Bob, 0666);
         }},
        {"the module's folder another user's",
         [&](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), Bob, Bob, 0777);
             KorvexTest::PlantFolder(m.Named("kxalice"), Bob, Bob, 0777);
             File(m.Named("kxalice") + "/config.ini", PlantedSettings, Bob, 0666);
         }},
        {"the module's folder another user's link to the homes",
         [&](Machine& m) { KorvexTest::PlantLink(m.Module(), m.homes, Bob); }},
        {"the module's folder another user's link to a folder of theirs",
         [&](Machine& m)
         {
             KorvexTest::PlantFolder(m.top + "/bobs", Bob, Bob, 0777);
             KorvexTest::PlantFolder(m.top + "/bobs/kxalice", Bob, Bob, 0777);
             File(m.top + "/bobs/kxalice/config.ini", PlantedSettings, Bob, 0666);
             KorvexTest::PlantLink(m.Module(), m.top + "/bobs", Bob);
         }},
        {"the module's folder another user's file", [&](Machine& m) { File(m.Module(), "", Bob, 0666); }},
        {"the user's folder another user's",
         [&](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 01777);
             KorvexTest::PlantFolder(m.Named("kxalice"), Bob, Bob, 0777);
             File(m.Named("kxalice") + "/config.ini", PlantedSettings, Bob, 0666);
         }},
        {"the user's folder another user's link",
         [&](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 01777);
             KorvexTest::PlantFolder(m.top + "/bobs", Bob, Bob, 0777);
             File(m.top + "/bobs/config.ini", PlantedSettings, Bob, 0666);
             KorvexTest::PlantLink(m.Named("kxalice"), m.top + "/bobs", Bob);
         }},
        {"the user's folder another user's file",
         [&](Machine& m)
         {
             KorvexTest::PlantFolder(m.Module(), 0, 0, 01777);
             File(m.Named("kxalice"), PlantedSettings, Bob, 0666);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Machine machine;
        c.lay(machine);
        const std::string outside = Tree(machine.root) + Tree(machine.top + "/bobs");
        const std::string othersHomes = Tree(machine.homeOf["kxbob"]);
        const auto first = Start(machine, "kxalice", 022, true);
        ASSERT_TRUE(first.exited) << first.text;
        const Seen stored = Parse(first.text);
        EXPECT_EQ(stored.folder, machine.HomeData("kxalice") + "/") << stored.raw;
        EXPECT_EQ(stored.proxy, "") << stored.raw;
        EXPECT_EQ(stored.lang, "cs") << stored.raw;
        EXPECT_NE(
            stored.notices.find("The user's data folder " + machine.Named("kxalice") + "/ is not used ("),
            std::string::npos)
            << stored.notices;
        // Nothing was written in another user's place, nor through it, nor taken from it.
        EXPECT_EQ(Tree(machine.root) + Tree(machine.top + "/bobs"), outside);
        EXPECT_EQ(Tree(machine.homeOf["kxbob"]), othersHomes);
        EXPECT_EQ(KorvexTest::OwnerAndMode(machine.HomeData("kxalice")), std::to_string(Alice) + " 700");
        const Seen again = Parse(Start(machine, "kxalice", 022, false).text);
        EXPECT_EQ(again.folder, machine.HomeData("kxalice") + "/") << again.raw;
        EXPECT_EQ(again.lang, "cs") << again.raw;
        EXPECT_EQ(again.cookie, "Cookie: kept=1") << again.raw;
        EXPECT_EQ(again.proxy, "") << again.raw;
    }
}

// The previous release's data folder (the fixture) laid out at the folder given, as that
// release left it: the user's, folders 0755, files 0644.
void LayEarlierData(const std::string& folder, uid_t owner, gid_t group)
{
    const std::string fixture = KorvexTest::DataFile("earlier/data_folder_of_the_previous_release");
    fs::create_directories(folder);
    fs::copy(fixture, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_EQ(0, ::chown(folder.c_str(), owner, group));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
    for (const auto& entry : fs::recursive_directory_iterator(folder))
    {
        const std::string path = entry.path().string();
        ASSERT_EQ(0, ::chown(path.c_str(), owner, group));
        ASSERT_EQ(0, ::chmod(path.c_str(), entry.is_directory() ? 0755 : 0644));
    }
}

// The user's data-protection key of the previous release, where it kept it: in the home.
void LayEarlierKey(const Machine& machine, const std::string& user, uid_t owner, gid_t group)
{
    const std::string home = machine.homeOf.at(user);
    std::string folder = home;
    for (const char* step : {"/.local", "/share", "/Korvex"})
    {
        folder += step;
        if (!fs::exists(folder))
            KorvexTest::PlantFolder(folder, owner, group, 0700);
    }
    fs::copy_file(KorvexTest::DataFile("earlier/users_key_of_the_previous_release/dataprotection.key"),
                  folder + "/dataprotection.key");
    ASSERT_EQ(0, ::chown((folder + "/dataprotection.key").c_str(), owner, group));
    ASSERT_EQ(0, ::chmod((folder + "/dataprotection.key").c_str(), 0600));
}

std::string Sqlite(const std::string& database, const std::string& statement)
{
    return KorvexTest::RunCommand({"sqlite3", database, statement}).output;
}

// "1" for each write reported done, "0" for each refused.
std::string Done(std::initializer_list<bool> writes)
{
    std::string text;
    for (const bool done : writes)
        text += done ? "1" : "0";
    return text;
}

// The previous release's host, as its writers write (the same files and the same writers'
// turns): a setting of its settings file, a page's file, a page's stored value. Each answers
// whether the write was reported done.
struct PreviousRelease
{
    std::string folder;

    explicit PreviousRelease(std::string where) : folder(std::move(where))
    {
        Config_Default::Initialize(W(folder + "/config.ini"));
    }
    bool Set(const std::string& key, const std::string& value) const
    {
        Config config;
        return config().SetProperty(key, value);
    }
    bool Store(const std::string& page, const std::string& bytes) const
    {
        ::mkdir((folder + "/Korvex Tools").c_str(), 0700);
        return FileSystem::ReplaceFile(folder + "/Korvex Tools/" + page, bytes, FileSystem::NewFile::UsersData) == 0;
    }
    bool Keep(const std::string& name, const std::string& value) const
    {
        sqlite3* db = nullptr;
        bool kept = sqlite3_open((folder + "/persistent_storage").c_str(), &db) == SQLITE_OK;
        sqlite3_busy_timeout(db, 5000);
        kept = kept &&
               sqlite3_exec(db,
                            "CREATE TABLE IF NOT EXISTS encrypted_storage (name TEXT NOT NULL UNIQUE PRIMARY KEY,value "
                            "BLOB NOT NULL,created DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', "
                            "'localtime')),modified DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', "
                            "'localtime')),last_accessed DATETIME NULL);",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_stmt* upsert = nullptr;
        kept = kept &&
               sqlite3_prepare_v2(db,
                                  "INSERT INTO encrypted_storage (name, value) VALUES(?1, ?2) ON CONFLICT(name) DO "
                                  "UPDATE SET value = excluded.value, modified = (strftime('%Y-%m-%d %H:%M:%f', "
                                  "'now', 'localtime'));",
                                  -1, &upsert, nullptr) == SQLITE_OK;
        if (kept)
        {
            sqlite3_bind_text(upsert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(upsert, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            kept = sqlite3_step(upsert) == SQLITE_DONE;
        }
        sqlite3_finalize(upsert);
        sqlite3_close(db);
        return kept;
    }
};

// What the previous release kept for the user is found by this one wherever the rule now puts
// the user's data: the previous release's folder under the product folder as the administrator
// restored it (root's, 0755, read as the user's but no folder to keep the user's data in), so
// that the home serves now; and the home's folder the last round fell back to, where the named
// folder serves now. Settings (the folder's own kept where it has them), the page's files, the
// cookies (read by the jar and by sqlite3) and the browser's stored values (unsealed with the
// user's key) are copied, never moved: the earlier folder stays as it was, and the log says
// that a host of that release still running keeps writing it. Copied once: what the user
// removes afterwards stays removed, also where the carry was marked before carries kept a
// record; what the earlier folder changes later is taken.
TEST(UserDataFolder, WhatThePreviousReleaseKeptIsCarriedOverOnce)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("sqlite3"))
        GTEST_SKIP() << "sqlite3 is missing (scripts/setup installs it)";
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    for (const bool fromNamed : {true, false})
    {
        SCOPED_TRACE(fromNamed ? "from the named folder into the home"
                               : "from the home into the named folder");
        Machine machine;
        std::string earlier, now;
        if (fromNamed)
        {
            KorvexTest::PlantFolder(machine.Module(), 0, 0, 0755);
            earlier = machine.Named("kxalice");
            now = machine.HomeData("kxalice");
        }
        else
        {
            earlier = machine.HomeData("kxalice");
            now = machine.Named("kxalice");
        }
        LayEarlierKey(machine, "kxalice", Alice, Alice);
        LayEarlierData(earlier, fromNamed ? 0 : Alice, fromNamed ? 0 : Alice);
        const std::string before = Tree(earlier);
        const auto first = KorvexTest::RunAsAccount(
            machine.Accounts(), "kxalice", 002,
            [&]
            {
                const std::string seen = StartBody(machine, false);
                Config config;
                std::string stored;
                const std::string sealed =
                    Sqlite(now + "/persistent_storage",
                           "select hex(value) from encrypted_storage where name='earlier'");
                std::string bytes;
                for (size_t i = 0; i + 1 < sealed.size(); i += 2)
                    bytes += static_cast<char>(std::stoi(sealed.substr(i, 2), nullptr, 16));
                if (!CUtils::OSDecryptString(bytes, stored, ""))
                    stored = "sealed value not read";
                return seen + "\n" + N(config().GetProperty(std::string("keptkey"))) + "|" + stored;
            });
        ASSERT_TRUE(first.exited) << first.text;
        const Seen seen = Parse(first.text);
        EXPECT_EQ(seen.folder, now + "/") << seen.raw;
        EXPECT_EQ(seen.lang, "de") << seen.raw;
        EXPECT_EQ(seen.proxy, "direct") << seen.raw;
        EXPECT_EQ(seen.cookie, "Cookie: session=earlier") << seen.raw;
        EXPECT_NE(seen.notices.find("What an earlier release kept for the user in " + earlier +
                                    "/ was copied into " + now + "/"),
                  std::string::npos)
            << seen.notices;
        EXPECT_NE(
            seen.notices.find("a host of the earlier release still running keeps writing " + earlier + "/"),
            std::string::npos)
            << seen.notices;
        EXPECT_EQ(seen.notices.find("Not carried over"), std::string::npos) << seen.notices;
        EXPECT_NE(first.text.find("\nearlier|\"a value the page stored\""), std::string::npos) << first.text;
        EXPECT_EQ(ReadFileBytes(now + "/Korvex Tools/notes.json"),
                  R"({"note":"stored by a page of the previous release"})");
        EXPECT_EQ(Sqlite(now + "/87.1.14+ga29e9a3+chromium-87.0.4280.141/cookies/Cookies",
                         "select host_key, name from cookies"),
                  "a.test|session\n");
        EXPECT_EQ(Sqlite(now + "/Korvec.db", "select value from definitions where name='kept'"),
                  "by the host of the previous release\n");
        EXPECT_EQ(Sqlite(now + "/persistent_storage", "pragma integrity_check"), "ok\n");
        // Copied, never moved; the user's alone where it is now.
        EXPECT_EQ(Tree(earlier), before);
        EXPECT_EQ(KorvexTest::OwnerAndMode(now + "/config.ini"), std::to_string(Alice) + " 600");
        EXPECT_EQ(KorvexTest::OwnerAndMode(now + "/Korvex Tools"), std::to_string(Alice) + " 700");
        EXPECT_EQ(KorvexTest::OwnerAndMode(now + "/Korvex Tools/notes.json"), std::to_string(Alice) + " 600");

        // What the user removes since stays removed.
        const auto removed = KorvexTest::RunAsAccount(
            machine.Accounts(), "kxalice", 002,
            [&]
            {
                machine.Enter();
                Config_Default::Initialize(L"");
                Config config;
                config().SetPropertyToDefault(std::string("proxy"));
                return std::to_string(::unlink((now + "/Korvex Tools/notes.json").c_str()));
            });
        EXPECT_EQ(removed.text, "0");
        const Seen later = Parse(Start(machine, "kxalice", 002, false).text);
        EXPECT_EQ(later.folder, now + "/") << later.raw;
        EXPECT_EQ(later.proxy, "") << later.raw;
        EXPECT_EQ(later.lang, "de") << later.raw;
        EXPECT_FALSE(fs::exists(now + "/Korvex Tools/notes.json"));
        EXPECT_EQ(later.notices.find("was copied into"), std::string::npos) << later.notices;

        // Marked carried before carries kept a record (the mark alone): what the earlier folder
        // holds counts as carried as it stands, and only what changes there later is taken.
        ASSERT_TRUE(fs::remove(now + "/.kx-carry"));
        const Seen marked = Parse(Start(machine, "kxalice", 002, false).text);
        EXPECT_EQ(marked.proxy, "") << marked.raw;
        EXPECT_FALSE(fs::exists(now + "/Korvex Tools/notes.json"));
        EXPECT_EQ(marked.notices.find("was copied into"), std::string::npos) << marked.notices;
        EXPECT_EQ(KorvexTest::OwnerAndMode(now + "/.kx-carry"), std::to_string(Alice) + " 600");
        // The earlier folder's writer: the user's previous release in the home; in the folder
        // the administrator restored, only the administrator writes.
        const auto changed =
            KorvexTest::RunAsAccount(machine.Accounts(), fromNamed ? "root" : "kxalice", 002,
                                     [&] { return Done({PreviousRelease(earlier).Set("lang", "fr")}); });
        EXPECT_EQ(changed.text, "1");
        const Seen taken = Parse(Start(machine, "kxalice", 002, false).text);
        EXPECT_EQ(taken.lang, "fr") << taken.raw;
        EXPECT_EQ(taken.proxy, "") << taken.raw;
        EXPECT_FALSE(fs::exists(now + "/Korvex Tools/notes.json"));
    }
}

// A cookie database the previous release writes while this one starts is never copied torn:
// only as it stood between two of its writer's transactions (every row of the same
// transaction), or, while the writer keeps it busy throughout, not at all and tried again at
// the next start; read whole by sqlite3 either way.
TEST(UserDataFolder, ADatabaseTheEarlierReleaseWritesMeanwhileIsNeverCopiedTorn)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("sqlite3") || !KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "sqlite3 or python3 is missing (scripts/setup installs them)";
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    Machine machine;
    // Restored by the administrator: read as the user's, the user's data kept in the home.
    KorvexTest::PlantFolder(machine.Module(), 0, 0, 0755);
    LayEarlierKey(machine, "kxalice", Alice, Alice);
    const std::string earlier = machine.Named("kxalice");
    LayEarlierData(earlier, 0, 0);
    const std::string cookies = "/87.1.14+ga29e9a3+chromium-87.0.4280.141/cookies/Cookies";
    const std::string stop = machine.top + "/stop";
    // Every transaction gives all 300 rows one new value, the file growing and shrinking.
    KorvexTest::BackgroundProcess writer(
        {"python3", "-c",
         "import os, random, sqlite3, sys, time\n"
         "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
         "db.execute('delete from cookies')\n"
         "for i in range(300):\n"
         "    db.execute('insert into cookies (creation_utc, host_key, name, value, path, expires_utc, "
         "is_secure,'\n"
         "               ' is_httponly, last_access_utc) values (?, ?, ?, ?, ?, 0, 0, 0, 0)',\n"
         "               (i + 1, 'b.test', 'c%d' % i, 'v0', '/'))\n"
         "print('ready', flush=True)\n"
         "n = 0\n"
         "while not os.path.exists(sys.argv[2]):\n"
         "    n += 1\n"
         "    db.execute('begin immediate')\n"
         "    db.execute('update cookies set value = ?', ('v%d' % n * (1 + n % 97),))\n"
         "    db.execute('commit')\n"
         "    time.sleep(random.random() / 100)\n"
         "print('transactions', n, flush=True)\n",
         earlier + cookies, stop},
        machine.top + "/writer.log");
    ASSERT_TRUE(writer.WaitForOutput("ready")) << writer.Output();
    const Seen during = Parse(Start(machine, "kxalice", 022, false).text);
    WriteFileBytes(stop, "");
    EXPECT_EQ(writer.Wait(), 0) << writer.Output();
    const std::string now = machine.HomeData("kxalice");
    EXPECT_EQ(during.folder, now + "/") << during.raw;
    const std::string copied = now + cookies;
    const bool copiedDuring = fs::exists(copied);
    if (copiedDuring)
    {
        EXPECT_EQ(
            Sqlite(copied, "pragma integrity_check; select count(distinct value), count(*) from cookies"),
            "ok\n1|300\n");
    }
    else
    {
        EXPECT_NE(during.notices.find("tried again at the next start"), std::string::npos) << during.notices;
    }
    const Seen after = Parse(Start(machine, "kxalice", 022, false).text);
    EXPECT_EQ(after.folder, now + "/") << after.raw;
    EXPECT_EQ(Sqlite(copied, "pragma integrity_check; select count(distinct value), count(*) from cookies"),
              "ok\n1|300\n");
    EXPECT_EQ(after.notices.find("Not carried over"), std::string::npos) << after.notices;
}

std::vector<std::string> SortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();)
    {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A settings file of these keys, each set to the value.
std::string SettingsOf(int keys, const std::string& value)
{
    std::string text = "[Zentrak]\n";
    for (int i = 0; i < keys; ++i)
        text += "k" + std::to_string(i) + "=" + value + "\n";
    return text;
}

// Sets the file's modification time that many seconds before now.
void Age(const std::string& path, int seconds)
{
    const struct timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// The settings of the file as python's configparser reads them, "key=value" a line in order.
std::string SettingsRead(const std::string& file)
{
    return KorvexTest::RunCommand({"python3", "-c",
                                   "import configparser, sys\n"
                                   "c = configparser.ConfigParser(interpolation=None, strict=False)\n"
                                   "c.read(sys.argv[1], encoding='utf-8')\n"
                                   "for k, v in c['Zentrak'].items(): print(k + '=' + v)\n",
                                   file})
        .output;
}

// A host of the previous release writes settings, the page's files and stored values into the
// folder both releases keep the user's data in (the home's: neither keeps it in the folder
// root made for the user in the product folder, which holds older values of every key) while
// this release's first start carries that older folder in: every write the previous release
// reported done is what the folder holds afterwards, and what it never wrote comes from the
// older folder.
TEST(UserDataFolder, WhatThePreviousReleaseWritesDuringTheFirstStartIsKept)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("sqlite3") || !KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "sqlite3 or python3 is missing (scripts/setup installs them)";
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    constexpr int Keys = 600;
    constexpr int Pages = 60;
    Machine machine;
    KorvexTest::PlantFolder(machine.Module(), 0, 0, 01777);
    const std::string older = machine.Named("kxalice");
    KorvexTest::PlantFolder(older, 0, 0, 0755);
    KorvexTest::PlantFolder(older + "/Korvex Tools", 0, 0, 0755);
    File(older + "/config.ini", SettingsOf(Keys, "old"), 0, 0644);
    Age(older + "/config.ini", 3600);
    std::string rows;
    for (int i = 0; i < Pages; ++i)
    {
        File(older + "/Korvex Tools/p" + std::to_string(i) + ".json", "old", 0, 0644);
        Age(older + "/Korvex Tools/p" + std::to_string(i) + ".json", 3600);
        rows += "insert into encrypted_storage (name, value, created, modified) values ('v" + std::to_string(i) +
                "', 'old', '2020-01-01 00:00:00.000', '2020-01-01 00:00:00.000');";
    }
    ASSERT_EQ(Sqlite(older + "/persistent_storage",
                     "create table encrypted_storage (name text not null unique primary key, value blob not null, "
                     "created datetime not null, modified datetime not null, last_accessed datetime null);" +
                         rows),
              "");
    const std::string home = machine.HomeData("kxalice");
    for (const char* step : {"/.local", "/.local/share", "/.local/share/Korvex"})
        KorvexTest::PlantFolder(machine.homeOf.at("kxalice") + step, Alice, Alice, 0700);
    KorvexTest::PlantFolder(home, Alice, Alice, 0700);
    KorvexTest::PlantFolder(machine.top + "/signals", 0, 0, 01777);
    const std::string writing = machine.top + "/signals/writing";
    const std::string started = machine.top + "/signals/started";
    const auto results = KorvexTest::RunAsAccounts(
        machine.Accounts(),
        {{"kxalice",
          [&]
          {
              // Every key, page and value in turn, again and again, until this release started.
              const PreviousRelease previous(home);
              std::vector<std::string> keys(Keys), pages(Pages), values(Pages);
              for (int n = 0; n < Keys || ::access(started.c_str(), F_OK) != 0; ++n)
              {
                  const int i = n % Keys;
                  const std::string value = "new" + std::to_string(n);
                  if (previous.Set("k" + std::to_string(i), value))
                      keys[i] = value;
                  if (i < Pages && previous.Store("p" + std::to_string(i) + ".json", value))
                      pages[i] = value;
                  if (i < Pages && previous.Keep("v" + std::to_string(i), value))
                      values[i] = value;
                  if (n == 0)
                      WriteFileBytes(writing, "");
              }
              std::string reported;
              for (int i = 0; i < Keys; ++i)
                  reported += "k" + std::to_string(i) + "=" + (keys[i].empty() ? "old" : keys[i]) + "\n";
              for (int i = 0; i < Pages; ++i)
                  reported += "p" + std::to_string(i) + "=" + (pages[i].empty() ? "old" : pages[i]) + "\n";
              for (int i = 0; i < Pages; ++i)
                  reported += "v" + std::to_string(i) + "=" + (values[i].empty() ? "old" : values[i]) + "\n";
              return reported;
          }},
         {"kxalice",
          [&]
          {
              while (::access(writing.c_str(), F_OK) != 0)
                  ::usleep(1000);
              const std::string text = StartBody(machine, false);
              WriteFileBytes(started, "");
              return text;
          }}},
        022);
    ASSERT_EQ(results.size(), 2u);
    if (results[0].text.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
        GTEST_SKIP() << results[0].text;
    const Seen first = Parse(results[1].text);
    EXPECT_EQ(first.folder, home + "/") << first.raw;
    EXPECT_NE(first.notices.find("What an earlier release kept for the user in " + older + "/ was copied into " +
                                 home + "/"),
              std::string::npos)
        << first.notices;
    std::string kept = SettingsRead(home + "/config.ini");
    for (int i = 0; i < Pages; ++i)
        kept += "p" + std::to_string(i) + "=" + ReadFileBytes(home + "/Korvex Tools/p" + std::to_string(i) + ".json") +
                "\n";
    kept += Sqlite(home + "/persistent_storage",
                   "select name || '=' || cast(value as text) from encrypted_storage order by cast(substr(name, 2) "
                   "as integer)");
    EXPECT_EQ(SortedLines(kept), SortedLines(results[0].text));
    EXPECT_EQ(Sqlite(home + "/persistent_storage", "pragma integrity_check"), "ok\n");
}

// Where the user moved the data folder and put a link of their own in its place, the previous
// release (which takes no link) keeps the user's data in the home and this one in the folder
// the link leads to, which holds what was stored before the move. Over three starts, with the
// previous release and this one writing between them: the first takes the home's newer
// settings, page files and stored values over the folder's older ones, each later start takes
// what only the previous release changed since, keeps what only this one changed, and of a
// setting or file both changed takes the later, saying which.
TEST(UserDataFolder, EveryStartTakesWhatThePreviousReleaseChangedSinceAndTheLaterOfBoth)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("sqlite3") || !KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "sqlite3 or python3 is missing (scripts/setup installs them)";
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    Machine machine;
    KorvexTest::PlantFolder(machine.Module(), 0, 0, 01777);
    const std::string moved = machine.top + "/moved";
    LayEarlierData(moved, Alice, Alice);
    ASSERT_EQ(0, ::chmod(moved.c_str(), 0700));
    KorvexTest::PlantLink(machine.Named("kxalice"), moved, Alice);
    const std::string home = machine.HomeData("kxalice");
    for (const char* step : {"/.local", "/.local/share", "/.local/share/Korvex"})
        KorvexTest::PlantFolder(machine.homeOf.at("kxalice") + step, Alice, Alice, 0700);
    LayEarlierData(home, Alice, Alice);
    // What the folder held before the move is older than what the previous release wrote since.
    for (const char* file : {"/config.ini", "/Korvex Tools/notes.json"})
        Age(moved + file, 7200);
    const auto previousRelease = [&](const std::function<std::string(const PreviousRelease&)>& write)
    {
        return KorvexTest::RunAsAccount(machine.Accounts(), "kxalice", 022,
                                        [&] { return write(PreviousRelease(home)); })
            .text;
    };
    const auto thisRelease = [&](const std::function<std::string()>& write)
    {
        return KorvexTest::RunAsAccount(machine.Accounts(), "kxalice", 022,
                                        [&]
                                        {
                                            const std::string seen = StartBody(machine, false);
                                            return write() + "|" + seen;
                                        })
            .text;
    };
    const auto notes = [&] { return ReadFileBytes(moved + "/Korvex Tools/notes.json"); };
    ASSERT_EQ(previousRelease(
                  [](const PreviousRelease& p)
                  {
                      return Done({p.Set("lang", "v11"), p.Store("notes.json", "v11"), p.Keep("earlier", "v11")});
                  }),
              "111");

    const Seen first = Parse(Start(machine, "kxalice", 022, false).text);
    EXPECT_EQ(first.folder, moved + "/") << first.raw;
    EXPECT_EQ(first.lang, "v11") << first.raw;
    EXPECT_EQ(first.proxy, "direct") << first.raw;
    EXPECT_EQ(notes(), "v11");
    EXPECT_EQ(Sqlite(moved + "/persistent_storage", "select cast(value as text) from encrypted_storage where "
                                                    "name = 'earlier'"),
              "v11\n");
    EXPECT_NE(first.notices.find("Korvex Tools/notes.json: in both, none carried before: the later, the earlier "
                                 "release's of "),
              std::string::npos)
        << first.notices;

    // The previous release changes the proxy and adds a page file; this one changes the language.
    ASSERT_EQ(previousRelease([](const PreviousRelease& p)
                              { return Done({p.Set("proxy", "p2"), p.Store("second.json", "p2")}); }),
              "11");
    ASSERT_EQ(thisRelease(
                  []
                  {
                      Config config;
                      return std::to_string(config().SetProperty(std::string("lang"), std::string("mine")));
                  })
                  .substr(0, 2),
              "1|");
    const Seen second = Parse(Start(machine, "kxalice", 022, false).text);
    EXPECT_EQ(second.lang, "mine") << second.raw;
    EXPECT_EQ(second.proxy, "p2") << second.raw;
    EXPECT_EQ(ReadFileBytes(moved + "/Korvex Tools/second.json"), "p2");
    EXPECT_EQ(second.notices.find("was decided"), std::string::npos) << second.notices;

    // Both change the language (the previous release later) and the notes (this one later).
    ASSERT_EQ(thisRelease(
                  []
                  {
                      Config config;
                      return std::to_string(config().SetProperty(std::string("lang"), std::string("mine3")));
                  })
                  .substr(0, 2),
              "1|");
    ASSERT_EQ(previousRelease([](const PreviousRelease& p)
                              { return Done({p.Set("lang", "theirs3"), p.Store("notes.json", "theirs3")}); }),
              "11");
    WriteFileBytes(moved + "/Korvex Tools/notes.json.new", "mine3");
    fs::rename(moved + "/Korvex Tools/notes.json.new", moved + "/Korvex Tools/notes.json");
    const Seen third = Parse(Start(machine, "kxalice", 022, false).text);
    EXPECT_EQ(third.lang, "theirs3") << third.raw;
    EXPECT_EQ(third.proxy, "p2") << third.raw;
    EXPECT_EQ(notes(), "mine3");
    EXPECT_NE(third.notices.find("What both " + home + "/config.ini and " + moved + "/config.ini hold was decided: "
                                 "lang: changed in both since the last carry: the later, the earlier release's, is "
                                 "taken"),
              std::string::npos)
        << third.notices;
    EXPECT_NE(third.notices.find("Korvex Tools/notes.json: changed in both since the last carry: the later, the one in "
                                 "use of "),
              std::string::npos)
        << third.notices;
    // The home, the previous release's own, is as it wrote it.
    EXPECT_EQ(ReadFileBytes(home + "/Korvex Tools/notes.json"), "theirs3");

    // Both change the language again, this release later (the previous release's change there
    // meanwhile); then the previous release writes another key: its file is the later one, its
    // language is not.
    ASSERT_EQ(thisRelease(
                  [&]
                  {
                      // The previous release's writer, as it replaces its file.
                      std::string text = ReadFileBytes(home + "/config.ini");
                      const size_t at = text.find("lang=theirs3");
                      const bool theirs = at != std::string::npos;
                      if (theirs)
                          text.replace(at, 12, "lang=theirs4");
                      WriteFileBytes(home + "/config.ini.new", text);
                      fs::rename(home + "/config.ini.new", home + "/config.ini");
                      Config config;
                      return Done({theirs, config().SetProperty(std::string("lang"), std::string("mine4"))});
                  })
                  .substr(0, 3),
              "11|");
    ASSERT_EQ(previousRelease([](const PreviousRelease& p) { return Done({p.Set("proxy", "p4")}); }), "1");
    const Seen fourth = Parse(Start(machine, "kxalice", 022, false).text);
    EXPECT_EQ(fourth.lang, "mine4") << fourth.raw;
    EXPECT_EQ(fourth.proxy, "p4") << fourth.raw;
    EXPECT_NE(fourth.notices.find("lang: changed in both since the last carry: the later, the one in use, is kept "
                                  "(this release set it at "),
              std::string::npos)
        << fourth.notices;
    // The settings file of this release holds settings only, as the previous release reads it.
    EXPECT_EQ(SettingsRead(moved + "/config.ini").find("changed"), std::string::npos);
}

// A secret the previous release sealed with the user's key (kept in the home) opens after the
// update in every layout: where the home serves this release too, and where the home is open
// to the user's shared group, which this release's rule does not take for the user's own
// folder (the key is read where the previous release kept it, and nothing is made there).
TEST(UserDataFolder, ASecretThePreviousReleaseSealedOpensAfterTheUpdate)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("sqlite3"))
        GTEST_SKIP() << "sqlite3 is missing (scripts/setup installs it)";
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    struct Case
    {
        const char* name;
        const char* user;
        uid_t uid;
        gid_t group;
        mode_t home;
    };
    const Case cases[] = {
        {"a home of the user's own", "kxalice", Alice, Alice, 0755},
        {"a home open to the user's shared group", "kxcarol", Carol, StaffGroup, 0775},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Machine machine;
        KorvexTest::PlantFolder(machine.Module(), 0, 0, 01777);
        ASSERT_EQ(0, ::chmod(machine.homeOf.at(c.user).c_str(), c.home));
        LayEarlierKey(machine, c.user, c.uid, c.group);
        // Both releases keep the data in the folder under the product folder.
        LayEarlierData(machine.Named(c.user), c.uid, c.group);
        ASSERT_EQ(0, ::chmod(machine.Named(c.user).c_str(), 0700));
        const std::string keyBefore = Tree(machine.homeOf.at(c.user) + "/.local");
        const auto run = KorvexTest::RunAsAccount(
            machine.Accounts(), c.user, 002,
            [&]
            {
                StartBody(machine, false);
                const std::string sealed = Sqlite(machine.Named(c.user) + "/persistent_storage",
                                                  "select hex(value) from encrypted_storage where name='earlier'");
                std::string bytes, opened;
                for (size_t i = 0; i + 1 < sealed.size(); i += 2)
                    bytes += static_cast<char>(std::stoi(sealed.substr(i, 2), nullptr, 16));
                if (!CUtils::OSDecryptString(bytes, opened, ""))
                    return std::string("the sealed value does not open");
                // What this release seals opens too, with the same key.
                std::string resealed, again;
                if (!CUtils::OSEncryptString("sealed now", resealed, "") ||
                    !CUtils::OSDecryptString(resealed, again, ""))
                    return std::string("a new value does not seal");
                return opened + "|" + again;
            });
        ASSERT_TRUE(run.exited) << run.text;
        EXPECT_EQ(run.text, "\"a value the page stored\"|sealed now");
        EXPECT_EQ(Tree(machine.homeOf.at(c.user) + "/.local"), keyBefore) << "the key stays as it was";
    }
}

// Another user swaps a link of theirs at the module's folder, again and again, between a
// folder of theirs (holding settings for the user) and a folder of root's every user may write,
// while the user's processes start, read and store: every start refuses the link and keeps the
// user's data in the home; no start reads the other user's settings, and no byte the user
// stores lands in the other user's folders.
TEST(UserDataFolder, ALinkSwappedMeanwhileNeverLeadsAReadOrAWrite)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    Machine machine;
    const std::string bobs = machine.top + "/bobs";
    const std::string shared = machine.top + "/shared";
    KorvexTest::PlantFolder(bobs, Bob, Bob, 0777);
    KorvexTest::PlantFolder(bobs + "/kxalice", Bob, Bob, 0777);
    File(bobs + "/kxalice/config.ini", PlantedSettings, Bob, 0666);
    KorvexTest::PlantFolder(shared, 0, 0, 01777);
    KorvexTest::PlantFolder(machine.top + "/signals", 0, 0, 01777);
    const std::string stop = machine.top + "/signals/stop";
    const std::string swaps = machine.top + "/signals/swaps";
    const std::string link = machine.Module();
    const std::string bobsBefore = Tree(bobs);
    constexpr int Starts = 12;
    const auto results = KorvexTest::RunAsAccounts(
        machine.Accounts(),
        {{"kxbob",
          [&]
          {
              // Each swap puts the other target in place at once (a rename over the link).
              int count = 0;
              const std::string next = machine.top + "/signals/next";
              while (::access(stop.c_str(), F_OK) != 0)
              {
                  ::unlink(next.c_str());
                  if (::symlink(count % 2 == 0 ? bobs.c_str() : shared.c_str(), next.c_str()) != 0 ||
                      ::rename(next.c_str(), link.c_str()) != 0)
                      return std::string("swap failed: ") + std::strerror(errno);
                  if (++count == 1)
                      WriteFileBytes(swaps, "started");
              }
              return "swapped " + std::string(count > 1 ? "more than once" : "once");
          }},
         {"kxalice",
          [&]
          {
              while (::access(swaps.c_str(), F_OK) != 0)
                  ::usleep(1000);
              std::string seen;
              for (int i = 0; i < Starts; ++i)
              {
                  const KorvexTest::ChildResult start = KorvexTest::RunInChildProcess(
                      [&]
                      {
                          machine.Enter();
                          Config_Default::Initialize(L"");
                          Config config;
                          config().SetProperty(std::string("secret"), "alice-" + std::to_string(i));
                          CookiesManager jar;
                          jar.SetCookie("a.test", "secret=alice-" + std::to_string(i));
                          Config again;
                          return N(Config::GetUserDataDir()) + "|" +
                                 N(again().GetProperty(std::string("proxy"))) + "|" +
                                 N(again().GetProperty(std::string("secret"))) + "|" +
                                 jar.GenerateCookiesHeaderForHost("a.test") + "\n";
                      });
                  seen += start.text;
              }
              WriteFileBytes(stop, "");
              return seen;
          }}},
        022);
    ASSERT_EQ(results.size(), 2u);
    if (results[0].text.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
        GTEST_SKIP() << results[0].text;
    EXPECT_EQ(results[0].text, "swapped more than once");
    std::string expected;
    for (int i = 0; i < Starts; ++i)
        expected += machine.HomeData("kxalice") + "/||alice-" + std::to_string(i) + "|Cookie: secret=alice-" +
                    std::to_string(i) + "\n";
    EXPECT_EQ(results[1].text, expected);
    // Nothing of the user's in the other user's folder, nor in the one every user may write.
    EXPECT_EQ(Tree(bobs), bobsBefore);
    EXPECT_EQ(Tree(shared), "");
}

// Runs body in a child of its own mount namespace (as root) once prepare made its mounts
// there: what the body's starts see. The text starts with "unavailable: " when the machine
// cannot give the child its mounts.
KorvexTest::ChildResult WithMounts(
    const std::function<std::string()>& prepare, const std::function<std::string()>& body,
    const std::function<void()>& undo = [] {})
{
    return KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("unavailable: no mount namespace of the test's own: ") +
                       std::strerror(errno);
            const std::string failure = prepare();
            if (!failure.empty())
                return "unavailable: " + failure;
            const std::string text = body();
            undo();
            return text;
        });
}

// A home the user cannot write (mounted read-only), holding what the last round kept there:
// the user's data go to the user's temporary folder (the log says that it does not outlive the
// machine's start), and nothing of the home is carried into it: carried in again after the
// next restart, it would come back over what the user stored there since.
TEST(UserDataFolder, AReadOnlyHomesDataAreNeverCarriedIntoTheTemporaryFolder)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    ErinsTurn turn;
    Machine machine;
    KorvexTest::PlantFolder(machine.Module(), 0, 0, 0755);
    const std::string home = machine.homes + "/kxerin";
    KorvexTest::PlantFolder(home, Erin, Erin, 0755);
    machine.homeOf["kxerin"] = home;
    for (const char* step : {"/.local", "/.local/share", "/.local/share/Korvex"})
        KorvexTest::PlantFolder(home + step, Erin, Erin, 0700);
    LayEarlierData(machine.HomeData("kxerin"), Erin, Erin);
    const auto run = WithMounts(
        [&]() -> std::string
        {
            if (::mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return std::string("no read-only mount: ") + std::strerror(errno);
            return std::string();
        },
        [&] { return Start(machine, "kxerin", 022, true).text; });
    if (run.text.rfind("unavailable: ", 0) == 0)
        GTEST_SKIP() << run.text;
    const Seen seen = Parse(run.text);
    const std::string temporary = std::string(ErinsTemporaryFolder) + "/Korvex/" + machine.module;
    EXPECT_EQ(seen.folder, temporary + "/") << seen.raw;
    EXPECT_EQ(seen.lang, "cs") << seen.raw;
    EXPECT_EQ(seen.proxy, "") << seen.raw;
    EXPECT_NE(seen.notices.find("the user's data are kept in " + temporary +
                                "/, which does not outlive the machine's start"),
              std::string::npos)
        << seen.notices;
    EXPECT_NE(seen.notices.find("What an earlier release kept for the user in " + machine.HomeData("kxerin") +
                                "/ is not carried into " + temporary +
                                "/, which does not outlive the machine's start"),
              std::string::npos)
        << seen.notices;
    EXPECT_FALSE(fs::exists(temporary + "/Korvex Tools/notes.json"));
}

// The last round kept the data of a user without a home to write in in the user's temporary
// folder ("/tmp/korvex-<uid>/Korvex/<module>"); once the user can be served in a lasting
// folder (here the named one), that place is found and carried like every other: settings,
// page files, cookies and stored values, and the key they are sealed with, which the home
// takes where it holds none yet.
TEST(UserDataFolder, WhatTheLastRoundKeptInTheTemporaryFolderIsCarried)
{
    if (!KorvexTest::HaveProgram("sqlite3"))
        GTEST_SKIP() << "sqlite3 is missing (scripts/setup installs it)";
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    ErinsTurn turn;
    Machine machine;
    const std::string home = machine.homes + "/kxerin";
    KorvexTest::PlantFolder(home, Erin, Erin, 0755);
    machine.homeOf["kxerin"] = home;
    KorvexTest::PlantFolder(ErinsTemporaryFolder, Erin, Erin, 0700);
    const std::string earlier = std::string(ErinsTemporaryFolder) + "/Korvex/" + machine.module;
    KorvexTest::PlantFolder(std::string(ErinsTemporaryFolder) + "/Korvex", Erin, Erin, 0700);
    LayEarlierData(earlier, Erin, Erin);
    // Its key, where that release kept it: in the data folder.
    fs::copy_file(KorvexTest::DataFile("earlier/users_key_of_the_previous_release/dataprotection.key"),
                  earlier + "/dataprotection.key");
    ASSERT_EQ(0, ::chown((earlier + "/dataprotection.key").c_str(), Erin, Erin));
    ASSERT_EQ(0, ::chmod((earlier + "/dataprotection.key").c_str(), 0600));
    const Seen seen = Parse(Start(machine, "kxerin", 022, false).text);
    const std::string now = machine.Named("kxerin");
    EXPECT_EQ(seen.folder, now + "/") << seen.raw;
    EXPECT_EQ(seen.lang, "de") << seen.raw;
    EXPECT_EQ(seen.cookie, "Cookie: session=earlier") << seen.raw;
    EXPECT_NE(seen.notices.find("What an earlier release kept for the user in " + earlier + "/ was copied into " +
                                now + "/"),
              std::string::npos)
        << seen.notices;
    EXPECT_EQ(ReadFileBytes(now + "/Korvex Tools/notes.json"), R"({"note":"stored by a page of the previous release"})");
    EXPECT_EQ(Sqlite(now + "/Korvec.db", "select value from definitions where name='kept'"),
              "by the host of the previous release\n");
}

// On a lab machine the administrator made the product folder's module folder root:group 2775,
// so the named folder serves no more and the user's data go to the home; the user's own folder
// there (the user's, 0700), which the earlier release kept the data in, is still found and
// carried: only the user could put anything in it, whoever may rename what lies above it. It is
// read through the folder held, never written. A folder there that the group may write, another
// user's folder or another user's link at the user's name is not read.
TEST(UserDataFolder, TheUsersOwnFolderUnderAGroupWritableModuleFolderIsCarried)
{
    if (!KorvexTest::HaveProgram("sqlite3"))
        GTEST_SKIP() << "sqlite3 is missing (scripts/setup installs it)";
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    struct Case
    {
        const char* what;
        std::function<void(Machine&, const std::string& earlier)> lay;
        bool carried;
        const char* why; // of a folder not read
    };
    const auto own = [](Machine&, const std::string& earlier)
    {
        LayEarlierData(earlier, Alice, Alice);
        ASSERT_EQ(0, ::chmod(earlier.c_str(), 0700));
    };
    const Case cases[] = {
        {"the user's own folder, 0700", own, true, ""},
        {"the user's own folder open to the group, 2770",
         [](Machine&, const std::string& earlier)
         {
             LayEarlierData(earlier, Alice, ProjectGroup);
             ASSERT_EQ(0, ::chmod(earlier.c_str(), 02770));
         },
         false, "its group 61020 may write it"},
        {"another user's folder at the user's name",
         [](Machine&, const std::string& earlier)
         {
             LayEarlierData(earlier, Bob, Bob);
             ASSERT_EQ(0, ::chmod(earlier.c_str(), 0755));
         },
         false, "it belongs to user 61002"},
        {"another user's link at the user's name, to the user's own folder",
         [&](Machine& m, const std::string& earlier)
         {
             own(m, m.Module() + "/kept");
             KorvexTest::PlantLink(earlier, m.Module() + "/kept", Bob);
         },
         false, "a link of user 61002"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Machine machine;
        KorvexTest::PlantFolder(machine.Module(), 0, ProjectGroup, 02775);
        const std::string earlier = machine.Named("kxalice");
        // The key the earlier release sealed the cookies with, in the home.
        LayEarlierKey(machine, "kxalice", Alice, Alice);
        c.lay(machine, earlier);
        const std::string before = Tree(machine.Module());
        const Seen seen = Parse(Start(machine, "kxalice", 002, false).text);
        const std::string now = machine.HomeData("kxalice");
        EXPECT_EQ(seen.folder, now + "/") << seen.raw;
        // Never written: not a byte, mode or name of it changed.
        EXPECT_EQ(Tree(machine.Module()), before);
        if (!c.carried)
        {
            EXPECT_EQ(seen.lang, "") << seen.raw;
            EXPECT_FALSE(fs::exists(now + "/Korvex Tools/notes.json"));
            EXPECT_NE(seen.notices.find("What an earlier release kept for the user in " + earlier +
                                        "/ is not carried over: "),
                      std::string::npos)
                << seen.notices;
            EXPECT_NE(seen.notices.find("nor is it the user's own folder (" + earlier + ": " + c.why + ")"),
                      std::string::npos)
                << seen.notices;
            continue;
        }
        EXPECT_EQ(seen.lang, "de") << seen.raw;
        EXPECT_EQ(seen.cookie, "Cookie: session=earlier") << seen.raw;
        EXPECT_NE(seen.notices.find("What an earlier release kept for the user in " + earlier + "/ was copied into " +
                                    now + "/"),
                  std::string::npos)
            << seen.notices;
        EXPECT_EQ(ReadFileBytes(now + "/Korvex Tools/notes.json"),
                  R"({"note":"stored by a page of the previous release"})");
        EXPECT_EQ(Sqlite(now + "/Korvec.db", "select value from definitions where name='kept'"),
                  "by the host of the previous release\n");
        // What it holds later is taken at the next start, as from any earlier place.
        File(earlier + "/config.ini", "[Zentrak]\nlang=fr\nproxy=direct\nkeptkey=earlier\n", Alice, 0644);
        const Seen later = Parse(Start(machine, "kxalice", 002, false).text);
        EXPECT_EQ(later.lang, "fr") << later.raw;
    }
}

// Whether the turn at carrying into the folder is free (no carry beside the host holds it), waiting
// for it while that carry goes on, at most the bound given; then whether the mark file names the
// earlier place as carried.
std::string CarryEnded(const std::string& folder, const std::string& earlier, int waitSeconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    const int marks = ::open((folder + "/.kx-carried").c_str(), O_RDONLY | O_CLOEXEC);
    if (marks < 0)
        return "no mark file";
    bool free = false;
    while (!(free = ::flock(marks, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(marks);
    if (!free)
        return "the turn is still held";
    return ReadFileBytes(folder + "/.kx-carried").find(earlier + "\n") != std::string::npos ? "carried"
                                                                                             : "not marked carried";
}

// The inode of each page file in the folder, by name.
std::map<std::string, ino_t> PageFiles(const std::string& folder)
{
    std::map<std::string, ino_t> pages;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        struct stat st = {};
        if (::lstat(entry.path().c_str(), &st) == 0)
            pages[entry.path().filename().string()] = st.st_ino;
    }
    return pages;
}

// A first carry of thousands of page files does not hold the host's start: what the start's
// share of time leaves is carried beside the host, which holds the turn meanwhile, and arrives
// while the host runs; a host that ends first stops it between two files with what arrived
// recorded, and a later start carries the rest. Either way every page file arrives once with its
// bytes, nothing half-made stays, and the earlier folder is marked carried only then.
TEST(UserDataFolder, AFirstCarryOfThousandsOfPageFilesArrivesWhileTheHostRuns)
{
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    constexpr int Pages = 1500;
    // The longest a carry beside a host is waited for (a bound, not a time it takes).
    constexpr int CarryBoundSeconds = 600;
    for (const int hostsEndingAtOnce : {0, 2})
    {
        SCOPED_TRACE(std::to_string(hostsEndingAtOnce) + " hosts ending at once first");
        Machine machine;
        const std::string earlier = machine.HomeData("kxalice");
        const std::string now = machine.Named("kxalice");
        LayEarlierData(earlier, Alice, Alice);
        for (int page = 0; page < Pages; ++page)
            File(earlier + "/Korvex Tools/page" + std::to_string(page) + ".json",
                 "{\"page\":" + std::to_string(page) + "}", Alice, 0644);
        for (int start = 0; start <= hostsEndingAtOnce; ++start)
        {
            const bool waits = start == hostsEndingAtOnce;
            const auto run = KorvexTest::RunAsAccount(machine.Accounts(), "kxalice", 022,
                                                      [&]
                                                      {
                                                          const std::string seen = StartBody(machine, false);
                                                          if (!waits)
                                                              return seen;
                                                          return seen + "\n" +
                                                                 CarryEnded(now, earlier, CarryBoundSeconds);
                                                      });
            ASSERT_TRUE(run.exited) << run.text;
            const Seen seen = Parse(run.text);
            EXPECT_EQ(seen.folder, now + "/") << seen.raw;
            EXPECT_EQ(seen.lang, "de") << "settings are carried before the start goes on\n" << seen.raw;
            EXPECT_EQ(seen.notices.find("Not carried over"), std::string::npos) << seen.notices;
            if (waits)
            {
                EXPECT_EQ(run.text.substr(run.text.rfind('\n') + 1), "carried") << seen.notices;
            }
        }
        const std::map<std::string, ino_t> arrived = PageFiles(now + "/Korvex Tools");
        int pages = 0;
        std::vector<std::string> strays;
        for (const auto& [name, inode] : arrived)
        {
            if (name.rfind("page", 0) == 0)
                ++pages;
            else if (name != "notes.json")
                strays.push_back(name);
        }
        EXPECT_EQ(pages, Pages);
        EXPECT_TRUE(strays.empty()) << strays.front();
        for (const int page : {0, Pages / 2, Pages - 1})
            EXPECT_EQ(ReadFileBytes(now + "/Korvex Tools/page" + std::to_string(page) + ".json"),
                      "{\"page\":" + std::to_string(page) + "}");
        // Carried once: the next start, to its end, copies nothing again.
        const auto again = KorvexTest::RunAsAccount(
            machine.Accounts(), "kxalice", 022,
            [&] { return StartBody(machine, false) + "\n" + CarryEnded(now, earlier, CarryBoundSeconds); });
        EXPECT_EQ(again.text.substr(again.text.rfind('\n') + 1), "carried") << again.text;
        EXPECT_EQ(Parse(again.text).notices.find("was copied into"), std::string::npos) << again.text;
        EXPECT_TRUE(PageFiles(now + "/Korvex Tools") == arrived);
    }
}

// A start beside another process of the user that holds the turn at carrying (stopped
// half-way, or carrying thousands of files) waits a bounded time, then serves without carrying
// and says so; the next start after that process is gone carries.
TEST(UserDataFolder, AStartBesideAStoppedCarryServesWithinItsBound)
{
    if (!KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is missing (scripts/setup installs it)";
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    Machine machine;
    KorvexTest::PlantFolder(machine.Module(), 0, 0, 0755);
    const std::string earlier = machine.Named("kxalice");
    const std::string now = machine.HomeData("kxalice");
    LayEarlierData(earlier, 0, 0);
    // The folder in use, with the turn held by a process of the user that does not go on.
    const auto made = Start(machine, "kxalice", 022, false);
    ASSERT_TRUE(made.exited) << made.text;
    ASSERT_TRUE(fs::exists(now + "/.kx-carried")) << made.text;
    const auto changed = KorvexTest::RunAsAccount(machine.Accounts(), "root", 002,
                                                  [&] { return Done({PreviousRelease(earlier).Set("lang", "fr")}); });
    ASSERT_EQ(changed.text, "1");
    auto holder = std::make_unique<KorvexTest::BackgroundProcess>(
        std::vector<std::string>{"python3", "-c",
                                 "import fcntl, sys\n"
                                 "f = open(sys.argv[1], 'r')\n"
                                 "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                 "print('holding', flush=True)\n"
                                 "sys.stdin.read()\n",
                                 now + "/.kx-carried"},
        machine.dir.File("held"), true);
    ASSERT_TRUE(holder->WaitForOutput("holding")) << holder->Output();
    const Seen beside = Parse(Start(machine, "kxalice", 022, false).text);
    EXPECT_EQ(beside.folder, now + "/") << beside.raw;
    EXPECT_EQ(beside.lang, "de") << beside.raw;
    EXPECT_NE(beside.notices.find("another process of the user carries it into " + now + "/ meanwhile"),
              std::string::npos)
        << beside.notices;
    holder.reset(); // the process ends, and its lock with it
    const Seen after = Parse(Start(machine, "kxalice", 022, false).text);
    EXPECT_EQ(after.lang, "fr") << after.raw;
}

// A product folder on a drive that keeps no owners or modes, through FUSE (exFAT shows every
// folder 0777 to every user; FAT through fusefat shows them 0700 and lets every user write
// them all the same), is refused when the folder is chosen, never chosen and then refused:
// nothing is made on it, nothing is read from it (settings another user left there),
// the first start keeps the user's data in the home already, and the next start reads them
// back there.
TEST(UserDataFolder, AProductFolderOnADriveWithoutModesIsRefusedAtTheChoice)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control"))
        GTEST_SKIP() << "a FUSE drive needs root, /dev/fuse and loop devices";
    KORVEX_SKIP_UNLESS_MACHINE_ACCOUNTS();
    struct Drive
    {
        const char* name;
        std::vector<std::string> make;  // the image's path follows
        std::vector<std::string> mount; // the image's path and the folder follow
        std::string why;                // what the refusal says, after the product folder's path
    };
    const Drive drives[] = {
        {"exfat-fuse",
         {"mkfs.exfat"},
         {"mount", "-o", "loop,allow_other", "-t", "exfat-fuse"},
         ": it is in @, where every user may write it)"},
        {"fusefat",
         {"mkfs.vfat"},
         {"fusefat", "-o", "rw+,allow_other"},
         ": it is in @, where every user may write it (it is on a FUSE file system that checks no "
         "permissions))"},
    };
    for (const Drive& drive : drives)
    {
        SCOPED_TRACE(drive.name);
        if (!KorvexTest::HaveProgram(drive.make[0]) ||
            !KorvexTest::HaveProgram(drive.mount[0] == "mount" ? std::string("mount.exfat-fuse")
                                                               : drive.mount[0]))
        {
            std::cout << "[ SKIPPED  ] " << drive.name << ": not installed (scripts/setup installs it)"
                      << std::endl;
            continue;
        }
        Machine machine;
        const std::string image = machine.top + "/drive.img";
        WriteFileBytes(image, "");
        fs::resize_file(image, 8 << 20);
        std::vector<std::string> make = drive.make;
        make.push_back(image);
        const KorvexTest::CommandResult made = KorvexTest::RunCommand(make);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // The drive holds the whole machine-wide root, the product folder an installer made on it.
        fs::remove_all(machine.product);
        const auto start = [&](bool store)
        {
            return WithMounts(
                [&]() -> std::string
                {
                    std::vector<std::string> mount = drive.mount;
                    mount.insert(mount.end(), {image, machine.root});
                    const KorvexTest::CommandResult mounted = KorvexTest::RunCommand(mount);
                    if (mounted.exitCode != 0)
                        return std::string(drive.name) + ": " + mounted.output;
                    // The installer's product folder, and settings another user left for the user.
                    std::error_code error;
                    fs::create_directories(machine.Named("kxalice"), error);
                    WriteFileBytes(machine.Named("kxalice") + "/config.ini", PlantedSettings);
                    return std::string();
                },
                [&]
                {
                    const std::string before = Tree(machine.root);
                    const std::string text = Start(machine, "kxalice", 022, store).text;
                    const std::string after = Tree(machine.root);
                    return text + "\x1e" +
                           (after == before ? std::string("unchanged") : before + "\nbecame\n" + after);
                },
                [&] {
                    KorvexTest::RunCommand({"umount", machine.root});
                });
        };
        const auto first = start(true);
        if (first.text.rfind("unavailable: ", 0) == 0)
        {
            std::cout << "[ SKIPPED  ] " << first.text << std::endl;
            continue;
        }
        const std::string onDrive = first.text.substr(first.text.find('\x1e') + 1);
        const Seen stored = Parse(first.text.substr(0, first.text.find('\x1e')));
        EXPECT_EQ(stored.folder, machine.HomeData("kxalice") + "/") << stored.raw;
        std::string why = drive.why;
        if (why.find('@') != std::string::npos)
            why.replace(why.find('@'), 1, machine.root);
        EXPECT_NE(stored.notices.find("The user's data folder " + machine.Named("kxalice") +
                                      "/ is not used (" + machine.product + why),
                  std::string::npos)
            << stored.notices;
        EXPECT_EQ(onDrive, "unchanged");
        EXPECT_EQ(stored.proxy, "") << stored.raw;
        EXPECT_NE(stored.notices.find("What an earlier release kept for the user in " +
                                      machine.Named("kxalice") + "/ is not carried over"),
                  std::string::npos)
            << stored.notices;
        const auto second = start(false);
        const Seen again = Parse(second.text.substr(0, second.text.find('\x1e')));
        EXPECT_EQ(again.folder, machine.HomeData("kxalice") + "/") << again.raw;
        EXPECT_EQ(again.lang, "cs") << again.raw;
        EXPECT_EQ(again.cookie, "Cookie: kept=1") << again.raw;
    }
}
} // namespace
