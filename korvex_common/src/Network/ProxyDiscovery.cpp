/*
 * Locates a proxy auto-config script, fetches it under size and time limits, and keeps the result
 * for later lookups. A lookup enters through PacScriptForLookup or the blocking
 * GetProxyAutoconfigScript; discovery then extends the caller's URL list and tries the entries in
 * order. Script, fetch flag and generation number are shared between threads under m_scriptLock,
 * which is released while the network or disk is used. A failed search is kept as an empty script,
 * so a null m_pacScript means no outcome is stored, not that nothing was found.
 */
#include "Network/ProxyDiscovery.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Network/ExchangeDeadline.h"
#include "Network/HTTPConnector.h"
#include "Network/Proxy.h"
#include "Network/URI.h"
#include "platform/DhcpClient.h"
#include "platform/FileSystem.h"
#include "streams/InputStream.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace
{
const char* const FilePrefix = "file://";
constexpr int StatusOk = 200;
// Country domains whose two-label suffixes are public (co.uk and the like): no WPAD
// host is guessed there, it could belong to anyone.
const char* const SharedSecondLevelDomains[] = {".uk", ".ar", ".at", ".br", ".fr", ".hu", ".nz", ".il",
                                                ".ru", ".za", ".kr", ".es", ".th", ".tr", ".ua", ".us"};

// Compares only the last label with its dot, so ".co.uk" is looked up as ".uk". The suffix must
// contain a dot: without one, substr would get npos and throw.
bool IsSharedSecondLevel(const std::string& suffix)
{
    const std::string last = suffix.substr(suffix.rfind('.'));
    return std::any_of(std::begin(SharedSecondLevelDomains), std::end(SharedSecondLevelDomains),
                       [&last](const char* domain) { return last == domain; });
}

// Bytes read from the body at once while it is checked against the size cap.
constexpr size_t FetchBlockSize = 64 * 1024;

[[noreturn]] void RefuseOversized(const std::string& url, size_t maxBytes)
{
    KX_LOG_ERROR("Proxy auto-config script at {0} refused: larger than {1} bytes", url,
                 static_cast<int64_t>(maxBytes));
    throw std::runtime_error("script too large");
}

// Every failure leaves as an exception, which FetchPacScript turns into a step to the next URL.
std::wstring FetchOne(const std::string& url, size_t maxBytes, int timeoutMs)
{
    // Discovery never goes through a proxy.
    Proxy direct;
    direct.SetProxyMode(Proxy::ModeDirect);
    HTTPConnector connector(URI(url), nullptr);
    connector.SetProxy(direct);
    connector.SetRequestTimeoutMs(timeoutMs);
    // However the server spreads its bytes; a script cut there fails its read, never runs.
    const Network::ExchangeDeadline deadline(connector, timeoutMs);
    const int status = connector.GetResponseCode();
    if (status != StatusOk)
        throw std::runtime_error("answered " + std::to_string(status));
    // An oversized body is not read to its end: the connection is dropped instead.
    long long announced = 0;
    // The check for a positive value comes before the cast, as a negative length would turn into a
    // huge unsigned one.
    if (connector.GetReceivedHeaders().GetHeader("Content-Length", announced) && announced > 0 &&
        static_cast<unsigned long long>(announced) > maxBytes)
    {
        connector.Terminate();
        RefuseOversized(url, maxBytes);
    }
    InputStream& body = connector.GetInputStream();
    std::string bytes;
    std::string block;
    // The cap is checked again on the bytes received, because the length header may be absent or
    // too low. Checking after each block keeps the excess held in memory to about one block.
    while (body.ReadToString(block, FetchBlockSize) >= 0)
    {
        bytes += block;
        if (bytes.size() > maxBytes)
        {
            connector.Terminate();
            RefuseOversized(url, maxBytes);
        }
    }
    return CUtils::StringUTF8ToWstring(bytes);
}

std::wstring ReadLocalScript(const std::string& url, size_t maxBytes)
{
    const std::wstring path = CUtils::StringUTF8ToWstring(url.substr(std::string(FilePrefix).size()));
    FileSystem::Status status;
    if (FileSystem::GetStatus(CUtils::ToNativePath(path), status, true) == 0 &&
        status.size >= 0 && static_cast<uint64_t>(status.size) > maxBytes)
    {
        // Unlike the HTTP path this returns empty instead of throwing; the caller takes both as a
        // reason to move on.
        KX_LOG_ERROR("Proxy auto-config script at {0} refused: larger than {1} bytes", url,
                     static_cast<int64_t>(maxBytes));
        return std::wstring();
    }
    return CUtils::LoadFileToWString(path);
}
} // namespace

std::string QueryDhcpOption(int code)
{
    return DhcpClient::QueryOption(code);
}

