// Element synchronisation settings: read for one element from the user data, written
// back, updated from JSON.

#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "model/KorvexUserData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::ParseJson;

namespace
{
// A user-data document whose synchronisation element holds the children.
std::string Document(const std::string& children)
{
    return "<KorvexUserData><CustomProperties><ElementSynchronisation>" + children +
           "</ElementSynchronisation></CustomProperties></KorvexUserData>";
}

ElementSynchronisationInfo Read(const std::string& children, const std::string& id = "E1")
{
    KorvexUserData data;
    EXPECT_EQ(0, data.ReadFromMemory(Document(children).c_str()));
    return data.GetElementSynchronisation(id);
}

std::string Printed(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.Str();
}
} // namespace

TEST(ElementSynchronisation, WhenSettingsApply)
{
    struct Case
    {
        std::string children;
        bool applies;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"", true, false},
        {"<Target>E1</Target><SyncHeading>1</SyncHeading>", true, true},
        {"<Target>E2</Target><SyncHeading>1</SyncHeading><SyncPosition>plane</SyncPosition>", false, false},
        {"<SyncParentMirror>1</SyncParentMirror><FlippedMirror>1</FlippedMirror>", true, false},
        {"<SyncTopTexture>1</SyncTopTexture>", true, true},
        {"<SyncPosition>cartesian</SyncPosition>", true, true},
        {"<SyncPosition>Cartesian</SyncPosition>", true, false},
        {"<PreserveType>2</PreserveType>", true, true},
        {"<SyncLength>0</SyncLength>", true, false},
    };
    for (const Case& row : cases)
    {
        const ElementSynchronisationInfo info = Read(row.children);
        EXPECT_EQ(row.applies, info.appliesToTarget) << row.children;
        EXPECT_EQ(row.enabled, info.IsEnabled()) << row.children;
    }
}

TEST(ElementSynchronisation, ReadsEveryField)
{
    const ElementSynchronisationInfo info =
        Read("<Parent>P9</Parent><PositionOrigin>1,5</PositionOrigin><HeadingOffset>90</HeadingOffset>"
             "<InclinationOffset>-2.25</InclinationOffset><PositionOffset x=\"1\" y=\"2,5\" z=\"-3\"/>"
             "<SyncPosition>plane</SyncPosition><PositionReference>50</PositionReference>"
             "<SyncFloor>1</SyncFloor><PositionOriginZ>7</PositionOriginZ><PreservedType>Wall</PreservedType>"
             "<SyncLengthParam>L</SyncLengthParam><SyncHeightParam>{0000-0000}</SyncHeightParam>");
    EXPECT_STREQ("E1", info.targetId);
    EXPECT_STREQ("P9", info.parentId);
    EXPECT_DOUBLE_EQ(1.5, info.positionOrigin);
    EXPECT_DOUBLE_EQ(90, info.headingOffset);
    EXPECT_DOUBLE_EQ(-2.25, info.inclinationOffset);
    EXPECT_DOUBLE_EQ(1, info.positionOffset[0]);
    EXPECT_DOUBLE_EQ(2.5, info.positionOffset[1]);
    EXPECT_DOUBLE_EQ(-3, info.positionOffset[2]);
    EXPECT_EQ(ElementSynchronisationInfo::SyncPositionPlane, info.syncPosition);
    EXPECT_EQ(50, info.positionReference);
    EXPECT_TRUE(info.syncFloor);
    EXPECT_FALSE(info.syncHeading);
    EXPECT_DOUBLE_EQ(7, info.positionOriginZ);
    EXPECT_STREQ("Wall", info.preservedType);
    EXPECT_STREQ("L", info.syncLengthParam);
    EXPECT_STREQ("", info.syncHeightParam);
}

TEST(ElementSynchronisation, TooLongIds)
{
    EXPECT_NO_THROW(Read("<PreservedType>" + std::string(79, 'a') + "</PreservedType>"));
    EXPECT_THROW(Read("<PreservedType>" + std::string(80, 'a') + "</PreservedType>"), KXException);
    EXPECT_THROW(Read("<Parent>" + std::string(40, 'a') + "</Parent>"), KXException);
}

