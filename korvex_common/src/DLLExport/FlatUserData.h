#pragma once
// Flat exports of user data (the XML document beside every element record, its property
// views and named data sections) and of IFC user data (property sets, properties, value
// types and values). Every getter that returns a view makes a new one, which the host
// releases with its family's _Delete; a view stays usable while its document lives and
// its nodes are not removed. Errors of the IFC data (an index outside its list, a kind
// the property does not have) are reported with their message and the failure value.

#include "KXExport.h"
#include "model/ElementSynchronisationInfo.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataProperty.h"
#include "model/IFCUserDataPropertySet.h"
#include "model/IFCUserDataValue.h"
#include "model/IFCUserDataValueType.h"
#include "model/KorvexUserData.h"
#include "model/KorvexXMLProperties.h"
#include "model/KorvexXMLPropertySets.h"

#include <tinyxml.h>

#include <cstdint>

extern "C"
{
    // ---- User-data documents ----
    KX_EXPORT KorvexUserData* KorvexUserData_Create();
    // 0, also for an empty text; 123000 plus the XML parser's error number, the document
    // then left as it was (not half read: the host keeps the document it had).
    KX_EXPORT int32_t KorvexUserData_ReadFromMemory(KorvexUserData* userData, const char* xml);
    // Owned by the document, valid until its next parse.
    KX_EXPORT const char* KorvexUserData_GetLastParseErrorMsg(KorvexUserData* userData);
    // The compact text's length in bytes; the text (no NUL) is copied when it fits.
    KX_EXPORT int32_t KorvexUserData_Serialize(KorvexUserData* userData, char* buffer, int32_t size);
    KX_EXPORT bool KorvexUserData_IsDefault(KorvexUserData* userData);
    KX_EXPORT void KorvexUserData_MakeDefault(KorvexUserData* userData);
    // The named data section exists.
    KX_EXPORT bool KorvexUserData_HasData(KorvexUserData* userData, const char* name);
    // The section's children as compact XML; null when it has none. A missing section is
    // made empty first.
    KX_EXPORT char16_t* KorvexUserData_GetData(KorvexUserData* userData, const char* name);
    // The section becomes the XML element of the text (its name, attributes and children);
    // a text that does not parse changes nothing, no section is made for it.
    KX_EXPORT void KorvexUserData_SetData(KorvexUserData* userData, const char* name, const char16_t* xml);
    KX_EXPORT void KorvexUserData_ClearData(KorvexUserData* userData, const char* name);
    KX_EXPORT bool KorvexUserData_HasElementSynchronization(KorvexUserData* userData);
    // The target flag tells whether the settings' target is elementId.
    KX_EXPORT void KorvexUserData_GetElementSynchronization(KorvexUserData* userData,
                                                            ElementSynchronisationInfo* out,
                                                            const char* elementId);
    KX_EXPORT KorvexXMLProperties* KorvexUserData_GetProperties(KorvexUserData* userData);
    KX_EXPORT KorvexXMLPropertySets* KorvexUserData_GetPropertySets(KorvexUserData* userData);
    KX_EXPORT IFCUserData* KorvexUserData_GetIfcProperties(KorvexUserData* userData);
    // Compact JSON; null when the document has no JSON form.
    KX_EXPORT char16_t* KorvexUserData_ToJson(KorvexUserData* userData);
    // Text that is no JSON, or JSON the document refuses, changes nothing and is reported;
    // null and an empty text (the null of ToJson, handed back) take nothing.
    KX_EXPORT void KorvexUserData_FromJson(KorvexUserData* userData, const char16_t* json);
    KX_EXPORT void KorvexUserData_Delete(KorvexUserData* userData);

    // ---- Property values of a document ----
    KX_EXPORT bool KorvexXMLProperties_IsEmpty(KorvexXMLProperties* properties);
    KX_EXPORT void KorvexXMLProperties_Clear(KorvexXMLProperties* properties);
    KX_EXPORT bool KorvexXMLProperties_HasUniquePropertyValue(KorvexXMLProperties* properties,
                                                              const char* name);
    // Null when the property does not exist.
    KX_EXPORT char16_t* KorvexXMLProperties_GetUniquePropertyValue(KorvexXMLProperties* properties,
                                                                   const char* name);
    KX_EXPORT char16_t* KorvexXMLProperties_GetUniquePropertyValueOrDefault(KorvexXMLProperties* properties,
                                                                            const char* name,
                                                                            const char16_t* defaultValue);
    KX_EXPORT bool KorvexXMLProperties_SetUniquePropertyValue(KorvexXMLProperties* properties,
                                                              const char* name, const char16_t* value);
    // The bytes stored as a CDATA section.
    KX_EXPORT bool KorvexXMLProperties_SetUniquePropertyCDataValue(KorvexXMLProperties* properties,
                                                                   const char* name, const char* bytes,
                                                                   int32_t length);
    KX_EXPORT bool KorvexXMLProperties_ClearUniqueProperty(KorvexXMLProperties* properties, const char* name);
    KX_EXPORT TiXmlElement* KorvexXMLProperties_GetFirstUniqueProperty(KorvexXMLProperties* properties);
    KX_EXPORT void KorvexXMLProperties_Delete(KorvexXMLProperties* properties);

    // ---- Property sets of a document ----
    KX_EXPORT TiXmlElement* KorvexXMLPropertySets_GetFirstSet(KorvexXMLPropertySets* sets);
    KX_EXPORT TiXmlElement* KorvexXMLPropertySets_NextSet(TiXmlElement* set);
    // Appended when missing.
    KX_EXPORT TiXmlElement* KorvexXMLPropertySets_GetSet(KorvexXMLPropertySets* sets, const char16_t* name);
    KX_EXPORT void KorvexXMLPropertySets_Delete(KorvexXMLPropertySets* sets);

    // ---- IFC user data ----
    KX_EXPORT IFCUserData* IFCUserData_Create();
    KX_EXPORT int32_t IFCUserData_GetPropertySetsCount(IFCUserData* ifc);
    KX_EXPORT IFCUserDataPropertySet* IFCUserData_GetPropertySet(IFCUserData* ifc, int32_t index);
    // Appended when missing.
    KX_EXPORT IFCUserDataPropertySet* IFCUserData_GetPropertySetByName(IFCUserData* ifc,
                                                                       const char16_t* name);
    KX_EXPORT bool IFCUserData_HasProperty(IFCUserData* ifc, const char16_t* setName,
                                           const char16_t* propertyName);
    KX_EXPORT char16_t* IFCUserData_ToJSON(IFCUserData* ifc);
    KX_EXPORT void IFCUserData_Delete(IFCUserData* ifc);

    KX_EXPORT char16_t* IFCUserDataPropertySet_GetName(IFCUserDataPropertySet* set);
    KX_EXPORT char16_t* IFCUserDataPropertySet_GetDisplayName(IFCUserDataPropertySet* set);
    KX_EXPORT int32_t IFCUserDataPropertySet_GetPropertiesCount(IFCUserDataPropertySet* set);
    KX_EXPORT IFCUserDataProperty* IFCUserDataPropertySet_GetProperty(IFCUserDataPropertySet* set,
                                                                      int32_t index);
    // Appended when missing.
    KX_EXPORT IFCUserDataProperty* IFCUserDataPropertySet_GetPropertyByName(IFCUserDataPropertySet* set,
                                                                            const char16_t* name);
    KX_EXPORT bool IFCUserDataPropertySet_HasProperty(IFCUserDataPropertySet* set, const char16_t* name);
    KX_EXPORT bool IFCUserDataPropertySet_IsApplicableOnEntity(IFCUserDataPropertySet* set,
                                                               const char16_t* entity);
    KX_EXPORT char16_t* IFCUserDataPropertySet_ToJSON(IFCUserDataPropertySet* set);
    KX_EXPORT void IFCUserDataPropertySet_Delete(IFCUserDataPropertySet* set);

    KX_EXPORT char16_t* IFCUserDataProperty_GetName(IFCUserDataProperty* property);
    KX_EXPORT char16_t* IFCUserDataProperty_GetDisplayName(IFCUserDataProperty* property);
    KX_EXPORT char16_t* IFCUserDataProperty_GetDescription(IFCUserDataProperty* property);
    KX_EXPORT int32_t IFCUserDataProperty_GetTypeEnum(IFCUserDataProperty* property);
    // False when the property has that kind already.
    KX_EXPORT bool IFCUserDataProperty_SetPropertyType(IFCUserDataProperty* property, int32_t type);
    KX_EXPORT bool IFCUserDataProperty_IsCustom(IFCUserDataProperty* property);
    KX_EXPORT int32_t IFCUserDataProperty_GetValuesCount(IFCUserDataProperty* property);
    KX_EXPORT IFCUserDataValue* IFCUserDataProperty_GetValue(IFCUserDataProperty* property, int32_t index,
                                                             int32_t column);
    KX_EXPORT IFCUserDataValueType* IFCUserDataProperty_GetValueType(IFCUserDataProperty* property,
                                                                     int32_t column);
    KX_EXPORT char16_t* IFCUserDataProperty_GetValueAsString(IFCUserDataProperty* property);
    KX_EXPORT char16_t* IFCUserDataProperty_GetValueAsDisplayString(IFCUserDataProperty* property);
    KX_EXPORT char16_t* IFCUserDataProperty_ToJSON(IFCUserDataProperty* property);
    KX_EXPORT void IFCUserDataProperty_Delete(IFCUserDataProperty* property);

    KX_EXPORT char16_t* IFCUserDataValueType_GetIfcType(IFCUserDataValueType* type);
    KX_EXPORT char16_t* IFCUserDataValueType_GetDisplayName(IFCUserDataValueType* type);
    KX_EXPORT char16_t* IFCUserDataValueType_GetDefinition(IFCUserDataValueType* type);
    KX_EXPORT char16_t* IFCUserDataValueType_GetUnit(IFCUserDataValueType* type);
    KX_EXPORT char16_t* IFCUserDataValueType_GetUnitName(IFCUserDataValueType* type);
    KX_EXPORT int32_t IFCUserDataValueType_GetPrimitiveTypeEnum(IFCUserDataValueType* type);
    KX_EXPORT bool IFCUserDataValueType_HasBaseType(IFCUserDataValueType* type);
    KX_EXPORT bool IFCUserDataValueType_IsDerived(IFCUserDataValueType* type);
    // The type itself when it has no base.
    KX_EXPORT IFCUserDataValueType* IFCUserDataValueType_GetBaseType(IFCUserDataValueType* type);
    KX_EXPORT int32_t IFCUserDataValueType_GetComplexComponentsCount(IFCUserDataValueType* type);
    KX_EXPORT bool IFCUserDataValueType_SetType(IFCUserDataValueType* type, const char16_t* ifcType,
                                                const char16_t* primitiveType);
    KX_EXPORT char16_t* IFCUserDataValueType_ToJSON(IFCUserDataValueType* type);
    KX_EXPORT void IFCUserDataValueType_Delete(IFCUserDataValueType* type);

    KX_EXPORT char16_t* IFCUserDataValue_GetAsString(IFCUserDataValue* value);
    KX_EXPORT char16_t* IFCUserDataValue_GetAsDisplayString(IFCUserDataValue* value);
    KX_EXPORT int64_t IFCUserDataValue_GetAsInt(IFCUserDataValue* value);
    KX_EXPORT double IFCUserDataValue_GetAsReal(IFCUserDataValue* value);
    KX_EXPORT bool IFCUserDataValue_GetAsBool(IFCUserDataValue* value);
    // 0 false, 1 true, 2 unknown.
    KX_EXPORT int32_t IFCUserDataValue_GetAsLogical(IFCUserDataValue* value);
    KX_EXPORT char16_t* IFCUserDataValue_GetDefinition(IFCUserDataValue* value);
    KX_EXPORT bool IFCUserDataValue_IsReferenced(IFCUserDataValue* value);
    KX_EXPORT IFCUserDataValueType* IFCUserDataValue_GetDataType(IFCUserDataValue* value);
    // The value itself: a value has one component.
    KX_EXPORT IFCUserDataValue* IFCUserDataValue_GetSubValue(IFCUserDataValue* value, int32_t index);
    // The setters store nothing and answer false for a value of a complex type.
    KX_EXPORT bool IFCUserDataValue_SetValue(IFCUserDataValue* value, const char16_t* text);
    KX_EXPORT bool IFCUserDataValue_SetIntValue(IFCUserDataValue* value, int64_t number);
    // 17 decimals.
    KX_EXPORT bool IFCUserDataValue_SetDoubleValue(IFCUserDataValue* value, double number);
    KX_EXPORT bool IFCUserDataValue_SetBoolValue(IFCUserDataValue* value, bool flag);
    // 1 "true", 0 "false", anything else "unknown".
    KX_EXPORT bool IFCUserDataValue_SetLogicalValue(IFCUserDataValue* value, int32_t logical);
    KX_EXPORT char16_t* IFCUserDataValue_ToJSON(IFCUserDataValue* value);
    KX_EXPORT void IFCUserDataValue_Delete(IFCUserDataValue* value);
}
