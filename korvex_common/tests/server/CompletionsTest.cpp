// Calls the host answers later: records, their holds and registry, and requests handed to
// a host that answers them whole, streams them, reports progress or stays silent.
#include "Addon/CallbackOutputStream.h"
#include "Addon/CompletableBase.h"
#include "DLLExport/CommonExports.h"
#include "DLLExport/CompletionExports.h"
#include "DLLExport/ConfigExports.h"
#include "DLLExport/ExportGuard.h"
#include "Exceptions.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPServer.h"

#include "OwnFolders.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"
#include "Patience.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

namespace
{
using ServerTest::Curl;

constexpr int64_t Second = 1000 * 1000;

// A clock the tests move.
std::atomic<int64_t> g_now{0};
int64_t TestClock()
{
    return g_now;
}

// What the host's exception callback was told.
std::vector<std::string> g_reported;
void RecordReport(const char* message, int32_t /*zero*/, const char16_t* /*text*/)
{
    g_reported.push_back(message);
}

bool IsRegistered(int id)
{
    MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
    return CompletableBase::GetPendingRequests().count(id) != 0;
}

// The add-on side of a managed host: hands each request to the host as a record and
// waits for the host's answer.
class HostHandler : public MHTTPRequestHandler
{
public:
    explicit HostHandler(CompletableBase::Clock clock) : m_clock(clock) {}

    void HandleRequest(HTTPRequest& request) override
    {
        auto* record = new HTTPRequestCallback(request, m_clock);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ids.push_back(record->GetId());
        }
        m_handed.notify_all();
        record->WaitForHost();
    }

    // The id of the next request handed to the host; 0 when none comes.
    int NextId()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_handed.wait_for(lock, KorvexTest::Patient(std::chrono::seconds(60)), [&] { return !m_ids.empty(); }))
            return 0;
        const int id = m_ids.front();
        m_ids.pop_front();
        return id;
    }

private:
    const CompletableBase::Clock m_clock;
    std::mutex m_mutex;
    std::condition_variable m_handed;
    std::deque<int> m_ids;
};

// Answers 200 "echo" at once.
class EchoHandler : public MHTTPRequestHandler
{
public:
    void HandleRequest(HTTPRequest& request) override { request.RespondHttp("echo", 200, "text/plain", ""); }
};

class CompletionsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_now = 1000 * Second;
        m_server.RegisterRequestHandler(m_host, L"host");
        m_server.RegisterRequestHandler(m_echo, L"echo");
        m_server.StartServer(true, 0, 0);
        const std::vector<int> ports = m_server.GetPorts();
        ASSERT_EQ(ports.size(), 1u);
        m_base = "http://127.0.0.1:" + std::to_string(ports.front()) + "/";
    }

    void TearDown() override { m_server.StopServer(); }

    std::future<ServerTest::CurlResult> Ask(std::vector<std::string> arguments)
    {
        return std::async(std::launch::async, [arguments] { return Curl(arguments); });
    }

    // A client of the host's route that reports its exit code and the bytes it got, and the
    // id the host knows its request by (0 when it never arrived).
    struct Streamed
    {
        std::future<KorvexTest::CommandResult> peer;
        int id = 0;
    };
    Streamed AskForAStream()
    {
        const std::vector<std::string> command = {"curl", "-sS", "--max-time", KorvexTest::PatientSeconds(60), "-w",
                                                  "%{exitcode} %{size_download}\n", "-o", "/dev/null", m_base + "host"};
        Streamed streamed;
        streamed.peer = std::async(std::launch::async, [command] { return KorvexTest::RunCommand(command); });
        streamed.id = m_host.NextId();
        return streamed;
    }

    // First, so that the server's end still finds them: its lock goes under the root.
    const KorvexTest::OwnFolders m_folders;
    HostHandler m_host{&TestClock};
    EchoHandler m_echo;
    HTTPServer m_server{"completions"};
    std::string m_base;
};

TEST_F(CompletionsTest, HostAnswersWholeWithTheContentTypeOnlyWhenThereIsABody)
{
    struct Case
    {
        const char* body;
        const char* contentType;
        const char* expectedType;
    };
    const Case cases[] = {
        {"{\"a\":1}", "application/json", "application/json"},
        {"<p>made</p>", "", "text/html; charset=utf-8"},
        {"<p>made</p>", nullptr, "text/html; charset=utf-8"},
        {"", "application/json", "text/html; charset=utf-8"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body);
        auto answer = Ask({"-i", m_base + "host"});
        const int id = m_host.NextId();
        ASSERT_NE(id, 0);
        CompleteHTTPRequestImpl(id, 201, c.body, static_cast<int>(strlen(c.body)), c.contentType, "Made");
        // The record went with its completion; a second one finds nothing to answer.
        EXPECT_NO_THROW(CompleteHTTPRequestImpl(id, 500, "again", 5, "text/plain", "Again"));
        const ServerTest::CurlResult result = answer.get();
        EXPECT_EQ(result.status, 201) << result.output;
        EXPECT_EQ(result.output.rfind("HTTP/1.1 201 Made\r\n", 0), 0u) << result.output;
        EXPECT_NE(result.output.find(std::string("Content-Type: ") + c.expectedType + "\r\n"), std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.substr(result.output.find("\r\n\r\n") + 4), c.body);
        EXPECT_FALSE(IsRegistered(id));
    }
}

