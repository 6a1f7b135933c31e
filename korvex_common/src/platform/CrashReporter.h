#pragma once
// Stand-in for the outside crash-reporter library "Korvex_CrashReporter". The library
// calls one operation of it, ordinal 28, which adds a screen recording to its crash
// reports. This stand-in only records the calls, so that hosts and tests can see them.

#include <cstddef>
#include <cstdint>

namespace CrashReporter
{
struct Ordinal28Call
{
    int first = 0;
    int second = 0;
    int third = 0;
    int32_t pair[2] = {0, 0};
    bool pairGiven = false;
    bool lastIsNull = false;
};

// The operation at ordinal 28; its result is not used by the library.
int Ordinal28(int first, int second, int third, const int32_t* pair, void* last);

size_t GetOrdinal28CallCount();
bool GetLastOrdinal28Call(Ordinal28Call& call);
} // namespace CrashReporter
