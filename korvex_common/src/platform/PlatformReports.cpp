#include "platform/PlatformReports.h"

#include "CKXLogger.h"

#include <mutex>
#include <set>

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
