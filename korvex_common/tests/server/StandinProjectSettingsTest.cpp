// The stand-in host's project properties in their file: a file that does not read refuses
// every read and change and stays as it is; another program's store is never overwritten.

#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "StandinProjectSettings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class StandinProjectSettingsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::mkdir(m_dir.File("project").c_str(), 0700), 0);
        StandinProjectSettings::Install(m_file);
    }
    void TearDown() override { ProjectSettingsImpl::RegisterFactory(&CreateProjectSettingsDummy); }

    // The message of the failure of call, "" when it succeeds.
    template <typename Call> static std::string Failure(Call call)
    {
        try
        {
            call();
        }
        catch (const KXException& failure)
        {
            return failure.what();
        }
        return "";
    }

    KorvexTest::TempDir m_dir;
    const std::string m_file = m_dir.File("project/properties.xml");
};

TEST_F(StandinProjectSettingsTest, ChangesAreStoredAtOnceAndReadBack)
{
    {
        ProjectSettings settings;
        EXPECT_EQ(settings().GetProperty("keep"), L"");
        EXPECT_TRUE(settings().SetProperty("keep", std::wstring(L"  me  ")));
        EXPECT_EQ(KorvexTest::XPath(m_file, "string(//keep)"), "  me  ");
        EXPECT_TRUE(settings().SetProperty("Fl\xC3\xA4" "che_m2", std::wstring(L"12")));
    }
    ProjectSettings again;
    EXPECT_EQ(again().GetProperty("Fl\xC3\xA4" "che_m2"), L"12");
    EXPECT_EQ(again().GetProperty("keep"), L"  me  ");
}

// What a file holds that does not read (another root, a cut copy, markup that is no XML, a
// NUL, another encoding, a folder): every read and change fails with the reason, nothing is
// stored, and the file stays as it is.
TEST_F(StandinProjectSettingsTest, AFileThatDoesNotReadStaysAsItIs)
{
    const std::string kept = "<KorvexUserData version=\"1.0\"><Properties><Unique><keep>me</keep>";
    const struct
    {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {kept, "The project properties do not read: Error reading Element value."},
        {"<Other/>", "The project properties do not read: Not a user-data document: the root element is Other"},
        {kept + "</Unique></Properties></KorvexUserData>tail",
         "The project properties do not read: Not a user-data document: line 1: Extra content at the end of the "
         "document"},
        {std::string("<KorvexUserData>\0</KorvexUserData>", 34),
         "The project properties do not read: the file holds a NUL byte"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><KorvexUserData/>",
         "The project properties do not read: Not a user-data document: the encoding ISO-8859-1 (user data is "
         "UTF-8)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reason);
        KorvexTest::WriteFileBytes(m_file, c.bytes);
        ProjectSettings settings;
        EXPECT_EQ(c.reason, Failure([&] { settings().SetProperty("x", std::wstring(L"1")); }));
        EXPECT_EQ(c.reason, Failure([&] { settings().LoadPropertiesFromJSON(KorvexTest::ParseJson("{\"x\":\"1\"}")); }));
        Json::Value dumped;
        EXPECT_EQ(c.reason, Failure([&] { settings().DumpPropertiesToJSON(dumped); }));
        EXPECT_EQ(KorvexTest::ReadFileBytes(m_file), c.bytes);
    }
    std::remove(m_file.c_str());
    ASSERT_EQ(::mkdir(m_file.c_str(), 0700), 0);
    ProjectSettings settings;
    EXPECT_EQ("The project properties cannot be read: Is a directory",
              Failure([&] { settings().SetProperty("x", std::wstring(L"1")); }));
}

// Two handles that read the same file: the second to store would overwrite the first's
// change with what it read before it, so it is refused, and the first's change stays.
TEST_F(StandinProjectSettingsTest, AnotherStoreSinceTheReadIsNotOverwritten)
{
    ProjectSettings first;
    ProjectSettings second;
    EXPECT_EQ(first().GetProperty("a"), L"");
    EXPECT_EQ(second().GetProperty("a"), L"");
    EXPECT_TRUE(first().SetProperty("a", std::wstring(L"first")));
    const std::string stored = KorvexTest::ReadFileBytes(m_file);
    EXPECT_EQ("The project properties were changed by another program since they were read",
              Failure([&] { second().SetProperty("b", std::wstring(L"second")); }));
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_file), stored);
    second().Invalidate();
    EXPECT_TRUE(second().SetProperty("b", std::wstring(L"second")));
    ProjectSettings third;
    EXPECT_EQ(third().GetProperty("a"), L"first");
    EXPECT_EQ(third().GetProperty("b"), L"second");
}
// What stands at the lock file's name and is no lock file (a link, dangling or not, a FIFO)
// refuses the store with its reason at once: a link's target is never made or opened, and
// the properties stay as they were.
TEST_F(StandinProjectSettingsTest, ALockFileIsNeverOpenedThroughALink)
{
    {
        ProjectSettings settings;
        EXPECT_TRUE(settings().SetProperty("a", std::wstring(L"kept")));
    }
    const std::string stored = KorvexTest::ReadFileBytes(m_file);
    const std::string lock = m_file + ".lock";
    const std::string target = m_dir.File("target");
    const struct
    {
        const char* what;
        std::function<void()> plant;
        const char* reason;
        const char* target; // what the link's target holds afterwards
    } cases[] = {
        {"a dangling link", [&] { ASSERT_EQ(0, ::symlink(target.c_str(), lock.c_str())); },
         "The project properties cannot be stored: Too many levels of symbolic links", "none"},
        {"a link to a file",
         [&]
         {
             KorvexTest::WriteFileBytes(target, "someone's");
             ASSERT_EQ(0, ::symlink(target.c_str(), lock.c_str()));
         },
         "The project properties cannot be stored: Too many levels of symbolic links", "someone's"},
        {"a FIFO", [&] { ASSERT_EQ(0, ::mkfifo(lock.c_str(), 0600)); },
         "The project properties cannot be stored: Invalid argument", "none"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::remove(lock.c_str());
        std::remove(target.c_str());
        c.plant();
        ProjectSettings settings;
        EXPECT_EQ(c.reason, Failure([&] { settings().SetProperty("b", std::wstring(L"new")); }));
        EXPECT_EQ(KorvexTest::ReadFileBytes(m_file), stored);
        // A dangling link's target is never made; a file's stays as it was.
        EXPECT_EQ(c.target, std::filesystem::exists(target) ? KorvexTest::ReadFileBytes(target) : "none");
    }
    std::remove(lock.c_str());
    EXPECT_EQ(L"kept", ProjectSettings()().GetProperty("a"));
}
} // namespace
