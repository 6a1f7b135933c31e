// Element synchronisation settings: read for one element from the user data, written
// back, updated from JSON.

#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "TestSupport.h"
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
    // The children go in as raw XML, so a caller writes them well formed and escaped. An empty
    // text still gives an ElementSynchronisation element, one without children.
    return "<KorvexUserData><CustomProperties><ElementSynchronisation>" + children +
           "</ElementSynchronisation></CustomProperties></KorvexUserData>";
}

// Reads the settings as the element with the id sees them, from a document made for this call. An
// exception from the reading passes through to the caller, which TooLongIds relies on.
ElementSynchronisationInfo Read(const std::string& children, const std::string& id = "E1")
{
    KorvexUserData data;
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void. A failed parse is recorded and the settings are still asked for.
    EXPECT_EQ(0, data.ReadFromMemory(Document(children).c_str()));
    // Returned by value, as the document ends with this function.
    return data.GetElementSynchronisation(id);
}

// The element as one line of XML. Stream printing leaves out indentation and line breaks, and has
// to be set before the element is visited, so that the result can be compared with a single
// literal.
std::string Printed(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.Str();
}
} // namespace

// Two separate answers are checked for element E1: whether the settings are meant for it, and
// whether they switch anything on.
TEST(ElementSynchronisation, WhenSettingsApply)
{
    struct Case
    {
        // Also printed with a failed check, to tell which row it was.
        std::string children;
        bool applies;
        bool enabled;
    };
    // Settings without a target apply to E1, while those for E2 do not, and then count as not
    // enabled although SyncHeading is 1. The two mirror flags alone enable nothing. Position names
    // are case sensitive: "cartesian" enables, "Cartesian" does not. A PreserveType of 2 counts as
    // on, a SyncLength of 0 as off.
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
        // The id is left at its default E1, so the Target child in the row decides whether the
        // settings apply.
        const ElementSynchronisationInfo info = Read(row.children);
        EXPECT_EQ(row.applies, info.appliesToTarget) << row.children;
        EXPECT_EQ(row.enabled, info.IsEnabled()) << row.children;
    }
}

// Numbers are given with a decimal comma as well as a point, and both must read the same whatever
// the field: an element's text or an attribute of PositionOffset.
TEST(ElementSynchronisation, ReadsEveryField)
{
    const ElementSynchronisationInfo info =
        Read("<Parent>P9</Parent><PositionOrigin>1,5</PositionOrigin><HeadingOffset>90</HeadingOffset>"
             "<InclinationOffset>-2.25</InclinationOffset><PositionOffset x=\"1\" y=\"2,5\" z=\"-3\"/>"
             "<SyncPosition>plane</SyncPosition><PositionReference>50</PositionReference>"
             "<SyncFloor>1</SyncFloor><PositionOriginZ>7</PositionOriginZ><PreservedType>Wall</PreservedType>"
             "<SyncLengthParam>L</SyncLengthParam><SyncHeightParam>{0000-0000}</SyncHeightParam>");
    // The input has no Target, so this id is the one the settings were asked for.
    EXPECT_STREQ("E1", info.targetId);
    EXPECT_STREQ("P9", info.parentId);
    // Written "1,5" in the input: the comma is a decimal separator and not the end of the number.
    EXPECT_DOUBLE_EQ(1.5, info.positionOrigin);
    EXPECT_DOUBLE_EQ(90, info.headingOffset);
    EXPECT_DOUBLE_EQ(-2.25, info.inclinationOffset);
    EXPECT_DOUBLE_EQ(1, info.positionOffset[0]);
    EXPECT_DOUBLE_EQ(2.5, info.positionOffset[1]);
    EXPECT_DOUBLE_EQ(-3, info.positionOffset[2]);
    EXPECT_EQ(ElementSynchronisationInfo::SyncPositionPlane, info.syncPosition);
    EXPECT_EQ(50, info.positionReference);
    EXPECT_TRUE(info.syncFloor);
    // SyncHeading is not in the input, and a missing flag reads as off.
    EXPECT_FALSE(info.syncHeading);
    EXPECT_DOUBLE_EQ(7, info.positionOriginZ);
    EXPECT_STREQ("Wall", info.preservedType);
    EXPECT_STREQ("L", info.syncLengthParam);
    EXPECT_STREQ("", info.syncHeightParam);
}

