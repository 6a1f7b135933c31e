// The user's data folder as the page and the user meet it: the stand-in host run as a user of
// the test's own (TestAccounts), its console, and curl on its routes, in the layouts where
// the previous rules lost or refused the user's data.
#include "CUtils.h"
#include "KorvexBuiltPaths.h"
#include "ServerTestSupport.h"
#include "TestAccounts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using KorvexTest::Bob;
using KorvexTest::ProjectGroup;
using KorvexTest::ReadFileBytes;
using KorvexTest::StaffGroup;

// Users of these tests' own beside the standard ones: the host takes its named mutexes in their
// temporary folders too ("/tmp/korvex-<uid>"), which are these tests' alone, taken in turn by
// the test programs of the machine and removed after each test. Fred has a private group,
// Gina shares the primary group kxstaff with Carol and Dave; Fred is a member of kxproj.
constexpr uid_t Fred = 61106;
constexpr uid_t Gina = 61107;

class UsersTurn
{
public:
    UsersTurn() : m_turn("korvex-standin-user-data") { Clean(); }
    ~UsersTurn() { Clean(); }

private:
    static void Clean()
    {
        std::error_code error;
        for (const uid_t user : {Fred, Gina})
            fs::remove_all("/tmp/korvex-" + std::to_string(user), error);
    }
    KorvexTest::MachineTurn m_turn;
};

// The host is built beside the test programs: <build>/hosts/standin, while this program is
// <build>/korvex_common/tests/server_tests.
std::string BuildFolder()
{
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string build(self, length > 0 ? static_cast<size_t>(length) : 0);
    for (int level = 0; level < 3; ++level)
        build = build.substr(0, build.rfind('/'));
    return build;
}

// The previous release's data folder (the fixture) at the folder given, as that release left
// it: the owner's, folders 0755, files 0644.
void LayEarlierData(const std::string& folder, uid_t owner, gid_t group)
{
    fs::create_directories(folder);
    fs::copy(KorvexTest::DataFile("earlier/data_folder_of_the_previous_release"), folder,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_EQ(0, ::chown(folder.c_str(), owner, group));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
    for (const auto& entry : fs::recursive_directory_iterator(folder))
    {
        ASSERT_EQ(0, ::chown(entry.path().c_str(), owner, group));
        ASSERT_EQ(0, ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644));
    }
}

// A machine with the host's root (root's, 0755), its product folder (root's, 01777, as an
// installer leaves it for several users), the users' homes and a folder for each user's host
// console.
struct Machine
{
    UsersTurn turn;
    KorvexTest::TempDir dir;
    std::string top = dir.Path();
    std::string root = top + "/root";
    std::string product = root + "/Korvex";
    std::string homes = top + "/home";
    std::string module;

    Machine()
    {
        EXPECT_EQ(0, ::chmod(top.c_str(), 0755));
        KorvexTest::PlantFolder(root, 0, 0, 0755);
        KorvexTest::PlantFolder(product, 0, 0, 01777);
        KorvexTest::PlantFolder(homes, 0, 0, 0755);
        KorvexTest::PlantFolder(top + "/logs", 0, 0, 01777);
        KorvexTest::PlantFolder(homes + "/kxfred", Fred, Fred, 0755);
        KorvexTest::PlantFolder(homes + "/kxgina", Gina, StaffGroup, 0755);
        // The host's module is named after the library's folder, as the host finds it.
        module = KorvexTest::RunInChildProcess(
                     [&]
                     {
                         CUtils::SetModuleFilePath(
                             KorvexTest::W(BuildFolder() + "/korvex_common/libKorvex_Common.so"));
                         return KorvexTest::N(CUtils::GetModuleId(false));
                     })
                     .text;
    }
    std::string Named(const std::string& user) const { return product + "/" + module + "/" + user; }
    std::string HomeData(const std::string& user) const
    {
        return homes + "/" + user + "/.local/share/Korvex/" + module;
    }
    KorvexTest::TestAccounts Accounts() const
    {
        KorvexTest::TestAccounts accounts = KorvexTest::StandardAccounts();
        accounts.users.push_back({"kxfred", Fred, Fred, homes + "/kxfred"});
        accounts.users.push_back({"kxgina", Gina, StaffGroup, homes + "/kxgina"});
        accounts.groups.push_back({"kxfred", Fred, {}});
        for (KorvexTest::TestGroup& group : accounts.groups)
            if (group.gid == ProjectGroup)
                group.members.push_back("kxfred");
        return accounts;
    }
};

