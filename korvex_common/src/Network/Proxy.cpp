/*
 * Turns the configured mode, the proxy texts and the bypass list into a list of ProxySetting for
 * one target. A lookup normalises host and url, copies the settings under m_lock and then works on
 * its copies: system settings, script, bypass list and custom list follow each other, and a stage
 * steers the later ones by changing the local mode. The result enters the host cache only while
 * m_generation still has the copied value. The script state has its own lock, taken here before or
 * after m_lock but not inside it. ReadProxyConfig parses both the proxy setting and a script's
 * result.
 */
#include "Network/Proxy.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "Network/PacInterpreter.h"
#include "Network/ProxyDiscovery.h"
#include "Network/URI.h"
#include "platform/WinHttpProxySettings.h"

namespace
{
const char* const Blanks = " \r\n\t";

// With start position 0, rfind can match only at index 0, so the rest of the text is not searched.
bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Keeps the configured order. A setting without a protocol fits every target; a target whose own
// protocol is empty gets only such settings.
void AppendForProtocol(const std::vector<ProxySetting>& settings, const std::string& protocol,
                       std::vector<ProxySetting>& out)
{
    for (const ProxySetting& setting : settings)
        if (setting.protocol.empty() || setting.protocol == protocol)
            out.push_back(setting);
}

// The address as browsers give it to a proxy script: without the user information of its
// authority, so that no password reaches the script (its alert writes to the log, its
// look-ups go to a name server).
std::string WithoutUserInformation(const std::string& url)
{
    // A scheme ends at the first "://", before any path; an address without one starts
    // with its authority.
    const size_t scheme = url.find("://");
    const bool hasScheme = scheme != std::string::npos && scheme < url.find_first_of("/?#");
    const size_t start = hasScheme ? scheme + 3 : 0;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at == std::string::npos || at < start || (end != std::string::npos && at >= end))
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}
} // namespace

// ---- Proxy --------------------------------------------------------------------------

Proxy::Proxy() : m_pacScriptMaxBytes(DefaultPacScriptMaxBytes) {}

Proxy::~Proxy() = default;

// Both texts are read before anything changes, so an exception while reading leaves the present
// settings in force.
void Proxy::InitDefaultProxy()
{
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("Proxy::InitDefaultProxy"));
    Config config;
    const std::wstring proxyValue = config->GetProperty("proxy");
    KX_LOG_INFO("Proxy::InitDefaultProxy - proxy obtained");
    const std::wstring bypassValue = config->GetProperty("proxyBypass");
    KX_LOG_INFO("Proxy::InitDefaultProxy - bypass obtained");
    ApplyProxySettings(proxyValue, bypassValue);
}

void Proxy::ApplyProxySettings(const std::wstring& proxyValue, const std::wstring& bypassValue)
{
    {
        // Clearing m_fetchingScript lets the next lookup start a discovery at once, even if one
        // for the former settings still runs; the raised generation tells the two apart.
        std::lock_guard<std::mutex> scriptGuard(m_scriptLock);
        m_pacScript.reset();
        m_fetchingScript = false;
        ++m_scriptGeneration;
    }
    // Waiters have to look again at the state just reset. Notifying after the lock is released
    // spares them from waking only to block on it.
    m_scriptFound.notify_all();
    std::lock_guard<std::mutex> guard(m_lock);
    // The counter and the cache change under one lock, so a lookup that copied the former settings
    // cannot slip its result into the emptied cache.
    ++m_generation;
    m_settings.clear();
    m_bypass.clear();
    m_hostCache.clear();

    // The mode words count only when they are the whole trimmed text, in lower case. A blank text
    // means the system settings, and anything else is a list: "PROXY a:1; DIRECT" gives two
    // choices.
    const std::wstring value = CUtils::Trim(proxyValue, L" \r\n\t");
    if (value == L"auto" || value == L"autodetect")
        m_mode = ModeAutodetect;
    else if (value == L"direct" || value == L"none")
        m_mode = ModeDirect;
    else if (value.empty() || value == L"system")
        m_mode = ModeSystem;
    else
    {
        ProxyUtils::ReadProxyConfig(value, m_settings);
        m_mode = ModeCustom;
    }
    // Kept in whichever mode was chosen. In system mode a lookup replaces its own copy when the
    // system has a bypass list.
    m_bypass = CUtils::Split(CUtils::WstringToStringUTF8(bypassValue), ';', true, true);
}

