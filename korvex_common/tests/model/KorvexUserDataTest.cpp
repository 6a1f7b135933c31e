// The user-data document: its skeleton, XML text in and out, the value views and the
// JSON form with its naming rules.

#include "model/KorvexUserData.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "TestSupport.h"
#include "model/IFCUserData.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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

constexpr const char* IfcPropertiesNotTaken =
    "The user data member \"ifc_properties\" is not taken: IFC properties are not changed from JSON";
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
        // What TinyXML takes but is no user-data document: written back it would be no
        // XML (text or a second root beside the root) or lose what it held.
        {"<![CDATA[b\r", 123001, ""},
        {"<![CDATA[b]]><KorvexUserData/>", 123001, ""},
        {"<KorvexUserData/>tail", 123001, ""},
        {"text<KorvexUserData/>", 123001, ""},
        {"<Other x=\"1\"/>", 123001, ""},
        {"<KorvexUserData/><KorvexUserData/>", 123001, ""},
        {"<KorvexUserData a=b/>", 123001, ""},
        {"<KorvexUserData><\x1a/></KorvexUserData>", 123001, ""},
        {"<KorvexUserData>a\x01b</KorvexUserData>", 123001, ""},
        {"<KorvexUserData>&#1;</KorvexUserData>", 123001, ""},
        {"<KorvexUserData><!-- a -- b --></KorvexUserData>", 123001, ""},
        {"<!DOCTYPE KorvexUserData><KorvexUserData/>", 123001, ""},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><KorvexUserData/>", 123001, ""},
        // Comments, instructions and a UTF-8 declaration around the root stay.
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- c --><KorvexUserData version=\"1.0\"/><?pi x?>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\" ?><!-- c --><KorvexUserData version=\"1.0\"><Properties />"
         "<CustomProperties /></KorvexUserData><?pi x?>"},
        // Another version is brought to the current one.
        {"<KorvexUserData "
         "version=\"0.9\"><Properties><Unique><a>1</a></Unique></Properties></KorvexUserData>",
         0,
         "<KorvexUserData version=\"1.0\"><Properties><Unique><a>1</a></Unique></Properties>"
         "<CustomProperties /></KorvexUserData>"},
        {Nested(300), 123001, ""},
        {"<KorvexUserData>" + Nested(199) + "</KorvexUserData>", 0, "<KorvexUserData version=\"1.0\"><a><a>"},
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
            EXPECT_EQ(0u, Text(data).find(row.written)) << Text(data);
            // What is written is XML to another reader too.
            KorvexTest::TempDir dir;
            KorvexTest::WriteFileBytes(dir.File("data.xml"), Text(data));
            EXPECT_EQ("", KorvexTest::XmlLintComplaint(dir.File("data.xml")));
        }
        if (row.result == 123001 && row.xml.size() < 200)
        {
            EXPECT_NE(std::string::npos, std::string(data.GetLastParseErrorMsg()).find("Not a user-data document: "))
                << data.GetLastParseErrorMsg();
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
    // Text without a UTF-8 form is refused, told apart from an unchanged value: neither
    // stored as nothing nor made an element.
    const std::wstring lone = std::wstring(L"x") + wchar_t(0xD800) + L"y";
    EXPECT_EQ("Invalid XML text: not UTF-16",
              Thrown<KXException>([&] { properties.SetUniquePropertyValue("c", lone); }));
    EXPECT_EQ("Invalid XML text: not UTF-16",
              Thrown<KXException>([&] { properties.SetUniquePropertyValue("fresh", lone); }));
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

    // A name XML cannot carry refuses the whole object: members before it (in name order)
    // are not written either.
    KorvexXMLProperties again = data.GetProperties();
    EXPECT_EQ("Invalid XML name: 1x",
              Thrown<KXException>([&] { again.SetFromJson(ParseJson(R"({"unique":{"1x":"c"}})")); }));
    EXPECT_EQ(
        "Invalid XML name: x y",
        Thrown<KXException>([&] { again.SetFromJson(ParseJson(R"({"unique":{"a":"b","x y":"c"}})")); }));
    EXPECT_FALSE(again.HasUniquePropertyValue("a"));
    EXPECT_EQ(
        "Invalid XML name: 2",
        Thrown<KXException>([&] { again.SetFromJson(ParseJson(R"({"unique":{"a":{"value":1,"2":3}}})")); }));
}

