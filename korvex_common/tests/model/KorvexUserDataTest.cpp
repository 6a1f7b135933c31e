// The user-data document: its skeleton, XML text in and out, the value views and the
// JSON form with its naming rules.

#include "model/KorvexUserData.h"
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "KXXMLUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using KorvexTest::JsonText;
using KorvexTest::ParseJson;

namespace
{
constexpr const char* Skeleton =
    "<KorvexUserData version=\"1.0\"><Properties /><CustomProperties /></KorvexUserData>";

std::string Text(const KorvexUserData& data)
{
    std::string text;
    data.Serialize(text);
    return text;
}

std::string Nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

// The message of what call throws, "" when it throws nothing.
template <typename Exception, typename Call> std::string Thrown(Call call)
{
    try
    {
        call();
    }
    catch (const Exception& error)
    {
        return error.what();
    }
    return "";
}
} // namespace

TEST(KorvexUserData, ReadFromMemoryResults)
{
    struct Case
    {
        std::string xml;
        int result;
        std::string written; // "" when the parse failed
    };
    const std::vector<Case> cases = {
        {"", 0, Skeleton},
        {"  \n ", 0, Skeleton},
        {"<a", 123004, ""},
        {"<a></b>", 123000 + TiXmlBase::TIXML_ERROR_READING_END_TAG, ""},
        // Another root stays, and the document's root is appended after it.
        {"<Other x=\"1\"/>", 0, "<Other x=\"1\" />" + std::string(Skeleton)},
        // Another version is brought to the current one.
        {"<KorvexUserData "
         "version=\"0.9\"><Properties><Unique><a>1</a></Unique></Properties></KorvexUserData>",
         0,
         "<KorvexUserData version=\"1.0\"><Properties><Unique><a>1</a></Unique></Properties>"
         "<CustomProperties /></KorvexUserData>"},
        {Nested(300), 123001, ""},
        {Nested(200), 0, Nested(1).substr(0, 3)},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.xml.substr(0, 60));
        KorvexUserData data;
        EXPECT_EQ(row.result, data.ReadFromMemory(row.xml.c_str()));
        if (row.result != 0)
        {
            EXPECT_STRNE("", data.GetLastParseErrorMsg());
            EXPECT_EQ(nullptr, data.GetFirstData());
        }
        else
        {
            EXPECT_STREQ("", data.GetLastParseErrorMsg());
            EXPECT_EQ(0u, Text(data).find(row.written));
        }
    }
    KorvexUserData deep;
    deep.ReadFromMemory(Nested(300).c_str());
    EXPECT_NE(std::string::npos, std::string(deep.GetLastParseErrorMsg()).find("256"));
}

TEST(KorvexUserData, EmptyTextLeavesADefaultSkeleton)
{
    KorvexUserData data;
    EXPECT_TRUE(data.IsDefault());
    ASSERT_EQ(0, data.ReadFromMemory(""));
    EXPECT_TRUE(data.IsDefault());
    EXPECT_EQ(Skeleton, Text(data));
    EXPECT_EQ(nullptr, data.GetFirstData());
}

TEST(KorvexUserData, SerializeIntoABuffer)
{
    KorvexUserData data;
    data.GetProperties().SetUniquePropertyValue("a", std::string("x"));
    const std::string text = Text(data);
    EXPECT_EQ(std::string::npos, text.find('\n'));

    std::vector<char> buffer(text.size() + 4, '#');
    int size = static_cast<int>(text.size()) - 1;
    EXPECT_EQ(-1, data.Serialize(buffer.data(), size));
    EXPECT_EQ(static_cast<int>(text.size()), size);
    EXPECT_EQ(std::string(buffer.size(), '#'), std::string(buffer.begin(), buffer.end()));

    size = static_cast<int>(text.size());
    EXPECT_EQ(0, data.Serialize(buffer.data(), size));
    EXPECT_EQ(text + "####", std::string(buffer.begin(), buffer.end()));
}

