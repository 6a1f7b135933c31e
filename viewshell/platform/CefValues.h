/*
 * Models a tree of message data: a value pairs a kind tag with its payload, and lists and
 * dictionaries hold such values by index or by key, so they can nest. ToVariant and FromVariant
 * turn a value into the form that is sent and back. Objects are held through CefRefPtr, so one
 * value, blob or container can have several holders at once.
 */
#pragma once
// Values that travel in process messages: lists, dictionaries, binary blobs and the plain
// kinds. Reading an item that is not set, or of another kind, gives 0, false or "".

#include "platform/CefBase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// The same typedef as GLib's own, so this header needs no GLib include.
typedef struct _GVariant GVariant;

enum cef_value_type_t
{
    VTYPE_INVALID = 0,
    VTYPE_NULL,
    VTYPE_BOOL,
    VTYPE_INT,
    VTYPE_DOUBLE,
    VTYPE_STRING,
    VTYPE_BINARY,
    VTYPE_DICTIONARY,
    VTYPE_LIST,
};

// Named ahead because CefValue refers to them before their definitions, while the containers in
// turn hold CefValue.
class CefBinaryValue;
class CefDictionaryValue;
class CefListValue;

// One value of any kind; lists and dictionaries hold their items as CefValue.
class CefValue : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefValue> Create() { return new CefValue(); }

    cef_value_type_t GetType() const { return m_type; }
    // A bool shares m_int with the integer kind, so the tag is checked first: an int 1 reads as
    // false here.
    bool GetBool() const { return m_type == VTYPE_BOOL && m_int != 0; }
    // Kinds are not converted: a value set as the double 3.0 gives 0.
    int GetInt() const { return m_type == VTYPE_INT ? static_cast<int>(m_int) : 0; }
    double GetDouble() const { return m_type == VTYPE_DOUBLE ? m_double : 0.0; }
    CefString GetString() const { return m_type == VTYPE_STRING ? m_string : CefString(); }
    // Only declared here: getting from m_object to the concrete class needs that class complete,
    // and it is defined further down.
    CefRefPtr<CefBinaryValue> GetBinary() const;
    CefRefPtr<CefDictionaryValue> GetDictionary() const;
    CefRefPtr<CefListValue> GetList() const;

    void SetNull();
    void SetBool(bool value);
    void SetInt(int value);
    void SetDouble(double value);
    void SetString(const CefString& value);
    void SetBinary(CefRefPtr<CefBinaryValue> value);
    void SetDictionary(CefRefPtr<CefDictionaryValue> value);
    void SetList(CefRefPtr<CefListValue> value);

    // The wire form (a GVariant of the value's kind); a floating reference.
    GVariant* ToVariant() const;
    static CefRefPtr<CefValue> FromVariant(GVariant* variant);

private:
    // Says which field below counts; it has to change together with the payload, since the getters
    // go by it.
    cef_value_type_t m_type = VTYPE_NULL;
    // Payload of both VTYPE_BOOL (nonzero is true) and VTYPE_INT.
    int64_t m_int = 0;
    double m_double = 0.0;
    CefString m_string;
    // The common base does not tell the three kinds apart; m_type does.
    CefRefPtr<CefBaseRefCounted> m_object; // binary, dictionary or list
};

class CefBinaryValue : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefBinaryValue> Create(const void* data, size_t size);
    size_t GetSize() const { return m_bytes.size(); }
    // Copies up to size bytes from the offset; the number copied.
    size_t GetData(void* buffer, size_t size, size_t offset) const;
    // Refers into this object, so it must not be used after the last CefRefPtr to it is gone.
    const std::string& GetBytes() const { return m_bytes; }

private:
    // A std::string as byte buffer: zero bytes are ordinary content and the length is size().
    std::string m_bytes;
};

class CefListValue : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefListValue> Create() { return new CefListValue(); }

    bool SetSize(size_t size);
    size_t GetSize() const { return m_items.size(); }
    bool Clear();
    cef_value_type_t GetType(size_t index) const;
    CefRefPtr<CefValue> GetValue(size_t index) const;
    bool GetBool(size_t index) const;
    int GetInt(size_t index) const;
    double GetDouble(size_t index) const;
    CefString GetString(size_t index) const;
    CefRefPtr<CefBinaryValue> GetBinary(size_t index) const;
    CefRefPtr<CefDictionaryValue> GetDictionary(size_t index) const;
    CefRefPtr<CefListValue> GetList(size_t index) const;

    // Setting past the end grows the list; the items between stay unset (null).
    bool SetValue(size_t index, CefRefPtr<CefValue> value);
    bool SetNull(size_t index);
    bool SetBool(size_t index, bool value);
    bool SetInt(size_t index, int value);
    bool SetDouble(size_t index, double value);
    bool SetString(size_t index, const CefString& value);
    bool SetBinary(size_t index, CefRefPtr<CefBinaryValue> value);
    bool SetDictionary(size_t index, CefRefPtr<CefDictionaryValue> value);
    bool SetList(size_t index, CefRefPtr<CefListValue> value);

private:
    // Gives the stored pointer itself, so assigning to it replaces the item. The reference dangles
    // once m_items reallocates, so don't keep it across a call that grows the list.
    CefRefPtr<CefValue>& Slot(size_t index);
    std::vector<CefRefPtr<CefValue>> m_items;
};

class CefDictionaryValue : public CefBaseRefCounted
{
public:
    using KeyList = std::vector<CefString>;
    static CefRefPtr<CefDictionaryValue> Create() { return new CefDictionaryValue(); }

    size_t GetSize() const { return m_items.size(); }
    bool Clear();
    // Tests presence only: a key whose value is of kind null still counts.
    bool HasKey(const CefString& key) const { return m_items.count(key) != 0; }
    bool GetKeys(KeyList& keys) const;
    bool Remove(const CefString& key) { return m_items.erase(key) != 0; }
    cef_value_type_t GetType(const CefString& key) const;
    CefRefPtr<CefValue> GetValue(const CefString& key) const;
    bool GetBool(const CefString& key) const;
    int GetInt(const CefString& key) const;
    double GetDouble(const CefString& key) const;
    CefString GetString(const CefString& key) const;
    CefRefPtr<CefBinaryValue> GetBinary(const CefString& key) const;
    CefRefPtr<CefDictionaryValue> GetDictionary(const CefString& key) const;
    CefRefPtr<CefListValue> GetList(const CefString& key) const;

    bool SetValue(const CefString& key, CefRefPtr<CefValue> value);
    bool SetNull(const CefString& key);
    bool SetBool(const CefString& key, bool value);
    bool SetInt(const CefString& key, int value);
    bool SetDouble(const CefString& key, double value);
    bool SetString(const CefString& key, const CefString& value);
    bool SetBinary(const CefString& key, CefRefPtr<CefBinaryValue> value);
    bool SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value);
    bool SetList(const CefString& key, CefRefPtr<CefListValue> value);

private:
    // Sorted by key, not by order of insertion; setting a key again cannot make a second entry.
    std::map<CefString, CefRefPtr<CefValue>> m_items;
};
