// Project settings through short-lived handles over the built-in in-memory implementation
// and over a recording one.

#include "model/ProjectSettings.h"
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "KXXMLUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::JsonText;
using KorvexTest::ParseJson;

TEST(ProjectSettings, DummyHandlesShareNothing)
{
    ProjectSettings first;
    ASSERT_TRUE(first.IsValid());
    EXPECT_TRUE(first().SetProperty("a", 5));
    EXPECT_FALSE(first().SetProperty("a", 5));
    EXPECT_EQ(L"5", first().GetProperty("a"));
    ProjectSettings second;
    EXPECT_EQ(L"", second().GetProperty("a"));
    Json::Value json;
    second().DumpPropertiesToJSON(json);
    EXPECT_EQ(Json::Value(Json::objectValue), json);
    double x = 1, y = 2, z = 3;
    EXPECT_TRUE(second().GetBasePoint(x, y, z));
    EXPECT_EQ(0.0, x + y + z);
}

TEST(ProjectSettings, TextsAndNumbers)
{
    ProjectSettings settings;
    ProjectSettingsImpl& impl = settings();
    EXPECT_TRUE(impl.SetProperty("half", 0.5));
    EXPECT_EQ(L"0.50000000000000000", impl.GetProperty("half"));
    EXPECT_DOUBLE_EQ(0.5, impl.GetPropertyAsDouble("half", -1));
    impl.SetProperty("big", 1e300);
    EXPECT_DOUBLE_EQ(1e300, impl.GetPropertyAsDouble("big", -1));

    struct Case
    {
        std::wstring text;
        int asInt;       // default -1
        double asDouble; // default -1
    };
    const std::vector<Case> cases = {
        {L"3000000000", -1, 3e9},
        {L"-2147483648", -2147483647 - 1, -2147483648.0},
        {L"+12", 12, 12},
        {L"12abc", -1, 0},
        {L"1.5abc", -1, 0},
        {L"1,5", -1, 0},
        {L"abc", -1, -1},
        {L"", -1, -1},
        // A character beyond ASCII is no digit, whatever its low byte.
        {L"\u0130", -1, -1},
        {L"1\u0130", -1, -1},
    };
    for (const Case& row : cases)
    {
        impl.SetProperty("v", row.text);
        EXPECT_EQ(row.asInt, impl.GetPropertyAsInt("v", -1)) << KorvexTest::N(row.text);
        EXPECT_DOUBLE_EQ(row.asDouble, impl.GetPropertyAsDouble("v", -1)) << KorvexTest::N(row.text);
    }
    EXPECT_EQ(L"\u0160\u20AC", (impl.SetProperty("w", std::wstring(L"\u0160\u20AC")), impl.GetProperty("w")));
    EXPECT_THROW(impl.SetProperty("", 1), KXException);
    EXPECT_THROW(impl.SetProperty("a b", 1), KXException);
}

TEST(ProjectSettings, JsonAndXml)
{
    ProjectSettings settings;
    ProjectSettingsImpl& impl = settings();
    EXPECT_FALSE(impl.LoadPropertiesFromJSON(ParseJson("{}")));
    const Json::Value values = ParseJson(R"({"a":2,"b":[1],"c":{"x":1},"d":true,"e":null,"f":"t"})");
    EXPECT_TRUE(impl.LoadPropertiesFromJSON(values));
    EXPECT_FALSE(impl.LoadPropertiesFromJSON(values));
    Json::Value json;
    impl.DumpPropertiesToJSON(json);
    EXPECT_EQ(ParseJson(R"({"a":"2","d":"true","e":"","f":"t"})"), json) << JsonText(json);

    EXPECT_THROW(impl.LoadPropertiesFromJSON(ParseJson(R"({"1x":1})")), KXException);
    Json::Value unchanged;
    impl.DumpPropertiesToJSON(unchanged);
    EXPECT_EQ(json, unchanged);

    TiXmlDocument document;
    ASSERT_TRUE(KXXMLUtils::ParseDocument(document, "<p><a>9</a><g>\xC5\xA0</g><h/></p>"));
    impl.SetProperties(*document.RootElement());
    EXPECT_EQ(9, impl.GetPropertyAsInt("a", 0));
    EXPECT_EQ(L"\u0160", impl.GetProperty("g"));
    EXPECT_EQ(L"", impl.GetProperty("h"));
}

namespace
{
// Counts what the handles ask of it.
struct Calls
{
    int refresh = 0, dirty = 0, deleted = 0;
};
Calls g_calls;

class RecordingSettings : public ProjectSettingsImpl
{
public:
    void Refresh() override { ++g_calls.refresh; }
    void SetDirty() override { ++g_calls.dirty; }
    bool GetBasePoint(double& x, double& y, double& z) override
    {
        x = 1;
        y = 2;
        z = 3;
        return true;
    }
    void Invalidate() override {}

protected:
    ~RecordingSettings() override { ++g_calls.deleted; }
};

ProjectSettingsImpl* CreateRecording()
{
    return new RecordingSettings();
}

ProjectSettingsImpl* CreateNothing()
{
    return nullptr;
}
} // namespace

TEST(ProjectSettings, RegisteredFactory)
{
    g_calls = Calls();
    ProjectSettingsImpl::RegisterFactory(&CreateRecording);
    {
        ProjectSettings settings;
        settings().SetProperty("a", 1);
        settings().SetProperty("a", 1);
        settings().GetProperty("a");
        TiXmlDocument document;
        ASSERT_TRUE(KXXMLUtils::ParseDocument(document, "<p><a>1</a><b>2</b><c>3</c></p>"));
        settings().SetProperties(*document.RootElement());
        double x = 0, y = 0, z = 0;
        EXPECT_TRUE(settings().GetBasePoint(x, y, z));
        EXPECT_EQ(3.0, z);
    }
    EXPECT_EQ(4, g_calls.refresh);
    EXPECT_EQ(2, g_calls.dirty);
    EXPECT_EQ(1, g_calls.deleted);

    ProjectSettingsImpl::RegisterFactory(&CreateNothing);
    {
        ProjectSettings settings;
        EXPECT_FALSE(settings.IsValid());
    }
    ProjectSettingsImpl::RegisterFactory(&CreateProjectSettingsDummy);
}
