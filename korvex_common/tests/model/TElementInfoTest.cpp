/*
 * Checks the header shared by the element records, the words for element types and renovation
 * states, the factory that makes a record from a type, and the writing of geometry. Header tests
 * send parsed text through FromJson and compare either the members or the value that ToJson gives
 * back; one test holds the directly written text against the text of that value. The factory tests
 * reach attributes, placement and quantities through the base class and then compare them with the
 * concrete record. Refusals come as two kinds of exception: KXException for identifiers that are
 * too long and for types without a record, Json::LogicError for values a member cannot take. A
 * failed read keeps the members read before the error, so the order in which the header reads its
 * keys matters.
 */
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "json/JsonUtils.h"
#include "model/TElementInfo.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

using KorvexTest::JsonEquivalent;
using KorvexTest::JsonText;
using KorvexTest::ParseJson;

namespace
{
// Writes into a new object on each call, so the values of two headers, or of one header at two
// moments, can be compared side by side.
Json::Value HeaderJson(const TElementInfoHeader& header)
{
    Json::Value written(Json::objectValue);
    header.ToJson(written);
    return written;
}

TEST(ElementType, WordsBothWays)
{
    // Case does not matter for type words, but nothing is trimmed or shortened: "wall " and
    // "walls" are both unknown.
    const struct
    {
        const char* text;
        TElementType type;
    } cases[] = {
        {"WALL", ElementTypeWall},
        {"Wall", ElementTypeWall},
        {"wall ", ElementTypeUnknown},
        {"", ElementTypeUnknown},
        {"curtain_wall", ElementTypeCurtainWall},
        {"zone", ElementTypeZone},
        {"Skylight", ElementTypeSkylight},
        {"walls", ElementTypeUnknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ElementTypeFromString(c.text), c.type) << '"' << c.text << '"';

    // The position in this list is the numeric value of the type, so the order must follow
    // TElementType. A type added after the zone would need a new word here and a new upper bound
    // in the loop.
    const char* const words[] = {"unknown", "wall",   "slab",     "column", "beam",   "roof", "shell",
                                 "door",    "window", "skylight", "lamp",   "object", "opening",
                                 "mesh",    "morph",  "curtain_wall", "stair", "railing", "zone"};
    for (int type = 0; type <= ElementTypeZone; ++type)
    {
        EXPECT_STREQ(ElementTypeToString(static_cast<TElementType>(type)), words[type]);
        EXPECT_EQ(ElementTypeFromString(words[type]), type);
    }
    // Numbers just outside the range give "error", which keeps them apart from "unknown", the word
    // of type 0.
    EXPECT_STREQ(ElementTypeToString(static_cast<TElementType>(19)), "error");
    EXPECT_STREQ(ElementTypeToString(static_cast<TElementType>(-1)), "error");
}

TEST(ElementType, RenovationWordsAreExact)
{
    EXPECT_EQ(RenovationStatusFromString("new"), 0);
    EXPECT_EQ(RenovationStatusFromString("existing"), 1);
    EXPECT_EQ(RenovationStatusFromString("demolished"), 2);
    // "undefined" is a proper word for -1, but text that is not recognised gives -1 as well, so
    // the result alone does not tell them apart. Unlike the type words, these depend on case.
    EXPECT_EQ(RenovationStatusFromString("undefined"), -1);
    EXPECT_EQ(RenovationStatusFromString("Existing"), -1);
    EXPECT_EQ(RenovationStatusFromString(""), -1);
}

TEST(TElementInfoHeader, NewRecordWritesOnlyItsFiveKeys)
{
    // A floor that was never set is written as -2147483648, the smallest 32-bit number, and is not
    // left out. The optional identifiers are empty and leave no key.
    TWallInfo wall(TStringId("W1"));
    EXPECT_TRUE(JsonEquivalent(HeaderJson(wall.header),
              ParseJson(R"({"id":"W1","type":"wall","floor":-2147483648,"layer":0,"renovation":"existing"})")));
    // Braces are needed around the empty identifier: with round brackets C++ would take the line
    // for the declaration of a function named zone.
    TZoneInfo zone{TStringId()};
    EXPECT_TRUE(JsonEquivalent(HeaderJson(zone.header),
              ParseJson(R"({"id":"","type":"zone","floor":-2147483648,"layer":0,"renovation":"existing"})")));
}

TEST(TElementInfoHeader, WritesSetIdentifiersAndRenovationWords)
{
    TElementInfoHeader header;
    header.id = "E";
    header.type = ElementTypeMorph;
    header.group = "G";
    header.hotlink = "H";
    header.floor = 3;
    header.layer = -4;
    header.renovation_filter = "RF";
    header.team_owner = "O";
    header.team_lock = "L";
    header.design_option = std::string(79, 'd');
    const struct
    {
        // States -1 to 2 have words; 7 and -2 stand for numbers beyond either end and are written
        // as an error text, not refused.
        int32_t renovation;
        const char* word;
    } renovations[] = {{-1, "undefined"}, {0, "new"}, {1, "existing"}, {2, "demolished"},
                       {7, "invalid renovation"}, {-2, "invalid renovation"}};
    for (const auto& c : renovations)
    {
        header.renovation = c.renovation;
        Json::Value expected = ParseJson(R"({"id":"E","type":"morph","group":"G","hotlink":"H","floor":3,
            "layer":-4,"renovation_filter":"RF","team_owner":"O","team_lock":"L"})");
        expected["renovation"] = c.word;
        expected["design_option"] = std::string(79, 'd');
        EXPECT_EQ(HeaderJson(header), expected) << c.renovation;
    }
}

// The text written straight from the header is the text of its JSON value.
TEST(TElementInfoHeader, WrittenTextIsTheTextOfItsValue)
{
    // The values contain a quote, a backslash, a control character and a character outside ASCII,
    // the places where a hand-written text most easily differs from that of the JSON writer.
    const auto full = [](TElementInfoHeader& h)
    {
        h.group = "g";
        h.hotlink = "h\"q";
        h.renovation_filter = "\xC4\x8D\x01";
        h.team_owner = "o";
        h.team_lock = "l\\";
        h.design_option = std::string(79, 'd');
    };
    struct Case
    {
        const char* name;
        std::function<void(TElementInfoHeader&)> set;
    };
    // The non-ASCII identifier ends in \xC3, a lead byte with nothing after it, so broken UTF-8
    // must come out the same on both ways too. Type 99 and state 4 do the same for numbers without
    // a word.
    const Case cases[] = {
        {"new record", [](TElementInfoHeader&) {}},
        {"every member", full},
        {"extreme numbers",
         [](TElementInfoHeader& h)
         {
             // Both ends of the 32-bit range are used, because the smallest number has no positive
             // counterpart and is easy to get wrong when digits are written by hand.
             h.floor = INT32_MIN;
             h.layer = INT32_MAX;
             h.renovation = -7;
         }},
        {"past the known states", [](TElementInfoHeader& h) { h.renovation = 4; h.type = static_cast<TElementType>(99); }},
        {"non-ASCII id", [](TElementInfoHeader& h) { h.id = "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3"; h.design_option = "x"; }},
        {"some identifiers", [](TElementInfoHeader& h) { h.team_lock = "t"; h.group = "\x7F"; }},
    };
    for (const Case& c : cases)
    {
        TElementInfoHeader header;
        header.id = "W1";
        header.type = ElementTypeWall;
        // The case runs after the identifier and type are set, so it can overwrite either of them.
        c.set(header);
        Json::Value value;
        header.ToJson(value);
        std::string expected;
        JsonUtils::WriteCompact(value, expected);
        // The bracket put in first shows that WriteJson appends to the text and does not replace
        // it.
        std::string written = "[";
        header.WriteJson(written);
        EXPECT_EQ(written, "[" + expected) << c.name;
    }
}

TEST(TElementInfoHeader, ReadsEachKeyAndKeepsAbsentOnes)
{
    // Identifiers given as 0, "0" or null become empty. Types and renovation states are read as
    // words only: the numbers 2 and 1 are not taken as codes but give unknown and -1. Floor and
    // layer accept whole numbers in other forms, so "3" gives 3, 2.0 gives 2, true gives 1 and
    // null gives 0.
    const struct
    {
        const char* json;
        const char* id;
        TElementType type;
        int32_t floor;
        int32_t layer;
        int32_t renovation;
        const char* group;
    } cases[] = {
        {R"({})", "OLD", ElementTypeDoor, 5, 6, 2, "G0"},
        {R"({"id":1234})", "1234", ElementTypeDoor, 5, 6, 2, "G0"},
        {R"({"id":0})", "", ElementTypeDoor, 5, 6, 2, "G0"},
        {R"({"id":"0"})", "", ElementTypeDoor, 5, 6, 2, "G0"},
        {R"({"id":"{00000000-0000-0000-0000-000000000000}"})", "", ElementTypeDoor, 5, 6, 2, "G0"},
        {R"({"id":null})", "", ElementTypeDoor, 5, 6, 2, "G0"},
        {R"({"type":"SLAB","renovation":"new"})", "OLD", ElementTypeSlab, 5, 6, 0, "G0"},
        {R"({"type":"slab ","renovation":"Existing"})", "OLD", ElementTypeUnknown, 5, 6, -1, "G0"},
        {R"({"type":2,"renovation":1})", "OLD", ElementTypeUnknown, 5, 6, -1, "G0"},
        {R"({"floor":"3","layer":"-4"})", "OLD", ElementTypeDoor, 3, -4, 2, "G0"},
        {R"({"floor":2.0,"layer":true})", "OLD", ElementTypeDoor, 2, 1, 2, "G0"},
        {R"({"floor":null,"layer":-7})", "OLD", ElementTypeDoor, 0, -7, 2, "G0"},
        {R"({"group":"g1"})", "OLD", ElementTypeDoor, 5, 6, 2, "g1"},
        {R"({"group":""})", "OLD", ElementTypeDoor, 5, 6, 2, ""},
    };
    for (const auto& c : cases)
    {
        TElementInfoHeader header;
        // None of the start values is a default or a likely result of a failed conversion, so a
        // row that repeats them proves the member was left alone.
        header.id = "OLD";
        header.type = ElementTypeDoor;
        header.floor = 5;
        header.layer = 6;
        header.renovation = 2;
        header.group = "G0";
        header.FromJson(ParseJson(c.json));
        EXPECT_STREQ(header.id, c.id) << c.json;
        EXPECT_EQ(header.type, c.type) << c.json;
        EXPECT_EQ(header.floor, c.floor) << c.json;
        EXPECT_EQ(header.layer, c.layer) << c.json;
        EXPECT_EQ(header.renovation, c.renovation) << c.json;
        EXPECT_STREQ(header.group, c.group) << c.json;
    }
}

// A value the host cannot take (a fraction, a number past the int range, a text that is no
// whole number) is refused with the member's name, never cut or dropped for the old value.
TEST(TElementInfoHeader, RefusesValuesItCannotTakeNamingTheMember)
{
    // 2147483648 and -2147483649 are one step outside the 32-bit range on either side. 4294967296
    // is 2 to the power of 32 and would become 0 if its upper bits were cut off. Some rows give
    // only the beginning of the message.
    const struct
    {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"layer":2147483648})", "The member \"layer\" takes a whole number from -2147483648 to 2147483647, not 2147483648"},
        {R"({"layer":"abc"})", "The member \"layer\" takes a whole number from -2147483648 to 2147483647, not \"abc\""},
        {R"({"floor":1.5})", "The member \"floor\" takes a whole number from -2147483648 to 2147483647, not 1.5"},
        {R"({"floor":"3abc"})", "The member \"floor\" takes a whole number from -2147483648 to 2147483647, not \"3abc\""},
        {R"({"floor":-2147483649})", "The member \"floor\" takes a whole number"},
        {R"({"layer":[1]})", "The member \"layer\" takes a whole number"},
        {R"({"id":12.9})", "The member \"id\" takes a text or a whole number from -2147483648 to 2147483647, not 12.9"},
        {R"({"group":4294967296})", "The member \"group\" takes a text or a whole number"},
    };
    for (const auto& c : cases)
    {
        TElementInfoHeader header;
        header.layer = 6;
        // This text stays when nothing is thrown, so the comparison below fails and shows that the
        // value was accepted.
        std::string error = "(none)";
        try
        {
            header.FromJson(ParseJson(c.json));
        }
        catch (const Json::LogicError& e)
        {
            error = e.what();
        }
        // Searching backwards from position 0 can only match at the very start, so this tests that
        // the message begins with the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.json << ": " << error;
    }
}