// Values set many at once (a post's hundreds of thousands, each name looked up once) land
// as the single setter would set them one by one: the first element of a name takes the
// value (a document may repeat a name), a new name is appended once and a later value of
// it wins; one value the setter would refuse writes none of them. A JSON null removes the
// first element of its name, the next one of that name is then the one set.
TEST(KorvexUserData, ManyValuesLandAsOneByOne)
{
    const char* xml = "<KorvexUserData version=\"1.0\"><Properties><Unique><a>1</a><b>2</b><a>3</a>"
                      "</Unique></Properties></KorvexUserData>";
    const std::vector<std::pair<std::string, std::string>> values = {
        {"a", "x"}, {"c", "y"}, {"b", "2"}, {"c", "z"}, {"d", ""}, {"\xC5\xA0", "\xF0\x9F\x98\x80 <&>"}};
    KorvexUserData many;
    KorvexUserData single;
    ASSERT_EQ(0, many.ReadFromMemory(xml));
    ASSERT_EQ(0, single.ReadFromMemory(xml));
    EXPECT_TRUE(many.GetProperties().SetUniquePropertyValues(values));
    for (const auto& value : values)
        single.GetProperties().SetUniquePropertyValue(value.first.c_str(), value.second);
    EXPECT_EQ(Text(single), Text(many));
    EXPECT_FALSE(many.GetProperties().SetUniquePropertyValues({{"a", "x"}, {"b", "2"}}));
    // The JSON form gives the value set, the first of the name, too.
    Json::Value json;
    many.ToJson(json);
    EXPECT_EQ("x", json["properties"]["unique"]["a"].asString()) << JsonText(json);

    const std::string before = Text(many);
    EXPECT_EQ("Invalid XML name: x y",
              Thrown<KXException>([&] { many.GetProperties().SetUniquePropertyValues({{"e", "1"}, {"x y", "2"}}); }));
    EXPECT_NE("", Thrown<KXException>([&] { many.GetProperties().SetUniquePropertyValues({{"e", "1"}, {"f", "\x01"}}); }));
    EXPECT_EQ(before, Text(many));

    KorvexXMLProperties properties = many.GetProperties();
    properties.SetFromJson(ParseJson(R"({"unique":{"a":null,"b":"t"}})"));
    properties.SetFromJson(ParseJson(R"({"unique":{"a":{"value":"v","G":"g"}}})"));
    EXPECT_NE(std::string::npos, Text(many).find("<b>t</b><a G=\"g\">v</a>")) << Text(many);
    properties.SetFromJson(ParseJson(R"({"unique":{"a":null,"g":{"value":1,"H":"h"}}})"));
    EXPECT_FALSE(properties.HasUniquePropertyValue("a"));
    EXPECT_NE(std::string::npos, Text(many).find("<g H=\"h\">1</g>")) << Text(many);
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

    // A text that does not read changes nothing: the property sets stay to be stored as they
    // were, never as none. The first error stays recorded.
    psets.SetFromSerializedData("<Psets><Pset Guid=\"kept\"/></Psets>");
    const std::string before = Text(data);
    EXPECT_EQ("Invalid property sets XML: XML document nested deeper than 256 levels",
              Thrown<KXException>([&] { psets.SetFromSerializedData(Nested(300)); }));
    EXPECT_STRNE("", data.GetLastParseErrorMsg());
    const std::string first = data.GetLastParseErrorMsg();
    EXPECT_EQ("Invalid property sets XML: Failed to read Element name",
              Thrown<KXException>([&] { psets.SetFromSerializedData("<a"); }));
    EXPECT_EQ(first, data.GetLastParseErrorMsg());
    EXPECT_EQ(before, Text(data));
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

// A page's post against an element takes its user data's IFC properties only as the element
// has them: CheckUnchangedIfcPropertiesJson passes a posted "ifc_properties" that asks for no
// change (null, {}, or what the document shows, as a page posts back what it read, numbers
// alike by value) and refuses any other, naming the member; it changes nothing. A restore,
// a copy and a fresh document take the same forms through SetFromJson, the changes with
// them.
TEST(KorvexUserData, PostedIfcPropertiesAreTakenOnlyUnchanged)
{
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(
                     "<KorvexUserData><Properties><Unique><note>old</note></Unique></Properties><CustomProperties>"
                     "<IfcProperties><IFCPropertySet><Name>Pset_WallCommon</Name><IFCProperty><Name>FireRating</Name>"
                     "<IFCValueType PrimitiveType=\"string\">IfcLabel</IFCValueType><NominalValue>EI 60</NominalValue>"
                     "</IFCProperty><IFCProperty><Name>Width</Name><IFCValueType PrimitiveType=\"real\" Max=\"100\">"
                     "IfcLengthMeasure</IFCValueType><NominalValue>3</NominalValue></IFCProperty>"
                     "</IFCPropertySet><Updated>2024-05-01 10:00:00</Updated>"
                     "<IFCProperties><Updated>2024-06-01 08:00:00</Updated></IFCProperties></IfcProperties>"
                     "</CustomProperties></KorvexUserData>"));
    const std::string stored = Text(data);
    Json::Value read;
    data.ToJson(read);
    const Json::Value& rating = read["ifc_properties"]["psets"]["Pset_WallCommon"]["properties"]["FireRating"];
    ASSERT_EQ("EI 60", rating["value"].asString()) << JsonText(read);
    ASSERT_EQ("2024-06-01 08:00:00", read["ifc_properties"]["updated"].asString()) << JsonText(read);
    // Showing them brought the merged time into place.
    const std::string shown = Text(data);
    ASSERT_NE(stored, shown);

    Json::Value posted = ParseJson(JsonText(read)); // through JSON text, as a page has it
    // A script writes the reals 3.0 and 100.0 as 3 and 100.
    Json::Value& width = posted["ifc_properties"]["psets"]["Pset_WallCommon"]["properties"]["Width"];
    ASSERT_EQ(Json::realValue, width["nominal_value"].type()) << JsonText(width);
    ASSERT_EQ(Json::realValue, width["value_type"]["max_value"].type()) << JsonText(width);
    width["nominal_value"] = 3;
    width["value_type"]["max_value"] = 100;
    for (const Json::Value& unchanged : {posted["ifc_properties"], Json::Value(), Json::Value(Json::objectValue)})
    {
        EXPECT_EQ("", Thrown<KXException>([&] { data.CheckUnchangedIfcPropertiesJson(unchanged); }))
            << JsonText(unchanged);
        EXPECT_EQ(shown, Text(data));
    }
    // The same judged against the text stored before it was shown: the form compared is the
    // one shown, and judging it changes nothing.
    KorvexUserData again;
    ASSERT_EQ(0, again.ReadFromMemory(stored.c_str()));
    again.CheckUnchangedIfcPropertiesJson(posted["ifc_properties"]);
    EXPECT_EQ(stored, Text(again));

    // Each change is refused as a post; a restore takes it (reading back as given), shows the
    // typed value where only a text made from it changed, or refuses what is not of the form.
    const char* const Typed = "typed";
    const struct
    {
        const char* path;
        Json::Value value;
        const char* restore; // "": read back as given; Typed; else the refusal
    } changes[] = {
        {"psets/Pset_WallCommon/properties/FireRating/nominal_value", "EI 90", ""},
        {"psets/Pset_WallCommon/properties/FireRating/value", "EI 90", Typed},
        {"psets/Pset_WallCommon/properties/Width/nominal_value", 3.5, ""},
        {"psets/Pset_WallCommon/properties/Width/nominal_value", "3",
         "The user data member \"ifc_properties\" is not taken: psets/Pset_WallCommon/properties/Width/nominal_value "
         "is no number"},
        {"psets/Pset_New", ParseJson(R"({"name":"Pset_New","display_name":"Pset_New"})"), ""},
        {"updated", "2030-01-01 00:00:00", ""},
        {"attributes/Colour", ParseJson(R"({"name":"Colour","type":"IfcLabel","value":"red"})"), ""},
    };
    for (const auto& change : changes)
    {
        SCOPED_TRACE(change.path);
        Json::Value changed = posted["ifc_properties"];
        Json::Value* at = &changed;
        for (const std::string& key : CUtils::Split(change.path, '/', true, false))
            at = &(*at)[key];
        *at = change.value;
        EXPECT_EQ(IfcPropertiesNotTaken, Thrown<KXException>([&] { data.CheckUnchangedIfcPropertiesJson(changed); }));
        EXPECT_EQ(shown, Text(data));
        KorvexUserData restored;
        Json::Value json;
        json["ifc_properties"] = changed;
        const std::string refused = Thrown<KXException>([&] { restored.SetFromJson(json); });
        if (change.restore != Typed)
        {
            EXPECT_EQ(change.restore, refused);
        }
        if (!refused.empty())
            continue;
        Json::Value back;
        restored.ToJson(back);
        if (change.restore == Typed)
        {
            EXPECT_EQ(read["ifc_properties"], back["ifc_properties"]) << JsonText(back);
            continue;
        }
        const Json::Value* shownThere = &back["ifc_properties"];
        for (const std::string& key : CUtils::Split(change.path, '/', true, false))
            shownThere = &(*shownThere)[key];
        EXPECT_EQ(change.value, *shownThere) << JsonText(back);
    }
    for (const char* other : {"[]", R"("x")", "0"})
        EXPECT_EQ(IfcPropertiesNotTaken,
                  Thrown<KXException>([&] { data.CheckUnchangedIfcPropertiesJson(ParseJson(other)); }))
            << other;
    // User data itself comes as an object, or as null for no change.
    for (const char* other : {R"("x")", "0", "[]"})
        EXPECT_EQ("User data is not taken from JSON other than an object",
                  Thrown<KXException>([&] { data.SetFromJson(ParseJson(other)); }))
            << other;
    data.SetFromJson(Json::Value());
    EXPECT_EQ(shown, Text(data));

    // A document without IFC properties passes a post that asks for none, the form of
    // empty data included (earlier versions stored it after such a post), and nothing else.
    for (const char* nothing : {"{}", R"({"updated":"","psets":{},"attributes":{}})"})
    {
        KorvexUserData none;
        none.CheckUnchangedIfcPropertiesJson(ParseJson(nothing));
        EXPECT_EQ("", Text(none)) << nothing;
    }
    KorvexUserData none;
    EXPECT_EQ(IfcPropertiesNotTaken,
              Thrown<KXException>([&] { none.CheckUnchangedIfcPropertiesJson(ParseJson(R"({"psets":{}})")); }));
}

