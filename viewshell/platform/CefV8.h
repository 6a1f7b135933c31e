#pragma once
// Script values of a page as the browser engine's V8 API names them, over the engine's
// JavaScriptCore values (render side: the web-process extension and programs that run
// script without a page). Numbers, texts and flags read as the engine reads them, not as
// JavaScript converts them: GetStringValue of a non-string is "", GetIntValue of a
// non-integral number 0, GetBoolValue of a non-boolean false.
//
// Values are made in the current context: the innermost one entered, which during a call
// of a function made here is the context of the caller's frame.

#include "platform/CefBase.h"

#include <cstdint>
#include <vector>

typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

class CefBrowser;
class CefFrame;
class CefV8Value;

using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

enum cef_v8_propertyattribute_t
{
    V8_PROPERTY_ATTRIBUTE_NONE = 0,
    V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
    V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
    V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
};

// The native side of functions made with CefV8Value::CreateFunction. A true result with an
// exception text throws an Error with that message into the page; true without one returns
// retval (undefined when unset); false returns undefined and ignores both.
class CefV8Handler : public CefBaseRefCounted
{
public:
    // object: the call's receiver; the engine does not hand it over, so it is undefined.
    virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                         CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
};

class CefV8Exception : public CefBaseRefCounted
{
public:
    explicit CefV8Exception(CefString message) : m_message(std::move(message)) {}
    const CefString& GetMessage() const { return m_message; }

private:
    CefString m_message;
};

// The script context of one frame's window object in one script world.
class CefV8Context : public CefBaseRefCounted
{
public:
    // Ties the engine's context to its page and frame; later wrappers of the same context
    // (GetCurrentContext during a call) know them too.
    static CefRefPtr<CefV8Context> Create(JSCContext* context, CefRefPtr<CefBrowser> browser,
                                          CefRefPtr<CefFrame> frame);
    // The innermost entered context; null when none is.
    static CefRefPtr<CefV8Context> GetCurrentContext();
    static bool InContext() { return GetCurrentContext() != nullptr; }

    ~CefV8Context() override;

    CefRefPtr<CefBrowser> GetBrowser() const;
    CefRefPtr<CefFrame> GetFrame() const;
    CefRefPtr<CefV8Value> GetGlobal();
    // Makes this the current context until the matching Exit.
    bool Enter();
    bool Exit();
    bool IsSame(CefRefPtr<CefV8Context> other) const { return other && other->m_context == m_context; }
    // Runs script in the context: false with the exception's message when it throws.
    bool Eval(const CefString& code, CefRefPtr<CefV8Value>& retval, CefRefPtr<CefV8Exception>& exception);

    JSCContext* GetJSCContext() const { return m_context; }
    // The wrapper of an engine context (its page and frame when Create tied them).
    static CefRefPtr<CefV8Context> FromJSC(JSCContext* context);

private:
    explicit CefV8Context(JSCContext* context);
    JSCContext* m_context;
};

class CefV8Value : public CefBaseRefCounted
{
public:
    // Each is made in the current context; null when there is none.
    static CefRefPtr<CefV8Value> CreateUndefined();
    static CefRefPtr<CefV8Value> CreateNull();
    static CefRefPtr<CefV8Value> CreateBool(bool value);
    static CefRefPtr<CefV8Value> CreateInt(int32_t value);
    static CefRefPtr<CefV8Value> CreateUInt(uint32_t value);
    static CefRefPtr<CefV8Value> CreateDouble(double value);
    // A Date of the seconds since 1970-01-01 UTC.
    static CefRefPtr<CefV8Value> CreateDate(double secondsSinceEpoch);
    static CefRefPtr<CefV8Value> CreateString(const CefString& value);
    static CefRefPtr<CefV8Value> CreateObject();
    static CefRefPtr<CefV8Value> CreateArray(int length);
    // The bytes are copied into memory the engine allocates and frees with the buffer (it
    // refuses buffers over memory of ours).
    static CefRefPtr<CefV8Value> CreateArrayBuffer(const void* data, size_t size);
    static CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler);

    // Takes a reference of the engine's value.
    static CefRefPtr<CefV8Value> Wrap(JSCValue* value);
    ~CefV8Value() override;

    bool IsValid() const { return m_value != nullptr; }
    bool IsUndefined() const;
    bool IsNull() const;
    bool IsBool() const;
    bool IsInt() const;
    bool IsUInt() const;
    bool IsDouble() const;
    bool IsDate() const;
    bool IsString() const;
    bool IsObject() const;
    bool IsArray() const;
    bool IsArrayBuffer() const;
    bool IsFunction() const;
    bool IsSame(CefRefPtr<CefV8Value> that) const;

    bool GetBoolValue() const;
    int32_t GetIntValue() const;
    uint32_t GetUIntValue() const;
    double GetDoubleValue() const;
    CefString GetStringValue() const;
    // A string whose every code unit converts to UTF-8: its whole text. False (text left as
    // it was) for a value that is no string and for one holding a lone surrogate, which the
    // engine's conversion would cut off at that point.
    bool GetWholeString(CefString& text) const;

    // Objects: false (nothing appended) for other values.
    bool GetKeys(std::vector<CefString>& keys) const;
    bool HasValue(const CefString& key) const;
    CefRefPtr<CefV8Value> GetValue(const CefString& key) const;
    CefRefPtr<CefV8Value> GetValue(int index) const;
    bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, cef_v8_propertyattribute_t attribute);
    bool SetValue(int index, CefRefPtr<CefV8Value> value);
    int GetArrayLength() const;
    size_t GetArrayBufferByteLength() const;
    CefString GetFunctionName() const;

    // Calls the function with no receiver; null when it throws (GetException then tells).
    CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments);
    // The same inside the context (entered for the call).
    CefRefPtr<CefV8Value> ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> object,
                                                     const CefV8ValueList& arguments);
    bool HasException() const { return m_exception != nullptr; }
    CefRefPtr<CefV8Exception> GetException() const { return m_exception; }
    bool ClearException()
    {
        m_exception = nullptr;
        return true;
    }

    JSCValue* GetJSCValue() const { return m_value; }

private:
    explicit CefV8Value(JSCValue* value);
    bool IsInt32Number() const;
    JSCValue* m_value;
    CefRefPtr<CefV8Exception> m_exception;
};
