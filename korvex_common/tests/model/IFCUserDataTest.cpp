/*
 * Exercises properties, property sets and whole data objects as views over TinyXML elements. A
 * view holds no copy of the content: changes made through it show in the printed tree, and reading
 * a value that is absent can add an element. Many tests therefore print a node before and after a
 * call, or compare node pointers to prove that two views meet on the same element. Errors are
 * checked through Thrown, which gives the message of what was thrown, or an empty string when
 * nothing was.
 */
#include "model/IFCUserData.h"
#include "CUtils.h"
#include "IFCUserDataTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace
{
using namespace IFCTest;

TEST(IFCUserDataProperty, KindComesFromTheTypeAttributeExactly)
{
    struct Case
    {
        const char* type; // null: no attribute
        int kind;         // -1: invalid
    };
    // A missing attribute and an empty one both mean a single value. Anything else must match in
    // full, so a change of case or one stray space makes the kind invalid. "EnumerationValue" is
    // invalid too, although elements of that name hold the values of an enumerated property.
    const Case cases[] = {{nullptr, 0},           {"", 0},         {"SingleValue", 0},     {"ListValue", 1},
                          {"BoundedValue", 2},    {"EnumeratedValue", 3}, {"TableValue", 4}, {"ReferenceValue", 5},
                          {"singlevalue", -1},    {" SingleValue", -1},   {"EnumerationValue", -1}, {"SingleValue ", -1}};
    for (const Case& c : cases)
    {
        TiXmlElement element("IFCProperty");
        if (c.type != nullptr)
            element.SetAttribute("Type", c.type);
        // Building the view must succeed even for an invalid type; the error comes from the calls
        // made later.
        IFCUserDataProperty property(element);
        SCOPED_TRACE(c.type != nullptr ? c.type : "(absent)");
        if (c.kind >= 0)
        {
            EXPECT_EQ(property.GetPropertyTypeEnum(), c.kind);
            EXPECT_EQ(property.IsSingleValue(), c.kind == 0);
            EXPECT_EQ(property.IsTableValue(), c.kind == 4);
            continue;
        }
        // Nothing caches the kind: every call that depends on it throws.
        IFCUserDataProperty other(element);
        Json::Value json;
        // The calls are kept as functions so that one loop can check that each throws the same
        // message. Any new method that depends on the kind belongs in this list.
        const std::vector<std::function<void()>> calls = {
            [&] { property.GetPropertyTypeEnum(); },     [&] { property.IsSingleValue(); },
            [&] { property.IsEnumeratedValue(); },       [&] { property.GetValuesCount(); },
            [&] { property.GetValue(0, 0); },            [&] { property.GetValueType(0); },
            [&] { property.AddValue(); },                [&] { property.SetPropertyType(IFCPropertyTypeList); },
            [&] { property.GetValueAsString(); },        [&] { property.GetValueDisplayString(); },
            [&] { property.CopyValues(other); },         [&] { property.ProcessNewDefinition(other); },
            [&] { property.SetValueReferenced(0, true, 0); }, [&] { property.HasValuesDefinition(); },
            [&] { property.ToJSON(json); },
        };
        // The index in the failure message is the position in the list above, counted from 0.
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(Thrown(calls[i]), "*Property has invalid type") << "call " << i;
        // The raw attribute text can still be read when it names no known kind.
        EXPECT_EQ(property.GetPropertyType(), KorvexTest::W(c.type));
    }
}

TEST(IFCUserDataProperty, ValueLookupFollowsTheKind)
{
    struct Case
    {
        const wchar_t* property;
        int index;
        int column;
        const char* expected; // the value's text, or what is thrown
    };
    // The column is checked before the index: List with 9,1 reports the column although 9 is out
    // of range too. Bounded ignores the column, so 0,1 still gives the lower bound "1". For a
    // table, column 0 is the defining value and any other column the defined one, which is why
    // column 5 is accepted.
    const Case cases[] = {
        {L"Single", 0, 0, "abc"},
        {L"Single", 1, 0, "*Invalid nonzero value index for SingleValue Property"},
        {L"Single", 0, 1, "*Invalid nonzero columnt for Property which is not TableValue"},
        {L"List", 2, 0, "3"},
        {L"List", 3, 0, "*Out of range index for ListValue Property"},
        {L"List", -1, 0, "*Out of range index for ListValue Property"},
        {L"List", 9, 1, "*Invalid nonzero columnt for Property which is not TableValue"},
        {L"Bounded", 1, 0, "5"},
        {L"Bounded", 0, 1, "1"},
        {L"Bounded", 2, 0, "*Invalid value index for BoundedValue Property"},
        {L"Enumerated", 3, 0, "D"},
        {L"Enumerated", 4, 0, "*Out of range index for EnumeratedValue Property"},
        {L"Enumerated", 0, 1, "*Invalid nonzero columnt for Property which is not TableValue"},
        {L"Table", 1, 0, "c"},
        {L"Table", 1, 5, "false"},
        {L"Table", 3, 0, "*Out of range index for TableValue Property"},
        {L"Reference", 0, 0, "ref"},
        {L"Reference", 1, 0, "*Invalid nonzero value index for ReferenceValue Property"},
        {L"Reference", 0, 2, "*Invalid nonzero columnt for Property which is not TableValue"},
    };
    FixtureData f("ifc_property_kinds.xml");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(KorvexTest::N(c.property) + " " + std::to_string(c.index) + "," + std::to_string(c.column));
        const IFCUserDataProperty property = f.Property(c.property);
        // Counted before the read, so that a lookup which appends an element is noticed.
        const int children = f.ChildCount(c.property);
        std::string text;
        // The text is assigned inside the call, so it stays empty when GetValue throws, and the
        // comparison then uses the message instead.
        const std::string thrown =
            Thrown([&] { text = KorvexTest::N(property.GetValue(c.index, c.column).GetValueAsString()); });
        EXPECT_EQ(thrown.empty() ? text : thrown, c.expected);
        // Existing values are found, not appended (a reference without a value type gains one when read).
        if (std::wstring(c.property) != L"Reference")
        {
            EXPECT_EQ(f.ChildCount(c.property), children);
        }
    }
    // These counts set the valid index range for each kind: a list with 3 values takes 0 to 2.
    // Bounded has two places and a reference one.
    EXPECT_EQ(f.Property(L"List").GetValuesCount(), 3);
    EXPECT_EQ(f.Property(L"Bounded").GetValuesCount(), 2);
    EXPECT_EQ(f.Property(L"Enumerated").GetValuesCount(), 4);
    EXPECT_EQ(f.Property(L"Table").GetValuesCount(), 3);
    EXPECT_EQ(f.Property(L"Reference").GetValuesCount(), 1);
}

