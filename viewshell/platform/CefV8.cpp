/*
 * Offers V8-style contexts and values on top of JavaScriptCore's GLib API. Each non-empty
 * CefV8Value holds its own reference to a JSCValue, and Adopt and Wrap are the two ways in,
 * depending on whether the caller hands over a reference or only lends one. The Create functions
 * build values in the innermost context of a per-thread stack and return null when it is empty, so
 * they have to be called between Enter and Exit; CallHandler and Eval arrange that for the code
 * they run. Script errors stay pending on the engine context until TakeException collects them.
 */
#include "platform/CefV8.h"

#include "platform/CefBrowser.h"

#include <jsc/jsc.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// The page and frame of an engine context, kept as the context's own data.
struct ContextTies
{
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<CefFrame> frame;
};

const char* const TiesKey = "viewshell-v8-ties";

// Entered contexts, innermost last (the render side runs script on one thread).
std::vector<CefRefPtr<CefV8Context>>& EnteredContexts()
{
    // Each thread has its own stack, so a context entered on one thread is not current on another.
    static thread_local std::vector<CefRefPtr<CefV8Context>> entered;
    return entered;
}

JSCContext* CurrentJSC()
{
    // The returned pointer is borrowed; the wrapper on the stack keeps it alive while the context
    // stays entered.
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    return context ? context->GetJSCContext() : nullptr;
}

// Takes over a new reference of the engine (null stays null).
CefRefPtr<CefV8Value> Adopt(JSCValue* value)
{
    if (value == nullptr)
        return nullptr;
    // Wrap adds a reference of its own, so the one handed over is dropped next and the wrapper
    // ends up as the only new holder.
    CefRefPtr<CefV8Value> wrapped = CefV8Value::Wrap(value);
    g_object_unref(value);
    return wrapped;
}

// Takes the context's pending exception away (its message), or empty when there is none.
CefRefPtr<CefV8Exception> TakeException(JSCContext* context)
{
    JSCException* exception = jsc_context_get_exception(context);
    if (exception == nullptr)
        return nullptr;
    const char* message = jsc_exception_get_message(exception);
    // The message belongs to the engine's exception, so it goes into the new object before the
    // clear below can free it.
    CefRefPtr<CefV8Exception> taken(new CefV8Exception(message != nullptr ? message : ""));
    jsc_context_clear_exception(context);
    return taken;
}

// What a function made by CreateFunction carries.
struct FunctionBinding
{
    // One binding is allocated per function and freed by DeleteBinding when the engine lets go of
    // that function.
    CefString name;
    CefRefPtr<CefV8Handler> handler;
};

// The entry point for script calls to functions made by CreateFunction. It turns the arguments
// into wrappers, runs the handler with the calling context entered, and translates the outcome
// into a return value or a thrown exception.
JSCValue* CallHandler(GPtrArray* arguments, gpointer data)
{
    auto* binding = static_cast<FunctionBinding*>(data);
    JSCContext* engineContext = jsc_context_get_current();
    CefRefPtr<CefV8Context> context = CefV8Context::FromJSC(engineContext);
    // Without this the handler's own calls to CreateString, CreateObject and the like would find
    // no current context and return null.
    context->Enter();
    CefV8ValueList list;
    // The array only lends its values; Wrap takes references, so a handler may keep an argument
    // after the call.
    for (guint i = 0; arguments != nullptr && i < arguments->len; ++i)
        list.push_back(CefV8Value::Wrap(static_cast<JSCValue*>(g_ptr_array_index(arguments, i))));
    CefRefPtr<CefV8Value> result;
    CefString exception;
    const bool handled = binding->handler->Execute(binding->name, CefV8Value::CreateUndefined(), list, result, exception);
    context->Exit();
    // The exception text counts only when the handler returned true. A handler that returns false
    // yields undefined, whatever it wrote there.
    if (handled && !exception.empty())
    {
        jsc_context_throw(engineContext, exception.c_str());
        return nullptr;
    }
    // The engine takes over the returned reference, so an extra one is added for it; the wrapper
    // still drops its own when it goes.
    if (handled && result && result->IsValid())
        return JSC_VALUE(g_object_ref(result->GetJSCValue()));
    return jsc_value_new_undefined(engineContext);
}

