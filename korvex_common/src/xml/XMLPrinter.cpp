#include "xml/XMLPrinter.h"

#include "xml/KXXMLUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace
{
constexpr const char* CDataEnd = "]]>";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsAllBlank(const std::string& text)
{
    for (const char c : text)
    {
        if (!IsBlank(c))
            return false;
    }
    return true;
}

// Escapes markup as TinyXML does (so that ordinary documents print as they always did), a
// control character that XML allows as a reference in TinyXML's own form.
void AppendEscaped(std::string& out, char c)
{
    switch (c)
    {
    case '&':
        out += "&amp;";
        break;
    case '<':
        out += "&lt;";
        break;
    case '>':
        out += "&gt;";
        break;
    case '"':
        out += "&quot;";
        break;
    case '\'':
        out += "&apos;";
        break;
    case '\t':
        out += "&#x09;";
        break;
    case '\n':
        out += "&#x0A;";
        break;
    case '\r':
        out += "&#x0D;";
        break;
    default:
        out += c;
    }
}

std::string Escaped(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : KXXMLUtils::RepairXmlChars(value))
        AppendEscaped(out, c);
    return out;
}

bool PreservesSpace(const TiXmlElement& element, bool inherited)
{
    const char* space = element.Attribute("xml:space");
    if (space == nullptr)
        return inherited;
    return std::strcmp(space, "preserve") == 0;
}

bool HoldsText(const TiXmlElement& element)
{
    for (const TiXmlNode* child = element.FirstChild(); child != nullptr; child = child->NextSibling())
    {
        if (child->ToText() != nullptr)
            return true;
    }
    return false;
}

// A comment XML accepts: no "--" inside and no "-" before the closing "-->".
std::string CommentText(const std::string& value)
{
    std::string text = KXXMLUtils::XmlCommentText(value);
    if (!text.empty() && text.back() == '-')
        text += ' ';
    return text;
}
} // namespace

XMLPrinter::XMLPrinter(Style style) : m_style(std::move(style)) {}

std::string XMLPrinter::Print(const TiXmlNode& node, const Style& style)
{
    XMLPrinter printer(style);
    node.Accept(&printer);
    return printer.m_out;
}

void XMLPrinter::Indent()
{
    if (!LaidOut())
        return;
    for (size_t level = 0; level < m_open.size(); ++level)
        m_out += m_style.indent;
}

void XMLPrinter::LineBreak()
{
    if (LaidOut())
        m_out += m_style.lineBreak;
}

bool XMLPrinter::VisitEnter(const TiXmlDocument&)
{
    return true;
}

bool XMLPrinter::VisitExit(const TiXmlDocument&)
{
    return true;
}

bool XMLPrinter::VisitEnter(const TiXmlElement& element, const TiXmlAttribute* firstAttribute)
{
    Indent();
    m_out += '<';
    m_out += element.ValueStr();
    for (const TiXmlAttribute* attribute = firstAttribute; attribute != nullptr;
         attribute = attribute->Next())
    {
        // TinyXML's quoting: single quotes when the value holds a double quote.
        const char quote = attribute->ValueStr().find('"') == std::string::npos ? '"' : '\'';
        m_out += ' ';
        m_out += attribute->NameTStr();
        m_out += '=';
        m_out += quote;
        m_out += Escaped(attribute->ValueStr());
        m_out += quote;
    }
    if (element.FirstChild() == nullptr)
    {
        m_out += " />";
        LineBreak();
        return true;
    }
    m_out += '>';
    const bool preserve = PreservesSpace(element, !m_open.empty() && m_open.back().preserve);
    // Layout inside text, or inside what the user's spaces count in, would change the text.
    const bool flat = !LaidOut() || preserve || HoldsText(element);
    if (!flat)
        m_out += m_style.lineBreak;
    m_open.push_back({preserve, flat});
    return true;
}

bool XMLPrinter::VisitExit(const TiXmlElement& element)
{
    if (element.FirstChild() == nullptr)
        return true;
    const bool flat = m_open.back().flat;
    m_open.pop_back();
    // The end tag stands at the element's own level.
    if (!flat)
        Indent();
    m_out += "</";
    m_out += element.ValueStr();
    m_out += '>';
    LineBreak();
    return true;
}

