// The page's messages as the browser process handles them, handed to the client handler
// directly: which are handled, what each answers and does, and which pages may send them.
#include "BrowserFiles.h"
#include "BrowserHandler.h"
#include "MessageTestSupport.h"
#include "RecordingListener.h"
#include "TestSupport.h"

#include "CUtils.h"
#include "Config.h"
#include "ConfigTestHelpers.h"
#include "Network/Proxy.h"
#include "Network/SocketFactory.h"
#include "Signing/JavaSignerHelper.h"
#include "platform/CefOriginWhitelist.h"
#include "platform/UserInterface.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

namespace
{
using namespace std::string_literals;
using BrowserTest::RecordingListener;
using namespace MessageTest;

// Items of a message are CefValue pointers, so one list can mix types, and nullptr can stand for
// an argument sent as null.
CefRefPtr<CefValue> Flag(bool flag)
{
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetBool(flag);
    return value;
}

CefRefPtr<CefValue> Number(int number)
{
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetInt(number);
    return value;
}

// Drives a real handler with a recording listener behind it and a test frame in front. A test sets
// what the listener will answer, sends a message, then looks at the reply in m_frame and at the
// calls counted in m_listener.
class BrowserMessagesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Moves the program data folder into the test's own directory. The proxy test relies on
        // this when it writes its ini file below m_root.
        CUtils::SetSystemProgramDataPath(KorvexTest::W(m_root.Path()));
        // Drops scripted answers and recorded requests of earlier tests; the folder picker test
        // counts on exactly two requests.
        UserInterface::Reset();
        m_listener.serverUrl = "http://127.0.0.1:5005";
        m_listener.accessToken = "token-1";
        m_listener.startUrl = "http://start.test/ui";
        m_handler = new BrowserHandler(m_listener);
    }
    void TearDown() override
    {
        // The handler goes first, while the listener it was given is still alive.
        m_handler = nullptr;
        CUtils::SetSystemProgramDataPath(L"");
    }

    // Sends the message from a page at the address; whether it was handled. What the page
    // was sent back is in m_frame.
    bool Send(const std::string& name, std::vector<CefRefPtr<CefValue>> items,
              const std::string& page = "client://ui/index.html")
    {
        // Address and origin agree here, as for an ordinary page. Cases where they differ go
        // through SendFrom.
        return SendFrom(name, std::move(items), page, AdmittedOrigins::OriginOf(page));
    }

    // The same from a document whose security origin is given apart from its address.
    bool SendFrom(const std::string& name, std::vector<CefRefPtr<CefValue>> items, const std::string& page,
                  const std::string& origin)
    {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        for (size_t i = 0; i < items.size(); ++i)
        {
            // A missing item is sent as an explicit null, so the later ones keep their places: in
            // {nullptr, nullptr, Number(5)} the callback id stays at index 2.
            if (items[i])
                message->GetArgumentList()->SetValue(i, items[i]);
            else
                message->GetArgumentList()->SetNull(i);
        }
        // A new frame for each message, so m_frame holds the replies to the last one alone.
        // Whatever a test wants from an earlier reply it must read before sending again.
        m_frame = new TestFrame(page, origin);
        return m_handler->OnProcessMessageReceived(nullptr, m_frame, PID_RENDERER, message);
    }

    // The one answer the last message got at once.
    Sent Answer()
    {
        // Meant for replies given before the handler returns; those from the file thread need
        // WaitForLast. Reading does not use the reply up, so a test may call this several times
        // after one message.
        const std::vector<Sent> sent = m_frame->Messages();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Sent() : sent.front();
    }

    // Declared before m_settings because the settings file lies in this folder: members are built
    // in this order and destroyed in reverse, so the folder outlasts its user.
    KorvexTest::TempDir m_root;
    // The test's own settings file (the process's default path is fixed by its first user).
    KorvexTest::ServedSettings m_settings{m_root.File("config.ini"), "[Zentrak]\n"};
    // Tests change this object after the handler was made and expect the new values to count, so
    // the handler must work with this very object and not with a copy.
    RecordingListener m_listener;
    CefRefPtr<BrowserHandler> m_handler;
    CefRefPtr<TestFrame> m_frame;
};

