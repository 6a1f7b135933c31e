/*
 * Checks the starting, stopping and finding of programs with real child processes, and the
 * raising, hiding and closing of windows with the model in WindowSystem. The process tests write
 * small shell scripts into a temporary folder, run them through CUtils or Process, and judge by
 * exit codes and by the files the scripts leave. A process handle is a void pointer to a Process
 * object, which either CloseProcess or a unique_ptr has to take over. The window tests share
 * static state that is reset around each of them, and the last test covers nested dispatching in
 * MessageWindow.
 */
#include "CUtils.h"
#include "platform/MessageWindow.h"
#include "platform/Process.h"
#include "platform/ProcessStarter.h"
#include "platform/WindowSystem.h"

#include "TestSupport.h"
#include "Patience.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using KorvexTest::W;
namespace fs = std::filesystem;
using KorvexTest::ReadFileBytes;
using KorvexTest::WriteFileBytes;

// Exit code of a program ended after ExecProcessKX's time-out.
constexpr int TimeoutExitCode = 123;

// True while a process with that id exists, a zombie included.
bool ProcessExists(pid_t pid)
{
    // Signal 0 sends nothing and only looks the process up. Other errors, such as a missing
    // permission, still mean that it exists. As a zombie counts too, false shows that the process
    // was also reaped.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Waits (bounded) until the file exists and is not empty; helper programs write it.
std::string WaitForFile(const std::string& path)
{
    // At most 3000 waits of 10 ms, about 30 seconds. The size is looked at as well, because the
    // shell creates the file before the program writes to it.
    for (int i = 0; i < 3000 && (!fs::exists(path) || fs::file_size(path) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After the time is up a missing file gives an empty text, so the caller's check fails instead
    // of the test hanging.
    return fs::exists(path) ? ReadFileBytes(path) : std::string();
}

class Processes : public ::testing::Test
{
protected:
    // Both settings are static in Process, so an opener set by one test would otherwise serve the
    // next one too.
    void TearDown() override
    {
        Process::SetOpenProgram("");
        Process::SetOpenerStartWaitMs(-1);
    }

    // An executable shell script in the test folder.
    std::string Script(const std::string& relativePath, const std::string& body) const
    {
        const std::string path = m_dir.File(relativePath);
        // The relative path may name a folder of its own, as "with space/print args.sh" does.
        fs::create_directories(fs::path(path).parent_path());
        // The first line names the interpreter; without it the kernel would not execute the text
        // file directly.
        WriteFileBytes(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    KorvexTest::TempDir m_dir;
};

TEST_F(Processes, ExecReturnsTheExitCode)
{
    // A time-out of 0 does not cut the program off: its own exit code comes back. Compare the
    // negative time-out in the next test.
    EXPECT_EQ(5, CUtils::ExecProcessKX(L"/bin/sh", L"-c \"exit 5\"", 0));
    EXPECT_EQ(0, CUtils::ExecProcessKX(L"/bin/sh", L"-c \"exit 0\"", 10000));
    // A program that a signal ends reports 128 + the signal number.
    EXPECT_EQ(128 + SIGTERM, CUtils::ExecProcessKX(L"/bin/sh", L"-c \"kill -TERM $$\"", 0));
}

TEST_F(Processes, ExecEndsAProgramAfterTheTimeOutAndLeavesNoZombie)
{
    const std::string pidFile = m_dir.File("pid");
    // Time enough for a loaded machine to run the shell's first command before the end.
    const std::wstring arguments = L"-c \"echo $$ > " + W(pidFile) + L"; exec sleep 60\"";
    // The shell wrote its id and then replaced itself with sleep through exec, so the id in the
    // file is that of the process which is ended here.
    EXPECT_EQ(TimeoutExitCode, CUtils::ExecProcessKX(L"/bin/sh", arguments, 2000));
    const std::string pidText = WaitForFile(pidFile);
    ASSERT_FALSE(pidText.empty());
    // Fails if the ended child was not waited for, since a zombie still keeps its id.
    EXPECT_FALSE(ProcessExists(static_cast<pid_t>(std::stol(pidText))));

    // A negative time-out ends the program at once.
    EXPECT_EQ(TimeoutExitCode, CUtils::ExecProcessKX(L"/bin/sleep", L"30", -1));
}

TEST_F(Processes, MissingProgramsAndOverlongCommandLinesAreReported)
{
    // Start errors come back through the same value as exit codes. ENOENT is 2 on Linux, so the
    // caller cannot tell it from a program that exits with 2.
    EXPECT_EQ(ENOENT, CUtils::ExecProcessKX(W(m_dir.File("no-such-program")), L"", 0));
    EXPECT_EQ(ENOENT, CUtils::ExecProcessKX(L"korvex-no-such-program-on-path", L"x", 0));
    // A made-up value that is not a real object. It shows that a failed start leaves the caller's
    // handle unwritten.
    void* process = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ENOENT, CUtils::CreateProcessKX(L"korvex-no-such-program-on-path", L"", process, true));
    EXPECT_EQ(reinterpret_cast<void*>(0x1), process);

    // 2048 units or more do not start at all.
    const std::string marker = m_dir.File("started");
    const std::wstring touch = L"\"" + W(marker) + L"\"";
    // The blanks add length but no argument, so the length alone can be the reason for the
    // refusal.
    EXPECT_EQ(E2BIG, CUtils::ExecProcessKX(L"/usr/bin/touch", touch + std::wstring(2048, L' '), 0));
    EXPECT_FALSE(fs::exists(marker));
    // The same arguments without the padding start the program, which confirms that the missing
    // marker above came from the refusal.
    EXPECT_EQ(0, CUtils::ExecProcessKX(L"/usr/bin/touch", touch, 0));
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Processes, ArgumentsAreWordsNeverShellText)
{
    const std::string out = m_dir.File("args.txt");
    // Prints each argument in brackets on a line of its own, so the borders between arguments can
    // be seen. The exit code 7 shows that the script ran to its end.
    const std::string program = Script("with space/print args.sh",
                                       "for a in \"$@\"; do echo \"[$a]\"; done > \"" + out + "\"\nexit 7\n");
    // Only double quotes join words. Single quotes, backticks, the semicolon and the dollar form
    // are ordinary characters here, so 'single quoted' arrives as two arguments with a quote mark
    // each.
    const std::wstring arguments = L"one \"two words\" $(touch pwned) ; `touch pwned2` 'single quoted'";
    // A quoted program path with blanks stays one item.
    EXPECT_EQ(7, CUtils::ExecProcessKX(L"\"" + W(program) + L"\"", arguments, 0));
    EXPECT_EQ("[one]\n[two words]\n[$(touch]\n[pwned)]\n[;]\n[`touch]\n[pwned2`]\n['single]\n[quoted']\n",
              ReadFileBytes(out));
    // A shell would have created the file in the current folder. The test folder is looked at as
    // well.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(m_dir.File("pwned")));
}

// Bytes handed on the standard input reach the program unchanged, and its input then ends.
TEST_F(Processes, StandardInputCarriesBytesUnchanged)
{
    const std::string out = m_dir.File("stdin.bin");
    // An array, because the text holds a zero byte in the middle. The size includes the closing
    // zero, which is why one is taken off below.
    const char raw[] = "token\0with nul \xff\n";
    const std::string bytes = std::string(raw, sizeof raw - 1) + "end";
    void* process = nullptr;
    ASSERT_EQ(0, CUtils::CreateProcessKX(L"/bin/sh", L"-c \"cat > '" + W(out) + L"'\"", process, true, bytes));
    // The unique_ptr takes over the object behind the handle, so CloseProcess must not be called
    // for it.
    std::unique_ptr<Process> child(static_cast<Process*>(process));
    // The cat in the script ends only at the end of its input, so this wait would hang if the
    // input were left open.
    EXPECT_EQ(0, child->Wait());
    EXPECT_EQ(bytes, ReadFileBytes(out));
}

// More input than a pipe holds never holds the caller: the call returns while the program
// neither reads nor ends, and closing the program ends the writing; a program that reads
// gets every byte.
TEST_F(Processes, LargeStandardInputNeverHoldsTheCaller)
{
    // One MiB, well above the 64 KiB that a Linux pipe holds by default.
    const std::string bytes(1 << 20, 'k');
    std::promise<void*> started;
    // The call runs on a thread of its own, so that a call that blocks shows up as a time-out
    // here.
    std::thread caller(
        [&]
        {
            void* process = nullptr;
            // The sleep program does not read its input, so the pipe fills up and stays full.
            CUtils::CreateProcessKX(L"/bin/sleep", L"60", process, true, bytes);
            started.set_value(process);
        });
    std::future<void*> result = started.get_future();
    const bool returned = result.wait_for(KorvexTest::Patient(std::chrono::seconds(30))) == std::future_status::ready;
    if (!returned)
    {
        std::fprintf(stderr, "CreateProcessKX still writes the input of a program that reads none\n");
        std::_Exit(1); // the call is stuck for good: its thread cannot be joined
    }
    caller.join();
    void* process = result.get();
    ASSERT_NE(nullptr, process);
    const pid_t pid = static_cast<Process*>(process)->Id();
    // Most of the input is still unwritten at this point, so closing has to end the writing along
    // with the program.
    CUtils::CloseProcess(process);
    EXPECT_FALSE(ProcessExists(pid));

    const std::string out = m_dir.File("large.bin");
    ASSERT_EQ(0, CUtils::CreateProcessKX(L"/bin/sh", L"-c \"cat > '" + W(out) + L"'\"", process, true, bytes));
    std::unique_ptr<Process> child(static_cast<Process*>(process));
    EXPECT_EQ(0, child->Wait());
    // The second half uses a program that reads: the input must arrive whole even though the call
    // does not wait for it to be written.
    EXPECT_EQ(bytes, ReadFileBytes(out));
}

TEST_F(Processes, HandlesTellWhetherTheProcessRunsAndCloseEndsIt)
{
    void* process = nullptr;
    ASSERT_EQ(0, CUtils::CreateProcessKX(L"/bin/sleep", L"30", process, false));
    ASSERT_NE(nullptr, process);
    // Read before the close, because the handle must not be used afterwards.
    const pid_t pid = static_cast<Process*>(process)->Id();
    EXPECT_TRUE(CUtils::IsProcessRunning(process));
    CUtils::CloseProcess(process);
    EXPECT_FALSE(ProcessExists(pid));

    ASSERT_EQ(0, CUtils::CreateProcessKX(L"/bin/true", L"", process, true));
    const pid_t quick = static_cast<Process*>(process)->Id();
    // Asking also does the reaping: when the answer turns false, the id is gone from the system.
    // The handle stays valid and still has to be closed.
    for (int i = 0; i < 3000 && CUtils::IsProcessRunning(process); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(CUtils::IsProcessRunning(process));
    EXPECT_FALSE(ProcessExists(quick)); // reaped once seen ended
    CUtils::CloseProcess(process);

    // A null handle counts as not running, and closing it does nothing.
    EXPECT_FALSE(CUtils::IsProcessRunning(nullptr));
    CUtils::CloseProcess(nullptr);
}

TEST_F(Processes, PipesCarryTheInputAndTheJoinedOutputAndAGoneChildRaisesNoSignal)
{
    std::unique_ptr<Process> child;
    // The script copies its input and then writes to the error stream, which lands in the same
    // pipe as the normal output.
    ASSERT_EQ(0, Process::Start({"/bin/sh", "-c", "cat; echo err >&2"}, child,
                                Process::Streams::InputAndJoinedOutputPipes));
    // 0 means that a pipe is there but holds nothing yet; without a pipe the answer is -1, as
    // checked at the end of the test.
    EXPECT_EQ(child->OutputAvailable(), 0);
    ASSERT_TRUE(child->WriteInput("abc", 3));
    ASSERT_TRUE(child->WaitForOutput(10000));
    child->CloseInput(); // cat ends at the end of its input
    std::string output;
    char chunk[16];
    // A count of 0 or less ends the loop. The end of the output is reached once the child has
    // ended and the pipe is empty.
    for (long n; (n = child->ReadOutput(chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<size_t>(n));
    // The order is fixed, because echo runs only after cat has seen the end of its input.
    EXPECT_EQ(output, "abcerr\n");
    EXPECT_EQ(child->Wait(), 0);

    // Its input closed by the child: the write fails with EPIPE, and this process lives on.
    ASSERT_EQ(0, Process::Start({"/bin/sh", "-c", "exec 0<&-; sleep 30"}, child,
                                Process::Streams::InputAndJoinedOutputPipes));
    bool written = true;
    // The child needs a moment to close its input. Until then the pipe accepts the bytes, so the
    // write is repeated until it fails, for at most about 30 seconds.
    for (int i = 0; i < 3000 && written; ++i)
    {
        written = child->WriteInput("x", 1);
        if (written)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    // The signal must not be left waiting either: one that was merely blocked during the write
    // would strike as soon as it was let through.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    child->Kill();

    // Without pipes there is nothing to write to or read from.
    ASSERT_EQ(0, Process::Start({"/bin/true"}, child));
    EXPECT_FALSE(child->HasInput());
    EXPECT_FALSE(child->WriteInput("x", 1));
    // EBADF tells a missing pipe apart from one that the child has closed, which gives EPIPE.
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(child->OutputAvailable(), -1);
}

// A child that ends with its parent ends with the thread that started it: started on a
// passing thread it dies with that thread; started by a ProcessStarter for that thread it
// lives on, and ends with the starter.
TEST_F(Processes, AStartersChildrenEndWithTheStarterNotWithTheThreadThatAskedForThem)
{
    // Both rounds take the same steps. Only the thread that really starts the child differs.
    for (const bool throughStarter : {false, true})
    {
        SCOPED_TRACE(throughStarter ? "through a starter" : "on the passing thread");
        auto starter = std::make_unique<ProcessStarter>();
        std::unique_ptr<Process> child;
        pid_t passing = 0;
        // This thread asks for the child and is then over, since it is joined at once.
        std::thread([&] {
            // The kernel's thread id, which is the name of the thread's entry under
            // /proc/self/task. The id from std::thread is not that number.
            passing = static_cast<pid_t>(::syscall(SYS_gettid));
            const std::vector<std::string> argv = {"cat"};
            const auto streams = Process::Streams::InputAndJoinedOutputPipes;
            const auto lifetime = Process::Lifetime::EndsWithParent;
            ASSERT_EQ(throughStarter ? starter->Start(argv, child, streams, Process::Group::Shared, lifetime)
                                     : Process::Start(argv, child, streams, Process::Group::Shared, lifetime),
                      0);
        }).join();
        // The assertion inside the lambda leaves only the lambda, so the outcome has to be checked
        // again here before child is used.
        ASSERT_TRUE(child);
        // Once the thread is gone whole, the system has sent whatever its end sends.
        for (int i = 0; i < 3000 && fs::exists("/proc/self/task/" + std::to_string(passing)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(fs::exists("/proc/self/task/" + std::to_string(passing)));
        // A child still there echoes; a killed one runs nothing more, and its output ends.
        child->WriteInput("alive", 5);
        char echoed[8] = {};
        // Blocks until the echo comes or the output ends. With the child killed there is nothing
        // to read, so the count is 0 or negative.
        const long n = child->ReadOutput(echoed, sizeof echoed);
        if (!throughStarter)
        {
            EXPECT_LE(n, 0);
            continue;
        }
        EXPECT_EQ(std::string(echoed, n > 0 ? static_cast<size_t>(n) : 0), "alive");
        // Destroying the starter ends what the child's life was bound to. The exit code then shows
        // how it died: 128 + 9 = 137, a kill and not the end of its input, which is still open.
        starter.reset();
        ASSERT_TRUE(child->WaitFor(30000));
        EXPECT_EQ(child->ExitCode(), 128 + SIGKILL);
    }
}

TEST_F(Processes, FindsARunningProcessByItsExecutableName)
{
    // A private copy of sleep gives a name no other process has.
    const std::string copy = m_dir.File("KorvexSleepProbe");
    fs::copy_file("/bin/sleep", copy);
    ::chmod(copy.c_str(), 0755);
    void* process = nullptr;
    ASSERT_EQ(0, CUtils::CreateProcessKX(W(copy), L"30", process, true));
    // Read now because the handle is closed before the last check.
    const int64_t pid = static_cast<Process*>(process)->Id();

    struct Case
    {
        std::wstring name;
        bool exact;
        bool found;
    };
    // The exact search wants the whole name in the same case. The other one ignores case and takes
    // a part of the name, so "sleepPROBE" matches, but a longer text such as "KorvexSleepProbeX"
    // does not. The probe's name has 16 characters, one more than Linux keeps as a process's short
    // name, so the exact search cannot rest on that one.
    const Case cases[] = {
        {L"KorvexSleepProbe", true, true}, {L"korvexsleepprobe", true, false},
        {L"KorvexSleep", true, false},     {L"KORVEXSLEEPPROBE", false, true},
        {L"sleepPROBE", false, true},      {L"KorvexSleepProbeX", false, false},
    };
    for (const auto& c : cases)
    {
        // Starts at -1 to show that a failed search writes 0 instead of leaving the old value.
        int64_t found = -1;
        EXPECT_EQ(c.found, CUtils::IsProcessRunning(c.name, c.exact, found))
            << CUtils::WstringToStringUTF8(c.name);
        EXPECT_EQ(c.found ? pid : 0, found);
    }
    CUtils::CloseProcess(process);
    int64_t found = -1;
    EXPECT_FALSE(CUtils::IsProcessRunning(L"KorvexSleepProbe", true, found));
    EXPECT_EQ(0, found);
}

TEST_F(Processes, ProcessFilePathIsTheTestProgram)
{
    const std::wstring path = CUtils::GetProcessFilePath();
    // The slash is kept in the compared part, so the whole file name has to match. Renaming the
    // test program breaks this check.
    EXPECT_EQ(L"/foundation_tests", path.substr(path.rfind(L'/')));
    EXPECT_TRUE(CUtils::FileExists(path));
}

TEST_F(Processes, OpenWebPageTakesOnlyWebAddresses)
{
    const std::string out = m_dir.File("opened.txt");
    // The script writes its first argument to the file, so the file tells both whether the opener
    // ran and what it was given.
    Process::SetOpenProgram(Script("opener.sh", "printf '%s' \"$1\" > \"" + out + "\"\n"));
    // "httpx" only begins like a web scheme, the leading dash could pass for an option, and the
    // leading blank is not trimmed away.
    for (const std::wstring refused : {L"file:///etc/passwd", L"javascript:alert(1)", L"", L"ftp://host/",
                                       L"-http://x", L" https://x", L"httpx://x"})
    {
        EXPECT_FALSE(CUtils::OpenWebPage(refused)) << CUtils::WstringToStringUTF8(refused);
    }
    // Has to come before the accepted address, whose opener creates the file.
    EXPECT_FALSE(fs::exists(out));

    // The scheme is matched without regard to case. Blanks, quotes and the dollar form reach the
    // opener unchanged.
    EXPECT_TRUE(CUtils::OpenWebPage(L"HTTPS://example.test/a b?x=\"1\"&y=$(id)"));
    // The call can return before the script has written, so the file is waited for.
    EXPECT_EQ("HTTPS://example.test/a b?x=\"1\"&y=$(id)", WaitForFile(out));
}

TEST_F(Processes, OpenMailAddressTakesOnlyMailAddressesAsOneArgument)
{
    const std::string out = m_dir.File("opened.txt");
    // Writes the number of arguments in front of the first one. A leading "1|" shows that the
    // address was not split at its blank or semicolon.
    Process::SetOpenProgram(Script("opener.sh", "printf '%s|%s' \"$#\" \"$1\" > \"" + out + "\"\n"));
    // A bare address without the mailto scheme is refused too, as is one with a blank in front.
    for (const std::wstring refused : {L"https://example.test/", L"a@b", L"", L" mailto:a@b", L"file:///x"})
        EXPECT_FALSE(CUtils::OpenMailAddress(refused)) << CUtils::WstringToStringUTF8(refused);
    EXPECT_FALSE(fs::exists(out));

    EXPECT_TRUE(CUtils::OpenMailAddress(L"MAILTO:a@b?subject=x y;$(id)"));
    EXPECT_EQ("1|MAILTO:a@b?subject=x y;$(id)", WaitForFile(out));
}

TEST_F(Processes, OpenFileHandsThePathToTheOpener)
{
    const std::string out = m_dir.File("opened.txt");
    Process::SetOpenProgram(Script("opener.sh", "printf '%s' \"$1\" > \"" + out + "\"\n"));
    // With true the call waits for the opener to end, so the file can be read straight away.
    EXPECT_TRUE(CUtils::OpenFile(W(m_dir.File("doc.pdf")), true));
    EXPECT_EQ(m_dir.File("doc.pdf"), ReadFileBytes(out));

    // A name that looks like an option reaches the opener as a path.
    EXPECT_TRUE(CUtils::OpenFile(L"--help", true));
    // The "./" in front names the same file but keeps the opener from taking it as an option.
    EXPECT_EQ("./--help", ReadFileBytes(out));

    // When the call waits, the opener's exit code decides the result, so 4 counts as a failure.
    Process::SetOpenProgram(Script("failing.sh", "exit 4\n"));
    EXPECT_FALSE(CUtils::OpenFile(W(m_dir.File("doc.pdf")), true));
    // An opener that cannot be started at all is reported even without waiting.
    Process::SetOpenProgram(m_dir.File("missing-opener"));
    EXPECT_FALSE(CUtils::OpenFile(W(m_dir.File("doc.pdf")), false));
}

TEST_F(Processes, OpenersWithoutWaitingReportTheirExitStatus)
{
    const std::string started = m_dir.File("started");
    // The touch leaves a sign that the script ran, and the sleep keeps the opener alive well past
    // its wait of 200 ms.
    const std::string lingering = Script("lingering.sh", "touch \"" + started + "\"; exec sleep 5\n");
    const struct
    {
        std::string opener;
        bool expected;
        int startWaitMs; // ended well within it, or (the lingering one) still running then
    } cases[] = {
        {"/bin/false", false, 30000},
        {Script("failing.sh", "exit 3\n"), false, 30000},
        {"/bin/true", true, 30000},
        {lingering, true, 200},
    };
    for (const auto& entry : cases)
    {
        Process::SetOpenProgram(entry.opener);
        // Set for each case: the quick openers get up to 30 seconds to end even on a loaded
        // machine, while the lingering one gets 200 ms so that it is still running. Still running
        // then counts as success.
        Process::SetOpenerStartWaitMs(entry.startWaitMs);
        EXPECT_EQ(entry.expected, CUtils::OpenWebPage(L"https://example.test/")) << entry.opener;
        EXPECT_EQ(entry.expected, CUtils::OpenFile(W(m_dir.File("doc.pdf")), false)) << entry.opener;
    }
    // The lingering opener runs on by itself.
    for (int i = 0; i < 3000 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(started));
}

// ---- Windows ----------------------------------------------------------------------------

class Windows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WindowSystem::Reset();
        // Without this the record stays empty, and the tests that compare operations would have
        // nothing to read.
        WindowSystem::RecordOperations(true);
    }
    void TearDown() override
    {
        WindowSystem::RecordOperations(false);
        WindowSystem::Reset();
    }

    // Uses EXPECT_TRUE because a gtest ASSERT cannot be used in a function that returns a value.
    // For a missing window the result is a default one.
    static WindowSystem::Window Info(WindowSystem::Handle window)
    {
        WindowSystem::Window info;
        EXPECT_TRUE(WindowSystem::Get(window, info));
        return info;
    }

    // Another process's id that is not ours.
    static constexpr int64_t OtherProcess = 999999;
};

TEST_F(Windows, ProcessWindowIsTheFrontmostTopLevelOne)
{
    const auto hidden = WindowSystem::Create(OtherProcess, nullptr, L"hidden", false);
    const auto own = WindowSystem::Create(0, nullptr, L"own", true);
    // A child of the hidden window in the same process. It must not be the answer, because only
    // top-level windows are looked at.
    WindowSystem::Create(OtherProcess, hidden, L"child", true);

    // A value that is no window, so the checks show that the call writes its result, null
    // included.
    void* window = reinterpret_cast<void*>(0x1);
    EXPECT_TRUE(CUtils::GetProcessWindowHandle(OtherProcess, window));
    EXPECT_EQ(hidden, window); // invisible windows count too
    // The window was created with id 0 and is found under the real process id.
    EXPECT_TRUE(CUtils::GetProcessWindowHandle(static_cast<unsigned long>(::getpid()), window));
    EXPECT_EQ(own, window);
    EXPECT_FALSE(CUtils::GetProcessWindowHandle(12345678, window));
    EXPECT_EQ(nullptr, window);

    // Bringing a process without windows forward changes nothing.
    CUtils::BringProcessToForeground(12345678);
    EXPECT_EQ(nullptr, WindowSystem::GetForeground());
    CUtils::BringProcessToForeground(OtherProcess);
    EXPECT_EQ(hidden, WindowSystem::GetForeground());
}

// Only tests read the record of operations: kept while one asks for it, never for every
// window a page's file jobs and messages make in a process's life.
TEST_F(Windows, OperationsAreRecordedOnlyWhileAsked)
{
    // SetUp has turned the record on, so it is turned off first.
    WindowSystem::RecordOperations(false);
    for (int i = 0; i < 1000; ++i)
    {
        const auto window = WindowSystem::Create(0, nullptr, L"job", false);
        WindowSystem::SetTopmost(window, true);
        WindowSystem::SetVisible(window, true);
        WindowSystem::Destroy(window);
    }
    EXPECT_EQ(WindowSystem::GetOperations(), std::vector<std::string>());
    EXPECT_EQ(WindowSystem::GetTopLevelWindows(), std::vector<WindowSystem::Handle>());

    WindowSystem::RecordOperations(true);
    const auto window = WindowSystem::Create(0, nullptr, L"asked", false);
    WindowSystem::Destroy(window);
    // The record names a window by the number of its handle.
    const std::string id = std::to_string(reinterpret_cast<uintptr_t>(window));
    EXPECT_EQ(WindowSystem::GetOperations(), std::vector<std::string>({"Create " + id, "Destroy " + id}));
    WindowSystem::RecordOperations(false);
    // Turning the record off also drops what it held.
    EXPECT_EQ(WindowSystem::GetOperations(), std::vector<std::string>());
}

TEST_F(Windows, RaisingAnOwnWindowRestoresActivatesAndFocusesIt)
{
    const auto window = WindowSystem::Create(0, nullptr, L"main", false);
    // Created later and visible, so it stands in front and the raised window has to pass it.
    const auto other = WindowSystem::Create(OtherProcess, nullptr, L"other", true);
    WindowSystem::SetShowState(window, WindowSystem::ShowState::Minimized);
    // The set-up calls are recorded too, so only the entries from this index on belong to the
    // raising.
    const size_t before = WindowSystem::GetOperations().size();

    CUtils::BringApplicationToForeground(window);
    const auto info = Info(window);
    EXPECT_TRUE(info.visible);
    // The window was topmost for a moment and then was not: that lifts it to the front without
    // pinning it there.
    EXPECT_FALSE(info.topmost);
    EXPECT_EQ(WindowSystem::ShowState::Normal, info.showState);
    EXPECT_EQ(1, info.redrawCount);
    EXPECT_EQ(window, WindowSystem::GetForeground());
    EXPECT_EQ(window, WindowSystem::GetFocus());
    EXPECT_EQ(window, WindowSystem::GetActive());
    EXPECT_EQ(window, WindowSystem::GetTopLevelWindows().front());

    const std::string id = std::to_string(reinterpret_cast<uintptr_t>(window));
    const auto all = WindowSystem::GetOperations();
    // The full order is fixed here, including the second Show after BringToTop, so a changed or
    // added step in the raising has to be entered in this list.
    const std::vector<std::string> expected = {
        "SetTopmost " + id, "SetNotTopmost " + id, "Show " + id,     "SetShowState " + id, "BringToTop " + id,
        "Show " + id,       "SetForeground " + id, "SetFocus " + id, "SetActive " + id,    "Redraw " + id};
    EXPECT_EQ(expected,
              std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
    (void)other;
}

TEST_F(Windows, RaisingAnotherProcessWindowRestoresItAndMakesItForeground)
{
    const auto own = WindowSystem::Create(0, nullptr, L"own", true);
    // This process holds the focus and has to keep it: another process's window is raised without
    // being given focus or a redraw.
    WindowSystem::SetFocus(own);
    const auto window = WindowSystem::Create(OtherProcess, nullptr, L"other", true);
    WindowSystem::SetShowState(window, WindowSystem::ShowState::Minimized);
    // Puts the own window in front again, so that the later order shows the effect of the raising.
    WindowSystem::BringToTop(own);

    CUtils::BringApplicationToForeground(window);
    EXPECT_EQ(WindowSystem::ShowState::Normal, Info(window).showState);
    EXPECT_EQ(window, WindowSystem::GetForeground());
    EXPECT_EQ(window, WindowSystem::GetTopLevelWindows().front());
    EXPECT_EQ(own, WindowSystem::GetFocus());
    EXPECT_EQ(0, Info(window).redrawCount);

    // A gone window is passed over quietly.
    WindowSystem::Destroy(window);
    // The handle names nothing any more. Each of these calls has to notice that and return.
    CUtils::BringApplicationToForeground(window);
    CUtils::SwitchToWindow(window, true);
    CUtils::HideApplication(window, true);
    EXPECT_FALSE(CUtils::IsApplicationHidden(window));
}

TEST_F(Windows, HidingTurnsTheWindowIntoAToolWindowAndBack)
{
    const auto window = WindowSystem::Create(0, nullptr, L"main", true);
    // The extra bit 0x8 shows that hiding replaces the whole style instead of adding to it:
    // afterwards the tool-window style is all that is left.
    WindowSystem::SetExtendedStyle(window, 0x8 | WindowSystem::ExStyleAppWindow);
    // The answer is true while the window is visible.
    EXPECT_TRUE(CUtils::IsApplicationHidden(window));

    CUtils::HideApplication(window, true);
    EXPECT_FALSE(Info(window).visible);
    EXPECT_EQ(WindowSystem::ExStyleToolWindow, Info(window).extendedStyle);
    EXPECT_FALSE(CUtils::IsApplicationHidden(window));

    // Minimized while hidden, to show that bringing the window back also restores its normal
    // state.
    WindowSystem::SetShowState(window, WindowSystem::ShowState::Minimized);
    CUtils::HideApplication(window, false);
    EXPECT_TRUE(Info(window).visible);
    EXPECT_EQ(WindowSystem::ShowState::Normal, Info(window).showState);
    // Showing it again sets the app-window style alone; the extra bit from the start does not
    // return.
    EXPECT_EQ(WindowSystem::ExStyleAppWindow, Info(window).extendedStyle);
}

TEST_F(Windows, SwitchingRestoresAndBringsForward)
{
    const auto window = WindowSystem::Create(0, nullptr, L"main", true);
    // Created later, so it is the front window that the switch has to go past.
    WindowSystem::Create(0, nullptr, L"front", true);
    WindowSystem::SetShowState(window, WindowSystem::ShowState::Minimized);
    CUtils::SwitchToWindow(window, false);
    EXPECT_EQ(WindowSystem::ShowState::Normal, Info(window).showState);
    EXPECT_EQ(window, WindowSystem::GetForeground());
}

TEST_F(Windows, CaptionSearchLooksAtChildWindowsOfThisProcessOnly)
{
    const auto main = WindowSystem::Create(0, nullptr, L"Korvex main window", true);
    const auto panel = WindowSystem::Create(0, main, L"", true);
    // Invisible and two levels down, so finding it shows that the search goes through the whole
    // tree and does not mind visibility.
    const auto button = WindowSystem::Create(0, panel, L"Korvex OK button", false);
    const auto foreignTop = WindowSystem::Create(OtherProcess, nullptr, L"Korvex foreign", true);
    // A child whose title would match, but which belongs to another process.
    WindowSystem::Create(OtherProcess, foreignTop, L"Korvex foreign child", true);
    // The 130 letters push the word past the part of the title that the search reads.
    WindowSystem::Create(0, main, std::wstring(130, L'x') + L"Korvex late", true);

    EXPECT_EQ(button, CUtils::GetAnyWindowByCaption(L"OK button"));
    // The main window, both foreign windows and the overlong title hold this word too. The button
    // is the only one that meets all conditions.
    EXPECT_EQ(button, CUtils::GetAnyWindowByCaption(L"Korvex"));
    EXPECT_EQ(nullptr, CUtils::GetAnyWindowByCaption(L"main window")); // top-level titles are not read
    EXPECT_EQ(nullptr, CUtils::GetAnyWindowByCaption(L"foreign"));
    // Upper and lower case have to match.
    EXPECT_EQ(nullptr, CUtils::GetAnyWindowByCaption(L"ok button"));
    EXPECT_EQ(nullptr, CUtils::GetAnyWindowByCaption(L"late")); // beyond the title buffer
    EXPECT_EQ(nullptr, CUtils::GetAnyWindowByCaption(nullptr));
}

TEST_F(Windows, CloseRunsTheWindowsHandlerBeforeReturning)
{
    int closed = 0;
    const auto keeps =
        WindowSystem::Create(0, nullptr, L"asks first", true, [&](WindowSystem::Handle) { ++closed; });
    // The handler takes the place of the closing: it only counts, so the window stays.
    CUtils::CloseWindow(keeps);
    EXPECT_EQ(1, closed);
    EXPECT_TRUE(WindowSystem::Exists(keeps));

    const auto plain = WindowSystem::Create(0, nullptr, L"plain", true);
    const auto child = WindowSystem::Create(0, plain, L"child", true);
    // The foreground is put on the child, so that closing the parent has to clear it as well.
    WindowSystem::SetForeground(child);
    CUtils::CloseWindow(plain);
    EXPECT_FALSE(WindowSystem::Exists(plain));
    EXPECT_FALSE(WindowSystem::Exists(child));
    EXPECT_EQ(nullptr, WindowSystem::GetForeground());
}
// A procedure that pumps its own window (a wait that keeps the host's messages flowing)
// takes the messages the outer dispatch counted: each message runs once, in order, and the
// outer dispatch ends without reading past the end of its queue. A pump that first waits
// for the window's descriptor, as a wait on the main thread does, sees them there too.
TEST(MessageWindows, AProcedureThatPumpsItsWindowRunsEachMessageOnce)
{
    for (const bool throughTheDescriptor : {false, true})
    {
        // The nested pump runs in the first, the second and the last message, which leaves four,
        // three and no messages for it.
        for (const int nestedAt : {0, 1, 4})
        {
            SCOPED_TRACE(std::to_string(nestedAt) + (throughTheDescriptor ? " through the descriptor" : ""));
            std::vector<uintptr_t> ran;
            // The procedure needs the window it belongs to, which does not exist yet. The pointer
            // is set after Create and before the first message is posted.
            MessageWindow* self = nullptr;
            // Stays at -1 if the chosen message never runs, which would fail the check below.
            int nestedRan = -1;
            int error = 0;
            std::unique_ptr<MessageWindow> window = MessageWindow::Create(
                "nested-dispatch",
                [&](unsigned int, uintptr_t value, intptr_t)
                {
                    // Noted before the nested pump starts. Otherwise the inner messages would be
                    // listed ahead of this one.
                    ran.push_back(value);
                    if (static_cast<int>(value) == nestedAt)
                        nestedRan =
                            throughTheDescriptor ? MessageWindow::DispatchThreadWindows(0) : self->Dispatch();
                    return true;
                },
                error);
            ASSERT_NE(window, nullptr) << error;
            self = window.get();
            for (uintptr_t value = 0; value < 5; ++value)
                window->Post(MessageWindow::UserMessage, value, 0);
            window->Dispatch();
            EXPECT_EQ(ran, (std::vector<uintptr_t>{0, 1, 2, 3, 4}));
            // With nestedAt 1, message 0 has run and 1 is running, so the pump gets 2, 3 and 4: 4
            // - 1 = 3. With 4 nothing is left and it reports 0.
            EXPECT_EQ(nestedRan, 4 - nestedAt);
            // A further dispatch finds nothing, so the outer one left no message behind.
            EXPECT_EQ(window->Dispatch(), 0);
        }
    }
}
} // namespace
