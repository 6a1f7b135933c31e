#pragma once
// One HTTP exchange on a connection accepted by the local server: the request is read
// lazily (head, URI, body), the response a handler records is written when the object
// goes, or at once as a streamed (chunked) response.

#include "KXExport.h"
#include "Exceptions.h"
#include "MTUtils.h"
#include "Network/HTTPHeaders.h"
#include "Network/HTTPInputStream.h"
#include "Network/Socket.h"
#include "Network/URI.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Json
{
class Value;
}
class CopyBudget;
class MultipartBody;

class KX_EXPORT HTTPRequest
{
public:
    // What the body stream of a streamed response shares with its request and its server.
    // The stream may outlive both (a host holds it as long as it likes): once the answer is
    // cut off (the server stops, the request goes), writes fail and reach nothing.
    class StreamLink
    {
    public:
        // From any thread: the answer ends where it stands, broken off (a body already
        // ended whole stays so); its worker goes on and resets the connection, so that the
        // client cannot take what came for the whole answer.
        void Cut();
        // The body was ended whole: closed, its last chunk sent, never cut off.
        bool IsWhole();

    private:
        friend class HTTPRequest;
        std::mutex m_lock;
        std::condition_variable m_changed;
        OutputStream* m_target = nullptr; // the connection, or nowhere for a HEAD request
        bool m_chunked = true;            // else the body ends with the connection
        bool m_closed = false;
        bool m_cut = false;
    };

    // The body stream of a streamed response: chunks, or for an HTTP/1.0 client the bytes
    // as they stand, the connection closing after them. Closing it, or deleting it, ends
    // the body; deleting it while an exception unwinds, or after a write that failed, cuts
    // the answer off instead (no last chunk, the connection reset).
    class HTTPRequestOutputStream : public OutputStream
    {
    public:
        explicit HTTPRequestOutputStream(std::shared_ptr<StreamLink> link);
        ~HTTPRequestOutputStream() override;
        // A KXIOException once the stream is closed or its answer cut off. A write that
        // fails cuts the answer off: its body has a gap.
        void Write(const char* data, size_t count) override;
        // Once: ends the body; later calls do nothing. An answer cut off stays cut off.
        void Close() override;
        void Flush() override;
        // The body's source failed: the answer is broken off where it stands.
        void Cut();
        bool IsClosed() const;

    private:
        std::shared_ptr<StreamLink> m_link;
        // Exceptions under way when the stream was made: one more at its deletion means
        // that its writer is unwinding.
        const int m_unwindingAtStart;
    };

    // How the server lets go of a request it made (the owner's deleter): the exchange ends on
    // the connection at once (the answer goes out, what followed the request goes back to the
    // connection), and the request itself, cut off from the connection, goes once no other
    // thread uses its handle. A host's call on it under way on another thread (one that may
    // wait for the thread letting go: the add-on's main thread, a lock it holds) is never
    // waited for: it finishes on the request, reading nothing more of the connection and
    // answering nobody, and its end deletes the request; later calls find the handle ended.
    struct KX_EXPORT Ending
    {
        void operator()(HTTPRequest* request) const;
    };
    using Owned = std::unique_ptr<HTTPRequest, Ending>;

    // The socket outlives the request's exchange; the time-out (ms) bounds every read of the
    // request.
    HTTPRequest(Network::Socket& socket, int timeoutMs);
    // A request whose exchange is still open (one not let go of through Ending) waits here
    // for the uses of its handle on other threads (HandleTable).
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    // The handle a host names the request by (HandleTable), made at the first call: a host
    // keeps it as long as it likes, and once the request has gone it names nothing.
    void* GetHandle();
    // The server's stop answered the request while its handler ran (AnswerForStop): the
    // request has ended for whoever still holds it.
    bool IsAnsweredByStop();

