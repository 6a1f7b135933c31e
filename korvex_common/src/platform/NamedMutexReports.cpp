#include "platform/NamedMutexReports.h"

#include "CKXLogger.h"

#include <mutex>
#include <set>

void NamedMutexReports::Report(bool error, const std::string& text) noexcept
{
    // A mutex is made for every port probe and update; the texts are few.
    static std::mutex lock;
    static std::set<std::string> reported;
    try
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!reported.insert(text).second)
                return;
        }
        if (error)
            KX_LOG_ERROR("{0}", text);
        else
            KX_LOG_INFO("{0}", text);
    }
    catch (...)
    {
        // Unsaid: the mutex works (or fails) all the same.
    }
}
