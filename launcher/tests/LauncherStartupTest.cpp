// Start-up of the launcher as a real process: options, the plug-in library, the update
// wait and the standard handles.

#include "Addon/LauncherProtocol.h"
#include "LauncherProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using namespace LauncherTest;
using LauncherProtocol::Separator;

// The trailing NUL is added as a counted string, because "\0" inside a literal would end the text
// there and add nothing.
const std::string Banner = std::string(Separator) + "{\"status\":\"running\"}" + std::string(1, '\0');

// The message goes in unescaped, so a caller whose text holds quotes passes it already escaped for
// JSON. Unlike the banner, a failure has no separator in front.
std::string StartupFailure(const std::string& message, int code)
{
    return "{\"status\":\"startup_failed\",\"error\":\"" + message + "\",\"code\":" + std::to_string(code) +
           "}" + std::string(1, '\0');
}

std::string PluginFolder()
{
    return std::filesystem::path(ProbePluginPath()).parent_path().string();
}

TEST(LauncherStartupTest, WithoutAPluginNameTheLauncherRefusesToStart)
{
    // No arguments at all, the option without its value, the same behind another option, and an
    // empty name all count as a missing name.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"-plugin"}, {"-input", "stdin", "-plugin"}, {"-plugin", ""}})
    {
        // regex_match has to cover the whole output, so a banner before the failure or anything
        // after its NUL fails the test.
        const LaunchResult result = RunLauncher(arguments);
        EXPECT_EQ(result.exitCode, LauncherProtocol::PluginParameterMissing);
        // The code is the errno of that moment, whatever it holds.
        EXPECT_TRUE(std::regex_match(result.output,
                                     std::regex(std::string("\\{\"status\":\"startup_failed\",\"error\":"
                                                            "\"Missing -plugin startup parameter\","
                                                            "\"code\":-?[0-9]+\\}") +
                                                '\0')))
            << result.output;
    }
}

TEST(LauncherStartupTest, LibrariesThatCannotServeAreReportedWithTheirCodes)
{
    KorvexTest::TempDir folder;
    // The file exists but is no shared library, which separates PluginNotLoadable from
    // PluginMissing.
    KorvexTest::WriteFileBytes(folder.File("Plugin_Text.so"), "not a library");
    // The messages also pin how a name becomes a file: "/nope/X" has a folder and gains only
    // ".so", while a bare "NoSuchPluginAnywhere" gains both "Plugin_" and ".so".
    const struct
    {
        std::string plugin;
        std::string message;
        int code;
    } cases[] = {
        {"/nope/Plugin_X.so", "Failed to load library /nope/Plugin_X.so", LauncherProtocol::PluginMissing},
        {"/nope/X", "Failed to load library /nope/X.so", LauncherProtocol::PluginMissing},
        {"NoSuchPluginAnywhere", "Failed to load library Plugin_NoSuchPluginAnywhere.so",
         LauncherProtocol::PluginMissing},
        {folder.File("Plugin_Text.so"), "Failed to load library " + folder.File("Plugin_Text.so"),
         LauncherProtocol::PluginNotLoadable},
        {NoEntryPluginPath(), "Plugin library " + NoEntryPluginPath() + " doesn't contain entry function",
         LauncherProtocol::EntryMissing},
        // A name is one argument, whatever it holds: no option comes out of it.
        {"x\" -input \"{}", R"(Failed to load library Plugin_x\" -input \"{}.so)", LauncherProtocol::PluginMissing},
    };
    for (const auto& c : cases)
    {
        const LaunchResult result = RunLauncher({"-plugin", c.plugin});
        EXPECT_EQ(result.output, StartupFailure(c.message, c.code)) << c.plugin;
        EXPECT_EQ(result.exitCode, c.code) << c.plugin;
    }
}

TEST(LauncherStartupTest, BareNamesAreFoundThroughTheLibrarySearchPath)
{
    // Each spelling lacks a different part of the file name: "Probe" both prefix and suffix,
    // "Probe.so" the prefix, "Plugin_Probe" the suffix.
    for (const std::string name : {"Probe", "Probe.so", "Plugin_Probe"})
    {
        // The search path goes into the new process's environment, since the dynamic loader reads
        // it when a process starts.
        const LaunchResult result =
            RunLauncher({"-plugin", name}, "{}", {"LD_LIBRARY_PATH=" + PluginFolder()});
        EXPECT_EQ(result.exitCode, 0) << name;
        // Only the start is compared, because the answer to the "{}" request follows the banner.
        EXPECT_EQ(result.output.compare(0, Banner.size(), Banner), 0) << name << ": " << result.output;
    }
}

