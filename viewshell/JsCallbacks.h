#pragma once
// The page side of answers: the store of the page's callbacks under numeric ids, and the
// conversion of an answer's value into a script value. One store serves every page and
// frame of a web process; it lives on the process's main thread and takes no locks.

#include "platform/CefV8.h"
#include "platform/CefValues.h"

#include <cstdint>

class CefBrowser;

// One stored callback.
struct JsCallbackEntry
{
    CefRefPtr<CefV8Context> context;   // where the callback runs
    CefRefPtr<CefV8Value> function;    // as the page passed it (not checked to be a function)
    CefRefPtr<CefV8Value> keepAlive;   // held only to live as long as the entry

    // Calls the function with the one value (nothing when it is no function); its result
    // and whatever it throws are ignored.
    void Invoke(CefRefPtr<CefV8Value> value) const;
};

// Stores the function under a new id (never negative, never reused by the process) with
// the current context, the one of the frame that called; -1 and nothing stored for a null
// function.
int32_t RegisterJsCallback(CefRefPtr<CefV8Value> function, CefRefPtr<CefBrowser> browser,
                           CefRefPtr<CefV8Value> keepAlive);

namespace JsCallbacks
{
// A copy of the entry under the id; false when there is none.
bool Find(int32_t id, JsCallbackEntry& entry);
void Remove(int32_t id);
size_t Count();
} // namespace JsCallbacks

// One list item as a script value, in the current context; null for integers, doubles,
// null and missing items.
CefRefPtr<CefV8Value> ListItemToV8(CefRefPtr<CefBrowser> browser, size_t index, CefRefPtr<CefListValue> list);
// A dictionary as a plain object: whatever its entries hold (a "function" entry too), it is
// data, never a function.
CefRefPtr<CefV8Value> DictionaryToV8(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDictionaryValue> dictionary);
// Sets the browser's functions of an answer (its item 2: property name to {"function": name,
// "path": ...}) on the answer's object; nothing when the value is no object.
void AddAnswerFunctions(CefRefPtr<CefBrowser> browser, CefRefPtr<CefV8Value> object,
                        CefRefPtr<CefDictionaryValue> functions);