TEST_F(CompletionsTest, StreamedAnswerEndsWhenTheHostDeletesTheStreamAndTheConnectionGoesOn)
{
    // Two requests on one keep-alive connection: the second waits for the stream's end.
    auto answer = Ask({"-i", m_base + "host", m_base + "echo"});
    const int id = m_host.NextId();
    ASSERT_NE(id, 0);
    std::unique_ptr<CallbackOutputStream> stream(CompleteHTTPRequestDelayedImpl(id, 200, "text/plain"));
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(IsRegistered(id)) << "the open stream holds the record";
    EXPECT_EQ(CompleteHTTPRequestDelayedImpl(id, 200, "text/plain"), nullptr) << "already answered";
    stream->Write("first part, ", 12);
    stream->Write("second part", 11);
    stream.reset();
    const ServerTest::CurlResult result = answer.get();
    EXPECT_FALSE(IsRegistered(id));
    EXPECT_NE(result.output.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Content-Type: text/plain\r\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\r\n\r\nfirst part, second part"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(result.output.size() - 4), "echo") << result.output;
}

// A host that streams an error page (the failure status is the streamed answer's own) ends it
// whole: only a failure status given while a streamed answer is already open cuts it off.
TEST_F(CompletionsTest, AStreamedAnswerWithAnErrorStatusOfItsOwnEndsWhole)
{
    auto answer = Ask({"-i", m_base + "host"});
    const int id = m_host.NextId();
    ASSERT_NE(id, 0);
    OutputStream* stream = CompleteHTTPRequestDelayed(id, 503, "Busy");
    ASSERT_NE(stream, nullptr);
    const std::string page = "try again later";
    OutputStream_Write(stream, reinterpret_cast<const uint8_t*>(page.data()), 0, static_cast<int32_t>(page.size()));
    OutputStream_Close(stream);
    const ServerTest::CurlResult result = answer.get();
    EXPECT_EQ(result.status, 503);
    EXPECT_EQ(result.output.rfind("HTTP/1.1 503 Busy\r\n", 0), 0u) << result.output;
    EXPECT_EQ(result.output.substr(result.output.size() - page.size()), page) << "whole: " << result.output;
}

// A host's streamed answer that breaks off, its stream going while the host's exception
// unwinds or cut off by the host: the answer is cut off (curl: 18 or 56, never a whole
// answer), the record still goes with the stream, and the server serves on.
TEST_F(CompletionsTest, StreamedAnswerThatBreaksOffIsCutAndItsRecordGoes)
{
    for (const bool unwinding : {true, false})
    {
        SCOPED_TRACE(unwinding ? "unwinding" : "cut off");
        auto answer = std::async(
            std::launch::async,
            [this] {
                return KorvexTest::RunCommand({"curl", "-sS", "--max-time", KorvexTest::PatientSeconds(20), m_base + "host"});
            });
        const int id = m_host.NextId();
        ASSERT_NE(id, 0);
        try
        {
            std::unique_ptr<CallbackOutputStream> stream(
                CompleteHTTPRequestDelayedImpl(id, 200, "text/plain"));
            ASSERT_NE(stream, nullptr);
            stream->Write("first part, ", 12);
            if (unwinding)
                throw KXException(5, "the host's source failed");
            stream->Cut();
        }
        catch (const KXException&)
        {
        }
        const KorvexTest::CommandResult result = answer.get();
        EXPECT_TRUE(result.exitCode == 18 || result.exitCode == 56)
            << result.exitCode << " " << result.output;
        EXPECT_FALSE(IsRegistered(id));
    }
    EXPECT_EQ(Curl({m_base + "echo"}).output, "echo");
}

// How a host ends a streamed answer it completes later, on a thread of its own (the request's
// handler returned long before): what the thread does once it has written 100,000 bytes.
struct LateStreamCase
{
    const char* name;
    // On the writing thread, after its writes, with the request's id; another thread may have
    // written meanwhile.
    std::function<void(OutputStream*, int)> end;
    bool writtenMeanwhileElsewhere;
    bool closedElsewhere; // else by the writing thread, after end
    bool whole;
    int writtenByEnd = 0; // bytes end writes itself
};

// curl's -w lines for its transfers, without its complaints ("curl: (56) ...").
std::vector<std::string> CurlTransfers(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);)
        if (line.rfind("curl: ", 0) != 0)
            lines.push_back(line);
    return lines;
}

// Whether the transfer broke off: 18, its body short of its framing, or 56, the connection
// reset.
bool IsCutOff(const std::string& transfer)
{
    return transfer.rfind("18 ", 0) == 0 || transfer.rfind("56 ", 0) == 0;
}

