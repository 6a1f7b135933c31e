#pragma once
// The root of the library's output streams and the filter output stacks are built from.

#include "KXExport.h"
#include <cstddef>
#include <string>

class OutputStreamBuffer;

class KX_EXPORT OutputStream
{
public:
    OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    virtual ~OutputStream() = default;

    virtual void Write(const char* data, size_t count) = 0;
    virtual void Close();
    virtual void Flush();

    // Writes the low byte of the value.
    void WriteByte(int value);
    void WriteByte(unsigned char value);
    // Writes the bytes of the string, without a terminator.
    void WriteString(const std::string& text);

    // A std::streambuf over this stream: ToStreambuf hands the stream to the adapter,
    // ToStreambufRef only refers to it. The caller deletes the adapter.
    OutputStreamBuffer* ToStreambuf();
    OutputStreamBuffer* ToStreambufRef();
};

// Base of the output filters: holds the target it writes to, owned or borrowed.
class KX_EXPORT FilterOutputStream : public OutputStream
{
public:
    FilterOutputStream(OutputStream& target, bool ownsTarget);
    // Destroys an owned target without closing it.
    ~FilterOutputStream() override;

    void Close() override;
    void Flush() override;

    OutputStream& Target() const { return *m_target; }

protected:
    OutputStream* m_target;
    bool m_ownsTarget;
};
