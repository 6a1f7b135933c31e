// A C host of the flat interface disposes of its add-on and of its standalone server where
// .NET hosts do: the add-on inside a callback on its main thread (the end of a run, a folder
// run, a request, an alert), directly or by a delete on another thread that the callback
// waits for, and from another thread while requests wait; a server from another thread
// while one of its routes still runs. Nothing hangs, every answer goes out (the stop's 503
// where the host gave none), and what was deleted is gone afterwards.
#include "Addon/AddonBase.h"
#include "DLLExport/AddonExports.h"
#include "DLLExport/CommonExports.h"
#include "DLLExport/CompletionExports.h"
#include "DLLExport/ConfigExports.h"
#include "DLLExport/FlatElements.h"
#include "DLLExport/FlatGeometry.h"
#include "DLLExport/FlatUserData.h"
#include "DLLExport/HTTPServerExports.h"
#include "DLLExport/RecordHandles.h"
#include "KorvexBuiltPaths.h"
#include "Network/CookiesManager.h"
#include "Network/HTTPConnector.h"
#include "platform/SystemStrings.h"

#include "AddonTestFixture.h"
#include "BackgroundProcess.h"
#include "HandedObjects.h"
#include "Patience.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Add-on deletions that run on threads of their own.
class AddonBaseTestAccess
{
public:
    static int DeletionsUnderWay() { return AddonBase::s_deletionsUnderWay; }
};

namespace
{
// Far more than a loaded machine takes for what must come; only a hang runs into it.
const auto Patience = KorvexTest::Patient(std::chrono::seconds(120));

// The geometry of a record, asked for in a callback the record is lent to, as a host asks;
// the geometry's handle lives on with the record.
TElementGeometry* GeometryOf(TElementInfo& record)
{
    const FlatInterface::LentRecord lent(record);
    return TElementInfo_GetGeometry(lent.Handle());
}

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

// What curl made of an exchange: its exit code (52: an empty reply), the final answer's status
// line and body (a run that takes a while is told first by interim answers, read past as a
// client reads past them).
struct Exchange
{
    int exitCode = -1;
    std::string statusLine;
    std::string body;
    std::string output;
};

std::future<Exchange> Ask(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", KorvexTest::PatientSeconds(120), "-w", "\n%{exitcode}"};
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
                          const ServerTest::HttpAnswer answer =
                              ServerTest::ParseHttpAnswer(run.output.substr(0, last));
                          exchange.statusLine = answer.statusLine;
                          exchange.body = answer.body;
                          return exchange;
                      });
}

// What the host's exception callback was told.
using HostReports::Report;
using HostReports::TakeReports;

// A text the library returned, as ASCII, freed.
std::string Narrow(char16_t* text)
{
    const std::string narrow = text == nullptr ? "(null)" : std::string(text, text + SysStringLen(text));
    SysFreeString(text);
    return narrow;
}

// ---- The add-on of the host ------------------------------------------------------------

// How the host's callback deletes the add-on: itself, by a delete it runs on another thread
// and waits for (sync over async: Task.Run(Delete).Wait()), or as the server it also is.
enum class How
{
    Itself,
    OnAnotherThread,
    AsItsServer,
};

// Where the host deletes it.
enum class Where
{
    RunEnded,  // the end of a file run (processCompleted), which a worker waits for
    FolderRun, // the folder run itself (processDirectory), which a worker waits for
    Request,   // a request's handler (the elements' request function)
    Alert,     // an alert the host shows for the add-on
    Nowhere,   // (not inside a callback)
};

AddonCS* g_addon = nullptr;
How g_how = How::Itself;
Where g_where = Where::Nowhere;
std::atomic<bool> g_deleteAsked{false};
// The browser's end, which the add-on's end tells the host of: the add-on is gone.
std::atomic<int> g_finished{0};
// Ids of requests the host took and never completes.
std::mutex g_takenLock;
std::condition_variable g_tookOne;
std::vector<int32_t> g_taken;

// Waits until the host has taken more than `before` requests; whether it has.
bool TookMoreThan(size_t before, std::chrono::steady_clock::time_point end)
{
    std::unique_lock<std::mutex> lock(g_takenLock);
    return g_tookOne.wait_until(lock, end, [before] { return g_taken.size() > before; });
}

size_t TakenSoFar()
{
    std::lock_guard<std::mutex> lock(g_takenLock);
    return g_taken.size();
}

// What a request made after the delete, while the callback still runs, was answered; set (on
// the callback's thread) once that answer came.
std::mutex g_lateLock;
std::condition_variable g_lateCame;
std::optional<std::string> g_lateStatusLine;

// The late request's status line, once the callback that asked it has it (nothing when it did
// not come in time).
std::optional<std::string> LateStatusLine()
{
    std::unique_lock<std::mutex> lock(g_lateLock);
    g_lateCame.wait_for(lock, Patience, [] { return g_lateStatusLine.has_value(); });
    return g_lateStatusLine;
}
int g_port = 0;
std::string g_token;

void DeleteTheAddon()
{
    g_deleteAsked = true;
    if (g_how == How::Itself)
        AddonBase_Delete(g_addon);
    else if (g_how == How::AsItsServer)
        HTTPServer_Delete(g_addon);
    else
        std::async(std::launch::async, [] { AddonBase_Delete(g_addon); }).wait();
    // The add-on is going: it takes no new request.
    const std::string late = Ask({"-H", std::string(AddonBase::AccessTokenHeader) + ": " + g_token,
                                  "http://127.0.0.1:" + std::to_string(g_port) + "/element/wall"})
                                 .get()
                                 .statusLine;
    {
        std::lock_guard<std::mutex> lock(g_lateLock);
        g_lateStatusLine = late;
    }
    g_lateCame.notify_all();
}

void RunEnded(AddonCS* /*addon*/)
{
    if (g_where == Where::RunEnded)
        DeleteTheAddon();
}

// What the host does in its folder run before it completes it.
std::function<void()> g_inFolderRun;

void FolderRun(const char16_t* /*folder*/, int32_t id, void* /*listener*/)
{
    if (g_inFolderRun)
        g_inFolderRun();
    CompleteCallback_String(id, 0, u"done");
    if (g_where == Where::FolderRun)
        DeleteTheAddon();
}

// The host takes element requests and never answers them; else it answers "bye".
std::atomic<bool> g_takesRequests{false};
// What the host's request function does besides, once it answered (on whichever thread runs it).
std::function<void()> g_afterElementAnswer;
// Whether it reads its request first.
std::atomic<bool> g_readsElementRequest{false};

bool ElementRequest(ElementHandlerBase* /*handler*/, HTTPRequest* request, int32_t id)
{
    if (g_readsElementRequest)
        SysFreeString(HTTPRequest_GetURI(request));
    if (g_takesRequests)
    {
        {
            std::lock_guard<std::mutex> lock(g_takenLock);
            g_taken.push_back(id);
        }
        g_tookOne.notify_all();
        return true;
    }
    static const uint8_t bye[] = {'b', 'y', 'e'};
    CompleteHTTPRequest(id, 200, bye, 3, "text/plain", nullptr);
    if (g_afterElementAnswer)
        g_afterElementAnswer();
    if (g_where == Where::Request)
        DeleteTheAddon();
    return true;
}

// The host has walls: the element routes exist.
int32_t WallFeatures(int32_t /*type*/)
{
    return 1; // list
}

void WallGetter(AddonCS::TypedRecord* record)
{
    record->features = &WallFeatures;
}

bool Alert(const char16_t* /*message*/, const char16_t* /*caption*/)
{
    if (g_where == Where::Alert)
        DeleteTheAddon();
    return true;
}

bool Finished(AddonCS* /*addon*/)
{
    ++g_finished;
    return false; // no updater
}

class FlatDisposalTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        RegisterExceptionHandler(&Report);
        ResetHost();
    }

    // The host before it makes an add-on.
    static void ResetHost()
    {
        TakeReports();
        g_deleteAsked = false;
        {
            std::lock_guard<std::mutex> lock(g_lateLock);
            g_lateStatusLine.reset();
        }
        g_finished = 0;
        g_takesRequests = false;
        g_afterElementAnswer = nullptr;
        g_readsElementRequest = false;
        g_inFolderRun = nullptr;
        std::lock_guard<std::mutex> lock(g_takenLock);
        g_taken.clear();
    }

    void TearDown() override
    {
        RegisterExceptionHandler(nullptr);
        AddonTest::TearDown();
    }

    // The host's add-on, started on this (its main) thread; its port.
    int Start(bool hostCallsOnMain, bool fileOperationsOnMain)
    {
        const KXVersion version(1, 2, 3, "01.02.2026");
        g_addon = AddonBase_Create(hostCallsOnMain, fileOperationsOnMain, 0, &version, &RunEnded, nullptr,
                                   &FolderRun, nullptr, &Finished, nullptr, nullptr, &Alert, nullptr, nullptr,
                                   nullptr);
        EXPECT_NE(g_addon, nullptr);
        AddonBase_RegisterElementHandler(g_addon, nullptr, nullptr, &WallGetter, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, &ElementRequest);
        // A closed port of this machine: nothing reaches the maker's services.
        AddonBase_InitAddon(g_addon, nullptr, "archicad", nullptr, "http://127.0.0.1:1/", false);
        AddonBase_InitServer(g_addon, 0, 0);
        m_token = KorvexTest::HandedObject<AddonCS>(g_addon).GenerateCEFAccessToken();
        g_token = m_token;
        g_port = HTTPServer_GetPort(g_addon);
        return g_port;
    }

    std::future<Exchange> AskAddon(int port, const std::string& path, std::vector<std::string> more = {})
    {
        std::vector<std::string> arguments = {"-H",
                                              std::string(AddonBase::AccessTokenHeader) + ": " + m_token};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/" + path);
        return Ask(arguments);
    }

    // The host's main loop until it has asked for the deletion: it never uses the handle
    // after that.
    static void ServeUntilDeleted()
    {
        while (!g_deleteAsked)
            AddonBase_DispatchMessages(g_addon, 20);
    }

    // The add-on's end came and is over (on whichever thread): its browser side told the
    // host, and its port takes no connection.
    static bool Gone(int port)
    {
        const auto end = std::chrono::steady_clock::now() + Patience;
        while ((g_finished == 0 || AddonBaseTestAccess::DeletionsUnderWay() != 0) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return g_finished > 0 && AddonBaseTestAccess::DeletionsUnderWay() == 0 &&
               !ServerTest::CanConnect(port);
    }

    std::string m_token;
};

struct InsideCase
{
    const char* name;
    Where where;
    bool hostCallsOnMain;
    bool fileOperationsOnMain;
    const char* statusLine; // of the request that leads to the callback (null: no request)
    const char* body;
};

// The host deletes the add-on inside one of its callbacks on the main thread while a worker
// may wait for that thread: the delete returns at once, a request that comes meanwhile is
// answered 503, the callback and the request end, and the add-on goes once the main thread
// has left it.
TEST_F(FlatDisposalTest, AnAddonDeletedInsideAMainThreadCallbackGoesOnceTheCallbackReturned)
{
    const InsideCase cases[] = {
        {"end of a run", Where::RunEnded, false, false, "HTTP/1.1 202 Accepted", nullptr},
        {"folder run", Where::FolderRun, false, true, "HTTP/1.1 202 Accepted", nullptr},
        {"request on the main thread", Where::Request, true, false, "HTTP/1.1 200 OK", "bye"},
        {"request on a worker", Where::Request, false, false, "HTTP/1.1 200 OK", "bye"},
        {"alert", Where::Alert, true, false, nullptr, nullptr},
    };
    for (const InsideCase& c : cases)
    {
        for (const How how : {How::Itself, How::OnAnotherThread, How::AsItsServer})
        {
            SCOPED_TRACE(std::string(c.name) + (how == How::Itself            ? ", itself"
                                                : how == How::OnAnotherThread ? ", on another thread"
                                                                              : ", as its server"));
            ResetHost();
            g_how = how;
            g_where = c.where;
            const HangGuard guard(c.name);
            const int port = Start(c.hostCallsOnMain, c.fileOperationsOnMain);
            std::future<Exchange> answer;
            if (c.where == Where::Request)
                answer = AskAddon(port, "element/wall");
            else if (c.where != Where::Alert)
                answer = AskAddon(port, "process", {"--data-binary", "1;2;3"});
            if (c.where == Where::Alert)
                AddonBase_ShowAlert(g_addon, u"caption", u"message");
            ServeUntilDeleted();
            if (answer.valid())
            {
                ASSERT_EQ(answer.wait_for(Patience), std::future_status::ready);
                const Exchange result = answer.get();
                EXPECT_EQ(result.exitCode, 0) << result.output;
                EXPECT_EQ(result.statusLine, c.statusLine) << result.output;
                if (c.body != nullptr)
                {
                    EXPECT_EQ(result.body, c.body) << result.output;
                }
            }
            EXPECT_EQ(LateStatusLine(), std::optional<std::string>("HTTP/1.1 503 The add-on is stopping"));
            EXPECT_TRUE(Gone(port));
            EXPECT_EQ(TakeReports(), std::vector<std::string>());
        }
    }
}

struct WaitingCase
{
    const char* name;
    bool hostCallsOnMain;
    // The host's main loop runs meanwhile: the main thread waits for the host's answers (one
    // wait inside another); else nothing runs the main thread's queue.
    bool mainLoopRuns;
    // The host takes the requests (and never answers them); else they wait in the queue.
    bool taken;
};

// Deleted from another thread (a finalizer) while requests wait, for the host's answer or
// for a main thread that does not run its loop: each is answered 503 "The add-on is
// stopping", which a page can act on, the delete returns, and the add-on goes.
TEST_F(FlatDisposalTest, AnAddonDeletedWhileRequestsWaitAnswersThemThatItIsStopping)
{
    constexpr size_t Waiting = 5;
    const WaitingCase cases[] = {
        {"waiting for the host on workers", false, false, true},
        {"waiting for the host on the main thread", true, true, true},
        {"waiting for the main thread", true, false, false},
    };
    for (const WaitingCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ResetHost();
        g_where = Where::Nowhere;
        g_takesRequests = true;
        const HangGuard guard(c.name);
        const int port = Start(c.hostCallsOnMain, false);
        std::vector<std::future<Exchange>> answers;
        for (size_t i = 0; i < Waiting; ++i)
            answers.push_back(AskAddon(port, "element/wall"));
        AddonBase& addon = KorvexTest::HandedObject<AddonCS>(g_addon);
        const auto allWait = [&addon, &c]
        {
            if (!c.taken)
            {
                const AddonBase::MainThreadTiming timing = addon.GetMainThreadTiming();
                return timing.queuedRecords + timing.queuedSteps >= Waiting;
            }
            std::lock_guard<std::mutex> lock(g_takenLock);
            return g_taken.size() == Waiting;
        };
        std::thread finalizer(
            [&allWait]
            {
                const auto end = std::chrono::steady_clock::now() + Patience;
                while (!allWait() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                g_deleteAsked = true;
                AddonBase_Delete(g_addon);
            });
        if (c.mainLoopRuns)
            ServeUntilDeleted();
        finalizer.join();
        for (std::future<Exchange>& answer : answers)
        {
            ASSERT_EQ(answer.wait_for(Patience), std::future_status::ready);
            const Exchange result = answer.get();
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_EQ(result.statusLine, "HTTP/1.1 503 The add-on is stopping") << result.output;
        }
        EXPECT_TRUE(Gone(port));
        // The host's late answers find nothing to answer and report nothing.
        std::lock_guard<std::mutex> lock(g_takenLock);
        EXPECT_EQ(g_taken.size(), c.taken ? Waiting : 0);
        for (const int32_t id : g_taken)
            CompleteHTTPRequest(id, 200, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(TakeReports(), std::vector<std::string>());
    }
}

// A client connection made with plain sockets: what it sent, and what came back until the
// server closed it.
class RawClient
{
public:
    RawClient(int port, const std::string& bytes)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      (bytes.empty() ||
                       ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()));
    }
    ~RawClient() { ::close(m_fd); }

    // Everything the server sent until it closed the connection; "reset" when it reset it.
    std::string Answer()
    {
        if (!m_connected)
            return "not connected";
        std::string answer;
        char block[4096];
        pollfd readable = {m_fd, POLLIN, 0};
        while (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(Patience).count())) == 1)
        {
            const ssize_t n = ::recv(m_fd, block, sizeof block, 0);
            if (n < 0)
                return "reset";
            if (n == 0)
                return answer;
            answer.append(block, static_cast<size_t>(n));
        }
        return "no end";
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// A host reloads its add-on (a project switch, "restart add-on") while its page polls: the
// old add-on, deleted with a request in flight, ends on a thread of its own while the new one
// starts. What the new add-on makes in the process's temporary folder stays: the file its
// storage password comes through (a new password each time, read whole) and a file of its
// work, still there once the old add-on has gone.
TEST_F(FlatDisposalTest, AReloadWhileAPagePollsKeepsWhatTheNewAddonMade)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Each reload starts a bridge, several times slower under the sanitizers: fewer of them
    // keep the sanitizer run's time on a small, busy machine.
    constexpr int Reloads = 40;
