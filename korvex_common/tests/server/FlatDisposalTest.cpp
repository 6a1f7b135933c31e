// A C host of the flat interface disposes of its standalone server where .NET hosts do: from
// another thread while one of its routes still runs, or from a task the route itself waits
// for. Nothing hangs, every answer goes out (the stop's 503 where the host gave none), and
// what was deleted is gone afterwards.
#include "DLLExport/CommonExports.h"
#include "DLLExport/CompletionExports.h"
#include "DLLExport/HTTPServerExports.h"

#include "ServerTestSupport.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Far more than a loaded machine takes for what must come; only a hang runs into it.
constexpr auto Patience = std::chrono::seconds(120);

// A hang is this test's failure, not the whole run's: it ends the program with a word.
class HangGuard
{
public:
    explicit HangGuard(const char* what)
        : m_watch(
              [this, what]
              {
                  std::unique_lock<std::mutex> lock(m_lock);
                  if (!m_done.wait_for(lock, Patience + std::chrono::seconds(60),
                                       [this] { return m_disarmed; }))
                  {
                      std::fprintf(stderr, "HANG: %s never ended\n", what);
                      std::_Exit(1);
                  }
              })
    {
    }
    ~HangGuard()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_disarmed = true;
        }
        m_done.notify_all();
        m_watch.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_disarmed = false;
    std::thread m_watch;
};

// What curl made of an exchange: its exit code (52: an empty reply), the status line and the
// body.
struct Exchange
{
    int exitCode = -1;
    std::string statusLine;
    std::string body;
    std::string output;
};

std::future<Exchange> Ask(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "120", "-w", "\n%{exitcode}"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::async(std::launch::async,
                      [argv]
                      {
                          const KorvexTest::CommandResult run = KorvexTest::RunCommand(argv);
                          Exchange exchange;
                          exchange.output = run.output;
                          const size_t last = run.output.rfind('\n');
                          if (last == std::string::npos)
                              return exchange;
                          exchange.exitCode = std::atoi(run.output.c_str() + last + 1);
                          const std::string answer = run.output.substr(0, last);
                          exchange.statusLine = answer.substr(0, answer.find("\r\n"));
                          const size_t body = answer.find("\r\n\r\n");
                          exchange.body = body == std::string::npos ? std::string() : answer.substr(body + 4);
                          return exchange;
                      });
}

// What the host's exception callback was told.
std::mutex g_reportLock;
std::vector<std::string> g_reports;
void Report(const char* message, int32_t /*zero*/, const char16_t* /*report*/)
{
    std::lock_guard<std::mutex> lock(g_reportLock);
    g_reports.push_back(message);
}

std::vector<std::string> TakeReports()
{
    std::lock_guard<std::mutex> lock(g_reportLock);
    std::vector<std::string> reports;
    reports.swap(g_reports);
    return reports;
}


class FlatDisposalTest : public testing::Test
{
protected:
    void SetUp() override
    {
        RegisterExceptionHandler(&Report);
        TakeReports();
    }

    void TearDown() override { RegisterExceptionHandler(nullptr); }
};

// ---- The standalone server of the host ---------------------------------------------------

// What the route does after its answer, or instead of one.
enum class Route
{
    AnswersThenWaitsForTheDelete, // Task.Run(Delete).Wait() inside the route
    AnswersThenBlocks,
    BlocksUnanswered,
};

HTTPServer* g_server = nullptr;
Route g_route = Route::BlocksUnanswered;
std::mutex g_gateLock;
std::condition_variable g_gateChanged;
bool g_routeEntered = false;
bool g_gateOpen = false;
bool g_routeReturned = false;
int32_t g_routeId = 0;

void ServeRoute(HTTPRequest* /*request*/, int32_t id)
{
    static const uint8_t bye[] = {'b', 'y', 'e'};
    if (g_route != Route::BlocksUnanswered)
        CompleteHTTPRequest(id, 200, bye, 3, "text/plain", nullptr);
    if (g_route == Route::AnswersThenWaitsForTheDelete)
        std::async(std::launch::async, [] { HTTPServer_Delete(g_server); }).wait();
    std::unique_lock<std::mutex> lock(g_gateLock);
    g_routeId = id;
    g_routeEntered = true;
    g_gateChanged.notify_all();
    if (g_route != Route::AnswersThenWaitsForTheDelete)
        g_gateChanged.wait(lock, [] { return g_gateOpen; });
    g_routeReturned = true;
    g_gateChanged.notify_all();
}

