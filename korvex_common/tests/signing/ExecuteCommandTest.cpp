#include "SigningTestSupport.h"
#include "KorvexBuiltPaths.h"
#include "Signing/JavaSignerHelper.h"
#include "Signing/SignerRunStop.h"
#include "Patience.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using KorvexTest::N;
using KorvexTest::W;

const std::string Standin = KORVEX_SIGNER_OUTPUT_STANDIN;

class SignerRuns : public SigningTest::SigningFixture
{
protected:
    // A script for the stand-in signer, in a folder whose name holds a blank.
    std::string Script(const std::string& text)
    {
        const std::string path = m_dir.File("scripts folder/run " + std::to_string(++m_scripts) + ".txt");
        std::filesystem::create_directories(m_dir.File("scripts folder"));
        KorvexTest::WriteFileBytes(path, text);
        return path;
    }

    CommandResult RunScript(const std::string& text, ISignerProgressListener* listener)
    {
        const std::string command = "\"" + Standin + "\" \"" + Script(text) + "\"";
        return JavaSignerHelper::ExecuteCommand(W(command), false, listener);
    }

    int m_scripts = 0;
};

TEST_F(SignerRuns, LineSplitAcrossReadsIsProcessedOnce)
{
    SignerDummyProgressListener listener;
    // The pauses let the reader see each piece on its own, even inside "š" (C5 A1).
    const CommandResult result = RunScript("out Signed and validated file at: /out/pl\\xC5\n"
                                           "pause 200\n"
                                           "out \\xA1n.pdf\\nSigned and validated file at: /out/b.pdf\n"
                                           "pause 200\n"
                                           "out \\n\n",
                                           &listener);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(2, result.signedCount);
    EXPECT_EQ(W("Signed and validated file at: /out/plšn.pdf\nSigned and validated file at: /out/b.pdf\n"),
              result.output);
    ASSERT_EQ(2u, listener.events.size());
    EXPECT_EQ(W("plšn.pdf"), listener.events[0].fileName);
    EXPECT_EQ(L"b.pdf", listener.events[1].fileName);
}

TEST_F(SignerRuns, LastLineWithoutLineFeedCounts)
{
    const CommandResult result =
        RunScript("out Signed and validated file at: /out/a.pdf\\nSigned and validated file at: /out/b.pdf\n"
                  "exit 3\n",
                  nullptr);
    EXPECT_EQ(3, result.exitCode);
    EXPECT_EQ(2, result.signedCount);
    EXPECT_EQ(L"Signed and validated file at: /out/a.pdf\nSigned and validated file at: /out/b.pdf\n", result.output);
}

TEST_F(SignerRuns, CrLfAndStandardErrorJoinTheOutput)
{
    SignerDummyProgressListener listener;
    const CommandResult result = RunScript("out ========== Signing: report.pdf ==========\\r\\n\n"
                                           "err Error during the signing process: /in/b.pdf: timeout\\r\\n\n"
                                           "out Error: The file is already signed:\\r\\n\n",
                                           &listener);
    EXPECT_EQ(0, result.signedCount);
    EXPECT_EQ(L"========== Signing: report.pdf ==========\r\n"
              L"Error during the signing process: /in/b.pdf: timeout\r\n"
              L"Error: The file is already signed:\r\n",
              result.output);
    ASSERT_EQ(2u, listener.events.size());
    EXPECT_EQ(7, listener.events[0].code);
    EXPECT_EQ(L"b.pdf", listener.events[0].fileName);
    EXPECT_EQ(L"STR_PDF_SIGN_ERROR_DURING_SIGNING -  timeout", listener.events[0].message);
    EXPECT_EQ(1, listener.events[1].code);
    EXPECT_EQ(L" report.pdf", listener.events[1].fileName);
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("Total unsigned files (errors): 2"));
    EXPECT_NE(std::string::npos, log.find("  [1] Error (code 7): b.pdf (path:  /in/b.pdf) - "
                                          "STR_PDF_SIGN_ERROR_DURING_SIGNING -  timeout"));
    EXPECT_NE(std::string::npos, log.find("  (no signed files)"));
}

