// The file routes over curl: downloads from a python3 fake of a web server, request
// bodies and files on the machine; saved where the user chooses or handed to the host in
// a fresh folder, one operation at a time.
#include "Addon/AddOnLogic.h"
#include "Addon/FileHandler.h"
#include "CUtils.h"
#include "CopyLimits.h"
#include "Network/ConnectLimits.h"
#include "Network/CookiesManager.h"
#include "Network/HTTPConnector.h"
#include "Network/HTTPInputStream.h"
#include "Network/Socket.h"
#include "Network/SocketFactory.h"
#include "Network/URI.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"
#include "text/LocalizationManager.h"

#include "AddonTestFixture.h"
#include "BackgroundProcess.h"
#include "JsonTestSupport.h"
#include "NetworkTestSupport.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"
#include "Patience.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using KorvexTest::N;
using KorvexTest::TestAddon;
using KorvexTest::W;
using ServerTest::HttpAnswer;

// What the host found in the folder it was handed: file names (below it: "sub/name") and
// their bytes.
using FolderContent = std::map<std::string, std::string>;

FolderContent ReadFolder(const std::wstring& folder)
{
    FolderContent content;
    const std::filesystem::path root(N(folder));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            content[entry.path().lexically_relative(root).string()] = KorvexTest::ReadFileBytes(entry.path().string());
    return content;
}

// An address as a query value, as the page writes it.
std::string Encoded(const std::string& url)
{
    return URI::UrlEncode(url, false);
}

std::string Utf8(LocalizedStringCode code)
{
    return LocalizationManager::Get(code);
}

// Anything made, written or moved into a folder (its own entries) from construction on.
class FolderWatch
{
public:
    explicit FolderWatch(const std::string& folder) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0) << folder;
    }
    ~FolderWatch() { close(m_fd); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool SawChange() const
    {
        char events[4096];
        return read(m_fd, events, sizeof events) > 0;
    }

private:
    int m_fd;
};

class FileHandlerTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        m_addon = MakeAddon(true, "b1", true);
        m_base = Serve(*m_addon);
        m_header = std::string(AddonBase::AccessTokenHeader) + ": " + m_addon->GenerateCEFAccessToken();
        // The browser window that a failed operation brings forward.
        WindowSystem::RecordOperations(true);
        m_bridgeWindow = WindowSystem::Create(987654, nullptr, L"Korvex Tools", true);
        m_addon->GetAddOnLogic()->CEFWindowHandleObtained(m_bridgeWindow);
        m_addon->processFiles = [this](const std::wstring& folder, std::wstring& text, MKXProgressListener*)
        {
            m_hostFolder = folder;
            m_hostSaw = ReadFolder(folder);
            text = m_hostText;
            return m_hostVerdict;
        };
        m_addon->customMessage = [this](AddonBase::UserMessage code, int, void*)
        {
            if (code != AddonBase::MessageExportRRFFile)
                return AddonBase::ResultUnhandled;
            ++m_exports;
            return 1;
        };
        ASSERT_TRUE(CUtils::CreateDirectories(W(m_served), false));
    }

    void TearDown() override
    {
        m_addon.reset();
        m_server.reset();
        WindowSystem::RecordOperations(false);
        AddonTest::TearDown();
    }

    // The fake web server, serving the files of m_served on host (127.0.0.1 or ::1).
    std::string StartServer(const std::string& host = "127.0.0.1")
    {
        KorvexTest::WriteFileBytes(m_serverLog, "");
        m_server.reset(new KorvexTest::BackgroundProcess({"python3", KorvexTest::DataFile("server/fake_file_server.py"),
                                                          m_dir.File("port"), m_serverLog, m_served, host},
                                                         m_dir.File("server.out")));
        const std::string port = KorvexTest::WaitForFile(m_dir.File("port"));
        EXPECT_FALSE(port.empty()) << m_server->Output();
        const bool six = host.find(':') != std::string::npos;
        return "http://" + (six ? "[" + host + "]" : host) + ":" + port + "/";
    }

    // The requests the fake saw, one JSON value each.
    std::vector<Json::Value> ServerRequests() const
    {
        std::vector<Json::Value> requests;
        std::istringstream lines(KorvexTest::ReadFileBytes(m_serverLog));
        for (std::string line; std::getline(lines, line);)
            requests.push_back(KorvexTest::ParseJson(line));
        return requests;
    }

    // One request (curl's arguments after the address) while this thread runs the host's
    // main loop; then the messages the request left for the main thread run too.
    HttpAnswer Send(const std::string& route, const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> all = {"-H", m_header, "--max-time", KorvexTest::PatientSeconds(60)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        all.push_back(m_base + route);
        auto answer = std::async(std::launch::async, [&] { return ServerTest::CurlAnswer(all); });
        EXPECT_TRUE(PumpUntil(*m_addon, [&]
                              { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        for (int round = 0; round < 3; ++round)
            m_addon->DispatchWindowMessages();
        return answer.get();
    }

    // The body as the request of "process", with the file name the client gives.
    HttpAnswer Process(const std::string& bytes, const std::string& fileName,
                       const std::vector<std::string>& headers = {})
    {
        const std::string body = m_dir.File("body.bin");
        KorvexTest::WriteFileBytes(body, bytes);
        std::vector<std::string> arguments = {"--data-binary", "@" + body};
        if (!fileName.empty())
            arguments.insert(arguments.end(), {"-H", "Content-Disposition: attachment; filename=\"" + fileName + "\""});
        for (const std::string& header : headers)
            arguments.insert(arguments.end(), {"-H", header});
        return Send("process", arguments);
    }

    HttpAnswer ProcessFile(const std::string& path) { return Send("process-file", {"--data-binary", path}); }

    // Whether a finished operation brought the browser window forward (the user message 13).
    bool BrowserBroughtForward() const
    {
        const std::string operation = "SetForeground " + std::to_string(reinterpret_cast<uintptr_t>(m_bridgeWindow));
        const std::vector<std::string> operations = WindowSystem::GetOperations();
        return std::find(operations.begin() + std::min(m_operationsSeen, operations.size()), operations.end(),
                         operation) != operations.end();
    }

    std::vector<UserInterface::Request> Shown(UserInterface::Kind kind) const
    {
        std::vector<UserInterface::Request> shown;
        for (const UserInterface::Request& request : UserInterface::GetShownRequests())
            if (request.kind == kind)
                shown.push_back(request);
        return shown;
    }

    // Forgets what earlier requests showed and did.
    void ResetObservations()
    {
        UserInterface::Reset();
        m_operationsSeen = WindowSystem::GetOperations().size();
        m_hostFolder.clear();
        m_hostSaw.clear();
    }

    // A ZIP archive of the entries (name, bytes), written by python's zipfile.
    std::string MakeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries)
    {
        const std::string path = m_dir.File(name);
        std::vector<std::string> command = {
            "python3", "-c",
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    for i in range(2, len(sys.argv), 2):\n"
            "        z.writestr(sys.argv[i], open(sys.argv[i + 1], 'rb').read())\n",
            path};
        for (size_t i = 0; i < entries.size(); ++i)
        {
            const std::string source = m_dir.File("entry" + std::to_string(i));
            KorvexTest::WriteFileBytes(source, entries[i].second);
            command.insert(command.end(), {entries[i].first, source});
        }
        const KorvexTest::CommandResult made = KorvexTest::RunCommand(command);
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return path;
    }

    std::string TempFolder() const { return N(CUtils::GetTempPathKX()); }

    // What the library's temporary folder holds (files and folders, by name).
    std::vector<std::string> TempLeftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(TempFolder()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // A ZIP archive whose entries are deflated (python's zipfile).
    std::string MakeDeflatedZip(const std::string& name, const std::string& entryName, size_t zeros)
    {
        const std::string path = m_dir.File(name);
        const KorvexTest::CommandResult made = KorvexTest::RunCommand(
            {"python3", "-c",
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "    z.writestr(sys.argv[2], bytes(int(sys.argv[3])))\n",
             path, entryName, std::to_string(zeros)});
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return path;
    }

    // An answer that refused the file: 500 with the reason, no path of the machine in it,
    // nothing handed to the host and nothing left in the temporary folder.
    void ExpectRefused(const HttpAnswer& answer, const std::string& reason)
    {
        EXPECT_EQ(answer.status, 500) << answer.body;
        EXPECT_NE(answer.body.find(reason), std::string::npos) << answer.body;
        EXPECT_EQ(answer.body.find(TempFolder()), std::string::npos) << answer.body;
        EXPECT_EQ(answer.body.find(m_dir.Path()), std::string::npos) << answer.body;
        EXPECT_TRUE(m_hostFolder.empty()) << "handed to the host";
        EXPECT_TRUE(BrowserBroughtForward());
        const std::vector<std::string> left = TempLeftovers();
        EXPECT_TRUE(left.empty()) << left.front();
    }

    std::unique_ptr<TestAddon> m_addon;
    std::string m_base;
    std::string m_header;
    void* m_bridgeWindow = nullptr;
    std::string m_served = m_dir.File("served");
    std::string m_serverLog = m_dir.File("server.log");
    std::unique_ptr<KorvexTest::BackgroundProcess> m_server;
    // The host's verdict and text, and what it was handed.
    bool m_hostVerdict = true;
    std::wstring m_hostText;
    std::wstring m_hostFolder;
    FolderContent m_hostSaw;
    int m_exports = 0;
    // Window operations made before the current observation.
    size_t m_operationsSeen = 0;
};

void ExpectAnswer(const HttpAnswer& answer, int status, const std::string& body)
{
    EXPECT_EQ(answer.status, status) << answer.head << answer.body;
    EXPECT_EQ(answer.body, body);
    EXPECT_NE(answer.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << answer.head;
}

TEST_F(FileHandlerTest, DownloadsThatCannotStartAreRefused)
{
    const std::string server = StartServer();
    KorvexTest::WriteFileBytes(m_served + "/a.txt", "served");
    const struct
    {
        std::vector<std::string> arguments;
        std::string route;
        std::string body;
    } cases[] = {
        {{"-X", "PUT"}, "download?url=" + Encoded(server + "a.txt"), "Invalid request type"},
        {{}, "download", "Missing url parameter"},
        {{"--data", "url="}, "download", "Missing url parameter"},
        {{}, "download?url=" + Encoded(server + "a.txt") + "&method=FOO", "Failed to set desired method"},
        {{"--data", "url=" + Encoded(server + "a.txt") + "&method=get"}, "download", "Failed to set desired method"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.route);
        ExpectAnswer(Send(c.route, c.arguments), 400, c.body);
    }
    EXPECT_TRUE(ServerRequests().empty());
    EXPECT_EQ(m_addon->processFilesCalls, 0);
    EXPECT_FALSE(BrowserBroughtForward());
}

TEST_F(FileHandlerTest, TheExportAddressRunsTheHostsExportAndDownloadsNothing)
{
    const std::string server = StartServer();
    ExpectAnswer(Send("download?url=" + Encoded(server + "api/exportrrffile")), 200, "OK");
    EXPECT_EQ(m_exports, 1);
    EXPECT_TRUE(ServerRequests().empty());
}

// The fake gets the method, content type and body the page asked for; the host gets the
// downloaded file in its folder.
TEST_F(FileHandlerTest, ADownloadIsHandedToTheHostAsThePageAskedForIt)
{
    const std::string server = StartServer();
    KorvexTest::WriteFileBytes(m_served + "/plan.txt", "the plan");
    m_hostText = L"imported";
    ExpectAnswer(Send("download", {"--data-urlencode", "url=" + server + "plan.txt?disposition=site_plan.txt",
                                   "--data-urlencode", "method=PUT", "--data-urlencode",
                                   "content-type=application/json", "--data-urlencode", "post={\"š\":1}"}),
                 202, "imported");
    const std::vector<Json::Value> requests = ServerRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].asString(), "PUT");
    EXPECT_EQ(requests[0]["content_type"].asString(), "application/json");
    EXPECT_EQ(requests[0]["body"].asString(), "{\"š\":1}");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"site_plan.txt", "the plan"}}));
    EXPECT_EQ(m_hostFolder.rfind(CUtils::GetTempPathKX() + L"ext_", 0), 0u) << N(m_hostFolder);
    EXPECT_EQ(m_hostFolder.size(), CUtils::GetTempPathKX().size() + 8);
    // The download is gone, and so is the folder once the host has processed it.
    EXPECT_TRUE(TempLeftovers().empty());
    EXPECT_TRUE(Shown(UserInterface::Kind::MessageBox).empty());
    EXPECT_EQ(m_addon->processCompletedCalls, 1);

    // A plain GET with the address only.
    ResetObservations();
    ExpectAnswer(Send("download?url=" + Encoded(server + "plan.txt")), 202, "imported");
    EXPECT_EQ(ServerRequests().back()["method"].asString(), "GET");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"plan.txt", "the plan"}}));
}

