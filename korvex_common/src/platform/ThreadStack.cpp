#include "ThreadStack.h"

#include <pthread.h>

namespace
{
struct Bounds
{
    uintptr_t low = 0;
    uintptr_t high = 0;
};

// A thread's stack stays where it is for the thread's life.
Bounds AskSystem()
{
    Bounds bounds;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return bounds;
    void* address = nullptr;
    size_t size = 0;
    // The guard pages lie below the address given here.
    if (pthread_attr_getstack(&attributes, &address, &size) == 0 && address != nullptr)
    {
        bounds.low = reinterpret_cast<uintptr_t>(address);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attributes);
    return bounds;
}
} // namespace

namespace ThreadStack
{
uintptr_t Limit()
{
    thread_local const Bounds bounds = AskSystem();
    const uintptr_t here = Here();
    if (bounds.low == 0 || here < bounds.low || here >= bounds.high)
        return 0;
    return bounds.low;
}
} // namespace ThreadStack
