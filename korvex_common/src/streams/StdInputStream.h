/*
 * Lets code that reads an InputStream draw its bytes from a standard istream, which is deleted
 * with the adapter when ownsStream is true.
 */
#pragma once
// An InputStream over a standard std::istream.

#include "KXExport.h"
#include "streams/InputStream.h"

#include <istream>

class KX_EXPORT StdInputStream : public InputStream
{
public:
    StdInputStream(std::istream& stream, bool ownsStream);
    ~StdInputStream() override;

    int64_t Read(void* buffer, size_t count) override;
    int64_t Skip(int64_t count) override;
    void Reset() override;

private:
    std::istream* m_stream;
    bool m_ownsStream;
};
