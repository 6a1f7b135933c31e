/*
 * Checks the JSON form of two lists of solids, operators and targets. ToJson turns each entry's
 * operation number into a word and leaves out a list without entries; FromJson turns words back
 * into numbers and replaces a list only when its key is present. The tests compare entries field
 * by field or as JSON text, and also fix what remains after a read that throws.
 */
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "model/TSolidOperations.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

using KorvexTest::JsonText;
using KorvexTest::ParseJson;

namespace
{
TSolidInfo Info(const char* element, int32_t operation, bool ignoreHoles, bool operatorAttributes)
{
    TSolidInfo info;
    info.element = element;
    info.operation = operation;
    info.ignore_holes = ignoreHoles;
    info.operator_attributes = operatorAttributes;
    return info;
}

TEST(TSolidOperations, WritesEveryOperationWordAndUnknownBeyondThem)
{
    const TSolidInfo defaults;
    EXPECT_STREQ(static_cast<const char*>(defaults.element), "");
    EXPECT_EQ(defaults.operation, 3);
    EXPECT_FALSE(defaults.ignore_holes);
    EXPECT_FALSE(defaults.operator_attributes);

    // The position in this list is the operation number. Reading matches the same words letter for
    // letter, so the spelling of each one is part of the stored format.
    const char* const words[] = {"subtract", "substract_up", "subtract_down", "intersect", "add"};
    TSolidOperations operations;
    for (int32_t operation = -1; operation <= 9; ++operation)
        operations.targets.push_back(Info("T", operation, operation % 2 == 0, false));
    Json::Value written(Json::objectValue);
    operations.ToJson(written);
    EXPECT_FALSE(written.isMember("operators")) << "a list without entries writes no key";
    ASSERT_EQ(written["targets"].size(), 11u);
    for (int32_t operation = -1; operation <= 9; ++operation)
    {
        // The loop starts at -1, so operation -1 sits at index 0 and 9 at index 10; -1 and 5 to 9
        // have no word.
        const Json::Value& entry = written["targets"][operation + 1];
        const bool known = operation >= 0 && operation <= 4;
        EXPECT_EQ(entry["operation"].asString(), known ? words[operation] : "unknown") << operation;
        EXPECT_EQ(entry["ignore_holes"].asBool(), operation % 2 == 0);
    }

    TSolidOperations one;
    one.operators.push_back(Info("", 0, false, true));
    // Members already in the target survive, so the lists can be written into an object that holds
    // other data.
    Json::Value target = ParseJson(R"({"id":"keep"})");
    one.ToJson(target);
    EXPECT_EQ(JsonText(target),
              R"({"id":"keep","operators":[{"element":"","ignore_holes":false,"operation":"subtract","operator_attributes":true}]})");
    Json::Value nothing(Json::objectValue);
    TSolidOperations().ToJson(nothing);
    EXPECT_EQ(JsonText(nothing), "{}");
}

TEST(TSolidOperations, ReadsEntriesAndReplacesOnlyTheListsPresent)
{
    TSolidOperations operations;
    operations.operators.push_back(Info("O1", 4, true, true));
    operations.targets.push_back(Info("T1", 0, false, false));
    operations.targets.push_back(Info("T2", 0, false, false));

    operations.FromJson(ParseJson(R"({"targets":[
        {"element":"E1","operation":"union","ignore_holes":"on"},
        {"element":17,"operation":"substract_up","operator_attributes":1},
        {"operation":"subtract_down"},
        {"element":null,"operation":"Add"},
        {"operation":"add"}]})"));
    ASSERT_EQ(operations.operators.size(), 1u) << "only \"targets\" was given";
    EXPECT_STREQ(static_cast<const char*>(operations.operators[0].element), "O1");
    ASSERT_EQ(operations.targets.size(), 5u);
    struct Expected
    {
        const char* element;
        int32_t operation;
        bool ignoreHoles;
        bool operatorAttributes;
    };
    // The word union is unknown and Add differs from add in case, so both give 3, the default. The
    // number 17 is taken as the text 17, a null or absent element as the empty text, and both "on"
    // and 1 count as true.
    const Expected expected[] = {
        {"E1", 3, true, false}, {"17", 1, false, true}, {"", 2, false, false}, {"", 3, false, false}, {"", 4, false, false}};
    for (size_t i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(i);
        const TSolidInfo& info = operations.targets[i];
        EXPECT_STREQ(static_cast<const char*>(info.element), expected[i].element);
        EXPECT_EQ(info.operation, expected[i].operation);
        EXPECT_EQ(info.ignore_holes, expected[i].ignoreHoles);
        EXPECT_EQ(info.operator_attributes, expected[i].operatorAttributes);
    }

    // A key present with null counts as given and empties its list, unlike an absent key, which
    // leaves the list alone.
    operations.FromJson(ParseJson(R"({"operators":null})"));
    EXPECT_TRUE(operations.operators.empty());
    EXPECT_EQ(operations.targets.size(), 5u);
}

TEST(TSolidOperations, RoundTrip)
{
    TSolidOperations operations;
    operations.operators.push_back(Info("{A1}", 1, true, false));
    operations.targets.push_back(Info("B2", 4, false, true));
    operations.targets.push_back(Info("", 2, true, true));
    Json::Value written(Json::objectValue);
    operations.ToJson(written);
    TSolidOperations read;
    read.FromJson(written);
    Json::Value again(Json::objectValue);
    read.ToJson(again);
    EXPECT_EQ(JsonText(again), JsonText(written));
}

TEST(TSolidOperations, TooLongElementKeepsTheEntriesReadBefore)
{
    TSolidOperations operations;
    const std::string json =
        R"({"operators":[{"element":"ok"},{"element":")" + std::string(40, 'e') + R"("}]})";
    try
    {
        operations.FromJson(ParseJson(json));
        ADD_FAILURE() << "read without an error";
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "Too long string ID");
    }
    // Entries read before the failure stay and the failed one is not among them, so a caller that
    // catches the error holds a partly filled list.
    ASSERT_EQ(operations.operators.size(), 1u);
    EXPECT_STREQ(static_cast<const char*>(operations.operators[0].element), "ok");
    // An entry has to be an object; the number 5 fails in JsonCpp and not with a KXException.
    EXPECT_THROW(operations.FromJson(ParseJson(R"({"targets":[5]})")), Json::LogicError);
}
} // namespace
