#include "xml/XMLMarkupKeeper.h"

#include "Exceptions.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{
// What TinyXML reads of a placeholder: an unknown node whose value begins so, followed by
// the markup's number and "?". The control character keeps it apart from anything a
// well-formed document could hold.
constexpr std::string_view PlaceholderMark = "?\x01kx-instruction-";
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
// Stands in a text where a comment or instruction inside it stood, through TinyXML's parse:
// a character TinyXML takes for neither white space nor markup, and no XML text holds.
constexpr char PlaceMark = '\x01';

// TinyXML skips U+FEFF, U+FFFE and U+FFFF where it skips blanks, before a name too: "<\uFEFFa>"
// would read as "<a>" and its end tag "</\uFEFFa>" no more. Such a first character of a name
// is written for TinyXML as NameEscape and a letter ('d' escaping NameEscape itself, a
// character no XML name holds), and Restore puts it back.
constexpr std::string_view NameEscape = "\xF4\x8F\xBF\xBD"; // U+10FFFD
constexpr std::string_view SkippedInNames[] = {"\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF", NameEscape};
constexpr char EscapeLetters[] = {'a', 'b', 'c', 'd'};

// The index into SkippedInNames of what text[at] begins with; -1 for none.
int SkippedInNameAt(std::string_view text, size_t at)
{
    for (int i = 0; i < 4; ++i)
    {
        if (text.compare(at, SkippedInNames[i].size(), SkippedInNames[i]) == 0)
            return i;
    }
    return -1;
}

// The name as written, when it begins with NameEscape and a letter; false otherwise.
bool UnescapedName(const std::string& name, std::string& unescaped)
{
    if (name.compare(0, NameEscape.size(), NameEscape) != 0 || name.size() <= NameEscape.size())
        return false;
    for (int i = 0; i < 4; ++i)
    {
        if (name[NameEscape.size()] == EscapeLetters[i])
        {
            unescaped = std::string(SkippedInNames[i]) + name.substr(NameEscape.size() + 1);
            return true;
        }
    }
    return false;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
    {
        if (Lower(text[i]) != prefix[i])
            return false;
    }
    return true;
}

bool StartsWith(std::string_view text, size_t at, std::string_view prefix)
{
    return text.compare(at, prefix.size(), prefix) == 0;
}

// TinyXML starts an element at a letter, "_" or any byte of a multi-byte character.
bool IsNameStart(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsNameCharacter(char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// An instruction "<?target ...?>" that TinyXML would not read back as it is.
bool NeedsKeeping(std::string_view instruction)
{
    size_t end = 2;
    while (end < instruction.size() && !IsBlank(instruction[end]) && instruction[end] != '?')
        ++end;
    const std::string_view target = instruction.substr(2, end - 2);
    if (target.size() == 3 && StartsWithNoCase(target, "xml"))
        return false; // the XML declaration, which TinyXML reads itself
    // TinyXML takes any "<?xml" for a declaration, and ends any other at its first ">".
    return StartsWithNoCase(target, "xml") || instruction.find('>') + 1 != instruction.size();
}

bool IsDigit(char c, bool hex)
{
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The length of the character reference at text[at] when its character is a blank (tab,
// line feed, carriage return, space); 0 otherwise. The blank goes to blank.
size_t BlankReference(std::string_view text, size_t at, char* blank = nullptr)
{
    if (!StartsWith(text, at, "&#"))
        return 0;
    const bool hex = at + 2 < text.size() && text[at + 2] == 'x';
    size_t end = at + (hex ? 3 : 2);
    unsigned long code = 0;
    for (; end < text.size() && IsDigit(text[end], hex); ++end)
    {
        const char c = text[end];
        const unsigned long digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        code = std::min(code * (hex ? 16 : 10) + digit, 0x110000UL); // held beyond any character
    }
    if (end == at + (hex ? 3 : 2) || end >= text.size() || text[end] != ';' || code > 0x20 ||
        !IsBlank(static_cast<char>(code)))
        return 0;
    if (blank != nullptr)
        *blank = static_cast<char>(code);
    return end + 1 - at;
}

// Whether the text holds PlaceMark, or a character reference TinyXML reads as one.
bool HoldsPlaceMark(std::string_view text)
{
    if (text.find(PlaceMark) != std::string_view::npos)
        return true;
    for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2))
    {
        const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
        size_t end = at + (hex ? 3 : 2);
        unsigned long code = 0;
        for (; end < text.size() && IsDigit(text[end], hex) && code <= 1; ++end)
            code = code * (hex ? 16 : 10) +
                   static_cast<unsigned long>(IsDigit(text[end], false) ? text[end] - '0' : 10);
        if (code == 1 && end < text.size() && text[end] == ';')
            return true;
    }
    return false;
}

// Whether the text holds a character reference to a blank.
bool HoldsBlankReference(std::string_view text)
{
    for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2))
    {
        if (BlankReference(text, at) != 0)
            return true;
    }
    return false;
}

