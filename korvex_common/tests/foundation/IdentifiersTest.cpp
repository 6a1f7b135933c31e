/*
 * Pins down the observable behaviour of small value types: string identifiers of limited length, a
 * three-state boolean, a range with ordered bounds, and version numbers. The tests build values,
 * convert them to text, numbers, bool or JSON, and compare the results with literals. One template
 * puts both identifier types through the same length check, so they differ there just by capacity.
 * No state passes between the tests, so they can run in any order. The final test spells out the
 * library's current version and date, so it has to change along with them.
 */
#include "Exceptions.h"
#include "KXVersion.h"
#include "TBool3.h"
#include "TRange.h"
#include "text/TStringId.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace
{
// The capacity is the first length refused, so the longest text accepted is one shorter: 39
// characters for 40, 79 for 80.
template <typename Id> void ExpectLengthLimit(size_t capacity)
{
    const std::string longest(capacity - 1, 'a');
    Id id(longest);
    EXPECT_EQ(std::string(id), longest);

    // A known text goes in first, so the last check can tell a refused Set from one that cleared
    // or partly overwrote the identifier before throwing.
    id = "kept";
    try
    {
        id.Set(std::string(capacity, 'b'));
        ADD_FAILURE() << "a text of " << capacity << " characters was accepted";
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "Too long string ID");
    }
    EXPECT_EQ(std::string(id), "kept");
}

TEST(StringId, KeepsTextsShorterThanItsBufferAndRefusesLongerOnes)
{
    ExpectLengthLimit<TStringId>(40);
    ExpectLengthLimit<TLongStringId>(80);
}

TEST(StringId, NullGuidTextsAndZeroMeanNoIdentifier)
{
    const char* empties[] = {
        "{00000000-0000-0000-0000-000000000000}", "00000000-0000-0000-0000-000000000000", "0", "-", "", "{}"};
    for (const char* text : empties)
    {
        // Starting from "x" means the assignment has to clear an earlier value, which a freshly
        // made empty identifier would not show.
        TStringId id("x");
        id = text;
        EXPECT_STREQ(static_cast<const char*>(id), "") << text;
        EXPECT_FALSE(static_cast<bool>(id)) << text;
        EXPECT_FALSE(static_cast<bool>(TLongStringId(std::string(text)))) << text;
    }
    // One non-zero digit is enough to make the GUID a real identifier, and its braces and letter
    // case are kept.
    const TStringId guid(std::string("{00000000-0000-0000-0000-00000000000A}"));
    EXPECT_TRUE(static_cast<bool>(guid));
    EXPECT_STREQ(static_cast<const char*>(guid), "{00000000-0000-0000-0000-00000000000A}");
}

TEST(StringId, NumbersAndLeadingNumbers)
{
    EXPECT_STREQ(static_cast<const char*>(TStringId(-5)), "-5");
    EXPECT_FALSE(static_cast<bool>(TStringId(0)));
    TStringId id;
    id = 123;
    EXPECT_STREQ(static_cast<const char*>(id), "123");
    EXPECT_STREQ(static_cast<const char*>(TLongStringId(7)), "7");
    // INT_MIN has no positive counterpart in int, so a conversion that negates before printing
    // digits would overflow on this value.
    EXPECT_STREQ(static_cast<const char*>(TStringId(INT_MIN)), "-2147483648");
    EXPECT_STREQ(static_cast<const char*>(TStringId(INT_MAX)), "2147483647");

    struct Case
    {
        const char* text;
        int expected;
    };
    // Digits are read up to the first character that does not belong, so "12ab" gives 12. A number
    // past the int range gives 0, not the nearest limit.
    const Case cases[] = {{"12ab", 12}, {"ab", 0},          {"-40", -40},
                          {"", 0},      {"99999999999", 0}, {"2147483647", 2147483647}};
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(TStringId(std::string(c.text))), c.expected) << c.text;
}

TEST(StringId, CopiesAndJsonForm)
{
    TStringId original(std::string("element-1"));
    TStringId copy = original;
    original = "element-2";
    EXPECT_STREQ(static_cast<const char*>(copy), "element-1");

    const Json::Value json = static_cast<Json::Value>(copy);
    ASSERT_TRUE(json.isString());
    EXPECT_EQ(json.asString(), "element-1");
    EXPECT_EQ(static_cast<Json::Value>(TStringId()).asString(), "");
}

