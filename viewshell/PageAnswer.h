#pragma once
// Answers to the page's messages: "js_callback" (the last answer for a callback id) or
// "js_callback_iteration" (one of several), item 0 the id, item 1 the value. The frame's
// SendProcessMessage may be called from any thread; the page gets the answers in order.

#include "platform/CefBrowser.h"
#include "platform/CefProcessMessage.h"

namespace PageAnswer
{
constexpr const char* Last = "js_callback";
constexpr const char* Iteration = "js_callback_iteration";

// Sends [id, value] under the name; a null value sends the id alone.
inline void Send(CefRefPtr<CefFrame> frame, const char* name, int callbackId, CefRefPtr<CefValue> value)
{
    if (!frame)
        return;
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    CefRefPtr<CefListValue> arguments = message->GetArgumentList();
    arguments->SetInt(0, callbackId);
    if (value)
        arguments->SetValue(1, value);
    frame->SendProcessMessage(PID_RENDERER, message);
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
