// The bounds of long writes of outside data (CopyLimits, CopyBudget), and an archive whose
// declared sizes break them, refused by CUtils::UnzipFile before anything is written.

#include "CopyLimits.h"
#include "Exceptions.h"
#include "ZipTestHelpers.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>

using namespace ZipTest;
using KorvexTest::TempDir;

namespace
{
constexpr int64_t MiB = 1024 * 1024;

// The error code the steps end with, 0 when they all pass.
int Outcome(CopyBudget& budget, const std::function<void(CopyBudget&)>& steps)
{
    try
    {
        steps(budget);
        return 0;
    }
    catch (const KXIOException& e)
    {
        return e.GetErrorCode();
    }
}
} // namespace

TEST(CopyLimitsTest, EachBoundRefusesWithItsCode)
{
    CopyLimits limits;
    limits.maxTotalBytes = 50 * MiB;
    limits.maxExpansionRatio = 100;
    limits.ratioFloorBytes = 1 * MiB;
    limits.minFreeBytes = 100 * MiB;
    const auto writeMiB = [](int count)
    {
        return [count](CopyBudget& budget)
        {
            for (int i = 0; i < count; ++i)
                budget.Written(MiB);
        };
    };
    const struct
    {
        const char* what;
        int64_t freeBytes; // before the job; each byte written takes one
        std::function<void(CopyBudget&)> steps;
        int code;
    } cases[] = {
        {"the total announced", 1000 * MiB, [](CopyBudget& b) { b.Announce(50 * MiB); }, 0},
        {"more than the total announced", 1000 * MiB, [](CopyBudget& b) { b.Announce(50 * MiB + 1); }, EFBIG},
        {"the total written", 1000 * MiB, writeMiB(50), 0},
        {"more than the total written, none announced", 1000 * MiB,
         [&](CopyBudget& b)
         {
             b.Announce(-1);
             writeMiB(50)(b);
             b.Written(1);
         },
         EFBIG},
        {"an announcement the reserve cannot take", 109 * MiB, [](CopyBudget& b) { b.Announce(10 * MiB); }, ENOSPC},
        {"no reserve left at all", 99 * MiB, [](CopyBudget& b) { b.Announce(-1); }, ENOSPC},
        // The disk fills from elsewhere while the job writes: found at the next check.
        {"the reserve reached while writing", 100 * MiB + CopyBudget::FreeSpaceCheckBytes / 2,
         [&](CopyBudget& b)
         {
             b.Announce(-1);
             writeMiB(static_cast<int>(CopyBudget::FreeSpaceCheckBytes / MiB))(b);
         },
         ENOSPC},
        {"free space unknown", -1, [](CopyBudget& b) { b.Announce(5 * MiB); }, 0},
        {"an entry below the floor expands any amount", 1000 * MiB,
         [](CopyBudget& b) { b.CheckEntry(1, MiB - 1); }, 0},
        {"an entry of exactly the ratio", 1000 * MiB, [](CopyBudget& b) { b.CheckEntry(MiB, 100 * MiB); }, 0},
        {"an entry beyond the ratio", 1000 * MiB, [](CopyBudget& b) { b.CheckEntry(MiB, 100 * MiB + 1); }, EFBIG},
        {"an entry of nothing packed", 1000 * MiB, [](CopyBudget& b) { b.CheckEntry(0, 2 * MiB); }, EFBIG},
        {"a declared size beyond any number", 1000 * MiB, [](CopyBudget& b) { b.CheckEntry(1, UINT64_MAX); }, EFBIG},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CopyBudget budget(limits, L"/", nullptr);
        budget.SetFreeSpaceProbe([&] { return c.freeBytes < 0 ? -1 : c.freeBytes - budget.GetWrittenBytes(); });
        EXPECT_EQ(Outcome(budget, c.steps), c.code);
    }
}

TEST(CopyLimitsTest, AStopEndsTheJobAtItsNextStep)
{
    std::atomic<bool> stop{false};
    CopyBudget budget(CopyLimits(), L"/", &stop);
    budget.SetFreeSpaceProbe([] { return -1; });
    EXPECT_EQ(Outcome(budget, [](CopyBudget& b) { b.Announce(MiB); b.Written(MiB); }), 0);
    stop = true;
    for (const auto& step : std::vector<std::function<void(CopyBudget&)>>{
             [](CopyBudget& b) { b.Written(1); }, [](CopyBudget& b) { b.Announce(1); }})
        EXPECT_EQ(Outcome(budget, step), ECANCELED);
}

