// The browser application's process-wide handlers: the switches of every start and the
// custom schemes.
#include "BrowserApp.h"
#include "TestSupport.h"

#include "CUtils.h"
#include "Config.h"
#include "ConfigTestHelpers.h"

#include <gtest/gtest.h>

#include "RecordingListener.h"

namespace
{
// The application reads only the configuration here; the listener is never called.
Korvec::CEFListener& NoListener()
{
    // Built on the first call and kept until the process ends, so the reference handed to each
    // BrowserApp stays valid however long the application object lives.
    static BrowserTest::RecordingListener listener;
    return listener;
}

class BrowserAppTest : public testing::Test
{
protected:
    std::vector<std::string> SwitchesWith(const char* softwareRenderer)
    {
        // The setting must be stored before the application is asked. It overwrites the value of
        // an earlier call, so one test can try several texts in turn.
        Config config;
        config->SetProperty(std::string("software_renderer"), std::string(softwareRenderer));
        CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
        CefRefPtr<BrowserApp> app(new BrowserApp(NoListener()));
        app->OnBeforeCommandLineProcessing("", line);
        std::vector<std::string> names;
        for (const auto& item : line->GetSwitches())
            names.push_back(item.first);
        return names;
    }

    // Must stay declared before m_settings, whose initialiser asks it for the path of config.ini.
    KorvexTest::TempDir m_root;
    // The test's own settings file (the process's default path is fixed by its first user).
    KorvexTest::ServedSettings m_settings{m_root.File("config.ini"), "[Zentrak]\n"};
};

TEST_F(BrowserAppTest, SoftwareRendererAddsTheGpuSwitchesBeforeDragAndDrop)
{
    const std::vector<std::string> software = {"disable-gpu", "disable-gpu-compositing",
                                               "enable-begin-frame-scheduling", "enable-html-drag-drop"};
    // "1" and "true" turn software rendering on and give all four names. "0" and the unknown word
    // "maybe" leave just the drag-and-drop switch, so an unreadable value counts as off.
    EXPECT_EQ(SwitchesWith("1"), software);
    EXPECT_EQ(SwitchesWith("true"), software);
    EXPECT_EQ(SwitchesWith("0"), std::vector<std::string>({"enable-html-drag-drop"}));
    EXPECT_EQ(SwitchesWith("maybe"), std::vector<std::string>({"enable-html-drag-drop"}));
}

TEST_F(BrowserAppTest, CustomSchemesInOrderWithTheirOptions)
{
    CefSchemeRegistrar registrar;
    CefRefPtr<BrowserApp> app(new BrowserApp(NoListener()));
    app->OnRegisterCustomSchemes(&registrar);
    ASSERT_EQ(registrar.GetSchemes().size(), 3u);
    // The options are sums of bits: 25 is 16+8+1 and 27 is 16+8+2+1, so "client" differs from the
    // other two by the bit of value 2.
    const std::pair<const char*, int> expected[] = {{"client", 25}, {"filedata", 27}, {"signing", 27}};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(registrar.GetSchemes()[i].name, expected[i].first);
        EXPECT_EQ(registrar.GetSchemes()[i].options, expected[i].second) << expected[i].first;
    }
    EXPECT_FALSE(registrar.AddCustomScheme("client", 1)) << "a scheme is registered once";
}
} // namespace
