#include "Network/MultipartBody.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace std::string_literals;

const std::string TwoPartBody = "preamble\r\n"
                                "--XyZ\r\n"
                                "Content-Disposition: form-data; name=\"t\"\r\n"
                                "\r\n"
                                "%41 text\r\n"
                                "--XyZ\r\n"
                                "Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
                                "Content-Type: application/octet-stream\r\n"
                                "\r\n"
                                "\x00\xff\r\n--X\r\n"
                                "\r\n"
                                "--XyZ\r\n"
                                "Content-Disposition: form-data; filename=\"nameless\"\r\n"
                                "\r\n"
                                "dropped\r\n"
                                "--XyZ--\r\n"
                                "epilogue"s;

TEST(MultipartBodyTest, ParseMultipartKeepsExactBytesAndHeaders)
{
    MultipartBody body;
    body.AddPart(L"stale", std::wstring(L"x"));
    body.ParseMultipart(std::string(TwoPartBody.data(), TwoPartBody.size()), "XyZ");
    ASSERT_EQ(body.GetParts().size(), 2u);
    EXPECT_FALSE(body.HasPart(L"stale"));
    EXPECT_EQ(body.GetPartData(L"t"), "%41 text");
    EXPECT_EQ(body.GetPart(L"t"), L"A text");
    EXPECT_EQ(body.GetPartData(L"f"), std::string("\x00\xff\r\n--X\r\n", 9));
    EXPECT_EQ(body.GetParts()[0].first, L"t");
    ASSERT_NE(body.FindPart(L"f"), nullptr);
    const MultipartBody::Part& file = *body.FindPart(L"f");
    EXPECT_EQ(file.headers.GetHeader("content-type"), "application/octet-stream");
    std::string fileName;
    EXPECT_TRUE(file.headers.GetHeaderPart("content-disposition", "filename", fileName));
    EXPECT_EQ(fileName, "a.bin");
}

TEST(MultipartBodyTest, ParseMultipartSurvivesTruncatedInput)
{
    const std::string inputs[] = {"",
                                  "--XyZ",
                                  "--XyZ\r",
                                  "--XyZ\r\nContent-Disposition: form-data; name=a\r\n",
                                  "--XyZ\r\nno head end--XyZ--",
                                  "--XyZ\r\n\r\n--XyZ--"};
    for (const std::string& input : inputs)
    {
        MultipartBody body;
        body.ParseMultipart(input, "XyZ");
        EXPECT_TRUE(body.GetParts().empty()) << input;
    }
}