TEST(IFCUserDataProperty, ReadingAMissingValueAppendsIt)
{
    Doc doc("<IFCPropertySet><IFCProperty Type='BoundedValue'><Name>P</Name></IFCProperty>"
            "<IFCProperty><Name>S</Name></IFCProperty></IFCPropertySet>");
    IFCUserDataPropertySet set(*doc.Root());
    IFCUserDataProperty single = set.GetProperty(L"S");
    // A single value counts as 1 even with no NominalValue element, so index 0 is valid before
    // anything is stored.
    EXPECT_EQ(single.GetValuesCount(), 1);
    IFCUserDataValue value = single.GetValue(0, 0);
    EXPECT_EQ(value.GetValueElement()->ValueStr(), "NominalValue");
    // The new element must hang under the property's own node; a detached one would be lost when
    // the document is printed.
    EXPECT_EQ(value.GetValueElement()->Parent(), single.GetPropertyNode());
    EXPECT_EQ(single.GetValuesCount(), 1);
    // The second read must find the element the first one made, not append another.
    EXPECT_EQ(single.GetValue(0, 0).GetValueElement(), value.GetValueElement());

    IFCUserDataProperty bounded = set.GetProperty(L"P");
    bounded.GetValue(1, 0);
    // Only the bound that was asked for is created. Index 1 adds UpperBoundValue and leaves the
    // lower bound absent.
    EXPECT_EQ(Print(bounded.GetPropertyNode()),
              "<IFCProperty Type=\"BoundedValue\"><Name>P</Name><UpperBoundValue /></IFCProperty>");
}

