/*
 * Carries the browser's launch parameters through one line of text and back, and builds the
 * address of the first page. BuildCEFCommandLine writes the values unescaped as bracketed fields;
 * CEFLaunchLine splits such a line, and FromCommandLine fills the parameters from its fields.
 * Since nothing is escaped while writing, CarriableTool prepares the tool beforehand and
 * FindUnbracketableField makes a trial round trip to find a value that would change. A field added
 * to the line therefore needs its counterpart in the reader and, if it is free text, in that
 * check.
 */
#include "Addon/CEFLaunchParameters.h"

#include "CUtils.h"
#include "CopyLimits.h"
#include "Network/URI.h"

#include <utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace
{
bool IsUtf8Continuation(char byte)
{
    // Continuation bytes have the form 10xxxxxx. In C3 A9, the second byte masks to 0x80 and the
    // first to 0xC0.
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

bool IsHighSurrogate(wchar_t unit)
{
    // A unit in this range is the first half of a UTF-16 pair and means nothing without the one
    // after it.
    return unit >= 0xD800 && unit <= 0xDBFF;
}

std::wstring Wide(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

// A number of the line; 0 when it is none.
int32_t Number(const std::string& text)
{
    // Reading stops at the first character that is no digit, so "80x" gives 80; minfree is parsed
    // more strictly in FromCommandLine.
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// The line as the bridge gets it: split into arguments as a process start splits it, each
// cut at a NUL (the program gets C strings), and joined again by single blanks.
std::string CarriedLine(const std::wstring& line)
{
    std::string carried;
    // Building from c_str() is what cuts an argument at its NUL. Joining by one blank loses longer
    // runs, so a caption with two blanks in a row comes back different and is noticed.
    for (const std::string& argument : CUtils::ParseCommandLine(CUtils::WstringToStringUTF8(line)))
        carried += (carried.empty() ? "" : " ") + std::string(argument.c_str());
    return carried;
}

// Whether a byte of a tool address is percent-encoded for the launch line: "]" before a
// blank would end the value, a double quote and runs of blanks do not come back as they
// went, "[" goes with "]", and control characters are what a browser encodes anyway.
bool EncodedForTheLine(unsigned char byte)
{
    return byte <= 0x20 || byte == 0x7F || byte == '"' || byte == '[' || byte == ']';
}

void AppendPercentEncoded(std::string& text, unsigned char byte)
{
    // The byte is unsigned so that both halves index the table from 0 to 15: 0x5D becomes "%5D".
    static const char* const Digits = "0123456789ABCDEF";
    text += '%';
    text += Digits[byte >> 4];
    text += Digits[byte & 0x0F];
}

// The handle's low 32 bits in lower-case hexadecimal, as the bridge reads them back.
std::wstring WindowText(void* window)
{
    // Eight digits and the terminator are the most this needs, and a null handle gives "0".
    // FromCommandLine does not read the window back.
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(window)));
    return Wide(text);
}
} // namespace

std::string CEFLaunchParameters::Fit(const std::string& text, size_t maxChars)
{
    if (text.size() <= maxChars)
        return text;
    // text[end] is the first byte dropped. If it continues a sequence, the cut moves back to that
    // sequence's first byte: "a" followed by C3 A9, cut to 2, leaves "a".
    size_t end = maxChars;
    while (end > 0 && IsUtf8Continuation(text[end]))
        --end;
    return text.substr(0, end);
}

std::wstring CEFLaunchParameters::Fit(const std::wstring& text, size_t maxChars)
{
    if (text.size() <= maxChars)
        return text;
    // Here the last unit kept is examined: a first half there has lost its partner to the cut and
    // goes too.
    size_t end = maxChars;
    if (end > 0 && IsHighSurrogate(text[end - 1]))
        --end;
    return text.substr(0, end);
}

std::string CEFLaunchParameters::CarriableTool(const std::string& tool)
{
    // An address's scheme and server part can't be percent-encoded: they stay as they are.
    size_t start = 0;
    const size_t separator = tool.find("://");
    if (separator != std::string::npos)
        start = std::min(tool.find_first_of("/?#", separator + 3), tool.size());
    std::string carried = tool.substr(0, start);
    carried.reserve(tool.size());
    for (auto at = tool.begin() + static_cast<std::ptrdiff_t>(start); at != tool.end();)
    {
        // Whole UTF-8 sequences up to the next byte that is none.
        const auto invalid = utf8::find_invalid(at, tool.end());
        for (; at != invalid; ++at)
        {
            const auto byte = static_cast<unsigned char>(*at);
            // "%" is not in the encoded set, so text that is already encoded passes unchanged and
            // a second run alters nothing. Bytes of valid multi-byte sequences stay as well.
            if (EncodedForTheLine(byte))
                AppendPercentEncoded(carried, byte);
            else
                carried += *at;
        }
        // Encodes just the one offending byte, FF as "%FF", and lets the scan resume after it;
        // this step also keeps the loop advancing.
        if (at != tool.end())
            AppendPercentEncoded(carried, static_cast<unsigned char>(*at++));
    }
    return carried;
}

std::string CEFLaunchParameters::BuildToolUrl() const
{
    std::string url;
    if (tool.find("://") != std::string::npos)
        url = tool;
    else
        url = serverurl + "/" + language.substr(0, 2) + "/" + tool;
    // The parameters join a query the address already has and stand before its fragment,
    // where a page reads them.
    const std::size_t fragment = url.find('#');
    std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
    // erase throws for a position past the end, so an npos fragment is limited to the length,
    // where erasing removes nothing.
    url.erase(std::min(fragment, url.size()));
    const std::size_t query = url.find('?');
    if (query == std::string::npos)
        url += '?';
    else if (query + 1 != url.size() && url.back() != '&')
        url += '&';
    // Encoding keeps an "&" or "#" inside a value from starting another parameter or the fragment.
    url += "software=" + URI::UrlEncode(software, false);
    url += "&plugin=" + URI::UrlEncode(plugin, false);
    url += "&version=" + URI::UrlEncode(version, false);
    url += "&platform=" + URI::UrlEncode(platform, false);
    if (!brand.empty())
        url += "&brand=" + URI::UrlEncode(brand, false);
    return url + tail;
}

std::string CEFLaunchParameters::FindUnbracketableField() const
{
    // Comparing after a real round trip keeps this check in step with the writer and reader. A
    // caption "a] b" comes back as "a", so "caption" is returned. Numbers and switches are left
    // out because the writer produces their text itself.
    const CEFLaunchParameters back = FromCommandLine(CarriedLine(BuildCEFCommandLine(*this)), token);
    const struct
    {
        const char* name;
        bool carried;
    } fields[] = {
        {"serverurl", back.serverurl == serverurl},
        {"tool", back.tool == tool},
        {"software", back.software == software},
        {"brand", back.brand == brand},
        {"plugin", back.plugin == plugin},
        {"version", back.version == version},
        {"platform", back.platform == platform},
        {"caption", back.caption == caption},
        {"server", back.server == server},
        {"config", back.config == config},
        {"token", TokenOnStandardInput ? token.find_first_of("\r\n") == std::string::npos : back.token == token},
        {"language", back.language == language},
    };
    // The table follows the order of the line, so when one value disturbs those after it, the
    // first one changed is reported.
    for (const auto& field : fields)
    {
        if (!field.carried)
            return field.name;
    }
    return std::string();
}

static_assert(CEFLaunchParameters::DefaultMinFree == CopyLimits::DefaultMinFreeBytes,
              "the browser keeps the reserve the file routes keep");

CEFLaunchParameters CEFLaunchParameters::FromCommandLine(const std::string& line, const std::string& token)
{
    const CEFLaunchLine fields(line);
    // Text fields missing from the line become empty rather than keeping the struct's defaults;
    // serverurl, caption and platform are overwritten too.
    CEFLaunchParameters p;
    p.serverurl = fields.Parameter("serverurl");
    p.tool = fields.Parameter("tool");
    p.software = fields.Parameter("software");
    p.brand = fields.Parameter("brand");
    p.plugin = fields.Parameter("plugin");
    p.version = fields.Parameter("version");
    p.platform = fields.Parameter("platform");
    p.caption = Wide(fields.Parameter("caption"));
    p.server = fields.Parameter("server");
    p.config = Wide(fields.Parameter("config"));
    p.port = Number(fields.Parameter("port"));
    p.token = token;
    p.language = fields.Parameter("language");
    p.pid = Number(fields.Parameter("pid"));
    p.close = fields.Parameter("close") == "hide";
    p.remoteDebuggingPort = Number(fields.Parameter("remote_debugging_port"));
    p.testmode = fields.HasFlag("testmode");
    p.clientdownload = fields.HasFlag("clientdownload");
    p.favicon = fields.HasFlag("favicon");
    const std::string minfree = fields.Parameter("minfree");
    char* end = nullptr;
    const long long bytes = std::strtoll(minfree.c_str(), &end, 10);
    // The whole text has to be a number of at least 0: "100x", "-1" or a missing field keep
    // DefaultMinFree. The empty check is needed because strtoll also ends at the terminator for
    // empty text.
    if (!minfree.empty() && *end == '\0' && bytes >= 0)
        p.minfree = bytes;
    return p;
}

std::wstring BuildCEFCommandLine(const CEFLaunchParameters& p)
{
    const std::string token =
        CEFLaunchParameters::TokenOnStandardInput ? CEFLaunchParameters::TokenOnStandardInputText : p.token;
    std::wstring line = L"serverurl=[" + Wide(p.serverurl) + L"] tool=[" + Wide(p.tool) + L"] software=[" +
                        Wide(p.software) + L"] brand=[" + Wide(p.brand) + L"] plugin=[" + Wide(p.plugin) +
                        L"] version=[" + Wide(p.version) + L"] platform=[" + Wide(p.platform) + L"] caption=[" +
                        p.caption + L"] server=[" + Wide(p.server) + L"] config=[" + p.config + L"] port=[" +
                        std::to_wstring(p.port) + L"] token=[" + Wide(token) + L"] language=[" + Wide(p.language) +
                        L"] pid=[" + std::to_wstring(p.pid) + L"] close=[" + (p.close ? L"hide" : L"close") +
                        L"] window=[" + WindowText(p.window) + L"] remote_debugging_port=[" +
                        std::to_wstring(p.remoteDebuggingPort) + L"]";
    // The leading blank matters: it ends the value before it, since CEFLaunchLine closes a field
    // only at a "]" followed by a blank or the line's end.
    if (p.testmode)
        line += L" testmode";
    if (p.clientdownload)
        line += L" clientdownload";
    if (p.favicon)
        line += L" favicon";
    // Leaving out the default relies on the reader having the same DefaultMinFree, because
    // FromCommandLine falls back to its own constant.
    if (p.minfree != CEFLaunchParameters::DefaultMinFree)
        line += L" minfree=[" + std::to_wstring(p.minfree) + L"]";
    return line;
}

// ---- CEFLaunchLine -------------------------------------------------------------------------

CEFLaunchLine::CEFLaunchLine(const std::string& line)
{
    size_t at = 0;
    while (at < line.size())
    {
        if (line[at] == ' ')
        {
            ++at;
            continue;
        }
        const size_t start = at;
        // A name ends at "=[" and not at "=" alone, so "a=b" is kept whole as a bare word.
        while (at < line.size() && line[at] != ' ' && line.compare(at, 2, "=[") != 0)
            ++at;
        if (at == line.size() || line[at] == ' ')
        {
            m_flags.push_back(line.substr(start, at - start));
            continue;
        }
        // A value may hold "]" (an IPv6 address's); the field ends at the one a blank or the
        // line's end follows.
        size_t end = line.find(']', at + 2);
        while (end != std::string::npos && end + 1 < line.size() && line[end + 1] != ' ')
            end = line.find(']', end + 1);
        // An unclosed value drops itself and the rest of the line, while fields and flags already
        // read remain.
        if (end == std::string::npos)
            break;
        // at stands on "=", so the value starts two further on. In "port=[80]" at is 4 and end is
        // 8, which gives the 2 characters from position 6.
        m_fields.emplace_back(line.substr(start, at - start), line.substr(at + 2, end - at - 2));
        at = end + 1;
    }
}

std::string CEFLaunchLine::Parameter(const std::string& name) const
{
    // The earliest field wins over a later duplicate. A caller cannot tell "brand=[]" from a
    // missing brand, as both give empty text.
    for (const auto& field : m_fields)
    {
        if (field.first == name)
            return field.second;
    }
    return std::string();
}

bool CEFLaunchLine::HasFlag(const std::string& flag) const
{
    // Words are compared whole and with case, so "testmode=1" does not set "testmode".
    return std::find(m_flags.begin(), m_flags.end(), flag) != m_flags.end();
}
