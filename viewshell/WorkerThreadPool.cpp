/*
 * Runs posted tasks on a fixed set of threads that share one queue. The mutex guards the queue and
 * the stop flag, and the condition variable wakes a worker when either changes.
 */
#include "WorkerThreadPool.h"

#include <string>

WorkerThreadPool::WorkerThreadPool(int threadCount)
{
    for (int i = 0; i < threadCount; ++i)
    {
        CefRefPtr<CefThread> thread = CefThread::CreateThread("WorkerThread-" + std::to_string(i));
        m_threads.push_back(thread);
        // The loop holds no reference to the pool: the pool's owner stops it, and Stop
        // waits for every loop to end.
        thread->GetTaskRunner()->PostTask(CefCreateClosureTask([this] { RunWorker(); }));
    }
}

WorkerThreadPool::~WorkerThreadPool()
{
    Stop();
}

int WorkerThreadPool::ThreadCountFor(int processors)
{
    return processors > 6 ? processors - 2 : 4;
}

bool WorkerThreadPool::PostTask(CefRefPtr<CefTask> task)
{
    if (!task)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop)
            return false;
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

void WorkerThreadPool::RunWorker()
{
    for (;;)
    {
        CefRefPtr<CefTask> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            // The wait ended with nothing queued, so the pool is stopping; while tasks remain, a
            // stopping worker keeps taking them.
            if (m_queue.empty())
                return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Run without the lock, so other workers can take tasks meanwhile and this one may post
        // more.
        task->Execute();
    }
}

void WorkerThreadPool::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads)
        thread->Stop();
    // A second Stop, such as the destructor's, then finds no threads to end.
    m_threads.clear();
}