constexpr int LateStreamPieces = 10;
constexpr size_t LateStreamPiece = 10000;

// The host's thread: opens the stream of the request, writes it, ends it as the case says;
// returns the stream when another thread is to close it.
OutputStream* StreamLate(int id, const LateStreamCase& c)
{
    const std::vector<uint8_t> piece(LateStreamPiece, 'p');
    OutputStream* stream = CompleteHTTPRequestDelayed(id, 200, "Streaming");
    for (int i = 0; i < LateStreamPieces; ++i)
        OutputStream_Write(stream, piece.data(), 0, static_cast<int32_t>(piece.size()));
    if (c.writtenMeanwhileElsewhere)
        std::thread([&] { OutputStream_Write(stream, piece.data(), 0, 1); }).join();
    c.end(stream, id);
    if (c.closedElsewhere)
        return stream;
    OutputStream_Close(stream);
    return nullptr;
}

// A host that completes its requests later, from threads of its own, and whose source fails
// while it streams: it answers the request with an error status (after raising the failure
// with ThrowException, or without), from that thread or another, or a write of the stream
// fails. The answer is cut off (curl: 18 or 56; python's http.client: broken). Ended without
// a failure, or where only a raise tells of one (in no call into the host a raise names no
// answer: a background job's report between the answer's last write and its close is the
// same call for call), it ends whole and its connection goes on.
TEST_F(CompletionsTest, AnAnswerTheHostFailsAfterItsHandlerReturnedIsCutOff)
{
    const auto raise = [](OutputStream*, int) { ThrowException(u"the host's source failed", 5); };
    const auto answer = [](int id, int status) { CompleteHTTPRequest(id, status, nullptr, 0, nullptr, "Failed"); };
    const LateStreamCase cases[] = {
        {"raised in no call: a report that names no answer", raise, false, false, true},
        {"raised, closed later by another thread", raise, false, true, true},
        {"raised for something else, then written on",
         [](OutputStream* s, int)
         {
             ThrowException(u"something else failed", 6);
             OutputStream_Write(s, reinterpret_cast<const uint8_t*>("q"), 0, 1);
         },
         false, false, true, 1},
        {"raised and answered 500",
         [&](OutputStream*, int id)
         {
             ThrowException(u"the host's source failed", 5);
             answer(id, 500);
         },
         false, false, false},
        {"answered 503, closed later by another thread", [&](OutputStream*, int id) { answer(id, 503); }, false, true,
         false},
        {"answered 500 by another thread",
         [&](OutputStream*, int id) { std::thread([&] { answer(id, 500); }).join(); }, false, false, false},
        {"answered 502 through a second streamed answer",
         [](OutputStream*, int id) { EXPECT_EQ(CompleteHTTPRequestDelayed(id, 502, "Bad Gateway"), nullptr); }, false,
         false, false},
        {"answered 200 again", [&](OutputStream*, int id) { answer(id, 200); }, false, false, true},
        {"a write outside its buffer", [](OutputStream* s, int) { OutputStream_Write(s, nullptr, -1, 5); }, false,
         false, false},
        {"a write without its buffer", [](OutputStream* s, int) { OutputStream_Write(s, nullptr, 0, 5); }, false, true,
         false},
        {"no failure", [](OutputStream*, int) {}, false, false, true},
        {"no failure, closed later by another thread", [](OutputStream*, int) {}, false, true, true},
        {"raised by the thread that wrote it before another", raise, true, true, true},
        {"raised in a call into the host",
         [](OutputStream*, int)
         {
             FlatInterface::HostCallScope call;
             ThrowException(u"another request failed", 7);
             EXPECT_TRUE(call.TakeRaised() != nullptr);
         },
         false, false, true},
    };
    const std::string port = std::to_string(m_server.GetPorts().front());
    for (const LateStreamCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string size = std::to_string(LateStreamPieces * LateStreamPiece +
                                                (c.writtenMeanwhileElsewhere ? 1 : 0) + c.writtenByEnd);
        for (const bool python : {false, true})
        {
            SCOPED_TRACE(python ? "python" : "curl");
            // curl asks a second time on the same connection, if it is kept.
            const std::vector<std::string> command =
                python ? ServerTest::ClientsCommand({"read", port, "host"})
                       : std::vector<std::string>{"curl", "-sS", "--max-time", KorvexTest::PatientSeconds(60), "-w",
                                                  "%{exitcode} %{size_download} %{num_connects}\n", "-o", "/dev/null",
                                                  m_base + "host", "-o", "/dev/null", m_base + "echo"};
            auto peer = std::async(std::launch::async, [&] { return KorvexTest::RunCommand(command); });
            const int id = m_host.NextId();
            ASSERT_NE(id, 0);
            OutputStream* left = nullptr;
            std::thread([&] { left = StreamLate(id, c); }).join();
            if (left != nullptr)
                OutputStream_Close(left);
            const KorvexTest::CommandResult result = peer.get();
            if (python)
                EXPECT_EQ(result.output.rfind(c.whole ? "whole 200 " + size + "\n" : "broken 200 ", 0), 0u)
                    << result.output;
            else if (c.whole)
                EXPECT_EQ(result.output, "0 " + size + " 1\n0 4 0\n");
            else
                EXPECT_TRUE(IsCutOff(CurlTransfers(result.output).at(0))) << result.output;
            EXPECT_FALSE(IsRegistered(id));
        }
    }
}

