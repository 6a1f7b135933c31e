#pragma once
// std::streambuf adapters over the library's streams, for code that wants iostreams.

#include "KXExport.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"

#include <cstdint>
#include <streambuf>

class KX_EXPORT InputStreamBuffer : public std::basic_streambuf<char>
{
public:
    // The adapter destroys the stream with itself when it owns it.
    InputStreamBuffer(InputStream* stream, bool ownsStream);
    ~InputStreamBuffer() override;
    InputStreamBuffer(const InputStreamBuffer&) = delete;
    InputStreamBuffer& operator=(const InputStreamBuffer&) = delete;

protected:
    int_type underflow() override;
    std::streamsize showmanyc() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which = std::ios_base::in) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which = std::ios_base::in) override;

private:
    static constexpr size_t kBufferSize = 1024;

    InputStream* m_stream;
    bool m_ownsStream;
    char m_buffer[kBufferSize];
    int64_t m_position = 0; // stream position just after the buffered bytes
    bool m_atEnd = false;
};

class KX_EXPORT OutputStreamBuffer : public std::basic_streambuf<char>
{
public:
    // The adapter destroys the stream with itself when it owns it. Buffered bytes reach
    // the stream when the put area fills and when the adapter is destroyed.
    OutputStreamBuffer(OutputStream* stream, bool ownsStream);
    ~OutputStreamBuffer() override;
    OutputStreamBuffer(const OutputStreamBuffer&) = delete;
    OutputStreamBuffer& operator=(const OutputStreamBuffer&) = delete;

protected:
    int_type overflow(int_type character = traits_type::eof()) override;

private:
    static constexpr size_t kBufferSize = 1024;

    OutputStream* m_stream;
    bool m_ownsStream;
    char m_buffer[kBufferSize];
};