TEST(IFCUserDataProperty, ValueTypesByColumn)
{
    FixtureData f("ifc_property_kinds.xml");
    EXPECT_EQ(f.Property(L"Table").GetValueType(0).GetIFCType(), L"IfcLabel");
    EXPECT_EQ(f.Property(L"Table").GetValueType(1).GetIFCType(), L"IfcBoolean");
    // Types are stricter than values here: GetValue takes any nonzero column of a table, while
    // GetValueType takes 0 and 1 only.
    EXPECT_EQ(Thrown([&] { f.Property(L"Table").GetValueType(2); }), "Illegal column for table property");
    EXPECT_EQ(Thrown([&] { f.Property(L"Table").GetValueType(-1); }), "Illegal column for table property");
    EXPECT_EQ(Thrown([&] { f.Property(L"List").GetValueType(1); }), "Illegal non-zero column for non table property");
    EXPECT_EQ(f.Property(L"List").GetValueType(0).GetIFCType(), L"IfcInteger");

    IFCUserDataProperty reference = f.Property(L"Reference");
    // Confirms that the element is absent at first, so the next call is known to have created it.
    EXPECT_EQ(KXXMLUtils::FirstChildElement(reference.GetPropertyNode(), "IFCValueType"), nullptr);
    IFCUserDataValueType type = reference.GetValueType(0);
    // Asking for the type of a reference adds the element to the tree, so this getter changes the
    // document.
    EXPECT_EQ(type.GetTypeElement(), KXXMLUtils::FirstChildElement(reference.GetPropertyNode(), "IFCValueType"));
}

TEST(IFCUserDataProperty, AddingAndRemovingValues)
{
    FixtureData f("ifc_property_kinds.xml");
    IFCUserDataProperty list = f.Property(L"List");
    list.AddValue();
    EXPECT_EQ(list.GetValuesCount(), 4);
    // The new value takes index 3 after the three from the fixture. It reads as "0" because the
    // list's type is integer and the element holds no text.
    EXPECT_EQ(list.GetValue(3, 0).GetValueAsString(), L"0"); // an empty integer
    IFCUserDataProperty table = f.Property(L"Table");
    table.AddValue();
    // The fixture has three rows, so index 3 is the added one. A row is created with both of its
    // cells, in defining then defined order.
    EXPECT_EQ(Print(KXXMLUtils::FindChildElementByName(table.GetPropertyNode(), "TableValue", 3)),
              "<TableValue><DefiningValue /><DefinedValue /></TableValue>");
    IFCUserDataProperty enumerated = f.Property(L"Enumerated");
    enumerated.AddValue();
    EXPECT_EQ(enumerated.GetValuesCount(), 5);

    // These kinds have a fixed number of values, so adding must throw. The printed node shows that
    // nothing was appended before the throw.
    for (const wchar_t* name : {L"Single", L"Bounded", L"Reference"})
    {
        const std::string before = Print(f.Property(name).GetPropertyNode());
        EXPECT_EQ(Thrown([&] { f.Property(name).AddValue(); }), "*Illegal item add to non listed type");
        EXPECT_EQ(Print(f.Property(name).GetPropertyNode()), before);
    }

    struct Removal
    {
        const wchar_t* property;
        const char* lastLeft; // the definition part stays
    };
    // The last child left tells how far the removal went: values come after the type elements, so
    // a type element, or the name where there is none, must now be last.
    const Removal removals[] = {{L"Single", "IFCValueType"},     {L"List", "IFCValueType"},
                                {L"Bounded", "IFCValueType"},    {L"Enumerated", "IFCValueType"},
                                {L"Table", "IFCDefinedValueType"}, {L"Reference", "Name"}};
    for (const Removal& r : removals)
    {
        IFCUserDataProperty property = f.Property(r.property);
        EXPECT_TRUE(property.RemoveValues()) << KorvexTest::N(r.property);
        // The result says whether anything was removed, so a second call on the emptied property
        // gives false.
        EXPECT_FALSE(property.RemoveValues());
        EXPECT_EQ(property.GetPropertyNode()->LastChild()->ValueStr(), r.lastLeft);
    }
    // Values left from another kind go too.
    Doc doc("<IFCProperty Type='ListValue'><NominalValue/><ListValue/><Other/></IFCProperty>");
    IFCUserDataProperty mixed(*doc.Root());
    // The kind is ListValue, yet NominalValue must go as well. Removal goes by all the value
    // element names and not by the current kind, while the unrelated Other stays.
    EXPECT_TRUE(mixed.RemoveValues());
    EXPECT_EQ(Print(doc.Root()), "<IFCProperty Type=\"ListValue\"><Other /></IFCProperty>");
}

