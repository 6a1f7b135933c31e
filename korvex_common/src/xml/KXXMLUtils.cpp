#include "xml/KXXMLUtils.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "xml/XMLMarkupKeeper.h"
#include "xml/XMLNameMasker.h"
#include "xml/XMLNestingScanner.h"
#include "xml/XMLPrinter.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/hash.h>
#include <libxml/xmlerror.h>
#include <utf8.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace
{
// GetAttributeIntValue keeps only values inside this range.
constexpr long long AttributeIntMin = -2147483647LL;
constexpr long long AttributeIntMax = 2147483646LL;

const char* NameOrEmpty(const char* name)
{
    return name != nullptr ? name : "";
}

bool HasName(const TiXmlElement* element, const char* name)
{
    return name != nullptr && std::strcmp(element->Value(), name) == 0;
}

const TiXmlElement* FirstNamedChild(const TiXmlNode* node, const char* name)
{
    if (node == nullptr || name == nullptr)
        return nullptr;
    return node->FirstChildElement(name);
}

const TiXmlElement* NextNamedSibling(const TiXmlNode* node, const char* name)
{
    if (node == nullptr || name == nullptr)
        return nullptr;
    return node->NextSiblingElement(name);
}

int ToIntOrDefault(long long value, int defaultValue)
{
    // A number beyond int would wrap into an unrelated one.
    if (value < INT_MIN || value > INT_MAX)
        return defaultValue;
    return static_cast<int>(value);
}

// Numbers are read from texts and attribute values without the white space XML allows
// around them: a laid-out document holds "<D>\n  0.5\n</D>".
long long ReadLong(const char* text, long long defaultValue)
{
    const std::string number(KXXMLUtils::TrimXmlSpace(text != nullptr ? text : ""));
    if (number.empty())
        return defaultValue;
    return CUtils::ToLongLong(number.c_str(), 10, defaultValue);
}

double ReadDouble(const char* text, double defaultValue)
{
    const std::string number(KXXMLUtils::TrimXmlSpace(text != nullptr ? text : ""));
    if (number.empty())
        return defaultValue;
    return CUtils::ToDouble(number.c_str(), true, defaultValue);
}

// The element's text: that of its first child when it is a text node.
const char* ElementText(const TiXmlElement* element)
{
    return element != nullptr ? element->GetText() : nullptr;
}

bool IsNameStartUnit(wchar_t c)
{
    return c == L':' || (c >= L'A' && c <= L'Z') || c == L'_' || (c >= L'a' && c <= L'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF);
}

bool IsNameUnit(wchar_t c)
{
    return IsNameStartUnit(c) || c == L'-' || c == L'.' || (c >= L'0' && c <= L'9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

// XML 1.0's NameStartChar and NameChar productions over whole characters.
bool IsXmlNameStartChar(uint32_t c)
{
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsXmlNameChar(uint32_t c)
{
    return IsXmlNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

std::string CodePointText(uint32_t c)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// The declared encoding decides how TinyXML reads the bytes; without a declaration (or
// with UTF-8 declared) the text is UTF-8, the library's encoding for XML. The result is
// passed to TinyXML explicitly, so the nesting check and the parse read alike.
TiXmlEncoding ResolveEncoding(const std::string& text)
{
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return TIXML_ENCODING_UTF8;
    return KXXMLUtils::IsUtf8EncodingName(KXXMLUtils::DeclaredEncoding(text)) ? TIXML_ENCODING_UTF8
                                                                              : TIXML_ENCODING_LEGACY;
}

// Copies of a node's children and attributes, taken before the target is cleared, so a
// source lying inside the target stays valid while it is read.
class SubtreeCopy
{
public:
    explicit SubtreeCopy(const TiXmlNode& source) : m_isElement(source.ToElement() != nullptr)
    {
        for (const TiXmlNode* child = source.FirstChild(); child != nullptr; child = child->NextSibling())
            m_children.emplace_back(child->Clone());
        if (m_isElement)
        {
            for (const TiXmlAttribute* a = source.ToElement()->FirstAttribute(); a != nullptr; a = a->Next())
                m_attributes.SetAttribute(a->Name(), a->Value());
        }
    }

    // Target's children are deleted; between two elements the copied attributes are set
    // on target (its other attributes stay); then the copied children are appended.
    void ReplaceChildrenOf(TiXmlNode& target)
    {
        target.Clear();
        TiXmlElement* targetElement = target.ToElement();
        if (m_isElement && targetElement != nullptr)
        {
            for (const TiXmlAttribute* a = m_attributes.FirstAttribute(); a != nullptr; a = a->Next())
                targetElement->SetAttribute(a->Name(), a->Value());
        }
        for (std::unique_ptr<TiXmlNode>& child : m_children)
            target.LinkEndChild(child.release());
        m_children.clear();
    }

private:
    bool m_isElement;
    TiXmlElement m_attributes{""};
    std::vector<std::unique_ptr<TiXmlNode>> m_children;
};
std::string TooManyAttributes(int bound)
{
    return "XML element with more than " + std::to_string(bound) + " attributes";
}

// TinyXML reads text and CDATA sections side by side as separate nodes, and readers take
// the first: "a]]" of the value "a]]>" written as two sections. Such pieces become one.
void MergeAdjacentTexts(TiXmlNode& root)
{
    std::vector<TiXmlNode*> pending{&root};
    while (!pending.empty())
    {
        TiXmlNode* node = pending.back();
        pending.pop_back();
        for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
        {
            TiXmlText* text = child->ToText();
            while (text != nullptr && child->NextSibling() != nullptr &&
                   child->NextSibling()->ToText() != nullptr)
            {
                TiXmlText* next = child->NextSibling()->ToText();
                text->SetValue(text->ValueStr() + next->ValueStr());
                text->SetCDATA(text->CDATA() || next->CDATA());
                node->RemoveChild(next);
            }
            if (child->FirstChild() != nullptr)
                pending.push_back(child);
        }
    }
}
} // namespace

namespace KXXMLUtils
{
std::string DeclaredEncoding(std::string_view text)
{
    const size_t start = text.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos || text.size() - start < 5)
        return {};
    const std::string_view original = text.substr(start, text.find('>', start) - start);
    std::string head(original);
    for (char& c : head)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (head.compare(0, 5, "<?xml") != 0)
        return {};
    size_t at = head.find("encoding");
    if (at == std::string::npos)
        return {};
    at = head.find_first_not_of(" \t\r\n", at + 8);
    if (at == std::string::npos || head[at] != '=')
        return {};
    at = head.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || (head[at] != '"' && head[at] != '\''))
        return {};
    const size_t end = head.find(head[at], at + 1);
    return std::string(original.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
}

DeclarationPlace FindDeclaration(std::string_view text)
{
    const std::string_view bom = "\xEF\xBB\xBF";
    const size_t begin = text.find_first_not_of(" \t\r\n", text.compare(0, bom.size(), bom) == 0 ? bom.size() : 0);
    // "<?xml" and a blank: "<?xml-stylesheet" is an instruction.
    if (begin == std::string_view::npos || text.compare(begin, 5, "<?xml") != 0 || begin + 5 >= text.size() ||
        std::strchr(" \t\r\n", text[begin + 5]) == nullptr)
        return {};
    const size_t close = text.find("?>", begin);
    if (close == std::string_view::npos)
        return {};
    return {begin, close + 2};
}

bool IsUtf8EncodingName(std::string_view name)
{
    return name.empty() || CUtils::StringsEqualsCaseInsensitive(std::string(name), std::string("utf-8")) ||
           CUtils::StringsEqualsCaseInsensitive(std::string(name), std::string("utf8"));
}

bool ParseDocument(TiXmlDocument& document, const std::string& text, TiXmlEncoding encoding, std::string* rest)
{
    return ParseDocument(document, text, ReadRules(), encoding, rest);
}

bool ParseDocument(TiXmlDocument& document, const std::string& text, const ReadRules& rules,
                   TiXmlEncoding encoding, std::string* rest)
{
    if (encoding == TIXML_ENCODING_UNKNOWN)
        encoding = ResolveEncoding(text);
    XMLMarkupKeeper keeper(rules);
    // TinyXML may step a few bytes past the end on a truncated character or tag; the
    // padding keeps those steps inside the buffer.
    std::string buffer = keeper.Prepare(text);
    const size_t textSize = buffer.size();
    buffer.append(XMLNestingScanner::PaddingBytes, '\0');
    XMLNestingScanner scanner(encoding == TIXML_ENCODING_UTF8, MaxNestingDepth, rules.maxAttributes);
    if (!scanner.IsWithinLimit(buffer.c_str()))
    {
        const std::string message =
            scanner.HasTooManyAttributes()
                ? TooManyAttributes(rules.maxAttributes)
                : "XML document nested deeper than " + std::to_string(MaxNestingDepth) + " levels";
        throw KXException(0, message.c_str());
    }
    const char* end = document.Parse(buffer.c_str(), nullptr, encoding);
    if (rest != nullptr)
    {
        rest->clear();
        const size_t readUpTo = end != nullptr ? static_cast<size_t>(end - buffer.c_str()) : textSize;
        if (!document.Error() && readUpTo < textSize)
            *rest = keeper.Unmarked(buffer.substr(readUpTo, textSize - readUpTo));
    }
    keeper.Restore(document);
    MergeAdjacentTexts(document);
    keeper.RestorePlaces(document);
    if (!keeper.UndeclaredEntity().empty())
        CKXLogger::Log(false, "src/KXXMLUtils", __LINE__, "KXXMLUtils::ParseDocument",
                       TFormatPackage("XML entity {0} is not declared: {1} reference(s) to undeclared entities read "
                                      "without their \"&\"",
                                      keeper.UndeclaredEntity(), std::to_string(keeper.UndeclaredReferences())));
    return !document.Error();
}

void RequireAttributeCount(size_t count)
{
    if (count > static_cast<size_t>(MaxAttributesPerElement))
        throw KXException(0, TooManyAttributes(MaxAttributesPerElement).c_str());
}

std::string_view TrimXmlSpace(std::string_view text)
{
    const char* const blanks = " \t\n\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

const TiXmlElement* FirstChildElement(const TiXmlNode* node, const char* name)
{
    return FirstNamedChild(node, name);
}

TiXmlElement* FirstChildElement(TiXmlNode* node, const char* name)
{
    return const_cast<TiXmlElement*>(FirstNamedChild(node, name));
}

const TiXmlElement* NextSiblingElement(const TiXmlNode* node, const char* name)
{
    return NextNamedSibling(node, name);
}

TiXmlElement* NextSiblingElement(TiXmlNode* node, const char* name)
{
    return const_cast<TiXmlElement*>(NextNamedSibling(node, name));
}

const TiXmlElement* FindChildElementByName(const TiXmlNode* node, const char* name, int index)
{
    const TiXmlElement* element = FirstNamedChild(node, name);
    for (int position = 0; element != nullptr && position < index; ++position)
        element = NextNamedSibling(element, name);
    return element;
}

TiXmlElement* FindChildElementByName(TiXmlNode* node, const char* name, int index, bool create)
{
    auto* element =
        const_cast<TiXmlElement*>(FindChildElementByName(static_cast<const TiXmlNode*>(node), name, index));
    if (element != nullptr || !create || node == nullptr)
        return element;
    if (name == nullptr || *name == '\0')
        throw KXException(0, "XML Element with empty name is invalid");
    return NewChildElementByName(*node, name);
}

TiXmlElement* FindChildElementByNameAndAttribute(TiXmlNode* node, const char* name, const char* attribute,
                                                 const char* value)
{
    if (attribute == nullptr || value == nullptr)
        return nullptr;
    for (TiXmlElement* element = FirstChildElement(node, name); element != nullptr;
         element = NextSiblingElement(element, name))
    {
        const char* actual = element->Attribute(attribute);
        if (actual != nullptr && std::strcmp(actual, value) == 0)
            return element;
    }
    return nullptr;
}

int CountChildElementsByName(const TiXmlNode* node, const char* name)
{
    if (node == nullptr || node->ToElement() == nullptr)
        return 0;
    int count = 0;
    for (const TiXmlElement* element = FirstNamedChild(node, name); element != nullptr;
         element = NextNamedSibling(element, name))
        ++count;
    return count;
}

TiXmlElement* NewChildElementByName(TiXmlNode& node, const char* name)
{
    return static_cast<TiXmlElement*>(node.LinkEndChild(new TiXmlElement(NameOrEmpty(name))));
}

bool RemoveChildElementsByName(TiXmlNode* node, const char* name)
{
    if (node == nullptr)
        return false;
    bool removed = false;
    TiXmlNode* child = node->FirstChild();
    while (child != nullptr)
    {
        TiXmlNode* next = child->NextSibling();
        const TiXmlElement* element = child->ToElement();
        if (element != nullptr && HasName(element, name))
            removed = node->RemoveChild(child) || removed;
        child = next;
    }
    return removed;
}

TiXmlNode* MoveNodeToEnd(TiXmlNode* child, TiXmlNode& newParent)
{
    TiXmlNode* parent = child->Parent();
    if (parent == nullptr)
        return newParent.LinkEndChild(child); // a free node is taken over as it is
    TiXmlNode* moved = newParent.LinkEndChild(child->Clone());
    parent->RemoveChild(child);
    return moved;
}

bool GetAttributeBoolValue(const TiXmlElement* element, const char* name, const bool& defaultValue)
{
    const char* text = element != nullptr && name != nullptr ? element->Attribute(name) : nullptr;
    if (text == nullptr)
        return defaultValue;
    std::string lower(TrimXmlSpace(text));
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "1" || lower == "true";
}

int GetAttributeIntValue(const TiXmlElement* element, const char* name, const int& defaultValue)
{
    if (element == nullptr || name == nullptr)
        return defaultValue;
    const long long value = ReadLong(element->Attribute(name), defaultValue);
    if (value < AttributeIntMin || value > AttributeIntMax)
        return defaultValue;
    return static_cast<int>(value);
}

long long GetAttributeLongValue(const TiXmlElement* element, const char* name, const long long& defaultValue)
{
    if (element == nullptr || name == nullptr)
        return defaultValue;
    return ReadLong(element->Attribute(name), defaultValue);
}

double GetAttributeDoubleValue(const TiXmlElement* element, const char* name, const double& defaultValue)
{
    if (element == nullptr || name == nullptr)
        return defaultValue;
    return ReadDouble(element->Attribute(name), defaultValue);
}

int GetElementIntValue(const TiXmlElement* element, int defaultValue)
{
    return ToIntOrDefault(ReadLong(ElementText(element), defaultValue), defaultValue);
}

long long GetElementLongValue(const TiXmlElement* element, const long long& defaultValue)
{
    return ReadLong(ElementText(element), defaultValue);
}

double GetElementDoubleValue(const TiXmlElement* element, const double& defaultValue)
{
    return ReadDouble(ElementText(element), defaultValue);
}

std::string GetElementTextValue(const TiXmlElement* element, const std::string& defaultValue)
{
    if (element == nullptr)
        return defaultValue;
    const char* text = element->GetText();
    return text != nullptr ? std::string(text) : std::string();
}

std::wstring GetElementValue(const TiXmlElement* element, const std::wstring& defaultValue)
{
    if (element == nullptr)
        return defaultValue;
    return Utf8ToWchar(element->GetText());
}

bool SetElementText(TiXmlElement* element, const char* text, bool cdata)
{
    const char* value = NameOrEmpty(text);
    for (TiXmlNode* child = element->FirstChild(); child != nullptr; child = child->NextSibling())
    {
        TiXmlText* textNode = child->ToText();
        if (textNode == nullptr)
            continue;
        if (std::strcmp(textNode->Value(), value) == 0)
            return false;
        textNode->SetValue(value);
        ForgetTextPlaces(*textNode);
        if (cdata)
            textNode->SetCDATA(true);
        return true;
    }
    auto* textNode = new TiXmlText(value);
    textNode->SetCDATA(cdata);
    element->LinkEndChild(textNode);
    return true;
}

bool SetElementTextValue(TiXmlElement* element, const std::string& text, bool cdata)
{
    return SetElementText(element, text.c_str(), cdata);
}

bool SetElementTextValue(TiXmlElement* element, const std::wstring& text)
{
    // Text without a UTF-8 form is refused, not stored as nothing.
    std::string utf8;
    return CUtils::TryWstringToStringUTF8(text, utf8) && SetElementText(element, utf8.c_str(), false);
}

bool SetElementIntValue(TiXmlElement* element, int value)
{
    return SetElementText(element, CUtils::FromInt(value).c_str(), false);
}

bool SetElementLongValue(TiXmlElement* element, long long value)
{
    return SetElementText(element, std::to_string(value).c_str(), false);
}

std::string DoubleText(double value)
{
    std::string text;
    CUtils::FromDouble(value, text);
    if (!std::isfinite(value))
        return text;
    // Rounded to 15 digits, the largest doubles go beyond the largest double and the
    // smallest normal ones below it, which reads back as a range error; 17 digits are the
    // number itself.
    // Both read and written in the C locale, whatever locale a host gave the process.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    errno = 0;
    const double back = strtod_l(text.c_str(), nullptr, cLocale);
    if (std::isfinite(back) && errno != ERANGE)
        return text;
    char exact[40];
    const std::to_chars_result written =
        std::to_chars(exact, exact + sizeof exact, value, std::chars_format::general, 17);
    return std::string(exact, written.ptr);
}

bool SetElementDoubleValue(TiXmlElement* element, double value)
{
    return SetElementText(element, DoubleText(value).c_str(), false);
}

void CloneNodeTree(TiXmlNode& target, TiXmlNode& source)
{
    SubtreeCopy copy(source);
    copy.ReplaceChildrenOf(target);
}

void MergeNodeTrees(TiXmlNode& target, TiXmlNode& source)
{
    // TinyXML 2.6 cannot unlink a node without deleting it, so the children travel as
    // copies and the originals are deleted from source.
    SubtreeCopy copy(source);
    source.Clear();
    copy.ReplaceChildrenOf(target);
}

std::wstring Utf8ToWchar(const char* text)
{
    if (text == nullptr)
        return std::wstring();
    return CUtils::StringUTF8ToWstring(text);
}

std::string WcharToUtf8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

std::wstring MakeValidElementName(const std::wstring& text)
{
    std::wstring name = text;
    for (size_t i = 0; i < name.size(); ++i)
    {
        if (i == 0 && !IsNameStartUnit(name[i]))
            name[i] = L':';
        else if (i > 0 && !IsNameUnit(name[i]))
            name[i] = L'.';
    }
    return name;
}

bool IsValidXmlName(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    const size_t length = std::strlen(name);
    // TinyXML reads a byte that is no UTF-8 together with the markup after it.
    if (length > MaxXmlNameLength || !utf8::is_valid(name, name + length))
        return false;
    for (const char* p = name; *p != '\0'; ++p)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool start = c >= 0x80 || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool later = (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
        if (!start && (p == name || !later))
            return false;
    }
    return true;
}

bool IsXmlText(std::string_view utf8)
{
    return XmlTextProblem(utf8).empty();
}

std::string CompactText(const TiXmlNode& node)
{
    return XMLPrinter::Print(node, XMLPrinter::Style());
}

std::string_view SkippedNameStart(const char* name)
{
    for (const std::string_view skipped : {"\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF"})
    {
        if (name != nullptr && std::string_view(name).compare(0, skipped.size(), skipped) == 0)
            return skipped == "\xEF\xBB\xBF" ? "U+FEFF" : (skipped == "\xEF\xBF\xBE" ? "U+FFFE" : "U+FFFF");
    }
    return {};
}

bool IsWritableXmlName(const char* name)
{
    return IsValidXmlName(name) && SkippedNameStart(name).empty() && NameCharacterProblem(name).empty();
}

void RequireXmlName(const char* name)
{
    if (name == nullptr || *name == '\0' || IsWritableXmlName(name))
        return;
    if (std::strlen(name) > MaxXmlNameLength)
        throw KXException("Invalid XML name: longer than " + std::to_string(MaxXmlNameLength) + " bytes");
    if (!IsValidXmlName(name))
        throw KXException(0, (std::string("Invalid XML name: ") + name).c_str());
    if (const std::string_view skipped = SkippedNameStart(name); skipped == "U+FEFF")
        throw KXException("Invalid XML name: " + std::string(name) + " (it begins with U+FEFF, which XML readers "
                          "skip there)");
    else if (!skipped.empty())
        throw KXException("Invalid XML name: " + std::string(name) + " (it begins with " + std::string(skipped) +
                          ", which XML readers refuse)");
    throw KXException("Invalid XML name: " + std::string(name) + " (" + NameCharacterProblem(name) + ")");
}

std::string NameCharacterProblem(const char* name)
{
    if (name == nullptr || !utf8::is_valid(name, name + std::strlen(name)))
        return "not UTF-8";
    const char* const end = name + std::strlen(name);
    for (const char* p = name; p != end;)
    {
        const bool first = p == name;
        const uint32_t c = utf8::next(p, end);
        if (first ? IsXmlNameStartChar(c) : IsXmlNameChar(c))
            continue;
        if (!IsXmlNameChar(c))
            return CodePointText(c) + " is no XML name character";
        return CodePointText(c) + " cannot begin an XML name";
    }
    return {};
}
} // namespace KXXMLUtils

namespace
{
constexpr const char* ReplacementCharacter = "\xEF\xBF\xBD";

std::string ValidUtf8(std::string_view text)
{
    std::string valid;
    if (utf8::is_valid(text.begin(), text.end()))
        valid.assign(text);
    else
        utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    return valid;
}

bool IsUtf8(const std::string& text)
{
    return utf8::is_valid(text.begin(), text.end());
}

// Names that differ only in bytes that are no UTF-8 ("a\xEB" and "a\xEF") repair to the
// same name, which XML allows once per element: a repaired name that another attribute of
// the element has already is made distinct with "-2", "-3", ..., so that no value is lost
// and the element reads again. Names that were sound keep theirs.
void RepairAttributeNames(TiXmlElement& element)
{
    bool damaged = false;
    for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr && !damaged; a = a->Next())
        damaged = !IsUtf8(a->NameTStr());
    if (!damaged)
        return;
    std::set<std::string> taken;
    for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next())
    {
        if (IsUtf8(a->NameTStr()))
            taken.insert(a->NameTStr());
    }
    for (TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next())
    {
        if (IsUtf8(a->NameTStr()))
            continue;
        const std::string repaired = ValidUtf8(a->NameTStr());
        std::string name = repaired;
        for (int n = 2; !taken.insert(name).second; ++n)
            name = repaired + "-" + std::to_string(n);
        a->SetName(name);
    }
}
} // namespace

std::string KXXMLUtils::XmlText(std::string_view text)
{
    const std::string valid = RepairXmlChars(text);
    std::string out;
    out.reserve(valid.size());
    for (const char c : valid)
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
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string KXXMLUtils::XmlCommentText(std::string_view text)
{
    const std::string valid = RepairXmlChars(text);
    std::string out;
    out.reserve(valid.size());
    for (const char c : valid)
    {
        if (c == '-' && !out.empty() && out.back() == '-')
            out += ' ';
        out += c;
    }
    return out;
}

namespace
{
// A character of XML 1.0 (its Char production).
bool IsXmlChar(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Texts are checked byte by byte first: most hold nothing to look at closer.
bool MayHoldNonXmlChars(std::string_view text)
{
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || (byte < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            return true;
    }
    return false;
}

std::string CodePointName(uint32_t c)
{
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
    return name;
}
} // namespace

std::string KXXMLUtils::XmlTextProblem(std::string_view text)
{
    if (!MayHoldNonXmlChars(text))
        return {};
    if (!utf8::is_valid(text.begin(), text.end()))
        return "not UTF-8";
    for (auto it = text.begin(); it != text.end();)
    {
        const uint32_t c = utf8::next(it, text.end());
        if (!IsXmlChar(c))
            return CodePointName(c);
    }
    return {};
}

void KXXMLUtils::RequireXmlText(std::string_view text)
{
    const std::string problem = XmlTextProblem(text);
    if (!problem.empty())
        throw KXException(0, ("Invalid XML text: " + problem).c_str());
}

std::string KXXMLUtils::RepairXmlChars(std::string_view text)
{
    if (XmlTextProblem(text).empty())
        return std::string(text);
    const std::string valid = ValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (auto it = valid.begin(); it != valid.end();)
    {
        const uint32_t c = utf8::next(it, valid.end());
        if (IsXmlChar(c))
            utf8::append(c, std::back_inserter(out));
        else
            out += ReplacementCharacter;
    }
    return out;
}

std::string KXXMLUtils::XmlTreeProblem(const TiXmlNode& root)
{
    // Each node with the number of elements it lies in, itself included.
    std::vector<std::pair<const TiXmlNode*, int>> pending{{&root, root.ToElement() != nullptr ? 1 : 0}};
    while (!pending.empty())
    {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (const TiXmlElement* element = node->ToElement())
        {
            // The readers refuse such a document before they parse it.
            if (depth > MaxNestingDepth)
                return "elements nested deeper than " + std::to_string(MaxNestingDepth) + " levels";
            if (!IsValidXmlName(element->Value()))
                return "element name " + element->ValueStr();
            int attributes = 0;
            for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
            {
                if (++attributes > MaxAttributesPerElement)
                    return "element " + element->ValueStr() + " with more than " +
                           std::to_string(MaxAttributesPerElement) + " attributes";
                if (!IsValidXmlName(a->Name()))
                    return "attribute name " + a->NameTStr() + " of " + element->ValueStr();
                const std::string problem = XmlTextProblem(a->ValueStr());
                if (!problem.empty())
                    return "attribute " + a->NameTStr() + " of " + element->ValueStr() + ": " + problem;
            }
        }
        else if (node->ToText() != nullptr)
        {
            const std::string problem = XmlTextProblem(node->ValueStr());
            if (!problem.empty())
                return "text of " + std::string(node->Parent() != nullptr ? node->Parent()->Value() : "") +
                       ": " + problem;
        }
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.emplace_back(child, depth + (child->ToElement() != nullptr ? 1 : 0));
    }
    return {};
}

namespace
{
bool IsVersionNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

bool IsEncodingName(const std::string& text)
{
    static const char* const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return !text.empty() && std::strchr(letters, text[0]) != nullptr &&
           text.find_first_not_of(std::string(letters) + "0123456789._-") == std::string::npos;
}

void RepairDeclaration(TiXmlNode& node)
{
    TiXmlDeclaration* declaration = node.ToDeclaration();
    if (declaration == nullptr)
        return;
    const std::string version = declaration->Version();
    const std::string encoding = declaration->Encoding();
    const std::string standalone = declaration->Standalone();
    const bool versionSound = version.empty() || IsVersionNumber(version);
    const bool encodingSound = encoding.empty() || IsEncodingName(encoding);
    const bool standaloneSound = standalone.empty() || standalone == "yes" || standalone == "no";
    if (!versionSound || !encodingSound || !standaloneSound)
    {
        *declaration = TiXmlDeclaration(versionSound ? version : "1.0", encodingSound ? encoding : "",
                                        standaloneSound ? standalone : "");
    }
}
} // namespace

void KXXMLUtils::ForEachNode(TiXmlNode& root, const std::function<void(TiXmlNode&)>& visit)
{
    for (TiXmlNode* node = &root; node != nullptr;)
    {
        visit(*node);
        if (node->FirstChild() != nullptr)
        {
            node = node->FirstChild();
            continue;
        }
        while (node != &root && node->NextSibling() == nullptr)
            node = node->Parent();
        node = node == &root ? nullptr : node->NextSibling();
    }
}

bool KXXMLUtils::StandsInText(const TiXmlNode& node)
{
    if (node.ToComment() != nullptr)
        return true;
    return node.ToUnknown() != nullptr && node.ValueStr().compare(0, 1, "?") == 0;
}

// The user data holds the place plus one, so that none (null) is no place. A host's own
// pointer there reads as a place past any text's end, which changes nothing.
size_t KXXMLUtils::TextPlace(const TiXmlNode& node)
{
    const auto held = reinterpret_cast<uintptr_t>(node.GetUserData());
    return held == 0 ? std::string::npos : static_cast<size_t>(held - 1);
}

void KXXMLUtils::SetTextPlace(TiXmlNode& node, size_t place)
{
    node.SetUserData(place == std::string::npos ? nullptr
                                                : reinterpret_cast<void*>(static_cast<uintptr_t>(place) + 1));
}

void KXXMLUtils::ForgetTextPlaces(TiXmlNode& text)
{
    for (TiXmlNode* node = text.NextSibling();
         node != nullptr && StandsInText(*node) && TextPlace(*node) != std::string::npos;
         node = node->NextSibling())
        SetTextPlace(*node, std::string::npos);
}

void KXXMLUtils::RepairDeclarations(TiXmlNode& root)
{
    ForEachNode(root, RepairDeclaration);
}

void KXXMLUtils::RepairUtf8(TiXmlNode& root)
{
    ForEachNode(root,
                [](TiXmlNode& node)
                {
                    // A declaration keeps its values apart from the node's value.
                    RepairDeclaration(node);
                    if (!XmlTextProblem(node.ValueStr()).empty())
                    {
                        // The places after a text move with the repaired characters before them.
                        for (TiXmlNode* next = node.ToText() != nullptr ? node.NextSibling() : nullptr;
                             next != nullptr && StandsInText(*next); next = next->NextSibling())
                        {
                            const std::string_view value = node.ValueStr();
                            const size_t place = TextPlace(*next);
                            if (place < value.size())
                                SetTextPlace(*next, RepairXmlChars(value.substr(0, place)).size());
                        }
                        node.SetValue(RepairXmlChars(node.ValueStr()));
                    }
                    TiXmlElement* element = node.ToElement();
                    if (element == nullptr)
                        return;
                    RepairAttributeNames(*element);
                    for (TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
                    {
                        if (!XmlTextProblem(a->ValueStr()).empty())
                            a->SetValue(RepairXmlChars(a->ValueStr()));
                    }
                });
}

namespace
{
// The first error libxml2 reported that makes a document not well-formed.
struct FirstError
{
    std::string text;
    int line = 0;
    bool fatal = false;
    // Why the text was refused before libxml2 read all of it, and where; the namespace
    // declarations of the open elements.
    std::string refusal;
    int refusalLine = 0;
    std::vector<int> openDeclarations;
    int declarationsInScope = 0;
    // The most attributes of one element.
    size_t maxAttributes = KXXMLUtils::MaxAttributesPerElement;
    // The text references to entities have added, and how much they may (libxml2 reads an
    // entity's text again at every reference when it builds no tree); the entities looked up
    // so far (libxml2 looks each up once more when it first checks its text).
    size_t expanded = 0;
    size_t expansionBound = 0;
    std::unordered_set<const void*> lookedUp;
};

void Refuse(xmlParserCtxtPtr parser, FirstError& first, std::string refusal)
{
    first.refusal = std::move(refusal);
    first.refusalLine = parser->input != nullptr ? parser->input->line : 0;
    xmlStopParser(parser);
}

void KeepFirstError(void* context, xmlErrorPtr error)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    auto* first = static_cast<FirstError*>(parser->_private);
    if (error == nullptr || error->level < XML_ERR_ERROR || (first->fatal && !first->text.empty()))
        return;
    const bool fatal = error->level == XML_ERR_FATAL;
    if (!first->text.empty() && !fatal)
        return;
    first->text = error->message != nullptr ? error->message : "";
    while (!first->text.empty() && (first->text.back() == '\n' || first->text.back() == ' '))
        first->text.pop_back();
    first->line = error->line;
    first->fatal = fatal;
}

// Each attribute of an element has its "=" inside the element's tag, outside the quoted
// values: so many unquoted "=" in one tag (of the text, or of one entity's text) are the
// most attributes one element there can have. Text, comments, CDATA sections and
// processing instructions hold no attributes, whatever "=" they carry.
size_t MostEqualsInOneTag(std::string_view text, int* line)
{
    size_t most = 0;
    int current = 1;
    const auto skipTo = [&](size_t from, std::string_view end)
    {
        const size_t found = text.find(end, from);
        const size_t stop = found == std::string_view::npos ? text.size() : found + end.size();
        current += static_cast<int>(std::count(text.begin() + from, text.begin() + stop, '\n'));
        return stop;
    };
    for (size_t at = 0; at < text.size();)
    {
        const char c = text[at];
        if (c != '<')
        {
            current += c == '\n';
            ++at;
            continue;
        }
        const std::string_view rest = text.substr(at);
        if (rest.rfind("<!--", 0) == 0)
            at = skipTo(at + 4, "-->");
        else if (rest.rfind("<![CDATA[", 0) == 0)
            at = skipTo(at + 9, "]]>");
        else if (rest.rfind("<?", 0) == 0)
            at = skipTo(at + 2, "?>");
        else
        {
            size_t count = 0;
            char quote = 0;
            for (++at; at < text.size() && text[at] != '<' && (quote != 0 || text[at] != '>'); ++at)
            {
                const char d = text[at];
                current += d == '\n';
                if (quote != 0)
                    quote = d == quote ? 0 : quote;
                else if (d == '"' || d == '\'')
                    quote = d;
                else if (d == '=' && ++count > most)
                {
                    most = count;
                    if (line != nullptr)
                        *line = current;
                }
            }
        }
    }
    return most;
}

std::string TooManyAttributesText(size_t bound)
{
    return "more than " + std::to_string(bound) + " attributes in one element";
}

// An entity whose text could give an element more attributes than allowed ends the parse
// before libxml2 reads its markup; the others are declared as libxml2 declares them.
void DeclareEntity(void* context, const xmlChar* name, int type, const xmlChar* publicId, const xmlChar* systemId,
                   xmlChar* content)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    auto& first = *static_cast<FirstError*>(parser->_private);
    if (content != nullptr &&
        MostEqualsInOneTag(reinterpret_cast<const char*>(content), nullptr) > first.maxAttributes)
    {
        Refuse(parser, first, TooManyAttributesText(first.maxAttributes));
        return;
    }
    xmlSAX2EntityDecl(context, name, type, publicId, systemId, content);
}

// Each reference to an entity of the document type: its text counts against the bound the
// readers apply (KXXMLUtils::MaxEntityExpansion), which ends the parse before libxml2 reads
// more than that.
xmlEntityPtr GetEntity(void* context, const xmlChar* name)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    auto& first = *static_cast<FirstError*>(parser->_private);
    xmlEntityPtr entity = xmlSAX2GetEntity(context, name);
    if (entity == nullptr || entity->etype != XML_INTERNAL_GENERAL_ENTITY || entity->content == nullptr ||
        first.lookedUp.insert(entity).second)
        return entity;
    const size_t length = static_cast<size_t>(entity->length);
    if (length > first.expansionBound - first.expanded)
    {
        Refuse(parser, first,
               "XML document type not read: its entities expand to more than " +
                   std::to_string(first.expansionBound) + " bytes");
        return nullptr;
    }
    first.expanded += length;
    return entity;
}

// Every prefixed name is looked up among the namespace declarations in scope, one by one:
// more of them than this end the parse.
constexpr int MaxNamespacesInScope = 256;

void StartElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*, int declarations, const xmlChar**,
                  int, int, const xmlChar**)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    auto& first = *static_cast<FirstError*>(parser->_private);
    first.openDeclarations.push_back(declarations);
    first.declarationsInScope += declarations;
    if (first.declarationsInScope > MaxNamespacesInScope)
        Refuse(parser, first,
               "more than " + std::to_string(MaxNamespacesInScope) + " namespace declarations in scope");
}

void EndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto& first = *static_cast<FirstError*>(static_cast<xmlParserCtxtPtr>(context)->_private);
    if (first.openDeclarations.empty())
        return;
    first.declarationsInScope -= first.openDeclarations.back();
    first.openDeclarations.pop_back();
}

// The text handed to the parser piece by piece.
struct TextReader
{
    std::string_view text;
    size_t at = 0;
};

int ReadText(void* context, char* buffer, int length)
{
    auto& reader = *static_cast<TextReader*>(context);
    const size_t count = std::min(reader.text.size() - reader.at, static_cast<size_t>(std::max(length, 0)));
    std::memcpy(buffer, reader.text.data() + reader.at, count);
    reader.at += count;
    return static_cast<int>(count);
}

// Attribute defaults of the document type are no part of well-formedness, and each would
// be checked against every attribute of every element it belongs to: they are dropped once
// the document type is read (where the external subset would be read, which never is).
void DropAttributeDefaults(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    if (parser->attsDefault != nullptr)
        xmlHashFree(parser->attsDefault, xmlHashDefaultDeallocator);
    parser->attsDefault = nullptr;
}
} // namespace

