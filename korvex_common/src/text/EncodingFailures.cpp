#include "text/EncodingFailures.h"

#include "CKXLogger.h"

#include <atomic>

namespace
{
// Failures logged per process at most: outside text (a request's target, a file's name)
// may fail to convert any number of times, and the log stays bounded.
constexpr int MaxLoggedFailures = 100;
std::atomic<int> loggedFailures{0};
} // namespace

void EncodingFailures::Report(const char* function, const char* what) noexcept
{
    // The logger converts its entry too: a failure there is not reported again.
    thread_local bool reporting = false;
    if (reporting)
        return;
    const int logged = loggedFailures.fetch_add(1);
    if (logged > MaxLoggedFailures)
        return;
    reporting = true;
    try
    {
        if (logged < MaxLoggedFailures)
            KX_LOG_ERROR("{0} exception: {1}", function, what);
        else
            KX_LOG_ERROR("Further text conversion failures are not logged");
    }
    catch (...)
    {
        // Out of memory: the entry is lost.
    }
    reporting = false;
}
