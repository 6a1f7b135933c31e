// The browser process: its command line and tool address, launches of the stand-in bridge
// (started as the add-on starts the real one, through "Korvex Tools.exe" beside the
// module), its events over the route "cef", the commands of that route, and the storage
// password run.
#include "Addon/AddOnLogic.h"
#include "Addon/CEFLaunchParameters.h"
#include "CUtils.h"
#include "Config.h"
#include "CopyLimits.h"
#include "KorvexBuiltPaths.h"
#include "Network/CookiesManager.h"
#include "Network/HTTPConnector.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"
#include "text/LocalizationManager.h"

#include "BackgroundProcess.h"
#include "ServerTestSupport.h"
#include "TestAddon.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <future>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using KorvexTest::ReadFileBytes;
using KorvexTest::TestAddon;
using KorvexTest::W;
using KorvexTest::WriteFileBytes;
using ServerTest::Curl;

constexpr int LaunchFailed = 12;

// The library's roots for the whole program: the cookie jar and the user data folder are
// fixed at their first use.
const std::string& ProcessRoot()
{
    static KorvexTest::TempDir root;
    return root.Path();
}

bool ProcessExists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Waits (bounded) until the predicate holds.
template <typename Done> bool Eventually(Done done)
{
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

std::vector<std::wstring> ShownTexts()
{
    std::vector<std::wstring> texts;
    for (const UserInterface::Request& request : UserInterface::GetShownRequests())
        texts.push_back(request.text);
    return texts;
}

// Parameters filled as a launch fills them; the expected line is written out whole.
CEFLaunchParameters SampleParameters()
{
    CEFLaunchParameters p;
    p.serverurl = "https://tools.example";
    p.tool = "palette";
    p.software = "archicad";
    p.brand = "b1";
    p.plugin = "1.2.3";
    p.version = "27";
    p.platform = "linux";
    p.caption = L"Korvex Tools";
    p.server = "127.0.0.1";
    p.config = L"/etc/korvex/config.ini";
    p.port = 8123;
    p.token = "secret-token";
    p.language = "cs-CZ";
    p.pid = 4242;
    p.window = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234ABCDEFull));
    return p;
}

// The parameters as the bridge reads them back from the launch line, its arguments joined
// as it joins them.
CEFLaunchParameters ThroughTheLaunchLine(const CEFLaunchParameters& p)
{
    std::string line;
    for (const std::string& argument : CUtils::ParseCommandLine(CUtils::WstringToStringUTF8(BuildCEFCommandLine(p))))
        line += (line.empty() ? "" : " ") + argument;
    return CEFLaunchParameters::FromCommandLine(line, p.token);
}

TEST(CEFLaunchParametersTest, CommandLineIsByteExactAndKeepsTheTokenOff)
{
    const std::wstring base = L"serverurl=[https://tools.example] tool=[palette] software=[archicad] brand=[b1] "
                              L"plugin=[1.2.3] version=[27] platform=[linux] caption=[Korvex Tools] "
                              L"server=[127.0.0.1] config=[/etc/korvex/config.ini] port=[8123] token=[stdin] "
                              L"language=[cs-CZ] pid=[4242] close=[";
    struct Case
    {
        bool close, testmode, clientdownload, favicon;
        std::wstring tail;
    };
    const Case cases[] = {
        {false, false, false, false, L"close] window=[34abcdef] remote_debugging_port=[0]"},
        {true, false, true, false, L"hide] window=[34abcdef] remote_debugging_port=[0] clientdownload"},
        {false, true, true, true,
         L"close] window=[34abcdef] remote_debugging_port=[0] testmode clientdownload favicon"},
        {false, true, false, true, L"close] window=[34abcdef] remote_debugging_port=[0] testmode favicon"},
    };
    for (const Case& c : cases)
    {
        CEFLaunchParameters p = SampleParameters();
        p.close = c.close;
        p.testmode = c.testmode;
        p.clientdownload = c.clientdownload;
        p.favicon = c.favicon;
        EXPECT_EQ(base + c.tail, BuildCEFCommandLine(p));
    }
    EXPECT_EQ(BuildCEFCommandLine(SampleParameters()).find(L"secret-token"), std::wstring::npos);

    CEFLaunchParameters negative = SampleParameters();
    negative.remoteDebuggingPort = -5;
    negative.window = nullptr;
    EXPECT_NE(BuildCEFCommandLine(negative).find(L"window=[0] remote_debugging_port=[-5]"), std::wstring::npos);
}

// The reserve of free space the host's file routes keep reaches the browser, which keeps it
// for the page's exports: on the line only when it is not the default (the line of every
// ordinary launch stays as it was), and read back as it went; a value that is no count of
// bytes reads as the default.
TEST(CEFLaunchParametersTest, TheReserveOfFreeSpaceTravelsWhenItIsNotTheDefault)
{
    CEFLaunchParameters p = SampleParameters();
    EXPECT_EQ(BuildCEFCommandLine(p).find(L"minfree"), std::wstring::npos);
    EXPECT_EQ(ThroughTheLaunchLine(p).minfree, CopyLimits::DefaultMinFreeBytes);
    for (const int64_t bytes : {int64_t{0}, int64_t{350} << 20, INT64_MAX})
    {
        p.minfree = bytes;
        p.clientdownload = true;
        const std::wstring line = BuildCEFCommandLine(p);
        EXPECT_NE(line.find(L"clientdownload minfree=[" + std::to_wstring(bytes) + L"]"), std::wstring::npos);
        const CEFLaunchParameters back = ThroughTheLaunchLine(p);
        EXPECT_EQ(back.minfree, bytes);
        EXPECT_TRUE(back.clientdownload);
    }
    for (const char* value : {"", "-1", "12x", "x"})
        EXPECT_EQ(CEFLaunchParameters::FromCommandLine(std::string("port=[1] minfree=[") + value + "]", "").minfree,
                  CopyLimits::DefaultMinFreeBytes)
            << value;
}

