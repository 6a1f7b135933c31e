// The page's API object "korvex": every function checks its arguments and sends a named
// message to the browser process from the frame that called; functions that answer later
// store the page's callback under an id that travels in the message (JsCallbacks).
#include "AdmittedOrigins.h"
#include "BrowserApp.h"
#include "CredentialStore.h"
#include "EncryptedStorage.h"
#include "JsCallbacks.h"
#include "RenderState.h"
#include "RequestRewriting.h"
#include "platform/CefProcessMessage.h"

#include "CKXLogger.h"

#include <algorithm>
#include <functional>

// Declares a local named scope, so it fits once in a block. The function text is given by hand,
// since __func__ alone would not name the class.
#define VIEWSHELL_SCOPE(function, text) LogScope scope(__FILE__, __LINE__, function, TFormatPackage(text))

namespace
{
// The functions of "korvex", in the order they are set.
const char* const ApiFunctions[] = {"disableCors",      "showAddon",        "closeWindow",
                                    "resizeWindow",     "credentials",      "storage",
                                    "always_on_top",    "proxy",            "config",
                                    "addon_api_config", "showDirectoryPicker", "listCertificates",
                                    "signFiles",        "analyzeFileForSignature", "isJavaInstalled"};
// Set after "isCef", so a page that lists the object's keys meets "isCef" between the two groups.
const char* const ApiFunctionsAfterIsCef[] = {"onDragStart", "asset"};

const char* const CallbackRequired = "First argument must be a callback function";
// The largest window side a page may ask for, in pixels (no screen is larger).
constexpr int MaxWindowSize = 32767;
const char* const CallbackNotFunction = "Callback parameter must be an function";

std::vector<std::string> AdmittedList()
{
    std::vector<std::string> origins;
    const Json::Value list = RenderState::Get(AdmittedOrigins::RenderStateKey);
    if (list.isArray())
    {
        for (const Json::Value& origin : list)
        {
            if (origin.isString())
                origins.push_back(origin.asString());
        }
    }
    return origins;
}

// The source's origin: the text before the first "/" after "://" (after the start when
// there is none).
std::string CutToOrigin(const std::string& source)
{
    const size_t separator = source.find("://");
    const size_t slash = source.find('/', separator == std::string::npos ? 0 : separator + 3);
    return slash == std::string::npos ? source : source.substr(0, slash);
}

const char* const UnpairedSurrogate = " holds half of a character (an unpaired surrogate)";

// What the page hands over is taken as it gave it or refused: the value's whole text when it
// is a string, false with the reason (naming what it is) otherwise. A number, null, undefined
// or an object is never taken as "", and a text is never cut at a lone surrogate.
bool StringArgument(const CefRefPtr<CefV8Value>& value, const char* what, CefString& text, CefString& exception)
{
    // Type first, then text, so the two failures read differently: "The name must be a string" or
    // "The name holds half of a character (an unpaired surrogate)". The reason is already in the
    // exception when false comes back, so callers simply return.
    if (!value || !value->IsString())
    {
        exception = std::string(what) + " must be a string";
        return false;
    }
    if (!value->GetWholeString(text))
    {
        exception = std::string(what) + UnpairedSurrogate;
        return false;
    }
    return true;
}

// The action (first argument, "get" when missing) and the optional callback (second) of
// proxy and config; false with the exception set when the first is no string or the second
// is not a function.
bool ActionAndCallback(const CefV8ValueList& arguments, std::string& action, CefRefPtr<CefV8Value>& callback,
                       CefString& exception)
{
    // Set before the check, so a call without arguments means "get". An explicit undefined counts
    // as an argument and is refused in either place: it is neither a string nor a function.
    // Without a second argument the callback stays null.
    action = "get";
    if (!arguments.empty() && !StringArgument(arguments[0], "The action", action, exception))
        return false;
    if (arguments.size() >= 2)
    {
        if (!arguments[1]->IsFunction())
        {
            exception = CallbackNotFunction;
            return false;
        }
        callback = arguments[1];
    }
    return true;
}
} // namespace

// One instance serves all functions of one "korvex" object, and Execute picks the method by the
// name the engine passes. A refused call fills the exception and still returns true, because true
// means only that the call was handled. A new method must do the same, or its message never
// reaches the page as an exception.
class BrowserApp::MyV8Handler : public CefV8Handler
{
public:
    MyV8Handler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) : m_browser(browser), m_frame(frame) {}

    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override;

