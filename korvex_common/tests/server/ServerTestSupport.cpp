/*
 * Runs the outside parties of the HTTP server tests, child programs, raw sockets and curl, and
 * turns what they do into values a test can check. A Peer's output goes to a file, so waiting for
 * text means reading that file again and again, and the exit status is collected in one place,
 * Reap, which the signalling and waiting methods rely on. ParkClients builds on Peer: it raises
 * the descriptor limit, starts the clients, hands them a JSON plan and waits for their report.
 * Waits here are loops of short sleeps or polls that give up after a bound, apart from Peer::Wait.
 */
#include "ServerTestSupport.h"

#include "Patience.h"
#include "TestSupport.h"

#include "Network/HTTPServer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ServerTest
{
namespace
{
// Bound on waiting for a peer's output line.
const int PeerOutputWaitMs = KorvexTest::PatientMs(20000);
// Bound on waiting for killed processes to go.
const int ProcessEndWaitMs = KorvexTest::PatientMs(30000);
// Step of the sleeping loops. They add up steps instead of reading a clock, so time spent in the
// checks themselves comes on top of the bound.
constexpr int PollMs = 10;

// The port and address must be in network byte order. The cast keeps 16 bits, so the port has to
// lie within 0 to 65535.
sockaddr_in Loopback(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

Peer::Peer(const std::vector<std::string>& argv, const std::string& outputFile) : m_outputFile(outputFile)
{
    // Closed on exec, so that no command started meanwhile keeps the peer's input open.
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        return;
    // Truncated, so text left by an earlier run in the same file cannot satisfy WaitForOutput.
    const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The server's sockets do not live on in the peer (however many there are).
    m_pid = output < 0 ? -1 : KorvexTest::SpawnProgram(argv, input[0], output);
    if (output >= 0)
        close(output);
    // The read end belongs to the peer alone. Were it kept here, the pipe would still have a
    // reader after the peer ended, and a long write could block for good.
    close(input[0]);
    m_input = input[1];
}

Peer::~Peer()
{
    // End of input comes first, then the signal, then a blocking wait that collects the child so
    // that no zombie stays behind.
    CloseInput();
    if (m_pid > 0 && !m_done)
    {
        kill(m_pid, SIGTERM);
        Wait();
    }
}

void Peer::CloseInput()
{
    if (m_input >= 0)
        close(m_input);
    // Forgetting the number makes a second call harmless: the system may have given the same
    // descriptor to another file by then.
    m_input = -1;
}

bool Peer::WriteInput(const std::string& text)
{
    // A pipe may take only part of the text, so the rest is offered again from where the last
    // write stopped. After CloseInput the loop does not run, and only an empty text counts as
    // written.
    size_t written = 0;
    while (m_input >= 0 && written < text.size())
    {
        const ssize_t count = write(m_input, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += static_cast<size_t>(count);
    }
    return written == text.size();
}

void Peer::Signal(int signal)
{
    if (m_pid > 0 && !m_done)
        kill(m_pid, signal);
}

bool Peer::Reap(bool block) const
{
    // Once the child is collected its id may go to another process, so m_done stops both further
    // reaping and signals. A peer that never started has no positive id and counts as done, with
    // the exit code left at -1.
    m_done = m_done || m_pid <= 0 || KorvexTest::ReapChild(m_pid, block, m_exitCode);
    return m_done;
}

int Peer::Wait()
{
    Reap(true);
    return m_exitCode;
}

bool Peer::WaitForEnd(int timeoutMs)
{
    // The end is checked before the bound, so a timeout of 0 still looks once. With 25 ms the
    // checks come at 0, 10, 20 and 30, and the last one gives up.
    for (int waited = 0; !Reap(false); waited += PollMs)
    {
        if (waited >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    }
    return true;
}

std::string Peer::Output() const
{
    return KorvexTest::ReadFileBytes(m_outputFile);
}

bool Peer::WaitForOutput(const std::string& text) const
{
    for (int waited = 0; waited < PeerOutputWaitMs; waited += PollMs)
    {
        if (Output().find(text) != std::string::npos)
            return true;
        // The peer may have written the text between the read above and its end, so the finished
        // file is read once more before the answer is no.
        if (Reap(false))
            return Output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    }
    return false;
}

std::unique_ptr<Peer> ParkClients(int port, int count, const std::vector<std::string>& requests, const char* then,
                                  const std::string& after, const std::string& outputFile)
{
    // Must come before the peer starts, because a child inherits the limit. For 1000 clients it
    // asks for 1256 descriptors, leaving room for files and sockets other than theirs.
    EXPECT_TRUE(RaiseDescriptorLimit(count + 256)) << "the system allows too few descriptors";
    Json::Value plan(Json::objectValue);
    for (const std::string& request : requests)
        plan["requests"].append(request);
    plan["after"] = after.empty() ? Json::Value() : Json::Value(after);
    plan["then"] = then;
    std::unique_ptr<Peer> peer(
        new Peer(ClientsCommand({"park", std::to_string(port), std::to_string(count)}), outputFile));
    // FastWriter puts the plan on a single line ending in a newline, so its end can be told while
    // the input pipe stays open.
    EXPECT_TRUE(peer->WriteInput(Json::FastWriter().write(plan)));
    // The newline is part of the match: without it "parked 10" would also be found in "parked
    // 100".
    EXPECT_TRUE(peer->WaitForOutput("parked " + std::to_string(count) + "\n")) << peer->Output();
    return peer;
}

std::string ParkedAnswers(const Peer& clients)
{
    const std::string output = clients.Output();
    // Skips the "parked N" line that ParkClients waited for. Output without a newline gives an
    // empty string.
    const size_t counts = output.find('\n');
    return counts == std::string::npos ? std::string() : output.substr(counts + 1);
}

bool ParkedCountComes(const HTTPServer& server, const std::function<bool(int parked)>& wanted,
                      const std::string& what)
{
    for (int waited = 0; waited < PeerOutputWaitMs; waited += PollMs)
    {
        if (wanted(server.GetParkedCount()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    }
    ADD_FAILURE() << "parked: " << server.GetParkedCount() << ", expected " << what;
    return false;
}

bool ParkedCountReaches(const HTTPServer& server, int count, const std::function<bool()>& answered)
{
    bool early = false;
    const bool reached = ParkedCountComes(
        server,
        [&](int parked)
        {
            // Looked at after the count: a request answered after its park still counts.
            early = parked != count && answered && answered();
            // An early answer also ends the wait, as the count may then never come. That is why
            // the result below needs both flags.
            return parked == count || early;
        },
        std::to_string(count));
    if (early)
        ADD_FAILURE() << "answered instead of parked (parked: " << server.GetParkedCount() << ", expected "
                      << count << ")";
    return reached && !early;
}

bool RaiseDescriptorLimit(int count)
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t wanted = static_cast<rlim_t>(count);
    // The limit is only ever raised. With soft 1024 and hard 4096, a count of 1256 sets the soft
    // limit to 1256, while 5000 returns false and changes nothing. RLIM_INFINITY is tested apart,
    // so the code does not depend on how it compares with a number.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
    {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
            return false;
        limit.rlim_cur = wanted;
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    return true;
}

std::vector<std::string> ClientsCommand(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"python3", KorvexTest::DataFile("server/clients.py")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

int FreePortRun(int count)
{
    std::mt19937 random(static_cast<unsigned>(std::random_device()()));
    // Below the system's ephemeral range, so no outgoing connection takes them meanwhile.
    std::uniform_int_distribution<int> start(20000, 32000 - count);
    // Each try probes a whole run by binding every port and stops at the first one taken. For a
    // count of 10 the start is at most 31990, so the run ends at 31999 or below. The sockets are
    // closed again, so the ports are found free but not reserved for the caller.
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const int first = start(random);
        bool free = true;
        for (int port = first; free && port < first + count; ++port)
        {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in address = Loopback(port);
            free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            close(fd);
        }
        if (free)
            return first;
    }
    return -1;
}

bool CanConnect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

namespace
{
// The processes of /proc whose stat fields pass the test, zombies included when asked.
std::vector<pid_t> Processes(bool withZombies, const std::function<bool(long parent, long group)>& test)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = KorvexTest::ReadFileBytes(entry.path().string() + "/stat");
        // "pid (comm) state ppid pgrp ...": the name may hold anything up to its last ')'.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // Reading starts after the last ')': "12 (a) b) S 1 12" leaves "S 1 12", which gives state
        // S, parent 1 and group 12.
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        long processGroup = 0;
        fields >> state >> parent >> processGroup;
        if ((withZombies || state != "Z") && test(parent, processGroup))
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}
} // namespace

std::vector<pid_t> ProcessGroupMembers(pid_t group)
{
    return Processes(false, [group](long, long processGroup) { return processGroup == group; });
}

bool ProcessGroupEnds(pid_t group)
{
    // A group without living members, even one that never existed, counts as ended at once.
    for (int waited = 0; !ProcessGroupMembers(group).empty(); waited += PollMs)
    {
        if (waited >= ProcessEndWaitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    }
    return true;
}

std::vector<pid_t> ChildProcesses(pid_t parent)
{
    // Zombies are kept here, so a child that ended but was never reaped still shows up.
    return Processes(true, [parent](long parentId, long) { return parentId == parent; });
}

RawAnswer RawExchange(int port, const std::string& bytes, int patienceMs)
{
    RawAnswer answer;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in address = Loopback(port);
    // A non-blocking connect normally reports EINPROGRESS, and the poll below then waits for its
    // outcome.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    {
        close(fd);
        return answer;
    }
    size_t sent = 0;
    char block[65536];
    for (;;)
    {
        // POLLOUT is asked for only while bytes remain. An idle socket is nearly always writable,
        // so asking longer would make poll return at once and the patience would never run out.
        // The patience starts anew with each poll.
        pollfd peer = {fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (poll(&peer, 1, patienceMs) <= 0)
            break;
        if ((peer.revents & POLLOUT) != 0)
        {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test program.
            const ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count > 0)
                sent += static_cast<size_t>(count);
            else if (errno != EAGAIN)
                sent = bytes.size(); // refused: read what was answered
        }
        if ((peer.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            const ssize_t count = recv(fd, block, sizeof block, 0);
            if (count > 0)
            {
                answer.bytes.append(block, static_cast<size_t>(count));
            }
            else if (count == 0 || errno != EAGAIN)
            {
                // Reached on an orderly close and on a reset alike, after the bytes received so
                // far were kept.
                answer.closed = true;
                break;
            }
        }
    }
    close(fd);
    return answer;
}

CurlResult Curl(const std::vector<std::string>& arguments)
{
    // The status code goes last on its own line. The bound only keeps a broken server from
    // hanging the test; a run under a slow checker (scripts/memcheck) widens it.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time",
                                     std::to_string(KorvexTest::Patient(std::chrono::seconds(20)).count()), "-w",
                                     "\n%{http_code}"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const KorvexTest::CommandResult run = KorvexTest::RunCommand(argv);
    CurlResult result;
    // Searching from the end keeps newlines within the body: "a\nb\n200" splits into output "a\nb"
    // and status 200.
    const size_t last = run.output.rfind('\n');
    if (last == std::string::npos)
        return result;
    result.status = std::atoi(run.output.c_str() + last + 1);
    result.output = run.output.substr(0, last);
    return result;
}

HttpAnswer CurlAnswer(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"-i"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ParseHttpAnswer(Curl(argv).output);
}

HttpAnswer ParseHttpAnswer(const std::string& output)
{
    HttpAnswer answer;
    std::string rest = output;
    for (;;)
    {
        const size_t end = rest.find("\r\n\r\n");
        if (rest.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
            return answer;
        // The head keeps the line end of its last header, and the body starts after the blank
        // line, 4 characters past the match.
        answer.head = rest.substr(0, end + 2);
        answer.statusLine = answer.head.substr(0, answer.head.find("\r\n"));
        const std::string& line = answer.statusLine;
        const size_t codeAt = line.find(' ');
        answer.status = std::atoi(line.c_str() + codeAt + 1);
        const size_t reasonAt = line.find(' ', codeAt + 1);
        answer.reason = reasonAt == std::string::npos ? std::string() : line.substr(reasonAt + 1);
        answer.body = rest.substr(end + 4);
        if (answer.status >= 200)
            return answer;
        // After "HTTP/1.1 100 Continue" the next round parses the text behind it, so a following
        // 200 replaces every field. If no further head follows, the interim answer is returned
        // with that text as its body.
        rest = answer.body;
    }
}
} // namespace ServerTest
