#pragma once
// Answers to the page's messages: "js_callback" (the last answer for a callback id) or
// "js_callback_iteration" (one of several), item 0 the id, item 1 the value, item 2 the
// browser's own functions for that value. The frame's SendProcessMessage may be called from
// any thread; the page gets the answers in order.
//
// Functions travel apart from the value: item 2 maps a property name of the value's object
// to {"function": name, "path": folder}, and only these become functions in the page. So
// nothing a value holds (a setting the page stored, a file's name) can pose as one.

#include "platform/CefBrowser.h"
#include "platform/CefProcessMessage.h"

namespace PageAnswer
{
constexpr const char* Last = "js_callback";
constexpr const char* Iteration = "js_callback_iteration";

constexpr size_t ValueItem = 1;
constexpr size_t FunctionsItem = 2;

// An answer's value with the functions the page gets as properties of its object.
struct Reply
{
    Reply(CefRefPtr<CefValue> value = nullptr, CefRefPtr<CefDictionaryValue> functions = nullptr)
        : value(value), functions(functions)
    {
    }
    CefRefPtr<CefValue> value;
    CefRefPtr<CefDictionaryValue> functions;
};

// Sends [id, value, functions] under the name; a null value sends the id alone.
inline void Send(CefRefPtr<CefFrame> frame, const char* name, int callbackId, const Reply& reply)
{
    if (!frame)
        return;
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    CefRefPtr<CefListValue> arguments = message->GetArgumentList();
    arguments->SetInt(0, callbackId);
    if (reply.value)
        arguments->SetValue(ValueItem, reply.value);
    if (reply.value && reply.functions)
        arguments->SetDictionary(FunctionsItem, reply.functions);
    frame->SendProcessMessage(PID_RENDERER, message);
}

// The functions item with one listing function: the page's property `dirAsync` lists the
// folder.
inline CefRefPtr<CefDictionaryValue> DirAsync(const std::string& folder)
{
    CefRefPtr<CefDictionaryValue> function = CefDictionaryValue::Create();
    function->SetString("function", "dirAsync");
    function->SetString("path", folder);
    CefRefPtr<CefDictionaryValue> functions = CefDictionaryValue::Create();
    functions->SetDictionary("dirAsync", function);
    return functions;
}

inline CefRefPtr<CefValue> Bool(bool flag)
{
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetBool(flag);
    return value;
}

inline CefRefPtr<CefValue> String(const CefString& text)
{
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetString(text);
    return value;
}

inline CefRefPtr<CefValue> Dictionary(CefRefPtr<CefDictionaryValue> dictionary)
{
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetDictionary(dictionary);
    return value;
}
} // namespace PageAnswer
