#include "Network/URI.h"

#include "CUtils.h"
#include "Network/MultipartBody.h"
#include "Network/NetAddress.h"

#include <cstdio>
#include <string_view>

namespace
{
const std::wstring SchemeSeparator = L"://";

template <typename Text> size_t FindSchemeEnd(const Text& text)
{
    using Unit = typename Text::value_type;
    const Unit separator[] = {Unit(':'), Unit('/'), Unit('/'), Unit(0)};
    const Unit pastScheme[] = {Unit('/'), Unit('?'), Unit('#'), Unit(0)};
    const size_t found = text.find(separator);
    return found != Text::npos && text.find_first_of(pastScheme) < found ? Text::npos : found;
}

bool IsUnreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int HexValue(unsigned int c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Percent-decoding shared by the byte and the wide form: an escape needs two more units;
// a "%" followed by a non-hexadecimal pair drops itself and the first unit after it.
// Each decoded escape goes to `escaped` as a byte, each unit taken as it stands to `literal`.
template <typename Text, typename Literal, typename Escaped>
void DecodeUnits(const Text& text, Literal literal, Escaped escaped)
{
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size())
        {
            const int high = HexValue(static_cast<unsigned int>(text[i + 1]));
            const int low = HexValue(static_cast<unsigned int>(text[i + 2]));
            if (high >= 0 && low >= 0)
            {
                escaped(static_cast<char>(high * 16 + low));
                i += 2;
            }
            else
            {
                ++i; // drop "%" and the unit after it, go on with the second one
            }
            continue;
        }
        literal(text[i]);
    }
}

// Characters that would change what a written path means when read again: they start the
// query or the fragment, an escape, or (without a protocol) the protocol separator; and
// what a request line cannot carry raw (space, controls, bytes beyond ASCII).
bool MustEscapeInPath(const std::string& path, size_t at)
{
    const auto byte = static_cast<unsigned char>(path[at]);
    if (byte <= 0x20 || byte >= 0x7F)
        return true;
    if (byte == '?' || byte == '#' || byte == '%')
        return true;
    return byte == ':' && path.compare(at + 1, 2, "//") == 0;
}