// A message is judged by the origin of the document that sent it, never by its frame's
// address: a sandboxed frame of the tool's own address (an opaque origin) is nobody, and a
// frame whose document inherited an admitted origin (about:blank, srcdoc) is that origin.
TEST_F(BrowserMessagesTest, MessagesAreJudgedByTheDocumentsOriginNotTheFramesAddress)
{
    struct Case
    {
        const char* name;
        const char* address;
        const char* origin;
        bool admitted;
    };
    // The origin must match as a whole. It is not first reduced to its scheme, host and port, so
    // the same server written with a path or a user part is turned away. The last three rows are
    // admitted by their origin, even where the address is about:blank or about:srcdoc.
    const Case cases[] = {
        {"sandboxed frame of an offline page", "client://ui/index.html", "null", false},
        {"sandboxed frame of the server's page", "http://127.0.0.1:5005/web/index.html", "null", false},
        {"data document", "data:text/html,x", "null", false},
        {"origin not known", "client://ui/index.html", "", false},
        {"foreign document at an admitted address", "http://127.0.0.1:5005/web/", "https://evil.test", false},
        {"origin written as an address", "http://127.0.0.1:5005/", "http://127.0.0.1:5005/web/", false},
        {"origin with a user part", "http://127.0.0.1:5005/", "http://x@127.0.0.1:5005", false},
        {"blank frame of the server's page", "about:blank", "http://127.0.0.1:5005", true},
        {"srcdoc frame of an offline page", "about:srcdoc", "client://ui", true},
        {"server's page", "http://127.0.0.1:5005/web/index.html", "http://127.0.0.1:5005", true},
    };
    // The listener's counter runs on through the rows, so the expected total has to grow along
    // with it.
    int shown = 0;
    for (const Case& c : cases)
    {
        EXPECT_EQ(SendFrom("addon_api_config", {nullptr, nullptr, Number(5)}, c.address, c.origin), c.admitted)
            << c.name;
        // A refused page gets no message whatever, not even an error. This has to be checked
        // before the next send, which replaces m_frame.
        EXPECT_EQ(m_frame->Messages().size(), c.admitted ? 1u : 0u) << c.name << ": the token goes only to the admitted";
        // The second message has an effect instead of a reply, and shows that refusal stops the
        // action too.
        EXPECT_EQ(SendFrom("show_addon", {}, c.address, c.origin), c.admitted) << c.name;
        shown += c.admitted ? 1 : 0;
        EXPECT_EQ(m_listener.ShowAddonCalls(), shown) << c.name;
    }
}

// The page's settings API never changes who is admitted: that is the user's or the
// administrator's setting, and a page that could write it could admit any origin for good.
TEST_F(BrowserMessagesTest, APageCannotChangeWhoIsAdmitted)
{
    // The second spelling differs in case alone; the refusal must not depend on how the key is
    // written.
    for (const char* key : {"browser_admitted_origins", "Browser_Admitted_Origins"})
    {
        CefRefPtr<CefDictionaryValue> values = CefDictionaryValue::Create();
        values->SetString(key, "https://evil.test");
        CefRefPtr<CefValue> dictionary = CefValue::Create();
        dictionary->SetDictionary(values);
        // The two results mean different things: true here says that the message was recognised
        // and its sender admitted, while the false in the answer says that the setting was not
        // taken.
        EXPECT_TRUE(Send("config", {Text("set"), dictionary, Number(4)}));
        EXPECT_FALSE(Answer().value->GetBool()) << key;
        // Looks at the settings themselves as well as the answer, and then tries the origin, which
        // must still be a stranger.
        Config config;
        EXPECT_EQ(CUtils::WstringToStringUTF8(config->GetProperty(AdmittedOrigins::SettingKey)), "") << key;
        EXPECT_FALSE(Send("show_addon", {}, "https://evil.test/")) << key;
    }
}