// Whether TinyXML could read the text otherwise than an XML reader: white space other than
// single blanks between other characters, comments and instructions (which may split a
// text), a byte-order mark past the start, a document type, or a reference to a blank (a
// text of nothing else TinyXML would drop).
bool MayNeedKeeping(const std::string& text)
{
    if (text.find_first_of("\t\n\r") != std::string::npos || text.find("  ") != std::string::npos ||
        text.find("> ") != std::string::npos || text.find(" <") != std::string::npos ||
        text.find("<!--") != std::string::npos || text.find("<!DOCTYPE") != std::string::npos ||
        text.find(ByteOrderMark, 1) != std::string::npos || text.find("\xEF\xBF\xBE") != std::string::npos ||
        text.find("\xEF\xBF\xBF") != std::string::npos || text.find(NameEscape) != std::string::npos)
        return true;
    // Any instruction but the XML declaration.
    for (size_t at = text.find("<?"); at != std::string::npos; at = text.find("<?", at + 2))
    {
        if (!StartsWithNoCase(std::string_view(text).substr(at + 2), "xml") || at + 5 >= text.size() ||
            !(IsBlank(text[at + 5]) || text[at + 5] == '?'))
            return true;
    }
    return HoldsBlankReference(text);
}

// The index of the ">" that ends the tag or declaration starting at text[at] (quoted values
// may hold one); npos when the text ends first.
size_t TagEnd(std::string_view text, size_t at)
{
    char quote = '\0';
    for (size_t i = at + 1; i < text.size(); ++i)
    {
        const char c = text[i];
        if (quote != '\0')
        {
            if (c == quote)
                quote = '\0';
        }
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '>')
            return i;
    }
    return std::string_view::npos;
}

// The index after the end marker found from at; the text's size when there is none.
size_t After(std::string_view text, size_t at, std::string_view end)
{
    const size_t found = text.find(end, at);
    return found == std::string_view::npos ? text.size() : found + end.size();
}

// The index just after the document type starting at text[at] (its internal subset, with
// the declarations, comments and instructions in it, included); npos when the text ends
// first.
size_t DocumentTypeEnd(std::string_view text, size_t at)
{
    char quote = '\0';
    for (size_t i = at + 2; i < text.size(); ++i)
    {
        const char c = text[i];
        if (quote != '\0')
        {
            quote = c == quote ? '\0' : quote;
            continue;
        }
        if (c == '"' || c == '\'')
        {
            quote = c;
            continue;
        }
        if (c == '>')
            return i + 1;
        if (c != '[')
            continue;
        // The internal subset, up to its "]".
        for (++i; i < text.size() && text[i] != ']';)
        {
            if (StartsWith(text, i, "<!--"))
                i = After(text, i + 4, "-->");
            else if (StartsWith(text, i, "<?"))
                i = After(text, i + 2, "?>");
            else if (text[i] == '<')
                i = TagEnd(text, i) == std::string_view::npos ? text.size() : TagEnd(text, i) + 1;
            else
                ++i;
        }
    }
    return std::string_view::npos;
}

// The value of xml:space in a start tag, empty when it has none.
std::string_view SpaceValue(std::string_view tag)
{
    const size_t name = tag.find("xml:space");
    if (name == std::string_view::npos)
        return {};
    size_t at = name + 9;
    while (at < tag.size() && IsBlank(tag[at]))
        ++at;
    if (at >= tag.size() || tag[at] != '=')
        return {};
    ++at;
    while (at < tag.size() && IsBlank(tag[at]))
        ++at;
    if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\''))
        return {};
    const size_t end = tag.find(tag[at], at + 1);
    return end == std::string_view::npos ? std::string_view() : tag.substr(at + 1, end - at - 1);
}

