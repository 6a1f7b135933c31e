/*
 * Tagged values (null, flag, number, text, bytes, list, dictionary) are held here as a tree and
 * turned into GVariants and back, so that a named message can carry them between processes.
 * CefValue holds one type tag and one payload. The list and dictionary classes hold CefValues, and
 * their typed getters and setters all go through GetValue and SetValue. ToVariant walks the tree
 * down to a GVariant and FromVariant rebuilds it, so the wire kinds of the two must stay in step.
 * CefProcessMessage puts its argument list through that pair, either bare or framed with the
 * address of the sending frame.
 */
#include "platform/CefValues.h"
#include "platform/CefProcessMessage.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

// ---- CefValue ----------------------------------------------------------------------------

CefRefPtr<CefBinaryValue> CefValue::GetBinary() const
{
    // The tag is the only record of what m_object points to, so it is tested before the cast. A
    // value of another type gives null, which callers have to expect.
    return m_type == VTYPE_BINARY ? CefRefPtr<CefBinaryValue>(static_cast<CefBinaryValue*>(m_object.get())) : nullptr;
}

CefRefPtr<CefDictionaryValue> CefValue::GetDictionary() const
{
    return m_type == VTYPE_DICTIONARY ? CefRefPtr<CefDictionaryValue>(static_cast<CefDictionaryValue*>(m_object.get()))
                                      : nullptr;
}

CefRefPtr<CefListValue> CefValue::GetList() const
{
    return m_type == VTYPE_LIST ? CefRefPtr<CefListValue>(static_cast<CefListValue*>(m_object.get())) : nullptr;
}

void CefValue::SetNull()
{
    // Each setter starts here, so a payload of the former type cannot linger: after SetInt(5) and
    // then SetString, m_int is 0 again. It also drops this value's reference to a held binary,
    // dictionary or list.
    m_type = VTYPE_NULL;
    m_int = 0;
    m_double = 0;
    m_string.clear();
    m_object = nullptr;
}

void CefValue::SetBool(bool value)
{
    SetNull();
    m_type = VTYPE_BOOL;
    m_int = value ? 1 : 0;
}

void CefValue::SetInt(int value)
{
    SetNull();
    m_type = VTYPE_INT;
    m_int = value;
}

void CefValue::SetDouble(double value)
{
    SetNull();
    m_type = VTYPE_DOUBLE;
    m_double = value;
}

void CefValue::SetString(const CefString& value)
{
    SetNull();
    m_type = VTYPE_STRING;
    m_string = value;
}

void CefValue::SetBinary(CefRefPtr<CefBinaryValue> value)
{
    // The parameter holds its own reference, so an object fetched from this same value survives
    // the reset. A null pointer leaves the value null rather than tagged as binary with nothing
    // behind it, which ToVariant relies on when it dereferences GetBinary().
    SetNull();
    if (!value)
        return;
    m_type = VTYPE_BINARY;
    m_object = value.get();
}

void CefValue::SetDictionary(CefRefPtr<CefDictionaryValue> value)
{
    SetNull();
    if (!value)
        return;
    // The dictionary is shared, not copied: later changes made through the caller's pointer show
    // in this value too.
    m_type = VTYPE_DICTIONARY;
    m_object = value.get();
}

void CefValue::SetList(CefRefPtr<CefListValue> value)
{
    SetNull();
    if (!value)
        return;
    m_type = VTYPE_LIST;
    m_object = value.get();
}

