/*
 * Starts helper programs with their output sent to a file, then follows them by polling files and
 * the child's status every 10 ms. Reap is the one place that collects the exit status; Wait,
 * WaitForOutput and the destructor go through it and share m_done and m_exitCode. StallingPeer
 * builds on this: it launches its script and learns the port from a file.
 */
#include "BackgroundProcess.h"

#include "TestSupport.h"
#include "Patience.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace KorvexTest
{
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& outputFile,
                                     bool keepStdinOpen)
    : m_outputFile(outputFile)
{
    int input[2] = {-1, -1};
    // A failed pipe2 also lands in the else branch: the program then reads /dev/null and m_stdin
    // stays -1.
    if (keepStdinOpen && pipe2(input, O_CLOEXEC) == 0)
        m_stdin = input[1];
    else
        input[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // If either open failed, m_pid stays -1, which Reap counts as ended, so Wait returns -1 at
    // once.
    if (input[0] >= 0 && output >= 0)
        m_pid = SpawnProgram(argv, input[0], output);
    if (output >= 0)
        close(output);
    if (input[0] >= 0)
        close(input[0]);
}

BackgroundProcess::~BackgroundProcess()
{
    if (m_pid > 0 && !m_done)
    {
        kill(m_pid, SIGTERM);
        Wait();
    }
    // Closed only after the program was reaped, so it sees no early end of input.
    if (m_stdin >= 0)
        close(m_stdin);
}

int BackgroundProcess::Wait()
{
    Reap(true);
    return m_exitCode;
}

bool BackgroundProcess::Reap(bool block) const
{
    // m_done comes first so a collected pid, which the system may reuse, is not waited for again.
    m_done = m_done || m_pid <= 0 || ReapChild(m_pid, block, m_exitCode);
    return m_done;
}

std::string BackgroundProcess::Output() const
{
    return KorvexTest::ReadFileBytes(m_outputFile);
}

bool BackgroundProcess::WaitForOutput(const std::string& text) const
{
    for (;;)
    {
        if (Output().find(text) != std::string::npos)
            return true;
        // Text may arrive between the check above and the end, hence one last read.
        if (Reap(false))
            return Output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string WaitForFile(const std::string& path)
{
    // Bounded so a peer that failed to start ends the test instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + KorvexTest::Patient(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < end)
    {
        struct stat info = {};
        if (stat(path.c_str(), &info) == 0 && info.st_size > 0)
            return KorvexTest::ReadFileBytes(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
}

StallingPeer::StallingPeer(const std::string& folder, const std::string& name, const std::string& prefixHex)
    : m_log(folder + "/" + name + ".log")
{
    // A pause far below any read time-out of the client, far above a busy loop.
    std::vector<std::string> argv = {"python3", DataFile("proxy/stalling_peer.py"),
                                     folder + "/" + name + ".port", m_log, "100"};
    if (!prefixHex.empty())
        argv.push_back(prefixHex);
    m_process.reset(new BackgroundProcess(argv, folder + "/" + name + ".out"));
    // On a time-out the text is empty and the port becomes 0.
    m_port = std::atoi(WaitForFile(folder + "/" + name + ".port").c_str());
}

bool StallingPeer::WaitForClient() const
{
    return !WaitForFile(m_log).empty();
}
} // namespace KorvexTest
