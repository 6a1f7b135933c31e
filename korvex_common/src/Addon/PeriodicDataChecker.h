#pragma once
// The item-version checker: a thread of the add-on that sends the project's versioned
// items to the maker's add-on service, periodically while the host's main window is the
// active one (and the browser window is not shown) and when forced, lets the host add
// the details of the items the service reports as changed, sends those, and has the
// user told about the items the service still reports. Every host call goes through the
// add-on's item-version listener, on the host's main thread when the add-on runs host
// calls there.

#include "KXExport.h"
#include "Addon/MProjectItemsVersionListener.h"
#include "MTUtils.h"
#include "Network/URI.h"

#include <cstdint>
#include <vector>

class AddonBase;
class HTTPConnector;

class KX_EXPORT PeriodicDataChecker : public MTUtils::RunnableThread
{
public:
    // Microseconds (CUtils::GetCurrentTimeMicro unless a test gives another clock).
    using Clock = int64_t (*)();

    // A forced check waits this long after the last check (a quarter of an hour).
    static constexpr int64_t ForcedCheckIntervalMicro = 900000000;
    // The wait while the host is not the active window, or when the next check is
    // nearly due.
    static constexpr int RecheckWaitMs = 1000;
    static constexpr int NearlyDueMs = 100;

    // Starts the thread. A period of 0 or less checks only when forced.
    PeriodicDataChecker(AddonBase& addon, const URI& checkAddress, int periodSeconds, Clock clock = nullptr);
    // Stops the thread and waits for it.
    ~PeriodicDataChecker() override;

    // Forces a check unless the last one ended within ForcedCheckIntervalMicro.
    void RequestCheck();
    // Forgets a forced check not yet begun.
    void ClearForcedRun();
    // Ends the thread's work: a request in progress is terminated and its result
    // discarded. From any thread.
    void Stop();
    // When the last check ended (Clock's microseconds); 0 before the first.
    int64_t GetLastCheckTime();

    void Run() override;

    // The items the service's answer reports (a JSON object whose "items" lists them),
    // those of a type this side does not know left out; none for an answer that is not one.
    static std::vector<TProjectItemUpdate> ReadReportedItems(const std::string& answer);

private:
    enum class Phase
    {
        Versions,
        Details
    };
    static constexpr int CheckNow = 0;
    static constexpr int NoLimit = -1;

    // Under m_mutex.
    int WaitBeforeCheck();
    void RunCheck();
    void CheckItemVersions();
    bool CheckItems(Phase phase);
    int64_t Now() const;

    AddonBase& m_addon;
    // Guards the flags, the last-check time, the request in flight and the two lists;
    // let go around every listener call and around the request.
    MTUtils::Mutex m_mutex;
    MTUtils::CondVar m_condition;
    bool m_running = true;
    HTTPConnector* m_request = nullptr;
    const int m_periodSeconds;
    int64_t m_lastCheck = 0;
    bool m_forcedRun = false;
    const URI m_address;
    const Clock m_clock;
    std::vector<TProjectItem> m_projectItems;
    std::vector<TProjectItemUpdate> m_reportedItems;
};