TEST(TElementInfoHeader, RoundTripsEveryMember)
{
    TElementInfoHeader header;
    header.FromJson(ParseJson(R"({"id":"A","type":"opening","group":"G","hotlink":"H","floor":-1,"layer":2,
        "renovation":"demolished","renovation_filter":"F","team_owner":"O","team_lock":"L","design_option":"D"})"));
    TElementInfoHeader copy;
    copy.FromJson(HeaderJson(header));
    EXPECT_EQ(HeaderJson(copy), HeaderJson(header));
    // Comparing the two headers alone would not notice a member lost in the first read, since the
    // copy would lack it too. The literal text closes that gap.
    EXPECT_TRUE(JsonEquivalent(JsonText(HeaderJson(copy)),
              JsonText(ParseJson(R"({"design_option":"D","floor":-1,"group":"G","hotlink":"H","id":"A","layer":2,
        "renovation":"demolished","renovation_filter":"F","team_lock":"L","team_owner":"O","type":"opening"})"))));
}

TEST(TElementInfoHeader, TooLongIdentifiersThrowAndKeepWhatWasReadBefore)
{
    const struct
    {
        // The limit is the longest text still accepted: 39 characters pass and 40 throw, while
        // design_option takes 79 and refuses 80.
        const char* key;
        size_t longest;
    } limits[] = {{"id", 39}, {"group", 39}, {"hotlink", 39}, {"team_lock", 39}, {"design_option", 79}};
    for (const auto& limit : limits)
    {
        TElementInfoHeader header;
        Json::Value source(Json::objectValue);
        source[limit.key] = std::string(limit.longest, 'a');
        header.FromJson(source);
        EXPECT_EQ(HeaderJson(header)[limit.key].asString(), std::string(limit.longest, 'a')) << limit.key;

        TElementInfoHeader refused;
        source[limit.key] = std::string(limit.longest + 1, 'b');
        source["type"] = "beam"; // read before every identifier but "id"
        try
        {
            refused.FromJson(source);
            ADD_FAILURE() << limit.key << " of " << limit.longest + 1 << " characters was accepted";
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), "Too long string ID") << limit.key;
        }
        // Empty identifiers other than "id" are not written at all, so the lookup needs an empty
        // text as its fallback.
        EXPECT_EQ(HeaderJson(refused).get(limit.key, "").asString(), "") << limit.key << " keeps its old value";
        // "id" is read before the type, so when it is refused the type has not been read yet and
        // there is nothing to check.
        if (std::string(limit.key) != "id")
        {
            EXPECT_EQ(refused.type, ElementTypeBeam) << "the type read before " << limit.key << " stays";
        }
    }
}

