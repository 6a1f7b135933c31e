#pragma once
// A document as other tools lay it out, for the net under the library's XML readers: each
// form holds the values of the compact one, and a reader reads the same values from every
// form.

#include <string>
#include <vector>

namespace KorvexTest
{
struct XmlLayout
{
    std::string name;
    std::string text;
    // The encoding the form's XML declaration names in place of the document's own: "utf-16"
    // (as a managed host's string writer declares it, over UTF-8 bytes all the same), "utf8";
    // empty when the form keeps the document's declaration.
    std::string declaredEncoding;
    // The form carries a document type (with or without an internal subset).
    bool documentType = false;
};

// Which texts the "values on lines" form puts on lines of their own: every one (for readers
// that condense texts, as earlier versions read documents from outside), or only those of
// numbers and booleans (for readers that keep texts as written, whose typed values pass over
// the layout).
enum class ValueLines
{
    All,
    Numbers,
};

// The document (read as the library reads stored documents, texts as written) in each form:
// "compact": one line, no layout;
// "indented": each element inside one that holds elements only on a line of its own, two
//   blanks a level;
// "values on lines": indented, each chosen text on a line of its own one level deeper, the
//   line ends CR LF, as editors and formatters write them;
// "CR LF": indented, the line ends CR LF;
// "byte-order mark": indented, after a UTF-8 byte-order mark;
// "comments": indented, a comment before each element inside another and inside each text
//   of two or more characters;
// "declared utf-16", "declared utf8": compact, its XML declaration naming that encoding (the
//   bytes stay UTF-8);
// "document type": compact, with a document type naming the root element;
// "document type with a subset": compact, with a document type whose internal subset
//   declares an entity holding the first plain text of the document (no markup characters,
//   quotes or white space at its ends), and that text written as a reference to it;
// "namespaces": compact, the root element declaring a default namespace (unless it has one)
//   and a prefixed one;
// "CDATA values": compact, every text (but one holding a carriage return, which a CDATA
//   section cannot carry) written as a CDATA section;
// "instructions": compact, a processing instruction inside each text of two or more
//   characters.
// CDATA sections, comments, instructions and declarations of the document stay as they are.
std::vector<XmlLayout> XmlLayouts(const std::string& xml, ValueLines valueLines);
} // namespace KorvexTest
