/*
 * Turns the byte stream of a running signer into results and progress events. ProcessChunk joins
 * the pieces into lines through m_tail, and Finalize handles what is left there, so it belongs
 * after the last chunk. ProcessLine stores the text, passes signature payloads on, remembers an
 * announced file in m_currentFile and looks for a result marker. ReadResult falls back on that
 * file, so lines must arrive in the order they were printed. Line length, output text and kept
 * results are bounded by m_limits, and counters record what went past the bounds for the summary.
 */
#include "Signing/OutputProcessor.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Signing/SignatureResult.h"
#include "text/LocalizationManager.h"

#include <cstring>
#include <cwchar>

namespace
{
// The signer's result markers, searched in this order; the first one in a line wins.
// Code 0 is the only success.
struct ResultMarker
{
    const wchar_t* text;
    int32_t code;
    LocalizedStringCode message;
};

// The texts of codes 7 and 8 begin alike, but one goes on with a colon and the other with " - ",
// so neither contains the other and their order is free. A new marker that is contained in a
// longer one must stand after it, because the search stops at the first hit.
const ResultMarker ResultMarkers[] = {
    {L"Signed and validated file at:", 0, LocalizedStringCode::STR_PDF_SIGN_SIGNED_VALIDATED},
    {L"Error: The file is already signed:", 1, LocalizedStringCode::STR_PDF_SIGN_ALREADY_SIGNED},
    {L"Error: Access denied for output file:", 5, LocalizedStringCode::STR_PDF_SIGN_ACCESS_DENIED_OUTPUT},
    {L"Error while copying the file:", 6, LocalizedStringCode::STR_PDF_SIGN_ACCESS_DENIED_COPY},
    {L"Error during the signing process:", 7, LocalizedStringCode::STR_PDF_SIGN_ERROR_DURING_SIGNING},
    {L"Error during the signing process - certificate not selected", 8,
     LocalizedStringCode::STR_PDF_SIGN_ERROR_CERT_NOT_SELECTED},
};
constexpr int32_t SignedCode = 0;

// A file-start line: ten equals signs and a blank, the announcement, a blank and ten
// equals signs ("========== Signing: report.pdf ==========").
const wchar_t* const FileStartMark = L"==========";
constexpr size_t FileStartMarkLength = 10;
// The two frames take 22 characters together. The example line above has 41, which leaves 19 from
// index 11 on: "Signing: report.pdf".
constexpr size_t FileStartFrameLength = 11; // the mark and its blank, on either side
// The signer announces a converted copy as "converted_" + the name without ".pdf" + a
// 60-character suffix.
const wchar_t* const ConvertedPrefix = L"converted_";
constexpr size_t ConvertedPrefixLength = 10;
constexpr size_t ConvertedSuffixLength = 60;

// A colon among the first characters of a result's text is a drive letter's, never the
// separator before the signer's reason.
constexpr size_t MinReasonSeparatorPosition = 6;

const wchar_t* const LineEnds = L"\r\n";
const wchar_t* const PdfExtension = L".pdf";
constexpr size_t PdfExtensionLength = 4;

// The length is tested first because the subtraction would wrap around for a path shorter than the
// extension. The ending is lower-cased before the comparison, so "A.PDF" counts too.
bool EndsWithPdf(const std::wstring& path)
{
    return path.size() >= PdfExtensionLength &&
           CUtils::ToLowerCase(path.substr(path.size() - PdfExtensionLength)) == PdfExtension;
}
} // namespace

OutputProcessor::OutputProcessor(ISignerProgressListener& listener, const SignerOutputLimits& limits)
    : m_listener(listener), m_limits(limits)
{
}

