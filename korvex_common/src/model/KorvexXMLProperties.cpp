/*
 * Reads and writes named values held as child elements of a TinyXML node, and converts them to and
 * from JSON. Getters look up the first element of a name and fall back to a default, while setters
 * check name and text before they find or create the element, so a refused call leaves the
 * document as it was. Writers of many values first build an index by name and must keep it in step
 * with each element added or removed. The derived view moves the single values to a child element
 * that may not exist yet, so write paths call InitUnique before they add anything.
 */
#include "model/KorvexXMLProperties.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "model/UserDataXml.h"
#include "xml/KXXMLUtils.h"

#include <climits>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace
{
constexpr const char* EmptyNameText = "XML Element with empty name is invalid";

// Names become element or attribute names: refuse what XML could not read back before
// anything is written.
void RequireName(const char* name)
{
    // Null and empty names are caught here to give them their own message; the general check then
    // sees a text with at least one character.
    if (name == nullptr || *name == '\0')
        throw KXException(0, EmptyNameText);
    KXXMLUtils::RequireXmlName(name);
}

// Values are refused whole when XML cannot carry them (no UTF-8 or UTF-16 form, a NUL, a
// control character): stored, they would make the whole document unreadable, or be cut.
std::string XmlValue(const std::wstring& value)
{
    std::string utf8;
    if (!CUtils::TryWstringToStringUTF8(value, utf8))
        throw KXException(0, "Invalid XML text: not UTF-16");
    // The conversion alone is not enough: a control character has a valid UTF-8 form and is only
    // refused by this check.
    KXXMLUtils::RequireXmlText(utf8);
    return utf8;
}

// Gives an empty text for a null element and for one without leading text, so callers can build a
// string from the result. The pointer belongs to the element and is good only while its text stays
// unchanged.
const char* TextOf(const TiXmlElement* element)
{
    const char* text = element != nullptr ? element->GetText() : nullptr;
    return text != nullptr ? text : "";
}

bool HasChildElement(const TiXmlNode* node)
{
    return node != nullptr && node->FirstChildElement() != nullptr;
}

// A real number that a long long holds exactly.
bool IsIntegralInRange(double value)
{
    // The lower bound, -2^63, is itself a long long and is included. The upper bound, 2^63, is one
    // past the largest long long and is excluded, since casting it would be undefined. The largest
    // long long cannot be written as the limit, because as a double it rounds up to 2^63.
    return std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
           value < 9223372036854775808.0;
}
} // namespace

// ---------------------------------------------------------------------------------------
// Single values

// The first element of each name among the view's values, as a lookup by name finds it:
// writing many values looks each name up here once instead of walking along the values.
class KorvexXMLUniqueProperties::Index
{
public:
    // storedNames: a name a document may hold counts as held (the values are restored from
    // what the data gave when it was stored).
    explicit Index(TiXmlNode* unique, bool storedNames = false) : m_storedNames(storedNames)
    {
        // Walks in document order, so the first element of a name gets the entry. A null node
        // gives an empty index.
        for (TiXmlElement* element = unique != nullptr ? unique->FirstChildElement() : nullptr; element != nullptr;
             element = element->NextSiblingElement())
        {
            // emplace leaves an existing entry alone. For a later element of the same name it only
            // hands back the first one's entry, which is then marked as repeated.
            const auto added = m_byName.emplace(element->ValueStr(), Entry{element, false});
            if (!added.second)
                added.first->second.repeated = true;
        }
    }

    TiXmlElement* Find(const std::string& name) const
    {
        const auto found = m_byName.find(name);
        return found != m_byName.end() ? found->second.first : nullptr;
    }

    // Whether a name (of a value or an attribute) is taken as it stands, without the checks
    // of a new one.
    bool TakesAsStored(const std::string& name) const
    {
        // The NUL test comes first because c_str() would end the name there, and only the part
        // before it would be judged.
        return m_storedNames && !name.empty() && name.find('\0') == std::string::npos &&
               KXXMLUtils::IsValidXmlName(name.c_str());
    }

    // Call only when Find gave null for the name: the entry of a name already indexed would not be
    // replaced. The key views the new element's own name and not the argument, which may be gone
    // before the index is.
    TiXmlElement* Add(TiXmlNode& unique, const std::string& name)
    {
        TiXmlElement* element = KXXMLUtils::NewChildElementByName(unique, name.c_str());
        m_byName.emplace(element->ValueStr(), Entry{element, false});
        return element;
    }