TEST(TElementInfoHeader, WrongJsonKindsRaiseTheJsonLibrarysError)
{
    // Lists and objects have no text form, so where a word or identifier is expected they end in
    // JsonCpp's exception and not in a KXException.
    for (const char* json : {R"({"type":[1]})", R"({"renovation":{"a":1}})", R"({"group":["g"]})"})
    {
        TElementInfoHeader header;
        EXPECT_THROW(header.FromJson(ParseJson(json)), Json::LogicError) << json;
    }
}

TEST(CreateElementInfo, MakesTheRecordClassOfEachType)
{
    const struct
    {
        TElementType type;
        // Type descriptions cannot be copied, so each row holds a reference to one.
        const std::type_info& record;
    } cases[] = {
        {ElementTypeWall, typeid(TWallInfo)},         {ElementTypeSlab, typeid(TSlabInfo)},
        {ElementTypeColumn, typeid(TColumnInfo)},     {ElementTypeBeam, typeid(TBeamInfo)},
        {ElementTypeRoof, typeid(TRoofInfo)},         {ElementTypeShell, typeid(TShellInfo)},
        {ElementTypeDoor, typeid(TDoorInfo)},         {ElementTypeWindow, typeid(TWindowInfo)},
        {ElementTypeSkylight, typeid(TSkylightInfo)}, {ElementTypeLamp, typeid(TLampInfo)},
        {ElementTypeObject, typeid(TObjectInfo)},     {ElementTypeOpening, typeid(TOpeningInfo)},
        {ElementTypeZone, typeid(TZoneInfo)},
    };
    for (const auto& c : cases)
    {
        std::unique_ptr<TElementInfo> info = CreateElementInfo(c.type, TStringId("X7"), 0.5);
        // The record is used right after this, so the test has to stop here if there is none.
        ASSERT_NE(info, nullptr);
        // typeid gives the class actually created only when it is applied to the object itself;
        // applied to the pointer it would give the pointer's type.
        const TElementInfo& record = *info;
        EXPECT_EQ(typeid(record), c.record) << ElementTypeToString(c.type);
        EXPECT_EQ(info->header.type, c.type);
        EXPECT_STREQ(info->header.id, "X7");
        EXPECT_TRUE(info->solid_operations.operators.empty());
        EXPECT_TRUE(info->geometry.shapes.empty());
        // Every holder writes an object (the placement of most types may stay empty).
        Json::Value attributes(Json::objectValue), placement(Json::objectValue), quantities(Json::objectValue);
        info->GetAttributes().ToJson(attributes);
        info->GetPlacement().ToJson(placement);
        info->GetQuantities().ToJson(quantities);
        EXPECT_TRUE(attributes.isObject() && placement.isObject() && quantities.isObject());
        // Every type in the table writes at least one quantity even for a new record, unlike the
        // placement, which may stay empty.
        EXPECT_FALSE(quantities.empty()) << ElementTypeToString(c.type);
    }
}

