// The page's local files without a browser: folder listings, whole-file reads and assets
// answered to a frame that records what it is sent, and the numbers of the filedata address.
#include "BrowserFiles.h"
#include "BrowserHandler.h"
#include "MessageTestSupport.h"
#include "RecordingListener.h"
#include "TestSupport.h"

#include "CUtils.h"
#include "platform/UserInterface.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace
{
using namespace std::string_literals;
using BrowserTest::RecordingListener;
using namespace MessageTest;

// Drives a BrowserHandler without a browser. Tasks are executed directly on the test's thread and
// answer to a recording frame; the file numbers found in those answers are then read back through
// the handler's own scheme factory. m_root stands for the machine's program data, m_dir holds the
// files a page would pick.
class BrowserFilesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The path is process-wide and the assets folder lies below it, so each test points it at
        // its own temporary folder and TearDown empties it again.
        CUtils::SetSystemProgramDataPath(KorvexTest::W(m_root.Path()));
        // Forgets the boxes of earlier tests, so that a check for shown requests speaks of the
        // running test alone.
        UserInterface::Reset();
        m_handler = new BrowserHandler(m_listener);
    }
    void TearDown() override
    {
        m_handler = nullptr;
        CUtils::SetSystemProgramDataPath(L"");
    }

    // Runs a listing as the file thread does and returns every answer it sent.
    std::vector<Sent> List(const std::string& folder, bool recursive)
    {
        // A fresh frame for each listing keeps the answers of two listings apart. 41 is the
        // callback id the page would have given; the answers must carry it back.
        CefRefPtr<TestFrame> frame(new TestFrame(PageUrl));
        CefRefPtr<EnumerateDirTask> task(new EnumerateDirTask(m_handler, frame, folder, recursive, 41));
        // Called directly instead of being posted to a thread, so the answers are complete when it
        // returns.
        task->Execute();
        return frame->Messages();
    }

    // The body the filedata address serves for the number to a request of the origin (the
    // error code when it fails).
    std::string Fetch(int id, const std::string& origin = PageOrigin)
    {
        CefRefPtr<CefRequest> request = CefRequest::Create();
        request->SetURL("https://filedata/" + std::to_string(id));
        request->SetHeaderMap({{"Origin", origin}});
        return ReadAnswer(m_handler->GetSchemeFactory().Create("filedata", request), request);
    }

    static constexpr const char* PageUrl = "client://ui/index.html";
    static constexpr const char* PageOrigin = "client://ui";
    // The frame for numbers and assets that a test requests itself; List makes its own frames with
    // the same address.
    CefRefPtr<TestFrame> m_page{new TestFrame(PageUrl)};

    KorvexTest::TempDir m_root;
    KorvexTest::TempDir m_dir;
    // Declared before m_handler, which is built on it, so it is destroyed after the handler.
    RecordingListener m_listener;
    CefRefPtr<BrowserHandler> m_handler;
};

