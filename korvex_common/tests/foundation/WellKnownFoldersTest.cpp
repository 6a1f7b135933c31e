// Module identity, well-known folders and path text.

#include "CUtils.h"
#include "KorvexBuiltPaths.h"
#include "TestSupport.h"
#include "platform/DefaultFolders.h"
#include "platform/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
using KorvexTest::W;
// Restores the process-wide paths that the tests change.
class WellKnownFoldersTest : public ::testing::Test
{
protected:
    // Runs after each test, even one that a failed ASSERT ended early, so an override can't leak
    // into the next test. Empty text lifts an override; it does not set an empty path.
    void TearDown() override
    {
        CUtils::SetModuleFilePath(L"");
        CUtils::SetSystemProgramDataPath(L"");
    }
};

TEST_F(WellKnownFoldersTest, HostIdFromTheInstallFolder)
{
    struct Case
    {
        const wchar_t* module;
        const wchar_t* id;
        // Expected from GetModuleId(true): the id plus what follows in the matched folder's name,
        // without the space, so "ArchiCAD 26" gives ArchiCAD26. Because the cut uses the id's
        // length, "acad2024" loses its first seven characters, "acad202", and only "4" is
        // appended. A path that matches no key gives KorvexTools with nothing added.
        const wchar_t* idWithVersion;
    };
    const Case cases[] = {
        {L"/Hosts/ArchiCAD 26/Add-Ons/X/lib.so", L"ArchiCAD", L"ArchiCAD26"},
        {L"C:\\Hosts\\ArchiCAD 26\\Add-Ons\\X\\lib.dll", L"ArchiCAD", L"ArchiCAD26"},
        // The earlier key of the table wins, wherever it stands.
        {L"/opt/revit/acad/lib.so", L"AutoCAD", L"AutoCAD"},
        // The version starts after the id's length (7), not the key's (4).
        {L"/opt/acad2024/lib.so", L"AutoCAD", L"AutoCAD4"},
        // The key at the very end leaves nothing to append.
        {L"/opt/acad/lib.so", L"AutoCAD", L"AutoCAD"},
        {L"/opt/Allplan 2024/x/lib.so", L"Allplan", L"Allplan2024"},
        {L"/opt/ZWCAD 2024/lib.so", L"ZWCAD", L"ZWCAD2024"},
        {L"/opt/Korvex.tools.bundle/Contents/lib.so", L"Revit", L"Revit.bundle"},
        {L"/opt/other/lib.so", L"KorvexTools", L"KorvexTools"},
        {L"lib.so", L"KorvexTools", L"KorvexTools"},
    };
    for (const Case& c : cases)
    {
        // The id comes from the path's text alone, so none of these folders has to exist and
        // Windows paths work here too.
        CUtils::SetModuleFilePath(c.module);
        EXPECT_EQ(CUtils::GetModuleId(false), c.id) << CUtils::WstringToStringUTF8(c.module);
        EXPECT_EQ(CUtils::GetModuleId(true), c.idWithVersion) << CUtils::WstringToStringUTF8(c.module);
    }
}

// What a host of the shared library sees: the module is the library, not the program.
struct ModuleIdentity
{
    std::string path;
    std::string dir;
    std::string handle;
};

// Asks a separate program, since this one has the library's code linked in and would name itself
// as the module. The probe prints path, folder and handle verdict, one per line, and the reads
// below depend on that order.
ModuleIdentity ProbeModuleIdentity()
{
    const KorvexTest::CommandResult run = KorvexTest::RunCommand({KORVEX_MODULE_PROBE});
    // Does not stop the test: after a failed run the caller still gets an identity, with a field
    // left empty for each line that was not printed.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::istringstream lines(run.output);
    ModuleIdentity identity;
    std::getline(lines, identity.path);
    std::getline(lines, identity.dir);
    std::getline(lines, identity.handle);
    return identity;
}

