/*
 * Checks that a guarded call writes faults and escaping exceptions to a log beside the module, yet
 * lets the signal end the process and the exception reach the caller. The fixture gives each test
 * a temporary folder with a module path in it, so each log starts absent. Faults run in a child
 * process, and the parent reads the ending signal and the log left on disk; exceptions are caught
 * in the test process itself. The module path, the counters and the re-check time are
 * process-wide, so settings are put back and counts compared with earlier values.
 */
#include "CUtils.h"
#include "TestSupport.h"
#include "platform/CrashHandler.h"
#include "platform/CrashReporter.h"
#include "platform/UserInterface.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
using KorvexTest::ReadFileBytes;
using KorvexTest::TempDir;

// The start of one report; the code follows in decimal and hex, as in 3221225477 for c0000005,
// with no line end after it.
const std::string FaultLines = "UnhandledExceptionHandler\nUnhandledExceptionHandler Code: ";

// A module path inside the test's folder; its exception log lies beside it.
class CrashHandling : public ::testing::Test
{
protected:
    void SetUp() override { UseModule(m_dir.File("Tools/lib.so")); }
    void TearDown() override { CUtils::SetModuleFilePath(L""); }

    // Only the parent folder is made. The module file need not exist, since its path just decides
    // where the log goes and which host is recognised.
    void UseModule(const std::string& path)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        m_module = path;
        CUtils::SetModuleFilePath(CUtils::StringUTF8ToWstring(path));
    }
    std::string ExceptionLog() const { return ReadFileBytes(m_module + "_exception.log"); }

    // Runs body in a child whose fault signals start at their default actions (the test
    // program's own handlers, such as a sanitizer's, must not take the fault first).
    KorvexTest::ChildResult Child(void (*body)())
    {
        // The parent has just looked at its handlers: the child, which changes its own
        // right away, must look again at its first guarded call.
        CrashHandler::RunGuarded([] { return 0; });
        return KorvexTest::RunInChildProcess(
            [body]
            {
                for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
                    std::signal(signal, SIG_DFL);
                // A body that faults never returns, so an empty result text shows that "survived"
                // was not reached.
                body();
                return std::string("survived");
            });
    }

    TempDir m_dir;
    std::string m_module;
};

void WriteToBadAddress()
{
    // Address 16 lies in the first page, which is normally unmapped. The pointer itself is
    // volatile so that the compiler must load it and cannot reason about the constant address.
    int* volatile address = reinterpret_cast<int*>(16);
    *address = 1;
}

TEST_F(CrashHandling, FaultInGuardedCallIsLoggedAndStillKillsTheProcess)
{
    const auto result = Child([] { CrashHandler::RunGuarded(WriteToBadAddress); });
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(ExceptionLog(), FaultLines + "3221225477 (HEX: c0000005)");
}

