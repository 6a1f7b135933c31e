/*
 * Downloads files from a local test server through HTTPConnector::DownloadUrl and checks the name
 * each file gets, its bytes, the progress reports and what stays on disk after a failure. The
 * server's query string shapes the answer (status, type, body, length, disposition), so a test
 * case is mostly a URL and the result expected for it. Results are judged from the folder's
 * contents as well as from the returned path, which is why the tests need a folder that starts
 * empty. The last test needs no server: it hands headers and first bytes straight to the function
 * that picks a name.
 */
#include "CUtils.h"
#include "Network/HTTPConnector.h"
#include "Network/NetworkExceptions.h"
#include "text/LocalizationManager.h"
#include "ui/MKXProgressListener.h"

#include "HTTPClientTestSupport.h"

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <gtest/gtest.h>

namespace
{
using ClientTest::HttpFixture;

// DownloadUrl speaks wide strings, while expected names, folder listings and file helpers here use
// UTF-8 bytes; paths are converted once so that both sides compare byte for byte.
std::string Narrow(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// Lists one level, in no particular order, so callers read names[0] only after asserting that
// there is exactly one entry.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Records every report; answers false from the call number cancelAt on.
class RecordingListener : public MKXProgressListener
{
public:
    // Calls count from 1. The default -1 never cancels; with 2 the first report is answered true
    // (1 < 2) and the second false (2 < 2).
    explicit RecordingListener(int cancelAt = -1) : m_cancelAt(cancelAt) {}
    bool SetProgressValue(double value, double max, double min) override
    {
        // Recorded before the answer is worked out, so the report that cancels is counted too.
        calls.push_back({value, max, min});
        return m_cancelAt < 0 || static_cast<int>(calls.size()) < m_cancelAt;
    }
    double GetCurrentProgressPercentage() const override { return 0; }

    // The field order must match the braces in SetProgressValue: the three are doubles, and a swap
    // would still compile.
    struct Call
    {
        double value, max, min;
    };
    std::vector<Call> calls;

private:
    int m_cancelAt;
};

class HTTPClientDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip returns from SetUp at once and keeps the test body from running, but gtest still
        // calls TearDown.
        if (!KorvexTest::HaveProgram("python3"))
            GTEST_SKIP() << "python3 is not installed";
        ClientTest::UseTestRoots();
        ASSERT_TRUE(m_server.Started());
    }
    void TearDown() override { ClientTest::RestoreRoots(); }

    std::wstring Folder() const { return CUtils::StringUTF8ToWstring(m_folder.Path()); }
    std::wstring Url(const std::string& path) const
    {
        return CUtils::StringUTF8ToWstring(m_server.Url(path));
    }

    // gtest builds a new fixture for each test, so server and folder are fresh every time and
    // nothing one test saves can change a name in another.
    HttpFixture m_server;
    KorvexTest::TempDir m_folder;
};

TEST_F(HTTPClientDownloadTest, FileNamesFromTheResponseOrTheUrl)
{
    // Values inside cd are percent-encoded for the URL, so an escape meant for the header itself
    // is encoded twice: %25C3%25A9 reaches the header as %C3%A9, which the client then decodes to
    // the two bytes of one accented letter.
    const struct
    {
        const char* path;
        const char* name; // empty: 16 random characters + extension
        const char* extension;
    } cases[] = {
        {"/d?size=3&cd=attachment%3B%20filename%3D%22a%20b.zip%22", "a b.zip", ""},
        {"/d?size=3&cd=attachment%3B%20filename*%3DUTF-8%27%27%25C3%25A9.pdf", "\xC3\xA9.pdf", ""},
        // Only the last component of the server's name is used.
        {"/d?size=3&cd=attachment%3B%20filename%3D%22..%2F..%2Fx%22", "x", ""},
        {"/d?size=3&cd=attachment%3B%20filename%3D%22C%3A%5Ctmp%5Cevil.exe%22", "evil.exe", ""},
        // ".." is no name at all: the content type decides.
        {"/d?size=3&ctype=text%2Fplain&cd=attachment%3B%20filename%3D%22..%22", "", ".txt"},
        {"/d?size=3&ctype=text%2Fplain", "", ".txt"},
        {"/d?size=3&ctype=application%2Fxml", "", ".xml"},
        {"/d?ctype=application%2Foctet-stream&body=PK%03%04rest", "", ".zip"},
        {"/files/report.pdf?size=3", "report.pdf", ""},
        {"/files/x?size=3", "x", ""},
    };
    for (const auto& entry : cases)
    {
        // A folder for each case: several cases repeat a name or must leave exactly one file.
        KorvexTest::TempDir folder;
        const std::string path = Narrow(
            HTTPConnector::DownloadUrl(Url(entry.path), CUtils::StringUTF8ToWstring(folder.Path()), nullptr));
        const std::vector<std::string> files = FilesIn(folder.Path());
        ASSERT_EQ(1u, files.size()) << entry.path;
        EXPECT_EQ(folder.Path() + "/" + files[0], path) << entry.path;
        if (*entry.name != 0)
        {
            EXPECT_EQ(entry.name, files[0]) << entry.path;
        }
        else
        {
            // With ".txt" the name is 16 + 4 = 20 characters, and what follows the first 16 is the
            // extension with its dot.
            EXPECT_EQ(16 + std::strlen(entry.extension), files[0].size()) << files[0];
            EXPECT_EQ(entry.extension, files[0].substr(16)) << entry.path;
        }
        if (std::string(entry.path).find("size=3") != std::string::npos)
        {
            EXPECT_EQ("xxx", KorvexTest::ReadFileBytes(path)) << entry.path;
        }
    }
}