// The name a page gave the file it downloads (a link's download attribute, sent as the part
// "file-name") names the host's file where the server's answer names none; the answer's own
// name wins; what a path or ".." leaves of the page's name is its bare name or nothing, and a
// name too long for the file system is shortened with its extension kept.
TEST_F(FileHandlerTest, ADownloadTakesThePagesNameWhereTheAnswerNamesNone)
{
    const std::string server = StartServer();
    KorvexTest::WriteFileBytes(m_served + "/plan.txt", "the plan");
    m_hostText = L"imported";
    const std::string longStem(300, 'a');
    const struct
    {
        const char* address; // after the server's address
        std::string fileName;
        std::string handed;
    } cases[] = {
        {"plan.txt", "V\xC3\xBDkaz st\xC4\x9Bn.csv", "V\xC3\xBDkaz st\xC4\x9Bn.csv"},
        {"plan.txt?disposition=site_plan.txt", "mine.csv", "site_plan.txt"},
        {"plan.txt", "../../escape.csv", "escape.csv"},
        {"plan.txt", "a/..", "plan.txt"},
        {"plan.txt", "", "plan.txt"},
        {"plan.txt", longStem + ".csv", std::string(251, 'a') + ".csv"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fileName);
        ResetObservations();
        // As the bridge sends it: a multipart form.
        ExpectAnswer(Send("download", {"--form-string", "url=" + server + c.address, "--form-string",
                                       "file-name=" + c.fileName}),
                     202, "imported");
        EXPECT_EQ(m_hostSaw, (FolderContent{{c.handed, "the plan"}}));
        EXPECT_TRUE(TempLeftovers().empty());
    }
}

// Addresses as RFC 3986 splits them: without a path the server is asked for "/", the
// fragment never goes to it; and answers as servers give them today, with interim answers
// (100 Continue, 103 Early Hints) before the final one.
TEST_F(FileHandlerTest, DownloadsTakeAddressesAndAnswersAsTheRfcsHaveThem)
{
    const std::string server = StartServer(); // http://127.0.0.1:PORT/
    const std::string authority = server.substr(0, server.size() - 1);
    KorvexTest::WriteFileBytes(m_served + "/index.txt", "the index");
    KorvexTest::WriteFileBytes(m_served + "/plan.txt", "the plan");
    KorvexTest::WriteFileBytes(m_served + "/plan x.txt", "spaced");
    m_hostText = L"imported";
    const struct
    {
        std::string url;
        const char* target;
        FolderContent handed;
    } cases[] = {
        {authority, "/", {{"index.txt", "the index"}}},
        {authority + "?x=1", "/?x=1", {{"index.txt", "the index"}}},
        {authority + "#top", "/", {{"index.txt", "the index"}}},
        {server + "plan.txt#frag", "/plan.txt", {{"plan.txt", "the plan"}}},
        {server + "plan.txt?interim=1", "/plan.txt?interim=1", {{"plan.txt", "the plan"}}},
        {authority + "?interim=1", "/?interim=1", {{"index.txt", "the index"}}},
        // Each address is asked for as written (RFC 3986 6.2.1): the query neither sorted nor
        // rid of repeats, "+" and escapes as they stand, "." segments and a last "/" kept;
        // only what a request line cannot carry as it stands is percent-encoded.
        {server + "plan.txt?b=2&a=1&a=3", "/plan.txt?b=2&a=1&a=3", {{"plan.txt", "the plan"}}},
        {server + "plan.txt?q=a+b&&c", "/plan.txt?q=a+b&&c", {{"plan.txt", "the plan"}}},
        {server + "dir%2Fplan.txt", "/dir%2Fplan.txt", {{"plan.txt", "the plan"}}},
        {server + "sub/%2e%2e/plan.txt", "/sub/%2e%2e/plan.txt", {{"plan.txt", "the plan"}}},
        {server + "files/", "/files/", {{"index.txt", "the index"}}},
        {server + "plan x.txt?q=a b", "/plan%20x.txt?q=a%20b", {{"plan x.txt", "spaced"}}},
        {server + "x?location=/plan%20x.txt%3Fa=1%26b", "/plan%20x.txt?a=1&b", {{"x", "spaced"}}},
        {server + "x?location=/plan x.txt", "/plan%20x.txt", {{"x", "spaced"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        ResetObservations();
        ExpectAnswer(Send("download?url=" + Encoded(c.url)), 202, "imported");
        EXPECT_EQ(ServerRequests().back()["target"].asString(), c.target);
        EXPECT_EQ(m_hostSaw, c.handed);
    }
    if (!KorvexTest::HaveIPv6Loopback())
        return;
    std::filesystem::remove(m_dir.File("port")); // the next server's port goes there
    const std::string six = StartServer("::1");
    ResetObservations();
    ExpectAnswer(Send("download?url=" + Encoded(six.substr(0, six.size() - 1))), 202, "imported");
    EXPECT_EQ(ServerRequests().back()["target"].asString(), "/");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"index.txt", "the index"}}));
}

