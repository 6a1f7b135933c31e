#pragma once
// The browser process's pool of worker threads ("WorkerThread-0", "WorkerThread-1", ...)
// for jobs that block (file analysis before signing, host requests). Tasks run in the
// order they were posted, each on the first free worker. Stop ends the workers once the
// queue is empty: tasks already queued still run.

#include "platform/CefTask.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

class WorkerThreadPool : public CefBaseRefCounted
{
public:
    explicit WorkerThreadPool(int threadCount);
    ~WorkerThreadPool() override;

    // False once the pool is stopping.
    bool PostTask(CefRefPtr<CefTask> task);
    // Ends the workers after the queued tasks and waits for them; not from a worker.
    void Stop();
    size_t GetThreadCount() const { return m_threads.size(); }

    // p processors give p - 2 workers above six processors, else 4.
    static int ThreadCountFor(int processors);

private:
    void RunWorker();

    std::vector<CefRefPtr<CefThread>> m_threads;
    std::deque<CefRefPtr<CefTask>> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
};
