// What the user-data reader reads: documents earlier versions stored, typed values between
// the blanks and line breaks a layout leaves, elements of many attributes, and markup the
// setters take only when the reader would read it back.

#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "TestSupport.h"
#include "XmlLayouts.h"
#include "documents/MaterialXMLParser.h"
#include "model/IFCUserData.h"
#include "model/KorvexUserData.h"
#include "model/ProjectSettings.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using KorvexTest::JsonText;
using KorvexTest::ParseJson;

namespace
{
std::string Text(const KorvexUserData& data)
{
    std::string text;
    data.Serialize(text);
    return text;
}

std::string Earlier(const std::string& name)
{
    return KorvexTest::ReadFileBytes(KorvexTest::DataFile("earlier/" + name));
}

template <typename Call> std::string Thrown(Call call)
{
    try
    {
        call();
    }
    catch (const KXException& error)
    {
        return error.what();
    }
    return "";
}

// Settings over a stored document, as a host keeps them.
class StoredSettings : public ProjectSettingsImpl
{
public:
    explicit StoredSettings(const std::string& stored) { EXPECT_EQ(0, userData.ReadFromMemory(stored.c_str())); }
    void Refresh() override {}
    void SetDirty() override {}
    bool GetBasePoint(double&, double&, double&) override { return true; }
    void Invalidate() override {}
};

// The JSON without the texts for display, which depend on the localisation loaded.
Json::Value WithoutDisplayTexts(Json::Value json)
{
    if (!json.isObject())
        return json;
    json.removeMember("display_value");
    for (const std::string& name : json.getMemberNames())
        json[name] = WithoutDisplayTexts(json[name]);
    return json;
}

// The JSON without the arrays this release writes beside the objects of sets and properties
// where the document's order is not the keys' (earlier versions wrote the objects alone).
Json::Value WithoutAddedOrder(Json::Value json)
{
    if (!json.isObject())
        return json;
    json.removeMember("psets_in_order");
    json.removeMember("properties_in_order");
    for (const std::string& name : json.getMemberNames())
        json[name] = WithoutAddedOrder(json[name]);
    return json;
}

std::string Attributes(int count, const std::string& prefix)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += " " + prefix + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return text;
}
} // namespace

// Documents the previous release wrote (tests/data/earlier) read as they were written:
// the same JSON form as the document had when it was written, a text written again that
// reads as itself, and the typed values as they were set. The 300 members of one property
// set were written and then refused by that release's reader.
TEST(UserDataReading, DocumentsEarlierVersionsWroteReadAsWritten)
{
    for (const char* name : {"user_data", "composite_user_data"})
    {
        SCOPED_TRACE(name);
        const std::string stored = Earlier(std::string(name) + ".xml");
        KorvexUserData data;
        ASSERT_EQ(0, data.ReadFromMemory(stored.c_str())) << data.GetLastParseErrorMsg();
        KorvexUserData again;
        ASSERT_EQ(0, again.ReadFromMemory(Text(data).c_str())) << again.GetLastParseErrorMsg();
        EXPECT_EQ(Text(data), Text(again));
        Json::Value json;
        data.ToJson(json);
        EXPECT_EQ(WithoutDisplayTexts(ParseJson(Earlier(std::string(name) + ".json"))),
                  WithoutDisplayTexts(WithoutAddedOrder(json)))
            << JsonText(json);
    }

    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(Earlier("user_data.xml").c_str()));
    KorvexXMLProperties properties = data.GetProperties();
    EXPECT_EQ(properties.GetUniquePropertyValue("Name", std::string()), "  Wall  A  ");
    EXPECT_EQ(properties.GetUniquePropertyValue("Lines", std::string()), "a\tb\nc\r\nd");
    EXPECT_EQ(properties.GetUniquePropertyValue("Markup", std::string()), "<b>]]>&x;");
    EXPECT_EQ(properties.GetUniquePropertyValue("Width", 0.0), 0.5);
    EXPECT_EQ(properties.GetUniquePropertyValue("Height", 0.0), 2.75e-3);
    EXPECT_EQ(properties.GetUniquePropertyValue("Big", 0LL), 9007199254740993LL);
    EXPECT_EQ(properties.GetPropertyStringValue("Layer", 1), L" two ");
    const ElementSynchronisationInfo synchronisation = data.GetElementSynchronisation("W1");
    EXPECT_EQ(synchronisation.syncPosition, 2);
    EXPECT_EQ(synchronisation.headingOffset, 12.25);
    EXPECT_EQ(synchronisation.positionOffset[0], 1.5);

    StoredSettings settings(Earlier("project_settings.xml"));
    Json::Value dumped;
    settings.DumpPropertiesToJSON(dumped);
    EXPECT_EQ(ParseJson(Earlier("project_settings.json")), dumped);
    EXPECT_EQ(settings.GetPropertyAsDouble("Half", -1), 0.5);
    EXPECT_EQ(settings.GetPropertyAsDouble("Scale", -1), 2.0 / 3.0);
    EXPECT_EQ(settings.GetPropertyAsDouble("Tiny", -1), 1e-300);
    EXPECT_EQ(settings.GetPropertyAsInt("Five", -1), 5);
}

