/*
 * Runs detection, signing and analysis through SignerInterface with a jar whose behaviour is set
 * by files beside each document, such as ".qr.json" for its finds or ".exit" for a failure. The
 * fixture's Tasks() gives back the tasks the jar has read, which is how the tests count runs and
 * see what was sent. Detection results are cached by file content, and signing detects codes first
 * to place each document, then sends one "sign" task. The later tests cancel a signing, kill its
 * host process and check which task folders and files remain.
 */
#include "SigningTestSupport.h"
#include "KorvexBuiltPaths.h"
#include "Signing/JavaSignerHelper.h"
#include "Signing/SignerInterface.h"
#include "Signing/SignerRunStop.h"
#include "Signing/SignerTaskFolder.h"
#include "platform/FileSystem.h"
#include "Patience.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/wait.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace
{
using KorvexTest::N;
using KorvexTest::W;
namespace fs = std::filesystem;

const char* const CacheHitLine = "Cache hit. Returning cached results.\n";
// One find with all of its members. Detections and analyses that need a code to be found use it.
const char* const OneCode = R"([{"Identificator":"qr-1","Page":2,"IsFullImage":false,"Angle":90.7,
  "Image":{"ImagePath":"p2.png","ImageWidth":100,"ImageHeight":50,"Bounds":{"X":0,"Y":0,"Width":100,"Height":50}},
  "QRCodeRectangle":{"X":10.5,"Y":20,"Width":30,"Height":40}}])";
// Two finds on different pages with different rectangles, so a test can tell which one placed the
// signature. The members left out here are optional to the parser.
const char* const TwoCodes = R"([
  {"Identificator":"first","Page":1,"Angle":0,"Image":{"Bounds":{}},"QRCodeRectangle":{"X":1,"Y":2,"Width":3,"Height":4}},
  {"Identificator":"second","Page":3,"Angle":45.9,"Image":{"Bounds":{}},"QRCodeRectangle":{"X":5.5,"Y":6,"Width":7,"Height":8}}
])";

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" occurs
// twice in "aaaa". The part must not be empty, or the search would stay where it is.
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Adds counting and waiting on top of the recorded tasks. The helpers ask Tasks() anew on each
// call, so they can be polled while a run is still going on in another thread or process.
class SignerJobs : public SigningTest::JavaSignerFixture
{
protected:
    // The detections the jar ran for the document.
    size_t Detections(const std::string& document) const
    {
        size_t count = 0;
        // The comparison adds 1 or 0. Looking at the first document is enough, as a detection task
        // carries a single one.
        for (const Json::Value& task : Tasks())
            count += task["task"] == "qrdetect" && task["documents"][0]["input"] == document;
        return count;
    }

