// The file a page's drag names: an existing path, a download, or an inline asset written
// to the assets folder under its base name.
#include "BrowserFiles.h"
#include "DragStart.h"

#include "BackgroundProcess.h"
#include "CUtils.h"
#include "Network/HTTPServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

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
        // A text that is no byte string: its low bytes would be another text.
        {L"k:notes.txt:Pozn\u00e1mka: \u010d \u0159 \u20ac", "", ""},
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
    EXPECT_FALSE(CUtils::FileExists(KorvexTest::W(Asset("notes.txt"))));
}

TEST_F(DragFileTest, ExistingFilesAreDraggedAsTheyAreAndFailedDownloadsNot)
{
    const std::string existing = m_root.File("doc:with:colons.txt");
    KorvexTest::WriteFileBytes(existing, "kept");
    // The assets folder may be the user's own, which holds what the user kept there.
    const std::string assets = CUtils::WstringToStringUTF8(BrowserFiles::GetAssetsFolder());
    const std::vector<std::string> before = KorvexTest::FileNames(assets);
    EXPECT_EQ(CUtils::WstringToStringUTF8(PrepareDragFile(KorvexTest::W(existing))), existing);
    EXPECT_EQ(KorvexTest::ReadFileBytes(existing), "kept");
    EXPECT_EQ(KorvexTest::FileNames(assets), before) << "nothing written";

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

// A dragged address's download ends at the bound of the whole download however its server
// drips, and a stop ends one under way and every later one at once; none leaves a file.
TEST_F(DragFileTest, DownloadsEndAtTheirBoundOrAtTheStop)
{
    // The longest a download that must end may take before the test gives up on it.
    constexpr auto StopBound = std::chrono::seconds(30);
    const auto address = [](const KorvexTest::StallingPeer& peer) {
        return KorvexTest::W("http://127.0.0.1:" + std::to_string(peer.Port()) + "/plan.pdf");
    };
    const auto outcome = [StopBound](std::future<std::wstring>& download, KorvexTest::StallingPeer& peer) {
        if (download.wait_for(StopBound) != std::future_status::ready)
        {
            ADD_FAILURE() << "the download went on";
            peer.Stop();
        }
        return download.get();
    };

    KorvexTest::StallingPeer dripping(m_root.Path(), "dripping", KorvexTest::StallingPeer::DrippingHttpAnswer);
    DragDownloads bounded;
    bounded.SetTimeoutMs(1000);
    std::future<std::wstring> download =
        std::async(std::launch::async, [&] { return PrepareDragFile(address(dripping), &bounded); });
    EXPECT_EQ(outcome(download, dripping), L"");

    // Silent peers: only the stop ends these downloads.
    DragDownloads downloads;
    KorvexTest::StallingPeer stalled(m_root.Path(), "stalled");
    download = std::async(std::launch::async, [&] { return PrepareDragFile(address(stalled), &downloads); });
    ASSERT_TRUE(stalled.WaitForClient());
    downloads.Stop();
    EXPECT_EQ(outcome(download, stalled), L"");
    KorvexTest::StallingPeer late(m_root.Path(), "late");
    download = std::async(std::launch::async, [&] { return PrepareDragFile(address(late), &downloads); });
    EXPECT_EQ(outcome(download, late), L"");
    EXPECT_EQ(KorvexTest::FileNames(CUtils::WstringToStringUTF8(BrowserFiles::GetAssetsFolder())),
              std::vector<std::string>());
}

// An answer without a length ends only where its server closes the connection: one whose
// server sends 300,000 bytes and then holds the connection is cut, not whole, when the
// download's bound or a stop ends it, and no part of it is dragged or kept.
TEST_F(DragFileTest, ADownloadEndedByCloseIsCutWhenTheBoundOrAStopEndsIt)
{
    KorvexTest::BackgroundProcess fixture({"python3", KorvexTest::DataFile("client/http_fixture.py"),
                                           m_root.File("fixture.port"), m_root.File("fixture.log")},
                                          m_root.File("fixture.out"));
    const std::wstring address = KorvexTest::W("http://127.0.0.1:" + KorvexTest::WaitForFile(m_root.File("fixture.port")) +
                                               "/plan.dat?size=300000&nolength=1");
    const std::string assets = CUtils::WstringToStringUTF8(BrowserFiles::GetAssetsFolder());
    for (const bool stopped : {false, true})
    {
        SCOPED_TRACE(stopped ? "stopped" : "at the bound");
        DragDownloads downloads;
        downloads.SetTimeoutMs(stopped ? 600000 : 1000);
        std::future<std::wstring> download =
            std::async(std::launch::async, [&] { return PrepareDragFile(address, &downloads); });
        if (stopped)
        {
            // Once part of it is in its file.
            for (int i = 0; i < 3000 && !std::filesystem::exists(assets + "plan.dat"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(std::filesystem::exists(assets + "plan.dat"));
            downloads.Stop();
        }
        if (download.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the download went on";
            downloads.Stop();
        }
        EXPECT_EQ(download.get(), L"");
        EXPECT_EQ(KorvexTest::FileNames(assets), std::vector<std::string>());
    }
}
} // namespace