TEST_F(WellKnownFoldersTest, ModulePathIsTheLibraryUnlessOverridden)
{
    const ModuleIdentity identity = ProbeModuleIdentity();
    EXPECT_NE(identity.path.find("libKorvex_Common.so"), std::string::npos) << identity.path;
    ASSERT_FALSE(identity.path.empty());
    EXPECT_EQ(identity.path[0], '/');
    EXPECT_TRUE(std::filesystem::exists(identity.path));
    // The folder comes without its trailing separator.
    EXPECT_EQ(identity.dir, identity.path.substr(0, identity.path.rfind('/')));

    // In this program the library's code lies in the program itself.
    const std::wstring path = CUtils::GetModuleFilePath();
    // /proc/self/exe is a link to the running program; canonical follows it to the real file,
    // which is the form GetModuleFilePath must give.
    EXPECT_EQ(CUtils::WstringToStringUTF8(path), std::filesystem::canonical("/proc/self/exe").string());
    CUtils::SetModuleFilePath(L"C:\\a\\m.dll");
    EXPECT_EQ(CUtils::GetModuleFilePath(), L"C:\\a\\m.dll");
    EXPECT_EQ(CUtils::GetModuleDirPath(), L"C:\\a");
    CUtils::SetModuleFilePath(L"m.dll");
    // With no separator to cut at, the whole text comes back, not an empty folder.
    EXPECT_EQ(CUtils::GetModuleDirPath(), L"m.dll");
    CUtils::SetModuleFilePath(L"");
    EXPECT_EQ(CUtils::GetModuleFilePath(), path);
}

TEST_F(WellKnownFoldersTest, ModuleHandleIsTheLoadedLibrary)
{
    // The probe does the comparing and reports it as text, because a module handle means something
    // only in the process that holds it.
    EXPECT_EQ(ProbeModuleIdentity().handle, "same handle");
}

TEST_F(WellKnownFoldersTest, ProcessThreadAndUser)
{
    EXPECT_EQ(CUtils::GetCurrentProcessID(), static_cast<int>(getpid()));
    // The test program's main thread loaded the library.
    EXPECT_EQ(CUtils::GetMainThreadId(), CUtils::GetCurrentThreadId());
    uint64_t other = 0;
    // join must come before the checks: it ends the thread's write to other, so reading it below
    // is no race.
    std::thread([&] { other = CUtils::GetCurrentThreadId(); }).join();
    EXPECT_NE(other, CUtils::GetCurrentThreadId());
    EXPECT_NE(other, 0u);

    const KorvexTest::CommandResult id = KorvexTest::RunCommand({"id", "-un"});
    ASSERT_EQ(id.exitCode, 0);
    std::string name = id.output;
    // The command ends its output with a line break, which is no part of the user's name.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    EXPECT_EQ(CUtils::GetOsUserId(), W(name));
}

TEST_F(WellKnownFoldersTest, DnsNameAgreesWithHostname)
{
    if (!KorvexTest::HaveProgram("hostname"))
        GTEST_SKIP() << "hostname is not installed";
    const KorvexTest::CommandResult peer = KorvexTest::RunCommand({"hostname", "-f"});
    // A missing full name is a matter of the machine's setup, so the test is skipped, not failed.
    if (peer.exitCode != 0)
        GTEST_SKIP() << "this machine has no fully qualified name: " << peer.output;
    std::string name = peer.output;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
        name.pop_back();
    EXPECT_EQ(CUtils::GetComputerDnsName(), name);
}

TEST_F(WellKnownFoldersTest, ProgramDataRootIsSettable)
{
    // Every test program moves what an unset root stands for into a folder of its own; the
    // machine's root is what it stands for otherwise.
    const std::wstring moved = DefaultFolders::ProgramDataRoot();
    EXPECT_NE(moved, L"/var/lib");
    // An empty first argument undoes the move, so an unset root stands for the machine's /var/lib
    // until the move is made again below.
    DefaultFolders::Move("", UserFolders::DefaultData());
    EXPECT_EQ(CUtils::GetSystemProgramDataPath(), L"/var/lib");
    EXPECT_EQ(CUtils::GetProgramDataKorvexPath(), L"/var/lib/Korvex");
    EXPECT_EQ(CUtils::GetKxSystemDirPath(), L"/var/lib/Korvex/");
    // Must be put back by hand: TearDown clears only the explicit root, and later tests in this
    // program would otherwise resolve to /var/lib. The checks in between are EXPECTs, so a failure
    // there still reaches this line.
    DefaultFolders::Move(CUtils::WstringToStringUTF8(moved), UserFolders::DefaultData());
    EXPECT_EQ(CUtils::GetSystemProgramDataPath(), moved);

    KorvexTest::TempDir root;
    CUtils::SetSystemProgramDataPath(W(root.Path()));
    EXPECT_EQ(CUtils::GetSystemProgramDataPath(), W(root.Path()));
    EXPECT_EQ(CUtils::GetProgramDataKorvexPath(), W(root.Path() + "/Korvex"));
    EXPECT_EQ(CUtils::GetKxSystemDirPath(), W(root.Path() + "/Korvex/"));

    // A root given with its separator gets no second one.
    CUtils::SetSystemProgramDataPath(W(root.Path() + "/"));
    EXPECT_EQ(CUtils::GetSystemProgramDataPath(), W(root.Path()));
    EXPECT_EQ(CUtils::GetProgramDataKorvexPath(), W(root.Path() + "/Korvex"));
    // The root that is nothing but a separator must give "/Korvex", not "//Korvex".
    CUtils::SetSystemProgramDataPath(L"/");
    EXPECT_EQ(CUtils::GetProgramDataKorvexPath(), L"/Korvex");

    CUtils::SetSystemProgramDataPath(L"");
    EXPECT_EQ(CUtils::GetSystemProgramDataPath(), moved);
}

