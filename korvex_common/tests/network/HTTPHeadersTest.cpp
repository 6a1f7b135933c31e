/*
 * Pins down how a set of HTTP header fields is stored, looked up, written and parsed, with no
 * network involved. The tests fill the container either through AddHeader and SetHeader or by
 * parsing text, then read it back through the getters or Serialize. They fix the lenient side of
 * parsing as well as the strict side of writing: odd lines are kept as fields, yet a name that is
 * no token is left out on output. The last test covers the status texts and the exception that
 * carries them.
 */
#include "Network/HTTPHeaders.h"
#include "Network/NetworkExceptions.h"

#include <gtest/gtest.h>

namespace
{
TEST(HTTPHeadersTest, NamesAreCaseInsensitiveAndKeepInsertionOrder)
{
    HTTPHeaders head;
    head.AddHeader("Set-Cookie", "a");
    head.AddHeader("set-cookie", "b");
    EXPECT_EQ(head.GetHeaders("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
    // GetHeader gives the first of several values and an empty string for an absent name, so it
    // cannot tell an absent field from an empty one; GetHeaders can.
    EXPECT_EQ(head.GetHeader("Set-Cookie"), "a");
    EXPECT_EQ(head.GetHeader("missing"), "");

    head.AddHeader("x-a", "0");
    head.AddHeader("x-a", "2");
    // SetHeader replaces the whole list for the name, whatever its case: the values 0 and 2 give
    // way to a single 1.
    head.SetHeader("X-A", "1");
    EXPECT_EQ(head.GetHeaders("x-a"), (std::vector<std::string>{"1"}));
    // An empty value removes the field instead of storing it empty.
    head.SetHeader("X-A", "");
    EXPECT_TRUE(head.GetHeaders("x-a").empty());

    // Names of any length, around the length looked up without a heap copy.
    for (const size_t length : {63, 64, 65, 300})
    {
        const std::string upper(length, 'N');
        const std::string lower(length, 'n');
        // Stored in one case and looked up in the other, then removed through the lower-case name
        // and checked through the upper-case one, so folding has to work in both directions at
        // each length.
        head.AddHeader(upper, "long");
        EXPECT_EQ(head.GetHeader(lower), "long") << length;
        head.SetHeader(lower, "");
        EXPECT_EQ(head.GetHeader(upper), "") << length;
    }
}

TEST(HTTPHeadersTest, SerializeCapitalisesNamesInByteOrder)
{
    HTTPHeaders head;
    head.AddHeader("Content-Length", "5");
    head.AddHeader("accept", "*/*");
    head.AddHeader("X-KORVEX-access-token", "t");
    head.AddHeader("www-authenticate", "Basic");
    std::string text = "prefix\r\n";
    head.Serialize(text);
    // The text is appended after what the string already holds, and the order is that of the
    // names, not of insertion: Accept was added second but comes first. Letters after the first of
    // each hyphenated word are lowered, so KORVEX becomes Korvex.
    EXPECT_EQ(text, "prefix\r\nAccept: */*\r\nContent-Length: 5\r\nWww-Authenticate: Basic\r\n"
                    "X-Korvex-Access-Token: t\r\n");
}

// A field whose name is no token (RFC 9110 5.1), as a lenient parse or a caller may give
// one, is not written: written as it stands it would end its line early or read as another
// field. Its neighbours are written, and read back as they were.
TEST(HTTPHeadersTest, SerializeLeavesOutNamesNoFieldCanHave)
{
    // The name with a NUL is given its length, 3, because a plain literal would end at the NUL.
    // The empty name belongs here too: it would be written as a line starting with a colon.
    const std::string unwritable[] = {"content-disposition\ncontent-type",
                                      "a\rb",
                                      "a\r\nx-injected",
                                      "a b",
                                      "a:b",
                                      "",
                                      std::string("a\0b", 3),
                                      "a\tb",
                                      "a\x7f",
                                      "caf\xC3\xA9",
                                      "a\"b",
                                      "a(b)",
                                      "a/b",
                                      "a@b",
                                      "a=b"};
    for (const std::string& name : unwritable)
    {
        SCOPED_TRACE(testing::PrintToString(name));
        HTTPHeaders head;
        head.AddHeader("content-disposition", "form-data; name=\"x\"");
        head.AddHeader(name, "value");
        head.AddHeader("x-after", "1");
        std::string text;
        head.Serialize(text);
        EXPECT_EQ(text, "Content-Disposition: form-data; name=\"x\"\r\nX-After: 1\r\n");
    }
    HTTPHeaders tokens;
    // Holds the punctuation a token may contain, plus digits, so a check that is too strict fails
    // here. Capitalising changes nothing but the leading x.
    tokens.AddHeader("x!#$%&'*+-.^_`|~09", "kept");
    std::string text;
    tokens.Serialize(text);
    EXPECT_EQ(text, "X!#$%&'*+-.^_`|~09: kept\r\n");
    HTTPHeaders reread;
    // Serialize writes no closing empty line, so it is added here, and its two bytes are part of
    // the count Parse returns. The false says that the text has no start line.
    ASSERT_EQ(reread.Parse(text + "\r\n", false), static_cast<int>(text.size()) + 2);
    EXPECT_EQ(reread.GetHeader("x!#$%&'*+-.^_`|~09"), "kept");
}

TEST(HTTPHeadersTest, ParseNeedsTheEmptyLine)
{
    HTTPHeaders head;
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
    // -1 means the empty line has not been seen yet. Nothing is stored in that case, so the same
    // object can parse again once more bytes have come.
    EXPECT_EQ(head.Parse(partial, true), -1);
    EXPECT_EQ(head.GetStartLine(), "");
    const std::string complete = partial + "\r\nabc";
    // The result is the offset of the first body byte: the three bytes of "abc" are left for the
    // caller.
    EXPECT_EQ(head.Parse(complete, true), static_cast<int>(complete.size()) - 3);
    EXPECT_EQ(head.GetStartLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(head.GetHeader("content-length"), "3");

    HTTPHeaders onlyStart;
    // 14 characters of start line, 2 for its line end and 2 for the empty line make 18.
    EXPECT_EQ(onlyStart.Parse("GET / HTTP/1.1\r\n\r\n", true), 18);
    EXPECT_FALSE(onlyStart.HasFields());
}

TEST(HTTPHeadersTest, MalformedLinesBecomeFields)
{
    HTTPHeaders head;
    const std::string text = "GET /a HTTP/1.1\r\nContent-Type : text/plain\r\nNoColonLine\r\n"
                             "X-Spaced:   padded value \t\r\n:empty-name\r\n\r\n";
    ASSERT_GT(head.Parse(text, true), 0);
    // A name ends at the first blank or colon, whichever comes first. In "Content-Type :
    // text/plain" that is the blank, so the colon ends up in the value. A line with neither is a
    // name with an empty value, and one that starts with a colon has an empty name.
    EXPECT_EQ(head.GetHeader("content-type"), ": text/plain");
    EXPECT_EQ(head.GetHeaders("nocolonline"), (std::vector<std::string>{""}));
    EXPECT_EQ(head.GetHeader("x-spaced"), "padded value");
    EXPECT_EQ(head.GetHeader(""), "empty-name");

    HTTPHeaders fieldsOnly;
    // Without a start line the first line is taken as a field like the others, its name ending at
    // the blank after GET.
    ASSERT_GT(fieldsOnly.Parse("GET / HTTP/1.1\r\nA: 1\r\n\r\n", false), 0);
    EXPECT_EQ(fieldsOnly.GetStartLine(), "");
    EXPECT_EQ(fieldsOnly.GetHeader("get"), "/ HTTP/1.1");
}

// A control character inside a field value (RFC 9110 5.5) reads as a space, so that no value
// handed on (a cookie sent back, a Location asked for) can end a line or a C text early.
TEST(HTTPHeadersTest, ControlCharactersInAValueBecomeSpaces)
{
    // Inner control characters are replaced one for one, so two in a row give two spaces; a tab
    // stays a tab. Values with a NUL carry an explicit length, and some literals are split because
    // a hex escape would otherwise swallow the letter after it.
    const struct
    {
        std::string raw;
        std::string value;
    } cases[] = {
        {"c=x\ry", "c=x y"},
        // At either end it is trimmed like any blank: it adds no blank to the value.
        {"c=x\r", "c=x"},
        {"c=x\x01", "c=x"},
        {std::string("\x01" "c=x \x7f\0", 7), "c=x"},
        {"\x1b \tc=x\x01\t", "c=x"},
        {std::string("c=x\0y", 5), "c=x y"},
        {"c=x\x01y", "c=x y"},
        {"/next\nX-Injected: 1", "/next X-Injected: 1"},
        {"a\x1f\x7f" "b", "a  b"},
        {"tab\tkept", "tab\tkept"},
        {"caf\xC3\xA9", "caf\xC3\xA9"}, // bytes beyond ASCII are no control characters
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        HTTPHeaders head;
        const std::string text = "HTTP/1.1 200 OK\r\nSet-Cookie: " + c.raw + "\r\nX-After: 1\r\n\r\n";
        // The full length must be consumed and X-After still found: a lone CR or LF inside the
        // value does not end the field, which takes the CR LF pair.
        ASSERT_EQ(head.Parse(text, true), static_cast<int>(text.size()));
        EXPECT_EQ(head.GetHeaders("set-cookie"), (std::vector<std::string>{c.value}));
        EXPECT_EQ(head.GetHeader("x-after"), "1");
    }
}

TEST(HTTPHeadersTest, StartLineTokens)
{
    // The same three tokens are read both ways, whatever the kind of line. The first token decides
    // the kind, so a bare "HTTP/1.1" is a response with status -1. The protocol is the first token
    // of a response and the third of a request.
    struct Case
    {
        const char* line;
        bool response;
        int status;
        const char* reason;
        const char* method;
        const char* target;
        const char* protocol;
    };
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found", true, 404, "Not Found", "HTTP/1.1", "404", "HTTP/1.1"},
        {"HTTP/1.1 200", true, 200, "", "HTTP/1.1", "200", "HTTP/1.1"},
        {"HTTP/1.1 407 Proxy Authentication Required", true, 407, "Proxy Authentication Required", "HTTP/1.1",
         "407", "HTTP/1.1"},
        {"HTTP/1.1", true, -1, "", "HTTP/1.1", "", "HTTP/1.1"},
        {"POST /x HTTP/1.1", false, -1, "", "POST", "/x", "HTTP/1.1"},
        {"GET", false, -1, "", "GET", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        HTTPHeaders head;
        head.SetStartLine(c.line);
        EXPECT_EQ(head.IsResponse(), c.response);
        EXPECT_EQ(head.GetStatusCode(), c.status);
        EXPECT_EQ(head.GetReasonPhrase(), c.reason);
        EXPECT_EQ(head.GetRequestMethod(), c.method);
        EXPECT_EQ(head.GetRequestTarget(), c.target);
        EXPECT_EQ(head.GetProtocol(), c.protocol);
    }
}

TEST(HTTPHeadersTest, IntegerFieldsAndParts)
{
    HTTPHeaders head;
    head.AddHeader("Content-Length", "12a");
    head.AddHeader("X-Number", "-42");
    long long value = 5;
    // The whole value has to be a number: "12a" is refused, not read as 12, and the caller's
    // variable keeps its 5.
    EXPECT_FALSE(head.GetHeader("content-length", value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(head.GetHeader("x-number", value));
    EXPECT_EQ(value, -42);
    EXPECT_FALSE(head.GetHeader("absent", value));

    head.AddHeader("Content-Type", "multipart/form-data; boundary=\"abc def\"");
    head.AddHeader("Content-Disposition", "attachment; filename*=UTF-8''a%20b.pdf; Name=x");
    // Starts non-empty to show that a failed lookup clears the output, unlike the integer form
    // above.
    std::string part = "stale";
    EXPECT_TRUE(head.GetHeaderPart("content-type", "boundary", part));
    EXPECT_EQ(part, "abc def");
    // An empty key asks for the text before the first semicolon. Quotes around a part are removed,
    // but the filename* value comes back still percent-encoded.
    EXPECT_TRUE(head.GetHeaderPart("content-type", "", part));
    EXPECT_EQ(part, "multipart/form-data");
    EXPECT_TRUE(head.GetHeaderPart("content-disposition", "filename*", part));
    EXPECT_EQ(part, "UTF-8''a%20b.pdf");
    EXPECT_FALSE(head.GetHeaderPart("content-disposition", "name", part)); // keys are case-sensitive
    EXPECT_EQ(part, "");
    EXPECT_FALSE(head.GetHeaderPart("absent", "", part));
}

TEST(HTTPHeadersTest, StatusTextsAndHttpException)
{
    // Codes absent from the table read "Unknown", even common ones such as 201.
    const std::pair<int, const char*> texts[] = {{100, "Continue"},
                                                 {204, "No Content"},
                                                 {308, "Permanent Redirect"},
                                                 {407, "Proxy Authentication Required"},
                                                 {408, "Request Timed Out"},
                                                 {417, "Expectation Failed"},
                                                 {501, "Not Implemented"},
                                                 {102, "Unknown"},
                                                 {201, "Unknown"},
                                                 {418, "Unknown"}};
    for (const auto& entry : texts)
        EXPECT_STREQ(GetHTTPStatusText(entry.first), entry.second) << entry.first;

    // With an empty third argument the error text falls back to the status text; otherwise it is
    // that argument decoded from UTF-8, so the bytes C3 A9 become one character. what() keeps the
    // second argument in both cases.
    const Network::KXHTTPException plain(404, "download failed", "");
    EXPECT_EQ(plain.GetError(), L"Not Found");
    EXPECT_EQ(plain.GetErrorCode(), 404);
    EXPECT_STREQ(plain.what(), "download failed");
    const Network::KXHTTPException withBody(500, "x", "b\xC3\xA9");
    EXPECT_EQ(withBody.GetError(), L"b\u00e9");
}
} // namespace
