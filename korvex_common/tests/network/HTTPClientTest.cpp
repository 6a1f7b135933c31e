#include "CUtils.h"
#include "Exceptions.h"
#include "Network/ConnectorGroup.h"
#include "Network/ExchangeDeadline.h"
#include "Network/HTTPConnector.h"
#include "Network/MultipartBody.h"
#include "Network/NetworkExceptions.h"
#include "Network/Proxy.h"
#include "Network/Socket.h"
#include "Network/SocketFactory.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"

#include "HTTPClientTestSupport.h"
#include "Patience.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace
{
using ClientTest::HttpFixture;

// The longest a connector that must give up at once may take before the test stops waiting
// for it: far more than that needs on a loaded machine, far less than the waits it ends.
const auto StopBound = KorvexTest::Patient(std::chrono::seconds(30));

std::string Head(const Json::Value& request)
{
    return request["head"].asString();
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Expects the call to throw E (or a class derived from it) with the given text.
template <typename E, typename Call> void ExpectThrowWithText(Call call, const char* text)
{
    try
    {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    }
    catch (const E& e)
    {
        EXPECT_STREQ(text, e.what());
    }
}

class HTTPClientTest : public ClientTest::PythonPeerTest
{
protected:
    DefaultSocketFactory m_factory;
};

TEST_F(HTTPClientTest, FirstRequestCarriesTheInitialFields)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    HTTPConnector connector(URI(server.Url("/first")), nullptr);
    connector.SetSocketFactory(m_factory);
    EXPECT_EQ(200, connector.GetResponseCode());
    EXPECT_EQ("OK", connector.GetResponseMessage());
    EXPECT_EQ("ok", connector.GetReceivedBody());

    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    const std::string head = Head(requests[0]);
    EXPECT_EQ(0u,
              head.find("GET /first HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"))
        << head;
    for (const char* line : {"\r\nUser-Agent: KorvexConnector1.2\r\n", "\r\nConnection: keep-alive\r\n",
                             "\r\nAccept: text/html;q=0.9,*/*;q=0.8\r\n",
                             "\r\nUpgrade-Insecure-Requests: 1\r\n", "\r\nContent-Length: 0\r\n"})
        EXPECT_NE(std::string::npos, head.find(line)) << line << " missing in\n" << head;
    EXPECT_EQ(std::string::npos, head.find("Connection: close"));
}

TEST_F(HTTPClientTest, ComposingRules)
{
    HTTPConnector connector(URI("http://127.0.0.1:1/"), nullptr);
    EXPECT_FALSE(connector.SetRequestMethod("get"));
    EXPECT_EQ("GET", connector.GetMethod());
    EXPECT_TRUE(connector.SetRequestMethod("PATCH"));
    EXPECT_TRUE(connector.SetRequestMethod(std::wstring(L"DELETE")));
    EXPECT_EQ("DELETE", connector.GetMethod());

    const struct
    {
        int given, stored;
    } timeouts[] = {{1000, 5000}, {-5, 0}, {0, 0}, {4999, 5000}, {5000, 5000}, {120000, 120000}};
    for (const auto& entry : timeouts)
    {
        connector.SetRequestTimeoutMs(entry.given);
        EXPECT_EQ(entry.stored, connector.GetRequestTimeoutMs()) << entry.given;
    }
    ExpectThrowWithText<KXException>([&] { connector.AddStringData(L"text", "utf-8"); },
                                     "Unsupported encoding");
    connector.AddStringData(L"\u00e9", "utf8");
    MultipartBody form;
    form.AddPart(L"a", L"1");
    ExpectThrowWithText<KXIOException>([&] { connector.AddMultipartData(form); },
                                       "Cant send multipart body while there are another data already set");
}

TEST_F(HTTPClientTest, NothingChangesOnceConnected)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    HTTPConnector connector(URI(server.Url("/x")), nullptr);
    connector.SetSocketFactory(m_factory);
    ASSERT_EQ(200, connector.GetResponseCode());
    const auto message = [](const std::function<void()>& call)
    {
        try
        {
            call();
        }
        catch (const KXIOException& e)
        {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ("Connector is not in composing request state", message([&] { connector.AddHeader("A", "b"); }));
    EXPECT_EQ("Connector is not in composing request state",
              message([&] { connector.SetRequestMethod("PUT"); }));
    EXPECT_EQ("Connector is already connected", message([&] { connector.SetFollowRedirects(false); }));
    EXPECT_EQ("Connector is alredy used", message([&] { connector.GetOutputStream(); }));
}

TEST_F(HTTPClientTest, RedirectsFollowedAsTheStatusSays)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const struct
    {
        const char* path;
        int finalStatus;
        std::vector<std::string> targets;
    } cases[] = {
        {"/start?status=302&location=/next", 200, {"/start?status=302&location=/next", "/next"}},
        {"/start?status=301&location=/next", 200, {"/start?status=301&location=/next", "/next"}},
        {"/start?status=307&location=/next", 307, {"/start?status=307&location=/next"}},
        {"/start?status=308&location=/next", 308, {"/start?status=308&location=/next"}},
        // A Location without any "/" ends the exchange with the redirect as the result.
        {"/start?status=302&location=nowhere", 302, {"/start?status=302&location=nowhere"}},
        // An address in the Location's query names no other server.
        {"/start?status=302&location=%2Fnext%3Fto%3Dhttp%3A%2F%2Felsewhere.invalid%2Fx",
         200,
         {"/start?status=302&location=%2Fnext%3Fto%3Dhttp%3A%2F%2Felsewhere.invalid%2Fx",
          "/next?to=http://elsewhere.invalid/x"}},
        // The Location is asked for as written, only what a request line cannot carry as it
        // stands (here a space) percent-encoded.
        {"/start?status=302&location=%2Ffinal%20x%3Fb%3D2%26a%3D1%26a%3D3%26q%3Da%2Bb",
         200,
         {"/start?status=302&location=%2Ffinal%20x%3Fb%3D2%26a%3D1%26a%3D3%26q%3Da%2Bb",
          "/final%20x?b=2&a=1&a=3&q=a+b"}},
        {"/start?status=302&location=%2Fa%252Fb%2F%252e%252e%2Fdir%2F", 200,
         {"/start?status=302&location=%2Fa%252Fb%2F%252e%252e%2Fdir%2F", "/a%2Fb/%2e%2e/dir/"}},
    };
    size_t seen = 0;
    for (const auto& entry : cases)
    {
        HTTPConnector connector(URI(server.Url(entry.path)), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(entry.finalStatus, connector.GetResponseCode()) << entry.path;
        const auto requests = server.Requests();
        ASSERT_EQ(seen + entry.targets.size(), requests.size()) << entry.path;
        for (size_t i = 0; i < entry.targets.size(); ++i)
            EXPECT_EQ(entry.targets[i], requests[seen + i]["target"].asString()) << entry.path;
        seen = requests.size();
    }
}

// A port past 16 bits, with a sign or with other characters after its digits names no port,
// nor does text after an IPv6 literal's "]" that is no ":port": the address is refused before
// anything connects, given or redirected to, and never reaches the port its low bits or its
// first digits would name, or the scheme's; a socket refuses such a port too.
TEST_F(HTTPClientTest, AnAddressWhosePortIsNoPortIsRefused)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const int port = server.Port();
    const std::string authorities[] = {
        "127.0.0.1:" + std::to_string(port + 65536),
        "127.0.0.1:" + std::to_string(4294967296LL + port),
        "127.0.0.1:-" + std::to_string(65536 - port),
        "127.0.0.1:" + std::to_string(port) + "x",
        "[::1]" + std::to_string(port),
        "[::1]x",
    };
    for (const std::string& authority : authorities)
    {
        SCOPED_TRACE(authority);
        const std::string address = "http://" + authority + "/";
        HTTPConnector given(URI(address + "given"), nullptr);
        given.SetSocketFactory(m_factory);
        ExpectThrowWithText<KXIOException>([&] { given.GetResponseCode(); }, "Request address names no valid port");
        HTTPConnector redirected(URI(server.Url("/start?status=302&location=" + URI::UrlEncode(address + "redirected", false))),
                                 nullptr);
        redirected.SetSocketFactory(m_factory);
        ExpectThrowWithText<KXIOException>([&] { redirected.GetResponseCode(); },
                                           "Request address names no valid port");
    }
    for (const int wrapped : {port + 65536, port - 65536})
    {
        Network::Socket socket;
        EXPECT_THROW(socket.Connect("127.0.0.1", wrapped), Network::KXSocketException) << wrapped;
    }
    for (const Json::Value& request : server.Requests())
        EXPECT_EQ(0u, Head(request).find("GET /start?")) << Head(request);
}

// "host:" names the scheme's port, as RFC 3986 and every browser read it: through a proxy
// (the fixture plays both) the tunnel goes to port 80 and the request names the bare host.
TEST_F(HTTPClientTest, AnEmptyPortIsTheSchemesPort)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    Proxy tunnel;
    tunnel.ApplyProxySettings(L"PROXY 127.0.0.1:" + std::to_wstring(server.Port()), L"");
    HTTPConnector connector(URI("http://127.0.0.1:/f"), nullptr);
    connector.SetSocketFactory(m_factory);
    connector.SetProxy(tunnel);
    EXPECT_EQ(200, connector.GetResponseCode());
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("CONNECT", requests[0]["method"].asString());
    EXPECT_EQ("127.0.0.1:80", requests[0]["target"].asString());
    EXPECT_EQ("/f", requests[1]["target"].asString());
    EXPECT_NE(std::string::npos, Head(requests[1]).find("Host: 127.0.0.1\r\n")) << Head(requests[1]);
}

