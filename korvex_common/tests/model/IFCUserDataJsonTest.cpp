#include "Exceptions.h"
#include "IFCUserDataTestSupport.h"
#include "XmlLayouts.h"
#include "json/JsonUtils.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataException.h"
#include "model/IFCUserDataJsonReader.h"
#include "model/KorvexUserData.h"
#include "text/LocalizationManager.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
using namespace IFCTest;

Json::Value ParseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

std::string Compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

TEST(IFCUserDataJson, WholeDataOfEveryPropertyKind)
{
    Doc doc(Fixture("ifc_property_kinds.xml"));
    IFCUserData data(*doc.Root());
    data.AddAttribute(L"Colour", L"red", L"string");
    Json::Value json("stale");
    data.ToJSON(json);
    Json::Value expected = ParseJson(Fixture("ifc_property_kinds.json"));
    // The table's booleans are shown in the current language.
    expected["psets"]["Pset_Kinds"]["properties"]["Table"]["display_value"] = KXXMLUtils::WcharToUtf8(
        L"(a => " + LocalizationManager::GetW(LocalizedStringCode::STR_YES) + L"), (c => " +
        LocalizationManager::GetW(LocalizedStringCode::STR_NO) + L"), (e => " +
        LocalizationManager::GetW(LocalizedStringCode::STR_YES) + L")");
    EXPECT_EQ(json, expected) << Compact(json);
}

TEST(IFCUserDataJson, AttributesOfOneNameBecomeAnArray)
{
    IFCUserData data;
    data.AddAttribute(L"once", L"1", L"int");
    data.AddAttribute(L"twice", L"a", L"t1");
    data.AddAttribute(L"twice", L"b", L"t2");
    data.AddAttribute(L"twice", L"", L"t3");
    Json::Value json;
    data.ToJSON(json);
    EXPECT_EQ(Compact(json["attributes"]), "{\"once\":{\"name\":\"once\",\"type\":\"int\",\"value\":\"1\"},"
                                           "\"twice\":{\"name\":\"twice\",\"type\":\"t1\",\"value\":[\"a\",\"b\",\"\"]}}");
    EXPECT_FALSE(json.isMember("updated"));
    EXPECT_EQ(json["psets"], Json::Value(Json::objectValue));

    const std::string before = Print(data.GetRootNode());
    EXPECT_EQ(Thrown([&] { data.AddAttribute(L"1abc", L"x", L"t"); }), "Invalid XML name: 1abc");
    EXPECT_EQ(Print(data.GetRootNode()), before);
}

TEST(IFCUserDataJson, SetsWithoutEntitiesOrPropertiesLeaveTheKeysOut)
{
    Doc doc("<IFC><IFCPropertySet><Name>Empty</Name><IFCEntities/></IFCPropertySet>"
            "<IFCPropertySet><Name>Twice</Name><IFCProperty><Name>P</Name><NominalValue>1</NominalValue></IFCProperty>"
            "</IFCPropertySet><IFCPropertySet><Name>Twice</Name><DisplayName>Again</DisplayName></IFCPropertySet></IFC>");
    IFCUserData data(*doc.Root());
    Json::Value json;
    data.ToJSON(json);
    EXPECT_EQ(Compact(json["psets"]["Empty"]), "{\"display_name\":\"Empty\",\"name\":\"Empty\"}");
    // A second set of a name writes into the same member.
    EXPECT_EQ(json["psets"]["Twice"]["display_name"], "Again");
    EXPECT_EQ(json["psets"]["Twice"]["properties"]["P"]["value"], "1");
    EXPECT_EQ(json["updated"], "");
}

// A property whose primitive type or kind does not resolve (kept from stored data) has no
// typed JSON: the whole document's JSON keeps every other property, and that one keeps
// its name and kind text.
TEST(IFCUserDataJson, APropertyWithoutItsTypesKeepsTheRestOfTheDocument)
{
    Doc doc("<IFC><IFCPropertySet><Name>S</Name>"
            "<IFCProperty><Name>Before</Name><IFCValueType PrimitiveType='integer'>IfcInteger</IFCValueType>"
            "<NominalValue>4</NominalValue></IFCProperty>"
            "<IFCProperty><Name>Real</Name><IFCValueType PrimitiveType='Real'>IfcReal</IFCValueType>"
            "<NominalValue>2.5</NominalValue></IFCProperty>"
            "<IFCProperty Type='singlevalue'><Name>Kind</Name><NominalValue>x</NominalValue></IFCProperty>"
            "<IFCProperty Type='ListValue'><Name>After</Name><IFCValueType PrimitiveType='string'>IfcLabel"
            "</IFCValueType><ListValue>a</ListValue></IFCProperty>"
            "</IFCPropertySet><IFCPropertySet><Name>T</Name><IFCProperty><Name>Fine</Name><NominalValue>y"
            "</NominalValue></IFCProperty></IFCPropertySet></IFC>");
    IFCUserData data(*doc.Root());
    Json::Value json;
    data.ToJSON(json);
    const Json::Value& properties = json["psets"]["S"]["properties"];
    EXPECT_EQ(properties["Before"]["nominal_value"], 4);
    EXPECT_EQ(Compact(properties["After"]["list_value"]), "[\"a\"]");
    EXPECT_EQ(Compact(properties["Real"]), "{\"display_name\":\"Real\",\"name\":\"Real\",\"type\":\"\"}");
    EXPECT_EQ(Compact(properties["Kind"]),
              "{\"display_name\":\"Kind\",\"name\":\"Kind\",\"type\":\"singlevalue\"}");
    EXPECT_EQ(json["psets"]["T"]["properties"]["Fine"]["value"], "y");
    // The property alone still tells why it has no JSON.
    Json::Value one;
    EXPECT_EQ(Thrown([&] { data.GetPropertySet(0).GetProperty(1).ToJSON(one); }),
              "*Value primitive base type not found");
}

TEST(IFCUserDataJson, WritingASingleValueAppendsWhatItReads)
{
    Doc doc("<IFCPropertySet><IFCProperty><Name>P</Name></IFCProperty>"
            "<IFCProperty Type='ReferenceValue' Custom='true'><Name>R</Name><ReferenceValue>r</ReferenceValue>"
            "</IFCProperty></IFCPropertySet>");
    IFCUserDataPropertySet set(*doc.Root());
    Json::Value json;
    set.GetProperty(L"P").ToJSON(json);
    EXPECT_EQ(Compact(json), "{\"display_name\":\"P\",\"display_value\":\"\",\"name\":\"P\",\"nominal_value\":\"\","
                             "\"type\":\"\",\"value\":\"\",\"value_type\":{\"display_name\":\"\","
                             "\"primitive_type\":\"\",\"type\":\"\"}}");
    EXPECT_EQ(Print(set.GetProperty(L"P").GetPropertyNode()),
              "<IFCProperty><Name>P</Name><IFCValueType /><NominalValue /></IFCProperty>");

    Json::Value reference;
    set.GetProperty(L"R").ToJSON(reference);
    EXPECT_EQ(reference["custom"], true);
    EXPECT_EQ(reference["value"], "r");
    for (const char* key : {"nominal_value", "list_value", "enumeration_value", "lower_bound_value"})
        EXPECT_FALSE(reference.isMember(key)) << key;
}

TEST(IFCUserDataJson, ValueTypes)
{
    Doc doc(Fixture("ifc_value_types.xml"));
    IFCUserData data(*doc.Root());
    IFCUserDataPropertySet set = data.GetPropertySet(0);
    struct Case
    {
        const wchar_t* property;
        const char* json;
    };
    const Case cases[] = {
        {L"Derived",
         R"({"base":{"display_name":"IfcLengthMeasure","max_value":100.0,"min_value":0.5,"primitive_type":"real",)"
         R"("type":"IfcLengthMeasure"},"display_name":"Length","max_value":100.0,"min_value":0.5,)"
         R"("primitive_type":"IfcPositiveLengthMeasure","type":"IfcPositiveLengthMeasure"})"},
        {L"NotDerived",
         R"({"base":{"display_name":"","max_value":1.0,"min_value":-1.0,"primitive_type":"real","type":"",)"
         R"("unit":"m","unit_name":"metre"},"display_name":"IfcReal","primitive_type":"real","type":"IfcReal"})"},
        {L"Chain",
         R"({"base":{"base":{"display_name":"","max_value":9,"min_value":-9,"primitive_type":"int","type":""},)"
         R"("display_name":"IfcNumber","max_value":9,"min_value":-3,"primitive_type":"IfcNumber","type":"IfcNumber",)"
         R"("unit_name":"pieces"},"display_name":"IfcCountMeasure","max_value":9,"min_value":-3,)"
         R"("primitive_type":"IfcCountMeasure","type":"IfcCountMeasure","unit_name":"pieces"})"},
        {L"Label",
         R"({"base":{"display_name":"IfcLabel","max_length":8,"possible_values":["North","South"],)"
         R"("primitive_type":"string","type":"IfcLabel"},"definition":"One of a few labels",)"
         R"("display_name":"IfcLabelChoice","max_length":8,"possible_values":["North","South"],)"
         R"("primitive_type":"IfcLabelChoice","type":"IfcLabelChoice"})"},
    };
    for (const Case& c : cases)
    {
        Json::Value json;
        set.GetProperty(std::wstring(c.property)).GetValueType(0).ToJSON(json);
        EXPECT_EQ(json, ParseJson(c.json)) << Compact(json);
    }
    Json::Value json;
    EXPECT_EQ(Thrown([&] { set.GetProperty(L"Broken").GetValueType(0).ToJSON(json); }),
              "*Value primitive base type not found");
}