TEST(IFCUserDataProperty, SettingTheKindKeepsTheValues)
{
    FixtureData f("ifc_property_kinds.xml");
    IFCUserDataProperty list = f.Property(L"List");
    const std::string before = Print(list.GetPropertyNode());
    // The result says whether the kind changed; setting the kind it already has must not touch the
    // node.
    EXPECT_FALSE(list.SetPropertyType(IFCPropertyTypeList));
    EXPECT_EQ(Print(list.GetPropertyNode()), before);
    EXPECT_TRUE(list.SetPropertyType(IFCPropertyTypeSingle));
    EXPECT_EQ(list.GetPropertyType(), L"SingleValue");
    // The three ListValue elements are still in the tree, but the count follows the new kind and
    // gives 1. The old values are hidden from lookups, not deleted.
    EXPECT_EQ(KXXMLUtils::CountChildElementsByName(list.GetPropertyNode(), "ListValue"), 3);
    EXPECT_EQ(list.GetValuesCount(), 1);
    // The valid kinds run from 0 to 5, so 6 is the first number past the end. It must be refused
    // before the attribute is written.
    EXPECT_EQ(Thrown([&] { list.SetPropertyType(static_cast<IFCPropertyType>(6)); }), "*Property has invalid type");
    EXPECT_EQ(list.GetPropertyType(), L"SingleValue");

    IFCUserDataProperty single = f.Property(L"Single");
    EXPECT_FALSE(single.SetPropertyType(IFCPropertyTypeSingle)); // absent "Type" already means single
    EXPECT_EQ(single.GetPropertyNode()->Attribute("Type"), nullptr);
    EXPECT_TRUE(single.SetPropertyType(IFCPropertyTypeReference));
    EXPECT_TRUE(single.SetPropertyType(IFCPropertyTypeSingle));
    // Once the attribute exists, going back to the single kind writes the name out; the attribute
    // is not removed again.
    EXPECT_STREQ(single.GetPropertyNode()->Attribute("Type"), "SingleValue");
}

TEST(IFCUserDataProperty, ReferencingEnumerationValues)
{
    FixtureData f("ifc_property_kinds.xml");
    IFCUserDataProperty enumerated = f.Property(L"Enumerated");
    // Gives one character per value: the attribute's text, or "-" where it is absent. That keeps
    // an absent attribute distinct from an explicit "0".
    auto referenced = [&] {
        std::string marks;
        for (int i = 0; i < enumerated.GetValuesCount(); ++i)
        {
            const char* attribute = enumerated.GetValue(i, 0).GetValueElement()->Attribute("Referenced");
            marks += attribute == nullptr ? "-" : attribute;
        }
        return marks;
    };
    EXPECT_EQ(referenced(), "-0-1");
    // Only attributes whose value changes are written.
    enumerated.SetValueReferenced(2, true, 0);
    // Choosing index 2 in the first mode clears the others: index 3 goes from 1 to 0. Index 0 has
    // no attribute and gets none, because absent already means not chosen.
    EXPECT_EQ(referenced(), "-010");
    // An index beyond the values is refused alike in both modes, and the chosen value
    // stays chosen (it was cleared without a word when referencing).
    for (const int index : {7, 4, -1})
        for (const bool mode : {true, false})
        {
            EXPECT_EQ(Thrown([&] { enumerated.SetValueReferenced(index, mode, 0); }),
                      "*Out of range index for EnumeratedValue Property")
                << index << " " << mode;
            EXPECT_EQ(referenced(), "-010") << index << " " << mode;
        }
    // A refused index must not append values either, so the count is still 4.
    EXPECT_EQ(enumerated.GetValuesCount(), 4);
    enumerated.SetValueReferenced(1, true, 0);
    enumerated.SetValueReferenced(1, false, 0);
    // The first call moves the choice to index 1, giving "-100", and the second clears it again.
    // After that no value is chosen, which is allowed.
    EXPECT_EQ(referenced(), "-000");
    enumerated.SetValueReferenced(3, true, 0);
    EXPECT_EQ(referenced(), "-001");
    enumerated.SetValueReferenced(3, false, 0);
    EXPECT_EQ(referenced(), "-000");
    // Index 0 is valid here, so it is the column alone that causes the refusal.
    EXPECT_EQ(Thrown([&] { enumerated.SetValueReferenced(0, true, 1); }), "Illegal column for enumeration reference");
    EXPECT_EQ(Thrown([&] { f.Property(L"List").SetValueReferenced(0, true, 0); }),
              "Only enumeration values can be referenced");
    // Neither refused call, for the wrong column or for another property, may alter these marks.
    EXPECT_EQ(referenced(), "-000");
    EXPECT_TRUE(enumerated.HasValuesDefinition());
    EXPECT_FALSE(f.Property(L"List").HasValuesDefinition());
}

