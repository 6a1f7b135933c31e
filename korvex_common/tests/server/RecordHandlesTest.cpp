// Element records and their parts as a host of the flat interface names them: a record for the
// call it is lent to, its parts (the list owners its structures lead to, its document and IFC
// data) for as long as the record lives, and neither ever by an address a record recycled in
// place would reuse.
#include "DLLExport/RecordHandles.h"
#include "DLLExport/FlatElements.h"
#include "DLLExport/FlatUserData.h"
#include "model/TElementInfo.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace FlatInterface;

std::vector<std::string> g_reports;

void RecordReport(const char* message, int32_t, const char16_t*)
{
    g_reports.emplace_back(message);
}

std::vector<std::string> TakeReports()
{
    std::vector<std::string> taken;
    taken.swap(g_reports);
    return taken;
}

class RecordHandles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_reports.clear();
        RegisterExceptionHandler(RecordReport);
    }
    void TearDown() override { RegisterExceptionHandler(nullptr); }
};

// What a wall's getter callback reads of its record: the handles of its parts.
struct WallParts
{
    TElementInfo* record;
    TElementPlacement* placement;
    TCompositeQuantities* composite;
    KorvexUserData* userData;
    IFCUserData* ifc;
};

WallParts ReadInCallback(TElementInfo& wall)
{
    const LentRecord lent(wall);
    TWallPlacement placement{};
    TWallQuantities quantities{};
    WallInfo_GetPlacement(lent.Handle(), &placement);
    WallInfo_GetQuantities(lent.Handle(), &quantities);
    return {lent.Handle(), placement.element_placement, quantities.composite_quantities,
            TElementInfo_GetUserData(lent.Handle()), TElementInfo_GetIFC(lent.Handle())};
}

const TElementRelation Relation{0, TStringId("C1")};
const TLayerQuantity Layer{0.5, 2.0, TStringId("brick"), 1};

TEST_F(RecordHandles, ARecordIsLentForItsCallAndItsPartsForItsLife)
{
    std::unique_ptr<TElementInfo> wall = CreateElementInfo(ElementTypeWall, TStringId("W1"), 0.0);
    const WallParts parts = ReadInCallback(*wall);
    for (const void* handle :
         {static_cast<const void*>(parts.record), static_cast<const void*>(parts.placement),
          static_cast<const void*>(parts.composite), static_cast<const void*>(parts.userData),
          static_cast<const void*>(parts.ifc)})
        EXPECT_TRUE(HandleTable::IsHandle(handle)) << "a number, never an address into the record";
    EXPECT_NE(static_cast<void*>(parts.placement), static_cast<void*>(parts.composite));
    EXPECT_EQ(TakeReports(), std::vector<std::string>());

    // The record's call has returned: the record's handle ends; its parts serve the record,
    // which lives on.
    TElementInfoHeader header{};
    TElementInfo_GetHeader(parts.record, &header);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{EndedRecordText});
    EXPECT_EQ(std::string(static_cast<const char*>(header.id)), "");
    TElementPlacement_AddRelation(parts.placement, &Relation);
    EXPECT_NE(TCompositeQuantities_AddLayer(parts.composite, &Layer), nullptr);
    EXPECT_EQ(KorvexUserData_ReadFromMemory(
                  parts.userData,
                  "<KorvexUserData><CustomProperties><Data><a/></Data></CustomProperties></KorvexUserData>"),
              0);
    EXPECT_EQ(TakeReports(), std::vector<std::string>());
    auto* typed = static_cast<TWallInfo*>(wall.get());
    ASSERT_EQ(typed->placement.relations.size(), 1u);
    EXPECT_EQ(std::string(static_cast<const char*>(typed->placement.relations[0].id)), "C1");
    EXPECT_TRUE(wall->user_data.HasData("Data"));

    // Lent again: a new record handle, the same part handles.
    const WallParts again = ReadInCallback(*wall);
    EXPECT_NE(again.record, parts.record);
    EXPECT_EQ(again.placement, parts.placement);
    EXPECT_EQ(again.composite, parts.composite);
    EXPECT_EQ(again.userData, parts.userData);
    EXPECT_EQ(again.ifc, parts.ifc);
}

