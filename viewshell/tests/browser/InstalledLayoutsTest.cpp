// The installed product in the folders installations really lie in, as the administrator and
// as an ordinary user meet it: `cmake --install` into a prefix its group may write (root:staff
// 2775, as Debian keeps /usr/local where /etc/staff-group-for-usr-local is), into a lab's
// folder of its group installed by the administrator and by a member under umask 002, and
// into a folder of the user's own shared with a colleague for reading through an access list.
// In each the host's bridge opens the page in a real window, the page finds the browser's API
// and runs the plug-in beside the library through the host, and nothing is refused (no
// refusal on the console, no text shown as its key). The accounts are the tests' own
// (TestAccounts); each run is a child of its own, on this program's display.
#include "BrowserTestSupport.h"
#include "KorvexBuiltPaths.h"

#include "JsonTestSupport.h"
#include "TestAccounts.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using namespace BrowserTest;
using KorvexTest::Alice;
using KorvexTest::Bob;
using KorvexTest::ProjectGroup;
using KorvexTest::StaffGroup;

// Ordinary users of these tests' own, who run the installation: their hosts keep their locks in
// their own folders in /tmp too ("/tmp/korvex-<uid>"), which are these tests' alone, taken in
// turn by the test programs of the machine and removed after each test.
constexpr uid_t Linda = 61111;
constexpr uid_t Mike = 61112;

class UsersTurn
{
public:
    UsersTurn() : m_turn("korvex-installed-layouts") { Clean(); }
    ~UsersTurn() { Clean(); }

private:
    static void Clean()
    {
        for (const uid_t user : {Linda, Mike})
            KorvexTest::RunCommand({"rm", "-rf", "/tmp/korvex-" + std::to_string(user)});
    }
    KorvexTest::MachineTurn m_turn;
};

// The page: the browser's API, then the plug-in beside the library through the host.
constexpr const char* Page = R"(<html><head><title>Layout</title></head><body><script>
    function report(name, text) { return fetch('/report/' + name, {method: 'POST', body: String(text)}); }
    const api = typeof korvex !== 'undefined' && korvex.isCef === true;
    report('api', api);
    if (api)
        korvex.addon_api_config(function (config) {
            fetch(config.server.replace(/\/+$/, '') + '/plugin/Echo',
                  {method: 'POST', headers: {'X-Korvex-Access-Token': config.token}, body: '{"ask":"layout"}'})
                .then(answer => answer.text()).then(text => report('plugin', text),
                                                    error => report('plugin', 'failed: ' + error));
        });
    </script></body></html>)";

// One run of the installed host with the page, as whoever runs it: "api <report>", "plugin
// <ask>", "browser <opened ...>" and the console, a line each.
std::string ServeThePage(const std::string& libraries, const std::string& own)
{
    FixtureSite site;
    site.AddPage("layout", Page);
    std::unique_ptr<Process> host;
    if (Process::Start({libraries + "/korvex_standin_host", "--port", "0", "--range", "0", "--root",
                        own + "/root", "--user-data", own + "/user", "--open-tool", site.Url("page/layout")},
                       host, Process::Streams::JoinedOutputPipe, Process::Group::Own) != 0)
        return "the host did not start";
    const std::string api = site.WaitForReport("api");
    const std::string plugin = site.WaitForReport("plugin");
    ::kill(host->Id(), SIGTERM);
    if (!host->WaitFor(60000))
        host->Kill();
    std::string console;
    char buffer[4096];
    for (long read; host->OutputAvailable() > 0 && (read = host->ReadOutput(buffer, sizeof buffer)) > 0;)
        console.append(buffer, static_cast<size_t>(read));
    std::string ask = plugin;
    if (plugin.rfind("{", 0) == 0)
    {
        const Json::Value echoed = KorvexTest::ParseJson(plugin);
        if (echoed.isObject() && echoed["ask"].isString())
            ask = echoed["ask"].asString();
    }
    KorvexTest::WaitForChildrenToEnd();
    return "api " + api + "\nplugin " + ask + "\nconsole\n" + console;
}

