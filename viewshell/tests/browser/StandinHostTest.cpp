// The stand-in host as a user meets it: its tool page (client://ui/index.html) in the real
// bridge it starts shows the host's model from the host's own server and follows its
// selection; the token the host prints keeps working after it opened the browser.
#include "BrowserTestSupport.h"
#include "KorvexBuiltPaths.h"

#include "CUtils.h"
#include "JsonTestSupport.h"
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace BrowserTest;

// The stand-in host program, serving on a port the system chooses, with a root and a user's
// data folder of its own.
class StandinHost
{
public:
    // wrapper: a command that runs the host (the host's command line follows it). typed: the
    // host's standard input is a pipe the test types into (Type), else it reads nothing.
    explicit StandinHost(const std::string& root, const std::vector<std::string>& extra = {},
                         const std::vector<std::string>& wrapper = {}, const std::string& program = KORVEX_STANDIN_HOST,
                         bool typed = false)
        : m_childrenBefore(KorvexTest::RunningChildren())
    {
        std::vector<std::string> command = wrapper;
        // The user's own data beside the root, in the test's folder too.
        command.insert(command.end(), {program, "--port", "0", "--range", "0", "--root", root, "--user-data",
                                       root + "-user"});
        command.insert(command.end(), extra.begin(), extra.end());
        m_started = Process::Start(command, m_process,
                                   typed ? Process::Streams::InputAndJoinedOutputPipes
                                         : Process::Streams::JoinedOutputPipe,
                                   Process::Group::Own) == 0;
    }
    ~StandinHost()
    {
        if (m_process && m_process->IsRunning())
        {
            ::kill(m_process->Id(), SIGTERM);
            if (!m_process->WaitFor(20000))
                m_process->Kill();
        }
        // What its bridge's engine started ends after the bridge, writing under the root (it
        // comes to this process, BrowserTestMain).
        EXPECT_TRUE(KorvexTest::WaitForChildrenToEnd(m_childrenBefore)) << "the engine's processes did not end";
    }

    // Reads the output until the line that the marker begins (or the marker's last line
    // begins) is whole; its rest.
    std::string ReadLine(const std::string& marker)
    {
        for (;;)
        {
            const size_t at = m_output.find(marker);
            const size_t end = at != std::string::npos ? m_output.find('\n', at + marker.size()) : std::string::npos;
            if (end != std::string::npos)
                return m_output.substr(at + marker.size(), end - at - marker.size());
            char buffer[4096];
            if (!m_started || !m_process->WaitForOutput(60000))
                return std::string();
            const long read = m_process->ReadOutput(buffer, sizeof buffer);
            if (read <= 0)
                return std::string();
            m_output.append(buffer, static_cast<size_t>(read));
        }
    }
    const std::string& Output() const { return m_output; }
    // A line the user types at the host's console.
    bool Type(const std::string& line) { return m_started && m_process->WriteInput(line.data(), line.size()) &&
                                                m_process->WriteInput("\n", 1); }
    pid_t Id() const { return m_process ? m_process->Id() : -1; }
    // Stops the host with the signal, sent to the host alone or to its process group, as a
    // terminal sends Ctrl-C to its foreground group; its exit code (-1 when it does not end in
    // time).
    int Stop(int signal, bool wholeGroup = false)
    {
        if (!m_process || ::kill(wholeGroup ? -m_process->Id() : m_process->Id(), signal) != 0 ||
            !m_process->WaitFor(60000))
            return -1;
        char buffer[4096];
        for (long read; m_process->OutputAvailable() > 0 && (read = m_process->ReadOutput(buffer, sizeof buffer)) > 0;)
            m_output.append(buffer, static_cast<size_t>(read));
        return m_process->ExitCode();
    }

private:
    const std::vector<pid_t> m_childrenBefore;
    std::unique_ptr<Process> m_process;
    bool m_started = false;
    std::string m_output;
};

// The status code of one request to the host with the token (and a body, as a POST).
std::string Status(const std::string& address, const std::string& token, const std::string& route,
                   const std::string& body = std::string())
{
    std::vector<std::string> command = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                        "-H", "X-Korvex-Access-Token: " + token, address + route};
    if (!body.empty())
        command.insert(command.end() - 1, {"--data-binary", body});
    return KorvexTest::RunCommand(command).output;
}

