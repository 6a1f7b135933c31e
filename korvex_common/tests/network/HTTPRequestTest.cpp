/*
 * Drives HTTPRequest over real loopback connections and compares what the peer got with the exact
 * bytes expected. A fixture listens on a free port, a child process (a raw python3 sender or curl)
 * connects and sends the request, and the test accepts the connection and wraps it in an
 * HTTPRequest. The test then reads the head or body, answers, and lets the request go out of scope
 * before it closes the socket and reads the client's output file. The order matters: limits and
 * deferral are set before the step they govern, and the accepted socket has to outlive each
 * request built on it. Server and client share only the socket and that output file, so the checks
 * see the answer as it went over the wire.
 */
#include "Network/HTTPRequest.h"
#include "Network/NetworkExceptions.h"
#include "CUtils.h"
#include "CopyLimits.h"
#include "Exceptions.h"
#include "Network/MultipartBody.h"

#include "NetworkTestSupport.h"
#include "TestSupport.h"
#include "Patience.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>
#include <thread>

namespace
{
using Network::Socket;
using NetworkTest::BackgroundProcess;

// Carries its own line end, so an expected head needs just one more "\r\n" after it to form the
// blank line that ends the head.
const std::string NoCache = "Cache-Control: no-cache, no-store\r\n";

// The bytes of a chunked body, checking each chunk's framing.
std::string DecodeChunked(const std::string& raw, size_t* largestChunk = nullptr)
{
    std::string body;
    size_t position = 0;
    for (;;)
    {
        // Traced with "5\r\nhello\r\n0\r\n\r\n": the size line ends at 1, the data starts at 3 and
        // the position moves to 8, then past the line end to 10. The next size is 0, the position
        // becomes 13 and the rest is the closing blank line, so "hello" is returned. Framing
        // errors come back as marker texts, which then fail the caller's comparison and show what
        // was wrong.
        const size_t lineEnd = raw.find("\r\n", position);
        if (lineEnd == std::string::npos)
            return "<no size line>";
        // Sizes are hexadecimal: "f" means 15 bytes. A line that starts with no hex digit makes
        // stoul throw, which fails the test as well.
        const size_t size = std::stoul(raw.substr(position, lineEnd - position), nullptr, 16);
        if (largestChunk)
            *largestChunk = std::max(*largestChunk, size);
        position = lineEnd + 2;
        // The zero chunk must be followed by the blank line and nothing else, so trailer fields or
        // stray bytes after the body count as a bad end.
        if (size == 0)
            return raw.substr(position) == "\r\n" ? body : "<bad end>";
        body += raw.substr(position, size);
        position += size;
        if (raw.compare(position, 2, "\r\n") != 0)
            return "<bad chunk end>";
        position += 2;
    }
}

// Gives each test a listening socket, a temporary folder and at most one current client process.
// m_client is declared last and therefore destroyed first, before the socket it talks to and the
// folder that holds its output file.
class HTTPRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system choose a free port, so parallel runs don't collide. The port
        // really taken, and whether the socket is IPv6, can be read back only after this call.
        m_server.CreateServer(0, true);
        m_ipv6 = m_server.GetLocalAddress().GetType() == Network::NetAddress::IPv6;
        m_port = m_server.GetLocalAddress().GetPort();
    }

    std::string BaseUrl() const
    {
        return std::string("http://") + (m_ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(m_port);
    }

    // A python3 peer sends the bytes; the accepted connection is returned.
    std::unique_ptr<Socket> AcceptRaw(const std::string& payload, bool halfClose = false)
    {
        // The client has to be started before Accept, which would otherwise have no connection to
        // return. Every client writes to the same client.out, so a test that loops over cases must
        // call Received before it starts the next one. With halfClose the peer ends its sending
        // side after the payload, so missing bytes show up as the end of the stream instead of a
        // wait.
        m_client = NetworkTest::StartRawClient(NetworkTest::LoopbackHost(m_ipv6), m_port, payload,
                                               m_dir.Path(), m_dir.File("client.out"), halfClose);
        return std::unique_ptr<Socket>(m_server.Accept());
    }

    std::unique_ptr<Socket> AcceptCurl(std::vector<std::string> arguments)
    {
        // The common options go in front of the caller's. The time limit makes curl give up if no
        // answer comes, so that the Wait in Received can't hang for good.
        arguments.insert(arguments.begin(), {"curl", "-s", "--max-time", KorvexTest::PatientSeconds(60)});
        m_client.reset(new BackgroundProcess(arguments, m_dir.File("client.out")));
        return std::unique_ptr<Socket>(m_server.Accept());
    }

    // Everything the peer received once the connection closes.
    std::string Received(Socket& connection)
    {
        // Closing comes first because a client that reads up to the end of the stream finishes
        // only then. Waiting for the process afterwards makes sure that its output file is
        // complete before it is read. Call this once the HTTPRequest is gone, so that whatever it
        // still writes at its end is included.
        connection.Close();
        m_client->Wait();
        return KorvexTest::ReadFileBytes(m_dir.File("client.out"));
    }

    KorvexTest::TempDir m_dir;
    Socket m_server;
    bool m_ipv6 = false;
    int m_port = 0;
    std::unique_ptr<BackgroundProcess> m_client;
};