TEST(CEFLaunchParametersTest, ToolUrlsAndUnbracketableValues)
{
    struct Case
    {
        std::string tool, language, brand, software, url;
    };
    const Case cases[] = {
        {"palette", "cs-CZ", "", "archicad",
         "https://tools.example/cs/palette?software=archicad&plugin=1.2.3&version=27&platform=linux"},
        {"palette", "cs-CZ", "b1", "archicad",
         "https://tools.example/cs/palette?software=archicad&plugin=1.2.3&version=27&platform=linux&brand=b1"},
        {"https://other.example/x/", "en", "", "archicad",
         "https://other.example/x/?software=archicad&plugin=1.2.3&version=27&platform=linux"},
        {"p", "e", "", "archicad", "https://tools.example/e/p?software=archicad&plugin=1.2.3&version=27&platform=linux"},
        {"p", "en", "a&b=c", "arch icad",
         "https://tools.example/en/p?software=arch%20icad&plugin=1.2.3&version=27&platform=linux&brand=a%26b%3Dc"},
        // An address with its own query keeps it; the parameters join it and stand before a fragment.
        {"https://tools.example/p?sel=1", "en", "", "K",
         "https://tools.example/p?sel=1&software=K&plugin=1.2.3&version=27&platform=linux"},
        {"https://tools.example/p?sel=1#part", "en", "b", "K",
         "https://tools.example/p?sel=1&software=K&plugin=1.2.3&version=27&platform=linux&brand=b#part"},
        {"https://tools.example/p#part?x", "en", "", "K",
         "https://tools.example/p?software=K&plugin=1.2.3&version=27&platform=linux#part?x"},
        {"https://tools.example/p?", "en", "", "K",
         "https://tools.example/p?software=K&plugin=1.2.3&version=27&platform=linux"},
        {"https://tools.example/p?a=1&", "en", "", "K",
         "https://tools.example/p?a=1&software=K&plugin=1.2.3&version=27&platform=linux"},
        {"palette?sel=2", "cs-CZ", "", "K",
         "https://tools.example/cs/palette?sel=2&software=K&plugin=1.2.3&version=27&platform=linux"},
    };
    for (const Case& c : cases)
    {
        CEFLaunchParameters p = SampleParameters();
        p.tool = c.tool;
        p.language = c.language;
        p.brand = c.brand;
        p.software = c.software;
        EXPECT_EQ(c.url, p.BuildToolUrl()) << c.tool;
    }

}

// The bridge reads each parameter from its own field only: a value holding another
// parameter's name, or a flag's, switches on nothing. What the line cannot carry back as
// it is (it would end a value early, or come back other than it went through the process
// start's split and the bridge's join) is refused when the line is made, naming the field.
TEST(CEFLaunchParametersTest, EveryValueComesBackFromItsOwnFieldOrIsRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(CEFLaunchParameters&)> change;
        std::string refused; // the field named, empty when carried
    };
    const Case cases[] = {
        {"sample", [](CEFLaunchParameters&) {}, ""},
        {"flags and fields inside values",
         [](CEFLaunchParameters& p)
         {
             p.config = L"/home/u/x remote_debugging_port=[9222 testmode favicon";
             p.tool = " t port=[1 clientdownload=[ ";
             p.language = "x=[y";
         },
         ""},
        {"brackets and blanks at the edges", [](CEFLaunchParameters& p) { p.caption = L" Tools [beta "; }, ""},
        {"a closing bracket before a blank", [](CEFLaunchParameters& p) { p.caption = L"Tools [beta] x"; },
         "caption"},
        {"a closing bracket elsewhere", [](CEFLaunchParameters& p) { p.caption = L"Tools [beta]"; }, ""},
        {"an IPv6 address", [](CEFLaunchParameters& p) { p.serverurl = "http://[::1]:8080"; }, ""},
        {"two blanks in a row", [](CEFLaunchParameters& p) { p.config = L"/home/u/My  Files/config.ini"; }, "config"},
        {"a double quote", [](CEFLaunchParameters& p) { p.tool = "a\"b"; }, "tool"},
        {"a NUL", [](CEFLaunchParameters& p) { p.brand = std::string("b\0c", 3); }, "brand"},
        {"a lone surrogate", [](CEFLaunchParameters& p) { p.caption = std::wstring(L"T\xD800"); }, "caption"},
        {"a token line break", [](CEFLaunchParameters& p) { p.token = "a\nb"; },
         CEFLaunchParameters::TokenOnStandardInput ? "token" : ""},
        {"non-ASCII and tabs", [](CEFLaunchParameters& p) { p.caption = L"N\u00e1stroje\t\xD83D\xDE00"; }, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CEFLaunchParameters p = SampleParameters();
        p.remoteDebuggingPort = 0;
        c.change(p);
        EXPECT_EQ(p.FindUnbracketableField(), c.refused);
        if (!c.refused.empty())
            continue;
        const CEFLaunchParameters back = ThroughTheLaunchLine(p);
        EXPECT_EQ(back.config, p.config);
        EXPECT_EQ(back.serverurl, p.serverurl);
        EXPECT_EQ(back.tool, p.tool);
        EXPECT_EQ(back.caption, p.caption);
        EXPECT_EQ(back.language, p.language);
        EXPECT_EQ(back.port, p.port);
        EXPECT_EQ(back.remoteDebuggingPort, 0);
        EXPECT_FALSE(back.testmode || back.favicon || back.clientdownload);
    }
}