// An input file that cannot be read whole is a failure with its errno, never "no
// requests": one that does not open, a folder, a FIFO (refused without waiting for a
// writer), and a file whose read fails (the launcher's own memory file at offset 0).
TEST(LauncherStartupTest, AnInputFileThatDoesNotReadIsAFailureWithItsErrno)
{
    KorvexTest::TempDir folder;
    const std::string fifo = folder.File("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // "/proc/self" resolves in the process that opens it, and address 0 is not mapped there, so
    // that file opens and then fails on its first read. Hence its different message.
    const struct
    {
        std::string path;
        const char* message;
        int code;
    } cases[] = {
        {"/nope", "Faliled to open input file: ", ENOENT},
        {folder.Path(), "Faliled to open input file: ", EISDIR},
        {fifo, "Faliled to open input file: ", EINVAL},
        {"/proc/self/mem", "Failed to read input file: ", EIO},
    };
    for (const auto& c : cases)
    {
        const LaunchResult result = RunLauncher({"-plugin", ProbePluginPath(), "-input", c.path});
        EXPECT_EQ(result.output, StartupFailure(c.message + c.path, c.code)) << c.path;
        // The errno doubles as the exit code, which works because these values fit the eight bits
        // of an exit status.
        EXPECT_EQ(result.exitCode, c.code) << c.path;
    }
}

TEST(LauncherStartupTest, AClosedStandardHandleEndsTheLauncherSilently)
{
    for (const bool closeInput : {true, false})
    {
        LaunchSetup setup{{"-plugin", ProbePluginPath()}};
        setup.closeInput = closeInput;
        setup.closeOutput = !closeInput;
        LauncherProcess launcher(setup);
        EXPECT_EQ(launcher.ReadToEnd(), "");
        // With the output closed there is nothing to read in any case, so the exit code is what
        // proves that pass.
        EXPECT_EQ(launcher.Wait(), LauncherProtocol::StandardHandleClosed);
    }
}

TEST(LauncherStartupTest, ABannerNobodyReadsEndsTheLauncher)
{
    LaunchSetup setup{{"-plugin", ProbePluginPath()}};
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process before
    // it could return this exit code.
    setup.outputUnread = true;
    LauncherProcess launcher(setup);
    EXPECT_EQ(launcher.Wait(), LauncherProtocol::BannerWriteFailed)
        << "a broken pipe is a failed write, not a kill";
}

// The update lock of a test root, held by util-linux flock in a second process.
class UpdateLockTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!KorvexTest::HaveProgram("flock"))
            GTEST_SKIP() << "flock (util-linux) is missing";
        std::filesystem::create_directories(LocksFolder());
    }
    // Runs after a failed or skipped test too, so no holder outlives its test.
    void TearDown() override { Release(); }

    std::string LocksFolder() const { return m_root.File("locks"); }
    std::string LockFile() const { return LocksFolder() + "/Global_Korvex.Plugin.Update.lock"; }

    // Starts flock on the lock file and waits until it holds it.
    void Hold()
    {
        KorvexTest::WriteFileBytes(LockFile(), "");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // In a process group of its own: flock and the command that inherits its lock
        // are ended together.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the child's own pid, which is what lets Release
        // signal -m_holder.
        posix_spawnattr_setpgroup(&attributes, 0);
        // Kept in a variable because argv stores only a pointer into it.
        const std::string lockFile = LockFile();
        // flock runs the command only once it has the lock, so "held" proves it is taken. The 600
        // seconds outlast the longest wait used here, 120.
        const char* argv[] = {"flock", lockFile.c_str(), "-c", "echo held; exec sleep 600", nullptr};
        ASSERT_EQ(
            ::posix_spawnp(&m_holder, "flock", &actions, &attributes, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(fds[1]);
        // Four characters and a NUL for the string comparison; echo's newline stays unread.
        char held[5] = {};
        // The parent's writing end is closed by now, so if flock ends early this read returns 0
        // instead of blocking.
        ASSERT_EQ(::read(fds[0], held, 4), 4);
        ::close(fds[0]);
        ASSERT_STREQ(held, "held");
    }

    void Release()
    {
        // Without this check, -1 would turn into a signal to process 1, and 0 into one to the
        // test's own group.
        if (m_holder <= 0)
            return;
        ::kill(-m_holder, SIGKILL);
        ::waitpid(m_holder, nullptr, 0);
        // Lets TearDown call Release again after a test has already done so.
        m_holder = -1;
    }

    LaunchSetup Launch(int waitMs) const
    {
        // The root is the temporary folder, so the launcher looks for the lock that Hold takes.
        return LaunchSetup{{"-plugin", ProbePluginPath(), "-root", m_root.Path(), "-update_wait_ms",
                            std::to_string(waitMs)}};
    }

    KorvexTest::TempDir m_root;
    pid_t m_holder = -1;
};

TEST_F(UpdateLockTest, ALockHeldPastTheWaitEndsTheLauncherWithoutAWord)
{
    Hold();
    LauncherProcess launcher(Launch(200));
    EXPECT_EQ(launcher.ReadToEnd(), "");
    EXPECT_EQ(launcher.Wait(), LauncherProtocol::UpdateWaitTimedOut);
}

TEST_F(UpdateLockTest, ALockReleasedWithinTheWaitLetsThePluginLoad)
{
    Hold();
    // The long wait is only an upper bound: the test goes on as soon as the lock is released.
    LauncherProcess launcher(Launch(120000));
    EXPECT_EQ(launcher.ReadFor(300), "") << "the launcher loads nothing while the update runs";
    Release();
    EXPECT_EQ(launcher.ReadAtLeast(Banner.size()), Banner);
    // The banner comes while the launcher still runs; the end of its input is what lets it finish
    // with 0.
    launcher.CloseInput();
    EXPECT_EQ(launcher.Wait(), 0);
}

TEST_F(UpdateLockTest, WithoutALockFileTheLauncherGoesOnAndMakesNone)
{
    // SetUp made this folder, so it has to go before the launch.
    std::filesystem::remove_all(LocksFolder());
    LauncherProcess launcher(Launch(120000));
    EXPECT_EQ(launcher.ReadAtLeast(Banner.size()), Banner);
    launcher.CloseInput();
    EXPECT_EQ(launcher.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(LocksFolder()));
}
} // namespace
