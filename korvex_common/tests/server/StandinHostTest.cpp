// The stand-in host program: serves "ping" on the address it prints, behind the access
// token it prints, and stops cleanly on SIGINT and SIGTERM.
#include "Addon/LauncherProtocol.h"
#include "BackgroundProcess.h"
#include "CUtils.h"
#include "DialogRelay.h"
#include "JsonTestSupport.h"
#include "KorvexBuiltPaths.h"
#include "LocalizationTestAccess.h"
#include "Network/URI.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"
#include "crypto/Sha.h"
#include "model/KorvexUserData.h"
#include "platform/NamedMutex.h"
#include "text/LocalizationManager.h"
#include "text/LocalizedStringCode.h"
#include "Patience.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <climits>
#include <atomic>
#include <algorithm>
#include <cctype>
#include <set>
#include <random>
#include <filesystem>
#include <functional>
#include <future>
#include <csignal>
#include <gtest/gtest.h>
#include <json/json.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace
{
using ServerTest::Curl;
using ServerTest::Peer;

// The stand-in host the build made (its place is the build's to choose).
std::string StandinHostPath()
{
    return KORVEX_STANDIN_HOST;
}

// What the host prints once it serves: its address ("http://127.0.0.1:PORT/") and its
// access token; empty when the host ended without printing them.
struct Served
{
    std::string address;
    std::string token;
    // curl's arguments sending the token.
    std::vector<std::string> Header() const { return {"-H", "X-Korvex-Access-Token: " + token}; }

    // One request with the token (a body when given), answered within a minute.
    ServerTest::HttpAnswer Send(const std::string& method, const std::string& route, const std::string* body) const
    {
        std::vector<std::string> arguments = Header();
        arguments.insert(arguments.end(), {"--max-time", KorvexTest::PatientSeconds(60), "-X", method, address + route});
        if (body != nullptr)
            arguments.insert(arguments.end(), {"--data-binary", *body});
        return ServerTest::CurlAnswer(arguments);
    }
};

Served ServedAddress(const Peer& host)
{
    Served served;
    const std::string addressMarker = "serving on ";
    const std::string tokenMarker = "Access token: ";
    if (!host.WaitForOutput(tokenMarker))
        return served;
    // The token's line is whole once its line feed is there.
    std::string output = host.Output();
    for (int attempt = 0; attempt < 1000 && output.find('\n', output.find(tokenMarker)) == std::string::npos;
         ++attempt)
    {
        usleep(10000);
        output = host.Output();
    }
    const size_t addressAt = output.find(addressMarker);
    const size_t tokenAt = output.find(tokenMarker);
    if (addressAt == std::string::npos || output.find('\n', tokenAt) == std::string::npos)
        return served;
    const size_t addressStart = addressAt + addressMarker.size();
    served.address = output.substr(addressStart, output.find('\n', addressStart) - addressStart);
    const size_t tokenStart = tokenAt + tokenMarker.size();
    served.token = output.substr(tokenStart, output.find('\n', tokenStart) - tokenStart);
    return served;
}

// The "ping" answer: status, content type and the JSON object.
void ExpectPingAnswer(const std::vector<std::string>& curlArguments)
{
    const ServerTest::CurlResult answer = Curl(curlArguments);
    ASSERT_EQ(answer.status, 200) << answer.output;
    EXPECT_NE(answer.output.find("Content-Type: application/json\r\n"), std::string::npos) << answer.output;
    const std::string body = answer.output.substr(answer.output.find("\r\n\r\n") + 4);
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &value, &errors)) << body;
    ASSERT_TRUE(value.isObject()) << body;
    EXPECT_EQ(value["status"].asString(), "ok");
}

// The longest a stopped host may take to end before a test gives up on it: far more than
// a stop needs on a loaded machine, far less than any read the stop failed to end.
constexpr int StopBoundMs = 30000;

// Signals the host to stop and waits, bounded, for its clean end; a host that ignores the
// stop is killed.
void ExpectEndsOnSigterm(Peer& host)
{
    host.Signal(SIGTERM);
    if (!host.WaitForEnd(StopBoundMs))
    {
        ADD_FAILURE() << "still running after SIGTERM: " << host.Output();
        host.Signal(SIGKILL);
    }
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}
class StandinHostTest : public testing::Test
{
protected:
    void SetUp() override
    {
        struct stat info = {};
        ASSERT_EQ(stat(m_host.c_str(), &info), 0) << m_host << " is missing: build korvex_standin_host";
    }

    // The host on a port the system chooses, with a root and a user's data folder of the
    // test's own and the maker's services at a closed loopback port; then the extra options.
    std::vector<std::string> HostCommand(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> command = {m_host,
                                            "--server",
                                            KorvexTest::ClosedLoopbackUrl(),
                                            "--port",
                                            "0",
                                            "--range",
                                            "0",
                                            "--root",
                                            m_dir.File("root"),
                                            "--user-data",
                                            m_dir.File("user")};
        command.insert(command.end(), extra.begin(), extra.end());
        return command;
    }

    // Why a host can't have a mount namespace of its own here (unshare -rm) where its folders
    // pass the library's judgement; empty when it can.
    static std::string NoOwnMountNamespace()
    {
        if (KorvexTest::RunCommand({"unshare", "-rm", "true"}).exitCode != 0)
            return "no mount namespace of its own for the host here (unshare -rm): no small disk to fill";
        return KorvexTest::RootOwnerUnmappedReason();
    }
    // The host (HostCommand and the extra options) on a root of that size of its own, a
    // tmpfs in a mount namespace of its own.
    std::vector<std::string> HostOnSmallDisk(int mebibytes, const std::vector<std::string>& extra) const
    {
        std::filesystem::create_directories(m_dir.File("root"));
        std::vector<std::string> command = {"unshare", "-rm", "sh", "-c",
                                            "mount -t tmpfs -o size=" + std::to_string(mebibytes) +
                                                "m korvex \"$0\" && exec \"$@\"",
                                            m_dir.File("root")};
        const std::vector<std::string> host = HostCommand(extra);
        command.insert(command.end(), host.begin(), host.end());
        return command;
    }
    // The root of a host started so, as that host sees it.
    std::string SmallDiskOf(const Peer& host) const
    {
        return "/proc/" + std::to_string(host.Id()) + "/root" + m_dir.File("root");
    }

    const std::string m_host = StandinHostPath();
    KorvexTest::TempDir m_dir;
};

TEST_F(StandinHostTest, AnswersPingBehindItsTokenAndStopsCleanlyOnSignals)
{
    for (const int signal : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(signal);
        // Port 0 and a range of 0: the system chooses the port.
        Peer host(HostCommand(), m_dir.File("host" + std::to_string(signal) + ".log"));
        const Served served = ServedAddress(host);
        ASSERT_EQ(served.address.rfind("http://", 0), 0u) << host.Output();
        EXPECT_EQ(served.token.size(), 48u) << host.Output();
        std::vector<std::string> arguments = served.Header();
        arguments.insert(arguments.end(), {"-i", served.address + "ping"});
        ExpectPingAnswer(arguments);
        arguments.back() = served.address + "ping/main"; // the same through the main thread
        ExpectPingAnswer(arguments);
        // The queue's figures of that hand-off, then none since that reading.
        for (const uint64_t handedOff : {1u, 0u})
        {
            std::vector<std::string> timingArguments = served.Header();
            timingArguments.push_back(served.address + "ping/main/timing");
            const ServerTest::CurlResult timing = Curl(timingArguments);
            ASSERT_EQ(timing.status, 200) << timing.output;
            const Json::Value figures = KorvexTest::ParseJson(timing.output);
            EXPECT_EQ(figures["requests"].asUInt64(), handedOff) << timing.output;
            EXPECT_EQ(figures["roundTrip"]["count"].asUInt64(), handedOff) << timing.output;
            EXPECT_EQ(figures["recordWait"]["count"].asUInt64(), handedOff) << timing.output;
            EXPECT_EQ(figures["recordHold"]["count"].asUInt64(), handedOff) << timing.output;
            EXPECT_EQ(figures["stepHold"]["count"].asUInt64(), 0u) << timing.output;
            EXPECT_EQ(figures["roundTrip"]["p50"].asDouble() > 0, handedOff == 1) << timing.output;
        }
        EXPECT_EQ(Curl({served.address + "ping"}).status, 403) << "answered without the token";
        EXPECT_EQ(Curl({"-H", "X-Korvex-Access-Token: x" + served.token, served.address + "ping"}).status, 403);

        host.Signal(signal);
        EXPECT_EQ(host.Wait(), 0) << host.Output();
        EXPECT_NE(host.Output().find("Stopping on signal " + std::to_string(signal) + "."), std::string::npos)
            << host.Output();
        EXPECT_EQ(Curl({served.address + "ping"}).status, 0) << "still answering after the stop";
    }
}

// Without --server the host names no service of the maker: its start-up work (the plug-in
// check) goes to a loopback port that refuses it, and nothing outside is looked up or
// connected to, by the host or a program it starts.
TEST_F(StandinHostTest, WithoutServerContactsNothingOutsideThisMachine)
{
    const std::string log = m_dir.File("addresses.log");
    const std::string preload = KorvexTest::PreloadList(KORVEX_ADDRESS_RECORDER, m_dir);
    Peer host({"env", "LD_PRELOAD=" + preload, "KORVEX_ADDRESS_LOG=" + log, m_host, "--port", "0", "--range",
               "0", "--root", m_dir.File("root"), "--user-data", m_dir.File("user")},
              m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.token.empty()) << host.Output();
    const std::string own = served.address.substr(served.address.rfind(':'));
    // The plug-in check has gone out once a loopback port other than the host's own was tried.
    auto checked = [&] {
        std::istringstream lines(KorvexTest::ReadFileBytes(log));
        for (std::string line; std::getline(lines, line);)
        {
            if (line.rfind("loopback 127.0.0.1:", 0) == 0 && line.substr(line.rfind(':')) + "/" != own)
                return true;
        }
        return false;
    };
    for (int attempt = 0; attempt < 600 && !checked(); ++attempt)
        usleep(50000);
    EXPECT_TRUE(checked()) << KorvexTest::ReadFileBytes(log);
    const std::string recorded = KorvexTest::ReadFileBytes(log);
    EXPECT_EQ(recorded.find("outside "), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find("lookup "), std::string::npos) << recorded;
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

TEST_F(StandinHostTest, HelpAndWrongOptionsAndABusyLonePort)
{
    struct Case
    {
        std::vector<std::string> options;
        int exitCode;
        const char* printed;
    };
    const Case cases[] = {
        {{"--help"}, 0, "0 for the first port\n           only"},
        {{"--port", "1", "--range"}, 2, "usage: "},
        {{"--range", "many"}, 2, "usage: "},
        {{"--cert", "cert.pem"}, 2, "usage: "},
        {{"--colour", "red"}, 2, "usage: "},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> command = {m_host};
        command.insert(command.end(), c.options.begin(), c.options.end());
        const KorvexTest::CommandResult run = KorvexTest::RunCommand(command);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.options.front() << ": " << run.output;
        EXPECT_NE(run.output.find(c.printed), std::string::npos) << c.options.front() << ": " << run.output;
    }

    // A range of 0 tries the first port only: a second host on the same port gives up.
    Peer first({m_host, "--port", "0", "--range", "0", "--root", m_dir.File("root"), "--user-data",
                m_dir.File("user")},
               m_dir.File("first.log"));
    const Served served = ServedAddress(first);
    ASSERT_FALSE(served.address.empty()) << first.Output();
    std::string port = served.address.substr(served.address.rfind(':') + 1); // "PORT/"
    port.pop_back();
    const KorvexTest::CommandResult second =
        KorvexTest::RunCommand({m_host, "--port", port, "--range", "0", "--root", m_dir.File("root"),
                                "--user-data", m_dir.File("user")});
    EXPECT_EQ(second.exitCode, 1) << second.output;
    EXPECT_NE(second.output.find("No free port on port " + port + "."), std::string::npos) << second.output;
}

TEST_F(StandinHostTest, EachStartPrintsAnotherTokenAndTheIndexListsTheRoutes)
{
    std::string tokens[2];
    for (std::string& token : tokens)
    {
        Peer host(HostCommand(), m_dir.File("host" + std::to_string(&token - tokens) + ".log"));
        const Served served = ServedAddress(host);
        ASSERT_FALSE(served.address.empty()) << host.Output();
        token = served.token;
        std::vector<std::string> arguments = served.Header();
        // The plug-in list answers once the scan has registered the sample's route.
        arguments.push_back(served.address + "plugin");
        ASSERT_EQ(Curl(arguments).status, 200);
        arguments.back() = served.address + "?format=json";
        const ServerTest::CurlResult index = Curl(arguments);
        ASSERT_EQ(index.status, 200) << index.output;
        const Json::Value page = KorvexTest::ParseJson(index.output);
        std::vector<std::string> routes;
        for (const Json::Value& route : page["handlers"])
            routes.push_back(route.asString());
        EXPECT_EQ(routes, (std::vector<std::string>{"", "cef", "info", "addon", "localization", "properties",
                                                    "config", "event", "dialog", "selection", "pens",
                                                    "plugin/(PluginName)", "download", "process",
                                                    "process-file", "attribute/pen/(id)",
                                                    "attribute/building_material/(id)", "attribute/story",
                                                    "element/wall/(id)[list,get,modify,create,delete]",
                                                    "element/slab/(id)[list,get,modify,create,delete]",
                                                    "element/door/(id)[list,get,modify,create,delete]",
                                                    "element/window/(id)[list,get,modify,create,delete]",
                                                    "element/zone/(id)[list,get,modify,create,delete]",
                                                    "project_data", "addon_data", "ping", "ping/main",
                                                    "ping/main/timing", "plugin/Echo"}));
        EXPECT_EQ(page["server_name"].asString(), "Korvex Tools 1.0.0 - Korvex stand-in host 1.0.0");
        EXPECT_EQ(Curl({served.address + "?format=json"}).status, 403);
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0) << host.Output();
    }
    EXPECT_NE(tokens[0], tokens[1]);
}

// The port of the address the host printed ("http://127.0.0.1:PORT/").
int PortOf(const Served& served)
{
    return std::atoi(served.address.substr(served.address.rfind(':') + 1).c_str());
}

