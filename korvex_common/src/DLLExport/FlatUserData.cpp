#include "DLLExport/FlatUserData.h"

#include "DLLExport/ExportGuard.h"
#include "DLLExport/HostText.h"
#include "KXXMLUtils.h"
#include "platform/SystemStrings.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

using namespace FlatInterface;

namespace
{
// ---- The shapes every export of these families takes ------------------------------------

BSTR SystemText(const std::wstring& text)
{
    return ToSystemString(text);
}

// A text result; null after a failure.
template <typename Body> BSTR Text(Body body)
{
    return Guard<BSTR>(nullptr, [&] { return SystemText(body()); });
}

// The JSON the body writes, as the host receives JSON.
template <typename Fill> BSTR JsonText(Fill fill)
{
    return Guard<BSTR>(nullptr,
                       [&]
                       {
                           Json::Value json;
                           fill(json);
                           return JsonToHostString(json);
                       });
}

template <typename Body> bool Flag(Body body)
{
    return Guard<bool>(false, body);
}

template <typename Body> int32_t Number(Body body)
{
    return Guard<int32_t>(0, [&] { return static_cast<int32_t>(body()); });
}

// A new view object holding what the body returns; null after a failure.
template <typename Body> auto NewView(Body body)
{
    using View = std::decay_t<decltype(body())>;
    return Guard<View*>(nullptr, [&] { return new View(body()); });
}

// The objects are made here as exactly their class, so deleting them as it is sound even
// where that class has no virtual destructor.
template <typename Object> void Release(Object* object)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    Guard([&] { delete object; });
#pragma GCC diagnostic pop
}

KorvexUserData& Document(KorvexUserData* userData)
{
    return Required(userData, "user data handle");
}

KorvexXMLProperties& Properties(KorvexXMLProperties* properties)
{
    return Required(properties, "properties handle");
}

KorvexXMLPropertySets& Sets(KorvexXMLPropertySets* sets)
{
    return Required(sets, "property sets handle");
}

IFCUserData& Ifc(IFCUserData* ifc)
{
    return Required(ifc, "IFC user data handle");
}

IFCUserDataPropertySet& Set(IFCUserDataPropertySet* set)
{
    return Required(set, "property set handle");
}

IFCUserDataProperty& Property(IFCUserDataProperty* property)
{
    return Required(property, "property handle");
}

IFCUserDataValueType& Type(IFCUserDataValueType* type)
{
    return Required(type, "value type handle");
}

IFCUserDataValue& Value(IFCUserDataValue* value)
{
    return Required(value, "value handle");
}

const char* Name(const char* name)
{
    return &Required(name, "name");
}

std::wstring Wide(const char16_t* text)
{
    return WideFromHost(text, "text");
}

// The element of the text, whole (its name, attributes and children), for ReplaceElement.
// Parsed before the target is looked up: a text that does not parse adds nothing.
// A text the user-data reader would refuse is refused here: stored, it would make the whole
// document unreadable, or read back as another.
std::unique_ptr<TiXmlDocument> ParseElement(const std::string& xml)
{
    auto document = std::make_unique<TiXmlDocument>();
    bool parsed = false;
    try
    {
        parsed = KXXMLUtils::ParseDocument(*document, xml, TIXML_ENCODING_UTF8);
    }
    catch (const KXException& refusal)
    {
        throw KXException(std::string("Invalid XML data: ") + refusal.what());
    }
    if (!parsed)
        throw KXException(std::string("Invalid XML data: ") + document->ErrorDesc());
    if (document->RootElement() == nullptr)
        throw KXException("Invalid XML data: no element");
    const std::string problem = KorvexUserData::MarkupProblem(xml, *document);
    if (!problem.empty())
        throw KXException("Invalid XML data: " + problem);
    return document;
}

// The parsed element in place of target's.
void ReplaceElement(TiXmlElement& target, const TiXmlDocument& parsed)
{
    const TiXmlElement* source = parsed.RootElement();
    target.Clear();
    while (target.FirstAttribute() != nullptr)
        target.RemoveAttribute(target.FirstAttribute()->Name());
    target.SetValue(source->ValueStr());
    for (const TiXmlAttribute* attribute = source->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
        target.SetAttribute(attribute->Name(), attribute->Value());
    for (const TiXmlNode* child = source->FirstChild(); child != nullptr; child = child->NextSibling())
        target.LinkEndChild(child->Clone());
}

// The data section of that name, when there is one.
const TiXmlElement* FindData(KorvexUserData& userData, const char* name)
{
    const TiXmlElement* data = userData.GetFirstData();
    while (data != nullptr && data->ValueStr() != name)
        data = data->NextSiblingElement();
    return data;
}

// Blanks, carriage returns, line feeds and tabs at either end dropped.
std::string Trimmed(const std::string& text)
{
    const char* const blanks = " \r\n\t";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}
} // namespace

