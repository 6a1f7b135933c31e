// Proxy tunnels and proxy authentication against real peers on 127.0.0.1: tinyproxy
// with BasicAuth for CONNECT, microsocks with and without credentials for SOCKS5, and
// python3 fakes for the answers those never give.

#include "Network/ProxyTunnel.h"
#include "Exceptions.h"
#include "Network/HTTPHeaders.h"
#include "Network/NetworkExceptions.h"
#include "Network/Proxy.h"
#include "Network/Socket.h"
#include "HTTPClientTestSupport.h"
#include "Network/HTTPConnector.h"
#include "Network/SocketFactory.h"
#include "NetworkTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <deque>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
using KorvexTest::TempDir;
using NetworkTest::BackgroundProcess;
using NetworkTest::FreePort;
using NetworkTest::Hex;
using NetworkTest::WaitForPort;

struct Prompt
{
    std::wstring resource;
    bool isProxy;
    std::wstring realm;
    int lastError;
};

// Answers from a list; an exhausted list gives up.
class ScriptedAuthenticator : public WebAuthenticator
{
public:
    std::deque<std::pair<std::wstring, std::wstring>> answers;
    std::vector<Prompt> prompts;

    bool GetCredentialsForRealm(const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                TLastError lastError, std::wstring& user, std::wstring& password) override
    {
        prompts.push_back({resource, isProxy, realm, lastError});
        if (answers.empty())
            return false;
        user = answers.front().first;
        password = answers.front().second;
        answers.pop_front();
        return true;
    }
};

// A proxy's address text: "127.0.0.1:P" or "[::1]:P".
std::string AddressOf(const std::string& host, int port)
{
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ProxySetting ProxyAt(int port, bool socks)
{
    ProxySetting setting;
    setting.address = "127.0.0.1:" + std::to_string(port);
    setting.socks = socks;
    return setting;
}

std::wstring Key(int port)
{
    const std::string text = "127.0.0.1:" + std::to_string(port);
    return std::wstring(text.begin(), text.end());
}

std::unique_ptr<Network::Socket> ConnectTo(int port)
{
    std::unique_ptr<Network::Socket> socket(new Network::Socket());
    socket->Connect("127.0.0.1", port);
    return socket;
}

std::string ReceiveAll(Network::Socket& socket, size_t expected)
{
    std::string data;
    char buffer[256];
    while (data.size() < expected)
    {
        const int64_t count = socket.Receive(buffer, sizeof buffer, 5000);
        if (count <= 0)
            break;
        data.append(buffer, static_cast<size_t>(count));
    }
    return data;
}

template <typename Call> std::string ThrownMessage(Call call, int* code = nullptr)
{
    try
    {
        call();
    }
    catch (const KXException& error)
    {
        if (code)
            *code = error.GetErrorCode();
        return error.what();
    }
    return "no exception";
}


// tinyproxy on a free port of host, with "BasicAuth user pass" when asked; stops with the
// object. Its log names each request it took ("Request (...): CONNECT host:port").
struct Tinyproxy
{
    explicit Tinyproxy(const TempDir& dir, bool basicAuth = true, const std::string& host = "127.0.0.1")
        : port(FreePort(host)), address(AddressOf(host, port)), log(dir.File("tinyproxy-" + std::to_string(port) + ".log"))
    {
        const std::string conf = dir.File("tinyproxy-" + std::to_string(port) + ".conf");
        KorvexTest::WriteFileBytes(conf, "Port " + std::to_string(port) + "\nListen " + host + "\nTimeout 30\n" +
                                             (basicAuth ? "BasicAuth user pass\n" : "") + "LogLevel Info\n");
        process.reset(new BackgroundProcess({"tinyproxy", "-d", "-c", conf}, log));
        ready = WaitForPort(port, host);
    }
    // The CONNECT requests the proxy took so far.
    size_t Connects() const
    {
        const std::string text = KorvexTest::ReadFileBytes(log);
        size_t count = 0;
        for (size_t at = text.find("): CONNECT "); at != std::string::npos; at = text.find("): CONNECT ", at + 1))
            ++count;
        return count;
    }
    int port;
    std::string address;
    std::string log;
    bool ready = false;
    std::unique_ptr<BackgroundProcess> process;
};

// microsocks on a free port of host, with credentials when given.
struct Microsocks
{
    Microsocks(const TempDir& dir, const std::string& user, const std::string& password,
               const std::string& host = "127.0.0.1")
        : port(FreePort(host)), address(AddressOf(host, port))
    {
        std::vector<std::string> argv = {"microsocks", "-i", host, "-p", std::to_string(port)};
        if (!user.empty())
            argv.insert(argv.end(), {"-u", user, "-P", password});
        process.reset(new BackgroundProcess(argv, dir.File("microsocks-" + std::to_string(port) + ".log")));
        ready = WaitForPort(port, host);
    }
    int port;
    std::string address;
    bool ready = false;
    std::unique_ptr<BackgroundProcess> process;
};

// The python3 SOCKS5 fake: one connection, the replies in order, the received bytes logged.
struct FakeSocks
{
    FakeSocks(const TempDir& dir, const std::vector<std::string>& replies)
    {
        static int counter = 0;
        const std::string tag = std::to_string(++counter);
        log = dir.File("socks-" + tag + ".log");
        std::vector<std::string> argv = {"python3", KorvexTest::DataFile("proxy/fake_socks5.py"),
                                         dir.File("socks-port-" + tag), log};
        argv.insert(argv.end(), replies.begin(), replies.end());
        process.reset(new BackgroundProcess(argv, dir.File("socks-out-" + tag)));
        port = std::atoi(NetworkTest::WaitForFile(dir.File("socks-port-" + tag)).c_str());
    }
    // The logged messages, once the fake has ended.
    std::string Received()
    {
        process->Wait();
        return KorvexTest::ReadFileBytes(log);
    }
    int port = 0;
    std::string log;
    std::unique_ptr<BackgroundProcess> process;
};

bool HavePeer(const char* name)
{
    return KorvexTest::HaveProgram(name);
}

} // namespace