TEST_F(HTTPRequestTest, RespondWritesTheExactHead)
{
    auto connection = AcceptRaw("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    {
        HTTPRequest request(*connection, 5000);
        // Asking for the method does not read from the socket: it stays empty until GetHeaders has
        // received the head, and is "GET" afterwards.
        EXPECT_EQ(request.GetMethod(), "");
        EXPECT_EQ(request.GetHeaders().GetHeader("host"), "h");
        EXPECT_EQ(request.GetMethod(), "GET");
        request.Respond(404, "Not Found");
        EXPECT_TRUE(request.IsResponded());
        EXPECT_TRUE(request.IsReceived());
    }
    EXPECT_EQ(Received(*connection),
              "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\nServer: KXSocket\r\n"
              "Content-Length: 0\r\nCache-Control: no-cache, no-store\r\n\r\n");
}

TEST_F(HTTPRequestTest, StatusLineFollowsRequestProtocolAndCarriesTheMessageAsAsciiText)
{
    struct Case
    {
        const char* startLine;
        // 0 marks a start line that must be refused while the head is read. Were it accepted,
        // Respond(0) would throw too, as 0 is not a valid response code.
        int code;
        const char* message;
        const char* statusLine;
    };
    // A character outside ASCII becomes one "?" however many bytes it has: two for the first in
    // the name, four for the last. Line ends inside a message turn into blanks, control characters
    // at its end disappear, and a message with nothing left falls back to the standard text for
    // the code, or "Unknown". The literal is split after \xBE because the "a" that follows would
    // be read as another hex digit.
    const Case cases[] = {
        {"GET / HTTP/1.1", 400, "Bad value: x (100%)", "HTTP/1.1 400 Bad value: x (100%)\r\n"},
        {"GET / HTTP/1.1", 400,
         "Name \"\xC5\xBE"
         "alu\xF0\x9F\x98\x80\"\t\x7F",
         "HTTP/1.1 400 Name \"?alu?\"\r\n"},
        {"GET / HTTP/1.1", 500, "\r\n", "HTTP/1.1 500 Internal Server Error\r\n"},
        {"GET / HTTP/1.0", 200, "", "HTTP/1.0 200 OK\r\n"},
        {"GET / HTTP/1.1", 418, "", "HTTP/1.1 418 Unknown\r\n"},
        {"GET / HTTP/1.1", 500, "\xC4\x8D\r\nX-Injected: 1", "HTTP/1.1 500 ?  X-Injected: 1\r\n"},
        // A line end inside the start line: the head is refused as it stands.
        {"GET / HTTP/1.1\nX-Injected: 1", 0, "", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.startLine);
        auto connection = AcceptRaw(std::string(c.startLine) + "\r\nHost: h\r\n\r\n");
        {
            HTTPRequest request(*connection, 5000);
            try
            {
                request.GetHeaders();
                request.Respond(c.code, c.message);
            }
            catch (const Network::KXHTTPRefusedException& e)
            {
                // The refusal arrives as an exception that carries the status to answer with, and
                // RespondRefused can still answer although no valid head was taken.
                EXPECT_EQ(c.code, 0) << e.what();
                request.RespondRefused(e.GetStatus());
            }
        }
        const std::string received = Received(*connection);
        EXPECT_EQ(received.substr(0, received.find("\r\n") + 2), c.statusLine);
        // Neither the message nor the start line may bring its own line end into the answer, where
        // the rest would read as a separate header field.
        EXPECT_EQ(received.find("\r\nX-Injected"), std::string::npos);
    }
}

TEST_F(HTTPRequestTest, HandlerFieldsReplaceTheDefaults)
{
    auto connection = AcceptRaw("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    {
        HTTPRequest request(*connection, 5000);
        request.GetHeaders();
        // Fields set by the handler take the place of the defaults with the same name, so Server
        // and Cache-Control appear once, with the handler's values. An empty value removes the
        // field again, as X-Gone shows, and switching off cross requests drops
        // Access-Control-Allow-Origin. The expected head lists the set fields by name, with
        // Content-Length after them.
        request.AddResponseHeader("Keep-Alive", "timeout=5");
        request.AddResponseHeader("Cache-Control", "max-age=60");
        request.AddResponseHeader("Server", "Mine");
        request.AddResponseHeader("X-Gone", "1");
        request.AddResponseHeader("X-Gone", "");
        request.SetAllowCrossRequest(false);
        request.RespondHttp("ab", 201, "text/plain", "");
        try
        {
            request.RespondHttp("cd", 200, "text/plain", "");
            FAIL();
        }
        catch (const KXIOException& e)
        {
            EXPECT_STREQ(e.what(), "Request is already served");
        }
        // Once answered, the request gives out no more data. CheckValid(false) reports this by its
        // result, whereas CheckValid(true) throws.
        EXPECT_THROW(request.GetURI(), KXIOException);
        EXPECT_FALSE(request.CheckValid(false));
    }
    EXPECT_EQ(Received(*connection),
              "HTTP/1.1 201 Unknown\r\nCache-Control: max-age=60\r\nContent-Type: text/plain\r\n"
              "Keep-Alive: timeout=5\r\nServer: Mine\r\nContent-Length: 2\r\n\r\nab");
}

