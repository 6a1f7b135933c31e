#include "Network/URI.h"
#include "CUtils.h"
#include "Network/MultipartBody.h"

#include <gtest/gtest.h>

namespace
{
struct NarrowCase
{
    const char* text;
    const wchar_t* protocol;
    const wchar_t* server;
    int port;
    const wchar_t* localPart;
    const wchar_t* fragment;
    size_t parameterCount;
    const char* written;
};

const NarrowCase NarrowCases[] = {
    {"web://host:8080/a/b/?y=2&x=1#top", L"web", L"host", 8080, L"a/b", L"top", 2,
     "web://host:8080/a/b?x=1&y=2#top"},
    {"web://host", L"web", L"host", -1, L"", L"", 0, "web://host/"},
    {"web://host:443/x", L"web", L"host", 443, L"x", L"", 0, "web://host:443/x"},
    {"h:abc/x", L"", L"h", 0, L"x", L"", 0, "h/x"},
    // The authority ends at the path, the query or the fragment; without a path the
    // path is empty and written "/".
    {"web://h?x=1", L"web", L"h", -1, L"", L"", 1, "web://h/?x=1"},
    {"http://127.0.0.1:8080", L"http", L"127.0.0.1", 8080, L"", L"", 0, "http://127.0.0.1:8080/"},
    {"http://h:81?x=1&y=", L"http", L"h", 81, L"", L"", 2, "http://h:81/?x=1&y="},
    {"http://[::1]:8080", L"http", L"::1", 8080, L"", L"", 0, "http://[::1]:8080/"},
    {"http://[::1]?a=b", L"http", L"::1", -1, L"", L"", 1, "http://[::1]/?a=b"},
    {"http://h#frag", L"http", L"h", -1, L"", L"frag", 0, "http://h/#frag"},
    {"http://h:9#f?not=query", L"http", L"h", 9, L"", L"f?not=query", 0, "http://h:9/#f%3Fnot%3Dquery"},
    {"/api/files/?name=a%20b&flag", L"", L"", -1, L"api/files", L"", 2, "/api/files?flag=&name=a%20b"},
    {"127.0.0.1:8080/element/wall?ifc=1", L"", L"127.0.0.1", 8080, L"element/wall", L"", 1,
     "127.0.0.1:8080/element/wall?ifc=1"},
    {"/a?q=%C3%A9#x%20y", L"", L"", -1, L"a", L"x y", 1, "/a?q=%C3%A9#x%20y"},
    // Raw UTF-8 means what its escapes mean; the decoded path is escaped again on writing.
    {"https://h/caf\xC3\xA9", L"https", L"h", -1, L"caf\u00e9", L"", 0, "https://h/caf%C3%A9"},
    {"http://h/%C3%A9", L"http", L"h", -1, L"\u00e9", L"", 0, "http://h/%C3%A9"},
    {"http://h/a%3Fb", L"http", L"h", -1, L"a?b", L"", 0, "http://h/a%3Fb"},
    {"/a%20b%23c%25d/?q=caf\xC3\xA9#caf\xC3\xA9", L"", L"", -1, L"a b#c%d", L"caf\u00e9", 1,
     "/a%20b%23c%25d?q=caf%C3%A9#caf%C3%A9"},
    // An IPv6 literal is the address in its brackets; the port follows the closing one.
    {"http://[::1]:8080/x", L"http", L"::1", 8080, L"x", L"", 0, "http://[::1]:8080/x"},
    {"http://[2001:db8::7]/", L"http", L"2001:db8::7", -1, L"", L"", 0, "http://[2001:db8::7]/"},
    {"[::1]:80/a?b=1", L"", L"::1", 80, L"a", L"", 1, "[::1]:80/a?b=1"},
    {"http://[::ffff:127.0.0.1]/", L"http", L"::ffff:127.0.0.1", -1, L"", L"", 0,
     "http://[::ffff:127.0.0.1]/"},
    {"http://[fe80::1%25eth0]:80/", L"http", L"fe80::1%25eth0", 80, L"", L"", 0,
     "http://[fe80::1%25eth0]:80/"},
    // Brackets around anything but an IPv6 address stay in the server as written: an IPv4
    // address, a name, nothing, an IPvFuture literal, brackets in brackets.
    {"http://[127.0.0.1]/", L"http", L"[127.0.0.1]", -1, L"", L"", 0, "http://[127.0.0.1]/"},
    {"http://[127.0.0.1]:8080/x", L"http", L"[127.0.0.1]", 8080, L"x", L"", 0, "http://[127.0.0.1]:8080/x"},
    {"http://[localhost]/x", L"http", L"[localhost]", -1, L"x", L"", 0, "http://[localhost]/x"},
    {"http://[]/", L"http", L"[]", -1, L"", L"", 0, "http://[]/"},
    {"http://[]:81", L"http", L"[]", 81, L"", L"", 0, "http://[]:81/"},
    {"http://[v1.fe:80]:81/", L"http", L"[v1.fe:80]", 81, L"", L"", 0, "http://[v1.fe:80]:81/"},
    {"http://[[::1]]/", L"http", L"[[::1]", 0, L"", L"", 0, "http://[[::1]/"},
    // User information ends at the last "@" of the authority; it is not kept.
    {"http://127.0.0.1:18555@evil.example/", L"http", L"evil.example", -1, L"", L"", 0, "http://evil.example/"},
    {"http://u:p@ss@h:81/x", L"http", L"h", 81, L"x", L"", 0, "http://h:81/x"},
    {"http://u@[::1]:8080/x", L"http", L"::1", 8080, L"x", L"", 0, "http://[::1]:8080/x"},
    {"http://[::1]@h/", L"http", L"h", -1, L"", L"", 0, "http://h/"},
    {"http://h@/x", L"http", L"", -1, L"x", L"", 0, "http:///x"},
    // An "@" past a "?" is no longer in the authority.
    {"web://h?x@y/", L"web", L"h", -1, L"", L"", 1, "web://h/?x%40y%2F="},
    // A "://" in the path, query or fragment starts no scheme.
    {"/download?url=http://127.0.0.1:1/f.bin", L"", L"", -1, L"download", L"", 1,
     "/download?url=http%3A%2F%2F127.0.0.1%3A1%2Ff.bin"},
    {"http://h/a?u=web://g/x#f://y", L"http", L"h", -1, L"a", L"f://y", 1, "http://h/a?u=web%3A%2F%2Fg%2Fx#f%3A%2F%2Fy"},
    // A port is its digits alone, up to 65535; anything else is 0, a port no connection
    // takes, rather than the port its low bits or its first digits would name.
    {"http://h:65535/x", L"http", L"h", 65535, L"x", L"", 0, "http://h:65535/x"},
    {"http://h:0080/x", L"http", L"h", 80, L"x", L"", 0, "http://h:80/x"},
    {"http://h:65617/x", L"http", L"h", 0, L"x", L"", 0, "http://h/x"},
    {"http://h:4294967377/x", L"http", L"h", 0, L"x", L"", 0, "http://h/x"},
    {"http://h:-65455/x", L"http", L"h", 0, L"x", L"", 0, "http://h/x"},
    {"http://h:81x/x", L"http", L"h", 0, L"x", L"", 0, "http://h/x"},
    {"http://h:+81/x", L"http", L"h", 0, L"x", L"", 0, "http://h/x"},
    {"http://[::1]:65617/x", L"http", L"::1", 0, L"x", L"", 0, "http://[::1]/x"},
    // After an IPv6 literal's "]" only ":port" may follow.
    {"http://[::1]81/h", L"http", L"::1", 0, L"h", L"", 0, "http://[::1]/h"},
    {"http://[::1]x/i", L"http", L"::1", 0, L"i", L"", 0, "http://[::1]/i"},
    // An empty port is none: the scheme's (RFC 3986 3.2.3).
    {"http://127.0.0.1:/f", L"http", L"127.0.0.1", -1, L"f", L"", 0, "http://127.0.0.1/f"},
    {"http://[::1]:/f", L"http", L"::1", -1, L"f", L"", 0, "http://[::1]/f"},
    {"http://h:?x=1", L"http", L"h", -1, L"", L"", 1, "http://h/?x=1"},
};

TEST(URITest, NarrowTextSplitsAndWritesBack)
{
    for (const NarrowCase& c : NarrowCases)
    {
        SCOPED_TRACE(c.text);
        const URI uri(c.text);
        EXPECT_EQ(uri.GetProtocol(), c.protocol);
        EXPECT_EQ(uri.GetServer(), c.server);
        EXPECT_EQ(uri.GetPort(), c.port);
        EXPECT_EQ(uri.GetLocalPart(), c.localPart);
        EXPECT_EQ(uri.GetFragment(), c.fragment);
        EXPECT_EQ(uri.GetParameters().size(), c.parameterCount);
        EXPECT_EQ(uri.ToString(), c.written);
        // What is written reads back as the same address.
        const URI again(uri.ToString());
        EXPECT_EQ(again.GetLocalPart(), uri.GetLocalPart());
        EXPECT_EQ(again.GetParameters(), uri.GetParameters());
        EXPECT_EQ(again.GetFragment(), uri.GetFragment());
        EXPECT_EQ(again.ToString(), c.written);
    }
}

TEST(URITest, WrittenPathEscapesOnlyWhatChangesItsMeaning)
{
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"a/b", "/a/b"},         {L"a:b&c=d+e,f;g@h!$'()*", "/a:b&c=d+e,f;g@h!$'()*"},
        {L"a b", "/a%20b"},       {L"a?b#c%d", "/a%3Fb%23c%25d"},
        {L"x\t\x7f", "/x%09%7F"}, {L"\u010d\u20ac", "/%C4%8D%E2%82%AC"},
        {L"a://b", "/a%3A//b"}, // would otherwise read back as a protocol
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.second);
        URI uri;
        uri.SetLocalPart(c.first);
        EXPECT_EQ(uri.SerializeAddressPart(), c.second);
        const URI again(uri.ToString());
        EXPECT_EQ(again.GetProtocol(), L"");
        EXPECT_EQ(again.GetLocalPart(), c.first);
        EXPECT_TRUE(again.GetParameters().empty());
        EXPECT_EQ(again.GetFragment(), L"");
    }
}