const char* const PredefinedEntities[] = {"amp", "lt", "gt", "quot", "apos"};

bool IsPredefined(std::string_view name)
{
    for (const char* predefined : PredefinedEntities)
    {
        if (name == predefined)
            return true;
    }
    return false;
}

// The length of the reference to a predefined entity at text[at] ("&amp;"); 0 for none.
size_t PredefinedReference(std::string_view text, size_t at)
{
    const size_t end = text.find(';', at);
    if (text[at] != '&' || end == std::string_view::npos || end - at > 5)
        return 0;
    return IsPredefined(text.substr(at + 1, end - at - 1)) ? end + 1 - at : 0;
}

// Whether a replacement text, read again as markup where it is referred to, is text only:
// no markup, and references only to characters and predefined entities, which TinyXML reads
// itself.
bool IsPlainReplacement(std::string_view text)
{
    if (text.find('<') != std::string_view::npos)
        return false;
    for (size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1))
    {
        if (PredefinedReference(text, at) != 0)
            continue;
        const size_t end = text.find(';', at);
        if (at + 2 >= text.size() || text[at + 1] != '#' || end == std::string_view::npos)
            return false;
        const bool hex = text[at + 2] == 'x';
        const std::string digits(text.substr(at + (hex ? 3 : 2), end - at - (hex ? 3 : 2)));
        char* stop = nullptr;
        const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
        if (digits.empty() || *stop != '\0' || code == 0 || code > 0x10FFFF || digits[0] == '-' ||
            digits[0] == '+')
            return false;
    }
    return true;
}

