#include "SigningTestSupport.h"
#include "Signing/JavaSignerHelper.h"
#include "Signing/SignerInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace
{
using KorvexTest::N;
using KorvexTest::W;
namespace fs = std::filesystem;

const char* const CacheHitLine = "Cache hit. Returning cached results.\n";
const char* const OneCode = R"([{"Identificator":"qr-1","Page":2,"IsFullImage":false,"Angle":90.7,
  "Image":{"ImagePath":"p2.png","ImageWidth":100,"ImageHeight":50,"Bounds":{"X":0,"Y":0,"Width":100,"Height":50}},
  "QRCodeRectangle":{"X":10.5,"Y":20,"Width":30,"Height":40}}])";
const char* const TwoCodes = R"([
  {"Identificator":"first","Page":1,"Angle":0,"Image":{"Bounds":{}},"QRCodeRectangle":{"X":1,"Y":2,"Width":3,"Height":4}},
  {"Identificator":"second","Page":3,"Angle":45.9,"Image":{"Bounds":{}},"QRCodeRectangle":{"X":5.5,"Y":6,"Width":7,"Height":8}}
])";

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class SignerJobs : public SigningTest::JavaSignerFixture
{
protected:
    // The detections the jar ran for the document.
    size_t Detections(const std::string& document) const
    {
        size_t count = 0;
        for (const Json::Value& task : Tasks())
            count += task["task"] == "qrdetect" && task["documents"][0]["input"] == document;
        return count;
    }

    // Waits (generously) until the jar has read a task for the document: its detection runs.
    void AwaitDetection(const std::string& document, size_t count) const
    {
        for (int i = 0; i < 600 && Detections(document) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(count, Detections(document));
    }

    std::vector<Json::Value> SignTasks() const
    {
        std::vector<Json::Value> tasks;
        for (const Json::Value& task : Tasks())
            if (task["task"] == "sign")
                tasks.push_back(task);
        return tasks;
    }
};

TEST_F(SignerJobs, TwoRequestsForOneDocumentAtOnceRunOneDetection)
{
    const std::string document = Document("drawing.pdf", {{".qr.json", OneCode}, {".delay", "2000"}});
    std::wstring firstWarnings;
    std::vector<ImageDataDump> first;
    std::wstring secondWarnings = L"untouched";
    std::vector<ImageDataDump> second;
    testing::internal::CaptureStdout();
    std::thread detecting([&] { first = SignerInterface::GetFoundImages(W(document), firstWarnings); });
    AwaitDetection(document, 1);
    second = SignerInterface::GetFoundImages(W(document), secondWarnings);
    detecting.join();
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(2u, Occurrences(console, CacheHitLine)) << console;
    EXPECT_EQ(1u, Detections(document));
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ("qr-1", first[0].Identificator);
    EXPECT_EQ(2, first[0].Page);
    EXPECT_FLOAT_EQ(10.5f, first[0].QRCodeRectangle.X);
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ(first[0].Identificator, second[0].Identificator);
    EXPECT_EQ(first[0].Page, second[0].Page);
    EXPECT_EQ(L"Warning: [WARNING] test warning", firstWarnings);
    EXPECT_EQ(L"untouched", secondWarnings);
}

TEST_F(SignerJobs, ACopyUnderAnotherNameAndARelativePathComeFromTheCache)
{
    const std::string document = Document("original.pdf", {{".qr.json", OneCode}});
    std::wstring warnings;
    ASSERT_EQ(1u, SignerInterface::GetFoundImages(W(document), warnings).size());
    fs::copy_file(document, m_dir.File("renamed copy.pdf"));

    const fs::path before = fs::current_path();
    fs::current_path(m_dir.Path());
    warnings = L"untouched";
    const std::vector<ImageDataDump> copy = SignerInterface::GetFoundImages(L"renamed copy.pdf", warnings);
    fs::current_path(before);

    ASSERT_EQ(1u, copy.size());
    EXPECT_EQ("qr-1", copy[0].Identificator);
    EXPECT_EQ(L"untouched", warnings);
    EXPECT_EQ(1u, Tasks().size());
}

TEST_F(SignerJobs, AFailedDetectionLeavesNobodyWaitingAndIsNotCached)
{
    const std::string document = Document("broken.pdf", {{".qr.json", "[{"}, {".delay", "1000"}});
    std::string firstError;
    std::thread detecting([&] {
        firstError = SigningTest::ErrorOf([&] {
            std::wstring warnings;
            SignerInterface::GetFoundImages(W(document), warnings);
        });
    });
    AwaitDetection(document, 1);
    const std::string secondError = SigningTest::ErrorOf([&] {
        std::wstring warnings;
        SignerInterface::GetFoundImages(W(document), warnings);
    });
    detecting.join();
    EXPECT_EQ(0u, firstError.find("Failed to parse JSON output: ")) << firstError;
    EXPECT_EQ(0u, secondError.find("Failed to parse JSON output: ")) << secondError;
    // The waiter found no result and detected on its own.
    EXPECT_EQ(2u, Detections(document));

    fs::remove(document + ".delay");
    KorvexTest::WriteFileBytes(document + ".qr.json", OneCode);
    std::wstring warnings;
    EXPECT_EQ(1u, SignerInterface::GetFoundImages(W(document), warnings).size());
    EXPECT_EQ(3u, Detections(document));
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

TEST_F(SignerJobs, ARuntimeWithoutMemoryIsRunAgain)
{
    const std::string document = Document("heavy.pdf", {{".qr.json", OneCode}, {".heap", "2"}});
    std::wstring warnings;
    const std::vector<ImageDataDump> codes = SignerInterface::GetQRCodeImagesFromPdfWithJava(W(document), warnings);
    EXPECT_EQ(3u, Detections(document));
    ASSERT_EQ(1u, codes.size());
    EXPECT_EQ(L"Warning: [WARNING] test warning", warnings);
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

TEST_F(SignerJobs, DocumentsThatCannotBeReadAreRefused)
{
    fs::create_directories(m_dir.File("folder.pdf"));
    std::wstring warnings;
    EXPECT_EQ("PDF file not found: " + m_dir.File("missing ü.pdf"), SigningTest::ErrorOf([&] {
                  SignerInterface::GetFoundImages(W(m_dir.File("missing ü.pdf")), warnings);
              }));
    EXPECT_EQ("Failed to open file for CRC computation: " + m_dir.File("folder.pdf"), SigningTest::ErrorOf([&] {
                  SignerInterface::GetFoundImages(W(m_dir.File("folder.pdf")), warnings);
              }));
    EXPECT_EQ("File does not exist: " + m_dir.File("missing ü.pdf"),
              SigningTest::ErrorOf([&] { SignerInterface::ComputeFileCrcKey(W(m_dir.File("missing ü.pdf"))); }));
    EXPECT_TRUE(Tasks().empty());
}

TEST_F(SignerJobs, TheFileKeyIsTheStandardCrc32)
{
    // The check value of CRC-32 (IEEE 802.3), and a file longer than one read.
    KorvexTest::WriteFileBytes(m_dir.File("check.bin"), "123456789");
    EXPECT_EQ("cbf43926", SignerInterface::ComputeFileCrcKey(W(m_dir.File("check.bin"))));
    KorvexTest::WriteFileBytes(m_dir.File("long.bin"), std::string(20000, 'a'));
    const auto python = KorvexTest::RunCommand(
        {"python3", "-c", "import sys,zlib;print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))", m_dir.File("long.bin")});
    ASSERT_EQ(0, python.exitCode) << python.output;
    EXPECT_EQ(python.output, SignerInterface::ComputeFileCrcKey(W(m_dir.File("long.bin"))) + "\n");
}

TEST_F(SignerJobs, SigningSendsTheExistingDocumentsPlacedOnTheirLastCode)
{
    const std::string placed = Document("a placed.pdf", {{".qr.json", TwoCodes}});
    const std::string plain = Document("c plain.pdf");
    fs::create_directories(m_dir.File("signed"));
    KXConfigPdfParameters settings;
    settings.output = m_dir.File("signed");
    settings.thumbprint = "0123456789abcdef0123456789abcdef01234567";
    settings.tsa = "http://127.0.0.1:9/tsa";
    settings.reason = "Schváleno";
    settings.location = "Praha";
    settings.contact = "office@example.test";
    settings.image = "stamp.png";
    settings.toIncludeSignature = true;
    std::wstring error = L"untouched";
    SignerDummyProgressListener listener;

    EXPECT_TRUE(SignerInterface::Sign({W(placed), W(m_dir.File("b missing.pdf")), W(plain)}, settings, error, listener));
    EXPECT_EQ(L"untouched", error);
    const std::vector<Json::Value> signing = SignTasks();
    ASSERT_EQ(1u, signing.size());
    const Json::Value& task = signing[0];
    ASSERT_EQ(2u, task["documents"].size());
    const Json::Value& first = task["documents"][0];
    EXPECT_EQ(placed, first["input"].asString());
    EXPECT_EQ(settings.output, first["output"].asString());
    EXPECT_EQ(3, first["page"].asInt());
    EXPECT_EQ(5.5, first["rect"]["x"].asDouble());
    EXPECT_EQ(8, first["rect"]["height"].asDouble());
    EXPECT_EQ(45, first["angle"].asInt());
    EXPECT_EQ("second", first["imageId"].asString());
    const Json::Value& second = task["documents"][1];
    EXPECT_EQ(plain, second["input"].asString());
    EXPECT_EQ(0, second["page"].asInt());
    EXPECT_EQ(0, second["rect"]["width"].asDouble());
    EXPECT_EQ("", second["imageId"].asString());
    EXPECT_EQ(settings.thumbprint, task["thumbprint"].asString());
    EXPECT_EQ(settings.reason, task["reason"].asString());
    EXPECT_TRUE(task["toIncludeSignature"].asBool());
    EXPECT_FALSE(task["tempdir"].asString().empty());

    ASSERT_EQ(2u, listener.events.size());
    EXPECT_EQ(0, listener.events[0].code);
    EXPECT_EQ(W("a placed.pdf"), listener.events[0].fileName);
    EXPECT_EQ(W("c plain.pdf"), listener.events[1].fileName);
    EXPECT_TRUE(fs::exists(m_dir.File("signed/a placed.pdf")));
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

struct SignerFailureCase
{
    const char* name;
    const char* exitFile; // the second document's "<code>[ <text>]"
    const wchar_t* error;
    bool failedEvent; // a -13 event naming the document at position signedCount
};

TEST_F(SignerJobs, AFailedSignerRunGivesTheUserItsErrorText)
{
    const SignerFailureCase cases[] = {
        {"error phrase", "1 Keystore: An error occurred: keystore locked\\nat store", L"An error occurred: keystore locked\nat store\n", true},
        {"stack trace", "2 java.io.IOException: disk full\\n\\tat a.B.c(B.java:1)\\n\\tat d.E.f(E.java:2)",
         L"java.io.IOException: disk full", false},
    };
    for (const SignerFailureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string signedOne = Document(std::string(c.name) + " ok.pdf");
        const std::string failing = Document(std::string(c.name) + " fail.pdf", {{".exit", c.exitFile}});
        const std::string last = Document(std::string(c.name) + " last.pdf");
        KXConfigPdfParameters settings;
        settings.output = m_dir.Path();
        std::wstring error;
        SignerDummyProgressListener listener;
        EXPECT_FALSE(SignerInterface::Sign({W(signedOne), W(failing), W(last)}, settings, error, listener));
        EXPECT_EQ(c.error, error);
        ASSERT_FALSE(listener.events.empty());
        const SignerProgressEvent& event = listener.events.back();
        if (c.failedEvent)
        {
            // Two signed (the first and the last), so position 2 of the list.
            EXPECT_EQ(SignerInterface::SignerFailedCode, event.code);
            EXPECT_EQ(c.error, event.message);
            EXPECT_EQ(W(fs::path(last).filename().string()), event.fileName);
        }
        else
            EXPECT_NE(SignerInterface::SignerFailedCode, event.code);
    }
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

TEST_F(SignerJobs, SigningThatCannotStartSaysWhy)
{
    std::wstring error;
    SignerDummyProgressListener listener;
    KXConfigPdfParameters settings;
    EXPECT_FALSE(SignerInterface::Sign({W(m_dir.File("none.pdf"))}, settings, error, listener));
    EXPECT_EQ(L"Failed to sign the PDF using the external Java signer: Document parameters cannot be null or empty.",
              error);

    JavaSignerHelper::SetJavaSearchRoots({W(m_dir.File("no runtimes"))});
    EXPECT_FALSE(SignerInterface::Sign({W(Document("any.pdf"))}, settings, error, listener));
    EXPECT_EQ(L"Failed to sign the PDF using the external Java signer: Java executable path is not configured.", error);
    EXPECT_TRUE(listener.events.empty());
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

TEST_F(SignerJobs, AnalysisAppendsItsFindingsToTheReport)
{
    std::string report = "kept\n";
    EXPECT_EQ(1, SignerInterface::Analyze({}, report));
    EXPECT_EQ("kept\n", report);

    const std::string plain = Document("plain.pdf");
    EXPECT_EQ(0, SignerInterface::Analyze({W(plain), W(m_dir.File("ignored.pdf"))}, report));
    EXPECT_EQ("kept\nWarning: [WARNING] test warningNo QR codes detected in the PDF.\n", report);
    // A repeat is answered from the cache: no run, no warnings.
    EXPECT_EQ(0, SignerInterface::Analyze({W(plain)}, report));
    EXPECT_EQ("kept\nWarning: [WARNING] test warningNo QR codes detected in the PDF.\nNo QR codes detected in the PDF.\n",
              report);
    EXPECT_EQ(1u, Tasks().size());

    report.clear();
    EXPECT_EQ(1, SignerInterface::Analyze({W(Document("placed.pdf", {{".qr.json", OneCode}}))}, report));
    EXPECT_EQ("Warning: [WARNING] test warningQR codes successfully detected.\n", report);
}

TEST_F(SignerJobs, AFailedAnalysisReplacesTheReport)
{
    std::string report = "earlier text\n";
    EXPECT_EQ(SignerInterface::AnalysisFailed,
              SignerInterface::Analyze({W(m_dir.File("missing.pdf")), W(Document("present.pdf"))}, report));
    EXPECT_EQ("Error during analysis: Unable to open file.", report);

    report = "earlier text\n";
    EXPECT_EQ(SignerInterface::AnalysisFailed,
              SignerInterface::Analyze({W(Document("broken.pdf", {{".qr.json", "[1]"}}))}, report));
    EXPECT_EQ(0u, report.find("Error during analysis: Failed to parse JSON output: ")) << report;
}
} // namespace
