#include "CKXLogger.h"
#include "LoggerCalls.h"

#include "CUtils.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <ctime>
#include <time.h>

namespace
{
constexpr int ErrorLevel = 0;
constexpr int InformationLevel = 1;
// The console buffer keeps about this many characters of the latest lines.
constexpr size_t ConsoleBufferCapacity = 65536;
// An overflow drops at least this much at once, so it does not happen on every line.
constexpr size_t ConsoleBufferDropSize = 16384;
constexpr const wchar_t* ConsoleBufferCutMark = L"...\n";
constexpr size_t ConsoleBufferCutMarkLength = 4;

int Level(bool isError)
{
    return isError ? ErrorLevel : InformationLevel;
}

// True from load until the static destruction of the library begins.
std::atomic<bool> g_alive{true};
std::mutex g_creationMutex;

// The thresholds that the configuration last pushed (consoleLog, debugviewLog, fileLog),
// with the defaults until it does; a logger made later starts from them.
std::atomic<int32_t> g_consoleSetting{1};
std::atomic<int32_t> g_debugOutputSetting{0};
std::atomic<int32_t> g_fileSetting{1};

std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

std::wstring LocalTimeText()
{
    return Widen(CUtils::GetCurrentTimeAsString());
}

} // namespace

namespace
{
// Calls inside the logger now. Each counts itself before it looks for the logger, so that a
// drop that took the logger away afterwards sees the call and waits for it to leave.
std::atomic<int> g_users{0};

class LoggerUse
{
public:
    LoggerUse() { g_users.fetch_add(1); }
    ~LoggerUse() { g_users.fetch_sub(1); }
    LoggerUse(const LoggerUse&) = delete;
    LoggerUse& operator=(const LoggerUse&) = delete;
};

// A drop waits this long for the calls inside the logger to leave; one still inside then
// (a write the system holds) keeps the logger, which is never deleted under it.
constexpr int DropWaitMs = 2000;
} // namespace

// Destroys the logger when the library is unloaded; later calls find none. A thread of the
// library still logging then (an add-on deleted without waiting for its threads) ends its
// entry first.
struct CKXLoggerLifetime
{
    ~CKXLoggerLifetime()
    {
        g_alive = false;
        CKXLogger::DropInstance();
    }
};
static CKXLoggerLifetime g_loggerLifetime;

std::atomic<CKXLogger*> CKXLogger::iInstance{nullptr};

int LoggerCalls::Inside()
{
    return g_users.load();
}

void CKXLogger::DropInstance()
{
    CKXLogger* dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_creationMutex);
        dropped = iInstance.exchange(nullptr);
    }
    if (dropped == nullptr)
        return;
    // Sequentially consistent on both sides: a call counted after this look found no logger.
    for (int waited = 0; g_users.load() != 0; ++waited)
    {
        if (waited >= DropWaitMs)
            return; // left to the process's end
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    delete dropped;
}

CKXLogger::CKXLogger()
    : m_logFiles(std::make_unique<std::map<std::wstring, std::wstring>>()),
      m_consoleLogBuffer(std::make_unique<std::wstring>()), m_fileThreshold(g_fileSetting.load()),
      m_consoleThreshold(g_consoleSetting.load()), m_debugOutputThreshold(g_debugOutputSetting.load())
{
    if (m_consoleThreshold != 0)
        m_consoleLogBuffer->reserve(ConsoleBufferCapacity);
}

void CKXLogger::ApplySettings(int consoleLog, int debugviewLog, int fileLog)
{
    g_consoleSetting = consoleLog;
    g_debugOutputSetting = debugviewLog;
    g_fileSetting = fileLog;
    std::lock_guard<std::mutex> lock(g_creationMutex);
    if (CKXLogger* logger = iInstance.load(std::memory_order_acquire))
    {
        logger->m_consoleThreshold = consoleLog;
        logger->m_debugOutputThreshold = debugviewLog;
        logger->m_fileThreshold = fileLog;
    }
}

CKXLogger::~CKXLogger() = default;

CKXLogger* CKXLogger::GetInstance()
{
    // The caller counts itself in (LoggerUse) first.
    if (!g_alive)
        return nullptr;
    if (CKXLogger* instance = iInstance.load())
        return instance;
    std::lock_guard<std::mutex> lock(g_creationMutex);
    if (!iInstance.load())
    {
        try
        {
            iInstance.store(new CKXLogger(), std::memory_order_release);
        }
        catch (...)
        {
            // Logging never throws; without memory there is no logger yet.
        }
    }
    return iInstance.load();
}

bool CKXLogger::IsLogEnabledInternal(bool isError) const
{
    return IsLogToConsoleEnabledInternal(isError) || IsLogToFileEnabledInternal(isError) ||
           IsLogToOutputDebugViewEnabledInternal();
}

bool CKXLogger::IsLogToConsoleEnabledInternal(bool isError) const
{
    return m_consoleThreshold > Level(isError);
}

bool CKXLogger::IsLogToFileEnabledInternal(bool isError) const
{
    return m_fileThreshold > Level(isError);
}

bool CKXLogger::IsLogToOutputDebugViewEnabledInternal() const
{
    return m_debugOutputThreshold > 0;
}

bool CKXLogger::Log(bool isError, const TMessage& file, int line, const TMessage& function,
                    const TFormatPackage& message)
{
    const LoggerUse use;
    CKXLogger* logger = GetInstance();
    return logger && logger->DoLog(KindLog, isError, file, line, function, message);
}

void CKXLogger::LogToFile(const TMessage& file, int line, const TMessage& function,
                          const TFormatPackage& message)
{
    const LoggerUse use;
    if (CKXLogger* logger = GetInstance())
        logger->DoLog(KindFile, false, file, line, function, message);
}

