// What the product takes from beside its library (programs, plug-ins, the installation's
// settings and texts, the stored update), in the folders installations really lie in, as root
// and as ordinary users of the machine: whatever is no more exposed than the library the host
// runs is taken (a prefix of the staff group, a lab's folder of its group installed by the
// administrator or by a member, a build tree shared with a colleague through an access list);
// what someone could have put there who could not change the library is refused (another
// user's file in root's folder, a file every user may write beside a library they may not, a
// link leading to another user's place, a folder of a group in root's folder). A refusal is
// said on the standard error stream and in the user's own log, naming the item, its place and
// the rule; refused texts give way to the built-in texts, never to the keys.
#include "CUtils.h"
#include "LocalizationTestAccess.h"
#include "ModuleFiles.h"
#include "TestAccounts.h"
#include "TestSupport.h"
#include "UserDataFolder.h"
#include "text/BuiltInTexts.h"
#include "text/LocalizationManager.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using KorvexTest::Alice;
using KorvexTest::Bob;
using KorvexTest::ProjectGroup;
using KorvexTest::StaffGroup;

// What an installation lays beside the library, each judged as the product takes it.
const std::vector<std::string> Files = {"PluginProbe", "Plugin_Echo.so", "zentrak_config.ini",
                                        "zentrak_loc.db", "update/setup.bin"};
const std::vector<std::string> Folders = {"update"};
// The installation's text of STR_OK, told from the built-in "OK".
const std::string InstalledOk = "OK, as installed";
// The library's file and the name the loader gives it, as an installation links them.
const std::string LibraryFile = "libKorvex_Common.so.3.2.6";
const std::string LibraryName = "libKorvex_Common.so.3";

void Plant(const std::string& path, const std::string& bytes, uid_t owner, gid_t group, mode_t mode)
{
    KorvexTest::WriteFileBytes(path, bytes);
    if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
}