// What ToJson writes reads back through SetFromJson into a fresh document as it was
// written (a restore, as a host keeping user data as JSON makes one on every read, and a
// copy): single values of every text and number the round-trip table holds, property sets,
// element synchronisation and IFC properties of every kind; the document taken is written as
// XML xmllint reads. Null and {} as "ifc_properties" take nothing, leaving the stored ones.
TEST(KorvexUserData, WhatToJsonWritesReadsBackIntoAFreshDocument)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    const std::string texts[] = {
        "plain", "Zeď č. 1 \xE2\x82\xAC", "\xF0\x9F\x98\x80 emoji", "  a  b  ", " ", "\t", "a\nb\r\nc", "%_'\"<&>",
        "]]>",   "",
        "1.7976931348623157e+308", "-1.5e-300", "2.2250738585072014e-308", "9223372036854775807",
        "-9223372036854775808", "4.9406564584124654e-324",
    };
    KorvexUserData data;
    KorvexXMLProperties properties = data.GetProperties();
    Json::Value psets;
    std::string ifc = "<IFC><IFCPropertySet><Name>Pset_Texts</Name>";
    for (size_t i = 0; i < std::size(texts); ++i)
    {
        const std::string name = "v" + std::to_string(i);
        properties.SetUniquePropertyValue(name.c_str(), texts[i], i % 2 == 1);
        psets["S"]["properties"][name]["Guid"] = name;
        psets["S"]["properties"][name]["Value"] = texts[i];
        psets["S"][name] = texts[i];
        ifc += "<IFCProperty><Name>" + KXXMLUtils::XmlText(name + texts[i]) + "</Name><IFCValueType/><NominalValue>" +
               KXXMLUtils::XmlText(texts[i]) + "</NominalValue></IFCProperty>";
    }
    const struct
    {
        const char* type;
        const char* text;
    } numbers[] = {
        {"real", "1.7976931348623157e+308"}, {"real", "-2.2250738585072014e-308"}, {"real", "4.9406564584124654e-324"},
        {"real", "0.10000000000000001"},     {"real", "-0.0"},                     {"real", "nan"},
        {"integer", "9223372036854775807"},  {"integer", "-9223372036854775808"},  {"logical", "unknown"},
    };
    for (const auto& number : numbers)
        ifc += std::string("<IFCProperty><Name>") + number.type + number.text + "</Name><IFCValueType PrimitiveType='" +
               number.type + "' Min='-1.7976931348623157e+308' Max='4.9406564584124654e-324'/><NominalValue>" +
               number.text + "</NominalValue></IFCProperty>";
    ifc += "</IFCPropertySet></IFC>";
    Json::Value posted;
    posted["psets"] = psets;
    posted["element_synchronisation"] = ParseJson(R"({"sync_heading":1,"heading_offset":0.1,"sync_position":"plane",
        "parent":"P-1","position_offset":{"x":1e-300,"y":-2.5,"z":1.7976931348623157e308}})");
    data.SetFromJson(posted);
    IFCUserData view(data.GetIfcPropertiesData());
    ASSERT_EQ(0, view.Parse(ifc.c_str()));

    Json::Value written;
    data.ToJson(written);
    ASSERT_TRUE(written.isMember("ifc_properties")) << JsonText(written);
    KorvexUserData fresh;
    fresh.SetFromJson(ParseJson(JsonText(written))); // as a host keeps it, through JSON text
    Json::Value back;
    fresh.ToJson(back);
    EXPECT_EQ(written, back) << JsonText(written) << "\n" << JsonText(back);
    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("restored.xml"), Text(fresh));
    EXPECT_EQ("", KorvexTest::XmlLintComplaint(dir.File("restored.xml")));
    KorvexUserData reread;
    ASSERT_EQ(0, reread.ReadFromMemory(Text(fresh).c_str())) << reread.GetLastParseErrorMsg();
    Json::Value rereadJson;
    reread.ToJson(rereadJson);
    EXPECT_EQ(written, rereadJson);

    // Null and {} leave the stored IFC properties; a form replaces them.
    for (const char* nothing : {R"({"ifc_properties":null})", R"({"ifc_properties":{}})"})
    {
        fresh.SetFromJson(ParseJson(nothing));
        Json::Value same;
        fresh.ToJson(same);
        EXPECT_EQ(written, same) << nothing;
    }
    fresh.SetFromJson(ParseJson(R"({"ifc_properties":{"updated":"","psets":{"New":{"name":"New"}}}})"));
    Json::Value replaced;
    fresh.ToJson(replaced);
    EXPECT_EQ(replaced["ifc_properties"]["psets"].getMemberNames(), std::vector<std::string>{"New"});
}

namespace
{
// The document as a fresh object reads it from its text.
std::unique_ptr<KorvexUserData> ReadBack(const KorvexUserData& data)
{
    auto read = std::make_unique<KorvexUserData>();
    EXPECT_EQ(0, read->ReadFromMemory(Text(data).c_str())) << Text(data);
    return read;
}

// xmllint's string value of an element of the written document.
std::string LintValue(const KorvexUserData& data, const std::string& path)
{
    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("data.xml"), Text(data));
    EXPECT_EQ("", KorvexTest::XmlLintComplaint(dir.File("data.xml"))) << Text(data);
    return KorvexTest::XPath(dir.File("data.xml"), "string(" + path + ")");
}
} // namespace

// Every text a setter takes reads back as it was given: through a fresh document reading
// the written text and through xmllint, as plain text and as CDATA.
TEST(KorvexUserData, ValuesReadBackAsGiven)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    const std::string values[] = {
        "plain",
        "Zeď č. 1 \xE2\x82\xAC",
        "\xF0\x9F\x98\x80 emoji",
        "a  b",
        "  lead",
        "trail  ",
        "  a  b  ",
        " ",
        "   ",
        "\t",
        "a\nb\r\nc",
        "\r",
        "\n  indented\n",
        "%_'\"<&>",
        "&#x41; &amp;",
        "]]>",
        "a]]>b]]>]]>",
        "",
        std::string(100000, 'x') + "  " + std::string(10, 'y'),
    };
    for (const bool cdata : {false, true})
    {
        for (const std::string& value : values)
        {
            SCOPED_TRACE((cdata ? "CDATA '" : "text '") + value.substr(0, 40) + "'");
            KorvexUserData data;
            EXPECT_TRUE(data.GetProperties().SetUniquePropertyValue("Value", value, cdata));
            const auto read = ReadBack(data);
            EXPECT_EQ(value, read->GetProperties().GetUniquePropertyValue("Value", std::string("missing")));
            // Written again, the document is the same text (an empty text reads as none).
            if (!value.empty())
            {
                EXPECT_EQ(Text(data), Text(*read));
            }
            // An XML reader reads it as given too: a text of white space alone holding a
            // carriage return is written with it as a reference, which the library's reader
            // keeps (a CDATA section would read it as a line feed).
            if (value.size() < 1000)
            {
                EXPECT_EQ(value, LintValue(data, "/KorvexUserData/Properties/Unique/Value"));
            }
        }
    }
    // Multiple values and attributes keep their spaces as well.
    KorvexUserData data;
    data.GetProperties().AddPropertyValue("Tag", std::wstring(L"  two  spaces  "));
    data.GetProperties().SetUniquePropertyAttribute("Value", "Note", "  kept  ");
    const auto read = ReadBack(data);
    EXPECT_EQ(L"  two  spaces  ", read->GetProperties().GetPropertyStringValue("Tag", 0));
    EXPECT_STREQ("  kept  ", read->GetProperties().GetFirstUniqueProperty()->Attribute("Note"));
    EXPECT_EQ("  two  spaces  ", LintValue(data, "//Multiple/Tag"));
}

// Values beyond what conforming parsers take by default (10 MB in an attribute or a CDATA
// section) are written, and read back: the reader bounds no value the writer takes.
TEST(KorvexUserData, LargeValuesReadBack)
{
    const std::string large(11000000, 'v');
    KorvexUserData data;
    data.GetProperties().SetUniquePropertyValue("Raw", large, true);
    data.GetProperties().SetUniquePropertyAttribute("Raw", "Note", large);
    const auto read = ReadBack(data);
    EXPECT_EQ(large, read->GetProperties().GetUniquePropertyValue("Raw", std::string()));
    EXPECT_EQ(large, read->GetProperties().GetFirstUniqueProperty()->Attribute("Note"));
}

// A value that XML cannot carry is refused whole: the setter throws and the document stays
// as it was, never holding a value that would make it unreadable or read back cut.
TEST(KorvexUserData, ValuesXmlCannotCarryAreRefused)
{
    const struct
    {
        std::string value;
        const char* message;
    } cases[] = {
        {"caf\xE9", "Invalid XML text: not UTF-8"},
        {"\xC3(", "Invalid XML text: not UTF-8"},
        {std::string("a\0b", 3), "Invalid XML text: U+0000"},
        {"bell\x07", "Invalid XML text: U+0007"},
        {"\x01", "Invalid XML text: U+0001"},
        {"\xEF\xBF\xBE", "Invalid XML text: U+FFFE"},
        {"\xED\xA0\x80", "Invalid XML text: not UTF-8"}, // an encoded surrogate
    };
    for (const auto& c : cases)
    {
        for (const bool cdata : {false, true})
        {
            SCOPED_TRACE(std::string(c.message) + (cdata ? " as CDATA" : ""));
            KorvexUserData data;
            data.GetProperties().SetUniquePropertyValue("Value", std::string("kept"), false);
            const std::string before = Text(data);
            EXPECT_EQ(c.message,
                      Thrown<KXException>(
                          [&] { data.GetProperties().SetUniquePropertyValue("Value", c.value, cdata); }));
            EXPECT_EQ(c.message,
                      Thrown<KXException>(
                          [&] { data.GetProperties().SetUniquePropertyValue("Other", c.value, cdata); }));
            EXPECT_EQ(c.message,
                      Thrown<KXException>(
                          [&]
                          { data.GetProperties().SetUniquePropertyAttribute("Value", "Note", c.value); }));
            EXPECT_EQ(before, Text(data));
        }
    }
    const std::wstring wide[] = {std::wstring(1, static_cast<wchar_t>(0xD800)), L"x\x0001",
                                 std::wstring(L"a\0b", 3)};
    for (const std::wstring& value : wide)
    {
        KorvexUserData data;
        KorvexXMLProperties properties = data.GetProperties();
        EXPECT_NE("", Thrown<KXException>([&] { properties.SetUniquePropertyValue("Value", value); }));
        EXPECT_NE("", Thrown<KXException>([&] { properties.AddPropertyValue("Tag", value); }));
        EXPECT_FALSE(properties.HasUniquePropertyValue("Value"));
        EXPECT_EQ(0, properties.GetPropertiesCount("Tag"));
    }
}

