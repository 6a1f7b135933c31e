#pragma once
// Reaches into the logger (its friend), so that a test starts from a fresh one and reads
// the lines it sent to the console.

#include "CKXLogger.h"
#include "TestSupport.h"

#include <mutex>
#include <string>

class CKXLoggerTestAccess
{
public:
    static void Drop() { CKXLogger::DropInstance(); }
    // Read under the logger's lock: other threads may be logging meanwhile.
    static std::wstring ConsoleBuffer()
    {
        CKXLogger* logger = CKXLogger::GetInstance();
        if (logger == nullptr)
            return std::wstring();
        std::lock_guard<std::mutex> lock(logger->m_mutex);
        return logger->GetConsoleLogBuffer();
    }
    static size_t ConsoleCapacity()
    {
        CKXLogger* logger = CKXLogger::GetInstance();
        return logger ? logger->GetConsoleLogBuffer().capacity() : 0;
    }
};

namespace LoggerTestAccess
{
// A fresh logger that keeps information and errors in its console lines only.
inline void CaptureConsole()
{
    CKXLoggerTestAccess::Drop();
    CKXLogger::ApplySettings(2, 0, 0);
}

// A fresh logger with the default settings.
inline void Drop()
{
    CKXLoggerTestAccess::Drop();
    CKXLogger::ApplySettings(1, 0, 1);
}

inline std::string Console()
{
    return KorvexTest::N(CKXLoggerTestAccess::ConsoleBuffer());
}
} // namespace LoggerTestAccess
