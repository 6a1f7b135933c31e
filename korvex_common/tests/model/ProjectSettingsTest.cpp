// Project settings through short-lived handles over the built-in in-memory implementation
// and over a recording one.

#include "model/ProjectSettings.h"
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "TestSupport.h"
#include "xml/KXXMLUtils.h"

#include "model/KorvexUserData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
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

namespace
{
// The in-memory settings with their document shown, and the changes they were told of.
class ShownSettings : public ProjectSettingsDummy
{
public:
    void SetDirty() override { ++dirty; }
    std::string Document() const
    {
        std::string xml;
        userData.Serialize(xml);
        return xml;
    }
    int dirty = 0;
};

ProjectSettingsImpl* CreateShown()
{
    return new ShownSettings();
}

// A handle over ShownSettings, the factory put back when it goes.
class ShownHandle
{
public:
    ShownHandle() : m_registered(Register()) {}
    ~ShownHandle() { ProjectSettingsImpl::RegisterFactory(&CreateProjectSettingsDummy); }
    ShownSettings& operator()() { return static_cast<ShownSettings&>(m_settings()); }

private:
    static bool Register()
    {
        ProjectSettingsImpl::RegisterFactory(&CreateShown);
        return true;
    }

    bool m_registered; // before the handle: its object comes from this factory
    ProjectSettings m_settings;
};

// The document read again by xmllint: its complaint, and the property's text.
std::pair<std::string, std::string> ReadAgain(const std::string& xml, const char* name)
{
    KorvexTest::TempDir folder;
    const std::string path = folder.File("settings.xml");
    KorvexTest::WriteFileBytes(path, xml);
    const std::string complaint = KorvexTest::XmlLintComplaint(path);
    return {complaint, complaint.empty() ? KorvexTest::XPath(path, std::string("string(//Unique/") + name + ")") : ""};
}
} // namespace

// Every text the settings take reads back as it was given, from the document too (read by
// xmllint) and from their JSON; a text they cannot hold is refused with an error and
// nothing is stored: a lone surrogate, a NUL (which would cut it short) and the control
// characters XML has no place for.
TEST(ProjectSettings, TextsReadBackOrAreRefused)
{
    const std::wstring stored[] = {
        L"\u0160koda \u20AC",
        std::wstring{L'x', 0xD83D, 0xDE00, L'y'},
        L"  lead and  inner  ",
        L"100% of a_b \"q\" 'a' <t> & ;",
        L"tab\tline\nreturn\rend",
        std::wstring(5000, L'z'),
        L"",
    };
    for (const std::wstring& text : stored)
    {
        ShownHandle settings;
        settings().SetProperty("t", text);
        EXPECT_EQ(text, settings().GetProperty("t"));
        const auto again = ReadAgain(settings().Document(), "t");
        EXPECT_EQ("", again.first);
        EXPECT_EQ(KorvexTest::N(text), again.second);
        Json::Value json;
        settings().DumpPropertiesToJSON(json);
        EXPECT_EQ(KorvexTest::N(text), json["t"].asString());
    }

    const struct
    {
        std::wstring text;
        const char* message;
    } refused[] = {
        {std::wstring{L'a', 0xD800, L'b'}, ProjectSettingsImpl::InvalidTextMessage},
        {std::wstring{L'a', 0xDC00}, ProjectSettingsImpl::InvalidTextMessage},
        {std::wstring{L'q', L'\0', L'x'}, ProjectSettingsImpl::NotXmlTextMessage},
        {L"bell\u0007", ProjectSettingsImpl::NotXmlTextMessage},
        {L"\u0001", ProjectSettingsImpl::NotXmlTextMessage},
        {L"\u001F", ProjectSettingsImpl::NotXmlTextMessage},
        {L"\uFFFE", ProjectSettingsImpl::NotXmlTextMessage},
    };
    for (const auto& row : refused)
    {
        ShownHandle settings;
        settings().SetProperty("t", std::wstring(L"before"));
        try
        {
            settings().SetProperty("t", row.text);
            ADD_FAILURE() << "stored";
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(row.message, e.what());
        }
        EXPECT_EQ(L"before", settings().GetProperty("t"));
        EXPECT_EQ(1, settings().dirty);
        EXPECT_EQ("", ReadAgain(settings().Document(), "t").first);
    }
}