TEST_F(WellKnownFoldersTest, CurrentDirAndRealPath)
{
    const std::string current = std::filesystem::current_path().string();
    EXPECT_EQ(CUtils::GetCurrentDirPath(), W(current));

    // RealPath rewrites its argument in place and works on the text: "." is dropped and "b/.."
    // cancels out, though no folder a need exist. The result is made absolute from the current
    // folder.
    std::wstring path = L"a/./b/../c.txt";
    EXPECT_TRUE(CUtils::RealPath(path));
    EXPECT_EQ(path, W(current + "/a/c.txt"));
    // The two ".." cancel y and then x; the trailing separator survives.
    path = L"/x/y/../../z/";
    EXPECT_TRUE(CUtils::RealPath(path));
    EXPECT_EQ(path, L"/z/");
    // Empty input is refused and left as it was, not turned into the current folder.
    path = L"";
    EXPECT_FALSE(CUtils::RealPath(path));
    EXPECT_EQ(path, L"");
}

TEST_F(WellKnownFoldersTest, PathText)
{
    // Both kinds of separator count on this platform. GetBasePath keeps the last one, so base path
    // and file name joined give the whole path again.
    EXPECT_EQ(CUtils::GetBasePath(L"C:\\a\\b.txt"), L"C:\\a\\");
    EXPECT_EQ(CUtils::GetBasePath(L"/a/b.txt"), L"/a/");
    EXPECT_EQ(CUtils::GetBasePath(L"b.txt"), L"");
    EXPECT_EQ(CUtils::GetFileNameFromPath(L"C:\\a\\"), L"");
    EXPECT_EQ(CUtils::GetFileNameFromPath(L"b.txt"), L"b.txt");
    EXPECT_EQ(CUtils::GetFileNameFromPath(L"/a\\b/c.txt"), L"c.txt");

    // The extension is the file name's: a dot of a folder starts none.
    EXPECT_EQ(CUtils::GetFileExtensionWithDot(L"C:\\dir.old\\name"), L"");
    EXPECT_EQ(CUtils::GetFileExtensionWithDot(L"/d/proj.v2/report"), L"");
    EXPECT_EQ(CUtils::GetFileExtensionWithDot(L"/d/proj.v2/report.ifc"), L".ifc");
    EXPECT_EQ(CUtils::GetFileExtensionWithDot(L"a.tar.gz"), L".gz");
    EXPECT_EQ(CUtils::GetFileExtensionWithDot(L"name"), L"");
    // A name's leading dot starts no extension.
    EXPECT_EQ(CUtils::GetFileExtensionWithDot(L"/d/.notes"), L"");
    EXPECT_EQ(CUtils::GetFileExtensionWithDot(L".notes.txt"), L".txt");
    // The file name here is ".vfk", whose only dot leads it, and the dot in "d.x" belongs to the
    // folder, so nothing is removed.
    EXPECT_EQ(CUtils::RemoveFileExtension(std::wstring(L"d.x\\.vfk")), L"d.x\\.vfk");
    EXPECT_EQ(CUtils::RemoveFileExtension(std::wstring(L"a.tar.gz")), L"a.tar");
    EXPECT_EQ(CUtils::RemoveFileExtension(std::wstring(L"/d/proj.v2/report")), L"/d/proj.v2/report");
    EXPECT_EQ(CUtils::RemoveFileExtension(std::string("d.x\\report")), "d.x\\report");
    EXPECT_EQ(CUtils::RemoveFileExtension(std::string("/d.x/report.txt")), "/d.x/report");
    EXPECT_EQ(CUtils::RemoveFileExtension(std::string("name")), "name");

    struct Case
    {
        const wchar_t* path;
        // Leading dots don't matter: "..txt" and "txt" both end up behind a single dot. An empty
        // extension still leaves that dot, so "a" becomes "a.".
        const wchar_t* extension;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"C:\\dir.old\\name", L"pdf", L"C:\\dir.old\\name.pdf"},
        {L"/d/proj.v2/report", L"pdf", L"/d/proj.v2/report.pdf"},
        {L"/d/proj.v2/report.ifc", L"pdf", L"/d/proj.v2/report.pdf"},
        {L"a.doc", L"..txt", L"a.txt"},
        {L"a", L"", L"a."},
        {L"/x/report", L".ifc", L"/x/report.ifc"},
        {L"/x/.notes", L"txt", L"/x/.notes.txt"},
    };
    for (const Case& c : cases)
    {
        // A copy, because SetExtenstion changes the path it is given.
        std::wstring path = c.path;
        CUtils::SetExtenstion(path, c.extension);
        EXPECT_EQ(path, c.expected);
    }

    // Separators are replaced too, so this suits a single folder name and not a whole path. The
    // double quote stays.
    EXPECT_EQ(CUtils::RemoveDirectoryNotSupportedChars(L"a\"b|c*d/e:f<g>h?i\\j"), L"a\"b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(CUtils::GetCorrectPlatformPath(std::wstring(L"a\\b/c")), L"a/b/c");
    EXPECT_EQ(CUtils::GetCorrectPlatformPath(std::string("a\\b")), "a/b");
    EXPECT_TRUE(CUtils::IsPathSeparator('/'));
    EXPECT_TRUE(CUtils::IsPathSeparator('\\'));
    EXPECT_FALSE(CUtils::IsPathSeparator(':'));
    EXPECT_EQ(CUtils::GetPathSeparatorsW(), L"\\/");
}

