// Proxy settings and selection: the setting texts, the per-host choices in each mode
// with a provider of fixed data, and the host cache.

#include "Config.h"
#include "Exceptions.h"
#include "Network/MockProxy.h"
#include "Network/Proxy.h"
#include "NetworkTestSupport.h"
#include "TestSupport.h"
#include "platform/WinHttpProxySettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
ProxySetting Entry(const std::string& address, const std::string& protocol = "", bool socks = false)
{
    ProxySetting setting;
    setting.address = address;
    setting.protocol = protocol;
    setting.socks = socks;
    return setting;
}

const std::vector<ProxySetting> DirectOnly = {Entry("")};

std::string Describe(const std::vector<ProxySetting>& list)
{
    std::string text;
    for (const ProxySetting& setting : list)
        text += "[" + setting.protocol + "|" + setting.address + (setting.socks ? "|socks" : "") + "]";
    return text;
}

// Fixed data with a count of every question asked.
class CountingProvider : public MProxyConfigProfider
{
public:
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
    bool noConfig = false;
    std::wstring script;
    Network::NetAddress address;
    mutable int questions = 0;
    mutable std::vector<std::string> pacUrlsSeen;
    mutable bool autodetectSeen = false;

    void* GetWindowsConfig() const override
    {
        ++questions;
        return noConfig ? nullptr : new WINHTTP_CURRENT_USER_IE_PROXY_CONFIG(config);
    }
    void FreeWindowsConfig(void*) const override { ++questions; }
    const std::wstring& GetProxyAutoconfigScript(std::vector<std::string>& urls,
                                                 bool autodetect) const override
    {
        ++questions;
        pacUrlsSeen = urls;
        autodetectSeen = autodetect;
        return script;
    }
    Network::NetAddress DnsResolve(std::string&) const override
    {
        ++questions;
        return address;
    }
};

Network::NetAddress IPv4(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char bytes[4] = {a, b, c, d};
    return Network::NetAddress(bytes, Network::NetAddress::IPv4, 0);
}
} // namespace

TEST(ProxySettings, SettingTextsSelectTheMode)
{
    const struct
    {
        const wchar_t* value;
        Proxy::TProxyMode mode;
        std::vector<ProxySetting> custom;
    } cases[] = {
        {L" autodetect \n", Proxy::ModeAutodetect, {}},
        {L"auto", Proxy::ModeAutodetect, {}},
        {L"Auto", Proxy::ModeCustom, {Entry("auto")}},
        {L"direct", Proxy::ModeDirect, {}},
        {L"none", Proxy::ModeDirect, {}},
        {L"", Proxy::ModeSystem, {}},
        {L"\tsystem", Proxy::ModeSystem, {}},
        {L"PROXY Proxy.Example:3128; SOCKS socks.example:1080;DIRECT",
         Proxy::ModeCustom,
         {Entry("proxy.example:3128"), Entry("socks.example:1080", "", true), Entry("")}},
        {L"https://secure.example:8443;;socks=s:1",
         Proxy::ModeCustom,
         {Entry("secure.example:8443", "https"), Entry("s:1", "", true)}},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(std::string(row.value, row.value + wcslen(row.value)));
        Proxy proxy;
        proxy.ApplyProxySettings(row.value, L"");
        EXPECT_EQ(row.mode, proxy.GetProxyMode());
        EXPECT_EQ(Describe(row.custom), Describe(proxy.GetProxySetting()));
    }

    Proxy proxy;
    proxy.ApplyProxySettings(L"direct", L"1.2.3.4; ;<local>");
    EXPECT_EQ((std::vector<std::string>{"1.2.3.4", "<local>"}), proxy.GetBypassList());
}

