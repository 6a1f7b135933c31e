#pragma once
// Reads one HTTP message at a time from a connection: its head, then exactly its body
// (delimited by Content-Length or chunked coding), then the end of the stream.

#include "CopyLimits.h"
#include "KXExport.h"
#include "Network/HTTPHeaders.h"
#include "streams/InputStream.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class KX_EXPORT HTTPInputStream : public InputStream
{
public:
    // Bound on a message head (start line and fields) or a trailer section.
    static constexpr size_t DefaultMaxHeadSize = 64 * 1024;
    // Bound on the number of fields of one head (browsers send a few dozen at most).
    static constexpr size_t DefaultMaxHeadFields = 100;
    // Bound on a body read whole into memory.
    static constexpr int64_t DefaultMaxBodyInMemory = 512LL * 1024 * 1024;
    // Bound on a request body wherever it is kept: a longer announced body is refused
    // before any of it is read.
    static constexpr int64_t DefaultMaxBody = 512LL * 1024 * 1024;
    // A request body longer than this is kept in a temporary file while it arrives, so that
    // large uploads cost disk, not memory.
    static constexpr int64_t DefaultBodySpoolSize = 4LL * 1024 * 1024;
    // What the disk keeps free whatever the spooled bodies take: as much as the file
    // routes keep for their copies.
    static constexpr int64_t DefaultSpoolMinFreeBytes = CopyLimits::DefaultMinFreeBytes;
    // Bound on a body that a route parses as JSON, whole, in memory. The largest post a
    // page makes, every wall of a model of 10,000 walls read with its attributes, placement
    // and quantities and sent back, is 6.1 MiB; the bound leaves room for a model ten times
    // that (bench/server/run_json_memory_bench.sh measures it).
    static constexpr int64_t DefaultMaxJsonBody = 64LL * 1024 * 1024;
    // A JSON body is refused when its parse would take more than this multiple of its size
    // (of 4 MiB for a smaller body): the JSON library takes about 100 bytes for each value
    // however short its text, so a text of tiny values costs fifty times its size. Element
    // data takes nine to twelve times its size, lists of ids four to fourteen.
    static constexpr int DefaultMaxJsonParseMultiple = 16;

    // What one stream accepts; its owner (the server, the client) sets its own.
    struct Limits
    {
        size_t maxHeadSize = DefaultMaxHeadSize;
        size_t maxHeadFields = DefaultMaxHeadFields;
        int64_t maxBodyInMemory = DefaultMaxBodyInMemory;
        int64_t maxBody = DefaultMaxBody;
        int64_t bodySpoolSize = DefaultBodySpoolSize;
        int64_t spoolMinFreeBytes = DefaultSpoolMinFreeBytes;
        int64_t maxJsonBody = DefaultMaxJsonBody;
        int maxJsonParseMultiple = DefaultMaxJsonParseMultiple;
    };

    // The source is the connection's stream (not owned); the method is that of the
    // request this stream answers, empty when it reads requests.
    HTTPInputStream(InputStream* source, const std::string& requestMethod);
    ~HTTPInputStream() override;

    // Body bytes (at least 1) or -1 at the end of the body.
    int64_t Read(void* buffer, size_t count) override;
    void Close() override;
    // Forgets the head; bytes already received stay for the next message.
    void Reset() override;
    // Reads the next message head; the stream keeps it. A request head with a folded line
    // throws KXHTTPRefusedException (400); a response's folds read as blanks.
    virtual HTTPHeaders* ReadHeaders();

    // Hands out the bytes received past the end of the current message (the start of the
    // next one on the connection), once that end is known; otherwise nothing.
    std::string TakeBytesAfterMessage();

    void SetReadTimeout(int timeoutMs) { m_readTimeoutMs = timeoutMs; }
    // Every later wait for the connection ends this many ms from now at the latest,
    // however the peer spreads its bytes (as a time-out does); below 0 no such end.
    void SetReadDeadline(int fromNowMs);
    // Bounds the waits for the stream's bytes from now on (heads, interim answers and bodies
    // alike) by their progress: the reads may wait waitMs in all for bytes that do not come,
    // and every byte received gives back 1/bytesPerSecond s of that wait, up to waitMs again.
    // A stream that falls behind throws KXHTTPRefusedException (408). A waitMs of 0 (the
    // default) leaves the read time-out alone. leftMs: what of the wait is left at the start
    // (all of it when below 0), for an exchange that goes on from another stream.
    void SetProgressBound(int waitMs, int bytesPerSecond, int leftMs = -1);
    // What of the progress bound's wait is left (ms).
    int GetProgressLeftMs() const { return static_cast<int>((m_progressLeftUs + 999) / 1000); }
    // Frees the block reads of the source fill (made anew by the next read).
    void ReleaseReadBlock() { m_block.reset(); }
    int64_t GetBodyLength() const { return m_bodyLength; }
    // A response delimited by neither a length nor chunked coding: its body ends where
    // the server closes the connection (over TLS with the close alert; a connection cut
    // otherwise fails the read), which therefore serves no other message.
    bool IsBodyEndedByClose() const { return m_mode == ByClose; }

    // A head (or a trailer section) over the size or field limit throws
    // KXHTTPLimitException (431); ReadBodyInMemory over the body limit throws it with 413.
    void SetLimits(const Limits& limits) { m_limits = limits; }
    const Limits& GetLimits() const { return m_limits; }

    // Decides how the body of the head just read is delimited, without reading any of it.
    // A request whose framing cannot be trusted (Content-Length beside Transfer-Encoding,
    // Content-Length values that differ or are not a number) throws KXHTTPRefusedException
    // (400), so that its body is never taken for the next request.
    void CheckFraming();
    // Body bytes still to come on the connection: -1 for a chunked body (or one ended by
    // the close) not yet ended, its size unknown; 0 once the body is read.
    int64_t GetRemainingBody() const;
    // Reads the rest of this stream's body into a string, within its in-memory limit.
    std::string ReadBodyInMemory() { return ReadBodyInMemory(*this, m_limits.maxBodyInMemory); }
    // Reads the rest of a body into a string; over the limit throws KXHTTPLimitException (413).
    static std::string ReadBodyInMemory(InputStream& body, int64_t limit = DefaultMaxBodyInMemory);

private:
    enum BodyMode
    {
        Undecided = 0,
        ByLength = 1,
        Chunked = 2,
        ByClose = 3
    };

    int64_t Fill();
    void NoteFailure(int64_t count);
    [[noreturn]] static void ThrowTooSlow();
    void DecideBody();
    void ReadChunkHeader();
    void ReadTrailer();
    void CheckOpen() const;

    InputStream* m_source;
    std::string m_requestMethod;
    bool m_closed = false;
    int m_readTimeoutMs = 0;
    int m_progressWaitMs = 0;
    int m_progressRate = 0;
    int64_t m_progressLeftUs = 0; // what the stream may still wait for
    std::unique_ptr<HTTPHeaders> m_head;
    std::string m_buffer;
    std::unique_ptr<char[]> m_block; // what one read of the source fills
    int m_mode = Undecided;
    int64_t m_remaining = -2;
    int64_t m_bodyLength = -2;
    // A chunk's data has been read whole: the line end that closes it comes next.
    bool m_chunkDataEnded = false;
    // The first failure of the source (a negative read other than a time-out), 0 while none.
    int64_t m_sourceFailure = 0;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_hasDeadline = false;
    Limits m_limits;
};