// A tool address holding what the launch line cannot carry as it is goes percent-encoded
// (as a browser sends such characters anyway) and comes back from the line as it went; its
// scheme and server part are never changed, so one that holds such a character is refused.
TEST(CEFLaunchParametersTest, ToolAddressesAreCarriedPercentEncoded)
{
    const struct
    {
        std::string tool;
        std::string carried;
        bool refused;
    } cases[] = {
        {"palette", "palette", false},
        {"client://ui/index.html?a=%41&b=c#top", "client://ui/index.html?a=%41&b=c#top", false},
        {"https://tools.example/list?sel[]=1&sel[]=2", "https://tools.example/list?sel%5B%5D=1&sel%5B%5D=2", false},
        {"https://tools.example/a  b?q=x  y", "https://tools.example/a%20%20b?q=x%20%20y", false},
        {"https://tools.example/a\"b testmode", "https://tools.example/a%22b%20testmode", false},
        {"a]b port=[1", "a%5Db%20port=%5B1", false},
        {std::string("x\0y\tz\x7f", 6), "x%00y%09z%7F", false},
        // Bytes that are no UTF-8 (a lone lead byte, a lone continuation, a cut sequence),
        // between whole characters that stay as they are.
        {"n\xc3\xa1\xff\x80z\xe2\x82", "n\xc3\xa1%FF%80z%E2%82", false},
        // An IPv6 address's brackets are carried as they stand; a "]" before a blank is not.
        {"http://[::1]:8080/x?sel[]=1", "http://[::1]:8080/x?sel%5B%5D=1", false},
        {"http://[::1]", "http://[::1]", false},
        {"http://[::1] x/y", "http://[::1] x/y", true},
        {"http://a  b/x", "http://a  b/x", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(CEFLaunchParameters::CarriableTool(c.tool), c.carried);
        CEFLaunchParameters p = SampleParameters();
        p.tool = CEFLaunchParameters::CarriableTool(c.tool);
        EXPECT_EQ(p.FindUnbracketableField(), c.refused ? "tool" : "");
        if (c.refused)
            continue;
        const CEFLaunchParameters back = ThroughTheLaunchLine(p);
        EXPECT_EQ(back.tool, c.carried);
        EXPECT_EQ(back.port, p.port);
        EXPECT_FALSE(back.testmode);
    }
}

TEST(CEFLaunchParametersTest, TheLineIsSplitIntoFieldsBeforeAnyIsRead)
{
    const struct
    {
        const char* line;
        const char* name;
        const char* value;
        const char* flag;
        bool flagged;
    } cases[] = {
        {"a=[1] b=[2]", "b", "2", "a", false},
        {"a=[x b=[2] b=[3]", "b", "3", "b=[2]", false},
        {"xport=[1] port=[2]", "port", "2", "xport", false},
        {"port=[1] port=[2]", "port", "1", "port", false},
        {"config=[ testmode ] testmode", "config", " testmode ", "testmode", true},
        {"config=[a testmode]", "testmode", "", "testmode", false},
        {"--js-flags= --max=1 a=[1] x", "a", "1", "x", true},
        // A value runs to the "]" a blank or the line's end follows.
        {"a=[http://[::1]:80/] testmode", "a", "http://[::1]:80/", "testmode", true},
        {"a=[x]] b=[2]", "a", "x]", "b", false},
        {"a=[1]x b=[2]", "a", "1]x b=[2", "b=[2]", false},
        {"  a=[]  testmode  ", "a", "", "testmode", true},
        {"a=[1] b=[unclosed testmode", "b", "", "testmode", false},
        {"a=b=[c]", "a=b", "c", "a", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        const CEFLaunchLine line(c.line);
        EXPECT_EQ(line.Parameter(c.name), c.value);
        EXPECT_EQ(line.HasFlag(c.flag), c.flagged);
    }
}

TEST(CEFLaunchParametersTest, ValuesAreCutAtCharacterBoundaries)
{
    EXPECT_EQ("abc", CEFLaunchParameters::Fit("abcdef", 3));
    EXPECT_EQ("ab", CEFLaunchParameters::Fit("ab\xc3\xa9", 3));        // é would be split
    EXPECT_EQ("ab\xc3\xa9", CEFLaunchParameters::Fit("ab\xc3\xa9z", 4)); // it fits whole
    EXPECT_EQ(L"a", CEFLaunchParameters::Fit(std::wstring(L"a\xD83D\xDE00"), 2));
    EXPECT_EQ(L"cs-CZ", CEFLaunchParameters::Fit(std::wstring(L"cs-CZ"), CEFLaunchParameters::LanguageChars));
}

// ---- The add-on with the stand-in bridge -----------------------------------------------

class BrowserProcessTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_childrenBefore = KorvexTest::RunningChildren();
        CUtils::SetSystemProgramDataPath(W(ProcessRoot()));
        CUtils::SetUserKeyFolder(W(ProcessRoot() + "/keys"));
        // The bridges the add-on starts take the same folders, as a host hands them on.
        ::setenv("KORVEX_ROOT", ProcessRoot().c_str(), 1);
        ::setenv("KORVEX_USER_DATA", (ProcessRoot() + "/keys").c_str(), 1);
        m_module = m_dir.File("module");
        fs::create_directories(m_module);
        fs::create_symlink(KORVEX_STANDIN_BRIDGE, m_module + "/Korvex Tools.exe");
        SetBridgeSettings("{}");
        CUtils::SetModuleFilePath(W(m_module + "/libKorvex_Common.so"));
        // The settings file is fixed at the first initialisation: one for the program,
        // written afresh for each test.
        WriteFileBytes(SettingsFile(), "[Zentrak]\nlang=cs-CZ\n");
        Config_Default::Initialize(W(SettingsFile()));
        UserInterface::Reset();
        WindowSystem::Reset();
    }

    void TearDown() override
    {
        m_addon.reset();
        // A bridge the add-on forgot (it said it had finished) ends by itself once its poll
        // has gone with the add-on, before its folder goes.
        EXPECT_TRUE(KorvexTest::WaitForChildrenToEnd(m_childrenBefore)) << "a bridge of the test did not end";
        CUtils::SetModuleFilePath(L"");
        CUtils::SetSystemProgramDataPath(L"");
        CUtils::SetUserKeyFolder(L"");
        ::unsetenv("KORVEX_ROOT");
        ::unsetenv("KORVEX_USER_DATA");
        UserInterface::Reset();
        WindowSystem::Reset();
    }

    static std::string SettingsFile() { return ProcessRoot() + "/config.ini"; }

    void SetConfig(const std::string& key, const std::string& value)
    {
        Config config;
        config().SetProperty(key, value);
    }

    // The bridge runs without its browser here: these tests need no display.
    void SetBridgeSettings(const std::string& json)
    {
        const std::string members = json.substr(1, json.size() - 2);
        WriteFileBytes(m_module + "/standin_bridge.json",
                       "{\"browser\": false" + (members.empty() ? std::string() : ", " + members) + "}");
    }

    // The add-on serving on a port the system chooses; its browser controller.
    CAddOnLogic& Start(const char* brand = "b1", const char* serverAddress = "https://tools.example")
    {
        m_addon = std::make_unique<TestAddon>(false);
        m_addon->InitAddon(WindowSystem::Create(0, nullptr, L"Host", true), "archicad", brand, serverAddress,
                           false);
        m_addon->InitServer(0, 0, nullptr, 0, nullptr, 0);
        m_port = m_addon->GetPorts().at(0);
        return *m_addon->GetAddOnLogic();
    }

    std::string BridgeLog() const { return ReadFileBytes(m_module + "/standin_bridge.log"); }

    // The command lines the bridge was started with, in order.
    std::vector<std::string> StartedLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : CUtils::Split(BridgeLog(), '\n', true, false))
        {
            if (line.rfind("started ", 0) == 0)
                lines.push_back(line.substr(8));
        }
        return lines;
    }

    static std::string Parameter(const std::string& line, const std::string& name)
    {
        const size_t start = line.find(" " + name + "=[");
        const size_t at = start == std::string::npos ? line.find(name + "=[") : start + 1;
        if (at == std::string::npos)
            return "<absent>";
        const size_t from = at + name.size() + 2;
        return line.substr(from, line.find(']', from) - from);
    }

    // The number after the first log line beginning with the word ("pid": the bridge's
    // process, "reported": the window it reported); 0 when there is none.
    pid_t LoggedPid(const std::string& word) const
    {
        const std::string log = "\n" + BridgeLog();
        const size_t at = log.find("\n" + word + " ");
        return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + word.size() + 2);
    }


    ServerTest::CurlResult Command(const std::string& token, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {"-H", "X-Korvex-Access-Token: " + token};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(m_port) + "/cef");
        return Curl(argv);
    }

    ServerTest::CurlResult Listen(const std::string& token, int maxSeconds = 20)
    {
        return Command(token, {"--max-time", std::to_string(maxSeconds), "-H", "X-Korvex-CEF-Command: IPC_LISTEN"});
    }

    KorvexTest::TempDir m_dir;
    std::string m_module;
    std::unique_ptr<TestAddon> m_addon;
    int m_port = 0;
    std::vector<pid_t> m_childrenBefore;
};

