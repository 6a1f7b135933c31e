// The add-on's data files over curl: stored and read back byte-exact (streamed in
// pieces), refused names and types, failures of the file system, and the identifier
// checked before any route exists.
#include "Addon/CustomDataHandler.h"
#include "Exceptions.h"

#include "AddonTestFixture.h"
#include "JsonTestSupport.h"

#include <random>
#include <sys/stat.h>

namespace
{
using KorvexTest::TestAddon;
using ServerTest::CurlAnswer;
using ServerTest::HttpAnswer;

class CustomDataHandlerTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        m_addon = MakeAddon(false, "b1");
        m_base = Serve(*m_addon);
        m_header = std::string(AddonBase::AccessTokenHeader) + ": " + m_addon->GenerateCEFAccessToken();
        m_folder = CUtils::WstringToStringUTF8(m_addon->GetCustomDataHandler()->GetAddonDataFolder());
    }

    void TearDown() override
    {
        m_addon.reset();
        AddonTest::TearDown();
    }

    std::vector<std::string> Request(const std::string& route) const { return {"-H", m_header, m_base + route}; }

    std::unique_ptr<TestAddon> m_addon;
    std::string m_base;
    std::string m_header;
    std::string m_folder;
};

TEST_F(CustomDataHandlerTest, StoredBytesComeBackWholeInPieces)
{
    // The add-on's folder is named by its identifier, in the user's data folder.
    EXPECT_NE(m_folder.find("/Korvex Tools_b1/"), std::string::npos) << m_folder;
    const std::string route = "addon_data?type=file&module=settings.json";
    const HttpAnswer before = CurlAnswer(Request(route));
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, "");

    // Several pieces of the stream and a bit, every byte value.
    std::string bytes(3 * CustomDataHandler::FileChunkSize + 12345, '\0');
    std::mt19937 random(23);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    const std::string upload = m_dir.File("upload.bin");
    KorvexTest::WriteFileBytes(upload, bytes);
    std::vector<std::string> post = Request(route);
    post.insert(post.end(), {"--data-binary", "@" + upload});
    EXPECT_EQ(CurlAnswer(post).status, 200);
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_folder + "settings.json"), bytes);

    const std::string download = m_dir.File("download.bin");
    std::vector<std::string> get = Request(route);
    get.insert(get.end(), {"-D", m_dir.File("head.txt"), "-o", download});
    EXPECT_EQ(ServerTest::Curl(get).status, 200);
    EXPECT_EQ(KorvexTest::ReadFileBytes(download), bytes);
    EXPECT_NE(KorvexTest::ReadFileBytes(m_dir.File("head.txt")).find("Transfer-Encoding: chunked"), std::string::npos);

    // A second write replaces the file.
    std::vector<std::string> replace = Request(route);
    replace.insert(replace.end(), {"--data-binary", "{\"a\":1}"});
    EXPECT_EQ(CurlAnswer(replace).status, 200);
    EXPECT_EQ(CurlAnswer(Request(route)).body, "{\"a\":1}");
}

TEST_F(CustomDataHandlerTest, RefusedRequestsStoreNothing)
{
    struct Case
    {
        const char* route;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"addon_data?type=file&module=..%5Cx", 400, "Illegal module name"},
        {"addon_data?type=file&module=..%2Fx", 400, "Illegal module name"},
        {"addon_data?type=file&module=.x", 400, "Illegal module name"},
        {"addon_data?type=file&module=%20x", 400, "Illegal module name"},
        {"addon_data?type=file&module=", 400, "Illegal module name"},
        {"addon_data?type=file", 400, "Illegal module name"},
        {"addon_data?type=blob&module=x", 400, "Desired addon data type is not supported"},
        {"addon_data?module=x", 400, "Desired addon data type is not supported"},
        {"project_data?type=file&module=x", 400, "Desired project data type is not supported"},
    };
    // The user's data folder, around the add-on's.
    const std::vector<std::string> listing = {"find", m_folder + ".."};
    const std::string filesBefore = KorvexTest::RunCommand(listing).output;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.route);
        std::vector<std::string> post = Request(c.route);
        post.insert(post.end(), {"--data-binary", "data"});
        const HttpAnswer answer = CurlAnswer(post);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.body, "");
    }
    EXPECT_EQ(KorvexTest::RunCommand(listing).output, filesBefore) << "a refused request stored a file";
}

TEST_F(CustomDataHandlerTest, FileSystemFailuresAnswer500)
{
    // A folder where the file should be cannot be read as one.
    ASSERT_TRUE(CUtils::CreateDirectories(KorvexTest::W(m_folder + "folder.json"), false));
    const HttpAnswer folder = CurlAnswer(Request("addon_data?type=file&module=folder.json"));
    EXPECT_EQ(folder.status, 500);
    EXPECT_EQ(folder.reason, "Desired file is not accessible");

    // ... nor replaced by one.
    std::vector<std::string> post = Request("addon_data?type=file&module=folder.json");
    post.insert(post.end(), {"--data-binary", "data"});
    const HttpAnswer write = CurlAnswer(post);
    EXPECT_EQ(write.status, 500);
    EXPECT_EQ(write.reason, "Failed to write desired file data");
    struct stat info = {};
    ASSERT_EQ(stat((m_folder + "folder.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(CustomDataHandlerTest, AnIdentifierThatCannotNameAFolderLeavesNoRoute)
{
    for (const char* id : {"", "a/b", ".hidden", "x:y"})
    {
        SCOPED_TRACE(id);
        try
        {
            CustomDataHandler handler(*m_addon, id);
            ADD_FAILURE() << "accepted";
        }
        catch (const KXError& e)
        {
            EXPECT_STREQ(e.what(), "Addon identificator must be nonempty valid directory name");
        }
    }
    const Json::Value page = KorvexTest::ParseJson(CurlAnswer(Request("?format=json")).body);
    int dataRoutes = 0;
    for (const Json::Value& route : page["handlers"])
        dataRoutes += route.asString() == "addon_data" || route.asString() == "project_data";
    EXPECT_EQ(dataRoutes, 2) << "only the add-on's own handler's routes";
    EXPECT_EQ(CurlAnswer(Request("addon_data?type=file&module=a")).status, 200) << "the routes lead to a deleted handler";
}
} // namespace