// Two answers streamed at once by two threads of the host: the source of one fails, its
// thread raises, answers its request 500 and closes it (cut off); the other thread goes on
// writing its answer after that and ends it whole.
TEST_F(CompletionsTest, AnAnswerAnotherThreadStreamsGoesOnWhenOneFails)
{
    Streamed failingAnswer = AskForAStream();
    const int failingId = failingAnswer.id;
    ASSERT_NE(failingId, 0);
    Streamed goingOnAnswer = AskForAStream();
    const int goingOnId = goingOnAnswer.id;
    ASSERT_NE(goingOnId, 0);
    const std::vector<uint8_t> piece(50000, 'p');
    std::promise<void> failed;
    std::promise<void> goingOnWriting;
    std::thread failing(
        [&]
        {
            OutputStream* stream = CompleteHTTPRequestDelayed(failingId, 200, "Streaming");
            OutputStream_Write(stream, piece.data(), 0, static_cast<int32_t>(piece.size()));
            goingOnWriting.get_future().wait();
            ThrowException(u"the host's source failed", 5);
            CompleteHTTPRequest(failingId, 500, nullptr, 0, nullptr, "Failed");
            OutputStream_Close(stream);
            failed.set_value();
        });
    std::thread goingOn(
        [&]
        {
            OutputStream* stream = CompleteHTTPRequestDelayed(goingOnId, 200, "Streaming");
            OutputStream_Write(stream, piece.data(), 0, static_cast<int32_t>(piece.size()));
            goingOnWriting.set_value();
            failed.get_future().wait();
            OutputStream_Write(stream, piece.data(), 0, static_cast<int32_t>(piece.size()));
            OutputStream_Close(stream);
        });
    failing.join();
    goingOn.join();
    const std::string cut = failingAnswer.peer.get().output;
    EXPECT_TRUE(IsCutOff(CurlTransfers(cut).at(0))) << cut;
    EXPECT_EQ(goingOnAnswer.peer.get().output, "0 100000\n");
}

// One thread of the host streams two answers in turns (as a C host does, or a pool thread
// that runs the continuations of both): it opens A, then B, writes both, and the source of one
// of them fails. Inside a call into the host it raises and closes that one; in no call it
// answers that one's request 500 and closes it; then it ends the other. The failed answer is
// cut off, whichever was opened or written last; the other ends whole.
TEST_F(CompletionsTest, OfTwoAnswersOneThreadStreamsOnlyTheFailedOneIsCutOff)
{
    for (const bool inACall : {true, false})
    {
        for (const bool failFirstOpened : {true, false})
        {
            SCOPED_TRACE(std::string(inACall ? "in a call, " : "in no call, ") + (failFirstOpened ? "A fails" : "B fails"));
            Streamed first = AskForAStream();
            ASSERT_NE(first.id, 0);
            Streamed second = AskForAStream();
            ASSERT_NE(second.id, 0);
            const std::vector<uint8_t> piece(50000, 'p');
            std::thread(
                [&]
                {
                    std::unique_ptr<FlatInterface::HostCallScope> call;
                    if (inACall)
                        call = std::make_unique<FlatInterface::HostCallScope>();
                    OutputStream* a = CompleteHTTPRequestDelayed(first.id, 200, "Streaming");
                    OutputStream* b = CompleteHTTPRequestDelayed(second.id, 200, "Streaming");
                    for (OutputStream* stream : {a, b, a, b})
                        OutputStream_Write(stream, piece.data(), 0, static_cast<int32_t>(piece.size()));
                    ThrowException(u"the host's source failed", 5);
                    if (!inACall)
                        CompleteHTTPRequest(failFirstOpened ? first.id : second.id, 500, nullptr, 0, nullptr, "Failed");
                    OutputStream_Close(failFirstOpened ? a : b);
                    OutputStream_Close(failFirstOpened ? b : a);
                    if (call)
                    {
                        EXPECT_TRUE(call->TakeRaised() == nullptr) << "the call failed for the answer";
                    }
                })
                .join();
            const std::string failed = (failFirstOpened ? first : second).peer.get().output;
            EXPECT_TRUE(IsCutOff(CurlTransfers(failed).at(0))) << failed;
            EXPECT_EQ((failFirstOpened ? second : first).peer.get().output, "0 100000\n");
        }
    }
}