// An archive sent for processing holds a cadastral file, its clip and the user's own
// drawings of the names the conversion would take: the host, preprocessing the folder, finds
// the user's drawings as they came and the cropped drawing under the next free name.
TEST_F(FileHandlerTest, PreprocessingAnArchiveKeepsTheUsersOwnDrawings)
{
    m_addon->processFiles = [this](const std::wstring& folder, std::wstring&, MKXProgressListener*)
    {
        m_addon->PreprocessDirectory(folder);
        m_hostFolder = folder;
        m_hostSaw = ReadFolder(folder);
        return true;
    };
    const std::string fixture = "cadastre/two_parcels_and_a_house";
    const std::string usersDrawing = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" units=\"1\">"
                                     "<line x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"/></svg>\n";
    const std::string usersCrop = usersDrawing + "<!-- cropped by the user -->\n";
    const std::string zip =
        MakeZip("parcel.zip", {{"parcel.vfk", KorvexTest::ReadFileBytes(KorvexTest::DataFile(fixture + ".vfk"))},
                               {"parcel.clip", KorvexTest::ReadFileBytes(KorvexTest::DataFile(fixture + ".clip"))},
                               {"parcel.svg", usersDrawing},
                               {"parcel_cropped.svg", usersCrop}});
    ExpectAnswer(Process(KorvexTest::ReadFileBytes(zip), "parcel.zip"), 202, "");
    EXPECT_EQ(m_hostSaw.at("parcel.svg"), usersDrawing);
    EXPECT_EQ(m_hostSaw.at("parcel_cropped.svg"), usersCrop);
    ASSERT_EQ(m_hostSaw.count("parcel_cropped (2).svg"), 1u);
    EXPECT_NE(m_hostSaw.at("parcel_cropped (2).svg").find("<svg"), std::string::npos);
    EXPECT_EQ(m_hostSaw.count("parcel.vfk"), 0u);
    EXPECT_EQ(m_hostSaw.count("parcel (2).svg"), 0u);
    EXPECT_EQ(m_hostSaw.size(), 4u);
}

// An IPv6 literal is connected to over IPv6; what stands before the last "@" of an address's
// authority is user information, never the server connected to.
TEST_F(FileHandlerTest, DownloadsGoToTheServerTheAuthorityNames)
{
    if (!KorvexTest::HaveIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
    const std::string server = StartServer("::1"); // http://[::1]:PORT/
    const std::string serverAuthority = server.substr(7, server.size() - 8);
    const std::string closed = KorvexTest::ClosedLoopbackUrl();
    const std::string closedAuthority = closed.substr(7, closed.size() - 8);
    KorvexTest::WriteFileBytes(m_served + "/six.txt", "over six");
    m_hostText = L"imported";

    ExpectAnswer(Send("download?url=" + Encoded(server + "six.txt")), 202, "imported");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"six.txt", "over six"}}));
    ResetObservations();
    ExpectAnswer(Send("download?url=" + Encoded("http://" + closedAuthority + "@" + serverAuthority + "/six.txt")),
                 202, "imported");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"six.txt", "over six"}}));
    ASSERT_EQ(ServerRequests().size(), 2u);

    // The server named as user information is not asked.
    const HttpAnswer refused =
        Send("download?url=" + Encoded("http://" + serverAuthority + "@" + closedAuthority + "/six.txt"));
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("Failed to download requested file"), std::string::npos) << refused.body;
    EXPECT_EQ(ServerRequests().size(), 2u);
}

// What stands before the "@" of a redirect's authority names no server (RFC 3986 3.2.1): a
// download sent on to "http://victim:x@server/" goes to the server with none of victim's
// cookies, and the server's cookie is stored for the server, not for victim.
TEST_F(FileHandlerTest, ARedirectsUserInformationNamesNoServerForTheCookies)
{
    const std::string server = StartServer(); // http://127.0.0.1:PORT/
    const std::string authority = server.substr(7, server.size() - 8);
    KorvexTest::WriteFileBytes(m_served + "/plan.txt", "the plan");
    CookiesManager& jar = HTTPConnector::GetGlobalCookiesManager();
    ASSERT_EQ(jar.SetCookie("victim.test", "session=secret; HttpOnly"), 0);
    m_hostText = L"imported";
    const std::string landing = "http://victim.test:x@" + authority + "/plan.txt?cookie=planted%3D1";
    ExpectAnswer(Send("download?url=" + Encoded(server + "plan.txt?location=" + Encoded(landing))), 202, "imported");
    const std::vector<Json::Value> requests = ServerRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["target"].asString(), "/plan.txt?cookie=planted%3D1");
    for (const Json::Value& request : requests)
        EXPECT_EQ(request["cookie"].asString().find("secret"), std::string::npos) << request["cookie"].asString();
    EXPECT_EQ(m_hostSaw, (FolderContent{{"plan.txt", "the plan"}}));
    EXPECT_EQ(jar.GenerateCookiesHeaderForHost("victim.test"), "Cookie: session=secret");
    EXPECT_EQ(jar.GenerateCookiesHeaderForHost(authority), "Cookie: planted=1");
}

// The server's "save" wins over the page's "process": the user chooses where the file
// goes; an answer of 202 with nothing to show, whatever the user chose.
TEST_F(FileHandlerTest, AFileTheServerMarksForSavingGoesWhereTheUserChooses)
{
    const std::string server = StartServer();
    KorvexTest::WriteFileBytes(m_served + "/r.bin", "new report");
    const std::string chosen = m_dir.File("chosen/report.pdf");
    ASSERT_TRUE(CUtils::CreateDirectories(W(chosen), true));
    KorvexTest::WriteFileBytes(chosen, "old report");

    // Another file system when the machine has one (/dev/shm), where a rename cannot go.
    std::string elsewhere;
    struct stat here = {}, shm = {};
    if (stat(m_dir.Path().c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev)
    {
        elsewhere = "/dev/shm/korvex-file-handler-" + std::to_string(getpid()) + ".pdf";
        KorvexTest::WriteFileBytes(elsewhere, "old report");
    }

    const std::string route =
        "download?url=" + Encoded(server + "r.bin?disposition=report.pdf&operation=SAVE");
    std::vector<std::string> targets = {chosen};
    if (!elsewhere.empty())
        targets.push_back(elsewhere);
    targets.push_back(""); // cancelled
    for (const std::string& target : targets)
    {
        SCOPED_TRACE(target);
        ResetObservations();
        UserInterface::ScriptAnswer({!target.empty(), W(target)});
        ExpectAnswer(Send(route, {"-H", "X-Korvex-Operation: process"}), 202, "");
        const auto dialogs = Shown(UserInterface::Kind::SaveFileDialog);
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].text, L"report.pdf");
        if (!target.empty())
        {
            EXPECT_EQ(KorvexTest::ReadFileBytes(target), "new report");
        }
        EXPECT_TRUE(Shown(UserInterface::Kind::MessageBox).empty());
        EXPECT_FALSE(BrowserBroughtForward());
        EXPECT_EQ(m_addon->processFilesCalls, 0);
        EXPECT_FALSE(CUtils::FileExists(CUtils::GetTempPathKX() + L"report.pdf"));
    }
    if (!elsewhere.empty())
        CUtils::DeleteFileKX(W(elsewhere));
    else
        std::cout << "[ SKIPPED part ] /dev/shm is on the same file system" << std::endl;
}

TEST_F(FileHandlerTest, TheHostsVerdictDecidesTheAnswerAndItsTextIsShownOnlyWhenItRefused)
{
    for (const bool verdict : {true, false})
    {
        SCOPED_TRACE(verdict);
        ResetObservations();
        m_hostVerdict = verdict;
        m_hostText = L"Nothing imported";
        const HttpAnswer answer = Process("drawing", "plan.svg");
        // The text is the answer either way; only a refusal shows it to the user.
        ExpectAnswer(answer, verdict ? 202 : 200, "Nothing imported");
        EXPECT_EQ(m_hostSaw.size(), 1u);
        EXPECT_EQ(m_hostSaw.begin()->second, "drawing");
        EXPECT_NE(m_hostSaw.begin()->first.find("plan.svg"), std::string::npos);
        const auto alerts = Shown(UserInterface::Kind::MessageBox);
        if (verdict)
            EXPECT_TRUE(alerts.empty());
        else
        {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].text, L"Nothing imported");
            EXPECT_EQ(alerts[0].title, LocalizationManager::GetW(LocalizedStringCode::STR_OPERATION_RESULT));
        }
        EXPECT_EQ(BrowserBroughtForward(), !verdict);
    }
    // The request bodies were the handler's own temporary files: none is left.
    std::vector<std::wstring> files;
    CUtils::GetFilesInDirectory(files, CUtils::GetTempPathKX());
    EXPECT_TRUE(files.empty()) << N(files.front());
}

// A body larger than the server keeps in memory reaches the host whole, by way of the
// server's temporary file, which does not outlive the request.
TEST_F(FileHandlerTest, ALargeBodyReachesTheHostWhole)
{
    std::string large(HTTPInputStream::DefaultBodySpoolSize + 12345, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7 + i / 251) % 256);
    // (curl would otherwise ask for "100 Continue", which the server refuses.)
    ExpectAnswer(Process(large, "large.bin", {"Expect:"}), 202, "");
    ASSERT_EQ(m_hostSaw.size(), 1u);
    EXPECT_TRUE(m_hostSaw.begin()->second == large) << "the host got " << m_hostSaw.begin()->second.size() << " bytes";
    std::vector<std::wstring> files;
    CUtils::GetFilesInDirectory(files, CUtils::GetTempPathKX());
    EXPECT_TRUE(files.empty()) << N(files.front());
}