TEST_F(BrowserFilesTest, FoldersFirstThenNumberedFilesThenTheEnd)
{
    // mkdir creates one level at a time, so "d" has to come before the folders inside it.
    for (const char* folder : {"d", "d/alpha", "d/beta", "d/.git"})
        ASSERT_EQ(::mkdir(m_dir.File(folder).c_str(), 0700), 0);
    KorvexTest::WriteFileBytes(m_dir.File("d/alpha/inner.txt"), "inner");
    KorvexTest::WriteFileBytes(m_dir.File("d/.git/config"), "hidden folder");
    KorvexTest::WriteFileBytes(m_dir.File("d/one.txt"), "1");
    KorvexTest::WriteFileBytes(m_dir.File("d/two.txt"), "22");
    KorvexTest::WriteFileBytes(m_dir.File("d/.dotfile"), "333");
    // Taken before the listing so that its number can be compared with the listed ones; the path
    // itself is never read here.
    const uint32_t elsewhere = m_handler->RegisterLocalFile(L"/elsewhere", m_page);

    // The trailing slash must not be doubled in the paths checked below. Six answers are two
    // folders, three files and the end; .git is left out.
    const std::vector<Sent> flat = List(m_dir.File("d") + "/", false);
    ASSERT_EQ(flat.size(), 6u);
    std::set<std::string> folders;
    // Folders come before files, but which folder is first depends on the file system, so the
    // names are gathered in a set.
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(flat[i].name, "js_callback_iteration");
        EXPECT_EQ(flat[i].id, 41);
        CefRefPtr<CefDictionaryValue> entry = flat[i].value->GetDictionary();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->GetString("type"), "dir");
        EXPECT_EQ(entry->GetInt("size"), 0);
        EXPECT_EQ(entry->GetType("date:modified"), VTYPE_DOUBLE);
        // The folders were made a moment ago and Unix time in seconds is well past 1.6e9, so a
        // zero or unset time would fail here.
        EXPECT_GT(entry->GetDouble("date:modified"), 1.6e9);
        EXPECT_FALSE(entry->HasKey("dirAsync")) << "functions travel apart from the value";
        ASSERT_TRUE(flat[i].functions);
        EXPECT_EQ(flat[i].functions->GetDictionary("dirAsync")->GetString("function"), "dirAsync");
        EXPECT_EQ(flat[i].functions->GetDictionary("dirAsync")->GetString("path"),
                  m_dir.File("d/") + entry->GetString("name"));
        folders.insert(entry->GetString("name"));
    }
    EXPECT_EQ(folders, (std::set<std::string>{"alpha", "beta"})) << "dot-folders are not listed";
    std::map<std::string, int> ids;
    for (size_t i = 2; i < 5; ++i)
    {
        CefRefPtr<CefDictionaryValue> entry = flat[i].value->GetDictionary();
        EXPECT_EQ(entry->GetString("type"), "file");
        EXPECT_FALSE(flat[i].functions) << "a file has no functions";
        EXPECT_EQ(entry->GetType("size"), VTYPE_INT);
        // The announced size must equal the number of bytes the address serves: 1, 2 and 3 for the
        // three files.
        EXPECT_EQ(static_cast<size_t>(entry->GetInt("size")), Fetch(entry->GetInt("data")).size());
        ids[entry->GetString("name")] = entry->GetInt("data");
    }
    // Stops the test if a name is absent or doubled; otherwise ids[...] below would quietly insert
    // 0 and ask for a number nobody gave.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(Fetch(ids["one.txt"]), "1");
    EXPECT_EQ(Fetch(ids["two.txt"]), "22");
    EXPECT_EQ(Fetch(ids[".dotfile"]), "333") << "dot-files are listed";
    // Numbers no page can guess: drawn at random, never one given before.
    std::set<int64_t> numbers{elsewhere};
    for (const auto& id : ids)
    {
        // The value reaches the page as a signed int, so a number too large for it would show up
        // as negative.
        EXPECT_GE(id.second, 1);
        numbers.insert(id.second);
    }
    EXPECT_EQ(numbers.size(), 4u);
    // Four distinct numbers could still come from a counter; this rules out three that simply
    // follow the one given before.
    EXPECT_NE(numbers, (std::set<int64_t>{elsewhere, elsewhere + 1, elsewhere + 2, elsewhere + 3}));
    EXPECT_EQ(flat[5].name, "js_callback");
    EXPECT_EQ(flat[5].id, 41);
    // The end differs from the entries by its name, js_callback without "_iteration", and carries
    // an empty dictionary.
    EXPECT_EQ(flat[5].value->GetDictionary()->GetSize(), 0u);

    // Recursive: a folder's contents right after its entry, named below the listed folder.
    const std::vector<Sent> deep = List(m_dir.File("d"), true);
    // The closing answer has no "name" key and adds an empty string, so the list always has an
    // element after the last entry.
    std::vector<std::string> names;
    for (const Sent& sent : deep)
        names.push_back(sent.value->GetDictionary()->GetString("name"));
    const auto alpha = std::find(names.begin(), names.end(), "alpha");
    ASSERT_NE(alpha, names.end());
    // Names below the listed folder are joined with a backslash, although the real path uses a
    // slash. Reading the element after alpha is valid because the closing answer follows every
    // entry.
    EXPECT_EQ(*(alpha + 1), "alpha\\inner.txt");
    // Seven: alpha, alpha\inner.txt, beta, the three files of the folder itself, and the end.
    EXPECT_EQ(deep.size(), 7u);

    // The page's browser forgets its numbers when its next page starts (the test frame has
    // no browser: 0).
    m_handler->GetSchemeFactory().ClearFileData(0);
    EXPECT_EQ(Fetch(ids["one.txt"]), "-6");
}