namespace
{
// A text the wire's "s" kind carries as it is: UTF-8 without a NUL.
bool IsWireText(const std::string& text)
{
    // The length is passed so that a NUL inside the text fails the check: "a\0b" is tested as 3
    // bytes and refused, where a length of -1 would stop after "a" and accept it. The empty text
    // passes.
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

// Other texts (a page's "a\0b", bytes that are no UTF-8) travel as their bytes in a tuple, so
// that the other process gets them unchanged rather than cut at the NUL or emptied.
const GVariantType* const RawTextType = G_VARIANT_TYPE("(ay)");
// An array of pairs rather than a dictionary type, because GVariant allows only basic types as
// dictionary keys and a byte array is not one.
const GVariantType* const RawKeyedType = G_VARIANT_TYPE("a(ayv)");

// Copies the bytes into a new floating variant, which the tuple or builder that receives it takes
// over.
GVariant* RawBytes(const std::string& text)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

GVariant* TextToVariant(const std::string& text)
{
    if (IsWireText(text))
        return g_variant_new_string(text.c_str());
    GVariant* bytes = RawBytes(text);
    // The tuple around the bytes is what tells a text from a binary: "(ay)" reads back through
    // SetString, a plain "ay" through SetBinary.
    return g_variant_new_tuple(&bytes, 1);
}

std::string BytesOf(GVariant* bytes)
{
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    // The data pointer may be null for an empty array, so the length is then forced to 0 and the
    // result is an empty string.
    return std::string(static_cast<const char*>(data), data != nullptr ? size : 0);
}
} // namespace

// Wire kinds: null "()", bool "b", int "i", double "d", string "s" (or "(ay)" for a text
// that is no UTF-8 or holds a NUL), binary "ay", list "av", dictionary "a{sv}" (or "a(ayv)"
// when a key is such a text).
GVariant* CefValue::ToVariant() const
{
    // The result is a floating reference. A container being built takes it over; a caller that
    // keeps it has to sink it, as Copy does.
    switch (m_type)
    {
    case VTYPE_BOOL: return g_variant_new_boolean(m_int != 0);
    case VTYPE_INT: return g_variant_new_int32(static_cast<gint32>(m_int));
    case VTYPE_DOUBLE: return g_variant_new_double(m_double);
    case VTYPE_STRING: return TextToVariant(m_string);
    case VTYPE_BINARY:
    {
        // The pointer from GetBinary is gone after this statement, but m_object still holds the
        // binary, so the bytes stay valid for the next line.
        const std::string& bytes = GetBinary()->GetBytes();
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    }
    case VTYPE_LIST:
    {
        CefRefPtr<CefListValue> list = GetList();
        GVariantBuilder builder;
        // The full type is given up front so that an empty list can still be closed as an empty
        // "av"; an array without elements has no other source for its type.
        g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
        for (size_t i = 0; i < list->GetSize(); ++i)
            g_variant_builder_add(&builder, "v", list->GetValue(i)->ToVariant());
        return g_variant_builder_end(&builder);
    }
    case VTYPE_DICTIONARY:
    {
        CefRefPtr<CefDictionaryValue> dictionary = GetDictionary();
        CefDictionaryValue::KeyList keys;
        dictionary->GetKeys(keys);
        // One unfit key switches the whole dictionary, since all entries of an array share a type.
        // With the keys "a" and "b\0c" both travel as bytes. An empty dictionary has no unfit key
        // and stays "a{sv}".
        const bool raw = !std::all_of(keys.begin(), keys.end(), [](const CefString& key) { return IsWireText(key); });
        GVariantBuilder builder;
        g_variant_builder_init(&builder, raw ? RawKeyedType : G_VARIANT_TYPE("a{sv}"));
        for (const CefString& key : keys)
        {
            if (raw)
                g_variant_builder_add(&builder, "(@ayv)", RawBytes(key), dictionary->GetValue(key)->ToVariant());
            else
                g_variant_builder_add(&builder, "{sv}", key.c_str(), dictionary->GetValue(key)->ToVariant());
        }
        return g_variant_builder_end(&builder);
    }
    // Null, and any type without a case above, becomes the empty tuple, which FromVariant matches
    // to no branch and so reads as null.
    default: return g_variant_new_tuple(nullptr, 0);
    }
}

CefRefPtr<CefValue> CefValue::FromVariant(GVariant* variant)
{
    // Starts as a null value and is returned that way for a null pointer or a type that no branch
    // knows, such as a 64-bit integer. The variant is only read; the caller keeps its reference.
    CefRefPtr<CefValue> value = Create();
    if (variant == nullptr)
        return value;
    // Children of an "av" arrive still boxed as "v", so list items pass through here once before
    // their real type is seen. Nested boxes are peeled by the recursion.
    if (g_variant_is_of_type(variant, G_VARIANT_TYPE_VARIANT))
    {
        GVariant* inner = g_variant_get_variant(variant);
        value = FromVariant(inner);
        g_variant_unref(inner);
        return value;
    }
    if (g_variant_is_of_type(variant, G_VARIANT_TYPE_BOOLEAN))
        value->SetBool(g_variant_get_boolean(variant));
    else if (g_variant_is_of_type(variant, G_VARIANT_TYPE_INT32))
        value->SetInt(g_variant_get_int32(variant));
    else if (g_variant_is_of_type(variant, G_VARIANT_TYPE_DOUBLE))
        value->SetDouble(g_variant_get_double(variant));
    else if (g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING))
        value->SetString(g_variant_get_string(variant, nullptr));
    else if (g_variant_is_of_type(variant, RawTextType))
    {
        // Getting a child returns a new reference, which has to be released once the bytes are
        // copied out.
        GVariant* bytes = g_variant_get_child_value(variant, 0);
        value->SetString(BytesOf(bytes));
        g_variant_unref(bytes);
    }
    else if (g_variant_is_of_type(variant, G_VARIANT_TYPE_BYTESTRING))
    {
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(variant, &size, 1);
        value->SetBinary(CefBinaryValue::Create(data, size));
    }
    else if (g_variant_is_of_type(variant, G_VARIANT_TYPE("av")))
    {
        CefRefPtr<CefListValue> list = CefListValue::Create();
        const gsize count = g_variant_n_children(variant);
        for (gsize i = 0; i < count; ++i)
        {
            GVariant* child = g_variant_get_child_value(variant, i);
            list->SetValue(i, FromVariant(child));
            g_variant_unref(child);
        }
        value->SetList(list);
    }
    else if (g_variant_is_of_type(variant, G_VARIANT_TYPE("a{sv}")))
    {
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        GVariantIter iter;
        g_variant_iter_init(&iter, variant);
        const gchar* key = nullptr;
        GVariant* child = nullptr;
        // The "&s" key points into the variant and must not be freed, while the child is a new
        // reference on every round and is released in the loop. The "v" format has already unboxed
        // it. If a key occurs twice, the later entry replaces the earlier one.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &child))
        {
            dictionary->SetValue(key, FromVariant(child));
            g_variant_unref(child);
        }
        value->SetDictionary(dictionary);
    }
    else if (g_variant_is_of_type(variant, RawKeyedType))
    {
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        const gsize count = g_variant_n_children(variant);
        for (gsize i = 0; i < count; ++i)
        {
            GVariant* bytes = nullptr;
            GVariant* child = nullptr;
            // The "@ay" hands out the byte array itself as a new reference, so here both key and
            // child need releasing.
            g_variant_get_child(variant, i, "(@ayv)", &bytes, &child);
            dictionary->SetValue(BytesOf(bytes), FromVariant(child));
            g_variant_unref(bytes);
            g_variant_unref(child);
        }
        value->SetDictionary(dictionary);
    }
    return value;
}

