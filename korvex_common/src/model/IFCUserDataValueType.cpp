/*
 * Works out what an IFC value type means from its XML element and the chain of IFCValueType
 * elements nested in it. The PrimitiveType attribute steers everything: a name from the table, or
 * a blank one, ends the chain, while another name makes the type derived and sends the search on
 * to the nested element. Primitive type, limits, unit and allowed texts are each looked up along
 * that chain separately, so they may come from different levels. Nothing is cached, so edits to
 * the XML show at the next call. SetType checks both its texts before it writes, and ToJSON
 * gathers the results for each level.
 */
#include "IFCUserDataValueType.h"

#include "IFCUserDataNodes.h"
#include "UserDataXml.h"
#include "xml/KXXMLUtils.h"

#include <algorithm>
#include <cstring>

using namespace IFCUserDataNodes;

namespace
{
struct PrimitiveText
{
    const char* text;
    IFCPrimitiveType type;
};

// The "PrimitiveType" texts of the primitive types, compared exactly.
constexpr PrimitiveText PrimitiveTexts[] = {
    {"int", IFCPrimitiveTypeInteger},  {"integer", IFCPrimitiveTypeInteger}, {"real", IFCPrimitiveTypeReal},
    {"double", IFCPrimitiveTypeReal},  {"bool", IFCPrimitiveTypeBoolean},    {"boolean", IFCPrimitiveTypeBoolean},
    {"logical", IFCPrimitiveTypeLogical}, {"string", IFCPrimitiveTypeString}, {"complex", IFCPrimitiveTypeComplex},
};

const char* PrimitiveTypeText(const TiXmlElement* element)
{
    const char* text = element->Attribute(UserDataXml::PrimitiveType);
    return text != nullptr ? text : "";
}

// The name an element's "PrimitiveType" stores, without the blanks XML allows around it.
std::string_view PrimitiveTypeName(const TiXmlElement* element)
{
    // The view points into the attribute's own text, so it must be used before that attribute is
    // changed.
    return KXXMLUtils::TrimXmlSpace(PrimitiveTypeText(element));
}

// The primitive type a "PrimitiveType" name names; false for the name of another type.
bool FindPrimitive(std::string_view name, IFCPrimitiveType& type)
{
    // A missing or blank name counts as string, so such an element is never derived and a walk
    // along the chain ends at it.
    if (name.empty())
    {
        type = IFCPrimitiveTypeString;
        return true;
    }
    for (const PrimitiveText& entry : PrimitiveTexts)
    {
        if (name == entry.text)
        {
            type = entry.type;
            return true;
        }
    }
    return false;
}

// The primitive type that the chain from element down its "IFCValueType" children
// names first; false when the chain ends without one.
bool ResolvePrimitive(const TiXmlElement* element, IFCPrimitiveType& type)
{
    // Walked in a loop: a chain of derived types is as long as the XML is deep.
    for (; element != nullptr; element = KXXMLUtils::FirstChildElement(element, UserDataXml::IFCValueType))
    {
        // With "IfcLengthMeasure" outside and "real" in the nested element, the first pass finds
        // nothing and the second gives real. With "int" outside, the nested element is never
        // looked at.
        if (FindPrimitive(PrimitiveTypeName(element), type))
            return true;
    }
    return false;
}

bool IsAsciiLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool IsDerivedType(const TiXmlElement* element)
{
    const std::string_view name = PrimitiveTypeName(element);
    IFCPrimitiveType ignored;
    return !name.empty() && !FindPrimitive(name, ignored);
}

// The base a derived type inherits limits, units and allowed texts from, or null.
const TiXmlElement* InheritedBaseOf(const TiXmlElement* element)
{
    // A primitive type inherits nothing, even when it does hold a nested IFCValueType.
    if (!IsDerivedType(element))
        return nullptr;
    return KXXMLUtils::FirstChildElement(element, UserDataXml::IFCValueType);
}

// The first of element and its inherited bases for which read gives something other
// than the no-limit default; the default when none does.
template <typename T, typename Read>
T Inherited(const TiXmlElement* element, T noLimit, Read read)
{
    for (; element != nullptr; element = InheritedBaseOf(element))
    {
        // A limit stored with the no-limit value itself counts as missing. If a derived type has
        // no Max and its base has 100, the first pass yields the default and the second returns
        // 100; a Max of 50 on the derived type returns at once.
        const T value = read(element, noLimit);
        if (value != noLimit)
            return value;
    }
    return noLimit;
}

// The "ValueUnit" child of the first of element and its inherited bases that has one.
const TiXmlElement* InheritedValueUnit(const TiXmlElement* element)
{
    for (; element != nullptr; element = InheritedBaseOf(element))
    {
        // The nearest unit element wins even if it is empty, and the name and unit getters share
        // this lookup, so both describe the same element.
        if (const TiXmlElement* unit = KXXMLUtils::FirstChildElement(element, UserDataXml::ValueUnit))
            return unit;
    }
    return nullptr;
}

std::string ToUtf8(const std::wstring& text)
{
    return IFCUserDataNodes::Utf8Of(text);
}
} // namespace

