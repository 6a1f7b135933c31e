// The offline archives: which files load, which entry answers an address, the entry
// passwords, requests held while loading, and the local files of the "filedata" address.
#include "SchemeFactory.h"
#include "LoggerTestAccess.h"
#include "TestSupport.h"

#include "CUtils.h"
#include "crypto/KXCrypt.h"
#include "zip/ZipFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace
{
// A callback that records whether the handler continued.
class WaitingCallback : public CefCallback
{
public:
    // May come from another thread than the test's, as when a held request is answered at the end
    // of loading, so the flag changes under the lock and the waiter is woken.
    void Continue() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_continued = true;
        m_changed.notify_all();
    }
    void Cancel() override {}
    // Waiting on the flag, and not on the notification alone, catches a Continue that came before
    // this call. After 20 seconds it returns false, so a handler that does not continue fails the
    // test instead of hanging it.
    bool WaitForContinue()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_continued; });
    }
    bool Continued()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_continued;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_continued = false;
};

struct Answer
{
    int status = 0; // the error code for failures
    std::string body;
    std::string mime;
    CefResponse::HeaderMap headers;
};

// Opens the handler (waiting when it answers later) and reads its whole answer.
Answer Read(CefRefPtr<CefResourceHandler> handler, CefRefPtr<CefRequest> request)
{
    CefRefPtr<WaitingCallback> callback(new WaitingCallback());
    bool now = false;
    // Open returns true in both cases; now tells an immediate answer from a later one. The headers
    // are asked for only once now is set or the wait for Continue is over.
    EXPECT_TRUE(handler->Open(request, now, callback));
    if (!now)
    {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(callback->WaitForContinue());
    }
    CefRefPtr<CefResponse> response = CefResponse::Create();
    int64_t length = 0;
    CefString redirect;
    handler->GetResponseHeaders(response, length, redirect);
    Answer answer;
    if (response->GetError() != 0)
    {
        answer.status = response->GetError();
        return answer;
    }
    // Seven bytes make longer bodies take several reads: the ten of "file bytes" need at least
    // two, so the handler has to keep its position between them.
    char buffer[7];
    int read = 0;
    // A read of 0 bytes ends the loop too, so a handler that returns true without data cannot keep
    // it running.
    while (handler->Read(buffer, sizeof buffer, read) && read > 0)
        answer.body.append(buffer, read);
    answer.status = response->GetStatus();
    answer.mime = response->GetMimeType();
    answer.headers = response->GetHeaderMap();
    return answer;
}

CefRefPtr<CefRequest> RequestFor(const std::string& url)
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    return request;
}

std::string Header(const Answer& answer, const std::string& name)
{
    auto found = answer.headers.find(name);
    return found != answer.headers.end() ? found->second : "<none>";
}

class SchemeFactoryTest : public testing::Test
{
protected:
    // Writes into the folder the factory loads from and closes the archive before returning. Call
    // it before building the factory, which starts loading at once.
    void Archive(const std::string& file, const std::map<std::string, std::string>& entries)
    {
        ZipFile archive(KorvexTest::W(m_dir.File(file)), nullptr, true, false, false);
        for (const auto& entry : entries)
            archive.AddFile(KorvexTest::W(entry.first), entry.second, false);
        archive.Close();
    }

