// Property sets from the host's data: the IFC property sets an element or attribute
// carries (IFCUserData), and a user-data document's embedded IFC data, unique properties
// and free property sets ("Psets").

#include "ifc/IfcExport.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataException.h"
#include "model/KorvexUserData.h"

#include <tinyxml.h>

namespace
{
constexpr char kPropertySet[] = "IFCPROPERTYSET";
// The user-data child holding IFC property sets.
constexpr char kIfcPropertiesData[] = "IfcProperties";
constexpr const wchar_t* kDefaultPsetName = L"Korvex Properties";
constexpr const wchar_t* kAttributePropertiesName = L"Korvex Attribute properties";
constexpr const wchar_t* kCustomPropertiesName = L"Korvex Custom properties";

// Type names of typed STEP values stand upper-case (IfcLabel is written IFCLABEL). The
// writer takes a type name as it stands, so anything but an IFC type name is refused: it
// would write records of its own into the file, a file no reader takes, or a list where
// a typed value belongs (no name at all).
std::string StepTypeName(const std::wstring& ifcType)
{
    if (!IFCUserDataValueType::IsIfcTypeName(ifcType))
        throw IFCUserDataException(std::string(IFCUserDataException::NotIfcTypeName) + ": " +
                                   CUtils::WstringToStringUTF8(ifcType));
    return CUtils::ToUpperCase(CUtils::WstringToStringUTF8(ifcType));
}

std::string TypeOf(const IFCUserDataValue& value)
{
    return StepTypeName(value.GetDataType().GetIFCType());
}

// A typed argument of the value's own IFC type holding the value, as the column's value
// type reads it.
StepArgument TypedValue(const IFCUserDataValue& value, const IFCUserDataValueType& type)
{
    StepArgument typed(StepArgument::TypedValue);
    typed.SetText(TypeOf(value));
    IfcExport::MakeValueArgument(typed, value, type);
    return typed;
}

// The typed values of every value of column 0 of a list or enumerated property.
std::vector<StepArgument> TypedValues(const IFCUserDataProperty& property, bool referencedOnly)
{
    std::vector<StepArgument> values;
    const IFCUserDataValueType type = property.GetValueType(0);
    const int count = property.GetValuesCount();
    for (int k = 0; k < count; ++k)
    {
        const IFCUserDataValue value = property.GetValue(k, 0);
        if (!referencedOnly || value.IsReferenced())
            values.push_back(TypedValue(value, type));
    }
    return values;
}

void AppendTo(StepArgument& list, std::vector<StepArgument>&& values)
{
    std::vector<StepArgument>& items = list.GetItems();
    items.insert(items.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

void ExportSingle(IfcStepFile::IfcRecordSet& set, const std::wstring& name,
                  const IFCUserDataProperty& property)
{
    const IFCUserDataValue value = property.GetValue(0, 0);
    switch (property.GetValueType(0).GetPrimitiveTypeAsEnum())
    {
    case IFCPrimitiveTypeInteger:
        set.AddPropertySingleRecord(name, static_cast<int64_t>(value.GetValueAsInt()), TypeOf(value), L"");
        break;
    case IFCPrimitiveTypeReal:
        set.AddPropertySingleRecord(name, value.GetValueAsReal(), TypeOf(value), L"");
        break;
    case IFCPrimitiveTypeBoolean:
        set.AddPropertySingleBoolRecord(name, value.GetValueAsBool(), L"");
        break;
    default:
        set.AddPropertySingleRecord(name, value.GetValueAsString(), TypeOf(value), L"");
        break;
    }
}

void ExportBounded(IfcStepFile::IfcRecordSet& set, const std::wstring& name,
                   const IFCUserDataProperty& property)
{
    // The data holds the lower bound first; the record takes the upper bound first, as
    // IFC's IfcPropertyBoundedValue lists them. The type is the lower bound's.
    const IFCUserDataValue lower = property.GetValue(0, 0);
    const IFCUserDataValue upper = property.GetValue(1, 0);
    switch (property.GetValueType(0).GetPrimitiveTypeAsEnum())
    {
    case IFCPrimitiveTypeInteger:
        set.AddPropertyBoundedRecord(name, static_cast<int64_t>(upper.GetValueAsInt()),
                                     static_cast<int64_t>(lower.GetValueAsInt()), TypeOf(lower), L"");
        break;
    case IFCPrimitiveTypeReal:
        set.AddPropertyBoundedRecord(name, upper.GetValueAsReal(), lower.GetValueAsReal(), TypeOf(lower), L"");
        break;
    default:
        throw KXException(0, "Non numeric bounded value");
    }
}

// The values are made before the record is added: adding records moves the ones held.
void ExportList(IfcStepFile::IfcRecordSet& set, const std::wstring& name, const IFCUserDataProperty& property)
{
    std::vector<StepArgument> values = TypedValues(property, false);
    StepRecord& record = set.AddPropertyListRecord(name, nullptr, L"");
    AppendTo(record.GetArguments()[2], std::move(values));
}

void ExportEnumerated(IfcStepFile::IfcRecordSet& set, const std::wstring& name,
                      const IFCUserDataProperty& property)
{
    std::vector<StepArgument> all = TypedValues(property, false);
    std::vector<StepArgument> referenced = TypedValues(property, true);
    StepRecord& enumeration = set.AddPropertyEnumerationRecord();
    AppendTo(enumeration.GetArguments()[1], std::move(all));
    StepRecord& values = set.AddPropertyEnumeratedValuesRecord(enumeration, name, L"");
    AppendTo(values.GetArguments()[2], std::move(referenced));
}

// Each row's defining value goes into the record's defining values, its defined value
// into the defined values, each read as its own column's value type. A table has the two
// columns 0 and 1, so those are the columns whose value types are taken (there is no
// column 2 to read the defined values' type from).
void ExportTable(IfcStepFile::IfcRecordSet& set, const std::wstring& name,
                 const IFCUserDataProperty& property)
{
    const IFCUserDataValueType definingType = property.GetValueType(0);
    const IFCUserDataValueType definedType = property.GetValueType(1);
    std::vector<StepArgument> defining;
    std::vector<StepArgument> defined;
    const int rows = property.GetValuesCount();
    for (int k = 0; k < rows; ++k)
    {
        defining.push_back(TypedValue(property.GetValue(k, 0), definingType));
        defined.push_back(TypedValue(property.GetValue(k, 1), definedType));
    }
    StepRecord& record = set.AddPropertyTableRecord(name, L"");
    AppendTo(record.GetArguments()[2], std::move(defining));
    AppendTo(record.GetArguments()[3], std::move(defined));
}

void ExportProperty(IfcStepFile::IfcRecordSet& set, const IFCUserDataProperty& property)
{
    const IFCPropertyType kind = property.GetPropertyTypeEnum();
    const std::wstring name = property.GetPropertyDisplayName();
    switch (kind)
    {
    case IFCPropertyTypeSingle:
        ExportSingle(set, name, property);
        break;
    case IFCPropertyTypeBounded:
        ExportBounded(set, name, property);
        break;
    case IFCPropertyTypeList:
        ExportList(set, name, property);
        break;
    case IFCPropertyTypeEnumerated:
        ExportEnumerated(set, name, property);
        break;
    case IFCPropertyTypeTable:
        ExportTable(set, name, property);
        break;
    case IFCPropertyTypeReference:
        break;
    }
}

std::wstring Utf8Attribute(const TiXmlElement& element, const char* name)
{
    const char* value = element.Attribute(name);
    return value != nullptr ? CUtils::StringUTF8ToWstring(value) : std::wstring();
}

void ExportPset(const TiXmlElement& pset, IfcStepFile& file, const std::vector<int64_t>& ids)
{
    const TiXmlElement* child = pset.FirstChildElement();
    if (child == nullptr)
        return;
    std::wstring setName = Utf8Attribute(pset, "Name");
    if (setName.empty())
        setName = kDefaultPsetName;
    IfcStepFile::IfcRecordSet set = file.AddRecordSet(kPropertySet, setName, nullptr);
    for (; child != nullptr; child = child->NextSiblingElement())
    {
        std::wstring name = Utf8Attribute(*child, "Title");
        if (name.empty())
            name = Utf8Attribute(*child, "Name");
        const char* text = child->GetText();
        const std::wstring value = text != nullptr ? CUtils::StringUTF8ToWstring(text) : std::wstring();
        set.AddPropertySingleRecord(name, value, "IFCTEXT", Utf8Attribute(*child, "Standard"));
    }
    set.AssignToRef(ids);
}
} // namespace

void IfcExport::MakeValueArgument(StepArgument& typed, const IFCUserDataValue& value,
                                  const IFCUserDataValueType& type)
{
    std::vector<StepArgument>& items = typed.GetItems();
    switch (type.GetPrimitiveTypeAsEnum())
    {
    case IFCPrimitiveTypeInteger:
        items.emplace_back(static_cast<int64_t>(value.GetValueAsInt()));
        break;
    case IFCPrimitiveTypeReal:
        items.emplace_back(value.GetValueAsReal());
        break;
    case IFCPrimitiveTypeBoolean:
        items.emplace_back(value.GetValueAsBool());
        break;
    default:
        items.emplace_back(value.GetValueAsString());
        break;
    }
}

int IfcExport::ExportIfcUserData(IFCUserData& data, IfcStepFile& file, const std::vector<int64_t>& ids)
{
    const int count = data.GetPropertySetsCount();
    for (int i = 0; i < count; ++i)
    {
        IFCUserDataPropertySet propertySet = data.GetPropertySet(i);
        // Stored with what it holds also when a property fails: released on the way out.
        IfcStepFile::IfcRecordSet set =
            file.AddRecordSet(kPropertySet, propertySet.GetPropertySetName(), nullptr);
        const int properties = propertySet.GetPropertiesCount();
        for (int j = 0; j < properties; ++j)
            ExportProperty(set, propertySet.GetProperty(j));
        set.AssignToRef(ids);
    }
    return count;
}

void IfcExport::ExportElementIfcUserData(IFCUserData& data, IfcStepFile& file, int64_t id)
{
    ExportIfcUserData(data, file, std::vector<int64_t>{id});
}

void IfcExport::ExportUserData(KorvexUserData& data, IfcStepFile& file, const std::vector<int64_t>& ids,
                               bool fromAttribute)
{
    if (data.HasData(kIfcPropertiesData))
    {
        IFCUserData embedded(data.GetData(kIfcPropertiesData));
        ExportIfcUserData(embedded, file, ids);
    }

    const KorvexXMLProperties properties = data.GetProperties();
    if (!properties.IsEmpty())
    {
        IfcStepFile::IfcRecordSet set = file.AddRecordSet(
            kPropertySet, fromAttribute ? kAttributePropertiesName : kCustomPropertiesName, nullptr);
        set.AddPropertySingleRecord(L"Manufacturer",
                                    properties.GetUniquePropertyValue("Manufacturer", std::wstring()),
                                    "IFCLABEL", L"");
        set.AddPropertySingleRecord(L"guid", properties.GetUniquePropertyValue("guid", std::wstring()),
                                    "IFCLABEL", L"");
        set.AssignToRef(ids);
    }

    KorvexXMLPropertySets psets = data.GetPropertySets();
    for (const TiXmlElement* pset = psets.GetFirstPset(); pset != nullptr;
         pset = pset->NextSiblingElement("Pset"))
        ExportPset(*pset, file, ids);
}

void IfcExport::ExportElementUserData(KorvexUserData& data, IfcStepFile& file, int64_t id, bool fromAttribute)
{
    ExportUserData(data, file, std::vector<int64_t>{id}, fromAttribute);
}