// Jobs writing side by side to one disk (request bodies arriving at once): what one has
// claimed or announced and not yet written counts against the reserve of the others, so
// that together they never cross it; what a job gives up is given back.
TEST(CopyLimitsTest, JobsSideBySideKeepTheReserveTogether)
{
    CopyLimits limits;
    limits.maxTotalBytes = 50 * MiB;
    limits.minFreeBytes = 100 * MiB;
    // One disk for both jobs: each byte written takes one of its free bytes.
    int64_t free = 110 * MiB;
    const auto onTheDisk = [&](CopyBudget& budget) { budget.SetFreeSpaceProbe([&] { return free; }); };
    const auto write = [&](CopyBudget& budget, int64_t bytes)
    {
        budget.Claim(bytes);
        free -= bytes;
        budget.Written(bytes);
    };
    CopyBudget first(limits, L"/", nullptr);
    CopyBudget second(limits, L"/", nullptr);
    onTheDisk(first);
    onTheDisk(second);

    EXPECT_EQ(Outcome(first, [](CopyBudget& b) { b.Claim(6 * MiB); }), 0);
    EXPECT_EQ(Outcome(second, [](CopyBudget& b) { b.Claim(6 * MiB); }), ENOSPC) << "both blocks would cross it";
    EXPECT_EQ(Outcome(second, [](CopyBudget& b) { b.Claim(4 * MiB); }), 0);
    free -= 6 * MiB;
    first.Written(6 * MiB);
    EXPECT_EQ(Outcome(second, [](CopyBudget& b) { b.Written(4 * MiB); }), 0);
    free -= 4 * MiB;
    EXPECT_EQ(free, 100 * MiB);
    EXPECT_EQ(Outcome(first, [&](CopyBudget& b) { write(b, 1); }), ENOSPC);

    free = 110 * MiB;
    {
        CopyBudget announced(limits, L"/", nullptr);
        onTheDisk(announced);
        EXPECT_EQ(Outcome(announced, [](CopyBudget& b) { b.Announce(8 * MiB); }), 0);
        EXPECT_EQ(Outcome(first, [](CopyBudget& b) { b.Claim(4 * MiB); }), ENOSPC) << "the announced bytes count";
        // Its own blocks were claimed with the announcement.
        EXPECT_EQ(Outcome(announced, [&](CopyBudget& b) { write(b, 8 * MiB); }), 0);
        EXPECT_EQ(Outcome(first, [](CopyBudget& b) { b.Claim(4 * MiB); }), ENOSPC) << "now on the disk";
    }
    free = 110 * MiB;
    {
        CopyBudget abandoned(limits, L"/", nullptr);
        onTheDisk(abandoned);
        EXPECT_EQ(Outcome(abandoned, [](CopyBudget& b) { b.Announce(8 * MiB); }), 0);
    }
    EXPECT_EQ(Outcome(first, [&](CopyBudget& b) { write(b, 8 * MiB); }), 0) << "an abandoned claim is given back";
    EXPECT_EQ(Outcome(first, [](CopyBudget& b) { b.Claim(50 * MiB); }), EFBIG);
}

// The folder's own file system answers the free space; a reserve beyond any disk refuses.
TEST(CopyLimitsTest, TheDiskItselfIsAsked)
{
    TempDir dir;
    CopyLimits limits;
    CopyBudget roomy(limits, W(dir.Path()), nullptr);
    EXPECT_EQ(Outcome(roomy, [](CopyBudget& b) { b.Announce(MiB); }), 0);
    limits.minFreeBytes = INT64_MAX / 2;
    CopyBudget full(limits, W(dir.Path()), nullptr);
    EXPECT_EQ(Outcome(full, [](CopyBudget& b) { b.Announce(MiB); }), ENOSPC);
}

// An archive whose directory claims an entry of 3.75 GiB for a kilobyte of data: the
// reader would stop at the claimed size, but the claim alone is refused, before the target
// folder is even made. The same archive as it was written unpacks.
TEST(CopyLimitsTest, UnzipFileRefusesAClaimBeyondTheLimitsBeforeWriting)
{
    TempDir dir;
    const std::string honest = dir.File("honest.zip");
    const std::string claiming = dir.File("claiming.zip");
    const auto made = Python("import sys, zipfile, struct\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    z.writestr('zeros.bin', bytes(1 << 20))\n"
                             "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                             "at = data.index(b'PK\\x01\\x02')\n"
                             "struct.pack_into('<I', data, at + 24, 0xF0000000)\n"
                             "open(sys.argv[2], 'wb').write(data)\n",
                             {honest, claiming});
    ASSERT_EQ(made.exitCode, 0) << made.output;

    EXPECT_FALSE(CUtils::UnzipFile(W(claiming), W(dir.File("out")), false));
    EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
    ASSERT_TRUE(CUtils::UnzipFile(W(honest), W(dir.File("out")), false));
    EXPECT_EQ(std::filesystem::file_size(dir.File("out/zeros.bin")), 1u << 20);
}
