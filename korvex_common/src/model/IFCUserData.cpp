#include "IFCUserData.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "IFCUserDataJsonReader.h"
#include "IFCUserDataNodes.h"
#include "UserDataXml.h"
#include "xml/KXXMLUtils.h"

#include <algorithm>
#include <ctime>
#include <memory>

using namespace IFCUserDataNodes;

namespace
{
// The root name of data made from nothing.
const char* const OwnRootName = "IFC";
// Elements that bring property data in from material libraries are known by the hash
// of their name ("IFCProperties") alone.
constexpr uint32_t MergeWrapperHash = 0x556A4499;
// The attribute of an attribute element that holds its type text.
const char* const AttributeTypeName = "type";

std::string ToUtf8(const std::wstring& text)
{
    return IFCUserDataNodes::Utf8Of(text);
}

// The UTF-8 name of an attribute element; throws, with the reason, when it is a new name no
// writer takes. A name the attributes already hold (holder's) is written again as it
// stands, even one stored before the writers refused it.
std::string CheckedAttributeName(const std::wstring& name, const TiXmlNode* holder)
{
    std::string utf8 = ToUtf8(name);
    // A NUL would cut the name short: another attribute would be written.
    if (utf8.find('\0') != std::string::npos)
        throw IFCUserDataException("Invalid XML name: " + utf8);
    if (KXXMLUtils::IsWritableXmlName(utf8.c_str()) || KXXMLUtils::FirstChildElement(holder, utf8.c_str()) != nullptr)
        return utf8;
    try
    {
        KXXMLUtils::RequireXmlName(utf8.c_str());
    }
    catch (const KXException& refusal)
    {
        throw IFCUserDataException(refusal.what());
    }
    throw IFCUserDataException("Invalid XML name: " + utf8);
}
// Appends an attribute element of a checked name to the attributes' holder.
void AppendAttribute(TiXmlNode& attributes, const std::string& elementName, const std::wstring& value,
                     const std::wstring& type)
{
    TiXmlElement* attribute = KXXMLUtils::NewChildElementByName(attributes, elementName.c_str());
    KXXMLUtils::SetElementTextValue(attribute, value);
    attribute->SetAttribute(AttributeTypeName, ToUtf8(type).c_str());
}
} // namespace

// The root is made on first use: most records of a list never touch their IFC data.
IFCUserData::IFCUserData() : ownsNode(true), rootNode(nullptr) {}

IFCUserData::IFCUserData(TiXmlNode& root) : ownsNode(false), rootNode(&root)
{
    PostProcess();
}

IFCUserData::IFCUserData(IFCUserData& other) : ownsNode(false), rootNode(other.Root()) {}

IFCUserData::~IFCUserData()
{
    if (ownsNode)
        delete rootNode;
}

TiXmlNode* IFCUserData::Root() const
{
    if (rootNode == nullptr)
        rootNode = new TiXmlElement(OwnRootName);
    return rootNode;
}

int IFCUserData::GetPropertySetsCount() const
{
    return KXXMLUtils::CountChildElementsByName(Root(), UserDataXml::IFCPropertySet);
}

bool IFCUserData::HasPropertySets() const
{
    return KXXMLUtils::FirstChildElement(Root(), UserDataXml::IFCPropertySet) != nullptr;
}

IFCUserDataPropertySet IFCUserData::GetPropertySet(int index)
{
    if (index < 0 || index >= GetPropertySetsCount())
        throw IFCUserDataException("Property set index out of bounds");
    return IFCUserDataPropertySet(
        *KXXMLUtils::FindChildElementByName(Root(), UserDataXml::IFCPropertySet, index, false));
}

TiXmlElement* IFCUserData::FindPropertySet(const std::string& name) const
{
    for (TiXmlElement* set = KXXMLUtils::FirstChildElement(Root(), UserDataXml::IFCPropertySet);
         set != nullptr; set = KXXMLUtils::NextSiblingElement(set, UserDataXml::IFCPropertySet))
    {
        if (ChildTextUtf8(set, UserDataXml::Name) == name)
            return set;
    }
    return nullptr;
}

IFCUserDataPropertySet IFCUserData::GetPropertySet(const std::wstring& name)
{
    TiXmlElement* set = FindPropertySet(ToUtf8(name));
    if (set == nullptr)
    {
        set = KXXMLUtils::NewChildElementByName(*Root(), UserDataXml::IFCPropertySet);
        SetChildText(set, UserDataXml::Name, name);
    }
    return IFCUserDataPropertySet(*set);
}

bool IFCUserData::HasProperty(const std::wstring& setName, const std::wstring& propertyName) const
{
    TiXmlElement* set = FindPropertySet(ToUtf8(setName));
    return set != nullptr && IFCUserDataPropertySet(*set).HasProperty(propertyName);
}

