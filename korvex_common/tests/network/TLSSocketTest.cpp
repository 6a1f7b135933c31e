#include "CUtils.h"
#include "Network/HTTPRequest.h"
#include "Network/Socket.h"

#include "NetworkTestSupport.h"
#include "TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <memory>
#include <thread>

namespace
{
using Network::KXSocketException;
using Network::Socket;
using NetworkTest::BackgroundProcess;

// Each test gets its own machine-wide root, so the "CA" store holds exactly what the
// test puts there; the trust store is rebuilt for it.
class TLSSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!KorvexTest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed";
        m_certificates.reset(new NetworkTest::TestCertificates(m_dir.Path()));
        ASSERT_TRUE(m_certificates->ok) << m_certificates->log;
        CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(m_dir.File("root")));
        Socket::Cleanup();
    }

    void TearDown() override
    {
        CUtils::SetSystemProgramDataPath(std::wstring());
        Socket::Cleanup();
    }

    void TrustTestCA()
    {
        const std::string folder = m_dir.File("root/CertificateStores/CA");
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(m_certificates->caCert, folder + "/test-ca.pem");
        // Also a file that is not a certificate: skipped without harm.
        KorvexTest::WriteFileBytes(folder + "/broken.pem", "-----BEGIN CERTIFICATE-----\nxx\n");
        Socket::Cleanup();
    }

    // openssl s_server on 127.0.0.1 with the test server certificate; it reverses lines.
    int StartOpenSSLServer(std::unique_ptr<BackgroundProcess>& server)
    {
        server.reset(new BackgroundProcess({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                            m_certificates->serverCert, "-key", m_certificates->serverKey,
                                            "-rev", "-naccept", "1"},
                                           m_dir.File("s_server.log")));
        if (!server->WaitForOutput("ACCEPT"))
            return 0;
        const std::string output = server->Output();
        const size_t colon = output.find(':', output.find("ACCEPT"));
        return std::atoi(output.c_str() + colon + 1);
    }

    std::string Pem(const std::string& path) const
    {
        // PEM text is passed with its terminating zero byte.
        std::string text = KorvexTest::ReadFileBytes(path);
        text.push_back('\0');
        return text;
    }

    KorvexTest::TempDir m_dir;
    std::unique_ptr<NetworkTest::TestCertificates> m_certificates;
};