struct RouteCase
{
    const char* name;
    Route route;
    const char* statusLine;
    const char* body;
    const char* reported; // what the delete reports it could not wait for
};

// A server deleted from another thread while its route still runs: the route's answer goes
// out (the stop's 503 when it gave none), the delete returns while the route still blocks
// and says what it left running, and nothing the route does afterwards reaches the client.
TEST_F(FlatDisposalTest, AServerDeletedWhileARouteRunsSendsItsAnswerWithoutWaitingForIt)
{
    const RouteCase cases[] = {
        // (The delete cannot wait for the route that waits for it: the answer goes at the bound.)
        {"answers, then waits for the delete", Route::AnswersThenWaitsForTheDelete, "HTTP/1.1 200 OK", "bye",
         "The server stopped while its handlers still ran: GET /route: its answer sent"},
        {"answers, then blocks", Route::AnswersThenBlocks, "HTTP/1.1 200 OK", "bye",
         "The server stopped while its handlers still ran: GET /route: its answer sent"},
        {"blocks unanswered", Route::BlocksUnanswered, "HTTP/1.1 503 The server is stopping", "",
         "The server stopped while its handlers still ran: GET /route: answered 503 \"The server is "
         "stopping\""},
    };
    for (const RouteCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TakeReports();
        g_route = c.route;
        {
            std::lock_guard<std::mutex> lock(g_gateLock);
            g_routeEntered = false;
            g_gateOpen = false;
            g_routeReturned = false;
        }
        const HangGuard guard(c.name);
        g_server = HTTPServer_Create("disposed");
        HTTPServer_RegisterRequestHandler(g_server, &ServeRoute, u"route");
        HTTPServer_StartServer(g_server, 0, 0);
        const int port = HTTPServer_GetPort(g_server);
        std::future<Exchange> answer = Ask({"http://127.0.0.1:" + std::to_string(port) + "/route"});
        if (c.route != Route::AnswersThenWaitsForTheDelete)
        {
            {
                std::unique_lock<std::mutex> lock(g_gateLock);
                ASSERT_TRUE(g_gateChanged.wait_for(lock, Patience, [] { return g_routeEntered; }));
            }
            std::future<void> deleted = std::async(std::launch::async, [] { HTTPServer_Delete(g_server); });
            EXPECT_EQ(deleted.wait_for(Patience), std::future_status::ready)
                << "the delete waited for the route";
            {
                std::lock_guard<std::mutex> lock(g_gateLock);
                EXPECT_FALSE(g_gateOpen) << "the route still blocks";
            }
        }
        ASSERT_EQ(answer.wait_for(Patience), std::future_status::ready);
        const Exchange result = answer.get();
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.statusLine, c.statusLine) << result.output;
        EXPECT_EQ(result.body, c.body) << result.output;
        EXPECT_FALSE(ServerTest::CanConnect(port));
        if (c.route == Route::AnswersThenWaitsForTheDelete)
        {
            // Its delete (and report) came before it returned.
            std::unique_lock<std::mutex> lock(g_gateLock);
            ASSERT_TRUE(g_gateChanged.wait_for(lock, Patience, [] { return g_routeReturned; }));
        }
        const std::vector<std::string> reported =
            c.reported != nullptr ? std::vector<std::string>{c.reported} : std::vector<std::string>();
        EXPECT_EQ(TakeReports(), reported);
        {
            std::lock_guard<std::mutex> lock(g_gateLock);
            g_gateOpen = true;
        }
        g_gateChanged.notify_all();
        // The route's late answer reaches nobody and reports nothing.
        if (c.route == Route::BlocksUnanswered)
        {
            static const uint8_t late[] = {'l', 'a', 't', 'e'};
            CompleteHTTPRequest(g_routeId, 200, late, 4, "text/plain", nullptr);
            EXPECT_EQ(TakeReports(), std::vector<std::string>());
        }
    }
}
} // namespace