// The replacement text of an entity's literal: its character references read, and its
// references to predefined entities kept as they stand (XML bypasses them there; they are
// read where the entity is referred to, as "&amp;" in "a &amp; b" reads "a & b").
bool ReadLiteral(std::string_view literal, std::string& text)
{
    for (size_t at = 0; at < literal.size(); ++at)
    {
        const char c = literal[at];
        if (c == '%' || c == '<')
            return false;
        if (c != '&')
        {
            text += c;
            continue;
        }
        if (const size_t length = PredefinedReference(literal, at))
        {
            text.append(literal.substr(at, length));
            at += length - 1;
            continue;
        }
        const size_t end = literal.find(';', at);
        if (at + 2 >= literal.size() || literal[at + 1] != '#' || end == std::string_view::npos)
            return false;
        const bool hex = literal[at + 2] == 'x';
        const std::string digits(literal.substr(at + (hex ? 3 : 2), end - at - (hex ? 3 : 2)));
        char* stop = nullptr;
        const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
        if (digits.empty() || *stop != '\0' || code == 0 || code > 0x10FFFF)
            return false;
        // UTF-8 of the character.
        if (code < 0x80)
            text += static_cast<char>(code);
        else if (code < 0x800)
        {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
        else if (code < 0x10000)
        {
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
        else
        {
            text += static_cast<char>(0xF0 | (code >> 18));
            text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
        at = end;
    }
    // Read again as markup where it is referred to.
    return IsPlainReplacement(text);
}
} // namespace

XMLMarkupKeeper::XMLMarkupKeeper(const KXXMLUtils::ReadRules& rules)
    : m_space(rules.space), m_refuseUndeclared(rules.refuseUndeclaredEntities)
{
}

const std::string& XMLMarkupKeeper::Prepare(const std::string& text)
{
    m_kept.clear();
    m_entities.clear();
    m_documentType = false;
    m_parameterEntities = false;
    m_undeclared.clear();
    m_undeclaredReferences = 0;
    m_escapedNames = false;
    m_expanded = 0;
    m_expansionBound = KXXMLUtils::MaxEntityExpansion(text.size());
    m_prepared.clear();
    m_placesMarked = false;
    if (!MayNeedKeeping(text))
        return text;
    // A text that holds what reads as the mark (XML forbids it) keeps its comments after it.
    m_markPlaces = !HoldsPlaceMark(text);
    m_prepared.reserve(text.size() + text.size() / 8);
    std::vector<bool> preserve; // per open element: xml:space="preserve" holds for its text
    bool afterStartTag = false;
    size_t at = 0;
    auto copyThrough = [&](const char* end)
    {
        const size_t stop = After(text, at, end);
        m_prepared.append(text, at, stop - at);
        at = stop;
    };
    while (at < text.size())
    {
        const bool wholeContentMayFollow = afterStartTag;
        afterStartTag = false;
        const bool inside = !preserve.empty();
        if (inside && (text[at] != '<' || StartsWith(text, at, "<!--") || StartsWith(text, at, "<?") ||
                       StartsWith(text, at, "<![CDATA[")))
        {
            PrepareContent(text, at, wholeContentMayFollow, preserve.back());
        }
        else if (text[at] != '<')
        {
            const size_t end = std::min(text.find('<', at), text.size());
            m_prepared.append(text, at, end - at);
            at = end;
        }
        else if (StartsWith(text, at, "<!--"))
            copyThrough("-->");
        else if (StartsWith(text, at, "<![CDATA["))
            copyThrough("]]>");
        else if (!inside && StartsWith(text, at, "<!DOCTYPE"))
        {
            const size_t end = DocumentTypeEnd(text, at);
            if (end == std::string::npos)
            {
                copyThrough(">");
                continue;
            }
            PrepareDocumentType(std::string_view(text).substr(at, end - at));
            at = end;
            RequireExpansionWithinBound(std::string_view(text).substr(at));
        }
        else if (StartsWith(text, at, "<!"))
            copyThrough(">");
        else if (StartsWith(text, at, "<?"))
        {
            const size_t end = text.find("?>", at + 2);
            if (end == std::string::npos)
            {
                copyThrough("?>");
                continue;
            }
            PrepareInstruction(std::string_view(text).substr(at, end + 2 - at));
            at = end + 2;
        }
        else if (StartsWith(text, at, "</"))
        {
            m_prepared += "</";
            at += 2;
            EscapeNameStart(text, at);
            copyThrough(">");
            if (!preserve.empty())
                preserve.pop_back();
        }
        else if (at + 1 < text.size() && (IsNameStart(text[at + 1]) || SkippedInNameAt(text, at + 1) >= 0))
        {
            const size_t end = TagEnd(text, at);
            if (end == std::string::npos)
            {
                copyThrough(">");
                continue;
            }
            const std::string_view tag = std::string_view(text).substr(at, end + 1 - at);
            PrepareStartTag(tag);
            at = end + 1;
            if (text[end - 1] == '/')
                continue; // an empty element
            const std::string_view space = SpaceValue(tag);
            preserve.push_back(space == "preserve" || (space != "default" && !preserve.empty() && preserve.back()));
            afterStartTag = true;
        }
        else
        {
            m_prepared += text[at++];
        }
    }
    return m_prepared;
}

void XMLMarkupKeeper::PrepareContent(const std::string& text, size_t& at, bool afterStartTag, bool preserve)
{
    // Texts and CDATA sections in their order, with the comments and instructions between
    // them set apart: TinyXML would end a text at each, where XML readers read on. Each one
    // leaves a place in the text it stood in (one of its own where no text goes on).
    struct Piece
    {
        std::string text; // a text with its entities replaced, or a CDATA section as written
        bool cdata;
        std::vector<size_t> places;
    };
    std::vector<Piece> pieces;
    std::vector<std::string_view> between;
    bool content = false; // a text or a CDATA section, beyond the places
    while (at < text.size())
    {
        size_t end = 0;
        if (text[at] != '<')
        {
            end = std::min(text.find('<', at), text.size());
            if (pieces.empty() || pieces.back().cdata)
                pieces.push_back({std::string(), false, {}});
            pieces.back().text += Expand(std::string_view(text).substr(at, end - at), false);
            content = true;
        }
        else if (StartsWith(text, at, "<![CDATA["))
        {
            end = After(text, at + 9, "]]>");
            pieces.push_back({text.substr(at, end - at), true, {}});
            content = true;
        }
        else if (StartsWith(text, at, "<!--") || StartsWith(text, at, "<?"))
        {
            end = StartsWith(text, at, "<!--") ? After(text, at + 4, "-->") : After(text, at + 2, "?>");
            between.push_back(std::string_view(text).substr(at, end - at));
            if (m_markPlaces)
            {
                if (pieces.empty() || pieces.back().cdata)
                    pieces.push_back({std::string(), false, {}});
                pieces.back().places.push_back(pieces.back().text.size());
            }
        }
        else
        {
            break;
        }
        at = end;
    }
    const bool closes = StartsWith(text, at, "</");
    for (size_t i = 0; i < pieces.size(); ++i)
    {
        if (pieces[i].cdata)
        {
            m_prepared += pieces[i].text;
            continue;
        }
        // Places beside no text at all mark nothing.
        if (!content)
            continue;
        // White space that is all its element holds (beside its comments and instructions:
        // "<P> <!--c--> </P>" holds two blanks) is its text, and so is white space beside a
        // CDATA section; white space between elements (and their comments) is layout.
        const bool beside = (i > 0 && pieces[i - 1].cdata) || (i + 1 < pieces.size() && pieces[i + 1].cdata);
        const bool whole = afterStartTag && closes && pieces.size() == 1;
        PrepareText(pieces[i].text, pieces[i].places, whole || beside, preserve);
    }
    for (const std::string_view markup : between)
    {
        if (markup[1] == '?' && markup.size() >= 4 && markup.compare(markup.size() - 2, 2, "?>") == 0)
            PrepareInstruction(markup);
        else
            m_prepared.append(markup); // a comment, or what the text's end cut short
    }
}

void XMLMarkupKeeper::PrepareStartTag(std::string_view tag)
{
    // Values are read as XML readers normalise them: a raw tab or line break is a blank (a
    // line end of two characters one blank); a referenced entity is its text.
    char quote = '\0';
    size_t valueStart = 0;
    for (size_t i = 0; i < tag.size(); ++i)
    {
        const char c = tag[i];
        if (quote == '\0')
        {
            // Where a name begins: the element's after "<", an attribute's after a blank.
            if (i > 0 && (tag[i - 1] == '<' || IsBlank(tag[i - 1])))
            {
                size_t at = i;
                if (EscapeNameStart(tag, at))
                {
                    i = at - 1;
                    continue;
                }
            }
            m_prepared += c;
            if (c == '"' || c == '\'')
            {
                quote = c;
                valueStart = i + 1;
            }
            continue;
        }
        if (c != quote)
            continue;
        std::string value(tag.substr(valueStart, i - valueStart));
        if (value.find('&') != std::string::npos)
            value = Expand(value, true);
        for (size_t v = 0; v < value.size(); ++v)
        {
            if (value[v] == '\r' && v + 1 < value.size() && value[v + 1] == '\n')
                value.erase(v, 1);
            if (value[v] == '\t' || value[v] == '\n' || value[v] == '\r')
                value[v] = ' ';
        }
        m_prepared += value;
        m_prepared += c;
        quote = '\0';
    }
    if (quote != '\0')
        m_prepared.append(tag.substr(valueStart)); // an unclosed value, left to the parser
}

namespace
{
// The value of a text of blanks and references to blanks, one reference at least, as an
// XML reader reads it (line ends as line feeds), or condensed as TinyXML condenses text
// (each run of written white space one blank between references, none at either end): a
// reference is never layout. A PlaceMark stands at each of the places. False for any other
// text.
bool BlankReferencesValue(std::string_view text, bool condensed, const std::vector<size_t>& places,
                          std::string& value)
{
    if (!HoldsBlankReference(text))
        return false;
    value.clear();
    size_t place = 0;
    bool run = false; // of written white space, not yet taken
    for (size_t i = 0; i < text.size();)
    {
        for (; place < places.size() && places[place] <= i; ++place)
            value += PlaceMark;
        char blank = '\0';
        if (const size_t length = BlankReference(text, i, &blank))
        {
            if (run && condensed && !value.empty())
                value += ' ';
            run = false;
            value += blank;
            i += length;
            continue;
        }
        if (!IsBlank(text[i]))
            return false;
        if (!condensed)
            value += text[i] == '\r' ? '\n' : text[i];
        // A line end of two characters, unless a comment stood between them.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' &&
            !(place < places.size() && places[place] == i + 1))
            ++i;
        run = true;
        ++i;
    }
    value.append(places.size() - place, PlaceMark);
    return true;
}

// The places moved over white space to the character before them (or, at the text's start,
// after them), as TinyXML condenses: a mark inside a run of white space would read as a
// word of its own between two blanks.
std::vector<size_t> PlacesBesideWords(std::string_view text, std::vector<size_t> places)
{
    for (size_t& place : places)
    {
        size_t word = place;
        while (word > 0 && IsBlank(text[word - 1]))
            --word;
        if (word == 0)
        {
            word = place;
            while (word < text.size() && IsBlank(text[word]))
                ++word;
        }
        place = word;
    }
    return places;
}
} // namespace

void XMLMarkupKeeper::PrepareText(std::string_view text, const std::vector<size_t>& places, bool kept,
                                  bool preserve)
{
    bool blank = true;
    for (const char c : text)
        blank = blank && IsBlank(c);
    const bool condensed = m_space == KXXMLUtils::TextSpace::Condensed && !preserve;
    m_placesMarked = m_placesMarked || !places.empty();
    // TinyXML would drop it as white space: it comes back in Restore.
    std::string value;
    if (!blank && BlankReferencesValue(text, condensed, places, value))
    {
        Keep(value, true);
        return;
    }
    size_t place = 0;
    const auto markPlaces = [&](size_t upTo)
    {
        for (; place < places.size() && places[place] <= upTo; ++place)
            m_prepared += PlaceMark;
    };
    // White space between elements is layout; condensed, TinyXML drops a blank text as asked
    // (and a text of marks only goes in RestorePlaces).
    if (blank && (!kept || condensed))
    {
        for (size_t i = 0; i < text.size(); ++i)
        {
            markPlaces(i);
            m_prepared += text[i];
        }
        markPlaces(text.size());
        return;
    }
    if (condensed)
    {
        const std::vector<size_t> beside = PlacesBesideWords(text, places);
        for (size_t i = 0, p = 0; i <= text.size(); ++i)
        {
            for (; p < beside.size() && beside[p] == i; ++p)
                m_prepared += PlaceMark;
            if (i == text.size())
                break;
            if (StartsWith(text, i, ByteOrderMark))
            {
                // TinyXML skips it as a byte-order mark where a text begins.
                m_prepared += "&#xFEFF;";
                i += ByteOrderMark.size() - 1;
                continue;
            }
            m_prepared += text[i];
        }
        return;
    }
    if (blank)
        m_prepared += "<![CDATA[";
    for (size_t i = 0; i < text.size(); ++i)
    {
        markPlaces(i);
        if (!blank && StartsWith(text, i, ByteOrderMark))
        {
            // TinyXML skips it as a byte-order mark where a text begins.
            m_prepared += "&#xFEFF;";
            i += ByteOrderMark.size() - 1;
            continue;
        }
        // Line ends read as a line feed, as an XML reader reads them; a comment between the
        // two characters of one leaves two.
        const char c = text[i] == '\r' ? '\n' : text[i];
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' &&
            !(place < places.size() && places[place] == i + 1))
            ++i;
        // A blank between two other characters is one TinyXML keeps.
        const bool lone = c == ' ' && i > 0 && i + 1 < text.size() && !IsBlank(text[i - 1]) && !IsBlank(text[i + 1]);
        if (blank || lone)
            m_prepared += c;
        else if (c == ' ')
            m_prepared += "&#32;";
        else if (c == '\t')
            m_prepared += "&#9;";
        else if (c == '\n')
            m_prepared += "&#10;";
        else
            m_prepared += c;
    }
    markPlaces(text.size());
    if (blank)
        m_prepared += "]]>";
}