TEST_F(HTTPClientTest, LineBreaksNeverReachTheRequestHead)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    {
        HTTPConnector connector(URI(server.Url("/fields")), nullptr);
        for (const auto& field : std::vector<std::pair<std::string, std::string>>{
                 {"X-Note", "a\r\nX-Injected: 1"}, {"X-Note", "a\nb"}, {"X-Note", "a\rb"},
                 {"X-Injected: 1\r\nX-Note", "a"}})
            ExpectThrowWithText<KXIOException>([&] { connector.AddHeader(field.first, field.second); },
                                               field.first.find(':') == std::string::npos
                                                   ? "Header field value holds a line break"
                                                   : "Header field name holds a line break");
        EXPECT_FALSE(connector.SetRequestMethod("GET\r\nX-Injected: 1"));
        EXPECT_EQ("GET", connector.GetMethod());
    }
    // A Location that would add a field of its own reaches the server as one target: the line
    // break reads as a blank, which goes out percent-encoded; an address given with one too.
    const struct
    {
        std::string url;
        std::vector<std::string> targets;
    } cases[] = {
        {server.Url("/start?status=302&keepalive=30&location=/next%0AX-Injected:%201"),
         {"/start?status=302&keepalive=30&location=/next%0AX-Injected:%201", "/next%20X-Injected:%201"}},
        {server.Url("/given\r\nX-Injected: 1?keepalive=30"), {"/given%0D%0AX-Injected:%201?keepalive=30"}},
    };
    for (const auto& c : cases)
    {
        const size_t before = server.Requests().size();
        HTTPConnector connector(URI(c.url), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode());
        const auto requests = server.Requests();
        ASSERT_EQ(before + c.targets.size(), requests.size());
        for (size_t i = 0; i < c.targets.size(); ++i)
            EXPECT_EQ(c.targets[i], requests[before + i]["target"].asString());
    }
    // A host with one is refused before anything is sent.
    HTTPConnector badHost(URI("http://127.0.0.1\r\nX-Injected: 1/x"), nullptr);
    badHost.SetSocketFactory(m_factory);
    ExpectThrowWithText<KXIOException>([&] { badHost.GetResponseCode(); }, "Request host holds a line break");
    const auto requests = server.Requests();
    ASSERT_EQ(3u, requests.size());
    for (const Json::Value& request : requests)
        EXPECT_EQ(std::string::npos, Head(request).find("\nX-Injected")) << Head(request);
}

// A field name that is no token (RFC 9110 5.1: a blank in it or at its end, a colon, a
// character beyond ASCII, nothing at all) is refused where it is set, rather than taken and
// left out of the request without a word; the names the library's callers set (an upload's
// type, a plug-in call's, the bridge's token and commands) go out as they were set.
TEST_F(HTTPClientTest, HeaderNamesThatAreNoTokensAreRefusedWhereTheyAreSet)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    HTTPConnector connector(URI(server.Url("/fields")), nullptr);
    connector.SetSocketFactory(m_factory);
    for (const std::string name :
         {"X Token", "Authorization ", "", " X", "X:Y", "X\tY", "(X)", "caf\xC3\xA9"})
    {
        const std::string error = "Header field name \"" + name + "\" is no valid field name";
        ExpectThrowWithText<KXIOException>([&] { connector.AddHeader(name, "refused-value"); },
                                           error.c_str());
    }
    const std::pair<std::string, std::string> taken[] = {
        {"Content-Type", "application/json"},
        {"X-Korvex-Access-Token", "token-value"},
        {"X-Korvex-CEF-Command", "IPC_LISTEN"},
        {"Authorization", "Basic eDp5"},
        {"!#$%&'*+-.^_`|~09azAZ", "every-token-character"},
    };
    for (const auto& field : taken)
        connector.AddHeader(field.first, field.second);
    EXPECT_EQ(200, connector.GetResponseCode());
    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    const std::string head = CUtils::ToLowerCase(Head(requests[0]));
    for (const auto& field : taken)
        EXPECT_NE(head.find("\r\n" + CUtils::ToLowerCase(field.first + ": " + field.second) + "\r\n"),
                  std::string::npos)
            << head;
    EXPECT_EQ(head.find("refused-value"), std::string::npos) << head;
}

// Brackets hold an IPv6 address (RFC 3986 3.2.2): an address whose brackets hold anything
// else ("[127.0.0.1]", nothing, an IPvFuture literal), or that names no server at all, is
// refused before anything connects, given, through a proxy or asked of the socket factory,
// and a redirect to one is not followed. 127.0.0.1 and "[::1]" are fetched as ever.
TEST_F(HTTPClientTest, BracketsHoldingNoIPv6AddressReachNoServer)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const std::string port = std::to_string(server.Port());
    {
        HTTPConnector four(URI("http://127.0.0.1:" + port + "/four"), nullptr);
        four.SetSocketFactory(m_factory);
        EXPECT_EQ(200, four.GetResponseCode());
    }
    HttpFixture six("::1");
    if (six.Started())
    {
        HTTPConnector connector(URI("http://[::1]:" + std::to_string(six.Port()) + "/six"), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode());
        EXPECT_EQ(1u, six.Requests().size());
    }
    const auto noHost = [](const std::string& server)
    { return "The address's server \"" + server + "\" is no host: brackets hold an IPv6 address"; };
    const std::pair<std::string, std::string> refused[] = {
        {"http://[127.0.0.1]:" + port + "/given", noHost("[127.0.0.1]")},
        {"http://[127.0.0.1]/given", noHost("[127.0.0.1]")},
        {"http://[]:" + port + "/given", noHost("[]")},
        {"http://[]/given", noHost("[]")},
        {"http://[v1.7f000001]:" + port + "/given", noHost("[v1.7f000001]")},
        {"http://:" + port + "/given", "The address names no server"},
    };
    Proxy tunnel;
    tunnel.ApplyProxySettings(L"PROXY 127.0.0.1:" + CUtils::StringUTF8ToWstring(port), L"");
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.first);
        HTTPConnector given(URI(c.first), nullptr);
        given.SetSocketFactory(m_factory);
        ExpectThrowWithText<KXException>([&] { given.GetResponseCode(); }, c.second.c_str());
        HTTPConnector proxied(URI(c.first), nullptr);
        proxied.SetSocketFactory(m_factory);
        proxied.SetProxy(tunnel);
        ExpectThrowWithText<KXException>([&] { proxied.GetResponseCode(); }, c.second.c_str());
        ExpectThrowWithText<KXException>([&] { m_factory.GetSocket(c.first, nullptr, nullptr); },
                                         c.second.c_str());
        HTTPConnector redirected(
            URI(server.Url("/start?status=302&location=" + URI::UrlEncode(c.first, false))), nullptr);
        redirected.SetSocketFactory(m_factory);
        EXPECT_EQ(302, redirected.GetResponseCode());
    }
    for (const Json::Value& request : server.Requests())
    {
        EXPECT_NE("CONNECT", request["method"].asString());
        EXPECT_EQ(request["target"].asString().find("/given"), std::string::npos) << Head(request);
    }
}

