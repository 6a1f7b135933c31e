#include "IFCUserDataTestSupport.h"
#include "LocalizationManager.h"
#include "model/IFCUserData.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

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
} // namespace
