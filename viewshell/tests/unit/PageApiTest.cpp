// The page's API object and the answers to its callbacks, run in a script context of the
// engine without a page: the messages as the frame sends them, the errors the page sees,
// and the values the callbacks receive.
#include "AdmittedOrigins.h"
#include "BrowserApp.h"
#include "JsCallbacks.h"
#include "RecordingFrame.h"
#include "RenderState.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <sstream>

namespace
{
using BrowserTest::RecordingFrame;

// A value as compact text: null, true, 5, d:0.5, "text", bin:3, [..], {"key":..}.
std::string Dump(CefRefPtr<CefValue> value);

// Calls Dump for each item, and Dump calls back for nested lists, hence the declaration above.
// Unset items print as null, so a gap shows: [null,null,-1].
std::string DumpList(CefRefPtr<CefListValue> list)
{
    std::string text = "[";
    for (size_t i = 0; i < list->GetSize(); ++i)
        text += (i != 0 ? "," : "") + Dump(list->GetValue(i));
    return text + "]";
}

std::string Dump(CefRefPtr<CefValue> value)
{
    switch (value->GetType())
    {
    case VTYPE_BOOL: return value->GetBool() ? "true" : "false";
    case VTYPE_INT: return std::to_string(value->GetInt());
    case VTYPE_DOUBLE:
    {
        // A stream writes 0.5 as "0.5" where std::to_string would give "0.500000". The prefix
        // keeps a double of 5 apart from the integer 5.
        std::ostringstream text;
        text << "d:" << value->GetDouble();
        return text.str();
    }
    // Quotes inside the text aren't escaped; the output is for comparing with an expected text and
    // not for parsing.
    case VTYPE_STRING: return "\"" + value->GetString() + "\"";
    // Shows the size alone, so two blobs of equal length look the same here.
    case VTYPE_BINARY: return "bin:" + std::to_string(value->GetBinary()->GetSize());
    case VTYPE_LIST: return DumpList(value->GetList());
    case VTYPE_DICTIONARY:
    {
        CefRefPtr<CefDictionaryValue> dictionary = value->GetDictionary();
        CefDictionaryValue::KeyList keys;
        // The entries print in the order GetKeys hands them out, and an expected text with two
        // keys depends on it.
        dictionary->GetKeys(keys);
        std::string text = "{";
        for (size_t i = 0; i < keys.size(); ++i)
            text += (i != 0 ? "," : "") + ("\"" + keys[i] + "\":") + Dump(dictionary->GetValue(keys[i]));
        return text + "}";
    }
    // Takes in unset items and whatever kind isn't listed above.
    default: return "null";
    }
}

class PageApiTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Has to come before Install, because OnContextCreated decides from the admitted origins
        // whether the page gets the object.
        RenderState::Update(R"({"admittedOrigins":["http://127.0.0.1:8080"]})");
        m_context = Install(m_frame);
    }
    void TearDown() override { g_object_unref(m_engine); }

    CefRefPtr<CefV8Context> Install(CefRefPtr<RecordingFrame> frame)
    {
        // The frame is tied to the context here, and messages sent by scripts of this context are
        // recorded in it.
        CefRefPtr<CefV8Context> context = CefV8Context::Create(m_engine, nullptr, frame);
        BrowserApp::OnContextCreated(nullptr, frame, context);
        return context;
    }

    // The script's result as text, or "throws: " and the error's message.
    std::string Run(const std::string& script)
    {
        CefRefPtr<CefV8Value> result;
        CefRefPtr<CefV8Exception> exception;
        // A script that throws makes Eval return false and fill in the exception, which becomes
        // text so that a test can compare results and errors alike.
        if (!m_context->Eval(script, result, exception))
            return "throws: " + exception->GetMessage();
        // Also covers a missing result. A script that returns the text "undefined" would look the
        // same.
        if (!result || result->IsUndefined())
            return "undefined";
        // The text belongs to the caller and may be null, so it is copied and then released with
        // g_free.
        char* text = jsc_value_to_string(result->GetJSCValue());
        std::string value = text != nullptr ? text : "";
        g_free(text);
        return value;
    }

    size_t SentCount() const { return m_frame->sent.size(); }
    CefRefPtr<CefProcessMessage> LastSent() const
    {
        // Null as long as nothing was sent; a test that dereferences it must have seen a message
        // first.
        return m_frame->sent.empty() ? nullptr : m_frame->sent.back().message;
    }
    // Messages that take a callback carry its id as item 2. Without any message the result is -2,
    // which can't be mistaken for the -1 that stands for "no callback given".
    int LastId() const { return LastSent() ? LastSent()->GetArgumentList()->GetInt(2) : -2; }

    // An answer from the browser process with the value at item 1.
    bool Answer(const std::string& name, int id, const std::function<void(CefListValue&)>& value)
    {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        // An answer's layout: the callback's id is item 0, the value item 1, and functions to add
        // to the value item 2.
        message->GetArgumentList()->SetInt(0, id);
        // An empty function leaves the message with its id alone.
        if (value)
            value(*message->GetArgumentList());
        // The result tells whether the message's name was known, not whether a callback ran.
        return BrowserApp::OnProcessMessageReceived(nullptr, m_frame, PID_BROWSER, message);
    }

    // Calls korvex.listCertificates with a callback that keeps what it receives in the
    // global "got" (a list of received values); the callback's id.
    int RegisterCollector()
    {
        // A top-level var becomes a global, so later scripts of the same context can read "got".
        // Each call starts a new list.
        Run("var got = []; korvex.listCertificates(function(v) { got.push(v); });");
        return LastId();
    }

    JSCContext* m_engine = jsc_context_new();
    CefRefPtr<RecordingFrame> m_frame = new RecordingFrame("client://ui/index.html");
    CefRefPtr<CefV8Context> m_context;
};

