/*
 * Checks the text handling around the external signer: writing a task as JSON, reading QR finds
 * out of its console output and picking warning lines from it. Written tasks are parsed back, so
 * the assertions look at members and their types, not at raw text. For refused input ErrorOf
 * supplies the message of the exception, which is compared whole or by its beginning. The tests
 * use no fixture and can run in any order.
 */
#include "JsonTestSupport.h"
#include "SigningTestSupport.h"
#include "Signing/SignerInterface.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <stdexcept>
#include <string>

namespace
{
using KorvexTest::ParseJson;
using KorvexTest::W;
using SigningTest::ErrorOf;

TEST(SignerTaskJson, DetectionTaskWithOneDefaultDocument)
{
    KXConfigPdfParameters settings;
    settings.tempdir = "/tmp/work/";
    settings.tsa = "http://tsa.example";
    settings.toIncludeSignature = true;
    KXConfigPdfParameters document;
    document.input = "/in/plán.pdf";
    const std::string text = SignerInterface::WriteTaskJson("qrdetect", settings, {document});
    EXPECT_NE(std::string::npos, text.find("\n  \"documents\"")) << "two-space indentation";
    const Json::Value root = ParseJson(text);
    EXPECT_EQ("qrdetect", root["task"].asString());
    EXPECT_EQ("/tmp/work/", root["tempdir"].asString());
    EXPECT_EQ("http://tsa.example", root["tsa"].asString());
    EXPECT_EQ("", root["tsaPass"].asString());
    EXPECT_TRUE(root["toIncludeSignature"].asBool());
    // The type is checked too, because JsonCpp converts a missing member to an empty string:
    // asString() alone could not tell "" from an absent key.
    for (const char* member : {"thumbprint", "tsaUser", "reason", "location", "contact", "image"})
        EXPECT_TRUE(root[member].isString() && root[member].asString().empty()) << member;
    ASSERT_EQ(1u, root["documents"].size());
    const Json::Value& item = root["documents"][0];
    EXPECT_EQ("/in/plán.pdf", item["input"].asString());
    EXPECT_EQ("", item["output"].asString());
    // A null would also convert to 0, so isInt() is what proves that an unset page or angle is
    // written out as a number.
    EXPECT_TRUE(item["page"].isInt() && item["page"].asInt() == 0);
    EXPECT_TRUE(item["angle"].isInt() && item["angle"].asInt() == 0);
    EXPECT_EQ("", item["imageId"].asString());
    for (const char* member : {"x", "y", "width", "height"})
        EXPECT_TRUE(item["rect"][member].isDouble() && item["rect"][member].asDouble() == 0) << member;
}

TEST(SignerTaskJson, SigningTaskKeepsEveryDocumentInOrder)
{
    KXConfigPdfParameters settings;
    // The first document keeps its defaults apart from the input, so values that land at the wrong
    // index show up.
    std::vector<KXConfigPdfParameters> documents(2);
    documents[0].input = "/in/a.pdf";
    documents[1].input = "/in/b.pdf";
    documents[1].output = "/out";
    documents[1].page = 3;
    documents[1].x = 10.5;
    documents[1].height = 20.25;
    documents[1].angle = 90;
    documents[1].imageId = "qr-2";
    const Json::Value root = ParseJson(SignerInterface::WriteTaskJson("sign", settings, documents));
    ASSERT_EQ(2u, root["documents"].size());
    const Json::Value& second = root["documents"][1];
    EXPECT_EQ("/in/a.pdf", root["documents"][0]["input"].asString());
    EXPECT_EQ("/out", second["output"].asString());
    EXPECT_EQ(3, second["page"].asInt());
    // 10.5 and 20.25 have exact binary forms, so comparing the doubles for equality is sound.
    EXPECT_EQ(10.5, second["rect"]["x"].asDouble());
    EXPECT_EQ(20.25, second["rect"]["height"].asDouble());
    EXPECT_EQ(90, second["angle"].asInt());
    EXPECT_EQ("qr-2", second["imageId"].asString());
}

TEST(SignerTaskJson, RefusesUnknownTasksAndEmptyDocumentLists)
{
    const KXConfigPdfParameters settings;
    // The settings double as the one document, which keeps the list non-empty and leaves the task
    // name as the only reason to refuse.
    EXPECT_THROW(SignerInterface::WriteTaskJson("x", settings, {settings}), std::invalid_argument);
    EXPECT_EQ("Invalid task type: x", ErrorOf([&] { SignerInterface::WriteTaskJson("x", settings, {settings}); }));
    // Task names are matched with their case: "sign" is a task, "Sign" is not.
    EXPECT_EQ("Invalid task type: Sign", ErrorOf([&] { SignerInterface::WriteTaskJson("Sign", settings, {settings}); }));
    EXPECT_THROW(SignerInterface::WriteTaskJson("sign", settings, {}), std::invalid_argument);
    EXPECT_EQ("Document parameters cannot be null or empty.",
              ErrorOf([&] { SignerInterface::WriteTaskJson("sign", settings, {}); }));
}

// In the raw string the doubled backslashes are JSON escapes, so the parsed path holds single
// ones. The fractions 90.75 and 10.5 would show a truncation to whole numbers.
const std::string OneFind = R"({"Identificator":"qr-1","Page":2,"IsFullImage":true,"Angle":90.75,
  "Image":{"ImagePath":"C:\\tmp\\výkres.png","ImageWidth":800,"ImageHeight":600,
           "Bounds":{"X":1,"Y":2,"Width":3,"Height":4}},
  "QRCodeRectangle":{"X":10.5,"Y":20,"Width":30,"Height":40}})";

