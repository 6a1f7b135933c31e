/*
 * Feeds raw signer output to an OutputProcessor and compares what comes back: progress events, the
 * count of signed files, the kept results and the output text. The table rows hold bytes and
 * expected values, and each row runs twice, in its own chunks and then byte by byte, so a result
 * that depends on read boundaries fails. In these runs the chunks go in through ProcessChunk,
 * Finalize then settles a last line without a line feed, and the texts and results are read after
 * that. Events take a separate way, through the listener handed to the constructor.
 */
#include "Signing/OutputProcessor.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using KorvexTest::W;

struct ExpectedEvent
{
    // In these rows 0 stands for a signed file and 100 for a warning drawn from a SignatureResult
    // line; the other codes belong to failures.
    int code;
    std::string fileName; // UTF-8
    std::string message;
};

struct OutputCase
{
    const char* name;
    std::vector<std::string> chunks; // raw output as the pipe delivered it
    // The sum of what ProcessChunk and Finalize return; failed files and warning events add
    // nothing to it.
    int signedCount;
    std::vector<ExpectedEvent> events;
    std::string output;      // the run's output text (UTF-8)
    // The blank after the announcing colon is kept: "Signing: report.pdf" gives " report.pdf",
    // while a header without a colon gives the bare name.
    std::string currentFile; // after the run
    // Keeps the blank after the marker's colon too. The event's file name starts behind the last
    // slash or backslash, so " /out/a.pdf" is reported as "a.pdf", but " report.pdf" has no
    // separator and keeps its blank.
    std::string fullPath;    // of the first result, when there is one
};

// Test output names a case by its name, never by the bytes of its fields.
void PrintTo(const OutputCase& c, std::ostream* out)
{
    *out << c.name;
}

// A converted copy is announced as "converted_", the name and 60 more characters: "converted_plan"
// with these 60 gives "plan.pdf", while "converted_plan" alone is too short and stays as
// announced. It must stand above OutputCases, whose initialiser reads it.
const std::string Converted60(60, 'k');