// Each request asks for its address as written (RFC 3986 6.2.1): the query neither sorted
// nor rid of repeats, "+" and escapes as they stand, "." segments and a last "/" kept. Only
// what a request line cannot carry as it stands is percent-encoded.
TEST_F(HTTPClientTest, EachAddressIsAskedForAsWritten)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const std::pair<std::string, std::string> cases[] = {
        {"/q?b=2&a=1&a=3", "/q?b=2&a=1&a=3"},
        {"/q?x=a+b&y=%2B", "/q?x=a+b&y=%2B"},
        {"/q?&&a", "/q?&&a"},
        {"/a%2Fb", "/a%2Fb"},
        {"/a/%2e%2e/b/./c/../d", "/a/%2e%2e/b/./c/../d"},
        {"/dir/", "/dir/"},
        {"/dir/?", "/dir/?"},
        {"?x=1", "/?x=1"},
        {"/final x?q=a b", "/final%20x?q=a%20b"},
        {"/caf\xC3\xA9?\xC3\xA9=1", "/caf%C3%A9?%C3%A9=1"},
        {"/100%?p=%zz", "/100%25?p=%25zz"},
        {"/{x}|y", "/%7Bx%7D%7Cy"},
        {"/frag?x=1#part", "/frag?x=1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        HTTPConnector connector(URI(server.Url(c.first)), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode());
        EXPECT_EQ(c.second, server.Requests().back()["target"].asString());
    }
}

TEST_F(HTTPClientTest, RedirectBudget)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    for (const bool follow : {true, false})
    {
        const size_t before = server.Requests().size();
        HTTPConnector connector(URI(server.Url("/loop/0")), nullptr);
        connector.SetSocketFactory(m_factory);
        connector.SetFollowRedirects(follow);
        ExpectThrowWithText<KXIOException>([&] { connector.GetResponseCode(); }, "Too many redirects");
        EXPECT_EQ(follow ? 30u : 3u, server.Requests().size() - before);
    }
}

TEST_F(HTTPClientTest, RedirectToAnotherHostKeepsMethodAndDataButDropsCredentials)
{
    HttpFixture first;
    HttpFixture second;
    ASSERT_TRUE(first.Started() && second.Started());
    const std::string elsewhere = second.Url("/other");
    HTTPConnector connector(URI(first.Url("/start?status=302&location=" + URI::UrlEncode(elsewhere, false))),
                            nullptr);
    connector.SetSocketFactory(m_factory);
    ASSERT_TRUE(connector.SetRequestMethod("PUT"));
    connector.AddStringData("payload");
    connector.AddHeader("Authorization", "Basic dTpw");
    connector.AddHeader("Cookie", "session=secret");
    connector.AddHeader("X-Korvex-Access-Token", "token");
    connector.AddHeader("X-Other", "kept");
    EXPECT_EQ(200, connector.GetResponseCode());

    const auto there = second.Requests();
    ASSERT_EQ(1u, there.size());
    EXPECT_EQ("PUT", there[0]["method"].asString());
    EXPECT_EQ("/other", there[0]["target"].asString());
    EXPECT_EQ("payload", there[0]["body"].asString());
    const std::string head = Head(there[0]);
    EXPECT_NE(std::string::npos, head.find("X-Other: kept\r\n"));
    for (const char* dropped : {"Authorization", "session=secret", "X-Korvex-Access-Token"})
        EXPECT_EQ(std::string::npos, head.find(dropped)) << head;
    // The first server saw them.
    EXPECT_NE(std::string::npos, Head(first.Requests().at(0)).find("Authorization: Basic dTpw\r\n"));
}

TEST_F(HTTPClientTest, RedirectOnTheSameServerKeepsCredentials)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    HTTPConnector connector(URI(server.Url("/start?status=302&location=/next")), nullptr);
    connector.SetSocketFactory(m_factory);
    connector.AddHeader("Authorization", "Basic dTpw");
    EXPECT_EQ(200, connector.GetResponseCode());
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_NE(std::string::npos, Head(requests[1]).find("Authorization: Basic dTpw\r\n"));
}

// Cookies of a redirect are stored before it is followed, and go out with later requests.
TEST_F(HTTPClientTest, CookiesOfARedirectAreStoredAndSent)
{
    HttpFixture server("127.0.0.2");
    ASSERT_TRUE(server.Started());
    HTTPConnector connector(
        URI(server.Url("/start?status=302&location=/next&cookie1=a%3D1&cookie2=b%3D2%3B%20Path%3D%2F")),
        nullptr);
    connector.SetSocketFactory(m_factory);
    EXPECT_EQ(200, connector.GetResponseCode());
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(std::string::npos, Head(requests[0]).find("Cookie:"));
    EXPECT_NE(std::string::npos, Head(requests[1]).find("\r\nCookie: a=1; b=2\r\n")) << Head(requests[1]);

    // A value meant to break the SQL is just a value.
    HTTPConnector setter(URI(server.Url("/set?cookie1=x%3D1%27)%20OR%201%3D1%20--")), nullptr);
    setter.SetSocketFactory(m_factory);
    EXPECT_EQ(200, setter.GetResponseCode());
    HTTPConnector reader(URI(server.Url("/read")), nullptr);
    reader.SetSocketFactory(m_factory);
    EXPECT_EQ(200, reader.GetResponseCode());
    EXPECT_NE(std::string::npos,
              Head(server.Requests().back()).find("\r\nCookie: a=1; b=2; x=1') OR 1=1 --\r\n"))
        << Head(server.Requests().back());
}

// The user information of a Location names no server (RFC 3986 3.2.1): a redirect to
// "http://victim:x@evil/" goes to evil with evil's cookies, and what evil sets is evil's.
TEST_F(HTTPClientTest, CookiesGoByTheServerConnectedToNotByAnAddressText)
{
    HttpFixture victim("127.0.0.4");
    HttpFixture evil("127.0.0.5");
    ASSERT_TRUE(victim.Started() && evil.Started());
    const auto get = [&](const std::string& url)
    {
        HTTPConnector connector{URI(url), nullptr};
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode()) << url;
    };
    get(victim.Url("/login?cookie1=session%3Dsecret%3B%20HttpOnly"));
    const std::string evilAuthority = "127.0.0.5:" + std::to_string(evil.Port());
    for (const std::string& location : {"http://127.0.0.4:x@" + evilAuthority + "/land?cookie1=planted%3D1",
                                        "//127.0.0.4@" + evilAuthority + "/land?cookie1=planted%3D1",
                                        "HTTP://127.0.0.4:" + std::to_string(victim.Port()) + "@" + evilAuthority +
                                            "/land?cookie1=planted%3D1"})
    {
        SCOPED_TRACE(location);
        get(evil.Url("/start?status=302&location=" + URI::UrlEncode(location, false)));
        const std::string landed = Head(evil.Requests().back());
        EXPECT_EQ(0u, landed.find("GET /land?cookie1=planted%3D1 HTTP/1.1\r\nHost: " + evilAuthority + "\r\n"))
            << landed;
        EXPECT_EQ(std::string::npos, landed.find("secret")) << landed;
    }
    EXPECT_NE(std::string::npos, Head(evil.Requests().back()).find("\r\nCookie: planted=1\r\n"));
    get(victim.Url("/again"));
    EXPECT_NE(std::string::npos, Head(victim.Requests().back()).find("\r\nCookie: session=secret\r\n"))
        << Head(victim.Requests().back());
}

