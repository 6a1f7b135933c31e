/*
 * Checks how TParametersStorage turns a JSON object into parameter records and back. FromJson
 * appends a record per member, putting array elements into the flat values list and texts into one
 * wide-character pool divided by pool_ends; ToJson follows the records back into those lists and
 * writes them under "par". Some tests store something beforehand so that a wrong base offset
 * shows, and others fill the records by hand or make a read fail halfway.
 */
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "TestSupport.h"
#include "model/TParametersStorage.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

using KorvexTest::JsonText;
using KorvexTest::ParseJson;
using KorvexTest::W;

namespace
{
// The storage's JSON form, as one line.
std::string Written(const TParametersStorage& storage)
{
    // Starts as an object because ToJson leaves the target as it is when there are no records; a
    // default Json::Value would print as null instead of {}.
    Json::Value target(Json::objectValue);
    storage.ToJson(target);
    return JsonText(target);
}

TEST(TParametersStorage, ReadsScalarsArraysAndWritesThemBack)
{
    struct Case
    {
        const char* json;
        uint32_t kind; // of the last record
        int32_t rows;
        int32_t columns;
        const char* written;
    };
    // The kind is a set of bits: 1 number, 2 text, 4 boolean, plus 256 for an array, so 258 is an
    // array of texts. An array with no element to take a type from keeps 256 alone. A flat array
    // counts as rows of one column. Booleans in arrays are stored as numbers, so [true,false]
    // comes back as [1.0,0.0].
    const Case cases[] = {
        {R"({"A":1.5,"B":true,"C":"x"})", 2, 0, 0, R"({"par":{"A":1.5,"B":true,"C":"x"}})"},
        {R"({"M":[[1,2,3],[4,5,6]]})", 257, 2, 3, R"({"par":{"M":[[1.0,2.0,3.0],[4.0,5.0,6.0]]}})"},
        {R"({"S":"ab","T":["cd","ef"]})", 258, 2, 1, R"({"par":{"S":"ab","T":["cd","ef"]}})"},
        {R"({"F":[true,false]})", 260, 2, 1, R"({"par":{"F":[1.0,0.0]}})"},
        {R"({"E":[]})", 256, 0, 1, R"({"par":{"E":null}})"},
        // Rows without values hold nothing either: null, as the empty array.
        {R"({"R":[[],[]]})", 256, 2, 0, R"({"par":{"R":null}})"},
        {R"({"G":[["a","b"],["c","d"]]})", 258, 2, 2, R"({"par":{"G":[["a","b"],["c","d"]]}})"},
        {R"({"N":[1,true]})", 260, 2, 1, R"({"par":{"N":[1.0,1.0]}})"},
        {R"({"Z":null})", 2, 0, 0, R"({"par":{"Z":""}})"},
        {R"({"U":"\u017elu\u0165"})", 2, 0, 0, "{\"par\":{\"U\":\"\xc5\xbelu\xc5\xa5\"}}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        TParametersStorage storage;
        storage.FromJson(ParseJson(c.json));
        ASSERT_FALSE(storage.records.empty());
        const TParameter& last = storage.records.back();
        EXPECT_EQ(last.kind, c.kind);
        if ((last.kind & TParameter::KindArray) != 0)
        {
            EXPECT_EQ(last.rows, c.rows);
            EXPECT_EQ(last.columns, c.columns);
        }
        EXPECT_EQ(Written(storage), c.written);
    }
}

TEST(TParametersStorage, RecordsPointIntoTheFlatLists)
{
    TParametersStorage storage;
    // One value and one text are already stored, so the positions checked below differ from those
    // an empty storage would give.
    storage.values = {9.0};
    storage.AddStringParam(std::string("zero"));
    storage.FromJson(ParseJson(R"({"A":1.5,"B":true,"C":"x","M":[[1,2,3],[4,5,6]],"T":["cd","ef"]})"));
    ASSERT_EQ(storage.records.size(), 5u);
    const TParameter& a = storage.records[0];
    EXPECT_STREQ(static_cast<const char*>(a.name), "A");
    EXPECT_EQ(a.kind, 1u);
    EXPECT_EQ(a.value, 1.5);
    EXPECT_EQ(storage.records[1].kind, 4u);
    EXPECT_EQ(storage.records[1].value, 1.0);
    EXPECT_EQ(storage.records[2].index, 1);
    const TParameter& m = storage.records[3];
    EXPECT_EQ(m.first, 1) << "the first element follows the values stored before";
    EXPECT_EQ(storage.values, (std::vector<double>{9, 1, 2, 3, 4, 5, 6}));
    // Texts are numbered across scalars and arrays alike: zero is 0 and x is 1, so the array's cd
    // and ef are 2 and 3.
    EXPECT_EQ(storage.records[4].first, 2);
    EXPECT_EQ(storage.pool, L"zeroxcdef");
    // Each entry is the end of one text, and its start is the end before it: text 3 runs from 7 up
    // to 9, which is ef.
    EXPECT_EQ(storage.pool_ends, (std::vector<uint64_t>{4, 5, 7, 9}));
    EXPECT_EQ(storage.GetStringParam(3), L"ef");

    // Reading again appends; a parameter of a name already there wins in the JSON form.
    storage.FromJson(ParseJson(R"({"A":2.5})"));
    EXPECT_EQ(storage.records.size(), 6u);
    EXPECT_EQ(ParseJson(Written(storage))["par"]["A"].asDouble(), 2.5);
}

TEST(TParametersStorage, StringList)
{
    TParametersStorage storage;
    EXPECT_EQ(storage.AddStringParam(W("ab")), 0);
    EXPECT_EQ(storage.AddStringParam(std::string("")), 1);
    EXPECT_EQ(storage.AddStringParam(std::string("\xc4\x8d")), 2);
    EXPECT_EQ(storage.GetStringParam(0), W("ab"));
    EXPECT_EQ(storage.GetStringParam(1), W(""));
    EXPECT_EQ(storage.GetStringParam(2), W("\xc4\x8d"));
    for (int index : {-1, 3, 1000})
        EXPECT_EQ(storage.GetStringParam(index), W("")) << index;

    // Offsets a host wrote wrongly give no text rather than a piece of another one.
    storage.pool_ends = {2, 1, 99};
    // Text 0 spans 0 to 2 and is intact. Text 1 would run from 2 back to 1, and text 2 from 1 to
    // 99 in a pool of three characters, so both read as empty.
    EXPECT_EQ(storage.GetStringParam(0), W("ab"));
    EXPECT_EQ(storage.GetStringParam(1), W(""));
    EXPECT_EQ(storage.GetStringParam(2), W(""));
}

TEST(TParametersStorage, WritesNothingWithoutParameters)
{
    TParametersStorage storage;
    storage.values = {1.0};
    storage.AddStringParam(std::string("x"));
    EXPECT_EQ(Written(storage), "{}");
    storage.FromJson(ParseJson("{}"));
    storage.FromJson(Json::Value());
    EXPECT_EQ(Written(storage), "{}");
}

// A host fills the records and the values apart: an array whose rows and columns the
// stored values do not fill (from its first one on) is refused whole and written as null,
// at once whatever count it claims; one they fill is written as stored.
TEST(TParametersStorage, HostRecordsTheStoredValuesDoNotFillWriteNull)
{
    // An array is written when first is not negative, rows and columns are positive, and first +
    // rows * columns stays within the list. With four values, 2 rows of 1 column from 2 give
    // [3.0,4.0], while 3 rows from 2 would need five. The largest counts have a product beyond 32
    // bits, so it must not be formed in int32_t.
    struct Case
    {
        uint32_t kind;
        int32_t rows;
        int32_t columns;
        int32_t first;
        const char* written;
    };
    // Values 1..4 and texts "p", "q" are stored.
    const Case cases[] = {
        {257, 2, 2, 0, "[[1.0,2.0],[3.0,4.0]]"},
        {257, 2, 1, 2, "[3.0,4.0]"},
        {260, 1, 1, 3, "[4.0]"},
        {258, 2, 1, 0, R"(["p","q"])"},
        {258, 1, 2, 0, R"([["p","q"]])"},
        {257, 2, 3, 0, "null"},
        {257, 3, 1, 2, "null"},
        {257, 2, 1, -1, "null"},
        {260, 1, 2, 3, "null"},
        {258, 3, 1, 1, "null"},
        {258, 1, 2, -5, "null"},
        {257, 1, 1, 4, "null"},
        {257, 0, 5, 0, "null"},
        {257, -3, 1, 0, "null"},
        {257, 2, -4, 0, "null"},
        {257, 2, 0, 0, "null"},
        {257, 2147483647, 1, 0, "null"},
        {257, 2147483647, 2147483647, 0, "null"},
        {258, 2147483647, 1, 0, "null"},
        {2, 0, 0, 0, R"("p")"},
        {1, 0, 0, 0, "0.0"},
        {4, 0, 0, 0, "false"},
        {6, 0, 0, 0, R"("p")"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.written);
        TParametersStorage storage;
        storage.values = {1, 2, 3, 4};
        storage.AddStringParam(std::string("p"));
        storage.AddStringParam(std::string("q"));
        TParameter record;
        record.name = "P";
        record.kind = c.kind;
        // Plain numbers and booleans keep the defaults of a fresh record, hence 0.0 and false.
        // Kind 6 has both the text and the boolean bit, and the text wins.
        if ((c.kind & TParameter::KindArray) != 0)
        {
            record.rows = c.rows;
            record.columns = c.columns;
        }
        else if ((c.kind & TParameter::KindString) != 0)
        {
            record.index = 0;
        }
        record.first = c.first;
        storage.records.push_back(record);
        EXPECT_EQ(JsonText(ParseJson(Written(storage))["par"]["P"]), c.written);
    }

    TParametersStorage storage;
    TParameter text;
    text.name = "S";
    text.kind = TParameter::KindString;
    text.index = 7;
    storage.records.push_back(text);
    EXPECT_EQ(Written(storage), R"({"par":{"S":""}})") << "a text index out of range reads as the empty text";
}

TEST(TParametersStorage, RefusesArraysItCannotStoreAndKeepsWhatWasRead)
{
    struct Case
    {
        const char* json;
        const char* message; // null: the JSON library's own error
    };
    // Members are read in key order, so A is already stored when M or X fails. A row of another
    // length, mixed element types, null among numbers and nested beside flat elements are refused.
    // The last name has 41 characters; 39 are still accepted.
    const Case cases[] = {
        {R"({"A":1,"M":[[1,2,3],[4]]})", "Invalid parameter array: M"},
        {R"({"A":1,"X":["a",1]})", "Invalid parameter array: X"},
        {R"({"A":1,"X":[true,"a"]})", "Invalid parameter array: X"},
        {R"({"A":1,"X":[null,2]})", "Invalid parameter array: X"},
        {R"({"A":1,"X":[[1],2]})", "Invalid parameter array: X"},
        {R"({"A":1,"X":[2,[1]]})", "Invalid parameter array: X"},
        {R"({"A":1,"X":[["a"],[1]]})", "Invalid parameter array: X"},
        {R"({"A":1,"X":{"b":2}})", nullptr},
        {R"({"A":1,"X":[{"b":2}]})", nullptr},
        {R"({"A":1,"X":[[[1]]]})", nullptr},
        {R"({"A":1,"X0123456789012345678901234567890123456789":2})", "Too long string ID"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        TParametersStorage storage;
        storage.values = {7.0};
        storage.AddStringParam(std::string("kept"));
        const Json::Value source = ParseJson(c.json);
        if (c.message != nullptr)
        {
            try
            {
                storage.FromJson(source);
                ADD_FAILURE() << "read without an error";
            }
            catch (const KXException& e)
            {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        else
        {
            // Objects as values or elements, and arrays nested three deep, fail in JsonCpp's own
            // conversion, so a caller has to expect this type besides KXException.
            EXPECT_THROW(storage.FromJson(source), Json::LogicError);
        }
        ASSERT_EQ(storage.records.size(), 1u) << "the parameter read before stays";
        EXPECT_STREQ(static_cast<const char*>(storage.records[0].name), "A");
        EXPECT_EQ(storage.values, std::vector<double>{7.0}) << "a refused array stores nothing";
        // For ["a",1] the a must not stay behind in the pool, although it is valid by itself and
        // comes before the element that fails.
        EXPECT_EQ(storage.pool, W("kept"));
        EXPECT_EQ(storage.pool_ends.size(), 1u);
    }
}

TEST(TParametersStorage, NamesGoThroughTheStringIdRules)
{
    TParametersStorage storage;
    const std::string longest(39, 'n');
    storage.FromJson(ParseJson(R"({"{0-0}":1,")" + longest + R"(":2})"));
    // JsonCpp orders members by their bytes and n sorts before {, so the long name is record 0
    // although it comes second in the text.
    ASSERT_EQ(storage.records.size(), 2u);
    EXPECT_STREQ(static_cast<const char*>(storage.records[0].name), longest.c_str());
    EXPECT_STREQ(static_cast<const char*>(storage.records[1].name), "") << "a null GUID text is no name";
    EXPECT_THROW(storage.FromJson(ParseJson("[1]")), Json::LogicError);
}
} // namespace
