#pragma once
// Peers of the network tests: background programs (python3, curl, openssl) that talk
// to the library over 127.0.0.1 / ::1.

#include "BackgroundProcess.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace NetworkTest
{
// Peers run as background programs of the shared test support.
using KorvexTest::BackgroundProcess;
using KorvexTest::WaitForFile;

// A python3 server on 127.0.0.1 port 0: it accepts one connection, sends the bytes of
// the payload file, then closes (hold = false) or waits until the peer closes.
// Returns the port; the process is held by the caller.
struct RawServer
{
    RawServer(const std::string& folder, const std::string& payload, bool hold);
    int port = 0;
    std::unique_ptr<BackgroundProcess> process;
};

// A python3 client: connects to host:port, sends the payload, half-closes when asked,
// and writes everything it receives until the server closes to the output file.
std::unique_ptr<BackgroundProcess> StartRawClient(const std::string& host, int port,
                                                  const std::string& payload, const std::string& folder,
                                                  const std::string& outputFile,
                                                  bool shutdownAfterSend = false);

// Whether RunInPrivateNetwork can run here (it needs root; CI runs as root).
bool CanMakePrivateNetwork();

// Runs body in a forked child with a network and a mount namespace of its own: only the
// loopback interface, up, carrying also the given IPv4 addresses ("10.1.2.3/8"), and an
// /etc/resolv.conf that names 127.0.0.1 alone, where no name server runs unless the body
// starts one (SilentNameServer). So nothing the body resolves leaves the machine. Names
// given in hosts (lines of /etc/hosts) replace the machine's /etc/hosts there. The text is
// what body returned, or "setup failed: ..." .
std::string RunInPrivateNetwork(const std::vector<std::string>& loopbackAddresses,
                                const std::function<std::string()>& body,
                                const std::string& hosts = std::string());

// A name server on 127.0.0.1 port 53 (inside a private network) that takes every query and
// never answers; "queries" counts what it received.
class SilentNameServer
{
public:
    explicit SilentNameServer(const std::string& folder);
    bool Started() const;
    // Waits until the first query has arrived; true when it has.
    bool WaitForQuery() const;

private:
    std::unique_ptr<BackgroundProcess> m_process;
};

// The bytes as lower-case hexadecimal text, as the python peers take them.
std::string Hex(const std::string& bytes);

// Polls the condition until it holds (true) or 30 s have passed (false).
bool WaitUntil(const std::function<bool()>& condition);

// The loopback text of the address a socket listens on ("127.0.0.1" or "::1").
std::string LoopbackHost(bool ipv6);

// A port of the loopback host ("127.0.0.1" or "::1") that was free a moment ago, for a peer
// that takes its port from its command line.
int FreePort(const std::string& host = "127.0.0.1");
// Waits (up to 30 s) until something accepts connections on the port; false when nothing did.
bool WaitForPort(int port, const std::string& host = "127.0.0.1");

// A test CA and a server certificate for "localhost" and 127.0.0.1, made with openssl.
struct TestCertificates
{
    explicit TestCertificates(const std::string& folder);
    std::string caCert, serverCert, serverKey; // paths
    bool ok = false;
    std::string log;
};
} // namespace NetworkTest
