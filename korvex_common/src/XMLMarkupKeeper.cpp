#include "XMLMarkupKeeper.h"

#include "KXXMLUtils.h"

#include <tinyxml.h>

#include <cstdlib>
#include <cstring>

namespace
{
// What TinyXML reads of a placeholder: an unknown node whose value begins so, followed by
// the instruction's number and "?". The control character keeps it apart from anything a
// well-formed document could hold.
constexpr std::string_view PlaceholderMark = "?\x01kx-instruction-";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
    {
        if (Lower(text[i]) != prefix[i])
            return false;
    }
    return true;
}

// TinyXML starts an element at a letter, "_" or any byte of a multi-byte character.
bool IsNameStart(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An instruction "<?target ...?>" that TinyXML would not read back as it is.
bool NeedsKeeping(std::string_view instruction)
{
    size_t end = 2;
    while (end < instruction.size() && !IsBlank(instruction[end]) && instruction[end] != '?')
        ++end;
    const std::string_view target = instruction.substr(2, end - 2);
    if (target.size() == 3 && StartsWithNoCase(target, "xml"))
        return false; // the XML declaration, which TinyXML reads itself
    // TinyXML takes any "<?xml" for a declaration, and ends any other at its first ">".
    return StartsWithNoCase(target, "xml") || instruction.find('>') + 1 != instruction.size();
}

// Whether TinyXML's condensing could change a text of the document: white space other
// than single blanks between other characters, or an instruction TinyXML would not keep.
bool MayNeedKeeping(const std::string& text)
{
    if (text.find_first_of("\t\n\r") != std::string::npos || text.find("  ") != std::string::npos ||
        text.find("> ") != std::string::npos || text.find(" <") != std::string::npos)
        return true;
    for (size_t at = text.find("<?"); at != std::string::npos; at = text.find("<?", at + 2))
    {
        const size_t end = text.find("?>", at + 2);
        if (end == std::string::npos)
            return false;
        if (NeedsKeeping(std::string_view(text).substr(at, end + 2 - at)))
            return true;
    }
    return false;
}

// The index of the ">" that ends the tag starting at text[at] (quoted values may hold
// one); npos when the text ends first.
size_t TagEnd(const std::string& text, size_t at)
{
    char quote = '\0';
    for (size_t i = at + 1; i < text.size(); ++i)
    {
        const char c = text[i];
        if (quote != '\0')
        {
            if (c == quote)
                quote = '\0';
        }
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '>')
            return i;
    }
    return std::string::npos;
}
} // namespace

const std::string& XMLMarkupKeeper::Prepare(const std::string& text)
{
    m_instructions.clear();
    m_prepared.clear();
    if (!MayNeedKeeping(text))
        return text;
    m_prepared.reserve(text.size() + text.size() / 8);
    size_t depth = 0; // of open elements
    bool afterStartTag = false;
    bool afterCData = false;
    size_t at = 0;
    auto copyThrough = [&](const char* end)
    {
        const size_t found = text.find(end, at);
        const size_t stop = found == std::string::npos ? text.size() : found + std::strlen(end);
        m_prepared.append(text, at, stop - at);
        at = stop;
    };
    while (at < text.size())
    {
        const bool wholeContentFollows = afterStartTag;
        const bool followsCData = afterCData;
        afterStartTag = false;
        afterCData = false;
        if (text[at] != '<')
        {
            size_t end = text.find('<', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string_view run = std::string_view(text).substr(at, end - at);
            const bool kept = (wholeContentFollows && text.compare(end, 2, "</") == 0) || followsCData ||
                              text.compare(end, 9, "<![CDATA[") == 0;
            if (depth > 0)
                PrepareText(run, kept);
            else
                m_prepared.append(run);
            at = end;
        }
        else if (text.compare(at, 4, "<!--") == 0)
            copyThrough("-->");
        else if (text.compare(at, 9, "<![CDATA[") == 0)
        {
            copyThrough("]]>");
            afterCData = true;
        }
        else if (text.compare(at, 2, "<!") == 0)
            copyThrough(">");
        else if (text.compare(at, 2, "<?") == 0)
        {
            const size_t end = text.find("?>", at + 2);
            if (end == std::string::npos)
            {
                copyThrough("?>");
                continue;
            }
            PrepareInstruction(std::string_view(text).substr(at, end + 2 - at));
            at = end + 2;
        }
        else if (text.compare(at, 2, "</") == 0)
        {
            copyThrough(">");
            if (depth > 0)
                --depth;
        }
        else if (at + 1 < text.size() && IsNameStart(text[at + 1]))
        {
            const size_t end = TagEnd(text, at);
            if (end == std::string::npos)
            {
                copyThrough(">");
                continue;
            }
            m_prepared.append(text, at, end + 1 - at);
            at = end + 1;
            if (text[end - 1] == '/')
                continue; // an empty element
            ++depth;
            afterStartTag = true;
        }
        else
        {
            m_prepared += text[at++];
        }
    }
    return m_prepared;
}

void XMLMarkupKeeper::PrepareInstruction(std::string_view instruction)
{
    if (!NeedsKeeping(instruction))
    {
        m_prepared.append(instruction);
        return;
    }
    m_prepared += '<';
    m_prepared.append(PlaceholderMark);
    m_prepared += std::to_string(m_instructions.size());
    m_prepared += "?>";
    m_instructions.emplace_back(instruction.substr(1, instruction.size() - 2));
}

void XMLMarkupKeeper::PrepareText(std::string_view text, bool kept)
{
    bool blank = true;
    for (const char c : text)
        blank = blank && IsBlank(c);
    // White space between elements is layout.
    if (blank && !kept)
    {
        m_prepared.append(text);
        return;
    }
    if (blank)
        m_prepared += "<![CDATA[";
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Line ends read as a line feed, as an XML reader reads them.
        const char c = text[i] == '\r' ? '\n' : text[i];
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        // A blank between two other characters is one TinyXML keeps.
        const bool lone = c == ' ' && i > 0 && i + 1 < text.size() && !IsBlank(text[i - 1]) && !IsBlank(text[i + 1]);
        if (blank || lone)
            m_prepared += c;
        else if (c == ' ')
            m_prepared += "&#32;";
        else if (c == '\t')
            m_prepared += "&#9;";
        else if (c == '\n')
            m_prepared += "&#10;";
        else
            m_prepared += c;
    }
    if (blank)
        m_prepared += "]]>";
}

void XMLMarkupKeeper::Restore(TiXmlNode& root) const
{
    if (m_instructions.empty())
        return;
    KXXMLUtils::ForEachNode(root,
                            [this](TiXmlNode& node)
                            {
                                if (node.ToUnknown() == nullptr ||
                                    node.ValueStr().compare(0, PlaceholderMark.size(), PlaceholderMark) != 0)
                                    return;
                                const size_t index =
                                    std::strtoul(node.Value() + PlaceholderMark.size(), nullptr, 10);
                                if (index < m_instructions.size())
                                    node.SetValue(m_instructions[index]);
                            });
}
