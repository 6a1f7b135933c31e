#include "NetworkTestSupport.h"

#include "Network/ProxyTunnel.h"
#include "TestSupport.h"
#include "Patience.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace NetworkTest
{
namespace
{
// The loopback address of host ("127.0.0.1" or "::1") with the port.
sockaddr_storage LoopbackAddress(const std::string& host, int port, socklen_t& length)
{
    sockaddr_storage storage = {};
    if (host.find(':') != std::string::npos)
    {
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<uint16_t>(port));
        six->sin6_addr = in6addr_loopback;
        length = sizeof *six;
    }
    else
    {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<uint16_t>(port));
        four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *four;
    }
    return storage;
}

// Prints are flushed because the log is read while the process still runs; buffered lines would
// stay unseen until it ended.
const char* const SilentNameServerScript = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
    print("query", flush=True)
)PY";

// The socket listens before its port is published, so a test may connect as soon as it knows the
// port, even before accept is reached. The number is written to a .tmp file and renamed, so that a
// reader polling for the port file cannot find half a number.
const char* const RawServerScript = R"PY(
import os, socket, sys
port_file, payload_file, hold = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
conn, _ = srv.accept()
with open(payload_file, "rb") as f:
    conn.sendall(f.read())
if hold:
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
conn.close()
)PY";

// A reset by the server ends the reading like a close: the bytes received until then are still
// written out. The rename lets a test that waits for the output file see it whole.
const char* const RawClientScript = R"PY(
import socket, sys
host, port, payload_file, out_file = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
half = sys.argv[5] == "1"
c = socket.create_connection((host, port))
with open(payload_file, "rb") as f:
    c.sendall(f.read())
if half:
    c.shutdown(socket.SHUT_WR)
data = b""
try:
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
except OSError:
    pass
with open(out_file + ".tmp", "wb") as f:
    f.write(data)
import os
os.rename(out_file + ".tmp", out_file)
)PY";
} // namespace

RawServer::RawServer(const std::string& folder, const std::string& payload, bool hold)
{
    // The counter runs over the whole process, so several servers in one folder get files of their
    // own and no server reads the port of an earlier one.
    static int counter = 0;
    const std::string tag = std::to_string(++counter);
    const std::string payloadFile = folder + "/server-payload-" + tag;
    const std::string portFile = folder + "/server-port-" + tag;
    KorvexTest::WriteFileBytes(payloadFile, payload);
    process.reset(
        new BackgroundProcess({"python3", "-c", RawServerScript, portFile, payloadFile, hold ? "1" : "0"},
                              folder + "/server-log-" + tag));
    port = std::atoi(WaitForFile(portFile).c_str());
}

