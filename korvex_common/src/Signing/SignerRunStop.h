#pragma once
// A stop that another thread gives to the signer runs watching it: it ends their signer
// programs at once (with what they started), and the runs return, reported as stopped.
// A signing job holds one for its user's cancel; StopAll is the add-on's stop, which ends
// every signer run of the process.

#include "KXExport.h"
#include "NonCopyable.h"

#include <atomic>
#include <mutex>
#include <vector>

class Process;

class KX_EXPORT SignerRunStop : public NonCopyable
{
public:
    SignerRunStop() = default;
    ~SignerRunStop();

    // From any thread: ends the signer watched now and every one watched later.
    void Stop();
    bool IsStopped() const { return m_stopped; }

    // The add-on's stop: every run of the process in progress ends now.
    static void StopAll();

private:
    friend class SignerRunWatch;
    // The run's signer is the one a stop ends (a run watches one at a time); false, with the
    // signer ended, when the stop has come already.
    bool Watch(Process* process);
    // Stops watching it before it is deleted.
    void Forget(const Process* process);

    std::mutex m_lock;
    std::atomic<bool> m_stopped{false};
    Process* m_process = nullptr;
};

// Held by a run from before its signer starts to its end: the signer is watched by the run's
// own stop, when it has one, and by the add-on's stop. A stop that comes while the signer
// starts ends it as soon as Watch is given it. Stopped() tells whether either stop came.
class SignerRunWatch : public NonCopyable
{
public:
    explicit SignerRunWatch(SignerRunStop* stop);
    ~SignerRunWatch();
    // The signer just started; ended at once when a stop came meanwhile.
    void Watch(Process& process);
    bool Stopped() const;

private:
    Process* m_process = nullptr;
    SignerRunStop* m_stop;
    SignerRunStop m_processWide; // reached by StopAll
};