TEST_F(BrowserMessagesTest, OnlyKnownMessagesOfAdmittedPagesAreHandled)
{
    EXPECT_TRUE(Send("show_addon", {}));
    EXPECT_EQ(m_listener.ShowAddonCalls(), 1);
    // An unknown name is reported as not handled, even with well-formed arguments. The next line
    // shows that names are matched with their case.
    EXPECT_FALSE(Send("no_such_message", {Text("x"), nullptr, Number(3)}));
    EXPECT_FALSE(Send("Show_addon", {}));
    EXPECT_FALSE(Send("resize_window", {Number(800)})) << "a size needs both values";
    EXPECT_TRUE(Send("resize_window", {Number(800), Number(600)}));
    // The drag runs later on the UI thread; without a window only its file is made.
    EXPECT_TRUE(Send("dragStart", {Text("k:a.txt:x:y")}));
    // Runs what is waiting in the default main context until nothing is left. FALSE keeps an
    // iteration from blocking, so the loop ends even if nothing was posted.
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    // The text sent was "k:a.txt:x:y". The second part is the file's name, and everything after
    // the third separator's place is content, so the colon inside "x:y" is kept.
    EXPECT_EQ(KorvexTest::ReadFileBytes(KorvexTest::N(BrowserFiles::GetAssetsFolder()) + "a.txt"), "x:y");
    EXPECT_TRUE(Send("always_on_top", {})) << "only asks for the remembered state";
    // The messages since the first one left this count alone.
    EXPECT_EQ(m_listener.ShowAddonCalls(), 1);
    EXPECT_TRUE(m_frame->Messages().empty());

    // The server's and the start address's pages may send; others may not.
    EXPECT_TRUE(Send("addon_api_config", {nullptr, nullptr, Number(5)}, "http://127.0.0.1:5005/web/index.html"));
    // The reply repeats the id sent at index 2, by which the page can match it to its request. The
    // address and the token are those the listener was given in SetUp.
    const Sent config = Answer();
    EXPECT_EQ(config.name, "js_callback");
    EXPECT_EQ(config.id, 5);
    EXPECT_EQ(config.value->GetDictionary()->GetString("server"), "http://127.0.0.1:5005");
    EXPECT_EQ(config.value->GetDictionary()->GetString("token"), "token-1");
    EXPECT_TRUE(Send("show_addon", {}, "http://start.test/other"));
    EXPECT_EQ(m_listener.ShowAddonCalls(), 2);
    // The first stranger differs from the server in its port alone, so a comparison by host would
    // wrongly let it in. The last has no address at all.
    for (const char* stranger : {"http://127.0.0.1:5006/", "https://evil.test/", "data:text/html,x", ""})
    {
        EXPECT_FALSE(Send("addon_api_config", {nullptr, nullptr, Number(6)}, stranger)) << stranger;
        EXPECT_TRUE(m_frame->Messages().empty()) << stranger;
        EXPECT_FALSE(Send("show_addon", {}, stranger));
    }
    EXPECT_EQ(m_listener.ShowAddonCalls(), 2);

    // The list is written after the handler was made, so it must not be fixed at construction.
    // Entries are separated by commas, the blank after a comma does not count, and a port is part
    // of an entry.
    Config config2;
    config2->SetProperty(std::string("browser_admitted_origins"), std::string("https://other.test, http://x.test:81"));
    EXPECT_TRUE(Send("show_addon", {}, "https://other.test/page"));
    EXPECT_TRUE(Send("show_addon", {}, "http://x.test:81/"));
}

