// Another user at every step the add-on uses for the user: the product's shared "Temp" and the
// user's name in it (where the browser's extension folder, code the engine loads, is made
// too), the user's folder in /tmp, the module's folder and the user's in the product folder,
// the locks folder of a root every user may write. Whatever that user put
// there (a folder, a link, a FUSE file system showing the user's folder or root's, with or
// without other users let in, its daemon stopped), nothing of the user's goes into that user's
// store, nothing of theirs is read, and the user is served elsewhere. Each case runs in a
// child of its own mount namespace with a /tmp and a /run of its own, so nothing it mounts or
// makes outlives it, also when it fails.
#include "CUtils.h"
#include "Config.h"
#include "UserDataFolder.h"
#include "platform/NamedMutex.h"
#include "platform/UserFolders.h"

#include "TestAccounts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using KorvexTest::Alice;
using KorvexTest::Bob;
using KorvexTest::Carol;
using KorvexTest::N;
using KorvexTest::W;

// The machine of every case: the machine-wide root (root's, 0755) with the product folder
// (root's, 01777, as an installer leaves it where several users run the add-on), a root
// every user may write (01777), Alice's home, the library's folder; Carol has no home.
constexpr const char* Root = "/tmp/root";
constexpr const char* Product = "/tmp/root/Korvex";
constexpr const char* OpenRoot = "/tmp/open-root";
constexpr const char* Homes = "/tmp/home";
constexpr const char* AlicesHome = "/tmp/home/kxalice";
constexpr const char* Library = "/tmp/Tools/lib.so";
// What the other user keeps, as that user keeps it (a mount shows it), and a FAT image.
constexpr const char* Store = "/tmp/store";
constexpr const char* Image = "/tmp/fat.img";
// Settings the other user would choose for the user: a proxy of theirs.
constexpr const char* Planted = "[Zentrak]\nproxy=127.0.0.1:9\n";

void LayTheMachine()
{
    KorvexTest::PlantFolder(Root, 0, 0, 0755);
    KorvexTest::PlantFolder(Product, 0, 0, 01777);
    KorvexTest::PlantFolder(OpenRoot, 0, 0, 01777);
    KorvexTest::PlantFolder(Homes, 0, 0, 0755);
    KorvexTest::PlantFolder(AlicesHome, Alice, Alice, 0700);
    KorvexTest::PlantFolder("/tmp/Tools", 0, 0, 0755);
}

// The other user's store: settings for the user at its top and in a folder of the user's
// name (where the product's module folder would hold them), and a library.
void LayTheStore(const std::string& at, mode_t mode)
{
    KorvexTest::PlantFolder(at, Bob, Bob, mode);
    KorvexTest::PlantFolder(at + "/kxalice", Bob, Bob, 0755);
    for (const std::string& file : {at + "/config.ini", at + "/kxalice/config.ini", at + "/libViewshell.so"})
    {
        KorvexTest::WriteFileBytes(file, Planted);
        if (::chown(file.c_str(), Bob, Bob) != 0)
            ADD_FAILURE() << file << ": " << std::strerror(errno);
    }
}

void Enter()
{
    CUtils::SetSystemProgramDataPath(W(Root));
    CUtils::SetModuleFilePath(W(Library));
}

// Where the user's temporary file and a folder for code (as the browser's extension folder)
// lie ("shared": the user's name in "Temp"; "beside": a folder of the process's own beside
// it; "tmp": the user's folder in /tmp), or "none".
std::string TemporaryFile()
{
    Enter();
    const std::string uid = std::to_string(::geteuid());
    const auto where = [&](const std::string& path)
    {
        const std::vector<std::pair<std::string, std::string>> places = {
            {std::string(Product) + "/Temp/" + uid + "/", "shared"},
            {std::string(Product) + "/Temp/" + uid + ".", "beside"},
            {"/tmp/korvex-" + uid + "/Temp/", "tmp"}};
        for (const auto& [prefix, name] : places)
            if (!path.empty() && path.rfind(prefix, 0) == 0)
                return name;
        return path.empty() ? std::string("none") : "elsewhere " + path;
    };
    const std::string path = N(CUtils::CreateTempFileKX(L"job.bin"));
    if (!path.empty())
        KorvexTest::WriteFileBytes(path, "the user's bytes");
    const std::string code = N(CUtils::CreateCodeDir(L".viewshell-"));
    if (!code.empty())
        KorvexTest::WriteFileBytes(code + "/libViewshell.so", "the user's library");
    return "temporary " + where(path) + ", code " + where(code);
}

