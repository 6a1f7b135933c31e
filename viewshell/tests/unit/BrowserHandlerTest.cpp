// The client handler's logic that needs no window: the pages of failed loads, the
// translation of the engine's errors, the context menu and its commands, the bridge's say
// in closing a window, the worker pool and the cookie key.
#include "BrowserHandler.h"
#include "LoadingPage.h"
#include "RecordingListener.h"
#include "TestSupport.h"
#include "platform/CefEngineInternal.h"

#include "CUtils.h"
#include "crypto/Base64.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace
{
using BrowserTest::RecordingListener;

// The parameters come out in alphabetical order (error, error_code, software, url), not in the
// order of the arguments. The failed address's own ? and & become %3F and %26; left bare, they
// would split it into further parameters of the offline page.
TEST(FailedLoadPages, OfflineAddressCarriesTheFailureSortedAndEncoded)
{
    EXPECT_EQ(BrowserHandler::BuildOfflineUrl("http://127.0.0.1:9/x?a=b&c", "Could not connect: Connection refused",
                                              -102, "archicad"),
              "client://setting/offline?error=Could%20not%20connect%3A%20Connection%20refused&error_code=-102"
              "&software=archicad&url=http%3A%2F%2F127.0.0.1%3A9%2Fx%3Fa%3Db%26c");
}

TEST(FailedLoadPages, InlinePageShowsAddressAndTextAsText)
{
    const std::wstring page = BrowserHandler::BuildErrorPage("client://app/index.html", "File not found", -6);
    EXPECT_EQ(page, L"<html><head><title>Error</title></head><body bgcolor=\"white\"><h2>Failed to load URL "
                    L"client://app/index.html with error File not found (-6).</h2></body></html>");
    // The address and the text both carry markup here. The page's own template has no bold or
    // italic tag, so finding either one would mean that an argument got in unescaped.
    const std::wstring hostile = BrowserHandler::BuildErrorPage("client://app/<b>x</b>\"", "a & <i>", -2);
    EXPECT_EQ(hostile.find(L"<b>"), std::wstring::npos);
    EXPECT_EQ(hostile.find(L"<i>"), std::wstring::npos);
    // The exact text also rules out escaping twice: an ampersand replaced after the angle brackets
    // would be replaced again inside their entities.
    EXPECT_NE(hostile.find(L"client://app/&lt;b&gt;x&lt;/b&gt;&quot; with error a &amp; &lt;i&gt; (-2)"),
              std::wstring::npos);
}

// A cancelled load and one interrupted by a policy change share -3, and errors without a code of
// their own, timeouts among them, end at -2. An error already in the CefNetErrorQuark domain keeps
// its number, so -9 stays -9, while the 7 of an unknown domain is not passed on.
TEST(FailedLoadPages, EngineErrorsBecomeNetworkErrorCodes)
{
    struct Case
    {
        // GError codes are unique only within their domain, so a case needs both. Domains are
        // quarks obtained at run time.
        GQuark domain;
        int code;
        int expected;
    };
    const Case cases[] = {
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, -3},
        {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, -3},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, -6},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, -102},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, -105},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, -2},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, -2},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, -2},
        {CefEngineDetail::CefNetErrorQuark(), -9, -9},
        {g_quark_from_static_string("elsewhere"), 7, -2},
    };
    for (const Case& c : cases)
    {
        GError* error = g_error_new_literal(c.domain, c.code, "x");
        EXPECT_EQ(CefEngineDetail::ToCefErrorCode(error), c.expected)
            << g_quark_to_string(c.domain) << " " << c.code;
        // The error belongs to this loop. EXPECT_EQ does not leave the function on failure, so
        // this line is still reached; an ASSERT there would leak the error.
        g_error_free(error);
    }
}

