// Property sets from the host's data: the IFC property sets an element or attribute
// carries (IFCUserData), and a user-data document's embedded IFC data, unique properties
// and free property sets ("Psets").

#include "ifc/IfcExport.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "ifc/IfcValueTypes.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataException.h"
#include "model/KorvexUserData.h"
#include "xml/KXXMLUtils.h"

#include <tinyxml.h>

#include <charconv>
#include <cmath>

namespace
{
constexpr char kPropertySet[] = "IFCPROPERTYSET";
// The user-data child holding IFC property sets.
constexpr char kIfcPropertiesData[] = "IfcProperties";
constexpr const wchar_t* kDefaultPsetName = L"Korvex Properties";
constexpr const wchar_t* kAttributePropertiesName = L"Korvex Attribute properties";
constexpr const wchar_t* kCustomPropertiesName = L"Korvex Custom properties";

[[noreturn]] void Refuse(const char* message, const std::string& detail)
{
    throw IFCUserDataException(std::string(message) + ": " + detail);
}

std::string Utf8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// The text of a number without the blanks XML may leave around it.
std::string NumberText(const IFCUserDataValue& value)
{
    return std::string(KXXMLUtils::TrimXmlSpace(Utf8(value.GetNumberText())));
}

// A word of a boolean or a logical, the same way.
std::wstring WordOf(const IFCUserDataValue& value)
{
    return CUtils::StringUTF8ToWstring(std::string(KXXMLUtils::TrimXmlSpace(Utf8(value.GetValueAsString()))));
}

std::string Quoted(const std::string& typeName, const std::string& text)
{
    return typeName + " \"" + text + "\"";
}

// A whole decimal 64-bit integer; the empty text is 0.
bool ReadInteger(const std::string& text, int64_t& value)
{
    value = 0;
    if (text.empty())
        return true;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (*begin == '+' && end - begin > 1 && begin[1] != '-')
        ++begin;
    const auto result = std::from_chars(begin, end, value);
    return result.ec == std::errc() && result.ptr == end;
}

StepArgument IntegerOf(const IFCUserDataValue& value, const std::string& typeName)
{
    const std::string text = NumberText(value);
    int64_t number = 0;
    if (!ReadInteger(text, number))
        Refuse(IfcExport::ValueNotOfTypeMessage, Quoted(typeName, text));
    return StepArgument(number);
}

// A finite real, read as the value's real read takes it (a comma for the point); the empty
// text is 0.
StepArgument RealOf(const IFCUserDataValue& value, const std::string& typeName)
{
    const std::string text = NumberText(value);
    const double number = text.empty() ? 0.0 : CUtils::ToDouble(text.c_str(), true, std::nan(""));
    if (!std::isfinite(number))
        Refuse(IfcExport::ValueNotOfTypeMessage, Quoted(typeName, text));
    return StepArgument(number);
}

// The words the boolean read tells apart ("FALSE" stands for an empty value).
StepArgument BooleanOf(const IFCUserDataValue& value, const std::string& typeName)
{
    const std::wstring word = WordOf(value);
    if (word == L"true" || word == L"1")
        return StepArgument(true);
    if (word == L"false" || word == L"0" || word == L"FALSE")
        return StepArgument(false);
    Refuse(IfcExport::ValueNotOfTypeMessage, Quoted(typeName, Utf8(word)));
}

StepArgument LogicalLetter(int64_t logical)
{
    static const char* const letters[] = {"F", "T", "U"};
    StepArgument letter(StepArgument::Enumeration);
    letter.SetText(letters[logical]);
    return letter;
}

// 0, 1 or 2 as a number, else the words "false", "true" and "unknown"; an empty value is
// unknown.
StepArgument LogicalOf(const IFCUserDataValue& value, const std::string& typeName)
{
    const std::string number = NumberText(value);
    int64_t logical = -1;
    if (!number.empty() && ReadInteger(number, logical) && logical >= 0 && logical <= 2)
        return LogicalLetter(logical);
    const std::wstring word = WordOf(value);
    if (word == L"false" || word == L"true")
        return LogicalLetter(word == L"true" ? 1 : 0);
    if (word == L"unknown" || (number.empty() && word == L"FALSE"))
        return LogicalLetter(2);
    Refuse(IfcExport::ValueNotOfTypeMessage, Quoted(typeName, Utf8(word)));
}

const char* PrimitiveName(IFCPrimitiveType primitive)
{
    static const char* const names[] = {"integer", "real", "boolean", "logical", "string", "complex"};
    return primitive >= IFCPrimitiveTypeInteger && primitive <= IFCPrimitiveTypeComplex ? names[primitive] : "?";
}

// The value in the form its IFC type takes, read as its primitive type says.
StepArgument ValueOf(const IFCUserDataValue& value, const IFCUserDataValueType& type, const std::string& typeName)
{
    // A type name has the same underlying type in every schema that has it.
    const IfcValueTypes::Kind kind = IfcValueTypes::Find("IFC4", typeName);
    const IFCPrimitiveType primitive = type.GetPrimitiveTypeAsEnum();
    const bool integer = primitive == IFCPrimitiveTypeInteger;
    const bool real = primitive == IFCPrimitiveTypeReal;
    const bool boolean = primitive == IFCPrimitiveTypeBoolean;
    switch (kind)
    {
    case IfcValueTypes::None:
        Refuse(IfcExport::NotValueTypeMessage, typeName);
    case IfcValueTypes::Aggregate:
        Refuse(IfcExport::NotOneValueMessage, typeName);
    case IfcValueTypes::String:
        return StepArgument(value.GetValueAsString());
    case IfcValueTypes::Integer:
        if (integer)
            return IntegerOf(value, typeName);
        break;
    case IfcValueTypes::Number:
        if (integer || real)
            return integer ? IntegerOf(value, typeName) : RealOf(value, typeName);
        break;
    case IfcValueTypes::Real:
        if (integer)
            return StepArgument(static_cast<double>(IntegerOf(value, typeName).GetIntegerValue()));
        if (real)
            return RealOf(value, typeName);
        break;
    case IfcValueTypes::Boolean:
        if (boolean)
            return BooleanOf(value, typeName);
        break;
    case IfcValueTypes::Logical:
        if (boolean || primitive == IFCPrimitiveTypeLogical)
            return boolean ? BooleanOf(value, typeName) : LogicalOf(value, typeName);
        break;
    }
    Refuse(IfcExport::PrimitiveMismatchMessage, typeName + " " + PrimitiveName(primitive));
}

// The value's IFC type name, upper-case as typed values stand (IfcLabel is written
// IFCLABEL), when the file schema's IfcValue may be of that type. The writer takes a type
// name as it stands, so anything else would write records of its own into the file, a
// typed value no reader takes, or a list where a typed value belongs.
std::string TypeOf(const IFCUserDataValue& value, const std::string& schema)
{
    const std::string name = Utf8(value.GetDataType().GetIFCType());
    if (IfcValueTypes::Find(schema, name) == IfcValueTypes::None)
        Refuse(IfcExport::NotValueTypeMessage, name);
    return CUtils::ToUpperCase(name);
}

// A typed argument of the value's own IFC type holding the value, as the column's value
// type reads it.
StepArgument TypedValue(const IFCUserDataValue& value, const IFCUserDataValueType& type, const std::string& schema)
{
    StepArgument typed(StepArgument::TypedValue);
    typed.SetText(TypeOf(value, schema));
    IfcExport::MakeValueArgument(typed, value, type);
    return typed;
}

// The typed values of every value of column 0 of a list or enumerated property.
std::vector<StepArgument> TypedValues(const IFCUserDataProperty& property, bool referencedOnly,
                                      const std::string& schema)
{
    std::vector<StepArgument> values;
    const IFCUserDataValueType type = property.GetValueType(0);
    const int count = property.GetValuesCount();
    for (int k = 0; k < count; ++k)
    {
        const IFCUserDataValue value = property.GetValue(k, 0);
        if (!referencedOnly || value.IsReferenced())
            values.push_back(TypedValue(value, type, schema));
    }
    return values;
}

void AppendTo(StepArgument& list, std::vector<StepArgument>&& values)
{
    std::vector<StepArgument>& items = list.GetItems();
    items.insert(items.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

void ExportSingle(IfcStepFile::IfcRecordSet& set, const std::wstring& name, const IFCUserDataProperty& property,
                  const std::string& schema)
{
    set.AddPropertySingleTypedRecord(name, TypedValue(property.GetValue(0, 0), property.GetValueType(0), schema),
                                     L"");
}

void ExportBounded(IfcStepFile::IfcRecordSet& set, const std::wstring& name, const IFCUserDataProperty& property,
                   const std::string& schema)
{
    // The data holds the lower bound first; the record takes the upper bound first, as
    // IFC's IfcPropertyBoundedValue lists them. The type is the lower bound's.
    const IFCUserDataValue lower = property.GetValue(0, 0);
    const IFCUserDataValue upper = property.GetValue(1, 0);
    const IFCUserDataValueType type = property.GetValueType(0);
    const IFCPrimitiveType primitive = type.GetPrimitiveTypeAsEnum();
    const std::string typeName = TypeOf(lower, schema);
    const IfcValueTypes::Kind kind = IfcValueTypes::Find(schema, typeName);
    if ((primitive != IFCPrimitiveTypeInteger && primitive != IFCPrimitiveTypeReal) ||
        (kind != IfcValueTypes::Integer && kind != IfcValueTypes::Real && kind != IfcValueTypes::Number))
        throw KXException(0, "Non numeric bounded value");
    const StepArgument upperValue = ValueOf(upper, type, typeName);
    const StepArgument lowerValue = ValueOf(lower, type, typeName);
    if (upperValue.GetType() == StepArgument::Integer)
        set.AddPropertyBoundedRecord(name, upperValue.GetIntegerValue(), lowerValue.GetIntegerValue(), typeName, L"");
    else
        set.AddPropertyBoundedRecord(name, upperValue.GetRealValue(), lowerValue.GetRealValue(), typeName, L"");
}

// The values are made before the record is added: adding records moves the ones held.
void ExportList(IfcStepFile::IfcRecordSet& set, const std::wstring& name, const IFCUserDataProperty& property,
                const std::string& schema)
{
    std::vector<StepArgument> values = TypedValues(property, false, schema);
    StepRecord& record = set.AddPropertyListRecord(name, nullptr, L"");
    AppendTo(record.GetArguments()[2], std::move(values));
}

void ExportEnumerated(IfcStepFile::IfcRecordSet& set, const std::wstring& name,
                      const IFCUserDataProperty& property, const std::string& schema)
{
    std::vector<StepArgument> all = TypedValues(property, false, schema);
    std::vector<StepArgument> referenced = TypedValues(property, true, schema);
    StepRecord& enumeration = set.AddPropertyEnumerationRecord();
    AppendTo(enumeration.GetArguments()[1], std::move(all));
    StepRecord& values = set.AddPropertyEnumeratedValuesRecord(enumeration, name, L"");
    AppendTo(values.GetArguments()[2], std::move(referenced));
}

// Each row's defining value goes into the record's defining values, its defined value
// into the defined values, each read as its own column's value type. A table has the two
// columns 0 and 1, so those are the columns whose value types are taken (there is no
// column 2 to read the defined values' type from).
void ExportTable(IfcStepFile::IfcRecordSet& set, const std::wstring& name, const IFCUserDataProperty& property,
                 const std::string& schema)
{
    const IFCUserDataValueType definingType = property.GetValueType(0);
    const IFCUserDataValueType definedType = property.GetValueType(1);
    std::vector<StepArgument> defining;
    std::vector<StepArgument> defined;
    const int rows = property.GetValuesCount();
    for (int k = 0; k < rows; ++k)
    {
        defining.push_back(TypedValue(property.GetValue(k, 0), definingType, schema));
        defined.push_back(TypedValue(property.GetValue(k, 1), definedType, schema));
    }
    StepRecord& record = set.AddPropertyTableRecord(name, L"");
    AppendTo(record.GetArguments()[2], std::move(defining));
    AppendTo(record.GetArguments()[3], std::move(defined));
}

// A property whose value cannot be written fails with its name, before it is written.
void ExportProperty(IfcStepFile::IfcRecordSet& set, const IFCUserDataProperty& property, const std::string& schema)
{
    const IFCPropertyType kind = property.GetPropertyTypeEnum();
    const std::wstring name = property.GetPropertyDisplayName();
    try
    {
        switch (kind)
        {
        case IFCPropertyTypeSingle:
            ExportSingle(set, name, property, schema);
            break;
        case IFCPropertyTypeBounded:
            ExportBounded(set, name, property, schema);
            break;
        case IFCPropertyTypeList:
            ExportList(set, name, property, schema);
            break;
        case IFCPropertyTypeEnumerated:
            ExportEnumerated(set, name, property, schema);
            break;
        case IFCPropertyTypeTable:
            ExportTable(set, name, property, schema);
            break;
        case IFCPropertyTypeReference:
            break;
        }
    }
    catch (const IFCUserDataException& e)
    {
        throw IFCUserDataException(std::string(e.what()) + " (property \"" + Utf8(name) + "\")");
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
    typed.GetItems().push_back(ValueOf(value, type, typed.GetText()));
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
            ExportProperty(set, propertySet.GetProperty(j), file.GetFileSchema());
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