// A redirect's body is nobody's: a small one is read and dropped and its connection serves
// the next request; one of 500,000,000 bytes is never read (the connection closes instead),
// so following the redirect holds no more memory than any request.
TEST_F(HTTPClientTest, ARedirectsBodyIsDroppedNotKept)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const struct
    {
        const char* path;
        bool sameConnection;
    } cases[] = {
        {"/small?status=302&location=/next&keepalive=30&size=1000", true},
        {"/small?status=302&location=/next&keepalive=30&size=1000&chunked=1", true},
        {"/big?status=302&location=/next&keepalive=30&lazy=500000000", false},
        {"/big?status=302&location=/next&keepalive=30&lazy=500000000&chunked=1", false},
        {"/big?status=302&location=/next&keepalive=30&lazy=500000000&http10=1", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        const long grew = KorvexTest::MostHeldMemoryGrowthKiB(
            [&]
            {
                HTTPConnector connector(URI(server.Url(c.path)), nullptr);
                connector.SetSocketFactory(m_factory);
                EXPECT_EQ(200, connector.GetResponseCode());
                EXPECT_EQ("ok", connector.GetReceivedBody());
            });
        EXPECT_LT(grew, 64L * 1024) << "KiB held while the redirect was followed";
        const auto requests = server.Requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ("/next", requests.back()["target"].asString());
        EXPECT_EQ(c.sameConnection, requests[requests.size() - 2]["conn"] == requests.back()["conn"]);
    }
}

TEST_F(HTTPClientTest, KeepAliveReusesTheConnectionUntilCloseOrExpiry)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const auto get = [&](const std::string& path)
    {
        HTTPConnector connector(URI(server.Url(path)), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode()) << path;
        EXPECT_EQ("ok", connector.GetReceivedBody());
        return server.ConnectionCount();
    };
    EXPECT_EQ(1, get("/ka?keepalive=5"));
    EXPECT_EQ(1, get("/ka?keepalive=5"));
    EXPECT_EQ(1u, m_factory.GetPoolSize());
    // Served on the kept connection, which then closes.
    EXPECT_EQ(1, get("/ka?close=1&keepalive=5"));
    EXPECT_EQ(0u, m_factory.GetPoolSize());
    EXPECT_EQ(2, get("/ka?keepalive=5"));
    // HTTP/1.0 without a Connection field closes too.
    EXPECT_EQ(2, get("/ka?http10=1&keepalive=5"));
    // Kept long enough for a loaded machine to come back with the next request.
    EXPECT_EQ(3, get("/ka?keepalive=5"));
    // Without a keep-alive time the connection is not kept.
    EXPECT_EQ(3, get("/ka"));
    EXPECT_EQ(0u, m_factory.GetPoolSize());
    EXPECT_EQ(4, get("/ka?keepalive=1"));
    ClientTest::WaitOutKeepAlive(1);
    EXPECT_EQ(5, get("/ka?keepalive=1"));
}

TEST_F(HTTPClientTest, ResponseHeadTimeOut)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    HTTPConnector connector(URI(server.Url("/slow?hang=1")), nullptr);
    connector.SetSocketFactory(m_factory);
    // A lowered floor keeps the wait short; the floor itself is checked in ComposingRules.
    HTTPConnector::SetMinimumRequestTimeoutMs(300);
    connector.SetRequestTimeoutMs(1);
    HTTPConnector::SetMinimumRequestTimeoutMs(HTTPConnector::MinRequestTimeoutMs);
    EXPECT_EQ(300, connector.GetRequestTimeoutMs());
    try
    {
        connector.GetResponseCode();
        FAIL() << "no exception";
    }
    catch (const KXIOException& e)
    {
        EXPECT_EQ(-2, e.GetErrorCode());
        EXPECT_STREQ("Receiving headers timedout.", e.what());
    }
}

TEST_F(HTTPClientTest, UnknownProtocolWithoutPort)
{
    HTTPConnector connector(URI("ftp://h/x"), nullptr);
    connector.SetSocketFactory(m_factory);
    ExpectThrowWithText<KXException>([&] { connector.GetResponseCode(); },
                                     "Unknown protocol: 'ftp'. And no port specified");
    EXPECT_EQ(HTTPConnector::StateConnecting, connector.GetState());
    ExpectThrowWithText<KXIOException>([&] { connector.GetResponseCode(); }, "Connector failed to connect");
}

// Only HTTP is spoken: another scheme is refused even with a port where an HTTP server
// listens (it would otherwise get the request as http).
TEST_F(HTTPClientTest, OnlyHttpAndHttpsAreFetched)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const std::string port = std::to_string(server.Port());
    for (const std::string scheme : {"gopher", "ftp", "file", "ws"})
    {
        HTTPConnector connector(URI(scheme + "://127.0.0.1:" + port + "/x"), nullptr);
        connector.SetSocketFactory(m_factory);
        ExpectThrowWithText<KXException>([&] { connector.GetResponseCode(); },
                                         ("Unknown protocol: '" + scheme + "'").c_str());
    }
    EXPECT_TRUE(server.Requests().empty());
    // The scheme's case does not matter.
    HTTPConnector upper(URI("HTTP://127.0.0.1:" + port + "/upper"), nullptr);
    upper.SetSocketFactory(m_factory);
    EXPECT_EQ(200, upper.GetResponseCode());
}

TEST_F(HTTPClientTest, AnIPv6LiteralWithAPortIsFetched)
{
    HttpFixture server("::1");
    if (!server.Started())
        GTEST_SKIP() << "no IPv6 loopback";
    const std::string hostPort = "[::1]:" + std::to_string(server.Port());
    HTTPConnector connector(URI("http://" + hostPort + "/six?x=1"), nullptr);
    connector.SetSocketFactory(m_factory);
    EXPECT_EQ(200, connector.GetResponseCode());
    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0u, Head(requests[0]).find("GET /six?x=1 HTTP/1.1\r\nHost: " + hostPort + "\r\n")) << Head(requests[0]);
}

TEST_F(HTTPClientTest, StreamedRequestBody)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    HTTPConnector connector(URI(server.Url("/upload")), nullptr);
    connector.SetSocketFactory(m_factory);
    ASSERT_TRUE(connector.SetRequestMethod("POST"));
    connector.AddStringData("0123456789");
    OutputStream& body = connector.GetOutputStream();
    ExpectThrowWithText<KXIOException>([&] { connector.GetResponseCode(); },
                                       "Output stream is not yet fully written");
    body.WriteString("abc");
    body.Close();
    EXPECT_EQ(200, connector.GetResponseCode());
    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("0123456789abc", requests[0]["body"].asString());
    EXPECT_NE(std::string::npos, Head(requests[0]).find("Transfer-Encoding: chunked\r\n"));
    EXPECT_EQ(std::string::npos, Head(requests[0]).find("Content-Length"));
    EXPECT_TRUE(requests[0]["complete"].asBool());
}