class ContextMenuTest : public testing::Test
{
protected:
    // Runs the handler over a menu that is empty or holds one item, and returns the result as
    // plain pairs that can be compared in one expression. Every call makes a new handler and a new
    // model, so nothing carries over between calls.
    std::vector<std::pair<int, int>> MenuAfter(int port, bool withItem, int typeFlags)
    {
        m_listener.remoteDebuggingPort = port;
        CefRefPtr<BrowserHandler> handler(new BrowserHandler(m_listener));
        CefRefPtr<CefMenuModel> model = CefMenuModel::Create();
        if (withItem)
            model->AddItem(7, "Back");
        handler->OnBeforeContextMenu(nullptr, nullptr, new CefContextMenuParams(3, 4, typeFlags), model);
        std::vector<std::pair<int, int>> items; // type and id
        // A separator is reported with id 0 whatever the model stores for it, so the expectations
        // do not depend on that value.
        for (size_t i = 0; i < model->GetCount(); ++i)
            items.emplace_back(model->GetTypeAt(i), model->GetTypeAt(i) == MENUITEMTYPE_SEPARATOR ? 0 : model->GetCommandIdAt(i));
        return items;
    }

    RecordingListener m_listener;
};

// Port 0 removes even the item that was already there. With a port, the separator before the added
// commands appears only if something precedes them: an empty menu starts directly with 26500,
// while one holding item 7 gets a separator first.
TEST_F(ContextMenuTest, NoPortEmptiesTheMenuAPortAddsTheDeveloperTools)
{
    const std::pair<int, int> separator{MENUITEMTYPE_SEPARATOR, 0};
    const std::pair<int, int> show{MENUITEMTYPE_COMMAND, 26500};
    const std::pair<int, int> close{MENUITEMTYPE_COMMAND, 26501};
    const std::pair<int, int> inspect{MENUITEMTYPE_COMMAND, 26502};
    EXPECT_TRUE(MenuAfter(0, true, CM_TYPEFLAG_PAGE).empty());
    EXPECT_EQ(MenuAfter(9333, false, CM_TYPEFLAG_PAGE), (std::vector<std::pair<int, int>>{show, close, separator, inspect}));
    EXPECT_EQ(MenuAfter(9333, true, CM_TYPEFLAG_FRAME),
              (std::vector<std::pair<int, int>>{{MENUITEMTYPE_COMMAND, 7}, separator, show, close, separator, inspect}));
    // The type flags count as well as the port: on a link the menu stays as it came, although a
    // port is set.
    EXPECT_EQ(MenuAfter(9333, true, CM_TYPEFLAG_LINK), (std::vector<std::pair<int, int>>{{MENUITEMTYPE_COMMAND, 7}}));
}

// A browser whose host records what the menu commands ask of it.
class RecordingHost : public CefBrowserHost
{
public:
    // One text per call, in call order, with the arguments written in: ShowDevTools at (3, 4)
    // becomes "show 3,4". Two calls therefore compare as strings.
    std::vector<std::string> calls;

    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void CloseBrowser(bool force) override { calls.push_back(force ? "close browser forced" : "close browser"); }
    void* GetWindowHandle() override { return nullptr; }
    void ShowDevTools(const CefPoint& at) override
    {
        calls.push_back("show " + std::to_string(at.x) + "," + std::to_string(at.y));
    }
    void CloseDevTools() override { calls.push_back("close"); }
    CefRefPtr<CefClient> GetClient() override { return nullptr; }
    CefRefPtr<CefRequestContext> GetRequestContext() override { return nullptr; }
};

// Exists to hand out the host. The test keeps its own reference to that host, so the record can
// still be read after this browser has been released.
class HostedBrowser : public CefBrowser
{
public:
    explicit HostedBrowser(CefRefPtr<RecordingHost> host) : m_host(host) {}
    CefRefPtr<CefBrowserHost> GetHost() override { return m_host; }
    CefRefPtr<CefFrame> GetMainFrame() override { return nullptr; }
    int GetIdentifier() override { return 1; }
    bool IsSame(CefRefPtr<CefBrowser> other) override { return other.get() == this; }
    void Reload() override {}
    void ReloadIgnoreCache() override {}
    bool IsLoading() override { return false; }

private:
    CefRefPtr<RecordingHost> m_host;
};

