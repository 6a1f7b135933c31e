/*
 * Gives typed access to one IFC property value by converting the text of its XML element on each
 * call; only two element pointers are kept, and those elements must outlive the view. The type
 * comes from the enclosing property, so string and boolean reads, text writes and the JSON form
 * throw for a value outside one, while integer and real reads go by text alone. The text setters
 * all end in SetText. Display text and JSON pick their getter by primitive type.
 */
#include "IFCUserDataValue.h"

#include "CUtils.h"
#include "IFCUserDataNodes.h"
#include "UserDataXml.h"
#include "model/IFCUserDataProperty.h"
#include "text/LocalizationManager.h"

#include <climits>
#include <cmath>
#include <cstdio>

using namespace IFCUserDataNodes;

namespace
{
// The text of a value read as a logical when it is no number.
constexpr int NotALogicalNumber = INT_MIN;

// The text of a number, a boolean or a logical without the white space XML allows around
// it: a laid-out document holds "<NominalValue>\n  0.5\n</NominalValue>".
std::string ValueText(const TiXmlElement* element)
{
    const char* text = element->GetText();
    return std::string(KXXMLUtils::TrimXmlSpace(text != nullptr ? text : ""));
}

std::wstring ValueText(const std::wstring& text)
{
    const size_t first = text.find_first_not_of(L" \t\n\r");
    if (first == std::wstring::npos)
        return std::wstring();
    // For "\n 1 " the first and last kept indexes are both 2, so one character is copied. Blank
    // text has already returned, since substr throws when it starts at npos.
    return text.substr(first, text.find_last_not_of(L" \t\n\r") - first + 1);
}

} // namespace

// The numeric reads of an enumeration value take the text of its Name child where there is one;
// otherwise both pointers name the same element.
IFCUserDataValue::IFCUserDataValue(TiXmlElement& element) : valueElement(&element), textElement(&element)
{
    if (element.ValueStr() == UserDataXml::EnumerationValue)
    {
        if (TiXmlElement* name = KXXMLUtils::FirstChildElement(&element, UserDataXml::Name))
            textElement = name;
    }
}

IFCUserDataValueType IFCUserDataValue::GetDataType() const
{
    TiXmlElement* property = Ancestor(valueElement, UserDataXml::IFCProperty);
    if (property == nullptr)
        ThrowNew("Orphaned data value. (Not under IFCproperty element)");
    // A property can carry two value types: DefinedValue uses column 1, the other value elements
    // column 0. ThrowNew must not return, because property is dereferenced next.
    const int column = valueElement->ValueStr() == UserDataXml::DefinedValue ? 1 : 0;
    return IFCUserDataProperty(*property).GetValueType(column);
}

std::wstring IFCUserDataValue::OwnText() const
{
    return KXXMLUtils::GetElementValue(valueElement, L"");
}

std::wstring IFCUserDataValue::GetValueAsString() const
{
    // Asked first, so a value outside a property throws even when it has text.
    const IFCPrimitiveType type = GetDataType().GetPrimitiveTypeAsEnum();
    // A complex value has no components to read apart: its text is its own text.
    if (type == IFCPrimitiveTypeComplex)
        return OwnText();
    // A Name child wins over the element's own text here, whereas the integer and real reads look
    // only at textElement.
    std::wstring text = ChildText(valueElement, UserDataXml::Name);
    if (text.empty())
        text = KXXMLUtils::GetElementValue(textElement, L"");
    if (!text.empty())
        return text;
    switch (type)
    {
    case IFCPrimitiveTypeBoolean:
    case IFCPrimitiveTypeLogical:
        return L"FALSE";
    case IFCPrimitiveTypeInteger:
    case IFCPrimitiveTypeReal:
        return L"0";
    default:
        return std::wstring();
    }
}

bool IFCUserDataValue::GetValueAsBool() const
{
    // After trimming, only exactly "1" or "true" is true; "TRUE", "yes" and the "FALSE" supplied
    // for missing text are false.
    const std::wstring text = ValueText(GetValueAsString());
    return text == L"1" || text == L"true";
}

long long IFCUserDataValue::GetValueAsInt() const
{
    return CUtils::ToLongLong(ValueText(textElement).c_str(), 10, 0);
}

double IFCUserDataValue::GetValueAsReal() const
{
    return CUtils::ToDouble(ValueText(textElement).c_str(), true, 0.0);
}

std::wstring IFCUserDataValue::GetNumberText() const
{
    return KXXMLUtils::GetElementValue(textElement, L"");
}

int IFCUserDataValue::GetValueAsLogical() const
{
    // Numbers are clamped to 0..2, so -3 gives 0 and 7 gives 2. The sentinel marks text that is no
    // number, which is then compared, case and all, with the two words; anything else is 2.
    const int number = KXXMLUtils::GetElementIntValue(textElement, NotALogicalNumber);
    if (number != NotALogicalNumber)
        return number < 0 ? 0 : (number > 2 ? 2 : number);
    const std::wstring text = ValueText(GetValueAsString());
    if (text == L"true")
        return 1;
    if (text == L"false")
        return 0;
    return 2;
}

