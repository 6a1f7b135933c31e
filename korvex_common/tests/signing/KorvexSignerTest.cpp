// The native signing flow: the signing-stamps service (a python3 fake on 127.0.0.1)
// answers, and the packed stand-in signer runs with what it granted.

#include "NativeSignerTestSupport.h"

#include "BackgroundProcess.h"
#include "KorvexBuiltPaths.h"
#include "Signing/KorvexSigner.h"
#include "platform/WindowSystem.h"
#include "text/LocalizationManager.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

namespace
{
using Args = std::vector<std::string>;

// A software identifier with every kind of character: the unreserved ones pass unchanged.
const std::string Software = "Kx-CAD_2.1~b 3&x=y/z";
// Letters, digits, dash, underscore, dot and tilde stay as they are; the blank, &, = and / become
// %20, %26, %3D and %2F. A bare & in the value would begin a new parameter of the query.
const std::string EscapedSoftware = "Kx-CAD_2.1~b%203%26x%3Dy%2Fz";
// Distinct enough that finding it in the log can only mean the password was written there.
const std::string Password = "tsa-Pa55word-not-for-logs";

// Settings and service are held by pointers so that a test can replace either of them while it
// runs, as the loop over the refused answers does with the service.
class KorvexSignerTest : public SigningTest::NativeSignerFixture
{
protected:
    void SetUp() override
    {
        // A fatal failure in the base class would merely return from there; the wrapper makes it
        // end this function too.
        ASSERT_NO_FATAL_FAILURE(NativeSignerFixture::SetUp());
        UseSettings("");
    }

    void TearDown() override
    {
        // Both work with files in the fixture's folder, so they end before the base class is taken
        // down.
        m_settings.reset();
        m_service.reset();
        NativeSignerFixture::TearDown();
    }

    // Short pauses and the log file kept, plus the given lines.
    void UseSettings(const std::string& lines)
    {
        // The old settings must be gone before the new ones are made. A plain assignment would
        // build the new object first and destroy the old one last, which could undo what the new
        // one has set up.
        m_settings.reset();
        // The given lines follow in the same section, so each of them has to end with a line
        // break.
        m_settings = std::make_unique<KorvexTest::ServedSettings>(
            m_dir.File("config.ini"), "[Zentrak]\nfileLog=2\nconsoleLog=0\nSigningStampsRetryPauseMs=" +
                                          std::to_string(PauseMs) + "\nSignerRunFinalWaitMs=0\n" + lines);
    }

    // The fake service answering with these bodies in turn; its base address.
    std::string StartService(const std::vector<std::string>& bodies)
    {
        Json::Value list(Json::arrayValue);
        for (const std::string& body : bodies)
            list.append(body);
        KorvexTest::WriteFileBytes(m_dir.File("bodies.json"), list.toStyledString());
        // Emptied for each new service, so that Requests() tells what this one was asked and not
        // its predecessors.
        KorvexTest::WriteFileBytes(RequestLog(), "");
        m_service.reset();
        // A port file left by an earlier service would end the wait below at once, with a port on
        // which nobody listens any more.
        std::filesystem::remove(m_dir.File("port"));
        m_service = std::make_unique<KorvexTest::BackgroundProcess>(
            Args{"python3", KorvexTest::DataFile("signing/fake_stamps_service.py"), m_dir.File("port"),
                 m_dir.File("bodies.json"), RequestLog()},
            m_dir.File("service.out"));
        // The service reports its port through this file, which is also the sign that it can be
        // asked.
        const std::string port = KorvexTest::WaitForFile(m_dir.File("port"));
        // An ASSERT is not possible here, since it returns without a value and this method has to
        // return the address.
        EXPECT_FALSE(port.empty()) << m_service->Output();
        return "http://127.0.0.1:" + port + "/";
    }

    std::string RequestLog() const { return m_dir.File("requests.log"); }