// The sample model with one more wall, of an id of this run's own; the model file's path.
std::string ModelWithExtraWall(KorvexTest::TempDir& folder, const std::string& wallId)
{
    Json::Value model;
    std::string errors;
    std::istringstream sample(KorvexTest::ReadFileBytes(KORVEX_STANDIN_SAMPLE_MODEL));
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), sample, &model, &errors)) << errors;
    Json::Value wall(Json::objectValue);
    wall["type"] = "wall";
    wall["id"] = wallId;
    wall["story"] = 1;
    wall["pen"] = 1;
    wall["start"].append(0.0);
    wall["start"].append(0.0);
    wall["end"].append(5.0);
    wall["end"].append(0.0);
    wall["height"] = 2.5;
    wall["thickness"] = 0.2;
    model["elements"].append(wall);
    const std::string path = folder.File("model.json");
    KorvexTest::WriteFileBytes(path, Json::writeString(Json::StreamWriterBuilder(), model));
    return path;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The X11 id of the window the host reports after --open-tool.
std::string OpenedWindow(StandinHost& host)
{
    const std::string opened = host.ReadLine("Browser ");
    const size_t at = opened.find("(window ");
    if (opened.rfind("opened ", 0) != 0 || at == std::string::npos)
        return std::string();
    return opened.substr(at + 8, opened.find(')', at) - at - 8);
}

// The tool page as a user meets it: the host opens it in the real bridge, the page reads the
// model from the host's server with the address and token the bridge hands it, lists every
// element (the extra wall too), and marks the selection a user posts with the printed token.
TEST(BrowserStandinHost, ToolPageShowsTheModelAndFollowsTheSelection)
{
    KorvexTest::TempDir root;
    const std::string wallId = "W-" + CUtils::GetRandomASCIIString(8, 36);
    StandinHost host(root.File("host"), {"--model", ModelWithExtraWall(root, wallId), "--open-tool",
                                         "client://ui/index.html"});
    const std::string address = host.ReadLine("serving on ");
    const std::string token = host.ReadLine("Access token: ");
    ASSERT_FALSE(token.empty()) << host.Output();
    const std::string window = OpenedWindow(host);
    ASSERT_FALSE(window.empty()) << host.Output();

    RecordingListener waits;
    std::string text;
    // The elements and the host's selection come by requests of their own: the page shows
    // both once each has been answered (a copy taken meanwhile is taken again).
    ASSERT_TRUE(waits.WaitFor([&] {
        text = WindowText(window);
        const std::vector<std::string> shown = Lines(text);
        return text.find("10 elements") != std::string::npos &&
               std::count(shown.begin(), shown.end(), "Selection: W1") == 1;
    })) << text;
    EXPECT_NE(text.find("korvex.isCef = true"), std::string::npos) << text;
    // Each type in its order, the host's selection (W1) marked; a copied row's cells are
    // joined by tabs, an empty one leaves nothing.
    const std::vector<std::string> rows = {
        "\u2714\twall\tW1\t0\tlength 8.00 m, height 3.00 m, thickness 0.30 m",
        "wall\tW4\t0\tlength 6.00 m, height 3.00 m, thickness 0.30 m",
        "wall\t" + wallId + "\t1\tlength 5.00 m, height 2.50 m, thickness 0.20 m",
        "slab\tS1\t0\tthickness 0.25 m, pen 2",
        "door\t#23\t0\tin W1, width 0.90 m, height 2.10 m",
        "window\tN1\t0\tin W2, width 1.20 m, height 1.50 m, sill 0.90 m",
        "zone\tZ1\t0\t1.01 Living room",
        "Selection: W1",
    };
    std::vector<std::string> lines = Lines(text);
    auto line = lines.begin();
    for (const std::string& row : rows)
    {
        line = std::find(line, lines.end(), row);
        ASSERT_NE(line, lines.end()) << "no line \"" << row << "\" in its place in\n" << text;
    }

    // The user selects the extra wall in the host: the page follows.
    ASSERT_EQ(Status(address, token, "selection", "[\"" + wallId + "\"]"), "200");
    EXPECT_TRUE(waits.WaitFor([&] {
        text = WindowText(window);
        lines = Lines(text);
        return std::count(lines.begin(), lines.end(), "Selection: " + wallId) == 1;
    })) << text;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "\u2714\twall\t" + wallId + "\t1\tlength 5.00 m, height 2.50 m, "
                                                                                  "thickness 0.20 m"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "wall\tW1\t0\tlength 8.00 m, height 3.00 m, thickness 0.30 m"), 1);
}

