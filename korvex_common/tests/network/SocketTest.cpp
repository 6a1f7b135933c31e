/*
 * Drives Network::Socket through real loopback connections, with peers that are either sockets in
 * the same process or python3 programs. Servers listen on port 0 and the port the system chose is
 * read back before a client connects, so no test depends on a fixed number. LoopbackPair and
 * StartSilentEcho supply ready peers, while ReceiveAll and BecomesUnusable loop over results that
 * arrive in pieces or late. The tests check return codes, exception texts and the state left
 * behind, including what a Close from another thread does to a blocked call. Some tests skip
 * themselves when a tool, a privilege or a resource limit is lacking.
 */
#include "Network/Socket.h"

#include "NetworkTestSupport.h"
#include "TestSupport.h"
#include "Patience.h"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <memory>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{
using Network::KXSocketException;
using Network::Socket;
using NetworkTest::BackgroundProcess;

// python3 server on 127.0.0.1 port 0 that accepts one connection, stays silent until
// it receives a line, then echoes that line and closes.
const char* const SilentEchoScript = R"PY(
import os, socket, sys
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(srv.getsockname()[1])); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
c, _ = srv.accept()
data = b""
while not data.endswith(b"\n"):
    chunk = c.recv(100)
    if not chunk:
        break
    data += chunk
c.sendall(data)
c.close()
)PY";

// Returns the port of a freshly started echo peer, whose process is handed to the caller through
// the pointer. The script listens before it writes the port, and writes under a temporary name
// that it then renames, so once the port file is visible it is complete and a connect can succeed.
// Text that does not start with a number, empty text included, gives 0.
int StartSilentEcho(KorvexTest::TempDir& dir, std::unique_ptr<BackgroundProcess>& process)
{
    process.reset(
        new BackgroundProcess({"python3", "-c", SilentEchoScript, dir.File("port")}, dir.File("log")));
    return std::atoi(NetworkTest::WaitForFile(dir.File("port")).c_str());
}

// A listening socket on the loopback with one client connected to it and accepted.
struct LoopbackPair
{
    // One thread can do all three steps: the kernel completes the client's connect against the
    // listen queue, so Connect returns before Accept is called. The listening address may be IPv4
    // or IPv6, and the client has to dial the loopback host of the same family.
    LoopbackPair()
    {
        listening.CreateServer(0, true);
        const bool ipv6 = listening.GetLocalAddress().GetType() == Network::NetAddress::IPv6;
        client.Connect(NetworkTest::LoopbackHost(ipv6).c_str(), listening.GetLocalAddress().GetPort());
        accepted.reset(listening.Accept());
    }
    Socket listening;
    Socket client;
    std::unique_ptr<Socket> accepted;
};