    // One entry for each request, so the size of the result is the number of requests made.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> lines;
        std::istringstream in(KorvexTest::ReadFileBytes(RequestLog()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Read from the program's own setting, so the expected options hold whatever language is
    // current.
    static std::string CurrentLanguage() { return LocalizationManager::GetLang(nullptr).short_code; }

    // The unreachable-service test takes its lower bound from this: three pauses of 200 ms make
    // 600 ms.
    static constexpr int PauseMs = 200;
    std::unique_ptr<KorvexTest::ServedSettings> m_settings;
    std::unique_ptr<KorvexTest::BackgroundProcess> m_service;
};

// The arguments after the program's path.
Args Options(const Args& argv)
{
    // The program lies in a run folder whose name a test cannot know beforehand, so its path is
    // left out. The check for an empty vector is needed because begin() + 1 would be invalid
    // there.
    return argv.empty() ? Args() : Args(argv.begin() + 1, argv.end());
}

// The options of the signing flow in their fixed order. The tests take the configuration's path
// from the arguments themselves, as it is made for each run, so for this entry it is the position
// that is checked.
Args ExpectedOptions(const std::string& config, int remaining, int monthly, const std::string& date,
                     const std::string& language)
{
    Args options{"--config",
                 config,
                 "--consoleOutput",
                 "false",
                 "--includeSignatureText",
                 "false",
                 "--remainingTimeStamps",
                 std::to_string(remaining),
                 "--monthlyLimit",
                 std::to_string(monthly),
                 "--resetDate",
                 date};
    // Without a language the option's name is left out together with its value.
    if (!language.empty())
        options.insert(options.end(), {"--language", language});
    return options;
}

TEST_F(KorvexSignerTest, WithoutAnAuthorityTheSignerRunsWithEmptyAuthoritySettings)
{
    // Code 400 does not end the flow: it means that no time stamp authority was granted, and the
    // signer still runs. The limit of 50 is taken from "month" within "limit".
    const std::string base = StartService(
        {R"({"code":400,"available_stamps":0,"limit":{"month":50},"limit_reset_date":"2027-01-01 00:00"})"});
    // The 0 says that the signer was started, not that it succeeded; what it did has to be read
    // from the receipt and the log.
    EXPECT_EQ(KorvexSigner::Do_Signing(base, Software), 0);

    // The address is asked for as it was built.
    EXPECT_EQ(Requests(),
              Args({"GET /tools/use-signing-stamps?code=CZ&stamps=0&software=" + EscapedSoftware}));
    EXPECT_NE(LogText().find("Constructed URL: " + base +
                             "tools/use-signing-stamps?code=CZ&stamps=0&software=" + EscapedSoftware),
              std::string::npos);
    const Args argv = ReceiptArguments();
    ASSERT_FALSE(argv.empty()) << LogText();
    // The path of the configuration is argv[2], behind the program and "--config", so at least
    // three entries are needed.
    ASSERT_GT(argv.size(), 2u);
    EXPECT_EQ(Options(argv), ExpectedOptions(argv[2], 0, 50, "2027-01-01 00:00", CurrentLanguage()));
    const Json::Value config = ReceiptConfig();
    // A missing key would give a null value, which does not equal an empty string. These checks
    // therefore show that the keys are written even without an authority.
    EXPECT_EQ(config["tsaurl"], "");
    EXPECT_EQ(config["tsausername"], "");
    EXPECT_EQ(config["tsapassword"], "");
    EXPECT_EQ(config["remaining_stamps"], 0);
    // The configuration file is gone after the run, and so is every run folder.
    EXPECT_FALSE(std::filesystem::exists(argv[2]));
    EXPECT_EQ(TempEntries(), std::vector<std::string>());
}

TEST_F(KorvexSignerTest, AGrantedAuthorityReachesTheSignerAndItsPasswordNoLog)
{
    const std::string base =
        StartService({R"({"code":200,"available_stamps":12,"limit":{},"limit_reset_date":"D",)"
                      R"("timestamp_server":{"username":"u1","password":")" +
                      Password + R"(","url":"http://tsa.example/ts"}})"});
    EXPECT_EQ(KorvexSigner::Do_Signing(base, Software), 0);

    const Args argv = ReceiptArguments();
    ASSERT_GT(argv.size(), 2u) << LogText();
    // No "month": monthly limit 0.
    EXPECT_EQ(Options(argv), ExpectedOptions(argv[2], 12, 0, "D", CurrentLanguage()));
    // The authority's data reach the signer through the configuration file. The comparison of the
    // options above also shows that the password is not on the command line, where other processes
    // could read it.
    const Json::Value config = ReceiptConfig();
    EXPECT_EQ(config["tsaurl"], "http://tsa.example/ts");
    EXPECT_EQ(config["tsausername"], "u1");
    EXPECT_EQ(config["tsapassword"], Password);
    EXPECT_EQ(config["remaining_stamps"], 12);
    // These settings name no secret of their own, so the default one is written.
    EXPECT_EQ(config["sharedsecret"], KorvexSigner::DefaultSharedSecret);

