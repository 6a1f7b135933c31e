#include "model/KorvexXMLPropertySets.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "model/KorvexUserData.h"
#include "model/UserDataXml.h"
#include "xml/KXXMLUtils.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{
constexpr const char* PsetName = "Pset";
constexpr const char* PropertyName = "Property";
constexpr const char* GuidAttribute = "Guid";
constexpr const char* PropertiesKey = "properties";
constexpr const char* ValueKey = "Value";

void AttributesToJson(const TiXmlElement& element, Json::Value& out)
{
    for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
        out[attribute->Name()] = attribute->Value();
}

const char* Guid(const TiXmlElement& element)
{
    const char* guid = element.Attribute(GuidAttribute);
    return guid != nullptr ? guid : "";
}

// The elements of each Guid as the JSON form shows them: every child element of the
// parents (those of one name, or all) whose Guid is that text, one without a Guid under
// "", in document order. The JSON form merges all elements of one Guid into one member,
// so a merge of JSON applies a member to all of them; the index keeps a merge of many
// members from searching the parents once for each.
class GuidIndex
{
public:
    GuidIndex(std::vector<TiXmlElement*> parents, const char* childName)
        : m_parents(std::move(parents)), m_appended(m_parents.size(), 0)
    {
        for (size_t parent = 0; parent < m_parents.size(); ++parent)
        {
            for (TiXmlElement* child = m_parents[parent]->FirstChildElement(); child != nullptr;
                 child = child->NextSiblingElement())
            {
                if (childName == nullptr || child->ValueStr() == childName)
                    Add(parent, *child);
            }
        }
    }

    // The elements of the Guid, the first in the document first; empty when none.
    std::vector<TiXmlElement*> Find(const std::string& guid) const
    {
        const auto found = m_byGuid.find(guid);
        return found != m_byGuid.end() ? found->second : std::vector<TiXmlElement*>();
    }

    // Appends an element named name, carrying the Guid, to the first parent.
    TiXmlElement& Append(const char* name, const std::string& guid)
    {
        TiXmlElement& element = *KXXMLUtils::NewChildElementByName(*m_parents.front(), name);
        if (!guid.empty())
            element.SetAttribute(GuidAttribute, guid);
        Add(0, element);
        return element;
    }

    // Runs change on an indexed element and keeps the index right whatever the change did
    // to the element's Guid.
    template <typename Change> void Update(TiXmlElement& element, Change change)
    {
        const std::string before = Guid(element);
        change();
        const std::string after = Guid(element);
        if (after == before)
            return;
        std::vector<TiXmlElement*>& old = m_byGuid[before];
        old.erase(std::find(old.begin(), old.end(), &element));
        Insert(after, element);
    }

private:
    void Add(size_t parent, TiXmlElement& element)
    {
        // Parents come one after another in the document, each child after its siblings.
        m_order[&element] = (static_cast<uint64_t>(parent) << 32) | m_appended[parent]++;
        Insert(Guid(element), element);
    }

    void Insert(const std::string& guid, TiXmlElement& element)
    {
        std::vector<TiXmlElement*>& elements = m_byGuid[guid];
        const uint64_t order = m_order.at(&element);
        elements.insert(std::upper_bound(elements.begin(), elements.end(), order,
                                         [this](uint64_t value, const TiXmlElement* other)
                                         { return value < m_order.at(other); }),
                        &element);
    }

    std::vector<TiXmlElement*> m_parents;
    std::vector<uint32_t> m_appended;
    std::unordered_map<const TiXmlElement*, uint64_t> m_order;
    std::unordered_map<std::string, std::vector<TiXmlElement*>> m_byGuid;
};

// Names of attributes the stored sets and properties hold.
using HeldNames = std::unordered_set<std::string>;

// Attribute names and texts come from outside JSON: refuse what XML could not read back. A
// name the stored sets already hold is written again as it stands, even one stored before
// the writers refused it, and so is any name a document may hold when the JSON is what the
// data gave when it was stored (storedNames).
void RequireAttributeName(const std::string& name, const HeldNames* held, bool storedNames)
{
    if (name.empty())
        throw KXException(0, "XML Element with empty name is invalid");
    if (storedNames && name.find('\0') == std::string::npos && KXXMLUtils::IsValidXmlName(name.c_str()))
        return;
    if (held == nullptr || held->count(name) == 0)
        KXXMLUtils::RequireXmlName(name.c_str());
}

