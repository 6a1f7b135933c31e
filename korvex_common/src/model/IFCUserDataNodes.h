#pragma once
// Internal helpers of the IFC user-data views: texts of named child elements, read with
// or without appending the child, and the nearest enclosing element of a name.

#include "CUtils.h"
#include "IFCUserDataException.h"
#include "KXXMLUtils.h"

#include <string>

namespace IFCUserDataNodes
{
// The text of the first child element of that name; empty when there is none.
inline std::wstring ChildText(const TiXmlNode* node, const char* name)
{
    return KXXMLUtils::GetElementValue(KXXMLUtils::FirstChildElement(node, name), L"");
}

inline std::string ChildTextUtf8(const TiXmlNode* node, const char* name)
{
    return KXXMLUtils::GetElementTextValue(KXXMLUtils::FirstChildElement(node, name), "");
}

// The first child element of that name, appended empty when missing.
inline TiXmlElement* Child(TiXmlNode* node, const char* name)
{
    return KXXMLUtils::FindChildElementByName(node, name, 0, true);
}

inline std::wstring ChildTextAppending(TiXmlNode* node, const char* name)
{
    return KXXMLUtils::GetElementValue(Child(node, name), L"");
}

// The UTF-8 form of a name or text. One without (a lone surrogate) is refused: stored or
// looked up as nothing, it would name another set or lose the value. So is one holding a
// character that XML cannot carry (a control character): the document would not read
// again.
inline std::string Utf8Of(const std::wstring& text)
{
    std::string utf8;
    if (!CUtils::TryWstringToStringUTF8(text, utf8))
        throw IFCUserDataException(IFCUserDataException::InvalidText);
    if (!KXXMLUtils::IsXmlText(utf8))
        throw IFCUserDataException(IFCUserDataException::NotXmlText);
    return utf8;
}

// True when the text changed.
inline bool SetChildText(TiXmlNode* node, const char* name, const std::wstring& text)
{
    const std::string utf8 = Utf8Of(text);
    return KXXMLUtils::SetElementTextValue(Child(node, name), utf8, false);
}

inline std::wstring AttributeText(const TiXmlElement* element, const char* name)
{
    return KXXMLUtils::Utf8ToWchar(element != nullptr ? element->Attribute(name) : nullptr);
}

// The nearest element of that name above node (node itself excluded), or null.
inline TiXmlElement* Ancestor(TiXmlNode* node, const char* name)
{
    for (TiXmlNode* parent = node != nullptr ? node->Parent() : nullptr; parent != nullptr; parent = parent->Parent())
    {
        TiXmlElement* element = parent->ToElement();
        if (element != nullptr && element->ValueStr() == name)
            return element;
    }
    return nullptr;
}

// Kind, index and type errors travel as pointers to new exceptions.
[[noreturn]] inline void ThrowNew(const char* message)
{
    throw new IFCUserDataException(message);
}
} // namespace IFCUserDataNodes