void CKXLogger::ConsolePrint(bool isError, const TFormatPackage& message)
{
    const LoggerUse use;
    if (CKXLogger* logger = GetInstance())
        logger->DoLog(KindConsole, isError, "", 0, "", message);
}

bool CKXLogger::IsLogEnabled(bool isError)
{
    const LoggerUse use;
    CKXLogger* logger = GetInstance();
    return logger && logger->IsLogEnabledInternal(isError);
}

bool CKXLogger::IsLogToConsoleEnabled(bool isError)
{
    const LoggerUse use;
    CKXLogger* logger = GetInstance();
    return logger && logger->IsLogToConsoleEnabledInternal(isError);
}

bool CKXLogger::IsLogToFileEnabled(bool isError)
{
    const LoggerUse use;
    CKXLogger* logger = GetInstance();
    return logger && logger->IsLogToFileEnabledInternal(isError);
}

bool CKXLogger::IsLogToOutputDebugViewEnabled()
{
    const LoggerUse use;
    CKXLogger* logger = GetInstance();
    return logger && logger->IsLogToOutputDebugViewEnabledInternal();
}

bool CKXLogger::DoLog(int kind, bool isError, const TMessage& file, int line, const TMessage& function,
                      const TFormatPackage& message)
{
    try
    {
        const bool toConsole =
            kind == KindConsole || (kind == KindLog && IsLogToConsoleEnabledInternal(isError));
        const bool toDebugOutput = kind != KindFile && IsLogToOutputDebugViewEnabledInternal();
        const bool toFile = kind == KindFile || (kind == KindLog && IsLogToFileEnabledInternal(isError));
        if (!toConsole && !toDebugOutput && !toFile)
            return false;

        if (toConsole || toDebugOutput)
        {
            const std::wstring text = message.ToLogWString();
            std::wstring consoleLine =
                LocalTimeText() + L" [Korvex Tools] " + (isError ? L"ERROR " : L"") + text;
            const size_t lengthBeforeTrim = consoleLine.size() + 1;
            while (!consoleLine.empty() && consoleLine.back() == L'\n')
                consoleLine.pop_back();
            consoleLine += L'\n';
            if (toConsole)
                AppendToConsoleBuffer(consoleLine, lengthBeforeTrim);
            if (toDebugOutput)
                DebugOutput::Write(consoleLine);
        }

        if (toFile)
        {
            // The log file is UTF-8 throughout: bytes of a message or an argument that are
            // not are replaced, the rest of the line kept.
            const std::string fileLine = CUtils::ReplaceInvalidUTF8(
                CUtils::GetCurrentTimeAsString() + " [ " + function.ToString() + " ] " + message.ToLogString() +
                " (" + file.ToString() + ":" + std::to_string(line) + ")\n");
            // A file that cannot be written loses the entry silently.
            CUtils::AppendStringToFile(GetModuleLogFile(), fileLine);
        }
        return true;
    }
    catch (...)
    {
        // No logging call throws, not even when memory runs out.
        return false;
    }
}

void CKXLogger::AppendToConsoleBuffer(const std::wstring& line, size_t lengthBeforeTrim)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::wstring& buffer = GetConsoleLogBuffer();
    // Reserved once (also when only ConsolePrint uses it); the buffer then never grows
    // past what it holds, whatever the allocator rounded the reservation up to.
    if (buffer.capacity() < ConsoleBufferCapacity)
        buffer.reserve(ConsoleBufferCapacity);
    if (buffer.size() + lengthBeforeTrim > buffer.capacity())
    {
        const size_t drop = std::max(ConsoleBufferDropSize, line.size());
        buffer.erase(0, std::min(drop, buffer.size()));
        if (buffer.size() > ConsoleBufferCutMarkLength)
            buffer.replace(0, ConsoleBufferCutMarkLength, ConsoleBufferCutMark);
    }
    buffer += line;
}

std::wstring CKXLogger::GetModuleLogFile()
{
    const std::wstring module = CUtils::GetModuleFilePath();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& logFiles = GetLogFiles();
    auto found = logFiles.find(module);
    if (found != logFiles.end())
        return found->second;

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%d_%m_%I_%M", &local);
    const std::wstring path = module + L"_" + Widen(std::string(stamp, n)) + L".log";
    logFiles.emplace(module, path);
    // Several processes may name one file in the same minute: each marks it.
    std::unique_ptr<FileSystem::FileInUse>& inUse = m_logFilesInUse[path];
    if (!inUse)
    {
        inUse = std::make_unique<FileSystem::FileInUse>();
        const std::string native = CUtils::ToNativePath(path);
        if (!native.empty())
            inUse->Mark(native);
    }
    return path;
}

LogScope::LogScope(const TMessage& file, int line, const TMessage& function, const TFormatPackage& message)
    : m_file(file), m_line(line), m_function(function), m_message(message), m_taken(false)
{
    // Nothing to build when information entries go nowhere.
    if (!CKXLogger::IsLogEnabled(false))
        return;
    const std::string text = m_message.ToString();
    m_taken = CKXLogger::Log(false, m_file, m_line, m_function, TFormatPackage("SCOPE STARTED: {0}", text));
}

LogScope::~LogScope()
{
    if (!m_taken)
        return;
    try
    {
        const std::string text = m_message.ToString();
        CKXLogger::Log(false, m_file, m_line, m_function, TFormatPackage("SCOPE FINISHED: {0}", text));
    }
    catch (...)
    {
        // A destructor must not throw.
    }
}