TEST(ProxySettings, InitDefaultProxyReadsTheConfiguration)
{
    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("config.ini"), "[Zentrak]\nproxy=PROXY cfg.example:81\n"
                                                       "proxyBypass=10.0.0.1;<local>\n");
    // The configuration is process-wide: initialise it in a child.
    const KorvexTest::ChildResult child = KorvexTest::RunInChildProcess(
        [&dir]()
        {
            const std::string path = dir.File("config.ini");
            Config_Default::Initialize(std::wstring(path.begin(), path.end()));
            Proxy proxy;
            proxy.SetProxyMode(Proxy::ModeDirect);
            proxy.InitDefaultProxy();
            std::string text = std::to_string(proxy.GetProxyMode()) + Describe(proxy.GetProxySetting());
            for (const std::string& entry : proxy.GetBypassList())
                text += "," + entry;
            return text;
        });
    EXPECT_EQ("3[|cfg.example:81],10.0.0.1,<local>", child.text);
}

TEST(ProxySettings, SetProxyAndSetProxyMode)
{
    Proxy proxy;
    proxy.ApplyProxySettings(L"PROXY a:1", L"1.2.3.4");
    proxy.SetProxy(Entry("b:2", "", true));
    EXPECT_EQ(Proxy::ModeCustom, proxy.GetProxyMode());
    EXPECT_EQ("[|b:2|socks]", Describe(proxy.GetProxySetting()));
    EXPECT_TRUE(proxy.GetBypassList().empty());

    try
    {
        proxy.SetProxyMode(Proxy::ModeCustom);
        FAIL() << "custom mode without a setting";
    }
    catch (const KXException& error)
    {
        EXPECT_STREQ("Custom proxy is set via SetProxy with parameters", error.what());
    }
    proxy.ApplyProxySettings(L"direct", L"1.2.3.4");
    proxy.SetProxyMode(Proxy::ModeSystem);
    EXPECT_EQ(Proxy::ModeSystem, proxy.GetProxyMode());
    EXPECT_EQ(1u, proxy.GetBypassList().size()); // kept
}

TEST(ProxySelection, HostAndUrlTexts)
{
    const struct
    {
        const char *host, *url, *protocol, *cutHost, *cutUrl;
    } cases[] = {
        {"server:8080", "server:8080/path?x=1", "", "server", "server:8080/path"},
        {"", "https://www.example.com:443/a?b", "https", "www.example.com", "https://www.example.com:443/a"},
        {"http://h/p", "", "http", "h", "http://h/p"},
        // Scheme and host without case; user information names no host.
        {"", "HTTPS://Victim:x@EVIL.example:8443/a", "https", "evil.example", "HTTPS://Victim:x@EVIL.example:8443/a"},
        {"", "http://u@[::1]:81/", "http", "::1", "http://u@[::1]:81/"},
    };
    for (const auto& row : cases)
    {
        std::string host = row.host, url = row.url;
        EXPECT_EQ(row.protocol, ProxyUtils::RevaluateHostAndURLForProxyAndGetProtocol(host, url));
        EXPECT_EQ(row.cutHost, host);
        EXPECT_EQ(row.cutUrl, url);
    }
}

TEST(ProxySelection, CustomListIsFilteredByTheTargetScheme)
{
    Proxy proxy;
    proxy.ApplyProxySettings(L"https://tls.example:8443; SOCKS socks.example:1080", L"");
    CountingProvider provider;
    // The socket factory's texts carry no scheme: only entries without protocol remain.
    EXPECT_EQ("[|socks.example:1080|socks]",
              Describe(proxy.GetProxyForHost("server:443", "server:443/x", provider)));
    EXPECT_EQ("[https|tls.example:8443][|socks.example:1080|socks]",
              Describe(proxy.GetProxyForHost("", "https://other.example/x", provider)));
    EXPECT_TRUE(proxy.GetProxyForHost("", "", provider).empty());
    EXPECT_EQ(0, provider.questions);
}