    // Adds a file to an archive with the zip program, its entry encrypted with the password
    // (none when it is empty).
    void EncryptedEntry(const std::string& file, const std::string& entry, const std::string& content,
                        const std::string& password)
    {
        KorvexTest::TempDir source;
        KorvexTest::WriteFileBytes(source.File(entry), content);
        // -j stores the entry under its bare name, without the folder of the source. zip adds to
        // an archive that already exists, so several calls build up one file.
        std::vector<std::string> command = {"zip", "-q", "-j", m_dir.File(file), source.File(entry)};
        // Goes in after "zip", "-q" and "-j" and before the archive, which gives: zip -q -j -P
        // password archive file.
        if (!password.empty())
            command.insert(command.begin() + 3, {"-P", password});
        const KorvexTest::CommandResult result = KorvexTest::RunCommand(command);
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    // Create and Open get separate request objects for the same address. Read waits while the
    // archives still load, so a test may ask right after building the factory.
    Answer Get(SchemeFactory& factory, const std::string& url)
    {
        return Read(factory.Create("client", RequestFor(url)), RequestFor(url));
    }

    KorvexTest::TempDir m_dir;
};

// For "index" the factory has to try more than the literal name: with the language "cs",
// "index.cs.htm" wins over "index.html", so both the language part and the extension are filled
// in. A language without a variant falls back to the plain entry, as "de-DE" does to "js/App.js".
TEST_F(SchemeFactoryTest, EntriesAnswerWithLanguageVariantsFirst)
{
    Archive("ui.zip", {{"index.html", "plain index"},
                       {"index.cs.htm", "czech index"},
                       {"js/App.js", "app();"},
                       {"js/app.en.js", "english app();"},
                       {"page.htm", "page"},
                       {"data.bin", "bytes"},
                       {"data.json", "{}"},
                       {"style.css", "p {}"},
                       {"logo.svg", "<svg/>"},
                       {"data.zz9unknown", "?"}});
    Archive("UI.ZIP", {{"index.html", "wrong archive"}});
    SchemeFactory factory(KorvexTest::W(m_dir.Path()), L"cs");
    Answer index = Get(factory, "client://ui/index");
    EXPECT_EQ(index.body, "czech index");
    EXPECT_EQ(index.mime, "text/html");
    EXPECT_EQ(Header(index, "Origin"), "client://ui");
    EXPECT_EQ(Header(index, "Access-Control-Allow-Origin"), "null");
    const Answer app = Get(factory, "client://ui/js/app.js");
    EXPECT_EQ(app.body, "app();") << "entry names match in any case";
    // Both text/javascript and application/javascript are in use for scripts, so the test looks
    // for their common part.
    EXPECT_NE(app.mime.find("javascript"), std::string::npos) << app.mime;
    EXPECT_EQ(Get(factory, "client://ui/page").body, "page");

    // Types by extension, bytes when the extension names none.
    const std::pair<const char*, const char*> types[] = {
        {"client://ui/data.json", "application/json"}, {"client://ui/data.bin", "application/octet-stream"},
        {"client://ui/style.css", "text/css"},         {"client://ui/logo.svg", "image/svg+xml"},
        {"client://ui/data.zz9unknown", "application/octet-stream"},
    };
    for (const auto& type : types)
        EXPECT_EQ(Get(factory, type.first).mime, type.second) << type.first;

    // Takes effect on the archives already loaded; the factory is not built again.
    factory.SetLanguage(L"en-US");
    EXPECT_EQ(Get(factory, "client://ui/index.html").body, "plain index");
    EXPECT_EQ(Get(factory, "client://ui/js/app.js").body, "english app();") << "the language's first two letters";
    factory.SetLanguage(L"de-DE");
    EXPECT_EQ(Get(factory, "client://ui/js/app.js").body, "app();");

    // In turn: no entry name, no such entry, the archive name in another case, no such archive,
    // and the scheme in another case. Unlike entry names, archive names and the scheme are matched
    // exactly.
    for (const char* missing : {"client://ui/", "client://ui/missing.html", "client://UI/index.html",
                                "client://other/index.html", "Client://ui/index.html"})
        EXPECT_EQ(Get(factory, missing).status, -6) << missing;
}

// Where a zip and a brp share a name, the zip answers. The extension counts by exact case and at
// the end of the name: "old.Zip" gives no archive "old", and "ui.zip.bak" does not replace ui.zip.
TEST_F(SchemeFactoryTest, ZipReplacesBrpAndOnlyLowerCaseArchivesLoad)
{
    // Comes before the factory is built, because loading starts with it and writes the message
    // checked below.
    LoggerTestAccess::CaptureConsole();
    Archive("ui.brp", {{"index.html", "from brp"}});
    Archive("ui.zip", {{"index.html", "from zip"}});
    Archive("ui.zip.bak", {{"index.html", "backup"}});
    Archive("old.Zip", {{"index.html", "mixed case"}});
    KorvexTest::WriteFileBytes(m_dir.File("broken.zip"), "not a zip at all");
    // Stands behind "broken.zip" in the loading order, so its answer shows that a file which is no
    // archive does not end the loading.
    Archive("z.brp", {{"index.html", "after the broken one"}});
    SchemeFactory factory(KorvexTest::W(m_dir.Path()), L"en");
    EXPECT_EQ(Get(factory, "client://ui/index.html").body, "from zip");
    EXPECT_EQ(Get(factory, "client://z/index.html").body, "after the broken one");
    EXPECT_EQ(Get(factory, "client://broken/index.html").status, -6);
    EXPECT_EQ(Get(factory, "client://old/index.html").status, -6);
    // The answers above have waited for the loading to end, so the message must have been written
    // by now.
    EXPECT_NE(LoggerTestAccess::Console().find("File " + m_dir.File("broken.zip") + " is not a vaild zip archive."),
              std::string::npos)
        << LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
}

TEST_F(SchemeFactoryTest, SealedArchivesAndEntryPasswords)
{
    LoggerTestAccess::CaptureConsole();
    // A sealed archive, as shipped: the whole file sealed under the archive password.
    KorvexTest::TempDir plain;
    {
        // Built outside the archive folder, so the index can come from the sealed copy alone.
        ZipFile archive(KorvexTest::W(plain.File("sealed.zip")), nullptr, true, false, false);
        archive.AddFile(L"index.html", "sealed index", false);
        archive.Close();
    }
    // Set before the sealing and kept until the factory has opened the archive, so that both work
    // with the same folder.
    CUtils::SetSystemProgramDataPath(KorvexTest::W(m_dir.Path() + "/programdata"));
    KXCrypt::WriteEncryptedFile(KorvexTest::W(m_dir.File("sealed.brp")), SchemeFactory::ArchivePassword,
                                KorvexTest::ReadFileBytes(plain.File("sealed.zip")), KXCrypt::EncryptionMethod_OS,
                                true, "");
    // Proves that the file on disk really is sealed. A plain zip named .brp would load as well,
    // and the answer below would then say nothing about the seal.
    ASSERT_EQ(KorvexTest::ReadFileBytes(m_dir.File("sealed.brp")).compare(0, 4, "ENC "), 0);

    // The password is the archive's name without its extension, "ui" for ui.zip, followed by the
    // suffix.
    EncryptedEntry("ui.zip", "locked.html", "locked by name", std::string("ui") + SchemeFactory::EntryPasswordSuffix);
    EncryptedEntry("ui.zip", "foreign.html", "locked elsewhere", "another password");
    EncryptedEntry("ui.zip", "open.html", "not locked", "");
    EncryptedEntry("ui.zip", "empty.html", "", "");
    SchemeFactory factory(KorvexTest::W(m_dir.Path()), L"en");
    EXPECT_EQ(Get(factory, "client://sealed/index.html").body, "sealed index");
    EXPECT_EQ(Get(factory, "client://ui/locked.html").body, "locked by name");
    EXPECT_EQ(Get(factory, "client://ui/open.html").body, "not locked");
    // -9 is the answer for an entry that is there but cannot be decrypted; a missing one gives -6.
    EXPECT_EQ(Get(factory, "client://ui/foreign.html").status, -9);
    const Answer empty = Get(factory, "client://ui/empty.html");
    EXPECT_EQ(empty.status, 200) << "an entry that yields nothing under the name's password is served without";
    EXPECT_EQ(empty.body, "");
    EXPECT_NE(LoggerTestAccess::Console().find("Storage resource access error foreign (bad encryption?): -2"),
              std::string::npos)
        << LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    // The path is static and would outlast this test, still pointing into its folder.
    CUtils::SetSystemProgramDataPath(L"");
}

TEST_F(SchemeFactoryTest, RequestWhileLoadingIsAnsweredWhenLoadingEnds)
{
    Archive("ui.zip", {{"index.html", "loaded"}});
    // The loader reads "a.zip" first; a pipe holds it there until the test writes.
    ASSERT_EQ(::mkfifo(m_dir.File("a.zip").c_str(), 0600), 0);
    // Returns although the loader is held at the pipe, so loading must not run inside the
    // constructor. If it did, the test would hang here, as the writing end is opened further down.
    SchemeFactory factory(KorvexTest::W(m_dir.Path()), L"en");
    const std::string url = "client://ui/index.html";
    CefRefPtr<CefResourceHandler> handler = factory.Create("client", RequestFor(url));
    CefRefPtr<WaitingCallback> callback(new WaitingCallback());
    // Starts as true, so the handler has to clear it to show that the answer comes later.
    bool now = true;
    EXPECT_TRUE(handler->Open(RequestFor(url), now, callback));
    EXPECT_FALSE(now) << "held, not answered as missing";
    EXPECT_FALSE(callback->Continued());

    // Opening a pipe for writing waits until a reader has it open, so from here on the loader is
    // known to have reached "a.zip".
    const int pipe = ::open(m_dir.File("a.zip").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    // Six bytes that are no archive, followed by the end of the data once the pipe is closed: the
    // loader is done with this file and goes on to ui.zip.
    ASSERT_EQ(::write(pipe, "no zip", 6), 6);
    ::close(pipe);
    ASSERT_TRUE(callback->WaitForContinue());
    CefRefPtr<CefResponse> response = CefResponse::Create();
    int64_t length = 0;
    CefString redirect;
    handler->GetResponseHeaders(response, length, redirect);
    EXPECT_EQ(response->GetStatus(), 200);
    char buffer[64];
    int read = 0;
    ASSERT_TRUE(handler->Read(buffer, sizeof buffer, read));
    EXPECT_EQ(std::string(buffer, read), "loaded");
}

// A request of the page at the origin (its Origin header) for the address.
CefRefPtr<CefRequest> PageRequest(const std::string& url, const CefRequest::HeaderMap& headers = {{"Origin", "client://ui"}})
{
    CefRefPtr<CefRequest> request = RequestFor(url);
    // Sets the whole map: headers passed in take the place of the default Origin and are not added
    // to it.
    request->SetHeaderMap(headers);
    return request;
}

TEST_F(SchemeFactoryTest, RegisteredFilesAreServedByNumber)
{
    // POSIX file names may hold line breaks and quotes, but in the Content-Disposition header they
    // would end the line or the quoted name. The breaks are therefore dropped and the quotes
    // escaped.
    const std::string name = "re\r\nport \"q\".txt";
    KorvexTest::WriteFileBytes(m_dir.File(name), "file bytes");
    KorvexTest::WriteFileBytes(m_dir.File("gone.txt"), "x");
    SchemeFactory factory(KorvexTest::W(m_dir.Path()), L"en");
    const SchemeFactory::FileOwner page{"client://ui", 0};
    factory.AddFileData(12, KorvexTest::W(m_dir.File(name)), page);
    factory.AddFileData(13, KorvexTest::W(m_dir.File("gone.txt")), page);
    factory.AddFileData(14, KorvexTest::W(m_dir.Path()), page);
    EXPECT_FALSE(factory.AddFileData(14, L"/etc/passwd", page, false)) << "a number given stays its file's";
    // Deleted after its registration, so the handler has to find out about the file when it is
    // asked for, not when it is added.
    ASSERT_EQ(::unlink(m_dir.File("gone.txt").c_str()), 0);

    // Leading zeros and a slash at the end do not count: both forms give 12, and "0012" is read as
    // decimal, not as octal 10.
    for (const char* url : {"https://filedata/0012", "filedata://filedata/12/"})
    {
        const Answer answer = Read(factory.Create("filedata", PageRequest(url)), PageRequest(url));
        EXPECT_EQ(answer.status, 200) << url;
        EXPECT_EQ(answer.body, "file bytes");
        EXPECT_EQ(answer.mime, "application/octet-stream");
        EXPECT_EQ(Header(answer, "Content-Length"), "10");
        EXPECT_EQ(Header(answer, "Access-Control-Allow-Origin"), "client://ui");
        // The allowed origin depends on who asks, so caches have to keep the answers apart by
        // Origin.
        EXPECT_EQ(Header(answer, "Vary"), "Origin");
        EXPECT_EQ(Header(answer, "Content-Disposition"), "attachment; filename=\"report \\\"q\\\".txt\";");
    }
    // 4294967308 is 2^32 + 12, so its lower 32 bits are 12 again and the first file answers.
    const std::pair<const char*, int> cases[] = {
        {"https://filedata/13", -6},         // registered, deleted since
        {"https://filedata/14", -6},         // a folder
        {"https://filedata/15", -6},         // never registered
        {"https://filedata/x", -6},          // no number: id 0
        {"https://filedata/4294967308", 200}, // kept to 32 bits: 12
    };
    for (const auto& c : cases)
        EXPECT_EQ(Read(factory.Create("filedata", PageRequest(c.first)), PageRequest(c.first)).status, c.second)
            << c.first;
    // The scheme name given to Create selects the branch, not the address: the same https address
    // gives nothing under "client".
    EXPECT_EQ(Read(factory.Create("client", PageRequest("https://filedata/12")), PageRequest("https://filedata/12")).status,
              -6)
        << "only the filedata branch serves files";

    // The backslash is doubled and the quote gets one in front, so neither can end the quoted name
    // early; CR and LF are dropped.
    EXPECT_EQ(SchemeFactory::QuotedFileName("a\\b\"c\r\nd"), "a\\\\b\\\"cd");

    // A load in another browser (a pop-up's) leaves this one's numbers; its own forgets them.
    const SchemeFactory::FileOwner popup{"client://ui", 5};
    KorvexTest::WriteFileBytes(m_dir.File("popup.txt"), "popup bytes");
    factory.AddFileData(21, KorvexTest::W(m_dir.File("popup.txt")), popup);
    const auto status = [&](const char* url, int browserId)
    { return Read(factory.Create("filedata", PageRequest(url), browserId), PageRequest(url)).status; };
    EXPECT_EQ(status("https://filedata/21", popup.browserId), 200);
    factory.ClearFileData(popup.browserId);
    EXPECT_EQ(status("https://filedata/12", page.browserId), 200);
    EXPECT_EQ(status("https://filedata/21", popup.browserId), -6);
    factory.ClearFileData(page.browserId);
    EXPECT_EQ(status("https://filedata/12", page.browserId), -6);
}

// A file is served to the page it was handed to, in that page's browser, and to nobody else:
// not to a frame of another origin in the same window, nor to the same origin in another
// window, nor to a request that says nothing of where it comes from.
TEST_F(SchemeFactoryTest, RegisteredFilesAreServedOnlyToTheirOwner)
{
    KorvexTest::WriteFileBytes(m_dir.File("mine.txt"), "mine");
    SchemeFactory factory(KorvexTest::W(m_dir.Path()), L"en");
    factory.AddFileData(7, KorvexTest::W(m_dir.File("mine.txt")), SchemeFactory::FileOwner{"http://127.0.0.1:8080", 3});
    struct Case
    {
        const char* name;
        CefRequest::HeaderMap headers;
        int browserId;
        int status;
        const char* allowed; // Access-Control-Allow-Origin ("<none>": not served)
    };
    // Each row after the first departs from the owner in its headers or in its browser id. The
    // file exists throughout, so each -6 is a refusal, and it looks to the page just like a
    // missing file.
    const Case cases[] = {
        {"owner", {{"Origin", "http://127.0.0.1:8080"}}, 3, 200, "http://127.0.0.1:8080"},
        // The Referer is the document's address: a sandboxed frame of the owner's page sends the
        // same, and a plain read says nothing of its document's origin.
        {"plain read naming the owner's page", {{"Referer", "http://127.0.0.1:8080/tool/index.html"}}, 3, -6, "<none>"},
        {"sandboxed frame of the owner's page", {{"Origin", "null"}, {"Referer", "http://127.0.0.1:8080/a"}}, 3, -6, "<none>"},
        {"origin written as an address", {{"Origin", "http://127.0.0.1:8080/tool/"}}, 3, -6, "<none>"},
        {"another port", {{"Origin", "http://127.0.0.1:8081"}}, 3, -6, "<none>"},
        {"another host", {{"Origin", "http://localhost:8080"}}, 3, -6, "<none>"},
        {"foreign frame", {{"Origin", "http://evil.test"}, {"Referer", "http://127.0.0.1:8080/"}}, 3, -6, "<none>"},
        {"foreign referrer", {{"Referer", "http://evil.test/page"}}, 3, -6, "<none>"},
        {"opaque origin", {{"Origin", "null"}}, 3, -6, "<none>"},
        {"another browser", {{"Origin", "http://127.0.0.1:8080"}}, 4, -6, "<none>"},
        {"nothing said", {}, 3, -6, "<none>"},
    };
    for (const Case& c : cases)
    {
        const Answer answer = Read(factory.Create("filedata", PageRequest("https://filedata/7", c.headers), c.browserId),
                                   PageRequest("https://filedata/7", c.headers));
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.status == 200 ? "mine" : "") << c.name;
        EXPECT_EQ(Header(answer, "Access-Control-Allow-Origin"), c.allowed) << c.name;
    }
}
} // namespace