private:
    using Arguments = CefV8ValueList;
    // Each returns what Execute returns.
    bool DisableCors(const Arguments& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool ResizeWindow(const Arguments& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool AlwaysOnTop(const Arguments& arguments, CefRefPtr<CefV8Value>& retval);
    bool AddonApiConfig(const Arguments& arguments, CefString& exception);
    bool Proxy(const Arguments& arguments, CefString& exception);
    bool Config(const Arguments& arguments, CefString& exception);
    bool ShowDirectoryPicker(const Arguments& arguments, CefString& exception);
    bool ListCertificates(const Arguments& arguments, CefString& exception);
    bool OnDragStart(const Arguments& arguments, CefString& exception);
    bool CallbackOnly(const char* message, const Arguments& arguments, CefString& exception);
    bool Asset(const Arguments& arguments, CefString& exception);
    bool AnalyzeFileForSignature(const Arguments& arguments, CefString& exception);

    // The callback may be null: AddonApiConfig, Proxy and Config pass that when the page gave
    // none, and their messages carry the resulting id all the same.
    int32_t Register(const CefRefPtr<CefV8Value>& callback) { return RegisterJsCallback(callback, m_browser, nullptr); }
    // Sends from the frame that called (the handler's own frame outside a call).
    void Send(const char* name, const std::function<void(CefListValue&)>& fill = nullptr);

    CefRefPtr<CefBrowser> m_browser;
    CefRefPtr<CefFrame> m_frame;
    // The value the page last set through this object, not the window's real state. It starts at
    // false with each new context, and nothing from the browser process updates it.
    bool m_alwaysOnTop = false;
};

// ---- Installing the object ---------------------------------------------------------------

void BrowserApp::OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  CefRefPtr<CefV8Context> context)
{
    VIEWSHELL_SCOPE("BrowserApp::OnContextCreated", "BrowserApp::OnContextCreated");
    // Judged by the document's origin: a sandboxed frame of an admitted page's own address
    // has an opaque one and gets nothing.
    if (!context || !frame || !AdmittedOrigins::IsAdmittedOrigin(frame->GetSecurityOrigin(), AdmittedList()))
        return;
    // Objects and functions can be created only inside an entered context. Enter and Exit must
    // stay paired, so no return may be added between here and the Exit below.
    context->Enter();
    CefRefPtr<CefV8Value> global = context->GetGlobal();
    CefRefPtr<CefV8Value> korvex = CefV8Value::CreateObject();
    CefRefPtr<CefV8Value> isCef = CefV8Value::CreateBool(true);
    // All functions share this one handler, which is how an always_on_top call without arguments
    // finds the state an earlier call left.
    CefRefPtr<CefV8Handler> handler(new MyV8Handler(browser, frame));
    // These carry no attribute, so a page may wrap or replace a single function on its object. The
    // fixed attributes below cover only "isCef" and the "korvex" property itself.
    for (const char* name : ApiFunctions)
        korvex->SetValue(name, CefV8Value::CreateFunction(name, handler), V8_PROPERTY_ATTRIBUTE_NONE);
    // Neither can be replaced nor deleted (and so redefined) by the page.
    const auto fixed =
        static_cast<cef_v8_propertyattribute_t>(V8_PROPERTY_ATTRIBUTE_READONLY | V8_PROPERTY_ATTRIBUTE_DONTDELETE);
    korvex->SetValue("isCef", isCef, fixed);
    for (const char* name : ApiFunctionsAfterIsCef)
        korvex->SetValue(name, CefV8Value::CreateFunction(name, handler), V8_PROPERTY_ATTRIBUTE_NONE);
    global->SetValue("korvex", korvex, fixed);
    context->Exit();
}

// ---- The functions -----------------------------------------------------------------------