// ---- User-data documents ----------------------------------------------------------------

KorvexUserData* KorvexUserData_Create()
{
    return Guard<KorvexUserData*>(nullptr, [] { return new KorvexUserData(); });
}

int32_t KorvexUserData_ReadFromMemory(KorvexUserData* userData, const char* xml)
{
    // A text that does not read leaves the host's document as it was, not half read.
    return Guard<int32_t>(-1, [&] { return Document(userData).ReplaceFromMemory(&Required(xml, "XML text")); });
}

const char* KorvexUserData_GetLastParseErrorMsg(KorvexUserData* userData)
{
    return Guard<const char*>(nullptr, [&] { return Document(userData).GetLastParseErrorMsg(); });
}

int32_t KorvexUserData_Serialize(KorvexUserData* userData, char* buffer, int32_t size)
{
    return Guard<int32_t>(-1,
                          [&]
                          {
                              KorvexUserData& document = Document(userData);
                              if (size < 0)
                                  throw KXException("Negative buffer size");
                              int length = size;
                              document.Serialize(size > 0 ? &Required(buffer, "buffer") : nullptr, length);
                              return static_cast<int32_t>(length);
                          });
}

bool KorvexUserData_IsDefault(KorvexUserData* userData)
{
    return Flag([&] { return Document(userData).IsDefault(); });
}

void KorvexUserData_MakeDefault(KorvexUserData* userData)
{
    Guard([&] { Document(userData).MakeDefault(); });
}

bool KorvexUserData_HasData(KorvexUserData* userData, const char* name)
{
    return Flag([&] { return FindData(Document(userData), Name(name)) != nullptr; });
}

char16_t* KorvexUserData_GetData(KorvexUserData* userData, const char* name)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           const TiXmlElement& data = Document(userData).GetData(Name(name));
                           if (data.FirstChild() == nullptr)
                               return nullptr;
                           std::string xml;
                           for (const TiXmlNode* child = data.FirstChild(); child != nullptr;
                                child = child->NextSibling())
                               xml += KXXMLUtils::CompactText(*child);
                           return Utf8ToSystemString(xml);
                       });
}

void KorvexUserData_SetData(KorvexUserData* userData, const char* name, const char16_t* xml)
{
    Guard(
        [&]
        {
            KorvexUserData& document = Document(userData);
            const char* section = Name(name);
            const std::unique_ptr<TiXmlDocument> parsed = ParseElement(Utf8FromHost(xml, "XML text"));
            ReplaceElement(document.GetData(section), *parsed);
        });
}

void KorvexUserData_ClearData(KorvexUserData* userData, const char* name)
{
    Guard([&] { Document(userData).ClearData(Name(name)); });
}

bool KorvexUserData_HasElementSynchronization(KorvexUserData* userData)
{
    return Flag([&] { return Document(userData).HasElementSynchronisation(); });
}

void KorvexUserData_GetElementSynchronization(KorvexUserData* userData, ElementSynchronisationInfo* out,
                                              const char* elementId)
{
    Guard(
        [&]
        {
            KorvexUserData& document = Document(userData);
            ElementSynchronisationInfo& target = Required(out, "synchronisation structure");
            target = document.GetElementSynchronisation(&Required(elementId, "element id"));
        });
}

KorvexXMLProperties* KorvexUserData_GetProperties(KorvexUserData* userData)
{
    return NewView([&] { return Document(userData).GetProperties(); });
}

KorvexXMLPropertySets* KorvexUserData_GetPropertySets(KorvexUserData* userData)
{
    return NewView([&] { return Document(userData).GetPropertySets(); });
}

IFCUserData* KorvexUserData_GetIfcProperties(KorvexUserData* userData)
{
    return Guard<IFCUserData*>(nullptr,
                               [&] { return new IFCUserData(Document(userData).GetIfcPropertiesData()); });
}

char16_t* KorvexUserData_ToJson(KorvexUserData* userData)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           Json::Value json;
                           Document(userData).ToJson(json);
                           if (json.isNull())
                               return nullptr;
                           Json::StreamWriterBuilder builder;
                           builder["indentation"] = "";
                           const std::string text = Trimmed(Json::writeString(builder, json));
                           return text.empty() ? nullptr : Utf8ToSystemString(text);
                       });
}

