#pragma once
// Cradlerun started as the plug-in manager starts it: a real process whose standard
// input and output are pipes of the test.

#include <string>
#include <utility>
#include <vector>

namespace LauncherTest
{
struct LaunchSetup
{
    LaunchSetup(std::vector<std::string> arguments, std::vector<std::string> environment = {})
        : arguments(std::move(arguments)), environment(std::move(environment))
    {
    }

    std::vector<std::string> arguments;
    // Added to the test's own environment ("NAME=value").
    std::vector<std::string> environment;
    // Standard handles the launcher starts without.
    bool closeInput = false;
    bool closeOutput = false;
    // The read end of the output pipe is closed before the launcher starts.
    bool outputUnread = false;
};

class LauncherProcess
{
public:
    explicit LauncherProcess(const LaunchSetup& setup);
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    void Write(const std::string& bytes);
    void CloseInput();
    // Stops reading: the launcher's next write fails.
    void CloseOutput();

    // What the launcher writes within waitMs (less when the output ends first).
    std::string ReadFor(int waitMs);
    // Reads until the output holds at least size bytes or ends.
    std::string ReadAtLeast(size_t size);
    // Everything up to the end of the output.
    std::string ReadToEnd();

    // The exit code, or 128 + the signal that ended the launcher.
    int Wait();

private:
    // Appends what arrives within waitMs; false when the output ended.
    bool ReadSome(std::string& output, int waitMs);

    int m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_exitCode = -1;
};

struct LaunchResult
{
    std::string output;
    int exitCode = -1;
};

// Starts the launcher, writes the input in one write, closes it, reads to the end.
LaunchResult RunLauncher(const std::vector<std::string>& arguments, const std::string& input = {},
                         const std::vector<std::string>& environment = {});

// Paths of the programs under test.
std::string CradlerunPath();
std::string ProbePluginPath();
std::string NoEntryPluginPath();
} // namespace LauncherTest
