#include "streams/StdInputStream.h"

#include "Exceptions.h"

StdInputStream::StdInputStream(std::istream& stream, bool ownsStream)
    : m_stream(&stream), m_ownsStream(ownsStream)
{
}

StdInputStream::~StdInputStream()
{
    if (m_ownsStream)
        delete m_stream;
}

int64_t StdInputStream::Read(void* buffer, size_t count)
{
    if (m_stream->eof())
        return -1;
    // A failed stream without its end reached would otherwise deliver 0 bytes forever.
    if (!m_stream->good())
        throw KXException("Source stream is failed");
    m_stream->read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    // A read that failed (a file stream over a folder, a device error) is no end of data.
    if (m_stream->bad() || (m_stream->fail() && !m_stream->eof()))
        throw KXException("Source stream is failed");
    return static_cast<int64_t>(m_stream->gcount());
}

int64_t StdInputStream::Skip(int64_t count)
{
    m_stream->clear();
    const std::streampos before = m_stream->tellg();
    if (before != std::streampos(-1))
    {
        m_stream->seekg(static_cast<std::streamoff>(count), std::ios_base::cur);
        const std::streampos after = m_stream->tellg();
        if (after != std::streampos(-1))
            return static_cast<int64_t>(after - before);
        // Seeking out of range fails on some buffers: go back and read instead.
        m_stream->clear();
        m_stream->seekg(before);
    }
    return count < 0 ? 0 : InputStream::Skip(count);
}

void StdInputStream::Reset()
{
    m_stream->clear();
    m_stream->seekg(0, std::ios_base::beg);
    if (m_stream->fail() || m_stream->bad())
        throw KXException("Source stream is failed");
}