// The two opening commands differ in the point they pass: 26500 gives 0,0 and 26502 the click's
// position from the params, here 3,4. Command 7 reaches the host in no way, and neither does an
// opening command without a port.
TEST_F(ContextMenuTest, CommandsOpenAndCloseTheDeveloperToolsOnlyWithAPort)
{
    struct Case
    {
        int port;
        int command;
        const char* expected; // what the browser's host was asked, "" for nothing
    };
    const Case cases[] = {
        {9333, 26500, "show 0,0"},
        {9333, 26501, "close"},
        {9333, 26502, "show 3,4"},
        {9333, 7, ""},
        {0, 26500, ""},
        {0, 26502, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.port) + " " + std::to_string(c.command));
        m_listener.remoteDebuggingPort = c.port;
        CefRefPtr<BrowserHandler> handler(new BrowserHandler(m_listener));
        // A new host per case, so that the first recorded call belongs to this case.
        CefRefPtr<RecordingHost> host(new RecordingHost);
        // Every command is taken, so that the engine carries none of them out itself.
        EXPECT_TRUE(handler->OnContextMenuCommand(new HostedBrowser(host), nullptr,
                                                  new CefContextMenuParams(3, 4, CM_TYPEFLAG_PAGE), c.command,
                                                  0));
        // Compares the first call, or an empty text if there was none. The size check after it
        // catches a second call, which this comparison would miss.
        EXPECT_EQ(host->calls.empty() ? "" : host->calls.front(), std::string(c.expected));
        EXPECT_LE(host->calls.size(), 1u);
    }
}

// In CEF, true from DoClose means that the application deals with the closing itself, and false
// lets the engine go on with it. The listener's answer must come through unchanged, and it must be
// asked exactly once per close.
TEST(BrowserClose, TheBridgeDecidesWhetherTheWindowCloses)
{
    for (const bool bridgeTakesIt : {true, false})
    {
        RecordingListener listener;
        listener.closeRequestedAnswer = bridgeTakesIt;
        CefRefPtr<BrowserHandler> handler(new BrowserHandler(listener));
        EXPECT_EQ(handler->DoClose(nullptr), bridgeTakesIt);
        EXPECT_EQ(listener.CloseRequests(), 1);
    }
}

// The count is the processors less two, but at least four: 16 gives 14 and 7 gives 5, while 1
// would give -1 and is raised to 4.
TEST(WorkerPool, CountFollowsTheProcessors)
{
    const std::pair<int, int> cases[] = {{1, 4}, {2, 4}, {6, 4}, {7, 5}, {8, 6}, {16, 14}};
    for (const auto& c : cases)
        EXPECT_EQ(WorkerThreadPool::ThreadCountFor(c.first), c.second) << c.first << " processors";
}

// Reads the names of the process's threads from Linux's /proc. The kernel keeps at most 15
// characters of a name; "WorkerThread-0" has 14 and so arrives whole.
std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    // If the folder cannot be opened, the loop ends at once and the list stays empty.
    while (dirent* entry = tasks != nullptr ? ::readdir(tasks) : nullptr)
    {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread may end between being listed and being read; its file then yields no line and
        // it is left out.
        if (std::getline(comm, name))
            names.push_back(name);
    }
    if (tasks != nullptr)
        ::closedir(tasks);
    return names;
}

// Follows a pool through its life: the threads exist under their names, the queue is emptied by
// Stop, later tasks are refused, and the thread is gone once the pool is released.
TEST(WorkerPool, NamedThreadsRunEveryQueuedTaskBeforeStopping)
{
    std::atomic<int> ran{0};
    {
        CefRefPtr<WorkerThreadPool> pool(new WorkerThreadPool(3));
        // Looked up as soon as the constructor returns, so the threads must be running under their
        // names by then.
        const std::vector<std::string> names = ThreadNames();
        for (const char* name : {"WorkerThread-0", "WorkerThread-1", "WorkerThread-2"})
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        // Fifty tasks of at least 1 ms on three threads take some 17 ms, far longer than posting
        // them, so Stop normally meets a queue that is still full.
        for (int i = 0; i < 50; ++i)
            pool->PostTask(CefCreateClosureTask([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            }));
        // Stop has to wait for the running tasks as well as the queued ones, since the counter is
        // read straight after it and the tasks hold a reference to it.
        pool->Stop();
        EXPECT_EQ(ran.load(), 50) << "queued tasks run before the workers end";
        // A stopped pool says that it did not take the task instead of queueing it where nothing
        // would run it.
        EXPECT_FALSE(pool->PostTask(CefCreateClosureTask([] {})));
    }
    const std::vector<std::string> after = ThreadNames();
    EXPECT_EQ(std::find(after.begin(), after.end(), "WorkerThread-0"), after.end());
}