TEST(ElementSynchronisation, WritesChildrenInOrder)
{
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(Document("<Target>E1</Target><Extra>x</Extra>").c_str()));
    ElementSynchronisationInfo info = data.GetElementSynchronisation("E1");
    info.parentId.Set("P");
    info.positionOffset[0] = 1234.5678;
    info.positionOffset[1] = 0.5;
    info.headingOffset = 0.1;
    info.syncPosition = 7;
    info.syncTopTexture = true;
    TiXmlElement& element = data.GetData("ElementSynchronisation");
    info.ToXml(element);
    EXPECT_EQ(
        "<ElementSynchronisation><Target>E1</Target><Extra>x</Extra><Parent>P</Parent>"
        "<SyncHeading>0</SyncHeading><SyncInclination>0</SyncInclination><SyncFloor>0</SyncFloor>"
        "<SyncParentMirror>0</SyncParentMirror><SyncExistence>0</SyncExistence><SyncLength>0</SyncLength>"
        "<SyncHeight>0</SyncHeight><PositionReference>0</PositionReference><SyncPosition>no</SyncPosition>"
        "<HeadingOffset>0.1</HeadingOffset><InclinationOffset>0</InclinationOffset>"
        "<PositionOrigin>0</PositionOrigin><PositionOriginZ>0</PositionOriginZ>"
        "<FlippedMirror>0</FlippedMirror><PreserveType>0</PreserveType><PreservedType></PreservedType>"
        "<PositionOffset x=\"1234.57\" y=\"0.5\" z=\"0\" /><SyncLengthParam></SyncLengthParam>"
        "<SyncHeightParam></SyncHeightParam><SyncTopTexture>1</SyncTopTexture></ElementSynchronisation>",
        Printed(element));
    EXPECT_TRUE(data.HasElementSynchronisation());

    // Written back and read again, the settings are the same.
    const ElementSynchronisationInfo again = data.GetElementSynchronisation("E1");
    EXPECT_STREQ("P", again.parentId);
    EXPECT_TRUE(again.syncTopTexture);
    EXPECT_DOUBLE_EQ(0.1, again.headingOffset);

    // Without a target id the target is removed.
    ElementSynchronisationInfo anonymous(element, "");
    anonymous.ToXml(element);
    EXPECT_EQ(nullptr, element.FirstChildElement("Target"));
}

TEST(ElementSynchronisation, FromJson)
{
    struct Case
    {
        std::string json;
        int positionReference;
    };
    const std::vector<Case> cases = {
        {R"({"position_reference":"center"})", 50},
        {R"({"position_reference":"exterior"})", 100},
        {R"({"position_reference":"CENTER"})", -9999},
        {R"({"position_reference":7})", 7},
    };
    for (const Case& row : cases)
    {
        ElementSynchronisationInfo info = Read("");
        info.SetFromJson(ParseJson(row.json));
        EXPECT_EQ(row.positionReference, info.positionReference) << row.json;
    }

    ElementSynchronisationInfo info = Read("<PositionOffset x=\"1\" y=\"2\" z=\"3\"/>");
    info.SetFromJson(ParseJson(R"({"sync_heading":true,"sync_floor":2,"heading_offset":45.5,"parent":"P",
        "position_offset":{"y":-1},"sync_position":"cartesian","target":"X","preserved_type":"T",
        "sync_parent_parameter":1})"));
    EXPECT_TRUE(info.syncHeading);
    EXPECT_TRUE(info.syncFloor);
    EXPECT_DOUBLE_EQ(45.5, info.headingOffset);
    EXPECT_STREQ("P", info.parentId);
    EXPECT_STREQ("E1", info.targetId);
    EXPECT_STREQ("T", info.preservedType);
    EXPECT_DOUBLE_EQ(1, info.positionOffset[0]);
    EXPECT_DOUBLE_EQ(-1, info.positionOffset[1]);
    EXPECT_DOUBLE_EQ(3, info.positionOffset[2]);
    EXPECT_EQ(ElementSynchronisationInfo::SyncPositionCartesian, info.syncPosition);

    // A text where a bool belongs is the JSON library's type error; earlier keys stay.
    EXPECT_THROW(info.SetFromJson(ParseJson(R"({"sync_height":true,"sync_length":"yes"})")),
                 Json::LogicError);
    EXPECT_TRUE(info.syncHeight);
}

TEST(ElementSynchronisation, ThroughTheDocumentJson)
{
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(Document("<Target>E1</Target>").c_str()));
    data.SetFromJson(ParseJson(R"({"element_synchronisation":{"sync_length":1,"position_offset":{"x":2}}})"));
    // The document's own update has no element id: the target is dropped.
    const ElementSynchronisationInfo info = data.GetElementSynchronisation("E7");
    EXPECT_TRUE(info.appliesToTarget);
    EXPECT_TRUE(info.syncLength);
    EXPECT_DOUBLE_EQ(2, info.positionOffset[0]);

    Json::Value json;
    EXPECT_EQ(1, data.ToJson(json));
    const Json::Value& sync = json["element_synchronisation"];
    EXPECT_EQ("1", sync["sync_length"].asString());
    EXPECT_EQ("no", sync["sync_position"].asString());
    EXPECT_EQ(ParseJson(R"({"x":"2","y":"0","z":"0"})"), sync["position_offset"]);
    EXPECT_FALSE(sync.isMember("target"));
}
