// What the product takes from the product folder, which every user may write once the add-on
// ran (01777): the machine-wide plug-in folder, the maker's Java runtime, the machine's proxy
// settings, the machine-scope key, the page's assets folder and the default objects folder;
// from the machine-wide root: the records of installed programs; and from the library's own
// folder: the stored update and the updater, the plug-in probe, the signer and the settings an
// installation lays there.
// What another user plants at each (their folder open to all, their own folder, their link to
// a store of theirs, their file in the administrator's folder) is never read, loaded, run or
// followed by the user, nothing of the user's goes into it, and the user is served from a
// place of their own; what the administrator installed there is taken. Each case runs in a
// child of its own mount namespace with a /tmp and a /run of its own.
#include "Addon/KorvexUpdater.h"
#include "Addon/PluginManager.h"
#include "AssetsFolder.h"
#include "CUtils.h"
#include "Config.h"
#include "Signing/JavaSignerHelper.h"
#include "UserDataFolder.h"
#include "crypto/Sha.h"
#include "platform/DataProtection.h"
#include "platform/WinHttpProxySettings.h"

#include "TestAccounts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The plug-in manager's probe of one library, as its scan runs it.
class PluginManagerTestAccess
{
public:
    static bool CheckPlugin(const std::wstring& path)
    {
        PluginManager::PluginModule record;
        return PluginManager::CheckPlugin(path, record);
    }
};

