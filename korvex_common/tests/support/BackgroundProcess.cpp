#include "BackgroundProcess.h"

#include "TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace KorvexTest
{
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& outputFile,
                                     bool keepStdinOpen)
    : m_outputFile(outputFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int pipeFds[2] = {-1, -1};
    if (keepStdinOpen && pipe2(pipeFds, O_CLOEXEC) == 0)
    {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        m_stdin = pipeFds[1];
    }
    else
    {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[0] >= 0)
        close(pipeFds[0]);
}

BackgroundProcess::~BackgroundProcess()
{
    if (m_pid > 0 && !m_done)
    {
        kill(m_pid, SIGTERM);
        Wait();
    }
    if (m_stdin >= 0)
        close(m_stdin);
}

int BackgroundProcess::Wait()
{
    if (m_pid <= 0 || m_done)
        return m_exitCode;
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    m_done = true;
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m_exitCode;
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
        if (m_pid <= 0 || m_done || waitpid(m_pid, nullptr, WNOHANG) != 0)
            return Output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string WaitForFile(const std::string& path)
{
    // Bounded so a peer that failed to start ends the test instead of hanging it.
    for (int attempt = 0; attempt < 3000; ++attempt)
    {
        struct stat info = {};
        if (stat(path.c_str(), &info) == 0 && info.st_size > 0)
            return KorvexTest::ReadFileBytes(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
}
} // namespace KorvexTest