// A property's text or attribute: a JSON string (asCString raises the JSON library's type
// error for anything else), taken whole, as a NUL inside it is refused.
std::string PropertyText(const Json::Value& value)
{
    value.asCString();
    return value.asString();
}

// Throws what the merge of one member's value (a Pset with "properties") would throw.
void CheckPset(const std::string& guid, const Json::Value& pset, const HeldNames* held, bool storedNames)
{
    KXXMLUtils::RequireXmlText(guid);
    for (auto attribute = pset.begin(); attribute != pset.end(); ++attribute)
    {
        if (attribute.name() == PropertiesKey)
            continue;
        RequireAttributeName(attribute.name(), held, storedNames);
        KXXMLUtils::RequireXmlText(attribute->asString());
    }
    const Json::Value& properties = pset[PropertiesKey];
    if (!properties.isObject())
        return;
    for (auto entry = properties.begin(); entry != properties.end(); ++entry)
    {
        // The member's name becomes the property's Guid.
        KXXMLUtils::RequireXmlText(entry.name());
        const Json::Value& property = *entry;
        if (!property.isObject())
        {
            KXXMLUtils::RequireXmlText(PropertyText(property));
            continue;
        }
        for (auto member = property.begin(); member != property.end(); ++member)
        {
            if (member.name() != ValueKey && member->isNull())
                continue;
            if (member.name() != ValueKey)
                RequireAttributeName(member.name(), held, storedNames);
            KXXMLUtils::RequireXmlText(PropertyText(*member));
        }
    }
}
} // namespace

KorvexXMLPropertySets::KorvexXMLPropertySets(TiXmlNode& psets) : psetsElement(&psets) {}

TiXmlElement* KorvexXMLPropertySets::GetFirstPset()
{
    return KXXMLUtils::FirstChildElement(psetsElement, PsetName);
}

TiXmlElement* KorvexXMLPropertySets::GetPsetBy(const char* attribute, const std::string& value)
{
    // A text XML cannot carry would be written as another text, which no later lookup finds.
    KXXMLUtils::RequireXmlText(value);
    TiXmlElement* pset =
        KXXMLUtils::FindChildElementByNameAndAttribute(psetsElement, PsetName, attribute, value.c_str());
    if (pset == nullptr)
    {
        pset = KXXMLUtils::NewChildElementByName(*psetsElement, PsetName);
        pset->SetAttribute(attribute, value);
    }
    return pset;
}

TiXmlElement* KorvexXMLPropertySets::GetPsetByGuid(const std::string& guid)
{
    return GetPsetBy(GuidAttribute, guid);
}

TiXmlElement* KorvexXMLPropertySets::GetPsetByName(const std::string& name)
{
    return GetPsetBy(UserDataXml::Name, name);
}

TiXmlElement* KorvexXMLPropertySets::GetPsetByName(const std::wstring& name)
{
    std::string utf8;
    if (!CUtils::TryWstringToStringUTF8(name, utf8))
        throw KXException(0, "Invalid XML text: not UTF-16");
    return GetPsetBy(UserDataXml::Name, utf8);
}

void KorvexXMLPropertySets::Clear()
{
    psetsElement->Clear();
}