TEST(URITest, BytesThatAreNotUtf8AreReplacedInTheirOwnPart)
{
    const URI uri("web://h/a\xFF/b?x=1&n\xFF=2&y=\xC3#f");
    EXPECT_EQ(uri.GetServer(), L"h");
    EXPECT_EQ(uri.GetLocalPart(), L"a\uFFFD/b");
    const URI::ParameterMap expected = {{L"n\uFFFD", L"2"}, {L"x", L"1"}, {L"y", L"\uFFFD"}};
    EXPECT_EQ(uri.GetParameters(), expected);
    EXPECT_EQ(uri.GetFragment(), L"f");
    // The same bytes escaped mean the same.
    const URI escaped("web://h/a%FF/b?x=1&n%FF=2&y=%C3#f");
    EXPECT_EQ(escaped.GetLocalPart(), L"a\uFFFD/b");
    EXPECT_EQ(escaped.GetParameters(), expected);
    EXPECT_FALSE(uri.IsDecodedExactly());
    EXPECT_FALSE(escaped.IsDecodedExactly());
}

// A reader that must take the address as it was written (the server's request target)
// learns whether any part did not decode to text.
TEST(URITest, DecodedExactlyOnlyWhenEveryPartIsText)
{
    const std::pair<const char*, bool> narrow[] = {
        {"/element/wall/W1?geometry=1#top", true},
        {"/caf%C3%A9/%E2%82%AC?n%C3%A9=%F0%9F%98%80", true},
        {"/a%20b?x=&=&&y", true},
        {"/element/wall/W%FF1", false},
        {"/selection%FF", false},
        {"/a?x=%C3", false},
        {"/a?%FF=1", false},
        {"/a#%E9", false},
        {"/a\xC3(/b", false},
        {"/element/wall/W1%00", false},
        {"/a?id=W1%00", false},
        {"/a?%00=1", false},
        {"/a%ED%A0%80", false},                  // a surrogate's bytes are no UTF-8
    };
    for (const auto& c : narrow)
        EXPECT_EQ(URI(std::string(c.first)).IsDecodedExactly(), c.second) << c.first;
    EXPECT_FALSE(URI(std::string("/a\0b", 4)).IsDecodedExactly()) << "a raw NUL";

    const std::pair<std::wstring, bool> wide[] = {
        {L"web://h/caf\u00e9%20x?q=%C4%8D", true},
        {L"web://h/a%E9", false},
        {L"web://h/a?x=%00", false},
        {std::wstring(L"web://h/a\xD800" L"b"), false}, // a lone surrogate
    };
    for (const auto& c : wide)
        EXPECT_EQ(URI(c.first).IsDecodedExactly(), c.second) << CUtils::WstringToStringUTF8(c.first);
}

