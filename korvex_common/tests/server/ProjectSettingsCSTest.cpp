// Project settings a managed host keeps: loaded from the host on first read, saved to it
// when let go after a change, each answer arriving later through its completion id.
#include "Addon/CompletableBase.h"
#include "Addon/ProjectSettingsCS.h"
#include "CUtils.h"
#include "Exceptions.h"

#include "JsonTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace
{
// What the host was handed, and how it answers (from a thread of its own, as a host's
// completion arrives).
struct Host
{
    std::u16string saved;
    int saveResult = 0;
    std::u16string loadText;
    int loadResult = 0;
    int saves = 0;
    int loads = 0;
};
Host g_host;

void Save(const char16_t* json, int id)
{
    ++g_host.saves;
    g_host.saved = json;
    std::thread([id] { CompletableBase::CompleteById(id, g_host.saveResult, nullptr, nullptr); }).detach();
}

void Load(int id)
{
    ++g_host.loads;
    const std::wstring text(g_host.loadText.begin(), g_host.loadText.end());
    std::thread([id, text] { CompletableBase::CompleteById(id, g_host.loadResult, text.c_str(), nullptr); }).join();
}

bool BasePoint(double* xyz)
{
    xyz[0] = 1.5;
    xyz[2] = -2;
    return true;
}

size_t RegisteredRecords()
{
    MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
    return CompletableBase::GetPendingRequests().size();
}

class ProjectSettingsCSTest : public testing::Test
{
protected:
    void SetUp() override { g_host = Host(); }
    void TearDown() override { ProjectSettingsImpl::RegisterFactory(&CreateProjectSettingsDummy); }
};

TEST_F(ProjectSettingsCSTest, SaveToHostWithoutASaveFunctionIsMinusOneAndMakesNoRecord)
{
    ProjectSettingsCS::Install({});
    ProjectSettings settings;
    auto& cs = static_cast<ProjectSettingsCS&>(settings());
    const size_t before = RegisteredRecords();
    EXPECT_EQ(cs.SaveToHost(), ProjectSettingsCS::SaveResultNoFunction);
    EXPECT_EQ(RegisteredRecords(), before);
    double x = 9, y = 9, z = 9;
    EXPECT_FALSE(cs.GetBasePoint(x, y, z));
    EXPECT_EQ(x + y + z, 0.0) << "preset to 0 without the host";
}

TEST_F(ProjectSettingsCSTest, LoadedOnceSavedWhenChangedWithTheHostsAnswers)
{
    ProjectSettingsCS::Install({&Load, &Save, &BasePoint});
    g_host.loadText = u"{\"name\":\"Hall\",\"floors\":3,\"bad name\":\"x\",\"list\":[1]}";
    {
        ProjectSettings settings;
        EXPECT_EQ(settings().GetProperty("name"), L"Hall");
        EXPECT_EQ(settings().GetPropertyAsInt("floors", 0), 3);
        EXPECT_EQ(settings().GetProperty("list"), L"");
        EXPECT_TRUE(settings().SetProperty("name", std::wstring(L"Hala \u010d. 2")));
        EXPECT_EQ(g_host.loads, 1);
        double x = 0, y = 0, z = 0;
        EXPECT_TRUE(settings().GetBasePoint(x, y, z));
        EXPECT_EQ(x, 1.5);
        EXPECT_EQ(z, -2);
    }
    EXPECT_EQ(g_host.saves, 1);
    const std::wstring saved(g_host.saved.begin(), g_host.saved.end());
    // What the settings cannot hold goes back as the host gave it.
    EXPECT_EQ(KorvexTest::ParseJson(CUtils::WstringToStringUTF8(saved)),
              KorvexTest::ParseJson("{\"name\":\"Hala \\u010d. 2\",\"floors\":\"3\",\"bad name\":\"x\",\"list\":[1]}"));

    // The host's code comes back; unchanged settings are not saved.
    g_host.saveResult = 12;
    {
        ProjectSettings settings;
        EXPECT_EQ(static_cast<ProjectSettingsCS&>(settings()).SaveToHost(), 12);
    }
    EXPECT_EQ(g_host.saves, 2);

    // A failed load is every access's failure, without asking the host again, until the
    // settings are invalidated: settings never read are neither read as empty nor changed.
    g_host.loadResult = 3;
    const int loads = g_host.loads;
    ProjectSettings failed;
    for (int access = 0; access < 2; ++access)
    {
        EXPECT_THROW(failed().GetProperty("name"), KXException);
        EXPECT_THROW(failed().SetProperty("name", std::wstring(L"lost")), KXException);
    }
    EXPECT_EQ(g_host.loads, loads + 1);
    g_host.loadResult = 0;
    failed().Invalidate();
    EXPECT_EQ(failed().GetProperty("name"), L"Hall");
    EXPECT_EQ(g_host.loads, loads + 2);
}
} // namespace