namespace
{
// Why libxml2, with these options besides its defaults, finds the text no well-formed XML
// document; empty when it is one.
std::string LibXmlProblem(std::string_view text, int options, int maxAttributes)
{
    static std::once_flag initialised;
    std::call_once(initialised, xmlInitParser);
    // libxml2's words for the two texts its memory reader does not take.
    if (text.empty())
        return "line 1: Document is empty";
    if (text.size() > static_cast<size_t>(INT_MAX))
        return "line 0: larger than a parser takes";
    const size_t bound = static_cast<size_t>(std::max(maxAttributes, 0));
    int line = 0;
    if (MostEqualsInOneTag(text, &line) > bound)
        return "line " + std::to_string(line) + ": " + TooManyAttributesText(bound);
    // SAX2 as xmllint parses, but without the tree: the document type is still taken in, so
    // that references to the entities it declares are checked as xmllint checks them.
    xmlSAXHandler sax;
    xmlSAXVersion(&sax, 2);
    sax.startElementNs = StartElement;
    sax.endElementNs = EndElement;
    sax.startElement = nullptr;
    sax.endElement = nullptr;
    sax.characters = nullptr;
    sax.ignorableWhitespace = nullptr;
    sax.cdataBlock = nullptr;
    sax.comment = nullptr;
    sax.processingInstruction = nullptr;
    sax.reference = nullptr;
    // Nothing from outside: no external entity, no external subset.
    sax.resolveEntity = nullptr;
    sax.externalSubset = DropAttributeDefaults;
    sax.entityDecl = DeclareEntity;
    sax.getEntity = GetEntity;
    sax.warning = nullptr;
    sax.error = nullptr;
    sax.fatalError = nullptr;
    sax.serror = KeepFirstError;
    // The parser pulls the text in pieces, as it reads a file (its pull form, which also
    // keeps its limit on nesting): what it has read it lets go, so that its limit on how far
    // it looks back holds for a text of any length. Its own handler comes back before it is
    // freed.
    TextReader reader{text};
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> parser(
        xmlCreateIOParserCtxt(nullptr, nullptr, ReadText, nullptr, &reader, XML_CHAR_ENCODING_NONE),
        xmlFreeParserCtxt);
    if (!parser)
        throw std::bad_alloc();
    FirstError first;
    first.maxAttributes = bound;
    first.expansionBound = KXXMLUtils::MaxEntityExpansion(text.size());
    xmlSAXHandlerPtr own = parser->sax;
    parser->sax = &sax;
    parser->_private = &first;
    xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOWARNING | options);
    xmlParseDocument(parser.get());
    parser->sax = own;
    if (parser->myDoc != nullptr)
        xmlFreeDoc(parser->myDoc);
    parser->myDoc = nullptr;
    if (!first.refusal.empty())
        return "line " + std::to_string(first.refusalLine) + ": " + first.refusal;
    if (parser->wellFormed)
        return {};
    if (first.text.empty())
        return "line 0: not well-formed";
    return "line " + std::to_string(first.line) + ": " + first.text;
}
} // namespace