void KorvexUserData_FromJson(KorvexUserData* userData, const char16_t* json)
{
    Guard(
        [&]
        {
            KorvexUserData& document = Document(userData);
            // Null is what ToJson gives for a document without a JSON form, and a host hands
            // it back as null or as an empty text: nothing to take.
            if (json == nullptr || *json == u'\0')
                return;
            // A text cut short takes nothing: the host hears of it, or it would store its old
            // value as if the page's had been taken.
            Json::Value value;
            ReadHostJson(json, value);
            document.SetFromJson(value);
        });
}

void KorvexUserData_Delete(KorvexUserData* userData)
{
    Release(userData);
}

// ---- Property values --------------------------------------------------------------------

// clang-format off
bool KorvexXMLProperties_IsEmpty(KorvexXMLProperties* p) { return Flag([&] { return Properties(p).IsEmpty(); }); }
void KorvexXMLProperties_Clear(KorvexXMLProperties* p) { Guard([&] { Properties(p).Clear(); }); }
bool KorvexXMLProperties_HasUniquePropertyValue(KorvexXMLProperties* p, const char* name) { return Flag([&] { return Properties(p).HasUniquePropertyValue(Name(name)); }); }
bool KorvexXMLProperties_ClearUniqueProperty(KorvexXMLProperties* p, const char* name) { return Flag([&] { return Properties(p).ClearUniqueProperty(Name(name)); }); }
TiXmlElement* KorvexXMLProperties_GetFirstUniqueProperty(KorvexXMLProperties* p) { return Guard<TiXmlElement*>(nullptr, [&] { return Properties(p).GetFirstUniqueProperty(); }); }
void KorvexXMLProperties_Delete(KorvexXMLProperties* p) { Release(p); }
// clang-format on

char16_t* KorvexXMLProperties_GetUniquePropertyValue(KorvexXMLProperties* properties, const char* name)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           std::wstring value;
                           if (!Properties(properties).HasUniquePropertyValue(Name(name), &value))
                               return nullptr;
                           return ToSystemString(value);
                       });
}

char16_t* KorvexXMLProperties_GetUniquePropertyValueOrDefault(KorvexXMLProperties* properties,
                                                              const char* name, const char16_t* defaultValue)
{
    return Text([&]
                { return Properties(properties).GetUniquePropertyValue(Name(name), Wide(defaultValue)); });
}

bool KorvexXMLProperties_SetUniquePropertyValue(KorvexXMLProperties* properties, const char* name,
                                                const char16_t* value)
{
    return Flag([&] { return Properties(properties).SetUniquePropertyValue(Name(name), Wide(value)); });
}

bool KorvexXMLProperties_SetUniquePropertyCDataValue(KorvexXMLProperties* properties, const char* name,
                                                     const char* bytes, int32_t length)
{
    return Flag(
        [&]
        {
            KorvexXMLProperties& view = Properties(properties);
            if (length < 0)
                throw KXException("Negative length");
            const std::string data = length > 0
                                         ? std::string(&Required(bytes, "bytes"), static_cast<size_t>(length))
                                         : std::string();
            return view.SetUniquePropertyValue(Name(name), data, true);
        });
}

// ---- Property sets of a document --------------------------------------------------------

TiXmlElement* KorvexXMLPropertySets_GetFirstSet(KorvexXMLPropertySets* sets)
{
    return Guard<TiXmlElement*>(nullptr, [&] { return Sets(sets).GetFirstPset(); });
}

TiXmlElement* KorvexXMLPropertySets_NextSet(TiXmlElement* set)
{
    return Guard<TiXmlElement*>(nullptr,
                                [&] { return Required(set, "XML element").NextSiblingElement("Pset"); });
}

TiXmlElement* KorvexXMLPropertySets_GetSet(KorvexXMLPropertySets* sets, const char16_t* name)
{
    return Guard<TiXmlElement*>(nullptr, [&] { return Sets(sets).GetPsetByName(Wide(name)); });
}

void KorvexXMLPropertySets_Delete(KorvexXMLPropertySets* sets)
{
    Release(sets);
}

// ---- IFC user data ----------------------------------------------------------------------

IFCUserData* IFCUserData_Create()
{
    return Guard<IFCUserData*>(nullptr, [] { return new IFCUserData(); });
}