TEST_F(BrowserProcessTest, LaunchTellsTheBridgeItsParametersAndTheTokenOnItsInput)
{
    CAddOnLogic& logic = Start();
    ASSERT_EQ(0, logic.RunCEFCommand("palette"));
    EXPECT_TRUE(m_addon->IsAddonRunning());
    const std::vector<std::string> lines = StartedLines();
    ASSERT_EQ(1u, lines.size());
    const std::string& line = lines[0];
    EXPECT_EQ(0u, line.find("--js-flags= --max_old_space_size=8192 serverurl=[https://tools.example] tool=[palette] "
                            "software=[archicad] brand=[b1] plugin=[1.2.3] version=[" +
                            CUtils::WstringToStringUTF8(m_addon->GetApplicationVersion()) +
                            "] platform=[linux] caption=[Korvex Tools] server=[127.0.0.1] config=[" +
                            SettingsFile() + "] port=[" + std::to_string(m_port) +
                            "] token=[stdin] language=[cs-CZ] pid=[" + std::to_string(::getpid()) +
                            "] close=[close] window=["))
        << line;
    EXPECT_NE(line.find("] remote_debugging_port=[0] clientdownload favicon"), std::string::npos) << line;
    // The bridge's reports went through with the token it read: its window is known.
    EXPECT_EQ(logic.GetBridgeWindowHandle(), reinterpret_cast<void*>(static_cast<intptr_t>(LoggedPid("pid"))));
    EXPECT_EQ("standin-password", HTTPConnector::GetGlobalCookiesManager().GetOSEncryptionPassword());

    // A running bridge gets the tool as an event; nothing new starts, the keys are not read.
    WindowSystem::SetKeyDown(WindowSystem::Key::Shift, true);
    WindowSystem::SetKeyDown(WindowSystem::Key::Control, true);
    ASSERT_EQ(0, logic.RunCEFCommand("tools/b"));
    EXPECT_TRUE(Eventually([&] { return BridgeLog().find("event tool=[tools/b] event=[open tool]") != std::string::npos; }));
    EXPECT_EQ(1u, StartedLines().size());
    EXPECT_TRUE(ShownTexts().empty());

    // "exit" ends it by itself.
    const pid_t pid = LoggedPid("pid");
    logic.CloseCEFBridge();
    EXPECT_NE(BridgeLog().find("event event=[exit] code=[0]"), std::string::npos);
    EXPECT_TRUE(Eventually([&] { return !ProcessExists(pid); }));
    EXPECT_FALSE(m_addon->IsAddonRunning());
}

TEST_F(BrowserProcessTest, ServerUrlFollowsTestModeBrandAndSettings)
{
    struct Case
    {
        const char* brand;
        bool keysDown;
        const char* testServer; // setting "testServer"
        const char* clientdownload;
        std::string serverurl;
        bool favicon, testmode, clientdownloadFlag;
    };
    const Case cases[] = {
        {"", false, "", "", "https://tools.example", false, false, true},
        {"5A76A076", false, "", "", CAddOnLogic::BrandedEditionServerUrl, true, false, true},
        {"5a76a076x", false, "", "", "https://tools.example", true, false, true},
        {"69079d55", false, "", "0", CAddOnLogic::IfcViewerEditionServerUrl, true, false, false},
        {"5a76a076", true, "", "", CAddOnLogic::DefaultTestServerUrl, true, true, true},
        {"69079d55", true, "http://127.0.0.1:9/dev/", "", "http://127.0.0.1:9/dev/", true, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.brand) + (c.keysDown ? " with keys" : ""));
        SetConfig("testServer", c.testServer);
        SetConfig("clientdownload", c.clientdownload);
        WindowSystem::SetKeyDown(WindowSystem::Key::Shift, c.keysDown);
        WindowSystem::SetKeyDown(WindowSystem::Key::Control, c.keysDown);
        UserInterface::Reset();
        fs::remove(m_module + "/standin_bridge.log");
        CAddOnLogic& logic = Start(c.brand);
        ASSERT_EQ(0, logic.RunCEFCommand("t"));
        ASSERT_EQ(1u, StartedLines().size());
        const std::string line = StartedLines()[0];
        EXPECT_EQ(c.serverurl, Parameter(line, "serverurl"));
        EXPECT_EQ(CUtils::ToLowerCase(std::string(c.brand)), Parameter(line, "brand"));
        EXPECT_EQ(c.favicon, line.find(" favicon") != std::string::npos);
        EXPECT_EQ(c.testmode, line.find(" testmode") != std::string::npos);
        EXPECT_EQ(c.clientdownloadFlag, line.find(" clientdownload") != std::string::npos);
        EXPECT_EQ(c.testmode, m_addon->IsTestMode());
        EXPECT_EQ(c.testmode ? std::vector<std::wstring>{L"Going to use test server"} : std::vector<std::wstring>{},
                  ShownTexts());
        m_addon.reset(); // ends the bridge
    }
}

TEST_F(BrowserProcessTest, BridgesThatMisbehaveAreEndedAndReported)
{
    // The add-on's waits below must outlast what the test looks for in the bridge's log (its
    // start, the exit it ignores): a loaded machine may run the bridge later than any fixed
    // wait, so a wait that ended before the bridge got that far is tried again, twice as long.
    constexpr int LongestWaitMs = 64000;

    // One that ends before it reports, and one that never reports (ended after the wait).
    for (const char* misbehaviour : {"exit-early", "silent"})
    {
        SCOPED_TRACE(misbehaviour);
        for (int waitMs = 1000;; waitMs *= 2)
        {
            fs::remove(m_module + "/standin_bridge.log");
            CAddOnLogic& logic = Start();
            SetBridgeSettings(std::string("{\"misbehaviour\": \"") + misbehaviour + "\"}");
            logic.SetLaunchWaitMs(waitMs);
            EXPECT_EQ(LaunchFailed, logic.RunCEFCommand("t"));
            EXPECT_FALSE(m_addon->IsAddonRunning());
            EXPECT_EQ(nullptr, logic.GetBridgeWindowHandle());
            if (StartedLines().empty() && waitMs < LongestWaitMs)
            {
                m_addon.reset();
                continue;
            }
            EXPECT_EQ(1u, StartedLines().size());
            const pid_t pid = LoggedPid("pid");
            ASSERT_GT(pid, 0);
            EXPECT_FALSE(ProcessExists(pid));
            m_addon.reset();
            break;
        }
    }

    // One that ignores "exit" is ended after the close wait.
    for (int closeWaitMs = 500;; closeWaitMs *= 2)
    {
        fs::remove(m_module + "/standin_bridge.log");
        CAddOnLogic& logic = Start();
        SetBridgeSettings("{\"misbehaviour\": \"ignore-exit\"}");
        logic.SetCloseWaitMs(closeWaitMs);
        ASSERT_EQ(0, logic.RunCEFCommand("t"));
        const pid_t pid = LoggedPid("pid");
        ASSERT_GT(pid, 0);
        logic.CloseCEFBridge();
        EXPECT_FALSE(ProcessExists(pid));
        if (BridgeLog().find("event=[exit]") == std::string::npos && closeWaitMs < LongestWaitMs)
        {
            m_addon.reset();
            continue;
        }
        EXPECT_NE(BridgeLog().find("event=[exit]"), std::string::npos);

        // Closing without a bridge queues nothing: a poll finds no event.
        logic.CloseCEFBridge();
        logic.SetListenTimeoutMs(200);
        const ServerTest::CurlResult poll = Listen(m_addon->GenerateCEFAccessToken());
        EXPECT_EQ(200, poll.status);
        EXPECT_EQ("KeepAlive", poll.output);
        break;
    }
}

