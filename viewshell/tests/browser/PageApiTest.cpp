// The page's API in real pages: which frames get "korvex", the messages as the browser
// process receives them (with their frame), answers sent back through the frame, a new web
// process after a cross-site navigation, and storage and credentials that never leave the
// page's process.
#include "BrowserTestSupport.h"

#include "BackgroundProcess.h"
#include "CUtils.h"
#include "EncryptedStorage.h"
#include "platform/CefApp.h"
#include "platform/CefBrowser.h"
#include "platform/CefProcessMessage.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
using namespace BrowserTest;

// Messages from the pages as the browser process receives them.
class MessageLog
{
public:
    struct Entry
    {
        CefRefPtr<CefFrame> frame;
        CefRefPtr<CefProcessMessage> message;
    };

    // Messages of the names taken over are answered by the test alone, never by the client.
    explicit MessageLog(std::set<std::string> takenOver = {})
    {
        CefEngine::SetMessageObserver([this, takenOver](CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                                                        CefRefPtr<CefProcessMessage> message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back({frame, message});
            m_changed.notify_all();
            return takenOver.count(message->GetName()) != 0;
        });
    }
    ~MessageLog() { CefEngine::SetMessageObserver(nullptr); }

    // Waits for the next message of that name after the ones already taken.
    bool Next(const std::string& name, Entry& entry)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool found = m_changed.wait_for(lock, StepTimeout, [&] {
            for (; m_taken < m_entries.size(); ++m_taken)
            {
                if (m_entries[m_taken].message->GetName() == name)
                    return true;
            }
            return false;
        });
        if (found)
            entry = m_entries[m_taken++];
        return found;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries.size();
    }

    // An answer to the frame that asked, as the browser-side handlers send it.
    static void Answer(const Entry& to, const std::string& name, const std::string& text)
    {
        CefRefPtr<CefProcessMessage> answer = CefProcessMessage::Create(name);
        answer->GetArgumentList()->SetInt(0, to.message->GetArgumentList()->GetInt(2));
        answer->GetArgumentList()->SetString(1, text);
        to.frame->SendProcessMessage(PID_RENDERER, answer);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    size_t m_taken = 0;
};

std::string ReportingPage(const FixtureSite& site, const std::string& report, const std::string& body = "")
{
    return "<html><body>" + body + "<script>fetch('" + site.Url("report/" + report) +
           "', {method: 'POST', body: typeof korvex});</script></body></html>";
}

TEST(BrowserPageApi, AdmittedFramesTalkToTheBrowserProcessAndGetTheirAnswers)
{
    BrowserRun run;
    // The test stands in for the signing jobs: its answers are the only ones.
    MessageLog log({"listCertificates", "signFiles"});
    FixtureSite other;
    run.SetConfig("browser_admitted_origins", run.site.Url(""));
    other.AddPage("frame", ReportingPage(run.site, "foreign-frame"));
    other.AddPage("top", ReportingPage(run.site, "foreign-top"));
    run.site.AddPage("inner", "<html><body><script>korvex.showAddon();</script>" +
                                  ReportingPage(run.site, "server-frame") + "</body></html>");
    run.site.AddPage("top", ReportingPage(run.site, "server-top"));
    run.AddArchive("ui", {{"index.html", ReportingPage(run.site, "client-top",
                                                       "<iframe src='" + other.Url("page/frame") + "'></iframe>"
                                                       "<iframe src='" + run.site.Url("page/inner") + "'></iframe>")}});
    run.listener.startUrl = "client://ui/index.html";
    run.Run([&](BrowserRun& r) {
        EXPECT_EQ(r.site.WaitForReport("client-top"), "object");
        EXPECT_EQ(r.site.WaitForReport("server-frame"), "object");
        EXPECT_EQ(r.site.WaitForReport("foreign-frame"), "undefined");

        // The admitted iframe's message names its own frame.
        MessageLog::Entry entry;
        ASSERT_TRUE(log.Next("show_addon", entry));
        EXPECT_EQ(entry.frame->GetURL(), r.site.Url("page/inner"));
        EXPECT_FALSE(entry.frame->IsMain());

        EXPECT_EQ(r.Evaluate("korvex.resizeWindow(800, 600)"), "true");
        ASSERT_TRUE(log.Next("resize_window", entry));
        EXPECT_EQ(entry.frame->GetURL(), "client://ui/index.html");
        EXPECT_TRUE(entry.frame->IsMain());
        EXPECT_EQ(entry.message->GetArgumentList()->GetInt(0), 800);
        EXPECT_EQ(entry.message->GetArgumentList()->GetInt(1), 600);
        EXPECT_EQ(r.Evaluate("(() => { try { korvex.resizeWindow(800); } catch (e) { return e.message; } })()"),
                  "Invalid argument count, require width and height values");

        r.Evaluate("window.got = []; korvex.listCertificates(v => got.push(v)); 1");
        ASSERT_TRUE(log.Next("listCertificates", entry));
        const MessageLog::Entry beforeNavigation = entry;
        MessageLog::Answer(entry, "js_callback_iteration", "a");
        MessageLog::Answer(entry, "js_callback_iteration", "b");
        MessageLog::Answer(entry, "js_callback", "c");
        MessageLog::Answer(entry, "js_callback", "d");
        EXPECT_TRUE(r.WaitForEvaluation("got.join()", "a,b,c"));

        // Another site: the engine gives the page a new web process, which has the object
        // again; an answer for an id of the old process finds nothing there.
        r.listener.Control()->LoadURL(KorvexTest::W(r.site.Url("page/top")), std::string(), std::wstring());
        EXPECT_EQ(r.site.WaitForReport("server-top"), "object");
        // The view turns to the new process once it has committed the page.
        ASSERT_TRUE(r.WaitForEvaluation("location.href", r.site.Url("page/top")));
        r.Evaluate("window.got = []; korvex.signFiles(v => got.push(v)); 1");
        ASSERT_TRUE(log.Next("signFiles", entry));
        EXPECT_EQ(entry.frame->GetURL(), r.site.Url("page/top"));
        MessageLog::Answer(beforeNavigation, "js_callback", "stale");
        MessageLog::Answer(entry, "js_callback", "signed");
        EXPECT_TRUE(r.WaitForEvaluation("got.join()", "signed"));

        r.listener.Control()->LoadURL(KorvexTest::W(other.Url("page/top")), std::string(), std::wstring());
        EXPECT_EQ(r.site.WaitForReport("foreign-top"), "undefined");
    });
}

