/*
 * Carries answers from the browser process back to the page functions waiting for them. A function
 * is stored under a number, the number travels with the request, and the answer brings it back as
 * item 0; OnProcessMessageReceived then looks up the entry, turns the answer's value into a script
 * value and invokes the function. Answers can also bring functions of their own, whose calls run
 * through CallbackV8Handler and register a further callback in the same store. The store belongs
 * to the process and takes no lock, so its users must share one thread.
 */
#include "JsCallbacks.h"

#include "BrowserApp.h"
#include "platform/CefProcessMessage.h"

#include "CKXLogger.h"

#include <glib.h>
#include <jsc/jsc.h>

#include <limits>
#include <map>

// Declares a local named scope, so a block can hold it only once, and it lives until that block
// ends.
#define VIEWSHELL_SCOPE(function, text) LogScope scope(__FILE__, __LINE__, function, TFormatPackage(text))

namespace
{
// Ids start at a random point of each process: an answer meant for the web process that a
// navigation replaced then never reaches a callback of its successor.
constexpr int32_t IdStartRange = 1 << 30;

struct CallbackStore
{
    std::map<int32_t, JsCallbackEntry> entries;
    // The upper bound is exclusive, so the first id lies between 0 and 1073741823, which leaves
    // over a billion ids before the counter wraps.
    int32_t counter = g_random_int_range(0, IdStartRange);
};

CallbackStore& Store()
{
    static CallbackStore store;
    return store;
}

// The prefix of answer keys whose double is a date (seconds since 1970-01-01 UTC).
const std::string DatePrefix = "date:";

CefRefPtr<CefV8Value> BinaryToV8(CefRefPtr<CefBinaryValue> binary)
{
    // A missing binary becomes a script null, which still counts as a value, unlike the null
    // pointer that stands for no value at all.
    if (!binary)
        return CefV8Value::CreateNull();
    const std::string& bytes = binary->GetBytes();
    return CefV8Value::CreateArrayBuffer(bytes.data(), bytes.size());
}

CefRefPtr<CefV8Value> ListToV8(CefRefPtr<CefBrowser> browser, CefRefPtr<CefListValue> list)
{
    const size_t size = list ? list->GetSize() : 0;
    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(static_cast<int>(size));
    for (size_t i = 0; array && i < size; ++i)
    {
        CefRefPtr<CefV8Value> item = ListItemToV8(browser, i, list);
        // An item without a script value leaves its index unset, so later items keep their
        // positions: if the second of three does not convert, indexes 0 and 2 are set.
        if (item)
            array->SetValue(static_cast<int>(i), item);
    }
    return array;
}

// The frame a created function's request leaves from: the caller's.
CefRefPtr<CefFrame> CallingFrame(CefRefPtr<CefBrowser> browser)
{
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    CefRefPtr<CefFrame> frame = context ? context->GetFrame() : nullptr;
    // Outside any script context there is no caller, so the main frame stands in; without a
    // browser either, the result is null.
    if (!frame && browser)
        frame = browser->GetMainFrame();
    return frame;
}
} // namespace

// ---- The store ---------------------------------------------------------------------------

void JsCallbackEntry::Invoke(CefRefPtr<CefV8Value> value) const
{
    if (!function || !function->IsFunction())
        return;
    // An entry stored while no context was current falls back on the context the function itself
    // was made in.
    CefRefPtr<CefV8Context> target = context ? context : CefV8Context::FromJSC(jsc_value_get_context(function->GetJSCValue()));
    if (!target)
        return;
    // From here on there must be no early return: the Exit below has to match this Enter.
    target->Enter();
    // The callback runs inside a guard of the page's own: what it throws is thrown again from
    // a task of its own, so the engine reports it as every uncaught exception (the console,
    // window.onerror) while the call's other callbacks still run.
    CefRefPtr<CefV8Value> guard;
    CefRefPtr<CefV8Exception> failed;
    if (target->Eval("(function (callback, given, value) {"
                     "  try { if (given) callback(value); else callback(); }"
                     "  catch (error) { setTimeout(function () { throw error; }, 0); }"
                     "})",
                     guard, failed) &&
        guard && guard->IsFunction())
    {
        // A null pointer means the callback is called with no argument, so its arguments.length is
        // 0; a script null is passed on as an ordinary argument. The guard needs the flag because
        // it receives a third argument in both cases.
        const bool given = value != nullptr;
        guard->ExecuteFunction(nullptr, {function, CefV8Value::CreateBool(given),
                                         given ? value : CefV8Value::CreateUndefined()});
        guard->ClearException();
    }
    target->Exit();
    function->ClearException();
}