TEST_F(BrowserProcessTest, LaunchesThatCannotStartAreRefusedWithAWarning)
{
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        std::string tool;
        std::wstring warning; // shown text holds it (empty: no warning)
    };
    std::string longFolder = m_dir.Path();
    for (char name = 'a'; name < 'a' + 12; ++name)
        longFolder += "/" + std::string(200, name);
    // The warning names the system's error when the texts around it exist.
    auto startFailure = [](int error)
    {
        return LocalizationManager::GetW(LocalizedStringCode::STR_FILE_ACCESS_ERROR).empty()
                   ? std::wstring(L"Error writing to file.")
                   : L"System Error code [" + std::to_wstring(error) + L"]";
    };
    // (No bridge beside the module: ABridgeMissingBesideTheModuleIsRefusedWithAWarning.)
    const Case cases[] = {
        {"command line of 2048 units or more",
         [&]
         {
             fs::create_directories(longFolder);
             fs::create_symlink(KORVEX_STANDIN_BRIDGE, longFolder + "/Korvex Tools.exe");
             CUtils::SetModuleFilePath(W(longFolder + "/libKorvex_Common.so"));
         },
         "t", startFailure(E2BIG)},
        {"an address whose server part holds a double quote", [] {}, "http://a\"b/x",
         L"The tool address \"http://a\"b/x\" cannot be opened: its scheme or server part holds \"]\" "
         L"before a blank, a double quote"},
        {"a setting holding ] before a blank", [this] { SetConfig("lang", "x] y"); }, "t",
         L"The browser cannot be started: the value of \"language\" holds \"]\" before a blank"},
        {"nothing listens at the tool address",
         [this] { SetConfig("testconnectivity", "1"); },
         KorvexTest::ClosedLoopbackUrl() + "x", L"(Test connectivity failed: "},
        // Whoever may write the library's folder would choose the program run as the user.
        {"a library's folder every user may write",
         [this] { fs::permissions(m_module, fs::perms::all); },
         "t", startFailure(EPERM)},
    };
    const fs::perms moduleMode = fs::status(m_module).permissions();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_module + "/standin_bridge.log");
        CAddOnLogic& logic = Start();
        UserInterface::Reset();
        c.prepare();
        EXPECT_EQ(LaunchFailed, logic.RunCEFCommand(c.tool));
        EXPECT_TRUE(StartedLines().empty());
        const std::vector<std::wstring> shown = ShownTexts();
        if (c.warning.empty())
            EXPECT_TRUE(shown.empty());
        else
        {
            ASSERT_EQ(1u, shown.size());
            EXPECT_NE(shown[0].find(c.warning), std::wstring::npos) << CUtils::WstringToStringUTF8(shown[0]);
        }
        m_addon.reset();
        fs::permissions(m_module, moduleMode);
        CUtils::SetModuleFilePath(W(m_module + "/libKorvex_Common.so"));
        if (!fs::is_symlink(m_module + "/Korvex Tools.exe"))
            fs::create_symlink(KORVEX_STANDIN_BRIDGE, m_module + "/Korvex Tools.exe");
        SetBridgeSettings("{}");
        SetConfig("testconnectivity", "0");
        SetConfig("lang", "cs-CZ");
    }
}

// A tool holding what the launch line cannot carry as it is ("[" and "]", runs of blanks, a
// double quote) opens all the same: the bridge gets it percent-encoded, and nothing of it
// is taken for another parameter or a flag.
TEST_F(BrowserProcessTest, ToolsTheLineCannotCarryAsTheyAreArePercentEncoded)
{
    CAddOnLogic& logic = Start();
    EXPECT_EQ(0, logic.RunCEFCommand("list?sel[]=1&q=a  b\" testmode"));
    EXPECT_TRUE(ShownTexts().empty());
    ASSERT_EQ(1u, StartedLines().size());
    const CEFLaunchLine line(StartedLines()[0]);
    EXPECT_EQ(line.Parameter("tool"), "list?sel%5B%5D=1&q=a%20%20b%22%20testmode");
    EXPECT_FALSE(line.HasFlag("testmode"));
}

// A tool address the launch line can carry opens whole: one naming an IPv6 address (its
// brackets stand in the line as they are), one that fills its field to the last byte once
// percent-encoded. One that cannot fit once encoded is refused with the warning that names it,
// and no bridge starts: it is never cut, which would open another page or lose the last of
// its values. What the bridge got is read back through the line as the bridge reads it.
TEST_F(BrowserProcessTest, ToolAddressesTheLineCarriesOpenWholeOthersAreRefusedNeverCut)
{
    const auto ids = [](int count)
    {
        std::string tool = "https://tools.example/tools/materials/composites/select?";
        for (int i = 1; i <= count; ++i)
            tool += std::string(i > 1 ? "&" : "") + "ids[]=" + (i < 10 ? "0" : "") + std::to_string(i);
        return tool;
    };
    const std::string filled =
        "https://tools.example/" + std::string(CEFLaunchParameters::ToolChars - 22, 'p');
    const struct
    {
        std::string tool;
        std::string carried; // empty: refused
    } cases[] = {
        {"http://[::1]:8080/b", "http://[::1]:8080/b"},
        {"http://[::1]:8080/b?sel[]=1", "http://[::1]:8080/b?sel%5B%5D=1"},
        {ids(15), CEFLaunchParameters::CarriableTool(ids(15))},
        {filled, filled},
        {ids(16), ""},
        {filled + "p", ""},
    };
    // The table's premises: 15 ids fill less than the field once encoded, 16 more, and both
    // fit before encoding.
    ASSERT_LE(CEFLaunchParameters::CarriableTool(ids(15)).size(), CEFLaunchParameters::ToolChars);
    ASSERT_GT(CEFLaunchParameters::CarriableTool(ids(16)).size(), CEFLaunchParameters::ToolChars);
    ASSERT_LE(ids(16).size(), CEFLaunchParameters::ToolChars);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tool);
        fs::remove(m_module + "/standin_bridge.log");
        CAddOnLogic& logic = Start();
        UserInterface::Reset();
        EXPECT_EQ(c.carried.empty() ? LaunchFailed : 0, logic.RunCEFCommand(c.tool));
        const std::vector<std::string> started = StartedLines();
        const std::vector<std::wstring> shown = ShownTexts();
        if (c.carried.empty())
        {
            EXPECT_TRUE(started.empty());
            ASSERT_EQ(1u, shown.size());
            EXPECT_EQ(shown[0],
                      W("The tool address \"" + c.tool + "\" cannot be opened: it is longer than the " +
                        std::to_string(CEFLaunchParameters::ToolChars) +
                        " bytes the browser's command line carries of it, its characters that the line "
                        "cannot carry as they are percent-encoded."));
        }
        else
        {
            EXPECT_TRUE(shown.empty());
            ASSERT_EQ(1u, started.size());
            const CEFLaunchLine line(started[0]);
            EXPECT_EQ(line.Parameter("tool"), c.carried);
            EXPECT_EQ(line.Parameter("software"), "archicad");
        }
        m_addon.reset();
    }
}