// ---- CefBinaryValue ----------------------------------------------------------------------

CefRefPtr<CefBinaryValue> CefBinaryValue::Create(const void* data, size_t size)
{
    CefRefPtr<CefBinaryValue> value(new CefBinaryValue());
    if (data != nullptr && size > 0)
        value->m_bytes.assign(static_cast<const char*>(data), size);
    return value;
}

size_t CefBinaryValue::GetData(void* buffer, size_t size, size_t offset) const
{
    // Testing the offset first keeps the subtraction below from wrapping around. For 10 stored
    // bytes, a size of 8 and an offset of 6, min(8, 4) copies 4 bytes; an offset of 10 copies
    // none.
    if (buffer == nullptr || offset >= m_bytes.size())
        return 0;
    const size_t count = std::min(size, m_bytes.size() - offset);
    std::memcpy(buffer, m_bytes.data() + offset, count);
    return count;
}

// ---- CefListValue ------------------------------------------------------------------------

bool CefListValue::SetSize(size_t size)
{
    const size_t old = m_items.size();
    m_items.resize(size);
    // Resizing fills new places with null pointers, yet GetType and the typed getters dereference
    // items unchecked, so each gets a null value. Growing from 2 to 5 fills 2, 3 and 4; when
    // shrinking the loop does not run.
    for (size_t i = old; i < size; ++i)
        m_items[i] = CefValue::Create();
    return true;
}

bool CefListValue::Clear()
{
    m_items.clear();
    return true;
}

CefRefPtr<CefValue>& CefListValue::Slot(size_t index)
{
    // Writing past the end grows the list: index 4 in a list of 2 makes it 5 long, with null
    // values at 2 and 3. The returned reference holds only until the next resize.
    if (index >= m_items.size())
        SetSize(index + 1);
    return m_items[index];
}

cef_value_type_t CefListValue::GetType(size_t index) const
{
    // A missing index is told apart from a stored null only here: this gives VTYPE_INVALID,
    // whereas GetValue answers with a null value.
    return index < m_items.size() ? m_items[index]->GetType() : VTYPE_INVALID;
}