namespace
{
// The JSON without the display texts that are words of the language shown in (those of
// booleans and logicals), which depend on the localisation loaded.
Json::Value WithoutWordsOfTheLanguage(Json::Value json)
{
    if (!json.isObject())
        return json;
    const Json::Value& read = json;
    for (const char* type : {"value_type", "defining_value_type", "defined_value_type"})
    {
        const std::string primitive = read[type]["primitive_type"].asString();
        if (primitive == "bool" || primitive == "boolean" || primitive == "logical")
            json.removeMember("display_value");
    }
    for (const std::string& name : json.getMemberNames())
        json[name] = WithoutWordsOfTheLanguage(json[name]);
    return json;
}

// The members of a user-data JSON form that SetFromJson takes (the generic data children
// and multiple values are only written).
Json::Value Taken(const Json::Value& json)
{
    Json::Value taken(Json::objectValue);
    for (const char* member : {"psets", "ifc_properties", "element_synchronisation"})
    {
        if (json.isMember(member))
            taken[member] = json[member];
    }
    if (json["properties"].isMember("unique"))
        taken["properties"]["unique"] = json["properties"]["unique"];
    return WithoutWordsOfTheLanguage(taken);
}
} // namespace

// User data the previous release wrote as JSON (tests/data/earlier), IFC properties
// included, restored into a fresh document as a host that keeps user data as JSON restores
// and copies it, reads back as it was written; the document it was written from reads to
// that JSON too.
TEST(UserDataReading, JsonEarlierVersionsWroteRestoresAsWritten)
{
    for (const char* name : {"ifc_user_data", "user_data"})
    {
        SCOPED_TRACE(name);
        const Json::Value written = ParseJson(Earlier(std::string(name) + ".json"));
        ASSERT_TRUE(written.isMember("ifc_properties"));
        KorvexUserData restored;
        restored.SetFromJson(written);
        Json::Value back;
        restored.ToJson(back);
        EXPECT_EQ(Taken(written), Taken(back)) << JsonText(back);
        KorvexUserData again;
        ASSERT_EQ(0, again.ReadFromMemory(Text(restored).c_str())) << again.GetLastParseErrorMsg();
        Json::Value reread;
        again.ToJson(reread);
        EXPECT_EQ(back, reread);
    }
    // This one holds nothing a restore leaves out, and reads whole.
    const Json::Value written = WithoutWordsOfTheLanguage(ParseJson(Earlier("ifc_user_data.json")));
    KorvexUserData restored;
    restored.SetFromJson(ParseJson(Earlier("ifc_user_data.json")));
    Json::Value back;
    restored.ToJson(back);
    EXPECT_EQ(written, WithoutWordsOfTheLanguage(back)) << JsonText(back);
    KorvexUserData document;
    ASSERT_EQ(0, document.ReadFromMemory(Earlier("ifc_user_data.xml").c_str())) << document.GetLastParseErrorMsg();
    Json::Value json;
    document.ToJson(json);
    EXPECT_EQ(written, WithoutWordsOfTheLanguage(WithoutAddedOrder(json)));
}