namespace
{
// The index of the ";" that ends the entity reference at text[at] ("&name;"); npos when
// none begins there. Only the name's characters are looked at, so that a text of many "&"
// costs time in proportion to its length.
size_t EntityReferenceEnd(std::string_view text, size_t at)
{
    if (at + 1 >= text.size() || !IsNameStart(text[at + 1]))
        return std::string_view::npos;
    size_t end = at + 2;
    while (end < text.size() && IsNameCharacter(text[end]))
        ++end;
    return end < text.size() && text[end] == ';' ? end : std::string_view::npos;
}

[[noreturn]] void RefuseDocumentType(const std::string& reason)
{
    throw KXException(0, ("XML document type not read: " + reason).c_str());
}
} // namespace

std::string XMLMarkupKeeper::Expand(std::string_view text, bool attribute)
{
    // Without a document type there is nothing to resolve against: a reference to an
    // undeclared entity is the well-formedness judge's to refuse.
    if (!m_documentType || text.find('&') == std::string_view::npos)
        return std::string(text);
    std::string expanded;
    expanded.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at)
    {
        const size_t end = text[at] == '&' ? EntityReferenceEnd(text, at) : std::string_view::npos;
        const std::string name(end != std::string_view::npos ? text.substr(at + 1, end - at - 1) : "");
        if (name.empty() || IsPredefined(name))
        {
            expanded += text[at];
            continue;
        }
        const auto found = m_entities.find(name);
        if (found == m_entities.end())
        {
            // What a parameter entity or the external subset declares is not known here.
            if (m_parameterEntities)
                RefuseDocumentType("the entity " + name + " may be declared by a parameter entity");
            if (m_refuseUndeclared)
                RefuseDocumentType("the entity " + name + " is not declared");
            // Left to TinyXML, which reads it without its "&", as earlier versions did.
            if (m_undeclared.empty())
                m_undeclared = name;
            ++m_undeclaredReferences;
            expanded += text[at];
            continue;
        }
        if (found->second.refusal != nullptr)
            RefuseDocumentType("the entity " + name + " " + found->second.refusal);
        // Bounded before anything is added.
        if (found->second.text.size() > m_expansionBound - m_expanded)
            RefuseDocumentType("its entities expand to more than " + std::to_string(m_expansionBound) +
                               " bytes");
        m_expanded += found->second.text.size();
        for (const char c : found->second.text)
        {
            if (!attribute)
                expanded += c;
            else if (c == '"')
                expanded += "&quot;";
            else if (c == '\'')
                expanded += "&apos;";
            else
                expanded += IsBlank(c) ? ' ' : c;
        }
        at = end;
    }
    return expanded;
}