TEST(IFCUserDataJson, ValuesAreScalarsOfTheirType)
{
    struct Case
    {
        const char* primitive;
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {"integer", "12abc", "12"}, {"integer", "", "0"},          {"real", "2,5", "2.5"},
        {"real", "x", "0.0"},       {"bool", "true", "true"},      {"bool", "TRUE", "false"},
        {"logical", "", "\"unknown\""}, {"logical", "1", "\"true\""}, {"logical", "false", "\"false\""},
        {"string", "", "\"\""},     {"", "s", "\"s\""},
    };
    for (const Case& c : cases)
    {
        const OneValue v(c.primitive, c.text);
        Json::Value json(Json::objectValue);
        v.value.ToJSON(json);
        EXPECT_EQ(json, ParseJson(c.json)) << c.primitive << " " << c.text;
    }
}

// What the library writes reads back with tools of other makers: its XML with xmllint,
// its JSON with python's json module.
TEST(IFCUserDataJson, WrittenXmlAndJsonReadBackWithOtherTools)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    IFCUserData data;
    ASSERT_EQ(data.Parse(Fixture("ifc_property_kinds.xml").c_str()), 0);
    data.AddAttribute(L"\u0160\u00E9_x-1.y", L"<&\"'>", L"\u20AC");
    data.SetAttribute(L"a", L"1", L"t");
    IFCUserDataProperty list = data.GetPropertySet(0).GetProperty(L"List");
    list.AddValue();
    list.GetValue(3, 0).SetValue(-7LL);
    data.GetPropertySet(0).GetProperty(L"Bounded").GetValue(0, 0).SetValue(-1e300);

    KorvexTest::TempDir dir;
    const std::string xmlPath = dir.File("data.xml");
    KorvexTest::WriteFileBytes(xmlPath, Print(data.GetRootNode()));
    const KorvexTest::CommandResult xml = KorvexTest::RunCommand(
        {"xmllint", "--xpath", "concat(name(/IFC/Attributes/*[1]), '|', /IFC/Attributes/*[1], '|', "
                               "/IFC/Attributes/*[1]/@type, '|', /IFC/IFCPropertySet/IFCProperty[2]/ListValue[4])",
         xmlPath});
    EXPECT_EQ(xml.exitCode, 0) << xml.output;
    EXPECT_EQ(xml.output, "\xC5\xA0\xC3\xA9_x-1.y|<&\"'>|\xE2\x82\xAC|-7\n");

    Json::Value json;
    data.ToJSON(json);
    const std::string jsonPath = dir.File("data.json");
    KorvexTest::WriteFileBytes(jsonPath, Json::writeString(Json::StreamWriterBuilder(), json));
    const KorvexTest::CommandResult read = KorvexTest::RunCommand(
        {"python3", "-c",
         "import json,sys\n"
         "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
         "p=d['psets']['Pset_Kinds']['properties']\n"
         "print(d['attributes']['\\u0160\\u00e9_x-1.y']['value'], p['List']['list_value'], "
         "p['Bounded']['lower_bound_value'] == -1e300, p['Table']['enumeration_value'][1]['defined'])",
         jsonPath});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(read.output, "<&\"'> [1, 2, 3, -7] True False\n");
}

// The JSON of fresh IFC data that took json as its JSON form (a restore's, a copy's).
Json::Value Restored(const Json::Value& json)
{
    IFCUserData restored;
    restored.SetFromJson(json);
    Json::Value again;
    restored.ToJSON(again);
    return again;
}

// The KXException's text of what call throws, "" when it throws nothing.
template <typename Call> std::string Refused(Call&& call)
{
    try
    {
        call();
    }
    catch (const KXException& e)
    {
        return e.what();
    }
    return "";
}

// IFC data taken back from the JSON form it wrote (as a restore, a copy or a fresh document
// takes it) writes that form again: every kind of property, value types with their bases,
// inherited limits, units and allowed texts, display names, attributes of one name and of
// two, the time of the last update, in every layout of the stored documents. A property
// written without its values (its type names no primitive type) comes back with its names
// and kind text.
TEST(IFCUserDataJson, DataTakenFromItsJsonWritesThatJsonAgain)
{
    for (const char* fixture : {"ifc_property_kinds.xml", "ifc_value_types.xml", "ifc_merge_wrappers.xml"})
    {
        for (const KorvexTest::XmlLayout& layout :
             KorvexTest::XmlLayouts(Fixture(fixture), KorvexTest::ValueLines::Numbers))
        {
            SCOPED_TRACE(std::string(fixture) + ", " + layout.name);
            Doc doc(layout.text);
            IFCUserData data(*doc.Root());
            data.AddAttribute(L"Colour", L"red", L"IfcLabel");
            data.AddAttribute(L"Tag", L"a", L"IfcLabel");
            data.AddAttribute(L"Tag", L"", L"IfcText");
            Json::Value json;
            data.ToJSON(json);
            ASSERT_TRUE(json.isMember("updated"));
            // Through JSON text, as it is stored.
            Json::Value again = Restored(ParseJson(Compact(json)));
            for (const std::string& set : json["psets"].getMemberNames())
            {
                if (!json["psets"][set].isMember("properties"))
                    continue;
                Json::Value& properties = json["psets"][set]["properties"];
                for (const std::string& name : properties.getMemberNames())
                {
                    if (properties[name].isMember("value"))
                        continue;
                    Json::Value& back = again["psets"][set]["properties"][name];
                    for (const char* key : {"name", "display_name", "type"})
                        EXPECT_EQ(properties[name][key], back[key]) << name << " " << key;
                    properties.removeMember(name);
                    again["psets"][set]["properties"].removeMember(name);
                }
            }
            EXPECT_EQ(json, again) << Compact(json) << "\n" << Compact(again);
        }
    }
}

