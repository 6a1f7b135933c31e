#pragma once
// Measures how deeply TinyXML would nest elements when parsing a text, without recursion,
// and how many attributes it would give one element, so that outside XML can be refused
// before TinyXML's recursive parser (and its attribute list, which looks up every
// attribute added among those before it) sees it. It reads
// the text exactly as TinyXML 2.6 reads it (the same node kinds, attribute quoting,
// entities and UTF-8 character lengths) and stops where TinyXML would stop, so a text
// cannot hide nesting from it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class XMLNestingScanner
{
public:
    // utf8: the text is parsed with TinyXML's UTF-8 encoding (otherwise its legacy one).
    // attributeLimit: the most attributes of one element (0: any number).
    XMLNestingScanner(bool utf8, int limit, int attributeLimit = 0);

    // True when no element of text lies deeper than the limit and none has more
    // attributes than the attribute limit. The text must be followed by at least
    // PaddingBytes NUL bytes: TinyXML may step a few bytes past the end.
    bool IsWithinLimit(const char* text);
    // After a false IsWithinLimit: whether an element had too many attributes (otherwise
    // it lay too deep).
    bool HasTooManyAttributes() const { return m_tooManyAttributes; }

    static constexpr size_t PaddingBytes = 8;

private:
    bool IsNameStart(char c) const;
    bool IsNameCharacter(char c) const;
    int ToLower(int c) const;
    bool StartsWith(const char* p, const char* tag, bool ignoreCase) const;

    const char* SkipWhiteSpace(const char* p) const;
    const char* ReadName(const char* p) const;
    const char* ReadCharacter(const char* p) const;
    const char* ReadEntity(const char* p) const;
    const char* ReadQuoted(const char* p, char quote) const;
    const char* SkipPast(const char* p, const char* end) const;

    const char* ParseNode(const char* p);
    const char* ParseStartTag(const char* p);
    const char* ParseEndTag(const char* p);
    const char* ParseText(const char* p) const;
    const char* ParseAttribute(const char* p, std::string_view* name) const;
    const char* ParseDeclaration(const char* p) const;

    bool m_utf8;
    size_t m_limit;
    size_t m_attributeLimit;
    bool m_tooDeep = false;
    bool m_tooManyAttributes = false;
    std::vector<std::pair<const char*, size_t>> m_open; // names of the open elements
};
