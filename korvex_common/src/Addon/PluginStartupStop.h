#pragma once
// The stop of the plug-in manager's start-up work.

#include "Addon/PluginManager.h"
#include "Network/HTTPConnector.h"

#include <atomic>
#include <mutex>

// What a restart or the manager's end tells the running start-up work: its waits (for the
// update lock, for a busy plug-in) look at it in slices, and the request it is making to
// the plug-in server ends at once, its connection closed.
class PluginManager::StartupStop
{
public:
    void Stop()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
        if (m_connector != nullptr)
            m_connector->Terminate();
    }
    // For the next round of the work.
    void Reset() { m_stopped = false; }
    bool IsStopped() const { return m_stopped; }

    // The connector a stop ends while it is in use (a null stop watches nothing).
    class Watching
    {
    public:
        Watching(StartupStop* stop, HTTPConnector& connector) : m_stop(stop)
        {
            if (m_stop == nullptr)
                return;
            std::lock_guard<std::mutex> lock(m_stop->m_lock);
            if (m_stop->m_stopped)
                connector.Terminate();
            m_stop->m_connector = &connector;
        }
        ~Watching()
        {
            if (m_stop == nullptr)
                return;
            std::lock_guard<std::mutex> lock(m_stop->m_lock);
            m_stop->m_connector = nullptr;
        }
        Watching(const Watching&) = delete;
        Watching& operator=(const Watching&) = delete;

    private:
        StartupStop* m_stop;
    };

private:
    std::mutex m_lock;
    std::atomic<bool> m_stopped{false};
    HTTPConnector* m_connector = nullptr;
};