// The typed values leave open how a value was written (a real's digits, an integer's
// blanks, a boolean's spelling) and a value's display name: the property's texts give them
// back, taken apart along the separators the texts were joined with, also where a text holds
// a separator itself. A boolean's or logical's display text is a word of the language it was
// shown in and is shown in the reader's language again.
TEST(IFCUserDataJson, ValueTextsAndDisplayNamesComeBackFromThePropertysTexts)
{
    const auto display = [](const char* text) { return std::string("<DisplayName>") + text + "</DisplayName>"; };
    const struct
    {
        const char* name;
        std::string property; // an IFCProperty's attributes and children
    } cases[] = {
        {"real as the setter writes it", "<IFCValueType PrimitiveType='real'/><NominalValue>0.50000000000000000</NominalValue>"},
        {"real with a comma and blanks", "<IFCValueType PrimitiveType='real'/><NominalValue> 1,5 </NominalValue>"},
        {"real no number", "<IFCValueType PrimitiveType='real'/><NominalValue>inf</NominalValue>"},
        {"integer with blanks and a tail", "<IFCValueType PrimitiveType='integer'/><NominalValue> 42kg</NominalValue>"},
        {"integer at its limit", "<IFCValueType PrimitiveType='int'/><NominalValue>-9223372036854775808</NominalValue>"},
        {"boolean spelt 1", "<IFCValueType PrimitiveType='bool'/><NominalValue>1</NominalValue>"},
        {"boolean spelt TRUE", "<IFCValueType PrimitiveType='boolean'/><NominalValue>TRUE</NominalValue>"},
        {"logical as a number", "<IFCValueType PrimitiveType='logical'/><NominalValue>5</NominalValue>"},
        {"text with a display name", "<IFCValueType PrimitiveType='string'/><NominalValue>EI 60" + display("EI 60 (one hour)") + "</NominalValue>"},
        {"text beyond ASCII", "<IFCValueType/><NominalValue>Zeď \xF0\x9F\x98\x80</NominalValue>"},
        {"complex", "<IFCValueType PrimitiveType='complex'/><NominalValue>1;2</NominalValue>"},
        {"list of texts holding the separator", "<IFCValueType/><ListValue>a, b</ListValue><ListValue/><ListValue>, </ListValue>"},
        {"list of reals", "<IFCValueType PrimitiveType='real'/><ListValue>0.1</ListValue><ListValue>2,5</ListValue><ListValue>1e-300</ListValue>"},
        {"list with display names", "<IFCValueType/><ListValue>a" + display("A") + "</ListValue><ListValue>b" + display("B, b") + "</ListValue>"},
        {"bounded integers", "<IFCValueType PrimitiveType='integer'/><LowerBoundValue> 1</LowerBoundValue><UpperBoundValue>5 </UpperBoundValue>"},
        {"enumeration", "<IFCValueType/><EnumerationValue>A</EnumerationValue><EnumerationValue Referenced='1'>B" + display("Bee") + "</EnumerationValue><EnumerationValue Referenced='1'>C</EnumerationValue>"},
        {"enumeration of numbers", "<IFCValueType PrimitiveType='real'/><EnumerationValue>1.0</EnumerationValue><EnumerationValue Referenced='1'>2.50</EnumerationValue>"},
        {"table", "<IFCDefiningValueType/><IFCDefinedValueType PrimitiveType='real'/><TableValue><DefiningValue>x => y</DefiningValue><DefinedValue>1.50</DefinedValue></TableValue><TableValue><DefiningValue>(z)</DefiningValue><DefinedValue> 2</DefinedValue></TableValue>"},
        {"reference", "<ReferenceValue>http://example.test/a?b=1, c</ReferenceValue>"},
        // Values without text come back without text, not as the 0 or FALSE they show.
        {"empty real", "<IFCValueType PrimitiveType='real'/><NominalValue/>"},
        {"empty boolean", "<IFCValueType PrimitiveType='boolean'/><NominalValue></NominalValue>"},
        {"empty integer", "<IFCValueType PrimitiveType='integer'/><NominalValue/>"},
        {"bounded with only an upper bound", "<IFCValueType PrimitiveType='real'/><UpperBoundValue>5</UpperBoundValue>"},
        {"bounded with only a lower bound", "<IFCValueType PrimitiveType='integer'/><LowerBoundValue>-2</LowerBoundValue><UpperBoundValue/>"},
        {"list with an empty real", "<IFCValueType PrimitiveType='real'/><ListValue>0.5</ListValue><ListValue/><ListValue>2</ListValue>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string kind = std::string(c.property).find("<ListValue") != std::string::npos ? "ListValue"
                                 : c.property.find("BoundValue") != std::string::npos         ? "BoundedValue"
                                 : c.property.find("<Enumeration") != std::string::npos       ? "EnumeratedValue"
                                 : c.property.find("<TableValue") != std::string::npos        ? "TableValue"
                                 : c.property.find("<ReferenceValue") != std::string::npos    ? "ReferenceValue"
                                                                                              : "";
        Doc doc("<IFC><IFCPropertySet><Name>S</Name><IFCProperty Type='" + kind + "'><Name>P</Name>" + c.property +
                "</IFCProperty></IFCPropertySet></IFC>");
        IFCUserData data(*doc.Root());
        Json::Value json;
        data.ToJSON(json);
        IFCUserData restored;
        restored.SetFromJson(ParseJson(Compact(json)));
        Json::Value again;
        restored.ToJSON(again);
        EXPECT_EQ(json, again) << Compact(json) << "\n" << Compact(again);
        // Each value is stored with the text it had (of an enumeration, the form shows only
        // the text of the item it shows).
        IFCUserDataProperty before = data.GetPropertySet(0).GetProperty(0);
        IFCUserDataProperty after = restored.GetPropertySet(0).GetProperty(0);
        ASSERT_EQ(before.GetValuesCount(), after.GetValuesCount());
        if (before.IsEnumeratedValue())
            continue;
        const int columns = before.IsTableValue() ? 2 : 1;
        for (int i = 0; i < before.GetValuesCount(); ++i)
        {
            for (int column = 0; column < columns; ++column)
                EXPECT_EQ(before.GetValue(i, column).GetNumberText(), after.GetValue(i, column).GetNumberText())
                    << i << " " << column;
        }
    }

    // A boolean's display name is no part of what comes back: its display is the language's.
    Doc doc("<IFC><IFCPropertySet><Name>S</Name><IFCProperty><Name>B</Name><IFCValueType PrimitiveType='bool'/>"
            "<NominalValue>true" + display("Ja") + "</NominalValue></IFCProperty></IFCPropertySet></IFC>");
    IFCUserData data(*doc.Root());
    Json::Value json;
    data.ToJSON(json);
    ASSERT_EQ(json["psets"]["S"]["properties"]["B"]["display_value"], "Ja");
    EXPECT_EQ(Restored(json)["psets"]["S"]["properties"]["B"]["display_value"].asString(),
              KXXMLUtils::WcharToUtf8(LocalizationManager::GetW(LocalizedStringCode::STR_YES)));
}

// JSON that is not of the form is refused with the member and what it is not, and the data
// stays as it was; null and {} ask for nothing.
TEST(IFCUserDataJson, JsonNotOfTheFormIsRefusedAndChangesNothing)
{
    const std::string deepBase = [] {
        std::string chain = "{\"primitive_type\":\"real\"}";
        for (int i = 0; i <= IFCUserDataJsonReader::MaxBaseTypes; ++i)
            chain = "{\"primitive_type\":\"IfcDerived\",\"base\":" + chain + "}";
        return chain;
    }();
    const struct
    {
        std::string json;
        const char* message;
    } cases[] = {
        {"[]", "IFC data is no JSON object"},
        {R"({"psets":[]})", "psets is no JSON object"},
        {R"({"psets":{"S":5}})", "psets/S is no JSON object"},
        {R"({"psets":{"S":{"entities":["IfcWall",1]}}})", "psets/S/entities holds no text at 1"},
        {R"({"psets":{"S":{"properties":{"P":{"type":"Single","value":"x"}}}}})",
         "psets/S/properties/P/type is no property kind"},
        {R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"IfcLength"},"value":"1"}}}}})",
         "psets/S/properties/P/value_type/primitive_type names no primitive type, nor does a base"},
        {R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"integer"},"nominal_value":"x"}}}}})",
         "psets/S/properties/P/nominal_value is no integer"},
        {R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"bool"},"nominal_value":1}}}}})",
         "psets/S/properties/P/nominal_value is no boolean"},
        {R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"logical"},"nominal_value":"maybe"}}}}})",
         "psets/S/properties/P/nominal_value is no logical (\"true\", \"false\" or \"unknown\")"},
        {R"({"psets":{"S":{"properties":{"P":{"type":"EnumeratedValue","value":"x"}}}}})",
         "psets/S/properties/P/enumeration_value holds no item"},
        {R"({"psets":{"S":{}},"psets_in_order":[5]})", "psets_in_order/0 is no name nor JSON object"},
        {R"({"psets":{"S":{"properties":{"P":{}},"properties_in_order":"P"}}})",
         "psets/S/properties_in_order is no JSON array"},
        {R"({"psets":{"S":{"properties":{"P":{}},"properties_in_order":[{"name":"P"},{"name":1}]}}})",
         "psets/S/properties_in_order/1/name is no text"},
        {R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"complex"},"nominal_value":"a",)"
         R"("value":"a","value_markup":["a<X>"]}}}}})",
         "psets/S/properties/P/value_markup/0 is no XML content"},
        {R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"complex"},"nominal_value":"a",)"
         R"("value":"a","value_markup":["a</v><v>"]}}}}})",
         "psets/S/properties/P/value_markup/0 is no XML content"},
        {R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"complex"},"nominal_value":"a",)"
         R"("value":"a","value_markup":[7]}}}}})",
         "psets/S/properties/P/value_markup holds no text at 0"},
        {R"({"psets":{"S":{"properties":{"P":{"type":"ListValue","list_value":{}}}}}})",
         "psets/S/properties/P/list_value is no JSON array"},
        {R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"real","max_value":"9"}}}}}})",
         "psets/S/properties/P/value_type/max_value is no number"},
        {R"({"psets":{"S":{"properties":{"P":{"nominal_value":"a\u0001"}}}}})",
         "psets/S/properties/P/nominal_value holds what XML cannot carry: U+0001"},
        {R"({"psets":{"S\u0000":{}}})", "psets holds what XML cannot carry: U+0000"},
        {R"({"updated":5})", "updated is no text"},
        {R"({"attributes":{"1x":{"value":"a"}}})", "attributes/1x is no XML name"},
        {R"({"attributes":{"a":{"value":["x",2]}}})", "attributes/a/value holds no text at 1"},
        {R"({"psets":{"S":{"properties":{"P":{"value_type":)" + deepBase + "}}}}}",
         "psets/S/properties/P/value_type/base/"},
    };
    IFCUserData data;
    ASSERT_EQ(0, data.Parse(Fixture("ifc_property_kinds.xml").c_str()));
    const std::string before = Print(data.GetRootNode());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json.substr(0, 200));
        const std::string message = Refused([&] { data.SetFromJson(ParseJson(c.json)); });
        const std::string prefix = "The member \"ifc\" is not taken: ";
        ASSERT_EQ(0u, message.rfind(prefix, 0)) << message;
        EXPECT_EQ(0u, message.rfind(prefix + c.message, 0)) << message;
        EXPECT_EQ(before, Print(data.GetRootNode()));
    }
    for (const char* nothing : {"null", "{}"})
    {
        data.SetFromJson(ParseJson(nothing));
        EXPECT_EQ(before, Print(data.GetRootNode())) << nothing;
    }
    // Taken, the form's sets replace those the data held; the time of the update, which the
    // form leaves out, stays.
    data.SetFromJson(ParseJson(R"({"psets":{"New":{"name":"New"}}})"));
    EXPECT_EQ(
        Print(data.GetRootNode()),
        "<IFC><Updated>2022-02-02 12:00:00</Updated><IFCPropertySet><Name>New</Name></IFCPropertySet></IFC>");
    // A real a script writes as a whole number beyond the signed 64-bit range is that number.
    const Json::Value large = Restored(ParseJson(R"({"psets":{"S":{"properties":{"R":{"value_type":)"
                                                 R"({"primitive_type":"real"},"nominal_value":10000000000000000000,)"
                                                 R"("value":"1e19"}}}}})"));
    EXPECT_EQ(large["psets"]["S"]["properties"]["R"]["nominal_value"], Json::Value(1e19)) << Compact(large);
    EXPECT_EQ(large["psets"]["S"]["properties"]["R"]["value"], "1e19") << Compact(large);
}
} // namespace

