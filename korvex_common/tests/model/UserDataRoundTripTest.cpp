// A document's own JSON read back into it changes nothing, through every reader that takes
// it (KorvexUserData::SetFromJson and RestoreFromJson, IFCUserData::SetFromJson, a managed
// host's KorvexUserData_FromJson), and a restore into a fresh document reads back every part
// of the form it was given: over a document holding each part the user-data format has and
// over the documents the previous release wrote.
#include "DLLExport/FlatUserData.h"
#include "Exceptions.h"
#include "TestSupport.h"
#include "XmlLayouts.h"
#include "model/IFCUserData.h"
#include "model/KorvexUserData.h"
#include "platform/SystemStrings.h"
#include "xml/KXXMLUtils.h"
#include "json/JsonUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
// Each part of the format: single values (one with an attribute), multiple values of two
// names interleaved, a property set, IFC properties with a description and IfcText values,
// two sets of one name, element synchronisation for another element, and data children of
// the generic conversion (an attribute, nested children, a list).
const char* const EveryPart =
    "<KorvexUserData version=\"1.0\"><Properties><Unique><note>a &amp; b</note><code Guid=\"g1\">7</code>"
    "</Unique><Multiple><tag>x</tag><layer>L1</layer><tag>y</tag></Multiple></Properties><CustomProperties>"
    "<Psets><Pset Guid=\"p1\" Name=\"Own\"><Property Guid=\"q1\" Name=\"Colour\">red</Property></Pset></Psets>"
    "<IfcProperties><IFCPropertySet><Name>Pset_WallCommon</Name><IFCProperty><Name>FireRating</Name>"
    "<Description>REI class</Description><IFCValueType PrimitiveType=\"string\">IfcText</IFCValueType>"
    "<NominalValue>REI 60</NominalValue></IFCProperty><IFCProperty><Name>Remark</Name>"
    "<Definition>Free text</Definition><IFCValueType PrimitiveType=\"string\">IfcText</IFCValueType>"
    "<NominalValue>none</NominalValue></IFCProperty></IFCPropertySet><IFCPropertySet><Name>Pset_Own</Name>"
    "<IFCProperty><Name>A</Name><NominalValue>1</NominalValue></IFCProperty></IFCPropertySet><IFCPropertySet>"
    "<Name>Pset_Own</Name><IFCProperty><Name>B</Name><NominalValue>2</NominalValue></IFCProperty>"
    "</IFCPropertySet><Updated>2024-05-01 10:00:00</Updated></IfcProperties><ElementSynchronisation>"
    "<Target>W7</Target><Parent>W1</Parent><SyncHeading>1</SyncHeading><PositionOrigin>1.50</PositionOrigin>"
    "</ElementSynchronisation><MaterialData Kind=\"layered\"><Layer><Name>Brick</Name><Width>0.3</Width></Layer>"
    "</MaterialData><Notes><Note>first</Note><Note>second</Note></Notes></CustomProperties></KorvexUserData>";

std::string Compact(const Json::Value& json)
{
    std::string text;
    JsonUtils::WriteCompact(json, text);
    return text;
}

std::string Serialized(const KorvexUserData& user)
{
    std::string text;
    user.Serialize(text);
    return text;
}

std::string FlatSerialized(KorvexUserData* user)
{
    std::string text(static_cast<size_t>(KorvexUserData_Serialize(user, nullptr, 0)), '\0');
    KorvexUserData_Serialize(user, text.data(), static_cast<int32_t>(text.size()));
    return text;
}

std::u16string Taken(char16_t* text)
{
    std::u16string taken = text != nullptr ? std::u16string(text) : std::u16string();
    SysFreeString(text);
    return taken;
}

struct Document
{
    const char* name;
    std::string xml;
};

std::vector<Document> Documents()
{
    std::vector<Document> documents = {{"every part", EveryPart}};
    for (const char* earlier : {"user_data.xml", "ifc_user_data.xml", "composite_user_data.xml"})
        documents.push_back({earlier, KorvexTest::ReadFileBytes(KorvexTest::DataFile(std::string("earlier/") + earlier))});
    return documents;
}
} // namespace