TEST_F(SignerRuns, SilentProgramGivesItsExitCodeAndAnEmptySummary)
{
    const CommandResult result = RunScript("exit 5\n", nullptr);
    EXPECT_EQ(5, result.exitCode);
    EXPECT_EQ(0, result.signedCount);
    EXPECT_EQ(L"", result.output);
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("=== SIGNING SUMMARY ==="));
    EXPECT_NE(std::string::npos, log.find("Total signed files: 0"));
    EXPECT_NE(std::string::npos, log.find("  (no signed files)"));
    EXPECT_NE(std::string::npos, log.find("  (no unsigned files/errors)"));
    EXPECT_NE(std::string::npos, log.find("Command exit code: 5"));
}

TEST_F(SignerRuns, MissingProgramGivesMinusOneAndNoSummary)
{
    SignerDummyProgressListener listener;
    const CommandResult result =
        JavaSignerHelper::ExecuteCommand(W("\"" + m_dir.File("no such signer") + "\" --task x"), false, &listener);
    EXPECT_EQ(-1, result.exitCode);
    EXPECT_EQ(0, result.signedCount);
    EXPECT_EQ(L"", result.output);
    EXPECT_TRUE(listener.events.empty());
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("Failed to create process for command: \"" + m_dir.File("no such signer")));
    EXPECT_EQ(std::string::npos, log.find("SIGNING SUMMARY"));
    EXPECT_EQ(-1, JavaSignerHelper::ExecuteCommand(std::vector<std::string>{}, nullptr).exitCode);
    EXPECT_EQ(-1, JavaSignerHelper::ExecuteCommand(L"", false, nullptr).exitCode);
}

TEST_F(SignerRuns, ArgumentVectorReachesTheProgramUnchanged)
{
    const std::string script = Script("out Signed and validated file at: /out/\"quoted\" a.pdf\\n\n");
    const CommandResult result = JavaSignerHelper::ExecuteCommand(std::vector<std::string>{Standin, script}, nullptr);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(1, result.signedCount);
}

TEST_F(SignerRuns, StandardInputReadsNothing)
{
    // The test's own standard input becomes a pipe for a while: a signer must not get it.
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const int savedInput = ::dup(STDIN_FILENO);
    ::dup2(pipeFds[0], STDIN_FILENO);
    const CommandResult result =
        JavaSignerHelper::ExecuteCommand(std::vector<std::string>{"/bin/sh", "-c", "readlink /proc/self/fd/0"}, nullptr);
    ::dup2(savedInput, STDIN_FILENO);
    for (const int fd : {savedInput, pipeFds[0], pipeFds[1]})
        ::close(fd);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(L"/dev/null\n", result.output);
}

TEST_F(SignerRuns, ThrowingListenerEndsTheChildFirst)
{
    struct Throwing : ISignerProgressListener
    {
        void OnProgress(const SignerProgressEvent&) override { throw std::runtime_error("listener failed"); }
    } listener;
    // Without the kill the run would wait for the child's whole pause.
    EXPECT_THROW(RunScript("out Signed and validated file at: /out/a.pdf\\n\npause 600000\n", &listener),
                 std::runtime_error);
    int status = 0;
    errno = 0;
    EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG)) << "a child is left behind";
    EXPECT_EQ(ECHILD, errno);
}

// Hears the results, keeping their count only.
struct CountingListener : ISignerProgressListener
{
    void OnProgress(const SignerProgressEvent& event) override
    {
        ++events;
        signedEvents += event.code == 0 ? 1 : 0;
    }
    std::atomic<long> events{0};
    std::atomic<long> signedEvents{0};
};

// Runs the call on a thread of its own and waits for it; a run that does not end by then
// fails the test and is ended by the add-on's stop. The bound only tells a run that hangs
// from one that ends: 300,000 results read under the sanitizers take about a minute, and
// more than two on a busy machine.
template <typename Call> CommandResult Bounded(Call call)
{
    std::future<CommandResult> run = std::async(std::launch::async, call);
    if (run.wait_for(KorvexTest::Patient(std::chrono::seconds(240))) != std::future_status::ready)
    {
        ADD_FAILURE() << "the run did not end";
        SignerRunStop::StopAll();
    }
    return run.get();
}