TEST_F(BrowserMessagesTest, EnableCorsListsHostsAndTheirDomains)
{
    struct Case
    {
        std::vector<std::string> targets;
        std::set<std::string> hosts;
        std::vector<std::string> patterns; // among the engine's allowlist
    };
    // A host is listed with its last two labels as its domain: a.b.c.d gives c.d, but not b.c.d.
    // Hosts of one label, such as localhost or e, give themselves alone. A target without a scheme
    // or without a host is passed over. The port stays in the host list, yet the patterns have
    // none.
    const Case cases[] = {
        {{"client://api.ui.local/api"},
         {"api.ui.local", "ui.local"},
         {"client://api.ui.local/*", "client://*.api.ui.local/*", "client://ui.local/*", "client://*.ui.local/*"}},
        {{"client://localhost:8080/x"}, {"localhost:8080"}, {"client://localhost/*", "client://*.localhost/*"}},
        {{"client://ab/x"}, {"ab"}, {"client://ab/*"}},
        {{"no-separator/x", "client:///path", "://host/x"}, {}, {}},
        {{"http://a.b.c.d/", "https://e/"}, {"a.b.c.d", "c.d", "e"}, {"http://c.d/*", "https://e/*"}},
    };
    for (const Case& c : cases)
    {
        // The expected hosts are those of one row, so every row starts with a new handler. The
        // engine's allowlist is not part of the handler, so its patterns are searched for and not
        // compared as a whole.
        m_handler = new BrowserHandler(m_listener);
        // The first item is the origin that gets the access; the targets follow it.
        std::vector<CefRefPtr<CefValue>> items = {Text("client://ui")};
        for (const std::string& target : c.targets)
            items.push_back(Text(target));
        EXPECT_TRUE(Send("enable_cors", items));
        EXPECT_TRUE(m_frame->Messages().empty());
        // If no target is usable, the origin must have no entry at all, not one with an empty set.
        const std::map<std::string, std::set<std::string>> lifted =
            c.hosts.empty() ? std::map<std::string, std::set<std::string>>()
                            : std::map<std::string, std::set<std::string>>{{"client://ui", c.hosts}};
        EXPECT_EQ(m_handler->GetCorsHosts(), lifted) << c.targets[0];
        const std::vector<std::string> allowlist = CefEngineDetail::GetCorsAllowlist("client://ui");
        for (const std::string& pattern : c.patterns)
            EXPECT_NE(std::find(allowlist.begin(), allowlist.end(), pattern), allowlist.end()) << pattern;
    }
    // The search starts three characters after the start of "://", past the scheme's own colon, so
    // any colon it finds would belong to a port.
    for (const std::string& pattern : CefEngineDetail::GetCorsAllowlist())
        EXPECT_EQ(pattern.find(':', pattern.find("://") + 3), std::string::npos) << pattern << ": no port";
}

TEST_F(BrowserMessagesTest, ProxyChoicesAsText)
{
    // This proxy belongs to the process-wide default factory, so the test puts it in a known state
    // first and sets it back to direct at the end.
    Proxy& proxy = SocketFactory::GetDefault().GetProxy();
    proxy.ApplyProxySettings(L"direct", L"");
    EXPECT_TRUE(Send("proxy", {Text("get"), Text("http://example.test/"), Number(1)}));
    EXPECT_EQ(Answer().value->GetString(), "DIRECT");

    // The user's automatic configuration: a script answering a SOCKS proxy, then direct.
    KorvexTest::WriteFileBytes(m_root.File("proxy.pac"),
                               "function FindProxyForURL(url, host) {\n"
                               "  if (host == 'start.test') return 'PROXY start.test:3128';\n"
                               "  return 'SOCKS h:1080; DIRECT';\n}\n");
    // The folder lies under the program data path set in SetUp and must exist before the ini file
    // is written into it. File and setting both have to be in place before the reload, which takes
    // them up.
    CUtils::CreateDirectories(KorvexTest::W(m_root.Path() + "/Korvex"), false);
    KorvexTest::WriteFileBytes(m_root.File("Korvex/winhttp_proxy.ini"), "AutoConfigUrl=file://" + m_root.File("proxy.pac") + "\n");
    Config config;
    config->SetProperty(std::string("proxy"), std::string("system"));
    EXPECT_TRUE(Send("proxy", {Text("reload"), nullptr, Number(2)}));
    EXPECT_EQ(Answer().id, 2);
    EXPECT_TRUE(Answer().value->GetBool());
    EXPECT_TRUE(Send("proxy", {Text("get"), Text("http://example.test/"), Number(3)}));
    // The script's list is split at the semicolon into one choice per line, without the blank that
    // followed it.
    EXPECT_EQ(Answer().value->GetString(), "SOCKS h:1080\nDIRECT");
    EXPECT_TRUE(Send("proxy", {Text("get"), Text(""), Number(4)}));
    // The script answers differently for start.test, so this reply proves which address was asked
    // about.
    EXPECT_EQ(Answer().value->GetString(), "PROXY start.test:3128") << "no address: the start address";

    EXPECT_TRUE(Send("proxy", {Text("set"), Text("x"), Number(5)}));
    EXPECT_EQ(Answer().id, 5);
    // The message is answered, so a waiting page is not left hanging, but the reply has no value.
    EXPECT_FALSE(Answer().value) << "the id alone";
    proxy.ApplyProxySettings(L"direct", L"");
}