TEST(ProxySelection, SystemSettings)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
    config.lpszProxy = L"http=h1:1;https=h2:2;h3:3;socks=s:4";
    config.lpszProxyBypass = L"a; ;b";
    config.lpszAutoConfigUrl = L"http://wpad.example/proxy.pac";
    config.fAutoDetect = true;
    Proxy::TProxyMode mode = Proxy::ModeSystem;
    std::vector<std::string> bypass, pacUrls;
    EXPECT_EQ("[http|h1:1][|h3:3][|s:4|socks]",
              Describe(ProxyUtils::GetFromSystemProxy(config, "http", mode, bypass, pacUrls)));
    EXPECT_EQ(Proxy::ModeAutodetect, mode);
    EXPECT_EQ((std::vector<std::string>{"a", " ", "b"}), bypass);
    EXPECT_EQ((std::vector<std::string>{"http://wpad.example/proxy.pac"}), pacUrls);

    // Through a Proxy in system mode: entries without protocol for the factory's texts,
    // and the bypass test on the resolved address.
    Proxy proxy;
    proxy.ApplyProxySettings(L"system", L"");
    CountingProvider provider;
    provider.config.lpszProxy = L"http=h1:1;h3:3";
    EXPECT_EQ("[|h3:3]", Describe(proxy.GetProxyForHost("one.example:80", "one.example:80/", provider)));

    provider.config.lpszProxyBypass = L"192.168.1.200";
    provider.address = IPv4(192, 168, 1, 200);
    EXPECT_EQ(Describe(DirectOnly), Describe(proxy.GetProxyForHost("two.example", "two.example/", provider)));
    provider.address = IPv4(192, 168, 1, 201);
    EXPECT_EQ("[|h3:3]", Describe(proxy.GetProxyForHost("three.example", "three.example/", provider)));

    // The mock's fixed settings: only its http/https entries, none for the factory's texts.
    MockProxyNoPac mock;
    EXPECT_EQ("[http|127.0.0.1:8888]", Describe(proxy.GetProxyForHost("", "http://four.example/", mock)));
}

TEST(ProxySelection, UnreadableSystemSettingsFallBackToDiscovery)
{
    Proxy proxy;
    proxy.ApplyProxySettings(L"system", L"");
    CountingProvider provider;
    provider.noConfig = true;
    provider.script = L"function FindProxyForURL(url, host) { return \"PROXY pac.example:8080; DIRECT\"; }";
    EXPECT_EQ("[|pac.example:8080][|]", Describe(proxy.GetProxyForHost("h.example", "h.example/", provider)));
    EXPECT_TRUE(provider.autodetectSeen);

    // The stand-in store: a record set by the host, and a failing read.
    WinHttpProxySettings::SetCurrentUserConfig(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG(), false);
    EXPECT_EQ(nullptr, proxy.GetWindowsConfig());
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG stored;
    stored.lpszProxy = L"stored.example:3128";
    WinHttpProxySettings::SetCurrentUserConfig(stored);
    std::unique_ptr<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG> read(
        static_cast<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*>(proxy.GetWindowsConfig()));
    ASSERT_TRUE(read);
    EXPECT_EQ(L"stored.example:3128", read->lpszProxy);
    WinHttpProxySettings::ResetCurrentUserConfig();
}

TEST(ProxySelection, PacScriptsDecide)
{
    Proxy proxy;
    proxy.ApplyProxySettings(L"autodetect", L"10.9.9.9");
    MockProxySimplePac simple;
    EXPECT_EQ("[|proxy.korvex.example:8080][|]",
              Describe(proxy.GetProxyForHost("a.example", "a.example/", simple)));

    MockProxyPacFile pacFile;
    EXPECT_EQ(Describe(DirectOnly),
              Describe(proxy.GetProxyForHost("www.korvex.example", "www.korvex.example/", pacFile)));
    MockProxyPacFileInNet inNet;
    EXPECT_EQ("[|198.51.100.10:3128]", Describe(proxy.GetProxyForHost("192.168.1.7", "192.168.1.7/", inNet)));

    // No script, a refused script, a script that fails as it runs: direct.
    MockProxyNoPac none;
    EXPECT_EQ(Describe(DirectOnly), Describe(proxy.GetProxyForHost("b.example", "b.example/", none)));
    CountingProvider refused;
    refused.script = L"function FindProxyForURL(url, host) { return `PROXY p:1`; }";
    EXPECT_EQ(Describe(DirectOnly), Describe(proxy.GetProxyForHost("c.example", "c.example/", refused)));
    CountingProvider outOfRange;
    outOfRange.script = L"function FindProxyForURL(url, host) { return substring(host, \"99\"); }";
    EXPECT_EQ(Describe(DirectOnly), Describe(proxy.GetProxyForHost("d.example", "d.example/", outOfRange)));
}

