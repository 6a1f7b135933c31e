/*
 * Reads and changes one property directly in its XML element and caches nothing, so two views of
 * one element see each other's changes at once. The Type attribute is looked up again by the calls
 * that depend on it and decides which child elements count as values. GetValue and ValueRows wrap
 * those elements in value views, and the joined texts and the JSON are built from the rows.
 * Reading can append missing children, so even const calls may alter the document. CopyValues and
 * ProcessNewDefinition divide the child elements by one shared test: the first replaces the
 * values, the second replaces the rest.
 */
#include "IFCUserDataProperty.h"

#include "IFCUserDataNodes.h"
#include "UserDataXml.h"
#include "model/IFCUserDataPropertySet.h"
#include "xml/KXXMLUtils.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace IFCUserDataNodes;

namespace
{
// The "Type" texts of the kinds, indexed by IFCPropertyType.
constexpr const char* KindTexts[] = {"SingleValue", "ListValue",  "BoundedValue",
                                     "EnumeratedValue", "TableValue", "ReferenceValue"};
// Taken from the table, so the range check in SetPropertyType and the search in
// GetPropertyTypeEnum follow it when a kind is added. The enum and the table must grow together
// and in the same order.
constexpr int KindCount = sizeof(KindTexts) / sizeof(KindTexts[0]);

// The element names of the items of the kinds that hold any number of them.
const char* ItemName(IFCPropertyType type)
{
    switch (type)
    {
    case IFCPropertyTypeList:
        return UserDataXml::ListValue;
    case IFCPropertyTypeEnumerated:
        return UserDataXml::EnumerationValue;
    case IFCPropertyTypeTable:
        return UserDataXml::TableValue;
    // Null tells callers that the kind has a fixed number of values: GetValuesCount, AddValue and
    // ValueRows branch on it.
    default:
        return nullptr;
    }
}

// What a complex value holds beside its own text (its parts, a display name, comments),
// as XML text; empty when it holds that text alone. Its JSON is that text, so the rest has
// no typed form of its own.
std::string ComplexMarkup(const IFCUserDataValue& value)
{
    const TiXmlElement* element = value.GetValueElement();
    const TiXmlNode* first = element->FirstChild();
    // A value with no content, or with a single text node, has nothing beyond its text. The test
    // of the data type comes last, so it is made only for values that do hold more.
    if (first == nullptr || (first->ToText() != nullptr && first->NextSibling() == nullptr) ||
        !value.GetDataType().IsComplex())
        return std::string();
    // Once there is anything besides the text, the whole content is written, the text node
    // included, so the markup can stand for the element's content by itself.
    std::string markup;
    for (const TiXmlNode* child = first; child != nullptr; child = child->NextSibling())
        markup += KXXMLUtils::CompactText(*child);
    return markup;
}

// The index-th item, after its index was checked against the count.
TiXmlElement* Item(TiXmlElement* property, const char* name, int index, int count, const char* outOfRange)
{
    // Valid indexes run from 0 to count - 1: with three items, index 3 throws. The lookup below
    // does not append, so this check is what keeps callers from dereferencing a null item.
    if (index < 0 || index >= count)
        ThrowNew(outOfRange);
    return KXXMLUtils::FindChildElementByName(property, name, index, false);
}

// Throws for text that has no UTF-8 form or that XML cannot carry, so ToJSON can fail on a text as
// well as on a kind.
std::string ToUtf8(const std::wstring& text)
{
    return IFCUserDataNodes::Utf8Of(text);
}

using ClonedNodes = std::vector<std::unique_ptr<TiXmlNode>>;
} // namespace

// The element is borrowed: it must outlive this view and the copies made of it, which point at the
// same element.
IFCUserDataProperty::IFCUserDataProperty(TiXmlElement& element) : propertyNode(&element)
{
}

std::wstring IFCUserDataProperty::GetPropertyName() const
{
    return ChildTextAppending(propertyNode, UserDataXml::Name);
}

std::wstring IFCUserDataProperty::GetPropertyDisplayName() const
{
    // An empty display name counts as a missing one, and this lookup appends nothing. Only the
    // fallback to the name may add a child.
    std::wstring display = ChildText(propertyNode, UserDataXml::DisplayName);
    return display.empty() ? GetPropertyName() : display;
}

