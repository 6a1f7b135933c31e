#include "model/IFCUserDataJsonMerge.h"

#include "Exceptions.h"
#include "UserDataXml.h"
#include "model/IFCUserDataException.h"
#include "model/IFCUserDataJsonReader.h"
#include "model/IFCUserDataNodes.h"
#include "model/IFCUserDataProperty.h"
#include "model/IFCUserDataPropertySet.h"
#include "model/IFCUserDataValue.h"
#include "model/IFCUserDataValueType.h"
#include "xml/KXXMLUtils.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
namespace Xml = UserDataXml;

// How many elements of one name are compared for likeness before the first is taken: the
// work stays linear in what a page posts however often a name repeats.
constexpr size_t MaxCompared = 64;
// The largest table of items aligned item by item (held times posted); beyond it items pair
// by their places.
constexpr size_t MaxAligned = size_t{1} << 20;

// Whether two forms show the same data: numbers by their value, the marks of repeated
// names aside (they only tell a reader what a page changed).
bool Same(const Json::Value& a, const Json::Value& b)
{
    return IFCUserDataNodes::SameForm(a, b);
}

std::vector<TiXmlElement*> Children(const TiXmlNode& parent, const char* name)
{
    std::vector<TiXmlElement*> children;
    for (const TiXmlElement* child = KXXMLUtils::FirstChildElement(&parent, name); child != nullptr;
         child = KXXMLUtils::NextSiblingElement(child, name))
        children.push_back(const_cast<TiXmlElement*>(child));
    return children;
}

TiXmlElement* First(const TiXmlNode& parent, const char* name)
{
    return const_cast<TiXmlElement*>(KXXMLUtils::FirstChildElement(&parent, name));
}

// The element's own text: that of its first text node, empty without one.
std::string OwnText(const TiXmlElement& element)
{
    for (const TiXmlNode* child = element.FirstChild(); child != nullptr; child = child->NextSibling())
    {
        if (const TiXmlText* text = child->ToText())
            return text->ValueStr();
    }
    return std::string();
}

// Sets the element's own text where its setters write it; an empty text leaves none.
void SetOwnText(TiXmlElement& element, const std::string& text)
{
    if (!text.empty())
    {
        KXXMLUtils::SetElementTextValue(&element, text, false);
        return;
    }
    for (TiXmlNode* child = element.FirstChild(); child != nullptr;)
    {
        TiXmlNode* next = child->NextSibling();
        if (child->ToText() != nullptr)
            element.RemoveChild(child);
        child = next;
    }
}

void RemoveChildren(TiXmlElement& parent, const char* name)
{
    for (TiXmlElement* child : Children(parent, name))
        parent.RemoveChild(child);
}

void CopyAttribute(TiXmlElement& held, const TiXmlElement& built, const char* name)
{
    if (const char* value = built.Attribute(name))
        held.SetAttribute(name, value);
    else
        held.RemoveAttribute(name);
}

// The first child of that name, made after anchor (or at the end) where there is none.
TiXmlElement& ChildAfter(TiXmlElement& parent, const char* name, const char* anchor)
{
    if (TiXmlElement* held = First(parent, name))
        return *held;
    const TiXmlElement added(name);
    if (TiXmlElement* after = anchor != nullptr ? First(parent, anchor) : nullptr)
        return *parent.InsertAfterChild(after, added)->ToElement();
    return *parent.InsertEndChild(added)->ToElement();
}

// The text child built holds under that name (a display name, a definition) taken over:
// set where built has it, removed where it has none.
void CopyTextChild(TiXmlElement& held, const TiXmlElement& built, const char* name, const char* anchor)
{
    const TiXmlElement* given = First(built, name);
    if (given == nullptr)
    {
        RemoveChildren(held, name);
        return;
    }
    SetOwnText(ChildAfter(held, name, anchor), OwnText(*given));
}

// Held's children of that name replaced by copies of built's, where the first held one stood
// (else before the first child named before, else at the end).
void ReplaceChildren(TiXmlElement& held, const TiXmlElement& built, const char* name, const char* before)
{
    const std::vector<TiXmlElement*> old = Children(held, name);
    TiXmlNode* place = !old.empty() ? old.front() : (before != nullptr ? First(held, before) : nullptr);
    for (const TiXmlElement* child : Children(built, name))
    {
        if (place != nullptr)
            held.InsertBeforeChild(place, *child);
        else
            held.InsertEndChild(*child);
    }
    for (TiXmlElement* child : old)
        held.RemoveChild(child);
}

std::string NameOf(const TiXmlElement& element)
{
    return IFCUserDataNodes::ChildTextUtf8(&element, Xml::Name);
}

// The JSON the writer gives of a set or a property, written from a copy (writing appends the
// elements it reads).
Json::Value SetForm(const TiXmlElement& set)
{
    const std::unique_ptr<TiXmlNode> copy(set.Clone());
    Json::Value json;
    IFCUserDataPropertySet(*copy).ToJSON(json);
    return json;
}

