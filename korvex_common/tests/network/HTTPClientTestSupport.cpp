/*
 * Gives the client tests private folders, a python HTTP peer and a CA certificate they can trust
 * or drop at will. The library's paths are pointed into one temporary directory shared by the
 * process, then cleared again. A fixture starts the peer in the background, learns the port from a
 * file the peer writes, and later reads the peer's log to tell a test what arrived and over how
 * many connections.
 */
#include "HTTPClientTestSupport.h"

#include "CUtils.h"
#include "Network/Socket.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace ClientTest
{
const std::string& ProcessRoot()
{
    static KorvexTest::TempDir root;
    return root.Path();
}

void UseTestRoots()
{
    CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(ProcessRoot() + "/root"));
    CUtils::SetUserKeyFolder(CUtils::StringUTF8ToWstring(ProcessRoot() + "/keys"));
    Network::Socket::Cleanup();
}

void RestoreRoots()
{
    CUtils::SetSystemProgramDataPath(std::wstring());
    CUtils::SetUserKeyFolder(std::wstring());
    Network::Socket::Cleanup();
}

void WaitOutKeepAlive(int seconds)
{
    // Measured on the library's own microsecond clock; the 64-bit factor keeps the product from
    // overflowing an int, and the loop ends strictly after the last second has passed.
    const int64_t released = CUtils::GetCurrentTimeMicro();
    while (CUtils::GetCurrentTimeMicro() <= released + seconds * int64_t{1000000})
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

HttpFixture::HttpFixture(const std::string& host, const std::string& certificate, const std::string& key)
    : m_host(host), m_logFile(m_dir.File("requests.log"))
{
    std::vector<std::string> argv = {"python3", KorvexTest::DataFile("client/http_fixture.py"),
                                     m_dir.File("port"), m_logFile, host};
    if (!certificate.empty())
    {
        argv.push_back(certificate);
        argv.push_back(key);
    }
    m_process.reset(new NetworkTest::BackgroundProcess(argv, m_dir.File("fixture.out")));
    // The port file appears once the peer is running. Text without a number makes atoi give 0,
    // which Started() reports as not started.
    m_port = std::atoi(NetworkTest::WaitForFile(m_dir.File("port")).c_str());
}

std::string HttpFixture::Url(const std::string& path, const std::string& name, bool tls) const
{
    return std::string(tls ? "https://" : "http://") + (name.empty() ? m_host : name) + ":" +
           std::to_string(m_port) + path;
}

std::vector<Json::Value> HttpFixture::Requests() const
{
    std::vector<Json::Value> requests;
    std::istringstream lines(KorvexTest::ReadFileBytes(m_logFile));
    std::string line;
    Json::CharReaderBuilder builder;
    // One JSON object per line; a line that does not parse, such as one still being written, is
    // skipped.
    while (std::getline(lines, line))
    {
        Json::Value value;
        std::string errors;
        std::istringstream input(line);
        if (Json::parseFromStream(builder, input, &value, &errors))
            requests.push_back(value);
    }
    return requests;
}

int HttpFixture::ConnectionCount() const
{
    std::set<int> connections;
    // Requests logged with conn 1, 1 and 2 count as two connections, since the set keeps one copy
    // of a number.
    for (const Json::Value& request : Requests())
        connections.insert(request["conn"].asInt());
    return static_cast<int>(connections.size());
}

const NetworkTest::TestCertificates& Certificates()
{
    // Declared before the certificates because they are made inside this folder and it must
    // outlive them.
    static KorvexTest::TempDir folder;
    static NetworkTest::TestCertificates certificates(folder.Path());
    return certificates;
}

void TrustTestCA(bool trust)
{
    const std::string folder = ProcessRoot() + "/root/CertificateStores/CA";
    std::error_code error;
    if (trust)
    {
        std::filesystem::create_directories(folder, error);
        std::filesystem::copy_file(Certificates().caCert, folder + "/test-ca.pem",
                                   std::filesystem::copy_options::overwrite_existing, error);
    }
    else
    {
        std::filesystem::remove(folder + "/test-ca.pem", error);
    }
    Network::Socket::Cleanup();
}
} // namespace ClientTest
