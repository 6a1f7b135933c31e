// The file a page's drag names: an existing path, a download, or an inline asset written
// to the assets folder under its base name.
#include "BrowserFiles.h"
#include "DragStart.h"

#include "CUtils.h"
#include "Network/HTTPServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
class DragFileTest : public testing::Test
{
protected:
    void SetUp() override { CUtils::SetSystemProgramDataPath(KorvexTest::W(m_root.Path())); }
    void TearDown() override { CUtils::SetSystemProgramDataPath(L""); }

    std::string Asset(const std::string& name) { return CUtils::WstringToStringUTF8(BrowserFiles::GetAssetsFolder()) + name; }

    KorvexTest::TempDir m_root;
};

TEST_F(DragFileTest, InlineAssetsAreWrittenUnderTheirBaseName)
{
    // Content with colons and bytes above 127, one UTF-16 unit per byte.
    const std::string pdf = std::string("%PDF-1.4\n1 0 obj:<<>>:\xE2\x00\xFF", 22);
    std::wstring item = L"k:report.pdf:";
    for (char c : pdf)
        item += static_cast<wchar_t>(static_cast<unsigned char>(c));
    EXPECT_EQ(CUtils::WstringToStringUTF8(PrepareDragFile(item)), Asset("report.pdf"));
    EXPECT_EQ(KorvexTest::ReadFileBytes(Asset("report.pdf")), pdf);

    struct Case
    {
        const wchar_t* item;
        std::string path; // empty: nothing to drag
        std::string content;
    };
    const Case cases[] = {
        {L"k:../x:y", "x", "y"},
        {L"k:a/b\\c.txt:z", "c.txt", "z"},
        {L"k:empty.txt:", "empty.txt", ""},
        {L"report.pdf:only one colon", "", ""},
        {L"k:..:z", "", ""},
        {L"k::z", "", ""},
    };
    for (const Case& c : cases)
    {
        const std::string path = CUtils::WstringToStringUTF8(PrepareDragFile(c.item));
        EXPECT_EQ(path, c.path.empty() ? "" : Asset(c.path)) << CUtils::WstringToStringUTF8(c.item);
        if (!c.path.empty())
        {
            EXPECT_EQ(KorvexTest::ReadFileBytes(path), c.content);
        }
    }
}

TEST_F(DragFileTest, ExistingFilesAreDraggedAsTheyAreAndFailedDownloadsNot)
{
    const std::string existing = m_root.File("doc:with:colons.txt");
    KorvexTest::WriteFileBytes(existing, "kept");
    EXPECT_EQ(CUtils::WstringToStringUTF8(PrepareDragFile(KorvexTest::W(existing))), existing);
    EXPECT_EQ(KorvexTest::ReadFileBytes(existing), "kept");
    EXPECT_FALSE(CUtils::FileExists(BrowserFiles::GetAssetsFolder())) << "nothing written";

    HTTPServer server("drag downloads");
    server.StartServer(true, 0, 0);
    const std::string missing = "http://127.0.0.1:" + std::to_string(server.GetPorts().at(0)) + "/missing.pdf";
    EXPECT_EQ(PrepareDragFile(KorvexTest::W(missing)), L"");
    server.StopServer();
}

// An inline asset whose name is a link in the shared assets folder that leads out of it is
// neither written through nor dragged: the file outside stays as it was.
TEST_F(DragFileTest, AssetLinksLeadingOutOfTheFolderAreNotDragged)
{
    ASSERT_EQ(CUtils::WstringToStringUTF8(PrepareDragFile(L"k:report.txt:report")), Asset("report.txt"));
    const std::string outside = m_root.File("outside.txt");
    KorvexTest::WriteFileBytes(outside, "victim");
    ASSERT_EQ(0, ::symlink(outside.c_str(), Asset("victim_link.txt").c_str()));
    EXPECT_EQ(PrepareDragFile(L"k:victim_link.txt:overwritten"), L"");
    EXPECT_EQ(KorvexTest::ReadFileBytes(outside), "victim");
    // One that stays inside is written through.
    ASSERT_EQ(0, ::symlink("report.txt", Asset("inside_link.txt").c_str()));
    EXPECT_EQ(CUtils::WstringToStringUTF8(PrepareDragFile(L"k:inside_link.txt:through")), Asset("inside_link.txt"));
    EXPECT_EQ(KorvexTest::ReadFileBytes(Asset("report.txt")), "through");
}
} // namespace
