/*
 * Checks how a Java runtime is looked for, probed and remembered, and how the signer jar is then
 * run on an encrypted task file. The search tests write small shell scripts into the test's
 * folder, point the search roots at them and count the starts each script notes, so a runtime that
 * was passed over can be told from one that was tried and refused. The roots and the remembered
 * hit are reached through static calls and outlive a test object, so the fixture resets the roots
 * when it ends. The tests of the version text, the command line and the environment work on plain
 * values and start no process. The last group runs the jar with a runtime from /usr/lib/jvm and
 * reads back the task that the jar recorded.
 */
#include "SigningTestSupport.h"
#include "ConfigTestHelpers.h"
#include "Signing/SignerRunStop.h"
#include "Signing/JavaSignerHelper.h"
#include "Signing/SignerInterface.h"
#include "Signing/SignerTaskFolder.h"
#include "Patience.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <stdexcept>

namespace
{
using KorvexTest::N;
using KorvexTest::W;
namespace fs = std::filesystem;

// Fake runtimes: shell scripts that note each start beside themselves and print a version
// text on standard error, as Java does.
class JavaSearch : public SigningTest::SigningFixture
{
protected:
    void TearDown() override
    {
        // An empty list brings back the default roots. Without this a later test could search
        // folders that belonged to this one.
        JavaSignerHelper::SetJavaSearchRoots({});
        SigningTest::SigningFixture::TearDown();
    }