// An attribute a stored document names with U+FEFF first (which no writer takes any more,
// but the reader reads as written) comes back from the JSON form it wrote onto that data,
// changed or not; data that does not hold the name takes it as a new one, and refuses it.
TEST(IFCUserDataJson, AnAttributeNamedAsAStoredDocumentNamesItComesBack)
{
    const std::string name = "\xEF\xBB\xBFTag";
    Doc doc("<IFC><Attributes><" + name + " type=\"IfcLabel\">a</" + name + "></Attributes></IFC>");
    IFCUserData data(*doc.Root());
    Json::Value json;
    data.ToJSON(json);
    ASSERT_TRUE(json["attributes"].isMember(name)) << Compact(json);
    data.SetFromJson(json);
    Json::Value same;
    data.ToJSON(same);
    EXPECT_EQ(same, json) << Compact(same);
    Json::Value changed = json;
    changed["attributes"][name]["value"] = "b";
    data.SetFromJson(changed);
    Json::Value again;
    data.ToJSON(again);
    EXPECT_EQ(again, changed) << Compact(again);
    EXPECT_EQ(Refused([&] { Restored(json); }),
              "The member \"ifc\" is not taken: attributes/" + name +
                  " is no XML name (it begins with U+FEFF, which XML readers skip there)");
}

namespace
{
// The sets in document order, each with its properties and their texts in document order.
std::string Outline(IFCUserData& data)
{
    std::string outline;
    for (IFCUserDataPropertySet& set : data.ListPropertySets())
    {
        outline += KXXMLUtils::WcharToUtf8(set.GetPropertySetName()) + "{";
        for (IFCUserDataProperty& property : set.ListProperties())
            outline += KXXMLUtils::WcharToUtf8(property.GetPropertyName() + L"=" + property.GetValueAsString()) + ";";
        outline += "}";
    }
    return outline;
}

// The JSON text the library writes, read again by the library's reader.
Json::Value ThroughText(const Json::Value& json)
{
    std::string text;
    JsonUtils::WriteCompact(json, text);
    Json::Value read;
    EXPECT_TRUE(JsonUtils::Parse(text, read)) << text;
    return read;
}

std::string Property(const char* name, const char* text)
{
    return std::string("<IFCProperty><Name>") + name + "</Name><NominalValue>" + text + "</NominalValue></IFCProperty>";
}

std::string Set(const char* name, const std::string& properties)
{
    return std::string("<IFCPropertySet><Name>") + name + "</Name>" + properties + "</IFCPropertySet>";
}
} // namespace

// Sets and properties come back in the document's order, and two of one name both come
// back: the objects keyed by name keep neither, so an added array gives the order where it
// is not the keys' (nothing is added where it is). What the library writes is read by
// python's json module too, whose objects hold no name twice, to the same outline.
TEST(IFCUserDataJson, SetsAndPropertiesComeBackInTheirOrderAndNamesThatRepeatBothComeBack)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    const struct
    {
        const char* name;
        std::string sets;
        bool ordered; // whether the form needs its order arrays
    } cases[] = {
        {"out of key order", Set("Zeta", Property("b", "1") + Property("a", "2")) + Set("Alpha", Property("c", "3")),
         true},
        {"a property name twice", Set("S", Property("P", "1") + Property("Q", "2") + Property("P", "3")), true},
        {"a set name twice, a property in each",
         Set("S", Property("P", "1") + Property("A", "x")) + Set("T", Property("R", "r")) + Set("S", Property("P", "2")),
         true},
        {"non-ASCII names out of order", Set("\xC5\xBD", Property("\xC3\xA9", "1") + Property("e", "2")), true},
        {"in key order, each name once", Set("A", Property("a", "1") + Property("b", "2")) + Set("B", ""), false},
    };
    KorvexTest::TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Doc doc("<IFC>" + c.sets + "</IFC>");
        IFCUserData data(*doc.Root());
        const std::string outline = Outline(data);
        Json::Value json;
        data.ToJSON(json);
        EXPECT_EQ(c.ordered, json.isMember("psets_in_order") ||
                                 json["psets"][json["psets"].getMemberNames().front()].isMember("properties_in_order"))
            << Compact(json);

        IFCUserData restored;
        restored.SetFromJson(ThroughText(json));
        EXPECT_EQ(outline, Outline(restored));
        Json::Value again;
        restored.ToJSON(again);
        EXPECT_EQ(json, again) << Compact(json) << "\n" << Compact(again);

        // A user-data document carries them the same way.
        KorvexUserData user;
        IFCUserDataJsonReader::Replace(user.GetIfcPropertiesData(), *doc.Root());
        Json::Value userJson;
        user.ToJson(userJson);
        KorvexUserData userRestored;
        userRestored.SetFromJson(ThroughText(userJson));
        IFCUserData userIfc(userRestored.GetIfcPropertiesData());
        EXPECT_EQ(outline, Outline(userIfc));

        std::string text;
        JsonUtils::WriteCompact(json, text);
        const std::string path = dir.File("data.json");
        KorvexTest::WriteFileBytes(path, text);
        const KorvexTest::CommandResult read = KorvexTest::RunCommand(
            {"python3", "-c",
             "import json,sys\n"
             "def unique(pairs):\n"
             "    assert len(set(k for k, _ in pairs)) == len(pairs), pairs\n"
             "    return dict(pairs)\n"
             "d=json.load(open(sys.argv[1],encoding='utf-8'),object_pairs_hook=unique)\n"
             "def inorder(o,key):\n"
             "    order=o.get(key+'_in_order')\n"
             "    if order is None: return list(o.get(key,{}).values())\n"
             "    return [o[key][i] if isinstance(i,str) else i for i in order]\n"
             "sys.stdout.write(''.join(s['name']+'{'+''.join(p['name']+'='+p['value']+';' "
             "for p in inorder(s,'properties'))+'}' for s in inorder(d,'psets')))\n",
             path});
        EXPECT_EQ(read.exitCode, 0) << read.output;
        EXPECT_EQ(read.output, outline);
    }
}

// JSON a page wrote or edited is taken as it stands: members in the order of its text, an
// order array that no longer names what the objects hold gives way to them, and a change to
// the member of a repeated name goes to the whole one that holds what changed.
TEST(IFCUserDataJson, JsonAPageEditedIsTakenAsItStands)
{
    const auto restored = [](const std::string& text)
    {
        Json::Value json;
        EXPECT_TRUE(JsonUtils::Parse(text, json)) << text;
        IFCUserData data;
        data.SetFromJson(json);
        return Outline(data);
    };
    const struct
    {
        const char* name;
        const char* json;
        const char* outline;
    } cases[] = {
        {"the text's order", R"({"psets":{"Zeta":{},"Alpha":{"properties":{"b":{},"a":{}}}}})", "Zeta{}Alpha{b=;a=;}"},
        {"a set added", R"({"psets":{"S":{},"T":{},"U":{}},"psets_in_order":["T","S"]})", "T{}S{}U{}"},
        {"a set removed", R"({"psets":{"S":{}},"psets_in_order":["T","S"]})", "S{}"},
        {"a name given twice", R"({"psets":{"S":{},"T":{}},"psets_in_order":["T","T","S"]})", "T{}S{}"},
        {"markup of a value the page changed",
         R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"complex"},"value":"b","value_markup":["a<X/>"]}}}}})",
         "S{P=b;}"},
        {"markup of values the page removed",
         R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"complex"},"value":"a","value_markup":["a<X/>",null]}}}}})",
         "S{P=a;}"},
        {"markup of a value the page made plain",
         R"({"psets":{"S":{"properties":{"P":{"value_type":{"primitive_type":"string"},"value":"a","value_markup":["a<X/>"]}}}}})",
         "S{P=a;}"},
        {"the whole ones of a removed name",
         R"({"psets":{"T":{}},"psets_in_order":[{"name":"S"},"T",{"name":"S"}]})", "T{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(restored(c.json), c.outline) << c.name;

    // Sets of one name: the merged member unchanged gives both back; changed, the change goes
    // to the set that holds the property.
    Doc doc("<IFC>" + Set("S", Property("P", "1") + Property("A", "x")) + Set("T", Property("R", "r")) +
            Set("S", Property("P", "2")) + "</IFC>");
    Json::Value json;
    IFCUserData(*doc.Root()).ToJSON(json);
    std::string text;
    JsonUtils::WriteCompact(json, text);
    EXPECT_EQ(restored(text), "S{P=1;A=x;}T{R=r;}S{P=2;}");
    json["psets"]["S"]["properties"]["A"]["value"] = "y";
    json["psets"]["S"]["properties"]["A"]["nominal_value"] = "y";
    json["psets"]["S"]["properties"]["A"]["display_value"] = "y";
    text.clear();
    JsonUtils::WriteCompact(json, text);
    EXPECT_EQ(restored(text), "S{P=1;A=y;}T{R=r;}S{P=2;}");
}

