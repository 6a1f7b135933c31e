/*
 * Supplies the default behaviour of input streams on top of Read, which is the one method a
 * subclass must write, and the filter base that forwards Close and Reset to its source.
 */
#include "streams/InputStream.h"

#include "Exceptions.h"
#include "streams/StreamBuffers.h"

#include <algorithm>

namespace
{
// Bulk skipping works through one stack buffer of this size.
constexpr size_t kSkipBufferSize = 65536;
} // namespace

int64_t InputStream::ReadToString(std::string& target, size_t count)
{
    target.resize(count);
    if (count == 0)
        return 0;
    int64_t result = Read(target.data(), count);
    // Both 0 and -1 leave the string empty; only the returned result tells the end of the data
    // from an empty read.
    target.resize(result > 0 ? static_cast<size_t>(result) : 0);
    return result;
}

int64_t InputStream::ReadTimeout(void* buffer, size_t count, int timeoutMs)
{
    if (timeoutMs > 0)
        throw KXException("Timeout read not implemented by current stream class");
    return Read(buffer, count);
}

void InputStream::Close() {}

int64_t InputStream::Skip(int64_t count)
{
    if (count < 0)
        throw KXException("Invalid negative skip");
    char buffer[kSkipBufferSize];
    int64_t skipped = 0;
    while (skipped < count)
    {
        // Skipping 100000 bytes asks for 65536 and then 34464; a short read just adds another
        // round, and the end of the data stops the loop with a smaller total.
        size_t want = static_cast<size_t>(std::min<int64_t>(count - skipped, kSkipBufferSize));
        int64_t got = Read(buffer, want);
        if (got <= 0)
            break;
        skipped += got;
    }
    return skipped;
}

int64_t InputStream::Available()
{
    return 0;
}

void InputStream::Reset()
{
    throw KXException("Reset is not implemented by the subclass of InputStream");
}

InputStreamBuffer* InputStream::ToStreambuf()
{
    return new InputStreamBuffer(this, true);
}

InputStreamBuffer* InputStream::ToStreambufRef()
{
    return new InputStreamBuffer(this, false);
}

FilterInputStream::FilterInputStream(InputStream& source, bool ownsSource)
    : m_source(&source), m_ownsSource(ownsSource)
{
}

// The source is closed even when it is only borrowed; ownership decides just whether it is deleted
// as well.
FilterInputStream::~FilterInputStream()
{
    try
    {
        m_source->Close();
    }
    catch (const std::exception&)
    {
        // A destructor must not throw; the source is going away anyway.
    }
    if (m_ownsSource)
        delete m_source;
}

void FilterInputStream::Close()
{
    m_source->Close();
}

void FilterInputStream::Reset()
{
    m_source->Reset();
}