// A number, a boolean or a name from a fixed set stored between the blanks and line breaks
// XML allows around a value (a layout, or another tool's writer) reads as that value; what a
// text holds besides stays an error; the text itself reads as it was written.
TEST(UserDataReading, TypedValuesPassOverTheWhiteSpaceAroundThem)
{
    const std::string document =
        "<KorvexUserData><Properties><Unique>"
        "<D> 0.5 </D><Lines>\n  0.5\r\n</Lines><Tab>\t7\t</Tab><I> 7 </I><Big>\n 9007199254740993 \n</Big>"
        "<Unit>\n 0.5 kg\n</Unit><Inner>0. 5</Inner><Comma>\n 1,5 </Comma>"
        "</Unique></Properties><CustomProperties><ElementSynchronisation>"
        "<SyncHeading>\n  1\n</SyncHeading><HeadingOffset>\n  12.5\n</HeadingOffset>"
        "<SyncPosition>\n  cartesian\n</SyncPosition><PositionOffset x=\" 1.5\n\" y=\"\t2\"/>"
        "</ElementSynchronisation><IfcProperties><IFCPropertySet><Name>P</Name>"
        "<IFCProperty><Name>R</Name><IFCValueType PrimitiveType=\" real \">\n  IfcReal\n</IFCValueType>"
        "<NominalValue> 0.5 </NominalValue></IFCProperty>"
        "<IFCProperty><Name>B</Name><IFCValueType PrimitiveType=\"boolean\">IfcBoolean</IFCValueType>"
        "<NominalValue>\n  true\n</NominalValue></IFCProperty>"
        "<IFCProperty><Name>L</Name><IFCValueType PrimitiveType=\"logical\">IfcLogical</IFCValueType>"
        "<NominalValue> false </NominalValue></IFCProperty>"
        "<IFCProperty><Name>N</Name><IFCValueType PrimitiveType=\"integer\">IfcInteger</IFCValueType>"
        "<NominalValue>\n 42\n</NominalValue></IFCProperty>"
        "</IFCPropertySet></IfcProperties></CustomProperties></KorvexUserData>";
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(document.c_str())) << data.GetLastParseErrorMsg();
    KorvexXMLProperties properties = data.GetProperties();
    const struct
    {
        const char* name;
        double asDouble;
        int asInt;
    } cases[] = {
        {"D", 0.5, 0},         {"Lines", 0.5, 0},  {"Tab", 7, 7},   {"I", 7, 7},
        {"Unit", -1, 0},       {"Inner", -1, 0},   {"Comma", 1.5, 1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(properties.GetUniquePropertyValue(c.name, -1.0), c.asDouble) << c.name;
        EXPECT_EQ(properties.GetUniquePropertyValue(c.name, -1), c.asInt) << c.name;
    }
    EXPECT_EQ(properties.GetUniquePropertyValue("Big", -1LL), 9007199254740993LL);
    EXPECT_EQ(properties.GetUniquePropertyValue("Lines", std::string()), "\n  0.5\n");

    const ElementSynchronisationInfo synchronisation = data.GetElementSynchronisation("W1");
    EXPECT_TRUE(synchronisation.syncHeading);
    EXPECT_EQ(synchronisation.headingOffset, 12.5);
    EXPECT_EQ(synchronisation.syncPosition, 1);
    EXPECT_EQ(synchronisation.positionOffset[0], 1.5);
    EXPECT_EQ(synchronisation.positionOffset[1], 2.0);

    // One stored value, one answer: the page's JSON gives what the IFC export writes.
    Json::Value json;
    data.ToJson(json);
    const Json::Value& set = json["ifc_properties"]["psets"]["P"]["properties"];
    EXPECT_EQ(set["R"]["nominal_value"], Json::Value(0.5)) << JsonText(set);
    EXPECT_EQ(set["R"]["value_type"]["type"], Json::Value("IfcReal"));
    EXPECT_EQ(set["B"]["nominal_value"], Json::Value(true));
    EXPECT_EQ(set["L"]["nominal_value"], Json::Value("false"));
    EXPECT_EQ(set["N"]["nominal_value"], Json::Value(Json::Int64(42)));
}

