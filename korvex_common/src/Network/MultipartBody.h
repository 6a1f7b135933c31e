#pragma once
// Form data: named parts with their raw bytes, a text form and, for parts read from a
// multipart message, their own header fields. One part per name, in name order.

#include "KXExport.h"
#include "Network/HTTPHeaders.h"

#include <map>
#include <string>

class KX_EXPORT MultipartBody
{
public:
    struct Part
    {
        HTTPHeaders headers;
        std::string data;
        std::wstring text;
    };

    void Clear() { m_parts.clear(); }
    // Text part: its data is the text in UTF-8.
    void AddPart(const std::wstring& name, const std::wstring& text);
    // Byte part: its text holds one unit per byte, as a signed char widens.
    void AddPart(const std::wstring& name, const std::string& data);
    bool HasPart(const std::wstring& name) const { return m_parts.count(name) != 0; }
    const std::wstring& GetPart(const std::wstring& name) const;
    const std::string& GetPartData(const std::wstring& name) const;
    double GetPartAsDouble(const std::wstring& name, double defaultValue) const;
    const std::map<std::wstring, Part>& GetParts() const { return m_parts; }

    void ParseMultipart(const std::string& body, const std::string& boundary);
    void ParseURLEncoded(const std::string& body);
    // The encoded body; contentType receives the matching "Content-Type" value.
    std::string Serialize(std::string& contentType) const;

private:
    std::string SerializeMultipart(std::string& contentType) const;
    std::string SerializeURLEncoded(std::string& contentType) const;

    std::map<std::wstring, Part> m_parts;
};
