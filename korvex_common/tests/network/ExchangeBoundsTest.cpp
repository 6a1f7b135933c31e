// What ends an exchange besides its read time-out: the bound on its whole time, and the
// stop of a group of connectors, against peers that hold an answer open for ever.
#include "BackgroundProcess.h"
#include "Exceptions.h"
#include "Network/ConnectorGroup.h"
#include "Network/ExchangeDeadline.h"
#include "Network/HTTPConnector.h"
#include "Network/SocketFactory.h"

#include "HTTPClientTestSupport.h"
#include "NetworkTestSupport.h"
#include "Patience.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{
// The longest an exchange that must end at once may take before the test stops waiting
// for it: far more than that needs on a loaded machine, far less than the peers hold.
const auto StopBound = KorvexTest::Patient(std::chrono::seconds(30));

class ExchangeBoundsTest : public ClientTest::PythonPeerTest
{
protected:
    // The connector's exchange on a thread of its own: "body N" or the error's text.
    static std::future<std::string> Exchange(HTTPConnector& connector)
    {
        return std::async(std::launch::async, [&connector] {
            try
            {
                return "body " + std::to_string(connector.GetReceivedBody().size());
            }
            catch (const KXThrowable& e)
            {
                return std::string("failed: ") + e.what();
            }
        });
    }

    // Waits for the exchange; a peer still holding it then is stopped, so the test ends.
    static std::string Outcome(std::future<std::string>& exchange, KorvexTest::StallingPeer& peer)
    {
        if (exchange.wait_for(StopBound) != std::future_status::ready)
        {
            ADD_FAILURE() << "the exchange went on";
            peer.Stop();
        }
        return exchange.get();
    }

    KorvexTest::TempDir m_dir;
    DefaultSocketFactory m_factory;
};

TEST_F(ExchangeBoundsTest, ADrippingAnswerEndsAtTheBoundOfTheWholeExchange)
{
    // Its body comes one byte per 100 ms: no read ever waits long enough for its time-out.
    KorvexTest::StallingPeer peer(m_dir.Path(), "dripping", KorvexTest::StallingPeer::DrippingHttpAnswer);
    {
        HTTPConnector connector(URI("http://127.0.0.1:" + std::to_string(peer.Port()) + "/icon.ico"), nullptr);
        connector.SetSocketFactory(m_factory);
        connector.SetNoProxy();
        connector.SetRequestTimeoutMs(5000);
        Network::ExchangeDeadline deadline(connector, 1000);
        std::future<std::string> exchange = Exchange(connector);
        EXPECT_EQ(Outcome(exchange, peer).rfind("failed: ", 0), 0u);
        EXPECT_TRUE(deadline.Expired());
    }
    EXPECT_EQ(0u, m_factory.GetPoolSize()) << "an ended connection is not kept";
}

TEST_F(ExchangeBoundsTest, AnExchangeWithinTheBoundIsLeftWhole)
{
    ClientTest::HttpFixture server;
    ASSERT_TRUE(server.Started());
    {
        HTTPConnector connector(URI(server.Url("/ka?keepalive=5")), nullptr);
        connector.SetSocketFactory(m_factory);
        Network::ExchangeDeadline deadline(connector, 60000);
        EXPECT_EQ(200, connector.GetResponseCode());
        EXPECT_EQ("ok", connector.GetReceivedBody());
        EXPECT_FALSE(deadline.Expired());
    }
    EXPECT_EQ(1u, m_factory.GetPoolSize()) << "the connection goes back for reuse";
}

