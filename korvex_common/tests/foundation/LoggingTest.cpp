#include "CKXLogger.h"
#include "CUtils.h"
#include "ConfigTestHelpers.h"
#include "Exceptions.h"
#include "LoggerCalls.h"
#include "LoggerTestAccess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <filesystem>
#include <regex>
#include <thread>

// Outside the anonymous namespace, so that its name reads plainly in the entry.
constexpr int ReportingLine = __LINE__ + 3; // the line of the call to Log below
__attribute__((noinline)) void SaveAndReportForLoggingTest(const KXThrowable& error)
{
    error.Log(std::string("While saving"), true);
}

namespace
{
using KorvexTest::ServedSettings;
using KorvexTest::TempDir;

const std::regex TimePrefix("^(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] ");

std::string Narrow(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// The log file name part that a module's first entry at time t chooses.
std::string StampAt(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%d_%m_%I_%M", &local);
    return stamp;
}

class Logging : public ::testing::Test
{
protected:
    void Use(const std::string& settings)
    {
        m_settings.reset(); // its end returns to the file-less settings
        m_settings = std::make_unique<ServedSettings>(m_dir.File("config.ini"), "[Zentrak]\n" + settings);
        CKXLoggerTestAccess::Clear();
    }

    void SetUp() override
    {
        CUtils::SetModuleFilePath(CUtils::StringUTF8ToWstring(m_dir.File("lib.so")));
        Use("");
    }

    void TearDown() override
    {
        m_settings.reset();
        CUtils::SetModuleFilePath(L"");
        // The next user starts from an empty logger with the settings of the process.
        CKXLoggerTestAccess::Clear();
    }

    // The log files that the module's entries went to.
    std::vector<std::string> LogFiles() const
    {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind("lib.so_", 0) == 0)
                files.push_back(name);
        }
        return files;
    }

    std::string LogText() const
    {
        const auto files = LogFiles();
        return files.size() == 1 ? KorvexTest::ReadFileBytes(m_dir.File(files[0])) : std::string();
    }

    TempDir m_dir;
    std::unique_ptr<ServedSettings> m_settings;
};

TEST_F(Logging, DefaultSettingsSendErrorsToConsoleAndFileOnly)
{
    EXPECT_TRUE(CKXLogger::IsLogEnabled(true));
    EXPECT_FALSE(CKXLogger::IsLogEnabled(false));
    EXPECT_FALSE(CKXLogger::IsLogToOutputDebugViewEnabled());
    EXPECT_FALSE(CKXLogger::IsDebugBuild());

    EXPECT_FALSE(CKXLogger::Log(false, "src/a.cpp", 7, "Info", TFormatPackage("quiet {0}", 1)));
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_TRUE(CKXLoggerTestAccess::ConsoleBuffer().empty());

    const std::time_t before = std::time(nullptr);
    EXPECT_TRUE(CKXLogger::Log(true, "src/a.cpp", 42, "Fn", TFormatPackage("Cannot open {0}", "x.txt")));
    const std::time_t after = std::time(nullptr);

    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0] == "lib.so_" + StampAt(before) + ".log" ||
                files[0] == "lib.so_" + StampAt(after) + ".log")
        << files[0];
    const std::string fileLine = LogText();
    EXPECT_TRUE(std::regex_search(fileLine, TimePrefix)) << fileLine;
    EXPECT_EQ(fileLine.substr(9), "[ Fn ] Cannot open x.txt (src/a.cpp:42)\n");

    const std::string console = Narrow(CKXLoggerTestAccess::ConsoleBuffer());
    EXPECT_TRUE(std::regex_search(console, TimePrefix)) << console;
    EXPECT_EQ(console.substr(9), "[Korvex Tools] ERROR Cannot open x.txt\n");

    // Later entries of the process append to the same file.
    KX_LOG_ERROR("second {0}", 2);
    EXPECT_EQ(LogFiles().size(), 1u);
    EXPECT_NE(LogText().find("] second 2 ("), std::string::npos);
}

TEST_F(Logging, DebugOutputAloneTakesEveryLevel)
{
    Use("consoleLog=0\ndebugviewLog=1\nfileLog=0\n");
    testing::internal::CaptureStderr();
    const bool taken = KX_LOG_INFO("to the viewer {0}", "only");
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(CKXLogger::IsLogEnabled(false));
    EXPECT_FALSE(CKXLogger::IsLogToConsoleEnabled(true));
    EXPECT_FALSE(CKXLogger::IsLogToFileEnabled(true));
    EXPECT_NE(output.find(" [Korvex Tools] to the viewer only\n"), std::string::npos) << output;
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_TRUE(CKXLoggerTestAccess::ConsoleBuffer().empty());
}