bool IFCUserData::HasProperty(const IFCUserDataProperty& property) const
{
    return HasProperty(property.GetPropertySet().GetPropertySetName(), property.GetPropertyName());
}

std::vector<IFCUserDataPropertySet> IFCUserData::ListPropertySets()
{
    std::vector<IFCUserDataPropertySet> sets;
    for (TiXmlElement* set = KXXMLUtils::FirstChildElement(Root(), UserDataXml::IFCPropertySet);
         set != nullptr; set = KXXMLUtils::NextSiblingElement(set, UserDataXml::IFCPropertySet))
        sets.emplace_back(*set);
    return sets;
}

std::vector<IFCUserDataProperty> IFCUserData::ListProperties()
{
    std::vector<IFCUserDataProperty> properties;
    for (IFCUserDataPropertySet& set : ListPropertySets())
        set.ListProperties(properties);
    return properties;
}

void IFCUserData::AddAttribute(const std::wstring& name, const std::wstring& value, const std::wstring& type)
{
    const std::string elementName =
        CheckedAttributeName(name, KXXMLUtils::FirstChildElement(Root(), UserDataXml::Attributes));
    AppendAttribute(*Child(Root(), UserDataXml::Attributes), elementName, value, type);
}

void IFCUserData::ClearAttribute(const std::wstring& name)
{
    anchor.NoteRemoval();
    KXXMLUtils::RemoveChildElementsByName(KXXMLUtils::FirstChildElement(Root(), UserDataXml::Attributes),
                                          ToUtf8(name).c_str());
}

void IFCUserData::SetAttribute(const std::wstring& name, const std::wstring& value, const std::wstring& type)
{
    // Checked before the old values go, while they still hold a name stored earlier.
    const std::string elementName =
        CheckedAttributeName(name, KXXMLUtils::FirstChildElement(Root(), UserDataXml::Attributes));
    ClearAttribute(name);
    AppendAttribute(*Child(Root(), UserDataXml::Attributes), elementName, value, type);
}

int IFCUserData::Parse(const char* xmlText)
{
    return Parse(xmlText, KXXMLUtils::TextSpace::Kept);
}

int IFCUserData::Parse(const char* xmlText, KXXMLUtils::TextSpace space)
{
    TiXmlDocument document;
    std::string rest;
    KXXMLUtils::ReadRules rules;
    rules.space = space;
    try
    {
        if (!KXXMLUtils::ParseDocument(document, xmlText != nullptr ? xmlText : "", rules, TIXML_ENCODING_UTF8,
                                       &rest))
            return document.ErrorId();
    }
    catch (const KXException&)
    {
        return TiXmlBase::TIXML_ERROR; // nested too deeply to parse safely
    }
    if (!rest.empty())
        return -1;
    TiXmlElement* newRoot = document.RootElement();
    if (newRoot == nullptr)
        return 0;
    // TinyXML takes markup that is no XML ("<-->" as an unknown node); merged, it would make
    // the data print as no XML.
    if (!KXXMLUtils::WrittenXmlProblem(xmlText).empty())
        return TiXmlBase::TIXML_ERROR;
    anchor.NoteRemoval(); // a property that comes anew replaces the own one whole
    ProcessNewData(*newRoot);
    return 0;
}

void IFCUserData::ProcessNewData(TiXmlElement& newRoot)
{
    TiXmlElement* child = newRoot.FirstChildElement();
    while (child != nullptr)
    {
        TiXmlElement* next = child->NextSiblingElement();
        if (child->ValueStr() == UserDataXml::IFCPropertySet)
        {
            IFCUserDataPropertySet incoming(*child);
            GetPropertySet(ChildText(child, UserDataXml::Name)).ProcessNewData(incoming);
        }
        else
        {
            KXXMLUtils::MoveNodeToEnd(child, *Root());
        }
        child = next;
    }
}