// The page's dialogs are the host's: asked on its console as its own dialogs are, each shown
// before it is answered from the host's standard input (a folder the user types, with its
// files; a folder dialog cancelled by an empty line; a confirmation), and the page hears the
// answers.
TEST(BrowserStandinHost, ThePagesDialogsAreAskedOnTheHostsConsole)
{
    KorvexTest::TempDir root;
    const std::string chosen = root.File("chosen folder \xC3\xB6");
    std::filesystem::create_directories(chosen);
    KorvexTest::WriteFileBytes(chosen + "/plan.txt", "plan");
    FixtureSite site;
    site.AddPage("tool", R"(<html><head><title>Dialogs</title></head><body><script>
        const pick = prompt => new Promise(done => korvex.showDirectoryPicker(done, prompt));
        (async () => {
            const out = [];
            const picked = await pick('Pick a folder');
            out.push(picked.path);
            out.push(await new Promise(done => {
                const found = [];
                picked.dirAsync(entry => entry.name !== undefined ? found.push(entry.name) : done(found.join(',')), false);
            }));
            out.push(String(await pick('Pick another folder')));
            out.push(String(confirm('Go on?')));
            fetch('/report/dialogs', {method: 'POST', body: out.join('|')});
        })();
        </script></body></html>)");
    StandinHost host(root.File("host"), {"--open-tool", site.Url("page/tool")}, {}, KORVEX_STANDIN_HOST, true);
    ASSERT_FALSE(OpenedWindow(host).empty()) << host.Output();
    // Each prompt shows on the console (its title, none for a folder dialog, and its text)
    // before the user answers it; the next follows the question of the one before.
    EXPECT_EQ(host.ReadLine("[] Pick a "), "folder") << host.Output();
    ASSERT_TRUE(host.Type(chosen));
    EXPECT_EQ(host.ReadLine("Folder (empty to cancel): [] Pick another "), "folder") << host.Output();
    ASSERT_TRUE(host.Type(""));
    EXPECT_EQ(host.ReadLine("Folder (empty to cancel): [Korvex Tools] Go on"), "?") << host.Output();
    ASSERT_TRUE(host.Type("y"));
    EXPECT_EQ(site.WaitForReport("dialogs"), chosen + "/|plan.txt|false|true") << host.Output();
    // The question was asked as the host asks its own.
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
    EXPECT_NE(host.Output().find("] Go on?\nYes/No? "), std::string::npos) << host.Output();
}

// The host's children that have ended and wait to be reaped.
std::vector<std::string> DefunctChildren(pid_t parent)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string status = KorvexTest::ReadFileBytes(entry.path().string() + "/status");
        if (status.find("\nPPid:\t" + std::to_string(parent) + "\n") != std::string::npos &&
            status.find("\nState:\tZ") != std::string::npos)
            found.push_back(status.substr(0, status.find('\n')));
    }
    return found;
}

// The display the browser shows on goes away: the bridge ends with it, the host reaps it,
// says the browser ended, and serves on.
TEST(BrowserStandinHost, BrowserWhoseDisplayWentAwayIsReapedAndReported)
{
    int number = 700;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    std::unique_ptr<Process> display;
    ASSERT_EQ(Process::Start({"Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
                             display),
              0);
    RecordingListener waits;
    ASSERT_TRUE(waits.WaitFor([number] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)); }));
    const std::string realDisplay = std::getenv("DISPLAY");
    const std::string realAuthority = std::getenv("XAUTHORITY") != nullptr ? std::getenv("XAUTHORITY") : "";
    ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
    ::unsetenv("XAUTHORITY");
    KorvexTest::TempDir root;
    StandinHost host(root.File("host"), {"--open-tool", "client://ui/index.html"});
    ::setenv("DISPLAY", realDisplay.c_str(), 1);
    if (!realAuthority.empty())
        ::setenv("XAUTHORITY", realAuthority.c_str(), 1);
    const std::string address = host.ReadLine("serving on ");
    const std::string token = host.ReadLine("Access token: ");
    ASSERT_EQ(host.ReadLine("Browser ").rfind("opened", 0), 0u) << host.Output();

    // Ended as a display server ends (its lock file and socket go with it).
    ::kill(display->Id(), SIGTERM);
    display->Wait();
    EXPECT_EQ(host.ReadLine("The browser ended"), ".") << host.Output();
    EXPECT_TRUE(waits.WaitFor([&host] { return DefunctChildren(host.Id()).empty(); }))
        << DefunctChildren(host.Id()).front();
    EXPECT_EQ(Status(address, token, "ping"), "200");
}

// The names below the folder that begin with the prefix, as paths.
std::vector<std::string> NamesBeginningWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
        if (entry->path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry->path().string());
    return found;
}