// How a row is derived, for ReasonAfterLastColon: behind the marker stands " /in/b.pdf: timeout",
// the last colon splits it into the path " /in/b.pdf" and the reason " timeout", and the message
// joins the reason with " - ", hence two blanks before "timeout". A drive colon does not split.
// Text that names no PDF becomes the reason as a whole, and the result then goes to the file
// announced before it.
const OutputCase OutputCases[] = {
    {"SignedPath",
     {"Signed and validated file at: /out/a.pdf\n"},
     1,
     {{0, "a.pdf", "STR_PDF_SIGN_SIGNED_VALIDATED"}},
     "Signed and validated file at: /out/a.pdf\n",
     "",
     " /out/a.pdf"},
    {"DriveColonIsNoSeparator",
     {"Signed and validated file at: C:\\out\\a.pdf\n"},
     1,
     {{0, "a.pdf", "STR_PDF_SIGN_SIGNED_VALIDATED"}},
     "Signed and validated file at: C:\\out\\a.pdf\n",
     "",
     " C:\\out\\a.pdf"},
    {"ReasonAfterLastColon",
     {"Error during the signing process: /in/b.pdf: timeout\n"},
     0,
     {{7, "b.pdf", "STR_PDF_SIGN_ERROR_DURING_SIGNING -  timeout"}},
     "Error during the signing process: /in/b.pdf: timeout\n",
     "",
     " /in/b.pdf"},
    {"AnnouncedFileNamesBareMarker",
     {"========== Signing: report.pdf ==========\nError: The file is already signed:\n"},
     0,
     {{1, " report.pdf", "STR_PDF_SIGN_ALREADY_SIGNED"}},
     "========== Signing: report.pdf ==========\nError: The file is already signed:\n",
     " report.pdf",
     " report.pdf"},
    {"CertificateNotSelectedIsItsOwnRow",
     {"========== Signing: c.pdf ==========\nError during the signing process - certificate not selected\n"},
     0,
     {{8, " c.pdf", "STR_PDF_SIGN_ERROR_CERT_NOT_SELECTED"}},
     "========== Signing: c.pdf ==========\nError during the signing process - certificate not selected\n",
     " c.pdf",
     " c.pdf"},
    {"ShortTextIsReasonAboutAnnouncedFile",
     {"========== Signing: d.pdf ==========\nError while copying the file: x\n"},
     0,
     {{6, " d.pdf", "STR_PDF_SIGN_ACCESS_DENIED_COPY -  x"}},
     "========== Signing: d.pdf ==========\nError while copying the file: x\n",
     " d.pdf",
     " d.pdf"},
    {"CrLfStaysInOutputOnly",
     {"========== Signing: e.pdf ==========\r\nError: Access denied for output file: /o/e.pdf: locked\r\n"},
     0,
     {{5, "e.pdf", "STR_PDF_SIGN_ACCESS_DENIED_OUTPUT -  locked"}},
     "========== Signing: e.pdf ==========\r\nError: Access denied for output file: /o/e.pdf: locked\r\n",
     " e.pdf",
     " /o/e.pdf"},
    {"LineSplitInsideUtf8Character",
     {"Signed and validated file at: /out/\xC5", "\xA1.pdf\n"},
     1,
     {{0, "\xC5\xA1.pdf", "STR_PDF_SIGN_SIGNED_VALIDATED"}},
     "Signed and validated file at: /out/\xC5\xA1.pdf\n",
     "",
     " /out/\xC5\xA1.pdf"},
    {"LastLineWithoutLineFeedCounts",
     {"progress 50%\nSigned and validated file at: /out/f.pdf"},
     1,
     {{0, "f.pdf", "STR_PDF_SIGN_SIGNED_VALIDATED"}},
     "progress 50%\nSigned and validated file at: /out/f.pdf\n",
     "",
     " /out/f.pdf"},
    {"SignatureResultLineIsNeverAMarkerLine",
     {"SignatureResult: {\"signatureValid\":true,\"file\":\"Signed and validated file at: g.pdf\"}\n"},
     0,
     {{100, "Signed and validated file at: g.pdf", "Varování:Chybí kvalifikovaný podpis"}},
     "SignatureResult: {\"signatureValid\":true,\"file\":\"Signed and validated file at: g.pdf\"}\n",
     "",
     ""},
    // A byte that is no UTF-8 costs only itself: the line still tells its result.
    {"LineThatIsNotUtf8KeepsItsTextWithTheByteReplaced",
     {"Signed and validated file at: /out/\xFF.pdf\nnext\n"},
     1,
     {{0, "\xEF\xBF\xBD.pdf", "STR_PDF_SIGN_SIGNED_VALIDATED"}},
     "Signed and validated file at: /out/\xEF\xBF\xBD.pdf\nnext\n",
     "",
     " /out/\xEF\xBF\xBD.pdf"},
    {"ConvertedCopyNamesTheOriginal",
     {"========== converted_plan" + Converted60 + " ==========\nError: The file is already signed:\n"},
     0,
     {{1, "plan.pdf", "STR_PDF_SIGN_ALREADY_SIGNED"}},
     "========== converted_plan" + Converted60 + " ==========\nError: The file is already signed:\n",
     "plan.pdf",
     "plan.pdf"},
    {"ConvertedNameAfterColonKeepsItsBlank",
     {"========== Signing: converted_plan" + Converted60 + " ==========\n"},
     0,
     {},
     "========== Signing: converted_plan" + Converted60 + " ==========\n",
     " converted_plan" + Converted60,
     ""},
    {"ShortConvertedNameStaysAsAnnounced",
     {"========== converted_plan ==========\n"},
     0,
     {},
     "========== converted_plan ==========\n",
     "converted_plan",
     ""},
    {"PathWithoutPdfNamesAnnouncedFile",
     {"========== Signing: h.pdf ==========\nSigned and validated file at: /out/h.tmp\n"},
     1,
     {{0, " h.pdf", "STR_PDF_SIGN_SIGNED_VALIDATED -  /out/h.tmp"}},
     "========== Signing: h.pdf ==========\nSigned and validated file at: /out/h.tmp\n",
     " h.pdf",
     " h.pdf"},
};