TEST(ProxyTunnel, TinyproxyBasicAuthentication)
{
    if (!HavePeer("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed";
    TempDir dir;
    Tinyproxy proxy(dir);
    ASSERT_TRUE(proxy.ready) << KorvexTest::ReadFileBytes(dir.File("tinyproxy.log"));
    const std::string payload = "hello through the tunnel";
    NetworkTest::RawServer target(dir.Path(), payload, true);

    ProxyCredentialsCache cache;
    ScriptedAuthenticator authenticator;
    authenticator.answers.push_back({L"user", L"pass"});
    const ProxySetting setting = ProxyAt(proxy.port, false);

    // No credentials at first: 407, one prompt, and a new connection is wanted.
    std::unique_ptr<Network::Socket> first = ConnectTo(proxy.port);
    EXPECT_FALSE(OpenHttpTunnel(cache, *first, setting, "127.0.0.1", target.port, &authenticator));
    ASSERT_EQ(1u, authenticator.prompts.size());
    EXPECT_EQ(Key(proxy.port), authenticator.prompts[0].resource);
    EXPECT_TRUE(authenticator.prompts[0].isProxy);
    EXPECT_EQ(L"Tinyproxy", authenticator.prompts[0].realm);
    EXPECT_EQ(WebAuthenticator::FirstRequest, authenticator.prompts[0].lastError);

    // The retry offers the cached credentials at once and the tunnel carries the target's bytes.
    std::unique_ptr<Network::Socket> second = ConnectTo(proxy.port);
    EXPECT_TRUE(OpenHttpTunnel(cache, *second, setting, "127.0.0.1", target.port, &authenticator));
    EXPECT_EQ(payload, ReceiveAll(*second, payload.size()));
    EXPECT_EQ(1u, authenticator.prompts.size());

    // An authenticator that gives up ends in the 407 exception.
    ProxyCredentialsCache emptyCache;
    ScriptedAuthenticator givesUp;
    std::unique_ptr<Network::Socket> third = ConnectTo(proxy.port);
    int code = 0;
    EXPECT_EQ("Proxy authentication is required. Valid credentials not provided.",
              ThrownMessage([&]() { OpenHttpTunnel(emptyCache, *third, setting, "127.0.0.1", 9, &givesUp); },
                            &code));
    EXPECT_EQ(407, code);
    EXPECT_EQ(1u, givesUp.prompts.size());
}

TEST(ProxyTunnel, ConnectRequestsOnTheWire)
{
    TempDir dir;
    const std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"fake realm\"\r\nContent-Length: 0\r\n\r\n";
    KorvexTest::WriteFileBytes(dir.File("407"), challenge);
    KorvexTest::WriteFileBytes(dir.File("200"), "HTTP/1.1 200 Connection established\r\n\r\n");
    KorvexTest::WriteFileBytes(dir.File("407digest"), "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                      "Proxy-Authenticate: Digest realm=\"x\"\r\n\r\n");
    KorvexTest::WriteFileBytes(dir.File("502"), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    BackgroundProcess fake({"python3", KorvexTest::DataFile("proxy/fake_connect_proxy.py"), dir.File("port"),
                            dir.File("requests.log"), dir.File("407"), dir.File("200"), dir.File("407"),
                            dir.File("407digest"), dir.File("502")},
                           dir.File("fake.out"));
    const int port = std::atoi(NetworkTest::WaitForFile(dir.File("port")).c_str());
    const ProxySetting setting = ProxyAt(port, false);
    ProxyCredentialsCache cache;
    ScriptedAuthenticator authenticator;
    authenticator.answers.push_back({L"user", L"pass"});

    EXPECT_FALSE(OpenHttpTunnel(cache, *ConnectTo(port), setting, "target.example", 443, &authenticator));
    EXPECT_TRUE(OpenHttpTunnel(cache, *ConnectTo(port), setting, "target.example", 443, &authenticator));
    ASSERT_EQ(1u, authenticator.prompts.size());
    EXPECT_EQ(L"fake realm", authenticator.prompts[0].realm);

    // The stored credentials refused later: the next prompt says so (and the user gives up).
    EXPECT_EQ("Proxy authentication is required. Valid credentials not provided.",
              ThrownMessage(
                  [&]() {
                      OpenHttpTunnel(cache, *ConnectTo(port), setting, "target.example", 443, &authenticator);
                  }));
    ASSERT_EQ(2u, authenticator.prompts.size());
    EXPECT_EQ(WebAuthenticator::RefusedByServer, authenticator.prompts[1].lastError);

    // A scheme other than Basic and NTLM fails without a prompt; other statuses fail with their code.
    EXPECT_EQ("Proxy authentication is required. Valid credentials not provided.",
              ThrownMessage(
                  [&]() {
                      OpenHttpTunnel(cache, *ConnectTo(port), setting, "target.example", 443, &authenticator);
                  }));
    EXPECT_EQ(2u, authenticator.prompts.size());
    int code = 0;
    EXPECT_EQ("Failed to establish CONNECT tunel connection",
              ThrownMessage(
                  [&]() {
                      OpenHttpTunnel(cache, *ConnectTo(port), setting, "target.example", 443, &authenticator);
                  },
                  &code));
    EXPECT_EQ(502, code);

    fake.Wait();
    const std::string connect = "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n";
    const std::string log = KorvexTest::ReadFileBytes(dir.File("requests.log"));
    EXPECT_EQ(connect + "Proxy-Connection: keep-alive\r\n\r\n--\n" + connect +
                  "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nProxy-Connection: keep-alive\r\n\r\n--\n" +
                  connect +
                  "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nProxy-Connection: keep-alive\r\n\r\n--\n",
              log.substr(0, log.find("--\n", log.find("--\n", log.find("--\n") + 3) + 3) + 3));
}

TEST(ProxyTunnel, MicrosocksWithoutAuthentication)
{
    if (!HavePeer("microsocks"))
        GTEST_SKIP() << "microsocks is not installed";
    TempDir dir;
    Microsocks socks(dir, "", "");
    ASSERT_TRUE(socks.ready);
    const std::string payload = "socks payload";
    NetworkTest::RawServer target(dir.Path(), payload, true);
    ProxyCredentialsCache cache;
    std::unique_ptr<Network::Socket> socket = ConnectTo(socks.port);
    EXPECT_TRUE(
        OpenSocks5Tunnel(cache, *socket, ProxyAt(socks.port, true), "127.0.0.1", target.port, nullptr));
    EXPECT_EQ(payload, ReceiveAll(*socket, payload.size()));

    // The same exchange seen by a fake: greeting 05 01 00, then the name as a domain.
    FakeSocks fake(dir, {"0500", "05000001000000000000"});
    EXPECT_TRUE(OpenSocks5Tunnel(cache, *ConnectTo(fake.port), ProxyAt(fake.port, true), "target.example",
                                 443, nullptr));
    EXPECT_EQ("050100\n050100030e" + Hex("target.example") + "01bb\n", fake.Received());
}

TEST(ProxyTunnel, MicrosocksWithCredentials)
{
    if (!HavePeer("microsocks"))
        GTEST_SKIP() << "microsocks is not installed";
    TempDir dir;
    Microsocks socks(dir, "sockuser", "sockpass");
    ASSERT_TRUE(socks.ready);
    const ProxySetting setting = ProxyAt(socks.port, true);
    ProxyCredentialsCache cache;
    ScriptedAuthenticator authenticator;
    authenticator.answers.push_back({L"sockuser", L"sockpass"});

    // Nothing cached: only "no authentication" is offered, and refused.
    EXPECT_EQ(
        "Unsupported proxy server required authentication method",
        ThrownMessage(
            [&]()
            { OpenSocks5Tunnel(cache, *ConnectTo(socks.port), setting, "127.0.0.1", 9, &authenticator); }));
    EXPECT_TRUE(authenticator.prompts.empty());

    // A cached entry: user name / password is offered and used without asking.
    CachedCredentials entry;
    entry.scheme = ProxyAuthScheme::Socks5UserPass;
    entry.user = "sockuser";
    entry.password = "sockpass";
    entry.isProxy = true;
    cache.Store(Key(socks.port), entry);
    const std::string payload = "authenticated payload";
    NetworkTest::RawServer target(dir.Path(), payload, true);
    std::unique_ptr<Network::Socket> socket = ConnectTo(socks.port);
    EXPECT_TRUE(OpenSocks5Tunnel(cache, *socket, setting, "127.0.0.1", target.port, &authenticator));
    EXPECT_EQ(payload, ReceiveAll(*socket, payload.size()));
    EXPECT_TRUE(authenticator.prompts.empty());

    // Wrong stored credentials: refused, marked, and the next attempt asks.
    entry.password = "wrong";
    cache.Store(Key(socks.port), entry);
    EXPECT_FALSE(OpenSocks5Tunnel(cache, *ConnectTo(socks.port), setting, "127.0.0.1", 9, &authenticator));
    NetworkTest::RawServer second(dir.Path(), payload, true);
    std::unique_ptr<Network::Socket> retry = ConnectTo(socks.port);
    EXPECT_TRUE(OpenSocks5Tunnel(cache, *retry, setting, "127.0.0.1", second.port, &authenticator));
    EXPECT_EQ(payload, ReceiveAll(*retry, payload.size()));
    ASSERT_EQ(1u, authenticator.prompts.size());
    EXPECT_EQ(WebAuthenticator::RefusedByServer, authenticator.prompts[0].lastError);
    EXPECT_EQ(L"", authenticator.prompts[0].realm);
}

TEST(ProxyTunnel, Socks5AnswersOfFakes)
{
    TempDir dir;
    const struct
    {
        const char* name;
        std::vector<std::string> replies;
        const char* message;
        int code;
    } cases[] = {
        {"refused", {"0500", "0505"}, "Connection refused by destination host", 0},
        {"general", {"0500", "0501"}, "General failure", 0},
        {"unknown", {"0500", "0509"}, "Unknown response statuts", 9},
        {"unknown_negative", {"0500", "05f0"}, "Unknown response statuts", -16},
        {"no_method", {"05ff"}, "Unsupported proxy server required authentication method", 0},
        {"bad_greeting", {"0400"}, "Unexpected greetings response", 0},
        {"short_connect_reply", {"0500", "05"}, "Unexpected proxy connect response", 0},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        FakeSocks fake(dir, row.replies);
        ProxyCredentialsCache cache;
        int code = -100;
        EXPECT_EQ(row.message, ThrownMessage(
                                   [&]() {
                                       OpenSocks5Tunnel(cache, *ConnectTo(fake.port),
                                                        ProxyAt(fake.port, true), "t.example", 80, nullptr);
                                   },
                                   &code));
        EXPECT_EQ(row.code, code);
    }

    // A cached entry: greeting 05 02 02 00, the RFC 1929 request, and a refusal marks the entry.
    ProxyCredentialsCache cache;
    FakeSocks fake(dir, {"0502", "0101"});
    CachedCredentials entry;
    entry.scheme = ProxyAuthScheme::Socks5UserPass;
    entry.user = "u";
    entry.password = "pw";
    cache.Store(Key(fake.port), entry);
    EXPECT_FALSE(
        OpenSocks5Tunnel(cache, *ConnectTo(fake.port), ProxyAt(fake.port, true), "t.example", 80, nullptr));
    CachedCredentials after;
    ASSERT_TRUE(cache.Find(Key(fake.port), after));
    EXPECT_TRUE(after.refused);
    EXPECT_EQ("05020200\n010175027077\n", fake.Received());

    // A name too long for the length byte is refused before anything is sent.
    const std::string longHost(256, 'a');
    Network::Socket unconnected;
    EXPECT_EQ("Dns name too long: " + longHost,
              ThrownMessage(
                  [&]() { OpenSocks5Tunnel(cache, unconnected, ProxyAt(1, true), longHost, 80, nullptr); }));
}

TEST(ProxyCredentials, LookupChecksAnswers)
{
    ProxyCredentialsCache cache;
    ScriptedAuthenticator authenticator;
    authenticator.answers = {{L"us:er", L"p"}, {L"user", L"pa\tss"}, {L"user", L"pass"}};
    int scheme = ProxyAuthScheme::Basic;
    std::string user, password;
    EXPECT_TRUE(
        GetCachedCredentialsForRealm(cache, &authenticator, scheme, L"p:1", true, L"realm", user, password));
    EXPECT_EQ("user", user);
    EXPECT_EQ("pass", password);
    ASSERT_EQ(3u, authenticator.prompts.size());
    EXPECT_EQ(WebAuthenticator::FirstRequest, authenticator.prompts[0].lastError);
    EXPECT_EQ(WebAuthenticator::UserRejected, authenticator.prompts[1].lastError);
    EXPECT_EQ(WebAuthenticator::PasswordRejected, authenticator.prompts[2].lastError);

    // From the cache without asking; -1 asks again, treating the entry as refused.
    scheme = ProxyAuthScheme::CacheOnly;
    EXPECT_TRUE(
        GetCachedCredentialsForRealm(cache, &authenticator, scheme, L"p:1", true, L"", user, password));
    EXPECT_EQ(ProxyAuthScheme::Basic, scheme);
    scheme = ProxyAuthScheme::AskNow;
    authenticator.answers = {{L"other", L"secret"}};
    EXPECT_TRUE(
        GetCachedCredentialsForRealm(cache, &authenticator, scheme, L"p:1", true, L"", user, password));
    EXPECT_EQ(WebAuthenticator::RefusedByServer, authenticator.prompts.back().lastError);

    // Ten rejected answers in a row: failure, nothing stored.
    ScriptedAuthenticator stubborn;
    for (int i = 0; i < 12; ++i)
        stubborn.answers.push_back({L"bad\x01", L"x"});
    scheme = ProxyAuthScheme::Basic;
    EXPECT_FALSE(GetCachedCredentialsForRealm(cache, &stubborn, scheme, L"q:2", true, L"", user, password));
    EXPECT_EQ(10u, stubborn.prompts.size());
    EXPECT_TRUE(user.empty());
    EXPECT_FALSE(HasCredentials(cache, L"q:2"));

    // SOCKS limits, NTLM asks once and fails.
    ScriptedAuthenticator longName;
    longName.answers = {{std::wstring(256, L'u'), L"p"}, {L"u", std::wstring(256, L'p')}, {L"u", L"p"}};
    scheme = ProxyAuthScheme::Socks5UserPass;
    EXPECT_TRUE(GetCachedCredentialsForRealm(cache, &longName, scheme, L"s:3", true, L"", user, password));
    EXPECT_EQ(WebAuthenticator::UserRejected, longName.prompts[1].lastError);
    EXPECT_EQ(WebAuthenticator::PasswordRejected, longName.prompts[2].lastError);
    ScriptedAuthenticator ntlm;
    ntlm.answers = {{L"u", L"p"}, {L"u", L"p"}};
    HTTPHeaders headers;
    EXPECT_FALSE(HandleProxyAuthenticate(cache, &ntlm, L"n:4", "NTLM realm=x", headers));
    EXPECT_EQ(1u, ntlm.prompts.size());

    // A cached entry of another scheme cannot become a Basic header.
    CachedCredentials socksEntry;
    socksEntry.scheme = ProxyAuthScheme::Socks5UserPass;
    socksEntry.user = "u";
    cache.Store(L"x:5", socksEntry);
    EXPECT_EQ("Unsupported authentication method",
              ThrownMessage(
                  [&]() {
                      AddProxyAuthorization(cache, nullptr, L"x:5", ProxyAuthScheme::CacheOnly, L"", headers);
                  }));
}

TEST(ProxyCredentials, AuthenticateHeaders)
{
    const struct
    {
        const char* value;
        bool parses;
        int scheme;
        const wchar_t* realm;
    } cases[] = {
        {"Basic realm=\"Tinyproxy\"", true, ProxyAuthScheme::Basic, L"Tinyproxy"},
        {"basic  Realm = plain ; charset=UTF-8", true, ProxyAuthScheme::Basic, L"plain"},
        {"NTLM realm=\"r\"", true, ProxyAuthScheme::Ntlm, L"r"},
        {"ntlm realm=\"r\"", false, 0, L"r"},
        {"Digest realm=\"r\"", false, 0, L"r"},
        {"Basic", false, 0, L""},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.value);
        int scheme = 0;
        std::wstring realm;
        EXPECT_EQ(row.parses, ParseAuthenticateHeader(row.value, scheme, realm));
        if (row.parses)
        {
            EXPECT_EQ(row.scheme, scheme);
        }
        EXPECT_EQ(row.realm, realm);
    }
    HTTPHeaders headers;
    SetBasicProxyAuthorization(ProxyAuthScheme::Basic, "user", "pass", headers);
    SetBasicProxyAuthorization(ProxyAuthScheme::Basic, "Aladdin", "open sesame", headers);
    EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", headers.GetHeader("Proxy-Authorization"));
}

TEST(ProxyTunnel, ProxyThatNeverAnswersEndsAtTheTimeOut)
{
    TempDir dir;
    // The bound on the proxy's answers, short for the test.
    constexpr int timeoutMs = 300;
    // The scripted fake takes the connection, sends its replies (here few or none) and then
    // stays silent until the tunnel gives up and closes.
    const struct
    {
        const char* name;
        bool socks;
        std::vector<std::string> replies;
        const char* message;
        int code;
    } cases[] = {
        {"connect_silent", false, {}, "Receiving headers timedout.", -2},
        {"connect_head_unfinished",
         false,
         {Hex("HTTP/1.1 200 Connection established\r\n")},
         "Receiving headers timedout.",
         -2},
        {"socks_silent_greeting", true, {}, "Unexpected greetings response", 0},
        {"socks_silent_after_greeting", true, {"0500"}, "Unexpected proxy connect response", 0},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        FakeSocks fake(dir, row.replies);
        const ProxySetting setting = ProxyAt(fake.port, row.socks);
        ProxyCredentialsCache cache;
        std::unique_ptr<Network::Socket> socket = ConnectTo(fake.port);
        int code = -100;
        EXPECT_EQ(row.message, ThrownMessage(
                                   [&]()
                                   {
                                       if (row.socks)
                                           OpenSocks5Tunnel(cache, *socket, setting, "t.example", 80,
                                                            nullptr, timeoutMs);
                                       else
                                           OpenHttpTunnel(cache, *socket, setting, "t.example", 80, nullptr,
                                                          timeoutMs);
                                   },
                                   &code));
        EXPECT_EQ(row.code, code);
    }

    // One limit for the whole answer head: a proxy that sends its (complete) answer a byte
    // at a time, slower than that, still ends at the time-out.
    const std::string answer =
        "HTTP/1.1 200 Connection established\r\nX-Padding: " + std::string(40, 'x') + "\r\n\r\n";
    BackgroundProcess dripping({"python3", KorvexTest::DataFile("proxy/dripping_proxy.py"),
                                dir.File("drip-port"), "40", Hex(answer)},
                               dir.File("drip.out"));
    const int port = std::atoi(NetworkTest::WaitForFile(dir.File("drip-port")).c_str());
    ProxyCredentialsCache cache;
    int code = 0;
    EXPECT_EQ("Receiving headers timedout.",
              ThrownMessage(
                  [&]() {
                      OpenHttpTunnel(cache, *ConnectTo(port), ProxyAt(port, false), "t.example", 80, nullptr,
                                     timeoutMs);
                  },
                  &code));
    EXPECT_EQ(-2, code);
}

// A proxy may send a reply in several writes: each is read to its full length (RFC 1928's
// sizes, by the bound address's type), and nothing of the tunnel behind it is taken for the
// reply, nor the reply's tail for the target's bytes.
TEST(ProxyTunnel, Socks5RepliesInPiecesAreReadWhole)
{
    TempDir dir;
    const std::string fromTarget = "the target speaks first";
    const struct
    {
        const char* name;
        std::string connectPieces;
    } cases[] = {
        {"IPv4 bound address", "05,00,0001,7f00,0001,1f90" + Hex(fromTarget)},
        {"IPv6 bound address", "0500,0004,0000000000000000,0000000000000001,1f,90" + Hex(fromTarget)},
        {"named bound address", "050000,03,0d" + Hex("bound") + "," + Hex(".example") + "1f90," + Hex(fromTarget)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BackgroundProcess fake({"python3", KorvexTest::DataFile("proxy/splitting_socks5.py"), dir.File("port"),
                                dir.File("log"), "05,00", c.connectPieces},
                               dir.File("out"));
        const int port = std::atoi(NetworkTest::WaitForFile(dir.File("port")).c_str());
        ProxyCredentialsCache cache;
        std::unique_ptr<Network::Socket> socket = ConnectTo(port);
        EXPECT_TRUE(OpenSocks5Tunnel(cache, *socket, ProxyAt(port, true), "target.example", 80, nullptr));
        EXPECT_EQ(fromTarget, ReceiveAll(*socket, fromTarget.size()));
        socket.reset();
        fake.Wait();
        std::remove(dir.File("port").c_str());
        std::remove(dir.File("log").c_str());
    }
}

// A target written as an address goes to the proxy as that address, by its type (1 for
// IPv4, 4 for IPv6, with or without brackets); only names go as names (3).
TEST(ProxyTunnel, Socks5TargetsGoByTheirAddressType)
{
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1", "01" "7f000001"},
        {"::1", "04" "00000000000000000000000000000001"},
        {"[::1]", "04" "00000000000000000000000000000001"},
        {"2001:db8::7", "04" "20010db8000000000000000000000007"},
        {"target.example", "03" "0e" + Hex("target.example")},
        {"1.2.3", "03" "05" + Hex("1.2.3")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        FakeSocks fake(dir, {"0500", "05000001000000000000"});
        ProxyCredentialsCache cache;
        EXPECT_TRUE(OpenSocks5Tunnel(cache, *ConnectTo(fake.port), ProxyAt(fake.port, true), c.first, 80, nullptr));
        EXPECT_EQ("050100\n050100" + c.second + "0050\n", fake.Received());
    }
}

// A connection of the pool goes only to a request that may go its way: one asked to go
// directly never takes a proxy's tunnel, one asked to go through the proxy never takes a
// direct connection past it. tinyproxy counts what came through it.
TEST(ProxyTunnel, PooledConnectionsServeOnlyTheirOwnRoute)
{
    if (!HavePeer("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed";
    ClientTest::UseTestRoots();
    TempDir dir;
    Tinyproxy tinyproxy(dir, false);
    ASSERT_TRUE(tinyproxy.ready);
    ClientTest::HttpFixture target;
    ASSERT_TRUE(target.Started());
    Proxy through;
    through.ApplyProxySettings(L"PROXY " + KorvexTest::W(tinyproxy.address), L"");
    DefaultSocketFactory factory;
    const auto get = [&](bool proxied, const std::string& path)
    {
        HTTPConnector connector(URI(target.Url(path)), nullptr);
        connector.SetSocketFactory(factory);
        if (proxied)
            connector.SetProxy(through);
        else
            connector.SetNoProxy();
        EXPECT_EQ(200, connector.GetResponseCode()) << path;
        EXPECT_EQ("ok", connector.GetReceivedBody()) << path;
    };
    get(false, "/direct1?keepalive=30");
    get(true, "/proxied1?keepalive=30");
    get(false, "/direct2?keepalive=30");
    get(true, "/proxied2?keepalive=30");
    const auto requests = target.Requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ(requests[0]["conn"].asInt(), requests[2]["conn"].asInt());
    EXPECT_EQ(requests[1]["conn"].asInt(), requests[3]["conn"].asInt());
    EXPECT_NE(requests[0]["conn"].asInt(), requests[1]["conn"].asInt());
    // One tunnel, opened for the first proxied request and kept for the second.
    EXPECT_EQ(1u, tinyproxy.Connects());
    EXPECT_EQ(2u, factory.GetPoolSize());
    ClientTest::RestoreRoots();
}

// Proxies on IPv6 addresses, written "[v6]:port" in the settings: tinyproxy (CONNECT) and
// microsocks (SOCKS5, the IPv6 target by its address type) on ::1 carry requests to a
// server on ::1. The proxy is the only choice, so an answer means the tunnel carried it.
TEST(ProxyTunnel, IPv6ProxiesCarryTheirRequests)
{
    if (!KorvexTest::HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    if (!HavePeer("tinyproxy") || !HavePeer("microsocks"))
        GTEST_SKIP() << "tinyproxy or microsocks is not installed";
    ClientTest::UseTestRoots();
    TempDir dir;
    Tinyproxy tinyproxy(dir, false, "::1");
    Microsocks socks(dir, "", "", "::1");
    ASSERT_TRUE(tinyproxy.ready && socks.ready);
    ClientTest::HttpFixture target("::1");
    ASSERT_TRUE(target.Started());
    const std::string url = "http://[::1]:" + std::to_string(target.Port()) + "/six";
    const std::string settings[] = {"PROXY " + tinyproxy.address, "SOCKS " + socks.address,
                                    "SOCKS5 " + socks.address};
    for (const std::string& setting : settings)
    {
        SCOPED_TRACE(setting);
        Proxy proxy;
        proxy.ApplyProxySettings(KorvexTest::W(setting), L"");
        DefaultSocketFactory factory;
        HTTPConnector connector(URI(url), nullptr);
        connector.SetSocketFactory(factory);
        connector.SetProxy(proxy);
        EXPECT_EQ(200, connector.GetResponseCode());
        EXPECT_EQ("ok", connector.GetReceivedBody());
    }
    EXPECT_EQ(3u, target.Requests().size());
    EXPECT_EQ(1u, tinyproxy.Connects());
    ClientTest::RestoreRoots();
}