IFCUserDataValueType::IFCUserDataValueType(TiXmlElement& element) : typeElement(&element)
{
}

std::wstring IFCUserDataValueType::GetPrimitiveType() const
{
    return AttributeText(typeElement, UserDataXml::PrimitiveType);
}

IFCPrimitiveType IFCUserDataValueType::GetPrimitiveTypeAsEnum() const
{
    IFCPrimitiveType type = IFCPrimitiveTypeString;
    if (!ResolvePrimitive(typeElement, type))
        ThrowNew("Value primitive base type not found");
    return type;
}

bool IFCUserDataValueType::IsComplex() const
{
    return GetPrimitiveTypeAsEnum() == IFCPrimitiveTypeComplex;
}

int IFCUserDataValueType::GetComplexComponentsCount() const
{
    return 1;
}

bool IFCUserDataValueType::IsDerived() const
{
    // This goes by the PrimitiveType name alone: a derived type may lack a nested base, and a
    // primitive one may hold one, so HasBaseType can answer differently.
    return IsDerivedType(typeElement);
}

bool IFCUserDataValueType::HasBaseType() const
{
    return KXXMLUtils::FirstChildElement(typeElement, UserDataXml::IFCValueType) != nullptr;
}

IFCUserDataValueType IFCUserDataValueType::GetBaseType() const
{
    TiXmlElement* base = KXXMLUtils::FirstChildElement(typeElement, UserDataXml::IFCValueType);
    // Without a base this returns a view of the same element, so a loop that climbs the chain must
    // stop on HasBaseType.
    return IFCUserDataValueType(base != nullptr ? *base : *typeElement);
}

// An element with child elements keeps its type name in a Name child; one without them is the name
// itself. For "\n IfcLabel " the kept indexes are 2 to 9, which gives 8 characters.
std::wstring IFCUserDataValueType::GetIFCType() const
{
    // A type's name holds no blanks: those around it are the document's layout.
    const std::wstring name = typeElement->FirstChildElement() != nullptr ? ChildText(typeElement, UserDataXml::Name)
                                                                           : KXXMLUtils::GetElementValue(typeElement, L"");
    const size_t first = name.find_first_not_of(L" \t\n\r");
    if (first == std::wstring::npos)
        return std::wstring();
    return name.substr(first, name.find_last_not_of(L" \t\n\r") - first + 1);
}

std::wstring IFCUserDataValueType::GetDisplayName() const
{
    std::wstring name = ChildText(typeElement, UserDataXml::DisplayName);
    return name.empty() ? GetIFCType() : name;
}

std::wstring IFCUserDataValueType::GetDefinition() const
{
    return ChildText(typeElement, UserDataXml::Definition);
}

std::wstring IFCUserDataValueType::GetValueUnitName() const
{
    return KXXMLUtils::GetElementValue(InheritedValueUnit(typeElement), L"");
}

std::wstring IFCUserDataValueType::GetValueUnitUnit() const
{
    return AttributeText(InheritedValueUnit(typeElement), UserDataXml::Unit);
}

long long IFCUserDataValueType::GetIntMinValue() const
{
    return Inherited(typeElement, NoIntMin, [](const TiXmlElement* e, long long d) {
        return KXXMLUtils::GetAttributeLongValue(e, UserDataXml::Min, d);
    });
}

long long IFCUserDataValueType::GetIntMaxValue() const
{
    return Inherited(typeElement, NoIntMax, [](const TiXmlElement* e, long long d) {
        return KXXMLUtils::GetAttributeLongValue(e, UserDataXml::Max, d);
    });
}

double IFCUserDataValueType::GetRealMinValue() const
{
    // Inherited compares doubles exactly, so the reader has to hand back the default it was given
    // unchanged when there is no limit.
    return Inherited(typeElement, NoRealMin, [](const TiXmlElement* e, double d) {
        return KXXMLUtils::GetAttributeDoubleValue(e, UserDataXml::Min, d);
    });
}

double IFCUserDataValueType::GetRealMaxValue() const
{
    return Inherited(typeElement, NoRealMax, [](const TiXmlElement* e, double d) {
        return KXXMLUtils::GetAttributeDoubleValue(e, UserDataXml::Max, d);
    });
}

int IFCUserDataValueType::GetMaxLength() const
{
    return Inherited(typeElement, NoMaxLength, [](const TiXmlElement* e, int d) {
        return KXXMLUtils::GetAttributeIntValue(e, UserDataXml::MaxLength, d);
    });
}