TEST(KorvexUserData, DataChildren)
{
    KorvexUserData data;
    EXPECT_FALSE(data.HasData("Mine"));
    TiXmlElement& mine = data.GetData("Mine");
    EXPECT_EQ(&mine, &data.GetData("Mine"));
    EXPECT_EQ(&mine, data.GetFirstData());
    EXPECT_FALSE(data.HasData("Mine"));
    EXPECT_TRUE(data.IsDefault());
    mine.SetAttribute("k", "v");
    EXPECT_TRUE(data.HasData("Mine"));
    EXPECT_FALSE(data.IsDefault());
    data.ClearData("Mine");
    EXPECT_EQ(nullptr, data.GetFirstData());
    EXPECT_TRUE(data.IsDefault());

    // A data child holding text only still counts as default.
    KXXMLUtils::SetElementTextValue(&data.GetData("Note"), std::string("text"), false);
    EXPECT_TRUE(data.IsDefault());

    EXPECT_EQ("Illegal empty user data name", Thrown<std::runtime_error>([&] { data.GetData(""); }));
    EXPECT_EQ("Illegal empty user data name", Thrown<std::runtime_error>([&] { data.ClearData(nullptr); }));
    const std::string before = Text(data);
    EXPECT_EQ("Invalid XML name: 1x", Thrown<KXException>([&] { data.GetData("1x"); }));
    EXPECT_EQ(before, Text(data));
}

TEST(KorvexUserData, CopiesAreDeepAndCloneToReadsTheText)
{
    KorvexUserData data;
    data.GetProperties().SetUniquePropertyValue("a", 1);
    KorvexUserData copy(data);
    copy.GetProperties().SetUniquePropertyValue("a", 2);
    EXPECT_EQ(1, data.GetProperties().GetUniquePropertyValue("a", 0));
    KorvexUserData clone;
    copy.CloneTo(clone);
    EXPECT_EQ(Text(copy), Text(clone));
    copy.MakeDefault();
    EXPECT_EQ("", Text(copy));
    EXPECT_TRUE(copy.IsDefault());
}

TEST(KorvexUserData, SingleValues)
{
    KorvexUserData data;
    KorvexXMLProperties properties = data.GetProperties();
    EXPECT_TRUE(properties.IsEmpty());
    EXPECT_TRUE(properties.SetUniquePropertyValue("t", std::wstring(L"\u0160x")));
    EXPECT_FALSE(properties.SetUniquePropertyValue("t", std::wstring(L"\u0160x")));
    EXPECT_TRUE(properties.SetUniquePropertyValue("d", 0.1));
    EXPECT_TRUE(properties.SetUniquePropertyValue("l", 1LL << 40));
    EXPECT_TRUE(properties.SetUniquePropertyValue("c", std::string("<&>"), true));
    EXPECT_TRUE(properties.SetUniquePropertyAttribute("t", "Guid", "g1"));

    EXPECT_EQ(L"\u0160x", properties.GetUniquePropertyValue("t", std::wstring()));
    EXPECT_DOUBLE_EQ(0.1, properties.GetUniquePropertyValue("d", 0.0));
    EXPECT_EQ(1LL << 40, properties.GetUniquePropertyValue("l", 0LL));
    EXPECT_EQ(7, properties.GetUniquePropertyValue("missing", 7));
    int number = -1;
    EXPECT_FALSE(properties.HasUniquePropertyValue("missing", &number));
    EXPECT_EQ(0, number);
    std::string text;
    EXPECT_TRUE(properties.HasUniquePropertyValue("c", &text));
    EXPECT_EQ("<&>", text);
    EXPECT_NE(std::string::npos, Text(data).find("<c><![CDATA[<&>]]></c>"));
    EXPECT_NE(std::string::npos, Text(data).find("<t Guid=\"g1\">"));

    EXPECT_TRUE(properties.ClearUniqueProperty("t"));
    EXPECT_FALSE(properties.ClearUniqueProperty("t"));
    EXPECT_EQ("XML Element with empty name is invalid",
              Thrown<KXException>([&] { properties.SetUniquePropertyValue("", 1); }));
    const std::string before = Text(data);
    EXPECT_EQ("Invalid XML name: a b",
              Thrown<KXException>([&] { properties.SetUniquePropertyValue("a b", 1); }));
    EXPECT_EQ("Invalid XML name: <x",
              Thrown<KXException>([&] { properties.SetUniquePropertyAttribute("c", "<x", ""); }));
    // Text without a UTF-8 form is refused: neither stored as nothing nor made an element.
    const std::wstring lone = std::wstring(L"x") + wchar_t(0xD800) + L"y";
    EXPECT_FALSE(properties.SetUniquePropertyValue("c", lone));
    EXPECT_FALSE(properties.SetUniquePropertyValue("fresh", lone));
    EXPECT_EQ(before, Text(data));
}

