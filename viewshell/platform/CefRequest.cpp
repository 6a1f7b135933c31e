/*
 * Holds what a navigation request carries and turns field values from the engine back into the
 * bytes the page wrote. A post body is a list of elements, joined in order only when its bytes are
 * asked for. Header lookup scans the map until the first match, and the field decoding is static
 * and touches no request.
 */
#include "platform/CefRequest.h"

#include <strings.h>

void CefPostDataElement::SetToBytes(size_t size, const void* bytes)
{
    m_bytes.assign(static_cast<const char*>(bytes), size);
}

bool CefPostData::AddElement(CefRefPtr<CefPostDataElement> element)
{
    // Null is refused here so that GetBytes can dereference each element unchecked.
    if (!element)
        return false;
    m_elements.push_back(element);
    return true;
}

std::string CefPostData::GetBytes() const
{
    std::string bytes;
    for (const auto& element : m_elements)
        bytes += element->GetBytes();
    return bytes;
}

CefString CefRequest::GetHeaderByName(const CefString& name) const
{
    for (const auto& header : m_headers)
    {
        if (::strcasecmp(header.first.c_str(), name.c_str()) == 0)
            return header.second;
    }
    return CefString();
}

void CefRequest::Set(const CefString& url, const CefString& method, CefRefPtr<CefPostData> postData,
                     const HeaderMap& headers)
{
    m_url = url;
    m_method = method;
    m_postData = postData;
    m_headers = headers;
}

std::string CefRequest::FieldAsWritten(const std::string& engineValue)
{
    std::string bytes;
    bytes.reserve(engineValue.size());
    bool encoded = false;
    for (size_t at = 0; at < engineValue.size(); ++at)
    {
        const auto lead = static_cast<unsigned char>(engineValue[at]);
        if (lead < 0x80)
        {
            bytes += static_cast<char>(lead);
            continue;
        }
        // U+0080 to U+00FF take two bytes: C2 or C3, then 80 to BF. Anything else (a longer
        // sequence, a stray byte) is no such value.
        if ((lead != 0xC2 && lead != 0xC3) || at + 1 >= engineValue.size())
            return engineValue;
        const auto trail = static_cast<unsigned char>(engineValue[at + 1]);
        if ((trail & 0xC0) != 0x80)
            return engineValue;
        // The lead's low two bits and the trail's low six make one byte: C3 83 gives C0 | 03 = C3,
        // and C2 A9 gives 80 | 29 = A9.
        bytes += static_cast<char>(((lead & 0x03) << 6) | (trail & 0x3F));
        encoded = true;
        ++at;
    }
    return encoded ? bytes : engineValue;
}
