// Proxy auto-discovery: the DHCPINFORM message and crafted answers, the WPAD
// candidates of a DNS name, and fetching the PAC script from files and a fake server.

#include "Network/ProxyDiscovery.h"
#include "Network/Proxy.h"
#include "NetworkTestSupport.h"
#include "TestSupport.h"
#include "platform/DhcpClient.h"
#include "platform/WinHttpProxySettings.h"
#include "Patience.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>

namespace
{
using KorvexTest::TempDir;

// Builds a crafted answer: 240 fixed bytes followed by the options. The xid goes in at offsets 4
// to 7 in the order given, so the caller picks the byte order. Without the cookie, offsets 236 to
// 239 stay zero, which leaves a datagram of full length that differs from a good one only there.
std::string Answer(const unsigned char xid[4], bool cookie, const std::string& options)
{
    std::string datagram(240, '\0');
    datagram[0] = 2;
    for (int i = 0; i < 4; ++i)
        datagram[4 + i] = static_cast<char>(xid[i]);
    if (cookie)
    {
        datagram[236] = 0x63;
        datagram[237] = static_cast<char>(0x82);
        datagram[238] = 0x53;
        datagram[239] = 0x63;
    }
    return datagram + options;
}

// Passes the datagram with its explicit size, so zero bytes inside it do not end it early. The
// result tells whether the datagram counts as an answer to xid; value carries the option text
// separately.
bool Read(const std::string& datagram, uint32_t xid, std::string& value)
{
    return DhcpClient::ReadAnswer(reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size(),
                                  xid, WpadDhcpOption, value);
}

// Widens char by char with no decoding, which is right only for ASCII text such as the scripts and
// URLs used here.
std::wstring W(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}
} // namespace

// Compares the whole message byte for byte, so a stray non-zero byte in the long zero stretch
// between head and tail fails as well.
TEST(ProxyDiscovery, DhcpInformMessage)
{
    const std::string message = DhcpClient::BuildInformMessage(0x11223344u, WpadDhcpOption);
    ASSERT_EQ(247u, message.size());
    std::string expected(247, '\0');
    // The transaction id 0x11223344 is expected as 44 33 22 11, lowest byte first.
    // CraftedDhcpAnswers relies on the same order when it writes its ids.
    const unsigned char head[] = {1, 1, 6, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0x80, 0};
    const unsigned char tail[] = {0x63, 0x82, 0x53, 0x63, 0x35, 0x01, 0x08, 0x37, 0x01, 0xFC, 0xFF};
    expected.replace(0, sizeof head, reinterpret_cast<const char*>(head), sizeof head);
    // The 11 tail bytes start at offset 236 and so end exactly at the 247 bytes asserted above.
    expected.replace(236, sizeof tail, reinterpret_cast<const char*>(tail), sizeof tail);
    EXPECT_EQ(expected, message);
}

// Separates two outcomes: false for a datagram that is no answer to this query, and true with an
// empty value for a proper answer that carries no usable option.
TEST(ProxyDiscovery, CraftedDhcpAnswers)
{
    const uint32_t xid = 0x0A0B0C0Du;
    const unsigned char id[4] = {0x0D, 0x0C, 0x0B, 0x0A};
    // Differs from id in the last byte alone, so a comparison of fewer than all four bytes would
    // take it for a match.
    const unsigned char otherId[4] = {0x0D, 0x0C, 0x0B, 0x0B};
    const std::string url = "http://wpad.corp.example/wpad.dat";
    // The option is its code, one length byte (33 for this URL) and the text. The length must fit
    // in that byte, so a longer test URL has to stay below 256 characters.
    const std::string withOption =
        std::string("\x35\x01\x05\xFC", 4) + static_cast<char>(url.size()) + url + "\xFF";
    const struct
    {
        const char* name;
        std::string datagram;
        bool answers;
        std::string value;
    } cases[] = {
        {"matching", Answer(id, true, withOption), true, url},
        {"other_transaction", Answer(otherId, true, withOption), false, ""},
        {"no_cookie", Answer(id, false, withOption), false, ""},
        {"too_short", Answer(id, true, "").substr(0, 239), false, ""},
        {"option_missing", Answer(id, true, std::string("\x35\x01\x05\xFF", 4)), true, ""},
        {"option_past_the_end", Answer(id, true, std::string("\xFC\x40http://cut", 12)), true, ""},
        {"empty_option", Answer(id, true, std::string("\xFC\x00", 2)), true, ""},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        // A non-empty start value shows that ReadAnswer clears the output even when it returns
        // false: every refused row expects "", not "unchanged".
        std::string value = "unchanged";
        EXPECT_EQ(row.answers, Read(row.datagram, xid, value));
        EXPECT_EQ(row.value, value);
    }
}