    const std::string log = LogText();
    EXPECT_NE(log.find("Username: u1, Password: ****, URL: http://tsa.example/ts"), std::string::npos) << log;
    // The masked line found above proves that the authority was logged at all; without it, a log
    // free of the password would say little.
    EXPECT_EQ(log.find(Password), std::string::npos);
    EXPECT_EQ(log.find(KorvexSigner::DefaultSharedSecret), std::string::npos);
    EXPECT_NE(log.find("Async operation completed. Updated available stamps: 12"), std::string::npos);
}

struct RefusedAnswer
{
    const char* name;
    std::string body;
    std::string logged; // a text the log must hold
};

// Which fields are needed depends on the code: 200 needs the complete timestamp_server, 400 does
// without it but not without "limit". An answer with no code at all ends as 500, the value that
// also stands for a service that could not be reached.
const RefusedAnswer RefusedAnswers[] = {
    {"authority without password",
     R"({"code":200,"available_stamps":1,"limit":{"month":5},"limit_reset_date":"D",)"
     R"("timestamp_server":{"username":"u","url":"x"}})",
     "Error code: 200 - Missing timestamp server fields in the response"},
    {"granted without authority", R"({"code":200,"available_stamps":1,"limit":{},"limit_reset_date":"D"})",
     "Error code: 200 - Missing expected fields in the response for code 200"},
    {"no authority without limit", R"({"code":400,"available_stamps":1,"limit_reset_date":"D"})",
     "Error code: 400 - Missing expected fields in the response for code 400"},
    {"service error", R"({"code":403,"error":"Quota exhausted"})", "Error code: 403 Quota exhausted"},
    {"service error without text", R"({"code":403})", "Error code: 403 Unknown error"},
    {"not JSON", "<html>busy</html>", "Error parsing response: Unexpected server response"},
    {"not an object", "[1,2]", "Error parsing response: Unexpected server response"},
    {"no code", "{}", "SigningStampsApi response code: 500"},
    {"count of the wrong type", R"({"code":400,"available_stamps":"many","limit":{},"limit_reset_date":"D"})",
     "JSON Logic Error: "},
    {"code of the wrong type", R"({"code":"ok"})", "JSON Logic Error: "},
};

TEST_F(KorvexSignerTest, AnAnswerThatGrantsNothingRunsNothing)
{
    for (const RefusedAnswer& c : RefusedAnswers)
    {
        // The body is offered twice, so that a second request, if one were made, would be answered
        // and show up in the count below.
        const std::string base = StartService({c.body, c.body});
        // The log grows from case to case and some texts are expected more than once, such as
        // "JSON Logic Error: ". Only what comes after this size belongs to the present case.
        const size_t logged = LogText().size();
        EXPECT_EQ(KorvexSigner::Do_Signing(base, Software), 1) << c.name;
        // An answer that refuses is final; the repeated attempts are for a service that does not
        // answer.
        EXPECT_EQ(Requests().size(), 1u) << c.name;
        EXPECT_NE(LogText().substr(logged).find(c.logged), std::string::npos) << c.name;
        EXPECT_FALSE(std::filesystem::exists(ReceiptPath())) << c.name;
        EXPECT_EQ(TempEntries(), std::vector<std::string>()) << c.name;
    }
}

TEST_F(KorvexSignerTest, AnUnreachableServiceIsAskedThreeTimes)
{
    // A port just closed refuses connections.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0, with which bind lets the system choose a free one; getsockname then tells
    // which it was.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    const auto start = std::chrono::steady_clock::now();
    Json::Value answer;
    // Nobody answered, so this 500 is made up by the calling side.
    EXPECT_EQ(KorvexSigner::SigningStampsApi(answer, base, "CZ", Software, 0), 500);
    // A pause after each of the three attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * PauseMs));
    // A copy taken before the second call further down, whose own attempts would otherwise add to
    // the failures counted here.
    const std::string log = LogText();
    size_t failures = 0;
    for (size_t at = log.find("Exception caught: "); at != std::string::npos;
         at = log.find("Exception caught: ", at + 1))
        ++failures;
    EXPECT_EQ(failures, 3u);
    EXPECT_NE(log.find("Retrying... Attempt: 3"), std::string::npos);
    EXPECT_NE(log.find("Max retries reached, aborting."), std::string::npos);

    // The same failure seen through the whole flow: it ends with 1 and the signer is not started.
    EXPECT_EQ(KorvexSigner::Do_Signing(base, Software), 1);
    EXPECT_FALSE(std::filesystem::exists(ReceiptPath()));
}

TEST_F(KorvexSignerTest, AConfigurationWithAnotherSecretIsRefusedByTheSigner)
{
    UseSettings("SignerSharedSecret=AnotherSecretOf28Characters0\n");
    // Called directly, without the service. Unlike Do_Signing it hands back the signer's own exit
    // code, here 4.
    EXPECT_EQ(KorvexSigner().RunSigner("", "", "", 1, 2, L"D", L"cs"), 4);
    EXPECT_FALSE(std::filesystem::exists(ReceiptPath()));
    EXPECT_NE(LogText().find("Error during the signing process - invalid configuration"), std::string::npos);
    // A secret from the settings has to stay out of the log just as the default one does.
    EXPECT_EQ(LogText().find("AnotherSecretOf28Characters0"), std::string::npos);
    EXPECT_EQ(TempEntries(), std::vector<std::string>());
}

TEST_F(KorvexSignerTest, TheConfigurationIsDeletedWhenTheRunFails)
{
    // Without the package the run fails after the configuration was written. That is the moment
    // this test is about: the file holds secrets and must go even when the run throws.
    std::filesystem::remove(PackagePath());
    const std::string base =
        StartService({R"({"code":400,"available_stamps":0,"limit":{"month":50},"limit_reset_date":"D"})"});
    // The signer run was started; its failure stays in the log.
    EXPECT_EQ(KorvexSigner::Do_Signing(base, Software), 0);
    const std::string log = LogText();
    EXPECT_NE(log.find("Async operation failed: Failed to read file: "), std::string::npos) << log;
    EXPECT_NE(log.find("Error occurred in async signer task: Failed to read file: "), std::string::npos);
    EXPECT_NE(log.find("Temp file deleted: "), std::string::npos);
    EXPECT_EQ(TempEntries(), std::vector<std::string>());
}

TEST_F(KorvexSignerTest, ARunningSignerIsBroughtForwardInsteadOfASecondRun)
{
    KorvexTest::BackgroundProcess running({KORVEX_NATIVE_SIGNER_STANDIN, "--hold"}, m_dir.File("held.out"));
    int64_t pid = 0;
    // Waits up to 1500 times 20 ms, 30 seconds, for the held process to be found by its name; the
    // call fills in the process id.
    for (int i = 0; i < 1500 && !CUtils::IsProcessRunning(L"kxsigner_win.exe", true, pid); ++i)
        CUtils::SleepMs(20);
    ASSERT_GT(pid, 0);
    // The window records are shared by the whole process, so they are cleared here and again at
    // the end. Recording has to be on before the signer is called, or its operations would be
    // missing from the list.
    WindowSystem::Reset();
    WindowSystem::RecordOperations(true);
    // This window belongs to the held signer, the next one does not. With a second window created
    // after it, the signer's must be picked by its process and brought to the front.
    void* window = WindowSystem::Create(pid, nullptr, L"Korvex Signer", true);
    WindowSystem::Create(0, nullptr, L"Host", true);

    // No run was made, so there is no exit code to return and -1 takes its place.
    EXPECT_EQ(KorvexSigner().RunSigner("", "", "", 1, 2, L"D", L"cs"), -1);
    EXPECT_EQ(WindowSystem::GetForeground(), window);
    const auto operations = WindowSystem::GetOperations();
    // The recorded operation shows that the window was really put in front by a call and was not
    // there by chance.
    EXPECT_NE(std::find_if(operations.begin(), operations.end(),
                           [](const std::string& op) { return op.rfind("SetForeground ", 0) == 0; }),
              operations.end());
    // No configuration file was written.
    EXPECT_EQ(TempEntries(), std::vector<std::string>());

    const std::string base =
        StartService({R"({"code":400,"available_stamps":0,"limit":{"month":50},"limit_reset_date":"D"})"});
    // The flow returns 0 here too although no signer was started, so the log line is what tells
    // this case from a real run.
    EXPECT_EQ(KorvexSigner::Do_Signing(base, Software), 0);
    EXPECT_FALSE(std::filesystem::exists(ReceiptPath()));
    EXPECT_NE(LogText().find("kxsigner_win.exe is already running. Aborting RunSigner."), std::string::npos);
    WindowSystem::RecordOperations(false);
    WindowSystem::Reset();
}
} // namespace