class CookieKeyTest : public testing::Test
{
protected:
    // The key folder is set through a static function and would carry over into later tests, so
    // TearDown resets it. Sealing and unsealing in a test must use the same folder.
    void SetUp() override { CUtils::SetUserKeyFolder(KorvexTest::W(m_dir.Path() + "/keys")); }
    void TearDown() override { CUtils::SetUserKeyFolder(L""); }

    // Writes the same file anew on every call, so a result kept from an earlier content would show
    // up as a wrong key.
    std::string KeyFrom(const std::string& json)
    {
        KorvexTest::WriteFileBytes(m_dir.File("LocalPrefs.json"), json);
        return BrowserHandler::ExtractEncryptionKeyFromFile(KorvexTest::W(m_dir.File("LocalPrefs.json")));
    }

    KorvexTest::TempDir m_dir;
};

TEST_F(CookieKeyTest, SealedKeyAfterTheFormatPrefixIsUnsealed)
{
    // Builds the stored form from the inside out: seal the key, put the five-character prefix
    // before it, encode the whole in Base64. Extraction has to undo these steps in reverse order.
    std::string sealed;
    ASSERT_TRUE(CUtils::OSEncryptString("cookie-key-32-bytes-long-xxxxxxx", sealed, ""));
    const std::string encoded = Base64::Encode("v10ab" + sealed);
    // The comment line before the object is deliberate input: the reader must accept JSON with
    // comments.
    EXPECT_EQ(KeyFrom("// written by the engine\n{\"os_crypt\": {\"encrypted_key\": \"" + encoded + "\"}}"),
              "cookie-key-32-bytes-long-xxxxxxx");

    // One case for each stage that can fail, from finding the member to unsealing its content. All
    // of them give an empty key. The fifth has a full prefix, but what follows it was never
    // sealed.
    const std::string cases[] = {
        "{\"profile\": {}}",                                                    // no os_crypt
        "{\"os_crypt\": {}}",                                                   // no key
        "{\"os_crypt\": {\"encrypted_key\": 5}}",                               // not text
        "{\"os_crypt\": {\"encrypted_key\": \"" + Base64::Encode("v10") + "\"}}", // shorter than the prefix
        "{\"os_crypt\": {\"encrypted_key\": \"" + Base64::Encode("v10abnot-sealed") + "\"}}",
        "{not json",
    };
    for (const std::string& json : cases)
        EXPECT_EQ(KeyFrom(json), "") << json;
    EXPECT_EQ(BrowserHandler::ExtractEncryptionKeyFromFile(KorvexTest::W(m_dir.File("missing.json"))), "");
}

TEST(LoadingPageTest, WindowTitleGoesBeforeLoadingAsText)
{
    // The title is escaped and " - Loading" is put after it.
    const std::wstring page = LoadingPage::WithWindowTitle(L"Tools <b> & co");
    EXPECT_NE(page.find(L"<title>Tools &lt;b&gt; &amp; co - Loading</title>"), std::wstring::npos);
    EXPECT_NE(LoadingPage::GetHtml().find(L"#4AADAB"), std::wstring::npos);
    EXPECT_EQ(LoadingPage::GetHtml().find(L"<script"), std::wstring::npos);
    // The wide page is turned into bytes before encoding, so the result equals the Base64 of the
    // narrow text.
    const std::string url = LoadingPage::ToDataUrl(L"<p>x</p>");
    EXPECT_EQ(url, "data:text/html;base64," + Base64::Encode("<p>x</p>"));
}
} // namespace
