#pragma once
// Reads what a signer program prints: cuts the raw bytes into lines, keeps every line for
// the run's output text, follows the file the signer announces, recognises the result
// markers of the signed and the failed files, reports each result to the run's listener
// at once, and hands "SignatureResult:" lines to the signature classification.

#include "Signing/ISignerProgressListener.h"
#include "text/LocalizedStringCode.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// How a signer run ended.
enum class SignerRunEnding
{
    Exited,   // the signer ended by itself
    Silent,   // it was ended: silent for longer than the run's bound
    OverTime, // it was ended: it ran for longer than the run's bound
    Stopped,  // it was ended by a stop (its user's, or the add-on's)
};

// What a signer run returns.
struct CommandResult
{
    int32_t exitCode = -1;   // the child's exit code; -1 when no child could be started
    int32_t signedCount = 0; // output lines that reported a signed file
    std::wstring output;     // every output line kept, each followed by "\n"
    SignerRunEnding ending = SignerRunEnding::Exited;
};

// One result line of the signer.
struct SigningFileResult
{
    std::wstring fileName; // last path component of fullPath
    std::wstring fullPath;
    int32_t code = 0;
    std::wstring message; // the localised text of the marker, " - " and the signer's reason
};

// What a run keeps of its signer's output: a signer may print without end, or without a
// line feed.
struct SignerOutputLimits
{
    // A line longer than this is dropped as no result (its bytes are not kept).
    size_t maxLineBytes = 1 << 20;
    // The output text keeps its first and its last lines up to these sizes (characters).
    size_t keptHeadChars = 1 << 20;
    size_t keptTailChars = 1 << 20;
    // Results kept for the summary; later ones still reach the listener and are counted.
    size_t maxKeptResults = 10000;
};

class OutputProcessor
{
public:
    // The listener hears every result at once; it must outlive the processor.
    explicit OutputProcessor(ISignerProgressListener& listener,
                             const SignerOutputLimits& limits = SignerOutputLimits());
    OutputProcessor(const OutputProcessor&) = delete;
    OutputProcessor& operator=(const OutputProcessor&) = delete;

    // Consumes raw output; a line split across chunks, even inside a UTF-8 character, is
    // handled once, whole; one longer than the limit is dropped. Returns how many completed
    // lines reported a signed file.
    int ProcessChunk(const char* data, size_t size);
    // One line (UTF-8, without its line feed; a carriage return before it stays). 1 when it
    // reported a signed file, else 0. A line that is not UTF-8 counts as an empty one.
    int ProcessLine(const std::string& line);
    // Handles the bytes after the last line feed as the last line.
    int Finalize();
    // Writes the run's summary (signed files, then failed ones) to the log.
    void LogAndShowSigningResults() const;

    // The output kept: its first lines and, once they reach the limit, its last ones.
    std::wstring Output() const { return m_output + m_outputTail; }
    // Characters of the output between the two parts that were not kept.
    size_t OutputLeftOut() const { return m_outputLeftOut; }
    const std::wstring& CurrentFile() const { return m_currentFile; }
    const std::vector<SigningFileResult>& SignedFiles() const { return m_signedFiles; }
    const std::vector<SigningFileResult>& UnsignedFiles() const { return m_unsignedFiles; }

private:
    void KeepOutput(const std::wstring& line);
    void KeepResult(SigningFileResult result);
    void FollowFileStart(const std::wstring& line);
    SigningFileResult ReadResult(const std::wstring& line, size_t markerEnd, int32_t code) const;
    const std::wstring& Message(LocalizedStringCode code);

    ISignerProgressListener& m_listener;
    SignerOutputLimits m_limits;
    std::wstring m_currentFile; // the file the signer last announced
    std::string m_tail;         // bytes of an unfinished line
    bool m_droppingLine = false; // the unfinished line is past the limit: its bytes go
    size_t m_droppedLines = 0;
    std::vector<SigningFileResult> m_signedFiles;
    std::vector<SigningFileResult> m_unsignedFiles;
    size_t m_resultsNotKept = 0;
    std::wstring m_output;     // the first lines
    bool m_outputHeadFull = false;
    std::wstring m_outputTail; // the last lines, once the first ones reached their limit
    size_t m_outputLeftOut = 0;
    // The texts of the results met, looked up once a run: a signer may report thousands.
    std::map<LocalizedStringCode, std::wstring> m_messages;
};
