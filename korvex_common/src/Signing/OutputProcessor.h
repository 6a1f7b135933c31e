#pragma once
// Reads what a signer program prints: cuts the raw bytes into lines, keeps every line for
// the run's output text, follows the file the signer announces, recognises the result
// markers of the signed and the failed files, reports each result to the run's listener
// at once, and hands "SignatureResult:" lines to the signature classification.

#include "Signing/ISignerProgressListener.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a signer run returns.
struct CommandResult
{
    int32_t exitCode = -1;   // the child's exit code; -1 when no child could be started
    int32_t signedCount = 0; // output lines that reported a signed file
    std::wstring output;     // every output line, each followed by "\n"
};

// One result line of the signer.
struct SigningFileResult
{
    std::wstring fileName; // last path component of fullPath
    std::wstring fullPath;
    int32_t code = 0;
    std::wstring message; // the localised text of the marker, " - " and the signer's reason
};

class OutputProcessor
{
public:
    // The listener hears every result at once; it must outlive the processor.
    explicit OutputProcessor(ISignerProgressListener& listener);
    OutputProcessor(const OutputProcessor&) = delete;
    OutputProcessor& operator=(const OutputProcessor&) = delete;

    // Consumes raw output; a line split across chunks, even inside a UTF-8 character, is
    // handled once, whole. Returns how many completed lines reported a signed file.
    int ProcessChunk(const char* data, size_t size);
    // One line (UTF-8, without its line feed; a carriage return before it stays). 1 when it
    // reported a signed file, else 0. A line that is not UTF-8 counts as an empty one.
    int ProcessLine(const std::string& line);
    // Handles the bytes after the last line feed as the last line.
    int Finalize();
    // Writes the run's summary (signed files, then failed ones) to the log.
    void LogAndShowSigningResults() const;

    const std::wstring& Output() const { return m_output; }
    const std::wstring& CurrentFile() const { return m_currentFile; }
    const std::vector<SigningFileResult>& SignedFiles() const { return m_signedFiles; }
    const std::vector<SigningFileResult>& UnsignedFiles() const { return m_unsignedFiles; }

private:
    void FollowFileStart(const std::wstring& line);
    SigningFileResult ReadResult(const std::wstring& line, size_t markerEnd, int32_t code) const;

    ISignerProgressListener& m_listener;
    std::wstring m_currentFile; // the file the signer last announced
    std::string m_tail;         // bytes of an unfinished line
    std::vector<SigningFileResult> m_signedFiles;
    std::vector<SigningFileResult> m_unsignedFiles;
    std::wstring m_output;
};