TEST(CreateElementInfo, MinimumOpeningSizeGoesToWallsSlabsRoofsAndShells)
{
    const auto wall = CreateElementInfo(ElementTypeWall, TStringId("W"), 0.25);
    // The direct comparison of floating-point numbers holds because 0.25 and 0.75 have an exact
    // binary form.
    EXPECT_EQ(static_cast<TWallInfo&>(*wall).quantities.min_opening_size, 0.25);
    for (TElementType type : {ElementTypeSlab, ElementTypeRoof, ElementTypeShell})
    {
        const auto info = CreateElementInfo(type, TStringId("S"), 0.75);
        // Slabs, roofs and shells share this quantities class. A cast to a reference throws when
        // the object is of another class, so a wrong holder fails the test and is not read as
        // something else.
        const auto& quantities = dynamic_cast<const THorizontalStructureQuantitiesHolder&>(info->GetQuantities());
        EXPECT_EQ(quantities.min_opening_size, 0.75) << ElementTypeToString(type);
    }
    const auto door = CreateElementInfo(ElementTypeDoor, TStringId("D"), 0.25);
    Json::Value quantities(Json::objectValue);
    // The value is looked for in the written text, so it would be found under whatever key it
    // appeared.
    door->GetQuantities().ToJson(quantities);
    EXPECT_EQ(JsonText(quantities).find("0.25"), std::string::npos) << "doors drop the value";
}

