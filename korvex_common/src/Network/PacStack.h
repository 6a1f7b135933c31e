#pragma once
// The room a parse or a run of a proxy auto-config (PAC) script leaves on the thread's
// stack. Scripts nest as deep as their authors like, and each level of the parser, of the
// interpreter and of a regular expression takes frames; a lookup runs on whatever thread
// asked for it (a host's, the server's workers, the browser's), some with small stacks. A
// level that would leave less than the margin below it is refused as nested too deep,
// before the stack can overflow.

#include "platform/ThreadStack.h"

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEX_PAC_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KORVEX_PAC_SANITIZED_FRAMES 1
#endif
#endif

class PacStackRoom
{
public:
    PacStackRoom();

    // False when the caller's level leaves less than the margin below it.
    __attribute__((always_inline)) bool Enough() const { return ThreadStack::Here() > m_floor; }

    // What stays free below the deepest level: the frames from one check to the next (a
    // level of the parser takes up to 4 KiB) and below the last (a built-in, a regular
    // expression, a log line, the unwinding of the refusal: up to 6 KiB), several times over.
#ifdef KORVEX_PAC_SANITIZED_FRAMES
    // Sanitized frames are four to five times larger.
    static constexpr size_t Margin = 128 * 1024;
#else
    static constexpr size_t Margin = 32 * 1024;
#endif
    // What a parse or a run may take of a stack whose bounds the system cannot tell.
    static constexpr size_t UnknownStackRoom = 256 * 1024;

private:
    uintptr_t m_floor = 0;
};
