#pragma once
// Keeps what TinyXML 2.6 would lose of an XML text through its parse:
// - processing instructions: TinyXML reads one whose target begins with "xml"
//   ("<?xml-stylesheet href='a.css'?>") as a second XML declaration and prints it as
//   "<?xml ?>", and cuts one that holds a ">" in two nodes;
// - the white space of text under xml:space="preserve": TinyXML condenses white space
//   everywhere ("A  B" reads "A B") and drops a text of white space only.
// Prepare rewrites the text for TinyXML: such an instruction becomes a placeholder that
// TinyXML keeps as an unknown node, and the white space of preserved text becomes
// character references, which TinyXML keeps as they are (a text of white space only that
// is all its element holds, a CDATA section). Restore then puts the instructions back into
// the parsed tree, where a printer writes them out as they were.

#include <string>
#include <string_view>
#include <vector>

class TiXmlNode;

class XMLMarkupKeeper
{
public:
    // The text for TinyXML: text itself (the same object) when nothing needs keeping.
    const std::string& Prepare(const std::string& text);
    // Replaces the placeholders under root by the instructions they stand for.
    void Restore(TiXmlNode& root) const;

private:
    void PrepareInstruction(std::string_view instruction);
    void PrepareText(std::string_view text, bool wholeContent);

    std::vector<std::string> m_instructions; // as written, without "<" and ">"
    std::string m_prepared;
};
