/*
 * Builds VfkData by hand, without a parser, and checks what Finalize makes of it. Points come
 * first and are named by their index; boundaries, polylines and map lines then refer to them, and
 * parcels and buildings hold indexes of those lines. Finalize drops filler vertices, puts the
 * lines of each shape into drawing order, adds default building types and computes the bounding
 * box. BuildOutline is called after it and relies on that order.
 */
#include "cadastre/VfkData.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace
{
// Makes a line of straight connections through the given point indexes; the parameter stays 0.
std::vector<VfkVertex> Line(std::initializer_list<int32_t> points)
{
    std::vector<VfkVertex> vertices;
    for (const int32_t point : points)
        vertices.push_back({point, VfkConnection_Line4, 0.0});
    return vertices;
}

// Point indexes of an outline, for comparing with the expected drawing order.
std::vector<int32_t> OutlinePoints(const VfkOutline& outline)
{
    std::vector<int32_t> indexes;
    for (const VfkVertex& vertex : outline.vertices)
        indexes.push_back(vertex.pointIndex);
    return indexes;
}

// Finalize with its warnings captured.
std::string FinalizePrinting(VfkData& data)
{
    // Warnings go to standard output, so tests either compare the returned text or ignore it to
    // keep the log short.
    testing::internal::CaptureStdout();
    data.Finalize();
    return testing::internal::GetCapturedStdout();
}
} // namespace

TEST(VfkDataTest, ARingListedOutOfOrderIsChainedWithoutBreak)
{
    VfkData data;
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}})
        data.AddPoint(x, y);
    // Listed 0, 2, 1, 3 along the ring.
    data.AddParcelBoundary(Line({0, 1}), "A", "", 0);
    // The second line added is the third side of the square, so the order of adding breaks the
    // ring after point 1.
    data.AddParcelBoundary(Line({2, 3}), "A", "", 0);
    data.AddParcelBoundary(Line({1, 2}), "A", "", 0);
    data.AddParcelBoundary(Line({3, 0}), "A", "", 0);
    FinalizePrinting(data);
    const VfkParcel& parcel = data.GetParcels().at("A");
    EXPECT_EQ(parcel.boundaryIndexes, (std::vector<int32_t>{0, 2, 1, 3}));
    EXPECT_FALSE(parcel.chainBroken);
    VfkOutline outline;
    // Four lines of two vertices make 8; the 3 joints between them are written once, which leaves
    // 5.
    EXPECT_EQ(parcel.BuildOutline(data.GetParcelBoundaries(), data.GetPoints(), outline), 5);
    EXPECT_EQ(OutlinePoints(outline), (std::vector<int32_t>{0, 1, 2, 3, 0}));
    // The outline points into the data's own point list and holds no copies, so the data must
    // outlive it.
    EXPECT_EQ(outline.points[2], &data.GetPoints()[2]);
}

TEST(VfkDataTest, TwoSeparateRingsSetTheFlagAndBothAreOutlined)
{
    VfkData data;
    // The x values are 0, 1, 2 and 13, 14, 15, so the two triangles share no place at which they
    // could be joined.
    for (int i = 0; i < 6; ++i)
        data.AddPoint(i < 3 ? i : 10 + i, i % 2);
    for (const auto& line :
         {Line({0, 1}), Line({1, 2}), Line({2, 0}), Line({3, 4}), Line({4, 5}), Line({5, 3})})
        data.AddParcelBoundary(line, "A", "", 0);
    FinalizePrinting(data);
    const VfkParcel& parcel = data.GetParcels().at("A");
    EXPECT_TRUE(parcel.chainBroken);
    VfkOutline outline;
    parcel.BuildOutline(data.GetParcelBoundaries(), data.GetPoints(), outline);
    // Each ring is closed by its own first point before the next one begins.
    EXPECT_EQ(OutlinePoints(outline), (std::vector<int32_t>{0, 1, 2, 0, 3, 4, 5, 3}));
}

TEST(VfkDataTest, ReversedLinesAndReturnsToTheStartAreFollowed)
{
    VfkData data;
    // Points (i, i * i) all differ, so lines can meet just where they name the same point.
    for (int i = 0; i < 8; ++i)
        data.AddPoint(i, i * i);
    // A ring of four whose lines point every way, then a second ring of three: the
    // return to the start at position 3 starts the next ring at once.
    for (const auto& line :
         {Line({1, 0}), Line({2, 3}), Line({2, 1}), Line({0, 3}), Line({4, 5}), Line({6, 5}), Line({6, 4})})
        data.AddPolyline(line);
    // The indexes are positions in the polyline list, here in the order of adding; Finalize
    // rearranges them in place.
    VfkBuilding& building = data.GetOrAddBuilding("B");
    building.outlineIndexes = {0, 1, 2, 3, 4, 5, 6};
    FinalizePrinting(data);
    const VfkBuilding& ordered = data.GetBuildings().at("B");
    EXPECT_EQ(ordered.outlineIndexes, (std::vector<int32_t>{0, 3, 1, 2, 4, 5, 6}));
    EXPECT_TRUE(ordered.chainBroken);
    VfkOutline outline;
    ordered.BuildOutline(data.GetPolylines(), data.GetPoints(), outline);
    EXPECT_EQ(OutlinePoints(outline), (std::vector<int32_t>{1, 0, 3, 2, 1, 4, 5, 6, 4}));
}

