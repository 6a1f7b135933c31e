#include "SigningTestSupport.h"
#include "Signing/JavaSignerHelper.h"

#include <gtest/gtest.h>

#include <cerrno>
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
} // namespace