// A text over its limit is refused with an exception and not cut short. For the preserved type the
// limit lies between 79 characters, which pass, and 80, which throw.
TEST(ElementSynchronisation, TooLongIds)
{
    EXPECT_NO_THROW(Read("<PreservedType>" + std::string(79, 'a') + "</PreservedType>"));
    EXPECT_THROW(Read("<PreservedType>" + std::string(80, 'a') + "</PreservedType>"), KXException);
    // The parent id has a lower limit than the preserved type: 40 characters are already too many
    // here, where the other field takes 79.
    EXPECT_THROW(Read("<Parent>" + std::string(40, 'a') + "</Parent>"), KXException);
}

// Writing updates the element in place: children already there keep their position, and the
// missing ones are appended in the writer's fixed order.
TEST(ElementSynchronisation, WritesChildrenInOrder)
{
    KorvexUserData data;
    // Extra is a child the settings do not know. It must survive the writing, ahead of the
    // appended children.
    ASSERT_EQ(0, data.ReadFromMemory(Document("<Target>E1</Target><Extra>x</Extra>").c_str()));
    ElementSynchronisationInfo info = data.GetElementSynchronisation("E1");
    info.parentId.Set("P");
    info.positionOffset[0] = 1234.5678;
    info.positionOffset[1] = 0.5;
    info.headingOffset = 0.1;
    // No position name belongs to 7, so the writer falls back to "no", as the expected text below
    // shows.
    info.syncPosition = 7;
    info.syncTopTexture = true;
    // A reference into the document, so what ToXml writes here is what the later calls on data
    // find.
    TiXmlElement& element = data.GetData("ElementSynchronisation");
    info.ToXml(element);
    // Values never set are written too: flags and numbers as 0, texts as empty elements. Numbers
    // take their short form, 0.1 and 1234.5678, without padding zeros or rounding.
    EXPECT_EQ(
        "<ElementSynchronisation><Target>E1</Target><Extra>x</Extra><Parent>P</Parent>"
        "<SyncHeading>0</SyncHeading><SyncInclination>0</SyncInclination><SyncFloor>0</SyncFloor>"
        "<SyncParentMirror>0</SyncParentMirror><SyncExistence>0</SyncExistence><SyncLength>0</SyncLength>"
        "<SyncHeight>0</SyncHeight><PositionReference>0</PositionReference><SyncPosition>no</SyncPosition>"
        "<HeadingOffset>0.1</HeadingOffset><InclinationOffset>0</InclinationOffset>"
        "<PositionOrigin>0</PositionOrigin><PositionOriginZ>0</PositionOriginZ>"
        "<FlippedMirror>0</FlippedMirror><PreserveType>0</PreserveType><PreservedType></PreservedType>"
        "<PositionOffset x=\"1234.5678\" y=\"0.5\" z=\"0\" /><SyncLengthParam></SyncLengthParam>"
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
    // Built from the element just written but with an empty id, so the Target child left from E1
    // has to be taken out and not merely left unwritten.
    anonymous.ToXml(element);
    EXPECT_EQ(nullptr, element.FirstChildElement("Target"));
}

// An update from JSON changes the keys it names and leaves the others, and it is applied as a
// whole or not at all.
TEST(ElementSynchronisation, FromJson)
{
    struct Case
    {
        std::string json;
        int positionReference;
    };
    // The names "center" and "exterior" stand for 50 and 100 and are matched by case: "CENTER" is
    // not refused but gives -9999. A JSON number is taken as it is, so 7 stays 7.
    const std::vector<Case> cases = {
        {R"({"position_reference":"center"})", 50},
        {R"({"position_reference":"exterior"})", 100},
        {R"({"position_reference":"CENTER"})", -9999},
        {R"({"position_reference":7})", 7},
    };
    for (const Case& row : cases)
    {
        // New settings for each row, so that no row sees the reference set by the one before.
        ElementSynchronisationInfo info = Read("");
        info.SetFromJson(ParseJson(row.json));
        EXPECT_EQ(row.positionReference, info.positionReference) << row.json;
    }

    // The three axes start with different values, so that an update of y alone shows: 1, 2, 3 must
    // become 1, -1, 3.
    ElementSynchronisationInfo info = Read("<PositionOffset x=\"1\" y=\"2\" z=\"3\"/>");
    info.SetFromJson(ParseJson(R"({"sync_heading":true,"sync_floor":2,"heading_offset":45.5,"parent":"P",
        "position_offset":{"y":-1},"sync_position":"cartesian","target":"X","preserved_type":"T",
        "sync_parent_parameter":1})"));
    EXPECT_TRUE(info.syncHeading);
    // Given as 2: a flag takes a number other than 1 as on.
    EXPECT_TRUE(info.syncFloor);
    EXPECT_DOUBLE_EQ(45.5, info.headingOffset);
    EXPECT_STREQ("P", info.parentId);
    // The JSON says "X", but the target is not taken from it: the settings stay with the element
    // they were read for.
    EXPECT_STREQ("E1", info.targetId);
    EXPECT_STREQ("T", info.preservedType);
    EXPECT_DOUBLE_EQ(1, info.positionOffset[0]);
    EXPECT_DOUBLE_EQ(-1, info.positionOffset[1]);
    EXPECT_DOUBLE_EQ(3, info.positionOffset[2]);
    EXPECT_EQ(ElementSynchronisationInfo::SyncPositionCartesian, info.syncPosition);

    // A text that is no number where a flag or a number belongs is refused, and so is a
    // list where a text belongs (the JSON library's type error): nothing changes, the
    // keys before it neither.
    const struct
    {
        const char* json;
        // Null for a row that must fail with the JSON library's own error instead of a
        // KXException.
        const char* message;
    } refused[] = {
        {R"({"sync_height":true,"sync_length":"yes"})", "Not a number: sync_length"},
        {R"({"sync_height":true,"heading_offset":"12,5.3"})", "Not a number: heading_offset"},
        {R"({"sync_height":true,"position_offset":{"x":"1","z":"north"}})", "Not a number: position_offset.z"},
        {R"({"sync_height":true,"parent":[1]})", nullptr},
    };
    // The rows share the settings left by the update above, and the checks after each refusal rely
    // on those values.
    for (const auto& row : refused)
    {
        // Caught by hand, as the kind of exception and its message both depend on the row.
        try
        {
            info.SetFromJson(ParseJson(row.json));
            ADD_FAILURE() << "accepted: " << row.json;
        }
        catch (const KXException& e)
        {
            // A null message never equals a text, so a KXException in the row meant for the
            // library's error fails here.
            EXPECT_STREQ(row.message, e.what()) << row.json;
        }
        catch (const Json::LogicError&)
        {
            EXPECT_EQ(nullptr, row.message) << row.json;
        }
        // Each row also carries a valid sync_height of true. If it were applied before the bad key
        // was found, the flag would be on here.
        EXPECT_FALSE(info.syncHeight) << row.json;
        EXPECT_DOUBLE_EQ(1, info.positionOffset[0]) << row.json;
        EXPECT_DOUBLE_EQ(45.5, info.headingOffset) << row.json;
    }
}

// What the settings' own JSON carries (every value a text) is taken back: flags as "1" and
// "0", numbers and the position reference as their texts; JSON numbers and booleans too.
TEST(ElementSynchronisation, FromTheTextsOfItsOwnJson)
{
    // Starts from settings without values, so what is on or not zero below came from the JSON.
    ElementSynchronisationInfo info = Read("");
    info.SetFromJson(ParseJson(R"({"sync_heading":"1","sync_floor":"0","sync_length":"true","sync_height":"",
        "heading_offset":"12.5","inclination_offset":"-0.25","position_origin":"","position_origin_z":null,
        "position_reference":"100","position_offset":{"x":"1234567.891","y":"1,5","z":"-7"},
        "sync_top_texture":1,"preserve_type":true,"parent":"P7"})"));
    EXPECT_TRUE(info.syncHeading);
    EXPECT_FALSE(info.syncFloor);
    // The word "true" switches a flag on as "1" does, while an empty text leaves sync_height off
    // without being refused.
    EXPECT_TRUE(info.syncLength);
    EXPECT_FALSE(info.syncHeight);
    // Compared exactly, without the few units of tolerance EXPECT_DOUBLE_EQ allows.
    EXPECT_EQ(12.5, info.headingOffset);
    EXPECT_EQ(-0.25, info.inclinationOffset);
    // An empty text and a JSON null are both accepted where a number belongs, and give 0.
    EXPECT_EQ(0.0, info.positionOrigin);
    EXPECT_EQ(0.0, info.positionOriginZ);
    EXPECT_EQ(100, info.positionReference);
    EXPECT_EQ(1234567.891, info.positionOffset[0]);
    EXPECT_EQ(1.5, info.positionOffset[1]);
    EXPECT_EQ(-7.0, info.positionOffset[2]);
    EXPECT_TRUE(info.syncTopTexture);
    EXPECT_TRUE(info.preserveType);
    EXPECT_STREQ("P7", info.parentId);
}

// Offsets keep every digit: through the XML of the user data (read again by a fresh
// document, and by xmllint and Python as the same doubles) and through the JSON the
// system writes, taken back by the document's own update.
TEST(ElementSynchronisation, NumbersKeepEveryDigitThroughXmlAndJson)
{
    // Chosen for the ends of the double range and for awkward digits: 5e-324 is the smallest
    // positive double, 1.7976931348623157e308 the largest finite one, 0.1 has no exact binary
    // form, and -0.0 differs from 0.0 by its sign alone.
    const double values[] = {1234567.891, 98765.4321,  0.1,     -1e-300, 5e-324, 1.2345678901234567e-9,
                             100.0625,    123456789.0, 1.7976931348623157e308, -0.0};
    // Both lists grow in step, two entries for each value, so that texts[i] belongs to expected[i]
    // and Python is asked once after the loop.
    std::vector<std::string> texts;
    std::vector<double> expected;
    KorvexTest::TempDir folder;
    for (const double value : values)
    {
        SCOPED_TRACE(value);
        KorvexUserData data;
        ASSERT_EQ(0, data.ReadFromMemory(Document("<Target>E1</Target>").c_str()));
        ElementSynchronisationInfo info = data.GetElementSynchronisation("E1");
        info.positionOffset[0] = value;
        info.positionOffset[1] = -value;
        // Thirds and sevenths mostly need all 17 significant digits. For 5e-324 both quotients
        // round to 0.
        info.positionOffset[2] = value / 3;
        info.headingOffset = value / 7;
        info.inclinationOffset = -value;
        info.positionOrigin = value;
        info.positionOriginZ = value / 3;
        info.syncHeading = true;
        info.positionReference = 50;
        // The settings must be in the document before it is serialised or turned into JSON, as
        // both work from the document and not from info.
        info.ToXml(data.GetData("ElementSynchronisation"));
        std::string xml;
        data.Serialize(xml);

        // Compares bit patterns, since == would take -0.0 and 0.0 for the same number.
        const auto expectSame = [&](const ElementSynchronisationInfo& read)
        {
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_EQ(KorvexTest::DoubleBits(info.positionOffset[axis]), KorvexTest::DoubleBits(read.positionOffset[axis]));
            EXPECT_EQ(KorvexTest::DoubleBits(info.headingOffset), KorvexTest::DoubleBits(read.headingOffset));
            EXPECT_EQ(KorvexTest::DoubleBits(info.inclinationOffset), KorvexTest::DoubleBits(read.inclinationOffset));
            EXPECT_EQ(KorvexTest::DoubleBits(info.positionOrigin), KorvexTest::DoubleBits(read.positionOrigin));
            EXPECT_EQ(KorvexTest::DoubleBits(info.positionOriginZ), KorvexTest::DoubleBits(read.positionOriginZ));
            EXPECT_TRUE(read.syncHeading);
            EXPECT_EQ(50, read.positionReference);
        };
        KorvexUserData fromXml;
        ASSERT_EQ(0, fromXml.ReadFromMemory(xml.c_str()));
        expectSame(fromXml.GetElementSynchronisation("E1"));

        // The second way starts from the same document but reads into an empty one, so the values
        // can only come through the JSON.
        Json::Value json;
        data.ToJson(json);
        KorvexUserData fromJson;
        fromJson.SetFromJson(json);
        expectSame(fromJson.GetElementSynchronisation("E1"));

        const std::string path = folder.File("sync.xml");
        KorvexTest::WriteFileBytes(path, xml);
        // One number from an attribute and one from an element's text. The expected values below
        // are pushed in the same order.
        texts.push_back(KorvexTest::XPath(path, "string(//PositionOffset/@x)"));
        texts.push_back(KorvexTest::XPath(path, "string(//HeadingOffset)"));
        expected.push_back(value);
        expected.push_back(value / 7);
    }
    const std::vector<std::string> bits = KorvexTest::PythonDoubleBits(texts);
    // Fatal, because the loop indexes bits by the positions in texts.
    ASSERT_EQ(bits.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(bits[i], KorvexTest::DoubleBits(expected[i])) << texts[i];
}

TEST(ElementSynchronisation, ThroughTheDocumentJson)
{
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory(Document("<Target>E1</Target>").c_str()));
    // A partial update: the keys not named keep what the document has.
    data.SetFromJson(ParseJson(R"({"element_synchronisation":{"sync_length":1,"position_offset":{"x":2}}})"));
    // The document's own update has no element id: the target is dropped.
    const ElementSynchronisationInfo info = data.GetElementSynchronisation("E7");
    // Asked for E7 although the document was made for E1: with the target gone, the settings apply
    // to another element as well.
    EXPECT_TRUE(info.appliesToTarget);
    EXPECT_TRUE(info.syncLength);
    EXPECT_DOUBLE_EQ(2, info.positionOffset[0]);

    Json::Value json;
    EXPECT_EQ(1, data.ToJson(json));
    const Json::Value& sync = json["element_synchronisation"];
    // The document's JSON carries texts, so the flag given as the number 1 comes out as "1".
    EXPECT_EQ("1", sync["sync_length"].asString());
    EXPECT_EQ("no", sync["sync_position"].asString());
    // Axes the update did not name are written as "0", and the object holds these three keys and
    // no more.
    EXPECT_EQ(ParseJson(R"({"x":"2","y":"0","z":"0"})"), sync["position_offset"]);
    EXPECT_FALSE(sync.isMember("target"));
    // An empty text is none, in the document as written and as read again.
    EXPECT_TRUE(sync["parent"].isNull());
    // Through XML and back, the JSON must be equal as a whole, including which keys are null.
    std::string text;
    data.Serialize(text);
    KorvexUserData again;
    ASSERT_EQ(0, again.ReadFromMemory(text.c_str()));
    Json::Value reread;
    again.ToJson(reread);
    EXPECT_EQ(json, reread);
}