TEST(URITest, WideTextKeepsRawCharacters)
{
    const URI uri(std::wstring(L"https://h/caf\u00e9/%C4%8D?n\u00e9=\u20ac%20x#\u00e9"));
    EXPECT_EQ(uri.GetServer(), L"h");
    EXPECT_EQ(uri.GetLocalPart(), L"caf\u00e9/\u010d");
    std::wstring value;
    EXPECT_TRUE(uri.GetParameter(L"n\u00e9", value));
    EXPECT_EQ(value, L"\u20ac x");
    EXPECT_EQ(uri.GetFragment(), L"\u00e9");
    EXPECT_EQ(uri.ToString(), "https://h/caf%C3%A9/%C4%8D?n%C3%A9=%E2%82%AC%20x#%C3%A9");
}

TEST(URITest, QueryValuesAreDecodedAndLaterDuplicatesWin)
{
    const URI uri("/api/files/?name=a%20b&flag&name2=%C3%A9&d=1&d=2");
    std::wstring value;
    EXPECT_TRUE(uri.GetParameter(L"name", value));
    EXPECT_EQ(value, L"a b");
    EXPECT_TRUE(uri.GetParameter(L"flag", value));
    EXPECT_EQ(value, L"");
    EXPECT_TRUE(uri.GetParameter(L"name2", value));
    EXPECT_EQ(value, L"\u00e9");
    EXPECT_TRUE(uri.GetParameter(L"d", value));
    EXPECT_EQ(value, L"2");

    const URI empties("/x?a=1&&b=2");
    ASSERT_EQ(empties.GetParameters().size(), 3u);
    EXPECT_EQ(empties.GetParameters().begin()->first, L"");
}

