#pragma once
// Writes a body in chunked transfer coding: one write to the target per chunk.

#include "KXExport.h"
#include "OutputStream.h"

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
    bool IsClosed() const { return m_closed; }

private:
    OutputStream* m_target;
    bool m_closed = false;
};
