#include "platform/FolderTrust.h"

#include "TestAccounts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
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
// followed (to where they lead, by the same rule), another user's never.
TEST(FolderTrust, EveryStepFromTheRootDecides)
{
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

    // To read what is in it once (an earlier release's folder), only the end and the links on
    // the way are judged: the user's or root's, nobody else may write it, no link of another
    // user's; a folder on the way others may write changes nothing of what the held folder
    // holds.
    const struct
    {
        const char* path;
        const char* expected;
    } reading[] = {
        {"/project/alices", "open @/project/alices"},
        {"/drive/alices", "open @/drive/alices"},
        {"/bobs/alices", "open @/bobs/alices"},
        {"/roots", "open @/roots"},
        {"/alicelink", "open @/own/deeper"},
        {"/sticky/alicedrive", "open @/drive/alices"},
        {"/bobs", "1 @/bobs: it belongs to user 61002"},
        {"/allwrite", "1 @/allwrite: every user may write it"},
        {"/sharedgroup", "1 @/sharedgroup: its group 61020 may write it"},
        {"/sticky/boblink", "1 @/sticky/boblink: a link of user 61002"},
        {"/via", "1 @/sticky/boblink: a link of user 61002"},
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

// An access list that lets another user write a folder makes it another's, whatever its
// group bits say.
TEST(FolderTrust, AnAccessListLettingOthersWriteIsOthers)
{
    if (!KorvexTest::HaveProgram("setfacl"))
        GTEST_SKIP() << "setfacl is missing (scripts/setup installs acl)";
    Place place;
    const std::string folder = place.top + "/listed";
    KorvexTest::PlantFolder(folder, Alice, Alice, 0700);
    const auto set = KorvexTest::RunCommand({"setfacl", "-m", "u:" + std::to_string(Bob) + ":rwx", folder});
    if (set.exitCode != 0)
        GTEST_SKIP() << "no access lists on this file system: " << set.output;
    const std::string verdict = Verdict("kxalice", folder, FolderTrust::End::Own);
    if (verdict.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
        GTEST_SKIP() << verdict;
    EXPECT_EQ(verdict, "1 " + folder + ": its access list lets others write it");
}

// What the add-on makes gets the add-on's modes whatever the umask (a shared primary group
// under umask 002 too): the shared levels 01777, the user's own 0700, each judged once made,
// so the first run already keeps what it made. A user's own shared level an earlier run left
// open to its group gains the sticky bit; the end, when it is the user's, becomes private.
// Nothing is made in a folder others may write without the sticky bit, and another user
// finds the first user's shared folders, not their own.
TEST(FolderTrust, FoldersMadeHaveTheAddonsModesAndAreJudgedOnceMade)
{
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