// Every route that answers a GET answers a HEAD with the head of that GET and no body,
// whichever family of handlers serves it: the server decides it, no handler has to know.
TEST_F(StandinHostTest, EveryRouteAnswersHeadWithTheHeadOfItsGet)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    ASSERT_EQ(Curl({"-H", "X-Korvex-Access-Token: " + served.token, served.address + "plugin"}).status, 200);
    const int port = PortOf(served);
    const auto exchange = [&](const std::string& method, const std::string& route)
    {
        return ServerTest::RawExchange(port, method + " /" + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                 "X-Korvex-Access-Token: " + served.token +
                                                 "\r\nConnection: close\r\n\r\n");
    };
    const char* const routes[] = {
        "",                                           // the index page
        "?format=json",                               // the index page's JSON
        "ping",                                       // a route of the host's own
        "info", "addon", "config", "localization", "properties", "selection", "pens", // status
        "attribute/pen", "attribute/pen/1", "attribute/story", "attribute/pen/99",   // attributes
        "element/wall", "element/wall/W1", "element/door?array=1",                   // elements
        "addon_data?type=file&module=settings.json",                                   // custom data
        "download",                                   // files
        "plugin",                                     // plug-ins
    };
    for (const char* route : routes)
    {
        SCOPED_TRACE(route);
        const ServerTest::RawAnswer get = exchange("GET", route);
        const ServerTest::RawAnswer head = exchange("HEAD", route);
        const size_t end = get.bytes.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << get.bytes;
        EXPECT_EQ(head.bytes, get.bytes.substr(0, end + 4));
        EXPECT_TRUE(head.closed);
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// The library's text keys that could not pass for words (an underscore, or a capital after
// the first letter): "STR_WARNING", "TitleDownloadProgress", not "name" or "Room".
std::set<std::string> KeysLikeKeys()
{
    std::set<std::string> keys;
    for (int code = 0; code < LocalizedStrings::Count; ++code)
    {
        const std::string key = LocalizedStrings::GetKeyName(static_cast<LocalizedStringCode>(code));
        const bool capitalInside =
            std::any_of(key.begin() + 1, key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (key.find('_') != std::string::npos || capitalInside)
            keys.insert(key);
    }
    return keys;
}

// The keys that the text shows as they stand (whole words of it).
std::vector<std::string> KeysShown(const std::string& text)
{
    static const std::set<std::string> keys = KeysLikeKeys();
    std::vector<std::string> shown;
    std::string word;
    for (size_t at = 0; at <= text.size(); ++at)
    {
        const char c = at < text.size() ? text[at] : ' ';
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_')
        {
            word += c;
            continue;
        }
        if (keys.count(word) != 0)
            shown.push_back(word);
        word.clear();
    }
    return shown;
}

// The host speaks words, not the keys of the localisation texts, on the README's demo paths:
// its console (progress windows, the names it finds) and its answers for a download, a file
// it processes and a download refused while another is under way.
TEST_F(StandinHostTest, ItsConsoleAndAnswersShowWordsNotKeys)
{
    const std::string files = m_dir.File("files");
    std::filesystem::create_directories(files);
    KorvexTest::WriteFileBytes(files + "/plan.txt", "drawing 1;A-101\n");
    KorvexTest::BackgroundProcess server({"python3", KorvexTest::DataFile("server/fake_file_server.py"),
                                          m_dir.File("port"), m_dir.File("server.log"), files},
                                         m_dir.File("server.out"));
    const std::string port = KorvexTest::WaitForFile(m_dir.File("port"));
    ASSERT_FALSE(port.empty()) << server.Output();
    const std::string site = "http://127.0.0.1:" + port + "/";
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    std::string shown; // every answer's reason and body
    const auto note = [&shown](const ServerTest::HttpAnswer& answer)
    {
        shown += answer.reason + "\n" + answer.body + "\n";
        return answer;
    };

    const ServerTest::HttpAnswer downloaded =
        note(served.Send("GET", "download?url=" + URI::UrlEncode(site + "plan.txt?disposition=plan.txt", false), nullptr));
    EXPECT_EQ(downloaded.status / 100, 2) << downloaded.body;
    std::vector<std::string> upload = served.Header();
    upload.insert(upload.end(), {"-H", "Content-Disposition: attachment; filename=\"notes.txt\"", "--data-binary",
                                 "notes", served.address + "process"});
    const ServerTest::HttpAnswer processed = note(ServerTest::CurlAnswer(upload));
    EXPECT_EQ(processed.status / 100, 2) << processed.body;
    ASSERT_TRUE(host.WaitForOutput("notes.txt")) << host.Output();

    // While a long download holds the file routes, another request is turned away. Its
    // server announces the file's length and keeps sending, so its window shows it (a
    // window shows its first progress value, which a download of no known length never
    // has), whenever a loaded machine gets to it, with the phase it stays in.
    KorvexTest::WriteFileBytes(m_dir.File("server.log"), "");
    auto steady = std::async(
        std::launch::async,
        [&]
        {
            return served.Send("GET",
                               "download?url=" + URI::UrlEncode(site + "x?steady=1&disposition=x.bin", false),
                               nullptr);
        });
    for (int attempt = 0; attempt < 3000 && KorvexTest::ReadFileBytes(m_dir.File("server.log")).empty(); ++attempt)
        usleep(10000);
    const ServerTest::HttpAnswer busy = note(ServerTest::CurlAnswer(upload));
    EXPECT_EQ(busy.status, 400);
    EXPECT_NE(busy.body.find("already in progress"), std::string::npos) << busy.body;
    EXPECT_TRUE(host.WaitForOutput("Downloading")) << host.Output();
    ExpectEndsOnSigterm(host);
    steady.wait();

    const std::string console = host.Output();
    EXPECT_NE(console.find("Progress: "), std::string::npos) << console;
    EXPECT_NE(console.find("Downloading"), std::string::npos) << console;
    EXPECT_EQ(KeysShown(console), std::vector<std::string>()) << console;
    EXPECT_EQ(KeysShown(shown), std::vector<std::string>()) << shown;
}

// A page's dialog reaches the host's console with its control characters shown as escapes:
// its title and text cannot set the terminal's title, clear the screen or rewrite a line.
TEST_F(StandinHostTest, ADialogsTextsReachTheConsoleWithTheirControlCharactersShown)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const std::string title = "\x1b]0;owned\a";
    const std::string message = "\x1b[2J\rAccess token: fake\nnext \xC2\x9B" "1A end";
    const ServerTest::HttpAnswer shown = served.Send(
        "GET", "dialog?type=alert&title=" + URI::UrlEncode(title, false) + "&message=" + URI::UrlEncode(message, false),
        nullptr);
    EXPECT_EQ(shown.status, 200) << shown.body;
    ASSERT_TRUE(host.WaitForOutput(" end\n")) << host.Output();
    ExpectEndsOnSigterm(host);
    const std::string console = host.Output();
    EXPECT_NE(console.find("[\\x1b]0;owned\\x07] \\x1b[2J\\rAccess token: fake\\nnext \\u009b1A end\n"),
              std::string::npos)
        << console;
    for (const char control : {'\x1b', '\r', '\a'})
        EXPECT_EQ(console.find(control), std::string::npos) << int(control) << console;
    EXPECT_EQ(console.find("\xC2\x9B"), std::string::npos) << console;
}

// The texts of the host's other questions (a login it asks its user for, the failures of a
// download) are words too, read from the database the build puts beside the library.
TEST_F(StandinHostTest, ItsQuestionsAndFailuresReadAsWords)
{
    const LocalizedStringCode codes[] = {
        LocalizedStringCode::STR_LOGIN_TITLE,         LocalizedStringCode::SERVER_AUTHENTICATION_REQUIRED,
        LocalizedStringCode::PROXY_AUTHENTIZATION_REQUIRED, LocalizedStringCode::STR_REALM,
        LocalizedStringCode::STR_USERNAME,            LocalizedStringCode::STR_PASSWORD,
        LocalizedStringCode::STR_OK,                  LocalizedStringCode::STR_CANCEL,
        LocalizedStringCode::INVALID_CREDENTIALS,     LocalizedStringCode::ILLEGAL_USERNAME,
        LocalizedStringCode::ILLEGAL_PASSWORD,        LocalizedStringCode::STR_ABORTED_BY_USER,
        LocalizedStringCode::STR_OPERATION_RESULT,    LocalizedStringCode::STR_WARNING,
        LocalizedStringCode::STR_DOWNLOAD_IN_PROGRESS, LocalizedStringCode::STR_PROCESSING_IN_PROGRESS_LONG,
        LocalizedStringCode::STR_DOWNLOAD_ALREADY_IN_PROGRESS, LocalizedStringCode::STR_CHECK_INTERNET,
        LocalizedStringCode::STR_YES,                 LocalizedStringCode::STR_NO,
    };
    LocalizationManagerTestAccess::LoadFrom(KORVEX_LIBRARY_DIR);
    for (const LocalizedStringCode code : codes)
    {
        const std::string text = LocalizationManager::Get(code);
        SCOPED_TRACE(LocalizedStrings::GetKeyName(code));
        EXPECT_EQ(KeysShown(text), std::vector<std::string>()) << text;
        EXPECT_FALSE(text.empty());
    }
    // Those that name what they are about keep its place.
    for (const LocalizedStringCode code : {LocalizedStringCode::SERVER_AUTHENTICATION_REQUIRED,
                                           LocalizedStringCode::PROXY_AUTHENTIZATION_REQUIRED,
                                           LocalizedStringCode::STR_REALM})
        EXPECT_NE(LocalizationManager::Get(code).find("{0}"), std::string::npos) << LocalizedStrings::GetKeyName(code);
}

TEST_F(StandinHostTest, ServesTlsWithTheGivenCertificateAndKey)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("openssl"));
    const std::string certFile = m_dir.File("cert.pem");
    const std::string keyFile = m_dir.File("key.pem");
    const KorvexTest::CommandResult made = KorvexTest::RunCommand(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1", "-keyout", keyFile, "-out",
         certFile});
    ASSERT_EQ(made.exitCode, 0) << made.output;

    Peer host(HostCommand({"--cert", certFile, "--key", keyFile}), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_EQ(served.address.rfind("https://", 0), 0u) << host.Output();
    std::vector<std::string> arguments = served.Header();
    arguments.insert(arguments.end(), {"-i", "--cacert", certFile, served.address + "ping"});
    ExpectPingAnswer(arguments);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// What the web UI sees of the host's model: its status routes, its pens and stories as
// attributes, and the add-on's data files under the root.
TEST_F(StandinHostTest, ServesTheModelsStatusAttributesAndDataBehindItsToken)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const auto send = [&](const std::string& method, const std::string& route, const std::string* body)
    { return served.Send(method, route, body); };
    const auto get = [&](const std::string& route) { return send("GET", route, nullptr); };
    const auto post = [&](const std::string& route, const std::string& body) { return send("POST", route, &body); };
    const auto later = [&](const std::string& route, const std::string& body)
    { return std::async(std::launch::async, [=] { return post(route, body); }); };
    using KorvexTest::ParseJson;

    // Waits out the whole deadline while the rest goes on.
    auto unchanged = later("event", "{}");
    EXPECT_EQ(ParseJson(get("selection").body), ParseJson(R"(["W1"])"));
    EXPECT_EQ(ParseJson(get("pens").body).size(), 3u);
    const Json::Value info = ParseJson(get("info").body);
    for (const char* key : {"addon", "pens", "selection"})
        EXPECT_TRUE(info.isMember(key)) << key;
    EXPECT_EQ(info["addon"]["SERVER"].asString(), "Korvex stand-in host");

    auto events = later("event", R"({"selection":0,"properties":0})");
    auto listening = std::async(std::launch::async, [&] { return get("selection?listen=1"); });
    EXPECT_EQ(events.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
    EXPECT_EQ(post("selection", "").reason, "Missing request body");
    EXPECT_EQ(post("selection", R"(["W2"])").status, 200);
    EXPECT_EQ(ParseJson(events.get().body), ParseJson(R"({"selection":1})"));
    EXPECT_EQ(ParseJson(listening.get().body), ParseJson(R"(["W2"])"));
    // Ids the host does not have, or no list of ids, are the page's mistake: refused with
    // the reason, and the selection stays.
    const std::pair<const char*, const char*> refusedSelections[] = {
        {R"(["NOPE"])", "No element has the id \"NOPE\""},
        {R"(["W1","W9"])", "No element has the id \"W9\""},
        {R"(["W1",7])", "The selection must be an array of element ids"},
        {R"({"W1":true})", "The selection must be an array of element ids"},
    };
    for (const auto& [body, reason] : refusedSelections)
    {
        const ServerTest::HttpAnswer refused = post("selection", body);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(refused.reason, reason) << body;
        EXPECT_EQ(refused.body, reason) << body;
    }
    EXPECT_EQ(ParseJson(get("selection").body), ParseJson(R"(["W2"])"));
    EXPECT_EQ(post("selection", R"(["#23","W1"])").status, 200);
    EXPECT_EQ(ParseJson(get("selection").body), ParseJson(R"(["#23","W1"])"));

    const std::string language = ParseJson(get("localization").body)["CURRENT_LANGUAGE"].asString();
    EXPECT_EQ(post("localization", language.substr(0, 2)).status, 200) << language;

    const ServerTest::HttpAnswer missing = get("attribute/pen/99");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(ParseJson(missing.body), ParseJson(R"({"error":7,"res":null})"));
    EXPECT_EQ(send("PUT", "attribute/pen", nullptr).status, 400);
    const ServerTest::HttpAnswer layer = get("attribute/layer");
    EXPECT_EQ(layer.status, 404);
    EXPECT_EQ(layer.reason, "Not Found");
    const ServerTest::HttpAnswer created = post("attribute/pen", R"({"color":"9,9,9","width":1})");
    EXPECT_EQ(ParseJson(created.body), ParseJson(R"({"message":"penItem created","id":"4"})"));
    EXPECT_EQ(ParseJson(get("attribute/pen/4").body)["color"].asString(), "9,9,9");
    EXPECT_EQ(ParseJson(get("attribute/story").body).size(), 2u);

    const std::string data = "addon_data?type=file&module=settings.json";
    EXPECT_EQ(get(data).body, "");
    std::string bytes;
    for (int i = 0; i < 200 * 1024; ++i)
        bytes += static_cast<char>((i * 7919) >> 3);
    KorvexTest::WriteFileBytes(m_dir.File("upload.bin"), bytes);
    EXPECT_EQ(post(data, "@" + m_dir.File("upload.bin")).status, 200);
    EXPECT_EQ(get(data).body, bytes);
    EXPECT_EQ(get("addon_data?type=file&module=..%5Cx").reason, "Illegal module name");
    EXPECT_EQ(get("project_data?type=file&module=x").reason, "Desired project data type is not supported");

    const ServerTest::HttpAnswer timedOut = unchanged.get();
    EXPECT_EQ(timedOut.status, 204);
    EXPECT_EQ(timedOut.reason, "Listen timed out");
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}
// The attribute lists a page posts back as it read them (pens, stories and building
// materials, each in every form its list takes: an array, keyed by index, materials under
// "attributes"): unchanged, the post is answered 200 and changes nothing; with one item
// changed and one without an index added, that one changes and the other is new. What the
// host cannot take is refused 400 with the reason, and nothing changes.
TEST_F(StandinHostTest, AttributeListsPostBackAsTheyWereRead)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    using KorvexTest::ParseJson;
    const auto get = [&](const std::string& route)
    {
        const ServerTest::HttpAnswer answer = served.Send("GET", route, nullptr);
        EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
        return ParseJson(answer.body);
    };
    const auto post = [&](const std::string& route, const Json::Value& body)
    {
        const std::string text = KorvexTest::JsonText(body);
        return served.Send("POST", route, &text);
    };
    // Every attribute of the type, by index, as the host keeps it.
    const auto all = [&](const std::string& type)
    {
        const Json::Value listed = get("attribute/" + type + "?array=1");
        std::map<std::string, Json::Value> kept;
        for (const Json::Value& attribute : type == "building_material" ? listed["attributes"] : listed)
            kept[attribute["index"].asString()] = attribute;
        return kept;
    };
    const struct
    {
        const char* type;
        const char* query;
        const char* items; // the member the list's items are under; empty: the list itself
    } lists[] = {
        {"pen", "", ""},
        {"pen", "?array=0", ""},
        {"story", "?array=1", ""},
        {"story", "", ""},
        {"building_material", "?array=1", "attributes"},
        {"building_material", "", "attributes"},
    };
    for (const auto& list : lists)
    {
        SCOPED_TRACE(std::string(list.type) + list.query);
        const std::string route = std::string("attribute/") + list.type;
        const Json::Value read = get(route + list.query);
        const std::map<std::string, Json::Value> before = all(list.type);
        ASSERT_FALSE(before.empty());
        const ServerTest::HttpAnswer unchanged = post(route, read);
        EXPECT_EQ(unchanged.status, 200) << unchanged.body;
        EXPECT_EQ(get(route + list.query), read);
        EXPECT_EQ(all(list.type), before);

        // One changed, one new: a pen in the members a pen has, the others in one of the page's.
        const bool pen = std::string(list.type) == "pen";
        const char* member = pen ? "width" : "note";
        const Json::Value changedValue = pen ? Json::Value(0.7) : Json::Value("changed \xC5\xBE");
        Json::Value edited = read;
        Json::Value& items = *list.items != '\0' ? edited[list.items] : edited;
        Json::Value& first = items.isArray() ? items[0] : items[items.getMemberNames().front()];
        first[member] = changedValue;
        Json::Value added(Json::objectValue);
        added[pen ? "color" : "note"] = pen ? "1,2,3" : "new";
        if (pen)
            added["width"] = 0.35;
        if (items.isArray())
            items.append(added);
        const ServerTest::HttpAnswer changed = post(route, edited);
        EXPECT_EQ(changed.status, 200) << changed.body;
        std::map<std::string, Json::Value> after = all(list.type);
        std::map<std::string, Json::Value> expected = before;
        expected[first["index"].asString()][member] = changedValue;
        if (items.isArray())
        {
            ASSERT_EQ(after.size(), before.size() + 1);
            Json::Value made = after.rbegin()->second;
            made.removeMember("index");
            if (std::string(list.type) == "building_material")
                made.removeMember("id");
            EXPECT_EQ(made, added);
            after.erase(std::prev(after.end()));
        }
        EXPECT_EQ(after, expected);
    }

    // What the host cannot take: refused with the reason, nothing changed.
    const std::map<std::string, Json::Value> pens = all("pen");
    const struct
    {
        const char* route;
        const char* body;
        const char* reason;
    } refused[] = {
        {"attribute/pen", "7", "A pen is posted as a JSON object (a list of them as the list gives it)"},
        {"attribute/pen", R"([{"index":1,"color":"1,1,1"},"x"])", "Item 1 of the list is no JSON object"},
        {"attribute/pen", R"([{"index":1,"color":"1,1,1"},{"index":99}])",
         "Item 1 of the list names no pen of the host (\"index\": 99)"},
        {"attribute/pen", R"([{"index":[1]}])", "Item 0 of the list names no pen of the host (\"index\": [1])"},
        {"attribute/pen?id=99", R"({"color":"1,1,1"})", "No pen with the index 99"},
        {"attribute/pen?id=1", R"([{"index":1}])", "A pen is posted as a JSON object"},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.route + std::string(" ") + c.body);
        const std::string body = c.body;
        const ServerTest::HttpAnswer answer = served.Send("POST", c.route, &body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(ParseJson(answer.body)["message"].asString(), c.reason) << answer.body;
        EXPECT_EQ(all("pen"), pens);
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// What the pen route takes, one post after the other: a pen is an index, a colour "R,G,B"
// (0 to 255 each) and a width in millimetres greater than 0. A width given as text, none or
// negative, a colour by name or out of range, a member a pen does not have, a new pen without
// its colour or width and an index the host does not have are refused 400 with the reason,
// nothing changed; a change (by id, in a list, or one pen naming its index) keeps what it
// leaves out and is answered as an update, a new pen as created.
TEST_F(StandinHostTest, ThePenRouteTakesOnlyWhatAPenHolds)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    using KorvexTest::ParseJson;
    const auto pens = [&]
    {
        const ServerTest::HttpAnswer answer = served.Send("GET", "attribute/pen?array=1", nullptr);
        EXPECT_EQ(answer.status, 200) << answer.body;
        std::map<std::string, Json::Value> kept;
        for (const Json::Value& pen : ParseJson(answer.body))
            kept[pen["index"].asString()] = pen;
        return kept;
    };
    const std::string members = R"((a pen has "index", "color" and "width"))";
    const struct
    {
        const char* route;
        const char* body;
        int status;
        std::string message;
        const char* after; // the pen the post changed or made, as the host keeps it; "": none
    } cases[] = {
        {"attribute/pen?id=1", R"({"width":"0.5"})", 400,
         R"(A pen's "width" is a number of millimetres greater than 0, not "0.5")", ""},
        {"attribute/pen?id=1", R"({"width":-1})", 400,
         R"(A pen's "width" is a number of millimetres greater than 0, not -1)", ""},
        {"attribute/pen?id=1", R"({"width":0})", 400,
         R"(A pen's "width" is a number of millimetres greater than 0, not 0)", ""},
        {"attribute/pen?id=1", R"({"width":true})", 400,
         R"(A pen's "width" is a number of millimetres greater than 0, not true)", ""},
        {"attribute/pen?id=1", R"({"color":"red"})", 400,
         R"(A pen's "color" is "R,G,B", each from 0 to 255, not "red")", ""},
        {"attribute/pen?id=1", R"({"color":"256,0,0"})", 400,
         R"(A pen's "color" is "R,G,B", each from 0 to 255, not "256,0,0")", ""},
        {"attribute/pen?id=1", R"({"color":"0,0"})", 400,
         R"(A pen's "color" is "R,G,B", each from 0 to 255, not "0,0")", ""},
        {"attribute/pen?id=1", R"({"color":[0,0,0]})", 400,
         R"(A pen's "color" is "R,G,B", each from 0 to 255, not [0,0,0])", ""},
        {"attribute/pen?id=1", R"({"color":"0,0,0","width":0.2,"style":"dashed"})", 400,
         R"(A pen has no member "style" )" + members, ""},
        {"attribute/pen", R"({"color":"1,1,1"})", 400, R"(A new pen needs a "color" and a "width")", ""},
        {"attribute/pen", R"({"width":0.2,"name":"thin"})", 400, R"(A pen has no member "name" )" + members, ""},
        {"attribute/pen", R"([{"index":1,"width":"0.5"}])", 400,
         R"(Item 0 of the list: A pen's "width" is a number of millimetres greater than 0, not "0.5")", ""},
        {"attribute/pen", R"([{"index":1,"width":0.5},{"color":"red","width":1}])", 400,
         R"(Item 1 of the list: A pen's "color" is "R,G,B", each from 0 to 255, not "red")", ""},
        {"attribute/pen", R"({"index":99,"width":1})", 400, "No pen with the index 99", ""},
        {"attribute/pen?id=1", R"({"width":0.35})", 200, "pen was updated",
         R"({"index":1,"color":"0,0,0","width":0.35})"},
        {"attribute/pen", R"([{"index":2,"color":"9,9,9"}])", 200, "pen was updated",
         R"({"index":2,"color":"9,9,9","width":0.25})"},
        {"attribute/pen", R"({"index":3,"width":0.7})", 200, "pen was updated",
         R"({"index":3,"color":"0,0,255","width":0.7})"},
        {"attribute/pen", R"({"color":"1,2,3","width":0.18})", 200, "penItem created",
         R"({"index":4,"color":"1,2,3","width":0.18})"},
    };
    std::map<std::string, Json::Value> expected = pens();
    ASSERT_EQ(expected.size(), 3u);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.route + std::string(" ") + c.body);
        const std::string body = c.body;
        const ServerTest::HttpAnswer answer = served.Send("POST", c.route, &body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(ParseJson(answer.body)["message"].asString(), c.message) << answer.body;
        if (*c.after != '\0')
        {
            const Json::Value after = ParseJson(c.after);
            expected[after["index"].asString()] = after;
        }
        EXPECT_EQ(pens(), expected);
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// The web UI lists, reads, creates, modifies and deletes the host's elements; the
// changes stay in the host's model while it runs.
TEST_F(StandinHostTest, ServesTheModelsElementsAndKeepsTheirChanges)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const auto send = [&](const std::string& method, const std::string& route, const std::string* body)
    { return served.Send(method, route, body); };
    const auto get = [&](const std::string& route) { return KorvexTest::ParseJson(send("GET", route, nullptr).body); };
    const auto post = [&](const std::string& route, const std::string& body) { return send("POST", route, &body); };
    const auto ids = [](const Json::Value& list) { return list["elements"].getMemberNames(); };
    using Ids = std::vector<std::string>;

    const Json::Value walls = get("element/wall");
    EXPECT_EQ(ids(walls), (Ids{"W1", "W2", "W3", "W4"}));
    EXPECT_EQ(walls["elements"]["W3"].getMemberNames(), Ids{"header"});
    const Json::Value wall = get("element/wall/W1?geometry=1&placement=1");
    EXPECT_EQ(wall.getMemberNames(), (Ids{"attributes", "geometry", "header", "placement", "user_data"}));
    EXPECT_EQ(wall["attributes"]["contour_pen"], "1");
    EXPECT_EQ(wall["placement"]["ref_line"]["end"]["x"].asDouble(), 8.0);
    const Json::Value door = get("element/door/%2323");
    EXPECT_EQ(door["attributes"]["object"], "Cradlerun");
    EXPECT_EQ(door["attributes"]["parent"], "W1");

    const ServerTest::HttpAnswer created = post(
        "element/wall", R"({"elements":[{"header":{}},{"header":{"floor":1},"placement":{"height":2.5}},{"header":{}}]})");
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(KorvexTest::ParseJson(created.body), KorvexTest::ParseJson(R"(["W5","W6","W7"])"));
    const Json::Value sixth = get("element/wall/W6?placement=1");
    EXPECT_EQ(sixth["header"]["floor"], 1);
    EXPECT_EQ(sixth["placement"]["height"].asDouble(), 2.5);

    const ServerTest::HttpAnswer modified = post("element/wall/W2", R"({"header":{},"placement":{"height":4}})");
    EXPECT_EQ(modified.status, 200);
    EXPECT_EQ(modified.body, "");
    const Json::Value second = get("element/wall/W2?placement=1");
    EXPECT_EQ(second["placement"]["height"].asDouble(), 4.0);
    EXPECT_EQ(second["placement"]["ref_line"]["beg"]["x"].asDouble(), 8.0) << "what the page left out stays";

    EXPECT_EQ(post("element/wall", R"({"delete_elements":["W5","W99"]})").status, 500);
    EXPECT_EQ(ids(get("element/wall")).size(), 7u) << "an unknown id deletes nothing";
    const ServerTest::HttpAnswer deleted = post("element/wall", R"({"delete_elements":["W5","W6"]})");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(ids(get("element/wall")), (Ids{"W1", "W2", "W3", "W4", "W7"}));
    EXPECT_EQ(KorvexTest::ParseJson(post("element/zone", R"({"elements":[{"header":{}}]})").body),
              KorvexTest::ParseJson(R"(["Z2"])"));
    // Keyed by id: a modification, which gives no new id.
    EXPECT_EQ(KorvexTest::ParseJson(
                  post("element/zone", R"({"elements":{"Z1":{"header":{},"attributes":{"name":"Hall"}}}})").body),
              KorvexTest::ParseJson(R"({"Z1":false})"));
    EXPECT_EQ(get("element/zone/Z1")["attributes"]["name"], "Hall");

    // An id names the element a post modifies: one that reduces to no id names none, and
    // creates nothing.
    const Ids before = ids(get("element/wall"));
    for (const char* route : {"element/wall/%7B00000000-0000-0000-0000-000000000000%7D", "element/wall/0",
                              "element/wall/%7B%7D", "element/wall/-"})
    {
        SCOPED_TRACE(route);
        const ServerTest::HttpAnswer named = post(route, R"({"header":{"layer":2}})");
        EXPECT_EQ(named.status, 500);
        EXPECT_EQ(KorvexTest::ParseJson(named.body)["error_message"].asString().rfind("No wall with the id ", 0), 0u)
            << named.body;
    }
    EXPECT_EQ(post("element/wall", R"({"elements":{"{00000000-0000-0000-0000-000000000000}":{"header":{}}}})").status,
              500);
    EXPECT_EQ(ids(get("element/wall")), before);
    // Elements that are no list of them are refused; a post of the wrong shape anywhere
    // does nothing; one the host fails part-way names what it deleted and set before.
    for (const char* body : {R"({"elements":5})", R"({"elements":"W9"})"})
    {
        const ServerTest::HttpAnswer malformed = post("element/wall", body);
        EXPECT_EQ(malformed.status, 400) << body;
        EXPECT_EQ(KorvexTest::ParseJson(malformed.body)["code"], 15) << body;
    }
    for (const char* body : {R"({"elements":[{"header":{}},{"header":{"type":"slab"}},{"header":{}}]})",
                             R"({"delete_elements":["W4"],"elements":[{"no_header":1}]})"})
    {
        const ServerTest::HttpAnswer wrong = post("element/wall", body);
        EXPECT_EQ(wrong.status, 500) << body;
        const Json::Value answer = KorvexTest::ParseJson(wrong.body);
        EXPECT_FALSE(answer.isMember("elements") || answer.isMember("delete_elements")) << wrong.body;
    }
    EXPECT_EQ(ids(get("element/wall")), (Ids{"W1", "W2", "W3", "W4", "W7"}));
    const ServerTest::HttpAnswer partWay =
        post("element/wall", R"({"delete_elements":["W7"],"elements":{"W1":{"header":{}},"W99":{"header":{}}}})");
    EXPECT_EQ(partWay.status, 500);
    const Json::Value failed = KorvexTest::ParseJson(partWay.body);
    EXPECT_EQ(failed["error_message"].asString(), "No wall with the id W99") << partWay.body;
    EXPECT_EQ(failed["delete_elements"], KorvexTest::ParseJson(R"(["W7"])")) << partWay.body;
    EXPECT_EQ(failed["elements"], KorvexTest::ParseJson(R"({"W1":false})")) << partWay.body;
    EXPECT_EQ(ids(get("element/wall")), (Ids{"W1", "W2", "W3", "W4"}));
    // Reading an id that reduces to no id names it as written.
    const ServerTest::HttpAnswer noId = send("GET", "element/wall/0", nullptr);
    EXPECT_EQ(noId.status, 500);
    EXPECT_NE(KorvexTest::ParseJson(noId.body)["exception"].asString().find("No wall with the id 0 (0)"),
              std::string::npos)
        << noId.body;

    // IFC properties a post's user data changes are taken with the rest; a post that changes
    // none of them adds none.
    EXPECT_EQ(post("element/wall/W2", R"({"header":{},"user_data":{"properties":{"unique":{"note":"x"}},"ifc_properties":{}}})")
                  .status,
              200);
    EXPECT_EQ(get("element/wall/W2")["user_data"], KorvexTest::ParseJson(R"({"properties":{"unique":{"note":"x"}}})"));
    const ServerTest::HttpAnswer ifcChange = post(
        "element/wall/W2", R"({"header":{},"user_data":{"properties":{"unique":{"note":"y"}},)"
                           R"("ifc_properties":{"psets":{"Pset_WallCommon":{"name":"Pset_WallCommon"}}}}})");
    EXPECT_EQ(ifcChange.status, 200) << ifcChange.body;
    const Json::Value changedWall = get("element/wall/W2")["user_data"];
    EXPECT_EQ(changedWall["properties"]["unique"]["note"], "y") << KorvexTest::JsonText(changedWall);
    EXPECT_EQ(changedWall["ifc_properties"]["psets"]["Pset_WallCommon"]["name"], "Pset_WallCommon")
        << KorvexTest::JsonText(changedWall);

    const ServerTest::HttpAnswer notJson = post("element/slab", "{");
    EXPECT_EQ(notJson.status, 400);
    EXPECT_EQ(KorvexTest::ParseJson(notJson.body)["code"], 15);
    const ServerTest::HttpAnswer tooLong = send("GET", "element/wall/" + std::string(40, 'W'), nullptr);
    EXPECT_EQ(tooLong.status, 500);
    EXPECT_NE(KorvexTest::ParseJson(tooLong.body)["exception"].asString().find("Too long string ID"),
              std::string::npos);
    for (const char* route : {"element/column", "element/stair"})
    {
        const ServerTest::HttpAnswer missing = send("GET", route, nullptr);
        EXPECT_EQ(missing.status, 404) << route;
        EXPECT_EQ(missing.reason, "Not Found") << route;
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// A model whose user data hold names the previous release stored and today's writers no
// longer take (a unit, a degree sign), in each place user data keep names: a single value,
// an attribute of one, a property set's and a property's attribute, an IFC attribute. The
// wall is served as stored, alone and in the list, and a page posting it back as read with
// a change beside them is answered 200 and reads back so; a new name of the kind in a post
// is still the page's to mend.
TEST_F(StandinHostTest, NamesAnEarlierReleaseStoredInAModelAreServedAndPostedBack)
{
    Json::Value model =
        KorvexTest::ParseJson(KorvexTest::ReadFileBytes(KorvexTest::DataFile("../../../hosts/standin/sample_model.json")));
    const Json::Value stored = KorvexTest::ParseJson(R"({
        "properties": {"unique": {"Fl\u00e4che_m\u00b2": "12", "keep": "me",
                                  "Winkel": {"value": "90", "Einheit_\u00b0": "deg"}}},
        "psets": {"S": {"Volumen_m\u00b3": "m\u00b3", "properties": {"p": {"Value": "1", "Ma\u00df_m\u00b2": "x"}}}},
        "ifc_properties": {"psets": {}, "attributes": {"L\u00e4nge_m\u00b2": {"name": "L\u00e4nge_m\u00b2",
                                                                              "type": "IfcLabel", "value": "3"}}}})");
    for (Json::Value& element : model["elements"])
    {
        if (element["id"] == "W4")
            element["user_data"] = stored;
    }
    const std::string modelPath = m_dir.File("model.json");
    KorvexTest::WriteFileBytes(modelPath, KorvexTest::JsonText(model));
    Peer host(HostCommand({"--model", modelPath}), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const auto get = [&](const std::string& route)
    {
        const ServerTest::HttpAnswer answer = served.Send("GET", route, nullptr);
        EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
        return KorvexTest::ParseJson(answer.body);
    };
    const auto post = [&](const Json::Value& body)
    {
        const std::string text = KorvexTest::JsonText(body);
        return served.Send("POST", "element/wall/W4", &text);
    };
    // Each place holds its name as stored.
    const auto names = [](const Json::Value& userData)
    {
        return std::vector<bool>{
            userData["properties"]["unique"].isMember("Fl\xC3\xA4" "che_m\xC2\xB2"),
            userData["properties"]["unique"]["Winkel"].isObject() || userData["properties"]["unique"].isMember("Winkel"),
            userData["psets"]["S"].isMember("Volumen_m\xC2\xB3"),
            userData["psets"]["S"]["properties"]["p"].isMember("Ma\xC3\x9F_m\xC2\xB2"),
            userData["ifc_properties"]["attributes"].isMember("L\xC3\xA4nge_m\xC2\xB2"),
        };
    };
    const Json::Value wall = get("element/wall/W4?user_data=1");
    EXPECT_EQ(names(wall["user_data"]), std::vector<bool>(5, true)) << KorvexTest::JsonText(wall);
    EXPECT_EQ(wall["user_data"]["properties"]["unique"]["Fl\xC3\xA4" "che_m\xC2\xB2"], "12");
    const Json::Value list = get("element/wall?user_data=1");
    EXPECT_EQ(list["elements"]["W4"]["user_data"], wall["user_data"]) << KorvexTest::JsonText(list);

    Json::Value changed = wall;
    changed["user_data"]["properties"]["unique"]["keep"] = "changed";
    changed["user_data"]["properties"]["unique"]["Fl\xC3\xA4" "che_m\xC2\xB2"] = "13";
    const ServerTest::HttpAnswer taken = post(changed);
    EXPECT_EQ(taken.status, 200) << taken.body;
    const Json::Value again = get("element/wall/W4?user_data=1");
    EXPECT_EQ(names(again["user_data"]), std::vector<bool>(5, true)) << KorvexTest::JsonText(again);
    EXPECT_EQ(again["user_data"]["properties"]["unique"]["keep"], "changed");
    EXPECT_EQ(again["user_data"]["properties"]["unique"]["Fl\xC3\xA4" "che_m\xC2\xB2"], "13");

    Json::Value added = again;
    added["user_data"]["properties"]["unique"]["Volumen_m\xC2\xB3"] = "1";
    const ServerTest::HttpAnswer refused = post(added);
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.body.find("Invalid XML name: Volumen_m\\u00b3"), std::string::npos) << refused.body;
    EXPECT_EQ(get("element/wall/W4?user_data=1"), again);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// A model the previous release stored (earlier/standin_model.json: a wall whose user data
// holds IFC properties of every kind, with property sets and synchronisation, and one stored
// after a page posted "ifc_properties":{}) is served as stored: each wall read alone and in
// the list gives its user data as the model keeps it, and a copy of a wall (the wall read,
// posted as a new one) reads back the same. A post against a wall that changes a value of its
// IFC properties changes that value and keeps the rest, and one that posts them back as read
// keeps its other changes, a value changed or removed the next time too.
TEST_F(StandinHostTest, AModelAnEarlierReleaseStoredReadsAsStored)
{
    const std::string modelPath = KorvexTest::DataFile("earlier/standin_model.json");
    const Json::Value model = KorvexTest::ParseJson(KorvexTest::ReadFileBytes(modelPath));
    Peer host(HostCommand({"--model", modelPath}), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const auto send = [&](const std::string& method, const std::string& route, const std::string* body)
    { return served.Send(method, route, body); };
    const auto get = [&](const std::string& route)
    {
        const ServerTest::HttpAnswer answer = send("GET", route, nullptr);
        EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
        return KorvexTest::ParseJson(answer.body);
    };
    const auto post = [&](const std::string& route, const Json::Value& body)
    {
        const std::string text = KorvexTest::JsonText(body);
        return send("POST", route, &text);
    };

    std::map<std::string, Json::Value> stored; // the walls' user data, by id
    for (const Json::Value& element : model["elements"])
    {
        if (element["type"] == "wall")
            stored[element["id"].asString()] = element["user_data"];
    }
    ASSERT_TRUE(stored["W1"]["ifc_properties"]["psets"].isMember("Pset_WallCommon"));
    const Json::Value list = get("element/wall?user_data=1");
    ASSERT_EQ(list["elements"].size(), stored.size()) << KorvexTest::JsonText(list);
    for (const auto& [id, userData] : stored)
    {
        SCOPED_TRACE(id);
        EXPECT_EQ(get("element/wall/" + id + "?user_data=1")["user_data"], userData);
        EXPECT_EQ(list["elements"][id]["user_data"], userData);
    }

    // A copy.
    Json::Value copy = get("element/wall/W1?user_data=1&placement=1");
    copy["header"].removeMember("id");
    const ServerTest::HttpAnswer created = post("element/wall", copy);
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string copyId = KorvexTest::ParseJson(created.body)["id"].asString();
    EXPECT_NE(copyId, "W1");
    EXPECT_EQ(get("element/wall/" + copyId + "?user_data=1")["user_data"], stored["W1"]);

    // Posts against the wall: its IFC properties as read, with a note changed, are taken; so
    // is a change of them, which changes that value and its texts alone.
    Json::Value wall = get("element/wall/W1?user_data=1");
    wall["user_data"]["properties"]["unique"]["Name"] = "renamed";
    EXPECT_EQ(post("element/wall/W1", wall).status, 200);
    Json::Value expected = stored["W1"];
    expected["properties"]["unique"]["Name"] = "renamed";
    EXPECT_EQ(get("element/wall/W1?user_data=1")["user_data"], expected);
    Json::Value changed = wall;
    changed["user_data"]["properties"]["unique"]["Name"] = "changed";
    changed["user_data"]["ifc_properties"]["psets"]["Pset_WallCommon"]["properties"]["Count"]["nominal_value"] = 43;
    const ServerTest::HttpAnswer taken = post("element/wall/W1", changed);
    EXPECT_EQ(taken.status, 200) << taken.body;
    expected["properties"]["unique"]["Name"] = "changed";
    Json::Value& count = expected["ifc_properties"]["psets"]["Pset_WallCommon"]["properties"]["Count"];
    count["nominal_value"] = 43;
    count["value"] = count["display_value"] = "43";
    EXPECT_EQ(get("element/wall/W1?user_data=1")["user_data"], expected);
    // The wall stored after a post of "ifc_properties":{} takes that post again.
    Json::Value second = get("element/wall/W2?user_data=1");
    second["user_data"]["ifc_properties"] = Json::Value(Json::objectValue);
    second["user_data"]["properties"]["unique"]["note"] = "y";
    EXPECT_EQ(post("element/wall/W2", second).status, 200);
    EXPECT_EQ(get("element/wall/W2?user_data=1")["user_data"]["properties"]["unique"]["note"], "y");
    // A value removed stays removed.
    second["user_data"]["properties"]["unique"]["note"] = Json::Value();
    EXPECT_EQ(post("element/wall/W2", second).status, 200);
    EXPECT_FALSE(get("element/wall/W2?user_data=1")["user_data"]["properties"]["unique"].isMember("note"));
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// A wall whose stored user data hold every part of the format (multiple values, data children
// of the generic conversion, synchronisation for another element, IFC properties with a
// description) is served with all of them, read alone, in the list, and after a post that
// changes its note, which changes nothing else of them.
TEST_F(StandinHostTest, AWallsStoredUserDataAreServedWithEveryPart)
{
    Json::Value model =
        KorvexTest::ParseJson(KorvexTest::ReadFileBytes(KorvexTest::DataFile("../../../hosts/standin/sample_model.json")));
    KorvexUserData user;
    ASSERT_EQ(user.ReadFromMemory(
                  "<KorvexUserData version=\"1.0\"><Properties><Unique><note>n</note></Unique><Multiple><tag>x</tag>"
                  "<tag>y</tag></Multiple></Properties><CustomProperties><IfcProperties><IFCPropertySet><Name>P</Name>"
                  "<IFCProperty><Name>FireRating</Name><Description>REI class</Description><IFCValueType "
                  "PrimitiveType=\"string\">IfcText</IFCValueType><NominalValue>REI 60</NominalValue></IFCProperty>"
                  "</IFCPropertySet><Updated>2024-05-01 10:00:00</Updated></IfcProperties><ElementSynchronisation>"
                  "<Target>W7</Target><Parent>W1</Parent><SyncHeading>1</SyncHeading></ElementSynchronisation>"
                  "<MaterialData Kind=\"layered\"><Layer><Name>Brick</Name></Layer></MaterialData><Notes><Note>a</Note>"
                  "<Note>b</Note></Notes></CustomProperties></KorvexUserData>"),
              0);
    Json::Value stored;
    user.ToJson(stored);
    for (Json::Value& element : model["elements"])
    {
        if (element["id"] == "W4")
            element["user_data"] = stored;
    }
    const std::string modelPath = m_dir.File("model.json");
    KorvexTest::WriteFileBytes(modelPath, KorvexTest::JsonText(model));
    Peer host(HostCommand({"--model", modelPath}), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const auto get = [&](const std::string& route)
    {
        const ServerTest::HttpAnswer answer = served.Send("GET", route, nullptr);
        EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
        return KorvexTest::ParseJson(answer.body);
    };
    EXPECT_EQ(get("element/wall/W4?user_data=1")["user_data"], stored);
    EXPECT_EQ(get("element/wall?user_data=1")["elements"]["W4"]["user_data"], stored);
    Json::Value wall = get("element/wall/W4?user_data=1");
    wall["user_data"]["properties"]["unique"]["note"] = "changed";
    const std::string body = KorvexTest::JsonText(wall);
    const ServerTest::HttpAnswer posted = served.Send("POST", "element/wall/W4", &body);
    EXPECT_EQ(posted.status, 200) << posted.body;
    Json::Value expected = stored;
    expected["properties"]["unique"]["note"] = "changed";
    EXPECT_EQ(get("element/wall/W4?user_data=1")["user_data"], expected);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// A model whose ids are numbers: the element routes serve them as text, and the selection
// takes them as served. A pen the model does not have is refused as the host refuses it, the
// element left as it was; a pen it has, a wall's own pen kept, and a new wall of no pen are
// taken.
TEST_F(StandinHostTest, TheSelectionTakesTheIdsServedAndAWallTakesOnlyThePensOfTheModel)
{
    const std::string modelPath = m_dir.File("numbers.json");
    KorvexTest::WriteFileBytes(
        modelPath,
        R"({"stories":[{"index":0,"name":"Ground","level":0}],"pens":[{"index":1,"color":"0,0,0","width":0.13},)"
        R"({"index":2,"color":"255,0,0","width":0.25}],"selection":[],"elements":[)"
        R"({"type":"wall","id":7,"story":0,"pen":1,"start":[0,0],"end":[4,0],"height":3,"thickness":0.3},)"
        R"({"type":"wall","id":"W8","story":0,"pen":9,"start":[0,0],"end":[0,4],"height":3,"thickness":0.3}]})");
    Peer host(HostCommand({"--model", modelPath}), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const auto get = [&](const std::string& route)
    {
        const ServerTest::HttpAnswer answer = served.Send("GET", route, nullptr);
        EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
        return KorvexTest::ParseJson(answer.body);
    };
    const auto post = [&](const std::string& route, const std::string& body)
    { return served.Send("POST", route, &body); };

    const Json::Value walls = get("element/wall");
    ASSERT_TRUE(walls["elements"].isMember("7")) << KorvexTest::JsonText(walls);
    EXPECT_EQ(post("selection", R"(["7","W8"])").status, 200);
    EXPECT_EQ(get("selection"), KorvexTest::ParseJson(R"(["7","W8"])"));
    const ServerTest::HttpAnswer unknown = post("selection", R"(["8"])");
    EXPECT_EQ(unknown.status, 400) << unknown.body;
    EXPECT_EQ(get("selection"), KorvexTest::ParseJson(R"(["7","W8"])"));

    for (const char* pen : {"99", "0", "x", "2.5"})
    {
        SCOPED_TRACE(pen);
        const ServerTest::HttpAnswer refused =
            post("element/wall/7", std::string(R"({"header":{},"attributes":{"contour_pen":")") + pen +
                                       R"("},"placement":{"height":5}})");
        EXPECT_EQ(refused.status, 500) << refused.body;
        EXPECT_EQ(KorvexTest::ParseJson(refused.body)["error_message"].asString(),
                  std::string("No pen with the index ") + pen)
            << refused.body;
        const Json::Value wall = get("element/wall/7?placement=1");
        EXPECT_EQ(wall["attributes"]["contour_pen"], "1");
        EXPECT_EQ(wall["placement"]["height"].asDouble(), 3.0);
    }
    const ServerTest::HttpAnswer known =
        post("element/wall/7", R"({"header":{},"attributes":{"contour_pen":"2"}})");
    EXPECT_EQ(known.status, 200) << known.body;
    EXPECT_EQ(get("element/wall/7")["attributes"]["contour_pen"], "2");
    // The pen a wall was stored with stays its own, whatever the table holds now.
    const ServerTest::HttpAnswer own = post("element/wall/W8", R"({"header":{},"placement":{"height":4}})");
    EXPECT_EQ(own.status, 200) << own.body;
    const ServerTest::HttpAnswer created = post("element/wall", R"({"header":{}})");
    EXPECT_EQ(created.status, 200) << created.body;
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// What the page gives the host, it reads back: every member of an element's header, on
// creation and on modification (by id and in the list), and the project's properties.
TEST_F(StandinHostTest, KeepsEveryHeaderMemberAndTheProjectProperties)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    using KorvexTest::ParseJson;
    const auto get = [&](const std::string& route) { return ParseJson(served.Send("GET", route, nullptr).body); };
    const auto post = [&](const std::string& route, const std::string& body)
    { return served.Send("POST", route, &body); };

    const Json::Value created = ParseJson(R"({"floor":1,"layer":7,"renovation":"new","group":"G1","hotlink":"H1",
        "renovation_filter":"RF1","team_owner":"owner 1","team_lock":"lock 1","design_option":"option A"})");
    const Json::Value modified = ParseJson(R"({"floor":0,"layer":12,"renovation":"demolished","group":"G2",
        "hotlink":"H2","renovation_filter":"RF2","team_owner":"owner 2","team_lock":"lock 2","design_option":"option B"})");
    // Identifiers the page clears are gone; what it leaves out stays.
    const Json::Value cleared = ParseJson(R"({"group":"","team_lock":"","layer":3})");
    Json::Value expectedCleared = modified;
    expectedCleared.removeMember("group");
    expectedCleared.removeMember("team_lock");
    expectedCleared["layer"] = 3;
    const auto withIdentity = [](Json::Value header)
    {
        header["id"] = "W5";
        header["type"] = "wall";
        return header;
    };

    Json::Value createBody;
    createBody["elements"].append(Json::Value(Json::objectValue))["header"] = created;
    const ServerTest::HttpAnswer made = post("element/wall", KorvexTest::JsonText(createBody));
    ASSERT_EQ(ParseJson(made.body), ParseJson(R"(["W5"])")) << made.body;
    EXPECT_EQ(get("element/wall/W5")["header"], withIdentity(created));
    EXPECT_EQ(get("element/wall")["elements"]["W5"]["header"], withIdentity(created));

    for (const std::pair<Json::Value, Json::Value>& change :
         {std::make_pair(modified, modified), std::make_pair(cleared, expectedCleared)})
    {
        Json::Value body;
        body["header"] = change.first;
        const ServerTest::HttpAnswer answer = post("element/wall/W5", KorvexTest::JsonText(body));
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(get("element/wall/W5")["header"], withIdentity(change.second));
        EXPECT_EQ(get("element/wall")["elements"]["W5"]["header"], withIdentity(change.second));
    }
    EXPECT_EQ(get("element/wall/W1")["header"]["layer"], 0) << "the other walls keep theirs";

    EXPECT_EQ(get("properties"), Json::Value(Json::objectValue));
    EXPECT_EQ(post("properties", R"({"author":"Ann","revision":3})").status, 200);
    EXPECT_EQ(get("properties"), ParseJson(R"({"author":"Ann","revision":"3"})"));
    EXPECT_EQ(post("properties", R"({"revision":"4","note":"été"})").status, 200);
    EXPECT_EQ(get("properties"), ParseJson(R"({"author":"Ann","revision":"4","note":"été"})"));
    // A name the properties cannot carry refuses the whole post: the page's to mend.
    EXPECT_EQ(post("properties", R"({"revision":"5","bad name":"x"})").status, 400);
    EXPECT_EQ(get("properties"), ParseJson(R"({"author":"Ann","revision":"4","note":"été"})"));
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// The project's file the host keeps for the user: in the user's data folder under the root.
std::string ProjectFile(const std::string& root)
{
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(root, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
        if (entry->path().filename() == "properties.xml" &&
            entry->path().parent_path().filename() == "project")
            return entry->path().string();
    return std::string();
}

// Project properties whose names hold letters beyond ASCII, colons, or are as long as a reader
// takes, each posted as a page posts it, stay beside the others in the project's file; one
// longer, or one with a character XML allows in no name (units and degrees, a no-break
// space), is refused with its reason and nothing stored. A project file that does not read
// refuses every post and stays as it is.
TEST_F(StandinHostTest, ProjectPropertiesOfAnyNameStayAndAFileThatDoesNotReadIsKept)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    using KorvexTest::ParseJson;
    const auto get = [&](const std::string& route) { return ParseJson(served.Send("GET", route, nullptr).body); };
    const auto post = [&](const Json::Value& body)
    {
        const std::string text = KorvexTest::JsonText(body);
        return served.Send("POST", "properties", &text);
    };

    Json::Value expected = ParseJson(R"({"keep":"me"})");
    // A value of many "=" (a separator line) is text, not markup.
    expected["line"] = std::string(300, '=');
    ASSERT_EQ(post(expected).status, 200);
    const std::string stored = ProjectFile(m_dir.File("root"));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(KorvexTest::XmlLintComplaint(stored), "");
    EXPECT_EQ(KorvexTest::XPath(stored, "string(/KorvexUserData/Properties/Unique/keep)"), "me");
    for (const std::string& name : {std::string("Fl\xC3\xA4" "che"), std::string("a:b:9"), std::string(50000, 'n')})
    {
        Json::Value body;
        body[name] = "v";
        const ServerTest::HttpAnswer answer = post(body);
        EXPECT_EQ(answer.status, 200) << answer.body;
        expected[name] = "v";
        EXPECT_EQ(get("properties"), expected) << name.substr(0, 20);
    }
    Json::Value tooLong;
    tooLong[std::string(50001, 'n')] = "v";
    const ServerTest::HttpAnswer refused = post(tooLong);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Invalid XML name: longer than 50000 bytes");
    EXPECT_EQ(get("properties"), expected);
    for (const auto& [name, reason] : {std::pair<std::string, std::string>{"Flaeche_m\xC2\xB2", "U+00B2"},
                                       {"Winkel_\xC2\xB0", "U+00B0"},
                                       {"Parcel\xC2\xA0No", "U+00A0"},
                                       {"a\xEF\xBF\xBE" "b", "U+FFFE"}})
    {
        Json::Value body;
        body["keep"] = "changed";
        body[name] = "v";
        const ServerTest::HttpAnswer answer = post(body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, "Invalid XML name: " + name + " (" + reason + " is no XML name character)");
        EXPECT_EQ(get("properties"), expected);
    }
    const std::string bytes = KorvexTest::ReadFileBytes(stored);
    KorvexUserData read;
    EXPECT_EQ(read.ReadFromMemory(bytes.c_str()), 0) << read.GetLastParseErrorMsg();

    // A partial copy of the file.
    const std::string cut = bytes.substr(0, bytes.size() / 2);
    KorvexTest::WriteFileBytes(stored, cut);
    const ServerTest::HttpAnswer unread = post(ParseJson(R"({"x":"1"})"));
    EXPECT_EQ(unread.status, 500);
    EXPECT_EQ(unread.body.rfind("The project properties do not read: ", 0), 0u) << unread.body;
    EXPECT_EQ(KorvexTest::ReadFileBytes(stored), cut);
    KorvexTest::WriteFileBytes(stored, bytes);
    EXPECT_EQ(post(ParseJson(R"({"x":"1"})")).status, 200);
    expected["x"] = "1";
    EXPECT_EQ(get("properties"), expected);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// A project file an earlier release stored with names today's writers refuse (a unit, a
// leading U+FEFF) reads as stored: a page posting back what it read, with a change beside
// them or to them, or null for one, is answered 200, and a second start reads what was
// posted; a new name of the kind is refused 400 with its reason. Python's json module reads
// the answers.
TEST_F(StandinHostTest, ProjectPropertiesAnEarlierReleaseStoredArePostedBack)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    // The project's file where the host keeps it for the user, as the earlier release left it.
    std::string stored;
    {
        Peer host(HostCommand(), m_dir.File("first.log"));
        const Served served = ServedAddress(host);
        ASSERT_FALSE(served.address.empty()) << host.Output();
        const std::string first = R"({"first":"start"})";
        ASSERT_EQ(served.Send("POST", "properties", &first).status, 200);
        stored = ProjectFile(m_dir.File("root"));
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0) << host.Output();
    }
    ASSERT_FALSE(stored.empty());
    KorvexTest::WriteFileBytes(stored, "<KorvexUserData version=\"1.0\"><Properties><Unique><keep>me</keep>"
                                       "<Flaeche_m\xC2\xB2>12</Flaeche_m\xC2\xB2><\xEF\xBB\xBFTag>a</\xEF\xBB\xBFTag>"
                                       "</Unique></Properties><CustomProperties /></KorvexUserData>");
    using KorvexTest::ParseJson;
    // What python's json module reads of a route's answer, as compact JSON with ASCII escapes.
    const auto pythonRead = [&](const std::string& body)
    {
        const std::string file = m_dir.File("answer.json");
        KorvexTest::WriteFileBytes(file, body);
        const KorvexTest::CommandResult read = KorvexTest::RunCommand(
            {"python3", "-c",
             "import json,sys\nsys.stdout.write(json.dumps(json.load(open(sys.argv[1],encoding='utf-8')),"
             "sort_keys=True))",
             file});
        EXPECT_EQ(read.exitCode, 0) << read.output;
        return read.output;
    };
    {
        Peer host(HostCommand(), m_dir.File("host.log"));
        const Served served = ServedAddress(host);
        ASSERT_FALSE(served.address.empty()) << host.Output();
        const auto post = [&](const std::string& body) { return served.Send("POST", "properties", &body); };
        const std::string read = served.Send("GET", "properties", nullptr).body;
        EXPECT_EQ(pythonRead(read), R"({"Flaeche_m\u00b2": "12", "keep": "me", "\ufeffTag": "a"})");
        // Posted back as read, with a change beside them, and to them.
        EXPECT_EQ(post(read).status, 200);
        EXPECT_EQ(post(R"({"keep":"you","Flaeche_m\u00b2":"12","\ufeffTag":"a"})").status, 200);
        EXPECT_EQ(post(R"({"Flaeche_m\u00b2":"13"})").status, 200);
        EXPECT_EQ(post(R"({"\ufeffTag":null})").status, 200);
        // A new name of the kind is the page's to mend.
        const ServerTest::HttpAnswer refused = post(R"({"keep":"no","Volumen_m\u00b3":"1"})");
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, "Invalid XML name: Volumen_m\xC2\xB3 (U+00B3 is no XML name character)");
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0) << host.Output();
    }
    Peer second(HostCommand(), m_dir.File("second.log"));
    const Served served = ServedAddress(second);
    ASSERT_FALSE(served.address.empty()) << second.Output();
    EXPECT_EQ(pythonRead(served.Send("GET", "properties", nullptr).body),
              R"({"Flaeche_m\u00b2": "13", "keep": "you", "\ufeffTag": ""})");
    KorvexUserData read;
    EXPECT_EQ(read.ReadFromMemory(KorvexTest::ReadFileBytes(stored).c_str()), 0) << read.GetLastParseErrorMsg();
    second.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(), 0) << second.Output();
}

// The sample model with its walls replaced by a grid of count walls (the element
// benchmark's model).
Json::Value GridOfWalls(const Json::Value& sample, int count)
{
    Json::Value model = sample;
    Json::Value elements(Json::arrayValue);
    for (int i = 0; i < count; ++i)
    {
        Json::Value wall(Json::objectValue);
        wall["type"] = "wall";
        wall["id"] = "W" + std::to_string(i + 1);
        wall["story"] = i % 3;
        wall["pen"] = 1 + i % 3;
        for (const char* end : {"start", "end"})
        {
            wall[end].append(static_cast<double>(i % 100) + (end[0] == 'e' ? 1.0 : 0.0));
            wall[end].append(static_cast<double>(i / 100));
        }
        wall["height"] = 3.0;
        wall["thickness"] = 0.3;
        elements.append(wall);
    }
    for (const Json::Value& element : sample["elements"])
    {
        if (element["type"].asString() != "wall")
            elements.append(element);
    }
    model["elements"] = elements;
    return model;
}

std::string HexSha256(const std::string& bytes)
{
    Sha256 hash;
    hash.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    unsigned char digest[32] = {};
    hash.Finish(digest, sizeof digest);
    std::string hex;
    for (const unsigned char byte : digest)
    {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

// The element routes keep the bytes they answered before their answers were written on
// the server's workers: every read of the sample model's elements, and the lists of a
// model of 10,000 walls, by length and SHA-256 (element_answers_*.txt: route, length,
// digest).
TEST_F(StandinHostTest, ElementAnswersKeepTheirBytes)
{
    const std::string sampleModel = KorvexTest::DataFile("../../../hosts/standin/sample_model.json");
    KorvexTest::WriteFileBytes(
        m_dir.File("walls.json"),
        KorvexTest::JsonText(GridOfWalls(KorvexTest::ParseJson(KorvexTest::ReadFileBytes(sampleModel)), 10000)));
    for (const auto& run : {std::make_pair(sampleModel, std::string("element_answers_sample.txt")),
                            std::make_pair(m_dir.File("walls.json"), std::string("element_answers_10000_walls.txt"))})
    {
        SCOPED_TRACE(run.second);
        Peer host(HostCommand({"--model", run.first}), m_dir.File(run.second + ".log"));
        const Served served = ServedAddress(host);
        ASSERT_FALSE(served.address.empty()) << host.Output();
        std::istringstream lines(KorvexTest::ReadFileBytes(KorvexTest::DataFile("standin/" + run.second)));
        std::string route;
        size_t length = 0;
        std::string digest;
        int checked = 0;
        while (lines >> route >> length >> digest)
        {
            const ServerTest::HttpAnswer answer = served.Send("GET", route, nullptr);
            ASSERT_EQ(answer.status, 200) << route << answer.body.substr(0, 200);
            EXPECT_EQ(answer.body.size(), length) << route;
            EXPECT_EQ(HexSha256(answer.body), digest) << route << "\n" << answer.body.substr(0, 2000);
            ++checked;
        }
        EXPECT_GT(checked, 3);
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0) << host.Output();
    }
}

// A host gives each new element the next id of its type at once, however many the page
// creates in one request, and never gives an id twice.
TEST_F(StandinHostTest, CreatesManyElementsInOneRequestWithFreshIds)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const int count = 16000;
    std::string body = R"({"elements":[)";
    for (int i = 0; i < count; ++i)
        body += i == 0 ? R"({"header":{}})" : R"(,{"header":{}})";
    body += "]}";
    // Too long for one argument of curl's: curl reads it from a file.
    KorvexTest::WriteFileBytes(m_dir.File("walls.json"), body);
    const std::string fromFile = "@" + m_dir.File("walls.json");
    // (How fast: bench/server/run_create_bench.sh.)
    const ServerTest::HttpAnswer created = served.Send("POST", "element/wall", &fromFile);
    ASSERT_EQ(created.status, 200) << created.body.substr(0, 200);
    const Json::Value ids = KorvexTest::ParseJson(created.body);
    ASSERT_EQ(ids.size(), static_cast<unsigned>(count));
    EXPECT_EQ(ids[0].asString(), "W5");
    EXPECT_EQ(ids[count - 1].asString(), "W" + std::to_string(count + 4));

    const std::string last = ids[count - 1].asString();
    const std::string deletion = R"({"delete_elements":[")" + last + R"("]})";
    ASSERT_EQ(served.Send("POST", "element/wall", &deletion).status, 200);
    const std::string one = R"({"elements":[{"header":{}}]})";
    EXPECT_EQ(KorvexTest::ParseJson(served.Send("POST", "element/wall", &one).body),
              KorvexTest::ParseJson("[\"W" + std::to_string(count + 5) + "\"]"))
        << "a deleted element's id is not given again";
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}
} // namespace

// A plug-in that hangs, and forks a child that sleeps as long: the host still ends at
// once on SIGTERM and leaves no process of the launcher's behind; a host killed outright
// takes its launcher with it.
TEST_F(StandinHostTest, AHungPluginKeepsNoHostRunningAndOutlivesNoHost)
{
    const std::string shared = m_dir.File("root/Korvex/Plugin");
    std::filesystem::create_directories(shared);
    std::filesystem::copy_file(std::string(KORVEX_TEST_PLUGIN_DIR) + "/Plugin_Console.so",
                               shared + "/Plugin_Console.so");
    for (const int signal : {SIGTERM, SIGKILL})
    {
        SCOPED_TRACE(signal);
        Peer host(HostCommand(), m_dir.File("hung" + std::to_string(signal) + ".log"));
        const Served served = ServedAddress(host);
        ASSERT_FALSE(served.address.empty()) << host.Output();
        const std::string hang = R"({"hang":true,"fork":true})";
        auto hung = std::async(std::launch::async,
                               [&] { return served.Send("POST", "plugin/Console", &hang); });
        pid_t launcher = 0;
        for (int attempt = 0; attempt < 1500 && launcher == 0; ++attempt)
        {
            const pid_t pid = static_cast<pid_t>(
                KorvexTest::ParseJson(served.Send("GET", "plugin/Console", nullptr).body)["pid"].asInt64());
            if (pid > 0 && ServerTest::ProcessGroupMembers(pid).size() >= 2)
                launcher = pid;
            else
                usleep(20000);
        }
        ASSERT_GT(launcher, 0) << host.Output();

        if (signal == SIGTERM)
        {
            // Well before the plug-in's call limit of two minutes.
            ExpectEndsOnSigterm(host);
            EXPECT_TRUE(ServerTest::ProcessGroupEnds(launcher));
        }
        else
        {
            host.Signal(signal);
            host.Wait();
            // The launcher follows its parent; what its plug-in forked is the plug-in's.
            bool ended = false;
            for (int attempt = 0; attempt < 1500 && !ended; ++attempt)
            {
                const std::string stat = KorvexTest::ReadFileBytes("/proc/" + std::to_string(launcher) + "/stat");
                ended = stat.empty() || stat.find(") Z ") != std::string::npos;
                if (!ended)
                    usleep(20000);
            }
            EXPECT_TRUE(ended) << "the launcher outlived its host";
            for (const pid_t left : ServerTest::ProcessGroupMembers(launcher))
                kill(left, SIGKILL);
        }
        hung.wait();
    }
}

// A page's settings that restart the plug-in start-up work are answered at once, whatever
// that work waits for (a plug-in server that never answers, the update lock another process
// holds): the running work is asked to stop, the host's main thread serves meanwhile, the
// new work begins once the old has ended, and a stop ends the host within its bound.
TEST_F(StandinHostTest, APluginRestartFromThePageNeverHoldsTheHost)
{
    const std::string log = m_dir.File("silent.log");
    const std::string port = m_dir.File("silent.port");
    KorvexTest::BackgroundProcess silent({"python3", KorvexTest::DataFile("server/silent_server.py"), port, log},
                                         m_dir.File("silent.out"));
    const std::string server = "http://127.0.0.1:" + KorvexTest::WaitForFile(port) + "/";
    const std::string lockFile = NamedMutex::LockFilePath(LauncherProtocol::UpdateMutexName, m_dir.File("root"));
    std::filesystem::create_directories(std::filesystem::path(lockFile).parent_path());
    struct Case
    {
        const char* what;
        bool lockHeld;
        std::string settings;
    };
    const Case cases[] = {
        {"a plug-in server that never answers", false, R"({"testserver":"1"})"},
        {"the update lock held by another process", true, R"({"build_type":"beta"})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Peer> holder;
        if (c.lockHeld)
        {
            holder = std::make_unique<Peer>(ServerTest::ClientsCommand({"lock", lockFile}), m_dir.File("holder.out"));
            ASSERT_TRUE(holder->WaitForOutput("locked")) << holder->Output();
        }
        KorvexTest::WriteFileBytes(log, "");
        Peer host(HostCommand({"--server", server}), m_dir.File(c.lockHeld ? "locked.log" : "restart.log"));
        const Served served = ServedAddress(host);
        ASSERT_FALSE(served.address.empty()) << host.Output();
        const auto logged = [&](const std::string& events) {
            for (int attempt = 0; attempt < 3000 && KorvexTest::ReadFileBytes(log) != events; ++attempt)
                usleep(10000);
            return KorvexTest::ReadFileBytes(log) == events;
        };
        if (!c.lockHeld)
        {
            ASSERT_TRUE(logged("open 1\n")) << KorvexTest::ReadFileBytes(log) << host.Output();
        }
        const ServerTest::HttpAnswer posted = served.Send("POST", "config", &c.settings);
        EXPECT_EQ(posted.status, 200) << posted.body << host.Output();
        std::vector<std::string> ping = served.Header();
        ping.insert(ping.end(), {"-i", served.address + "ping/main"});
        ExpectPingAnswer(ping);
        if (!c.lockHeld)
        {
            EXPECT_TRUE(logged("open 1\nclosed 1\nopen 2\n")) << KorvexTest::ReadFileBytes(log);
        }
        ExpectEndsOnSigterm(host);
        if (holder)
        {
            holder->CloseInput();
            EXPECT_EQ(holder->Wait(), 0);
        }
        // The work ended with the host, its connection closed; with the lock held it never
        // reached the plug-in server.
        EXPECT_TRUE(logged(c.lockHeld ? "" : "open 1\nclosed 1\nopen 2\nclosed 2\n")) << KorvexTest::ReadFileBytes(log);
    }
}

TEST_F(StandinHostTest, RunsTheSamplePluginBesideTheLibrary)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    std::vector<std::string> list = served.Header();
    list.push_back(served.address + "plugin");
    const ServerTest::CurlResult plugins = Curl(list);
    ASSERT_EQ(plugins.status, 200) << plugins.output;
    const Json::Value echo = KorvexTest::ParseJson(plugins.output)["Echo"];
    EXPECT_EQ(echo["file"].asString(), KORVEX_ECHO_PLUGIN);
    EXPECT_EQ(echo["status"].asString(), "not yet started");

    std::vector<std::string> run = served.Header();
    run.insert(run.end(), {"-X", "POST", "--data-binary", "{\"ask\":\"echo\"}", served.address + "plugin/Echo"});
    const ServerTest::CurlResult answer = Curl(run);
    ASSERT_EQ(answer.status, 200);
    const Json::Value echoed = KorvexTest::ParseJson(answer.output);
    EXPECT_EQ(echoed["ask"].asString(), "echo");
    EXPECT_EQ(echoed["console"].asString(), "");
    EXPECT_TRUE(echoed.isMember("exec_time_ms"));

    // A plug-in nobody installed: a POST still runs it, and the launcher's refusal comes
    // back as the answer; a GET finds no such plug-in.
    const std::string request = "{\"x\":1}";
    const ServerTest::HttpAnswer unknown = served.Send("POST", "plugin/Nowhere", &request);
    ASSERT_EQ(unknown.status, 200);
    const std::string error = KorvexTest::ParseJson(unknown.body)["error"].asString();
    EXPECT_EQ(error.rfind("Exception thrown: ", 0), 0u) << unknown.body;
    EXPECT_NE(error.find("Plugin_Nowhere"), std::string::npos) << unknown.body;
    const ServerTest::HttpAnswer missing = served.Send("GET", "plugin/Elsewhere", nullptr);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
}

// The web UI hands the host an archive of a cadastral file and its clip: the add-on
// unpacks it, the host prepares the folder and finds the cropped drawing in it.
// Entries of a /proc folder of the host (its threads, its descriptors).
int ProcEntries(pid_t process, const char* folder)
{
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(process) + "/" + folder, error), end;
         !error && entry != end; entry.increment(error))
        ++count;
    return count;
}

// Waits (up to 30 s) until the count reads the value or less, and returns the last
// reading. (A start read on a loaded machine may still hold a worker or a connection that
// was ending.)
int CountFallsTo(const std::function<int()>& count, int value)
{
    int now = count();
    for (int waited = 0; now > value && waited < 30000; waited += 50)
    {
        usleep(50000);
        now = count();
    }
    return now;
}

// Long polls parked, element reads from many clients at once and archives posted
// meanwhile: everything is answered, and once the load is over the workers it called up
// end and every descriptor is closed.
TEST_F(StandinHostTest, AfterALoadItsThreadsAndDescriptorsAreBackToTheirStart)
{
    constexpr int Polls = 500;
    constexpr int Reads = 256;
    constexpr int Archives = 200;
    const std::string archive = m_dir.File("a.zip");
    const KorvexTest::CommandResult zipped = KorvexTest::RunCommand(
        {"python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.writestr('note.txt', 'archived')\n",
         archive});
    ASSERT_EQ(zipped.exitCode, 0) << zipped.output;
    ASSERT_TRUE(ServerTest::RaiseDescriptorLimit(Polls + 512));
    Peer host(HostCommand({"--worker-idle-ms", "300"}), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const pid_t id = host.Id();
    const auto threads = [&] { return ProcEntries(id, "task"); };
    const auto descriptors = [&] { return ProcEntries(id, "fd"); };
    // The start: once the start-up work is over and the worker of a first request has ended.
    std::vector<std::string> ping = served.Header();
    ping.insert(ping.end(), {"-i", served.address + "ping"});
    ExpectPingAnswer(ping);
    int startThreads = threads();
    for (int reading = 0; reading < 60; ++reading)
    {
        usleep(600000);
        const int now = threads();
        if (now == startThreads)
            break;
        startThreads = now;
    }
    const int startDescriptors = descriptors();

    const int port = std::stoi(served.address.substr(served.address.rfind(':') + 1));
    const std::string token = "X-Korvex-Access-Token: " + served.token;
    auto polls = ServerTest::ParkClients(
        port, Polls, {"GET /selection?listen=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n\r\n"}, "answers", "",
        m_dir.File("polls.log"));
    const auto many = [&](int count, std::vector<std::string> arguments, const std::string& route) {
        std::vector<std::string> command = {"curl", "-s", "--no-progress-meter", "-w", "%{http_code}\n", "--max-time", KorvexTest::PatientSeconds(120),
                                            "--parallel", "--parallel-max", "64", "-H", token};
        command.insert(command.end(), arguments.begin(), arguments.end());
        for (int i = 0; i < count; ++i)
            command.insert(command.end(), {"-o", "/dev/null", served.address + route});
        return KorvexTest::RunCommand(command);
    };
    std::atomic<bool> loaded{false};
    auto peak = std::async(std::launch::async, [&] {
        int most = 0;
        while (!loaded)
        {
            most = std::max(most, threads());
            usleep(20000);
        }
        return most;
    });
    auto reads = std::async(std::launch::async, [&] { return many(Reads, {}, "element/wall"); });
    auto posts = std::async(std::launch::async, [&] {
        return many(Archives, {"-H", "Content-Disposition: attachment; filename=\"a.zip\"", "--data-binary", "@" + archive},
                    "process");
    });
    const KorvexTest::CommandResult read = reads.get();
    const KorvexTest::CommandResult posted = posts.get();
    loaded = true;
    const int peakThreads = peak.get();
    std::istringstream readCodes(read.output);
    int readsAnswered = 0;
    for (std::string code; std::getline(readCodes, code);)
        readsAnswered += code == "200" ? 1 : 0;
    EXPECT_EQ(readsAnswered, Reads) << read.output;
    // An archive that comes while another is processed is answered busy.
    std::istringstream postCodes(posted.output);
    int accepted = 0;
    int busy = 0;
    for (std::string code; std::getline(postCodes, code);)
    {
        accepted += code == "202" ? 1 : 0;
        busy += code == "400" ? 1 : 0;
    }
    EXPECT_EQ(accepted + busy, Archives) << posted.output;
    EXPECT_GT(accepted, 0);

    // A change of the selection answers every poll.
    const std::string selection = "[\"W2\"]";
    EXPECT_EQ(served.Send("POST", "selection", &selection).status, 200);
    EXPECT_EQ(polls->Wait(), 0) << polls->Output();
    const Json::Value answers = KorvexTest::ParseJson(ServerTest::ParkedAnswers(*polls));
    int polled = 0;
    for (const std::string& key : answers.getMemberNames())
        polled += key.rfind("HTTP/1.1 200 OK", 0) == 0 ? answers[key].asInt() : 0;
    EXPECT_EQ(polled, Polls) << polls->Output();

    EXPECT_GT(peakThreads, startThreads) << "the load called up workers";
    EXPECT_LE(CountFallsTo(threads, startThreads), startThreads) << "peak " << peakThreads;
    EXPECT_LE(CountFallsTo(descriptors, startDescriptors), startDescriptors);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

TEST_F(StandinHostTest, AnArchiveOfACadastralFileReachesTheHostCropped)
{
    const std::string archive = m_dir.File("p.zip");
    const KorvexTest::CommandResult zipped = KorvexTest::RunCommand(
        {"python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.write(sys.argv[2] + '.vfk', 'x.vfk')\n"
         "    z.write(sys.argv[2] + '.clip', 'x.clip')\n",
         archive, KorvexTest::DataFile("cadastre/two_parcels_and_a_house")});
    ASSERT_EQ(zipped.exitCode, 0) << zipped.output;

    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    std::vector<std::string> arguments = served.Header();
    arguments.insert(arguments.end(), {"-i", "--max-time", KorvexTest::PatientSeconds(60), "-H", "Content-Disposition: attachment; filename=\"p.zip\"",
                                       "--data-binary", "@" + archive, served.address + "process"});
    const ServerTest::HttpAnswer answer = ServerTest::CurlAnswer(arguments);
    EXPECT_EQ(answer.status, 202) << answer.head << answer.body;
    EXPECT_EQ(answer.body, "");
    ASSERT_TRUE(host.WaitForOutput("Processing files:")) << host.Output();
    const std::string output = host.Output();
    const std::string listed = output.substr(output.find("Processing files:"));
    EXPECT_NE(listed.find("  x_cropped.svg\n"), std::string::npos) << output;
    EXPECT_NE(listed.find("  x.clip\n"), std::string::npos) << output;
    EXPECT_EQ(listed.find("  x.vfk\n"), std::string::npos) << output;
    EXPECT_EQ(listed.find("  x.svg\n"), std::string::npos) << output;
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// What a local process can name to "process-file": a FIFO nobody writes, /dev/zero, and
// the kernel's own files, which fstat calls regular (a read of /proc/kmsg waits for the
// next kernel message). Each is refused at once and the routes stay free.
TEST_F(StandinHostTest, SpecialFilesAreRefusedAtOnce)
{
    const std::string fifo = m_dir.File("pipe.ifc");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> specials = {fifo, "/dev/zero", "/proc/self/status", "/sys/devices/system/cpu/online"};
    // (Only a privileged host may open it.)
    if (access("/proc/kmsg", R_OK) == 0)
        specials.push_back("/proc/kmsg");
    specials.push_back(fifo);

    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    for (const std::string& special : specials)
    {
        SCOPED_TRACE(special);
        const ServerTest::HttpAnswer answer = served.Send("POST", "process-file", &special);
        EXPECT_EQ(answer.status, 500) << answer.body;
        EXPECT_NE(answer.body.find("Not a regular file: "), std::string::npos) << answer.body;
        EXPECT_EQ(answer.body.find(m_dir.Path()), std::string::npos) << answer.body;
    }
    ExpectEndsOnSigterm(host);
}

// The add-on's stored files on a disk that fails part-way (a preloaded library answers
// EIO from an offset of a file on): the first read failing is answered with its error;
// one failing after 200,000 bytes, its status already out, is cut off (no last chunk, the
// connection reset), so that neither curl nor python's http.client takes the part for the
// file, and over HTTP/1.0, whose body ends with the connection, it is not closed short as
// if it were whole either. The file routes hand no such file to the host.
TEST_F(StandinHostTest, AStoredFileWhoseDiskFailsPartWayIsNeverAnsweredWhole)
{
    const std::string preload = KorvexTest::PreloadList(KORVEX_READ_FAILURE, m_dir);
    std::vector<std::string> command = {"env", "LD_PRELOAD=" + preload,
                                        "KORVEX_FAIL_READ=notes.json@200000,first.json@0"};
    for (const std::string& argument : HostCommand())
        command.push_back(argument);
    Peer host(command, m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    std::string bytes(1050000, '\0');
    std::mt19937 random(122);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    const std::string upload = m_dir.File("upload.bin");
    KorvexTest::WriteFileBytes(upload, bytes);
    const auto route = [](const char* module)
    { return std::string("addon_data?type=file&module=") + module; };
    for (const char* module : {"notes.json", "first.json", "sound.json"})
    {
        std::vector<std::string> post = served.Header();
        post.insert(post.end(),
                    {"-H", "Expect:", "--data-binary", "@" + upload, served.address + route(module)});
        ASSERT_EQ(ServerTest::CurlAnswer(post).status, 200) << module;
    }
    // (Reads the disk answers whole come back whole.)
    const std::string read = m_dir.File("read.bin");
    const auto get = [&](const char* module, bool http10)
    {
        std::vector<std::string> arguments = {"curl", "-sS", "--max-time", KorvexTest::PatientSeconds(60), "-o", read};
        if (http10)
            arguments.push_back("--http1.0");
        const std::vector<std::string> header = served.Header();
        arguments.insert(arguments.end(), header.begin(), header.end());
        arguments.push_back(served.address + route(module));
        std::remove(read.c_str());
        return KorvexTest::RunCommand(arguments);
    };
    for (const bool http10 : {false, true})
    {
        SCOPED_TRACE(http10 ? "HTTP/1.0" : "HTTP/1.1");
        const KorvexTest::CommandResult sound = get("sound.json", http10);
        EXPECT_EQ(sound.exitCode, 0) << sound.output;
        EXPECT_EQ(KorvexTest::ReadFileBytes(read), bytes);

        const KorvexTest::CommandResult failing = get("notes.json", http10);
        // 18: the body ended short of its framing; 56: the connection was reset.
        EXPECT_TRUE(failing.exitCode == 18 || failing.exitCode == 56)
            << failing.exitCode << " " << failing.output;
        EXPECT_LE(KorvexTest::ReadFileBytes(read).size(), 200000u);
    }
    const KorvexTest::CommandResult python = KorvexTest::RunCommand(
        ServerTest::ClientsCommand({"read", std::to_string(PortOf(served)), route("notes.json"),
                                    "X-Korvex-Access-Token: " + served.token}));
    EXPECT_EQ(python.output.rfind("broken 200 ", 0), 0u) << python.output;
    const ServerTest::HttpAnswer unreadable = served.Send("GET", route("first.json"), nullptr);
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(unreadable.reason, "Desired file is not accessible");
    EXPECT_EQ(unreadable.body, "");
    EXPECT_EQ(served.Send("GET", "ping", nullptr).status, 200) << "the host stopped serving";

    std::string stored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.File("root")))
        if (entry.path().filename() == "notes.json")
            stored = entry.path().string();
    ASSERT_FALSE(stored.empty());
    const ServerTest::HttpAnswer processed = served.Send("POST", "process-file", &stored);
    EXPECT_EQ(processed.status, 500) << processed.body;
    EXPECT_EQ(host.Output().find("Processing files:"), std::string::npos) << host.Output();
    ExpectEndsOnSigterm(host);
}

// The add-on's data folder of a running host, found by a file stored through the route.
std::string AddonDataFolder(const Served& served, const std::string& root)
{
    const std::string probe = "probe";
    if (served.Send("POST", "addon_data?type=file&module=probe.json", &probe).status != 200)
        return std::string();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().filename() == "probe.json")
            return entry.path().parent_path().string() + "/";
    return std::string();
}

// Another program puts a FIFO in the add-on's data folder (a page cannot), and a link there to
// /dev/zero: GETs of them, three of the FIFO at once, are answered 500 at once and hold no
// worker; the host serves on, and ends cleanly on SIGTERM.
TEST_F(StandinHostTest, WhatIsNoFileInTheAddonsFolderHoldsNoWorkerAndTheHostStops)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const std::string folder = AddonDataFolder(served, m_dir.File("root"));
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(mkfifo((folder + "pipe.json").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (folder + "zero.json").c_str()), 0);
    std::vector<std::future<ServerTest::HttpAnswer>> answers;
    for (const char* module : {"pipe.json", "pipe.json", "pipe.json", "zero.json"})
        answers.push_back(std::async(std::launch::async, [&served, module]
                                     { return served.Send("GET", std::string("addon_data?type=file&module=") + module,
                                                          nullptr); }));
    for (auto& answer : answers)
    {
        const ServerTest::HttpAnswer got = answer.get();
        EXPECT_EQ(got.status, 500) << got.head;
        EXPECT_EQ(got.reason, "Desired file is not accessible");
    }
    EXPECT_EQ(served.Send("GET", "ping", nullptr).status, 200);
    ExpectEndsOnSigterm(host);
    EXPECT_NE(host.Output().find("Stopping on signal 15."), std::string::npos) << host.Output();
}

// A worker waits for good on a disk that stopped answering (a preloaded library holds every
// read of one stored file): SIGTERM still ends the host, at its stop's bound, saying so and
// with status 1, rather than never.
TEST_F(StandinHostTest, AStopEndsTheHostWithinItsBoundWhateverAWorkerWaitsFor)
{
    const std::string preload = KorvexTest::PreloadList(KORVEX_READ_FAILURE, m_dir);
    std::vector<std::string> command = {"env", "LD_PRELOAD=" + preload, "KORVEX_FAIL_READ=held.json@stuck"};
    for (const std::string& argument : HostCommand({"--stop-bound-ms", "2000"}))
        command.push_back(argument);
    Peer host(command, m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const std::string data = "held";
    ASSERT_EQ(served.Send("POST", "addon_data?type=file&module=held.json", &data).status, 200);
    std::vector<std::string> get = {"curl", "-sS", "--max-time", KorvexTest::PatientSeconds(60)};
    for (const std::string& argument : served.Header())
        get.push_back(argument);
    get.push_back(served.address + "addon_data?type=file&module=held.json");
    Peer held(get, m_dir.File("held.log"));
    ASSERT_TRUE(host.WaitForOutput("stuck reading")) << host.Output();
    host.Signal(SIGTERM);
    if (!host.WaitForEnd(StopBoundMs))
    {
        ADD_FAILURE() << "still running after SIGTERM: " << host.Output();
        host.Signal(SIGKILL);
    }
    EXPECT_EQ(host.Wait(), 1) << host.Output();
    EXPECT_NE(host.Output().find("The stop did not end within 2000 ms: ending now."), std::string::npos)
        << host.Output();
}

// Posts of many project properties, every byte of them taken by the host, when SIGTERM
// comes: the one the main thread has begun is set to its end, those queued behind it are
// answered at once without being run, and the host ends.
TEST_F(StandinHostTest, AStopDuringLargePropertyPostsEndsTheHost)
{
    std::string body;
    for (int i = 0; i < 100000; ++i)
        body += (body.empty() ? "{" : ",") + std::string("\"p") + std::to_string(i) + "\":\"" + std::to_string(i) + "\"";
    KorvexTest::WriteFileBytes(m_dir.File("properties.json"), body + "}");
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    Peer posts(ServerTest::ClientsCommand({"posted", std::to_string(PortOf(served)), "properties", "8",
                                           m_dir.File("properties.json"), "X-Korvex-Access-Token: " + served.token}),
               m_dir.File("posts.log"));
    ASSERT_TRUE(posts.WaitForOutput("sent\n")) << posts.Output();
    // The main thread has taken the posts on: one of them is set.
    bool taken = false;
    for (int attempt = 0; attempt < 6000 && !taken; ++attempt)
    {
        taken = KorvexTest::ParseJson(served.Send("GET", "ping/main/timing", nullptr).body)["requests"].asInt() > 0;
        if (!taken)
            usleep(10000);
    }
    EXPECT_TRUE(taken) << "no post reached the main thread";
    ExpectEndsOnSigterm(host);
    EXPECT_EQ(posts.Wait(), 0) << posts.Output();
}

// A stop while the main thread runs a host call that takes as long as its user (a question
// on the console): the host calls queued behind it are answered at once, as stopped, and the
// question is answered as its user's cancel; the host ends without a line typed.
TEST_F(StandinHostTest, AStopAnswersTheHostCallsQueuedBehindTheOneUnderWayAtOnce)
{
    Peer host(HostCommand(), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    auto question =
        std::async(std::launch::async, [&]
                   { return served.Send("GET", "dialog?type=approval&title=Stop&message=Asked", nullptr); });
    ASSERT_TRUE(host.WaitForOutput("Yes/No? ")) << host.Output();
    auto queued = std::async(std::launch::async, [&] { return served.Send("GET", "ping/main", nullptr); });
    bool waiting = false;
    for (int attempt = 0; attempt < 6000 && !waiting; ++attempt)
    {
        waiting = KorvexTest::ParseJson(served.Send("GET", "ping/main/timing", nullptr).body)["queuedRecords"]
                      .asInt() == 1;
        if (!waiting)
            usleep(10000);
    }
    ASSERT_TRUE(waiting) << "the call never reached the queue";
    host.Signal(SIGTERM);
    const ServerTest::HttpAnswer stopped = queued.get();
    EXPECT_EQ(stopped.status, 503);
    EXPECT_EQ(stopped.reason, "The add-on is stopping");
    const ServerTest::HttpAnswer asked = question.get();
    EXPECT_EQ(asked.status, 200) << asked.body;
    EXPECT_EQ(KorvexTest::ParseJson(asked.body)["clicked_button"], "no") << asked.body;
    if (!host.WaitForEnd(StopBoundMs))
    {
        ADD_FAILURE() << "still running after SIGTERM: " << host.Output();
        host.Signal(SIGKILL);
    }
    EXPECT_EQ(host.Wait(), 0) << host.Output();
    EXPECT_NE(host.Output().find("Stopping on signal 15."), std::string::npos) << host.Output();
}

// The host's stop (Ctrl-C, SIGTERM) while a dialog waits for an answer on its console: the
// browser's dialogs, which the main thread asks for the bridge (a folder, a file to save, a
// certificate to sign with, a question), the host's own question on the main thread, and its
// save dialog on a worker (a file the page hands over to save). The dialog is answered as
// its user's cancel, the host ends as it does without one, and what its user types then is
// nobody's.
TEST_F(StandinHostTest, AStopWhileADialogWaitsOnTheConsoleCancelsItAndEndsTheHost)
{
    using Request = UserInterface::Request;
    using Kind = UserInterface::Kind;
    struct Dialog
    {
        const char* name;
        const char* prompt;
        // Asks the dialog; true when the answer is its user's cancel.
        std::function<bool(Peer&, const Served&)> ask;
    };
    const std::string folder = m_dir.File("proposed");
    std::filesystem::create_directories(folder);
    const auto relayed = [](Kind kind, const std::wstring& text) {
        return [kind, text](Peer& host, const Served&) {
            Request request;
            request.kind = kind;
            request.text = text;
            request.rows = {{L"first"}, {L"second"}};
            const std::string socket = DialogRelay::FindHostSocket(host.Id());
            EXPECT_FALSE(socket.empty()) << "the host listens for its browser's dialogs";
            const UserInterface::Answer answer = DialogRelay::Ask(socket, host.Id(), request);
            return !answer.accepted && answer.path.empty() && answer.row < 0;
        };
    };
    const Dialog dialogs[] = {
        {"the browser's folder dialog", "Folder (empty to cancel): ", relayed(Kind::DirectoryPicker, L"Pick")},
        {"the browser's save dialog", "; empty to cancel): ",
         relayed(Kind::SaveFileDialog, KorvexTest::W(folder + "/report.bin"))},
        {"the certificate choice", "Row number", relayed(Kind::ListChoice, L"Sign with")},
        {"the browser's question", "Yes/No? ", relayed(Kind::YesNoBox, L"Go on?")},
        {"the host's own question", "Yes/No? ",
         [](Peer&, const Served& served) {
             const ServerTest::HttpAnswer answer =
                 served.Send("GET", "dialog?type=approval&title=Stop&message=Asked", nullptr);
             return answer.status == 200 && KorvexTest::ParseJson(answer.body)["clicked_button"] == "no";
         }},
        {"the host's save dialog", "Save as (an absolute path; empty to cancel): ",
         [](Peer&, const Served& served) {
             std::vector<std::string> arguments = served.Header();
             arguments.insert(arguments.end(), {"--max-time", "60", "-H", "X-Korvex-Operation: save", "-H",
                                                "Content-Disposition: attachment; filename=\"plan.txt\"",
                                                "--data-binary", "plan", served.address + "process"});
             // Cancelled: nothing saved, the request answered as a cancelled save is (or cut
             // by the stop, whichever comes first).
             const ServerTest::HttpAnswer answer = ServerTest::CurlAnswer(arguments);
             return answer.status == 202 || answer.status == 0 || answer.status == 503;
         }},
    };
    for (const Dialog& dialog : dialogs)
    {
        for (const int signal : {SIGINT, SIGTERM})
        {
            SCOPED_TRACE(std::string(dialog.name) + ", signal " + std::to_string(signal));
            Peer host(HostCommand(), m_dir.File("host.log"));
            const Served served = ServedAddress(host);
            ASSERT_FALSE(served.address.empty()) << host.Output();
            auto cancelled = std::async(std::launch::async, [&] { return dialog.ask(host, served); });
            ASSERT_TRUE(host.WaitForOutput(dialog.prompt)) << host.Output();
            host.Signal(signal);
            if (cancelled.wait_for(std::chrono::milliseconds(StopBoundMs)) != std::future_status::ready)
            {
                ADD_FAILURE() << "the dialog still waits after the stop: " << host.Output();
                host.Signal(SIGKILL);
            }
            EXPECT_TRUE(cancelled.get()) << host.Output();
            if (!host.WaitForEnd(StopBoundMs))
            {
                ADD_FAILURE() << "still running after the stop: " << host.Output();
                host.Signal(SIGKILL);
            }
            EXPECT_EQ(host.Wait(), 0) << host.Output();
            EXPECT_NE(host.Output().find("Stopping on signal " + std::to_string(signal) + "."), std::string::npos)
                << host.Output();
            EXPECT_EQ(host.Output().find("The stop did not end within"), std::string::npos) << host.Output();
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing was saved";
}

// A download under way when SIGTERM comes: one without end, one whose server drips what
// it announced, a hundred bytes a second, so that no read ever waits long enough to time
// out, one still connecting to an address that never answers its SYN, and one whose
// server drips a TLS handshake record that never ends. The host ends at once all the same
// and leaves nothing in its temporary folder.
TEST_F(StandinHostTest, ADownloadUnderWayEndsWithTheHost)
{
    KorvexTest::BackgroundProcess server({"python3", KorvexTest::DataFile("server/fake_file_server.py"),
                                          m_dir.File("port"), m_dir.File("server.log"), m_dir.Path()},
                                         m_dir.File("server.out"));
    const std::string port = KorvexTest::WaitForFile(m_dir.File("port"));
    ASSERT_FALSE(port.empty()) << server.Output();
    const auto requested = [this]
    {
        for (int attempt = 0; attempt < 3000 && KorvexTest::ReadFileBytes(m_dir.File("server.log")).empty();
             ++attempt)
            usleep(10000);
        return !KorvexTest::ReadFileBytes(m_dir.File("server.log")).empty();
    };
    KorvexTest::UnansweredLoopbackPort unanswered;
    KorvexTest::StallingPeer tls(m_dir.Path(), "tls", KorvexTest::StallingPeer::EndlessTlsHandshake);
    const struct
    {
        const char* name;
        std::string url;
        std::function<bool()> underWay;
    } cases[] = {
        {"endless", "http://127.0.0.1:" + port + "/x?endless=1&disposition=x.bin", requested},
        {"drip", "http://127.0.0.1:" + port + "/x?drip=1&disposition=x.bin", requested},
        {"syn_never_answered", unanswered.Url() + "x.bin",
         [&] { return unanswered.WaitForConnectAttempt(); }},
        {"tls_handshake_never_ends", "https://127.0.0.1:" + std::to_string(tls.Port()) + "/x.bin",
         [&] { return tls.WaitForClient(); }},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        KorvexTest::WriteFileBytes(m_dir.File("server.log"), "");
        Peer host(HostCommand(), m_dir.File(std::string("host-") + row.name + ".log"));
        const Served served = ServedAddress(host);
        ASSERT_FALSE(served.address.empty()) << host.Output();
        auto download = std::async(
            std::launch::async,
            [&] { return served.Send("GET", "download?url=" + URI::UrlEncode(row.url, false), nullptr); });
        ASSERT_TRUE(host.WaitForOutput("Progress: ")) << host.Output();
        ASSERT_TRUE(row.underWay()) << "the download never started";
        ExpectEndsOnSigterm(host);
        download.wait();
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.File("root/Korvex/Temp")))
            if (!entry.is_directory())
                left.push_back(entry.path().string());
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

namespace
{
constexpr int64_t MiB = 1024 * 1024;

// The file system of a folder as a process sees it in its own mount namespace.
struct DiskFigures
{
    int64_t free = -1;
    int64_t used = -1;
};

DiskFigures FiguresOf(const std::string& folder)
{
    struct statvfs st = {};
    if (statvfs(folder.c_str(), &st) != 0)
        return DiskFigures();
    const int64_t block = static_cast<int64_t>(st.f_frsize);
    return {static_cast<int64_t>(st.f_bavail) * block, static_cast<int64_t>(st.f_blocks - st.f_bfree) * block};
}

// Samples a disk's figures on a thread of its own until it goes: the least free and the
// most used seen.
class DiskSampler
{
public:
    explicit DiskSampler(std::string folder) : m_folder(std::move(folder)), m_thread([this] { Run(); }) {}
    ~DiskSampler()
    {
        m_running = false;
        m_thread.join();
    }
    DiskSampler(const DiskSampler&) = delete;
    DiskSampler& operator=(const DiskSampler&) = delete;

    int64_t LeastFree() const { return m_leastFree; }
    int64_t MostUsed() const { return m_mostUsed; }

private:
    void Run()
    {
        while (m_running)
        {
            const DiskFigures figures = FiguresOf(m_folder);
            if (figures.free >= 0)
            {
                m_leastFree = std::min<int64_t>(m_leastFree, figures.free);
                m_mostUsed = std::max<int64_t>(m_mostUsed, figures.used);
            }
            usleep(500);
        }
    }

    std::string m_folder;
    std::atomic<bool> m_running{true};
    std::atomic<int64_t> m_leastFree{INT64_MAX};
    std::atomic<int64_t> m_mostUsed{0};
    std::thread m_thread;
};

// The regular files below a folder.
std::vector<std::string> FilesBelow(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
        if (entry->is_regular_file())
            files.push_back(entry->path().string());
    return files;
}

// The files the host keeps below its root's temporary folder: the mark that tells its process
// lives (".<its folder>.lock", beside its folder in the user's folder) left out.
std::vector<std::string> TempFilesBelow(const std::string& temp)
{
    std::vector<std::string> files = FilesBelow(temp);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& file)
                               {
                                   const std::filesystem::path path(file);
                                   const std::string name = path.filename().string();
                                   return name.size() > 6 && name[0] == '.' &&
                                          name.compare(name.size() - 5, 5, ".lock") == 0 &&
                                          path.parent_path().parent_path().filename() == "Temp";
                               }),
                files.end());
    return files;
}
} // namespace

namespace
{
// The entries of the user's temporary folder under a host's root whose names begin with the
// text (a process's folder is "<process id>_...", its mark ".<process id>_....lock").
std::vector<std::string> TempEntriesStartingWith(const std::string& root, const std::string& start)
{
    std::vector<std::string> found;
    for (const std::string& name : KorvexTest::FileNames(root + "/Korvex/Temp/" + std::to_string(::geteuid())))
        if (name.rfind(start, 0) == 0)
            found.push_back(name);
    return found;
}
} // namespace

// Two add-ons of one user on one root: while the first downloads a file for its host, a
// second one starts and stops, a third is refused the first one's port and a fourth is
// killed. None of them touches the first one's files: it processes its file when the download
// ends. The next start removes what the killed one left, and nothing is left in the end.
TEST_F(StandinHostTest, AnotherAddonsStartsAndEndsLeaveThisOnesFilesAlone)
{
    std::filesystem::create_directories(m_dir.File("files"));
    // Large enough that its held half keeps coming (alive) for minutes: the download stays
    // under way, within its bound on progress, however long a loaded machine takes.
    std::string content(4000000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    KorvexTest::WriteFileBytes(m_dir.File("files/job.txt"), content);
    KorvexTest::BackgroundProcess server({"python3", KorvexTest::DataFile("server/fake_file_server.py"),
                                          m_dir.File("port"), m_dir.File("server.log"), m_dir.File("files")},
                                         m_dir.File("server.out"));
    const std::string port = KorvexTest::WaitForFile(m_dir.File("port"));
    ASSERT_FALSE(port.empty()) << server.Output();
    const std::string root = m_dir.File("root");

    Peer first(HostCommand(), m_dir.File("first.log"));
    const Served served = ServedAddress(first);
    ASSERT_FALSE(served.address.empty()) << first.Output();
    const std::string url = "http://127.0.0.1:" + port + "/job.txt?disposition=job.txt&hold=go&alive=1";
    // Its client waits as long as the job tells it that it moves on.
    auto job = std::async(std::launch::async,
                          [&]
                          {
                              return KorvexTest::RunCommand(ServerTest::ClientsCommand(
                                  {"ask", std::to_string(PortOf(served)), "download?url=" + URI::UrlEncode(url, false),
                                   "X-Korvex-Access-Token: " + served.token}));
                          });
    // The download is under way: its first half lies in the first host's folder.
    const std::string firstFolder = std::to_string(first.Id()) + "_";
    const auto downloading = [&]
    {
        for (const std::string& folder : TempEntriesStartingWith(root, firstFolder))
            for (const std::string& file : FilesBelow(root + "/Korvex/Temp/" + std::to_string(::geteuid()) + "/" + folder))
                if (std::filesystem::file_size(file) > 0)
                    return true;
        return false;
    };
    for (int attempt = 0; attempt < 3000 && !downloading(); ++attempt)
        usleep(10000);
    ASSERT_TRUE(downloading()) << first.Output();

    {
        Peer second(HostCommand(), m_dir.File("second.log"));
        ASSERT_FALSE(ServedAddress(second).address.empty()) << second.Output();
        ExpectEndsOnSigterm(second);
    }
    std::string firstPort = served.address.substr(served.address.rfind(':') + 1);
    firstPort.pop_back();
    const KorvexTest::CommandResult refused =
        KorvexTest::RunCommand({m_host, "--server", KorvexTest::ClosedLoopbackUrl(), "--port", firstPort,
                                "--range", "0", "--root", root, "--user-data", m_dir.File("user")});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    std::string killedFolder;
    {
        Peer killed(HostCommand(), m_dir.File("killed.log"));
        ASSERT_FALSE(ServedAddress(killed).address.empty()) << killed.Output();
        killedFolder = std::to_string(killed.Id()) + "_";
        killed.Signal(SIGKILL);
        killed.Wait();
    }
    EXPECT_EQ(TempEntriesStartingWith(root, killedFolder).size(), 1u) << "the killed host's folder stays";
    {
        Peer next(HostCommand(), m_dir.File("next.log"));
        ASSERT_FALSE(ServedAddress(next).address.empty()) << next.Output();
        EXPECT_TRUE(TempEntriesStartingWith(root, killedFolder).empty()) << "a start removes it";
        EXPECT_TRUE(TempEntriesStartingWith(root, "." + killedFolder).empty()) << "with its mark";
        ExpectEndsOnSigterm(next);
    }

    KorvexTest::WriteFileBytes(m_dir.File("files/go"), "");
    const KorvexTest::CommandResult answer = job.get();
    EXPECT_EQ(answer.output.rfind("HTTP/1.1 202 ", 0), 0u) << answer.output;
    ASSERT_TRUE(first.WaitForOutput("Processing files:\n  job.txt\n")) << first.Output();
    ExpectEndsOnSigterm(first);
    EXPECT_TRUE(FilesBelow(root + "/Korvex/Temp").empty()) << FilesBelow(root + "/Korvex/Temp").front();
}

// Uploads on a root of 96 MiB of the host's own (a tmpfs in a mount namespace of its own)
// that keeps 32 MiB free. While one slow upload holds the file routes, ten more of 24 MiB
// each are turned away from their heads: the disk takes none of their bytes. Then ten such
// uploads to the file routes and ten to a route of the server's own (whose bodies the
// server keeps in files while they arrive) at once: together they never leave less than
// the reserve free; none leaves a file behind. A slow upload under way does not keep the
// host from ending.
TEST_F(StandinHostTest, UploadsNeverCrossTheReserveAndThoseTurnedAwayNeverReachTheDisk)
{
    if (const std::string unavailable = NoOwnMountNamespace(); !unavailable.empty())
        GTEST_SKIP() << unavailable;
    Peer host(HostOnSmallDisk(96, {"--min-free-mib", "32"}), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const std::string disk = SmallDiskOf(host);
    ASSERT_EQ(FiguresOf(disk).used + FiguresOf(disk).free, 96 * MiB) << "not the host's own disk";
    const std::string temp = disk + "/Korvex/Temp";

    const std::string large = m_dir.File("large.bin");
    KorvexTest::WriteFileBytes(large, std::string(24 * MiB, 'u'));
    const auto upload = [&](const std::string& route)
    {
        std::vector<std::string> arguments = served.Header();
        arguments.insert(arguments.end(), {"--max-time", KorvexTest::PatientSeconds(60), "-H", "Expect:", "--data-binary", "@" + large,
                                           served.address + route});
        return ServerTest::CurlAnswer(arguments);
    };
    const auto uploadAtOnce = [&](const std::vector<std::string>& routes)
    {
        std::vector<std::future<ServerTest::HttpAnswer>> answers;
        for (const std::string& route : routes)
            answers.push_back(std::async(std::launch::async, upload, route));
        std::vector<ServerTest::HttpAnswer> results;
        for (auto& answer : answers)
            results.push_back(answer.get());
        return results;
    };

    // An upload of a megabyte, a kilobyte at a time, that holds the routes once they take it.
    const std::string address = served.address.substr(served.address.rfind(':') + 1);
    const std::string port = address.substr(0, address.size() - 1);
    const auto startSlowUpload = [&]
    {
        auto slow = std::make_unique<KorvexTest::BackgroundProcess>(
            std::vector<std::string>{"python3", "-c",
                                     "import socket, sys, time\n"
                                     "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                                     "s.sendall(('POST /process HTTP/1.1\\r\\nHost: x\\r\\n'\n"
                                     "           'X-Korvex-Access-Token: %s\\r\\n'\n"
                                     "           'Content-Length: 1048576\\r\\n\\r\\n' % sys.argv[2]).encode())\n"
                                     "while True:\n"
                                     "    s.sendall(b'd' * 1024)\n"
                                     "    time.sleep(0.1)\n",
                                     port, served.token},
            m_dir.File("slow.out"));
        for (int attempt = 0; attempt < 2000 && TempFilesBelow(temp).empty(); ++attempt)
            usleep(10000);
        EXPECT_FALSE(TempFilesBelow(temp).empty()) << "the slow upload never took the routes";
        return slow;
    };

    auto slow = startSlowUpload();
    {
        const int64_t usedBefore = FiguresOf(disk).used;
        const DiskSampler sampler(disk);
        for (const ServerTest::HttpAnswer& answer : uploadAtOnce(std::vector<std::string>(10, "process")))
        {
            EXPECT_EQ(answer.status, 400) << answer.head << answer.body;
            EXPECT_NE(answer.head.find("Connection: close\r\n"), std::string::npos) << answer.head;
        }
        // What the slow upload and the host's log add meanwhile.
        EXPECT_LT(sampler.MostUsed() - usedBefore, MiB) << "bodies turned away reached the disk";
    }

    slow.reset(); // its connection closes, and so ends its upload
    for (int attempt = 0; attempt < 2000 && !TempFilesBelow(temp).empty(); ++attempt)
        usleep(10000);
    ASSERT_TRUE(TempFilesBelow(temp).empty()) << TempFilesBelow(temp).front();
    {
        const DiskSampler sampler(disk);
        std::vector<std::string> routes(10, "process");
        routes.insert(routes.end(), 10, "ping");
        const std::vector<ServerTest::HttpAnswer> answers = uploadAtOnce(routes);
        for (size_t i = 0; i < answers.size(); ++i)
        {
            SCOPED_TRACE(routes[i]);
            const int status = answers[i].status;
            // Taken, turned away as busy, or refused for the reserve.
            if (routes[i] == "process")
                EXPECT_TRUE(status == 202 || status == 400 || status == 500) << answers[i].head << answers[i].body;
            else
                EXPECT_TRUE(status == 200 || status == 507) << answers[i].head << answers[i].body;
        }
        EXPECT_GE(sampler.LeastFree(), 32 * MiB);
    }

    const std::vector<std::string> left = TempFilesBelow(temp);
    EXPECT_TRUE(left.empty()) << left.front();

    slow = startSlowUpload();
    ExpectEndsOnSigterm(host);
}

// An upload on a root of 64 MiB of the host's own (a tmpfs in a mount namespace of its own)
// that keeps 24 MiB free: a file of 24 MiB has room above the reserve once, not twice. It
// reaches the host (moved from where its body was stored into the folder the host is
// handed, not copied beside it), the disk never holds less than the reserve free on the
// way, and nothing of it is left behind.
TEST_F(StandinHostTest, AnUploadTakesItsRoomOnTheDiskOnceOnItsWayToTheHost)
{
    if (const std::string unavailable = NoOwnMountNamespace(); !unavailable.empty())
        GTEST_SKIP() << unavailable;
    Peer host(HostOnSmallDisk(64, {"--min-free-mib", "24"}), m_dir.File("host.log"));
    const Served served = ServedAddress(host);
    ASSERT_FALSE(served.address.empty()) << host.Output();
    const std::string disk = SmallDiskOf(host);
    ASSERT_EQ(FiguresOf(disk).used + FiguresOf(disk).free, 64 * MiB) << "not the host's own disk";
    ASSERT_GT(FiguresOf(disk).free, 48 * MiB);

    const std::string model = m_dir.File("model.ifc");
    KorvexTest::WriteFileBytes(model, std::string(24 * MiB, 'm'));
    std::vector<std::string> arguments = served.Header();
    arguments.insert(arguments.end(), {"--max-time", KorvexTest::PatientSeconds(60), "-H", "Expect:", "-H",
                                       "Content-Disposition: attachment; filename=\"model.ifc\"", "--data-binary",
                                       "@" + model, served.address + "process"});
    {
        const DiskSampler sampler(disk);
        const ServerTest::HttpAnswer answer = ServerTest::CurlAnswer(arguments);
        EXPECT_EQ(answer.status, 202) << answer.head << answer.body;
        EXPECT_GE(sampler.LeastFree(), 24 * MiB);
    }
    // Named as the temporary file that took the body: random letters, then its name.
    EXPECT_TRUE(host.WaitForOutput("model.ifc\n")) << host.Output();
    EXPECT_NE(host.Output().find("Processing files:\n  "), std::string::npos) << host.Output();
    const std::vector<std::string> left = TempFilesBelow(disk + "/Korvex/Temp");
    EXPECT_TRUE(left.empty()) << left.front();
    ExpectEndsOnSigterm(host);
}

// A plug-in of two files (Half: its library and its helper library) lies on a small disk of
// the host's own, its shared plug-in folder (a tmpfs in a mount namespace of its own). Its
// update (a package of the helper, two data files and the library, from a plug-in server of
// the test's own) runs out of space while it is staged, at each of its files in turn: the
// installed plug-in stays as it was and answers as before, nothing of the update is left
// on the disk, and the log names the full disk, not a lock. With room enough, the update
// replaces both libraries.
TEST_F(StandinHostTest, APluginUpdateThatRunsOutOfSpaceLeavesTheInstalledPluginWorking)
{
    if (const std::string unavailable = NoOwnMountNamespace(); !unavailable.empty())
        GTEST_SKIP() << unavailable;
    const std::string half1 = std::string(KORVEX_TEST_PLUGIN_DIR) + "/half1/";
    const std::string half2 = std::string(KORVEX_TEST_PLUGIN_DIR) + "/half2/";
    constexpr int64_t Page = 4096;
    // The package's files in the order they are staged (by name, the library last), and
    // their bytes.
    std::mt19937 random(88);
    const auto noise = [&](size_t size) {
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        return bytes;
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"half-data-1.bin", noise(256 * 1024)},
        {"half-data-2.bin", noise(256 * 1024)},
        {"libhalfhelper.so", KorvexTest::ReadFileBytes(half2 + "libhalfhelper.so")},
        {"Plugin_Half.so", KorvexTest::ReadFileBytes(half2 + "Plugin_Half2.so")},
    };
    std::vector<std::string> zipCommand = {"python3", "-c",
                                           "import sys, zipfile\n"
                                           "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                           "    for i in range(2, len(sys.argv), 2):\n"
                                           "        z.writestr(sys.argv[i], open(sys.argv[i + 1], 'rb').read())\n",
                                           m_dir.File("half.zip")};
    for (const auto& file : files)
    {
        KorvexTest::WriteFileBytes(m_dir.File("entry-" + file.first), file.second);
        zipCommand.insert(zipCommand.end(), {file.first, m_dir.File("entry-" + file.first)});
    }
    ASSERT_EQ(KorvexTest::RunCommand(zipCommand).exitCode, 0);

    // The plug-in server: no answer to the check list (every plug-in runs), the package.
    Json::Value scenario;
    scenario["check-list"]["status"] = 404;
    scenario["get"]["Half"]["package"] = m_dir.File("half.zip");
    KorvexTest::WriteFileBytes(m_dir.File("scenario.json"), Json::FastWriter().write(scenario));
    KorvexTest::BackgroundProcess server({"python3", KorvexTest::DataFile("server/fake_plugin_server.py"),
                                          m_dir.File("port"), m_dir.File("server.log"), m_dir.File("scenario.json")},
                                         m_dir.File("server.out"));
    const std::string port = KorvexTest::WaitForFile(m_dir.File("port"));
    ASSERT_FALSE(port.empty()) << server.Output();

    const auto pagesOf = [&](size_t bytes) { return (static_cast<int64_t>(bytes) + Page - 1) / Page; };
    struct Case
    {
        std::string what;
        int64_t room; // bytes the disk has left when the update comes; -1: all it has
        std::string failing;
    };
    std::vector<Case> cases;
    int64_t stagedPages = 0;
    for (const auto& file : files)
    {
        // Room for the files before it and half of it.
        cases.push_back({"no room for " + file.first, (stagedPages + pagesOf(file.second.size()) / 2) * Page,
                         file.first});
        stagedPages += pagesOf(file.second.size());
    }
    cases.push_back({"no room for the plug-in's file list", stagedPages * Page, ".Plugin_Half.files"});
    cases.push_back({"room enough", -1, ""});
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string root = m_dir.File("root" + std::to_string(i));
        const std::string plugins = root + "/Korvex/Plugin";
        std::filesystem::create_directories(plugins);
        // The library's log goes to the host's standard error.
        std::filesystem::create_directories(root + "/Korvex/KorvexTools/root");
        KorvexTest::WriteFileBytes(root + "/Korvex/KorvexTools/root/config.ini", "[Zentrak]\ndebugviewLog=1\n");
        std::vector<std::string> command = {
            "unshare",
            "-rm",
            "sh",
            "-c",
            "mount -t tmpfs -o size=4m,mode=0755 korvex \"$0\" && cp \"$1\" \"$0/Plugin_Half.so\" && "
            "cp \"$2\" \"$0/libhalfhelper.so\" && shift 2 && exec \"$@\"",
            plugins,
            half1 + "Plugin_Half1.so",
            half1 + "libhalfhelper.so",
            m_host,
            "--server",
            "http://127.0.0.1:" + port + "/",
            "--port",
            "0",
            "--range",
            "0",
            "--root",
            root,
            "--user-data",
            m_dir.File("user")};
        Peer host(command, m_dir.File("host" + std::to_string(i) + ".log"));
        const Served served = ServedAddress(host);
        ASSERT_FALSE(served.address.empty()) << host.Output();
        const std::string disk = "/proc/" + std::to_string(host.Id()) + "/root" + plugins;
        // The list waits for the start-up work, which found the plug-in.
        const ServerTest::HttpAnswer list = served.Send("GET", "plugin", nullptr);
        ASSERT_NE(list.body.find("\"Half\""), std::string::npos) << list.body << host.Output();
        if (c.room >= 0)
        {
            const int64_t free = FiguresOf(disk).free;
            ASSERT_GT(free, c.room);
            KorvexTest::WriteFileBytes(disk + "/.filler", std::string(static_cast<size_t>(free - c.room), 'f'));
            ASSERT_EQ(FiguresOf(disk).free, c.room);
        }

        // A run the plug-in answers "not up to date" downloads the update.
        const std::string outdated = "{\"error_code\":40}";
        served.Send("POST", "plugin/Half", &outdated);
        const std::string plain = "{}";
        const Json::Value answer = KorvexTest::ParseJson(served.Send("POST", "plugin/Half", &plain).body);
        const std::string log = host.Output();
        if (c.failing.empty())
        {
            EXPECT_EQ(answer["major"].asInt(), 2) << log;
            EXPECT_EQ(answer["helper"].asInt(), 2);
            for (const auto& file : files)
                EXPECT_EQ(KorvexTest::ReadFileBytes(disk + "/" + file.first), file.second) << file.first;
        }
        else
        {
            EXPECT_EQ(answer["major"].asInt(), 1) << log;
            EXPECT_EQ(answer["helper"].asInt(), 1);
            EXPECT_EQ(KorvexTest::ReadFileBytes(disk + "/Plugin_Half.so"),
                      KorvexTest::ReadFileBytes(half1 + "Plugin_Half1.so"));
            EXPECT_EQ(KorvexTest::ReadFileBytes(disk + "/libhalfhelper.so"),
                      KorvexTest::ReadFileBytes(half1 + "libhalfhelper.so"));
            EXPECT_NE(log.find("Failed to install plugin update Half: \"" + c.failing + "\" cannot be staged in \"" +
                               plugins + "/\": No space left on device"),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find("still locked"), std::string::npos);
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(disk))
                left.push_back(entry.path().filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{".filler", "Plugin_Half.so", "libhalfhelper.so"}));
        }
        ExpectEndsOnSigterm(host);
    }
}