struct Layout
{
    // Lays the prefix's folders out under the top folder and installs there as the installer
    // would; the prefix.
    std::function<std::string(const std::string& top, const KorvexTest::TestAccounts& accounts)> install;
    // The ordinary user who runs it besides root.
    std::string user;
    uid_t uid;
};

// Both installations the stand-in host needs; empty when done, else the output.
std::string RunInstall(const std::string& prefix)
{
    for (const std::vector<std::string>& install :
         {std::vector<std::string>{KORVEX_CMAKE, "--install", KORVEX_BUILD_FOLDER, "--prefix", prefix},
          std::vector<std::string>{KORVEX_CMAKE, "--install", KORVEX_BUILD_FOLDER, "--prefix", prefix,
                                   "--component", "standin"}})
    {
        const KorvexTest::CommandResult installed = KorvexTest::RunCommand(install);
        if (installed.exitCode != 0)
            return installed.output;
    }
    return std::string();
}

// Installs into the prefix under the umask given; then gives what it made (the prefix and
// everything in it) to the installer, as that user's own install would have left it (the build's
// install manifest is root's to write). Empty when done, else the installer's output.
std::string Install(const std::string& prefix, mode_t umask = 022, uid_t installer = 0)
{
    const mode_t before = ::umask(umask);
    std::string failed = RunInstall(prefix);
    ::umask(before);
    if (failed.empty() && installer != 0)
    {
        const KorvexTest::CommandResult given =
            KorvexTest::RunCommand({"chown", "-R", "--no-dereference", std::to_string(installer), prefix});
        if (given.exitCode != 0)
            failed = given.output;
    }
    return failed;
}

// Runs the layout's installation as root and as its user: each gets the page's API, the
// plug-in's answer, an opened window, and no refusal or key on the console.
void ServeEveryoneIn(const Layout& layout)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    const UsersTurn turn;
    KorvexTest::TempDir top;
    ASSERT_EQ(0, ::chmod(top.Path().c_str(), 0755));
    KorvexTest::PlantFolder(top.File("homes"), 0, 0, 0755);
    KorvexTest::PlantFolder(top.File("homes/" + layout.user), layout.uid, layout.uid, 0700);
    KorvexTest::TestAccounts accounts = KorvexTest::StandardAccounts();
    for (const auto& [name, uid] : {std::pair<std::string, uid_t>{"kxlinda", Linda}, {"kxmike", Mike}})
    {
        accounts.users.push_back({name, uid, uid, top.File("homes/" + name)});
        accounts.groups.push_back({name, uid, {}});
    }
    const std::string prefix = layout.install(top.Path(), accounts);
    ASSERT_FALSE(prefix.empty());
    const std::string libraries = prefix + "/" KORVEX_INSTALL_LIBDIR;
    // The display's key, for the ordinary user too.
    const char* authority = std::getenv("XAUTHORITY");
    const std::string key = top.File("homes/" + layout.user + "/.Xauthority");
    if (authority != nullptr)
    {
        KorvexTest::WriteFileBytes(key, KorvexTest::ReadFileBytes(authority));
        ASSERT_EQ(0, ::chown(key.c_str(), layout.uid, layout.uid));
        ASSERT_EQ(0, ::chmod(key.c_str(), 0600));
    }
    for (const std::pair<std::string, uid_t>& runner :
         {std::pair<std::string, uid_t>{"root", 0}, std::pair<std::string, uid_t>{layout.user, layout.uid}})
    {
        SCOPED_TRACE(runner.first);
        const std::string own = top.File("run-" + runner.first);
        KorvexTest::PlantFolder(own, runner.second, runner.second, 0700);
        const KorvexTest::ChildResult run =
            KorvexTest::RunAsAccount(accounts, runner.first, 022,
                                     [&]
                                     {
                                         if (runner.second != 0)
                                         {
                                             ::setenv("HOME", top.File("homes/" + layout.user).c_str(), 1);
                                             ::setenv("XAUTHORITY", key.c_str(), 1);
                                             ::unsetenv("XDG_RUNTIME_DIR");
                                         }
                                         return ServeThePage(libraries, own);
                                     });
        KORVEX_SKIP_UNLESS_ACCOUNTS(run);
        const std::string& text = run.text;
        EXPECT_EQ(text.rfind("api true\nplugin layout\n", 0), 0u) << text;
        EXPECT_NE(text.find("\nBrowser opened "), std::string::npos) << text;
        for (const char* refused :
             {"Korvex: ", "Failed to start the process for obtaining the CEF password", "STR_"})
            EXPECT_EQ(text.find(refused), std::string::npos) << refused << "\n" << text;
    }
}

