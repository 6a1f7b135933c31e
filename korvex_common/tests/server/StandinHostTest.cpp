// The stand-in host program: serves "ping" on the address it prints and stops cleanly on
// SIGINT and SIGTERM.
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include <climits>
#include <csignal>
#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using ServerTest::Curl;
using ServerTest::Peer;

// The host is built beside the test programs: <build>/hosts/standin, while this program
// is <build>/korvex_common/tests/server_tests.
std::string StandinHostPath()
{
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return std::string();
    std::string build(self, static_cast<size_t>(length));
    for (int level = 0; level < 3; ++level)
        build = build.substr(0, build.rfind('/'));
    return build + "/hosts/standin/korvex_standin_host";
}

// The address the host prints once it serves ("http://127.0.0.1:PORT/"); empty when the
// host ended without printing one.
std::string ServedAddress(const Peer& host)
{
    const std::string marker = "serving on ";
    if (!host.WaitForOutput("/\n"))
        return std::string();
    const std::string output = host.Output();
    const size_t at = output.find(marker);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + marker.size();
    return output.substr(start, output.find('\n', start) - start);
}

// The "ping" answer: status, content type and the JSON object.
void ExpectPingAnswer(const std::vector<std::string>& curlArguments)
{
    const ServerTest::CurlResult answer = Curl(curlArguments);
    ASSERT_EQ(answer.status, 200) << answer.output;
    EXPECT_NE(answer.output.find("Content-Type: application/json\r\n"), std::string::npos) << answer.output;
    const std::string body = answer.output.substr(answer.output.find("\r\n\r\n") + 4);
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &value, &errors)) << body;
    ASSERT_TRUE(value.isObject()) << body;
    EXPECT_EQ(value["status"].asString(), "ok");
}

class StandinHostTest : public testing::Test
{
protected:
    void SetUp() override
    {
        struct stat info = {};
        ASSERT_EQ(stat(m_host.c_str(), &info), 0) << m_host << " is missing: build korvex_standin_host";
    }

    const std::string m_host = StandinHostPath();
    KorvexTest::TempDir m_dir;
};

TEST_F(StandinHostTest, AnswersPingAndStopsCleanlyOnSignals)
{
    for (const int signal : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(signal);
        // Port 0 and a range of 0: the system chooses the port.
        Peer host({m_host, "--port", "0", "--range", "0"},
                  m_dir.File("host" + std::to_string(signal) + ".log"));
        const std::string address = ServedAddress(host);
        ASSERT_EQ(address.rfind("http://", 0), 0u) << host.Output();
        ExpectPingAnswer({"-i", address + "ping"});

        host.Signal(signal);
        EXPECT_EQ(host.Wait(), 0) << host.Output();
        EXPECT_NE(host.Output().find("Stopping on signal " + std::to_string(signal) + "."), std::string::npos)
            << host.Output();
        EXPECT_EQ(Curl({address + "ping"}).status, 0) << "still answering after the stop";
    }
}

TEST_F(StandinHostTest, ServesTlsWithTheGivenCertificateAndKey)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("openssl"));
    const std::string certFile = m_dir.File("cert.pem");
    const std::string keyFile = m_dir.File("key.pem");
    const KorvexTest::CommandResult made = KorvexTest::RunCommand(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1", "-keyout", keyFile, "-out",
         certFile});
    ASSERT_EQ(made.exitCode, 0) << made.output;

    Peer host({m_host, "--port", "0", "--range", "0", "--cert", certFile, "--key", keyFile},
              m_dir.File("host.log"));
    const std::string address = ServedAddress(host);
    ASSERT_EQ(address.rfind("https://", 0), 0u) << host.Output();
    ExpectPingAnswer({"-i", "--cacert", certFile, address + "ping"});
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}
} // namespace
