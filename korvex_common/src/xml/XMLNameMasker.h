#pragma once
// Lets a conforming parser judge XML whose element and attribute names are the library's
// own: names with any character beyond ASCII ("Flaeche_m²", "Winkel_°") or with more
// than one colon ("a:b:9"), which TinyXML writes and reads but XML 1.0 and its namespaces
// refuse. Mask gives the text with every name of its tags replaced by a short XML name of
// its own (the same name always by the same one, different names by different ones), so
// that everything but the names themselves (nesting, matching end tags, repeated
// attributes, quoting, references, characters) is judged as it was written. The names go
// to the caller to be judged by the library's own rule, and so does the nesting of the
// elements, which the library bounds.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class XMLNameMasker
{
public:
    struct Name
    {
        std::string text;
        size_t offset; // of its first byte in the text
    };

    // The text with its names masked. At a document type (or any "<!" declaration other
    // than a comment or a CDATA section) the rest is left as it is, as it is after markup
    // the masker cannot follow: the parser then judges it with its real names.
    std::string Mask(std::string_view text);
    // Each distinct name masked, where it first stood.
    const std::vector<Name>& Names() const { return m_names; }
    bool SawDeclaration() const { return m_sawDeclaration; }
    // Where the first start tag deeper than the given number of open elements stands; npos
    // when none is.
    size_t DeeperThan(size_t depth) const { return m_deepest.size() > depth ? m_deepest[depth] : std::string_view::npos; }
    // A parser's message with the masks put back into the names they stand for.
    std::string Unmask(std::string_view message) const;

private:
    // Appends the mask of the name that starts at text[at]; the position after it.
    size_t MaskName(std::string_view text, size_t at);
    // Copies a start tag's attributes (names masked) up to its end; false where the tag
    // holds what a start tag cannot (at is there): the rest is then copied as it is.
    bool MaskAttributes(std::string_view text, size_t& at);

    std::string m_out;
    std::vector<Name> m_names;
    std::unordered_map<std::string, size_t> m_numbers;
    bool m_sawDeclaration = false;
    size_t m_depth = 0; // of open elements
    std::vector<size_t> m_deepest; // where a start tag first opened each depth (index: depth - 1)
};
