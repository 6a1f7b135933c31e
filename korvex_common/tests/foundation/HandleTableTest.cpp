// Ending a handle while another thread uses it: the end never waits for that use (which may
// wait for the thread that ends it), the object lives until the use returns, and it ends
// exactly once.

#include "HandleTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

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
TEST(HandleTableTest, AnEndNeverWaitsForAUseThatWaitsForTheEndingThread)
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
TEST(HandleTableTest, AnEndWithOnlyTheCallersOwnUseRunsAtOnceAndReportsToTheCaller)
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
TEST(HandleTableTest, AnEndOfWhatIsNotListedSoRunsNothing)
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
TEST(HandleTableTest, AnEndThatFailsAfterTheLastUseLeavesTheUsingThreadAlone)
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
