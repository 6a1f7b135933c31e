/*
 * Reduces the byte and string helpers to the virtual Write, gives Close and Flush empty defaults,
 * and lets the filter base forward both to its target.
 */
#include "streams/OutputStream.h"

#include "streams/StreamBuffers.h"

void OutputStream::Close() {}

void OutputStream::Flush() {}

void OutputStream::WriteByte(int value)
{
    char byte = static_cast<char>(value & 0xFF);
    Write(&byte, 1);
}

void OutputStream::WriteByte(unsigned char value)
{
    // The cast selects the int overload; without it this function would call itself without end.
    WriteByte(static_cast<int>(value));
}

void OutputStream::WriteString(const std::string& text)
{
    Write(text.data(), text.size());
}

OutputStreamBuffer* OutputStream::ToStreambuf()
{
    return new OutputStreamBuffer(this, true);
}

OutputStreamBuffer* OutputStream::ToStreambufRef()
{
    return new OutputStreamBuffer(this, false);
}

FilterOutputStream::FilterOutputStream(OutputStream& target, bool ownsTarget)
    : m_target(&target), m_ownsTarget(ownsTarget)
{
}

FilterOutputStream::~FilterOutputStream()
{
    if (m_ownsTarget)
        delete m_target;
}

void FilterOutputStream::Close()
{
    m_target->Close();
}

void FilterOutputStream::Flush()
{
    m_target->Flush();
}
