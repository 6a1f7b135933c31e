/*
 * Runs tasks either on GLib's default main context, which serves as TID_UI, or on one serial
 * background thread that is made on first use. A task for TID_UI is wrapped in a one-shot GLib
 * source, while a background task goes through a runner into a mutex-guarded queue that the worker
 * drains in order. The worker, its CefThread and the runner share that queue, so it outlives
 * whichever of them goes first. SetUiThread has to run before CefCurrentlyOn(TID_UI) can answer
 * true, and once StopBackgroundThreads has run, background posts are refused.
 */
#include "platform/CefTask.h"

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace
{
class ClosureTask : public CefTask
{
public:
    explicit ClosureTask(std::function<void()> function) : m_function(std::move(function)) {}
    void Execute() override
    {
        if (m_function)
            m_function();
    }

private:
    std::function<void()> m_function;
};

// Stored with release after g_uiThread is written and loaded with acquire, so a thread that reads
// true also sees the id.
std::atomic<bool> g_uiThreadSet{false};
std::thread::id g_uiThread;

gboolean RunUiTask(gpointer data)
{
    static_cast<CefTask*>(data)->Execute();
    return G_SOURCE_REMOVE;
}

void ReleaseUiTask(gpointer data)
{
    static_cast<CefTask*>(data)->Release();
}

bool PostUiTask(CefRefPtr<CefTask> task, int64_t delayMs)
{
    GSource* source = delayMs > 0 ? g_timeout_source_new(static_cast<guint>(delayMs)) : g_idle_source_new();
    // An idle source starts at a lower priority than a timeout; setting both alike keeps undelayed
    // tasks from waiting behind other default-priority work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source holds only a raw pointer, so it needs a reference of its own. GLib calls
    // ReleaseUiTask when the source is destroyed, whether or not the task ran.
    task->AddRef();
    g_source_set_callback(source, &RunUiTask, task.get(), &ReleaseUiTask);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
}

std::mutex g_backgroundMutex;
CefRefPtr<CefThread> g_background;
// Keeps a late post from starting a second thread after shutdown.
bool g_backgroundStopped = false;

CefRefPtr<CefTaskRunner> BackgroundRunner()
{
    std::lock_guard<std::mutex> lock(g_backgroundMutex);
    if (g_backgroundStopped)
        return nullptr;
    if (!g_background)
        g_background = CefThread::CreateThread("FileBackground");
    return g_background->GetTaskRunner();
}
} // namespace

// ---- CefThread ---------------------------------------------------------------------------

struct CefThread::Queue
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<CefRefPtr<CefTask>> tasks;
    bool stopping = false;
    std::thread thread;
    std::thread::id id;

    void Run()
    {
        for (;;)
        {
            CefRefPtr<CefTask> task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !tasks.empty(); });
                // An empty queue after the wait means stopping is set. With three tasks still
                // queued at Stop, all three run before the loop returns.
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Runs with the mutex released, so a task may post to its own queue without
            // deadlocking.
            task->Execute();
        }
    }
};

namespace
{
class ThreadRunner : public CefTaskRunner
{
public:
    explicit ThreadRunner(std::shared_ptr<CefThread::Queue> queue) : m_queue(std::move(queue)) {}

    bool PostTask(CefRefPtr<CefTask> task) override
    {
        {
            std::lock_guard<std::mutex> lock(m_queue->mutex);
            // Checked under the lock that Stop sets the flag with, so a task is either refused
            // here or queued in time to be drained.
            if (m_queue->stopping)
                return false;
            m_queue->tasks.push_back(std::move(task));
        }
        m_queue->wake.notify_one();
        return true;
    }

    bool BelongsToCurrentThread() override { return std::this_thread::get_id() == m_queue->id; }

private:
    std::shared_ptr<CefThread::Queue> m_queue;
};
} // namespace

CefThread::CefThread(const CefString& name) : m_queue(std::make_shared<Queue>())
{
    // The thread captures its own copy, which keeps the queue valid even when the CefThread is
    // destroyed first.
    std::shared_ptr<Queue> queue = m_queue;
    // The name is set before the first task runs; Linux keeps at most 15 bytes of it.
    std::mutex started;
    std::unique_lock<std::mutex> lock(started);
    std::condition_variable ready;
    bool named = false;
    queue->thread = std::thread([queue, name, &started, &ready, &named] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        {
            // Notified under the lock: the creator's mutex and condition live on its stack,
            // and it can only return (and free them) once this thread has let go of both.
            std::lock_guard<std::mutex> hold(started);
            queue->id = std::this_thread::get_id();
            named = true;
            ready.notify_one();
        }
        queue->Run();
    });
    ready.wait(lock, [&named] { return named; });
    m_runner = new ThreadRunner(m_queue);
}

CefRefPtr<CefThread> CefThread::CreateThread(const CefString& name)
{
    return new CefThread(name);
}

CefRefPtr<CefTaskRunner> CefThread::GetTaskRunner()
{
    return m_runner;
}

bool CefThread::IsRunning()
{
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    return !m_queue->stopping;
}

void CefThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        m_queue->stopping = true;
    }
    m_queue->wake.notify_all();
    // A thread cannot join itself, so Stop called from a task only marks the queue. After a join
    // the thread is no longer joinable, which makes a second Stop harmless.
    if (m_queue->thread.joinable() && m_queue->thread.get_id() != std::this_thread::get_id())
        m_queue->thread.join();
}

CefThread::~CefThread()
{
    Stop();
    // The last reference went on the thread itself: it ends once it returns from the task.
    if (m_queue->thread.joinable())
        m_queue->thread.detach();
}

// ---- Posting -----------------------------------------------------------------------------

CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> function)
{
    return new ClosureTask(std::move(function));
}

bool CefCurrentlyOn(CefThreadId thread)
{
    if (thread == TID_UI)
        return g_uiThreadSet.load(std::memory_order_acquire) && std::this_thread::get_id() == g_uiThread;
    CefRefPtr<CefTaskRunner> runner;
    {
        // Looks at the existing thread without BackgroundRunner, so merely asking does not start
        // one.
        std::lock_guard<std::mutex> lock(g_backgroundMutex);
        if (g_background)
            runner = g_background->GetTaskRunner();
    }
    return runner && runner->BelongsToCurrentThread();
}

bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task)
{
    return CefPostDelayedTask(thread, std::move(task), 0);
}

bool CefPostDelayedTask(CefThreadId thread, CefRefPtr<CefTask> task, int64_t delayMs)
{
    if (!task)
        return false;
    if (thread == TID_UI)
        return PostUiTask(std::move(task), delayMs);
    CefRefPtr<CefTaskRunner> runner = BackgroundRunner();
    if (!runner)
        return false;
    if (delayMs <= 0)
        return runner->PostTask(std::move(task));
    // A delayed background task waits on the UI thread's clock, then joins the queue.
    return PostUiTask(CefCreateClosureTask([runner, task] { runner->PostTask(task); }), delayMs);
}

void CefTaskDetail::SetUiThread()
{
    g_uiThread = std::this_thread::get_id();
    g_uiThreadSet.store(true, std::memory_order_release);
}

void CefTaskDetail::StopBackgroundThreads()
{
    CefRefPtr<CefThread> background;
    {
        std::lock_guard<std::mutex> lock(g_backgroundMutex);
        background = g_background;
        g_background = nullptr;
        g_backgroundStopped = true;
    }
    // Stopped outside g_backgroundMutex: Stop waits for queued tasks, and one that posts or calls
    // CefCurrentlyOn would need that mutex.
    if (background)
        background->Stop();
}