struct Request
{
    std::string method;
    std::string route;
    std::string body;
};

// One run of the host as the user: its console up to its end, and each answer as
// "<status> <reason>|<body>".
struct HostRun
{
    std::string console;
    std::vector<std::string> answers;
};

// How long a host is given to end on SIGTERM before the test says it did not: well past the
// host's own bound on its stop.
constexpr int StopGuardMs = 60000;

// The body of a host run, in a child that runs as the user: the answers, "\x1e", the console.
std::string HostBody(const Machine& machine, const std::vector<Request>& requests)
{
    static int runs = 0;
    const std::string log =
        machine.top + "/logs/host" + std::to_string(::getpid()) + "-" + std::to_string(++runs) + ".log";
    const std::string host = KORVEX_STANDIN_HOST;
    if (::access(host.c_str(), X_OK) != 0)
        return std::string("unreachable: the host ") + host + " cannot be run by the user";
    ServerTest::Peer peer({host, "--server", KorvexTest::ClosedLoopbackUrl(), "--port", "0", "--range", "0",
                           "--root", machine.root},
                          log);
    if (!peer.WaitForOutput("Access token: "))
        return "\x1e" + peer.Output();
    std::string output = peer.Output();
    for (int attempt = 0;
         attempt < 1000 && output.find('\n', output.find("Access token: ")) == std::string::npos; ++attempt)
    {
        usleep(10000);
        output = peer.Output();
    }
    const size_t addressAt = output.find("serving on ") + std::strlen("serving on ");
    const std::string address = output.substr(addressAt, output.find('\n', addressAt) - addressAt);
    const size_t tokenAt = output.find("Access token: ") + std::strlen("Access token: ");
    const std::string token = output.substr(tokenAt, output.find('\n', tokenAt) - tokenAt);
    std::string answers;
    for (const Request& request : requests)
    {
        std::vector<std::string> arguments = {"-H",
                                              "X-Korvex-Access-Token: " + token,
                                              "--max-time",
                                              "60",
                                              "-X",
                                              request.method,
                                              address + request.route};
        if (request.method == "POST")
            arguments.insert(arguments.end(), {"--data-binary", request.body});
        const ServerTest::HttpAnswer answer = ServerTest::CurlAnswer(arguments);
        answers += std::to_string(answer.status) + " " + answer.reason + "|" + answer.body + "\x1f";
    }
    peer.Signal(SIGTERM);
    // Past the host's own bound on its stop (20 s), it is said and ended.
    if (!peer.WaitForEnd(StopGuardMs))
    {
        peer.Signal(SIGKILL);
        peer.Wait();
        return answers + "\x1e" + peer.Output() + "\n(the host was still running after SIGTERM)";
    }
    return answers + "\x1e" + peer.Output();
}

