#pragma once
// The library's proxy configuration and the answer to one question of the socket
// factory: through which proxies, in which order, should a connection to this host go.
// The answer comes from one of four modes (direct, the user's system settings,
// discovery with a PAC script, or a custom list) and is cached per host.

#include "KXExport.h"
#include "Network/NetAddress.h"
#include "Network/PacBudget.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG;

// One choice: direct (empty address), an HTTP proxy or a SOCKS5 proxy.
struct KX_EXPORT ProxySetting
{
    std::string address;  // proxy host, optionally ":" and the port; empty = direct
    std::string protocol; // target scheme the choice applies to ("http", "https"); empty = all
    bool socks = false;   // the proxy speaks SOCKS5 instead of HTTP

    bool operator==(const ProxySetting& other) const
    {
        return address == other.address && protocol == other.protocol && socks == other.socks;
    }
};

// The platform-facing steps of a lookup; Proxy does them for real, the mocks with fixed data.
class KX_EXPORT MProxyConfigProfider
{
public:
    virtual ~MProxyConfigProfider() = default;

    // A new WINHTTP_CURRENT_USER_IE_PROXY_CONFIG filled with the user's settings, or null.
    virtual void* GetWindowsConfig() const = 0;
    // Releases the texts of such a record; the caller deletes the record.
    virtual void FreeWindowsConfig(void* config) const = 0;
    // The PAC script found for the candidate URLs (and, with autodetect, by discovery).
    virtual const std::wstring& GetProxyAutoconfigScript(std::vector<std::string>& urls,
                                                         bool autodetect) const = 0;
    virtual Network::NetAddress DnsResolve(std::string& host) const = 0;
};

class KX_EXPORT Proxy : public MProxyConfigProfider
{
public:
    enum TProxyMode : int
    {
        ModeDirect = 0,
        ModeSystem = 1,
        ModeAutodetect = 2,
        ModeCustom = 3
    };

    // How long the fetch of one PAC candidate may take as a whole.
    static constexpr int PacFetchTimeoutMs = 5000;

    // What one evaluation of the PAC script may spend, the largest script fetched, and how
    // long the fetch of one candidate may take as a whole (PacFetchTimeoutMs unless set).
    void SetPacBudget(const PacBudget& budget);
    void SetPacScriptMaxBytes(size_t maxBytes);
    void SetPacFetchTimeoutMs(int timeoutMs);

    Proxy();
    ~Proxy() override;
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // (Re)loads the mode and lists from the "proxy" and "proxyBypass" settings and
    // forgets the host cache and the PAC script.
    void InitDefaultProxy();
    // The part of InitDefaultProxy that interprets the two setting texts.
    void ApplyProxySettings(const std::wstring& proxyValue, const std::wstring& bypassValue);
    void SetProxy(const ProxySetting& setting);
    // Custom mode comes only with SetProxy: ModeCustom throws KXException.
    void SetProxyMode(TProxyMode mode);
    TProxyMode GetProxyMode() const;
    const std::vector<ProxySetting>& GetProxySetting() const { return m_settings; }
    std::vector<std::string> GetBypassList() const;

    // The ordered choices for the target; never empty unless host and url are both empty.
    // While another lookup fetches the PAC script, the choices are made as without a script
    // (and not kept for the host): no lookup waits for another's fetch.
    std::vector<ProxySetting> GetProxyForHost(std::string host, std::string url,
                                              const MProxyConfigProfider& provider) const;

    void* GetWindowsConfig() const override;
    void FreeWindowsConfig(void* config) const override;
    // The kept script, found first when there is none; waits for a discovery another caller
    // has under way. The text stays valid until the settings change.
    const std::wstring& GetProxyAutoconfigScript(std::vector<std::string>& urls,
                                                 bool autodetect) const override;
    Network::NetAddress DnsResolve(std::string& host) const override;

private:
    // Guards the settings and the host cache, never while a lookup asks DNS or runs a
    // script: one slow script must not stall every other request of the process.
    mutable std::mutex m_lock;
    std::vector<ProxySetting> m_settings;
    std::vector<std::string> m_bypass;
    mutable std::map<std::string, std::vector<ProxySetting>> m_hostCache;
    TProxyMode m_mode = ModeDirect;
    // Counts setting changes: a lookup that began before one does not fill the cache.
    uint64_t m_generation = 0;
    PacBudget m_pacBudget;

    // The script found for the current settings, finding it first when this lookup is the
    // first to need it; null (and settled false) while another lookup finds it.
    std::shared_ptr<const std::wstring> PacScriptForLookup(std::vector<std::string>& urls, bool autodetect,
                                                           bool& settled) const;
    static std::wstring DiscoverPacScript(std::vector<std::string>& urls, bool autodetect, size_t maxBytes,
                                          int fetchTimeoutMs);

    // Guards the PAC script and its discovery's state, never while the discovery runs: one
    // lookup discovers, the others go on without waiting for it.
    mutable std::mutex m_scriptLock;
    mutable std::condition_variable m_scriptFound;
    mutable std::shared_ptr<const std::wstring> m_pacScript;
    mutable bool m_fetchingScript = false;
    // Counts setting changes: a discovery begun before one keeps nothing.
    uint64_t m_scriptGeneration = 0;
    size_t m_pacScriptMaxBytes;
    int m_pacFetchTimeoutMs = PacFetchTimeoutMs;
};

class KX_EXPORT ProxyUtils
{
public:
    ProxyUtils() = delete;

    // Cuts the query, fills an empty host or url from the other, takes the scheme off
    // the host (returned) and cuts the host at its first '/' and then at its port (an IPv6
    // literal becomes the address in its brackets).
    static std::string RevaluateHostAndURLForProxyAndGetProtocol(std::string& host, std::string& url);
    // A proxy's address text split into host and port (-1 when it names none, 0 when what
    // follows the ":" is no port, URI::PortOf): "h:3128", "[::1]:3128", a bare "::1".
    static void SplitProxyAddress(const std::string& address, std::string& host, int& port);
    static std::vector<ProxySetting> GetFromSystemProxy(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config,
                                                        const std::string& protocol, Proxy::TProxyMode& mode,
                                                        std::vector<std::string>& bypass,
                                                        std::vector<std::string>& pacUrls);
    static std::vector<ProxySetting> GetAutodetectProxy(const std::string& host, const std::string& url,
                                                        const std::string& protocol,
                                                        const std::wstring& script, Proxy::TProxyMode& mode,
                                                        std::vector<std::string>& bypass,
                                                        const PacBudget& budget = PacBudget());
    static void GetDirectProxy(const Network::NetAddress& address, const std::string& protocol,
                               Proxy::TProxyMode& mode, std::vector<std::string>& bypass);
    // Appends the choices of a "PROXY h:p; SOCKS h:p; DIRECT" text.
    static void ReadProxyConfig(const std::wstring& text, std::vector<ProxySetting>& out);
};