// The server is told which URL to hand out, and the query must return exactly that one.
TEST(ProxyDiscovery, DhcpQuerySkipsAnswersOfOtherTransactions)
{
    TempDir dir;
    const std::string url = "http://wpad.lan.example/wpad.dat";
    NetworkTest::BackgroundProcess server(
        {"python3", KorvexTest::DataFile("proxy/fake_dhcp_server.py"), dir.File("port"), url},
        dir.File("dhcp.log"));
    DhcpClient::Endpoint endpoint;
    endpoint.serverAddress = "127.0.0.1";
    // The server picks its port and writes it to a file; waiting for that file also keeps the
    // query from being sent before the server is up.
    endpoint.serverPort = std::atoi(NetworkTest::WaitForFile(dir.File("port")).c_str());
    endpoint.clientPort = 0;
    endpoint.answerTimeoutMs = 5000; // python answers fast, but not within the real 3 ms on a busy machine
    EXPECT_EQ(url, DhcpClient::QueryOption(WpadDhcpOption, endpoint));
}

// The host label is dropped first, then one more label per candidate, and a bare last label is
// never tried: pc.a.b.c gives a.b.c and b.c, but not c. With .uk at the end two labels are not
// enough, so company.uk gives nothing and example.co.uk stops before co.uk; company.ukx shows that
// the ending is compared as a whole label.
TEST(ProxyDiscovery, WpadCandidates)
{
    const struct
    {
        const char* dhcp;
        const char* dnsName;
        std::vector<std::string> expected;
    } cases[] = {
        {"", "pc.a.b.c", {"http://wpad.a.b.c/.wpad.dat", "http://wpad.b.c/.wpad.dat"}},
        {"", "pc.corp.example", {"http://wpad.corp.example/.wpad.dat"}},
        {"", "pc.example.co.uk", {"http://wpad.example.co.uk/.wpad.dat"}},
        {"", "pc.company.uk", {}},
        {"", "pc.company.ukx", {"http://wpad.company.ukx/.wpad.dat"}},
        {"", "pc.single", {}},
        {"", "pc", {}},
        {"http://dhcp/wpad.dat",
         "pc.corp.example",
         {"given", "http://dhcp/wpad.dat", "http://wpad.corp.example/.wpad.dat"}},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.dnsName);
        std::vector<std::string> urls;
        // A list that already has an entry shows that candidates are appended behind it, the DHCP
        // one ahead of those from the DNS name.
        if (*row.dhcp)
            urls.push_back("given");
        AppendAutodetectCandidates(urls, row.dhcp, row.dnsName);
        EXPECT_EQ(row.expected, urls);
    }
}

TEST(ProxyDiscovery, PacScriptFromFiles)
{
    TempDir dir;
    const std::string script =
        "function FindProxyForURL(url, host) { return \"PROXY file.example:3128\"; }\n";
    KorvexTest::WriteFileBytes(dir.File("proxy.pac"), script);
    KorvexTest::WriteFileBytes(dir.File("empty.pac"), "");
    // Empty and missing files move on; no candidate here touches the network.
    std::vector<std::string> urls = {"file://" + dir.File("missing.pac"), "file://" + dir.File("empty.pac"),
                                     "file://" + dir.File("proxy.pac")};
    Proxy proxy;
    EXPECT_EQ(W(script), proxy.GetProxyAutoconfigScript(urls, false));
    // The caller's list comes back with its three entries, so the lookup neither uses it up nor
    // adds to it.
    EXPECT_EQ(3u, urls.size());

    // A lookup in system mode whose settings name the file.
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
    config.lpszAutoConfigUrl = W("file://" + dir.File("proxy.pac"));
    std::vector<std::string> bypass, pacUrls;
    Proxy::TProxyMode mode = Proxy::ModeSystem;
    ProxyUtils::GetFromSystemProxy(config, "", mode, bypass, pacUrls);
    // A new Proxy is needed because the first one keeps the script it found and would answer
    // without reading pacUrls.
    Proxy fresh;
    EXPECT_EQ(W(script), fresh.GetProxyAutoconfigScript(pacUrls, false));
}

