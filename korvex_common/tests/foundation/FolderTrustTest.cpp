#include "platform/FolderTrust.h"

#include "LoggerTestAccess.h"
#include "TestAccounts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using KorvexTest::Alice;
using KorvexTest::Bob;
using KorvexTest::Carol;
using KorvexTest::ProjectGroup;
using KorvexTest::StaffGroup;

// The test's folder, root's and open for all to enter, in /tmp (root's, sticky).
struct Place
{
    KorvexTest::TempDir dir;
    std::string top = dir.Path();
    Place() { EXPECT_EQ(0, ::chmod(top.c_str(), 0755)); }
};

// "open <path as walked>" or "<error> <why>" of the folder as the user judges it.
std::string Verdict(const std::string& user, const std::string& path, FolderTrust::End end)
{
    const auto run =
        KorvexTest::RunAsAccount(KorvexTest::StandardAccounts(), user, 022,
                                 [&]
                                 {
                                     const FolderTrust::Folder folder = FolderTrust::Open(path, end);
                                     if (folder.IsOpen())
                                         return "open " + folder.Path();
                                     return std::to_string(folder.Error()) + " " + folder.WhyNot();
                                 });
    return run.text;
}

// Every step from "/" down decides: a folder is the user's only while nobody else can put
// another entry, or a link, in place of any step on the way to it. The user's private group
// and a sticky folder's own entries count as the user's; links of root or the user are
// followed (to where they lead, by the same rule), another user's never; a name the user may
// not look at is another user's.
TEST(FolderTrust, EveryStepFromTheRootDecides)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    Place place;
    const std::string& t = place.top;
    const auto probe =
        KorvexTest::RunAsAccount(KorvexTest::StandardAccounts(), "kxalice", 022, [] { return "ok"; });
    KORVEX_SKIP_UNLESS_ACCOUNTS(probe);

    KorvexTest::PlantFolder(t + "/own", Alice, Alice, 0700);
    KorvexTest::PlantFolder(t + "/own/deeper", Alice, Alice, 0700);
    KorvexTest::PlantFolder(t + "/privategroup", Alice, Alice, 0770);
    KorvexTest::PlantFolder(t + "/sharedgroup", Alice, ProjectGroup, 0770);
    KorvexTest::PlantFolder(t + "/allwrite", Alice, Alice, 0777);
    KorvexTest::PlantFolder(t + "/bobs", Bob, Bob, 0755);
    KorvexTest::PlantFolder(t + "/bobs/alices", Alice, Alice, 0700);
    KorvexTest::PlantFolder(t + "/project", 0, ProjectGroup, 02775);
    KorvexTest::PlantFolder(t + "/project/alices", Alice, Alice, 0700);
    KorvexTest::PlantFolder(t + "/sticky", 0, 0, 01777);
    KorvexTest::PlantFolder(t + "/sticky/alices", Alice, Alice, 0700);
    KorvexTest::PlantFolder(t + "/sticky/bobs", Bob, Bob, 0755);
    KorvexTest::PlantFolder(t + "/sticky/bobs/alices", Alice, Alice, 0700);
    KorvexTest::PlantFolder(t + "/drive", 0, 0, 0777); // as a FUSE drive without modes shows its folders
    KorvexTest::PlantFolder(t + "/drive/alices", Alice, Alice, 0700);
    KorvexTest::PlantFolder(t + "/roots", 0, 0, 0755);
    KorvexTest::PlantFolder(t + "/closed", 0, 0, 0700);
    KorvexTest::PlantFolder(t + "/closed/alices", Alice, Alice, 0700);
    KorvexTest::PlantFolder(t + "/bobsticky", Bob, Bob, 01777);
    KorvexTest::PlantLink(t + "/alicelink", "own/deeper", Alice);
    KorvexTest::PlantLink(t + "/rootlink", t + "/own", 0);
    KorvexTest::PlantLink(t + "/sticky/alicelink", "../own", Alice);
    KorvexTest::PlantLink(t + "/sticky/boblink", t + "/own", Bob);
    KorvexTest::PlantLink(t + "/via", "sticky/boblink", Alice);
    KorvexTest::PlantLink(t + "/loop", "loop", Alice);
    KorvexTest::PlantLink(t + "/up", "own/deeper/../..//own/./deeper", Alice);
    KorvexTest::PlantLink(t + "/sticky/alicedrive", t + "/drive/alices", Alice);

    using FolderTrust::End;
    const struct
    {
        const char* path;
        End end;
        const char* expected; // "open <path>" or the start of the refusal; "@" is the test's folder
    } cases[] = {
        {"/own", End::Own, "open @/own"},
        {"/own/deeper", End::Own, "open @/own/deeper"},
        {"/privategroup", End::Own, "open @/privategroup"},
        {"/sharedgroup", End::Own, "1 @/sharedgroup: its group 61020 may write it"},
        {"/allwrite", End::Own, "1 @/allwrite: every user may write it"},
        {"/bobs/alices", End::Own, "1 @/bobs/alices: it is in @/bobs, where it belongs to user 61002"},
        {"/project/alices", End::Own,
         "1 @/project/alices: it is in @/project, where its group 61020 may write it"},
        {"/sticky/alices", End::Own, "open @/sticky/alices"},
        {"/sticky/bobs/alices", End::Own, "1 @/sticky/bobs: it belongs to user 61002"},
        {"/drive/alices", End::Own, "1 @/drive/alices: it is in @/drive, where every user may write it"},
        {"/alicelink", End::Own, "open @/own/deeper"},
        {"/rootlink/deeper", End::Own, "open @/own/deeper"},
        {"/sticky/alicelink", End::Own, "open @/own"},
        {"/sticky/boblink", End::Own, "1 @/sticky/boblink: it belongs to user 61002"},
        {"/via", End::Own, "1 @/sticky/boblink: it belongs to user 61002"},
        {"/sticky/alicedrive", End::Own, "1 @/drive/alices: it is in @/drive"},
        {"/up", End::Own, "open @/own/deeper"},
        {"/loop", End::Own, "40 @/loop"},
        {"/missing", End::Own, "2 @/missing"},
        {"/closed/alices", End::Own, "1 @/closed/alices: the user may not look at it (it is another user's)"},
        {"/roots", End::Own, "1 @/roots: it belongs to user 0"},
        {"/roots", End::OwnOrAdministrator, "open @/roots"},
        {"/bobs", End::OwnOrAdministrator, "1 @/bobs: it belongs to user 61002"},
        // A folder every user shares: sticky, or closed to others, and root's or the user's.
        {"/sticky", End::Shared, "open @/sticky"},
        {"/roots", End::Shared, "open @/roots"},
        {"/privategroup", End::Shared, "open @/privategroup"},
        {"/drive", End::Shared, "1 @/drive: every user may write it"},
        {"/project", End::Shared, "1 @/project: its group 61020 may write it"},
        {"/bobsticky", End::Shared, "1 @/bobsticky: it belongs to user 61002"},
        {"/sticky/boblink", End::Shared, "1 @/sticky/boblink: it belongs to user 61002"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        std::string expected = c.expected;
        for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@', at + t.size()))
            expected.replace(at, 1, t);
        const std::string verdict = Verdict("kxalice", t + c.path, c.end);
        EXPECT_EQ(verdict.compare(0, expected.size(), expected), 0) << verdict << "\nexpected: " << expected;
    }
    // As root, only root's own count.
    EXPECT_EQ(Verdict("root", t + "/roots", End::Own), "open " + t + "/roots");
    EXPECT_EQ(Verdict("root", t + "/own", End::OwnOrAdministrator).compare(0, 2, "1 "), 0);

    // What is read as the user's (an earlier release's folder) is judged as what the user's
    // data are kept in, its whole way from "/" down; only the administrator's folder at the end
    // is taken too. A folder not the user's enough to keep data in is not read either.
    const struct
    {
        const char* path;
        const char* expected;
    } reading[] = {
        {"/project/alices", "1 @/project/alices: it is in @/project, where its group 61020 may write it"},
        {"/drive/alices", "1 @/drive/alices: it is in @/drive, where every user may write it"},
        {"/bobs/alices", "1 @/bobs/alices: it is in @/bobs, where it belongs to user 61002"},
        {"/sticky/alicedrive", "1 @/drive/alices: it is in @/drive, where every user may write it"},
        {"/roots", "open @/roots"},
        {"/own/deeper", "open @/own/deeper"},
        {"/alicelink", "open @/own/deeper"},
        {"/bobs", "1 @/bobs: it belongs to user 61002"},
        {"/allwrite", "1 @/allwrite: every user may write it"},
        {"/sharedgroup", "1 @/sharedgroup: its group 61020 may write it"},
        {"/sticky/boblink", "1 @/sticky/boblink: it belongs to user 61002"},
        {"/via", "1 @/sticky/boblink: it belongs to user 61002"},
        {"/missing", "2 @/missing"},
    };
    for (const auto& c : reading)
    {
        SCOPED_TRACE(std::string("reading ") + c.path);
        std::string expected = c.expected;
        for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@', at + t.size()))
            expected.replace(at, 1, t);
        const auto run =
            KorvexTest::RunAsAccount(KorvexTest::StandardAccounts(), "kxalice", 022,
                                     [&]
                                     {
                                         const FolderTrust::Folder folder =
                                             FolderTrust::OpenForReading(t + c.path);
                                         if (folder.IsOpen())
                                             return "open " + folder.Path();
                                         return std::to_string(folder.Error()) + " " + folder.WhyNot();
                                     });
        EXPECT_EQ(run.text.compare(0, expected.size(), expected), 0)
            << run.text << "\nexpected: " << expected;
    }
}