bool BrowserApp::MyV8Handler::Execute(const CefString& name, CefRefPtr<CefV8Value> object,
                                      const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                      CefString& exception)
{
    VIEWSHELL_SCOPE("MyV8Handler::Execute", "BrowserApp::MyV8Handler::Execute");
    // Names are compared exactly, case included. A name added to one of the function lists also
    // needs a branch here, otherwise the page gets a function whose every call ends in the
    // exception at the bottom.
    if (name == "disableCors")
        return DisableCors(arguments, retval, exception);
    if (name == "credentials")
        return HandleCredentials(object, arguments, retval, exception);
    if (name == "storage")
    {
        // The context is passed along because the values are converted with the JSON object of the
        // calling page. The result can be dropped, since HandleStorage returns true on each path.
        HandleStorage(CefV8Context::GetCurrentContext(), object, arguments, retval, exception);
        return true;
    }
    if (name == "showAddon" || name == "closeWindow")
    {
        // The page's names and the message names differ here. The true that follows says only that
        // the message was handed over, not that the window has changed.
        Send(name == "showAddon" ? "show_addon" : "close_window");
        retval = CefV8Value::CreateBool(true);
        return true;
    }
    if (name == "resizeWindow")
        return ResizeWindow(arguments, retval, exception);
    if (name == "addon_api_config")
        return AddonApiConfig(arguments, exception);
    if (name == "always_on_top")
        return AlwaysOnTop(arguments, retval);
    if (name == "proxy")
        return Proxy(arguments, exception);
    if (name == "config")
        return Config(arguments, exception);
    if (name == "showDirectoryPicker")
        return ShowDirectoryPicker(arguments, exception);
    if (name == "listCertificates")
        return ListCertificates(arguments, exception);
    if (name == "onDragStart")
        return OnDragStart(arguments, exception);
    if (name == "signFiles")
        return CallbackOnly("signFiles", arguments, exception);
    if (name == "isJavaInstalled")
        return CallbackOnly("isJavaInstalled", arguments, exception);
    if (name == "asset")
        return Asset(arguments, exception);
    if (name == "analyzeFileForSignature")
        return AnalyzeFileForSignature(arguments, exception);
    exception = "Unknown API function: " + name;
    return true;
}

// Creates the message, lets the caller write its arguments and sends it to the browser process.
// The fill function runs before Send returns and is not kept, which is why callers may capture
// their locals by reference.
void BrowserApp::MyV8Handler::Send(const char* name, const std::function<void(CefListValue&)>& fill)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    if (fill)
        fill(*message->GetArgumentList());
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    // The current context's frame goes before the stored one. If there is neither, the message is
    // dropped without a sign, and the calling method carries on as if it had been sent.
    CefRefPtr<CefFrame> frame = context && context->GetFrame() ? context->GetFrame() : m_frame;
    if (frame)
        frame->SendProcessMessage(PID_BROWSER, message);
}

// Takes a source address and either one target or an array of targets. All targets are checked
// before anything is sent or lifted, so one bad entry leaves everything as it was.
bool BrowserApp::MyV8Handler::DisableCors(const Arguments& arguments, CefRefPtr<CefV8Value>& retval,
                                          CefString& exception)
{
    if (arguments.size() != 2)
    {
        exception = "Invalid argument count, require first source url and second a list of target urls";
        return true;
    }
    std::string source;
    if (!StringArgument(arguments[0], "The source address", source, exception))
        return true;
    // Only the source is reduced to its origin. The targets travel as the page wrote them.
    const std::string origin = CutToOrigin(source);
    std::vector<std::string> targets;
    std::vector<CefRefPtr<CefV8Value>> given;
    // A single value is put into the same list as array entries, so both forms go through one
    // check. An empty array passes and sends the origin alone.
    if (arguments[1]->IsArray())
    {
        const int length = arguments[1]->GetArrayLength();
        for (int i = 0; i < length; ++i)
            given.push_back(arguments[1]->GetValue(i));
    }
    else
        given.push_back(arguments[1]);
    for (const CefRefPtr<CefV8Value>& value : given)
    {
        std::string target;
        if (!StringArgument(value, "A target address", target, exception))
            return true;
        targets.push_back(target);
    }
    // Item 0 is the source's origin and the targets follow from item 1, so two targets make a
    // message of three items.
    Send("enable_cors", [&](CefListValue& items) {
        items.SetString(0, origin);
        for (size_t i = 0; i < targets.size(); ++i)
            items.SetString(i + 1, targets[i]);
    });
    // The page's next request may leave before the browser process answers: the lift holds
    // in this process from now on.
    RequestRewriting::LiftHere(origin, targets);
    retval = CefV8Value::CreateBool(true);
    return true;
}