// A page's form (FormData) posted to "process": its one file reaches the host under the name
// its part gives (dots inside a name are no parent folder), an archive unpacked, a large one
// by way of the server's file; a form without one file, or one that does not read as a
// form, is refused with its reason, and nothing reaches the host or stays behind.
TEST_F(FileHandlerTest, AFormsOneFileReachesTheHostAndOtherFormsAreRefused)
{
    const std::string csv = m_dir.File("walls.csv");
    KorvexTest::WriteFileBytes(csv, "wall;W1;8.0\n");
    const std::string zip = MakeZip("plans.zip", {{"plan.txt", "p"}, {"sub/s.txt", "s"}});
    std::string large(HTTPInputStream::DefaultBodySpoolSize + 54321, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 13 + i / 509) % 256);
    const std::string largeFile = m_dir.File("large.bin");
    KorvexTest::WriteFileBytes(largeFile, large);
    const auto filePart = [](const std::string& path, const std::string& name)
    { return "file=@\"" + path + "\";filename=\"" + name + "\""; };
    struct Taken
    {
        const char* name;
        std::vector<std::string> arguments;
        FolderContent seen; // by the end of each name
    };
    const Taken taken[] = {
        {"a file beside a field",
         {"-F", "note=hello", "-F", filePart(csv, "walls \xC5\xBE.csv")},
         {{"walls \xC5\xBE.csv", "wall;W1;8.0\n"}}},
        {"dots inside the name",
         {"-F", filePart(csv, "report..final.txt")},
         {{"report..final.txt", "wall;W1;8.0\n"}}},
        {"an archive",
         {"-F", filePart(zip, "plans.zip"), "-F", "n=2"},
         {{"plan.txt", "p"}, {"sub/s.txt", "s"}}},
        {"a large file", {"-H", "Expect:", "-F", filePart(largeFile, "large.bin")}, {{"large.bin", large}}},
    };
    for (const Taken& c : taken)
    {
        SCOPED_TRACE(c.name);
        ResetObservations();
        ExpectAnswer(Send("process", c.arguments), 202, "");
        ASSERT_EQ(m_hostSaw.size(), c.seen.size());
        for (auto saw = m_hostSaw.cbegin(), expected = c.seen.cbegin(); saw != m_hostSaw.cend();
             ++saw, ++expected)
        {
            const std::string& name = saw->first;
            EXPECT_EQ(name.substr(name.size() - std::min(name.size(), expected->first.size())),
                      expected->first);
            EXPECT_TRUE(saw->second == expected->second) << name << ": " << saw->second.size() << " bytes";
        }
        EXPECT_TRUE(TempLeftovers().empty()) << TempLeftovers().front();
    }

    const std::string formText = FileHandler::FormWithoutOneFileText;
    const std::string malformed = FileHandler::MalformedFormText;
    const std::string cut = m_dir.File("cut.txt");
    KorvexTest::WriteFileBytes(
        cut, "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nA");
    struct Refused
    {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string text;
    };
    const Refused refused[] = {
        {"fields only", {"-F", "note=hello"}, 415, formText},
        {"two files", {"-F", filePart(csv, "a.csv"), "-F", filePart(csv, "b.csv")}, 415, formText},
        {"no boundary",
         {"-H", "Content-Type: multipart/form-data", "--data-binary", "@" + csv},
         400,
         malformed},
        {"a boundary too long",
         {"-H", "Content-Type: multipart/form-data; boundary=" + std::string(71, 'b'), "--data-binary",
          "@" + csv},
         400,
         malformed},
        {"no closing boundary",
         {"-H", "Content-Type: multipart/form-data; boundary=b", "--data-binary", "@" + cut},
         400,
         malformed},
    };
    for (const Refused& c : refused)
    {
        SCOPED_TRACE(c.name);
        ResetObservations();
        ExpectAnswer(Send("process", c.arguments), c.status, c.text);
        EXPECT_TRUE(m_hostFolder.empty()) << "handed to the host";
        EXPECT_TRUE(TempLeftovers().empty()) << TempLeftovers().front();
    }
    // A body of another type is the file as it stands, its name with dots inside taken too.
    ResetObservations();
    ExpectAnswer(Process("--b\r\n", "report..final.txt", {"Content-Type: multipart/mixed; boundary=b"}), 202,
                 "");
    ASSERT_EQ(m_hostSaw.size(), 1u);
    EXPECT_NE(m_hostSaw.begin()->first.find("report..final.txt"), std::string::npos)
        << m_hostSaw.begin()->first;
    EXPECT_EQ(m_hostSaw.begin()->second, "--b\r\n");
}

// Files of the names pages give them: a name too long for the file system with the random
// characters before it (from 240 bytes on, about 80 letters of Czech, Chinese or Japanese)
// reaches the host cut to fit, its extension kept, as a body or a form's file; a Blob a page
// appended to its form without a name ("blob") is named by its type and first bytes as a
// body is, an archive so sent unpacked; a double quote a browser wrote as "%22" is one again,
// and a name in the charset its field names reads in it.
TEST_F(FileHandlerTest, FilesOfLongOrMissingNamesReachTheHostAsTheirPagesNamedThem)
{
    const auto repeat = [](const std::string& piece, size_t times)
    {
        std::string text;
        for (size_t i = 0; i < times; ++i)
            text += piece;
        return text;
    };
    const std::string cjk = "\xE6\xBC\xA2";
    const std::string zip = MakeZip("plans.zip", {{"plan.txt", "p"}, {"sub/s.txt", "s"}});
    // One file part as browsers write it, by hand: curl writes no "%22" of its own.
    int forms = 0;
    const auto form = [&](const std::string& disposition, const std::string& type, const std::string& bytes)
    {
        const std::string body = m_dir.File("form" + std::to_string(++forms) + ".bin");
        KorvexTest::WriteFileBytes(body, "--b\r\nContent-Disposition: form-data; name=\"file\"; " + disposition +
                                             "\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--b--\r\n");
        return std::vector<std::string>{"-H", "Content-Type: multipart/form-data; boundary=b", "--data-binary",
                                        "@" + body};
    };
    const std::string zipBytes = KorvexTest::ReadFileBytes(zip);
    struct Case
    {
        const char* label;
        std::vector<std::string> arguments;
        std::string name; // as the host gets it after the random characters; empty: any
        std::string stem; // or a name cut to fit: begins with a start of this...
        std::string extension; // ... and ends with this
        FolderContent seen;
    };
    const std::string csv = "wall;W1\n";
    KorvexTest::WriteFileBytes(m_dir.File("body.bin"), csv);
    const auto bodyNamed = [&](const std::string& name)
    {
        return std::vector<std::string>{"--data-binary", "@" + m_dir.File("body.bin"), "-H",
                                        "Content-Disposition: attachment; filename=\"" + name + "\""};
    };
    const Case cases[] = {
        {"a body of 239 bytes", bodyNamed(repeat("a", 235) + ".txt"), repeat("a", 235) + ".txt", "", "", {}},
        {"a body of 250 bytes", bodyNamed(repeat("a", 246) + ".txt"), "", repeat("a", 246), ".txt", {}},
        {"a body of 80 CJK letters", bodyNamed(repeat(cjk, 80) + ".txt"), "", repeat(cjk, 80), ".txt", {}},
        {"a form's file of 256 bytes", form("filename=\"" + repeat("b", 252) + ".csv\"", "text/csv", csv), "",
         repeat("b", 252), ".csv", {}},
        {"a form's file of 87 CJK letters", form("filename=\"" + repeat(cjk, 87) + ".csv\"", "text/csv", csv), "",
         repeat(cjk, 87), ".csv", {}},
        {"a quote written as %22", form("filename=\"say %22hi%22.csv\"", "text/csv", csv), "say \"hi\".csv", "", "",
         {}},
        {"a name in ISO-8859-1", form("filename*=iso-8859-1''%E9t%E9.csv", "text/csv", csv), "\xC3\xA9t\xC3\xA9.csv",
         "", "", {}},
        {"a nameless archive", form("filename=\"blob\"", "application/zip", zipBytes), "", "", "",
         {{"plan.txt", "p"}, {"sub/s.txt", "s"}}},
        {"a nameless archive of no type", form("filename=\"blob\"", "application/octet-stream", zipBytes), "", "",
         "", {{"plan.txt", "p"}, {"sub/s.txt", "s"}}},
        {"a nameless text of two bytes", form("filename=\"blob\"", "text/plain", "ab"), "", "", ".txt", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ResetObservations();
        ExpectAnswer(Send("process", c.arguments), 202, "");
        if (!c.seen.empty())
        {
            EXPECT_EQ(m_hostSaw, c.seen);
            continue;
        }
        ASSERT_EQ(m_hostSaw.size(), 1u);
        const std::string seen = m_hostSaw.begin()->first;
        EXPECT_LE(seen.size(), 255u) << seen;
        ASSERT_GE(seen.size(), 16u) << seen;
        const std::string name = seen.substr(16);
        if (!c.name.empty())
        {
            EXPECT_EQ(name, c.name);
            continue;
        }
        EXPECT_NE(name, "blob");
        ASSERT_GE(name.size(), c.extension.size());
        EXPECT_EQ(name.substr(name.size() - c.extension.size()), c.extension) << name;
        const std::string stem = name.substr(0, name.size() - c.extension.size());
        if (!c.stem.empty())
        {
            EXPECT_EQ(c.stem.rfind(stem, 0), 0u) << stem;
            EXPECT_EQ(N(CUtils::StringUTF8ToWstring(stem)), stem) << "a letter cut in two";
            EXPECT_GT(16 + stem.size() + 3 + c.extension.size(), 255u) << "cut more than it needed";
        }
        EXPECT_TRUE(TempLeftovers().empty()) << TempLeftovers().front();
    }
}

// Someone else took the user's name in the shared temporary folder first (a link of theirs
// to a folder elsewhere, a folder of theirs): uploads, large ones spooled by the server
// included, go on in a folder the library made for itself beside that name, and what was
// there stays as it was, empty.
TEST_F(FileHandlerTest, AForeignEntryInTheSharedTemporaryFolderIsSteppedAround)
{
    namespace fs = std::filesystem;
    const std::string own = TempFolder();
    // The user's folder, which holds the process's own.
    const std::string taken = own.substr(0, own.rfind('/', own.size() - 2));
    const std::string elsewhere = m_dir.File("elsewhere");
    fs::create_directory(elsewhere);
    struct Case
    {
        const char* name;
        std::function<void()> plant;
        bool needsRoot;
    };
    const Case cases[] = {
        {"another user's link",
         [&]
         {
             fs::create_directory_symlink(elsewhere, taken);
             ASSERT_EQ(::lchown(taken.c_str(), 65534, 65534), 0);
         },
         true},
        {"another user's folder",
         [&]
         {
             fs::create_directory(taken);
             ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
         },
         true},
    };
    std::string large(HTTPInputStream::DefaultBodySpoolSize + 4321, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 13 + i / 509) % 256);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue; // (CI runs as root)
        fs::remove_all(taken);
        c.plant();
        const std::string aside = TempFolder();
        EXPECT_NE(aside, own);
        EXPECT_EQ(aside.rfind(taken + ".", 0), 0u) << aside;
        ResetObservations();
        ExpectAnswer(Process(large, "large.bin", {"Expect:"}), 202, "");
        ASSERT_EQ(m_hostSaw.size(), 1u);
        EXPECT_TRUE(m_hostSaw.begin()->second == large) << m_hostSaw.begin()->second.size() << " bytes";
        EXPECT_EQ(N(m_hostFolder).rfind(aside, 0), 0u) << N(m_hostFolder);
        ResetObservations();
        ExpectAnswer(Process("small", "small.txt"), 202, "");
        EXPECT_EQ(m_hostSaw.size(), 1u);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(TempLeftovers().empty());
        EXPECT_TRUE(fs::exists(fs::symlink_status(taken))) << "what was there stays";
        if (c.needsRoot)
        {
            EXPECT_TRUE(fs::is_empty(taken));
        }
    }
    fs::remove_all(taken);
}