// A header name of the answer that is no token (a blank in it or at its end, a colon,
// nothing at all) is refused where it is set, rather than taken and left out of the answer
// without a word; the names the server, its CORS answers, the file routes and a host's
// completion set go out as set, as curl reads them.
TEST_F(HTTPRequestTest, AnswerHeaderNamesThatAreNoTokensAreRefusedWhereTheyAreSet)
{
    auto connection = AcceptCurl({"-i", BaseUrl() + "/x"});
    const std::pair<std::string, std::string> taken[] = {
        {"Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"Server", "Mine"},
        {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
        {"Access-Control-Max-Age", "86400"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Type", "application/json"},
    };
    {
        HTTPRequest request(*connection, 5000);
        request.GetHeaders();
        for (const std::string name : {"X Token", "Authorization ", "", "X:Y", "caf\xC3\xA9"})
        {
            try
            {
                request.AddResponseHeader(name, "refused-value");
                // ADD_FAILURE lets the loop go on to the remaining names, where FAIL would leave
                // the test at the first one.
                ADD_FAILURE() << name;
            }
            catch (const KXException& e)
            {
                EXPECT_EQ(std::string(e.what()),
                          "A header of the answer has no valid name: \"" + name + "\"");
            }
        }
        // The valid fields are set after the refusals on the same request, which shows that a
        // refused name leaves it usable.
        for (const auto& field : taken)
            request.AddResponseHeader(field.first, field.second);
        request.Respond(200, "");
    }
    const std::string received = Received(*connection);
    // The search starts with the line end before the name, so only a whole header line matches,
    // not the same text inside another value.
    for (const auto& field : taken)
        EXPECT_NE(received.find("\r\n" + field.first + ": " + field.second + "\r\n"), std::string::npos)
            << received;
    EXPECT_EQ(received.find("refused-value"), std::string::npos) << received;
}

TEST_F(HTTPRequestTest, InvalidResponsesAreRefused)
{
    auto connection = AcceptRaw("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    HTTPRequest request(*connection, 5000);
    // 99 and 600 are the values just outside the HTTP status classes 1xx to 5xx. A refused code
    // must leave the request unanswered, or the valid Respond after the loop would fail as a
    // second answer.
    for (const int code : {0, -7, 99, 600, 1000})
    {
        try
        {
            request.Respond(code, "");
            ADD_FAILURE() << code;
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), "Invalid response code");
        }
        EXPECT_FALSE(request.IsResponded()) << code;
    }
    // After a 408 answer, later reads report the timeout instead of the usual "Request is already
    // served".
    request.Respond(408, "");
    try
    {
        request.GetHeaders();
        FAIL();
    }
    catch (const KXIOException& e)
    {
        EXPECT_STREQ(e.what(), "Request timed out");
    }
    // With the socket closed as well, CheckValid names the closed socket rather than the answer
    // given before: the state of the connection is what gets reported.
    connection->Close();
    try
    {
        request.CheckValid(true);
        FAIL();
    }
    catch (const KXIOException& e)
    {
        EXPECT_STREQ(e.what(), "Socket is terminated");
    }
}

TEST_F(HTTPRequestTest, CurlHttp10GetsAnHttp10Answer)
{
    auto connection = AcceptCurl({"-i", "--http1.0", BaseUrl() + "/old"});
    {
        HTTPRequest request(*connection, 5000);
        EXPECT_EQ(request.GetHeaders().GetProtocol(), "HTTP/1.0");
        request.RespondHttp("fine", 200, "text/plain", "");
    }
    const std::string received = Received(*connection);
    EXPECT_EQ(received.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    // The last 8 characters are the 4 of the blank line and the 4 of "fine", so nothing may follow
    // the body.
    EXPECT_EQ(received.substr(received.size() - 8), "\r\n\r\nfine");
}

// The answer {"a":1,"b":"x"} as one chunk after the JSON head.
void ExpectSmallJsonAnswer(const std::string& received)
{
    const std::string head =
        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
        "Server: KXSocket\r\nTransfer-Encoding: chunked\r\n" +
        NoCache + "\r\n";
    // ASSERT leaves the function if the head differs. Otherwise the substr below would throw on an
    // answer shorter than the head. The chunk size "f" is 15, the length of the compact JSON text,
    // in which the keys come sorted although the callers set "b" first.
    ASSERT_EQ(received.substr(0, head.size()), head);
    EXPECT_EQ(received.substr(head.size()), "f\r\n{\"a\":1,\"b\":\"x\"}\r\n0\r\n\r\n");
}

TEST_F(HTTPRequestTest, RespondJsonStreamsCompactChunks)
{
    // With --raw curl hands on the chunk framing undecoded, and -i puts the head in front; the
    // comparison needs both.
    auto connection = AcceptCurl({"-i", "--raw", BaseUrl() + "/json"});
    Json::Value value(Json::objectValue);
    value["b"] = "x";
    value["a"] = 1;
    {
        HTTPRequest request(*connection, 5000);
        // GetURI receives the head by itself, so no call of GetHeaders is needed first.
        request.GetURI();
        request.RespondJson(value, 200, "");
        EXPECT_TRUE(request.IsDelayedResponse());
        // No other thread could close the stream here, so this returns only because RespondJson
        // has written and closed the whole answer itself.
        request.WaitForResponse();
        EXPECT_THROW(request.Respond(200, ""), KXIOException);
    }
    ExpectSmallJsonAnswer(Received(*connection));
}

// The main thread builds the answer, the worker that took the request writes and sends it.
TEST_F(HTTPRequestTest, ADeferredJsonAnswerIsKeptUntilTheWorkerSendsIt)
{
    auto connection = AcceptCurl({"-i", "--raw", BaseUrl() + "/json"});
    Json::Value value(Json::objectValue);
    value["b"] = "x";
    value["a"] = 1;
    {
        HTTPRequest request(*connection, 5000);
        request.GetURI();
        // Has to come before RespondJson, which then just keeps the value. The request already
        // counts as responded, so no second answer can be given, but nothing is streamed until
        // SendDeferredAnswer. The test plays both threads in turn.
        request.DeferJsonAnswer();
        request.RespondJson(std::move(value), 200, "");
        EXPECT_TRUE(request.IsResponded());
        EXPECT_FALSE(request.IsDelayedResponse()) << "written before the worker sent it";
        request.SendDeferredAnswer();
        EXPECT_TRUE(request.IsDelayedResponse());
        request.WaitForResponse();
        EXPECT_THROW(request.Respond(200, ""), KXIOException);
    }
    ExpectSmallJsonAnswer(Received(*connection));
}

TEST_F(HTTPRequestTest, LargeJsonGoesOutInBoundedChunks)
{
    auto connection = AcceptCurl({"--raw", BaseUrl() + "/big"});
    Json::Value value(Json::arrayValue);
    // The compact text is 378891 bytes long: 288890 for the names, 60000 quotes, 29999 commas and
    // 2 brackets. With at most 65529 bytes (0xFFF9) in a chunk, it needs at least 6 of them, so
    // the bound below is really put to the test.
    for (int i = 0; i < 30000; ++i)
        value.append("item-" + std::to_string(i));
    {
        HTTPRequest request(*connection, 5000);
        request.GetHeaders();
        request.RespondJson(value, 200, "");
    }
    Json::StreamWriterBuilder builder;
    // An empty indentation makes jsoncpp write compact text without line breaks, the form in which
    // RespondJson sends it.
    builder["indentation"] = "";
    size_t largest = 0;
    EXPECT_EQ(DecodeChunked(Received(*connection), &largest), Json::writeString(builder, value));
    EXPECT_LE(largest, 0xFFF9u);
    EXPECT_GT(largest, 0u);
}

TEST_F(HTTPRequestTest, RespondJsonExceptionDescribesTheException)
{
    auto connection = AcceptCurl({BaseUrl() + "/fail"});
    {
        HTTPRequest request(*connection, 5000);
        request.GetHeaders();
        request.RespondJsonException(KXIOException(-7, "disk gone"), 500, "Broken");
    }
    Json::Value answer;
    std::string errors;
    const std::string text = Received(*connection);
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &answer, &errors)) << text;
    EXPECT_EQ(answer["error"].asInt(), -7);
    EXPECT_EQ(answer["message"].asString(), "disk gone");
    EXPECT_NE(answer["exception"].asString().find("disk gone"), std::string::npos);
    EXPECT_TRUE(answer.isMember("error_message"));
    // The quotes are part of the searched text, so "error" doesn't match inside "error_message",
    // nor does "message". The order of the keys in the text is checked here, which the parsed
    // value could not show.
    EXPECT_LT(text.find("\"error\""), text.find("\"error_message\""));
    EXPECT_LT(text.find("\"exception\""), text.find("\"message\""));
}

TEST_F(HTTPRequestTest, RespondDelayedStreamsTheBody)
{
    auto connection = AcceptCurl({"-i", "--raw", BaseUrl() + "/stream"});
    {
        HTTPRequest request(*connection, 5000);
        request.GetHeaders();
        // Declared after the request and so destroyed before it. Destroying the stream closes it
        // and writes the final zero chunk, which the expected answer ends with. Each WriteString
        // goes out as a chunk of its own, here of 5 and 6 bytes.
        std::unique_ptr<HTTPRequest::HTTPRequestOutputStream> stream(
            request.RespondDelayed(200, "Streaming now"));
        stream->WriteString("hello");
        stream->WriteString(" world");
        try
        {
            // An interim 102 message can only come before the final answer, and RespondDelayed has
            // already begun that one.
            request.Progress(1, 2, L"");
            FAIL();
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), "Progress can't be sent on delayed response");
        }
    }
    const std::string received = Received(*connection);
    EXPECT_EQ(received,
              "HTTP/1.1 200 Streaming now\r\nAccess-Control-Allow-Origin: *\r\n"
              "Content-Type: application/octet-stream\r\nServer: KXSocket\r\nTransfer-Encoding: chunked\r\n" +
                  NoCache + "\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
}

