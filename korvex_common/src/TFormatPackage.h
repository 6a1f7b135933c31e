#pragma once
// Messages with numbered placeholders "{0}" to "{7}" and up to eight typed
// arguments. None of these types owns a text: they point at the caller's texts,
// which must outlive the package.

#include "KXExport.h"
#include <cstdint>
#include <string>

class KX_EXPORT TMessage
{
public:
    enum Kind : int32_t { Utf8Ptr = 0, WidePtr = 1, Utf8String = 2, WideString = 3 };

    TMessage(const char* text) : m_kind(Utf8Ptr), m_text(text) {}
    TMessage(const wchar_t* text) : m_kind(WidePtr), m_text(text) {}
    TMessage(const std::string& text) : m_kind(Utf8String), m_text(&text) {}
    TMessage(const std::wstring& text) : m_kind(WideString), m_text(&text) {}

    std::string ToString() const;
    std::wstring ToWString() const;
    // For logs: control characters of the arguments are escaped, so that outside text
    // (names, paths, answers) cannot break or forge an entry; the message keeps its own.
    std::string ToLogString() const;
    std::wstring ToLogWString() const;

private:
    int32_t m_kind;
    const void* m_text;
};

class KX_EXPORT TFormatArg
{
public:
    enum Kind : int32_t
    {
        Signed = 0, Unsigned = 1, Double = 2, Bool = 3,
        Utf8Ptr = 4, WidePtr = 5, Utf8String = 6, WideString = 7, None = 8
    };

    TFormatArg() : m_kind(None) { m_value.u = 0; }
    TFormatArg(int v) : m_kind(Signed) { m_value.i = v; }
    TFormatArg(long v) : m_kind(Signed) { m_value.i = v; }
    TFormatArg(long long v) : m_kind(Signed) { m_value.i = v; }
    TFormatArg(unsigned int v) : m_kind(Unsigned) { m_value.u = v; }
    TFormatArg(unsigned long v) : m_kind(Unsigned) { m_value.u = v; }
    TFormatArg(unsigned long long v) : m_kind(Unsigned) { m_value.u = v; }
    TFormatArg(const void* p) : m_kind(Unsigned) { m_value.u = reinterpret_cast<uintptr_t>(p); }
    TFormatArg(double v) : m_kind(Double) { m_value.d = v; }
    TFormatArg(long double v) : m_kind(Double) { m_value.d = static_cast<double>(v); }
    TFormatArg(bool v) : m_kind(Bool) { m_value.u = 0; m_value.b = v; }
    TFormatArg(const char* s) : m_kind(Utf8Ptr) { m_value.p = s; }
    TFormatArg(const wchar_t* s) : m_kind(WidePtr) { m_value.p = s; }
    TFormatArg(const std::string& s) : m_kind(Utf8String) { m_value.p = &s; }
    TFormatArg(const std::wstring& s) : m_kind(WideString) { m_value.p = &s; }

    // Text arguments made from a pointer to a string object that may be null.
    static TFormatArg FromStringPtr(const std::string* s) { return TFormatArg(Utf8String, s); }
    static TFormatArg FromWStringPtr(const std::wstring* s) { return TFormatArg(WideString, s); }

    int32_t GetKind() const { return m_kind; }
    std::string ToString() const;
    std::wstring ToWString() const;
    // For logs: control characters of the arguments are escaped, so that outside text
    // (names, paths, answers) cannot break or forge an entry; the message keeps its own.
    std::string ToLogString() const;
    std::wstring ToLogWString() const;

private:
    TFormatArg(int32_t kind, const void* p) : m_kind(kind) { m_value.p = p; }

    int32_t m_kind;
    union
    {
        int64_t i;
        uint64_t u;
        double d;
        bool b;
        const void* p;
    } m_value;
};

class KX_EXPORT TFormatPackage
{
public:
    static constexpr int MaxArgs = 8;

    template <typename... Args>
    TFormatPackage(const TMessage& message, const Args&... args) : m_message(message), m_count(sizeof...(Args))
    {
        static_assert(sizeof...(Args) <= MaxArgs, "a message takes at most eight arguments");
        int i = 0;
        ((m_args[i++] = TFormatArg(args)), ...);
    }

    std::string ToString() const;
    std::wstring ToWString() const;
    // For logs: control characters of the arguments are escaped, so that outside text
    // (names, paths, answers) cannot break or forge an entry; the message keeps its own.
    std::string ToLogString() const;
    std::wstring ToLogWString() const;

    const TMessage& GetMessage() const { return m_message; }
    int GetArgCount() const { return m_count; }
    const TFormatArg& GetArg(int i) const { return m_args[i]; }

private:
    TMessage m_message;
    TFormatArg m_args[MaxArgs];
    int32_t m_count;
};

namespace StringUtils
{
template <typename... Args>
std::string FormatString(const TMessage& message, const Args&... args)
{
    return TFormatPackage(message, args...).ToString();
}

template <typename... Args>
std::wstring FormatWString(const TMessage& message, const Args&... args)
{
    return TFormatPackage(message, args...).ToWString();
}
} // namespace StringUtils
