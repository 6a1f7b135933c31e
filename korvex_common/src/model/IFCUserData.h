#pragma once
// The IFC property data of an element, or of a catalogue of definitions: named property
// sets of typed properties, kept as an XML subtree. IFCUserData and the views it hands
// out copy nothing: every read and write goes straight to the XML.

#include "KXExport.h"
#include "ViewAnchor.h"
#include "model/IFCUserDataProperty.h"
#include "model/IFCUserDataPropertySet.h"
#include "xml/KXXMLUtils.h"

#include <json/value.h>
#include <tinyxml.h>

#include <string>
#include <vector>

class KX_EXPORT IFCUserData
{
public:
    // Owns a new root element "IFC" that belongs to no document.
    IFCUserData();
    // A view over root (an element), which it does not own; brings the data merged in
    // by wrappers into place (see PostProcess).
    explicit IFCUserData(TiXmlNode& root);
    // A view of the same root, never owning it.
    IFCUserData(IFCUserData& other);
    IFCUserData& operator=(const IFCUserData&) = delete;
    virtual ~IFCUserData();

    int GetPropertySetsCount() const;
    bool HasPropertySets() const;
    // Throws IFCUserDataException "Property set index out of bounds".
    IFCUserDataPropertySet GetPropertySet(int index);
    // The first set of that name; appended with that name when there is none.
    IFCUserDataPropertySet GetPropertySet(const std::wstring& name);
    // Looks in the first set of that name only.
    bool HasProperty(const std::wstring& setName, const std::wstring& propertyName) const;
    // HasProperty with the names of property and of its set; property may belong to other
    // data (a catalogue of definitions, say).
    bool HasProperty(const IFCUserDataProperty& property) const;
    std::vector<IFCUserDataPropertySet> ListPropertySets();
    std::vector<IFCUserDataProperty> ListProperties();

    // Free-form attributes under "Attributes"; a name may hold several values. The
    // writers throw IFCUserDataException "Invalid XML name: NAME" (and write nothing) for
    // a name that XML cannot carry as an element name.
    void AddAttribute(const std::wstring& name, const std::wstring& value, const std::wstring& type);
    void ClearAttribute(const std::wstring& name);
    void SetAttribute(const std::wstring& name, const std::wstring& value, const std::wstring& type);

    // Merges the property data of a UTF-8 XML text. 0 on success; TinyXML's error id
    // when the text does not parse (1 when it nests too deeply or is no well-formed XML,
    // as xmllint judges it); -1 when text follows the last node. Nothing is merged unless
    // the result is 0.
    int Parse(const char* xmlText);
    // Parse with the texts taken as the space says: condensed for documents from outside
    // (the definitions service's), whose layout is no part of their names and values.
    int Parse(const char* xmlText, KXXMLUtils::TextSpace space);

    // The local time as "YYYY-MM-DD hh:mm:ss", for "Updated".
    static std::string FormatNow();

    void ToJSON(Json::Value& json) const;
    // For a caller that takes the data only as it has it: throws KXException "The MEMBER is
    // not taken: …" unless the form asks for no change (null, empty, or the form ToJSON
    // gives, numbers alike by their value). Changes nothing. (The element routes lay a post
    // over the data with SetFromJson instead.)
    void CheckUnchangedJson(const Json::Value& posted, const std::string& member) const;
    // Takes the data as ToJSON writes it (a restore, a copy, a new element, a post against an
    // element): what it changed is changed and the rest keeps what the root holds beside the
    // form (IFCUserDataJsonReader::Take); null and {} ask for nothing. JSON of another form,
    // or a change that would lose what the form leaves out, throws KXException "The member
    // "ifc" is not taken: …", nothing changed.
    void SetFromJson(const Json::Value& json);

    TiXmlNode* GetRootNode() const { return Root(); }
    // What the handles that view into the data hold of it; merges and replacements, which
    // may remove elements, are noted on it.
    ViewAnchor& GetViewAnchor() { return anchor; }

protected:
    // The root, made when an owning data is first used.
    TiXmlNode* Root() const;

    bool ownsNode;
    mutable TiXmlNode* rootNode;
    ViewAnchor anchor;

private:
    // Empties the merge wrappers into the root and leaves exactly one "Updated", holding
    // the newest time seen.
    void PostProcess();
    void ProcessNewData(TiXmlElement& newRoot);
    TiXmlElement* FindPropertySet(const std::string& name) const;
};
