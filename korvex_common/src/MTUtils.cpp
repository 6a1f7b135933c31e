#include "MTUtils.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "platform/CrashHandler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <system_error>

namespace MTUtils
{
namespace
{
std::atomic<int> g_joinTimeLimitMs{Thread::DefaultJoinTimeLimitMs};

void LogEscapedException()
{
    try
    {
        throw;
    }
    catch (const KXThrowable& e)
    {
        e.Log(L"Exception left a thread: ", true);
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("Exception left a thread: {0}", e.what());
    }
    catch (...)
    {
        KX_LOG_ERROR("Unknown exception left a thread");
    }
}
} // namespace

// What the thread and its Thread object share; the thread keeps it alive after a
// detach, so a late-ending thread never touches a destroyed object of ours.
struct Thread::State
{
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false; // resumed, or given up before it ran
    bool run = false;      // run the function once released
    bool finished = false;
    // Taken by every join, the destructor's too: a stop and a destructor on two threads
    // may both wait for the same thread, and std::thread allows one joiner only.
    std::mutex joining;
    std::thread::id id; // set once by the creator, before anyone else sees the object
    void (*function)(void*) = nullptr;
    void* argument = nullptr;
};

namespace
{
void ThreadMain(std::shared_ptr<Thread::State> state)
{
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->released; });
        if (!state->run)
        {
            state->finished = true;
            return;
        }
    }
    try
    {
        CrashHandler::RunGuarded([&] { state->function(state->argument); });
    }
    catch (...)
    {
        // An exception leaving a thread would end the host process; the crash handler
        // has reported it already.
        LogEscapedException();
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->changed.notify_all();
}
} // namespace

Thread::Thread(void (*function)(void*), void* argument, bool start) : m_state(std::make_shared<State>())
{
    m_state->function = function;
    m_state->argument = argument;
    try
    {
        m_thread = std::thread(ThreadMain, m_state);
        m_state->id = m_thread.get_id();
    }
    catch (const std::system_error& e)
    {
        throw KXException(e.code().value(), "Thread initialization failed");
    }
    if (start)
        Resume();
}

Thread::~Thread()
{
    {
        std::lock_guard<std::mutex> joining(m_state->joining);
        if (!m_thread.joinable())
            return;
        if (m_thread.get_id() == std::this_thread::get_id())
        {
            m_thread.detach(); // destroyed from its own body: nothing to wait for
            return;
        }
        if (!m_started)
        {
            // Never resumed: let the waiting thread end without running the function.
            {
                std::lock_guard<std::mutex> lock(m_state->mutex);
                m_state->released = true;
                m_state->run = false;
            }
            m_state->changed.notify_all();
            m_thread.join();
            return;
        }
    }
    Join();
}

void Thread::Resume()
{
    if (m_started)
        return;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->released = true;
        m_state->run = true;
    }
    m_state->changed.notify_all();
    m_started = true;
}

bool Thread::IsRunning() const
{
    if (!m_started)
        return false;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return !m_state->finished;
}

void Thread::Join()
{
    if (!m_started)
        return;
    // A second joiner waits here until the first one has joined.
    std::lock_guard<std::mutex> joining(m_state->joining);
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id())
        return;
    for (int64_t waited = 0;;)
    {
        const int limit = std::max(g_joinTimeLimitMs.load(), 1);
        {
            std::unique_lock<std::mutex> lock(m_state->mutex);
            if (m_state->changed.wait_for(lock, std::chrono::milliseconds(limit), [&] { return m_state->finished; }))
                break;
        }
        waited += limit;
        KX_LOG_ERROR("Thread has not ended after {0} ms; its end is still waited for", waited);
    }
    m_thread.join();
}

void Thread::Kill()
{
    // The state, not m_thread: a joiner on another thread may be changing it.
    if (!IsRunning() || m_state->id == std::this_thread::get_id())
        return;
    KX_LOG_ERROR("A thread cannot be ended from outside; it runs on, and its end is waited for");
}