TEST_F(BrowserProcessTest, ConnectivityTestReachesTheToolServiceOrIsSkipped)
{
    const std::string portFile = m_dir.File("port");
    KorvexTest::BackgroundProcess service({"python3", KorvexTest::DataFile("client/http_fixture.py"), portFile,
                                           m_dir.File("requests.log")},
                                          m_dir.File("service.out"));
    const std::string port = KorvexTest::WaitForFile(portFile);
    ASSERT_FALSE(port.empty());
    SetConfig("testconnectivity", "1");
    CAddOnLogic& logic = Start("", ("http://127.0.0.1:" + port).c_str());
    EXPECT_EQ(0, logic.RunCEFCommand("palette"));
    EXPECT_TRUE(ShownTexts().empty());
    m_addon.reset();

    // Without client download nothing is tested, so an unreachable service starts all the same.
    SetConfig("clientdownload", "0");
    fs::remove(m_module + "/standin_bridge.log");
    CAddOnLogic& again = Start("", KorvexTest::ClosedLoopbackAddress().c_str());
    EXPECT_EQ(0, again.RunCEFCommand("palette"));
    ASSERT_EQ(1u, StartedLines().size());
    EXPECT_EQ(StartedLines()[0].find(" clientdownload"), std::string::npos);
}

// ---- The route's long poll and commands --------------------------------------------------

TEST_F(BrowserProcessTest, LongPollDeliversEventsInOrderAndAtOnce)
{
    CAddOnLogic& logic = Start();
    const std::string token = m_addon->GenerateCEFAccessToken();
    logic.SetListenTimeoutMs(200);
    ServerTest::CurlResult idle = Listen(token);
    EXPECT_EQ(200, idle.status);
    EXPECT_EQ("KeepAlive", idle.output);

    logic.QueueBrowserEvent(L"open tool", "first");
    logic.QueueBrowserEvent(L"config", "reload");
    const ServerTest::CurlResult first = Listen(token);
    const ServerTest::CurlResult second = Listen(token);
    EXPECT_EQ(200, first.status);
    EXPECT_EQ("tool=first&event=open%20tool", first.output);
    EXPECT_EQ("tool=reload&event=config", second.output);
    EXPECT_EQ("KeepAlive", Listen(token).output);

    // A poll that waits longer than its client gets the event queued meanwhile.
    logic.SetListenTimeoutMs(120000);
    auto waiting = std::async(std::launch::async, [&] { return Listen(token, 30); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    logic.QueueBrowserEvent(L"open tool", "meanwhile");
    const ServerTest::CurlResult delivered = waiting.get();
    EXPECT_EQ(200, delivered.status);
    EXPECT_EQ("tool=meanwhile&event=open%20tool", delivered.output);
}

TEST_F(BrowserProcessTest, PollWhoseClientLeavesFreesItsWorkerAndLosesNoEvent)
{
    m_addon = std::make_unique<TestAddon>(false);
    m_addon->InitAddon(nullptr, "archicad", "", "", false);
    m_addon->SetMaxWorkers(1); // a poll still waiting would hold the only worker
    m_addon->InitServer(0, 0, nullptr, 0, nullptr, 0);
    m_port = m_addon->GetPorts().at(0);
    CAddOnLogic& logic = *m_addon->GetAddOnLogic();
    logic.SetListenTimeoutMs(120000);
    const std::string token = m_addon->GenerateCEFAccessToken();
    EXPECT_EQ(0, Listen(token, 1).status); // curl gives up after 1 s
    logic.QueueBrowserEvent(L"open tool", "kept");
    const ServerTest::CurlResult next = Listen(token, 30);
    EXPECT_EQ(200, next.status);
    EXPECT_EQ("tool=kept&event=open%20tool", next.output);
}

// "IPC_CEF_FINISHED" forgets the bridge without ending it; the next command starts a new one.
TEST_F(BrowserProcessTest, FinishedBridgeIsForgottenNotEnded)
{
    CAddOnLogic& logic = Start();
    ASSERT_EQ(0, logic.RunCEFCommand("t"));
    const pid_t first = LoggedPid("pid");
    ASSERT_GT(first, 0);
    // A token of the test's own (the bridge's stops working; its current poll goes on).
    const std::string token = m_addon->GenerateCEFAccessToken();
    EXPECT_EQ(200, Command(token, {"-H", "X-Korvex-CEF-Command: IPC_CEF_FINISHED"}).status);
    EXPECT_EQ(nullptr, logic.GetBridgeWindowHandle());
    EXPECT_FALSE(m_addon->IsAddonRunning());
    EXPECT_TRUE(ProcessExists(first));

    fs::remove(m_module + "/standin_bridge.log");
    ASSERT_EQ(0, logic.RunCEFCommand("t2"));
    ASSERT_EQ(1u, StartedLines().size());
    EXPECT_EQ("t2", Parameter(StartedLines()[0], "tool"));
    EXPECT_NE(first, LoggedPid("pid"));
}

// Whether the process has ended: gone, or a child nobody has reaped yet.
bool HasEnded(pid_t pid)
{
    const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// A host add-on whose override of AddonFinished records each call: its thread and whether
// the add-on's StopServices had returned by then. The record outlives the add-on.
class FinishRecordingAddon : public TestAddon
{
public:
    struct Record
    {
        std::mutex lock;
        std::vector<std::pair<std::thread::id, bool>> calls; // thread, after the stop
        std::atomic<bool> stopped{false};

        int LateCalls()
        {
            std::lock_guard<std::mutex> hold(lock);
            return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.second; }));
        }
    };

    explicit FinishRecordingAddon(std::shared_ptr<Record> record) : TestAddon(false), m_record(std::move(record)) {}

    void AddonFinished() override
    {
        std::lock_guard<std::mutex> hold(m_record->lock);
        m_record->calls.emplace_back(std::this_thread::get_id(), m_record->stopped.load());
    }

private:
    std::shared_ptr<Record> m_record;
};