// The script gets the address as browsers give it: without user information, so that no
// password reaches what it writes (alert) or looks up.
TEST(ProxySelection, PacScriptsSeeNoUserInformation)
{
    Proxy proxy;
    proxy.ApplyProxySettings(L"autodetect", L"");
    CountingProvider provider;
    provider.script = L"function FindProxyForURL(url, host) {\n"
                      L"  alert(url);\n"
                      L"  return \"PROXY \" + url.replace(/[^a-z0-9.]/g, \"-\") + \":8080\";\n}\n";
    const struct
    {
        const char* url;
        const char* seen;
    } cases[] = {
        {"https://user:secret@h.example/a", "https---h.example-a"},
        {"http://user@h.example:81/a@b", "http---h.example-81-a-b"},
        {"h.example/a@b", "h.example-a-b"},
        {"u:p@h.example/a", "h.example-a"},
        {"h.example/x/http://u:p@elsewhere/", "h.example-x-http---u-p-elsewhere-"},
        {"http://h.example/", "http---h.example-"},
    };
    for (const auto& row : cases)
    {
        proxy.ApplyProxySettings(L"autodetect", L""); // a fresh host cache
        EXPECT_EQ(std::string("[|") + row.seen + ":8080]",
                  Describe(proxy.GetProxyForHost("", row.url, provider)))
            << row.url;
    }
}

TEST(ProxySelection, HostCacheAnswersLaterLookups)
{
    Proxy proxy;
    proxy.ApplyProxySettings(L"system", L"");
    CountingProvider provider;
    provider.config.lpszProxy = L"first.example:1";
    const std::vector<ProxySetting> first =
        proxy.GetProxyForHost("cached.example:443", "cached.example:443/a", provider);
    const int asked = provider.questions;
    EXPECT_GT(asked, 0);
    EXPECT_EQ(Describe(first),
              Describe(proxy.GetProxyForHost("cached.example:80", "cached.example:80/b", provider)));
    EXPECT_EQ(asked, provider.questions);

    // SetProxy keeps the cache; InitDefaultProxy-style reloads forget it.
    proxy.SetProxy(Entry("new.example:2"));
    EXPECT_EQ("[|first.example:1]", Describe(proxy.GetProxyForHost("cached.example", "", provider)));
    EXPECT_EQ("[|new.example:2]", Describe(proxy.GetProxyForHost("fresh.example", "", provider)));
    proxy.ApplyProxySettings(L"PROXY reloaded.example:3", L"");
    EXPECT_EQ("[|reloaded.example:3]", Describe(proxy.GetProxyForHost("cached.example", "", provider)));
}