// Access lists as the kernel reads them: with one, the group bits show its mask, and only an
// entry that lets another user, or a group with other members, write (within the mask) lets
// anyone else write. A build tree made under umask 002 with the owner's private group and
// shared with a colleague for reading stays the owner's; root's folder of root's own group
// (2775 root:root) is root's alone.
TEST(FolderTrust, AnAccessListLetsOthersWriteOnlyWhereAnEntryGrantsIt)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    if (!KorvexTest::HaveProgram("setfacl"))
        GTEST_SKIP() << "setfacl is missing (scripts/setup installs acl)";
    Place place;
    const std::string bob = std::to_string(Bob);
    const std::string alice = std::to_string(Alice);
    const std::string project = std::to_string(ProjectGroup);
    struct Case
    {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string entries;  // setfacl -m, none when empty
        std::string expected; // "open" or the reason
    };
    const Case cases[] = {
        {"bob writes", Alice, Alice, 0700, "u:" + bob + ":rwx", "its access list lets user 61002 write it"},
        {"a build tree shared for reading", Alice, Alice, 0775, "u:" + bob + ":rx", "open"},
        {"bob's write outside the mask", Alice, Alice, 0755, "u:" + bob + ":rwx,m::rx", "open"},
        {"a group of others", Alice, Alice, 0755, "g:" + project + ":rwx",
         "its access list lets group 61020 write it"},
        {"the group bits of a group of others", Alice, ProjectGroup, 02775, "",
         "its group 61020 may write it"},
        {"the owner's private group named", Alice, Alice, 0755, "g:" + alice + ":rwx", "open"},
        {"the owner named", Alice, Alice, 0755, "u:" + alice + ":rwx", "open"},
        {"root's own group", 0, 0, 02775, "", "open"},
        {"root's, alice may write", 0, 0, 0755, "u:" + alice + ":rwx", "open"},
        {"root's, bob may write", 0, 0, 0755, "u:" + bob + ":rwx",
         "its access list lets user 61002 write it"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = place.top + "/" + std::to_string(&c - cases);
        KorvexTest::PlantFolder(folder, c.owner, c.group, c.mode);
        if (!c.entries.empty())
        {
            const auto set = KorvexTest::RunCommand({"setfacl", "-m", c.entries, folder});
            if (set.exitCode != 0)
                GTEST_SKIP() << "no access lists on this file system: " << set.output;
        }
        const std::string verdict = Verdict(
            "kxalice", folder, c.owner == 0 ? FolderTrust::End::OwnOrAdministrator : FolderTrust::End::Own);
        if (verdict.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
            GTEST_SKIP() << verdict;
        EXPECT_EQ(verdict, c.expected == "open" ? "open " + folder : "1 " + folder + ": " + c.expected);
    }
}

// What the add-on makes gets the add-on's modes whatever the umask (a shared primary group
// under umask 002 too): the shared levels 01777, the user's own 0700, each judged once made,
// so the first run already keeps what it made. A user's own shared level an earlier run left
// open to its group gains the sticky bit; the end, when it is the user's, becomes private.
// Nothing is made in a folder others may write without the sticky bit, and another user
// finds the first user's shared folders, not their own.
TEST(FolderTrust, FoldersMadeHaveTheAddonsModesAndAreJudgedOnceMade)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    Place place;
    const std::string base = place.top + "/base";
    KorvexTest::PlantFolder(base, 0, 0, 01777);
    const std::string path = base + "/Korvex/Tools/kxcarol";
    const auto make = [&](const std::string& user, const std::string& target, const std::string& below)
    {
        const FolderTrust::Making making{below, 2};
        const auto run = KorvexTest::RunAsAccount(
            KorvexTest::StandardAccounts(), user, 002,
            [&]
            {
                const FolderTrust::Folder folder = FolderTrust::OpenOrMake(target, making);
                if (!folder.IsOpen())
                    return std::to_string(folder.Error()) + " " + folder.WhyNot();
                const bool reopened = FolderTrust::Open(target, FolderTrust::End::Own).IsOpen();
                return std::string(folder.WasMade() ? "made " : "found ") + folder.Path() +
                       (reopened ? " reopened" : "");
            });
        return run.text;
    };
    const std::string first = make("kxcarol", path, base);
    if (first.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
        GTEST_SKIP() << first;
    EXPECT_EQ(first, "made " + path + " reopened");
    EXPECT_EQ(KorvexTest::OwnerAndMode(base + "/Korvex"), std::to_string(Carol) + " 1777");
    EXPECT_EQ(KorvexTest::OwnerAndMode(base + "/Korvex/Tools"), std::to_string(Carol) + " 1777");
    EXPECT_EQ(KorvexTest::OwnerAndMode(path), std::to_string(Carol) + " 700");
    EXPECT_EQ(make("kxcarol", path, base), "found " + path + " reopened");
    // Another of the staff: the shared folders are Carol's, so Dave's would not be his.
    const std::string daves = base + "/Korvex/Tools/kxdave";
    EXPECT_EQ(make("kxdave", daves, base),
              "1 " + base + "/Korvex: it belongs to user " + std::to_string(Carol));
    EXPECT_EQ(KorvexTest::OwnerAndMode(daves), "none");

    // An earlier run's shared level open to its group, and an end open to read.
    const std::string earlier = place.top + "/earlier";
    KorvexTest::PlantFolder(earlier, 0, 0, 01777);
    KorvexTest::PlantFolder(earlier + "/Korvex", Carol, StaffGroup, 0775);
    KorvexTest::PlantFolder(earlier + "/Korvex/Tools", Carol, StaffGroup, 0775);
    KorvexTest::PlantFolder(earlier + "/Korvex/Tools/kxcarol", Carol, StaffGroup, 0755);
    const std::string carols = earlier + "/Korvex/Tools/kxcarol";
    EXPECT_EQ(make("kxcarol", carols, earlier), "found " + carols + " reopened");
    EXPECT_EQ(KorvexTest::OwnerAndMode(earlier + "/Korvex"), std::to_string(Carol) + " 1775");
    EXPECT_EQ(KorvexTest::OwnerAndMode(earlier + "/Korvex/Tools"), std::to_string(Carol) + " 1775");
    EXPECT_EQ(KorvexTest::OwnerAndMode(earlier + "/Korvex/Tools/kxcarol"), std::to_string(Carol) + " 700");

    // The user's own folders on the way that an earlier program left open to its shared group
    // (umask 002) are the user's again, no longer writable by the group; the end is private.
    const std::string home = place.top + "/home";
    KorvexTest::PlantFolder(home, Carol, StaffGroup, 0755);
    KorvexTest::PlantFolder(home + "/.local", Carol, StaffGroup, 0775);
    KorvexTest::PlantFolder(home + "/.local/share", Carol, StaffGroup, 02775);
    const FolderTrust::Making inHome{home, 0};
    const auto run =
        KorvexTest::RunAsAccount(KorvexTest::StandardAccounts(), "kxcarol", 002,
                                 [&]
                                 {
                                     const FolderTrust::Folder folder =
                                         FolderTrust::OpenOrMake(home + "/.local/share/Korvex/Tools", inHome);
                                     return folder.IsOpen()
                                                ? "open " + folder.Path()
                                                : std::to_string(folder.Error()) + " " + folder.WhyNot();
                                 });
    EXPECT_EQ(run.text, "open " + home + "/.local/share/Korvex/Tools");
    EXPECT_EQ(KorvexTest::OwnerAndMode(home), std::to_string(Carol) + " 755");
    EXPECT_EQ(KorvexTest::OwnerAndMode(home + "/.local"), std::to_string(Carol) + " 755");
    EXPECT_EQ(KorvexTest::OwnerAndMode(home + "/.local/share"), std::to_string(Carol) + " 2755");
    EXPECT_EQ(KorvexTest::OwnerAndMode(home + "/.local/share/Korvex"), std::to_string(Carol) + " 700");
    EXPECT_EQ(KorvexTest::OwnerAndMode(home + "/.local/share/Korvex/Tools"), std::to_string(Carol) + " 700");

    // Others may write the folder it would be made in, and nobody protects the entry there.
    const std::string open = place.top + "/open";
    KorvexTest::PlantFolder(open, 0, 0, 0777);
    EXPECT_EQ(make("kxcarol", open + "/Korvex/Tools/kxcarol", open),
              "1 " + open + "/Korvex: not made: it is in " + open + ", where every user may write it");
    EXPECT_EQ(KorvexTest::OwnerAndMode(open + "/Korvex"), "none");
}
// A shared level at the end of what is made is the shared folder every user makes entries in:
// made 01777 whatever the umask, judged as shared (sticky, root's or the user's), never made
// private; one of another user's is refused, and the user's own entry in a shared folder
// that is root's is made and kept the user's.
TEST(FolderTrust, ASharedFolderAtTheEndIsMadeSharedAndJudgedAsShared)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    Place place;
    const std::string base = place.top + "/base";
    KorvexTest::PlantFolder(base, 0, 0, 0755);
    KorvexTest::PlantFolder(base + "/Korvex", 0, 0, 01777);
    const auto make = [&](const std::string& user, const std::string& target, size_t shared)
    {
        const auto run = KorvexTest::RunAsAccount(
            KorvexTest::StandardAccounts(), user, 002,
            [&]
            {
                const FolderTrust::Folder folder =
                    FolderTrust::OpenOrMake(target, FolderTrust::Making{base, shared});
                return folder.IsOpen() ? "open " + folder.Path()
                                       : std::to_string(folder.Error()) + " " + folder.WhyNot();
            });
        return run.text;
    };
    const std::string temp = base + "/Korvex/Temp";
    const std::string first = make("kxcarol", temp, 2);
    if (first.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
        GTEST_SKIP() << first;
    EXPECT_EQ(first, "open " + temp);
    EXPECT_EQ(KorvexTest::OwnerAndMode(temp), std::to_string(Carol) + " 1777");
    EXPECT_EQ(KorvexTest::OwnerAndMode(base + "/Korvex"), "0 1777");
    EXPECT_EQ(make("kxcarol", temp + "/kxcarol", 2), "open " + temp + "/kxcarol");
    EXPECT_EQ(KorvexTest::OwnerAndMode(temp + "/kxcarol"), std::to_string(Carol) + " 700");
    // Carol may take away what another puts in her shared folder: it is not theirs.
    EXPECT_EQ(make("kxdave", temp, 2), "1 " + temp + ": it belongs to user " + std::to_string(Carol));
    // Root's shared folder keeps each user's entry to that user.
    const std::string roots = base + "/Korvex/Roots";
    KorvexTest::PlantFolder(roots, 0, 0, 01777);
    EXPECT_EQ(make("kxdave", roots + "/kxdave", 2), "open " + roots + "/kxdave");
    EXPECT_EQ(KorvexTest::OwnerAndMode(roots + "/kxdave"), std::to_string(KorvexTest::Dave) + " 700");
    EXPECT_EQ(make("kxdave", roots, 2), "open " + roots);
    EXPECT_EQ(KorvexTest::OwnerAndMode(roots), "0 1777");
}

// A folder that serves another (a plug-in's pending update its plug-in folder) is judged
// against that folder: one no more open than the folder itself is taken (open to the folder's
// own group, as a setgid group folder makes its folders under umask 002; open to all in a
// folder all may write), one open to a group or to others the folder does not let write, or
// another user's, or a link, is not. A sticky folder lets nobody write in place of another's
// entries, so it lends nobody write.
TEST(FolderTrust, AFolderServingAnotherIsJudgedAgainstIt)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    Place place;
    const std::string& t = place.top;
    const auto probe =
        KorvexTest::RunAsAccount(KorvexTest::StandardAccounts(), "kxalice", 022, [] { return "ok"; });
    KORVEX_SKIP_UNLESS_ACCOUNTS(probe);
    KorvexTest::PlantFolder(t + "/project", 0, ProjectGroup, 02775);
    KorvexTest::PlantFolder(t + "/project/group", Alice, ProjectGroup, 02775);
    KorvexTest::PlantFolder(t + "/project/private", Alice, Alice, 0755);
    KorvexTest::PlantFolder(t + "/project/privategroup", Alice, Alice, 0775);
    KorvexTest::PlantFolder(t + "/project/roots", 0, ProjectGroup, 02755);
    KorvexTest::PlantFolder(t + "/project/all", Alice, ProjectGroup, 02777);
    KorvexTest::PlantFolder(t + "/project/staff", Alice, StaffGroup, 0775);
    KorvexTest::PlantFolder(t + "/project/carols", Carol, ProjectGroup, 02775);
    KorvexTest::PlantLink(t + "/project/link", t + "/project/group", Alice);
    KorvexTest::PlantFolder(t + "/sticky", 0, 0, 01777);
    KorvexTest::PlantFolder(t + "/sticky/staff", Alice, StaffGroup, 0775);
    KorvexTest::PlantFolder(t + "/sticky/private", Alice, Alice, 0700);
    KorvexTest::PlantFolder(t + "/drive", 0, 0, 0777);
    KorvexTest::PlantFolder(t + "/drive/all", Alice, Alice, 0777);
    KorvexTest::PlantFolder(t + "/drive/staff", Alice, StaffGroup, 0775);
    const struct
    {
        const char* place;
        const char* name;
        const char* expected; // "" when taken, else the refusal
    } cases[] = {
        {"/project", "group", ""},
        {"/project", "private", ""},
        {"/project", "privategroup", ""},
        {"/project", "roots", ""},
        {"/project", "all", "every user may write it, more than @/project lets"},
        {"/project", "staff", "its group 61010 may write it, more than @/project lets"},
        {"/project", "carols", "it belongs to user 61003"},
        {"/project", "link", "it is no folder"},
        {"/project", "missing", "No such file or directory"},
        {"/sticky", "staff", "its group 61010 may write it, more than @/sticky lets"},
        {"/sticky", "private", ""},
        {"/drive", "all", ""},
        {"/drive", "staff", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.place) + "/" + c.name);
        std::string expected = c.expected;
        const size_t at = expected.find('@');
        if (at != std::string::npos)
            expected.replace(at, 1, t);
        const auto run =
            KorvexTest::RunAsAccount(KorvexTest::StandardAccounts(), "kxalice", 002,
                                     [&] { return "|" + FolderTrust::WhyMoreOpenThan(t + c.place, c.name); });
        EXPECT_EQ(run.text, "|" + expected);
    }
}
} // namespace

