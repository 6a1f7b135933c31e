/*
 * Checks how the structural holders of walls, slabs, roofs, shells, beams and columns turn their
 * attributes, placement and quantities into JSON and back. The writing tests fill a holder in
 * memory, pass it to Written or ToJson and compare the outcome with literal JSON; the reading
 * tests hand parsed text to FromJson and look at the members. Writing and reading are deliberately
 * not mirror images: some keys are written but ignored on reading, and unset optional values leave
 * no key. Holders are local to each test, but several tests keep changing one holder, so a later
 * check there builds on what the earlier steps left behind.
 */
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "model/TElementInfo.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

using KorvexTest::JsonEquivalent;
using KorvexTest::JsonText;
using KorvexTest::ParseJson;
using KorvexTest::Written;

namespace
{
TEST(TElementStructure, WritesTheIdentifierUnderItsTypesKey)
{
    // Types 5 and -1 lie outside the three known kinds and fall back to basic. The identifier then
    // goes under building_material, so it is still written for a type nobody knows.
    const struct
    {
        int32_t type;
        const char* expected;
    } cases[] = {
        {0, R"({"structure_type":"basic","building_material":"M"})"},
        {1, R"({"structure_type":"composite","composite":"M"})"},
        {2, R"({"structure_type":"profile","profile":"M"})"},
        {5, R"({"structure_type":"basic","building_material":"M"})"},
        {-1, R"({"structure_type":"basic","building_material":"M"})"},
    };
    for (const auto& c : cases)
    {
        TElementStructure structure;
        structure.structure_type = c.type;
        structure.structure_id = "M";
        Json::Value target(Json::objectValue);
        structure.ToJson(target);
        EXPECT_TRUE(JsonEquivalent(target, ParseJson(c.expected))) << c.type;
    }
    // A new structure counts as basic, and its empty identifier is written as an empty text
    // instead of being left out.
    TElementStructure empty;
    Json::Value target(Json::objectValue);
    empty.ToJson(target);
    EXPECT_TRUE(JsonEquivalent(target, ParseJson(R"({"structure_type":"basic","building_material":""})")));
}

TEST(TElementStructure, ReadsTheThreeWordsAndRefusesOthers)
{
    // The type word decides which identifier key is looked up. Without structure_type nothing
    // changes, even when building_material is present (second row). With "profile" but no profile
    // key the identifier becomes empty; it is neither kept as "OLD" nor taken from
    // building_material. The number 17 is accepted and read as the text "17".
    const struct
    {
        const char* json;
        int32_t type;
        const char* id;
    } cases[] = {
        {R"({})", 1, "OLD"},
        {R"({"building_material":"X"})", 1, "OLD"},
        {R"({"structure_type":"basic","building_material":"B"})", 0, "B"},
        {R"({"structure_type":"composite","composite":17})", 1, "17"},
        {R"({"structure_type":"profile","building_material":"B"})", 2, ""},
    };
    for (const auto& c : cases)
    {
        TElementStructure structure;
        // The start type is composite, not the default basic, so a member left alone can be told
        // from one that was reset.
        structure.structure_type = 1;
        structure.structure_id = "OLD";
        structure.FromJson(ParseJson(c.json));
        EXPECT_EQ(structure.structure_type, c.type) << c.json;
        EXPECT_STREQ(structure.structure_id, c.id) << c.json;
    }
    // Words are compared exactly: a capital letter, an empty text and a trailing blank are each
    // refused with an exception that quotes the word.
    for (const char* word : {"Basic", "", "composite "})
    {
        TElementStructure structure;
        Json::Value source(Json::objectValue);
        source["structure_type"] = word;
        try
        {
            structure.FromJson(source);
            // Without this failure a read that throws nothing would pass unnoticed, because the
            // check on the message sits in the catch block.
            ADD_FAILURE() << word << " was accepted";
        }
        catch (const KXException& e)
        {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid structure type: ") + word);
        }
    }
}

TEST(TCompositeQuantities, LayersRelationsAndPairs)
{
    TWallQuantitiesHolder quantities;
    EXPECT_FALSE(quantities.HasLayers());
    EXPECT_FALSE(Written(quantities).isMember("layers"));
    quantities.AddLayer();
    // The reference is used before the next AddLayer call and not after it, so the test does not
    // depend on whether a growing list moves its entries.
    TLayerQuantity& bare = quantities.AddLayer();
    // A component of -1 leaves the key out, while the default 0 is written: the untouched first
    // layer gives {"volume":0,"component":0}, this one only {"volume":0}.
    bare.component = -1;
    TLayerQuantity& full = quantities.AddLayer();
    full.volume = 1.5;
    full.surface = 2;
    full.building_material = "BM";
    full.component = 3;
    EXPECT_EQ(quantities.GetLayersCount(), 3u);
    // Comparing addresses shows that GetLayer hands out the stored layer itself and not a copy.
    // Indices start at 0, so with three layers index 3 is the first one refused.
    EXPECT_EQ(&quantities.GetLayer(2), &full);
    EXPECT_THROW(quantities.GetLayer(3), std::out_of_range);
    EXPECT_TRUE(JsonEquivalent(Written(quantities)["layers"],
              ParseJson(R"([{"volume":0,"component":0},{"volume":0},
                            {"volume":1.5,"surface":2,"building_material":"BM","component":3}])")));

    TGrossNet pair;
    pair.Set(10, 8);
    EXPECT_EQ(pair.gross, 10);
    EXPECT_EQ(pair.net, 8);
    EXPECT_TRUE(JsonEquivalent(pair.ToJson(), ParseJson(R"({"gross":10,"net":8})")));
    // Swap exchanges the contents of two pairs, not gross with net inside one pair: 10/8 and 1/2
    // change places, and each pair keeps its inner order.
    TGrossNet other;
    other.Set(1, 2);
    pair.Swap(other);
    EXPECT_TRUE(JsonEquivalent(pair.ToJson(), ParseJson(R"({"gross":1,"net":2})")));
    EXPECT_TRUE(JsonEquivalent(other.ToJson(), ParseJson(R"({"gross":10,"net":8})")));
    TMinMax range;
    range.min = -1;
    range.max = 4;
    EXPECT_TRUE(JsonEquivalent(range.ToJson(), ParseJson(R"({"min":-1,"max":4})")));
}

TEST(TElementPlacement, RelationsAreWrittenWithTheirWordsAndNeverRead)
{
    TSlabPlacementHolder placement;
    EXPECT_TRUE(JsonEquivalent(Written(placement), Json::Value(Json::objectValue))) << "no relations, no key";
    // Types 0 to 4 have words of their own; -1 and 5 are the neighbours on either side and must
    // both come out as "unknown".
    for (int32_t type = -1; type <= 5; ++type)
    {
        TElementRelation relation;
        relation.type = type;
        // Adding 1 keeps the number in the identifier from going negative: type -1 gives R0 and
        // type 5 gives R6.
        relation.id = "R" + std::to_string(type + 1);
        placement.relations.push_back(relation);
    }
    EXPECT_TRUE(JsonEquivalent(Written(placement)["relations"],
              ParseJson(R"([{"type":"unknown","id":"R0"},{"type":"begin","id":"R1"},{"type":"end","id":"R2"},
                  {"type":"reference line","id":"R3"},{"type":"reference line endpoints","id":"R4"},
                  {"type":"intersection","id":"R5"},{"type":"unknown","id":"R6"}])")));
    // An empty list in the source would clear the relations if the key were read. The seven
    // entries added for -1 to 5 must still be there.
    placement.FromJson(ParseJson(R"({"relations":[]})"));
    EXPECT_EQ(placement.relations.size(), 7u);
}

TEST(TWallHolders, AttributesBothWays)
{
    // A new wall writes its structure and wall type but no pens, and neither has_doors nor
    // has_windows, whose start values therefore count as not known.
    TWallInfo wall(TStringId("W"));
    EXPECT_TRUE(JsonEquivalent(Written(wall.attributes),
              ParseJson(R"({"structure_type":"basic","building_material":"","wall_type":"normal"})")));
    // The two flags are numbers with three outcomes: 0 is written as false, 1 as true, and 2
    // leaves the key out. Wall type 3 is past the known ones and is written with the error text
    // instead of failing.
    const struct
    {
        int32_t wall_type;
        int32_t has_doors;
        int32_t has_windows;
        const char* expected;
    } cases[] = {
        {1, 0, 1, R"({"wall_type":"poly","has_doors":false,"has_windows":true})"},
        {2, 1, 2, R"({"wall_type":"trapezoid","has_doors":true})"},
        {3, 2, 0, R"({"wall_type":"invalid wall type","has_windows":false})"},
    };
    for (const auto& c : cases)
    {
        wall.attributes.wall_type = c.wall_type;
        wall.attributes.has_doors = c.has_doors;
        wall.attributes.has_windows = c.has_windows;
        Json::Value expected = ParseJson(c.expected);
        // The structure members are not touched by the table, so their two keys are the same for
        // each row and are added here.
        expected["structure_type"] = "basic";
        expected["building_material"] = "";
        EXPECT_TRUE(JsonEquivalent(Written(wall.attributes), expected)) << c.expected;
    }

    // The wall still holds has_doors 2 and has_windows 0 from the last row of the table. Reading
    // true for both must change neither, which is why the expected text has "has_windows":false
    // and no has_doors. The number 2 for contour_line comes back as the text "2".
    wall.attributes.FromJson(ParseJson(R"({"contour_pen":"1","contour_line":2,"contour_pen_3d":"3",
        "below_view_line":"4","structure_type":"composite","composite":"C","wall_type":"trapezoid",
        "has_doors":true,"has_windows":true})"));
    EXPECT_TRUE(JsonEquivalent(Written(wall.attributes),
              ParseJson(R"({"contour_pen":"1","contour_line":"2","contour_pen_3d":"3","below_view_line":"4",
                  "structure_type":"composite","composite":"C","wall_type":"trapezoid","has_windows":false})")))
        << "has_doors and has_windows are never read";
    // The wall type was trapezoid before this read, so 0 shows that an unknown word resets the
    // type and does not keep the old one. This differs from structure_type, where an unknown word
    // throws.
    wall.attributes.FromJson(ParseJson(R"({"wall_type":"Poly"})"));
    EXPECT_EQ(wall.attributes.wall_type, 0) << "an unknown word reads as normal";
    // A key that is present but null empties the member, which held "1" until now; an absent key
    // would have kept it.
    wall.attributes.FromJson(ParseJson(R"({"contour_pen":null})"));
    EXPECT_STREQ(wall.attributes.contour_pen, "");
}

TEST(TWallHolders, PlacementSlantsAndEndThicknessAreAlwaysWritten)
{
    // Left out at their plain values, these keys came back as whatever the reading record
    // held (a wall tapering to nothing, a lost second slant).
    const struct
    {
        double alpha;
        double beta;
        double thickness;
        double end;
    } cases[] = {
        {0, 5, 0.3, 0.3},
        {2, 0, 0.3, 0.2},
        {2, 3, 0.3, 0.3},
        {-1, -1, 0, 0.1},
        {0, 0, 0, 0},
    };
    // The rows mix a zero on either slant, equal slants, an end thickness equal to the start, a
    // zero start thickness and all zeros, since these are the plain values at which a key could be
    // dropped.
    for (const auto& c : cases)
    {
        TWallPlacementHolder placement;
        placement.slant_alpha = c.alpha;
        placement.slant_beta = c.beta;
        placement.thickness = c.thickness;
        placement.thicknes_end = c.end;
        // Being const, the value is only looked up below: asking for an absent key yields null and
        // does not add the key.
        const Json::Value written = Written(placement);
        EXPECT_TRUE(JsonEquivalent(written["slant_alpha"], c.alpha)) << c.alpha << " " << c.beta;
        EXPECT_TRUE(JsonEquivalent(written["slant_beta"], c.beta)) << c.alpha << " " << c.beta;
        EXPECT_TRUE(JsonEquivalent(written["thickness"], c.thickness)) << c.thickness << " " << c.end;
        EXPECT_TRUE(JsonEquivalent(written["thicknes_end"], c.end)) << c.thickness << " " << c.end;
    }
}

TEST(TWallHolders, PlacementWritesEverythingAndReadsBack)
{
    TWallPlacementHolder placement;
    placement.beg_x = 1;
    placement.beg_y = 2;
    placement.end_x = 3;
    placement.end_y = 4;
    placement.height = 2.7;
    placement.offset_from_outside = 0.1;
    placement.offset = 0.2;
    placement.bottom_offset = -0.3;
    placement.top_offset = 0.4;
    placement.thickness = 0.25;
    // The end thickness equals the thickness and both slants keep their zero start values, yet all
    // of them appear in the expected text.
    placement.thicknes_end = 0.25;
    placement.mirrored = true;
    TElementRelation relation;
    relation.type = TElementRelation::End;
    relation.id = "W2";
    placement.relations.push_back(relation);
    const Json::Value written = Written(placement);
    EXPECT_TRUE(JsonEquivalent(written, ParseJson(R"({"ref_line":{"beg":{"x":1,"y":2},"end":{"x":3,"y":4}},"height":2.7,
        "offset_from_outside":0.1,"offset":0.2,"bottom_offset":-0.3,"top_offset":0.4,"slant_alpha":0,
        "slant_beta":0,"thickness":0.25,"thicknes_end":0.25,"mirrored":true,"relations":[{"type":"end","id":"W2"}]})")));

    TWallPlacementHolder copy;
    // The written value is 0.1, so a 9 that survives the read proves the key was ignored.
    copy.offset_from_outside = 9;
    copy.FromJson(written);
    Json::Value expected = written;
    // The expected value is the written one with the two differences a read leaves:
    // offset_from_outside keeps the copy's own 9, and the copy received no relations, so that key
    // is missing altogether.
    expected["offset_from_outside"] = 9;
    expected.removeMember("relations");
    EXPECT_TRUE(JsonEquivalent(Written(copy), expected)) << "offset_from_outside and the relations are not read";
}

TEST(TWallHolders, ReferenceLinePointsAreReadWhole)
{
    // A point that is present replaces both of its coordinates: {"beg":{"x":1}} gives 1 and 0, not
    // 1 and the old 6. A point that is absent keeps both, so the end stays 7 and 8. Coordinates
    // may also come as text with a decimal comma, so "2,5" reads as 2.5.
    const struct
    {
        const char* json;
        double begX, begY, endX, endY;
    } cases[] = {
        {R"({"ref_line":{"beg":{"x":1}}})", 1, 0, 7, 8},
        {R"({"ref_line":{"end":{"y":"2,5"}}})", 5, 6, 0, 2.5},
        {R"({"ref_line":{}})", 5, 6, 7, 8},
        {R"({"height":1})", 5, 6, 7, 8},
    };
    for (const auto& c : cases)
    {
        TWallPlacementHolder placement;
        // The four start values are different and not zero, so a kept, a zeroed and a mixed-up
        // coordinate each give a different number.
        placement.beg_x = 5;
        placement.beg_y = 6;
        placement.end_x = 7;
        placement.end_y = 8;
        placement.thicknes_end = 0.4;
        placement.FromJson(ParseJson(c.json));
        EXPECT_EQ(placement.beg_x, c.begX) << c.json;
        EXPECT_EQ(placement.beg_y, c.begY) << c.json;
        EXPECT_EQ(placement.end_x, c.endX) << c.json;
        EXPECT_EQ(placement.end_y, c.endY) << c.json;
        EXPECT_EQ(placement.thicknes_end, 0.4) << "an absent thicknes_end stays";
    }
}

TEST(TWallHolders, QuantitiesAreWrittenWithPositiveOptionalsOnly)
{
    TWallQuantitiesHolder quantities;
    quantities.volume.Set(3, 2.5);
    quantities.length.max = 4;
    // Edge surface, perimeter and area are written only when positive: 0.5 appears, the perimeter
    // of -1 and the unset area do not. The minimum opening size is never part of the output,
    // although it is set here. The gross/net and min/max pairs are written even when they are
    // zero.
    quantities.edge_surface = 0.5;
    quantities.perimeter = -1;
    quantities.min_opening_size = 0.25;
    EXPECT_TRUE(JsonEquivalent(Written(quantities),
              ParseJson(R"({"volume":{"gross":3,"net":2.5},"length":{"min":0,"max":4},"height":{"min":0,"max":0},
                  "thickness":{"min":0,"max":0},"interior_surface":{"gross":0,"net":0},
                  "exterior_surface":{"gross":0,"net":0},"edge_surface":0.5})")));
    // The same two members now hold positive values and must both show up.
    quantities.perimeter = 10;
    quantities.area = 6;
    const Json::Value written = Written(quantities);
    EXPECT_TRUE(JsonEquivalent(written["perimeter"], 10));
    EXPECT_TRUE(JsonEquivalent(written["area"], 6));
}

TEST(THorizontalStructureHolders, AttributesOfSlabsRoofsAndShells)
{
    // Unlike the roof and shell attributes below, those of a slab have no type word of their own,
    // so reading and writing back must give the same keys.
    TSlabAttributesHolder slab;
    slab.FromJson(ParseJson(R"({"contour_pen":"1","contour_line":"2","contour_section_pen":"3","floor_fill_pen":"4",
        "floor_fill_bg_pen":"5","floor_fill":"6","structure_type":"profile","profile":"P"})"));
    EXPECT_TRUE(JsonEquivalent(Written(slab), ParseJson(R"({"contour_pen":"1","contour_line":"2","contour_section_pen":"3",
        "floor_fill_pen":"4","floor_fill_bg_pen":"5","floor_fill":"6","structure_type":"profile","profile":"P"})")));

    // The text has no braces, so it can be wrapped into an object whose type key is then added for
    // each row.
    const char* const base = R"("pen":"1","line":"2","contour_pen":"3","contour_line":"4",
        "structure_type":"basic","building_material":"B")";
    const struct
    {
        const char* typeKey;
        int32_t type;
        const char* word;
    } cases[] = {
        {"roof_type", 0, "plane"},       {"roof_type", 1, "poly"},        {"roof_type", 2, "invalid roof type"},
        {"shell_type", 0, "extruded"},   {"shell_type", 1, "revolved"},   {"shell_type", 2, "ruled"},
        {"shell_type", 3, "invalid shell type"},
    };
    for (const auto& c : cases)
    {
        // Both holders are built, but only the one chosen by the type key is used. The casts to
        // the shared interface give both branches one type, so a single path serves roofs and
        // shells.
        const bool roof = std::string(c.typeKey) == "roof_type";
        TRoofAttributesHolder roofAttributes;
        TShellAttributesHolder shellAttributes;
        IJsonDeSerializable& holder = roof ? static_cast<IJsonDeSerializable&>(roofAttributes)
                                           : static_cast<IJsonDeSerializable&>(shellAttributes);
        Json::Value source = ParseJson(std::string("{") + base + "}");
        source[c.typeKey] = c.word;
        holder.FromJson(source);
        const int32_t read = roof ? roofAttributes.roof_type : shellAttributes.shell_type;
        // Only the two "invalid ..." words begin with an i. They are not known on reading and give
        // type 0, whereas the others give the type in their row.
        EXPECT_EQ(read, c.word[0] == 'i' ? 0 : c.type) << c.word;
        // An unknown word was read as 0, so the type is set directly before writing. A roof type
        // of 2 then produces "invalid roof type" again, and the output equals the source in each
        // row.
        if (roof)
            roofAttributes.roof_type = c.type;
        else
            shellAttributes.shell_type = c.type;
        EXPECT_TRUE(JsonEquivalent(Written(holder), source)) << c.word;
    }
}

TEST(THorizontalStructureHolders, QuantitiesAndRelationsOnlyPlacement)
{
    TSlabInfo slab(TStringId("S"));
    // A slab's edge surface is a gross and net pair, whereas a wall's is a single number.
    slab.quantities.edge_surface.Set(2, 1);
    slab.quantities.thickness = 0.2;
    slab.quantities.area = 12;
    EXPECT_TRUE(JsonEquivalent(Written(slab.quantities),
              ParseJson(R"({"volume":{"gross":0,"net":0},"area":12,"thickness":0.2,"interior_surface":{"gross":0,"net":0},
                  "exterior_surface":{"gross":0,"net":0},"edge_surface":{"gross":2,"net":1}})")));
    // Without relations nothing is written into the placement, so a caller gets null.
    Json::Value placement;
    // The slab lives on the stack and the other records are created just for this loop, which is
    // why each one except the slab is deleted at the end of its round. EXPECT_TRUE does not leave
    // the loop on failure, so the deletes still run.
    for (const TElementInfo* info : std::initializer_list<const TElementInfo*>{
             &slab, new TRoofInfo(TStringId("R")), new TShellInfo(TStringId("H")), new TBeamInfo(TStringId("B")),
             new TColumnInfo(TStringId("C")), new TLampInfo(TStringId("L"))})
    {
        // All records write into the same value, so it has to be null after each of them; the
        // column below starts from that null too.
        info->GetPlacement().ToJson(placement);
        EXPECT_TRUE(placement.isNull()) << ElementTypeToString(info->header.type);
        if (info != &slab)
            delete info;
    }
    TRelationsPlacementHolder<TColumnPlacement> column;
    // A new relation has type 0, written as "begin", and an empty identifier that is still
    // written. One entry is enough to turn the null value into an object.
    column.relations.push_back(TElementRelation());
    column.ToJson(placement);
    EXPECT_TRUE(JsonEquivalent(placement, ParseJson(R"({"relations":[{"type":"begin","id":""}]})")));
}

TEST(TBeamHolders, AttributesWithSegments)
{
    TBeamInfo beam(TStringId("B"));
    // The segments key is written as an empty list even without segments, while unset pens leave
    // no key.
    EXPECT_TRUE(JsonEquivalent(Written(beam.attributes), ParseJson(R"({"segments":[]})")));
    // The plain attributes reach the segments through this pointer, so it has to name the list
    // inside the same holder.
    EXPECT_EQ(beam.attributes.segment_list, &beam.attributes.segments);
    TBeamSegmentAttributes& segment = beam.attributes.AddSegment();
    segment.id = "S1";
    segment.structure.structure_type = TElementStructure::Composite;
    segment.structure.structure_id = "C";
    segment.left_building_material = "L";
    segment.ends_building_material = "E";
    // Beam types 0 to 2 have words; 7 does not and is written as "invalid extrusion type". The
    // segment's empty identifier and materials are left out.
    beam.attributes.AddSegment().beam_type = 7;
    beam.attributes.pen = "P";
    EXPECT_TRUE(JsonEquivalent(Written(beam.attributes), ParseJson(R"({"pen":"P","segments":[
        {"id":"S1","structure_type":"composite","composite":"C","beam_type":"rectangle",
         "left_building_material":"L","ends_building_material":"E"},
        {"structure_type":"basic","building_material":"","beam_type":"invalid extrusion type"}]})")));

    TBeamAttributesHolder read;
    // A segment added before the read shows what happens to existing ones: one kept plus three
    // read makes four.
    read.AddSegment().id = "KEPT";
    read.FromJson(ParseJson(R"({"pen":"1","line":"2","ref_pen":"3","ref_line":"4","segments":[
        {"id":"A","beam_type":"circle","right_building_material":"R","top_building_material":"T",
         "bottom_building_material":"O"},
        {"beam_type":"Profile","structure_type":"profile","profile":"PR"},{"beam_type":"profile"}]})"));
    ASSERT_EQ(read.segments.size(), 4u) << "read segments are appended";
    EXPECT_STREQ(read.segments[0].id, "KEPT");
    EXPECT_EQ(read.segments[1].beam_type, 1);
    EXPECT_STREQ(read.segments[1].bottom_building_material, "O");
    // "Profile" with a capital is not recognised and gives 0, the rectangle, while "profile" in
    // the next segment gives 2. The structure_type beside it is read independently.
    EXPECT_EQ(read.segments[2].beam_type, 0);
    EXPECT_STREQ(read.segments[2].structure.structure_id, "PR");
    EXPECT_EQ(read.segments[3].beam_type, 2);
    EXPECT_STREQ(read.ref_line, "4");
}

TEST(TBeamHolders, QuantitiesSumTheSurfaces)
{
    TBeamQuantitiesHolder quantities;
    // An empty beam still writes its segments as an empty list, but has no layers key until a
    // layer is added.
    EXPECT_TRUE(JsonEquivalent(Written(quantities)["segments"], Json::Value(Json::arrayValue)));
    EXPECT_FALSE(Written(quantities).isMember("layers"));
    TBeamSegmentQuantity& segment = quantities.AddSegment();
    segment.top = 1;
    segment.bottom = 2;
    segment.left = 3;
    segment.right = 4;
    segment.ends = 5;
    segment.volume.Set(2, 1);
    // Each net surface adds up only its own five parts: the segment gives 1 + 2 + 3 + 4 + 5 = 15,
    // and the beam itself 0.5 from its top alone. The segment's sum is not carried into the
    // beam's.
    quantities.top = 0.5;
    quantities.length.max = 6;
    const Json::Value written = Written(quantities);
    EXPECT_TRUE(JsonEquivalent(written["segments"][0],
              ParseJson(R"({"volume":{"gross":2,"net":1},"length":{"min":0,"max":0},
                  "surface":{"top":1,"bottom":2,"left":3,"right":4,"ends":5,"net":15}})")));
    EXPECT_TRUE(JsonEquivalent(written["surface"]["net"], 0.5));
    EXPECT_TRUE(JsonEquivalent(written["length"]["max"], 6));
}

TEST(TColumnHolders, AttributesWithVeneerOnlyForBasicStructures)
{
    TColumnInfo column(TStringId("C"));
    // The two pens of a column are written even when empty, unlike those of a beam.
    EXPECT_TRUE(JsonEquivalent(Written(column.attributes), ParseJson(R"({"core_pen":"","veneer_line_pen":"","segments":[]})")));
    TColumnSegmentAttributes& basic = column.attributes.AddSegment();
    basic.ends_material = "E";
    TColumnSegmentAttributes& composite = column.attributes.AddSegment();
    composite.structure.structure_type = TElementStructure::Composite;
    // The veneer material is set on purpose: for a composite segment it must not be written, while
    // the basic segment writes the key even though its text is empty.
    composite.veneer_building_material = "V";
    composite.column_type = 2;
    EXPECT_TRUE(JsonEquivalent(Written(column.attributes)["segments"],
              ParseJson(R"([{"structure_type":"basic","building_material":"","column_type":"rectangle",
                  "veneer_building_material":"","ends_material":"E"},
                  {"structure_type":"composite","composite":"","column_type":"profile"}])")));

    TColumnAttributesHolder read;
    read.FromJson(ParseJson(R"({"core_pen":"7","segments":[
        {"id":"S","structure_type":"composite","composite":"C","veneer_building_material":"V","column_type":"circle"},
        {"structure_type":"basic","building_material":"B","veneer_building_material":"V2","ends_material":"E"}]})"));
    ASSERT_EQ(read.segments.size(), 2u);
    EXPECT_STREQ(read.core_pen, "7");
    EXPECT_STREQ(read.segments[0].veneer_building_material, "") << "ignored for a composite";
    EXPECT_EQ(read.segments[0].column_type, 1);
    EXPECT_STREQ(read.segments[1].veneer_building_material, "V2");
    EXPECT_STREQ(read.segments[1].ends_material, "E");
}

TEST(TColumnHolders, QuantitiesWriteVeneersOnlyWhereThereIsOne)
{
    TColumnQuantitiesHolder quantities;
    quantities.area = 0.16;
    quantities.perimeter = 1.6;
    quantities.height = 3; // for the IFC decoration only
    // Set takes gross first and net second, so 0.48 is the gross volume.
    quantities.core_volume.Set(0.48, 0.46);
    // Only core values are set here, so the segment is expected without a veneer key.
    TColumnSegmentQuantity& plain = quantities.AddSegment();
    plain.core_surface.Set(4, 3);
    TColumnSegmentQuantity& veneered = quantities.AddSegment();
    // One veneer value that is not zero is enough for the whole veneer block, including its zero
    // surfaces.
    veneered.veneer_volume.Set(0.1, 0.05);
    quantities.AddLayer().volume = 0.48;
    const Json::Value written = Written(quantities);
    // Each core or veneer block holds the same four pairs. The copies made from this value change
    // one pair each, which keeps the expected difference visible.
    const Json::Value zeroSurfaces = ParseJson(R"({"volume":{"gross":0,"net":0},"surface":{"gross":0,"net":0},
        "top_surface":{"gross":0,"net":0},"bottom_surface":{"gross":0,"net":0}})");
    Json::Value core = zeroSurfaces;
    core["volume"] = ParseJson(R"({"gross":0.48,"net":0.46})");
    Json::Value plainCore = zeroSurfaces;
    plainCore["surface"] = ParseJson(R"({"gross":4,"net":3})");
    Json::Value veneer = zeroSurfaces;
    veneer["volume"] = ParseJson(R"({"gross":0.1,"net":0.05})");
    Json::Value expected(Json::objectValue);
    expected["area"] = 0.16;
    expected["perimeter"] = 1.6;
    expected["core"] = core;
    // JsonCpp turns a missing member into a list when it is indexed with a number, so the two
    // segments are built in place.
    expected["segments"][0]["core"] = plainCore;
    expected["segments"][1]["core"] = zeroSurfaces;
    expected["segments"][1]["veneer"] = veneer;
    expected["layers"] = ParseJson(R"([{"volume":0.48,"component":0}])");
    EXPECT_TRUE(JsonEquivalent(written, expected)) << JsonText(written);
}
} // namespace