TEST(IFCUserDataProperty, CopyingValuesAndTakingDefinitions)
{
    Doc doc("<IFCPropertySet>"
            "<IFCProperty Type='ListValue'><Name>Mine</Name><Description>old</Description>"
            "<ListValue>1</ListValue><Extra/><ListValue>2</ListValue></IFCProperty>"
            "<IFCProperty Type='ListValue'><Name>Theirs</Name><DisplayName>D</DisplayName>"
            "<IFCValueType PrimitiveType='integer'>IfcInteger</IFCValueType><ListValue>7</ListValue></IFCProperty>"
            "<IFCProperty Type='EnumeratedValue'><Name>Other</Name><EnumerationValue>x</EnumerationValue></IFCProperty>"
            "<IFCProperty Type='ListValue'><Name>Bare</Name></IFCProperty>"
            "</IFCPropertySet>");
    IFCUserDataPropertySet set(*doc.Root());
    IFCUserDataProperty mine = set.GetProperty(L"Mine");
    const IFCUserDataProperty theirs = set.GetProperty(L"Theirs");
    // The source is printed first to show later that copying from it leaves it unchanged.
    const std::string theirsBefore = Print(theirs.GetPropertyNode());

    const std::string before = Print(mine.GetPropertyNode());
    // Other is an enumerated property and Mine a list. With different kinds both calls do nothing,
    // and they do not throw.
    mine.CopyValues(set.GetProperty(L"Other"));
    mine.ProcessNewDefinition(set.GetProperty(L"Other"));
    EXPECT_EQ(Print(mine.GetPropertyNode()), before);

    mine.CopyValues(theirs);
    // The old values 1 and 2 are removed and 7 is appended at the end. Name, Description and Extra
    // stay, and the source's type element is not taken, since that belongs to the definition.
    EXPECT_EQ(Print(mine.GetPropertyNode()), "<IFCProperty Type=\"ListValue\"><Name>Mine</Name><Description>old</Description>"
                                             "<Extra /><ListValue>7</ListValue></IFCProperty>");
    mine.ProcessNewDefinition(theirs);
    // Now the opposite half is replaced: name, display name and type come from the source, while
    // Description and Extra, which it lacks, disappear. The value 7 is kept and placed after the
    // definition.
    EXPECT_EQ(Print(mine.GetPropertyNode()),
              "<IFCProperty Type=\"ListValue\"><Name>Theirs</Name><DisplayName>D</DisplayName>"
              "<IFCValueType PrimitiveType=\"integer\">IfcInteger</IFCValueType><ListValue>7</ListValue></IFCProperty>");
    EXPECT_EQ(Print(theirs.GetPropertyNode()), theirsBefore);

    IFCUserDataProperty bare = set.GetProperty(L"Bare");
    bare.ProcessNewDefinition(theirs);
    EXPECT_EQ(KXXMLUtils::CountChildElementsByName(bare.GetPropertyNode(), "IFCValueType"), 1);
    EXPECT_EQ(bare.GetPropertyName(), L"Theirs");
    // Taking a definition must not bring the source's value 7 along.
    EXPECT_EQ(bare.GetValuesCount(), 0);

    // A property copied onto itself stays as it was.
    const std::string self = Print(theirs.GetPropertyNode());
    // This is a second view over the same element as theirs. Removing the old values before
    // copying would destroy the source here, so both calls have to notice that the nodes are one.
    IFCUserDataProperty same = set.GetProperty(L"Theirs");
    same.CopyValues(theirs);
    same.ProcessNewDefinition(theirs);
    EXPECT_EQ(Print(theirs.GetPropertyNode()), self);
}

