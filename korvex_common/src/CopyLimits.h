#pragma once
// Bounds of a long write of outside data to the disk: an archive unpacked, a file copied
// or a download saved. Outside data may claim or hold any size (ten megabytes of an
// archive can unpack to ten gigabytes; a chunked download need never end), so such a job
// counts what it writes against a total, keeps the expansion of archive entries within a
// ratio, leaves the disk a reserve of free space, and asks between blocks whether its
// owner is stopping.

#include "KXExport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct KX_EXPORT CopyLimits
{
    // No real export comes near these.
    static constexpr int64_t DefaultMaxTotalBytes = 16LL * 1024 * 1024 * 1024;
    static constexpr int64_t DefaultMaxExpansionRatio = 200;
    // An entry that unpacks to less than this may compress better than the ratio (a blank
    // sheet, a table of zeros) and still cannot harm.
    static constexpr int64_t DefaultRatioFloorBytes = 64LL * 1024 * 1024;
    // What the disk keeps free whatever the job writes.
    static constexpr int64_t DefaultMinFreeBytes = 256LL * 1024 * 1024;

    int64_t maxTotalBytes = DefaultMaxTotalBytes;
    int64_t maxExpansionRatio = DefaultMaxExpansionRatio;
    int64_t ratioFloorBytes = DefaultRatioFloorBytes;
    int64_t minFreeBytes = DefaultMinFreeBytes;
};

// One job's count against its limits. Every refusal is a KXIOException whose code tells
// the bound: EFBIG the total or the ratio, ENOSPC the free space, ECANCELED a stop.
class KX_EXPORT CopyBudget
{
public:
    // The free space is checked again after this many bytes written.
    static constexpr int64_t FreeSpaceCheckBytes = 16LL * 1024 * 1024;

    // folder: where the bytes go (the free space of its file system counts); stop: set by
    // the job's owner when it stops, or null.
    CopyBudget(const CopyLimits& limits, const std::wstring& folder, const std::atomic<bool>* stop);
    // Gives back what it claimed and did not write.
    ~CopyBudget();
    CopyBudget(const CopyBudget&) = delete;
    CopyBudget& operator=(const CopyBudget&) = delete;

    // Before the job: the bytes it will write, when it can tell (negative: unknown). They
    // are claimed, as Claim does, until written or the budget goes.
    void Announce(int64_t bytes);
    // Before an archive is unpacked, for each entry: its packed and unpacked sizes as the
    // archive declares them (its reader holds each entry to the declared size).
    void CheckEntry(uint64_t packedBytes, uint64_t unpackedBytes) const;
    // Before a block is written, where many jobs may write side by side (request bodies
    // arriving at once): refuses when the block would take the total past its limit, or
    // leave less than the reserve free with the blocks every job has claimed and not yet
    // written counted too, so that jobs together never cross the reserve. Written gives
    // the claim back.
    void Claim(int64_t bytes);
    // Between blocks: the bytes just written.
    void Written(int64_t bytes);
    // Throws when the owner is stopping.
    void CheckStop() const;
    // Asked by Written after each block: the owner's word on the job (it may tell a waiting
    // client that the job moves on). False ends the job as a stop does.
    void SetProgress(std::function<bool()> goOn) { m_goOn = std::move(goOn); }

    int64_t GetWrittenBytes() const { return m_written; }
    // Replaces how the free space is measured (-1: unknown, then not checked).
    void SetFreeSpaceProbe(std::function<int64_t()> probe) { m_freeBytes = std::move(probe); }

private:
    // Claims the bytes (0: only looks) against the free space less what every job on the
    // same file system has claimed and not yet written.
    void Reserve(int64_t bytes);
    void GiveBack(int64_t bytes);

    CopyLimits m_limits;
    const std::atomic<bool>* m_stop;
    std::function<int64_t()> m_freeBytes;
    std::function<bool()> m_goOn;
    int64_t m_written = 0;
    int64_t m_claimed = 0; // claimed and not yet written
    uint64_t m_device = 0; // of the folder's file system
    int64_t m_nextFreeSpaceCheck = FreeSpaceCheckBytes;
};
