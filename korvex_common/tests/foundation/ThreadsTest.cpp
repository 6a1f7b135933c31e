// Threads, recursive mutexes, scope locks and condition variables.

#include "CUtils.h"
#include "MTUtils.h"
#include "LoggerTestAccess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <thread>

namespace
{
using namespace MTUtils;

void Increment(void* counter)
{
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
}

// Waits for a condition that another thread makes true, without a timed assertion:
// the generous bound only keeps a broken build from hanging.
template <typename Condition> bool Eventually(Condition condition)
{
    for (int i = 0; i < 20000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

TEST(ThreadsTest, SuspendedThreadRunsOnceAfterResume)
{
    std::atomic<int> runs{0};
    {
        Thread thread(&Increment, &runs, false);
        EXPECT_FALSE(thread.IsRunning());
        thread.Join(); // not started: returns at once
        EXPECT_EQ(runs.load(), 0);
        thread.Resume();
        thread.Resume();
        thread.Join();
        EXPECT_FALSE(thread.IsRunning());
    }
    EXPECT_EQ(runs.load(), 1);

    // Destroyed without Resume: the function never runs.
    {
        Thread never(&Increment, &runs, false);
    }
    EXPECT_EQ(runs.load(), 1);
}

struct Gate
{
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> done{false};
};

void WaitAtGate(void* gate)
{
    auto* g = static_cast<Gate*>(gate);
    g->opened.wait();
    g->done = true;
}

TEST(ThreadsTest, JoinWaitsForTheEnd)
{
    Gate gate;
    Thread thread(&WaitAtGate, &gate, true);
    EXPECT_TRUE(thread.IsRunning());
    std::thread opener([&] { gate.open.set_value(); });
    thread.Join();
    EXPECT_TRUE(gate.done.load());
    EXPECT_FALSE(thread.IsRunning());
    opener.join();
}

// Linux cannot end a thread from outside, and a thread left to finish on its own would use
// what its owner frees next: neither a join past its limit nor a kill lets go of the thread.
// The join goes on waiting (each limit passed is an error in the log), and the object's end
// waits for the thread.
TEST(ThreadsTest, NoWaitGivesUpOnAThread)
{
    enum Way
    {
        JoinPastTheLimit,
        KillThenDestroy,
    };
    const int saved = Thread::GetJoinTimeLimit();
    EXPECT_EQ(saved, Thread::DefaultJoinTimeLimitMs);
    Thread::SetJoinTimeLimit(20);
    for (const Way way : {JoinPastTheLimit, KillThenDestroy})
    {
        SCOPED_TRACE(way == JoinPastTheLimit ? "join" : "kill");
        LoggerTestAccess::CaptureConsole();
        auto gate = std::make_shared<Gate>();
        auto thread = std::make_unique<Thread>(&WaitAtGate, gate.get(), true);
        std::atomic<bool> returned{false};
        std::thread waiter(
            [&]
            {
                if (way == JoinPastTheLimit)
                    thread->Join();
                else
                {
                    thread->Kill();
                    thread.reset();
                }
                returned = true;
            });
        // The wait has passed its limit, and goes on.
        EXPECT_TRUE(Eventually([] { return LoggerTestAccess::Console().find("ERROR") != std::string::npos; }));
        EXPECT_FALSE(returned.load());
        EXPECT_FALSE(gate->done.load());
        gate->open.set_value();
        waiter.join();
        EXPECT_TRUE(gate->done.load());
        if (thread)
        {
            EXPECT_FALSE(thread->IsRunning());
        }
    }
    Thread::SetJoinTimeLimit(saved);
    LoggerTestAccess::Drop();
}

class Counter : public RunnableThread
{
public:
    explicit Counter(int rounds) : m_rounds(rounds) { Resume(); }
    ~Counter() override { Join(); }
    void Run() override
    {
        for (int i = 0; i < m_rounds; ++i)
            m_total += i;
    }
    long Total() const { return m_total; }

private:
    int m_rounds;
    long m_total = 0;
};

TEST(ThreadsTest, RunnableThreadRunsItsRun)
{
    Counter counter(100);
    counter.Join();
    EXPECT_EQ(counter.Total(), 4950);
}

void Throw(void*)
{
    throw std::runtime_error("thread body failed");
}

TEST(ThreadsTest, ExceptionLeavingTheBodyEndsOnlyTheThread)
{
    KorvexTest::TempDir dir;
    CUtils::SetModuleFilePath(CUtils::StringUTF8ToWstring(dir.File("lib.so"))); // exception log goes here
    {
        Thread thread(&Throw, nullptr, true);
        thread.Join();
        EXPECT_FALSE(thread.IsRunning());
    }
    CUtils::SetModuleFilePath(L"");
}

TEST(ThreadsTest, NestedSectionsCountAndExcludeOthers)
{
    Mutex mutex;
    std::atomic<bool> trying{false};
    std::atomic<bool> entered{false};
    std::thread other;
    {
        LockedSection outer(mutex);
        {
            LockedSection inner(mutex);
            EXPECT_EQ(mutex.GetLockCount(), 2);
            EXPECT_EQ(mutex.GetOwnerThread(), CUtils::GetCurrentThreadId());
            other = std::thread(
                [&]
                {
                    trying = true;
                    LockedSection section(mutex);
                    entered = true;
                });
            ASSERT_TRUE(Eventually([&] { return trying.load(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(entered.load());
        }
        EXPECT_EQ(mutex.GetLockCount(), 1);
        EXPECT_FALSE(entered.load());
    }
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(mutex.GetLockCount(), 0);
}

TEST(ThreadsTest, ContendingThreadsSeeEveryIncrement)
{
    Mutex mutex;
    long shared = 0;
    constexpr int Rounds = 20000;
    auto work = [&]
    {
        for (int i = 0; i < Rounds; ++i)
        {
            LockedSection outer(mutex);
            LockedSection inner(mutex); // re-entry on the same thread
            ++shared;
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    EXPECT_EQ(shared, 2L * Rounds);
    EXPECT_EQ(mutex.GetLockCount(), 0);
}

TEST(ThreadsTest, UnlockedSectionLetsAnotherThreadIn)
{
    Mutex mutex;
    int value = 0;
    LockedSection section(mutex);
    {
        UnlockedSection open(mutex);
        EXPECT_EQ(mutex.GetLockCount(), 0);
        std::thread other(
            [&]
            {
                LockedSection inside(mutex);
                value = 7;
            });
        other.join(); // would never return if the lock were still held
    }
    EXPECT_EQ(mutex.GetLockCount(), 1);
    EXPECT_EQ(mutex.GetOwnerThread(), CUtils::GetCurrentThreadId());
    EXPECT_EQ(value, 7);
}

TEST(ThreadsTest, CondVarTimeOutsAndWakeUps)
{
    Mutex mutex;
    CondVar condition;
    LockedSection section(mutex);
    EXPECT_FALSE(condition.Wait(mutex, 0));  // at once
    EXPECT_FALSE(condition.Wait(mutex, 10)); // nobody notifies
    EXPECT_EQ(mutex.GetLockCount(), 1);

    bool ready = false;
    std::thread notifier(
        [&]
        {
            LockedSection inside(mutex);
            ready = true;
            condition.Notify();
        });
    while (!ready)
        condition.Wait(mutex, -1);
    EXPECT_EQ(mutex.GetLockCount(), 1);
    EXPECT_EQ(mutex.GetOwnerThread(), CUtils::GetCurrentThreadId());
    UnlockedSection open(mutex);
    notifier.join();
}

TEST(ThreadsTest, BroadcastWakesEveryWaiter)
{
    Mutex mutex;
    CondVar condition;
    bool go = false;
    int waiting = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back(
            [&]
            {
                LockedSection section(mutex);
                ++waiting;
                while (!go)
                    condition.Wait(mutex, -1);
                ++woken;
            });
    ASSERT_TRUE(Eventually(
        [&]
        {
            LockedSection section(mutex);
            return waiting == 3;
        }));
    {
        LockedSection section(mutex);
        go = true;
        condition.Broadcast();
    }
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST(ThreadsTest, DestroyingAHeldMutexDoesNotThrow)
{
    auto* mutex = new Mutex();
    // The scope object is never destroyed: it would touch the deleted mutex.
    alignas(LockedSection) unsigned char storage[sizeof(LockedSection)];
    new (storage) LockedSection(*mutex);
    new (storage) LockedSection(*mutex);
    EXPECT_EQ(mutex->GetLockCount(), 2);
    EXPECT_NO_THROW(delete mutex);

    // The lock was let go: a fresh mutex in another thread is unaffected, and the
    // process keeps working.
    Mutex fresh;
    std::thread([&] { LockedSection section(fresh); }).join();
}
} // namespace
