#pragma once
// One HTTP message head: the start line and the header fields. Field names are kept in
// lower case; fields of the same name keep their insertion order.

#include "KXExport.h"
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class KX_EXPORT HTTPHeaders
{
public:
    void AddHeader(const std::string& name, const std::string& value);
    // Replaces every field of the name; an empty value only removes.
    void SetHeader(const std::string& name, const std::string& value);
    const std::string& GetHeader(std::string_view name) const;
    bool GetHeader(std::string_view name, long long& value) const;
    std::vector<std::string> GetHeaders(const std::string& name) const;
    // One ";"-separated parameter of a field value; the empty part names the bare first item.
    bool GetHeaderPart(const std::string& name, const std::string& part, std::string& value) const;
    bool HasFields() const { return !m_fields.empty(); }

    const std::string& GetStartLine() const { return m_startLine; }
    void SetStartLine(const std::string& line) { m_startLine = line; }
    bool IsResponse() const;
    std::string GetStartLineToken(int index) const;
    std::string GetRequestMethod() const { return GetStartLineToken(0); }
    std::string GetRequestTarget() const { return GetStartLineToken(1); }
    std::string GetProtocol() const;
    std::string GetStatusCodeText() const;
    std::string GetReasonPhrase() const;
    int GetStatusCode() const;

    // Reads a head from the start of the text; the bytes it took including the empty
    // line, or -1 while the head is incomplete.
    int Parse(const std::string& text, bool withStartLine);
    // Appends the fields, "Name: value" and CR LF each; a field whose name is no token
    // (RFC 9110) is left out.
    void Serialize(std::string& out) const;
    // Whether the text can name a field as RFC 9110 (5.1) has it: a token, one or more of
    // its characters (no blank, colon, control character or the like).
    static bool IsFieldName(const std::string& name);
    // Bytes the head holds, by estimate.
    size_t GetFootprint() const;

private:
    void AddField(std::string name, std::string value);
    // Calls use with the field name in lower case (a name of any length).
    template <typename Use> decltype(auto) WithLowerName(std::string_view name, Use use) const;

    // Names are kept in lower case.
    std::multimap<std::string, std::string, std::less<>> m_fields;
    std::string m_startLine;
};

// The reason phrase of a status code, "Unknown" for codes without one.
KX_EXPORT const char* GetHTTPStatusText(int code);