// Collects bytes until Receive returns 0 or a negative code. A failure therefore looks like an
// early end, and callers have to compare the whole text to notice it.
std::string ReceiveAll(Socket& socket)
{
    std::string text;
    char buffer[256];
    for (int64_t n; (n = socket.Receive(buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST(SocketTest, ReceiveTimesOutOnASilentPeerAndStaysUsable)
{
    KorvexTest::TempDir dir;
    std::unique_ptr<BackgroundProcess> peer;
    const int port = StartSilentEcho(dir, peer);
    Socket socket;
    socket.Connect("127.0.0.1", port);
    EXPECT_EQ(socket.GetState(), Socket::StateConnected);
    EXPECT_EQ(socket.GetRemoteAddress().ToString(), "127.0.0.1:" + std::to_string(port));

    char buffer[10] = {'x', 'x', 'x'};
    // -2 is the code for a wait that ran out. It differs from 0, the peer's close, and the socket
    // stays connected, so the exchange below can go on over it.
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 100), -2);
    EXPECT_TRUE(socket.IsConnected());
    // An empty send must neither throw nor disturb the stream: the echo below still has to be
    // exactly the six bytes of the line.
    socket.Send("", 0);
    socket.GetOutputStream().WriteString("hello\n");
    std::string echoed;
    // TCP may deliver the line in several pieces, so the loop counts bytes rather than reads.
    while (echoed.size() < 6)
    {
        // Refilled before each read, so that a zero found after the data can only have been
        // written by Receive. If the whole line comes at once, n is 6 and buffer[6] must be the
        // terminator.
        std::fill(buffer, buffer + sizeof buffer, 'x');
        const int64_t n = socket.Receive(buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        // A read that fills the buffer leaves no room for a terminator, and buffer[n] would then
        // lie outside the array.
        if (n < static_cast<int64_t>(sizeof buffer))
        {
            EXPECT_EQ(buffer[n], '\0');
        }
        echoed.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(echoed, "hello\n");
    // The peer closed: 0 and a terminated buffer.
    buffer[0] = 'x';
    EXPECT_EQ(socket.GetInputStream().Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
}

// A failed connect uses the socket up. It stays in StateConnecting, so a second Connect is refused
// with a different error from the first, and receiving, sending and serving throw as well. A retry
// needs a new Socket.
TEST(SocketTest, ConnectOnlyFromTheInitialState)
{
    KorvexTest::TempDir dir;
    // A port that was just free: bind port 0, note it, close.
    int freePort;
    {
        // The inner scope destroys the probe, so nothing listens on the port by the time the
        // connect is tried.
        Socket probe;
        probe.CreateServer(0, false);
        freePort = probe.GetLocalAddress().GetPort();
    }
    Socket failed;
    try
    {
        failed.Connect("127.0.0.1", freePort);
        FAIL() << "connect to a closed port succeeded";
    }
    catch (const KXSocketException& e)
    {
        EXPECT_EQ(std::string(e.what()), "Connect to 127.0.0.1:" + std::to_string(freePort) + " failed");
        EXPECT_NE(e.GetErrorCode(), 0);
        EXPECT_FALSE(e.GetError().empty());
    }
    EXPECT_EQ(failed.GetState(), Socket::StateConnecting);
    try
    {
        failed.Connect("127.0.0.1", freePort);
        FAIL();
    }
    catch (const KXIOException& e)
    {
        EXPECT_EQ(e.GetErrorCode(), 21);
        EXPECT_STREQ(e.what(), "Socket is not in initial state");
    }
    char byte;
    EXPECT_THROW(failed.Receive(&byte, 1, 0), KXSocketException);
    EXPECT_THROW(failed.Send("a", 1), KXSocketException);
    EXPECT_THROW(failed.CreateServer(0, true), KXSocketException);
}

// The descriptor of a failed connect is gone with it: a pipe opened afterwards (which
// gets the same number) survives the failed socket's end.
TEST(SocketTest, AFailedConnectLeavesTheNextDescriptorAlone)
{
    int freePort;
    {
        Socket probe;
        probe.CreateServer(0, false);
        freePort = probe.GetLocalAddress().GetPort();
    }
    int ends[2] = {-1, -1};
    {
        // The scope ends the failed socket while the pipe is open. A second close of the old
        // number would then hit the pipe, because the system hands out the lowest free descriptor.
        Socket failed;
        EXPECT_THROW(failed.Connect("127.0.0.1", freePort), KXSocketException);
        ASSERT_EQ(::pipe(ends), 0);
    }
    // F_GETFD gives -1 for a descriptor that is not open, so this looks at the read end without
    // using it up. The write below does the same for the other end, and one byte fits in the
    // pipe's buffer without a reader.
    EXPECT_NE(::fcntl(ends[0], F_GETFD), -1) << "the pipe was closed with the failed socket";
    EXPECT_EQ(::write(ends[1], "x", 1), 1);
    ::close(ends[0]);
    ::close(ends[1]);
}

// A name with two addresses, the first refused: the connect goes on to the next one, in
// the resolver's order (its default policy ranks ::1 above 127.0.0.1).
TEST(SocketTest, ConnectGoesOnToTheNextAddressOfTheName)
{
    if (!NetworkTest::CanMakePrivateNetwork())
        GTEST_SKIP() << "a private network needs root and iproute2 (CI runs as root)";
    const std::string outcome = NetworkTest::RunInPrivateNetwork(
        {},
        []
        {
            // The lambda returns a string, and GTEST_SKIP can only be used in a function returning
            // void. The reason travels out as text and becomes a skip below.
            if (!KorvexTest::HaveIPv6Loopback())
                return std::string("no IPv6 loopback");
            Socket listening;
            listening.CreateServer(0, true);
            Socket client;
            client.Connect("twofold.test", listening.GetLocalAddress().GetPort());
            std::unique_ptr<Socket> accepted(listening.Accept());
            return client.GetRemoteAddress().ToString() +
                   (client.IsConnected() ? " connected" : " not connected");
        },
        "127.0.0.1 localhost\n::1 twofold.test\n127.0.0.1 twofold.test\n");
    if (outcome == "no IPv6 loopback")
        GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome.substr(0, outcome.find(':')), "127.0.0.1") << outcome;
    EXPECT_NE(outcome.find(" connected"), std::string::npos) << outcome;
}

// A socket closed on this side has reached the end of nothing: its reads fail.
TEST(SocketTest, ClosedSocketReceivesNothing)
{
    Socket socket;
    socket.Close();
    EXPECT_TRUE(socket.IsClosed());
    char buffer[4] = {'a', 'b', 'c', 'd'};
    // Closed and not yet connected are told apart: the closed socket returns ReceiveStopped and
    // terminates the buffer, whereas the fresh one below throws.
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 0), Socket::ReceiveStopped);
    EXPECT_EQ(buffer[0], '\0');
    try
    {
        socket.Send("x", 1);
        FAIL();
    }
    catch (const KXSocketException& e)
    {
        EXPECT_STREQ(e.what(), "Send, socket is in invalid state");
    }
    Socket fresh;
    EXPECT_THROW(fresh.Receive(buffer, sizeof buffer, 0), KXSocketException);
    try
    {
        fresh.Accept();
        FAIL();
    }
    catch (const KXSocketException& e)
    {
        EXPECT_STREQ(e.what(), "Socket is not running server");
    }
}

TEST(SocketTest, PortHeldByAnotherProgramIsRefused)
{
    if (!KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    for (const char* bind : {"127.0.0.1", "::1"})
    {
        SCOPED_TRACE(bind);
        KorvexTest::TempDir dir;
        // Port 0 lets the system choose, and -u turns off Python's buffering so that the line
        // naming the port reaches the log at once.
        BackgroundProcess server(
            {"python3", "-u", "-m", "http.server", "0", "--bind", bind, "--directory", dir.Path()},
            dir.File("log"));
        ASSERT_TRUE(server.WaitForOutput(" port ")) << server.Output();
        const std::string output = server.Output();
        // " port " is six characters long, so the conversion starts at the first digit and stops
        // at the space behind the number: "port 40123 (" gives 40123.
        const int port = std::atoi(output.c_str() + output.find(" port ") + 6);
        ASSERT_GT(port, 0);
        Socket socket;
        try
        {
            socket.CreateServer(port, false);
            FAIL() << "bound a port in use";
        }
        catch (const KXSocketException& e)
        {
            EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(port) + " is already in use");
            EXPECT_EQ(e.GetErrorCode(), 0);
        }
        // Unlike a failed Connect, a refused CreateServer leaves the socket in its initial state.
        EXPECT_EQ(socket.GetState(), Socket::StateInitial);
    }
}

TEST(SocketTest, AcceptGivesConnectedSocketsWithoutRemotePort)
{
    KorvexTest::TempDir dir;
    Socket server;
    server.CreateServer(0, true);
    EXPECT_EQ(server.GetState(), Socket::StateListening);
    const bool ipv6 = server.GetLocalAddress().GetType() == Network::NetAddress::IPv6;
    const int port = server.GetLocalAddress().GetPort();
    ASSERT_GT(port, 0);
    EXPECT_THROW(server.CreateServer(0, true), KXSocketException);

    Socket client;
    client.Connect(NetworkTest::LoopbackHost(ipv6).c_str(), port);
    std::unique_ptr<Socket> accepted(server.Accept());
    EXPECT_EQ(accepted->GetState(), Socket::StateConnected);
    EXPECT_EQ(accepted->GetRemoteAddress().GetPort(), 0);
    // The ports differ, 0 on the accepted side and the server's port on the client's, so the
    // addresses are equal only if the false argument leaves the port out of the comparison.
    EXPECT_TRUE(accepted->GetRemoteAddress().Equals(client.GetRemoteAddress(), false));
    EXPECT_EQ(accepted->GetLocalAddress().GetPort(), port);

    std::string big(200000, 'b');
    // A send this large can block once the kernel's buffers are full. It runs on its own thread so
    // that this one can drain the data, and the Close after it is what lets ReceiveAll finish.
    std::thread writer(
        [&]
        {
            accepted->Send(big.data(), big.size());
            accepted->Close();
        });
    EXPECT_EQ(ReceiveAll(client), big);
    writer.join();
}

TEST(SocketTest, CloseFromAnotherThreadEndsAcceptAndReceive)
{
    Socket server;
    server.CreateServer(0, true);
    // The delay gives the main thread time to block in Accept. The order is likely but not
    // certain, so the handler below takes the message of either outcome.
    std::thread closer(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            server.Close();
        });
    try
    {
        server.Accept();
        FAIL() << "accept returned after close";
    }
    catch (const KXSocketException& e)
    {
        // A close that lands before the accept begins is refused up front instead.
        const std::string what = e.what();
        EXPECT_TRUE(what == "Client accept failed" || what == "Socket is not running server") << what;
    }
    closer.join();

    LoopbackPair pair;
    auto& [listening, client, accepted] = pair;
    char buffer[8];
    // Starts as a value the test does not accept, and is read only after the join, when the reader
    // thread can no longer write it.
    int64_t result = 1;
    std::thread reader([&] { result = client.Receive(buffer, sizeof buffer, 0); });
    // Close once the reader is blocked (or about to block): either way it must return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Close();
    reader.join();
    // The wait ends as at the peer's close, but it was our stop: a failure, never the end.
    EXPECT_EQ(result, Socket::ReceiveStopped);
    EXPECT_TRUE(client.IsClosed());
    // Nor does any later read take it for one.
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, 1000), Socket::ReceiveStopped);
}