void Thread::SetJoinTimeLimit(int milliseconds)
{
    g_joinTimeLimitMs.store(milliseconds < 0 ? 0 : milliseconds);
}

int Thread::GetJoinTimeLimit()
{
    return g_joinTimeLimitMs.load();
}

RunnableThread::RunnableThread() : Thread(&RunnableThread::Procedure, this, false) {}

void RunnableThread::Procedure(void* self)
{
    static_cast<RunnableThread*>(self)->Run();
}

// ---- Mutex ------------------------------------------------------------------------------

struct Mutex::Section
{
    pthread_mutex_t mutex;
};

Mutex::Mutex() : m_section(new Section())
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_section->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex()
{
    const int32_t held = m_lockCount.load();
    if (held != 0)
    {
        KX_LOG_ERROR("Destroying still held mutex");
        if (m_ownerThread.load() != CUtils::GetCurrentThreadId())
        {
            // Held by another thread: destroying it would be undefined, so it stays.
            static_cast<void>(m_section.release());
            return;
        }
        for (int32_t entry = 0; entry < held; ++entry)
            Leave();
    }
    pthread_mutex_destroy(&m_section->mutex);
}

void Mutex::Enter()
{
    pthread_mutex_lock(&m_section->mutex);
}

void Mutex::Leave()
{
    pthread_mutex_unlock(&m_section->mutex);
}

void Mutex::Lock()
{
    Enter();
    m_lockCount.fetch_add(1, std::memory_order_relaxed);
    m_ownerThread.store(CUtils::GetCurrentThreadId(), std::memory_order_relaxed);
}

bool Mutex::TryLock()
{
    if (pthread_mutex_trylock(&m_section->mutex) != 0)
        return false;
    m_lockCount.fetch_add(1, std::memory_order_relaxed);
    m_ownerThread.store(CUtils::GetCurrentThreadId(), std::memory_order_relaxed);
    return true;
}

void Mutex::Unlock()
{
    m_lockCount.fetch_sub(1, std::memory_order_relaxed);
    Leave();
}

LockedSection::LockedSection(Mutex& mutex) : m_mutex(mutex)
{
    m_mutex.Lock();
}

LockedSection::~LockedSection()
{
    m_mutex.Unlock();
}

TryLockedSection::TryLockedSection(Mutex& mutex) : m_mutex(mutex), m_owns(mutex.TryLock()) {}

TryLockedSection::~TryLockedSection()
{
    if (m_owns)
        m_mutex.Unlock();
}

UnlockedSection::UnlockedSection(Mutex& mutex) : m_mutex(mutex)
{
    m_mutex.Unlock();
}

UnlockedSection::~UnlockedSection()
{
    m_mutex.Lock();
}

// ---- CondVar -------------------------------------------------------------------------------

struct CondVar::Condition
{
    pthread_cond_t condition;
};

CondVar::CondVar() : m_condition(new Condition())
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Time-outs measured on the monotonic clock are not moved by clock changes.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_condition->condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

CondVar::~CondVar()
{
    pthread_cond_destroy(&m_condition->condition);
}

void CondVar::Notify()
{
    pthread_cond_signal(&m_condition->condition);
}

void CondVar::Broadcast()
{
    pthread_cond_broadcast(&m_condition->condition);
}

bool CondVar::Wait(Mutex& mutex, int milliseconds)
{
    if (milliseconds == 0)
        return false;
    const int32_t saved = mutex.m_lockCount.exchange(0, std::memory_order_relaxed);
    int result = 0;
    if (milliseconds < 0)
        result = pthread_cond_wait(&m_condition->condition, &mutex.m_section->mutex);
    else
    {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        result = pthread_cond_timedwait(&m_condition->condition, &mutex.m_section->mutex, &deadline);
    }
    mutex.m_lockCount.store(saved, std::memory_order_relaxed);
    mutex.m_ownerThread.store(CUtils::GetCurrentThreadId(), std::memory_order_relaxed);
    return result == 0;
}
} // namespace MTUtils
