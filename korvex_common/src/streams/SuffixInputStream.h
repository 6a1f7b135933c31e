#pragma once
// Delivers every byte of its source except the last N, which it keeps for its owner to
// inspect (for example an authentication code stored behind the data).

#include "KXExport.h"
#include "streams/InputStream.h"

#include <cstdint>
#include <vector>

class KX_EXPORT SuffixInputStream : public FilterInputStream
{
public:
    // Borrows the source.
    SuffixInputStream(InputStream& source, int suffixLength);
    // Takes the source over.
    SuffixInputStream(InputStream* source, int suffixLength);
    // Wipes the held bytes.
    ~SuffixInputStream() override;

    int64_t Read(void* buffer, size_t count) override;
    int64_t Skip(int64_t count) override;
    void Reset() override;

    // The last N bytes seen so far: the source's suffix once it has been read to its end.
    const unsigned char* GetSuffix() const { return m_suffix.data(); }
    int GetSuffixLength() const { return m_suffixLength; }

private:
    void Prime();

    std::vector<unsigned char> m_suffix;
    std::vector<unsigned char> m_spare;
    int m_suffixLength;
    bool m_primed = false;
};