CefRefPtr<CefValue> CefListValue::GetValue(size_t index) const
{
    // Within range this is the stored object, so changing it changes the list. Out of range it is
    // a fresh value that belongs to no list, and it is never a null pointer, which lets the typed
    // getters below chain on it.
    return index < m_items.size() ? m_items[index] : CefValue::Create();
}

bool CefListValue::GetBool(size_t index) const { return GetValue(index)->GetBool(); }
int CefListValue::GetInt(size_t index) const { return GetValue(index)->GetInt(); }
double CefListValue::GetDouble(size_t index) const { return GetValue(index)->GetDouble(); }
CefString CefListValue::GetString(size_t index) const { return GetValue(index)->GetString(); }
CefRefPtr<CefBinaryValue> CefListValue::GetBinary(size_t index) const { return GetValue(index)->GetBinary(); }
CefRefPtr<CefDictionaryValue> CefListValue::GetDictionary(size_t index) const
{
    return GetValue(index)->GetDictionary();
}
CefRefPtr<CefListValue> CefListValue::GetList(size_t index) const { return GetValue(index)->GetList(); }

bool CefListValue::SetValue(size_t index, CefRefPtr<CefValue> value)
{
    // A null pointer is stored as a null value, keeping the rule that no item pointer is null.
    Slot(index) = value ? value : CefValue::Create();
    return true;
}

// Each generated setter puts a new CefValue in the slot instead of changing the old one, so a
// value fetched earlier with GetValue keeps its content.
#define CEF_LIST_SETTER(Name, Type)                                                                                   \
    bool CefListValue::Name(size_t index, Type value)                                                                 \
    {                                                                                                                 \
        CefRefPtr<CefValue> item = CefValue::Create();                                                                \
        item->Name(value);                                                                                            \
        return SetValue(index, item);                                                                                 \
    }
CEF_LIST_SETTER(SetBool, bool)
CEF_LIST_SETTER(SetInt, int)
CEF_LIST_SETTER(SetDouble, double)
CEF_LIST_SETTER(SetString, const CefString&)
CEF_LIST_SETTER(SetBinary, CefRefPtr<CefBinaryValue>)
CEF_LIST_SETTER(SetDictionary, CefRefPtr<CefDictionaryValue>)
CEF_LIST_SETTER(SetList, CefRefPtr<CefListValue>)
#undef CEF_LIST_SETTER

bool CefListValue::SetNull(size_t index)
{
    return SetValue(index, CefValue::Create());
}

// ---- CefDictionaryValue ------------------------------------------------------------------

bool CefDictionaryValue::Clear()
{
    m_items.clear();
    return true;
}

bool CefDictionaryValue::GetKeys(KeyList& keys) const
{
    // Keys are appended; what the caller's list already holds stays in front of them.
    for (const auto& item : m_items)
        keys.push_back(item.first);
    return true;
}

cef_value_type_t CefDictionaryValue::GetType(const CefString& key) const
{
    auto found = m_items.find(key);
    return found != m_items.end() ? found->second->GetType() : VTYPE_INVALID;
}

CefRefPtr<CefValue> CefDictionaryValue::GetValue(const CefString& key) const
{
    auto found = m_items.find(key);
    // As in the list, a missing key yields a detached null value. The lookup uses find, so reading
    // does not add the key.
    return found != m_items.end() ? found->second : CefValue::Create();
}

bool CefDictionaryValue::GetBool(const CefString& key) const { return GetValue(key)->GetBool(); }
int CefDictionaryValue::GetInt(const CefString& key) const { return GetValue(key)->GetInt(); }
double CefDictionaryValue::GetDouble(const CefString& key) const { return GetValue(key)->GetDouble(); }
CefString CefDictionaryValue::GetString(const CefString& key) const { return GetValue(key)->GetString(); }
CefRefPtr<CefBinaryValue> CefDictionaryValue::GetBinary(const CefString& key) const
{
    return GetValue(key)->GetBinary();
}
CefRefPtr<CefDictionaryValue> CefDictionaryValue::GetDictionary(const CefString& key) const
{
    return GetValue(key)->GetDictionary();
}
CefRefPtr<CefListValue> CefDictionaryValue::GetList(const CefString& key) const { return GetValue(key)->GetList(); }

