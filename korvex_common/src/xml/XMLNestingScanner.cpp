/*
 * Walks the markup with a single pointer and a stack of open element names, so depth costs heap
 * memory and no call stack. IsWithinLimit drives it: each Parse or Read step takes a position in
 * the text and returns the next one, or null where the parse would end. ParseStartTag pushes names
 * and checks both limits, ParseEndTag pops them. The stack holds pointers into the caller's text,
 * so that text must stay in place during a scan. A true result speaks of the limits only:
 * malformed text also passes once the scan stops.
 */
#include "xml/XMLNestingScanner.h"

#include <cctype>
#include <cstring>
#include <unordered_set>

namespace
{
// Bytes of a UTF-8 sequence by its lead byte, as TinyXML counts them (1 for invalid bytes).
int Utf8SequenceLength(unsigned char lead)
{
    // Lead bytes 0xC0, 0xC1 and those above 0xF4 cannot start a valid sequence, so they fall
    // through to 1, as do ASCII and continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

bool IsWhiteSpace(char c)
{
    // The cast keeps bytes above 127 from reaching isspace as negative values, for which it is
    // undefined.
    return std::isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r';
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The byte-order mark and the two UTF-8 non-characters that TinyXML skips as blanks.
bool IsSkippedUtf8Mark(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // The tests short-circuit, so a NUL after the first or second byte ends the check before
    // anything behind it is read.
    return u[0] == 0xEF &&
           ((u[1] == 0xBB && u[2] == 0xBF) || (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)));
}

// Matched with the semicolon and by exact case: "&AMP;" is no entity here.
const char* const NamedEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
} // namespace

// Negative limits are clamped before they become size_t, where they would turn huge. A limit of 0
// refuses any element, whereas an attribute limit of 0 switches that check off.
XMLNestingScanner::XMLNestingScanner(bool utf8, int limit, int attributeLimit)
    : m_utf8(utf8), m_limit(limit < 0 ? 0 : limit), m_attributeLimit(attributeLimit < 0 ? 0 : attributeLimit)
{
}

bool XMLNestingScanner::IsWithinLimit(const char* text)
{
    m_open.clear();
    m_tooDeep = false;
    m_tooManyAttributes = false;
    // Null, empty or blank text leaves the loop without raising a flag, so the answer is true.
    const char* p = SkipWhiteSpace(text);
    while (p != nullptr && *p != '\0' && !m_tooDeep && !m_tooManyAttributes)
    {
        if (m_open.empty())
        {
            // Between top-level nodes anything but markup ends the parse.
            if (*p != '<')
                break;
            // A stray end tag such as "</a>" at top level lands here too and is skipped up to its
            // ">", so ParseEndTag runs only with an element open.
            p = ParseNode(p);
        }
        else if (*p != '<')
            p = ParseText(p);
        else if (p[1] == '/')
            p = ParseEndTag(p);
        else
            p = ParseNode(p);
        p = SkipWhiteSpace(p);
    }
    return !m_tooDeep && !m_tooManyAttributes;
}

bool XMLNestingScanner::IsNameStart(char c) const
{
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 127 up count as letters, so a name in any encoding is taken whole without being
    // decoded.
    return (byte < 127 ? std::isalpha(byte) != 0 : true) || c == '_';
}

bool XMLNestingScanner::IsNameCharacter(char c) const
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 127 ? std::isalnum(byte) != 0 : true) || c == '_' || c == '-' || c == '.' || c == ':';
}

int XMLNestingScanner::ToLower(int c) const
{
    if (m_utf8 && c >= 128)
        return c;
    return std::tolower(c);
}

bool XMLNestingScanner::StartsWith(const char* p, const char* tag, bool ignoreCase) const
{
    for (; *tag != '\0'; ++p, ++tag)
    {
        if (*p == '\0')
            return false;
        if (ignoreCase ? ToLower(*p) != ToLower(*tag) : *p != *tag)
            return false;
    }
    return true;
}