#else
    constexpr int Reloads = 200;
#endif
    namespace fs = std::filesystem;
    fs::create_symlink(KORVEX_STANDIN_BRIDGE, m_dir.File("module/Korvex Tools.exe"));
    g_where = Where::Nowhere;
    g_takesRequests = true;
    int lost = 0;
    std::vector<std::unique_ptr<RawClient>> polls;
    for (int reload = 0; reload < Reloads; ++reload)
    {
        // Each reload is bounded by itself: however slowly the test runs, only a hang runs
        // into it.
        const HangGuard guard("a reload");
        const std::string password = "reload-" + std::to_string(reload);
        KorvexTest::WriteFileBytes(m_dir.File("module/standin_bridge.json"),
                                   "{\"browser\": false, \"password\": \"" + password + "\"}");
        const int port = Start(false, false);
        const std::string kept = KorvexTest::N(CUtils::CreateTempFileKX(L"kept.bin"));
        KorvexTest::WriteFileBytes(kept, password);
        const auto end = std::chrono::steady_clock::now() + Patience;
        while (AddonBaseTestAccess::DeletionsUnderWay() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool whole = HTTPConnector::GetGlobalCookiesManager().GetOSEncryptionPassword() == password &&
                           fs::exists(kept) && KorvexTest::ReadFileBytes(kept) == password;
        lost += whole ? 0 : 1;
        // The page's request, which the host holds, is in flight when the host deletes.
        const size_t taken = TakenSoFar();
        auto poll = std::make_unique<RawClient>(port, "GET /element/wall HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                          std::string(AddonBase::AccessTokenHeader) + ": " + m_token +
                                                          "\r\n\r\n");
        EXPECT_TRUE(TookMoreThan(taken, end)) << "the poll of reload " << reload << " never reached the host";
        AddonBase_Delete(g_addon);
        polls.push_back(std::move(poll));
    }
    EXPECT_EQ(lost, 0) << "reloads that lost what the new add-on made";
    const std::string stopping = "HTTP/1.1 503 The add-on is stopping\r\n";
    for (const std::unique_ptr<RawClient>& poll : polls)
    {
        const HangGuard guard("a poll's answer");
        const std::string answer = poll->Answer();
        EXPECT_EQ(answer.substr(0, stopping.size()), stopping) << answer;
    }
    EXPECT_TRUE(Gone(g_port));
    std::lock_guard<std::mutex> lock(g_takenLock);
    for (const int32_t id : g_taken)
        CompleteHTTPRequest(id, 200, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(TakeReports(), std::vector<std::string>());
}

// The add-on is deleted while requests it accepted wait unread (its one worker busy with a
// request the host holds): each gets 503 "The add-on is stopping" and the connection's end,
// whether its head came whole or in part; a connection that sent nothing is closed without
// an answer.
TEST_F(FlatDisposalTest, RequestsNobodyReadWhenTheAddonIsDeletedAreAnsweredThatItIsStopping)
{
    constexpr int Cycles = 10;
    const std::string stopping = "HTTP/1.1 503 The add-on is stopping\r\n";
    const struct
    {
        const char* name;
        std::string bytes; // after the request line
        bool answered;
    } cases[] = {
        {"a whole request", "GET /element/wall HTTP/1.1\r\nHost: x\r\n" + std::string(AddonBase::AccessTokenHeader) +
                                ": {token}\r\n\r\n",
         true},
        {"half a head", "GET /element/wall HTTP/1.1\r\nHost: x\r\nX-Half: ", true},
        {"nothing", "", false},
    };
    g_where = Where::Nowhere;
    g_takesRequests = true;
    for (int cycle = 0; cycle < Cycles; ++cycle)
    {
        SCOPED_TRACE(cycle);
        const HangGuard guard("unread requests");
        const int port = Start(false, false);
        KorvexTest::HandedObject<AddonCS>(g_addon).SetMaxWorkers(1);
        const size_t taken = TakenSoFar();
        // The one worker waits for the host.
        std::future<Exchange> held = AskAddon(port, "element/wall");
        ASSERT_TRUE(TookMoreThan(taken, std::chrono::steady_clock::now() + Patience));
        std::vector<std::unique_ptr<RawClient>> clients;
        for (const auto& c : cases)
        {
            std::string bytes = c.bytes;
            const size_t token = bytes.find("{token}");
            if (token != std::string::npos)
                bytes.replace(token, 7, m_token);
            clients.push_back(std::make_unique<RawClient>(port, bytes));
        }
        AddonBase_Delete(g_addon);
        for (size_t i = 0; i < clients.size(); ++i)
        {
            SCOPED_TRACE(cases[i].name);
            const std::string answer = clients[i]->Answer();
            if (cases[i].answered)
            {
                EXPECT_EQ(answer.substr(0, stopping.size()), stopping) << answer;
                EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
            }
            else
            {
                EXPECT_EQ(answer, "");
            }
        }
        ASSERT_EQ(held.wait_for(Patience), std::future_status::ready);
        EXPECT_EQ(held.get().statusLine, "HTTP/1.1 503 The add-on is stopping");
        EXPECT_TRUE(Gone(port));
    }
    EXPECT_EQ(TakeReports(), std::vector<std::string>());
}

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

// What the route read of its own request once the stop had answered it ("nothing" or the URI).
std::string g_lateRead;

void ServeRoute(HTTPRequest* request, int32_t id)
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
    char16_t* uri = HTTPRequest_GetURI(request);
    g_lateRead = uri == nullptr ? "nothing" : std::string(uri, uri + SysStringLen(uri));
    SysFreeString(uri);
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
        const std::string ended = "The request this handle names has ended";
        if (c.route == Route::AnswersThenWaitsForTheDelete)
        {
            // Its delete (and report) came before it returned, and so did its look at its
            // request.
            std::unique_lock<std::mutex> lock(g_gateLock);
            ASSERT_TRUE(g_gateChanged.wait_for(lock, Patience, [] { return g_routeReturned; }));
            EXPECT_EQ(TakeReports(), std::vector<std::string>({c.reported, ended}));
        }
        else
        {
            EXPECT_EQ(TakeReports(), std::vector<std::string>{c.reported});
        }
        {
            std::lock_guard<std::mutex> lock(g_gateLock);
            g_gateOpen = true;
        }
        g_gateChanged.notify_all();
        // What the route reads of its request after the stop answered it: nothing, and that the
        // request has ended.
        {
            std::unique_lock<std::mutex> lock(g_gateLock);
            ASSERT_TRUE(g_gateChanged.wait_for(lock, Patience, [] { return g_routeReturned; }));
        }
        EXPECT_EQ(g_lateRead, "nothing");
        if (c.route != Route::AnswersThenWaitsForTheDelete)
        {
            EXPECT_EQ(TakeReports(), std::vector<std::string>{ended});
        }
        // The route's late answer reaches nobody and reports nothing.
        if (c.route == Route::BlocksUnanswered)
        {
            static const uint8_t late[] = {'l', 'a', 't', 'e'};
            CompleteHTTPRequest(g_routeId, 200, late, 4, "text/plain", nullptr);
            EXPECT_EQ(TakeReports(), std::vector<std::string>());
        }
    }
}

