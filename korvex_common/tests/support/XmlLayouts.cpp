/*
 * Parses one XML document and prints it again in a fixed list of layouts, so that a test can give
 * a reader the same content in differing forms. XmlLayouts fills one Form for each printed layout
 * and hands it to a fresh Printer, which walks the parsed tree recursively and appends to a single
 * output string. The tree is only read, so one parse serves all the layouts, but it has to outlive
 * them because a Printer keeps a pointer into it.
 */
#include "XmlLayouts.h"

#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

namespace
{
// The defaults print without added white space. Some switches need another: valuesOnLines acts
// only with indent, and subset needs documentType, since only DocumentType declares the entity
// that Text then refers to.
struct Form
{
    bool indent = false;
    bool valuesOnLines = false;
    bool comments = false;
    std::string lineBreak = "\n";
    std::string declaration; // in place of the document's own; empty: the document's
    bool documentType = false;
    bool subset = false;
    bool namespaces = false;
    bool cdata = false;
    bool instructions = false;
};

// The name of the entity the form with a subset declares.
constexpr const char* LayoutEntity = "kxlayout";

// The first text an entity can hold as it is and that reads the same wherever it stands.
const TiXmlText* EntityText(const TiXmlNode& node)
{
    // Depth first, so the text found is the first one in document order.
    for (const TiXmlNode* child = node.FirstChild(); child != nullptr; child = child->NextSibling())
    {
        if (const TiXmlText* text = child->ToText())
        {
            const std::string& value = text->ValueStr();
            // The value ends up between double quotes in the entity's declaration, where a quote
            // would end it, "%" would start a parameter entity and "&" a reference.
            if (!text->CDATA() && !value.empty() && value.find_first_of("<>&%\"'\t\n\r") == std::string::npos &&
                value.front() != ' ' && value.back() != ' ')
                return text;
        }
        if (const TiXmlText* found = EntityText(*child))
            return found;
    }
    return nullptr;
}

// Looks at the characters, not at number syntax: "-1,5e3" and "1.2.3" pass, "12 mm" fails for its
// letters and blank, and "e" fails for want of a digit.
bool IsValueToLayOut(const std::string& text, KorvexTest::ValueLines which)
{
    if (which == KorvexTest::ValueLines::All)
        return true;
    const std::string value(KXXMLUtils::TrimXmlSpace(text));
    if (value == "true" || value == "false")
        return true;
    return !value.empty() && value.find_first_not_of("+-0123456789.,eE") == std::string::npos &&
           value.find_first_of("0123456789") != std::string::npos;
}

// Good for one document: m_out is not cleared between calls. The form is held by reference and
// must outlive the printer.
class Printer
{
public:
    Printer(const Form& form, KorvexTest::ValueLines which) : m_form(form), m_which(which) {}