// What one run left behind, copied out so that it outlives the processor and the listener.
struct RunResult
{
    int signedCount = 0;
    std::vector<SignerProgressEvent> events;
    std::wstring output;
    std::wstring currentFile;
    // Stays empty when the run kept no result, which is what a row with an empty fullPath expects.
    std::wstring firstPath;
};

// Makes a new listener and processor for each call, so the two passes over a row share no state.
RunResult Feed(const std::vector<std::string>& chunks)
{
    SignerDummyProgressListener listener;
    OutputProcessor processor(listener);
    RunResult result;
    for (const std::string& chunk : chunks)
        result.signedCount += processor.ProcessChunk(chunk.data(), chunk.size());
    // Needed before the reads below: a last line without a line feed is settled here, and in
    // LastLineWithoutLineFeedCounts the signed file is counted only by this call.
    result.signedCount += processor.Finalize();
    result.events = listener.events;
    result.output = processor.Output();
    result.currentFile = processor.CurrentFile();
    // A signed file goes first; the failed ones are looked at only when nothing was signed.
    const auto& first = processor.SignedFiles().empty() ? processor.UnsignedFiles() : processor.SignedFiles();
    if (!first.empty())
        result.firstPath = first.front().fullPath;
    return result;
}

// Cuts the chunks into one-byte reads, which splits markers, CR LF pairs and UTF-8 characters at
// every possible place.
std::vector<std::string> ByteByByte(const std::vector<std::string>& chunks)
{
    std::vector<std::string> bytes;
    for (const std::string& chunk : chunks)
    {
        for (char c : chunk)
            bytes.emplace_back(1, c);
    }
    return bytes;
}

class OutputLines : public ::testing::TestWithParam<OutputCase>
{
};