TEST(KorvexUserData, MultipleValues)
{
    KorvexUserData data;
    KorvexXMLProperties properties = data.GetProperties();
    properties.AddPropertyValue("n", 1);
    properties.AddPropertyValue("n", 1);
    properties.AddPropertyValue("s", std::wstring(L"a"));
    properties.AddPropertyValue("n", 3LL);
    EXPECT_EQ(3, properties.GetPropertiesCount("n"));
    EXPECT_EQ(1, properties.GetPropertyIntValue("n", 1));
    EXPECT_EQ(3LL, properties.GetPropertyLongValue("n", 2));
    EXPECT_EQ(0, properties.GetPropertyIntValue("n", 3));
    EXPECT_EQ(0, properties.GetPropertyIntValue("n", -1));
    EXPECT_EQ(L"a", properties.GetPropertyStringValue("s", 0));
    EXPECT_FALSE(properties.IsEmpty());

    Json::Value json;
    data.ToJson(json);
    EXPECT_EQ(ParseJson(R"({"properties":{"multiple":{"n":["1","1","3"],"s":["a"]}}})"), json)
        << JsonText(json);

    properties.RemovePropertyValue("n", 0);
    EXPECT_EQ(3, properties.GetPropertyIntValue("n", 1));
    properties.ClearProperty("n");
    EXPECT_EQ(0, properties.GetPropertiesCount("n"));
    EXPECT_EQ("XML Element with empty name is invalid",
              Thrown<KXException>([&] { properties.AddPropertyValue("", 1); }));
    EXPECT_EQ("Invalid XML name: 2", Thrown<KXException>([&] { properties.AddPropertyValue("2", 1); }));
    EXPECT_EQ(1, properties.GetPropertiesCount("s"));
    properties.Clear();
    EXPECT_TRUE(properties.IsEmpty());
    EXPECT_TRUE(data.IsDefault());
}

TEST(KorvexUserData, SingleValuesFromJson)
{
    KorvexUserData data;
    KorvexXMLProperties properties = data.GetProperties();
    properties.SetUniquePropertyValue("gone", std::string("x"));
    properties.SetFromJson(ParseJson(R"({"unique":{
        "flag": true, "real": 3.0, "half": 0.5, "big": 1e300, "count": -12, "gone": null, "list": [1],
        "text": "t", "obj": {"value": "a", "Guid": "g"}, "novalue": {"Guid": "h"}, "": "ignored"}})"));
    Json::Value json;
    properties.ToJson(json);
    EXPECT_EQ(
        ParseJson(
            R"({"unique":{"real":"3","half":"0.5","big":"1e+300","count":"-12","text":"t","obj":"a"}})"),
        json)
        << JsonText(json);
    EXPECT_NE(std::string::npos, Text(data).find("<obj Guid=\"g\">a</obj>")) << Text(data);

    // A name XML cannot carry stops the walk (members come in name order); members
    // before it stay.
    KorvexXMLProperties again = data.GetProperties();
    EXPECT_EQ("Invalid XML name: 1x",
              Thrown<KXException>([&] { again.SetFromJson(ParseJson(R"({"unique":{"1x":"c"}})")); }));
    EXPECT_EQ(
        "Invalid XML name: x y",
        Thrown<KXException>([&] { again.SetFromJson(ParseJson(R"({"unique":{"a":"b","x y":"c"}})")); }));
    EXPECT_EQ("b", again.GetUniquePropertyValue("a", std::string()));
    EXPECT_EQ(
        "Invalid XML name: 2",
        Thrown<KXException>([&] { again.SetFromJson(ParseJson(R"({"unique":{"a":{"value":1,"2":3}}})")); }));
}

