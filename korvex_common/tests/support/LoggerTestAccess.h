#pragma once
// Reaches into the logger (its friend), so that a test starts from a fresh one and reads
// the lines it sent to the console.

#include "CKXLogger.h"

#include <string>

class CKXLoggerTestAccess
{
public:
    static void Drop() { CKXLogger::DropInstance(); }
    static std::wstring ConsoleBuffer()
    {
        CKXLogger* logger = CKXLogger::GetInstance();
        return logger ? logger->GetConsoleLogBuffer() : std::wstring();
    }
    static size_t ConsoleCapacity()
    {
        CKXLogger* logger = CKXLogger::GetInstance();
        return logger ? logger->GetConsoleLogBuffer().capacity() : 0;
    }
};