void AppendAutodetectCandidates(std::vector<std::string>& urls, const std::string& dhcpUrl,
                                const std::string& dnsName)
{
    if (!dhcpUrl.empty())
        urls.push_back(dhcpUrl);
    const size_t firstDot = dnsName.find('.');
    if (firstDot == std::string::npos)
        return;
    std::string suffix = dnsName.substr(firstDot);
    // Each pass drops the leftmost label. "pc.a.b.co.uk" starts as ".a.b.co.uk" and gives
    // wpad.a.b.co.uk and wpad.b.co.uk, then stops at ".co.uk". "pc.corp.example.com" gives
    // wpad.corp.example.com and wpad.example.com, and the loop ends at ".com", which has no second
    // dot.
    for (size_t next = suffix.find('.', 1); next != std::string::npos; next = suffix.find('.', 1))
    {
        const bool twoLabels = suffix.find('.', next + 1) == std::string::npos;
        if (twoLabels && IsSharedSecondLevel(suffix))
            break;
        urls.push_back("http://wpad" + suffix + "/.wpad.dat");
        suffix.erase(0, next);
    }
}

std::wstring FetchPacScript(const std::vector<std::string>& urls, size_t maxBytes, int fetchTimeoutMs)
{
    for (const std::string& url : urls)
    {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // case-sensitive prefix test.
        if (url.rfind(FilePrefix, 0) == 0)
        {
            const std::wstring content = ReadLocalScript(url, maxBytes);
            if (!content.empty())
                return content;
            continue;
        }
        try
        {
            return FetchOne(url, maxBytes, fetchTimeoutMs);
        }
        catch (const std::exception& e)
        {
            // Unreachable, not found, cut or refused: the next candidate may serve.
            KX_LOG_INFO("Proxy auto-config script at {0} not taken: {1}", url, std::string(e.what()));
        }
    }
    return std::wstring();
}

// The candidates are appended to the caller's own list, behind the URLs already there, so
// configured URLs are tried before guessed ones.
std::wstring Proxy::DiscoverPacScript(std::vector<std::string>& urls, bool autodetect, size_t maxBytes,
                                      int fetchTimeoutMs)
{
    if (autodetect)
    {
        std::string dhcpUrl;
        try
        {
            dhcpUrl = QueryDhcpOption(WpadDhcpOption);
        }
        catch (...)
        {
            // DHCP is one candidate among others.
        }
        AppendAutodetectCandidates(urls, dhcpUrl, CUtils::GetComputerDnsName());
    }
    const std::wstring script = FetchPacScript(urls, maxBytes, fetchTimeoutMs);
    KX_LOG_INFO("Proxy auto-config script: {0} characters", static_cast<int>(script.size()));
    return script;
}

// Never waits for another lookup. The result is the stored script with settled true, null with
// settled false while another thread is fetching, or this call's own script, with settled telling
// whether it was stored.
std::shared_ptr<const std::wstring> Proxy::PacScriptForLookup(std::vector<std::string>& urls, bool autodetect,
                                                              bool& settled) const
{
    uint64_t generation;
    size_t maxBytes;
    int fetchTimeoutMs;
    {
        std::lock_guard<std::mutex> guard(m_scriptLock);
        settled = m_pacScript != nullptr;
        // Found, or being found by another lookup: that one waits for it, no other.
        if (m_pacScript || m_fetchingScript)
            return m_pacScript;
        m_fetchingScript = true;
        // The generation and limits are copied under the lock, so the fetch can run without it and
        // still be matched to the settings it began with.
        generation = m_scriptGeneration;
        maxBytes = m_pacScriptMaxBytes;
        fetchTimeoutMs = m_pacFetchTimeoutMs;
    }
    std::shared_ptr<const std::wstring> script;
    try
    {
        script = std::make_shared<const std::wstring>(DiscoverPacScript(urls, autodetect, maxBytes, fetchTimeoutMs));
    }
    catch (...)
    {
        // An exception must not escape here: the fetch flag would stay set and waiting threads
        // would not be woken.
        script = std::make_shared<const std::wstring>();
    }
    std::lock_guard<std::mutex> guard(m_scriptLock);
    // A change of the settings meanwhile made this the script of settings gone: not kept.
    settled = generation == m_scriptGeneration;
    if (settled)
    {
        m_pacScript = script;
        m_fetchingScript = false;
    }
    // Waiters are woken even when the script was not kept, so that they test their condition
    // again.
    m_scriptFound.notify_all();
    return script;
}

const std::wstring& Proxy::GetProxyAutoconfigScript(std::vector<std::string>& urls, bool autodetect) const
{
    for (;;)
    {
        bool settled = false;
        // The returned script is ignored, since it may belong to replaced settings; only the
        // stored one is handed out below.
        PacScriptForLookup(urls, autodetect, settled);
        std::unique_lock<std::mutex> guard(m_scriptLock);
        // Another caller's discovery is under way: its outcome, within that fetch's bound.
        m_scriptFound.wait(guard, [this] { return m_pacScript || !m_fetchingScript; });
        // No script and no fetch under way means the outcome was dropped after a settings change,
        // so the loop starts another lookup.
        if (m_pacScript)
            return *m_pacScript;
    }
}