// The fault is the point: the sanitizer must not report it first.
__attribute__((no_sanitize("undefined"))) void DivideByZero()
{
    // Volatile operands keep the division from being folded or dropped at compile time, so it
    // traps at run time.
    volatile int zero = 0;
    volatile int dividend = 7;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

TEST_F(CrashHandling, FaultCodesFollowTheSignal)
{
    const auto result = Child([] { CrashHandler::RunGuarded(DivideByZero); });
    EXPECT_EQ(result.signal, SIGFPE);
    EXPECT_EQ(ExceptionLog(), FaultLines + "3221225620 (HEX: c0000094)");

    // Asks the mapping directly, without raising anything. SIGFPE shows that the signal alone does
    // not decide: FPE_FLTDIV gives c000008e, while the integer division above gave c0000094.
    struct Case
    {
        int signal, code;
        unsigned int expected;
    } cases[] = {{SIGSEGV, SEGV_MAPERR, 0xC0000005u},
                 {SIGBUS, BUS_ADRERR, 0xC0000006u},
                 {SIGILL, ILL_ILLOPC, 0xC000001Du},
                 {SIGFPE, FPE_FLTDIV, 0xC000008Eu}};
    for (const Case& c : cases)
        EXPECT_EQ(CrashHandler::ExceptionCodeForSignal(c.signal, c.code), c.expected) << c.signal;
}

TEST_F(CrashHandling, NestedGuardsEachAppendTheirLines)
{
    const auto result =
        Child([] { CrashHandler::RunGuarded([] { CrashHandler::RunGuarded(WriteToBadAddress); }); });
    EXPECT_EQ(result.signal, SIGSEGV);
    const std::string once = FaultLines + "3221225477 (HEX: c0000005)";
    // The second text of one report runs on into the first of the next.
    EXPECT_EQ(ExceptionLog(), once + once);
}

TEST_F(CrashHandling, FaultOutsideGuardedCallsPassesSilently)
{
    const auto result = Child(
        []
        {
            CrashHandler::RunGuarded([] {}); // the handlers are now in place
            WriteToBadAddress();
        });
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_FALSE(std::filesystem::exists(m_module + "_exception.log"));
    EXPECT_FALSE(IsExceptionFromOwnCode());
}

TEST_F(CrashHandling, SignalSentToTheProcessStillEndsIt)
{
    // A raised signal has no faulting instruction that would run again and fault anew, so a
    // handler that only returned would leave the process alive.
    const auto result = Child([] { CrashHandler::RunGuarded([] { raise(SIGSEGV); }); });
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_EQ(ExceptionLog(), FaultLines + "3221225477 (HEX: c0000005)");
}

TEST_F(CrashHandling, EscapingExceptionIsReportedAndTravelsOn)
{
    // Earlier tests in this process may have added messages, so the old count serves both as the
    // baseline and as the index of the new message.
    const size_t boxesBefore = UserInterface::GetCrashMessageCount();
    EXPECT_EQ(CrashHandler::RunGuarded([] { return 42; }), 42);
    EXPECT_EQ(UserInterface::GetCrashMessageCount(), boxesBefore);

    EXPECT_THROW(CrashHandler::RunGuarded([]() -> int { throw std::runtime_error("escaped"); }),
                 std::runtime_error);
    EXPECT_EQ(ExceptionLog(), FaultLines + "3765269347 (HEX: e06d7363)");
    ASSERT_EQ(UserInterface::GetCrashMessageCount(), boxesBefore + 1);
    std::string title, text;
    ASSERT_TRUE(UserInterface::GetCrashMessage(boxesBefore, title, text));
    EXPECT_EQ(title, "Fatal Exception");
    EXPECT_EQ(text, "Please save your work and restart CAD program.");
    EXPECT_FALSE(IsExceptionFromOwnCode());
}

TEST_F(CrashHandling, InsideZwcadGuardedCallsRunPlainly)
{
    // The folder name in the module path switches guarding off: the exception still reaches the
    // caller, but no log is written and no call recorded.
    UseModule(m_dir.File("ZWCAD 2024/Add-Ons/lib.so"));
    EXPECT_FALSE(CUtils::SupportCrashHandling());
    const size_t callsBefore = CrashReporter::GetOrdinal28CallCount();
    EXPECT_THROW(CrashHandler::RunGuarded([] { throw std::logic_error("plain"); }), std::logic_error);
    EXPECT_FALSE(std::filesystem::exists(m_module + "_exception.log"));
    EXPECT_EQ(CrashReporter::GetOrdinal28CallCount(), callsBefore);

    UseModule(m_dir.File("BricsCAD/lib.so"));
    EXPECT_TRUE(CUtils::SupportCrashHandling());
}

TEST_F(CrashHandling, ScreenRecordingIsAddedOnlyWhileTheDebugMonitorRuns)
{
    // With a re-check time of 0 each call looks for the monitor afresh, so starting it below is
    // noticed at once.
    CrashHandler::SetDebugMonitorRecheckMs(0);
    const size_t before = CrashReporter::GetOrdinal28CallCount();
    // The result is 0 with or without a recording, so only the call count tells the two apart.
    EXPECT_EQ(CUtils::CrashHandlerAddVideo(), 0);
    EXPECT_EQ(CrashReporter::GetOrdinal28CallCount(), before);

    // A program under the debug monitor's executable name.
    const std::string monitor = m_dir.File("Korvex_DebugMonitor.NET.exe");
    // A copy of sleep under that name is enough, because the monitor is recognised by its
    // executable name.
    std::filesystem::copy_file("/bin/sleep", monitor);
    std::string seconds = "30";
    char* argv[] = {const_cast<char*>(monitor.c_str()), seconds.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, monitor.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(CUtils::CrashHandlerAddVideo(), 0);
    kill(pid, SIGKILL);
    // Reaping the child takes it off the process list, where a zombie would otherwise remain for
    // the later lookup.
    waitpid(pid, nullptr, 0);

    ASSERT_EQ(CrashReporter::GetOrdinal28CallCount(), before + 1);
    CrashReporter::Ordinal28Call call;
    ASSERT_TRUE(CrashReporter::GetLastOrdinal28Call(call));
    EXPECT_EQ(call.first, 8);
    EXPECT_EQ(call.second, 10000);
    EXPECT_EQ(call.third, 300);
    EXPECT_TRUE(call.pairGiven);
    EXPECT_EQ(call.pair[0], 0);
    EXPECT_EQ(call.pair[1], 800);
    EXPECT_TRUE(call.lastIsNull);

    const size_t after = CrashReporter::GetOrdinal28CallCount();
    CUtils::UninstallCRExceptionFiler();
    EXPECT_EQ(CrashReporter::GetOrdinal28CallCount(), after);

    // Within the re-check time the last answer stands: no walk over the process list on
    // every guarded call of a busy add-on.
    EXPECT_EQ(CUtils::CrashHandlerAddVideo(), 0); // looked up: not running
    // Raised only after the lookup that found nothing, so that this answer is the one kept for 60
    // seconds while the monitor starts again.
    CrashHandler::SetDebugMonitorRecheckMs(60000);
    ASSERT_EQ(posix_spawn(&pid, monitor.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(CUtils::CrashHandlerAddVideo(), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(CrashReporter::GetOrdinal28CallCount(), after);
    // The re-check time outlives the test, so later tests need the default back.
    CrashHandler::SetDebugMonitorRecheckMs(CrashHandler::DefaultDebugMonitorRecheckMs);
}
} // namespace