// Replaces the whole list by one choice and drops the bypass list, so a lookup that copies these
// settings skips the DNS step. The PAC script state is not touched.
void Proxy::SetProxy(const ProxySetting& setting)
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_generation;
    m_settings.assign(1, setting);
    m_mode = ModeCustom;
    m_bypass.clear();
}

void Proxy::SetProxyMode(TProxyMode mode)
{
    // This mode needs a list, and the list is cleared below. The test comes before the lock and
    // the changes, so a refused call alters nothing.
    if (mode == ModeCustom)
        throw KXException(std::string("Custom proxy is set via SetProxy with parameters"));
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_generation;
    m_settings.clear();
    m_mode = mode;
}

// The configured mode. The switches a lookup makes, for example from system to autodetect, happen
// on its local copy and do not show here.
Proxy::TProxyMode Proxy::GetProxyMode() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mode;
}

std::vector<std::string> Proxy::GetBypassList() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bypass;
}

// Counts for lookups that copy the settings after this call. m_generation is not raised, so
// answers already cached stay.
void Proxy::SetPacBudget(const PacBudget& budget)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pacBudget = budget;
}

// Guarded by m_scriptLock because the limit belongs to the discovery. A script already kept is
// neither dropped nor measured again.
void Proxy::SetPacScriptMaxBytes(size_t maxBytes)
{
    std::lock_guard<std::mutex> scriptGuard(m_scriptLock);
    m_pacScriptMaxBytes = maxBytes;
}

void Proxy::SetPacFetchTimeoutMs(int timeoutMs)
{
    std::lock_guard<std::mutex> scriptGuard(m_scriptLock);
    m_pacFetchTimeoutMs = timeoutMs;
}