// clang-format off
int32_t IFCUserData_GetPropertySetsCount(IFCUserData* ifc) { return Number([&] { return Ifc(ifc).GetPropertySetsCount(); }); }
IFCUserDataPropertySet* IFCUserData_GetPropertySet(IFCUserData* ifc, int32_t index) { return NewView([&] { return Ifc(ifc).GetPropertySet(index); }); }
IFCUserDataPropertySet* IFCUserData_GetPropertySetByName(IFCUserData* ifc, const char16_t* name) { return NewView([&] { return Ifc(ifc).GetPropertySet(Wide(name)); }); }
char16_t* IFCUserData_ToJSON(IFCUserData* ifc) { return JsonText([&](Json::Value& json) { Ifc(ifc).ToJSON(json); }); }
void IFCUserData_Delete(IFCUserData* ifc) { Release(ifc); }
// clang-format on

bool IFCUserData_HasProperty(IFCUserData* ifc, const char16_t* setName, const char16_t* propertyName)
{
    return Flag([&] { return Ifc(ifc).HasProperty(Wide(setName), Wide(propertyName)); });
}

// clang-format off
char16_t* IFCUserDataPropertySet_GetName(IFCUserDataPropertySet* s) { return Text([&] { return Set(s).GetPropertySetName(); }); }
char16_t* IFCUserDataPropertySet_GetDisplayName(IFCUserDataPropertySet* s) { return Text([&] { return Set(s).GetPropertySetDisplayName(); }); }
int32_t IFCUserDataPropertySet_GetPropertiesCount(IFCUserDataPropertySet* s) { return Number([&] { return Set(s).GetPropertiesCount(); }); }
IFCUserDataProperty* IFCUserDataPropertySet_GetProperty(IFCUserDataPropertySet* s, int32_t index) { return NewView([&] { return Set(s).GetProperty(index); }); }
IFCUserDataProperty* IFCUserDataPropertySet_GetPropertyByName(IFCUserDataPropertySet* s, const char16_t* name) { return NewView([&] { return Set(s).GetProperty(Wide(name)); }); }
bool IFCUserDataPropertySet_HasProperty(IFCUserDataPropertySet* s, const char16_t* name) { return Flag([&] { return Set(s).HasProperty(Wide(name)); }); }
bool IFCUserDataPropertySet_IsApplicableOnEntity(IFCUserDataPropertySet* s, const char16_t* entity) { return Flag([&] { return Set(s).IsApplicableOnEntity(Wide(entity)); }); }
char16_t* IFCUserDataPropertySet_ToJSON(IFCUserDataPropertySet* s) { return JsonText([&](Json::Value& json) { Set(s).ToJSON(json); }); }
void IFCUserDataPropertySet_Delete(IFCUserDataPropertySet* s) { Release(s); }

char16_t* IFCUserDataProperty_GetName(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetPropertyName(); }); }
char16_t* IFCUserDataProperty_GetDisplayName(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetPropertyDisplayName(); }); }
char16_t* IFCUserDataProperty_GetDescription(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetPropertyDescription(); }); }
int32_t IFCUserDataProperty_GetTypeEnum(IFCUserDataProperty* p) { return Guard<int32_t>(-1, [&] { return static_cast<int32_t>(Property(p).GetPropertyTypeEnum()); }); }
bool IFCUserDataProperty_SetPropertyType(IFCUserDataProperty* p, int32_t type) { return Flag([&] { return Property(p).SetPropertyType(static_cast<IFCPropertyType>(type)); }); }
bool IFCUserDataProperty_IsCustom(IFCUserDataProperty* p) { return Flag([&] { return Property(p).IsCustom(); }); }
int32_t IFCUserDataProperty_GetValuesCount(IFCUserDataProperty* p) { return Number([&] { return Property(p).GetValuesCount(); }); }
IFCUserDataValue* IFCUserDataProperty_GetValue(IFCUserDataProperty* p, int32_t index, int32_t column) { return NewView([&] { return Property(p).GetValue(index, column); }); }
IFCUserDataValueType* IFCUserDataProperty_GetValueType(IFCUserDataProperty* p, int32_t column) { return NewView([&] { return Property(p).GetValueType(column); }); }
char16_t* IFCUserDataProperty_GetValueAsString(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetValueAsString(); }); }
char16_t* IFCUserDataProperty_GetValueAsDisplayString(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetValueDisplayString(); }); }
char16_t* IFCUserDataProperty_ToJSON(IFCUserDataProperty* p) { return JsonText([&](Json::Value& json) { Property(p).ToJSON(json); }); }
void IFCUserDataProperty_Delete(IFCUserDataProperty* p) { Release(p); }

