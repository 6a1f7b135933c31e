/*
 * Checks how a stream of bytes is cut into HTTP messages: where a head ends, where its body ends,
 * and which error is raised when either is broken, late, too large or ambiguous. Responses mostly
 * come from a peer over a real socket, so closes and time-outs are genuine; requests and folded
 * fields are read from memory. The method given to HTTPInputStream steers the rules, an empty one
 * meaning that the message is itself a request. Reading runs from the head to the body and its
 * trailers, and then to the next head. The last test covers the opposite direction, writing a
 * chunked body.
 */
#include "Network/HTTPInputStream.h"
#include "Network/ChunkedOutputStream.h"
#include "Network/Socket.h"
#include "streams/StringStreams.h"

#include "NetworkTestSupport.h"
#include "TestSupport.h"
#include "Patience.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sys/ioctl.h>
#include <thread>

namespace
{
using Network::Socket;

// Reads one message from a python3 peer that sends the given bytes.
struct Exchange
{
    // With hold the peer stays connected after its payload, so a reader that wants more bytes
    // waits; without it the reader meets the close.
    Exchange(const std::string& payload, const std::string& method, bool hold = false)
        : server(dir.Path(), payload, hold)
    {
        socket.Connect("127.0.0.1", server.port);
        stream.reset(new HTTPInputStream(&socket.GetInputStream(), method));
    }

    // Reads the body with the given block size until -1.
    std::string Body(size_t block)
    {
        std::string body;
        std::string buffer(block, '\0');
        // The end is marked by -1, not by 0. A small block makes the body arrive over many calls,
        // a large one in as few as its framing allows.
        for (int64_t n; (n = stream->Read(&buffer[0], block)) != -1;)
        {
            EXPECT_GT(n, 0);
            body.append(buffer.data(), static_cast<size_t>(n));
        }
        return body;
    }