// Stores the function with the context current at the call, in which its answers will later be
// built. The keepAlive value is only held, not used: it stays referenced until the entry is
// removed.
int32_t RegisterJsCallback(CefRefPtr<CefV8Value> function, CefRefPtr<CefBrowser>, CefRefPtr<CefV8Value> keepAlive)
{
    // Ids are never negative, so -1 cannot be mistaken for one.
    if (!function)
        return -1;
    CallbackStore& store = Store();
    const int32_t id = store.counter;
    // After 2147483647 comes 0, as adding one there would overflow a signed integer.
    store.counter = store.counter == std::numeric_limits<int32_t>::max() ? 0 : store.counter + 1;
    store.entries[id] = JsCallbackEntry{CefV8Context::GetCurrentContext(), function, keepAlive};
    return id;
}

bool JsCallbacks::Find(int32_t id, JsCallbackEntry& entry)
{
    const auto found = Store().entries.find(id);
    if (found == Store().entries.end())
        return false;
    // Hands out a copy, so the caller's entry stays usable even if the callback it runs changes
    // the store.
    entry = found->second;
    return true;
}

void JsCallbacks::Remove(int32_t id)
{
    // Releases the function, its context and the kept value together; an id that is not held
    // changes nothing.
    Store().entries.erase(id);
}

size_t JsCallbacks::Count()
{
    return Store().entries.size();
}

// ---- Answer values -----------------------------------------------------------------------

CefRefPtr<CefV8Value> ListItemToV8(CefRefPtr<CefBrowser> browser, size_t index, CefRefPtr<CefListValue> list)
{
    if (!list)
        return nullptr;
    switch (list->GetType(index))
    {
    case VTYPE_STRING: return CefV8Value::CreateString(list->GetString(index));
    case VTYPE_BOOL: return CefV8Value::CreateBool(list->GetBool(index));
    case VTYPE_BINARY: return BinaryToV8(list->GetBinary(index));
    case VTYPE_LIST: return ListToV8(browser, list->GetList(index));
    case VTYPE_DICTIONARY: return DictionaryToV8(browser, list->GetDictionary(index));
    // Null here reaches Invoke as a call without an argument when the item is the answer itself.
    default: return nullptr;
    }
}

// Converts nested dictionaries and lists by recursion, to whatever depth the answer has. A missing
// dictionary becomes an empty object, so the page can read properties of it without a check.
CefRefPtr<CefV8Value> DictionaryToV8(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDictionaryValue> dictionary)
{
    if (!dictionary)
        return CefV8Value::CreateObject();
    CefRefPtr<CefV8Value> object = CefV8Value::CreateObject();
    if (!object)
        return nullptr;
    CefDictionaryValue::KeyList keys;
    dictionary->GetKeys(keys);
    for (const CefString& key : keys)
    {
        CefString name = key;
        CefRefPtr<CefV8Value> value;
        switch (dictionary->GetType(key))
        {
        case VTYPE_STRING: value = CefV8Value::CreateString(dictionary->GetString(key)); break;
        case VTYPE_BOOL: value = CefV8Value::CreateBool(dictionary->GetBool(key)); break;
        case VTYPE_INT: value = CefV8Value::CreateInt(dictionary->GetInt(key)); break;
        case VTYPE_DOUBLE:
            // The prefix is cut from the property name: a double under "date:modified" becomes a
            // date named "modified". It has this meaning for doubles only; a string under such a
            // key keeps the full name.
            if (key.size() >= DatePrefix.size() && key.compare(0, DatePrefix.size(), DatePrefix) == 0)
            {
                name = key.substr(DatePrefix.size());
                value = CefV8Value::CreateDate(dictionary->GetDouble(key));
            }
            else
                value = CefV8Value::CreateDouble(dictionary->GetDouble(key));
            break;
        case VTYPE_LIST: value = ListToV8(browser, dictionary->GetList(key)); break;
        case VTYPE_BINARY: value = BinaryToV8(dictionary->GetBinary(key)); break;
        case VTYPE_DICTIONARY: value = DictionaryToV8(browser, dictionary->GetDictionary(key)); break;
        default: break;
        }
        // A key whose type has no case above is left out of the object, not set to null.
        if (value)
            object->SetValue(name, value, V8_PROPERTY_ATTRIBUTE_NONE);
    }
    return object;
}