TEST_F(TLSSocketTest, ClientHandshakeTrustsTheCAStore)
{
    TrustTestCA();
    std::unique_ptr<BackgroundProcess> server;
    const int port = StartOpenSSLServer(server);
    ASSERT_GT(port, 0) << server->Output();
    Socket socket;
    socket.Connect("127.0.0.1", port);
    socket.PerformSSLHandshake("localhost");
    EXPECT_EQ(socket.GetState(), Socket::StateSecured);
    char info[256] = {'x'};
    EXPECT_EQ(socket.GetVerificationInfo(info, sizeof info), 0);
    EXPECT_STREQ(info, "");
    try
    {
        socket.PerformSSLHandshake("localhost");
        FAIL();
    }
    catch (const KXSocketException& e)
    {
        EXPECT_STREQ(e.what(), "SSL is already initialized");
    }

    // The server says nothing until it gets a line: the read times out, the socket stays.
    char silent[8];
    EXPECT_EQ(socket.Receive(silent, sizeof silent, 100), -2);
    EXPECT_TRUE(socket.IsConnected());

    socket.Send("hello\n", 6);
    std::string reply;
    char buffer[64];
    while (reply.find('\n') == std::string::npos)
    {
        const int64_t n = socket.Receive(buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        reply.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply, "olleh\n");
}

TEST_F(TLSSocketTest, NameMismatchFailsTheHandshake)
{
    TrustTestCA();
    std::unique_ptr<BackgroundProcess> server;
    const int port = StartOpenSSLServer(server);
    ASSERT_GT(port, 0) << server->Output();
    Socket socket;
    socket.Connect("127.0.0.1", port);
    try
    {
        socket.PerformSSLHandshake("wrong.example");
        FAIL() << "handshake with a wrong name succeeded";
    }
    catch (const KXSocketException& e)
    {
        EXPECT_EQ(e.GetErrorCode(), -0x2700);
        EXPECT_STREQ(e.what(), "mbedtls handshake failed");
        EXPECT_NE(e.GetError().find(L"X509"), std::wstring::npos);
    }
    EXPECT_EQ(socket.GetState(), Socket::StateTlsFailed);
    char byte;
    EXPECT_THROW(socket.Receive(&byte, 1, 0), KXSocketException);
    EXPECT_THROW(socket.GetVerificationInfo(&byte, 1), KXIOException);
}

// A certificate's wildcard stands for the names under a domain, never for every site under a
// suffix that registries hand out ("*.co.uk", "*.com", an unknown top-level name): the
// handshake with a server named only so fails. Wildcards under a registrable domain and under
// a company's own suffix ("*.github.io"), and an exact name beside a refused wildcard, hold.
TEST_F(TLSSocketTest, AWildcardOverARegistrySuffixNamesNoServer)
{
    TrustTestCA();
    const struct
    {
        const char* subject;
        const char* names; // the DNS names, none: the subject's common name alone
        const char* host;
        bool accepted;
    } cases[] = {
        {"/CN=wild", "DNS:*.co.uk", "evil.co.uk", false},
        {"/CN=wild", "DNS:*.com", "bank.com", false},
        {"/CN=wild", "DNS:*.intranet", "wiki.intranet", false},
        {"/CN=*.co.uk", "", "evil.co.uk", false},
        {"/CN=wild", "DNS:*.example.co.uk", "shop.example.co.uk", true},
        {"/CN=wild", "DNS:*.github.io", "me.github.io", true},
        {"/CN=wild", "DNS:*.co.uk,DNS:evil.co.uk", "EVIL.co.uk", true},
        {"/CN=*.shop.test", "", "a.shop.test", true},
    };
    int number = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.names) + " " + c.subject + " for " + c.host);
        const std::string stem = m_dir.File("wild" + std::to_string(number++));
        KorvexTest::WriteFileBytes(stem + ".ext", std::string(*c.names ? "subjectAltName=" : "") + c.names +
                                                      "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", c.subject},
            {"openssl", "x509", "-req", "-in", stem + ".csr", "-CA", m_certificates->caCert, "-CAkey",
             m_dir.File("ca.key"), "-CAcreateserial", "-out", stem + ".pem", "-days", "2", "-extfile", stem + ".ext"},
        };
        for (const auto& step : steps)
        {
            const auto made = KorvexTest::RunCommand(step);
            ASSERT_EQ(0, made.exitCode) << made.output;
        }
        BackgroundProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", stem + ".pem", "-key",
                                  stem + ".key", "-rev", "-naccept", "1"},
                                 stem + ".log");
        ASSERT_TRUE(server.WaitForOutput("ACCEPT")) << server.Output();
        const std::string output = server.Output();
        const int port = std::atoi(output.c_str() + output.find(':', output.find("ACCEPT")) + 1);
        Socket socket;
        socket.Connect("127.0.0.1", port);
        if (c.accepted)
        {
            EXPECT_NO_THROW(socket.PerformSSLHandshake(c.host));
            EXPECT_EQ(Socket::StateSecured, socket.GetState());
            continue;
        }
        try
        {
            socket.PerformSSLHandshake(c.host);
            ADD_FAILURE() << "the wildcard was taken";
        }
        catch (const KXSocketException& e)
        {
            EXPECT_STREQ("mbedtls handshake failed", e.what());
        }
        EXPECT_EQ(Socket::StateTlsFailed, socket.GetState());
    }
}

TEST_F(TLSSocketTest, UntrustedUntilCleanupReloadsTheStore)
{
    {
        std::unique_ptr<BackgroundProcess> server;
        const int port = StartOpenSSLServer(server);
        ASSERT_GT(port, 0) << server->Output();
        Socket socket;
        socket.Connect("127.0.0.1", port);
        EXPECT_THROW(socket.PerformSSLHandshake("localhost"), KXSocketException);
        EXPECT_EQ(socket.GetState(), Socket::StateTlsFailed);
    }
    // The personal store is never a trust anchor.
    const std::string personal = m_dir.File("root/CertificateStores/MY");
    std::filesystem::create_directories(personal);
    std::filesystem::copy_file(m_certificates->caCert, personal + "/mine.pem");
    Socket::Cleanup();
    {
        std::unique_ptr<BackgroundProcess> server;
        const int port = StartOpenSSLServer(server);
        Socket socket;
        socket.Connect("127.0.0.1", port);
        EXPECT_THROW(socket.PerformSSLHandshake("localhost"), KXSocketException);
    }
    TrustTestCA();
    {
        std::unique_ptr<BackgroundProcess> server;
        const int port = StartOpenSSLServer(server);
        Socket socket;
        socket.Connect("127.0.0.1", port);
        socket.PerformSSLHandshake("localhost");
        EXPECT_EQ(socket.GetState(), Socket::StateSecured);
    }
}

