#include "streams/SuffixInputStream.h"

#include "Exceptions.h"
#include "platform/SecureZero.h"

#include <algorithm>
#include <cstring>

namespace
{
int CheckedLength(int suffixLength)
{
    if (suffixLength < 0)
        throw KXException("Invalid suffix length");
    return suffixLength;
}
} // namespace

SuffixInputStream::SuffixInputStream(InputStream& source, int suffixLength)
    : FilterInputStream(source, false), m_suffixLength(CheckedLength(suffixLength))
{
    m_suffix.resize(static_cast<size_t>(m_suffixLength));
    m_spare.resize(static_cast<size_t>(m_suffixLength));
}

SuffixInputStream::SuffixInputStream(InputStream* source, int suffixLength)
    : FilterInputStream(*source, true), m_suffixLength(CheckedLength(suffixLength))
{
    m_suffix.resize(static_cast<size_t>(m_suffixLength));
    m_spare.resize(static_cast<size_t>(m_suffixLength));
}

SuffixInputStream::~SuffixInputStream()
{
    Platform::SecureZero(m_suffix.data(), m_suffix.size());
    Platform::SecureZero(m_spare.data(), m_spare.size());
}

void SuffixInputStream::Prime()
{
    // Sources may deliver fewer bytes than asked, so the suffix is gathered until it is
    // whole or the data ends.
    size_t held = 0;
    const size_t wanted = m_suffix.size();
    while (held < wanted)
    {
        const int64_t got = m_source->Read(m_suffix.data() + held, wanted - held);
        if (got <= 0)
            throw KXException("Stream is too short to get whole suffix");
        held += static_cast<size_t>(got);
    }
    m_primed = true;
}

int64_t SuffixInputStream::Read(void* buffer, size_t count)
{
    if (!m_primed)
        Prime();
    const int64_t got = m_source->Read(buffer, count);
    if (got <= 0)
        return got;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    const size_t k = static_cast<size_t>(got);
    const size_t n = m_suffix.size();
    if (n == 0)
        return got;
    if (k < n)
    {
        // The oldest k held bytes go out; the k new ones join the end of the suffix.
        std::memcpy(m_spare.data(), out, k);
        std::memcpy(out, m_suffix.data(), k);
        std::memmove(m_suffix.data(), m_suffix.data() + k, n - k);
        std::memcpy(m_suffix.data() + (n - k), m_spare.data(), k);
    }
    else
    {
        // The last n new bytes become the suffix; the old suffix leads the delivery.
        std::memcpy(m_spare.data(), out + (k - n), n);
        std::memmove(out + n, out, k - n);
        std::memcpy(out, m_suffix.data(), n);
        m_suffix.swap(m_spare);
    }
    return got;
}

int64_t SuffixInputStream::Skip(int64_t count)
{
    if (count >= 0)
        return InputStream::Skip(count);
    if (!m_primed)
        return m_source->Skip(count);
    // The source is N bytes ahead of what was delivered; the suffix is read again.
    const int64_t moved = m_source->Skip(count - m_suffixLength);
    m_primed = false;
    return moved + m_suffixLength;
}

void SuffixInputStream::Reset()
{
    m_source->Reset();
    m_primed = false;
}