namespace
{
// "open <path as walked>" or "<error> <why>" of a walk's folder.
std::string VerdictOf(const FolderTrust::Folder& folder)
{
    return folder.IsOpen() ? "open " + folder.Path() : std::to_string(folder.Error()) + " " + folder.WhyNot();
}
} // namespace

// Who really owns a step decides, not what a file system reports: a FUSE file system another
// user mounted is that user's at every step, whatever owner and mode its daemon shows (the
// user's own, root's), with or without other users let in, with or without the kernel
// checking permissions, its daemon answering or stopped, and nothing of it is asked at all
// (one the user may not even look at, mounted without letting others in, too).
// Nothing is made in or through it, and nothing the user does there reaches the other user's
// store. A FUSE file system root or the user mounted is judged by what it shows, as any.
TEST(FolderTrust, AnotherUsersMountIsThatUsersWhateverItShows)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    const KorvexTest::TestAccounts accounts = KorvexTest::StandardAccounts();
    enum class Attack
    {
        Folder, // the other user's folder at the name
        Link,   // the other user's link to their folder at the name
        Mount,  // a FUSE file system at the name
    };
    struct Case
    {
        const char* what;
        Attack attack;
        const char* mounter;
        const char* daemon; // "bindfs" showing the user's folder, "private" (no allow_other), "fusefat"
        bool stop;
        const char* expected; // "@" stands for the name
        int lookedAt;         // what LookAt answers of the name
    };
    const Case cases[] = {
        {"another user's folder", Attack::Folder, "", "", false, "1 @: it belongs to user 61002", 0},
        {"another user's link to their folder", Attack::Link, "", "", false, "1 @: it belongs to user 61002",
         0},
        {"another user's mount showing the user's folder (allow_other, default_permissions)", Attack::Mount,
         "kxbob", "bindfs", false, "1 @: it is on a file system user 61002 mounted",
         FolderTrust::RefusedError},
        {"the same, its daemon stopped", Attack::Mount, "kxbob", "bindfs", true,
         "1 @: it is on a file system user 61002 mounted", FolderTrust::RefusedError},
        {"another user's mount without allow_other", Attack::Mount, "kxbob", "private", false,
         "1 @: it is on a file system user 61002 mounted", FolderTrust::RefusedError},
        {"another user's mount checking no permissions, showing root's (allow_other)", Attack::Mount, "kxbob",
         "fusefat", false, "1 @: it is on a file system user 61002 mounted", FolderTrust::RefusedError},
        {"root's mount showing the user's folder", Attack::Mount, "root", "bindfs", false, "open @", 0},
        {"the user's own mount of a folder of theirs", Attack::Mount, "kxalice", "private", false, "open @",
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string daemon = c.daemon;
        if (daemon == "fusefat" && !KorvexTest::HaveProgram("mkfs.vfat"))
            GTEST_SKIP() << "mkfs.vfat is missing (scripts/setup installs dosfstools)";
        Place place;
        const std::string& t = place.top;
        const std::string shared = t + "/shared"; // as "Temp" or /tmp: every user adds entries there
        const std::string point = shared + "/kxalice";
        // What the other user keeps there (what a mount shows, as its mounter keeps it).
        const std::string store = c.attack == Attack::Folder ? point : t + "/store";
        const std::string image = t + "/fat.img";
        const std::string owner = *c.mounter == '\0' ? "kxbob" : c.mounter;
        const uid_t ownerId = owner == "kxalice" ? Alice : owner == "root" ? 0 : Bob;
        const auto storeNow = [&]
        { return daemon == "fusefat" ? KorvexTest::ReadFileBytes(image) : KorvexTest::Contents(store); };
        const auto run = KorvexTest::RunAsAccount(
            accounts, "root", 022,
            [&]() -> std::string
            {
                const std::string unavailable = KorvexTest::LetUsersMount();
                if (!unavailable.empty())
                    return KorvexTest::AccountsUnavailable + ("FUSE: " + unavailable);
                KorvexTest::PlantFolder(shared, 0, 0, 01777);
                KorvexTest::PlantFolder(store, ownerId, ownerId, 0700);
                // The user's own name in it, taken first.
                KorvexTest::WriteFileBytes(store + "/config.ini", "[Zentrak]\nproxy=127.0.0.1:9\n");
                if (::chown((store + "/config.ini").c_str(), ownerId, ownerId) != 0)
                    return std::string("cannot give the store away");
                if (c.attack == Attack::Link)
                    KorvexTest::PlantLink(point, store, Bob);
                else if (c.attack == Attack::Mount)
                    KorvexTest::PlantFolder(point, ownerId, ownerId, 0755);
                std::vector<std::string> command = {"bindfs", "-f"};
                if (daemon == "bindfs")
                    command.insert(command.end(),
                                   {"--force-user=kxalice", "--force-group=kxalice", "--perms=0700"});
                else if (daemon == "private")
                    command.push_back("--no-allow-other");
                command.insert(command.end(), {store, point});
                if (daemon == "fusefat")
                {
                    KorvexTest::WriteFileBytes(image, "");
                    std::filesystem::resize_file(image, 8 << 20);
                    if (KorvexTest::RunCommand({"mkfs.vfat", image}).exitCode != 0 ||
                        ::chown(image.c_str(), ownerId, ownerId) != 0)
                        return std::string("no FAT image");
                    command = {"fusefat", "-f", "-o", "rw+,allow_other", image, point};
                }
                std::unique_ptr<KorvexTest::UserMount> mount;
                if (c.attack == Attack::Mount)
                {
                    mount = std::make_unique<KorvexTest::UserMount>(accounts, c.mounter, command, point);
                    if (!mount->Failure().empty())
                        return "not mounted: " + mount->Failure();
                    if (c.stop)
                        mount->StopDaemon();
                }
                const std::string kept = storeNow();
                const auto seen = KorvexTest::RunAsAccountHere(
                    accounts, "kxalice", 022,
                    [&]
                    {
                        std::string text =
                            VerdictOf(FolderTrust::Open(point, FolderTrust::End::Own)) + "\n" +
                            VerdictOf(FolderTrust::OpenForReading(point)) + "\n" +
                            VerdictOf(FolderTrust::Open(point + "/inside", FolderTrust::End::Own)) + "\n" +
                            VerdictOf(
                                FolderTrust::OpenOrMake(point + "/made", FolderTrust::Making{shared, 0}));
                        struct stat st = {};
                        std::string why;
                        const int folder = ::open(shared.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                        text += "\n" + std::to_string(FolderTrust::LookAt(folder, "kxalice", st, why));
                        ::close(folder);
                        return text;
                    });
                return seen.text + (storeNow() == kept ? "" : "\nthe store changed");
            });
        KORVEX_SKIP_UNLESS_ACCOUNTS(run);
        std::string expected = c.expected;
        expected.replace(expected.find('@'), 1, point);
        const bool open = expected.rfind("open", 0) == 0;
        // Inside, nothing is asked, let alone made, where the name itself is refused.
        const std::string lines[] = {expected, expected,
                                     open ? "2 " + point + "/inside: No such file or directory" : expected,
                                     open ? "open " + point + "/made" : expected, std::to_string(c.lookedAt)};
        std::string all;
        for (const std::string& line : lines)
            all += (all.empty() ? "" : "\n") + line;
        EXPECT_EQ(run.text.substr(0, run.text.find("\nthe store changed")), all);
        if (!open)
        {
            EXPECT_EQ(run.text.find("the store changed"), std::string::npos) << run.text;
        }
    }
}

// The home the user owns is the user's: in a rootless container, where the folders above it
// show an owner the container does not map (the overflow owner 65534), and when it is open to
// a group the user shares (0775), the user's data home is made in it, the user's alone, and
// judged so again. Above the home nothing else of the user's is taken: a folder of the user's
// beside the home under the unmapped folder is refused; below it everything is judged as
// anywhere (another user's folder in a group-writable home is that user's).
TEST(FolderTrust, TheHomeTheUserOwnsIsTheUsers)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    Place place;
    const std::string& t = place.top;
    const std::string homes = t + "/homes";
    const std::string alices = homes + "/kxalice";
    const std::string carols = homes + "/kxcarol";
    constexpr uid_t Unmapped = 61999; // nobody the container maps
    KorvexTest::PlantFolder(homes, Unmapped, Unmapped, 0755);
    KorvexTest::PlantFolder(alices, Alice, Alice, 0700);
    KorvexTest::PlantFolder(homes + "/elsewhere", Alice, Alice, 0700);
    KorvexTest::PlantFolder(carols, Carol, StaffGroup, 0775);
    KorvexTest::PlantFolder(carols + "/.cache", KorvexTest::Dave, StaffGroup, 0755);
    KorvexTest::PlantFolder(carols + "/.cache/x", Carol, StaffGroup, 0700);
    const KorvexTest::TestAccounts accounts =
        KorvexTest::StandardAccounts({{"kxalice", alices}, {"kxcarol", carols}});
    const std::string data = "/.local/share/Korvex/Tools";
    const auto judge = [&](const std::string& home)
    {
        const FolderTrust::Folder made = FolderTrust::OpenOrMake(home + data, FolderTrust::Making{home, 0});
        return VerdictOf(made) + "|" + VerdictOf(FolderTrust::Open(home + data, FolderTrust::End::Own)) +
               "|" + VerdictOf(FolderTrust::Open(home, FolderTrust::End::Own));
    };
    const auto inContainer = KorvexTest::RunAsAccountInContainer(
        accounts, "kxalice", 022,
        [&]
        {
            struct stat st = {};
            ::stat(homes.c_str(), &st);
            return std::to_string(st.st_uid) + "|" + judge(alices) + "|" +
                   VerdictOf(FolderTrust::Open(homes + "/elsewhere", FolderTrust::End::Own));
        });
    KORVEX_SKIP_UNLESS_ACCOUNTS(inContainer);
    const std::string own = "open " + alices + data;
    EXPECT_EQ(inContainer.text, "65534|" + own + "|" + own + "|open " + alices + "|1 " + homes +
                                    "/elsewhere: it is in " + homes + ", where it belongs to user 65534");
    for (const char* folder :
         {"/.local", "/.local/share", "/.local/share/Korvex", "/.local/share/Korvex/Tools"})
        EXPECT_EQ(KorvexTest::OwnerAndMode(alices + folder), std::to_string(Alice) + " 700") << folder;

    const auto groupHome = KorvexTest::RunAsAccount(
        accounts, "kxcarol", 002,
        [&] {
            return judge(carols) + "|" +
                   VerdictOf(FolderTrust::Open(carols + "/.cache/x", FolderTrust::End::Own));
        });
    ASSERT_TRUE(groupHome.exited) << groupHome.text;
    EXPECT_EQ(groupHome.text, "open " + carols + data + "|open " + carols + data + "|open " + carols + "|1 " +
                                  carols + "/.cache/x: it is in " + carols +
                                  "/.cache, where it belongs to user " + std::to_string(KorvexTest::Dave));
    EXPECT_EQ(KorvexTest::OwnerAndMode(carols), std::to_string(Carol) + " 775") << "the home keeps its mode";
    EXPECT_EQ(KorvexTest::OwnerAndMode(carols + data), std::to_string(Carol) + " 700");
}

