/*
 * Pins down how fills and profiles behave when copied. A fill owns the items behind its raw
 * pointers, so copies must duplicate them and moves must empty the source; a profile merely points
 * at its drawing, so copies share it. The fill tests build their input with one helper and check
 * it with another.
 */
#include "documents/FillStruct.h"
#include "documents/ProfileStruct.h"

#include <gtest/gtest.h>

#include <utility>

namespace
{
// A symbol fill with one line and one arc item.
FillStruct MakeSymbolFill()
{
    FillStruct fill;
    fill.name = "Bricks";
    auto* line = new SymbolFillLine;
    line->begin = FillVector{1, 2};
    line->end = FillVector{3, 4};
    fill.symbolItems.push_back(line);
    auto* arc = new SymbolFillArc;
    arc->begin = FillVector{5, 6};
    arc->origin = FillVector{7, 8};
    arc->angle = 1.5;
    fill.symbolItems.push_back(arc);
    return fill;
}

// The type is asserted before each cast, since the static_cast checks nothing. A failed ASSERT
// leaves only this helper, not the calling test.
void ExpectItems(const FillStruct& fill)
{
    ASSERT_EQ(fill.symbolItems.size(), 2u);
    ASSERT_EQ(fill.symbolItems[0]->type, SymbolFillItem::TypeLine);
    const auto* line = static_cast<const SymbolFillLine*>(fill.symbolItems[0]);
    EXPECT_EQ(line->begin.y, 2.0);
    EXPECT_EQ(line->end.x, 3.0);
    ASSERT_EQ(fill.symbolItems[1]->type, SymbolFillItem::TypeArc);
    const auto* arc = static_cast<const SymbolFillArc*>(fill.symbolItems[1]);
    EXPECT_EQ(arc->origin.y, 8.0);
    EXPECT_EQ(arc->angle, 1.5);
}

TEST(FillStruct, Defaults)
{
    const FillStruct fill;
    EXPECT_EQ(fill.valueA, 1);
    EXPECT_EQ(fill.isSymbolFill, 1);
    EXPECT_EQ(fill.kind, 0);
    EXPECT_TRUE(fill.symbolItems.empty());
    EXPECT_EQ(SymbolFillLine().type, 1);
    EXPECT_EQ(SymbolFillArc().type, 0);
}

TEST(FillStruct, CopiesOwnCopiesOfTheirItems)
{
    // Run under the address sanitizer, a shared or leaked item shows as a failure.
    FillStruct original = MakeSymbolFill();
    {
        FillStruct copy = original;
        ExpectItems(copy);
        EXPECT_NE(copy.symbolItems[0], original.symbolItems[0]);
        EXPECT_NE(copy.symbolItems[1], original.symbolItems[1]);
        EXPECT_EQ(copy.name, "Bricks");
        // The change and the end of the copy's scope must both leave the original untouched: its
        // end.x is still 3 below.
        static_cast<SymbolFillLine*>(copy.symbolItems[0])->end.x = 99;
    }
    ExpectItems(original);

    FillStruct assigned = MakeSymbolFill();
    // A third item makes the target longer than the source, so assignment has to drop items as
    // well as replace them.
    assigned.symbolItems.push_back(new SymbolFillLine);
    assigned = original;
    ExpectItems(assigned);
    // Self-assignment must not free the items before reading them.
    assigned = assigned;
    ExpectItems(assigned);

    FillStruct moved = std::move(assigned);
    ExpectItems(moved);
    EXPECT_TRUE(assigned.symbolItems.empty());
    FillStruct target = MakeSymbolFill();
    target = std::move(moved);
    ExpectItems(target);
    EXPECT_TRUE(moved.symbolItems.empty());

    FillStruct withNull;
    // A null item is copied as null and keeps its place in the list.
    withNull.symbolItems.push_back(nullptr);
    const FillStruct nullCopy = withNull;
    ASSERT_EQ(nullCopy.symbolItems.size(), 1u);
    EXPECT_EQ(nullCopy.symbolItems[0], nullptr);
}

TEST(ProfileStruct, CopiesShareTheDrawing)
{
    ProfileStruct profile;
    EXPECT_EQ(profile.drawing, nullptr);
    // Only the address is compared; nothing may read or delete a drawing through it.
    alignas(8) static unsigned char drawingStandIn[8];
    profile.drawing = reinterpret_cast<CACDocument*>(drawingStandIn);
    profile.name = "IPE 200";
    profile.attributes["height"] = "200";
    const ProfileStruct copy = profile;
    EXPECT_EQ(copy.drawing, profile.drawing);
    EXPECT_EQ(copy.name, "IPE 200");
    EXPECT_EQ(copy.attributes.at("height"), "200");
}
} // namespace