void XMLMarkupKeeper::RequireExpansionWithinBound(std::string_view text) const
{
    // Where Expand would replace references: outside comments, CDATA sections and
    // instructions, whose text is no reference.
    size_t expansion = 0;
    for (size_t at = 0; at < text.size();)
    {
        if (StartsWith(text, at, "<!--"))
            at = After(text, at + 4, "-->");
        else if (StartsWith(text, at, "<![CDATA["))
            at = After(text, at + 9, "]]>");
        else if (StartsWith(text, at, "<?"))
            at = After(text, at + 2, "?>");
        else if (const size_t end = text[at] == '&' ? EntityReferenceEnd(text, at) : std::string_view::npos;
                 end != std::string_view::npos)
        {
            const auto found = m_entities.find(std::string(text.substr(at + 1, end - at - 1)));
            if (found != m_entities.end() && found->second.refusal == nullptr)
            {
                expansion += found->second.text.size();
                if (expansion > m_expansionBound)
                    RefuseDocumentType("its entities expand to more than " + std::to_string(m_expansionBound) +
                                       " bytes");
            }
            at = end + 1;
        }
        else
            ++at;
    }
}

void XMLMarkupKeeper::PrepareDocumentType(std::string_view declaration)
{
    m_documentType = true;
    const size_t open = declaration.find('[');
    const size_t close = declaration.rfind(']');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    {
        const std::string_view subset = declaration.substr(open + 1, close - open - 1);
        for (size_t at = 0; at < subset.size();)
        {
            if (StartsWith(subset, at, "<!--"))
                at = After(subset, at + 4, "-->");
            else if (StartsWith(subset, at, "<?"))
                at = After(subset, at + 2, "?>");
            else if (subset[at] == '<')
            {
                const size_t end = TagEnd(subset, at);
                const size_t stop = end == std::string_view::npos ? subset.size() : end + 1;
                if (StartsWith(subset, at, "<!ENTITY"))
                    DeclareEntity(subset.substr(at, stop - at));
                at = stop;
            }
            else
            {
                m_parameterEntities = m_parameterEntities || subset[at] == '%';
                ++at;
            }
        }
    }
    Keep(declaration.substr(1, declaration.size() - 2));
}