void KorvexXMLPropertySets::SetFromSerializedData(const std::string& xml)
{
    TiXmlDocument parsed;
    bool ok = xml.empty();
    std::string reason;
    try
    {
        ok = ok || KXXMLUtils::ParseDocument(parsed, xml, TIXML_ENCODING_UTF8);
        reason = parsed.ErrorDesc();
    }
    catch (const KXException& tooDeep)
    {
        parsed.SetError(TiXmlBase::TIXML_ERROR, nullptr, nullptr, TIXML_ENCODING_UTF8);
        reason = tooDeep.what();
    }
    // What the document's reader would refuse, stored, would make it unreadable.
    if (ok && parsed.RootElement() != nullptr)
    {
        reason = KorvexUserData::MarkupProblem(xml, parsed);
        if (!reason.empty())
        {
            ok = false;
            parsed.SetError(TiXmlBase::TIXML_ERROR, nullptr, nullptr, TIXML_ENCODING_UTF8);
        }
    }
    // Blank text (or text without an element) only clears, as an empty one does.
    if (!ok && parsed.ErrorId() != TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY)
    {
        TiXmlDocument* document = psetsElement->GetDocument();
        if (document != nullptr && !document->Error())
            document->SetError(parsed.ErrorId(), nullptr, nullptr, TIXML_ENCODING_UTF8);
        throw KXException("Invalid property sets XML: " + reason);
    }
    Clear();
    if (TiXmlElement* root = parsed.RootElement())
        KXXMLUtils::MergeNodeTrees(*psetsElement, *root);
}

void KorvexXMLPropertySets::ToJson(Json::Value& out) const
{
    for (const TiXmlElement* pset = KXXMLUtils::FirstChildElement(psetsElement, PsetName); pset != nullptr;
         pset = KXXMLUtils::NextSiblingElement(pset, PsetName))
    {
        if (pset->FirstChildElement() == nullptr)
            continue;
        Json::Value& member = out[Guid(*pset)];
        AttributesToJson(*pset, member);
        for (const TiXmlElement* property = pset->FirstChildElement(); property != nullptr;
             property = property->NextSiblingElement())
        {
            Json::Value& entry = member[PropertiesKey][Guid(*property)];
            AttributesToJson(*property, entry);
            const char* text = property->GetText();
            entry[ValueKey] = text != nullptr ? text : "";
        }
    }
}

void KorvexXMLPropertySets::ApplyProperty(TiXmlElement& property, const Json::Value& value)
{
    if (!value.isObject())
    {
        KXXMLUtils::SetElementTextValue(&property, PropertyText(value), false);
        return;
    }
    for (auto member = value.begin(); member != value.end(); ++member)
    {
        const std::string name = member.name();
        if (name == ValueKey)
            KXXMLUtils::SetElementTextValue(&property, PropertyText(*member), false);
        else if (member->isNull())
            property.RemoveAttribute(name);
        else
            property.SetAttribute(name, PropertyText(*member));
    }
}

void KorvexXMLPropertySets::CheckJson(const Json::Value& json)
{
    CheckJson(json, nullptr);
}

void KorvexXMLPropertySets::CheckJson(const Json::Value& json, const std::unordered_set<std::string>* held,
                                      bool storedNames)
{
    if (!json.isObject())
        return;
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        if (member->isObject() && member->isMember(PropertiesKey))
            CheckPset(member.name(), *member, held, storedNames);
    }
}

void KorvexXMLPropertySets::CheckMerge(const Json::Value& json) const
{
    CheckMerge(json, false);
}