TEST(Bool3, UnsetReadsAsFalse)
{
    const TBool3 unset;
    EXPECT_FALSE(unset.IsSet());
    EXPECT_FALSE(static_cast<bool>(unset));
    EXPECT_TRUE(TBool3(true).IsSet());
    EXPECT_TRUE(static_cast<bool>(TBool3(true)));
    EXPECT_TRUE(TBool3(false).IsSet());
    EXPECT_FALSE(static_cast<bool>(TBool3(false)));
    EXPECT_FALSE(TBool3(TBool3NotSet).IsSet());
    const TBool3 source(TBool3True);
    const TBool3 copy(source);
    EXPECT_EQ(copy.GetValue(), TBool3True);
}

TEST(Range, SetOrdersTheBounds)
{
    TRange range;
    range.Set(5, 2);
    EXPECT_EQ(range.GetLower(), 2);
    EXPECT_EQ(range.GetUpper(), 5);
    range.Set(-1, 3);
    EXPECT_EQ(range.GetLower(), -1);
    EXPECT_EQ(range.GetUpper(), 3);
    // A single number makes a range of zero width, with both bounds equal to it.
    range = 4.5;
    EXPECT_EQ(range.GetLower(), 4.5);
    EXPECT_EQ(range.GetUpper(), 4.5);
}

TEST(KXVersion, TextAndJsonForms)
{
    EXPECT_EQ(KXVersion(2, 6, 5638, "17.02.2026").ToString(), "2.6.5638 17.02.2026");
    EXPECT_EQ(KXVersion().ToString(), "0.0.0");
    EXPECT_EQ(KXVersion(-1, 0, 3).ToString(), "-1.0.3");
    // The date field holds at most 15 characters.
    EXPECT_EQ(KXVersion(1, 2, 3, "0123456789abcdefXYZ").GetAssemblyDate(), "0123456789abcde");

    Json::Value target(Json::objectValue);
    // ToJson writes into an object that may already hold members, so an unrelated one is planted
    // to prove it survives.
    target["other"] = "stays";
    KXVersion(2, 6, 10).ToJson(target);
    EXPECT_EQ(target["major"].asInt(), 2);
    EXPECT_EQ(target["minor"].asInt(), 6);
    EXPECT_EQ(target["build"].asInt(), 10);
    EXPECT_TRUE(target["build"].isInt());
    EXPECT_FALSE(target.isMember("assembly_date"));
    EXPECT_EQ(target["other"].asString(), "stays");

    KXVersion(1, 0, 0, "01.01.2020").ToJson(target);
    EXPECT_EQ(target["assembly_date"].asString(), "01.01.2020");
}

TEST(KXVersion, ComparesMajorMinorBuildOnly)
{
    struct Case
    {
        KXVersion left;
        KXVersion right;
        bool greater;
    };
    // The first part that differs decides: 2.7.0 is above 2.6.100 because the minor numbers settle
    // it before the builds are looked at. Dates play no part. The last row needs a signed
    // comparison, since -1 taken as unsigned would exceed 0.
    const Case cases[] = {
        {KXVersion(2, 6, 10), KXVersion(2, 6, 9), true},
        {KXVersion(2, 6, 9), KXVersion(2, 6, 9), false},
        {KXVersion(3, 0, 0), KXVersion(2, 99, 99), true},
        {KXVersion(2, 99, 99), KXVersion(3, 0, 0), false},
        {KXVersion(2, 7, 0), KXVersion(2, 6, 100), true},
        {KXVersion(2, 6, 9, "31.12.2030"), KXVersion(2, 6, 9, "01.01.2000"), false},
        {KXVersion(0, 0, 0), KXVersion(0, 0, -1), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.left > c.right, c.greater) << c.left.ToString() << " > " << c.right.ToString();
}

TEST(Version, LibraryVersionAndRevision)
{
    EXPECT_EQ(Version::GetVersion().ToString(), "2.6.5638 17.02.2026");
    EXPECT_EQ(Version::GetVersionStandalone().ToString(), "2.6.0 17.02.2026");
    EXPECT_EQ(Version::GetVersionW(), L"2.6.5638");

    const std::string revision = Version::GetRevision();
    ASSERT_EQ(revision.size(), 40u);
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << revision;
    // Widening character by character is a correct conversion here because the check above leaves
    // nothing but ASCII digits and letters.
    EXPECT_EQ(Version::GetRevisionW(), std::wstring(revision.begin(), revision.end()));
}
} // namespace