TEST(UserDataRoundTrip, ADocumentsOwnJsonReadBackChangesNothingThroughEveryReader)
{
    const struct
    {
        const char* reader;
        std::function<void(KorvexUserData& user, const Json::Value& json)> read;
    } readers[] = {
        {"SetFromJson", [](KorvexUserData& user, const Json::Value& json) { user.SetFromJson(json); }},
        {"RestoreFromJson", [](KorvexUserData& user, const Json::Value& json) { user.RestoreFromJson(json); }},
        {"IFCUserData::SetFromJson",
         [](KorvexUserData& user, const Json::Value& json)
         {
             if (!json.isMember("ifc_properties"))
                 return;
             IFCUserData ifc(user.GetIfcPropertiesData());
             ifc.SetFromJson(json["ifc_properties"]);
         }},
    };
    for (const Document& document : Documents())
    {
        SCOPED_TRACE(document.name);
        for (const auto& reader : readers)
        {
            SCOPED_TRACE(reader.reader);
            KorvexUserData user;
            ASSERT_EQ(user.ReadFromMemory(document.xml.c_str()), 0) << user.GetLastParseErrorMsg();
            Json::Value json;
            user.ToJson(json);
            // Written once, the JSON shows what the document holds now.
            const std::string before = Serialized(user);
            std::string text;
            JsonUtils::WriteCompact(json, text);
            Json::Value parsed;
            ASSERT_TRUE(JsonUtils::Parse(text, parsed));
            reader.read(user, parsed);
            EXPECT_EQ(Serialized(user), before);
        }

        // A managed host's round trip, read through the flat views too.
        KorvexUserData* flat = KorvexUserData_Create();
        ASSERT_EQ(KorvexUserData_ReadFromMemory(flat, document.xml.c_str()), 0);
        const std::u16string json = Taken(KorvexUserData_ToJson(flat));
        const std::string before = FlatSerialized(flat);
        KorvexUserData_FromJson(flat, json.c_str());
        EXPECT_EQ(FlatSerialized(flat), before);
        EXPECT_EQ(Taken(KorvexUserData_ToJson(flat)), json);
        KorvexUserData_Delete(flat);
    }

    // The description and the value types stay, as the flat views read them.
    KorvexUserData* flat = KorvexUserData_Create();
    ASSERT_EQ(KorvexUserData_ReadFromMemory(flat, EveryPart), 0);
    KorvexUserData_FromJson(flat, Taken(KorvexUserData_ToJson(flat)).c_str());
    IFCUserData* ifc = KorvexUserData_GetIfcProperties(flat);
    IFCUserDataPropertySet* set = IFCUserData_GetPropertySetByName(ifc, u"Pset_WallCommon");
    for (const char16_t* name : {u"FireRating", u"Remark"})
    {
        IFCUserDataProperty* property = IFCUserDataPropertySet_GetPropertyByName(set, name);
        IFCUserDataValueType* type = IFCUserDataProperty_GetValueType(property, 0);
        EXPECT_EQ(Taken(IFCUserDataValueType_GetIfcType(type)), u"IfcText");
        if (std::u16string(name) == u"FireRating")
        {
            EXPECT_EQ(Taken(IFCUserDataProperty_GetDescription(property)), u"REI class");
        }
        IFCUserDataValueType_Delete(type);
        IFCUserDataProperty_Delete(property);
    }
    IFCUserDataPropertySet_Delete(set);
    IFCUserData_Delete(ifc);
    KorvexUserData_Delete(flat);
}