// A text beginning with U+FEFF (posted as a project property, in a composite's IFC
// properties) reads back with it: TinyXML skips it where a text begins, as a byte-order mark.
TEST(UserDataReading, TextsBeginningWithUFEFFReadBack)
{
    const std::string marked = "\xEF\xBB\xBFnote";
    KorvexUserData data;
    data.GetProperties().SetUniquePropertyValue("Note", marked);
    IFCUserData ifc(data.GetIfcPropertiesData());
    ASSERT_EQ(0, ifc.Parse(("<IFC><IFCPropertySet><Name>P</Name><IFCProperty><Name>L</Name>"
                            "<IFCValueType PrimitiveType=\"string\">IfcLabel</IFCValueType><NominalValue>" +
                            marked + "</NominalValue></IFCProperty></IFCPropertySet></IFC>")
                               .c_str()));
    KorvexUserData again;
    ASSERT_EQ(0, again.ReadFromMemory(Text(data).c_str())) << again.GetLastParseErrorMsg();
    EXPECT_EQ(again.GetProperties().GetUniquePropertyValue("Note", std::string()), marked);
    Json::Value json;
    again.ToJson(json);
    EXPECT_EQ(json["ifc_properties"]["psets"]["P"]["properties"]["L"]["nominal_value"].asString(), marked);
}

// Project settings a host stored with blanks around a number read as the number.
TEST(UserDataReading, SettingsNumbersPassOverTheWhiteSpaceAroundThem)
{
    StoredSettings settings("<KorvexUserData><Properties><Unique><Half>\n  0.5\n</Half><Five> 5 </Five>"
                            "<Word> 5 kg </Word></Unique></Properties></KorvexUserData>");
    EXPECT_EQ(settings.GetPropertyAsDouble("Half", -1), 0.5);
    EXPECT_EQ(settings.GetPropertyAsInt("Five", -1), 5);
    EXPECT_EQ(settings.GetPropertyAsInt("Word", -1), -1);
    EXPECT_EQ(settings.GetProperty("Five"), L" 5 ");
}

// The reader takes elements of up to KXXMLUtils::MaxAttributesPerElement attributes; the
// writers refuse more before anything changes, so that what is written always reads.
TEST(UserDataReading, ElementsOfManyAttributesAreWrittenOnlyWhenTheyRead)
{
    const int bound = KXXMLUtils::MaxAttributesPerElement;
    KorvexUserData data;
    Json::Value set;
    for (int i = 0; i < bound - 1; ++i) // the Guid is one more
        set["m" + std::to_string(i)] = "x";
    set["properties"]["p"]["Value"] = "1";
    Json::Value json;
    json["psets"]["g"] = set;
    data.SetFromJson(json);
    KorvexUserData again;
    ASSERT_EQ(0, again.ReadFromMemory(Text(data).c_str())) << again.GetLastParseErrorMsg();
    EXPECT_EQ(Text(data), Text(again));

    const std::string before = Text(data);
    const std::string refused = "XML element with more than " + std::to_string(bound) + " attributes";
    Json::Value more;
    more["psets"]["g"]["one_more"] = "y";
    more["psets"]["g"]["properties"] = Json::objectValue;
    EXPECT_EQ(refused, Thrown([&] { data.SetFromJson(more); }));
    Json::Value property;
    for (int i = 0; i < bound + 1; ++i)
        property["psets"]["h"]["properties"]["p"]["a" + std::to_string(i)] = "x";
    EXPECT_EQ(refused, Thrown([&] { data.SetFromJson(property); }));
    Json::Value value;
    value["properties"]["unique"]["v"]["value"] = "1";
    for (int i = 0; i < bound + 1; ++i)
        value["properties"]["unique"]["v"]["a" + std::to_string(i)] = "x";
    EXPECT_EQ(refused, Thrown([&] { data.SetFromJson(value); }));
    EXPECT_EQ(before, Text(data));
    // A removal makes room.
    Json::Value swap;
    swap["psets"]["g"]["properties"]["p"]["Value"] = "2";
    swap["psets"]["g"]["m0"] = "changed";
    data.SetFromJson(swap);

    // What TinyXML is given directly is no document to store.
    TiXmlElement& mine = data.GetData("Mine");
    for (int i = 0; i <= bound; ++i)
        mine.SetAttribute("a" + std::to_string(i), "x");
    EXPECT_EQ("element Mine with more than " + std::to_string(bound) + " attributes", data.WritingProblem());

    const std::string tooMany = "<KorvexUserData><Properties><Unique><v" + Attributes(bound + 1, "a") +
                                ">1</v></Unique></Properties></KorvexUserData>";
    KorvexUserData read;
    EXPECT_EQ(123001, read.ReadFromMemory(tooMany.c_str()));
    EXPECT_EQ(refused, std::string(read.GetLastParseErrorMsg()));
}