// After StopServices no thread of the library calls a derived add-on's override: a bridge
// that ends after the stop (its polls find the server gone) is told to nobody while the
// derived add-on goes on being deleted; the add-on's own end then reaps it. Before the stop,
// the bridge's end reaches the override.
TEST_F(BrowserProcessTest, TheBrowsersEndReachesNoOverrideAfterTheStop)
{
    for (const bool endsBeforeTheStop : {true, false})
    {
        SCOPED_TRACE(endsBeforeTheStop ? "the bridge ends before the stop" : "the bridge ends after the stop");
        fs::remove(m_module + "/standin_bridge.log");
        const auto record = std::make_shared<FinishRecordingAddon::Record>();
        auto addon = std::make_unique<FinishRecordingAddon>(record);
        addon->InitAddon(WindowSystem::Create(0, nullptr, L"Host", true), "archicad", "b1", "https://tools.example",
                         false);
        addon->InitServer(0, 0, nullptr, 0, nullptr, 0);
        CAddOnLogic& logic = *addon->GetAddOnLogic();
        ASSERT_EQ(0, logic.RunCEFCommand("t"));
        const pid_t pid = LoggedPid("pid");
        ASSERT_GT(pid, 0);
        if (endsBeforeTheStop)
        {
            // Killed: only the watch sees it end, and tells the override on its own thread.
            ASSERT_EQ(0, ::kill(pid, SIGKILL));
            ASSERT_TRUE(Eventually([&] { return !ProcessExists(pid); })) << "the watch did not reap the bridge";
            ASSERT_TRUE(Eventually([&] {
                std::lock_guard<std::mutex> hold(record->lock);
                return !record->calls.empty();
            }));
            std::lock_guard<std::mutex> hold(record->lock);
            EXPECT_NE(record->calls.front().first, std::this_thread::get_id());
        }
        addon->StopServices();
        record->stopped = true;
        if (!endsBeforeTheStop)
        {
            // Its polls find the server gone and it ends by itself; a watch still running would
            // reap it and call the override within its look interval.
            ASSERT_TRUE(Eventually([&] { return HasEnded(pid); })) << "the bridge did not end without its server";
            for (int i = 0; i < 3 * CAddOnLogic::BridgeWatchMs / 20 && record->LateCalls() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(ProcessExists(pid)) << "reaped after the stop: something still watched it";
        }
        EXPECT_EQ(0, record->LateCalls());
        addon.reset();
        EXPECT_FALSE(ProcessExists(pid)) << "the add-on's end leaves its bridge unreaped";
        EXPECT_EQ(0, record->LateCalls());
    }
}

// The bridge leads a process group of its own, so that a Ctrl-C or a hang-up of the host's
// terminal reaches the host alone (which closes the browser in order); a stop signal sent to
// the bridge itself (a logout sends SIGTERM) ends it in order too: it logs so, and the add-on
// hears that it finished.
TEST_F(BrowserProcessTest, TheBridgeLeadsItsOwnGroupAndEndsInOrderOnAStopSignal)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    {
        SCOPED_TRACE(signal);
        fs::remove(m_module + "/standin_bridge.log");
        CAddOnLogic& logic = Start();
        ASSERT_EQ(0, logic.RunCEFCommand("t"));
        const pid_t pid = LoggedPid("pid");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::getpgid(pid), pid);
        EXPECT_NE(::getpgid(pid), ::getpgrp());
        ASSERT_TRUE(Eventually([&] { return LoggedPid("reported") == pid; }));
        ASSERT_EQ(0, ::kill(pid, signal));
        EXPECT_TRUE(Eventually([&] {
            return BridgeLog().find("ended on stop signal " + std::to_string(signal)) != std::string::npos;
        })) << BridgeLog();
        EXPECT_TRUE(Eventually([&] { return !m_addon->IsAddonRunning(); }));
        m_addon.reset();
        EXPECT_FALSE(ProcessExists(pid));
    }
}

// A host that answers for credentials (as its login dialog would).
class CredentialsAddon : public TestAddon
{
public:
    // As a host's destructor: the server's workers end before this part of the add-on goes.
    ~CredentialsAddon() override { StopServices(); }

    std::atomic<int> asked{0};
    std::atomic<bool> lastProxy{true};

private:
    bool GetCredentialsForRealm(const std::wstring& resource, bool isProxy, const std::wstring& /*realm*/,
                                TLastError /*lastError*/, std::wstring& user, std::wstring& password) override
    {
        ++asked;
        lastProxy = isProxy;
        if (resource.find(L"refused") != std::wstring::npos)
            return false;
        user = L"jan";
        password = L"p\u00e1ss";
        return true;
    }
};

TEST_F(BrowserProcessTest, CommandsAnswerAsTheirTableSays)
{
    auto addon = std::make_unique<CredentialsAddon>();
    CredentialsAddon& host = *addon;
    m_addon = std::move(addon);
    m_addon->InitAddon(nullptr, "archicad", "", "", false);
    m_addon->InitServer(0, 0, nullptr, 0, nullptr, 0);
    m_port = m_addon->GetPorts().at(0);
    CAddOnLogic& logic = *m_addon->GetAddOnLogic();
    const std::string token = m_addon->GenerateCEFAccessToken();
    const std::string command = "X-Korvex-CEF-Command: ";

    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string reason; // in the status line
        std::string body;   // held by the body
    };
    const Case cases[] = {
        {"no command", {}, 404, "Not Found", ""},
        {"unknown command", {"-H", command + "IPC_NOPE"}, 404, "Not Found", ""},
        {"lower-case command", {"-H", command + "ipc_update"}, 404, "Not Found", ""},
        {"update", {"-H", command + "IPC_UPDATE", "-d", "x"}, 200, "OK", ""},
        {"authenticate without a form",
         {"-H", command + "IPC_AUTHENTICATE", "-H", "Content-Type: text/plain", "-d", "resource=x"}, 400,
         "Expecting multipart body", ""},
        {"authenticate without resource", {"-H", command + "IPC_AUTHENTICATE", "-F", "realm=r"}, 400,
         "Missing resource value", ""},
        {"authenticate refused", {"-H", command + "IPC_AUTHENTICATE", "-F", "resource=http://refused.test/"}, 204,
         "No Content", ""},
        {"authenticate", {"-H", command + "IPC_AUTHENTICATE", "-F", "resource=http://site.test/", "-F", "proxy=true"},
         200, "OK", "username=jan&password=p%C3%A1ss"},
        {"handles not a form", {"-H", command + "IPC_HANDLES", "-H", "Content-Type: text/plain", "-d", "window_handle=5"},
         200, "OK", ""},
        {"handles not a number", {"-H", command + "IPC_HANDLES", "-F", "window_handle=12ab"}, 200, "OK", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"-i"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ServerTest::CurlResult result = Command(token, arguments);
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(0u, result.output.find("HTTP/1.1 " + std::to_string(c.status) + " " + c.reason + "\r\n"))
            << result.output;
        EXPECT_NE(result.output.find(c.body), std::string::npos);
    }
    EXPECT_EQ(nullptr, logic.GetBridgeWindowHandle());
    // "proxy" is a proxy only when it is exactly "1".
    EXPECT_FALSE(host.lastProxy);
    Command(token, {"-H", command + "IPC_AUTHENTICATE", "-F", "resource=http://site.test/", "-F", "proxy=1"});
    EXPECT_TRUE(host.lastProxy);

    // Only the browser's token reaches the route.
    EXPECT_EQ(403, Command("guess", {"-H", command + "IPC_UPDATE"}).status);

    // Handles: the window and the password bytes as sent.
    HTTPConnector::GetGlobalCookiesManager().SetOSEncryptionPassword("before");
    WriteFileBytes(m_dir.File("password.bin"), std::string("\x01pw\x00\xfe", 5));
    EXPECT_EQ(200, Command(token, {"-H", command + "IPC_HANDLES", "-F", "window_handle=4660", "-F",
                                   "storage_password=@" + m_dir.File("password.bin")})
                       .status);
    EXPECT_EQ(reinterpret_cast<void*>(4660), logic.GetBridgeWindowHandle());
    EXPECT_EQ(std::string("\x01pw\x00\xfe", 5), HTTPConnector::GetGlobalCookiesManager().GetOSEncryptionPassword());

    // Cookies: the first line names the address; empty lines carry nothing.
    EXPECT_EQ(200, Command(token, {"-H", command + "IPC_COOKIES", "--data-binary", "cookies.test\na=1\n\nb=2\n"}).status);
    EXPECT_EQ("Cookie: a=1; b=2", HTTPConnector::GetGlobalCookiesManager().GenerateCookiesHeaderForHost("cookies.test"));
    // Lines may end with CRLF, which is no part of a cookie; a cookie holding a CR is ignored,
    // and attributes are read without a blank after the ";".
    EXPECT_EQ(200, Command(token, {"-H", command + "IPC_COOKIES", "--data-binary",
                                   "crlf.test\r\na=1;Secure\r\nb=2\r\nc=x\ry\r\n"})
                       .status);
    EXPECT_EQ("Cookie: b=2", HTTPConnector::GetGlobalCookiesManager().GenerateCookiesHeaderForHost("crlf.test"));
    EXPECT_EQ("Cookie: a=1; b=2",
              HTTPConnector::GetGlobalCookiesManager().GenerateCookiesHeaderForHost("crlf.test", true));
}