TEST_F(Logging, ThresholdsOfTwoTakeInformation)
{
    Use("consoleLog=2\nfileLog=2\n");
    EXPECT_TRUE(KX_LOG_INFO("informed"));
    EXPECT_NE(LogText().find(" ] informed ("), std::string::npos);
    // Information carries no level mark on the console.
    EXPECT_EQ(Narrow(CKXLoggerTestAccess::ConsoleBuffer()).substr(9), "[Korvex Tools] informed\n");
}

TEST_F(Logging, SettingsOfANewSourceReachTheLiveLogger)
{
    EXPECT_FALSE(KX_LOG_INFO("before"));
    // The logger exists; serving other settings hands it their thresholds.
    KorvexTest::WriteFileBytes(m_dir.File("louder.ini"), "[Zentrak]\nconsoleLog=2\nfileLog=0\n");
    KorvexTest::FileConfig::Serve(m_dir.File("louder.ini"));
    EXPECT_TRUE(KX_LOG_INFO("after"));
    EXPECT_EQ(Narrow(CKXLoggerTestAccess::ConsoleBuffer()).substr(9), "[Korvex Tools] after\n");
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(Logging, LogToFileAndConsolePrintIgnoreTheirSwitches)
{
    Use("consoleLog=0\nfileLog=0\n");
    EXPECT_FALSE(KX_LOG_ERROR("nowhere"));
    EXPECT_TRUE(LogFiles().empty());

    CKXLogger::LogToFile("f.cpp", 3, "Writer", TFormatPackage("forced"));
    EXPECT_EQ(LogText().substr(9), "[ Writer ] forced (f.cpp:3)\n");

    CKXLogger::ConsolePrint(true, TFormatPackage("printed"));
    EXPECT_EQ(Narrow(CKXLoggerTestAccess::ConsoleBuffer()).substr(9), "[Korvex Tools] ERROR printed\n");
    // The console print never reaches the file.
    EXPECT_EQ(LogText().find("printed"), std::string::npos);
}

TEST_F(Logging, TrailingLineFeedsStayInTheFileOnly)
{
    KX_LOG_ERROR("two feeds\n\n");
    EXPECT_EQ(Narrow(CKXLoggerTestAccess::ConsoleBuffer()).substr(9), "[Korvex Tools] ERROR two feeds\n");
    EXPECT_NE(LogText().find("] two feeds\n\n ("), std::string::npos) << LogText();
}

TEST_F(Logging, ControlCharactersOfArgumentsAreEscapedSoAnEntryStaysOneLine)
{
    const std::string name = "x\n12:00:00 [ Forged ] entry\r\t\x1b\x7f";
    KX_LOG_ERROR("Plugin {0} failed\n", name);
    KX_LOG_ERROR("Wide {0}", std::wstring(L"a\nb"));
    const std::string escaped = "x\\n12:00:00 [ Forged ] entry\\r\\t\\x1b\\x7f";
    EXPECT_NE(LogText().find("] Plugin " + escaped + " failed\n ("), std::string::npos) << LogText();
    const std::string console = Narrow(CKXLoggerTestAccess::ConsoleBuffer());
    EXPECT_NE(console.find("ERROR Plugin " + escaped + " failed\n"), std::string::npos) << console;
    EXPECT_NE(console.find("ERROR Wide a\\nb\n"), std::string::npos) << console;
}

// A log is read when something went wrong: every entry keeps its line, with U+FFFD where
// a message or an argument held text that does not convert, and the file stays UTF-8.
TEST_F(Logging, TextThatDoesNotConvertIsReplacedAndTheLineKept)
{
    KX_LOG_ERROR("Import of {0} failed after {1} rows", std::string("Z\xFCrich.ifc"), 42);
    KX_LOG_ERROR("broken \xFF message");
    KX_LOG_ERROR("Wide {0} end", std::wstring(L"a") + wchar_t(0xD800) + L"b");
    const std::string mark = "\xEF\xBF\xBD";
    const std::string lines[] = {"Import of Z" + mark + "rich.ifc failed after 42 rows", "broken " + mark + " message",
                                 "Wide a" + mark + "b end"};
    const std::string console = Narrow(CKXLoggerTestAccess::ConsoleBuffer());
    const std::string file = LogText();
    for (const std::string& line : lines)
    {
        EXPECT_NE(console.find("ERROR " + line + "\n"), std::string::npos) << console;
        EXPECT_NE(file.find("] " + line + " ("), std::string::npos) << file;
    }
    std::wstring decoded;
    EXPECT_TRUE(CUtils::TryStringUTF8ToWstring(file, decoded));
}

TEST_F(Logging, FullConsoleBufferDropsItsOldestPartAtOnce)
{
    Use("fileLog=0\n");
    const std::string filler(1000, 'x');
    // time, " [Korvex Tools] ", "ERROR ", the text and a line feed
    const size_t lineLength = 8 + 16 + 6 + filler.size() + 1;
    size_t previous = 0;
    size_t removed = 0;
    size_t capacity = 0;
    for (int i = 0; i < 200 && removed == 0; ++i)
    {
        capacity = CKXLoggerTestAccess::ConsoleCapacity();
        CKXLogger::Log(true, "", 0, "", TFormatPackage("{0}", filler));
        const size_t size = CKXLoggerTestAccess::ConsoleBuffer().size();
        if (size < previous + lineLength)
            removed = previous + lineLength - size;
        else
            previous = size;
    }
    const std::wstring buffer = CKXLoggerTestAccess::ConsoleBuffer();
    EXPECT_GE(capacity, 65536u);
    // The drop came only when the line no longer fitted the buffer as allocated, and the
    // buffer never outgrew that allocation.
    EXPECT_GT(previous + lineLength, capacity);
    EXPECT_GE(removed, 16384u);
    EXPECT_LE(buffer.size(), capacity);
    EXPECT_EQ(CKXLoggerTestAccess::ConsoleCapacity(), capacity);
    EXPECT_EQ(buffer.substr(0, 4), L"...\n");
}

TEST_F(Logging, ScopeLogsItsEndOnlyWhenItsStartWasTaken)
{
    {
        LogScope scope("s.cpp", 5, "Work", TFormatPackage("job {0}", 9));
    }
    EXPECT_TRUE(LogFiles().empty());

    Use("fileLog=2\n");
    {
        LogScope scope("s.cpp", 5, "Work", TFormatPackage("job {0}", 9));
        EXPECT_NE(LogText().find("[ Work ] SCOPE STARTED: job 9 (s.cpp:5)\n"), std::string::npos);
    }
    EXPECT_NE(LogText().find("[ Work ] SCOPE FINISHED: job 9 (s.cpp:5)\n"), std::string::npos) << LogText();
}

TEST_F(Logging, ExceptionReportNamesItsCaller)
{
    KXException error(5, "disk trouble");
    SaveAndReportForLoggingTest(error);
    const std::string text = LogText();
    EXPECT_NE(text.find("[ SaveAndReportForLoggingTest(KXThrowable const&) ] While saving\nException: disk "
                        "trouble (5) - "),
              std::string::npos)
        << text;
    // The place comes from the program's line tables: source file and line of the call.
    EXPECT_NE(text.find(" (LoggingTest.cpp:" + std::to_string(ReportingLine) + ")\n"), std::string::npos) << text;

    // Information reports follow the information switch.
    KXException("quiet").Log(std::wstring(L"info"), false);
    EXPECT_EQ(LogText().find("info\n"), std::string::npos);
}

TEST_F(Logging, UnwritableLogFileLosesTheEntrySilently)
{
    CUtils::SetModuleFilePath(CUtils::StringUTF8ToWstring(m_dir.File("missing/lib.so")));
    EXPECT_TRUE(KX_LOG_ERROR("lost"));
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("missing")));
}
} // namespace