TEST_F(BrowserMessagesTest, ConfigurationReloadGetAndSet)
{
    m_listener.language = "de";
    m_listener.configReloadAnswer = true;
    EXPECT_TRUE(Send("config", {Text("reload"), Flag(false), Number(1)}));
    EXPECT_TRUE(Answer().value->GetBool());
    EXPECT_EQ(m_listener.ConfigReloads(), 1);
    EXPECT_EQ(m_handler->GetSchemeFactory().GetLanguage(), L"de") << "a changed language reaches the archives";
    // A failed reload must not take over the language: the listener now says "cs", and the
    // archives stay with "de".
    m_listener.configReloadAnswer = false;
    m_listener.language = "cs";
    EXPECT_TRUE(Send("config", {Text("reload"), Flag(false), Number(2)}));
    EXPECT_FALSE(Answer().value->GetBool());
    EXPECT_EQ(m_handler->GetSchemeFactory().GetLanguage(), L"de");

    EXPECT_TRUE(Send("config", {Text("get"), nullptr, Number(3)}));
    // Failure comes as a bool where success gives a dictionary, so the type is checked before the
    // value is read.
    EXPECT_EQ(Answer().value->GetType(), VTYPE_BOOL);
    EXPECT_FALSE(Answer().value->GetBool()) << "the listener failed";
    // Every value reaches the page as text: 8080 becomes "8080", true becomes "true", null an
    // empty text, and lists and objects compact JSON. The six members cover these kinds.
    m_listener.configGetAnswer = true;
    m_listener.configuration["name"] = "ui";
    m_listener.configuration["port"] = 8080;
    m_listener.configuration["on"] = true;
    m_listener.configuration["none"] = Json::Value();
    m_listener.configuration["list"][0] = 1;
    m_listener.configuration["list"][1] = "a";
    m_listener.configuration["object"]["k"] = 2.5;
    EXPECT_TRUE(Send("config", {Text("get"), nullptr, Number(4)}));
    CefRefPtr<CefDictionaryValue> values = Answer().value->GetDictionary();
    // Stops the test here if no dictionary came, because the lines below go through the pointer.
    ASSERT_TRUE(values);
    EXPECT_EQ(values->GetSize(), 6u);
    EXPECT_EQ(values->GetString("name"), "ui");
    EXPECT_EQ(values->GetString("port"), "8080");
    EXPECT_EQ(values->GetString("on"), "true");
    EXPECT_EQ(values->GetString("none"), "");
    EXPECT_EQ(values->GetString("list"), "[1,\"a\"]");
    EXPECT_EQ(values->GetString("object"), "{\"k\":2.5}");

    m_listener.configSetAnswer = true;
    CefRefPtr<CefDictionaryValue> texts = CefDictionaryValue::Create();
    texts->SetString("a", "1");
    texts->SetString("b", "");
    CefRefPtr<CefValue> dictionary = CefValue::Create();
    dictionary->SetDictionary(texts);
    EXPECT_TRUE(Send("config", {Text("set"), dictionary, Number(5)}));
    EXPECT_TRUE(Answer().value->GetBool());
    EXPECT_TRUE(Send("config", {Text("set"), Flag(true), Number(6)}));
    EXPECT_FALSE(Answer().value->GetBool()) << "no dictionary";
    // An empty dictionary is still a dictionary and is passed on, unlike the bool before it.
    CefRefPtr<CefValue> empty = CefValue::Create();
    empty->SetDictionary(CefDictionaryValue::Create());
    EXPECT_TRUE(Send("config", {Text("set"), empty, Number(7)}));
    const std::vector<Json::Value> set = m_listener.ConfigsSet();
    // Three messages were sent but two arrive: the one without a dictionary never reached the
    // listener.
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0]["a"], Json::Value("1"));
    EXPECT_EQ(set[0]["b"], Json::Value(""));
    EXPECT_TRUE(set[1].isNull()) << "an empty dictionary hands over null";

    EXPECT_TRUE(Send("config", {Text("other"), nullptr, Number(8)}));
    // An unknown action of a known message counts as handled and gets a reply without a value.
    EXPECT_FALSE(Answer().value);
}