// A missing page moves the lookup on, but an empty page that was fetched ends it, unlike an empty
// local file. That empty result is then kept like a script.
TEST(ProxyDiscovery, FetchedScriptIsKeptEvenWhenEmpty)
{
    TempDir dir;
    KorvexTest::WriteFileBytes(
        dir.File("script.pac"),
        "function FindProxyForURL(url, host) { return \"PROXY fetched.example:8080\"; }\n");
    NetworkTest::BackgroundProcess server({"python3", KorvexTest::DataFile("proxy/fake_pac_server.py"),
                                           dir.File("port"), dir.File("requests.log"),
                                           dir.File("script.pac")},
                                          dir.File("server.out"));
    const std::string base = "http://127.0.0.1:" + NetworkTest::WaitForFile(dir.File("port"));

    Proxy proxy;
    std::vector<std::string> urls = {base + "/missing", base + "/empty.pac", base + "/proxy.pac"};
    EXPECT_EQ(L"", proxy.GetProxyAutoconfigScript(urls, false));
    std::vector<std::string> again = {base + "/proxy.pac"};
    EXPECT_EQ(L"", proxy.GetProxyAutoconfigScript(again, false));
    // Read after both lookups: /proxy.pac is absent, so the first stopped at the empty page and
    // the second made no request.
    EXPECT_EQ("/missing\n/empty.pac\n", KorvexTest::ReadFileBytes(dir.File("requests.log")));

    // A reload forgets the kept script; the next lookup fetches and runs the script.
    proxy.ApplyProxySettings(L"system", L"");
    EXPECT_EQ(L"function FindProxyForURL(url, host) { return \"PROXY fetched.example:8080\"; }\n",
              proxy.GetProxyAutoconfigScript(again, false));
}

// A script whose body ends only with the connection, from a server that stops sending
// half-way and holds the connection: the fetch's bound ends it, and what came is no script
// (it is never run); the next candidate gives the script.
TEST(ProxyDiscovery, AScriptCutAtTheFetchsBoundIsNotTaken)
{
    TempDir dir;
    const std::string script = "function FindProxyForURL(url, host) {\n"
                               "  if (dnsDomainIs(host, \".intranet.example\")) return \"DIRECT\";\n"
                               "  return \"PROXY fetched.example:8080\"; }\n";
    KorvexTest::WriteFileBytes(dir.File("script.pac"), script);
    NetworkTest::BackgroundProcess server({"python3", KorvexTest::DataFile("proxy/fake_pac_server.py"),
                                           dir.File("port"), dir.File("requests.log"), dir.File("script.pac")},
                                          dir.File("server.out"));
    const std::string base = "http://127.0.0.1:" + NetworkTest::WaitForFile(dir.File("port"));
    Proxy proxy;
    // Bounds the whole fetch to one second, which is also about how long this test has to wait on
    // the stalled candidate.
    proxy.SetPacFetchTimeoutMs(1000);
    std::vector<std::string> urls = {base + "/stalled.pac", base + "/proxy.pac"};
    EXPECT_EQ(W(script), proxy.GetProxyAutoconfigScript(urls, false));
    // Both requests in this order prove that the stalled candidate was really tried and not passed
    // over.
    EXPECT_EQ("/stalled.pac\n/proxy.pac\n", KorvexTest::ReadFileBytes(dir.File("requests.log")));
}

TEST(ProxyDiscovery, ScriptsOverTheSizeCapAreRefused)
{
    TempDir dir;
    const std::string big = "function FindProxyForURL(url, host) { return \"PROXY big.example:8080\"; }\n";
    const std::string small = "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n";
    KorvexTest::WriteFileBytes(dir.File("script.pac"), big);
    KorvexTest::WriteFileBytes(dir.File("small.pac"), small);
    NetworkTest::BackgroundProcess server({"python3", KorvexTest::DataFile("proxy/fake_pac_server.py"),
                                           dir.File("port"), dir.File("requests.log"),
                                           dir.File("script.pac")},
                                          dir.File("server.out"));
    const std::string base = "http://127.0.0.1:" + NetworkTest::WaitForFile(dir.File("port"));

    // Announced, chunked and local: each copy of the big script is one byte too many.
    std::vector<std::string> urls = {"file://" + dir.File("script.pac"), base + "/proxy.pac",
                                     base + "/chunked.pac", "file://" + dir.File("small.pac")};
    Proxy capped;
    // The cap is one byte below the big script, while the small one fits easily, so the last
    // candidate alone can succeed.
    capped.SetPacScriptMaxBytes(big.size() - 1);
    EXPECT_EQ(W(small), capped.GetProxyAutoconfigScript(urls, false));
    // Checked before the loop below, whose own fetches add to the same log. The local files leave
    // no trace in it.
    EXPECT_EQ("/proxy.pac\n/chunked.pac\n", KorvexTest::ReadFileBytes(dir.File("requests.log")));

    // At the cap it is taken, from the server as from the file.
    for (const std::string& url : {base + "/chunked.pac", base + "/proxy.pac", "file://" + dir.File("script.pac")})
    {
        // One Proxy per URL; a shared one would keep the first script and never test the other two
        // sources.
        Proxy exact;
        exact.SetPacScriptMaxBytes(big.size());
        std::vector<std::string> one = {url};
        EXPECT_EQ(W(big), exact.GetProxyAutoconfigScript(one, false)) << url;
    }
}