TEST(MultipartBodyTest, ParseURLEncodedItems)
{
    struct Case
    {
        const char* body;
        std::vector<std::pair<std::wstring, std::string>> parts;
    };
    const Case cases[] = {
        {"a=1&b=x%20y&c", {{L"a", "1"}, {L"b", "x y"}, {L"c", ""}}},
        {"a=1&&b=2", {{L"&b", "2"}, {L"a", "1"}}},
        {"n%C3%A9=%C4%8D&n%C3%A9=2", {{L"n\u00e9", "2"}}},
        {"=v&x=a=b", {{L"", "v"}, {L"x", "a=b"}}},
        {"&", {{L"&", ""}}},
        {"", {}},
        // As browsers and curl send a form: "+" is a space, a plus comes as %2B.
        {"name=V%C3%BDkaz+st%C4%9Bn.csv&sum=1%2B1&my+key=a+", {{L"name", "V\xc3\xbdkaz st\xc4\x9bn.csv"}, {L"sum", "1+1"}, {L"my key", "a "}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body);
        MultipartBody body;
        body.ParseURLEncoded(c.body);
        ASSERT_EQ(body.GetParts().size(), c.parts.size());
        for (const auto& part : c.parts)
        {
            EXPECT_TRUE(body.HasPart(part.first));
            EXPECT_EQ(body.GetPartData(part.first), part.second);
        }
    }
    MultipartBody decoded;
    decoded.ParseURLEncoded("v=%C4%8D");
    EXPECT_EQ(decoded.GetPart(L"v"), L"\u010d");
}

TEST(MultipartBodyTest, SerializeUrlEncodedInTheOrderAdded)
{
    MultipartBody body;
    body.AddPart(L"b", std::string("2"));
    body.AddPart(L"a", std::wstring(L"x y"));
    body.AddPart(L"\u010d", std::wstring(L"&="));
    // A name added again keeps its place and takes the new value.
    body.AddPart(L"b", std::wstring(L"3"));
    std::string contentType;
    EXPECT_EQ(body.Serialize(contentType), "b=3&a=x%20y&%C4%8D=%26%3D");
    EXPECT_EQ(contentType, "application/x-www-form-urlencoded; charset=utf-8");
}

TEST(MultipartBodyTest, SerializeMultipartAfterParse)
{
    MultipartBody body;
    body.ParseMultipart(TwoPartBody, "XyZ");
    body.AddPart(L"q\"x", std::string("plain"));
    std::string contentType;
    const std::string text = body.Serialize(contentType);
    const std::string prefix = "multipart/form-data; charset=utf-8; boundary=";
    ASSERT_EQ(contentType.compare(0, prefix.size(), prefix), 0);
    const std::string boundary = contentType.substr(prefix.size());
    ASSERT_EQ(boundary.size(), 30u);
    EXPECT_EQ(boundary.compare(0, 22, "-------------Boundary_"), 0);
    EXPECT_EQ(text.substr(text.size() - boundary.size() - 4), "--" + boundary + "--");
    EXPECT_NE(text.find("Content-Disposition: form-data; name=\"q%22x\"\r\n\r\nplain\r\n"), std::string::npos);
    // A part read from a message keeps its other fields and its file name.
    EXPECT_NE(text.find("Content-Type: application/octet-stream\r\nContent-Disposition: form-data; name=\"f\"; "
                        "filename=\"a.bin\"\r\n\r\n"),
              std::string::npos)
        << text;

    MultipartBody again;
    again.ParseMultipart(text, boundary);
    EXPECT_EQ(again.GetPartData(L"f"), body.GetPartData(L"f"));
    EXPECT_EQ(again.GetPartData(L"t"), "%41 text");
    // The quote reads back as it was written: names are not decoded.
    EXPECT_EQ(again.GetParts().size(), 3u);
    EXPECT_EQ(again.GetPartData(L"q%22x"), "plain");
}

// Names and file names from anywhere go inside their quotes as RFC 7578 writes them: a
// quote or a line break is percent-encoded, a backslash stays a backslash. Nothing a name
// holds adds a field or a part, or changes a part's data; python's MIME reader counts them.
TEST(MultipartBodyTest, NamesNeverLeaveTheirQuotes)
{
    if (!KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const struct
    {
        std::wstring name;
        std::string fileName; // of the part read from a message
        std::string written;  // the disposition's parameters as they go out
        std::wstring readBack;
    } cases[] = {
        {L"evil\r\nX-Injected: yes\r\n\r\nsmuggled\r\n", "a.bin",
         "name=\"evil%0D%0AX-Injected: yes%0D%0A%0D%0Asmuggled%0D%0A\"",
         L"evil%0D%0AX-Injected: yes%0D%0A%0D%0Asmuggled%0D%0A"},
        {L"ends with\\", "a.bin", "name=\"ends with\\\"", L"ends with\\"},
        {L"q\"; filename=\"x.exe", "a.bin", "name=\"q%22; filename=%22x.exe\"", L"q%22; filename=%22x.exe"},
        {L"lone\nfeed and\rreturn", "a.bin", "name=\"lone%0Afeed and%0Dreturn\"", L"lone%0Afeed and%0Dreturn"},
        {L"semi;colon", "a;b\\c.bin", "name=\"semi;colon\"", L"semi;colon"},
        {L"\u010d\u00e9", "a.bin", "name=\"\xC4\x8D\xC3\xA9\"", L"\u010d\u00e9"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.written);
        // A part read from a message (with its file name) makes the body go out as multipart.
        MultipartBody body;
        body.ParseMultipart("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + c.fileName +
                                "\"\r\n\r\nfile data\r\n--B--",
                            "B");
        ASSERT_TRUE(body.HasPart(L"file"));
        body.AddPart(c.name, std::string("the data"));
        std::string contentType;
        const std::string text = body.Serialize(contentType);
        EXPECT_NE(text.find("Content-Disposition: form-data; " + c.written + "\r\n\r\nthe data\r\n"),
                  std::string::npos)
            << text;

        MultipartBody again;
        again.ParseMultipart(text, contentType.substr(contentType.find("boundary=") + 9));
        EXPECT_EQ(again.GetParts().size(), 2u);
        EXPECT_EQ(again.GetPartData(c.readBack), "the data");
        std::string fileName;
        ASSERT_NE(again.FindPart(L"file"), nullptr);
        EXPECT_TRUE(again.FindPart(L"file")->headers.GetHeaderPart("Content-Disposition", "filename", fileName));
        EXPECT_EQ(fileName, c.fileName);

        // An independent reader: every part's field names and data.
        KorvexTest::TempDir dir;
        KorvexTest::WriteFileBytes(dir.File("body"), "Content-Type: " + contentType + "\r\n\r\n" + text);
        const KorvexTest::CommandResult parts = KorvexTest::RunCommand(
            {"python3", "-c",
             "import email, sys\n"
             "message = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
             "for part in message.get_payload():\n"
             "    print(sorted(k.lower() for k in part.keys()), repr(part.get_payload(decode=True)))\n",
             dir.File("body")});
        ASSERT_EQ(parts.exitCode, 0) << parts.output;
        EXPECT_EQ(parts.output, "['content-disposition'] b'file data'\n['content-disposition'] b'the data'\n");
    }
}

// A part's field whose name a lenient read took with a line break, a blank or a character
// no name holds goes nowhere when the body is written again: written as it stood, it gave
// the part a second disposition before its own, and the part was lost. Every part reads
// back whole with its other fields; python's MIME reader sees those fields and no other.
TEST(MultipartBodyTest, PartFieldsWithoutAFieldNameAreNotWrittenAgain)
{
    if (!KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string lines[] = {
        "Content-Disposition\nContent-ain", // a bare LF, as a fuzz run found it
        "Content-Disposition\rX: 1",
        "Bad\tName: 1",
        "Caf\xC3\xA9: 1",
        "X(1): 1",
        ": nameless",
        std::string("X\0Y: 1", 6),
    };
    // The part written again and read back: its data and its other field whole.
    std::string contentType;
    const auto rewritten = [&](const std::string& bad)
    {
        MultipartBody body;
        body.ParseMultipart("--B\r\nContent-Disposition: form-data; name=\"p\"\r\n" + bad +
                                "\r\nX-Kept: yes\r\n\r\n\x01 data\r\n--B--",
                            "B");
        EXPECT_TRUE(body.HasPart(L"p"));
        const std::string text = body.Serialize(contentType);
        MultipartBody again;
        again.ParseMultipart(text, contentType.substr(contentType.find("boundary=") + 9));
        EXPECT_EQ(again.GetParts().size(), 1u) << text;
        EXPECT_EQ(again.GetPartData(L"p"), "\x01 data");
        const MultipartBody::Part* part = again.FindPart(L"p");
        EXPECT_EQ(part != nullptr ? part->headers.GetHeader("x-kept") : "", "yes");
        return text;
    };
    std::string allLines;
    for (const std::string& line : lines)
    {
        SCOPED_TRACE(testing::PrintToString(line));
        rewritten(line);
        allLines += (allLines.empty() ? "" : "\r\n") + line;
    }
    const std::string text = rewritten(allLines);
    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("body"), "Content-Type: " + contentType + "\r\n\r\n" + text);
    const KorvexTest::CommandResult parts = KorvexTest::RunCommand(
        {"python3", "-c",
         "import email, sys\n"
         "message = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
         "for part in message.get_payload():\n"
         "    print(sorted(k.lower() for k in part.keys()), part.get_param('name', header='content-disposition'),\n"
         "          repr(part.get_payload(decode=True)))\n",
         dir.File("body")});
    ASSERT_EQ(parts.exitCode, 0) << parts.output;
    EXPECT_EQ(parts.output, "['content-disposition', 'x-kept'] p b'\\x01 data'\n");
}

// A part's number reads as a page writes it, with a decimal point, in the C locale and in one
// with a decimal comma alike; what is not wholly such a number gives the default.
TEST(MultipartBodyTest, PartNumbersReadTheSameInEveryLocale)
{
    struct Case
    {
        std::wstring text;
        double expected; // the default is 9
    };
    const std::vector<Case> cases = {
        {L"1.5", 1.5},
        {L"-0.25", -0.25},
        {L"  2", 2.0},
        {L"\t1e3", 1000.0},
        {L"0.30000000000000004", 0.30000000000000004},
        {L"1.7976931348623157e308", 1.7976931348623157e308},
        {L"4.9e-324", 4.9e-324},
        {L"1,5", 9.0},
        {L"1.234,5", 9.0},
        {L"1.5 ", 9.0},
        {L"1.5x", 9.0},
        {L"1e999", 9.0},
        {L"\u00a01.5", 9.0},
        {L"1.5\u00a0", 9.0},
        {L"\u0661", 9.0},
        {L"", 9.0},
    };
    const auto check = [&cases]
    {
        MultipartBody body;
        for (const Case& c : cases)
        {
            body.AddPart(L"n", c.text);
            EXPECT_EQ(KorvexTest::DoubleBits(c.expected), KorvexTest::DoubleBits(body.GetPartAsDouble(L"n", 9)))
                << KorvexTest::N(c.text);
        }
        // Bytes as a multipart body carries them.
        body.AddPart(L"n", std::string("-2.5"));
        EXPECT_EQ(body.GetPartAsDouble(L"n", 9), -2.5);
        body.AddPart(L"n", std::string("2\xC2\xA0", 3));
        EXPECT_EQ(body.GetPartAsDouble(L"n", 9), 9.0);
    };
    check();
    KorvexTest::DecimalCommaProcess german;
    if (!german.Active())
        GTEST_SKIP() << "localedef or the de_DE locale sources (package locales) are missing";
    check();
}

TEST(MultipartBodyTest, PartAccessors)
{
    MultipartBody body;
    body.AddPart(L"n", std::wstring(L"1.5"));
    body.AddPart(L"bad", std::wstring(L"1.5x"));
    body.AddPart(L"space", std::wstring(L"  2"));
    body.AddPart(L"empty", std::wstring());
    body.AddPart(L"huge", std::wstring(L"1e999"));
    EXPECT_DOUBLE_EQ(body.GetPartAsDouble(L"n", 9), 1.5);
    EXPECT_DOUBLE_EQ(body.GetPartAsDouble(L"space", 9), 2);
    for (const wchar_t* name : {L"bad", L"empty", L"huge", L"missing"})
        EXPECT_DOUBLE_EQ(body.GetPartAsDouble(name, 9), 9) << name;

    body.AddPart(L"n", std::string("\x41\xE9", 2));
    EXPECT_EQ(body.GetPart(L"n"), std::wstring(L"A\xFFE9"));
    EXPECT_EQ(body.GetPartData(L"n"), "\x41\xE9");
    EXPECT_EQ(body.GetPartData(L"missing"), "");
    body.Clear();
    EXPECT_TRUE(body.GetParts().empty());
}
} // namespace