void XMLPrinter::AppendText(const std::string& value, bool begins, bool ends)
{
    const std::string text = KXXMLUtils::RepairXmlChars(value);
    if (begins)
        m_afterRawSpace = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        // A condensing reader keeps one space between other characters and drops the rest.
        if (c == ' ' && m_style.keepSpaces &&
            ((begins && i == 0) || (ends && i + 1 == text.size()) || m_afterRawSpace))
        {
            m_out += "&#x20;";
            m_afterRawSpace = false;
            continue;
        }
        AppendEscaped(m_out, c);
        m_afterRawSpace = c == ' ';
    }
}

void XMLPrinter::AppendCData(const std::string& value)
{
    const std::string text = KXXMLUtils::RepairXmlChars(value);
    m_out += "<![CDATA[";
    // "]]>" would end the section: its ">" goes on in a section of its own.
    size_t from = 0;
    for (size_t at = text.find(CDataEnd); at != std::string::npos; at = text.find(CDataEnd, from))
    {
        m_out.append(text, from, at + 2 - from);
        m_out += "]]><![CDATA[";
        from = at + 2;
    }
    m_out.append(text, from, std::string::npos);
    m_out += CDataEnd;
}

namespace
{
// Where the comments and instructions after text that stood inside it cut it: ascending,
// each inside the text and between two characters (a text changed since has its places
// cut to it).
std::vector<size_t> Cuts(const TiXmlText& text)
{
    const std::string& value = text.ValueStr();
    std::vector<size_t> cuts;
    for (const TiXmlNode* node = text.NextSibling(); node != nullptr && KXXMLUtils::StandsInText(*node);
         node = node->NextSibling())
    {
        size_t place = KXXMLUtils::TextPlace(*node);
        if (place >= value.size())
            break;
        while (place > 0 && (static_cast<unsigned char>(value[place]) & 0xC0) == 0x80)
            --place;
        cuts.push_back(cuts.empty() ? place : std::max(place, cuts.back()));
    }
    return cuts;
}
} // namespace

bool XMLPrinter::Visit(const TiXmlText& text)
{
    Indent();
    const std::string& value = text.ValueStr();
    const bool blank = !value.empty() && IsAllBlank(value);
    // A reader condensing white space drops a text that has nothing else; a CDATA section
    // keeps it. A carriage return reads as a line feed inside one: a text holding one is
    // written as text, where it is a reference (which the library's readers keep).
    const bool cdataCarries = value.find('\r') == std::string::npos;
    const bool cdata = cdataCarries && (text.CDATA() || (blank && m_style.keepSpaces));
    // Split only inside an element printed here, whose other children follow.
    std::vector<size_t> cuts = m_open.empty() ? std::vector<size_t>() : Cuts(text);
    if (cuts.empty())
    {
        if (cdata)
            AppendCData(value);
        else
            AppendText(value, true, true);
        LineBreak();
        return true;
    }
    m_split = {&text, cdata, std::move(cuts), 0, text.NextSibling()};
    AppendPiece(0);
    return true;
}

void XMLPrinter::AppendPiece(size_t index)
{
    const std::string& value = m_split.text->ValueStr();
    const size_t from = index == 0 ? 0 : m_split.cuts[index - 1];
    const size_t to = index < m_split.cuts.size() ? m_split.cuts[index] : value.size();
    const std::string piece = value.substr(from, to - from);
    if (m_split.cdata)
    {
        if (!piece.empty())
            AppendCData(piece);
    }
    else
        AppendText(piece, index == 0, to == value.size());
    m_split.written = index + 1;
    if (m_split.written > m_split.cuts.size())
    {
        m_split = SplitText();
        LineBreak();
    }
}

void XMLPrinter::AppendPieceAfter(const TiXmlNode& node)
{
    if (m_split.text == nullptr || &node != m_split.next)
        return;
    m_split.next = node.NextSibling();
    AppendPiece(m_split.written);
}

bool XMLPrinter::Visit(const TiXmlDeclaration& declaration)
{
    Indent();
    declaration.Print(nullptr, 0, &m_out);
    LineBreak();
    return true;
}

bool XMLPrinter::Visit(const TiXmlComment& comment)
{
    Indent();
    m_out += "<!--";
    m_out += CommentText(comment.ValueStr());
    m_out += "-->";
    LineBreak();
    AppendPieceAfter(comment);
    return true;
}

bool XMLPrinter::Visit(const TiXmlUnknown& unknown)
{
    Indent();
    m_out += '<';
    m_out += unknown.ValueStr();
    m_out += '>';
    LineBreak();
    AppendPieceAfter(unknown);
    return true;
}