// Markup a setter takes into a document is judged as the reader judges a document: what it
// would refuse, or read back as other text, is refused when it is handed over, and nothing
// changes.
TEST(UserDataReading, SettersRefuseMarkupTheReaderWouldRefuse)
{
    const char* const refused[] = {
        "<View><3DView/></View>",
        "<View><.hidden/></View>",
        "<View><-x/></View>",
        "<View><:x/></View>",
        "<View><a><!DOCTYPE x></a></View>",
        "<!DOCTYPE View [<!ENTITY e \"x\">]><View>&e;</View>",
        "<View>&#0;x</View>",
        "<View>&unknown;</View>",
        "<View/><Second/>",
        "<View a=\"1\" a=\"2\"/>",
        "<View><a>1</b></View>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><View><3DView/></View>",
        "\n<?xml version=\"1.0\" encoding=\"utf-16\"?><View/><Second/>",
    };
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory("<KorvexUserData><Properties><Unique><FireRating>REI 90</FireRating></Unique>"
                                     "</Properties><CustomProperties><Psets><Pset Guid=\"kept\"/></Psets>"
                                     "</CustomProperties></KorvexUserData>"));
    const std::string before = Text(data);
    KorvexXMLPropertySets psets = data.GetPropertySets();
    for (const char* xml : refused)
    {
        SCOPED_TRACE(xml);
        EXPECT_EQ(0u, Thrown([&] { psets.SetFromSerializedData(xml); }).rfind("Invalid property sets XML: ", 0));
        EXPECT_EQ(before, Text(data));
        TiXmlDocument parsed;
        bool read = false;
        try
        {
            read = KXXMLUtils::ParseDocument(parsed, xml, TIXML_ENCODING_UTF8);
        }
        catch (const KXException&)
        {
        }
        EXPECT_TRUE(!read || parsed.RootElement() == nullptr || !KorvexUserData::MarkupProblem(xml, parsed).empty());
    }
    // What it reads back as given is taken: a declaration, whatever encoding it names and
    // with blanks before it, is no matter (the text is UTF-8, and only its element is kept).
    for (const std::string declaration :
         {"", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "\r\n<?xml version=\"1.0\" encoding=\"utf-16\"?>",
          "<?xml version='1.0' encoding='utf8'?>\n", "<?xml version=\"1.0\" encoding=\"windows-1250\"?>"})
    {
        SCOPED_TRACE(declaration);
        const std::string taken =
            declaration + "<View kind=\"a&#9;b\"><n> 1 \xC4\x8D</n><!-- c --><?pi x?><![CDATA[<]]></View>";
        psets.SetFromSerializedData(taken);
        KorvexUserData again;
        ASSERT_EQ(0, again.ReadFromMemory(Text(data).c_str())) << again.GetLastParseErrorMsg();
        EXPECT_EQ(Text(data), Text(again));
        EXPECT_EQ(Text(data).find("<?xml"), std::string::npos);
        EXPECT_STREQ("a\tb", again.GetData("Psets").Attribute("kind"));
        EXPECT_STREQ(" 1 \xC4\x8D", again.GetData("Psets").FirstChildElement("n")->GetText());
    }
}

