#pragma once
// One IFC property: a view over an "IFCProperty" element. Its kind ("Type" attribute)
// decides which value elements it holds; the kind is read from the XML on every call, so
// a property with an unknown kind makes every kind-dependent call throw.

#include "KXExport.h"
#include "model/IFCUserDataValue.h"
#include "model/IFCUserDataValueType.h"

#include <json/value.h>
#include <tinyxml.h>

#include <string>
#include <utility>
#include <vector>

enum IFCPropertyType
{
    IFCPropertyTypeSingle = 0,
    IFCPropertyTypeList = 1,
    IFCPropertyTypeBounded = 2,
    IFCPropertyTypeEnumerated = 3,
    IFCPropertyTypeTable = 4,
    IFCPropertyTypeReference = 5,
};

class IFCUserDataPropertySet;

class KX_EXPORT IFCUserDataProperty
{
public:
    explicit IFCUserDataProperty(TiXmlElement& element);

    // Names and texts; the getters of "Name" and "Description" append the child when
    // missing.
    std::wstring GetPropertyName() const;
    std::wstring GetPropertyDisplayName() const;
    std::wstring GetPropertyDescription() const;
    bool SetPropertyDefinition(const std::wstring& definition);
    bool HasDefinition() const;

    // Kind. GetPropertyTypeEnum and everything that depends on the kind throw (a
    // pointer) IFCUserDataException "Property has invalid type" for an unknown "Type".
    std::wstring GetPropertyType() const;
    IFCPropertyType GetPropertyTypeEnum() const;
    bool SetPropertyType(IFCPropertyType type);
    bool IsSingleValue() const;
    bool IsListValue() const;
    bool IsBoundedValue() const;
    bool IsEnumeratedValue() const;
    bool IsTableValue() const;
    bool IsCustom() const;
    bool IsMultipleSelectable() const;

    // Values. Reading a value or a value type that is missing appends it, empty.
    int GetValuesCount() const;
    IFCUserDataValue GetValue(int index, int column) const;
    IFCUserDataValueType GetValueType(int column) const;
    void AddValue();
    bool RemoveValues();
    // Replaces the own values by copies of source's when both have the same kind.
    void CopyValues(const IFCUserDataProperty& source);
    // Referencing chooses the enumeration value at index alone; clearing unchooses it. An
    // index with no value throws "Out of range index for EnumeratedValue Property" in
    // both modes and changes nothing.
    void SetValueReferenced(int index, bool referenced, int column) const;
    bool HasValuesDefinition() const;

    // Texts of the whole property: values joined by ", ", table rows as "(a => b)", of an
    // enumeration its chosen value.
    std::wstring GetValueAsString() const;
    std::wstring GetValueDisplayString() const;

    // Throws IFCUserDataException "Orphaned property. Parent propert set not found" for a
    // property outside any set.
    IFCUserDataPropertySet GetPropertySet() const;

    // Replaces the property's content by source's (copied with clone, else moved).
    void ProcessNewData(const IFCUserDataProperty& source, bool clone);
    // Takes names, texts and value types from definition and keeps the own values, when
    // both have the same kind.
    void ProcessNewDefinition(const IFCUserDataProperty& definition);

    void ToJSON(Json::Value& json) const;

    TiXmlElement* GetPropertyNode() const { return propertyNode; }

protected:
    TiXmlElement* propertyNode;

private:
    bool IsValueElement(const TiXmlElement& element, IFCPropertyType type) const;
    // A value's first and second column (a table row's defining and defined value; the same
    // value twice for the other kinds), in the order the property holds them.
    using ValueRow = std::pair<IFCUserDataValue, IFCUserDataValue>;
    std::vector<ValueRow> ValueRows() const;
    std::wstring JoinValueTexts(bool display) const;
};
