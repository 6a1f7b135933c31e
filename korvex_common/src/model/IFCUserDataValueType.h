#pragma once
// The value type of IFC property values: a view over an "IFCValueType" (or
// "IFCDefiningValueType", "IFCDefinedValueType") element. A type names its primitive
// type, or another type's name, which makes it derived from the "IFCValueType" element it
// holds; limits, units and allowed texts that a derived type lacks come from its base.

#include "KXExport.h"

#include <json/value.h>
#include <tinyxml.h>

#include <string>
#include <vector>

enum IFCPrimitiveType
{
    IFCPrimitiveTypeInteger = 0,
    IFCPrimitiveTypeReal = 1,
    IFCPrimitiveTypeBoolean = 2,
    IFCPrimitiveTypeLogical = 3,
    IFCPrimitiveTypeString = 4,
    IFCPrimitiveTypeComplex = 5,
};

class KX_EXPORT IFCUserDataValueType
{
public:
    // The no-limit defaults of the limits.
    static constexpr long long NoIntMin = -9223372036854775807LL - 1;
    static constexpr long long NoIntMax = 9223372036854775807LL;
    static constexpr double NoRealMin = -1.7976931348623157e308;
    static constexpr double NoRealMax = 1.7976931348623157e308;
    static constexpr int NoMaxLength = 2147483647;

    explicit IFCUserDataValueType(TiXmlElement& element);

    std::wstring GetPrimitiveType() const;
    // Throws (a pointer) IFCUserDataException "Value primitive base type not found" when
    // a derived type's chain ends without a primitive type.
    IFCPrimitiveType GetPrimitiveTypeAsEnum() const;
    bool IsComplex() const;
    int GetComplexComponentsCount() const;

    bool IsDerived() const;
    bool HasBaseType() const;
    // The base type, or this type when it has none.
    IFCUserDataValueType GetBaseType() const;

    std::wstring GetIFCType() const;
    std::wstring GetDisplayName() const;
    std::wstring GetDefinition() const;
    std::wstring GetValueUnitName() const;
    std::wstring GetValueUnitUnit() const;

    long long GetIntMinValue() const;
    long long GetIntMaxValue() const;
    double GetRealMinValue() const;
    double GetRealMaxValue() const;
    int GetMaxLength() const;
    void GetPossibleStringValues(std::vector<std::wstring>& values) const;

    // Writes the primitive type text and the IFC type name; true when the name changed.
    // Throws IFCUserDataException, and writes nothing, for a primitive type text that names
    // no primitive type unless the type has a base that resolves to one (it is then
    // derived from it), and for a name that is neither empty nor an IFC type name.
    bool SetType(const std::wstring& ifcType, const std::wstring& primitiveType);

    // True for an IFC type name as a typed value in an IFC file carries it: ASCII letters,
    // digits and "_", beginning with a letter.
    static bool IsIfcTypeName(const std::wstring& name);

    void ToJSON(Json::Value& json) const;

    TiXmlElement* GetTypeElement() const { return typeElement; }

protected:
    TiXmlElement* typeElement;

private:
    // The base type element when this type inherits from it (derived, with a base).
    TiXmlElement* InheritedBase() const;
};