// A user stops the host (Ctrl-C) while its browser shows a page: the browser closes as its
// user would close it, and nothing of it stays behind, neither the engine's extension folder
// (in the bridge's own temporary folder, under the root or, where a file stands at "Temp",
// in the user's own temporary folder) nor anything in the system's temporary folder.
TEST(BrowserStandinHost, ANormalStopLeavesNothingOfTheBrowserBehind)
{
    for (const bool sharedTemporaryFolder : {true, false})
    {
        SCOPED_TRACE(sharedTemporaryFolder ? "with the shared temporary folder" : "with the user's own");
        KorvexTest::TempDir root;
        KorvexTest::TempDir system; // the system's temporary folder of the host and its bridge
        const UsersOwnTemporaryFolder own;
        const std::string temp = sharedTemporaryFolder ? root.File("host/Korvex/Temp") : own.Path();
        // A file where the shared temporary folder would be.
        if (!sharedTemporaryFolder)
        {
            std::filesystem::create_directories(root.File("host/Korvex"));
            KorvexTest::WriteFileBytes(root.File("host/Korvex/Temp"), "");
        }
        const std::string realTemp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", system.Path().c_str(), 1);
        StandinHost host(root.File("host"), {"--open-tool", "client://ui/index.html"});
        realTemp.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", realTemp.c_str(), 1);
        ASSERT_EQ(host.ReadLine("Browser ").rfind("opened", 0), 0u) << host.Output();
        // The engine's extension folder while it runs (in the user's own folder, of this build).
        const auto extensionFolders = [&]
        { return sharedTemporaryFolder ? NamesBeginningWith(temp, ".viewshell-") : own.ExtensionFolders(); };
        EXPECT_EQ(extensionFolders().size(), 1u);

        EXPECT_EQ(host.Stop(SIGINT), 0) << host.Output();
        EXPECT_NE(host.Output().find("Stopping on signal " + std::to_string(SIGINT) + "."), std::string::npos)
            << host.Output();
        EXPECT_EQ(extensionFolders(), std::vector<std::string>());
        EXPECT_EQ(KorvexTest::FileNames(system.Path()), std::vector<std::string>());
    }
}

// The process's state letter as /proc shows it; 0 when it is gone.
char StateOf(pid_t process)
{
    const std::string stat = KorvexTest::ReadFileBytes("/proc/" + std::to_string(process) + "/stat");
    const size_t nameEnd = stat.rfind(')');
    return nameEnd == std::string::npos || nameEnd + 2 >= stat.size() ? 0 : stat[nameEnd + 2];
}

// Those of the processes that still run.
std::vector<pid_t> StillRunning(std::vector<pid_t> processes)
{
    processes.erase(std::remove_if(processes.begin(), processes.end(), [](pid_t process) {
                        const char state = StateOf(process);
                        return state == 0 || state == 'Z' || state == 'X';
                    }),
                    processes.end());
    return processes;
}

// Every process below the given one (its children, theirs, and so on; its children only
// when asked) that runs now.
std::vector<pid_t> RunningDescendants(pid_t ancestor, bool childrenOnly = false)
{
    std::vector<std::pair<pid_t, pid_t>> parents; // (process, its parent)
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string status = KorvexTest::ReadFileBytes(entry.path().string() + "/status");
        const size_t at = status.find("\nPPid:\t");
        const pid_t process = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
        if (process > 0 && at != std::string::npos)
            parents.emplace_back(process, static_cast<pid_t>(std::atol(status.c_str() + at + 7)));
    }
    std::vector<pid_t> found = {ancestor};
    for (size_t next = 0; next < found.size() && (!childrenOnly || next == 0); ++next)
        for (const auto& [process, parent] : parents)
            if (parent == found[next])
                found.push_back(process);
    found.erase(found.begin());
    return StillRunning(found);
}