struct WideCase
{
    const wchar_t* text;
    const wchar_t* protocol;
    const wchar_t* server;
    int port;
    const wchar_t* localPart;
    size_t parameterCount;
    const char* requestTarget;
};

// A wide text with a scheme has its authority up to the path, the query or the
// fragment, as the narrow text has; without a scheme it names a server only before a "/"
// or when it starts with "." (a domain as a bypass list writes it).
const WideCase WideCases[] = {
    {L"web://host", L"web", L"host", -1, L"", 0, "/"},
    {L"web://host/", L"web", L"host", -1, L"", 0, "/"},
    {L"http://127.0.0.1:8080", L"http", L"127.0.0.1", 8080, L"", 0, "/"},
    {L"http://h:81?x=1", L"http", L"h", 81, L"", 1, "/?x=1"},
    {L"http://[::1]:8443", L"http", L"::1", 8443, L"", 0, "/"},
    {L"http://[::1]:8443/a", L"http", L"::1", 8443, L"a", 0, "/a"},
    {L"http://h/f#frag", L"http", L"h", -1, L"f", 0, "/f"},
    {L"http://h#frag", L"http", L"h", -1, L"", 0, "/"},
    {L"http://127.0.0.1:18555@evil.example:81/a", L"http", L"evil.example", 81, L"a", 0, "/a"},
    {L"host", L"", L"", -1, L"host", 0, "/host"},
    {L".example.com:81", L"", L".example.com", 81, L"", 0, "/"},
    {L"http://h:81x/a", L"http", L"h", 0, L"a", 0, "/a"},
    {L"http://[::1]81/h", L"http", L"::1", 0, L"h", 0, "/h"},
    {L"http://127.0.0.1:/f", L"http", L"127.0.0.1", -1, L"f", 0, "/f"},
    {L"http://[::1]:4294967377", L"http", L"::1", 0, L"", 0, "/"},
    {L"http://[127.0.0.1]:8443/a", L"http", L"[127.0.0.1]", 8443, L"a", 0, "/a"},
    {L"[]/a", L"", L"[]", -1, L"a", 0, "/a"},
    {L"/download?url=http://127.0.0.1:1/f.bin", L"", L"", -1, L"download", 1, "/download?url=http://127.0.0.1:1/f.bin"},
    {L"http://h/caf\u00e9 x?q=\u00e9", L"http", L"h", -1, L"caf\u00e9 x", 1, "/caf%C3%A9%20x?q=%C3%A9"},
};

