#pragma once
// Prints a TinyXML tree as XML text that reads back as the tree: the layout of TinyXML's
// own printer, without its faults. TinyXML passes "&#x" in a value through unescaped (the
// text "&#x41;" reads back as "A"), writes control characters as references XML forbids
// ("&#x01;"), prints "]]>" inside a CDATA section, which ends it there, and adds line breaks
// and indentation among text, which changes what the text says.
//
// Here every "&" is escaped; characters XML cannot carry (control characters, U+FFFE,
// U+FFFF, bytes that are no UTF-8) are written as U+FFFD; "]]>" is split across two CDATA
// sections; and no layout is added inside an element that holds text or lies under
// xml:space="preserve". A comment or instruction that stood inside a text
// (KXXMLUtils::TextPlace) is written back there, the text around it in pieces.

#include "KXExport.h"
#include <tinyxml.h>

#include <string>
#include <vector>

class KX_EXPORT XMLPrinter : public TiXmlVisitor
{
public:
    struct Style
    {
        std::string indent;    // per level of nesting; empty: none
        std::string lineBreak; // after each laid-out node; empty: none
        // For readers that condense white space, as TinyXML reads and the library with it:
        // a space that such a reader would drop or merge (at either end of a text, after
        // another space) is written as a reference, and a text of white space only as a
        // CDATA section, so that every text reads back as it was.
        bool keepSpaces = true;
    };

    explicit XMLPrinter(Style style);

    // The node and its subtree.
    static std::string Print(const TiXmlNode& node, const Style& style);
    const std::string& Text() const { return m_out; }

    bool VisitEnter(const TiXmlDocument& document) override;
    bool VisitExit(const TiXmlDocument& document) override;
    bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* firstAttribute) override;
    bool VisitExit(const TiXmlElement& element) override;
    bool Visit(const TiXmlDeclaration& declaration) override;
    bool Visit(const TiXmlText& text) override;
    bool Visit(const TiXmlComment& comment) override;
    bool Visit(const TiXmlUnknown& unknown) override;

private:
    struct Open
    {
        bool preserve; // under xml:space="preserve"
        bool flat;     // children printed without layout
    };

    // A text being written in pieces, around the comments and instructions after it that
    // stood inside it.
    struct SplitText
    {
        const TiXmlText* text = nullptr; // null: none
        bool cdata = false;
        std::vector<size_t> cuts;        // ascending, inside the text
        size_t written = 0;              // pieces written
        const TiXmlNode* next = nullptr; // the node the next piece follows
    };

    bool LaidOut() const { return m_open.empty() || !m_open.back().flat; }
    void Indent();
    void LineBreak();
    // A piece of a text; begins and ends: it is where the whole text does.
    void AppendText(const std::string& value, bool begins, bool ends);
    void AppendCData(const std::string& value);
    void AppendPiece(size_t index);
    // After a comment or instruction: the piece of the split text that follows it.
    void AppendPieceAfter(const TiXmlNode& node);

    Style m_style;
    std::string m_out;
    std::vector<Open> m_open;
    SplitText m_split;
    bool m_afterRawSpace = false; // the text written last ends in a raw space
};