// Numbers read back as the numbers they were, at their limits too.
TEST(KorvexUserData, NumbersReadBack)
{
    const struct
    {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {123456789.123456789, "123456789.123457"},
        {-1.5e-300, "-1.5e-300"},
        {DBL_MIN, "2.2250738585072014e-308"}, // 15 digits would read as a range error
        {DBL_MAX, "1.7976931348623157e+308"},
        {-DBL_MAX, "-1.7976931348623157e+308"},
        {1.79769313486231e+308, "1.79769313486231e+308"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        KorvexUserData data;
        EXPECT_TRUE(data.GetProperties().SetUniquePropertyValue("Number", c.value));
        EXPECT_EQ(c.text, data.GetProperties().GetUniquePropertyValue("Number", std::string()));
        const auto read = ReadBack(data);
        EXPECT_EQ(std::strtod(c.text, nullptr), read->GetProperties().GetUniquePropertyValue("Number", -1.0));
    }
    KorvexUserData data;
    data.GetProperties().SetUniquePropertyValue("Number", std::nan(""));
    EXPECT_TRUE(std::isnan(ReadBack(data)->GetProperties().GetUniquePropertyValue("Number", -1.0)));
}

// A document changed through TinyXML itself can hold what XML cannot carry: its written
// text still reads (the characters as U+FFFD), and says what it cannot keep.
TEST(KorvexUserData, TextsSetDirectlyStillPrintAsXml)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    KorvexUserData data;
    EXPECT_EQ("", data.WritingProblem());
    data.GetData("Mine").SetAttribute("k", "a\x01"
                                           "b");
    EXPECT_EQ("attribute k of Mine: U+0001", data.WritingProblem());
    EXPECT_EQ("a\xEF\xBF\xBD"
              "b",
              LintValue(data, "//Mine/@k"));
    KorvexUserData bytes;
    bytes.GetData("Mine").LinkEndChild(new TiXmlText("caf\xE9"));
    EXPECT_EQ("text of Mine: not UTF-8", bytes.WritingProblem());
    EXPECT_EQ("caf\xEF\xBF\xBD", LintValue(bytes, "//Mine"));
    KorvexUserData name;
    name.GetData("Mine").SetAttribute("u value", "1");
    EXPECT_EQ("attribute name u value of Mine", name.WritingProblem());
    // Nesting as deep as the reader takes, and no deeper.
    KorvexUserData deep;
    TiXmlNode* at = &deep.GetData("Deep"); // the third level
    for (int level = 3; level < KXXMLUtils::MaxNestingDepth; ++level)
        at = at->LinkEndChild(new TiXmlElement("a"));
    EXPECT_EQ("", deep.WritingProblem());
    ReadBack(deep);
    at->LinkEndChild(new TiXmlElement("a"));
    EXPECT_EQ("elements nested deeper than 256 levels", deep.WritingProblem());
}

// Properties merged from JSON are found by their Guid, also after a member of the same
// merge gave an element that Guid or changed it, and a large merge finds every one again.
TEST(KorvexUserData, PropertySetMergeFindsPropertiesByGuid)
{
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(
                     "<KorvexUserData><CustomProperties><Psets><Pset Guid=\"S\">"
                     "<Property Guid=\"x\">old</Property><Other Guid=\"x\">second</Other>"
                     "<Property>no guid</Property></Pset></Psets></CustomProperties></KorvexUserData>"));
    // Members come in name order: "a" appends an element and names it "b", which "b" then
    // finds; "x" renames both elements of "x" to "y", which "y" then finds. "T" renames its
    // new set to "U", which "U" then finds.
    data.GetPropertySets().SetFromJson(
        ParseJson("{\"S\":{\"properties\":{\"a\":{\"Guid\":\"b\",\"Value\":\"1\"},\"b\":{\"Value\":\"2\"},"
                  "\"x\":{\"Guid\":\"y\"},\"y\":{\"Value\":\"renamed\"}}},"
                  "\"T\":{\"Guid\":\"U\",\"properties\":{}},\"U\":{\"properties\":{\"p\":\"in U\"}}}"));
    EXPECT_EQ(
        "<Psets><Pset Guid=\"S\"><Property Guid=\"y\">renamed</Property><Other Guid=\"y\">renamed</Other>"
        "<Property>no guid</Property><Property Guid=\"b\">2</Property></Pset>"
        "<Pset Guid=\"U\"><Property Guid=\"p\">in U</Property></Pset></Psets>",
        KXXMLUtils::CompactText(data.GetData("Psets")));

    constexpr int Count = 20000;
    Json::Value json;
    for (int i = 0; i < Count; ++i)
        json["L"]["properties"]["g" + std::to_string(i)] =
            ParseJson("{\"Guid\":\"g" + std::to_string(i) + "\"}");
    KorvexUserData large;
    large.GetPropertySets().SetFromJson(json);
    for (int i = 0; i < Count; ++i)
        json["L"]["properties"]["g" + std::to_string(i)]["Value"] = std::to_string(i);
    large.GetPropertySets().SetFromJson(json);
    const TiXmlElement* pset = large.GetPropertySets().GetFirstPset();
    ASSERT_NE(nullptr, pset);
    EXPECT_EQ(Count, KXXMLUtils::CountChildElementsByName(pset, "Property"));
    EXPECT_STREQ("12345", KXXMLUtils::FindChildElementByNameAndAttribute(const_cast<TiXmlElement*>(pset),
                                                                         "Property", "Guid", "g12345")
                              ->GetText());
}