int OutputProcessor::ProcessChunk(const char* data, size_t size)
{
    int signedLines = 0;
    size_t start = 0;
    while (start < size)
    {
        const void* feed = std::memchr(data + start, '\n', size - start);
        if (feed == nullptr)
            break;
        const size_t end = static_cast<size_t>(static_cast<const char*>(feed) - data);
        const size_t length = end - start;
        // The part kept from earlier chunks counts towards the limit. With a limit of 8, "abcdef"
        // followed by "ghi\n" makes 9 bytes and is dropped, while a line of exactly 8 is kept.
        const bool dropped = m_droppingLine || m_tail.size() + length > m_limits.maxLineBytes;
        if (dropped && !m_droppingLine)
            KX_LOG_INFO("A signer output line longer than {0} bytes was dropped",
                        static_cast<unsigned long>(m_limits.maxLineBytes));
        m_droppingLine = false;
        if (dropped)
        {
            // The start of the line may be waiting here from an earlier chunk; left in place, it
            // would be glued to the front of the next line.
            m_tail.clear();
            ++m_droppedLines;
            start = end + 1;
            continue;
        }
        std::string line;
        // The swap hands over the waiting bytes and leaves m_tail empty for the next line in one
        // step.
        line.swap(m_tail);
        line.append(data + start, length);
        start = end + 1;
        signedLines += ProcessLine(line);
    }
    // No line feed follows start any more. When the chunk ended with one, start equals size and
    // the rest is empty.
    const size_t rest = size - start;
    if (!m_droppingLine && m_tail.size() + rest > m_limits.maxLineBytes)
    {
        // The line has passed the limit before its end: what follows of it is dropped as read.
        KX_LOG_INFO("A signer output line longer than {0} bytes was dropped",
                    static_cast<unsigned long>(m_limits.maxLineBytes));
        // Swapping with an empty string gives the memory back, which clear() need not do. The line
        // is counted later, when its line feed or Finalize is reached.
        std::string().swap(m_tail);
        m_droppingLine = true;
    }
    if (!m_droppingLine)
        m_tail.append(data + start, rest);
    return signedLines;
}

int OutputProcessor::Finalize()
{
    // The end of this line was never seen, so it is counted here; ProcessChunk has already logged
    // it.
    if (m_droppingLine)
    {
        m_droppingLine = false;
        ++m_droppedLines;
        return 0;
    }
    // Output that ended with a line feed leaves nothing to handle, and a second call returns 0 for
    // the same reason.
    if (m_tail.empty())
        return 0;
    std::string line;
    line.swap(m_tail);
    return ProcessLine(line);
}

void OutputProcessor::KeepOutput(const std::wstring& line)
{
    // The 1 is for the line feed added below. A line of 4 characters therefore needs 5 free ones.
    if (!m_outputHeadFull && m_output.size() + line.size() + 1 <= m_limits.keptHeadChars)
    {
        m_output += line;
        m_output += L'\n';
        return;
    }
    // The flag stays set once a line did not fit. Otherwise a shorter line coming later could
    // still slip into the head, ahead of lines already in the tail.
    m_outputHeadFull = true;
    m_outputTail += line;
    m_outputTail += L'\n';
    // Trimmed from its front now and then, at a line's start, to its limit.
    if (m_outputTail.size() <= 2 * m_limits.keptTailChars)
        return;
    // Waiting until the tail has twice its limit keeps the cost of moving text low, since each cut
    // removes more than the limit. With a limit of 10 and 25 characters, cut is 15.
    const size_t cut = m_outputTail.size() - m_limits.keptTailChars;
    // The search starts one character early so that a line beginning exactly at cut is kept whole.
    // cut is at least 1 here, because the size is above twice the limit.
    const size_t feed = m_outputTail.find(L'\n', cut - 1);
    // When the next line feed is the very last character, cutting after it would empty the tail.
    // The last line is then cut in its middle instead.
    const size_t erased = feed == std::wstring::npos || feed + 1 == m_outputTail.size() ? cut : feed + 1;
    m_outputTail.erase(0, erased);
    m_outputLeftOut += erased;
}

