#include "Network/SocketFactory.h"
#include "CUtils.h"
#include "Network/ConnectionStop.h"
#include "Network/HTTPConnector.h"
#include "Network/NetworkExceptions.h"
#include "Network/Proxy.h"
#include "Network/Socket.h"

#include "HTTPClientTestSupport.h"
#include "LoggerTestAccess.h"
#include "NetworkTestSupport.h"
#include "Patience.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace
{
using ClientTest::HttpFixture;

// Seconds a released connection stays in the pool where a test counts on it staying: far
// longer than a slow start of a second fixture server on a loaded machine.
constexpr int KeptLong = 600;

class SocketFactoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!KorvexTest::HaveProgram("python3"))
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(m_server.Started());
        m_url = m_server.Url("/a");
    }

    // Through the proxy list, "reached <port>" of the socket obtained, or the error; a
    // connect still going after 30 s is stopped and fails the test. With a condition, the
    // connect is stopped once it holds.
    std::string Obtain(const std::wstring& list, const std::string& url, const ConnectLimits& limits,
                       const std::function<bool()>& stopOnce = nullptr)
    {
        Proxy proxy;
        proxy.ApplyProxySettings(list, L"");
        Network::ConnectionStop stop;
        auto attempt = std::async(std::launch::async,
                                  [&]
                                  {
                                      try
                                      {
                                          Network::Socket* socket =
                                              m_factory.GetSocket(url, &proxy, nullptr, stop, limits);
                                          const int port = socket->GetRemoteAddress().GetPort();
                                          stop.Forget(socket);
                                          m_factory.ReleaseSocket(socket, 0);
                                          return "reached " + std::to_string(port);
                                      }
                                      catch (const KXException& e)
                                      {
                                          return std::string(e.what());
                                      }
                                  });
        if (stopOnce)
        {
            EXPECT_TRUE(NetworkTest::WaitUntil(stopOnce));
            stop.Stop();
        }
        if (attempt.wait_for(KorvexTest::Patient(std::chrono::seconds(30))) != std::future_status::ready)
        {
            ADD_FAILURE() << "the connect went on";
            stop.Stop();
        }
        return attempt.get();
    }

    HttpFixture m_server;
    std::string m_url;
    DefaultSocketFactory m_factory;
};

// Limits under which no wait ends but at its peer's answer (or a stop).
ConnectLimits Unbounded()
{
    ConnectLimits unbounded;
    unbounded.connectTimeoutMs = 0;
    unbounded.proxyAnswerTimeoutMs = 0;
    unbounded.handshakeTimeoutMs = 0;
    return unbounded;
}

TEST_F(SocketFactoryTest, ReleasedConnectionIsHandedOutAgain)
{
    Network::Socket* first = m_factory.GetSocket(m_url, nullptr, nullptr);
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(first->IsConnected());
    EXPECT_EQ(0, m_factory.GetUseCount(first));
    m_factory.ReleaseSocket(first, KeptLong);
    // Any path of the same server shares the connection.
    Network::Socket* again = m_factory.GetSocket(m_server.Url("/other?x=1"), nullptr, nullptr);
    EXPECT_EQ(first, again);
    EXPECT_EQ(1, m_factory.GetUseCount(again));
    m_factory.ReleaseSocket(again, 0);
    EXPECT_EQ(0u, m_factory.GetPoolSize());
}

