/*
 * Replaces the element and attribute names in XML tags by short numbered masks, and turns masks in
 * a message back into names. Mask makes one pass over the text, copying text, comments, CDATA
 * sections and instructions unchanged, and hands tags to MaskName and MaskAttributes, which append
 * to the same output and move the read position on. Elements and attributes share one numbering,
 * so <a:b:9 x="1"/> becomes <_K0_ _K1_="1"/>. Unmask looks numbers up in the name list of the
 * latest Mask call, so Mask must run first. A mask can differ in length from its name, so
 * positions in the masked text need not match the original.
 */
#include "xml/XMLNameMasker.h"

#include <algorithm>

namespace
{
// A mask: "_K", the name's number, "_". The masks' own characters are plain XML name
// characters, and what follows a name in a tag never is one, so a mask ends where the
// name did.
constexpr std::string_view MaskStart = "_K";
constexpr char MaskEnd = '_';

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// As TinyXML reads names: a letter, "_" or any byte from 0x7F up starts one; digits, "-",
// "." and ":" may follow.
bool IsNameStart(char c)
{
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would compare as
    // negative and end the name early.
    return IsLetter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x7F;
}

bool IsNameCharacter(char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

bool StartsWith(std::string_view text, size_t at, std::string_view prefix)
{
    // compare cuts the range at the end of the text, so a short tail simply doesn't match; at must
    // not lie beyond the end.
    return text.compare(at, prefix.size(), prefix) == 0;
}
} // namespace

std::string XMLNameMasker::Mask(std::string_view text)
{
    m_out.clear();
    m_out.reserve(text.size());
    m_names.clear();
    m_numbers.clear();
    m_sawDeclaration = false;
    m_depth = 0;
    m_deepest.clear();
    size_t at = 0;
    // Copies from at through the closing mark, or all the rest when the mark is missing.
    auto copyThrough = [&](std::string_view end)
    {
        const size_t found = text.find(end, at);
        const size_t stop = found == std::string_view::npos ? text.size() : found + end.size();
        m_out.append(text.substr(at, stop - at));
        at = stop;
    };
    // Once false, the loop ends with at on the first uncopied character, and the append after the
    // loop adds the rest once.
    bool following = true;
    while (following && at < text.size())
    {
        if (text[at] != '<')
        {
            const size_t end = std::min(text.find('<', at), text.size());
            m_out.append(text.substr(at, end - at));
            at = end;
        }
        else if (StartsWith(text, at, "<!--"))
            copyThrough("-->");
        else if (StartsWith(text, at, "<![CDATA["))
            copyThrough("]]>");
        else if (StartsWith(text, at, "<!"))
        {
            m_sawDeclaration = true;
            following = false;
        }
        else if (StartsWith(text, at, "<?"))
            copyThrough("?>");
        else if (StartsWith(text, at, "</") && at + 2 < text.size() && IsNameStart(text[at + 2]))
        {
            m_out += "</";
            at = MaskName(text, at + 2);
            // Surplus end tags leave the depth at 0; the unsigned count would otherwise wrap.
            if (m_depth > 0)
                --m_depth;
        }
        else if (at + 1 < text.size() && IsNameStart(text[at + 1]))
        {
            // Depth grows by one per start tag, so one entry at most is due. For <a><b/><c><d> the
            // depths are 1, 2, 2, 3 and the list becomes 0, 3, 10.
            if (++m_depth > m_deepest.size())
                m_deepest.push_back(at);
            m_out += '<';
            at = MaskName(text, at + 1);
            following = MaskAttributes(text, at);
            // An empty element closes as it opens.
            if (following && text.compare(at, 2, "/>") == 0)
                --m_depth;
        }
        else
        {
            m_out += '<';
            ++at;
        }
    }
    m_out.append(text.substr(at));
    return std::move(m_out);
}

size_t XMLNameMasker::MaskName(std::string_view text, size_t at)
{
    size_t end = at;
    while (end < text.size() && IsNameCharacter(text[end]))
        ++end;
    std::string name(text.substr(at, end - at));
    // The number is the name's index in m_names, taken before the push; a repeated name keeps its
    // first number and offset.
    const auto [entry, added] = m_numbers.emplace(name, m_names.size());
    if (added)
        m_names.push_back({std::move(name), at});
    m_out += MaskStart;
    m_out += std::to_string(entry->second);
    m_out += MaskEnd;
    return end;
}

bool XMLNameMasker::MaskAttributes(std::string_view text, size_t& at)
{
    auto copyBlanks = [&]
    {
        while (at < text.size() && IsBlank(text[at]))
            m_out += text[at++];
    };
    for (;;)
    {
        copyBlanks();
        // The tag's end is copied as the text after it.
        if (at >= text.size() || text[at] == '>' || text[at] == '/')
            return true;
        if (!IsNameStart(text[at]))
            return false;
        at = MaskName(text, at);
        copyBlanks();
        if (at >= text.size() || text[at] != '=')
            return false;
        m_out += text[at++];
        copyBlanks();
        if (at >= text.size() || (text[at] != '"' && text[at] != '\''))
            return false;
        // Only the same quote character ends the value, so a ">" or the other quote inside it
        // doesn't end the tag.
        const size_t close = text.find(text[at], at + 1);
        if (close == std::string_view::npos)
            return false;
        m_out.append(text.substr(at, close + 1 - at));
        at = close + 1;
    }
}

std::string XMLNameMasker::Unmask(std::string_view message) const
{
    std::string out;
    out.reserve(message.size());
    size_t at = 0;
    for (size_t found = message.find(MaskStart); found != std::string_view::npos;
         found = message.find(MaskStart, at))
    {
        size_t end = found + MaskStart.size();
        size_t number = 0;
        // Reading stops once the number exceeds the name count, so a long run of digits can't
        // overflow it. With 3 names, "_K1_" is a mask, while "_K12_" stays as written.
        while (end < message.size() && message[end] >= '0' && message[end] <= '9' && number <= m_names.size())
            number = number * 10 + static_cast<size_t>(message[end++] - '0');
        const bool mask = end > found + MaskStart.size() && end < message.size() && message[end] == MaskEnd &&
                          number < m_names.size();
        out.append(message.substr(at, found - at));
        if (mask)
        {
            out += m_names[number].text;
            at = end + 1;
        }
        else
        {
            out.append(message.substr(found, MaskStart.size()));
            // Steps over the two copied characters only, so a mask starting right after them is
            // still found.
            at = found + MaskStart.size();
        }
    }
    out.append(message.substr(at));
    return out;
}
