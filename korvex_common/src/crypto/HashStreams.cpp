/*
 * Passes data through unchanged between a stream and its user while adding it to a hash. Reads
 * hash what the source delivered, writes hash the block before handing it on, and the destructors
 * delete the hash only if ownership was given.
 */
#include "crypto/HashStreams.h"

#include <algorithm>
#include <climits>

namespace
{
// MHash takes 32-bit counts; larger blocks go in pieces.
void FeedHash(MHash& hash, const void* data, size_t count)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (count > 0)
    {
        // With a 64-bit size_t, a count of 0x100000004 goes as 0xFFFFFFFF bytes and then 5.
        const unsigned int piece = static_cast<unsigned int>(std::min<size_t>(count, UINT_MAX));
        hash.Update(bytes, piece);
        bytes += piece;
        count -= piece;
    }
}
} // namespace

HashInputStream::HashInputStream(InputStream& source, bool ownsSource, MHash* hash, bool ownsHash)
    : FilterInputStream(source, ownsSource), m_hash(hash), m_ownsHash(ownsHash)
{
}

HashInputStream::~HashInputStream()
{
    if (m_ownsHash)
        delete m_hash;
}

int64_t HashInputStream::Read(void* buffer, size_t count)
{
    // The source may deliver less than asked, so got sets the hashed length; zero or a negative
    // result leaves the hash alone.
    const int64_t got = m_source->Read(buffer, count);
    if (got > 0)
        FeedHash(*m_hash, buffer, static_cast<size_t>(got));
    return got;
}

void HashInputStream::Reset()
{
    m_hash->Reset();
    m_source->Reset();
}

HashOutputStream::HashOutputStream(OutputStream& target, bool ownsTarget, MHash* hash, bool ownsHash)
    : FilterOutputStream(target, ownsTarget), m_hash(hash), m_ownsHash(ownsHash)
{
}

HashOutputStream::~HashOutputStream()
{
    if (m_ownsHash)
        delete m_hash;
}

void HashOutputStream::Write(const char* data, size_t count)
{
    FeedHash(*m_hash, data, count);
    m_target->Write(data, count);
}