// A host that keeps a request's handle past the request (a managed wrapper that logs its
// requests once they are done): each call on the handle fails, reported, and reads nothing.
HTTPRequest* g_kept = nullptr;
void KeepAndAnswer(HTTPRequest* request, int32_t id)
{
    g_kept = request;
    static const uint8_t ok[] = {'o', 'k'};
    CompleteHTTPRequest(id, 200, ok, 2, "text/plain", nullptr);
}

TEST_F(FlatDisposalTest, ARequestHandleKeptPastItsRequestFailsAndReadsNothing)
{
    HTTPServer* server = HTTPServer_Create("keeps handles");
    HTTPServer_RegisterRequestHandler(server, &KeepAndAnswer, u"kept");
    HTTPServer_StartServer(server, 0, 0);
    const int port = HTTPServer_GetPort(server);
    const Exchange answer =
        Ask({"--data-binary", "body", "http://127.0.0.1:" + std::to_string(port) + "/kept"}).get();
    EXPECT_EQ(answer.body, "ok") << answer.output;
    // The stop ends the server's connections and the requests on them.
    HTTPServer_StopServer(server);
    ASSERT_NE(g_kept, nullptr);
    EXPECT_EQ(TakeReports(), std::vector<std::string>());
    EXPECT_EQ(HTTPRequest_GetMethod(g_kept), nullptr);
    EXPECT_EQ(HTTPRequest_GetURI(g_kept), nullptr);
    EXPECT_EQ(HTTPRequest_GetBody(g_kept, nullptr, 0), 0);
    EXPECT_FALSE(HTTPRequest_IsShortRequest(g_kept));
    EXPECT_EQ(TakeReports(), std::vector<std::string>(4, "The request this handle names has ended"));
    HTTPServer_Delete(server);
}

// A stream handle the route's host function made (on a worker), for the tests of handles kept
// past their end.
std::atomic<OutputStream*> g_stream{nullptr};
void StreamAnswer(HTTPRequest* /*request*/, int32_t id)
{
    g_stream = CompleteHTTPRequestDelayed(id, 200, nullptr);
}