// A thread of the host that raised an exception its next naming call does not claim keeps
// nothing of it: a raise in no call (a report of something else; its own answer closed by
// another thread), or one in a call into the host that returned failed for it. The good
// answer the thread streams and closes afterwards ends whole.
TEST_F(CompletionsTest, ARaiseTheThreadMadeEarlierCutsNoAnswerItClosesLater)
{
    RegisterExceptionHandler(&RecordReport);
    for (const bool inACall : {false, true})
    {
        SCOPED_TRACE(inACall ? "raised in a call" : "raised in no call");
        g_reported.clear();
        Streamed earlier = AskForAStream();
        ASSERT_NE(earlier.id, 0);
        Streamed good = AskForAStream();
        ASSERT_NE(good.id, 0);
        const std::vector<uint8_t> piece(10000, 'p');
        OutputStream* earlierStream = CompleteHTTPRequestDelayed(earlier.id, 200, "Streaming");
        OutputStream_Write(earlierStream, piece.data(), 0, static_cast<int32_t>(piece.size()));
        std::thread(
            [&]
            {
                OutputStream* stream = CompleteHTTPRequestDelayed(good.id, 200, "Streaming");
                OutputStream_Write(stream, piece.data(), 0, static_cast<int32_t>(piece.size()));
                if (inACall)
                {
                    FlatInterface::HostCallScope call;
                    ThrowException(u"the call's own failure", 8);
                    EXPECT_TRUE(call.TakeRaised() != nullptr) << "the call did not fail";
                }
                else
                {
                    ThrowException(u"the earlier answer's source failed", 5);
                    std::thread([&] { OutputStream_Close(earlierStream); }).join();
                }
                OutputStream_Close(stream);
            })
            .join();
        if (inACall)
            OutputStream_Close(earlierStream);
        EXPECT_EQ(earlier.peer.get().output, "0 10000\n");
        EXPECT_EQ(good.peer.get().output, "0 10000\n");
        EXPECT_EQ(g_reported, inACall ? std::vector<std::string>{}
                                      : std::vector<std::string>{"the earlier answer's source failed"});
    }
    RegisterExceptionHandler(nullptr);
}

// A host's continuation of one request runs inline inside the callback the library makes for
// another (a .NET host's TaskCompletionSource completed there): the first request's source
// fails, its catch raises and its finally closes its stream, all within the call made for the
// second. The first answer is cut off; the call does not fail for it (the raise reaches the
// exception callback instead), and the second answer goes on whole.
TEST_F(CompletionsTest, ARaiseInsideAnotherRequestsCallIsChargedToTheAnswerItCloses)
{
    RegisterExceptionHandler(&RecordReport);
    g_reported.clear();
    Streamed failing = AskForAStream();
    ASSERT_NE(failing.id, 0);
    Streamed goingOn = AskForAStream();
    ASSERT_NE(goingOn.id, 0);
    const std::vector<uint8_t> piece(50000, 'p');
    OutputStream* failingStream = CompleteHTTPRequestDelayed(failing.id, 200, "Streaming");
    OutputStream_Write(failingStream, piece.data(), 0, static_cast<int32_t>(piece.size()));
    std::thread(
        [&]
        {
            FlatInterface::HostCallScope callForTheOther;
            OutputStream* stream = CompleteHTTPRequestDelayed(goingOn.id, 200, "Streaming");
            OutputStream_Write(stream, piece.data(), 0, static_cast<int32_t>(piece.size()));
            // The first request's continuation, inline.
            ThrowException(u"the first request's source failed", 5);
            OutputStream_Close(failingStream);
            // Back in the second request's own code.
            OutputStream_Write(stream, piece.data(), 0, static_cast<int32_t>(piece.size()));
            OutputStream_Close(stream);
            EXPECT_TRUE(callForTheOther.TakeRaised() == nullptr) << "the call failed for another request";
        })
        .join();
    const std::string cut = failing.peer.get().output;
    EXPECT_TRUE(IsCutOff(CurlTransfers(cut).at(0))) << cut;
    EXPECT_EQ(goingOn.peer.get().output, "0 100000\n");
    EXPECT_EQ(g_reported, std::vector<std::string>{"the first request's source failed"});
    RegisterExceptionHandler(nullptr);
}

// A raise lives as long as the call into the host it was made in, and a call made inside that
// one (the host calls an export that calls it back) keeps its own: a raise made before such a
// nested call is still claimed by the close that follows it, and a raise made inside the
// nested call, which fails that call, claims nothing after it returns.
TEST_F(CompletionsTest, ANestedCallIntoTheHostKeepsItsOwnRaise)
{
    for (const bool raisedInTheNestedCall : {false, true})
    {
        SCOPED_TRACE(raisedInTheNestedCall ? "raised in the nested call" : "raised before the nested call");
        Streamed answer = AskForAStream();
        ASSERT_NE(answer.id, 0);
        const std::vector<uint8_t> piece(10000, 'p');
        std::thread(
            [&]
            {
                FlatInterface::HostCallScope call;
                OutputStream* stream = CompleteHTTPRequestDelayed(answer.id, 200, "Streaming");
                OutputStream_Write(stream, piece.data(), 0, static_cast<int32_t>(piece.size()));
                if (!raisedInTheNestedCall)
                    ThrowException(u"the answer's source failed", 5);
                {
                    FlatInterface::HostCallScope nested;
                    if (raisedInTheNestedCall)
                        ThrowException(u"the nested call failed", 6);
                    EXPECT_EQ(nested.TakeRaised() != nullptr, raisedInTheNestedCall);
                }
                OutputStream_Close(stream);
                EXPECT_TRUE(call.TakeRaised() == nullptr) << "the call failed";
            })
            .join();
        const std::string output = answer.peer.get().output;
        if (raisedInTheNestedCall)
            EXPECT_EQ(output, "0 10000\n");
        else
            EXPECT_TRUE(IsCutOff(CurlTransfers(output).at(0))) << output;
    }
}