// Reals keep every digit: the fixed form with 17 decimals where it holds the value (as
// such values have always been stored), else the shortest form that does; Python reads
// each stored text as the same double.
TEST(ProjectSettings, RealsKeepEveryDigit)
{
    const struct
    {
        double value;
        const wchar_t* text;
    } cases[] = {
        {0.5, L"0.50000000000000000"},
        {-2.25, L"-2.25000000000000000"},
        {12345.6789, L"12345.67890000000079453"},
        {1.2345678901234567e-9, L"1.2345678901234566e-09"},
        {1.2345678901234561e-12, L"1.234567890123456e-12"},
        {4.9e-324, L"5e-324"},
        {2.2250738585072014e-308, L"2.2250738585072014e-308"},
        {1e25, L"10000000000000000905969664.00000000000000000"},
        {0.0, L"0.00000000000000000"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases)
    {
        ShownHandle settings;
        EXPECT_TRUE(settings().SetProperty("r", c.value));
        EXPECT_FALSE(settings().SetProperty("r", c.value)) << "the same text again";
        EXPECT_EQ(c.text, settings().GetProperty("r"));
        EXPECT_EQ(KorvexTest::DoubleBits(c.value), KorvexTest::DoubleBits(settings().GetPropertyAsDouble("r", -1)));
        texts.push_back(KorvexTest::N(settings().GetProperty("r")));
    }
    const std::vector<std::string> bits = KorvexTest::PythonDoubleBits(texts);
    ASSERT_EQ(std::size(cases), bits.size());
    for (size_t i = 0; i < bits.size(); ++i)
        EXPECT_EQ(KorvexTest::DoubleBits(cases[i].value), bits[i]) << texts[i];

    // Infinities and NaN are texts the settings carry, and read back as they were.
    ShownHandle settings;
    settings().SetProperty("r", std::numeric_limits<double>::infinity());
    EXPECT_EQ(L"inf", settings().GetProperty("r"));
    EXPECT_EQ(std::numeric_limits<double>::infinity(), settings().GetPropertyAsDouble("r", 0));
    settings().SetProperty("r", -std::numeric_limits<double>::infinity());
    EXPECT_EQ(-std::numeric_limits<double>::infinity(), settings().GetPropertyAsDouble("r", 0));
    settings().SetProperty("r", std::nan(""));
    EXPECT_TRUE(std::isnan(settings().GetPropertyAsDouble("r", 0)));
}

// Reals an earlier release stored through a process with a decimal comma (the fixed form
// with 17 decimals as a German or Czech process printed it) read as they were meant, in
// the C locale and in a German one; texts of no writer keep their reading (a number followed
// by other text is 0, a text without a leading number the default).
TEST(ProjectSettings, RealsStoredWithADecimalCommaReadAsMeant)
{
    struct Case
    {
        const char* stored;
        double expected;   // the caller's default is -1
        bool earlierWrote; // what "%.17Lf" gives in a German process
    };
    const Case cases[] = {
        {"2,50000000000000000", 2.5, true},
        {"-0,25000000000000000", -0.25, true},
        {"0,10000000000000001", 0.1, true},
        {"3,00000000000000000", 3.0, true},
        {"-1234567,50000000000000000", -1234567.5, true},
        {"12345,67890000000079453", 12345.6789, true},
        {"10000000000000000905969664,00000000000000000", 1e25, true},
        {"0,00000000000000000", 0.0, true},
        // Laid out as XML allows around a value.
        {"\n  2,50000000000000000\n", 2.5, false},
        {"+2,50000000000000000", 2.5, false},
        // As the C locale writes them, and as the previous release wrote them in that process.
        {"2.50000000000000000", 2.5, false},
        {"2.5", 2.5, false},
        // No stored real: a number with other text after it reads 0, as before...
        {"1,5", 0.0, false},
        {"2,5000000000000000", 0.0, false},
        {"2,500000000000000000", 0.0, false},
        {"2,50000000000000000 m", 0.0, false},
        {"2,5000000000000000e1", 0.0, false},
        // ...also where a point and a comma could each be the separator: neither guess.
        {"1.234,50000000000000000", 0.0, false},
        {"1,234,50000000000000000", 0.0, false},
        // No leading number: the default.
        {",50000000000000000", -1.0, false},
        {"-,50000000000000000", -1.0, false},
    };
    const auto check = [&cases]
    {
        ProjectSettings settings;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.stored);
            settings().SetProperty("r", KorvexTest::W(c.stored));
            EXPECT_EQ(KorvexTest::DoubleBits(c.expected), KorvexTest::DoubleBits(settings().GetPropertyAsDouble("r", -1)));
        }
        // What this release stores reads back as the same double.
        settings().SetProperty("r", 2.5);
        EXPECT_EQ(L"2.50000000000000000", settings().GetProperty("r"));
        EXPECT_EQ(2.5, settings().GetPropertyAsDouble("r", -1));
    };
    check();
    KorvexTest::DecimalCommaProcess german;
    if (!german.Active())
        GTEST_SKIP() << "localedef or the de_DE locale sources (package locales) are missing";
    check();
    // The texts are those such a process printed.
    for (const Case& c : cases)
    {
        if (!c.earlierWrote)
            continue;
        char printed[128];
        std::snprintf(printed, sizeof printed, "%.17Lf", static_cast<long double>(c.expected));
        EXPECT_STREQ(c.stored, printed);
    }
}

