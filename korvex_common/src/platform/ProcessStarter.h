#pragma once
// Starts child processes from a thread of its own that lives as long as the starter.
//
// On Linux the parent-death signal a child asks for (Process::Lifetime::EndsWithParent,
// or a program that asks for it itself, as Cradlerun does) comes when the *thread* that
// started the child ends, not its process: a child started on a passing thread (a server
// worker that ends when idle) would be killed with that thread. Children started here end
// with the starter (and so with the process, however it ends), whichever thread asks.

#include "platform/Process.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ProcessStarter
{
public:
    ProcessStarter();
    // Starts what is still asked for, then ends its thread: children tied to it end.
    ~ProcessStarter();
    ProcessStarter(const ProcessStarter&) = delete;
    ProcessStarter& operator=(const ProcessStarter&) = delete;

    // Process::Start on the starter's thread; the caller waits for its result. Without a
    // thread (the system had none to give) the child is started on the caller's.
    int Start(const std::vector<std::string>& argv, std::unique_ptr<Process>& process,
              Process::Streams streams = Process::Streams::Inherited, Process::Group group = Process::Group::Shared,
              Process::Lifetime lifetime = Process::Lifetime::Independent);

private:
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<int()>> m_requests;
    bool m_stopping = false;
    std::thread m_thread;
};