TEST(VfkDataTest, LinesMeetingAtEqualCoordinatesAreJoined)
{
    VfkData data;
    data.AddPoint(0, 0);
    data.AddPoint(1, 0);
    data.AddPoint(1, 0); // another point at the same place
    data.AddPoint(1, 1);
    data.AddPoint(50, 50);
    data.AddPoint(60, 60);
    data.AddParcelBoundary(Line({0, 1}), "A", "", 0);
    data.AddParcelBoundary(Line({4, 5}), "A", "", 0);
    data.AddParcelBoundary(Line({3, 2}), "A", "", 0);
    FinalizePrinting(data);
    const VfkParcel& parcel = data.GetParcels().at("A");
    EXPECT_EQ(parcel.boundaryIndexes, (std::vector<int32_t>{0, 2, 1}));
    EXPECT_TRUE(parcel.chainBroken) << "the far line continues nothing";
}

TEST(VfkDataTest, AParcelOnBothSidesHoldsTheBoundaryTwice)
{
    VfkData data;
    data.AddPoint(0, 0);
    data.AddPoint(1, 0);
    // The return value is the index of the new boundary, which is what the parcels on its sides
    // store.
    EXPECT_EQ(data.AddParcelBoundary(Line({0, 1}), "A", "A", 0), 0);
    EXPECT_EQ(data.AddParcelBoundary(Line({1, 0}), "", "B", 0), 1);
    EXPECT_EQ(data.GetParcels().at("A").boundaryIndexes, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(data.GetParcels().at("B").boundaryIndexes, std::vector<int32_t>{1});
    // An empty side means no parcel there and must not create one with an empty id.
    EXPECT_EQ(data.GetParcels().count(""), 0u);
    EXPECT_EQ(data.FindParcel("C"), nullptr);
    EXPECT_EQ(data.FindParcel("B")->id, "B");
}

TEST(VfkDataTest, FillersAreDroppedWithTheirPositions)
{
    VfkData data;
    data.AddPoint(0, 0);
    data.AddPoint(1, 0);
    // A filler is a vertex with point index -1. Warnings give its position in the list as added:
    // the second one is reported at 2, although the filler at 0 goes as well.
    data.AddPolyline({{-1, 17, 0.0}, {0, 4, 0.0}, {-1, 17, 0.0}, {1, 4, 0.0}});
    data.AddBpejBoundary({{0, 17, 0.0}, {-1, 17, 0.0}}, "1", "2");
    data.AddMapLine({{-1, 17, 0.0}, {1, 4, 0.0}}, 21800);
    EXPECT_EQ(FinalizePrinting(data), "[Warning]: General polyline point missing (point index = 0)\n"
                                      "[Warning]: General polyline point missing (point index = 2)\n"
                                      "[Warning]: BPEJ polyline point missing (point index = 1)\n");
    EXPECT_EQ(data.GetPolylines()[0].vertices.size(), 2u);
    EXPECT_EQ(data.GetBpejBoundaries()[0].vertices.size(), 1u);
    // The filler of a map line is dropped without a warning.
    EXPECT_EQ(data.GetMapLines()[0].vertices.size(), 1u);
    EXPECT_EQ(data.GetBpejs().at("2").boundaryIndexes, std::vector<int32_t>{0});
}

TEST(VfkDataTest, LinesLeftWithoutVerticesDoNotUpsetOrdering)
{
    VfkData data;
    data.AddPoint(0, 0);
    data.AddPoint(1, 0);
    // This line consists of a filler alone, so Finalize leaves it empty while its index stays in
    // the parcel. Ordering and outlining must cope with a line that has no first or last vertex.
    data.AddParcelBoundary({{-1, 17, 0.0}}, "A", "", 0);
    data.AddParcelBoundary(Line({0, 1}), "A", "", 0);
    data.AddParcelBoundary({{-1, 17, 0.0}}, "A", "", 0);
    FinalizePrinting(data);
    VfkOutline outline;
    EXPECT_EQ(data.GetParcels().at("A").BuildOutline(data.GetParcelBoundaries(), data.GetPoints(), outline),
              2);
}

TEST(VfkDataTest, DefaultBuildingTypesOnlyWhenTheFileGaveNone)
{
    VfkData defaults;
    FinalizePrinting(defaults);
    ASSERT_EQ(defaults.GetBuildingTypes().size(), 6u);
    EXPECT_EQ(defaults.GetBuildingTypes().at(1).abbreviation, "č.p.");
    EXPECT_EQ(defaults.GetBuildingTypes().at(3).abbreviation, "bez čp/če");
    EXPECT_EQ(defaults.GetBuildingTypes().at(6).name, "vodní dílo");

    VfkData given;
    // The same code added twice keeps the later texts, and one given type is enough to keep all
    // the defaults out.
    given.AddBuildingType(9, "x", "y");
    given.AddBuildingType(9, "name", "abbr");
    FinalizePrinting(given);
    ASSERT_EQ(given.GetBuildingTypes().size(), 1u);
    EXPECT_EQ(given.GetBuildingTypes().at(9).abbreviation, "abbr");
}

TEST(VfkDataTest, BoundingBoxCoversEveryPoint)
{
    VfkData empty;
    FinalizePrinting(empty);
    EXPECT_TRUE(empty.GetBoundingBox().IsEmpty());
    // With no points the minimum keeps its starting value, the largest double, so that any first
    // point would lower it.
    EXPECT_EQ(empty.GetBoundingBox().minX, DBL_MAX);

    VfkData data;
    // Each point supplies one minimum and one maximum, so a box taken from either point alone
    // would fail.
    data.AddPoint(-3, 4);
    data.AddPoint(5, -6); // used by no line
    FinalizePrinting(data);
    const VfkBoundingBox& box = data.GetBoundingBox();
    EXPECT_EQ(box.minX, -3);
    EXPECT_EQ(box.minY, -6);
    EXPECT_EQ(box.maxX, 5);
    EXPECT_EQ(box.maxY, 4);
}
