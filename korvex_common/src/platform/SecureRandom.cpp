/*
 * Fills buffers from getrandom and draws bounded integers from those bytes, rejecting values that
 * would skew the result.
 */
#include "SecureRandom.h"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace Platform
{
void FillRandom(void* data, size_t length)
{
    unsigned char* bytes = static_cast<unsigned char*>(data);
    while (length > 0)
    {
        const ssize_t got = getrandom(bytes, length, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("The system random source failed");
        }
        // getrandom may deliver fewer bytes than asked, so the loop requests the rest.
        bytes += got;
        length -= static_cast<size_t>(got);
    }
}

uint32_t RandomBelow(uint32_t bound)
{
    if (bound <= 1)
        return 0;
    // Values at or above the largest multiple of bound would favour the low results.
    const uint32_t limit = static_cast<uint32_t>((UINT64_C(1) << 32) / bound * bound - 1);
    for (;;)
    {
        uint32_t value = 0;
        FillRandom(&value, sizeof(value));
        // With bound 10 the limit is 4294967289, so the six values above it are drawn again.
        if (value <= limit)
            return value % bound;
    }
}
} // namespace Platform