// A host that keeps a handle of a server, an add-on or a stream past its delete (a finalizer
// that runs late, a wrapper's Dispose called twice) and uses it: the call fails, reports what
// the handle named, and reaches nothing; a second delete does nothing. A value the library
// never handed out is refused.
TEST_F(FlatDisposalTest, AHandleUsedAfterItsDeleteFailsWithItsReport)
{
    const std::string serverDeleted = "The server this handle names was deleted";
    const std::string addonDeleted = "The add-on this handle names was deleted";
    const KXVersion version(1, 2, 3, "01.02.2026");
    const auto newAddon = [&]
    {
        return AddonBase_Create(false, false, 0, &version, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    struct Case
    {
        const char* name;
        std::function<void()> use;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"a server",
         []
         {
             HTTPServer* server = HTTPServer_Create("deleted");
             HTTPServer_Delete(server);
             EXPECT_EQ(HTTPServer_GetPort(server), -1);
             EXPECT_FALSE(HTTPServer_IsRunning(server));
         },
         {serverDeleted, serverDeleted}},
        {"a server deleted twice",
         []
         {
             HTTPServer* server = HTTPServer_Create("deleted twice");
             HTTPServer_Delete(server);
             HTTPServer_Delete(server);
         },
         {}},
        {"an add-on",
         [&]
         {
             AddonCS* addon = newAddon();
             AddonBase_Delete(addon);
             AddonBase_ShowWarning(addon, u"late");
             EXPECT_EQ(HTTPServer_GetPort(addon), -1);
         },
         {addonDeleted, serverDeleted}},
        {"an add-on deleted twice, once as its server",
         [&]
         {
             AddonCS* addon = newAddon();
             AddonBase_Delete(addon);
             HTTPServer_Delete(addon);
             AddonBase_Delete(addon);
         },
         {}},
        {"a stream",
         []
         {
             HTTPServer* server = HTTPServer_Create("streams");
             HTTPServer_RegisterRequestHandler(server, &StreamAnswer, u"stream");
             HTTPServer_StartServer(server, 0, 0);
             std::future<Exchange> answer =
                 Ask({"http://127.0.0.1:" + std::to_string(HTTPServer_GetPort(server)) + "/stream"});
             const auto end = std::chrono::steady_clock::now() + Patience;
             while (g_stream == nullptr && std::chrono::steady_clock::now() < end)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             ASSERT_NE(g_stream.load(), nullptr);
             static const uint8_t part[] = {'p', 'a', 'r', 't'};
             OutputStream_Write(g_stream.load(), part, 0, 4);
             OutputStream_Close(g_stream.load());
             EXPECT_EQ(answer.get().body, "part");
             OutputStream_Write(g_stream.load(), part, 0, 4);
             OutputStream_Close(g_stream.load());
             g_stream = nullptr;
             HTTPServer_Delete(server);
         },
         {"The stream this handle names was closed", "The stream this handle names was closed"}},
        {"an address",
         []
         {
             int notAServer = 0;
             EXPECT_EQ(HTTPServer_GetPort(reinterpret_cast<HTTPServer*>(&notAServer)), -1);
         },
         {"Not a handle the library handed out for this call"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TakeReports();
        c.use();
        EXPECT_EQ(TakeReports(), c.reports);
    }
}

// Every object a host makes with a _Create export, used after its _Delete while another of its
// kind was made since (in the memory the deleted one had, as the allocator hands it on) and
// deleted a second time: each call fails with its failure value and its report, and the other
// object is neither read nor changed. A part of another object is not the _Delete's to end.
TEST_F(FlatDisposalTest, AHostMadeObjectUsedAfterItsDeleteReachesNothing)
{
    const Point3DKX point{1, 2, 3};
    struct Case
    {
        const char* name;
        const char* ended;
        // Makes one, deletes it, makes the other; uses and deletes the first again, then checks
        // and deletes the other.
        std::function<void(const std::string& ended)> run;
    };
    const Case cases[] = {
        {"a document", "The document this handle names was deleted",
         [](const std::string& ended)
         {
             KorvexUserData* deleted = KorvexUserData_Create();
             KorvexUserData_Delete(deleted);
             KorvexUserData* other = KorvexUserData_Create();
             KorvexUserData_SetData(other, "Secret", u"<Secret>the other one</Secret>");
             EXPECT_EQ(KorvexUserData_GetData(deleted, "Secret"), nullptr);
             KorvexUserData_SetData(deleted, "Secret", u"<Secret>overwritten</Secret>");
             EXPECT_FALSE(KorvexUserData_HasData(deleted, "Secret"));
             KorvexUserData_Delete(deleted);
             EXPECT_EQ(TakeReports(), std::vector<std::string>(4, ended));
             EXPECT_EQ(Narrow(KorvexUserData_GetData(other, "Secret")), "the other one");
             KorvexUserData_Delete(other);
         }},
        {"a configuration", "The configuration this handle names was deleted",
         [](const std::string& ended)
         {
             Config* deleted = Config_Create();
             Config_Delete(deleted);
             Config* other = Config_Create();
             EXPECT_EQ(Config_GetProperty(deleted, u"key"), nullptr);
             EXPECT_TRUE(Config_GetBoolProperty(deleted, "key", true));
             EXPECT_FALSE(Config_SetProperty(deleted, u"key", u"value"));
             Config_Delete(deleted);
             EXPECT_EQ(TakeReports(), std::vector<std::string>(4, ended));
             Config_Delete(other);
         }},
        {"a path", "The path this handle names was deleted",
         [&](const std::string& ended)
         {
             Path3D* deleted = Path3D_Create();
             Path3D_Delete(deleted);
             Path3D* other = Path3D_Create();
             Path3D_Append(other, &point);
             Path3D_Reset(deleted);
             Path3D_Append(deleted, &point);
             EXPECT_EQ(Path3D_GetPointCount(deleted), 0);
             Path3D_Delete(deleted);
             EXPECT_EQ(TakeReports(), std::vector<std::string>(4, ended));
             EXPECT_EQ(Path3D_GetPointCount(other), 1);
             Path3D_Delete(other);
         }},
        {"a polygon", "The polygon this handle names was deleted",
         [&](const std::string& ended)
         {
             Poly3D* deleted = Poly3D_Create();
             Poly3D_Delete(deleted);
             Poly3D* other = Poly3D_Create();
             Path3D* hole = Path3D_Create();
             Poly3D_AppendHole(other, hole);
             Poly3D_AppendHole(deleted, hole);
             EXPECT_EQ(Poly3D_GetHolesCount(deleted), 0);
             EXPECT_EQ(Poly3D_GetOutline(deleted), nullptr);
             Poly3D_Delete(deleted);
             EXPECT_EQ(TakeReports(), std::vector<std::string>(4, ended));
             EXPECT_EQ(Poly3D_GetHolesCount(other), 1);
             Path3D_Delete(hole);
             Poly3D_Delete(other);
         }},
        {"a shape", "The shape this handle names was deleted",
         [&](const std::string& ended)
         {
             Shape3D* deleted = Shape3D_Create();
             Shape3D_Delete(deleted);
             Shape3D* other = Shape3D_Create();
             Poly3D* face = Poly3D_Create();
             Shape3D_AddFace(other, face);
             Shape3D_AddFace(deleted, face);
             EXPECT_EQ(Shape3D_GetFacesCount(deleted), 0);
             EXPECT_EQ(Shape3D_ToJson(deleted), nullptr);
             Shape3D_Delete(deleted);
             EXPECT_EQ(TakeReports(), std::vector<std::string>(4, ended));
             EXPECT_EQ(Shape3D_GetFacesCount(other), 1);
             Poly3D_Delete(face);
             Shape3D_Delete(other);
         }},
        {"a material parser", "The material parser this handle names was deleted",
         [](const std::string& ended)
         {
             CMaterialXMLParser* deleted = CMaterialXMLParser_Create();
             CMaterialXMLParser_Delete(deleted);
             CMaterialXMLParser* other = CMaterialXMLParser_Create();
             KorvexUserData* target = KorvexUserData_Create();
             EXPECT_EQ(CMaterialXMLParser_Parse(deleted, u"/nonexistent/materials.xml"), -1);
             EXPECT_FALSE(CMaterialXMLParser_GetUserData(deleted, u"material", target));
             CMaterialXMLParser_Delete(deleted);
             EXPECT_EQ(TakeReports(), std::vector<std::string>(3, ended));
             KorvexUserData_Delete(target);
             CMaterialXMLParser_Delete(other);
         }},
        {"a part of a polygon", "Not a handle that this _Delete releases",
         [&](const std::string& ended)
         {
             Poly3D* polygon = Poly3D_Create();
             Path3D* outline = Poly3D_GetOutline(polygon);
             Path3D_Append(outline, &point);
             Path3D_Delete(outline);
             Poly3D_Delete(reinterpret_cast<Poly3D*>(outline));
             EXPECT_EQ(TakeReports(), std::vector<std::string>(2, ended));
             EXPECT_EQ(Path3D_GetPointCount(Poly3D_GetOutline(polygon)), 1);
             Poly3D_Delete(polygon);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TakeReports();
        c.run(c.ended);
        EXPECT_EQ(TakeReports(), std::vector<std::string>());
    }
}

// A part of a record's geometry, a shape or a polygon (a shape, a face, an outline, a hole)
// kept by the host: once what holds it has gone (the record ended, the shape or polygon
// deleted) every call on it fails with its report and reaches nothing, also once another
// record took the memory; once its place has gone it says so; while the list that holds it
// grows (and moves its items) it names the same item, read and written.
TEST_F(FlatDisposalTest, AGeometryPartNamesItsPlaceWhileWhatHoldsItLives)
{
    const Point3DKX point{1, 2, 3};
    const std::string shapeEnded = "The shape this handle names was deleted";
    const std::string polygonEnded = "The polygon this handle names was deleted";
    const std::string pathEnded = "The path this handle names was deleted";
    const std::string recordEnded = "The object this handle views was deleted";
    // A polygon of `points` outline points and one hole of `points` + 1.
    auto makePolygon = [&](int points)
    {
        Poly3D* polygon = Poly3D_Create();
        Path3D* hole = Path3D_Create();
        for (int i = 0; i < points; ++i)
        {
            Path3D_Append(Poly3D_GetOutline(polygon), &point);
            Path3D_Append(hole, &point);
        }
        Path3D_Append(hole, &point);
        Poly3D_AppendHole(polygon, hole);
        Path3D_Delete(hole);
        return polygon;
    };
    // A shape of one face made by makePolygon(points).
    auto makeShape = [&](int points)
    {
        Shape3D* shape = Shape3D_Create();
        Poly3D* face = makePolygon(points);
        Shape3D_AddFace(shape, face);
        Poly3D_Delete(face);
        return shape;
    };
    // Every kind of part of a shape, and what each reports once it has gone.
    struct Parts
    {
        Poly3D* face;
        Path3D* outline;
        Path3D* hole;
    };
    auto partsOf = [](Shape3D* shape)
    {
        Poly3D* face = Shape3D_GetFace(shape, 0);
        return Parts{face, Poly3D_GetOutline(face), Poly3D_GetHole(face, 0)};
    };
    auto expectGone = [&](const Parts& parts, const std::string& faceText, const std::string& pathText)
    {
        Point3DKX normal{};
        Poly3D_GetNormal(parts.face, &normal);
        EXPECT_EQ(Poly3D_GetHolesCount(parts.face), 0);
        EXPECT_EQ(Path3D_GetPointCount(parts.outline), 0);
        Path3D_Append(parts.hole, &point);
        EXPECT_EQ(Poly3D_GetOutline(parts.face), nullptr);
        EXPECT_EQ(TakeReports(), (std::vector<std::string>{faceText, faceText, pathText, pathText, faceText}));
    };

    {
        SCOPED_TRACE("the parts of a record's geometry once the record ended");
        std::optional<TWallInfo> wall(std::in_place, TStringId("W1"));
        TElementGeometry* geometry = GeometryOf(*wall);
        Shape3D* made = makeShape(3);
        Geometry_AddShape(geometry, made);
        Shape3D_Delete(made);
        Shape3D* shape = Geometry_GetShape(geometry, 0);
        const Parts parts = partsOf(shape);
        EXPECT_EQ(Path3D_GetPointCount(parts.hole), 4);
        EXPECT_EQ(Geometry_GetShape(geometry, 0), shape) << "a part asked again is the same handle";
        EXPECT_EQ(TakeReports(), std::vector<std::string>());
        wall.reset();
        EXPECT_EQ(Geometry_GetShapesCount(geometry), 0);
        EXPECT_EQ(Shape3D_GetFacesCount(shape), 0);
        EXPECT_EQ(TakeReports(), (std::vector<std::string>{recordEnded, shapeEnded}));
        expectGone(parts, polygonEnded, pathEnded);
        // Another record in the same memory, with a shape of its own: the old handles reach
        // none of it.
        wall.emplace(TStringId("W2"));
        TElementGeometry* next = GeometryOf(*wall);
        Shape3D* other = makeShape(5);
        Geometry_AddShape(next, other);
        Shape3D_Delete(other);
        EXPECT_EQ(Geometry_GetShapesCount(geometry), 0);
        EXPECT_EQ(Shape3D_GetFacesCount(shape), 0);
        EXPECT_EQ(TakeReports(), (std::vector<std::string>{recordEnded, shapeEnded}));
        expectGone(parts, polygonEnded, pathEnded);
        EXPECT_EQ(Path3D_GetPointCount(Poly3D_GetHole(Shape3D_GetFace(Geometry_GetShape(next, 0), 0), 0)), 6);
    }
    {
        SCOPED_TRACE("the parts of a shape the host deleted");
        Shape3D* shape = makeShape(3);
        const Parts parts = partsOf(shape);
        Shape3D_Delete(shape);
        Shape3D* other = makeShape(5);
        expectGone(parts, polygonEnded, pathEnded);
        EXPECT_EQ(Path3D_GetPointCount(Poly3D_GetHole(Shape3D_GetFace(other, 0), 0)), 6);
        Shape3D_Delete(other);
    }
    {
        SCOPED_TRACE("the outline and hole of a polygon the host deleted");
        Poly3D* polygon = makePolygon(3);
        Path3D* outline = Poly3D_GetOutline(polygon);
        Path3D* hole = Poly3D_GetHole(polygon, 0);
        Poly3D_Delete(polygon);
        Path3D_Reset(outline);
        EXPECT_EQ(Path3D_GetPointCount(hole), 0);
        EXPECT_EQ(TakeReports(), std::vector<std::string>(2, pathEnded));
    }
    {
        SCOPED_TRACE("parts whose lists grew");
        std::optional<TWallInfo> wall(std::in_place, TStringId("W3"));
        TElementGeometry* geometry = GeometryOf(*wall);
        Shape3D* shape = makeShape(3);
        Geometry_AddShape(geometry, shape);
        Shape3D* stored = Geometry_GetShape(geometry, 0);
        const Parts ofStored = partsOf(stored);
        const Parts ofMade = partsOf(shape);
        Path3D* extra = Path3D_Create();
        for (int i = 0; i < 64; ++i) // far past any capacity the lists had
        {
            Geometry_AddShape(geometry, shape);
            Shape3D_AddFace(stored, Shape3D_GetFace(shape, 0));
            Shape3D_AddFace(shape, Shape3D_GetFace(shape, 0));
            Poly3D_AppendHole(ofStored.face, extra);
            Poly3D_AppendHole(ofMade.face, extra);
        }
        Path3D_Delete(extra);
        for (const Parts& parts : {ofStored, ofMade})
        {
            EXPECT_EQ(Path3D_GetPointCount(parts.outline), 3);
            EXPECT_EQ(Path3D_GetPointCount(parts.hole), 4);
            EXPECT_EQ(Poly3D_GetHolesCount(parts.face), 65);
            Path3D_Append(parts.hole, &point);
            EXPECT_EQ(Path3D_GetPointCount(Poly3D_GetHole(parts.face, 0)), 5) << "written into its place";
        }
        EXPECT_EQ(Shape3D_GetFacesCount(stored), 65);
        EXPECT_EQ(Geometry_GetShapesCount(geometry), 65);
        EXPECT_EQ(TakeReports(), std::vector<std::string>());
        Shape3D_Delete(shape);

        // Places that have gone from a list the record's owner emptied.
        wall->geometry.shapes[0].faces[0].holes.clear();
        EXPECT_EQ(Path3D_GetPointCount(ofStored.hole), 0);
        wall->geometry.shapes[0].faces.clear();
        EXPECT_EQ(Path3D_GetPointCount(ofStored.outline), 0);
        wall->geometry.shapes.clear();
        EXPECT_EQ(Shape3D_GetFacesCount(stored), 0);
        EXPECT_EQ(TakeReports(), (std::vector<std::string>{"The path this handle names is no longer in its polygon",
                                                           "The polygon this handle names is no longer in its shape",
                                                           "The shape this handle names is no longer in its geometry"}));
    }
    {
        SCOPED_TRACE("a part is not a handle of another family, nor an address one");
        Poly3D* polygon = makePolygon(3);
        Path3D* outline = Poly3D_GetOutline(polygon);
        Shape3D* shape = makeShape(3);
        EXPECT_EQ(Poly3D_GetHolesCount(reinterpret_cast<Poly3D*>(outline)), 0);
        EXPECT_EQ(Shape3D_GetFacesCount(reinterpret_cast<Shape3D*>(Shape3D_GetFace(shape, 0))), 0);
        Path3D onStack;
        EXPECT_EQ(Path3D_GetPointCount(&onStack), 0);
        EXPECT_EQ(TakeReports(), std::vector<std::string>(3, "Not a handle the library handed out for this call"));
        Shape3D_Delete(shape);
        Poly3D_Delete(polygon);
    }
    EXPECT_EQ(TakeReports(), std::vector<std::string>());
}

// A host with an allocator of its own that hands a freed block to the next allocation of its
// size reads the handle it kept of each request while the next request is served, in the
// memory the kept one had: the kept handle reads nothing of the next request (its token, its
// body) and reports that its request has ended; the next request's own handle reads it.
TEST_F(FlatDisposalTest, AKeptRequestHandleReadsNothingOfTheRequestThatTookItsMemory)
{
    constexpr int Requests = 12;
    const std::string ended = "The request this handle names has ended";
    KorvexTest::BackgroundProcess host({KORVEX_KEPT_REQUEST_HOST, m_dir.File("root")}, m_dir.File("host.txt"), true);
    ASSERT_TRUE(host.WaitForOutput("port ")) << host.Output();
    const std::string output = host.Output();
    const int port = std::atoi(output.c_str() + output.find("port ") + 5);
    ASSERT_GT(port, 0) << output;
    // One connection, the requests one after the other: each request's memory is free again
    // when the next one comes.
    std::vector<std::string> curl = {"curl"};
    for (int i = 0; i < Requests; ++i)
    {
        const std::string secret = "SECRET-" + std::to_string(i);
        curl.insert(curl.end(), {"-sS", "--max-time", KorvexTest::PatientSeconds(120), "--data-binary", "body " + secret,
                                 "http://127.0.0.1:" + std::to_string(port) + "/kept?token=" + secret, "--next"});
    }
    curl.pop_back();
    const KorvexTest::CommandResult answers = KorvexTest::RunCommand(curl);
    ASSERT_EQ(answers.exitCode, 0) << answers.output;
    // Each answer: what the kept handle read (not for the first), then the request's own URI.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = answers.output.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(answers.output.substr(at, end - at));
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * Requests - 1)) << answers.output;
    for (int i = 0; i < Requests; ++i)
    {
        SCOPED_TRACE(i);
        const std::string& own = lines[i == 0 ? 0 : 2 * i];
        const std::string token = "token=SECRET-" + std::to_string(i);
        ASSERT_GT(own.size(), token.size());
        EXPECT_EQ(own.substr(0, 4), "own ");
        EXPECT_EQ(own.substr(own.size() - token.size()), token);
        if (i > 0)
        {
            EXPECT_EQ(lines[2 * i - 1], "kept nothing|nothing|0|" + ended + "," + ended + "," + ended);
        }
    }
}
// ---- Handles used inside a callback of the main thread -----------------------------------

// A request of the host's own standalone server, parked by its route (which returns without
// an answer) for the host's main thread to answer.
std::mutex g_parkedLock;
std::condition_variable g_parkedChanged;
HTTPRequest* g_parked = nullptr;
int32_t g_parkedId = 0;

void ParkRequest(HTTPRequest* request, int32_t id)
{
    std::lock_guard<std::mutex> lock(g_parkedLock);
    g_parked = request;
    g_parkedId = id;
    g_parkedChanged.notify_all();
}

// The host's code in a callback of its main thread (here the request function of the add-on,
// run inside AddonBase_DispatchMessages) reads a handle and then ends its object: itself, or
// on another thread it waits for (Task.Run(Dispose).Wait()). The handle's use ended with the
// call that read it: the end returns, on either thread, and does what it does outside a
// callback.
TEST_F(FlatDisposalTest, AnObjectReadInsideAMainThreadCallbackEndsThereFromAnyThread)
{
    enum class End
    {
        StopTheServer,
        DeleteTheServer,
        DeleteTheServerOnAnotherThread,
        CloseTheStreamOnAnotherThread,
    };
    struct Case
    {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"the server stopped", End::StopTheServer},
        {"the server deleted", End::DeleteTheServer},
        {"the server deleted by a task waited for", End::DeleteTheServerOnAnotherThread},
        {"a stream the callback began, closed by a task waited for", End::CloseTheStreamOnAnotherThread},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ResetHost();
        const HangGuard guard(c.name);
        const int port = Start(true, false);
        HTTPServer* server = HTTPServer_Create("parks requests");
        HTTPServer_RegisterRequestHandler(server, &ParkRequest, u"parked");
        HTTPServer_StartServer(server, 0, 0);
        {
            std::lock_guard<std::mutex> lock(g_parkedLock);
            g_parked = nullptr;
        }
        const std::string address = "127.0.0.1:" + std::to_string(HTTPServer_GetPort(server)) + "/parked";
        std::future<Exchange> parked = Ask({"http://" + address});
        {
            std::unique_lock<std::mutex> lock(g_parkedLock);
            ASSERT_TRUE(g_parkedChanged.wait_for(lock, Patience, [] { return g_parked != nullptr; }));
        }
        std::atomic<bool> ended{false};
        g_afterElementAnswer = [&]
        {
            const std::string uri = Narrow(HTTPRequest_GetURI(g_parked));
            const std::string text = "seen " + uri;
            if (c.end == End::CloseTheStreamOnAnotherThread)
            {
                OutputStream* stream = CompleteHTTPRequestDelayed(g_parkedId, 200, nullptr);
                OutputStream_Write(stream, reinterpret_cast<const uint8_t*>(text.data()), 0,
                                   static_cast<int32_t>(text.size()));
                std::async(std::launch::async, [stream] { OutputStream_Close(stream); }).wait();
            }
            else
            {
                CompleteHTTPRequest(g_parkedId, 200, reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<int32_t>(text.size()), "text/plain", nullptr);
            }
            if (c.end == End::StopTheServer)
                HTTPServer_StopServer(server);
            else if (c.end == End::DeleteTheServer)
                HTTPServer_Delete(server);
            else if (c.end == End::DeleteTheServerOnAnotherThread)
                std::async(std::launch::async, [server] { HTTPServer_Delete(server); }).wait();
            ended = true;
        };
        std::future<Exchange> element = AskAddon(port, "element/wall");
        while (!ended)
            AddonBase_DispatchMessages(g_addon, 20);
        EXPECT_EQ(element.get().body, "bye");
        const Exchange answer = parked.get();
        EXPECT_EQ(answer.exitCode, 0) << answer.output;
        EXPECT_EQ(answer.body, "seen " + address) << answer.output;
        if (c.end == End::StopTheServer || c.end == End::CloseTheStreamOnAnotherThread)
        {
            HTTPServer_StopServer(server);
            HTTPServer_Delete(server);
        }
        // The handle read inside the callback names nothing now.
        EXPECT_EQ(HTTPRequest_GetURI(g_parked), nullptr);
        EXPECT_EQ(TakeReports(), std::vector<std::string>{"The request this handle names has ended"});
        AddonBase_Delete(g_addon);
        EXPECT_TRUE(Gone(port));
    }
}

// During a page's folder run on the main thread, which serves the host's main-thread work
// meanwhile, requests whose callback read their request are answered and their connections
// go on or close as without the read: a second request on a kept-alive connection, and
// requests that close theirs, all end while the run still waits for them.
TEST_F(FlatDisposalTest, RequestsReadDuringAFolderRunAreNotHeldByIt)
{
    const HangGuard guard("requests read during a folder run");
    const int port = Start(true, true);
    g_readsElementRequest = true;
    std::atomic<bool> served{false};
    g_inFolderRun = [&]
    {
        const std::string wall = "http://127.0.0.1:" + std::to_string(port) + "/element/wall";
        const std::string token = std::string(AddonBase::AccessTokenHeader) + ": " + m_token;
        std::vector<std::future<Exchange>> asked;
        // Two requests on one connection, kept alive between them.
        asked.push_back(Ask({"-H", token, wall, "-H", token, wall}));
        for (int i = 0; i < 8; ++i)
            asked.push_back(Ask({"-H", token, "-H", "Connection: close", wall}));
        for (std::future<Exchange>& answer : asked)
            while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                AddonBase_DispatchMessages(g_addon, 20);
        for (size_t i = 0; i < asked.size(); ++i)
        {
            SCOPED_TRACE(i);
            const Exchange result = asked[i].get();
            EXPECT_EQ(result.exitCode, 0) << result.output;
            if (i == 0)
            {
                // Each answer, and curl's word (0) after the first.
                EXPECT_EQ(result.output.find("HTTP/1.1 200 OK\r\n"), 0u) << result.output;
                EXPECT_NE(result.output.find("\r\n\r\nbye\n0HTTP/1.1 200 OK\r\n"), std::string::npos)
                    << result.output;
                EXPECT_EQ(result.output.substr(result.output.size() - 7), "\r\nbye\n0") << result.output;
                continue;
            }
            EXPECT_EQ(result.statusLine, "HTTP/1.1 200 OK") << result.output;
            EXPECT_EQ(result.body, "bye") << result.output;
        }
        served = true;
    };
    std::future<Exchange> run = AskAddon(port, "process", {"--data-binary", "1;2;3"});
    while (!served || run.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        AddonBase_DispatchMessages(g_addon, 20);
    EXPECT_EQ(run.get().statusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(TakeReports(), std::vector<std::string>());
    AddonBase_Delete(g_addon);
    EXPECT_TRUE(Gone(port));
}

// A view the callback read, released by a task it waits for (Task.Run(view.Dispose).Wait()):
// the release returns, and the view's handle names nothing afterwards.
TEST_F(FlatDisposalTest, AViewReadInsideAMainThreadCallbackIsReleasedByATaskItWaitsFor)
{
    const HangGuard guard("the release of a view");
    const int port = Start(true, false);
    std::atomic<bool> ended{false};
    IFCUserData* data = IFCUserData_Create();
    ASSERT_NE(data, nullptr);
    g_afterElementAnswer = [&]
    {
        EXPECT_EQ(IFCUserData_GetPropertySetsCount(data), 0);
        std::async(std::launch::async, [data] { IFCUserData_Delete(data); }).wait();
        ended = true;
    };
    std::future<Exchange> element = AskAddon(port, "element/wall");
    while (!ended)
        AddonBase_DispatchMessages(g_addon, 20);
    EXPECT_EQ(element.get().body, "bye");
    EXPECT_EQ(IFCUserData_GetPropertySetsCount(data), 0);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"The view this handle names was released"});
    AddonBase_Delete(g_addon);
    EXPECT_TRUE(Gone(port));
}
// ---- A host's work on a request that waits for the thread ending it -----------------------

// A wait of the host's that only the thread it names ends (the host's main thread, which runs
// the host's work only when it gets back to its loop): whether that thread let it go in time.
class HostTurn
{
public:
    void Arrive()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_arrived = true;
        }
        m_changed.notify_all();
    }
    bool WaitArrived()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, Patience, [this] { return m_arrived; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }
    // The host's side: true when released, false when it gave up (the test then fails).
    bool WaitReleased()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, Patience, [this] { return m_released; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_released = false;
};

HostTurn* g_turn = nullptr;
// Whether the host's code inside the library's call got its turn.
std::atomic<bool> g_hadTurn{false};
// The host's task, and what it was handed.
std::thread g_task;
ElementHandlerBase* g_lentHandler = nullptr;
HTTPRequest* g_lentRequest = nullptr;

// The host's list of walls: it waits for the main thread (Control.Invoke).
void ListWaitingForTheMainThread(int32_t /*type*/, StringVector* ids)
{
    g_turn->Arrive();
    g_hadTurn = g_turn->WaitReleased();
    StringVector_Append(ids, u"w1");
}

// The host takes the element request and answers it from a task of its own, which goes on
// with the library's handling (the list) once the request was answered.
bool TakeToATask(ElementHandlerBase* handler, HTTPRequest* request, int32_t id)
{
    g_lentHandler = handler;
    g_lentRequest = request;
    g_task = std::thread([handler, request] { ElementHandler_DefaultRequestHandle(handler, request); });
    if (!g_turn->WaitArrived())
        return false;
    static const uint8_t taken[] = {'t', 'a', 'k', 'e', 'n'};
    CompleteHTTPRequest(id, 200, taken, 5, "text/plain", nullptr);
    return true;
}

// The request ends, and with it the lent element handler, while the host's task still runs the
// library's handling of it and waits there for the main thread, which waits for the request's
// answer: the answer comes without waiting for the task, the task finishes once the main
// thread lets it, and the handles it held name nothing afterwards.
TEST_F(FlatDisposalTest, ARequestEndsWhileAHostsTaskInItsHandlingWaitsForTheMainThread)
{
    const HangGuard guard("a request whose host task waits for the main thread");
    HostTurn turn;
    g_turn = &turn;
    g_hadTurn = false;
    const KXVersion version(1, 2, 3, "01.02.2026");
    g_addon = AddonBase_Create(false, false, 0, &version, nullptr, nullptr, nullptr, nullptr, &Finished, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(g_addon, nullptr);
    AddonBase_RegisterElementHandler(g_addon, &ListWaitingForTheMainThread, nullptr, &WallGetter, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &TakeToATask);
    AddonBase_InitAddon(g_addon, nullptr, "archicad", nullptr, "http://127.0.0.1:1/", false);
    AddonBase_InitServer(g_addon, 0, 0);
    m_token = KorvexTest::HandedObject<AddonCS>(g_addon).GenerateCEFAccessToken();
    const int port = HTTPServer_GetPort(g_addon);

    std::future<Exchange> asked = AskAddon(port, "element/wall");
    ASSERT_TRUE(turn.WaitArrived());
    // The main thread waits for the answer before it lets the task go on.
    const bool answered = asked.wait_for(Patience) == std::future_status::ready;
    turn.Release();
    EXPECT_TRUE(answered) << "the answer waited for the host's task";
    const Exchange answer = asked.get();
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK") << answer.output;
    EXPECT_EQ(answer.body, "taken") << answer.output;
    g_task.join();
    EXPECT_TRUE(g_hadTurn);
    // The task's answer, made after the request's end, reached nobody and failed nothing.
    EXPECT_EQ(TakeReports(), std::vector<std::string>());
    ElementHandler_DefaultRequestHandle(g_lentHandler, g_lentRequest);
    EXPECT_EQ(TakeReports(),
              std::vector<std::string>{"The element handler this handle names was lent to a request that has ended"});
    EXPECT_EQ(HTTPRequest_GetURI(g_lentRequest), nullptr);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"The request this handle names has ended"});
    AddonBase_Delete(g_addon);
    EXPECT_TRUE(Gone(port));
    g_turn = nullptr;
}