// The browser the test frames belong to (they name none: identifier 0).
class PageBrowser : public CefBrowser
{
public:
    CefRefPtr<CefBrowserHost> GetHost() override { return nullptr; }
    CefRefPtr<CefFrame> GetMainFrame() override { return nullptr; }
    // Has to equal the identifier under which numbers of a frame without a browser are kept, or
    // OnLoadStart would clear another browser's numbers and the test would fail.
    int GetIdentifier() override { return 0; }
    bool IsSame(CefRefPtr<CefBrowser> other) override { return other.get() == this; }
    void Reload() override {}
    void ReloadIgnoreCache() override {}
    bool IsLoading() override { return false; }
};

// A page that takes its files' numbers while it loads (a script at its top) reads them after
// its load ended; the browser's next page starts without them.
TEST_F(BrowserFilesTest, NumbersHandedOutWhileThePageLoadsServeItUntilTheNextPageStarts)
{
    KorvexTest::WriteFileBytes(m_dir.File("early.txt"), "early");
    KorvexTest::WriteFileBytes(m_dir.File("late.txt"), "late");
    CefRefPtr<CefBrowser> browser(new PageBrowser());
    // Registered before OnLoadEnd, so this number belongs to a page that is still loading.
    const int early = static_cast<int>(m_handler->RegisterLocalFile(CUtils::StringUTF8ToWstring(m_dir.File("early.txt")), m_page));
    m_handler->OnLoadEnd(browser, m_page, 200);
    const int late = static_cast<int>(m_handler->RegisterLocalFile(CUtils::StringUTF8ToWstring(m_dir.File("late.txt")), m_page));
    EXPECT_EQ(Fetch(early), "early") << "a number of the loading page outlives its load's end";
    EXPECT_EQ(Fetch(late), "late");
    // The load's watchdog (a load ended already: it does nothing) runs at once and lets the
    // handler go.
    m_handler->SetWatchdogDelay(0);
    m_handler->OnLoadStart(browser, m_page, TT_EXPLICIT);
    // Runs what is ready in the GLib main loop without blocking and stops when nothing is left.
    // With a delay of 0 the watchdog is ready at once, so it does not linger into the next test.
    while (g_main_context_iteration(nullptr, FALSE))
    {
    }
    // Both numbers are gone after OnLoadStart, whether taken before or after the end of the
    // previous load; "-6" is the error code Fetch passes on.
    EXPECT_EQ(Fetch(early), "-6");
    EXPECT_EQ(Fetch(late), "-6");
}