// Property sets posted as JSON read back as they were posted: each property keeps its
// Guid, a later post of a Guid replaces what that Guid shows (one element or several,
// stored so by other writers) instead of adding another, and a set or property without a
// Guid is the one the JSON form shows under "".
TEST(KorvexUserData, PostedPropertySetsReadBackAsPosted)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    const char* const Posted = R"j({"G1":{"properties":{"FireRating":{"Value":"EI 60"},
                                   "ThermalTransmittance":{"Value":"0.25 W/(m\u00b2K)"}}}})j";
    const struct
    {
        const char* name;
        const char* stored; // the Psets element's content
        std::vector<const char*> posts;
        const char* expected; // the "psets" member read back
        const char* elements; // the property elements written, by xmllint
    } cases[] = {
        {"ids kept", "", {Posted},
         R"j({"G1":{"Guid":"G1","properties":{"FireRating":{"Guid":"FireRating","Value":"EI 60"},
             "ThermalTransmittance":{"Guid":"ThermalTransmittance","Value":"0.25 W/(m\u00b2K)"}}}})j",
         "2"},
        {"an update replaces", "", {Posted, R"j({"G1":{"properties":{"FireRating":{"Value":"EI 90"}}}})j"},
         R"j({"G1":{"Guid":"G1","properties":{"FireRating":{"Guid":"FireRating","Value":"EI 90"},
             "ThermalTransmittance":{"Guid":"ThermalTransmittance","Value":"0.25 W/(m\u00b2K)"}}}})j",
         "2"},
        {"properties without ids, piled up", R"j(<Pset Guid="G1"><Property>EI 60</Property><Property>0.25</Property></Pset>)j",
         {R"j({"G1":{"properties":{"":{"Value":"EI 90"}}}})j"},
         R"j({"G1":{"Guid":"G1","properties":{"":{"Value":"EI 90"}}}})j", "2"},
        {"one Guid in two sets",
         R"j(<Pset Guid="G1" Name="A"><Property Guid="P">1</Property></Pset>)j"
         R"j(<Pset Guid="G1" Name="B"><Property Guid="P">2</Property><Property Guid="Q">3</Property></Pset>)j",
         {R"j({"G1":{"Name":"C","properties":{"P":{"Value":"9"},"R":"new"}}})j"},
         R"j({"G1":{"Guid":"G1","Name":"C","properties":{"P":{"Guid":"P","Value":"9"},"Q":{"Guid":"Q","Value":"3"},
             "R":{"Guid":"R","Value":"new"}}}})j",
         "4"},
        {"a set without Guid", R"j(<Pset Name="Walls"><Property Guid="P">1</Property></Pset>)j",
         {R"j({"":{"properties":{"P":{"Value":"2"}}}})j"},
         R"j({"":{"Name":"Walls","properties":{"P":{"Guid":"P","Value":"2"}}}})j", "1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        KorvexUserData data;
        data.GetPropertySets().SetFromSerializedData(std::string("<Psets>") + c.stored + "</Psets>");
        for (const char* post : c.posts)
        {
            Json::Value json;
            json["psets"] = ParseJson(post);
            data.SetFromJson(json);
        }
        Json::Value back;
        ReadBack(data)->ToJson(back);
        EXPECT_EQ(ParseJson(c.expected), back["psets"]) << JsonText(back);
        EXPECT_EQ(c.elements, LintValue(data, "count(//Pset/*)"));
    }
    KorvexUserData data;
    Json::Value json;
    json["psets"] = ParseJson(Posted);
    data.SetFromJson(json);
    EXPECT_EQ("EI 60", LintValue(data, "//Pset[@Guid='G1']/Property[@Guid='FireRating']"));
}

// A JSON merge is checked whole before anything is written: a member the merge refuses
// (a name or text XML cannot carry, a property text that is no string) leaves the
// document exactly as it was, whichever part holds it and whatever comes before it.
TEST(KorvexUserData, ARefusedJsonMergeChangesNothing)
{
    const struct
    {
        const char* json;
        const char* message; // KXException's text; null: the JSON library's type error
    } cases[] = {
        {R"({"properties":{"unique":{"a":"new","b c":"x"}}})", "Invalid XML name: b c"},
        {R"({"properties":{"unique":{"a":"new","b":"x\u0001"}}})", "Invalid XML text: U+0001"},
        {R"({"properties":{"unique":{"a":"new","b":"x\u0000y"}}})", "Invalid XML text: U+0000"},
        {R"({"properties":{"unique":{"a":{"value":"new","Note":"\u0007"}}}})", "Invalid XML text: U+0007"},
        {R"({"properties":{"unique":{"a":{"value":"new","Note":[1]}}}})", nullptr},
        {R"({"properties":{"unique":{"a":"new"}},"psets":{"S":{"properties":{"p":{"u value":"1"}}}}})",
         "Invalid XML name: u value"},
        {R"({"psets":{"S":{"Name":"new","properties":{"a":{"Guid":"a","Value":"new"},"b":{"Value":"x\u0001"}}}}})",
         "Invalid XML text: U+0001"},
        {R"({"psets":{"S":{"Name":"new","properties":{"a":"new","b":"x\u0000y"}}}})", "Invalid XML text: U+0000"},
        {R"({"psets":{"S":{"Name":"x\u0002","properties":{}}}})", "Invalid XML text: U+0002"},
        {R"({"psets":{"A":{"properties":{"a":"new"}},"S":{"Name":{},"properties":{}}}})", nullptr},
        {R"({"psets":{"A":{"properties":{"a":"new"}},"x\u0003":{"properties":{}}}})", "Invalid XML text: U+0003"},
        // A property's member name is its Guid, refused as a set's is.
        {"{\"psets\":{\"S\":{\"properties\":{\"a\":\"new\",\"\xFF\xFFp\":{\"Value\":\"v\"}}}}}",
         "Invalid XML text: not UTF-8"},
        {R"({"psets":{"S":{"properties":{"a":"new","p\u0001":"v"}}}})", "Invalid XML text: U+0001"},
        {R"({"properties":{"unique":{"a":"new"}},"ifc_properties":{"psets":{"Pset_A":{"properties":{"P":)"
         R"({"type":"ListValue","list_value":["x",1]}}}}}})",
         "The user data member \"ifc_properties\" is not taken: psets/Pset_A/properties/P/list_value/1 is no text"},
        {R"({"psets":{"S":{"properties":{"a":"new"}}},"ifc_properties":{"psets":{"Pset_A":{"properties":{"P":)"
         R"({"value":"x","value_type":{"primitive_type":"IfcLabel"}}}}}}})",
         "The user data member \"ifc_properties\" is not taken: psets/Pset_A/properties/P/value_type/primitive_type "
         "names no primitive type, nor does a base"},
        {R"({"psets":{"S":{"properties":{"a":"new","b":{"Guid":5}}}}})", nullptr},
        {R"({"psets":{"S":{"properties":{"a":"new","b":{"":"x"}}}}})", "XML Element with empty name is invalid"},
        {R"({"properties":{"unique":{"a":"new"}},"element_synchronisation":{"sync_heading":"yes"}})",
         "Not a number: sync_heading"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        KorvexUserData data;
        data.GetProperties().SetUniquePropertyValue("a", std::string("old"));
        data.SetFromJson(ParseJson(R"({"psets":{"S":{"Name":"old","properties":{"a":{"Guid":"a","Value":"old"}}}}})"));
        const std::string before = Text(data);
        const Json::Value json = ParseJson(c.json);
        if (c.message != nullptr)
            EXPECT_EQ(c.message, Thrown<KXException>([&] { data.SetFromJson(json); }));
        else
            EXPECT_THROW(data.SetFromJson(json), Json::LogicError);
        EXPECT_EQ(before, Text(data));
    }
}

// Texts and attributes of property sets merged from JSON read back as they were given,
// through a fresh document and through xmllint.
TEST(KorvexUserData, PropertySetTextsReadBackAsGiven)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    const std::string values[] = {"  a  b  ", " ", "\t", "a\nb", "Zeď \xF0\x9F\x98\x80", "%_'\"<&>", "]]>", ""};
    for (const std::string& value : values)
    {
        SCOPED_TRACE("'" + value + "'");
        Json::Value json;
        Json::Value& pset = json["psets"]["S"];
        pset["Name"] = value;
        pset["properties"]["p"]["Guid"] = "p";
        pset["properties"]["p"]["Value"] = value;
        pset["properties"]["p"]["Unit"] = value;
        KorvexUserData data;
        data.SetFromJson(json);
        Json::Value back;
        ReadBack(data)->ToJson(back);
        EXPECT_EQ(value, back["psets"]["S"]["Name"].asString());
        EXPECT_EQ(value, back["psets"]["S"]["properties"]["p"]["Value"].asString());
        EXPECT_EQ(value, back["psets"]["S"]["properties"]["p"]["Unit"].asString());
        EXPECT_EQ(value, LintValue(data, "//Pset/@Name"));
        EXPECT_EQ(value, LintValue(data, "//Pset/Property"));
    }
}