void OutputProcessor::KeepResult(SigningFileResult result)
{
    // Signed and unsigned results share this one limit.
    if (m_signedFiles.size() + m_unsignedFiles.size() >= m_limits.maxKeptResults)
    {
        // The increment counts every result turned away, and the test on the old value writes the
        // log line for the first one alone.
        if (m_resultsNotKept++ == 0)
            KX_LOG_INFO("The signer reported more than {0} results: later ones reach the listener only",
                        static_cast<unsigned long>(m_limits.maxKeptResults));
        return;
    }
    (result.code == SignedCode ? m_signedFiles : m_unsignedFiles).push_back(std::move(result));
}

int OutputProcessor::ProcessLine(const std::string& line)
{
    const std::wstring text = CUtils::StringUTF8ToWstring(line);
    // The text is stored before the line is interpreted, so signature payloads and lines without a
    // marker appear in the output as well.
    KeepOutput(text);
    if (IsSignatureResultLine(text))
    {
        HandleSignatureResultLine(text, m_currentFile, m_listener);
        // A signature payload describes a file but does not count as a signed one, so the sum of
        // signed lines stays tied to the code 0 marker.
        return 0;
    }
    FollowFileStart(text);
    for (const ResultMarker& marker : ResultMarkers)
    {
        const size_t at = text.find(marker.text);
        if (at == std::wstring::npos)
            continue;
        // Read before KeepResult changes the counts. It also silences both log lines once the
        // limit is reached, so that a signer printing without end does not fill the log.
        const bool kept = m_signedFiles.size() + m_unsignedFiles.size() < m_limits.maxKeptResults;
        if (kept)
            KX_LOG_INFO("Detected line: {0}", text);
        SigningFileResult result = ReadResult(text, at + std::wcslen(marker.text), marker.code);
        // ReadResult leaves " - " and the reason in the message, or nothing, so the localised text
        // goes in front.
        result.message = Message(marker.message) + result.message;
        SignerProgressEvent event;
        event.code = result.code;
        event.message = result.message;
        event.fileName = result.fileName;
        // The event has taken its copies by now; the result is moved from and must not be read
        // below.
        KeepResult(std::move(result));
        if (kept)
            KX_LOG_INFO("Sending SignerProgressEvent - filename: {0}, code: {1}", event.fileName, event.code);
        m_listener.OnProgress(event);
        return marker.code == SignedCode ? 1 : 0;
    }
    return 0;
}

const std::wstring& OutputProcessor::Message(LocalizedStringCode code)
{
    const auto found = m_messages.find(code);
    if (found != m_messages.end())
        return found->second;
    // The returned reference stays valid when later texts are added, because a std::map does not
    // move its elements.
    return m_messages.emplace(code, LocalizationManager::GetW(code)).first->second;
}

void OutputProcessor::FollowFileStart(const std::wstring& line)
{
    // A carriage return ending the line is the line end, not a part of the frame.
    const size_t length = !line.empty() && line.back() == L'\r' ? line.size() - 1 : line.size();
    // A line under 22 characters has no room for two frames, and the subtraction below would wrap
    // around. The opening mark is compared; the closing frame is taken off by its length.
    if (length < 2 * FileStartFrameLength || line.compare(0, FileStartMarkLength, FileStartMark) != 0)
        return;
    const std::wstring middle = line.substr(FileStartFrameLength, length - 2 * FileStartFrameLength);
    const size_t colon = middle.rfind(L':');
    std::wstring file = CUtils::Trim(colon == std::wstring::npos ? middle : middle.substr(colon + 1), LineEnds);
    // A name shorter than a converted copy's suffix is not one; it stays as announced.
    if (file.compare(0, ConvertedPrefixLength, ConvertedPrefix) == 0 &&
        file.size() >= ConvertedPrefixLength + ConvertedSuffixLength)
        file = file.substr(ConvertedPrefixLength, file.size() - ConvertedPrefixLength - ConvertedSuffixLength) +
               PdfExtension;
    m_currentFile = file;
}

