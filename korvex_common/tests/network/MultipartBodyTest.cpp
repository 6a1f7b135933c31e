#include "Network/MultipartBody.h"

#include <gtest/gtest.h>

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
    EXPECT_NE(text.find("Content-Disposition: form-data; name=\"q\\\"x\"\r\n\r\nplain\r\n"),
              std::string::npos);

    MultipartBody again;
    again.ParseMultipart(text, boundary);
    EXPECT_EQ(again.GetPartData(L"f"), body.GetPartData(L"f"));
    EXPECT_EQ(again.GetPartData(L"t"), "%41 text");
    // The escaped quote reads back with its backslash: names are not unescaped.
    EXPECT_EQ(again.GetParts().size(), 3u);
    EXPECT_EQ(again.GetPartData(L"q\\\"x"), "plain");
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