std::wstring IFCUserDataProperty::GetPropertyDescription() const
{
    return ChildTextAppending(propertyNode, UserDataXml::Description);
}

bool IFCUserDataProperty::SetPropertyDefinition(const std::wstring& definition)
{
    // The text is converted before the child is looked up, so a refused text leaves no empty
    // Definition behind.
    return SetChildText(propertyNode, UserDataXml::Definition, definition);
}

bool IFCUserDataProperty::HasDefinition() const
{
    // Tests for the element and not for its text: an empty Definition still counts here, whereas
    // HasValuesDefinition asks for text.
    return KXXMLUtils::FirstChildElement(propertyNode, UserDataXml::Definition) != nullptr;
}

std::wstring IFCUserDataProperty::GetPropertyType() const
{
    // Gives the attribute as it is written, known kind or not, so it can still be used where
    // GetPropertyTypeEnum throws.
    return AttributeText(propertyNode, "Type");
}

IFCPropertyType IFCUserDataProperty::GetPropertyTypeEnum() const
{
    const char* text = propertyNode->Attribute("Type");
    // A missing or empty Type means a single value, which is what an element just created by name
    // reads as.
    if (text == nullptr || *text == '\0')
        return IFCPropertyTypeSingle;
    // The position in the table is the enum value: "BoundedValue" matches at 2, which is
    // IFCPropertyTypeBounded. The comparison is exact, so a text differing only in case is an
    // unknown kind.
    for (int kind = 0; kind < KindCount; ++kind)
    {
        if (std::strcmp(KindTexts[kind], text) == 0)
            return static_cast<IFCPropertyType>(kind);
    }
    ThrowNew("Property has invalid type");
}

bool IFCUserDataProperty::SetPropertyType(IFCPropertyType type)
{
    if (type < 0 || type >= KindCount)
        ThrowNew("Property has invalid type");
    // The present kind is read first, so an unknown one throws here and is not overwritten.
    // Setting the single kind on an element without the attribute returns false and leaves the
    // attribute absent.
    if (GetPropertyTypeEnum() == type)
        return false;
    // Only the attribute changes. Value elements of the former kind stay in the element until
    // RemoveValues is called.
    propertyNode->SetAttribute("Type", KindTexts[type]);
    return true;
}

bool IFCUserDataProperty::IsSingleValue() const
{
    return GetPropertyTypeEnum() == IFCPropertyTypeSingle;
}

bool IFCUserDataProperty::IsListValue() const
{
    return GetPropertyTypeEnum() == IFCPropertyTypeList;
}

bool IFCUserDataProperty::IsBoundedValue() const
{
    return GetPropertyTypeEnum() == IFCPropertyTypeBounded;
}

bool IFCUserDataProperty::IsEnumeratedValue() const
{
    return GetPropertyTypeEnum() == IFCPropertyTypeEnumerated;
}

bool IFCUserDataProperty::IsTableValue() const
{
    return GetPropertyTypeEnum() == IFCPropertyTypeTable;
}

bool IFCUserDataProperty::IsCustom() const
{
    return KXXMLUtils::GetAttributeBoolValue(propertyNode, UserDataXml::Custom, false);
}

bool IFCUserDataProperty::IsMultipleSelectable() const
{
    // A constant answer that does not depend on the kind or on the element.
    return false;
}

int IFCUserDataProperty::GetValuesCount() const
{
    const IFCPropertyType type = GetPropertyTypeEnum();
    if (const char* item = ItemName(type))
        return KXXMLUtils::CountChildElementsByName(propertyNode, item);
    // These kinds have a fixed count even when their elements are absent, because GetValue appends
    // what is missing. The listed kinds above count real items and can give 0.
    return type == IFCPropertyTypeBounded ? 2 : 1;
}

