/*
 * Passes child starts through a locked queue to one thread and blocks each caller until its result
 * is in. Start wraps the call in a packaged task, Run takes tasks in order of arrival, and the
 * future brings back the return value or exception. The mutex guards the queue and the stop flag.
 */
#include "platform/ProcessStarter.h"

#include <future>
#include <system_error>

ProcessStarter::ProcessStarter()
{
    try
    {
        m_thread = std::thread(&ProcessStarter::Run, this);
    }
    catch (const std::system_error&)
    {
        // Start then runs on the caller's thread.
    }
}

ProcessStarter::~ProcessStarter()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

int ProcessStarter::Start(const std::vector<std::string>& argv, std::unique_ptr<Process>& process,
                          Process::Streams streams, Process::Group group, Process::Lifetime lifetime)
{
    // Capturing by reference holds because result.get() keeps this frame alive until the task has
    // run.
    std::packaged_task<int()> start([&] { return Process::Start(argv, process, streams, group, lifetime); });
    std::future<int> result = start.get_future();
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_thread.joinable() && !m_stopping)
        {
            m_requests.push_back(std::move(start));
            queued = true;
        }
    }
    if (queued)
        m_wake.notify_one();
    else
        start();
    return result.get();
}

void ProcessStarter::Run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;)
    {
        m_wake.wait(lock, [this] { return m_stopping || !m_requests.empty(); });
        // Tests the queue, not the flag, so requests queued before the stop still run.
        if (m_requests.empty())
            return;
        std::packaged_task<int()> request = std::move(m_requests.front());
        m_requests.pop_front();
        lock.unlock();
        request();
        lock.lock();
    }
}