// The host's main loop: what the host's other threads hand to its main thread (Control.Invoke)
// runs in its pump; here only once the server's stop has returned, so that the stop comes
// while the run waits.
std::mutex g_invokedLock;
std::vector<std::function<void()>> g_invoked;
std::atomic<bool> g_stopReturned{false};
std::future<void> g_stop;

bool PumpHostWork()
{
    if (!g_stopReturned)
        return true;
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(g_invokedLock);
        work.swap(g_invoked);
    }
    for (const std::function<void()>& item : work)
        item();
    return true;
}

// The host's deletion of walls, in the run of the operation on another thread: it runs on the
// host's main thread (handed there, waited for). The server stops meanwhile, from a third
// thread.
void RemoveOnTheMainThread(int32_t /*type*/, StringVector* /*ids*/)
{
    g_turn->Arrive();
    {
        std::lock_guard<std::mutex> lock(g_invokedLock);
        g_invoked.push_back([] { g_turn->Release(); });
    }
    g_stop = std::async(std::launch::async,
                        []
                        {
                            HTTPServer_StopServer(g_addon);
                            g_stopReturned = true;
                        });
    g_hadTurn = g_turn->WaitReleased();
}

// The host's undo system takes the operation and runs it on a thread of its own.
UndoableOperation* g_handedOperation = nullptr;
bool RunOnAnotherThread(UndoableOperation* operation)
{
    g_handedOperation = operation;
    g_task = std::thread([operation] { UndoableOperation_PeformAndDelete(operation); });
    return true;
}