char16_t* IFCUserDataValueType_GetIfcType(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetIFCType(); }); }
char16_t* IFCUserDataValueType_GetDisplayName(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetDisplayName(); }); }
char16_t* IFCUserDataValueType_GetDefinition(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetDefinition(); }); }
char16_t* IFCUserDataValueType_GetUnit(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetValueUnitUnit(); }); }
char16_t* IFCUserDataValueType_GetUnitName(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetValueUnitName(); }); }
int32_t IFCUserDataValueType_GetPrimitiveTypeEnum(IFCUserDataValueType* t) { return Guard<int32_t>(-1, [&] { return static_cast<int32_t>(Type(t).GetPrimitiveTypeAsEnum()); }); }
bool IFCUserDataValueType_HasBaseType(IFCUserDataValueType* t) { return Flag([&] { return Type(t).HasBaseType(); }); }
bool IFCUserDataValueType_IsDerived(IFCUserDataValueType* t) { return Flag([&] { return Type(t).IsDerived(); }); }
IFCUserDataValueType* IFCUserDataValueType_GetBaseType(IFCUserDataValueType* t) { return NewView([&] { return Type(t).GetBaseType(); }); }
int32_t IFCUserDataValueType_GetComplexComponentsCount(IFCUserDataValueType* t) { return Number([&] { return Type(t).GetComplexComponentsCount(); }); }
char16_t* IFCUserDataValueType_ToJSON(IFCUserDataValueType* t) { return JsonText([&](Json::Value& json) { Type(t).ToJSON(json); }); }
void IFCUserDataValueType_Delete(IFCUserDataValueType* t) { Release(t); }
// clang-format on

bool IFCUserDataValueType_SetType(IFCUserDataValueType* type, const char16_t* ifcType,
                                  const char16_t* primitiveType)
{
    return Flag([&] { return Type(type).SetType(Wide(ifcType), Wide(primitiveType)); });
}

// clang-format off
char16_t* IFCUserDataValue_GetAsString(IFCUserDataValue* v) { return Text([&] { return Value(v).GetValueAsString(); }); }
char16_t* IFCUserDataValue_GetAsDisplayString(IFCUserDataValue* v) { return Text([&] { return Value(v).GetValueDisplayString(); }); }
int64_t IFCUserDataValue_GetAsInt(IFCUserDataValue* v) { return Guard<int64_t>(0, [&] { return static_cast<int64_t>(Value(v).GetValueAsInt()); }); }
double IFCUserDataValue_GetAsReal(IFCUserDataValue* v) { return Guard<double>(0.0, [&] { return Value(v).GetValueAsReal(); }); }
bool IFCUserDataValue_GetAsBool(IFCUserDataValue* v) { return Flag([&] { return Value(v).GetValueAsBool(); }); }
int32_t IFCUserDataValue_GetAsLogical(IFCUserDataValue* v) { return Guard<int32_t>(2, [&] { return static_cast<int32_t>(Value(v).GetValueAsLogical()); }); }
char16_t* IFCUserDataValue_GetDefinition(IFCUserDataValue* v) { return Text([&] { return Value(v).GetValueDefinition(); }); }
bool IFCUserDataValue_IsReferenced(IFCUserDataValue* v) { return Flag([&] { return Value(v).IsReferenced(); }); }
IFCUserDataValueType* IFCUserDataValue_GetDataType(IFCUserDataValue* v) { return NewView([&] { return Value(v).GetDataType(); }); }
IFCUserDataValue* IFCUserDataValue_GetSubValue(IFCUserDataValue* v, int32_t index) { return NewView([&] { return Value(v).GetSubValue(index); }); }
bool IFCUserDataValue_SetValue(IFCUserDataValue* v, const char16_t* text) { return Flag([&] { return Value(v).SetValue(Wide(text)); }); }
bool IFCUserDataValue_SetIntValue(IFCUserDataValue* v, int64_t number) { return Flag([&] { return Value(v).SetValue(static_cast<long long>(number)); }); }
bool IFCUserDataValue_SetDoubleValue(IFCUserDataValue* v, double number) { return Flag([&] { return Value(v).SetValue(number); }); }
bool IFCUserDataValue_SetBoolValue(IFCUserDataValue* v, bool flag) { return Flag([&] { return Value(v).SetBoolValue(flag); }); }
bool IFCUserDataValue_SetLogicalValue(IFCUserDataValue* v, int32_t logical) { return Flag([&] { return Value(v).SetLogicalValue(logical); }); }
char16_t* IFCUserDataValue_ToJSON(IFCUserDataValue* v) { return JsonText([&](Json::Value& json) { Value(v).ToJSON(json); }); }
void IFCUserDataValue_Delete(IFCUserDataValue* v) { Release(v); }
// clang-format on
