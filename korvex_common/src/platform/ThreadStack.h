#pragma once
// The calling thread's stack, for code that recurses as deep as outside input nests (a
// script's blocks and calls): it stops while the stack still has room, whatever size the
// thread that called it was made with (a host's threads, the server's workers, the
// browser's).

#include <cstdint>

namespace ThreadStack
{
// The lowest address the calling thread's stack may grow down to, or 0 when it cannot be
// told (the call runs on a stack of the caller's own making, as a fiber's does). The
// system is asked once per thread.
uintptr_t Limit();

// Where the caller's stack stands: its frame address. Not a local's address: under the
// address sanitizer locals may live on a heap of its own.
__attribute__((always_inline)) inline uintptr_t Here()
{
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}
} // namespace ThreadStack
