/*
 * Spells each name once, as a C string in a fixed array, and gives each entry a constant of the
 * same name that is read from the array by its index. Since the constants take their text from the
 * array, a changed spelling there reaches them by itself. What ties the two halves together is the
 * index alone, so they have to be edited together. Everything is constexpr, so nothing runs or
 * allocates when a program loads.
 */
#pragma once
// The element and attribute names of the user-data XML: one table shared by the user-data
// document, the IFC user data stored in it and the catalogue of IFC definitions, so that
// all of them read and write the same names. Each name has a named constant; the table
// keeps the order the names are known by.

namespace UserDataXml
{
// Has to equal the number of entries below. A further entry without raising it does not compile,
// while a count that is too high does, and leaves null pointers at the end of the table.
inline constexpr int NameCount = 40;

// New names belong at the end: with a name inserted at 5, Names[5] would no longer be "Multiple",
// and the constant Multiple and those after it would silently change their text.
inline constexpr const char* Names[NameCount] = {
    "KorvexUserData",          // 0
    "Properties",              // 1
    "CustomProperties",        // 2
    "version",                 // 3
    "Unique",                  // 4
    "Multiple",                // 5
    "IFCEntities",             // 6
    "IFCEntity",               // 7
    "IFCProperty",             // 8
    "IFCPropertySet",          // 9
    "Name",                    // 10
    "DisplayName",             // 11
    "Definition",              // 12
    "Description",             // 13
    "IFCValueType",            // 14
    "PrimitiveType",           // 15
    "Updated",                 // 16
    "IFCDefiningValueType",    // 17
    "IFCDefinedValueType",     // 18
    "NominalValue",            // 19
    "ReferenceValue",          // 20
    "LowerBoundValue",         // 21
    "UpperBoundValue",         // 22
    "ListValue",               // 23
    "EnumerationValue",        // 24
    "DefiningValue",           // 25
    "DefinedValue",            // 26
    "TableValue",              // 27
    "Min",                     // 28
    "Max",                     // 29
    "MaxLength",               // 30
    "ValueUnit",               // 31
    "Unit",                    // 32
    "Referenced",              // 33
    "BoundedValue",            // 34
    "EnumeratedValue",         // 35
    "AllowedValues",           // 36
    "Value",                   // 37
    "Custom",                  // 38
    "Attributes",              // 39
};

// These constants are pointers to the table's strings, so a name read from a document has to be
// compared by its characters, not by its address.
inline constexpr const char* KorvexUserData = Names[0];
inline constexpr const char* Properties = Names[1];
inline constexpr const char* CustomProperties = Names[2];
// Lower case, unlike the other names; XML tells the cases apart, so the spelling has to stay.
inline constexpr const char* version = Names[3];
inline constexpr const char* Unique = Names[4];
inline constexpr const char* Multiple = Names[5];
inline constexpr const char* IFCEntities = Names[6];
inline constexpr const char* IFCEntity = Names[7];
inline constexpr const char* IFCProperty = Names[8];
inline constexpr const char* IFCPropertySet = Names[9];
inline constexpr const char* Name = Names[10];
inline constexpr const char* DisplayName = Names[11];
inline constexpr const char* Definition = Names[12];
inline constexpr const char* Description = Names[13];
inline constexpr const char* IFCValueType = Names[14];
inline constexpr const char* PrimitiveType = Names[15];
inline constexpr const char* Updated = Names[16];
inline constexpr const char* IFCDefiningValueType = Names[17];
inline constexpr const char* IFCDefinedValueType = Names[18];
inline constexpr const char* NominalValue = Names[19];
inline constexpr const char* ReferenceValue = Names[20];
inline constexpr const char* LowerBoundValue = Names[21];
inline constexpr const char* UpperBoundValue = Names[22];
inline constexpr const char* ListValue = Names[23];
inline constexpr const char* EnumerationValue = Names[24];
inline constexpr const char* DefiningValue = Names[25];
inline constexpr const char* DefinedValue = Names[26];
inline constexpr const char* TableValue = Names[27];
inline constexpr const char* Min = Names[28];
inline constexpr const char* Max = Names[29];
inline constexpr const char* MaxLength = Names[30];
inline constexpr const char* ValueUnit = Names[31];
inline constexpr const char* Unit = Names[32];
inline constexpr const char* Referenced = Names[33];
inline constexpr const char* BoundedValue = Names[34];
inline constexpr const char* EnumeratedValue = Names[35];
inline constexpr const char* AllowedValues = Names[36];
inline constexpr const char* Value = Names[37];
inline constexpr const char* Custom = Names[38];
inline constexpr const char* Attributes = Names[39];
} // namespace UserDataXml