bool BrowserApp::MyV8Handler::ResizeWindow(const Arguments& arguments, CefRefPtr<CefV8Value>& retval,
                                           CefString& exception)
{
    if (arguments.size() != 2)
    {
        exception = "Invalid argument count, require width and height values";
        return true;
    }
    // Numbers only: a text such as "900" would be taken as no size at all.
    const auto size = [](const CefRefPtr<CefV8Value>& value, int& pixels) {
        if (!value || !(value->IsInt() || value->IsDouble()))
            return false;
        const double number = value->IsInt() ? value->GetIntValue() : value->GetDoubleValue();
        // Written as a negated range so that NaN is refused too: its comparisons are all false,
        // and a test for "below 0 or above the maximum" would let it through. 0 and 32767 pass, -1
        // and 32768 do not.
        if (!(number >= 0 && number <= MaxWindowSize))
            return false;
        // Cuts the fraction off, so 900.7 becomes 900. The range check has to come first, because
        // converting a double that does not fit an int is undefined.
        pixels = static_cast<int>(number);
        return true;
    };
    int width = 0;
    int height = 0;
    // Both sizes are checked before the message is built, so a valid width with a bad height
    // resizes nothing.
    if (!size(arguments[0], width) || !size(arguments[1], height))
    {
        exception = "Width and height must be numbers from 0 to " + std::to_string(MaxWindowSize);
        return true;
    }
    Send("resize_window", [&](CefListValue& items) {
        items.SetInt(0, width);
        items.SetInt(1, height);
    });
    retval = CefV8Value::CreateBool(true);
    return true;
}

bool BrowserApp::MyV8Handler::AlwaysOnTop(const Arguments& arguments, CefRefPtr<CefV8Value>& retval)
{
    if (arguments.empty())
    {
        // The browser process ignores it; the page learns the state it set last.
        Send("always_on_top");
        retval = CefV8Value::CreateBool(m_alwaysOnTop);
        return true;
    }
    const bool flag = arguments[0]->GetBoolValue();
    Send("always_on_top", [flag](CefListValue& items) { items.SetBool(0, flag); });
    // Kept for a later call without arguments, which answers with it. After always_on_top(false)
    // that call returns false, while the setting call itself returns true for "sent".
    m_alwaysOnTop = flag;
    retval = CefV8Value::CreateBool(true);
    return true;
}

bool BrowserApp::MyV8Handler::AddonApiConfig(const Arguments& arguments, CefString& exception)
{
    if (!arguments.empty() && !arguments[0]->IsFunction())
    {
        exception = CallbackNotFunction;
        return true;
    }
    const int32_t id = Register(arguments.empty() ? nullptr : arguments[0]);
    // The callback id sits at index 2 in every message here that carries one, even where items 0
    // and 1 stay unset. The index must not move when a message has fewer arguments.
    Send("addon_api_config", [id](CefListValue& items) { items.SetInt(2, id); });
    return true;
}

bool BrowserApp::MyV8Handler::Proxy(const Arguments& arguments, CefString& exception)
{
    std::string action;
    std::string address;
    CefRefPtr<CefV8Value> callback;
    if (!ActionAndCallback(arguments, action, callback, exception))
        return true;
    // A missing or undefined address stays empty. Null is refused, because it is given but is no
    // string.
    if (arguments.size() >= 3 && !arguments[2]->IsUndefined() &&
        !StringArgument(arguments[2], "The address", address, exception))
        return true;
    if (action != "get" && action != "reload")
    {
        exception = "Invalid proxy action: " + action;
        return true;
    }
    // Registered only after all checks have passed, so a refused call leaves no callback stored.
    const int32_t id = Register(callback);
    Send("proxy", [&](CefListValue& items) {
        // The address goes along for both actions, as an empty text when the page gave none.
        items.SetString(0, action);
        items.SetString(1, address);
        items.SetInt(2, id);
    });
    return true;
}

