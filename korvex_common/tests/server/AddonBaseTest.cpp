// The add-on object: access tokens on the real server, the main-thread queue pumped by
// the test thread as a host's main loop does, the foreground hook, messages to the user,
// identification, log archiving and shutdown.
#include "Addon/AddonBase.h"
#include "Addon/UndoableOperation.h"
#include "CUtils.h"
#include "DLLExport/AddonExports.h"
#include "DLLExport/ExportGuard.h"
#include "Exceptions.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPRoute.h"
#include "Network/SocketFactory.h"
#include "Network/URI.h"
#include "Signing/JavaSignerHelper.h"
#include "Signing/SignerTaskFolder.h"
#include "json/JsonUtils.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"

#include "JsonTestSupport.h"
#include "LoggerTestAccess.h"
#include "HandedObjects.h"
#include "Patience.h"
#include "ServerTestSupport.h"
#include "AddonTestFixture.h"
#include "TestAddon.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <json/value.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using KorvexTest::TestAddon;
using ServerTest::AddonTest;
using KorvexTest::W;
using ServerTest::Curl;

// A custom queue code of the tests.
constexpr auto TestCode = static_cast<AddonBase::UserMessage>(40);

// Answers 200 "pong" and notes the thread it ran on.
class ThreadNotingHandler : public MHTTPRequestHandler
{
public:
    enum Mode
    {
        Answer,
        ThrowBoom,     // throws KXException("boom")
        ReenterQueue,  // asks to be run on the main thread again, without force
        ReenterForced, // the same with force, then answers
    };

    explicit ThreadNotingHandler(Mode mode = Answer, AddonBase* addon = nullptr) : m_mode(mode), m_addon(addon) {}

    void HandleRequest(HTTPRequest& request) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.push_back(CUtils::GetCurrentThreadId());
        }
        switch (m_mode)
        {
        case ThrowBoom:
            throw KXException("boom");
        case ReenterQueue:
            m_addon->HandleRequestInMainThread(*this, request, false);
            break;
        case ReenterForced:
            if (!m_addon->HandleRequestInMainThread(*this, request, true))
                request.RespondHttp("pong", 200, "text/plain", "");
            break;
        case Answer:
            request.RespondHttp("pong", 200, "text/plain", "");
            break;
        }
    }

    std::vector<uint64_t> Threads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    const Mode m_mode;
    AddonBase* const m_addon;
    std::mutex m_mutex;
    std::vector<uint64_t> m_threads;
};

// An operation that notes where it ran and when it is deleted.
class NotingOperation : public UndoableOperation
{
public:
    NotingOperation(std::atomic<uint64_t>& performedOn, std::atomic<bool>& deleted)
        : m_performedOn(performedOn), m_deleted(deleted)
    {
    }
    ~NotingOperation() override { m_deleted = true; }
    void Perform() override { m_performedOn = CUtils::GetCurrentThreadId(); }
    std::wstring GetName() override { return L"Noting"; }

private:
    std::atomic<uint64_t>& m_performedOn;
    std::atomic<bool>& m_deleted;
};