// Waits (bounded) until the file is there.
bool AppearsSoon(const std::string& path)
{
    for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(path);
}

// Waits (bounded) until no process has the id.
bool EndsSoon(pid_t pid)
{
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ::kill(pid, 0) != 0;
}

// A result line that the JSON reader gives up on (nested past its stack limit) is dropped
// like any payload that does not read; the lines after it are read, and their files count.
TEST_F(SignerRuns, AResultLineThatDoesNotReadIsDroppedAndReadingGoesOn)
{
    const std::string nested(5000, '[');
    const std::string warning =
        "{\"file\":\"/out/b.pdf\",\"signatureValid\":true,\"isQualifiedSignature\":false}";
    SignerDummyProgressListener listener;
    const CommandResult result = RunScript("out SignatureResult: " + nested + "\\n\n" +
                                               "out Signed and validated file at: /out/a.pdf\\n\n" +
                                               "out SignatureResult: " + warning + "\\n\n" +
                                               "out Signed and validated file at: /out/b.pdf\\n\n",
                                           &listener);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(2, result.signedCount);
    ASSERT_EQ(3u, listener.events.size());
    EXPECT_EQ(L"a.pdf", listener.events[0].fileName);
    EXPECT_EQ(100, listener.events[1].code);
    EXPECT_EQ(L"b.pdf", listener.events[1].fileName);
    EXPECT_EQ(L"b.pdf", listener.events[2].fileName);
    EXPECT_NE(std::string::npos, LogText().find("A SignatureResult payload that does not read was dropped: "));
}

// A flood of output: the run holds no more than a small multiple of what it keeps (the
// line's and the output's bounds, the kept results), every result still reaches the listener
// and counts, and the log says what was left out. Each flood is a test of its own, so that
// the two run side by side, each within its own time.
void ExpectAFloodStaysWithinItsBounds(const std::string& command, long results, const std::vector<std::string>& logged,
                                      const std::function<std::string()>& logText)
{
    CountingListener listener;
    CommandResult result;
    const long grew = KorvexTest::MostHeldMemoryGrowthKiB(
        [&]
        {
            result = Bounded([&] {
                return JavaSignerHelper::ExecuteCommand(std::vector<std::string>{"/bin/sh", "-c", command}, &listener);
            });
        });
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(results, result.signedCount);
    EXPECT_EQ(results, listener.signedEvents.load());
    const SignerOutputLimits limits;
    EXPECT_LE(result.output.size(), limits.keptHeadChars + 2 * limits.keptTailChars);
    EXPECT_LT(grew, 96L * 1024) << "KiB held while the signer printed";
    const std::string log = logText();
    for (const std::string& text : logged)
        EXPECT_NE(std::string::npos, log.find(text)) << text;
}

// 100 MB without a line feed.
TEST_F(SignerRuns, AFloodOfOneLineStaysWithinItsBounds)
{
    ExpectAFloodStaysWithinItsBounds("head -c 100000000 /dev/zero | tr '\\000' x", 0,
                                     {"A signer output line longer than 1048576 bytes was dropped"},
                                     [this] { return LogText(); });
}

// 300,000 result lines.
TEST_F(SignerRuns, AFloodOfResultLinesStaysWithinItsBounds)
{
    ExpectAFloodStaysWithinItsBounds("yes 'Signed and validated file at: /out/a.pdf' | head -n 300000", 300000,
                                     {"(290000 more results, not kept)",
                                      "characters; "}, // the output kept in part is logged
                                     [this] { return LogText(); });
}

