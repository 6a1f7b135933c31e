#pragma once
// Peers and settings shared by the HTTP client, socket factory and cookie tests.

#include "NetworkTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <json/json.h>
#include <memory>
#include <string>
#include <vector>

namespace ClientTest
{
// The folders every client test works in: the machine-wide root (which also holds the
// "CA" certificate store and the browser's cookie folder) and the data-protection key
// folder. One for the whole test program, because the process-wide cookie jar and the
// user data folder are fixed at their first use.
const std::string& ProcessRoot();

// Points the library's roots at ProcessRoot (call in SetUp); RestoreRoots in TearDown.
void UseTestRoots();
void RestoreRoots();

// A test of the client against python peers, with the library's roots pointed at the test's.
class PythonPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!KorvexTest::HaveProgram("python3"))
            GTEST_SKIP() << "python3 is not installed";
        UseTestRoots();
    }
    void TearDown() override { RestoreRoots(); }
};

// Returns once a connection handed back to a socket pool before the call, to be kept the
// seconds given, has expired by the clock the pool reads.
void WaitOutKeepAlive(int seconds);

// http_fixture.py (or its TLS form) on host, port 0.
class HttpFixture
{
public:
    explicit HttpFixture(const std::string& host = "127.0.0.1",
                         const std::string& certificate = std::string(),
                         const std::string& key = std::string());

    int Port() const { return m_port; }
    bool Started() const { return m_port > 0; }
    // "http://host:port" + path (path starts with "/"); the name may differ from the
    // address the fixture listens on (e.g. "localhost").
    std::string Url(const std::string& path, const std::string& name = std::string(), bool tls = false) const;
    // The requests received so far, in order.
    std::vector<Json::Value> Requests() const;
    // Distinct connections the requests came over.
    int ConnectionCount() const;

private:
    KorvexTest::TempDir m_dir;
    std::string m_host;
    std::string m_logFile;
    int m_port = 0;
    std::unique_ptr<NetworkTest::BackgroundProcess> m_process;
};

// The test CA and server certificate (for "localhost" and 127.0.0.1), made once.
const NetworkTest::TestCertificates& Certificates();
// Puts the test CA into the "CA" store of ProcessRoot (or removes it).
void TrustTestCA(bool trust);
} // namespace ClientTest