// A text whose entities would expand beyond their bound (the fuzz target's finding: 8 KB
// that expand to 5.2 MB) is refused by every reader of user data with its own error, before
// the text is made: a stored document, IFC property data (a definitions answer or a merge),
// a composite's IFC XML. Nothing is read, and a document keeps what it held.
TEST(UserDataReading, EntitiesExpandingBeyondTheirBoundAreRefused)
{
    const std::string amplifying =
        KorvexTest::ReadFileBytes(KorvexTest::DataFile("fuzz/user_data/entity_text_expanding_beyond_the_bound.xml"));
    const std::string refusal = "XML document type not read: its entities expand to more than 1000000 bytes";

    KorvexUserData data;
    EXPECT_EQ(KorvexUserData::ParseErrorBase + TiXmlBase::TIXML_ERROR, data.ReadFromMemory(amplifying.c_str()));
    EXPECT_EQ(refusal, data.GetLastParseErrorMsg());

    IFCUserData ifc;
    const std::string before = KXXMLUtils::CompactText(*ifc.GetRootNode());
    EXPECT_EQ(TiXmlBase::TIXML_ERROR, ifc.Parse(amplifying.c_str()));
    EXPECT_EQ(TiXmlBase::TIXML_ERROR, ifc.Parse(amplifying.c_str(), KXXMLUtils::TextSpace::Condensed));
    EXPECT_EQ(before, KXXMLUtils::CompactText(*ifc.GetRootNode()));

    CompositeStruct composite;
    composite.ifcXml = amplifying;
    KorvexUserData composed;
    EXPECT_EQ("Invalid IFC properties XML: " + refusal,
              Thrown([&] { CMaterialXMLParser::FillCompositeStructUserData(composite, composed); }));
}

namespace
{
// The values a reader reads from a document whatever the layout of its numbers: the JSON
// form's numbers, booleans and structure (its texts left out), the single values read as
// numbers, and the element synchronisation.
Json::Value TypedValues(const Json::Value& json)
{
    if (json.isString())
        return Json::Value();
    Json::Value typed = json;
    if (json.isObject() || json.isArray())
    {
        for (auto member = typed.begin(); member != typed.end(); ++member)
            *member = TypedValues(*member);
    }
    return typed;
}

// What a reader answers for a form it refuses: its message.
Json::Value Refused(const std::string& message)
{
    Json::Value refused;
    refused["refused"] = message;
    return refused;
}

Json::Value UserDataValues(const std::string& xml, bool typedOnly)
{
    KorvexUserData data;
    if (data.ReadFromMemory(xml.c_str()) != 0)
        return Refused(data.GetLastParseErrorMsg());
    Json::Value values;
    data.ToJson(values["json"]);
    values["json"] = WithoutDisplayTexts(values["json"]);
    KorvexXMLProperties properties = data.GetProperties();
    for (const TiXmlElement* e = properties.GetFirstUniqueProperty(); e != nullptr; e = e->NextSiblingElement())
    {
        values["numbers"][e->ValueStr()].append(properties.GetUniquePropertyValue(e->Value(), -1.5));
        values["numbers"][e->ValueStr()].append(Json::Int64(properties.GetUniquePropertyValue(e->Value(), -1LL)));
    }
    const ElementSynchronisationInfo synchronisation = data.GetElementSynchronisation("W1");
    values["synchronisation"] = Json::Value(Json::arrayValue);
    for (const double number : {synchronisation.headingOffset, synchronisation.positionOffset[0],
                                double(synchronisation.syncPosition), double(synchronisation.syncHeading)})
        values["synchronisation"].append(number);
    if (typedOnly)
        values["json"] = TypedValues(values["json"]);
    return values;
}

Json::Value SettingsValues(const std::string& xml, bool typedOnly)
{
    KorvexUserData stored;
    if (stored.ReadFromMemory(xml.c_str()) != 0)
        return Refused(stored.GetLastParseErrorMsg());
    StoredSettings settings(xml);
    Json::Value values;
    settings.DumpPropertiesToJSON(values["json"]);
    for (const std::string& name : values["json"].getMemberNames())
    {
        values["numbers"][name].append(settings.GetPropertyAsDouble(name, -1.5));
        values["numbers"][name].append(settings.GetPropertyAsInt(name, -1));
    }
    if (typedOnly)
        values.removeMember("json");
    return values;
}

Json::Value IfcValues(const std::string& xml, bool typedOnly)
{
    IFCUserData data;
    if (const int error = data.Parse(xml.c_str()))
        return Refused("error " + std::to_string(error));
    Json::Value json;
    data.ToJSON(json);
    json = WithoutDisplayTexts(json);
    // Type names are a fixed set: read alike whatever their layout.
    for (const std::string& set : json["psets"].getMemberNames())
    {
        for (const std::string& property : json["psets"][set]["properties"].getMemberNames())
            json["types"].append(json["psets"][set]["properties"][property]["value_type"]["type"]);
    }
    return typedOnly ? TypedValues(json) : json;
}
} // namespace

