// Loading the library: a host may install its allocator before its first call.

#include "KorvexBuiltPaths.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SanitizerHeap = true; // the hook always refuses there
#else
constexpr bool SanitizerHeap = false;
#endif

TEST(LibraryLoadTest, HostAllocatorCanBeInstalledBeforeFirstUse)
{
    if (SanitizerHeap)
        GTEST_SKIP() << "sanitizer builds keep the sanitizer's allocator";
    // A namespace-scope std::string longer than the small-string buffer (say) would
    // allocate while the library loads and make the hook refuse.
    const KorvexTest::CommandResult run = KorvexTest::RunCommand({KORVEX_ALLOCATOR_PROBE});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.rfind("accepted, allocations through the hook: ", 0), 0u) << run.output;
}
} // namespace