// A mode the add-on changes on a folder the user had (a data folder the user shares with a
// group on purpose, 2750, made the user's alone) is said with the folder and both modes, in
// the log and on the console, once; the next walk finds nothing to change and says nothing.
TEST(FolderTrust, AModeChangedOnAFolderTheUserHadIsSaidOnce)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    Place place;
    const std::string base = place.top + "/base";
    const std::string folder = base + "/kxcarol";
    KorvexTest::PlantFolder(base, 0, 0, 0755);
    KorvexTest::PlantFolder(folder, Carol, StaffGroup, 02750);
    const auto run =
        KorvexTest::RunAsAccount(KorvexTest::StandardAccounts(), "kxcarol", 022,
                                 [&]
                                 {
                                     LoggerTestAccess::CaptureConsole();
                                     std::string said;
                                     for (int walk = 0; walk < 2; ++walk)
                                     {
                                         const FolderTrust::Folder made =
                                             FolderTrust::OpenOrMake(folder, FolderTrust::Making{base, 0});
                                         said += VerdictOf(made) + " [";
                                         for (const std::string& change : made.ModesChanged())
                                             said += change;
                                         said += "]\n";
                                     }
                                     return said + LoggerTestAccess::Console();
                                 });
    KORVEX_SKIP_UNLESS_ACCOUNTS(run);
    const std::string change = "The mode of the user's folder " + folder +
                               " was 2750 and is 2700: what the add-on keeps there is the user's alone";
    EXPECT_EQ(run.text.substr(0, run.text.find("]\n", run.text.find("]\n") + 2) + 2),
              "open " + folder + " [" + change + "]\nopen " + folder + " []\n");
    const std::string console = run.text.substr(run.text.find("]\n", run.text.find("]\n") + 2) + 2);
    EXPECT_NE(console.find(change), std::string::npos) << console;
    EXPECT_EQ(console.find(change), console.rfind(change)) << console;
    EXPECT_EQ(KorvexTest::OwnerAndMode(folder), std::to_string(Carol) + " 2700");
}