Json::Value PropertyForm(const TiXmlElement& property)
{
    TiXmlElement alone(Xml::IFCPropertySet);
    alone.InsertEndChild(property);
    Json::Value json;
    IFCUserDataPropertySet(alone).ToJSON(json);
    const Json::Value& properties = json["properties"];
    return properties.isObject() && !properties.empty() ? *properties.begin()
                                                        : Json::Value(Json::objectValue);
}

Json::Value Unnamed(Json::Value form)
{
    if (form.isObject())
    {
        form.removeMember("name");
        form.removeMember("display_name");
    }
    return form;
}

// Whether the page renamed a thing and left its display text, which was its old name: the
// display text then follows the name (no old name stays shown).
bool DisplayFollowsName(const Json::Value& held, const Json::Value& form, const char* nameKey)
{
    return held.isObject() && form.isObject() && !Same(held[nameKey], form[nameKey]) &&
           Same(held["display_name"], form["display_name"]) && Same(held["display_name"], held[nameKey]);
}

// The form a changed part is to show: what the page gave, its display texts where they
// follow a changed name or value (taken from what the part shows now).
void FollowDisplays(Json::Value& expected, const Json::Value& held, const Json::Value& now,
                    const char* nameKey)
{
    if (!expected.isObject())
        return;
    if (DisplayFollowsName(held, expected, nameKey))
        expected["display_name"] = now["display_name"];
    for (const char* type : {"value_type", "defining_value_type", "defined_value_type", "base"})
    {
        if (expected.isMember(type) && held.isMember(type))
            FollowDisplays(expected[type], held[type], now[type], "type");
    }
}

// The first member whose value differs; empty when none does.
std::string FirstDifference(const Json::Value& now, const Json::Value& expected)
{
    for (const Json::Value* side : {&now, &expected})
    {
        for (const std::string& key : side->getMemberNames())
        {
            if (!Same(now[key], expected[key]))
                return key;
        }
    }
    return std::string();
}

// How many members two forms share (a set's properties counted one by one): which of the
// held ones of a name a changed one was.
int Likeness(const Json::Value& a, const Json::Value& b)
{
    int alike = 0;
    if (!a.isObject() || !b.isObject())
        return 0;
    for (auto member = a.begin(); member != a.end(); ++member)
    {
        const std::string name = member.name();
        const Json::Value* other = b.find(name.data(), name.data() + name.size());
        if (other == nullptr)
            continue;
        if (name == "properties" && member->isObject() && other->isObject())
            alike += Likeness(*member, *other);
        else if (Same(*member, *other))
            ++alike;
    }
    return alike;
}

// An element of the held data or of the built one, with its form.
struct Entry
{
    TiXmlElement* element;
    std::string name;
    Json::Value form;
    std::string digest;
    std::string unnamedDigest;
};

// Each built one's held counterpart (or -1): first the held one it shows unchanged, then the
// likest held one of its name, then one it renamed (all else alike).
std::vector<int> Match(const std::vector<Entry>& built, const std::vector<Entry>& held)
{
    std::vector<int> matched(built.size(), -1);
    std::vector<bool> used(held.size(), false);
    std::multimap<std::string, size_t> byDigest;
    std::map<std::string, std::vector<size_t>> byName;
    std::multimap<std::string, size_t> byUnnamed;
    for (size_t i = 0; i < held.size(); ++i)
    {
        byDigest.emplace(held[i].digest, i);
        byName[held[i].name].push_back(i);
        byUnnamed.emplace(held[i].unnamedDigest, i);
    }
    for (size_t b = 0; b < built.size(); ++b)
    {
        const auto range = byDigest.equal_range(built[b].digest);
        for (auto it = range.first; it != range.second; ++it)
        {
            const size_t h = it->second;
            if (!used[h] && held[h].name == built[b].name && Same(held[h].form, built[b].form))
            {
                matched[b] = static_cast<int>(h);
                used[h] = true;
                break;
            }
        }
    }
    for (size_t b = 0; b < built.size(); ++b)
    {
        if (matched[b] >= 0)
            continue;
        const auto found = byName.find(built[b].name);
        if (found == byName.end())
            continue;
        int best = -1;
        int bestLikeness = -1;
        size_t compared = 0;
        for (const size_t h : found->second)
        {
            if (used[h])
                continue;
            if (compared++ == MaxCompared)
                break;
            const int likeness = Likeness(built[b].form, held[h].form);
            if (likeness > bestLikeness)
            {
                best = static_cast<int>(h);
                bestLikeness = likeness;
            }
        }
        if (best >= 0)
        {
            matched[b] = best;
            used[static_cast<size_t>(best)] = true;
        }
    }
    for (size_t b = 0; b < built.size(); ++b)
    {
        if (matched[b] >= 0)
            continue;
        const auto range = byUnnamed.equal_range(built[b].unnamedDigest);
        for (auto it = range.first; it != range.second; ++it)
        {
            const size_t h = it->second;
            if (!used[h] && Same(Unnamed(held[h].form), Unnamed(built[b].form)))
            {
                matched[b] = static_cast<int>(h);
                used[h] = true;
                break;
            }
        }
    }
    return matched;
}