// A record recycled in place (the next one takes the memory of the last) is another record:
// the handles of the last one's parts reach none of it. Once the table has let go of the
// entries of records that have gone, which it does as it grows, they report the same.
TEST_F(RecordHandles, ThePartsOfAnEndedRecordAreRefusedAlsoOnceTheirEntriesWent)
{
    std::unique_ptr<TElementInfo> wall = CreateElementInfo(ElementTypeWall, TStringId("W1"), 0.0);
    const WallParts ended = ReadInCallback(*wall);
    wall = CreateElementInfo(ElementTypeWall, TStringId("W2"), 0.0, std::move(wall));
    const WallParts next = ReadInCallback(*wall);
    EXPECT_NE(next.placement, ended.placement);
    EXPECT_NE(next.userData, ended.userData);

    std::unique_ptr<TElementInfo> living = CreateElementInfo(ElementTypeWall, TStringId("L1"), 0.0);
    const WallParts kept = ReadInCallback(*living);

    const auto expectRefused = [&](const WallParts& parts)
    {
        TElementPlacement_AddRelation(parts.placement, &Relation);
        EXPECT_EQ(TCompositeQuantities_AddLayer(parts.composite, &Layer), nullptr);
        EXPECT_FALSE(KorvexUserData_HasData(parts.userData, "Data"));
        EXPECT_EQ(IFCUserData_GetPropertySetsCount(parts.ifc), 0);
        EXPECT_EQ(TakeReports(), std::vector<std::string>(4, ViewedObjectDeletedText));
        // Never the host's to delete, ended or not.
        KorvexUserData_Delete(parts.userData);
        IFCUserData_Delete(parts.ifc);
        EXPECT_EQ(TakeReports(), std::vector<std::string>(2, NotCreatedText));
    };
    {
        SCOPED_TRACE("its entries listed still");
        expectRefused(ended);
    }
    // Records come and go, each read in its callback, far beyond the table's first look
    // through its entries.
    for (int i = 0; i < 3000; ++i)
    {
        wall = CreateElementInfo(ElementTypeWall, TStringId("W3"), 0.0, std::move(wall));
        ReadInCallback(*wall);
    }
    {
        SCOPED_TRACE("its entries gone");
        expectRefused(ended);
    }
    auto* recycled = static_cast<TWallInfo*>(wall.get());
    EXPECT_TRUE(recycled->placement.relations.empty());
    EXPECT_EQ(recycled->quantities.layers.size(), 0u);

    // The parts of a record that lives stay as they were handed out.
    TElementPlacement_AddRelation(kept.placement, &Relation);
    EXPECT_EQ(KorvexUserData_ReadFromMemory(
                  kept.userData,
                  "<KorvexUserData><CustomProperties><Data><a/></Data></CustomProperties></KorvexUserData>"),
              0);
    EXPECT_EQ(TakeReports(), std::vector<std::string>());
    EXPECT_EQ(static_cast<TWallInfo*>(living.get())->placement.relations.size(), 1u);
    EXPECT_TRUE(living->user_data.HasData("Data"));
}

// Each list export takes the handle of its own list only: a part of another kind is refused
// and that list is left as it was.
TEST_F(RecordHandles, APartGivenForAnotherIsRefused)
{
    std::unique_ptr<TElementInfo> beam = CreateElementInfo(ElementTypeBeam, TStringId("B1"), 0.0);
    std::unique_ptr<TElementInfo> object = CreateElementInfo(ElementTypeObject, TStringId("O1"), 0.0);
    const LentRecord lentBeam(*beam);
    const LentRecord lentObject(*object);
    TBeamAttributes attributes{};
    TBeamQuantities quantities{};
    TObjectAttributes objectAttributes{};
    BeamInfo_GetAttributes(lentBeam.Handle(), &attributes);
    BeamInfo_GetQuantities(lentBeam.Handle(), &quantities);
    ObjectInfo_GetAttributes(lentObject.Handle(), &objectAttributes);
    auto* attributeSegments = attributes.segment_list;
    auto* quantitySegments = quantities.segment_list;
    ASSERT_EQ(TakeReports(), std::vector<std::string>());

    const TBeamSegmentAttributes segment{};
    const TBeamSegmentQuantity segmentQuantity{};
    BeamInfo_AddAttributesSegment(reinterpret_cast<std::vector<TBeamSegmentAttributes>*>(quantitySegments),
                                  &segment);
    BeamInfo_AddQuantitiesSegment(reinterpret_cast<std::vector<TBeamSegmentQuantity>*>(attributeSegments),
                                  &segmentQuantity);
    ColumnInfo_AddAttributeSegment(
        reinterpret_cast<std::vector<TColumnSegmentAttributes>*>(attributeSegments), nullptr);
    EXPECT_EQ(ObjectParameters_GetParametersCount(
                  reinterpret_cast<TParametersStorage*>(quantities.composite_quantities)),
              0);
    TElementPlacement_AddRelation(reinterpret_cast<TElementPlacement*>(objectAttributes.parameters),
                                  &Relation);
    EXPECT_EQ(TakeReports(), std::vector<std::string>(5, UnknownHandleText));
    auto* typed = static_cast<TBeamInfo*>(beam.get());
    EXPECT_TRUE(typed->attributes.segments.empty());
    EXPECT_TRUE(typed->quantities.segments.empty());

    // Each its own.
    BeamInfo_AddAttributesSegment(attributeSegments, &segment);
    BeamInfo_AddQuantitiesSegment(quantitySegments, &segmentQuantity);
    EXPECT_EQ(ObjectParameters_AddRealValue(objectAttributes.parameters, 2.5), 0);
    EXPECT_EQ(TakeReports(), std::vector<std::string>());
    EXPECT_EQ(typed->attributes.segments.size(), 1u);
    EXPECT_EQ(typed->quantities.segments.size(), 1u);
}
} // namespace
