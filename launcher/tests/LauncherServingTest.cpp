// Requests and answers through a real launcher process running the probe plug-in.

#include "Addon/LauncherProtocol.h"
#include "JsonTestSupport.h"
#include "LauncherProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{
using namespace LauncherTest;
using KorvexTest::ParseJson;

// Built by count, because a literal "\0" would convert to an empty string.
const std::string Nul(1, '\0');
const std::string Separator = LauncherProtocol::Separator;
// Written once, before any answer, when the requests come from the standard input. Strings in one
// source file are initialized from top to bottom, so this one must stay below the two it is made
// of.
const std::string Banner = Separator + "{\"status\":\"running\"}" + Nul;
// The timing member as the launcher writes it.
const std::string Timing = "\"exec_time_ms\":[0-9]+\\.[0-9]{6}\\}";

// Command line that loads the probe plug-in, with any further options after it.
std::vector<std::string> Probe(std::vector<std::string> more = {})
{
    std::vector<std::string> arguments{"-plugin", ProbePluginPath()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The output after the banner, which every standard-input run must begin with.
std::string AfterBanner(const LaunchResult& result)
{
    EXPECT_EQ(result.output.compare(0, Banner.size(), Banner), 0) << result.output;
    // The check above does not stop the test, so a shorter output must give an empty string here
    // instead of making substr throw.
    return result.output.size() >= Banner.size() ? result.output.substr(Banner.size()) : std::string();
}

TEST(LauncherServingTest, EveryRequestOfOneWriteIsAnsweredInOrder)
{
    // The length is given because the literal holds NULs. "C" has none after it: the end of the
    // input completes the last request. Plain text comes back without a timing member, since there
    // is no object to add it to.
    const LaunchResult result = RunLauncher(Probe(), std::string("A\0B\0C", 5));
    EXPECT_EQ(AfterBanner(result), Separator + "A" + Nul + Separator + "B" + Nul + Separator + "C" + Nul);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(LauncherServingTest, EmptyRequestsAndInputsAreServedToo)
{
    // Two NULs in a row hold an empty request; no input at all is no request.
    const LaunchResult twoNuls = RunLauncher(Probe(), std::string("A\0\0", 3));
    // The first NUL ends "A" and the second ends an empty request. Nothing follows the second, so
    // the end of the input adds no third one.
    EXPECT_EQ(AfterBanner(twoNuls), Separator + "A" + Nul + Separator + Nul);
    EXPECT_EQ(twoNuls.exitCode, 0);
    const LaunchResult nothing = RunLauncher(Probe());
    EXPECT_EQ(nothing.output, Banner);
    EXPECT_EQ(nothing.exitCode, 0);
}

TEST(LauncherServingTest, ARequestSpanningManyReadsIsHandedOnWhole)
{
    // 10251 bytes in all, sent below as three pieces of 3000 and one of 1251.
    const std::string request = "{\"text\":\"" + std::string(10 * 1024, 'x') + "\"}";
    LauncherProcess launcher{LaunchSetup(Probe())};
    EXPECT_EQ(launcher.ReadAtLeast(Banner.size()), Banner);
    // In pieces that cut across the launcher's reads, with pauses between them.
    for (size_t done = 0; done < request.size(); done += 3000)
    {
        launcher.Write(request.substr(done, 3000));
        EXPECT_EQ(launcher.ReadFor(20), "") << "nothing is answered before the request ends";
    }
    // The leading NUL is what completes the long request; "B" then shows that the next one starts
    // cleanly after it.
    launcher.Write(Nul + "B" + Nul);
    launcher.CloseInput();
    const std::string output = launcher.ReadToEnd();
    EXPECT_EQ(launcher.Wait(), 0);
    // The answer is an object, so its closing brace has been replaced by the timing member, whose
    // digits vary; hence a pattern instead of a fixed text.
    EXPECT_TRUE(
        std::regex_match(output, std::regex(Separator + "\\{\"text\":\"x{10240}\"," + Timing +
                                            std::string(1, '\0') + Separator + "B" + std::string(1, '\0'))))
        << output.size();
}

TEST(LauncherServingTest, AnswersAreWrittenBeforeTheNextRequestIsRead)
{
    LauncherProcess launcher{LaunchSetup(Probe())};
    EXPECT_EQ(launcher.ReadAtLeast(Banner.size()), Banner);
    launcher.Write("first" + Nul);
    const std::string answer = Separator + "first" + Nul;
    // The input is still open here, so the answer must come without waiting for more requests or
    // for the end of the input.
    EXPECT_EQ(launcher.ReadAtLeast(answer.size()), answer);
    // No NUL this time: closing the input completes the request.
    launcher.Write("second");
    launcher.CloseInput();
    EXPECT_EQ(launcher.ReadToEnd(), Separator + "second" + Nul);
    EXPECT_EQ(launcher.Wait(), 0);
}

TEST(LauncherServingTest, AJsonInputOptionIsTheOnlyRequest)
{
    // The argument arrives whole, double quotes and all.
    const LaunchResult quoted = RunLauncher(Probe({"-input", "{\"a\":1}"}));
    // The pattern covers the whole output, so it also shows that no banner is written in this
    // mode.
    EXPECT_TRUE(std::regex_match(quoted.output, std::regex(Separator + "\\{\"a\":1," + Timing + Nul))) << quoted.output;
    EXPECT_EQ(quoted.exitCode, 0);
    const LaunchResult whole = RunLauncher(Probe({"-input", "{}"}));
    EXPECT_TRUE(std::regex_match(whole.output, std::regex(Separator + "\\{" + Timing + Nul))) << whole.output;
    // The probe carries out the command behind the bracket. A failed size query leaves no answer,
    // only the exit code.
    const LaunchResult failed = RunLauncher(Probe({"-input", "[!size-fails"}));
    EXPECT_EQ(failed.output, "");
    EXPECT_EQ(failed.exitCode, LauncherProtocol::SizeQueryFailed);
}

TEST(LauncherServingTest, AFileOfRequestsIsServedWithoutBanner)
{
    KorvexTest::TempDir folder;
    // The same rules as on the standard input: NUL between requests, and the end of the file
    // completes the last one.
    KorvexTest::WriteFileBytes(folder.File("requests"), "A" + Nul + "B");
    const LaunchResult result = RunLauncher(Probe({"-input", folder.File("requests")}));
    EXPECT_EQ(result.output, Separator + "A" + Nul + Separator + "B" + Nul);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(LauncherServingTest, SuccessfulAnswersCarryTheirTimeInTheCLocale)
{
    // A locale with a decimal comma, chosen by the plug-in itself.
    KorvexTest::TempDir locales;
    // With -c, localedef writes the locale despite warnings and then exits with 1, so both 0 and 1
    // count as success.
    const bool haveGerman =
        KorvexTest::HaveProgram("localedef") &&
        KorvexTest::RunCommand({"localedef", "-c", "-i", "de_DE", "-f", "UTF-8", locales.File("de_DE.UTF-8")})
                .exitCode <= 1;
    // The third request switches the locale inside the launcher's process. The fourth repeats the
    // first, so a timing number that followed the locale would show a comma there and fail the
    // pattern.
    const std::string requests =
        "{\"ok\":1,\"n\":2}" + Nul + "{}" + Nul + "!locale de_DE.UTF-8" + Nul + "{\"ok\":1,\"n\":2}" + Nul;
    const LaunchResult result = RunLauncher(Probe(), requests, {"LOCPATH=" + locales.Path()});
    EXPECT_EQ(result.exitCode, 0);
    const std::string answers = AfterBanner(result);
    // Without the German locale the switch cannot be relied on, so any locale name and decimal
    // point are accepted.
    const std::string localeAnswer = haveGerman ? "\\{\"locale\":\"de_DE.UTF-8\",\"point\":\",\"," + Timing
                                                : "\\{\"locale\":\"[^\"]*\",\"point\":\"[^\"]*\"," + Timing;
    EXPECT_TRUE(
        std::regex_match(answers, std::regex(Separator + "\\{\"ok\":1,\"n\":2," + Timing + Nul + Separator +
                                             "\\{" + Timing + Nul + Separator + localeAnswer + Nul +
                                             Separator + "\\{\"ok\":1,\"n\":2," + Timing + Nul)))
        << answers;
    // Skipped only after the checks, so the part that needs no German locale is still tested.
    if (!haveGerman)
        GTEST_SKIP() << "localedef or the de_DE locale sources (package locales) are missing";
}

TEST(LauncherServingTest, BrokenEntryCallsEndServing)
{
    const struct
    {
        const char* request;
        std::string output;
        int exitCode;
    } cases[] = {
        {"!size-fails {}", "", LauncherProtocol::SizeQueryFailed},
        // The sized buffer goes out as the plug-in left it, as a final answer.
        {"!short-copy {\"a\":1}", Separator + "{\"a\":1}", LauncherProtocol::CopyCallFailed},
    };
    for (const auto& c : cases)
    {
        // The second request must leave no trace: serving stops at the broken call. The exact
        // comparison also shows that the final answer carries neither a timing member nor a
        // closing NUL.
        const LaunchResult result = RunLauncher(Probe(), c.request + Nul + "never" + Nul);
        EXPECT_EQ(AfterBanner(result), c.output) << c.request;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.request;
    }
}

TEST(LauncherServingTest, ThrownObjectsBecomeAnswers)
{
    // Function names may hold brackets ("[clone .cold]"): any text between the first
    // frame's brace and the last frame's.
    const std::string frames = "\\[\\{.*\\}\\]";
    // An "!error" with a code other than 0 ends serving, and the code becomes the exit code if it
    // fits a byte: 5 stays 5, while 1000 and -3 give PluginErrorCodeOutOfRange. With code 0
    // serving goes on. The other thrown kinds are answered like a success, with a timing member,
    // and never end serving, even with code 7 or 8.
    const struct
    {
        const char* request;
        std::string answer; // pattern of the answer after the separator
        bool servingGoesOn;
        int exitCode;
    } cases[] = {
        {"!error 5", "\\{\"error\":\"failed: 5\",\"code\":5,\"backtrace\":" + frames + "\\}", false, 5},
        {"!error 1000", "\\{\"error\":\"failed: 1000\",\"code\":1000,\"backtrace\":" + frames + "\\}", false,
         LauncherProtocol::PluginErrorCodeOutOfRange},
        {"!error -3", "\\{\"error\":\"failed: -3\",\"code\":-3,\"backtrace\":" + frames + "\\}", false,
         LauncherProtocol::PluginErrorCodeOutOfRange},
        {"!error 0", "\\{\"error\":\"failed: 0\",\"code\":0,\"backtrace\":" + frames + "\\}", true, 0},
        {"!exception 7", "\\{\"error\":\"reported: 7\",\"code\":7,\"backtrace\":" + frames + "," + Timing,
         true, 0},
        {"!exception-pointer 8",
         "\\{\"error\":\"by pointer\",\"code\":8,\"backtrace\":" + frames + "," + Timing, true, 0},
        {"!json bad value", "\\{\"error\":\"bad value\",\"backtrace\":\\[\\]," + Timing, true, 0},
        {"!std out of range", "\\{\"error\":\"out of range\"," + Timing, true, 0},
        {"!cstring", "\\{\"error\":\"boom\"," + Timing, true, 0},
        {"!int", "\\{\"error\":\"unknown exception\"," + Timing, true, 0},
    };
    for (const auto& c : cases)
    {
        const LaunchResult result = RunLauncher(Probe(), c.request + Nul + "next" + Nul);
        // An answer that ends serving has no NUL behind it. One that does not is closed by a NUL
        // and followed by the answer to "next".
        const std::string after = c.servingGoesOn ? Nul + Separator + "next" + Nul : "";
        EXPECT_TRUE(std::regex_match(AfterBanner(result), std::regex(Separator + c.answer + after)))
            << c.request << ": " << result.output;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.request;
    }
}

TEST(LauncherServingTest, MessagesKeepTheirTextEscapedForJson)
{
    const std::string message = "say \"hi\" \\ and\nmore";
    const LaunchResult result = RunLauncher(Probe(), "!message " + message + Nul);
    const std::string answer = AfterBanner(result);
    // Guards the substr below, which cuts off the separator in front and the NUL at the end; a
    // shorter answer would make the unsigned length wrap around.
    ASSERT_GT(answer.size(), Separator.size() + 1);
    EXPECT_NE(answer.find("\"say \\\"hi\\\" \\\\ and\nmore\""), std::string::npos) << answer;
    // A line break stays raw, so a strict reader refuses it; jsoncpp's default one reads it.
    const Json::Value parsed =
        ParseJson(answer.substr(Separator.size(), answer.size() - Separator.size() - 1));
    EXPECT_EQ(parsed["error"].asString(), message);
    EXPECT_EQ(parsed["code"].asInt(), 1);
}

TEST(LauncherServingTest, CrashesAreReportedWithTheFaultingFrameFirst)
{
    const LaunchResult faultLine = RunLauncher(Probe({"-input", "[!fault-line"}));
    // The plug-in itself tells the line of the faulting store, so the expected number follows its
    // source when lines move.
    const int storeLine = ParseJson(faultLine.output.substr(
        Separator.size(), faultLine.output.size() - Separator.size() - 1))["line"]
                              .asInt();
    const struct
    {
        const char* request;
        unsigned int code;
        const char* function;
        int line; // 0: any line of the function
    } cases[] = {
        // The fault is its function's first instruction.
        {"!segv", 3221225477u, "ProbeWriteThroughNull", storeLine},
        {"!divide", 3221225620u, "ProbeDivideByZero", 0},
        {"!overflow", 3221225477u, "ProbeRecurseForever", 0},
    };
    // Each crash needs a launcher of its own, because the first one ends it; "never" must stay
    // unanswered.
    for (const auto& c : cases)
    {
        const LaunchResult result = RunLauncher(Probe(), c.request + Nul + "never" + Nul);
        EXPECT_EQ(result.exitCode, LauncherProtocol::PluginCrashed) << c.request;
        const std::string report = AfterBanner(result);
        // Fatal, because back() on an empty string is undefined.
        ASSERT_FALSE(report.empty()) << c.request;
        EXPECT_EQ(report.back(), '\0');
        EXPECT_EQ(report.find(Separator), std::string::npos) << "a crash report has no separator";
        const Json::Value parsed = ParseJson(report.substr(0, report.size() - 1));
        EXPECT_EQ(parsed["error"].asString(), "Plugin crashed.");
        // Both codes are too large for a signed int, so they are read as unsigned.
        EXPECT_EQ(parsed["code"].asUInt(), c.code) << c.request;
        ASSERT_GT(parsed["backtrace"].size(), 0u) << report;
        // Frame 0 has to be the function that faulted, not the signal handling or the code that
        // collected the backtrace.
        EXPECT_EQ(parsed["backtrace"][0]["function"].asString(), c.function) << report;
        const Json::Value& first = parsed["backtrace"][0];
        EXPECT_EQ(first["file"].asString(), "ProbePlugin.cpp");
        if (c.line > 0)
            EXPECT_EQ(first["line"].asInt(), c.line);
        else
            EXPECT_GT(first["line"].asInt(), 0);
    }
}

TEST(LauncherServingTest, ACrashInTheCopyCallSendsThePartFilledAnswerAfterTheReport)
{
    const LaunchResult result = RunLauncher(Probe(), "!crash-in-copy 0123456789" + Nul);
    EXPECT_EQ(result.exitCode, LauncherProtocol::PluginCrashed);
    const std::string output = AfterBanner(result);
    // The report ends at the first NUL. The NULs after it belong to the answer's buffer, so
    // searching from the back would split the output in the wrong place.
    const size_t reportEnd = output.find('\0');
    ASSERT_NE(reportEnd, std::string::npos) << output;
    EXPECT_EQ(ParseJson(output.substr(0, reportEnd))["backtrace"][0]["function"].asString(),
              "ProbeWriteThroughNull");
    // The answer was sized for ten characters and the crash came after five: "01234" is followed
    // by five bytes still zero. They are the unfilled half of the buffer, not a closing NUL.
    EXPECT_EQ(output.substr(reportEnd + 1), Separator + "01234" + std::string(5, '\0'));
}

TEST(LauncherServingTest, AnExceptionPastTheNetIsReportedAsACrash)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    if (!KorvexTest::HaveProgram("prlimit"))
        GTEST_SKIP() << "prlimit (util-linux) is missing";
    // Room for the launcher, not for the 2 GiB answer the plug-in announces: making room
    // for it throws outside the net.
    const KorvexTest::CommandResult result = KorvexTest::RunCommand(
        {"prlimit", "--as=1073741824", CradlerunPath(), "-plugin", ProbePluginPath(), "-input", "[!huge"});
    // prlimit sets the limit and then turns into the launcher, so the exit code and output are the
    // launcher's own. The limit is 1 GiB, half of what the answer would need. With -input there is
    // no banner to strip.
    EXPECT_EQ(result.exitCode, LauncherProtocol::PluginCrashed) << result.output;
    ASSERT_FALSE(result.output.empty());
    EXPECT_EQ(result.output.back(), '\0');
    const Json::Value report = ParseJson(result.output.substr(0, result.output.size() - 1));
    EXPECT_EQ(report["error"].asString(), "Plugin crashed.");
    EXPECT_EQ(report["code"].asUInt(), 0xE06D7363u) << "the code of a C++ exception";
    EXPECT_GT(report["backtrace"].size(), 0u);
}

TEST(LauncherServingTest, TextThePluginPrintsComesBeforeItsAnswer)
{
    const LaunchResult result = RunLauncher(Probe(), "!print printed" + Nul);
    // Standard output is a pipe here, so the C runtime holds printed text back in its buffer.
    // WriteToParent flushes it first; otherwise it would come out behind the answer.
    EXPECT_EQ(AfterBanner(result), "printed" + Separator + "printed" + Nul);
}

TEST(LauncherServingTest, AnAnswerNobodyReadsEndsServingWithTheWriteError)
{
    LauncherProcess launcher{LaunchSetup(Probe())};
    // Reading the banner first makes sure that the write which fails is an answer's.
    EXPECT_EQ(launcher.ReadAtLeast(Banner.size()), Banner);
    launcher.CloseOutput();
    launcher.Write("A" + Nul + "B" + Nul);
    launcher.CloseInput();
    // The launcher catches SIGPIPE, so the write returns an error and its errno becomes the exit
    // code. Had the signal killed it, Wait would give 128 + 13 = 141.
    EXPECT_EQ(launcher.Wait(), EPIPE);
}
// The launcher survives a parent that stops reading, but the programs its plug-in runs get
// the broken pipe's default action, as they would from a shell: a writer into a reader that
// has gone ends quietly instead of failing with "write error: Broken pipe".
TEST(LauncherServingTest, ProgramsThePluginRunsEndQuietlyAtABrokenPipe)
{
    // LauncherProcess ignores SIGPIPE in the test, and a started program inherits that. Only
    // because the launcher installs a handler, which exec resets to the default, does seq die of
    // the signal once head has gone. 2>&1 brings any error message into the answer, where the
    // exact comparison would catch it.
    const LaunchResult result = RunLauncher(Probe(), "!run (seq 1 1000000 | head -1) 2>&1" + Nul);
    EXPECT_EQ(AfterBanner(result), Separator + "1\n" + Nul);
    EXPECT_EQ(result.exitCode, 0);
}
} // namespace