// The third argument has two forms: a boolean becomes the flag, and an object becomes a dictionary
// of texts. A value from which neither can be read leaves the flag at false. The action is checked
// only after the third argument, so a bad setting is reported before a bad action.
bool BrowserApp::MyV8Handler::Config(const Arguments& arguments, CefString& exception)
{
    std::string action;
    CefRefPtr<CefV8Value> callback;
    bool flag = false;
    CefRefPtr<CefDictionaryValue> dictionary;
    if (!ActionAndCallback(arguments, action, callback, exception))
        return true;
    if (arguments.size() >= 3)
    {
        std::vector<CefString> keys;
        if (arguments[2]->IsBool())
            flag = arguments[2]->GetBoolValue();
        else if (arguments[2]->GetKeys(keys))
        {
            // Created before the loop, so an object without keys is sent as an empty dictionary
            // and not as the flag.
            dictionary = CefDictionaryValue::Create();
            for (const CefString& key : keys)
            {
                // The key's own text: the engine lists names whole or not at all.
                std::string value;
                // Setting values must be strings: {"size": 5} is refused with the text: The
                // setting "size" must be a string. The temporary behind c_str() lives until the
                // whole condition has been evaluated, which is long enough for the call.
                if (!StringArgument(arguments[2]->GetValue(key), ("The setting \"" + key + "\"").c_str(), value,
                                    exception))
                    return true;
                dictionary->SetString(key, value);
            }
        }
    }
    if (action != "reload" && action != "get" && action != "set")
    {
        exception = "Invalid config action: " + action;
        return true;
    }
    const int32_t id = Register(callback);
    Send("config", [&](CefListValue& items) {
        // Item 1 is either a dictionary or a boolean, so the receiver has to look at its type
        // before reading it.
        items.SetString(0, action);
        if (dictionary)
            items.SetDictionary(1, dictionary);
        else
            items.SetBool(1, flag);
        items.SetInt(2, id);
    });
    return true;
}

bool BrowserApp::MyV8Handler::ShowDirectoryPicker(const Arguments& arguments, CefString& exception)
{
    if (arguments.empty() || !arguments[0]->IsFunction())
    {
        exception = CallbackRequired;
        return true;
    }
    std::string title;
    // Keeps "no title" apart from an empty one: without a title item 0 stays unset, while "" is
    // sent as a text.
    const bool titled = arguments.size() >= 2 && !arguments[1]->IsUndefined();
    if (titled && !StringArgument(arguments[1], "The title", title, exception))
        return true;
    const int32_t id = Register(arguments[0]);
    Send("showDirectoryPicker", [&](CefListValue& items) {
        if (titled)
            items.SetString(0, title);
        items.SetInt(2, id);
    });
    return true;
}

bool BrowserApp::MyV8Handler::ListCertificates(const Arguments& arguments, CefString& exception)
{
    if (arguments.empty())
    {
        exception = CallbackRequired;
        return true;
    }
    // Stored as it is: a value that is no function is never called.
    const int32_t id = Register(arguments[0]);
    Send("listCertificates", [id](CefListValue& items) { items.SetInt(2, id); });
    return true;
}

bool BrowserApp::MyV8Handler::OnDragStart(const Arguments& arguments, CefString& exception)
{
    std::string address;
    // This check gives a value of another type its own message, so the StringArgument call below
    // can fail only on an unpaired surrogate.
    if (arguments.empty() || !arguments[0]->IsString())
    {
        exception = "First argument must be a URL";
        return true;
    }
    if (!StringArgument(arguments[0], "The URL", address, exception))
        return true;
    // Nothing comes back to the page: no callback is taken and no return value is set.
    Send("dragStart", [&](CefListValue& items) { items.SetString(0, address); });
    return true;
}

// Serves signFiles and isJavaInstalled, which take nothing but a callback. Further arguments are
// ignored, and the message has the same name as the page's function.
bool BrowserApp::MyV8Handler::CallbackOnly(const char* message, const Arguments& arguments, CefString& exception)
{
    if (arguments.empty() || !arguments[0]->IsFunction())
    {
        exception = CallbackRequired;
        return true;
    }
    const int32_t id = Register(arguments[0]);
    Send(message, [id](CefListValue& items) { items.SetInt(2, id); });
    return true;
}