    // Removes the first element of the name; a later one of that name (a document may
    // repeat a name) becomes the one found.
    void Remove(TiXmlNode& unique, const std::string& name)
    {
        const auto found = m_byName.find(name);
        if (found == m_byName.end())
            return;
        TiXmlElement* element = found->second.first;
        // The follower has to be found while the element is still linked to its siblings. The
        // search is skipped for names seen once, which keeps the removal of many values from
        // walking the list each time.
        TiXmlElement* next = found->second.repeated ? element->NextSiblingElement(name.c_str()) : nullptr;
        // The entry goes before the element, because its key is a view of the element's name and
        // would point at freed memory.
        m_byName.erase(found);
        unique.RemoveChild(element);
        // The follower is marked as repeated without looking further. With two elements named a,
        // the first removal leaves the second one indexed; the next removal searches on, finds
        // none and leaves no entry.
        if (next != nullptr)
            m_byName.emplace(next->ValueStr(), Entry{next, true});
    }

private:
    struct Entry
    {
        TiXmlElement* first;
        bool repeated; // another element of the name may follow
    };
    // The names are the elements' own texts.
    std::unordered_map<std::string_view, Entry> m_byName;
    const bool m_storedNames;
};

KorvexXMLUniqueProperties::KorvexXMLUniqueProperties(TiXmlNode& node) : baseNode(&node), uniqueElement(&node)
{
}

// The copy points at the same nodes, so values written through one view are seen through the
// other. No element is duplicated.
KorvexXMLUniqueProperties::KorvexXMLUniqueProperties(const KorvexXMLUniqueProperties& other)
    : NonCopyable(), baseNode(other.baseNode), uniqueElement(other.uniqueElement)
{
}

// Here the values sit directly under the view's node, which exists already. The derived view
// overrides this to create its own container.
void KorvexXMLUniqueProperties::InitUnique()
{
    uniqueElement = baseNode;
}

TiXmlElement* KorvexXMLUniqueProperties::GetFirstUniqueProperty() const
{
    return uniqueElement != nullptr ? uniqueElement->FirstChildElement() : nullptr;
}

bool KorvexXMLUniqueProperties::IsEmpty() const
{
    return !HasChildElement(uniqueElement);
}

// The node itself survives and only its children go, so uniqueElement, which is that same node
// here, stays usable.
void KorvexXMLUniqueProperties::Clear()
{
    baseNode->Clear();
}

// Removes only the first element of the name and creates nothing. If the document repeats the
// name, the next one becomes the value that lookups find.
bool KorvexXMLUniqueProperties::ClearUniqueProperty(const char* name)
{
    TiXmlElement* element = KXXMLUtils::FindChildElementByName(uniqueElement, name, 0, false);
    if (element == nullptr)
        return false;
    uniqueElement->RemoveChild(element);
    return true;
}

const TiXmlElement* KorvexXMLUniqueProperties::FindUnique(const char* name) const
{
    return KXXMLUtils::FirstChildElement(static_cast<const TiXmlNode*>(uniqueElement), name);
}

// A name the document already holds is written again as it stands, even one stored before
// the writers refused it: only a new name must be one the writers take.
TiXmlElement* KorvexXMLUniqueProperties::UniqueForWriting(const char* name)
{
    if (name != nullptr && *name != '\0')
    {
        if (TiXmlElement* held = KXXMLUtils::FindChildElementByName(uniqueElement, name, 0, false))
            return held;
    }
    // The name is checked before InitUnique, so a refused name does not leave a newly made, empty
    // container behind.
    RequireName(name);
    InitUnique();
    return KXXMLUtils::FindChildElementByName(uniqueElement, name, 0, true);
}

// Does the same through an index. A new element is entered there as well, so a second write of the
// name in the same run finds it instead of adding another.
TiXmlElement* KorvexXMLUniqueProperties::UniqueForWriting(Index& index, const std::string& name)
{
    if (TiXmlElement* element = index.Find(name))
        return element;
    if (!index.TakesAsStored(name))
        RequireName(name.c_str());
    InitUnique();
    return index.Add(*uniqueElement, name);
}

