#include "geometry/AABB.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace
{
void ExpectPoint(const Point3DKX& actual, double x, double y, double z)
{
    EXPECT_EQ(actual.x, x);
    EXPECT_EQ(actual.y, y);
    EXPECT_EQ(actual.z, z);
}

void ExpectEmpty(const AABB& box)
{
    ExpectPoint(box.min, DBL_MAX, DBL_MAX, DBL_MAX);
    ExpectPoint(box.max, -DBL_MAX, -DBL_MAX, -DBL_MAX);
    EXPECT_EQ(box.reserved, 0.0);
    EXPECT_FALSE(box.IsComputed());
}

TEST(AABB, StartsEmptyAndResetClearsEverything)
{
    AABB box;
    ExpectEmpty(box);
    box.Extend(Point3DKX{1, 2, 3}, 0.0);
    box.reserved = 7.0;
    EXPECT_TRUE(box.IsComputed());
    box.Reset();
    ExpectEmpty(box);
}

TEST(AABB, ExtendMovesABoundOnlyBeyondTheMargin)
{
    struct Case
    {
        const char* name;
        Point3DKX point;
        double tolerance;
        Point3DKX min;
        Point3DKX max;
    };
    // Each case extends the box that {1, 2, 3} with tolerance 0 made.
    const Case cases[] = {
        {"inside the margin below", {0.5, 1.5, 2.5}, 1.0, {1, 2, 3}, {1, 2, 3}},
        {"beyond the margin below", {-0.5, 0.5, 1.5}, 1.0, {-1.5, -0.5, 0.5}, {1, 2, 3}},
        {"inside the margin above", {1.5, 2.5, 3.5}, 1.0, {1, 2, 3}, {1, 2, 3}},
        {"beyond the margin above", {2.5, 3.5, 4.5}, 1.0, {1, 2, 3}, {3.5, 4.5, 5.5}},
        {"on the bound, no tolerance", {1, 2, 3}, 0.0, {1, 2, 3}, {1, 2, 3}},
        {"mixed axes", {0, 5, 3}, 0.0, {0, 2, 3}, {1, 5, 3}},
        {"minimum sentinel skipped", {-DBL_MAX, 2, 3}, 0.0, {1, 2, 3}, {1, 2, 3}},
        {"maximum sentinel skipped", {DBL_MAX, 2, 3}, 0.0, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AABB box;
        box.Extend(Point3DKX{1, 2, 3}, 0.0);
        ExpectPoint(box.min, 1, 2, 3);
        ExpectPoint(box.max, 1, 2, 3);
        AABB& result = box.Extend(c.point, c.tolerance);
        EXPECT_EQ(&result, &box);
        ExpectPoint(box.min, c.min.x, c.min.y, c.min.z);
        ExpectPoint(box.max, c.max.x, c.max.y, c.max.z);
    }
}

TEST(AABB, ExtendingByTheCornersOfAnEmptyBoxChangesNothing)
{
    const AABB empty;
    AABB box;
    box.Extend(empty.min, 0.0).Extend(empty.max, 0.0);
    ExpectEmpty(box);

    box.Extend(Point3DKX{-1, 0, 1}, 0.0);
    box.Extend(empty.min, 0.5).Extend(empty.max, 0.5);
    ExpectPoint(box.min, -1, 0, 1);
    ExpectPoint(box.max, -1, 0, 1);
}

TEST(AABB, FirstPointWithToleranceSetsBothCornersAroundIt)
{
    AABB box;
    box.Extend(Point3DKX{1, 2, 3}, 0.25);
    ExpectPoint(box.min, 0.75, 1.75, 2.75);
    ExpectPoint(box.max, 1.25, 2.25, 3.25);
}
} // namespace