bool BrowserApp::MyV8Handler::Asset(const Arguments& arguments, CefString& exception)
{
    if (arguments.empty() || !arguments[0]->IsFunction())
    {
        exception = CallbackRequired;
        return true;
    }
    // Registered before the name and content checks: a later failure leaves it stored.
    const int32_t id = Register(arguments[0]);
    // The texts are gathered here first, because a check further down can still refuse the call
    // and then nothing may be sent.
    CefRefPtr<CefListValue> items = CefListValue::Create();
    if (arguments.size() >= 2)
    {
        if (!arguments[1]->IsString())
        {
            exception = "Second argument must be either undefined or string";
            return true;
        }
        std::string name;
        if (!StringArgument(arguments[1], "The asset name", name, exception))
            return true;
        // Both separators count on every platform: "img/a.png" and "img\a.png" are refused, while
        // "a.png" passes.
        if (name.find_first_of("\\/") != std::string::npos)
        {
            exception = "Asset name contains illegal character \\ or /";
            return true;
        }
        items->SetString(0, name);
    }
    if (arguments.size() >= 3)
    {
        if (!arguments[2]->IsString())
        {
            exception = "third argument must be either undefined or string";
            return true;
        }
        std::string content;
        if (!StringArgument(arguments[2], "The content", content, exception))
            return true;
        items->SetString(1, content);
    }
    Send("asset", [&](CefListValue& list) {
        // Copies each gathered item to the same index. With name and content the message holds
        // items 0, 1 and 2. With the callback alone the list is empty and only the id at index 2
        // is set.
        for (size_t i = 0; i < items->GetSize(); ++i)
            list.SetValue(i, items->GetValue(i));
        list.SetInt(2, id);
    });
    return true;
}

bool BrowserApp::MyV8Handler::AnalyzeFileForSignature(const Arguments& arguments, CefString& exception)
{
    if (arguments.empty() || !arguments[0]->IsFunction())
    {
        exception = CallbackRequired;
        return true;
    }
    if (arguments.size() < 2 || !arguments[1]->IsString())
    {
        exception = "Second argument must be an array";
        return true;
    }
    std::string file;
    std::string second;
    // A third argument of another type is ignored rather than refused, and item 1 then stays
    // unset.
    const bool hasSecond = arguments.size() >= 3 && arguments[2]->IsString();
    if (!StringArgument(arguments[1], "The file", file, exception) ||
        (hasSecond && !StringArgument(arguments[2], "The third argument", second, exception)))
        return true;
    const int32_t id = Register(arguments[0]);
    Send("analyzeFileForSignature", [&](CefListValue& items) {
        items.SetString(0, file);
        if (hasSecond)
            items.SetString(1, second);
        items.SetInt(2, id);
    });
    return true;
}

// ---- Storage and credentials (answered here, never sent) ---------------------------------

namespace
{
// The page's own JSON function (parse or stringify) called with the one value; null with
// the exception's message when it throws.
CefRefPtr<CefV8Value> CallJson(CefRefPtr<CefV8Context> context, const char* function, CefRefPtr<CefV8Value> value,
                               CefString& exception)
{
    // Each lookup gives null when the one before it did, so a page that has removed its JSON
    // object, or put something without this function in its place, ends at the exception below and
    // not at a null access.
    CefRefPtr<CefV8Value> global = context ? context->GetGlobal() : nullptr;
    CefRefPtr<CefV8Value> json = global ? global->GetValue(CefString("JSON")) : nullptr;
    CefRefPtr<CefV8Value> call = json ? json->GetValue(CefString(function)) : nullptr;
    if (!call || !call->IsFunction() || !value)
    {
        exception = "JSON." + std::string(function) + " is not available";
        return nullptr;
    }
    CefRefPtr<CefV8Value> result = call->ExecuteFunction(nullptr, {value});
    // A call that threw gives no result. Its message is passed on, so the page sees the original
    // reason, for example when it tries to store an object that contains itself.
    if (!result && call->HasException())
        exception = call->GetException()->GetMessage();
    return result;
}
} // namespace