std::string KorvexXMLUniqueProperties::GetUniquePropertyValue(const char* name,
                                                              const std::string& defaultValue) const
{
    return KXXMLUtils::GetElementTextValue(FindUnique(name), defaultValue);
}

std::wstring KorvexXMLUniqueProperties::GetUniquePropertyValue(const char* name,
                                                               const std::wstring& defaultValue) const
{
    return KXXMLUtils::GetElementValue(FindUnique(name), defaultValue);
}

int KorvexXMLUniqueProperties::GetUniquePropertyValue(const char* name, int defaultValue) const
{
    return KXXMLUtils::GetElementIntValue(FindUnique(name), defaultValue);
}

double KorvexXMLUniqueProperties::GetUniquePropertyValue(const char* name, double defaultValue) const
{
    return KXXMLUtils::GetElementDoubleValue(FindUnique(name), defaultValue);
}

long long KorvexXMLUniqueProperties::GetUniquePropertyValue(const char* name, long long defaultValue) const
{
    return KXXMLUtils::GetElementLongValue(FindUnique(name), defaultValue);
}

bool KorvexXMLUniqueProperties::HasUniquePropertyValue(const char* name) const
{
    return FindUnique(name) != nullptr;
}

bool KorvexXMLUniqueProperties::HasUniquePropertyValue(const char* name, int* out) const
{
    // The value and its presence are looked up separately: a stored 0 and a missing value both
    // give 0 in out, and only the result tells them apart.
    if (out != nullptr)
        *out = GetUniquePropertyValue(name, 0);
    return HasUniquePropertyValue(name);
}

bool KorvexXMLUniqueProperties::HasUniquePropertyValue(const char* name, double* out) const
{
    // The type of the default picks the overload: 0.0 reads a double, whereas a plain 0 would go
    // through the int reader.
    if (out != nullptr)
        *out = GetUniquePropertyValue(name, 0.0);
    return HasUniquePropertyValue(name);
}

bool KorvexXMLUniqueProperties::HasUniquePropertyValue(const char* name, std::string* out) const
{
    if (out != nullptr)
        *out = GetUniquePropertyValue(name, std::string());
    return HasUniquePropertyValue(name);
}

bool KorvexXMLUniqueProperties::HasUniquePropertyValue(const char* name, std::wstring* out) const
{
    if (out != nullptr)
        *out = GetUniquePropertyValue(name, std::wstring());
    return HasUniquePropertyValue(name);
}

bool KorvexXMLUniqueProperties::HasUniquePropertyValue(const char* name, long long* out) const
{
    // The LL suffix matters, as a plain 0 would select the int overload and its narrower range.
    if (out != nullptr)
        *out = GetUniquePropertyValue(name, 0LL);
    return HasUniquePropertyValue(name);
}

bool KorvexXMLUniqueProperties::SetUniquePropertyValue(const char* name, const std::string& value, bool cdata)
{
    // The text is checked before UniqueForWriting, which may create the element; the other way
    // round, a refused text would leave an empty value behind.
    KXXMLUtils::RequireXmlText(value);
    return KXXMLUtils::SetElementTextValue(UniqueForWriting(name), value, cdata);
}

bool KorvexXMLUniqueProperties::SetUniquePropertyValue(const char* name, const std::wstring& value)
{
    return SetUniquePropertyValue(name, XmlValue(value), false);
}

bool KorvexXMLUniqueProperties::SetUniquePropertyValue(const char* name, int value)
{
    // Needs no text check, since the digits and sign of a number are valid XML text. Only the name
    // can be refused.
    return KXXMLUtils::SetElementIntValue(UniqueForWriting(name), value);
}

bool KorvexXMLUniqueProperties::SetUniquePropertyValue(const char* name, long long value)
{
    return KXXMLUtils::SetElementLongValue(UniqueForWriting(name), value);
}

bool KorvexXMLUniqueProperties::SetUniquePropertyValue(const char* name, double value)
{
    return KXXMLUtils::SetElementDoubleValue(UniqueForWriting(name), value);
}