// Whether a group is the user's private group follows the account databases, read once while
// they stand: a member added to the user's group, or another account given it as its own,
// makes a folder open to that group another's at the next walk, and the group is the user's
// again once they are gone.
TEST(FolderTrust, GroupFactsFollowTheAccountDatabases)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    Place place;
    const std::string folder = place.top + "/privategroup";
    KorvexTest::PlantFolder(folder, Alice, Alice, 0770);
    const auto run = KorvexTest::RunAsAccount(
        KorvexTest::StandardAccounts(), "root", 022,
        [&]
        {
            const std::string passwd = KorvexTest::ReadFileBytes("/etc/passwd");
            const std::string group = KorvexTest::ReadFileBytes("/etc/group");
            // Judged as Alice; the databases changed as root between the walks.
            const auto asAlice = [&]
            {
                if (::seteuid(Alice) != 0)
                    return std::string("cannot become Alice");
                const std::string verdict = VerdictOf(FolderTrust::Open(folder, FolderTrust::End::Own));
                return ::seteuid(0) == 0 ? verdict : "cannot become root again";
            };
            std::string seen = asAlice() + "\n";
            std::string joined = group;
            joined.replace(joined.find("kxalice:x:61001:\n"), 17, "kxalice:x:61001:kxbob\n");
            KorvexTest::WriteFileBytes("/etc/group", joined);
            seen += asAlice() + "\n";
            KorvexTest::WriteFileBytes("/etc/group", group);
            seen += asAlice() + "\n";
            KorvexTest::WriteFileBytes("/etc/passwd",
                                       passwd + "kxalias:x:61050:61001::/nonexistent:/bin/sh\n");
            seen += asAlice() + "\n";
            KorvexTest::WriteFileBytes("/etc/passwd", passwd);
            return seen + asAlice();
        });
    KORVEX_SKIP_UNLESS_ACCOUNTS(run);
    const std::string open = "open " + folder;
    const std::string others = "1 " + folder + ": its group 61001 may write it";
    EXPECT_EQ(run.text, open + "\n" + others + "\n" + open + "\n" + others + "\n" + open);
}

