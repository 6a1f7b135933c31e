#include "Network/MultipartBody.h"

#include "CUtils.h"
#include "Network/URI.h"

#include <algorithm>

namespace
{
const std::string EmptyData;
const std::wstring EmptyText;
// Characters drawn for a boundary: the whole alphabet of digits and both letter cases.
constexpr int BoundaryAlphabet = 62;
constexpr int BoundaryRandomLength = 8;
// A character array, not a std::string: nothing of the library may allocate while it
// loads, or the host could no longer install its allocator (SetAllocator).
constexpr char BoundaryPrefix[] = "-------------Boundary_";

// A name or file name inside the quotes of a form-data disposition, as RFC 7578 (4.2)
// and the browsers write it: the quote and the line breaks, which would end the text or
// the field, are percent-encoded; a backslash is no escape and stays as it is.
std::string FormDataText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out.push_back(c);
    }
    return out;
}

// The fields of a part read from a message, but its disposition, which is written anew.
// A lone CR or LF inside a value (a line break to a lenient reader) becomes a blank.
std::string OtherPartFields(const HTTPHeaders& headers)
{
    HTTPHeaders others = headers;
    others.SetHeader("Content-Disposition", std::string());
    std::string text;
    others.Serialize(text);
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text.compare(i, 2, "\r\n") == 0)
            ++i;
        else if (text[i] == '\r' || text[i] == '\n')
            text[i] = ' ';
    }
    return text;
}
} // namespace

void MultipartBody::Clear()
{
    m_parts.clear();
    m_index.clear();
}

void MultipartBody::Put(const std::wstring& name, Part&& part)
{
    const auto found = m_index.find(name);
    if (found != m_index.end())
    {
        m_parts[found->second].second = std::move(part);
        return;
    }
    m_index.emplace(name, m_parts.size());
    m_parts.emplace_back(name, std::move(part));
}

const MultipartBody::Part* MultipartBody::FindPart(const std::wstring& name) const
{
    const auto found = m_index.find(name);
    return found == m_index.end() ? nullptr : &m_parts[found->second].second;
}

void MultipartBody::AddPart(const std::wstring& name, const std::wstring& text)
{
    Part part;
    part.text = text;
    part.data = CUtils::WstringToStringUTF8(text);
    Put(name, std::move(part));
}

void MultipartBody::AddPart(const std::wstring& name, const std::string& data)
{
    Part part;
    part.data = data;
    part.text.reserve(data.size());
    for (const char c : data)
        part.text.push_back(static_cast<wchar_t>(static_cast<signed char>(c)) & 0xFFFF);
    Put(name, std::move(part));
}

const std::wstring& MultipartBody::GetPart(const std::wstring& name) const
{
    const Part* part = FindPart(name);
    return part == nullptr ? EmptyText : part->text;
}

const std::string& MultipartBody::GetPartData(const std::wstring& name) const
{
    const Part* part = FindPart(name);
    return part == nullptr ? EmptyData : part->data;
}

double MultipartBody::GetPartAsDouble(const std::wstring& name, double defaultValue) const
{
    // As a page writes numbers, with a decimal point, whatever locale the host's process chose
    // (in one with a decimal comma "1.5" read as 1 and was refused). A number has ASCII
    // characters only.
    const std::wstring& text = GetPart(name);
    std::string narrow;
    narrow.reserve(text.size());
    for (const wchar_t c : text)
    {
        if (c == L'\0')
            break;
        if (c < 0 || c > 0x7F)
            return defaultValue;
        narrow += static_cast<char>(c);
    }
    return CUtils::ToDouble(narrow.c_str(), false, defaultValue);
}

void MultipartBody::ParseMultipart(const std::string& body, const std::string& boundary)
{
    Clear();
    const std::string delimiter = "--" + boundary;
    size_t position = body.find(delimiter);
    while (position != std::string::npos)
    {
        const size_t partStart = position + delimiter.size() + 2; // the delimiter's line end
        if (partStart > body.size())
            return;
        const size_t next = body.find(delimiter, partStart);
        if (next == std::string::npos)
            return; // the closing delimiter and any epilogue
        const std::string partText = body.substr(partStart, next - partStart);
        position = next;

        HTTPHeaders headers;
        const int headLength = headers.Parse(partText, false);
        if (headLength < 0)
            continue;
        std::string name;
        if (!headers.GetHeaderPart("Content-Disposition", "name", name))
            continue;
        const size_t dataLength = partText.size() >= static_cast<size_t>(headLength) + 2
                                      ? partText.size() - static_cast<size_t>(headLength) - 2
                                      : 0;
        Part part;
        part.headers = headers;
        part.data = partText.substr(static_cast<size_t>(headLength), dataLength);
        part.text = URI::UrlDecode(part.data);
        Put(CUtils::StringUTF8ToWstring(name), std::move(part));
    }
}

namespace
{
// A form's "+" is a space (browsers and curl write a space so, and a plus as %2B); in an
// address's own escapes it stays a plus, so this belongs to the form alone.
std::string FormSpaces(std::string text)
{
    std::replace(text.begin(), text.end(), '+', ' ');
    return text;
}
}

void MultipartBody::ParseURLEncoded(const std::string& body)
{
    Clear();
    size_t position = 0;
    while (position < body.size())
    {
        // The search starts one character in, so an item is never empty.
        const size_t amp = body.find('&', position + 1);
        const std::string item =
            body.substr(position, amp == std::string::npos ? std::string::npos : amp - position);
        const size_t equals = item.find('=');
        const std::string name = FormSpaces(item.substr(0, equals));
        const std::string value = equals == std::string::npos ? std::string() : FormSpaces(item.substr(equals + 1));
        Part part;
        part.data = URI::UrlDecode8(value);
        part.text = CUtils::StringUTF8ToWstring(part.data);
        Put(URI::UrlDecode(name), std::move(part));
        if (amp == std::string::npos)
            break;
        position = amp + 1;
    }
}

std::string MultipartBody::Serialize(std::string& contentType) const
{
    for (const auto& entry : m_parts)
        if (entry.second.headers.HasFields())
            return SerializeMultipart(contentType);
    return SerializeURLEncoded(contentType);
}

std::string MultipartBody::SerializeMultipart(std::string& contentType) const
{
    const std::string boundary =
        BoundaryPrefix + CUtils::GetRandomASCIIString(BoundaryRandomLength, BoundaryAlphabet);
    contentType = "multipart/form-data; charset=utf-8; boundary=" + boundary;
    std::string body;
    for (const auto& entry : m_parts)
    {
        const Part& part = entry.second;
        body += "--" + boundary + "\r\n";
        body += OtherPartFields(part.headers);
        body += "Content-Disposition: form-data; name=\"" + FormDataText(CUtils::WstringToStringUTF8(entry.first)) +
                "\"";
        std::string fileName;
        if (part.headers.GetHeaderPart("Content-Disposition", "filename", fileName))
            body += "; filename=\"" + FormDataText(fileName) + "\"";
        body += "\r\n\r\n" + part.data + "\r\n";
    }
    body += "--" + boundary + "--";
    return body;
}

std::string MultipartBody::SerializeURLEncoded(std::string& contentType) const
{
    contentType = "application/x-www-form-urlencoded; charset=utf-8";
    std::string body;
    for (const auto& entry : m_parts)
    {
        if (&entry != &m_parts.front())
            body += "&";
        body += URI::UrlEncode(entry.first) + "=" + URI::UrlEncode(entry.second.data, false);
    }
    return body;
}