TEST_F(HTTPRequestTest, ProgressMessagesPrecedeTheAnswer)
{
    auto connection = AcceptRaw("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    {
        HTTPRequest request(*connection, 5000);
        request.GetHeaders();
        request.MarkHandlingStarted();
        // A denominator of 0 means that the total isn't known, so nothing is written after the
        // slash: "0/" and "5/". Once a total is given it may no longer shrink. A message in ASCII
        // is sent in quotes; any other goes out as percent-encoded UTF-8, so U+010D becomes
        // %c4%8d.
        request.Progress(0, 0, L"");
        request.Progress(5, 0, L"");
        request.Progress(5, 10, L"Copying");
        request.Progress(6, 10, L"\u010d\u00e1");
        // Each pair is measured against the last accepted progress, 6/10: 2 is below 6, 4 is below
        // its own numerator 7, and 9 is enough for 7 but below 10. 7/4 breaks the last rule too,
        // which shows that the comparison with the numerator comes first.
        const struct
        {
            int numerator, denominator;
            const char* message;
        } refused[] = {{2, 10, "Nominator MUST not decrease"},
                       {7, 4, "Denominator MUST NOT be smaller than nominator"},
                       {7, 9, "Denominator MUST NOT decrease"}};
        for (const auto& r : refused)
        {
            try
            {
                request.Progress(r.numerator, r.denominator, L"");
                FAIL() << r.message;
            }
            catch (const KXException& e)
            {
                EXPECT_STREQ(e.what(), r.message);
            }
        }
        request.Respond(200, "");
        EXPECT_THROW(request.Progress(7, 10, L""), KXIOException);
    }
    const std::string received = Received(*connection);
    const std::string progress = "HTTP/1.1 102 Processing\r\nProgress: 0/\r\n\r\n"
                                 "HTTP/1.1 102 Processing\r\nProgress: 5/\r\n\r\n"
                                 "HTTP/1.1 102 Processing\r\nProgress: 5/10 \"Copying\"\r\n\r\n"
                                 "HTTP/1.1 102 Processing\r\nProgress: 6/10 UTF-8'cz-CZ'%c4%8d%c3%a1\r\n\r\n";
    ASSERT_EQ(received.substr(0, progress.size()), progress);
    // The final answer must start right after the four accepted messages, which proves that the
    // refused calls sent nothing.
    EXPECT_EQ(received.substr(progress.size(), 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(HTTPRequestTest, CurlFormUploadParsesToExactBytes)
{
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<char>(i));
    // Gives 518 bytes: all 256 byte values, then a line that looks like the start of a boundary,
    // then the 256 values again. A parser that splits at a bare "--" or stops at a zero byte would
    // cut the part short.
    binary += "\r\n--\r\n" + binary;
    KorvexTest::WriteFileBytes(m_dir.File("bin"), binary);
    auto connection =
        AcceptCurl({"-i", "-F", "f=@" + m_dir.File("bin"), "-F", "t=%41", BaseUrl() + "/upload"});
    MultipartBody parts;
    {
        HTTPRequest request(*connection, 5000);
        EXPECT_FALSE(request.IsShortRequest() && request.GetHeaders().GetHeader("content-length").empty());
        ASSERT_TRUE(request.GetMultipartBody(parts));
        // GetPartData returns the bytes as sent, while GetPart decodes percent escapes, so "%41"
        // is read as "A" only by the latter.
        EXPECT_EQ(parts.GetPartData(L"f"), binary);
        EXPECT_EQ(parts.GetPartData(L"t"), "%41");
        EXPECT_EQ(parts.GetPart(L"t"), L"A");
        std::string fileName;
        ASSERT_NE(parts.FindPart(L"f"), nullptr);
        parts.FindPart(L"f")->headers.GetHeaderPart("Content-Disposition", "filename", fileName);
        EXPECT_EQ(fileName, "bin");
        request.RespondMultipart(parts, 200, "");
    }
    const std::string received = Received(*connection);
    const std::string marker = "boundary=";
    const size_t boundaryAt = received.find(marker);
    ASSERT_NE(boundaryAt, std::string::npos);
    // Takes the boundary as everything from "boundary=" to the end of that header line, which
    // works as long as it is unquoted and the last parameter there.
    const std::string boundary = received.substr(
        boundaryAt + marker.size(), received.find("\r\n", boundaryAt) - boundaryAt - marker.size());
    MultipartBody echoed;
    echoed.ParseMultipart(received.substr(received.find("\r\n\r\n") + 4), boundary);
    EXPECT_EQ(echoed.GetPartData(L"f"), binary);
    EXPECT_EQ(echoed.GetPart(L"t"), L"A");
}

TEST_F(HTTPRequestTest, UrlEncodedBodiesByBareMediaType)
{
    struct Case
    {
        const char* contentType;
        bool parsed;
    };
    // A parameter such as charset doesn't stop the body from being parsed as a form, and a
    // multipart type that names no boundary gives nothing to split by, so it is reported as not
    // parsed.
    const Case cases[] = {{"application/x-www-form-urlencoded; charset=utf-8", true},
                          {"APPLICATION/X-WWW-FORM-URLENCODED", false},
                          {"multipart/form-data", false},
                          {"text/plain", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.contentType);
        const std::string body = "a=1&b=x%20y&c";
        auto connection =
            AcceptRaw("POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: " + std::string(c.contentType) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        HTTPRequest request(*connection, 5000);
        MultipartBody parts;
        // A marker for what happens to the caller's object: a parsed body replaces its former
        // parts, while a body that isn't parsed leaves them alone.
        parts.AddPart(L"untouched", std::wstring(L"1"));
        EXPECT_EQ(request.GetMultipartBody(parts), c.parsed);
        EXPECT_EQ(parts.HasPart(L"untouched"), !c.parsed);
        if (c.parsed)
        {
            EXPECT_EQ(parts.GetPartData(L"b"), "x y");
        }
        // Parsing the form doesn't use up the body; the original text, still encoded, can be read
        // afterwards.
        EXPECT_EQ(request.GetBody(), body);
        request.Respond(204, "");
    }
}

TEST_F(HTTPRequestTest, ShortRequestsByContentLength)
{
    // 65535 is the largest announced length that counts as short. A request that announces no
    // length, or comes in chunks, is not short, because its size can't be known from the head.
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"Content-Length: 65535\r\n", true},
        {"Content-Length: 65536\r\n", false},
        {"Transfer-Encoding: chunked\r\n", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        // The announced bodies are never sent, so the decision and the answer must both do without
        // reading one; waiting for it would run into the timeout.
        auto connection = AcceptRaw(std::string("POST / HTTP/1.1\r\nHost: h\r\n") + c.first + "\r\n");
        HTTPRequest request(*connection, 5000);
        EXPECT_EQ(request.IsShortRequest(), c.second);
        request.Respond(200, "");
    }
}

TEST_F(HTTPRequestTest, MalformedHeadLinesStillParse)
{
    auto connection = AcceptRaw("GET /p/q/?x=1&y=%C4%8D HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nNoColonLine\r\n"
                                "Content-Type : text/plain\r\nX-Empty:\r\n\r\n");
    {
        HTTPRequest request(*connection, 5000);
        const HTTPHeaders& head = request.GetHeaders();
        // The list with one empty string shows that the line was kept as a field without a value.
        // In the Content-Type line the name ends at the blank, so the colon behind it becomes part
        // of the value.
        EXPECT_EQ(head.GetHeaders("nocolonline"), (std::vector<std::string>{""}));
        EXPECT_EQ(head.GetHeader("content-type"), ": text/plain");
        EXPECT_EQ(head.GetHeader("x-empty"), "");
        // The request target holds only a path, so server and port come from the Host field. The
        // local part is given without its outer slashes: "/p/q/?x=1" yields "p/q".
        const URI& uri = request.GetURI();
        EXPECT_EQ(uri.GetServer(), L"127.0.0.1");
        EXPECT_EQ(uri.GetPort(), 8080);
        EXPECT_EQ(uri.GetLocalPart(), L"p/q");
        std::wstring y;
        EXPECT_TRUE(uri.GetParameter(L"y", y));
        EXPECT_EQ(y, L"\u010d");
        // With false the old parameters stay and follow the new ones; with true they are dropped,
        // which leaves only "id=8".
        request.UpdateURI(L"rest", {{L"id", L"7"}}, false);
        EXPECT_EQ(request.GetURI().ToString(), "127.0.0.1:8080/rest?id=7&x=1&y=%C4%8D");
        request.UpdateURI(L"", {{L"id", L"8"}}, true);
        EXPECT_EQ(request.GetURI().ToString(), "127.0.0.1:8080/?id=8");
        EXPECT_EQ(request.GetBody(), "");
        EXPECT_EQ(request.GetRemoteAddress().GetPort(), 0);
        request.Respond(200, "");
    }
    EXPECT_EQ(Received(*connection).substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(HTTPRequestTest, BrokenRequestsThrowAndNeverHang)
{
    struct Case
    {
        const char* name;
        std::string payload;
        bool body; // the error comes when the body is read
        const char* message;
        int code;
    };
    const Case cases[] = {
        {"response head", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "Unexpected headers type",
         0},
        {"truncated body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd", true,
         "Connection closed before response fully received", 0},
        {"truncated head", "POST / HTTP/1.1\r\nHost: h\r\nContent-Len", false,
         "Connection closed before headers was received.", -78415615},
        {"nothing", "", false, "Connection closed before headers was received.", -78415615},
        {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ten\r\n\r\n", true,
         "Invalid request. Unexpected content length value", 0},
        {"bad chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", true,
         "Invalid chunk size", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The client half-closes, so a truncated request ends at once with "Connection closed"
        // instead of waiting out the 5000 ms.
        auto connection = AcceptRaw(c.payload, true);
        {
            HTTPRequest request(*connection, 5000);
            try
            {
                if (c.body)
                    request.GetBody();
                else
                    request.GetHeaders();
                FAIL() << "no exception";
            }
            catch (const KXIOException& e)
            {
                EXPECT_STREQ(e.what(), c.message);
                EXPECT_EQ(e.GetErrorCode(), c.code);
            }
            // If only the body was broken, the head has been read and the request can still be
            // answered.
            if (c.body)
                request.Respond(400, "");
        }
        const std::string received = Received(*connection);
        if (c.body)
        {
            EXPECT_EQ(received.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
        }
        else
        {
            EXPECT_EQ(received, ""); // no head was read: nothing is answered
        }
    }
}

TEST_F(HTTPRequestTest, LimitsOnHeadAndBody)
{
    {
        // The value of this one field is as long as the whole head may be, so the start line and
        // the field name push it over the limit.
        auto connection = AcceptRaw(
            "GET / HTTP/1.1\r\nX-Big: " + std::string(HTTPInputStream::DefaultMaxHeadSize, 'h') + "\r\n\r\n");
        HTTPRequest request(*connection, 5000);
        try
        {
            request.GetHeaders();
            FAIL();
        }
        catch (const Network::KXHTTPLimitException& e)
        {
            EXPECT_EQ(e.GetErrorCode(), 431);
        }
    }
    HTTPInputStream::Limits limits;
    // The bound is inclusive: 101 bytes are refused and 100 are read. The limits must be set
    // before the first read, and after the refused body the request still takes an answer.
    limits.maxBodyInMemory = 100;
    {
        auto connection =
            AcceptRaw("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'));
        HTTPRequest request(*connection, 5000);
        request.SetLimits(limits);
        EXPECT_THROW(request.GetBody(), Network::KXHTTPLimitException);
        request.Respond(413, "");
    }
    {
        auto connection =
            AcceptRaw("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'));
        HTTPRequest request(*connection, 5000);
        request.SetLimits(limits);
        EXPECT_EQ(request.GetBody().size(), 100u);
        request.Respond(200, "");
    }
}

// A body longer than the spool size waits in a temporary file of the request: read whole
// only on request, moved (not copied through memory) by SaveBody, removed with the request.
TEST_F(HTTPRequestTest, LargeBodiesAreKeptInATemporaryFile)
{
    // Must be set before a body is received, as the spool files are created below this path. The
    // setting isn't tied to the fixture, so the end of the test replaces it.
    CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(m_dir.File("root")));
    std::string body;
    for (int i = 0; body.size() < 100; ++i)
        body += std::to_string(i) + ",";
    body.resize(100);
    const auto chunked = [](const std::string& bytes) {
        std::string text;
        for (size_t at = 0; at < bytes.size(); at += 30)
        {
            const std::string chunk = bytes.substr(at, 30);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            text += size + chunk + "\r\n";
        }
        return text + "0\r\n\r\n";
    };
    const std::string byLength = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + body;
    const std::string byChunks = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body);
    enum Refusal
    {
        None,
        WithTheHead, // before any of the body is read
        WhileRead,
        InMemory, // only GetBody: the file is there to be saved
    };
    struct Case
    {
        const char* name;
        // A reference, so the two request texts above have to live as long as the table.
        const std::string& request;
        int64_t spoolSize;
        int64_t maxBody;
        int64_t maxInMemory;
        bool inFile;
        Refusal refusal;
    };
    // The sizes are inclusive as well: 100 bytes stay in memory at a spool size of 100 and go to a
    // file at 99. An announced length over the body limit is refused by GetHeaders, before any
    // spool file is needed, while chunks can only be counted as they arrive.
    const Case cases[] = {
        {"within the spool size", byLength, 100, 100, 100, false, None},
        {"announced over the spool size", byLength, 99, 100, 100, true, None},
        {"chunks growing over the spool size", byChunks, 40, 100, 100, true, None},
        {"announced over the body limit", byLength, 10, 99, 100, false, WithTheHead},
        {"chunks growing over the body limit", byChunks, 10, 99, 100, false, WhileRead},
        {"in a file, over the in-memory bound", byLength, 10, 100, 99, true, InMemory},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string saved = m_dir.File("saved");
        std::remove(saved.c_str());
        std::wstring spool;
        {
            auto connection = AcceptRaw(c.request);
            HTTPRequest request(*connection, 5000);
            HTTPInputStream::Limits limits;
            limits.bodySpoolSize = c.spoolSize;
            limits.maxBody = c.maxBody;
            limits.maxBodyInMemory = c.maxInMemory;
            request.SetLimits(limits);
            if (c.refusal == WithTheHead)
            {
                EXPECT_THROW(request.GetHeaders(), Network::KXHTTPLimitException);
                continue;
            }
            if (c.refusal == WhileRead)
            {
                EXPECT_THROW(request.ReceiveBody(), Network::KXHTTPLimitException);
                continue;
            }
            request.ReceiveBody();
            // The path has to be fetched before SaveBody moves the file away, as it is needed
            // later to check that nothing was left behind.
            spool = request.GetBodyFile();
            EXPECT_EQ(!spool.empty(), c.inFile);
            EXPECT_EQ(request.GetBodySize(), 100);
            EXPECT_EQ(request.GetBodyStart(4), body.substr(0, 4));
            if (c.inFile)
            {
                EXPECT_EQ(KorvexTest::ReadFileBytes(CUtils::WstringToStringUTF8(spool)), body);
            }
            if (c.refusal == InMemory)
            {
                // The refusal concerns only loading the body into memory; the spool file stays
                // intact, so SaveBody must still work after it.
                EXPECT_THROW(request.GetBody(), Network::KXHTTPLimitException);
            }
            else
            {
                EXPECT_EQ(request.GetBody(), body);
            }
            ASSERT_TRUE(request.SaveBody(CUtils::StringUTF8ToWstring(saved)));
            request.Respond(200, "");
        }
        // Read after the request is gone, so this also shows that its cleanup doesn't take the
        // saved file with it.
        EXPECT_EQ(KorvexTest::ReadFileBytes(saved), body);
        if (c.inFile)
        {
            EXPECT_FALSE(CUtils::FileExists(spool)) << "moved, not copied";
        }
    }
    // Not saved: the file goes with the request.
    std::wstring file;
    {
        auto connection = AcceptRaw(byLength);
        HTTPRequest request(*connection, 5000);
        HTTPInputStream::Limits limits;
        limits.bodySpoolSize = 10;
        request.SetLimits(limits);
        request.ReceiveBody();
        file = request.GetBodyFile();
        ASSERT_TRUE(CUtils::FileExists(file));
        request.Respond(200, "");
    }
    EXPECT_FALSE(CUtils::FileExists(file));
    CUtils::SetSystemProgramDataPath(std::wstring());
}

// A body spooled on a disk that takes nothing more fails as the disk refused it, even
// when its bytes fit in the C library's buffer and only the file's close could tell:
// the request never holds a cut body, and no spool file is left.
TEST_F(HTTPRequestTest, ASpoolOnAFullDiskFailsTheBody)
{
    // The library's temporary folder, judged from "/", on the small file system.
    if (const std::string unmapped = KorvexTest::RootOwnerUnmappedReason(); !unmapped.empty())
        GTEST_SKIP() << unmapped;
    const std::string body(100, 'b');
    auto connection = AcceptRaw("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + body);
    // The lambda reports through the text it returns, which arrives as child.text. Success,
    // failure and the number of files left are therefore all put into one string and compared at
    // the end.
    const KorvexTest::ChildResult child = KorvexTest::RunOnSmallFileSystem(
        256 * 1024,
        [&](const std::string& folder) -> std::string
        {
            CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(folder + "/root"));
            const std::wstring temp = CUtils::GetTempPathKX(); // made while there is room
            if (temp.empty() || !KorvexTest::FillFileSystem(folder))
                return "setup failed";
            HTTPRequest request(*connection, 5000);
            HTTPInputStream::Limits limits;
            limits.bodySpoolSize = 10;
            request.SetLimits(limits);
            // The caller's budget sees no free-space bound: the disk itself refuses.
            CopyLimits bounds;
            bounds.minFreeBytes = 0;
            CopyBudget budget(bounds, temp, nullptr);
            budget.SetFreeSpaceProbe([] { return int64_t{-1}; });
            std::string outcome;
            try
            {
                request.ReceiveBody(&budget);
                outcome = "received " + std::to_string(request.GetBodySize()) + " bytes";
            }
            catch (const KXIOException& e)
            {
                outcome = std::string(e.what()) + " (" + std::to_string(e.GetErrorCode()) + ")";
            }
            // The files are counted while the request still exists, so the spool must have been
            // removed by the failure itself and not by the destructor.
            return outcome + "; files left: " + std::to_string(KorvexTest::FileNames(KorvexTest::N(temp)).size());
        });
    if (child.text.rfind(KorvexTest::SmallFileSystemUnavailable, 0) == 0)
        GTEST_SKIP() << child.text;
    EXPECT_EQ(child.text, "Failed to close file output stream (" + std::to_string(ENOSPC) + "); files left: 0");
}

TEST_F(HTTPRequestTest, SilentClientTimesOut)
{
    // The client sends nothing and, unlike in the "nothing" case above, doesn't half-close, so the
    // 100 ms run out. A timeout must leave the socket connected, which lets the caller decide what
    // to do with it.
    auto connection = AcceptRaw("");
    HTTPRequest request(*connection, 100);
    try
    {
        request.GetHeaders();
        FAIL();
    }
    catch (const KXIOException& e)
    {
        EXPECT_EQ(e.GetErrorCode(), -2);
        EXPECT_STREQ(e.what(), "Receiving headers timedout.");
    }
    EXPECT_TRUE(connection->IsConnected());
}

TEST_F(HTTPRequestTest, KeepAliveServesRequestsInTurn)
{
    // One curl process fetches both addresses, and the connection is accepted just once, so the
    // second request has to arrive on the same socket. That works because the answer says
    // keep-alive and carries a length that tells curl where it ends.
    auto connection = AcceptCurl({BaseUrl() + "/one", BaseUrl() + "/two"});
    for (const wchar_t* path : {L"one", L"two"})
    {
        HTTPRequest request(*connection, 5000);
        ASSERT_EQ(request.GetURI().GetLocalPart(), path);
        request.AddResponseHeader("Connection", "keep-alive");
        request.RespondHttp(CUtils::WstringToStringUTF8(path) + ";", 200, "text/plain", "");
    }
    EXPECT_EQ(Received(*connection), "one;two;");
}

TEST_F(HTTPRequestTest, PipelinedRequestsAndHeadsWithoutFieldsAreServed)
{
    // One send: a request of a start line alone, one with a body, and a third.
    auto connection = AcceptRaw("GET /one HTTP/1.0\r\n\r\n"
                                "POST /two HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
                                "GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
    // All three requests may arrive in a single read. What lies beyond the end of one must
    // therefore be kept for the next HTTPRequest on this socket, or that one would find no head.
    for (const char* target : {"/one", "/two", "/three"})
    {
        HTTPRequest request(*connection, 5000);
        ASSERT_EQ(request.GetHeaders().GetRequestTarget(), target);
        request.RespondHttp(request.GetBody() + ";", 200, "text/plain", "");
    }
    const std::string received = Received(*connection);
    size_t answers = 0;
    for (size_t at = received.find("200 OK\r\n"); at != std::string::npos;
         at = received.find("200 OK\r\n", at + 1))
        ++answers;
    EXPECT_EQ(answers, 3u) << received;
    EXPECT_EQ(received.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << received;
    // "body;" is followed directly by the next status line, so the second answer has exactly its
    // announced 5 bytes.
    EXPECT_NE(received.find("\r\n\r\nbody;HTTP/1.1 200 OK\r\n"), std::string::npos) << received;
}

TEST_F(HTTPRequestTest, WaitForResponseLastsUntilTheStreamIsClosedOnAnotherThread)
{
    auto connection = AcceptCurl({"-i", "--raw", BaseUrl() + "/stream"});
    std::atomic<bool> written{false};
    // Declared outside the request's scope: the request may be destroyed as soon as
    // WaitForResponse returns, even before the thread has been joined.
    std::thread writer;
    {
        HTTPRequest request(*connection, 5000);
        request.GetHeaders();
        std::unique_ptr<HTTPRequest::HTTPRequestOutputStream> stream(request.RespondDelayed(200, ""));
        EXPECT_TRUE(request.IsDelayedResponse());
        writer = std::thread(
            [&written](std::unique_ptr<HTTPRequest::HTTPRequestOutputStream> owned)
            {
                // The pause makes it likely that WaitForResponse is already waiting when the
                // stream is closed; a writer that finished first would prove nothing. The flag is
                // set before the close, so it must be true once the wait is over.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                owned->WriteString("late");
                written = true;
                owned.reset(); // closes: the last chunk, then the request hears of it
            },
            std::move(stream));
        request.WaitForResponse();
        EXPECT_TRUE(written);
    }
    writer.join();
    const std::string received = Received(*connection);
    EXPECT_NE(received.find("\r\n\r\n4\r\nlate\r\n0\r\n\r\n"), std::string::npos) << received;
}
} // namespace
