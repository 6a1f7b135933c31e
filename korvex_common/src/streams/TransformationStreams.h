#pragma once
// Stream filters that run the bytes passing through them through an MTransformation
// (decrypt or inflate while reading, encrypt or deflate while writing).

#include "KXExport.h"
#include "streams/InputStream.h"
#include "streams/MTransformation.h"
#include "streams/OutputStream.h"

#include <vector>

// A byte buffer with a filled front part; data is consumed from the front.
class KX_EXPORT TransformationBuffer
{
public:
    explicit TransformationBuffer(size_t capacity) : m_bytes(capacity) {}

    unsigned char* Data() { return m_bytes.data(); }
    unsigned char* End() { return m_bytes.data() + m_length; }
    size_t Length() const { return m_length; }
    size_t Capacity() const { return m_bytes.size(); }
    size_t Room() const { return m_bytes.size() - m_length; }
    void Grow(size_t count) { m_length += count; }
    // Drops count bytes from the front, moving the rest there.
    void Consume(size_t count);
    void Clear() { m_length = 0; }

private:
    std::vector<unsigned char> m_bytes;
    size_t m_length = 0;
};

class KX_EXPORT TransformationInputStream : public FilterInputStream
{
public:
    // A reference is borrowed, a pointer is taken over.
    TransformationInputStream(InputStream& source, MTransformation& transformation);
    TransformationInputStream(InputStream* source, MTransformation& transformation);
    TransformationInputStream(InputStream& source, MTransformation* transformation);
    TransformationInputStream(InputStream* source, MTransformation* transformation);
    ~TransformationInputStream() override;

    // A transformation error on pending input throws KXException with the error as its
    // code and an empty message.
    int64_t Read(void* buffer, size_t count) override;
    void Reset() override;

private:
    TransformationInputStream(InputStream& source, bool ownsSource, MTransformation& transformation,
                              bool ownsTransformation);
    void FillInput();

    TransformationBuffer m_output;
    TransformationBuffer m_input;
    MTransformation* m_transformation;
    bool m_ownsTransformation;
};

class KX_EXPORT TransformationOutputStream : public FilterOutputStream
{
public:
    // A reference is borrowed, a pointer is taken over.
    TransformationOutputStream(OutputStream& target, MTransformation& transformation);
    TransformationOutputStream(OutputStream* target, MTransformation& transformation);
    TransformationOutputStream(OutputStream& target, MTransformation* transformation);
    TransformationOutputStream(OutputStream* target, MTransformation* transformation);
    // Flushes (which ends a deflate stream).
    ~TransformationOutputStream() override;

    void Write(const char* data, size_t count) override;
    // Passes the last partial block through the transformation and ends a deflate
    // stream; then flushes the target.
    void Flush() override;
    // Closes the target only (no flush).
    void Close() override;

private:
    TransformationOutputStream(OutputStream& target, bool ownsTarget, MTransformation& transformation,
                               bool ownsTransformation);
    // Runs input through the transformation and writes the output on; returns the
    // input consumed.
    size_t Pump(const unsigned char* input, size_t length);
    // The same over the buffered input.
    void Pump();
    // One Transform call; returns the input consumed and reports the output produced.
    int TransformOnce(const unsigned char* input, size_t length, int& produced);

    TransformationBuffer m_output;
    TransformationBuffer m_input;
    MTransformation* m_transformation;
    bool m_ownsTransformation;
    bool m_flushed = false;
};
