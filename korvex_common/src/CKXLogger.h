#pragma once
// The process-wide logger: console buffer, debug output and one log file per module
// and process, each switched by a configuration setting read when the logger is made.

#include "TFormatPackage.h"

#include <map>
#include <string>

class CKXLogger
{
public:
    static bool Log(bool isError, const TMessage& file, int line, const TMessage& function,
                    const TFormatPackage& message);
    static void LogToFile(const TMessage& file, int line, const TMessage& function, const TFormatPackage& message);
    static void ConsolePrint(bool isError, const TFormatPackage& message);

    static bool IsLogEnabled(bool isError);
    static bool IsLogToConsoleEnabled(bool isError);
    static bool IsLogToFileEnabled(bool isError);
    static bool IsLogToOutputDebugViewEnabled();
    static bool IsDebugBuild() { return false; }

private:
    friend class KXThrowable;
    friend class LogScope;
    enum Kind { KindLog = 0, KindConsole = 1, KindFile = 2 };

    static CKXLogger* GetInstance();
    bool DoLog(int kind, bool isError, const TMessage& file, int line, const TMessage& function,
               const TFormatPackage& message);
    // (the rest of the private members come with the implementation)
};

// Logs the entry and the exit of a block as information entries.
class LogScope
{
public:
    LogScope(const TMessage& file, int line, const TMessage& function, const TFormatPackage& message);
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    TMessage m_file;
    int m_line;
    TMessage m_function;
    TFormatPackage m_message;
    bool m_taken;
};

// Entries with the caller's place: KX_LOG_ERROR("Cannot open {0}", path);
#define KX_LOG_ERROR(...) CKXLogger::Log(true, __FILE__, __LINE__, __func__, TFormatPackage(__VA_ARGS__))
#define KX_LOG_INFO(...) CKXLogger::Log(false, __FILE__, __LINE__, __func__, TFormatPackage(__VA_ARGS__))