// A real posted as JSON is stored as the shortest text that reads back as the same double,
// by the settings and by python.
TEST(ProjectSettings, PostedRealsReadBackAsTheSameDouble)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    const struct
    {
        const char* json;
        const char* stored;
        double value;
    } cases[] = {
        {"0.1", "0.1", 0.1},
        {"0.30000000000000004", "0.30000000000000004", 0.1 + 0.2},
        {"2.0", "2", 2.0},
        {"-0.0", "-0", -0.0},
        {"1e20", "1e+20", 1e20},
        {"1.5e-300", "1.5e-300", 1.5e-300},
        {"4.9e-324", "5e-324", 4.9e-324},
        {"1.7976931348623157e308", "1.7976931348623157e+308", 1.7976931348623157e308},
        {"123456789.125", "123456789.125", 123456789.125},
    };
    std::string program = "import sys\nfor t, v in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                          "    print(float(t) == float.fromhex(v))\n";
    std::vector<std::string> command{"python3", "-c", program};
    std::string expected;
    for (const auto& c : cases)
    {
        ShownHandle settings;
        settings().LoadPropertiesFromJSON(ParseJson(std::string("{\"r\":") + c.json + "}"));
        EXPECT_EQ(KorvexTest::W(c.stored), settings().GetProperty("r")) << c.json;
        EXPECT_EQ(c.value, settings().GetPropertyAsDouble("r", 7)) << c.json;
        char hex[64];
        std::snprintf(hex, sizeof hex, "%a", c.value);
        command.insert(command.end(), {c.stored, hex});
        expected += "True\n";
    }
    const KorvexTest::CommandResult python = KorvexTest::RunCommand(command);
    EXPECT_EQ(0, python.exitCode);
    EXPECT_EQ(expected, python.output);
}

// An update from JSON is checked whole before any member is stored: a member that the
// settings cannot hold (a name XML cannot carry, a text with a NUL) leaves every setting
// as it was, and nothing is marked changed.
TEST(ProjectSettings, AJsonUpdateIsTakenWholeOrNotAtAll)
{
    const struct
    {
        const char* json;
        const char* message;
    } refused[] = {
        {R"({"a":"1","b c":"2","d":"3"})", "Invalid XML name: b c"},
        {R"({"a":"1","":"2"})", "XML Element with empty name is invalid"},
        {R"({"a":"1","q":"q\"\\\u0000x"})", ProjectSettingsImpl::NotXmlTextMessage},
        {R"({"a":"1","q\u0000r":"2"})", nullptr},
        {R"({"a":"1","q":"\u0002"})", ProjectSettingsImpl::NotXmlTextMessage},
    };
    for (const auto& row : refused)
    {
        ShownHandle settings;
        settings().SetProperty("a", std::wstring(L"0"));
        settings().dirty = 0;
        try
        {
            settings().LoadPropertiesFromJSON(ParseJson(row.json));
            ADD_FAILURE() << "taken: " << row.json;
        }
        catch (const KXException& e)
        {
            if (row.message != nullptr)
            {
                EXPECT_STREQ(row.message, e.what()) << row.json;
            }
        }
        EXPECT_EQ(L"0", settings().GetProperty("a")) << row.json;
        EXPECT_EQ(L"", settings().GetProperty("d")) << row.json;
        EXPECT_EQ(0, settings().dirty) << row.json;
    }

    ShownHandle settings;
    EXPECT_TRUE(settings().LoadPropertiesFromJSON(ParseJson(R"({"a":"1","q":"q\"\\x","r":1.5e-300})")));
    EXPECT_EQ(1, settings().dirty);
    EXPECT_EQ(L"q\"\\x", settings().GetProperty("q"));
    EXPECT_EQ(1.5e-300, settings().GetPropertyAsDouble("r", 0));
}
