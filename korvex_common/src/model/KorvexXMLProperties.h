#pragma once
// Views of the named values of a user-data document: single values (one element per
// name, its text the value) and, under the Properties element, multiple values (the
// same element name repeated once per value). The views own nothing; they stay valid
// while the elements they point to live.

#include "KXExport.h"
#include "NonCopyable.h"

#include <json/value.h>
#include <tinyxml.h>

#include <string>
#include <utility>
#include <vector>

class KX_EXPORT KorvexXMLUniqueProperties : public NonCopyable
{
public:
    // A view whose values are the child elements of node itself.
    explicit KorvexXMLUniqueProperties(TiXmlNode& node);
    KorvexXMLUniqueProperties(const KorvexXMLUniqueProperties& other);
    ~KorvexXMLUniqueProperties() = default;

    TiXmlElement& GetRootNode() const { return *baseNode->ToElement(); }
    TiXmlElement* GetFirstUniqueProperty() const;
    bool IsEmpty() const;
    // Removes every child of the view's node.
    void Clear();
    bool ClearUniqueProperty(const char* name);

    // The text of the first element of that name; the default when there is none.
    std::string GetUniquePropertyValue(const char* name, const std::string& defaultValue) const;
    std::wstring GetUniquePropertyValue(const char* name, const std::wstring& defaultValue) const;
    int GetUniquePropertyValue(const char* name, int defaultValue) const;
    double GetUniquePropertyValue(const char* name, double defaultValue) const;
    long long GetUniquePropertyValue(const char* name, long long defaultValue) const;

    // True when the value exists; a given out pointer receives the value, or 0 or an
    // empty text when there is none.
    bool HasUniquePropertyValue(const char* name) const;
    bool HasUniquePropertyValue(const char* name, int* out) const;
    bool HasUniquePropertyValue(const char* name, double* out) const;
    bool HasUniquePropertyValue(const char* name, std::string* out) const;
    bool HasUniquePropertyValue(const char* name, std::wstring* out) const;
    bool HasUniquePropertyValue(const char* name, long long* out) const;

    // False when the value already held exactly that text. An empty name throws
    // KXException "XML Element with empty name is invalid", a name XML cannot carry
    // "Invalid XML name: NAME", a value XML cannot carry (no UTF-8 or UTF-16 form, a NUL,
    // a control character but tab and line breaks) "Invalid XML text: ..."; none of them
    // writes anything. A CDATA value may hold "]]>" (written across two sections).
    bool SetUniquePropertyValue(const char* name, const std::string& value, bool cdata = false);
    bool SetUniquePropertyValue(const char* name, const std::wstring& value);
    bool SetUniquePropertyValue(const char* name, int value);
    bool SetUniquePropertyValue(const char* name, long long value);
    // 15 significant digits.
    bool SetUniquePropertyValue(const char* name, double value);
    bool SetUniquePropertyAttribute(const char* name, const char* attribute, const std::string& value);
    // Sets each name's value in turn (a later value of a name wins), as many as a page
    // posts: every name is found once through an index of the values, not by a walk along
    // them. All names and texts are checked first, as the single setter checks them: one
    // it would refuse throws its exception and nothing is written. True when a stored text
    // changed.
    bool SetUniquePropertyValues(const std::vector<std::pair<std::string, std::string>>& values);

    // One member per name: the element name unchanged, the text of its first element (the
    // one lookups and setters take) as a JSON string.
    void ToJson(Json::Value& out) const;
    // Strings, numbers and null (removal) per member; an object sets "value" and its
    // other members as attributes of the value. Booleans, arrays and objects without
    // "value" are ignored. The whole object is checked before anything is written: a name
    // or text the setters would refuse throws their exception, and an attribute that is
    // an object or array the JSON library's type error, with nothing changed.
    void SetFromJson(const Json::Value& json);
    // Throws what SetFromJson would for the object, writing nothing.
    static void CheckJson(const Json::Value& json);
    // CheckJson, and KXException "XML element with more than 1024 attributes" for a value
    // the merge would give more attributes than the reader takes
    // (KXXMLUtils::MaxAttributesPerElement), counting those it has.
    void CheckMerge(const Json::Value& json) const;

protected:
    // Makes uniqueElement usable before a write.
    virtual void InitUnique();

    TiXmlNode* baseNode;
    TiXmlNode* uniqueElement;

private:
    // Restores what a host stored (KorvexUserData::RestoreFromJson).
    friend class KorvexUserData;
    // The values by name, for writers of many values.
    class Index;

    // SetFromJson and CheckMerge; storedNames: the JSON is what the data itself gave when it
    // was stored, and each name a document may hold is taken as it stands.
    void SetFromJson(const Json::Value& json, bool storedNames);
    void CheckMerge(const Json::Value& json, bool storedNames) const;
    // CheckJson, taking the names and attributes held in the values as they stand.
    static void CheckJson(const Json::Value& json, const Index* held);
    const TiXmlElement* FindUnique(const char* name) const;
    TiXmlElement* UniqueForWriting(const char* name);
    TiXmlElement* UniqueForWriting(Index& index, const std::string& name);
    void SetPropertyJsonValue(Index& index, const std::string& name, const Json::Value& value);
};

// Over the Properties element: single values under its "Unique" child, multiple values
// under its "Multiple" child; either child is created on the first write.
class KX_EXPORT KorvexXMLProperties : public KorvexXMLUniqueProperties
{
public:
    explicit KorvexXMLProperties(TiXmlNode& node);
    KorvexXMLProperties(const KorvexXMLProperties& other);

    // Appends a value at the end of the name's values. An empty name throws KXException
    // "XML Element with empty name is invalid", a name XML cannot carry "Invalid XML
    // name: NAME", a value it cannot carry "Invalid XML text: ..."; none appends anything.
    void AddPropertyValue(const char* name, const std::wstring& value);
    void AddPropertyValue(const char* name, int value);
    void AddPropertyValue(const char* name, long long value);

    int GetPropertiesCount(const char* name) const;
    // The index-th value of the name (from 0); 0 or empty when there is none.
    int GetPropertyIntValue(const char* name, int index) const;
    long long GetPropertyLongValue(const char* name, int index) const;
    std::wstring GetPropertyStringValue(const char* name, int index) const;
    void RemovePropertyValue(const char* name, int index);
    void ClearProperty(const char* name);
    TiXmlElement* GetFirstNonUniqueProperty() const;

    bool IsEmpty() const;
    void Clear();

    // "unique" (when there are single values) and "multiple" (an array of texts per name).
    void ToJson(Json::Value& out) const;
    // Takes the single values of "unique"; "multiple" is not read back.
    void SetFromJson(const Json::Value& json);

protected:
    void InitUnique() override;
    void InitMultiple();

    TiXmlNode* multipleElement;

private:
    const TiXmlElement* FindValue(const char* name, int index) const;
    TiXmlElement* AppendValue(const char* name);
};
