/*
 * Maps each duration to a bucket index with bit arithmetic and answers percentiles by walking the
 * counts upward from the shortest bucket. BucketOf and UpperEdgeOf must stay inverse in layout,
 * since counts are stored by one and read back by the other.
 */
#include "LatencyHistogram.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int SubBucketBits = 3;
static_assert(LatencyHistogram::SubBuckets == 1 << SubBucketBits, "sub-buckets are a power of two");
} // namespace

size_t LatencyHistogram::BucketOf(uint64_t nanoseconds)
{
    if (nanoseconds < static_cast<uint64_t>(SubBuckets))
        return static_cast<size_t>(nanoseconds);
    // The early return above keeps zero away from __builtin_clzll, whose result is undefined for
    // it.
    const int highest = 63 - __builtin_clzll(nanoseconds);
    if (highest >= LongestOctave)
        return BucketCount - 1;
    // The bits below the highest one that pick the sub-bucket.
    const int shift = highest - SubBucketBits;
    const uint64_t sub = (nanoseconds >> shift) & (SubBuckets - 1);
    // For 100, highest is 6, shift 3 and sub 4, giving bucket 36.
    return static_cast<size_t>(shift + 1) * SubBuckets + static_cast<size_t>(sub);
}

uint64_t LatencyHistogram::UpperEdgeOf(size_t bucket)
{
    if (bucket < static_cast<size_t>(SubBuckets))
        return bucket;
    const int shift = static_cast<int>(bucket / SubBuckets) - 1;
    const uint64_t sub = bucket % SubBuckets;
    // Bucket 36 gives shift 3 and sub 4, so (8 + 4 + 1) * 8 - 1 = 103.
    return ((SubBuckets + sub + 1) << shift) - 1;
}

void LatencyHistogram::Add(uint64_t nanoseconds)
{
    ++m_buckets[BucketOf(nanoseconds)];
    ++m_count;
}

uint64_t LatencyHistogram::GetPercentile(double fraction) const
{
    if (m_count == 0)
        return 0;
    fraction = std::min(std::max(fraction, 0.0), 1.0);
    // At least 1, or fraction 0 would stop at bucket 0 even when that is empty.
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(fraction * m_count)));
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < BucketCount; ++bucket)
    {
        seen += m_buckets[bucket];
        if (seen >= rank)
            return UpperEdgeOf(bucket);
    }
    return UpperEdgeOf(BucketCount - 1);
}

LatencyHistogram& LatencyHistogram::operator-=(const LatencyHistogram& earlier)
{
    // Clamped so that an unsigned count stops at zero instead of wrapping.
    for (size_t bucket = 0; bucket < BucketCount; ++bucket)
        m_buckets[bucket] -= std::min(m_buckets[bucket], earlier.m_buckets[bucket]);
    m_count -= std::min(m_count, earlier.m_count);
    return *this;
}
