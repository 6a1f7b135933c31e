#pragma once
// Reads one HTTP message at a time from a connection: its head, then exactly its body
// (delimited by Content-Length or chunked coding), then the end of the stream.

#include "KXExport.h"
#include "InputStream.h"
#include "Network/HTTPHeaders.h"

#include <cstdint>
#include <memory>
#include <string>

class KX_EXPORT HTTPInputStream : public InputStream
{
public:
    // Head limit until the application sets its own.
    static constexpr size_t DefaultMaxHeadSize = 64 * 1024;
    // Limit of a body read whole into memory until the application sets its own.
    static constexpr int64_t DefaultMaxBodyInMemory = 512LL * 1024 * 1024;

    // The source is the connection's stream (not owned); the method is that of the
    // request this stream answers, empty when it reads requests.
    HTTPInputStream(InputStream* source, const std::string& requestMethod);
    ~HTTPInputStream() override;

    // Body bytes (at least 1) or -1 at the end of the body.
    int64_t Read(void* buffer, size_t count) override;
    void Close() override;
    // Forgets the head; bytes already received stay for the next message.
    void Reset() override;
    // Reads the next message head; the stream keeps it.
    virtual HTTPHeaders* ReadHeaders();

    // Hands out the bytes received past the end of the current message (the start of the
    // next one on the connection), once that end is known; otherwise nothing.
    std::string TakeBytesAfterMessage();

    void SetReadTimeout(int timeoutMs) { m_readTimeoutMs = timeoutMs; }
    int64_t GetBodyLength() const { return m_bodyLength; }

    // A head (or a trailer section) larger than this throws KXHTTPLimitException (431).
    static void SetMaxHeadSize(size_t bytes);
    static size_t GetMaxHeadSize();
    // Bodies that callers read whole into memory stop at this size with
    // KXHTTPLimitException (413); streamed reads through Read are not limited.
    static void SetMaxBodyInMemory(int64_t bytes);
    static int64_t GetMaxBodyInMemory();
    // Reads the rest of the body into a string, within the in-memory limit.
    static std::string ReadBodyInMemory(InputStream& body);

private:
    enum BodyMode
    {
        Undecided = 0,
        ByLength = 1,
        Chunked = 2
    };

    int64_t Fill();
    void DecideBody();
    void ReadChunkHeader();
    void ReadTrailer();
    void CheckOpen() const;

    InputStream* m_source;
    std::string m_requestMethod;
    bool m_closed = false;
    int m_readTimeoutMs = 0;
    std::unique_ptr<HTTPHeaders> m_head;
    std::string m_buffer;
    std::unique_ptr<char[]> m_block; // what one read of the source fills
    int m_mode = Undecided;
    int64_t m_remaining = -2;
    int64_t m_bodyLength = -2;
};