// A property set is looked up by a Guid or name that the written document keeps: after a
// round trip the same lookup finds it again, and a text XML cannot carry is refused
// instead of being written as another text that no lookup would find.
TEST(KorvexUserData, PropertySetLookupsFindWhatTheDocumentKeeps)
{
    KorvexUserData data;
    data.GetPropertySets().GetPsetByGuid("  a  b  ")->SetAttribute("n", "1");
    data.GetPropertySets().GetPsetByName(std::wstring(L"Zed \U0001F600"))->SetAttribute("n", "2");
    const std::string before = Text(data);
    const auto read = ReadBack(data);
    EXPECT_STREQ("1", read->GetPropertySets().GetPsetByGuid("  a  b  ")->Attribute("n"));
    EXPECT_STREQ("2", read->GetPropertySets().GetPsetByName(std::string("Zed \xF0\x9F\x98\x80"))->Attribute("n"));
    EXPECT_EQ(before, Text(*read));

    const std::string refused[] = {"x\x01", "caf\xE9", std::string("a\0b", 3), "\xEF\xBF\xBF"};
    for (const std::string& text : refused)
    {
        EXPECT_NE("", Thrown<KXException>([&] { data.GetPropertySets().GetPsetByGuid(text); }));
        EXPECT_NE("", Thrown<KXException>([&] { data.GetPropertySets().GetPsetByName(text); }));
    }
    EXPECT_EQ("Invalid XML text: not UTF-16",
              Thrown<KXException>([&]
                                  { data.GetPropertySets().GetPsetByName(std::wstring(1, wchar_t(0xD800))); }));
    EXPECT_EQ(before, Text(data));
}

// Every name the writers take reads back, whatever part of the document holds it: names
// beyond ASCII and with colons, up to the longest a reader takes. A longer one is refused by
// every writer, and nothing is written.
TEST(KorvexUserData, EveryNameTheWritersTakeReadsBack)
{
    const std::string names[] = {"a:b:9",
                                 "x:",
                                 "Zed\xC4\x8F",
                                 "\xE6\x97\xA5\xE6\x9C\xAC",
                                 "e\xF0\x9F\x98\x80",
                                 "M\xC3\xA4\xC3\x9F",
                                 std::string(KXXMLUtils::MaxXmlNameLength, 'n')};
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name.substr(0, 20));
        KorvexUserData data;
        KorvexXMLProperties properties = data.GetProperties();
        properties.SetUniquePropertyValue(name.c_str(), std::string("unique"));
        properties.SetUniquePropertyAttribute(name.c_str(), name.c_str(), "attribute");
        properties.AddPropertyValue(name.c_str(), std::wstring(L"multiple"));
        data.GetData(name.c_str()).SetAttribute(name, "data");
        Json::Value psets;
        psets["psets"]["S"][name] = "pset";
        psets["psets"]["S"]["properties"]["p"][name] = "property";
        data.SetFromJson(psets);
        EXPECT_EQ("", data.WritingProblem());

        const auto read = ReadBack(data);
        EXPECT_EQ(Text(data), Text(*read));
        KorvexXMLProperties back = read->GetProperties();
        EXPECT_EQ("unique", back.GetUniquePropertyValue(name.c_str(), std::string()));
        EXPECT_STREQ("attribute", back.GetFirstUniqueProperty()->Attribute(name.c_str()));
        EXPECT_EQ(L"multiple", back.GetPropertyStringValue(name.c_str(), 0));
        EXPECT_TRUE(read->HasData(name.c_str()));
        const TiXmlElement* pset = read->GetPropertySets().GetPsetByGuid("S");
        EXPECT_STREQ("pset", pset->Attribute(name.c_str()));
        ASSERT_NE(nullptr, pset->FirstChildElement());
        EXPECT_STREQ("property", pset->FirstChildElement()->Attribute(name.c_str()));
    }

    const std::string tooLong(KXXMLUtils::MaxXmlNameLength + 1, 'n');
    const std::string refused = "Invalid XML name: longer than 50000 bytes";
    KorvexUserData data;
    data.GetProperties().SetUniquePropertyValue("kept", std::string("x"));
    const std::string before = Text(data);
    KorvexXMLProperties properties = data.GetProperties();
    EXPECT_EQ(refused, Thrown<KXException>([&] { properties.SetUniquePropertyValue(tooLong.c_str(), 1); }));
    EXPECT_EQ(refused, Thrown<KXException>([&] { properties.SetUniquePropertyAttribute("kept", tooLong.c_str(), ""); }));
    EXPECT_EQ(refused, Thrown<KXException>([&] { properties.AddPropertyValue(tooLong.c_str(), 1); }));
    EXPECT_EQ(refused, Thrown<KXException>([&] { data.GetData(tooLong.c_str()); }));
    Json::Value json;
    json["properties"]["unique"][tooLong] = "x";
    EXPECT_EQ(refused, Thrown<KXException>([&] { data.SetFromJson(json); }));
    EXPECT_EQ(before, Text(data));
}

// A document an earlier version stored with such names reads, and is written again as it
// was; what no version wrote beside such names stays refused.
TEST(KorvexUserData, DocumentsOfEarlierVersionsWithNamesBeyondXmlKeepReading)
{
    const std::string stored =
        KorvexTest::ReadFileBytes(KorvexTest::DataFile("model/user_data_names_beyond_xml_from_earlier_versions.xml"));
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(stored.c_str())) << data.GetLastParseErrorMsg();
    EXPECT_EQ(stored, Text(data));
    Json::Value json;
    data.ToJson(json);
    EXPECT_EQ(ParseJson("{\"keep\":\"me\",\"Flaeche_m\xC2\xB2\":\"12\",\"Winkel_\xC2\xB0\":\"90\",\"a:b:9\":\"x\"}"),
              json["properties"]["unique"])
        << JsonText(json);
    EXPECT_EQ(ParseJson("[\"1\",\"2\"]"), json["properties"]["multiple"]["L\xC3\xA4nge_mm"]);
    EXPECT_EQ("m\xC2\xB3", json["psets"]["S"]["Volumen_m\xC2\xB3"].asString());

    const struct
    {
        std::string xml;
        std::string reason;
    } refused[] = {
        {"<KorvexUserData><m\xC2\xB2>1</m\xC2\xB2>&bogus;</KorvexUserData>", "line 1: Entity 'bogus' not defined"},
        {"<KorvexUserData><m\xC2\xB2 a=\"<\"/></KorvexUserData>",
         "line 1: Unescaped '<' not allowed in attributes values"},
        {"<KorvexUserData/><m\xC2\xB2/>", "line 1: Extra content at the end of the document"},
        {"<KorvexUserData><a\x7F/></KorvexUserData>", "line 1: invalid name a\x7F"},
        {"<KorvexUserData>\n<" + std::string(KXXMLUtils::MaxXmlNameLength + 1, 'n') + "/></KorvexUserData>",
         "line 2: name longer than 50000 bytes"},
    };
    for (const auto& c : refused)
    {
        KorvexUserData bad;
        EXPECT_EQ(123001, bad.ReadFromMemory(c.xml.c_str())) << c.xml.substr(0, 60);
        EXPECT_EQ("Not a user-data document: " + c.reason, bad.GetLastParseErrorMsg());
    }
}

// A new name with a character XML 1.0 allows in no name, or not where it stands, would be
// stored and then refused by every other reader (xmllint, expat), losing the whole document
// for them: every writer of names refuses it with the character and why, and writes nothing.
TEST(KorvexUserData, NewNamesOutsideXmlAreRefusedWithTheReason)
{
    const struct
    {
        std::string name;
        std::string json;
        std::string reason;
    } names[] = {
        {"a\xC3\x97" "b", "a\\u00D7b", "U+00D7 is no XML name character"},
        {"Parcel\xC2\xA0No", "Parcel\\u00A0No", "U+00A0 is no XML name character"},
        {"a\xEF\xBF\xBE" "b", "a\\uFFFEb", "U+FFFE is no XML name character"},
        {"a\xE2\x80\xA8" "b", "a\\u2028b", "U+2028 is no XML name character"},
        {"Flaeche_m\xC2\xB2", "Flaeche_m\\u00B2", "U+00B2 is no XML name character"},
        {"\xCC\x80" "a", "\\u0300a", "U+0300 cannot begin an XML name"},
    };
    for (const auto& n : names)
    {
        SCOPED_TRACE(n.json);
        KorvexUserData data;
        KorvexXMLProperties properties = data.GetProperties();
        properties.SetUniquePropertyValue("c", 1);
        data.SetFromJson(ParseJson(R"({"psets":{"g1":{"properties":{"p1":{"Value":"1"}}}}})"));
        const std::string before = Text(data);
        const std::string refusal = "Invalid XML name: " + n.name + " (" + n.reason + ")";
        const std::function<void()> writes[] = {
            [&] { properties.SetUniquePropertyValue(n.name.c_str(), 1); },
            [&] { properties.SetUniquePropertyValues({{"d", "1"}, {n.name, "2"}}); },
            [&] { properties.SetUniquePropertyAttribute("c", n.name.c_str(), "v"); },
            [&] { properties.AddPropertyValue(n.name.c_str(), 1); },
            [&] { data.GetData(n.name.c_str()); },
            [&] { data.SetFromJson(ParseJson(R"({"properties":{"unique":{"d":"1",")" + n.json + R"(":"1"}}})")); },
            [&] { data.SetFromJson(ParseJson(R"({"properties":{"unique":{"c":{"value":"1",")" + n.json + R"(":"x"}}}})")); },
            [&] { data.SetFromJson(ParseJson(R"({"psets":{"g1":{")" + n.json + R"(":"x","properties":{}}}})")); },
            [&]
            {
                data.SetFromJson(ParseJson(R"({"psets":{"g1":{"properties":{"p1":{")" + n.json + R"(":"x","Value":"1"}}}}})"));
            },
        };
        for (const auto& write : writes)
        {
            EXPECT_EQ(Thrown<KXException>(write), refusal);
            EXPECT_EQ(Text(data), before);
        }
    }
}

