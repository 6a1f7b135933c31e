/*
 * Pins how points and paths of points are read from JSON, written back, printed and boxed. JSON
 * text is parsed and read into objects that often hold other values already, so a member left
 * alone can be told from one set to zero. Reading works in place, and the failure cases therefore
 * check both the exception and what was stored before it. The path tests also follow the box kept
 * inside a path, which goes stale when the points change until GetAABB(true) renews it.
 */
#include "JsonTestSupport.h"
#include "geometry/Path3D.h"
#include "geometry/Point3DKX.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cfloat>
#include <sstream>

using KorvexTest::JsonText;
using KorvexTest::ParseJson;

namespace
{
TEST(Point3DKX, FromJsonGoesByTheFirstLetterOfEachMember)
{
    struct Case
    {
        const char* json;
        Point3DKX expected; // read into {7, 8, 9}
    };
    // Matching is case-sensitive and uses the first letter alone: "yy" sets y to 2, while "q"
    // matches nothing and z stays 9. JsonCpp converts null to 0 and true to 1.
    const Case cases[] = {
        {R"({"x":1,"yy":2,"q":3})", {1, 2, 9}},
        {R"({"x":1,"y":2,"z":3})", {1, 2, 3}},
        {R"({"xyz":-1,"zeta":4})", {-1, 8, 4}},
        {R"({"y":null,"z":true})", {7, 0, 1}},
        {R"({"X":1,"":2})", {7, 8, 9}},
        {R"({})", {7, 8, 9}},
        {"null", {7, 8, 9}},
        {"[]", {7, 8, 9}},
        {"5", {7, 8, 9}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        Point3DKX point{7, 8, 9};
        point.FromJson(ParseJson(c.json));
        EXPECT_EQ(point.x, c.expected.x);
        EXPECT_EQ(point.y, c.expected.y);
        EXPECT_EQ(point.z, c.expected.z);
    }
}

TEST(Point3DKX, FromJsonRefusesWhatIsNoPointAndKeepsWhatWasRead)
{
    for (const char* json : {R"({"x":"1"})", R"({"x":[1]})", R"({"y":{}})", "[1,2,3]"})
    {
        SCOPED_TRACE(json);
        Point3DKX point;
        EXPECT_THROW(point.FromJson(ParseJson(json)), Json::LogicError);
    }
    // Members are visited in the JSON library's order: "a" ... "x" before "y".
    Point3DKX point{7, 8, 9};
    // x is stored before y fails and z is not reached, so a caller that catches the error holds
    // {1, 8, 9}.
    EXPECT_THROW(point.FromJson(ParseJson(R"({"x":1,"y":"two","z":3})")), Json::LogicError);
    EXPECT_EQ(point.x, 1.0);
    EXPECT_EQ(point.y, 8.0);
    EXPECT_EQ(point.z, 9.0);
}

TEST(Point3DKX, ToJsonSetsTheThreeMembersAndKeepsTheOthers)
{
    Json::Value target = ParseJson(R"({"id":"keep","x":"old"})");
    Point3DKX{1.5, -2, 0}.ToJson(target);
    EXPECT_EQ(JsonText(target), R"({"id":"keep","x":1.5,"y":-2.0,"z":0.0})");
}

TEST(Point3DKX, DumpWritesThePrefixAndTheCoordinates)
{
    std::ostringstream stream;
    Point3DKX{1.5, -2, 0}.Dump(stream, ">> ");
    EXPECT_EQ(stream.str(), ">> [1.5;-2;0]\n");
}

TEST(Path3D, GetAABBComputesOnceUnlessAskedAgain)
{
    Path3D path;
    EXPECT_FALSE(path.box.IsComputed());
    path.push_back(Point3DKX{0, 0, 0});
    path.push_back(Point3DKX{2, -1, 3});
    AABB first = path.GetAABB(false);
    EXPECT_EQ(first.min.y, -1.0);
    EXPECT_EQ(first.max.x, 2.0);
    EXPECT_EQ(first.max.z, 3.0);

    path.push_back(Point3DKX{5, 5, 5});
    EXPECT_EQ(path.GetAABB(false).max.x, 2.0) << "the cached box stays until recomputed";
    // Passing true also stores the new box, so the later call with false returns z = 5.
    const AABB fresh = path.GetAABB(true);
    EXPECT_EQ(fresh.max.x, 5.0);
    EXPECT_EQ(fresh.min.y, -1.0);
    EXPECT_EQ(path.GetAABB(false).max.z, 5.0);
}

TEST(Path3D, BoxOfAPathWithoutPointsIsEmpty)
{
    Path3D path;
    const AABB box = path.GetAABB(false);
    EXPECT_EQ(box.min.x, DBL_MAX);
    EXPECT_EQ(box.max.z, -DBL_MAX);
    path.push_back(Point3DKX{1, 1, 1});
    EXPECT_EQ(path.GetAABB(false).min.x, 1.0) << "an empty box is never taken as computed";
}

TEST(Path3D, JsonRoundTripAndReadingReplacesThePoints)
{
    Path3D path;
    path.push_back(Point3DKX{1, 2, 3});
    path.push_back(Point3DKX{-4, 0.5, 0});
    Json::Value written;
    path.ToJson(written);
    EXPECT_EQ(JsonText(written), R"([{"x":1.0,"y":2.0,"z":3.0},{"x":-4.0,"y":0.5,"z":0.0}])");

    Path3D read;
    read.push_back(Point3DKX{9, 9, 9});
    // Stores a box around {9, 9, 9}. FromJson then replaces the points but not this box, so
    // GetAABB(true) is needed after reading.
    read.GetAABB(true);
    read.FromJson(written);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].x, -4.0);
    EXPECT_EQ(read[1].y, 0.5);
    EXPECT_EQ(read.box.max.x, 9.0) << "reading leaves the cached box";

    struct Case
    {
        const char* json;
        size_t points;
    };
    // A value that is no array empties the path instead of throwing. The last row leaves three
    // points for the checks after the loop.
    const Case cases[] = {{"null", 0}, {"[]", 0}, {"7", 0}, {R"("text")", 0}, {R"([{},{"z":1},{}])", 3}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        read.FromJson(ParseJson(c.json));
        EXPECT_EQ(read.size(), c.points);
    }
    EXPECT_EQ(read[1].z, 1.0);
    EXPECT_EQ(read[2].z, 0.0) << "each point starts at the origin";
}

TEST(Path3D, FailedReadKeepsThePointsReadSoFar)
{
    Path3D path;
    // A point is appended before it is filled, so the failing one stays with x = 2.
    EXPECT_THROW(path.FromJson(ParseJson(R"([{"x":1},{"x":2,"y":[]},{"x":3}])")), Json::LogicError);
    ASSERT_EQ(path.size(), 2u);
    EXPECT_EQ(path[0].x, 1.0);
    EXPECT_EQ(path[1].x, 2.0);
}
} // namespace
