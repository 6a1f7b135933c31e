// The numbers the library names the objects it hands a host by: what a look-up of one finds,
// by kind, while it lives and once it has ended, how long a use of one holds off its removal,
// and how its end, which never waits for a use of another thread, runs once that use returns.

#include "HandleTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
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

namespace
{
// Far more than a loaded machine needs; only a hang runs into it.
constexpr auto HangBound = std::chrono::seconds(60);

struct Tracked
{
    int ends = 0;
    std::thread::id endedOn;
};

// A flag one thread raises and another waits for, within the hang bound.
class Signal
{
public:
    void Raise()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_raised = true;
        }
        m_changed.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, HangBound, [&] { return m_raised; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_raised = false;
};

void EndTracked(void* object)
{
    auto* tracked = static_cast<Tracked*>(object);
    ++tracked->ends;
    tracked->endedOn = std::this_thread::get_id();
}
} // namespace

// The host's thread ends the handle while holding a lock of its own, and a use on another
// thread waits for that lock (or for the host's main thread, the ending thread): the end
// returns at once, the object stays whole through the use, and it ends when the use returns,
// on the use's thread.
TEST(HandleTable, AnEndNeverWaitsForAUseThatWaitsForTheEndingThread)
{
    Tracked tracked;
    void* handle = HandleTable::Add(typeid(Tracked), &tracked);
    std::timed_mutex hostLock;
    std::unique_lock<std::timed_mutex> held(hostLock); // the ending thread's, from before the use
    Signal using_;
    bool useGotTheLock = false;
    int endsDuringUse = -1;
    std::thread::id useThread;
    std::thread user(
        [&]
        {
            useThread = std::this_thread::get_id();
            const HandleTable::UseScope scope;
            const HandleTable::Use use = HandleTable::Find(handle, {&typeid(Tracked)});
            using_.Raise();
            std::unique_lock<std::timed_mutex> lock(hostLock, std::defer_lock);
            useGotTheLock = lock.try_lock_for(HangBound);
            endsDuringUse = static_cast<Tracked*>(use.Get())->ends;
        });
    const bool used = using_.Wait();
    const bool ended = HandleTable::End(handle, typeid(Tracked), EndTracked);
    // Gone for every later look-up at once.
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    EXPECT_FALSE(HandleTable::Find(handle, {&typeid(Tracked)}, &miss));
    EXPECT_EQ(HandleTable::Miss::Ended, miss);
    held.unlock();
    user.join();
    ASSERT_TRUE(used);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(useGotTheLock) << "the end waited for a use that waited for it";
    EXPECT_EQ(0, endsDuringUse);
    EXPECT_EQ(1, tracked.ends);
    EXPECT_EQ(useThread, tracked.endedOn);
}

// Uses of the ending thread itself (an export ending what it looked up) are no reason to wait:
// the end runs before End returns, and what it throws reaches the caller.
TEST(HandleTable, AnEndWithOnlyTheCallersOwnUseRunsAtOnceAndReportsToTheCaller)
{
    Tracked tracked;
    void* handle = HandleTable::Add(typeid(Tracked), &tracked);
    {
        const HandleTable::UseScope scope;
        ASSERT_TRUE(HandleTable::Find(handle, {&typeid(Tracked)}));
        EXPECT_TRUE(HandleTable::End(handle, typeid(Tracked), EndTracked));
        EXPECT_EQ(1, tracked.ends);
    }
    EXPECT_EQ(1, tracked.ends);

    void* failing = HandleTable::Add(typeid(Tracked), &tracked);
    EXPECT_THROW(HandleTable::End(failing, typeid(Tracked), [](void*) { throw std::runtime_error("end failed"); }),
                 std::runtime_error);
}

// A handle already ended, one of another kind, or a value that is no handle is not ended
// again, and nothing runs.
TEST(HandleTable, AnEndOfWhatIsNotListedSoRunsNothing)
{
    Tracked tracked;
    void* handle = HandleTable::Add(typeid(Tracked), &tracked);
    EXPECT_FALSE(HandleTable::End(handle, typeid(int), EndTracked));
    EXPECT_TRUE(HandleTable::End(handle, typeid(Tracked), EndTracked));
    EXPECT_FALSE(HandleTable::End(handle, typeid(Tracked), EndTracked));
    EXPECT_FALSE(HandleTable::End(&tracked, typeid(Tracked), EndTracked));
    EXPECT_EQ(1, tracked.ends);
}

// An end that fails after the last use returned has nobody to tell but the log: the use's
// thread goes on.
TEST(HandleTable, AnEndThatFailsAfterTheLastUseLeavesTheUsingThreadAlone)
{
    Tracked tracked;
    void* handle = HandleTable::Add(typeid(Tracked), &tracked);
    Signal using_;
    Signal ended;
    bool useEnded = false;
    std::thread user(
        [&]
        {
            {
                const HandleTable::UseScope scope;
                ASSERT_TRUE(HandleTable::Find(handle, {&typeid(Tracked)}));
                using_.Raise();
                ASSERT_TRUE(ended.Wait());
            }
            useEnded = true;
        });
    ASSERT_TRUE(using_.Wait());
    EXPECT_TRUE(HandleTable::End(handle, typeid(Tracked),
                                 [](void* object)
                                 {
                                     EndTracked(object);
                                     throw std::runtime_error("end failed");
                                 }));
    ended.Raise();
    user.join();
    EXPECT_TRUE(useEnded);
    EXPECT_EQ(1, tracked.ends);
}