TEST_F(HTTPClientDownloadTest, TakenNameGetsARandomPrefix)
{
    const std::wstring url = Url("/d?body=second&cd=attachment%3B%20filename%3D%22a%20b.zip%22");
    // The name must be taken before the download starts; its old content is checked afterwards to
    // prove that it was not overwritten.
    KorvexTest::WriteFileBytes(m_folder.File("a b.zip"), "first");
    const std::string path = Narrow(HTTPConnector::DownloadUrl(url, Folder(), nullptr));
    // The extra 1 skips the slash between folder and name. The 16 random characters go directly
    // before the 7 of "a b.zip", 23 in all.
    const std::string name = path.substr(m_folder.Path().size() + 1);
    EXPECT_EQ(16u + 7u, name.size()) << name;
    EXPECT_EQ("a b.zip", name.substr(16));
    EXPECT_EQ("first", KorvexTest::ReadFileBytes(m_folder.File("a b.zip")));
    EXPECT_EQ("second", KorvexTest::ReadFileBytes(path));
}

// An HTTP error keeps its status as the exception's code, while a name without a usable extension
// and an empty body have codes of their own. The cases share one folder, which must be empty after
// each.
TEST_F(HTTPClientDownloadTest, FailuresLeaveNoFile)
{
    const struct
    {
        const char* path;
        int code;
        const char* message;
    } cases[] = {
        {"/missing.zip?status=404", 404, "Failed to download requested file"},
        {"/files/archive.tarball?size=3", 11, "Unable to recognize file format for download"},
        {"/files/longname?size=3", 11, "Unable to recognize file format for download"},
        {"/empty.zip?body=", 25, "No response from server"},
    };
    for (const auto& entry : cases)
    {
        try
        {
            HTTPConnector::DownloadUrl(Url(entry.path), Folder(), nullptr);
            ADD_FAILURE() << "no exception for " << entry.path;
        }
        catch (const KXException& e)
        {
            EXPECT_EQ(entry.code, e.GetErrorCode()) << entry.path;
            EXPECT_STREQ(entry.message, e.what()) << entry.path;
        }
        EXPECT_TRUE(FilesIn(m_folder.Path()).empty()) << entry.path;
    }
}

TEST_F(HTTPClientDownloadTest, ProgressAndCancel)
{
    const std::string big = "/big.bin?size=300000&cd=attachment%3B%20filename%3Dbig.bin";
    {
        RecordingListener listener;
        const std::string path = Narrow(HTTPConnector::DownloadUrl(Url(big), Folder(), &listener));
        EXPECT_EQ(300000u, KorvexTest::ReadFileBytes(path).size());
        ASSERT_GE(listener.calls.size(), 2u);
        // The first report comes after a block of 65536 bytes, not at zero. With full blocks,
        // 300000 bytes make four of them (262144) and a last one of 37856, so the final value
        // equals the length.
        EXPECT_EQ(65536, listener.calls.front().value);
        EXPECT_EQ(300000, listener.calls.back().value);
        for (const auto& call : listener.calls)
            EXPECT_TRUE(call.max == 300000 && call.min == 0);
        // Left in place, this file would fail the checks below that the folder is empty.
        std::filesystem::remove(path);
    }
    // Cancelled after the second block: the exception, and no partial file.
    RecordingListener listener(2);
    try
    {
        HTTPConnector::DownloadUrl(Url(big), Folder(), &listener);
        FAIL() << "no exception";
    }
    catch (const Network::KXHTTPException& e)
    {
        // The server answered normally here; 500 is the code the client gives to a cancelled
        // download.
        EXPECT_EQ(500, e.GetErrorCode());
        EXPECT_EQ(LocalizationManager::Get(LocalizedStringCode::STR_ABORTED_BY_USER), e.what());
        EXPECT_EQ(" ", e.GetBody());
    }
    // Nothing is reported after the listener has refused.
    EXPECT_EQ(2u, listener.calls.size());
    EXPECT_TRUE(FilesIn(m_folder.Path()).empty());

    // A connection that drops before the announced length is a failed download: no file.
    EXPECT_THROW(
        HTTPConnector::DownloadUrl(
            Url("/cut.bin?size=300000&cut=150000&cd=attachment%3B%20filename%3Dcut.bin"), Folder(), nullptr),
        KXException);
    EXPECT_TRUE(FilesIn(m_folder.Path()).empty());

    // Without a length nothing is reported.
    RecordingListener silent;
    HTTPConnector::DownloadUrl(Url("/c.bin?chunked=1&size=200000&cd=attachment%3B%20filename%3Dc.bin"),
                               Folder(), &silent);
    EXPECT_TRUE(silent.calls.empty());
    // The file can be read by its plain name because the folder was empty; a taken name would have
    // got a random prefix.
    EXPECT_EQ(200000u, KorvexTest::ReadFileBytes(m_folder.File("c.bin")).size());
}