// A restore into a fresh document (a host's stored JSON read back, as the stand-in host reads
// each element) gives the form it was given again: the multiple values, every data child of
// the generic conversion and the element the synchronisation is for included.
TEST(UserDataRoundTrip, ARestoreReadsBackEveryPartOfTheFormItWasGiven)
{
    for (const Document& document : Documents())
    {
        SCOPED_TRACE(document.name);
        KorvexUserData user;
        ASSERT_EQ(user.ReadFromMemory(document.xml.c_str()), 0) << user.GetLastParseErrorMsg();
        Json::Value json;
        user.ToJson(json);
        KorvexUserData restored;
        restored.RestoreFromJson(json);
        Json::Value again;
        restored.ToJson(again);
        EXPECT_EQ(again, json) << Compact(json) << "\n" << Compact(again);
        // Written and read again as XML, it still is.
        KorvexUserData reread;
        ASSERT_EQ(reread.ReadFromMemory(Serialized(restored).c_str()), 0) << reread.GetLastParseErrorMsg();
        Json::Value rereadJson;
        reread.ToJson(rereadJson);
        EXPECT_EQ(rereadJson, json);
    }
    KorvexUserData user;
    ASSERT_EQ(user.ReadFromMemory(EveryPart), 0);
    Json::Value json;
    user.ToJson(json);
    KorvexUserData restored;
    restored.RestoreFromJson(json);
    EXPECT_EQ(std::string(restored.GetElementSynchronisation("W7").parentId), "W1");
    EXPECT_TRUE(restored.GetElementSynchronisation("W7").appliesToTarget);
    EXPECT_FALSE(restored.GetElementSynchronisation("W3").appliesToTarget);
    EXPECT_EQ(restored.GetProperties().GetPropertiesCount("tag"), 2);
}

namespace
{
// IFC properties holding what their JSON form leaves out or shows only in part: descriptions,
// definitions of a value type and of enumeration items, display names of a set, a property,
// a value type and a value, a value type named by its "Name" with a unit, two sets of one
// name each with a property of its own, and the time of the update. Every property has its
// value type, so that writing the JSON adds nothing to the document.
const char* const Described =
    "<KorvexUserData "
    "version=\"1.0\"><Properties><Unique><note>n</note></Unique></Properties><CustomProperties>"
    "<IfcProperties><IFCPropertySet><Name>Pset_WallCommon</Name><DisplayName>Wall common</DisplayName>"
    "<IFCProperty><Name>FireRating</Name><DisplayName>Fire rating</DisplayName><Description>REI "
    "class</Description>"
    "<IFCValueType PrimitiveType=\"string\"><Name>IfcLabel</Name><DisplayName>Label</DisplayName>"
    "<Definition>A label</Definition></IFCValueType><NominalValue>EI 60<DisplayName>EI 60 "
    "minutes</DisplayName>"
    "</NominalValue></IFCProperty><IFCProperty><Name>Width</Name><Description>Overall width</Description>"
    "<IFCValueType PrimitiveType=\"real\"><Name>IfcLengthMeasure</Name><ValueUnit Unit=\"MILLI "
    "METRE\">mm</ValueUnit>"
    "</IFCValueType><NominalValue>250</NominalValue></IFCProperty><IFCProperty Type=\"EnumeratedValue\">"
    "<Name>Status</Name><Description>Life cycle</Description><IFCValueType PrimitiveType=\"string\">IfcLabel"
    "</IFCValueType><EnumerationValue Referenced=\"1\">NEW<Definition>Newly "
    "built</Definition></EnumerationValue>"
    "<EnumerationValue>EXISTING<Definition>Kept as it is</Definition></EnumerationValue></IFCProperty>"
    "</IFCPropertySet><IFCPropertySet><Name>Pset_Own</Name><IFCProperty><Name>A</Name><Description>first own"
    "</Description><IFCValueType "
    "PrimitiveType=\"string\">IfcLabel</IFCValueType><NominalValue>1</NominalValue>"
    "</IFCProperty></IFCPropertySet><IFCPropertySet><Name>Pset_Own</Name><IFCProperty><Name>B</Name>"
    "<Description>second own</Description><IFCValueType PrimitiveType=\"string\">IfcLabel</IFCValueType>"
    "<NominalValue>2</NominalValue></IFCProperty></IFCPropertySet><Updated>2024-05-01 10:00:00</Updated>"
    "</IfcProperties></CustomProperties></KorvexUserData>";

// Each way a document takes JSON: the text of the document before, the JSON to take; the
// document after (empty: the JSON was refused) and the refusal's text.
struct TakenBy
{
    const char* name;
    std::function<std::string(const std::string& xml, const Json::Value& json, std::string& refusal)> take;
};

std::vector<TakenBy> JsonReaders()
{
    const auto document =
        [](const std::string& xml, const std::function<void(KorvexUserData&)>& take, std::string& refusal)
    {
        KorvexUserData user;
        EXPECT_EQ(user.ReadFromMemory(xml.c_str()), 0) << user.GetLastParseErrorMsg();
        try
        {
            take(user);
        }
        catch (const KXException& e)
        {
            refusal = e.what();
        }
        return Serialized(user);
    };
    return {
        {"SetFromJson",
         [document](const std::string& xml, const Json::Value& json, std::string& refusal)
         {
             return document(
                 xml, [&](KorvexUserData& user) { user.SetFromJson(json); }, refusal);
         }},
        {"RestoreFromJson",
         [document](const std::string& xml, const Json::Value& json, std::string& refusal)
         {
             return document(
                 xml, [&](KorvexUserData& user) { user.RestoreFromJson(json); }, refusal);
         }},
        {"IFCUserData::SetFromJson",
         [document](const std::string& xml, const Json::Value& json, std::string& refusal)
         {
             return document(
                 xml,
                 [&](KorvexUserData& user)
                 {
                     IFCUserData ifc(user.GetIfcPropertiesData());
                     ifc.SetFromJson(json["ifc_properties"]);
                 },
                 refusal);
         }},
        {"KorvexUserData_FromJson",
         [](const std::string& xml, const Json::Value& json, std::string&)
         {
             // A refusal reaches the host's report callback; the document tells whether it took.
             KorvexUserData* flat = KorvexUserData_Create();
             EXPECT_EQ(KorvexUserData_ReadFromMemory(flat, xml.c_str()), 0);
             const std::string text = Compact(json);
             KorvexUserData_FromJson(flat, std::u16string(text.begin(), text.end()).c_str());
             const std::string after = FlatSerialized(flat);
             KorvexUserData_Delete(flat);
             return after;
         }},
    };
}

// The text with each of the replacements made where it stands once.
std::string Replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& replacements)
{
    for (const auto& [from, to] : replacements)
    {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
    }
    return text;
}

