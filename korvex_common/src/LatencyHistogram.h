#pragma once
// Durations counted in buckets of fixed relative width: how many there were and their
// percentiles, in constant memory and without allocating when one is added. Durations
// below SubBuckets nanoseconds are counted exactly; above, each power of two is split
// into SubBuckets buckets, so a percentile is known to within one part in SubBuckets.

#include "KXExport.h"

#include <array>
#include <cstddef>
#include <cstdint>

class KX_EXPORT LatencyHistogram
{
public:
    static constexpr int SubBuckets = 8;
    // Durations from 2^LongestOctave nanoseconds (about 73 minutes) on count as that.
    static constexpr int LongestOctave = 42;
    static constexpr size_t BucketCount = (LongestOctave - 2) * SubBuckets;

    void Add(uint64_t nanoseconds);
    uint64_t GetCount() const { return m_count; }
    // The duration that the fraction (0 to 1) of the durations does not exceed: the upper
    // edge of the bucket where that share is reached, in nanoseconds; 0 when empty.
    uint64_t GetPercentile(double fraction) const;
    // The durations added since the earlier copy of this histogram was taken.
    LatencyHistogram& operator-=(const LatencyHistogram& earlier);

    static size_t BucketOf(uint64_t nanoseconds);
    // The longest duration the bucket counts.
    static uint64_t UpperEdgeOf(size_t bucket);

private:
    std::array<uint64_t, BucketCount> m_buckets{};
    uint64_t m_count = 0;
};