// Host and url come by value because they are normalised in place. Failures inside the stages are
// logged, not thrown, and the caller then gets the choices found so far.
std::vector<ProxySetting> Proxy::GetProxyForHost(std::string host, std::string url,
                                                 const MProxyConfigProfider& provider) const
{
    std::vector<ProxySetting> list;
    // Has to run before the cache is searched: the normalised host is the key for both reading and
    // storing.
    const std::string protocol = ProxyUtils::RevaluateHostAndURLForProxyAndGetProtocol(host, url);
    if (host.empty() && url.empty())
        return list;
    // What the lookup needs is copied under the lock; the lookup itself runs without it.
    std::vector<std::string> bypass;
    std::vector<ProxySetting> custom;
    TProxyMode mode;
    PacBudget budget;
    uint64_t generation;
    bool cacheable = true;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto cached = m_hostCache.find(host);
        if (cached != m_hostCache.end())
            return cached->second;
        bypass = m_bypass;
        custom = m_settings;
        mode = m_mode;
        budget = m_pacBudget;
        generation = m_generation;
    }
    try
    {
        std::vector<std::string> pacUrls;
        if (mode == ModeSystem)
        {
            LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("Fetching proxy config from system"));
            // Owns the record itself; FreeWindowsConfig releases only the texts in it, so both are
            // needed.
            std::unique_ptr<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG> config(
                static_cast<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*>(provider.GetWindowsConfig()));
            // Without a system record the lookup goes on as if autodetection were configured.
            if (!config)
                mode = ModeAutodetect;
            else
            {
                // May switch mode to autodetect, replace bypass and add script addresses; the
                // conditions below read these changed copies.
                list = ProxyUtils::GetFromSystemProxy(*config, protocol, mode, bypass, pacUrls);
                provider.FreeWindowsConfig(config.get());
            }
        }
        // A script address from the system settings is enough to get here, even when mode is still
        // ModeSystem. Discovery is requested only in autodetect mode.
        if (mode == ModeAutodetect || !pacUrls.empty())
        {
            LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("Autodetecting proxy"));
            // The script is held while it runs, whatever the settings do meanwhile. While
            // another lookup fetches it, this one goes as without a script.
            bool settled = true;
            // Only this object's own provider role has the path that does not wait. For another
            // provider the returned text is copied, so the lookup holds the script either way.
            const std::shared_ptr<const std::wstring> script =
                &provider == this ? PacScriptForLookup(pacUrls, mode == ModeAutodetect, settled)
                                  : std::make_shared<const std::wstring>(
                                        provider.GetProxyAutoconfigScript(pacUrls, mode == ModeAutodetect));
            cacheable = settled;
            // A null script becomes an empty text, which GetAutodetectProxy treats as no script:
            // it sets mode to ModeCustom and leaves bypass as it is.
            const std::vector<ProxySetting> found = ProxyUtils::GetAutodetectProxy(
                host, url, protocol, script ? *script : std::wstring(), mode, bypass, budget);
            list.insert(list.end(), found.begin(), found.end());
        }
        // An empty bypass list saves the DNS query. That is also the state after a script has
        // answered, since GetAutodetectProxy clears the list on success.
        if (mode != ModeDirect && !bypass.empty())
        {
            LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("Proxy resolving DNS"));
            const Network::NetAddress address = provider.DnsResolve(host);
            if (address.IsValid())
                ProxyUtils::GetDirectProxy(address, protocol, mode, bypass);
        }
        // Comes last because every stage above can still change mode. A bypass match has made it
        // ModeDirect by now, which throws away the proxies collected before.
        if (mode == ModeCustom)
            AppendForProtocol(custom, protocol, list);
        else if (mode == ModeDirect)
            list.clear();
    }
    catch (const std::exception& error)
    {
        // The choices computed so far stand (direct when there are none).
        KX_LOG_ERROR("Proxy lookup for {0} stopped: {1}", host, std::string(error.what()));
    }
    catch (...)
    {
        KX_LOG_ERROR("Proxy lookup for {0} stopped", host);
    }
    // A default ProxySetting has an empty address and so means direct; from here on the list has
    // at least one entry.
    if (list.empty())
        list.emplace_back();
    std::lock_guard<std::mutex> guard(m_lock);
    // Example: a lookup copies generation 4 and ApplyProxySettings raises it to 5 meanwhile. The
    // caller still gets its list, but the list is not stored.
    if (cacheable && generation == m_generation)
        m_hostCache[host] = list;
    return list;
}

// The record is deleted here when the query fails. On success release() hands it to the caller,
// who first calls FreeWindowsConfig and then deletes it.
void* Proxy::GetWindowsConfig() const
{
    std::unique_ptr<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG> config(new WINHTTP_CURRENT_USER_IE_PROXY_CONFIG());
    if (!WinHttpProxySettings::WinHttpGetIEProxyConfigForCurrentUser(config.get()))
        return nullptr;
    return config.release();
}

void Proxy::FreeWindowsConfig(void* config) const
{
    if (config != nullptr)
        WinHttpProxySettings::FreeConfigStrings(*static_cast<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*>(config));
}

Network::NetAddress Proxy::DnsResolve(std::string& host) const
{
    // An address literal (IPv6 ones too) names itself; only names are looked up.
    const Network::NetAddress literal = Network::NetAddress::FromLiteral(host);
    return literal.IsValid() ? literal : Network::Utils::DnsResolve(host);
}

// ---- ProxyUtils ---------------------------------------------------------------------