namespace
{
// The outline python's json module reads from the JSON text (its objects hold no name twice):
// the sets in the order the form gives, each with its properties' values.
std::string PythonOutline(const Json::Value& json)
{
    KorvexTest::TempDir dir;
    std::string text;
    JsonUtils::WriteCompact(json, text);
    const std::string path = dir.File("data.json");
    KorvexTest::WriteFileBytes(path, text);
    const KorvexTest::CommandResult read = KorvexTest::RunCommand(
        {"python3", "-c",
         "import json,sys\n"
         "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
         "def inorder(o,key):\n"
         "    order=o.get(key+'_in_order')\n"
         "    if order is None: return list(o.get(key,{}).values())\n"
         "    return [o[key][i] if isinstance(i,str) else i for i in order]\n"
         "sys.stdout.write(''.join(s['name']+'{'+''.join(p['name']+'='+p['value']+';' "
         "for p in inorder(s,'properties'))+'}' for s in inorder(d,'psets')))\n",
         path});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    return read.output;
}

void SetShownValue(Json::Value& property, const char* text)
{
    for (const char* key : {"value", "nominal_value", "display_value"})
    {
        if (property.isMember(key))
            property[key] = text;
    }
}
} // namespace

// Two sets of one name (as IFC exports of other tools have them) show as one merged member
// beside their whole ones in the order: a page's change to the merged member goes to the
// set that holds what it changed, a property it removes leaves the sets holding it, one it
// adds joins the last; every value it did not touch stays where it was. A set dropped from
// the order goes with its own properties. Where the change cannot be told apart (a property
// both sets hold with values of their own, a set dropped and the member changed too), the
// post is refused naming the repeated set, and nothing changes. What is taken reads back
// alike through python's json module.
TEST(IFCUserDataJson, AChangeToARepeatedSetGoesToTheSetHoldingItAndDropsNothing)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    KorvexTest::TempDir dir;
    Doc doc("<IFC>" + Set("Pset_WallCommon", Property("FireRating", "REI60") + Property("IsExternal", "TRUE")) +
            Set("Other", Property("R", "r")) +
            Set("Pset_WallCommon", Property("FireRating", "EI30") + Property("LoadBearing", "FALSE")) + "</IFC>");
    Json::Value read;
    IFCUserData(*doc.Root()).ToJSON(read);
    ASSERT_TRUE(read.isMember("psets_in_order")) << Compact(read);
    const std::string original =
        "Pset_WallCommon{FireRating=REI60;IsExternal=TRUE;}Other{R=r;}Pset_WallCommon{FireRating=EI30;LoadBearing=FALSE;}";
    const auto merged = [](Json::Value& json) -> Json::Value& { return json["psets"]["Pset_WallCommon"]["properties"]; };
    const auto whole = [](Json::Value& json, int i) -> Json::Value& { return json["psets_in_order"][i]["properties"]; };
    const struct
    {
        const char* name;
        std::function<void(Json::Value&)> edit;
        std::string outline; // empty: refused
    } cases[] = {
        {"nothing changed", [](Json::Value&) {}, original},
        {"a value one set holds", [&](Json::Value& json) { SetShownValue(merged(json)["IsExternal"], "FALSE"); },
         "Pset_WallCommon{FireRating=REI60;IsExternal=FALSE;}Other{R=r;}Pset_WallCommon{FireRating=EI30;LoadBearing=FALSE;}"},
        {"a value the other set holds", [&](Json::Value& json) { SetShownValue(merged(json)["LoadBearing"], "TRUE"); },
         "Pset_WallCommon{FireRating=REI60;IsExternal=TRUE;}Other{R=r;}Pset_WallCommon{FireRating=EI30;LoadBearing=TRUE;}"},
        {"a property removed", [&](Json::Value& json) { merged(json).removeMember("IsExternal"); },
         "Pset_WallCommon{FireRating=REI60;}Other{R=r;}Pset_WallCommon{FireRating=EI30;LoadBearing=FALSE;}"},
        {"a property added",
         [&](Json::Value& json)
         {
             merged(json)["Acoustic"] = merged(json)["IsExternal"];
             merged(json)["Acoustic"]["name"] = "Acoustic";
         },
         "Pset_WallCommon{FireRating=REI60;IsExternal=TRUE;}Other{R=r;}"
         "Pset_WallCommon{FireRating=EI30;LoadBearing=FALSE;Acoustic=TRUE;}"},
        {"the object and the array alike",
         [&](Json::Value& json)
         {
             SetShownValue(merged(json)["IsExternal"], "FALSE");
             SetShownValue(whole(json, 0)["IsExternal"], "FALSE");
             SetShownValue(merged(json)["LoadBearing"], "TRUE");
         },
         "Pset_WallCommon{FireRating=REI60;IsExternal=FALSE;}Other{R=r;}Pset_WallCommon{FireRating=EI30;LoadBearing=TRUE;}"},
        {"a value both sets hold, each its own",
         [&](Json::Value& json) { SetShownValue(merged(json)["FireRating"], "REI90"); }, ""},
        {"the second set gone from the order",
         [&](Json::Value& json) { json["psets_in_order"].removeIndex(2, nullptr); },
         "Pset_WallCommon{FireRating=REI60;IsExternal=TRUE;}Other{R=r;}"},
        {"the second set gone from the order, the object changed",
         [&](Json::Value& json)
         {
             json["psets_in_order"].removeIndex(2, nullptr);
             SetShownValue(merged(json)["IsExternal"], "FALSE");
         },
         ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Json::Value edited = ThroughText(read);
        c.edit(edited);
        // Posted as a copy takes it, onto data already there.
        Doc target("<IFC>" + Set("Kept", Property("K", "k")) + "</IFC>");
        IFCUserData data(*target.Root());
        const std::string refusal = Refused([&] { data.SetFromJson(ThroughText(edited)); });
        if (c.outline.empty())
        {
            EXPECT_NE(refusal.find("Pset_WallCommon"), std::string::npos) << refusal;
            EXPECT_NE(refusal.find("cannot be told"), std::string::npos) << refusal;
            EXPECT_EQ(Outline(data), "Kept{K=k;}");
            continue;
        }
        EXPECT_EQ(refusal, "");
        EXPECT_EQ(Outline(data), c.outline);
        Json::Value again;
        data.ToJSON(again);
        EXPECT_EQ(PythonOutline(again), c.outline);
        // The same through a user-data document, written and read back by a second reader.
        KorvexUserData user;
        Json::Value userJson;
        userJson["ifc_properties"] = edited;
        user.SetFromJson(ThroughText(userJson));
        std::string xml;
        user.Serialize(xml);
        KorvexUserData second;
        ASSERT_EQ(second.ReadFromMemory(xml.c_str()), 0) << second.GetLastParseErrorMsg();
        IFCUserData secondIfc(second.GetIfcPropertiesData());
        EXPECT_EQ(Outline(secondIfc), c.outline);
        // xmllint finds both sets, each with its own fire rating.
        const std::string file = dir.File("data.xml");
        KorvexTest::WriteFileBytes(file, xml);
        EXPECT_EQ(KorvexTest::XmlLintComplaint(file), "");
        const std::string set = "//IFCPropertySet[Name='Pset_WallCommon']";
        if (c.outline.find("EI30") != std::string::npos)
            EXPECT_EQ(KorvexTest::XPath(file, "concat(count(" + set + "), '|', " + set +
                                                  "[1]/IFCProperty[Name='FireRating']/NominalValue, '|', " + set +
                                                  "[2]/IFCProperty[Name='FireRating']/NominalValue)"),
                      "2|REI60|EI30");
        else
            EXPECT_EQ(KorvexTest::XPath(file, "concat(count(" + set + "), '|', " + set +
                                                  "[1]/IFCProperty[Name='FireRating']/NominalValue)"),
                      "1|REI60");
    }
}

namespace
{
// A set of a document: its name and its properties (name, text) in order.
struct SetOf
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> properties;
};

std::string XmlOf(const std::vector<SetOf>& sets)
{
    std::string xml = "<IFC>";
    for (const SetOf& set : sets)
    {
        std::string properties;
        for (const auto& [name, text] : set.properties)
            properties += Property(name.c_str(), text.c_str());
        xml += Set(set.name.c_str(), properties);
    }
    return xml + "</IFC>";
}

