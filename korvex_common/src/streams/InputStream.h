#pragma once
// The root of the library's input streams and the filter every input stream stack is
// built from. Streams report failures by throwing KXException; the end of the data is
// the result -1 of Read.

#include "KXExport.h"
#include <cstddef>
#include <cstdint>
#include <string>

class InputStreamBuffer;

class KX_EXPORT InputStream
{
public:
    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    virtual ~InputStream() = default;

    // Stores up to count bytes; returns the number stored (0 or more) or -1 at the end.
    virtual int64_t Read(void* buffer, size_t count) = 0;
    // One Read into the string's storage; the string ends up as long as what arrived.
    virtual int64_t ReadToString(std::string& target, size_t count);
    // A positive time-out is only honoured by streams that can wait (sockets).
    virtual int64_t ReadTimeout(void* buffer, size_t count, int timeoutMs);
    virtual void Close();
    // Reads and discards; returns the number of bytes actually skipped.
    virtual int64_t Skip(int64_t count);
    virtual int64_t Available();
    virtual void Reset();

    // A std::streambuf over this stream: ToStreambuf hands the stream to the adapter,
    // ToStreambufRef only refers to it. The caller deletes the adapter.
    InputStreamBuffer* ToStreambuf();
    InputStreamBuffer* ToStreambufRef();
};

class KX_EXPORT SeekableInputStream : public InputStream
{
public:
    // Moves to an absolute position and returns the position reached.
    virtual int64_t Seek(int64_t position) = 0;
};

// Base of the input filters: holds the source it reads from, owned or borrowed.
class KX_EXPORT FilterInputStream : public InputStream
{
public:
    FilterInputStream(InputStream& source, bool ownsSource);
    ~FilterInputStream() override;

    void Close() override;
    void Reset() override;

    InputStream& Source() const { return *m_source; }

protected:
    InputStream* m_source;
    bool m_ownsSource;
};