void AppendEscape(std::string& out, unsigned char byte)
{
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", byte);
    out.append(escape, 3);
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What a path or query may carry as it stands (RFC 3986 3.3, 3.4): unreserved characters,
// sub-delimiters, ":", "@", "/" and "?", and "%" where it starts an escape.
bool TargetCarries(const std::string& text, size_t at)
{
    const char c = text[at];
    if (IsUnreserved(static_cast<unsigned char>(c)))
        return true;
    if (c == '%')
        return at + 2 < text.size() && IsHexDigit(text[at + 1]) && IsHexDigit(text[at + 2]);
    return std::string_view("!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// A path or query as written, with what a request line cannot carry percent-encoded (a
// space, a control character, a byte beyond ASCII, a lone "%", "<", a backslash and the like).
std::string EncodeForTarget(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at)
    {
        if (TargetCarries(text, at))
            out.push_back(text[at]);
        else
            AppendEscape(out, static_cast<unsigned char>(text[at]));
    }
    return out;
}

const std::string& Utf8Of(const std::string& text)
{
    return text;
}

std::string Utf8Of(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// Escapes name UTF-8 bytes; units taken as they stand are already characters and join
// those bytes in their UTF-8 form, so a raw "\u00e9" and "%C3%A9" decode alike. False when
// the bytes are no UTF-8 (or a surrogate pair is broken): the text then holds U+FFFD for
// what did not decode.
bool DecodeWide(const std::wstring& text, std::wstring& decoded)
{
    std::string bytes;
    bytes.reserve(text.size());
    std::wstring run; // literal units not yet added to the bytes
    bool convertible = true;
    const auto addRun = [&]()
    {
        if (run.empty())
            return;
        std::string utf8;
        if (!CUtils::TryWstringToStringUTF8(run, utf8))
        {
            convertible = false;
            utf8 = CUtils::WstringToStringUTF8(run); // a broken surrogate pair becomes U+FFFD
        }
        bytes += utf8;
        run.clear();
    };
    DecodeUnits(
        text, [&](wchar_t unit) { run.push_back(unit); },
        [&](char byte)
        {
            addRun();
            bytes.push_back(byte);
        });
    addRun();
    if (convertible && CUtils::TryStringUTF8ToWstring(bytes, decoded))
        return true;
    decoded = CUtils::StringUTF8ToWstring(CUtils::ReplaceInvalidUTF8(bytes));
    return false;
}

// A decoded part of an address is text as it stands: no NUL (which ends the text wherever
// it is handed on as a C string).
bool IsWholeText(const std::wstring& text)
{
    return text.find(L'\0') == std::wstring::npos;
}

std::wstring DecodePiece(const std::wstring& piece, bool& exact)
{
    std::wstring decoded;
    exact = DecodeWide(piece, decoded) && IsWholeText(decoded) && exact;
    return decoded;
}

// ASCII without escapes or NUL.
bool IsPlainAscii(const std::string& text)
{
    for (const char byte : text)
        if (static_cast<unsigned char>(byte) >= 0x80 || byte == '%' || byte == '\0')
            return false;
    return true;
}

std::wstring DecodePiece(const std::string& piece, bool& exact)
{
    // Plain ASCII without escapes (most request paths) decodes to itself.
    if (IsPlainAscii(piece))
        return std::wstring(piece.begin(), piece.end());
    std::wstring wide;
    if (!CUtils::TryStringUTF8ToWstring(piece, wide))
    {
        exact = false;
        wide = CUtils::StringUTF8ToWstring(CUtils::ReplaceInvalidUTF8(piece));
    }
    return DecodePiece(wide, exact);
}

template <typename Text> int PortOfText(const Text& text)
{
    constexpr int MaxPort = 65535;
    int port = 0;
    for (const auto unit : text)
    {
        if (unit < '0' || unit > '9')
            return 0;
        port = port * 10 + static_cast<int>(unit - '0');
        if (port > MaxPort)
            return 0;
    }
    return port;
}

// The port of the text after a host's ":": none (-1, the scheme's) when it is empty, as
// RFC 3986 3.2.3 reads "host:"; else URI::PortOf (0 for one that names no port).
int PortAfterColon(const std::wstring& text)
{
    return text.empty() ? -1 : URI::PortOf(text);
}

// Whether the text between a server part's brackets is an IPv6 address, a zone after its
// "%" aside ("fe80::1%25eth0").
bool IsIPv6Literal(const std::wstring& text)
{
    if (text.find(L'[') != std::wstring::npos)
        return false;
    const std::string address = CUtils::WstringToStringUTF8(text.substr(0, text.find(L'%')));
    return Network::NetAddress::FromLiteral(address).GetType() == Network::NetAddress::IPv6;
}

// The port after the first ":" of a server text. An IPv6 literal ("[::1]:8080") is the
// address between the brackets, and its port the number after the closing one; any other
// text after it ("[::1]81") names no port, as "h:81x" does not. Brackets hold an IPv6
// address (RFC 3986 3.2.2): what else they hold ("[127.0.0.1]", "[]", an IPvFuture literal)
// stays in the server as written, brackets and all, so that nothing takes it for the
// address or name inside.
void SplitServerPort(std::wstring& server, int& port)
{
    const size_t close = server.find(L']');
    if (!server.empty() && server[0] == L'[' && close != std::wstring::npos)
    {
        const std::wstring after = server.substr(close + 1);
        port = after.empty() ? -1 : after[0] == L':' ? PortAfterColon(after.substr(1)) : 0;
        const std::wstring inside = server.substr(1, close - 1);
        server = IsIPv6Literal(inside) ? inside : server.substr(0, close + 1);
        return;
    }
    const size_t colon = server.find(L':');
    if (colon == std::wstring::npos)
    {
        port = -1;
        return;
    }
    port = PortAfterColon(server.substr(colon + 1));
    server.erase(colon);
}
} // namespace

// The text after the server: path, query and fragment. Narrow text (UTF-8) is converted
// piece by piece, so a byte that is not UTF-8 is replaced in the part it stands in.
template <typename Text> void URI::ParseAfterServer(Text rest)
{
    using Unit = typename Text::value_type;
    const size_t hash = rest.find(Unit('#'));
    if (hash != Text::npos)
    {
        m_fragment = DecodePiece(rest.substr(hash + 1), m_exact);
        rest.erase(hash);
    }
    Text query;
    const size_t question = rest.find(Unit('?'));
    if (question != Text::npos)
    {
        query = rest.substr(question + 1);
        rest.erase(question);
    }
    m_writtenPath = Utf8Of(rest);
    m_writtenQuery = Utf8Of(query);
    m_writtenHasQuery = question != Text::npos;
    m_pathAsWritten = true;
    m_queryAsWritten = true;
    m_localPart = CUtils::Trim(DecodePiece(rest, m_exact), L"/");
    if (query.empty())
        return;
    for (const Text& piece : CUtils::Split(query, Unit('&'), false, false))
    {
        const size_t equals = piece.find(Unit('='));
        const Text name = piece.substr(0, equals);
        const Text value = equals == Text::npos ? Text() : piece.substr(equals + 1);
        m_parameters[DecodePiece(name, m_exact)] = DecodePiece(value, m_exact);
    }
}

URI::URI(const std::string& text)
{
    std::string rest = text;
    const size_t scheme = SchemeEnd(rest);
    if (scheme != std::string::npos)
    {
        m_protocol = CUtils::StringUTF8ToWstring(rest.substr(0, scheme));
        rest.erase(0, scheme + 3);
    }
    // The authority ends where the path, the query or the fragment begins; an address
    // without a path ("http://h:8080", "http://h?x=1") has the empty path.
    const std::string server = rest.substr(0, rest.find_first_of("/?#"));
    if (!server.empty())
    {
        TakeServer(CUtils::StringUTF8ToWstring(server));
        rest.erase(0, server.size());
    }
    ParseAfterServer(rest);
}

URI::URI(const char* text) : URI(std::string(text ? text : "")) {}

URI::URI(const std::wstring& text)
{
    ParseWide(text);
}

void URI::ParseWide(std::wstring rest)
{
    const size_t scheme = SchemeEnd(rest);
    if (scheme != std::wstring::npos)
    {
        m_protocol = rest.substr(0, scheme);
        rest.erase(0, scheme + SchemeSeparator.size());
        // After a scheme comes the authority, up to the path, the query or the fragment.
        const std::wstring authority = rest.substr(0, rest.find_first_of(L"/?#"));
        if (!authority.empty())
        {
            TakeServer(authority);
            rest.erase(0, authority.size());
        }
        ParseAfterServer(rest);
        return;
    }
    // Without a scheme a text is a path unless a "/" follows its server (or it starts
    // with "." and has no "/", a domain as a bypass list writes it).
    const size_t slash = rest.find(L'/');
    if (slash == std::wstring::npos)
    {
        if (!rest.empty() && rest[0] == L'.')
        {
            TakeServer(rest);
            rest.clear();
        }
    }
    else if (slash > 0)
    {
        TakeServer(rest.substr(0, slash));
        rest.erase(0, slash);
    }
    ParseAfterServer(rest);
}

int URI::PortOf(const std::string& text)
{
    return PortOfText(text);
}

int URI::PortOf(const std::wstring& text)
{
    return PortOfText(text);
}

size_t URI::SchemeEnd(const std::string& text)
{
    return FindSchemeEnd(text);
}

size_t URI::SchemeEnd(const std::wstring& text)
{
    return FindSchemeEnd(text);
}

void URI::TakeServer(const std::wstring& authority)
{
    // User information ends at the last "@" of the authority: "127.0.0.1:80@example.org"
    // names example.org, as every other reader of the address takes it. An "@" after a "?"
    // or "#" (which a wide text without a scheme keeps in the server) stands past it.
    const size_t at = authority.rfind(L'@', authority.find_first_of(L"?#"));
    m_server = at == std::wstring::npos ? authority : authority.substr(at + 1);
    SplitServerPort(m_server, m_port);
}

void URI::GetParameters(MultipartBody& body) const
{
    body.Clear();
    for (const auto& parameter : m_parameters)
        body.AddPart(parameter.first, parameter.second);
}

bool URI::GetParameter(const std::wstring& name, std::wstring& value) const
{
    const auto found = m_parameters.find(name);
    if (found == m_parameters.end())
        return false;
    value = found->second;
    return true;
}

bool URI::GetParameter(const std::wstring& name, int& value) const
{
    long long number = 0;
    const auto found = m_parameters.find(name);
    if (found == m_parameters.end())
        return false;
    number = CUtils::ToLongLong(found->second, 10, 0);
    value = static_cast<int>(number);
    return number != 0;
}

bool URI::GetParameter(const std::wstring& name, long long& value) const
{
    const auto found = m_parameters.find(name);
    if (found == m_parameters.end())
        return false;
    value = CUtils::ToLongLong(found->second, 10, 0);
    return value != 0;
}

bool URI::GetParameter(const std::wstring& name, double& value) const
{
    const auto found = m_parameters.find(name);
    if (found == m_parameters.end())
        return false;
    value = CUtils::ToDouble(found->second.c_str(), false, 0.0);
    return !(value == 0.0); // a NaN counts as set
}

bool URI::GetFlagParameter(const std::wstring& name, bool absentValue) const
{
    const auto found = m_parameters.find(name);
    if (found == m_parameters.end())
        return absentValue;
    return CUtils::ToLongLong(found->second, 10, 0) != 0;
}

void URI::SetLocalPart(const std::wstring& localPart)
{
    m_localPart = localPart;
    m_pathAsWritten = false;
}

void URI::SetParameter(const std::wstring& name, const std::wstring& value)
{
    m_parameters[name] = value;
    m_queryAsWritten = false;
}

void URI::SetParameters(const ParameterMap& parameters, bool replaceAll)
{
    m_queryAsWritten = false;
    if (replaceAll)
    {
        m_parameters = parameters;
        return;
    }
    for (const auto& parameter : parameters)
        m_parameters[parameter.first] = parameter.second;
}

bool URI::HostEquals(const URI& other) const
{
    return m_port == other.m_port && m_protocol == other.m_protocol && m_server == other.m_server &&
           m_localPart == other.m_localPart;
}

std::string URI::ToString() const
{
    std::string text;
    if (!m_protocol.empty())
        text = CUtils::WstringToStringUTF8(m_protocol) + "://";
    return text + SerializeServerPart() + SerializeAddressPart();
}

std::string URI::SerializeServerPart() const
{
    if (m_server.empty())
        return std::string();
    std::string text = CUtils::WstringToStringUTF8(m_server);
    // Only an IPv6 address holds a ":": in brackets, so its port stays apart (a server kept
    // in its brackets has them).
    if (m_server.find(L':') != std::wstring::npos && m_server[0] != L'[')
        text = "[" + text + "]";
    if (m_port > 0)
        text += ":" + std::to_string(m_port);
    return text;
}

std::string URI::SerializeRequestTarget() const
{
    if (!m_pathAsWritten && !m_queryAsWritten)
        return WriteAddressPart(false);
    std::string target;
    if (m_pathAsWritten)
    {
        target = EncodeForTarget(m_writtenPath);
        if (target.empty() || target[0] != '/')
            target.insert(0, "/");
    }
    else
    {
        target = WritePath();
    }
    if (!m_queryAsWritten)
        return target + WriteQuery();
    if (m_writtenHasQuery)
        target += "?" + EncodeForTarget(m_writtenQuery);
    return target;
}

std::string URI::SerializeAddressPart() const
{
    return WriteAddressPart(true);
}

std::string URI::WritePath() const
{
    // The local part is kept decoded: escape what would otherwise read back differently.
    const std::string path = CUtils::WstringToStringUTF8(m_localPart);
    std::string text = "/";
    text.reserve(path.size() + 1);
    for (size_t at = 0; at < path.size(); ++at)
    {
        if (MustEscapeInPath(path, at))
            AppendEscape(text, static_cast<unsigned char>(path[at]));
        else
            text.push_back(path[at]);
    }
    return text;
}

std::string URI::WriteQuery() const
{
    std::string text;
    for (const auto& parameter : m_parameters)
    {
        text += text.empty() ? "?" : "&";
        text += UrlEncode(parameter.first) + "=" + UrlEncode(parameter.second);
    }
    return text;
}

std::string URI::WriteAddressPart(bool withFragment) const
{
    std::string text = WritePath() + WriteQuery();
    if (withFragment && !m_fragment.empty())
        text += "#" + UrlEncode(m_fragment);
    return text;
}

std::string URI::UrlEncode(const std::string& text, bool keepSpaces)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (IsUnreserved(byte) || (keepSpaces && byte == ' '))
            out.push_back(c);
        else
            AppendEscape(out, byte);
    }
    return out;
}

std::string URI::UrlEncode(const std::wstring& text)
{
    return UrlEncode(CUtils::WstringToStringUTF8(text), false);
}

std::string URI::UrlDecode8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    DecodeUnits(
        text, [&](char unit) { out.push_back(unit); }, [&](char byte) { out.push_back(byte); });
    return out;
}

std::wstring URI::UrlDecode(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(UrlDecode8(text));
}

std::wstring URI::UrlDecode(const std::wstring& text)
{
    std::wstring decoded;
    DecodeWide(text, decoded);
    return decoded;
}
