#pragma once
// A message between the browser process and a page's web process: a name and a list of
// arguments. It travels as the engine's user message (name, then the list as a GVariant);
// the frame id, URL and callback id the Parts put in a message travel inside the list.

#include "platform/CefValues.h"

class CefProcessMessage : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefProcessMessage> Create(const CefString& name);
    // From the wire: the name and the arguments' variant (an array of values).
    static CefRefPtr<CefProcessMessage> FromVariant(const CefString& name, GVariant* arguments);

    const CefString& GetName() const { return m_name; }
    CefRefPtr<CefListValue> GetArgumentList() const { return m_arguments; }
    CefRefPtr<CefProcessMessage> Copy() const;
    // The arguments' wire form (floating).
    GVariant* ArgumentsToVariant() const;

private:
    CefString m_name;
    CefRefPtr<CefListValue> m_arguments = CefListValue::Create();
};