// An inner space is fine, while a leading or trailing blank, a leading dot and a percent sign are
// not. The double quote is refused here although RemoveDirectoryNotSupportedChars keeps it, so a
// name cleaned by that method can still be invalid.
TEST_F(WellKnownFoldersTest, ValidFileNames)
{
    struct Case
    {
        const wchar_t* name;
        bool valid;
    };
    const Case cases[] = {
        {L"report.ifc", true}, {L"my report.ifc", true}, {L"", false},        {L" report", false},
        {L"report\t", false},  {L".hidden", false},      {L"50%.txt", false}, {L"a:b", false},
        {L"a|b", false},       {L"a\"b", false},         {L"a/b", false},     {L"a\\b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CUtils::IsValidFilename(c.name), c.valid) << CUtils::WstringToStringUTF8(c.name);
}

// Each record is a file in the Uninstall folder under the program data root. Programs are found by
// the DisplayName inside it; the file's own name, such as "{A1}", plays no part.
TEST_F(WellKnownFoldersTest, InstalledProgramsFromTheUninstallRecords)
{
    KorvexTest::TempDir root;
    CUtils::SetSystemProgramDataPath(W(root.Path()));
    EXPECT_FALSE(CUtils::FindInstalledProgram(L"Eclipse Temurin JRE", nullptr)); // no registry at all

    std::filesystem::create_directories(root.File("Uninstall"));
    // This record ends its lines with CR LF and the next with LF alone; the location read back
    // must carry no CR.
    KorvexTest::WriteFileBytes(root.File("Uninstall/{A1}"),
                               "DisplayName=Eclipse Temurin JRE\r\nInstallLocation=/opt/temurin/\r\n");
    KorvexTest::WriteFileBytes(root.File("Uninstall/NoLocation"), "DisplayName=Signer\n");
    std::wstring location = L"unchanged";
    EXPECT_TRUE(CUtils::FindInstalledProgram(L"Eclipse Temurin JRE", &location));
    EXPECT_EQ(location, L"/opt/temurin/");
    EXPECT_TRUE(CUtils::FindInstalledProgram(L"Eclipse Temurin JRE", nullptr));
    // A record without InstallLocation still counts as installed. The location is emptied, so the
    // "/opt/temurin/" of the earlier lookup can't pass for this program's.
    EXPECT_TRUE(CUtils::FindInstalledProgram(L"Signer", &location));
    EXPECT_EQ(location, L"");
    // Exact, case-sensitive comparison.
    EXPECT_FALSE(CUtils::FindInstalledProgram(L"eclipse temurin jre", &location));
    EXPECT_FALSE(CUtils::FindInstalledProgram(L"Eclipse Temurin", &location));
}
} // namespace
