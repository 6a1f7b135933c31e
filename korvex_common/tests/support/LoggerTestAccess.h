#pragma once
// Reaches into the logger (its friend), so that a test starts from a fresh one and reads
// the lines it sent to the console.

#include "CKXLogger.h"
#include "platform/FileSystem.h"
#include "TestSupport.h"

#include <mutex>
#include <string>

class CKXLoggerTestAccess
{
public:
    // Empties the logger as a new one starts: no console lines, no log file chosen yet; its
    // settings stay. In place: a thread that an earlier test left running (or one the
    // library ends later) may be logging into it at this moment, so the process's logger
    // is never deleted under it.
    static void Clear()
    {
        CKXLogger* logger = CKXLogger::GetInstance();
        if (logger == nullptr)
            return;
        std::lock_guard<std::mutex> lock(logger->m_mutex);
        // Its memory too: the next line reserves the buffer's capacity afresh.
        std::wstring().swap(logger->GetConsoleLogBuffer());
        logger->GetLogFiles().clear();
        logger->m_logFilesInUse.clear();
    }
    // Read under the logger's lock: other threads may be logging meanwhile.
    static std::wstring ConsoleBuffer()
    {
        CKXLogger* logger = CKXLogger::GetInstance();
        if (logger == nullptr)
            return std::wstring();
        std::lock_guard<std::mutex> lock(logger->m_mutex);
        return logger->GetConsoleLogBuffer();
    }
    // The logger's own lock, held by the test: a call that writes to the console waits
    // inside the logger meanwhile.
    static std::unique_lock<std::mutex> HoldConsole()
    {
        CKXLogger* logger = CKXLogger::GetInstance();
        return logger == nullptr ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(logger->m_mutex);
    }
    // What the library's unload does to the logger; the next call makes a new one.
    static void Drop() { CKXLogger::DropInstance(); }
    static size_t ConsoleCapacity()
    {
        CKXLogger* logger = CKXLogger::GetInstance();
        if (logger == nullptr)
            return 0;
        std::lock_guard<std::mutex> lock(logger->m_mutex);
        return logger->GetConsoleLogBuffer().capacity();
    }
};

namespace LoggerTestAccess
{
// An empty logger that keeps information and errors in its console lines only.
inline void CaptureConsole()
{
    CKXLogger::ApplySettings(2, 0, 0);
    CKXLoggerTestAccess::Clear();
}

// An empty logger with the default settings.
inline void Drop()
{
    CKXLogger::ApplySettings(1, 0, 1);
    CKXLoggerTestAccess::Clear();
}

inline std::string Console()
{
    return KorvexTest::N(CKXLoggerTestAccess::ConsoleBuffer());
}
} // namespace LoggerTestAccess
