#include "platform/PlatformReports.h"

#include "CKXLogger.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

namespace
{
// True the first time the text comes: the texts are few (a mutex is made for every port probe
// and update, a folder judged on every request), each worth saying once.
bool First(const std::string& text)
{
    static std::mutex lock;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> guard(lock);
    return said.insert(text).second;
}

// The refusals said so far and the user's own log, once there is one.
struct UsersLog
{
    std::mutex lock;
    std::function<void(const std::string&)> writer;
    std::vector<std::string> waiting;
};

UsersLog& TheUsersLog()
{
    static auto* log = new UsersLog(); // refusals may come to the very end
    return *log;
}

// One write of the whole line, so that lines of several threads and processes do not mix.
void WriteToStandardError(const std::string& line)
{
    size_t done = 0;
    while (done < line.size())
    {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += static_cast<size_t>(written);
    }
}
} // namespace

void PlatformReports::Report(bool error, const std::string& text) noexcept
{
    try
    {
        if (!First(text))
            return;
        if (error)
            KX_LOG_ERROR("{0}", text);
        else
            KX_LOG_INFO("{0}", text);
    }
    catch (...)
    {
        // Unsaid: what it reports works (or fails) all the same.
    }
}

void PlatformReports::Tell(const std::string& text) noexcept
{
    try
    {
        if (!First(text))
            return;
        CKXLogger::LogToFile(__FILE__, __LINE__, __func__, TFormatPackage("{0}", text));
        CKXLogger::ConsolePrint(false, TFormatPackage("{0}", text));
    }
    catch (...)
    {
    }
}

void PlatformReports::Refuse(const std::string& text) noexcept
{
    try
    {
        if (!First(text))
            return;
        KX_LOG_ERROR("{0}", text);
        WriteToStandardError("Korvex: " + text + "\n");
        UsersLog& log = TheUsersLog();
        std::lock_guard<std::mutex> guard(log.lock);
        if (log.writer)
            log.writer(text);
        else
            log.waiting.push_back(text);
    }
    catch (...)
    {
    }
}

void PlatformReports::SetUsersLog(std::function<void(const std::string&)> writer) noexcept
{
    try
    {
        UsersLog& log = TheUsersLog();
        std::lock_guard<std::mutex> guard(log.lock);
        log.writer = std::move(writer);
        if (!log.writer)
            return;
        for (const std::string& text : log.waiting)
            log.writer(text);
        log.waiting.clear();
    }
    catch (...)
    {
    }
}