TEST(CreateElementInfo, RefusesTypesWithoutRecordClass)
{
    // 13 to 17 are mesh, morph, curtain wall, stair and railing, which have words but no record
    // class. 18 is left out because the zone has one; 19 and -1 lie outside the range.
    for (int type : {0, 13, 14, 15, 16, 17, 19, -1})
    {
        try
        {
            CreateElementInfo(static_cast<TElementType>(type), TStringId("X"), 0.0);
            ADD_FAILURE() << "type " << type << " made a record";
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), "Unsupported element type");
            EXPECT_EQ(e.GetErrorCode(), 0);
        }
    }
}

TEST(TElementInfo, HoldersReachTheRecordsOwnData)
{
    TWallInfo wall(TStringId("W"));
    // Both sides are converted to the same base class first, because in a class with several bases
    // each part can have its own address.
    EXPECT_EQ(&wall.GetAttributes(), static_cast<IJsonDeSerializable*>(&wall.attributes));
    EXPECT_EQ(wall.placement.element_placement, static_cast<TElementPlacement*>(&wall.placement));
    EXPECT_EQ(wall.quantities.composite_quantities, static_cast<TCompositeQuantities*>(&wall.quantities));
    TZoneInfo zone(TStringId("Z"));
    EXPECT_EQ(zone.placement.zone_placement, static_cast<TZonePlacement*>(&zone.placement));
    TDoorInfo door(TStringId("D"));
    // A door's parameters point at storage inside its own attributes, whereas an opening starts
    // without any and has a null pointer.
    EXPECT_EQ(door.attributes.parameters, &door.attributes.storage);
    TOpeningInfo opening(TStringId("O"));
    EXPECT_EQ(opening.attributes.parameters, nullptr);

    // A host copies the plain struct out and back in: the back pointer keeps naming the holder.
    TWallPlacement copy = wall.placement;
    copy.height = 3.0;
    // The cast limits the assignment to the plain part of the holder, so its other base classes
    // are not touched. The copy was taken from this same wall, so the back pointer it brings along
    // still names this holder.
    static_cast<TWallPlacement&>(wall.placement) = copy;
    EXPECT_EQ(wall.placement.element_placement, static_cast<TElementPlacement*>(&wall.placement));
    EXPECT_EQ(wall.placement.height, 3.0);
}