void KorvexXMLPropertySets::CheckMerge(const Json::Value& json, bool storedNames) const
{
    HeldNames held;
    for (const TiXmlElement* pset = KXXMLUtils::FirstChildElement(psetsElement, PsetName); pset != nullptr;
         pset = KXXMLUtils::NextSiblingElement(pset, PsetName))
    {
        for (const TiXmlAttribute* a = pset->FirstAttribute(); a != nullptr; a = a->Next())
            held.insert(a->NameTStr());
        for (const TiXmlElement* p = pset->FirstChildElement(); p != nullptr; p = p->NextSiblingElement())
        {
            for (const TiXmlAttribute* a = p->FirstAttribute(); a != nullptr; a = a->Next())
                held.insert(a->NameTStr());
        }
    }
    CheckJson(json, &held, storedNames);
    if (!json.isObject())
        return;
    // The elements of each Guid, as the merge finds them.
    std::unordered_map<std::string, std::vector<const TiXmlElement*>> setsByGuid;
    for (const TiXmlElement* pset = KXXMLUtils::FirstChildElement(psetsElement, PsetName); pset != nullptr;
         pset = KXXMLUtils::NextSiblingElement(pset, PsetName))
        setsByGuid[Guid(*pset)].push_back(pset);
    const auto attributeNames = [](const TiXmlElement* element, const std::string& guid)
    {
        std::unordered_set<std::string> names;
        for (const TiXmlAttribute* a = element != nullptr ? element->FirstAttribute() : nullptr; a != nullptr;
             a = a->Next())
            names.insert(a->NameTStr());
        // An element the merge appends carries its Guid.
        if (element == nullptr && !guid.empty())
            names.insert(GuidAttribute);
        return names;
    };
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        const Json::Value& value = *member;
        if (!value.isObject() || !value.isMember(PropertiesKey))
            continue;
        std::vector<const TiXmlElement*> sets = setsByGuid[member.name()];
        if (sets.empty())
            sets.push_back(nullptr);
        std::unordered_map<std::string, std::vector<const TiXmlElement*>> propertiesByGuid;
        for (const TiXmlElement* pset : sets)
        {
            std::unordered_set<std::string> names = attributeNames(pset, member.name());
            for (auto attribute = value.begin(); attribute != value.end(); ++attribute)
            {
                if (attribute.name() != PropertiesKey)
                    names.insert(attribute.name());
            }
            KXXMLUtils::RequireAttributeCount(names.size());
            for (const TiXmlElement* p = pset != nullptr ? pset->FirstChildElement() : nullptr; p != nullptr;
                 p = p->NextSiblingElement())
                propertiesByGuid[Guid(*p)].push_back(p);
        }
        const Json::Value& properties = value[PropertiesKey];
        if (!properties.isObject())
            continue;
        for (auto property = properties.begin(); property != properties.end(); ++property)
        {
            if (!property->isObject())
                continue;
            std::vector<const TiXmlElement*> elements = propertiesByGuid[property.name()];
            if (elements.empty())
                elements.push_back(nullptr);
            for (const TiXmlElement* element : elements)
            {
                std::unordered_set<std::string> names = attributeNames(element, property.name());
                for (auto attribute = property->begin(); attribute != property->end(); ++attribute)
                {
                    if (attribute.name() == ValueKey)
                        continue;
                    if (attribute->isNull())
                        names.erase(attribute.name());
                    else
                        names.insert(attribute.name());
                }
                KXXMLUtils::RequireAttributeCount(names.size());
            }
        }
    }
}

void KorvexXMLPropertySets::SetFromJson(const Json::Value& json)
{
    SetFromJson(json, false);
}

void KorvexXMLPropertySets::SetFromJson(const Json::Value& json, bool storedNames)
{
    if (!json.isObject())
        return;
    TiXmlElement* psets = psetsElement->ToElement();
    if (psets == nullptr)
        return;
    CheckMerge(json, storedNames);
    GuidIndex psetIndex({psets}, PsetName);
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        const Json::Value& value = *member;
        if (!value.isObject() || !value.isMember(PropertiesKey))
            continue;
        std::vector<TiXmlElement*> sameGuid = psetIndex.Find(member.name());
        if (sameGuid.empty())
            sameGuid.push_back(&psetIndex.Append(PsetName, member.name()));
        // The properties are looked up among the Psets of this Guid before an attribute
        // may give a Pset another one.
        GuidIndex propertyIndex(sameGuid, nullptr);
        for (TiXmlElement* pset : sameGuid)
        {
            psetIndex.Update(*pset,
                             [&]
                             {
                                 for (auto attribute = value.begin(); attribute != value.end(); ++attribute)
                                 {
                                     if (attribute.name() != PropertiesKey)
                                         pset->SetAttribute(attribute.name(), attribute->asString());
                                 }
                             });
        }
        const Json::Value& properties = value[PropertiesKey];
        if (!properties.isObject())
            continue;
        for (auto property = properties.begin(); property != properties.end(); ++property)
        {
            // A property keeps its Guid, the member's name, so that it reads back under it
            // and a later post of that Guid replaces it.
            std::vector<TiXmlElement*> elements = propertyIndex.Find(property.name());
            if (elements.empty())
                elements.push_back(&propertyIndex.Append(PropertyName, property.name()));
            for (TiXmlElement* element : elements)
                propertyIndex.Update(*element, [&] { ApplyProperty(*element, *property); });
        }
    }
}