bool KorvexXMLUniqueProperties::SetUniquePropertyValues(const std::vector<std::pair<std::string, std::string>>& values)
{
    // One index serves both passes. The first pass only reads it and may throw; the second starts
    // once every pair has passed.
    Index index(uniqueElement);
    for (const auto& value : values)
    {
        if (index.Find(value.first) == nullptr)
            RequireName(value.first.c_str());
        KXXMLUtils::RequireXmlText(value.second);
    }
    bool changed = false;
    // The |= evaluates its right side each time, so every value is written even after a change was
    // seen; a short-circuiting || would stop there. With a stored as 1, the pairs a=1, a=2 give
    // false, then true, and leave 2.
    for (const auto& value : values)
        changed |= KXXMLUtils::SetElementTextValue(UniqueForWriting(index, value.first), value.second, false);
    return changed;
}

bool KorvexXMLUniqueProperties::SetUniquePropertyAttribute(const char* name, const char* attribute,
                                                           const std::string& value)
{
    const TiXmlElement* held = FindUnique(name);
    // An attribute the value already has may be written again under its name. In the other cases,
    // a null attribute included, the name must pass as a new one. This and the text check come
    // before the element can be created.
    if (held == nullptr || attribute == nullptr || held->Attribute(attribute) == nullptr)
        RequireName(attribute);
    KXXMLUtils::RequireXmlText(value);
    UniqueForWriting(name)->SetAttribute(attribute, value);
    // Unlike the value setters, this reports true even if the attribute already held that text.
    return true;
}

void KorvexXMLUniqueProperties::ToJson(Json::Value& out) const
{
    // A name a document repeats stands for its first element, as every lookup and setter
    // takes it: a value set is the value read.
    for (const TiXmlElement* element = GetFirstUniqueProperty(); element != nullptr;
         element = element->NextSiblingElement())
    {
        // A member that was in out before the call is kept too, so values already there take
        // precedence over the document's.
        if (!out.isMember(element->ValueStr()))
            out[element->ValueStr()] = TextOf(element);
    }
}

void KorvexXMLUniqueProperties::CheckJson(const Json::Value& json)
{
    // Without an index no name counts as held, so each one to be written must pass as new.
    CheckJson(json, nullptr);
}

void KorvexXMLUniqueProperties::CheckJson(const Json::Value& json, const Index* held)
{
    if (!json.isObject())
        return;
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        const std::string name = member.name();
        const Json::Value& value = *member;
        const bool isObject = value.isObject();
        // SetFromJson skips such an object entirely, so its names and attributes are not judged
        // either.
        if (isObject && !value.isMember("value"))
            continue;
        const Json::Value& text = isObject ? value["value"] : value;
        // Has to match what SetPropertyJsonValue writes: strings and numbers. Null removes, and
        // arrays and booleans are ignored; the explicit isBool test keeps booleans out whatever
        // isNumeric says of them.
        const bool written = !name.empty() && (text.isString() || (text.isNumeric() && !text.isBool()));
        // A name or attribute the document holds may be written again as it stands.
        const TiXmlElement* element = held != nullptr ? held->Find(name) : nullptr;
        // A size above 1 means there are attributes besides "value", and setting those needs an
        // element even if no text is written. So an empty name with a plain text is ignored, but
        // with {"value": "x", "b": "1"} it is refused.
        if ((written || (isObject && value.size() > 1)) && element == nullptr &&
            (held == nullptr || !held->TakesAsStored(name)))
            RequireName(name.c_str());
        if (written && text.isString())
            KXXMLUtils::RequireXmlText(text.asString());
        if (!isObject)
            continue;
        for (auto attribute = value.begin(); attribute != value.end(); ++attribute)
        {
            if (attribute.name() == "value")
                continue;
            if ((element == nullptr || element->Attribute(attribute.name().c_str()) == nullptr) &&
                (held == nullptr || !held->TakesAsStored(attribute.name())))
                RequireName(attribute.name().c_str());
            // asString throws for an object or array. Converting here already brings that error
            // out before SetFromJson has written anything.
            KXXMLUtils::RequireXmlText(attribute->asString());
        }
    }
}

void KorvexXMLUniqueProperties::CheckMerge(const Json::Value& json) const
{
    CheckMerge(json, false);
}