// The page's try/catch around a call: its result as JSON, or "throws " and the message.
std::string Call(BrowserRun& run, const std::string& call)
{
    return run.Evaluate("(() => { try { return JSON.stringify(" + call +
                        "); } catch (e) { return 'throws ' + e.message; } })()");
}

TEST(BrowserPageApi, StorageAndCredentialsStayInThePagesProcess)
{
    BrowserRun run;
    MessageLog log;
    run.AddArchive("ui", {{"index.html", "<html><head><title>UI</title></head><body></body></html>"}});
    run.listener.startUrl = "client://ui/index.html";
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        // Written by the browser process, read by the page.
        {
            EncryptedStorage storage;
            ASSERT_EQ(storage.Set("placement", R"({"x":10})"), 0);
        }
        EXPECT_EQ(Call(r, "korvex.storage('placement')"), R"({"x":10})");

        EXPECT_EQ(Call(r, "korvex.storage('x', {a: 1, secret: 'secret-4711'})"), "true");
        EXPECT_EQ(Call(r, "korvex.storage('x')"), R"({"a":1,"secret":"secret-4711"})");
        EXPECT_EQ(Call(r, "korvex.storage(\"x'); DROP TABLE encrypted_storage;--\", [1])"), "true");
        EXPECT_EQ(Call(r, "korvex.storage(\"x'); DROP TABLE encrypted_storage;--\")"), "[1]");
        EXPECT_EQ(Call(r, "korvex.storage('never')"), "false");
        EXPECT_EQ(Call(r, "korvex.storage()"), "throws Invalid arguments count");
        EXPECT_EQ(Call(r, "korvex.storage('a', 'b', 'c')"), "throws Invalid arguments count");
        EXPECT_EQ(Call(r, "korvex.storage('u', undefined)"), "true");
        {
            EncryptedStorage storage;
            std::string value = "unchanged";
            ASSERT_EQ(storage.Get("u", value), 0);
            EXPECT_EQ(value, "");
        }
        // Sealed under another user's key.
        {
            const std::wstring keys = CUtils::GetUserKeyFolder();
            CUtils::SetUserKeyFolder(KorvexTest::W(r.root.File("other-user")));
            EncryptedStorage storage;
            EXPECT_EQ(storage.Set("foreign", "1"), 0);
            CUtils::SetUserKeyFolder(keys);
        }
        EXPECT_EQ(Call(r, "korvex.storage('foreign')"), "throws Value decryption failed");
        {
            const std::string flag = r.root.File("locked");
            KorvexTest::BackgroundProcess holder({"sqlite3", "-cmd", "BEGIN EXCLUSIVE;", "-cmd",
                                                  ".shell echo locked > " + flag,
                                                  EncryptedStorage::DefaultDatabasePath()},
                                                 r.root.File("sqlite3.out"), true);
            ASSERT_EQ(KorvexTest::WaitForFile(flag), "locked\n");
            EXPECT_EQ(Call(r, "korvex.storage('x')"), "throws Storage error5");
        }

        EXPECT_EQ(Call(r, "korvex.credentials('t', 'u')"), "true");
        EXPECT_EQ(Call(r, "korvex.credentials('t')"), R"({"username":"u","password":""})");
        EXPECT_EQ(Call(r, "korvex.credentials('t', 'u', 'pw-7731')"), "true");
        EXPECT_EQ(Call(r, "korvex.credentials('t').password"), R"("pw-7731")");
        EXPECT_EQ(Call(r, "korvex.credentials()"), R"(["t"])");
        EXPECT_EQ(Call(r, "korvex.credentials('none')"), "false");

        const std::string file = KorvexTest::ReadFileBytes(EncryptedStorage::DefaultDatabasePath());
        EXPECT_EQ(file.find("secret-4711"), std::string::npos);
        EXPECT_EQ(file.find("pw-7731"), std::string::npos);
        EXPECT_EQ(log.Count(), 0u) << "nothing left the page";
    });
}
} // namespace
