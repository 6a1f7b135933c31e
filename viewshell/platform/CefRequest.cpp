#include "platform/CefRequest.h"

#include <strings.h>

void CefPostDataElement::SetToBytes(size_t size, const void* bytes)
{
    m_bytes.assign(static_cast<const char*>(bytes), size);
}

bool CefPostData::AddElement(CefRefPtr<CefPostDataElement> element)
{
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