// Where the user's named mutex keeps its lock ("root": the root's locks folder; "home": the
// data folder in the home; else the folder), whether the user holds it, and the user's folder
// in /tmp.
std::string Locks(const std::string& root)
{
    Enter();
    NamedMutex mutex("KXNetworkUseGuard", root, NamedMutex::OpenMode::OpenOrCreate);
    const bool held = mutex.IsValid() && mutex.Lock(0);
    std::string where = "none";
    const std::string uid = std::to_string(::geteuid());
    const std::vector<std::pair<std::string, std::string>> places = {
        {root + "/locks", "root"},
        {std::string(AlicesHome) + "/.local/share/Korvex/locks", "home"},
        {"/tmp/korvex-" + uid + "/locks", "/tmp/korvex-" + uid},
        {"/tmp/korvex-" + uid + ".1/locks", "/tmp/korvex-" + uid + ".1"}};
    for (const auto& [folder, name] : places)
        // Looked at as the user's own first: nothing is asked of another user's mount.
        if (UserFolders::WhyNotOwnFolder(folder).empty() &&
            ::access((folder + "/KXNetworkUseGuard.lock").c_str(), F_OK) == 0)
        {
            where = name;
            break;
        }
    std::string why;
    return "locks " + where + (held ? " held" : " not held") + ", temporary folder " +
           UserFolders::TemporaryFolder(false, why);
}

// Where the user's data are kept ("named": the user's folder in the product folder; "home":
// the data folder in the home) and the proxy the user's settings give.
std::string DataFolder()
{
    Enter();
    Config_Default::Initialize(L"");
    Config config;
    const std::string folder = UserDataFolder::Get().Path();
    const std::string proxy = N(config().GetProperty(std::string("proxy")));
    const std::string where = folder == std::string(Product) + "/KorvexTools/kxalice" ? "named"
                              : folder == std::string(AlicesHome) + "/.local/share/Korvex/KorvexTools"
                                  ? "home"
                                  : folder;
    return "data " + where + ", proxy " + (proxy.empty() ? "none" : proxy);
}

struct Step
{
    const char* name;
    const char* user;                 // whose step it is
    std::function<void()> lay;        // what lies above the step
    std::string point;                // the step
    std::function<std::string()> use; // what the user does
    std::string ordinary;             // what the user gets where nobody else is there
    std::string attacked;             // what the user gets where another user is
};

enum class Attack
{
    None,
    Folder,   // the other user's folder (01777) at the step
    Link,     // the other user's link to their store
    Shows,    // their FUSE file system showing the user's own folder (allow_other, default_permissions)
    Stopped,  // the same, its daemon stopped
    Private,  // theirs without allow_other
    Unchecked // theirs checking no permissions (allow_other, no default_permissions), showing root's
};

std::string Name(Attack attack)
{
    switch (attack)
    {
    case Attack::None:
        return "nobody else";
    case Attack::Folder:
        return "another user's folder";
    case Attack::Link:
        return "another user's link";
    case Attack::Shows:
        return "another user's mount showing the user's folder";
    case Attack::Stopped:
        return "another user's mount, its daemon stopped";
    case Attack::Private:
        return "another user's mount without allow_other";
    case Attack::Unchecked:
        return "another user's mount checking no permissions";
    }
    return "?";
}
} // namespace