HostRun ParseHostRun(const KorvexTest::ChildResult& run)
{
    HostRun result;
    const size_t split = run.text.find('\x1e');
    if (split == std::string::npos)
    {
        result.console = run.text;
        return result;
    }
    result.console = run.text.substr(split + 1);
    const std::string answers = run.text.substr(0, split);
    for (size_t start = 0; start < answers.size();)
    {
        const size_t end = answers.find('\x1f', start);
        result.answers.push_back(answers.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

HostRun RunHost(const Machine& machine, const std::string& user, mode_t umask,
                const std::vector<Request>& requests)
{
    return ParseHostRun(KorvexTest::RunAsAccount(machine.Accounts(), user, umask,
                                                 [&] { return HostBody(machine, requests); }));
}

#define KORVEX_SKIP_UNLESS_HOST_RUNS(run)                                                                    \
    if ((run).console.rfind(KorvexTest::AccountsUnavailable, 0) == 0 ||                                      \
        (run).console.rfind("unreachable", 0) == 0)                                                          \
    GTEST_SKIP() << (run).console

const std::string NotesRoute = "addon_data?type=file&module=notes.json";
const std::string EarlierNotes = R"({"note":"stored by a page of the previous release"})";

// What the previous release stored is what the page reads after the update, where the
// administrator restored the user's folder in the product folder (root's, 0755: read as the
// user's, but no folder to keep the user's data in) and the data go to the home now:
// the console says why the folder is not used and where the data are kept, and what was
// carried over from it; the page gets the earlier files and settings and keeps what it stores
// from one start of the host to the next.
TEST(StandinUserData, WhatThePreviousReleaseStoredIsServedAfterTheUpdate)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("curl"))
        GTEST_SKIP() << "curl is missing (scripts/setup installs it)";
    Machine machine;
    KorvexTest::PlantFolder(machine.product + "/" + machine.module, 0, 0, 0755);
    LayEarlierData(machine.Named("kxfred"), 0, 0);
    const std::string key = machine.homes + "/kxfred/.local/share/Korvex";
    fs::create_directories(key);
    for (const std::string& folder : {key, key.substr(0, key.rfind('/')), key.substr(0, key.rfind("/share"))})
    {
        ASSERT_EQ(0, ::chown(folder.c_str(), Fred, Fred));
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
    }
    const HostRun first = RunHost(machine, "kxfred", 002,
                                  {{"GET", NotesRoute, ""},
                                   {"GET", "config", ""},
                                   {"POST", "addon_data?type=file&module=new.json", "stored now"},
                                   {"POST", "config", R"({"proxy":"none"})"}});
    KORVEX_SKIP_UNLESS_HOST_RUNS(first);
    const std::string named = machine.Named("kxfred");
    const std::string home = machine.HomeData("kxfred");
    EXPECT_NE(first.console.find("The user's data folder " + named + "/ is not used (" + named +
                                 ": it belongs to user 0): the user's data are kept in " + home + "/"),
              std::string::npos)
        << first.console;
    EXPECT_NE(first.console.find("What an earlier release kept for the user in " + named +
                                 "/ was copied into " + home + "/"),
              std::string::npos)
        << first.console;
    ASSERT_EQ(first.answers.size(), 4u) << first.console;
    EXPECT_EQ(first.answers[0], "200 OK|" + EarlierNotes);
    EXPECT_NE(first.answers[1].find("\"lang\":\"de\""), std::string::npos) << first.answers[1];
    EXPECT_NE(first.answers[1].find("\"proxy\":\"direct\""), std::string::npos) << first.answers[1];
    EXPECT_EQ(first.answers[2], "200 OK|");
    EXPECT_EQ(first.answers[3].substr(0, 4), "200 ") << first.answers[3];

    const HostRun second = RunHost(
        machine, "kxfred", 002, {{"GET", "addon_data?type=file&module=new.json", ""}, {"GET", "config", ""}});
    ASSERT_EQ(second.answers.size(), 2u) << second.console;
    EXPECT_EQ(second.answers[0], "200 OK|stored now");
    EXPECT_NE(second.answers[1].find("\"proxy\":\"none\""), std::string::npos) << second.answers[1];
    EXPECT_EQ(second.console.find("was copied into"), std::string::npos) << second.console;
    // The earlier folder is as the previous release left it.
    EXPECT_EQ(ReadFileBytes(named + "/Korvex Tools/notes.json"), EarlierNotes);
    EXPECT_FALSE(fs::exists(named + "/Korvex Tools/new.json"));
}

// A user whose primary group is shared, under umask 002, on a fresh machine: the page's files
// and settings are stored (200) in the folder under the product folder the add-on makes with
// its own modes, and read back by the next start.
TEST(StandinUserData, ASharedPrimaryGroupUnderUmask002StoresAndReadsBack)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("curl"))
        GTEST_SKIP() << "curl is missing (scripts/setup installs it)";
    Machine machine;
    const HostRun first = RunHost(
        machine, "kxgina", 002, {{"POST", NotesRoute, "gina's"}, {"POST", "config", R"({"proxy":"none"})"}});
    KORVEX_SKIP_UNLESS_HOST_RUNS(first);
    ASSERT_EQ(first.answers.size(), 2u) << first.console;
    EXPECT_EQ(first.answers[0], "200 OK|");
    EXPECT_EQ(first.answers[1].substr(0, 4), "200 ") << first.answers[1];
    EXPECT_EQ(first.console.find("is not used"), std::string::npos) << first.console;
    const HostRun second = RunHost(machine, "kxgina", 002, {{"GET", NotesRoute, ""}, {"GET", "config", ""}});
    ASSERT_EQ(second.answers.size(), 2u) << second.console;
    EXPECT_EQ(second.answers[0], "200 OK|gina's");
    EXPECT_NE(second.answers[1].find("\"proxy\":\"none\""), std::string::npos) << second.answers[1];
    struct stat st = {};
    ASSERT_EQ(0, ::stat((machine.Named("kxgina") + "/Korvex Tools/notes.json").c_str(), &st));
    EXPECT_EQ(st.st_uid, Gina);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A data folder the user moved and put a link of their own in its place serves its files;
