/*
 * Keeps a count of the Ordinal28 calls and a copy of the latest one's arguments, both guarded by
 * one mutex, so a reader on another thread sees whole calls.
 */
#include "platform/CrashReporter.h"

#include <mutex>

namespace CrashReporter
{
namespace
{
std::mutex g_mutex;
size_t g_callCount = 0;
Ordinal28Call g_lastCall;
} // namespace

int Ordinal28(int first, int second, int third, const int32_t* pair, void* last)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Ordinal28Call call;
    call.first = first;
    call.second = second;
    call.third = third;
    call.pairGiven = pair != nullptr;
    // The two values are copied, so the record does not depend on the caller's array afterwards.
    if (pair)
    {
        call.pair[0] = pair[0];
        call.pair[1] = pair[1];
    }
    call.lastIsNull = last == nullptr;
    g_lastCall = call;
    ++g_callCount;
    return 0;
}

size_t GetOrdinal28CallCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_callCount;
}

bool GetLastOrdinal28Call(Ordinal28Call& call)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Before the first call the caller's struct is left as it was.
    if (g_callCount == 0)
        return false;
    call = g_lastCall;
    return true;
}
} // namespace CrashReporter