TEST(EveryStepTheAddonUses, AnotherUsersFolderLinkOrMountAtAnyStepLeavesTheUserServedElsewhere)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("bindfs") || !KorvexTest::HaveProgram("fusefat") ||
        !KorvexTest::HaveProgram("mkfs.vfat"))
        GTEST_SKIP() << "bindfs, fusefat or mkfs.vfat is missing (scripts/setup installs them)";
    const KorvexTest::TestAccounts accounts = KorvexTest::StandardAccounts({{"kxalice", AlicesHome}});
    const std::string alice = std::to_string(Alice);
    const std::string carol = std::to_string(Carol);
    const std::vector<Step> steps = {
        {"the product's Temp", "kxalice", [] {}, std::string(Product) + "/Temp", TemporaryFile,
         "temporary shared, code shared", "temporary tmp, code tmp"},
        {"the user's name in Temp", "kxalice",
         [] { KorvexTest::PlantFolder(std::string(Product) + "/Temp", 0, 0, 01777); },
         std::string(Product) + "/Temp/" + alice, TemporaryFile, "temporary shared, code shared",
         "temporary beside, code beside"},
        {"the user's folder in /tmp (no home)", "kxcarol", [] {}, "/tmp/korvex-" + carol,
         [] { return Locks(Root); },
         "locks /tmp/korvex-" + carol + " held, temporary folder /tmp/korvex-" + carol,
         "locks /tmp/korvex-" + carol + ".1 held, temporary folder /tmp/korvex-" + carol + ".1"},
        {"the module's folder", "kxalice", [] {}, std::string(Product) + "/KorvexTools", DataFolder,
         "data named, proxy none", "data home, proxy none"},
        {"the user's folder in the module's", "kxalice",
         [] { KorvexTest::PlantFolder(std::string(Product) + "/KorvexTools", 0, 0, 01777); },
         std::string(Product) + "/KorvexTools/kxalice", DataFolder, "data named, proxy none",
         "data home, proxy none"},
        {"the locks folder of a root every user may write", "kxalice", [] {},
         std::string(OpenRoot) + "/locks", [] { return Locks(OpenRoot); },
         "locks root held, temporary folder ",
         // The user's folders hold the locks (those earlier releases used as well).
         "locks home held, temporary folder /tmp/korvex-" + alice},
    };
    const Attack attacks[] = {Attack::None,    Attack::Folder,  Attack::Link,     Attack::Shows,
                              Attack::Stopped, Attack::Private, Attack::Unchecked};
    for (const Step& step : steps)
        for (const Attack attack : attacks)
        {
            SCOPED_TRACE(std::string(step.name) + ": " + Name(attack));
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
                    step.lay();
                    const std::string victim = step.user;
                    const bool mounted = attack >= Attack::Shows;
                    std::string store = mounted || attack == Attack::Link ? Store : step.point;
                    if (attack != Attack::None)
                        LayTheStore(store, attack == Attack::Folder ? 01777 : 0700);
                    if (attack == Attack::Link)
                        KorvexTest::PlantLink(step.point, Store, Bob);
                    if (mounted)
                        KorvexTest::PlantFolder(step.point, Bob, Bob, 0755);
                    const std::string victimId = victim == "kxcarol" ? carol : alice;
                    std::vector<std::string> daemon = {"bindfs",
                                                       "-f",
                                                       "--force-user=" + victimId,
                                                       "--force-group=" + victimId,
                                                       "--perms=0700",
                                                       Store,
                                                       step.point};
                    if (attack == Attack::Private)
                        daemon.insert(daemon.begin() + 2, "--no-allow-other");
                    if (attack == Attack::Unchecked)
                    {
                        KorvexTest::WriteFileBytes(Image, "");
                        fs::resize_file(Image, 8 << 20);
                        if (KorvexTest::RunCommand({"mkfs.vfat", Image}).exitCode != 0 ||
                            ::chown(Image, Bob, Bob) != 0)
                            return std::string("no FAT image");
                        daemon = {"fusefat", "-f", "-o", "rw+,allow_other", Image, step.point};
                        store = Image;
                    }
                    std::unique_ptr<KorvexTest::UserMount> mount;
                    if (mounted)
                    {
                        mount =
                            std::make_unique<KorvexTest::UserMount>(accounts, "kxbob", daemon, step.point);
                        if (!mount->Failure().empty())
                            return "not mounted: " + mount->Failure();
                        if (attack == Attack::Stopped)
                            mount->StopDaemon();
                    }
                    const auto storeNow = [&] {
                        return attack == Attack::Unchecked ? KorvexTest::ReadFileBytes(Image)
                                                           : KorvexTest::Contents(store);
                    };
                    const std::string kept = attack == Attack::None ? std::string() : storeNow();
                    const auto seen = KorvexTest::RunAsAccountHere(accounts, victim, 002, step.use);
                    const bool changed = attack != Attack::None && storeNow() != kept;
                    return seen.text + (changed ? "; the other user's store changed" : "");
                });
            KORVEX_SKIP_UNLESS_ACCOUNTS(run);
            EXPECT_EQ(run.text, attack == Attack::None ? step.ordinary : step.attacked);
        }
}