// ---- The storage password ----------------------------------------------------------------

TEST_F(BrowserProcessTest, StoragePasswordBytesReachTheCookieStoreAndTheFileGoes)
{
    const std::string bytes = "pa\x01ss \xc3\xa9\"]";
    SetBridgeSettings("{\"password\": \"pa\\u0001ss \\u00e9\\\"]\"}");
    // A bridge that ends is waited for until it ends, by default: only the one that never
    // ends meets its time limit, and only it need be short.
    constexpr int UntilItEndsMs = CAddOnLogic::DefaultPasswordWaitMs;
    // The add-on's start runs the bridge once and takes its bytes, however long a loaded
    // machine takes to start it.
    HTTPConnector::GetGlobalCookiesManager().SetOSEncryptionPassword("before");
    CAddOnLogic& logic = Start();
    EXPECT_EQ(bytes, HTTPConnector::GetGlobalCookiesManager().GetOSEncryptionPassword());
    const std::string temp = CUtils::WstringToStringUTF8(CUtils::GetTempPathKX());
    EXPECT_TRUE(fs::is_empty(temp));

    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        const char* errorLine; // on the standard error stream
        int waitMs;            // the time the bridge is given
    };
    const Case cases[] = {
        // A browser without a password is the engine's normal state, no failure.
        {"a bridge that writes nothing", [this] { SetBridgeSettings("{\"password\": \"\"}"); }, "", UntilItEndsMs},
        {"a bridge that never ends",
         [this]
         {
             fs::remove(m_module + "/Korvex Tools.exe");
             KorvexTest::WriteFileBytes(m_module + "/Korvex Tools.exe", "#!/bin/sh\nexec sleep 60\n");
             fs::permissions(m_module + "/Korvex Tools.exe", fs::perms::owner_all);
         },
         "Failed to obtain the CEF storage password: the program did not finish in time.\n", 300},
        // (No bridge: ABridgeMissingBesideTheModuleIsRefusedWithAWarning.)
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HTTPConnector::GetGlobalCookiesManager().SetOSEncryptionPassword("kept");
        c.prepare();
        logic.SetPasswordWaitMs(c.waitMs);
        testing::internal::CaptureStderr();
        logic.ObtainStoragePassword();
        EXPECT_EQ(c.errorLine, testing::internal::GetCapturedStderr());
        EXPECT_EQ("kept", HTTPConnector::GetGlobalCookiesManager().GetOSEncryptionPassword());
        EXPECT_TRUE(fs::is_empty(temp));
        // Each bridge is gone and reaped once the call returns, the one that never ended too.
        EXPECT_EQ(ServerTest::ChildProcesses(::getpid()), std::vector<pid_t>());
    }
}

// No bridge beside the module: a launch is refused with the system's error in its warning,
// and the storage password's run fails with its line, the password kept. A test of its own:
// the start of a missing program is the system's refusal, which a checker that runs the
// started child as a copy of its own (valgrind) turns into a start and an exit.
TEST_F(BrowserProcessTest, ABridgeMissingBesideTheModuleIsRefusedWithAWarning)
{
    SetBridgeSettings("{\"password\": \"at start\"}");
    CAddOnLogic& logic = Start();
    EXPECT_EQ("at start", HTTPConnector::GetGlobalCookiesManager().GetOSEncryptionPassword());
    fs::remove(m_module + "/Korvex Tools.exe");

    UserInterface::Reset();
    EXPECT_EQ(LaunchFailed, logic.RunCEFCommand("t"));
    EXPECT_TRUE(StartedLines().empty());
    const std::vector<std::wstring> shown = ShownTexts();
    const std::wstring warning = LocalizationManager::GetW(LocalizedStringCode::STR_FILE_ACCESS_ERROR).empty()
                                     ? std::wstring(L"Error writing to file.")
                                     : L"System Error code [" + std::to_wstring(ENOENT) + L"]";
    ASSERT_EQ(1u, shown.size());
    EXPECT_NE(shown[0].find(warning), std::wstring::npos) << CUtils::WstringToStringUTF8(shown[0]);

    HTTPConnector::GetGlobalCookiesManager().SetOSEncryptionPassword("kept");
    logic.SetPasswordWaitMs(CAddOnLogic::DefaultPasswordWaitMs);
    testing::internal::CaptureStderr();
    logic.ObtainStoragePassword();
    EXPECT_EQ("Failed to start the process for obtaining the CEF password.\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ("kept", HTTPConnector::GetGlobalCookiesManager().GetOSEncryptionPassword());
    EXPECT_TRUE(fs::is_empty(CUtils::WstringToStringUTF8(CUtils::GetTempPathKX())));
    EXPECT_EQ(ServerTest::ChildProcesses(::getpid()), std::vector<pid_t>());
}
} // namespace
