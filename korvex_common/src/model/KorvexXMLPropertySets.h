#pragma once
// A view of the "Psets" data child of a user-data document: property sets ("Pset"
// elements) told apart by their "Guid" or "Name" attribute, each holding property
// elements told apart by their "Guid". The view owns nothing.

#include "KXExport.h"

#include <json/value.h>
#include <tinyxml.h>

#include <string>
#include <unordered_set>

class KX_EXPORT KorvexXMLPropertySets
{
public:
    explicit KorvexXMLPropertySets(TiXmlNode& psets);
    ~KorvexXMLPropertySets() {}

    TiXmlElement* GetFirstPset();
    // The first "Pset" whose attribute equals the text exactly; a new "Pset" carrying it
    // is appended when there is none. A text XML cannot carry (no UTF-8 or UTF-16 form, a
    // NUL, a control character) throws KXException "Invalid XML text: ...", adding nothing.
    TiXmlElement* GetPsetByGuid(const std::string& guid);
    TiXmlElement* GetPsetByName(const std::string& name);
    TiXmlElement* GetPsetByName(const std::wstring& name);
    // Always false: an empty Psets element still stands for the data child.
    bool IsEmpty() const { return false; }
    void Clear();
    // Replaces the content with one serialised element (its attributes and children);
    // an empty text only clears. A text that does not parse (or nests too deeply) changes
    // nothing: it is recorded as the document's parse error when none is recorded yet, and
    // throws KXException "Invalid property sets XML: " and TinyXML's reason, so that the
    // document is not stored without the property sets the text held.
    void SetFromSerializedData(const std::string& xml);

    // One member per Pset Guid: the Pset's attributes and "properties", one member per
    // property Guid with the property's attributes and its text as "Value". Psets
    // without children are left out.
    void ToJson(Json::Value& out) const;
    // Members (Pset Guids) with "properties" update their Psets or append one: other
    // members become attributes; each property Guid updates its properties or appends one
    // carrying that Guid, whose members become attributes ("Value" its text, null removes
    // the attribute). A Guid names what ToJson shows under it: every element of that Guid
    // ("" one without), so what was posted reads back as it was posted. The whole
    // object is checked first: an attribute name XML cannot carry, a Guid or text it cannot
    // carry (no UTF-8, a NUL, a control character) or a property text that is no JSON
    // string throws, with nothing changed.
    void SetFromJson(const Json::Value& json);
    // Throws what SetFromJson would for the object, writing nothing.
    static void CheckJson(const Json::Value& json);
    // CheckJson, and KXException "XML element with more than 1024 attributes" for a set or
    // a property the merge would give more attributes than the reader takes
    // (KXXMLUtils::MaxAttributesPerElement), counting those it has.
    void CheckMerge(const Json::Value& json) const;

private:
    // Restores what a host stored (KorvexUserData::RestoreFromJson).
    friend class KorvexUserData;

    // SetFromJson and CheckMerge; storedNames: the JSON is what the data itself gave when it
    // was stored, and each attribute name a document may hold is taken as it stands.
    void SetFromJson(const Json::Value& json, bool storedNames);
    void CheckMerge(const Json::Value& json, bool storedNames) const;
    // CheckJson, taking the attribute names the stored sets hold (held) as they stand.
    static void CheckJson(const Json::Value& json, const std::unordered_set<std::string>* held,
                          bool storedNames = false);
    TiXmlElement* GetPsetBy(const char* attribute, const std::string& value);
    static void ApplyProperty(TiXmlElement& property, const Json::Value& value);

    TiXmlNode* psetsElement;
};