std::string ProxyUtils::RevaluateHostAndURLForProxyAndGetProtocol(std::string& host, std::string& url)
{
    url = url.substr(0, url.find('?'));
    if (host.empty())
        host = url;
    else if (url.empty())
        url = host;
    // Read from the host text alone; it stays empty when that has no scheme.
    std::string protocol;
    const size_t scheme = host.find("://");
    if (scheme != std::string::npos)
    {
        protocol = CUtils::ToLowerCase(host.substr(0, scheme));
        host.erase(0, scheme + 3);
    }
    host = host.substr(0, host.find_first_of("/?#"));
    // User information names no server: the choice is made for the host connected to. Host
    // names compare without case.
    host = CUtils::ToLowerCase(host.substr(host.rfind('@') + 1));
    // An IPv6 literal is the address in its brackets; other hosts end at their port.
    const size_t close = host.find(']');
    // "[::1]:443" has its "]" at 4, so three characters from index 1 remain: "::1". The brackets
    // must be handled before the cut at ":", which would otherwise fall inside the address.
    if (!host.empty() && host[0] == '[' && close != std::string::npos)
        host = host.substr(1, close - 1);
    else
        host = host.substr(0, host.find(':'));
    return protocol;
}

void ProxyUtils::SplitProxyAddress(const std::string& address, std::string& host, int& port)
{
    // Stays -1 on each path below that finds no port.
    port = -1;
    const size_t close = address.find(']');
    if (!address.empty() && address[0] == '[' && close != std::string::npos)
    {
        host = address.substr(1, close - 1);
        // In "[::1]:3128" the "]" is at 4, the ":" at 5, and the port text starts at 6. The size
        // test comes first because the text may end with the bracket.
        if (close + 1 < address.size() && address[close + 1] == ':')
            port = URI::PortOf(address.substr(close + 2));
        return;
    }
    const size_t colon = address.find(':');
    // More than one ":" without brackets: an IPv6 literal without a port.
    if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos)
    {
        host = address;
        return;
    }
    host = address.substr(0, colon);
    port = URI::PortOf(address.substr(colon + 1));
}

// Mode and bypass are in and out: they hold the lookup's copies and change only where the system
// record says something. Static proxies are returned even when autodetection or a script address
// is set as well.
std::vector<ProxySetting> ProxyUtils::GetFromSystemProxy(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config,
                                                         const std::string& protocol, Proxy::TProxyMode& mode,
                                                         std::vector<std::string>& bypass,
                                                         std::vector<std::string>& pacUrls)
{
    std::vector<ProxySetting> settings;
    if (!config.lpszProxyBypass.empty())
        bypass = CUtils::Split(CUtils::WstringToStringUTF8(config.lpszProxyBypass), ';', false, false);
    // For protocol "https", the text "http=a:80;https=b:443;socks=c:1080" gives b:443 as an HTTP
    // proxy and c:1080 as a SOCKS one.
    if (!config.lpszProxy.empty())
    {
        for (const std::string& part :
             CUtils::Split(CUtils::WstringToStringUTF8(config.lpszProxy), ';', true, false))
        {
            ProxySetting setting;
            const size_t equals = part.find('=');
            if (equals == std::string::npos)
                setting.address = part;
            else
            {
                setting.protocol = part.substr(0, equals);
                setting.address = part.substr(equals + 1);
            }
            // "socks" names the kind of proxy, not a target scheme. Clearing the protocol makes
            // the entry pass the filter below for every target.
            if (setting.protocol == "socks")
            {
                setting.socks = true;
                setting.protocol.clear();
            }
            if (setting.protocol.empty() || setting.protocol == protocol)
                settings.push_back(setting);
        }
    }
    if (config.fAutoDetect)
        mode = Proxy::ModeAutodetect;
    if (!config.lpszAutoConfigUrl.empty())
        pacUrls.push_back(CUtils::WstringToStringUserCP(config.lpszAutoConfigUrl));
    return settings;
}