bool CefDictionaryValue::SetValue(const CefString& key, CefRefPtr<CefValue> value)
{
    m_items[key] = value ? value : CefValue::Create();
    return true;
}

#define CEF_DICTIONARY_SETTER(Name, Type)                                                                             \
    bool CefDictionaryValue::Name(const CefString& key, Type value)                                                   \
    {                                                                                                                 \
        CefRefPtr<CefValue> item = CefValue::Create();                                                                \
        item->Name(value);                                                                                            \
        return SetValue(key, item);                                                                                   \
    }
CEF_DICTIONARY_SETTER(SetBool, bool)
CEF_DICTIONARY_SETTER(SetInt, int)
CEF_DICTIONARY_SETTER(SetDouble, double)
CEF_DICTIONARY_SETTER(SetString, const CefString&)
CEF_DICTIONARY_SETTER(SetBinary, CefRefPtr<CefBinaryValue>)
CEF_DICTIONARY_SETTER(SetDictionary, CefRefPtr<CefDictionaryValue>)
CEF_DICTIONARY_SETTER(SetList, CefRefPtr<CefListValue>)
#undef CEF_DICTIONARY_SETTER

bool CefDictionaryValue::SetNull(const CefString& key)
{
    return SetValue(key, CefValue::Create());
}

// ---- CefProcessMessage -------------------------------------------------------------------

CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name)
{
    CefRefPtr<CefProcessMessage> message(new CefProcessMessage());
    message->m_name = name;
    return message;
}

CefRefPtr<CefProcessMessage> CefProcessMessage::FromVariant(const CefString& name, GVariant* arguments)
{
    CefRefPtr<CefProcessMessage> message = Create(name);
    CefRefPtr<CefValue> value = CefValue::FromVariant(arguments);
    // Arguments that are not a list, a null pointer included, are ignored and the message keeps
    // the argument list it was created with.
    if (value->GetType() == VTYPE_LIST)
        message->m_arguments = value->GetList();
    return message;
}

CefRefPtr<CefProcessMessage> CefProcessMessage::Copy() const
{
    // The copy goes through the wire form, so it shares no list, dictionary or binary with this
    // message. Sinking makes the floating variant ours, because FromVariant only reads it, and it
    // is released afterwards.
    GVariant* wire = g_variant_ref_sink(ArgumentsToVariant());
    CefRefPtr<CefProcessMessage> copy = FromVariant(m_name, wire);
    g_variant_unref(wire);
    return copy;
}

GVariant* CefProcessMessage::ArgumentsToVariant() const
{
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetList(m_arguments);
    return value->ToVariant();
}

GVariant* CefProcessMessage::ToFramedVariant(const CefFrameAddress& frame) const
{
    // A GVariant string has to be UTF-8, so an address that is not is sent as empty. The same
    // holds for the origin.
    const char* url = g_utf8_validate(frame.url.c_str(), -1, nullptr) ? frame.url.c_str() : "";
    const char* origin = g_utf8_validate(frame.origin.c_str(), -1, nullptr) ? frame.origin.c_str() : "";
    // The order and types of these five items form the "(xssbav)" that FromWire tests for; a
    // change here needs the same change there. The tuple takes over all five floating items.
    GVariant* items[] = {g_variant_new_int64(frame.id), g_variant_new_string(url), g_variant_new_string(origin),
                         g_variant_new_boolean(frame.main), ArgumentsToVariant()};
    return g_variant_new_tuple(items, 5);
}

CefRefPtr<CefProcessMessage> CefProcessMessage::FromWire(const CefString& name, GVariant* parameters,
                                                         CefFrameAddress& frame)
{
    // Parameters of another shape are read as bare arguments, and frame is left as the caller set
    // it.
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(xssbav)")))
        return FromVariant(name, parameters);
    gint64 id = 0;
    const gchar* url = nullptr;
    const gchar* origin = nullptr;
    gboolean main = TRUE;
    GVariant* arguments = nullptr;
    // The two strings are borrowed from parameters and are copied into frame below; the argument
    // list comes as a new reference and is released once the message is built.
    g_variant_get(parameters, "(x&s&sb@av)", &id, &url, &origin, &main, &arguments);
    frame.id = id;
    frame.url = url != nullptr ? url : "";
    frame.origin = origin != nullptr ? origin : "";
    frame.main = main != FALSE;
    CefRefPtr<CefProcessMessage> message = FromVariant(name, arguments);
    g_variant_unref(arguments);
    return message;
}