namespace
{
using KorvexTest::Alice;
using KorvexTest::Bob;
using KorvexTest::N;
using KorvexTest::W;

constexpr const char* Root = "/tmp/root";
constexpr const char* Product = "/tmp/root/Korvex";
constexpr const char* AlicesHome = "/tmp/home/kxalice";
constexpr const char* Library = "/tmp/Tools/lib.so";
// What the other user keeps (where their link leads).
constexpr const char* Store = "/tmp/store";
// A program run leaves its mark here (every user may write it).
constexpr const char* Marks = "/tmp/marks";

void LayTheMachine()
{
    KorvexTest::PlantFolder(Root, 0, 0, 0755);
    KorvexTest::PlantFolder(Product, 0, 0, 01777);
    KorvexTest::PlantFolder("/tmp/home", 0, 0, 0755);
    KorvexTest::PlantFolder(AlicesHome, Alice, Alice, 0700);
    KorvexTest::PlantFolder("/tmp/Tools", 0, 0, 0755);
    KorvexTest::PlantFolder(Marks, 0, 0, 01777);
}

void PlantFile(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode)
{
    KorvexTest::WriteFileBytes(path, bytes);
    if (::chown(path.c_str(), owner, owner) != 0 || ::chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
}

void Enter()
{
    CUtils::SetSystemProgramDataPath(W(Root));
    CUtils::SetModuleFilePath(W(Library));
}

// "own" for a path in the user's data folder or home, "product" for one elsewhere in the
// product folder, else the path.
std::string Where(const std::string& path)
{
    if (path.empty())
        return "none";
    if (path.rfind(UserDataFolder::Get().Path() + "/", 0) == 0)
        return "own";
    if (path.rfind(std::string(Product) + "/", 0) == 0)
        return "product";
    if (path.rfind(std::string(AlicesHome) + "/", 0) == 0)
        return "own";
    return path;
}

// What one item is: where it lies (in the product folder, or a whole path), what is put there
// (files by their path inside it, with their bytes and mode), and what the user gets.
struct Item
{
    const char* name;
    std::string at; // inside the product folder, or a whole path
    bool folder;    // a folder (with files in it) or a file
    std::vector<std::pair<std::string, std::pair<std::string, mode_t>>> files; // inside the folder
    std::function<std::string()> use;
    std::string nobody;        // nothing there
    std::string administrator; // the administrator's installation
    std::string other;         // whatever another user planted
    // What the administrator installed beside the item, whoever put it there.
    std::function<void()> prepare = {};
};

// Lays the item's content at path as owner would: a folder with its files, or the file.
void LayItem(const Item& item, const std::string& path, uid_t owner, mode_t folderMode)
{
    if (!item.folder)
    {
        PlantFile(path, item.files[0].second.first, owner, item.files[0].second.second);
        return;
    }
    KorvexTest::PlantFolder(path, owner, owner, folderMode);
    for (const auto& [inside, content] : item.files)
    {
        const std::string file = path + "/" + inside;
        for (size_t slash = file.find('/', path.size() + 1); slash != std::string::npos;
             slash = file.find('/', slash + 1))
            KorvexTest::PlantFolder(file.substr(0, slash), owner, owner, folderMode);
        PlantFile(file, content.first, owner, content.second);
    }
}

enum class Plant
{
    Nobody,
    Administrator,      // root's, as an installer leaves it (0755, files 0644 or 0755)
    OthersOpen,         // another user's, every user may write it
    OthersOwn,          // another user's own (0755)
    OthersLink,         // another user's link to their store
    OthersFileInRoots,  // a file item: another user's file in the product folder (sticky, root's)
    OthersStoppedMount, // a folder item: another user's FUSE mount showing their store as the
                        // user's (allow_other), its daemon stopped: nothing asked of it holds
};

const char* Name(Plant plant)
{
    switch (plant)
    {
    case Plant::Nobody:
        return "nothing there";
    case Plant::Administrator:
        return "the administrator's";
    case Plant::OthersOpen:
        return "another user's, open to all";
    case Plant::OthersOwn:
        return "another user's own";
    case Plant::OthersLink:
        return "another user's link";
    case Plant::OthersFileInRoots:
        return "another user's file";
    case Plant::OthersStoppedMount:
        return "another user's stopped mount";
    }
    return "?";
}

const std::string JavaScript = "#!/bin/sh\n"
                               "echo ran > /tmp/marks/java-$(id -u)\n"
                               "echo 'openjdk version \"17.0.2\" 2024-01-16' >&2\n";
const std::string PlantedKey(32, 'K');

// A program that leaves its mark (named) when it runs, as the user it runs as.
std::string MarkingProgram(const std::string& name)
{
    return "#!/bin/sh\necho ran > /tmp/marks/" + name + "-$(id -u)\n";
}

bool Marked(const std::string& name)
{
    return ::access((std::string(Marks) + "/" + name + "-" + std::to_string(::geteuid())).c_str(), F_OK) == 0;
}

std::string HexSha256(const std::string& bytes)
{
    Sha256 digest;
    digest.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    std::string raw(32, '\0');
    digest.Finish(reinterpret_cast<unsigned char*>(&raw[0]), 32);
    return CUtils::StringToHex(raw);
}

const std::string Installer = MarkingProgram("installer");
// The update the administrator stored beside the library, which the updater is started for.
void LayStoredUpdate()
{
    KorvexTest::PlantFolder("/tmp/Tools/update", 0, 0, 0755);
    PlantFile("/tmp/Tools/update/setup.sh", Installer, 0, 0755);
    PlantFile("/tmp/Tools/update/.sha256", HexSha256(Installer), 0, 0644);
}

// A Java runtime of the administrator's that answers the version asked and leaves a mark when
// it runs a jar that is there (the jar is its fourth argument).
const std::string SigningJava = "#!/bin/sh\n"
                                "if [ \"$1\" = -version ]; then echo 'openjdk version \"17.0.2\" 2024-01-16' >&2; exit 0; fi\n"
                                "[ -f \"$4\" ] && echo ran > /tmp/marks/signer-$(id -u)\n";
void LaySigningJava()
{
    KorvexTest::PlantFolder("/tmp/Tools/jre", 0, 0, 0755);
    KorvexTest::PlantFolder("/tmp/Tools/jre/bin", 0, 0, 0755);
    PlantFile("/tmp/Tools/jre/bin/java", SigningJava, 0, 0755);
}
} // namespace

TEST(WhatTheProductTakes, AnotherUsersPlantIsNeverTakenAndTheUserIsServedTheAdministratorsIs)
{
    if (!KorvexTest::HaveProgram("bindfs"))
        GTEST_SKIP() << "bindfs is missing (scripts/setup installs it)";
    const KorvexTest::TestAccounts accounts = KorvexTest::StandardAccounts({{"kxalice", AlicesHome}});
    const std::vector<Item> items = {
        {"the machine-wide plug-in folder",
         "Plugin",
         true,
         {{"Plugin_Planted.so", {"not a library", 0755}}},
         []
         {
             std::string text;
             for (const std::wstring& folder : PluginManager::PluginFolders())
                 text += (text.empty() ? "" : " ") + Where(N(folder));
             // An update of a plug-in the machine-wide folder holds goes to the user's own.
             PluginManager::PluginModule machines;
             machines.name = L"Planted";
             machines.path = PluginManager::GetMachinePluginDirectory() + L"/Plugin_Planted.so";
             return "plug-ins from " + text + ", updated in " + Where(N(machines.InstallFolder()));
         },
         "plug-ins from own, updated in own",
         "plug-ins from product own, updated in own",
         "plug-ins from own, updated in own"},
        {"the maker's Java runtime",
         "zulu-jre8",
         true,
         {{"bin/java", {JavaScript, 0755}}},
         []
         {
             JavaSignerHelper::SetJavaSearchRoots({W(std::string(Product) + "/zulu-jre8")});
             const std::string found = N(JavaSignerHelper::FindJavaExecutable());
             const bool ran =
                 ::access((std::string(Marks) + "/java-" + std::to_string(::geteuid())).c_str(), F_OK) == 0;
             return "java " + Where(found) + (ran ? " ran" : " not run");
         },
         "java none not run",
         "java product ran",
         "java none not run"},
        {"the machine's proxy settings",
         "winhttp_proxy.ini",
         false,
         {{"", {"proxy=127.0.0.1:9\n", 0644}}},
         []
         {
             WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
             WinHttpProxySettings::WinHttpGetIEProxyConfigForCurrentUser(&config);
             return "proxy " + (config.lpszProxy.empty() ? std::string("none") : N(config.lpszProxy));
         },
         "proxy none",
         "proxy 127.0.0.1:9",
         "proxy none"},
        {"the machine-scope key",
         "keys",
         true,
         {{"machine.key", {PlantedKey, 0644}}},
         []
         {
             std::string sealed, opened;
             const bool sealedOk = CUtils::OSMachineEncrypt("the user's secret", sealed, "");
             const bool openedOk = sealedOk && CUtils::OSMachineDecrypt(sealed, opened, "");
             const bool own = ::access(DataProtection::UsersMachineKeyFile().c_str(), F_OK) == 0;
             return std::string(own ? "own key" : "product key") +
                    (openedOk && opened == "the user's secret" ? ", opens" : ", does not open");
         },
         // Nobody else may make the product's key: the user seals with a key of their own.
         "own key, opens",
         "product key, opens",
         "own key, opens"},
        {"the page's assets folder",
         "Assets",
         true,
         {{"report.txt", {"the other user's asset", 0644}}},
         []
         {
             std::string why;
             const std::string folder = AssetsFolder::Find(true, why);
             if (!folder.empty())
                 KorvexTest::WriteFileBytes(folder + "/notes.txt", "the user's asset");
             const bool readsOthers =
                 !folder.empty() && ::access((folder + "/report.txt").c_str(), F_OK) == 0;
             return "assets " + Where(folder) + (readsOthers ? ", the other user's seen" : "");
         },
         // The administrator's assets folder is no folder of the user's either.
         "assets product",
         "assets own",
         "assets own"},
        {"the default objects folder",
         "Korvex objects",
         true,
         {{"chair.obj", {"v 0 0 0\n", 0644}}},
         []
         {
             Config config;
             return "objects " + Where(N(config().GetObjectsDir()));
         },
         "objects own",
         "objects product",
         "objects own"},
        {"the records of installed programs",
         std::string(Root) + "/Uninstall",
         true,
         {{"{planted}", {"DisplayName=Korvex Runtime\nInstallLocation=/tmp/store/runtime\n", 0644}}},
         []
         {
             std::wstring location;
             return CUtils::FindInstalledProgram(L"Korvex Runtime", &location) ? "installed at " + N(location)
                                                                              : std::string("not installed");
         },
         "not installed",
         "installed at /tmp/store/runtime",
         "not installed"},
        {"the update stored beside the library",
         "/tmp/Tools/update",
         true,
         {{"setup.sh", {Installer, 0755}}, {".sha256", {HexSha256(Installer), 0644}}},
         []
         { return CKorvexUpdater().RunUpdateInstallation() ? "installer started" : "installer not started"; },
         "installer not started",
         "installer started",
         "installer not started"},
        {"the updater beside the library",
         "/tmp/Tools/Zentrak_Updater.exe",
         false,
         {{"", {MarkingProgram("updater"), 0755}}},
         [] {
             return CKorvexUpdater().RunUpdaterExecutable(L"/silent") ? "updater started"
                                                                      : "updater not started";
         },
         "updater not started",
         "updater started",
         "updater not started",
         LayStoredUpdate},
        {"the plug-in probe beside the library",
         "/tmp/Tools/PluginProbe",
         false,
         {{"", {MarkingProgram("probe"), 0755}}},
         []
         {
             // The probe says nothing a plug-in's description needs: whether it ran is its mark.
             PluginManagerTestAccess::CheckPlugin(L"/tmp/Tools/Plugin_Absent.so");
             return Marked("probe") ? "probe ran" : "probe not run";
         },
         "probe not run",
         "probe ran",
         "probe not run"},
        {"the signer beside the library",
         "/tmp/Tools/kxsigner.jar",
         false,
         {{"", {"a signer", 0644}}},
         []
         {
             JavaSignerHelper::SetJavaSearchRoots({L"/tmp/Tools/jre"});
             try
             {
                 JavaSignerHelper::RunJar(W(std::string(AlicesHome) + "/task.json"), L"", nullptr);
             }
             catch (const std::exception&)
             {
                 // Not run: the mark says so.
             }
             return Marked("signer") ? "signer ran" : "signer not run";
         },
         "signer not run",
         "signer ran",
         "signer not run",
         LaySigningJava},
        {"the settings beside the library",
         "/tmp/Tools/zentrak_config.ini",
         false,
         {{"", {"[Zentrak]\nlang=planted\n", 0644}}},
         []
         {
             const std::string own = UserDataFolder::Get().Path() + "/config.ini";
             const bool taken = ::access(own.c_str(), F_OK) == 0 &&
                                KorvexTest::ReadFileBytes(own).find("planted") != std::string::npos;
             return taken ? "settings of the installation" : "settings of the user's own";
         },
         "settings of the user's own",
         "settings of the installation",
         "settings of the user's own"},
    };
    const Plant plants[] = {
        Plant::Nobody,     Plant::Administrator,     Plant::OthersOpen,        Plant::OthersOwn,
        Plant::OthersLink, Plant::OthersFileInRoots, Plant::OthersStoppedMount};
    for (const Item& item : items)
        for (const Plant plant : plants)
        {
            if ((plant == Plant::OthersFileInRoots && item.folder) ||
                // A stopped mount stands at the plug-in folder, where it held the scan for good.
                (plant == Plant::OthersStoppedMount && item.at != "Plugin"))
                continue;
            SCOPED_TRACE(std::string(item.name) + ": " + Name(plant));
            const auto run = KorvexTest::RunAsAccount(
                accounts, "root", 022,
                [&]() -> std::string
                {
                    if (::mount("korvex-test", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
                        ::mount("korvex-test", "/run", "tmpfs", 0, "mode=0755") != 0)
                        return KorvexTest::AccountsUnavailable + std::string("no /tmp of its own: ") +
                               std::strerror(errno);
                    const std::string unavailable = KorvexTest::LetUsersMount();
                    if (!unavailable.empty())
                        return KorvexTest::AccountsUnavailable + ("FUSE: " + unavailable);
                    LayTheMachine();
                    if (item.prepare)
                        item.prepare();
                    const std::string at = item.at[0] == '/' ? item.at : std::string(Product) + "/" + item.at;
                    std::unique_ptr<KorvexTest::UserMount> mount;
                    switch (plant)
                    {
                    case Plant::Nobody:
                        break;
                    case Plant::Administrator:
                        LayItem(item, at, 0, 0755);
                        break;
                    case Plant::OthersOpen:
                        LayItem(item, at, Bob, 0777);
                        if (!item.folder)
                            ::chmod(at.c_str(), 0666);
                        break;
                    case Plant::OthersOwn:
                    case Plant::OthersFileInRoots:
                        LayItem(item, at, Bob, 0755);
                        break;
                    case Plant::OthersStoppedMount:
                        KorvexTest::PlantFolder(Store, Bob, Bob, 0700);
                        LayItem(item, std::string(Store) + "/item", Bob, 0755);
                        KorvexTest::PlantFolder(at, Bob, Bob, 0755);
                        mount = std::make_unique<KorvexTest::UserMount>(
                            accounts, "kxbob",
                            std::vector<std::string>{"bindfs", "-f", "--force-user=" + std::to_string(Alice),
                                                     "--force-group=" + std::to_string(Alice), "--perms=0700",
                                                     std::string(Store) + "/item", at},
                            at);
                        if (!mount->Failure().empty())
                            return "not mounted: " + mount->Failure();
                        mount->StopDaemon();
                        break;
                    case Plant::OthersLink:
                        KorvexTest::PlantFolder(Store, Bob, Bob, 0755);
                        LayItem(item, std::string(Store) + "/item", Bob, 0755);
                        KorvexTest::PlantLink(at, std::string(Store) + "/item", Bob);
                        break;
                    }
                    const bool others = plant != Plant::Nobody && plant != Plant::Administrator;
                    // What the other user keeps: the planted item (a file's bytes too) and their store.
                    const auto theirs = [&]
                    {
                        if (plant == Plant::OthersStoppedMount)
                            return KorvexTest::Contents(Store);
                        return KorvexTest::OwnerAndMode(at) + "\n" + KorvexTest::Contents(at) +
                               (item.folder ? std::string() : KorvexTest::ReadFileBytes(at)) +
                               KorvexTest::Contents(Store);
                    };
                    const std::string kept = others ? theirs() : std::string();
                    const auto seen = KorvexTest::RunAsAccountHere(accounts, "kxalice", 022,
                                                                   [&]
                                                                   {
                                                                       Enter();
                                                                       Config_Default::Initialize(L"");
                                                                       return item.use();
                                                                   });
                    const std::string changed =
                        others && theirs() != kept ? "; the other user's things changed" : std::string();
                    return seen.text + changed;
                });
            KORVEX_SKIP_UNLESS_ACCOUNTS(run);
            const std::string& expected = plant == Plant::Nobody          ? item.nobody
                                          : plant == Plant::Administrator ? item.administrator
                                                                          : item.other;
            EXPECT_EQ(run.text, expected);
        }
}