void IFCUserData::PostProcess()
{
    // Times the wrappers bring in; the first one counts even when empty.
    bool haveCandidate = false;
    std::string newest;
    for (TiXmlElement* child = Root()->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
    {
        if (CUtils::JavaHash(child->Value()) != MergeWrapperHash)
            continue;
        TiXmlNode* inner = child->FirstChild();
        while (inner != nullptr)
        {
            TiXmlNode* next = inner->NextSibling();
            const TiXmlElement* element = inner->ToElement();
            if (element != nullptr && element->ValueStr() == UserDataXml::Updated)
            {
                const std::string time = KXXMLUtils::GetElementTextValue(element, "");
                if (!haveCandidate || time > newest)
                    newest = time;
                haveCandidate = true;
                child->RemoveChild(inner);
            }
            else
            {
                KXXMLUtils::MoveNodeToEnd(inner, *Root());
            }
            inner = next;
        }
    }

    // One "Updated" stays: the first, holding the newest of the root's own times and the
    // wrappers' (so merged data never loses a later time already recorded).
    TiXmlElement* updated = Child(Root(), UserDataXml::Updated);
    std::string time = KXXMLUtils::GetElementTextValue(updated, "");
    for (TiXmlElement* extra = KXXMLUtils::NextSiblingElement(updated, UserDataXml::Updated);
         extra != nullptr;)
    {
        TiXmlElement* next = KXXMLUtils::NextSiblingElement(extra, UserDataXml::Updated);
        time = std::max(time, KXXMLUtils::GetElementTextValue(extra, ""));
        Root()->RemoveChild(extra);
        extra = next;
    }
    if (time.empty() || time < newest)
        time = newest;
    KXXMLUtils::SetElementText(updated, time.c_str(), false);
}

std::string IFCUserData::FormatNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[80];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

void IFCUserData::ToJSON(Json::Value& json) const
{
    json = Json::Value(Json::objectValue);
    if (const TiXmlElement* updated = KXXMLUtils::FirstChildElement(Root(), UserDataXml::Updated))
        json["updated"] = KXXMLUtils::GetElementTextValue(updated, "");

    Json::Value& psets = json["psets"] = Json::Value(Json::objectValue);
    IFCUserDataNodes::JsonOrder order;
    for (TiXmlElement* set = KXXMLUtils::FirstChildElement(Root(), UserDataXml::IFCPropertySet);
         set != nullptr; set = KXXMLUtils::NextSiblingElement(set, UserDataXml::IFCPropertySet))
    {
        const IFCUserDataPropertySet view(*set);
        const std::string name = ToUtf8(view.GetPropertySetName());
        order.Add(name);
        view.ToJSON(psets[name]);
    }
    if (order.Needed(psets))
    {
        Json::Value& inOrder = json["psets_in_order"] = Json::Value(Json::arrayValue);
        std::map<std::string, std::vector<Json::ArrayIndex>> wholes;
        for (TiXmlElement* set = KXXMLUtils::FirstChildElement(Root(), UserDataXml::IFCPropertySet);
             set != nullptr; set = KXXMLUtils::NextSiblingElement(set, UserDataXml::IFCPropertySet))
        {
            const IFCUserDataPropertySet view(*set);
            const std::string name = ToUtf8(view.GetPropertySetName());
            if (!order.Repeats(name))
            {
                inOrder.append(name);
                continue;
            }
            wholes[name].push_back(inOrder.size());
            view.ToJSON(inOrder.append(Json::Value(Json::objectValue)));
        }
        for (const auto& [name, places] : wholes)
        {
            // The sets of one name written into one member mix their properties: an order
            // of one of them does not describe it.
            psets[name].removeMember("properties_in_order");
            IFCUserDataNodes::MarkWholes(inOrder, places, psets[name]);
        }
    }

    Json::Value& attributes = json["attributes"] = Json::Value(Json::objectValue);
    const TiXmlElement* holder = KXXMLUtils::FirstChildElement(Root(), UserDataXml::Attributes);
    for (const TiXmlElement* attribute = holder != nullptr ? holder->FirstChildElement() : nullptr;
         attribute != nullptr; attribute = attribute->NextSiblingElement())
    {
        const std::string text = KXXMLUtils::GetElementTextValue(attribute, "");
        Json::Value& entry = attributes[attribute->ValueStr()];
        if (!entry.isMember("value"))
        {
            entry["name"] = attribute->ValueStr();
            const char* type = attribute->Attribute(AttributeTypeName);
            entry["type"] = type != nullptr ? type : "";
            entry["value"] = text;
            continue;
        }
        Json::Value& value = entry["value"];
        if (!value.isArray())
        {
            Json::Value first = value;
            value = Json::Value(Json::arrayValue);
            value.append(first);
        }
        value.append(text);
    }
}

// The JSON form leaves out much the XML holds (descriptions, definitions, what a value's
// texts were made from), so a page's change of it cannot be laid over the host's data
// without losing that; dropped, the change would be lost while the post looked taken. A
// form that asks for no change (null, empty, or the one this data gives, as a page posts
// back what it read) is taken; any other is refused.
void IFCUserData::CheckUnchangedJson(const Json::Value& posted, const std::string& member) const
{
    if (posted.isNull() || (posted.isObject() && posted.empty()))
        return;
    Json::Value stored;
    ToJSON(stored);
    if (!IFCUserDataNodes::SameForm(posted, stored))
        throw KXException("The " + member + " is not taken: IFC properties are not changed from JSON");
}

void IFCUserData::SetFromJson(const Json::Value& json)
{
    // What the JSON changed is changed; the rest keeps what the XML holds beside the form
    // (descriptions, definitions, how value types are named).
    const std::unique_ptr<TiXmlElement> data =
        IFCUserDataJsonReader::Take(json, OwnRootName, "member \"ifc\"", Root());
    if (data)
    {
        anchor.NoteRemoval();
        IFCUserDataJsonReader::Replace(*Root(), *data);
    }
}