TEST_F(BrowserFilesTest, LargeFilesShortPathsAndLinkLoops)
{
    ASSERT_EQ(::mkdir(m_dir.File("d").c_str(), 0700), 0);
    {
        // The inner block creates the empty file and closes it before truncate stretches it.
        std::ofstream big(m_dir.File("d/big.bin"));
    }
    ASSERT_EQ(::truncate(m_dir.File("d/big.bin").c_str(), 3000000000LL), 0) << "a sparse file";
    // The link points at the folder that contains it, so following it would list the same files
    // again without end.
    ASSERT_EQ(::symlink(m_dir.File("d").c_str(), m_dir.File("d/loop").c_str()), 0);
    const std::vector<Sent> listed = List(m_dir.File("d"), true);
    // The link back up is reported as a folder but not entered: the listing ends.
    ASSERT_EQ(listed.size(), 3u);
    // A link to a folder is sorted with the folders, so it comes before big.bin.
    EXPECT_EQ(listed[0].value->GetDictionary()->GetString("name"), "loop");
    CefRefPtr<CefDictionaryValue> big = listed[1].value->GetDictionary();
    EXPECT_EQ(big->GetString("name"), "big.bin");
    // 3000000000 is above 2147483647, the largest 32-bit int, so the size is sent as a double; the
    // small files above were sent as ints.
    EXPECT_EQ(big->GetType("size"), VTYPE_DOUBLE);
    EXPECT_EQ(big->GetDouble("size"), 3000000000.0);

    // A link to a folder outside the chosen one is reported but not entered.
    ASSERT_EQ(::mkdir(m_dir.File("outside").c_str(), 0700), 0);
    KorvexTest::WriteFileBytes(m_dir.File("outside/secret.txt"), "secret");
    ASSERT_EQ(::mkdir(m_dir.File("chosen").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(m_dir.File("chosen/inner").c_str(), 0700), 0);
    KorvexTest::WriteFileBytes(m_dir.File("chosen/inner/own.txt"), "own");
    ASSERT_EQ(::symlink(m_dir.File("outside").c_str(), m_dir.File("chosen/out").c_str()), 0);
    // Unlike "out", this link leads to a folder inside the chosen one, and unlike "loop" not to a
    // folder that contains it.
    ASSERT_EQ(::symlink(m_dir.File("chosen/inner").c_str(), m_dir.File("chosen/alias").c_str()), 0);
    std::multiset<std::string> names;
    for (const Sent& sent : List(m_dir.File("chosen"), true))
        names.insert(sent.value->GetDictionary()->GetString("name"));
    // own.txt appears twice, once by its folder and once by the alias, which is why a multiset is
    // compared. Nothing below "out" is listed, and the empty string comes from the closing answer.
    EXPECT_EQ(names, (std::multiset<std::string>{"inner", "inner\\own.txt", "out", "alias", "alias\\own.txt", ""}));

    // Paths of one, three and no characters are refused: the page gets the closing answer at once
    // and no entry, so its callback still ends.
    for (const char* shortPath : {"/", "/tm", ""})
    {
        const std::vector<Sent> none = List(shortPath, true);
        ASSERT_EQ(none.size(), 1u) << shortPath;
        EXPECT_EQ(none[0].name, "js_callback");
    }
    EXPECT_TRUE(UserInterface::GetShownRequests().empty()) << "refused without a box";
}

TEST_F(BrowserFilesTest, NamesThatAreNoUtf8AreShownReplacedAndServedByTheirRealNames)
{
    const std::string replaced = "\xef\xbf\xbd"; // U+FFFD
    struct Case
    {
        std::string file;  // below the chosen folder, in the system's own bytes
        std::string shown; // its name in a recursive listing
    };
    // One replacement does not mean one byte. The three bytes ed a0 80 encode a surrogate and
    // become a single U+FFFD, as do the two overlong bytes c0 af, while fd fc become two. In "cut"
    // the byte c3 begins a pair that the dot breaks off, and the dot is kept.
    const Case cases[] = {
        {"\xff.bin", replaced + ".bin"},
        {"\xfe.bin", replaced + ".bin"}, // shown as the one before, served apart
        {"cut\xc3.txt", "cut" + replaced + ".txt"},
        {"surrogate\xed\xa0\x80.txt", "surrogate" + replaced + ".txt"},
        {"overlong\xc0\xaf", "overlong" + replaced},
        {"sub/\xff.bin", "sub\\" + replaced + ".bin"},
        {"\xfe/inner.txt", replaced + "\\inner.txt"},
        {"\xfe/\xfd\xfc/deep.txt", replaced + "\\" + replaced + replaced + "\\deep.txt"},
    };
    for (const char* folder : {"d", "d/sub", "d/\xfe", "d/\xfe/\xfd\xfc"})
        ASSERT_EQ(::mkdir(m_dir.File(folder).c_str(), 0700), 0);
    // Two files share the shown name of the first two cases, so the pair with the contents is what
    // tells them apart.
    std::set<std::pair<std::string, std::string>> expected; // shown name, the file's bytes
    for (const Case& c : cases)
    {
        // Each file contains its own real name, so the bytes served prove which file a number
        // leads to.
        KorvexTest::WriteFileBytes(m_dir.File("d/" + c.file), "bytes of " + c.file);
        expected.emplace(c.shown, "bytes of " + c.file);
    }

    std::set<std::pair<std::string, std::string>> served;
    std::map<std::string, std::string> folderPaths; // shown name: the path its dirAsync lists
    for (const Sent& sent : List(m_dir.File("d"), true))
    {
        // Skips the closing answer, which has neither a type nor a number.
        if (sent.name != "js_callback_iteration")
            continue;
        CefRefPtr<CefDictionaryValue> entry = sent.value->GetDictionary();
        if (entry->GetString("type") == "dir")
            folderPaths[entry->GetString("name")] =
                sent.functions->GetDictionary("dirAsync")->GetString("path");
        else
            served.emplace(entry->GetString("name"), Fetch(entry->GetInt("data")));
    }
    EXPECT_EQ(served, expected);
    // A nested folder is shown by its own name alone, while a file such as deep.txt carries the
    // path below the listed folder. The paths keep the real bytes, without replacements.
    EXPECT_EQ(folderPaths,
              (std::map<std::string, std::string>{{"sub", m_dir.File("d/sub")},
                                                  {replaced, m_dir.File("d/\xfe")},
                                                  {replaced + replaced, m_dir.File("d/\xfe/\xfd\xfc")}}));

    // The folder's own listing function reaches it by its real name.
    std::set<std::pair<std::string, std::string>> inner;
    // Not recursive, and names now start from this folder: inner.txt has no prefix, and the folder
    // beside it is dropped by the type check.
    for (const Sent& sent : List(folderPaths[replaced], false))
    {
        if (sent.name == "js_callback_iteration" && sent.value->GetDictionary()->GetString("type") == "file")
            inner.emplace(sent.value->GetDictionary()->GetString("name"),
                          Fetch(sent.value->GetDictionary()->GetInt("data")));
    }
    EXPECT_EQ(inner,
              (std::set<std::pair<std::string, std::string>>{{"inner.txt", "bytes of \xfe/inner.txt"}}));
}

TEST_F(BrowserFilesTest, WholeFileReads)
{
    // The length is given because the literal holds a NUL; without it the string would end after
    // "a".
    KorvexTest::WriteFileBytes(m_dir.File("data.bin"), std::string("a\0b", 3));
    KorvexTest::WriteFileBytes(m_dir.File("empty.bin"), "");
    struct Case
    {
        std::string path;
        bool error;
        std::string data; // absent when empty
    };
    // An empty file is a success without "data", so the page must look at "error" to tell it from
    // a failure. A missing file and a folder both answer with the error set and no data.
    const Case cases[] = {
        {m_dir.File("data.bin"), false, std::string("a\0b", 3)},
        {m_dir.File("empty.bin"), false, ""},
        {m_dir.File("missing.bin"), true, ""},
        {m_dir.Path(), true, ""},
    };
    for (const Case& c : cases)
    {
        CefRefPtr<TestFrame> frame(new TestFrame("client://ui/index.html"));
        CefRefPtr<ReadFileDataTask> task(new ReadFileDataTask(frame, KorvexTest::W(c.path), 9));
        task->Execute();
        const std::vector<Sent> sent = frame->Messages();
        // Success or failure, a read answers exactly once, with the callback id it was given.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].name, "js_callback");
        EXPECT_EQ(sent[0].id, 9);
        CefRefPtr<CefDictionaryValue> answer = sent[0].value->GetDictionary();
        EXPECT_EQ(answer->GetBool("error"), c.error) << c.path;
        EXPECT_EQ(answer->HasKey("data"), !c.data.empty()) << c.path;
        if (answer->HasKey("data"))
        {
            EXPECT_EQ(answer->GetBinary("data")->GetBytes(), c.data);
        }
    }
}

TEST_F(BrowserFilesTest, AssetsAreWrittenDescribedAndNumbered)
{
    // The number of items chooses the operation: a name and a text write the file, a name alone
    // describes it, and no items describe the folder.
    auto asset = [this](std::vector<CefRefPtr<CefValue>> items) {
        CefRefPtr<CefListValue> arguments = CefListValue::Create();
        for (size_t i = 0; i < items.size(); ++i)
            arguments->SetValue(i, items[i]);
        return BrowserFiles::Asset(*m_handler, m_page, arguments).value;
    };
    auto assetFunctions = [this]() {
        return BrowserFiles::Asset(*m_handler, m_page, CefListValue::Create()).functions;
    };
    const std::string folder = m_root.Path() + "/Korvex/Assets/";
    EXPECT_EQ(KorvexTest::N(BrowserFiles::GetAssetsFolder()), folder);

    // A byte string (as atob gives it): each character up to U+00FF is written as its byte.
    CefRefPtr<CefValue> written = asset({Text("report.txt"), Text("ab\xc3\xa9\x00\xc3\xbf"s)});
    CefRefPtr<CefDictionaryValue> file = written->GetDictionary();
    ASSERT_TRUE(file);
    // The seven UTF-8 bytes of the text are five characters: a, b, U+00E9, NUL and U+00FF. They
    // are written as 61 62 e9 00 ff, hence the size of 5 below.
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "report.txt"), "ab\xe9\x00\xff"s);
    EXPECT_EQ(file->GetString("name"), folder + "report.txt");
    EXPECT_EQ(file->GetString("type"), "file");
    EXPECT_EQ(file->GetInt("size"), 5);
    EXPECT_GT(file->GetDouble("date:modified"), 1.6e9);
    EXPECT_EQ(Fetch(file->GetInt("data")), "ab\xe9\x00\xff"s);
    const int again = asset({Text("report.txt")})->GetDictionary()->GetInt("data");
    EXPECT_NE(again, file->GetInt("data")) << "described again: a fresh number";
    EXPECT_EQ(Fetch(again), "ab\xe9\x00\xff"s);

    CefRefPtr<CefDictionaryValue> missing = asset({Text("absent.txt")})->GetDictionary();
    EXPECT_EQ(missing->GetString("type"), "missing");
    // A file that cannot be read reports the system's error number in place of a size; 2 is ENOENT
    // on Linux.
    EXPECT_EQ(missing->GetInt("size"), 2);
    EXPECT_EQ(missing->GetDouble("date:modified"), 0.0);
    EXPECT_FALSE(missing->HasKey("data"));

    // Without a name the answer describes the folder itself, under its bare name, whereas a file
    // is named by its full path.
    CefRefPtr<CefDictionaryValue> assets = asset({})->GetDictionary();
    EXPECT_EQ(assets->GetString("name"), "Assets");
    EXPECT_EQ(assets->GetString("type"), "dir");
    EXPECT_EQ(assets->GetInt("size"), 0);
    EXPECT_FALSE(assets->HasKey("dirAsync")) << "functions travel apart from the value";
    ASSERT_TRUE(assetFunctions());
    EXPECT_EQ(assetFunctions()->GetDictionary("dirAsync")->GetString("path"), folder);

    // A name with a NUL would name the file before it ("a"): that file stays as it was.
    ASSERT_EQ(asset({Text("a"), Text("kept")})->GetDictionary()->GetString("type"), "file");
    for (const std::string& name : {".."s, "."s, ""s, "a/b"s, "..\\x"s, "sub/../../escape"s, "a\0b"s, "a\0"s,
                                    "a\nb"s, "tab\tname"s, "bell\x07"s, "del\x7f"s, "\xff.bin"s})
    {
        // Refused names cover both separators, dot names, the empty name, control characters and
        // bytes that are not UTF-8. A refusal is a plain string instead of a dictionary, and a
        // mere read gives the same text as a write.
        CefRefPtr<CefValue> refused = asset({Text(name), Text("NUL-NAME")});
        EXPECT_EQ(refused->GetString(), "Failed to write asset data to file: " + name);
        EXPECT_EQ(asset({Text(name)})->GetString(), "Failed to write asset data to file: " + name);
    }
    // Where "sub/../../escape" would land: it climbs out of Assets into the Korvex folder.
    EXPECT_FALSE(CUtils::FileExists(KorvexTest::W(m_root.Path() + "/Korvex/escape")));
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "a"), "kept");

    // A text that is no byte string (a character above U+00FF) is refused whole: neither
    // the new file nor a change of an existing one.
    for (const std::string& text : {"Pozn\xc3\xa1mka: \xc4\x8d \xc5\x99 \xe2\x82\xac"s, "\xc4\x80"s, "x\xf0\x9f\x98\x80"s})
    {
        // U+0100 is the first character that fits no byte. The first text begins with characters
        // that would fit, yet nothing of it may be written, so the whole text has to be checked
        // before the file is touched.
        EXPECT_EQ(asset({Text("notes.txt"), Text(text)})->GetString(), "Failed to write asset data to file: notes.txt");
        EXPECT_EQ(asset({Text("a"), Text(text)})->GetString(), "Failed to write asset data to file: a");
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "a"), "kept");
    // The -A option shows dot-files too, so a temporary file left by a refused write would be
    // noticed.
    EXPECT_EQ(KorvexTest::RunCommand({"ls", "-A", folder}).output, "a\nreport.txt\n") << "nothing else was written";
}