TEST(ProxySelection, ASlowScriptStallsNoOtherLookup)
{
    if (!NetworkTest::CanMakePrivateNetwork())
        GTEST_SKIP() << "a private network needs root and iproute2 (CI runs as root)";
    KorvexTest::TempDir dir;
    const std::string outcome = NetworkTest::RunInPrivateNetwork(
        {},
        [&]
        {
            NetworkTest::SilentNameServer silent(dir.Path());
            if (!silent.Started())
                return std::string("no name server");
            // Its look-up of slow.test waits for a name server that never answers.
            const MockProxy provider(L"function FindProxyForURL(url, host) {\n"
                                     L"  if (host == \"slow.test\") { if (isResolvable(host)) return \"PROXY a:1\"; }\n"
                                     L"  return \"DIRECT\";\n}\n");
            Proxy proxy;
            proxy.ApplyProxySettings(L"auto", L"");
            proxy.SetPacBudget({3000, 32});
            std::atomic<bool> slowDone{false};
            std::vector<ProxySetting> slowChoice;
            std::thread slow(
                [&]
                {
                    slowChoice = proxy.GetProxyForHost("slow.test", "http://slow.test/", provider);
                    slowDone = true;
                });
            const bool asked = silent.WaitForQuery();
            const std::vector<ProxySetting> fastChoice =
                proxy.GetProxyForHost("fast.test", "http://fast.test/", provider);
            const bool answeredMeanwhile = !slowDone;
            slow.join();
            return std::string(asked ? "asked" : "not asked") + " " + Describe(fastChoice) +
                   (answeredMeanwhile ? " meanwhile " : " after ") + Describe(slowChoice);
        });
    // The slow lookup ran out of time and fell back to a direct connection.
    EXPECT_EQ("asked [|] meanwhile [|]", outcome);
}

// A bypass entry names an address in any of its spellings: an IPv6 target matches "::1",
// "[::1]" and the long form alike, and never another address.
TEST(ProxySelection, BypassMatchesIPv6LiteralsWithOrWithoutBrackets)
{
    const std::string proxied = "[|127.0.0.1:9]";
    const std::string direct = "[|]";
    const struct
    {
        const wchar_t* bypass;
        const char* host;
        std::string expected;
    } cases[] = {
        {L"::1", "[::1]:8080", direct},
        {L"[::1]", "[::1]:8080", direct},
        {L" [::1] ; other.example", "[::1]", direct},
        {L"0:0:0:0:0:0:0:1", "[::1]:8080", direct},
        {L"::2", "[::1]:8080", proxied},
        {L"127.0.0.1", "[::1]:8080", proxied},
        {L"::1", "127.0.0.1:8080", proxied},
        {L"127.0.0.1", "127.0.0.1:8080", direct},
        {L"[2001:db8::7]", "[2001:db8:0:0:0:0:0:7]:80", direct},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.host) + " bypass " + KorvexTest::N(c.bypass));
        Proxy proxy;
        proxy.ApplyProxySettings(L"PROXY 127.0.0.1:9", c.bypass);
        EXPECT_EQ(c.expected, Describe(proxy.GetProxyForHost(c.host, std::string(c.host) + "/x", proxy)));
    }
}

// Proxy addresses as settings and PAC scripts write them, IPv6 ones in brackets.
TEST(ProxySelection, ProxyAddressesSplitIntoHostAndPort)
{
    std::vector<ProxySetting> read;
    ProxyUtils::ReadProxyConfig(L"PROXY [::1]:3128; SOCKS5 [2001:db8::1]:1080; SOCKS h:1; DIRECT", read);
    EXPECT_EQ("[|[::1]:3128][|[2001:db8::1]:1080|socks][|h:1|socks][|]", Describe(read));
    const struct
    {
        const char* address;
        const char* host;
        int port;
    } cases[] = {
        {"[::1]:3128", "::1", 3128}, {"[2001:db8::1]:1080", "2001:db8::1", 1080}, {"[::1]", "::1", -1},
        {"::1", "::1", -1},          {"proxy.example:8080", "proxy.example", 8080}, {"proxy.example", "proxy.example", -1},
        {"127.0.0.1:3128", "127.0.0.1", 3128},
    };
    for (const auto& c : cases)
    {
        std::string host;
        int port = 0;
        ProxyUtils::SplitProxyAddress(c.address, host, port);
        EXPECT_EQ(c.host, host) << c.address;
        EXPECT_EQ(c.port, port) << c.address;
    }
    // The host a lookup is made for: an IPv6 literal without its brackets and port.
    std::string host = "[::1]:8080";
    std::string url = "[::1]:8080/x?q=1";
    ProxyUtils::RevaluateHostAndURLForProxyAndGetProtocol(host, url);
    EXPECT_EQ("::1", host);
}
