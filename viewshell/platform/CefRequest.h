#pragma once
// A navigation request: URL, method, header map and post data. The engine loads a GET as
// a plain navigation and a POST as a form that submits itself.

#include "platform/CefBase.h"

#include <map>
#include <vector>

class CefPostDataElement : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefPostDataElement> Create() { return new CefPostDataElement(); }
    void SetToBytes(size_t size, const void* bytes);
    size_t GetBytesCount() const { return m_bytes.size(); }
    const std::string& GetBytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

class CefPostData : public CefBaseRefCounted
{
public:
    using ElementVector = std::vector<CefRefPtr<CefPostDataElement>>;
    static CefRefPtr<CefPostData> Create() { return new CefPostData(); }
    bool AddElement(CefRefPtr<CefPostDataElement> element);
    size_t GetElementCount() const { return m_elements.size(); }
    const ElementVector& GetElements() const { return m_elements; }
    // Every element's bytes, in order.
    std::string GetBytes() const;

private:
    ElementVector m_elements;
};

class CefRequest : public CefBaseRefCounted
{
public:
    using HeaderMap = std::multimap<CefString, CefString>;

    static CefRefPtr<CefRequest> Create() { return new CefRequest(); }

    void SetURL(const CefString& url) { m_url = url; }
    const CefString& GetURL() const { return m_url; }
    void SetMethod(const CefString& method) { m_method = method; }
    const CefString& GetMethod() const { return m_method; }
    void SetPostData(CefRefPtr<CefPostData> postData) { m_postData = postData; }
    CefRefPtr<CefPostData> GetPostData() const { return m_postData; }
    void SetHeaderMap(const HeaderMap& headers) { m_headers = headers; }
    const HeaderMap& GetHeaderMap() const { return m_headers; }
    // The first header of that name, compared without regard to case; empty when none.
    CefString GetHeaderByName(const CefString& name) const;
    void SetFlags(int flags) { m_flags = flags; }
    int GetFlags() const { return m_flags; }
    // The engine's resource type (cef_resource_type_t; 6, a sub-resource, when unknown).
    void SetResourceType(int type) { m_resourceType = type; }
    int GetResourceType() const { return m_resourceType; }
    void SetReferrer(const CefString& url) { m_referrer = url; }
    const CefString& GetReferrerURL() const { return m_referrer; }
    void Set(const CefString& url, const CefString& method, CefRefPtr<CefPostData> postData,
             const HeaderMap& headers);
    // What the engine layer knows of who could have started a navigation (a document's load,
    // the top's or a frame's), as CefPageStarters describes it, with the request's own
    // fields: a JSON object; empty for any other request.
    void SetNavigationFacts(const std::string& facts) { m_navigationFacts = facts; }
    const std::string& GetNavigationFacts() const { return m_navigationFacts; }

    // A field of a request of the page as the page wrote it (UTF-8), from the value the engine
    // hands over for a request of our schemes. A page's field is bytes (no character above
    // U+00FF), and the engine hands each character over UTF-8 encoded twice over: "é" as
    // C3 83 C2 A9. One encoding is taken off when the value is that form (UTF-8 whose every
    // character is at most U+00FF); any other value stays as it came.
    static std::string FieldAsWritten(const std::string& engineValue);

private:
    CefString m_url;
    CefString m_method = "GET";
    CefRefPtr<CefPostData> m_postData;
    HeaderMap m_headers;
    int m_flags = 0;
    int m_resourceType = 6;
    CefString m_referrer;
    std::string m_navigationFacts;
};