// As Outline writes the data the sets are.
std::string OutlineOf(const std::vector<SetOf>& sets)
{
    std::string outline;
    for (const SetOf& set : sets)
    {
        outline += set.name + "{";
        for (const auto& [name, text] : set.properties)
            outline += name + "=" + text + ";";
        outline += "}";
    }
    return outline;
}

// The places of the whole ones (objects) in an order array.
std::vector<Json::ArrayIndex> Wholes(const Json::Value& order)
{
    std::vector<Json::ArrayIndex> places;
    for (Json::ArrayIndex i = 0; i < order.size(); ++i)
    {
        if (order[i].isObject())
            places.push_back(i);
    }
    return places;
}
} // namespace

// Two, three and four sets of one name, another set between them, and in another set two,
// three and four properties of one name: posted back unchanged, each comes back as it was;
// one dropped from the order (each in turn) goes with its own properties while every other
// keeps its own; the order of the repeated ones reversed keeps every value with its set or
// property; a value one set alone holds, changed in the merged member, goes to that set.
// Where the page's intent cannot be told (a value every set holds with its own, a set
// dropped and the member changed too), the post is refused naming the repeated set and
// nothing is taken. What is taken reads back alike through python's json module.
TEST(IFCUserDataJson, RepeatedSetsAndPropertiesOfAnyCountChangeExactlyWhatThePageChanged)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    const std::string name = "Pset_WallCommon";
    for (size_t count = 2; count <= 4; ++count)
    {
        SCOPED_TRACE(std::to_string(count) + " of one name");
        // Each set of the name holds a fire rating of its own and a property only it holds.
        std::vector<SetOf> sets;
        std::vector<size_t> ofName; // where the sets of the name stand among the sets
        for (size_t i = 0; i < count; ++i)
        {
            if (i == 1)
                sets.push_back({"Other", {{"R", "r"}}});
            ofName.push_back(sets.size());
            sets.push_back({name, {{"FireRating", "EI" + std::to_string(30 * (i + 1))},
                                   {"Own" + std::to_string(i), "v" + std::to_string(i)}}});
        }
        // And a set with properties of one name, each with its own value, a property between.
        SetOf repeating{"Repeating", {}};
        for (size_t i = 0; i < count; ++i)
        {
            repeating.properties.push_back({"P", "p" + std::to_string(i)});
            if (i == 0)
                repeating.properties.push_back({"Q", "q"});
        }
        sets.push_back(repeating);
        const size_t repeatingAt = sets.size() - 1;
        std::vector<size_t> pAt; // where the properties P stand in their set
        for (size_t i = 0; i < repeating.properties.size(); ++i)
        {
            if (repeating.properties[i].first == "P")
                pAt.push_back(i);
        }

        Doc doc(XmlOf(sets));
        Json::Value read;
        IFCUserData(*doc.Root()).ToJSON(read);
        const std::vector<Json::ArrayIndex> setPlaces = Wholes(read["psets_in_order"]);
        const std::vector<Json::ArrayIndex> propertyPlaces = Wholes(read["psets"]["Repeating"]["properties_in_order"]);
        ASSERT_EQ(setPlaces.size(), count) << Compact(read);
        ASSERT_EQ(propertyPlaces.size(), count) << Compact(read);
        const auto setOrder = [](Json::Value& json) -> Json::Value& { return json["psets_in_order"]; };
        const auto propertyOrder = [](Json::Value& json) -> Json::Value&
        { return json["psets"]["Repeating"]["properties_in_order"]; };
        const auto merged = [&](Json::Value& json) -> Json::Value& { return json["psets"][name]["properties"]; };

        struct Case
        {
            std::string what;
            std::function<void(Json::Value&)> edit;
            std::vector<SetOf> expected; // empty: refused
        };
        std::vector<Case> cases = {{"posted back unchanged", [](Json::Value&) {}, sets}};
        for (size_t k = 0; k < count; ++k)
        {
            std::vector<SetOf> dropped = sets;
            dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(ofName[k]));
            cases.push_back({"set " + std::to_string(k) + " dropped",
                             [&, k](Json::Value& json) { setOrder(json).removeIndex(setPlaces[k], nullptr); }, dropped});
            std::vector<SetOf> withoutP = sets;
            auto& properties = withoutP[repeatingAt].properties;
            properties.erase(properties.begin() + static_cast<std::ptrdiff_t>(pAt[k]));
            cases.push_back({"property " + std::to_string(k) + " dropped",
                             [&, k](Json::Value& json) { propertyOrder(json).removeIndex(propertyPlaces[k], nullptr); },
                             withoutP});
            std::vector<SetOf> edited = sets;
            edited[ofName[k]].properties[1].second = "changed";
            cases.push_back({"the value only set " + std::to_string(k) + " holds changed",
                             [&, k](Json::Value& json)
                             { SetShownValue(merged(json)["Own" + std::to_string(k)], "changed"); },
                             edited});
        }
        std::vector<SetOf> reversed = sets;
        for (size_t j = 0; j < count; ++j)
        {
            reversed[ofName[j]] = sets[ofName[count - 1 - j]];
            reversed[repeatingAt].properties[pAt[j]] = sets[repeatingAt].properties[pAt[count - 1 - j]];
        }
        cases.push_back({"the order reversed",
                         [&](Json::Value& json)
                         {
                             const Json::Value sets = setOrder(json);
                             const Json::Value properties = propertyOrder(json);
                             for (size_t j = 0; j < count; ++j)
                             {
                                 setOrder(json)[setPlaces[j]] = sets[setPlaces[count - 1 - j]];
                                 propertyOrder(json)[propertyPlaces[j]] = properties[propertyPlaces[count - 1 - j]];
                             }
                         },
                         reversed});
        cases.push_back({"a value every set holds with its own changed",
                         [&](Json::Value& json) { SetShownValue(merged(json)["FireRating"], "REI90"); },
                         {}});
        cases.push_back({"a set dropped and the member changed",
                         [&](Json::Value& json)
                         {
                             setOrder(json).removeIndex(setPlaces[0], nullptr);
                             SetShownValue(merged(json)["Own" + std::to_string(count - 1)], "changed");
                         },
                         {}});
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            Json::Value edited = ThroughText(read);
            c.edit(edited);
            IFCUserData data;
            const std::string refusal = Refused([&] { data.SetFromJson(ThroughText(edited)); });
            if (c.expected.empty())
            {
                EXPECT_NE(refusal.find("\"" + name + "\""), std::string::npos) << refusal;
                EXPECT_NE(refusal.find("cannot be told"), std::string::npos) << refusal;
                EXPECT_EQ(Outline(data), "");
                continue;
            }
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(Outline(data), OutlineOf(c.expected));
            Json::Value again;
            data.ToJSON(again);
            EXPECT_EQ(PythonOutline(again), OutlineOf(c.expected));
            // Posted back unchanged once more, it stays.
            IFCUserData twice;
            EXPECT_EQ(Refused([&] { twice.SetFromJson(ThroughText(again)); }), "");
            EXPECT_EQ(Outline(twice), OutlineOf(c.expected));
        }
    }
}

// Markup a page gives beside a complex value is taken only as the user-data reader takes
// it back once written (no document type, no declaration inside, no markup TinyXML keeps
// as unknown, no new name outside XML's): else the post is refused naming where, and
// nothing changes. What is taken is written as XML that the reader and xmllint read.
TEST(IFCUserDataJson, MarkupBesideAComplexValueIsTakenOnlyAsTheReaderTakesItBack)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    const struct
    {
        const char* markup;
        const char* shows; // what the written value holds; null: refused
    } cases[] = {
        {"a<X/>", "<NominalValue>a<X"},
        {"a<P u=\"1\">x &amp; y</P><!--c--><?pi x?>", "<P u=\"1\">x &amp; y</P><!--c--><?pi x?>"},
        {"a<V\xC3\xBD\xC5\xA1ka/>", "<V\xC3\xBD\xC5\xA1ka"},
        {"a<!DOCTYPE r><r/>", nullptr},
        {"a<!DOCTYPE r [<!ENTITY e \"abc\">]><r>&e;</r>", nullptr},
        {"a<!x>", nullptr},
        {"a<1a/>", nullptr},
        {"a<-a/>", nullptr},
        {"a<\\a/>", nullptr},
        {"a<?xml version=\"1.0\"?>", nullptr},
        {"a<X>&e;</X>", nullptr},
        {"a<a\xC3\x97" "b/>", nullptr},
        {"a<X a\xC2\xA0" "b=\"1\"/>", nullptr},
    };
    KorvexTest::TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.markup);
        Json::Value json;
        Json::Value& property = json["ifc_properties"]["psets"]["S"]["properties"]["P"];
        property["value_type"]["primitive_type"] = "complex";
        property["value"] = "a";
        property["value_markup"].append(c.markup);
        KorvexUserData data;
        data.GetProperties().SetUniquePropertyValue("kept", 1);
        std::string before;
        data.Serialize(before);
        const std::string refusal = Refused([&] { data.SetFromJson(ThroughText(json)); });
        std::string written;
        data.Serialize(written);
        if (c.shows == nullptr)
        {
            EXPECT_EQ(refusal.rfind("The user data member \"ifc_properties\" is not taken: "
                                    "psets/S/properties/P/value_markup/0 is no XML ",
                                    0),
                      0u)
                << refusal;
            EXPECT_EQ(written, before);
            continue;
        }
        EXPECT_EQ(refusal, "");
        KorvexUserData second;
        ASSERT_EQ(second.ReadFromMemory(written.c_str()), 0) << second.GetLastParseErrorMsg() << "\n" << written;
        std::string again;
        second.Serialize(again);
        EXPECT_EQ(again, written);
        const std::string file = dir.File("data.xml");
        KorvexTest::WriteFileBytes(file, written);
        EXPECT_EQ(KorvexTest::XmlLintComplaint(file), "") << written;
        EXPECT_NE(written.find(c.shows), std::string::npos) << written;
    }
}