TEST_F(SocketFactoryTest, BusyConnectionsAreNotShared)
{
    Network::Socket* first = m_factory.GetSocket(m_url, nullptr, nullptr);
    Network::Socket* second = m_factory.GetSocket(m_url, nullptr, nullptr);
    EXPECT_NE(first, second);
    m_factory.ReleaseSocket(first, KeptLong);
    m_factory.ReleaseSocket(second, KeptLong);
    EXPECT_EQ(2u, m_factory.GetPoolSize());
    EXPECT_EQ(first, m_factory.GetSocket(m_url, nullptr, nullptr));
    // Another port is another target.
    HttpFixture other;
    ASSERT_TRUE(other.Started());
    Network::Socket* elsewhere = m_factory.GetSocket(other.Url("/a"), nullptr, nullptr);
    EXPECT_NE(second, elsewhere);
    EXPECT_EQ(3u, m_factory.GetPoolSize());
    m_factory.ReleaseSocket(elsewhere, 0);
    m_factory.ReleaseSocket(first, 0);
    m_factory.ReleaseSocket(second, 0);
    EXPECT_EQ(0u, m_factory.GetPoolSize());
}

TEST_F(SocketFactoryTest, ClosedOrExpiredConnectionsAreDropped)
{
    Network::Socket* closed = m_factory.GetSocket(m_url, nullptr, nullptr);
    closed->Close();
    m_factory.ReleaseSocket(closed, 10);
    EXPECT_EQ(0u, m_factory.GetPoolSize());

    Network::Socket* shortLived = m_factory.GetSocket(m_url, nullptr, nullptr);
    m_factory.ReleaseSocket(shortLived, 1);
    EXPECT_EQ(1u, m_factory.GetPoolSize());
    ClientTest::WaitOutKeepAlive(1);
    Network::Socket* fresh = m_factory.GetSocket(m_url, nullptr, nullptr);
    EXPECT_EQ(0, m_factory.GetUseCount(fresh));
    EXPECT_EQ(1u, m_factory.GetPoolSize());
    m_factory.ReleaseSocket(fresh, 0);

    // A socket the pool never held is simply deleted.
    m_factory.ReleaseSocket(new Network::Socket, 10);
    EXPECT_EQ(0u, m_factory.GetPoolSize());
}

TEST_F(SocketFactoryTest, PortArgumentAndPortsFromTheScheme)
{
    // The explicit port replaces the URL's.
    Network::Socket* socket = m_factory.GetSocket("http://127.0.0.1:1/a", m_server.Port(), nullptr, nullptr);
    EXPECT_TRUE(socket->IsConnected());
    EXPECT_EQ(m_server.Port(), socket->GetRemoteAddress().GetPort());
    m_factory.ReleaseSocket(socket, 0);

    const struct
    {
        const char* url;
        const char* message;
    } failures[] = {
        {"ftp://h/x", "Unknown protocol: 'ftp'. And no port specified"},
        {"gopher://127.0.0.1/x", "Unknown protocol: 'gopher'. And no port specified"},
    };
    for (const auto& entry : failures)
    {
        try
        {
            m_factory.GetSocket(entry.url, nullptr, nullptr);
            ADD_FAILURE() << "no exception for " << entry.url;
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(entry.message, e.what());
        }
    }
    EXPECT_EQ(0u, m_factory.GetPoolSize());
}

