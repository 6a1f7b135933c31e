#pragma once
// Peers of the tests: programs (python3 fakes of services, curl, openssl) run beside a
// test and talking to the library over 127.0.0.1 / ::1.

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace KorvexTest
{
// A program running beside the test. Its standard output and error go to a file; the
// destructor ends it (SIGTERM) unless it already ended.
class BackgroundProcess
{
public:
    // keepStdinOpen: standard input is a pipe that stays open until the process ends.
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& outputFile,
                      bool keepStdinOpen = false);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Waits for the end; the exit code (-1 when killed by a signal).
    int Wait();
    std::string Output() const;
    // Waits until the output holds the text (or the process ended); true when it does.
    bool WaitForOutput(const std::string& text) const;

private:
    // Collects the exit status once the process ended (ReapChild); true when it has.
    bool Reap(bool block) const;

    pid_t m_pid = -1;
    int m_stdin = -1;
    mutable int m_exitCode = -1;
    mutable bool m_done = false;
    std::string m_outputFile;
};

// Waits until the file exists and is not empty, then returns its content (the peers
// write their port this way, through a rename so the content is complete).
std::string WaitForFile(const std::string& path);

// proxy/stalling_peer.py on 127.0.0.1: takes one connection and never finishes its answer.
// Silent, or with a prefix (hex) that it sends and then follows with one byte at a time,
// slowly, so that the client's reads never time out. Its files go to the folder, named
// after the name.
class StallingPeer
{
public:
    // A prefix for a TLS client: a record header announcing 16 KiB of handshake, whose
    // bytes then come one at a time, so the handshake waits for ever without timing out.
    static constexpr const char* EndlessTlsHandshake = "1603034000";
    // An HTTP answer whose head promises a body of a million bytes that then come one at a
    // time: "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n".
    static constexpr const char* DrippingHttpAnswer = "485454502f312e3120323030204f4b0d0a436f6e74656e742d4c656e677468"
                                                      "3a20313030303030300d0a0d0a";

    StallingPeer(const std::string& folder, const std::string& name,
                 const std::string& prefixHex = std::string());

    int Port() const { return m_port; }
    // Waits (bounded) until the client's first bytes have arrived; true when they have.
    bool WaitForClient() const;
    // Ends the peer (and so its connection).
    void Stop() { m_process.reset(); }

private:
    std::string m_log;
    int m_port = 0;
    std::unique_ptr<BackgroundProcess> m_process;
};
} // namespace KorvexTest
