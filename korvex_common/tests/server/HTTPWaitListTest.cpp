// Parked requests (long polls) against a real server and raw-socket clients: they hold no
// worker, are answered when their list is notified or their deadline passes, keep their
// connection for the next request, give their place back when the client goes, stay within
// the server's bounds, and end at once with the server or their list.
#include "Network/HTTPWaitList.h"
#include "CUtils.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPServer.h"

#include "JsonTestSupport.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"
#include "Patience.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
using KorvexTest::ParseJson;
using ServerTest::ClientsCommand;
using ServerTest::Curl;
using ServerTest::Peer;

// Parks every request until the next change: then answers "changed N" (N changes so far),
// or "timed out" at its deadline (the query parameter "ms", else a minute). Answers 503
// "Not parked" when the server refuses the park. With the query parameter "hold", the
// handler returns only once the test lets it (HoldAfterPark): its request is parked, and
// not yet waiting.
class PollHandler : public MHTTPRequestHandler
{
public:
    explicit PollHandler(HTTPServer& server) : m_list(new HTTPWaitList(server)) {}

    void HandleRequest(HTTPRequest& request) override
    {
        int waitMs = 60000;
        request.GetURI().GetParameter(L"ms", waitMs);
        int hold = 0;
        request.GetURI().GetParameter(L"hold", hold);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::unique_ptr<MHTTPWaiter> waiter(new Waiter(*this, m_changes));
            if (!m_list->Park(request, std::move(waiter), HTTPWaitList::NowMs() + waitMs))
            {
                ++refused;
                request.Respond(503, "Not parked");
            }
        }
        if (hold != 0)
        {
            std::unique_lock<std::mutex> held(m_holdLock);
            m_held = true;
            m_holdChanged.notify_all();
            // Bounded: a failing test ends.
            m_holdChanged.wait_for(held, std::chrono::seconds(60), [&] { return !m_holding; });
        }
    }

    std::atomic<int> refused{0};

    // From now on a handler of a request with "hold" waits after its park until let go.
    void HoldAfterPark()
    {
        std::lock_guard<std::mutex> held(m_holdLock);
        m_holding = true;
        m_held = false;
    }
    // Waits (bounded) until a handler holds.
    bool Held()
    {
        std::unique_lock<std::mutex> held(m_holdLock);
        return m_holdChanged.wait_for(held, std::chrono::seconds(30), [&] { return m_held; });
    }
    void LetGo()
    {
        {
            std::lock_guard<std::mutex> held(m_holdLock);
            m_holding = false;
        }
        m_holdChanged.notify_all();
    }

    void Change()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_changes;
        m_list->Notify();
    }
    // The list goes (with what is parked on it); the handler answers nothing any more.
    void DropList()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_list.reset();
    }

private:
    struct Waiter : MHTTPWaiter
    {
        Waiter(PollHandler& handler, int seen) : handler(handler), seen(seen) {}
        bool Resume(HTTPRequest& request, bool timedOut) override
        {
            std::lock_guard<std::mutex> lock(handler.m_mutex);
            if (handler.m_changes != seen)
                request.RespondHttp("changed " + std::to_string(handler.m_changes), 200, "text/plain", "");
            else if (timedOut)
                request.RespondHttp("timed out", 200, "text/plain", "");
            else
                return false;
            return true;
        }
        PollHandler& handler;
        int seen;
    };

    std::mutex m_mutex;
    int m_changes = 0;
    std::unique_ptr<HTTPWaitList> m_list;
    std::mutex m_holdLock;
    std::condition_variable m_holdChanged;
    bool m_holding = false;
    bool m_held = false;
};

class PingHandler : public MHTTPRequestHandler
{
public:
    void HandleRequest(HTTPRequest& request) override { request.RespondHttp("pong", 200, "text/plain", ""); }
};