TEST_F(HTTPClientTest, ChunkedResponseAndBodyStream)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    {
        HTTPConnector connector(URI(server.Url("/c?chunked=1&size=100000")), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(std::string(100000, 'x'), connector.GetReceivedBody());
    }
    HTTPConnector connector(URI(server.Url("/c?body=streamed")), nullptr);
    connector.SetSocketFactory(m_factory);
    InputStream& stream = connector.GetInputStream();
    char buffer[64];
    EXPECT_EQ(8, stream.Read(buffer, sizeof buffer));
    EXPECT_EQ("streamed", std::string(buffer, 8));
    stream.Close();
    ExpectThrowWithText<KXIOException>([&] { connector.GetInputStream(); }, "Body already read");
}

TEST_F(HTTPClientTest, MultipartBodyHasOneClosingDelimiter)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    // Sent twice (the redirect repeats the request): each copy ends with one delimiter.
    HTTPConnector connector(URI(server.Url("/form?status=302&location=/next")), nullptr);
    connector.SetSocketFactory(m_factory);
    // Parts read from a multipart message keep their fields, so the form goes out as multipart.
    MultipartBody form;
    form.ParseMultipart("--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n--b--", "b");
    ASSERT_TRUE(form.HasPart(L"name"));
    connector.AddMultipartData(form);
    EXPECT_EQ(200, connector.GetResponseCode());
    auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    const std::string head = Head(requests[0]);
    const size_t at = head.find("boundary=");
    ASSERT_NE(std::string::npos, at) << head;
    const std::string boundary = head.substr(at + 9, head.find("\r\n", at) - at - 9);
    for (const auto& request : requests)
    {
        EXPECT_EQ("POST", request["method"].asString());
        EXPECT_EQ(1u, Occurrences(request["body"].asString(), "--" + boundary + "--"));
        EXPECT_NE(std::string::npos, request["body"].asString().find("value"));
    }

    // A hand-made multipart body without its closing delimiter gets it.
    HTTPConnector manual(URI(server.Url("/form")), nullptr);
    manual.SetSocketFactory(m_factory);
    manual.SetRequestMethod("POST");
    manual.AddHeader("Content-Type", "multipart/form-data; boundary=XyZ");
    const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
    manual.AddStringData(part);
    EXPECT_EQ(200, manual.GetResponseCode());
    EXPECT_EQ(part + "--XyZ--\r\n", server.Requests().back()["body"].asString());
}

// ---- Answers as servers frame them --------------------------------------------------------

// The fixture's path that answers with exactly these bytes (closing afterwards when asked).
std::string RawAnswer(const std::string& bytes, bool close = false)
{
    return "/raw?raw=" + NetworkTest::Hex(bytes) + (close ? "&close=1" : "");
}

// Interim answers (1xx but 101) come before the final one and are read past: the head, the
// status and the body are the final answer's.
TEST_F(HTTPClientTest, InterimAnswersAreReadPastToTheFinalOne)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Final: yes\r\n\r\nbody";
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n"
                              "Link: </app.js>; rel=preload; as=script\r\n\r\n";
    const struct
    {
        const char* name;
        std::string interim;
    } cases[] = {
        {"none", ""},
        {"100", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"102", "HTTP/1.1 102 Processing\r\n\r\n"},
        {"103 with fields", hints},
        {"several in a row", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + hints + hints},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HTTPConnector connector(URI(server.Url(RawAnswer(c.interim + final))), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode());
        EXPECT_EQ("yes", connector.GetReceivedHeaderValue("X-Final"));
        EXPECT_EQ("", connector.GetReceivedHeaderValue("Link"));
        EXPECT_EQ("body", connector.GetReceivedBody());

        // The same after a streamed upload.
        HTTPConnector upload(URI(server.Url(RawAnswer(c.interim + final))), nullptr);
        upload.SetSocketFactory(m_factory);
        ASSERT_TRUE(upload.SetRequestMethod("PUT"));
        OutputStream& body = upload.GetOutputStream();
        body.WriteString("sent");
        body.Close();
        EXPECT_EQ(200, upload.GetResponseCode());
        EXPECT_EQ("body", upload.GetReceivedBody());
    }
    // An endless run of them ends the exchange.
    std::string endless;
    for (int i = 0; i <= HTTPConnector::MaxInterimAnswers; ++i)
        endless += "HTTP/1.1 102 Processing\r\n\r\n";
    {
        HTTPConnector connector(URI(server.Url(RawAnswer(endless + final))), nullptr);
        connector.SetSocketFactory(m_factory);
        ExpectThrowWithText<KXIOException>([&] { connector.GetResponseCode(); }, "Too many interim answers");
        EXPECT_TRUE(connector.IsTerminated());
    }
    EXPECT_EQ(0u, m_factory.GetPoolSize());
    // A client that waits for a long job of its own server takes as many as the job sends.
    for (int i = 0; i < 4 * HTTPConnector::MaxInterimAnswers; ++i)
        endless += "HTTP/1.1 102 Processing\r\nProgress: " + std::to_string(i) + "/\r\n\r\n";
    {
        HTTPConnector connector(URI(server.Url(RawAnswer(endless + final))), nullptr);
        connector.SetSocketFactory(m_factory);
        connector.SetMaxInterimAnswers(std::numeric_limits<int>::max());
        EXPECT_EQ(200, connector.GetResponseCode());
        EXPECT_EQ("body", connector.GetReceivedBody());
    }
}

// An address without a path asks for "/", as RFC 3986 and 9110 have it, and the fragment
// never goes to the server; the narrow and the wide text alike.
TEST_F(HTTPClientTest, RequestTargetsAreThoseOfTheAddress)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const std::string authority = "127.0.0.1:" + std::to_string(server.Port());
    const std::pair<std::string, std::string> cases[] = {
        {"http://" + authority, "/"},
        {"http://" + authority + "?x=1", "/?x=1"},
        {"http://" + authority + "#top", "/"},
        {"http://" + authority + "/f?a=b#frag", "/f?a=b"},
        {"http://" + authority + "/f#frag?x=1", "/f"},
    };
    for (const auto& c : cases)
    {
        for (const bool wide : {false, true})
        {
            SCOPED_TRACE(c.first + (wide ? " (wide)" : ""));
            HTTPConnector connector(wide ? URI(KorvexTest::W(c.first)) : URI(c.first), nullptr);
            connector.SetSocketFactory(m_factory);
            EXPECT_EQ(200, connector.GetResponseCode());
            const Json::Value last = server.Requests().back();
            EXPECT_EQ(c.second, last["target"].asString());
            EXPECT_NE(std::string::npos, Head(last).find("\r\nHost: " + authority + "\r\n")) << Head(last);
        }
    }
    if (!KorvexTest::HaveIPv6Loopback())
        return;
    HttpFixture six("::1");
    ASSERT_TRUE(six.Started());
    HTTPConnector connector(URI(KorvexTest::W("http://[::1]:" + std::to_string(six.Port()))), nullptr);
    connector.SetSocketFactory(m_factory);
    EXPECT_EQ(200, connector.GetResponseCode());
    EXPECT_EQ("/", six.Requests().at(0)["target"].asString());
}

// A body given up part-way is never ended as if it were whole: the server sees no last
// chunk, the connection closes under it.
TEST_F(HTTPClientTest, AnAbandonedUploadNeverLooksComplete)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    {
        HTTPConnector connector(URI(server.Url("/upload?keepalive=30")), nullptr);
        connector.SetSocketFactory(m_factory);
        ASSERT_TRUE(connector.SetRequestMethod("POST"));
        connector.GetOutputStream().WriteString("the first half");
    }
    ASSERT_TRUE(NetworkTest::WaitUntil([&] { return server.Requests().size() == 1; }));
    const Json::Value request = server.Requests()[0];
    EXPECT_FALSE(request["complete"].asBool());
    EXPECT_EQ("the first half", request["body"].asString());
    EXPECT_EQ(0u, m_factory.GetPoolSize());
}