void DeleteBinding(gpointer data)
{
    delete static_cast<FunctionBinding*>(data);
}

// The number as the engine's V8 reads it: an integer when it is one within 32 bits.
bool IntegralIn(double number, double low, double high)
{
    // The finite test comes first because infinity equals its own floor. 3.0 passes and 3.5 does
    // not; -0.0 is turned away because an integer would lose its sign.
    return std::isfinite(number) && std::floor(number) == number && number >= low && number <= high &&
           !(number == 0.0 && std::signbit(number));
}
} // namespace

// ---- CefV8Context ------------------------------------------------------------------------

CefV8Context::CefV8Context(JSCContext* context) : m_context(JSC_CONTEXT(g_object_ref(context))) {}

CefV8Context::~CefV8Context()
{
    g_object_unref(m_context);
}

CefRefPtr<CefV8Context> CefV8Context::Create(JSCContext* context, CefRefPtr<CefBrowser> browser,
                                             CefRefPtr<CefFrame> frame)
{
    if (context == nullptr)
        return nullptr;
    // The ties sit on the engine context and not on the wrapper, so other wrappers made by FromJSC
    // for it find the same browser and frame. Calling Create again replaces them, and GLib frees
    // the old pair through the given function.
    g_object_set_data_full(G_OBJECT(context), TiesKey, new ContextTies{browser, frame},
                           [](gpointer data) { delete static_cast<ContextTies*>(data); });
    return new CefV8Context(context);
}

CefRefPtr<CefV8Context> CefV8Context::FromJSC(JSCContext* context)
{
    // Adds no ties, so GetBrowser and GetFrame give null unless Create has run for this engine
    // context.
    return context != nullptr ? new CefV8Context(context) : nullptr;
}

CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext()
{
    const auto& entered = EnteredContexts();
    return entered.empty() ? nullptr : entered.back();
}

CefRefPtr<CefBrowser> CefV8Context::GetBrowser() const
{
    auto* ties = static_cast<ContextTies*>(g_object_get_data(G_OBJECT(m_context), TiesKey));
    return ties != nullptr ? ties->browser : nullptr;
}

CefRefPtr<CefFrame> CefV8Context::GetFrame() const
{
    auto* ties = static_cast<ContextTies*>(g_object_get_data(G_OBJECT(m_context), TiesKey));
    return ties != nullptr ? ties->frame : nullptr;
}

CefRefPtr<CefV8Value> CefV8Context::GetGlobal()
{
    return Adopt(jsc_context_get_global_object(m_context));
}

bool CefV8Context::Enter()
{
    // The stack holds a reference, which keeps the wrapper alive until the matching Exit. Entering
    // twice needs two exits.
    EnteredContexts().push_back(this);
    return true;
}