std::string RequestText(const std::string& target)
{
    return "GET /" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class HTTPWaitListTest : public testing::Test
{
protected:
    void SetUp() override
    {
        CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(m_root.Path()));
        m_server.reset(new HTTPServer("parking"));
        m_polls.reset(new PollHandler(*m_server));
        m_server->RegisterRequestHandler(*m_polls, L"poll");
        m_server->RegisterRequestHandler(m_ping, L"ping");
        // Few workers: parked requests must not need them.
        m_server->SetMaxWorkers(2);
        m_server->StartServer(true, 0, 0);
        const std::vector<int> ports = m_server->GetPorts();
        ASSERT_EQ(ports.size(), 1u);
        m_port = ports.front();
    }
    void TearDown() override
    {
        m_server->StopServer();
        m_polls.reset();
        m_server.reset();
        CUtils::SetSystemProgramDataPath(L"");
    }

    std::unique_ptr<Peer> Park(int count, const std::vector<std::string>& requests, const char* then,
                               const std::string& after = std::string())
    {
        return ServerTest::ParkClients(m_port, count, requests, then, after,
                                       m_root.File("park" + std::to_string(++m_peers) + ".log"));
    }
    bool ParkedCountReaches(int count) { return ServerTest::ParkedCountReaches(*m_server, count); }

    std::string Ping() { return Curl({"--max-time", KorvexTest::PatientSeconds(10), "http://127.0.0.1:" + std::to_string(m_port) + "/ping"}).output; }

    KorvexTest::TempDir m_root;
    std::unique_ptr<HTTPServer> m_server;
    std::unique_ptr<PollHandler> m_polls;
    PingHandler m_ping;
    int m_port = 0;
    int m_peers = 0;
};

TEST_F(HTTPWaitListTest, AThousandParkedPollsHoldNoWorkerAndAreAnsweredOnTheirChange)
{
    auto clients = Park(1000, {RequestText("poll")}, "answers", RequestText("ping"));
    ASSERT_TRUE(ParkedCountReaches(1000));
    // Two workers, a thousand waiting polls: other requests are served all the same.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Ping(), "pong");
    m_polls->Change();
    EXPECT_EQ(clients->Wait(), 0) << clients->Output();
    // Each connection then serves its next request.
    EXPECT_EQ(ParseJson(ServerTest::ParkedAnswers(*clients)),
              ParseJson(R"({"HTTP/1.1 200 OK changed 1": 1000, "after HTTP/1.1 200 OK pong": 1000})"));
    EXPECT_EQ(m_server->GetParkedCount(), 0);
}

TEST_F(HTTPWaitListTest, PollsEndAtTheirDeadlineAndWakeUpsBeforeKeepThemWaiting)
{
    // Polls that wait a minute, then polls beside them that wait a second: the short ones
    // end at their deadline, and the change after it answers the long ones only. (The long
    // ones are parked first: a count of all forty parked at once could pass by unseen on a
    // slow machine, the first short ones ending before the last long ones park.)
    auto waiting = Park(20, {RequestText("poll")}, "answers");
    ASSERT_TRUE(ParkedCountReaches(20));
    auto ending = Park(20, {RequestText("poll?ms=1000")}, "answers");
    EXPECT_EQ(ending->Wait(), 0) << ending->Output();
    EXPECT_EQ(ParseJson(ServerTest::ParkedAnswers(*ending)),
              ParseJson(R"({"HTTP/1.1 200 OK timed out": 20})"));
    ASSERT_TRUE(ParkedCountReaches(20)) << "the short polls are done with";
    m_polls->Change();
    EXPECT_EQ(waiting->Wait(), 0) << waiting->Output();
    EXPECT_EQ(ParseJson(ServerTest::ParkedAnswers(*waiting)),
              ParseJson(R"({"HTTP/1.1 200 OK changed 1": 20})"));
}