void KorvexXMLUniqueProperties::CheckMerge(const Json::Value& json, bool storedNames) const
{
    const Index held(uniqueElement, storedNames);
    // Names and texts are judged first, so their exceptions come before the one for too many
    // attributes.
    CheckJson(json, &held);
    if (!json.isObject())
        return;
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        const Json::Value& value = *member;
        if (!value.isObject() || !value.isMember("value"))
            continue;
        // The value's attributes after the merge: those it has, and the members.
        std::unordered_set<std::string> names;
        // A set is used because a member may overwrite an attribute the element has: attributes x
        // and y merged with members x and z count as 3, not 4.
        const TiXmlElement* element = held.Find(member.name());
        for (const TiXmlAttribute* a = element != nullptr ? element->FirstAttribute() : nullptr; a != nullptr;
             a = a->Next())
            names.insert(a->NameTStr());
        for (auto attribute = value.begin(); attribute != value.end(); ++attribute)
        {
            if (attribute.name() != "value")
                names.insert(attribute.name());
        }
        KXXMLUtils::RequireAttributeCount(names.size());
    }
}

void KorvexXMLUniqueProperties::SetFromJson(const Json::Value& json)
{
    SetFromJson(json, false);
}

void KorvexXMLUniqueProperties::SetFromJson(const Json::Value& json, bool storedNames)
{
    if (!json.isObject())
        return;
    // Everything that may be refused is checked against the unchanged document first. The index
    // built next is a separate one, which follows the writes.
    CheckMerge(json, storedNames);
    Index index(uniqueElement, storedNames);
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        const std::string name = member.name();
        const Json::Value& value = *member;
        if (!value.isObject())
        {
            SetPropertyJsonValue(index, name, value);
            continue;
        }
        if (!value.isMember("value"))
            continue;
        // The value goes before its attributes: a null value removes the element, and done last it
        // would take the attributes just set with it.
        SetPropertyJsonValue(index, name, value["value"]);
        for (auto attribute = value.begin(); attribute != value.end(); ++attribute)
        {
            // The element is looked up for each attribute and not kept from before, because a null
            // value has just removed it; the first attribute then creates it anew if the name was
            // held once.
            if (attribute.name() != "value")
                UniqueForWriting(index, name)->SetAttribute(attribute.name(), attribute->asString());
        }
    }
}

void KorvexXMLUniqueProperties::SetPropertyJsonValue(Index& index, const std::string& name, const Json::Value& value)
{
    if (name.empty())
        return;
    std::string text;
    if (value.isNull())
    {
        // With no container there is nothing to remove, and a removal does not create one.
        if (uniqueElement != nullptr)
            index.Remove(*uniqueElement, name);
        return;
    }
    // Whole numbers are written without a fraction, so 2.0 becomes "2". 1.5 goes to DoubleText,
    // and so does 18446744073709551615, which is past the long long range. Booleans are turned
    // away before the numeric branches.
    if (value.isString())
        text = value.asString();
    else if (value.isBool() || !value.isNumeric())
        return;
    else if (value.isInt64())
        text = std::to_string(value.asInt64());
    else if (IsIntegralInRange(value.asDouble()))
        text = std::to_string(static_cast<long long>(value.asDouble()));
    else
        text = KXXMLUtils::DoubleText(value.asDouble());
    KXXMLUtils::SetElementTextValue(UniqueForWriting(index, name), text, false);
}

// ---------------------------------------------------------------------------------------
// Single and multiple values under Properties

KorvexXMLProperties::KorvexXMLProperties(TiXmlNode& node)
    : KorvexXMLUniqueProperties(node),
      multipleElement(KXXMLUtils::FirstChildElement(&node, UserDataXml::Multiple))
{
    // Replaces the node set by the base constructor, or else the containers themselves would be
    // taken for values. Null means that there is no such child yet; reading leaves it so, and
    // InitUnique creates it on the first write.
    uniqueElement = KXXMLUtils::FirstChildElement(&node, UserDataXml::Unique);
}

KorvexXMLProperties::KorvexXMLProperties(const KorvexXMLProperties& other)
    : KorvexXMLUniqueProperties(other), multipleElement(other.multipleElement)
{
}

void KorvexXMLProperties::InitUnique()
{
    if (uniqueElement == nullptr)
        uniqueElement = KXXMLUtils::FindChildElementByName(baseNode, UserDataXml::Unique, 0, true);
}

void KorvexXMLProperties::InitMultiple()
{
    if (multipleElement == nullptr)
        multipleElement = KXXMLUtils::FindChildElementByName(baseNode, UserDataXml::Multiple, 0, true);
}

