#pragma once
// Keeps what TinyXML 2.6 would lose of an XML text through its parse:
// - processing instructions: TinyXML reads one whose target begins with "xml"
//   ("<?xml-stylesheet href='a.css'?>") as a second XML declaration and prints it as
//   "<?xml ?>", and cuts one that holds a ">" in two nodes;
// - the white space of text: TinyXML condenses it ("  a  b  " reads "a b") and drops a
//   text of white space only, where XML readers read text as it was written (line ends as
//   line feeds). TinyXML's switch for this is one for the whole process, which a host's own
//   use of TinyXML shares, so it stays as it is.
// Prepare rewrites the text for TinyXML: such an instruction becomes a placeholder that
// TinyXML keeps as an unknown node, and the white space of text becomes character
// references, which TinyXML keeps as they are (a text of white space only that is all its
// element holds, or that stands beside a CDATA section, a CDATA section). White space
// between elements is their layout and stays out. Restore then puts the instructions back
// into the parsed tree, where a printer writes them out as they were.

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
    // A run of text inside an element; kept: it is the text of its element, or stands
    // beside a CDATA section, even when it is white space only.
    void PrepareText(std::string_view text, bool kept);

    std::vector<std::string> m_instructions; // as written, without "<" and ">"
    std::string m_prepared;
};