TEST_P(OutputLines, ResultsEventsAndOutput)
{
    const OutputCase& c = GetParam();
    // The same bytes as they came, and one byte per read: the results must not differ.
    for (const auto& chunks : {c.chunks, ByteByByte(c.chunks)})
    {
        const RunResult result = Feed(chunks);
        EXPECT_EQ(c.signedCount, result.signedCount);
        EXPECT_EQ(W(c.output), result.output);
        EXPECT_EQ(W(c.currentFile), result.currentFile);
        EXPECT_EQ(W(c.fullPath), result.firstPath);
        // Must stop the test on a difference, because the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(c.events.size(), result.events.size());
        for (size_t i = 0; i < c.events.size(); ++i)
        {
            EXPECT_EQ(c.events[i].code, result.events[i].code);
            EXPECT_EQ(W(c.events[i].fileName), result.events[i].fileName);
            EXPECT_EQ(W(c.events[i].message), result.events[i].message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Signer, OutputLines, ::testing::ValuesIn(OutputCases),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

// The text ends with a line feed, so the three results are there without a call to Finalize.
TEST(OutputProcessor, KeepsSignedAndFailedFilesApartInOutputOrder)
{
    SignerDummyProgressListener listener;
    OutputProcessor processor(listener);
    const std::string text = "Signed and validated file at: /o/1.pdf\n"
                              "Error during the signing process: /i/2.pdf: disk full\n"
                              "Signed and validated file at: /o/3.pdf\n";
    // Two, not three: the failed file in the middle is left out of the returned count.
    EXPECT_EQ(2, processor.ProcessChunk(text.data(), text.size()));
    ASSERT_EQ(2u, processor.SignedFiles().size());
    EXPECT_EQ(L"1.pdf", processor.SignedFiles()[0].fileName);
    EXPECT_EQ(L"3.pdf", processor.SignedFiles()[1].fileName);
    ASSERT_EQ(1u, processor.UnsignedFiles().size());
    EXPECT_EQ(7, processor.UnsignedFiles()[0].code);
    // The listener hears of both kinds in one sequence, so the failed 2.pdf stands at index 1
    // between the signed ones.
    ASSERT_EQ(3u, listener.events.size());
    EXPECT_EQ(L"2.pdf", listener.events[1].fileName);
}

// What a signer prints beyond the bounds: a line past its limit is dropped (also one that
// never ends) and the next is read; the output keeps its first and its last lines, at line
// starts; results past the kept number still reach the listener and are counted.
struct BoundCase
{
    const char* name;
    std::vector<std::string> chunks;
    int signedCount;
    size_t events;
    std::string output;
    // Characters cut from the middle of the output; a line dropped for its length is not counted
    // here.
    size_t leftOut;
    // Signed and failed results together, as the limit is checked against their sum.
    size_t keptResults;
};

void PrintTo(const BoundCase& c, std::ostream* out)
{
    *out << c.name;
}

// Numbers below ten get a leading zero, so for numbers up to 99 a line has exactly 8 characters
// with its line feed, which the sums of HeadAndTailKept rely on.
std::string Lines(int first, int last)
{
    std::string text;
    for (int i = first; i <= last; ++i)
        text += "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
    return text;
}

// Longer than the 64 bytes a line may have in these tests; like Signed, it must be defined before
// BoundCases uses it.
const std::string Flood(100, 'x');
const std::string Signed = "Signed and validated file at: /o/a.pdf\n";

const BoundCase BoundCases[] = {
    {"LongLineDropped", {Flood.substr(0, 40), Flood.substr(40), "\n" + Signed}, 1, 1, Signed, 0, 1},
    {"LongResultLineDropped", {"Signed and validated file at: /" + Flood + ".pdf\n" + Signed}, 1, 1, Signed, 0, 1},
    {"UnendedLongLineDropped", {Signed, Flood, Flood}, 1, 1, Signed, 0, 1},
    {"HeadAndTailKept", {Lines(1, 10)}, 0, 0, Lines(1, 3) + Lines(8, 10), 32, 0},
    {"ResultsPastTheKeptNumberCounted", {Signed + Signed + Signed + Signed + Signed}, 5, 5,
     Signed + Signed + Signed + Signed + Signed, 0, 2},
};

class OutputBounds : public ::testing::TestWithParam<BoundCase>
{
};

TEST_P(OutputBounds, HoldTheRunsMemory)
{
    const BoundCase& c = GetParam();
    // Small enough for short texts to pass them: 24 characters hold three of the numbered lines.
    SignerOutputLimits limits;
    limits.maxLineBytes = 64;
    limits.keptHeadChars = 24;
    limits.keptTailChars = 24;
    limits.maxKeptResults = 2;
    // Five result lines of 39 characters make 195, which 24 + 24 would cut; this row is about kept
    // results, so the text gets room. The name is wrapped in a string because comparing two
    // character pointers would compare addresses.
    if (std::string(c.name) == "ResultsPastTheKeptNumberCounted")
        limits.keptHeadChars = limits.keptTailChars = 1000;
    for (const auto& chunks : {c.chunks, ByteByByte(c.chunks)})
    {
        SignerDummyProgressListener listener;
        OutputProcessor processor(listener, limits);
        int signedCount = 0;
        for (const std::string& chunk : chunks)
            signedCount += processor.ProcessChunk(chunk.data(), chunk.size());
        // In UnendedLongLineDropped an overlong line is still open here, and it must add neither a
        // result nor text.
        signedCount += processor.Finalize();
        EXPECT_EQ(c.signedCount, signedCount);
        EXPECT_EQ(c.events, listener.events.size());
        EXPECT_EQ(W(c.output), processor.Output());
        EXPECT_EQ(c.leftOut, processor.OutputLeftOut());
        EXPECT_EQ(c.keptResults, processor.SignedFiles().size() + processor.UnsignedFiles().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Signer, OutputBounds, ::testing::ValuesIn(BoundCases),
                         [](const ::testing::TestParamInfo<BoundCase>& info) { return info.param.name; });
} // namespace