TEST_F(SocketFactoryTest, UnreachableServerFailsWithoutPoolEntry)
{
    // A port that just had a listener and now has none.
    int port = 0;
    {
        HttpFixture gone;
        ASSERT_TRUE(gone.Started());
        port = gone.Port();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THROW(m_factory.GetSocket("http://127.0.0.1:" + std::to_string(port) + "/", nullptr, nullptr),
                 Network::KXSocketException);
    EXPECT_EQ(0u, m_factory.GetPoolSize());
}

// The choices of the proxy configuration are walked in order.
TEST_F(SocketFactoryTest, ProxyChoices)
{
    int deadPort = 0;
    {
        HttpFixture gone;
        ASSERT_TRUE(gone.Started());
        deadPort = gone.Port();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::wstring dead = L"PROXY 127.0.0.1:" + std::to_wstring(deadPort);

    // A proxy that cannot be reached is passed over for the next choice.
    Proxy fallBack;
    fallBack.ApplyProxySettings(dead + L"; DIRECT", L"");
    Network::Socket* direct = m_factory.GetSocket(m_url, &fallBack, nullptr);
    EXPECT_EQ(m_server.Port(), direct->GetRemoteAddress().GetPort());
    m_factory.ReleaseSocket(direct, 0);

    // As the last choice its failure reaches the caller.
    Proxy only;
    only.ApplyProxySettings(dead, L"");
    EXPECT_THROW(m_factory.GetSocket(m_url, &only, nullptr), Network::KXSocketException);
    EXPECT_EQ(0u, m_factory.GetPoolSize());

    // Through an HTTP proxy: a CONNECT tunnel to the target (the fixture plays both).
    Proxy tunnel;
    tunnel.ApplyProxySettings(L"PROXY 127.0.0.1:" + std::to_wstring(m_server.Port()), L"");
    {
        HTTPConnector connector(URI("http://target.invalid:1234/through"), nullptr);
        connector.SetSocketFactory(m_factory);
        connector.SetProxy(tunnel);
        EXPECT_EQ(200, connector.GetResponseCode());
    }
    const auto requests = m_server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("CONNECT", requests[0]["method"].asString());
    EXPECT_EQ("target.invalid:1234", requests[0]["target"].asString());
    EXPECT_EQ("/through", requests[1]["target"].asString());
    EXPECT_NE(std::string::npos, requests[1]["head"].asString().find("Host: target.invalid:1234\r\n"));

    // SetNoProxy goes direct whatever the factory's own configuration says.
    m_factory.GetProxy().ApplyProxySettings(dead, L"");
    HTTPConnector connector(URI(m_server.Url("/direct")), nullptr);
    connector.SetSocketFactory(m_factory);
    connector.SetNoProxy();
    EXPECT_EQ(200, connector.GetResponseCode());
}

// A long list of proxy choices (a PAC script may name thousands) holds a request no longer
// than a short one: the choices are tried within one bound together, twice the connect
// time-out, each within its share of what is left, so that DIRECT behind proxies that hang
// still has its turn; and only so many of them, the last among them: the rest are skipped,
// and the log (and the error, when no choice leads there) says so.
TEST_F(SocketFactoryTest, ALongListOfProxyChoicesIsTriedWithinItsBounds)
{
    // Each choice is tried in its turn here, whatever failed before.
    m_factory.SetProxyRetryDelaySeconds(0);
    // A proxy that takes each connection and never answers: every choice of it lasts its
    // whole share. And a port where nothing listens: those choices fail at once.
    KorvexTest::TempDir dir;
    NetworkTest::BackgroundProcess silent(
        {"python3", KorvexTest::DataFile("server/silent_server.py"), dir.File("port"), dir.File("log")},
        dir.File("out"));
    const std::string silentPort = NetworkTest::WaitForFile(dir.File("port"));
    const std::string closedUrl = KorvexTest::ClosedLoopbackUrl();
    const std::string closedPort = closedUrl.substr(closedUrl.rfind(':') + 1, closedUrl.size() - closedUrl.rfind(':') - 2);
    const auto choices = [](const std::string& port, int count) {
        std::wstring list;
        for (int i = 0; i < count; ++i)
            list += L"PROXY 127.0.0.1:" + CUtils::StringUTF8ToWstring(port) + L"; ";
        return list + L"DIRECT";
    };
    const auto opened = [&dir] {
        const std::string log = KorvexTest::ReadFileBytes(dir.File("log"));
        size_t count = 0;
        for (size_t at = log.find("open "); at != std::string::npos; at = log.find("open ", at + 1))
            ++count;
        return count;
    };
    ConnectLimits quick;
    quick.connectTimeoutMs = 1000;
    quick.proxyAnswerTimeoutMs = 1000;
    quick.maxProxyChoices = 100;
    const struct
    {
        const char* name;
        std::wstring list;
        ConnectLimits limits;
        bool reaches;
        const char* logged;
    } cases[] = {
        {"5 silent proxies, then DIRECT", choices(silentPort, 5), quick, true, nullptr},
        // The first nine are tried, and DIRECT, the last.
        {"15 refusing proxies, then DIRECT", choices(closedPort, 15), ConnectLimits(), true,
         "6 more skipped, past the number tried"},
        {"15 refusing proxies", choices(closedPort, 15).substr(0, choices(closedPort, 15).rfind(L';')),
         ConnectLimits(), false, "5 more skipped, past the number tried"},
        {"5 refusing proxies, then DIRECT", choices(closedPort, 5), ConnectLimits(), true, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Proxy proxy;
        proxy.ApplyProxySettings(c.list, L"");
        LoggerTestAccess::CaptureConsole();
        Network::ConnectionStop stop;
        try
        {
            Network::Socket* socket = m_factory.GetSocket(m_url, &proxy, nullptr, stop, c.limits);
            EXPECT_EQ(m_server.Port(), socket->GetRemoteAddress().GetPort());
            stop.Forget(socket);
            m_factory.ReleaseSocket(socket, 0);
            EXPECT_TRUE(c.reaches);
        }
        catch (const KXException& e)
        {
            EXPECT_FALSE(c.reaches) << e.what();
            if (c.logged != nullptr)
            {
                EXPECT_NE(std::string(e.what()).find(c.logged), std::string::npos) << e.what();
            }
        }
        const std::string console = LoggerTestAccess::Console();
        if (c.logged != nullptr)
            EXPECT_NE(console.find(c.logged), std::string::npos) << console;
        else
            EXPECT_EQ(console.find("skipped"), std::string::npos) << console;
    }
    LoggerTestAccess::Drop();
    // Every silent choice had its turn before DIRECT's.
    ASSERT_TRUE(NetworkTest::WaitUntil([&] { return opened() == 5; })) << opened();
}

// "PROXY a; PROXY b; DIRECT" whose proxies drop every SYN: each proxy takes no more than its
// share of the bound, so DIRECT still has its turn; a proxy whose connect failed is then
// passed over for a while, as browsers do, so later requests go DIRECT at once (even one
// whose connects have no bound of their own, which a proxy tried first would hold for
// minutes); and when nothing leads to the server, the error names every choice tried.
TEST_F(SocketFactoryTest, ProxiesThatDropTheirSynsLeaveDirectItsTurn)
{
    KorvexTest::UnansweredLoopbackPort first;
    KorvexTest::UnansweredLoopbackPort second;
    const std::string a = "127.0.0.1:" + std::to_string(first.Port());
    const std::string b = "127.0.0.1:" + std::to_string(second.Port());
    const std::wstring list = L"PROXY " + CUtils::StringUTF8ToWstring(a) + L"; PROXY " +
                              CUtils::StringUTF8ToWstring(b) + L"; DIRECT";
    const std::string closedUrl = KorvexTest::ClosedLoopbackUrl();
    const std::string closed = closedUrl.substr(7, closedUrl.size() - 8);
    const auto obtain = [&](const std::string& url, const ConnectLimits& limits)
    { return Obtain(list, url, limits); };
    ConnectLimits quick;
    quick.connectTimeoutMs = 1000;
    const ConnectLimits unbounded = Unbounded();
    const std::string reached = "reached " + std::to_string(m_server.Port());

    // Remembering no failure, every choice is tried in its turn.
    m_factory.SetProxyRetryDelaySeconds(0);
    EXPECT_EQ(obtain(closedUrl, quick), "No proxy choice reached " + closed + "; tried PROXY " + a +
                                            " (Connect to " + a + " timed out), PROXY " + b +
                                            " (Connect to " + b + " timed out), DIRECT (Connect to " +
                                            closed + " failed)");
    EXPECT_EQ(obtain(m_url, quick), reached);

    m_factory.SetProxyRetryDelaySeconds(DefaultSocketFactory::DefaultProxyRetryDelaySeconds);
    EXPECT_EQ(obtain(m_url, quick), reached);
    LoggerTestAccess::CaptureConsole();
    EXPECT_EQ(obtain(m_url, unbounded), reached);
    const std::string console = LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    EXPECT_NE(console.find("Proxy choice PROXY " + a + " goes last"), std::string::npos) << console;
    EXPECT_NE(console.find("Proxy choice PROXY " + b + " goes last"), std::string::npos) << console;
}

// "PROXY p; DIRECT" where DIRECT is dropped (a firewall) and p waits on a server that is down:
// the request to that server finds p silent and DIRECT dropped; the next request to a good
// server still goes through p first, at once, without waiting out DIRECT's share (here without
// any bound, which DIRECT would hold for good), and only the dead server's way through p goes
// last.
TEST_F(SocketFactoryTest, SilenceTowardsADeadServerCountsAgainstThatServerOnly)
{
    KorvexTest::TempDir dir;
    KorvexTest::UnansweredLoopbackPort dead;
    KorvexTest::UnansweredLoopbackPort good; // DIRECT to it is dropped
    const std::string deadTarget = "127.0.0.1:" + std::to_string(dead.Port());
    const std::string goodTarget = "127.0.0.1:" + std::to_string(good.Port());
    NetworkTest::BackgroundProcess proxyProcess({"python3", KorvexTest::DataFile("proxy/waiting_connect_proxy.py"),
                                                 dir.File("proxy.port"), dir.File("proxy.log"), deadTarget},
                                                dir.File("proxy.out"));
    const std::string proxyPort = NetworkTest::WaitForFile(dir.File("proxy.port"));
    ASSERT_FALSE(proxyPort.empty());
    const std::string choice = "PROXY 127.0.0.1:" + proxyPort;
    const std::wstring list = CUtils::StringUTF8ToWstring(choice) + L"; DIRECT";
    ConnectLimits shares;
    shares.connectTimeoutMs = 1000;
    shares.proxyAnswerTimeoutMs = 1000;

    const std::string failed = Obtain(list, dead.Url(), shares);
    EXPECT_EQ(failed.find("No proxy choice reached " + deadTarget), 0u) << failed;
    LoggerTestAccess::CaptureConsole();
    EXPECT_EQ(Obtain(list, good.Url(), Unbounded()), "reached " + proxyPort);
    std::string console = LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    EXPECT_EQ(console.find("goes last"), std::string::npos) << console;

    LoggerTestAccess::CaptureConsole();
    EXPECT_EQ(Obtain(list, dead.Url(), shares).find("No proxy choice reached " + deadTarget), 0u);
    console = LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    EXPECT_NE(console.find("Proxy choice " + choice + " goes last: it did not answer its tunnel request to " +
                           deadTarget + " lately"),
              std::string::npos)
        << console;
    const std::string log = KorvexTest::ReadFileBytes(dir.File("proxy.log"));
    EXPECT_NE(log.find("CONNECT " + goodTarget + " HTTP/1.1"), std::string::npos) << log;
}

// A proxy that takes the connection and then says nothing within its share (to CONNECT, to a
// SOCKS5 greeting) is passed over for that server as one whose connect fails: later requests
// to it go DIRECT at once, even one whose waits have no bound of their own, which the proxy
// would hold for good. A request to another server asks it again in its turn (its silence may
// have been the first server's). A proxy that answers keeps its place, whatever it answers:
// an error status, 407, a SOCKS5 method it cannot use, or a tunnel.
TEST_F(SocketFactoryTest, AProxyThatSaysNothingGoesLastOneThatAnswersKeepsItsPlace)
{
    KorvexTest::TempDir dir;
    std::vector<std::unique_ptr<NetworkTest::BackgroundProcess>> peers;
    // A python3 peer of the test data, started with its port file and log; its port.
    const auto start =
        [&](const std::string& tag, const std::string& script, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"python3", KorvexTest::DataFile(script), dir.File(tag + ".port"),
                                             dir.File(tag + ".log")});
        peers.emplace_back(new NetworkTest::BackgroundProcess(arguments, dir.File(tag + ".out")));
        return NetworkTest::WaitForFile(dir.File(tag + ".port"));
    };
    KorvexTest::WriteFileBytes(dir.File("407"), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    KorvexTest::WriteFileBytes(dir.File("502"), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    const std::string silentHttp = start("silent-http", "server/silent_server.py", {});
    const std::string silentSocks = start("silent-socks", "server/silent_server.py", {});
    const std::string refusing =
        start("refusing", "proxy/fake_connect_proxy.py", {dir.File("407"), dir.File("407")});
    const std::string failing =
        start("failing", "proxy/fake_connect_proxy.py", {dir.File("502"), dir.File("502")});
    HttpFixture tunnel;
    ASSERT_TRUE(tunnel.Started());
    // A SOCKS5 proxy that wants a password the factory does not have: it answers the
    // greeting with no method it can use.
    const bool haveMicrosocks = KorvexTest::HaveProgram("microsocks");
    const int socksPort = NetworkTest::FreePort();
    if (haveMicrosocks)
    {
        peers.emplace_back(new NetworkTest::BackgroundProcess(
            {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort), "-u", "user", "-P", "pass"},
            dir.File("socks.out")));
        ASSERT_TRUE(NetworkTest::WaitForPort(socksPort));
    }
    HttpFixture other;
    ASSERT_TRUE(other.Started());

    ConnectLimits silentShare;
    silentShare.connectTimeoutMs = 1000;
    silentShare.proxyAnswerTimeoutMs = 1000;
    ConnectLimits ample;
    ample.connectTimeoutMs = 30000;
    const std::string direct = "reached " + std::to_string(m_server.Port());
    const struct
    {
        std::string choice;
        bool goesLast;
        std::string reached; // through the proxy's tunnel, or DIRECT behind it
    } cases[] = {
        {"PROXY 127.0.0.1:" + silentHttp, true, direct},
        {"SOCKS 127.0.0.1:" + silentSocks, true, direct},
        {"PROXY 127.0.0.1:" + refusing, false, direct},
        {"PROXY 127.0.0.1:" + failing, false, direct},
        {"PROXY 127.0.0.1:" + std::to_string(tunnel.Port()), false,
         "reached " + std::to_string(tunnel.Port())},
        {haveMicrosocks ? "SOCKS 127.0.0.1:" + std::to_string(socksPort) : std::string(), false, direct},
    };
    for (const auto& c : cases)
    {
        if (c.choice.empty())
            continue;
        SCOPED_TRACE(c.choice);
        const std::wstring list = CUtils::StringUTF8ToWstring(c.choice) + L"; DIRECT";
        EXPECT_EQ(Obtain(list, m_url, c.goesLast ? silentShare : ample), c.reached);
        LoggerTestAccess::CaptureConsole();
        EXPECT_EQ(Obtain(list, m_url, c.goesLast ? Unbounded() : ample), c.reached);
        if (c.goesLast)
        {
            EXPECT_EQ(Obtain(list, other.Url("/"), silentShare), "reached " + std::to_string(other.Port()));
        }
        const std::string console = LoggerTestAccess::Console();
        LoggerTestAccess::Drop();
        EXPECT_EQ(console.find("Proxy choice " + c.choice +
                               " goes last: it did not answer its tunnel request to 127.0.0.1:" +
                               std::to_string(m_server.Port()) + " lately") != std::string::npos,
                  c.goesLast)
            << console;
        EXPECT_EQ(console.find("goes last") != std::string::npos, c.goesLast) << console;
        EXPECT_EQ(console.find(":" + std::to_string(other.Port()) + " lately"), std::string::npos) << console;
    }
    // A silent proxy whose wait the caller's stop ended told nothing of itself: it keeps its
    // place, and the next request waits its share on it again before going DIRECT.
    const std::string stopped = start("stopped", "server/silent_server.py", {});
    const auto opened = [&](const char* line)
    { return KorvexTest::ReadFileBytes(dir.File("stopped.log")).find(line) != std::string::npos; };
    const std::wstring stoppedList = L"PROXY 127.0.0.1:" + CUtils::StringUTF8ToWstring(stopped) + L"; DIRECT";
    EXPECT_EQ(Obtain(stoppedList, m_url, Unbounded(), [&] { return opened("open 1"); }),
              "Connection stopped");
    LoggerTestAccess::CaptureConsole();
    EXPECT_EQ(Obtain(stoppedList, m_url, silentShare), direct);
    const std::string console = LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    EXPECT_EQ(console.find("goes last"), std::string::npos) << console;
    EXPECT_TRUE(NetworkTest::WaitUntil([&] { return opened("open 2"); }));

    // The proxies that answered were asked again, each request in its turn.
    const auto connects = [](const std::string& log)
    {
        size_t count = 0;
        for (size_t at = log.find("CONNECT "); at != std::string::npos; at = log.find("CONNECT ", at + 1))
            ++count;
        return count;
    };
    for (const char* tag : {"refusing", "failing"})
        EXPECT_EQ(2u, connects(KorvexTest::ReadFileBytes(dir.File(std::string(tag) + ".log")))) << tag;
    const auto tunnelled = tunnel.Requests();
    ASSERT_EQ(2u, tunnelled.size());
    EXPECT_EQ("CONNECT", tunnelled[1]["method"].asString());
}

TEST_F(SocketFactoryTest, ThreadsGetTheirOwnConnections)
{
    constexpr int Threads = 8;
    std::vector<Network::Socket*> sockets(Threads, nullptr);
    std::vector<std::thread> workers;
    for (int i = 0; i < Threads; ++i)
        workers.emplace_back([&, i] { sockets[i] = m_factory.GetSocket(m_url, nullptr, nullptr); });
    for (std::thread& worker : workers)
        worker.join();
    std::sort(sockets.begin(), sockets.end());
    EXPECT_EQ(sockets.end(), std::unique(sockets.begin(), sockets.end()));
    EXPECT_EQ(static_cast<size_t>(Threads), m_factory.GetPoolSize());
    for (Network::Socket* socket : sockets)
        m_factory.ReleaseSocket(socket, 0);
    EXPECT_EQ(0u, m_factory.GetPoolSize());
}

// A python3 server that announces a long keep-alive time but closes each connection
// right after its first answer, as servers do whose idle limit is shorter than they say
// (or that restart). It prints "closed N" for each connection it closed.
const char* const EarlyCloserScript = R"PY(
import os, socket, sys
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(8)
open(sys.argv[1] + ".tmp", "w").write(str(srv.getsockname()[1])); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
count = 0
while True:
    c, _ = srv.accept()
    count += 1
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    c.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=30\r\n"
              b"Content-Length: 3\r\n\r\nok%d" % count)
    c.close()
    print("closed %d" % count, flush=True)
)PY";