TEST_F(TLSSocketTest, CloseFromAnotherThreadEndsAHandshakeWithASilentServer)
{
    // A server that accepts and never answers the client hello.
    NetworkTest::RawServer server(m_dir.Path(), "", true);
    Socket socket;
    socket.Connect("127.0.0.1", server.port);
    std::string failure;
    std::thread handshake(
        [&]
        {
            try
            {
                socket.PerformSSLHandshake("localhost");
                failure = "handshake succeeded";
            }
            catch (const KXIOException&)
            {
                // Closed before or during the handshake: either way it ends with an error.
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // most likely inside the handshake
    socket.Close();
    handshake.join();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(socket.IsClosed());
}

TEST_F(TLSSocketTest, ClientHandshakeWithASilentServerEndsAtItsTimeOut)
{
    NetworkTest::RawServer server(m_dir.Path(), "", true);
    Socket socket;
    socket.SetHandshakeTimeout(200);
    socket.Connect("127.0.0.1", server.port);
    try
    {
        socket.PerformSSLHandshake("localhost");
        FAIL() << "handshake succeeded";
    }
    catch (const KXSocketException& e)
    {
        EXPECT_STREQ(e.what(), "mbedtls handshake failed");
        EXPECT_EQ(e.GetErrorCode(), MBEDTLS_ERR_SSL_TIMEOUT);
    }
}

TEST_F(TLSSocketTest, HandshakeOnlyOnAConnectedSocket)
{
    Socket socket;
    try
    {
        socket.PerformSSLHandshake("localhost");
        FAIL();
    }
    catch (const KXIOException& e)
    {
        EXPECT_STREQ(e.what(), "Socket is not connected client");
    }
    EXPECT_EQ(socket.GetState(), Socket::StateInitial);
    char byte;
    EXPECT_THROW(socket.GetVerificationInfo(&byte, 1), KXIOException);
}

TEST_F(TLSSocketTest, SecureServerAnswersCurl)
{
    if (!KorvexTest::HaveProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    const std::string certificate = Pem(m_certificates->serverCert);
    const std::string key = Pem(m_certificates->serverKey);
    Socket server;
    server.CreateSecureServer(0, true, certificate.data(), static_cast<int>(certificate.size()), nullptr, 0,
                              key.data(), static_cast<int>(key.size()));
    EXPECT_EQ(server.GetState(), Socket::StateListeningSecure);
    const int port = server.GetLocalAddress().GetPort();
    BackgroundProcess curl({"curl", "-s", "--cacert", m_certificates->caCert, "-d", "ping",
                            "https://localhost:" + std::to_string(port) + "/secure?x=1"},
                           m_dir.File("curl.out"));
    std::unique_ptr<Socket> accepted(server.Accept());
    EXPECT_EQ(accepted->GetState(), Socket::StateSecured);
    {
        HTTPRequest request(*accepted, 5000);
        EXPECT_EQ(request.GetURI().GetLocalPart(), L"secure");
        EXPECT_EQ(request.GetBody(), "ping");
        request.RespondHttp("pong", 200, "text/plain", "");
    }
    accepted->Close();
    EXPECT_EQ(curl.Wait(), 0);
    EXPECT_EQ(curl.Output(), "pong");
}

TEST_F(TLSSocketTest, AcceptedConnectionsTimeOutAndSeeCloseNotify)
{
    const std::string certificate = Pem(m_certificates->serverCert);
    const std::string key = Pem(m_certificates->serverKey);
    Socket server;
    server.CreateSecureServer(0, true, certificate.data(), static_cast<int>(certificate.size()), nullptr, 0,
                              key.data(), static_cast<int>(key.size()));
    const bool ipv6 = server.GetLocalAddress().GetType() == Network::NetAddress::IPv6;
    const std::string address =
        (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(server.GetLocalAddress().GetPort());

    // A client that completes the handshake and then stays silent: reads time out.
    {
        BackgroundProcess client({"openssl", "s_client", "-connect", address, "-ign_eof", "-quiet"},
                                 m_dir.File("silent.log"), true);
        std::unique_ptr<Socket> accepted(server.Accept());
        char buffer[16];
        EXPECT_EQ(accepted->Receive(buffer, sizeof buffer, 100), -2);
        EXPECT_TRUE(accepted->IsConnected());
        // A Close from another thread ends a read that waits without limit; the TLS
        // context stays valid until that read has left.
        int64_t result = 1;
        std::thread reader([&] { result = accepted->Receive(buffer, sizeof buffer, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        accepted->Close();
        reader.join();
        // Our stop, never the client's end.
        EXPECT_EQ(result, Socket::ReceiveStopped);
        EXPECT_EQ(accepted->Receive(buffer, sizeof buffer, 0), Socket::ReceiveStopped);
    }
    // A client whose input ends sends close-notify: the read gives 0 and closes, and every
    // later read sees that end again.
    {
        BackgroundProcess client({"openssl", "s_client", "-connect", address}, m_dir.File("close.log"));
        std::unique_ptr<Socket> accepted(server.Accept());
        char buffer[16];
        int64_t result;
        do
            result = accepted->Receive(buffer, sizeof buffer, 0);
        while (result > 0);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(accepted->IsClosed());
        EXPECT_EQ(accepted->Receive(buffer, sizeof buffer, 0), 0);
        client.Wait();
    }
}

TEST_F(TLSSocketTest, SilentClientCannotHoldTheAcceptingThread)
{
    const std::string certificate = Pem(m_certificates->serverCert);
    const std::string key = Pem(m_certificates->serverKey);
    Socket server;
    server.CreateSecureServer(0, false, certificate.data(), static_cast<int>(certificate.size()), nullptr, 0,
                              key.data(), static_cast<int>(key.size()));
    server.SetHandshakeTimeout(200);
    std::unique_ptr<BackgroundProcess> client = NetworkTest::StartRawClient(
        "127.0.0.1", server.GetLocalAddress().GetPort(), "", m_dir.Path(), m_dir.File("silent-client.out"));
    try
    {
        delete server.Accept();
        FAIL() << "a client that never spoke completed a handshake";
    }
    catch (const KXSocketException& e)
    {
        EXPECT_STREQ(e.what(), "Accepted client handshake failed");
        EXPECT_EQ(e.GetErrorCode(), MBEDTLS_ERR_SSL_TIMEOUT);
    }
    EXPECT_EQ(server.GetState(), Socket::StateListeningSecure);
}

TEST_F(TLSSocketTest, BadServerMaterialIsRefusedBeforeBinding)
{
    const std::string certificate = Pem(m_certificates->serverCert);
    const std::string key = Pem(m_certificates->serverKey);
    const std::string notPem = std::string("not a key") + '\0';
    struct Case
    {
        const std::string* certificate;
        const std::string* chain;
        const std::string* key;
        const char* message;
    };
    const Case cases[] = {
        {&certificate, nullptr, &notPem, "failed to parse server key mbedtls_pk_parse_key"},
        {&notPem, nullptr, &key, "failed to parse server cert mbedtls_x509_crt_parse"},
        {&certificate, &notPem, &key, "failed to parse server pem cert mbedtls_x509_crt_parse"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        Socket server;
        try
        {
            server.CreateSecureServer(0, true, c.certificate->data(), static_cast<int>(c.certificate->size()),
                                      c.chain ? c.chain->data() : nullptr,
                                      c.chain ? static_cast<int>(c.chain->size()) : 0, c.key->data(),
                                      static_cast<int>(c.key->size()));
            FAIL();
        }
        catch (const KXSocketException& e)
        {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_LT(e.GetErrorCode(), 0);
        }
        EXPECT_EQ(server.GetState(), Socket::StateInitial);
    }
}
} // namespace