// an add-on folder in it that is no folder of the user's (another user's link there, as the
// administrator could leave it) is answered with a failure, never 200 with no bytes, and
// nothing is written through it.
TEST(StandinUserData, TheUsersLinkServesAndAFolderThatCannotBeUsedIsNoEmptyAnswer)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("curl"))
        GTEST_SKIP() << "curl is missing (scripts/setup installs it)";
    Machine machine;
    KorvexTest::PlantFolder(machine.product + "/" + machine.module, 0, 0, 01777);
    const std::string moved = machine.top + "/moved";
    LayEarlierData(moved, Fred, Fred);
    ASSERT_EQ(0, ::symlink(moved.c_str(), machine.Named("kxfred").c_str()));
    ASSERT_EQ(0, ::lchown(machine.Named("kxfred").c_str(), Fred, Fred));
    const HostRun linked = RunHost(machine, "kxfred", 022, {{"GET", NotesRoute, ""}});
    KORVEX_SKIP_UNLESS_HOST_RUNS(linked);
    ASSERT_EQ(linked.answers.size(), 1u) << linked.console;
    EXPECT_EQ(linked.answers[0], "200 OK|" + EarlierNotes);
    EXPECT_EQ(linked.console.find("is not used"), std::string::npos) << linked.console;

    // Another user's link in place of the add-on's folder, to a folder of that user's.
    const std::string bobs = machine.top + "/bobs";
    KorvexTest::PlantFolder(bobs, Bob, Bob, 0777);
    KorvexTest::WriteFileBytes(bobs + "/notes.json", "ATTACKER DATA");
    fs::rename(moved + "/Korvex Tools", moved + "/Korvex Tools.aside");
    ASSERT_EQ(0, ::symlink(bobs.c_str(), (moved + "/Korvex Tools").c_str()));
    ASSERT_EQ(0, ::lchown((moved + "/Korvex Tools").c_str(), Bob, Bob));
    const HostRun refused =
        RunHost(machine, "kxfred", 022, {{"GET", NotesRoute, ""}, {"POST", NotesRoute, "secret of fred"}});
    ASSERT_EQ(refused.answers.size(), 2u) << refused.console;
    EXPECT_EQ(refused.answers[0], "500 Desired file is not accessible|");
    EXPECT_EQ(refused.answers[1], "500 Failed to write desired file data|");
    EXPECT_EQ(ReadFileBytes(bobs + "/notes.json"), "ATTACKER DATA");
    EXPECT_EQ(KorvexTest::FileNames(bobs), std::vector<std::string>{"notes.json"});
}