// A connect whose SYN nobody answers would wait for minutes: a Close ends it at once, as a
// failed connect.
TEST(SocketTest, CloseFromAnotherThreadEndsAConnectWithoutAnswer)
{
    KorvexTest::UnansweredLoopbackPort unanswered;
    Socket client;
    // The outcome comes back as a string, so that a connect that wrongly succeeds and one that
    // fails with another message both show up in the comparison below.
    auto connect = std::async(std::launch::async,
                              [&]
                              {
                                  try
                                  {
                                      client.Connect("127.0.0.1", unanswered.Port());
                                      return std::string("connected");
                                  }
                                  catch (const KXSocketException& e)
                                  {
                                      return std::string(e.what());
                                  }
                              });
    // Waits for the attempt to be under way. Otherwise the Close could land before Connect has
    // begun, which is a different case.
    EXPECT_TRUE(unanswered.WaitForConnectAttempt());
    client.Close();
    // Far more than a close needs, far less than the kernel's own wait.
    if (connect.wait_for(KorvexTest::Patient(std::chrono::seconds(30))) != std::future_status::ready)
    {
        ADD_FAILURE() << "the connect went on after Close";
        unanswered.Close();
    }
    EXPECT_EQ(connect.get(), "Connect to 127.0.0.1:" + std::to_string(unanswered.Port()) + " failed");
    EXPECT_TRUE(client.IsClosed());
}