// The readers of stored documents (user data, a composite's, project settings, IFC
// properties) read a document as other tools lay it out: compact, indented, with CR LF, a
// byte-order mark or comments between and inside values, declared "utf8", with namespaces
// or CDATA sections, each gives the same values and texts; with each number on a line of
// its own, the same numbers (the texts there keep their white space, as XML readers read
// it). A stored user-data document is UTF-8 and carries no document type: one declaring
// "utf-16" over its UTF-8 bytes is refused with xmllint's error, and one with a document
// type with the markup named, each with its message. IFC property data (merged, or a
// definitions answer) is judged as XML readers judge it: "utf-16" over UTF-8 is refused, a
// document type (with an entity for a value) reads the same.
TEST(UserDataReading, DocumentsReadTheSameInEveryForm)
{
    using Reader = Json::Value (*)(const std::string&, bool);
    const std::string notUserData = "Not a user-data document: ";
    const std::string labelled = "line 1: Document labelled UTF-16 but has UTF-8 content";
    const struct
    {
        std::string fixture;
        Reader read;
        std::string utf16Refusal;
        std::string documentTypeRefusal; // the start of it; empty: read
    } readers[] = {
        {"earlier/user_data.xml", UserDataValues, notUserData + labelled,
         notUserData + "the markup <!DOCTYPE KorvexUserData"},
        {"earlier/composite_user_data.xml", UserDataValues, notUserData + labelled,
         notUserData + "the markup <!DOCTYPE KorvexUserData"},
        {"earlier/project_settings.xml", SettingsValues, notUserData + labelled,
         notUserData + "the markup <!DOCTYPE KorvexUserData"},
        {"model/ifc_value_types.xml", IfcValues, "error 1", ""},
        {"model/ifc_property_kinds.xml", IfcValues, "error 1", ""},
    };
    for (const auto& reader : readers)
    {
        SCOPED_TRACE(reader.fixture);
        const std::vector<KorvexTest::XmlLayout> layouts = KorvexTest::XmlLayouts(
            KorvexTest::ReadFileBytes(KorvexTest::DataFile(reader.fixture)), KorvexTest::ValueLines::Numbers);
        const std::string& compact = layouts.front().text;
        EXPECT_FALSE(reader.read(compact, false).isMember("refused"));
        for (const KorvexTest::XmlLayout& layout : layouts)
        {
            SCOPED_TRACE(layout.name);
            const bool typedOnly = layout.name == "values on lines";
            const Json::Value values = reader.read(layout.text, typedOnly);
            if (layout.declaredEncoding == "utf-16")
                EXPECT_EQ(values, Refused(reader.utf16Refusal));
            else if (layout.documentType && !reader.documentTypeRefusal.empty())
                EXPECT_EQ(values["refused"].asString().rfind(reader.documentTypeRefusal, 0), 0u) << JsonText(values);
            else
                EXPECT_EQ(values, reader.read(compact, typedOnly));
        }
    }
}