TiXmlElement* KorvexXMLProperties::AppendValue(const char* name)
{
    // Null and empty are tested first, so the lookup gets a real name. A name already used among
    // the multiple values is accepted as it stands; others must pass as new before InitMultiple
    // may create the container.
    if (name == nullptr || *name == '\0' || KXXMLUtils::FirstChildElement(multipleElement, name) == nullptr)
        RequireName(name);
    InitMultiple();
    return KXXMLUtils::NewChildElementByName(*multipleElement, name);
}

void KorvexXMLProperties::AddPropertyValue(const char* name, const std::wstring& value)
{
    const std::string utf8 = XmlValue(value); // before the value's element is made
    KXXMLUtils::SetElementTextValue(AppendValue(name), utf8, false);
}

void KorvexXMLProperties::AddPropertyValue(const char* name, int value)
{
    KXXMLUtils::SetElementIntValue(AppendValue(name), value);
}

void KorvexXMLProperties::AddPropertyValue(const char* name, long long value)
{
    KXXMLUtils::SetElementLongValue(AppendValue(name), value);
}

int KorvexXMLProperties::GetPropertiesCount(const char* name) const
{
    return KXXMLUtils::CountChildElementsByName(multipleElement, name);
}

const TiXmlElement* KorvexXMLProperties::FindValue(const char* name, int index) const
{
    // A negative index counts as a missing value, so the getters give 0 or an empty text and a
    // removal does nothing.
    if (index < 0)
        return nullptr;
    return KXXMLUtils::FindChildElementByName(static_cast<const TiXmlNode*>(multipleElement), name, index);
}

int KorvexXMLProperties::GetPropertyIntValue(const char* name, int index) const
{
    // A missing value and a stored 0 look the same here; GetPropertiesCount gives the range of
    // valid indexes.
    return KXXMLUtils::GetElementIntValue(FindValue(name, index), 0);
}

long long KorvexXMLProperties::GetPropertyLongValue(const char* name, int index) const
{
    return KXXMLUtils::GetElementLongValue(FindValue(name, index), 0);
}

std::wstring KorvexXMLProperties::GetPropertyStringValue(const char* name, int index) const
{
    return KXXMLUtils::GetElementValue(FindValue(name, index), L"");
}

void KorvexXMLProperties::RemovePropertyValue(const char* name, int index)
{
    // Later values of the name move down by one: after index 1 is removed from 10, 20, 30, index 1
    // gives 30. To remove several by index, go from the highest down.
    const TiXmlElement* element = FindValue(name, index);
    if (element != nullptr)
        multipleElement->RemoveChild(const_cast<TiXmlElement*>(element));
}

void KorvexXMLProperties::ClearProperty(const char* name)
{
    KXXMLUtils::RemoveChildElementsByName(multipleElement, name);
}

TiXmlElement* KorvexXMLProperties::GetFirstNonUniqueProperty() const
{
    return multipleElement != nullptr ? multipleElement->FirstChildElement() : nullptr;
}

// Containers left without elements after removals still count as empty. The method is not virtual,
// so a call through the base type looks at the single values only.
bool KorvexXMLProperties::IsEmpty() const
{
    return !HasChildElement(uniqueElement) && !HasChildElement(multipleElement);
}

void KorvexXMLProperties::Clear()
{
    // This deletes both containers along with their values, so the pointers to them must be reset;
    // the next write then creates new ones.
    baseNode->Clear();
    uniqueElement = nullptr;
    multipleElement = nullptr;
}

void KorvexXMLProperties::ToJson(Json::Value& out) const
{
    // Tested beforehand because out["unique"] would by itself add the member, even with no values
    // to put in it.
    if (HasChildElement(uniqueElement))
        KorvexXMLUniqueProperties::ToJson(out["unique"]);
    // Values are grouped by name in document order: a=1, b=2, a=3 gives {"a": ["1", "3"], "b":
    // ["2"]}. "multiple" only appears once there is an element to add.
    for (const TiXmlElement* element = GetFirstNonUniqueProperty(); element != nullptr;
         element = element->NextSiblingElement())
        out["multiple"][element->ValueStr()].append(TextOf(element));
}

void KorvexXMLProperties::SetFromJson(const Json::Value& json)
{
    // isMember may only be asked of an object, hence the order of the tests. The base method
    // ignores a "unique" that is not an object, and its writes reach the right container through
    // the overridden InitUnique.
    if (json.isObject() && json.isMember("unique"))
        KorvexXMLUniqueProperties::SetFromJson(json["unique"]);
}