    // Waits (generously) until the jar has read a task for the document: its detection runs.
    void AwaitDetection(const std::string& document, size_t count) const
    {
        // 600 rounds of 50 ms give about 30 seconds before the wait is given up.
        for (int i = 0; i < 600 && Detections(document) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The count must match exactly, so one run too many fails as well. A failed ASSERT leaves
        // only this helper; the calling test goes on and still joins its thread.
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
    // The delay keeps the first detection running long enough for the second request to arrive in
    // the middle of it.
    const std::string document = Document("drawing.pdf", {{".qr.json", OneCode}, {".delay", "2000"}});
    std::wstring firstWarnings;
    std::vector<ImageDataDump> first;
    // A marker value: it survives only if the request answered from the cache does not write the
    // warnings at all, not even as an empty text.
    std::wstring secondWarnings = L"untouched";
    std::vector<ImageDataDump> second;
    // The capture covers the output of the whole process, so the lines of both threads end up in
    // one text. It is read after the join, when neither can print any more.
    testing::internal::CaptureStdout();
    std::thread detecting([&] { first = SignerInterface::GetFoundImages(W(document), firstWarnings); });
    // Without this wait either request could start the detection, and the expectations about which
    // one receives the warnings would depend on chance.
    AwaitDetection(document, 1);
    second = SignerInterface::GetFoundImages(W(document), secondWarnings);
    detecting.join();
    const std::string console = testing::internal::GetCapturedStdout();

    // The line appears twice although a detection did run, so it says nothing about the number of
    // runs; the recorded tasks do.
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
    // The copy has the same bytes but no ".qr.json" of its own, so its code can come only from the
    // result stored for the original.
    fs::copy_file(document, m_dir.File("renamed copy.pdf"));

    const fs::path before = fs::current_path();
    // The relative name resolves against the working directory, which belongs to the whole
    // process; it is put back before the assertions, so a failing one cannot leave it changed.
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
    // The finds are cut off in the middle, so the run itself completes but its output cannot be
    // parsed. The delay lets the second request come in while the first still runs.
    const std::string document = Document("broken.pdf", {{".qr.json", "[{"}, {".delay", "1000"}});
    std::string firstError;
    std::thread detecting([&] {
        firstError = SigningTest::ErrorOf([&] {
            std::wstring warnings;
            SignerInterface::GetFoundImages(W(document), warnings);
        });
    });
    // From here on the first request owns the running detection, and the second one has to wait
    // for it.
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
    // The document's own bytes stay the same and so does its cache key. A good answer now, from a
    // third run, proves that the failure was not stored under that key.
    KorvexTest::WriteFileBytes(document + ".qr.json", OneCode);
    std::wstring warnings;
    EXPECT_EQ(1u, SignerInterface::GetFoundImages(W(document), warnings).size());
    EXPECT_EQ(3u, Detections(document));
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

TEST_F(SignerJobs, ARuntimeWithoutMemoryIsRunAgain)
{
    // The jar runs out of memory twice and succeeds on the third attempt, which gives the three
    // recorded detections.
    const std::string document = Document("heavy.pdf", {{".qr.json", OneCode}, {".heap", "2"}});
    std::wstring warnings;
    const std::vector<ImageDataDump> codes = SignerInterface::GetQRCodeImagesFromPdfWithJava(W(document), warnings);
    EXPECT_EQ(3u, Detections(document));
    ASSERT_EQ(1u, codes.size());
    // The text holds the warning once, although the jar was started three times.
    EXPECT_EQ(L"Warning: [WARNING] test warning", warnings);
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

TEST_F(SignerJobs, DocumentsThatCannotBeReadAreRefused)
{
    // A folder passes the check that the path exists and fails only when its content is read for
    // the key, so it reaches the second message.
    fs::create_directories(m_dir.File("folder.pdf"));
    std::wstring warnings;
    EXPECT_EQ("PDF file not found: " + m_dir.File("missing ü.pdf"), SigningTest::ErrorOf([&] {
                  SignerInterface::GetFoundImages(W(m_dir.File("missing ü.pdf")), warnings);
              }));
    EXPECT_EQ("Failed to open file for CRC computation: " + m_dir.File("folder.pdf"), SigningTest::ErrorOf([&] {
                  SignerInterface::GetFoundImages(W(m_dir.File("folder.pdf")), warnings);
              }));
    // Computing the key directly reports a missing file in its own words, different from those of
    // GetFoundImages.
    EXPECT_EQ("File does not exist: " + m_dir.File("missing ü.pdf"),
              SigningTest::ErrorOf([&] { SignerInterface::ComputeFileCrcKey(W(m_dir.File("missing ü.pdf"))); }));
    // All the refusals come before the jar is started.
    EXPECT_TRUE(Tasks().empty());
}

TEST_F(SignerJobs, TheFileKeyIsTheStandardCrc32)
{
    // The check value of CRC-32 (IEEE 802.3), and a file longer than one read.
    KorvexTest::WriteFileBytes(m_dir.File("check.bin"), "123456789");
    // The key is the checksum as eight lower-case hexadecimal digits.
    EXPECT_EQ("cbf43926", SignerInterface::ComputeFileCrcKey(W(m_dir.File("check.bin"))));
    KorvexTest::WriteFileBytes(m_dir.File("long.bin"), std::string(20000, 'a'));
    // Python's zlib serves as an independent reference. Its format pads with zeros to eight
    // digits, so a checksum with leading zeros would compare equal too.
    const auto python = KorvexTest::RunCommand(
        {"python3", "-c", "import sys,zlib;print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))", m_dir.File("long.bin")});
    ASSERT_EQ(0, python.exitCode) << python.output;
    // print() ends its output with a line feed, which the key does not have.
    EXPECT_EQ(python.output, SignerInterface::ComputeFileCrcKey(W(m_dir.File("long.bin"))) + "\n");
}

TEST_F(SignerJobs, SigningSendsTheExistingDocumentsPlacedOnTheirLastCode)
{
    // The order of the list matters: the missing file stands between two existing ones, so the
    // documents after it must move up without mixing up their placement or their events.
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

    // A missing document is left out and does not make the signing fail.
    EXPECT_TRUE(SignerInterface::Sign({W(placed), W(m_dir.File("b missing.pdf")), W(plain)}, settings, error, listener));
    EXPECT_EQ(L"untouched", error);
    const std::vector<Json::Value> signing = SignTasks();
    // Both documents travel in one task, so the jar is started once for signing however many there
    // are.
    ASSERT_EQ(1u, signing.size());
    const Json::Value& task = signing[0];
    ASSERT_EQ(2u, task["documents"].size());
    const Json::Value& first = task["documents"][0];
    EXPECT_EQ(placed, first["input"].asString());
    EXPECT_EQ(settings.output, first["output"].asString());
    // Of the two codes the last one places the signature: page 3 with x 5.5 and height 8, not page
    // 1 with x 1 and height 4.
    EXPECT_EQ(3, first["page"].asInt());
    EXPECT_EQ(5.5, first["rect"]["x"].asDouble());
    EXPECT_EQ(8, first["rect"]["height"].asDouble());
    // The fraction is cut off, not rounded: 45.9 becomes 45.
    EXPECT_EQ(45, first["angle"].asInt());
    EXPECT_EQ("second", first["imageId"].asString());
    const Json::Value& second = task["documents"][1];
    EXPECT_EQ(plain, second["input"].asString());
    // Without a code the document is still signed, with page 0, an empty rectangle and no image
    // id.
    EXPECT_EQ(0, second["page"].asInt());
    EXPECT_EQ(0, second["rect"]["width"].asDouble());
    EXPECT_EQ("", second["imageId"].asString());
    EXPECT_EQ(settings.thumbprint, task["thumbprint"].asString());
    EXPECT_EQ(settings.reason, task["reason"].asString());
    EXPECT_TRUE(task["toIncludeSignature"].asBool());
    EXPECT_FALSE(task["tempdir"].asString().empty());

    // One event comes for each document sent, in task order and with the bare file name; the
    // missing one causes none.
    ASSERT_EQ(2u, listener.events.size());
    EXPECT_EQ(0, listener.events[0].code);
    EXPECT_EQ(W("a placed.pdf"), listener.events[0].fileName);
    EXPECT_EQ(W("c plain.pdf"), listener.events[1].fileName);
    EXPECT_TRUE(fs::exists(m_dir.File("signed/a placed.pdf")));
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

// One way for the jar to fail and what Sign must make of it: the text shown to the user and
// whether an event points at the failing document.
struct SignerFailureCase
{
    const char* name;
    const char* exitFile; // the second document's "<code>[ <text>]"
    const wchar_t* error;
    bool failedEvent; // a -13 event naming the document that failed
};

TEST_F(SignerJobs, AFailedSignerRunGivesTheUserItsErrorText)
{
    // In the exit file "\\n" is a backslash and an n, which come out as a real line feed in the
    // expected text. With the error phrase, everything from "An error occurred:" on is kept and
    // "Keystore: " before it is dropped. With a stack trace only its first line remains, without
    // the frames.
    const SignerFailureCase cases[] = {
        {"error phrase", "1 Keystore: An error occurred: keystore locked\\nat store", L"An error occurred: keystore locked\nat store\n", true},
        {"stack trace", "2 java.io.IOException: disk full\\n\\tat a.B.c(B.java:1)\\n\\tat d.E.f(E.java:2)",
         L"java.io.IOException: disk full", false},
    };
    for (const SignerFailureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The case name is part of each file name, so the two rounds do not share documents or
        // side files.
        const std::string signedOne = Document(std::string(c.name) + " ok.pdf");
        const std::string failing = Document(std::string(c.name) + " fail.pdf", {{".exit", c.exitFile}});
        const std::string last = Document(std::string(c.name) + " last.pdf");
        KXConfigPdfParameters settings;
        settings.output = m_dir.Path();
        std::wstring error;
        SignerDummyProgressListener listener;
        // A file that is not there before the failing one is never handed to the signer.
        const std::string missing = m_dir.File(std::string(c.name) + " missing.pdf");
        EXPECT_FALSE(
            SignerInterface::Sign({W(signedOne), W(missing), W(failing), W(last)}, settings, error, listener));
        EXPECT_EQ(c.error, error);
        // Asking an empty vector for its last element is undefined, so the test must stop here if
        // no event came.
        ASSERT_FALSE(listener.events.empty());
        // The failure is reported after the events of the documents that were signed, so it is the
        // last one.
        const SignerProgressEvent& event = listener.events.back();
        if (c.failedEvent)
        {
            // The signer went on after it and signed the last one too: the event names the
            // failing one, neither the missing one nor the one after two signed.
            EXPECT_EQ(SignerInterface::SignerFailedCode, event.code);
            EXPECT_EQ(c.error, event.message);
            EXPECT_EQ(W(fs::path(failing).filename().string()), event.fileName);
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
    // The only document is missing and is left out, so the task would have an empty list. The
    // refusal of WriteTaskJson then reaches the user behind the general prefix.
    EXPECT_FALSE(SignerInterface::Sign({W(m_dir.File("none.pdf"))}, settings, error, listener));
    EXPECT_EQ(L"Failed to sign the PDF using the external Java signer: Document parameters cannot be null or empty.",
              error);

    // With a folder that does not exist as the only search root no Java can be found, so even an
    // existing document cannot be processed.
    JavaSignerHelper::SetJavaSearchRoots({W(m_dir.File("no runtimes"))});
    EXPECT_FALSE(SignerInterface::Sign({W(Document("any.pdf"))}, settings, error, listener));
    EXPECT_EQ(L"Failed to sign the PDF using the external Java signer: Java executable path is not configured.", error);
    // The listener served both attempts: a signing that never starts reports nothing about its
    // documents.
    EXPECT_TRUE(listener.events.empty());
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

TEST_F(SignerJobs, AnalysisAppendsItsFindingsToTheReport)
{
    std::string report = "kept\n";
    // An empty list returns 1, the same value as a document with codes, but it leaves the report
    // as it was.
    EXPECT_EQ(1, SignerInterface::Analyze({}, report));
    EXPECT_EQ("kept\n", report);

    const std::string plain = Document("plain.pdf");
    // Only the first path is analysed: the second does not exist and still causes no error. The
    // result is 0 because no code was found.
    EXPECT_EQ(0, SignerInterface::Analyze({W(plain), W(m_dir.File("ignored.pdf"))}, report));
    // The new text is appended to the old, and the warning has no line end of its own, so the
    // finding follows it directly.
    EXPECT_EQ("kept\nWarning: [WARNING] test warningNo QR codes detected in the PDF.\n", report);
    // A repeat is answered from the cache: no run, no warnings.
    EXPECT_EQ(0, SignerInterface::Analyze({W(plain)}, report));
    EXPECT_EQ("kept\nWarning: [WARNING] test warningNo QR codes detected in the PDF.\nNo QR codes detected in the PDF.\n",
              report);
    // Three calls so far have led to one run: the first had no document and the last was answered
    // from the cache.
    EXPECT_EQ(1u, Tasks().size());

    report.clear();
    EXPECT_EQ(1, SignerInterface::Analyze({W(Document("placed.pdf", {{".qr.json", OneCode}}))}, report));
    EXPECT_EQ("Warning: [WARNING] test warningQR codes successfully detected.\n", report);
}

TEST_F(SignerJobs, AFailedAnalysisReplacesTheReport)
{
    std::string report = "earlier text\n";
    // The missing document comes first, and the readable one behind it does not rescue the
    // analysis. Unlike a success, a failure discards the earlier report text.
    EXPECT_EQ(SignerInterface::AnalysisFailed,
              SignerInterface::Analyze({W(m_dir.File("missing.pdf")), W(Document("present.pdf"))}, report));
    EXPECT_EQ("Error during analysis: Unable to open file.", report);

    report = "earlier text\n";
    // "[1]" is valid JSON, but its element is not an object, so the parser refuses it as a find.
    EXPECT_EQ(SignerInterface::AnalysisFailed,
              SignerInterface::Analyze({W(Document("broken.pdf", {{".qr.json", "[1]"}}))}, report));
    EXPECT_EQ(0u, report.find("Error during analysis: Failed to parse JSON output: ")) << report;
}

// The task files of the temporary folder (their secrets: the time-stamp password).
std::vector<std::string> TaskFilesIn(const std::string& temp)
{
    std::vector<std::string> found;
    // The search goes into subfolders because each run keeps its task file in a folder of its own
    // below the temporary one.
    for (auto entry = fs::recursive_directory_iterator(temp); entry != fs::recursive_directory_iterator(); ++entry)
        if (entry->path().filename().string().rfind("sgncfg_", 0) == 0)
            found.push_back(entry->path().string());
    return found;
}

// Waits (bounded) until the condition holds.
template <typename Condition> bool Soon(Condition condition)
{
    // 3000 rounds of 10 ms make about 30 seconds, plus the time the condition takes. It is
    // evaluated once more for the result, so it must be repeatable and must not consume what it
    // checks.
    for (int i = 0; i < 3000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

// The processes whose command line names the text.
std::vector<pid_t> ProcessesNaming(const std::string& text)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        // Under /proc the folders of processes have names made of digits only; the other entries
        // are skipped, which also keeps stoi from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string command = KorvexTest::ReadFileBytes(entry.path().string() + "/cmdline");
        // The kernel separates the arguments with null bytes. As spaces they let a text that spans
        // several arguments be found as well.
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(text) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// The task file (with the time-stamp password in it) goes as soon as the jar has read it,
// while the signing still runs; the signing ends at once when its user cancels it, and
// the jar with it.
TEST_F(SignerJobs, TheTaskFileGoesOnceTheJarHasReadItAndACancelEndsTheSigning)
{
    const std::string document = Document("long signing.pdf");
    std::string report;
    // Detected first, so that the signing runs the jar once, for its "sign" task.
    ASSERT_EQ(0, SignerInterface::Analyze({W(document)}, report));
    // The delay is added after the analysis and lasts far longer than the waits below, so only the
    // cancel can end the signing in time.
    KorvexTest::WriteFileBytes(document + ".signdelay", "600000");
    fs::create_directories(m_dir.File("signed"));
    KXConfigPdfParameters settings;
    settings.output = m_dir.File("signed");
    settings.thumbprint = "0123456789abcdef";
    settings.tsaPass = "time-stamp password";
    SignerRunStop stop;
    std::wstring error;
    SignerDummyProgressListener listener;
    // The future is declared after everything the lambda refers to and is therefore destroyed
    // first. Its destructor waits for the signing, so an ASSERT that leaves the test early does
    // not pull those variables away from the running thread.
    std::future<bool> signing = std::async(std::launch::async, [&] {
        return SignerInterface::Sign({W(document)}, settings, error, listener, &stop);
    });
    // A recorded "sign" task means that the jar has read its task file, which is the moment from
    // which the file has to go.
    ASSERT_TRUE(Soon([&] { return SignTasks().size() == 1; }));
    EXPECT_EQ("time-stamp password", SignTasks()[0]["tsaPass"].asString());
    EXPECT_TRUE(Soon([&] { return TaskFilesIn(TempFolder()).empty(); })) << TaskFilesIn(TempFolder()).front();
    // The folder's path is unique to this run and appears in the command line of the jar, so it
    // serves to find the process.
    const std::string taskFolder = SignTasks()[0]["tempdir"].asString();
    EXPECT_TRUE(fs::exists(taskFolder)) << "the run goes on";
    EXPECT_FALSE(ProcessesNaming(taskFolder).empty()) << "the jar runs";

    stop.Stop();
    // The wait is bounded because get() on its own would hang if the cancel had no effect.
    ASSERT_EQ(std::future_status::ready, signing.wait_for(KorvexTest::Patient(std::chrono::seconds(30))));
    EXPECT_FALSE(signing.get());
    EXPECT_EQ(L"Signing was cancelled.", error);
    // There is no polling here: when Sign returns, the process must already be gone.
    EXPECT_TRUE(ProcessesNaming(taskFolder).empty());
    EXPECT_TRUE(fs::is_empty(TempFolder()));
}

// A signing host killed in the middle of a signing (SIGKILL: nothing of it runs after)
// takes its signer with it; its task file had gone once the signer read it, and the next
// start of the library removes the task folder the dead run left.
TEST_F(SignerJobs, AHostKilledWhileSigningLeavesNoSignerAndItsNextStartNoTaskFolder)
{
    const std::string document = Document("host signing.pdf", {{".signdelay", "600000"}});
    fs::create_directories(m_dir.File("signed"));
    // The host gets the same data root as this test, so both work with the same temporary folder
    // and the test can see what the host leaves there.
    const std::string root = N(CUtils::GetSystemProgramDataPath());
    // Starts the host with an action and its arguments, with empty input and its output in a file
    // that failure messages can quote. The caller has to wait for the returned process.
    const auto start = [&](const std::vector<std::string>& action, const std::string& output) {
        std::vector<std::string> argv = {KORVEX_SIGNING_HOST_STANDIN, root, ModuleFolder()};
        argv.insert(argv.end(), action.begin(), action.end());
        // Close-on-exec keeps these descriptors themselves out of the started program; the test
        // closes its own copies once the program is running.
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = KorvexTest::SpawnProgram(argv, in, out);
        ::close(in);
        ::close(out);
        return pid;
    };
    const pid_t host = start({"sign", document, m_dir.File("signed")}, m_dir.File("host.out"));
    ASSERT_GT(host, 0);
    ASSERT_TRUE(Soon([&] { return SignTasks().size() == 1; })) << KorvexTest::ReadFileBytes(m_dir.File("host.out"));
    const std::string taskFolder = SignTasks()[0]["tempdir"].asString();
    ASSERT_TRUE(Soon([&] { return !ProcessesNaming(taskFolder).empty(); }));
    // The signers are noted while the host lives, so that afterwards these exact processes can be
    // checked.
    const std::vector<pid_t> signers = ProcessesNaming(taskFolder);
    EXPECT_TRUE(Soon([&] { return TaskFilesIn(TempFolder()).empty(); }));

    ASSERT_EQ(0, ::kill(host, SIGKILL));
    int status = 0;
    // Collecting the host here confirms that it has ended before anything is said about what it
    // left behind.
    ASSERT_EQ(host, ::waitpid(host, &status, 0));
    // Signal 0 delivers nothing and only asks whether the process exists. The question is repeated
    // because the signer ends on its own shortly after the host, not at the same instant.
    for (const pid_t signer : signers)
        EXPECT_TRUE(Soon([&] { return ::kill(signer, 0) != 0; })) << "signer " << signer << " outlived its host";
    EXPECT_TRUE(fs::exists(taskFolder)) << "the dead run's folder";

    // The next start: an analysis in a new host, whose library removes the folder first.
    const std::string other = Document("other.pdf");
    const pid_t next = start({"analyze", other}, m_dir.File("next.out"));
    ASSERT_GT(next, 0);
    ASSERT_EQ(next, ::waitpid(next, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status)) << KorvexTest::ReadFileBytes(m_dir.File("next.out"));
    // The first host had no chance to clean up, so it is the second one that removed this folder,
    // besides its own.
    EXPECT_FALSE(fs::exists(taskFolder));
    EXPECT_TRUE(fs::is_empty(TempFolder())) << fs::directory_iterator(TempFolder())->path();
    EXPECT_TRUE(TaskFilesIn(TempFolder()).empty());
}

// A task folder whose mark its run still holds is never taken for abandoned; one whose
// mark nobody holds is removed whole, and nothing else of the temporary folder.
TEST_F(SignerJobs, OnlyTheTaskFoldersOfRunsThatAreGoneAreRemoved)
{
    const std::string temp = TempFolder();
    const std::string live = temp + "Live0001";
    const std::string dead = temp + "Dead0001";
    const std::string unmarked = temp + "Other001";
    for (const std::string& folder : {live, dead, unmarked})
    {
        // All three folders hold the same kind of task file, so only the mark can decide which of
        // them goes.
        fs::create_directories(folder);
        KorvexTest::WriteFileBytes(folder + "/sgncfg_abcdef.bin", "secret");
    }
    // The mark counts as held while this object lives. It has to outlast RemoveAbandoned, so it
    // belongs to the test's own scope.
    FileSystem::LiveMark held;
    ASSERT_EQ(0, held.Make(live + "/" + SignerTaskFolder::MarkName));
    // What a process that ended leaves: its mark, which nobody holds.
    KorvexTest::WriteFileBytes(dead + "/" + SignerTaskFolder::MarkName, "");
    KorvexTest::WriteFileBytes(temp + "Loose001", "a file of that name");

    // The result is the number of folders removed: one of the four entries, the folder whose mark
    // is not held.
    EXPECT_EQ(1, SignerTaskFolder::RemoveAbandoned());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live + "/sgncfg_abcdef.bin"));
    // A folder without a mark is not taken for a task folder, even with a task file inside.
    EXPECT_TRUE(fs::exists(unmarked + "/sgncfg_abcdef.bin"));
    EXPECT_TRUE(fs::exists(temp + "Loose001"));
    EXPECT_NE(std::string::npos, LogText().find("Removed the task folder of a signer run that is gone: " + dead + "/"));
}
} // namespace