namespace
{
// Tests capture the console while threads they started, or the library's own, may still
// be logging: the capture never takes the logger from under such a thread.
TEST(LoggingCapture, AThreadLoggingMeanwhileKeepsItsLogger)
{
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::thread logger([&] {
        while (!stop)
        {
            KX_LOG_ERROR("meanwhile {0}", std::string(200, 'm'));
            ++logged;
        }
    });
    for (int round = 0; round < 2000; ++round)
    {
        LoggerTestAccess::CaptureConsole();
        // Some lines land between the captures.
        for (const int seen = logged; logged == seen;)
            std::this_thread::yield();
    }
    stop = true;
    logger.join();
    LoggerTestAccess::CaptureConsole();
    EXPECT_TRUE(KX_LOG_ERROR("after"));
    EXPECT_NE(LoggerTestAccess::Console().find("ERROR after\n"), std::string::npos);
    LoggerTestAccess::Drop();
}
// The library's unload ends the logger while a thread of an add-on still being deleted (a
// host that did not wait for it) logs: the entry under way ends before the logger goes.
TEST_F(Logging, TheLoggersEndWaitsForACallStillInside)
{
    LoggerTestAccess::CaptureConsole();
    std::unique_lock<std::mutex> held = CKXLoggerTestAccess::HoldConsole();
    ASSERT_TRUE(held.owns_lock());
    std::atomic<bool> started{false};
    std::atomic<bool> logged{false};
    std::thread writer(
        [&]
        {
            started = true;
            logged = KX_LOG_INFO("an entry of a late thread");
        });
    // The writer waits inside the logger for the console lock the test holds.
    for (int i = 0; i < 60000 && !(started && LoggerCalls::Inside() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(LoggerCalls::Inside(), 0);
    auto dropped = std::async(std::launch::async, [] { CKXLoggerTestAccess::Drop(); });
    EXPECT_EQ(dropped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the logger went while a call was still inside it";
    held.unlock();
    dropped.get();
    writer.join();
    EXPECT_TRUE(logged);
    EXPECT_EQ(LoggerCalls::Inside(), 0);
    // The next call finds a new logger.
    EXPECT_TRUE(KX_LOG_INFO("after the end"));
}
} // namespace
