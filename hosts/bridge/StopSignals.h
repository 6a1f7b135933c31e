#pragma once
// The bridge's stop signals: SIGINT (a Ctrl-C in the terminal it was started from), SIGTERM
// (a logout, a service manager) and SIGHUP (a closed terminal). They are caught, neither
// blocked nor ignored, so that the programs the engine starts (which keep a blocked mask and
// an ignored signal across exec) still get their default actions; a thread of the watch's own
// runs the action once the first of them came, out of the signal handler.

#include <atomic>
#include <functional>
#include <thread>

class StopSignals
{
public:
    // Catches the signals and runs the action with the first one's number on the watch's
    // thread. One watch at a time in a process.
    explicit StopSignals(std::function<void(int)> onStop);
    // Ends the watch (an action under way runs to its end first) and gives the signals back
    // their default actions.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that came; 0 while none has.
    int Signal() const { return m_signal; }

private:
    void Run();

    std::function<void(int)> m_onStop;
    std::atomic<int> m_signal{0};
    int m_quit = -1; // readable once the watch ends
    std::thread m_thread;
};
