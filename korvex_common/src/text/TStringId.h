#pragma once
// Identifiers of host elements and other host objects (usually GUID texts), kept in
// fixed buffers so that the records holding them stay plain and copyable.

#include "KXExport.h"
#include <json/value.h>

#include <cstddef>
#include <string>

template <size_t N> class KX_EXPORT TStringIdBase
{
public:
    static constexpr size_t Capacity = N; // bytes of the buffer, the terminating NUL included

    TStringIdBase() = default;

    // Throws "Too long string ID" for a text of N characters or more. A text made only
    // of "0-{}" (a null GUID, "0", "") means that there is no identifier.
    void Set(const std::string& text);
    // 0 means that there is no identifier.
    void Set(int number);

    operator const char*() const { return m_text; }
    explicit operator bool() const { return m_text[0] != '\0'; }
    operator Json::Value() const { return Json::Value(m_text); }

protected:
    // The leading decimal number of the text, 0 when there is none or it is out of range.
    int LeadingNumber() const;

private:
    char m_text[N] = {};
};

class KX_EXPORT TStringId : public TStringIdBase<40>
{
public:
    TStringId() = default;
    TStringId(const std::string& text) { Set(text); }
    TStringId(int number) { Set(number); }

    TStringId& operator=(int number)
    {
        Set(number);
        return *this;
    }
    TStringId& operator=(const char* text)
    {
        Set(std::string(text != nullptr ? text : ""));
        return *this;
    }

    explicit operator int() const { return LeadingNumber(); }
};

class KX_EXPORT TLongStringId : public TStringIdBase<80>
{
public:
    TLongStringId() = default;
    TLongStringId(const std::string& text) { Set(text); }
    TLongStringId(int number) { Set(number); }

    TLongStringId& operator=(int number)
    {
        Set(number);
        return *this;
    }
    TLongStringId& operator=(const char* text)
    {
        Set(std::string(text != nullptr ? text : ""));
        return *this;
    }
};

extern template class TStringIdBase<40>;
extern template class TStringIdBase<80>;