TEST_F(CompletionsTest, ProgressKeepsTheRequestAliveBeyondTheTimeOut)
{
    auto answer = Ask({"-i", m_base + "host"});
    const int id = m_host.NextId();
    ASSERT_NE(id, 0);
    // Every 100 s a report, four times: 400 s after the request.
    for (int report = 1; report <= 4; ++report)
    {
        g_now += 100 * Second;
        ProgressPendingHTTPRequest(id, report, 10, L"working");
    }
    g_now += 100 * Second;
    {
        MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
        ASSERT_TRUE(IsRegistered(id));
        const CompletableBase& record = *CompletableBase::GetPendingRequests().at(id);
        EXPECT_EQ(record.GetState(), CompletableBase::Pending);
        EXPECT_FALSE(record.HasTimedOut(HTTPRequestCallback::TimeoutMicro));
        EXPECT_EQ(record.GetTimeStamp(), g_now - 100 * Second);
    }
    CompleteHTTPRequestImpl(id, 200, "done", 4, "text/plain", "");
    const ServerTest::CurlResult result = answer.get();
    EXPECT_EQ(result.status, 200) << result.output;
    EXPECT_NE(result.output.find("HTTP/1.1 102 Processing"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(result.output.size() - 4), "done");
}

TEST_F(CompletionsTest, DecreasingProgressCompletesTheRecordWithTheErrorAndThrows)
{
    auto answer = Ask({"-i", m_base + "host"});
    const int id = m_host.NextId();
    ASSERT_NE(id, 0);
    ProgressPendingHTTPRequest(id, 5, 10, L"");
    try
    {
        ProgressPendingHTTPRequest(id, 4, 10, L"");
        FAIL() << "no exception";
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "Nominator MUST not decrease");
    }
    // The waiter woke up with the error; nobody answered, so the server did.
    EXPECT_EQ(answer.get().status, 500);
    EXPECT_FALSE(IsRegistered(id));
}

// A body no host can have given is the host's mistake: it hears of it (its exception
// handler), and the page's request is answered 500 at once instead of at the time-out.

TEST_F(CompletionsTest, AnInvalidBodyAnswersTheRequest500AtOnceAndIsReported)
{
    RegisterExceptionHandler(&RecordReport);
    const struct
    {
        const char* name;
        const uint8_t* body;
        int32_t length;
    } cases[] = {
        {"negative length", reinterpret_cast<const uint8_t*>("abc"), -1},
        {"no bytes for a length", nullptr, 5},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_reported.clear();
        auto answer = Ask({"-i", m_base + "host"});
        const int id = m_host.NextId();
        ASSERT_NE(id, 0);
        CompleteHTTPRequest(id, 200, c.body, c.length, "text/plain", "");
        EXPECT_EQ(g_reported, std::vector<std::string>{"Invalid body buffer"});
        const bool answered = answer.wait_for(KorvexTest::Patient(std::chrono::seconds(60))) == std::future_status::ready;
        if (!answered)
            CompleteHTTPRequestImpl(id, 200, nullptr, 0, nullptr, ""); // lets the waiting request go
        EXPECT_TRUE(answered) << "the request waits for its time-out";
        EXPECT_EQ(answer.get().status, 500);
        EXPECT_FALSE(IsRegistered(id));
    }
    g_reported.clear();
    CompleteHTTPRequest(987654, 200, nullptr, 1, "text/plain", "");
    EXPECT_EQ(g_reported, std::vector<std::string>{"Invalid body buffer"}) << "nobody waits: still reported";
    RegisterExceptionHandler(nullptr);
}

TEST_F(CompletionsTest, WaiterGivingUpAnswers410AndTheLateHostIsIgnored)
{
    auto answer = Ask({"-i", m_base + "host"});
    const int id = m_host.NextId();
    ASSERT_NE(id, 0);
    g_now += HTTPRequestCallback::TimeoutMicro + Second;
    const ServerTest::CurlResult result = answer.get();
    EXPECT_EQ(result.status, 410) << result.output;
    EXPECT_EQ(result.output.rfind("HTTP/1.1 410 Processing of the request timed out\r\n", 0), 0u) << result.output;
    EXPECT_EQ(result.output.substr(result.output.find("\r\n\r\n") + 4), "");
    EXPECT_FALSE(IsRegistered(id));
    EXPECT_NO_THROW(CompleteHTTPRequestImpl(id, 200, "late", 4, "text/plain", ""));
}

