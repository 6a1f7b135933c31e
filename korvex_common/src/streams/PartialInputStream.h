#pragma once
// A byte range of a larger stream: length bytes starting startOffset bytes after the
// source's current position.

#include "KXExport.h"
#include "streams/InputStream.h"

#include <cstdint>

class KX_EXPORT PartialInputStream : public FilterInputStream
{
public:
    // Borrows the source.
    PartialInputStream(InputStream& source, int64_t length, int64_t startOffset);
    // Takes the source over.
    PartialInputStream(InputStream* source, int64_t length, int64_t startOffset);

    int64_t Read(void* buffer, size_t count) override;
    int64_t Skip(int64_t count) override;
    int64_t Available() override;
    void Reset() override;

private:
    void SkipToStart();

    int64_t m_startOffset;
    int64_t m_length;
    int64_t m_consumed = 0;
};