TEST(IFCUserDataProperty, NewDataReplacesTheContent)
{
    Doc doc("<r><IFCProperty Type='ListValue' Custom='1'><Name>P</Name></IFCProperty>"
            "<IFCProperty Type='BoundedValue'><Name>Q</Name><LowerBoundValue>1</LowerBoundValue></IFCProperty></r>");
    IFCUserDataProperty p(*doc.Root()->FirstChildElement());
    const IFCUserDataProperty q(*doc.Root()->LastChild()->ToElement());
    p.ProcessNewData(q, true);
    // The content is replaced and Type is overwritten, but Custom stays because q has no such
    // attribute.
    EXPECT_EQ(Print(p.GetPropertyNode()), "<IFCProperty Type=\"BoundedValue\" Custom=\"1\"><Name>Q</Name>"
                                          "<LowerBoundValue>1</LowerBoundValue></IFCProperty>");
    // Gives 2 although only the lower bound is present, since the count for this kind does not
    // depend on the elements. The next check is what shows that q kept its children.
    EXPECT_EQ(q.GetValuesCount(), 2);
    EXPECT_NE(q.GetPropertyNode()->FirstChild(), nullptr);
    p.ProcessNewData(q, false);
    // With false the children are moved and not copied, so q is left empty. A caller that still
    // needs the source must pass true.
    EXPECT_EQ(q.GetPropertyNode()->FirstChild(), nullptr);
    EXPECT_EQ(p.GetPropertyName(), L"Q");
}

TEST(IFCUserDataPropertySet, FindsAndAppendsProperties)
{
    FixtureData f("ifc_property_kinds.xml");
    EXPECT_EQ(f.set.GetPropertySetName(), L"Pset_Kinds");
    EXPECT_EQ(f.set.GetPropertySetDisplayName(), L"Kinds of properties");
    EXPECT_EQ(f.set.GetPropertiesCount(), 6);
    EXPECT_EQ(f.set.GetProperty(4).GetPropertyName(), L"Table");
    // With six properties the valid indexes are 0 to 5, so both values lie just outside the range.
    for (int index : {-1, 6})
        EXPECT_EQ(Thrown([&] { f.set.GetProperty(index); }), "GetProperty index out of range.");

    EXPECT_FALSE(f.set.HasProperty(L"New"));
    // Looking up by name appends a property when none matches, unlike HasProperty, which only
    // looks. Lookup by index throws instead.
    IFCUserDataProperty added = f.set.GetProperty(L"New");
    EXPECT_EQ(f.set.GetPropertiesCount(), 7);
    EXPECT_TRUE(f.set.HasProperty(L"New"));
    EXPECT_FALSE(f.set.HasProperty(L"new"));
    // The new property goes to the end, so indexes already in use by callers stay valid.
    EXPECT_EQ(f.set.GetProperty(6).GetPropertyNode(), added.GetPropertyNode());
    EXPECT_EQ(added.GetPropertySet().GetSetNode(), f.set.GetSetNode());

    std::vector<IFCUserDataProperty> list = f.set.ListProperties();
    // This form adds to the vector without clearing it: 7 entries and 7 more make 14, and entry 8
    // is entry 1 of the second run.
    f.set.ListProperties(list);
    ASSERT_EQ(list.size(), 14u);
    EXPECT_EQ(list[1].GetPropertyName(), L"List");
    EXPECT_EQ(list[8].GetPropertyName(), L"List");

    struct Case
    {
        const wchar_t* entity;
        bool applicable;
    };
    // Entity names must match whole and by case. IfcSlabStandardCase does not count as IfcSlab,
    // and an empty name matches nothing.
    for (const Case& c : {Case{L"IfcSlab", true}, Case{L"IfcWall", true}, Case{L"IfcSlabStandardCase", false},
                          Case{L"ifcslab", false}, Case{L"", false}})
        EXPECT_EQ(f.set.IsApplicableOnEntity(c.entity), c.applicable) << KorvexTest::N(c.entity);
    Doc bare("<IFCPropertySet/>");
    IFCUserDataPropertySet noEntities(*bare.Root());
    EXPECT_FALSE(noEntities.IsApplicableOnEntity(L"IfcWall"));
    EXPECT_EQ(noEntities.GetPropertySetDisplayName(), L"");
    // Using the set leaves it with an empty Name, but asking for its entities or display name adds
    // no elements for those.
    EXPECT_EQ(Print(bare.Root()), "<IFCPropertySet><Name /></IFCPropertySet>");

    // The set is found through the parent node, and this element has none.
    TiXmlElement loose("IFCProperty");
    EXPECT_EQ(Thrown([&] { IFCUserDataProperty(loose).GetPropertySet(); }),
              "Orphaned property. Parent propert set not found");
}

