/*
 * Gives access to a property set through its XML node: properties are found by index or by name,
 * merged from another set, and written to JSON. The properties handed out are views into the same
 * tree, so changes made through them show here at once. Lookup by name takes the first match, and
 * GetProperty adds the property when there is none. ToJSON writes the properties keyed by name
 * first, and walks them a second time only when that object loses their order or a repeated name.
 */
#include "IFCUserDataPropertySet.h"

#include "CKXLogger.h"
#include "IFCUserDataNodes.h"
#include "UserDataXml.h"
#include "xml/KXXMLUtils.h"

#include <memory>

using namespace IFCUserDataNodes;

namespace
{
// The JSON of one property of a set. A property whose kind or value types do not resolve
// (kept from before such types were refused, or merged from outside) has no typed form: it
// keeps its name and kind text, the failure goes to the log, and the set's other
// properties, and the rest of the document, keep theirs.
void PropertyJson(const IFCUserDataProperty& property, Json::Value& json)
{
    std::string failure;
    // Both forms of the exception occur below ToJSON: kind and index errors are thrown as
    // pointers, text and column errors by value. Either one costs only this property its values.
    try
    {
        property.ToJSON(json);
        return;
    }
    catch (IFCUserDataException* e)
    {
        // A pointer caught this way belongs to the handler, so it is deleted at the end of the
        // block, after its message was copied.
        const std::unique_ptr<IFCUserDataException> owned(e);
        failure = e->what();
    }
    catch (const IFCUserDataException& e)
    {
        failure = e.what();
    }
    // These getters do not look at the kind, so they work where ToJSON failed on it. Utf8Of is not
    // used, since it would throw again for a text it had just refused.
    const std::string name = KXXMLUtils::WcharToUtf8(property.GetPropertyName());
    // Drops what ToJSON had written before it failed, so that no half-filled property is left.
    json = Json::Value(Json::objectValue);
    json["name"] = name;
    json["display_name"] = KXXMLUtils::WcharToUtf8(property.GetPropertyDisplayName());
    json["type"] = KXXMLUtils::WcharToUtf8(property.GetPropertyType());
    KX_LOG_ERROR("IFC user data: the property {0} is written to JSON without its values: {1}", name, failure);
}
} // namespace

IFCUserDataPropertySet::IFCUserDataPropertySet(TiXmlNode& node) : setNode(&node), ownsNode(false)
{
}

// A copy shares the node but does not own it, so the node is not deleted twice. The copy is usable
// only as long as the node lives.
IFCUserDataPropertySet::IFCUserDataPropertySet(const IFCUserDataPropertySet& other)
    : setNode(other.setNode), ownsNode(false)
{
}

IFCUserDataPropertySet& IFCUserDataPropertySet::operator=(const IFCUserDataPropertySet& other)
{
    // Without this test an owning view assigned to itself would delete the node it goes on
    // pointing at.
    if (this != &other)
    {
        if (ownsNode)
            delete setNode;
        setNode = other.setNode;
        ownsNode = false;
    }
    return *this;
}

IFCUserDataPropertySet::~IFCUserDataPropertySet()
{
    if (ownsNode)
        delete setNode;
}

std::wstring IFCUserDataPropertySet::GetPropertySetName() const
{
    return ChildTextAppending(setNode, UserDataXml::Name);
}

std::wstring IFCUserDataPropertySet::GetPropertySetDisplayName() const
{
    std::wstring display = ChildText(setNode, UserDataXml::DisplayName);
    return display.empty() ? GetPropertySetName() : display;
}

void IFCUserDataPropertySet::SetPropertySetName(const std::wstring& name)
{
    SetChildText(setNode, UserDataXml::Name, name);
}

int IFCUserDataPropertySet::GetPropertiesCount() const
{
    return KXXMLUtils::CountChildElementsByName(setNode, UserDataXml::IFCProperty);
}

bool IFCUserDataPropertySet::HasProperties() const
{
    return KXXMLUtils::FirstChildElement(setNode, UserDataXml::IFCProperty) != nullptr;
}

TiXmlElement* IFCUserDataPropertySet::FindProperty(const std::string& name) const
{
    for (TiXmlElement* property = KXXMLUtils::FirstChildElement(setNode, UserDataXml::IFCProperty);
         property != nullptr; property = KXXMLUtils::NextSiblingElement(property, UserDataXml::IFCProperty))
    {
        // The comparison is exact, and the name is read without appending, so a property with no
        // Name child matches an empty name and stays unchanged.
        if (ChildTextUtf8(property, UserDataXml::Name) == name)
            return property;
    }
    return nullptr;
}

bool IFCUserDataPropertySet::HasProperty(const std::wstring& name) const
{
    return FindProperty(IFCUserDataNodes::Utf8Of(name)) != nullptr;
}

IFCUserDataProperty IFCUserDataPropertySet::GetProperty(int index)
{
    if (index < 0 || index >= GetPropertiesCount())
        throw IFCUserDataException("GetProperty index out of range.");
    return IFCUserDataProperty(*KXXMLUtils::FindChildElementByName(setNode, UserDataXml::IFCProperty, index, false));
}