TEST_F(FileHandlerTest, WhileTheHostWorksEveryRouteIsBusyAndAfterwardsServedAgain)
{
    const std::string busy = Utf8(LocalizedStringCode::STR_DOWNLOAD_ALREADY_IN_PROGRESS);
    std::vector<HttpAnswer> meanwhile;
    m_addon->processFiles = [&](const std::wstring&, std::wstring&, MKXProgressListener*)
    {
        // The host is at work on the main thread: the three routes answer at once.
        for (const char* route : {"process", "process-file"})
            meanwhile.push_back(ServerTest::CurlAnswer({"-H", m_header, "--max-time", KorvexTest::PatientSeconds(20), "--data-binary", "x",
                                                        m_base + route}));
        meanwhile.push_back(
            ServerTest::CurlAnswer({"-H", m_header, "--max-time", KorvexTest::PatientSeconds(20), m_base + "download?url=" + Encoded("http://127.0.0.1:9/x")}));
        return true;
    };
    ExpectAnswer(Process("first", "a.txt"), 202, "");
    ASSERT_EQ(meanwhile.size(), 3u);
    for (const HttpAnswer& answer : meanwhile)
        ExpectAnswer(answer, 400, busy);
    m_addon->processFiles = nullptr;
    ExpectAnswer(Process("second", "b.txt"), 202, "");
}

// A post the routes cannot take is answered from its head, before any of its body is read,
// and its connection closes after the answer: while another operation holds the routes,
// and when the announced body would leave less than the reserve free. None of it reaches
// the temporary folder. A body without a length is refused as it grows past the bounds,
// and its file goes.
// An upload whose body drips (a byte now and then) falls behind its body's progress bound
// (shortened here): it is refused and closed, and the routes take the next upload.
TEST_F(FileHandlerTest, ADrippingUploadIsEndedAndTheRoutesTakeTheNext)
{
    m_addon->SetBodyProgress(1000, 1000);
    const std::string port = m_base.substr(m_base.rfind(':') + 1, m_base.size() - m_base.rfind(':') - 2);
    ServerTest::Peer drip(ServerTest::ClientsCommand({"paced", port, "process", "1", "0.1", "100000", m_header}),
                          m_dir.File("drip.log"));
    EXPECT_EQ(drip.Wait(), 0) << drip.Output();
    EXPECT_EQ(drip.Output(), "answered HTTP/1.1 408 Request Timed Out before the body was whole, closed\n");
    EXPECT_TRUE(m_hostFolder.empty()) << "handed to the host";
    EXPECT_TRUE(TempLeftovers().empty());
    ExpectAnswer(Process("next", "next.txt"), 202, "");
    ASSERT_EQ(m_hostSaw.size(), 1u);
    EXPECT_EQ(m_hostSaw.begin()->second, "next");
}

