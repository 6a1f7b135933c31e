#pragma once
// One IFC property set: a view over an "IFCPropertySet" element, holding named
// properties and the IFC entities the set applies to.

#include "KXExport.h"
#include "model/IFCUserDataProperty.h"

#include <json/value.h>
#include <tinyxml.h>

#include <string>
#include <vector>

class KX_EXPORT IFCUserDataPropertySet
{
public:
    explicit IFCUserDataPropertySet(TiXmlNode& node);
    // A copy is a view of the same node and never owns it.
    IFCUserDataPropertySet(const IFCUserDataPropertySet& other);
    IFCUserDataPropertySet& operator=(const IFCUserDataPropertySet& other);
    virtual ~IFCUserDataPropertySet();

    // The getter appends an empty "Name" when missing.
    std::wstring GetPropertySetName() const;
    std::wstring GetPropertySetDisplayName() const;
    void SetPropertySetName(const std::wstring& name);

    int GetPropertiesCount() const;
    bool HasProperties() const;
    bool HasProperty(const std::wstring& name) const;
    // Throws IFCUserDataException "GetProperty index out of range." for an index the set
    // does not hold.
    IFCUserDataProperty GetProperty(int index);
    // The first property of that name; appended with that name when there is none.
    IFCUserDataProperty GetProperty(const std::wstring& name);
    std::vector<IFCUserDataProperty> ListProperties();
    void ListProperties(std::vector<IFCUserDataProperty>& properties);

    bool IsApplicableOnEntity(const std::wstring& entity) const;

    // Merges a set of new data (whose children it moves out): each property it brings
    // replaces the own property of that name whole, its other children replace the own
    // children of their names; what it does not mention stays.
    void ProcessNewData(IFCUserDataPropertySet& newSet);

    void ToJSON(Json::Value& json) const;

    TiXmlNode* GetSetNode() const { return setNode; }

protected:
    TiXmlNode* setNode;
    bool ownsNode; // false in every set the library makes; a host's own set may own its node

private:
    // The first property of that name, or null; reads names without appending them.
    TiXmlElement* FindProperty(const std::string& name) const;
};