IFCUserDataProperty IFCUserDataPropertySet::GetProperty(const std::wstring& name)
{
    // A name that Utf8Of refuses throws here, before anything is appended. HasProperty asks the
    // same question without adding a property.
    TiXmlElement* property = FindProperty(IFCUserDataNodes::Utf8Of(name));
    if (property == nullptr)
    {
        // The new property has only a name. Without a Type attribute it reads as a single value.
        property = KXXMLUtils::NewChildElementByName(*setNode, UserDataXml::IFCProperty);
        SetChildText(property, UserDataXml::Name, name);
    }
    return IFCUserDataProperty(*property);
}

std::vector<IFCUserDataProperty> IFCUserDataPropertySet::ListProperties()
{
    std::vector<IFCUserDataProperty> properties;
    ListProperties(properties);
    return properties;
}

void IFCUserDataPropertySet::ListProperties(std::vector<IFCUserDataProperty>& properties)
{
    // Views are added behind what the vector already holds; it is not cleared.
    for (TiXmlElement* property = KXXMLUtils::FirstChildElement(setNode, UserDataXml::IFCProperty);
         property != nullptr; property = KXXMLUtils::NextSiblingElement(property, UserDataXml::IFCProperty))
        properties.emplace_back(*property);
}

bool IFCUserDataPropertySet::IsApplicableOnEntity(const std::wstring& entity) const
{
    const std::string wanted = IFCUserDataNodes::Utf8Of(entity);
    const TiXmlElement* entities = KXXMLUtils::FirstChildElement(setNode, UserDataXml::IFCEntities);
    for (const TiXmlElement* item = KXXMLUtils::FirstChildElement(entities, UserDataXml::IFCEntity);
         item != nullptr; item = KXXMLUtils::NextSiblingElement(item, UserDataXml::IFCEntity))
    {
        // Only the exact text of a listed entity counts; relations between entity types play no
        // part.
        if (KXXMLUtils::GetElementTextValue(item, "") == wanted)
            return true;
    }
    return false;
}

void IFCUserDataPropertySet::ProcessNewData(IFCUserDataPropertySet& newSet)
{
    TiXmlElement* child = newSet.setNode->FirstChildElement();
    while (child != nullptr)
    {
        // Taken before the merge, so the walk does not depend on what the merge does to the child.
        TiXmlElement* next = child->NextSiblingElement();
        TiXmlElement* own = nullptr;
        // Properties are matched by their name, other children by their element name. Own
        // properties A and B merged with B and C become A, B and C, with B merged into the
        // existing one.
        if (child->ValueStr() == UserDataXml::IFCProperty)
            own = GetProperty(ChildText(child, UserDataXml::Name)).GetPropertyNode();
        else
            own = Child(setNode, child->Value());
        KXXMLUtils::MergeNodeTrees(*own, *child);
        child = next;
    }
}

void IFCUserDataPropertySet::ToJSON(Json::Value& json) const
{
    json["name"] = KXXMLUtils::WcharToUtf8(GetPropertySetName());
    json["display_name"] = KXXMLUtils::WcharToUtf8(GetPropertySetDisplayName());

    const TiXmlElement* entities = KXXMLUtils::FirstChildElement(setNode, UserDataXml::IFCEntities);
    for (const TiXmlElement* item = KXXMLUtils::FirstChildElement(entities, UserDataXml::IFCEntity);
         item != nullptr; item = KXXMLUtils::NextSiblingElement(item, UserDataXml::IFCEntity))
        json["entities"].append(KXXMLUtils::GetElementTextValue(item, ""));

    JsonOrder order;
    for (TiXmlElement* property = KXXMLUtils::FirstChildElement(setNode, UserDataXml::IFCProperty);
         property != nullptr; property = KXXMLUtils::NextSiblingElement(property, UserDataXml::IFCProperty))
    {
        const IFCUserDataProperty view(*property);
        const std::string name = KXXMLUtils::WcharToUtf8(view.GetPropertyName());
        order.Add(name);
        // A repeated name writes into the same member again, so the member ends up combined from
        // its properties, and the array further down is needed to tell them apart.
        PropertyJson(view, json["properties"][name]);
    }
    // Document order A, B equals the key order and needs no array; B, A or A, A does. The
    // membership test comes first because indexing a missing key would create it.
    if (!json.isMember("properties") || !order.Needed(json["properties"]))
        return;
    Json::Value& inOrder = json["properties_in_order"] = Json::Value(Json::arrayValue);
    std::map<std::string, std::vector<Json::ArrayIndex>> wholes;
    for (TiXmlElement* property = KXXMLUtils::FirstChildElement(setNode, UserDataXml::IFCProperty);
         property != nullptr; property = KXXMLUtils::NextSiblingElement(property, UserDataXml::IFCProperty))
    {
        const IFCUserDataProperty view(*property);
        const std::string name = KXXMLUtils::WcharToUtf8(view.GetPropertyName());
        if (!order.Repeats(name))
        {
            inOrder.append(name);
            continue;
        }
        // The size before the append is the index the whole is about to get. For A, B, A the array
        // is whole, "B", whole, and the places of A are 0 and 2.
        wholes[name].push_back(inOrder.size());
        PropertyJson(view, inOrder.append(Json::Value(Json::objectValue)));
    }
    // Marking waits for the end of the walk, because a mark holds the number of wholes of its
    // name, known only once the last one is placed.
    for (const auto& [name, places] : wholes)
        IFCUserDataNodes::MarkWholes(inOrder, places, json["properties"][name]);
}