std::wstring IFCUserDataValue::GetValueDisplayString() const
{
    std::wstring display = ChildText(valueElement, UserDataXml::DisplayName);
    if (!display.empty())
        return display;
    switch (GetDataType().GetPrimitiveTypeAsEnum())
    {
    case IFCPrimitiveTypeBoolean:
        return LocalizationManager::GetW(GetValueAsBool() ? LocalizedStringCode::STR_YES : LocalizedStringCode::STR_NO);
    case IFCPrimitiveTypeLogical:
    {
        const int logical = GetValueAsLogical();
        return LocalizationManager::GetW(logical == 0   ? LocalizedStringCode::STR_NO
                                         : logical == 1 ? LocalizedStringCode::STR_YES
                                                        : LocalizedStringCode::STR_UNDEFINED);
    }
    default:
        return GetValueAsString();
    }
}

std::wstring IFCUserDataValue::GetValueDefinition() const
{
    return ChildText(valueElement, UserDataXml::Definition);
}

bool IFCUserDataValue::IsReferenced() const
{
    return KXXMLUtils::GetAttributeBoolValue(valueElement, UserDataXml::Referenced, false);
}

bool IFCUserDataValue::SetText(const std::string& text)
{
    // The type is resolved before the write, so an orphaned value throws with its text unchanged.
    if (GetDataType().IsComplex())
        return false;
    return KXXMLUtils::SetElementText(valueElement, text.c_str(), false);
}

bool IFCUserDataValue::SetValue(const std::wstring& text)
{
    // A text that the document cannot hold and read again is refused, not stored as
    // nothing or as something else.
    return SetText(Utf8Of(text));
}

bool IFCUserDataValue::SetValue(double value)
{
    // An infinity or NaN has no IFC or JSON form.
    if (!std::isfinite(value))
        throw IFCUserDataException(IFCUserDataException::NotFiniteNumber);
    return SetText(CUtils::FromDoubleFixed17Exact(value));
}

// An int argument is ambiguous between this overload and the double one, so callers must pass a
// long long.
bool IFCUserDataValue::SetValue(long long value)
{
    return SetText(std::to_string(value));
}

bool IFCUserDataValue::SetBoolValue(bool value)
{
    return SetText(value ? "true" : "false");
}

bool IFCUserDataValue::SetLogicalValue(int value)
{
    // Any value but 0 and 1 is stored as "unknown", which GetValueAsLogical reads back as 2.
    return SetText(value == 1 ? "true" : (value == 0 ? "false" : "unknown"));
}

bool IFCUserDataValue::SetReferenced(bool referenced)
{
    // A missing attribute reads as false, so setting false on it reports no change and adds no
    // attribute.
    if (IsReferenced() == referenced)
        return false;
    valueElement->SetAttribute(UserDataXml::Referenced, referenced ? 1 : 0);
    return true;
}

long long IFCUserDataValue::GetIntMinValue() const
{
    return GetDataType().GetIntMinValue();
}

long long IFCUserDataValue::GetIntMaxValue() const
{
    return GetDataType().GetIntMaxValue();
}

double IFCUserDataValue::GetRealMinValue() const
{
    return GetDataType().GetRealMinValue();
}

double IFCUserDataValue::GetRealMaxValue() const
{
    return GetDataType().GetRealMaxValue();
}

int IFCUserDataValue::GetMaxLength() const
{
    return GetDataType().GetMaxLength();
}

// The copy points at the same XML elements, so a write through it changes this value too.
IFCUserDataValue IFCUserDataValue::GetSubValue(int /*index*/) const
{
    return *this;
}

void IFCUserDataValue::ToJSON(Json::Value& json) const
{
    switch (GetDataType().GetPrimitiveTypeAsEnum())
    {
    case IFCPrimitiveTypeInteger:
        json = Json::Int64(GetValueAsInt());
        break;
    case IFCPrimitiveTypeReal:
    {
        // A stored text such as "inf" has no JSON number: the value is absent.
        const double real = GetValueAsReal();
        json = std::isfinite(real) ? Json::Value(real) : Json::Value();
        break;
    }
    case IFCPrimitiveTypeBoolean:
        json = GetValueAsBool();
        break;
    case IFCPrimitiveTypeLogical:
    {
        // The order of the words is the numbering of GetValueAsLogical, whose 0..2 range keeps the
        // index inside the array.
        static const char* const words[] = {"false", "true", "unknown"};
        json = words[GetValueAsLogical()];
        break;
    }
    case IFCPrimitiveTypeComplex:
        json = KXXMLUtils::WcharToUtf8(OwnText());
        break;
    default:
        json = KXXMLUtils::WcharToUtf8(GetValueAsString());
        break;
    }
}
