#include "Network/HTTPServer.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "MTUtils.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPRoute.h"
#include "Network/HandlerCalls.h"
#include "json/JsonUtils.h"
#include "platform/NamedMutex.h"

#include "LoggerTestAccess.h"
#include "Patience.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <json/json.h>
#include <map>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using ServerTest::ClientsCommand;
using ServerTest::Curl;
using ServerTest::Peer;

// Waits for the state, without a timed assertion: the bound only keeps a broken build from
// hanging.
template <typename Condition> bool Eventually(Condition condition)
{
    for (int i = 0; i < 60000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

// What a route handler saw and how it answers.
class RecordingHandler : public MHTTPRequestHandler
{
public:
    enum Mode
    {
        Answer,     // 200 with the text "pong"
        AnswerJson, // 200 with the JSON object {"pong":true}
        Stream,     // 200 with "pong" written through a streamed answer
        Progress,   // an interim progress answer, then 200 with "pong"
        Silent,     // returns without answering
        ThrowKX,    // throws a KXException
        ThrowStd,   // throws a standard exception
        ThrowOther, // throws an int
    };

    explicit RecordingHandler(Mode mode = Answer, std::atomic<bool>* deleted = nullptr)
        : m_mode(mode), m_deleted(deleted)
    {
    }
    ~RecordingHandler() override
    {
        if (m_deleted)
            *m_deleted = true;
    }

    void HandleRequest(HTTPRequest& request) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_localPart = request.GetURI().GetLocalPart();
            m_parameters = request.GetURI().GetParameters();
            m_body = request.GetBody();
        }
        ++m_calls;
        switch (m_mode)
        {
        case Answer:
            request.RespondHttp("pong", 200, "text/plain", "");
            break;
        case AnswerJson:
        {
            Json::Value pong(Json::objectValue);
            pong["pong"] = true;
            request.RespondJson(pong, 200, "");
            break;
        }
        case Stream:
        {
            std::unique_ptr<HTTPRequest::HTTPRequestOutputStream> stream(request.RespondDelayed(200, ""));
            stream->WriteString("pong");
            break;
        }
        case Progress:
            request.Progress(1, 2, L"half");
            request.RespondHttp("pong", 200, "text/plain", "");
            break;
        case Silent:
            break;
        case ThrowKX:
            throw KXException(7, "handler failed");
        case ThrowStd:
            throw std::runtime_error("handler failed");
        case ThrowOther:
            throw 42;
        }
    }

    int Calls() const { return m_calls; }
    std::wstring LocalPart()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_localPart;
    }
    URI::ParameterMap Parameters()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_parameters;
    }
    std::string Body()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_body;
    }

private:
    Mode m_mode;
    std::atomic<bool>* m_deleted;
    std::atomic<int> m_calls{0};
    std::mutex m_mutex;
    std::wstring m_localPart;
    URI::ParameterMap m_parameters;
    std::string m_body;
};

// One route of a server per kind of answer: "text" (a body of known length), "json",
// "streamed", "silent" (none: the server answers 500) and "progress" (an interim answer
// first).
struct AnswerKinds
{
    explicit AnswerKinds(HTTPServer& server)
    {
        server.RegisterRequestHandler(text, L"text");
        server.RegisterRequestHandler(json, L"json");
        server.RegisterRequestHandler(streamed, L"streamed");
        server.RegisterRequestHandler(silent, L"silent");
        server.RegisterRequestHandler(progress, L"progress");
    }

    RecordingHandler text{RecordingHandler::Answer};
    RecordingHandler json{RecordingHandler::AnswerJson};
    RecordingHandler streamed{RecordingHandler::Stream};
    RecordingHandler silent{RecordingHandler::Silent};
    RecordingHandler progress{RecordingHandler::Progress};
};

Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        ADD_FAILURE() << "not JSON: " << text;
    return value;
}

std::string Url(int port, const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
}

// One connection of raw requests through clients.py; the answers as JSON. extraAnswers:
// answers to read after the last request's (to requests sent within the same text).
Json::Value Exchange(int port, const std::vector<std::string>& requests, bool expectClose,
                     int extraAnswers = 0, bool http10 = false)
{
    Json::Value plan(Json::objectValue);
    plan["http10"] = http10;
    plan["requests"] = Json::Value(Json::arrayValue);
    for (const std::string& request : requests)
        plan["requests"].append(request);
    plan["expect_close"] = expectClose;
    plan["extra_answers"] = extraAnswers;
    const KorvexTest::CommandResult run = KorvexTest::RunCommand(
        ClientsCommand({"exchange", std::to_string(port)}), Json::FastWriter().write(plan));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return ParseJson(run.output);
}

class HTTPServerTest : public testing::Test
{
protected:
    void SetUp() override { CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(m_root.Path())); }
    void TearDown() override { CUtils::SetSystemProgramDataPath(L""); }

    // Starts the server on a port the system chooses.
    static int Start(HTTPServer& server)
    {
        server.StartServer(true, 0, 0);
        const std::vector<int> ports = server.GetPorts();
        EXPECT_EQ(ports.size(), 1u);
        return ports.empty() ? -1 : ports.front();
    }

    std::unique_ptr<Peer> HoldPorts(const std::vector<int>& ports)
    {
        std::vector<std::string> arguments = {"hold"};
        for (int port : ports)
            arguments.push_back(std::to_string(port));
        const std::string log = m_root.File("hold" + std::to_string(++m_holders) + ".log");
        std::unique_ptr<Peer> peer(new Peer(ClientsCommand(arguments), log));
        EXPECT_TRUE(peer->WaitForOutput("ready")) << peer->Output();
        return peer;
    }

    KorvexTest::TempDir m_root;
    int m_holders = 0;
};

// ---- Port probing ---------------------------------------------------------------------------

TEST_F(HTTPServerTest, ProbingSkipsPortsHeldByOtherProcesses)
{
    const int first = ServerTest::FreePortRun(3);
    ASSERT_GT(first, 0);
    auto holder = HoldPorts({first, first + 1});
    {
        HTTPServer server("ports");
        server.StartServer(true, first, 3);
        EXPECT_EQ(server.GetPorts(), std::vector<int>({first + 2}));
        EXPECT_TRUE(server.IsRunning());
    }
    {
        auto third = HoldPorts({first + 2});
        HTTPServer server("ports");
        EXPECT_NO_THROW(server.StartServer(true, first, 3));
        EXPECT_EQ(server.GetPorts(), std::vector<int>()) << "range from " << first;
    }
}

TEST_F(HTTPServerTest, NegativeRangeProbesDownwardsAndZeroRangeTriesOnePort)
{
    const int first = ServerTest::FreePortRun(2);
    ASSERT_GT(first, 0);
    auto holder = HoldPorts({first + 1});
    HTTPServer downwards("down");
    downwards.StartServer(true, first + 1, -2);
    EXPECT_EQ(downwards.GetPorts(), std::vector<int>({first}));

    HTTPServer single("single");
    single.StartServer(true, first + 1, 0);
    EXPECT_TRUE(single.GetPorts().empty());
}

TEST_F(HTTPServerTest, ProbingWaitsForTheNamedMutexOfAnotherProcess)
{
    const int port = ServerTest::FreePortRun(1);
    ASSERT_GT(port, 0);
    const std::string lockFile = NamedMutex::LockFilePath("KXNetworkUseGuard");
    ASSERT_EQ(lockFile, m_root.Path() + "/locks/KXNetworkUseGuard.lock");
    {
        NamedMutex create("KXNetworkUseGuard");
    } // makes the locks folder
    Peer locker(ClientsCommand({"lock", lockFile}), m_root.File("lock.log"));
    ASSERT_TRUE(locker.WaitForOutput("locked")) << locker.Output();

    HTTPServer server("guarded");
    server.StartServer(true, port, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ServerTest::CanConnect(port)) << "bound while another process held the guard";
    locker.CloseInput();
    EXPECT_EQ(server.GetPorts(), std::vector<int>({port}));
    EXPECT_EQ(locker.Wait(), 0);
}

// A process that holds the guard and never lets go holds a start up only for the turn's
// wait, after which the server binds anyway; a stop during the wait (here one of an hour)
// ends it at once, and nothing is bound.
TEST_F(HTTPServerTest, AGuardHeldForEverHoldsUpNeitherTheStartNorItsStop)
{
    const int port = ServerTest::FreePortRun(1);
    ASSERT_GT(port, 0);
    const std::string lockFile = NamedMutex::LockFilePath("KXNetworkUseGuard");
    {
        NamedMutex create("KXNetworkUseGuard");
    } // makes the locks folder
    Peer locker(ClientsCommand({"lock", lockFile}), m_root.File("lock.log"));
    ASSERT_TRUE(locker.WaitForOutput("locked")) << locker.Output();

    {
        HTTPServer stopped("stopped");
        stopped.SetPortProbeTurnWaitMs(3600 * 1000);
        stopped.StartServer(true, port, 1);
        stopped.StopServer();
        EXPECT_TRUE(stopped.GetPorts().empty());
        EXPECT_FALSE(ServerTest::CanConnect(port));
    }
    HTTPServer patient("patient");
    patient.SetPortProbeTurnWaitMs(200);
    patient.StartServer(true, port, 1);
    EXPECT_EQ(patient.GetPorts(), std::vector<int>({port}));
    EXPECT_TRUE(ServerTest::CanConnect(port));
    locker.CloseInput();
    EXPECT_EQ(locker.Wait(), 0);
}

TEST_F(HTTPServerTest, TwoProcessesStartingAtOnceGetDifferentPorts)
{
    const int first = ServerTest::FreePortRun(2);
    ASSERT_GT(first, 0);
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    struct Child
    {
        pid_t pid;
        int result;
    } children[2];
    for (Child& child : children)
    {
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        child.pid = fork();
        if (child.pid == 0)
        {
            close(result[0]);
            close(release[1]);
            HTTPServer server("child");
            server.StartServer(true, first, 2);
            const std::vector<int> ports = server.GetPorts();
            const int port = ports.empty() ? -1 : ports.front();
            ssize_t ignored = write(result[1], &port, sizeof port);
            char byte;
            ignored = read(release[0], &byte, 1); // holds the port until both reported
            (void)ignored;
            _exit(0);
        }
        close(result[1]);
        child.result = result[0];
    }
    int ports[2] = {-1, -1};
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(read(children[i].result, &ports[i], sizeof ports[i]),
                  static_cast<ssize_t>(sizeof ports[i]));
        close(children[i].result);
    }
    close(release[0]);
    close(release[1]);
    for (const Child& child : children)
        waitpid(child.pid, nullptr, 0);
    EXPECT_NE(ports[0], ports[1]);
    for (int port : ports)
        EXPECT_TRUE(port == first || port == first + 1) << port;
}

// ---- Connection headers -------------------------------------------------------------------