void XMLMarkupKeeper::DeclareEntity(std::string_view declaration)
{
    size_t at = 8; // after "<!ENTITY"
    const auto skipBlanks = [&]
    {
        while (at < declaration.size() && IsBlank(declaration[at]))
            ++at;
    };
    skipBlanks();
    if (at < declaration.size() && declaration[at] == '%')
        return; // a parameter entity: none of the document's text refers to it
    const size_t nameStart = at;
    while (at < declaration.size() && IsNameCharacter(declaration[at]))
        ++at;
    const std::string name(declaration.substr(nameStart, at - nameStart));
    skipBlanks();
    // The first declaration of a name is the one that holds.
    if (name.empty() || m_entities.count(name) != 0)
        return;
    Entity entity;
    const char quote = at < declaration.size() ? declaration[at] : '\0';
    const size_t end = quote == '"' || quote == '\'' ? declaration.find(quote, at + 1) : std::string_view::npos;
    if (end == std::string_view::npos)
        entity.refusal = "is external";
    else if (!ReadLiteral(declaration.substr(at + 1, end - at - 1), entity.text))
        entity.refusal = "holds markup or references";
    m_entities.emplace(name, std::move(entity));
}

void XMLMarkupKeeper::Keep(std::string_view markup, bool text)
{
    m_prepared += '<';
    m_prepared.append(PlaceholderMark);
    m_prepared += std::to_string(m_kept.size());
    m_prepared += "?>";
    m_kept.push_back({std::string(markup), text});
}

