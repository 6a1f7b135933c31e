#pragma once
// Form data: named parts with their raw bytes, a text form and, for parts read from a
// multipart message, their own header fields. One part per name, in the order the
// names were first added (a peer may read the parts by position).

#include "KXExport.h"
#include "Network/HTTPHeaders.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

class KX_EXPORT MultipartBody
{
public:
    struct Part
    {
        HTTPHeaders headers;
        std::string data;
        std::wstring text;
    };

    using PartList = std::vector<std::pair<std::wstring, Part>>;

    void Clear();
    // Adding a name again replaces that part's value where it stands.
    // Text part: its data is the text in UTF-8.
    void AddPart(const std::wstring& name, const std::wstring& text);
    // Byte part: its text holds one unit per byte, as a signed char widens.
    void AddPart(const std::wstring& name, const std::string& data);
    bool HasPart(const std::wstring& name) const { return m_index.count(name) != 0; }
    // The part of that name, null when there is none.
    const Part* FindPart(const std::wstring& name) const;
    const std::wstring& GetPart(const std::wstring& name) const;
    const std::string& GetPartData(const std::wstring& name) const;
    // The part's whole text as a number with a decimal point, leading blanks allowed, in every
    // locale; the default when the part is missing or empty, holds no number, only part of
    // one, or one out of range.
    double GetPartAsDouble(const std::wstring& name, double defaultValue) const;
    // In order.
    const PartList& GetParts() const { return m_parts; }

    void ParseMultipart(const std::string& body, const std::string& boundary);
    void ParseURLEncoded(const std::string& body);
    // The encoded body; contentType receives the matching "Content-Type" value.
    std::string Serialize(std::string& contentType) const;

private:
    std::string SerializeMultipart(std::string& contentType) const;
    std::string SerializeURLEncoded(std::string& contentType) const;

    void Put(const std::wstring& name, Part&& part);

    PartList m_parts;
    // Name to position in m_parts.
    std::map<std::wstring, size_t> m_index;
};