namespace
{
// Enters a mount namespace of the calling process's own (through a user namespace, mapped to
// root there, where the process is no root), whose mounts the rest of the machine never sees.
std::string EnterOwnMounts()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0)
    {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no mount namespace: ") + std::strerror(errno);
        KorvexTest::WriteFileBytes("/proc/self/setgroups", "deny");
        KorvexTest::WriteFileBytes("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        KorvexTest::WriteFileBytes("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts stay shared: ") + std::strerror(errno);
    return std::string();
}

// Why the kernel does not list the mount of "/" for this process; empty when it does.
std::string RootUnlisted()
{
    if (!std::filesystem::exists("/proc/self/mountinfo"))
        return "no mount table";
    const std::string table = KorvexTest::ReadFileBytes("/proc/self/mountinfo");
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string info = KorvexTest::ReadFileBytes("/proc/self/fdinfo/" + std::to_string(root));
    ::close(root);
    const size_t at = info.find("mnt_id:");
    if (at == std::string::npos)
        return "no mount id of /";
    const std::string id = std::to_string(std::atoi(info.c_str() + at + 7));
    for (size_t start = 0; start < table.size(); start = table.find('\n', start) + 1)
    {
        if (table.compare(start, id.size() + 1, id + " ") == 0)
            return std::string();
        if (table.find('\n', start) == std::string::npos)
            break;
    }
    return "mount " + id + " of / is not listed";
}
} // namespace