// The number of arguments chooses the work: one reads, two write. storage("a", undefined)
// therefore writes, and it stores the empty text.
bool BrowserApp::HandleStorage(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value>,
                               const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    VIEWSHELL_SCOPE("BrowserApp::HandleStorage", "BrowserApp::HandleStorage");
    if (arguments.size() != 1 && arguments.size() != 2)
    {
        exception = "Invalid arguments count";
        return true;
    }
    std::string name;
    if (!StringArgument(arguments[0], "The name", name, exception))
        return true;
    EncryptedStorage storage;
    if (arguments.size() == 1)
    {
        std::string text;
        const int code = storage.Get(name, text);
        // False is the answer unless something better is found. A name that was never stored
        // returns it without an exception, so the page cannot tell that case from a stored false.
        // Other failures set an exception as well.
        retval = CefV8Value::CreateBool(false);
        // The empty text is what a value without a JSON form (undefined, a function) is
        // stored as: it reads back as undefined.
        if (code == 0 && text.empty())
            retval = CefV8Value::CreateUndefined();
        else if (code == 0)
        {
            CefRefPtr<CefV8Value> value = CallJson(context, "parse", CefV8Value::CreateString(text), exception);
            // Overwrites the decrypted text before its buffer is released. It stands ahead of the
            // check on the parsed value, so a text that does not parse is wiped too.
            std::fill(text.begin(), text.end(), '\0');
            if (value)
                retval = value;
        }
        else if (code == EncryptedStorage::SealFailed)
            exception = "Value decryption failed";
        else if (code != EncryptedStorage::NotFound)
            exception = "Storage error" + std::to_string(code);
        return true;
    }
    // JSON.stringify gives no string for undefined, functions and symbols: the empty text is
    // kept, which reads back as undefined.
    CefRefPtr<CefV8Value> json = CallJson(context, "stringify", arguments[1], exception);
    // The exception decides, not the result: stringify of undefined throws nothing and merely
    // gives no string, which must go on to be stored, while a real failure must not touch the
    // storage.
    if (!exception.empty())
    {
        retval = CefV8Value::CreateBool(false);
        return true;
    }
    // JSON.stringify writes a lone surrogate as an escape: its text converts whole.
    std::string text;
    // A result that is no string skips the conversion and leaves the text empty.
    if (json && json->IsString() && !StringArgument(json, "The value", text, exception))
    {
        retval = CefV8Value::CreateBool(false);
        return true;
    }
    const int code = storage.Set(name, text);
    // Any code but 0 answers false, and the branches below add the reason as an exception.
    retval = CefV8Value::CreateBool(code == 0);
    if (code == EncryptedStorage::SealFailed)
        exception = "Value encryption failed";
    else if (code != 0)
        exception = "Storage error" + std::to_string(code);
    return true;
}

// The number of arguments chooses the work: none lists the targets, one reads that target's user
// and password, two or more write.
bool BrowserApp::HandleCredentials(CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                                   CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    VIEWSHELL_SCOPE("BrowserApp::HandleCredentials", "BrowserApp::HandleCredentials");
    CredentialStore store;
    if (arguments.empty())
    {
        const std::vector<std::string> targets = store.List();
        // Created at its final length and then filled by index. With no stored targets the page
        // gets an empty array.
        retval = CefV8Value::CreateArray(static_cast<int>(targets.size()));
        for (size_t i = 0; i < targets.size(); ++i)
            retval->SetValue(static_cast<int>(i), CefV8Value::CreateString(targets[i]));
        return true;
    }
    std::string target;
    if (!StringArgument(arguments[0], "The target", target, exception))
        return true;
    if (arguments.size() == 1)
    {
        std::string user;
        std::string password;
        // A failed read answers false without an exception, so the page has to test the result
        // before it uses its fields.
        if (!store.Read(target, user, password))
        {
            retval = CefV8Value::CreateBool(false);
            return true;
        }
        retval = CefV8Value::CreateObject();
        retval->SetValue("username", CefV8Value::CreateString(user), V8_PROPERTY_ATTRIBUTE_NONE);
        retval->SetValue("password", CefV8Value::CreateString(password), V8_PROPERTY_ATTRIBUTE_NONE);
        std::fill(password.begin(), password.end(), '\0');
        return true;
    }
    std::string user;
    // Stays empty when the page gives only target and user, and is then written as an empty
    // password.
    std::string password;
    // Both texts are checked before the write, so a bad password never leaves a new user name
    // behind on its own. The password is looked at only when a third argument was given.
    if (!StringArgument(arguments[1], "The user name", user, exception) ||
        (arguments.size() >= 3 && !StringArgument(arguments[2], "The password", password, exception)))
    {
        std::fill(password.begin(), password.end(), '\0');
        return true;
    }
    // The outcome of the write is the page's answer: false means it failed, and no exception is
    // set.
    retval = CefV8Value::CreateBool(store.Write(target, user, password));
    // The buffer is overwritten whether or not the write succeeded. A return added between reading
    // the password and this line needs the same step.
    std::fill(password.begin(), password.end(), '\0');
    return true;
}