const char* XMLNestingScanner::SkipWhiteSpace(const char* p) const
{
    // Null means there was nothing to read. When blanks run up to the end the result points at the
    // NUL instead, so callers have to check for both.
    if (p == nullptr || *p == '\0')
        return nullptr;
    while (*p != '\0')
    {
        if (m_utf8 && IsSkippedUtf8Mark(p))
            p += 3;
        else if (IsWhiteSpace(*p))
            ++p;
        else
            break;
    }
    return p;
}

const char* XMLNestingScanner::ReadName(const char* p) const
{
    if (*p == '\0' || !IsNameStart(*p))
        return nullptr;
    while (*p != '\0' && IsNameCharacter(*p))
        ++p;
    return p;
}

const char* XMLNestingScanner::ReadCharacter(const char* p) const
{
    // The length decides which markup is seen: in UTF-8, byte 0xE0 before "<a>" steps over "<a" as
    // well, so no element opens there. A lead byte at the very end steps over the terminator,
    // which is why the text needs NUL padding.
    const int length = m_utf8 ? Utf8SequenceLength(static_cast<unsigned char>(*p)) : 1;
    if (length == 1)
        return *p == '&' ? ReadEntity(p) : p + 1;
    // A lead byte swallows the following bytes whatever they are.
    return p + length;
}

const char* XMLNestingScanner::ReadEntity(const char* p) const
{
    if (p[1] == '#' && p[2] != '\0')
    {
        const bool hex = p[2] == 'x';
        if (hex && p[3] == '\0')
            return nullptr;
        // The search runs through the rest of the text, so the semicolon may be far away. For
        // "&#65 or so;" the digit check then meets a letter and ends the parse.
        const char* semicolon = std::strchr(p + (hex ? 3 : 2), ';');
        if (semicolon == nullptr)
            return nullptr;
        // The digits are checked backwards from the semicolon up to the first 'x' or '#'.
        for (const char* q = semicolon - 1; *q != (hex ? 'x' : '#'); --q)
        {
            if (hex ? !IsHexDigit(*q) : !(*q >= '0' && *q <= '9'))
                return nullptr;
        }
        return semicolon + 1;
    }
    for (const char* entity : NamedEntities)
    {
        const size_t length = std::strlen(entity);
        if (std::strncmp(entity, p, length) == 0)
            return p + length;
    }
    // A "&" that begins no known entity is an ordinary character.
    return p + 1;
}

const char* XMLNestingScanner::ReadQuoted(const char* p, char quote) const
{
    while (p != nullptr && *p != '\0' && *p != quote)
        p = ReadCharacter(p);
    if (p == nullptr || *p == '\0')
        return nullptr;
    return p + 1;
}

const char* XMLNestingScanner::SkipPast(const char* p, const char* end) const
{
    const char* found = std::strstr(p, end);
    return found != nullptr ? found + std::strlen(end) : nullptr;
}

const char* XMLNestingScanner::ParseNode(const char* p)
{
    // Order matters: "<!--" and "<![CDATA[" must be tried before the plain "<!", which ends at the
    // first ">". Otherwise "<!-- <a> -->" would end after "<a>" and its remainder would be read as
    // text.
    if (StartsWith(p, "<?xml", true))
        return ParseDeclaration(p);
    if (StartsWith(p, "<!--", false))
        return SkipPast(p + 4, "-->");
    if (StartsWith(p, "<![CDATA[", false))
        return SkipPast(p + 9, "]]>");
    if (StartsWith(p, "<!", false))
        return SkipPast(p + 1, ">");
    if (IsNameStart(p[1]))
        return ParseStartTag(p);
    return SkipPast(p + 1, ">");
}