// Another user swaps a link of theirs at the module's folder, again and again, between a
// folder of theirs (holding "ATTACKER DATA" where the page's file would be) and a folder of
// root's every user may write, while the page reads and stores through the host: the host
// refuses the link at its start, every read answers what the page stored, and no byte the page
// stores lands in the other user's folders.
TEST(StandinUserData, AnotherUsersLinkSwappedMeanwhileNeverLeadsThePagesReadsOrWrites)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("curl"))
        GTEST_SKIP() << "curl is missing (scripts/setup installs it)";
    Machine machine;
    const std::string bobs = machine.top + "/bobs";
    const std::string shared = machine.top + "/shared";
    KorvexTest::PlantFolder(bobs, Bob, Bob, 0777);
    KorvexTest::PlantFolder(bobs + "/kxfred", Bob, Bob, 0777);
    KorvexTest::PlantFolder(bobs + "/kxfred/Korvex Tools", Bob, Bob, 0777);
    KorvexTest::WriteFileBytes(bobs + "/kxfred/Korvex Tools/notes.json", "ATTACKER DATA");
    ASSERT_EQ(0, ::chown((bobs + "/kxfred/Korvex Tools/notes.json").c_str(), Bob, Bob));
    ASSERT_EQ(0, ::chmod((bobs + "/kxfred/Korvex Tools/notes.json").c_str(), 0666));
    KorvexTest::PlantFolder(shared, 0, 0, 01777);
    const std::string stop = machine.top + "/logs/stop";
    const std::string swapping = machine.top + "/logs/swapping";
    const std::string link = machine.product + "/" + machine.module;
    constexpr int Rounds = 40;
    std::vector<Request> requests;
    for (int i = 0; i < Rounds; ++i)
    {
        requests.push_back({"POST", NotesRoute, "secret " + std::to_string(i)});
        requests.push_back({"GET", NotesRoute, ""});
    }
    const auto results = KorvexTest::RunAsAccounts(
        machine.Accounts(),
        {{"kxbob",
          [&]
          {
              int count = 0;
              const std::string next = machine.top + "/logs/next";
              while (::access(stop.c_str(), F_OK) != 0)
              {
                  ::unlink(next.c_str());
                  if (::symlink(count % 2 == 0 ? bobs.c_str() : shared.c_str(), next.c_str()) != 0 ||
                      ::rename(next.c_str(), link.c_str()) != 0)
                      return std::string("swap failed: ") + std::strerror(errno);
                  if (++count == 1)
                      KorvexTest::WriteFileBytes(swapping, "");
              }
              return std::string(count > 1 ? "swapped" : "swapped once");
          }},
         {"kxfred",
          [&]
          {
              while (::access(swapping.c_str(), F_OK) != 0)
                  ::usleep(1000);
              const std::string text = HostBody(machine, requests);
              KorvexTest::WriteFileBytes(stop, "");
              return text;
          }}},
        022);
    ASSERT_EQ(results.size(), 2u);
    if (results[0].text.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
        GTEST_SKIP() << results[0].text;
    EXPECT_EQ(results[0].text, "swapped");
    const HostRun run = ParseHostRun(results[1]);
    KORVEX_SKIP_UNLESS_HOST_RUNS(run);
    ASSERT_EQ(run.answers.size(), requests.size()) << run.console;
    for (int i = 0; i < Rounds; ++i)
    {
        EXPECT_EQ(run.answers[2 * i], "200 OK|");
        EXPECT_EQ(run.answers[2 * i + 1], "200 OK|secret " + std::to_string(i));
    }
    EXPECT_NE(run.console.find("The user's data folder " + machine.Named("kxfred") + "/ is not used"),
              std::string::npos)
        << run.console;
    EXPECT_EQ(ReadFileBytes(machine.HomeData("kxfred") + "/Korvex Tools/notes.json"),
              "secret " + std::to_string(Rounds - 1));
    EXPECT_EQ(ReadFileBytes(bobs + "/kxfred/Korvex Tools/notes.json"), "ATTACKER DATA");
    EXPECT_EQ(KorvexTest::FileNames(bobs + "/kxfred/Korvex Tools"), std::vector<std::string>{"notes.json"});
    EXPECT_TRUE(KorvexTest::FileNames(shared).empty());
}
// Another user's FUSE mount at the machine-wide plug-in folder, showing their store as the
// user's, its daemon stopped: the plug-in beside the library runs for the page and the host
// ends on SIGTERM as always, since nothing asks that folder anything before it is judged (and
// judging it reads the mount table, not the file system).
TEST(StandinUserData, AStoppedMountAtTheMachinesPluginFolderHoldsNeitherAPluginRunNorTheStop)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("curl"))
        GTEST_SKIP() << "curl is missing (scripts/setup installs it)";
    if (!KorvexTest::HaveProgram("bindfs"))
        GTEST_SKIP() << "bindfs is missing (scripts/setup installs it)";
    Machine machine;
    const KorvexTest::TestAccounts accounts = machine.Accounts();
    const std::string store = machine.top + "/bobs-store";
    const std::string point = machine.product + "/Plugin";
    const KorvexTest::ChildResult run = KorvexTest::RunAsAccount(
        accounts, "root", 022,
        [&]() -> std::string
        {
            const std::string unavailable = KorvexTest::LetUsersMount();
            if (!unavailable.empty())
                return KorvexTest::AccountsUnavailable + ("FUSE: " + unavailable);
            KorvexTest::PlantFolder(store, Bob, Bob, 0755);
            KorvexTest::PlantFolder(point, Bob, Bob, 0755);
            KorvexTest::UserMount mount(accounts, "kxbob",
                                        {"bindfs", "-f", "--force-user=" + std::to_string(Fred),
                                         "--force-group=" + std::to_string(Fred), "--perms=0700", store,
                                         point},
                                        point);
            if (!mount.Failure().empty())
                return KorvexTest::AccountsUnavailable + ("FUSE: " + mount.Failure());
            mount.StopDaemon();
            return KorvexTest::RunAsAccountHere(
                       accounts, "kxfred", 022,
                       [&] {
                           return HostBody(machine, {{"POST", "plugin/Echo", R"({"x":1})"}});
                       })
                .text;
        });
    const HostRun host = ParseHostRun(run);
    KORVEX_SKIP_UNLESS_HOST_RUNS(host);
    ASSERT_TRUE(run.exited) << run.text;
    ASSERT_EQ(host.answers.size(), 1u) << host.console;
    EXPECT_EQ(host.answers[0].substr(0, 4), "200 ") << host.answers[0] << "\n" << host.console;
    EXPECT_EQ(host.console.find("still running"), std::string::npos) << host.console;
    // Its refusal is said where the user sees it.
    EXPECT_NE(host.console.find("No plug-in is loaded from " + point + ": "), std::string::npos)
        << host.console;
}
// The project's properties are the user's: another account's "project" folder open to all in a
// root every user may write is neither read nor written; the user's properties go to a
// project folder in the user's own data folder, made the user's alone.
TEST(StandinUserData, AnotherAccountsProjectFolderUnderTheRootIsNeverTheUsers)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("curl"))
        GTEST_SKIP() << "curl is missing (scripts/setup installs it)";
    Machine machine;
    ASSERT_EQ(0, ::chmod(machine.root.c_str(), 0777));
    const std::string theirs = machine.root + "/project";
    KorvexTest::PlantFolder(theirs, Gina, StaffGroup, 0777);
    const std::string theirFile = theirs + "/properties.xml";
    KorvexTest::WriteFileBytes(theirFile,
                               "<KorvexUserData version=\"1.0\"><Properties><Unique><owner>gina</owner>"
                               "</Unique></Properties><CustomProperties /></KorvexUserData>");
    ASSERT_EQ(0, ::chown(theirFile.c_str(), Gina, StaffGroup));
    ASSERT_EQ(0, ::chmod(theirFile.c_str(), 0666));
    const std::string before = KorvexTest::Contents(theirs);
    const HostRun run = RunHost(machine, "kxfred", 022,
                                {{"GET", "properties", ""},
                                 {"POST", "properties", R"({"owner":"fred"})"},
                                 {"GET", "properties", ""}});
    KORVEX_SKIP_UNLESS_HOST_RUNS(run);
    ASSERT_EQ(run.answers.size(), 3u) << run.console;
    EXPECT_EQ(run.answers[0], "200 OK|{}") << run.console;
    EXPECT_EQ(run.answers[1].substr(0, 4), "200 ") << run.answers[1];
    EXPECT_EQ(run.answers[2], R"(200 OK|{"owner":"fred"})") << run.console;
    EXPECT_EQ(KorvexTest::Contents(theirs), before);
    const std::string own = machine.HomeData("kxfred") + "/project";
    EXPECT_EQ(KorvexTest::OwnerAndMode(own), std::to_string(Fred) + " 700");
    EXPECT_NE(KorvexTest::ReadFileBytes(own + "/properties.xml").find("<owner>fred</owner>"),
              std::string::npos);
}
} // namespace
