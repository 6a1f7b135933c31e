#pragma once
// Peers of the local server tests: python3 raw-socket clients and port holders
// (tests/data/server/clients.py), curl, and a free run of loopback ports.

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class HTTPServer;

namespace ServerTest
{
// A program running beside the test, its standard output and error going to a file and
// its standard input a pipe that stays open until CloseInput. The destructor ends it.
class Peer
{
public:
    Peer(const std::vector<std::string>& argv, const std::string& outputFile);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Waits (bounded) until the output holds the text; false when the peer ended without it.
    bool WaitForOutput(const std::string& text) const;
    std::string Output() const;
    // Writes to the peer's standard input; false when it cannot take it.
    bool WriteInput(const std::string& text);
    void CloseInput();
    // Sends the signal to the peer while it runs.
    void Signal(int signal);
    // Waits for the end; the exit code (-1 after a signal).
    int Wait();
    // Waits up to the bound (ms) for the end; false when the peer still runs.
    bool WaitForEnd(int timeoutMs);
    pid_t Id() const { return m_pid; }

private:
    // Collects the exit status once the peer ended; true when it has.
    bool Reap(bool block) const;

    pid_t m_pid = -1;
    int m_input = -1;
    mutable bool m_done = false;
    mutable int m_exitCode = -1;
    std::string m_outputFile;
};

// python3 with the test clients script and the arguments.
std::vector<std::string> ClientsCommand(const std::vector<std::string>& arguments);

// A first port such that it and the count - 1 ports above it are free on 127.0.0.1
// (random start, so that test programs running side by side rarely collide).
int FreePortRun(int count);

// Lets this process open at least count descriptors (raising its soft limit within the
// hard one); false when the system allows fewer.
bool RaiseDescriptorLimit(int count);

// clients.py park: count connections to 127.0.0.1:port, connection i sending requests[i
// modulo their count]; then ("answers", "leave" or "closed") as clients.py describes, with
// the after request sent on each answered connection. Returns once every request is sent.
std::unique_ptr<Peer> ParkClients(int port, int count, const std::vector<std::string>& requests, const char* then,
                                  const std::string& after, const std::string& outputFile);
// The JSON counts a finished "answers" run printed.
std::string ParkedAnswers(const Peer& clients);

// Waits (up to 20 s) until the server holds this many parked requests. A request counts from
// its park until its worker is done with it, which may be after its client has read the
// answer: a test that parks one poll after another waits for none first. With answered, the
// wait fails at once when it tells that the request meant to park was answered instead.
bool ParkedCountReaches(const HTTPServer& server, int count, const std::function<bool()>& answered = nullptr);
// The same until the count passes the test (a count the parking requests go past).
bool ParkedCountComes(const HTTPServer& server, const std::function<bool(int parked)>& wanted,
                      const std::string& what);

// Whether something accepts connections on 127.0.0.1:port.
bool CanConnect(int port);

// The living processes (zombies left out) whose process group is the given one, from /proc.
std::vector<pid_t> ProcessGroupMembers(pid_t group);
// Waits (up to 30 s) until the group has no living member: a process killed goes only once
// it runs again, which a loaded machine may delay. True when none is left.
bool ProcessGroupEnds(pid_t group);
// The children of the process, zombies (ended, not yet reaped) included, from /proc.
std::vector<pid_t> ChildProcesses(pid_t parent);

// What the server sends back on one connection to 127.0.0.1:port that carries the bytes
// (sent while reading, so a server that answers early and closes is seen), until it
// closes (closed true) or stays silent for the patience.
struct RawAnswer
{
    std::string bytes;
    bool closed = false;
};
RawAnswer RawExchange(int port, const std::string& bytes, int patienceMs = 10000);

// curl's answer: the status code and the text written to standard output.
struct CurlResult
{
    int status = 0;
    std::string output;
};
CurlResult Curl(const std::vector<std::string>& arguments);

// curl -i's answer taken apart: the final status line, its code and reason phrase, the head
// and the body (interim 1xx answers skipped, as a client skips them).
struct HttpAnswer
{
    std::string statusLine;
    int status = 0;
    std::string reason;
    std::string head;
    std::string body;
};
HttpAnswer CurlAnswer(const std::vector<std::string>& arguments);
// The same for curl -i's text.
HttpAnswer ParseHttpAnswer(const std::string& output);
} // namespace ServerTest
