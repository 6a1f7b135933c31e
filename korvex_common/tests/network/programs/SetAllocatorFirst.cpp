// A host that installs its allocator before anything else, as the hook requires. The
// library is loaded with the program, so this succeeds only when nothing of the library
// allocated while it loaded (its namespace-scope objects and static initialisers).
#include "MTUtils.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace
{
long g_allocations = 0;

void* Allocate(size_t size)
{
    ++g_allocations;
    return std::malloc(size);
}

void Release(void* memory)
{
    std::free(memory);
}
} // namespace

int main()
{
    try
    {
        SetAllocator(&Allocate, &Release);
    }
    catch (const std::exception& e)
    {
        std::printf("refused: %s\n", e.what());
        return 3;
    }
    delete new int(1);
    std::printf("accepted, allocations through the hook: %ld\n", g_allocations);
    return 0;
}