TEST_F(FileHandlerTest, APostTheRoutesCannotTakeIsTurnedAwayFromItsHead)
{
    // Twice what the server keeps in memory: without the handler's say, it would be spooled.
    const std::string large = m_dir.File("large.bin");
    KorvexTest::WriteFileBytes(large, std::string(2 * HTTPInputStream::DefaultBodySpoolSize, 'b'));
    const auto post = [&](const std::string& route, const std::vector<std::string>& arguments)
    {
        // (curl would otherwise ask for "100 Continue", which the server refuses.)
        std::vector<std::string> all = {"-H", m_header, "--max-time", KorvexTest::PatientSeconds(20), "-H", "Expect:"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        all.push_back(m_base + route);
        return ServerTest::CurlAnswer(all);
    };
    const auto expectClosed = [](const HttpAnswer& answer)
    { EXPECT_NE(answer.head.find("Connection: close\r\n"), std::string::npos) << answer.head; };

    std::vector<HttpAnswer> meanwhile;
    bool written = true;
    m_addon->processFiles = [&](const std::wstring&, std::wstring&, MKXProgressListener*)
    {
        const FolderWatch watch(TempFolder());
        meanwhile.push_back(post("process", {"--data-binary", "@" + large}));
        meanwhile.push_back(post("process-file", {"--data-binary", "@" + large}));
        meanwhile.push_back(post("download", {"--data-urlencode", "url=http://127.0.0.1:9/x", "--data-urlencode",
                                              "padding@" + large}));
        written = watch.SawChange();
        return true;
    };
    ExpectAnswer(Process("first", "a.txt"), 202, "");
    ASSERT_EQ(meanwhile.size(), 3u);
    for (const HttpAnswer& answer : meanwhile)
    {
        ExpectAnswer(answer, 400, Utf8(LocalizedStringCode::STR_DOWNLOAD_ALREADY_IN_PROGRESS));
        expectClosed(answer);
    }
    EXPECT_FALSE(written) << "a body the routes did not take reached the temporary folder";
    m_addon->processFiles = nullptr;

    CopyLimits noRoom;
    noRoom.minFreeBytes = INT64_MAX / 2;
    CopyLimits small;
    small.maxTotalBytes = 1 << 20;
    const struct
    {
        const char* what;
        CopyLimits limits;
        std::vector<std::string> arguments;
        std::string reason;
        bool refusedByHead;
    } cases[] = {
        {"announced past the reserve", noRoom, {"--data-binary", "@" + large}, "Not enough free disk space", true},
        {"without a length, no room at all", noRoom,
         {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + large}, "Not enough free disk space", true},
        {"without a length, growing past the total", small,
         {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + large},
         "The data takes more than the limit of 1 MiB", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ResetObservations();
        m_addon->GetFileHandler()->SetLimits(c.limits);
        const FolderWatch watch(TempFolder());
        std::vector<std::string> arguments = {"-H", "Expect:"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const HttpAnswer answer = Send("process", arguments);
        ExpectRefused(answer, c.reason);
        expectClosed(answer);
        EXPECT_EQ(watch.SawChange(), !c.refusedByHead);
    }
    m_addon->GetFileHandler()->SetLimits(CopyLimits());
    ExpectAnswer(Process("after", "after.txt"), 202, "");
}

TEST_F(FileHandlerTest, AnOperationItDoesNotKnowIsRefused)
{
    // On the request: the handler gives up, the server answers 500 and closes.
    const std::string request = "POST /process HTTP/1.1\r\nHost: x\r\n" + m_header +
                                "\r\nX-Korvex-Operation: Move\r\nContent-Length: 1\r\n\r\nx";
    auto raw = std::async(std::launch::async, [&] { return ServerTest::RawExchange(m_addon->GetPorts().front(), request); });
    ASSERT_TRUE(PumpUntil(*m_addon, [&] { return raw.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const ServerTest::RawAnswer answer = raw.get();
    EXPECT_TRUE(answer.closed);
    const HttpAnswer parsed = ServerTest::ParseHttpAnswer(answer.bytes);
    EXPECT_EQ(parsed.status, 500) << answer.bytes;
    EXPECT_EQ(parsed.body, "");
    EXPECT_EQ(m_addon->processFilesCalls, 0);
    ExpectAnswer(Process("next", "n.txt"), 202, "");

    // On a download's answer: 500 with the reason, and the browser comes forward.
    ResetObservations();
    const std::string server = StartServer();
    KorvexTest::WriteFileBytes(m_served + "/a.txt", "a");
    const HttpAnswer moved = Send("download?url=" + Encoded(server + "a.txt?operation=move"));
    EXPECT_EQ(moved.status, 500);
    EXPECT_NE(moved.body.find("Unsupported operation: move"), std::string::npos) << moved.body;
    EXPECT_TRUE(BrowserBroughtForward());
    // What the server sent comes back as text, never as markup for the page.
    const std::string markup = "<img src=x onerror=alert(document.cookie)>";
    const HttpAnswer echoed = Send("download?url=" + Encoded(server + "a.txt?operation=" + Encoded(markup)));
    EXPECT_EQ(echoed.status, 500);
    EXPECT_NE(echoed.body.find("Unsupported operation: " + markup), std::string::npos) << echoed.body;
    EXPECT_NE(echoed.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << echoed.head;
    EXPECT_NE(echoed.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << echoed.head;
    EXPECT_FALSE(CUtils::FileExists(CUtils::GetTempPathKX() + L"a.txt"));
}

TEST_F(FileHandlerTest, AFailedDownloadIsAnsweredWithItsReason)
{
    const std::string server = StartServer();
    const HttpAnswer answer = Send("download?url=" + Encoded(server + "missing"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("Failed to download requested file"), std::string::npos) << answer.body;
    EXPECT_TRUE(BrowserBroughtForward());
    EXPECT_EQ(m_addon->processFilesCalls, 0);
    EXPECT_EQ(m_addon->processCompletedCalls, 1);
}

// Over TLS a body that ends with the connection is whole only at the server's close alert
// (RFC 8446 6.1, RFC 9112 9.8): cut without it after 50,000 bytes, the download is answered as
// failed and the host gets no file; with it the host gets the file.
TEST_F(FileHandlerTest, ATlsDownloadCutWithoutTheCloseAlertHandsOverNoFile)
{
    if (!KorvexTest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(CUtils::CreateDirectories(W(m_dir.File("certificates")), false));
    const NetworkTest::TestCertificates certificates(m_dir.File("certificates"));
    ASSERT_TRUE(certificates.ok) << certificates.log;
    const std::string store = m_dir.File("root/CertificateStores/CA");
    ASSERT_TRUE(CUtils::CreateDirectories(W(store), false));
    KorvexTest::WriteFileBytes(store + "/test-ca.pem", KorvexTest::ReadFileBytes(certificates.caCert));
    Network::Socket::Cleanup(); // the next connection reads the stores
    KorvexTest::BackgroundProcess fixture({"python3", KorvexTest::DataFile("client/http_fixture.py"),
                                           m_dir.File("tls.port"), m_dir.File("tls.log"), "127.0.0.1",
                                           certificates.serverCert, certificates.serverKey},
                                          m_dir.File("tls.out"));
    const std::string port = KorvexTest::WaitForFile(m_dir.File("tls.port"));
    m_hostText = L"imported";
    for (const bool notify : {false, true})
    {
        SCOPED_TRACE(notify ? "with close_notify" : "cut without close_notify");
        ResetObservations();
        const int calls = m_addon->processFilesCalls;
        const std::string url = "https://localhost:" + port +
                                "/cut.bin?size=50000&nolength=1&close=1&ctype=application/octet-stream" +
                                (notify ? "&notify=1" : "");
        const HttpAnswer answer = Send("download?url=" + Encoded(url));
        if (notify)
        {
            ExpectAnswer(answer, 202, "imported");
            EXPECT_EQ(m_hostSaw, (FolderContent{{"cut.bin", std::string(50000, 'x')}}));
        }
        else
        {
            EXPECT_EQ(answer.status, 500);
            EXPECT_NE(answer.body.find("Failed to download requested file"), std::string::npos) << answer.body;
            EXPECT_EQ(m_addon->processFilesCalls, calls);
        }
        EXPECT_TRUE(TempLeftovers().empty());
    }
    Network::Socket::Cleanup();
}

// Downloads from more servers than the pool keeps connections for, each server asking to keep
// its connection for 99999999 s: the host holds no more connections open than the pool's
// bound (as the servers count them), and the next download works.
TEST_F(FileHandlerTest, DownloadsFromManyServersLeaveNoMoreThanThePoolsBoundOpen)
{
    const int servers = PoolLimits::DefaultMaxIdle + 8;
    KorvexTest::BackgroundProcess fake({"python3", KorvexTest::DataFile("client/many_servers.py"),
                                        m_dir.File("many.ports"), std::to_string(servers)},
                                       m_dir.File("many.out"));
    const std::vector<std::string> ports =
        CUtils::Split(KorvexTest::WaitForFile(m_dir.File("many.ports")), '\n', true, true);
    ASSERT_EQ(ports.size(), static_cast<size_t>(servers)) << fake.Output();
    m_hostText = L"imported";
    for (const std::string& port : ports)
    {
        SCOPED_TRACE(port);
        ResetObservations();
        ExpectAnswer(Send("download?url=" + Encoded("http://127.0.0.1:" + port + "/f.txt")), 202, "imported");
        EXPECT_EQ(m_hostSaw, (FolderContent{{"f.txt", "ok"}}));
    }
    HTTPConnector open(URI("http://127.0.0.1:" + ports.front() + "/open"), nullptr);
    open.SetNoProxy();
    ASSERT_EQ(open.GetResponseCode(), 200);
    EXPECT_LE(std::stoul(open.GetReceivedBody()), static_cast<unsigned long>(PoolLimits::DefaultMaxIdle) + 1);
}

// A page may name any address: what it learns from a failed download must not tell a closed
// port from one where something listens, nor what listens there. Other schemes than http
// and https are never fetched.
TEST_F(FileHandlerTest, FailedDownloadsAnswerAlikeWhateverListens)
{
    const std::string server = StartServer();
    const std::string serverPort = server.substr(server.rfind(':') + 1, server.size() - server.rfind(':') - 2);
    // Something on an open port that is no web server.
    const std::string portFile = m_dir.File("other-port");
    KorvexTest::BackgroundProcess other(
        {"python3", "-c",
         "import socket, sys\n"
         "s = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen(8)\n"
         "open(sys.argv[1], 'w').write(str(s.getsockname()[1]))\n"
         "while True:\n    c, _ = s.accept()\n    c.sendall(b'SSH-2.0-OpenSSH_9.2\\r\\n')\n    c.close()\n",
         portFile},
        m_dir.File("other.out"));
    const std::string otherPort = KorvexTest::WaitForFile(portFile);
    ASSERT_FALSE(otherPort.empty()) << other.Output();
    const std::string targets[] = {
        KorvexTest::ClosedLoopbackUrl() + "a.txt",
        "http://127.0.0.1:" + otherPort + "/a.txt",
        server + "missing",
        "gopher://127.0.0.1:" + serverPort + "/a.txt",
    };
    std::string first;
    for (const std::string& target : targets)
    {
        const HttpAnswer answer = Send("download?url=" + Encoded(target));
        EXPECT_EQ(answer.status, 500) << target;
        EXPECT_NE(answer.body.find("Failed to download requested file"), std::string::npos) << target;
        if (first.empty())
            first = answer.body;
        EXPECT_EQ(answer.body, first) << target;
    }
    // The web server saw only the plain http request.
    const std::vector<Json::Value> seen = ServerRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"].asString(), "/missing");
}

// Files on the machine: a ".zip" (exactly) is unpacked, anything else copied; the caller's
// file stays where it was, also one in the add-on's own temporary folder, which only the
// downloads of the add-on's browser are handed over from (no browser runs here; the bridge
// tests hand its downloads over).
TEST_F(FileHandlerTest, AFileOnTheMachineIsCopiedOrUnpackedAndKept)
{
    const std::string zip = MakeZip("x.zip", {{"a.txt", "A"}, {"sub/b.txt", "B"}});
    const std::string upper = m_dir.File("X.ZIP");
    KorvexTest::WriteFileBytes(upper, KorvexTest::ReadFileBytes(zip));

    ExpectAnswer(ProcessFile(zip), 202, "");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"a.txt", "A"}, {"sub/b.txt", "B"}}));
    EXPECT_TRUE(CUtils::FileExists(W(zip)));
    EXPECT_TRUE(TempLeftovers().empty()) << "the folder the host processed stays";

    ResetObservations();
    ExpectAnswer(ProcessFile(upper), 202, "");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"X.ZIP", KorvexTest::ReadFileBytes(zip)}}));
    EXPECT_TRUE(CUtils::FileExists(W(upper)));

    const std::string inAddonsFolder = N(CUtils::GetTempPathKX()) + "plan.txt";
    KorvexTest::WriteFileBytes(inAddonsFolder, "plan");
    ResetObservations();
    ExpectAnswer(ProcessFile(inAddonsFolder), 202, "");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"plan.txt", "plan"}}));
    EXPECT_EQ(KorvexTest::ReadFileBytes(inAddonsFolder), "plan");
    CUtils::DeleteFileKX(W(inAddonsFolder));

    ResetObservations();
    ExpectRefused(ProcessFile(m_dir.File("absent.txt")), "Cannot open the file: absent.txt");
}