TEST(BrowserInstalledLayouts, APrefixItsGroupMayWriteServesRootAndAnOrdinaryUser)
{
    ServeEveryoneIn({[](const std::string& top, const KorvexTest::TestAccounts&)
                     {
                         const std::string prefix = top + "/usr-local";
                         KorvexTest::PlantFolder(prefix, 0, StaffGroup, 02775);
                         KorvexTest::PlantFolder(prefix + "/" KORVEX_INSTALL_LIBDIR, 0, StaffGroup, 02775);
                         const std::string failed = Install(prefix);
                         EXPECT_EQ(failed, "");
                         return failed.empty() ? prefix : std::string();
                     },
                     "kxlinda", Linda});
}

TEST(BrowserInstalledLayouts, ALabsFolderTheAdministratorInstalledInServesRootAndAnOrdinaryUser)
{
    ServeEveryoneIn({[](const std::string& top, const KorvexTest::TestAccounts&)
                     {
                         KorvexTest::PlantFolder(top + "/lab", 0, ProjectGroup, 02775);
                         const std::string failed = Install(top + "/lab/korvex");
                         EXPECT_EQ(failed, "");
                         return failed.empty() ? top + "/lab/korvex" : std::string();
                     },
                     "kxlinda", Linda});
}

// The member installs under umask 002 (the installation is the member's, its group's to
// write); a user of the machine who is no member runs it too.
TEST(BrowserInstalledLayouts, ALabsFolderAMemberInstalledInServesRootAndAnOrdinaryUser)
{
    ServeEveryoneIn({[](const std::string& top, const KorvexTest::TestAccounts&)
                     {
                         KorvexTest::PlantFolder(top + "/lab", 0, ProjectGroup, 02775);
                         const std::string prefix = top + "/lab/korvex";
                         const std::string failed = Install(prefix, 002, Bob);
                         EXPECT_EQ(failed, "");
                         return failed.empty() ? prefix : std::string();
                     },
                     "kxlinda", Linda});
}

// A user's own folder made under umask 002 with the user's private group, shared with a
// colleague for reading through an access list: the colleague runs it.
TEST(BrowserInstalledLayouts, AUsersFolderSharedThroughAnAccessListServesRootAndTheColleague)
{
    if (!KorvexTest::HaveProgram("setfacl"))
        GTEST_SKIP() << "setfacl is missing (scripts/setup installs acl)";
    ServeEveryoneIn({[](const std::string& top, const KorvexTest::TestAccounts&)
                     {
                         const std::string prefix = top + "/alices/build";
                         KorvexTest::PlantFolder(top + "/alices", Alice, Alice, 0775);
                         std::string failed = Install(prefix, 002, Alice);
                         if (failed.empty())
                             failed = KorvexTest::RunCommand(
                                          {"chgrp", "-R", "--no-dereference", std::to_string(Alice), prefix})
                                          .output;
                         EXPECT_EQ(failed, "");
                         const KorvexTest::CommandResult shared = KorvexTest::RunCommand(
                             {"setfacl", "-R", "-m", "u:" + std::to_string(Mike) + ":rX", top + "/alices"});
                         EXPECT_EQ(shared.exitCode, 0) << shared.output;
                         return failed.empty() && shared.exitCode == 0 ? prefix : std::string();
                     },
                     "kxmike", Mike});
}
} // namespace