    const HTTPHeaders& GetHeaders();
    const URI& GetURI();
    // The request's method; a HEAD request's is "GET" (its answer is sent without a body).
    std::string GetMethod();
    // What the request accepts (head size and fields, body size, body in memory, the size
    // from which a body goes to a temporary file); before the head is read.
    void SetLimits(const HTTPInputStream::Limits& limits) { m_limits = limits; }
    // How the body must keep coming (HTTPInputStream::SetProgressBound); before the head is
    // read. A body that falls behind is refused with 408.
    void SetBodyProgress(int waitMs, int bytesPerSecond)
    {
        m_bodyWaitMs = waitMs;
        m_bodyMinRate = bytesPerSecond;
    }
    // Reads the body off the connection, once: in memory, or in a temporary file when it is
    // longer than the spool size. A body over the body limit throws KXHTTPLimitException
    // (413); an announced one does so with the head, before any of it is read. The file
    // counts against the free-space reserve of the limits as it grows (a KXHTTPRefused-
    // Exception with 507 when a block would cross it, or the announced length would), or,
    // with a budget, against the budget, whose refusal (its KXIOException) the caller
    // answers: the body then goes to a file whatever its size. A refused body leaves no
    // file behind.
    void ReceiveBody(CopyBudget* budget = nullptr);
    // The body is JSON that the route parses whole: it is held to the JSON bound of the
    // limits (KXHTTPLimitException, 413, from the head for an announced length) and kept in
    // memory; once received, a body whose parse would take more than the limits' multiple
    // of its size is refused the same way.
    void ExpectJsonBody();
    // For a JSON body: whether what the route makes of it for the host (bytes, by estimate)
    // fits the same bound with the parse, so that one bound holds the whole request.
    bool HoldsJsonHandOver(size_t bytes);
    // What the parse of a JSON body takes, by estimate (0 for another body).
    size_t GetJsonCost();
    // The whole body in memory, received on first use; over the in-memory limit
    // KXHTTPLimitException (413).
    const std::string& GetBody();
    // The body's size and its first bytes, without taking a body kept in a file into memory.
    int64_t GetBodySize();
    std::string GetBodyStart(size_t count);
    // The temporary file that holds a large body (removed with the request), empty for a
    // body in memory.
    std::wstring GetBodyFile();
    // Puts the body into the file (made or replaced): a body kept in a temporary file is
    // moved there. False when the file cannot be written.
    bool SaveBody(const std::wstring& path);
    bool GetMultipartBody(MultipartBody& body);
    // From the head alone: whether GetMultipartBody can take the body (URL-encoded, or
    // multipart with a boundary).
    bool HasFormBody();
    const Network::NetAddress& GetRemoteAddress();
    bool IsShortRequest();
    void UpdateURI(const std::wstring& path, const std::map<std::wstring, std::wstring>& parameters,
                   bool replaceAll);

    bool CheckValid(bool throwOnError);
    // False once the client has closed the connection (or it failed): nobody waits for
    // an answer any more. Looks without waiting.
    bool IsClientWaiting();
    bool IsResponded();
    bool IsDelayedResponse();
    bool IsReceived();
    void MarkHandlingStarted();
    void SetTimeout(long long timeoutMs);
    void SetAllowCrossRequest(bool allow) { m_allowCrossRequest = allow; }
    // A name or value holding a control character other than a tab (CR, LF and NUL among
    // them) is refused (KXException) and nothing is added; so is such a content type by
    // RespondHttp.
    void AddResponseHeader(const std::string& name, const std::string& value);
    // Body bytes are still to come on the connection (read from the head when none of the
    // body was read yet).
    bool IsBodyPending();
    // The answer says "Connection: close": the connection ends after it, and a body not
    // read is never read.
    bool IsClosingConnection();

    void Respond(int code, const std::string& message);
    void RespondHttp(const std::string& body, int code, const std::string& contentType,
                     const std::string& message);
    void RespondMultipart(const MultipartBody& parts, int code, const std::string& message);
    void RespondJson(const Json::Value& value, int code, const std::string& message);
    void RespondJson(Json::Value&& value, int code, const std::string& message);
    // A JSON answer whose text is made only when it is sent, from what a handler collected
    // (element records, say). Write appends the body; it may turn the answer into another
    // one, an error, by changing the status code.
    class JsonAnswer
    {
    public:
        virtual ~JsonAnswer() = default;
        virtual void Write(std::string& body, int& code) = 0;
    };
    void RespondJson(std::unique_ptr<JsonAnswer> answer, int code, const std::string& message);
    // While the host's main thread runs a handler for a worker, its JSON answer is kept
    // (the request counts as answered) and written and sent by the worker afterwards with
    // SendDeferredAnswer: the main thread neither serialises nor sends.
    void DeferJsonAnswer();
    void SendDeferredAnswer();
    // True while answers are kept that way: a worker waits for the main thread.
    bool IsAnswerDeferred();
    // On the main thread, while the answer is deferred: a step of the handler's work left
    // for later. The waiting worker hands it back to the main thread once the work queued
    // meanwhile has run; the step may leave another.
    void SetMainThreadStep(std::function<void()> step);
    std::function<void()> TakeMainThreadStep();
    // Forgets a kept answer: the request counts as unanswered again.
    void DropDeferredAnswer();
    void RespondJsonException(const KXException& exception, int code, const std::string& message);
    // Writes the head at once; the caller writes the body through the returned stream
    // and deletes it. The stream may outlive the request: it is then cut off.
    HTTPRequestOutputStream* RespondDelayed(int code, const std::string& message);
    // An interim "102 Processing" message (not to an HTTP/1.0 client, which takes no
    // interim answer: the checks and the count still apply).
    void Progress(int numerator, int denominator, const std::wstring& text);
    // Returns once a streamed response's stream is closed or cut off (at once for other
    // responses).
    void WaitForResponse();
    // The link of the streamed response's stream (null for other responses): the server
    // cuts it off when it stops.
    std::shared_ptr<StreamLink> GetStreamLink();

