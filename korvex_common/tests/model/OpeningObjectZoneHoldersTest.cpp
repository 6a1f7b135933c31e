/*
 * Checks how the holders for the attributes, placement and quantities of doors, windows, openings,
 * skylights, objects, lamps and zones turn into JSON and back. A test fills fields by hand or
 * through FromJson, then compares what Written gives with a JSON literal, or looks at the fields
 * directly. Reading and writing do not mirror each other: some members are written but never read,
 * and a missing member keeps the old value in some places and resets it in others. Many cases
 * therefore start from a value that differs from the default. Every test builds its own holders,
 * so the tests share no state and need no order.
 */
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "model/TElementInfo.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstring>
#include <string>

using KorvexTest::JsonEquivalent;
using KorvexTest::JsonText;
using KorvexTest::ParseJson;
using KorvexTest::Written;

namespace
{
TEST(TOpeningHolders, NewRecordsWriteTheSameJson)
{
    // A fresh door writes "center", the word for fix_point 1, although a missing "fix_point" reads
    // as 0. The default of a new record and the result of reading an empty object are thus two
    // different things, and a change to either alters stored data.
    TDoorInfo door(TStringId("D"));
    EXPECT_TRUE(JsonEquivalent(Written(door.attributes), ParseJson(R"({"width":0,"height":0,"has_reveal":false})")));
    EXPECT_TRUE(JsonEquivalent(Written(door.placement),
                               ParseJson(R"({"lower":0,"fix_point":"center","location":0,"direction":{"x":0,"y":0},
                                   "reveal_offset":0,"direction_z":"vertical"})")));
    TOpeningInfo opening(TStringId("O"));
    EXPECT_TRUE(JsonEquivalent(Written(opening.attributes), ParseJson(R"({"width":0,"height":0})")));
    EXPECT_TRUE(JsonEquivalent(Written(opening.placement),
                               ParseJson(R"({"lower":0,"fix_point":"center","location":0,"direction":{"x":0,"y":0},
                                   "reveal_offset":0,"direction_z":"vertical","shape_type":"rectangular",
                                   "vertical":false})")));
    TSkylightInfo skylight(TStringId("S"));
    EXPECT_TRUE(JsonEquivalent(Written(skylight.attributes),
                               ParseJson(R"({"width":0,"height":0,"azimuth_angle":0,"elevation_angle":0})")));
    // A default Json::Value is null and becomes an object as soon as a member is assigned, so a
    // null after ToJson proves that no member was set.
    Json::Value placement;
    skylight.placement.ToJson(placement);
    EXPECT_TRUE(placement.isNull()) << "nothing is written for a skylight's placement";
}

TEST(TOpeningHolders, AttributesBothWaysWithParameters)
{
    TWindowInfo window(TStringId("WI"));
    // The height comes as text with a decimal comma. It has to be read as 1.2, and it goes out as
    // a number, which is why the expected copy gets 1.2 in its place.
    const Json::Value source = ParseJson(R"({"pen":"1","material":"M","parent":"W1","width":0.9,"height":"1,2",
        "object":"OBJ","object_type":"T","label":"L","name":"N","has_reveal":true,"par":{"A":1.5,"B":"text"}})");
    window.attributes.FromJson(source);
    EXPECT_STREQ(window.attributes.name, "") << "the name is the host's";
    // The members A and B of "par" become one record apiece, whatever the type of their values.
    EXPECT_EQ(window.attributes.storage.records.size(), 2u);
    // FromJson left the name empty, so it is set here by hand; otherwise the output could not
    // match the "name" in the source.
    window.attributes.name = "N";
    Json::Value expected = source;
    expected["height"] = 1.2;
    EXPECT_TRUE(JsonEquivalent(Written(window.attributes), expected));

    // A skylight keeps its parameters away from the web UI, both ways.
    TSkylightAttributesHolder skylight;
    skylight.storage.AddStringParam(std::string("kept"));
    TParameter parameter;
    parameter.name = "X";
    parameter.kind = TParameter::KindNumber;
    // This record gives the writer something to put under "par", so the missing key below means
    // the skylight holds it back. The count staying at 1 after the read shows that Y was not
    // appended.
    skylight.storage.records.push_back(parameter);
    skylight.FromJson(ParseJson(R"({"par":{"Y":2},"azimuth_angle":30,"elevation_angle":"45"})"));
    EXPECT_EQ(skylight.storage.records.size(), 1u);
    EXPECT_FALSE(Written(skylight).isMember("par"));
    EXPECT_EQ(skylight.elevation_angle, 45);
    // An opening has no parameters: "par" is neither read nor written.
    TOpeningAttributesHolder opening;
    opening.FromJson(ParseJson(R"({"par":{"Y":2},"width":2})"));
    EXPECT_TRUE(JsonEquivalent(Written(opening), ParseJson(R"({"width":2,"height":0})")));
}

TEST(TOpeningHolders, DoorPlacementWordsBothWays)
{
    // Numbers outside 0 to 2 do not survive a round trip: 7 and -1 both go out as the same
    // fallback word, which reads back as 0. The words are compared letter for letter, so the
    // spelling here is part of the format.
    const struct
    {
        int32_t fixPoint;
        const char* written;
        int32_t readBack;
    } fixPoints[] = {{0, "begin", 0}, {1, "center", 1}, {2, "end", 2}, {7, "unkwnown", 0}, {-1, "unkwnown", 0}};
    for (const auto& c : fixPoints)
    {
        TDoorPlacementHolder placement;
        placement.fix_point = c.fixPoint;
        // Odd values choose "as wall". The comparison is with 0 and not with 1 because -1 % 2 is
        // -1 in C++, so the row with -1 gives true just like 1 and 7.
        placement.direction_z = c.fixPoint % 2 != 0;
        const Json::Value written = Written(placement);
        EXPECT_EQ(written["fix_point"].asString(), c.written);
        EXPECT_EQ(written["direction_z"].asString(), placement.direction_z ? "as wall" : "vertical");
        TDoorPlacementHolder read;
        // Starting from the opposite flag means a match can only come from the word that was read,
        // for "vertical" as well as for "as wall".
        read.direction_z = !placement.direction_z;
        read.FromJson(written);
        EXPECT_EQ(read.fix_point, c.readBack) << c.written;
        EXPECT_EQ(read.direction_z, placement.direction_z) << c.written;
    }

    // The words are case-sensitive: "END" reads as 0 and not 2, and "As wall" reads as false.
    const struct
    {
        const char* json;
        int32_t fixPoint;
        bool directionZ;
    } reads[] = {
        {R"({})", 0, false},
        {R"({"fix_point":"END","direction_z":"As wall"})", 0, false},
        {R"({"fix_point":"center","direction_z":"as wall"})", 1, true},
        {R"({"fix_point":"end","direction_z":"vertical"})", 2, false},
    };
    for (const auto& c : reads)
    {
        TDoorPlacementHolder placement;
        // Both fields start away from their fallbacks, so the row with an empty object shows that
        // a missing word resets them to 0 and false and does not keep what was there.
        placement.fix_point = 2;
        placement.direction_z = true;
        placement.FromJson(ParseJson(c.json));
        EXPECT_EQ(placement.fix_point, c.fixPoint) << c.json;
        EXPECT_EQ(placement.direction_z, c.directionZ) << c.json;
    }

    TDoorPlacementHolder placement;
    // The direction is read coordinate by coordinate. The JSON brings only y, so x stays 5, while
    // the missing "fix_point" falls back to "begin" in the same call.
    placement.direction_x = 5;
    placement.FromJson(ParseJson(R"({"lower":0.9,"location":"2.5","reveal_offset":0.1,"direction":{"y":1}})"));
    EXPECT_TRUE(JsonEquivalent(Written(placement),
                               ParseJson(R"({"lower":0.9,"fix_point":"begin","location":2.5,"direction":{"x":5,"y":1},
                                   "reveal_offset":0.1,"direction_z":"vertical"})")));
}

TEST(TOpeningHolders, OpeningPlacementShapeTypes)
{
    const struct
    {
        const char* word;
        int32_t read;
    } reads[] = {{"oval", 1}, {"polygon", 2}, {"rectangular", 0}, {"Circular", 1}, {"circular", 1}};
    for (const auto& c : reads)
    {
        TOpeningPlacementHolder placement;
        // With 1 as the start value, "oval" and "Circular" ending at 1 shows that an unknown word
        // does not fall back to 0, the rectangular shape. An unknown fix_point word, in contrast,
        // does go to 0.
        placement.shape_type = 1;
        Json::Value source(Json::objectValue);
        source["shape_type"] = c.word;
        // The flag also accepts text: "on" counts as true.
        source["vertical"] = "on";
        placement.FromJson(source);
        EXPECT_EQ(placement.shape_type, c.read) << c.word;
        EXPECT_TRUE(placement.vertical);
    }
    // Values without a word of their own are written as "polygon", so a shape_type of 5 would come
    // back as 2 after a round trip.
    for (int32_t shape : {2, 5, -1})
    {
        TOpeningPlacementHolder placement;
        placement.shape_type = shape;
        EXPECT_EQ(Written(placement)["shape_type"].asString(), "polygon") << shape;
    }
}

TEST(TOpeningHolders, Quantities)
{
    // The sizes that are set all have different numbers, so a value written under a neighbour's
    // key would show. Those left alone must still appear, as 0.
    TDoorQuantitiesHolder door;
    door.reveal.height = 2.0;
    door.reveal.width = 0.9;
    door.opposite.height = 2.05;
    door.opposite.width = 0.95;
    door.nominal_opposite.height = 2.1;
    door.nominal_opposite.width = 1.0;
    door.surface.Set(1.8, 1.7);
    door.sill_height.reveal = 0.1;
    door.head_height.opposite = 2.2;
    EXPECT_TRUE(JsonEquivalent(Written(door), ParseJson(R"({"surface":{"gross":1.8,"net":1.7},
        "volume":{"gross":0,"net":0},"reveal":{"height":2.0,"width":0.9},"opposite":{"height":2.05,"width":0.95},
        "nominal_reveal":{"height":0,"width":0},"nominal_opposite":{"height":2.1,"width":1.0},
        "sill_height":{"nominal":0,"reveal":0.1,"opposite":0},"head_height":{"nominal":0,"reveal":0,"opposite":2.2}})")));

    TSkylightQuantitiesHolder skylight;
    skylight.header_height = 1.5;
    // AddLayer returns a reference to the layer it appended, so the surface assigned here ends up
    // in the list that is written.
    skylight.AddLayer().surface = 2;
    EXPECT_TRUE(JsonEquivalent(Written(skylight), ParseJson(R"({"width":0,"height":0,"surface":0,"volume":0,
        "sill_height":0,"header_height":1.5,"layers":[{"volume":0,"surface":2,"component":0}]})")));
}

TEST(TObjectHolders, AttributesBothWays)
{
    TObjectInfo object(TStringId("O"));
    EXPECT_TRUE(JsonEquivalent(Written(object.attributes), ParseJson(R"({"document_name":""})")));
    // These fields have a third state besides yes and no. A fresh record writes neither key, 1 is
    // written as true, and 0 is written as false and not left out.
    object.attributes.is_template = 1;
    object.attributes.missing_definition = 0;
    object.attributes.storage.AddStringParam(std::string("x"));
    EXPECT_TRUE(JsonEquivalent(Written(object.attributes),
                               ParseJson(R"({"document_name":"","is_template":true,"missing_definition":false})")))
        << "no \"par\" without parameter records";

    const Json::Value source = ParseJson(R"({"material":"M","pen":"P","line":"L","object":"OB","object_type":"OT",
        "document_name":"Plán přízemí.pdf","is_placeable":true,"is_template":false,"missing_definition":true,
        "par":{"A":[1,2]}})");
    TObjectAttributesHolder read;
    read.FromJson(source);
    Json::Value expected = source;
    // The reading holder never had these two fields set, so it writes neither key, and they have
    // to leave the expected JSON too.
    expected.removeMember("is_template");
    expected.removeMember("missing_definition");
    EXPECT_TRUE(JsonEquivalent(Written(read), expected)) << "is_template and missing_definition are the host's";
}

TEST(TObjectHolders, IsPlaceableReadsAsOneOrZeroAndAbsentKeepsIt)
{
    // "Not known" (2) is never written, so an absent or unreadable member keeps the
    // value: reading it as "no" lost it on every round trip.
    const struct
    {
        // Null is a value here, not an absent member: it turns 1 into 0. The text "1" is
        // understood as yes, while "maybe" leaves both 1 and 2 as they were.
        int32_t before;
        const char* json;
        int32_t after;
    } cases[] = {
        {2, R"({})", 2}, {0, R"({})", 0}, {1, R"({})", 1}, {2, R"({"is_placeable":true})", 1},
        {1, R"({"is_placeable":false})", 0}, {2, R"({"is_placeable":"1"})", 1}, {1, R"({"is_placeable":"maybe"})", 1},
        {2, R"({"is_placeable":"maybe"})", 2}, {0, R"({"is_placeable":[true]})", 0}, {2, R"({"is_placeable":0})", 0},
        {0, R"({"is_placeable":null})", 0}, {1, R"({"is_placeable":null})", 0},
    };
    for (const auto& c : cases)
    {
        TObjectAttributesHolder attributes;
        attributes.is_placeable = c.before;
        attributes.FromJson(ParseJson(c.json));
        EXPECT_EQ(attributes.is_placeable, c.after) << c.before << " " << c.json;
    }
    // A new object starts at 2, which writes no key, and reading JSON that holds only other
    // members must not change that.
    TObjectInfo fresh(TStringId("O"));
    EXPECT_FALSE(Written(fresh.attributes).isMember("is_placeable"));
    fresh.attributes.FromJson(ParseJson(R"({"pen":"1"})"));
    EXPECT_EQ(fresh.attributes.is_placeable, 2);
}

TEST(TObjectHolders, DocumentNameFitsItsBufferOrIsRefused)
{
    TObjectAttributesHolder attributes;
    std::strcpy(attributes.document_name, "old.pdf");
    // 255 characters and the terminating NUL fill the 256-byte buffer exactly, so this is the
    // longest name accepted and 256 is the first length refused.
    const std::string longest(255, 'n');
    Json::Value source(Json::objectValue);
    source["document_name"] = longest;
    attributes.FromJson(source);
    EXPECT_EQ(std::string(attributes.document_name), longest);
    EXPECT_EQ(Written(attributes)["document_name"].asString(), longest);

    for (size_t length : {256u, 300u, 100000u})
    {
        source["document_name"] = std::string(length, 'x');
        // A refused name does not undo the rest of the read. The pen is already stored when the
        // exception leaves FromJson, so a caller who catches it holds a partly updated record.
        source["pen"] = "read before";
        try
        {
            attributes.FromJson(source);
            ADD_FAILURE() << length << " bytes were accepted";
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), "Too long document name");
        }
        EXPECT_EQ(std::string(attributes.document_name), longest) << "the buffer stays unchanged";
        EXPECT_STREQ(attributes.pen, "read before");
    }
    // A host that filled the whole buffer without a terminating NUL is never read past.
    std::memset(attributes.document_name, 'h', sizeof attributes.document_name);
    EXPECT_EQ(Written(attributes)["document_name"].asString(), std::string(256, 'h'));
    // A number is stored as its text. The buffer has no NUL at this point, so the read must also
    // write one for the string comparison to end after "42".
    source["document_name"] = 42;
    attributes.FromJson(source);
    EXPECT_STREQ(attributes.document_name, "42");
}

TEST(TObjectHolders, LampColourAndRelationsOnlyPlacement)
{
    TLampInfo lamp(TStringId("L"));
    EXPECT_TRUE(JsonEquivalent(Written(lamp.attributes),
                               ParseJson(R"({"document_name":"","light_colour":{"red":0,"green":0,"blue":0}})")));
    lamp.attributes.light_colour.green = 0.7;
    lamp.attributes.light_colour.blue = 0.2;
    lamp.attributes.FromJson(ParseJson(R"({"document_name":"lamp","par":{"P":true}})"));
    EXPECT_EQ(lamp.attributes.light_colour.green, 0.7) << "no \"light_colour\": the colour stays";
    // A colour that is present replaces all three parts: green falls from 0.7 to 0 because only
    // red is given. The document name and the parameters, absent from this JSON, stay as the
    // previous read left them.
    lamp.attributes.FromJson(ParseJson(R"({"light_colour":{"red":0.5}})"));
    EXPECT_TRUE(JsonEquivalent(Written(lamp.attributes),
                               ParseJson(R"({"document_name":"lamp","light_colour":{"red":0.5,"green":0,"blue":0},
                                   "par":{"P":true}})")))
        << "placeability stays not known";
    lamp.quantities.surface = 3;
    lamp.quantities.volume = 0.5;
    EXPECT_TRUE(JsonEquivalent(Written(lamp.quantities), ParseJson(R"({"surface":3,"volume":0.5})")));
}

TEST(TObjectHolders, PlacementBothWays)
{
    TObjectInfo object(TStringId("O"));
    EXPECT_TRUE(JsonEquivalent(Written(object.placement),
                               ParseJson(R"({"position":{"x":0,"y":0,"z":0},"offset":{"x":0,"y":0,"z":0},"angle":0,
                                   "fixed_angle":false,"reflected":false,"x_ratio":1,"y_ratio":1})")));
    // The relation is added by hand since reading does not touch the list: the empty "relations"
    // in the JSON below does not clear it. Without any relation the key is not written at all, as
    // the check above shows.
    object.placement.relations.push_back(TElementRelation());
    // The JSON below gives a position without z, so this 9 has to survive, unlike the parts of a
    // lamp's colour.
    object.placement.position.z = 9;
    object.placement.FromJson(ParseJson(R"({"position":{"x":1,"y":2},"offset":{"z":0.5},"angle":"1,5",
        "fixed_angle":true,"reflected":1,"x_ratio":2,"y_ratio":0.5,"relations":[]})"));
    EXPECT_TRUE(JsonEquivalent(Written(object.placement),
                               ParseJson(R"({"position":{"x":1,"y":2,"z":9},"offset":{"x":0,"y":0,"z":0.5},"angle":1.5,
                                   "fixed_angle":true,"reflected":true,"x_ratio":2,"y_ratio":0.5,
                                   "relations":[{"type":"begin","id":""}]})")));
}

TEST(TZoneHolders, AttributesWriteEveryKey)
{
    TZoneInfo zone(TStringId("Z"));
    // Empty texts and zeros are written as well, whereas an object's attributes leave out what was
    // never set.
    const Json::Value empty = ParseJson(R"({"pen":"","is_manual":false,"name":"","room_nr":"","zone_category":"",
        "room_base_level":0,"room_height":0,"room_top_offset":0,"room_floor_thickness":0,"reduce_percent":0,
        "material":"","floor_pen":"","floor_bg_pen":"","floor_fill":"","floor_contour_pen":"",
        "floor_contour_line":"","stamp":""})");
    EXPECT_TRUE(JsonEquivalent(Written(zone.attributes), empty));
    Json::Value source = ParseJson(R"({"pen":"1","is_manual":true,"name":"Obývací pokoj","room_nr":"1.01",
        "zone_category":"C","room_base_level":0.1,"room_height":2.6,"room_top_offset":-0.1,"room_floor_thickness":0.2,
        "reduce_percent":50,"material":"M","floor_pen":"2","floor_bg_pen":"3","floor_fill":"4","floor_contour_pen":"5",
        "floor_contour_line":"6","stamp":"7"})");
    zone.attributes.FromJson(source);
    source["is_manual"] = false;
    EXPECT_TRUE(JsonEquivalent(Written(zone.attributes), source)) << "is_manual is never read";
}

TEST(TZoneHolders, PlacementListsAndPositions)
{
    TZoneInfo zone(TStringId("Z"));
    // The second coordinate of "refPos" is written with a capital Y, but that of "pos" with a
    // small one. A zone without related elements or parts writes no list keys.
    EXPECT_TRUE(JsonEquivalent(Written(zone.placement), ParseJson(R"({"pos":{"x":0,"y":0},"refPos":{"x":0,"Y":0}})")));
    zone.placement.related_elements[ElementTypeSlab] = {TStringId("S1")};
    zone.placement.related_elements[ElementTypeWall] = {TStringId("W1"), TStringId("W2")};
    zone.placement.related_elements[ElementTypeCurtainWall] = {TStringId("CW")};
    zone.placement.related_elements[ElementTypeMesh] = {TStringId("M")};
    // An empty list produces no key in the JSON, yet its entry stays in the map, so the door type
    // still turns up in the order check below.
    zone.placement.related_elements[ElementTypeDoor] = {};
    TZoneWallPart wallPart;
    wallPart.guid = "W1";
    wallPart.edge = 3;
    wallPart.a = 0.5;
    wallPart.b = 1;
    zone.placement.wall_parts.push_back(wallPart);
    TZoneBeamPart beamPart;
    beamPart.guid = "B1";
    beamPart.b = 2;
    zone.placement.beam_parts.push_back(beamPart);
    TZoneNiche niche;
    niche.height = 2.1;
    // The polygons are kept as a JSON value and go out with the same nesting they came in with.
    niche.polygons = ParseJson(R"([[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]])");
    zone.placement.niches.push_back(niche);
    EXPECT_TRUE(JsonEquivalent(Written(zone.placement), ParseJson(R"({"pos":{"x":0,"y":0},"refPos":{"x":0,"Y":0},
        "walls":["W1","W2"],"slabs":["S1"],"meshes":["M"],"curtain_walls":["CW"],
        "beam_parts":[{"guid":"B1","a":0,"b":2}],"wall_parts":[{"guid":"W1","edge":3,"a":0.5,"b":1}],
        "niches":[{"height":2.1,"polygons":[[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]]}]})")));
    // The lists go out in ascending type order, whatever order the host added them in.
    std::vector<TElementType> order;
    for (const auto& related : zone.placement.related_elements)
        order.push_back(related.first);
    EXPECT_EQ(order, (std::vector<TElementType>{ElementTypeWall, ElementTypeSlab, ElementTypeDoor, ElementTypeMesh,
                                                ElementTypeCurtainWall}));

    // For "refPos" either case of the second key is read, and the capital one wins when both are
    // there: Y 4 with y 5 gives 4. A missing coordinate keeps its start value, so {"y":"2,5"} for
    // "pos" leaves x at 7 and sets y to 2.5.
    const struct
    {
        const char* json;
        double posX, posY, refX, refY;
    } reads[] = {
        {R"({"pos":{"x":1,"y":2},"refPos":{"x":3,"Y":4}})", 1, 2, 3, 4},
        {R"({"refPos":{"x":3,"y":4}})", 7, 8, 3, 4},
        {R"({"refPos":{"Y":4,"y":5}})", 7, 8, 9, 4},
        {R"({"pos":{"y":"2,5"},"refPos":{}})", 7, 2.5, 9, 10},
        {R"({"walls":["X"],"wall_parts":[]})", 7, 8, 9, 10},
    };
    for (const auto& c : reads)
    {
        TZonePlacementHolder placement;
        placement.pos_x = 7;
        placement.pos_y = 8;
        placement.ref_pos_x = 9;
        placement.ref_pos_y = 10;
        placement.FromJson(ParseJson(c.json));
        EXPECT_EQ(placement.pos_x, c.posX) << c.json;
        EXPECT_EQ(placement.pos_y, c.posY) << c.json;
        EXPECT_EQ(placement.ref_pos_x, c.refX) << c.json;
        EXPECT_EQ(placement.ref_pos_y, c.refY) << c.json;
        // The element lists and wall parts are write-only: "walls":["X"] in the last row adds
        // nothing to the holder.
        EXPECT_TRUE(placement.related_elements.empty() && placement.wall_parts.empty()) << c.json;
    }

    TZonePlacementHolder written;
    written.ref_pos_x = 1;
    written.ref_pos_y = 2;
    TZonePlacementHolder readBack;
    // Reading the holder's own output makes sure the capital Y that is written is also understood;
    // 1 and 2 differ from the default 0, so a lost coordinate would be noticed.
    readBack.FromJson(Written(written));
    EXPECT_EQ(readBack.ref_pos_x, 1);
    EXPECT_EQ(readBack.ref_pos_y, 2);
}

TEST(TZoneHolders, Quantities)
{
    // The flat fields go into nested objects by group, with the volume alone at the top level.
    // Inside a group no two numbers are equal, so swapped members would fail the comparison.
    TZoneQuantitiesHolder quantities;
    quantities.area_gross = 20;
    quantities.perimeter_gross = 18;
    quantities.perimeter_holes = 1;
    quantities.perimeter_walls = 16;
    quantities.corners_total = 6;
    quantities.corners_concave = 1;
    quantities.walls_surface = 40;
    quantities.doors_width = 0.9;
    quantities.doors_surface = 1.8;
    quantities.windows_width = 2.4;
    quantities.windows_surface = 3.6;
    quantities.area_net = 19.5;
    quantities.perimeter_net = 17;
    quantities.volume = 52;
    quantities.area_calculated = 19;
    EXPECT_TRUE(JsonEquivalent(Written(quantities), ParseJson(R"({
        "area":{"gross":20,"net":19.5,"calculated":19},"perimeter":{"gross":18,"holes":1,"walls":16,"net":17},
        "corners":{"total":6,"concave":1},"walls":{"surface":40},"doors":{"width":0.9,"surface":1.8},
        "windows":{"width":2.4,"surface":3.6},"volume":52})")));
}
} // namespace