// What is left of a body nobody read: a little that is there at once is read and the
// connection serves again; more, or a server that drips, and it closes instead. The
// connector never waits on it.
TEST_F(HTTPClientTest, AnUnreadBodyIsReadOnlyALittle)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const auto unread = [&](const std::string& path)
    {
        HTTPConnector connector(URI(server.Url(path)), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode()) << path;
    };
    unread("/small?keepalive=30&size=1000");
    unread("/small?keepalive=30&size=1000&chunked=1");
    EXPECT_EQ(1, server.ConnectionCount());
    unread("/large?keepalive=30&size=" + std::to_string(HTTPConnector::MaxDrainBytes * 16));
    unread("/next?keepalive=30");
    EXPECT_EQ(2, server.ConnectionCount());

    std::unique_ptr<HttpFixture> dripping(new HttpFixture);
    ASSERT_TRUE(dripping->Started());
    std::unique_ptr<HTTPConnector> connector(new HTTPConnector(URI(dripping->Url("/d?drip=1")), nullptr));
    connector->SetSocketFactory(m_factory);
    ASSERT_EQ(200, connector->GetResponseCode());
    auto gone = std::async(std::launch::async, [&] { connector.reset(); });
    if (gone.wait_for(StopBound) != std::future_status::ready)
    {
        ADD_FAILURE() << "the connector waited on the dripping body";
        dripping.reset(); // its connection closes, which ends the wait
    }
    gone.get();
    // Only the first server's connection stays.
    EXPECT_EQ(1u, m_factory.GetPoolSize());
}

// An answer with neither a length nor chunked coding (HTTP/1.0 servers, simple ones) ends
// where the server closes the connection, which is then never reused.
TEST_F(HTTPClientTest, AnAnswerWithoutLengthIsReadToTheClose)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nline one\r\nline two\r\n", "line one\r\nline two\r\n"},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=30\r\n\r\nabc", "abc"},
        {"HTTP/1.1 200 OK\r\n\r\n", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.second);
        HTTPConnector connector(URI(server.Url(RawAnswer(c.first, true))), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode());
        EXPECT_EQ(c.second, connector.GetReceivedBody());
        EXPECT_EQ(0u, m_factory.GetPoolSize());
    }
}

// A body that its framing does not tell truly fails, and its connection is not reused.
TEST_F(HTTPClientTest, FramingSlipsFailTheAnswer)
{
    HttpFixture server;
    ASSERT_TRUE(server.Started());
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nKeep-Alive: timeout=30\r\n\r\n";
    const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nKeep-Alive: timeout=30\r\n\r\n";
    const struct
    {
        const char* name;
        std::string answer;
        const char* message;
    } cases[] = {
        {"chunk longer than its size", chunked + "3\r\nabc5\r\nhello\r\n0\r\n\r\n",
         "Chunk data not followed by a line end"},
        {"chunk shorter than its size", chunked + "5\r\nabc\r\n0\r\n\r\n", "Chunk data not followed by a line end"},
        {"body longer than its length", sized + "abcEXTRA", "Response longer than its framing"},
        {"bytes after the last chunk", chunked + "3\r\nabc\r\n0\r\n\r\nEXTRA", "Response longer than its framing"},
    };
    int connections = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            HTTPConnector connector(URI(server.Url(RawAnswer(c.answer))), nullptr);
            connector.SetSocketFactory(m_factory);
            EXPECT_EQ(200, connector.GetResponseCode());
            ExpectThrowWithText<KXIOException>([&] { connector.GetReceivedBody(); }, c.message);
            EXPECT_TRUE(connector.IsTerminated());
        }
        EXPECT_EQ(0u, m_factory.GetPoolSize());
        EXPECT_EQ(++connections, server.ConnectionCount());
    }
    // The same answers, well framed, keep their connection.
    for (const std::string& answer : {chunked + "3\r\nabc\r\n0\r\n\r\n", sized + "abc"})
    {
        HTTPConnector connector(URI(server.Url(RawAnswer(answer))), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ("abc", connector.GetReceivedBody());
        EXPECT_EQ(1u, m_factory.GetPoolSize());
    }
}

// A Location is resolved against the address it answers as RFC 3986 says: one that names a
// server without a scheme ("//h:p/x") goes to that server with the same scheme, one
// without a path asks for "/", and a fragment stays with the client.
TEST_F(HTTPClientTest, RedirectLocationsResolveAsRfc3986Says)
{
    HttpFixture first;
    HttpFixture second;
    ASSERT_TRUE(first.Started() && second.Started());
    const std::string elsewhere = "127.0.0.1:" + std::to_string(second.Port());
    const struct
    {
        std::string location;
        bool onSecond;
        const char* target;
    } cases[] = {
        {"//" + elsewhere + "/final", true, "/final"},
        {"//" + elsewhere + "?q=1", true, "/?q=1"},
        {"http://" + elsewhere, true, "/"},
        {"http://" + elsewhere + "#frag", true, "/"},
        {"/next#frag", false, "/next"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.location);
        const size_t firstBefore = first.Requests().size();
        const size_t secondBefore = second.Requests().size();
        HTTPConnector connector(
            URI(first.Url("/start?status=302&location=" + URI::UrlEncode(c.location, false))), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode());
        const HttpFixture& followed = c.onSecond ? second : first;
        EXPECT_EQ(c.target, followed.Requests().back()["target"].asString());
        EXPECT_EQ(firstBefore + (c.onSecond ? 1 : 2), first.Requests().size());
        EXPECT_EQ(secondBefore + (c.onSecond ? 1 : 0), second.Requests().size());
    }
}

// ---- TLS -------------------------------------------------------------------------------------

class HTTPClientTLSTest : public HTTPClientTest
{
protected:
    void SetUp() override
    {
        HTTPClientTest::SetUp();
        if (IsSkipped())
            return;
        if (!KorvexTest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(ClientTest::Certificates().ok) << ClientTest::Certificates().log;
        ClientTest::TrustTestCA(true);
    }
    void TearDown() override
    {
        ClientTest::TrustTestCA(false);
        HTTPClientTest::TearDown();
    }
};

// A secured exchange never continues in clear text, however the schemes are spelt (they
// compare without case, RFC 3986 3.1): the credentials stay off the wire.
TEST_F(HTTPClientTLSTest, HttpsRequestAndNoRedirectToClearText)
{
    HttpFixture secure("127.0.0.1", ClientTest::Certificates().serverCert,
                       ClientTest::Certificates().serverKey);
    HttpFixture plain;
    ASSERT_TRUE(secure.Started() && plain.Started());
    {
        HTTPConnector connector(URI(secure.Url("/hello?body=secret", "localhost", true)), nullptr);
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode());
        EXPECT_EQ("secret", connector.GetReceivedBody());
    }
    const std::string securePort = std::to_string(secure.Port());
    const struct
    {
        std::string scheme;
        std::string location;
        int status;
    } cases[] = {
        {"https", plain.Url("/next"), 302},
        {"HTTPS", plain.Url("/next"), 302},
        {"Https", "HTTP://127.0.0.1:" + std::to_string(plain.Port()) + "/next", 302},
        {"HTTPS", "hTTp://localhost:" + std::to_string(plain.Port()) + "/next", 302},
        // On to https is followed, in upper case too; user information names no server, so
        // the TLS name is still the host connected to.
        {"https", "https://victim:x@localhost:" + securePort + "/final", 200},
        {"HTTPS", "HTTPS://localhost:" + securePort + "/final", 200},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scheme + " to " + c.location);
        HTTPConnector connector(URI(c.scheme + "://localhost:" + securePort + "/r?status=302&location=" +
                                    URI::UrlEncode(c.location, false)),
                                nullptr);
        connector.SetSocketFactory(m_factory);
        connector.AddHeader("Authorization", "Bearer token");
        EXPECT_EQ(c.status, connector.GetResponseCode());
    }
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_EQ("/final", secure.Requests().back()["target"].asString());
    EXPECT_NE(std::string::npos, Head(secure.Requests().back()).find("\r\nAuthorization: Bearer token\r\n"));
}