TEST_F(HTTPServerTest, ConnectionHeadersFollowProtocolAndConnectionField)
{
    HTTPServer server("headers");
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    const int port = Start(server);

    struct Case
    {
        const char* name;
        std::string request;
        bool closes;
        const char* connection; // expected Connection value, "" for none
        const char* keepAlive;  // expected Keep-Alive value, "" for none
    };
    const Case cases[] = {
        {"1.0 without Connection", "GET /ping HTTP/1.0\r\nHost: x\r\n\r\n", true, "close", ""},
        {"1.0 keep-alive", "GET /ping HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", false,
         "keep-alive", "timeout=60"},
        {"1.1 default", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", false, "", "timeout=60"},
        {"1.1 close", "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A kept connection must serve a second request.
        const std::vector<std::string> requests =
            c.closes ? std::vector<std::string>{c.request} : std::vector<std::string>{c.request, c.request};
        const Json::Value result = Exchange(port, requests, c.closes);
        ASSERT_EQ(result["answers"].size(), requests.size());
        for (const Json::Value& answer : result["answers"])
        {
            EXPECT_NE(answer["status_line"].asString().find(" 200 "), std::string::npos);
            EXPECT_EQ(answer["body"].asString(), "pong");
            EXPECT_EQ(answer["headers"]["server"].asString(), "Korvex HTTP server 1.0");
            EXPECT_EQ(answer["headers"].get("connection", "").asString(), c.connection);
            EXPECT_EQ(answer["headers"].get("keep-alive", "").asString(), c.keepAlive);
        }
        if (c.closes)
        {
            EXPECT_TRUE(result["closed"].asBool());
        }
    }
}

TEST_F(HTTPServerTest, UnreadRequestBodyDoesNotSpillIntoTheNextRequest)
{
    RecordingHandler handler;
    HTTPServer server("bodies");
    server.RegisterRequestHandler(handler, L"ping");
    const int port = Start(server);
    // A body (that looks like a request) sent to a path nobody serves, then a request on
    // the same connection.
    const std::string body = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
    const Json::Value result =
        Exchange(port,
                 {"POST /nobody HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body,
                  "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
                 false);
    ASSERT_EQ(result["answers"].size(), 2u);
    EXPECT_EQ(result["answers"][0]["status_line"].asString(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(result["answers"][1]["body"].asString(), "pong");
    EXPECT_EQ(handler.Calls(), 1);
    EXPECT_EQ(handler.Body(), "hello");
}

TEST_F(HTTPServerTest, PipelinedRequestsAndHeadsWithoutFieldsAreAnswered)
{
    RecordingHandler handler;
    HTTPServer server("pipelining");
    server.RegisterRequestHandler(handler, L"ping");
    const int port = Start(server);
    // Three requests in one send: the bytes of the later ones arrive with the first.
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
    const Json::Value pipelined = Exchange(
        port, {ping + "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi" + ping}, false, 2);
    ASSERT_EQ(pipelined["answers"].size(), 3u);
    for (const Json::Value& answer : pipelined["answers"])
        EXPECT_EQ(answer["body"].asString(), "pong");
    EXPECT_EQ(handler.Calls(), 3);

    // A request of a start line alone is a request all the same.
    const Json::Value bare = Exchange(port, {"GET / HTTP/1.0\r\n\r\n"}, true);
    ASSERT_EQ(bare["answers"].size(), 1u);
    EXPECT_EQ(bare["answers"][0]["status_line"].asString(), "HTTP/1.0 200 OK");
    EXPECT_EQ(bare["answers"][0]["headers"]["connection"].asString(), "close");
    EXPECT_TRUE(bare["closed"].asBool());
}

// A HEAD request is answered with the head a GET gets and no body, however the route
// answers (a body of known length, JSON, a streamed body): the next request on the
// connection reads its own answer, not the bytes of a body.
TEST_F(HTTPServerTest, HeadAnswersCarryTheHeadOfAGetAndNoBody)
{
    HTTPServer server("heads");
    AnswerKinds kinds(server);
    const int port = Start(server);
    struct Case
    {
        const char* path;
        const char* body;
    };
    const Case cases[] = {{"text", "pong"}, {"json", R"({"pong":true})"}, {"streamed", "pong"}, {"nowhere", ""}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const std::string head = std::string("HEAD /") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string get = std::string("GET /") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        const Json::Value result = Exchange(port, {head, get, head}, false);
        ASSERT_EQ(result["answers"].size(), 3u);
        const Json::Value& headAnswer = result["answers"][0];
        const Json::Value& getAnswer = result["answers"][1];
        EXPECT_EQ(headAnswer["status_line"].asString(), getAnswer["status_line"].asString());
        EXPECT_EQ(headAnswer["headers"].toStyledString(), getAnswer["headers"].toStyledString());
        EXPECT_EQ(headAnswer["body"].asString(), "");
        EXPECT_EQ(getAnswer["body"].asString(), c.body);
        EXPECT_EQ(result["answers"][2].toStyledString(), headAnswer.toStyledString());
    }
    EXPECT_EQ(kinds.text.Calls(), 3);
    EXPECT_EQ(kinds.streamed.Calls(), 3);
}

// An HTTP/1.0 client knows neither the chunked coding nor interim answers: every kind of
// answer reaches it framed by its length, or by the connection's end, which then comes.
TEST_F(HTTPServerTest, Http10ClientsGetNoChunksAndNoInterimAnswers)
{
    HTTPServer server("http10");
    const AnswerKinds kinds(server);
    const int port = Start(server);
    struct Case
    {
        const char* path;
        const char* statusLine;
        const char* body;
        bool toTheEnd; // no length: the body ends with the connection
    };
    const Case cases[] = {
        {"text", "HTTP/1.0 200 OK", "pong", false},
        {"json", "HTTP/1.0 200 OK", R"({"pong":true})", false},
        {"streamed", "HTTP/1.0 200 OK", "pong", true},
        {"silent", "HTTP/1.0 500 Internal Server Error", "", false},
        {"progress", "HTTP/1.0 200 OK", "pong", false},
        {"nowhere", "HTTP/1.0 404 Not Found", "", false},
    };
    for (const Case& c : cases)
    {
        for (const bool keepAlive : {false, true})
        {
            SCOPED_TRACE(std::string(c.path) + (keepAlive ? " keep-alive" : ""));
            const std::string request = std::string("GET /") + c.path + " HTTP/1.0\r\n" +
                                        (keepAlive ? "Connection: keep-alive\r\n" : "") + "\r\n";
            const bool closes = !keepAlive || c.toTheEnd;
            // A kept connection serves a second request.
            const std::vector<std::string> requests =
                closes ? std::vector<std::string>{request} : std::vector<std::string>{request, request};
            const Json::Value result = Exchange(port, requests, closes, 0, true);
            ASSERT_EQ(result["answers"].size(), requests.size());
            for (const Json::Value& answer : result["answers"])
            {
                EXPECT_EQ(answer["status_line"].asString(), c.statusLine);
                EXPECT_FALSE(answer["headers"].isMember("transfer-encoding")) << answer.toStyledString();
                EXPECT_EQ(answer["headers"].isMember("content-length"), !c.toTheEnd) << answer.toStyledString();
                EXPECT_EQ(answer["body"].asString(), c.body);
                EXPECT_EQ(answer["headers"]["connection"].asString(), closes ? "close" : "keep-alive");
            }
            if (closes)
            {
                EXPECT_TRUE(result["closed"].asBool());
            }
        }
    }
    // An HTTP/1.1 client still gets the interim answer and chunks.
    const ServerTest::CurlResult chunked = Curl({"-i", Url(port, "streamed")});
    EXPECT_NE(chunked.output.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked.output;
    const ServerTest::RawAnswer interim = ServerTest::RawExchange(port, "GET /progress HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(interim.bytes.rfind("HTTP/1.1 102 Processing\r\nProgress: ", 0), 0u) << interim.bytes;
}

// ---- Routing -------------------------------------------------------------------------------

TEST_F(HTTPServerTest, RoutesAssignParametersAndLaterRegistrationWins)
{
    RecordingHandler plugin, files, wall, first, second, item;
    HTTPServer server("routes");
    server.RegisterRequestHandler(plugin, L"plugin/(PluginName)");
    server.RegisterRequestHandler(files, L"files/(path*)");
    server.RegisterRequestHandler(wall, L"element/wall");
    server.RegisterRequestHandler(first, L"dup");
    server.RegisterRequestHandler(second, L"dup");
    server.RegisterRequestHandler(item, L"item/(id)");
    const int port = Start(server);

    EXPECT_EQ(Curl({Url(port, "plugin/Foo")}).status, 200);
    EXPECT_EQ(plugin.LocalPart(), L"plugin");
    EXPECT_EQ(plugin.Parameters(), (URI::ParameterMap{{L"PluginName", L"Foo"}}));

    EXPECT_EQ(Curl({Url(port, "plugin")}).status, 200);
    EXPECT_EQ(plugin.Parameters(), URI::ParameterMap());
    EXPECT_EQ(plugin.Calls(), 2);

    EXPECT_EQ(Curl({Url(port, "files/a/b/c")}).status, 200);
    EXPECT_EQ(files.Parameters(), (URI::ParameterMap{{L"path", L"a/b/c"}}));

    EXPECT_EQ(Curl({Url(port, "dup")}).status, 200);
    EXPECT_EQ(first.Calls(), 0);
    EXPECT_EQ(second.Calls(), 1);

    EXPECT_EQ(Curl({Url(port, "item/route?id=query&x=1")}).status, 200);
    EXPECT_EQ(item.Parameters(), (URI::ParameterMap{{L"id", L"route"}, {L"x", L"1"}}));
    // An address left unescaped in the query is a value like any other.
    EXPECT_EQ(Curl({Url(port, "item/u?next=http://127.0.0.1:1/f.bin")}).status, 200);
    EXPECT_EQ(item.Parameters(), (URI::ParameterMap{{L"id", L"u"}, {L"next", L"http://127.0.0.1:1/f.bin"}}));

    for (const char* path : {"plugin/Foo/bar", "element/walls", "nothing"})
    {
        SCOPED_TRACE(path);
        const ServerTest::CurlResult answer = Curl({"-i", Url(port, path)});
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.output.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer.output;
        EXPECT_NE(answer.output.find("Content-Length: 0\r\n"), std::string::npos);
    }
    EXPECT_EQ(plugin.Calls(), 2);
    EXPECT_EQ(wall.Calls(), 0);
}

TEST_F(HTTPServerTest, RefusedPatternLeavesTheTableAndIndexListsEveryRoute)
{
    RecordingHandler handler;
    HTTPServer server("Index test");
    server.RegisterRequestHandler(handler, L"element/wall/(id)[list,get]");
    server.RegisterRequestHandler(handler, L"plugin/(PluginName)");
    // A refused handed-over handler stays the caller's: deleting it is the caller's part
    // (freed twice if the server had deleted it too, which the asan preset reports).
    std::atomic<bool> deleted{false};
    auto* refused = new RecordingHandler(RecordingHandler::Answer, &deleted);
    try
    {
        server.RegisterRequestHandler(refused, L"a/(x)/b");
        ADD_FAILURE() << "the pattern must be refused";
    }
    catch (const KXException&)
    {
        EXPECT_FALSE(deleted);
        delete refused;
    }
    EXPECT_TRUE(deleted);
    EXPECT_THROW(server.RegisterRequestHandler(handler, L"a/(x)/b"), KXException);
    const int port = Start(server);

    const ServerTest::CurlResult json = Curl({Url(port, "?format=json")});
    ASSERT_EQ(json.status, 200);
    const Json::Value page = ParseJson(json.output);
    EXPECT_EQ(page["title"].asString(), "Korvex HTTPServer");
    EXPECT_EQ(page["server_name"].asString(), "Index test");
    ASSERT_EQ(page["handlers"].size(), 3u);
    EXPECT_EQ(page["handlers"][0].asString(), "");
    EXPECT_EQ(page["handlers"][1].asString(), "element/wall/(id)[list,get]");
    EXPECT_EQ(page["handlers"][2].asString(), "plugin/(PluginName)");

    const ServerTest::CurlResult html = Curl({"-i", Url(port, "")});
    ASSERT_EQ(html.status, 200);
    EXPECT_NE(html.output.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    const std::string body = html.output.substr(html.output.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "Korvex HTTPServer<br/>Index test<br/><br/> List of supported requests:<br/>/<br/>"
                    "/element/wall/(id)[list,get]<br/>/plugin/(PluginName)<br/>");
}

TEST_F(HTTPServerTest, UnregisterRemovesByPrefixOrAllAndDeletesOwnedHandlers)
{
    RecordingHandler kept;
    HTTPServer server("unregister");
    server.RegisterRequestHandler(kept, L"a/(x)");
    server.RegisterRequestHandler(kept, L"b");
    std::atomic<bool> ownedDeleted{false};
    auto* owned = new RecordingHandler(RecordingHandler::Answer, &ownedDeleted);
    server.RegisterRequestHandler(owned, L"c");
    const int port = Start(server);

    server.UnregisterRequestHandler(&kept, L"a/(x)"); // not a prefix: nothing goes
    EXPECT_EQ(Curl({Url(port, "a/1")}).status, 200);
    server.UnregisterRequestHandler(&kept, L"a");
    EXPECT_EQ(Curl({Url(port, "a/1")}).status, 404);
    EXPECT_EQ(Curl({Url(port, "b")}).status, 200);
    server.UnregisterRequestHandler(&kept, L"");
    EXPECT_EQ(Curl({Url(port, "b")}).status, 404);

    EXPECT_EQ(Curl({Url(port, "c")}).status, 200);
    server.UnregisterRequestHandler(owned, L"");
    // Deleted at once, or by the worker whose call of it (which answered) is still returning.
    EXPECT_TRUE(Eventually([&] { return ownedDeleted.load(); }));
    EXPECT_EQ(Curl({Url(port, "c")}).status, 404);
}

// Answers, then stays in its call until released, and notes that its call is returning.
class LingeringHandler : public MHTTPRequestHandler
{
public:
    void HandleRequest(HTTPRequest& request) override
    {
        request.Respond(200, "answered");
        std::unique_lock<std::mutex> lock(m_mutex);
        m_inside = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        m_returned = true;
    }

    bool WaitInside()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, KorvexTest::Patient(std::chrono::seconds(60)), [this] { return m_inside; });
    }

    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

    // Its call has left the wait and is returning.
    bool Returned()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_returned;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_released = false;
    bool m_returned = false;
};

// A handler whose calls run a script of the test's.
class ScriptedHandler : public MHTTPRequestHandler
{
public:
    explicit ScriptedHandler(std::function<void(HTTPRequest&)> script = nullptr) : m_script(std::move(script)) {}
    void SetScript(std::function<void(HTTPRequest&)> script) { m_script = std::move(script); }
    void HandleRequest(HTTPRequest& request) override { m_script(request); }

private:
    std::function<void(HTTPRequest&)> m_script;
};

// Named counts that the threads of a test raise and wait for: states, not times (the bound
// only keeps a broken build from hanging).
class Board
{
public:
    void Add(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[name];
        m_changed.notify_all();
    }

    bool WaitFor(const std::string& name, int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_counts[name] >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, int> m_counts;
};

// A removal never waits for the removed handler's calls, which may wait for the remover: each
// pattern below hung for good when it did. Every request in flight is answered by the handler
// it reached; the removed routes answer 404 afterwards; and the host deletes its handlers once
// WaitForHandlerCalls, from a thread that holds nothing they need, says their calls are over
// (under the thread sanitizer: no delete races a call).
TEST_F(HTTPServerTest, RemovalsWhoseCallsWaitForTheRemoverEndAndEveryRequestIsServed)
{
    struct Case
    {
        const char* name;
        // Registers the case's handlers, sends its requests and removes; the requests and the
        // removed routes.
        std::function<std::vector<std::future<ServerTest::CurlResult>>(
            HTTPServer&, int port, std::vector<std::unique_ptr<ScriptedHandler>>&, std::vector<std::string>& removed)>
            run;
    };
    const auto request = [](int port, const std::string& path)
    { return std::async(std::launch::async, [port, path] { return Curl({Url(port, path)}); }); };
    Board board;
    const std::vector<Case> cases = {
        {"the host removes under its own lock, which the calls take",
         [&](HTTPServer& server, int port, auto& handlers, auto& removed)
         {
             auto hostLock = std::make_shared<std::mutex>();
             handlers.push_back(std::make_unique<ScriptedHandler>(
                 [&board, hostLock](HTTPRequest& served)
                 {
                     board.Add("a-in");
                     const std::lock_guard<std::mutex> lock(*hostLock);
                     served.Respond(200, "");
                 }));
             server.RegisterRequestHandler(*handlers.back(), L"a");
             removed = {"a"};
             std::unique_lock<std::mutex> held(*hostLock);
             std::vector<std::future<ServerTest::CurlResult>> requests;
             for (int i = 0; i < 3; ++i)
                 requests.push_back(request(port, "a"));
             EXPECT_TRUE(board.WaitFor("a-in", 3));
             server.UnregisterRequestHandler(handlers.back().get(), L"");
             held.unlock();
             return requests;
         }},
        {"a close route removes the long-poll route, then wakes its waiters",
         [&](HTTPServer& server, int port, auto& handlers, auto& removed)
         {
             handlers.push_back(std::make_unique<ScriptedHandler>(
                 [&board](HTTPRequest& served)
                 {
                     board.Add("b-polling");
                     EXPECT_TRUE(board.WaitFor("b-closed", 1));
                     served.Respond(200, "");
                 }));
             ScriptedHandler* poll = handlers.back().get();
             handlers.push_back(std::make_unique<ScriptedHandler>(
                 [&board, &server, poll](HTTPRequest& served)
                 {
                     server.UnregisterRequestHandler(poll, L"");
                     board.Add("b-closed");
                     served.Respond(200, "");
                 }));
             server.RegisterRequestHandler(*poll, L"poll");
             server.RegisterRequestHandler(*handlers.back(), L"close");
             removed = {"poll"};
             std::vector<std::future<ServerTest::CurlResult>> requests;
             for (int i = 0; i < 3; ++i)
                 requests.push_back(request(port, "poll"));
             EXPECT_TRUE(board.WaitFor("b-polling", 3));
             requests.push_back(request(port, "close"));
             return requests;
         }},
        {"a one-shot handler removes itself under its lock while a second call waits on it",
         [&](HTTPServer& server, int port, auto& handlers, auto& removed)
         {
             handlers.push_back(std::make_unique<ScriptedHandler>());
             ScriptedHandler* oneShot = handlers.back().get();
             auto state = std::make_shared<std::pair<std::mutex, bool>>();
             oneShot->SetScript(
                 [&board, &server, oneShot, state](HTTPRequest& served)
                 {
                     board.Add("c-arrived");
                     const std::lock_guard<std::mutex> lock(state->first);
                     if (!state->second)
                     {
                         state->second = true;
                         EXPECT_TRUE(board.WaitFor("c-arrived", 2));
                         server.UnregisterRequestHandler(oneShot, L"");
                     }
                     served.Respond(200, "");
                 });
             server.RegisterRequestHandler(*oneShot, L"once");
             removed = {"once"};
             std::vector<std::future<ServerTest::CurlResult>> requests;
             for (int i = 0; i < 2; ++i)
                 requests.push_back(request(port, "once"));
             return requests;
         }},
        {"two handlers whose calls remove each other",
         [&](HTTPServer& server, int port, auto& handlers, auto& removed)
         {
             handlers.push_back(std::make_unique<ScriptedHandler>());
             handlers.push_back(std::make_unique<ScriptedHandler>());
             ScriptedHandler* first = handlers[0].get();
             ScriptedHandler* second = handlers[1].get();
             for (ScriptedHandler* self : {first, second})
             {
                 ScriptedHandler* other = self == first ? second : first;
                 self->SetScript(
                     [&board, &server, other](HTTPRequest& served)
                     {
                         board.Add("e-in");
                         EXPECT_TRUE(board.WaitFor("e-in", 2));
                         server.UnregisterRequestHandler(other, L"");
                         served.Respond(200, "");
                     });
             }
             server.RegisterRequestHandler(*first, L"first");
             server.RegisterRequestHandler(*second, L"second");
             removed = {"first", "second"};
             std::vector<std::future<ServerTest::CurlResult>> requests;
             for (const char* path : {"first", "second"})
                 requests.push_back(request(port, path));
             return requests;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HTTPServer server("removal");
        const int port = Start(server);
        std::vector<std::unique_ptr<ScriptedHandler>> handlers;
        std::vector<std::string> removed;
        std::vector<std::future<ServerTest::CurlResult>> requests = c.run(server, port, handlers, removed);
        for (std::future<ServerTest::CurlResult>& answer : requests)
            EXPECT_EQ(answer.get().status, 200);
        for (const std::string& path : removed)
            EXPECT_EQ(Curl({Url(port, path)}).status, 404) << path;
        for (const std::unique_ptr<ScriptedHandler>& handler : handlers)
            server.WaitForHandlerCalls(*handler);
        handlers.clear();
        server.StopServer();
    }
}

// The removal of a handler the caller owns returns at once; the server tells when the calls
// under way have ended: WaitForHandlerCalls returns after them, and AfterHandlerCalls runs what
// waits on the thread of the last call once it returned (at once when none runs, after the
// caller's own call when it is inside one). Inside a call of the server a wait is refused: a
// call it waited for could wait for it.
TEST_F(HTTPServerTest, TheEndOfARemovedHandlersCallsIsAwaitedOrFollowed)
{
    HTTPServer server("calls");
    LingeringHandler lingering;
    server.RegisterRequestHandler(lingering, L"linger");
    server.RegisterRequestHandler(lingering, L"kept");
    ScriptedHandler idle([](HTTPRequest& served) { served.Respond(200, ""); });
    server.RegisterRequestHandler(idle, L"idle");
    // Waits for another handler's calls from inside its own: refused.
    ScriptedHandler waiting(
        [&](HTTPRequest& served)
        {
            try
            {
                server.WaitForHandlerCalls(idle);
                served.RespondHttp("waited", 200, "text/plain", "");
            }
            catch (const KXException& e)
            {
                served.RespondHttp(e.what(), 200, "text/plain", "");
            }
        });
    server.RegisterRequestHandler(waiting, L"wait");
    // Removes itself and asks to hear when its calls are over: after its own returned.
    std::atomic<bool> leavingReturned{false};
    std::atomic<int> afterLeaving{0};
    ScriptedHandler leaving;
    leaving.SetScript(
        [&](HTTPRequest& served)
        {
            server.UnregisterRequestHandler(&leaving, L"");
            server.AfterHandlerCalls(leaving, [&] { afterLeaving = leavingReturned ? 1 : -1; });
            served.Respond(200, "");
            leavingReturned = true;
        });
    server.RegisterRequestHandler(leaving, L"leave");
    const int port = Start(server);

    const ServerTest::CurlResult refused = Curl({Url(port, "wait")});
    EXPECT_EQ(refused.status, 200);
    EXPECT_NE(refused.output.find("cannot be waited for inside a call of the same server"), std::string::npos)
        << refused.output;
    bool ranAtOnce = false;
    server.AfterHandlerCalls(idle, [&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce) << "no call of it ran";

    EXPECT_EQ(Curl({Url(port, "leave")}).status, 200);
    EXPECT_TRUE(Eventually([&] { return afterLeaving.load() != 0; }));
    EXPECT_EQ(afterLeaving, 1) << "ran before the handler's own call returned";
    EXPECT_EQ(Curl({Url(port, "leave")}).status, 404);

    auto client = std::async(std::launch::async, [&] { return Curl({Url(port, "linger")}).status; });
    ASSERT_TRUE(lingering.WaitInside());
    // Returns with the call under way (it would not end while the test thread waited).
    server.UnregisterRequestHandler(&lingering, L"");
    std::atomic<uint64_t> afterThread{0};
    std::atomic<bool> afterSawReturn{false};
    server.AfterHandlerCalls(lingering,
                             [&]
                             {
                                 afterSawReturn = lingering.Returned();
                                 afterThread = CUtils::GetCurrentThreadId();
                             });
    EXPECT_EQ(afterThread, 0u) << "ran while the call was still under way";
    bool waitSawReturn = false;
    std::thread waiter(
        [&]
        {
            server.WaitForHandlerCalls(lingering);
            waitSawReturn = lingering.Returned();
        });
    lingering.Release();
    waiter.join();
    EXPECT_TRUE(waitSawReturn) << "the wait ended before the call";
    EXPECT_TRUE(afterSawReturn);
    EXPECT_NE(afterThread, 0u);
    EXPECT_NE(afterThread, CUtils::GetCurrentThreadId()) << "runs on the thread of the last call";
    EXPECT_EQ(client.get(), 200);
    EXPECT_EQ(Curl({Url(port, "kept")}).status, 404);
    server.StopServer();
}

// Routes a handler registers in its constructor serve once the whole object is made: under a
// hold they keep their places in the table but serve nobody until its last hold goes (the
// routes before them serve meanwhile), and the later registration still takes precedence.
// Routes registered otherwise serve at once, also under a hold.
TEST_F(HTTPServerTest, RoutesOfHandlersBeingMadeServeOnceTheHoldEnds)
{
    HTTPServer server("held");
    RecordingHandler earlier;
    RecordingHandler first;
    RecordingHandler second;
    RecordingHandler direct;
    RecordingHandler removedMeanwhile;
    server.RegisterRequestHandler(earlier, L"a");
    const int port = Start(server);
    {
        const HandlerCalls::HoldNewRoutes hold;
        HandlerCalls::RegisterWhenWhole(server, first, L"a");
        {
            const HandlerCalls::HoldNewRoutes inner;
            HandlerCalls::RegisterWhenWhole(server, second, L"a");
            HandlerCalls::RegisterWhenWhole(server, removedMeanwhile, L"gone");
        }
        server.RegisterRequestHandler(direct, L"direct");
        EXPECT_EQ(Curl({Url(port, "direct")}).status, 200) << "a route registered is served";
        EXPECT_EQ(Curl({Url(port, "a")}).status, 200);
        EXPECT_EQ(earlier.Calls(), 1) << "the routes before the held ones serve meanwhile";
        EXPECT_EQ(Curl({Url(port, "gone")}).status, 404) << "served while held";
        server.UnregisterRequestHandler(&removedMeanwhile, L"");
    }
    EXPECT_EQ(Curl({Url(port, "a")}).status, 200);
    EXPECT_EQ(first.Calls(), 0);
    EXPECT_EQ(second.Calls(), 1) << "the later registration takes precedence, as unheld";
    EXPECT_EQ(Curl({Url(port, "gone")}).status, 404);
    // Without a hold they serve at once.
    HandlerCalls::RegisterWhenWhole(server, removedMeanwhile, L"later");
    EXPECT_EQ(Curl({Url(port, "later")}).status, 200);
    server.StopServer();
}

TEST_F(HTTPServerTest, OptionsGetsCorsAnswerWithoutHandlerCallOnEveryAddress)
{
    RecordingHandler handler;
    HTTPServer server("cors");
    server.RegisterRequestHandler(handler, L"plugin/(PluginName)");
    const int port = Start(server);

    const ServerTest::CurlResult answer =
        Curl({"-i", "-X", "OPTIONS", "-H", "Access-Control-Request-Headers: X-Korvex-Access-Token",
              Url(port, "plugin/Foo")});
    EXPECT_EQ(answer.status, 200);
    for (const char* header :
         {"Access-Control-Allow-Origin: *\r\n", "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n",
          "Access-Control-Allow-Headers: X-Korvex-Access-Token\r\n", "Access-Control-Max-Age: 86400\r\n"})
        EXPECT_NE(answer.output.find(header), std::string::npos) << header << " missing in " << answer.output;
    EXPECT_EQ(handler.Calls(), 0);

    // An address no route serves: the pre-flight is answered alike, so that the page's
    // request goes and sees its 404, which carries the CORS header too.
    const ServerTest::CurlResult preflight =
        Curl({"-i", "-X", "OPTIONS", "-H", "Origin: http://other.example", "-H",
              "Access-Control-Request-Headers: X-Korvex-Access-Token", Url(port, "unregistered")});
    EXPECT_EQ(preflight.status, 200);
    for (const char* header :
         {"Access-Control-Allow-Origin: *\r\n", "Access-Control-Allow-Headers: X-Korvex-Access-Token\r\n"})
        EXPECT_NE(preflight.output.find(header), std::string::npos)
            << header << " missing in " << preflight.output;
    const ServerTest::CurlResult missing =
        Curl({"-i", "-H", "Origin: http://other.example", Url(port, "unregistered")});
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.output.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << missing.output;
    EXPECT_EQ(handler.Calls(), 0);
}

TEST_F(HTTPServerTest, ExpectContinueIsRefusedWith417AndTheConnectionCloses)
{
    RecordingHandler handler;
    HTTPServer server("expect");
    server.RegisterRequestHandler(handler, L"upload");
    const int port = Start(server);
    const std::string requests[] = {
        "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
        "GET /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
    };
    for (const std::string& request : requests)
    {
        const Json::Value result = Exchange(port, {request}, true);
        ASSERT_EQ(result["answers"].size(), 1u);
        EXPECT_EQ(result["answers"][0]["status_line"].asString(), "HTTP/1.1 417 Expectation Failed");
        EXPECT_EQ(result["answers"][0]["headers"]["connection"].asString(), "close");
        EXPECT_TRUE(result["closed"].asBool());
    }
    EXPECT_EQ(handler.Calls(), 0);
}

TEST_F(HTTPServerTest, UnansweredRequestGets500AndThrowingHandlerClosesTheConnection)
{
    HTTPServer server("failures");
    server.RegisterRequestHandler(new RecordingHandler(RecordingHandler::Silent), L"silent");
    server.RegisterRequestHandler(new RecordingHandler(RecordingHandler::ThrowKX), L"kx");
    server.RegisterRequestHandler(new RecordingHandler(RecordingHandler::ThrowStd), L"std");
    server.RegisterRequestHandler(new RecordingHandler(RecordingHandler::ThrowOther), L"other");
    const int port = Start(server);

    const std::string silent = "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n";
    const Json::Value kept = Exchange(port, {silent, silent}, false);
    ASSERT_EQ(kept["answers"].size(), 2u);
    for (const Json::Value& answer : kept["answers"])
    {
        EXPECT_EQ(answer["status_line"].asString(), "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(answer["body"].asString(), "");
        EXPECT_EQ(answer["headers"]["keep-alive"].asString(), "timeout=60");
    }

    for (const char* path : {"kx", "std", "other"})
    {
        SCOPED_TRACE(path);
        const Json::Value result =
            Exchange(port, {"GET /" + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"}, true);
        ASSERT_EQ(result["answers"].size(), 1u);
        EXPECT_EQ(result["answers"][0]["status_line"].asString(), "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(result["answers"][0]["headers"]["connection"].asString(), "close");
        EXPECT_FALSE(result["answers"][0]["headers"].isMember("keep-alive"));
        EXPECT_TRUE(result["closed"].asBool());
    }
}

// Streams its answer in pieces, then ends it as the mode says: whole (the stream goes with
// the handler), broken off by its source (the stream goes while the source's exception
// unwinds), or cut off by the handler itself.
class BreakingStreamHandler : public MHTTPRequestHandler
{
public:
    enum Mode
    {
        Whole,
        SourceThrows,
        CutOff,
    };
    static constexpr size_t PieceSize = 40000;
    static constexpr int Pieces = 3;

    explicit BreakingStreamHandler(Mode mode) : m_mode(mode) {}

    void HandleRequest(HTTPRequest& request) override
    {
        std::unique_ptr<HTTPRequest::HTTPRequestOutputStream> stream(request.RespondDelayed(200, ""));
        for (int piece = 0; piece < Pieces; ++piece)
            stream->WriteString(std::string(PieceSize, static_cast<char>('a' + piece)));
        if (m_mode == SourceThrows)
            throw KXException(5, "File input stream read error5");
        if (m_mode == CutOff)
            stream->Cut();
    }

private:
    const Mode m_mode;
};

// An answer whose body broke off after its status went out is cut off, never ended as
// whole: no last chunk, and the connection reset rather than ended, so that over HTTP/1.0
// too (a body that ends with the connection) curl and python's http.client see it broken.
// The bytes that went out are never more than were written; the server serves on.
TEST_F(HTTPServerTest, AStreamedAnswerThatBreaksOffIsCutNeverEndedWhole)
{
    HTTPServer server("breaking");
    const struct
    {
        const wchar_t* route;
        BreakingStreamHandler::Mode mode;
    } cases[] = {
        {L"whole", BreakingStreamHandler::Whole},
        {L"throws", BreakingStreamHandler::SourceThrows},
        {L"cut", BreakingStreamHandler::CutOff},
    };
    for (const auto& row : cases)
        server.RegisterRequestHandler(new BreakingStreamHandler(row.mode), row.route);
    const int port = Start(server);
    const size_t written = BreakingStreamHandler::Pieces * BreakingStreamHandler::PieceSize;
    const std::string received = m_root.File("received.bin");
    for (const auto& row : cases)
    {
        const std::string path = CUtils::WstringToStringUTF8(row.route);
        const bool whole = row.mode == BreakingStreamHandler::Whole;
        for (const bool http10 : {false, true})
        {
            SCOPED_TRACE(path + (http10 ? " HTTP/1.0" : " HTTP/1.1"));
            std::remove(received.c_str());
            std::vector<std::string> curl = {"curl", "-sS",    "--max-time",   "20",
                                             "-o",   received, Url(port, path)};
            if (http10)
                curl.push_back("--http1.0");
            const KorvexTest::CommandResult run = KorvexTest::RunCommand(curl);
            const size_t size = KorvexTest::ReadFileBytes(received).size();
            if (whole)
            {
                EXPECT_EQ(run.exitCode, 0) << run.output;
                EXPECT_EQ(size, written);
                continue;
            }
            // 18: the body ended short of its framing; 56: the connection was reset.
            EXPECT_TRUE(run.exitCode == 18 || run.exitCode == 56) << run.exitCode << " " << run.output;
            EXPECT_LE(size, written);
        }
        const KorvexTest::CommandResult python =
            KorvexTest::RunCommand(ClientsCommand({"read", std::to_string(port), path}));
        EXPECT_EQ(python.output.rfind(whole ? "whole 200 " + std::to_string(written) : "broken 200 ", 0), 0u)
            << path << ": " << python.output;
    }
}

// A server whose filter takes over the requests of flagged routes.
class FilteringServer : public HTTPServer
{
public:
    FilteringServer() : HTTPServer("filter") {}
    // The workers call the filter and the server's hooks: they end before this class goes.
    ~FilteringServer() override
    {
        StopServer();
        WaitForLeftHandlers();
    }
    bool FilterRequest(MHTTPRequestHandler& handler, const URI& uri, HTTPRequest& request) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_filtered;
            m_handler = &handler;
            m_path = uri.GetLocalPart();
        }
        if (uri.GetLocalPart() == L"pass")
            return true;
        request.Respond(202, "Taken elsewhere");
        return false;
    }
    // How many requests the filter saw, and the handler and path of the last.
    int Filtered() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_filtered;
    }
    const MHTTPRequestHandler* LastHandler() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handler;
    }
    std::wstring LastPath() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_path;
    }

private:
    mutable std::mutex m_mutex;
    int m_filtered = 0;
    const MHTTPRequestHandler* m_handler = nullptr;
    std::wstring m_path;
};

TEST_F(HTTPServerTest, FlaggedRoutesAskTheFilterFirst)
{
    RecordingHandler taken, passed, plain;
    FilteringServer server;
    server.RegisterRequestHandler(taken, L"main/(id)", HTTPRoute::FlagFilter);
    server.RegisterRequestHandler(passed, L"pass", HTTPRoute::FlagFilter);
    server.RegisterRequestHandler(plain, L"plain");
    const int port = Start(server);

    const ServerTest::CurlResult answer = Curl({"-i", Url(port, "main/5")});
    EXPECT_EQ(answer.status, 202);
    EXPECT_EQ(answer.output.rfind("HTTP/1.1 202 Taken elsewhere\r\n", 0), 0u) << answer.output;
    EXPECT_EQ(server.LastHandler(), &taken);
    EXPECT_EQ(server.LastPath(), L"main");
    EXPECT_EQ(taken.Calls(), 0);

    EXPECT_EQ(Curl({Url(port, "pass")}).output, "pong");
    EXPECT_EQ(passed.Calls(), 1);
    EXPECT_EQ(Curl({Url(port, "plain")}).output, "pong");
    EXPECT_EQ(server.Filtered(), 2);
}

// ---- Workers and lifecycle -----------------------------------------------------------------

// Holds every request until the test opens the gate, so that requests keep their workers.
class GateHandler : public MHTTPRequestHandler
{
public:
    void HandleRequest(HTTPRequest& request) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        lock.unlock();
        request.RespondHttp("done", 200, "text/plain", "");
    }
    bool WaitEntered(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, KorvexTest::Patient(std::chrono::seconds(30)), [&] { return m_entered >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_entered = 0;
    bool m_open = false;
};

TEST_F(HTTPServerTest, SixtyFifthBusyRequestWaitsForAFreeWorker)
{
    GateHandler gate;
    HTTPServer server("pool");
    server.RegisterRequestHandler(gate, L"block");
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    const int port = Start(server);
    const int workers = HTTPServer::DefaultMaxWorkers;
    Peer clients(ClientsCommand({"busy", std::to_string(port), std::to_string(workers)}), m_root.File("busy.log"));
    ASSERT_TRUE(gate.WaitEntered(workers)) << clients.Output();
    clients.CloseInput();
    EXPECT_TRUE(clients.WaitForOutput("extra waits")) << clients.Output();
    gate.Open();
    EXPECT_EQ(clients.Wait(), 0) << clients.Output();
    EXPECT_EQ(clients.Output(), "sent 64\nextra waits\nextra answered HTTP/1.1 200 OK\nheld answered HTTP/1.1 200 OK\n");
}

TEST_F(HTTPServerTest, ARequestStillQueuedIsAnsweredThatTheServerStops)
{
    GateHandler gate;
    HTTPServer server("queue");
    server.RegisterRequestHandler(gate, L"block");
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    server.SetMaxWorkers(2);
    const int port = Start(server);
    Peer clients(ClientsCommand({"queued", std::to_string(port), "2"}), m_root.File("queued.log"));
    ASSERT_TRUE(gate.WaitEntered(2)) << clients.Output();
    clients.CloseInput();
    ASSERT_TRUE(clients.WaitForOutput("extra waits")) << clients.Output();
    // The stop waits for the held requests; the queued request is answered meanwhile.
    std::thread stopper([&server] { server.StopServer(); });
    EXPECT_TRUE(clients.WaitForOutput("extra answered HTTP/1.1 503 The server is stopping")) << clients.Output();
    gate.Open();
    stopper.join();
    EXPECT_EQ(clients.Wait(), 0) << clients.Output();
    EXPECT_EQ(clients.Output(), "sent 2\nextra waits\nextra answered HTTP/1.1 503 The server is stopping\n");
}

// A stop answers the requests waiting for a worker at once (503 "The server is stopping")
// and lets a request being served send its answer for a while (a handler whose wait the stop ends answers then). A
// handler that takes longer is not waited for: its request is answered 503 "The server is
// stopping" when the while is over, the stop returns while the handler still runs and says
// what it left, and what the handler answers later goes nowhere.
TEST_F(HTTPServerTest, StopLetsTheRequestsBeingServedAnswerWithinItsGrace)
{
    for (const bool answersInTime : {true, false})
    {
        SCOPED_TRACE(answersInTime);
        GateHandler gate;
        HTTPServer server("grace");
        server.RegisterRequestHandler(gate, L"block");
        server.RegisterRequestHandler(new RecordingHandler(), L"ping");
        server.SetMaxWorkers(1);
        server.SetStopGraceMs(answersInTime ? 60000 : 50);
        const int port = Start(server);
        Peer clients(ClientsCommand({"stopping", std::to_string(port)}), m_root.File("stopping.log"));
        ASSERT_TRUE(gate.WaitEntered(1)) << clients.Output();
        clients.CloseInput();
        ASSERT_TRUE(clients.WaitForOutput("extra waits")) << clients.Output();
        std::thread stopper([&server] { server.StopServer(); });
        // The stop has come to the requests.
        EXPECT_TRUE(clients.WaitForOutput("extra answered HTTP/1.1 503 The server is stopping")) << clients.Output();
        if (answersInTime)
        {
            gate.Open();
            stopper.join();
            EXPECT_EQ(server.TakeStopReport(), std::vector<std::string>());
        }
        else
        {
            stopper.join(); // the handler still blocks
            EXPECT_TRUE(clients.WaitForOutput("held answered")) << clients.Output();
            EXPECT_EQ(server.TakeStopReport(),
                      std::vector<std::string>({"GET /block: answered 503 \"The server is stopping\""}));
            gate.Open();
        }
        EXPECT_EQ(clients.Wait(), 0) << clients.Output();
        EXPECT_EQ(
            clients.Output(),
            answersInTime
                ? "sent 1\nextra waits\nextra answered HTTP/1.1 503 The server is stopping\nheld answered HTTP/1.1 200 OK\n"
                : "sent 1\nextra waits\nextra answered HTTP/1.1 503 The server is stopping\nheld answered HTTP/1.1 503 The server is stopping\n");
    }
}

// A handler that outlasts a stop's grace: what it answered before goes out at once, as a
// client sees it: whole, cut off (a streamed answer under way, curl 18 or 56), or 503 when it
// had answered nothing; the stop returns while the handler still blocks, and what it does
// afterwards reaches nobody.
class HoldingHandler : public MHTTPRequestHandler
{
public:
    enum Before
    {
        Answered,
        Streaming,
        Nothing,
    };
    explicit HoldingHandler(Before before) : m_before(before) {}

    void HandleRequest(HTTPRequest& request) override
    {
        std::unique_ptr<OutputStream> stream;
        if (m_before == Answered)
            request.RespondHttp("early", 200, "text/plain", "");
        else if (m_before == Streaming)
        {
            stream.reset(request.RespondDelayed(200, ""));
            stream->Write("part", 4);
            stream->Flush();
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        lock.unlock();
        // Too late: dropped, or a write to a stream cut off.
        try
        {
            if (stream)
                stream->Write("late", 4);
            else
                request.RespondHttp("late", 200, "text/plain", "");
        }
        catch (const KXIOException&)
        {
        }
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, KorvexTest::Patient(std::chrono::seconds(60)), [this] { return m_entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    const Before m_before;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

TEST_F(HTTPServerTest, AStopAnswersForAHandlerItDoesNotWaitFor)
{
    const struct
    {
        const char* name;
        HoldingHandler::Before before;
        std::vector<int> exitCodes; // curl's
        const char* statusLine;
        const char* body;
        const char* reported;
    } cases[] = {
        {"answered", HoldingHandler::Answered, {0}, "HTTP/1.1 200 OK", "early", "GET /hold: its answer sent"},
        {"streaming",
         HoldingHandler::Streaming,
         {18, 56},
         "HTTP/1.1 200 OK",
         nullptr,
         "GET /hold: its answer cut off"},
        {"nothing",
         HoldingHandler::Nothing,
         {0},
         "HTTP/1.1 503 The server is stopping",
         "",
         "GET /hold: answered 503 \"The server is stopping\""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // (The handler outlives the server, which waits for it as it goes.)
        HoldingHandler handler(c.before);
        HTTPServer server("holding");
        server.RegisterRequestHandler(handler, L"hold");
        server.SetStopGraceMs(50);
        const int port = Start(server);
        auto answer =
            std::async(std::launch::async,
                       [port]
                       {
                           return KorvexTest::RunCommand({"curl", "-sS", "-i", "--max-time", KorvexTest::PatientSeconds(60), "-w",
                                                          "\n%{exitcode}", Url(port, "hold")});
                       });
        ASSERT_TRUE(handler.WaitEntered());
        server.StopServer();
        const KorvexTest::CommandResult run = answer.get(); // while the handler still blocks
        const size_t last = run.output.rfind('\n');
        ASSERT_NE(last, std::string::npos) << run.output;
        const int exitCode = std::atoi(run.output.c_str() + last + 1);
        EXPECT_NE(std::find(c.exitCodes.begin(), c.exitCodes.end(), exitCode), c.exitCodes.end())
            << run.output;
        // (curl's own error line, if any, may come first.)
        const size_t head = run.output.find("HTTP/");
        ASSERT_NE(head, std::string::npos) << run.output;
        EXPECT_EQ(run.output.substr(head, run.output.find("\r\n", head) - head), c.statusLine) << run.output;
        if (c.body != nullptr)
        {
            const size_t body = run.output.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos) << run.output;
            EXPECT_EQ(run.output.substr(body + 4, last - body - 4), c.body) << run.output;
        }
        EXPECT_EQ(server.TakeStopReport(), std::vector<std::string>({c.reported}));
        handler.Open(); // the server's end waits for it
    }
}

// A route that answers and then stops or deletes its own server (a shutdown route, a
// Dispose pattern): the answer it made goes out whole, without waiting out the stop's grace
// for itself; a stop ends the server before the route returns, a delete once it has (on a
// thread of its own, which the route's worker must not be); nothing is used after it went.
class EndingHandler : public MHTTPRequestHandler
{
public:
    enum End
    {
        Stop,
        Delete,
    };
    EndingHandler(HTTPServer& server, End end, std::promise<void>& gone) : m_server(server), m_end(end), m_gone(gone) {}
    ~EndingHandler() override { m_gone.set_value(); }

    void HandleRequest(HTTPRequest& request) override
    {
        request.RespondHttp("bye", 200, "text/plain", "");
        if (m_end == Stop)
        {
            m_server.StopServer();
            stoppedBeforeReturning = !m_server.IsRunning();
        }
        else
            HTTPServer::Delete(&m_server);
    }

    std::atomic<bool> stoppedBeforeReturning{false};

private:
    HTTPServer& m_server;
    const End m_end;
    std::promise<void>& m_gone;
};

TEST_F(HTTPServerTest, ARouteThatStopsOrDeletesItsOwnServerStillAnswers)
{
    for (const EndingHandler::End end : {EndingHandler::Stop, EndingHandler::Delete})
    {
        SCOPED_TRACE(end == EndingHandler::Stop ? "stop" : "delete");
        std::promise<void> gone;
        auto* server = new HTTPServer("ending");
        // A grace the test would notice: the route's own request must not wait it out.
        server->SetStopGraceMs(600000);
        auto* handler = new EndingHandler(*server, end, gone);
        server->RegisterRequestHandler(handler, L"shutdown");
        const int port = Start(*server);
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/shutdown";
        const ServerTest::CurlResult answer = Curl({"-sS", "-i", "--max-time", KorvexTest::PatientSeconds(120), url});
        EXPECT_EQ(answer.status, 200) << answer.output;
        EXPECT_NE(answer.output.find("\r\n\r\nbye"), std::string::npos) << answer.output;
        if (end == EndingHandler::Stop)
        {
            EXPECT_TRUE(handler->stoppedBeforeReturning);
            EXPECT_NE(Curl({"-sS", "--max-time", KorvexTest::PatientSeconds(10), url}).status, 200) << "served after the stop";
            delete server; // joins the worker the stop left to end after its answer
        }
        EXPECT_EQ(gone.get_future().wait_for(KorvexTest::Patient(std::chrono::seconds(60))), std::future_status::ready)
            << "the server (and its routes) never went";
    }
}

// ---- A server's life: start, serve, stop, start again ----------------------------------------

// A route that answers and then stops its own server (a page's restart button).
class StoppingHandler : public MHTTPRequestHandler
{
public:
    explicit StoppingHandler(HTTPServer& server) : m_server(server) {}
    void HandleRequest(HTTPRequest& request) override
    {
        request.RespondHttp("stopping", 200, "text/plain", "");
        m_server.StopServer();
    }

private:
    HTTPServer& m_server;
};

// Threads of this process now.
size_t ThreadCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// A route stops its server while another request is still served (the stop waits its grace
// for it), and the host's main thread starts the server again: once IsRunning answers false,
// or at once while the stop is under way. Either way the start comes after the stop has
// ended and is served, twice in a row, and the server's end leaves no thread of its behind.
TEST_F(HTTPServerTest, AStartDuringAStopBeginsOnceTheStopHasEnded)
{
    enum Host
    {
        WaitsForIsRunning,
        StartsAtOnce,
    };
    const Host hosts[] = {WaitsForIsRunning, StartsAtOnce, WaitsForIsRunning, StartsAtOnce};
    const size_t threadsBefore = ThreadCount();
    {
        std::vector<std::unique_ptr<HoldingHandler>> holding;
        for (size_t i = 0; i < std::size(hosts); ++i)
            holding.emplace_back(new HoldingHandler(HoldingHandler::Nothing));
        HTTPServer server("restarted");
        // The server's own: it goes after the stop has ended the worker in it.
        server.RegisterRequestHandler(new StoppingHandler(server), L"stop");
        server.RegisterRequestHandler(new RecordingHandler(), L"ping");
        for (size_t i = 0; i < holding.size(); ++i)
            server.RegisterRequestHandler(*holding[i], L"hold" + std::to_wstring(i));
        // Long enough that the host's start would land inside it.
        server.SetStopGraceMs(2000);
        int port = Start(server);
        for (size_t i = 0; i < std::size(hosts); ++i)
        {
            SCOPED_TRACE(std::to_string(i) + (hosts[i] == WaitsForIsRunning ? ": waits" : ": at once"));
            auto held = std::async(std::launch::async, [port, i]
                                   { return Curl({"-sS", "--max-time", KorvexTest::PatientSeconds(60), Url(port, "hold" + std::to_string(i))}); });
            ASSERT_TRUE(holding[i]->WaitEntered());
            auto stopped =
                std::async(std::launch::async, [port] { return Curl({"-sS", "--max-time", KorvexTest::PatientSeconds(60), Url(port, "stop")}); });
            if (hosts[i] == WaitsForIsRunning)
                ASSERT_TRUE(Eventually([&] { return !server.IsRunning(); }));
            else
            {
                // The stop has closed the listening socket: it waits its grace for the request held.
                ASSERT_TRUE(Eventually([&] { return !ServerTest::CanConnect(port); }));
                EXPECT_TRUE(server.IsRunning());
            }
            server.StartServer(true, 0, 0);
            EXPECT_TRUE(server.IsRunning());
            holding[i]->Open();
            EXPECT_EQ(stopped.get().output, "stopping");
            EXPECT_EQ(held.get().status, HTTPServer::StoppingStatus);
            const std::vector<int> ports = server.GetPorts();
            ASSERT_EQ(ports.size(), 1u);
            port = ports.front();
            EXPECT_TRUE(server.IsRunning());
            EXPECT_EQ(Curl({Url(port, "ping")}).output, "pong");
        }
    }
    EXPECT_LE(ThreadCount(), threadsBefore);
}

// A start the server could never serve is refused with its error, at once: one its own stop
// asks (from its hooks), and one a route asks once the server's delete has begun (the delete
// did not wait for the route, which was still running).
class RestartingServer : public HTTPServer
{
public:
    RestartingServer() : HTTPServer("restarting") {}
    // The stop calls the hook, the workers the server's others: they end before this class goes.
    ~RestartingServer() override
    {
        StopServer();
        WaitForLeftHandlers();
    }
    std::string refusal;

protected:
    void OnStopping() override
    {
        try
        {
            StartServer(true, 0, 0);
        }
        catch (const KXException& e)
        {
            refusal = e.what();
        }
    }
};

class LateStartHandler : public MHTTPRequestHandler
{
public:
    LateStartHandler(HTTPServer& server, std::promise<std::string>& refusal, std::promise<void>& gone)
        : m_server(server), m_refusal(refusal), m_gone(gone)
    {
    }
    ~LateStartHandler() override { m_gone.set_value(); }
    void HandleRequest(HTTPRequest&) override
    {
        entered.set_value();
        gate.get_future().wait();
        try
        {
            m_server.StartServer(true, 0, 0);
            m_refusal.set_value("");
        }
        catch (const KXException& e)
        {
            m_refusal.set_value(e.what());
        }
    }
    std::promise<void> entered;
    std::promise<void> gate;

private:
    HTTPServer& m_server;
    std::promise<std::string>& m_refusal;
    std::promise<void>& m_gone;
};

TEST_F(HTTPServerTest, AStartThatCouldNeverRunIsRefused)
{
    {
        RestartingServer server;
        Start(server);
        server.StopServer();
        EXPECT_EQ(server.refusal, "The server cannot be started from inside its own stop");
        EXPECT_FALSE(server.IsRunning());
        EXPECT_EQ(server.GetPorts(), std::vector<int>());
    }
    std::promise<std::string> refusal;
    std::promise<void> gone;
    auto* server = new HTTPServer("deleted");
    server->SetStopGraceMs(0);
    auto* handler = new LateStartHandler(*server, refusal, gone);
    server->RegisterRequestHandler(handler, L"late");
    const int port = Start(*server);
    auto answer = std::async(std::launch::async, [port] { return Curl({"-sS", "--max-time", KorvexTest::PatientSeconds(60), Url(port, "late")}); });
    handler->entered.get_future().wait();
    const std::vector<std::string> report = HTTPServer::Delete(server);
    EXPECT_EQ(report, std::vector<std::string>({"GET /late: answered 503 \"The server is stopping\""}));
    EXPECT_EQ(answer.get().status, HTTPServer::StoppingStatus);
    handler->gate.set_value();
    std::future<std::string> refused = refusal.get_future();
    ASSERT_EQ(refused.wait_for(KorvexTest::Patient(std::chrono::seconds(60))), std::future_status::ready);
    EXPECT_EQ(refused.get(), "The server is being deleted: it is not started again");
    EXPECT_EQ(gone.get_future().wait_for(KorvexTest::Patient(std::chrono::seconds(60))), std::future_status::ready)
        << "the server never went";
    EXPECT_FALSE(ServerTest::CanConnect(port));
}

// A delete asked while a route's stop of the server is under way waits for that stop, then
// ends the server; the requests of both get their answers.
TEST_F(HTTPServerTest, ADeleteDuringAStopWaitsForIt)
{
    HoldingHandler holding(HoldingHandler::Nothing);
    std::promise<void> gone;
    auto* server = new HTTPServer("deleted while stopping");
    auto* stopping = new StoppingHandler(*server);
    server->RegisterRequestHandler(stopping, L"stop");
    server->RegisterRequestHandler(holding, L"hold");
    // (Owned by the server, never asked: it tells when the server has gone.)
    server->RegisterRequestHandler(new EndingHandler(*server, EndingHandler::Stop, gone), L"unused");
    server->SetStopGraceMs(2000);
    const int port = Start(*server);
    auto held = std::async(std::launch::async, [port] { return Curl({"-sS", "--max-time", KorvexTest::PatientSeconds(60), Url(port, "hold")}); });
    ASSERT_TRUE(holding.WaitEntered());
    auto stopped = std::async(std::launch::async, [port] { return Curl({"-sS", "--max-time", KorvexTest::PatientSeconds(60), Url(port, "stop")}); });
    ASSERT_TRUE(Eventually([&] { return !ServerTest::CanConnect(port); }));
    EXPECT_TRUE(server->IsRunning());
    const std::vector<std::string> report = HTTPServer::Delete(server);
    // The route's stop answered the request held and reported it; the delete's own stop found
    // nothing more to do.
    EXPECT_EQ(report, std::vector<std::string>());
    EXPECT_EQ(stopped.get().output, "stopping");
    EXPECT_EQ(held.get().status, HTTPServer::StoppingStatus);
    holding.Open(); // the server goes once the route has returned
    EXPECT_EQ(gone.get_future().wait_for(KorvexTest::Patient(std::chrono::seconds(60))), std::future_status::ready)
        << "the server never went";
}

TEST_F(HTTPServerTest, StopClosesIdleKeepAliveConnectionsAndServerStartsAgain)
{
    LoggerTestAccess::CaptureConsole();
    HTTPServer server("lifecycle");
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    EXPECT_FALSE(server.IsRunning());
    server.StopServer(); // nothing runs: harmless
    const int port = Start(server);
    EXPECT_TRUE(server.IsRunning());

    Peer idle(ClientsCommand({"idle", std::to_string(port)}), m_root.File("idle.log"));
    ASSERT_TRUE(idle.WaitForOutput("answered HTTP/1.1 200 OK")) << idle.Output();
    server.StopServer();
    EXPECT_EQ(idle.Wait(), 0);
    EXPECT_NE(idle.Output().find("\nclosed\n"), std::string::npos) << idle.Output();
    EXPECT_FALSE(server.IsRunning());
    EXPECT_FALSE(ServerTest::CanConnect(port));

    server.StartServer(true, port, 0);
    EXPECT_EQ(server.GetPorts(), std::vector<int>({port}));
    EXPECT_EQ(Curl({Url(port, "ping")}).output, "pong");
    server.StopServer();
    // A stop is no failure: the accept it ends leaves no error line.
    EXPECT_EQ(LoggerTestAccess::Console().find("ERROR"), std::string::npos) << LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
}

TEST_F(HTTPServerTest, IdleKeepAliveConnectionClosesAfterTheKeepAliveTime)
{
    HTTPServer server("idle");
    server.SetKeepAliveSeconds(1);
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    const int port = Start(server);
    Peer idle(ClientsCommand({"idle", std::to_string(port)}), m_root.File("idle.log"));
    EXPECT_EQ(idle.Wait(), 0);
    EXPECT_EQ(idle.Output(), "answered HTTP/1.1 200 OK\nclosed\n");
}

TEST_F(HTTPServerTest, SilentHalfSentAndGarbageConnectionsLeaveTheServerServing)
{
    HTTPServer server("robust");
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    const int port = Start(server);
    Peer abuse(ClientsCommand({"abuse", std::to_string(port), "200"}), m_root.File("abuse.log"));
    EXPECT_EQ(abuse.Wait(), 0) << abuse.Output();
    EXPECT_EQ(Curl({Url(port, "ping")}).output, "pong");
}

// ---- Hostile load ----------------------------------------------------------------------------

TEST_F(HTTPServerTest, IdleSlowAndManyConnectionsLeaveEveryClientServed)
{
    struct Case
    {
        std::vector<std::string> arguments; // clients.py mode and count
        const char* output;
    };
    const Case cases[] = {
        // Silent connections wait in the poll set, not on workers: a new client is served
        // while the server still holds them.
        {{"silent", "200"}, "opened 200\nping HTTP/1.1 200 OK\n"},
        // More keep-alive clients than workers: each gets its answers.
        {{"crowd", "256"}, "answered 512 of 512\n"},
        // Heads dripped a byte a second hold no worker while they come.
        {{"slowloris", "64"}, "ping HTTP/1.1 200 OK\n"},
    };
    HTTPServer server("crowded");
    // The held connections outlast the test's wait for the ping, however slowly it runs: were
    // the ping served only once their head time is up, it would not be served in time.
    server.SetHeadTimeoutMs(KorvexTest::PatientMs(60000));
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    const int port = Start(server);
    for (const Case& c : cases)
    {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin() + 1, std::to_string(port));
        Peer clients(ClientsCommand(arguments), m_root.File(c.arguments[0] + ".log"));
        EXPECT_EQ(clients.Wait(), 0) << clients.Output();
        EXPECT_EQ(clients.Output(), c.output) << c.arguments[0];
    }
}

TEST_F(HTTPServerTest, HeadDrippingLongerThanTheHeadTimeIsClosed)
{
    HTTPServer server("drip");
    server.SetHeadTimeoutMs(1000); // the head takes about 13 s at its pace
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    const int port = Start(server);
    Peer client(ClientsCommand({"drip", std::to_string(port)}), m_root.File("drip.log"));
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    EXPECT_EQ(client.Output(), "closed before the head was whole\n");
}

// A body must keep coming at the minimum rate (both shortened here): one that drips is
// refused with 408 and closed, whether its route reads it or answers without it; a slow
// line several times the rate, pausing between its pieces, is read whole.
TEST_F(HTTPServerTest, BodiesAreBoundedByTheirProgress)
{
    struct Case
    {
        std::vector<std::string> arguments; // clients.py paced: path, piece, pause, total
        const char* output;
    };
    const Case cases[] = {
        {{"echo", "1", "0.1", "100000"}, "answered HTTP/1.1 408 Request Timed Out before the body was whole, closed\n"},
        {{"nowhere", "1", "0.1", "60000"}, "answered HTTP/1.1 404 Not Found before the body was whole, closed\n"},
        {{"echo", "500", "0.1", "20000"}, "answered HTTP/1.1 200 OK after the body was whole, open\n"},
    };
    RecordingHandler echo;
    HTTPServer server("progress");
    server.RegisterRequestHandler(echo, L"echo");
    server.SetBodyProgress(3000, 1000);
    const int port = Start(server);
    for (const Case& c : cases)
    {
        std::vector<std::string> arguments = {"paced", std::to_string(port)};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        Peer client(ClientsCommand(arguments), m_root.File("paced.log"));
        EXPECT_EQ(client.Wait(), 0) << client.Output();
        EXPECT_EQ(client.Output(), c.output) << c.arguments[0] << " " << c.arguments[1];
    }
    EXPECT_EQ(echo.Calls(), 1);
    EXPECT_EQ(server.GetBodyWaitMs(), 3000);
    EXPECT_EQ(server.GetBodyMinRate(), 1000);
}

TEST_F(HTTPServerTest, RefusedRequestsAreAnsweredThenClosedAndWhatFollowsIsNeverServed)
{
    struct Case
    {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    std::string manyFields = "GET /ping HTTP/1.1\r\n";
    for (int i = 0; i < 10000; ++i)
        manyFields += "X-Field: 12345\r\n"; // 15 bytes each
    manyFields += "\r\n";
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const Case cases[] = {
        {"1 MiB field", "GET /ping HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"10,000 fields", manyFields, "HTTP/1.1 431 Request Header Fields Too Large"},
        {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
        {"negative length", post + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"length not a number", post + "Content-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"chunk size overflows", post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nx\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"folded coding", post + "Transfer-Encoding:\r\n chunked\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"NUL in a field name", post + std::string("X-A\0B: 1\r\n", 10) + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"NUL in a field value", post + std::string("X-A: 1\0 2\r\n", 11) + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"bare CR in a value", post + "X-A: 1\r2\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bare LF in a value", post + "X-A: 1\n2\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"chunked in HTTP/1.0",
         "POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.0 400 Bad Request"},
        {"two Host fields", post + "Host: y\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"body over the limit", post + "Content-Length: 2048\r\n\r\n" + std::string(2048, 'b'),
         "HTTP/1.1 413 Payload Too Large"},
        {"chunks over the limit", post + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'b') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        // A target whose escapes are no text: never the index page, nor a route with the
        // part cut or emptied.
        {"escape of no UTF-8 in the path", "GET /ping%FF HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"escape of no UTF-8 in a segment", "POST /echo/W%FF1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 400 Bad Request"},
        {"escape of no UTF-8 in a query value", "GET /ping?x=%C3 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"escape of no UTF-8 in a query name", "GET /ping?%FF=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"NUL in a segment", "GET /echo/W1%00 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"NUL in a query value", "GET /ping?id=W1%00 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"HTTP/1.0, bad escape", "GET /ping%C3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 400 Bad Request"},
    };
    // Served only if the bytes after a refused request were taken for a request.
    const std::string smuggled = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

    RecordingHandler ping;
    RecordingHandler echo;
    HTTPServer server("strict");
    server.RegisterRequestHandler(ping, L"ping");
    server.RegisterRequestHandler(echo, L"echo/(id)");
    HTTPInputStream::Limits limits;
    limits.maxBody = 1024;
    server.SetRequestLimits(limits);
    const int port = Start(server);
    for (const Case& c : cases)
    {
        const ServerTest::RawAnswer answer = ServerTest::RawExchange(port, c.request + smuggled);
        EXPECT_EQ(answer.bytes.substr(0, answer.bytes.find("\r\n")), c.statusLine) << c.name;
        EXPECT_NE(answer.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << answer.bytes;
        EXPECT_EQ(answer.bytes.find("HTTP/1.", 1), std::string::npos) << c.name << ": " << answer.bytes;
        EXPECT_TRUE(answer.closed) << c.name;
    }
    EXPECT_EQ(ping.Calls(), 0);
    EXPECT_EQ(echo.Calls(), 0);
    // The limit leaves a body within it to its route.
    EXPECT_EQ(Curl({"--data-binary", std::string(1024, 'b'), Url(port, "echo")}).output, "pong");
}

TEST_F(HTTPServerTest, LargeBodyToAnUnroutedPathIsAnsweredWithoutBeingHeld)
{
    HTTPServer server("unrouted");
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    const int port = Start(server);
    const long before = KorvexTest::HeldMemoryKiB();
    Peer client(ClientsCommand({"bigpost", std::to_string(port), "nowhere", "200"}), m_root.File("post.log"));
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    EXPECT_EQ(client.Output(), "answered HTTP/1.1 404 Not Found, connection close\n");
    EXPECT_LT(KorvexTest::HeldMemoryKiB() - before, 16 * 1024);
    EXPECT_EQ(Curl({Url(port, "ping")}).output, "pong");
}

// Refused from the head: a body longer than the limit, and one the disk cannot keep
// without crossing its free-space reserve (bodies beyond the spool size go to files).
TEST_F(HTTPServerTest, ABodyAnnouncedOverTheLimitIsRefusedBeforeItIsSent)
{
    HTTPInputStream::Limits noRoom;
    noRoom.spoolMinFreeBytes = INT64_MAX / 2;
    const struct
    {
        const char* what;
        HTTPInputStream::Limits limits;
        int64_t mebibytes;
        const char* output;
    } cases[] = {
        {"over the limit", HTTPInputStream::Limits(), HTTPInputStream::DefaultMaxBody / (1024 * 1024) + 88,
         "answered HTTP/1.1 413 Payload Too Large, connection close\n"},
        {"past the reserve", noRoom, 2 * HTTPInputStream::DefaultBodySpoolSize / (1024 * 1024),
         "answered HTTP/1.1 507 Insufficient Storage, connection close\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The client sends the head only: an answer that waited for the body would never come.
        RecordingHandler upload;
        HTTPServer server("announced");
        server.RegisterRequestHandler(upload, L"upload");
        server.SetRequestLimits(c.limits);
        const int port = Start(server);
        const KorvexTest::CommandResult run = KorvexTest::RunCommand(
            ClientsCommand({"announce", std::to_string(port), "upload", std::to_string(c.mebibytes)}));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(upload.Calls(), 0);
        std::vector<std::wstring> left;
        CUtils::GetFilesInDirectory(left, CUtils::GetTempPathKX());
        EXPECT_TRUE(left.empty());
    }
}

// Parses the body as JSON and answers the number of its members.
class JsonCountingHandler : public MHTTPRequestHandler
{
public:
    void HandleRequest(HTTPRequest& request) override
    {
        ++m_calls;
        Json::Value value;
        if (!JsonUtils::Parse(request.GetBody(), value))
        {
            request.Respond(400, "Not JSON");
            return;
        }
        request.RespondHttp(std::to_string(value.size()), 200, "text/plain", "");
    }
    int Calls() const { return m_calls; }

private:
    std::atomic<int> m_calls{0};
};

// Element data of about the size: walls with their headers and placements.
std::string WallsJson(size_t bytes, int& count)
{
    std::string text = "{\"elements\":[";
    for (count = 0; text.size() < bytes; ++count)
    {
        const std::string n = std::to_string(count);
        text += std::string(count == 0 ? "" : ",") + "{\"header\":{\"id\":\"W" + n +
                "\",\"type\":\"wall\",\"name\":\"Wall " + n + "\"},\"placement\":{\"x\":" + n +
                ".125,\"y\":-2.5,\"z\":0,\"angle\":1.5707963267948966}}";
    }
    return text + "]}";
}

// A route that parses its body as JSON holds it to the JSON bound (shortened here): over it
// the body is refused from its head (or as it comes, chunked); within it, a body whose parse
// would take more than the multiple of its size (a text of tiny values) is refused once
// received, while element data as large, or tiny values in a small body, are parsed.
TEST_F(HTTPServerTest, JsonBodiesAreBoundedBySizeAndByWhatTheirParseTakes)
{
    JsonCountingHandler json;
    HTTPServer server("json");
    server.RegisterRequestHandler(json, L"json", HTTPRoute::FlagJsonBody);
    HTTPInputStream::Limits limits;
    limits.maxJsonBody = 4 * 1024 * 1024;
    server.SetRequestLimits(limits);
    const int port = Start(server);

    // The head alone: an answer that waited for the body would never come.
    const KorvexTest::CommandResult announced =
        KorvexTest::RunCommand(ClientsCommand({"announce", std::to_string(port), "json", "5"}));
    EXPECT_EQ(announced.output, "answered HTTP/1.1 413 Payload Too Large, connection close\n");

    int walls = 0;
    const std::string wallsText = WallsJson(3 * 1024 * 1024, walls);
    std::string tiny = "[";
    for (int i = 0; i < 1500 * 1024; ++i)
        tiny += "1,";
    tiny += "1]";
    struct Case
    {
        const char* name;
        std::string body;
        bool chunked;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"element data", wallsText, false, 200, "1"},
        {"element data, chunked", wallsText, true, 200, "1"},
        {"tiny values", tiny, false, 413, ""},
        {"a small body of tiny values", tiny.substr(0, 199999) + "1]", false, 200, "100000"},
        {"chunked over the bound", WallsJson(5 * 1024 * 1024, walls), true, 413, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = m_root.File("body.json");
        KorvexTest::WriteFileBytes(file, c.body);
        std::vector<std::string> arguments = {"-i", "-H", "Expect:", "--data-binary", "@" + file, Url(port, "json")};
        if (c.chunked)
            arguments.insert(arguments.begin(), {"-H", "Transfer-Encoding: chunked"});
        const ServerTest::HttpAnswer answer = ServerTest::CurlAnswer(arguments);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        if (c.status == 413)
        {
            EXPECT_NE(answer.head.find("Connection: close\r\n"), std::string::npos) << answer.head;
        }
        else
        {
            EXPECT_EQ(answer.body, c.answer);
        }
    }
    EXPECT_EQ(json.Calls(), 3);
}

// Puts each body into a file of its own, as the file routes do, noting where the server
// kept it meanwhile.
class SavingHandler : public MHTTPRequestHandler
{
public:
    explicit SavingHandler(std::string folder) : m_folder(std::move(folder)) {}

    void HandleRequest(HTTPRequest& request) override
    {
        const std::wstring kept = request.GetBodyFile();
        if (!kept.empty() && CUtils::FileExists(kept))
            ++m_inFiles;
        const std::string target = m_folder + "/saved-" + std::to_string(++m_saved);
        if (request.SaveBody(CUtils::StringUTF8ToWstring(target)))
            request.RespondHttp(std::to_string(std::filesystem::file_size(target)), 200, "text/plain", "");
        else
            request.Respond(500, "");
    }

    int InFiles() const { return m_inFiles; }

private:
    std::string m_folder;
    std::atomic<int> m_saved{0};
    std::atomic<int> m_inFiles{0};
};

TEST_F(HTTPServerTest, LargeBodiesCostDiskNotMemory)
{
    constexpr int Posts = 4;
    constexpr int MiB = 48;
    SavingHandler saving(m_root.Path());
    HTTPServer server("uploads");
    server.RegisterRequestHandler(saving, L"upload");
    const int port = Start(server);
    const long before = KorvexTest::HeldMemoryKiB();
    Peer client(ClientsCommand({"bigpost", std::to_string(port), "upload", std::to_string(MiB), std::to_string(Posts)}),
                m_root.File("post.log"));
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    std::string expected;
    for (int i = 0; i < Posts; ++i)
        expected += "answered HTTP/1.1 200 OK, connection \n";
    EXPECT_EQ(client.Output(), expected);
    // Held in memory the bodies alone would take 192 MiB.
    EXPECT_LT(KorvexTest::HeldMemoryKiB() - before, 24 * 1024);
    EXPECT_EQ(saving.InFiles(), Posts);
    for (int i = 1; i <= Posts; ++i)
        EXPECT_EQ(std::filesystem::file_size(m_root.File("saved-" + std::to_string(i))), uintmax_t(MiB) * 1024 * 1024);
    // Nothing is left in the temporary folder.
    std::vector<std::wstring> left;
    CUtils::GetFilesInDirectory(left, CUtils::GetTempPathKX());
    EXPECT_TRUE(left.empty());
}

// A handler that streams its answer from another thread once the test lets it.
class DelayedHandler : public MHTTPRequestHandler
{
public:
    void HandleRequest(HTTPRequest& request) override
    {
        HTTPRequest::HTTPRequestOutputStream* stream = request.RespondDelayed(200, "");
        m_writer = std::thread(
            [this, stream]
            {
                std::unique_ptr<HTTPRequest::HTTPRequestOutputStream> owned(stream);
                m_release.get_future().wait();
                owned->WriteString("late");
            });
        m_started.set_value();
    }
    void WaitStarted() { m_started.get_future().wait(); }
    void Release()
    {
        m_release.set_value();
        m_writer.join();
    }

private:
    std::promise<void> m_started;
    std::promise<void> m_release;
    std::thread m_writer;
};

TEST_F(HTTPServerTest, DelayedAnswerBlocksNeitherOtherWorkersNorItsConnection)
{
    DelayedHandler delayed;
    HTTPServer server("delayed");
    server.RegisterRequestHandler(delayed, L"delayed");
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    const int port = Start(server);

    // Both addresses on one keep-alive connection: the second needs the worker back.
    Peer client({"curl", "-sS", "--max-time", KorvexTest::PatientSeconds(10), Url(port, "delayed"), Url(port, "ping")},
                m_root.File("curl.log"));
    delayed.WaitStarted();
    EXPECT_EQ(Curl({Url(port, "ping")}).output, "pong");
    EXPECT_EQ(Curl({Url(port, "?format=json")}).status, 200);
    delayed.Release();
    const int exitCode = client.Wait();
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(client.Output(), "latepong");
}

// ---- TLS -----------------------------------------------------------------------------------

// A self-signed certificate for localhost and 127.0.0.1, made with openssl: its file and
// the bytes of it and of its key.
struct TestCertificate
{
    explicit TestCertificate(const KorvexTest::TempDir& folder)
        : file(folder.File("cert.pem")), keyFile(folder.File("key.pem"))
    {
        if (!KorvexTest::HaveProgram("openssl"))
            return;
        const KorvexTest::CommandResult made = KorvexTest::RunCommand(
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", keyFile, "-out", file});
        EXPECT_EQ(made.exitCode, 0) << made.output;
        ok = made.exitCode == 0;
        certificate = KorvexTest::ReadFileBytes(file);
        key = KorvexTest::ReadFileBytes(keyFile);
    }

    // Starts the server with it (the PEM text without its terminating NUL, as a file
    // gives it); the bound port, or -1.
    int Serve(HTTPServer& server) const
    {
        server.StartServer(true, 0, 0, certificate.data(), static_cast<int>(certificate.size()), key.data(),
                           static_cast<int>(key.size()));
        const std::vector<int> ports = server.GetPorts();
        return ports.size() == 1 ? ports.front() : -1;
    }

    std::string file, keyFile, certificate, key;
    bool ok = false;
};

TEST_F(HTTPServerTest, ServesTlsWithTheGivenCertificate)
{
    const TestCertificate made(m_root);
    ASSERT_TRUE(made.ok);
    const std::string& certFile = made.file;
    HTTPServer server("tls");
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    // The silent clients below outlast the wait for curl, however slowly the test runs.
    server.SetHeadTimeoutMs(KorvexTest::PatientMs(60000));
    const int port = made.Serve(server);
    ASSERT_GT(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);

    // Clients that connect and never begin their handshake hold up nobody (each would
    // hold the accepting thread for the whole head time if it waited for them): curl is
    // answered while the server still holds all of them.
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in loopback = {};
        loopback.sin_family = AF_INET;
        loopback.sin_port = htons(static_cast<uint16_t>(port));
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
        silent.push_back(fd);
    }

    const ServerTest::CurlResult curl = Curl({"--cacert", certFile, "https://" + address + "/ping"});
    EXPECT_EQ(curl.status, 200);
    EXPECT_EQ(curl.output, "pong");
    for (const int fd : silent)
    {
        pollfd closed = {fd, POLLIN, 0};
        EXPECT_EQ(::poll(&closed, 1, 0), 0) << "the server closed a silent client before curl was served";
    }

    const KorvexTest::CommandResult sclient = KorvexTest::RunCommand(
        {"openssl", "s_client", "-quiet", "-connect", address, "-CAfile", certFile, "-verify_return_error"},
        "GET /ping HTTP/1.0\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(sclient.output.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << sclient.output;
    EXPECT_NE(sclient.output.find("\r\n\r\npong"), std::string::npos) << sclient.output;
    // A client that does not trust the certificate is refused.
    EXPECT_NE(Curl({"https://" + address + "/ping"}).status, 200);
    EXPECT_EQ(Curl({"--cacert", certFile, "https://" + address + "/ping"}).output, "pong");
    // Requests following each other on one kept TLS connection (curl writes each status
    // between the answers).
    EXPECT_EQ(Curl({"--cacert", certFile, "https://" + address + "/ping", "https://" + address + "/ping",
                    "https://" + address + "/ping"})
                  .output,
              "pong\n200pong\n200pong");
    for (const int fd : silent)
        close(fd);
}

TEST_F(HTTPServerTest, StoppingWithIdleTlsConnectionsOpenIsClean)
{
    // Run under the asan preset (or valgrind), this shows any use of the TLS configuration
    // after the stop freed it; twenty rounds give a late reader its chances.
    LoggerTestAccess::CaptureConsole();
    const TestCertificate made(m_root);
    ASSERT_TRUE(made.ok);
    HTTPServer server("tls stop");
    server.RegisterRequestHandler(new RecordingHandler(), L"ping");
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        const int port = made.Serve(server);
        ASSERT_GT(port, 0);
        Peer clients(ClientsCommand({"tlsidle", std::to_string(port), made.file, "8"}),
                     m_root.File("tls" + std::to_string(round) + ".log"));
        ASSERT_TRUE(clients.WaitForOutput("ready")) << clients.Output();
        server.StopServer();
        EXPECT_EQ(clients.Wait(), 0) << clients.Output();
        EXPECT_EQ(clients.Output(), "ready\nclosed 8\n");
    }
    EXPECT_EQ(LoggerTestAccess::Console().find("ERROR"), std::string::npos) << LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
}
} // namespace
