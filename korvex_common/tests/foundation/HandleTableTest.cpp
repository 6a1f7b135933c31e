// The numbers the library names the objects it hands a host by: what a look-up of one finds,
// by kind, while it lives and once it has ended, and how long a use of one holds off its end.
#include "HandleTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Paper
{
};
struct Stone
{
};

enum class Found
{
    Object,
    Ended,
    Unknown,
};

Found Look(const void* handle, std::initializer_list<const std::type_info*> kinds)
{
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    if (HandleTable::Find(handle, kinds, &miss))
        return Found::Object;
    return miss == HandleTable::Miss::Ended ? Found::Ended : Found::Unknown;
}

TEST(HandleTable, AHandleIsFoundAsItsOwnKindAndEndsAsItsOwnKindOnly)
{
    Paper paper;
    Paper gone;
    void* live = HandleTable::Add(typeid(Paper), &paper);
    void* ended = HandleTable::Add(typeid(Paper), &gone);
    EXPECT_EQ(HandleTable::Remove(ended, typeid(Stone), true), nullptr) << "not removed as another kind";
    EXPECT_EQ(HandleTable::Remove(ended, typeid(Paper), true), &gone);
    int onTheStack = 0;
    const uintptr_t topBit = uintptr_t(1) << 63;

    // The kinds a case looks for.
    enum class Kinds
    {
        Its,        // Paper
        AmongOther, // Stone and Paper
        Other,      // Stone
        None,
    };
    const auto look = [](const void* handle, Kinds kinds)
    {
        switch (kinds)
        {
        case Kinds::Its:
            return Look(handle, {&typeid(Paper)});
        case Kinds::AmongOther:
            return Look(handle, {&typeid(Stone), &typeid(Paper)});
        case Kinds::Other:
            return Look(handle, {&typeid(Stone)});
        case Kinds::None:
            break;
        }
        return Look(handle, {});
    };
    struct Case
    {
        std::string what;
        const void* handle;
        Kinds kinds;
        Found found;
    };
    const std::vector<Case> cases = {
        {"a live handle of its kind", live, Kinds::Its, Found::Object},
        {"a live handle among kinds", live, Kinds::AmongOther, Found::Object},
        {"a live handle of another kind", live, Kinds::Other, Found::Unknown},
        {"an ended handle of its kind", ended, Kinds::Its, Found::Ended},
        {"an ended handle among kinds", ended, Kinds::AmongOther, Found::Ended},
        {"an ended handle of another kind", ended, Kinds::Other, Found::Unknown},
        {"an ended handle looked for as no kind", ended, Kinds::None, Found::Unknown},
        {"a made-up value", reinterpret_cast<const void*>(1), Kinds::Its, Found::Unknown},
        {"an address", &onTheStack, Kinds::Its, Found::Unknown},
        {"a number never handed out", reinterpret_cast<const void*>(topBit | (uintptr_t(1) << 40)),
         Kinds::Its, Found::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(look(c.handle, c.kinds), c.found) << c.what;
    EXPECT_TRUE(HandleTable::IsHandle(live));
    EXPECT_FALSE(HandleTable::IsHandle(&onTheStack));
    EXPECT_EQ(HandleTable::Remove(live, typeid(Paper), true), &paper);
}

// Waits until condition holds; false when it never came within a bound far beyond what a
// loaded machine takes (only a hang runs into it).
bool Eventually(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A removal waits for the uses of other threads: one taken inside a scope until the scope
// ends, one taken outside every scope until its Use goes. The removing thread's own uses do not
// hold it.
TEST(HandleTable, ARemovalWaitsForTheUsesOfOtherThreadsOnly)
{
    struct Holder
    {
        std::string what;
        // Takes a use of handle, says so, and holds it until release is set.
        std::function<void(void*, std::atomic<bool>&, const std::atomic<bool>&)> hold;
    };
    const std::vector<Holder> holders = {
        {"inside a scope",
         [](void* handle, std::atomic<bool>& held, const std::atomic<bool>& release)
         {
             const HandleTable::UseScope scope;
             EXPECT_TRUE(HandleTable::Find(handle, {&typeid(Paper)}));
             held = true;
             EXPECT_TRUE(Eventually([&] { return release.load(); }));
         }},
        {"outside every scope",
         [](void* handle, std::atomic<bool>& held, const std::atomic<bool>& release)
         {
             const HandleTable::Use use = HandleTable::Find(handle, {&typeid(Paper)});
             EXPECT_TRUE(use);
             held = true;
             EXPECT_TRUE(Eventually([&] { return release.load(); }));
         }},
    };
    for (const Holder& holder : holders)
    {
        SCOPED_TRACE(holder.what);
        Paper paper;
        void* handle = HandleTable::Add(typeid(Paper), &paper);
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::atomic<bool> removed{false};
        std::thread user([&] { holder.hold(handle, held, release); });
        ASSERT_TRUE(Eventually([&] { return held.load(); }));
        std::thread remover(
            [&]
            {
                EXPECT_EQ(HandleTable::Remove(handle, typeid(Paper), true), &paper);
                removed = true;
            });
        // Unlisted at once; returned only once the use has ended.
        EXPECT_TRUE(Eventually([&] { return Look(handle, {&typeid(Paper)}) == Found::Ended; }));
        EXPECT_FALSE(removed);
        release = true;
        user.join();
        remover.join();
        EXPECT_TRUE(removed);
    }

    // The thread's own use, also in an enclosing scope: the removal goes on at once.
    Paper own;
    void* handle = HandleTable::Add(typeid(Paper), &own);
    const HandleTable::UseScope outer;
    EXPECT_TRUE(HandleTable::Find(handle, {&typeid(Paper)}));
    {
        const HandleTable::UseScope inner;
        EXPECT_TRUE(HandleTable::Find(handle, {&typeid(Paper)}));
        EXPECT_EQ(HandleTable::Remove(handle, typeid(Paper), true), &own);
    }
    EXPECT_EQ(Look(handle, {&typeid(Paper)}), Found::Ended);
}
} // namespace
