/*
 * Checks HTTPRoute by itself, with no server running: first how a pattern is parsed, then how the
 * parsed route matches the local part of an address. Each test walks a table of rows and builds a
 * new route for each row, so no row depends on another. The parsing tests compare the split
 * pattern and its text form, and the error for patterns that cannot be routes. The matching test
 * compares both the kind of match and the values assigned to parameters.
 */
#include "Network/HTTPRoute.h"
#include "Exceptions.h"

#include <gtest/gtest.h>

namespace
{
using Parameters = std::map<std::wstring, std::wstring>;

struct PatternCase
{
    const wchar_t* pattern;
    const wchar_t* prefix;
    // A trailing star stays in the name here ("path*"), while Match assigns the value under
    // "path".
    std::vector<std::wstring> parameters;
    std::vector<std::wstring> features;
    const wchar_t* text; // as the index page lists it
};

// The prefix ends at the first parameter or feature list, and ToText gives a normal form:
// "element/(type)/(id)/[ list , get ]" loses its blanks and the slash before "[".
TEST(HTTPRouteTest, PatternsGiveTheirPrefixParametersAndFeatures)
{
    const PatternCase cases[] = {
        {L"", L"", {}, {}, L""},
        {L"cef", L"cef", {}, {}, L"cef"},
        {L"/status//long/", L"status/long", {}, {}, L"status/long"},
        {L"plugin/(PluginName)", L"plugin", {L"PluginName"}, {}, L"plugin/(PluginName)"},
        {L"element/wall/(id)[list,get]",
         L"element/wall",
         {L"id"},
         {L"list", L"get"},
         L"element/wall/(id)[list,get]"},
        {L"element/(type)/(id)/[ list , get ]",
         L"element",
         {L"type", L"id"},
         {L"list", L"get"},
         L"element/(type)/(id)[list,get]"},
        {L"files/(path*)", L"files", {L"path*"}, {}, L"files/(path*)"},
        // Without ")" the name runs to the end of the segment; "()" is too short to be one.
        {L"a/(name", L"a", {L"name"}, {}, L"a/(name)"},
        {L"a/()", L"a/()", {}, {}, L"a/()"},
    };
    for (const PatternCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "pattern " << testing::PrintToString(std::wstring(c.pattern)));
        const HTTPRoute route = HTTPRoute::Parse(c.pattern);
        EXPECT_EQ(route.prefix, c.prefix);
        EXPECT_EQ(route.parameters, c.parameters);
        EXPECT_EQ(route.features, c.features);
        EXPECT_EQ(route.ToText(), c.text);
    }
}

TEST(HTTPRouteTest, FixedSegmentAfterParameterOrFeaturesIsRefused)
{
    // After a feature list even "(y)" is a fixed segment.
    for (const wchar_t* pattern : {L"a/(x)/b", L"a/[f]/b", L"(x)/b", L"x/[f]/(y)"})
    {
        // Caught by hand rather than with EXPECT_THROW, so that the message can be compared too.
        try
        {
            HTTPRoute::Parse(pattern);
            ADD_FAILURE() << "accepted " << testing::PrintToString(std::wstring(pattern));
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(),
                         "Custom parameters can be mapped only at the end of the address not in the middle");
        }
    }
}

struct MatchCase
{
    const wchar_t* pattern;
    const wchar_t* localPart;
    HTTPRoute::MatchResult result;
    // The whole map is compared, so a parameter left unset must be absent, not empty.
    Parameters parameters;
};

// A plain parameter takes one segment and a starred one the rest, inner empty segments included:
// "a/b//c" on (dir)/(path*) gives dir "a" and path "b//c". Without a star, a surplus segment is no
// match.
TEST(HTTPRouteTest, LocalPartsMatchPrefixAndAssignSegments)
{
    const MatchCase cases[] = {
        {L"plugin/(PluginName)", L"plugin/Foo", HTTPRoute::WithParameters, {{L"PluginName", L"Foo"}}},
        {L"plugin/(PluginName)", L"plugin", HTTPRoute::Exact, {}},
        {L"plugin/(PluginName)", L"plugin/Foo/bar", HTTPRoute::NoMatch, {}},
        {L"files/(path*)", L"files/a/b/c", HTTPRoute::WithParameters, {{L"path", L"a/b/c"}}},
        {L"files/(dir)/(path*)",
         L"files/a/b//c",
         HTTPRoute::WithParameters,
         {{L"dir", L"a"}, {L"path", L"b//c"}}},
        {L"element/wall", L"element/walls", HTTPRoute::NoMatch, {}},
        {L"element/wall", L"element/wal", HTTPRoute::NoMatch, {}},
        {L"element/wall", L"Element/wall", HTTPRoute::NoMatch, {}},
        {L"element/wall", L"element/wall/x", HTTPRoute::NoMatch, {}},
        // Fewer segments leave the later parameters unset; empty segments count.
        {L"e/(type)/(id)", L"e/wall", HTTPRoute::WithParameters, {{L"type", L"wall"}}},
        {L"e/(type)/(id)", L"e//7", HTTPRoute::WithParameters, {{L"type", L""}, {L"id", L"7"}}},
        // The index route takes the empty local part only.
        {L"", L"", HTTPRoute::Exact, {}},
        {L"", L"ping", HTTPRoute::NoMatch, {}},
    };
    for (const MatchCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(c.pattern)) << " on "
                                        << testing::PrintToString(std::wstring(c.localPart)));
        // New for each row, so values from an earlier match cannot hide a missing one; rows
        // without a match expect it still empty.
        Parameters assigned;
        EXPECT_EQ(HTTPRoute::Parse(c.pattern).Match(c.localPart, assigned), c.result);
        EXPECT_EQ(assigned, c.parameters);
    }
}
} // namespace