    // Returns the path of an executable script below the test folder. The version ends up inside a
    // single-quoted shell string, so it must not hold a single quote itself. The exit code does
    // not change the output: with "17" and 1 the script prints a good version line and then fails.
    std::string Runtime(const std::string& relativePath, const std::string& version, int exitCode = 0)
    {
        const std::string path = m_dir.File(relativePath);
        fs::create_directories(fs::path(path).parent_path());
        // In the script $0 is the path it was started by, so each copy counts beside itself:
        // jvm/jdk-17/bin/java notes its starts in jvm/jdk-17/bin/java.runs. The note is written
        // first, so a run that ends with an error counts as well.
        KorvexTest::WriteFileBytes(path, "#!/bin/sh\n"
                                         "echo started >> \"$0.runs\"\n"
                                         "echo 'openjdk version \"" + version + "\" 2024-01-16' >&2\n"
                                         "exit " + std::to_string(exitCode) + "\n");
        // The script is started by its path, which needs the execute bit.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // How often the fake runtime was started.
    static int Starts(const std::string& runtime)
    {
        // A runtime that was not started has no such file. The stream then fails to open, the loop
        // reads nothing and the count is 0.
        std::ifstream in(runtime + ".runs");
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    }

    // Takes folder names relative to the test folder, in the order in which they are to be
    // searched. A name need not exist.
    void Roots(const std::vector<std::string>& roots)
    {
        std::vector<std::wstring> wide;
        for (const std::string& root : roots)
            wide.push_back(W(m_dir.File(root)));
        JavaSignerHelper::SetJavaSearchRoots(wide);
    }
};

struct VersionCase
{
    const char* version;
    bool usable;
};

TEST_F(JavaSearch, VersionThresholdReadsTheLeadingNumber)
{
    // The results fit a leading number read as a decimal fraction up to the second dot: 1.7.0_80
    // counts as 1.7 and is refused, 1.8.0_292 counts as 1.8 and passes, as 1.8 is more than 1.79.
    // The first two cases stand on either side of the threshold.
    const VersionCase cases[] = {
        {"1.78", false}, {"1.79", true}, {"9", true}, {"1.7.0_80", false}, {"1.8.0_292", true}, {"17.0.9", true},
    };
    int index = 0;
    for (const VersionCase& c : cases)
    {
        SCOPED_TRACE(c.version);
        // A folder for each case, versions/0 to versions/5, keeps the scripts and their start
        // counts apart.
        const std::string runtime = Runtime("versions/" + std::to_string(index++) + "/java", c.version);
        std::wstring version;
        EXPECT_EQ(c.usable, JavaSignerHelper::IsVersionCompatible(W(runtime), version));
        // The text is handed back for a refused runtime too, so a filled version does not mean a
        // usable one; the return value decides.
        EXPECT_EQ(W(c.version), version);
    }
}

TEST_F(JavaSearch, RuntimesThatSayNothingUsableAreRefusedAndLogged)
{
    // A marker: the check further down shows that neither a failing runtime nor one without a
    // version text writes to the caller's string.
    std::wstring version = L"unchanged";
    // Prints the usable version 17 but exits with 1, so the exit code alone must lead to the
    // refusal.
    const std::string failing = Runtime("failing/java", "17", 1);
    EXPECT_FALSE(JavaSignerHelper::IsVersionCompatible(W(failing), version));
    const std::string silent = m_dir.File("silent/java");
    fs::create_directories(m_dir.File("silent"));
    KorvexTest::WriteFileBytes(silent, "#!/bin/sh\necho 'no version here' >&2\n");
    fs::permissions(silent, fs::perms::owner_all);
    EXPECT_FALSE(JavaSignerHelper::IsVersionCompatible(W(silent), version));
    EXPECT_EQ(L"unchanged", version);
    // An underscore may stand in a version text, so "_1.8" is read as one, but it does not begin
    // with a number and the conversion throws. A caller has to expect this exception besides the
    // plain false.
    EXPECT_THROW(JavaSignerHelper::IsVersionCompatible(W(Runtime("odd/java", "_1.8")), version),
                 std::invalid_argument);

    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("Failed to execute Java command: \"" + failing + "\" -version")) << log;
    EXPECT_NE(std::string::npos, log.find("Java version not found in output: no version here")) << log;
}

TEST_F(JavaSearch, OldRuntimesAndOtherNamesAreSkippedAndTheSearchGoesOn)
{
    const std::string old = Runtime("first/jre1.7.0_80/bin/java", "1.7.0_80");
    // The file name is compared with its case: this script would report a usable 17, but JAVA is
    // not java and so it must not be started.
    const std::string capitals = Runtime("first/other/bin/JAVA", "17");
    // The check throws for this one. The search has to catch that, log the folder and go on to the
    // second root.
    const std::string odd = Runtime("first/odd/java", "_17");
    const std::string usable = Runtime("second/jdk-9/bin/java", "9");
    Roots({"first", "second"});

    EXPECT_EQ(W(usable), JavaSignerHelper::FindJavaExecutable());
    // The old runtime was tried and refused, hence one start, against none for the capitals. These
    // counts do not depend on the order in which the folders are read, because nothing below the
    // first root ends the search.
    EXPECT_EQ(1, Starts(old));
    EXPECT_EQ(0, Starts(capitals));
    EXPECT_EQ(1, Starts(odd));
    EXPECT_NE(std::string::npos, LogText().find("Error scanning directory: " + m_dir.File("first/odd")));
}

TEST_F(JavaSearch, TheFirstRootWins)
{
    // The first root holds the lowest version accepted in the threshold cases and the second a
    // newer one, so the order of the roots decides and not the higher version.
    const std::string first = Runtime("makers/zulu/bin/java", "1.79");
    const std::string second = Runtime("system/jdk-17/bin/java", "17");
    Roots({"makers", "system"});
    EXPECT_EQ(W(first), JavaSignerHelper::FindJavaExecutable());
    // The search ends at the first usable runtime; the later root is not even probed.
    EXPECT_EQ(0, Starts(second));
}

TEST_F(JavaSearch, AHitIsRememberedWithoutStartingAnything)
{
    const std::string runtime = Runtime("jvm/jdk-17/bin/java", "17");
    Roots({"jvm"});
    ASSERT_EQ(W(runtime), JavaSignerHelper::FindJavaExecutable());
    // With the script gone a new probe could not succeed, so the same answer must come from
    // memory. The file with the noted starts is a separate one and stays readable.
    fs::remove(runtime);
    EXPECT_EQ(W(runtime), JavaSignerHelper::FindJavaExecutable());
    EXPECT_TRUE(SignerInterface::IsJavaInstalled());
    // One start for three calls: the first search made it, the second search and the installed
    // check made none.
    EXPECT_EQ(1, Starts(runtime));
}

TEST_F(JavaSearch, LinkedFoldersAreNotEnteredAndNothingFoundIsEmpty)
{
    const std::string elsewhere = Runtime("elsewhere/bin/java", "17");
    fs::create_directories(m_dir.File("jvm"));
    // Two links that must not be followed: loop points back at its own parent and would lead the
    // walk in a circle, and linked leads to a usable runtime that would turn up as a hit.
    fs::create_directory_symlink(m_dir.File("jvm"), m_dir.File("jvm/loop"));
    fs::create_directory_symlink(m_dir.File("elsewhere"), m_dir.File("jvm/linked"));
    // The second root does not exist. That has to count as nothing found and must not end the
    // search with an exception.
    Roots({"jvm", "missing"});
    EXPECT_EQ(L"", JavaSignerHelper::FindJavaExecutable());
    EXPECT_FALSE(SignerInterface::IsJavaInstalled());
    EXPECT_EQ(0, Starts(elsewhere));
    // A search that found nothing is made again on the next call.
    EXPECT_EQ(W(elsewhere), JavaSignerHelper::FindJavaInDirectory(W(m_dir.File("elsewhere"))));
    // The roots still hold no runtime that can be reached without a link. The answer comes from
    // the folder search just above, whose hit is remembered for the general search as well.
    EXPECT_EQ(W(elsewhere), JavaSignerHelper::FindJavaExecutable());
}

TEST_F(JavaSearch, TheDefaultRootsAreTheMakersRuntimeThenTheSystemOnes)
{
    JavaSignerHelper::SetJavaSearchRoots({});
    // The order is part of the check, since the first root with a usable runtime wins. The blank
    // in "root folder" would show up a path that was cut there.
    const std::vector<std::wstring> expected = {W(m_dir.File("root folder/Korvex/zulu-jre8")), L"/usr/lib/jvm"};
    EXPECT_EQ(expected, JavaSignerHelper::GetJavaSearchRoots());
}

// The version is read without a pattern that backtracks: `version "TEXT"` with TEXT of at
// most 64 digits, dots and underscores; anything else is no version.
TEST(JavaVersionText, IsReadWithoutBacktrackingAndRefusedWhenItIsNone)
{
    struct Case
    {
        const char* what;
        std::wstring output;
        std::wstring version; // empty: none
    };
    // A matcher that backtracks may recurse for each character and run out of stack on a text like
    // this. The reader has to refuse it for its length.
    const std::wstring digits(50000, L'9');
    // The limit is tried on both sides: 64 digits are taken, 65 are not. A refused candidate does
    // not end the reading, so after the 65 digits the reader goes on to the next version word and
    // returns 11.
    const Case cases[] = {
        {"a runtime's", L"openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime", L"17.0.2"},
        {"an old one", L"java version \"1.8.0_292\"\n", L"1.8.0_292"},
        {"50,000 digits", L"openjdk version \"" + digits + L"\"\n", L""},
        {"65 digits, then a real one", L"version \"" + std::wstring(65, L'1') + L"\" and version \"11\"", L"11"},
        {"64 digits", L"version \"" + std::wstring(64, L'1') + L"\"", std::wstring(64, L'1')},
        {"no closing quote", L"version \"17", L""},
        {"a letter in it", L"version \"17-ea\"", L""},
        {"empty", L"version \"\"", L""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::wstring version = L"unchanged";
        EXPECT_EQ(!c.version.empty(), JavaSignerHelper::ReadVersionText(c.output, version));
        // After a refusal the caller's string still holds what it held before; it is not emptied.
        EXPECT_EQ(c.version.empty() ? L"unchanged" : c.version, version);
    }
}

// A runtime that never answers its version probe is ended after the probe's bound, and
// the search goes on; meanwhile its search holds up no other: a second search finds a usable
// runtime elsewhere at once, and the first one ends with the add-on's stop.
TEST_F(JavaSearch, AHangingRuntimeIsEndedAndHoldsUpNoOtherSearch)
{
    const std::string hanging = m_dir.File("hanging/java");
    fs::create_directories(m_dir.File("hanging"));
    // With exec the sleep takes the place of the shell, so ending the started process ends the
    // sleep too. A sleep left behind as a child could keep the output open.
    KorvexTest::WriteFileBytes(hanging, "#!/bin/sh\necho started >> \"$0.runs\"\nexec sleep 600\n");
    fs::permissions(hanging, fs::perms::owner_all);
    const std::string usable = Runtime("usable/java", "17.0.2");
    const std::string huge = m_dir.File("huge/java");
    fs::create_directories(m_dir.File("huge"));
    // Here printf pads the number 1 with zeros to 50,000 digits. The runtime itself ends normally,
    // so the refusal must come from the reading of its text.
    KorvexTest::WriteFileBytes(huge, "#!/bin/sh\nprintf 'openjdk version \"%050000d\"\\n' 1 >&2\n");
    fs::permissions(huge, fs::perms::owner_all);
    {
        // The settings last as long as this block. The limit of 300 ms is meant for the two direct
        // probes; the search further down has to stay stuck for longer than that.
        KorvexTest::ServedSettings settings(m_dir.File("config.ini"),
                                            "[Zentrak]\nfileLog=2\nconsoleLog=0\nJavaVersionProbeLimitMs=300\n");
        std::wstring version;
        EXPECT_FALSE(JavaSignerHelper::IsVersionCompatible(W(hanging), version));
        EXPECT_FALSE(JavaSignerHelper::IsVersionCompatible(W(huge), version));
    }
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("The signer ran for longer than 300 ms and was ended: " + hanging)) << log;
    EXPECT_NE(std::string::npos, log.find("Failed to execute Java command: \"" + hanging + "\" -version"));
    EXPECT_NE(std::string::npos, log.find("Java version not found in output: openjdk version \"000"));

    // The probe above may have been ended before the runtime noted its start.
    const int probed = Starts(hanging);
    Roots({"hanging"});
    // The call blocks inside the probe, so it needs a thread of its own; a deferred launch would
    // not begin before get().
    std::future<std::wstring> stuck = std::async(std::launch::async, [] { return JavaSignerHelper::FindJavaExecutable(); });
    // Waits up to 3000 times 10 ms, about 30 seconds, until the search has started the runtime.
    // The count before may be 0 or 1, so one more is what matters. Without the wait the second
    // search might run before the first one is stuck, and the test would show nothing.
    for (int i = 0; i < 3000 && Starts(hanging) == probed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(probed + 1, Starts(hanging)) << "the search's own start";
    std::future<std::wstring> other =
        std::async(std::launch::async, [&] { return JavaSignerHelper::FindJavaInDirectory(W(m_dir.File("usable"))); });
    ASSERT_EQ(std::future_status::ready, other.wait_for(KorvexTest::Patient(std::chrono::seconds(30)))) << "held up by the other search";
    EXPECT_EQ(W(usable), other.get());
    // The stop comes after the second result was taken. Sent earlier it would free the first
    // search, and the two would no longer overlap.
    SignerRunStop::StopAll();
    // The one root of this search holds nothing but the hanging runtime, so on its own it would
    // come back empty.
    ASSERT_EQ(std::future_status::ready, stuck.wait_for(KorvexTest::Patient(std::chrono::seconds(30))));
    // The runtime found meanwhile is the one remembered.
    EXPECT_EQ(W(usable), stuck.get());
    EXPECT_TRUE(SignerInterface::IsJavaInstalled());
}

TEST(JavaSignerCommand, QuotesTheThreePathsOnly)
{
    // The runtime's path is quoted although it has no blank, and the options stay bare. Without
    // quotes the paths of the jar and of the task would each fall into two arguments at their
    // blank.
    EXPECT_EQ(L"\"/usr/lib/jvm/x/bin/java\" -Dfile.encoding=UTF-8 -Djava.awt.headless=true -jar "
              L"\"/opt/my add-on/kxsigner.jar\" \"/tmp/a b/sgncfg_abc123.bin\"",
              JavaSignerHelper::JarCommandLine(L"/usr/lib/jvm/x/bin/java", L"/opt/my add-on/kxsigner.jar",
                                               L"/tmp/a b/sgncfg_abc123.bin"));
}

// The system's Java runtime and the stand-in signer jar.
class JavaSignerRuns : public SigningTest::JavaSignerFixture
{
};

TEST_F(JavaSignerRuns, TheSystemRuntimeRunsTheJarOnItsEncryptedTask)
{
    const std::wstring java = JavaSignerHelper::FindJavaExecutable();
    ASSERT_FALSE(java.empty()) << "no Java runtime under /usr/lib/jvm";
    // Position 0 makes this a test for the beginning of the path.
    EXPECT_EQ(0u, java.find(L"/usr/lib/jvm/"));
    EXPECT_TRUE(SignerInterface::IsJavaInstalled());
    EXPECT_EQ(W(ModuleFolder() + "/kxsigner.jar"), JavaSignerHelper::GetJarPath());

    // The ü has to come through the JSON text, the encryption and the jar's reading unchanged. A
    // runtime that took its character set from a POSIX locale could garble it.
    const std::string document = Document("plan ü.pdf");
    // Whatever the host's locale: a login's UTF-8 one, the POSIX one of a service or an ssh
    // session, one of another encoding (or none installed by that name).
    const char* const before = std::getenv("LC_ALL");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string kept = before != nullptr ? before : "";
    for (const char* locale : {"C.UTF-8", "C", "POSIX", "de_DE.ISO-8859-1"})
    {
        SCOPED_TRACE(locale);
        ::setenv("LC_ALL", locale, 1);
        SignerTaskFolder folder;
        KXConfigPdfParameters settings;
        settings.tempdir = N(folder.Folder());
        KXConfigPdfParameters record;
        record.input = document;
        // The jar gets the path of this encrypted file on its command line; the document's name
        // and the other settings travel inside it.
        JavaSignerHelper::EncryptContentToFile(SignerInterface::WriteTaskJson("qrdetect", settings, {record}),
                                               folder.TaskFile());
        // Hides the outer variable of the same name, which holds the locale: this one is the
        // number of tasks recorded so far. The records add up over the runs, so each run must add
        // exactly one, and the last is the one to look at.
        const size_t before = Tasks().size();
        const CommandResult result = JavaSignerHelper::RunJar(folder.TaskFile(), folder.Folder(), nullptr);

        EXPECT_EQ(0, result.exitCode) << N(result.output);
        // The whole output is compared, so an extra line, such as a complaint about a locale that
        // is not installed, would fail the test.
        EXPECT_EQ(L"[WARNING] test warning\nQR Code detection results:\n[]\n", result.output);
        const std::vector<Json::Value> tasks = Tasks();
        ASSERT_EQ(before + 1, tasks.size());
        EXPECT_EQ("qrdetect", tasks.back()["task"].asString());
        EXPECT_EQ(document, tasks.back()["documents"][0]["input"].asString());
        EXPECT_EQ(settings.tempdir, tasks.back()["tempdir"].asString());
        const std::string command =
            N(JavaSignerHelper::JarCommandLine(java, JavaSignerHelper::GetJarPath(), folder.TaskFile()));
        EXPECT_NE(std::string::npos, LogText().find("Running the Java signer: " + command));
    }
    // Puts the variable back for the tests that follow. If there was none it is removed, as an
    // empty value is not the same as no variable.
    before != nullptr ? ::setenv("LC_ALL", kept.c_str(), 1) : ::unsetenv("LC_ALL");
}

// A signer gets a UTF-8 character type wherever the caller's is another; a UTF-8 one, under
// whichever name and by whichever variable, stays as it was with everything else.
TEST(JavaSignerCommand, TheSignerRunsWithAUtf8CharacterType)
{
    const std::vector<std::string> others = {"PATH=/usr/bin", "HOME=/home/u"};
    struct Case
    {
        std::vector<std::string> locale;
        bool kept;
    };
    // LC_ALL goes before LC_CTYPE and that before LANG, and an empty value counts as not set. So
    // LC_CTYPE=C wins over a UTF-8 LANG, while an empty LC_ALL leaves the choice to the next one.
    // UTF-8 and utf8 are both recognised, also with a modifier such as @latin behind them.
    const Case cases[] = {
        {{}, false},
        {{"LANG=C"}, false},
        {{"LC_ALL=POSIX"}, false},
        {{"LANG=de_DE.ISO-8859-1"}, false},
        {{"LANG=en_US.UTF-8", "LC_ALL=C"}, false},
        {{"LC_CTYPE=C", "LANG=en_US.UTF-8"}, false},
        {{"LC_ALL=", "LC_CTYPE=cs_CZ.ISO-8859-2", "LANG=en_US.UTF-8"}, false},
        {{"LANG=en_US.UTF-8"}, true},
        {{"LC_ALL=C.UTF-8"}, true},
        {{"LC_CTYPE=cs_CZ.utf8"}, true},
        {{"LC_ALL=", "LANG=sr_RS.UTF-8@latin"}, true},
        {{"LC_CTYPE=de_DE.UTF-8", "LC_ALL=C.utf8"}, true},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> environment = others;
        environment.insert(environment.end(), c.locale.begin(), c.locale.end());
        const std::vector<std::string> made = JavaSignerHelper::SignerEnvironment(environment);
        SCOPED_TRACE(testing::PrintToString(c.locale));
        if (c.kept)
        {
            // Nothing is tidied up in this case: even the empty LC_ALL of the sr_RS case stays in
            // the list.
            EXPECT_EQ(environment, made);
            continue;
        }
        // An old LC_ALL goes, also an empty one, and the new one is put last; LANG and LC_CTYPE
        // may stay because LC_ALL overrides them. For LANG=en_US.UTF-8 with LC_ALL=C the result is
        // PATH, HOME, LANG and LC_ALL=C.UTF-8.
        std::vector<std::string> expected = others;
        for (const std::string& entry : c.locale)
            if (entry.rfind("LC_ALL=", 0) != 0)
                expected.push_back(entry);
        expected.push_back("LC_ALL=C.UTF-8");
        EXPECT_EQ(expected, made);
    }
}

TEST_F(JavaSignerRuns, ATaskThatDoesNotDecryptEndsTheJar)
{
    SignerTaskFolder folder;
    KorvexTest::WriteFileBytes(N(folder.TaskFile()), std::string(48, 'x'));
    // A jar that fails is no exception: the call returns and the caller has to look at the exit
    // code.
    const CommandResult result = JavaSignerHelper::RunJar(folder.TaskFile(), folder.Folder(), nullptr);
    EXPECT_EQ(3, result.exitCode);
    EXPECT_EQ(L"An error occurred: cannot read task\n", result.output);
    EXPECT_TRUE(Tasks().empty());
}

TEST_F(JavaSignerRuns, NoRuntimeNoRun)
{
    // No runtime can be found below this folder. The call then throws before the jar is started,
    // so it does not matter that the two paths given to it are made up.
    JavaSignerHelper::SetJavaSearchRoots({W(m_dir.File("no runtimes"))});
    EXPECT_EQ("Java executable path is not configured.", SigningTest::ErrorOf([] {
                  JavaSignerHelper::RunJar(L"/nowhere/task.bin", L"/nowhere/", nullptr);
              }));
}

TEST_F(JavaSignerRuns, CleanUpRemovesTheWorkingFolderWithEverythingInIt)
{
    const std::string folder = m_dir.File("work/abcd1234");
    fs::create_directories(folder + "/pages/1");
    KorvexTest::WriteFileBytes(folder + "/pages/1/page.png", "png");
    KorvexTest::WriteFileBytes(folder + "/out.pdf", "pdf");
    // The path ends in a slash, so the removal must cope with a path whose last part is empty.
    JavaSignerHelper::CleanUpTempDirectory(W(folder + "/"));
    EXPECT_FALSE(fs::exists(folder));
    // The folder above stays, as other runs may have their folders in it.
    EXPECT_TRUE(fs::exists(m_dir.File("work")));
    EXPECT_NE(std::string::npos, LogText().find("Temporary directory cleaned up: " + folder + "/"));
}
} // namespace