Json::Value& Property(Json::Value& json, const char* set, const char* name)
{
    return json["ifc_properties"]["psets"][set]["properties"][name];
}
} // namespace

// A host or a page that edits the JSON of a document and hands it back changes what it
// changed, through every reader: one value (its display text, the old value's, goes with it
// unless the edit gives one), a value type's name, a unit, an enumeration item, a set added, a
// property removed, a property of one of two sets of one name. Everything else the document
// holds stays as it was, byte for byte: descriptions, definitions, display names, the value
// types' names and units, the other sets and their order, the time of the update.
TEST(UserDataRoundTrip, AnEditThroughJsonChangesOnlyWhatItChanged)
{
    KorvexUserData source;
    ASSERT_EQ(source.ReadFromMemory(Described), 0) << source.GetLastParseErrorMsg();
    Json::Value read;
    source.ToJson(read);
    // The JSON was written without adding anything to the document.
    const std::string before = Serialized(source);
    ASSERT_EQ(before, Described);
    using Replacements = std::vector<std::pair<std::string, std::string>>;
    const struct
    {
        const char* what;
        std::function<void(Json::Value& json)> edit;
        Replacements expected;
    } edits[] = {
        {"one value, its texts left as they were",
         [](Json::Value& json)
         { Property(json, "Pset_WallCommon", "FireRating")["nominal_value"] = "EI 90"; },
         {{"<NominalValue>EI 60<DisplayName>EI 60 minutes</DisplayName></NominalValue>",
           "<NominalValue>EI 90</NominalValue>"}}},
        {"one value with its texts",
         [](Json::Value& json)
         {
             for (const char* key : {"nominal_value", "value", "display_value"})
                 Property(json, "Pset_WallCommon", "FireRating")[key] = "EI 90";
         },
         {{"<NominalValue>EI 60<DisplayName>EI 60 minutes</DisplayName></NominalValue>",
           "<NominalValue>EI 90</NominalValue>"}}},
        {"one value and a display text of its own",
         [](Json::Value& json)
         {
             Json::Value& property = Property(json, "Pset_WallCommon", "FireRating");
             property["nominal_value"] = property["value"] = "EI 90";
             property["display_value"] = "EI 90 minutes";
         },
         {{"<NominalValue>EI 60<DisplayName>EI 60 minutes</DisplayName></NominalValue>",
           "<NominalValue>EI 90<DisplayName>EI 90 minutes</DisplayName></NominalValue>"}}},
        {"a number",
         [](Json::Value& json)
         {
             Json::Value& width = Property(json, "Pset_WallCommon", "Width");
             width["nominal_value"] = 300.5;
             width["value"] = width["display_value"] = "300.5";
         },
         {{"<NominalValue>250</NominalValue>", "<NominalValue>300.5</NominalValue>"}}},
        {"a value type's name",
         [](Json::Value& json)
         { Property(json, "Pset_WallCommon", "Width")["value_type"]["type"] = "IfcPositiveLengthMeasure"; },
         {{"<Name>IfcLengthMeasure</Name>", "<Name>IfcPositiveLengthMeasure</Name>"}}},
        {"a unit",
         [](Json::Value& json)
         {
             Json::Value& type = Property(json, "Pset_WallCommon", "Width")["value_type"];
             type["unit"] = "METRE";
             type["unit_name"] = "m";
         },
         {{"<ValueUnit Unit=\"MILLI METRE\">mm</ValueUnit>", "<ValueUnit Unit=\"METRE\">m</ValueUnit>"}}},
        {"an enumeration item",
         [](Json::Value& json)
         { Property(json, "Pset_WallCommon", "Status")["enumeration_value"][1]["value"] = "DEMOLISHED"; },
         {{"<EnumerationValue>EXISTING<Definition>", "<EnumerationValue>DEMOLISHED<Definition>"}}},
        {"the enumeration item chosen",
         [](Json::Value& json)
         {
             Json::Value& status = Property(json, "Pset_WallCommon", "Status");
             status["enumeration_value"][0]["referenced"] = false;
             status["enumeration_value"][1]["referenced"] = true;
             status["value"] = status["display_value"] = "EXISTING";
         },
         {{"<EnumerationValue Referenced=\"1\">NEW", "<EnumerationValue>NEW"},
          {"<EnumerationValue>EXISTING", "<EnumerationValue Referenced=\"1\">EXISTING"}}},
        {"a set added",
         [](Json::Value& json)
         {
             Json::Value& set = json["ifc_properties"]["psets"]["Pset_New"];
             set["name"] = "Pset_New";
             Json::Value& property = set["properties"]["X"];
             property["name"] = "X";
             property["value_type"]["primitive_type"] = "string";
             property["value_type"]["type"] = "IfcLabel";
             property["nominal_value"] = property["value"] = property["display_value"] = "x";
         },
         {{"<Updated>",
           "<IFCPropertySet><Name>Pset_New</Name><IFCProperty><Name>X</Name><IFCValueType "
           "PrimitiveType=\"string\">IfcLabel</IFCValueType><NominalValue>x</NominalValue></IFCProperty>"
           "</IFCPropertySet><Updated>"}}},
        {"a property removed",
         [](Json::Value& json)
         { json["ifc_properties"]["psets"]["Pset_WallCommon"]["properties"].removeMember("Width"); },
         {{"<IFCProperty><Name>Width</Name><Description>Overall width</Description><IFCValueType "
           "PrimitiveType=\"real\"><Name>IfcLengthMeasure</Name><ValueUnit Unit=\"MILLI "
           "METRE\">mm</ValueUnit>"
           "</IFCValueType><NominalValue>250</NominalValue></IFCProperty>",
           ""}}},
        {"a kind changed",
         [](Json::Value& json)
         {
             Json::Value& width = Property(json, "Pset_WallCommon", "Width");
             width["type"] = "ListValue";
             width.removeMember("nominal_value");
             width["list_value"].append(250);
             width["list_value"].append(300);
             width["value"] = width["display_value"] = "250, 300";
         },
         {{"<IFCProperty><Name>Width</Name>", "<IFCProperty Type=\"ListValue\"><Name>Width</Name>"},
          {"<NominalValue>250</NominalValue>", "<ListValue>250</ListValue><ListValue>300</ListValue>"}}},
        {"the property of the second of two sets of one name",
         [](Json::Value& json)
         {
             for (const char* key : {"nominal_value", "value", "display_value"})
                 Property(json, "Pset_Own", "B")[key] = "3";
         },
         {{"<NominalValue>2</NominalValue>", "<NominalValue>3</NominalValue>"}}},
    };
    for (const TakenBy& reader : JsonReaders())
    {
        SCOPED_TRACE(reader.name);
        for (const auto& e : edits)
        {
            SCOPED_TRACE(e.what);
            Json::Value edited = read;
            e.edit(edited);
            Json::Value posted;
            ASSERT_TRUE(JsonUtils::Parse(Compact(edited), posted));
            std::string refusal;
            const std::string after = reader.take(before, posted, refusal);
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(after, Replaced(before, e.expected));
        }
        // A change that cannot be made without losing what the JSON leaves out is refused,
        // naming the part, and changes nothing: the items of an enumeration hold definitions
        // that no list item holds.
        Json::Value edited = read;
        Json::Value& status = Property(edited, "Pset_WallCommon", "Status");
        status["type"] = "ListValue";
        status["list_value"].append("NEW");
        status.removeMember("enumeration_value");
        Json::Value posted;
        ASSERT_TRUE(JsonUtils::Parse(Compact(edited), posted));
        std::string refusal;
        EXPECT_EQ(reader.take(before, posted, refusal), before);
        if (std::string(reader.name) != "KorvexUserData_FromJson")
        {
            EXPECT_NE(
                refusal.find(
                    " is not taken: psets/Pset_WallCommon/properties/Status/type cannot change the kind"),
                std::string::npos)
                << refusal;
        }
    }
}