TEST_F(HTTPClientTLSTest, SecureCookiesGoOnlyOverHttps)
{
    HttpFixture secure("127.0.0.1", ClientTest::Certificates().serverCert,
                       ClientTest::Certificates().serverKey);
    HttpFixture plain;
    ASSERT_TRUE(secure.Started() && plain.Started());
    const auto get = [&](const std::string& url)
    {
        HTTPConnector connector{URI(url), nullptr};
        connector.SetSocketFactory(m_factory);
        EXPECT_EQ(200, connector.GetResponseCode()) << url;
    };
    get(secure.Url("/set?cookie1=s%3D1%3B%20Secure&cookie2=t%3D2", "localhost", true));
    get(secure.Url("/again", "localhost", true));
    EXPECT_NE(std::string::npos, Head(secure.Requests().back()).find("\r\nCookie: s=1; t=2\r\n"));
    get(plain.Url("/plain", "localhost"));
    EXPECT_NE(std::string::npos, Head(plain.Requests().back()).find("\r\nCookie: t=2\r\n"))
        << Head(plain.Requests().back());
}

// Over TLS a body that ends with the connection ends only at the server's close alert
// (close_notify, RFC 8446 6.1; RFC 9112 9.8): a connection cut without it, after 50,000
// bytes, is a failed transfer, and a download keeps no file of it. Over plain HTTP the
// close is the end.
TEST_F(HTTPClientTLSTest, ABodyEndedByTheCloseIsWholeOnlyAtTheCloseAlert)
{
    HttpFixture secure("127.0.0.1", ClientTest::Certificates().serverCert, ClientTest::Certificates().serverKey);
    HttpFixture plain;
    ASSERT_TRUE(secure.Started() && plain.Started());
    const std::string body(50000, 'x');
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                               "Content-Disposition: attachment; filename=\"cut.bin\"\r\n\r\n" + body;
    const struct
    {
        const char* name;
        std::string url;
        bool whole;
    } cases[] = {
        {"TLS with close_notify", secure.Url(RawAnswer(answer, true) + "&notify=1", "localhost", true), true},
        {"TLS cut without close_notify", secure.Url(RawAnswer(answer, true), "localhost", true), false},
        {"plain HTTP", plain.Url(RawAnswer(answer, true)), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            HTTPConnector connector(URI(c.url), nullptr);
            connector.SetSocketFactory(m_factory);
            EXPECT_EQ(200, connector.GetResponseCode());
            if (c.whole)
                EXPECT_EQ(body, connector.GetReceivedBody());
            else
                ExpectThrowWithText<KXIOException>([&] { connector.GetReceivedBody(); },
                                                   "Connection closed before response fully received");
        }
        KorvexTest::TempDir folder;
        try
        {
            HTTPConnector download(URI(c.url), nullptr);
            download.SetSocketFactory(m_factory);
            const std::wstring path =
                HTTPConnector::DownloadUrl(download, CUtils::StringUTF8ToWstring(folder.Path()), nullptr);
            EXPECT_TRUE(c.whole) << "a cut download was reported whole";
            EXPECT_EQ(body, KorvexTest::ReadFileBytes(CUtils::WstringToStringUTF8(path)));
        }
        catch (const KXException& e)
        {
            EXPECT_FALSE(c.whole) << e.what();
            EXPECT_STREQ("Connection closed before response fully received", e.what());
        }
        EXPECT_EQ(c.whole ? 1 : 0, std::distance(std::filesystem::directory_iterator(folder.Path()),
                                                 std::filesystem::directory_iterator()));
        EXPECT_EQ(0u, m_factory.GetPoolSize());
    }
}

// A body that ends with the connection ends only at the server's close: when we stop the
// exchange ourselves (Terminate, the bound of the whole exchange, a stopped group), over
// HTTP and over TLS, the download fails and keeps no file, however much of the body had
// come. The server sends 300,000 bytes and then holds the connection open.
TEST_F(HTTPClientTLSTest, ABodyEndedByTheCloseIsCutWhenWeStopTheExchange)
{
    HttpFixture secure("127.0.0.1", ClientTest::Certificates().serverCert, ClientTest::Certificates().serverKey);
    HttpFixture plain;
    ASSERT_TRUE(secure.Started() && plain.Started());
    const std::string stalled = RawAnswer("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                          "Content-Disposition: attachment; filename=\"plan.dat\"\r\n\r\n" +
                                          std::string(300000, 'x'));
    enum class Stop
    {
        Terminate,
        Deadline,
        Group
    };
    const struct
    {
        const char* name;
        std::string url;
        Stop stop;
    } cases[] = {
        {"HTTP, Terminate", plain.Url(stalled), Stop::Terminate},
        {"HTTP, the exchange's bound", plain.Url(stalled), Stop::Deadline},
        {"HTTP, a stopped group", plain.Url(stalled), Stop::Group},
        {"TLS, Terminate", secure.Url(stalled, "localhost", true), Stop::Terminate},
        {"TLS, the exchange's bound", secure.Url(stalled, "localhost", true), Stop::Deadline},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        KorvexTest::TempDir folder;
        HTTPConnector download(URI(c.url), nullptr);
        download.SetSocketFactory(m_factory);
        Network::ConnectorGroup group;
        Network::ConnectorGroup::Member member(group, download);
        Network::ExchangeDeadline deadline(download, c.stop == Stop::Deadline ? 1000 : 0);
        auto outcome = std::async(std::launch::async, [&]() -> std::string {
            try
            {
                HTTPConnector::DownloadUrl(download, CUtils::StringUTF8ToWstring(folder.Path()), nullptr);
                return "saved";
            }
            catch (const KXException& e)
            {
                return e.what();
            }
        });
        if (c.stop != Stop::Deadline)
        {
            // Stopped once part of the body is in its file.
            EXPECT_TRUE(NetworkTest::WaitUntil([&] { return std::filesystem::exists(folder.File("plan.dat")); }));
            if (c.stop == Stop::Terminate)
                download.Terminate();
            else
                group.Stop();
        }
        if (outcome.wait_for(StopBound) != std::future_status::ready)
        {
            ADD_FAILURE() << "the download went on";
            download.Terminate();
        }
        const std::string failure = outcome.get();
        if (c.stop == Stop::Deadline)
            EXPECT_NE(failure, "saved"); // (a loaded machine may end it before the head)
        else
            EXPECT_EQ(failure, "Connection closed before response fully received");
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
    }
    EXPECT_EQ(0u, m_factory.GetPoolSize());
}

