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
//   of two or more characters.
// CDATA sections, comments, instructions and declarations of the document stay as they are.
std::vector<XmlLayout> XmlLayouts(const std::string& xml, ValueLines valueLines);
} // namespace KorvexTest
