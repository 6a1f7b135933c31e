#pragma once
// The library's threads and locks (MTUtils) and the host allocator hook (SetAllocator).

#include "KXExport.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace MTUtils
{
// A thread running function(argument). Made suspended (start false) it waits until
// Resume. Its body runs as a guarded call of the crash handler.
class KX_EXPORT Thread
{
public:
    // Throws KXException "Thread initialization failed" when the thread cannot be made.
    Thread(void (*function)(void*), void* argument, bool start);
    // As Join: a thread never runs on past its object.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void Resume();
    bool IsRunning() const;
    // Waits for the thread to end. Linux has no safe way to end a thread from outside, and a
    // thread left to finish on its own would use what its owner frees next: the wait goes on
    // however long, and each join time limit that passes is logged as an error (the thread
    // is stuck). From the thread itself, or before Resume, returns at once.
    void Join();
    // A thread cannot be ended from outside: logged as an error; the thread runs on and its
    // object's end still waits for it.
    void Kill();

    // How often a join still waiting is logged, in milliseconds (default
    // DefaultJoinTimeLimitMs).
    static constexpr int DefaultJoinTimeLimitMs = 300000; // five minutes
    static void SetJoinTimeLimit(int milliseconds);
    static int GetJoinTimeLimit();

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    bool m_started = false;
};

// A thread whose body is Run. The derived class calls Resume once it is fully made,
// and makes Run end (and joins) before its own members go.
class KX_EXPORT RunnableThread : public Thread
{
public:
    RunnableThread();
    virtual ~RunnableThread() = default;
    virtual void Run() = 0;

private:
    static void Procedure(void* self);
};

// A recursive lock, entered through LockedSection / UnlockedSection / CondVar.
class KX_EXPORT Mutex
{
public:
    Mutex();
    // A mutex still held here is a programming error: it is logged; the destroying
    // thread's own entries are let go, a lock held by another thread is left in place
    // (never destroyed while held). The destructor never throws.
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Entries currently held (nested entries counted) and the thread that entered last.
    int32_t GetLockCount() const { return m_lockCount.load(std::memory_order_relaxed); }
    uint64_t GetOwnerThread() const { return m_ownerThread.load(std::memory_order_relaxed); }

private:
    friend class LockedSection;
    friend class TryLockedSection;
    friend class UnlockedSection;
    friend class CondVar;
    struct Section;

    void Lock();
    // Takes the mutex when it is free or already this thread's; false without waiting else.
    bool TryLock();
    void Unlock();
    void Enter();
    void Leave();

    std::unique_ptr<Section> m_section;
    std::atomic<uint64_t> m_ownerThread{0};
    std::atomic<int32_t> m_lockCount{0};
};

// Holds the mutex for its scope.
class KX_EXPORT LockedSection
{
public:
    explicit LockedSection(Mutex& mutex);
    ~LockedSection();
    LockedSection(const LockedSection&) = delete;
    LockedSection& operator=(const LockedSection&) = delete;

private:
    Mutex& m_mutex;
};

// Holds the mutex for its scope when it could be had without waiting (Owns tells): for a
// thread that must not wait for another thread's long hold.
class KX_EXPORT TryLockedSection
{
public:
    explicit TryLockedSection(Mutex& mutex);
    ~TryLockedSection();
    TryLockedSection(const TryLockedSection&) = delete;
    TryLockedSection& operator=(const TryLockedSection&) = delete;

    bool Owns() const { return m_owns; }

private:
    Mutex& m_mutex;
    const bool m_owns;
};

// Lets one entry of a held mutex go for its scope (around a blocking call).
class KX_EXPORT UnlockedSection
{
public:
    explicit UnlockedSection(Mutex& mutex);
    ~UnlockedSection();
    UnlockedSection(const UnlockedSection&) = delete;
    UnlockedSection& operator=(const UnlockedSection&) = delete;

private:
    Mutex& m_mutex;
};

// A condition variable used with a Mutex entered exactly once by the waiter.
class KX_EXPORT CondVar
{
public:
    CondVar();
    ~CondVar();
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void Notify();
    void Broadcast();
    // True when woken, false on time-out (0 = at once; negative = no limit) or failure.
    bool Wait(Mutex& mutex, int milliseconds);

private:
    struct Condition;
    std::unique_ptr<Condition> m_condition;
};
} // namespace MTUtils

// Makes new and delete allocate and release through the host's functions. Must come
// before the first allocation: afterwards it throws std::runtime_error and changes
// nothing. A null function makes its side use the C runtime.
KX_EXPORT void SetAllocator(void* (*allocate)(size_t size), void (*release)(void* memory));
