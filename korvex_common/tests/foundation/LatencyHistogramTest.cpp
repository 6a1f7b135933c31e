// Durations in buckets of fixed relative width: every duration lands in the bucket whose
// edges hold it, percentiles come out within one bucket, and a histogram less an earlier
// copy of itself holds what came since.
#include "LatencyHistogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace
{
TEST(LatencyHistogramTest, EveryDurationLiesWithinItsBucketsEdgesOfBoundedWidth)
{
    std::vector<uint64_t> durations;
    for (uint64_t value = 0; value < 100; ++value)
        durations.push_back(value);
    for (int power = 3; power < LatencyHistogram::LongestOctave; ++power)
        for (const int64_t offset : {-1, 0, 1})
            durations.push_back((uint64_t{1} << power) + offset);
    std::mt19937_64 random(48);
    for (int i = 0; i < 10000; ++i)
        durations.push_back(random() >> (random() % 40 + 24));
    for (const uint64_t duration : durations)
    {
        SCOPED_TRACE(duration);
        const size_t bucket = LatencyHistogram::BucketOf(duration);
        ASSERT_LT(bucket, LatencyHistogram::BucketCount);
        const uint64_t upper = LatencyHistogram::UpperEdgeOf(bucket);
        const uint64_t lower = bucket == 0 ? 0 : LatencyHistogram::UpperEdgeOf(bucket - 1) + 1;
        EXPECT_LE(lower, duration);
        EXPECT_GE(upper, duration);
        EXPECT_LE(upper - lower, lower / LatencyHistogram::SubBuckets) << "one part in eight at most";
    }
    // Beyond the longest octave everything counts in the last bucket.
    EXPECT_EQ(LatencyHistogram::BucketOf(UINT64_MAX), LatencyHistogram::BucketCount - 1);
    EXPECT_EQ(LatencyHistogram::BucketOf(uint64_t{1} << LatencyHistogram::LongestOctave),
              LatencyHistogram::BucketCount - 1);
}

TEST(LatencyHistogramTest, PercentilesComeOutWithinOneBucket)
{
    LatencyHistogram empty;
    EXPECT_EQ(empty.GetCount(), 0u);
    EXPECT_EQ(empty.GetPercentile(0.5), 0u);

    LatencyHistogram small;
    for (const uint64_t value : {5, 1, 4, 2, 3})
        small.Add(value);
    struct Case
    {
        double fraction;
        uint64_t expected;
    };
    for (const Case& c : {Case{0.0, 1}, Case{0.2, 1}, Case{0.5, 3}, Case{0.8, 4}, Case{1.0, 5}, Case{7.0, 5}})
        EXPECT_EQ(small.GetPercentile(c.fraction), c.expected) << c.fraction;

    // 1 us to 1000 us, one each, in nanoseconds; and one outlier.
    LatencyHistogram spread;
    for (uint64_t micro = 1; micro <= 1000; ++micro)
        spread.Add(micro * 1000);
    spread.Add(uint64_t{5} * 1000 * 1000 * 1000);
    EXPECT_EQ(spread.GetCount(), 1001u);
    for (const Case& c : {Case{0.5, 501000}, Case{0.9, 901000}, Case{0.99, 991000}})
    {
        EXPECT_GE(spread.GetPercentile(c.fraction), c.expected) << c.fraction;
        EXPECT_LE(spread.GetPercentile(c.fraction), c.expected + c.expected / 8) << c.fraction;
    }
    EXPECT_GE(spread.GetPercentile(1.0), uint64_t{5} * 1000 * 1000 * 1000);
}

TEST(LatencyHistogramTest, LessAnEarlierCopyHoldsWhatCameSince)
{
    LatencyHistogram histogram;
    for (int i = 0; i < 100; ++i)
        histogram.Add(1000000); // 1 ms
    const LatencyHistogram earlier = histogram;
    for (int i = 0; i < 10; ++i)
        histogram.Add(20000); // 20 us
    LatencyHistogram since = histogram;
    since -= earlier;
    EXPECT_EQ(since.GetCount(), 10u);
    EXPECT_LE(since.GetPercentile(1.0), 20000u + 20000u / 8);
    EXPECT_GE(since.GetPercentile(0.0), 20000u);
    // The whole is untouched.
    EXPECT_EQ(histogram.GetCount(), 110u);
    EXPECT_GE(histogram.GetPercentile(0.5), 1000000u);
}
} // namespace