TEST(SocketFactoryIdleTest, ConnectionClosedByTheServerWhileIdleIsNotHandedOut)
{
    if (!KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    KorvexTest::TempDir dir;
    NetworkTest::BackgroundProcess server({"python3", "-c", EarlyCloserScript, dir.File("port")},
                                          dir.File("server.out"));
    const std::string url = "http://127.0.0.1:" + NetworkTest::WaitForFile(dir.File("port")) + "/a";
    DefaultSocketFactory factory;
    for (const char* expected : {"ok1", "ok2"})
    {
        HTTPConnector connector{URI(url), nullptr};
        connector.SetSocketFactory(factory);
        ASSERT_EQ(200, connector.GetResponseCode());
        EXPECT_EQ(expected, connector.GetReceivedBody());
        // The connection went back to the pool with the announced keep-alive time...
        ASSERT_TRUE(server.WaitForOutput(std::string("closed ") + (expected + 2)));
    }
    // ...but was dropped, not reused, once the server had closed it.
    EXPECT_EQ(factory.GetPoolSize(), 1u);
}
} // namespace

namespace
{
// Idle connections to one server beyond its bound close, the ones handed back first going
// first; and a server's keep-alive time never holds one longer than the pool's own limit.
TEST_F(SocketFactoryTest, IdleConnectionsStayWithinThePoolsLimits)
{
    const int perServer = PoolLimits::DefaultMaxIdlePerServer;
    std::vector<Network::Socket*> sockets;
    for (int i = 0; i < perServer + 2; ++i)
        sockets.push_back(m_factory.GetSocket(m_url, nullptr, nullptr));
    for (Network::Socket* socket : sockets)
        m_factory.ReleaseSocket(socket, 99999999);
    EXPECT_EQ(static_cast<size_t>(perServer), m_factory.GetPoolSize());
    EXPECT_EQ(-1, m_factory.GetUseCount(sockets[0]));
    EXPECT_EQ(-1, m_factory.GetUseCount(sockets[1]));
    EXPECT_EQ(0, m_factory.GetUseCount(sockets.back()));

    while (m_factory.GetPoolSize() > 0)
        m_factory.ReleaseSocket(m_factory.GetSocket(m_url, nullptr, nullptr), 0);
    PoolLimits limits;
    limits.maxKeepAliveSeconds = 1;
    m_factory.SetPoolLimits(limits);
    m_factory.ReleaseSocket(m_factory.GetSocket(m_url, nullptr, nullptr), 99999999);
    ASSERT_EQ(1u, m_factory.GetPoolSize());
    ClientTest::WaitOutKeepAlive(1);
    Network::Socket* fresh = m_factory.GetSocket(m_url, nullptr, nullptr);
    EXPECT_EQ(0, m_factory.GetUseCount(fresh));
    m_factory.ReleaseSocket(fresh, 0);
}

// 1,000 downloads from 1,000 servers that each ask to keep the connection for 99999999 s:
// afterwards the process holds no more connections than the pool's bound (as the servers
// count them), and a download works.
TEST(SocketFactoryBoundTest, AThousandServersLeaveNoMoreThanTheBoundOpen)
{
    if (!KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    constexpr int Servers = 1000;
    KorvexTest::TempDir dir;
    NetworkTest::BackgroundProcess servers(
        {"python3", KorvexTest::DataFile("client/many_servers.py"), dir.File("ports"), std::to_string(Servers)},
        dir.File("servers.out"));
    std::vector<std::string> ports = CUtils::Split(NetworkTest::WaitForFile(dir.File("ports")), '\n', true, true);
    ASSERT_EQ(static_cast<size_t>(Servers), ports.size()) << servers.Output();
    DefaultSocketFactory factory;
    const std::wstring folder = CUtils::StringUTF8ToWstring(dir.Path());
    const auto download = [&](const std::string& port)
    {
        HTTPConnector connector(URI("http://127.0.0.1:" + port + "/f.txt"), nullptr);
        connector.SetSocketFactory(factory);
        const std::wstring path = HTTPConnector::DownloadUrl(connector, folder, nullptr);
        const std::string content = KorvexTest::ReadFileBytes(CUtils::WstringToStringUTF8(path));
        CUtils::DeleteFileKX(path);
        return content;
    };
    for (const std::string& port : ports)
        ASSERT_EQ("ok", download(port)) << port;
    const size_t bound = PoolLimits::DefaultMaxIdle;
    EXPECT_LE(factory.GetPoolSize(), bound);
    EXPECT_EQ("ok", download(ports.front()));
    HTTPConnector open(URI("http://127.0.0.1:" + ports.back() + "/open"), nullptr);
    open.SetSocketFactory(factory);
    ASSERT_EQ(200, open.GetResponseCode());
    EXPECT_LE(std::stoul(open.GetReceivedBody()), bound + 1) << "connections the servers still had open";
}
} // namespace