// Names an earlier version stored that today's writers refuse (characters XML allows in no
// name, a leading U+FEFF) stay the document's own: a page posting back the JSON it read,
// with or without a change, or removing such a value with null, is taken, and the document
// written so reads again; only names the document does not hold are refused.
TEST(KorvexUserData, NamesStoredEarlierArePostedBackAndRemoved)
{
    const std::string bom = "\xEF\xBB\xBF";
    std::string stored =
        KorvexTest::ReadFileBytes(KorvexTest::DataFile("model/user_data_names_beyond_xml_from_earlier_versions.xml"));
    const std::string unique = "<Unique><keep>me</keep>";
    ASSERT_NE(stored.find(unique), std::string::npos);
    stored.replace(stored.find(unique), unique.size(), unique + "<" + bom + "a>1</" + bom + "a>");
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(stored.c_str())) << data.GetLastParseErrorMsg();
    Json::Value json;
    data.ToJson(json);
    // The document's own JSON is taken, and changes nothing.
    data.SetFromJson(json);
    EXPECT_EQ(stored, Text(data));

    // Posted back with changes beside and to such values.
    Json::Value changed = json;
    changed["properties"]["unique"]["keep"] = "you";
    changed["properties"]["unique"][bom + "a"] = "2";
    changed["properties"]["unique"]["Flaeche_m\xC2\xB2"] = "13";
    changed["properties"]["unique"]["Winkel_\xC2\xB0"] = ParseJson(R"({"value":"91","Guid":"h"})");
    changed["psets"]["S"]["Volumen_m\xC2\xB3"] = "dm\xC2\xB3";
    data.SetFromJson(changed);
    KorvexXMLProperties properties = data.GetProperties();
    EXPECT_EQ("you", properties.GetUniquePropertyValue("keep", std::string()));
    EXPECT_EQ("2", properties.GetUniquePropertyValue((bom + "a").c_str(), std::string()));
    EXPECT_EQ("13", properties.GetUniquePropertyValue("Flaeche_m\xC2\xB2", std::string()));
    EXPECT_EQ("91", properties.GetUniquePropertyValue("Winkel_\xC2\xB0", std::string()));
    EXPECT_TRUE(properties.SetUniquePropertyValue("Flaeche_m\xC2\xB2", 14));
    properties.SetUniquePropertyAttribute("Winkel_\xC2\xB0", "Guid", "i");
    properties.SetUniquePropertyValues({{bom + "a", "3"}, {"keep", "me"}});
    properties.AddPropertyValue("L\xC3\xA4nge_mm", 3);
    EXPECT_STREQ("dm\xC2\xB3", data.GetPropertySets().GetPsetByGuid("S")->Attribute("Volumen_m\xC2\xB3"));
    data.GetData("Daten_\xC2\xB5").SetAttribute("x", "1");

    // Removed with null.
    Json::Value removal;
    removal["properties"]["unique"][bom + "a"] = Json::Value();
    removal["properties"]["unique"]["Flaeche_m\xC2\xB2"] = Json::Value();
    data.SetFromJson(removal);
    EXPECT_FALSE(properties.HasUniquePropertyValue((bom + "a").c_str()));
    EXPECT_FALSE(properties.HasUniquePropertyValue("Flaeche_m\xC2\xB2"));
    data.ClearData("Daten_\xC2\xB5");
    EXPECT_FALSE(data.HasData("Daten_\xC2\xB5"));

    // Read again as written, by a second reader.
    KorvexUserData again;
    ASSERT_EQ(0, again.ReadFromMemory(Text(data).c_str())) << again.GetLastParseErrorMsg();
    EXPECT_EQ(Text(data), Text(again));
    Json::Value back;
    again.ToJson(back);
    EXPECT_EQ(ParseJson("{\"keep\":\"me\",\"Winkel_\xC2\xB0\":\"91\",\"a:b:9\":\"x\"}"), back["properties"]["unique"])
        << JsonText(back);

    // A name it does not hold is refused, and nothing changes.
    const std::string before = Text(data);
    Json::Value added = back;
    added["properties"]["unique"]["Neu_m\xC2\xB2"] = "1";
    EXPECT_EQ("Invalid XML name: Neu_m\xC2\xB2 (U+00B2 is no XML name character)",
              Thrown<KXException>([&] { data.SetFromJson(added); }));
    EXPECT_EQ("Invalid XML name: " + bom + "b (it begins with U+FEFF, which XML readers skip there)",
              Thrown<KXException>([&] { properties.SetUniquePropertyValue((bom + "b").c_str(), 1); }));
    EXPECT_EQ(before, Text(data));
}

// What a host stored of user data an earlier version wrote (the JSON form of a document with
// names beyond XML's, IFC attributes among them) is restored into fresh data as it was: it
// gives the same JSON again and is written as a document a second reader reads back so,
// where the same JSON posted into fresh data is a page's post and refused for those names.
// A name no document may hold is refused by the restore too, in every place, and nothing is
// written.
TEST(KorvexUserData, WhatAHostStoredIsRestoredWithTheNamesItHolds)
{
    std::string stored =
        KorvexTest::ReadFileBytes(KorvexTest::DataFile("model/user_data_names_beyond_xml_from_earlier_versions.xml"));
    const std::string end = "</CustomProperties>";
    ASSERT_NE(stored.find(end), std::string::npos);
    stored.insert(stored.find(end), "<IfcProperties><Attributes><L\xC3\xA4nge_m\xC2\xB2 type=\"IfcLabel\">3"
                                    "</L\xC3\xA4nge_m\xC2\xB2></Attributes></IfcProperties>");
    KorvexUserData earlier;
    ASSERT_EQ(0, earlier.ReadFromMemory(stored.c_str())) << earlier.GetLastParseErrorMsg();
    Json::Value json;
    earlier.ToJson(json);
    ASSERT_TRUE(json["ifc_properties"]["attributes"].isMember("L\xC3\xA4nge_m\xC2\xB2")) << JsonText(json);
    // What the JSON form carries back (the generic data children and multiple values are
    // not read from it).
    const auto carried = [](const Json::Value& form)
    {
        Json::Value parts;
        parts["unique"] = form["properties"]["unique"];
        parts["psets"] = form["psets"];
        parts["attributes"] = form["ifc_properties"]["attributes"];
        return parts;
    };

    KorvexUserData posted;
    EXPECT_EQ(Thrown<KXException>([&] { posted.SetFromJson(json); }),
              "Invalid XML name: Flaeche_m\xC2\xB2 (U+00B2 is no XML name character)");
    KorvexUserData restored;
    EXPECT_EQ(Thrown<KXException>([&] { restored.RestoreFromJson(ParseJson(JsonText(json))); }), "");
    Json::Value back;
    restored.ToJson(back);
    EXPECT_EQ(carried(back), carried(json)) << JsonText(back);
    KorvexUserData second;
    ASSERT_EQ(0, second.ReadFromMemory(Text(restored).c_str())) << second.GetLastParseErrorMsg();
    Json::Value again;
    second.ToJson(again);
    EXPECT_EQ(carried(again), carried(json)) << JsonText(again);

    // Names no document may hold, in each place a name comes from: refused.
    for (const std::string name : {"a b", "a<b", "1x"})
    {
        SCOPED_TRACE(name);
        const std::string quoted = JsonText(Json::Value(name));
        const std::string forms[] = {
            R"({"properties":{"unique":{)" + quoted + R"(:"1"}}})",
            R"({"properties":{"unique":{"c":{"value":"1",)" + quoted + R"(:"x"}}}})",
            R"({"psets":{"g1":{)" + quoted + R"(:"x","properties":{}}}})",
            R"({"psets":{"g1":{"properties":{"p1":{)" + quoted + R"(:"x","Value":"1"}}}}})",
            R"({"ifc_properties":{"attributes":{)" + quoted + R"(:{"name":"n","type":"IfcLabel","value":"v"}}}})",
        };
        for (const std::string& form : forms)
        {
            KorvexUserData data;
            EXPECT_NE(Thrown<KXException>([&] { data.RestoreFromJson(ParseJson(form)); }), "") << form;
            EXPECT_TRUE(data.IsDefault()) << form << "\n" << Text(data);
        }
    }
}