IFCUserDataValue IFCUserDataProperty::GetValue(int index, int column) const
{
    const IFCPropertyType type = GetPropertyTypeEnum();
    // Checked before the switch, so a wrong column throws before any child is appended. A bounded
    // property passes this test, but its two values are told apart by index, not by column.
    if (column != 0 && type != IFCPropertyTypeBounded && type != IFCPropertyTypeTable)
        ThrowNew("Invalid nonzero columnt for Property which is not TableValue");
    TiXmlElement* element = nullptr;
    switch (type)
    {
    case IFCPropertyTypeSingle:
        if (index != 0)
            ThrowNew("Invalid nonzero value index for SingleValue Property");
        element = Child(propertyNode, UserDataXml::NominalValue);
        break;
    case IFCPropertyTypeList:
        element = Item(propertyNode, UserDataXml::ListValue, index, GetValuesCount(),
                       "Out of range index for ListValue Property");
        break;
    case IFCPropertyTypeBounded:
        if (index != 0 && index != 1)
            ThrowNew("Invalid value index for BoundedValue Property");
        // Index 0 is the lower bound and index 1 the upper one, the order that ValueRows and
        // ToJSON rely on.
        element = Child(propertyNode, index == 0 ? UserDataXml::LowerBoundValue : UserDataXml::UpperBoundValue);
        break;
    case IFCPropertyTypeEnumerated:
        element = Item(propertyNode, UserDataXml::EnumerationValue, index, GetValuesCount(),
                       "Out of range index for EnumeratedValue Property");
        break;
    case IFCPropertyTypeTable:
    {
        // The index picks the row and the column the cell: index 1 with column 1 is the
        // DefinedValue of the second row. A missing row throws, while a missing cell is appended
        // empty.
        TiXmlElement* row = Item(propertyNode, UserDataXml::TableValue, index, GetValuesCount(),
                                 "Out of range index for TableValue Property");
        element = Child(row, column == 0 ? UserDataXml::DefiningValue : UserDataXml::DefinedValue);
        break;
    }
    case IFCPropertyTypeReference:
        if (index != 0)
            ThrowNew("Invalid nonzero value index for ReferenceValue Property");
        element = Child(propertyNode, UserDataXml::ReferenceValue);
        break;
    }
    // The pointer is set by now: GetPropertyTypeEnum returns only the six kinds handled above, and
    // their branches either assign an element or throw.
    return IFCUserDataValue(*element);
}

IFCUserDataValueType IFCUserDataProperty::GetValueType(int column) const
{
    // The type belongs to the property and not to single values: one for the whole property, or
    // one per column for a table.
    const char* name = UserDataXml::IFCValueType;
    if (GetPropertyTypeEnum() == IFCPropertyTypeTable)
    {
        // Thrown by value, whereas GetValue and the kind check throw pointers, so a caller that
        // handles both needs two catch clauses.
        if (column != 0 && column != 1)
            throw IFCUserDataException("Illegal column for table property");
        name = column == 0 ? UserDataXml::IFCDefiningValueType : UserDataXml::IFCDefinedValueType;
    }
    else if (column != 0)
    {
        throw IFCUserDataException("Illegal non-zero column for non table property");
    }
    return IFCUserDataValueType(*Child(propertyNode, name));
}

void IFCUserDataProperty::AddValue()
{
    const IFCPropertyType type = GetPropertyTypeEnum();
    const char* item = ItemName(type);
    // Single, bounded and reference values have fixed places, which GetValue fills on demand, so
    // there is nothing to add to them.
    if (item == nullptr)
        ThrowNew("Illegal item add to non listed type");
    TiXmlElement* added = KXXMLUtils::NewChildElementByName(*propertyNode, item);
    // A new row gets both cells at once, in the order of the columns, so it is complete before
    // anything reads it.
    if (type == IFCPropertyTypeTable)
    {
        KXXMLUtils::NewChildElementByName(*added, UserDataXml::DefiningValue);
        KXXMLUtils::NewChildElementByName(*added, UserDataXml::DefinedValue);
    }
}

bool IFCUserDataProperty::RemoveValues()
{
    // Every value element name, whatever the present kind: values left from an earlier
    // kind go as well, and so does the value of a reference.
    const char* names[] = {UserDataXml::NominalValue,     UserDataXml::ListValue,
                           UserDataXml::LowerBoundValue,  UserDataXml::UpperBoundValue,
                           UserDataXml::EnumerationValue, UserDataXml::TableValue,
                           UserDataXml::ReferenceValue};
    bool removed = false;
    // The removal stands on the left of the ||, so it runs for each name. With the operands
    // swapped, the first success would skip the removals after it.
    for (const char* name : names)
        removed = KXXMLUtils::RemoveChildElementsByName(propertyNode, name) || removed;
    return removed;
}