// A change that comes after a handler parked its request, while the handler has not yet
// returned (its request is not yet waiting in the poll set), resumes the request all the
// same: the handler looked before the change, and nothing else would wake it.
TEST_F(HTTPWaitListTest, AChangeBetweenAParkAndItsHandlersReturnResumesTheRequest)
{
    m_polls->HoldAfterPark();
    auto answer =
        std::async(std::launch::async,
                   [&] { return Curl({"http://127.0.0.1:" + std::to_string(m_port) + "/poll?hold=1"}); });
    // However the test ends, the handler returns (before the answer is waited for).
    const std::unique_ptr<PollHandler, std::function<void(PollHandler*)>> letGo(
        m_polls.get(), [](PollHandler* polls) { polls->LetGo(); });
    ASSERT_TRUE(m_polls->Held());
    ASSERT_TRUE(ParkedCountReaches(1));
    m_polls->Change();
    m_polls->LetGo();
    const ServerTest::CurlResult changed = answer.get();
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.output, "changed 1");
}

TEST_F(HTTPWaitListTest, AClientThatLeavesGivesItsPlaceBack)
{
    m_server->SetParkedLimits(50, HTTPServer::DefaultMaxParkedBytes);
    auto leaving = Park(50, {RequestText("poll")}, "leave");
    ASSERT_TRUE(ParkedCountReaches(50));
    // Full: the next poll is refused at once.
    EXPECT_EQ(Curl({"--max-time", KorvexTest::PatientSeconds(10), "http://127.0.0.1:" + std::to_string(m_port) + "/poll"}).status, 503);
    leaving->CloseInput();
    EXPECT_EQ(leaving->Wait(), 0) << leaving->Output();
    ASSERT_TRUE(ParkedCountReaches(0));
    auto clients = Park(50, {RequestText("poll")}, "answers");
    ASSERT_TRUE(ParkedCountReaches(50));
    m_polls->Change();
    EXPECT_EQ(clients->Wait(), 0) << clients->Output();
    EXPECT_NE(clients->Output().find(R"("HTTP/1.1 200 OK changed 1": 50)"), std::string::npos) << clients->Output();
}

TEST_F(HTTPWaitListTest, ParksBeyondTheBytesBoundAreRefused)
{
    // A poll with a head of 8 KiB holds more than one with a short head.
    const std::string bigHead =
        "GET /poll HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(8192, 'f') + "\r\n\r\n";
    m_server->SetParkedLimits(HTTPServer::DefaultMaxParkedRequests, 200 * 1024);
    auto clients = Park(40, {bigHead}, "answers");
    for (int waited = 0; waited < 20000 && m_server->GetParkedCount() + m_polls->refused < 40; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_polls->Change();
    EXPECT_EQ(clients->Wait(), 0) << clients->Output();
    const Json::Value counts = ParseJson(ServerTest::ParkedAnswers(*clients));
    const int parked = counts["HTTP/1.1 200 OK changed 1"].asInt();
    EXPECT_GT(parked, 0);
    EXPECT_LT(parked, 40) << "the bound took no effect";
    EXPECT_EQ(counts["HTTP/1.1 503 Not parked "].asInt(), 40 - parked) << clients->Output();
}

TEST_F(HTTPWaitListTest, StoppingTheServerOrDroppingTheListClosesParkedPollsAtOnce)
{
    // A minute's deadline: the clients' patience (20 s) tells a close from an answer.
    auto clients = Park(300, {RequestText("poll")}, "closed");
    ASSERT_TRUE(ParkedCountReaches(300));
    m_server->StopServer();
    EXPECT_EQ(clients->Wait(), 0) << clients->Output();
    EXPECT_EQ(clients->Output(), "parked 300\nclosed 300\n");
    EXPECT_EQ(m_server->GetParkedCount(), 0);

    // Started again, its lists serve on; a list that goes closes what waits on it.
    m_server->StartServer(true, m_port, 0);
    ASSERT_EQ(m_server->GetPorts(), std::vector<int>({m_port}));
    clients = Park(30, {RequestText("poll")}, "closed");
    ASSERT_TRUE(ParkedCountReaches(30));
    m_polls->DropList();
    EXPECT_EQ(clients->Wait(), 0) << clients->Output();
    EXPECT_EQ(clients->Output(), "parked 30\nclosed 30\n");
    EXPECT_EQ(Ping(), "pong");
}
} // namespace
