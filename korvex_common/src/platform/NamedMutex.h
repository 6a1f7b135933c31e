#pragma once
// A mutex shared by every process of the user under a name ("KXNetworkUseGuard",
// "Global_Korvex.Plugin.Update"): flock on "<root>/locks/<name>.lock", the root being
// the machine-wide application-data folder (CUtils::GetSystemProgramDataPath). When
// that folder cannot hold the lock file (an ordinary user under /var/lib), the lock
// lives in the user's own folder "/tmp/korvex-<uid>/locks" instead. The system
// releases the lock of a process that dies.
//
// Each object opens the file itself, so two objects of one name exclude each other
// even inside one process (also between threads).

#include "NonCopyable.h"

#include <string>

class NamedMutex : public NonCopyable
{
public:
    // Opens or creates the lock file; not taken yet. Never throws: a lock file that
    // cannot be made leaves the object invalid.
    explicit NamedMutex(const std::string& name);
    // Releases the lock when held and closes the file.
    ~NamedMutex();

    bool IsValid() const { return m_fd >= 0; }
    // Waits for the lock: a negative time waits without limit, 0 only tries. True when
    // taken; false on time-out or for an invalid object.
    bool Lock(int timeoutMs);
    void Unlock();
    bool IsLocked() const { return m_locked; }

    // The lock file a name maps to (characters other than letters, digits, ".", "-"
    // and "_" become "_", so a name never leaves the locks folder).
    static std::string LockFilePath(const std::string& name);

    // Interval of timed waits, which poll the lock.
    static constexpr int PollIntervalMs = 5;

private:
    int m_fd = -1;
    bool m_locked = false;
};
