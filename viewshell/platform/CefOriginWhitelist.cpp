/*
 * Keeps one process-wide list of source and pattern pairs behind a mutex. Adding turns a target
 * into one or two patterns and skips pairs already held; the two readers return copies, so callers
 * use them without the lock.
 */
#include "platform/CefOriginWhitelist.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace
{
struct Allowlist
{
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> entries; // source, pattern
};

Allowlist& TheAllowlist()
{
    static Allowlist allowlist;
    return allowlist;
}

// The host without a port: the engine's patterns have none.
std::string WithoutPort(const std::string& host)
{
    // An IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
    // "[::1]", and "example.com:8080" gives "example.com".
    if (!host.empty() && host[0] == '[')
    {
        const size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}
} // namespace

bool CefAddCrossOriginWhitelistEntry(const CefString& sourceOrigin, const CefString& targetProtocol,
                                     const CefString& targetDomain, bool allowTargetSubdomains)
{
    const std::string host = WithoutPort(targetDomain);
    // Tested after the port is cut, so a domain of ":80" is refused too.
    if (targetProtocol.empty() || host.empty())
        return false;
    std::vector<std::string> added = {targetProtocol + "://" + host + "/*"};
    if (allowTargetSubdomains)
        added.push_back(targetProtocol + "://*." + host + "/*");
    Allowlist& allowlist = TheAllowlist();
    std::lock_guard<std::mutex> lock(allowlist.mutex);
    for (const std::string& pattern : added)
    {
        const std::pair<std::string, std::string> entry(sourceOrigin, pattern);
        if (std::find(allowlist.entries.begin(), allowlist.entries.end(), entry) == allowlist.entries.end())
            allowlist.entries.push_back(entry);
    }
    return true;
}

std::vector<std::string> CefEngineDetail::GetCorsAllowlist()
{
    Allowlist& allowlist = TheAllowlist();
    std::lock_guard<std::mutex> lock(allowlist.mutex);
    std::vector<std::string> patterns;
    for (const auto& entry : allowlist.entries)
    {
        // Two sources may share a pattern, so duplicates are dropped here.
        if (std::find(patterns.begin(), patterns.end(), entry.second) == patterns.end())
            patterns.push_back(entry.second);
    }
    return patterns;
}

std::vector<std::string> CefEngineDetail::GetCorsAllowlist(const std::string& sourceOrigin)
{
    Allowlist& allowlist = TheAllowlist();
    std::lock_guard<std::mutex> lock(allowlist.mutex);
    std::vector<std::string> patterns;
    for (const auto& entry : allowlist.entries)
    {
        // The origin must match exactly as it was added; pairs are unique, so one source's
        // patterns need no such check.
        if (entry.first == sourceOrigin)
            patterns.push_back(entry.second);
    }
    return patterns;
}
