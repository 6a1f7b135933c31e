// The host allocator hook: SetAllocator and the process's operator new and delete.
//
// On Linux operator new and delete are one process-wide pair: a shared object cannot
// keep a pair of its own for its code alone, because std::string and friends are
// partly compiled into libstdc++ and would then free with one pair what the other
// made. So the library replaces the process-wide pair (the two primary forms; the
// array, nothrow and sized forms of the runtime forward to them, and over-aligned forms
// stay with the runtime's aligned_alloc/free). Without a hook they behave exactly as
// the runtime's: malloc, the new-handler loop, std::bad_alloc. A hook can only be
// installed before any allocation went through this pair (the library's own static
// initialisers included), so no block is ever released by a side other than the one
// that made it; nor replaced once it has handed out memory. Where the process binds
// another pair (the host's own, or one bound before this library was loaded) the hook
// could not take effect and is refused. Sanitizer builds keep the sanitizer's own pair,
// and the hook is then always refused.

#include "MTUtils.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <stdexcept>

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEX_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KORVEX_SANITIZER_HEAP 1
#endif
#endif

const char* const AllocatorRefusedText =
    "Set allocator prior to usw of the library in order to avoid mispamtched "
    "alloc/free using default and custom allocator";

#ifndef KORVEX_SANITIZER_HEAP
using AllocateFunction = void* (*)(size_t);
using ReleaseFunction = void (*)(void*);

// Constant-initialised: valid for allocations made before any constructor runs.
std::atomic<AllocateFunction> g_allocate{nullptr};
std::atomic<ReleaseFunction> g_release{nullptr};
std::atomic<bool> g_allocated{false}; // some block was handed out by the current setting

void* AllocateOnce(size_t size)
{
    if (!g_allocated.load(std::memory_order_relaxed))
        g_allocated.store(true, std::memory_order_relaxed);
    const AllocateFunction allocate = g_allocate.load(std::memory_order_acquire);
    if (allocate != nullptr)
        return allocate(size == 0 ? 1 : size);
    return std::malloc(size == 0 ? 1 : size);
}

// True when the process's operator new is this library's (not the host's own, nor one
// bound before this library was loaded).
bool OwnPairInEffect()
{
    void* (*resolved)(size_t) = &::operator new; // the winning definition, through the GOT
    Dl_info resolvedInfo{};
    Dl_info ownInfo{};
    if (dladdr(reinterpret_cast<void*>(resolved), &resolvedInfo) == 0 ||
        dladdr(reinterpret_cast<void*>(&AllocateOnce), &ownInfo) == 0)
        return false;
    return resolvedInfo.dli_fbase == ownInfo.dli_fbase;
}
#endif
} // namespace

void SetAllocator(void* (*allocate)(size_t size), void (*release)(void* memory))
{
#ifdef KORVEX_SANITIZER_HEAP
    static_cast<void>(allocate);
    static_cast<void>(release);
    throw std::runtime_error(AllocatorRefusedText);
#else
    if (g_allocated.load() || !OwnPairInEffect())
        throw std::runtime_error(AllocatorRefusedText);
    g_release.store(release, std::memory_order_release);
    g_allocate.store(allocate, std::memory_order_release);
#endif
}

#ifndef KORVEX_SANITIZER_HEAP
void* operator new(size_t size)
{
    for (;;)
    {
        void* memory = AllocateOnce(size);
        if (memory != nullptr)
            return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* memory) noexcept
{
    if (memory == nullptr)
        return;
    const ReleaseFunction release = g_release.load(std::memory_order_acquire);
    if (release != nullptr)
        release(memory);
    else
        std::free(memory);
}

void operator delete(void* memory, size_t /*size*/) noexcept
{
    ::operator delete(memory);
}
#endif