TEST(URITest, WideTextSplitsAsTheNarrowOne)
{
    for (const WideCase& c : WideCases)
    {
        SCOPED_TRACE(CUtils::WstringToStringUTF8(c.text));
        const URI uri{std::wstring(c.text)};
        EXPECT_EQ(uri.GetProtocol(), c.protocol);
        EXPECT_EQ(uri.GetServer(), c.server);
        EXPECT_EQ(uri.GetPort(), c.port);
        EXPECT_EQ(uri.GetLocalPart(), c.localPart);
        EXPECT_EQ(uri.GetParameters().size(), c.parameterCount);
        EXPECT_EQ(uri.SerializeRequestTarget(), c.requestTarget);
        // The narrow text of an address with a scheme splits the same way.
        if (*c.protocol != 0)
        {
            const URI narrow(CUtils::WstringToStringUTF8(c.text));
            EXPECT_EQ(narrow.GetServer(), c.server);
            EXPECT_EQ(narrow.GetPort(), c.port);
            EXPECT_EQ(narrow.SerializeRequestTarget(), c.requestTarget);
        }
    }
}

// A host is named by a name or an IP address; brackets around anything but an IPv6 address,
// or no server at all, name none.
TEST(URITest, OnlyANameOrAnAddressNamesAHost)
{
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1/", true},      {"http://[::1]:8080/", true},   {"http://h.example:81/x", true},
        {"http://[fe80::1%25eth0]/", true}, {"http://[127.0.0.1]/", false}, {"http://[]/", false},
        {"http://[v1.fe]/", false},       {"http://[::1/", false},        {"http:///x", false},
        {"/relative", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(URI(c.first).NamesHost(), c.second) << c.first;
}

// What goes on a request line: path and query, never the fragment.
TEST(URITest, RequestTargetLeavesOutTheFragment)
{
    const URI uri("http://h/a%20b/?x=1#top");
    EXPECT_EQ(uri.SerializeRequestTarget(), "/a%20b/?x=1");
    EXPECT_EQ(uri.SerializeAddressPart(), "/a%20b?x=1#top");
    EXPECT_EQ(uri.ToString(), "http://h/a%20b?x=1#top");
}

// A request asks for the path and query as the address wrote them (RFC 3986 6.2.1): nothing
// sorted, dropped, decoded or added, only what a request target cannot carry as it stands
// percent-encoded.
TEST(URITest, RequestTargetIsThePathAndQueryAsWritten)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/x?b=2&a=1&a=3", "/x?b=2&a=1&a=3"},
        {"http://h/s?q=a+b&r=%2B", "/s?q=a+b&r=%2B"},
        {"http://h/x?&&a", "/x?&&a"},
        {"http://h/a%2Fb/%2e%2e/c", "/a%2Fb/%2e%2e/c"},
        {"http://h/a/../b/./c", "/a/../b/./c"},
        {"http://h/dir/", "/dir/"},
        {"http://h//twice//", "//twice//"},
        {"http://h", "/"},
        {"http://h?x", "/?x"},
        {"http://h/x?", "/x?"},
        {"http://h/x?#f", "/x?"},
        {"http://h/p?q#f?g", "/p?q"},
        {"http://h/final x?q=a b", "/final%20x?q=a%20b"},
        {"http://h/caf\xC3\xA9?q=\xC3\xA9", "/caf%C3%A9?q=%C3%A9"},
        {"http://h/100%?p=%zz%4", "/100%25?p=%25zz%254"},
        {"http://h/a\tb\x7F", "/a%09b%7F"},
        {"http://h/\"<>\\^`{|}[]", "/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        {"http://h/!$&'()*+,;=:@-._~?/?:@", "/!$&'()*+,;=:@-._~?/?:@"},
        {"/api/files/?name=a%20b&flag", "/api/files/?name=a%20b&flag"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(URI(c.first).SerializeRequestTarget(), c.second);
        EXPECT_EQ(URI(CUtils::StringUTF8ToWstring(c.first)).SerializeRequestTarget(), c.second);
    }
}

// A part the caller changed is written from the parsed parts; the other stays as written.
TEST(URITest, AChangedPartOfTheRequestTargetIsWrittenFromTheParts)
{
    URI query("http://h/a%2Fb/?z=1&a=2");
    query.SetParameter(L"y", L"a b");
    EXPECT_EQ(query.SerializeRequestTarget(), "/a%2Fb/?a=2&y=a%20b&z=1");
    URI merged("http://h/x?b=2&a=1");
    merged.SetParameters({{L"c", L"3"}}, false);
    EXPECT_EQ(merged.SerializeRequestTarget(), "/x?a=1&b=2&c=3");
    URI path("http://h/old%2e%2e/?b=2&a=1");
    path.SetLocalPart(L"new dir/f");
    EXPECT_EQ(path.SerializeRequestTarget(), "/new%20dir/f?b=2&a=1");
    path.SetParameters(URI::ParameterMap(), true);
    EXPECT_EQ(path.SerializeRequestTarget(), "/new%20dir/f");
}

TEST(URITest, DefaultAndPortZeroWriteNoPort)
{
    EXPECT_EQ(URI().ToString(), "/");
    URI uri("h:0/");
    EXPECT_EQ(uri.GetPort(), 0);
    EXPECT_EQ(uri.ToString(), "h/");
    uri.SetHostPort(9);
    EXPECT_EQ(uri.SerializeServerPart(), "h:9");
}

TEST(URITest, UrlEncodeKeepsUnreservedBytesOnly)
{
    EXPECT_EQ(URI::UrlEncode("a b/c~", false), "a%20b%2Fc~");
    EXPECT_EQ(URI::UrlEncode("a b/c~", true), "a b%2Fc~");
    EXPECT_EQ(URI::UrlEncode(std::string("\xC3", 1), false), "%C3");
    EXPECT_EQ(URI::UrlEncode(std::wstring(L"a b\u00e9")), "a%20b%C3%A9");
    EXPECT_EQ(URI::UrlEncode(std::string("-._~AZaz09:", 11), false), "-._~AZaz09%3A");
}

TEST(URITest, UrlDecode8HandlesBrokenEscapes)
{
    const std::pair<const char*, const char*> cases[] = {
        {"100%", "100%"}, {"%41%4", "A%4"}, {"%G1x", "1x"}, {"a+b", "a+b"}, {"%4a%4A", "JJ"}, {"%%41", "41"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(URI::UrlDecode8(c.first), c.second) << c.first;
}

TEST(URITest, WideUrlDecodeJoinsUtf8Escapes)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"%C3%A9", L"\u00e9"},
        // Units written as they stand are characters, whatever their range.
        {L"\u00e9", L"\u00e9"},
        {L"caf\u00e9%20%C4%8D", L"caf\u00e9 \u010d"},
        {L"\u010d%41", L"\u010dA"},
        {L"\xD83D\xDE00%21", L"\xD83D\xDE00!"}, // a surrogate pair
        {L"%\u00e9Gx", L"Gx"},                  // a broken escape drops "%" and the unit after it
        // Escaped bytes that are not UTF-8, and a broken pair, become U+FFFD, as in the
        // byte form; the rest is kept.
        {L"%E9", L"\uFFFD"},
        {L"\u010d%E9", L"\u010d\uFFFD"},
        {L"a\xD800%41", L"a\uFFFDA"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(URI::UrlDecode(std::wstring(c.first)), c.second) << CUtils::WstringToStringUTF8(c.first);
    EXPECT_EQ(URI::UrlDecode(std::string("a%20%C4%8D")), L"a \u010d");
}

TEST(URITest, NumericParametersReportNonZeroValues)
{
    const URI uri("/x?n=0&m=12abc&big=5000000000&d=1.5&z=abc");
    int number = 7;
    EXPECT_FALSE(uri.GetParameter(L"n", number));
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(uri.GetParameter(L"m", number));
    EXPECT_EQ(number, 12);
    long long wide = 0;
    EXPECT_TRUE(uri.GetParameter(L"big", wide));
    EXPECT_EQ(wide, 5000000000LL);
    double real = 0;
    EXPECT_TRUE(uri.GetParameter(L"d", real));
    EXPECT_DOUBLE_EQ(real, 1.5);
    EXPECT_FALSE(uri.GetParameter(L"z", real));
    number = 42;
    EXPECT_FALSE(uri.GetParameter(L"missing", number));
    EXPECT_EQ(number, 42);
}

TEST(URITest, SetParametersReplacesOrMerges)
{
    URI uri("/x?a=1&b=2");
    uri.SetParameters({{L"b", L"3"}, {L"c", L"4"}}, false);
    EXPECT_EQ(uri.ToString(), "/x?a=1&b=3&c=4");
    uri.SetParameters({{L"z", L"z z"}}, true);
    EXPECT_EQ(uri.ToString(), "/x?z=z%20z");
    uri.SetParameter(L"z", L"");
    EXPECT_EQ(uri.ToString(), "/x?z=");
}

TEST(URITest, HostEqualsIgnoresParametersAndFragment)
{
    EXPECT_TRUE(URI("web://h:1/p?a=1#x").HostEquals(URI("web://h:1/p?a=2")));
    EXPECT_FALSE(URI("web://h:1/p").HostEquals(URI("web://h:1/q")));
    EXPECT_FALSE(URI("web://h:1/p").HostEquals(URI("web://H:1/p")));
    EXPECT_TRUE(URI("web://h/p").IsRelative());
    EXPECT_FALSE(URI("/p").IsRelative());
}

TEST(URITest, ParametersFillAMultipartBody)
{
    MultipartBody body;
    body.AddPart(L"old", std::wstring(L"gone"));
    URI("/x?b=%C4%8D&a=1").GetParameters(body);
    EXPECT_FALSE(body.HasPart(L"old"));
    EXPECT_EQ(body.GetPart(L"b"), L"\u010d");
    EXPECT_EQ(body.GetPartData(L"b"), "\xC4\x8D");
    EXPECT_EQ(body.GetPartData(L"a"), "1");
}
} // namespace