// The kind is passed in so that one pass over the children uses a single reading of it. Value type
// elements are not values by this test, so they travel with the definition.
bool IFCUserDataProperty::IsValueElement(const TiXmlElement& element, IFCPropertyType type) const
{
    const std::string& name = element.ValueStr();
    switch (type)
    {
    case IFCPropertyTypeSingle:
        return name == UserDataXml::NominalValue;
    case IFCPropertyTypeBounded:
        return name == UserDataXml::LowerBoundValue || name == UserDataXml::UpperBoundValue;
    case IFCPropertyTypeReference:
        return name == UserDataXml::ReferenceValue;
    default:
        // Only the three listed kinds get here, and for them ItemName is not null. A new kind with
        // fixed values needs its own case, since a std::string must not be compared with a null
        // pointer.
        return name == ItemName(type);
    }
}

namespace
{
// Copies of the child elements of property for which keep is true, taken before the
// target changes (the source may be the target itself).
template <typename Keep>
ClonedNodes CloneChildElements(const TiXmlElement* property, Keep keep)
{
    // The copies are owned here until they are linked into a tree, so those not linked are freed
    // with the vector. Text and comment nodes directly under the property are not visited.
    ClonedNodes copies;
    for (const TiXmlElement* child = property->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
    {
        if (keep(*child))
            copies.emplace_back(child->Clone());
    }
    return copies;
}

template <typename Remove>
void RemoveChildElements(TiXmlElement* property, Remove remove)
{
    TiXmlElement* child = property->FirstChildElement();
    while (child != nullptr)
    {
        // Fetched before the removal, because RemoveChild deletes the child and its sibling link
        // with it.
        TiXmlElement* next = child->NextSiblingElement();
        if (remove(*child))
            property->RemoveChild(child);
        child = next;
    }
}
} // namespace

void IFCUserDataProperty::CopyValues(const IFCUserDataProperty& source)
{
    const IFCPropertyType type = GetPropertyTypeEnum();
    // Values of another kind would be elements this property does not read, so nothing is changed
    // and the caller is not told.
    if (source.GetPropertyTypeEnum() != type)
        return;
    auto isValue = [&](const TiXmlElement& e) { return IsValueElement(e, type); };
    ClonedNodes copies = CloneChildElements(source.propertyNode, isValue);
    // Must follow the cloning: when source views this same element, removing first would leave
    // nothing to copy. A source without values leaves this property without values too.
    RemoveChildElements(propertyNode, isValue);
    // LinkEndChild takes ownership, hence the release. The values end up behind the other
    // children, in the order of the source.
    for (std::unique_ptr<TiXmlNode>& copy : copies)
        propertyNode->LinkEndChild(copy.release());
}

void IFCUserDataProperty::ProcessNewDefinition(const IFCUserDataProperty& definition)
{
    const IFCPropertyType type = GetPropertyTypeEnum();
    if (definition.GetPropertyTypeEnum() != type)
        return;
    // The complement of the test in CopyValues. Own texts that the definition lacks are dropped as
    // well, while the attributes of the element are left as they are.
    auto isDefinition = [&](const TiXmlElement& e) { return !IsValueElement(e, type); };
    ClonedNodes copies = CloneChildElements(definition.propertyNode, isDefinition);
    RemoveChildElements(propertyNode, isDefinition);
    // Looked up after the removal, when only values remain, so the definition goes in front of
    // them. A definition of Name and IFCValueType over two list items gives Name, IFCValueType,
    // item, item.
    TiXmlElement* firstValue = propertyNode->FirstChildElement();
    for (std::unique_ptr<TiXmlNode>& copy : copies)
    {
        // InsertBeforeChild stores a clone of its own, so the unique_ptr keeps the copy and frees
        // it. LinkEndChild keeps the very node it is given, so that one must be released.
        if (firstValue != nullptr)
            propertyNode->InsertBeforeChild(firstValue, *copy);
        else
            propertyNode->LinkEndChild(copy.release());
    }
}

void IFCUserDataProperty::SetValueReferenced(int index, bool referenced, int column) const
{
    if (GetPropertyTypeEnum() != IFCPropertyTypeEnumerated)
        throw IFCUserDataException("Only enumeration values can be referenced");
    if (column != 0)
        throw IFCUserDataException("Illegal column for enumeration reference");
    // The value must exist in both modes: an index beyond the values throws as a read of
    // it does, instead of clearing the chosen value without a word.
    IFCUserDataValue chosen = GetValue(index, 0);
    if (!referenced)
    {
        // Clearing touches this item alone, and marks on other items stay.
        chosen.SetReferenced(false);
        return;
    }
    // Each item is written, not just the chosen one, so the choice stays unique: index 1 of three
    // gives false, true, false.
    int position = 0;
    for (TiXmlElement* item = KXXMLUtils::FirstChildElement(propertyNode, UserDataXml::EnumerationValue);
         item != nullptr; item = KXXMLUtils::NextSiblingElement(item, UserDataXml::EnumerationValue), ++position)
        IFCUserDataValue(*item).SetReferenced(position == index);
}

bool IFCUserDataProperty::HasValuesDefinition() const
{
    if (GetPropertyTypeEnum() != IFCPropertyTypeEnumerated)
        return false;
    for (const TiXmlElement* item = KXXMLUtils::FirstChildElement(propertyNode, UserDataXml::EnumerationValue);
         item != nullptr; item = KXXMLUtils::NextSiblingElement(item, UserDataXml::EnumerationValue))
    {
        // Read without appending, so asking the question does not add an empty Definition to the
        // items.
        if (!ChildText(item, UserDataXml::Definition).empty())
            return true;
    }
    return false;
}

std::vector<IFCUserDataProperty::ValueRow> IFCUserDataProperty::ValueRows() const
{
    const IFCPropertyType type = GetPropertyTypeEnum();
    const char* item = ItemName(type);
    std::vector<ValueRow> rows;
    if (item == nullptr)
    {
        // One row for a single or reference value, two for bounds, lower first. GetValue appends
        // missing elements, so ToJSON can take rows[0] and rows[1] without a check.
        for (int index = 0; index < GetValuesCount(); ++index)
            rows.push_back({GetValue(index, 0), GetValue(index, 0)});
        return rows;
    }
    // One walk over the items: GetValue finds its item by counting from the first.
    for (TiXmlElement* element = KXXMLUtils::FirstChildElement(propertyNode, item); element != nullptr;
         element = KXXMLUtils::NextSiblingElement(element, item))
    {
        if (type == IFCPropertyTypeTable)
            rows.push_back({IFCUserDataValue(*Child(element, UserDataXml::DefiningValue)),
                            IFCUserDataValue(*Child(element, UserDataXml::DefinedValue))});
        else
            rows.push_back({IFCUserDataValue(*element), IFCUserDataValue(*element)});
    }
    return rows;
}

std::wstring IFCUserDataProperty::JoinValueTexts(bool display) const
{
    const auto text = [display](const IFCUserDataValue& value)
    { return display ? value.GetValueDisplayString() : value.GetValueAsString(); };
    const IFCPropertyType type = GetPropertyTypeEnum();
    const std::vector<ValueRow> rows = ValueRows();
    if (type == IFCPropertyTypeEnumerated)
    {
        // The first referenced item with a text wins; a referenced one with an empty text is
        // passed over. With A and B and only B referenced the result is B, with none referenced it
        // is A.
        for (const ValueRow& row : rows)
        {
            if (!row.first.IsReferenced())
                continue;
            std::wstring shown = text(row.first);
            if (!shown.empty())
                return shown;
        }
        // Throws out of range when the enumeration has no items, so a caller has to check the
        // count first, as ToJSON does.
        return text(GetValue(0, 0));
    }
    std::wstring joined;
    // Bounds 0 and 10 give "0, 10", and table rows give "(1 => 2), (3 => 4)". An empty text keeps
    // its separators, so positions still match the values.
    for (size_t index = 0; index < rows.size(); ++index)
    {
        if (index > 0)
            joined += L", ";
        if (type == IFCPropertyTypeTable)
            joined += L"(" + text(rows[index].first) + L" => " + text(rows[index].second) + L")";
        else
            joined += text(rows[index].first);
    }
    return joined;
}

std::wstring IFCUserDataProperty::GetValueAsString() const
{
    return JoinValueTexts(false);
}

std::wstring IFCUserDataProperty::GetValueDisplayString() const
{
    return JoinValueTexts(true);
}

IFCUserDataPropertySet IFCUserDataProperty::GetPropertySet() const
{
    // The search climbs through the parents, so the property need not be a direct child of its
    // set. The returned set is another view of the same tree, not a copy.
    TiXmlElement* set = Ancestor(propertyNode, UserDataXml::IFCPropertySet);
    if (set == nullptr)
        throw IFCUserDataException("Orphaned property. Parent propert set not found");
    return IFCUserDataPropertySet(*set);
}

void IFCUserDataProperty::ProcessNewData(const IFCUserDataProperty& source, bool clone)
{
    // The kinds are not compared here, unlike in CopyValues and ProcessNewDefinition: the source
    // is applied to the element as a whole.
    if (clone)
        KXXMLUtils::CloneNodeTree(*propertyNode, *source.propertyNode);
    else
        KXXMLUtils::MergeNodeTrees(*propertyNode, *source.propertyNode);
}

void IFCUserDataProperty::ToJSON(Json::Value& json) const
{
    json["name"] = ToUtf8(GetPropertyName());
    json["display_name"] = ToUtf8(GetPropertyDisplayName());
    json["type"] = ToUtf8(GetPropertyType());
    // An unknown kind throws here, when the names and the type text are already in json. A caller
    // that catches the exception has to discard that partial object.
    const IFCPropertyType type = GetPropertyTypeEnum();
    if (type == IFCPropertyTypeTable)
    {
        GetValueType(0).ToJSON(json["defining_value_type"]);
        GetValueType(1).ToJSON(json["defined_value_type"]);
    }
    else
    {
        GetValueType(0).ToJSON(json["value_type"]);
    }
    if (IsCustom())
        json["custom"] = true;
    // An enumeration without items has no item to show: its texts are empty, so that its
    // value type is written and read back.
    const bool noItem = type == IFCPropertyTypeEnumerated && GetValuesCount() == 0;
    json["value"] = noItem ? std::string() : ToUtf8(GetValueAsString());
    json["display_value"] = noItem ? std::string() : ToUtf8(GetValueDisplayString());

    const std::vector<ValueRow> rows = ValueRows();
    const Json::ArrayIndex count = static_cast<Json::ArrayIndex>(rows.size());
    switch (type)
    {
    // The typed form is stored under a key that depends on the kind. A listed kind without items
    // adds no key at all, since the array comes into being with its first item.
    case IFCPropertyTypeSingle:
        rows[0].first.ToJSON(json["nominal_value"]);
        break;
    case IFCPropertyTypeBounded:
        rows[0].first.ToJSON(json["lower_bound_value"]);
        rows[1].first.ToJSON(json["upper_bound_value"]);
        break;
    case IFCPropertyTypeList:
        for (Json::ArrayIndex index = 0; index < count; ++index)
            rows[index].first.ToJSON(json["list_value"][index]);
        break;
    case IFCPropertyTypeEnumerated:
        for (Json::ArrayIndex index = 0; index < count; ++index)
        {
            Json::Value& item = json["enumeration_value"][index];
            rows[index].first.ToJSON(item["value"]);
            item["referenced"] = rows[index].first.IsReferenced();
        }
        break;
    case IFCPropertyTypeTable:
        // Table rows share the key of enumeration items: readers know it by that name.
        for (Json::ArrayIndex index = 0; index < count; ++index)
        {
            Json::Value& row = json["enumeration_value"][index];
            rows[index].first.ToJSON(row["defining"]);
            rows[index].second.ToJSON(row["defined"]);
        }
        break;
    // A reference has no typed entry of its own: its value shows in the two texts above and, where
    // it holds more, in the markup below.
    case IFCPropertyTypeReference:
        break;
    }

    // Beside the values: one item per value in the order above (a table's two columns row
    // by row), the XML text of what a complex value holds beyond its text, or null.
    Json::Value markup(Json::arrayValue);
    bool anyMarkup = false;
    const auto addMarkup = [&](const IFCUserDataValue& value)
    {
        const std::string text = ComplexMarkup(value);
        anyMarkup = anyMarkup || !text.empty();
        markup.append(text.empty() ? Json::Value() : Json::Value(text));
    };
    // The item of a table cell is at 2 * row + column: two rows give four items, with the defined
    // value of the second row at 3. Other kinds have one item per row, because both columns are
    // the same value.
    for (const ValueRow& row : rows)
    {
        addMarkup(row.first);
        if (type == IFCPropertyTypeTable)
            addMarkup(row.second);
    }
    // Nulls hold the places of plain values, so the array is written only when at least one value
    // has markup.
    if (anyMarkup)
        json["value_markup"] = markup;
}