int ThreadCount()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (const dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

std::vector<std::wstring> ShownTexts()
{
    std::vector<std::wstring> texts;
    for (const UserInterface::Request& request : UserInterface::GetShownRequests())
        texts.push_back(request.text);
    return texts;
}

// ---- Access tokens ------------------------------------------------------------------------

TEST_F(AddonTest, TokensAdmitAndRefuseByHeaderPathPeerAndTestMode)
{
    ThreadNotingHandler echo;
    auto addon = MakeAddon(false);
    addon->RegisterRequestHandler(echo, L"echo");
    const std::string base = Serve(*addon);
    const std::string first = addon->GenerateCEFAccessToken();
    const std::string browser = addon->GenerateCEFAccessToken();
    EXPECT_EQ(browser.size(), 48u);
    EXPECT_NE(browser, first);
    EXPECT_EQ(browser.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);

    struct Case
    {
        const char* name;
        bool testMode;
        std::string token; // "-" for no header
        std::string path;
        const char* peer;
        int status;
    };
    const Case cases[] = {
        {"browser token on a route", false, browser, "echo", "127.0.0.1", 200},
        {"browser token from another peer", false, browser, "echo", "127.0.0.2", 200},
        {"browser token on cef (admitted, then 404)", false, browser, "cef", "127.0.0.2", 404},
        {"browser token on cef/", false, browser, "cef/", "127.0.0.1", 404},
        {"browser token on the index", false, browser, "", "127.0.0.1", 200},
        {"replaced browser token", false, first, "echo", "127.0.0.1", 403},
        {"replaced browser token again", false, first, "echo", "127.0.0.2", 403},
        {"no header", false, "-", "echo", "127.0.0.1", 403},
        {"unknown token", false, "guess", "echo", "127.0.0.1", 403},
        {"unknown token from another peer", false, "guess", "echo", "127.0.0.2", 403},
        {"unknown token once more", false, "guess", "echo", "127.0.0.1", 403},
        {"no header in test mode", true, "-", "echo", "127.0.0.1", 200},
        {"no header in test mode on cef", true, "-", "cef", "127.0.0.1", 403},
        {"no header in test mode on cef/", true, "-", "cef/", "127.0.0.1", 403},
        {"no header in test mode on CEF", true, "-", "CEF", "127.0.0.1", 404},
        {"a token refused before, in test mode", true, "guess", "echo", "127.0.0.2", 200},
        {"a token refused before, in test mode on cef", true, "guess", "cef", "127.0.0.1", 403},
        {"new token in test mode", true, "tested", "echo", "127.0.0.1", 200},
        {"new token in test mode on cef", true, "tested2", "cef", "127.0.0.1", 403},
        {"token admitted elsewhere, on cef", true, "tested", "cef", "127.0.0.1", 403},
        {"test-mode token after test mode", false, "tested", "echo", "127.0.0.1", 403},
        {"no header after test mode", false, "-", "echo", "127.0.0.1", 403},
        {"browser token after test mode", false, browser, "cef", "127.0.0.1", 404},
        {"browser token with its last character changed", false,
         browser.substr(0, 47) + (browser[47] == 'a' ? 'b' : 'a'), "echo", "127.0.0.1", 403},
        {"browser token with a character more", false, browser + "a", "echo", "127.0.0.1", 403},
        {"browser token cut short", false, browser.substr(0, 47), "echo", "127.0.0.1", 403},
        {"a token longer than the add-on's own, in test mode", true, std::string(49, 'x'), "echo", "127.0.0.1",
         403},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        addon->SetTestMode(c.testMode);
        std::vector<std::string> arguments = {"-i", "--interface", c.peer, base + c.path};
        if (c.token != "-")
            arguments.insert(arguments.begin(), {"-H", std::string(AddonBase::AccessTokenHeader) + ": " + c.token});
        const ServerTest::CurlResult answer = Curl(arguments);
        EXPECT_EQ(answer.status, c.status) << answer.output;
        if (c.status == 403)
        {
            EXPECT_EQ(answer.output.rfind("HTTP/1.1 403 Access forbidden\r\n", 0), 0u) << answer.output;
            EXPECT_EQ(answer.output.substr(answer.output.find("\r\n\r\n") + 4), "") << answer.output;
        }
    }
}

// Port of a base address "http://127.0.0.1:PORT/".
int PortOf(const std::string& base)
{
    return std::atoi(base.c_str() + base.rfind(':') + 1);
}

TEST_F(AddonTest, RefusedTokensCostBoundedMemoryAndTheirTargetsAreNotDecoded)
{
    auto addon = MakeAddon(false);
    const int port = PortOf(Serve(*addon));
    // Warm up the server's workers and buffers first.
    ServerTest::RawExchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const int count = 1100;
    std::string requests;
    for (int i = 0; i < count; ++i)
    {
        // Each one different, each near the head's size limit.
        std::string token = std::to_string(i) + "-";
        token.resize(60000, 'k');
        requests += "GET /ping HTTP/1.1\r\nHost: x\r\n" + std::string(AddonBase::AccessTokenHeader) + ": " +
                    token + (i + 1 == count ? "\r\nConnection: close" : "") + "\r\n\r\n";
    }
    const long before = KorvexTest::HeldMemoryKiB();
    const ServerTest::RawAnswer answer = ServerTest::RawExchange(port, requests);
    EXPECT_TRUE(answer.closed);
    size_t refused = 0;
    for (size_t at = answer.bytes.find("403 Access forbidden"); at != std::string::npos;
         at = answer.bytes.find("403 Access forbidden", at + 1))
        ++refused;
    EXPECT_EQ(refused, static_cast<size_t>(count));
    EXPECT_LE(KorvexTest::HeldMemoryKiB() - before, 4 * 1024);

    // Targets that are no UTF-8, without a token: refused before they are decoded, so the
    // working folder gets no conversion log.
    const std::filesystem::path previous = std::filesystem::current_path();
    const std::string folder = m_dir.File("work");
    std::filesystem::create_directory(folder);
    std::filesystem::current_path(folder);
    std::string unreadable;
    for (int i = 0; i < 200; ++i)
        unreadable += std::string("GET /%ff%fe HTTP/1.1\r\nHost: x\r\n") + (i == 199 ? "Connection: close\r\n" : "") +
                      "\r\n";
    const std::string refusedTargets = ServerTest::RawExchange(port, unreadable).bytes;
    std::filesystem::current_path(previous);
    EXPECT_EQ(refusedTargets.rfind("HTTP/1.1 403 Access forbidden\r\n", 0), 0u) << refusedTargets.substr(0, 200);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Requests without the token that announce a body and withhold it are answered from their
// heads and closed, nothing of their bodies read: more of them than there are workers hold
// none, and a page's request is served while they stay open. A pre-flight (OPTIONS) passes
// without the token, but it has no body either: its announced one is never waited for.
TEST_F(AddonTest, TokenlessRequestsWithWithheldBodiesHoldNoWorker)
{
    ThreadNotingHandler ping;
    auto addon = MakeAddon(false);
    addon->RegisterRequestHandler(ping, L"ping");
    const int port = PortOf(Serve(*addon));
    const std::string header = std::string(AddonBase::AccessTokenHeader) + ": " + addon->GenerateCEFAccessToken();
    const int count = 200;
    for (const auto& row : {std::make_pair("POST", "403 Access forbidden"), std::make_pair("OPTIONS", "200 OK")})
    {
        SCOPED_TRACE(row.first);
        ServerTest::Peer clients(
            ServerTest::ClientsCommand({"withheld", std::to_string(port), std::to_string(count), header, row.first}),
            m_dir.File(std::string("withheld-") + row.first + ".log"));
        EXPECT_EQ(clients.Wait(), 0) << clients.Output();
        EXPECT_EQ(clients.Output(), std::string("HTTP/1.1 ") + row.second + ": " + std::to_string(count) + ", " +
                                        std::to_string(count) + " closed\nping HTTP/1.1 200 OK\n");
    }
    EXPECT_EQ(ping.Threads().size(), 2u) << "only the pings reached the route";
}

TEST_F(AddonTest, PreflightWithoutTokenGetsTheCorsAnswer)
{
    ThreadNotingHandler echo;
    auto addon = MakeAddon(false);
    addon->RegisterRequestHandler(echo, L"echo");
    const std::string base = Serve(*addon);
    const ServerTest::CurlResult answer =
        Curl({"-i", "-X", "OPTIONS", "-H", "Access-Control-Request-Headers: x-korvex-access-token", base + "echo"});
    EXPECT_EQ(answer.status, 200) << answer.output;
    for (const char* header :
         {"Access-Control-Allow-Origin: *\r\n", "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n",
          "Access-Control-Allow-Headers: x-korvex-access-token\r\n", "Access-Control-Max-Age: 86400\r\n"})
        EXPECT_NE(answer.output.find(header), std::string::npos) << header << answer.output;
    EXPECT_TRUE(echo.Threads().empty());
}

// ---- Main-thread queue ------------------------------------------------------------------

TEST_F(AddonTest, FlaggedRoutesRunOnTheMainThreadOnlyWhenTheAddonAsksForIt)
{
    for (const bool onMainThread : {true, false})
    {
        SCOPED_TRACE(onMainThread);
        ThreadNotingHandler handler;
        auto addon = MakeAddon(onMainThread);
        addon->RegisterRequestHandler(handler, L"host", HTTPRoute::FlagFilter);
        const std::string base = Serve(*addon);
        const std::string token = addon->GenerateCEFAccessToken();
        const std::string header = std::string(AddonBase::AccessTokenHeader) + ": " + token;

        // Two workers at once: each waits for its own record.
        auto second = std::async(std::launch::async, [&] { return Curl({"-H", header, base + "host"}); });
        const ServerTest::CurlResult first = CurlPumping(*addon, {"-H", header, base + "host"});
        ASSERT_TRUE(PumpUntil(*addon, [&]
                              { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(first.status, 200) << first.output;
        EXPECT_EQ(second.get().status, 200);
        const std::vector<uint64_t> threads = handler.Threads();
        ASSERT_EQ(threads.size(), 2u);
        for (const uint64_t thread : threads)
            EXPECT_EQ(thread == CUtils::GetCurrentThreadId(), onMainThread);
    }
}

// Answers, having removed its own routes: run on the main thread for a worker.
class SelfRemovingHandler : public MHTTPRequestHandler
{
public:
    explicit SelfRemovingHandler(AddonBase& addon) : m_addon(addon) {}
    void HandleRequest(HTTPRequest& request) override
    {
        m_addon.UnregisterRequestHandler(this, L"");
        request.RespondHttp("gone", 200, "text/plain", "");
    }

private:
    AddonBase& m_addon;
};

// A handler whose calls run a script of the test's.
class ScriptedHandler : public MHTTPRequestHandler
{
public:
    explicit ScriptedHandler(std::function<void(HTTPRequest&)> script) : m_script(std::move(script)) {}
    void HandleRequest(HTTPRequest& request) override { m_script(request); }

private:
    const std::function<void(HTTPRequest&)> m_script;
};

// Answers 200 with its name.
std::unique_ptr<ScriptedHandler> Answering(const std::string& name)
{
    return std::make_unique<ScriptedHandler>([name](HTTPRequest& request)
                                             { request.RespondHttp(name, 200, "text/plain", ""); });
}

// An operation that runs a script of the test's.
class ScriptedOperation : public UndoableOperation
{
public:
    explicit ScriptedOperation(std::function<void()> script) : m_script(std::move(script)) {}
    void Perform() override { m_script(); }
    std::wstring GetName() override { return L"Scripted"; }

private:
    const std::function<void()> m_script;
};

// Waits until the add-on's queue holds this many records, without running them (the bound
// only keeps a broken build from hanging).
bool QueueHolds(const AddonBase& addon, size_t records)
{
    for (int i = 0; i < 60000; ++i)
    {
        if (addon.GetMainThreadTiming().queuedRecords >= records)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A swap is no stop: requests waiting in the main thread's queue for a handler the host
// replaces are served by the route's handler of the moment they run (the host may delete the
// old one at once), those of a handler it removes by that handler, which the host keeps until
// WaitForHandlerCalls says its calls are over. That wait, on the main thread, runs the queue
// meanwhile. A handler the main thread runs for a worker may remove itself.
TEST_F(AddonTest, RequestsWaitingForTheMainThreadAreServedAcrossASwapOrARemoval)
{
    auto addon = MakeAddon(true);
    auto replaced = Answering("replaced");
    auto replacement = Answering("replacement");
    auto removed = Answering("removed");
    SelfRemovingHandler leaving(*addon);
    addon->RegisterRequestHandler(*replaced, L"swap/(id)", HTTPRoute::FlagFilter);
    addon->RegisterRequestHandler(*removed, L"gone", HTTPRoute::FlagFilter);
    addon->RegisterRequestHandler(leaving, L"leaving", HTTPRoute::FlagFilter);
    const std::string base = Serve(*addon);
    const std::string header = std::string(AddonBase::AccessTokenHeader) + ": " + addon->GenerateCEFAccessToken();

    auto swapped = std::async(std::launch::async, [&] { return Curl({"-H", header, base + "swap/7"}); });
    auto gone = std::async(std::launch::async, [&] { return Curl({"-H", header, base + "gone"}); });
    ASSERT_TRUE(QueueHolds(*addon, 2));
    addon->RegisterRequestHandler(*replacement, L"swap/(id)", HTTPRoute::FlagFilter);
    addon->UnregisterRequestHandler(replaced.get(), L"");
    replaced.reset();
    addon->UnregisterRequestHandler(removed.get(), L"");
    addon->WaitForHandlerCalls(*removed);
    removed.reset();
    ASSERT_TRUE(PumpUntil(*addon, [&] { return swapped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const ServerTest::CurlResult swapAnswer = swapped.get();
    EXPECT_EQ(swapAnswer.status, 200);
    EXPECT_EQ(swapAnswer.output, "replacement");
    ASSERT_EQ(gone.wait_for(KorvexTest::Patient(std::chrono::seconds(60))), std::future_status::ready);
    const ServerTest::CurlResult goneAnswer = gone.get();
    EXPECT_EQ(goneAnswer.status, 200);
    EXPECT_EQ(goneAnswer.output, "removed");
    EXPECT_EQ(CurlPumping(*addon, {"-H", header, base + "swap/8"}).output, "replacement");
    EXPECT_EQ(CurlPumping(*addon, {"-H", header, base + "gone"}).status, 404);

    EXPECT_EQ(CurlPumping(*addon, {"-H", header, base + "leaving"}).status, 200);
    EXPECT_EQ(CurlPumping(*addon, {"-H", header, base + "leaving"}).status, 404);
    // Its end waits for the calls still returning before the handlers go.
    addon.reset();
}

// The host's main thread swaps a handler whose call, on a worker, waits for the main thread
// (each way a call does): the removal returns at once, the host's wait for the old handler's
// calls runs the queue meanwhile and ends, the old handler answers its request and may go then,
// and the next request reaches the new one.
TEST_F(AddonTest, TheMainThreadSwapsAHandlerWhoseCallWaitsForIt)
{
    struct Way
    {
        const char* name;
        std::function<void(TestAddon&, std::atomic<bool>& ran)> wait;
    };
    const Way ways[] = {
        {"ExecuteUndoableOperation", [](TestAddon& addon, std::atomic<bool>& ran)
         { addon.ExecuteUndoableOperation(new ScriptedOperation([&ran] { ran = true; })); }},
        {"SendMainThreadMessage", [](TestAddon& addon, std::atomic<bool>& ran)
         { EXPECT_EQ(addon.SendMainThreadMessage(TestCode, 0, &ran, false), 0); }},
        {"ProcessFilesOfDirectory", [](TestAddon& addon, std::atomic<bool>& ran)
         {
             std::wstring text;
             EXPECT_TRUE(addon.ProcessFilesOfDirectory(L"folder", text, nullptr));
             EXPECT_TRUE(ran);
         }},
    };
    for (const Way& way : ways)
    {
        SCOPED_TRACE(way.name);
        auto addon = MakeAddon(true, "b1", true);
        std::atomic<bool> ran{false};
        addon->customMessage = [](AddonBase::UserMessage, int, void* data)
        {
            *static_cast<std::atomic<bool>*>(data) = true;
            return 0;
        };
        addon->processFiles = [&ran](const std::wstring&, std::wstring&, MKXProgressListener*)
        {
            ran = true;
            return true;
        };
        auto working = std::make_unique<ScriptedHandler>(
            [&](HTTPRequest& request)
            {
                way.wait(*addon, ran);
                request.RespondHttp("old", 200, "text/plain", "");
            });
        auto fresh = Answering("new");
        addon->RegisterRequestHandler(*working, L"work");
        const std::string base = Serve(*addon);
        const std::string header =
            std::string(AddonBase::AccessTokenHeader) + ": " + addon->GenerateCEFAccessToken();

        auto answer = std::async(std::launch::async, [&] { return Curl({"-H", header, base + "work"}); });
        ASSERT_TRUE(QueueHolds(*addon, 1));
        addon->RegisterRequestHandler(*fresh, L"work");
        addon->UnregisterRequestHandler(working.get(), L"");
        EXPECT_FALSE(ran) << "the removal ran the queue";
        addon->WaitForHandlerCalls(*working);
        EXPECT_TRUE(ran);
        working.reset();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const ServerTest::CurlResult old = answer.get();
        EXPECT_EQ(old.status, 200);
        EXPECT_EQ(old.output, "old");
        EXPECT_EQ(Curl({"-H", header, base + "work"}).output, "new");
        addon.reset();
    }
}

// On the main thread, a wait for a handler's calls is refused where a call it waited for may
// wait for it: inside a request the main thread runs for a worker, and inside a record that a
// worker's call waits for. A record sent from outside every call may wait.
TEST_F(AddonTest, TheMainThreadWaitsForHandlerCallsOnlyWhereNoneWaitsForIt)
{
    auto addon = MakeAddon(true);
    auto idle = Answering("idle");
    addon->RegisterRequestHandler(*idle, L"idle");
    // What the wait did, as the answer's text.
    const auto waitFor = [&](const MHTTPRequestHandler& handler)
    {
        try
        {
            addon->WaitForHandlerCalls(handler);
            return std::string("waited");
        }
        catch (const KXException& e)
        {
            return std::string(e.what());
        }
    };
    ScriptedHandler onMain([&](HTTPRequest& request)
                           { request.RespondHttp(waitFor(*idle), 200, "text/plain", ""); });
    addon->RegisterRequestHandler(onMain, L"main", HTTPRoute::FlagFilter);
    ScriptedHandler sending(
        [&](HTTPRequest& request)
        {
            std::string outcome;
            addon->ExecuteUndoableOperation(new ScriptedOperation([&] { outcome = waitFor(sending); }));
            request.RespondHttp(outcome, 200, "text/plain", "");
        });
    addon->RegisterRequestHandler(sending, L"send");
    const std::string base = Serve(*addon);
    const std::string header = std::string(AddonBase::AccessTokenHeader) + ": " + addon->GenerateCEFAccessToken();

    const std::string refused = "cannot be waited for inside a call of the same server";
    for (const char* path : {"main", "send"})
    {
        SCOPED_TRACE(path);
        const ServerTest::CurlResult answer = CurlPumping(*addon, {"-H", header, base + path});
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.output.find(refused), std::string::npos) << answer.output;
    }
    std::string outcome;
    auto sender = std::async(std::launch::async,
                             [&]
                             {
                                 addon->ExecuteUndoableOperation(
                                     new ScriptedOperation([&] { outcome = waitFor(sending); }));
                             });
    ASSERT_TRUE(PumpUntil(*addon, [&] { return sender.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(outcome, "waited");
    addon.reset();
}

// A route the host registers while the server starts serves at once: the host's own check
// of it from InitAdditionalHandlers is answered.
TEST_F(AddonTest, ARouteRegisteredDuringTheStartAnswersTheHostsSelfCheck)
{
    auto addon = MakeAddon(true);
    ServerTest::CurlResult check;
    addon->additionalHandlers = [&](std::vector<MHTTPRequestHandler*>& handlers)
    {
        handlers.push_back(Answering("ready").release());
        addon->RegisterRequestHandler(*handlers.back(), L"selfcheck");
        const std::string header =
            std::string(AddonBase::AccessTokenHeader) + ": " + addon->GenerateCEFAccessToken();
        check = Curl({"-H", header, "http://127.0.0.1:" + std::to_string(addon->GetPorts().at(0)) + "/selfcheck"});
    };
    Serve(*addon);
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.output, "ready");
}

TEST_F(AddonTest, RecordsRunInQueueOrderOnTheMainThreadAndSendersGetTheirResults)
{
    auto addon = MakeAddon();
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<uint64_t> threads;
    addon->customMessage = [&](AddonBase::UserMessage, int value, void*)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(value);
        threads.push_back(CUtils::GetCurrentThreadId());
        return value >= 100 ? 0 : value;
    };
    // Notifications queued first, then two senders at once.
    addon->PostUserMessage(TestCode, 1, nullptr);
    addon->PostUserMessage(TestCode, 2, nullptr);
    auto send = [&](int value) { return addon->SendMainThreadMessage(TestCode, value, nullptr, false); };
    auto a = std::async(std::launch::async, send, 100);
    auto b = std::async(std::launch::async, send, 101);
    ASSERT_TRUE(PumpUntil(*addon,
                          [&]
                          {
                              return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                                     b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                          }));
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0], 1);
    EXPECT_EQ(ran[1], 2);
    for (const uint64_t thread : threads)
        EXPECT_EQ(thread, CUtils::GetCurrentThreadId());

    // A code nobody handles.
    addon->customMessage = nullptr;
    auto unhandled = std::async(std::launch::async, send, 7);
    ASSERT_TRUE(PumpUntil(*addon, [&]
                          { return unhandled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(unhandled.get(), AddonBase::ResultUnhandled);
    EXPECT_FALSE(addon->HandleMessageQueue()) << "the queue is empty";
}

TEST_F(AddonTest, ThrowingRecordsGiveMinusTenAndAnAlert)
{
    auto addon = MakeAddon();
    struct Case
    {
        std::function<void()> fail;
        std::wstring alert;
    };
    const Case cases[] = {
        {[] { throw KXException("boom"); }, L"Error in HandleMessageQueue - request 40 exc:Exception: boom (0))\n"},
        {[] { throw std::runtime_error("bad"); }, L"Error in HandleMessageQueue - exc: bad"},
        {[] { throw 5; }, L"Error in HandleMessageQueue - exc (...) "},
    };
    for (const Case& c : cases)
    {
        UserInterface::Reset();
        addon->customMessage = [&](AddonBase::UserMessage, int, void*) -> int
        {
            c.fail();
            return 0;
        };
        auto sent = std::async(std::launch::async,
                               [&] { return addon->SendMainThreadMessage(TestCode, 0, nullptr, false); });
        ASSERT_TRUE(
            PumpUntil(*addon, [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(sent.get(), AddonBase::ResultFailed);
        const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.alert);
        EXPECT_EQ(shown[0].kind, UserInterface::Kind::MessageBox);
    }
}

TEST_F(AddonTest, RequestsThrowingOrReenteringTheQueueOnTheMainThread)
{
    auto addon = MakeAddon();
    ThreadNotingHandler boom(ThreadNotingHandler::ThrowBoom);
    ThreadNotingHandler reenter(ThreadNotingHandler::ReenterQueue, addon.get());
    ThreadNotingHandler forced(ThreadNotingHandler::ReenterForced, addon.get());
    addon->RegisterRequestHandler(boom, L"boom", HTTPRoute::FlagFilter);
    addon->RegisterRequestHandler(reenter, L"reenter", HTTPRoute::FlagFilter);
    addon->RegisterRequestHandler(forced, L"forced", HTTPRoute::FlagFilter);
    const std::string base = Serve(*addon);
    const std::string header = std::string(AddonBase::AccessTokenHeader) + ": " + addon->GenerateCEFAccessToken();

    // The unanswered request gets the server's 500.
    EXPECT_EQ(CurlPumping(*addon, {"-H", header, base + "boom"}).status, 500);
    EXPECT_EQ(CurlPumping(*addon, {"-H", header, base + "reenter"}).status, 500);
    EXPECT_EQ(CurlPumping(*addon, {"-H", header, base + "forced"}).status, 200);
    EXPECT_EQ(ShownTexts(),
              (std::vector<std::wstring>{
                  L"Error in HandleMessageQueue - request 12 exc:Exception: boom (0))\n",
                  L"Error in HandleMessageQueue - request 12 exc:Exception: Already in main thread. This should not "
                  L"be called from main thread, otherwise there will be an infinite loop (0))\n"}));
    EXPECT_EQ(forced.Threads(), std::vector<uint64_t>{CUtils::GetCurrentThreadId()});
}

// Answers, on the main thread, the names of the steps it ran: its first step leaves the
// second for later, the second the third; the step named in failAt throws instead.
class SteppingHandler : public MHTTPRequestHandler
{
public:
    SteppingHandler(TestAddon& addon, std::vector<std::string>& order) : m_addon(addon), m_order(order) {}

    std::string failAt;

    void HandleRequest(HTTPRequest& request) override
    {
        m_ran.clear();
        request.RespondJson(std::make_unique<RanAnswer>(m_ran), 200, "");
        Run(request, "first");
        // Runs between the first step and the second.
        m_addon.PostUserMessage(TestCode, 0, nullptr);
        request.SetMainThreadStep(
            [this, &request]
            {
                Run(request, "second");
                request.SetMainThreadStep([this, &request] { Run(request, "third"); });
            });
    }

private:
    class RanAnswer : public HTTPRequest::JsonAnswer
    {
    public:
        explicit RanAnswer(const std::vector<std::string>& ran) : m_ran(ran) {}
        void Write(std::string& body, int& /*code*/) override
        {
            Json::Value names(Json::arrayValue);
            for (const std::string& name : m_ran)
                names.append(name);
            JsonUtils::WriteCompact(names, body);
        }

    private:
        const std::vector<std::string>& m_ran;
    };

    void Run(HTTPRequest& request, const std::string& name)
    {
        ASSERT_TRUE(request.IsAnswerDeferred()) << name;
        if (name == failAt)
            throw KXException("step failed");
        m_ran.push_back(name);
        m_order.push_back(name);
    }

    TestAddon& m_addon;
    std::vector<std::string>& m_order;
    std::vector<std::string> m_ran;
};

TEST_F(AddonTest, StepsLeftForLaterLetQueuedRecordsRunBetweenThemAndAFailedStepLeavesNoHalfAnswer)
{
    auto addon = MakeAddon();
    std::vector<std::string> order; // main thread only
    addon->customMessage = [&](AddonBase::UserMessage, int, void*)
    {
        order.push_back("queued meanwhile");
        return 0;
    };
    SteppingHandler handler(*addon, order);
    addon->RegisterRequestHandler(handler, L"steps", HTTPRoute::FlagFilter);
    const std::string base = Serve(*addon);
    const std::string header = std::string(AddonBase::AccessTokenHeader) + ": " + addon->GenerateCEFAccessToken();

    struct Case
    {
        const char* failAt;
        int status;
        const char* body;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"", 200, R"(["first","second","third"])", {"first", "queued meanwhile", "second", "third"}},
        // The half-made answer is dropped: the server answers the request itself.
        {"second", 500, "", {"first", "queued meanwhile"}},
        {"third", 500, "", {"first", "queued meanwhile", "second"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failAt);
        handler.failAt = c.failAt;
        order.clear();
        const ServerTest::HttpAnswer answer =
            ServerTest::ParseHttpAnswer(CurlPumping(*addon, {"-i", "-H", header, base + "steps"}).output);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(order, c.order);
    }
    const AddonBase::MainThreadTiming timing = addon->GetMainThreadTiming();
    EXPECT_EQ(timing.requests, 3u);
    EXPECT_EQ(timing.steps, 3u + 2u + 3u);
}

// A list collected in steps: its first step names the list (parameter "name"), two more
// are left for later (none for the name "single"); the answer names the steps it ran. The
// first later step of any list to run queues a record meanwhile.
class ListInStepsHandler : public MHTTPRequestHandler
{
public:
    ListInStepsHandler(TestAddon& addon, std::vector<std::string>& order) : m_addon(addon), m_order(order) {}

    void HandleRequest(HTTPRequest& request) override
    {
        std::wstring name;
        request.GetURI().GetParameter(L"name", name);
        auto ran = std::make_shared<std::vector<std::string>>();
        request.RespondJson(std::make_unique<RanAnswer>(ran), 200, "");
        Run(*ran, name, "first");
        if (name == L"single")
            return;
        request.SetMainThreadStep(
            [this, &request, ran, name]
            {
                Run(*ran, name, "second");
                if (!m_queuedMeanwhile)
                    m_addon.PostUserMessage(TestCode, 2, nullptr);
                m_queuedMeanwhile = true;
                request.SetMainThreadStep([this, ran, name] { Run(*ran, name, "third"); });
            });
    }

private:
    class RanAnswer : public HTTPRequest::JsonAnswer
    {
    public:
        explicit RanAnswer(std::shared_ptr<std::vector<std::string>> ran) : m_ran(std::move(ran)) {}
        void Write(std::string& body, int& /*code*/) override
        {
            Json::Value names(Json::arrayValue);
            for (const std::string& name : *m_ran)
                names.append(name);
            JsonUtils::WriteCompact(names, body);
        }

    private:
        const std::shared_ptr<std::vector<std::string>> m_ran;
    };

    void Run(std::vector<std::string>& ran, const std::wstring& name, const std::string& step)
    {
        ran.push_back(step);
        m_order.push_back(CUtils::WstringToStringUTF8(name) + " " + step);
    }

    TestAddon& m_addon;
    std::vector<std::string>& m_order;
    bool m_queuedMeanwhile = false;
};

// Waits, pumping nothing, until the queue shows what is asked (bounded).
template <typename Done> bool WaitForQueue(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + KorvexTest::Patient(std::chrono::seconds(60));
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An add-on serving ListInStepsHandler on "list"; its main thread notes in order the
// records (custom messages) and the steps it runs.
class ListStepsTest : public AddonTest
{
protected:
    void ServeLists()
    {
        m_handler.reset();
        m_addon = MakeAddon();
        m_order.clear();
        m_addon->customMessage = [this](AddonBase::UserMessage, int value, void*)
        {
            m_order.push_back("record " + std::to_string(value));
            return 0;
        };
        m_handler = std::make_unique<ListInStepsHandler>(*m_addon, m_order);
        m_addon->RegisterRequestHandler(*m_handler, L"list", HTTPRoute::FlagFilter);
        m_base = Serve(*m_addon);
        m_header = std::string(AddonBase::AccessTokenHeader) + ": " + m_addon->GenerateCEFAccessToken();
    }

    // A read of the list of that name, on a thread of its own.
    std::future<ServerTest::CurlResult> Request(const char* name)
    {
        return std::async(std::launch::async,
                          [this, name] { return Curl({"-i", "-H", m_header, m_base + "list?name=" + name}); });
    }

    std::unique_ptr<TestAddon> m_addon;
    std::vector<std::string> m_order; // main thread only
    std::unique_ptr<ListInStepsHandler> m_handler;
    std::string m_base;
    std::string m_header;
};

TEST_F(ListStepsTest, WhileListsWaitInStepsNewRecordsRunFirstAndAStopEndsTheListsCleanly)
{
    for (const bool stop : {false, true})
    {
        SCOPED_TRACE(stop ? "stopped with steps waiting" : "run to the end");
        ServeLists();
        TestAddon* const addon = m_addon.get();
        std::vector<std::string>& order = m_order;
        auto a = Request("A");
        auto b = Request("B");

        // Both first steps, then both lists wait with their second steps, and a record
        // comes after them. The second first step is taken only once the first list's
        // step waits: the main thread then chooses with a step waiting, which fixes what
        // goes before the next step (the worker queues that step on its own time).
        ASSERT_TRUE(WaitForQueue([&] { return addon->GetMainThreadTiming().queuedRecords == 2; }));
        ASSERT_TRUE(addon->HandleMessageQueue());
        ASSERT_TRUE(WaitForQueue([&] { return addon->GetMainThreadTiming().queuedSteps == 1; }));
        ASSERT_TRUE(addon->HandleMessageQueue());
        ASSERT_TRUE(WaitForQueue([&] { return addon->GetMainThreadTiming().queuedSteps == 2; }));
        addon->PostUserMessage(TestCode, 1, nullptr);
        if (stop)
        {
            addon->StopConcurrentServices();
            for (auto* answer : {&a, &b})
            {
                // A half-made list is not sent: the page hears that the add-on stops.
                const ServerTest::HttpAnswer stopped = ServerTest::ParseHttpAnswer(answer->get().output);
                EXPECT_EQ(stopped.status, 503);
                EXPECT_EQ(stopped.reason, "The add-on is stopping");
            }
            EXPECT_FALSE(addon->HandleMessageQueue()) << "nothing left to run";
            EXPECT_EQ(order.size(), 2u);
            const AddonBase::MainThreadTiming timing = addon->GetMainThreadTiming();
            EXPECT_EQ(timing.queuedRecords + timing.queuedSteps, 0u);
            continue;
        }
        ASSERT_TRUE(PumpUntil(*addon,
                              [&]
                              {
                                  return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                                         b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                              }));
        for (auto* answer : {&a, &b})
        {
            const ServerTest::HttpAnswer parsed = ServerTest::ParseHttpAnswer(answer->get().output);
            EXPECT_EQ(parsed.status, 200);
            EXPECT_EQ(parsed.body, R"(["first","second","third"])");
        }
        ASSERT_EQ(order.size(), 8u);
        // The record queued after the main thread chose with a step waiting waits for
        // one step, no more: it runs, with the one queued while that step ran, before the
        // other list's waiting step.
        // (Which list was taken first is the workers' affair.)
        EXPECT_EQ(order[2].substr(1), " second");
        EXPECT_EQ(order[3], "record 1");
        EXPECT_EQ(order[4], "record 2");
        EXPECT_EQ(order[5].substr(1), " second");
        EXPECT_NE(order[2], order[5]);
        const AddonBase::MainThreadTiming timing = addon->GetMainThreadTiming();
        EXPECT_EQ(timing.requests, 2u);
        EXPECT_EQ(timing.steps, 6u);
        EXPECT_EQ(timing.stepWait.GetCount(), 4u);
        EXPECT_EQ(timing.stepHold.GetCount(), 4u);
        EXPECT_EQ(timing.recordWait.GetCount(), 4u);
        EXPECT_EQ(timing.recordHold.GetCount(), 4u);
        EXPECT_EQ(timing.roundTrip.GetCount(), 2u) << "the first steps of the two lists";
    }
}

TEST_F(ListStepsTest, FirstStepsOfAHandlerWhoseLastRequestLeftStepsWaitAsLaterSteps)
{
    ServeLists();
    TestAddon* const addon = m_addon.get();
    std::vector<std::string>& order = m_order;
    auto pumpUntilAnswered = [&](std::future<ServerTest::CurlResult>& answer)
    {
        EXPECT_TRUE(PumpUntil(*addon, [&]
                              { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return ServerTest::ParseHttpAnswer(answer.get().output);
    };

    struct Case
    {
        const char* before; // the request that ran to its end first
        const char* next;   // then this one, with a record queued behind its first step
        bool firstStepWaits;
        const char* body;
    };
    const Case cases[] = {
        // The handler's last request left steps: the next first step waits as a later step.
        {"A", "B", true, R"(["first","second","third"])"},
        // Its last request ran in one step: the next one is a record again.
        {"single", "C", false, R"(["first","second","third"])"},
        {"single", "single", false, R"(["first"])"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.before) + ", then " + c.next);
        auto before = Request(c.before);
        EXPECT_EQ(pumpUntilAnswered(before).status, 200);
        order.clear();
        auto next = Request(c.next);
        ASSERT_TRUE(WaitForQueue(
            [&]
            {
                const AddonBase::MainThreadTiming timing = addon->GetMainThreadTiming();
                return (c.firstStepWaits ? timing.queuedSteps : timing.queuedRecords) == 1;
            }));
        addon->PostUserMessage(TestCode, 1, nullptr);
        ASSERT_TRUE(addon->HandleMessageQueue());
        ASSERT_EQ(order.size(), 1u);
        EXPECT_EQ(order[0], c.firstStepWaits ? "record 1" : std::string(c.next) + " first");
        const ServerTest::HttpAnswer answer = pumpUntilAnswered(next);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST_F(AddonTest, StoppingReleasesWaitingSendersAndRefusesLaterOnes)
{
    auto addon = MakeAddon();
    std::atomic<int> ran{0};
    addon->customMessage = [&](AddonBase::UserMessage, int, void*)
    {
        ++ran;
        return 0;
    };
    std::promise<void> queued;
    auto waiting = std::async(std::launch::async,
                              [&]
                              {
                                  // Queued before the stop: nothing pumps meanwhile.
                                  return addon->SendMainThreadMessage(TestCode, 0, nullptr, false);
                              });
    // The sender's window message shows that its record is queued.
    pollfd entry = {addon->GetMessageWindowDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 60000), 1);
    addon->StopConcurrentServices();
    EXPECT_EQ(waiting.get(), AddonBase::ResultStopping);
    auto later =
        std::async(std::launch::async, [&] { return addon->SendMainThreadMessage(TestCode, 0, nullptr, false); });
    EXPECT_EQ(later.get(), AddonBase::ResultStopping);
    addon->DispatchWindowMessages();
    EXPECT_FALSE(addon->HandleMessageQueue());
    EXPECT_EQ(ran, 0);
}

// The add-on's start removes the task folders (with the task files and their secrets) of
// signer runs whose process is gone; its stop ends the signer runs in progress.
TEST_F(AddonTest, ItsStartRemovesDeadSignerTasksAndItsStopEndsRunningSigners)
{
    const std::string dead = KorvexTest::N(CUtils::GetTempPathKX()) + "Dead0001";
    std::filesystem::create_directories(dead);
    KorvexTest::WriteFileBytes(dead + "/sgncfg_abcdef.bin", "secret");
    KorvexTest::WriteFileBytes(dead + "/" + SignerTaskFolder::MarkName, "");
    auto addon = MakeAddon();
    EXPECT_FALSE(std::filesystem::exists(dead));

    const std::string mark = m_dir.File("signer started");
    auto run = std::async(std::launch::async, [&] {
        return JavaSignerHelper::ExecuteCommand(
            std::vector<std::string>{"/bin/sh", "-c", "touch \"$0\"; exec sleep 600", mark}, nullptr);
    });
    for (int i = 0; i < 3000 && !std::filesystem::exists(mark); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(mark));
    addon->StopConcurrentServices();
    ASSERT_EQ(std::future_status::ready, run.wait_for(KorvexTest::Patient(std::chrono::seconds(30))));
    EXPECT_EQ(SignerRunEnding::Stopped, run.get().ending);
}

TEST_F(AddonTest, UndoableOperationsRunAndAreDeletedOnTheMainThread)
{
    auto addon = MakeAddon();
    std::atomic<uint64_t> performedOn{0};
    std::atomic<bool> deleted{false};
    // From a worker, which waits until the main thread has run and deleted it.
    std::atomic<bool> returned{false};
    std::thread worker(
        [&]
        {
            addon->ExecuteUndoableOperation(new NotingOperation(performedOn, deleted));
            returned = true;
        });
    EXPECT_TRUE(PumpUntil(*addon, [&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(performedOn, CUtils::GetCurrentThreadId());

    // On the main thread it runs at once.
    deleted = false;
    performedOn = 0;
    addon->ExecuteUndoableOperation(new NotingOperation(performedOn, deleted));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(performedOn, CUtils::GetCurrentThreadId());

    // One still waiting when the add-on stops is deleted by its sender, unperformed.
    deleted = false;
    performedOn = 0;
    returned = false;
    std::thread late(
        [&]
        {
            addon->ExecuteUndoableOperation(new NotingOperation(performedOn, deleted));
            returned = true;
        });
    // Nobody pumps: the record stays queued (its window message waits) until the stop
    // drops it.
    pollfd waiting = {addon->GetMessageWindowDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 60000), 1);
    EXPECT_FALSE(returned);
    addon->StopConcurrentServices();
    late.join();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(performedOn, 0u);

    // After the stop nothing is queued: the operation is deleted at once, unperformed.
    deleted = false;
    std::thread([&] { addon->ExecuteUndoableOperation(new NotingOperation(performedOn, deleted)); }).join();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(performedOn, 0u);
}

TEST_F(AddonTest, ProgressWindowCommandsOfWorkersRunOnTheMainThread)
{
    auto addon = MakeAddon();
    CProgressWindowBase* window = addon->GetCurrentProgressWindow();
    ASSERT_NE(window, nullptr);
    std::thread([&] { window->Show(L"Export", 0); }).join();
    EXPECT_TRUE(UserInterface::GetProgressWindowReports().empty()) << "shown before the main thread ran it";
    auto shown = []
    {
        for (const UserInterface::ProgressWindowState& state : UserInterface::GetProgressWindowReports())
        {
            // Showing makes the window and takes input from the host window.
            if (state.exists && !state.parentEnabled)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(PumpUntil(*addon, shown));
}

TEST_F(AddonTest, ProcessCompletedRunsTheHostHookOnTheMainThread)
{
    auto addon = MakeAddon();
    auto done = std::async(std::launch::async, [&] { addon->ProcessCompleted(); });
    ASSERT_TRUE(PumpUntil(*addon, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(addon->processCompletedCalls, 1);
}

// ---- Foreground hook ----------------------------------------------------------------------

TEST_F(AddonTest, ForegroundChangesReachTheMainThroughTheWindow)
{
    auto addon = MakeAddon();
    void* dialog = WindowSystem::Create(0, nullptr, L"Host dialog", true);
    void* other = WindowSystem::Create(CUtils::GetCurrentProcessID() + 100000, nullptr, L"Other program", true);
    struct Step
    {
        void* window;
        bool focused;
    };
    const Step steps[] = {
        {dialog, false},       // the host's own dialog before the host had the foreground
        {other, false},        // another program while the host had no focus
        {m_mainWindow, true},  // the host's main window
        {dialog, true},        // the host's own dialog changes nothing
        {other, false},        // another program takes the focus away
        {m_mainWindow, true},  // and the host takes it back
    };
    for (const Step& step : steps)
    {
        const bool before = AddonBase::IsHostInForeground();
        // Raised on another thread, as the window system does.
        std::thread([&] { WindowSystem::SetForeground(step.window); }).join();
        EXPECT_EQ(AddonBase::IsHostInForeground(), before) << "changed before the main thread ran the event";
        ASSERT_GE(addon->DispatchWindowMessages(), 1);
        EXPECT_EQ(AddonBase::IsHostInForeground(), step.focused);
    }
    EXPECT_TRUE(addon->IsProjectFocused());
    WindowSystem::SetForeground(other);
    EXPECT_FALSE(addon->IsProjectFocused());
    addon->DispatchWindowMessages();
}

// ---- Messages to the user -----------------------------------------------------------------

TEST_F(AddonTest, AlertsWarningsAndApprovalsGoToTheUser)
{
    auto addon = MakeAddon();
    addon->ShowAlert(L"Saved.", L"Export");
    addon->ShowWarning(L"Disk nearly full.");
    UserInterface::ScriptAnswer({true, L""});
    EXPECT_TRUE(addon->ShowApproval(L"Replace?", L"Files"));
    EXPECT_FALSE(addon->ShowApproval(L"Replace all?", L"Files")) << "no answer is no";
    const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].kind, UserInterface::Kind::MessageBox);
    EXPECT_EQ(shown[0].title, L"Export");
    EXPECT_EQ(shown[0].text, L"Saved.");
    EXPECT_EQ(shown[0].icon, UserInterface::Icon::None);
    EXPECT_EQ(shown[1].kind, UserInterface::Kind::MessageBox);
    EXPECT_EQ(shown[1].text, L"Disk nearly full.");
    EXPECT_EQ(shown[1].icon, UserInterface::Icon::Warning);
    EXPECT_EQ(shown[2].kind, UserInterface::Kind::YesNoBox);
    EXPECT_EQ(shown[2].title, L"Files");
    EXPECT_EQ(shown[2].text, L"Replace?");
}

// ---- Identification and lifecycle ---------------------------------------------------------

TEST_F(AddonTest, IdentificationFollowsBrandServerAddressAndVersion)
{
    struct Case
    {
        const char* brand;
        const char* serverAddress;
        std::string addonId;
        std::string serverUrl;
    };
    const Case cases[] = {
        {nullptr, "https://services.example/api", "Korvex Tools", "https://services.example/api/"},
        {"", "https://services.example/api/", "Korvex Tools", "https://services.example/api/"},
        {"b1", "https://services.example/api", "Korvex Tools_b1", "https://services.example/api/"},
    };
    for (const Case& c : cases)
    {
        TestAddon addon;
        addon.InitAddon(nullptr, "archicad", c.brand, c.serverAddress, false);
        EXPECT_EQ(addon.GetAddonId(), c.addonId);
        EXPECT_EQ(addon.GetServerUrl(), c.serverUrl);
        EXPECT_EQ(addon.AddonBase::GetPluginServerUrl(), c.serverUrl + "plugin/");
        EXPECT_EQ(addon.GetServerName(), "Korvex Tools Addon Web API");
        EXPECT_EQ(addon.GetAddOnVersion(), L"1.2.3");
        EXPECT_EQ(addon.GetAddonAssembmlyDate(), "01.02.2026");
        EXPECT_EQ(addon.GetAddonName(), L"Korvex Tools");
        EXPECT_EQ(addon.GetBuildType(), L"release");
    }
}

TEST_F(AddonTest, ServerListsItsRoutesAndTheWaitingRoutesAnswerAsTheyDo)
{
    auto addon = MakeAddon();
    const std::string base = Serve(*addon);
    const std::string header = std::string(AddonBase::AccessTokenHeader) + ": " + addon->GenerateCEFAccessToken();
    const ServerTest::CurlResult index = Curl({"-H", header, base + "?format=json"});
    ASSERT_EQ(index.status, 200) << index.output;
    const Json::Value page = KorvexTest::ParseJson(index.output);
    // The base's description names no host.
    EXPECT_EQ(page["server_name"].asString(), "Korvex Tools 1.2.3 - ");
    std::vector<std::string> routes;
    for (const Json::Value& route : page["handlers"])
        routes.push_back(route.asString());
    EXPECT_EQ(routes, (std::vector<std::string>{"", "cef", "info", "addon", "localization", "properties", "config",
                                                "event", "dialog", "plugin/(PluginName)", "download", "process",
                                                "process-file", "project_data", "addon_data"}));
    // No plug-in of that name: the plug-in manager answers 404 with no body.
    const ServerTest::CurlResult plugin = Curl({"-H", header, base + "plugin/Cradle"});
    EXPECT_EQ(plugin.status, 404);
    EXPECT_EQ(plugin.output, "");
}

TEST_F(AddonTest, ConstructionArchivesTheLibrarysOwnOldLogsOnly)
{
    // A module folder whose own name holds ".log", shared with other programs' files.
    const std::string module = m_dir.File("module.log");
    ASSERT_TRUE(CUtils::CreateDirectories(W(module), false));
    struct Entry
    {
        const char* name;
        bool moves;
    };
    const Entry entries[] = {
        {"libKorvex_Common.so_17_02_03_45.log", true}, // the logger's own name for a run's log
        {"libKorvex_Common.so_.log", true},
        {"libKorvex_Common.so", false},
        {"other-app.log", false},
        {"a.log", false},
        {"b.log.old", false},
        {"libKorvex_Common.so.log", false},
        {"libKorvex_Common.so_17_02_03_45.log.old", false},
        {"libKorvex_Other.so_17_02_03_45.log", false},
        {"c.txt", false},
    };
    for (const Entry& entry : entries)
        KorvexTest::WriteFileBytes(module + "/" + entry.name, entry.name);
    // A folder whose name reads like a log's, with a log of the library's name inside.
    ASSERT_TRUE(CUtils::CreateDirectories(W(module + "/x.logs"), false));
    KorvexTest::WriteFileBytes(module + "/x.logs/libKorvex_Common.so_1.log", "inside");
    ASSERT_TRUE(CUtils::CreateDirectories(W(module + "/libKorvex_Common.so_folder.log"), false));
    CUtils::SetModuleFilePath(W(module + "/libKorvex_Common.so"));
    {
        TestAddon addon;
    }
    for (const Entry& entry : entries)
    {
        SCOPED_TRACE(entry.name);
        const std::string archived = module + "/log_archive/" + entry.name;
        EXPECT_EQ(CUtils::FileExists(W(module + "/" + entry.name)), !entry.moves);
        EXPECT_EQ(CUtils::FileExists(W(archived)), entry.moves);
        EXPECT_EQ(KorvexTest::ReadFileBytes(entry.moves ? archived : module + "/" + entry.name), entry.name);
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(module + "/x.logs/libKorvex_Common.so_1.log"), "inside");
    EXPECT_TRUE(CUtils::IsExistingDirectory(W(module + "/libKorvex_Common.so_folder.log")));
}

// Another add-on of the library still writes its log (its process lives): a start leaves
// that log where it is. Once that process has ended, the next start archives it whole, and
// an archived log of the same name stays as it was beside it.
TEST_F(AddonTest, ConstructionArchivesOnlyEndedLogsAndNeverOverAnArchivedOne)
{
    const std::string module = m_dir.File("module");
    // This process writes no log file of its own.
    LoggerTestAccess::CaptureConsole();
    int toOther[2];
    int fromOther[2];
    ASSERT_EQ(::pipe2(toOther, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromOther, O_CLOEXEC), 0);
    const pid_t other = ::fork();
    if (other == 0)
    {
        ::close(toOther[1]);
        ::close(fromOther[0]);
        CKXLogger::ApplySettings(1, 0, 1);
        CKXLoggerTestAccess::Clear();
        KX_LOG_ERROR("the other add-on's first entry");
        char word = 0;
        const bool told = ::write(fromOther[1], "1", 1) == 1;
        while (told && ::read(toOther[0], &word, 1) > 0)
        {
        }
        KX_LOG_ERROR("the other add-on's last entry");
        ::_exit(0);
    }
    ::close(toOther[0]);
    ::close(fromOther[1]);
    char word = 0;
    ASSERT_EQ(::read(fromOther[0], &word, 1), 1);
    std::string live;
    for (const std::string& name : KorvexTest::FileNames(module))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            live = name;
    ASSERT_FALSE(live.empty());
    std::filesystem::create_directories(module + "/log_archive");
    KorvexTest::WriteFileBytes(module + "/log_archive/" + live, "an earlier run's log\n");
    {
        TestAddon addon;
    }
    EXPECT_TRUE(std::filesystem::exists(module + "/" + live)) << "a live add-on's log stays";
    ::close(toOther[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ::close(fromOther[0]);
    {
        TestAddon addon;
    }
    EXPECT_FALSE(std::filesystem::exists(module + "/" + live));
    EXPECT_EQ(KorvexTest::ReadFileBytes(module + "/log_archive/" + live), "an earlier run's log\n");
    const std::string archived =
        KorvexTest::ReadFileBytes(module + "/log_archive/" + KorvexTest::N(CUtils::NumberedFileName(W(live), 1)));
    EXPECT_NE(archived.find("the other add-on's first entry"), std::string::npos) << archived;
    EXPECT_NE(archived.find("the other add-on's last entry"), std::string::npos) << archived;
    LoggerTestAccess::Drop();
}

TEST_F(AddonTest, WindowThatCannotBeMadeFailsInitialisationWithTheSystemError)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build also checks dynamic types, and that check opens a pipe to read
    // the object's memory: it needs descriptors the limit leaves none of.
    GTEST_SKIP() << "the sanitizers' own checks need the descriptors the limit takes";
#endif
    const KorvexTest::ChildResult child = KorvexTest::RunInChildProcess(
        []
        {
            TestAddon addon;
            // No descriptor is left for the window's event. The hard limit stays: valgrind
            // refuses a change of it (its own descriptors live above it).
            rlimit limit = {};
            if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
                return std::string("getrlimit failed");
            limit.rlim_cur = 3;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return std::string("setrlimit failed");
            try
            {
                addon.InitAddon(nullptr, "archicad", "", "", false);
            }
            catch (const KXException& e)
            {
                return std::string(e.what()) + "|" + std::to_string(e.GetErrorCode());
            }
            return std::string("no exception");
        });
    EXPECT_EQ(child.text, "Failed to initialize handler window|" + std::to_string(EMFILE));
}

TEST_F(AddonTest, DeletingTheAddonReleasesWaitersStopsTheServerAndLeavesNoThread)
{
    const int threadsBefore = ThreadCount();
    ThreadNotingHandler handler;
    auto addon = MakeAddon();
    addon->RegisterRequestHandler(handler, L"host", HTTPRoute::FlagFilter);
    const std::string base = Serve(*addon);
    const std::string header = std::string(AddonBase::AccessTokenHeader) + ": " + addon->GenerateCEFAccessToken();
    // A request waits for the main thread, which never pumps: deleting releases it.
    auto waiting = std::async(std::launch::async, [&] { return Curl({"-H", header, base + "host"}); });
    pollfd entry = {addon->GetMessageWindowDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 60000), 1);
    addon.reset();
    EXPECT_NE(waiting.get().status, 200);
    EXPECT_TRUE(handler.Threads().empty());
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

// A host whose plug-in server the plug-in start-up work asks for slowly; what the host's
// override finds is told to the test, which outlives the add-on.
struct OverrideWatch
{
    std::atomic<bool> asked{false};
    std::atomic<int> answering{0};
    std::atomic<bool> gone{false};
    std::atomic<int> askedAfterGone{0};
};

class SlowPluginServerAddon : public TestAddon
{
public:
    explicit SlowPluginServerAddon(OverrideWatch& watch) : m_watch(watch) {}

    // As a host's destructor: the library's work beside the host ends before the host's part goes.
    ~SlowPluginServerAddon() override
    {
        StopServices();
        m_watch.gone = true;
    }

    std::string GetPluginServerUrl() override
    {
        ++m_watch.answering;
        m_watch.asked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (m_watch.gone)
            ++m_watch.askedAfterGone;
        --m_watch.answering;
        return m_server;
    }

private:
    OverrideWatch& m_watch;
    const std::string m_server = KorvexTest::ClosedLoopbackUrl() + "plugin/";
};

// The plug-in start-up work asks the host's overrides from a thread of its own: the stop a
// host's destructor runs first waits for it, so no override runs on a host's part that has
// gone (the test's own add-on once read its freed plug-in server address there). The stop
// waits so too when another thread stops the add-on's services at the same time (as the
// stand-in host's signal watcher does) and is the one that ends the work's thread.
TEST_F(AddonTest, TheStopOfAHostsDestructorWaitsForThePluginStartupWork)
{
    for (const bool stoppedElsewhereToo : {false, true})
    {
        SCOPED_TRACE(stoppedElsewhereToo ? "another thread stops the services too" : "the destructor alone");
        OverrideWatch watch;
        auto addon = std::make_unique<SlowPluginServerAddon>(watch);
        m_mainWindow = WindowSystem::Create(0, nullptr, L"Host", true);
        addon->InitAddon(m_mainWindow, "archicad", "b1", "https://services.example/api", false);
        for (int i = 0; i < 3000 && !watch.asked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(watch.asked) << "the start-up work never asked for the plug-in server";
        if (stoppedElsewhereToo)
        {
            auto elsewhere = std::async(std::launch::async, [&addon] { addon->StopConcurrentServices(); });
            // Most often the other thread is then waiting for the work's thread; either way,
            // this stop returns only once the override has answered.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            addon->StopServices();
            EXPECT_EQ(watch.answering, 0);
            elsewhere.get();
        }
        addon.reset();
        EXPECT_TRUE(watch.gone);
        EXPECT_EQ(watch.askedAfterGone, 0);
    }
}
} // namespace

namespace
{
std::mutex g_reportedLock;
std::string g_reported;

void NoteReported(const char* message, int32_t, const char16_t*)
{
    std::lock_guard<std::mutex> lock(g_reportedLock);
    g_reported = message;
}

// The add-on's network test, called by the add-on's own code and by a managed host through
// the flat interface, waits on a server that never answers the SYN (a listener whose accept
// queue is full); the add-on's stop ends each at once, with the stop as the reason (the
// connect's own bound would end it later, with another).
TEST_F(AddonTest, TheAddonsStopEndsItsConnectivityChecksAtOnce)
{
    // The process's connections go directly for the test (no proxy discovery first).
    SocketFactory::GetDefault().GetProxy().ApplyProxySettings(L"direct", L"");
    KorvexTest::UnansweredLoopbackPort unanswered;
    const std::string url = unanswered.Url() + "tool";
    const struct
    {
        const char* name;
        std::function<AddonBase*()> make;
        std::function<std::string(AddonBase&)> check;
        std::function<void(AddonBase*)> remove;
    } cases[] = {
        {"add-on", [this]() -> AddonBase* { return MakeAddon().release(); },
         [&url](AddonBase& addon)
         {
             try
             {
                 addon.TestNetworkConnectivity(url);
             }
             catch (const KXException& e)
             {
                 return std::string(e.what());
             }
             return std::string("connected");
         },
         [](AddonBase* addon) { delete addon; }},
        {"flat interface",
         []() -> AddonBase*
         {
             return &KorvexTest::HandedObject<AddonCS>(AddonBase_Create(true, false, 0, nullptr, nullptr, nullptr, nullptr,
                                                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                nullptr, nullptr));
         },
         [&url](AddonBase& addon)
         {
             {
                 std::lock_guard<std::mutex> lock(g_reportedLock);
                 g_reported = "connected";
             }
             FlatInterface::SetExceptionHandler(&NoteReported);
             AddonBase_TestNetworkConnectivity(static_cast<AddonCS&>(addon).GetHandle(), url.c_str());
             FlatInterface::SetExceptionHandler(nullptr);
             std::lock_guard<std::mutex> lock(g_reportedLock);
             return g_reported;
         },
         [](AddonBase* addon) { AddonBase_Delete(static_cast<AddonCS*>(addon)->GetHandle()); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        AddonBase* addon = c.make();
        auto check = std::async(std::launch::async, [&] { return c.check(*addon); });
        ASSERT_TRUE(unanswered.WaitForConnectAttempt());
        addon->StopConcurrentServices();
        if (check.wait_for(KorvexTest::Patient(std::chrono::seconds(30))) != std::future_status::ready)
        {
            ADD_FAILURE() << "the stop left the check waiting";
            unanswered.Close();
        }
        EXPECT_EQ("Connection stopped", check.get());
        // A check that starts after the stop ends before it connects.
        EXPECT_EQ("Connection stopped", c.check(*addon));
        c.remove(addon);
    }
    SocketFactory::GetDefault().GetProxy().InitDefaultProxy();
}

// The add-on's network test takes an address as the client does, called by the add-on's own
// code and through the flat interface (with an add-on and without): an address whose
// brackets hold no IPv6 address is refused before anything connects (reported to the host's
// exception callback at the flat interface, as its calls report), 127.0.0.1 is reached.
TEST_F(AddonTest, ConnectivityChecksRefuseBracketsThatHoldNoIPv6Address)
{
    SocketFactory::GetDefault().GetProxy().ApplyProxySettings(L"direct", L"");
    // A listener on 127.0.0.1 whose connections the system completes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 16));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    const std::string port = std::to_string(ntohs(address.sin_port));
    const std::string reached = "http://127.0.0.1:" + port + "/tool";
    const std::string refused = "http://[127.0.0.1]:" + port + "/tool";
    const std::string error =
        "The address's server \"[127.0.0.1]\" is no host: brackets hold an IPv6 address";

    std::unique_ptr<TestAddon> addon = MakeAddon();
    EXPECT_NO_THROW(addon->TestNetworkConnectivity(reached));
    try
    {
        addon->TestNetworkConnectivity(refused);
        ADD_FAILURE() << "no exception";
    }
    catch (const KXException& e)
    {
        EXPECT_EQ(error, e.what());
    }
    AddonCS* flat = AddonBase_Create(true, false, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (AddonCS* target : {flat, static_cast<AddonCS*>(nullptr)})
    {
        SCOPED_TRACE(target != nullptr ? "flat interface with an add-on" : "flat interface without one");
        FlatInterface::SetExceptionHandler(&NoteReported);
        for (const std::string& url : {reached, refused})
        {
            {
                std::lock_guard<std::mutex> lock(g_reportedLock);
                g_reported = "nothing reported";
            }
            AddonBase_TestNetworkConnectivity(target, url.c_str());
            std::lock_guard<std::mutex> lock(g_reportedLock);
            EXPECT_EQ(url == refused ? error : "nothing reported", g_reported) << url;
        }
        FlatInterface::SetExceptionHandler(nullptr);
    }
    AddonBase_Delete(flat);
    ::close(listener);
    SocketFactory::GetDefault().GetProxy().InitDefaultProxy();
}
} // namespace
