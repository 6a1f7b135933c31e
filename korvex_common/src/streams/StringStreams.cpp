/*
 * Serves reads from a borrowed block of bytes and appends writes to a borrowed string. The input
 * side keeps its position between 0 and the length, so reads, skips and seeks stay inside the
 * block.
 */
#include "streams/StringStreams.h"

#include <algorithm>
#include <cstring>

StringInputStream::StringInputStream(const std::string& data)
    : m_data(data.data()), m_length(static_cast<int64_t>(data.size()))
{
}

StringInputStream::StringInputStream(const char* data, size_t length)
    : m_data(data), m_length(data != nullptr ? static_cast<int64_t>(length) : 0)
{
}

int64_t StringInputStream::Read(void* buffer, size_t count)
{
    // The INT64_MAX cap keeps a huge count from turning negative in the cast.
    const int64_t n =
        std::min<int64_t>(m_length - m_position, static_cast<int64_t>(std::min<size_t>(count, INT64_MAX)));
    if (n <= 0)
        return -1;
    std::memcpy(buffer, m_data + m_position, static_cast<size_t>(n));
    m_position += n;
    return n;
}

int64_t StringInputStream::Skip(int64_t count)
{
    // A move back past the start stops at 0 and reports the real distance: from position 5,
    // Skip(-8) returns -5.
    if (count < -m_position)
    {
        const int64_t moved = -m_position;
        m_position = 0;
        return moved;
    }
    if (count > m_length - m_position)
        count = m_length - m_position;
    m_position += count;
    return count;
}

int64_t StringInputStream::Available()
{
    const int64_t left = m_length - m_position;
    return left > 0 ? left : -1;
}

void StringInputStream::Reset()
{
    m_position = 0;
}

int64_t StringInputStream::Seek(int64_t position)
{
    m_position = position < 0 ? 0 : std::min(position, m_length);
    return m_position;
}

void StringOutputStream::Write(const char* data, size_t count)
{
    m_target->append(data, count);
}