// Sets TMPDIR for what starts while it lives, and puts the old value back.
class SystemTemporaryFolder
{
public:
    explicit SystemTemporaryFolder(const std::string& path)
        : m_old(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "")
    {
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~SystemTemporaryFolder() { m_old.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", m_old.c_str(), 1); }

private:
    const std::string m_old;
};

// A root whose shared temporary folder cannot be made (a file lies where it would be): the
// host and its bridge keep their files, the engine's extension folder among them, in the
// user's own temporary folder.
std::string RootWithoutTemporaryFolder(const KorvexTest::TempDir& root)
{
    std::filesystem::create_directories(root.File("host/Korvex"));
    KorvexTest::WriteFileBytes(root.File("host/Korvex/Temp"), "");
    return root.File("host");
}

// Ctrl-C at the host's terminal reaches the host's whole process group right after a page
// wrote to its local storage: the browser's processes are not in that group, the host closes
// its browser as its user would, and what the page wrote is there at the next start.
TEST(BrowserStandinHost, CtrlCAtTheTerminalRightAfterAPagesWriteKeepsWhatItWrote)
{
    KorvexTest::TempDir root;
    FixtureSite site;
    site.AddPage("store", "<html><body><script>localStorage.setItem('kept', 'written before Ctrl-C');"
                          "fetch('/report/stored', {method: 'POST', body: 'stored'});</script></body></html>");
    site.AddPage("read", "<html><body><script>fetch('/report/found', {method: 'POST', "
                         "body: String(localStorage.getItem('kept'))});</script></body></html>");
    {
        StandinHost host(root.File("host"), {"--open-tool", site.Url("page/store")});
        ASSERT_EQ(host.ReadLine("Browser ").rfind("opened", 0), 0u) << host.Output();
        ASSERT_EQ(site.WaitForReport("stored"), "stored");
        EXPECT_EQ(host.Stop(SIGINT, true), 0) << host.Output();
    }
    StandinHost next(root.File("host"), {"--open-tool", site.Url("page/read")});
    ASSERT_EQ(next.ReadLine("Browser ").rfind("opened", 0), 0u) << next.Output();
    EXPECT_EQ(site.WaitForReport("found"), "written before Ctrl-C");
    EXPECT_EQ(next.Stop(SIGTERM), 0) << next.Output();
}

// The host is killed (SIGKILL) while its browser shows a page: its bridge closes the browser
// as on a normal end, so the bridge and every process of its engine end and its extension
// folder goes with them. A second host of the same user beside it keeps its browser, its
// folder and its server.
TEST(BrowserStandinHost, AKilledHostsBrowserEndsWithItAndAnotherHostKeepsItsOwn)
{
    const UsersOwnTemporaryFolder own;
    KorvexTest::TempDir besideRoot;
    KorvexTest::TempDir killedRoot;
    std::unique_ptr<StandinHost> beside;
    std::unique_ptr<StandinHost> killed;
    std::vector<std::string> besideFolders;
    beside = std::make_unique<StandinHost>(RootWithoutTemporaryFolder(besideRoot),
                                           std::vector<std::string>{"--open-tool", "client://ui/index.html"});
    ASSERT_EQ(beside->ReadLine("Browser ").rfind("opened", 0), 0u) << beside->Output();
    besideFolders = own.ExtensionFolders();
    killed = std::make_unique<StandinHost>(RootWithoutTemporaryFolder(killedRoot),
                                           std::vector<std::string>{"--open-tool", "client://ui/index.html"});
    const std::string address = beside->ReadLine("serving on ");
    const std::string token = beside->ReadLine("Access token: ");
    ASSERT_EQ(killed->ReadLine("Browser ").rfind("opened", 0), 0u) << killed->Output();
    ASSERT_EQ(besideFolders.size(), 1u);
    ASSERT_EQ(own.ExtensionFolders().size(), 2u);
    // The bridge, and below it the engine's own processes.
    RecordingListener waits;
    ASSERT_TRUE(waits.WaitFor([&] { return RunningDescendants(killed->Id()).size() >= 2; }));
    ASSERT_TRUE(waits.WaitFor([&] { return RunningDescendants(beside->Id()).size() >= 2; }));
    const std::vector<pid_t> besideFamily = RunningDescendants(beside->Id());
    const std::vector<pid_t> killedFamily = RunningDescendants(killed->Id());

    killed->Stop(SIGKILL);
    EXPECT_TRUE(waits.WaitFor([&killedFamily] { return StillRunning(killedFamily).empty(); }))
        << StillRunning(killedFamily).size() << " of the killed host's processes still run";
    EXPECT_EQ(own.ExtensionFolders(), besideFolders);

    EXPECT_EQ(StillRunning(besideFamily), besideFamily);
    EXPECT_EQ(Status(address, token, "ping"), "200");
    EXPECT_EQ(beside->Stop(SIGTERM), 0) << beside->Output();
    EXPECT_NE(beside->Output().find("The browser ended."), std::string::npos) << beside->Output();
}

// A user's terminal goes away (SIGHUP) or the host is stopped (SIGTERM): the host stops as on
// any stop, and says so, the browser closes, and the host's own end comes after its
// bridge's (none of its children runs on when it has ended).
TEST(BrowserStandinHost, HangUpStopsTheHostAsTerminationDoesAfterItsBrowserEnded)
{
    for (const int signal : {SIGTERM, SIGHUP})
    {
        SCOPED_TRACE(strsignal(signal));
        KorvexTest::TempDir root;
        StandinHost host(root.File("host"), {"--open-tool", "client://ui/index.html"});
        ASSERT_EQ(host.ReadLine("Browser ").rfind("opened", 0), 0u) << host.Output();
        const std::vector<pid_t> children = RunningDescendants(host.Id(), true);
        ASSERT_FALSE(children.empty());

        EXPECT_EQ(host.Stop(signal), 0) << host.Output();
        // Looked at once: the host has ended and been reaped.
        EXPECT_EQ(StillRunning(children), std::vector<pid_t>()) << host.Output();
        EXPECT_NE(host.Output().find("Stopping on signal " + std::to_string(signal) + "."), std::string::npos)
            << host.Output();
        EXPECT_NE(host.Output().find("The browser ended."), std::string::npos) << host.Output();
    }
}

// The host and its bridge are killed at once: the bridge cannot remove the engine's extension
// folder (in the user's own temporary folder, where a file stands at the shared one), and the
// next browser the user starts removes it, with the folders of the processes that ended.
TEST(BrowserStandinHost, WhatAKilledBrowserLeftInTheSystemsTemporaryFolderGoesAtTheNextStart)
{
    KorvexTest::TempDir system;
    KorvexTest::TempDir root;
    const UsersOwnTemporaryFolder own;
    const SystemTemporaryFolder temporary(system.Path());
    std::vector<std::string> left;
    {
        StandinHost host(RootWithoutTemporaryFolder(root), {"--open-tool", "client://ui/index.html"});
        ASSERT_EQ(host.ReadLine("Browser ").rfind("opened", 0), 0u) << host.Output();
        const std::vector<pid_t> family = RunningDescendants(host.Id());
        ASSERT_FALSE(family.empty());
        // The bridge first, so that it never sees its host's end.
        for (const pid_t process : family)
            ::kill(process, SIGKILL);
        host.Stop(SIGKILL);
        left = own.ExtensionFolders();
        ASSERT_EQ(left.size(), 1u);
    }

    StandinHost next(root.File("host"), {"--open-tool", "client://ui/index.html"});
    ASSERT_EQ(next.ReadLine("Browser ").rfind("opened", 0), 0u) << next.Output();
    const std::vector<std::string> now = own.ExtensionFolders();
    EXPECT_EQ(now.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(left.front()));
    EXPECT_EQ(next.Stop(SIGTERM), 0) << next.Output();
    EXPECT_EQ(own.ExtensionFolders(), std::vector<std::string>());
    EXPECT_EQ(KorvexTest::FileNames(system.Path()), std::vector<std::string>());
}

// The host opens its tool page in the real bridge's browser; the token it printed before
// keeps working (the browser's own token does not replace it), but not on the browser's
// route.
TEST(BrowserStandinHost, PrintedTokenKeepsWorkingAfterTheBrowserOpened)
{
    KorvexTest::TempDir root;
    StandinHost host(root.File("host"), {"--open-tool", "client://ui/index.html"});
    const std::string address = host.ReadLine("serving on ");
    const std::string token = host.ReadLine("Access token: ");
    ASSERT_FALSE(token.empty()) << host.Output();
    const std::string opened = host.ReadLine("Browser ");
    ASSERT_EQ(opened.rfind("opened client://ui/index.html", 0), 0u) << host.Output();
    EXPECT_EQ(Status(address, token, "ping"), "200");
    EXPECT_EQ(Status(address, token, "element/wall"), "200");
    EXPECT_EQ(Status(address, token, "cef"), "403");
    EXPECT_EQ(Status(address, token + "x", "ping"), "403");
}
// An export a page makes on a disk of the host's own (a tmpfs of 64 MiB in a mount namespace
// of its own, where the host, its bridge and their temporary folders lie) that keeps 24 MiB
// free: a Blob of 24 MiB has room above the reserve once, not twice. The bridge stores it,
// the host takes it over (moved into the folder it processes, not copied beside it) and
// processes it; the disk never holds less than the reserve free, and the export is not left
// behind.
TEST(BrowserStandinHost, APagesExportTakesItsRoomOnTheDiskOnce)
{
    if (::geteuid() != 0 || KorvexTest::RunCommand({"unshare", "-m", "true"}).exitCode != 0)
        GTEST_SKIP() << "no mount namespace for the host here (unshare -m as root): no small disk to fill";
    constexpr int64_t MiB = 1024 * 1024;
    KorvexTest::TempDir folder;
    const std::string root = folder.File("host");
    std::filesystem::create_directories(root);
    FixtureSite site;
    site.AddPage("export", R"(<html><head><title>Export</title></head><body><script>
        setTimeout(() => {
            const a = document.createElement('a');
            a.href = URL.createObjectURL(new Blob([new Uint8Array(24 * 1024 * 1024).fill(101)]));
            a.download = 'export.bin';
            document.body.appendChild(a);
            a.click();
        }, 300);
        </script></body></html>)");
    StandinHost host(root, {"--min-free-mib", "24", "--open-tool", site.Url("page/export")},
                     {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64m korvex \"$0\" && exec \"$@\"", root});
    ASSERT_FALSE(host.ReadLine("Access token: ").empty()) << host.Output();
    const std::string disk = "/proc/" + std::to_string(host.Id()) + "/root" + root;
    const auto freeBytes = [&]
    {
        std::error_code error;
        const std::filesystem::space_info space = std::filesystem::space(disk, error);
        return error ? int64_t{-1} : static_cast<int64_t>(space.available);
    };
    ASSERT_GT(freeBytes(), 48 * MiB) << "not the host's own disk: " << disk;
    std::atomic<bool> sampling{true};
    std::atomic<int64_t> leastFree{INT64_MAX};
    std::thread sampler(
        [&]
        {
            while (sampling)
            {
                const int64_t now = freeBytes();
                if (now >= 0)
                    leastFree = std::min<int64_t>(leastFree, now);
                ::usleep(500);
            }
        });
    const std::string name = host.ReadLine("Processing files:\n  ");
    sampling = false;
    sampler.join();
    EXPECT_EQ(name, "export.bin") << host.Output();
    EXPECT_GE(leastFree, 24 * MiB);
    // The host's folder goes once the job ends, and the export with it: none is left anywhere.
    const auto left = [&]
    {
        std::vector<std::string> found;
        std::error_code error;
        for (auto entry = std::filesystem::recursive_directory_iterator(disk + "/Korvex/Temp", error);
             !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
            if (entry->path().filename() == "export.bin")
                found.push_back(entry->path().string());
        return found;
    };
    RecordingListener waits;
    EXPECT_TRUE(waits.WaitFor([&] { return left().empty(); })) << left().front();
}

// The product as a host meets it once installed into a prefix of its own, away from the build:
// every installed program and library finds what it needs from where it lies, and the
// installed host's browser loads its web-process extension (through the engine's link to it
// in a temporary folder): a page finds the API, runs a plug-in through the host with the
// page's token, and two exports one handler makes both reach the host.
TEST(BrowserStandinHost, TheInstalledProductServesAPageAsTheBuildDoes)
{
    KorvexTest::TempDir folder;
    const std::string prefix = folder.File("prefix with blank");
    for (const std::vector<std::string>& install :
         {std::vector<std::string>{KORVEX_CMAKE, "--install", KORVEX_BUILD_FOLDER, "--prefix", prefix},
          std::vector<std::string>{KORVEX_CMAKE, "--install", KORVEX_BUILD_FOLDER, "--prefix", prefix, "--component",
                                   "standin"}})
    {
        const KorvexTest::CommandResult installed = KorvexTest::RunCommand(install);
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
    }
    const std::string libraries = prefix + "/" KORVEX_INSTALL_LIBDIR;
    const KorvexTest::CommandResult searched = KorvexTest::RunCommand({KORVEX_RUNPATH_CHECK, "--resolves", libraries});
    EXPECT_EQ(searched.exitCode, 0) << searched.output;

    FixtureSite site;
    site.AddPage("installed", R"(<html><head><title>Installed</title></head><body><script>
        function report(name, text) { return fetch('/report/' + name, {method: 'POST', body: String(text)}); }
        const api = typeof korvex !== 'undefined' && korvex.isCef === true;
        report('api', api);
        if (api)
            korvex.addon_api_config(function (config) {
                fetch(config.server.replace(/\/+$/, '') + '/plugin/Echo',
                      {method: 'POST', headers: {'X-Korvex-Access-Token': config.token}, body: '{"ask":"installed"}'})
                    .then(answer => answer.text()).then(text => report('plugin', text),
                                                        error => report('plugin', 'failed: ' + error));
            });
        setTimeout(() => {
            for (const name of ['first-export.txt', 'second-export.txt']) {
                const a = document.createElement('a');
                a.href = URL.createObjectURL(new Blob([name]));
                a.download = name;
                document.body.appendChild(a);
                a.click();
            }
        }, 300);
        </script></body></html>)");
    StandinHost host(folder.File("root"), {"--open-tool", site.Url("page/installed")}, {},
                     libraries + "/korvex_standin_host");
    ASSERT_FALSE(host.ReadLine("Access token: ").empty()) << host.Output();
    EXPECT_EQ(site.WaitForReport("api"), "true") << host.Output();
    const std::string echoed = site.WaitForReport("plugin");
    EXPECT_EQ(KorvexTest::ParseJson(echoed)["ask"].asString(), "installed") << echoed;
    // Both exports reach the host, whichever comes first.
    for (const std::string name : {"first-export.txt", "second-export.txt"})
    {
        host.ReadLine("  " + name);
        EXPECT_NE(host.Output().find("  " + name + "\n"), std::string::npos) << host.Output();
    }
}

// The processes below the one of that id (its children, theirs and so on).
std::vector<pid_t> Descendants(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
        const std::string stat = KorvexTest::ReadFileBytes(entry.path().string() + "/stat");
        const size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(end + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent)
            children[parent].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> next = {root};
    while (!next.empty())
    {
        const pid_t at = next.back();
        next.pop_back();
        for (const pid_t child : children[at])
        {
            found.push_back(child);
            next.push_back(child);
        }
    }
    return found;
}

// Nothing that names the host's socket for the browser's dialogs reaches the environment of
// any program the host starts, nor of theirs (the browser and its engine, the plug-in
// launcher and the plug-in): the bridge finds the socket by its host alone.
TEST(BrowserStandinHost, TheDialogSocketIsInNoChildsEnvironment)
{
    KorvexTest::TempDir root;
    FixtureSite site;
    site.AddPage("plugin", R"(<html><head><title>Plug-in</title></head><body><script>
        korvex.addon_api_config(function (config) {
            fetch(config.server.replace(/\/+$/, '') + '/plugin/Echo',
                  {method: 'POST', headers: {'X-Korvex-Access-Token': config.token}, body: '{"ask":"env"}'})
                .then(answer => answer.text()).then(text => fetch('/report/plugin', {method: 'POST', body: text}));
        });
        </script></body></html>)");
    StandinHost host(root.File("host"), {"--open-tool", site.Url("page/plugin")}, {}, KORVEX_STANDIN_HOST, true);
    ASSERT_FALSE(OpenedWindow(host).empty()) << host.Output();
    EXPECT_EQ(KorvexTest::ParseJson(site.WaitForReport("plugin"))["ask"].asString(), "env") << host.Output();
    std::vector<std::string> programs;
    for (const pid_t child : Descendants(host.Id()))
    {
        std::string line = KorvexTest::ReadFileBytes("/proc/" + std::to_string(child) + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        const std::string environment = KorvexTest::ReadFileBytes("/proc/" + std::to_string(child) + "/environ");
        EXPECT_EQ(environment.find("KORVEX_STANDIN_DIALOGS"), std::string::npos) << line;
        EXPECT_EQ(environment.find("korvex-standin-dialogs-"), std::string::npos) << line;
        programs.push_back(line);
    }
    // The programs looked at: the browser, its engine, the plug-in's launcher.
    for (const char* program : {"Korvex Tools", "WebKitWebProcess", "Cradlerun"})
        EXPECT_TRUE(std::any_of(programs.begin(), programs.end(),
                                [program](const std::string& line) { return line.find(program) != std::string::npos; }))
            << program << " in " << testing::PrintToString(programs);
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
}

// The user closes the browser's window while the page's signing waits for the certificate
// to sign with, asked on the host's console: the browser ends with its engine at once (the
// choice nobody will make is cancelled, nothing is signed), and the host serves on until it
// is stopped.
TEST(BrowserStandinHost, ClosingTheWindowWhileTheCertificateIsChosenEndsTheBrowser)
{
    KorvexTest::TempDir root;
    const std::string store = root.File("host/CertificateStores/MY");
    std::filesystem::create_directories(store);
    const KorvexTest::CommandResult made = KorvexTest::RunCommand(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Signer", "-days", "30", "-addext",
         "keyUsage=digitalSignature,nonRepudiation", "-keyout", store + "/signer.key", "-out", store + "/signer.pem"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string signedFolder = root.File("signed");
    std::filesystem::create_directories(signedFolder);
    FixtureSite site;
    site.AddPage("sign", R"(<html><head><title>Sign</title></head><body><script>
        (async () => {
            await fetch('https://signing/parameters', {method: 'POST', headers: {'KX-Signing-OutputDir': ')" +
                             signedFolder + R"('}});
            await fetch('https://signing/batchfile', {method: 'POST', body: '%PDF-1.4\n%%EOF\n',
                                                      headers: {'Content-Disposition': 'attachment; filename="a.pdf"'}});
            korvex.signFiles(v => fetch('/report/signed', {method: 'POST', body: JSON.stringify(v)}));
        })();
        </script></body></html>)");
    StandinHost host(root.File("host"), {"--open-tool", site.Url("page/sign")}, {}, KORVEX_STANDIN_HOST, true);
    const std::string window = OpenedWindow(host);
    ASSERT_FALSE(window.empty()) << host.Output();
    ASSERT_NE(host.ReadLine("1: | Signer"), "") << host.Output();
    CloseAsTheUserDoes(std::stoul(window));
    bool ended = false;
    for (int look = 0; look < 1200 && !ended; ++look)
    {
        ended = Descendants(host.Id()).empty();
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended) << "the browser outlived its window: " << host.Output();
    EXPECT_EQ(Status(host.ReadLine("serving on "), host.ReadLine("Access token: "), "ping"), "200");
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
    EXPECT_TRUE(std::filesystem::is_empty(signedFolder));
    EXPECT_FALSE(site.HasReport("signed")) << site.WaitForReport("signed", std::chrono::milliseconds(0));
}
} // namespace