// An attribute of a new name outside XML's is refused with the reason; one the data the
// post replaces already holds (an earlier release stored it) is taken back as it stands.
TEST(IFCUserDataJson, AttributeNamesAreXmlNamesUnlessTheDataHoldsThem)
{
    Json::Value json = ParseJson(R"({"attributes":{"a\u00D7b":{"name":"a\u00D7b","type":"IfcLabel","value":"v"}}})");
    IFCUserData fresh;
    EXPECT_EQ(Refused([&] { fresh.SetFromJson(json); }),
              "The member \"ifc\" is not taken: attributes/a\xC3\x97" "b is no XML name (U+00D7 is no XML name "
              "character)");
    Doc doc("<IFC><Attributes><a\xC3\x97" "b type=\"IfcLabel\">old</a\xC3\x97" "b></Attributes></IFC>");
    IFCUserData held(*doc.Root());
    EXPECT_EQ(Refused([&] { held.SetFromJson(json); }), "");
    Json::Value back;
    held.ToJSON(back);
    EXPECT_EQ(back["attributes"]["a\xC3\x97" "b"]["value"], "v") << Compact(back);
    // The setters alike.
    held.SetAttribute(L"a\u00D7b", L"w", L"IfcLabel");
    try
    {
        fresh.SetAttribute(L"c\u00D7d", L"w", L"IfcLabel");
        ADD_FAILURE() << "taken";
    }
    catch (const IFCUserDataException& refusal)
    {
        EXPECT_STREQ(refusal.what(), "Invalid XML name: c\xC3\x97" "d (U+00D7 is no XML name character)");
    }
}

// A complex value's JSON is its own text; what it holds beside it (parts, a display name,
// comments, blanks) goes beside the values and comes back as it was, for each kind that
// holds values. JSON without it (as the previous release wrote) restores the texts alone.
TEST(IFCUserDataJson, AComplexValueKeepsWhatItHoldsBesideItsText)
{
    const char* const complex = "<IFCValueType PrimitiveType='complex'>IfcComplexProperty</IFCValueType>";
    const struct
    {
        const char* name;
        const char* kind;
        std::string values;
    } cases[] = {
        {"parts after a text", "", std::string(complex) +
                                       "<NominalValue>1;2<Part>a</Part><!--c--><Part unit='m'>b &amp; c</Part></NominalValue>"},
        {"parts alone", "", std::string(complex) + "<NominalValue><Part>a</Part></NominalValue>"},
        {"a display name and blanks", "",
         std::string(complex) + "<NominalValue> x <DisplayName>Shown</DisplayName> <Part> y </Part> </NominalValue>"},
        {"one list item with parts", "ListValue",
         std::string(complex) + "<ListValue>a<P>1</P></ListValue><ListValue>b</ListValue>"},
        {"bounds", "BoundedValue",
         std::string(complex) + "<LowerBoundValue>1<P/></LowerBoundValue><UpperBoundValue>2</UpperBoundValue>"},
        {"an enumeration item", "EnumeratedValue",
         std::string(complex) + "<EnumerationValue>d</EnumerationValue><EnumerationValue Referenced='1'>e<P/></EnumerationValue>"},
        {"a table's defined column", "TableValue",
         "<IFCDefiningValueType/><IFCDefinedValueType PrimitiveType='complex'/><TableValue><DefiningValue>k</DefiningValue>"
         "<DefinedValue>v<P>1</P></DefinedValue></TableValue>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Doc doc(std::string("<IFC><IFCPropertySet><Name>S</Name><IFCProperty Type='") + c.kind + "'><Name>P</Name>" +
                c.values + "</IFCProperty></IFCPropertySet></IFC>");
        IFCUserData data(*doc.Root());
        Json::Value json;
        data.ToJSON(json);
        const Json::Value& property = json["psets"]["S"]["properties"]["P"];
        ASSERT_TRUE(property.isMember("value_markup")) << Compact(json);

        IFCUserData restored;
        restored.SetFromJson(ThroughText(json));
        IFCUserDataProperty before = data.GetPropertySet(0).GetProperty(0);
        IFCUserDataProperty after = restored.GetPropertySet(0).GetProperty(0);
        ASSERT_EQ(before.GetValuesCount(), after.GetValuesCount());
        const int columns = before.IsTableValue() ? 2 : 1;
        for (int i = 0; i < before.GetValuesCount(); ++i)
        {
            for (int column = 0; column < columns; ++column)
                EXPECT_EQ(Print(before.GetValue(i, column).GetValueElement()),
                          Print(after.GetValue(i, column).GetValueElement()))
                    << i << " " << column;
        }
        Json::Value again;
        restored.ToJSON(again);
        EXPECT_EQ(json, again) << Compact(json) << "\n" << Compact(again);

        // Without the member, the values come back with their texts and display texts, as before.
        Json::Value earlier = json;
        earlier["psets"]["S"]["properties"]["P"].removeMember("value_markup");
        IFCUserData plain;
        plain.SetFromJson(ThroughText(earlier));
        Json::Value plainJson;
        plain.ToJSON(plainJson);
        EXPECT_EQ(plainJson["psets"]["S"]["properties"]["P"]["value"], property["value"]);
        EXPECT_EQ(plainJson["psets"]["S"]["properties"]["P"]["display_value"], property["display_value"]);
    }
}

// An enumeration without items keeps its value type: its texts are empty, so its JSON is
// written with the type and read back with it.
TEST(IFCUserDataJson, AnEnumerationWithoutItemsKeepsItsValueType)
{
    Doc doc("<IFC><IFCPropertySet><Name>S</Name><IFCProperty Type='EnumeratedValue'><Name>E</Name>"
            "<IFCValueType PrimitiveType='real' Max='10'>IfcReal<AllowedValues><Value>1.5</Value></AllowedValues>"
            "</IFCValueType></IFCProperty><IFCProperty Type='EnumeratedValue'><Name>L</Name><IFCValueType>IfcLabel"
            "</IFCValueType></IFCProperty></IFCPropertySet></IFC>");
    IFCUserData data(*doc.Root());
    Json::Value json;
    data.ToJSON(json);
    const Json::Value& property = json["psets"]["S"]["properties"]["E"];
    EXPECT_EQ(property["value_type"]["primitive_type"], "real") << Compact(json);
    EXPECT_EQ(property["value_type"]["max_value"], 10.0) << Compact(json);
    EXPECT_EQ(property["value"], "");
    EXPECT_FALSE(property.isMember("enumeration_value"));

    IFCUserData restored;
    restored.SetFromJson(ThroughText(json));
    for (const wchar_t* name : {L"E", L"L"})
    {
        IFCUserDataProperty before = data.GetPropertySet(0).GetProperty(std::wstring(name));
        IFCUserDataProperty after = restored.GetPropertySet(0).GetProperty(std::wstring(name));
        EXPECT_TRUE(after.IsEnumeratedValue());
        EXPECT_EQ(after.GetValuesCount(), 0);
        EXPECT_EQ(after.GetValueType(0).GetPrimitiveType(), before.GetValueType(0).GetPrimitiveType());
        EXPECT_EQ(after.GetValueType(0).GetIFCType(), before.GetValueType(0).GetIFCType());
    }
    EXPECT_EQ(restored.GetPropertySet(0).GetProperty(std::wstring(L"E")).GetValueType(0).GetRealMaxValue(), 10.0);
    Json::Value again;
    restored.ToJSON(again);
    EXPECT_EQ(json, again) << Compact(json) << "\n" << Compact(again);
}