TEST(SignerQRCodeResults, ReadsEveryFindAfterTheMarker)
{
    // Lines before the marker and after the closing bracket must not reach the JSON parser; only
    // the array between them does.
    const std::wstring output =
        W("[WARNING] x\nQR Code detection results: [" + OneFind + "," + OneFind + "]\nDone.\n");
    const std::vector<ImageDataDump> finds = SignerInterface::ParseQRCodeResults(output);
    ASSERT_EQ(2u, finds.size());
    const ImageDataDump& find = finds[0];
    EXPECT_EQ("qr-1", find.Identificator);
    EXPECT_EQ(2, find.Page);
    EXPECT_TRUE(find.IsFullImage);
    EXPECT_FLOAT_EQ(90.75f, find.Angle);
    EXPECT_EQ("C:\\tmp\\výkres.png", find.Image.ImagePath) << "non-ASCII paths come back unchanged";
    EXPECT_FLOAT_EQ(800, find.Image.ImageWidth);
    EXPECT_FLOAT_EQ(4, find.Image.Bounds.Height);
    EXPECT_FLOAT_EQ(10.5f, find.QRCodeRectangle.X);
    EXPECT_FLOAT_EQ(40, find.QRCodeRectangle.Height);
}

TEST(SignerQRCodeResults, OutcomesOfOddResultTexts)
{
    const std::string prefix = "Failed to parse JSON output: ";
    // The marker decides: without it even a valid array gives no finds and no error, while a
    // marker with an unclosed array is an error. A missing Page falls back to 0, but a missing
    // Image or Bounds refuses the whole output, and the message names the type that could not be
    // read.
    const struct
    {
        const char* name;
        std::string output;
        size_t finds;       // when it parses
        std::string error;  // the text the error begins with, empty when it parses
    } cases[] = {
        {"no marker", "[1,2]", 0, ""},
        {"empty array and more text", "QR Code detection results: []\nok", 0, ""},
        {"marker without ]", "QR Code detection results: {", 0, prefix},
        {"missing Page reads as 0",
         R"(QR Code detection results: [{"Image":{"Bounds":{}},"QRCodeRectangle":{}}])", 1, ""},
        {"missing Bounds", R"(QR Code detection results: [{"Image":{},"QRCodeRectangle":{}}])", 0,
         prefix + "Invalid JSON for RectangleF"},
        {"missing Image", R"(QR Code detection results: [{"QRCodeRectangle":{}}])", 0,
         prefix + "Invalid JSON for ImageWrapper"},
        {"element not an object", "QR Code detection results: [1]", 0, prefix + "Invalid JSON for ImageDataDump"},
        {"member of the wrong type",
         R"(QR Code detection results: [{"Page":"two","Image":{"Bounds":{}},"QRCodeRectangle":{}}])", 0, prefix},
        {"not JSON", "QR Code detection results: [x]", 0, prefix + "Parsed JSON output is null or invalid: "},
    };
    for (const auto& c : cases)
    {
        // Cases that parse need their own branch, since every message begins with an empty text
        // and the prefix check below would prove nothing.
        if (c.error.empty())
        {
            EXPECT_EQ(c.finds, SignerInterface::ParseQRCodeResults(W(c.output)).size()) << c.name;
            continue;
        }
        const std::string error = ErrorOf([&] { SignerInterface::ParseQRCodeResults(W(c.output)); });
        // Searching backwards from position 0 can match only there, so this is a prefix test; the
        // parser's own details may follow.
        EXPECT_EQ(0u, error.rfind(c.error, 0)) << c.name << ": " << error;
    }
}

TEST(SignerWarnings, CollectsWarningLinesWithoutSeparator)
{
    // A matching line loses its line feed and gets "Warning: " in front, so two of them run
    // together as "missingWarning:".
    EXPECT_EQ(L"Warning: [WARNING] font missingWarning: [SEVERE] broken xref",
              SignerInterface::ExtractSignerWarnings(L"[WARNING] font missing\n[SEVERE] broken xref\n"));
    // Lines are split at the line feed alone, so the carriage return of a Windows line end stays
    // in the warning.
    EXPECT_EQ(L"Warning: Pdf difference: page 2\r",
              SignerInterface::ExtractSignerWarnings(L"start\r\nPdf difference: page 2\r\nend\r\n"));
    // The marker may stand anywhere in the line, and a last line without a line feed counts as
    // well.
    EXPECT_EQ(L"Warning: last [WARNING]", SignerInterface::ExtractSignerWarnings(L"ok\nlast [WARNING]"));
    EXPECT_EQ(L"", SignerInterface::ExtractSignerWarnings(L"[warning] lower case\nINFO\n"));
}
} // namespace