// A server reached by its address gets no SNI (RFC 6066 3 allows host names only) and is
// checked against the IP address entries of its certificate (RFC 2818 3.1); one reached by
// its name gets the name.
TEST_F(HTTPClientTLSTest, AServerReachedByItsAddressIsCheckedByItsAddressEntries)
{
    const auto& certificates = ClientTest::Certificates();
    HttpFixture four("127.0.0.1", certificates.serverCert, certificates.serverKey);
    HttpFixture unnamed("127.0.0.2", certificates.serverCert, certificates.serverKey);
    HttpFixture six("::1", certificates.serverCert, certificates.serverKey);
    ASSERT_TRUE(four.Started() && unnamed.Started());
    const struct
    {
        const HttpFixture* server;
        std::string url;
        const char* sni; // null: none sent; empty: refused
    } cases[] = {
        {&four, four.Url("/ip", "127.0.0.1", true), nullptr},
        {&four, four.Url("/name", "localhost", true), "localhost"},
        {&four, four.Url("/upper", "LOCALHOST", true), "localhost"},
        {&six, "https://[::1]:" + std::to_string(six.Port()) + "/six", nullptr},
        // The certificate names 127.0.0.1 and ::1, not 127.0.0.2.
        {&unnamed, unnamed.Url("/other", "127.0.0.2", true), ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        if (!c.server->Started())
            continue; // no IPv6 loopback here
        HTTPConnector connector(URI(c.url), nullptr);
        connector.SetSocketFactory(m_factory);
        if (c.sni != nullptr && *c.sni == 0)
        {
            ExpectThrowWithText<KXException>([&] { connector.GetResponseCode(); }, "mbedtls handshake failed");
            EXPECT_TRUE(c.server->Requests().empty());
            continue;
        }
        ASSERT_EQ(200, connector.GetResponseCode());
        const Json::Value sni = c.server->Requests().back()["sni"];
        if (c.sni == nullptr)
            EXPECT_TRUE(sni.isNull()) << sni;
        else
            EXPECT_EQ(c.sni, sni.asString());
    }
}

TEST_F(HTTPClientTLSTest, FailedHandshakeLeavesThePoolUnchanged)
{
    HttpFixture plain;
    ASSERT_TRUE(plain.Started());
    {
        HTTPConnector kept(URI(plain.Url("/k?keepalive=30")), nullptr);
        kept.SetSocketFactory(m_factory);
        ASSERT_EQ(200, kept.GetResponseCode());
    }
    ASSERT_EQ(1u, m_factory.GetPoolSize());

    // The server's certificate is not trusted once the test CA is gone.
    ClientTest::TrustTestCA(false);
    KorvexTest::TempDir dir;
    NetworkTest::BackgroundProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                           ClientTest::Certificates().serverCert, "-key",
                                           ClientTest::Certificates().serverKey, "-naccept", "1"},
                                          dir.File("s_server.log"));
    ASSERT_TRUE(server.WaitForOutput("ACCEPT"));
    const std::string output = server.Output();
    const int port = std::atoi(output.c_str() + output.find(':', output.find("ACCEPT")) + 1);
    HTTPConnector connector(URI("https://127.0.0.1:" + std::to_string(port) + "/"), nullptr);
    connector.SetSocketFactory(m_factory);
    EXPECT_THROW(connector.GetResponseCode(), KXException);
    EXPECT_EQ(1u, m_factory.GetPoolSize());
    EXPECT_TRUE(connector.IsTerminated());
}

// ---- Connects that a peer stalls ------------------------------------------------------------

// Each step of a connect that a peer can stall for minutes: the SYN to a listener whose
// accept queue is full, a TLS handshake record whose bytes come one at a time, a CONNECT and
// a SOCKS5 greeting the proxy never answers.
class StalledConnects
{
public:
    struct Step
    {
        const char* name;
        std::string url;
        std::wstring proxy;
        std::function<bool()> underWay; // waits until the connect is stuck there
        std::function<void()> release;  // the peer lets it go
        std::string errorAtBound;       // what the step's own bound ends it with
    };

    StalledConnects()
        : m_tls(m_dir.Path(), "tls", KorvexTest::StallingPeer::EndlessTlsHandshake),
          m_connectProxy(m_dir.Path(), "connect"), m_socksProxy(m_dir.Path(), "socks")
    {
        const auto waitForClient = [](const KorvexTest::StallingPeer& peer)
        { return [&peer] { return peer.WaitForClient(); }; };
        const auto stop = [](KorvexTest::StallingPeer& peer) { return [&peer] { peer.Stop(); }; };
        steps = {
            {"syn_never_answered", m_unanswered.Url() + "a", L"", [this] { return m_unanswered.WaitForConnectAttempt(); },
             [this] { m_unanswered.Close(); },
             "Connect to 127.0.0.1:" + std::to_string(m_unanswered.Port()) + " timed out"},
            {"tls_handshake_never_ends", "https://127.0.0.1:" + std::to_string(m_tls.Port()) + "/a", L"",
             waitForClient(m_tls), stop(m_tls), "mbedtls handshake failed"},
            {"connect_never_answered", "http://target.invalid/a",
             L"PROXY 127.0.0.1:" + std::to_wstring(m_connectProxy.Port()), waitForClient(m_connectProxy),
             stop(m_connectProxy), "Receiving headers timedout."},
            {"socks5_greeting_never_answered", "http://target.invalid/a",
             L"SOCKS 127.0.0.1:" + std::to_wstring(m_socksProxy.Port()), waitForClient(m_socksProxy),
             stop(m_socksProxy), "Unexpected greetings response"},
        };
    }

    // Runs the step's exchange within the limits; `meanwhile` runs while it waits. The
    // outcome: the error text, or "answered" and the status.
    static std::string Outcome(const Step& step, SocketFactory& factory, const ConnectLimits& limits,
                               const std::function<void(HTTPConnector&)>& meanwhile)
    {
        Proxy proxy;
        proxy.ApplyProxySettings(step.proxy, L"");
        HTTPConnector connector(URI(step.url), nullptr);
        connector.SetSocketFactory(factory);
        connector.SetConnectLimits(limits);
        if (step.proxy.empty())
            connector.SetNoProxy();
        else
            connector.SetProxy(proxy);
        auto exchange = std::async(std::launch::async,
                                   [&connector]
                                   {
                                       try
                                       {
                                           return "answered " + std::to_string(connector.GetResponseCode());
                                       }
                                       catch (const KXException& e)
                                       {
                                           return std::string(e.what());
                                       }
                                   });
        meanwhile(connector);
        if (exchange.wait_for(StopBound) != std::future_status::ready)
        {
            ADD_FAILURE() << "the connect went on waiting";
            step.release();
        }
        return exchange.get();
    }

    std::vector<Step> steps;

private:
    KorvexTest::TempDir m_dir;
    KorvexTest::UnansweredLoopbackPort m_unanswered;
    KorvexTest::StallingPeer m_tls;
    KorvexTest::StallingPeer m_connectProxy;
    KorvexTest::StallingPeer m_socksProxy;
};

// Terminate from another thread ends each step at once, and nothing is left in the pool.
TEST_F(HTTPClientTest, TerminateEndsEveryStepOfTheConnect)
{
    // Only the stop ends these waits: no step has a bound of its own.
    ConnectLimits unbounded;
    unbounded.connectTimeoutMs = 0;
    unbounded.proxyAnswerTimeoutMs = 0;
    unbounded.handshakeTimeoutMs = 0;
    StalledConnects stalled;
    for (const auto& step : stalled.steps)
    {
        SCOPED_TRACE(step.name);
        EXPECT_EQ("Connector terminated", StalledConnects::Outcome(step, m_factory, unbounded,
                                                                    [&step](HTTPConnector& connector)
                                                                    {
                                                                        EXPECT_TRUE(step.underWay())
                                                                            << "the connect never got there";
                                                                        connector.Terminate();
                                                                    }));
        EXPECT_EQ(0u, m_factory.GetPoolSize());
    }
}

// Without a stop each step ends at its own bound, however the peer holds it.
TEST_F(HTTPClientTest, EveryStepOfTheConnectEndsAtItsBound)
{
    ConnectLimits shortLimits;
    shortLimits.connectTimeoutMs = 500;
    shortLimits.proxyAnswerTimeoutMs = 500;
    shortLimits.handshakeTimeoutMs = 500;
    StalledConnects stalled;
    for (const auto& step : stalled.steps)
    {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.errorAtBound, StalledConnects::Outcome(step, m_factory, shortLimits, [](HTTPConnector&) {}));
        EXPECT_EQ(0u, m_factory.GetPoolSize());
    }
}
} // namespace