TEST(KorvexUserData, JsonNames)
{
    struct Case
    {
        const char* name;
        bool plural;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"PositionOriginZ", false, "position_origin_z"},
        {"ElementSynchronisation", false, "element_synchronisation"},
        {"IFCEntity", false, "ifcentity"},
        {"\xC5\xA0"
         "Ab",
         false,
         "\xC5\xA0"
         "_ab"},
        {nullptr, false, "_"},
        {"box", true, "boxes"},
        {"bus", true, "buses"},
        {"Match", true, "matches"},
        {"wish", true, "wishes"},
        {"city", true, "cities"},
        {"day", true, "days"},
        {"Pset", true, "psets"},
        {"x", true, "x"},
    };
    for (const Case& row : cases)
        EXPECT_EQ(row.key, KorvexUserData::ToJsonName(row.name, row.plural))
            << (row.name ? row.name : "null");
    EXPECT_TRUE(KorvexUserData::IsPluralName("Property", "Properties"));
    EXPECT_TRUE(KorvexUserData::IsPluralName("IFCEntity", "IFCEntities"));
    EXPECT_FALSE(KorvexUserData::IsPluralName("Item", "Items2"));
}

TEST(KorvexUserData, GenericDataConversion)
{
    struct Case
    {
        std::string xml; // one data child
        std::string json;
    };
    const std::vector<Case> cases = {
        {"<Items><Item>1</Item></Items>", R"({"items":["1"]})"},
        {"<Box><Side>1</Side></Box>", R"({"box":{"side":"1"}})"},
        {"<Box><Side>1</Side><Side>2</Side></Box>", R"({"box":["1","2"]})"},
        {"<Box Kind=\"k\"><Side>1</Side><Side>2</Side></Box>", R"({"box":{"kind":"k","sides":["1","2"]}})"},
        {"<Box><Side>1</Side><Side>2</Side><Top>3</Top></Box>", R"({"box":{"sides":["1","2"],"top":"3"}})"},
        {"<Box Unit=\"mm\">5</Box>", R"({"box":{"unit":"mm","value":"5"}})"},
        {"<Box />", R"({"box":null})"},
        {"<A><B><C X=\"1\" /></B></A>", R"({"a":{"b":{"c":{"x":"1"}}}})"},
    };
    for (const Case& row : cases)
    {
        KorvexUserData data;
        ASSERT_EQ(0, data.ReadFromMemory(("<KorvexUserData><CustomProperties>" + row.xml +
                                          "</CustomProperties></KorvexUserData>")
                                             .c_str()));
        Json::Value json;
        EXPECT_EQ(1, data.ToJson(json));
        EXPECT_EQ(ParseJson(row.json), json) << row.xml << " gave " << JsonText(json);
    }
}

TEST(KorvexUserData, PropertySets)
{
    KorvexUserData data;
    KorvexXMLPropertySets psets = data.GetPropertySets();
    EXPECT_FALSE(psets.IsEmpty());
    EXPECT_EQ(nullptr, psets.GetFirstPset());
    TiXmlElement* byGuid = psets.GetPsetByGuid("G1");
    EXPECT_EQ(byGuid, psets.GetPsetByGuid("G1"));
    EXPECT_EQ(byGuid, psets.GetFirstPset());
    TiXmlElement* byName = psets.GetPsetByName(std::wstring(L"N\u00E9"));
    EXPECT_NE(byGuid, byName);
    EXPECT_EQ(byName, psets.GetPsetByName(std::string("N\xC3\xA9")));

    Json::Value json;
    data.ToJson(json);
    EXPECT_FALSE(json.isMember("psets") && !json["psets"].empty()) << JsonText(json);

    data.SetFromJson(ParseJson(R"({"psets":{
        "G1":{"Name":"Walls","properties":{"P1":{"Guid":"P1","Value":"10","Unit":"mm"},"":"bare"}},
        "G2":{"Name":"skipped"}}})"));
    Json::Value after;
    data.ToJson(after);
    EXPECT_EQ(
        ParseJson(
            R"({"G1":{"Guid":"G1","Name":"Walls","properties":{"P1":{"Guid":"P1","Unit":"mm","Value":"10"},
                                   "":{"Value":"bare"}}}})"),
        after["psets"])
        << JsonText(after);

    // The same Guid again finds the property; null removes an attribute.
    data.SetFromJson(ParseJson(R"({"psets":{"G1":{"properties":{"P1":{"Unit":null,"Value":"11"}}}}})"));
    Json::Value changed;
    data.ToJson(changed);
    EXPECT_EQ(ParseJson(R"({"Guid":"P1","Value":"11"})"), changed["psets"]["G1"]["properties"]["P1"])
        << JsonText(changed);

    // Property texts must be JSON strings.
    EXPECT_THROW(data.SetFromJson(ParseJson(R"({"psets":{"G1":{"properties":{"P1":{"Value":5}}}}})")),
                 Json::LogicError);
}