namespace
{
// The JSON as a page that does not keep the "repeated" marks posts it: the order's whole
// ones without them, in the sets' orders too.
Json::Value WithoutMarks(Json::Value json)
{
    const auto unmark = [](Json::Value& order)
    {
        for (Json::Value& whole : order)
        {
            if (whole.isObject())
                whole.removeMember("repeated");
        }
    };
    if (json.isMember("psets_in_order"))
        unmark(json["psets_in_order"]);
    for (const std::string& name : json["psets"].getMemberNames())
    {
        if (json["psets"][name].isMember("properties_in_order"))
            unmark(json["psets"][name]["properties_in_order"]);
    }
    return json;
}

// An edit of the JSON of N sets of one name (another set after the first), what it asks for
// as the sets it leaves, whether it is taken without the marks by data that holds no such
// sets (a new element, a copy) and by the data it was read from, and the set a refusal names.
struct RepeatedEdit
{
    std::string what;
    std::function<void(Json::Value& json, const std::vector<Json::ArrayIndex>& wholes)> edit;
    std::function<std::vector<SetOf>(const std::vector<SetOf>& sets, const std::vector<size_t>& ofName)> expected;
    bool takenWithoutMarks;
    std::string named;
    bool takenWithoutMarksByTheSets = true;
    // Posted only without the marks (with them, the same text is a change the marks tell).
    bool onlyWithoutMarks = false;
};

std::vector<RepeatedEdit> RepeatedEdits(size_t count)
{
    const std::string name = "Pset_WallCommon";
    const auto same = [](const std::vector<SetOf>& sets, const std::vector<size_t>&) { return sets; };
    std::vector<RepeatedEdit> edits = {{"posted back unchanged", [](Json::Value&, const auto&) {}, same, true, name}};
    for (const size_t k : {size_t{0}, count - 1})
    {
        const std::string at = " " + std::to_string(k);
        edits.push_back({"set" + at + " dropped",
                         [k](Json::Value& json, const auto& wholes)
                         { json["psets_in_order"].removeIndex(wholes[k], nullptr); },
                         [k](std::vector<SetOf> sets, const std::vector<size_t>& ofName)
                         {
                             sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(ofName[k]));
                             return sets;
                         },
                         false, name});
        edits.push_back({"the value of set" + at + " changed where the order gives it",
                         [k](Json::Value& json, const auto& wholes)
                         {
                             SetShownValue(json["psets_in_order"][wholes[k]]["properties"]["Own" + std::to_string(k)],
                                           "changed");
                         },
                         [k](std::vector<SetOf> sets, const std::vector<size_t>& ofName)
                         {
                             sets[ofName[k]].properties[1].second = "changed";
                             return sets;
                         },
                         false, name});
        edits.push_back({"the value of set" + at + " changed in the member",
                         [name, k](Json::Value& json, const auto&)
                         { SetShownValue(json["psets"][name]["properties"]["Own" + std::to_string(k)], "changed"); },
                         [k](std::vector<SetOf> sets, const std::vector<size_t>& ofName)
                         {
                             sets[ofName[k]].properties[1].second = "changed";
                             return sets;
                         },
                         false, name});
    }
    edits.push_back({"the order reversed",
                     [count](Json::Value& json, const auto& wholes)
                     {
                         const Json::Value order = json["psets_in_order"];
                         for (size_t j = 0; j < count; ++j)
                             json["psets_in_order"][wholes[j]] = order[wholes[count - 1 - j]];
                     },
                     [count](std::vector<SetOf> sets, const std::vector<size_t>& ofName)
                     {
                         const std::vector<SetOf> before = sets;
                         for (size_t j = 0; j < count; ++j)
                             sets[ofName[j]] = before[ofName[count - 1 - j]];
                         return sets;
                     },
                     false, name});
    edits.push_back({"set 1 renamed in the order alone",
                     [](Json::Value& json, const auto& wholes)
                     { json["psets_in_order"][wholes[1]]["name"] = "Pset_Renamed"; },
                     [](std::vector<SetOf> sets, const std::vector<size_t>& ofName)
                     {
                         sets[ofName[1]].name = "Pset_Renamed";
                         return sets;
                     },
                     false, "Pset_Renamed", false});
    edits.push_back({"the merged member the later set's own, as pages wrote it before the marks",
                     [name](Json::Value& json, const auto& wholes)
                     { json["psets"][name] = json["psets_in_order"][wholes.back()]; },
                     same, true, name, true, true});
    edits.push_back({"a set added",
                     [](Json::Value& json, const auto& wholes)
                     {
                         Json::Value added = json["psets_in_order"][wholes[0]];
                         SetShownValue(added["properties"]["Own0"], "added");
                         json["psets_in_order"].append(added);
                     },
                     [](std::vector<SetOf> sets, const std::vector<size_t>& ofName)
                     {
                         SetOf added = sets[ofName[0]];
                         added.properties[1].second = "added";
                         sets.push_back(added);
                         return sets;
                     },
                     false, name});
    return edits;
}

// N sets of one name, each with a fire rating and a property of its own, another set after
// the first; where the sets of the name stand.
std::vector<SetOf> RepeatedSets(size_t count, std::vector<size_t>& ofName)
{
    std::vector<SetOf> sets;
    for (size_t i = 0; i < count; ++i)
    {
        if (i == 1)
            sets.push_back({"Other", {{"R", "r"}}});
        ofName.push_back(sets.size());
        sets.push_back({"Pset_WallCommon",
                        {{"FireRating", "EI" + std::to_string(30 * (i + 1))},
                         {"Own" + std::to_string(i), "v" + std::to_string(i)}}});
    }
    return sets;
}
} // namespace

// Two to five sets of one name, edited as pages edit them (dropped, moved, renamed in the
// order, added, a value changed where the order gives the set or in the merged member),
// each posted with the "repeated" marks the JSON was written with and without them. With
// them, each change is taken exactly. Without them, the data the JSON was read from tells
// which side the page changed (the order or the member), and each change is taken exactly
// but a set renamed in the order alone; data that holds no such sets (a new element, a copy)
// takes the order as written where the member is derived from it (a post back unchanged, the
// member as pages wrote it before the marks), and refuses every other edit naming the set and
// the marks to send. A refusal changes nothing of the data taking it: never a value moved,
// lost or left unapplied. The same through IFCUserData::SetFromJson and a user-data
// document's SetFromJson.
TEST(IFCUserDataJson, RepeatedSetsEditedWithAndWithoutTheirMarksAreTakenExactlyOrRefused)
{
    for (size_t count = 2; count <= 5; ++count)
    {
        std::vector<size_t> ofName;
        const std::vector<SetOf> sets = RepeatedSets(count, ofName);
        Doc doc(XmlOf(sets));
        Json::Value read;
        IFCUserData(*doc.Root()).ToJSON(read);
        const std::vector<Json::ArrayIndex> wholes = Wholes(read["psets_in_order"]);
        ASSERT_EQ(wholes.size(), count) << Compact(read);
        for (const RepeatedEdit& edit : RepeatedEdits(count))
        {
            for (const bool marks : {true, false})
            {
                SCOPED_TRACE(std::to_string(count) + " sets, " + edit.what + (marks ? ", marked" : ", unmarked"));
                if (marks && edit.onlyWithoutMarks)
                    continue;
                Json::Value edited = ThroughText(read);
                edit.edit(edited, wholes);
                if (!marks)
                    edited = WithoutMarks(edited);
                const bool taken = marks || edit.takenWithoutMarks;
                const std::string expected = taken ? OutlineOf(edit.expected(sets, ofName)) : "";

                // Taken by the data it was read from, which tells what the page changed.
                Doc held(XmlOf(sets));
                IFCUserData heldData(*held.Root());
                const std::string heldRefusal = Refused([&] { heldData.SetFromJson(ThroughText(edited)); });
                if (marks || edit.takenWithoutMarksByTheSets)
                {
                    EXPECT_EQ(heldRefusal, "");
                    EXPECT_EQ(Outline(heldData), OutlineOf(edit.expected(sets, ofName)));
                }
                else
                {
                    EXPECT_NE(heldRefusal.find("\"" + edit.named + "\""), std::string::npos) << heldRefusal;
                    EXPECT_NE(heldRefusal.find("\"repeated\" marks"), std::string::npos) << heldRefusal;
                    EXPECT_EQ(Outline(heldData), OutlineOf(sets));
                }

                Doc target("<IFC>" + Set("Kept", Property("K", "k")) + "</IFC>");
                IFCUserData data(*target.Root());
                const std::string refusal = Refused([&] { data.SetFromJson(ThroughText(edited)); });
                KorvexUserData user;
                user.GetProperties().SetUniquePropertyValue("note", std::string("kept"), false);
                std::string before;
                user.Serialize(before);
                Json::Value userJson;
                userJson["properties"]["unique"]["note"] = "changed";
                userJson["ifc_properties"] = edited;
                const std::string userRefusal = Refused([&] { user.SetFromJson(ThroughText(userJson)); });
                std::string after;
                user.Serialize(after);
                IFCUserData userIfc(user.GetIfcPropertiesData());
                if (taken)
                {
                    EXPECT_EQ(refusal, "");
                    EXPECT_EQ(Outline(data), expected);
                    EXPECT_EQ(userRefusal, "");
                    EXPECT_EQ(Outline(userIfc), expected);
                    continue;
                }
                for (const std::string& text : {refusal, userRefusal})
                {
                    EXPECT_NE(text.find("\"" + edit.named + "\""), std::string::npos) << text;
                    EXPECT_NE(text.find("\"repeated\" marks"), std::string::npos) << text;
                }
                EXPECT_EQ(Outline(data), "Kept{K=k;}");
                EXPECT_EQ(after, before);
            }
        }
    }
}