TEST(CompletableRecords, HoldsDecideWhenARecordGoes)
{
    // Completed before its waiter waits: the waiter finds it done at once.
    auto* early = new IntCallback();
    const int earlyId = early->GetId();
    CompletableBase::CompleteById(earlyId, 7, L"first", nullptr);
    EXPECT_TRUE(IsRegistered(earlyId)) << "the waiter still holds it";
    EXPECT_TRUE(early->WaitForCompletion(-1));
    EXPECT_EQ(early->GetResult(), 7);
    EXPECT_EQ(early->GetFirstText(), L"first");
    EXPECT_EQ(early->GetSecondText(), L"");
    // A later completion overwrites the values while the record exists.
    CompletableBase::CompleteById(earlyId, 8, nullptr, L"second");
    EXPECT_EQ(early->GetResult(), 8);
    EXPECT_EQ(early->GetSecondText(), L"second");
    early->ReleaseWaiter();
    EXPECT_FALSE(IsRegistered(earlyId));

    // Withdrawn by its creator before any completion.
    auto* withdrawn = new StringCallback();
    const int withdrawnId = withdrawn->GetId();
    EXPECT_GT(withdrawnId, earlyId) << "ids are never reused";
    CancelPendingRequest(withdrawn);
    EXPECT_FALSE(IsRegistered(withdrawnId));

    // Completions of ids nobody registered, and request completions of other records.
    auto* notARequest = new IntCallback();
    CompletableBase::CompleteById(INT_MAX, 1, L"x", L"y");
    CompleteHTTPRequestImpl(notARequest->GetId(), 200, "x", 1, "text/plain", "");
    EXPECT_EQ(CompleteHTTPRequestDelayedImpl(notARequest->GetId(), 200, ""), nullptr);
    EXPECT_NO_THROW(ProgressPendingHTTPRequest(INT_MAX, 1, 2, L""));
    EXPECT_EQ(notARequest->GetState(), CompletableBase::Pending);
    notARequest->MarkTimedOut();
    EXPECT_EQ(notARequest->GetState(), CompletableBase::TimedOut);
    CancelPendingRequest(notARequest);
}

// An owner's end withdraws its own records (-3 to their waiters) and no other's: the
// records of another owner, and those made outside every owner's scope, keep waiting for
// the host's answer.
TEST(CompletableRecords, AnOwnersEndWithdrawsOnlyItsOwnRecords)
{
    const CompletableBase::Owner endingOwner = CompletableBase::NewOwner();
    const CompletableBase::Owner otherOwner = CompletableBase::NewOwner();
    const CompletableBase::Owner owners[] = {endingOwner, endingOwner, otherOwner, 0, endingOwner};
    std::vector<std::future<int>> waiters;
    std::vector<int> ids;
    std::mutex mutex;
    std::condition_variable made;
    for (const CompletableBase::Owner owner : owners)
    {
        waiters.push_back(std::async(std::launch::async,
                                     [&, owner]
                                     {
                                         CompletableBase* record = nullptr;
                                         {
                                             const CompletableBase::OwnerScope scope(owner);
                                             record = new StringsCallback();
                                         }
                                         {
                                             std::lock_guard<std::mutex> lock(mutex);
                                             ids.push_back(record->GetId());
                                         }
                                         made.notify_all();
                                         record->WaitForCompletion(-1);
                                         const int result =
                                             record->GetState() == CompletableBase::Done ? record->GetResult() : 0;
                                         record->ReleaseWaiter();
                                         return result;
                                     }));
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(made.wait_for(lock, KorvexTest::Patient(std::chrono::seconds(60)), [&] { return ids.size() == std::size(owners); }));
    }
    CancelAllPendingRequests(endingOwner);
    for (size_t i = 0; i < waiters.size(); ++i)
    {
        if (owners[i] == endingOwner)
        {
            EXPECT_EQ(waiters[i].get(), CompletableBase::ResultCancelled);
        }
    }
    // The others are still the host's to answer.
    std::vector<int> waiting;
    for (const int id : ids)
    {
        MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
        const auto found = CompletableBase::GetPendingRequests().find(id);
        if (found != CompletableBase::GetPendingRequests().end())
        {
            EXPECT_NE(found->second->GetOwner(), endingOwner);
            waiting.push_back(id);
        }
    }
    ASSERT_EQ(waiting.size(), 2u);
    for (const int id : waiting)
        CompletableBase::CompleteById(id, 7, L"user", L"password");
    for (size_t i = 0; i < waiters.size(); ++i)
    {
        if (owners[i] != endingOwner)
        {
            EXPECT_EQ(waiters[i].get(), 7);
        }
    }
    for (const int id : ids)
        EXPECT_FALSE(IsRegistered(id));
}