void XMLMarkupKeeper::PrepareInstruction(std::string_view instruction)
{
    if (NeedsKeeping(instruction))
        Keep(instruction.substr(1, instruction.size() - 2));
    else
        m_prepared.append(instruction);
}

bool XMLMarkupKeeper::EscapeNameStart(std::string_view text, size_t& at)
{
    const int skipped = SkippedInNameAt(text, at);
    if (skipped < 0)
        return false;
    m_prepared.append(NameEscape);
    m_prepared += EscapeLetters[skipped];
    at += SkippedInNames[skipped].size();
    m_escapedNames = true;
    return true;
}

void XMLMarkupKeeper::RestoreNames(TiXmlNode& root) const
{
    std::string name;
    KXXMLUtils::ForEachNode(root,
                            [&name](TiXmlNode& node)
                            {
                                TiXmlElement* element = node.ToElement();
                                if (element == nullptr)
                                    return;
                                if (UnescapedName(element->ValueStr(), name))
                                    element->SetValue(name);
                                for (TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
                                {
                                    if (UnescapedName(a->NameTStr(), name))
                                        a->SetName(name);
                                }
                            });
}

void XMLMarkupKeeper::Restore(TiXmlNode& root) const
{
    if (m_escapedNames)
        RestoreNames(root);
    if (m_kept.empty())
        return;
    std::vector<std::pair<TiXmlNode*, const Kept*>> texts;
    KXXMLUtils::ForEachNode(root,
                            [&](TiXmlNode& node)
                            {
                                if (node.ToUnknown() == nullptr ||
                                    node.ValueStr().compare(0, PlaceholderMark.size(), PlaceholderMark) != 0)
                                    return;
                                const size_t index = std::strtoul(node.Value() + PlaceholderMark.size(), nullptr, 10);
                                if (index >= m_kept.size())
                                    return;
                                if (m_kept[index].text)
                                    texts.emplace_back(&node, &m_kept[index]);
                                else
                                    node.SetValue(m_kept[index].value);
                            });
    // The tree changes only once it has been walked.
    for (const auto& [node, kept] : texts)
    {
        if (node->Parent() != nullptr)
            node->Parent()->ReplaceChild(node, TiXmlText(kept->value));
    }
}

void XMLMarkupKeeper::RestorePlaces(TiXmlNode& root) const
{
    if (!m_placesMarked)
        return;
    std::vector<TiXmlText*> marked;
    KXXMLUtils::ForEachNode(root,
                            [&marked](TiXmlNode& node)
                            {
                                TiXmlText* text = node.ToText();
                                if (text != nullptr && text->ValueStr().find(PlaceMark) != std::string::npos)
                                    marked.push_back(text);
                            });
    // The tree changes only once it has been walked.
    for (TiXmlText* text : marked)
    {
        std::string value;
        std::vector<size_t> places;
        for (const char c : text->ValueStr())
        {
            if (c == PlaceMark)
                places.push_back(value.size());
            else
                value += c;
        }
        text->SetValue(value);
        // The comments and instructions follow their text in the order they stood in it; one
        // at its end needs no place.
        TiXmlNode* follower = text->NextSibling();
        for (const size_t place : places)
        {
            if (follower == nullptr || !KXXMLUtils::StandsInText(*follower))
                break;
            if (place < value.size())
                KXXMLUtils::SetTextPlace(*follower, place);
            follower = follower->NextSibling();
        }
        if (value.empty() && !text->CDATA() && text->Parent() != nullptr)
            text->Parent()->RemoveChild(text);
    }
}

std::string XMLMarkupKeeper::Unmarked(std::string text) const
{
    if (m_placesMarked)
        text.erase(std::remove(text.begin(), text.end(), PlaceMark), text.end());
    return text;
}