TEST(IFCUserData, FindsAndAppendsPropertySets)
{
    Doc doc("<IFC><IFCPropertySet><Name>A</Name><IFCProperty><Name>P</Name></IFCProperty></IFCPropertySet>"
            "<IFCPropertySet><Name>B</Name></IFCPropertySet>"
            "<IFCPropertySet><Name>A</Name><IFCProperty><Name>Q</Name></IFCProperty></IFCPropertySet></IFC>");
    IFCUserData data(*doc.Root());
    EXPECT_EQ(data.GetPropertySetsCount(), 3);
    EXPECT_TRUE(data.HasPropertySets());
    EXPECT_EQ(data.GetPropertySet(1).GetPropertySetName(), L"B");
    for (int index : {-1, 3})
        EXPECT_EQ(Thrown([&] { data.GetPropertySet(index); }), "Property set index out of bounds");
    // Only the first set of a name counts.
    EXPECT_TRUE(data.HasProperty(L"A", L"P"));
    // Q sits in the second set named A, which a lookup by name does not reach.
    EXPECT_FALSE(data.HasProperty(L"A", L"Q"));
    EXPECT_FALSE(data.HasProperty(L"C", L"P"));
    // Asking about set C must not create it; only GetPropertySet does that, further down.
    EXPECT_EQ(data.GetPropertySetsCount(), 3);
    EXPECT_EQ(data.GetPropertySet(L"A").GetSetNode(), data.GetPropertySet(0).GetSetNode());

    // A name without a UTF-8 form names no set: it is refused, not made a set named "".
    const std::wstring lone = std::wstring(L"Pset_") + wchar_t(0xD83D);
    // 0xD83D is the first half of a surrogate pair and stands alone here, so it has no valid
    // conversion.
    EXPECT_EQ(Thrown([&] { data.GetPropertySet(lone); }), "Invalid UTF-16 text");
    EXPECT_EQ(Thrown([&] { data.HasProperty(L"A", lone); }), "Invalid UTF-16 text");
    EXPECT_EQ(data.GetPropertySetsCount(), 3);

    IFCUserDataPropertySet c = data.GetPropertySet(L"C");
    EXPECT_EQ(data.GetPropertySetsCount(), 4);
    EXPECT_EQ(c.GetPropertySetName(), L"C");

    std::vector<IFCUserDataProperty> properties = data.ListProperties();
    // Listing walks through all the sets, including the second A, so it gives P and Q even though
    // a lookup by name cannot find Q.
    ASSERT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties[1].GetPropertyName(), L"Q");
    EXPECT_EQ(data.ListPropertySets().size(), 4u);

    // A property of other data is looked up by its set's name and its own.
    IFCUserData other;
    IFCUserDataProperty p = other.GetPropertySet(L"A").GetProperty(L"P");
    IFCUserDataProperty q = other.GetPropertySet(L"B").GetProperty(L"Q");
    EXPECT_TRUE(data.HasProperty(p));
    // Set B exists in this data but has no property Q, so a matching set alone is not enough.
    EXPECT_FALSE(data.HasProperty(q));
}

TEST(IFCUserData, CopiesShareTheRootAndOnlyTheOwnerDeletesIt)
{
    IFCUserData owner;
    EXPECT_EQ(owner.GetRootNode()->ValueStr(), "IFC");
    // The default constructor makes a root that belongs to no document, so the object itself has
    // to delete it.
    EXPECT_EQ(owner.GetRootNode()->Parent(), nullptr);
    {
        // The inner block ends the lives of both copies before the owner is used again.
        IFCUserData copy(owner);
        EXPECT_EQ(copy.GetRootNode(), owner.GetRootNode());
        copy.GetPropertySet(L"A");
        IFCUserData copyOfCopy(copy);
        copyOfCopy.GetPropertySet(L"B");
    }
    // Both sets were added through copies and are seen here, so the root is shared. If a copy had
    // deleted the root, this call would read freed memory.
    EXPECT_EQ(owner.GetPropertySetsCount(), 2);
    // A view made over a node runs the post-processing; the node stays its document's.
    Doc doc("<r/>");
    {
        IFCUserData view(*doc.Root());
    }
    // The root survives the view. The time is printed with separate opening and closing tags
    // because it holds an empty text node.
    EXPECT_EQ(Print(doc.Root()), "<r><Updated></Updated></r>");
}