// Reports through mode and bypass as well as the list. Without a usable script mode becomes
// ModeCustom and bypass stays, so the caller still checks the bypass list; after a successful run
// bypass is empty and mode unchanged.
std::vector<ProxySetting> ProxyUtils::GetAutodetectProxy(const std::string& host, const std::string& url,
                                                         const std::string& /*protocol*/,
                                                         const std::wstring& script, Proxy::TProxyMode& mode,
                                                         std::vector<std::string>& bypass, const PacBudget& budget)
{
    std::vector<ProxySetting> settings;
    if (script.empty())
    {
        mode = Proxy::ModeCustom;
        return settings;
    }
    try
    {
        // Each evaluation has its own interpreter object, so lookups running at the same time
        // share none.
        PacInterpreter interpreter;
        interpreter.SetBudget(budget);
        const std::wstring result =
            interpreter.RunFindProxyForURL(script, CUtils::StringUTF8ToWstring(WithoutUserInformation(url)),
                                           CUtils::StringUTF8ToWstring(host));
        ReadProxyConfig(result, settings);
        bypass.clear(); // the script has decided
    }
    catch (const KXException& error)
    {
        KX_LOG_ERROR("PAC script refused: {0}", std::string(error.what()));
        mode = Proxy::ModeCustom;
        // Drops what ReadProxyConfig may have appended before the exception. Other exception types
        // pass on to the handlers in GetProxyForHost.
        settings.clear();
    }
    return settings;
}

// Reports a match only by setting mode to ModeDirect. The comparison is with the resolved address,
// not with the host name.
void ProxyUtils::GetDirectProxy(const Network::NetAddress& address, const std::string& /*protocol*/,
                                Proxy::TProxyMode& mode, std::vector<std::string>& bypass)
{
    const std::string text = address.ToString();
    for (const std::string& entry : bypass)
    {
        if (mode == Proxy::ModeDirect)
            return;
        // An address listed in any of its spellings ("::1", "[::1]", "0:0:0:0:0:0:0:1").
        const Network::NetAddress listed = Network::NetAddress::FromLiteral(CUtils::Trim(entry, Blanks));
        if (entry == text || (listed.IsValid() && listed.Equals(address, false)))
            mode = Proxy::ModeDirect;
        else if (entry == "<local>")
        {
            // Matches when the address shares a network with one of this machine's own. The break
            // leaves only the inner loop; the test at the top of the outer one then ends the
            // search.
            for (const Network::NetAddress& local :
                 Network::Utils::GetLocalAddresses(Network::NetAddress::Invalid))
            {
                if (local.IsSameNetwork(address, nullptr))
                {
                    mode = Proxy::ModeDirect;
                    break;
                }
            }
        }
    }
}

void ProxyUtils::ReadProxyConfig(const std::wstring& text, std::vector<ProxySetting>& out)
{
    for (const std::string& rawPart : CUtils::Split(CUtils::WstringToStringUTF8(text), ';', true, false))
    {
        // Lower case lets "PROXY", "Proxy" and "proxy" match the same test below.
        const std::string part = CUtils::ToLowerCase(CUtils::Trim(rawPart, Blanks));
        ProxySetting setting;
        // Nothing to fill in: the empty address of a fresh ProxySetting already means direct, and
        // it is appended like the others to keep its place in the order.
        if (StartsWith(part, "direct"))
        {
        }
        else if (StartsWith(part, "proxy"))
            setting.address = CUtils::Trim(part.substr(5), " \r\n\t=");
        else if (StartsWith(part, "socks"))
        {
            // "SOCKS5 host:port" as PAC scripts write it names the same protocol.
            setting.socks = true;
            // The keyword is cut by its length: 6 for "socks5 h:1080", 5 for "socks h:1080".
            // Trimming "=" too makes "socks=h:1080" give the same address.
            setting.address = CUtils::Trim(part.substr(StartsWith(part, "socks5 ") ? 6 : 5), " \r\n\t=");
        }
        else
            setting.address = part;
        const size_t scheme = setting.address.find("://");
        if (scheme != std::string::npos)
        {
            setting.protocol = setting.address.substr(0, scheme);
            setting.address.erase(0, scheme + 3);
        }
        out.push_back(setting);
    }
}
