#pragma once
// One IFC property value: a view over a value element ("NominalValue", "ListValue",
// "LowerBoundValue", "UpperBoundValue", "EnumerationValue", "DefiningValue",
// "DefinedValue" or "ReferenceValue"). The value's type is that of the property it
// belongs to; reads and writes go straight to the XML and follow that type.

#include "KXExport.h"
#include "model/IFCUserDataValueType.h"

#include <json/value.h>
#include <tinyxml.h>

#include <string>

class KX_EXPORT IFCUserDataValue
{
public:
    explicit IFCUserDataValue(TiXmlElement& element);

    // Throws (a pointer) IFCUserDataException "Orphaned data value. (Not under
    // IFCproperty element)" when the value belongs to no property.
    IFCUserDataValueType GetDataType() const;

    std::wstring GetValueAsString() const;
    bool GetValueAsBool() const;
    long long GetValueAsInt() const;
    double GetValueAsReal() const;
    // 0 false, 1 true, 2 unknown.
    int GetValueAsLogical() const;
    // The text the integer, real and logical reads take, as it stands (empty when none).
    std::wstring GetNumberText() const;
    std::wstring GetValueDisplayString() const;
    std::wstring GetValueDefinition() const;
    bool IsReferenced() const;

    // Each setter writes the value's own text and returns true when it changed; values
    // of a complex type are left alone (false). A text the document cannot hold (a lone
    // surrogate, a control character) and a real that is not finite are refused with
    // IFCUserDataException, nothing written. Reals are written in fixed notation with 17
    // decimals where that holds them exactly, else in the shortest form that does.
    bool SetValue(const std::wstring& text);
    bool SetValue(double value);
    bool SetValue(long long value);
    bool SetBoolValue(bool value);
    bool SetLogicalValue(int value);
    bool SetReferenced(bool referenced);

    long long GetIntMinValue() const;
    long long GetIntMaxValue() const;
    double GetRealMinValue() const;
    double GetRealMaxValue() const;
    int GetMaxLength() const;

    // Complex values have one component: the value itself.
    IFCUserDataValue GetSubValue(int index) const;

    void ToJSON(Json::Value& json) const;

    TiXmlElement* GetValueElement() const { return valueElement; }
    TiXmlElement* GetTextElement() const { return textElement; }

protected:
    TiXmlElement* valueElement; // attributes, "Name", "DisplayName", "Definition"; the setters' text
    TiXmlElement* textElement;  // the text the numeric reads use

private:
    // The value element's own text, read for complex values.
    std::wstring OwnText() const;
    bool SetText(const std::string& text);
};