    // The order of these members matters. The server is built from the folder's path, and the
    // stream holds a pointer into the socket, so it has to be destroyed before the socket is.
    KorvexTest::TempDir dir;
    NetworkTest::RawServer server;
    Socket socket;
    std::unique_ptr<HTTPInputStream> stream;
};

TEST(HTTPInputStreamTest, BodiesEndAtTheirDelimiter)
{
    // bodyLength is what the head alone tells: -1 when the body is chunked or runs to the close, 0
    // when the message can have no body. A HEAD answer, a 204 and a 304 therefore give 0 in spite
    // of their Content-Length of 100.
    struct Case
    {
        const char* name;
        std::string payload;
        const char* method;
        std::string body;
        int64_t bodyLength;
    };
    // In the first case five bytes are the body and "EXTRA" must stay unread. In the extension
    // case the size 1a is hexadecimal for 26, and what follows the semicolon is ignored.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "GET", "hello", 5},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "GET",
         "hello", -1},
        {"extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + std::string(26, 'q') +
             "\r\n2\r\n!!\r\n0\r\n\r\n",
         "GET", std::string(26, 'q') + "!!", -1},
        {"empty chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "GET", "", -1},
        {"head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "HEAD", "", 0},
        {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 100\r\n\r\n", "GET", "", 0},
        {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", "GET", "", 0},
        {"interim", "HTTP/1.1 100 Continue\r\n\r\n", "POST", "", 0},
        {"tunnel", "HTTP/1.1 200 Connection established\r\n\r\n", "CONNECT", "", 0},
        {"request without length", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", "", 0},
        // A response with neither a length nor chunked coding ends where the server closes.
        {"to the close", "HTTP/1.0 200 OK\r\nX: 1\r\n\r\nabc\r\ndef", "GET", "abc\r\ndef", -1},
        {"empty to the close", "HTTP/1.1 200 OK\r\n\r\n", "GET", "", -1},
    };
    for (const Case& c : cases)
    {
        // One byte at a time puts the delimiters between calls; 100 is larger than any body here,
        // so a read that ran past the end would show.
        for (const size_t block : {size_t(1), size_t(100)})
        {
            SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
            Exchange exchange(c.payload, c.method);
            EXPECT_EQ(exchange.Body(block), c.body);
            EXPECT_EQ(exchange.stream->GetBodyLength(), c.bodyLength);
            char byte;
            // Reading on after the end gives -1 again; it neither blocks nor throws.
            EXPECT_EQ(exchange.stream->Read(&byte, 1), -1);
        }
    }
}

TEST(HTTPInputStreamTest, TrailerFieldsAreVisibleInTheCurrentHead)
{
    KorvexTest::TempDir dir;
    NetworkTest::RawServer server(dir.Path(),
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "3\r\nabc\r\n0\r\nX-Checksum: 42\r\n\r\n",
                                  false);
    Socket socket;
    socket.Connect("127.0.0.1", server.port);
    HTTPInputStream stream(&socket.GetInputStream(), "GET");
    // The pointer refers to the stream's live head, not to a snapshot, which is why the trailer
    // can turn up in it further down.
    const HTTPHeaders* head = stream.ReadHeaders();
    EXPECT_EQ(head->GetHeader("x-checksum"), "");
    char buffer[16];
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 3);
    // This call meets the chunk of size 0 and reads the trailer fields behind it. Before it the
    // checksum is not known, so callers have to read up to -1 before they look.
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(head->GetHeader("x-checksum"), "42");
    EXPECT_EQ(head->GetHeader("transfer-encoding"), "chunked");
}

TEST(HTTPInputStreamTest, MessagesOnOneConnectionFollowEachOther)
{
    Exchange exchange("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"
                      "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nc\r\n0\r\n\r\n",
                      "GET");
    char buffer[8];
    EXPECT_EQ(exchange.stream->ReadHeaders()->GetStatusCode(), 200);
    // Takes one of the two body bytes, leaving the message unfinished for the call below.
    EXPECT_EQ(exchange.stream->Read(buffer, 1), 1);
    try
    {
        // Starting the next message now would take the rest of this body for a head, so the call
        // is refused. The refusal consumes nothing: the read after it still gets the second byte.
        exchange.stream->ReadHeaders();
        FAIL();
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "Repeated read of headers while body was not fully read");
    }
    // Eight bytes are asked for but one comes back, since a read stops at the end of its own
    // message even when the next one is already waiting.
    EXPECT_EQ(exchange.stream->Read(buffer, 8), 1);
    EXPECT_EQ(exchange.stream->ReadHeaders()->GetStatusCode(), 404);
    EXPECT_EQ(exchange.Body(8), "c");
    // After Close both ways of reading throw instead of reporting an end, so a closed stream
    // cannot pass for a finished body.
    exchange.stream->Close();
    EXPECT_THROW(exchange.stream->Read(buffer, 1), KXIOException);
    EXPECT_THROW(exchange.stream->ReadHeaders(), KXIOException);
}

TEST(HTTPInputStreamTest, BrokenMessagesThrowTheirErrors)
{
    struct Case
    {
        const char* name;
        std::string payload;
        const char* message;
        int code;
        int deliveredFirst; // bytes one Read of 10 returns before the error, -1 when it throws at once
    };
    // Chunk data is handed out before the line end behind it is checked. With size 2 and data
    // "abc" the first read gives "ab", and the next finds "c" where CR LF is due. A size of
    // 100000000 in hexadecimal is 4,294,967,296, one more than 32 bits can hold. The length of
    // twenty nines does not fit in 64 bits.
    const Case cases[] = {
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
         "Connection closed before response fully received", 0, 4},
        // The size line says 3, but "abc" is followed by more data, not by its line end.
        {"chunk longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc5\r\nhello\r\n0\r\n\r\n",
         "Chunk data not followed by a line end", 0, 3},
        {"chunk shorter than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
         "Chunk data not followed by a line end", 0, 2},
        {"blank line before the first chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "Invalid chunk size", 0, -1},
        {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "Unsupported transfer encoding: gzip",
         0, -1},
        {"negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
         "Invalid request. Invalid content length value", 0, -1},
        {"huge", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "Invalid request. Invalid content length value", 0, -1},
        {"words", "HTTP/1.1 200 OK\r\nContent-Length: 1 0\r\n\r\n",
         "Invalid request. Unexpected content length value", 0, -1},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         "Invalid chunk size", 0, -1},
        {"chunk over 32 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n",
         "Invalid chunk size", 0, -1},
        {"signed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "Invalid chunk size",
         0, -1},
        {"no chunk header", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5",
         "Stream terminated before chunk header found", 0, -1},
        {"no termination", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n",
         "Body termination not found", 0, -1},
        {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc",
         "Connection closed before response fully received", 0, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Exchange exchange(c.payload, "GET");
        char buffer[10];
        // Bytes that did arrive are delivered first and the error comes with the following read,
        // so a caller must go on reading to learn that the body was cut.
        if (c.deliveredFirst >= 0)
        {
            EXPECT_EQ(exchange.stream->Read(buffer, sizeof buffer), c.deliveredFirst);
        }
        try
        {
            exchange.stream->Read(buffer, sizeof buffer);
            FAIL() << "no exception";
        }
        catch (const KXIOException& e)
        {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.GetErrorCode(), c.code);
        }
    }
}

TEST(HTTPInputStreamTest, HeadErrors)
{
    {
        // The peer closes in the middle of a field name. This error has a code of its own, unlike
        // a cut body, which carries 0.
        Exchange exchange("HTTP/1.1 200 OK\r\nContent-Le", "GET");
        try
        {
            exchange.stream->ReadHeaders();
            FAIL();
        }
        catch (const KXIOException& e)
        {
            EXPECT_EQ(e.GetErrorCode(), -78415615);
            EXPECT_STREQ(e.what(), "Connection closed before headers was received.");
        }
    }
    {
        // The start line is whole but the empty line never comes, and the held connection shows no
        // close, so the time-out of 100 has to end the wait. Its code is -2, as for a body that
        // times out.
        Exchange exchange("HTTP/1.1 200 OK\r\n", "GET", true);
        exchange.stream->SetReadTimeout(100);
        try
        {
            exchange.stream->ReadHeaders();
            FAIL();
        }
        catch (const KXIOException& e)
        {
            EXPECT_EQ(e.GetErrorCode(), -2);
            EXPECT_STREQ(e.what(), "Receiving headers timedout.");
        }
    }
    {
        // The value alone is as long as the limit, so the start line and field name push the head
        // over it. No empty line follows and the peer stays connected: the limit has to act while
        // the head is still coming in, or the read would wait for more.
        const std::string huge =
            "HTTP/1.1 200 OK\r\nX-Big: " + std::string(HTTPInputStream::DefaultMaxHeadSize, 'a');
        Exchange exchange(huge, "GET", true);
        try
        {
            exchange.stream->ReadHeaders();
            FAIL();
        }
        catch (const Network::KXHTTPLimitException& e)
        {
            EXPECT_EQ(e.GetErrorCode(), 431);
        }
    }
}

TEST(HTTPInputStreamTest, HeadLimitIsConfigurable)
{
    // The limit holds for trailers too. The head is 47 bytes long and fits in 64; the trailer with
    // its 100 letters does not. The limits are set before the first read, which is when the head
    // is parsed.
    HTTPInputStream::Limits limits;
    limits.maxHeadSize = 64;
    Exchange exchange("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
                          std::string(100, 't') + "\r\n\r\n",
                      "GET");
    exchange.stream->SetLimits(limits);
    char byte;
    EXPECT_THROW(exchange.stream->Read(&byte, 1), Network::KXHTTPLimitException);
}

// Requests read the way the server reads them, from memory: whatever could make the
// sender and this reader disagree on where the body ends is refused with its status.
TEST(HTTPInputStreamTest, RequestsWhoseEndIsAmbiguousOrTooLargeAreRefused)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        int status; // 0: accepted, the body reads as "hello"
    };
    std::string manyFields = "GET / HTTP/1.1\r\n";
    // 10,000 fields of 16 bytes come to 160,000 bytes: many small fields have to be refused just
    // like a single huge one.
    for (int i = 0; i < 10000; ++i)
        manyFields += "X-Field: 12345\r\n";
    // Stops after the Host line, so a case adds its own framing fields and the closing empty line.
    const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
    // Refusal with 400 is for framing that two readers could take differently, such as a length
    // beside chunked coding, or lengths 5 and 6. Repeating the same length, on two lines or as "5,
    // 5", leaves no doubt and is accepted. Codings this reader does not implement give 501,
    // oversized heads 431. Texts with a NUL carry an explicit length, since a plain literal would
    // stop there.
    const Case cases[] = {
        {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
        {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"lengths that differ", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
        {"list that differs", post + "Content-Length: 5, 6\r\n\r\nhello!", 400},
        {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
        {"length not a number", post + "Content-Length: abc\r\n\r\n", 400},
        {"signed length", post + "Content-Length: +5\r\n\r\nhello", 400},
        {"chunk size overflows", post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nx\r\n0\r\n\r\n", 400},
        {"folded coding", post + "Transfer-Encoding:\r\n chunked\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"folded by a tab", post + "Content-Length: 5\r\nX-Note: a\r\n\tb\r\n\r\nhello", 400},
        {"blank line after the start line", "POST /x HTTP/1.1\r\n Host: h\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"folded trailer", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-A: 1\r\n 2\r\n\r\n", 400},
        {"NUL in a field name", post + std::string("X-A\0B: 1\r\n", 10) + "Content-Length: 5\r\n\r\nhello", 400},
        {"NUL in a field value", post + std::string("X-A: 1\0 2\r\n", 11) + "Content-Length: 5\r\n\r\nhello", 400},
        {"NUL in the target", std::string("POST /x\0y HTTP/1.1\r\n", 20) + "Host: h\r\nContent-Length: 5\r\n\r\nhello",
         400},
        {"bare CR in a value", post + "X-A: 1\r2\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"bare LF in a value", post + "X-A: 1\n2\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"bare LF ending a field", post + "Content-Length: 5\nX-A: 1\r\n\r\nhello", 400},
        {"NUL in a trailer", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
                                 std::string("X-A: \0\r\n\r\n", 10), 400},
        {"bare LF in a trailer", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-A: 1\n2\r\n\r\n", 400},
        {"chunked in HTTP/1.0", "POST /x HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         400},
        {"two Host fields", post + "Host: elsewhere\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"two Host fields apart", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nhost: h\r\n\r\nhello", 400},
        {"HTTP/1.0 with a length", "POST /x HTTP/1.0\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 0},
        {"tab and blanks in a value", post + "X-A: a\tb  c\r\nContent-Length: 5\r\n\r\nhello", 0},
        {"two transfer codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"unknown transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n", 501},
        {"1 MiB field", "GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
        {"10,000 fields", manyFields + "\r\n", 431},
        {"same length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 0},
        {"same length listed", post + "Content-Length: 5, 5\r\n\r\nhello", 0},
        {"chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel2\r\nlo\r\n0\r\n\r\n", 400},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0},
        {"chunked in pieces", post + "Transfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3;x=y\r\nllo\r\n0\r\n\r\n", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StringInputStream source(c.bytes);
        HTTPInputStream stream(&source, "");
        try
        {
            // The three calls belong in this order and in one try block. A bad chunk size or
            // trailer comes to light only while the body is read, after the head has been
            // accepted.
            stream.ReadHeaders();
            stream.CheckFraming();
            EXPECT_EQ(stream.ReadBodyInMemory(), "hello");
            // Reached when nothing was thrown, so a case that expected a refusal fails here. In
            // the other direction, a refused case that should pass fails in the handler, where its
            // status is compared with 0.
            EXPECT_EQ(c.status, 0) << "accepted";
        }
        catch (const Network::KXHTTPRefusedException& e)
        {
            EXPECT_EQ(e.GetStatus(), c.status) << e.what();
        }
    }
}

// A body that ends at the close ends there only: a silent server is a time-out, not an end.
TEST(HTTPInputStreamTest, ABodyEndedByTheCloseIsNotEndedByATimeOut)
{
    const std::string answer = "HTTP/1.0 200 OK\r\n\r\nabc";
    Exchange exchange(answer, "GET", true);
    // The peer's answer may come late on a busy machine: only the silence after it is timed.
    int arrived = 0;
    // Waits until the 22 bytes of the answer are queued in the socket, for about a minute at most.
    // FIONREAD counts them without taking them, so the stream still finds the whole answer.
    for (int i = 0; i < 6000 && arrived < static_cast<int>(answer.size()); ++i)
    {
        if (!exchange.socket.WaitReadable(10))
            continue;
        ASSERT_EQ(0, ::ioctl(exchange.socket.GetDescriptor(), FIONREAD, &arrived));
        // With part of the answer queued, WaitReadable returns at once; without this pause the
        // tries would be used up in no time.
        if (arrived < static_cast<int>(answer.size()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(static_cast<int>(answer.size()), arrived) << "the peer sent nothing";
    exchange.stream->SetReadTimeout(100);
    char buffer[10];
    EXPECT_EQ(exchange.stream->Read(buffer, sizeof buffer), 3);
    // The three bytes were read, yet how much is left is unknown (-1), because nothing but the
    // close can tell where this body ends.
    EXPECT_TRUE(exchange.stream->IsBodyEndedByClose());
    EXPECT_EQ(exchange.stream->GetRemainingBody(), -1);
    try
    {
        // The connection is still open, so the silence must raise the time-out. Returning -1 here
        // would make a stalled download look complete.
        exchange.stream->Read(buffer, sizeof buffer);
        FAIL() << "no exception";
    }
    catch (const KXIOException& e)
    {
        EXPECT_EQ(e.GetErrorCode(), -2);
    }
}

// A read deadline ends the wait however the peer spreads its bytes: a body that keeps
// coming a byte at a time never reaches a time-out of its own.
TEST(HTTPInputStreamTest, ADeadlineEndsAReadThatKeepsProgressing)
{
    KorvexTest::TempDir dir;
    KorvexTest::StallingPeer peer(dir.Path(), "drip",
                                  NetworkTest::Hex("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"));
    Socket socket;
    socket.Connect("127.0.0.1", peer.Port());
    socket.Send("GET / HTTP/1.1\r\n\r\n", 18);
    HTTPInputStream stream(&socket.GetInputStream(), "GET");
    // Far longer than the deadline below, and begun afresh as bytes arrive, so it cannot be what
    // ends this read.
    stream.SetReadTimeout(60000);
    ASSERT_EQ(stream.ReadHeaders()->GetStatusCode(), 200);
    // Set after the head has been read, so that the time the peer takes to answer does not use up
    // the deadline.
    stream.SetReadDeadline(300);
    // Runs on another thread so that a deadline that fails is reported and does not hang the
    // program. The lambda borrows the stream; the future is declared after it and is waited for by
    // get(), so the stream outlives the read.
    auto read = std::async(std::launch::async,
                           [&]
                           {
                               try
                               {
                                   stream.ReadBodyInMemory();
                               }
                               catch (const KXIOException& e)
                               {
                                   return e.GetErrorCode();
                               }
                               // Stands for a body read to its end without an exception, which the
                               // comparison with -2 then reports.
                               return 0;
                           });
    if (read.wait_for(KorvexTest::Patient(std::chrono::seconds(30))) != std::future_status::ready)
    {
        ADD_FAILURE() << "the deadline did not end the read";
        // Ends the peer so that the blocked read can finish and get() below can return.
        peer.Stop();
    }
    EXPECT_EQ(read.get(), -2);
}

// A client reads a folded response field as one value, its folds as blanks.
TEST(HTTPInputStreamTest, FoldedResponseFieldsReadAsOneValue)
{
    // The CR and the LF of a fold turn into a space each, and the blank that begins the next line
    // is kept: "a", CR LF, tab, "b" gives two spaces and a tab. At the start of a value such
    // blanks are trimmed, so the coding reads as plain "chunked". A request folded like this is
    // refused with 400 instead.
    const std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\nX-Note: a\r\n\tb\r\n\r\n"
                              "5\r\nhello\r\n0\r\nX-Sum: 1\r\n 2\r\n\r\n";
    StringInputStream source(bytes);
    HTTPInputStream stream(&source, "GET");
    const HTTPHeaders* head = stream.ReadHeaders();
    EXPECT_EQ(head->GetHeader("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head->GetHeader("X-Note"), "a  \tb");
    // Decoding the chunks depends on the folded coding having been recognised.
    EXPECT_EQ(stream.ReadBodyInMemory(), "hello");
    EXPECT_EQ(head->GetHeader("X-Sum"), "1   2");
    // A continuation line starts with a blank and would count as a field with an empty name if it
    // were parsed on its own.
    EXPECT_EQ(head->GetHeaders("").size(), 0u);
}

TEST(ChunkedOutputStreamTest, WritesChunksAndTheLastChunkOnce)
{
    std::string target;
    {
        StringOutputStream sink(target);
        ChunkedOutputStream chunked(&sink);
        // An empty write must put out nothing, because a chunk of size 0 is what ends the body.
        chunked.Write("", 0);
        const std::string data(300, 'd');
        chunked.Write(data.data(), data.size());
        // The size is hexadecimal without leading zeros: 300 is 12c. The chunk is in the sink
        // right after the write, before Flush is called.
        EXPECT_EQ(target, "12c\r\n" + data + "\r\n");
        chunked.Flush();
        chunked.Close();
        EXPECT_TRUE(chunked.IsClosed());
        // Closing again is allowed and adds no second last chunk, which the reader of a kept
        // connection would take for the start of the next message.
        chunked.Close();
        EXPECT_EQ(target, "12c\r\n" + data + "\r\n0\r\n\r\n");
        try
        {
            chunked.Write("x", 1);
            FAIL();
        }
        catch (const KXIOException& e)
        {
            EXPECT_STREQ(e.what(), "Chunked output stream is already closed");
        }
    }
    std::string viaDestructor;
    {
        StringOutputStream sink(viaDestructor);
        // Declared after the sink, so it is destroyed first and its destructor can still write the
        // last chunk there.
        ChunkedOutputStream chunked(&sink);
        chunked.WriteByte('z');
    }
    EXPECT_EQ(viaDestructor, "1\r\nz\r\n0\r\n\r\n");
}
} // namespace
