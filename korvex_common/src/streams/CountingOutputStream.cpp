/*
 * Counts bytes on their way to a target stream, either directly or through a fixed buffer handed
 * on when full; m_count grows after the target's Write returns, so a throwing write is not
 * counted.
 */
#include "streams/CountingOutputStream.h"

#include <algorithm>
#include <cstring>
#include <exception>

void CountingOutputStream::Write(const char* data, size_t count)
{
    m_target->Write(data, count);
    m_count += static_cast<int64_t>(count);
}

int64_t CountingOutputStream::GetWrittenBytes()
{
    return m_count;
}

BufferedOutputStream::BufferedOutputStream(OutputStream& target, bool ownsTarget, unsigned bufferSize)
    : CountingOutputStream(target, ownsTarget), m_buffer(std::max(bufferSize, 1u))
{
}

BufferedOutputStream::~BufferedOutputStream()
{
    try
    {
        WritePending();
        m_target->Flush();
    }
    catch (const std::exception&)
    {
        // A destructor must not throw; a closed or failed target loses the tail.
    }
}

void BufferedOutputStream::WritePending()
{
    if (m_pending == 0)
        return;
    const size_t pending = m_pending;
    // Cleared before the write, so that after a throwing target neither Flush nor the destructor
    // offers the same bytes again.
    m_pending = 0;
    m_target->Write(m_buffer.data(), pending);
    m_count += static_cast<int64_t>(pending);
}

void BufferedOutputStream::Write(const char* data, size_t count)
{
    while (count > 0)
    {
        // Room for one byte is certain, as a full buffer is emptied at once: with size 8 and 6
        // pending, writing 5 takes 2, passes on 8 and leaves 3 pending.
        const size_t chunk = std::min(count, m_buffer.size() - m_pending);
        std::memcpy(m_buffer.data() + m_pending, data, chunk);
        m_pending += chunk;
        data += chunk;
        count -= chunk;
        if (m_pending == m_buffer.size())
            WritePending();
    }
}

void BufferedOutputStream::Flush()
{
    WritePending();
    m_target->Flush();
}

int64_t BufferedOutputStream::GetWrittenBytes()
{
    return m_count + static_cast<int64_t>(m_pending);
}