// The assets folder is shared by every user of the machine: a link there that leads out of
// it, even one that leads nowhere yet, is neither written through nor read, nor listed;
// one that stays inside is. The library's temporary files are never listed.
TEST_F(BrowserFilesTest, AssetLinksStayInsideTheFolder)
{
    auto asset = [this](std::vector<std::string> items) {
        CefRefPtr<CefListValue> arguments = CefListValue::Create();
        for (size_t i = 0; i < items.size(); ++i)
            arguments->SetValue(i, Text(items[i]));
        return BrowserFiles::Asset(*m_handler, m_page, arguments).value;
    };
    const std::string folder = m_root.Path() + "/Korvex/Assets";
    // Has to come first: the links below are placed in this folder, and inside_link.txt points at
    // this file.
    ASSERT_EQ(asset({"report.txt", "report"})->GetDictionary()->GetString("type"), "file");
    const std::string outside = m_root.File("outside.txt");
    KorvexTest::WriteFileBytes(outside, "victim");
    symlink(outside.c_str(), (folder + "/victim_link.txt").c_str());
    // Seen from Assets this is "nowhere/new.txt" directly below m_root. The folder does not exist,
    // so a write that followed the link would have to create something outside.
    symlink("../../nowhere/new.txt", (folder + "/dangling_link.txt").c_str());
    // The text of this link climbs out with ".." but ends inside again, so what counts is where a
    // link leads and not how it is written.
    symlink("../Assets/report.txt", (folder + "/inside_link.txt").c_str());
    // Has the form of the library's temporary names. Other dot-files are listed, so the listing
    // must recognise this form and not just the leading dot.
    KorvexTest::WriteFileBytes(folder + "/.report.txt.kx~Ab3xY9", "half");

    for (const std::string name : {"victim_link.txt", "dangling_link.txt"})
    {
        EXPECT_EQ(asset({name, "overwritten"})->GetString(), "Failed to write asset data to file: " + name);
        CefRefPtr<CefDictionaryValue> read = asset({name})->GetDictionary();
        EXPECT_EQ(read->GetString("type"), "missing");
        // EACCES even for the dangling link, whose target is absent: the link is refused for where
        // it leads, before the target's existence matters.
        EXPECT_EQ(read->GetInt("size"), EACCES);
        EXPECT_FALSE(read->HasKey("data"));
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(outside), "victim");
    EXPECT_FALSE(CUtils::FileExists(KorvexTest::W(m_root.Path() + "/nowhere")));

    CefRefPtr<CefDictionaryValue> inside = asset({"inside_link.txt", "through"})->GetDictionary();
    EXPECT_EQ(inside->GetString("type"), "file");
    EXPECT_EQ(Fetch(inside->GetInt("data")), "through");
    // The write went through to the target and did not replace the link by a new file; otherwise
    // report.txt would still hold "report".
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/report.txt"), "through");

    std::vector<std::string> listed;
    for (const Sent& sent : List(folder, false))
        if (sent.name == "js_callback_iteration")
            listed.push_back(sent.value->GetDictionary()->GetString("name"));
    std::sort(listed.begin(), listed.end());
    // Here the links that lead out are missing altogether, while in a folder the user chose such a
    // link is still reported. The names are sorted because the order of files is not fixed.
    EXPECT_EQ(listed, (std::vector<std::string>{"inside_link.txt", "report.txt"}));
}
} // namespace
