#pragma once
// Internal helpers of the IFC user-data views: texts of named child elements, read with
// or without appending the child, and the nearest enclosing element of a name.

#include "CUtils.h"
#include "IFCUserDataException.h"
#include "xml/KXXMLUtils.h"

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace IFCUserDataNodes
{
// Sets and properties are written as JSON objects keyed by name, which keep neither the
// document's order nor a second member of one name. Where the document's order differs from
// the keys' or a name repeats, an added array (MEMBER_in_order) gives each one in document
// order: its name where the object's member of that name is it, the whole JSON of each one
// whose name repeats. Readers that know only the object read it as before.
class JsonOrder
{
public:
    void Add(const std::string& name)
    {
        m_names.push_back(name);
        ++m_counts[name];
    }

    bool Repeats(const std::string& name) const { return m_counts.at(name) > 1; }

    // Whether the object written (keyed by the names added) shows less than the order.
    bool Needed(const Json::Value& object) const
    {
        return m_names.size() != m_counts.size() || object.getMemberNames() != m_names;
    }

private:
    std::vector<std::string> m_names;
    std::map<std::string, int> m_counts;
};

// Each whole of a repeated name in the order array carries, under "repeated", where it
// stood among the wholes of its name and what the object's member of that name (merged from
// them all) was when written: its "index", the "count" of them and the member's
// "member_digest". A reader then tells what a page changed: the wholes or their order (the
// member as written: the wholes stand as listed), or the member (the wholes as written: its
// change goes to those holding what changed).
constexpr const char* RepeatedKey = "repeated";

struct RepeatMark
{
    int index = 0;
    int count = 0;
    std::string memberDigest;
};

// A digest of the JSON as two values alike are alike to a reader: numbers by their value (a
// script writes 3.0 as 3), members whatever their order.
std::string MemberDigest(const Json::Value& member);
// Marks the wholes of one name (at those places of the order array) as the wholes of the
// member written from them.
void MarkWholes(Json::Value& inOrder, const std::vector<Json::ArrayIndex>& places, const Json::Value& member);
// The mark a whole carries; false when it carries none of that form.
bool ReadMark(const Json::Value& whole, RepeatMark& mark);
// Whether posted shows the IFC data written shows: numbers alike by their value (a script
// writes 3.0 as 3), the marks of the whole ones left out (they only tell a reader what a
// page changed; pages written before them, and typed clients, post the wholes without).
bool SameForm(const Json::Value& posted, const Json::Value& written);
// Whether two JSON trees hold the same members and items, their scalars alike by sameScalar.
bool SameTree(const Json::Value& a, const Json::Value& b,
              bool (*sameScalar)(const Json::Value& a, const Json::Value& b));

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