TEST(IFCUserData, AttributesKeepEveryValueOfAName)
{
    IFCUserData data;
    // Clearing an attribute when there are none must not create the Attributes element.
    data.ClearAttribute(L"a");
    EXPECT_EQ(Print(data.GetRootNode()), "<IFC />");
    data.AddAttribute(L"a", L"1", L"int");
    data.AddAttribute(L"a", L"2", L"int");
    // Covers the characters a name may contain: a letter outside ASCII, an underscore, a digit, a
    // hyphen, a dot and a colon. The text has characters that must be escaped when printed.
    data.AddAttribute(L"\u0160_b-1.c:d", L"x & <y>", L"");
    EXPECT_EQ(Print(data.GetRootNode()),
              "<IFC><Attributes><a type=\"int\">1</a><a type=\"int\">2</a>"
              "<\xC5\xA0_b-1.c:d type=\"\">x &amp; &lt;y&gt;</\xC5\xA0_b-1.c:d></Attributes></IFC>");
    // Setting removes both values of the name and appends one, so the name moves behind the other
    // attribute. AddAttribute above kept both.
    data.SetAttribute(L"a", L"3", L"string");
    EXPECT_EQ(Print(KXXMLUtils::FirstChildElement(data.GetRootNode(), "Attributes")),
              "<Attributes><\xC5\xA0_b-1.c:d type=\"\">x &amp; &lt;y&gt;</\xC5\xA0_b-1.c:d>"
              "<a type=\"string\">3</a></Attributes>");
    data.ClearAttribute(L"a");
    data.ClearAttribute(L"\u0160_b-1.c:d");
    // The container stays when its last attribute is gone.
    EXPECT_EQ(Print(data.GetRootNode()), "<IFC><Attributes /></IFC>");

    // Names TinyXML could not read back are refused before anything changes.
    data.AddAttribute(L"keep", L"1", L"");
    const std::string before = Print(data.GetRootNode());
    // The first group fails on the leading character, the others on a character inside the name.
    // The last one ends in half a surrogate pair.
    const std::wstring refused[] = {L"1abc", L"", L":a", L"-a", L".a", L"a b", L"a<b", L"a/", L"a\x7F",
                                    L"a=b",  std::wstring{L'a', wchar_t(0xD800)}};
    for (const std::wstring& name : refused)
    {
        // A name without a UTF-8 form is refused as such.
        std::string utf8;
        // The conversion decides which message is due: a name that converts is reported as invalid
        // XML with its text, and one that does not has no text to show.
        const std::string expected =
            CUtils::TryWstringToStringUTF8(name, utf8) ? "Invalid XML name: " + utf8 : "Invalid UTF-16 text";
        EXPECT_EQ(Thrown([&] { data.AddAttribute(name, L"v", L"t"); }), expected);
        EXPECT_EQ(Thrown([&] { data.SetAttribute(name, L"v", L"t"); }), expected);
    }
    EXPECT_EQ(Thrown([&] { data.SetAttribute(L"9keep", L"v", L"t"); }), "Invalid XML name: 9keep");
    // SetAttribute removes old values before it adds the new one, so the name has to be checked
    // first for the tree to stay the same.
    EXPECT_EQ(Print(data.GetRootNode()), before);
}

TEST(IFCUserData, FormatNowIsTheLocalTime)
{
    const std::string now = IFCUserData::FormatNow();
    // The format is asserted first because the parsing below relies on it.
    ASSERT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << now;
    // Cleared first because strptime fills in only the fields its format names.
    std::tm parsed{};
    ASSERT_NE(strptime(now.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    // A negative value lets mktime work out whether daylight saving applies. Leaving 0 would mean
    // standard time, and in summer the result could be 3600 seconds off, which the limit below
    // does not allow.
    parsed.tm_isdst = -1;
    // Generous: the test may be descheduled between the two readings of the clock.
    EXPECT_LT(std::abs(std::difftime(std::mktime(&parsed), std::time(nullptr))), 3600.0);
}
} // namespace