// A document laid out by other tools (indented, CR LF, a byte-order mark, comments, values on
// lines of their own) takes an edit of one value through its JSON as the compact one does:
// the same JSON after, and the description, the value type's definition and unit and the other
// sets still held.
TEST(UserDataRoundTrip, AnEditKeepsWhatADocumentLaidOutOtherwiseHolds)
{
    const auto edited = [](const std::string& xml, Json::Value& after, std::string& kept)
    {
        KorvexUserData user;
        if (user.ReadFromMemory(xml.c_str()) != 0)
            return false;
        Json::Value json;
        user.ToJson(json);
        Property(json, "Pset_WallCommon", "FireRating")["nominal_value"] = "EI 90";
        Property(json, "Pset_WallCommon", "Width")["value_type"]["unit"] = "METRE";
        Json::Value posted;
        EXPECT_TRUE(JsonUtils::Parse(Compact(json), posted));
        user.SetFromJson(posted);
        user.ToJson(after);
        IFCUserData ifc(user.GetIfcPropertiesData());
        IFCUserDataPropertySet set = ifc.GetPropertySet(L"Pset_WallCommon");
        for (const wchar_t* name : {L"FireRating", L"Width", L"Status"})
            kept += KXXMLUtils::WcharToUtf8(set.GetProperty(name).GetPropertyDescription()) + "|";
        kept += KXXMLUtils::WcharToUtf8(set.GetProperty(L"FireRating").GetValueType(0).GetDefinition()) +
                "|" + KXXMLUtils::WcharToUtf8(set.GetProperty(L"Width").GetValueType(0).GetValueUnitName()) +
                "|" + std::to_string(ifc.GetPropertySetsCount());
        return true;
    };
    Json::Value compact;
    std::string compactKept;
    ASSERT_TRUE(edited(Described, compact, compactKept));
    EXPECT_EQ(compactKept, "REI class|Overall width|Life cycle|A label|mm|3");
    EXPECT_EQ(
        compact["ifc_properties"]["psets"]["Pset_WallCommon"]["properties"]["Width"]["value_type"]["unit"],
        "METRE");
    for (const KorvexTest::XmlLayout& layout :
         KorvexTest::XmlLayouts(Described, KorvexTest::ValueLines::Numbers))
    {
        SCOPED_TRACE(layout.name);
        Json::Value after;
        std::string kept;
        // A user-data document declaring "utf-16" over UTF-8, or with a document type, is
        // refused as a document: the reader's own tests say so.
        if (!edited(layout.text, after, kept))
        {
            EXPECT_TRUE(layout.declaredEncoding == "utf-16" || layout.documentType) << layout.name;
            continue;
        }
        EXPECT_EQ(kept, compactKept);
        if (layout.name != "values on lines")
            EXPECT_EQ(after, compact) << Compact(after);
        else
            EXPECT_EQ(after["ifc_properties"]["psets"]["Pset_WallCommon"]["properties"]["FireRating"]
                           ["nominal_value"],
                      "EI 90");
    }
}