// A FIFO nobody writes would hold the worker in its open for ever (and every file route
// busy), /dev/zero would be copied without end, and so may the kernel's own files, which
// fstat calls regular: anything that is no regular file of a real file system is refused
// at once, whatever its name says or asks for.
TEST_F(FileHandlerTest, OnlyRegularFilesOnTheMachineAreTaken)
{
    const std::string fifo = m_dir.File("pipe.txt");
    const std::string fifoZip = m_dir.File("pipe.zip");
    const std::string zeroZip = m_dir.File("zero.zip");
    const std::string folder = m_dir.File("folder.zip");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fifoZip.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", zeroZip.c_str()), 0);
    const std::string kernelZip = m_dir.File("kernel.zip");
    ASSERT_EQ(symlink("/proc/self/status", kernelZip.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const struct
    {
        std::string path;
        std::string name;
        std::vector<std::string> headers;
    } cases[] = {
        {fifo, "pipe.txt", {}},
        {fifo, "pipe.txt", {"-H", "X-Korvex-Operation: save"}},
        {fifoZip, "pipe.zip", {}},
        {"/dev/zero", "zero", {}},
        {zeroZip, "zero.zip", {}},
        {folder, "folder.zip", {}},
        {"/proc/self/status", "status", {}},
        {"/sys/devices/system/cpu/online", "online", {}},
        {kernelZip, "kernel.zip", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        ResetObservations();
        std::vector<std::string> arguments = c.headers;
        arguments.insert(arguments.end(), {"--data-binary", c.path});
        ExpectRefused(Send("process-file", arguments), "Not a regular file: " + c.name);
        EXPECT_TRUE(Shown(UserInterface::Kind::SaveFileDialog).empty());
    }
    // Nothing stays busy.
    ExpectAnswer(Process("after", "a.txt"), 202, "");
}

// Each bound, set small by the test, on each route that writes: the file is refused with
// the reason before the host sees anything, and nothing is left behind.
TEST_F(FileHandlerTest, WhatWouldOutgrowTheLimitsIsRefusedAndLeavesNothing)
{
    // 8 MiB of zeros deflate to about 8 KiB: a thousand times.
    const std::string bomb = MakeDeflatedZip("bomb.zip", "model.ifc", 8 << 20);
    const std::string incompressible(768 << 10, 'x');
    const std::string twoEntries = MakeZip("two.zip", {{"a.bin", incompressible}, {"b.bin", incompressible}});
    const std::string plain = m_dir.File("plain.ifc");
    KorvexTest::WriteFileBytes(plain, std::string(2 << 20, 'p'));
    // A file of a terabyte that takes no room: the defaults refuse it too.
    const std::string sparse = m_dir.File("sparse.ifc");
    KorvexTest::WriteFileBytes(sparse, "");
    ASSERT_EQ(truncate(sparse.c_str(), 1LL << 40), 0);

    CopyLimits small;
    small.maxTotalBytes = 1 << 20;
    small.maxExpansionRatio = 100;
    small.ratioFloorBytes = 1 << 20;
    CopyLimits noRoom;
    noRoom.minFreeBytes = INT64_MAX / 2;
    const struct
    {
        const char* what;
        CopyLimits limits;
        std::function<HttpAnswer()> send;
        std::string reason;
    } cases[] = {
        {"bomb on the machine", small, [&] { return ProcessFile(bomb); },
         "would unpack to 8 MiB, more than 100 times its size"},
        {"bomb in the body", small, [&] { return Process(KorvexTest::ReadFileBytes(bomb), "bomb.zip"); },
         "more than 100 times its size"},
        {"archive over the total", small, [&] { return ProcessFile(twoEntries); },
         "The data would take 1.5 MiB, more than the limit of 1 MiB"},
        {"copy over the total", small, [&] { return ProcessFile(plain); },
         "The data would take 2 MiB, more than the limit of 1 MiB"},
        {"body over the total", small, [&] { return Process(std::string(2 << 20, 'b'), "body.ifc", {"Expect:"}); },
         "The data would take 2 MiB, more than the limit of 1 MiB"},
        {"a terabyte under the defaults", CopyLimits(), [&] { return ProcessFile(sparse); },
         "The data would take 1 TiB, more than the limit of 16 GiB"},
        {"archive without room", noRoom, [&] { return ProcessFile(twoEntries); }, "Not enough free disk space"},
        {"copy without room", noRoom, [&] { return ProcessFile(plain); }, "Not enough free disk space"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ResetObservations();
        m_addon->GetFileHandler()->SetLimits(c.limits);
        const HttpAnswer answer = c.send();
        ExpectRefused(answer, c.reason);
        // Its first line says why, in numbers, whichever step the bound refused.
        EXPECT_NE(answer.body.substr(0, answer.body.find('\n')).find(c.reason), std::string::npos) << answer.body;
    }
    // The caller's own files stay; within the defaults the bomb is an ordinary archive.
    for (const std::string& own : {bomb, twoEntries, plain})
        EXPECT_TRUE(CUtils::FileExists(W(own))) << own;
    ResetObservations();
    m_addon->GetFileHandler()->SetLimits(CopyLimits());
    ExpectAnswer(ProcessFile(bomb), 202, "");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"model.ifc", std::string(8 << 20, '\0')}}));
}

// A download is held to the same bounds, whether the server announces its length or
// sends chunks without one; one without end stops when the add-on stops. Every failed
// download is answered with the same text (the reason is logged).
TEST_F(FileHandlerTest, DownloadsAreHeldToTheLimitsAndEndOnAStop)
{
    const std::string server = StartServer();
    KorvexTest::WriteFileBytes(m_served + "/big.bin", std::string(3 << 20, 'd'));
    CopyLimits small;
    small.maxTotalBytes = 1 << 20;
    m_addon->GetFileHandler()->SetLimits(small);
    const struct
    {
        const char* query;
        std::string reason;
    } cases[] = {
        {"big.bin", "Failed to download requested file"},
        {"big.bin?chunked=1", "Failed to download requested file"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.query);
        ResetObservations();
        ExpectRefused(Send("download?url=" + Encoded(server + c.query)), c.reason);
    }

    ResetObservations();
    m_addon->GetFileHandler()->SetLimits(CopyLimits());
    std::thread stopper(
        [&]
        {
            // Once the endless download runs, the add-on stops.
            for (int attempt = 0; attempt < 3000 && ServerRequests().size() < 3; ++attempt)
                usleep(10000);
            usleep(200000);
            m_addon->GetFileHandler()->Stop();
        });
    ExpectRefused(Send("download?url=" + Encoded(server + "x?endless=1&disposition=endless.bin")),
                  "Failed to download requested file");
    stopper.join();
    // A stopped handler takes no more work.
    ExpectRefused(Process("late", "late.txt"), "Stopped");
}