bool CefV8Context::Exit()
{
    auto& entered = EnteredContexts();
    for (auto it = entered.rbegin(); it != entered.rend(); ++it)
    {
        // Compares engine contexts and not wrappers, since FromJSC makes a new wrapper at each
        // call. The search runs from the innermost entry, so nested entries of one context come
        // off in the right order.
        if ((*it)->m_context == m_context)
        {
            // A reverse iterator's base lies one element past the one it refers to, hence the
            // step. With A and B entered and A leaving, the iterator at A has base index 1, and
            // its successor has base index 0, which is A.
            entered.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

bool CefV8Context::Eval(const CefString& code, CefRefPtr<CefV8Value>& retval, CefRefPtr<CefV8Exception>& exception)
{
    Enter();
    CefRefPtr<CefV8Value> result = Adopt(jsc_context_evaluate(m_context, code.c_str(), static_cast<gssize>(code.size())));
    // Also resets the caller's exception to null on success. When the script threw, retval is left
    // as it was.
    exception = TakeException(m_context);
    Exit();
    if (exception)
        return false;
    retval = result;
    return true;
}

// ---- CefV8Value: making ------------------------------------------------------------------

CefV8Value::CefV8Value(JSCValue* value) : m_value(value != nullptr ? JSC_VALUE(g_object_ref(value)) : nullptr) {}

CefV8Value::~CefV8Value()
{
    if (m_value != nullptr)
        g_object_unref(m_value);
}

CefRefPtr<CefV8Value> CefV8Value::Wrap(JSCValue* value)
{
    return value != nullptr ? new CefV8Value(value) : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined()
{
    JSCContext* context = CurrentJSC();
    return context != nullptr ? Adopt(jsc_value_new_undefined(context)) : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::CreateNull()
{
    JSCContext* context = CurrentJSC();
    return context != nullptr ? Adopt(jsc_value_new_null(context)) : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value)
{
    JSCContext* context = CurrentJSC();
    return context != nullptr ? Adopt(jsc_value_new_boolean(context, value)) : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::CreateInt(int32_t value)
{
    // Script numbers are doubles, which hold every 32-bit integer exactly, so IsInt recognises the
    // value again later.
    return CreateDouble(value);
}

CefRefPtr<CefV8Value> CefV8Value::CreateUInt(uint32_t value)
{
    return CreateDouble(value);
}

CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value)
{
    JSCContext* context = CurrentJSC();
    return context != nullptr ? Adopt(jsc_value_new_number(context, value)) : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::CreateDate(double secondsSinceEpoch)
{
    JSCContext* context = CurrentJSC();
    if (context == nullptr)
        return nullptr;
    // Date is looked up in the context by name. If what is found there cannot be constructed, date
    // stays null and so does the result.
    JSCValue* constructor = jsc_context_get_value(context, "Date");
    JSCValue* date = nullptr;
    // Script dates count milliseconds, so 1.5 seconds is passed as 1500.0.
    if (jsc_value_is_constructor(constructor))
        date = jsc_value_constructor_call(constructor, G_TYPE_DOUBLE, secondsSinceEpoch * 1000.0, G_TYPE_NONE);
    g_object_unref(constructor);
    // Clears an error from the constructor, so it does not stay pending for a later call to pick
    // up.
    TakeException(context);
    return Adopt(date);
}

CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value)
{
    JSCContext* context = CurrentJSC();
    if (context == nullptr)
        return nullptr;
    // Passed with its size, so a NUL inside the text does not cut the string short.
    GBytes* bytes = g_bytes_new(value.data(), value.size());
    CefRefPtr<CefV8Value> made = Adopt(jsc_value_new_string_from_bytes(context, bytes));
    g_bytes_unref(bytes);
    return made;
}

CefRefPtr<CefV8Value> CefV8Value::CreateObject()
{
    JSCContext* context = CurrentJSC();
    return context != nullptr ? Adopt(jsc_value_new_object(context, nullptr, nullptr)) : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::CreateArray(int length)
{
    JSCContext* context = CurrentJSC();
    if (context == nullptr)
        return nullptr;
    CefRefPtr<CefV8Value> array = Adopt(jsc_value_new_array(context, G_TYPE_NONE));
    if (array && length > 0)
    {
        // Setting length makes room without elements: CreateArray(3) has length 3 and its entries
        // read as undefined. Zero or a negative length leaves the array empty.
        JSCValue* size = jsc_value_new_number(context, length);
        jsc_value_object_set_property(array->m_value, "length", size);
        g_object_unref(size);
    }
    return array;
}

CefRefPtr<CefV8Value> CefV8Value::CreateArrayBuffer(const void* data, size_t size)
{
    JSCContext* context = CurrentJSC();
    if (context == nullptr)
        return nullptr;
    // A typed array's own buffer: the engine allocates it, the bytes go in once.
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    if (array == nullptr)
    {
        TakeException(context);
        return nullptr;
    }
    gsize length = 0;
    void* target = jsc_value_typed_array_get_data(array, &length);
    // The engine reports the length in elements, which for 8-bit ones equals bytes. Null data
    // skips the copy, leaving the zeros a new typed array starts with.
    if (target != nullptr && data != nullptr && length == size && size > 0)
        std::memcpy(target, data, size);
    // Returns a reference to the buffer itself, so the typed array around it can be released.
    JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
    g_object_unref(array);
    return Adopt(buffer);
}

CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler)
{
    JSCContext* context = CurrentJSC();
    if (context == nullptr || !handler)
        return nullptr;
    // The function owns the new binding, and with it a reference to the handler, until the engine
    // calls DeleteBinding.
    return Adopt(jsc_value_new_function_variadic(context, name.c_str(), G_CALLBACK(&CallHandler),
                                                 new FunctionBinding{name, handler}, &DeleteBinding, JSC_TYPE_VALUE));
}

// ---- CefV8Value: reading -----------------------------------------------------------------

bool CefV8Value::IsUndefined() const { return m_value != nullptr && jsc_value_is_undefined(m_value); }
bool CefV8Value::IsNull() const { return m_value != nullptr && jsc_value_is_null(m_value); }
bool CefV8Value::IsBool() const { return m_value != nullptr && jsc_value_is_boolean(m_value); }
bool CefV8Value::IsString() const { return m_value != nullptr && jsc_value_is_string(m_value); }
bool CefV8Value::IsObject() const { return m_value != nullptr && jsc_value_is_object(m_value); }
bool CefV8Value::IsArray() const { return m_value != nullptr && jsc_value_is_array(m_value); }
bool CefV8Value::IsArrayBuffer() const { return m_value != nullptr && jsc_value_is_array_buffer(m_value); }
bool CefV8Value::IsFunction() const { return m_value != nullptr && jsc_value_is_function(m_value); }

bool CefV8Value::IsDate() const
{
    return IsObject() && jsc_value_object_is_instance_of(m_value, "Date");
}

bool CefV8Value::IsInt32Number() const
{
    // Tests the value, not how it was made: 7.0 counts as an integer, while 3000000000 is beyond
    // the signed range and fails.
    return m_value != nullptr && jsc_value_is_number(m_value) &&
           IntegralIn(jsc_value_to_double(m_value), std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<int32_t>::max());
}

// As the engine's V8 layer: integers and unsigned integers answer to both questions.
bool CefV8Value::IsInt() const { return IsInt32Number() || IsUInt(); }

bool CefV8Value::IsUInt() const
{
    // Signed integers pass as well, so -1 answers true here. 3000000000 passes through the second
    // test, and 5.5 passes neither.
    return IsInt32Number() || (m_value != nullptr && jsc_value_is_number(m_value) &&
                               IntegralIn(jsc_value_to_double(m_value), 0, std::numeric_limits<uint32_t>::max()));
}

// True for any script number, so a value for which IsInt holds is a double too.
bool CefV8Value::IsDouble() const { return m_value != nullptr && jsc_value_is_number(m_value); }

bool CefV8Value::IsSame(CefRefPtr<CefV8Value> that) const
{
    // An empty wrapper is the same as nothing, not even another empty one.
    if (!that || m_value == nullptr || that->m_value == nullptr)
        return false;
    if (m_value == that->m_value)
        return true;
    // Two wrappers of one object: compared by identity in the script.
    JSCContext* context = jsc_value_get_context(m_value);
    // Object.is differs from === in two cases: NaN is the same as NaN, and 0 is not the same as
    // -0.
    JSCValue* is = jsc_context_evaluate(context, "Object.is", -1);
    JSCValue* same = jsc_value_is_function(is) ? jsc_value_function_call(is, JSC_TYPE_VALUE, m_value, JSC_TYPE_VALUE,
                                                                         that->m_value, G_TYPE_NONE)
                                               : nullptr;
    const bool result = same != nullptr && jsc_value_to_boolean(same);
    if (same != nullptr)
        g_object_unref(same);
    g_object_unref(is);
    // Takes away an error raised by the comparison, which then counts as not the same.
    TakeException(context);
    return result;
}

bool CefV8Value::GetBoolValue() const
{
    return IsBool() && jsc_value_to_boolean(m_value);
}

int32_t CefV8Value::GetIntValue() const
{
    // The cast below goes through int64 because converting a negative double straight to an
    // unsigned type is undefined. 4294967295 comes out as -1, and -5 stays -5.
    if (!IsInt())
        return 0;
    // Unsigned values above the signed range wrap as the engine's cast does.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(jsc_value_to_double(m_value))));
}

uint32_t CefV8Value::GetUIntValue() const
{
    // A negative value wraps the same way: -1 gives 4294967295. Anything that is not an integer
    // gives 0.
    return IsInt() ? static_cast<uint32_t>(static_cast<int64_t>(jsc_value_to_double(m_value))) : 0;
}

double CefV8Value::GetDoubleValue() const
{
    return IsDouble() ? jsc_value_to_double(m_value) : 0.0;
}

CefString CefV8Value::GetStringValue() const
{
    if (!IsString())
        return CefString();
    // Fetched as bytes with a size, so NULs inside the string survive.
    GBytes* bytes = jsc_value_to_string_as_bytes(m_value);
    if (bytes == nullptr)
        return CefString();
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The data pointer can be null for empty bytes, and a string must not be built from a null
    // pointer.
    CefString text(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

namespace
{
// How many UTF-16 code units the UTF-8 text holds.
size_t Utf16Length(const std::string& text)
{
    size_t units = 0;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of the form 10xxxxxx continue a character and are skipped. A lead byte from 0xF0
        // up starts a code point above U+FFFF, which takes a surrogate pair in UTF-16. For "a",
        // U+00E9 and U+1F600, seven bytes in all, the count is 1 + 1 + 2 = 4.
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}
} // namespace

bool CefV8Value::GetWholeString(CefString& text) const
{
    if (!IsString())
        return false;
    // The conversion to UTF-8 is checked against the script's own count of UTF-16 units. If the
    // script says 5 and the converted text holds 3, something was lost and the call fails.
    const CefString converted = GetStringValue();
    // A string's length is its own and no page can redefine it.
    JSCContext* context = jsc_value_get_context(m_value);
    JSCValue* length = jsc_context_evaluate(context, "(text => text.length)", -1);
    JSCValue* units = length != nullptr && jsc_value_is_function(length)
                          ? jsc_value_function_call(length, JSC_TYPE_VALUE, m_value, G_TYPE_NONE)
                          : nullptr;
    const bool counted = units != nullptr && jsc_value_is_number(units);
    // -1 stands for no count, a value no length can have.
    const double expected = counted ? jsc_value_to_double(units) : -1.0;
    g_clear_object(&units);
    g_clear_object(&length);
    TakeException(context);
    if (!counted || expected != static_cast<double>(Utf16Length(converted)))
        return false;
    // Written only on success, so after a false return the caller's text is unchanged.
    text = converted;
    return true;
}

bool CefV8Value::GetKeys(std::vector<CefString>& keys) const
{
    if (!IsObject())
        return false;
    // An object without properties can give null here; the loop allows for that and the call still
    // returns true. Names are appended, so whatever keys already held stays in front.
    gchar** names = jsc_value_object_enumerate_properties(m_value);
    for (gchar** name = names; name != nullptr && *name != nullptr; ++name)
        keys.emplace_back(*name);
    g_strfreev(names);
    return true;
}

bool CefV8Value::HasValue(const CefString& key) const
{
    return IsObject() && jsc_value_object_has_property(m_value, key.c_str());
}

CefRefPtr<CefV8Value> CefV8Value::GetValue(const CefString& key) const
{
    if (!IsObject())
        return nullptr;
    CefRefPtr<CefV8Value> value = Adopt(jsc_value_object_get_property(m_value, key.c_str()));
    TakeException(jsc_value_get_context(m_value)); // a throwing getter reads as undefined
    return value;
}

CefRefPtr<CefV8Value> CefV8Value::GetValue(int index) const
{
    // A negative index is turned away because the cast to guint would make it a very large one.
    if (!IsObject() || index < 0)
        return nullptr;
    CefRefPtr<CefV8Value> value = Adopt(jsc_value_object_get_property_at_index(m_value, static_cast<guint>(index)));
    TakeException(jsc_value_get_context(m_value));
    return value;
}

bool CefV8Value::SetValue(const CefString& key, CefRefPtr<CefV8Value> value, cef_v8_propertyattribute_t attribute)
{
    if (!IsObject() || !value || !value->IsValid())
        return false;
    // The V8 attributes name what is forbidden and the engine's flags what is allowed, so each
    // test is inverted. No attributes gives all three flags; READONLY with DONTDELETE leaves only
    // ENUMERABLE.
    int flags = 0;
    if ((attribute & V8_PROPERTY_ATTRIBUTE_READONLY) == 0)
        flags |= JSC_VALUE_PROPERTY_WRITABLE;
    if ((attribute & V8_PROPERTY_ATTRIBUTE_DONTENUM) == 0)
        flags |= JSC_VALUE_PROPERTY_ENUMERABLE;
    if ((attribute & V8_PROPERTY_ATTRIBUTE_DONTDELETE) == 0)
        flags |= JSC_VALUE_PROPERTY_CONFIGURABLE;
    // Defines the property instead of assigning to it, so a setter of the same name does not run.
    jsc_value_object_define_property_data(m_value, key.c_str(), static_cast<JSCValuePropertyFlags>(flags),
                                          value->m_value);
    // An error raised by the definition, for instance on a property that may not be redefined, is
    // taken away and reported as false.
    return !TakeException(jsc_value_get_context(m_value));
}

bool CefV8Value::SetValue(int index, CefRefPtr<CefV8Value> value)
{
    if (!IsObject() || index < 0 || !value || !value->IsValid())
        return false;
    // This form is a plain assignment by index and carries no attributes.
    jsc_value_object_set_property_at_index(m_value, static_cast<guint>(index), value->m_value);
    return !TakeException(jsc_value_get_context(m_value));
}

int CefV8Value::GetArrayLength() const
{
    if (!IsArray())
        return 0;
    CefRefPtr<CefV8Value> length = GetValue(CefString("length"));
    return length ? length->GetIntValue() : 0;
}

size_t CefV8Value::GetArrayBufferByteLength() const
{
    return IsArrayBuffer() ? jsc_value_array_buffer_get_size(m_value) : 0;
}

CefString CefV8Value::GetFunctionName() const
{
    if (!IsFunction())
        return CefString();
    // Read like any other property, so a name that is not a string gives an empty result.
    CefRefPtr<CefV8Value> name = GetValue(CefString("name"));
    return name ? name->GetStringValue() : CefString();
}

// ---- CefV8Value: calling -----------------------------------------------------------------

CefRefPtr<CefV8Value> CefV8Value::ExecuteFunction(CefRefPtr<CefV8Value>, const CefV8ValueList& arguments)
{
    // Cleared first, so that the exception kept on this value describes the latest call and not an
    // earlier one.
    m_exception = nullptr;
    if (!IsFunction())
        return nullptr;
    std::vector<JSCValue*> values;
    for (const CefRefPtr<CefV8Value>& argument : arguments)
    {
        if (argument && argument->IsValid())
            values.push_back(argument->m_value);
    }
    // Errors are collected from the function's own context, which need not be the one currently
    // entered.
    JSCContext* context = jsc_value_get_context(m_value);
    CefRefPtr<CefV8Value> result =
        Adopt(jsc_value_function_callv(m_value, static_cast<guint>(values.size()), values.data()));
    m_exception = TakeException(context);
    // A call that threw gives null and leaves the reason in m_exception, which tells it apart from
    // a function that returned undefined.
    return m_exception ? nullptr : result;
}

CefRefPtr<CefV8Value> CefV8Value::ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                             CefRefPtr<CefV8Value> object,
                                                             const CefV8ValueList& arguments)
{
    if (!context)
        return ExecuteFunction(object, arguments);
    // Makes the given context current during the call. A null context skips this and leaves the
    // current one in place.
    context->Enter();
    CefRefPtr<CefV8Value> result = ExecuteFunction(object, arguments);
    context->Exit();
    return result;
}