TEST(TElementInfo, WritingThroughTheBaseReachesTheConcreteHolders)
{
    std::unique_ptr<TElementInfo> info = CreateElementInfo(ElementTypeWall, TStringId("W"), 0.0);
    info->GetPlacement().FromJson(ParseJson(R"({"height":2.5})"));
    Json::Value placement(Json::objectValue);
    // Through a const reference the call picks the read-only accessor, while the call on the
    // pointer above uses the one that allows reading into the record. Both have to lead to the
    // same placement.
    const TElementInfo& record = *info;
    record.GetPlacement().ToJson(placement);
    EXPECT_TRUE(JsonEquivalent(placement["height"], 2.5));
    // Looking at the concrete record proves that the value landed in its own member, not in a
    // temporary holder.
    EXPECT_EQ(static_cast<TWallInfo&>(*info).placement.height, 2.5);
}
} // namespace

TEST(TElementGeometry, WritesTheNormalAlwaysAndEachListOnlyWhenItHasEntries)
{
    TElementGeometry geometry;
    geometry.outside_normal.y = -1.0;
    // ToJson is given a null value here and has to make an object of it by itself.
    Json::Value bare;
    geometry.ToJson(bare);
    EXPECT_TRUE(JsonEquivalent(bare, ParseJson(R"({"outside_normal":{"x":0,"y":-1,"z":0}})")));

    geometry.shapes.resize(2);
    // Only the second shape gets a color, so the check at index 1 would fail if the order were
    // changed.
    geometry.shapes[1].color = 3;
    geometry.materials.resize(1);
    Json::Value full;
    geometry.ToJson(full);
    ASSERT_EQ(full["shapes"].size(), 2u);
    EXPECT_EQ(full["shapes"][1]["color"], 3) << "in list order";
    Json::Value shape;
    // The expected entry comes from the shape's own ToJson, so this test stays valid when the keys
    // of a shape change; it covers only how the list is put together.
    geometry.shapes[0].ToJson(shape);
    EXPECT_EQ(full["shapes"][0], shape);
    ASSERT_EQ(full["materials"].size(), 1u);
    Json::Value material;
    geometry.materials[0].ToJson(material);
    EXPECT_EQ(full["materials"][0], material);
}
