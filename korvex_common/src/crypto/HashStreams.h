#pragma once
// Filters that feed every byte passing through them into an MHash.

#include "KXExport.h"
#include "crypto/MHash.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"

class KX_EXPORT HashInputStream : public FilterInputStream
{
public:
    HashInputStream(InputStream& source, bool ownsSource, MHash* hash, bool ownsHash);
    ~HashInputStream() override;

    int64_t Read(void* buffer, size_t count) override;
    // Restarts the hash together with the source.
    void Reset() override;

    MHash& Hash() const { return *m_hash; }

private:
    MHash* m_hash;
    bool m_ownsHash;
};

class KX_EXPORT HashOutputStream : public FilterOutputStream
{
public:
    HashOutputStream(OutputStream& target, bool ownsTarget, MHash* hash, bool ownsHash);
    ~HashOutputStream() override;

    void Write(const char* data, size_t count) override;

    MHash& Hash() const { return *m_hash; }

private:
    MHash* m_hash;
    bool m_ownsHash;
};