// ---- The object --------------------------------------------------------------------------

TEST_F(PageApiTest, ObjectHoldsTheFunctionsAndCannotBeReplaced)
{
    EXPECT_EQ(Run("typeof korvex"), "object");
    // The bare engine has no window, so the script makes one from the global object. The
    // assignment is ignored without an error, as non-strict code does with a read-only property.
    EXPECT_EQ(Run("window = this; window.korvex = 1; typeof window.korvex"), "object");
    EXPECT_EQ(Run("delete this.korvex; typeof korvex"), "object");
    EXPECT_EQ(Run("korvex.isCef = false; korvex.isCef"), "true");
    // The assignment ignored one line above raises an error in strict code, which shows that the
    // property is read-only and not merely restored.
    EXPECT_EQ(Run("'use strict'; try { korvex.isCef = 0; 'assigned' } catch (e) { e.name }"), "TypeError");
    EXPECT_EQ(Run("korvex.resizeWindow.name"), "resizeWindow");
    // The functions, unlike isCef, may be replaced by the page. Overwriting an existing property
    // doesn't move it, so the list of keys below still has its order.
    EXPECT_EQ(Run("korvex.resizeWindow = 5; korvex.resizeWindow"), "5");
    // Object.keys gives the names in the order they were defined, so adding, removing or moving a
    // member of the object changes this text.
    EXPECT_EQ(Run("Object.keys(korvex).join()"),
              "disableCors,showAddon,closeWindow,resizeWindow,credentials,storage,always_on_top,proxy,config,"
              "addon_api_config,"
              "showDirectoryPicker,listCertificates,signFiles,analyzeFileForSignature,isJavaInstalled,isCef,"
              "onDragStart,asset");
    // Looking at the object and assigning to it sends nothing.
    EXPECT_EQ(SentCount(), 0u);
}

