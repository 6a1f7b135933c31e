// The stand-in host as a user meets it: its tool page (client://ui/index.html) in the real
// browser shows the host's model from the host's own server and follows its selection; the
// token the host prints keeps working after it opened the browser.
#include "BrowserTestSupport.h"

#include "platform/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace BrowserTest;

// The stand-in host program, serving on a port the system chooses, with a root of its own.
class StandinHost
{
public:
    explicit StandinHost(const std::string& root, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> command = {KORVEX_STANDIN_HOST, "--port", "0", "--range", "0", "--root", root};
        command.insert(command.end(), extra.begin(), extra.end());
        m_started = Process::Start(command, m_process, Process::Streams::JoinedOutputPipe, Process::Group::Own) == 0;
    }
    ~StandinHost()
    {
        if (m_process)
        {
            ::kill(m_process->Id(), SIGTERM);
            if (!m_process->WaitFor(20000))
                m_process->Kill();
        }
    }

    // Reads the output until the line that begins with the marker is whole; its rest.
    std::string ReadLine(const std::string& marker)
    {
        for (;;)
        {
            const size_t at = m_output.find(marker);
            if (at != std::string::npos && m_output.find('\n', at) != std::string::npos)
                return m_output.substr(at + marker.size(), m_output.find('\n', at) - at - marker.size());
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
    pid_t Id() const { return m_process ? m_process->Id() : -1; }

private:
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

const char* const TableText = "Array.from(document.querySelectorAll('#elements tbody tr'))"
                              ".map(r => (r.className == 'selected' ? '*' : '') + Array.from(r.cells)"
                              ".map(c => c.textContent).join(' | ')).join('\\n')";

TEST(BrowserStandinHost, ToolPageShowsTheModelAndFollowsTheSelection)
{
    BrowserRun run;
    StandinHost host(run.root.File("host"));
    const std::string address = host.ReadLine("serving on ");
    const std::string token = host.ReadLine("Access token: ");
    ASSERT_FALSE(token.empty()) << host.Output();
    run.AddArchive("ui", {{"index.html", KorvexTest::ReadFileBytes(KORVEX_STANDIN_UI "/index.html")}});
    run.listener.startUrl = "client://ui/index.html";
    run.listener.serverUrl = address;
    run.listener.accessToken = token;
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Korvex stand-in tools (isCef true)"; }))
            << r.CurrentTitle();
        ASSERT_TRUE(r.listener.WaitFor([&r] {
            return r.Evaluate("document.getElementById('status').textContent") == "9 elements";
        })) << r.Evaluate("document.getElementById('status').textContent");
        // The sample model's elements by type, the host's selection (W1) marked.
        EXPECT_EQ(r.Evaluate(TableText),
                  "*wall | W1 | 0 | length 8.00 m, height 3.00 m, thickness 0.30 m\n"
                  "wall | W2 | 0 | length 6.00 m, height 3.00 m, thickness 0.30 m\n"
                  "wall | W3 | 0 | length 8.00 m, height 3.00 m, thickness 0.30 m\n"
                  "wall | W4 | 0 | length 6.00 m, height 3.00 m, thickness 0.30 m\n"
                  "slab | S1 | 0 | thickness 0.25 m, pen 2\n"
                  "slab | S2 | 1 | thickness 0.25 m, pen 2\n"
                  "door | #23 | 0 | in W1, width 0.90 m, height 2.10 m\n"
                  "window | N1 | 0 | in W2, width 1.20 m, height 1.50 m, sill 0.90 m\n"
                  "zone | Z1 | 0 | 1.01 Living room");
        EXPECT_EQ(r.Evaluate("document.getElementById('selection').textContent"), "W1");

        // The host's selection changes: the page's long poll brings the new one.
        ASSERT_EQ(Status(address, token, "selection", "[\"N1\",\"Z1\"]"), "200");
        EXPECT_TRUE(r.listener.WaitFor([&r] {
            return r.Evaluate("document.getElementById('selection').textContent") == "N1, Z1";
        })) << r.Evaluate("document.getElementById('selection').textContent");
        const std::string table = r.Evaluate(TableText);
        EXPECT_EQ(table.rfind("wall | W1 |", 0), 0u) << table;
        EXPECT_NE(table.find("\n*window | N1 |"), std::string::npos) << table;
        EXPECT_NE(table.find("\n*zone | Z1 |"), std::string::npos) << table;
    });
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

    display->Kill();
    EXPECT_EQ(host.ReadLine("The browser ended"), ".") << host.Output();
    EXPECT_TRUE(waits.WaitFor([&host] { return DefunctChildren(host.Id()).empty(); }))
        << DefunctChildren(host.Id()).front();
    EXPECT_EQ(Status(address, token, "ping"), "200");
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
} // namespace