TEST(SocketTest, SendToAResetPeerThrowsAndCloses)
{
    LoopbackPair pair;
    auto& [listening, client, accepted] = pair;
    accepted->Close();
    const std::string block(65536, 'z');
    // At most 1000 blocks of 65536 bytes, about 65 MB, are offered, so the loop ends even if no
    // send fails.
    try
    {
        // The first sends may still be buffered; the reset arrives within a few.
        for (int i = 0; i < 1000; ++i)
            client.Send(block.data(), block.size());
        FAIL() << "sends to a closed peer kept succeeding";
    }
    catch (const KXSocketException& e)
    {
        EXPECT_STREQ(e.what(), "Send failed");
        // The code is the mbedTLS constant for a reset connection, not an errno value.
        EXPECT_EQ(e.GetErrorCode(), MBEDTLS_ERR_NET_CONN_RESET);
    }
    // Nobody called Close on the client: the failed send closed it.
    EXPECT_TRUE(client.IsClosed());
}

// The select call works on an fd_set, which on Linux holds descriptors only up to 1023. A timed
// wait built on it could not serve the sockets made here, whose numbers lie higher.
TEST(SocketTest, TimedReceiveWorksOnDescriptorsPastFdSetSize)
{
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    if (limit.rlim_max < 1200)
        GTEST_SKIP() << "the hard limit of open files is below 1200";
    // A process may raise its soft limit up to the hard one without privileges. A hard limit of
    // 4096 gives 2048 here, one of 1500 gives 1500.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Fill the descriptors below 1100 so the sockets get higher ones.
    std::vector<int> fillers;
    // Each open takes the lowest free number, so once one reaches 1100 every number below is in
    // use. A failed open gives -1 and ends the loop too.
    for (int fd = 0; fd >= 0 && fd < 1100;)
    {
        fd = open("/dev/null", O_RDONLY);
        if (fd >= 0)
            fillers.push_back(fd);
    }
    {
        LoopbackPair pair;
        auto& [listening, client, accepted] = pair;
        char buffer[4];
        EXPECT_EQ(accepted->Receive(buffer, sizeof buffer, 50), -2);
        EXPECT_EQ(client.Receive(buffer, sizeof buffer, 50), -2);
        client.Send("abc", 3);
        // Three bytes and the terminator exactly fill the buffer of four, and the string
        // comparison below relies on that terminator.
        EXPECT_EQ(accepted->Receive(buffer, sizeof buffer, 1000), 3);
        EXPECT_STREQ(buffer, "abc");
    }
    for (const int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// The descriptors of this process that are sockets.
std::set<int> SocketDescriptors()
{
    std::set<int> sockets;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return sockets;
    while (const dirent* entry = readdir(folder))
    {
        // readlink does not terminate its result. The zeroed array, offered one byte short, keeps
        // a zero at the end.
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // A socket's link reads like "socket:[12345]", so the prefix is enough and a cut-off
        // target does no harm. The entries "." and ".." are not links, so readlink fails on them
        // and they drop out.
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            sockets.insert(std::atoi(entry->d_name));
    }
    closedir(folder);
    return sockets;
}

TEST(SocketTest, EverySocketIsClosedOnExec)
{
    // Sockets the process already held are left out, so that only those made by the pair are
    // judged.
    const std::set<int> before = SocketDescriptors();
    const LoopbackPair pair;
    // Counted so that the test cannot pass with no descriptor examined.
    int made = 0;
    for (const int fd : SocketDescriptors())
    {
        if (before.count(fd) != 0)
            continue;
        ++made;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_EQ(made, 3); // listening, client, accepted
}

TEST(SocketTest, ListeningSocketQueuesABurstOfConnections)
{
    if (!KorvexTest::HaveProgram("ss"))
        GTEST_SKIP() << "ss (iproute2) is not installed";
    Socket listening;
    listening.CreateServer(0, true);
    const std::string port = std::to_string(listening.GetLocalAddress().GetPort());
    // For a listening socket ss shows the backlog in the Send-Q column.
    const KorvexTest::CommandResult listed = KorvexTest::RunCommand({"ss", "-Hltn", "sport = :" + port});
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    std::istringstream columns(listed.output);
    std::string state;
    // A line such as "LISTEN 0 128" gives queued 0 and backlog 128. With no output at all both
    // stay at -1, and the checks below fail.
    long queued = -1;
    long backlog = -1;
    columns >> state >> queued >> backlog;
    EXPECT_EQ(state, "LISTEN") << listed.output;
    EXPECT_GE(backlog, 128) << listed.output; // the TLS library's own default is 10
}

// Waits (bounded) until what the peer did has arrived.
bool BecomesUnusable(Socket& socket)
{
    for (int round = 0; round < 5000; ++round)
    {
        if (!socket.IsIdleUsable())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(SocketTest, IdleConnectionIsUsableUntilThePeerSpeaksOrCloses)
{
    Socket listening;
    listening.CreateServer(0, true);
    const bool ipv6 = listening.GetLocalAddress().GetType() == Network::NetAddress::IPv6;
    const std::string host = NetworkTest::LoopbackHost(ipv6);
    const int port = listening.GetLocalAddress().GetPort();
    char buffer[8];

    Socket quiet;
    quiet.Connect(host.c_str(), port);
    // Accepted straight after its own connect, while no other connection is waiting, so each peer
    // is known to belong to the client just above it.
    std::unique_ptr<Socket> quietPeer(listening.Accept());
    EXPECT_TRUE(quiet.IsIdleUsable());
    EXPECT_TRUE(quiet.IsIdleUsable()); // looking consumes nothing

    // Bytes nobody asked for: they stay readable, but the connection is not idle.
    Socket spoken;
    spoken.Connect(host.c_str(), port);
    std::unique_ptr<Socket> spokenPeer(listening.Accept());
    spokenPeer->Send("y", 1);
    EXPECT_TRUE(BecomesUnusable(spoken));
    EXPECT_EQ(spoken.Receive(buffer, sizeof buffer, 1000), 1);
    EXPECT_EQ(buffer[0], 'y');

    // Closed by the peer.
    Socket dropped;
    dropped.Connect(host.c_str(), port);
    std::unique_ptr<Socket> droppedPeer(listening.Accept());
    droppedPeer->Close();
    EXPECT_TRUE(BecomesUnusable(dropped));
    // 0 reports the peer's close: noticing it in the idle check did not turn it into an error.
    EXPECT_EQ(dropped.Receive(buffer, sizeof buffer, 1000), 0);

    // Our own closed socket.
    quiet.Close();
    EXPECT_FALSE(quiet.IsIdleUsable());
}

TEST(SocketTest, UnreadBytesComeBeforeNewOnes)
{
    LoopbackPair pair;
    auto& [listening, client, accepted] = pair;
    client.Send("new", 3);
    // Unread puts its bytes in front of those already put back, so the second call makes the
    // pending text "01abc". All of it comes before "new", although that was sent earlier.
    accepted->Unread("abc");
    accepted->Unread("01");
    EXPECT_FALSE(accepted->IsIdleUsable());
    char buffer[8] = {};
    EXPECT_EQ(accepted->Receive(buffer, 4, 1000), 4);
    EXPECT_EQ(std::string(buffer, 4), "01ab");
    // Only the "c" is left of the put-back bytes. The read returns it alone, even with room for
    // more, and the bytes from the connection come with the next call.
    EXPECT_EQ(accepted->Receive(buffer, sizeof buffer, 1000), 1);
    EXPECT_STREQ(buffer, "c");
    EXPECT_EQ(accepted->Receive(buffer, sizeof buffer, 1000), 3);
    EXPECT_STREQ(buffer, "new");
}
} // namespace