// The pace an exchange must keep holds from the request on: a server that drips its head,
// or interim answers before the final one, a byte every 100 ms falls behind it as one that
// drips its body does; the same answer sent at once is taken.
TEST_F(ExchangeBoundsTest, TheExchangesPaceHoldsForItsHeadsAsForItsBody)
{
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
    const struct
    {
        const char* name;
        std::string answer;
        const char* pauseMs;
        std::string outcome;
    } cases[] = {
        {"a head dripped", final, "100", "failed: HTTP message arrives too slowly"},
        {"interim answers dripped", processing + processing + processing + final, "100",
         "failed: HTTP message arrives too slowly"},
        {"the head at once", final, "0", "body 2"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string portFile = m_dir.File(std::string(c.name) + ".port");
        KorvexTest::BackgroundProcess peer({"python3", KorvexTest::DataFile("proxy/dripping_proxy.py"), portFile,
                                            c.pauseMs, NetworkTest::Hex(c.answer)},
                                           m_dir.File(std::string(c.name) + ".out"));
        HTTPConnector connector(URI("http://127.0.0.1:" + KorvexTest::WaitForFile(portFile) + "/file.bin"), nullptr);
        connector.SetSocketFactory(m_factory);
        connector.SetNoProxy();
        connector.SetExchangeProgress(1000, 1024);
        std::future<std::string> exchange = Exchange(connector);
        if (exchange.wait_for(StopBound) != std::future_status::ready)
        {
            ADD_FAILURE() << "the exchange went on";
            connector.Terminate();
        }
        EXPECT_EQ(exchange.get(), c.outcome);
    }
}

// Every redirect's connect and TLS handshake counts against the exchange, as its heads and
// bodies do: a server whose hops each hold their handshake 500 ms sends the exchange through
// all of its six redirects when nothing bounds it, and ends it after three or four hops
// under a pace or a deadline of 1.5 s, however quickly each answer then comes.
TEST_F(ExchangeBoundsTest, EveryRedirectsConnectAndHandshakeCountsAgainstTheExchange)
{
    if (!KorvexTest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(ClientTest::Certificates().ok) << ClientTest::Certificates().log;
    struct TrustedCA
    {
        TrustedCA() { ClientTest::TrustTestCA(true); }
        ~TrustedCA() { ClientTest::TrustTestCA(false); }
    } trusted;
    const struct
    {
        const char* name;
        int paceMs;
        int deadlineMs;
        bool whole;
    } cases[] = {
        {"unbounded", 0, 0, true},
        {"paced", 1500, 0, false},
        {"deadline", 0, 1500, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string portFile = m_dir.File(std::string(c.name) + ".port");
        const std::string log = m_dir.File(std::string(c.name) + ".log");
        KorvexTest::BackgroundProcess peer({"python3", KorvexTest::DataFile("client/slow_tls_redirects.py"),
                                            portFile, log, ClientTest::Certificates().serverCert,
                                            ClientTest::Certificates().serverKey, "500", "6"},
                                           m_dir.File(std::string(c.name) + ".out"));
        HTTPConnector connector(URI("https://127.0.0.1:" + KorvexTest::WaitForFile(portFile) + "/hop/0"),
                                nullptr);
        connector.SetSocketFactory(m_factory);
        connector.SetNoProxy();
        // Each answer, once its hop's handshake is over, comes at once: only the connects and
        // handshakes take the time.
        connector.SetExchangeProgress(c.paceMs, 1 << 20);
        std::string outcome;
        {
            Network::ExchangeDeadline deadline(connector, c.deadlineMs);
            std::future<std::string> exchange = Exchange(connector);
            if (exchange.wait_for(StopBound) != std::future_status::ready)
            {
                ADD_FAILURE() << "the exchange went on";
                connector.Terminate();
            }
            outcome = exchange.get();
        }
        const std::string connections = KorvexTest::ReadFileBytes(log);
        const size_t hops = static_cast<size_t>(std::count(connections.begin(), connections.end(), '\n'));
        if (c.whole)
        {
            EXPECT_EQ(outcome, "body 2");
            EXPECT_EQ(hops, 7u);
        }
        else
        {
            EXPECT_EQ(outcome.rfind("failed: ", 0), 0u) << outcome;
            // Three hops fill the 1.5 s; one more for a deadline's thread that a loaded
            // machine wakes late.
            EXPECT_LE(hops, 5u);
        }
    }
}

TEST_F(ExchangeBoundsTest, AStoppedGroupEndsItsMembersAndEveryLaterOne)
{
    // Two answers that never come, each held by a peer that only ever reads.
    std::vector<std::unique_ptr<KorvexTest::StallingPeer>> peers;
    std::vector<std::unique_ptr<HTTPConnector>> connectors;
    Network::ConnectorGroup group;
    std::vector<std::unique_ptr<Network::ConnectorGroup::Member>> members;
    std::vector<std::future<std::string>> exchanges;
    for (const char* name : {"first", "second"})
    {
        peers.emplace_back(new KorvexTest::StallingPeer(m_dir.Path(), name));
        connectors.emplace_back(
            new HTTPConnector(URI("http://127.0.0.1:" + std::to_string(peers.back()->Port()) + "/poll"), nullptr));
        connectors.back()->SetSocketFactory(m_factory);
        connectors.back()->SetNoProxy();
        connectors.back()->SetRequestTimeoutMs(0); // only the stop ends it
        members.emplace_back(new Network::ConnectorGroup::Member(group, *connectors.back()));
        exchanges.push_back(Exchange(*connectors.back()));
    }
    for (const auto& peer : peers)
        ASSERT_TRUE(peer->WaitForClient());
    EXPECT_FALSE(group.IsStopped());
    group.Stop();
    for (size_t i = 0; i < exchanges.size(); ++i)
        EXPECT_EQ(Outcome(exchanges[i], *peers[i]).rfind("failed: ", 0), 0u);
    members.clear();

    // One that joins after the stop never gets to wait.
    KorvexTest::StallingPeer late(m_dir.Path(), "late");
    HTTPConnector connector(URI("http://127.0.0.1:" + std::to_string(late.Port()) + "/poll"), nullptr);
    connector.SetSocketFactory(m_factory);
    connector.SetNoProxy();
    connector.SetRequestTimeoutMs(0);
    Network::ConnectorGroup::Member member(group, connector);
    std::future<std::string> exchange = Exchange(connector);
    EXPECT_EQ(Outcome(exchange, late), "failed: Connector terminated");
}
} // namespace
