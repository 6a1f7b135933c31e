#include "Network/HTTPHeaders.h"

#include "CUtils.h"

#include <cstring>

namespace
{
const std::string EmptyValue;
const std::string FieldBlanks = " \r\n\t";

struct StatusText
{
    int code;
    const char* text;
};

// clang-format off
constexpr StatusText StatusTexts[] = {
    {100, "Continue"},
    {200, "OK"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timed Out"},
    {415, "Unsupported Media Type"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
};
// clang-format on

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Field names up to this length are put in lower case on the stack to be looked up.
constexpr size_t ShortNameLength = 64;

// The ";"-separated items of a field value; a ";" inside double quotes stays in its item
// (a file name "a;b.zip"). A backslash escapes nothing: form data and the file names of
// many senders carry it as it stands ("C:\dir\a.txt").
std::vector<std::string> SplitParameters(const std::string& value)
{
    std::vector<std::string> items(1);
    bool quoted = false;
    for (const char c : value)
    {
        if (c == '"')
            quoted = !quoted;
        if (c == ';' && !quoted)
            items.emplace_back();
        else
            items.back().push_back(c);
    }
    return items;
}
// A field value as it may be handed on: a CR, LF, NUL or other control character inside it
// (a tab aside) becomes a space. Kept, such a byte would end a line wherever the value is
// written again (a cookie sent back, a Location asked for) or cut it where it is read as C
// text.
std::string FieldValue(std::string value)
{
    for (char& c : value)
    {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            c = ' ';
    }
    return value;
}
} // namespace

template <typename Use> decltype(auto) HTTPHeaders::WithLowerName(std::string_view name, Use use) const
{
    if (name.size() <= ShortNameLength)
    {
        char lower[ShortNameLength];
        for (size_t i = 0; i < name.size(); ++i)
            lower[i] = LowerAscii(name[i]);
        return use(std::string_view(lower, name.size()));
    }
    std::string lower(name);
    for (char& c : lower)
        c = LowerAscii(c);
    return use(std::string_view(lower));
}

void HTTPHeaders::AddField(std::string name, std::string value)
{
    for (char& c : name)
        c = LowerAscii(c);
    // An equal key goes after the existing ones.
    m_fields.emplace(std::move(name), std::move(value));
}

void HTTPHeaders::AddHeader(const std::string& name, const std::string& value)
{
    AddField(name, value);
}

void HTTPHeaders::SetHeader(const std::string& name, const std::string& value)
{
    WithLowerName(name,
                  [this](std::string_view key)
                  {
                      const auto range = m_fields.equal_range(key);
                      m_fields.erase(range.first, range.second);
                  });
    if (!value.empty())
        AddField(name, value);
}

const std::string& HTTPHeaders::GetHeader(std::string_view name) const
{
    return WithLowerName(name,
                         [this](std::string_view key) -> const std::string&
                         {
                             const auto found = m_fields.find(key);
                             return found == m_fields.end() ? EmptyValue : found->second;
                         });
}

bool HTTPHeaders::GetHeader(std::string_view name, long long& value) const
{
    const std::string& text = GetHeader(name);
    if (text.empty() || !CUtils::IsIntegerNumber(text.c_str()))
        return false;
    value = CUtils::ToLongLong(text.c_str(), 10, 0);
    return true;
}

std::vector<std::string> HTTPHeaders::GetHeaders(const std::string& name) const
{
    std::vector<std::string> values;
    WithLowerName(name,
                  [&](std::string_view key)
                  {
                      const auto range = m_fields.equal_range(key);
                      for (auto it = range.first; it != range.second; ++it)
                          values.push_back(it->second);
                  });
    return values;
}

bool HTTPHeaders::GetHeaderPart(const std::string& name, const std::string& part, std::string& value) const
{
    value.clear();
    const std::string& field = GetHeader(name);
    if (field.empty())
        return false;
    for (const std::string& rawPiece : SplitParameters(field))
    {
        const std::string piece = CUtils::Trim(rawPiece, FieldBlanks);
        const size_t equals = piece.find('=');
        if (equals != std::string::npos)
        {
            if (piece.compare(0, equals, part) == 0 && equals == part.size())
            {
                value = CUtils::RemoveQuotes(piece.substr(equals + 1), '"');
                return true;
            }
        }
        else if (part.empty())
        {
            value = piece;
            return true;
        }
    }
    return false;
}

bool HTTPHeaders::IsResponse() const
{
    return m_startLine.compare(0, 4, "HTTP") == 0;
}

std::string HTTPHeaders::GetStartLineToken(int index) const
{
    const size_t first = m_startLine.find(' ');
    if (index == 0)
        return m_startLine.substr(0, first);
    if (first == std::string::npos)
        return std::string();
    const size_t second = m_startLine.find(' ', first + 1);
    if (index == 1)
        return second == std::string::npos ? m_startLine.substr(first + 1)
                                           : m_startLine.substr(first + 1, second - first - 1);
    if (index == 2 && second != std::string::npos)
        return m_startLine.substr(second + 1);
    return std::string();
}

std::string HTTPHeaders::GetProtocol() const
{
    return GetStartLineToken(IsResponse() ? 0 : 2);
}

std::string HTTPHeaders::GetStatusCodeText() const
{
    return IsResponse() ? GetStartLineToken(1) : std::string();
}

std::string HTTPHeaders::GetReasonPhrase() const
{
    return IsResponse() ? GetStartLineToken(2) : std::string();
}

int HTTPHeaders::GetStatusCode() const
{
    const std::string text = GetStatusCodeText();
    if (text.empty())
        return -1;
    return static_cast<int>(CUtils::ToLongLong(text.c_str(), 10, 0));
}

int HTTPHeaders::Parse(const std::string& text, bool withStartLine)
{
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return -1;
    for (size_t lineStart = 0; lineStart <= end;)
    {
        const size_t lineEnd = text.find("\r\n", lineStart);
        const size_t start = lineStart;
        lineStart = lineEnd + 2;
        if (withStartLine && m_startLine.empty())
        {
            m_startLine.assign(text, start, lineEnd - start);
            continue;
        }
        if (lineEnd == start)
            continue; // stray line ends before a head carry no field
        // The name ends at the first blank or colon; the value is the rest, its control
        // characters made blanks first, without the blanks around it (so a control
        // character at an end adds no blank to the value).
        size_t split = text.find_first_of(" :", start);
        if (split > lineEnd)
            split = lineEnd;
        const size_t valueStart = split < lineEnd ? split + 1 : lineEnd;
        AddField(text.substr(start, split - start),
                 CUtils::Trim(FieldValue(text.substr(valueStart, lineEnd - valueStart)), FieldBlanks));
    }
    return static_cast<int>(end + 4);
}

size_t HTTPHeaders::GetFootprint() const
{
    // A field's node in the map and its two strings' own parts.
    constexpr size_t FieldOverhead = 128;
    size_t bytes = sizeof(HTTPHeaders) + m_startLine.capacity();
    for (const auto& field : m_fields)
        bytes += FieldOverhead + field.first.capacity() + field.second.capacity();
    return bytes;
}

void HTTPHeaders::Serialize(std::string& out) const
{
    for (const auto& field : m_fields)
    {
        // A name no field can have (a line break, a blank, a colon in it, none at all) is
        // not written: as it stands it would end its line early or give another field, and
        // a reader would take what follows it for fields of their own.
        if (!IsFieldName(field.first))
            continue;
        // "content-type" goes out as "Content-Type".
        const size_t nameStart = out.size();
        out += field.first;
        bool upper = true;
        for (size_t i = nameStart; i < out.size(); ++i)
        {
            if (upper && out[i] >= 'a' && out[i] <= 'z')
                out[i] = static_cast<char>(out[i] - 'a' + 'A');
            upper = out[i] == '-';
        }
        out += ": ";
        out += field.second;
        out += "\r\n";
    }
}

bool HTTPHeaders::IsFieldName(const std::string& name)
{
    static const char* const TokenSymbols = "!#$%&'*+-.^_`|~";
    if (name.empty())
        return false;
    for (const char c : name)
    {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && (c == '\0' || std::strchr(TokenSymbols, c) == nullptr))
            return false;
    }
    return true;
}

const char* GetHTTPStatusText(int code)
{
    for (const StatusText& entry : StatusTexts)
        if (entry.code == code)
            return entry.text;
    return "Unknown";
}