struct AdmissionCase
{
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    const char* url;
    // What "typeof korvex" gives: "object" where the page gets the API, "undefined" where the name
    // doesn't exist.
    const char* type;
    // The document's security origin; null: the address's.
    const char* origin = nullptr;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of the struct.
// Without it a failure would print the raw bytes of the case.
void PrintTo(const AdmissionCase& c, std::ostream* out)
{
    *out << c.name;
}

class PageAdmissionTest : public PageApiTest, public testing::WithParamInterface<AdmissionCase>
{
};

TEST_P(PageAdmissionTest, ObjectOnlyInAdmittedOrigins)
{
    // A context of its own, because the fixture's is already installed for an admitted address.
    JSCContext* engine = jsc_context_new();
    CefRefPtr<RecordingFrame> frame(new RecordingFrame(GetParam().url));
    // Null and "" mean different things: null leaves the origin the frame has from its address, ""
    // overrides it with an unknown one, which is not admitted.
    if (GetParam().origin != nullptr)
        frame->origin = GetParam().origin;
    CefRefPtr<CefV8Context> context = CefV8Context::Create(engine, nullptr, frame);
    BrowserApp::OnContextCreated(nullptr, frame, context);
    CefRefPtr<CefV8Value> type;
    CefRefPtr<CefV8Exception> exception;
    ASSERT_TRUE(context->Eval("typeof korvex", type, exception));
    EXPECT_EQ(type->GetStringValue(), GetParam().type);
    g_object_unref(engine);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, PageAdmissionTest,
    testing::Values(AdmissionCase{"OfflineArchive", "client://ui/index.html", "object"},
                    AdmissionCase{"OtherOfflineArchive", "CLIENT://setting/offline?error=x", "object"},
                    AdmissionCase{"AdmittedServer", "http://127.0.0.1:8080/page/x", "object"},
                    AdmissionCase{"AdmittedServerUpperCase", "HTTP://127.0.0.1:8080", "object"},
                    AdmissionCase{"OtherPort", "http://127.0.0.1:8081/page/x", "undefined"},
                    AdmissionCase{"OtherScheme", "https://127.0.0.1:8080/", "undefined"},
                    AdmissionCase{"OtherHost", "http://example.com/", "undefined"},
                    AdmissionCase{"BlankFrame", "about:blank", "undefined"},
                    AdmissionCase{"DataAddress", "data:text/html,x", "undefined"},
                    // Judged by the document's origin, whatever the frame's address.
                    AdmissionCase{"SandboxedOfflineFrame", "client://ui/viewer.html", "undefined", "null"},
                    AdmissionCase{"SandboxedServerFrame", "http://127.0.0.1:8080/page/x", "undefined", "null"},
                    AdmissionCase{"OriginNotKnown", "http://127.0.0.1:8080/page/x", "undefined", ""},
                    AdmissionCase{"ForeignDocumentAtAdmittedAddress", "http://127.0.0.1:8080/x", "undefined",
                                  "https://evil.test"},
                    AdmissionCase{"BlankFrameOfAdmittedPage", "about:blank", "object", "http://127.0.0.1:8080"},
                    AdmissionCase{"SrcdocFrameOfOfflinePage", "about:srcdoc", "object", "client://ui"}),
    [](const testing::TestParamInfo<AdmissionCase>& info) { return std::string(info.param.name); });

TEST(AdmittedOriginsTest, OriginsOfAddresses)
{
    // A port that is the scheme's default is dropped, 80 for http and 443 for https, so both
    // spellings of an address give one origin; another port stays.
    EXPECT_EQ(AdmittedOrigins::OriginOf("http://127.0.0.1:80/x?y"), "http://127.0.0.1");
    EXPECT_EQ(AdmittedOrigins::OriginOf("HTTPS://Example.COM:443/"), "https://example.com");
    EXPECT_EQ(AdmittedOrigins::OriginOf("https://example.com:8443"), "https://example.com:8443");
    EXPECT_EQ(AdmittedOrigins::OriginOf("http://[::1]:9000/"), "http://[::1]:9000");
    // The user part isn't in the origin, and the letters of an IPv6 address become lower case like
    // those of a host name.
    EXPECT_EQ(AdmittedOrigins::OriginOf("http://user@[::FFFF:127.0.0.1]:81/"), "http://[::ffff:127.0.0.1]:81");
    // A colon only an encoding brings, or a bracketed host that is no IPv6 address, gives no origin.
    EXPECT_EQ(AdmittedOrigins::OriginOf("http://a%3a/"), "");
    EXPECT_EQ(AdmittedOrigins::OriginOf("http://%3a%3a1/"), "");
    EXPECT_EQ(AdmittedOrigins::OriginOf("http://[a:]/"), "");
    // An address with a zone gives no origin either.
    EXPECT_EQ(AdmittedOrigins::OriginOf("http://[fe80::1%25eth0]/"), "");
    EXPECT_EQ(AdmittedOrigins::OriginOf("client://ui:8080/app/index.html"), "client://ui:8080");
    // Where no origin can be formed the result is empty, not "null".
    EXPECT_EQ(AdmittedOrigins::OriginOf("about:blank"), "");
    EXPECT_EQ(AdmittedOrigins::OriginOf("no address"), "");
    EXPECT_EQ(AdmittedOrigins::Collect("http://127.0.0.1:5000/", "http://127.0.0.1:5000/ui/index.html",
                                       " https://a.example , ,nonsense,https://b.example:8443/x"),
              std::vector<std::string>({"http://127.0.0.1:5000", "https://a.example", "https://b.example:8443"}));
    EXPECT_EQ(AdmittedOrigins::Collect("", "", ""), std::vector<std::string>());
}

// ---- Argument errors ---------------------------------------------------------------------

struct ErrorCase
{
    const char* name;
    // Runs after "var cb = function() {};", so a case can pass cb where a callback is wanted.
    const char* script;
    // The exact text of the error as the page sees it, without the "throws: " that Run adds.
    const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

class PageApiErrorTest : public PageApiTest, public testing::WithParamInterface<ErrorCase>
{
};

// Holds two things together: the page is told what was wrong, and the browser process hears
// nothing of the failed call.
TEST_P(PageApiErrorTest, ThrowsAndSendsNothing)
{
    EXPECT_EQ(Run(std::string("var cb = function() {}; ") + GetParam().script),
              std::string("throws: ") + GetParam().message);
    EXPECT_EQ(SentCount(), 0u);
}

// The doubled backslashes leave the escape to the script engine, which builds the lone surrogate
// itself. One bad entry in a list refuses the whole call, as CorsTargetNumber shows with its good
// neighbours. An undefined that is written out counts as an argument: korvex.asset(cb) sends a
// message, while korvex.asset(cb, undefined) throws.
INSTANTIATE_TEST_SUITE_P(
    Functions, PageApiErrorTest,
    testing::Values(
        ErrorCase{"ResizeOneValue", "korvex.resizeWindow(800)", "Invalid argument count, require width and height values"},
        ErrorCase{"CorsOneArgument", "korvex.disableCors('s')",
                  "Invalid argument count, require first source url and second a list of target urls"},
        ErrorCase{"CorsThreeArguments", "korvex.disableCors('s', 't', 'u')",
                  "Invalid argument count, require first source url and second a list of target urls"},
        ErrorCase{"ProxySet", "korvex.proxy('set')", "Invalid proxy action: set"},
        ErrorCase{"ProxyActionNoText", "korvex.proxy(5)", "The action must be a string"},
        ErrorCase{"ProxyCallbackNoFunction", "korvex.proxy('get', 1)", "Callback parameter must be an function"},
        ErrorCase{"ConfigNumberCallback", "korvex.config('get', 5)", "Callback parameter must be an function"},
        ErrorCase{"ConfigUnknownAction", "korvex.config('drop', cb)", "Invalid config action: drop"},
        ErrorCase{"ApiConfigNoFunction", "korvex.addon_api_config('x')", "Callback parameter must be an function"},
        ErrorCase{"AssetNoCallback", "korvex.asset()", "First argument must be a callback function"},
        ErrorCase{"AssetUndefinedName", "korvex.asset(cb, undefined)",
                  "Second argument must be either undefined or string"},
        ErrorCase{"AssetSlash", "korvex.asset(cb, 'a/b')", "Asset name contains illegal character \\ or /"},
        ErrorCase{"AssetBackslash", "korvex.asset(cb, 'a\\\\b')", "Asset name contains illegal character \\ or /"},
        ErrorCase{"AssetContentNoText", "korvex.asset(cb, 'a', 5)", "third argument must be either undefined or string"},
        ErrorCase{"CertificatesNoCallback", "korvex.listCertificates()", "First argument must be a callback function"},
        ErrorCase{"PickerNoFunction", "korvex.showDirectoryPicker('x')", "First argument must be a callback function"},
        ErrorCase{"SignNoCallback", "korvex.signFiles()", "First argument must be a callback function"},
        ErrorCase{"JavaNoFunction", "korvex.isJavaInstalled(1)", "First argument must be a callback function"},
        ErrorCase{"DragNoText", "korvex.onDragStart(5)", "First argument must be a URL"},
        ErrorCase{"AnalyzeNoCallback", "korvex.analyzeFileForSignature('x')", "First argument must be a callback function"},
        ErrorCase{"AnalyzeArray", "korvex.analyzeFileForSignature(cb, [])", "Second argument must be an array"},
        // What the page hands over is taken as given or refused: never "" for a value that is
        // no string, never a text cut at a lone surrogate (a split emoji).
        ErrorCase{"ResizeTexts", "korvex.resizeWindow('900', '700')", "Width and height must be numbers from 0 to 32767"},
        ErrorCase{"ResizeNegative", "korvex.resizeWindow(-1, 700)", "Width and height must be numbers from 0 to 32767"},
        ErrorCase{"ResizeNaN", "korvex.resizeWindow(NaN, 700)", "Width and height must be numbers from 0 to 32767"},
        ErrorCase{"ConfigSetNumber", "korvex.config('set', cb, {a: '1', b: 2})", "The setting \"b\" must be a string"},
        ErrorCase{"ConfigSetNull", "korvex.config('set', cb, {a: null})", "The setting \"a\" must be a string"},
        ErrorCase{"ConfigSetSurrogate", "korvex.config('set', cb, {a: 'x\\uD800y'})",
                  "The setting \"a\" holds half of a character (an unpaired surrogate)"},
        ErrorCase{"ConfigActionSurrogate", "korvex.config('g\\uDC00et', cb)",
                  "The action holds half of a character (an unpaired surrogate)"},
        ErrorCase{"CorsTargetNumber", "korvex.disableCors('client://ui/x', ['a://b/c', 5, 'd'])",
                  "A target address must be a string"},
        ErrorCase{"CorsTargetSurrogate", "korvex.disableCors('client://ui/x', 'https://a\\uD83D.test')",
                  "A target address holds half of a character (an unpaired surrogate)"},
        ErrorCase{"CorsSourceObject", "korvex.disableCors({}, 'https://a.test')", "The source address must be a string"},
        ErrorCase{"ProxyAddressNumber", "korvex.proxy('get', cb, 5)", "The address must be a string"},
        ErrorCase{"PickerTitleNumber", "korvex.showDirectoryPicker(cb, 5)", "The title must be a string"},
        ErrorCase{"PickerTitleSurrogate", "korvex.showDirectoryPicker(cb, '\\uD800')",
                  "The title holds half of a character (an unpaired surrogate)"},
        ErrorCase{"DragSurrogate", "korvex.onDragStart('k:a\\uD800.txt:x')",
                  "The URL holds half of a character (an unpaired surrogate)"},
        ErrorCase{"AssetNameSurrogate", "korvex.asset(cb, 'twin\\uD800A.txt')",
                  "The asset name holds half of a character (an unpaired surrogate)"},
        ErrorCase{"AssetContentSurrogate", "korvex.asset(cb, 'a', 'ab\\uD800cd')",
                  "The content holds half of a character (an unpaired surrogate)"},
        ErrorCase{"AnalyzeSurrogate", "korvex.analyzeFileForSignature(cb, 'a\\uDFFF.pdf')",
                  "The file holds half of a character (an unpaired surrogate)"},
        ErrorCase{"StorageNumberName", "korvex.storage(1001, 'A')", "The name must be a string"},
        ErrorCase{"StorageNullName", "korvex.storage(null)", "The name must be a string"},
        ErrorCase{"StorageUndefinedName", "korvex.storage(undefined, 'A')", "The name must be a string"},
        ErrorCase{"StorageObjectName", "korvex.storage({}, 'A')", "The name must be a string"},
        ErrorCase{"StorageSurrogateName", "korvex.storage('n\\uD800', 'A')",
                  "The name holds half of a character (an unpaired surrogate)"},
        ErrorCase{"CredentialsNumberTarget", "korvex.credentials(5)", "The target must be a string"},
        ErrorCase{"CredentialsNullUser", "korvex.credentials('t', null, 'p')", "The user name must be a string"},
        ErrorCase{"CredentialsNumberPassword", "korvex.credentials('t', 'u', 1234)", "The password must be a string"},
        ErrorCase{"CredentialsUndefinedPassword", "korvex.credentials('t', 'u', undefined)",
                  "The password must be a string"},
        ErrorCase{"CredentialsSurrogatePassword", "korvex.credentials('t', 'u', 'p\\uDBFF')",
                  "The password holds half of a character (an unpaired surrogate)"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The callback is stored before the asset's name is checked, so a refused name leaves one more
// entry behind although nothing was sent.
TEST_F(PageApiTest, FailedAssetChecksKeepTheCallbackStored)
{
    // Other tests may have left callbacks in the store, so only the difference counts.
    const size_t before = JsCallbacks::Count();
    EXPECT_EQ(Run("korvex.asset(function() {}, 'a/b')"), "throws: Asset name contains illegal character \\ or /");
    EXPECT_EQ(JsCallbacks::Count(), before + 1);
    EXPECT_EQ(SentCount(), 0u);
}

// ---- Messages ----------------------------------------------------------------------------

struct MessageCase
{
    const char* name;
    const char* script;
    // The call's return value as Run writes it. Functions that take a callback give "undefined",
    // the plain commands "true".
    const char* result;
    const char* message;
    const char* items; // "#" stands for a registered callback id
};

void PrintTo(const MessageCase& c, std::ostream* out)
{
    *out << c.name;
}

class PageApiMessageTest : public PageApiTest, public testing::WithParamInterface<MessageCase>
{
};

// Runs one call and compares its return value, the message's name and target, and its items. The
// id differs from run to run, so it is replaced by "#" once it is known to be registered.
TEST_P(PageApiMessageTest, SendsTheItemsFromTheCallingFrame)
{
    const std::string result = Run(std::string("var cb = function() {}; ") + GetParam().script);
    EXPECT_EQ(result, GetParam().result);
    // Has to stop the test on failure, as the lines below take the first message without asking.
    ASSERT_EQ(SentCount(), 1u) << result;
    EXPECT_EQ(m_frame->sent[0].target, PID_BROWSER);
    EXPECT_EQ(LastSent()->GetName(), GetParam().message);
    std::string items = DumpList(LastSent()->GetArgumentList());
    const int id = LastSent()->GetArgumentList()->GetInt(2);
    // Only lists of exactly three items can end in an id. A -1 there means that no callback was
    // given and stays in the text, so a case can expect it.
    if (LastSent()->GetArgumentList()->GetSize() == 3 && id >= 0)
    {
        JsCallbackEntry entry;
        EXPECT_TRUE(JsCallbacks::Find(id, entry));
        items = items.substr(0, items.rfind(',') + 1) + "#]";
    }
    EXPECT_EQ(items, GetParam().items);
}

// The id keeps its place as item 2 whatever else is missing, so unused items before it show as
// null. The cases also fix how values are converted: 800.7 is cut to 800, a number as config value
// turns into false, the source of disableCors is reduced to its origin, and an empty target stays
// in the list. listCertificates takes any value as its callback, and 'x' gets an id like a
// function.
INSTANTIATE_TEST_SUITE_P(
    Functions, PageApiMessageTest,
    testing::Values(
        MessageCase{"ProxyDefaults", "korvex.proxy()", "undefined", "proxy", R"(["get","",-1])"},
        MessageCase{"ProxyReload", "korvex.proxy('reload', cb, 'http://a/')", "undefined", "proxy",
                    R"(["reload","http://a/",#])"},
        MessageCase{"ConfigSetObject", "korvex.config('set', cb, {a: '1', b: ''})", "undefined", "config",
                    R"(["set",{"a":"1","b":""},#])"},
        MessageCase{"ConfigReloadFlag", "korvex.config('reload', cb, true)", "undefined", "config",
                    R"(["reload",true,#])"},
        MessageCase{"ConfigGetNothing", "korvex.config()", "undefined", "config", R"(["get",false,-1])"},
        MessageCase{"ConfigNumberValue", "korvex.config('set', cb, 5)", "undefined", "config",
                    R"(["set",false,#])"},
        MessageCase{"CorsOriginOfTheSource", "korvex.disableCors('client://ui/x', 'client://api/y')", "true",
                    "enable_cors", R"(["client://ui","client://api/y"])"},
        MessageCase{"CorsTargetList", "korvex.disableCors('client://ui:8080/app/i.html', ['a://b/c', '', 'd'])", "true",
                    "enable_cors", R"(["client://ui:8080","a://b/c","","d"])"},
        MessageCase{"CorsSourceWithoutScheme", "korvex.disableCors('host/x/y', 't')", "true", "enable_cors",
                    R"(["host","t"])"},
        MessageCase{"Resize", "korvex.resizeWindow(800, 600)", "true", "resize_window", "[800,600]"},
        MessageCase{"ResizeFractions", "korvex.resizeWindow(800.7, 600.5)", "true", "resize_window", "[800,600]"},
        // Paired surrogates (an emoji) and other characters arrive whole.
        MessageCase{"AssetWholeCharacters", "korvex.asset(cb, 'b\u00e4r\\uD83D\\uDE00.txt', '\u00ff')", "undefined",
                    "asset", "[\"b\u00e4r\U0001F600.txt\",\"\u00ff\",#]"},
        MessageCase{"ShowAddon", "korvex.showAddon(1, 2)", "true", "show_addon", "[]"},
        MessageCase{"CloseWindow", "korvex.closeWindow()", "true", "close_window", "[]"},
        MessageCase{"ApiConfig", "korvex.addon_api_config(cb)", "undefined", "addon_api_config", "[null,null,#]"},
        MessageCase{"ApiConfigWithoutCallback", "korvex.addon_api_config()", "undefined", "addon_api_config",
                    "[null,null,-1]"},
        MessageCase{"PickerWithPrompt", "korvex.showDirectoryPicker(cb, 'Pick')", "undefined", "showDirectoryPicker",
                    R"(["Pick",null,#])"},
        MessageCase{"PickerWithoutPrompt", "korvex.showDirectoryPicker(cb)", "undefined", "showDirectoryPicker",
                    "[null,null,#]"},
        MessageCase{"CertificatesAnyCallback", "korvex.listCertificates('x')", "undefined", "listCertificates",
                    "[null,null,#]"},
        MessageCase{"Drag", "korvex.onDragStart('filedata://x/1')", "undefined", "dragStart", R"(["filedata://x/1"])"},
        MessageCase{"Sign", "korvex.signFiles(cb)", "undefined", "signFiles", "[null,null,#]"},
        MessageCase{"Java", "korvex.isJavaInstalled(cb)", "undefined", "isJavaInstalled", "[null,null,#]"},
        MessageCase{"AssetFolder", "korvex.asset(cb)", "undefined", "asset", "[null,null,#]"},
        MessageCase{"AssetWithContent", "korvex.asset(cb, 'n.txt', 'c/d')", "undefined", "asset",
                    R"(["n.txt","c/d",#])"},
        MessageCase{"AnalyzeOneText", "korvex.analyzeFileForSignature(cb, 'a')", "undefined",
                    "analyzeFileForSignature", R"(["a",null,#])"},
        MessageCase{"AnalyzeTwoTexts", "korvex.analyzeFileForSignature(cb, 'a', 'b')", "undefined",
                    "analyzeFileForSignature", R"(["a","b",#])"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// With an argument the call returns true for having set something, not the new state:
// always_on_top(0) sets false and still gives true. Without one it returns the state remembered in
// the page, without waiting for the browser process. Both forms send a message, which makes five.
TEST_F(PageApiTest, AlwaysOnTopRemembersWhatThePageSet)
{
    EXPECT_EQ(Run("korvex.always_on_top()"), "false");
    // An empty list is what tells asking from setting in the message.
    EXPECT_EQ(DumpList(LastSent()->GetArgumentList()), "[]");
    EXPECT_EQ(Run("korvex.always_on_top(true)"), "true");
    EXPECT_EQ(DumpList(LastSent()->GetArgumentList()), "[true]");
    EXPECT_EQ(Run("korvex.always_on_top()"), "true");
    EXPECT_EQ(Run("korvex.always_on_top(0)"), "true");
    EXPECT_EQ(DumpList(LastSent()->GetArgumentList()), "[false]");
    EXPECT_EQ(Run("korvex.always_on_top()"), "false");
    EXPECT_EQ(SentCount(), 5u);
}

// Ids go up by one with each registration, so a late answer to an old id can't reach a newer
// callback.
TEST_F(PageApiTest, IdsAreFreshForEveryRegistration)
{
    Run("korvex.signFiles(function() {})");
    const int first = LastId();
    Run("korvex.signFiles(function() {})");
    EXPECT_EQ(LastId(), first + 1);
}

// ---- Answers -----------------------------------------------------------------------------

TEST_F(PageApiTest, IterationsCallAgainUntilTheLastAnswer)
{
    const int id = RegisterCollector();
    // Makes a filler that puts a text at item 1. It captures the pointer by value, which is enough
    // because the literals outlive the call.
    auto text = [](const char* value) { return [value](CefListValue& items) { items.SetString(1, value); }; };
    EXPECT_TRUE(Answer("js_callback_iteration", id, text("a")));
    EXPECT_TRUE(Answer("js_callback_iteration", id, text("b")));
    EXPECT_TRUE(Answer("js_callback", id, text("c")));
    EXPECT_EQ(Run("got.join()"), "a,b,c");
    JsCallbackEntry entry;
    // "js_callback" is the last answer and removes the entry, while the two iterations before it
    // left it in place.
    EXPECT_FALSE(JsCallbacks::Find(id, entry));
    // An answer for an id that is gone still counts as handled, but nothing is called. A message
    // of another name isn't taken at all and gives false.
    EXPECT_TRUE(Answer("js_callback", id, text("d")));
    EXPECT_FALSE(Answer("js_answer", id, text("e")));
    EXPECT_EQ(Run("got.join()"), "a,b,c");
}

// The text was accepted when it was registered; only the answer finds that it can't be called. The
// entry is removed all the same, so it doesn't stay behind.
TEST_F(PageApiTest, AStoredValueThatIsNoFunctionIsNeverCalled)
{
    Run("korvex.listCertificates('x')");
    const int id = LastId();
    EXPECT_TRUE(Answer("js_callback", id, [](CefListValue& items) { items.SetBool(1, true); }));
    JsCallbackEntry entry;
    EXPECT_FALSE(JsCallbacks::Find(id, entry));
}

// The error of the first call is kept from both the caller and the store: the entry survives, and
// the last answer reaches the function a second time.
TEST_F(PageApiTest, ACallbackThatThrowsDoesNotStopTheAnswers)
{
    Run("var calls = 0; korvex.signFiles(function() { ++calls; throw new Error('page fault'); })");
    const int id = LastId();
    EXPECT_TRUE(Answer("js_callback_iteration", id, [](CefListValue& items) { items.SetBool(1, true); }));
    EXPECT_TRUE(Answer("js_callback", id, [](CefListValue& items) { items.SetBool(1, true); }));
    EXPECT_EQ(Run("calls"), "2");
}

struct ValueCase
{
    const char* name;
    // Fills the answer's list, in which item 0 already holds the id: the value goes to item 1,
    // functions go to item 2.
    std::function<void(CefListValue&)> fill;
    const char* check; // script over the received value "v"
    const char* expected;
};

void PrintTo(const ValueCase& c, std::ostream* out)
{
    *out << c.name;
}

class AnswerValueTest : public PageApiTest, public testing::WithParamInterface<ValueCase>
{
};

// Sends one last answer and looks at what the callback received through a script, so the kinds are
// judged as the page sees them.
TEST_P(AnswerValueTest, CallbackReceives)
{
    const int id = RegisterCollector();
    ASSERT_TRUE(Answer("js_callback", id, GetParam().fill));
    EXPECT_EQ(Run(std::string("var v = got[0]; ") + GetParam().check), GetParam().expected);
}

// Lets a case build a nested dictionary inside one expression. The filler runs before the function
// returns, so it may capture by reference.
CefRefPtr<CefDictionaryValue> Dictionary(const std::function<void(CefDictionaryValue&)>& fill)
{
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    fill(*dictionary);
    return dictionary;
}

// An answer's functions item (item 2) with one function under its own name.
CefRefPtr<CefDictionaryValue> Functions(const char* name, const char* path)
{
    // The result has the form {"dirAsync": {"function": "dirAsync", "path": "/data"}}. The outer
    // key is the property the page gets, and the inner entries tell what a call does.
    return Dictionary([&](CefDictionaryValue& functions) {
        functions.SetDictionary(name, Dictionary([&](CefDictionaryValue& f) {
                                    f.SetString("function", name);
                                    f.SetString("path", path);
                                }));
    });
}

// Two rules run through the cases. A value is converted by its kind and place, so an integer
// arrives inside a dictionary but not on its own or in a list. And only item 2 can create
// functions; a dictionary of the same shape anywhere in item 1 stays plain data.
INSTANTIATE_TEST_SUITE_P(
    Values, AnswerValueTest,
    testing::Values(
        ValueCase{"Text", [](CefListValue& l) { l.SetString(1, "t\xC3\xA9xt"); }, "v === 't\\u00e9xt'", "true"},
        ValueCase{"Flag", [](CefListValue& l) { l.SetBool(1, false); }, "v === false", "true"},
        ValueCase{"DateAndSize",
                  [](CefListValue& l) {
                      l.SetDictionary(1, Dictionary([](CefDictionaryValue& d) {
                                          // A double under a key that starts with "date:" becomes
                                          // a Date under the rest of the key. It counts seconds
                                          // since 1970, so 0.0 is the first moment of that year.
                                          // The key order of the dictionary is kept.
                                          d.SetDouble("date:modified", 0.0);
                                          d.SetInt("size", 12);
                                      }));
                  },
                  "v.modified.toISOString() + ' ' + v.size + ' ' + Object.keys(v).join()",
                  "1970-01-01T00:00:00.000Z 12 modified,size"},
        ValueCase{"DateKeys",
                  [](CefListValue& l) {
                      l.SetDictionary(1, Dictionary([](CefDictionaryValue& d) {
                                          // The edges of the prefix: "date:" alone leaves an empty
                                          // name, and 1.5 seconds are 1500 milliseconds. With a
                                          // text as value, "date:x" keeps its whole key, and
                                          // "date" without the colon stays a plain number.
                                          d.SetDouble("date:", 1.5);
                                          d.SetString("date:x", "s");
                                          d.SetDouble("date", 2.5);
                                      }));
                  },
                  "v[''].getTime() + ' ' + v['date:x'] + ' ' + v.date", "1500 s 2.5"},
        ValueCase{"ListSkipsNumbers",
                  [](CefListValue& l) {
                      CefRefPtr<CefListValue> list = CefListValue::Create();
                      // A number in a list is left out as a hole: the length stays 2 and later
                      // items keep their positions, but "0 in v" is false.
                      list->SetInt(0, 1);
                      list->SetString(1, "a");
                      l.SetList(1, list);
                  },
                  "Array.isArray(v) + ' ' + v.length + ' ' + (0 in v) + ' ' + v[1]", "true 2 false a"},
        ValueCase{"ListOfDictionaries",
                  [](CefListValue& l) {
                      CefRefPtr<CefListValue> list = CefListValue::Create();
                      // Dictionaries inside a list get the same treatment of dates, while the
                      // double next to it is skipped like an integer.
                      list->SetDictionary(0, Dictionary([](CefDictionaryValue& d) { d.SetDouble("date:t", 1.0); }));
                      list->SetDouble(1, 4.0);
                      l.SetList(1, list);
                  },
                  "v[0].t.getTime() + ' ' + (1 in v)", "1000 false"},
        ValueCase{"Binary",
                  [](CefListValue& l) { l.SetBinary(1, CefBinaryValue::Create("\x01\x00\xFF", 3)); },
                  "(v instanceof ArrayBuffer) + ' ' + v.byteLength + ' ' + Array.from(new Uint8Array(v)).join()",
                  "true 3 1,0,255"},
        ValueCase{"EmptyBinary", [](CefListValue& l) { l.SetBinary(1, CefBinaryValue::Create(nullptr, 0)); },
                  "v.byteLength", "0"},
        ValueCase{"EmptyFunctionNameIsAnObject",
                  [](CefListValue& l) {
                      // The word "function" has no special meaning in a value, even with an empty
                      // name, so the result is an ordinary object.
                      l.SetDictionary(1, Dictionary([](CefDictionaryValue& d) { d.SetString("function", ""); }));
                  },
                  "typeof v + ' [' + v.function + ']'", "object []"},
        ValueCase{"FunctionApartFromTheValue",
                  [](CefListValue& l) {
                      l.SetDictionary(1, Dictionary([](CefDictionaryValue& d) { d.SetString("path", "/data/"); }));
                      // The function is added to the object made from item 1, beside that object's
                      // own properties, and carries its name.
                      l.SetDictionary(2, Functions("dirAsync", "/data/"));
                  },
                  "v.path + ' ' + typeof v.dirAsync + ' ' + v.dirAsync.name", "/data/ function dirAsync"},
        // Values a page stored (its settings) come back as data, however they are shaped.
        ValueCase{"ValueNamingAFunctionIsData",
                  [](CefListValue& l) {
                      // Has just the entries of a function's description, but it came as a value,
                      // so typeof gives "object" and the path can be read like any other text.
                      l.SetDictionary(1, Dictionary([](CefDictionaryValue& d) {
                                          d.SetString("function", "dirAsync");
                                          d.SetString("path", "/etc/");
                                      }));
                  },
                  "typeof v + ' ' + v.function + ' ' + v.path", "object dirAsync /etc/"},
        ValueCase{"NestedValueNamingAFunctionIsData",
                  [](CefListValue& l) {
                      l.SetDictionary(1, Dictionary([](CefDictionaryValue& d) {
                                          // Takes the inner description out of what Functions
                                          // builds, so the value holds the very shape that item 2
                                          // would turn into a function.
                                          d.SetDictionary("dirAsync", Functions("dirAsync", "/etc/")->GetDictionary("dirAsync"));
                                      }));
                  },
                  "typeof v.dirAsync + ' ' + v.dirAsync.function + ' ' + v.dirAsync.path", "object dirAsync /etc/"},
        ValueCase{"ListedValueNamingAFunctionIsData",
                  [](CefListValue& l) {
                      CefRefPtr<CefListValue> list = CefListValue::Create();
                      list->SetDictionary(0, Functions("dirAsync", "/etc/")->GetDictionary("dirAsync"));
                      l.SetList(1, list);
                  },
                  "typeof v[0] + ' ' + v[0].path", "object /etc/"},
        ValueCase{"FunctionsNeedAnObject",
                  [](CefListValue& l) {
                      l.SetString(1, "text");
                      // A text can't carry properties, so the functions are dropped and the text
                      // arrives unchanged.
                      l.SetDictionary(2, Functions("dirAsync", "/etc/"));
                  },
                  "typeof v + ' ' + v.dirAsync", "string undefined"},
        ValueCase{"NumberGivesNoValue", [](CefListValue& l) { l.SetInt(1, 5); }, "got.length + ' ' + typeof v",
                  "1 undefined"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Follows a created function through its whole life: made by an answer, called with wrong and
// right arguments, sending its own request, and receiving the answers to it under a new id.
TEST_F(PageApiTest, CreatedFunctionsSendTheirRequests)
{
    const int id = RegisterCollector();
    Answer("js_callback", id, [](CefListValue& items) {
        items.SetDictionary(1, CefDictionaryValue::Create());
        items.SetDictionary(2, Functions("dirAsync", "/data"));
    });
    EXPECT_EQ(Run("var dir = got[0].dirAsync; typeof dir + ' ' + dir.name"), "function dirAsync");
    const size_t before = SentCount();
    // Both errors come before anything is sent, as the unchanged count below shows.
    EXPECT_EQ(Run("dir()"), "throws: Missing callback parameter");
    EXPECT_EQ(Run("dir(1)"), "throws: Callback parameter is not a function");
    EXPECT_EQ(SentCount(), before);

    EXPECT_EQ(Run("var listed = []; dir(function(e) { listed.push(e.name); }, true)"), "undefined");
    ASSERT_EQ(SentCount(), before + 1);
    EXPECT_EQ(LastSent()->GetName(), "enumerateDir");
    // Kept now, because the next call of dir registers another callback and LastId() then gives
    // that one.
    const int listing = LastId();
    EXPECT_EQ(DumpList(LastSent()->GetArgumentList()), "[\"/data\",true," + std::to_string(listing) + "]");
    // Only a real true sets the item: the text 'yes', which a script would count as true, is sent
    // as false.
    Run("dir(function() {}, 'yes')");
    EXPECT_EQ(DumpList(LastSent()->GetArgumentList()), "[\"/data\",false," + std::to_string(LastId()) + "]");

    // The listing's answers reach the function's callback.
    Answer("js_callback_iteration", listing, [](CefListValue& items) {
        items.SetDictionary(1, Dictionary([](CefDictionaryValue& d) { d.SetString("name", "a.txt"); }));
    });
    // The last answer is an empty dictionary, so e.name is undefined. join() writes that as
    // nothing, which leaves the comma at the end of "a.txt,".
    Answer("js_callback", listing, [](CefListValue& items) { items.SetDictionary(1, CefDictionaryValue::Create()); });
    EXPECT_EQ(Run("listed.join()"), "a.txt,");
}

TEST_F(PageApiTest, FileDataFunctionsAndUnknownNames)
{
    const int id = RegisterCollector();
    Answer("js_callback", id, [](CefListValue& items) {
        items.SetDictionary(1, CefDictionaryValue::Create());
        CefRefPtr<CefDictionaryValue> functions = Functions("readFileAsBlob", "/data/a.bin");
        // An unknown name still becomes a property of the object; the error comes when the page
        // calls it.
        functions->SetDictionary("erase", Functions("erase", "/data")->GetDictionary("erase"));
        items.SetDictionary(2, functions);
    });
    EXPECT_EQ(Run("got[0].readFileAsBlob(function() {})"), "undefined");
    // The message has a name other than the function's, so the two are mapped and not passed
    // through.
    EXPECT_EQ(LastSent()->GetName(), "readFileData");
    // Unlike a listing, this request has no flag, so item 1 stays unset while the id keeps its
    // place as item 2.
    EXPECT_EQ(DumpList(LastSent()->GetArgumentList()), "[\"/data/a.bin\",null," + std::to_string(LastId()) + "]");
    EXPECT_EQ(Run("got[0].erase(function() {})"), "throws: Unkwnown callback function erase");
}

// Two contexts run side by side. State set in one must not show in the other, messages must go out
// through the frame whose script made the call, and an answer must find its way back by the
// callback's id.
TEST_F(PageApiTest, EachContextHasItsOwnFrameAndState)
{
    // A second frame (an admitted iframe) in its own context.
    JSCContext* engine = jsc_context_new();
    CefRefPtr<RecordingFrame> frame(new RecordingFrame("http://127.0.0.1:8080/inner", 9, false));
    CefRefPtr<CefV8Context> context = CefV8Context::Create(engine, nullptr, frame);
    BrowserApp::OnContextCreated(nullptr, frame, context);
    // Sets the state in the fixture's context only; the other context, asked below, still has
    // false.
    Run("korvex.always_on_top(true)");
    CefRefPtr<CefV8Value> result;
    CefRefPtr<CefV8Exception> exception;
    ASSERT_TRUE(context->Eval("korvex.always_on_top()", result, exception));
    EXPECT_FALSE(result->GetBoolValue());
    ASSERT_TRUE(context->Eval("korvex.signFiles(function(v) { globalThis.inner = v; })", result, exception));
    // The question about always_on_top and the signFiles request went through the inner frame,
    // while the fixture's frame holds just its own call.
    ASSERT_EQ(frame->sent.size(), 2u);
    EXPECT_EQ(SentCount(), 1u);
    // The answer runs the callback in the frame's own context.
    const int id = frame->sent.back().message->GetArgumentList()->GetInt(2);
    // Answer hands the message over with the fixture's frame, so it is the stored entry behind the
    // id, not the receiving frame, that selects the context.
    EXPECT_TRUE(Answer("js_callback", id, [](CefListValue& items) { items.SetString(1, "signed"); }));
    ASSERT_TRUE(context->Eval("inner", result, exception));
    EXPECT_EQ(result->GetStringValue(), "signed");
    // The callback wrote to the global object of its own context, so the name doesn't exist in
    // this one.
    EXPECT_EQ(Run("typeof inner"), "undefined");
    g_object_unref(engine);
}
} // namespace