// One element of a sequence as it is to stand: a held one (changed in place) or a copy of a
// built one.
struct Placed
{
    TiXmlElement* held;
    const TiXmlElement* built;
};

// Puts the sequence into parent: held ones that keep their order stay where they are and new
// ones go beside them; a sequence that reorders them stands where the first of them stood.
// kept: the held ones of the sequence in document order.
void Place(TiXmlElement& parent, const std::vector<Placed>& sequence, const std::vector<TiXmlElement*>& kept)
{
    std::vector<TiXmlElement*> order;
    for (const Placed& placed : sequence)
    {
        if (placed.held != nullptr)
            order.push_back(placed.held);
    }
    if (order == kept)
    {
        TiXmlNode* previous = nullptr;
        for (const Placed& placed : sequence)
        {
            if (placed.held != nullptr)
                previous = placed.held;
            else if (previous != nullptr)
                previous = parent.InsertAfterChild(previous, *placed.built);
            else if (!kept.empty())
                previous = parent.InsertBeforeChild(kept.front(), *placed.built);
            else
                previous = parent.InsertEndChild(*placed.built);
        }
        return;
    }
    TiXmlNode* anchor = kept.front();
    for (const Placed& placed : sequence)
        parent.InsertBeforeChild(anchor, placed.held != nullptr ? *placed.held : *placed.built);
    for (TiXmlElement* element : kept)
        parent.RemoveChild(element);
}

// What a value shows: its typed JSON, its text, its markup (a complex value's content) and
// whether it is chosen. Not readable (a type that does not resolve): shows nothing alike.
struct ValueState
{
    bool readable = false;
    bool complex = false;
    Json::Value typed;
    std::string text;
    std::string content;
    bool referenced = false;
};

ValueState StateOf(TiXmlElement& value)
{
    ValueState state;
    try
    {
        const IFCUserDataValue view(value);
        view.ToJSON(state.typed);
        state.text = KXXMLUtils::WcharToUtf8(view.GetValueAsString());
        state.referenced = view.IsReferenced();
        state.complex = view.GetDataType().IsComplex();
        state.readable = true;
    }
    catch (IFCUserDataException* error)
    {
        delete error;
    }
    catch (const IFCUserDataException&)
    {
    }
    if (state.complex)
    {
        // Its content as written, without what stands beside it.
        const std::unique_ptr<TiXmlNode> copy(value.Clone());
        TiXmlElement& bare = *copy->ToElement();
        RemoveChildren(bare, Xml::DisplayName);
        RemoveChildren(bare, Xml::Definition);
        bare.RemoveAttribute(Xml::Referenced);
        state.content = KXXMLUtils::CompactText(bare);
    }
    return state;
}

bool Alike(const ValueState& a, const ValueState& b)
{
    return a.readable && b.readable && a.complex == b.complex && Same(a.typed, b.typed) && a.text == b.text &&
           a.content == b.content;
}

// The names of the value elements of every kind.
const char* const ValueElements[] = {Xml::NominalValue,    Xml::ListValue,        Xml::LowerBoundValue,
                                     Xml::UpperBoundValue, Xml::EnumerationValue, Xml::TableValue,
                                     Xml::ReferenceValue};

bool IsValueElement(const TiXmlElement& element)
{
    for (const char* name : ValueElements)
    {
        if (element.ValueStr() == name)
            return true;
    }
    return false;
}