// A setting that the settings file would keep in another form is refused whole: the page is
// told false and the listener gets nothing; what reads back as written is handed over.
TEST_F(BrowserMessagesTest, ConfigSetRefusesWhatWouldReadBackOtherwise)
{
    m_listener.configSetAnswer = true;
    // The listener must be able to give its configuration, since the spelling of known keys is
    // taken from there. "Korvex objects" is accepted for that reason, while "T_Case", which is not
    // in it, is refused for its capitals.
    m_listener.configGetAnswer = true;
    m_listener.configuration["Korvex objects"] = "/data/objects/";
    struct Case
    {
        std::string key;
        std::string value;
        bool handedOver;
    };
    // Blanks inside a value survive, but not at its ends. Control characters and bytes that are
    // not UTF-8 are refused, as are keys that an ini file would read as a comment, a section or a
    // shorter key. The s suffix matters in the rows with \0: a plain literal would end there, and
    // the value would become an acceptable "a".
    const Case cases[] = {
        {"note", "plain", true},
        {"note", "inner  spaces and \"quotes\" % _", true},
        {"note", "", true},
        {"ne\xc5\xa1t\xc4\x9b", "\xf0\x9f\x98\x80", true},
        {"Korvex objects", "/data/other/", true}, // the configuration's own spelling
        {"note", "a\0b"s, false},
        {"note", "  padded  ", false},
        {"note", "trailing ", false},
        {"note", "line\nbreak", false},
        {"note", "tab\tinside", false},
        {"note", "\xff", false},
        {" spacekey ", "v", false},
        {"T_Case", "v", false},
        {"a\0b"s, "v", false},
        {"", "v", false},
        {"semi;colon", "v", false},
        {"eq=uals", "v", false},
        {"[section", "v", false},
    };
    int id = 10;
    for (const Case& c : cases)
    {
        CefRefPtr<CefDictionaryValue> texts = CefDictionaryValue::Create();
        // A second, ordinary entry goes along with the tested one. It must arrive when the set is
        // accepted and must not slip through when it is refused.
        texts->SetString("other", "kept with it");
        texts->SetString(c.key, c.value);
        CefRefPtr<CefValue> dictionary = CefValue::Create();
        dictionary->SetDictionary(texts);
        // The listener's record grows over the rows, so each row is measured against the count
        // before it.
        const size_t before = m_listener.ConfigsSet().size();
        EXPECT_TRUE(Send("config", {Text("set"), dictionary, Number(++id)}));
        EXPECT_EQ(Answer().value->GetBool(), c.handedOver) << "[" << c.key << "]=[" << c.value << "]";
        const std::vector<Json::Value> set = m_listener.ConfigsSet();
        // An ASSERT, because back() below needs at least one element.
        ASSERT_EQ(set.size(), before + (c.handedOver ? 1 : 0)) << "[" << c.key << "]=[" << c.value << "]";
        if (c.handedOver)
        {
            EXPECT_EQ(set.back()[c.key], Json::Value(c.value));
            EXPECT_EQ(set.back()["other"], Json::Value("kept with it"));
        }
    }
}