std::string KXXMLUtils::WellFormednessProblem(std::string_view text, const ReadRules& rules)
{
    // Without an entity declared, nothing is expanded and the parser's bounds on expansion
    // have nothing to guard.
    const bool huge = rules.anyValueSize && text.find("<!ENTITY") == std::string_view::npos;
    return LibXmlProblem(text, huge ? XML_PARSE_HUGE : 0, rules.maxAttributes);
}

std::string KXXMLUtils::WrittenXmlProblem(std::string_view text)
{
    XMLNameMasker masker;
    const std::string masked = masker.Mask(text);
    const auto lineAt = [&](size_t offset)
    { return "line " + std::to_string(1 + std::count(text.begin(), text.begin() + offset, '\n')) + ": "; };
    for (const XMLNameMasker::Name& name : masker.Names())
    {
        if (IsValidXmlName(name.text.c_str()))
            continue;
        if (name.text.size() > MaxXmlNameLength)
            return lineAt(name.offset) + "name longer than " + std::to_string(MaxXmlNameLength) + " bytes";
        return lineAt(name.offset) + "invalid name " + RepairXmlChars(name.text);
    }
    // The parser's own bound on nesting is lifted with the one on values.
    const size_t tooDeep = masker.DeeperThan(MaxNestingDepth);
    if (tooDeep != std::string_view::npos)
        return lineAt(tooDeep) + "elements nested deeper than " + std::to_string(MaxNestingDepth) + " levels";
    // Without a document type nothing is expanded: values may be as large as they were
    // written. With one, the parser's bounds on expansion stay.
    const std::string problem =
        LibXmlProblem(masked, masker.SawDeclaration() ? 0 : XML_PARSE_HUGE, MaxAttributesPerElement);
    return problem.empty() ? problem : masker.Unmask(problem);
}
