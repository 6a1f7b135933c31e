// Korvex Tools with its browser, started as the add-on starts it: the tool page opens in a
// window whose X11 id reaches the add-on, and closing the bridge ends the browser and
// tells the add-on it finished.
#include "BrowserTestSupport.h"

#include "Addon/AddOnLogic.h"
#include "CUtils.h"
#include "Config.h"
#include "Network/CookiesManager.h"
#include "Network/HTTPConnector.h"
#include "TestAddon.h"
#include "platform/WindowSystem.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{
using namespace BrowserTest;

// The window's name as the X server knows it; empty when it knows no such window.
std::string XWindowName(uintptr_t id)
{
    const KorvexTest::CommandResult result = KorvexTest::RunCommand({"xwininfo", "-id", std::to_string(id)});
    const size_t quote = result.output.find('"');
    if (result.exitCode != 0 || quote == std::string::npos)
        return std::string();
    return result.output.substr(quote + 1, result.output.find('"', quote + 1) - quote - 1);
}

// The stand-in bridge installed beside the library in a root of the test's own.
struct BridgeInstall
{
    BridgeInstall()
    {
        std::filesystem::create_directories(module);
        std::filesystem::create_symlink(KORVEX_STANDIN_BRIDGE, module + "/Korvex Tools.exe");
        KorvexTest::WriteFileBytes(module + "/standin_bridge.json", "{\"password\": \"bridge-password\"}");
        CUtils::SetModuleFilePath(KorvexTest::W(module + "/libKorvex_Common.so"));
        CUtils::SetSystemProgramDataPath(KorvexTest::W(root.Path()));
        ::setenv("KORVEX_ROOT", root.Path().c_str(), 1);
        KorvexTest::WriteFileBytes(root.File("config.ini"), "[Zentrak]\nlang=en\n");
        Config_Default::Initialize(KorvexTest::W(root.File("config.ini")));
    }
    ~BridgeInstall()
    {
        ::unsetenv("KORVEX_ROOT");
        CUtils::SetModuleFilePath(L"");
        CUtils::SetSystemProgramDataPath(L"");
    }

    KorvexTest::TempDir root;
    const std::string module = root.File("module");
};

TEST(BrowserBridge, OpensTheToolReportsItsWindowAndFinishesOnClose)
{
    BridgeInstall install;
    const std::string& module = install.module;
    {
        KorvexTest::TestAddon addon(false);
        addon.InitAddon(WindowSystem::Create(0, nullptr, L"Host", true), "archicad", "", "https://tools.example",
                        false);
        addon.InitServer(0, 0, nullptr, 0, nullptr, 0);
        CAddOnLogic& logic = *addon.GetAddOnLogic();
        logic.SetLaunchWaitMs(60000);
        ASSERT_EQ(logic.RunCEFCommand("client://ui/index.html"), 0);
        const auto window = reinterpret_cast<uintptr_t>(logic.GetBridgeWindowHandle());
        ASSERT_NE(window, 0u);
        RecordingListener waits;
        EXPECT_TRUE(waits.WaitFor([window] { return XWindowName(window) == "Korvex stand-in tools (isCef true)"; }))
            << "window " << window << " is named \"" << XWindowName(window) << "\"";

        logic.SetCloseWaitMs(20000);
        logic.CloseCEFBridge();
        EXPECT_TRUE(waits.WaitFor([&logic] { return logic.GetBridgeWindowHandle() == nullptr; }))
            << "IPC_CEF_FINISHED";
        const std::string log = KorvexTest::ReadFileBytes(module + "/standin_bridge.log");
        EXPECT_NE(log.find("reported window " + std::to_string(window)), std::string::npos) << log;
        EXPECT_NE(log.find("event exit"), std::string::npos) << log;
        EXPECT_NE(log.find("state 2"), std::string::npos) << log;
        EXPECT_NE(log.find("browser ended 0"), std::string::npos) << log;
    }
}

TEST(BrowserBridge, CookiesThePagesSetReachTheAddonsCookieStore)
{
    BridgeInstall install;
    FixtureSite site;
    site.AddPage("cookies", "<html><body><iframe src='/page/more'></iframe></body></html>");
    site.SetPageCookie("cookies", "a=1; Path=/");
    site.AddPage("more", "<html><body>more</body></html>");
    site.SetPageCookie("more", "b=2; Path=/");
    KorvexTest::TestAddon addon(false);
    addon.InitAddon(WindowSystem::Create(0, nullptr, L"Host", true), "archicad", "", "https://tools.example", false);
    addon.InitServer(0, 0, nullptr, 0, nullptr, 0);
    CAddOnLogic& logic = *addon.GetAddOnLogic();
    logic.SetLaunchWaitMs(60000);
    ASSERT_EQ(logic.RunCEFCommand(site.Url("page/cookies")), 0);

    // Each response's cookies come as their own message; the store gathers them by host.
    CookiesManager& jar = HTTPConnector::GetGlobalCookiesManager();
    auto cookies = [&jar] {
        std::vector<CookiesManager::TCookie> found;
        jar.GetCookiesForHost("127.0.0.1", found);
        std::string text;
        for (const CookiesManager::TCookie& cookie : found)
            text += cookie.name + "=" + cookie.value + ";";
        return text;
    };
    RecordingListener waits;
    EXPECT_TRUE(waits.WaitFor([&] { return cookies() == "a=1;b=2;" || cookies() == "b=2;a=1;"; })) << cookies();
    logic.SetCloseWaitMs(20000);
    logic.CloseCEFBridge();
    EXPECT_TRUE(waits.WaitFor([&logic] { return logic.GetBridgeWindowHandle() == nullptr; }));
}
} // namespace