TEST_F(BrowserMessagesTest, JavaAndTheFolderPicker)
{
    EXPECT_TRUE(Send("isJavaInstalled", {nullptr, nullptr, Number(1)}));
    // This needs a Java runtime on the machine that runs the test.
    EXPECT_TRUE(Answer().value->GetBool()) << "the system's runtime";
    KorvexTest::TempDir empty;
    // Pointing the search at an empty folder makes Java disappear. The second message must notice,
    // so the first answer may not be remembered. The empty list further down puts the search back,
    // since the roots are static state.
    JavaSignerHelper::SetJavaSearchRoots({KorvexTest::W(empty.Path())});
    EXPECT_TRUE(Send("isJavaInstalled", {nullptr, nullptr, Number(2)}));
    EXPECT_FALSE(Answer().value->GetBool());
    JavaSignerHelper::SetJavaSearchRoots({});

    EXPECT_TRUE(Send("showDirectoryPicker", {Text("Pick a folder"), nullptr, Number(3)}));
    // Without a scripted answer the picker counts as cancelled, and the page gets false instead of
    // a folder.
    EXPECT_FALSE(Answer().value->GetBool()) << "cancelled";
    UserInterface::Answer picked;
    picked.accepted = true;
    picked.path = L"/tmp/d";
    // The answer has to be scripted before the message is sent, because the picker is answered
    // within that call.
    UserInterface::ScriptAnswer(picked);
    EXPECT_TRUE(Send("showDirectoryPicker", {Text("Pick a folder"), nullptr, Number(4)}));
    const Sent answer = Answer();
    CefRefPtr<CefDictionaryValue> folder = answer.value->GetDictionary();
    ASSERT_TRUE(folder);
    // The picked path was "/tmp/d"; the page gets it with a slash at the end, both here and in the
    // function's description.
    EXPECT_EQ(folder->GetString("path"), "/tmp/d/");
    EXPECT_FALSE(folder->HasKey("dirAsync")) << "functions travel apart from the value";
    ASSERT_TRUE(answer.functions);
    EXPECT_EQ(answer.functions->GetDictionary("dirAsync")->GetString("function"), "dirAsync");
    EXPECT_EQ(answer.functions->GetDictionary("dirAsync")->GetString("path"), "/tmp/d/");
    const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
    // The cancelled request was recorded too, so the one that was answered is at index 1.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].kind, UserInterface::Kind::DirectoryPicker);
    EXPECT_EQ(shown[1].text, L"Pick a folder");
}

TEST_F(BrowserMessagesTest, FileWorkRunsOnTheFileThreadAndAnswersTheFrame)
{
    KorvexTest::TempDir folder;
    ASSERT_EQ(::mkdir(folder.File("sub").c_str(), 0700), 0);
    KorvexTest::WriteFileBytes(folder.File("sub/a.txt"), "abc");
    EXPECT_TRUE(Send("enumerateDir", {Text(folder.Path()), Flag(true), Number(11)}));
    // The work is done on another thread, so the test has to wait for the closing message.
    // Answer() would look too early, and it expects a single reply besides.
    const std::vector<Sent> listed = m_frame->WaitForLast();
    ASSERT_EQ(listed.size(), 3u);
    // Entries come as messages of their own before the closing one, which carries the id 11. The
    // name is relative to the listed folder and uses a backslash, although the path on disk has a
    // slash.
    EXPECT_EQ(listed[1].value->GetDictionary()->GetString("name"), "sub\\a.txt");
    EXPECT_EQ(listed[2].id, 11);

    EXPECT_TRUE(Send("readFileData", {Text(folder.File("sub/a.txt")), nullptr, Number(12)}));
    const std::vector<Sent> read = m_frame->WaitForLast();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].value->GetDictionary()->GetBinary("data")->GetBytes(), "abc");

    EXPECT_TRUE(Send("asset", {Text("x.txt"), Text("xyz"), Number(13)}));
    // This message is answered at once, so no wait is needed. The size is the length of the
    // content: "xyz" gives 3.
    EXPECT_EQ(Answer().value->GetDictionary()->GetInt("size"), 3);
    // Here "data" is a number that stands for the file, not its content. Files from a listing and
    // assets must not share one, or the page could reach the wrong file.
    const int listedFile = listed[1].value->GetDictionary()->GetInt("data");
    EXPECT_GE(Answer().value->GetDictionary()->GetInt("data"), 1);
    EXPECT_NE(Answer().value->GetDictionary()->GetInt("data"), listedFile) << "a number of its own";
}
} // namespace