// A stopping owner's records are done at once, and so is every record made for it until it
// is admitted again (a worker may make one while the stop is under way): a waiter never
// waits for a host that the stop has left behind, and a late completion changes nothing. A
// record the host answered before the stop keeps its answer.
TEST(CompletableRecords, AWithdrawnOwnersRecordsAreDoneFromBirthUntilItIsAdmitted)
{
    const CompletableBase::Owner stopping = CompletableBase::NewOwner();
    const CompletableBase::Owner other = CompletableBase::NewOwner();
    CompletableBase* before = nullptr;
    CompletableBase* answered = nullptr;
    CompletableBase* unrelated = nullptr;
    {
        const CompletableBase::OwnerScope scope(stopping);
        before = new IntCallback();
        answered = new StringCallback();
    }
    {
        const CompletableBase::OwnerScope scope(other);
        unrelated = new IntCallback();
    }
    // The host answered this one before the stop, its waiter has not looked yet: the answer
    // stands.
    CompletableBase::CompleteById(answered->GetId(), 5, L"host's", nullptr);
    CompletableBase::WithdrawOwner(stopping);
    EXPECT_TRUE(answered->WaitForCompletion(-1));
    EXPECT_FALSE(answered->IsWithdrawn());
    EXPECT_EQ(answered->GetResult(), 5);
    EXPECT_EQ(answered->GetFirstText(), L"host's");
    answered->ReleaseWaiter();
    CompletableBase* during = nullptr;
    {
        const CompletableBase::OwnerScope scope(stopping);
        during = new StringCallback();
    }
    for (CompletableBase* record : {before, during})
    {
        // The host answers late: nothing changes, and the waiter finds it done at once.
        CompletableBase::CompleteById(record->GetId(), 0, L"late", nullptr);
        EXPECT_TRUE(record->WaitForCompletion(-1));
        EXPECT_TRUE(record->IsWithdrawn());
        EXPECT_EQ(record->GetResult(), CompletableBase::ResultCancelled);
        EXPECT_EQ(record->GetFirstText(), L"");
        const int id = record->GetId();
        record->ReleaseWaiter();
        EXPECT_FALSE(IsRegistered(id));
    }
    EXPECT_EQ(unrelated->GetState(), CompletableBase::Pending);

    CompletableBase::AdmitOwner(stopping);
    CompletableBase* after = nullptr;
    {
        const CompletableBase::OwnerScope scope(stopping);
        after = new IntCallback();
    }
    EXPECT_EQ(after->GetState(), CompletableBase::Pending);
    for (CompletableBase* record : {after, unrelated})
    {
        CompletableBase::CompleteById(record->GetId(), 5, nullptr, nullptr);
        EXPECT_EQ(record->GetResult(), 5);
        record->ReleaseWaiter();
    }
}

// Texts the host completes a record with that are not UTF-16 cannot be taken: the record
// is withdrawn, so its waiter fails at once instead of waiting on for a completion.
TEST(CompletableRecords, HostTextThatIsNotUtf16WithdrawsTheRecord)
{
    const std::function<void(int)> completions[] = {
        [](int id) { CompleteCallback_String(id, 0, u"\xDC00"); },
        [](int id) { CompleteCallback_Strings(id, 0, u"user", u"pa\xD800ss"); },
    };
    for (const auto& complete : completions)
    {
        auto* record = new StringsCallback();
        complete(record->GetId());
        EXPECT_TRUE(record->WaitForCompletion(-1));
        EXPECT_EQ(record->GetResult(), CompletableBase::ResultCancelled);
        EXPECT_EQ(record->GetFirstText(), L"");
        record->ReleaseWaiter();
    }
    auto* record = new StringsCallback();
    CompleteCallback_Strings(record->GetId(), 5, u"user", u"h\xD83D\xDC0E");
    EXPECT_TRUE(record->WaitForCompletion(-1));
    EXPECT_EQ(record->GetResult(), 5);
    EXPECT_EQ(record->GetSecondText(), std::wstring(L"h") + wchar_t(0xD83D) + wchar_t(0xDC0E));
    record->ReleaseWaiter();
}

// Run in a process of its own by the test below: the first record of a process.
TEST(CompletableRecords, DISABLED_FirstRecordOfTheProcess)
{
    auto* first = new IntCallback();
    auto* second = new IntCallback();
    EXPECT_EQ(first->GetId(), 1);
    EXPECT_EQ(second->GetId(), 2);
    CancelPendingRequest(first);
    CancelPendingRequest(second);
    auto* third = new IntCallback();
    EXPECT_EQ(third->GetId(), 3);
    CancelPendingRequest(third);
}

TEST(CompletableRecords, FirstRecordOfAProcessGetsIdOne)
{
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const KorvexTest::CommandResult run =
        KorvexTest::RunCommand({self, "--gtest_also_run_disabled_tests",
                                "--gtest_filter=CompletableRecords.DISABLED_FirstRecordOfTheProcess"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}
} // namespace
