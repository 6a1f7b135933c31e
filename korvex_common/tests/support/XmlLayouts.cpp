#include "XmlLayouts.h"

#include "KXXMLUtils.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

namespace
{
struct Form
{
    bool indent = false;
    bool valuesOnLines = false;
    bool comments = false;
    std::string lineBreak = "\n";
};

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

class Printer
{
public:
    Printer(const Form& form, KorvexTest::ValueLines which) : m_form(form), m_which(which) {}

    std::string Document(const TiXmlDocument& document)
    {
        for (const TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
        {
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

    void Text(const TiXmlText& text)
    {
        const std::string& value = text.ValueStr();
        if (text.CDATA())
        {
            // "]]>" would end the section: its ">" goes on in a section of its own.
            std::string section = value;
            for (size_t at = section.find("]]>"); at != std::string::npos; at = section.find("]]>", at + 12))
                section.replace(at, 3, "]]]]><![CDATA[>");
            m_out += "<![CDATA[" + section + "]]>";
            return;
        }
        size_t middle = value.size() / 2;
        while (middle > 0 && (static_cast<unsigned char>(value[middle]) & 0xC0) == 0x80)
            --middle;
        if (!m_form.comments || middle == 0)
        {
            m_out += KXXMLUtils::XmlText(value);
            return;
        }
        m_out += KXXMLUtils::XmlText(value.substr(0, middle)) + "<!-- inside -->" +
                 KXXMLUtils::XmlText(value.substr(middle));
    }

    void Element(const TiXmlElement& element, int level, bool laidOut)
    {
        m_out += "<" + element.ValueStr();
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
        const TiXmlText* only = element.FirstChild() == element.LastChild() ? element.FirstChild()->ToText() : nullptr;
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
};
} // namespace

namespace KorvexTest
{
std::vector<XmlLayout> XmlLayouts(const std::string& xml, ValueLines valueLines)
{
    TiXmlDocument document;
    EXPECT_TRUE(KXXMLUtils::ParseDocument(document, xml)) << document.ErrorDesc();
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
    return {
        {"compact", print(Form())},
        {"indented", print(indented)},
        {"values on lines", print(valuesOnLines)},
        {"CR LF", print(crlf)},
        {"byte-order mark", "\xEF\xBB\xBF" + print(indented)},
        {"comments", print(comments)},
    };
}
} // namespace KorvexTest