// A plain chroot (pbuilder, debootstrap): the kernel lists the mounts from the process's root
// down, so with /proc mounted there the file system of "/" is in no list, and without /proc
// nothing is known of any mount. The folders are then judged by the owner and mode they show,
// as before mounters were read, and that is said once: the user's folder serves (found, made,
// its file taken), one every user may write is still refused.
TEST(FolderTrust, APlainChrootIsJudgedByOwnerAndMode)
{
    struct Case
    {
        const char* what;
        bool proc;
        const char* unlisted; // why the mount of "/" is unknown there
    };
    const Case cases[] = {
        {"/proc mounted in the chroot", true, "is not listed"},
        {"no /proc in the chroot", false, "no mount table"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Place place;
        const std::string root = place.top + "/chroot";
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((root + "/proc").c_str(), 0555));
        ASSERT_EQ(0, ::mkdir((root + "/data").c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((root + "/open").c_str(), 0700));
        ASSERT_EQ(0, ::chmod((root + "/open").c_str(), 0777));
        KorvexTest::WriteFileBytes(root + "/data/settings", "[Zentrak]\nlang=cs\n");
        ASSERT_EQ(0, ::chmod((root + "/data/settings").c_str(), 0600));
        const auto run = KorvexTest::RunInChildProcess(
            [&]() -> std::string
            {
                const std::string failed = EnterOwnMounts();
                if (!failed.empty())
                    return "sandbox: " + failed;
                if (c.proc && ::mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                    return std::string("sandbox: no /proc in the chroot: ") + std::strerror(errno);
                if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)
                    return std::string("sandbox: no chroot: ") + std::strerror(errno);
                LoggerTestAccess::CaptureConsole();
                std::string text = "unlisted: " + RootUnlisted() + "\n";
                text += VerdictOf(FolderTrust::Open("/data", FolderTrust::End::Own)) + "\n";
                text += VerdictOf(FolderTrust::OpenOrMake("/data/made", FolderTrust::Making{"/data", 0})) + "\n";
                const FolderTrust::File file = FolderTrust::OpenFile("/data/settings");
                text += (file.IsOpen() ? "open " + file.Path() : file.WhyNot()) + "\n";
                text += VerdictOf(FolderTrust::Open("/open", FolderTrust::End::Own)) + "\n";
                text += VerdictOf(FolderTrust::Open("/data", FolderTrust::End::Own)) + "\n";
                return text + "--\n" + LoggerTestAccess::Console();
            });
        if (run.text.rfind("sandbox: ", 0) == 0)
            GTEST_SKIP() << "no chroot can be made here: " << run.text.substr(9);
        ASSERT_TRUE(run.exited) << run.text;
        const size_t parted = run.text.find("--\n");
        ASSERT_NE(parted, std::string::npos) << run.text;
        const std::string said = run.text.substr(0, parted);
        const std::string unlisted = said.substr(0, said.find('\n'));
        // The case is the one meant: the kernel tells nothing of the mount of "/".
        EXPECT_NE(unlisted.find(c.unlisted), std::string::npos) << said;
        EXPECT_EQ(said.substr(said.find('\n') + 1),
                  "open /data\nopen /data/made\nopen /data/settings\n1 /open: every user may write it\nopen /data\n");
        const std::string notice = "Who mounted the file system of a folder on the way to the user's folders cannot "
                                   "be told (";
        const std::string console = run.text.substr(parted + 3);
        EXPECT_NE(console.find(notice), std::string::npos) << console;
        EXPECT_EQ(console.find(notice), console.rfind(notice)) << "said once\n" << console;
        EXPECT_EQ(KorvexTest::OwnerAndMode(root + "/data/made"), std::to_string(::geteuid()) + " 700");
    }
}