// The file and the signer's reason after a marker: "<path>: <reason>", a path alone, or a
// reason alone about the announced file. The message holds " - " and the reason only.
SigningFileResult OutputProcessor::ReadResult(const std::wstring& line, size_t markerEnd, int32_t code) const
{
    const std::wstring remaining = CUtils::Trim(line.substr(markerEnd), LineEnds);
    // The last colon is taken, since a path may hold one after its drive letter. In "
    // C:\out\a.pdf: locked" it is at 13 and splits path from reason; in " C:\out\a.pdf" it is at
    // 2, below the minimum, so the text is taken as a path.
    const size_t separator = remaining.rfind(L':');
    std::wstring path;
    std::wstring reason;
    if (separator != std::wstring::npos && separator >= MinReasonSeparatorPosition &&
        separator + 1 < remaining.size())
    {
        path = remaining.substr(0, separator);
        reason = CUtils::Trim(remaining.substr(separator + 1), LineEnds);
    }
    else if (EndsWithPdf(remaining))
        path = remaining;
    else
    {
        path = m_currentFile;
        reason = remaining;
    }
    path = CUtils::Trim(path, LineEnds);
    // When the reason holds a colon of its own, the part before the last colon is a path with some
    // of the reason attached. It does not end in ".pdf", so the announced file replaces it.
    // Without an announced file the text stays as it is.
    if (!m_currentFile.empty() && !EndsWithPdf(path))
        path = m_currentFile;
    SigningFileResult result;
    result.fileName = CUtils::GetFileNameFromPath(path);
    result.fullPath = path;
    result.code = code;
    if (!reason.empty())
        result.message = L" - " + reason;
    return result;
}

void OutputProcessor::LogAndShowSigningResults() const
{
    KX_LOG_INFO("LogAndShowSigningResults: Starting summary logging");
    KX_LOG_INFO("=== SIGNING SUMMARY ===");
    // This total and the one for errors count the kept results; those past the limit appear in
    // their own line further down.
    KX_LOG_INFO("Total signed files: {0}", static_cast<int>(m_signedFiles.size()));
    if (m_signedFiles.empty())
        KX_LOG_INFO("  (no signed files)");
    for (size_t i = 0; i < m_signedFiles.size(); ++i)
    {
        const SigningFileResult& file = m_signedFiles[i];
        KX_LOG_INFO("  [{0}] Signed: {1} (path: {2})", static_cast<int>(i + 1), file.fileName, file.fullPath);
    }
    KX_LOG_INFO("Total unsigned files (errors): {0}", static_cast<int>(m_unsignedFiles.size()));
    if (m_unsignedFiles.empty())
        KX_LOG_INFO("  (no unsigned files/errors)");
    for (size_t i = 0; i < m_unsignedFiles.size(); ++i)
    {
        const SigningFileResult& file = m_unsignedFiles[i];
        KX_LOG_INFO("  [{0}] Error (code {1}): {2} (path: {3}) - {4}", static_cast<int>(i + 1), file.code,
                    file.fileName, file.fullPath, file.message);
    }
    // This note and the two after it are written when something was left out, so a complete run
    // has none of them.
    if (m_resultsNotKept > 0)
        KX_LOG_INFO("  ({0} more results, not kept)", static_cast<unsigned long>(m_resultsNotKept));
    if (m_droppedLines > 0)
        KX_LOG_INFO("  ({0} output lines longer than {1} bytes dropped)", static_cast<unsigned long>(m_droppedLines),
                    static_cast<unsigned long>(m_limits.maxLineBytes));
    if (m_outputLeftOut > 0)
        KX_LOG_INFO("  (the output kept its first {0} and its last {1} characters; {2} between them were left out)",
                    static_cast<unsigned long>(m_output.size()), static_cast<unsigned long>(m_outputTail.size()),
                    static_cast<unsigned long>(m_outputLeftOut));
    KX_LOG_INFO("=== END SIGNING SUMMARY ===");
}