// A name beginning with U+FEFF (which XML readers skip there), U+FFFE or U+FFFF (which they
// refuse) would be stored and then read as another name, or not at all: every writer of
// names refuses it with the reason and stores nothing (unique properties and their attributes, multiple values,
// data children, property-set attributes and properties' attributes, from JSON too). A
// stored document that holds one reads as written, and is written back so.
TEST(KorvexUserData, NamesBeginningWithACharacterReadersSkipAreRefusedAndReadWhenStored)
{
    for (const std::string mark : {"\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF"})
    {
        SCOPED_TRACE(mark == "\xEF\xBB\xBF" ? "U+FEFF" : (mark == "\xEF\xBF\xBE" ? "U+FFFE" : "U+FFFF"));
        const std::string name = mark + "a";
        const std::string jsonName = mark == "\xEF\xBB\xBF" ? "\\uFEFFa" : (mark == "\xEF\xBF\xBE" ? "\\uFFFEa" : "\\uFFFFa");
        KorvexUserData data;
        KorvexXMLProperties properties = data.GetProperties();
        properties.SetUniquePropertyValue("c", 1);
        const std::string before = Text(data);
        const std::string refusal = "Invalid XML name: " + name + " (it begins with U+";
        const std::function<void()> writes[] = {
            [&] { properties.SetUniquePropertyValue(name.c_str(), 1); },
            [&] { properties.SetUniquePropertyAttribute("c", name.c_str(), "v"); },
            [&] { properties.AddPropertyValue(name.c_str(), 1); },
            [&] { data.GetData(name.c_str()); },
            [&] { data.SetFromJson(ParseJson(R"({"properties":{"unique":{")" + jsonName + R"(":"1"}}})")); },
            [&]
            {
                data.SetFromJson(
                    ParseJson(R"({"properties":{"unique":{"c":{"value":"1",")" + jsonName + R"(":"x"}}}})"));
            },
            [&] { data.SetFromJson(ParseJson(R"({"psets":{"g1":{")" + jsonName + R"(":"x","properties":{}}}})")); },
            [&]
            {
                data.SetFromJson(ParseJson(R"({"psets":{"g1":{"Name":"s","properties":{"p1":{")" + jsonName +
                                           R"(":"x","Value":"1"}}}}})"));
            },
        };
        for (const auto& write : writes)
        {
            EXPECT_EQ(Thrown<KXException>(write).rfind(refusal, 0), 0u);
            EXPECT_EQ(Text(data), before);
        }
        // Inside or at the end of a name U+FEFF is a name character, taken; U+FFFE and U+FFFF
        // are no XML characters, refused anywhere.
        if (mark == "\xEF\xBB\xBF")
            EXPECT_TRUE(properties.SetUniquePropertyValue(("a" + mark).c_str(), 2));
        else
            EXPECT_NE(Thrown<KXException>([&] { properties.SetUniquePropertyValue(("a" + mark).c_str(), 2); })
                          .find("is no XML name character"),
                      std::string::npos);

        const std::string stored = "<KorvexUserData version=\"1.0\"><Properties><Unique><" + name + " " + mark +
                                   "g=\"1\" g=\"2\">1</" + name + "><b>2</b></Unique></Properties>"
                                   "<CustomProperties><Psets><Pset Guid=\"g1\"><Property Guid=\"p1\" " + mark +
                                   "k=\"x\">3</Property></Pset></Psets></CustomProperties></KorvexUserData>";
        KorvexUserData read;
        ASSERT_EQ(read.ReadFromMemory(stored.c_str()), 0) << read.GetLastParseErrorMsg();
        EXPECT_EQ(Text(read), stored);
        KorvexXMLProperties readProperties = read.GetProperties();
        EXPECT_EQ(readProperties.GetUniquePropertyValue(name.c_str(), std::string()), "1");
        EXPECT_EQ(readProperties.GetUniquePropertyValue("a", std::string("none")), "none");
        Json::Value json;
        read.ToJson(json);
        EXPECT_EQ(json["properties"]["unique"][name].asString(), "1") << JsonText(json);
        EXPECT_EQ(json["psets"]["g1"]["properties"]["p1"][mark + "k"].asString(), "x") << JsonText(json);
        // Other values are still written, and the document reads again as it was.
        EXPECT_TRUE(readProperties.SetUniquePropertyValue("b", 5));
        KorvexUserData again;
        ASSERT_EQ(again.ReadFromMemory(Text(read).c_str()), 0) << again.GetLastParseErrorMsg();
        EXPECT_EQ(Text(again), Text(read));
        // A data child so named is removed by its name.
        KorvexUserData holder;
        const std::string dataName = mark + "d";
        ASSERT_EQ(holder.ReadFromMemory(("<KorvexUserData version=\"1.0\"><Properties /><CustomProperties><" +
                                         dataName + " x=\"1\" /></CustomProperties></KorvexUserData>")
                                            .c_str()),
                  0)
            << holder.GetLastParseErrorMsg();
        EXPECT_TRUE(holder.HasData(dataName.c_str()));
        holder.ClearData(dataName.c_str());
        EXPECT_FALSE(holder.HasData(dataName.c_str()));
    }
}

// A stored document with comments and instructions inside its texts is written back as it
// was read, each where it stood, while the values read whole; a value set anew is followed
// by them; a copy keeps them in place.
TEST(KorvexUserData, CommentsAndInstructionsInsideValuesKeepTheirPlace)
{
    const std::string stored =
        "<KorvexUserData version=\"1.0\"><Properties><Unique><Name>Wall<!--outer-->A</Name>"
        "<Width><?unit mm?>240</Width></Unique></Properties><CustomProperties><Data>a<?app x?>b</Data>"
        "</CustomProperties></KorvexUserData>";
    KorvexUserData read;
    ASSERT_EQ(read.ReadFromMemory(stored.c_str()), 0) << read.GetLastParseErrorMsg();
    EXPECT_EQ(Text(read), stored);
    KorvexXMLProperties properties = read.GetProperties();
    EXPECT_EQ(properties.GetUniquePropertyValue("Name", std::string()), "WallA");
    EXPECT_EQ(properties.GetUniquePropertyValue("Width", 0), 240);
    EXPECT_EQ(KXXMLUtils::GetElementTextValue(&read.GetData("Data"), ""), "ab");
    KorvexUserData clone;
    read.CloneTo(clone);
    EXPECT_EQ(Text(clone), stored);

    EXPECT_TRUE(properties.SetUniquePropertyValue("Name", std::string("Slab")));
    const std::string changed =
        "<KorvexUserData version=\"1.0\"><Properties><Unique><Name>Slab<!--outer--></Name>"
        "<Width><?unit mm?>240</Width></Unique></Properties><CustomProperties><Data>a<?app x?>b</Data>"
        "</CustomProperties></KorvexUserData>";
    EXPECT_EQ(Text(read), changed);
    KorvexUserData again;
    ASSERT_EQ(again.ReadFromMemory(changed.c_str()), 0) << again.GetLastParseErrorMsg();
    EXPECT_EQ(Text(again), changed);
}