void IFCUserDataValueType::GetPossibleStringValues(std::vector<std::wstring>& values) const
{
    values.clear();
    // Lists are not merged: the walk stops after the first level that yields a text. A derived
    // type listing C hides a base listing A and B, while an empty list lets the base's through.
    for (const TiXmlElement* element = typeElement; element != nullptr && values.empty();
         element = InheritedBaseOf(element))
    {
        const TiXmlElement* allowed = KXXMLUtils::FirstChildElement(element, UserDataXml::AllowedValues);
        for (const TiXmlElement* value = KXXMLUtils::FirstChildElement(allowed, UserDataXml::Value); value != nullptr;
             value = KXXMLUtils::NextSiblingElement(value, UserDataXml::Value))
            values.push_back(KXXMLUtils::GetElementValue(value, L""));
    }
}

bool IFCUserDataValueType::SetType(const std::wstring& ifcType, const std::wstring& primitiveType)
{
    // A type whose primitive type cannot be resolved has no value that can be set or read,
    // and no JSON: refused before anything is written.
    const std::string primitive = ToUtf8(primitiveType);
    IFCPrimitiveType resolved = IFCPrimitiveTypeString;
    // The search starts at the nested element because typeElement still carries the old attribute,
    // which could resolve and let a bad name pass. "IfcLabel" is thus accepted only above a base
    // that resolves; an empty text is accepted as string.
    if (!FindPrimitive(primitive, resolved) &&
        !ResolvePrimitive(KXXMLUtils::FirstChildElement(typeElement, UserDataXml::IFCValueType), resolved))
        throw IFCUserDataException(std::string(IFCUserDataException::UnknownPrimitiveType) + ": " +
                                   primitive);
    if (!ifcType.empty() && !IsIfcTypeName(ifcType))
        throw IFCUserDataException(std::string(IFCUserDataException::NotIfcTypeName) + ": " +
                                   ToUtf8(ifcType));
    typeElement->SetAttribute(UserDataXml::PrimitiveType, primitive.c_str());
    // The name goes where GetIFCType will look for it. The result covers the name only, so a
    // change of primitive type alone can return false.
    if (typeElement->FirstChildElement() != nullptr)
        return SetChildText(typeElement, UserDataXml::Name, ifcType);
    return KXXMLUtils::SetElementTextValue(typeElement, ifcType);
}

bool IFCUserDataValueType::IsIfcTypeName(const std::wstring& name)
{
    // The empty test must come first, as front() is undefined on an empty string. "Ifc_Label2"
    // passes; "2Label", "_Label" and "Ifc Label" do not.
    return !name.empty() && IsAsciiLetter(name.front()) &&
           std::all_of(name.begin(), name.end(),
                       [](wchar_t c) { return IsAsciiLetter(c) || (c >= L'0' && c <= L'9') || c == L'_'; });
}

void IFCUserDataValueType::ToJSON(Json::Value& json) const
{
    json["primitive_type"] = PrimitiveTypeText(typeElement);
    json["type"] = ToUtf8(GetIFCType());
    json["display_name"] = ToUtf8(GetDisplayName());
    // Each nested level writes its own full object, so a limit inherited from the base appears
    // both here and under "base".
    if (TiXmlElement* base = KXXMLUtils::FirstChildElement(typeElement, UserDataXml::IFCValueType))
        IFCUserDataValueType(*base).ToJSON(json["base"]);

    const std::pair<const char*, std::wstring> texts[] = {
        {"definition", GetDefinition()}, {"unit_name", GetValueUnitName()}, {"unit", GetValueUnitUnit()}};
    for (const auto& [key, text] : texts)
    {
        if (!text.empty())
            json[key] = ToUtf8(text);
    }

    std::vector<std::wstring> possible;
    GetPossibleStringValues(possible);
    if (!possible.empty())
    {
        Json::Value& array = json["possible_values"] = Json::Value(Json::arrayValue);
        for (const std::wstring& text : possible)
            array.append(ToUtf8(text));
    }

    // A type that resolves to no primitive throws here, when json already holds the keys above.
    // Limits equal to their no-limit value are left out, so a missing key means unlimited.
    switch (GetPrimitiveTypeAsEnum())
    {
    case IFCPrimitiveTypeInteger:
        if (GetIntMinValue() != NoIntMin)
            json["min_value"] = Json::Int64(GetIntMinValue());
        if (GetIntMaxValue() != NoIntMax)
            json["max_value"] = Json::Int64(GetIntMaxValue());
        break;
    case IFCPrimitiveTypeReal:
        if (GetRealMinValue() != NoRealMin)
            json["min_value"] = GetRealMinValue();
        if (GetRealMaxValue() != NoRealMax)
            json["max_value"] = GetRealMaxValue();
        break;
    case IFCPrimitiveTypeString:
        if (GetMaxLength() != NoMaxLength)
            json["max_length"] = GetMaxLength();
        break;
    default:
        break;
    }
}