// The run ends when its signer ends: what the signer started in its process group ends with
// it, and a child that left the group yet keeps the output open is not waited for.
TEST_F(SignerRuns, ARunEndsWhenItsSignerEnds)
{
    struct Case
    {
        const char* what;
        const char* start; // starts the child that keeps the output open
        bool childEnds;
    };
    const Case cases[] = {
        {"a child in its group", "sleep 600 &", true},
        {"a child of its own session", "setsid sleep 600 &", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string script =
            std::string(c.start) + " echo \"child $!\"; echo 'Signed and validated file at: /out/a.pdf'; exit 4";
        const CommandResult result = Bounded([&] {
            return JavaSignerHelper::ExecuteCommand(std::vector<std::string>{"/bin/sh", "-c", script}, nullptr);
        });
        EXPECT_EQ(4, result.exitCode);
        EXPECT_EQ(1, result.signedCount);
        EXPECT_EQ(SignerRunEnding::Exited, result.ending);
        const std::string output = N(result.output);
        const pid_t child = std::atoi(output.c_str() + output.find("child ") + 6);
        ASSERT_GT(child, 0) << output;
        if (c.childEnds)
        {
            EXPECT_TRUE(EndsSoon(child));
        }
        else
        {
            EXPECT_EQ(0, ::kill(child, 0));
            ::kill(child, SIGKILL);
        }
    }
}

// A signer silent for longer than the run's bound is ended and the run says so, keeping what
// it printed before; one that goes on printing, for longer in all than the bound, is left to
// end by itself. The bound is seconds: the signer's start (under the sanitizers, on a busy
// machine) is silence too, and its first line has to come within the bound.
TEST_F(SignerRuns, ASilentSignerIsEndedAtItsBoundAndOneThatPrintsIsNot)
{
    SignerRunLimits limits;
    limits.silenceLimitMs = 2500;
    const CommandResult silent = Bounded([&] {
        return JavaSignerHelper::ExecuteCommand(std::vector<std::string>{Standin, Script("out first\\n\npause 600000\n")},
                                                nullptr, limits);
    });
    EXPECT_EQ(SignerRunEnding::Silent, silent.ending);
    EXPECT_EQ(128 + SIGKILL, silent.exitCode);
    EXPECT_EQ(L"first\n", silent.output);
    EXPECT_NE(std::string::npos, LogText().find("The signer was silent for longer than 2500 ms and was ended: "));

    // Twelve pauses of a tenth of the bound: 3 s of printing in all.
    std::string steps;
    std::wstring printed;
    for (int i = 0; i < 12; ++i)
    {
        steps += "out step\\n\npause 250\n";
        printed += L"step\n";
    }
    const CommandResult printing = Bounded([&] {
        return JavaSignerHelper::ExecuteCommand(std::vector<std::string>{Standin, Script(steps + "exit 2\n")}, nullptr,
                                                limits);
    });
    EXPECT_EQ(SignerRunEnding::Exited, printing.ending);
    EXPECT_EQ(2, printing.exitCode);
    EXPECT_EQ(printed, printing.output);
}

// A stop ends the run at once, the signer with what it started: its user's stop, the
// add-on's stop of every run, and a stop that came before the run.
TEST_F(SignerRuns, AStopEndsTheRunAndItsSignerAtOnce)
{
    struct Case
    {
        const char* what;
        bool before;
        bool everyRun;
    };
    const Case cases[] = {{"its user's stop", false, false}, {"the add-on's stop", false, true}, {"a stop before", true, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string mark = m_dir.File(std::string("started ") + c.what);
        SignerRunStop stop;
        if (c.before)
            stop.Stop();
        SignerRunLimits limits;
        limits.stop = &stop;
        std::future<CommandResult> run = std::async(std::launch::async, [&] {
            return JavaSignerHelper::ExecuteCommand(
                std::vector<std::string>{"/bin/sh", "-c", "sleep 600 & echo \"child $!\"; touch \"$0\"; wait", mark},
                nullptr, limits);
        });
        if (!c.before)
        {
            ASSERT_TRUE(AppearsSoon(mark));
            if (c.everyRun)
                SignerRunStop::StopAll();
            else
                stop.Stop();
        }
        const CommandResult result = Bounded([&] { return run.get(); });
        EXPECT_EQ(SignerRunEnding::Stopped, result.ending);
        EXPECT_EQ(128 + SIGKILL, result.exitCode);
        const std::string output = N(result.output);
        if (!c.before)
        {
            const pid_t child = std::atoi(output.c_str() + output.find("child ") + 6);
            ASSERT_GT(child, 0) << output;
            EXPECT_TRUE(EndsSoon(child));
        }
    }
}
} // namespace