// Whether a value (or a table row) holds what the JSON leaves out: a definition, a name, any
// element or attribute beside its text, display text and choice.
bool HoldsUnshown(const TiXmlElement& value)
{
    for (const TiXmlAttribute* a = value.FirstAttribute(); a != nullptr; a = a->Next())
    {
        if (a->NameTStr() != Xml::Referenced)
            return true;
    }
    for (const TiXmlElement* child = value.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
    {
        const bool cell = value.ValueStr() == Xml::TableValue &&
                          (child->ValueStr() == Xml::DefiningValue || child->ValueStr() == Xml::DefinedValue);
        if (cell ? HoldsUnshown(*child) : child->ValueStr() != Xml::DisplayName)
            return true;
    }
    return false;
}

const char* const PropertyValueKeys[] = {"nominal_value", "lower_bound_value", "upper_bound_value",
                                         "list_value",    "enumeration_value", "value_markup",
                                         "value"};

class Merge
{
public:
    explicit Merge(const std::string& member) : m_member(member) {}

    void Root(TiXmlElement& result, const TiXmlElement& built, const Json::Value& json)
    {
        if (json.isMember("psets") || json.isMember("psets_in_order"))
            Sequence(result, built, Xml::IFCPropertySet, true, "psets");
        if (!json["updated"].isNull())
        {
            const TiXmlElement* given = First(built, Xml::Updated);
            SetOwnText(ChildAfter(result, Xml::Updated, nullptr),
                       given != nullptr ? OwnText(*given) : std::string());
        }
        if (json.isMember("attributes"))
            Attributes(result, built);
    }

private:
    [[noreturn]] void Refuse(const std::string& path, const std::string& reason) const
    {
        throw KXException("The " + m_member + " is not taken: " + path + " " + reason);
    }

    static std::string Within(const std::string& path, const std::string& key) { return path + "/" + key; }

    // The sets of the root, or the properties of a set, as built shows them.
    void Sequence(TiXmlElement& held, const TiXmlElement& built, const char* name, bool sets,
                  const std::string& path)
    {
        const auto entries = [sets](const TiXmlElement& parent, const char* elementName)
        {
            std::vector<Entry> list;
            for (TiXmlElement* element : Children(parent, elementName))
            {
                Json::Value form = sets ? SetForm(*element) : PropertyForm(*element);
                const std::string digest = IFCUserDataNodes::MemberDigest(form);
                const std::string unnamed = IFCUserDataNodes::MemberDigest(Unnamed(form));
                list.push_back({element, NameOf(*element), std::move(form), digest, unnamed});
            }
            return list;
        };
        const std::vector<Entry> heldEntries = entries(held, name);
        const std::vector<Entry> builtEntries = entries(built, name);
        const std::vector<int> matched = Match(builtEntries, heldEntries);
        std::vector<bool> kept(heldEntries.size(), false);
        std::vector<Placed> sequence;
        for (size_t b = 0; b < builtEntries.size(); ++b)
        {
            if (matched[b] < 0)
            {
                sequence.push_back({nullptr, builtEntries[b].element});
                continue;
            }
            const Entry& counterpart = heldEntries[static_cast<size_t>(matched[b])];
            kept[static_cast<size_t>(matched[b])] = true;
            if (!Same(counterpart.form, builtEntries[b].form))
            {
                const std::string where = Within(path, counterpart.name);
                if (sets)
                    Set(*counterpart.element, *builtEntries[b].element, counterpart.form,
                        builtEntries[b].form, where);
                else
                    Property(*counterpart.element, *builtEntries[b].element, counterpart.form,
                             builtEntries[b].form, where);
            }
            sequence.push_back({counterpart.element, nullptr});
        }
        std::vector<TiXmlElement*> remaining;
        for (size_t h = 0; h < heldEntries.size(); ++h)
        {
            if (kept[h])
                remaining.push_back(heldEntries[h].element);
            else
                held.RemoveChild(heldEntries[h].element);
        }
        Place(held, sequence, remaining);
    }

    void Set(TiXmlElement& held, const TiXmlElement& built, const Json::Value& heldForm,
             const Json::Value& form, const std::string& path)
    {
        Names(held, built, heldForm, form);
        if (!Same(heldForm["entities"], form["entities"]))
            ReplaceChildren(held, built, Xml::IFCEntities, Xml::IFCProperty);
        if (!Same(heldForm["properties"], form["properties"]) ||
            !Same(heldForm["properties_in_order"], form["properties_in_order"]))
            Sequence(held, built, Xml::IFCProperty, false, Within(path, "properties"));
        const Json::Value now = SetForm(held);
        Json::Value expected = form;
        FollowDisplays(expected, heldForm, now, "name");
        for (const char* key : {"name", "display_name", "entities"})
        {
            if (!Same(now[key], expected[key]))
                Refuse(Within(path, key),
                       "cannot be changed so: the set holds elements that show it otherwise");
        }
    }

    void Property(TiXmlElement& held, const TiXmlElement& built, const Json::Value& heldForm,
                  const Json::Value& form, const std::string& path)
    {
        const std::unique_ptr<TiXmlNode> original(held.Clone());
        bool valuesChanged = false;
        for (const char* key : PropertyValueKeys)
            valuesChanged = valuesChanged || !Same(heldForm[key], form[key]);
        const bool displayGiven = !Same(heldForm["display_value"], form["display_value"]);

        bool kindsRead = true;
        const IFCPropertyType heldKind = KindOf(held, kindsRead);
        const IFCPropertyType kind = KindOf(const_cast<TiXmlElement&>(built), kindsRead);
        Names(held, built, heldForm, form);
        if (!Same(heldForm["type"], form["type"]))
            CopyAttribute(held, built, "Type");
        if (!Same(heldForm["custom"], form["custom"]))
            CopyAttribute(held, built, Xml::Custom);

        if (kindsRead)
        {
            const bool table = kind == IFCPropertyTypeTable;
            if (table != (heldKind == IFCPropertyTypeTable))
            {
                for (const char* type :
                     {Xml::IFCValueType, Xml::IFCDefiningValueType, Xml::IFCDefinedValueType})
                    ReplaceChildren(held, built, type, nullptr);
            }
            else if (table)
            {
                ValueTypeOf(held, built, Xml::IFCDefiningValueType, heldForm["defining_value_type"],
                            form["defining_value_type"]);
                ValueTypeOf(held, built, Xml::IFCDefinedValueType, heldForm["defined_value_type"],
                            form["defined_value_type"]);
            }
            else
            {
                ValueTypeOf(held, built, Xml::IFCValueType, heldForm["value_type"], form["value_type"]);
            }
            if (valuesChanged || displayGiven)
                Values(held, built, heldKind, kind, displayGiven, path);
        }

        // What the form asks for is what the property shows now; its display text is the new
        // values' own where the form changed the values and left the display text as it was.
        const Json::Value now = PropertyForm(held);
        Json::Value expected = form;
        if (valuesChanged && !displayGiven)
            expected["display_value"] = now["display_value"];
        FollowDisplays(expected, heldForm, now, "name");
        const std::string differs = FirstDifference(now, expected);
        if (differs.empty())
            return;
        // A property that holds nothing beside its form loses nothing taken as built.
        if (LosesNothing(*original->ToElement(), heldForm))
        {
            held.Clear();
            while (held.FirstAttribute() != nullptr)
                held.RemoveAttribute(held.FirstAttribute()->Name());
            for (const TiXmlAttribute* a = built.FirstAttribute(); a != nullptr; a = a->Next())
                held.SetAttribute(a->NameTStr(), a->ValueStr());
            for (const TiXmlNode* child = built.FirstChild(); child != nullptr; child = child->NextSibling())
                held.InsertEndChild(*child);
            return;
        }
        Refuse(Within(path, differs),
               "cannot be changed so without losing what the JSON leaves out of the property "
               "(its description, definitions, or what its value type is named and inherits)");
    }

    // A set's or a property's name and display name as built has them; a display name that
    // was the old name follows the new one.
    static void Names(TiXmlElement& held, const TiXmlElement& built, const Json::Value& heldForm,
                      const Json::Value& form)
    {
        if (!Same(heldForm["name"], form["name"]))
            SetOwnText(ChildAfter(held, Xml::Name, nullptr), NameOf(built));
        if (DisplayFollowsName(heldForm, form, "name"))
            RemoveChildren(held, Xml::DisplayName);
        else if (!Same(heldForm["display_name"], form["display_name"]))
            CopyTextChild(held, built, Xml::DisplayName, Xml::Name);
    }

    static IFCPropertyType KindOf(TiXmlElement& property, bool& read)
    {
        try
        {
            return IFCUserDataProperty(property).GetPropertyTypeEnum();
        }
        catch (IFCUserDataException* error)
        {
            delete error;
        }
        catch (const IFCUserDataException&)
        {
        }
        read = false;
        return IFCPropertyTypeSingle;
    }

    // Whether the property is what its form builds again: nothing of it is lost when a form
    // takes its place.
    bool LosesNothing(const TiXmlElement& property, const Json::Value& form) const
    {
        if (!form.isObject() || !form["name"].isString())
            return false;
        Json::Value json;
        Json::Value& set = json["psets"]["set"];
        set["name"] = "set";
        set["properties"][form["name"].asString()] = form;
        try
        {
            const std::unique_ptr<TiXmlElement> rebuilt =
                IFCUserDataJsonReader::Read(json, "IFC", m_member, nullptr, true);
            const TiXmlElement* again = rebuilt ? First(*rebuilt, Xml::IFCPropertySet) : nullptr;
            again = again != nullptr ? First(*again, Xml::IFCProperty) : nullptr;
            return again != nullptr && KXXMLUtils::CompactText(*again) == KXXMLUtils::CompactText(property);
        }
        catch (const KXException&)
        {
            return false;
        }
    }

    // The value type of the property held under that element name, changed where the form
    // changed it.
    static void ValueTypeOf(TiXmlElement& held, const TiXmlElement& built, const char* name,
                            const Json::Value& heldForm, const Json::Value& form)
    {
        if (Same(heldForm, form))
            return;
        const TiXmlElement* given = First(built, name);
        TiXmlElement* type = First(held, name);
        if (given == nullptr)
            return;
        if (type == nullptr)
        {
            TiXmlElement* firstValue = nullptr;
            for (TiXmlElement* child = held.FirstChildElement(); child != nullptr && firstValue == nullptr;
                 child = child->NextSiblingElement())
                firstValue = IsValueElement(*child) ? child : nullptr;
            if (firstValue != nullptr)
                held.InsertBeforeChild(firstValue, *given);
            else
                held.InsertEndChild(*given);
            return;
        }
        ValueType(*type, *given, heldForm, form);
    }

    // The type name is the element's own text until it holds elements; then its "Name".
    static std::string TypeName(const TiXmlElement& type)
    {
        return type.FirstChildElement() != nullptr ? NameOf(type) : OwnText(type);
    }

    // Makes room for an element in a type named by its own text: the name moves to "Name".
    static void NameByChild(TiXmlElement& type)
    {
        if (type.FirstChildElement() != nullptr)
            return;
        const std::string name = OwnText(type);
        SetOwnText(type, std::string());
        if (name.empty())
            return;
        TiXmlElement named(Xml::Name);
        named.LinkEndChild(new TiXmlText(name));
        if (type.FirstChild() != nullptr)
            type.InsertBeforeChild(type.FirstChild(), named);
        else
            type.InsertEndChild(named);
    }

    static void ValueType(TiXmlElement& held, const TiXmlElement& built, const Json::Value& heldForm,
                          const Json::Value& form)
    {
        const auto changed = [&](const char* key) { return !Same(heldForm[key], form[key]); };
        if (changed("primitive_type"))
            CopyAttribute(held, built, Xml::PrimitiveType);
        if (changed("base"))
        {
            const TiXmlElement* base = First(built, Xml::IFCValueType);
            TiXmlElement* heldBase = First(held, Xml::IFCValueType);
            if (base != nullptr && heldBase != nullptr)
                ValueType(*heldBase, *base, heldForm["base"], form["base"]);
            else if (base != nullptr)
            {
                NameByChild(held);
                held.InsertEndChild(*base);
            }
            else
                RemoveChildren(held, Xml::IFCValueType);
        }
        if (changed("type"))
        {
            const std::string name = TypeName(built);
            if (held.FirstChildElement() != nullptr)
                SetOwnText(ChildAfter(held, Xml::Name, nullptr), name);
            else
                SetOwnText(held, name);
        }
        if (DisplayFollowsName(heldForm, form, "type"))
            RemoveChildren(held, Xml::DisplayName);
        const auto textChild = [&](const char* key, const char* name)
        {
            if (!changed(key) ||
                (key == std::string("display_name") && DisplayFollowsName(heldForm, form, "type")))
                return;
            if (First(built, name) != nullptr)
                NameByChild(held);
            CopyTextChild(held, built, name, Xml::Name);
        };
        textChild("display_name", Xml::DisplayName);
        textChild("definition", Xml::Definition);
        if (changed("unit_name") || changed("unit"))
        {
            if (const TiXmlElement* unit = First(built, Xml::ValueUnit))
            {
                NameByChild(held);
                TiXmlElement& heldUnit = ChildAfter(held, Xml::ValueUnit, nullptr);
                SetOwnText(heldUnit, OwnText(*unit));
                CopyAttribute(heldUnit, *unit, Xml::Unit);
            }
            else
            {
                RemoveChildren(held, Xml::ValueUnit);
            }
        }
        if (changed("possible_values"))
        {
            if (First(built, Xml::AllowedValues) != nullptr)
                NameByChild(held);
            ReplaceChildren(held, built, Xml::AllowedValues, nullptr);
        }
        if (changed("min_value"))
            CopyAttribute(held, built, Xml::Min);
        if (changed("max_value"))
            CopyAttribute(held, built, Xml::Max);
        if (changed("max_length"))
            CopyAttribute(held, built, Xml::MaxLength);
    }

    // The property's values as built shows them: each value the form changed takes the
    // built one's text (and its display text where the form gave one, else none: the new
    // value's own), each it left keeps what it holds.
    void Values(TiXmlElement& held, const TiXmlElement& built, IFCPropertyType heldKind, IFCPropertyType kind,
                bool displayGiven, const std::string& path)
    {
        if (heldKind != kind)
        {
            TiXmlElement* place = nullptr;
            std::vector<TiXmlElement*> old;
            for (TiXmlElement* child = held.FirstChildElement(); child != nullptr;
                 child = child->NextSiblingElement())
            {
                if (!IsValueElement(*child))
                    continue;
                if (HoldsUnshown(*child))
                    Refuse(Within(path, "type"),
                           "cannot change the kind of a property whose values hold what the "
                           "JSON leaves out (a definition or a name of an item)");
                old.push_back(child);
                place = place != nullptr ? place : child;
            }
            for (const TiXmlElement* child = built.FirstChildElement(); child != nullptr;
                 child = child->NextSiblingElement())
            {
                if (!IsValueElement(*child))
                    continue;
                if (place != nullptr)
                    held.InsertBeforeChild(place, *child);
                else
                    held.InsertEndChild(*child);
            }
            for (TiXmlElement* child : old)
                held.RemoveChild(child);
            return;
        }
        switch (kind)
        {
        case IFCPropertyTypeSingle:
            Slot(held, built, Xml::NominalValue, displayGiven);
            break;
        case IFCPropertyTypeReference:
            Slot(held, built, Xml::ReferenceValue, displayGiven);
            break;
        case IFCPropertyTypeBounded:
            Slot(held, built, Xml::LowerBoundValue, displayGiven);
            Slot(held, built, Xml::UpperBoundValue, displayGiven);
            break;
        case IFCPropertyTypeList:
            Items(held, built, Xml::ListValue, false, displayGiven);
            break;
        case IFCPropertyTypeEnumerated:
            Items(held, built, Xml::EnumerationValue, false, displayGiven);
            break;
        case IFCPropertyTypeTable:
            Items(held, built, Xml::TableValue, true, displayGiven);
            break;
        }
    }

    // The first value of that name in held (a property or a table row) as built has it.
    static void Slot(TiXmlElement& held, const TiXmlElement& built, const char* name, bool displayGiven)
    {
        const TiXmlElement* given = First(built, name);
        TiXmlElement* value = First(held, name);
        if (given == nullptr)
        {
            RemoveChildren(held, name);
            return;
        }
        if (value == nullptr)
        {
            held.InsertEndChild(*given);
            return;
        }
        Value(*value, *given, displayGiven);
    }

    static void Value(TiXmlElement& held, const TiXmlElement& built, bool displayGiven)
    {
        const ValueState was = StateOf(held);
        const ValueState now = StateOf(const_cast<TiXmlElement&>(built));
        if (!Alike(was, now))
        {
            if (was.complex || now.complex)
            {
                std::vector<std::unique_ptr<TiXmlNode>> definitions;
                for (const TiXmlElement* definition : Children(held, Xml::Definition))
                    definitions.emplace_back(definition->Clone());
                held.Clear();
                for (const TiXmlNode* child = built.FirstChild(); child != nullptr;
                     child = child->NextSibling())
                    held.InsertEndChild(*child);
                for (const std::unique_ptr<TiXmlNode>& definition : definitions)
                    held.InsertEndChild(*definition);
            }
            else
            {
                SetOwnText(held, OwnText(built));
                if (TiXmlElement* name = First(held, Xml::Name))
                    SetOwnText(*name, OwnText(built));
            }
            // The display text of the value it replaced is not this value's.
            if (!displayGiven)
                RemoveChildren(held, Xml::DisplayName);
        }
        if (displayGiven)
            CopyTextChild(held, built, Xml::DisplayName, nullptr);
        if (was.referenced != now.referenced)
            CopyAttribute(held, built, Xml::Referenced);
    }

    // What an item shows, to tell it among others.
    static Json::Value ItemForm(TiXmlElement& item, bool row)
    {
        Json::Value form(Json::arrayValue);
        const auto add = [&form](TiXmlElement* value)
        {
            if (value == nullptr)
            {
                form.append(Json::Value());
                return;
            }
            const ValueState state = StateOf(*value);
            Json::Value shown(Json::arrayValue);
            shown.append(state.readable);
            shown.append(state.typed);
            shown.append(state.text);
            shown.append(state.content);
            shown.append(state.referenced);
            form.append(shown);
        };
        if (row)
        {
            add(First(item, Xml::DefiningValue));
            add(First(item, Xml::DefinedValue));
        }
        else
        {
            add(&item);
        }
        return form;
    }

    // The items (list items, enumeration items, table rows) as built has them: items alike in
    // both keep their own, items in the same place between them are changed, others are
    // removed or added.
    static void Items(TiXmlElement& held, const TiXmlElement& built, const char* name, bool rows,
                      bool displayGiven)
    {
        const std::vector<TiXmlElement*> heldItems = Children(held, name);
        const std::vector<TiXmlElement*> builtItems = Children(built, name);
        std::vector<Json::Value> heldForms;
        std::vector<Json::Value> builtForms;
        for (TiXmlElement* item : heldItems)
            heldForms.push_back(ItemForm(*item, rows));
        for (TiXmlElement* item : builtItems)
            builtForms.push_back(ItemForm(*item, rows));
        const std::vector<int> pairs = Align(heldForms, builtForms);
        std::vector<bool> kept(heldItems.size(), false);
        std::vector<Placed> sequence;
        for (size_t b = 0; b < builtItems.size(); ++b)
        {
            if (pairs[b] < 0)
            {
                sequence.push_back({nullptr, builtItems[b]});
                continue;
            }
            const size_t h = static_cast<size_t>(pairs[b]);
            kept[h] = true;
            if (!Same(heldForms[h], builtForms[b]) || displayGiven)
            {
                if (rows)
                {
                    Slot(*heldItems[h], *builtItems[b], Xml::DefiningValue, displayGiven);
                    Slot(*heldItems[h], *builtItems[b], Xml::DefinedValue, displayGiven);
                }
                else
                {
                    Value(*heldItems[h], *builtItems[b], displayGiven);
                }
            }
            sequence.push_back({heldItems[h], nullptr});
        }
        std::vector<TiXmlElement*> remaining;
        for (size_t h = 0; h < heldItems.size(); ++h)
        {
            if (kept[h])
                remaining.push_back(heldItems[h]);
            else
                held.RemoveChild(heldItems[h]);
        }
        Place(held, sequence, remaining);
    }

    // For each built item, the held one it is (or -1): the longest run of items alike in
    // order, and between two of them the items in the same places.
    static std::vector<int> Align(const std::vector<Json::Value>& held, const std::vector<Json::Value>& built)
    {
        std::vector<int> pairs(built.size(), -1);
        const size_t n = held.size();
        const size_t m = built.size();
        if (n == m || n == 0 || m == 0 || n * m > MaxAligned)
        {
            for (size_t i = 0; i < n && i < m; ++i)
                pairs[i] = static_cast<int>(i);
            return pairs;
        }
        // The longest common subsequence, from the back.
        std::vector<std::vector<unsigned>> longest(n + 1, std::vector<unsigned>(m + 1, 0));
        for (size_t i = n; i-- > 0;)
        {
            for (size_t j = m; j-- > 0;)
                longest[i][j] = Same(held[i], built[j]) ? longest[i + 1][j + 1] + 1
                                                        : std::max(longest[i + 1][j], longest[i][j + 1]);
        }
        std::vector<std::pair<size_t, size_t>> alike;
        for (size_t i = 0, j = 0; i < n && j < m;)
        {
            if (Same(held[i], built[j]))
            {
                alike.emplace_back(i, j);
                ++i;
                ++j;
            }
            else if (longest[i + 1][j] >= longest[i][j + 1])
                ++i;
            else
                ++j;
        }
        alike.emplace_back(n, m);
        size_t fromHeld = 0;
        size_t fromBuilt = 0;
        for (const auto& [i, j] : alike)
        {
            for (size_t k = 0; fromHeld + k < i && fromBuilt + k < j; ++k)
                pairs[fromBuilt + k] = static_cast<int>(fromHeld + k);
            if (i < n)
                pairs[j] = static_cast<int>(i);
            fromHeld = i + 1;
            fromBuilt = j + 1;
        }
        return pairs;
    }

    // The free attributes, name by name: a name whose values the form left keeps its
    // elements, one it changed takes the built ones where the first held one stood.
    void Attributes(TiXmlElement& result, const TiXmlElement& built)
    {
        const TiXmlElement* given = First(built, Xml::Attributes);
        TiXmlElement* held = First(result, Xml::Attributes);
        if (held == nullptr)
        {
            if (given != nullptr)
                result.InsertEndChild(*given);
            return;
        }
        std::map<std::string, std::vector<const TiXmlElement*>> heldByName;
        std::map<std::string, std::vector<const TiXmlElement*>> givenByName;
        for (const TiXmlElement* child = held->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            heldByName[child->ValueStr()].push_back(child);
        for (const TiXmlElement* child = given != nullptr ? given->FirstChildElement() : nullptr;
             child != nullptr; child = child->NextSiblingElement())
            givenByName[child->ValueStr()].push_back(child);
        const auto shown = [](const std::vector<const TiXmlElement*>& elements)
        {
            std::vector<std::pair<std::string, std::string>> values;
            for (const TiXmlElement* element : elements)
            {
                const char* type = element->Attribute("type");
                values.emplace_back(OwnText(*element), type != nullptr ? type : "");
            }
            return values;
        };
        std::map<std::string, bool> names;
        for (const auto& entry : heldByName)
            names[entry.first] = true;
        for (const auto& entry : givenByName)
            names[entry.first] = true;
        for (const auto& [name, unused] : names)
        {
            (void)unused;
            const std::vector<const TiXmlElement*>& old = heldByName[name];
            const std::vector<const TiXmlElement*>& now = givenByName[name];
            if (shown(old) == shown(now))
                continue;
            for (const TiXmlElement* element : old)
            {
                const bool bare = element->FirstChildElement() == nullptr &&
                                  (element->FirstAttribute() == nullptr ||
                                   (element->FirstAttribute()->NameTStr() == "type" &&
                                    element->FirstAttribute()->Next() == nullptr));
                if (!bare)
                    Refuse(Within("attributes", name),
                           "cannot be changed without losing what the JSON leaves out "
                           "of it (attributes or elements beside its value and type)");
            }
            TiXmlNode* place = !old.empty() ? const_cast<TiXmlElement*>(old.front()) : nullptr;
            for (const TiXmlElement* element : now)
            {
                if (place != nullptr)
                    held->InsertBeforeChild(place, *element);
                else
                    held->InsertEndChild(*element);
            }
            for (const TiXmlElement* element : old)
                held->RemoveChild(const_cast<TiXmlElement*>(element));
        }
    }

    std::string m_member;
};
} // namespace

void IFCUserDataJsonMerge::Lay(TiXmlElement& result, const TiXmlElement& built, const Json::Value& json,
                               const std::string& member)
{
    Merge(member).Root(result, built, json);
}
