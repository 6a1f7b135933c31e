/*
 * Holds a job's disk writes to its limits with two counts: the job's own written and claimed
 * bytes, and a process-wide table of claims per file system. Announce and Claim reserve bytes
 * before they are written; Written then moves them from claimed to written and checks the bounds
 * again. These three meet in Reserve, which measures the free space under one lock, so parallel
 * jobs on one disk see each other's claims. A passed bound ends in an exception, and the
 * destructor returns leftover claims.
 */
#include "CopyLimits.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "platform/FileSystem.h"
#include "text/CNumbers.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace
{
// Sizes as people read them: "1.5 GiB", "300 KiB", "12 bytes".
std::string SizeText(int64_t bytes)
{
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0])
    {
        value /= 1024;
        ++unit;
    }
    // One decimal only where it tells something: 1536 bytes give 1.5 KiB, 2048 give 2 KiB, and
    // from 100 up it is left off.
    const bool whole = unit == 0 || value >= 100 || value == static_cast<double>(static_cast<int64_t>(value));
    return CNumbers::Fixed(value, whole ? 0 : 1) + " " + units[unit];
}

[[noreturn]] void Refuse(int code, const std::string& message)
{
    throw KXIOException(code, message.c_str());
}

// The bytes the budgets of the process have claimed and not yet written, per file system:
// each claim looks at the free space with these taken away, under this one lock.
struct Claims
{
    std::mutex lock;
    std::map<uint64_t, int64_t> bytes;
};

Claims& TheClaims()
{
    static Claims claims;
    return claims;
}
} // namespace

CopyBudget::CopyBudget(const CopyLimits& limits, const std::wstring& folder, const std::atomic<bool>* stop)
    : m_limits(limits), m_stop(stop)
{
    const std::string path = CUtils::ToNativePath(folder);
    m_freeBytes = [path] { return FileSystem::GetFreeBytes(path); };
    // If the identity cannot be read, the device stays 0 and such budgets share one claim count.
    FileSystem::FileIdentity identity;
    if (FileSystem::GetIdentity(path, identity) == 0)
        m_device = identity.device;
}

CopyBudget::~CopyBudget()
{
    GiveBack(m_claimed);
}

void CopyBudget::Announce(int64_t bytes)
{
    CheckStop();
    if (bytes > m_limits.maxTotalBytes)
        Refuse(EFBIG, "The data would take " + SizeText(bytes) + ", more than the limit of " +
                          SizeText(m_limits.maxTotalBytes));
    // An unknown size still passes through Reserve as 0, so a disk already below its reserve
    // refuses the job here.
    Reserve(bytes > 0 ? bytes : 0);
}

void CopyBudget::Claim(int64_t bytes)
{
    // What was announced is claimed already.
    if (bytes <= m_claimed)
        return;
    CheckStop();
    if (m_written + bytes > m_limits.maxTotalBytes)
        Refuse(EFBIG, "The data takes more than the limit of " + SizeText(m_limits.maxTotalBytes));
    // Only the shortfall is added: with 40 bytes still claimed, a block of 64 reserves 24 more.
    Reserve(bytes - m_claimed);
}

void CopyBudget::Reserve(int64_t bytes)
{
    Claims& claims = TheClaims();
    std::lock_guard<std::mutex> lock(claims.lock);
    int64_t& claimed = claims.bytes[m_device];
    const int64_t free = m_freeBytes ? m_freeBytes() : -1;
    // With 1024 MiB free, 500 claimed and 256 to keep, asking for 300 would leave 224 and is
    // refused. The throw comes before either count changes, so a refused claim leaves nothing to
    // give back.
    if (free >= 0 && free - claimed - bytes < m_limits.minFreeBytes)
        Refuse(ENOSPC, "Not enough free disk space: " + SizeText(free) + " free, " +
                           (bytes > 0 ? SizeText(bytes) + " needed, " : std::string()) +
                           (claimed > 0 ? SizeText(claimed) + " claimed by other work and " : std::string()) +
                           SizeText(m_limits.minFreeBytes) + " to be kept free");
    claimed += bytes;
    m_claimed += bytes;
}

void CopyBudget::GiveBack(int64_t bytes)
{
    if (bytes <= 0)
        return;
    Claims& claims = TheClaims();
    std::lock_guard<std::mutex> lock(claims.lock);
    claims.bytes[m_device] -= bytes;
    m_claimed -= bytes;
}

void CopyBudget::CheckEntry(uint64_t packedBytes, uint64_t unpackedBytes) const
{
    // Clamped, since a plain cast of a huge size could turn negative and pass as below the floor.
    const int64_t unpacked = unpackedBytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                               : static_cast<int64_t>(unpackedBytes);
    if (unpacked < m_limits.ratioFloorBytes)
        return;
    const uint64_t packed = packedBytes == 0 ? 1 : packedBytes;
    // Multiplied in 128 bits, as the product could wrap in 64. At a ratio of 200, 1 MiB packed may
    // declare up to 200 MiB.
    if (static_cast<unsigned __int128>(unpackedBytes) >
        static_cast<unsigned __int128>(packed) * static_cast<uint64_t>(m_limits.maxExpansionRatio))
        Refuse(EFBIG, "An entry of " + SizeText(static_cast<int64_t>(packed)) + " would unpack to " +
                          SizeText(unpacked) + ", more than " + std::to_string(m_limits.maxExpansionRatio) +
                          " times its size");
}

void CopyBudget::Written(int64_t bytes)
{
    // Claimed bytes on the disk count in its free space from now on.
    GiveBack(bytes < m_claimed ? bytes : m_claimed);
    m_written += bytes;
    CheckStop();
    if (m_goOn && !m_goOn())
        Refuse(ECANCELED, "Stopped");
    if (m_written > m_limits.maxTotalBytes)
        Refuse(EFBIG, "The data takes more than the limit of " + SizeText(m_limits.maxTotalBytes));
    if (m_written >= m_nextFreeSpaceCheck)
    {
        // Counted from the bytes written now: a first block of 40 MiB puts the next check at 56
        // MiB.
        m_nextFreeSpaceCheck = m_written + FreeSpaceCheckBytes;
        Reserve(0); // the disk may fill from elsewhere meanwhile
    }
}

void CopyBudget::CheckStop() const
{
    if (m_stop != nullptr && m_stop->load())
        Refuse(ECANCELED, "Stopped");
}