TEST(KorvexUserData, PropertySetsFromSerializedData)
{
    KorvexUserData data;
    KorvexXMLPropertySets psets = data.GetPropertySets();
    psets.GetPsetByGuid("old");
    psets.SetFromSerializedData(
        "<Anything A=\"1\"><Pset Guid=\"G\"><Property Guid=\"P\">v</Property></Pset></Anything>");
    EXPECT_NE(
        std::string::npos,
        Text(data).find("<Psets A=\"1\"><Pset Guid=\"G\"><Property Guid=\"P\">v</Property></Pset></Psets>"))
        << Text(data);
    EXPECT_STREQ("", data.GetLastParseErrorMsg());

    psets.SetFromSerializedData("");
    EXPECT_EQ(nullptr, psets.GetFirstPset());
    psets.GetPsetByGuid("again");
    psets.SetFromSerializedData(" \n ");
    EXPECT_EQ(nullptr, psets.GetFirstPset());
    EXPECT_STREQ("", data.GetLastParseErrorMsg());

    psets.SetFromSerializedData(Nested(300));
    EXPECT_EQ(nullptr, psets.GetFirstPset());
    EXPECT_STRNE("", data.GetLastParseErrorMsg());
    // The first error stays recorded.
    const std::string first = data.GetLastParseErrorMsg();
    psets.SetFromSerializedData("<a");
    EXPECT_EQ(first, data.GetLastParseErrorMsg());
}

TEST(KorvexUserData, WrittenXmlReadsBackWithXmllint)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    KorvexUserData data;
    data.GetProperties().SetUniquePropertyValue("Name", std::wstring(L"<\u20AC&\">"));
    data.GetProperties().AddPropertyValue("Tag", 7);
    data.GetData("Mine").SetAttribute("k", "v'\"");
    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("data.xml"), Text(data));
    const KorvexTest::CommandResult result = KorvexTest::RunCommand(
        {"xmllint", "--xpath",
         "concat(/KorvexUserData/@version, '|', //Unique/Name, '|', //Multiple/Tag, '|', //Mine/@k)",
         dir.File("data.xml")});
    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_EQ("1.0|<\xE2\x82\xAC&\">|7|v'\"\n", result.output);
}

TEST(KorvexUserData, JsonOfKnownDataChildren)
{
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(
                     "<KorvexUserData><CustomProperties>"
                     "<IfcProperties><IFCPropertySet><Name>Pset_A</Name></IFCPropertySet></IfcProperties>"
                     "<psets><Pset Guid=\"G\"><Property Guid=\"P\">1</Property></Pset></psets>"
                     "<Other>x</Other></CustomProperties></KorvexUserData>"));
    Json::Value json;
    // Only the generic conversion counts.
    EXPECT_EQ(1, data.ToJson(json));
    EXPECT_TRUE(json["ifc_properties"].isObject()) << JsonText(json);
    EXPECT_TRUE(json["ifc_properties"]["psets"].isObject()) << JsonText(json);
    EXPECT_EQ("x", json["other"].asString());
    EXPECT_FALSE(json.isMember("properties"));
    // "psets" in another case names the property sets, read through "Psets".
    EXPECT_TRUE(json.isMember("psets"));
}
