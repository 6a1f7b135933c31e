#pragma once
// The process-wide logger: console buffer, debug output and one log file per module
// and process, each switched by a threshold that the configuration hands it.

#include "KXExport.h"
#include "TFormatPackage.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace FileSystem
{
class FileInUse;
}

class KX_EXPORT CKXLogger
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

    // The sink thresholds (the consoleLog, debugviewLog and fileLog settings), pushed by
    // the configuration whenever its source changes; until then the defaults 1, 0, 1.
    static void ApplySettings(int consoleLog, int debugviewLog, int fileLog);

private:
    friend class KXThrowable;
    friend class LogScope;
    enum Kind { KindLog = 0, KindConsole = 1, KindFile = 2 };

    static CKXLogger* GetInstance();
    bool DoLog(int kind, bool isError, const TMessage& file, int line, const TMessage& function,
               const TFormatPackage& message);

    // The library's static destruction ends the logger; tests drop the instance so that
    // the next entry makes a new one with fresh settings.
    friend struct CKXLoggerLifetime;
    friend class CKXLoggerTestAccess;
    static void DropInstance();

    CKXLogger();
    ~CKXLogger();
    CKXLogger(const CKXLogger&) = delete;
    CKXLogger& operator=(const CKXLogger&) = delete;

    std::wstring GetModuleLogFile();
    std::map<std::wstring, std::wstring>& GetLogFiles() { return *m_logFiles; }
    std::wstring& GetConsoleLogBuffer() { return *m_consoleLogBuffer; }

    bool IsLogEnabledInternal(bool isError) const;
    bool IsLogToConsoleEnabledInternal(bool isError) const;
    bool IsLogToFileEnabledInternal(bool isError) const;
    bool IsLogToOutputDebugViewEnabledInternal() const;

    void AppendToConsoleBuffer(const std::wstring& line, size_t lengthBeforeTrim);

    static std::atomic<CKXLogger*> iInstance;

    std::unique_ptr<std::map<std::wstring, std::wstring>> m_logFiles;
    // The log files of this process, marked in use for its life (so no start of another
    // add-on archives them while they are written), by path.
    std::map<std::wstring, std::unique_ptr<FileSystem::FileInUse>> m_logFilesInUse;
    std::unique_ptr<std::wstring> m_consoleLogBuffer;
    std::atomic<int32_t> m_fileThreshold;
    std::atomic<int32_t> m_consoleThreshold;
    std::atomic<int32_t> m_debugOutputThreshold;
    // Entries of several threads reach each sink whole.
    std::mutex m_mutex;
};

// Logs the entry and the exit of a block as information entries.
class KX_EXPORT LogScope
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
