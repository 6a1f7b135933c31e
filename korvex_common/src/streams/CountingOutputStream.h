#pragma once
// Output filters that count what passes: a plain counter and a buffering writer.

#include "KXExport.h"
#include "streams/OutputStream.h"

#include <cstdint>
#include <vector>

class KX_EXPORT CountingOutputStream : public FilterOutputStream
{
public:
    CountingOutputStream(OutputStream& target, bool ownsTarget) : FilterOutputStream(target, ownsTarget) {}

    void Write(const char* data, size_t count) override;
    virtual int64_t GetWrittenBytes();

protected:
    int64_t m_count = 0; // bytes passed on to the target
};

// Collects writes and passes them on in whole buffers.
class KX_EXPORT BufferedOutputStream : public CountingOutputStream
{
public:
    BufferedOutputStream(OutputStream& target, bool ownsTarget, unsigned bufferSize);
    // Passes pending bytes on and flushes the target.
    ~BufferedOutputStream() override;

    void Write(const char* data, size_t count) override;
    // Passes pending bytes on, then flushes the target. (Close only closes the target.)
    void Flush() override;
    // Bytes passed on plus bytes pending.
    int64_t GetWrittenBytes() override;

private:
    void WritePending();

    std::vector<char> m_buffer;
    size_t m_pending = 0;
};