    // Answers a request that cannot be taken (KXHTTPRefusedException: its head too large,
    // its framing ambiguous) with the status and "Connection: close", at once, also when
    // its head could not be read.
    void RespondRefused(int status);
    // For a request that waits parked (HTTPWaitList): frees the body, which nobody reads
    // any more, and the read buffer.
    void ReleaseBody();
    // Bytes the request holds besides its body, by estimate.
    size_t GetFootprint();
    // Ends the exchange without an answer (its client left, or the server stops while it
    // waits parked): nothing is written when the request goes.
    void Abandon();
    // Reads and drops what is left of a body nobody read, when that is known to be at most
    // the limit; false when more is left or its size is unknown (the connection must then
    // close, or the rest would be taken for the next request).
    bool DiscardBody(int64_t limit);

    // The server stops while the request's handler still runs, and may run on for as long as
    // it likes (a host blocks in it): the answer it recorded goes out now, a streamed answer
    // is cut off, and a request it has not answered is answered with the status and text;
    // the answer says "Connection: close", and what the handler answers later is dropped.
    // The request may be in use by its handler meanwhile: the stop waits for it at most
    // waitMs, and then leaves it as it is (Busy).
    enum class StopAnswer
    {
        Sent,     // the handler's own answer went out (now or before)
        Answered, // answered with the stop's status
        Cut,      // a streamed answer cut off, or the connection failed
        Busy,     // in use by its handler throughout: nothing done
    };
    StopAnswer AnswerForStop(int status, const std::string& text, int waitMs);

private:
    // The exchange's end on the connection, once: what a request unanswered gets, the bytes
    // past it given back to the connection; from here on the request reaches the connection
    // no more.
    void EndExchange();
    void EnsureHead();
    void EnsureBody();
    // Over the body limit: refused, before or while the body is read.
    static void ThrowBodyTooLarge();
    void CheckJsonCost();
    // The parse multiple of the body's size (or of the base for a small body).
    int64_t JsonBound() const;
    void DropBodyFile();
    void EnsureURI();
    void RecordResponse(int code, const std::string& message);
    StopAnswer DoAnswerForStop(int status, const std::string& text);
    void AnswerJson(std::unique_ptr<JsonAnswer> answer, int code, const std::string& message);
    void StreamJson(JsonAnswer& answer, int code, const std::string& message);
    void WriteResponse();
    // The status line and the headers, up to the empty line.
    void AppendResponseHead(std::string& head);
    std::string ResponseProtocol() const;
    // HTTP/1.1 and later: a body may be chunked, an interim answer sent.
    bool SpeaksHttp11() const;
    // Where a streamed answer's body goes: the connection, or nowhere for a HEAD request.
    OutputStream& StreamTarget();

    struct DeferredJson;

    Network::Socket& m_socket;
    MTUtils::Mutex m_lock;
    bool m_deferJson = false;
    std::unique_ptr<DeferredJson> m_deferredJson;
    std::function<void()> m_mainThreadStep;
    URI m_uri;
    HTTPHeaders m_head;
    std::string m_body;
    // A large body's file, and whether it is the request's own temporary file (removed when
    // the request goes) or where SaveBody moved it.
    std::wstring m_bodyFile;
    bool m_ownsBodyFile = false;
    bool m_bodyInMemory = false; // m_body holds the whole body
    int64_t m_bodySize = 0;
    bool m_allowCrossRequest = true;
    std::unique_ptr<HTTPInputStream> m_bodyStream;
    HTTPInputStream::Limits m_limits;
    int m_bodyWaitMs = 0;
    int m_bodyMinRate = 0;
    int m_timeoutMs;
    bool m_streamed = false;
    // The streamed response's stream, until the request goes.
    std::shared_ptr<StreamLink> m_streamLink;
    // The answer's body ends with the connection (a stream to an HTTP/1.0 client): no
    // length in the head.
    bool m_closeDelimited = false;
    bool m_headRead = false;
    // A HEAD request: its answer is the head a GET would get, and no body, whichever way
    // the route answers (every writer of an answer's bytes asks).
    bool m_headOnly = false;
    bool m_uriMade = false;
    bool m_bodyRead = false;
    bool m_jsonBody = false;
    size_t m_jsonCost = 0; // the parse's estimate
    int m_responseCode = 0;
    std::string m_responseMessage;
    HTTPHeaders m_responseHead;
    std::string m_responseBody;
    int64_t m_created = 0;
    int64_t m_handlingStarted = 0;
    int64_t m_headReceived = 0;
    int64_t m_bodyReceived = 0;
    int64_t m_responseStarted = 0;
    int64_t m_responseFinished = 0;
    int64_t m_responseDeadline;
    int64_t m_lastProgressTime = 0;
    int m_lastNumerator = 0;
    int m_lastDenominator = 0;
    // Answered by the server's stop (AnswerForStop): later answers are dropped.
    bool m_stopped = false;
    // Its exchange has ended (EndExchange): nothing reaches the connection any more.
    bool m_ended = false;
    std::atomic<void*> m_handle{nullptr};
};