// The add-on's main thread waits for the operation it handed to the host while the host runs it
// on another thread, which waits for the main thread; the server stops meanwhile, which ends
// the main thread's wait for the host: the main thread still serves what the run waits for,
// the run ends, and so does the main thread's wait.
TEST_F(FlatDisposalTest, AnOperationsRunThatWaitsForTheMainThreadEndsAfterTheWaitForItIsWithdrawn)
{
    const HangGuard guard("an operation's run waiting for the main thread");
    HostTurn turn;
    g_turn = &turn;
    g_hadTurn = false;
    g_stopReturned = false;
    const KXVersion version(1, 2, 3, "01.02.2026");
    g_addon = AddonBase_Create(true, false, 0, &version, nullptr, nullptr, nullptr, nullptr, &Finished, nullptr,
                               nullptr, nullptr, nullptr, &PumpHostWork, &RunOnAnotherThread);
    ASSERT_NE(g_addon, nullptr);
    AddonBase_RegisterElementHandler(g_addon, nullptr, &RemoveOnTheMainThread, &WallGetter, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
    AddonBase_InitAddon(g_addon, nullptr, "archicad", nullptr, "http://127.0.0.1:1/", false);
    AddonBase_InitServer(g_addon, 0, 0);
    m_token = KorvexTest::HandedObject<AddonCS>(g_addon).GenerateCEFAccessToken();
    const int port = HTTPServer_GetPort(g_addon);

    std::future<Exchange> asked = AskAddon(port, "element/wall", {"--data-binary", R"({"delete_elements":["w1"]})"});
    // The host's main loop, until the request was answered and the run is over.
    while (asked.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready || !g_stopReturned)
        AddonBase_DispatchMessages(g_addon, 20);
    const Exchange answer = asked.get();
    EXPECT_EQ(answer.exitCode, 0) << answer.output;
    g_stop.get();
    g_task.join();
    EXPECT_TRUE(g_hadTurn) << "the main thread never ran what the run waited for";
    // Run once: its handle names nothing afterwards.
    TakeReports();
    UndoableOperation_PeformAndDelete(g_handedOperation);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"The operation this handle names was performed"});
    CompletableBase::SetMessagePump(nullptr);
    AddonBase_Delete(g_addon);
    EXPECT_TRUE(Gone(port));
    g_turn = nullptr;
}
} // namespace
