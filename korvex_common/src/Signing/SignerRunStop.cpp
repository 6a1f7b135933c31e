#include "Signing/SignerRunStop.h"

#include "platform/Process.h"

#include <algorithm>

namespace
{
// The runs in progress, each by the stop of its own that StopAll reaches.
struct RunRegistry
{
    std::mutex lock;
    std::vector<SignerRunStop*> stops;
};

RunRegistry& Runs()
{
    static RunRegistry* registry = new RunRegistry(); // lives to the end of the process
    return *registry;
}
} // namespace

SignerRunStop::~SignerRunStop() = default;

void SignerRunStop::Stop()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopped = true;
    // Safe while the run's thread reads the signer's output or waits for its end: both end.
    if (m_process != nullptr)
        m_process->Abort();
}

bool SignerRunStop::Watch(Process* process)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_process = process;
    if (m_stopped && process != nullptr)
        process->Abort();
    return !m_stopped;
}

void SignerRunStop::Forget(const Process* process)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_process == process)
        m_process = nullptr;
}

void SignerRunStop::StopAll()
{
    RunRegistry& runs = Runs();
    std::lock_guard<std::mutex> lock(runs.lock);
    for (SignerRunStop* stop : runs.stops)
        stop->Stop();
}

SignerRunWatch::SignerRunWatch(SignerRunStop* stop) : m_stop(stop)
{
    RunRegistry& runs = Runs();
    std::lock_guard<std::mutex> lock(runs.lock);
    runs.stops.push_back(&m_processWide);
}

void SignerRunWatch::Watch(Process& process)
{
    m_process = &process;
    m_processWide.Watch(m_process);
    if (m_stop != nullptr)
        m_stop->Watch(m_process);
}

SignerRunWatch::~SignerRunWatch()
{
    if (m_stop != nullptr)
        m_stop->Forget(m_process);
    m_processWide.Forget(m_process);
    RunRegistry& runs = Runs();
    std::lock_guard<std::mutex> lock(runs.lock);
    runs.stops.erase(std::remove(runs.stops.begin(), runs.stops.end(), &m_processWide), runs.stops.end());
}

bool SignerRunWatch::Stopped() const
{
    return m_processWide.IsStopped() || (m_stop != nullptr && m_stop->IsStopped());
}
