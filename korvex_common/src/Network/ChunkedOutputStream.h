#pragma once
// Writes a body in chunked transfer coding: one write to the target per chunk.

#include "KXExport.h"
#include "streams/OutputStream.h"

#include <string>

class KX_EXPORT ChunkedOutputStream : public OutputStream
{
public:
    // The target is not owned; the caller keeps it alive (in practice a socket's stream).
    explicit ChunkedOutputStream(OutputStream* target) : m_target(target) {}
    // Closes the stream first, which sends the last chunk.
    ~ChunkedOutputStream() override;

    void Write(const char* data, size_t count) override;
    // Once only: the last chunk, then the target's Flush and Close.
    void Close() override;
    void Flush() override;
    // Ends the stream without the last chunk, for a body given up part-way: the receiver
    // must not take what came for the whole (its owner closes the connection).
    void Abandon() { m_closed = true; }
    bool IsClosed() const { return m_closed; }

    // Appends one chunk of count bytes (count > 0), framed, to out.
    static void AppendChunk(std::string& out, const char* data, size_t count);
    // The chunk that ends the body.
    static constexpr const char* LastChunk = "0\r\n\r\n";

private:
    OutputStream* m_target;
    bool m_closed = false;
};