// The installation's texts' database, whose STR_OK reads InstalledOk.
void PlantTexts(const std::string& path, uid_t owner, gid_t group, mode_t mode)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_TRUE(BuiltInTexts::Write(db));
    EXPECT_EQ(
        sqlite3_exec(
            db,
            ("UPDATE string SET value = '" + InstalledOk + "' WHERE key = 'STR_OK' AND language = 1").c_str(),
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
}

// An installation in the folder, as its installer leaves it: folders of the folder mode (a
// setgid parent's group and bit are inherited), programs and libraries 0777, other files 0666,
// each less the installer's umask; the update stored (closed to others, as the store leaves it).
void Install(const std::string& folder, uid_t owner, gid_t group, mode_t folderMode, mode_t umask)
{
    Plant(folder + "/" + LibraryFile, "the library", owner, group, 0777 & ~umask);
    KorvexTest::PlantLink(folder + "/" + LibraryName, LibraryFile, owner);
    Plant(folder + "/PluginProbe", "#!/bin/sh\n", owner, group, 0777 & ~umask);
    Plant(folder + "/Plugin_Echo.so", "a plug-in", owner, group, 0777 & ~umask);
    Plant(folder + "/zentrak_config.ini", "[settings]\n", owner, group, 0666 & ~umask);
    PlantTexts(folder + "/zentrak_loc.db", owner, group, 0666 & ~umask);
    KorvexTest::PlantFolder(folder + "/update", owner, group, folderMode & ~static_cast<mode_t>(022));
    Plant(folder + "/update/setup.bin", "an installer", owner, group, 0755);
}

struct UserRun
{
    std::string user;
    // The items refused, each with who its refusal names; the rest are taken.
    std::map<std::string, std::string> refused;
};

struct Layout
{
    const char* name;
    // Lays it out under the top folder (root's, 0755) as root; the library's folder.
    std::function<std::string(const std::string& top)> lay;
    std::vector<UserRun> runs;
};

// "<item>: taken" or "<item>: refused <why>" for each item, "texts: <STR_OK>", then what the
// standard error stream and the user's own log got, as the user meets them.
std::string Judge(const std::string& top, const std::string& library)
{
    CUtils::SetSystemProgramDataPath(KorvexTest::W(top + "/root"));
    CUtils::SetModuleFilePath(KorvexTest::W(library + "/" + LibraryName));
    const int said = ::memfd_create("stderr", MFD_CLOEXEC);
    const int kept = ::dup(STDERR_FILENO);
    if (said < 0 || kept < 0 || ::dup2(said, STDERR_FILENO) < 0)
        return std::string("no standard error of the child's own: ") + std::strerror(errno);
    std::string text;
    const auto verdict = [&](const std::string& item, const std::string& taken, int error)
    {
        if (!taken.empty())
            return item + ": taken\n";
        if (error == EPERM)
            return item + ": refused " + ModuleFiles::WhyNot(library + "/" + item) + "\n";
        return item + ": " + std::strerror(error) + "\n";
    };
    for (const std::string& file : Files)
    {
        int error = 0;
        const std::string taken = ModuleFiles::Judged(library + "/" + file, &error);
        text += verdict(file, taken, error);
    }
    for (const std::string& folder : Folders)
    {
        int error = 0;
        const std::string taken = ModuleFiles::JudgedFolder(library + "/" + folder, &error);
        text += verdict(folder, taken, error);
    }
    LocalizationManagerTestAccess::LoadFresh(library);
    text += "texts: " + CUtils::WstringToStringUTF8(LocalizationManager::GetW(LocalizedStringCode::STR_OK)) +
            "\n";
    // The user's data folder chosen after the refusals: what was said waited for it.
    const UserDataFolder& data = UserDataFolder::Get();
    ::dup2(kept, STDERR_FILENO);
    ::close(kept);
    std::string console(65536, '\0');
    const ssize_t got = ::pread(said, &console[0], console.size(), 0);
    console.resize(got > 0 ? static_cast<size_t>(got) : 0);
    ::close(said);
    for (size_t start = 0; start < console.size();)
    {
        const size_t end = console.find('\n', start);
        const std::string line = console.substr(start, end - start);
        if (line.rfind("Korvex: ", 0) == 0)
            text += "said: " + line.substr(8) + "\n";
        start = end == std::string::npos ? console.size() : end + 1;
    }
    const std::string log = data.Path() + "/korvex.log";
    text +=
        "log: " + (::access(log.c_str(), F_OK) == 0 ? KorvexTest::ReadFileBytes(log) : std::string()) + "\n";
    return text;
}

// The lines of the text that begin with the prefix, without it.
std::vector<std::string> LinesOf(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();)
    {
        const size_t end = text.find('\n', start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(prefix.size()));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(BesideTheLibrary, WhatIsNoMoreExposedThanTheLibraryIsTakenAndTheRestRefusedAndSaid)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    const bool accessLists = KorvexTest::HaveProgram("setfacl");
    KorvexTest::TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
    const std::string alice = std::to_string(Alice);
    const std::string bob = std::to_string(Bob);
    const Layout layouts[] = {
        {"a prefix of the staff group (2775 root:staff), installed by root",
         [](const std::string& top)
         {
             KorvexTest::PlantFolder(top + "/local", 0, StaffGroup, 02775);
             KorvexTest::PlantFolder(top + "/local/lib", 0, StaffGroup, 02775);
             Install(top + "/local/lib", 0, StaffGroup, 02755, 022);
             return top + "/local/lib";
         },
         {{"root", {}}, {"kxcarol", {}}, {"kxalice", {}}}},
        {"a lab's folder of its group (2775 root:kxproj), installed by the administrator",
         [](const std::string& top)
         {
             KorvexTest::PlantFolder(top + "/lab", 0, ProjectGroup, 02775);
             KorvexTest::PlantFolder(top + "/lab/korvex", 0, ProjectGroup, 02755);
             Install(top + "/lab/korvex", 0, ProjectGroup, 02755, 022);
             return top + "/lab/korvex";
         },
         {{"root", {}}, {"kxalice", {}}, {"kxcarol", {}}}},
        {"a lab's folder of its group, installed by a member under umask 002",
         [](const std::string& top)
         {
             KorvexTest::PlantFolder(top + "/lab", 0, ProjectGroup, 02775);
             KorvexTest::PlantFolder(top + "/lab/korvex", Alice, ProjectGroup, 02775);
             Install(top + "/lab/korvex", Alice, ProjectGroup, 02775, 002);
             return top + "/lab/korvex";
         },
         {{"root", {}}, {"kxalice", {}}, {"kxbob", {}}, {"kxcarol", {}}}},
        {"a build tree under umask 002 with the owner's group, shared for reading by an access list",
         [&](const std::string& top)
         {
             KorvexTest::PlantFolder(top + "/home", 0, 0, 0755);
             KorvexTest::PlantFolder(top + "/home/alice", Alice, Alice, 0775);
             KorvexTest::PlantFolder(top + "/home/alice/build", Alice, Alice, 0775);
             Install(top + "/home/alice/build", Alice, Alice, 0775, 002);
             if (accessLists)
             {
                 const auto shared =
                     KorvexTest::RunCommand({"setfacl", "-R", "-m", "u:" + bob + ":rX", top + "/home/alice"});
                 EXPECT_EQ(shared.exitCode, 0) << shared.output;
             }
             return top + "/home/alice/build";
         },
         {{"root", {}}, {"kxalice", {}}, {"kxbob", {}}}},
        {"another user's file in a folder only root may write",
         [](const std::string& top)
         {
             KorvexTest::PlantFolder(top + "/opt", 0, 0, 0755);
             Install(top + "/opt", 0, 0, 0755, 022);
             Plant(top + "/opt/PluginProbe", "#!/bin/sh\n", Alice, Alice, 0755);
             return top + "/opt";
         },
         {{"root", {{"PluginProbe", "user " + alice}}}, {"kxbob", {{"PluginProbe", "user " + alice}}}}},
        {"files every user may write beside a library they may not",
         [](const std::string& top)
         {
             KorvexTest::PlantFolder(top + "/opt", 0, 0, 0755);
             Install(top + "/opt", 0, 0, 0755, 022);
             ::chmod((top + "/opt/zentrak_config.ini").c_str(), 0666);
             ::chmod((top + "/opt/zentrak_loc.db").c_str(), 0666);
             return top + "/opt";
         },
         {{"root", {{"zentrak_config.ini", "every user"}, {"zentrak_loc.db", "every user"}}},
          {"kxalice", {{"zentrak_config.ini", "every user"}, {"zentrak_loc.db", "every user"}}}}},
        {"a link leading to another user's place",
         [](const std::string& top)
         {
             KorvexTest::PlantFolder(top + "/opt", 0, 0, 0755);
             Install(top + "/opt", 0, 0, 0755, 022);
             KorvexTest::PlantFolder(top + "/alices", Alice, Alice, 0755);
             Plant(top + "/alices/Plugin_Echo.so", "hers", Alice, Alice, 0755);
             ::unlink((top + "/opt/Plugin_Echo.so").c_str());
             KorvexTest::PlantLink(top + "/opt/Plugin_Echo.so", top + "/alices/Plugin_Echo.so", 0);
             return top + "/opt";
         },
         {{"root", {{"Plugin_Echo.so", "user " + alice}}}, {"kxbob", {{"Plugin_Echo.so", "user " + alice}}}}},
        {"an update folder of a group in a folder only root may write",
         [](const std::string& top)
         {
             KorvexTest::PlantFolder(top + "/opt", 0, 0, 0755);
             Install(top + "/opt", 0, 0, 0755, 022);
             ::chown((top + "/opt/update").c_str(), 0, ProjectGroup);
             ::chmod((top + "/opt/update").c_str(), 02775);
             return top + "/opt";
         },
         {{"root", {{"update", "group 61020"}, {"update/setup.bin", "group 61020"}}},
          {"kxalice", {{"update", "group 61020"}, {"update/setup.bin", "group 61020"}}}}},
    };
    for (const Layout& layout : layouts)
    {
        SCOPED_TRACE(layout.name);
        KorvexTest::TempDir place(dir.Path());
        ASSERT_EQ(0, ::chmod(place.Path().c_str(), 0755));
        KorvexTest::PlantFolder(place.File("root"), 0, 0, 0755);
        KorvexTest::PlantFolder(place.File("root/Korvex"), 0, 0, 01777);
        const std::string library = layout.lay(place.Path());
        for (const UserRun& run : layout.runs)
        {
            SCOPED_TRACE(run.user);
            const KorvexTest::ChildResult result = KorvexTest::RunAsAccount(
                KorvexTest::StandardAccounts(), run.user, 022, [&] { return Judge(place.Path(), library); });
            KORVEX_SKIP_UNLESS_ACCOUNTS(result);
            const std::vector<std::string> said = LinesOf(result.text, "said: ");
            const std::string log = result.text.substr(result.text.find("\nlog: ") + 1);
            for (const std::string& item : Files)
            {
                SCOPED_TRACE(item);
                const auto refused = run.refused.find(item);
                const std::vector<std::string> verdict = LinesOf(result.text, item + ": ");
                ASSERT_EQ(verdict.size(), 1u) << result.text;
                if (refused == run.refused.end())
                {
                    EXPECT_EQ(verdict[0], "taken") << result.text;
                    continue;
                }
                // Refused for who may change it, said once on the console and in the user's log,
                // with the item's place and the rule.
                EXPECT_EQ(verdict[0].rfind("refused " + refused->second + " may change ", 0), 0u)
                    << verdict[0];
                const std::string told =
                    "The file " + library + "/" + item + " is not taken: " + verdict[0].substr(8);
                size_t times = 0;
                for (const std::string& line : said)
                    times += line == told ? 1 : 0;
                EXPECT_EQ(times, 1u) << result.text;
                EXPECT_NE(log.find(told + "\n"), std::string::npos) << result.text;
            }
            for (const std::string& folder : Folders)
            {
                const std::vector<std::string> verdict = LinesOf(result.text, folder + ": ");
                ASSERT_EQ(verdict.size(), 1u) << result.text;
                const auto refused = run.refused.find(folder);
                if (refused == run.refused.end())
                    EXPECT_EQ(verdict[0], "taken") << result.text;
                else
                    EXPECT_EQ(verdict[0].rfind("refused " + refused->second + " may change ", 0), 0u)
                        << verdict[0];
            }
            // The installation's texts where they are taken, else the built-in ones: never the key.
            EXPECT_EQ(LinesOf(result.text, "texts: "),
                      std::vector<std::string>{run.refused.count("zentrak_loc.db") != 0 ? "OK" : InstalledOk})
                << result.text;
            if (run.refused.empty())
            {
                EXPECT_TRUE(said.empty()) << result.text;
            }
        }
    }
    if (!accessLists)
        GTEST_SKIP()
            << "setfacl is missing (scripts/setup installs acl): the build tree was shared by its modes";
}
} // namespace
