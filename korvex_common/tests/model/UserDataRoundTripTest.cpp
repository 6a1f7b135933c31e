// A document's own JSON read back into it changes nothing, through every reader that takes
// it (KorvexUserData::SetFromJson and RestoreFromJson, IFCUserData::SetFromJson, a managed
// host's KorvexUserData_FromJson), and a restore into a fresh document reads back every part
// of the form it was given: over a document holding each part the user-data format has and
// over the documents the previous release wrote.
#include "DLLExport/FlatUserData.h"
#include "TestSupport.h"
#include "json/JsonUtils.h"
#include "model/IFCUserData.h"
#include "model/KorvexUserData.h"
#include "platform/SystemStrings.h"
#include "xml/KXXMLUtils.h"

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
