/*
 * Runs the launcher as a child process and talks to it through two pipes, one for its standard
 * input and one for its output. The constructor makes the pipes, starts the process and keeps only
 * the test's ends; tests then write requests, close the input to mark their end, and read answers
 * against a deadline. Wait collects the exit code once and remembers it, and the destructor kills
 * a launcher nobody waited for. RunLauncher strings these steps together for the plain case.
 */
#include "LauncherProcess.h"

#include "KorvexBuiltPaths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace LauncherTest
{
namespace
{
// Longest wait for the launcher's output to end: generous for a loaded machine.
constexpr int OutputEndWaitMs = 60000;

// Both ends close on exec, so the child keeps only the copies dup2 puts on its standard handles.
// If it inherited the write end of its own input, it would never see that input end. There is no
// destructor: whoever makes a pipe closes its ends.
struct Pipe
{
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        read = fds[0];
        write = fds[1];
    }
};

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // Marks the descriptor as closed, so closing it again does nothing.
    fd = -1;
}
} // namespace

LauncherProcess::LauncherProcess(const LaunchSetup& setup)
{
    // A launcher that quits early must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe input;
    Pipe output;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup.closeInput)
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    else
        posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
    if (setup.closeOutput)
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    else
        posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    // Leaves m_output at -1, which ReadSome treats as an output that has ended.
    if (setup.outputUnread)
        CloseFd(output.read);

    std::vector<std::string> arguments{CradlerunPath()};
    arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
    // The pointers lead into the strings above, so those vectors must be complete before this and
    // stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment(setup.environment);
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable)
        envp.push_back(*variable);
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The test must drop the child's ends: while it held the write end, reading would never reach
    // the end of the output.
    CloseFd(input.read);
    CloseFd(output.write);
    m_input = input.write;
    m_output = output.read;
    // The destructor does not run for a constructor that throws, so the pipes are closed here.
    if (error != 0)
    {
        CloseFd(m_input);
        CloseFd(m_output);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    m_pid = pid;
}

LauncherProcess::~LauncherProcess()
{
    CloseFd(m_input);
    CloseFd(m_output);
    if (m_pid > 0 && m_exitCode < 0)
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void LauncherProcess::Write(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(m_input, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A fatal assertion leaves only this function; the calling test goes on.
        ASSERT_GT(n, 0) << "the launcher stopped reading";
        done += static_cast<size_t>(n);
    }
}

void LauncherProcess::CloseInput()
{
    CloseFd(m_input);
}

void LauncherProcess::CloseOutput()
{
    CloseFd(m_output);
}

bool LauncherProcess::ReadSome(std::string& output, int waitMs)
{
    if (m_output < 0)
        return false;
    pollfd ready{m_output, POLLIN, 0};
    // A timeout is not the end of the output, so it returns true and the callers look at their own
    // clocks.
    if (::poll(&ready, 1, waitMs) <= 0)
        return true;
    char buffer[65536];
    const ssize_t n = ::read(m_output, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    output.append(buffer, static_cast<size_t>(n));
    return true;
}

std::string LauncherProcess::ReadFor(int waitMs)
{
    std::string output;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0 || !ReadSome(output, static_cast<int>(left)))
            return output;
    }
}

std::string LauncherProcess::ReadAtLeast(size_t size)
{
    std::string output;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(OutputEndWaitMs);
    // Short waits let the deadline be checked between reads. The result may be longer than size,
    // as each read takes whatever is there.
    while (output.size() < size && std::chrono::steady_clock::now() < end && ReadSome(output, 100))
    {
    }
    return output;
}

std::string LauncherProcess::ReadToEnd()
{
    std::string output;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(OutputEndWaitMs);
    while (std::chrono::steady_clock::now() < end && ReadSome(output, 100))
    {
    }
    return output;
}

int LauncherProcess::Wait()
{
    // A process can be waited for only once, so later calls get the stored code.
    if (m_exitCode >= 0)
        return m_exitCode;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A launcher killed by SIGKILL (9) gives 137.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_exitCode;
}

LaunchResult RunLauncher(const std::vector<std::string>& arguments, const std::string& input,
                         const std::vector<std::string>& environment)
{
    LauncherProcess launcher({arguments, environment});
    if (!input.empty())
        launcher.Write(input);
    // The end of the input is what lets the launcher finish; without it ReadToEnd would run into
    // its deadline.
    launcher.CloseInput();
    LaunchResult result;
    result.output = launcher.ReadToEnd();
    result.exitCode = launcher.Wait();
    return result;
}

std::string CradlerunPath()
{
    return CRADLERUN_PATH;
}

std::string ProbePluginPath()
{
    return PROBE_PLUGIN_PATH;
}

std::string NoEntryPluginPath()
{
    return NO_ENTRY_PLUGIN_PATH;
}
} // namespace LauncherTest