    std::string Document(const TiXmlDocument& document)
    {
        // Chosen before the walk, as DocumentType needs its value and Text its address. Null when
        // no text qualifies; the document type then gets no subset and no text becomes a
        // reference.
        m_entityText = m_form.subset ? EntityText(document) : nullptr;
        m_out += m_form.declaration;
        for (const TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
        {
            // A second declaration would make the document ill-formed, and the replacement already
            // stands at the very front.
            if (node->ToDeclaration() != nullptr && !m_form.declaration.empty())
                continue;
            if (node->ToElement() != nullptr && m_form.documentType)
                DocumentType(*node->ToElement());
            Node(*node, 0, m_form.indent);
            if (m_form.indent)
                m_out += m_form.lineBreak;
        }
        return m_out;
    }

private:
    void Indent(int level)
    {
        m_out += m_form.lineBreak;
        m_out.append(static_cast<size_t>(level) * 2, ' ');
    }

    void Node(const TiXmlNode& node, int level, bool laidOut)
    {
        if (const TiXmlElement* element = node.ToElement())
            Element(*element, level, laidOut);
        else if (const TiXmlText* text = node.ToText())
            Text(*text);
        else if (const TiXmlComment* comment = node.ToComment())
            m_out += "<!--" + comment->ValueStr() + "-->";
        else if (const TiXmlDeclaration* declaration = node.ToDeclaration())
            declaration->Print(nullptr, 0, &m_out);
        else
            m_out += "<" + node.ValueStr() + ">";
    }

    void DocumentType(const TiXmlElement& root)
    {
        m_out += "<!DOCTYPE " + root.ValueStr();
        if (m_entityText != nullptr)
            m_out += " [<!ENTITY " + std::string(LayoutEntity) + " \"" + m_entityText->ValueStr() + "\">]";
        m_out += ">";
    }

    void Text(const TiXmlText& text)
    {
        const std::string& value = text.ValueStr();
        // Compared by address, so another text with the same content is still printed in full.
        if (&text == m_entityText)
        {
            m_out += "&" + std::string(LayoutEntity) + ";";
            return;
        }
        // A parser reads a raw CR as a line feed, and a CDATA section cannot hold a character
        // reference, so a text with a CR is not newly wrapped.
        if (text.CDATA() || (m_form.cdata && value.find('\r') == std::string::npos))
        {
            // "]]>" would end the section: its ">" goes on in a section of its own.
            std::string section = value;
            // "a]]>b" becomes "a]]]]><![CDATA[>b". The replacement itself contains "]]>", so the
            // search resumes 12 characters on, past it; otherwise the loop would not end.
            for (size_t at = section.find("]]>"); at != std::string::npos; at = section.find("]]>", at + 12))
                section.replace(at, 3, "]]]]><![CDATA[>");
            m_out += "<![CDATA[" + section + "]]>";
            return;
        }
        // Steps back over UTF-8 continuation bytes so that no character is cut. "true" splits at 2
        // into "tr" and "ue"; a single character gives 0 and stays whole.
        size_t middle = value.size() / 2;
        while (middle > 0 && (static_cast<unsigned char>(value[middle]) & 0xC0) == 0x80)
            --middle;
        if (!(m_form.comments || m_form.instructions) || middle == 0)
        {
            m_out += KXXMLUtils::XmlText(value);
            return;
        }
        // Each half is escaped after the split, so the cut cannot fall inside an escape.
        m_out += KXXMLUtils::XmlText(value.substr(0, middle)) +
                 (m_form.comments ? "<!-- inside -->" : "<?kxlayout inside?>") +
                 KXXMLUtils::XmlText(value.substr(middle));
    }

    void Element(const TiXmlElement& element, int level, bool laidOut)
    {
        m_out += "<" + element.ValueStr();
        if (m_form.namespaces && element.Parent() != nullptr && element.Parent()->ToDocument() != nullptr)
        {
            // A repeated attribute is ill-formed, so a root with its own default namespace keeps
            // it.
            if (element.Attribute("xmlns") == nullptr)
                m_out += " xmlns=\"urn:korvex:layout\"";
            m_out += " xmlns:kxlayout=\"urn:korvex:layout:prefixed\"";
        }
        for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next())
            m_out += " " + a->NameTStr() + "=\"" + KXXMLUtils::XmlText(a->ValueStr()) + "\"";
        if (element.FirstChild() == nullptr)
        {
            m_out += "/>";
            return;
        }
        m_out += ">";
        bool elementsOnly = true;
        for (const TiXmlNode* child = element.FirstChild(); child != nullptr; child = child->NextSibling())
            elementsOnly = elementsOnly && child->ToText() == nullptr;
        // Set only when the element's single child is a text.
        const TiXmlText* only = element.FirstChild() == element.LastChild() ? element.FirstChild()->ToText() : nullptr;
        // Once an element holds text beside other nodes, laidOut is false for its whole subtree.
        if (laidOut && elementsOnly)
        {
            for (const TiXmlNode* child = element.FirstChild(); child != nullptr; child = child->NextSibling())
            {
                if (m_form.comments && child->ToElement() != nullptr)
                {
                    Indent(level + 1);
                    m_out += "<!-- before " + child->ValueStr() + " -->";
                }
                Indent(level + 1);
                Node(*child, level + 1, true);
            }
            Indent(level);
        }
        else if (laidOut && m_form.valuesOnLines && only != nullptr && !only->CDATA() &&
                 IsValueToLayOut(only->ValueStr(), m_which))
        {
            // At level 1 a value 5 stands on its own line after four blanks, and the end tag
            // follows after two.
            Indent(level + 1);
            Text(*only);
            Indent(level);
        }
        else
        {
            // Layout inside a text would be part of it.
            for (const TiXmlNode* child = element.FirstChild(); child != nullptr; child = child->NextSibling())
                Node(*child, level + 1, false);
        }
        m_out += "</" + element.ValueStr() + ">";
    }

    const Form& m_form;
    KorvexTest::ValueLines m_which;
    std::string m_out;
    const TiXmlText* m_entityText = nullptr;
};
} // namespace

namespace KorvexTest
{
std::vector<XmlLayout> XmlLayouts(const std::string& xml, ValueLines valueLines)
{
    TiXmlDocument document;
    // A failed parse marks the test as failed but does not stop here.
    EXPECT_TRUE(KXXMLUtils::ParseDocument(document, xml)) << document.ErrorDesc();
    // The copy taken by value keeps the form alive while the Printer refers to it.
    const auto print = [&](Form form) { return Printer(form, valueLines).Document(document); };
    Form indented;
    indented.indent = true;
    Form valuesOnLines = indented;
    valuesOnLines.valuesOnLines = true;
    valuesOnLines.lineBreak = "\r\n";
    Form crlf = indented;
    crlf.lineBreak = "\r\n";
    Form comments = indented;
    comments.comments = true;
    Form utf16;
    // Only the label changes; the bytes that follow are not converted.
    utf16.declaration = "<?xml version=\"1.0\" encoding=\"utf-16\"?>";
    Form utf8;
    utf8.declaration = "<?xml version=\"1.0\" encoding=\"utf8\"?>";
    Form documentType;
    documentType.documentType = true;
    Form subset = documentType;
    subset.subset = true;
    Form namespaces;
    namespaces.namespaces = true;
    Form cdata;
    cdata.cdata = true;
    Form instructions;
    instructions.instructions = true;
    // The third value repeats the encoding a replaced declaration names, and the fourth is true
    // for the two forms with a document type.
    return {
        {"compact", print(Form()), "", false},
        {"indented", print(indented), "", false},
        {"values on lines", print(valuesOnLines), "", false},
        {"CR LF", print(crlf), "", false},
        {"byte-order mark", "\xEF\xBB\xBF" + print(indented), "", false},
        {"comments", print(comments), "", false},
        {"declared utf-16", print(utf16), "utf-16", false},
        {"declared utf8", print(utf8), "utf8", false},
        {"document type", print(documentType), "", true},
        {"document type with a subset", print(subset), "", true},
        {"namespaces", print(namespaces), "", false},
        {"CDATA values", print(cdata), "", false},
        {"instructions", print(instructions), "", false},
    };
}
} // namespace KorvexTest
