#include "Network/HTTPProcessor.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Network/HTTPDispatcher.h"
#include "Network/HTTPRequest.h"
#include "platform/DebugOutput.h"

#include <functional>

namespace
{
// A body nobody read is dropped, keeping the connection, up to this size; a larger one
// closes the connection after the answer.
constexpr int64_t DiscardBodyLimit = 64 * 1024;
// After refusing a large body, what the client still sends is drained for this long so
// that it reads the answer instead of a reset.
constexpr int LingerMs = 2000;
// After an answer, the worker looks this long for the connection's next request before
// handing it to the poll set.
constexpr int QuickNextRequestMs = 10;
// One read of what has arrived of a head.
constexpr size_t HeadBlockSize = 16384;
const char* const HeadEnd = "\r\n\r\n";

// The worker is serving a request for the scope, its answer included (the request's end
// writes it).
class ProcessingScope
{
public:
    explicit ProcessingScope(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~ProcessingScope() { m_flag = false; }
    ProcessingScope(const ProcessingScope&) = delete;
    ProcessingScope& operator=(const ProcessingScope&) = delete;

private:
    std::atomic<bool>& m_flag;
};
} // namespace

namespace
{
// The worker whose thread this is (null on other threads).
thread_local const HTTPServer::HTTPProcessor* t_worker = nullptr;
} // namespace

HTTPServer::HTTPProcessor::~HTTPProcessor()
{
    Join();
}

bool HTTPServer::HTTPProcessor::IsCurrentThread() const
{
    return t_worker == this;
}

void HTTPServer::HTTPProcessor::Stop()
{
    m_running = false;
    if (m_current)
    {
        m_current->closed = true;
        m_current->socket->Close(); // wakes a read or send waiting on the connection
        // A stream its writer holds on (a host, for as long as it likes) ends here.
        if (m_current->stream)
            m_current->stream->Cut();
    }
}

void HTTPServer::HTTPProcessor::Run()
{
    t_worker = this;
    for (;;)
    {
        std::unique_ptr<HTTPConnection> connection = m_dispatcher.Next(*this);
        if (!connection)
        {
            m_ended = true;
            return;
        }
        bool keep = false;
        try
        {
            keep = Serve(*connection);
        }
        catch (...)
        {
            // The connection failed (time-out, peer gone, socket error): it simply ends.
        }
        m_dispatcher.Finished(*this, std::move(connection), keep);
    }
}

bool HTTPServer::HTTPProcessor::Serve(HTTPConnection& connection)
{
    // Set after an answer: the client has hardly had time to read it.
    bool answered = false;
    if (connection.parking)
    {
        // A parked request to resume: its list was notified or its time is up.
        Outcome outcome;
        {
            const ProcessingScope processing(m_processing);
            outcome = ResumeRequest(connection);
        }
        if (outcome != Outcome::Keep)
            return Settle(connection, outcome);
        answered = true;
        PrepareNextRequest(connection);
    }
    for (;;)
    {
        HeadState state = HeadState::Incomplete;
        // A client on a quick loop sends its next request within moments of the answer:
        // waiting that long here, while no other connection is kept from a worker by it,
        // spares the trip through the poll set.
        if (answered && connection.head.empty() && m_dispatcher.CanSpareWorker())
        {
            if (connection.socket->WaitReadable(QuickNextRequestMs))
                state = ReadHead(connection);
        }
        else
            state = ReadHead(connection);
        switch (state)
        {
        case HeadState::Gone:
            return false;
        case HeadState::Incomplete:
            return true;
        case HeadState::Complete:
            break;
        }
        connection.socket->Unread(connection.head);
        connection.head.clear();
        Outcome outcome;
        {
            const ProcessingScope processing(m_processing);
            outcome = ProcessRequest(connection);
        }
        if (outcome != Outcome::Keep)
            return Settle(connection, outcome);
        answered = true;
        PrepareNextRequest(connection);
    }
}

bool HTTPServer::HTTPProcessor::Settle(HTTPConnection& connection, Outcome outcome)
{
    if (outcome == Outcome::Close)
        return false;
    if (outcome == Outcome::Linger)
    {
        // Answered and closing while the client may still be sending the body: the poll
        // set drains it for a while, holding no worker.
        connection.socket->ShutdownOutput();
        connection.lingering = true;
        connection.deadline = HTTPDispatcher::NowMs() + LingerMs;
    }
    return true; // lingering or parked: the dispatcher takes it over
}

void HTTPServer::HTTPProcessor::PrepareNextRequest(HTTPConnection& connection)
{
    // Bytes past the answered request begin the next one.
    connection.head = connection.socket->TakeUnread();
    const int64_t now = HTTPDispatcher::NowMs();
    connection.deadline =
        connection.head.empty() ? now + connection.keepAliveSeconds * 1000LL : now + m_server.m_headTimeoutMs;
}

HTTPServer::HTTPProcessor::HeadState HTTPServer::HTTPProcessor::ReadHead(HTTPConnection& connection)
{
    Network::Socket& socket = *connection.socket;
    if (socket.IsHandshakePending())
    {
        if (!socket.ContinueHandshake()) // throws when it fails
            return HeadState::Incomplete;
        connection.deadline = HTTPDispatcher::NowMs() + connection.keepAliveSeconds * 1000LL;
    }
    const size_t limit = m_server.m_maxHeadSize;
    // Bytes left from the previous request may hold a whole head already.
    size_t searchFrom = 0;
    char block[HeadBlockSize];
    for (;;)
    {
        if (connection.head.find(HeadEnd, searchFrom) != std::string::npos || connection.head.size() > limit)
            return HeadState::Complete; // (over the limit: the request refuses it with 431)
        // Nothing waited for: the poll set said bytes are there, or this looks right after
        // an answer for a client quick with its next request.
        const int64_t count = socket.Receive(block, sizeof block, Network::Socket::NoWait);
        if (count == Network::Socket::ReceiveTimedOut)
            return HeadState::Incomplete;
        if (count <= 0)
            return HeadState::Gone;
        if (connection.head.empty())
            connection.deadline = HTTPDispatcher::NowMs() + m_server.m_headTimeoutMs; // whole head from now
        searchFrom = connection.head.size() > 3 ? connection.head.size() - 3 : 0;
        connection.head.append(block, static_cast<size_t>(count));
    }
}

void HTTPServer::HTTPProcessor::AddConnectionHeaders(HTTPRequest& request, const HTTPHeaders& head,
                                                     int keepAliveSeconds, bool& closeAfter)
{
    const std::string& connectionHeader = head.GetHeader("Connection");
    const std::string protocol = head.GetProtocol();
    if (connectionHeader == "close" || (protocol == "HTTP/1.0" && connectionHeader.empty()))
    {
        request.AddResponseHeader("Connection", "close");
        closeAfter = true;
        return;
    }
    if (protocol == "HTTP/1.0")
        request.AddResponseHeader("Connection", "keep-alive");
    request.AddResponseHeader("Keep-Alive", "timeout=" + std::to_string(keepAliveSeconds));
}

HTTPServer::HTTPProcessor::Outcome HTTPServer::HTTPProcessor::ProcessRequest(HTTPConnection& connection)
{
    // The head is at hand: the body's reads are bounded by its progress (and each by the
    // time-out).
    std::unique_ptr<HTTPRequest> request(new HTTPRequest(*connection.socket, connection.keepAliveSeconds * 1000));
    request->SetLimits(m_server.GetRequestLimits());
    request->SetBodyProgress(m_server.m_bodyWaitMs, m_server.m_bodyMinRate);
    request->AddResponseHeader("Server", ServerHeaderValue);
    const HTTPHeaders* head = nullptr;
    try
    {
        head = &request->GetHeaders(); // the request keeps it until it goes
    }
    catch (const Network::KXHTTPRefusedException& e)
    {
        request->RespondRefused(e.GetStatus());
        return Outcome::Linger; // the client may still be sending what was refused
    }

    // Formatting costs more than serving a small request: only when someone reads it.
    if (CKXLogger::IsLogEnabled(false))
        KX_LOG_INFO("Received request {0}: {1}\n", connection.served, head->GetRequestTarget());
    ++connection.served;
    if (CKXLogger::IsLogToOutputDebugViewEnabled())
        DebugOutput::Write(CUtils::StringUTF8ToWstring("Received request(" + std::to_string(connection.served) +
                                                       "): " + head->GetRequestTarget() + "\n"));

    bool closeAfter = false;
    AddConnectionHeaders(*request, *head, connection.keepAliveSeconds, closeAfter);
    // A client that expects "100 Continue" may never send the body it announced.
    const bool mayWithholdBody = head->GetHeader("Expect") == "100-continue";
    request->MarkHandlingStarted();
    HTTPRequest& served = *request;
    return Complete(connection, std::move(request), closeAfter, mayWithholdBody, [&] {
        m_server.ReceivedRequest(served);
        return connection.parking == nullptr; // else its handler parked it
    });
}

HTTPServer::HTTPProcessor::Outcome HTTPServer::HTTPProcessor::ResumeRequest(HTTPConnection& connection)
{
    HTTPConnection::Parking& parking = *connection.parking;
    std::unique_ptr<HTTPRequest> request = std::move(parking.request);
    HTTPRequest& resumed = *request;
    MHTTPWaiter& waiter = *parking.waiter;
    const bool timedOut = parking.timedOut;
    // A waiter that lets its deadline pass unanswered gets the answer of a handler that
    // answered nothing.
    return Complete(connection, std::move(request), parking.closeAfter, false,
                    [&] { return waiter.Resume(resumed, timedOut) || timedOut; });
}

HTTPServer::HTTPProcessor::Outcome HTTPServer::HTTPProcessor::Complete(HTTPConnection& connection,
                                                                       std::unique_ptr<HTTPRequest> request,
                                                                       bool closeAfter, bool mayWithholdBody,
                                                                       const std::function<bool()>& handle)
{
    // Its end from here on never waits for a host's call on it under way on another thread.
    HTTPRequest::Owned ended(request.release());
    HTTPRequest& current = *ended;
    Outcome outcome = Outcome::Keep;
    // False when the request is to wait (parked by its handler, or its waiter waits on).
    bool done = true;
    bool failed = false;
    {
        const HTTPHeaders& head = current.GetHeaders();
        std::lock_guard<std::mutex> serving(connection.servingLock);
        connection.servingWhat = head.GetRequestMethod() + " " + head.GetRequestTarget();
        connection.serving = &current;
    }
    try
    {
        // A stop or delete the handler calls knows its own request.
        const HandlerScope handler(m_server, current);
        done = handle();
    }
    catch (const Network::KXHTTPRefusedException& e)
    {
        // A body over the limit or whose framing breaks while it is read.
        current.RespondRefused(e.GetStatus());
        failed = true;
        outcome = Outcome::Linger;
    }
    catch (const KXException& e)
    {
        KX_LOG_ERROR("Error - KXException while processing request {0}", e.ToString(0, true));
        failed = true;
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("Error - std::exception while processing request {0}", e.what());
        failed = true;
    }
    catch (...)
    {
        KX_LOG_ERROR("Error - Exception (...) while processing request");
        failed = true;
    }
    bool answeredByStop = false;
    {
        // A stop answering the request meanwhile finishes first.
        std::lock_guard<std::mutex> serving(connection.servingLock);
        connection.serving = nullptr;
        answeredByStop = connection.answeredByStop;
    }
    if (answeredByStop)
    {
        // The stop answered it (or cut it off) and closed the connection: nothing more goes
        // out, whatever the handler did since.
        connection.parking.reset();
        return Outcome::Close;
    }
    if (failed)
        closeAfter = true;

    if (!done && !failed && connection.parking && !current.IsResponded() && !current.IsDelayedResponse())
    {
        HTTPConnection::Parking& parking = *connection.parking;
        parking.request.reset(ended.release());
        parking.closeAfter = closeAfter;
        parking.timedOut = false;
        return Outcome::Park;
    }
    // Answered (or failed) after all: its parking ends here.
    connection.parking.reset();

    if (current.IsDelayedResponse())
    {
        // Only this worker waits, until the stream is closed or a stop cuts it off; no lock
        // of the server is held.
        const std::shared_ptr<HTTPRequest::StreamLink> stream = current.GetStreamLink();
        if (stream && !m_dispatcher.WatchStream(connection, stream))
            stream->Cut(); // the server stops: nobody may wait for the stream any more
        current.WaitForResponse();
        if (stream)
            m_dispatcher.WatchStream(connection, nullptr);
        if (stream && !stream->IsWhole())
        {
            // The body broke off: a reset, not an end, so that no client takes what came for
            // the whole answer (a body that ends with the connection would read as whole).
            connection.socket->Reset();
            return Outcome::Close;
        }
        return !closeAfter && !current.IsClosingConnection() && current.DiscardBody(DiscardBodyLimit)
                   ? Outcome::Keep
                   : Outcome::Close;
    }
    if (outcome == Outcome::Keep && current.IsClosingConnection())
    {
        // The answer closes the connection (the handler turned the request away, or the
        // client asked): a body left unread is never read, only drained while the client
        // takes the answer.
        closeAfter = true;
        try
        {
            if (!current.DiscardBody(0))
                outcome = Outcome::Linger;
        }
        catch (const std::exception&)
        {
        }
    }
    if (!closeAfter)
    {
        try
        {
            if (!current.DiscardBody(mayWithholdBody ? 0 : DiscardBodyLimit))
            {
                closeAfter = true;
                outcome = Outcome::Linger;
            }
        }
        catch (const std::exception&)
        {
            closeAfter = true;
        }
    }
    if (closeAfter)
    {
        current.AddResponseHeader("Keep-Alive", ""); // removes it
        current.AddResponseHeader("Connection", "close");
        if (outcome == Outcome::Keep)
            outcome = Outcome::Close;
    }
    if (!current.IsResponded())
        current.Respond(500, "");
    return outcome; // the request's end writes the answer
}
