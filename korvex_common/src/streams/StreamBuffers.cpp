/*
 * Adapts the library's streams to std::streambuf, with one fixed buffer in each adapter. The input
 * side refills its buffer in underflow and tracks in m_position the stream offset just after the
 * buffered bytes; seekpos uses it to tell whether a target lies in the buffer, ahead of it or
 * behind it. The output side collects bytes until overflow hands them to the stream, which the
 * destructor also triggers.
 */
#include "streams/StreamBuffers.h"

#include "Exceptions.h"

InputStreamBuffer::InputStreamBuffer(InputStream* stream, bool ownsStream)
    : m_stream(stream), m_ownsStream(ownsStream)
{
    setg(m_buffer, m_buffer, m_buffer);
}

InputStreamBuffer::~InputStreamBuffer()
{
    if (m_ownsStream)
        delete m_stream;
}

InputStreamBuffer::int_type InputStreamBuffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (m_atEnd)
        return traits_type::eof();
    int64_t got = 0;
    do
    {
        // A read of 0 bytes is not the end of the data, so it is repeated; only a negative result
        // ends it.
        got = m_stream->Read(m_buffer, kBufferSize);
    } while (got == 0);
    if (got < 0)
    {
        m_atEnd = true;
        setg(m_buffer, m_buffer, m_buffer);
        return traits_type::eof();
    }
    m_position += got;
    setg(m_buffer, m_buffer, m_buffer + got);
    return traits_type::to_int_type(*gptr());
}

std::streamsize InputStreamBuffer::showmanyc()
{
    return static_cast<std::streamsize>(m_stream->Available());
}

InputStreamBuffer::pos_type InputStreamBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                       std::ios_base::openmode which)
{
    // Bytes still unread in the buffer are taken off first: with m_position 1024 and 1000 bytes
    // unread, the reader stands at 24.
    if (direction == std::ios_base::cur)
        return seekpos(pos_type(m_position - (egptr() - gptr()) + offset), which);
    if (direction == std::ios_base::beg)
        return seekpos(pos_type(offset), which);
    // Seeking from the end would need the stream's length, which streams do not know.
    return pos_type(0);
}

InputStreamBuffer::pos_type InputStreamBuffer::seekpos(pos_type position, std::ios_base::openmode)
{
    const int64_t target = static_cast<int64_t>(position);
    if (target < 0)
        return pos_type(off_type(-1));
    // With m_position 2048 and 1024 bytes held this is 1024, so targets from 1024 to 2048 need
    // only a pointer move.
    const int64_t firstHeld = m_position - (egptr() - eback());
    if (target > m_position)
    {
        setg(m_buffer, m_buffer, m_buffer);
        const int64_t wanted = target - m_position;
        const int64_t skipped = m_stream->Skip(wanted);
        if (skipped != wanted)
        {
            // Keep the tracked position true to the stream even when it fell short.
            if (skipped > 0)
                m_position += skipped;
            return pos_type(0);
        }
        m_position = target;
        return position;
    }
    if (target < firstHeld)
    {
        // Going back beyond the buffer means restarting at 0 and skipping forward. The nested call
        // cannot land here again, because firstHeld is then 0.
        m_stream->Reset();
        setg(m_buffer, m_buffer, m_buffer);
        m_position = 0;
        m_atEnd = false;
        return seekpos(position, std::ios_base::in);
    }
    setg(eback(), egptr() - (m_position - target), egptr());
    return position;
}

OutputStreamBuffer::OutputStreamBuffer(OutputStream* stream, bool ownsStream)
    : m_stream(stream), m_ownsStream(ownsStream)
{
    setp(m_buffer, m_buffer + kBufferSize);
}

OutputStreamBuffer::~OutputStreamBuffer()
{
    try
    {
        overflow(traits_type::eof());
    }
    catch (const std::exception&)
    {
        // A destructor must not throw; the bytes could not be delivered.
    }
    if (m_ownsStream)
        delete m_stream;
}

OutputStreamBuffer::int_type OutputStreamBuffer::overflow(int_type character)
{
    try
    {
        const size_t pending = static_cast<size_t>(pptr() - pbase());
        // This moves pptr back to the start, so pending must be counted before it; the bytes stay
        // in m_buffer for the write.
        setp(m_buffer, m_buffer + kBufferSize);
        if (pending > 0)
            m_stream->Write(m_buffer, pending);
        if (traits_type::eq_int_type(character, traits_type::eof()))
        {
            m_stream->Flush();
            return traits_type::not_eof(character);
        }
    }
    catch (const KXIOException&)
    {
        return traits_type::eof();
    }
    *pptr() = traits_type::to_char_type(character);
    pbump(1);
    return character;
}