// A download whose server drips its file (100,000 bytes announced, a hundred a second: no
// block of it ever arrives, and no read waits long enough to time out) ends within moments
// of its client leaving, however patient the pace bound, and the routes take the next job.
// With a pace bound of two seconds it ends by itself with the download's error, while a
// download that pauses longer than that in all, but keeps the pace, is handed to the host.
TEST_F(FileHandlerTest, ADrippingDownloadEndsWhenItsClientLeavesOrItFallsBehind)
{
    const std::string server = StartServer();
    const std::string drip = "download?url=" + Encoded(server + "x?drip=1&disposition=drip.bin");

    m_addon->GetFileHandler()->SetDownloadProgress(600000, 1024);
    const int completed = m_addon->processCompletedCalls;
    auto leaving = std::async(std::launch::async,
                              [&] { return ServerTest::CurlAnswer({"-H", m_header, "--max-time", "2", m_base + drip}); });
    ASSERT_TRUE(PumpUntil(*m_addon, [&] { return leaving.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(leaving.get().status, 0) << "the client gave up before an answer";
    EXPECT_TRUE(m_addon->PumpUntil([&] { return m_addon->processCompletedCalls > completed; }, std::chrono::seconds(20)))
        << "the download outlived its client";
    EXPECT_TRUE(PumpUntil(*m_addon, [&] { return !m_addon->GetFileHandler()->IsBusy(); }));
    ExpectAnswer(Process("next", "next.txt"), 202, "");

    m_addon->GetFileHandler()->SetDownloadProgress(2000, 1024);
    ResetObservations();
    ExpectRefused(Send(drip), "Failed to download requested file");
    ResetObservations();
    KorvexTest::WriteFileBytes(m_served + "/paced.bin", std::string(4 * 4096, 'p'));
    ExpectAnswer(Send("download?url=" + Encoded(server + "paced.bin?pieces=4&pause=0.7")), 202, "");
    ASSERT_EQ(m_hostSaw.size(), 1u);
    EXPECT_EQ(m_hostSaw.begin()->second, std::string(4 * 4096, 'p'));
}

// A download whose body ends only with the connection (no length, as an HTTP/1.0 server
// sends it), from a server that sends 300,000 bytes and then holds the connection: its page
// leaves once part of it is in the temporary folder. The download is cut, not whole: the
// user is asked nothing, nothing is saved or handed to the host, and no part of it stays.
TEST_F(FileHandlerTest, ADownloadWhosePageLeftIsNeitherSavedNorHandedOver)
{
    KorvexTest::TempDir fixtureDir;
    KorvexTest::BackgroundProcess fixture({"python3", KorvexTest::DataFile("client/http_fixture.py"),
                                           fixtureDir.File("port"), fixtureDir.File("requests.log")},
                                          fixtureDir.File("fixture.out"));
    const std::string url = "http://127.0.0.1:" + KorvexTest::WaitForFile(fixtureDir.File("port")) +
                            "/plan?size=300000&nolength=1&cd=" + Encoded("attachment; filename=\"plan.dat\"");
    const std::string chosen = m_dir.File("chosen.dat");
    for (const std::string operation : {"save", "process"})
    {
        SCOPED_TRACE(operation);
        ResetObservations();
        UserInterface::ScriptAnswer({true, W(chosen)});
        const int completed = m_addon->processCompletedCalls;
        Network::Socket page;
        page.Connect("127.0.0.1", m_addon->GetPorts().front());
        const std::string request = "GET /download?url=" + Encoded(url) + " HTTP/1.1\r\nHost: x\r\n" + m_header +
                                    "\r\nX-Korvex-Operation: " + operation + "\r\n\r\n";
        page.Send(request.data(), request.size());
        EXPECT_TRUE(PumpUntil(*m_addon, [&] { return std::filesystem::exists(TempFolder() + "/plan.dat"); }))
            << "the download did not begin";
        page.Close(); // the page leaves
        EXPECT_TRUE(PumpUntil(*m_addon, [&] { return m_addon->processCompletedCalls > completed; }));
        // The job lets go of the routes just after its progress ends.
        EXPECT_TRUE(PumpUntil(*m_addon, [&] { return !m_addon->GetFileHandler()->IsBusy(); }));
        EXPECT_TRUE(Shown(UserInterface::Kind::SaveFileDialog).empty());
        EXPECT_FALSE(std::filesystem::exists(chosen));
        EXPECT_TRUE(m_hostFolder.empty()) << "handed to the host";
        EXPECT_TRUE(TempLeftovers().empty());
    }
    ExpectAnswer(Process("next", "next.txt"), 202, "");
}

// Names from outside never lead out of the folders: an archive entry "../evil.txt" fails
// the whole file, and a client's "../../x.zip" is only a name.
TEST_F(FileHandlerTest, NamesFromOutsideStayInsideTheirFolders)
{
    const std::string evil = MakeZip("evil.zip", {{"good.txt", "g"}, {"../evil.txt", "e"}});
    const HttpAnswer refused = ProcessFile(evil);
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("--failed unzip to: ext_"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("The archive holds an entry outside its folder"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find(TempFolder()), std::string::npos) << "no path of the machine: " << refused.body;
    EXPECT_EQ(m_addon->processFilesCalls, 0);
    EXPECT_FALSE(CUtils::FileExists(CUtils::GetTempPathKX() + L"evil.txt"));
    EXPECT_FALSE(CUtils::FileExists(W(m_dir.File("evil.txt"))));

    ResetObservations();
    const std::string zip = MakeZip("inside.zip", {{"inside.txt", "in"}});
    ExpectAnswer(Process(KorvexTest::ReadFileBytes(zip), "../../x.zip"), 202, "");
    EXPECT_EQ(m_hostSaw, (FolderContent{{"inside.txt", "in"}}));
    EXPECT_EQ(m_hostFolder.rfind(CUtils::GetTempPathKX(), 0), 0u);
    const std::string temp = TempFolder();
    for (const std::string& outside : {temp + "../x.zip", temp + "../../x.zip", temp + "x.zip"})
        EXPECT_FALSE(CUtils::FileExists(W(outside))) << outside;
}
} // namespace

namespace
{
// A download whose server never answers the SYN, or drips its TLS handshake, ends at the
// file routes' connect bounds with the route's error answer, and the routes take the next.
TEST_F(FileHandlerTest, ADownloadThatCannotConnectEndsAtItsBound)
{
    ConnectLimits shortLimits;
    shortLimits.connectTimeoutMs = 500;
    shortLimits.handshakeTimeoutMs = 500;
    m_addon->GetFileHandler()->SetConnectLimits(shortLimits);
    KorvexTest::UnansweredLoopbackPort unanswered;
    KorvexTest::StallingPeer tls(m_dir.Path(), "tls", KorvexTest::StallingPeer::EndlessTlsHandshake);
    for (const std::string& url :
         {unanswered.Url() + "a.txt", "https://127.0.0.1:" + std::to_string(tls.Port()) + "/a.txt"})
    {
        SCOPED_TRACE(url);
        ResetObservations();
        const HttpAnswer answer = Send("download?url=" + Encoded(url));
        EXPECT_EQ(answer.status, 500);
        EXPECT_NE(answer.body.find("Failed to download requested file"), std::string::npos) << answer.body;
        EXPECT_EQ(m_addon->processFilesCalls, 0);
    }
    const std::string server = StartServer();
    KorvexTest::WriteFileBytes(m_served + "/a.txt", "served");
    m_hostText = L"imported";
    ExpectAnswer(Send("download?url=" + Encoded(server + "a.txt")), 202, "imported");
}
} // namespace

namespace
{
// One request over a raw socket (python3) as a strict HTTP/1.1 client reads it (every head
// ends in CRLF CRLF): the status lines of the interim answers, then the final one and its
// body; with leave, the client goes after the first interim answer.
std::string RawExchange(const std::string& base, const std::string& header, const std::string& route, bool leave)
{
    const URI address(base);
    const std::string script = R"(
import socket, sys
host, port, target, header, leave = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5] == '1'
s = socket.create_connection((host, port), timeout=60)
s.sendall(('GET %s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n\r\n' % (target, host, port, header)).encode())
data = b''
while True:
    while b'\r\n\r\n' not in data:
        more = s.recv(65536)
        if not more:
            sys.exit('closed')
        data += more
    head, data = data.split(b'\r\n\r\n', 1)
    status = head.split(b'\r\n')[0].decode()
    print(status)
    if not status.split()[1].startswith('1'):
        break
    if leave:
        s.close()
        sys.exit(0)
length = 0
for line in head.split(b'\r\n')[1:]:
    name, _, value = line.partition(b':')
    if name.strip().lower() == b'content-length':
        length = int(value)
while len(data) < length:
    data += s.recv(65536)
print(data.decode())
)";
    const KorvexTest::CommandResult result =
        KorvexTest::RunCommand({"python3", "-c", script, N(address.GetServer()), std::to_string(address.GetPort()),
                                "/" + route, header, leave ? "1" : "0"});
    return result.output;
}

// A job that takes longer than a client's patience tells the waiting client, once a second, by
// interim answers (102 Processing) that it moves on, whether its download comes in piece by
// piece or the host reports its processing; a client that has left ends the job at its next
// step, and nothing of it reaches the host (or the host hears to stop).
TEST_F(FileHandlerTest, ALongJobTellsItsWaitingClientThatItMovesOnAndEndsWhenTheClientLeaves)
{
    const std::string server = StartServer();
    const std::string content = "sheet 1\nsheet 2\nsheet 3\nsheet 4\nsheet 5\nsheet 6\n";
    KorvexTest::WriteFileBytes(m_served + "/plans.txt", content);
    // The host reports its processing over three seconds; what it heard back, step by step.
    std::vector<bool> goOn;
    const auto reportingHost = [&goOn](const std::wstring&, std::wstring& text, MKXProgressListener* listener) {
        for (int step = 1; step <= 6; ++step)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            goOn.push_back(listener->SetProgressValue(step, 6, 0));
            if (!goOn.back())
                return false;
        }
        text = L"imported";
        return true;
    };
    const struct
    {
        const char* name;
        std::string query;
        bool hostReports;
        bool leave;
    } cases[] = {
        {"pieces of a download", "plans.txt?pieces=6&pause=0.5", false, false},
        {"steps of the host", "plans.txt", true, false},
        {"client leaves during the download", "plans.txt?pieces=6&pause=0.5", false, true},
        {"client leaves during the processing", "plans.txt", true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ResetObservations();
        goOn.clear();
        m_hostText = L"imported";
        const int completed = m_addon->processCompletedCalls;
        const int handed = m_addon->processFilesCalls;
        if (c.hostReports)
            m_addon->processFiles = reportingHost;
        else
            m_addon->processFiles = [this](const std::wstring& folder, std::wstring& text, MKXProgressListener*) {
                m_hostSaw = ReadFolder(folder);
                text = m_hostText;
                return true;
            };
        auto exchange = std::async(std::launch::async, [&] {
            return RawExchange(m_base, m_header, "download?url=" + Encoded(server + c.query), c.leave);
        });
        ASSERT_TRUE(m_addon->PumpUntil(
            [&] { return exchange.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        const std::string seen = exchange.get();
        ASSERT_TRUE(m_addon->PumpUntil([&] { return m_addon->processCompletedCalls > completed; })) << seen;
        std::istringstream lines(seen);
        std::vector<std::string> statuses;
        for (std::string line; std::getline(lines, line) && line.rfind("HTTP/", 0) == 0;)
            statuses.push_back(line);
        ASSERT_FALSE(statuses.empty()) << seen;
        EXPECT_EQ(statuses.front(), "HTTP/1.1 102 Processing") << seen;
        if (c.leave)
        {
            EXPECT_EQ(statuses.size(), 1u) << seen;
            if (c.hostReports)
                EXPECT_EQ(goOn.back(), false) << "the host heard to stop";
            else
                EXPECT_EQ(m_addon->processFilesCalls, handed) << "nothing reached the host";
            // The downloaded file goes once the job has ended.
            EXPECT_TRUE(m_addon->PumpUntil([&] { return TempLeftovers().empty(); })) << TempLeftovers().front();
            continue;
        }
        // About one a second of three: at least two, however the machine is loaded.
        EXPECT_GE(statuses.size(), 3u) << seen;
        EXPECT_EQ(statuses.back(), "HTTP/1.1 202 Accepted") << seen;
        for (size_t i = 0; i + 1 < statuses.size(); ++i)
            EXPECT_EQ(statuses[i], "HTTP/1.1 102 Processing") << seen;
        EXPECT_NE(seen.find("\nimported"), std::string::npos) << seen;
        if (c.hostReports)
            continue;
        ASSERT_EQ(m_hostSaw.size(), 1u);
        EXPECT_EQ(m_hostSaw.begin()->second, content);
    }
}
} // namespace