std::unique_ptr<BackgroundProcess> StartRawClient(const std::string& host, int port,
                                                  const std::string& payload, const std::string& folder,
                                                  const std::string& outputFile, bool shutdownAfterSend)
{
    static int counter = 0;
    const std::string payloadFile = folder + "/client-payload-" + std::to_string(++counter);
    KorvexTest::WriteFileBytes(payloadFile, payload);
    return std::unique_ptr<BackgroundProcess>(
        new BackgroundProcess({"python3", "-c", RawClientScript, host, std::to_string(port), payloadFile,
                               outputFile, shutdownAfterSend ? "1" : "0"},
                              outputFile + ".log"));
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a plain char may be negative and would index before the digits. The byte
    // 0xA5 gives 10 and 5, so "a5".
    for (const unsigned char c : bytes)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool WaitUntil(const std::function<bool()>& condition)
{
    // The condition is asked before the clock, so one that already holds returns true at once, and
    // it is asked at least once however short the time is.
    const auto end = std::chrono::steady_clock::now() + KorvexTest::Patient(std::chrono::seconds(30));
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string LoopbackHost(bool ipv6)
{
    return ipv6 ? "::1" : "127.0.0.1";
}

int FreePort(const std::string& host)
{
    socklen_t length = 0;
    // Port 0 lets the system pick; getsockname then overwrites address with the port picked. The
    // socket is closed without listening, so the port is left for the peer to bind.
    sockaddr_storage address = LoopbackAddress(host, 0, length);
    const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool WaitForPort(int port, const std::string& host)
{
    // 3000 attempts 10 ms apart make the 30 s. A success is a real connection, closed at once: a
    // peer that accepts a single one, as RawServer does, would have spent it here.
    for (int attempt = 0; attempt < 3000; ++attempt)
    {
        socklen_t length = 0;
        const sockaddr_storage address = LoopbackAddress(host, port, length);
        const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
        const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        ::close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TestCertificates::TestCertificates(const std::string& folder)
{
    caCert = folder + "/ca.pem";
    serverCert = folder + "/server.pem";
    serverKey = folder + "/server.key";
    const std::string caKey = folder + "/ca.key", csr = folder + "/server.csr", ext = folder + "/server.ext",
                      conf = folder + "/ca.cnf";
    // The [dn] section stays empty because -subj gives the names. The v3_ca extensions apply where
    // req makes a certificate itself (-x509), so the server's request, made with the same file,
    // does not carry them.
    KorvexTest::WriteFileBytes(conf, "[req]\ndistinguished_name=dn\nx509_extensions=v3_ca\n[dn]\n"
                                     "[v3_ca]\nbasicConstraints=critical,CA:TRUE\n"
                                     "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n");
    KorvexTest::WriteFileBytes(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n");
    // Order matters: the last step signs the request of the second with the key of the first.
    // -nodes leaves the keys without a passphrase, so that openssl does not stop to ask for one.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-config", conf, "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey, "-out", caCert, "-days", "2", "-subj",
         "/CN=Korvex Test CA"},
        {"openssl", "req", "-new", "-config", conf, "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", serverKey, "-out", csr, "-subj",
         "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
         serverCert, "-days", "2", "-extfile", ext},
    };
    // ok stays true when each step ended with 0; the first failure ends the work, and log then
    // closes with that step's output.
    ok = true;
    for (const auto& step : steps)
    {
        const KorvexTest::CommandResult result = KorvexTest::RunCommand(step);
        log += result.output;
        if (result.exitCode != 0)
        {
            ok = false;
            return;
        }
    }
}
bool CanMakePrivateNetwork()
{
    return ::geteuid() == 0 && KorvexTest::HaveProgram("ip");
}

std::string RunInPrivateNetwork(const std::vector<std::string>& loopbackAddresses,
                                const std::function<std::string()>& body, const std::string& hosts)
{
    KorvexTest::TempDir dir;
    const std::string resolvConf = dir.File("resolv.conf");
    KorvexTest::WriteFileBytes(resolvConf, "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
    const std::string hostsFile = dir.File("hosts");
    KorvexTest::WriteFileBytes(hostsFile, hosts);
    // Set-up and body run in the child, so changes they make to captured variables stay there; the
    // returned text is what comes back. The parent keeps its own namespaces.
    const KorvexTest::ChildResult result = KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
                return std::string("setup failed: unshare: ") + std::strerror(errno);
            // Mounts made here stay in this namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
                (!hosts.empty() && ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0))
                return std::string("setup failed: mount: ") + std::strerror(errno);
            // In a new network namespace lo exists but is down, so it is brought up before
            // addresses are added and the body connects to anything.
            std::vector<std::vector<std::string>> commands = {{"ip", "link", "set", "lo", "up"}};
            for (const std::string& address : loopbackAddresses)
                commands.push_back({"ip", "addr", "add", address, "dev", "lo"});
            for (const auto& command : commands)
            {
                const KorvexTest::CommandResult done = KorvexTest::RunCommand(command);
                if (done.exitCode != 0)
                    return "setup failed: " + done.output;
            }
            return body();
        });
    // A child killed by a signal returned no text; the signal's number stands in its place, under
    // the same prefix as the other set-up failures.
    return result.exited ? result.text : "setup failed: the child ended by signal " + std::to_string(result.signal);
}

SilentNameServer::SilentNameServer(const std::string& folder)
    : m_process(std::make_unique<BackgroundProcess>(
          std::vector<std::string>{"python3", "-c", SilentNameServerScript}, folder + "/nameserver.log"))
{
    m_process->WaitForOutput("ready");
}

bool SilentNameServer::Started() const
{
    return m_process->Output().find("ready") != std::string::npos;
}

bool SilentNameServer::WaitForQuery() const
{
    // Bounded, so that a look-up that never comes ends the test instead of hanging it.
    for (int attempt = 0; attempt < 3000; ++attempt)
    {
        if (m_process->Output().find("query") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
} // namespace NetworkTest