// Each key names the property the page sees, while the "function" string inside its dictionary
// names the operation, which Execute compares. The rest of that dictionary, such as "path", stays
// with the handler until the call.
void AddAnswerFunctions(CefRefPtr<CefBrowser> browser, CefRefPtr<CefV8Value> object,
                        CefRefPtr<CefDictionaryValue> functions)
{
    if (!object || !object->IsObject() || !functions)
        return;
    CefDictionaryValue::KeyList keys;
    functions->GetKeys(keys);
    for (const CefString& key : keys)
    {
        CefRefPtr<CefDictionaryValue> function = functions->GetDictionary(key);
        if (!function || function->GetType("function") != VTYPE_STRING || function->GetString("function").empty())
            continue;
        object->SetValue(key,
                         CefV8Value::CreateFunction(function->GetString("function"),
                                                    new BrowserApp::CallbackV8Handler(browser, function)),
                         V8_PROPERTY_ATTRIBUTE_NONE);
    }
}

// ---- Functions made from answers ---------------------------------------------------------

BrowserApp::CallbackV8Handler::CallbackV8Handler(CefRefPtr<CefBrowser> browser,
                                                 CefRefPtr<CefDictionaryValue> dictionary)
    : m_browser(browser), m_dictionary(dictionary)
{
}

// Sends the request and returns at once; the result comes later through the callback. Errors also
// return true, since the call counts as handled and the exception text is what makes it throw in
// the page.
bool BrowserApp::CallbackV8Handler::Execute(const CefString& name, CefRefPtr<CefV8Value> object,
                                            const CefV8ValueList& arguments, CefRefPtr<CefV8Value>&,
                                            CefString& exception)
{
    VIEWSHELL_SCOPE("CallbackV8Handler::Execute", "BrowserApp::CallbackV8Handler::Execute");
    const bool listing = name == "dirAsync";
    if (!listing && name != "readFileAsBlob")
    {
        exception = "Unkwnown callback function " + name;
        return true;
    }
    if (arguments.empty())
    {
        exception = "Missing callback parameter";
        return true;
    }
    if (!arguments[0]->IsFunction())
    {
        exception = "Callback parameter is not a function";
        return true;
    }
    // The object the function was called on is kept alive with the callback until the last answer.
    const int32_t id = RegisterJsCallback(arguments[0], m_browser, object);
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(listing ? "enumerateDir" : "readFileData");
    CefRefPtr<CefListValue> items = message->GetArgumentList();
    items->SetString(0, m_dictionary->GetString("path"));
    // Only a real boolean true as second argument sets this; a number 1 counts as false. A file
    // read leaves item 1 unset, and the id stays at item 2 for both messages.
    if (listing)
        items->SetBool(1, arguments.size() >= 2 && arguments[1]->IsBool() && arguments[1]->GetBoolValue());
    items->SetInt(2, id);
    if (CefRefPtr<CefFrame> frame = CallingFrame(m_browser))
        frame->SendProcessMessage(PID_BROWSER, message);
    return true;
}

// ---- Answers -----------------------------------------------------------------------------

bool BrowserApp::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, cef_process_id_t,
                                          CefRefPtr<CefProcessMessage> message)
{
    VIEWSHELL_SCOPE("BrowserApp::OnProcessMessageReceived", "BrowserApp::OnProcessMessageReceived");
    const CefString& name = message->GetName();
    // An iteration message leaves the entry in place for more: three iterations and one final
    // message call the function four times under the same id.
    const bool last = name == "js_callback";
    if (!last && name != "js_callback_iteration")
        return false;
    CefRefPtr<CefListValue> items = message->GetArgumentList();
    JsCallbackEntry entry;
    // An id the process does not hold (answered already, or stored by the web process a
    // navigation replaced) is left alone.
    if (items->GetType(0) != VTYPE_INT || !JsCallbacks::Find(items->GetInt(0), entry))
        return true;
    const int32_t id = items->GetInt(0);
    // The script values must be made in the context that registered the callback. It is left again
    // before Invoke, which enters it by itself.
    if (entry.context)
        entry.context->Enter();
    CefRefPtr<CefV8Value> value = ListItemToV8(browser, 1, items);
    // The browser's own functions come apart from the value (item 2), never from within it.
    if (items->GetType(2) == VTYPE_DICTIONARY)
        AddAnswerFunctions(browser, value, items->GetDictionary(2));
    if (entry.context)
        entry.context->Exit();
    entry.Invoke(value);
    // Removed only after the call, and by the id read from the message, since the entry is a copy
    // and does not know its number.
    if (last)
        JsCallbacks::Remove(id);
    return true;
}