const char* XMLNestingScanner::ParseStartTag(const char* p)
{
    // The element counts from its start tag on: TinyXML keeps it even when the tag breaks off.
    if (m_open.size() + 1 > m_limit)
    {
        m_tooDeep = true;
        return nullptr;
    }
    // ParseNode has already seen a name character at p + 1, but in UTF-8 it may be the first byte
    // of a skipped mark, so the name can begin later.
    const char* name = SkipWhiteSpace(p + 1);
    if (name == nullptr)
        return nullptr;
    p = ReadName(name);
    if (p == nullptr || *p == '\0')
        return nullptr;
    const size_t nameLength = static_cast<size_t>(p - name);
    // The views point into the text, and the hash lookup keeps a tag with very many attributes
    // from costing quadratic time.
    std::unordered_set<std::string_view> attributes;
    while (p != nullptr && *p != '\0')
    {
        p = SkipWhiteSpace(p);
        if (p == nullptr)
            return nullptr;
        // An element closed by "/>" is never pushed: it counted for the depth check above, but its
        // siblings do not add up.
        if (*p == '/')
            return p[1] == '>' ? p + 2 : nullptr;
        if (*p == '>')
        {
            m_open.emplace_back(name, nameLength);
            return p + 1;
        }
        std::string_view attribute;
        p = ParseAttribute(p, &attribute);
        // TinyXML gives up at a repeated attribute.
        if (p != nullptr && !attributes.insert(attribute).second)
            return nullptr;
        // Checked after the insertion: with a limit of 2 the third distinct attribute makes the
        // size 3 and stops the scan.
        if (m_attributeLimit != 0 && attributes.size() > m_attributeLimit)
        {
            m_tooManyAttributes = true;
            return nullptr;
        }
    }
    return nullptr;
}

const char* XMLNestingScanner::ParseEndTag(const char* p)
{
    // TinyXML takes "</" and the innermost open element's name as a prefix, then skips
    // blanks (in UTF-8 also the byte-order marks) up to the '>': "</a >" closes "a".
    const auto& [name, length] = m_open.back();
    // The caller guarantees an open element. With "a" open, "</ab>" passes this prefix test but
    // fails below, where "b" stands instead of ">".
    if (std::strncmp(p + 2, name, length) != 0)
        return nullptr;
    p = SkipWhiteSpace(p + 2 + length);
    if (p == nullptr || *p != '>')
        return nullptr;
    m_open.pop_back();
    return p + 1;
}

const char* XMLNestingScanner::ParseText(const char* p) const
{
    while (p != nullptr && *p != '\0' && *p != '<')
        p = IsWhiteSpace(*p) ? p + 1 : ReadCharacter(p);
    // Text that reaches the end while an element is still open ends the parse.
    if (p == nullptr || *p == '\0')
        return nullptr;
    return p;
}

const char* XMLNestingScanner::ParseAttribute(const char* p, std::string_view* name) const
{
    p = SkipWhiteSpace(p);
    if (p == nullptr)
        return nullptr;
    const char* nameBegin = p;
    p = ReadName(p);
    if (p == nullptr)
        return nullptr;
    // The name is stored before the value is read, so it counts only when the result is not null.
    if (name != nullptr)
        *name = std::string_view(nameBegin, static_cast<size_t>(p - nameBegin));
    p = SkipWhiteSpace(p);
    if (p == nullptr || *p != '=')
        return nullptr;
    p = SkipWhiteSpace(p + 1);
    if (p == nullptr)
        return nullptr;
    if (*p == '\'' || *p == '"')
        return ReadQuoted(p + 1, *p);
    // An unquoted value ends at a blank or the tag's end; a quote inside it is an error.
    for (; *p != '\0' && !IsWhiteSpace(*p) && *p != '/' && *p != '>'; ++p)
    {
        if (*p == '\'' || *p == '"')
            return nullptr;
    }
    return p;
}

const char* XMLNestingScanner::ParseDeclaration(const char* p) const
{
    p += 5;
    while (p != nullptr && *p != '\0')
    {
        if (*p == '>')
            return p + 1;
        p = SkipWhiteSpace(p);
        if (p == nullptr)
            return nullptr;
        // Only these attributes are read with their quotes, so the ">" in version="1>0" does not
        // end the declaration. Any other word, the closing "?" included, is skipped up to a blank
        // or ">".
        if (StartsWith(p, "version", true) || StartsWith(p, "encoding", true) ||
            StartsWith(p, "standalone", true))
            p = ParseAttribute(p, nullptr);
        else
        {
            while (*p != '\0' && *p != '>' && !IsWhiteSpace(*p))
                ++p;
        }
    }
    return nullptr;
}
