/*
 * Limits a source stream to a window of m_length bytes by counting in m_consumed what was read or
 * skipped, so the source must not be moved by others while the window is in use.
 */
#include "streams/PartialInputStream.h"

#include "Exceptions.h"

#include <algorithm>

PartialInputStream::PartialInputStream(InputStream& source, int64_t length, int64_t startOffset)
    : FilterInputStream(source, false), m_startOffset(startOffset), m_length(std::max<int64_t>(length, 0))
{
    SkipToStart();
}

PartialInputStream::PartialInputStream(InputStream* source, int64_t length, int64_t startOffset)
    : FilterInputStream(*source, true), m_startOffset(startOffset), m_length(std::max<int64_t>(length, 0))
{
    SkipToStart();
}

void PartialInputStream::SkipToStart()
{
    if (m_source->Skip(m_startOffset) != m_startOffset)
        throw KXException("Failed to reset partial input stream");
}

int64_t PartialInputStream::Read(void* buffer, size_t count)
{
    const int64_t wanted =
        std::min<int64_t>(m_length - m_consumed, static_cast<int64_t>(std::min<size_t>(count, INT64_MAX)));
    // A used-up window ends the data even if the source has more; a count of 0 also gives -1.
    if (wanted <= 0)
        return -1;
    const int64_t got = m_source->Read(buffer, static_cast<size_t>(wanted));
    if (got > 0)
        m_consumed += got;
    return got;
}

int64_t PartialInputStream::Skip(int64_t count)
{
    // With length 100 and 30 consumed, Skip(-50) becomes -30 and Skip(500) becomes 70. Going back
    // needs a source whose Skip takes negative counts, which the InputStream default refuses.
    count = std::clamp(count, -m_consumed, m_length - m_consumed);
    const int64_t skipped = m_source->Skip(count);
    m_consumed += skipped;
    return skipped;
}

int64_t PartialInputStream::Available()
{
    return std::min(m_source->Available(), m_length - m_consumed);
}

void PartialInputStream::Reset()
{
    m_source->Reset();
    SkipToStart();
    m_consumed = 0;
}