namespace
{
// A PAC server that drips its script: the lookup that fetches it is the only one to wait, and
// within the fetch's bound; meanwhile every other lookup goes as without a script.
class DrippingPacTest : public ::testing::Test
{
protected:
    // The order matters: the URL needs the port, which is known only once the server has written
    // its file, and the config must be in place before the system settings are applied to m_proxy.
    void SetUp() override
    {
        if (!KorvexTest::HaveProgram("python3"))
            GTEST_SKIP() << "python3 is not installed";
        KorvexTest::WriteFileBytes(m_dir.File("script.pac"),
                                   "function FindProxyForURL(url, host) { return \"PROXY fetched.example:8080\"; }\n");
        m_server.reset(new NetworkTest::BackgroundProcess(
            {"python3", KorvexTest::DataFile("proxy/fake_pac_server.py"), m_dir.File("port"),
             m_dir.File("requests.log"), m_dir.File("script.pac")},
            m_dir.File("server.out")));
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
        config.lpszAutoConfigUrl = W("http://127.0.0.1:" + NetworkTest::WaitForFile(m_dir.File("port")) + "/drip.pac");
        WinHttpProxySettings::SetCurrentUserConfig(config);
        m_proxy.ApplyProxySettings(L"system", L"");
    }
    // The config is set through a static call and outlives the fixture, so it is reset here to
    // keep later tests from seeing this server's URL. This runs after a skipped SetUp too.
    void TearDown() override { WinHttpProxySettings::ResetCurrentUserConfig(); }

    // A lookup on a thread of its own, as a request of the process makes it.
    std::future<std::vector<ProxySetting>> LookUp(const std::string& host)
    {
        // The async policy is required: a deferred task would not start by itself, and wait_for
        // would never report it ready. The future's destructor waits for the task, so the captured
        // this stays valid even when an assertion leaves the test early.
        return std::async(std::launch::async, [this, host] { return m_proxy.GetProxyForHost(host, "", m_proxy); });
    }
    // Waits until the request shows up in the server's log and returns false if it does not come
    // in time, so it serves as a synchronisation point as well as a check.
    bool FetchUnderWay() const
    {
        return NetworkTest::WaitUntil(
            [this] { return KorvexTest::ReadFileBytes(m_dir.File("requests.log")).find("/drip.pac") != std::string::npos; });
    }

    // Declared first and so destroyed last, after the server that works with files in this
    // directory.
    TempDir m_dir;
    // Held by pointer so that SetUp can start it after the skip check and a test can end it in the
    // middle of a fetch.
    std::unique_ptr<NetworkTest::BackgroundProcess> m_server;
    Proxy m_proxy;
};

// An upper limit for a hang, not an expected duration: wait_for returns as soon as the lookup is
// done.
const auto LookupBound = KorvexTest::Patient(std::chrono::seconds(30));

// Direct means exactly one choice with an empty address; an empty list does not count.
bool IsDirect(const std::vector<ProxySetting>& choices)
{
    return choices.size() == 1 && choices[0].address.empty();
}

TEST_F(DrippingPacTest, OtherLookupsGoOnWhileTheScriptIsFetched)
{
    m_proxy.SetPacFetchTimeoutMs(10 * 60 * 1000); // only the server's end ends this fetch
    auto fetching = LookUp("first.example");
    // Without this wait the second lookup could start first and become the one that fetches.
    ASSERT_TRUE(FetchUnderWay());
    auto other = LookUp("second.example");
    ASSERT_EQ(std::future_status::ready, other.wait_for(LookupBound)) << "a lookup waited for another's fetch";
    EXPECT_TRUE(IsDirect(other.get()));
    // A zero wait only polls. The first lookup must still be pending here, or the second would
    // have proved nothing about running beside a fetch.
    EXPECT_NE(std::future_status::ready, fetching.wait_for(std::chrono::seconds(0)));
    m_server.reset(); // the script never comes whole
    ASSERT_EQ(std::future_status::ready, fetching.wait_for(LookupBound));
    EXPECT_TRUE(IsDirect(fetching.get()));
    // The failed fetch is the outcome kept: no later lookup fetches again.
    std::vector<std::string> none;
    EXPECT_EQ(L"", m_proxy.GetProxyAutoconfigScript(none, false));
}

// At that pace about five bytes arrive within the 1000 ms bound, far too few for the script, so
// the lookup has to end without one.
TEST_F(DrippingPacTest, TheFetchEndsAtItsBoundHoweverTheServerDrips)
{
    // A byte every 200 ms: no read ever waits long enough to time out.
    m_proxy.SetPacFetchTimeoutMs(1000);
    auto fetching = LookUp("first.example");
    ASSERT_EQ(std::future_status::ready, fetching.wait_for(LookupBound)) << "the fetch went on past its bound";
    EXPECT_TRUE(IsDirect(fetching.get()));
    // Confirms that the request reached the server, so the direct result comes from a fetch that
    // was cut off and not from one that never began.
    EXPECT_TRUE(FetchUnderWay());
}
} // namespace