// A null name expects 16 random characters and the extension; an empty one expects an empty
// result, when neither headers nor first bytes yield a name. In the charset cases %E9t is no valid
// UTF-8, since E9 must be followed by continuation bytes, so the plain "ete.csv" wins. The bytes
// C3 A9 are valid UTF-8 and give one letter, not the two that ISO-8859-1 would.
TEST(HTTPClientDownloadName, DesiredFileName)
{
    const struct
    {
        const char* disposition;
        const char* type;
        std::string firstBytes;
        const wchar_t* name; // nullptr: random name with the extension below
        const wchar_t* extension;
    } cases[] = {
        {"attachment; filename*=UTF-8''%C3%A9.pdf", "", "", L"\u00e9.pdf", L""},
        {"attachment; filename*=\"plain.txt\"", "", "", L"plain.txt", L""},
        {"attachment; filename=\" a b.zip \"", "", "", L"a b.zip", L""},
        {"attachment; filename=\"/etc/passwd\"", "", "", L"passwd", L""},
        {"attachment; filename*=UTF-8''", "application/zip", "", nullptr, L".zip"},
        {"", "", std::string("PK\x03\x04", 4), nullptr, L".zip"},
        {"", "text/html", "", nullptr, L".txt"},
        {"", "", "hello", L"", L""},
        {"attachment; filename=\"..\"", "", "", L"", L""},
        // A name in the charset the field names, with or without a language; one that is no
        // text in it, or in a charset nobody knows, gives way to the plain name.
        {"attachment; filename*=iso-8859-1''%E9t%E9.csv", "", "", L"\u00e9t\u00e9.csv", L""},
        {"attachment; filename*=ISO-8859-1'fr'%E9t%E9.csv", "", "", L"\u00e9t\u00e9.csv", L""},
        {"attachment; filename*=UTF-8'cs'%C3%A9.pdf", "", "", L"\u00e9.pdf", L""},
        {"attachment; filename*=windows-1250''%9Aroub.txt", "", "", L"\u0161roub.txt", L""},
        {"attachment; filename*=UTF-8''%E9t%E9.csv; filename=\"ete.csv\"", "", "", L"ete.csv", L""},
        {"attachment; filename*=x-nobody-knows''a.txt; filename=\"b.txt\"", "", "", L"b.txt", L""},
        // A plain name is ISO-8859-1 ("caf\xE9"); one in UTF-8 is read as UTF-8.
        {"attachment; filename=\"caf\xE9.pdf\"", "", "", L"caf\u00e9.pdf", L""},
        {"attachment; filename=caf\xE9.pdf", "", "", L"caf\u00e9.pdf", L""},
        {"attachment; filename=\"caf\xC3\xA9.pdf\"", "", "", L"caf\u00e9.pdf", L""},
        {"attachment; filename=\"\xA9 Nov\xE1k \xFF.txt\"", "", "", L"\u00a9 Nov\u00e1k \u00ff.txt", L""},
    };
    for (const auto& entry : cases)
    {
        HTTPHeaders head;
        // An empty entry means that the header is absent, not that it is present with an empty
        // value.
        if (*entry.disposition != 0)
            head.AddHeader("Content-Disposition", entry.disposition);
        if (*entry.type != 0)
            head.AddHeader("Content-Type", entry.type);
        const std::wstring name = HTTPConnector::GetDesiredDownloadFile(head, entry.firstBytes);
        if (entry.name != nullptr)
        {
            EXPECT_EQ(std::wstring(entry.name), name) << entry.disposition;
        }
        else
        {
            EXPECT_EQ(16 + std::wcslen(entry.extension), name.size()) << entry.disposition;
            EXPECT_EQ(std::wstring(entry.extension), name.substr(16)) << entry.disposition;
        }
    }
}
} // namespace
